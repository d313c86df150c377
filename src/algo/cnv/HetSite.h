// Heterozygous sites of the tumor/normal copy-number caller: the site record, the base-counter rule that finds
// them, the het pileup files, and the small helpers of the segment merging (neighbour weights, alt fractions).
//
// Sites hold 0-based positions; the files hold 1-based ones. "_normal.het" starts with a "CONTIG" header line,
// "_tumor.het" has none; readHetSites accepts both.
// Errors: the reader throws InvalidArgument when the file cannot be opened and RuntimeError for a line with fewer
// than four fields; writeHetSites throws InvalidArgument (open) and RuntimeError (close); estimateAltFraction
// throws RuntimeError for a depth of 0.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class ACNVSegment;
class AllelicFraction;

struct HetSite {
    std::string contig;
    uint32_t position = 0;   // 0-based
    int32_t ref = 0;
    int32_t alt = 0;
};

namespace cnv {

// Base character -> counter: A, C, G, T, N = 0..4 in either case; anything else counts as N.
extern const uint8_t kBaseIndex[256];

// The normal's heterozygosity test on the A, C, G and T depth and the largest of the four counts: true when the
// two-sided binomial p-value (twice P(X <= minor), X ~ Bin(acgt, 0.5)) is above pThresh; the p-value goes to
// *pValue when given (2 when there is no minor count at all is not tested: major 0 or major = acgt is no site).
bool isHeterozygous(int acgt, int major, double pThresh, double* pValue = nullptr);

// The site rule on five counters (A, C, G, T, N) and a reference base: sets ref and alt (0 when no site) and
// returns whether the position is a site. Normal: depth >= minRawReads and heterozygous; tumor: depth >=
// minRawReads and any A/C/G/T count.
bool testSite(const int32_t* counters, char referenceBase, int minRawReads, double pThresh, bool isNormal,
              int32_t& ref, int32_t& alt);

// Writes the sites as "%s\t%u\t%d\t%d\n" rows (1-based positions), after the "CONTIG..." header when asked.
// failText is the open-failure text (the path is appended).
void writeHetSites(const std::string& path, const std::vector<HetSite>& sites, bool header, const char* failText,
                   const char* owner);
std::vector<HetSite> readHetSites(const std::string& path);

// The median of every a[i] - b[j].
double medianPairwiseDifference(const std::vector<double>& a, const std::vector<double>& b);
// Weights of the left and right neighbour for the middle segment from their copy-ratio values; (-1, -1) when a
// segment covers no target.
std::pair<double, double> copyRatioNeighbourWeights(AllelicFraction* model, const ACNVSegment& left,
                                                    const ACNVSegment& middle, const ACNVSegment& right);
// (alt / (ref + alt), ref + alt).
std::pair<double, int> estimateAltFraction(int ref, int alt);

}  // namespace cnv
