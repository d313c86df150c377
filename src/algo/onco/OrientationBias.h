// OrientationBias: learns, per trinucleotide reference context, the prior probability that a site of a tumor
// sample carries a read-orientation artifact, and writes the priors as the table the tumor/normal orientation
// filter loads (OrientationBiasModel::loadPriorTable).
//
// Every reference position with both neighbours is a site. Engines count each site's qualifying read bases per
// base and orientation (F1R2/F2R1) and sort it into a reference depth histogram, a single-alternative-read depth
// histogram, or the alt table (two or more alternative reads), whose rows the engine formats as it finds them.
// merge() adds the histograms and streams the rows to a file (a temporary one unless f1r2_stats keeps it);
// close() reads the table back (in parts, on the run's pool), folds every context with its reverse complement,
// learns the priors and writes the table.
//
// Threading: engines work on their own maps; merge runs on the merger thread one piece at a time and close after
// the traversal, so the algo's histograms and alt table need no lock. Errors: option and set-up errors are
// InvalidArgument from the constructor; file errors at close are RuntimeError. Outputs are staged: a failed run
// leaves none of them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/onco/OrientationBiasModel.h"

class AlgoReadCache;
class Read;
struct ReadGroup;

class OrientationBias : public Algo {
public:
    class Engine;
    class Result;

    OrientationBias(const AlgoContext& ctx, int argc, char** argv);
    ~OrientationBias() override;

    // Opens the alt table in the run's temporary directory when f1r2_stats does not keep it (the directory
    // exists only once every algo is built).
    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    // Pieces of about 1/128 of the work (50 kb to 1 Mb), so that the last pieces of a run are short: the
    // output does not depend on the piece length.
    uint32_t pieceLengthHint(uint64_t workBases) const override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;

    // The alt table file read back: one entry per canonical context, rows turned to their canonical context.
    std::map<std::string, std::vector<OrientationSite>> readAltTable(const char* path) const;
    // One histogram file (throws on open or close failure).
    void writeHistogramFile(const DepthHistogramSet& set, const std::string& path) const;

    std::string outputPath;
    std::string refHistogramPath;
    std::string altHistogramPath;
    std::string altTablePath;
    std::string f1r2StatsPrefix;
    std::unique_ptr<AlgoReadCache> readCache;
    std::map<std::string, std::vector<OrientationSite>> altTable;
    FILE* altTableFile = nullptr;
    int32_t readFlagMask = 0x360704;
    int32_t readFlagFixedBits = 0x360204;
    int32_t minMedianMapQual = 50;
    int32_t minBaseQual = 20;
    int32_t maxDepth = 200;
    int32_t minMapQual = 20;
    int32_t trimItrErrors = 1;
    float maxIndelRatio = 0.01f;
    std::unique_ptr<DepthBins> depthBins;
    std::string tumorSample;
    DepthHistogramSet refHistograms;
    DepthHistogramSet altHistograms;

private:
    void openAltTable();
    bool altTableIsTemporary = false;
};

// The alt table file read back, as OrientationBias::readAltTable describes, in blocks of blockBytes whose parts
// are parsed as tasks of the pool (null: in line). Lines starting with '#' are comments, the first other line
// is the header; a row needs seven fields separated by white space, its context being the first three letters
// of the first field (rows of other contexts are dropped). An open failure throws InvalidArgument naming the algo,
// a read failure RuntimeError "Failed to read file %s: %s\n".
std::map<std::string, std::vector<OrientationSite>> readOrientationAltTable(const std::string& name,
                                                                            const char* path, thread_coop* pool,
                                                                            size_t blockBytes = size_t(16) << 20);

// The mapping qualities of one site, kept against the median threshold: the values below it, and the values at
// or above it other than the step's main value (the one most reads carry), each with their count and the extreme
// that the median of an even count may need. The main value's reads cost nothing per base.
struct OrientationMapQuals {
    int32_t low = 0;         // values below the threshold
    int32_t other = 0;       // values at or above it other than the main value
    int32_t lowMax = 0;      // the largest value below the threshold
    int32_t otherMin = 255;  // the smallest of the others
    // Adds one value of any kind (the engine adds main values by count only).
    void add(int32_t q, int32_t mainValue, int32_t threshold)
    {
        if (q < threshold) {
            ++low;
            lowMax = std::max(lowMax, q);
        } else if (q != mainValue) {
            ++other;
            otherMin = std::min(otherMin, q);
        }
    }
    // Whether the median of count values (those added plus the main values that make up the count; values 0-255)
    // is at least threshold: the middle value of the sorted list, for an even count the integer mean (truncated)
    // of the two middle values, 0 for no value.
    bool medianAtLeast(int64_t count, int32_t mainValue, int32_t threshold) const
    {
        if (low == 0)
            return count > 0 || threshold <= 0;
        return mixedMedianAtLeast(count, mainValue, threshold);
    }
    bool mixedMedianAtLeast(int64_t count, int32_t mainValue, int32_t threshold) const;
};

class OrientationBias::Result : public Algo::Result {
public:
    std::map<std::string, std::map<int, int>> refSites;
    std::map<std::string, std::map<int, int>> altSites;
    std::string altTableRows;  // the alt-table rows of the piece's alt sites, as the file holds them
    size_t memoryEstimate() const override { return 1024 + altTableRows.size(); }
};

class OrientationBias::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, OrientationBias& algo);
    ~Engine() override;
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    void countRead(const Read* read, Locus begin, Locus readEnd, Locus firstSitePos, int32_t mainMapQual);
    // The counted bases of positions [lo, hi) of a match block (site index i0 at lo, read base q0 at lo), with the
    // read's mapping quality kept as Kind says: 0 the main value (nothing per site), 1 below the threshold, 2 other.
    template <int Kind>
    void countBases(const char* bases, const uint8_t* quals, int q0, int i0, int length, bool f1r2, int32_t mapq);
    // Adds the packed counts into the wide ones and clears them.
    void widenCounts();
    // Site counts by depth: small depths in a table, the rest in a map.
    struct DepthCounts {
        std::vector<int32_t> small;
        std::map<int, int> large;
        void add(int depth)
        {
            if (static_cast<size_t>(depth) < small.size())
                ++small[depth];
            else
                addGrown(depth);
        }
        void addGrown(int depth);
        void moveInto(std::map<int, int>& out);
    };

    OrientationBias& owner;
    std::unique_ptr<AlgoReadCache> cache;
    // Per context (16 x first + 4 x middle + last base code) and, for alt sites, per context, alt base and
    // orientation (8 x context + 2 x alt + F1R2); turned into the keyed maps of the result at the end.
    std::array<DepthCounts, 64> refDepths;
    std::array<DepthCounts, 512> altDepths;
    std::string altTableRows;  // the piece's alt-table rows so far
    std::vector<char> refBases;
    // The step's sites, by index. Base counts are packed 16 bits per base code (A in the low bits) in one word per
    // site, all bases and the F1R2 ones apart; as a read adds at most one base to a site, they are added into the
    // wide counts (4 per site) after every kPackedReads reads. Then the deletions, indel evidence and mapping
    // qualities.
    static constexpr int kPackedReads = 65535;
    int siteCount = 0;
    std::vector<uint64_t> packedCounts;
    std::vector<uint64_t> packedF1R2;
    bool widened = false;
    std::vector<int32_t> wideCounts;
    std::vector<int32_t> wideF1R2;
    std::vector<int32_t> deletions;
    std::vector<int32_t> indels;
    std::vector<OrientationMapQuals> mapQuals;
    std::list<Read*> reads;
    const ReadGroup* lastGroup = nullptr;  // the read group last seen, and whether its sample is the tumor's
    bool lastGroupIsTumor = false;
};
