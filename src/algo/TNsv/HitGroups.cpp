// Hit groups, support sums and the second SV stage.
#include "algo/TNsv/HitGroups.h"

#include <cstdio>
#include <memory>
#include <set>

#include "algo/TNsv/BreakendMatch.h"
#include "algo/TNsv/SVSeqUtil.h"
#include "base/ProcessInfo.h"
#include "readdata/genome/Contig.h"

namespace {

// Joins hits that describe one junction into groups, sums read counts over hits and groups, and
// searches a partner for a hit by seed matching. Grouping lays both hits out left to right, packs
// the overlap's parts back into the arena, and links hit and group both ways: the hit holds the
// group index, the group a contig and index. The sums follow those references back to the read
// counts. The partner search walks the contig map forward from its hit and shares the output map
// and the progress counter with other tasks under two separate locks.
std::string referenceSeq(const PointMtStruct& h) {
    const std::string c = UnpackHead(h), a = UnpackTail(h);
    return h.side == 'L' ? c + a : a + c;
}

// Offset of the junction in the string of referenceSeq: with clipLen 30 and anchorLen 70 it is 30
// for side 'L' and 70 otherwise.
unsigned junctionOf(const PointMtStruct& h) { return h.side == 'L' ? h.clipLen : h.anchorLen; }

void repack(PointMtStruct& h, const std::string& before, const std::string& after, WordPool& arena) {
    if (h.side == 'L') PackSeq(h, before, after, arena);
    else PackSeq(h, after, before, arena);
}

}  // namespace

bool GroupMatchingHits(PointMtStruct& a, PointMtStruct& b, std::vector<PMUGroup>& groups, const PointMtRef& refA,
                       const PointMtRef& refB, WordPool& arena) {
    // Two hits that both have a group are left as they are, even when it is the same one, so
    // existing groups are never merged.
    if (a.group >= 0 && b.group >= 0) return false;
    const std::string sa = referenceSeq(a), sb = referenceSeq(b);
    const int ja = (int)junctionOf(a), jb = (int)junctionOf(b);
    std::string b1, a1, b2, a2;
    if (FindClipOverlap(sa, sb, b1, a1, b2, a2, ja, jb, a.side, b.side) != 0) {
        // Second try on the other strand, where the junction offset is mirrored: 30 in a sequence
        // of 100 bases becomes 70.
        const std::string rb = ReverseComplementString(sb);
        if (FindClipOverlap(sa, rb, b1, a1, b2, a2, ja, (int)sb.size() - jb, a.side, b.side) != 0) return false;
        // The parts of b come back on the reverse strand, so what follows the junction there
        // precedes it here. Both are computed before either is assigned, as each needs the other's
        // old value.
        const std::string nb = ReverseComplementString(a2), na = ReverseComplementString(b2);
        b2 = nb;
        a2 = na;
    }
    int16_t g;
    if (a.group >= 0) g = a.group;
    else if (b.group >= 0) g = b.group;
    else {
        // Taken before the append, so it is the index of the group added next. Negative values
        // mean ungrouped.
        g = (int16_t)groups.size();
        groups.emplace_back();
    }
    repack(a, b1, a1, arena);
    // A hit that is already a member must not be listed again, or the sums would count its reads
    // twice.
    if (a.group != g) {
        groups[(size_t)g].members.push_back(refA);
        a.group = g;
    }
    repack(b, b2, a2, arena);
    if (b.group != g) {
        groups[(size_t)g].members.push_back(refB);
        b.group = g;
    }
    return true;
}

namespace {

uint32_t groupSum(const std::vector<PMUGroup>& groups, const HitMap& hits, int g) {
    uint32_t sum = 0;
    for (const PointMtRef& m : groups[(size_t)g].members) {
        auto it = hits.find(m.contig);
        // A member whose contig or index is not in hits adds nothing.
        if (it != hits.end() && m.index < it->second.size()) sum += it->second[m.index].readCount;
    }
    return sum;
}

}  // namespace

uint32_t GroupReadSupport(const std::vector<PMUGroup>& groups, const HitMap& hits, int, const PointMtStruct* hit) {
    if (!hit) return 0;
    return hit->group < 0 ? hit->readCount : groupSum(groups, hits, hit->group);
}

uint32_t GroupsReadSupport(const std::vector<PMUGroup>& groups, const HitMap& hits,
                           const std::vector<const PointMtStruct*>& list) {
    uint32_t sum = 0;
    // The set makes a group count once however many of its hits are listed: an ungrouped hit with
    // 4 reads and two hits of one group with 10 reads give 14.
    std::set<int> seen;
    for (const PointMtStruct* h : list) {
        if (!h) continue;
        if (h->group < 0) sum += h->readCount;
        else seen.insert(h->group);
    }
    for (int g : seen) sum += groupSum(groups, hits, g);
    return sum;
}

std::map<std::string, int> IndexContigsWithHits(const std::vector<Contig>& contigs, std::vector<const Contig*>& out,
                                                const HitPtrMap& hits) {
    std::map<std::string, const Contig*> byName;
    // For a repeated name, emplace keeps the first contig.
    for (const Contig& c : contigs) byName.emplace(c.name, &c);
    std::map<std::string, int> index;
    out.clear();
    for (const auto& [name, list] : hits) {
        auto it = byName.find(name);
        if (it == byName.end()) continue;
        // Numbers follow the name order of hits, not the order of contigs. A name without a contig
        // gets no number, and FindSeedBndsForHit skips its hits.
        index[name] = (int)out.size();
        out.push_back(it->second);
    }
    return index;
}

void AddSvProgress(SVRunContext& run, const char* stage, unsigned long count, unsigned long& progress,
                   unsigned long total, double startTime) {
    std::lock_guard<std::mutex> lock(run.progressMutex);
    const unsigned long before = progress;
    progress += count;
    if (total == 0) return;
    const int oldP = (int)(before * 100 / total), p = (int)(progress * 100 / total);
    // Integer division finds the crossing of a multiple of 5: from 9% to 10% prints (1 < 2), from
    // 10% to 14% does not.
    if (oldP / 5 < p / 5) {
        const double elapsed = getWallTime() - startTime;
        const double remaining = p > 0 ? elapsed / p * (100 - p) : 0;
        fprintf(stderr, "TNsv %s: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem %dMB\n",
                stage, p, elapsed, remaining, (int)(getCurrentMemory() >> 20), (int)(getPeakMemory() >> 20));
    }
}

namespace {

// One buffer per pool thread, kept for the thread's life.
uint64_t* threadBuffer(unsigned long words) {
    thread_local std::unique_ptr<uint64_t[]> buffer;
    thread_local unsigned long size = 0;
    // The buffer only grows, and growing drops its contents; an earlier pointer is valid until the
    // same thread asks for more words.
    if (size < words) {
        buffer.reset(new uint64_t[words]);
        size = words;
    }
    return buffer.get();
}

}  // namespace

void FindSeedBndsForHit(SVRunContext& run, HitPtrMap::const_iterator it, unsigned index,
                        const std::vector<PMUGroup>& groups, const HitPtrMap& all, const SeedStageParams& p,
                        BndMap& out, const std::map<std::string, int>& contigIndex, unsigned long& progress) {
    const PointMtStruct& h = *it->second[index];
    if (!IsHitActive(h, groups) || (int64_t)h.readCount <= (int64_t)p.minSupport) return;
    auto own = contigIndex.find(it->first);
    if (own == contigIndex.end()) return;
    const size_t n = (size_t)h.anchorLen + h.clipLen;
    const unsigned long words = std::max<unsigned long>(p.bufferWords, packedWords(n) + 1);
    uint64_t* buffer = threadBuffer(words);
    uint64_t len1 = 0;
    KmerIndex index1 = BuildKmerIndex(h, p.k, buffer, len1);
    if (n < p.minLength) return;
    // Together with the partner's clipLen below, this requires a match at least as long as the
    // longer of the two clips.
    const unsigned minMatch = std::max<unsigned>(p.minLength, h.clipLen);
    // Base slots left over in the packed words, at 32 per word: 100 bases held in 4 words leave
    // 28.
    const size_t pad = 32 * packedWords(n) - n;
    unsigned long count = 0;
    bool done = false;
    for (auto e = it; e != all.end(); ++e) {
        auto ci = contigIndex.find(e->first);
        if (ci == contigIndex.end()) continue;
        const std::vector<PointMtStruct*>& list = e->second;
        // Starting behind the hit itself keeps it from being paired with itself or with an earlier
        // hit.
        size_t start = e == it ? index + 1 : 0;
        if (done) {
            // Lists passed over after a match still count, so that progress can reach the total.
            count += list.size() - std::min(start, list.size());
            continue;
        }
        for (size_t q = start; q < list.size(); ++q) {
            if (done) {
                count += list.size() - q;
                break;
            }
            ++count;
            PointMtStruct& partner = *list[q];
            if (ci->second == own->second) {
                const int64_t d = std::llabs((int64_t)h.pos - (int64_t)partner.pos);
                // The lower bound is exclusive and the upper inclusive: with the default limits,
                // two hits at the same position are rejected. Hits on different contigs have no
                // distance test.
                if (!((int64_t)p.minDistance < d && d <= (int64_t)p.maxDistance)) continue;
            }
            unsigned start1, start2, total, left, right;
            // Set anew for each partner, so nothing from a failed attempt carries over.
            int offset = p.shift;
            int64_t pos1 = h.side == 'R' ? (int64_t)h.pos - 1 : (int64_t)h.pos;
            const size_t len2 = (size_t)partner.anchorLen + partner.clipLen;
            if (MatchBySeed(buffer, n, partner.bases, len2, partner.seedKeys[0], index1, (unsigned)partner.seedPos, p.k,
                            std::max<unsigned>(minMatch, partner.clipLen), h.anchorLen, p.minExtension, start1, start2,
                            total, left, right, offset, pos1, h.side) != 0)
                continue;
            auto* b = new BNDIndex;
            UnpackJunctionBases(offset, buffer, (int)start1, h.anchorLen, (int)total, h.side == 'L', partner.side == 'R',
                                b->insBases1, b->insBases2, pad);
            // The record points at the hits instead of copying them, so they must outlive the
            // output map.
            b->end1 = const_cast<PointMtStruct*>(&h);
            b->end2 = &partner;
            b->contig1 = (uint32_t)own->second;
            b->contig2 = (uint32_t)ci->second;
            b->pos1 = (uint32_t)pos1;
            b->pos2 = partner.side == 'R' ? partner.pos - 1 : partner.pos;
            b->matchOffset = offset;
            b->rpCount1 = left;
            b->rpCount2 = right;
            {
                std::lock_guard<std::mutex> lock(run.outputMutex);
                out[it->first][index] = std::vector<BNDIndex*>{b};
            }
            // The first match ends the search; the loops run on only to count the rest.
            done = true;
        }
    }
    AddSvProgress(run, "2nd stage", count, progress, p.total, p.startTime);
}
