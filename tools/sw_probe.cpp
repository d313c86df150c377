// sw_probe: runs the Smith-Waterman engine of this thread (chosen by swimpl, else by the processor) on pairs
// read from standard input, one result line per alignment.
//
//   sw_probe align --strategy S --params M,X,O,E    lines "ref alt"     -> score offset refEnd altEnd CIGAR
//                                                   (a line "@ S M,X,O,E" switches strategy and parameters)
//   sw_probe batch --strategy S --params M,X,O,E    first line the reference, then lines "alt [splitHint]",
//                                                   aligned through initReference/alignToReference (a line
//                                                   "> ref" starts another batch; "@ S M,X,O,E" as for align)
//   sw_probe events -r ref.fa [--merge D]              lines "chr:start-end haplotype" -> VCF of the events of
//                                                   calculateCigar + getEvents against the reference there
//   sw_probe trim -r ref.fa [trimmer settings]         lines "chr:start-end chr:activeStart-activeEnd hap..."
//                                                   -> "trimmed extended" and the trimmed haplotypes
//   sw_probe hapbam -r ref.fa --shards N out.bam       lines "chr:start-end hap..." (sorted, not overlapping) ->
//                                                   the haplotype BAM of the regions with synthetic reads,
//                                                   written through N shard writers and merged
// S is a strategy name (CLIP_OVERHANGS, GAP_BOTH_ENDS, GAP_LEADING, MATCH_OVERHANGS, LOCAL) or its number.
// Regions are 1-based and inclusive. Errors (bad swimpl, bad parameters, empty sequences, failed reads or
// writes) print a message and exit with status 1.
#include "algo/assembler/SWPairwiseAlignment.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Trimmer.h"
#include "algo/vcall/HapBamWriter.h"
#include "base/OutputFiles.h"
#include "readdata/genome/FAHandle.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace SMITHWATERMAN;

namespace {

// Returns the exit status as well as printing the text, so that callers can end with "return
// usage()".
int usage() {
    fprintf(stderr,
            "Usage: sw_probe align|batch [--strategy S] [--params M,X,O,E]\n"
            "       sw_probe events -r ref.fa [--merge D]\n"
            "       sw_probe trim -r ref.fa [--snp N] [--indel N] [--repeat N] [--ext N] [--pad N] [--bare]\n"
            "                [--expand] [--widen] [--span]\n"
            "       sw_probe hapbam -r ref.fa [--shards N] out.bam\n"
            "  align: stdin lines \"ref alt\"; batch: the reference line, then \"alt [splitHint]\" lines\n"
            "  (\"> ref\" starts another batch; \"@ S M,X,O,E\" switches strategy and parameters)\n"
            "  output: score offset refEnd altEnd CIGAR (tab-separated)\n");
    return 1;
}

// The index in names is cast straight to the enum, so the table has to stay in the order of the
// enum's values. A digit from 0 to 4 selects the same entry as the name at that index; other text
// throws.
OVERHANG_STRATEGY parseStrategy(const std::string& s) {
    static const char* names[] = {"CLIP_OVERHANGS", "GAP_BOTH_ENDS", "GAP_LEADING", "MATCH_OVERHANGS", "LOCAL"};
    for (int i = 0; i < 5; i++)
        if (s == names[i] || s == std::to_string(i)) return (OVERHANG_STRATEGY)i;
    throw InvalidArgument("unknown strategy " + s);
}

// All four integers must be present and separated by commas, so an empty string throws as well.
Parameters parseParams(const std::string& s) {
    int v[4];
    if (sscanf(s.c_str(), "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]) != 4)
        throw InvalidArgument("--params wants M,X,O,E, got " + s);
    return Parameters(v[0], v[1], v[2], v[3]);
}

void print(const SWPairwiseAlignmentResult& r) {
    printf("%d\t%d\t%d\t%d\t%s\n", r.score, r.alignmentOffset, r.refEnd, r.altEnd, r.cigar->toString().c_str());
}


// ---- haplotype modes --------------------------------------------------------------------------------------------

struct Region {
    std::string contig;
    int32_t start = 0, end = 0;  // 0-based, half-open
};

// "chr:start-end", 1-based inclusive.
Region parseRegion(const std::string& text) {
    // The last colon splits off the contig and the dash is searched for only behind it, so contig
    // names may themselves contain colons and dashes.
    const size_t colon = text.rfind(':');
    const size_t dash = colon == std::string::npos ? std::string::npos : text.find('-', colon);
    Region r;
    char* endp = nullptr;
    if (dash != std::string::npos) {
        r.contig = text.substr(0, colon);
        r.start = (int32_t)strtol(text.c_str() + colon + 1, &endp, 10) - 1;
        // The end is read only if the start number stops exactly at the dash. Otherwise r.end
        // keeps its 0 and the range check below rejects the text. Example: "chr1:101-200" gives
        // start 100 and end 200, which is 100 bases.
        if (endp == text.c_str() + dash) r.end = (int32_t)strtol(text.c_str() + dash + 1, &endp, 10);
    }
    // The dash test must come first, because endp is still null when no dash was found. A start of
    // 0 in the text becomes -1 and is refused, and so is a region whose end lies before its start.
    if (dash == std::string::npos || *endp || r.contig.empty() || r.start < 0 || r.end <= r.start)
        throw InvalidArgument("bad region " + text);
    return r;
}

// The reference and the haplotypes of one input line, CIGARs from calculateCigar. The reference haplotype
// comes first.
struct RegionHaplotypes {
    Region region;
    std::string refBases;
    std::vector<std::string> texts;  // haplotype bases, the reference's first
    // Each haplotype's bases pointer refers to the string in texts with the same index, so texts
    // must not be changed while the haplotypes are in use.
    std::vector<std::unique_ptr<Haplotype>> haps;
    // The pointers are borrowed: the haplotypes stay owned by haps and the list is void after the
    // next buildHaplotypes on this object.
    std::vector<Haplotype*> list() const {
        std::vector<Haplotype*> v;
        for (const auto& h : haps) v.push_back(h.get());
        return v;
    }
};

// Opens the FASTA file once for the whole run and turns failed lookups into exceptions. Haplotypes
// and locations hold contig names that belong to this object, so it has to outlive them.
class Reference {
public:
    explicit Reference(const std::string& path) : fa_(FAHandle::open(path)) {}
    std::string fetch(const Region& r) {
        const FAHandle::Entry* e = fa_->find(r.contig.c_str());
        if (!e) throw InvalidArgument("unknown contig " + r.contig);
        std::string s((size_t)(r.end - r.start), 0);
        const int n = fa_->fetch(r.contig.c_str(), (uint32_t)r.start, (uint32_t)r.end, s.data());
        // Fewer bases than asked for mean that the region runs past the end of its contig. This is
        // an error rather than a shortened haplotype, because later steps index refBases by region
        // coordinates.
        if (n != (int)s.size()) throw InvalidArgument("region beyond its contig: " + r.contig);
        return s;
    }
    // The canonical name (it outlives every GenomeLoc of the run).
    const char* name(const std::string& contig) const { return fa_->find(contig.c_str())->name; }
    FAHandle& fa() { return *fa_; }
private:
    std::unique_ptr<FAHandle> fa_;
};

// Fills rh from the region and haplotype texts; false (with a message) for a haplotype without CIGAR.
bool buildHaplotypes(Reference& ref, const Region& region, const std::vector<std::string>& alts,
                     RegionHaplotypes& rh) {
    // The object is refilled for each input line, so whatever the previous line left in it,
    // including a half-built set after a failure, is dropped here. A bad contig or range throws
    // from fetch instead of returning false.
    rh.region = region;
    rh.refBases = ref.fetch(region);
    rh.texts.clear();
    rh.texts.reserve(alts.size() + 1);
    // The reference goes in at index 0 and the given haplotypes follow from index 1. The isRef
    // flag, runEvents and writeRegion all depend on this order.
    rh.texts.push_back(rh.refBases);
    for (const std::string& a : alts) rh.texts.push_back(a);
    rh.haps.clear();
    for (size_t i = 0; i < rh.texts.size(); i++) {
        auto h = std::make_unique<Haplotype>();
        h->bases = rh.texts[i].data();
        h->length = rh.texts[i].size();
        // The name is looked up without a null check; fetch above has already thrown if the contig
        // is unknown.
        h->loc = {region.start, region.end, ref.name(region.contig)};
        h->isRef = i == 0;
        if (!CigarUtils::calculateCigar(rh.refBases.data(), rh.refBases.size(), h->bases, h->length, h->cigar)) {
            fprintf(stderr, "sw_probe: no CIGAR for haplotype %zu of %s:%d-%d\n", i, region.contig.c_str(),
                    region.start + 1, region.end);
            // The callers skip the region and go on with the next one, so this failure alone does
            // not change the exit status.
            return false;
        }
        rh.haps.push_back(std::move(h));
    }
    return true;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

// Prints a header naming every contig of the reference, then handles each input line by itself:
// build the reference and one haplotype, extract the events, print them. Lines with fewer than two
// words are skipped, and words after the second are ignored.
int runEvents(Reference& ref, int mergeDistance) {
    printf("##fileformat=VCFv4.2\n");
    std::vector<Contig> contigs;
    ref.fa().getContigs(contigs);
    for (const Contig& c : contigs) printf("##contig=<ID=%s,length=%u>\n", c.name, c.length);
    printf("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    std::string line;
    RegionHaplotypes rh;
    while (std::getline(std::cin, line)) {
        const std::vector<std::string> w = words(line);
        if (w.size() < 2) continue;
        if (!buildHaplotypes(ref, parseRegion(w[0]), {w[1]}, rh)) continue;
        // The events refer back to haplotypes in rh, so they must be printed before the next line
        // refills it.
        std::vector<Event> events;
        rh.haps[1]->getEvents(*rh.haps[0], events, mergeDistance);
        for (const Event& e : events) {
            if (e.type == Event::CLIPPED_END) continue;
            // Event locations are genome coordinates while refBases begins at the region's start,
            // hence the subtraction. In chr1:101-200 (start 100) an event at 109 to 110 takes one
            // base at index 9 and is printed as position 110.
            const std::string refAllele = rh.refBases.substr(e.loc.start - rh.region.start, e.loc.end - e.loc.start);
            const std::string alt(e.haplotype->bases + e.offset, e.length);
            printf("%s\t%d\t.\t%s\t%s\t.\t.\t.\n", e.loc.contigName, e.loc.start + 1, refAllele.c_str(), alt.c_str());
        }
    }
    return 0;
}

// Joins bases, CIGAR and 1-based inclusive location, for example "ACGT/4M@101-104/ref", where the
// internal start was 100. Only the start is shifted, since a half-open end equals the inclusive
// 1-based one.
std::string describe(const Haplotype& h) {
    return std::string(h.bases, h.length) + "/" + h.cigar.toString() + "@" + std::to_string(h.loc.start + 1) + "-" +
           std::to_string(h.loc.end) + (h.isRef ? "/ref" : "");
}

// Reads the full region, the active region and any number of haplotypes from each line; with none
// given, only the reference haplotype goes to the trimmer. Output haplotypes are new objects that
// this function has to delete.
int runTrim(Reference& ref, const Trimmer& t, int regionPadding, bool span) {
    std::string line;
    RegionHaplotypes rh;
    while (std::getline(std::cin, line)) {
        std::vector<std::string> w = words(line);
        if (w.size() < 2) continue;
        const Region region = parseRegion(w[0]);
        const Region active = parseRegion(w[1]);
        if (!buildHaplotypes(ref, region, std::vector<std::string>(w.begin() + 2, w.end()), rh)) continue;
        GenomeLoc activeLoc{active.start, active.end, ref.name(active.contig)};
        GenomeLoc trimmed{}, extended{};
        std::vector<Haplotype*> out;
        try {
            // The event-span variant takes no padding argument, so --pad has no effect together
            // with --span.
            if (span)
                t.trimToEventSpan(activeLoc, *rh.haps[0], rh.list(), {}, trimmed, extended, out, nullptr);
            else
                t.trim(activeLoc, regionPadding, *rh.haps[0], rh.list(), {}, trimmed, extended, out, nullptr);
        } catch (...) {
            // The trimmer may have added haplotypes to out before it threw; out holds plain
            // pointers, so they are freed here before the exception goes on.
            for (Haplotype* h : out) delete h;
            throw;
        }
        // Both locations start out zeroed, so a null contig name marks one that was not filled in,
        // and it prints as "-".
        auto loc = [](const GenomeLoc& g) { return g.contigName ? g.toString() : std::string("-"); };
        printf("%s\t%s", loc(trimmed).c_str(), loc(extended).c_str());
        for (Haplotype* h : out) {
            printf("\t%s", describe(*h).c_str());
            delete h;
        }
        printf("\n");
    }
    return 0;
}

// A synthetic read over its own bases and qualities.
struct ProbeRead : Read {
    // The base class holds plain pointers to the name, qualities and CIGAR, and writeRegion aims
    // them at the fields below. A copied or moved object would still point into the old one, so
    // these reads live on the heap behind unique_ptr.
    std::string nameText;
    std::vector<uint8_t> q;
    uint32_t op = 0;
    size_t haplotype = 0;  // the haplotype the read was cut from
    int offset = 0;        // where in it
};

// Haplotype BAM of the input regions: every haplotype, and reads cut from each haplotype every 15 bases
// (50 bases long): reads of the reference haplotype as plain clips (not realigned), the others realigned to
// their haplotype, with likelihoods that favour their own haplotype by the mismatches of the others.
void writeRegion(HapBamWriter& w, const RegionHaplotypes& rh, int tid, const ReadGroup* rg, size_t regionNo) {
    const uint32_t s = (uint32_t)rh.region.start, e = (uint32_t)rh.region.end;
    // Must come before the first push for this region. The haplotypes begin at s, and the reads
    // are placed at s plus an offset.
    w.flushBefore((int)s);
    const size_t nh = rh.haps.size();
    std::vector<std::unique_ptr<ProbeRead>> reads;
    for (size_t i = 0; i < nh; i++) {
        const std::string& hb = rh.texts[i];
        // A haplotype shorter than 50 bases gives a single read that covers all of it.
        const int readLen = (int)std::min<size_t>(50, hb.size());
        // The loop has no condition of its own and ends at the break, once a read reaches the last
        // base. A haplotype of 120 bases gives offsets 0, 15, 30, 45, 60 and 70.
        for (int off = 0;; off += 15) {
            // The last step is pulled back so that the read ends exactly at the haplotype's end:
            // at offset 75 a read would need 125 of the 120 bases, so it starts at 70.
            if (off + readLen > (int)hb.size()) off = (int)hb.size() - readLen;
            auto r = std::make_unique<ProbeRead>();
            r->nameText = "r" + std::to_string(regionNo) + "_h" + std::to_string(i) + "_o" + std::to_string(off);
            r->name = r->nameText.c_str();
            // The read shares the haplotype's memory, so rh must stay unchanged until the region's
            // records have been made.
            r->bases = hb.data() + off;
            r->q.assign((size_t)readLen, 30);
            r->quals = r->q.data();
            r->len = readLen;
            r->mapq = 60;
            r->tid = tid;
            // The values -1 for contig and position are the BAM convention for a read without a
            // mate.
            r->mtid = -1;
            r->mpos = (uint32_t)-1;
            r->rg = rg;
            // One match operation over the full length describes the read against its own
            // haplotype, not against the reference; the projection below converts it.
            r->op = Cigar::make((uint32_t)readLen, Cigar::M);
            r->cigar = &r->op;
            r->n_cigar = 1;
            r->haplotype = i;
            r->offset = off;
            reads.push_back(std::move(r));
            if (off + readLen >= (int)hb.size()) break;
        }
    }
    // Haplotype records, from the first read as template.
    for (size_t i = 0; i < nh; i++) w.push(HapBamWriter::haplotypeRecord(*rh.haps[i], *reads[0], s, e, i));
    // One buffer serves all reads, and every pass of the loop overwrites all nh entries.
    std::vector<double> lk(nh);
    for (size_t k = 0; k < reads.size(); k++) {
        ProbeRead& r = *reads[k];
        const size_t src = r.haplotype;
        const int off = r.offset;
        Cigar readCigar;
        readCigar.push_back(r.op);
        Cigar projected;
        // Passes the read's CIGAR through the haplotype's own CIGAR, starting off bases into the
        // haplotype. The result is the read's CIGAR against the reference, and the returned offset
        // counts from the region's start, which is why s is added below.
        const int refOffset = readCigar.projectToReference(rh.haps[src]->cigar, projected, off);
        for (size_t j = 0; j < nh; j++) {
            int mismatches = 0;
            for (int b = 0; b < r.len; b++) {
                const size_t at = (size_t)(off + b);
                // Compares without gaps at the same offset in each haplotype, and positions past a
                // shorter haplotype's end count as mismatches. An indel before the read therefore
                // shifts everything behind it and can cost many mismatches.
                mismatches += at >= rh.texts[j].size() || rh.texts[j][at] != r.bases[b];
            }
            // The source haplotype has no mismatches and gets 0, the highest possible value; two
            // mismatches give -0.6.
            lk[j] = -0.3 * mismatches;
        }
        ReadClip clip;
        clip.read = &r;
        clip.soff = 0;
        clip.eoff = r.len;
        if (src == 0) {
            // Position and end have to be set before the clip is built from them. The end is
            // simply position plus length, since reads of the reference haplotype have no gaps
            // against the reference.
            r.pos = s + (uint32_t)refOffset;
            r.end = r.pos + (uint32_t)r.len;
            clip.sloc = r.pos;
            clip.eloc = r.end;
            RealignedRead rr(clip, true);
            w.push(HapBamWriter::readRecord(rr, s, e, k, lk.data(), (int)nh));
        } else {
            // Here the place, CIGAR and haplotype index are passed as arguments, because a read
            // from another haplotype may contain indels against the reference.
            RealignedRead rr(clip, s + (uint32_t)refOffset, projected, (int)src, true);
            w.push(HapBamWriter::readRecord(rr, s, e, k, lk.data(), (int)nh));
        }
    }
}

int runHapBam(Reference& ref, int shards, const std::string& outPath, const std::string& commandLine) {
    // The run's files: shards in a temporary directory, the output staged until everything succeeded.
    std::string tmpl = (std::filesystem::temp_directory_path() / "sw_probe-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so from here on tmpl holds the path of the real
    // directory.
    if (!mkdtemp(tmpl.data())) throw RuntimeError("cannot make a temporary directory");
    // From this call on, every way out of the function has to pass through endRun, which is why
    // all that follows is inside the try block.
    OutputFiles::beginRun(tmpl);
    OutputFiles::setTempDir(tmpl, true);
    try {
        std::vector<Contig> contigs;
        ref.fa().getContigs(contigs);
        std::string text;
        for (const Contig& c : contigs) text += "@SQ\tSN:" + std::string(c.name) + "\tLN:" + std::to_string(c.length) + "\n";
        text += "@RG\tID:probe\tSM:probe\n";
        // Declared before rfh, which receives the raw pointer, so that the header is destroyed
        // after it.
        std::unique_ptr<bam_header_t, void (*)(bam_header_t*)> inHeader(bam_header_from_text(text.data(), text.size()),
                                                                       bam_header_destroy);
        ReadFileHeader rfh({"probe"}, {inHeader.get()});
        BamHeaderSpec spec(&rfh);
        spec.addProgram("sw_probe", commandLine, "sw_probe");
        std::map<std::string, std::string> options;
        // The compression level can be set only through this environment variable; when it is
        // unset the option is left out of the map.
        if (const char* level = getenv("HAPBAM_COMPRESSION")) options["bam_compression"] = level;
        HapBamWriter final(rfh, spec, options);

        // Every region of the input; shard k takes its share and the next shard's first region.
        std::vector<std::pair<Region, std::vector<std::string>>> input;
        std::string line;
        while (std::getline(std::cin, line)) {
            std::vector<std::string> w = words(line);
            if (w.empty()) continue;
            input.emplace_back(parseRegion(w[0]), std::vector<std::string>(w.begin() + 1, w.end()));
            if (input.size() > 1) {
                const Region &a = input[input.size() - 2].first, &b = input.back().first;
                // Each region is compared with the one before it, and only if both are on the same
                // contig. Touching regions pass: 1-100 and 101-200 become ends and starts of 100,
                // and 100 < 100 is false.
                if (rfh.contigIndex(a.contig.c_str()) == rfh.contigIndex(b.contig.c_str()) && b.start < a.end)
                    throw InvalidArgument("regions must be sorted and must not overlap: " + w[0]);
            }
        }
        // The output is opened only after the whole input has been parsed, so a malformed line
        // ends the run before that.
        final.open(outPath.c_str());
        const size_t n = input.size();
        // Limits the count to the number of regions, so that each shard has at least one. Empty
        // input still runs one shard with no regions.
        shards = std::max(1, std::min<int>(shards, (int)std::max<size_t>(n, 1)));
        RegionHaplotypes rh;
        for (int k = 0; k < shards; k++) {
            // Integer division spreads the regions without gaps. With 5 regions and 2 shards the
            // shares are 0-1 and 2-4; the first shard also writes region 2, and the last shard
            // takes nothing extra.
            const size_t from = n * (size_t)k / (size_t)shards, to = n * (size_t)(k + 1) / (size_t)shards;
            const size_t last = k + 1 < shards ? std::min(to + 1, n) : to;  // the boundary region twice
            HapBamWriter shard(final);
            const std::string path = tmpl + "/shard" + std::to_string(k) + ".bam";
            shard.open(path.c_str());
            for (size_t i = from; i < last; i++) {
                if (!buildHaplotypes(ref, input[i].first, input[i].second, rh)) continue;
                // The index in the whole input is passed, not a count within the shard, so a
                // boundary region gets the same read names in both shards that write it.
                writeRegion(shard, rh, rfh.contigIndex(input[i].first.contig.c_str()), rfh.readGroups[0], i);
            }
            // The shard must be closed before the merge, which reads it back by path; shards are
            // merged in input order.
            shard.close();
            final.merge(path.c_str());
        }
        final.close();
        std::string error;
        // Commit follows the close of the final writer. A failure is thrown, so it goes through
        // the handler below and still ends the run.
        if (OutputFiles::commit(&error) != 0) throw RuntimeError(error);
    } catch (...) {
        OutputFiles::endRun();
        throw;
    }
    OutputFiles::endRun();
    return 0;
}

// Parses one option set shared by the three haplotype modes, so an option that the chosen mode
// does not use is accepted without effect. The caller passes only events, trim or hapbam; anything
// that is not one of the first two runs as hapbam.
int hapProbeMain(int argc, char** argv) {
    const std::string mode = argv[1];
    std::string refPath, out;
    Trimmer t;
    t.snpPadding = 20;
    t.indelPadding = 150;
    t.maxExtension = 25;
    int regionPadding = 100, shards = 1, mergeDistance = 0;
    bool span = false;
    std::string commandLine = "sw_probe";
    for (int i = 1; i < argc; i++) commandLine += std::string(" ") + argv[i];
    for (int i = 2; i < argc; i++) {
        const std::string a = argv[i];
        // Consumes the following argument by advancing the loop's own index, so it may be called
        // only once per option.
        auto num = [&]() -> int {
            if (i + 1 >= argc) throw InvalidArgument(a + " needs a value");
            return std::stoi(argv[++i]);
        };
        if (a == "-r" && i + 1 < argc) refPath = argv[++i];
        else if (a == "--shards") shards = num();
        else if (a == "--merge") mergeDistance = num();
        else if (a == "--snp") t.snpPadding = num();
        else if (a == "--indel") t.indelPadding = num();
        else if (a == "--repeat") t.repeatExtraPadding = num();
        else if (a == "--ext") t.maxExtension = num();
        else if (a == "--pad") regionPadding = num();
        else if (a == "--bare") t.bareEventSpan = true;
        else if (a == "--expand") t.expandAroundIndels = true;
        else if (a == "--widen") t.widenByDeletions = true;
        else if (a == "--span") span = true;
        else if (mode == "hapbam" && out.empty() && a[0] != '-') out = a;
        else return usage();
    }
    if (refPath.empty() || (mode == "hapbam" && out.empty())) return usage();
    try {
        // Done before the reference is opened and any input is read, so a bad engine choice is
        // reported first.
        SWEngine::checkSelection();
        Reference ref(refPath);
        if (mode == "events") return runEvents(ref, mergeDistance);
        if (mode == "trim") return runTrim(ref, t, regionPadding, span);
        return runHapBam(ref, shards, out, commandLine);
    } catch (const std::exception& e) {
        // Standard output is buffered and standard error is not; the flush puts finished results
        // ahead of the message when both go to the same place.
        fflush(stdout);
        fprintf(stderr, "sw_probe: %s\n", e.what());
        return 1;
    }
}

}  // namespace

// Sends the haplotype modes to hapProbeMain, which has its own options, and runs align and batch
// here. Both of these share one aligner, one result and the current parameters, which "@" lines
// can change between alignments.
int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode == "events" || mode == "trim" || mode == "hapbam") return hapProbeMain(argc, argv);
    try {
        OVERHANG_STRATEGY strategy = CLIP_OVERHANGS;
        Parameters params = kDefaultParameters;
        for (int i = 2; i < argc; i++) {
            const std::string a = argv[i];
            if (a == "--strategy" && i + 1 < argc)
                strategy = parseStrategy(argv[++i]);
            else if (a == "--params" && i + 1 < argc)
                params = parseParams(argv[++i]);
            else
                return usage();
        }
        SWEngine::checkSelection();
        SWPairwiseAlignment sw(strategy);
        // The strategy is stored in the aligner, but the parameters are a local variable handed
        // over with each call, so both must be updated. Neither word may be left out, since an
        // empty one throws.
        auto handleSwitch = [&](const std::string& text) {
            std::istringstream in(text.substr(1));
            std::string s, p;
            in >> s >> p;
            sw.strategy = parseStrategy(s);
            params = parseParams(p);
        };
        Cigar cigar;
        // The result writes through a pointer to the cigar declared above, and both are reused,
        // hence the reset before each alignment.
        SWPairwiseAlignmentResult result(&cigar);
        std::string line;
        if (mode == "align") {
            while (std::getline(std::cin, line)) {
                if (!line.empty() && line[0] == '@') {
                    handleSwitch(line);
                    continue;
                }
                std::istringstream in(line);
                std::string ref, alt;
                in >> ref >> alt;
                // Only a blank line is skipped. A line with a single word goes to the aligner with
                // an empty second sequence.
                if (ref.empty() && alt.empty()) continue;
                result.reset();
                sw.align(result, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), params);
                print(result);
            }
        } else if (mode == "batch") {
            // The first line (or a line "> ref") starts a batch; "@ S M,X,O,E" before a batch switches strategy and
            // parameters.
            std::string ref;
            std::vector<std::string> alts;
            std::vector<int> hints;
            // open means that a reference has been read and its batch not yet run; any records
            // that at least one batch was run.
            bool open = false, any = false;
            auto flush = [&] {
                // Makes flush harmless when nothing is pending, so it can be called at each "@"
                // line, each new reference and the end of input.
                if (!open) return;
                open = false;
                any = true;
                // A blank first line or a bare ">" opens a batch with an empty reference, which is
                // reported only here, after that batch's lines have been read.
                if (ref.empty()) throw InvalidArgument("ref_len > 0");
                // The aligner is set up once per reference, with the length of the longest
                // sequence to come. This is why the sequences are collected first instead of being
                // aligned as they are read.
                size_t maxLen = 0;
                for (auto& a : alts) maxLen = std::max(maxLen, a.size());
                sw.initReference(ref.data(), (int)ref.size(), (int)maxLen, params);
                for (size_t k = 0; k < alts.size(); k++) {
                    result.reset();
                    sw.alignToReference(alts[k].data(), (int)alts[k].size(), result, hints[k]);
                    print(result);
                }
                alts.clear();
                hints.clear();
            };
            while (std::getline(std::cin, line)) {
                if (!line.empty() && line[0] == '@') {
                    // The pending batch has to run before the switch, or it would be aligned with
                    // the new settings. It also closes the batch, so the next ordinary line is
                    // taken as a reference even without ">".
                    flush();
                    handleSwitch(line);
                    continue;
                }
                const bool starts = !line.empty() && line[0] == '>';
                if (starts || !open) {
                    flush();
                    std::istringstream in(starts ? line.substr(1) : line);
                    ref.clear();
                    in >> ref;
                    open = true;
                    continue;
                }
                std::istringstream in(line);
                std::string alt;
                // When the line has no second word, the extraction fails without touching hint, so
                // -1 is what alignToReference receives.
                int hint = -1;
                in >> alt >> hint;
                if (alt.empty()) continue;
                alts.push_back(alt);
                // Both vectors grow together, since flush pairs them by index.
                hints.push_back(hint);
            }
            // The last batch has no following line to trigger it.
            flush();
            if (!any) return usage();
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        fflush(stdout);
        fprintf(stderr, "sw_probe: %s\n", e.what());
        return 1;
    }
    return 0;
}
