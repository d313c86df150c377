// The orientation-bias model: per trinucleotide reference context, prior probabilities of twelve site states
// (eight read-orientation artifacts, four genotype-like states), their beta-binomial evidence models, the site
// posteriors and the expectation-maximisation learning of the priors; with the context tables, the evidence
// containers (depth histograms, alt-table sites) and the prior table file.
//
// Users: the OrientationBias algo (prepareLearning -> learn -> writePriorTable) and the tumor/normal orientation
// filter (initStateDistributions -> loadPriorTable -> statePosteriors). The context tables are built before main
// and are read-only. A model is not thread-safe while it learns or loads; statePosteriors, f1r2State and
// f2r1State only look up and may run from several threads at once.
// Errors: RuntimeError "Un-recognized reference encountered." for an unknown context; the table files' messages
// as InvalidArgument/RuntimeError; a prior that is not a number throws std::invalid_argument "stod".
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class thread_coop;

// ---- contexts ---------------------------------------------------------------------------------------------------

namespace OrientationContexts {
// Letter to code, either case: A 0, C 1, G 2, T 3, N 4, D 5; -1 for every other byte.
extern const std::array<int8_t, 256> orientationBaseCode;
// The 64 trinucleotides in lexicographic order (AAA .. TTT).
const std::vector<std::string>& allContexts();
// The 32 contexts that sort before their reverse complement, in the same order.
const std::vector<std::string>& canonicalContexts();
// Each of the 64 contexts to the smaller of itself and its reverse complement.
const std::map<std::string, std::string>& canonicalContextOf();
// "AAA_C_F1R2", "AAA_C_F2R1", ...: 384 keys over allContexts, 192 over canonicalContexts.
const std::vector<std::string>& allAltKeys();
const std::vector<std::string>& canonicalAltKeys();
// Reversed, each letter complemented (A<->T, C<->G; N and D become N).
std::string reverseComplement(const std::string& s);
char complementBase(char b);
bool isCanonical(const std::string& context);
} // namespace OrientationContexts

// ---- evidence containers ------------------------------------------------------------------------------------

// One alt-table site: its context, the reference and alternative read counts with their F1R2 counts, the depth and
// the alternative base.
struct OrientationSite {
    std::string context;
    int32_t refCount = 0, altCount = 0;
    int32_t refF1R2 = 0, altF1R2 = 0;
    int32_t depth = 0;
    char alt = 'N';
};

// Depth bins 1..maxDepth; every deeper site falls in the last bin.
struct DepthBins {
    explicit DepthBins(int maxDepth = 200);
    int bin(int depth) const;

    int32_t minDepth = 1;
    int32_t maxDepthPlusOne = 0;
    int32_t binCount = 0;
    std::vector<int32_t> lowerBounds;
    std::vector<int16_t> depthToBin;
};

struct DepthHistogram {
    void add(int depth, int n);
    std::vector<int32_t> counts;
    int32_t total = 0;
    const DepthBins* bins = nullptr;
};

// One histogram per key; the key list is the column order of the histogram file. The bins must outlive the set.
struct DepthHistogramSet {
    DepthHistogramSet() = default;
    DepthHistogramSet(const std::vector<std::string>& keys, const DepthBins* bins);
    // Adds a partner histogram into keys[...] = into, created when missing, and removes the partner.
    void foldInto(const std::string& into, const std::string& partner);

    std::vector<std::string> keys;
    const DepthBins* bins = nullptr;
    std::map<std::string, DepthHistogram> histograms;
};

// ---- model ----------------------------------------------------------------------------------------------------

struct BetaBinomialDistribution {
    BetaBinomialDistribution(double alpha_, double beta_);
    // ln P(k successes of n); NaN when k is outside 0..n.
    double logProbability(int n, int k) const;

    double alpha;
    double beta;
    double lnBeta;
};

// d.logProbability(n, k), the same bits, from the lgamma terms of single counts (k + alpha, n - k + beta,
// n + alpha + beta), which the calling thread keeps per distribution (known by alpha, beta and lnBeta): for callers
// that weigh many counts under a few distributions. Counts past the tables' reach are worked out directly.
double tabledLogProbability(const BetaBinomialDistribution& d, int n, int k);

class OrientationBiasModel {
public:
    static constexpr int kStates = 12;
    static constexpr int kNoState = 13;
    static constexpr int kHomRef = 8;

    int f1r2State(char alt) const;
    int f2r1State(char alt) const;
    // Appends the twelve distributions of each kind; once per model.
    void initStateDistributions();
    // Posterior probabilities of the twelve states of one site.
    std::vector<double> statePosteriors(const std::string& context, char alt, int altCount, int altF1R2, int depth,
                                        bool excludeHomRef) const;
    void prepareLearning();
    // Learns the priors of `contexts` from folded evidence (canonical keys only); with a pool the contexts of
    // each iteration are worked on as tasks (the same priors either way).
    void learn(const DepthHistogramSet& refHistograms, const DepthHistogramSet& altHistograms,
               const std::map<std::string, std::vector<OrientationSite>>& altTable, thread_coop* coop = nullptr);
    // The prior table of all 64 contexts. Write failures raise RuntimeError and remove the staged file.
    void writePriorTable(const char* path, const std::string& sample, const char* algoName) const;
    void loadPriorTable(const char* path, const char* tumorSample);

    int32_t maxIterations = 20;
    double convergenceThreshold = 1e-4;
    double artifactAfAlpha = 1.0;
    double artifactAfBeta = 9.0;
    double homRefAfAlpha = 3.0;
    double homRefAfBeta = 10000.0;
    double germlineHetAfPseudocount = 5.0;
    double balancedF1R2Pseudocount = 10.0;
    double somaticHetAfAlpha = 2.0;
    double somaticHetAfBeta = 5.0;
    double artifactF1R2Alpha = 100.0;
    double artifactF1R2Beta = 1.0;
    std::vector<std::string> contexts;
    std::map<std::string, std::vector<double>> pseudocounts;
    std::map<std::string, std::vector<double>> priors;
    std::map<std::string, std::vector<double>> logPriors;
    std::map<std::string, int32_t> refExampleCounts;
    std::map<std::string, int32_t> altExampleCounts;
    std::map<std::string, int32_t> exampleCounts;
    std::vector<BetaBinomialDistribution> altGivenDepth;
    std::vector<BetaBinomialDistribution> f1r2GivenAlt;

private:
    // Steps 1-5 of the posterior as natural-log scores turned base 10 (unnormalised).
    void logStateValues(const std::vector<double>& logPrior, int refCode, char alt, int altCount, int altF1R2,
                        int depth, double* values) const;
};
