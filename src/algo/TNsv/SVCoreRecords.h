// The plain records that the structural-variant core passes between its stages: packed bases, clipped-read
// breakpoint hits and their groups, matched breakend pairs, the scoring table, connected-end counts,
// realignment candidates and the read-pair range tables of the third stage.
//
// Ownership: hits point into a WordPool (their bases) and are owned by the contig's hit vector; BNDIndex records
// are heap-allocated and owned by the breakend map they are filed in; RPRangeStruct points at them. Records carry
// no behaviour beyond the availability rule of hits (IsHitActive / ConsumeHit).
// Threading: plain data; the stages that share them say how (rpCount* fields are updated with atomic adds).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

using BASE_BIN_TYPE = uint64_t;
constexpr int BASE_PER_DATA = 32;

// One clipped-read breakpoint hit: the clipped stretch is stored first, then the anchored stretch (side 'R':
// both reverse-complemented).
struct PointMtStruct {
    BASE_BIN_TYPE* bases = nullptr;
    uint16_t anchorLen = 0;   // INFO "ref" length
    uint16_t clipLen = 0;     // INFO "alt" length; base index of the first anchored base
    uint64_t seedKeys[3] = {0, 0, 0};
    uint32_t pos = 0;         // 1-based
    uint32_t end = 0;
    char side = 'L';
    char active = 1;
    int16_t group = -1;
    int16_t seedPos = 0;
    uint32_t readCount = 0;
    uint32_t mapqSum = 0;
    int32_t depth = 0;
};

struct PointMtRef {
    std::string contig;
    uint32_t index = 0;
};

struct PMUGroup {
    char active = 1;
    std::vector<PointMtRef> members;
};

// Available: the group's flag for a grouped hit, else the hit's own.
inline bool IsHitActive(const PointMtStruct& hit, const std::vector<PMUGroup>& groups) {
    return hit.group >= 0 ? groups[(size_t)hit.group].active == 1 : hit.active == 1;
}
inline void ConsumeHit(PointMtStruct& hit, std::vector<PMUGroup>& groups) {
    if (hit.group >= 0) groups[(size_t)hit.group].active = 0;
    else hit.active = 0;
}
// Mean mapping quality of a hit; 0 for a hit without reads.
inline double HitMeanMapq(const PointMtStruct& hit) {
    return hit.readCount == 0 ? 0.0 : (double)hit.mapqSum / (double)hit.readCount;
}

// One matched pair of hits. The read-pair counters are raised by concurrent tasks of the third stage.
struct BNDIndex {
    std::string insBases1;
    std::string insBases2;
    PointMtStruct* end1 = nullptr;
    PointMtStruct* end2 = nullptr;
    uint32_t contig1 = 0;
    uint32_t contig2 = 0;
    uint32_t pos1 = 0;
    uint32_t pos2 = 0;
    int32_t matchOffset = 0;
    std::atomic<uint32_t> rpCount1{0};
    std::atomic<uint32_t> rpCount2{0};
    std::atomic<uint32_t> rpCount3{0};
    std::atomic<uint32_t> rpCount4{0};

    BNDIndex() = default;
    BNDIndex(const BNDIndex& o)
        : insBases1(o.insBases1), insBases2(o.insBases2), end1(o.end1), end2(o.end2), contig1(o.contig1),
          contig2(o.contig2), pos1(o.pos1), pos2(o.pos2), matchOffset(o.matchOffset), rpCount1(o.rpCount1.load()),
          rpCount2(o.rpCount2.load()), rpCount3(o.rpCount3.load()), rpCount4(o.rpCount4.load()) {}
    BNDIndex& operator=(const BNDIndex& o) {
        if (this != &o) {
            insBases1 = o.insBases1;
            insBases2 = o.insBases2;
            end1 = o.end1;
            end2 = o.end2;
            contig1 = o.contig1;
            contig2 = o.contig2;
            pos1 = o.pos1;
            pos2 = o.pos2;
            matchOffset = o.matchOffset;
            rpCount1 = o.rpCount1.load();
            rpCount2 = o.rpCount2.load();
            rpCount3 = o.rpCount3.load();
            rpCount4 = o.rpCount4.load();
        }
        return *this;
    }
};

using BndMap = std::map<std::string, std::map<uint32_t, std::vector<BNDIndex*>>>;
using InsMap = std::map<std::string, std::map<uint32_t, std::vector<BNDIndex>>>;

struct QualRamp {
    double lo = 0, hi = 0, weight = 0;
    double apply(double x) const {
        if (x <= lo) return 0.0;
        if (x < hi) return weight * (x - lo);
        return weight * (hi - lo);
    }
};

// The ten scoring ramps, in order.
struct QualScore {
    QualRamp ramps[10];
    // The values the detection driver uses.
    static QualScore standard() {
        QualScore q;
        const double t[10][3] = {{6, 40, 11.0 / 34}, {20, 40, 0.1},   {10, 20, 1.4},       {0, 2, -15},     {0, 10, 3.2},
                                 {-600, 0, 1.0 / 60}, {-1000, -500, 0.02}, {5, 10, 0.2}, {0, 20, -1.5}, {20, 50, 1.0 / 3}};
        for (int i = 0; i < 10; ++i) q.ramps[i] = {t[i][0], t[i][1], t[i][2]};
        return q;
    }
};

// Element 0: ends whose hit has side 'L'; element 1: every other end.
using ConnectedBNDCounts = std::vector<std::map<std::string, std::map<uint32_t, uint32_t>>>;

struct RealignCandidate {
    std::string seq1;
    std::string contig;
    std::string seq2;
    int support = 0;
    uint32_t firstPos = 0;
    uint32_t secondPos = 0;
    int junction1 = 0;
    int junction2 = 0;
    int orientation = 0;
    double mapq[4] = {0, 0, 0, 0};
    float ratio1 = -1;
    float ratio2 = -1;
    std::vector<float> cov1;
    std::vector<float> cov2;
    char refBase = 'N';
};

struct RPRangeStruct {
    uint32_t hiBound1 = 0;
    uint32_t loBound2 = 0;
    uint32_t hiBound2 = 0;
    BNDIndex* bnd = nullptr;
};

// [row: orientation class 0..2][column: end 1 side 'L' 0, else 1]: contig of end 1 -> loBound1 -> ranges.
using RPRangeIndex = std::vector<std::vector<std::map<uint32_t, std::map<uint32_t, std::vector<RPRangeStruct>>>>>;
inline RPRangeIndex makeRPRangeIndex() { return RPRangeIndex(3, std::vector<std::map<uint32_t, std::map<uint32_t, std::vector<RPRangeStruct>>>>(2)); }

// [side class][contig index]: position -> (first hit index, count).
using HitPosIndex = std::vector<std::vector<std::map<uint32_t, std::pair<uint32_t, uint16_t>>>>;
