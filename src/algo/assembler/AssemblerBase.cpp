/*
 * Prepares read clips for assembly by thinning them out, and cleans the assembled haplotypes of
 * their pads afterwards. One way of thinning limits the coverage of each position: downSample2
 * computes keep flags and downSample copies the flagged clips. The other, downSampleEvenly, aims
 * at a total count and spreads it over the read start positions. Both draw from a generator that
 * starts at the same state on every call, so adding, removing or reordering draws changes which
 * reads survive.
 */
#include "algo/assembler/AssemblerBase.h"

#include "algo/assembler/ReadNameTable.h"
#include "base/Exception.h"

#include <algorithm>
#include <cstring>
#include <utility>

// Strips the whole run of Z at either end, whatever its length: ZZACGTZ becomes ACGT with both
// flags set. Haplotypes must arrive with both flags clear, since a flag without a matching pad
// raises an error. One made only of Z is emptied and fails the last check.
void AssemblerBase::handleAnchor(const Haplotype& /*ref*/, std::vector<HaplotypeInfo>& haps) const {
    if (anchorPad == 0) return;
    for (HaplotypeInfo& h : haps) {
        if (!h.bases.empty() && h.bases.front() == 'Z') {
            size_t n = h.bases.find_first_not_of('Z');
            h.bases.erase(0, n == std::string::npos ? h.bases.size() : n);
            h.is_start = true;
        } else {
            ASM_CHECK(!h.is_start);
        }
        if (!h.bases.empty() && h.bases.back() == 'Z') {
            size_t n = h.bases.find_last_not_of('Z');
            h.bases.erase(n == std::string::npos ? 0 : n + 1);
            h.is_end = true;
        } else {
            ASM_CHECK(!h.is_end);
        }
        ASM_CHECK(!h.bases.empty());
    }
}

namespace {

// The minimal standard generator (multiplier 48271, modulus 2^31 - 1), outputs 1 .. 2147483646. The draws are
// spelled out here so that the chosen reads do not depend on the standard library's distributions.
class MinStd {
public:
    uint64_t next() {
        state_ = state_ * 48271 % 2147483647;
        return state_;
    }

    // Uniform integer in [0, r].
    uint64_t uniform(uint64_t r) {
        // The generator has range + 1 distinct outputs. Draws at or above past are repeated so
        // that all results are equally likely: for r = 2, scaling is 715827881 and the top three
        // values are rejected. r + 1 must not exceed range, or scaling becomes 0 and the loop
        // never ends.
        const uint64_t range = 2147483645;
        uint64_t scaling = range / (r + 1);
        uint64_t past = (r + 1) * scaling;
        uint64_t g;
        do g = next() - 1;
        while (g >= past);
        return g / scaling;
    }

    // Shuffles v, drawing two positions per draw where the generator's range allows it.
    template <class T>
    void shuffle(std::vector<T>& v) {
        uint64_t n = v.size();
        if (n <= 1) return;
        // Pairing needs products up to about n * n to fit the generator's range, which holds up to
        // n = 46340. Larger vectors use one draw per position.
        if (2147483645 / n < n) {
            for (uint64_t i = 1; i < n; i++) std::swap(v[i], v[uniform(i)]);
            return;
        }
        uint64_t i = 1;
        // An even n leaves an odd number of positions after the first, so one is swapped alone
        // before the pairs.
        if (n % 2 == 0) {
            std::swap(v[1], v[uniform(1)]);
            i = 2;
        }
        while (i < n) {
            // One draw encodes two independent indexes: the quotient lies in [0, i] and the
            // remainder in [0, i + 1]. With i = 1 and u = 3 they are 1 and 0, so v[1] stays and
            // v[2] swaps with v[0].
            uint64_t u = uniform((i + 1) * (i + 2) - 1);
            std::swap(v[i], v[u / (i + 2)]);
            std::swap(v[i + 1], v[u % (i + 2)]);
            i += 2;
        }
    }

    // Backward Fisher-Yates with rejection of the biased low draws.
    template <class T>
    void shuffleBackward(std::vector<T>& v) {
        for (size_t j = v.size(); j-- > 1;) {
            // The 2147483646 possible outputs rarely divide evenly by m, so the lowest
            // remainder-many are redrawn. For m = 4 those are the outputs 1 and 2.
            uint64_t m = j + 1, x;
            do x = next();
            while (x - 1 < 2147483646 % m);
            std::swap(v[j], v[(x - 1) % m]);
        }
    }

private:
    uint64_t state_ = 1;
};

// Mate of each clip by read name: the first clip of a name waits, the second pairs with it and the name leaves
// the table, so a third clip of the name waits again. -1 for clips without a mate.
std::vector<int64_t> pairByName(const std::vector<ReadClip>& clips) {
    // Links are symmetric: if clips 0, 3 and 7 share a name, 0 and 3 point at each other and 7
    // keeps -1.
    std::vector<int64_t> mate(clips.size(), -1);
    GRAPH::ReadNameTable waiting;
    for (size_t i = 0; i < clips.size(); i++) {
        auto [it, fresh] = waiting.insert(clips[i].read->name, i);
        if (fresh) continue;
        mate[i] = (int64_t)it->second;
        mate[it->second] = (int64_t)i;
        waiting.erase(it);
    }
    return mate;
}

// The clip's reference span cut to [lo, hi), as offsets from lo; false when empty.
bool spanIn(const ReadClip& c, int64_t lo, int64_t hi, int64_t& s, int64_t& e) {
    s = std::max<int64_t>(c.sloc, lo) - lo;
    e = std::min<int64_t>(c.eloc, hi) - lo;
    return s < e;
}

}  // namespace

// Visits positions from the shallowest to the deepest and adds random clips until each has the
// smaller of its own coverage and the limit. A chosen clip counts at every position it covers, so
// positions already satisfied can end up above the limit.
void AssemblerBase::downSample2(const std::vector<ReadClip>& clips, std::vector<bool>& flags,
                                const GenomeLoc& region, int maxCoverage, bool keepMates) {
    size_t n = clips.size();
    flags.assign(n, true);
    // Without the sign test a negative limit would turn into a huge unsigned number and keep
    // everything. Instead it goes on and, in a non-empty region, keeps nothing.
    if (maxCoverage >= 0 && (uint64_t)maxCoverage >= n) return;
    std::fill(flags.begin(), flags.end(), false);

    int64_t lo = region.start, len = std::max<int64_t>(0, (int64_t)region.end - region.start);
    std::vector<int> cov(len, 0);
    std::vector<std::vector<uint32_t>> covering(len);
    for (size_t i = 0; i < n; i++) {
        int64_t s, e;
        if (!spanIn(clips[i], lo, lo + len, s, e)) continue;
        for (int64_t x = s; x < e; x++) {
            cov[x]++;
            covering[x].push_back((uint32_t)i);
        }
    }
    // If no position exceeds the limit, all clips stay, including those outside the region. Past
    // this point such clips can survive only as mates.
    if (std::none_of(cov.begin(), cov.end(), [&](int c) { return c > maxCoverage; })) {
        flags.assign(n, true);
        return;
    }
    std::vector<int> target(len), kept(len, 0);
    for (int64_t x = 0; x < len; x++) target[x] = std::min(maxCoverage, cov[x]);

    std::vector<int64_t> mate;
    if (keepMates) mate = pairByName(clips);

    MinStd rng;
    std::vector<std::pair<int64_t, int>> order(len);
    for (int64_t x = 0; x < len; x++) order[x] = {x, cov[x]};
    // Shuffling before a stable sort leaves positions of equal coverage in random order.
    rng.shuffle(order);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

    auto select = [&](size_t i) {
        flags[i] = true;
        int64_t s, e;
        if (spanIn(clips[i], lo, lo + len, s, e))
            for (int64_t y = s; y < e; y++) kept[y]++;
    };
    for (const auto& [x, c] : order) {
        std::vector<uint32_t>& list = covering[x];
        if (list.empty() || kept[x] >= target[x]) continue;
        rng.shuffle(list);
        for (size_t j = 0; j < list.size() && kept[x] < target[x]; j++) {
            uint32_t i = list[j];
            if (flags[i]) continue;
            select(i);
            if (keepMates && mate[i] >= 0) {
                // Mates are always selected together, so an unselected clip cannot have a selected
                // mate.
                ASM_CHECK(!flags[mate[i]]);
                select((size_t)mate[i]);
            }
        }
    }
    ASM_CHECK(flags.size() == clips.size());
}

void AssemblerBase::downSample(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out,
                               const GenomeLoc& region, int maxCoverage, bool keepMates) {
    std::vector<bool> flags;
    downSample2(clips, flags, region, maxCoverage, keepMates);
    for (size_t i = 0; i < clips.size(); i++)
        if (flags[i]) out.push_back(clips[i]);
}

// Groups clips by start position and gives each group the same cap. The two vectors must be
// distinct, because out is cleared before clips is read.
void AssemblerBase::downSampleEvenly(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out,
                                     const GenomeLoc& region, int factor, int* median,
                                     const GenomeLoc& medianLoc, bool keepMates) {
    out.clear();
    if (clips.empty()) return;
    // A factor of 1 or less makes target equal to the input size, which copies everything and
    // leaves *median untouched.
    size_t target = clips.size() / (size_t)std::max(factor, 1);
    if (target >= clips.size()) {
        out = clips;
        return;
    }
    int64_t s0 = clips[0].read->pos;
    for (const ReadClip& c : clips) s0 = std::min<int64_t>(s0, c.read->pos);
    int64_t nb = (int64_t)region.end - s0;
    // A region that ends before the first read starts keeps nothing; one that ends right at it has one bucket.
    if (nb >= 0) {
        nb = std::max<int64_t>(nb, 1);
        // One bucket per start position from the earliest read to the region's end; reads starting
        // at or after that end share the last bucket.
        std::vector<std::vector<size_t>> buckets(nb);
        for (size_t i = 0; i < clips.size(); i++)
            buckets[std::clamp<int64_t>((int64_t)clips[i].read->pos - s0, 0, nb - 1)].push_back(i);

        std::vector<size_t> sizes(nb);
        for (int64_t b = 0; b < nb; b++) sizes[b] = buckets[b].size();
        std::sort(sizes.begin(), sizes.end());
        // Water level: buckets smaller than the level keep all their clips and leave the rest to the others.
        size_t cap = target / (size_t)nb;
        // Example with target 10 and sizes 1, 2, 8, 9: the cap starts at 2, becomes 9 / 3 = 3
        // after the first bucket, and stays 7 / 2 = 3 after the second. That keeps 1 + 2 + 3 + 3 =
        // 9 clips, the last one being lost to integer division.
        if (sizes[0] < cap && nb > 1) {
            size_t rest = target - sizes[0], m = (size_t)nb - 1, next = 1;
            for (;;) {
                cap = rest / m;
                if (next < sizes.size() && sizes[next] < cap) {
                    rest -= sizes[next++];
                    if (--m == 0) break;
                } else {
                    break;
                }
            }
        }

        MinStd rng;
        for (std::vector<size_t>& b : buckets) {
            if (b.size() > cap) {
                rng.shuffleBackward(b);
                b.resize(cap);
            }
            for (size_t i : b) out.push_back(clips[i]);
        }
        // Brings back every clip whose name survived, so the result may exceed target. Rebuilding
        // from clips also restores input order, which the bucket pass does not preserve.
        if (keepMates) {
            GRAPH::ReadNameTable names;
            for (const ReadClip& c : out) names.insert(c.read->name, 0);
            out.clear();
            for (const ReadClip& c : clips)
                if (names.map.count(c.read->name)) out.push_back(c);
        }
    }
    if (!median || medianLoc.end <= medianLoc.start) return;
    int64_t mlo = medianLoc.start, mlen = (int64_t)medianLoc.end - medianLoc.start;
    std::vector<int> cov(mlen, 0);
    for (const ReadClip& c : out) {
        // Coverage here uses the read's own span, not the clipped one. A read outside the interval
        // gives s >= e and adds nothing.
        int64_t s = std::max<int64_t>(c.read->pos, mlo), e = std::min<int64_t>(c.read->end, mlo + mlen);
        for (int64_t p = s; p < e; p++) cov[p - mlo]++;
    }
    // For an even length this picks the upper middle value: 2, 4, 6, 8 gives 6.
    std::sort(cov.begin(), cov.end());
    *median = cov[mlen / 2];
}
