/*
 * Sends each read down one of two paths picked by check_ed: correct() looks its barcode up in the
 * whitelist and writes a tag, while check() only measures the barcode against the corrected tag
 * already there. Reads that are not BAM records are converted first. parseOptions has to run
 * before init, because init copies the parsed limits into the distance object and loads the
 * whitelist file they name. Both paths feed one histogram per object, which a clone adds to its
 * source on destruction and the original prints.
 */
#include "readdata/filters/BarcodeCorrect.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "base/io/IOHandle.h"
#include "base/StringUtil.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/reads/Read.h"

namespace {

// A two-letter tag name from an option value; shorter values are padded with NULs so that lookups never read
// past the text (and then simply find nothing).
struct TagName {
    char t[3] = {0, 0, 0};
    explicit TagName(const std::string& s) {
        for (size_t i = 0; i < 2 && i < s.size(); ++i) t[i] = s[i];
    }
};

const char* auxText(const bam1_t* b, const char tag[2]) { return bam_aux_string(bam_aux_find(b, tag)); }

// The length includes the terminating NUL, which is part of a Z tag's stored value. A failed write
// is treated as running out of memory.
void putTag(bam1_t* b, const char tag[2], const std::string& text) {
    if (bam_aux_put(b, tag, 'Z', (int)text.size() + 1, text.c_str()) < 0) throw std::bad_alloc();
}

}  // namespace

// ---- CorrectBarcode -------------------------------------------------------------------------------------------

CorrectBarcode::CorrectBarcode(const char* name) : name(name ? name : ""), lock(new std::mutex) {}

CorrectBarcode::~CorrectBarcode() {
    if (copy) {
        std::lock_guard<std::mutex> g(*lock);
        for (int i = 0; i < kBins; ++i) source->counts[i] += counts[i];
        return;
    }
    // Only the original gets here. A clone destroyed later would lock a deleted mutex and write to
    // a dead source.
    delete lock;
    std::string report = "ed\tcounts\n";
    char line[64];
    for (int i = 0; i < kBins; ++i) {
        // Empty bins are not printed. Bin 15 also holds larger distances and reads that had
        // nothing to be compared with.
        if (!counts[i]) continue;
        snprintf(line, sizeof line, "%d\t%lld\n", i, (long long)counts[i]);
        report += line;
    }
    fputs(report.c_str(), stderr);
}

CorrectBarcode* CorrectBarcode::clone() const {
    // Copies that end meanwhile add their counts into this one's, under the lock they share with it.
    CorrectBarcode* c;
    {
        std::lock_guard<std::mutex> g(*lock);
        c = new CorrectBarcode(*this);
    }
    c->copy = true;
    c->source = const_cast<CorrectBarcode*>(this);
    // The copied counts already stand in the source, so keeping them would add them there twice
    // when this clone ends.
    for (auto& n : c->counts) n = 0;
    return c;
}

namespace {

// A numeric key has to be both in this set and in the chain of parseOptions; if it were only in
// the chain, its field would be set to 0.
const std::set<std::string> kNumberKeys = {"barcode_len", "ecc_lev_dist", "ecc_dist", "ecc_dangling",
                                           "check_ed",    "rm_no_cb",     "debug"};

}  // namespace

bool CorrectBarcode::parseOptions(const char* options) {
    if (!options) return true;
    std::map<std::string, std::string> kv;
    splitToMap(options, ",", "=", kv);
    for (const auto& [key, value] : kv) {
        // Keys that take numbers go through the checked parser: text that is not one is refused.
        int32_t n = 0;
        if (kNumberKeys.count(key)) {
            long v = 0;
            // The int32 limits make the narrowing cast below lossless.
            if (!parseIntOption(name, key, value, INT32_MIN, INT32_MAX, &v)) return false;
            n = (int32_t)v;
        }
        if (key == "whitelist") whitelist = value;
        else if (key == "uncorrected_barcode_tag") uncorrected_barcode_tag = value;
        else if (key == "corrected_barcode_tag") corrected_barcode_tag = value;
        else if (key == "barcode_len") barcode_len = n;
        else if (key == "ecc_lev_dist") ecc_lev_dist = n;
        else if (key == "ecc_dist") ecc_dist = n;
        else if (key == "ecc_dangling") ecc_dangling = n;
        else if (key == "check_ed") check_ed = n;
        else if (key == "rm_no_cb") rm_no_cb = n;
        else if (key == "debug") debug = n;
    }
    // ecc_dist bounds the composition test and ecc_lev_dist the edit distance; a positive
    // ecc_lev_dist gives both the same limit. Since it defaults to 2, passing only ecc_dist=5
    // still ends with 2.
    if (ecc_lev_dist > 0) ecc_dist = ecc_lev_dist;
    if (check_ed == 0 && whitelist.empty()) {
        fprintf(stderr, "%s: requires whitelist\n", name.c_str());
        return false;
    }
    return true;
}

bool CorrectBarcode::init(const ReadFileHeader*, FAHandle*, thread_coop*) {
    distance.compositionBound = ecc_dist;
    distance.maximum = ecc_lev_dist;
    distance.dangling = ecc_dangling;
    distance.prefilter = 1;
    // Check mode compares two tags of the same read, so it needs no whitelist.
    if (check_ed) return true;
    std::unique_ptr<IOHandle> in(IOHandle::create(whitelist.c_str(), "r"));
    if (!in) {
        // Saved first, since the printing calls may change errno.
        int e = errno;
        fprintf(stderr, "Failed to open file %s: %s\n", whitelist.c_str(), strerror(e));
        return false;
    }
    char* buf = nullptr;
    size_t cap = 0;
    bool ok = true;
    for (;;) {
        int64_t n = in->getline(&buf, &cap, '\n');
        if (n == 0) break;
        if (n < 0) {
            fprintf(stderr, "Failed to open file %s: %s\n", whitelist.c_str(), in->strerror());
            ok = false;
            break;
        }
        // n is at least 1 here, so the index is valid. The last line may lack a newline.
        if (buf[n - 1] == '\n') --n;
        if (n > 0 && buf[0] == '#') continue;
        // The set drops repeated entries; a barcode listed twice would otherwise tie with itself
        // in correct() and never be accepted.
        whitelistSet.emplace(buf, (size_t)n);
    }
    free(buf);
    in->close();
    return ok;
}

bam1_t* CorrectBarcode::correct(bam1_t* b) {
    const TagName uncorrected(uncorrected_barcode_tag), corrected(corrected_barcode_tag);
    const char* text = auxText(b, uncorrected.t);
    if (!text) return nullptr;
    std::string barcode(text);   // a copy: writing the corrected tag may move the record's data
    // Only shortens: with barcode_len 16 an 18-base barcode loses its last two bases, and a
    // 14-base one stays as it is.
    if (barcode_len > 0 && (size_t)barcode_len < barcode.size()) barcode.resize((size_t)barcode_len);
    if (whitelistSet.count(barcode)) {
        putTag(b, corrected.t, barcode);
        count(0);
        return b;
    }
    if (whitelistSet.empty()) {
        count(kBins - 1);
        return rm_no_cb ? nullptr : b;
    }
    int32_t best = INT32_MAX;
    const std::string* bestEntry = nullptr;
    int atBest = 0;
    // The scan has no early end, because a later entry may tie with the best. With ACGT listed,
    // ACGA is at distance 1 and becomes ACGT; if ACGC is listed too, atBest is 2 and the read
    // stays uncorrected.
    for (const auto& entry : whitelistSet) {
        int32_t d = distance.compute(entry.data(), (int32_t)entry.size(), barcode.data(), (int32_t)barcode.size());
        if (d < best) {
            best = d;
            bestEntry = &entry;
            atBest = 1;
        } else if (d == best) {
            ++atBest;
        }
    }
    // Counted before the decision, so ties and barcodes that are too far away also show in the
    // histogram.
    count(best);
    if (best <= ecc_lev_dist && atBest == 1) {
        putTag(b, corrected.t, *bestEntry);
        return b;
    }
    // With rm_no_cb=0 the read passes on without a new corrected tag.
    return rm_no_cb ? nullptr : b;
}

bam1_t* CorrectBarcode::check(bam1_t* b) {
    const TagName uncorrected(uncorrected_barcode_tag), corrected(corrected_barcode_tag);
    std::string barcode;
    if (const uint8_t* p = bam_aux_find(b, uncorrected.t)) {
        const char* text = bam_aux_string(p);
        if (!text) return nullptr;
        barcode = text;
    } else if (uncorrected_barcode_tag == "XR") {
        // When the read has no XR tag, its barcode is rebuilt as the CR text followed directly by
        // the UR text; both must be present.
        const char* cr = auxText(b, "CR");
        const char* ur = auxText(b, "UR");
        if (!cr || !ur) return nullptr;
        barcode = std::string(cr) + ur;
    } else {
        return nullptr;
    }
    const char* fixed = auxText(b, corrected.t);
    if (!fixed) return nullptr;
    int32_t d = distance.compute(barcode.data(), (int32_t)barcode.size(), fixed, (int32_t)strlen(fixed));
    count(d);
    // A distance equal to check_ed is dropped: with check_ed=1, only reads at 2 or more are kept.
    return d > check_ed ? b : nullptr;
}

bam1_t* CorrectBarcode::apply(bam1_t* b) {
    if (!b) return nullptr;
    return check_ed ? check(b) : correct(b);
}

Read* CorrectBarcode::apply(Read* read) {
    if (!read) return nullptr;
    if (auto* br = dynamic_cast<BAMRead*>(read)) {
        if (!apply(&br->bam)) return nullptr;
        // Run again because the new tag may have moved or resized the record's data.
        br->init(&br->bam);
        return br;
    }
    // The tag goes into a temporary record and the caller's read is left undeleted; the input and
    // read group are carried over by hand.
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> tmp(bam_init(), bam_destroy);
    read->toBam(tmp.get());
    if (!apply(tmp.get())) return nullptr;
    auto* kept = new BAMRead(tmp.get(), read->header, 0);
    kept->input = read->input;
    if (read->rg) kept->setReadGroup(read->rg);
    return kept;
}

// ---- CorrectBarcodeReadTransform ------------------------------------------------------------------------------

CorrectBarcodeReadTransform::CorrectBarcodeReadTransform(const char* name)
    : ClonableReadFilter(name), barcode(new CorrectBarcode(name)) {}

// Deleting the inner object is what merges a clone's counts or prints the original's histogram.
CorrectBarcodeReadTransform::~CorrectBarcodeReadTransform() { delete barcode; }

void CorrectBarcodeReadTransform::usage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,whitelist=STRING\n", name);
    fprintf(stderr, "\n");
}

namespace {
TemplateReadFilterBuilder<CorrectBarcodeReadTransform> correctBarcodeBuilder("CorrectBarcodeReadTransform",
                                                                             kInternalFilterGroup);
}  // namespace
