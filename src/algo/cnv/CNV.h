// CNV: read depth over capture targets and its copy-number analysis.
//
// Three ways of running, fixed by the constructor: coverage only (create_coverage: the raw count table at the
// output path), panel creation (create_pon: the count table at <output>.targetWeights and the HDF5 panel of
// normals at the output path) and calling (pon: one sample against a panel; the count table at
// <output>.targetWeights, the tangent-normalised values and the segment table at the output path). Targets come
// from the target file (padded, merged and split), or from the coverage table or panel when one is given.
//
// The engines count, per piece, each read once in the step where it starts, for every target it overlaps
// (half-open); merge adds the counts into the count matrix in piece order, so any thread count or piece size
// gives the same table. Everything else runs in close on one thread.
//
// Ownership: the algo owns the interval list, the target records it made, the count matrix, the coverage table
// and the panel. Engines copy the sample and target indexes when they are created and read the target list and
// contig targets, which do not change after init.
// Errors: option and set-up errors are InvalidArgument ("CNV: ..." from the constructor, plain texts from init);
// file and format errors RuntimeError.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "readdata/genome/IntervalList.h"

class Read;

class CNV : public Algo {
public:
    using Target = IntervalList::Target;
    class Engine;
    class Result;

    CNV(const AlgoContext& ctx, int argc, char** argv);
    ~CNV() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;
    // Counts do not depend on the piece length: pieces of about 1/128 of the work (50,000 to 1,000,000 bases)
    // give the walkers enough pieces to share on a small genome.
    uint32_t pieceLengthHint(uint64_t workBases) const override;

    // The targets of a contig in position order, or null.
    const std::vector<Target>* findContigTargets(const char* contig) const;

    // The target list views (also used by tests): from the interval file, or from a table's or panel's list.
    void buildTargetsFromFile();
    void buildTargetsFromList(const std::vector<const Target*>& list);

    std::string outputPath;
    std::string weightsPath;
    std::string targetPath;
    std::map<std::string, int> targetIndex;
    std::vector<const Target*> targetList;
    std::map<std::string, std::vector<Target>> contigTargets;
    // Parallel to contigTargets: each target's position, looked up in the target index by name.
    std::map<std::string, std::vector<int>> contigPositions;
    std::vector<const char*> sampleNames;
    std::map<std::string, int> sampleIndex;
    uint32_t readFlagMask = 0x220604;
    static constexpr uint32_t kFixedMaskBits = 0x220204;
    size_t sampleCount = 0;
    size_t targetCount = 0;
    bool createPon = false;
    bool createCoverage = false;
    bool noReads = false;
    std::string ponPath;
    std::string coveragePath;
    bool noQc = false;
    bool dumpPon = false;
    std::unique_ptr<cnv::TargetWeightMatrix> countMatrix;     // null while the coverage table stands in for it
    std::unique_ptr<cnv::TargetWeightMatrix> coverageTable;
    double minMedianTargetPercentile = 25;
    double maxZeroSamplePercentile = 2;
    double maxZeroTargetPercentile = 5;
    double outlierMedianSamplePercentile = 2.5;
    double truncatePercentile = 0.1;
    int numEigenSamples = -1;
    int targetPadding = 250;
    int targetMinSplit = 500;
    int minTargetPerSegment = 2;
    double alpha = 0.01;
    int nperm = 10000;
    int kmax = 25;
    int nmin = 200;
    double eta = 0.05;
    double trim = 0.025;
    double undoPrune = 0.05;
    int undoSD = 3;
    std::string undoSplits;
    double outlierCutoff = 0.1;
    double neutralThreshold = 2.0;
    std::unique_ptr<IntervalList> intervals;
    std::unique_ptr<cnv::PanelOfNormals> panel;
    std::unique_ptr<cnv::TargetWeightMatrix> filteredMatrix;   // the panel build's log-normals matrix

    // The matrix the counts go to: the count matrix, or the coverage table in runs without reads.
    cnv::TargetWeightMatrix* counts() const { return countMatrix ? countMatrix.get() : coverageTable.get(); }

    // Panel of normals: loaded in init (calling), built and saved in close (panel creation).
    void loadPanel();
    std::vector<const Target*> panelTargets() const;
    void buildPanel(cnv::TargetWeightMatrix* counts);
    // Calls every sample of the matrix against the loaded panel and writes its files.
    void callSamples(cnv::TargetWeightMatrix* counts);

private:
    void writeProcessedBed() const;
};

class CNV::Result : public Algo::Result {
public:
    // target position -> count per sample column
    std::map<int, std::vector<int>> counts;
    size_t memoryEstimate() const override { return 64 + counts.size() * 96; }
};

class CNV::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, CNV& algo);

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    CNV* cnv_;
    std::map<int, std::vector<int>> counts_;
    int sampleCount_;
    unsigned cursor_ = 0;
    const char* contig_ = nullptr;
    std::vector<char> ref_;
    std::vector<int> groupColumn_;   // read-group index -> sample column (-1: none), from the sample index
    std::vector<Read*> reads_;
};
