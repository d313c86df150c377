/*
 * Both transforms take the same route: tests on flags and CIGAR, then a comparison of bases, and a
 * shortened record only for a read that passes them all. rebuild makes that record and replacement
 * wraps it in a read that takes over the old one's header, input and read group. The alignment
 * start is copied unchanged, which holds because the removed soft clips and insertions use no
 * reference bases. Without a reference handle from init or bindClone the palindrome transform
 * returns its reads unchanged.
 */
#include "readdata/filters/ReadClipTransforms.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "base/StringUtil.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

namespace {

struct RecordDeleter {
    void operator()(bam1_t* b) const { bam_destroy(b); }
};
using RecordPtr = std::unique_ptr<bam1_t, RecordDeleter>;

// strtol in base 0, clamped to [lo, hi] with the shared messages; false on any message.
bool parseIntOption(const std::string& name, const std::string& key, const std::string& value, int lo, int hi,
                    int* out) {
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good value look out of range.
    errno = 0;
    char* end = nullptr;
    long v = strtol(value.c_str(), &end, 0);
    // Base 0 reads 0x10 as 16 and 010 as 8. A value without digits, or with text after them
    // ("12x"), is refused and leaves *out as it was.
    if (end == value.c_str() || *end != '\0') {
        fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str());
        return false;
    }
    // A value out of range still fails, but *out has then been moved to the limit it crossed: with
    // lo 4, the value 3 stores 4 and returns false.
    if (errno == ERANGE || v < lo || v > hi) {
        *out = v < lo ? lo : hi;
        fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), key.c_str(), value.c_str(),
                outOfRangeText((unsigned)lo, (unsigned)hi).c_str());
        return false;
    }
    *out = (int)v;
    return true;
}

// A read over a rebuilt record that stands in for `old`: same header, input and read group.
Read* replacement(const Read* old, const bam1_t* record, int extra) {
    // The record is only lent: the caller's RecordPtr destroys it when apply returns, so the new
    // read must not depend on that pointer afterwards.
    auto* r = new BAMRead(record, old->header, extra);
    r->input = old->input;
    // A read without read group was marked by the cache; keep that mark on its replacement.
    if (old->rg || (old->status & READ_INVALID)) r->setReadGroup(old->rg);
    return r;
}

// Rebuilds a read's record with a new CIGAR and the bases [from, from + n) and the BI/BD strings cut by
// (cutStart, cutEnd); every other field stays.
RecordPtr rebuild(const BAMRead* read, const std::vector<uint32_t>& cigar, int from, int n, int cutStart,
                  int cutEnd) {
    const bam1_t* src = &read->bam;
    const char* bases = read->getBases();
    int auxLen = 0;
    uint8_t* aux = bam_get_aux(src);
    uint8_t* stripped = bam_aux_strip_bi_bd(aux, src->l_aux, &auxLen, cutStart, cutEnd);
    // A result other than aux is a separate buffer that has to be freed, also when the throw below
    // is taken; aux itself lies inside the source record and must not be.
    std::unique_ptr<uint8_t, decltype(&free)> owned(stripped != aux ? stripped : nullptr, &free);
    RecordPtr b(bam_init());
    const bam1_core_t& c = src->core;
    if (bam_build(b.get(), read->name, (int)strlen(read->name), c.flag, c.tid, c.pos, (int32_t)read->end, c.qual,
                  (int)cigar.size(), cigar.data(), c.mtid, c.mpos, c.isize, n, bases + from, bam_get_qual(src) + from,
                  auxLen, stripped) < 0)
        throw std::bad_alloc();
    return b;
}

}  // namespace

// ---- ClipPalindromeReadTransform -------------------------------------------------------------------------

bool ClipPalindromeReadTransform::parseOptions(const char* options) {
    if (!options) return true;
    std::map<std::string, std::string> kv;
    splitToMap(options, ",", "=", kv);
    bool ok = true;
    for (const auto& [key, value] : kv) {
        if (key == "min_match_fraction") {
            int rc = parseDoubleRange(value.c_str(), 0.0, 1.0, &min_match_fraction);
            if (rc == EINVAL) {
                fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str());
                ok = false;
            } else if (rc == ERANGE) {
                fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), key.c_str(), value.c_str(),
                        outOfRangeText(0, 1).c_str());
                ok = false;
            }
        } else if (key == "min_palindrome_size") {
            ok &= parseIntOption(name, key, value, 2, INT_MAX, &min_palindrome_size);
        } else {
            fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
            ok = false;
        }
    }
    return ok;
}

bool ClipPalindromeReadTransform::init(const ReadFileHeader*, FAHandle* reference, thread_coop*) {
    if (!reference) {
        fprintf(stderr, "%s: requires reference\n", name.c_str());
        return false;
    }
    fah_ = reference;
    return true;
}

void ClipPalindromeReadTransform::bindClone(FAHandle* reference) {
    if (!reference) throw RuntimeError(formatError("Assertion failed: fah != nullptr\n"));
    fah_ = reference;
}

void ClipPalindromeReadTransform::usage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,min_palindrome_size=INT,min_match_fraction=FLOAT\n", name);
    fprintf(stderr, "\n");
}

const char* ClipPalindromeReadTransform::window(const char* contig, int64_t start, int64_t end) {
    if (start >= end || !fah_) return nullptr;
    // Compares pointers, not names: another pointer to the same name merely costs a new lookup,
    // but one pointer must not come to stand for a different contig. An unknown contig is
    // remembered too, through contigKnown_.
    if (contig != contig_) {
        contig_ = contig;
        const FAHandle::Entry* e = contig ? fah_->find(contig) : nullptr;
        contigKnown_ = e != nullptr;
        contigLength_ = e ? e->length : 0;
        bases_.clear();
        start_ = end_ = 0;
    }
    if (!contigKnown_ || contigLength_ < end) return nullptr;
    // A cached [1000, 1020) answers [1005, 1015) with data() + 5. The returned pointer holds only
    // until a later call fetches again.
    if (!bases_.empty() && start_ <= start && end <= end_) return bases_.data() + (start - start_);
    bases_.resize((size_t)(end - start));
    // start_ and end_ are set only after a complete fetch. A short one empties bases_, which
    // switches off the reuse test above, so old limits cannot be matched against wrong bases.
    if (fah_->fetch(contig, (uint32_t)start, (uint32_t)end, bases_.data()) != end - start) {
        bases_.clear();
        return nullptr;
    }
    start_ = start;
    end_ = end;
    return bases_.data();
}

Read* ClipPalindromeReadTransform::apply(Read* read) {
    if (!read) return nullptr;
    auto* br = dynamic_cast<BAMRead*>(read);
    if (!br) return read;
    const bam1_core_t& c = br->bam.core;
    uint16_t f = c.flag;
    bool reverse = f & 0x10;
    if (!(f & 0x2) || !(f & 0x1) || (f & 0x4) || (f & 0x8) || reverse == !!(f & 0x20) || c.isize == 0) return read;
    int64_t pos = c.pos, end = read->end, mpos = c.mpos, isize = c.isize, len = read->len;
    if (reverse ? !(end > mpos + 1) : !(pos <= mpos + isize)) return read;
    if (read->n_cigar < 1) return read;
    // The sign of isize picks the end: positive takes the first operation, negative the last. Only
    // the outermost one is looked at, so a read with 5H10S at that end passes unchanged.
    int opIndex = isize > 0 ? 0 : read->n_cigar - 1;
    uint32_t op = cigar_op(read->cigar[opIndex]);
    if (op != BAM_CSOFT_CLIP && op != BAM_CINS) return read;
    int64_t e = cigar_oplen(read->cigar[opIndex]);
    // The comparison covers the clip plus min_palindrome_size bases next to it, so the fold-back
    // has to continue past the clip: a clip of 10 gives g = 15, capped at the read length.
    int64_t g = std::min(len, e + min_palindrome_size);
    // g is 0 for a read without bases, which would divide by zero in the match fraction.
    if (g <= 0 || e > len) return read;
    int64_t b = reverse ? mpos - 1 : pos + (isize < 0 ? -isize : isize);
    // A forward read with pos 1000, isize 300 and g 15 has b = 1300 and the window [1285, 1300),
    // the last bases of the template. For a reverse read with negative isize, b + 1 is mpos and
    // the window is [mpos, mpos + g).
    int64_t h = isize > 0 ? b - g : b + 1;
    if (h < 0) return read;
    // The window may not begin before the read's own start, or for negative isize run past its
    // end: pos 1000, isize 10 and g 15 would give 995.
    if (isize > 0 ? h < pos : h + g > end) return read;
    const char* ref = window(read->contigName(), h, h + g);
    if (!ref) return read;

    const char* bases = read->getBases();
    // k is the last base of the compared stretch; the read is walked downward while the reference
    // goes up. In the example above base 14 meets reference 1285 and base 0 meets 1299.
    int64_t k = isize > 0 ? g - 1 : len - 1;
    int64_t count = 0;
    for (int64_t i = 0; i < g; ++i)
        count += toupper((unsigned char)bases[k - i]) == bamComplementLetters[bamBaseCodes[(unsigned char)ref[i]]];
    // With the default 0.9 and g 15, 14 matches (0.933) clip the read and 13 (0.867) do not.
    if ((double)count / (double)g < min_match_fraction) return read;

    std::vector<uint32_t> cigar(read->cigar, read->cigar + read->n_cigar);
    cigar[opIndex] = (uint32_t)e << 4 | BAM_CHARD_CLIP;
    int n = (int)(len - e);
    RecordPtr rec = isize > 0 ? rebuild(br, cigar, (int)e, n, (int)e, 0) : rebuild(br, cigar, 0, n, 0, (int)e);
    int64_t spare = (int64_t)br->bam.m_data - br->bam.data_len - len;
    return replacement(read, rec.get(), spare > 0 ? (int)spare : 0);
}

// ---- Clip3EndSoftclipNearHomopolymerReadTransform --------------------------------------------------------

bool Clip3EndSoftclipNearHomopolymerReadTransform::parseOptions(const char* options) {
    if (!options) return true;
    std::map<std::string, std::string> kv;
    splitToMap(options, ",", "=", kv);
    bool ok = true;
    for (const auto& [key, value] : kv) {
        if (key == "min_hp_len") {
            ok &= parseIntOption(name, key, value, 4, INT_MAX, &min_hp_len);
        } else if (key == "max_dist_to_hp") {
            ok &= parseIntOption(name, key, value, 1, INT_MAX, &max_dist_to_hp);
        } else if (key == "debug") {
            ok &= parseIntOption(name, key, value, 0, INT_MAX, &debug);
        } else {
            fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
            ok = false;
        }
    }
    return ok;
}

void Clip3EndSoftclipNearHomopolymerReadTransform::usage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,min_hp_len=INT,max_dist_to_hp=INT\n", name);
    fprintf(stderr, "\n");
}

Read* Clip3EndSoftclipNearHomopolymerReadTransform::apply(Read* read) {
    if (!read) return nullptr;
    if (read->flag & 0x4) return read;
    auto* br = dynamic_cast<BAMRead*>(read);
    if (!br) return read;
    int lead = 0, trail = 0;
    read->getSoftClips(lead, trail);
    bool reverse = read->flag & 0x10;
    // A reverse read's bases are stored in reference direction, so its 3' end is the leading side.
    int clip = reverse ? lead : trail;
    if (clip == 0) return read;
    int64_t aligned = (int64_t)read->len - lead - trail;
    // The window enforces the distance as well: with the defaults it is 15 bases, so a run of 10
    // starting 5 from the clip just fits, and one starting at 6 shows only 9. The 64-bit cast
    // keeps the sum from overflowing when both options are near INT_MAX.
    int64_t window = std::min<int64_t>(aligned, (int64_t)min_hp_len + max_dist_to_hp);
    if (window < min_hp_len) return read;

    const char* bases = read->getBases();
    // Scan from the clip inward: ascending after a leading clip, descending before a trailing one.
    auto at = [&](int64_t j) { return reverse ? bases[lead + j] : bases[read->len - trail - 1 - j]; };
    int64_t bestLen = 0, bestStart = 0, runStart = 0;
    for (int64_t j = 0; j < window; ++j) {
        if (j > 0 && at(j) != at(j - 1)) runStart = j;
        // Strictly greater, so of two equally long runs the one nearer the clip wins and gives the
        // smaller distance.
        if (j - runStart + 1 > bestLen) {
            bestLen = j - runStart + 1;
            bestStart = runStart;
        }
    }
    int64_t dist = bestStart;
    if (debug != 0 && bestLen >= min_hp_len) {
        const char* w = reverse ? bases + lead : bases + read->len - trail - window;
        fprintf(stderr, "%s\t%d\t%s\t%.*s\trep %c%c rl %d dist %d%s\n", read->name, read->flag,
                read->cigarString().c_str(), (int)window, w, reverse ? '+' : '-', at(bestStart), (int)bestLen,
                (int)dist, "");
    }
    if (bestLen < min_hp_len || dist > max_dist_to_hp) return read;

    // Drop the soft clips of the 3' end; hard clips beyond them stay.
    std::vector<uint32_t> cigar(read->cigar, read->cigar + read->n_cigar);
    if (reverse) {
        // Erasing moves the next operation to index i, so i advances only over hard clips:
        // 5H10S85M becomes 5H85M. The other branch walks down from the end, where erasing leaves
        // the lower indexes valid.
        for (size_t i = 0; i < cigar.size();) {
            uint32_t op = cigar_op(cigar[i]);
            if (op == BAM_CSOFT_CLIP) cigar.erase(cigar.begin() + (long)i);
            else if (op == BAM_CHARD_CLIP) ++i;
            else break;
        }
    } else {
        for (size_t i = cigar.size(); i-- > 0;) {
            uint32_t op = cigar_op(cigar[i]);
            if (op == BAM_CSOFT_CLIP) cigar.erase(cigar.begin() + (long)i);
            else if (op != BAM_CHARD_CLIP) break;
        }
    }
    int n = read->len - clip;
    // BI and BD hold one character per base: they lose the clipped bases too, or the record would be corrupt.
    RecordPtr rec = reverse ? rebuild(br, cigar, clip, n, clip, 0) : rebuild(br, cigar, 0, n, 0, clip);
    return replacement(read, rec.get(), 0);
}

namespace {
TemplateReadFilterBuilder<ClipPalindromeReadTransform> clipPalindromeBuilder("ClipPalindromeReadTransform",
                                                                             kInternalFilterGroup);
TemplateReadFilterBuilder<Clip3EndSoftclipNearHomopolymerReadTransform> clip3EndBuilder(
    "Clip3EndSoftclipNearHomopolymerReadTransform", kInternalFilterGroup);
}  // namespace
