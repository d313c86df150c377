// Circular binary segmentation of per-target log2 copy ratios, and the segment calls and table.
//
// A Segments holds one sample's values over a target list (one probe per target). prepare() shapes the values
// (optional log2, contig runs, outlier smoothing, trimmed SD, the permutation tests' stopping boundary), segment()
// splits each contig run recursively at the most significant arc (a run of probes or its complement), optionally
// undoes splits (prune or SD rule) and gives every segment its linear-scale mean. Contigs are segmented in
// byte-wise name order, because every permutation draws from the one process-wide generator, but the result
// stays in run (target-list) order, left to right within a contig.
//
// Ownership: a Segments owns its working values and its Segment objects; the targets and the source values stay
// the caller's. A Segment owns its value copy and points at its owner.
// Errors: signalAt throws InvalidArgument; prepare refuses a contig whose targets are split into several runs
// (RuntimeError); the table writer and reader throw RuntimeError.
// Threading: one segmentation at a time per process (segmentationRandom and the boundary table are shared).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "readdata/genome/IntervalList.h"

class ACNVSegment;
class Segments;

// The parameters every Segment copies from its owner.
struct SegmentParams {
    int minWidth = 2;
    double alpha = 0.01;
    int nperm = 10000;
    std::string pMethod = "hybrid";
    int kmax = 25;
    int nmin = 200;
    double eta = 0.05;
    double trim = 0.025;
    // The undo tolerances (the undoPrune and undoSD parameters; the names are taken by the undo steps).
    double undoPruneParam = 0.05;
    int undoSDParam = 3;
};

class Segment : public SegmentParams {
public:
    // Empty range of the owner, with its parameters.
    explicit Segment(Segments* owner);
    Segment(const Segment& other) = default;
    Segment& operator=(const Segment&) = delete;
    // The range [a, b) of that segment's owner: contig and parameters from the segment, values from the owner.
    Segment(const Segment& of, int a, int b);
    // The range [a, b) of the owner with the given values, or the owner's values when null.
    Segment(Segments* owner, const std::string& contig, int a, int b, const double* values = nullptr);

    // Keeps the value copy when the start stays and the end does not grow, else copies the owner's values.
    void setRange(int a, int b);
    double signalAt(int i) const;

    // Centres the copy; tss; the hybrid flag and delta.
    void center();
    // The arc of largest between-group sum of squares, as a new segment carrying its statistic.
    Segment* maxArc() const;
    double maxArcStatistic() const;
    double maxShortArcStatistic(int kmax) const;
    // Copies count values into the copy (when given and not the copy itself), then shuffles the copy.
    void shuffle(const double* from);
    // The two-sample permutation p-value of values[0, nA) against values[nA, nA + nB).
    double permutationPValue(int nA, int nB, const double* values) const;
    // The tail probability of the statistic sqrt b.
    double tailProbability(double b) const;

    std::string contig;
    Segments* owner;
    int start = 0, end = 0, count = 0;
    double statistic = -1;
    double tss = 0;
    std::vector<double> values;
    double mean = 0;
    double sum = 0;
    double median = 0;
    bool hybrid = false;
    double delta = 0;
    int ngrid = 100;
    double tol = 1e-6;
    int call = 0;

private:
    // Largest B over the arcs, with the arc's partial-sum positions.
    double bestArc(const std::vector<double>& S, int& bi, int& bj) const;
};

class Segments : public SegmentParams {
public:
    using Target = IntervalList::Target;

    Segments();
    // Copies the target list; copies the values when not null (the source values stay the caller's).
    Segments(const std::vector<const Target*>& targets, const double* values);
    virtual ~Segments();
    Segments(const Segments&) = delete;
    Segments& operator=(const Segments&) = delete;

    void setParameters(int minWidth, int nperm, int kmax, int nmin, const std::string& undoSplits, double alpha,
                       double eta, double trim, double undoPrune, double undoSD);

    void prepare(bool smooth, bool toLog2);
    void toLog2();
    // trim < 0: the object's trim.
    double trimmedSD(double trim) const;
    void smoothOutliers();
    void segment();
    std::vector<Segment*> segmentRange(Segment* s);
    void undoPrune(std::vector<Segment*>& list);
    void undoSD(std::vector<Segment*>& list);

    // The process-wide stopping boundary, built for this object's nperm, alpha and eta (rebuilt when another
    // preparation asks for other values).
    void buildStoppingBoundary();
    void ensureStoppingBoundary();
    // The significance test of the best arc a of s (s centred); sets a's statistic to 0.99999 T.
    bool isSignificant(const Segment& s, Segment& a) const;

    // Calls every segment -1, 0 or +1 against the spread of the neutral candidates' source values.
    void callSegments(double outlierCutoff, double neutralThreshold);
    // The segment table, contigs in the given (reference) order; segments of other contigs are left out.
    void writeSegFile(const std::string& path, const std::string& sample, const std::vector<std::string>& contigs) const;
    // Merges neighbouring neutral segments of one contig.
    void mergeNeutral();
    // Replaces the segments by the site ranges of the joint segments.
    void setSegments(const std::vector<ACNVSegment>& list);

    int probeCount = 0;
    std::vector<const Target*> targets;
    const double* sourceValues = nullptr;
    std::vector<double> values;
    std::string name = "CNV";
    int outlierSDScale = 4;
    int smoothSDScale = 2;
    int smoothRegion = 10;
    double trimmedSDValue = 0;
    std::string undoSplits;
    std::vector<Segment*> segments;
    std::vector<std::pair<std::string, int>> runs;
};

// The stopping boundary table: rows r = 1..M of r entries each (row r starts at entry r (r - 1) / 2).
extern std::vector<int> stoppingBoundary;

// The bisection and the row probability of the table construction.
int findBoundaryCount(int lo, int hi, int z, int N, int k, double e);
double boundaryExceedProbability(int N, int z, int* row, double e);
// The table for nperm, alpha and eta, computed.
std::vector<int> computeStoppingBoundary(int nperm, double alpha, double eta);
// The table of the default settings as computeStoppingBoundary gives it (DefaultBoundary.cpp; a test recomputes it).
constexpr int kDefaultBoundaryNperm = 10000;
constexpr double kDefaultBoundaryAlpha = 0.01, kDefaultBoundaryEta = 0.05;
constexpr size_t kDefaultStoppingBoundarySize = 101 * 102 / 2;
extern const int kDefaultStoppingBoundary[kDefaultStoppingBoundarySize];

// A Segments over the targets and values whose segments, means and calls come from a segment table. Throws
// InvalidArgument when the file cannot be opened, RuntimeError for ill-formed rows.
Segments* readSegFile(const std::string& sample, const std::string& path, const std::vector<const IntervalList::Target*>& targets,
                      const double* values);

// Sum over the list of sum^2 / count, segments k .. k + w taken as one.
double pruneFitSum(const std::vector<Segment*>& list, int k, int w);
