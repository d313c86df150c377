/*
 * Turns aligned reads into observation and error counts per read group, for mismatches, insertions
 * and deletions. Registration gives each read group a slot, and countReads uses that slot to
 * choose the count array. For each read, readSegments reduces the CIGAR to a trimmed Layout.
 * countRead then masks known sites, flags events, lets computeBAQ spread them when there are any,
 * and adds the result to the slot's array. Layout and work buffers are shared through work_ and
 * overwritten by the next read, so nothing taken from them outlives a call. Geometry has to be
 * settled before any array is allocated, and equal between states that are merged.
 */
#include "algo/qcal/AlignQualBase.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/qcal/AlignQualWork.h"
#include "algo/qcal/Covariates.h"
#include "base/Exception.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"

namespace qcal {

namespace {

// Segment kinds that readSegments writes to Layout::kind and that countRead, refToReadOffset and
// computeBAQ receive. SEG_GAP has no CIGAR block of its own: it stands for a hole in the reference
// between two blocks.
enum : int32_t { SEG_MATCH = 1, SEG_INS = 2, SEG_DEL = 4, SEG_SOFT = 16, SEG_GAP = -1 };

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Construction and geometry.

AlignQualBase::AlignQualBase() : work_(new Work) { initCounting(); }

// The cycle limit is copied before initCounting because bounds, cycle table and record sizes
// derive from it. readGroupIndex and platformCodes stay empty here, so a getRGId lookup on such a
// state finds nothing; slots reach it through CountStep::rgSlots instead.
AlignQualBase::AlignQualBase(const AlignQualBase& algoState, PerThread) : work_(new Work) {
    args.maximum_cycle_value = algoState.args.maximum_cycle_value;
    initCounting();
    readGroupTables.assign(algoState.readGroupIndex.size(), nullptr);
    readGroupEntries = algoState.readGroupEntries;
    readGroupAliases = algoState.readGroupAliases;
}

AlignQualBase::~AlignQualBase() {
    freeTables();
    delete work_;
}

void AlignQualBase::freeTables() {
    for (QCalDataUnit*& t : readGroupTables) {
        delete[] t;
        t = nullptr;
    }
}

void AlignQualBase::initCounting() {
    for (int q = 0; q < kQualityCount; ++q) {
        // Qualities below baqMinQuality are raised to it, so 0 to 4 share one error rate of about
        // 0.4. An error is split evenly over the three other bases: quality 30 gives eps 0.001,
        // hence 0.00033 and 0.999.
        double eps = pow(10.0, -std::max(q, (int)baqMinQuality) / 10.0);
        baqEmission[q][0] = 0.33333333333 * eps;
        baqEmission[q][1] = 1.0 - eps;
    }
    // The bounds come before cycleSlots because cyclesPerQuality reads them. A limit of 500 gives
    // 1001 cycles from -500 to 500 plus one extra code, 1002 records per quality.
    minCycle = -args.maximum_cycle_value;
    maxCycle = args.maximum_cycle_value;
    cycleTable = makeCycleTable(args.maximum_cycle_value, minCycle, maxCycle);
    qualityCount = kQualityCount;
    contextSlots[0] = qualityCount * contextsPerQuality(MISMATCH);
    contextSlots[1] = qualityCount * contextsPerQuality(INSERTION);
    cycleSlots = qualityCount * cyclesPerQuality();
    for (int t = 0; t < kEventCount; ++t)
        eventBlockSize[t] = 1 + qualityCount + contextSlots[t == MISMATCH ? 0 : 1] + cycleSlots;
    cellsPerReadGroup = eventBlockSize[0] + eventBlockSize[1] + eventBlockSize[2];
    minCountedQuality = kMinCountedQuality;
}

// Changes the record layout but not arrays already allocated, which keep their old size. Call it
// before counting starts and before per-thread states are made from this one.
void AlignQualBase::setMaxCycle(int value) {
    if (value == args.maximum_cycle_value) return;
    args.maximum_cycle_value = value;
    minCycle = -value;
    maxCycle = value;
    cycleTable = makeCycleTable(value, minCycle, maxCycle);
    cycleSlots = qualityCount * cyclesPerQuality();
    for (int t = 0; t < kEventCount; ++t)
        eventBlockSize[t] = 1 + qualityCount + contextSlots[t == MISMATCH ? 0 : 1] + cycleSlots;
    cellsPerReadGroup = eventBlockSize[0] + eventBlockSize[1] + eventBlockSize[2];
}

size_t AlignQualBase::eventOffset(int event) const {
    size_t off = 0;
    // Blocks lie in event order, so the offset is the sum of the earlier blocks: 0 for event 0,
    // the first two sizes together for event 2.
    for (int t = 0; t < event; ++t) off += (size_t)eventBlockSize[t];
    return off;
}

// ---------------------------------------------------------------------------------------------------------------
// Read-group registry.

int AlignQualBase::registerPlatform(const char* pl, const char* pu) {
    (void)pu;
    if (!pl) return -1;
    int code = platformCode(pl);
    // Code 1 is a platform that is recognised but handled like an unknown one. Neither is stored
    // in platformCodes, so the const getRGId later builds the same kind of key for it as
    // registration did.
    if (code < 0 || code == 1) {
        fprintf(stderr, "Warning: Unsupported platform: %s, no recalibration will be performed. \n", pl);
        return -1;
    }
    platformCodes[pl] = code;
    return code;
}

void AlignQualBase::getRGId(const char* id, const char* pu, const char* pl) {
    if (!id) throw RuntimeError("Assertion failed: RGName != NULL");
    int code = registerPlatform(pl, pu);
    std::string key;
    // With code 2 the id alone is the key, so each id has its own slot. Otherwise ids whose id and
    // pu give the same key share a slot.
    if (code == 2) {
        key = id;
    } else {
        key = makeReadGroupKey(id, pu);
        // The alias is recorded before the duplicate check, so an id that joins an existing slot
        // is still listed.
        readGroupAliases[key].push_back(id);
    }
    // The first registration of a key decides the slot's platform; later ones leave the entry as
    // it is.
    if (readGroupIndex.count(key)) return;
    // Slots are dense and follow registration order. Entries and tables grow together so that one
    // slot number indexes both.
    int32_t slot = (int32_t)readGroupIndex.size();
    readGroupIndex[key] = slot;
    readGroupEntries.resize((size_t)slot + 1);
    readGroupEntries[(size_t)slot] = {code, key};
    readGroupTables.resize((size_t)slot + 1, nullptr);
}

int AlignQualBase::getRGId(const char* id, const char* pu, const char* pl) const {
    if (!id) throw RuntimeError("Assertion failed: RGName != NULL");
    std::string key;
    // Must choose the key the way the registering form does, or a registered group would not be
    // found. This form writes nothing and gives -1 for an unknown key.
    auto it = pl ? platformCodes.find(pl) : platformCodes.end();
    if (it != platformCodes.end() && it->second == 2)
        key = id;
    else
        key = makeReadGroupKey(id, pu);
    auto k = readGroupIndex.find(key);
    return k == readGroupIndex.end() ? -1 : k->second;
}

// ---------------------------------------------------------------------------------------------------------------
// Merging.

void AlignQualBase::mergeTables(std::vector<QCalDataUnit*>& arrays, bool freeArrays) {
    if (arrays.size() > readGroupTables.size()) readGroupTables.resize(arrays.size(), nullptr);
    for (size_t s = 0; s < arrays.size(); ++s) {
        QCalDataUnit* src = arrays[s];
        if (!src) continue;
        QCalDataUnit*& dst = readGroupTables[s];
        if (dst) {
            // Both arrays must have this state's cellsPerReadGroup, since records are added by
            // position.
            for (int32_t i = 0; i < cellsPerReadGroup; ++i) {
                dst[i].observations += src[i].observations;
                dst[i].errors += src[i].errors;
            }
            if (freeArrays) delete[] src;
        } else {
            // The pointer itself moves, without a copy, so this state owns the array from here on
            // even when freeArrays is false.
            dst = src;
        }
        // The entry is cleared in both cases. A caller that passes freeArrays as false needs its
        // own pointer to the arrays that were added.
        arrays[s] = nullptr;
    }
}

// The other state keeps its slots with null entries, and countRead allocates a new array when it
// next counts into one.
void AlignQualBase::merge(AlignQualBase& other) { mergeTables(other.readGroupTables, true); }

// ---------------------------------------------------------------------------------------------------------------
// Segments of one read.

bool AlignQualBase::readSegments(const Read& r, uint32_t contigLength, Layout& L) {
    using Block = Work::Block;  // reference range (empty for insertions), read start, length
    std::vector<Block>& blocks = work_->blocks;
    blocks.clear();
    L.kind.clear();
    L.len.clear();
    L.gap = false;
    L.cutStart = 0;
    L.readLen = r.len;
    L.leadSoft = L.trailSoft = 0;
    L.leadClip = L.trailClip = false;

    // [ws, we) is the part of the reference span that may be counted. For a mapped pair on
    // opposite strands it is cut where the read runs past its fragment: a forward read at 100-200
    // with isize 60 ends at 160, and a reverse read at 90-190 whose mate starts at 100 begins at
    // 100.
    int64_t ws = r.pos, we = r.end;
    const bool reverse = r.flag & 0x10, mateReverse = r.flag & 0x20;
    if (r.isize != 0 && (r.flag & 0xd) == 0x1 && reverse != mateReverse) {
        if (reverse) {
            if ((int64_t)r.end > (int64_t)r.mpos + 1) ws = std::max(ws, (int64_t)r.mpos);
        } else if ((int64_t)r.pos <= (int64_t)r.mpos + r.isize) {
            we = std::min<int64_t>(we, (int64_t)r.pos + std::llabs((long long)r.isize));
        }
    }
    if (ws >= we) return false;

    // ref and q walk the reference and the read side by side; each operation advances just the
    // ones it consumes. Hard clips and padding move neither.
    int64_t ref = r.pos;
    int32_t q = 0;
    for (int i = 0; i < r.n_cigar; ++i) {
        uint32_t op = cigar_op(r.cigar[i]);
        int32_t n = (int32_t)cigar_oplen(r.cigar[i]);
        switch (op) {
            case BAM_CMATCH:
            case BAM_CEQUAL:
            case BAM_CDIFF: {
                int64_t s = std::max(ref, ws), e = std::min(ref + n, we);
                // The read start shifts by as much as the reference start was cut: 100M at 90 with
                // ws 100 becomes reference 100-190, read offset 10, length 90.
                if (s < e) blocks.push_back({SEG_MATCH, s, e, q + (int32_t)(s - ref), (int32_t)(e - s)});
                ref += n;
                q += n;
                break;
            }
            case BAM_CINS: {
                // An insertion has no reference width, so overlap can't decide whether it stays.
                // At a window edge it is kept if that edge is the read's own end, and dropped
                // where the window cut the read.
                bool inStart = ref > ws || (ref == ws && ws == (int64_t)r.pos);
                bool inEnd = ref < we || (ref == we && we == (int64_t)r.end);
                if (inStart && inEnd) blocks.push_back({SEG_INS, ref, ref, q, n});
                q += n;
                break;
            }
            case BAM_CDEL: {
                int64_t s = std::max(ref, ws), e = std::min(ref + n, we);
                if (s < e) blocks.push_back({SEG_DEL, s, e, q, (int32_t)(e - s)});
                ref += n;
                break;
            }
            // A skip adds no block. The hole it leaves between its neighbours turns into SEG_GAP
            // further down.
            case BAM_CREF_SKIP: ref += n; break;
            case BAM_CSOFT_CLIP: q += n; break;
            default: break;
        }
    }
    if (blocks.empty()) return false;

    // Bases before the first block: a leading soft clip, or cut off when the window start cut into the read.
    const Block& fb = blocks.front();
    if (fb.qs > 0) {
        L.leadClip = true;
        // Starting at r.pos means the earlier bases are a soft clip. Otherwise cutStart takes them
        // all, soft clip included: 5S100M at 90 cut to 100 has its first block at read offset 15,
        // so cutStart is 15 and leadSoft stays 0.
        if (fb.rs == (int64_t)r.pos) L.leadSoft = fb.qs;
        else L.cutStart = fb.qs;
    }
    // Bases after the last block: a trailing soft clip, or cut off when the window end cut the read.
    const Block& lb = blocks.back();
    // A deletion consumes no read bases, so its length must not move the read end.
    int32_t lastQEnd = lb.qs + (lb.kind == SEG_DEL ? 0 : lb.n);
    bool cutEnd = lb.re < (int64_t)r.end;
    if (cutEnd) {
        if (lastQEnd < r.len) L.trailClip = true;
        // Shortening readLen drops the cut bases and any soft clip behind them together. Deletions
        // left at the cut are then removed, as no kept read base follows them.
        L.readLen = lastQEnd;
        while (!blocks.empty() && blocks.back().kind == SEG_DEL) blocks.pop_back();
        if (blocks.empty()) return false;
    } else if (lastQEnd < r.len) {
        L.trailClip = true;
        L.trailSoft = r.len - lastQEnd;
    }

    if (L.leadSoft) {
        L.kind.push_back(SEG_SOFT);
        L.len.push_back(L.leadSoft);
    }
    int64_t prevEnd = -1;
    for (const Block& b : blocks) {
        // Insertions start and end at the same reference position, so they never open a gap.
        // countReads rejects a layout with gap set.
        if (prevEnd >= 0 && b.rs > prevEnd) {
            L.kind.push_back(SEG_GAP);
            L.len.push_back((int32_t)(b.rs - prevEnd));
            L.gap = true;
        }
        L.kind.push_back(b.kind);
        L.len.push_back(b.n);
        prevEnd = b.re;
    }
    if (L.trailSoft) {
        L.kind.push_back(SEG_SOFT);
        L.len.push_back(L.trailSoft);
    }
    // [first, last) covers the aligned segments without the soft clips; the later walks over the
    // layout rely on this range.
    L.first = L.leadSoft ? 1 : 0;
    L.last = L.kind.size() - (L.trailSoft ? 1 : 0);
    L.alignedStart = blocks.front().rs;
    // A leading deletion is not part of the aligned span.
    while (L.first < L.last && (L.kind[L.first] == SEG_DEL || L.kind[L.first] == SEG_GAP)) {
        L.alignedStart += L.len[L.first];
        ++L.first;
    }
    L.alignedEnd = blocks.back().re;
    if (L.first >= L.last) return false;

    // The reference window of the alignment model: room for a leading or trailing insertion.
    int64_t lead = (!L.leadClip && L.kind[L.first] == SEG_INS) ? L.len[L.first] : 0;
    int64_t trail = (!L.trailClip && L.kind[L.last - 1] == SEG_INS) ? L.len[L.last - 1] : 0;
    const int64_t half = 7 / 2;
    // half is 3 by integer division. With an aligned span of 100-200 and an unclipped trailing
    // insertion of 2, the window is 97 to 205. The start is clamped at 0, but the end is left
    // unclamped so that countRead can tell when it passes the contig end.
    L.baqStart = std::max<int64_t>(0, L.alignedStart - half - lead);
    L.baqEndRaw = L.alignedEnd + half + trail;
    (void)contigLength;
    return true;
}

bool AlignQualBase::inspectRead(const Read& r, uint32_t contigLength, int64_t& windowStart, int64_t& windowEnd,
                                int& segments) {
    Layout& L = work_->layout();
    // An empty window is set first, so the early returns leave valid outputs. Going through
    // readSegments as countReads does makes the window reported here match the one counting will
    // use.
    windowStart = 1;
    windowEnd = 0;
    segments = 0;
    if (!readSegments(r, contigLength, L)) return true;
    if (L.gap) return false;
    windowStart = L.baqStart;
    windowEnd = std::min<int64_t>(L.baqEndRaw, contigLength);
    segments = (int)L.kind.size();
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Known sites.

int32_t AlignQualBase::refToReadOffset(const Layout& L, int64_t pos, size_t& seg, int64_t& segRef,
                                       int32_t& segRead) const {
    // seg, segRef and segRead are a cursor that the caller keeps between calls, so positions must
    // not decrease. For 10M2D10M at 100, position 105 gives offset 5 and position 112 gives 10.
    for (; seg < L.last; ++seg) {
        int32_t k = L.kind[seg], n = L.len[seg];
        if (k == SEG_MATCH) {
            if (pos < segRef + n) return segRead + (int32_t)(pos - segRef);
            segRef += n;
            segRead += n;
        } else if (k == SEG_DEL) {
            // A deleted position has no read base and maps to the last one before it: 110 gives 9
            // in the example above. At the read start it is held at 0.
            if (pos < segRef + n) return std::max(segRead - 1, 0);
            segRef += n;
        } else if (k == SEG_INS || k == SEG_SOFT) {
            segRead += n;
        } else {
            fprintf(stderr, "Error: unrecognized CIGAR operator3 %d\n", k);
        }
    }
    return segRead - 1;
}

void AlignQualBase::maskKnownSites(const CountStep& step, const Layout& L, int len) {
    // Relies on countRead having grown the buffers and set readPos and readEnd for this read. Mask
    // offsets count from the first base after the leading clip or cut.
    uint8_t* mask = work_->known.data();
    memset(mask, 0, (size_t)len);
    (void)L;
    for (int i = 0; i < step.intervalCount; ++i) {
        int64_t s = (int64_t)step.windowStart + step.intervals[2 * i];
        int64_t e = (int64_t)step.windowStart + step.intervals[2 * i + 1];
        if (!(s < work_->readEnd && e > work_->readPos)) continue;
        if (!(s < L.alignedEnd && e > L.alignedStart)) continue;
        size_t seg = L.first;
        int64_t segRef = L.alignedStart;
        int32_t segRead = 0;
        // Sites reaching over an end of the aligned span are masked from the first or to the last
        // base. The end is exclusive, hence e - 1: for 10M2D10M at 100, site [109, 113) masks
        // offsets 9 and 10, and site [110, 112), inside the deletion, masks offset 9.
        int32_t a = s <= L.alignedStart ? 0 : refToReadOffset(L, s, seg, segRef, segRead);
        int32_t b = e <= L.alignedEnd ? refToReadOffset(L, e - 1, seg, segRef, segRead) : len - 1;
        a = std::max(a, 0);
        b = std::min(b, len - 1);
        for (int32_t j = a; j <= b; ++j) mask[j] = 1;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Counting.

int AlignQualBase::countReads(const CountStep& step, Read* const* reads, size_t n) {
    Layout& L = work_->layout();
    int counted = 0;
    for (size_t i = 0; i < n; ++i) {
        const Read& r = *reads[i];
        // A read needs a read group with a slot and a supported platform; anything else is passed
        // over without an error.
        if (!r.rg || r.rg->index < 0 || (size_t)r.rg->index >= step.rgSlots->size()) continue;
        int slot = (*step.rgSlots)[(size_t)r.rg->index];
        if (slot < 0 || (size_t)slot >= readGroupEntries.size() || readGroupEntries[(size_t)slot].platform < 0)
            continue;
        if (!readSegments(r, step.contigLength, L) || L.gap) continue;
        counted += countRead(step, r, L, slot);
    }
    return counted;
}

int AlignQualBase::countRead(const CountStep& step, const Read& r, const Layout& L, int slot) {
    Work& w = *work_;
    // off and len select the counted bases, and every per-base array below is indexed from off.
    // 5S90M10S gives off 5 and len 90; the cut 5S100M with cutStart 15 gives off 15 and len 90.
    const int off = L.cutStart + L.leadSoft;
    const int len = L.readLen - L.leadSoft - L.trailSoft - L.cutStart;
    if (len <= 0) return 0;
    // Has to come before any buffer pointer is taken, as growing may move the buffers.
    w.grow((size_t)r.len, (size_t)L.kind.size());
    w.readPos = r.pos;
    w.readEnd = r.end;

    const char* bases = r.getBases() + off;
    const uint8_t* quals = r.quals + off;
    const char* bi = r.getBI();
    const char* bd = r.getBD();
    // The tag is indexed with the same offset as the bases, so its length is checked against the
    // whole read, not the trimmed part.
    if (bi && strlen(bi) != (size_t)r.len)
        throw RuntimeError(formatError("Read %s has BI length not consistent with seq length\n", r.name));
    if (bd && strlen(bd) != (size_t)r.len)
        throw RuntimeError(formatError("Read %s has BD length not consistent with seq length\n", r.name));
    const uint8_t* biq = bi ? (const uint8_t*)bi + off : nullptr;
    const uint8_t* bdq = bd ? (const uint8_t*)bd + off : nullptr;
    const bool reverse = r.flag & 0x10;

    maskKnownSites(step, L, len);

    // Events (one 0/1 flag per base and type).
    int32_t* flags[3] = {w.flags.data(), w.flags.data() + r.len, w.flags.data() + 2 * (size_t)r.len};
    for (int t = 0; t < 3; ++t) memset(flags[t], 0, sizeof(int32_t) * (size_t)len);
    int events[3] = {0, 0, 0};
    // refOffset turns a position relative to windowStart into an index into ref. With ref starting
    // at 900, windowStart 1000 and alignedStart 1010, the index is 10 + 100 = 110.
    const char* refAligned = step.ref + (L.alignedStart - (int64_t)step.windowStart + step.refOffset);
    int32_t rr = 0;
    int64_t rf = 0;
    for (size_t s = L.first; s < L.last; ++s) {
        int32_t k = L.kind[s], n = L.len[s];
        if (k == SEG_MATCH) {
            for (int32_t j = 0; j < n; ++j)
                if (qcalBaseCode[(unsigned char)bases[rr + j]] != qcalBaseCode[(unsigned char)refAligned[rf + j]]) {
                    flags[MISMATCH][rr + j] = 1;
                    ++events[MISMATCH];
                }
            rr += n;
            rf += n;
        } else if (k == SEG_INS) {
            // An indel is charged to the neighbouring base that was sequenced before it: the left
            // one on the forward strand, the right one on the reverse. For 5M2I5M that is offset 4
            // or 7. An insertion with no such neighbour is not flagged.
            if (!reverse && rr > 0) {
                flags[INSERTION][rr - 1] = 1;
                ++events[INSERTION];
                rr += n;
            } else {
                rr += n;
                if (reverse && rr < len) {
                    flags[INSERTION][rr] = 1;
                    ++events[INSERTION];
                }
            }
        } else if (k == SEG_DEL) {
            // The same rule for deletions: 5M2D5M flags offset 4 on a forward read and 5 on a
            // reverse one.
            int32_t b = reverse ? rr : rr - 1;
            if (s != L.first && b >= 0 && b < len) {
                flags[DELETION][b] = 1;
                ++events[DELETION];
            }
            rf += n;
        } else if (k == SEG_SOFT) {
            rr += n;
        } else {
            fprintf(stderr, "Error: unrecognized CIGAR operator1 %d\n", k);
        }
    }

    // Bases that count.
    uint8_t* skip = w.skip.data();
    // Skipped bases stay in the arrays, so offsets hold and neighbours still see them, but the
    // counting loop passes over them.
    for (int i = 0; i < len; ++i)
        skip[i] = w.known[(size_t)i] || quals[i] < minCountedQuality || qcalBaseCode[(unsigned char)bases[i]] == 4;
    // A skipped base is no error, not even through its neighbours: without this, the mismatch of a known variant
    // (or of an N) in an unsure stretch would be shared out as errors to the counted bases around it.
    for (int t = 0; t < 3; ++t)
        for (int i = 0; i < len; ++i)
            if (skip[i]) flags[t][i] = 0;

    // Alignment uncertainty spreads the events.
    const double* errors = nullptr;
    // The totals were taken before flags on skipped bases were cleared, so a read whose events are
    // all skipped still goes through the model and can be dropped by it. Without events, errors
    // stays null and each counted base adds zero error.
    if (events[0] + events[1] + events[2] > 0) {
        bool pastEnd = L.baqEndRaw > (int64_t)step.contigLength;
        // Only reads with events need the model's window, so an event-free read this close to the
        // contig end is still counted.
        if (pastEnd) return 0;
        int64_t wEnd = std::min<int64_t>(L.baqEndRaw, step.contigLength);
        const char* window = step.ref + (L.baqStart - (int64_t)step.windowStart + step.refOffset);
        const int32_t* const fl[3] = {flags[0], flags[1], flags[2]};
        if (computeBAQ(len, quals, bases, window, (int)(wEnd - L.baqStart), L.kind.data() + L.first,
                       L.len.data() + L.first, (int)(L.last - L.first), (int)(L.alignedStart - L.baqStart), 0, len,
                       fl, false, &errors))
            return 0;
    }

    // Covariates.
    int uStart = 0, uLen = 0;
    // The usable range goes to the context keys alone. Bases outside it are still counted in the
    // total, quality and cycle records.
    usableRange(quals, len, args.tail_quality_threshold, uStart, uLen);
    const int kM = args.mismatches_context_size, kI = args.indels_context_size;
    int32_t* ctxM = w.ctxM.data();
    int32_t* ctxI = w.ctxI.data();
    // The value 1 << (2 * k) is the code just past the real contexts: for k = 2 these are 0 to 15
    // and the extra code is 16, which is why contextsPerQuality gives 17.
    computeContextKeys(bases, len, kM, reverse, uStart, uLen, 1 << (2 * kM), ctxM);
    computeContextKeys(bases, len, kI, reverse, uStart, uLen, 1 << (2 * kI), ctxI);
    const bool second = (r.flag & 0x1) && (r.flag & 0x80);
    CycleKeys cyc = computeCycleKeys(bases, len, readGroupEntries[(size_t)slot].platform, second, reverse, minCycle,
                                     maxCycle, maxCycle - minCycle + 1, args.maximum_cycle_value, cycleTable.data(),
                                     w.cycM.data(), w.cycI.data());

    // The array is allocated when the slot's first read gets this far. Every return that drops a
    // read lies above, so a dropped read leaves no partial counts.
    QCalDataUnit*& table = readGroupTables[(size_t)slot];
    if (!table) table = new QCalDataUnit[(size_t)cellsPerReadGroup];

    const size_t cq = (size_t)cyclesPerQuality();
    for (int t = 0; t < kEventCount; ++t) {
        const uint8_t* qs = t == MISMATCH ? quals : t == INSERTION ? biq : bdq;
        const int32_t* ctx = t == MISMATCH ? ctxM : ctxI;
        const int32_t* cy = t == MISMATCH ? cyc.mismatch : cyc.indel;
        const double* e = errors ? errors + (size_t)t * (size_t)len : nullptr;
        // These pointers follow the same layout as qualityIndex, contextIndex and cycleIndex in
        // the header; a change to one has to be made in the other.
        QCalDataUnit* total = table + eventOffset(t);
        QCalDataUnit* qualRec = total + 1;
        QCalDataUnit* ctxRec = qualRec + qualityCount;
        QCalDataUnit* cycRec = ctxRec + contextSlots[t == MISMATCH ? 0 : 1];
        const size_t cpq = (size_t)contextsPerQuality(t);
        int64_t count = 0;
        double sum = 0;
        for (int i = 0; i < len; ++i) {
            if (skip[i]) continue;
            double ei = e ? e[i] : 0.0;
            ++count;
            sum += ei;
            // Without a BI or BD tag, all bases of that event share the default indel quality
            // slot.
            int q = qs ? qs[i] : (t == MISMATCH ? quals[i] : kDefaultIndelSlot);
            // A quality beyond the table has no record of its own, but the base is already in
            // count and sum, so the event total can exceed the sum over the qualities.
            if (q > kMaxQuality) continue;
            int64_t fx = toFixed(ei);
            QCalDataUnit& a = qualRec[q];
            // Records are grouped by quality, then by code: quality 30 with context code 5 and 17
            // codes per quality is record 30 * 17 + 5 = 515.
            QCalDataUnit& b = ctxRec[(size_t)q * cpq + (size_t)ctx[i]];
            QCalDataUnit& c = cycRec[(size_t)q * cq + (size_t)cy[i]];
            ++a.observations, a.errors += fx;
            ++b.observations, b.errors += fx;
            ++c.observations, c.errors += fx;
        }
        total->observations += count;
        // The sum is converted once per read while the other records add converted values base by
        // base, so rounding can make them differ slightly.
        total->errors += toFixed(sum);
    }
    return 1;
}

}  // namespace qcal
