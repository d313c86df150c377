// TNhaplotyper's own annotators: allele depths (AD), base-quality sums (QSS), pair-orientation counts
// (ALT_F1R2 ... FOXOG), position in read (median / MAD offsets), per-sample rank sums and tandem repeats. They
// read the region's read clips and the allele likelihood rows of the record, count only the reads that the
// genotyping marked for annotation, and hand some values back to it through the context. The annotators win
// their keys only in TNhaplotyper runs.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/onco/SomaticPower.h"
#include "algo/onco/TNhaplotyper.h"
#include "base/Stats.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VariantContext.h"

namespace tnhap {

// Both alleles must share their first base, the anchor, since comparison starts at index 1. after
// holds n reference bases from the one following the anchor, so it begins with the ref allele's
// own tail and the counts below subtract that overlap. The function returns false for alleles of
// equal length. unit may already be filled when false comes back, so a caller must use the outputs
// only on true.
bool tandemRepeat(const char* ref, int refLen, const char* alt, int altLen, const char* after, int64_t n,
                  std::string& unit, int& refCount, int& altCount) {
    if (altLen <= 0 || altLen == refLen || refLen <= 0) return false;
    const char* longer = refLen > altLen ? ref : alt;
    const int S = std::max(refLen, altLen) - 1;
    if (S <= 0) return false;
    const char* s = longer + 1;
    int u = S;
    // Searches for the shortest period that divides the tail, trying small k first. For CACA, k =
    // 1 fails because C differs from A and k = 2 holds, so the unit is CA. For CAG only k = 1 is
    // tried and fails, so u stays 3 and the whole tail is the unit.
    for (int k = 1; k <= S / 2; ++k) {
        if (S % k) continue;
        bool periodic = true;
        for (int i = 0; i + k < S && periodic; ++i) periodic = s[i] == s[i + k];
        if (periodic) {
            u = k;
            break;
        }
    }
    unit.assign(s, (size_t)u);
    // Counts how many bases from the start of b follow the unit read cyclically. The result is in
    // bases, not in units, and may end inside a unit.
    auto leading = [&](const char* b, int len) {
        int m = 0;
        while (m < len && b[m] == unit[(size_t)(m % u)]) ++m;
        return m;
    };
    const int r = refLen - 1, a = altLen - 1;
    // The longer allele matches in full by construction, because the unit was cut from its tail.
    // The shorter allele is what these two tests really decide on, and an empty tail (length 1)
    // counts as a full match.
    const int mR = leading(ref + 1, r), mA = leading(alt + 1, a);
    const bool fullR = mR == r, fullA = mA == a;
    if (!fullR && !fullA) return false;
    // Extends the repeat into the reference. k is the phase within the unit at which the allele's
    // tail stopped, so an allele ending in mid-unit goes on with the right base.
    auto context = [&](int k) -> int64_t {
        // after may be null when n is not positive, so it must not be read in that case.
        if (n <= 0) return n;
        int64_t c = 0;
        while (c < n && after[c] == unit[(size_t)((k + c) % u)]) ++c;
        return c;
    };
    // Subtracting mR / u removes the ref tail that after repeats. Take ref GCACA, alt GCA and a
    // reference that goes on CACACAT after the G: context gives 6, so refCount = (4 + 6) / 2 - 2 =
    // 3 and altCount = (2 + 6) / 2 - 2 = 2. For the insertion G to GCA at the same place the
    // counts are 3 and 4. Integer division drops a partial last unit.
    refCount = fullR ? (int)((r + context(r % u)) / u - mR / u) : 0;
    altCount = fullA ? (int)((a + context(a % u)) / u - mR / u) : mA / u - mR / u;
    // An insertion of a unit that the reference does not already hold next to the anchor gives
    // refCount 0, so it is not reported as a repeat.
    return refCount != 0 && altCount != 0;
}

namespace {
// Process-wide switch, reachable only through the two functions below, neither of which turns it
// off again. Relaxed order is enough because no other data is published through the flag.
std::atomic<bool> gAnnotatorDebug{false};
}  // namespace

void switchOnAnnotatorDebug() { gAnnotatorDebug.store(true, std::memory_order_relaxed); }
bool annotatorDebug() { return gAnnotatorDebug.load(std::memory_order_relaxed); }

namespace {

// The cast to a reference throws std::bad_cast when the context is of another type, so these
// annotators cannot run on a plain context. Annotators that hand values back cast the const away,
// which is valid because annotate received a non-const context.
const AnnotationContextTNnovo& tnContext(AnnotationContext& c) { return dynamic_cast<AnnotationContextTNnovo&>(c); }

// The reads of one sample that an annotator counts: a likelihood row, the annotation mark, the sample, and
// for a sample other than the normal a mapping quality other than 0 and 255 (unless anyMapq).
template <class Fn>
void forSampleReads(const AnnotationContextTNnovo& c, int sample, bool anyMapq, Fn&& fn) {
    // reads, clipStatus and the likelihood rows are parallel and share the index j, so reordering
    // one of them alone would pair a read with another read's row.
    const size_t n = c.reads->size();
    for (size_t j = 0; j < n; ++j) {
        const double* row = c.readRow(j);
        // A NaN in the first column marks a read without a likelihood row; it has to go before the
        // callbacks compare values.
        if (std::isnan(row[0])) continue;
        // Every bit of statusMask must be set in the read's status; a partial match is not enough.
        if (((*c.clipStatus)[j] & c.statusMask) != c.statusMask) continue;
        const Read* r = (*c.reads)[j].read;
        if (readSampleNumber(r) != sample) continue;
        if (!anyMapq && sample != c.normalIndex && (r->mapq == 0 || r->mapq == 255)) continue;
        fn(j, row, r);
    }
}

// The sample columns of a record: the tumor, then the normal when there is one.
template <class Fn>
void forSamples(const AnnotationContextTNnovo& c, Fn&& fn) {
    fn(c.tumorIndex, c.tumorSample, false);
    if (c.normalIndex >= 0) fn(c.normalIndex, c.normalSample, true);
}

// The read's offset of the base at pos (the first aligned base when the read starts after pos); -1 when the
// read ends at or before pos.
int offsetAt(const Read* r, Locus pos, Locus end) {
    int first = 0, last = 0;
    // The window is widened to at least one base, so an end at or before pos still asks about the
    // base at pos.
    if (!r->getAlignment(pos, std::max(end, pos + 1), first, last)) return -1;
    return first;
}

// Like the other annotators here, this class has no fields: what it gathers for a record lives in
// locals, in the record or in the context, which is why annotate can be const.
class DepthPerAlleleAnnotator : public Annotator {
public:
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        if (!context.reads) return;
        AnnotationContextTNnovo& c = const_cast<AnnotationContextTNnovo&>(tnContext(context));
        const int k = c.altIndex;
        forSamples(c, [&](int sample, const std::string& name, bool normal) {
            int refCount = 0, altCount = 0;
            const bool debug = annotatorDebug();
            // Passing true keeps tumor reads with mapping quality 0 or 255, which the other
            // annotators leave out. AD can therefore count more reads than enter QSS or the
            // orientation counts.
            forSampleReads(c, sample, true, [&](size_t j, const double* row, const Read* r) {
                const double f = row[0], g = row[k];
                // Only the reference and the alternate at altIndex are compared, so a read that
                // fits a third allele best can still count for one of them. The margin must exceed
                // 0.2 either way: values of -3.0 and -3.1 count for neither allele, while -3.0 and
                // -5.0 count for the reference.
                if (f - g > 0.2) {
                    ++refCount;
                } else if (g - f > 0.2) {
                    ++altCount;
                    if (debug) fprintf(stderr, "AD alt for %s : R%d %s \n", name.c_str(), (int)j, r->name);
                }
            });
            setFormat(rec, name, "AD", "%d,%d", refCount, altCount);
            // The context gets the normal's depth only when a normal sample exists; without one
            // this annotator leaves the field as it was.
            if (normal) c.normalAltDepth = altCount;
        });
    }
};

class BaseQualSumPerAlleleAnnotator : public Annotator {
public:
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        if (!context.reads) return;
        AnnotationContextTNnovo& c = const_cast<AnnotationContextTNnovo&>(tnContext(context));
        const int k = c.altIndex, A = c.numAlleles();
        forSamples(c, [&](int sample, const std::string& name, bool normal) {
            int refSum = 0, altSum = 0;
            forSampleReads(c, sample, false, [&](size_t, const double* row, const Read* r) {
                // Unlike AD, the read is judged against all A alleles, and one that is
                // uninformative or favours another alternate adds nothing to either sum.
                const int b = informativeAllele(row, A);
                if (b != 0 && b != k) return;
                if (r->end <= c.pos) return;
                // The window runs to the end of the read, so a read that starts after pos still
                // gives the quality of its first aligned base.
                const int off = offsetAt(r, c.pos, r->end);
                // The offset is checked against the read length before it is used as an index, and
                // reads without stored qualities are skipped.
                if (off < 0 || off >= r->len || !r->getQuals()) return;
                (b == 0 ? refSum : altSum) += r->getQuals()[off];
                if (b != 0 && annotatorDebug()) fprintf(stderr, "QSS alt : %s %d\n", r->name, (int)r->getQuals()[off]);
            });
            setFormat(rec, name, "QSS", "%d,%d", refSum, altSum);
            if (normal) c.normalAltQualSum = altSum;
        });
    }
};

class OxoGReadCountsAnnotator : public Annotator {
public:
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        if (!context.reads) return;
        const AnnotationContextTNnovo& c = tnContext(context);
        const int k = c.altIndex, A = c.numAlleles();
        const Allele& alt = c.allele(k);
        forSamples(c, [&](int sample, const std::string& name, bool) {
            // Both alleles are tallied in one pass, and the four FORMAT values are written from
            // this table even when they are zero.
            int counts[2][2] = {{0, 0}, {0, 0}};  // [ref/alt][F1R2/F2R1]
            forSampleReads(c, sample, false, [&](size_t, const double* row, const Read* r) {
                // Orientation has a meaning only for paired reads, so reads without the paired
                // flag (0x1) are left out.
                if (!(r->flag & 0x1)) return;
                const int b = informativeAllele(row, A);
                if (b != 0 && b != k) return;
                // F2R1 means that the first read of the pair (0x40) is reverse (0x10) or the
                // second is forward, so the two bits agree. Flag 83 (first, reverse) and 163
                // (second, forward) give F2R1; 99 (first, forward) and 147 (second, reverse) give
                // F1R2.
                const bool f2r1 = ((r->flag & 0x10) != 0) == ((r->flag & 0x40) != 0);
                ++counts[b == 0 ? 0 : 1][f2r1 ? 1 : 0];
            });
            setFormat(rec, name, "ALT_F1R2", "%d", counts[1][0]);
            setFormat(rec, name, "ALT_F2R1", "%d", counts[1][1]);
            setFormat(rec, name, "REF_F1R2", "%d", counts[0][0]);
            setFormat(rec, name, "REF_F2R1", "%d", counts[0][1]);
            const int alts = counts[1][0] + counts[1][1];
            // The fraction is defined here only for single-base substitutions with at least one
            // alt read, which also keeps the division away from zero. Other records get the VCF
            // missing value.
            if (alts > 0 && c.ref->length == 1 && alt.length == 1) {
                const char b = c.ref->bases[0];
                // The reference base picks the orientation that forms the numerator: F2R1 for A or
                // C, F1R2 otherwise. With reference C, one F1R2 and three F2R1 alt reads, FOXOG is
                // 3 / 4 = 0.750.
                const int num = (b == 'A' || b == 'C') ? counts[1][1] : counts[1][0];
                setFormat(rec, name, "FOXOG", "%.3f", (double)num / alts);
            } else {
                setFormat(rec, name, "FOXOG", "%s", ".");
            }
        });
    }
};

class PositionInReadAnnotator : public Annotator {
public:
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        if (!context.reads) return;
        AnnotationContextTNnovo& c = const_cast<AnnotationContextTNnovo&>(tnContext(context));
        const int A = c.numAlleles();
        std::vector<uint64_t> left, right;
        // Only the tumor is read here; the normal plays no part in these offsets.
        forSampleReads(c, c.tumorIndex, false, [&](size_t, const double* row, const Read* r) {
            const int b = informativeAllele(row, A);
            // Reads of every alternate allele are pooled, not just those of altIndex, while
            // reference and uninformative reads are dropped.
            if (b <= 0) return;
            int first = 0, last = 0;
            if (!r->getAlignment(c.pos, std::max<Locus>((Locus)rec.end, c.pos + 1), first, last)) return;
            const int l = first;
            const bool debug = annotatorDebug();
            if (l >= 0) {
                left.push_back((uint64_t)l);
                if (debug) fprintf(stderr, "LEFT_PIR add read %s value %d\n", r->name, l);
            }
            // Both offsets count the bases beyond the variant base, so they add up to len - 1: in
            // a read of 100 bases, l = 10 gives 89 on the right. The sign tests matter because the
            // values are stored unsigned.
            const int rt = r->len - 1 - l;
            if (rt >= 0) {
                right.push_back((uint64_t)rt);
                if (debug) fprintf(stderr, "RIGHT_PIR add read %s value %d\n", r->name, rt);
            }
        });
        // The context is reset before the medians are computed, so values from an earlier record
        // cannot stay behind. A value of -1 means that no read gave an offset, and the matching
        // INFO keys are then not written.
        c.medianLeft = c.medianRight = c.madLeft = c.madRight = -1.0;
        if (!left.empty()) {
            onco::computeMedianMAD(left, c.medianLeft, c.madLeft);
            setInfo(rec, "MEDIAN_LEFT_OFFSET", "%.2f", c.medianLeft);
            setInfo(rec, "MAD_LEFT_OFFSET", "%.2f", c.madLeft);
        }
        if (!right.empty()) {
            onco::computeMedianMAD(right, c.medianRight, c.madRight);
            setInfo(rec, "MEDIAN_RIGHT_OFFSET", "%.2f", c.medianRight);
            setInfo(rec, "MAD_RIGHT_OFFSET", "%.2f", c.madRight);
        }
    }
};

class RankSumPerSampleAnnotator : public Annotator {
public:
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        if (!context.reads) return;
        const AnnotationContextTNnovo& c = tnContext(context);
        forSamples(c, [&](int sample, const std::string& name, bool) { rankSumPerSample(rec, c, sample, name); });
    }

private:
    // Fills one histogram per statistic in a single pass over the sample's reads, then turns each
    // into a z-score. The two means, distance to the read end and neighbouring base quality, are
    // summed in the same pass.
    void rankSumPerSample(VariantContext& rec, const AnnotationContextTNnovo& c, int sample, const std::string& name) const {
        const int k = c.altIndex, A = c.numAlleles();
        // Per statistic: value -> (alt count, ref count).
        std::map<int, std::pair<int, int>> lists[4];  // base quality, clipping, mapping quality, read position
        int64_t distSum = 0, distCount = 0, nbqSum = 0, nbqCount = 0;
        auto add = [&](int stat, int value, bool alt) {
            auto& e = lists[stat][value];
            (alt ? e.first : e.second) += 1;
        };
        forSampleReads(c, sample, false, [&](size_t j, const double* row, const Read* r) {
            const int b = informativeAllele(row, A);
            if (b != 0 && b != k) return;
            const bool alt = b == k;
            const ReadClip& clip = (*c.reads)[j];
            // Read bases that lie outside the clip's soff to eoff range. A read of 100 bases with
            // soff 5 and eoff 95 gives 10.
            const int clipping = r->len - (clip.eoff - clip.soff);
            const uint8_t* q = r->getQuals();
            Locus ws = r->pos, we = r->end;
            clipToFragment(r, ws, we);
            // p stays -1 when the read has no qualities, when its range is empty after
            // clipToFragment, or when no match or deletion block covers pos.
            int p = -1;
            if (q && ws < we) {
                ReadBlock blk;
                r->initBlocks(blk, ws, we, BLOCK_MATCH | BLOCK_DEL);
                while (r->nextBlock(blk)) {
                    if (!(blk.rstart <= c.pos && c.pos < blk.rend)) continue;
                    // In a match block p moves along with the reference: rstart 100, qstart 5 and
                    // pos 103 give 8. A deletion has no read base at pos, so the base just before
                    // it stands in, and p becomes -1 if the read has none.
                    p = blk.kind == BLOCK_DEL ? blk.qstart - 1 : blk.qstart + (int)(c.pos - blk.rstart);
                    break;
                }
            }
            // Clipping needs no base at pos, so it is added before the check on p. Its rank sum
            // can thus cover more reads than the other three.
            add(1, clipping, alt);
            if (p < 0 || p >= r->len) return;
            add(0, q[p], alt);
            add(2, r->mapq, alt);
            // Distance to the nearer end of the read, with 0 for the first and the last base. In a
            // read of 100 bases, p = 10 gives 10 and p = 95 gives 4.
            const int d = p < r->len / 2 ? p : r->len - p - 1;
            add(3, d, alt);
            distSum += d;
            ++distCount;
            if (alt) {
                // Takes up to 11 bases, the one at p and five on each side, cut off at the read
                // ends: p = 2 uses bases 0 to 7. The count is per base, so reads near an end weigh
                // less in the mean.
                for (int i = std::max(0, p - 5); i <= std::min(p + 5, r->len - 1); ++i) {
                    nbqSum += q[i];
                    ++nbqCount;
                }
            }
        });
        // The order must match the stat numbers passed to add: 0 base quality, 1 clipping, 2
        // mapping quality, 3 read position.
        static const char* const kKeys[4] = {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS"};
        for (int s = 0; s < 4; ++s) {
            std::vector<std::pair<int, int>> groups;
            int nAlt = 0, nRef = 0;
            // The map walks its values in ascending order and holds equal values in one entry, so
            // groups arrive ranked with ties already merged. The values themselves are not passed
            // on, as a rank test needs only their order.
            for (const auto& [v, e] : lists[s]) {
                groups.push_back(e);
                nAlt += e.first;
                nRef += e.second;
            }
            const double z = rankSumZ(nullptr, nAlt, nRef, groups);
            // A NaN score leaves the key out of the record instead of printing it.
            if (!std::isnan(z)) setFormat(rec, name, kKeys[s], "%.3f", z);
        }
        // This mean covers reference and alt reads together, whereas NBQPS below comes from alt
        // reads alone.
        if (distCount) setFormat(rec, name, "ReadPosEndDistPS", "%.3f", (double)distSum / (double)distCount);
        if (nbqCount) setFormat(rec, name, "NBQPS", "%.3f", (double)nbqSum / (double)nbqCount);
    }
};

class TandemRepeatAnnotator : public Annotator {
public:
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        if (!context.reads) return;
        AnnotationContextTNnovo& c = const_cast<AnnotationContextTNnovo&>(tnContext(context));
        const Allele& R = c.siteRef;
        const Allele& A = c.allele(c.altIndex);
        // Alleles without bases cannot be compared, so they are left before any key is written.
        if (!R.bases || !A.bases) return;
        const char* after = nullptr;
        int64_t n = 0;
        if (c.refBases) {
            // refEnd is exclusive and after starts one base past pos, as tandemRepeat expects.
            // With refStart 1000, refEnd 1500 and pos 1200, after points at index 201 and n is
            // 299. If pos is the last base or beyond, n is not positive and after stays null.
            n = (int64_t)c.refEnd - ((int64_t)c.pos + 1);
            if (n > 0) after = c.refBases->data() + (c.pos + 1 - c.refStart);
        }
        std::string unit;
        int refCount = 0, altCount = 0;
        // On false neither the record nor the context is touched, so the context fields below
        // change only when a repeat is found.
        if (!tandemRepeat(R.bases, R.length, A.bases, A.length, after, n, unit, refCount, altCount)) return;
        setInfo(rec, "RU", "%s", unit.c_str());
        if (hasInfo("STR")) rec.setInfoFlag("STR", true);
        setInfo(rec, "RPA", "%d,%d", refCount, altCount);
        c.repeatUnit = unit;
        c.repeatUnitLength = (int)unit.size();
        c.refRepeatCount = refCount;
        c.altRepeatCount = altCount;
    }
};

}  // namespace

// Key tables shared with the Somavane caller, which writes the same keys from its own genotyping.
const AnnotatorKey kPositionKeys[] = {
    {1, "MEDIAN_LEFT_OFFSET", "1", "Float", "\"Median of the number of bases between the left end of the tumor read and the variant\""},
    {1, "MEDIAN_RIGHT_OFFSET", "1", "Float", "\"Median of the number of bases between the variant and the right end of the tumor read\""},
    {1, "MAD_LEFT_OFFSET", "1", "Float", "\"Median absolute deviation of medians of the number of bases between the left end of the tumor read and the variant\""},
    {1, "MAD_RIGHT_OFFSET", "1", "Float", "\"Median absolute deviation of medians of the number of bases between the variant and the right end of the tumor read\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
// In these tables the first number is 2 for keys written per sample with setFormat and 1 for those
// written with setInfo. The names must match the strings used in the annotators, and the row of
// nulls closes each table.
const AnnotatorKey kOxoGKeys[] = {
    {2, "ALT_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
    {2, "ALT_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
    {2, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
    {2, "REF_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
    {2, "REF_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotatorKey kRankSumKeys[] = {
    {2, "BaseQRankSumPS", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample\""},
    {2, "ClippingRankSumPS", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per sample\""},
    {2, "MQRankSumPS", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample\""},
    {2, "ReadPosRankSumPS", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample\""},
    {2, "ReadPosEndDistPS", "1", "Float", "\"Mean distance from either end of read per sample\""},
    {2, "NBQPS", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides per sample\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
// R declares one value per allele with the reference first, which is the order in which the
// annotator prints its two sums.
const AnnotatorKey kQssKeys[] = {
    {2, "QSS", "R", "Integer", "\"Sum of base quality scores for each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotatorKey kAdKeys[] = {
    {2, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
// STR is a flag and so is declared with 0 values; it is set on the record and never printed with a
// format.
const AnnotatorKey kTandemKeys[] = {
    {1, "RPA", "R", "Integer", "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// These objects exist for what their constructors do when the program starts: each ties an
// annotator class and its key table to TNhaplotyper. A new annotator needs its own table and a
// builder here.
AlgoSpecificAnnotatorBuilder<PositionInReadAnnotator, TNhaplotyper> positionBuilder(kPositionKeys);
AlgoSpecificAnnotatorBuilder<OxoGReadCountsAnnotator, TNhaplotyper> oxogBuilder(kOxoGKeys);
AlgoSpecificAnnotatorBuilder<RankSumPerSampleAnnotator, TNhaplotyper> rankSumBuilder(kRankSumKeys);
AlgoSpecificAnnotatorBuilder<BaseQualSumPerAlleleAnnotator, TNhaplotyper> qssBuilder(kQssKeys);
AlgoSpecificAnnotatorBuilder<DepthPerAlleleAnnotator, TNhaplotyper> adBuilder(kAdKeys);
AlgoSpecificAnnotatorBuilder<TandemRepeatAnnotator, TNhaplotyper> tandemBuilder(kTandemKeys);

}  // namespace
}  // namespace tnhap
