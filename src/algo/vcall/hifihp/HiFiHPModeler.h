// HiFiHPModeler ("RepeatModel"): learns the repeat-error model of a long-read data set. At every reference
// homopolymer and short tandem repeat whose spanning reads agree well enough (with `phased`, per HP haplotype) it
// counts the unit copies each read reports, sums the histograms per repeat context over the run, and at close
// writes the model text (and, with `detail`, the summed histograms) that GermvaneHP reads.
//
// Ownership: the algo owns its known-sites caches and the run's statistics; each engine owns its cache clones and
// its piece's statistics, which its result takes over and merge adds into the algo's.
// Threading: engines on walker threads, merge on the merger thread, close after the traversal.
// Errors: option and input errors are InvalidArgument "RepeatModel: ..." from the constructor (status 1); a
// detail or model file that cannot be written raises RuntimeError at close and leaves no file.
#pragma once

#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/vcall/hifihp/RepeatUtils.h"

class VCFCache;

class HiFiHPModeler : public Algo {
public:
    class Engine;
    class Result;

    struct Param {
        int read_flag_mask = 0x370704;
        int read_flag_fixed = 0x360204;
        int max_repeat_unit_size = 2;
        int min_repeat_count = 4;
        int max_repeat_count = 100;
        int repeat_extension = 0;
        int min_map_qual = 20;
        int min_group_count = 100;
        double min_decay = 1.5;
        bool phased = false;
    };

    HiFiHPModeler(const AlgoContext& ctx, int argc, char** argv);
    ~HiFiHPModeler() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // The site rule on one haplotype's measurements: observed copy count -> reads, a accepted and r rejected
    // reads, reference count c. True when the site enters the statistics.
    static bool siteUsable(const std::map<int, int>& counts, int accepted, int rejected, int c, bool phased,
                           double minDecay);

    Param param;
    std::string output;
    std::string detail;
    std::vector<std::string> knownPaths;
    std::vector<VCFCache*> known;  // owned
    RepeatUtils::Stat stats;
};

class HiFiHPModeler::Result : public Algo::Result {
public:
    RepeatUtils::Stat stats;
};

class HiFiHPModeler::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, HiFiHPModeler& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

private:
    // One pass over the reads of haplotype hp (0: every read).
    void collect(const std::vector<RepeatUtils::RepeatEntry>& entries, Locus start, int hp);

    const Param* param;
    std::vector<VCFCache*> known;  // owned clones
    std::vector<char> window;
    Locus windowStart = 0;
    Locus windowEnd = 0;
    std::list<Read*> reads;
    std::vector<int> profile;
    RepeatUtils::Stat stats;
};
