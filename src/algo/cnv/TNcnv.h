// TNcnv: allele-specific copy number of a tumor against its matched normal.
//
// Inputs: the tumor's tangent-normalised target table and copy-ratio segment file (both written by CNV), the
// driver's interval list (the targets), and either the reads of both samples or, without read inputs, a tumor
// pileup file of an earlier run (tumor_het). The engines pile up both samples' bases at target positions and keep
// the normal's heterozygous sites, with the tumor's counts where the tumor has enough reads; merge joins the
// piece lists in piece order, so the lists end in genome order whatever the thread count or piece size. close
// writes "<output>_normal.het" and "<output>_tumor.het" and models the sites.
//
// Ownership: the algo owns the tangent table and the copy-ratio segments. Engines read the algo's options and
// targets-by-contig map (not changed after init) and keep their counters and site lists to themselves.
// Errors: option and set-up errors are InvalidArgument; file and model errors RuntimeError.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/HetSite.h"
#include "readdata/genome/IntervalList.h"

class Read;
class Segments;
namespace cnv {
class TargetWeightMatrix;
}

class TNcnv : public Algo {
public:
    using Target = IntervalList::Target;
    class Engine;
    class Result;

    TNcnv(const AlgoContext& ctx, int argc, char** argv);
    ~TNcnv() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;
    // Sites are exact counts, so any piece length gives the same lists: the same hint as CNV's.
    uint32_t pieceLengthHint(uint64_t workBases) const override;
    // Neighbouring targets to one walker: each piece is one target, and a walker that takes every eighth target
    // reads (or seeks past) the reads of the seven between.
    uint32_t traverseGroupHint() const override { return 100000; }

    // Tangent-table targets regrouped into the reference's contig order: the first run of each contig only.
    static std::vector<const Target*> orderTargets(const std::vector<const Target*>& table,
                                                   const std::vector<std::string>& referenceContigs);

    // init's checks and loads; their InvalidArgument errors leave init as InputDataError (status 1).
    void setUp();

    std::string outputPath;
    std::string tumorHetPath;
    std::map<std::string, std::vector<Target>> contigTargets;
    std::vector<const Target*> orderedTargets;
    int32_t readFlagMask = 0x220f04;
    static constexpr int32_t kFixedMaskBits = 0x220204;
    bool noReads = false;
    std::string tumorSample;
    std::string normalSample;
    std::vector<HetSite> normalSites;
    std::vector<HetSite> tumorSites;
    int minMapQual = 30;
    int minBaseQual = 20;
    int minRawReads = 15;
    double pThresh = 0.05;
    std::unique_ptr<cnv::TargetWeightMatrix> tangentTable;
    std::unique_ptr<Segments> cnvSegments;
    std::vector<double> tumorValues;   // the tumor's column of the aligned tangent table
    std::string cnvPath;
    bool noMergeNeutral = false;
    int maxSnpIter = 25;
    int minSnpWidth = 3;
    AllelicFraction model;
    Segments* snpSegments = nullptr;   // the model's final SNP segmentation (not owned)
    int numCopyRatioSamples = 100;
    int numCopyRatioBurnin = 50;
    int numAlleleFractionSamples = 200;
    int numAlleleFractionBurnin = 100;
    double copyRatioThresh = 2.0;
    double alleleFractionThresh = 2.0;
    int segmentMergingIter = 2;
    int resampleAfterIterations = 1;
    int debug = 0;
};

class TNcnv::Result : public Algo::Result {
public:
    std::vector<HetSite> tumorSites;
    std::vector<HetSite> normalSites;
};

class TNcnv::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, TNcnv& algo);

    void init() override;
    void exec(Locus start, Locus end) override;
    Algo::Result* done() override;

    // Counts the match block [blockRefStart, blockRefEnd) of the read (read offset blockReadStart at
    // blockRefStart) into the counters of the step that starts at stepStart.
    void countBases(const Read* read, int blockReadStart, Locus stepStart, Locus blockRefStart, Locus blockRefEnd,
                    std::vector<int32_t>& counters);

private:
    TNcnv* algo_;
    std::vector<char> ref_;
    uint32_t cursor_ = 0;
    std::string cursorContig_;
    std::vector<int32_t> tumorCounters_;    // five per offset of the step (A, C, G, T, N)
    std::vector<int32_t> normalCounters_;
    std::vector<char> marked_;              // offsets of the step inside a target
    std::vector<HetSite> normalSites_;
    std::vector<HetSite> tumorSites_;
    std::vector<int8_t> groupSample_;       // read-group index -> 0 normal, 1 tumor, -1 neither
    std::list<Read*> reads_;
};
