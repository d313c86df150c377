// The plain steps of the Haplotyper's region calculation and site calling (see HaplotyperSite.h).
#include "algo/vcall/HaplotyperSite.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/SWPairwiseAlignment.h"
#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/HapBamWriter.h"
#include "base/MathUtil.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/variant/VariantContext.h"

namespace HaplotyperSite {

namespace {
constexpr double kLog10Two = 0.3010299956639812;
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
}  // namespace

// The result lives in out, so out must outlast alt and must not overlap the old alternative bases.
// Example: with maxRef 3, a reference A followed by CG and a substitution to T, pad is 2 and the
// allele becomes TCG with length 3 and padLength 2.
void padAllele(const Allele& ref, Allele& alt, bool indel, int maxRef, char* out) {
    const int pad = maxRef - ref.length;
    out[0] = indel ? ref.bases[0] : alt.bases[0];
    if (alt.length > 1) memcpy(out + 1, alt.bases + 1, (size_t)alt.length - 1);
    // Needs the length from before the padding as its offset, so alt.length may grow only after
    // this copy.
    if (pad > 0) memcpy(out + alt.length, ref.bases + ref.length, (size_t)pad);
    alt.bases = out;
    alt.length += pad;
    alt.flags = 0;
    alt.padLength = pad;
}

void readAlleleLikelihoods(const std::vector<ReadClip>& clips, const double* hapLk, size_t nHaps, uint32_t p,
                           int maxRef, const std::vector<std::vector<int>>& haps, size_t nAlleles, bool nonRefLast,
                           std::vector<double>& out, std::vector<double>& sums) {
    const size_t rows = clips.size();
    const size_t nReal = nonRefLast ? nAlleles - 1 : nAlleles;
    out.assign(rows * nAlleles, 0.0);
    sums.assign(nAlleles, 0.0);
    const int64_t site = p;
    for (size_t c = 0; c < rows; ++c) {
        const ReadClip& clip = clips[c];
        double* cell = out.data() + c * nAlleles;
        const double* row = hapLk + c * nHaps;
        // Both ends count clipped bases as if they were aligned. Signed 64-bit values let a read
        // near the contig start go below zero instead of wrapping.
        const int64_t readStart = (int64_t)clip.sloc - clip.soff;
        const int64_t readEnd = (int64_t)clip.eloc - clip.eoff + clip.read->len;
        // For p 100 and maxRef 1, a read with readStart 103 or more, or readEnd 98 or less, is out
        // of reach. Its row adds nothing to sums, so distant reads have no say in which
        // alternatives limitAlternates keeps.
        if (readStart >= site + maxRef + 2 || site >= readEnd + 2) {
            std::fill(cell, cell + nAlleles, unmatchedMarker());
            continue;
        }
        // The test for zero haplotypes comes first because row[0] does not exist then. Assigning
        // the NaN itself keeps its sign, which tells an excluded clip from an unmatched read.
        if (nHaps == 0 || std::isnan(row[0])) {
            std::fill(cell, cell + nAlleles, nHaps == 0 ? kMinusInf : row[0]);
            if (nHaps == 0)
                for (size_t a = 0; a < nReal; ++a) sums[a] += kMinusInf;
            continue;
        }
        // Tracks the two largest cells in one pass: cells -1, -5 and -3 leave best at -1 and
        // second at -3, and NON_REF gets -3. Two equal top cells make second equal to best.
        double best = kMinusInf, second = kMinusInf;
        for (size_t a = 0; a < nReal; ++a) {
            double v = kMinusInf;
            if (a < haps.size())
                for (int h : haps[a]) v = std::max(v, row[h]);
            cell[a] = v;
            sums[a] += v;
            if (v > best) {
                second = best;
                best = v;
            } else if (v > second) {
                second = v;
            }
        }
        if (nonRefLast) cell[nReal] = nReal > 1 ? second : kMinusInf;
    }
}

void limitAlternates(size_t maxAlts, const std::vector<double>& sums, std::vector<size_t>& keep) {
    keep.clear();
    const size_t nAlts = sums.empty() ? 0 : sums.size() - 1;
    if (nAlts <= maxAlts) {
        for (size_t k = 0; k < nAlts; ++k) keep.push_back(k);
        return;
    }
    std::vector<double> sorted(sums);
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    // REF takes part in the ranking. The index is valid because sums holds nAlts + 1 values and
    // nAlts exceeds maxAlts here. Example: maxAlts 2 and sums -10, -30, -20, -20 sort to -10, -20,
    // -20, -30, so cut is -20, ties is 2 and keep becomes 1 and 2.
    const double cut = sorted[maxAlts];
    int64_t ties = std::count(sorted.begin(), sorted.begin() + (ptrdiff_t)maxAlts + 1, cut);
    for (size_t k = 0; k < nAlts && keep.size() < maxAlts; ++k) {
        const double s = sums[k + 1];
        if (s > cut) {
            keep.push_back(k);
        } else if (s == cut) {
            if (ties > 0) keep.push_back(k);
            --ties;
        }
    }
}

void keepColumns(std::vector<double>& matrix, size_t rows, size_t nAlleles, const std::vector<size_t>& keep) {
    const size_t n = keep.size() + 1;
    for (size_t r = 0; r < rows; ++r) {
        const double* src = matrix.data() + r * nAlleles;
        double* dst = matrix.data() + r * n;
        // dst never runs ahead of src (n <= nAlleles, kept columns ascending), so the copy works in place.
        dst[0] = src[0];
        for (size_t i = 0; i < keep.size(); ++i) dst[i + 1] = src[keep[i] + 1];
    }
    matrix.resize(rows * n);
}

void genotypeLikelihoods(const double* lk, size_t rows, size_t nAlleles, const int* rowSample, int sample, int ploidy,
                         std::vector<double>& out) {
    out.clear();
    if (nAlleles == 0 || ploidy < 1) return;
    if (ploidy == 2) {
        out.assign(nAlleles * (nAlleles + 1) / 2, 0.0);
        for (size_t r = 0; r < rows; ++r) {
            const double* L = lk + r * nAlleles;
            if (rowSample[r] != sample || std::isnan(L[0])) continue;
            size_t g = 0;
            // Each read adds the mean of the genotype's two allele likelihoods, the subtraction
            // being the division by two. With three alleles g runs through 0/0, 0/1, 1/1, 0/2,
            // 1/2, 2/2.
            for (size_t j = 0; j < nAlleles; ++j)
                for (size_t i = 0; i <= j; ++i) out[g++] += approxSumLog10(L[j], L[i]) - kLog10Two;
        }
    } else {
        // Every genotype as its allele copy counts, in the genotype order of the VCF.
        std::vector<int> counts(nAlleles, 0), all;
        counts[0] = ploidy;
        for (;;) {
            all.insert(all.end(), counts.begin(), counts.end());
            size_t positive = 0, nPositive = 0;
            for (size_t a = 0; a < nAlleles; ++a)
                if (counts[a] > 0) {
                    ++nPositive;
                    positive = a;
                }
            // The last genotype has its copies all on the last allele. Stopping here also keeps
            // counts[1] and counts[j + 1] below from running past the end, even with a single
            // allele.
            if (nPositive == 1 && positive == nAlleles - 1) break;
            // Moves one copy from REF to the first alternative while REF has any. Otherwise the
            // first occupied allele gives one copy to the next allele and returns the rest to REF.
            // Ploidy 3 over three alleles gives 300, 210, 120, 030, 201, 111, 021, 102, 012, 003.
            if (counts[0] > 0) {
                --counts[0];
                ++counts[1];
            } else {
                size_t j = 1;
                while (counts[j] == 0) ++j;
                counts[0] = counts[j] - 1;
                counts[j] = 0;
                ++counts[j + 1];
            }
        }
        const size_t G = all.size() / nAlleles;
        out.assign(G, 0.0);
        // A read comes from an allele in proportion to its copies: counts 2 and 1 at ploidy 3
        // weigh the two likelihoods by 2/3 and 1/3. The common divisor is taken off once per read
        // and genotype in the loop below.
        const double log10P = log10Int(ploidy);
        for (size_t r = 0; r < rows; ++r) {
            const double* L = lk + r * nAlleles;
            if (rowSample[r] != sample || std::isnan(L[0])) continue;
            for (size_t g = 0; g < G; ++g) {
                const int* c = all.data() + g * nAlleles;
                double v = kMinusInf;
                for (size_t a = 0; a < nAlleles; ++a)
                    if (c[a] > 0) v = approxSumLog10(v, log10Int(c[a]) + L[a]);
                out[g] += v - log10P;
            }
        }
    }
    roundPL(out);
}

// Writes n + 1 characters and no terminator. With reference base C, the bases GTA under code 2
// become .GTC, and the bases CTA under code 3 become CTA followed by the dot. The base at the
// anchor end gives way to the reference base.
void breakendText(const Allele& ref, const Allele& alt, uint32_t code, char* out) {
    const int n = alt.length;
    if (code == 2) {
        out[0] = '.';
        if (n > 1) memcpy(out + 1, alt.bases, (size_t)n - 1);
        out[n] = ref.bases[0];
    } else {
        out[0] = ref.bases[0];
        if (n > 1) memcpy(out + 1, alt.bases + 1, (size_t)n - 1);
        out[n] = '.';
    }
}

int pickAlleleHaplotype(size_t k, size_t nAlleles, size_t rows, const std::vector<std::vector<int>>& haps,
                        const double* hapLk, size_t nHaps, const double* alleleLk, double& score) {
    score = -std::numeric_limits<double>::infinity();
    if (k >= haps.size() || haps[k].empty()) return -1;
    const std::vector<int>& list = haps[k];
    std::vector<double> sums(list.size(), 0.0);
    for (size_t c = 0; c < rows; ++c) {
        const double* cell = alleleLk + c * nAlleles;
        if (std::isnan(cell[0])) continue;
        // A rival within 0.2 of allele k disqualifies the read: with -1.0 for k, a rival at -1.1
        // does so and one at -1.3 does not. Reads that cannot tell the alleles apart therefore do
        // not influence the choice.
        bool best = true;
        for (size_t a = 0; a < nAlleles && best; ++a)
            if (a != k && cell[a] > cell[k] - 0.2) best = false;
        if (!best) continue;
        for (size_t i = 0; i < list.size(); ++i) sums[i] += hapLk[c * nHaps + (size_t)list[i]];
    }
    // The strict comparison keeps the earliest haplotype on equal sums. If no read qualified, the
    // sums are all 0 and the first listed haplotype wins with score 0.
    size_t at = 0;
    for (size_t i = 1; i < list.size(); ++i)
        if (sums[i] > sums[at]) at = i;
    score = sums[at];
    return list[at];
}

int commonPadding(const std::vector<Allele>& alts, bool skipDropped, int maxRef) {
    int t = maxRef - 1;
    for (const Allele& a : alts) {
        // NON_REF is recognised by the address of its shared bases, not by their content.
        if (a.bases == NON_REF_ALLELE.bases && a.length == 1) continue;
        if (skipDropped && a.length == 0) continue;
        t = std::min(t, a.padLength);
    }
    return std::max(t, 0);
}



void likelihoodRanges(size_t rows, size_t cols, int64_t chunkCells, RowRanges& out) {
    out.clear();
    const uint64_t cells = (uint64_t)rows * cols;
    if (chunkCells < 1 || cols == 0 || (uint64_t)chunkCells >= cells) {
        out.emplace_back(0u, (uint32_t)rows);
        return;
    }
    // Rounds up to whole rows, since a task cannot split one. 10 rows of 4 columns and a budget of
    // 10 cells give runs of 3 rows: 0-3, 3-6, 6-9, 9-10.
    const size_t run = std::max<size_t>(1, ((size_t)chunkCells + cols - 1) / cols);
    for (size_t r = 0; r < rows; r += run) out.emplace_back((uint32_t)r, (uint32_t)std::min(rows, r + run));
}

void realignRanges(size_t rows, size_t run, RowRanges& out) {
    out.clear();
    if (rows <= run || run == 0) {
        out.emplace_back(0u, (uint32_t)rows);
        return;
    }
    for (size_t r = 0; r < rows; r += run) out.emplace_back((uint32_t)r, (uint32_t)std::min(rows, r + run));
}

void runRanges(thread_coop* pool, const RowRanges& ranges, const std::function<void(uint32_t, uint32_t)>& fn) {
    if (!pool || ranges.size() < 2) {
        // Inline, a failure leaves at once and the remaining ranges are not run, unlike on the
        // pool path.
        for (const auto& r : ranges) fn(r.first, r.second);
        return;
    }
    std::vector<std::future<void>> tasks;
    tasks.reserve(ranges.size());
    for (const auto& r : ranges) {
        // The bounds are copied into the task, while fn is captured by reference and so has to
        // stay alive until the last task is done.
        const uint32_t first = r.first, end = r.second;
        tasks.push_back(pool->submit([&fn, first, end] { fn(first, end); }));
    }
    // Every task must be finished before the caller's data goes away, so the first failure waits for the rest.
    std::exception_ptr failure;
    for (auto& t : tasks) {
        pool->run(0);
        try {
            t.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<double>& likelihoods,
                      const Haplotype& ref, std::vector<ReadClip>& clips, uint32_t first, uint32_t end,
                      int debugFlags) {
    realignReadChunk(haplotypes, likelihoods, ref, clips, first, end, debugFlags, [](const double* row, size_t n) {
        size_t best = 0;
        for (size_t h = 1; h < n; ++h)
            if (row[h] > row[best]) best = h;
        return best;
    });
}

void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<double>& likelihoods,
                      const Haplotype& ref, std::vector<ReadClip>& clips, uint32_t first, uint32_t end,
                      int debugFlags, const std::function<size_t(const double*, size_t)>& choose) {
    static TimerStats* timer = getTimer("realign");
    ScopedTimer scope(timer);
    const size_t nHaps = haplotypes.size();
    if (nHaps == 0) return;
    SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::CLIP_OVERHANGS);
    for (uint32_t i = first; i < end; ++i) {
        const double* row = likelihoods.data() + (size_t)i * nHaps;
        if (std::isnan(row[0])) continue;
        const size_t best = choose(row, nHaps);
        const Haplotype& hap = *haplotypes[best];
        ReadClip& clip = clips[i];
        const int len = clip.eoff - clip.soff;
        if (len < 1 || hap.length == 0) continue;
        const char* bases = clip.read->getBases() + clip.soff;
        Cigar swCigar;
        SMITHWATERMAN::SWPairwiseAlignmentResult result;
        result.cigar = &swCigar;
        aligner.align(result, hap.bases, (int)hap.length, bases, len, SMITHWATERMAN::kDefaultParameters);
        if (result.alignmentOffset < 0) continue;
        const bool check = (debugFlags & 16) != 0;
        if (check) assemblerCheck(swCigar.getQueryLength() == len, "swCigar.getReadLength() == len");
        Cigar cigar1;
        // The alignment is relative to the haplotype; projecting it through the haplotype's own
        // CIGAR turns it into one against the reference. With a haplotype at 1000, an offset of 52
        // and a reference haplotype at 980, start is 1052 and refIndex is 72.
        const int offset = swCigar.projectToReference(hap.cigar, cigar1, result.alignmentOffset);
        const int64_t start = (int64_t)hap.loc.start + offset;
        if (check) assemblerCheck(cigar1.getQueryLength() == len, "cigar1.getReadLength() == len");
        const int64_t refIndex = start - ref.loc.start;
        // A read projected before the reference haplotype cannot be left-aligned against it; it keeps its own
        // alignment, as a read that does not align does.
        if (refIndex < 0 || start < 0) continue;
        Cigar cigar2;
        CigarUtils::leftAlignCigarSequentially(cigar1, ref.bases, ref.length, bases, (size_t)len, (int)refIndex, 0,
                                               cigar2, false);
        if (check) assemblerCheck(cigar2.getQueryLength() == len, "cigar2.getReadLength() == len");
        // bases points into the clip's former read, so the replacement comes after the last use of
        // it.
        new RealignedRead(clip, (uint32_t)start, cigar2, (int)best, true);
    }
}

bool upperNucleotides(const char* s, int n) {
    for (int i = 0; i < n; ++i)
        if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T') return false;
    return true;
}

void alleleBases(const char* text, int length, const char*& bases, int& len) {
    if (length >= 3 && text[0] == '<' && text[length - 1] == '>') {
        bases = lookupSymbolicAllele(text, length);
        len = 1;
        return;
    }
    bases = text;
    len = length;
}

void givenAlternatives(const char* altText, int altLength, std::vector<std::pair<const char*, int>>& out) {
    out.clear();
    if (altLength == 1 && altText[0] == '.') return;
    auto plain = [](const char* s, int n) {
        // strchr also finds the terminating zero of its set, hence the separate test for a zero
        // byte.
        for (int i = 0; i < n; ++i)
            if (!strchr("ACGTNacgtn", s[i]) || s[i] == '\0') return false;
        return true;
    };
    // Running p up to and including altLength also visits an empty last entry. The text A,,*,GT
    // yields A and GT.
    for (int p = 0; p <= altLength;) {
        int q = p;
        while (q < altLength && altText[q] != ',') ++q;
        const char* ab;
        int al;
        alleleBases(altText + p, q - p, ab, al);
        if (al > 0 && ab && !(al == 1 && (unsigned char)ab[0] < 32) && !(al == 1 && ab[0] == '*') && plain(ab, al))
            out.emplace_back(ab, al);
        p = q + 1;
    }
}

}  // namespace HaplotyperSite
