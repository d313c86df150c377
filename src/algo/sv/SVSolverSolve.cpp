// SVSolver: the adjacency search between breakend haplotypes, the assignment of mates and the mate notation.
#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <future>
#include <string_view>
#include <unordered_map>

#include "algo/sv/SVSolver.h"
#include "base/Timer.h"
#include "base/thread_coop.h"

namespace {

// pi[i]: length of the longest proper border of p[0..i].
std::vector<int64_t> solverFailureTable(const std::string& p) {
    std::vector<int64_t> pi(p.size(), 0);
    for (size_t i = 1; i < p.size(); ++i) {
        int64_t k = pi[i - 1];
        while (k > 0 && p[i] != p[(size_t)k]) k = pi[(size_t)k - 1];
        if (p[i] == p[(size_t)k]) ++k;
        pi[i] = k;
    }
    return pi;
}

// Every start m in [from, to - |p|] where p occurs in text, increasing, overlaps included.
template <class F>
void solverFindAll(const std::string& p, const std::vector<int64_t>& pi, const std::string& text, int64_t from,
             int64_t to, F&& hit) {
    const int64_t n = (int64_t)p.size();
    // An empty pattern hits every start, to included; solveChunk relies on this when the seed
    // length is 0.
    if (n == 0) {
        for (int64_t m = from; m <= to; ++m) hit(m);
        return;
    }
    int64_t k = 0;
    for (int64_t i = from; i < to; ++i) {
        while (k > 0 && p[(size_t)k] != text[(size_t)i]) k = pi[(size_t)k - 1];
        if (p[(size_t)k] == text[(size_t)i]) ++k;
        if (k == n) {
            hit(i - n + 1);
            // Falling back to the longest border instead of 0 finds overlapping occurrences (AA in
            // AAA hits 0 and 1) and keeps k below n for the next read of p[k].
            k = pi[(size_t)k - 1];
        }
    }
}

}  // namespace

// The seed texts are views into haplotypes held by the breakend map, and rank goes by address, so
// the index is good only while the map keeps those entries.
struct SVSolver::SeedIndex {
    std::vector<const Breakend*> order;                 // map order
    std::unordered_map<const Breakend*, uint32_t> rank;
    // seed text -> (rank of the breakend, start in its haplotype), in rank and position order
    std::unordered_map<std::string_view, std::vector<std::pair<uint32_t, uint32_t>>> at;
};

// Tries each b1 against itself and the breakends after it, so a pair is met once. A stretch at
// b1's junction end is reverse complemented and looked up in b2, and each occurrence is then
// checked over the whole overlap of the two haplotypes.
void SVSolver::solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator first,
                          BreakendMap::const_iterator last) const {
    const int64_t seedLen = (int64_t)std::min((uint64_t)min_match, (uint64_t)max_seed_len);
    ScopedTimer timer(getTimer("svsolver_solve"));
    for (auto i1 = first; i1 != last; ++i1) {
        const Breakend& b1 = i1->first;
        const std::string& hap1 = b1.hap;
        assert(hap1.size() >= (size_t)seedLen && "b1.hap.size() >= seed_len");
        const int64_t ins1 = std::max<int64_t>(b1.insertLength(), 0);
        const int64_t refInSeed = seedLen - std::min(seedLen, ins1);
        // The seed ends with the inserted bases, or runs on into the reference when they are too
        // few. For a 20-base seed, 5 inserted bases give seedStart 0 and 15 reference bases; 30
        // give seedStart 10 and none.
        const int64_t seedStart = ins1 - std::min(ins1, seedLen);
        const std::string seed = reverseComplement(hap1.substr((size_t)seedStart, (size_t)seedLen));
        const std::vector<int64_t> fail = solverFailureTable(seed);
        const int64_t n1 = (int64_t)hap1.size();
        // The window of b2 and, inside it, the test of one seed occurrence m; false stops b2.
        auto window = [&](const Breakend& b2, int64_t& from, int64_t& to) {
            const int64_t n2 = (int64_t)b2.hap.size();
            const int64_t ins2 = std::max<int64_t>(b2.insertLength(), 0);
            const int64_t skip2 = ins2 - std::min(ins2, (int64_t)max_insertion);
            const int64_t reach = std::min(ins2 + max_overlap, n2);
            // Before clamping to the haplotype, the first start gives ovl = -max_insertion and the
            // last gives ovl = max_overlap. With a 20-base seed, 5 inserted bases in b1, none in
            // b2 and 100 bases in b2's haplotype, the defaults give from 0 and to 55; the last
            // start is 35, where ovl is 50.
            from = skip2 - std::min(refInSeed, skip2);
            to = std::min(reach - std::min(refInSeed, reach) + seedLen, n2);
            return !(from < 0 || to <= from || to - from < seedLen);
        };
        auto occurrence = [&](const Breakend& b2, int64_t m) {
            const std::string& hap2 = b2.hap;
            const int64_t n2 = (int64_t)hap2.size();
            const int64_t ins2 = std::max<int64_t>(b2.insertLength(), 0);
            // An occurrence at m puts base x of hap1 opposite base s - x of hap2; x0 and x1 keep
            // both inside their haplotypes. With seedStart 0, a 20-base seed and m = 2, s is 21,
            // so bases 0 to 21 face bases 21 to 0.
            const int64_t s = seedStart + seedLen - 1 + m;
            const int64_t x0 = std::max<int64_t>(0, s - (n2 - 1));
            const int64_t x1 = std::min<int64_t>(n1 - 1, s);
            // One mismatch anywhere in the overlap rejects this occurrence, but later ones in b2
            // are still tried.
            for (int64_t x = x0; x <= x1; ++x)
                if (hap2[(size_t)(s - x)] != complementBase(hap1[(size_t)x])) return true;
            const int64_t match = std::max<int64_t>(0, x1 - x0 + 1);
            if ((int32_t)match < (int32_t)min_match) return true;
            Adjacency a;
            a.match = (int32_t)match;
            // Positive when both reference sides share bases, negative when -ovl inserted bases
            // belong to neither side. With s = 21, 5 inserted bases in b1 and none in b2, ovl is
            // 17.
            a.ovl = (int32_t)(s + 1 - ins1 - ins2);
            if (a.ovl > 0) {
                a.shift[0] = b1.refShift(a.ovl);
                a.shift[1] = b2.refShift(a.ovl);
            }
            // Two sides of one reference junction only restore the reference.
            if (b1.chrom == b2.chrom && b1.orient != b2.orient && a.shift[0] + a.shift[1] == 0 &&
                (int64_t)b1.pos + a.shift[0] == (int64_t)b2.pos - 1 + 2 * b2.orient)
                return false;
            a.b1 = &b1;
            a.b2 = &b2;
            out.push_back(a);
            return true;
        };
        if (seedIndex && seedLen > 0) {
            const SeedIndex& index = *seedIndex;
            auto hits = index.at.find(std::string_view(seed));
            if (hits == index.at.end()) continue;
            const uint32_t own = index.rank.at(&b1);
            const auto& list = hits->second;
            // The list is in rank order, so starting at b1's own rank leaves out the pairs that
            // earlier breakends cover.
            auto it = std::lower_bound(list.begin(), list.end(), std::make_pair(own, 0u));
            const Breakend* current = nullptr;
            int64_t from = 0, to = 0;
            bool open = false;
            for (; it != list.end(); ++it) {
                const Breakend& b2 = *index.order[it->first];
                if (&b2 != current) {
                    current = &b2;
                    open = window(b2, from, to);
                }
                // The index holds starts for the widest possible window, so each hit must still
                // pass the window of this seed and b2.
                if (!open || (int64_t)it->second < from || (int64_t)it->second + seedLen > to) continue;
                if (!occurrence(b2, (int64_t)it->second)) open = false;
            }
            continue;
        }
        for (auto i2 = i1; i2 != breakends.end(); ++i2) {
            const Breakend& b2 = i2->first;
            int64_t from = 0, to = 0;
            if (!window(b2, from, to)) continue;
            bool open = true;
            // solverFindAll has no way to stop early, so open silences the hits that follow a
            // false.
            solverFindAll(seed, fail, b2.hap, from, to, [&](int64_t m) {
                if (open && !occurrence(b2, m)) open = false;
            });
        }
    }
}

// The index must be complete before the first task starts, since the tasks read it without a lock.
// Mates are given out on this thread once all candidates are gathered and sorted.
void SVSolver::solve() {
    thread_coop* pool = ctx->coop;
    const size_t count = breakends.size();
    const int64_t seedLen = (int64_t)std::min((uint64_t)min_match, (uint64_t)max_seed_len);
    if (seedLen > 0) {
        auto index = std::make_shared<SeedIndex>();
        for (const auto& [b, adj] : breakends) {
            const uint32_t r = (uint32_t)index->order.size();
            index->rank.emplace(&b, r);
            index->order.push_back(&b);
            // every start a window can reach, whatever the seed's reference share
            const int64_t n = (int64_t)b.hap.size();
            const int64_t ins = std::max<int64_t>(b.insertLength(), 0);
            const int64_t skip = ins - std::min(ins, (int64_t)max_insertion);
            const int64_t reach = std::min(ins + max_overlap, n);
            const int64_t lo = skip - std::min(seedLen, skip), hi = std::min(reach + seedLen, n);
            for (int64_t m = std::max<int64_t>(lo, 0); m + seedLen <= hi; ++m)
                index->at[std::string_view(b.hap).substr((size_t)m, (size_t)seedLen)].emplace_back(r, (uint32_t)m);
        }
        seedIndex = index;
    }
    if (!pool || chunk_size <= 0 || count <= (size_t)chunk_size) {
        solveChunk(adjacencies, breakends.begin(), breakends.end());
    } else {
        const size_t chunk = (size_t)chunk_size;
        const size_t tasks = (count + chunk - 1) / chunk;
        std::vector<std::vector<Adjacency>> parts(tasks);
        std::vector<std::future<void>> futures;
        futures.reserve(tasks);
        auto it = breakends.cbegin();
        for (size_t t = 0; t < tasks; ++t) {
            auto stop = it;
            for (size_t k = 0; k < chunk && stop != breakends.cend(); ++k) ++stop;
            std::vector<Adjacency>* part = &parts[t];
            futures.push_back(thread_coop::submit(pool, [this, part, it, stop] { solveChunk(*part, it, stop); }));
            it = stop;
        }
        for (std::future<void>& f : futures) {
            thread_coop::run(pool, 0);
            f.wait();
        }
        // Results are collected only after every task has finished: get rethrows a task's
        // exception, and leaving sooner would destroy parts while other tasks still write to it.
        for (std::future<void>& f : futures) f.get();
        // Joining in chunk order gives the same list as one pass over the whole map.
        for (std::vector<Adjacency>& p : parts) adjacencies.insert(adjacencies.end(), p.begin(), p.end());
    }
    // Candidates equal in match and both breakends keep their discovery order (increasing junction offset).
    std::stable_sort(adjacencies.begin(), adjacencies.end(), [](const Adjacency& a, const Adjacency& b) {
        if (a.match != b.match) return a.match > b.match;
        if (a.b1 != b.b1) return *a.b1 < *b.b1;
        if (a.b2 != b.b2) return *a.b2 < *b.b2;
        return false;
    });
    for (Adjacency& a : adjacencies) {
        if (dump_matches)
            fprintf(stderr, "%d\t%d\t%s:%u:%c\t%d\t%s:%u:%c\t%d\n", a.match, a.ovl, a.b1->chrom.c_str(), a.b1->pos + 1,
                    a.b1->orient ? 'R' : 'L', a.b1->support, a.b2->chrom.c_str(), a.b2->pos + 1,
                    a.b2->orient ? 'R' : 'L', a.b2->support);
        Adjacency*& v1 = breakends.find(*a.b1)->second;
        Adjacency*& v2 = breakends.find(*a.b2)->second;
        // Both breakends must still be free. With A-B matching 80, B-C 60 and C-D 50, A-B is
        // taken, B-C is dropped and C-D is taken. The map now holds the address of a, so the list
        // must not grow or be reordered afterwards.
        if (!v1 && !v2) v1 = v2 = &a;
    }
}

// own must be the map's key itself, not a copy, because it is recognised by address. The text t is
// built reading away from own's junction, and for orient 1 is turned back to the reference strand
// at the end.
std::string SVSolver::mateAlt(const Adjacency& adj, const Breakend& own) const {
    const bool ownIsB1 = &own == adj.b1;
    const Breakend& mate = ownIsB1 ? *adj.b2 : *adj.b1;
    const int64_t insOwn = std::max(own.insertLength(), 0);
    const int64_t insMate = std::max(mate.insertLength(), 0);
    auto piece = [](const std::string& s, int64_t from, int64_t len) {
        if (from < 0) {
            len += from;
            from = 0;
        }
        if (len <= 0 || from >= (int64_t)s.size()) return std::string();
        return s.substr((size_t)from, (size_t)len);
    };
    std::string t;
    if (adj.ovl >= 0) {
        t = piece(own.hap, insOwn, 1);
    } else if (insOwn >= -(int64_t)adj.ovl) {
        // Own's insertion holds all the inserted bases: with 25 of them and ovl -5, t is bases 20
        // to 25, five inserted and one reference base.
        t = piece(own.hap, insOwn + adj.ovl, 1 - (int64_t)adj.ovl);
    } else {
        // The f bases that own lacks come from the mate's insertion, reverse complemented. With 22
        // inserted bases in own, 28 in the mate and ovl -30, f is 8: mate bases 20 to 27, then 23
        // bases of own.
        const int64_t f = -(int64_t)adj.ovl - insOwn;
        t = reverseComplement(piece(mate.hap, insMate - f, f)) + piece(own.hap, 0, insOwn + 1);
    }
    const char bracket = mate.orient == 0 ? '[' : ']';
    // The whole overlap is charged to the mate's position. A mate on chr7 with pos 999, orient 0
    // and shift 2 is written as [chr7:1002[, the extra 1 making it 1-based.
    const int32_t shift = ownIsB1 ? adj.shift[1] : adj.shift[0];
    char buffer[256];
    snprintf(buffer, sizeof buffer, "%c%s:%u%c", bracket, mate.chrom.c_str(),
             (unsigned)((int64_t)mate.pos + shift + 1), bracket);
    return own.orient == 0 ? buffer + t : reverseComplement(t) + buffer;
}
