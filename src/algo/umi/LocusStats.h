// Per-position statistics of the UMI error-model training loci: one record per reference position of a set of
// training intervals (LocusStatWithIterval), looked up by (contig index, position). DepthCount records how many
// reads show each base and indel class (filled by LocusDepthCount from reads); AlleleCount records how the
// members of UMI families agree at the position, relative to its major allele (filled by the allele filing of
// LocusAlleleFiling.h); LocusAlleleCount adds the duplex strand statistics (DuplexCount).
//
// Ownership: a container owns its records; the lookup index points into them and stays valid because intervals
// change only when a container is built or merged.
// Threading: not thread-safe; even find writes the lookup cache. Each worker fills a copy of its own and adds it
// into the shared container under the caller's lock.
// Errors: merging records of different interval or histogram sizes raises the internal assertions
// "src.size() == dst.size()" and "hist.size() == a.hist.size()".
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "algo/umi/ErrorModel.h"
#include "algo/umi/TidIntervals.h"

class Read;
class ReadFileHeader;
struct bam1_t;

namespace UMI_MODEL {

class LocusAlleleCount;

// One observation of one read at one position (allele code and quality), and the two mates of a pair.
using bq_t = Observation;
using bq_pair_t = PairObservation;

// Family classes of the allele histograms: groups of k counted members (2..8) with d of them off the major allele
// are cell row(k) + d; cell 0 holds the groups of no pattern.
constexpr int kAlleleHistCells = 43;
inline int familyRow(int k) { return (k - 2) * (k + 3) / 2 + 1; }

struct DepthCount {
    int32_t nBase = 4;
    int32_t base[4] = {0, 0, 0, 0};
    int32_t nIndel = 5;
    int32_t indel[5] = {0, 0, 0, 0, 0};

    void clear();
    DepthCount& operator+=(const DepthCount& o);
    int depth() const;       // sum of the base counts
    int majorBase() const;   // largest base count, the lower code on a tie
    int majorIndel() const;  // largest indel class, the lower class on a tie
};

struct BaseAlleleCount {
    int32_t familyCount[8] = {};
    int32_t familyQualSum[8] = {};
    int32_t refIndex = -1;
    int32_t depth = 0;
    int32_t qualSum = 0;  // doubled qualities
    std::vector<std::pair<int32_t, int32_t>> hist;  // (families, doubled-quality sum)

    void clear();
    BaseAlleleCount& operator+=(const BaseAlleleCount& a);
};

struct IndelAlleleCount {
    int32_t familyCount[8] = {};
    int32_t spare[8] = {};
    int32_t refIndex = -1;
    int32_t depth = 0;
    int32_t delCount = 0;
    int32_t insCount = 0;
    std::vector<int32_t> hist;

    void clear();
    IndelAlleleCount& operator+=(const IndelAlleleCount& a);
};

struct AlleleCount {
    BaseAlleleCount base;
    IndelAlleleCount indel;

    void clear() {
        base.clear();
        indel.clear();
    }
    AlleleCount& operator+=(const AlleleCount& a) {
        base += a.base;
        indel += a.indel;
        return *this;
    }
};

struct IntervalKey {
    int32_t tid;
    uint32_t start, end;
    bool operator<(const IntervalKey& o) const {
        if (tid != o.tid) return tid < o.tid;
        if (start != o.start) return start < o.start;
        return end < o.end;
    }
};

template <class T>
class LocusStatWithIterval {
public:
    using Records = std::vector<T>;
    using Boundary = std::pair<int32_t, uint32_t>;  // (contig index, interval start)
    struct Span {
        Records* records = nullptr;
        uint32_t end = 0;
    };
    using BoundaryMap = std::map<Boundary, Span>;

    LocusStatWithIterval() : lastBoundary(boundaries.end()) {}
    // One default record per position of every interval (none when end <= start).
    explicit LocusStatWithIterval(const std::vector<TidInterval>& list);
    // The same intervals and records.
    LocusStatWithIterval(const LocusStatWithIterval& o) : intervals(o.intervals) { rebuildIndex(); }
    LocusStatWithIterval& operator=(const LocusStatWithIterval&) = delete;
    virtual ~LocusStatWithIterval() = default;

    // Every record reset (see the record types' clear).
    virtual void clear();
    // The record of (tid, pos), or null. A position belongs to the interval whose start is the nearest at or
    // below it when it lies before that interval's end; the last answer is cached for runs of lookups.
    T* find(int32_t tid, uint32_t pos);
    // Adds src's records interval by interval (an empty destination vector takes a copy). Meant for containers
    // over the same intervals; a new interval key also enters the lookup index.
    LocusStatWithIterval& operator+=(const LocusStatWithIterval& src);

    std::map<IntervalKey, Records> intervals;
    BoundaryMap boundaries;
    typename BoundaryMap::iterator lastBoundary;

protected:
    void rebuildIndex();
};

class LocusDepthCountVisitor {
public:
    virtual ~LocusDepthCountVisitor() = default;
    virtual void visit(const bam1_t* b) = 0;
    virtual void visit(const Read* r) = 0;
};

// Depth of each base and indel class along the reads' CIGARs, inside the training intervals.
class LocusDepthCount : public LocusStatWithIterval<DepthCount>, public LocusDepthCountVisitor {
public:
    LocusDepthCount(const std::vector<TidInterval>& list, int trainFlags)
        : LocusStatWithIterval<DepthCount>(list), train_flags(trainFlags) {}
    LocusDepthCount(const LocusDepthCount& o) : LocusStatWithIterval<DepthCount>(o), train_flags(o.train_flags) {}

    void visit(const bam1_t* b) override;
    // The read's own record supplies contig, position and CIGAR; getBases the letters.
    void visit(const Read* r) override;
    void accum(const Read* r) { visit(r); }
    // Gives target this container's intervals; each selected position (one flag per position of the intervals
    // in key order; missing flags are unselected) gets the base and indel majors of its depth record and two
    // hist vectors of kAlleleHistCells zeros.
    void addLoci(const std::vector<bool>& selected, LocusAlleleCount& target) const;

    int32_t train_flags;  // bit value 2: indel classes are counted

private:
    void count(int32_t tid, uint32_t pos, const uint32_t* cigar, int nCigar, const char* letters, int nLetters);
    std::vector<char> bases;
};

// Counts the bases of many reads into a depth container as count() would, faster: for a container of one
// interval that counts no indel classes and whose records all take four bases (usable()), each position gets a
// word of four byte counts (A, C, G, T from the lowest byte), added into its record every 255 reads and by flush()
// (or the destructor). Other containers are counted read by read through accum. The container is not to be read
// or changed otherwise until the tally is flushed. Not thread-safe, like the container.
class LocusDepthTally {
public:
    explicit LocusDepthTally(LocusDepthCount& target);
    ~LocusDepthTally() { flush(); }
    LocusDepthTally(const LocusDepthTally&) = delete;
    LocusDepthTally& operator=(const LocusDepthTally&) = delete;

    bool usable() const { return records_ != nullptr; }
    void add(const Read* r);
    void flush();

private:
    LocusDepthCount& target_;
    DepthCount* records_ = nullptr;  // of the one interval, when usable
    int32_t tid_ = -1;
    uint32_t start_ = 0, end_ = 0;
    int pending_ = 0;  // reads tallied since the last flush
    std::vector<uint32_t> words_;
};

struct DuplexCount {
    enum { BASE_NOBS, BASE_NSUB, INDEL_NOBS, INDEL_NINS, INDEL_NDEL, GRP_CNT, kCounters = 21 };
    int64_t counters[kCounters] = {};  // GRP_CNT + min(m - 3, 15): strand groups of m entries
    int32_t strandSplit = 0;           // 1 while the two strands of one duplex family are filed
    std::vector<std::vector<bq_t>> vbqBase, vbqIndel;

    int64_t* grpCnt() { return counters + GRP_CNT; }
    void clear();
    void addCounters(const DuplexCount& o) {
        for (int i = 0; i < kCounters; ++i) counters[i] += o.counters[i];
    }
    // Compares the strand of vbq with the stored first strand of the family (or stores it). With atLocus, only the
    // positions it marks are compared: those at the container's training loci, each of which belongs to one window
    // only, so a family seen by several windows is compared once at each of its positions.
    void accumBQ(const std::vector<std::vector<bq_t>>& vbq, int baseMode, const uint8_t* atLocus = nullptr);
    // Drops a stored first strand whose second never came: the next family starts afresh.
    void endFamily() {
        if (!vbqBase.empty()) std::vector<std::vector<bq_t>>().swap(vbqBase);
        if (!vbqIndel.empty()) std::vector<std::vector<bq_t>>().swap(vbqIndel);
    }
};

class LocusAlleleCount : public LocusStatWithIterval<AlleleCount> {
public:
    LocusAlleleCount() = default;
    explicit LocusAlleleCount(const std::vector<TidInterval>& list) : LocusStatWithIterval<AlleleCount>(list) {}
    // Same intervals, records and duplex counters; the stored strand lists are not copied.
    LocusAlleleCount(const LocusAlleleCount& o);

    void clear() override;
    // Adds the duplex counters and then the records (the worker merge).
    void merge(const LocusAlleleCount& src);
    // One line per position of every interval, in key order; contig names from header when given.
    void dump(FILE* out, const ReadFileHeader* header = nullptr) const;

    DuplexCount duplex;
};

// The pass-level merge of one window's allele counts into another collection (records only).
void mergeAlleleCounts(LocusAlleleCount& target, const LocusAlleleCount& source);

// Base code of a letter: A 0, C 1, G 2, T 3, every other byte 4.
extern const uint8_t kBaseCode[256];

extern template class LocusStatWithIterval<DepthCount>;
extern template class LocusStatWithIterval<AlleleCount>;

}  // namespace UMI_MODEL
