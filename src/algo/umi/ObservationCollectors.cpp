#include "algo/umi/ObservationCollectors.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>

#include "algo/umi/LocusAlleleFiling.h"
#include "algo/umi/TrainingDatum.h"
#include "readdata/reads/Read.h"

namespace UMI_MODEL {

void multiplyInto(double* a, const double* b, int n) { multiplyLanes(a, b, n); }

// ---- the observation table ------------------------------------------------------------------------------------

namespace {

// The lists past n are kept (not freed) for the next longer group, and emptied when it comes: groups of
// varying lengths would otherwise free and allocate the storage of their last positions every time.
template <class T>
void resetLists(std::vector<std::vector<T>>& lists, int n) {
    const size_t keep = std::min(lists.size(), (size_t)n);
    for (size_t i = 0; i < keep; ++i) lists[i].clear();
    if (lists.size() < (size_t)n) lists.resize((size_t)n);
}

}  // namespace

void ReadGroupObservations::reset(int32_t tid, int count, const RepAwareErrorModel* runsFor) {
    contig = tid;
    n = count;
    haveSingles = havePairs = false;
    positions.clear();
    runMode = runsFor && !runsFor->rep_mask && runsFor->rep_em.empty() && runsFor->baseModel &&
              runsFor->baseModel->foldsObservations(&fold);
    if (runMode) {
        runs.assign((size_t)count, Run{});
        return;
    }
    resetLists(singles, count);
    resetLists(pairs, count);
}

void ReadGroupObservations::listRun(int i) {
    if ((int)singles.size() < n) growSingles();
    Run& r = runs[(size_t)i];
    singles[(size_t)i].assign((size_t)r.count, r.obs);
    r.listed = true;
    haveSingles = true;
}

void ReadGroupObservations::growSingles() { singles.resize((size_t)n); }

void ReadGroupObservations::grow(std::vector<bq_t>& list) { list.reserve(std::max<size_t>(16, 2 * list.capacity())); }

void ReadGroupObservations::growPairs() { pairs.resize((size_t)n); }

void ReadGroupObservations::apply(const RepAwareErrorModel& bundle, double* likelihoods,
                                  LocusAlleleCount* alleleCounts) {
    const int dim = bundle.baseModel ? bundle.baseModel->dim : bundle.dim;
    if (!alleleCounts) {
        if (runMode) {
            for (int i = 0; i < n; ++i) {
                const Run& r = runs[(size_t)i];
                if (!r.count || i < bundle.rangeStart || i >= bundle.rangeEnd) continue;
                double* like = likelihoods + (size_t)i * (size_t)dim;
                if (r.listed)
                    bundle.baseModel->apply(&singles[(size_t)i], nullptr, like);
                else
                    bundle.baseModel->applyRun(r.obs, r.count, like);
            }
            return;
        }
        if (!haveSingles && !havePairs) return;
        if (!bundle.baseModel) return;
        for (int i = 0; i < n; ++i) {
            const std::vector<bq_t>* S = haveSingles ? &singles[(size_t)i] : nullptr;
            const std::vector<bq_pair_t>* P = havePairs ? &pairs[(size_t)i] : nullptr;
            if ((!S && !P) || i < bundle.rangeStart || i >= bundle.rangeEnd) continue;
            bundle.baseModel->apply(S, P, likelihoods + (size_t)i * (size_t)dim);
        }
        return;
    }
    const bool baseMode = dim == 4;
    if (haveSingles) accumSingleAlleles(*alleleCounts, contig, n, positions.data(), singles, baseMode, dim);
    if (havePairs) accumPairAlleles(*alleleCounts, contig, n, positions.data(), pairs, baseMode, dim);
    if ((int)singles.size() != n) singles.resize((size_t)n);
    DuplexCount& duplex = alleleCounts->duplex;
    if (!duplex.strandSplit) return;
    // The strands are compared only at the container's positions, as the alleles are filed: a window's reads
    // reach past its ends, and a family in two windows would otherwise be compared twice over.
    atLocus.assign((size_t)n, 0);
    for (int i = 0; i < n && (size_t)i < positions.size(); ++i)
        if (!singles[(size_t)i].empty() && positions[(size_t)i] != UINT32_MAX)
            atLocus[(size_t)i] = alleleCounts->find(contig, positions[(size_t)i]) != nullptr;
    duplex.accumBQ(singles, baseMode ? 1 : 0, atLocus.data());
}

namespace {

bool overlapOff() {
    const char* v = getenv("calc_overlap");
    if (!v) return false;
    char* e = nullptr;
    const long x = strtol(v, &e, 10);
    return e != v && x == 0;
}

bool debugSlots() {
    static const bool on = getenv("debug_bibd") != nullptr;
    return on;
}

bool consumesQuery(uint32_t op) { return op == 0 || op == 1 || op == 4 || op == 7 || op == 8; }
bool isMatch(uint32_t op) { return op == 0 || op == 7 || op == 8; }

struct ConsensusMaps {
    int64_t start = 0, end = 0;
    int consLen = 0;
    std::vector<int32_t> refToCons;
    std::vector<int64_t> consToRef;
    std::map<std::pair<int64_t, int>, int> insertionAt;  // (position, length) -> first consensus index
    std::map<int64_t, int> insLen, delLen;

    void build(const std::vector<uint32_t>& cigar, int64_t s, int64_t e, int len) {
        start = s;
        end = e;
        consLen = len;
        refToCons.assign((size_t)std::max<int64_t>(0, e - s), 0);
        consToRef.assign((size_t)std::max(0, len), -1);
        insertionAt.clear();
        insLen.clear();
        delLen.clear();
        int64_t r = s;
        int c = 0;
        for (uint32_t w : cigar) {
            const uint32_t op = w & 0xf;
            const int n = (int)(w >> 4);
            if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8 || op == 4) {
                for (int i = 0; i < n; ++i, ++r) {
                    if (r >= s && r < e) refToCons[(size_t)(r - s)] = c;
                    if (isMatch(op) && c < len) consToRef[(size_t)c] = r;
                    if (consumesQuery(op)) ++c;
                }
                if (op == 2) delLen[r - n] = n;
            } else if (op == 1) {
                insertionAt[{r, n}] = c;
                insLen[r] = n;
                c += n;
            }
        }
    }
    bool inside(int64_t r) const { return r >= start && r < end; }
    int consAt(int64_t r) const { return refToCons[(size_t)(r - start)]; }
    bool valid(int c) const { return c >= 0 && c < consLen; }
};

// The thread's maps of a consensus window: the base and the indel collectors of one family ask for the same
// window in turn, and the second finds it built.
const ConsensusMaps& consensusMaps(const std::vector<uint32_t>& cigar, int64_t start, int64_t end, int len) {
    struct Cached {
        ConsensusMaps maps;
        std::vector<uint32_t> cigar;
        bool built = false;
    };
    static thread_local Cached cached;
    ConsensusMaps& m = cached.maps;
    if (cached.built && m.start == start && m.end == end && m.consLen == len && cached.cigar == cigar) return m;
    m.build(cigar, start, end, len);
    cached.cigar = cigar;
    cached.built = true;
    return m;
}

struct BaseSlot {
    int32_t offset = -1;
    uint8_t qual = 0, code = 0;  // side by side, quality first (written as one little-endian 16-bit value)
};
static_assert(offsetof(BaseSlot, code) == offsetof(BaseSlot, qual) + 1);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

using IndelSlot = std::pair<int32_t, int32_t>;  // (read offset, value); offset -1 empty

void fillBaseSlots(const Read& read, const std::pair<int, int>& clip, const ConsensusMaps& m,
                   const std::vector<uint8_t>& states, bool skipSoftClips, std::vector<BaseSlot>& slots) {
    // Every byte set: offset -1 marks an empty slot (its other fields are never read).
    slots.resize((size_t)m.consLen);
    memset((void*)slots.data(), 0xff, sizeof(BaseSlot) * slots.size());
    const char* bases = read.getBases();
    const uint8_t* quals = read.getQuals();
    if (!bases || !quals) return;
    const int consLen = m.consLen, readLen = read.len;
    BaseSlot* const slotAt = slots.data();
    auto put = [&](int c, int offset) {
        if (c < 0 || c >= consLen || offset < 0 || offset >= readLen) return;
        const int code = kBaseCode[(uint8_t)bases[offset]];
        if (code > 3) return;
        // Quality and code as one 16-bit value: building the record field by field made the compiler spill the
        // code byte and read it back as half of a wider load, which stalls.
        BaseSlot& slot = slotAt[c];
        slot.offset = offset;
        const uint16_t qualAndCode = (uint16_t)(quals[offset] | ((unsigned)code << 8));
        memcpy(&slot.qual, &qualAndCode, 2);
    };
    int64_t r = read.pos;
    int q = 0;
    for (int k = 0; k < read.n_cigar; ++k) {
        const uint32_t op = read.cigar[k] & 0xf;
        const int n = (int)(read.cigar[k] >> 4);
        if (isMatch(op)) {
            // The run's part inside the window, with the tables in locals (the slot stores would otherwise make
            // the compiler reload them at every base).
            // Only the part whose offsets fall inside the read is walked, so that a base needs no offset checks.
            const int64_t lo = std::max({r, m.start, r - q}), hi = std::min({r + n, m.end, r - q + readLen});
            const int32_t* cons = m.refToCons.data() - m.start;
            const uint8_t* st = states.data() - m.start;
            const int shift = q - (int)r;
            for (int64_t rr = lo; rr < hi; ++rr) {
                if ((uint8_t)(st[rr] - 2) < 2) continue;  // states 2 and 3
                const int c = cons[rr];
                if ((unsigned)c >= (unsigned)consLen) continue;
                const int offset = shift + (int)rr;
                const int code = kBaseCode[(uint8_t)bases[offset]];
                if (code > 3) continue;
                BaseSlot& slot = slotAt[c];
                slot.offset = offset;
                const uint16_t qualAndCode = (uint16_t)(quals[offset] | ((unsigned)code << 8));
                memcpy(&slot.qual, &qualAndCode, 2);
            }
        } else if (op == 1) {
            auto it = m.insertionAt.find({r, n});
            if (it != m.insertionAt.end())
                for (int i = 0; i < n; ++i) put(it->second + i, q + i);
        }
        if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) r += n;
        if (consumesQuery(op)) q += n;
    }
    if (skipSoftClips) return;
    const int64_t lead0 = (int64_t)read.pos - clip.first;
    for (int64_t p = lead0; p < (int64_t)read.pos; ++p)
        if (m.inside(p) && states[(size_t)(p - m.start)] == 4) put(m.consAt(p), (int)(p - lead0));
    for (int64_t p = read.end; p < (int64_t)read.end + clip.second; ++p)
        if (m.inside(p) && states[(size_t)(p - m.start)] == 4)
            put(m.consAt(p), (read.len - clip.second) + (int)(p - read.end));
}

// Training without mate pairs or strand lists: the observations of a column are filed only at its record, so
// only the columns that have one are collected (a family that crosses two windows is counted once in each, at
// that window's columns), each column's observations side by side in read order. Files as the general path does.
void fileBaseColumns(int minQual, const std::vector<Read*>& reads, const ConsensusMaps& m,
                     const std::vector<uint8_t>& states, LocusAlleleCount& target) {
    static thread_local std::vector<AlleleCount*> recs;
    static thread_local std::vector<int32_t> columnAt, offsetBuffer, filledBuffer;
    static thread_local std::vector<bq_t> columnBuffer;
    const int32_t tid = reads[0]->tid;
    recs.assign((size_t)m.consLen, nullptr);
    int cLo = m.consLen, cHi = 0;
    // The records of the interval the last lookup found, answered here as the lookup's cache would answer them.
    AlleleCount* run = nullptr;
    int64_t runStart = 0, runEnd = 0;
    for (int c = 0; c < m.consLen; ++c) {
        const int64_t r = m.consToRef[(size_t)c];
        // Columns off the reference are filed at position 2^32 - 1, which no interval holds.
        if (r < 0 || r >= (int64_t)UINT32_MAX) continue;
        AlleleCount* rec;
        if (run && r >= runStart && r < runEnd) {
            rec = run + (r - runStart);
        } else {
            rec = target.find(tid, (uint32_t)r);
            run = nullptr;
            if (!rec) continue;
            run = target.lastBoundary->second.records->data();
            runStart = target.lastBoundary->first.second;
            runEnd = target.lastBoundary->second.end;
        }
        recs[(size_t)c] = rec;
        cLo = std::min(cLo, c);
        cHi = c + 1;
    }
    if (cLo >= cHi) return;
    // The column (from cLo) that an aligned base at each reference position fills, -1 for none: positions whose
    // consensus state is a deletion, or whose column has no record. [rLo, rHi) spans the positions of the columns.
    // When no two positions fill one column, each read gives a column at most one base and the bases go straight
    // to their column; otherwise the read's last base for a column holds, as in the general path.
    const size_t width = (size_t)(cHi - cLo), K = reads.size();
    columnAt.assign((size_t)(m.end - m.start), -1);
    filledBuffer.assign(width, 0);
    int64_t rLo = INT64_MAX, rHi = INT64_MIN;
    bool oneEach = true;
    // Columns come in rising order along the reference; only one at or below the highest so far can be a repeat.
    int highest = -1;
    for (int64_t r = m.start; r < m.end; ++r) {
        const int c = m.consAt(r);
        if (c < cLo || c >= cHi) continue;
        if (rLo == INT64_MAX) rLo = r;
        rHi = r + 1;
        const uint8_t st = states[(size_t)(r - m.start)];
        if (st == 2 || st == 3 || !recs[(size_t)c]) continue;
        const int j = c - cLo;
        if (j <= highest && filledBuffer[(size_t)j]) oneEach = false;
        highest = std::max(highest, j);
        filledBuffer[(size_t)j] = 1;
        columnAt[(size_t)(r - m.start)] = j;
    }
    if (rLo >= rHi) return;
    int32_t* const at = columnAt.data() + (rLo - m.start);
    if (oneEach && K <= 256) {
        // Each column's members are counted as they come (the number of each base in the bytes of one word), with
        // no list to read back. Up to 8 reads, every member counts. Past 8, a column that every read fills keeps
        // the members the pick table names for K members, the same reads at every such column: only those reads
        // are counted, and the few columns that some read leaves empty are filed from their lists below. As no
        // two positions fill one column, the tallies are kept by reference position, so that each aligned run
        // of a read adds to consecutive tallies; positions of no column are tallied and never filed.
        static thread_local std::vector<uint32_t> countBuffer;
        static thread_local std::vector<uint16_t> weightBuffer, membersBuffer;
        static thread_local std::vector<uint8_t> keptBuffer;
        const size_t span = (size_t)(rHi - rLo);
        countBuffer.assign(span, 0);
        weightBuffer.assign(span, 0);
        membersBuffer.assign(span, 0);
        keptBuffer.assign(K, K <= 8 ? 1 : 0);
        if (K > 8) {
            const PermutationTable& permutations = randomPermutations();
            for (int s = 0; s < 8; ++s) keptBuffer[(size_t)permutations[K - 1][s]] = 1;
        }
        uint32_t* const count = countBuffer.data();
        uint16_t* const weight = weightBuffer.data();
        uint16_t* const members = membersBuffer.data();
        for (size_t i = 0; i < K; ++i) {
            const Read* read = reads[i];
            const char* bases = read->getBases();
            const uint8_t* quals = read->getQuals();
            if (!bases || !quals) continue;
            const int len = read->len;
            int64_t r = read->pos;
            int q = 0;
            for (int k = 0; k < read->n_cigar; ++k) {
                const uint32_t op = read->cigar[k] & 0xf;
                const int n = (int)(read->cigar[k] >> 4);
                if (isMatch(op)) {
                    // Offset q + (rr - r) of position rr stays inside the read.
                    const int64_t from = std::max(r, rLo), to = std::min({r + n, rHi, r - q + len});
                    if (from < to) {
                        const int64_t offset = q + (from - r);
                        tallyBaseRun(bases + offset, quals + offset, (int)(to - from), minQual, keptBuffer[i] != 0,
                                     count + (from - rLo), weight + (from - rLo), members + (from - rLo));
                    }
                }
                if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) r += n;
                if (consumesQuery(op)) q += n;
            }
        }
        bool partial = false;
        for (size_t p = 0; p < span; ++p) {
            const int j = at[p];
            if (j < 0 || !members[p]) continue;
            if (K > 8 && members[p] != (uint16_t)K) {
                partial = true;
                continue;
            }
            fileBaseCounts(*recs[(size_t)cLo + (size_t)j], count[p], (int)((count[p] * 0x01010101u) >> 24), weight[p]);
            members[p] = 0;
        }
        if (!partial) return;
        // Only the columns not yet filed are gathered.
        for (size_t p = 0; p < span; ++p)
            if (at[p] >= 0 && !members[p]) at[p] = -1;
    }
    std::fill(filledBuffer.begin(), filledBuffer.end(), 0);
    columnBuffer.resize(width * K);
    offsetBuffer.resize(width);
    int32_t* const filled = filledBuffer.data();
    int32_t* const offsets = offsetBuffer.data();
    bq_t* const columns = columnBuffer.data();
    for (size_t i = 0; i < K; ++i) {
        const Read* read = reads[i];
        const char* bases = read->getBases();
        const uint8_t* quals = read->getQuals();
        if (!bases || !quals) continue;
        const int len = read->len;
        if (!oneEach) std::fill(offsets, offsets + width, -1);
        int64_t r = read->pos;
        int q = 0;
        for (int k = 0; k < read->n_cigar; ++k) {
            const uint32_t op = read->cigar[k] & 0xf;
            const int n = (int)(read->cigar[k] >> 4);
            if (isMatch(op)) {
                const int64_t from = std::max(r, rLo), to = std::min(r + n, rHi);
                const int shift = q - (int)r;
                for (int64_t rr = from; rr < to; ++rr) {
                    const int j = at[rr - rLo], offset = shift + (int)rr;
                    if (j < 0 || offset >= len) continue;
                    const uint8_t code = kBaseCode[(uint8_t)bases[offset]];
                    if (code > 3) continue;
                    if (!oneEach) {
                        offsets[j] = offset;
                        continue;
                    }
                    if (quals[offset] >= minQual) columns[(size_t)j * K + (size_t)filled[j]++] = bq_t{(int8_t)code, quals[offset]};
                }
            }
            if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) r += n;
            if (consumesQuery(op)) q += n;
        }
        if (oneEach) continue;
        for (size_t j = 0; j < width; ++j) {
            const int offset = offsets[j];
            if (offset < 0 || quals[offset] < minQual) continue;
            columns[j * K + (size_t)filled[j]++] = bq_t{(int8_t)kBaseCode[(uint8_t)bases[offset]], quals[offset]};
        }
    }
    for (size_t j = 0; j < width; ++j)
        if (filled[j] > 0) fileBaseMembers(*recs[(size_t)cLo + j], &columns[j * K], (size_t)filled[j]);
}

inline __attribute__((always_inline)) void recordBaseSingle(ReadGroupObservations& obs, const BaseSlot& s, int c, int minQual, const double* like,
                      double* out, int32_t* counts) {
    if (!like) {
        if (s.qual >= minQual) {
            obs.addObservation(c, s.code, s.qual);
            if (counts) counts[4 * c + s.code] += 1;
        }
        return;
    }
    if (counts) counts[4 * c + s.code] += 1;
    if (out) multiplyInto(out + 4 * (size_t)c, like + 4 * (size_t)s.offset, 4);
}

// repeats (may be null): positions marked 1 take the observations of the one before, and their rows started
// equal to its row, so they end as its row ends. unsetRows (with repeats): the rows were not set beforehand;
// each unmarked row is started from ones here, and the marked rows are left unset.
void finishModelMode(const RepAwareErrorModel& model, const ReadGroupObservations& obs, double* out, int rowOffset,
                     int dim, const uint8_t* repeats = nullptr, bool unsetRows = false) {
    if (!out) return;
    if (repeats && obs.runMode) {
        for (int c = 0; c < obs.n; ++c) {
            double* like = out + (size_t)(c + rowOffset) * (size_t)dim;
            if (repeats[c]) {
                if (!unsetRows) memcpy(like, like - dim, sizeof(double) * (size_t)dim);
                continue;
            }
            if (unsetRows) fillLanes(like, (size_t)dim, 1.0);
            const ReadGroupObservations::Run& r = obs.runs[(size_t)c];
            if (!r.count || !model.covers(c)) continue;
            if (r.listed)
                model.baseModel->apply(&obs.singles[(size_t)c], nullptr, like);
            else
                model.baseModel->applyRun(r.obs, r.count, like);
        }
        return;
    }
    if (unsetRows) fillLanes(out + (size_t)rowOffset * (size_t)dim, (size_t)obs.n * (size_t)dim, 1.0);
    if (obs.runMode) {
        // Every position is served by the base model (see reset). A run's factors depend on its observation and
        // count alone: a base position that starts from the same four likelihoods as the last one of its base
        // with the same run ends as that one did, and takes its values.
        struct Kept {
            int qual = -1, count = 0;
            uint64_t in[4] = {0, 0, 0, 0};
            const double* out = nullptr;
        } kept[4];
        for (int c = 0; c < obs.n; ++c) {
            const ReadGroupObservations::Run& r = obs.runs[(size_t)c];
            if (!r.count || !model.covers(c)) continue;
            double* like = out + (size_t)(c + rowOffset) * (size_t)dim;
            if (r.listed) {
                model.baseModel->apply(&obs.singles[(size_t)c], nullptr, like);
            } else if (dim == 4 && r.obs.value >= 0 && r.obs.value < 4) {
                Kept& k = kept[r.obs.value];
                uint64_t in[4];
                memcpy(in, like, sizeof in);
                if (k.qual == r.obs.qual && k.count == r.count &&
                    ((in[0] ^ k.in[0]) | (in[1] ^ k.in[1]) | (in[2] ^ k.in[2]) | (in[3] ^ k.in[3])) == 0) {
                    memcpy(like, k.out, 4 * sizeof(double));
                    continue;
                }
                model.baseModel->applyRun(r.obs, r.count, like);
                k.qual = r.obs.qual;
                k.count = r.count;
                memcpy(k.in, in, sizeof in);
                k.out = like;
            } else {
                model.baseModel->applyRun(r.obs, r.count, like);
            }
        }
        return;
    }
    for (int c = 0; c < obs.n; ++c) {
        const std::vector<bq_t>* S = !obs.haveSingles || obs.singles[(size_t)c].empty() ? nullptr : &obs.singles[(size_t)c];
        const std::vector<bq_pair_t>* P = !obs.havePairs || obs.pairs[(size_t)c].empty() ? nullptr : &obs.pairs[(size_t)c];
        if (!S && !P) continue;
        model.apply(S, P, c, out + (size_t)(c + rowOffset) * (size_t)dim);
    }
}

void finish(const RepAwareErrorModel& model, ReadGroupObservations& obs, const ConsensusMaps& m, double* out,
            LocusAlleleCount* target, int rowOffset, int dim, const uint8_t* repeats = nullptr,
            bool unsetRows = false) {
    if (target) {
        obs.positions.resize((size_t)m.consLen);
        for (int c = 0; c < m.consLen; ++c) obs.positions[(size_t)c] = (uint32_t)m.consToRef[(size_t)c];
        obs.apply(model, nullptr, target);
    } else {
        finishModelMode(model, obs, out, rowOffset, dim, repeats, unsetRows);
    }
}

}  // namespace

// ---- bases ----------------------------------------------------------------------------------------------------

void collectBaseObservations(const RepAwareErrorModel& model, int minQual, const std::vector<Read*>& reads,
                             const std::vector<const double*>* likes, const ClipPairs& clips, int64_t start,
                             int64_t end, int consLen, const std::vector<uint8_t>& states,
                             const std::vector<uint32_t>& cigar, double* out, int32_t* counts,
                             LocusAlleleCount* target, bool skipSoftClips) {
    if (reads.empty() || consLen <= 0 || end <= start) return;
    static thread_local ReadGroupObservations obs;
    static thread_local std::vector<BaseSlot> slots[2];
    const ConsensusMaps& maps = consensusMaps(cigar, start, end, consLen);
    const bool overlap = reads.size() >= 2 && reads[0]->name && reads[1]->name &&
                         strcmp(reads[0]->name, reads[1]->name) == 0 && !overlapOff();
    const int dim = model.baseModel ? model.baseModel->dim : model.dim;
    if (target && !likes && !out && !counts && skipSoftClips && !overlap && target->duplex.strandSplit == 0 &&
        dim == 4) {
        fileBaseColumns(minQual, reads, maps, states, *target);
        return;
    }
    obs.reset(reads[0]->tid, consLen, target ? nullptr : &model);
    obs.consToRef = &maps.consToRef;
    auto likeOf = [&](size_t i) { return likes ? (*likes)[i] : nullptr; };
    for (size_t i = 0; i < reads.size(); ++i) {
        const int t = overlap ? (int)(i % 2) : 0;
        fillBaseSlots(*reads[i], clips[i], maps, states, skipSoftClips, slots[t]);
        // The slot tables in locals: the observation stores (bytes) would make the compiler reload them.
        const BaseSlot* const first = slots[0].data();
        const BaseSlot* const second = slots[1].data();
        if (!overlap) {
            for (int c = 0; c < consLen; ++c)
                if (first[c].offset >= 0) recordBaseSingle(obs, first[c], c, minQual, likeOf(i), out, counts);
            continue;
        }
        if (t == 0) continue;
        for (int c = 0; c < consLen; ++c) {
            const BaseSlot &a = first[c], &b = second[c];
            if (a.offset >= 0 && b.offset >= 0) {
                obs.addPair(c, a.code, a.qual, b.code, b.qual);
                if (counts) {
                    counts[4 * c + a.code] += 1;
                    counts[4 * c + b.code] += 1;
                }
            } else if (a.offset >= 0) {
                recordBaseSingle(obs, a, c, minQual, likeOf(i - 1), out, counts);
            } else if (b.offset >= 0) {
                recordBaseSingle(obs, b, c, minQual, likeOf(i), out, counts);
            }
        }
    }
    finish(model, obs, maps, out, target, 0, 4);
}

// ---- read groups of one alignment ---------------------------------------------------------------------------

void addReadGroupBases(ReadGroupObservations& obs, const std::vector<Read*>& reads, int n, int minQual,
                       int32_t* counts) {
    for (const Read* read : reads) {
        const char* b = read ? read->getBases() : nullptr;
        const uint8_t* qual = read ? read->getQuals() : nullptr;
        if (!b || !qual) continue;
        const int m = std::min(n, read->len);
        for (int i = 0; i < m; ++i) {
            const int code = kBaseCode[(uint8_t)b[i]];
            if (code > 3 || qual[i] < minQual) continue;
            obs.addObservation(i, code, qual[i]);
            if (counts) counts[4 * (size_t)i + (size_t)code] += 1;
        }
    }
}

void accumReadGroupAlleles(const RepAwareErrorModel& bundle, int minQual, const std::vector<Read*>& reads,
                           double* likelihoods, int32_t* counts, LocusAlleleCount* alleleCounts) {
    if (reads.empty() || !reads[0]) return;
    const Read& first = *reads[0];
    const int n = std::max(0, first.len);
    static thread_local ReadGroupObservations obs;
    obs.reset(first.tid, n, alleleCounts ? nullptr : &bundle);
    obs.consToRef = nullptr;
    // Reference position of each offset: from the clipped 5' coordinate along the first read's CIGAR.
    obs.positions.assign((size_t)n, UINT32_MAX);
    int64_t r = (int64_t)first.pos - softClipLengths(first.cigar, first.n_cigar).first;
    int q = 0;
    for (int k = 0; k < first.n_cigar && q < n; ++k) {
        const uint32_t op = first.cigar[k] & 0xf;
        const int len = (int)(first.cigar[k] >> 4);
        if (isMatch(op)) {
            for (int i = 0; i < len && q + i < n; ++i)
                if (r + i >= 0 && r + i < (int64_t)UINT32_MAX) obs.positions[(size_t)(q + i)] = (uint32_t)(r + i);
            r += len;
            q += len;
        } else if (op == 1) {
            q += len;
        } else if (op == 4 || op == 2 || op == 3) {
            r += len;
            if (op == 4) q += len;
        }
    }
    addReadGroupBases(obs, reads, n, minQual, counts);
    if (alleleCounts) {
        obs.apply(bundle, nullptr, alleleCounts);
        return;
    }
    const int dim = bundle.baseModel ? bundle.baseModel->dim : bundle.dim;
    finishModelMode(bundle, obs, likelihoods, 0, dim);
}

void columnBaseLikelihoods(const RepAwareErrorModel& model, int minQual, const std::vector<Read*>& reads,
                           double* out, int32_t* counts) {
    accumReadGroupAlleles(model, minQual, reads, out, counts, nullptr);
}

// ---- indels ---------------------------------------------------------------------------------------------------

namespace {

void fillIndelSlots(const Read& read, const std::pair<int, int>& clip, const ConsensusMaps& m,
                    const std::vector<uint8_t>& states, bool counting, bool endRule, std::vector<IndelSlot>& slots) {
    // Every byte set: offset -1 marks an empty slot (its value is never read).
    slots.resize((size_t)m.consLen);
    memset((void*)slots.data(), 0xff, sizeof(IndelSlot) * slots.size());
    auto slot = [&](int c) -> IndelSlot& { return slots[(size_t)c]; };
    int64_t r = read.pos;
    int q = 0;
    int64_t p = INT64_MIN;
    // Most consensus windows carry no indel: their bases look up no indel table.
    const bool anyIns = !m.insLen.empty(), anyDel = !m.delLen.empty();
    for (int k = 0; k < read.n_cigar; ++k) {
        const uint32_t op = read.cigar[k] & 0xf;
        const int n = (int)(read.cigar[k] >> 4);
        if (isMatch(op) && !counting && !anyIns && !anyDel) {
            // The common run: no indel in the window. The same rules as below, with the tables in locals.
            const int64_t lo = std::max(r, m.start), hi = std::min(r + n, m.end);
            const int32_t* cons = m.refToCons.data() - m.start;
            const uint8_t* st = states.data() - m.start;
            const unsigned consLen = (unsigned)m.consLen;
            IndelSlot* const slotAt = slots.data();
            for (int64_t rr = lo; rr < hi; ++rr) {
                const int c = cons[rr];
                if ((unsigned)c >= consLen) continue;
                IndelSlot& s = slotAt[c];
                if (rr == p) {
                    if (s.first < 0) s = {q + (int)(rr - r), 0};
                } else if (st[rr] == 0) {
                    if (s.first < 0)
                        s = {q + (int)(rr - r), 0};
                    else
                        s.second += 1;
                }
            }
        } else if (isMatch(op)) {
            for (int i = 0; i < n; ++i) {
                const int64_t rr = r + i;
                if (!m.inside(rr)) continue;
                const int c = m.consAt(rr);
                if (counting) {
                    if (m.valid(c) && slot(c).first < 0) slot(c) = {q + i, 0};
                    continue;
                }
                const auto ins = anyIns ? m.insLen.find(rr) : m.insLen.end();
                const auto del = anyDel ? m.delLen.find(rr) : m.delLen.end();
                if (rr == p) {
                    if (m.valid(c) && slot(c).first < 0) slot(c) = {q + i, 0};
                } else if (ins != m.insLen.end()) {
                    if (m.valid(c - ins->second)) slot(c - ins->second) = {q + i, -ins->second};
                } else if (del != m.delLen.end() && m.valid(c)) {
                    slot(c) = {q + i, del->second};
                    i += del->second;  // the rest of the deletion and the position after it share c
                } else if (m.valid(c) && states[(size_t)(rr - m.start)] == 0) {
                    if (slot(c).first < 0)
                        slot(c) = {q + i, 0};
                    else
                        slot(c).second += 1;
                }
            }
        } else if (op == 1) {
            if (counting) {
                if (m.inside(r) && m.valid(m.consAt(r))) slot(m.consAt(r)) = {q, n};
            } else {
                p = r;
                auto ins = m.insLen.find(r);
                if (ins != m.insLen.end()) {
                    const int L = ins->second;
                    const int64_t prev = r - 1 - m.start;
                    if (prev >= 0 && prev < m.consLen && prev < (int64_t)m.refToCons.size()) {
                        const int b = m.refToCons[(size_t)prev];
                        if (b + 1 < m.consLen) {
                            const int shared = std::min(L, n);
                            for (int j = 0; j < shared && b + 1 + j < m.consLen; ++j) slot(b + 1 + j) = {q + j, 0};
                            if (n != L && b + 1 + shared < m.consLen) slot(b + 1 + shared) = {q + shared, n - L};
                        }
                    }
                } else if (m.inside(r)) {
                    int v = n;
                    auto del = m.delLen.find(r);
                    if (del != m.delLen.end()) v += del->second;
                    const int c = m.consAt(r);
                    if (m.valid(c)) {
                        if (slot(c).first < 0)
                            slot(c) = {q, v};
                        else
                            slot(c).second += v;
                    }
                }
            }
        } else if (op == 2) {
            if (m.inside(r) && m.valid(m.consAt(r))) {
                const int c = m.consAt(r);
                if (counting) {
                    slot(c) = {q, -n};
                } else {
                    auto ins = m.insLen.find(r);
                    auto del = m.delLen.find(r);
                    if (ins != m.insLen.end())
                        slot(c) = {q, -(ins->second + n)};
                    else if (del != m.delLen.end()) {
                        if (del->second != n) slot(c) = {q, del->second - n};
                    } else if (slot(c).first >= 0)
                        slot(c).second -= n;
                    else
                        slot(c) = {q, -n};
                }
            }
        }
        if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) r += n;
        if (consumesQuery(op)) q += n;
    }
    if (!endRule) return;
    const int64_t u = (int64_t)read.end + clip.second, delta = u - m.end;
    if (delta == 0) return;
    int64_t off = clip.first + (u - (int64_t)read.pos) - 1;
    int64_t k = m.consLen;
    if (u < m.end) {
        off -= -delta;
        k = m.consLen + delta;
    }
    if (k >= 1 && k <= m.consLen) slot((int)(k - 1)) = {(int32_t)off, (int32_t)delta};
}

int8_t clampValue(int v) { return (int8_t)std::clamp(v, -127, 127); }

}  // namespace

void printIndelSlots(const Read& read, const std::vector<std::pair<int32_t, int32_t>>& slots) {
    fprintf(stderr, "%s %s\n", read.name ? read.name : "", read.cigarString().c_str());
    std::string line;
    for (size_t k = 0; k < slots.size(); ++k) {
        const int v = slots[k].second;
        if (slots[k].first < 0 || v == 0) continue;
        line.clear();
        for (size_t j = 0; j < k; ++j) line += slots[j].first >= 0 ? '-' : '#';
        line.append((size_t)std::abs(v), v > 0 ? 'I' : 'D');
        fprintf(stderr, "%s\n", line.c_str());
    }
    line.clear();
    for (const auto& s : slots) line += s.first >= 0 ? '-' : '#';
    fprintf(stderr, "%s\n", line.c_str());
}

void collectIndelObservations(const RepAwareErrorModel& model, const std::vector<Read*>& reads,
                              const std::vector<const double*>* likes, const ClipPairs& clips, int64_t start,
                              int64_t end, int consLen, const std::vector<uint8_t>& states,
                              const std::vector<uint32_t>& cigar, double* out, int32_t* counts,
                              LocusAlleleCount* target, bool skipSoftClips, uint8_t* repeats, bool setsRows) {
    if (repeats && consLen > 0) memset(repeats, 0, (size_t)consLen);
    const int dim = model.baseModel ? model.baseModel->dim : model.dim;
    // The rows as they were asked to start, where the call sets them itself.
    auto onesRows = [&] {
        if (setsRows && out && consLen > 0) fillLanes(out, (size_t)(consLen + 1) * (size_t)dim, 1.0);
    };
    if (reads.empty() || consLen <= 0 || end <= start || (reads[0]->flag & 4)) return onesRows();
    const ErrorModel* shape = model.baseModel ? model.baseModel
                              : model.rep_em.empty() ? nullptr
                                                     : model.rep_em.begin()->second;
    const auto* indelShape = dynamic_cast<const IndelErrorModel*>(shape);
    const int L = indelShape ? indelShape->L : std::max(0, (dim - 2) / 2);
    static thread_local ReadGroupObservations obs;
    static thread_local std::vector<IndelSlot> slots[2];
    const ConsensusMaps& maps = consensusMaps(cigar, start, end, consLen);
    const bool counting = target != nullptr;
    obs.reset(reads[0]->tid, consLen, counting ? nullptr : &model);
    obs.consToRef = &maps.consToRef;
    const bool overlap = reads.size() >= 2 && reads[0]->name && reads[1]->name &&
                         strcmp(reads[0]->name, reads[1]->name) == 0 && !overlapOff();
    const bool endRule = !skipSoftClips && (reads[0]->flag & 0x10) && getenv("skip_coord_end") == nullptr;
    auto likeOf = [&](size_t i) { return likes ? (*likes)[i] : nullptr; };
    auto countAt = [&](int c, int v, int k) __attribute__((always_inline)) {
        if (counts) counts[(size_t)(c + 1) * (size_t)dim + (size_t)std::clamp(v + L, 0, dim - 1)] += k;
    };
    // Without a repeat mask every covered position is served by the base model: whether it has a row for "no
    // indel", the observation of nearly every base, is asked once.
    const ErrorModel* plain = model.rep_mask ? nullptr : model.baseModel;
    const bool plainZeroRow = plain && plain->lookupSingle(0, 0) != nullptr;
    const bool plainZeroPair = plain && plain->lookupPair(0, 0, 0, 0) != nullptr;
    // Called for nearly every base of a family: inlined at its three calls. k reads show the slot (like null
    // when k > 1).
    auto single = [&](int c, const IndelSlot& s, const double* like, int k) __attribute__((always_inline)) {
        const int v = s.second, sg = signOf(v), len = std::abs(v);
        if (v == 0 && plain && !like) {
            if (model.covers(c) && plainZeroRow) {
                obs.addObservations(c, 0, 0, k);
                countAt(c, 0, k);
            } else if (counting) {
                obs.addObservations(c, 0, 0, k);
            }
        } else if (like && v == 0) {
            if (out) multiplyInto(out + (size_t)(c + 1) * (size_t)dim, like + (size_t)s.first * (size_t)dim, dim);
            if (counts) counts[(size_t)(c + 1) * (size_t)dim + (size_t)L] += 1;
        } else if (model.covers(c) && model.lookupSingle(sg, len, c)) {
            obs.addObservations(c, clampValue(v), 0, k);
            countAt(c, sg * len, k);
        } else if (counting) {
            obs.addObservations(c, sg, 0, k);
        }
    };
    // A read's slots depend only on its alignment: reads (or mate pairs) of one alignment in a row, the common
    // family, fill them once, and without per-read likelihoods their observations are taken once, k times over
    // (each position gets the same observations in the same order as read by read).
    auto sameAlignment = [&](size_t a, size_t b) {
        const Read &x = *reads[a], &y = *reads[b];
        return x.pos == y.pos && x.end == y.end && x.n_cigar == y.n_cigar && clips[a] == clips[b] &&
               (x.n_cigar == 0 || memcmp(x.cigar, y.cigar, sizeof(uint32_t) * (size_t)x.n_cigar) == 0);
    };
    const size_t step = overlap ? 2 : 1, n = reads.size();
    const bool repeat = !likes && !debugSlots();
    // Positions whose slots are those of the position before in every read give the same observations in the
    // same order: differs[c] is set where some read's slot at c is not its slot at c - 1 (or where the model's
    // range starts or ends), and the others are marked as repeats. Only without per-read likelihoods (they differ
    // from position to position) and without a repeat mask (its models differ too).
    static thread_local std::vector<uint8_t> differsBuffer;
    const bool marking = repeats && !likes && !counting && out && !model.rep_mask;
    uint8_t* differs = nullptr;
    // Rows set in finishing, the marked positions' rows left unset: only where the marks are made.
    const bool unsetRows = setsRows && marking;
    if (setsRows && !unsetRows) onesRows();
    if (unsetRows) fillLanes(out, (size_t)dim, 1.0);
    if (marking) {
        differsBuffer.assign((size_t)consLen, 0);
        differs = differsBuffer.data();
        differs[0] = 1;
        for (int c = 1; c < consLen; ++c) differs[c] = model.covers(c) != model.covers(c - 1);
    }
    auto slotDiffers = [](const IndelSlot& x, const IndelSlot& y) __attribute__((always_inline)) {
        const bool px = x.first >= 0, py = y.first >= 0;
        return (uint8_t)((px != py) | (px & (x.second != y.second)));
    };
    size_t filledBy[2] = {SIZE_MAX, SIZE_MAX};  // the read whose slots each table holds
    auto fill = [&](size_t at, int t) {
        if (filledBy[t] == SIZE_MAX || !sameAlignment(filledBy[t], at)) {
            fillIndelSlots(*reads[at], clips[at], maps, states, counting, endRule, slots[t]);
            filledBy[t] = at;
        }
        if (debugSlots()) printIndelSlots(*reads[at], slots[t]);
    };
    for (size_t i = 0; i < n;) {
        if (i + step > n) {
            // The unpaired last read of an overlapping family: filled (for the drawing), not observed.
            fill(i, 0);
            break;
        }
        int k = 1;
        if (repeat)
            while (i + (size_t)(k + 1) * step <= n && sameAlignment(i, i + (size_t)k * step) &&
                   (step == 1 || sameAlignment(i + 1, i + (size_t)k * step + 1)))
                ++k;
        fill(i, 0);
        const IndelSlot* const first = slots[0].data();
        if (!overlap) {
            const double* const like = likeOf(i);
            // The repeat marks compared in the same pass as the observations (position 0 is marked already).
            if (differs) {
                if (first[0].first >= 0) single(0, first[0], like, k);
                for (int c = 1; c < consLen; ++c) {
                    differs[c] |= slotDiffers(first[c], first[c - 1]);
                    if (first[c].first >= 0) single(c, first[c], like, k);
                }
            } else {
                for (int c = 0; c < consLen; ++c)
                    if (first[c].first >= 0) single(c, first[c], like, k);
            }
            i += (size_t)k;
            continue;
        }
        fill(i + 1, 1);
        const IndelSlot* const second = slots[1].data();
        for (int c = 0; c < consLen; ++c) {
            const IndelSlot &a = first[c], &b = second[c];
            if (differs && c > 0) differs[c] |= slotDiffers(a, first[c - 1]) | slotDiffers(b, second[c - 1]);
            if (a.first >= 0 && b.first >= 0 && a.second == 0 && b.second == 0 && plain) {
                if (model.covers(c) && plainZeroPair) {
                    obs.addPairs(c, 0, 0, 0, 0, k);
                    countAt(c, 0, 2 * k);
                } else if (counting) {
                    obs.addPairs(c, 0, 0, 0, 0, k);
                }
            } else if (a.first >= 0 && b.first >= 0) {
                const int va = a.second, vb = b.second;
                if (model.covers(c) && model.lookupPair(signOf(va), std::abs(va), signOf(vb), std::abs(vb), c)) {
                    obs.addPairs(c, clampValue(va), 0, clampValue(vb), 0, k);
                    countAt(c, va, k);
                    countAt(c, vb, k);
                } else if (counting) {
                    obs.addPairs(c, signOf(va), 0, signOf(vb), 0, k);
                }
            } else if (a.first >= 0) {
                single(c, a, likeOf(i), k);
            } else if (b.first >= 0) {
                single(c, b, likeOf(i + 1), k);
            }
        }
        i += (size_t)k * step;
    }
    if (marking)
        for (int c = 0; c < consLen; ++c) repeats[c] = !differs[c];
    finish(model, obs, maps, out, target, 1, dim, marking ? repeats : nullptr, unsetRows);
}

}  // namespace UMI_MODEL
