// The region and site steps of the Haplotyper that are plain functions of their inputs: the markers of the
// read-by-haplotype likelihood matrix, how that matrix is cut into pool tasks, allele padding, the read-by-allele
// likelihoods of one site, the limit on alternative alleles, the per-sample genotype likelihoods, and the
// realignment of read clips to their best haplotype.
//
// Matrices are row-major: one row per read clip, one column per haplotype (or per allele, REF first). A row
// whose first cell is a NaN takes no part in the calculation: a NaN with the sign bit set marks a clip left out
// before the pair-HMM ran, one with the sign bit clear a read the likelihood model found to fit no haplotype.
// Copies keep the sign (std::copysign / plain assignment), and every reader tests it with std::signbit.
//
// Threading: everything here is reentrant; realignReadChunk uses the calling thread's Smith-Waterman engine and
// writes only the clips of its own range. Errors: realignReadChunk raises RuntimeError with the checked
// condition when asked to check CIGAR lengths and one is wrong; nothing else throws.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "readdata/reads/ReadClip.h"
#include "readdata/variant/Allele.h"

class Haplotype;
class PairHMM;
class thread_coop;

namespace HaplotyperSite {

// The marker of a clip left out of the likelihood calculation (quiet NaN, sign set).
inline double excludedMarker() { return -std::numeric_limits<double>::quiet_NaN(); }
// The marker of a read that fits no haplotype (quiet NaN, sign clear).
inline double unmatchedMarker() { return std::numeric_limits<double>::quiet_NaN(); }
inline bool isExcluded(double v) { return std::isnan(v) && std::signbit(v); }
inline bool isUnmatched(double v) { return std::isnan(v) && !std::signbit(v); }

typedef std::vector<std::pair<uint32_t, uint32_t>> RowRanges;

// Row ranges of the likelihood tasks for a rows x cols matrix and a budget of chunkCells cells per task:
// runs of ceil(chunkCells / cols) whole rows when 1 <= chunkCells < rows * cols, else one range of all rows.
void likelihoodRanges(size_t rows, size_t cols, int64_t chunkCells, RowRanges& out);
// Row ranges of the realignment tasks: runs of `run` clips when there are more than `run`, else one range.
void realignRanges(size_t rows, size_t run, RowRanges& out);

// Runs fn(first, end) for every range: inline for a single range or without a pool, else as pool tasks that the
// caller helps to run. Every task finishes before the first failure (in range order) is rethrown.
void runRanges(thread_coop* pool, const RowRanges& ranges, const std::function<void(uint32_t, uint32_t)>& fn);

// Pads an alternative allele of a site whose longest reference span is maxRef. The entry's reference allele
// `ref` (span ref.length, bases readable up to maxRef) and alternative `alt` become, in out (room for
// alt.length + maxRef - ref.length bytes): for an indel the first reference base, else the alternative's first
// base; the alternative's other bases; the reference bases from the span up to maxRef. alt then points at out,
// grows by the padding and records it in padLength.
void padAllele(const Allele& ref, Allele& alt, bool indel, int maxRef, char* out);
// Whether padAllele applies: a non-empty alternative that is an indel or spans less than maxRef.
inline bool needsPadding(const Allele& ref, const Allele& alt, bool indel, int maxRef) {
    return alt.length != 0 && (ref.length < maxRef || indel);
}

// The read-by-allele likelihoods of the site at p whose longest reference span is maxRef. hapLk holds
// clips.size() rows of nHaps haplotype likelihoods; haps[a] lists the haplotypes of allele a (REF first).
// With nonRefLast the last of the nAlleles columns is <NON_REF> and takes, per read, the second largest of the
// other cells (-inf with REF alone). Cells of reads that cannot reach the site within 2 bases are the positive
// NaN; cells of a row whose haplotype likelihoods are not a number copy the row's marker; otherwise the best
// haplotype of the allele's list (-inf for an empty list). sums[a] adds the numeric cells of allele a (0 for
// <NON_REF>).
void readAlleleLikelihoods(const std::vector<ReadClip>& clips, const double* hapLk, size_t nHaps, uint32_t p,
                           int maxRef, const std::vector<std::vector<int>>& haps, size_t nAlleles, bool nonRefLast,
                           std::vector<double>& out, std::vector<double>& sums);

// The alternative alleles kept under a limit of maxAlts (> 0) from their likelihood sums (REF first): those
// whose sum exceeds the (maxAlts + 1)-th largest sum, then those equal to it while the tie count lasts, in
// allele order, at most maxAlts of them. keep receives 0-based alternative indices, ascending.
void limitAlternates(size_t maxAlts, const std::vector<double>& sums, std::vector<size_t>& keep);

// Copies the REF column and the kept alternative columns (1-based allele numbers keep[i] + 1) of a rows x
// nAlleles matrix into a rows x (keep.size() + 1) matrix, in place.
void keepColumns(std::vector<double>& matrix, size_t rows, size_t nAlleles, const std::vector<size_t>& keep);

// Genotype log10 likelihoods of one sample over nAlleles alleles in VCF genotype order, from the rows whose
// rowSample equals sample and whose REF cell is a number, rounded so that the best is 0 and the others are
// multiples of -0.1. Ploidy 2 uses the closed form over pairs; any other ploidy enumerates allele-count vectors.
void genotypeLikelihoods(const double* alleleLk, size_t rows, size_t nAlleles, const int* rowSample, int sample,
                         int ploidy, std::vector<double>& out);

// The smallest padding (padLength) over the alternative alleles that are not <NON_REF> and, with skipDropped,
// not dropped (length 0), at most maxRef - 1; maxRef - 1 when no allele counts.
int commonPadding(const std::vector<Allele>& alts, bool skipDropped, int maxRef);

// Realigns clips [first, end) to their most likely haplotype (the first column holding the row's largest
// likelihood) and replaces their read by a RealignedRead; clips whose row is not a number, or that do not
// align, stay as they are. With bit 4 (16) of debugFlags the CIGAR lengths are checked against the clip.
void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<double>& likelihoods,
                      const Haplotype& ref, std::vector<ReadClip>& clips, uint32_t first, uint32_t end,
                      int debugFlags);
// The same with the haplotype of each row chosen by choose(row, number of haplotypes).
void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<double>& likelihoods,
                      const Haplotype& ref, std::vector<ReadClip>& clips, uint32_t first, uint32_t end,
                      int debugFlags, const std::function<size_t(const double*, size_t)>& choose);

// Candidate-event flags of the region's event map (an entry's ALT flags before padding): bit 31 an insertion or
// deletion; kBreakendFlag a breakend from a soft-clipped haplotype end, with code 2 (clipped bases at the
// haplotype's start) or 3 (at its end) in the low bits.
constexpr uint32_t kIndelEventFlag = 0x80000000u;
constexpr uint32_t kBreakendFlag = 0x40000000u;
inline bool isBreakendEntry(uint32_t flags) { return (flags & kBreakendFlag) != 0; }

// Whether an event of a haplotype (type 0 substitution, 1 insertion, 2 deletion, 3 soft-clipped end) is called
// under the variant-type bits (1 snp, 2 indel, 8 bnd); other types always are.
inline bool eventTypeCalled(int type, int variantTypes) {
    switch (type) {
    case 0: return (variantTypes & 1) != 0;
    case 1:
    case 2: return (variantTypes & 2) != 0;
    case 3: return (variantTypes & 8) != 0;
    default: return true;
    }
}

// The single-breakend text of a breakend entry of a site (ref: the site's reference allele, alt: the event's
// bases, code 2 or 3) into out (alt.length + 1 bytes): code 2 "." + alt[0, n-1) + ref[0], code 3 ref[0] +
// alt[1, n) + ".".
void breakendText(const Allele& ref, const Allele& alt, uint32_t code, char* out);

// The haplotype of allele k of a site for its BNDHAP: per haplotype of haps[k], the sum of the haplotype
// likelihoods (hapLk, rows x nHaps) of the reads whose REF cell in alleleLk (rows x nAlleles) is a number and
// whose cell for k is at least 0.2 above every other allele's; the first haplotype with the highest sum and the
// sum into score. -1 and -infinity for an empty list.
int pickAlleleHaplotype(size_t k, size_t nAlleles, size_t rows, const std::vector<std::vector<int>>& haps,
                        const double* hapLk, size_t nHaps, const double* alleleLk, double& score);

// Whether every base is A, C, G or T in upper case.
bool upperNucleotides(const char* s, int n);
// The bases of an allele text of a given-alleles record: a symbolic "<...>" text becomes its one-byte code.
void alleleBases(const char* text, int length, const char*& bases, int& len);
// The usable alternative alleles of a given-alleles record's ALT text (length altLength, "." for none): every
// comma-separated entry but empty ones, control codes (symbolic alleles), "*" and texts of other letters than
// A, C, G, T, N (either case).
void givenAlternatives(const char* altText, int altLength, std::vector<std::pair<const char*, int>>& out);

}  // namespace HaplotyperSite
