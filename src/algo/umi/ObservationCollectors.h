// The observations that the reads of one UMI family give at each position of the family's consensus: which base
// with which quality (collectBaseObservations), and by how many bases each read differs in length from the
// consensus, or which indel it carries (collectIndelObservations). Both mates of an overlapping pair at one
// position make one paired observation.
//
// Counting mode (a target LocusAlleleCount given): the observations are filed into the allele counts at the
// consensus positions' reference positions (training). Model mode: the family's error-model context multiplies
// them into per-position likelihood rows (consensus calling).
//
// Switches: calc_overlap (read at every call; a value that parses as 0 turns overlap handling off),
// skip_coord_end (when set, the reverse-strand end rule of the indel collector is off), debug_bibd (read once;
// draws each read's indel slots on the standard error stream).
// Threading: calls on different threads share only the models they read; each thread has its own observation
// tables. No errors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "algo/umi/LocusStats.h"
#include "algo/umi/RepAwareErrorModel.h"

class Read;

namespace UMI_MODEL {

// The observations of one read group over n positions (per position a single-read and a mate-pair list).
struct ReadGroupObservations {
    int32_t contig = -1;
    int32_t n = 0;
    // n lists each; the lists keep their storage from group to group, and the flags say whether any
    // observation of the kind was added since reset.
    std::vector<std::vector<bq_t>> singles;
    std::vector<std::vector<bq_pair_t>> pairs;
    bool haveSingles = false, havePairs = false;
    std::vector<uint32_t> positions;            // reference position of each position, for filing
    const std::vector<int64_t>* consToRef = nullptr;
    std::vector<uint8_t> atLocus;  // scratch of the duplex step: 1 where a position is one of the container's

    // Run mode (reset with a bundle, model mode only): a position's observations are kept as one repeated observation and
    // its count while they agree, and as a list in singles once they differ; pairs come folded into singles.
    struct Run {
        int32_t count = 0;
        Observation obs{0, 0};
        bool listed = false;
    };
    bool runMode = false;
    std::vector<Run> runs;
    PairFold fold;

    // Starts a group of n positions on contig. With runsFor (model mode), its observations are taken as runs
    // when the bundle's base model folds them and serves every position (no repeat models); else the lists are
    // emptied. In run mode the lists are not emptied: a run written out replaces its whole list.
    void reset(int32_t tid, int count, const RepAwareErrorModel* runsFor = nullptr);
    // Called for every base of a family: kept small enough to be inlined.
    __attribute__((always_inline)) void addObservation(int i, int code, int quality) {
        if (runMode) {
            addToRun(i, Observation{(int8_t)code, (uint8_t)quality});
            return;
        }
        if ((int)singles.size() < n) [[unlikely]]
            growSingles();
        haveSingles = true;
        std::vector<bq_t>& l = singles[(size_t)i];
        if (l.size() == l.capacity()) [[unlikely]]
            grow(l);
        l.push_back(bq_t{(int8_t)code, (uint8_t)quality});
    }
    // Called for every overlapping base pair of a family: inlined as addObservation is.
    __attribute__((always_inline)) void addPair(int i, int code1, int quality1, int code2, int quality2) {
        if (runMode) {
            Observation o;
            if (fold.single(PairObservation{(int8_t)code1, (uint8_t)quality1, (int8_t)code2, (uint8_t)quality2}, o))
                addToRun(i, o);
            return;
        }
        if ((int)pairs.size() < n) [[unlikely]]
            growPairs();
        havePairs = true;
        std::vector<bq_pair_t>& l = pairs[(size_t)i];
        if (l.capacity() < 16) [[unlikely]]
            l.reserve(16);
        l.push_back(bq_pair_t{(int8_t)code1, (uint8_t)quality1, (int8_t)code2, (uint8_t)quality2});
    }
    __attribute__((always_inline)) void addToRun(int i, const Observation& o) {
        Run& r = runs[(size_t)i];
        if (r.count == 0) {
            r.obs = o;
            r.count = 1;
            return;
        }
        if (!r.listed) {
            if (r.obs.value == o.value && r.obs.qual == o.qual) {
                ++r.count;
                return;
            }
            listRun(i);
        }
        std::vector<bq_t>& l = singles[(size_t)i];
        if (l.size() == l.capacity()) [[unlikely]]
            grow(l);
        l.push_back(o);
        ++r.count;
    }
    // k calls of addObservation or addPair with the same arguments, in one step where the run takes them.
    void addObservations(int i, int code, int quality, int k) {
        if (k == 1) return addObservation(i, code, quality);
        if (runMode) return addToRunTimes(i, Observation{(int8_t)code, (uint8_t)quality}, k);
        for (int j = 0; j < k; ++j) addObservation(i, code, quality);
    }
    void addPairs(int i, int code1, int quality1, int code2, int quality2, int k) {
        if (k == 1) return addPair(i, code1, quality1, code2, quality2);
        if (runMode) {
            Observation o;
            if (fold.single(PairObservation{(int8_t)code1, (uint8_t)quality1, (int8_t)code2, (uint8_t)quality2}, o))
                addToRunTimes(i, o, k);
            return;
        }
        for (int j = 0; j < k; ++j) addPair(i, code1, quality1, code2, quality2);
    }
    void addToRunTimes(int i, const Observation& o, int k) {
        Run& r = runs[(size_t)i];
        if (r.count == 0) {
            r.obs = o;
            r.count = k;
            return;
        }
        if (!r.listed) {
            if (r.obs.value == o.value && r.obs.qual == o.qual) {
                r.count += k;
                return;
            }
            listRun(i);
        }
        singles[(size_t)i].insert(singles[(size_t)i].end(), (size_t)k, o);
        r.count += k;
    }
    // The slow paths of addObservation and addPair: the lists for n positions; room for 16 entries, or twice as
    // many; a run written out as a list.
    void listRun(int i);
    void growSingles();
    void growPairs();
    static void grow(std::vector<bq_t>& list);
    // Without allele counts: multiplies each position's likelihood block (dim doubles, inside the bundle's
    // window) by its observations through the bundle's base model. With allele counts: files the observations.
    void apply(const RepAwareErrorModel& bundle, double* likelihoods, LocusAlleleCount* alleleCounts);
};

using ClipPairs = std::vector<std::pair<int, int>>;

// Base observations of a family against its consensus window [start, end). likes: per-read likelihood tables
// (4 doubles per read offset) or null; out: 4 doubles per consensus position or null; counts: 4 per consensus
// position or null; target: counting mode.
void collectBaseObservations(const RepAwareErrorModel& model, int minQual, const std::vector<Read*>& reads,
                             const std::vector<const double*>* likes, const ClipPairs& clips, int64_t start,
                             int64_t end, int consLen, const std::vector<uint8_t>& states,
                             const std::vector<uint32_t>& cigar, double* out, int32_t* counts,
                             LocusAlleleCount* target, bool skipSoftClips);

// Indel observations; out and counts hold consLen + 1 rows of dim values, consensus position c in row c + 1.
// repeats (may be null; consLen bytes): in model mode without likes or repeat mask, 1 at each position that
// takes the observations of the one before, whose rows then end equal to that one's when out's rows started
// equal (and counts' rows too); 0 elsewhere, and everywhere in the other modes.
// setsRows: out's rows need not be set beforehand; the call starts them from ones itself, except the rows of
// the positions it marks in repeats, which it leaves unset (their counts' rows are still filled).
void collectIndelObservations(const RepAwareErrorModel& model, const std::vector<Read*>& reads,
                              const std::vector<const double*>* likes, const ClipPairs& clips, int64_t start,
                              int64_t end, int consLen, const std::vector<uint8_t>& states,
                              const std::vector<uint32_t>& cigar, double* out, int32_t* counts,
                              LocusAlleleCount* target, bool skipSoftClips, uint8_t* repeats = nullptr,
                              bool setsRows = false);

// Read offset i of every read observed at position i, for i below n: bases of code 0 to 3 with quality at least
// minQual, each also added to counts (4 per position, may be null). Reads without bases or qualities give none.
void addReadGroupBases(ReadGroupObservations& obs, const std::vector<Read*>& reads, int n, int minQual,
                       int32_t* counts);

// A read group whose reads share one alignment, projected column by column: read offset i of every read is
// position i (n = the first read's length; shorter reads give what they have). Bases of code 0 to 3 and quality
// at least minQual are observations. Without alleleCounts the observations are multiplied into likelihoods (dim
// doubles per position) through the bundle's models and added to counts (4 per position, may be null); with
// alleleCounts they are filed at the reference positions of the first read's CIGAR (offsets off the reference
// are not filed).
void accumReadGroupAlleles(const RepAwareErrorModel& bundle, int minQual, const std::vector<Read*>& reads,
                           double* likelihoods, int32_t* counts, LocusAlleleCount* alleleCounts);
// The model-mode form of accumReadGroupAlleles.
void columnBaseLikelihoods(const RepAwareErrorModel& model, int minQual, const std::vector<Read*>& reads,
                           double* out, int32_t* counts);

// The debug drawing of a read's indel slots (offset, value per consensus position; offset -1 empty).
void printIndelSlots(const Read& read, const std::vector<std::pair<int32_t, int32_t>>& slots);

void multiplyInto(double* a, const double* b, int n);

}  // namespace UMI_MODEL
