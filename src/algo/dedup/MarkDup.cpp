// Mate fixing, duplicate marking of one window, optical duplicates, and the score collection pass.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "algo/dedup/DedupImpl.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VcfChunkMerge.h"

GroupFragmentsFn groupFragmentsByGraph = nullptr;

namespace {

// A read without reference length (an unmapped read placed at its mate) counts as one base long, as the
// engine's ranges take it, so that it is counted by the range that writes it.
inline bool counted(const Read* r, int lo, int mid, int hi) {
    return (int64_t)r->pos >= lo && (int64_t)r->pos < hi && std::max<int64_t>(r->end, (int64_t)r->pos + 1) > mid;
}

inline bool chimeric(const Read* r) { return r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid; }

inline LibraryStats* statsOf(std::vector<LibraryStats>& stats, int library) {
    return library >= 0 && (size_t)library < stats.size() ? &stats[(size_t)library] : nullptr;
}

}  // namespace

// ---- mate fixing ----------------------------------------------------------------------------------------------

void fixMateOfPair(MateFixMap& fixes, Read* a, Read* b, int lo, int mid, int hi) {
    Read* r1 = (b->flag & 0x40) ? b : a;
    Read* r2 = r1 == a ? b : a;
    uint16_t f1 = r1->flag, f2 = r2->flag;
    bam_sync_mate_flags(f1, f2);
    const int t = bam_insert_size(r1->tid, r1->flag, r1->pos, r1->end, r2->tid, r2->flag, r2->pos, r2->end);
    if ((f1 != r1->flag || t != r1->isize) && counted(r1, lo, mid, hi)) fixes[r1] = MateFix{f1, t};
    if (f2 == r2->flag && r2->isize == -t) return;
    if (counted(r2, lo, mid, hi)) fixes[r2] = MateFix{f2, -t};
}

void fixMateFromInfo(MateFixMap& fixes, Read* read, int mateFlags, int mateEnd, int lo, int mid, int hi) {
    if (!counted(read, lo, mid, hi)) return;
    uint16_t f = read->flag, mf = (uint16_t)mateFlags;
    bam_sync_mate_flags(f, mf);
    const int t = bam_insert_size(read->tid, read->flag, read->pos, read->end, read->mtid, (uint32_t)(uint16_t)mateFlags,
                                  read->mpos, (uint32_t)mateEnd);
    if (f == read->flag && t == read->isize) return;
    fixes[read] = MateFix{f, t};
}

void fixMate(const DedupOptions& opt, MateInfoBase* mates, int lo, int mid, int hi, const std::list<Read*>& reads,
             uint32_t mask, MateFixMap& fixes) {
    if (reads.empty()) return;
    static TimerStats* const timer = getTimer("fixMate");
    static TimerStats* const pairTimer = getTimer("find_pairEnds");
    ScopedTimer timed(timer);
    std::list<Read*> work;
    for (Read* r : reads)
        if (!(r->flag & mask & 0xffff)) work.push_back(r);
    std::list<Read*> pairs;
    {
        ScopedTimer t(pairTimer);
        extractPairsByMask(work, pairs, 0);
    }
    for (auto it = pairs.begin(); it != pairs.end();) {
        Read* a = *it++;
        Read* b = *it++;
        fixMateOfPair(fixes, a, b, lo, mid, hi);
    }
    for (Read* r : work) {
        if (!counted(r, lo, mid, hi)) continue;
        std::pair<MateInfo*, bool> m = lookupMateInfo(opt, mates, r);
        if (m.second && m.first) fixMateFromInfo(fixes, r, m.first->flags, m.first->end, lo, mid, hi);
    }
}

// ---- optical duplicates ---------------------------------------------------------------------------------------

namespace {

// tile, x and y from the last three colon-separated fields of a name with more than three colons.
bool parseTileXY(const char* name, int& tile, int& x, int& y) {
    if (!name) return false;
    const size_t len = strlen(name);
    if (len < 2) return false;
    int colons = 0;
    const char* third = nullptr;
    for (size_t i = len - 1; i >= 1; --i) {
        if (name[i] == ':') {
            ++colons;
            if (colons == 3) third = name + i + 1;
        }
    }
    if (colons <= 3 || !third) return false;
    return sscanf(third, "%d:%d:%d", &tile, &x, &y) == 3;
}

}  // namespace

int countOpticalDuplicates(const PairInfo* first, int n, int lo, int mid, int hi, int dist) {
    // A pair split over two windows (its mate known from the score file) forms a run in both: the window of
    // its first end (read1 present) counts it, so that each pair counts once.
    const Read* ref = first->read1;
    if (!ref || !counted(ref, lo, mid, hi)) return 0;
    std::map<std::pair<const void*, int16_t>, std::vector<std::pair<int, int>>> groups;
    for (int i = 0; i < n; ++i) {
        const Read* r = first[i].read1 ? first[i].read1 : first[i].read2;
        int tile, x, y;
        if (!r || !parseTileXY(r->name, tile, x, y)) continue;
        groups[{(const void*)r->rg, (int16_t)tile}].emplace_back(x, y);
    }
    int total = 0;
    for (auto& g : groups) {
        if (g.first.second < 0) continue;
        std::vector<std::pair<int, int>>& pts = g.second;
        std::sort(pts.begin(), pts.end());
        std::deque<std::pair<int, int>> edges;
        for (size_t i = 0; i < pts.size(); ++i)
            for (size_t j = i + 1; j < pts.size() && (int64_t)pts[j].first <= (int64_t)pts[i].first + dist; ++j)
                if (std::llabs((int64_t)pts[j].second - pts[i].second) <= dist) edges.emplace_back((int)i, (int)j);
        std::vector<std::vector<int>> comps;
        const int linked = groupConnectedComponents(edges, comps);
        int top = -1;
        for (const auto& e : edges) top = std::max(top, e.second);
        // Vertices above the largest one an edge names stand alone.
        const int components = linked + (int)pts.size() - 1 - top;
        total += (int)pts.size() - components;
    }
    return total;
}

// ---- duplicate marking ----------------------------------------------------------------------------------------

namespace {

struct Ordinals {
    std::unordered_map<const Read*, int> map;
    int of(const Read* r) const {
        auto it = map.find(r);
        return it == map.end() ? 0 : it->second;
    }
};

void swapEnds(PairInfo& p) {
    std::swap(p.pos1, p.pos2);
    p.orient = (uint8_t)(((p.orient & 1) << 1) | ((p.orient >> 1) & 1));
    std::swap(p.read1, p.read2);
}

}  // namespace

void markDup(const DedupOptions& opt, thread_coop* pool, MateInfoBase* mates, int lo, int mid, int hi,
             const std::list<Read*>& reads, uint32_t mask, std::set<Read*>& dups, const std::vector<int>& libraryOf,
             std::vector<LibraryStats>& stats, int opticalDist, std::vector<Histogram>& histograms,
             MateFixMap* fixes) {
    if (reads.empty()) return;
    static TimerStats* const timer = getTimer("markDup");
    static TimerStats* const pairTimer = getTimer("find_pairEnds");
    ScopedTimer timed(timer);

    const int window = reads.front()->tid;

    // Ordinals: the first read at or after mid gets 0.
    Ordinals ord;
    ord.map.reserve(reads.size() * 2);
    int k = 0;
    for (const Read* r : reads) {
        if (r->pos >= (uint32_t)mid) break;
        ++k;
    }
    int next = -k;
    for (const Read* r : reads) ord.map[r] = next++;

    // Counting and candidates.
    std::list<Read*> candidates;
    for (Read* r : reads) {
        if (counted(r, lo, mid, hi)) {
            if (LibraryStats* s = statsOf(stats, libraryOfRead(r, libraryOf))) {
                LibraryStats& st = *s;
                st[kReads] += 1;
                if (chimeric(r)) st[kChimericPaired] += 1;
                if (r->flag & 0x200)
                    st[kQcfail] += 1;
                else if (r->flag & 0x900)
                    st[kSecondarySupplementary] += 1;
                else if (r->flag & 0x4)
                    st[kUnmapped] += 1;
                else if ((r->flag & 0x9) == 0x1)
                    st[kPaired] += 1;
                else
                    st[kUnpaired] += 1;
            }
        }
        if (!(r->extFlag() & mask)) candidates.push_back(r);
    }

    // Pairing.
    std::list<Read*> pairList;
    if (!opt.single_ended) {
        ScopedTimer t(pairTimer);
        const uint32_t pairMask = (fixes || opt.rna) ? 0x900 : 0x8;
        extractPairsByMask(candidates, pairList, pairMask);
    }

    std::vector<PairInfo> pairInfos;
    pairInfos.reserve(pairList.size() / 2 + candidates.size());
    for (auto it = pairList.begin(); it != pairList.end();) {
        Read* a = *it++;
        Read* b = *it++;
        if (fixes) {
            fixMateOfPair(*fixes, a, b, lo, mid, hi);
            const bool ua = a->flag & 4, ub = b->flag & 4;
            if (ua || ub) {
                if (ua && !ub) candidates.push_back(b);
                if (!ua && ub) candidates.push_back(a);
                continue;
            }
        }
        PairInfo p;
        p.library = libraryOfRead(a, libraryOf);
        Read* e1 = a;
        Read* e2 = b;
        const int u1 = unclippedEnd5(a, opt.clip), u2 = unclippedEnd5(b, opt.clip);
        if (u2 < u1) std::swap(e1, e2);
        p.pos1 = e1 == a ? u1 : u2;
        p.pos2 = e1 == a ? u2 : u1;
        p.mateContig = e1->mtid;
        p.score = (int32_t)(readScore(e1) + readScore(e2));
        p.order = ord.of(e1);
        p.orient = (uint8_t)(((e1->flag >> 4) & 1) | (((e2->flag >> 4) & 1) << 1));
        if (opt.rna) getPairRefSkips(e1, e2, p.refSkips);
        p.read1 = e1;
        p.read2 = e2;
        pairInfos.push_back(std::move(p));
    }

    // Lone reads.
    std::vector<Read*> fragments;
    for (Read* r : candidates) {
        if (!(r->flag & 1) || ((r->flag & 8) && !fixes)) {
            fragments.push_back(r);
            continue;
        }
        std::pair<MateInfo*, bool> m = lookupMateInfo(opt, mates, r);
        if (!m.second) {
            fragments.push_back(r);
            continue;
        }
        PairInfo p;
        p.library = libraryOfRead(r, libraryOf);
        p.pos1 = unclippedEnd5(r, opt.clip);
        p.orient = (uint8_t)(((r->flag >> 4) & 1) | (((r->flag >> 5) & 1) << 1));
        p.order = ord.of(r);
        p.mateContig = r->mtid;
        p.read1 = r;
        if (!m.first) {
            if (fixes) {
                if (!(r->flag & 4)) fragments.push_back(r);
                continue;
            }
            p.single = 1;
            p.pos2 = 0;
            if (p.mateContig < window) {
                swapEnds(p);
                p.order = 0;
            }
            p.score = (int32_t)readScore(r);
            if (opt.rna) getReadRefSkips(r, p.refSkips);
            pairInfos.push_back(std::move(p));
            continue;
        }
        const MateInfo& rec = *m.first;
        if (fixes) fixMateFromInfo(*fixes, r, rec.flags, rec.end, lo, mid, hi);
        if (r->flag & 4) continue;
        if (rec.flags & 4) {
            fragments.push_back(r);
            continue;
        }
        if (opt.clip)
            p.pos2 = rec.pos5;
        else
            p.pos2 = (r->flag & 0x20) ? rec.end - 1 : (int)r->mpos;
        if (p.mateContig < window || (p.mateContig == window && p.pos2 < p.pos1)) {
            swapEnds(p);
            p.order = rec.ordinal;
        }
        p.score = (int32_t)(readScore(r) + (uint32_t)rec.score);
        if (opt.rna) {
            getRefSkips(rec.cigar.data(), (int)rec.cigar.size(), r->mpos, p.refSkips);
            mergeRefSkips(r, p.refSkips);
        }
        pairInfos.push_back(std::move(p));
    }

    // Pair duplicates.
    for (PairInfo& p : pairInfos) p.mateContig -= window;
    PairInfoCmp pcmp;
    pcmp.byName = opt.output_dup_read_name ? 1 : 0;
    parallel_sort(pool, pairInfos.begin(), pairInfos.end(), pcmp);
    for (size_t i = 0; i + 1 < pairInfos.size(); ++i)
        if (pairInfos[i].sameGroup(pairInfos[i + 1])) pairInfos[i].dup = 1;

    std::map<int, int> optical;
    std::set<std::tuple<int, uint32_t, int>> endSet;
    int run = 0;
    for (size_t i = 0; i < pairInfos.size(); ++i) {
        const PairInfo& p = pairInfos[i];
        ++run;
        if (p.dup) {
            if (p.read1) dups.insert(p.read1);
            if (p.read2) dups.insert(p.read2);
            continue;
        }
        const PairInfo& firstOfRun = pairInfos[i + 1 - (size_t)run];
        if (opticalDist > 0 && run >= 2) {
            const int n = countOpticalDuplicates(&firstOfRun, run, lo, mid, hi, opticalDist);
            optical[firstOfRun.library] += n;
            if (n > 0 && firstOfRun.library >= 0 && (size_t)firstOfRun.library < histograms.size())
                histograms[(size_t)firstOfRun.library].add(n);
        }
        if (p.read1) endSet.emplace(p.library, (uint32_t)p.pos1, p.orient & 1);
        if (p.read2) endSet.emplace(p.library, (uint32_t)p.pos2, (p.orient >> 1) & 1);
        run = 0;
    }
    for (const auto& kv : optical)
        if (LibraryStats* s = statsOf(stats, kv.first)) (*s)[kOpticalDup] += kv.second;

    // Fragments.
    std::vector<SingleInfo> singles;
    singles.reserve(fragments.size());
    for (Read* r : fragments) {
        SingleInfo s;
        s.library = libraryOfRead(r, libraryOf);
        if (!(r->flag & 1) && opt.coord_tol > 0 && !opt.coord_end5_only) {
            int lead = 0, trail = 0;
            r->getSoftClips(lead, trail);
            s.pos5 = (int)r->pos - lead;
            s.pos3 = (int)r->end - trail;
        } else {
            s.pos5 = unclippedEnd5(r, opt.clip);
            s.pos3 = 0;
        }
        s.reverse = (!opt.single_ended || opt.coord_end5_only) ? (uint8_t)((r->flag >> 4) & 1) : 0;
        if (r->mtid < 0 || (r->flag & 8)) {
            if (endSet.count(std::make_tuple(s.library, (uint32_t)s.pos5, (int)s.reverse))) {
                dups.insert(r);
                continue;
            }
        }
        s.order = ord.of(r);
        s.score = (int32_t)readScore(r);
        s.mateMapped = (r->mtid >= 0 && !(r->flag & 8)) ? 1 : 0;
        s.group = -1;
        if (opt.rna) getReadRefSkips(r, s.refSkips);
        s.read = r;
        singles.push_back(std::move(s));
    }

    SingleInfoCmp scmp;
    scmp.byName = opt.output_dup_read_name ? 1 : 0;
    if (opt.coord_tol > 0) {
        if (!groupFragmentsByGraph) throw RuntimeError("Dedup: coord_tol is not supported");
        groupFragmentsByGraph(singles, scmp.byName, 0, opt.coord_tol, 0, pool);
    } else {
        parallel_sort(pool, singles.begin(), singles.end(), scmp);
        for (size_t i = 0; i + 1 < singles.size(); ++i)
            if (singles[i + 1].sameGroup(singles[i]) && singles[i].mateMapped == 0) singles[i].dup = 1;
    }
    for (const SingleInfo& s : singles)
        if (s.dup) dups.insert(s.read);

    // Duplicate counters of the counted reads.
    for (Read* r : dups) {
        if (!counted(r, lo, mid, hi)) continue;
        LibraryStats* s = statsOf(stats, libraryOfRead(r, libraryOf));
        if (!s) continue;
        (*s)[kDuped] += 1;
        if ((r->flag & 0x9) == 0x1)
            (*s)[kDupedPaired] += 1;
        else
            (*s)[kDupedUnpaired] += 1;
        if (chimeric(r)) (*s)[kDupedChimericPaired] += 1;
    }
}

// ---- score collection -----------------------------------------------------------------------------------------

void collectScores(thread_coop* pool, int lo, int hi, const std::list<Read*>& reads, uint32_t mask,
                   const std::vector<int>& libraryOf, const DedupOptions& opt, VcfLineRecordHelper& sorter,
                   int allMates) {
    (void)libraryOf;
    if (reads.empty()) return;
    const int window = reads.front()->tid;
    std::vector<ScoreRecord> recs;
    recs.reserve(reads.size());
    int order = 0;
    for (Read* r : reads) {
        DupInfo d;
        d.pos5 = unclippedEnd5(r, 1);
        d.mateContig = r->mtid == r->tid ? window : (r->mtid >= 0 ? r->mtid : -1);
        d.orient = (r->flag >> 4) & 3;
        d.order = ++order;
        recs.emplace_back(r, d);
    }
    parallel_sort(pool, recs.begin(), recs.end(), dupInfoLess);

    const bool reduce = opt.score_info_reduce && !allMates;
    std::string line;
    for (size_t i = 0; i < recs.size(); ++i) {
        const Read* r = recs[i].first;
        const DupInfo& d = recs[i].second;
        if ((r->extFlag() & mask) || !(r->flag & 1)) continue;
        const int64_t dist = std::llabs((int64_t)(int32_t)r->pos - (int64_t)(int32_t)r->mpos);
        if ((r->tid == r->mtid || r->tid < 0 || r->mtid < 0) && dist < opt.pair_start_dist_thr) continue;
        if ((int64_t)r->pos < lo || (int64_t)r->pos >= hi) continue;
        // A mate without a contig has no position to carry the line; nothing would ever look it up.
        if (r->mtid < 0 || d.mateContig < 0) continue;
        if (reduce) {
            auto sameKey = [&d](const DupInfo& o) {
                return o.pos5 == d.pos5 && o.mateContig == d.mateContig && o.orient == d.orient;
            };
            const bool before = i > 0 && sameKey(recs[i - 1].second);
            const bool after = i + 1 < recs.size() && sameKey(recs[i + 1].second);
            if (!before && !after) continue;
        }
        const size_t len = formatScoreLine(line, r, d.pos5, readScore(r), d.order);
        sorter.add(d.mateContig, (int)(r->mpos + 1), line.c_str(), (int)len);
    }
}
