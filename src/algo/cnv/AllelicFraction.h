// The allele-fraction model of the tumor's heterozygous sites: a minor allele fraction per segment and three global
// parameters of the allelic bias (a Gamma-distributed factor on the reference allele's read rate, and an outlier
// probability). It answers the log-likelihood queries of the samplers, fits its parameters by coordinate-wise
// maximum likelihood, and segments the sites on their per-site minor-fraction estimates (the SNP segmentation).
// It also joins the SNP segments with the copy-ratio segments into joint segments and merges the pieces that are
// too small or have no sites of their own into a neighbour.
//
// Site indices everywhere refer to `sites`, which holds the input sites grouped by contig (ascending name order,
// each contig's sites in input order).
// Ownership: the model owns its site pseudo-targets and its segmentation; joint segments point into both.
// Threading: main thread only. The process-wide optimiser and generator below are shared and unsynchronised.
// Errors: the debug dumps throw RuntimeError when a file cannot be written; degenerate sites give infinite or NaN
// terms without an error.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class thread_coop;

#include "algo/cnv/ACNVSegment.h"
#include "algo/cnv/HetSite.h"
#include "algo/onco/BrentOptimizer.h"
#include "base/JavaUtil.h"
#include "readdata/genome/IntervalList.h"

class Segments;

namespace cnv {
// Every maximisation of the model: (1000, 0.001, 0.001), set again by prepareSites.
extern BrentOptimizer modelOptimizer;
// The generator of the tie breaks of the segment merging; prepareSites reseeds it with 42.
extern JavaUtil::Random modelRandom;
}  // namespace cnv

class AllelicFraction {
public:
    using Target = IntervalList::Target;

    AllelicFraction();
    virtual ~AllelicFraction();
    AllelicFraction(const AllelicFraction&) = delete;
    AllelicFraction& operator=(const AllelicFraction&) = delete;

    double logLikelihood(double meanBias, double biasVariance, double outlierProbability) const;
    double segmentLogLikelihood(int segment, double meanBias, double biasVariance, double outlierProbability,
                                double minorFraction) const;

    // inputSites -> contigs, sortedContigs, sites.
    void sortSitesByContig();
    void prepareSites();
    std::vector<double> estimateSiteFractions(double bias) const;
    void segmentSites();
    void segmentSnps(int maxIterations);
    void initMinorFractions();
    double optimizeMeanBias() const;
    double optimizeBiasVariance() const;
    double optimizeOutlierProbability() const;
    std::vector<double> optimizeMinorFractions() const;
    void resetParameters();
    void fitParameters();

    std::vector<ACNVSegment> mergeSegments(Segments& copyRatio);
    std::vector<ACNVSegment> mergeSmallSegments(std::vector<ACNVSegment> list, int minWidth);
    std::pair<double, double> compareNeighbours(const ACNVSegment& left, const ACNVSegment& middle,
                                                const ACNVSegment& right);
    std::pair<double, double> compareAlleleFractions(const ACNVSegment& left, const ACNVSegment& middle,
                                                     const ACNVSegment& right) const;

    std::vector<HetSite> sites;
    std::vector<HetSite> inputSites;
    std::vector<std::string> contigs;
    std::vector<std::string> sortedContigs;
    std::vector<std::unique_ptr<Target>> siteTargets;
    std::unique_ptr<Segments> segments;
    std::vector<double> minorFractions;
    std::vector<double> siteFractions;
    double siteFractionsBias = 1.0;
    double meanBias = 1.0;
    double biasVariance = 0.1;
    double outlierProbability = 0.01;

    // Debug level of the caller and the directory of the debug dumps (the run's temporary directory).
    int debug = 0;
    std::string dumpDir;
    // When set, the segments of a likelihood query and the per-segment fits run as tasks of this pool; every
    // answer is the same as the serial one (segment totals are added in segment order).
    thread_coop* coop = nullptr;

private:
    size_t segmentSites(size_t segment) const;
    void dumpSignal(const std::vector<double>& estimates) const;
    void dumpSegments() const;
    void printSegments(const char* title, const std::vector<ACNVSegment>& list) const;
    // Joins every site-less middle piece that is not a copy-ratio segment of its own (keys) to a neighbour.
    void removeSpuriousMiddles(std::vector<ACNVSegment>& joint, const std::set<std::string>& keys);
    // Per site, filled by prepareSites: the counts packed for the likelihood sums, and the outlier term
    // ln Gamma(a + 1) + ln Gamma(r + 1) - ln Gamma(a + r + 2).
    struct SiteCounts {
        int alt, ref;
        double uniform;
    };
    std::vector<SiteCounts> counts_;
    // Per segment, what its last likelihood query computed: the two orientations' marginals of each site at one
    // (mean bias, bias variance, fraction), and the segment's total at one outlier probability as well. The
    // samplers ask the same point again (a slice starts where the last one was accepted) and the outlier
    // probability's queries keep the other three fixed, so those answers are reused, to the bit.
    struct SegmentCache {
        const void* segment = nullptr;
        int start = 0, end = 0;
        uint64_t meanBias = 0, biasVariance = 0, fraction = 0, outlierProbability = 0;
        bool haveMarginals = false, haveTotal = false;
        std::vector<double> marginals;   // two per site: the alt allele minor, the ref allele minor
        double total = 0;
    };
    mutable std::vector<SegmentCache> cache_;
};

// ln of the likelihood of a site's counts at a fixed bias and allele fraction, either allele the minor one.
double siteLogLikelihood(int alt, int ref, double bias, double fraction);
// ln of the likelihood of a site's counts with the bias integrated over Gamma(shape, rate).
double logMarginalOverBias(int alt, int ref, double shape, double rate, double fraction);
// The two-sample Kolmogorov-Smirnov statistic; sorts both samples.
double ksStatistic(std::vector<double>& a, std::vector<double>& b);
// "contig:start:end".
std::string segmentKey(const std::string& contig, unsigned start, unsigned end);
