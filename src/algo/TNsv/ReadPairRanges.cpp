// Connected breakend intervals and read-pair ranges.
#include "algo/TNsv/ReadPairRanges.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/TNsv/PackedSeq.h"
#include "base/Exception.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

namespace {

// Turns pairs of breakends into position windows and matches reads against them. In read-pair mode
// GenerateIntervalsFromConnectedBNDs files one window pair per active breakend pair, keyed by the
// start of the first window; otherwise it scores each pair and writes it at once, consuming its
// hits. CountRangeSupport walks stretches of such a table and raises the counters inside the
// BNDIndex objects, while ClassifyReadPair decides whether a read may be used and reports its
// orientation class, sample and mate position. The windows and look-up ranges are half-open.
void leftWindow(uint32_t p, int rExtra, uint32_t& lo, uint32_t& hi) {
    lo = (int64_t)p - 1 < (int64_t)rExtra + 500 ? 0 : (uint32_t)((int64_t)p - rExtra - 501);
    hi = p + 19;
}

// Reaches mostly upwards from p: 10000 gives 9979 to 10499, where leftWindow with rExtra = 100
// gives 9399 to 10019. For small p the unsigned subtraction would wrap, so lo becomes 0.
void rightWindow(uint32_t p, uint32_t& lo, uint32_t& hi) {
    lo = p > 21 ? p - 21 : 0;
    hi = p + 499;
}

}  // namespace

RPRangeIndex GenerateIntervalsFromConnectedBNDs(const SVRunContext& run, const BndMap& bnds,
                                                std::vector<PMUGroup>& groups, int pairMode, int rExtra,
                                                bool countEnabled, int fullOffset, const QualScore& qs,
                                                double countThreshold, ConnectedBNDCounts& counts, FILE* out,
                                                FAHandle* ref, double filterThreshold, Locus& bndCounter,
                                                const std::vector<const Contig*>& contigs, unsigned& maxWidth) {
    RPRangeIndex table = makeRPRangeIndex();
    maxWidth = 0;
    if (counts.size() < 2) counts.resize(2);
    for (const auto& [contig, byPos] : bnds)
        for (const auto& [pos, list] : byPos)
            for (BNDIndex* b : list) {
                if (!b || !IsHitActive(*b->end1, groups) || !IsHitActive(*b->end2, groups)) continue;
                if (pairMode) {
                    uint32_t lo1, hi1, lo2, hi2;
                    if (b->end1->side == 'L') rightWindow(b->end1->pos, lo1, hi1);
                    else leftWindow(b->end1->pos, rExtra, lo1, hi1);
                    if (b->end2->side == 'R') leftWindow(b->end2->pos, rExtra, lo2, hi2);
                    else rightWindow(b->end2->pos, lo2, hi2);
                    if (hi1 < lo1) throw RuntimeError("UpBound1>=LoBound1");
                    // Row 0 holds pairs with opposite sides, row 1 pairs with equal sides: L with
                    // R gives true != true, so 0, and L with L gives true != false, so 1.
                    const int row = (b->end1->side == 'L') != (b->end2->side == 'R') ? 1 : 0;
                    const int column = b->end1->side == 'L' ? 0 : 1;
                    table[(size_t)row][(size_t)column][b->contig1][lo1].push_back({hi1, lo2, hi2, b});
                    // The table is ordered by window start alone, so the widest first window tells
                    // how far below a position a window covering it may begin.
                    maxWidth = std::max(maxWidth, hi1 - lo1);
                    continue;
                }
                ConsumeHit(*b->end1, groups);
                ConsumeHit(*b->end2, groups);
                const QualRamp* R = qs.ramps;
                // Slots 3 to 5 get constants, as rpCount3 and rpCount4 are not used here. The
                // distance is negated so that closer ends give a larger value: 1000 and 1500 give
                // -500.
                const double f[9] = {std::min(HitMeanMapq(*b->end1), HitMeanMapq(*b->end2)),
                                     (double)std::min(b->end1->anchorLen, b->end2->anchorLen),
                                     (double)std::min(b->rpCount1.load(), b->rpCount2.load()),
                                     0.0,
                                     2147483647.0,
                                     -2147483647.0,
                                     b->contig1 == b->contig2 ? -std::fabs((double)b->pos1 - (double)b->pos2) : -2147483647.0,
                                     (double)std::min(b->end1->readCount, b->end2->readCount),
                                     (double)b->matchOffset};
                double score = 0;
                for (int i = 0; i < 9; ++i) score += i == 8 && fullOffset == 0 ? R[i].apply(f[i]) / 10 : R[i].apply(f[i]);
                // The negated test turns a NaN sum into 0 as well as a negative one.
                if (!(score > 0)) score = 0;
                const char* name1 = contigs[b->contig1]->name;
                const char* name2 = contigs[b->contig2]->name;
                if (countEnabled && QualOf(score) >= QualOf(countThreshold)) {
                    ++counts[b->end1->side == 'L' ? 0 : 1][name1][b->pos1];
                    ++counts[b->end2->side == 'L' ? 0 : 1][name2][b->pos2];
                }
                auto refBase = [&](const char* c, uint32_t p, const PointMtStruct& e) {
                    char base = 0;
                    if (ref && p > 0 && ref->fetch(c, p - 1, p, &base) > 0) return base;
                    return (char)JunctionBase(e);
                };
                unsigned counter = (unsigned)bndCounter;
                WriteBndPair(run, out, b->end1->side == 'L', b->end2->side == 'R', b->insBases1.c_str(),
                             b->insBases2.c_str(), name1, score, filterThreshold, name2, b->pos1, (int)b->pos2,
                             refBase(name1, b->pos1, *b->end1), refBase(name2, b->pos2, *b->end2),
                             (int)b->end1->readCount, b->end1->depth, (int)b->end2->readCount, b->end2->depth, &counter);
                bndCounter = counter;
            }
    return table;
}

// Looks at pos + 1 to pos + pad, cut to lower (included) and upper (excluded); pos = 100 and pad =
// 10 cover 101 to 110. On true, first to last is a non-empty range. On false the iterators may be
// unset or only partly set and must not be used.
bool FindNearbyHits(const HitPosMap& map, HitPosMap::const_iterator& last, HitPosMap::const_iterator& first,
                    unsigned pos, unsigned lower, unsigned upper, unsigned pad) {
    const uint64_t from = std::max<uint64_t>((uint64_t)pos + 1, lower);
    const uint64_t to = std::min<uint64_t>(upper, (uint64_t)pos + pad + 1);
    if (from >= to) return false;
    last = map.lower_bound((uint32_t)to);
    if (last == map.begin()) return false;
    first = map.lower_bound((uint32_t)from);
    return first != last;
}

// Only existence matters, so one lower_bound is enough. winStart 100, winEnd 200 and a pad of 50
// cover 101 to 249, within lower and upper.
bool HasHitsInRange(const HitPosIndex& index, unsigned winStart, unsigned winEnd, unsigned lower, unsigned upper,
                    const unsigned pads[2], int sideClass, unsigned contigIndex) {
    if ((size_t)sideClass >= index.size() || contigIndex >= index[(size_t)sideClass].size()) return false;
    const HitPosMap& m = index[(size_t)sideClass][contigIndex];
    const uint64_t from = std::max<uint64_t>((uint64_t)winStart + 1, lower);
    const uint64_t to = std::min<uint64_t>(upper, (uint64_t)winEnd + pads[sideClass]);
    if (from >= to) return false;
    auto it = m.lower_bound((uint32_t)from);
    return it != m.end() && it->first < to;
}

void CountRangeSupport(const std::vector<std::vector<NotedRange>>& noted, int mateContig, unsigned readPos,
                       unsigned row, bool sampleFlag, int column, unsigned matePos) {
    if (row >= noted.size() || (size_t)column >= noted[row].size()) return;
    const NotedRange& n = noted[row][(size_t)column];
    if (!n.valid) return;
    // Keys are window starts in rising order, so the walk stops at the first one beyond readPos;
    // window ends are not ordered and have to be tested one by one.
    for (auto it = n.first; it != n.last && it->first <= readPos; ++it)
        for (const RPRangeStruct& x : it->second) {
            if (!(readPos < x.hiBound1)) continue;
            BNDIndex& b = *x.bnd;
            if (row == 2) {
                // Row 2 tests the read alone, not its mate. Column 1 raises rpCount1 with
                // sampleFlag set and rpCount3 without it.
                if (sampleFlag) (column != 0 ? b.rpCount1 : b.rpCount2).fetch_add(1);
                else (column != 0 ? b.rpCount3 : b.rpCount4).fetch_add(1);
            } else if ((int)b.contig2 == mateContig && x.loBound2 <= matePos && matePos < x.hiBound2) {
                (sampleFlag ? b.rpCount3 : b.rpCount4).fetch_add(1);
            }
        }
}

namespace {

// The value of one INFO key, or null.
bool infoValue(const std::string& info, const char* key, std::string& out) {
    const size_t n = strlen(key);
    size_t p = 0;
    while (p <= info.size()) {
        size_t e = info.find(';', p);
        if (e == std::string::npos) e = info.size();
        // The '=' test keeps a key from matching the start of a longer one, and the length test
        // keeps p + n inside the entry. In AR=1;TN=0 the key TN is found at p = 5 and gives 0.
        if (e - p > n && info.compare(p, n, key) == 0 && info[p + n] == '=') {
            out = info.substr(p + n + 1, e - p - n - 1);
            return true;
        }
        p = e + 1;
    }
    return false;
}

// The fallback stands for a missing key only; a value that is no number reads as 0 through strtol.
long infoLong(const std::string& info, const char* key, long fallback, bool* present = nullptr) {
    std::string v;
    const bool got = infoValue(info, key, v);
    if (present) *present = got;
    return got ? strtol(v.c_str(), nullptr, 10) : fallback;
}

}  // namespace

// Returns the read's name when it can be used, else null. Outputs are filled step by step, so
// after a null some of them are already changed.
const char* ClassifyReadPair(const Read& r, unsigned lo1, unsigned lo2, unsigned hi, std::string& mateContig,
                             const char* contig, const std::unordered_set<std::string>& filtered, unsigned& pairMode,
                             unsigned& sampleFlag, unsigned& forward, unsigned& pos, unsigned& end, unsigned& matePos,
                             int& mateEnd, const PairEvidenceByName& evidence, int sampleIndex, uint8_t minMapq) {
    pos = r.pos;
    if (r.mapq < minMapq || r.mapq == 255) return nullptr;
    if (!(r.flag & 0x1) || (r.flag & 0x4)) return nullptr;
    if (!(r.pos >= std::max(lo1, lo2) && r.pos < hi)) return nullptr;
    if (r.flag & 0x900) return nullptr;
    if (!r.name || filtered.count(r.name)) return nullptr;
    forward = (r.flag & 0x10) ? 0 : 1;
    const int sample = r.rg ? r.rg->sampleIndex : r.input;
    sampleFlag = sample == sampleIndex ? 1 : 0;
    // With an unmapped mate there is nothing to cross-check: mode 2 is returned without evidence,
    // and mateContig, matePos and mateEnd stay untouched.
    if (r.flag & 0x8) {
        pairMode = 2;
        end = r.end;
        return r.name;
    }
    matePos = r.mpos;
    auto found = evidence.find(r.name);
    if (found == evidence.end()) return nullptr;
    const PairEvidence* rec = nullptr;
    for (const PairEvidence& e : found->second)
        if (e.contig == contig && e.pos == r.pos) {
            if (rec) return nullptr;
            rec = &e;
        }
    if (!rec) return nullptr;
    pairMode = ((rec->flag & 0x10) != 0) == ((r.flag & 0x10) != 0) ? 1 : 0;
    bool havePos = false, haveEnd = false;
    // The fallbacks 4 and -1 equal no value that pairMode or sampleFlag can have here, so a
    // missing AR or TN fails the comparison below.
    const long ar = infoLong(rec->info, "AR", 4), tn = infoLong(rec->info, "TN", -1);
    const long apos = infoLong(rec->info, "aprpos", 2147483647, &havePos);
    const long amapq = infoLong(rec->info, "aprmapq", -1);
    mateEnd = (int)infoLong(rec->info, "aprend", 2147483647, &haveEnd);
    std::string name;
    if (!(ar == (long)pairMode && tn == (long)sampleFlag && amapq >= 0 && havePos && haveEnd && apos == (long)matePos &&
          infoValue(rec->info, "aprrname", name)))
        return nullptr;
    mateContig = name;
    const int c = mateContig.compare(contig);
    // Keeps at most one mate of a pair: the one whose contig name sorts first, or the lower
    // position on the same contig. Mates at 500 and 900 pass only at 500, and equal positions pass
    // for neither. The order is that of strings, so chr10 comes before chr2.
    if (c < 0 || (c == 0 && !(r.pos < matePos))) return nullptr;
    end = r.end;
    return r.name;
}
