// Somatic clustering: the allele fractions of a tumor's somatic calls as a mixture of beta-binomial clusters
// (background, high allele fraction, and binomial clusters found by the fit), with a natural-log prior of a somatic
// variant per length difference (0 SNV, negative deletion, positive insertion).
//
// The tumor/normal filter builds one model, each learning engine accumulates into its own copy, the copies are
// merged into the algo's model, the model is fitted once, then answers errorProbability per allele. Not
// thread-safe: errorProbability and logVariantPrior store a missing length's prior (the smallest known one);
// callers that share a fitted model across threads use the lookups that store nothing (the `...NoInsert` forms).
// Errors: InvalidArgument for a record whose AD/TLOD counts disagree; std::invalid_argument "stol"/"stod" for
// values that are not numbers; boost's overflow error from a digamma that overflows during the fit.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct Contig;
class VariantGetter;
class thread_coop;

// Probability that a call is not somatic, from its log likelihood ratio L and its natural-log prior p.
double posteriorErrorProbability(double logLikelihood, double logPrior);

class SomaticClustering {
public:
    struct Datum {
        double tumorLogOdds = 0;
        int altCount = 0;
        int depth = 0;
        double artifactProbability = 0;
        int lengthDiff = 0;
        double nonSomaticProbability = 0;
    };
    typedef std::map<std::string, std::map<unsigned long, std::vector<Datum>>> DataMap;

    // Work over [0, count) in chunks that threads take up in order, each chunk's end published: a reader of the
    // results (a shape walk's first pass) follows the chunks as they end, and takes up the chunks it waits for
    // that no thread has taken. A chunk may be led by lead jobs (work its body reads, such as the terms of the
    // pairs its data meet first): the jobs are taken up in the order chunk 0's leads, chunk 0, chunk 1's leads,
    // chunk 1, ..., and a chunk's body starts once every lead job before it has ended.
    struct ChunkFeed {
        ChunkFeed(size_t count, size_t chunks, std::function<void(size_t, size_t)> body);
        // Chunks ending at ends (ascending, the last one the count), chunk c led by the lead jobs lead(j), j in
        // [leadEnds[c - 1], leadEnds[c]) (from 0 for chunk 0).
        ChunkFeed(std::vector<size_t> ends, std::function<void(size_t, size_t)> body, std::vector<size_t> leadEnds,
                  std::function<void(size_t)> lead);
        size_t begin(size_t chunk) const { return ends.empty() ? count * chunk / chunks : chunk ? ends[chunk - 1] : 0; }
        // Does the next job no thread has taken up; false when none is left. A failure is kept for its chunk (a
        // lead job's for the chunk it leads, whose body then does not run).
        bool takeOne();
        // Until chunk c (every chunk) has ended, taking up the jobs up to it that no thread has taken meanwhile.
        void waitFor(size_t c);
        void waitAll();
        std::exception_ptr firstFailure() const;  // in chunk order, once every chunk has ended

        const size_t count, chunks;
        std::function<void(size_t, size_t)> body;
        std::vector<size_t> ends, leadEnds;
        std::function<void(size_t)> lead;
        std::atomic<size_t> next{0};
        std::unique_ptr<std::atomic<bool>[]> ended, leadEnded;
        std::vector<std::exception_ptr> failures, leadFailures;

    private:
        size_t jobOf(size_t chunk) const { return chunk + (leadEnds.empty() ? 0 : leadEnds[chunk]); }
        void runChunk(size_t chunk);
    };

    struct Cluster {
        static Cluster betaBinomial(double alpha, double beta, double logWeight);
        static Cluster binomial(double mean, double logWeight);
        // Learns the shape from the data (in the order of contigNames) and their responsibilities.
        void learn(const std::vector<std::string>& contigNames, const DataMap& data,
                   const std::vector<double>& responsibilities);
        void learnBetaBinomial(const std::vector<std::string>& contigNames, const DataMap& data,
                               const std::vector<double>& responsibilities);
        // learnBetaBinomial of first and, when not null, of second, in one walk over the data.
        static void learnBetaBinomials(const std::vector<std::string>& contigNames, const DataMap& data,
                                       Cluster* first, const std::vector<double>& firstResponsibilities,
                                       Cluster* second, const std::vector<double>& secondResponsibilities);
        void learnBinomial(const std::vector<std::string>& contigNames, const DataMap& data,
                           const std::vector<double>& responsibilities);
        // The same learning on the data's counts in data order (count of each): the alt counts, the depths and
        // the responsibilities (a missing one is 0).
        void learn(const int* altCounts, const int* depths, size_t count, const std::vector<double>& responsibilities);
        static void learnBetaBinomials(const int* altCounts, const int* depths, size_t count, Cluster* first,
                                       const std::vector<double>& firstResponsibilities, Cluster* second,
                                       const std::vector<double>& secondResponsibilities);
        void learnBinomial(const int* altCounts, const int* depths, size_t count,
                           const std::vector<double>& responsibilities);
        // learnBetaBinomials of both with a pool: the second on a free thread of the pool; while none has taken
        // it (after the first's first pass), beside the first on the calling thread, pass by pass. The same
        // shapes. The first failure of the caller's steps, else of the pool's, is raised once both have ended.
        // With a feed, whose chunks work out the responsibilities, the second walk and tasks that take up the
        // chunks are queued ahead, and each walk's first pass follows the chunks as they end (a failed chunk's
        // failure is raised).
        static void learnBetaBinomialsShared(thread_coop* pool, const int* altCounts, const int* depths,
                                             size_t count, Cluster* first,
                                             const std::vector<double>& firstResponsibilities, Cluster* second,
                                             const std::vector<double>& secondResponsibilities,
                                             ChunkFeed* feed = nullptr);
        // The gradient steps run on the widest instructions the processor has (AVX or AVX-512), with the same
        // bits as on the baseline ones; off, on the baseline ones. Returns whether they ran wider before.
        static bool wideSteps(bool on);
        // The same by instruction set: 0 the baseline, 1 AVX, 2 AVX-512; the widest the processor has up to set.
        // Returns the set the steps ran on before.
        static int stepSet(int set);
        void setMean(double m);
        void updateLogNorm();
        // lnNorm(alpha, beta): the stored logNorm while alpha and beta are the ones it was computed from.
        double currentLogNorm() const;

        double alpha = 1;
        double beta = 1;
        double logWeight = 0;
        double mean = 0;
        double learningRate = 0.01;
        uint64_t passes = 10;
        double logNorm = 0;
        double logNormAlpha = std::numeric_limits<double>::quiet_NaN();  // the alpha and beta of logNorm
        double logNormBeta = std::numeric_limits<double>::quiet_NaN();
        double relativeSd = 0.01;
        int kind = 0;
    };

    explicit SomaticClustering(double callable);
    SomaticClustering(double logSomaticFraction, double snvLogPrior, double indelLogPrior, double callable);

    void accumulate(const VariantGetter& v, const std::string& sample, const std::vector<double>& artifact_probs,
                    const std::vector<double>& non_somatic_probs);
    // accumulate's work on one record's values: REF length, ALT texts, the sample's AD and the TLOD values.
    void accumulateValues(const std::string& contig, unsigned long position, int refLength,
                          const std::vector<std::string>& alts, const std::vector<long>& ad,
                          const std::vector<double>& tlods, const std::vector<double>& artifact_probs,
                          const std::vector<double>& non_somatic_probs);
    void merge(const SomaticClustering& other);
    void mergePriors(const SomaticClustering& other);

    double logLikelihood(int altCount, int depth) const;
    double logVariantPrior(int lengthDiff);
    // The same value without storing a missing length.
    double logVariantPriorNoInsert(int lengthDiff) const;
    double errorProbability(const Datum& d);
    double errorProbabilityNoInsert(const Datum& d) const;
    // errorProbability in two steps: the cluster terms that depend on k of n alone (one value per cluster), then
    // the probability from those terms, the tumor log odds and the prior (the same operations in the same order).
    void countTermsOf(int k, int n, double* out) const;
    double errorProbabilityFromCountTerms(const double* terms, double tumorLogOdds, double prior) const;
    std::vector<double> clusterPosteriors(int altCount, int depth) const;
    std::vector<double> clusterLogLikelihoods(int altCount, int depth, bool normalise, bool log10Scale) const;

    // psi(x) of the fit's plain gradient steps (counts no read set gives, shapes out of range; the others take a
    // shorter form of their own): within a few units in the last place of boost's value; x below 0.5, not finite
    // or huge goes to boost, which throws its pole and overflow errors.
    static double digamma(double x);

    // With a pool, the per-datum work and the clusters' learning run on its threads; the result is the same.
    void fit(const std::vector<Contig>& contigs, thread_coop* threads = nullptr);
    void initialFit();
    void refine(bool updatePriors);
    std::vector<double> alleleFractionQuantiles(int count) const;
    std::vector<std::pair<double, double>> identify_peaks(const std::vector<double>& af_quantiles,
                                                          const std::vector<double>& background_quantiles) const;
    void writeMetadata(FILE* file);
    void writeData(const std::string& path) const;

    int maxIndelLength = 10;
    std::map<int, double> logPriors;
    double logSomaticFraction = 0;
    std::vector<Cluster> clusters;
    int peakRounds = 5;
    int emIterations = 5;
    double minPeakQuantile = 0.1;
    int quantileCount = 50;
    double maxPeakWeight = 0.9;
    double callableSites = 0;
    double highAfAlpha = 10.0;
    double highAfBeta = 1.0;
    double highAfWeight = 0.01;
    int artifactCount = 0;
    double probabilityCut = 0.9;
    // Changed only through accumulate, merge and fit (the folded index follows them).
    DataMap data;
    bool fitted = false;
    std::vector<std::string> contigNames;

private:
    void init(double logSomaticFraction, double snvLogPrior, double indelLogPrior);
    double errorProbabilityWithPrior(const Datum& d, double prior) const;
    // Calls f(datum) for every datum in the data order (contigNames order, positions ascending, arrival order).
    template <typename F> void forEachDatum(F&& f) const;
    double weightOf(const Datum& d);
    std::vector<const Datum*> dataInOrder() const;
    // The data in order, their distinct (alt count, depth) pairs in order of first appearance and each datum's
    // pair: the values that depend on the counts alone are computed once per pair. Also each datum's counts, and
    // its length difference as one of the distinct ones in order of first appearance.
    struct DataIndex {
        size_t size() const { return altCounts.size(); }
        std::vector<std::pair<int, int>> pairs;
        std::vector<uint32_t> of;
        std::vector<int> altCounts, depths;
        // Per datum, the tumor log odds and the part of its weight that does not read the model,
        // (1 - artifact probability) x (1 - non-somatic probability): the weights read them in order.
        std::vector<double> logOdds, keeps;
        std::vector<int> lengths;
        std::vector<uint32_t> lengthOf;
        double artifactSum = 0;  // the artifact count plus each datum's artifact probability, in data order
        // Per pair, the terms of its counts alone: the flat beta-binomial's part of countTermsOf, ln C(n, k).
        std::vector<double> flatTerms, logChooses;
    };
    // countTermsOf(k, n, out) with the pair's flat term given; stores the shared terms of the pair when gammas
    // is not null.
    void countTermsWithFlat(int k, int n, double flat, double* out, double* gammaAlt, double* gammaRef) const;
    // clusterPosteriors of pair p into out (one value per cluster), with ln Gamma(k + alpha) and
    // ln Gamma(n - k + beta) of each cluster given when not null (countTermsWithFlat's shared terms).
    // Returns the log10 sum the cluster terms were normalised by.
    double pairPosterior(const DataIndex& index, size_t p, const double* gammaAlt, const double* gammaRef,
                         double* out) const;
    // fit's index while it runs (the data do not change then), else one made for the call.
    std::shared_ptr<const DataIndex> dataIndex() const;
    // Finds each datum's pair and length among those of the index so far, as DataIndex numbers them.
    struct IndexLookup;
    // The index of the data merge folded in, built as each piece's data arrive (beside the reading of the pieces
    // still running), with the contigs in the order they came: fit takes it at once when that is the data
    // order, in place of walking the data. Data that reach the model otherwise (accumulate) leave it unused.
    struct FoldedIndex;
    struct FoldedIndexRoom {
        std::unique_ptr<FoldedIndex> index;
        bool unused = false;  // data came otherwise
        FoldedIndexRoom();
        FoldedIndexRoom(const FoldedIndexRoom& other);
        FoldedIndexRoom& operator=(const FoldedIndexRoom& other);
        ~FoldedIndexRoom();
    };
    FoldedIndexRoom folded;
    // Folds other's data, in their order, into the folded index.
    void foldIndex(const SomaticClustering& other);
    // The folded index when it holds the data in the data order of contigNames (it is then taken), else null.
    std::shared_ptr<const DataIndex> takeFoldedIndex();
    // weightOf of each datum (the missing priors stored first, in order). With posteriors, pairPosterior of every
    // pair too (pair by pair, from the shared terms); with shares as well (one list per cluster), each datum's
    // weight times its pair's posterior of each cluster.
    std::vector<double> weightsOf(const DataIndex& index, std::vector<double>* posteriors = nullptr,
                                  std::vector<std::vector<double>>* shares = nullptr);
    struct WeightsSweep;
    // The sweep's pairs, then its data, in chunks on the pool.
    void runSweep(WeightsSweep& sweep);
    // alleleFractionQuantiles of the data with the weights w (one per datum, in data order).
    std::vector<double> quantilesOf(const DataIndex& index, const std::vector<double>& w, int count) const;
    // The data's order by allele fraction (alt count / depth; 0 for a datum without reads, which would otherwise be
    // NaN and break the order), equal fractions in data order; with sorted, the fractions in that order.
    static std::vector<uint32_t> fractionOrder(const DataIndex& index, std::vector<double>* sorted = nullptr);
    // A binomial cluster's per-pair terms of weightsOf (countTermsWithFlat's term and pairPosterior's term before
    // the normalisation), worked out beside the shape walks: they hold while the cluster keeps the values below.
    struct PairTermsAhead {
        const DataIndex* index = nullptr;
        double alpha = 0, beta = 0, logNorm = 0, logNormAlpha = 0, logNormBeta = 0, logWeight = 0;
        std::vector<double> countTerms, posteriorTerms;
        bool holdsFor(const DataIndex& index, const Cluster& c) const;
    };
    // The terms of cluster c over every pair of index.
    void computeTermsAhead(const DataIndex& index, size_t c);
    std::vector<PairTermsAhead> termsAhead;  // per cluster, set during fit
    // initialFit's steps. Each quantile's mass of weight x background posterior x (n + 1) x binomial probability
    // over the data (the weights w0, one per datum; the posteriors, one per cluster of each pair, as pairPosterior
    // gives them); lastQ and lastBinomial, the last round's quantiles and per-pair binomial probabilities, are
    // reused where a quantile repeats and become this round's. This round's table is made in spare's room, which
    // then holds the last round's.
    std::vector<double> quantileMasses(const DataIndex& counts, const std::vector<double>& w0,
                                       const std::vector<double>& posteriors, const std::vector<double>& Q,
                                       std::vector<double>& lastQ, std::vector<double>& lastBinomial,
                                       std::vector<double>& spare) const;
    // The weighted log likelihood of the data under the clusters, less the penalty of their number, from each
    // pair's log10 sum of its cluster terms (as pairPosterior returns it).
    double fitScore(const DataIndex& counts, const std::vector<double>& w0, const std::vector<double>& logSums,
                    double total) const;
    // refine's steps. The clusters' weights from each datum's shares (in data order), and each length's weighted
    // count into lengthCounts (one per distinct length of pairs).
    void addShares(const DataIndex& pairs, const std::vector<double>& weights, std::vector<double>& lengthCounts);
    // The weights sweep and the clusters' learning: the two beta-binomial clusters first and second walk on the
    // pool beside the data's weights; else the clusters learn once the sweep has ended.
    void learnBesideWeights(const DataIndex& pairs, size_t first, size_t second, std::vector<double>& lengthCounts);
    void learnAfterWeights(const DataIndex& pairs, std::vector<double>& lengthCounts);
    // The somatic fraction and the per-length priors from the lengths' weighted counts.
    void updateLogPriors(const DataIndex& pairs, const std::vector<double>& lengthCounts);
    // How a weights sweep's feed cuts the data and the pairs: chunk c holds the data up to ends[c], and the pairs
    // its data meet first (pairs are numbered by first appearance) are worked out ahead of it in the lead ranges
    // [leadEnds[c - 1], leadEnds[c]), lead range j the pairs from pairCuts[j] to pairCuts[j + 1]. The same for
    // every thread count.
    struct FeedSplit {
        std::vector<size_t> ends, leadEnds;
        std::vector<size_t> pairCuts;
    };
    static FeedSplit feedSplitOf(const DataIndex& index);
    // The refinements' weights sweeps' room, kept while a fit runs, with the split of its index's data.
    struct SweepRoom {
        std::vector<double> weights, posteriors, countTerms;
        std::vector<std::vector<double>> shares;
        FeedSplit split;
    };
    SweepRoom sweepRoom;
    thread_coop* pool = nullptr;  // set during fit
    std::shared_ptr<const DataIndex> fitIndex;  // set during fit
    std::vector<uint32_t> fitFractionOrder;     // fractionOrder of fitIndex, set during the initial fit
    std::vector<double> fitSortedFractions;     // the fractions in fitFractionOrder
};
