/*
 * Turns the observations of one read group into increments on the allele-count record of each
 * position. A list of more than 8 members is first cut by a shuffle whose seed is fixed, the
 * survivors are tallied by base code or indel class, and fileGroup (or fileBaseCounts for the
 * base-only path) adds the tally to totals, family-size totals and one histogram cell. Sampling
 * comes before unusable members are dropped, so a group may be filed with fewer than 8.
 * tallyBaseRun instead counts one read across many positions, and DuplexCount::accumBQ compares
 * two strands' lists over two successive calls.
 */
#include "algo/umi/LocusAlleleFiling.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace UMI_MODEL {

namespace {

constexpr uint64_t kMax32 = 0xffffffffull;

// Uniform draw from 0..m. The 32-bit range is split into m + 1 buckets of s values and draws past
// the last full bucket are repeated, which removes the bias of a plain remainder. For m = 2, s is
// 1431655765 and only r = 4294967295 is redrawn. m must be below kMax32, or s becomes 0 and the
// loop never ends.
uint32_t drawUpTo(std::mt19937& g, uint64_t m) {
    const uint64_t range = m + 1, s = kMax32 / range;
    uint64_t r;
    do r = g();
    while (r >= range * s);
    return (uint32_t)(r / s);
}

// In-place shuffle driven only by n and the generator's state. The number and order of draws
// decide which members get sampled, so changing either changes the training counts.
template <class T>
void shuffleMembers(T* a, uint64_t n, std::mt19937& g) {
    if (n < 2) return;
    // While n * n fits in 32 bits, one draw serves two swaps.
    if (kMax32 / n >= n) {
        uint64_t i = 1;
        // An even n needs an odd number of swaps, so one is done alone and the rest pair up.
        if (n % 2 == 0) {
            std::swap(a[1], a[drawUpTo(g, 1)]);
            i = 2;
        }
        for (; i < n; i += 2) {
            // x splits into two independent indices: x / (i + 2) lies in 0..i and x % (i + 2) in
            // 0..i + 1. With i = 2, x is below 12, and x = 7 swaps a[2] with a[1] and a[3] with
            // itself.
            const uint64_t x = drawUpTo(g, (i + 1) * (i + 2) - 1);
            std::swap(a[i], a[x / (i + 2)]);
            std::swap(a[i + 1], a[x % (i + 2)]);
        }
    } else {
        for (uint64_t i = 1; i < n; ++i) std::swap(a[i], a[drawUpTo(g, i)]);
    }
}

// Both branches apply the same rule, the first 8 of a shuffle seeded 41777; the table merely holds
// the result for sizes up to 256. members must not be out itself, which is overwritten.
template <class T>
const std::vector<T>& pick(const PermutationTable& table, const std::vector<T>& members, std::vector<T>& out) {
    const size_t n = members.size();
    if (n <= 256) {
        const size_t k = std::min<size_t>(n, 8);
        out.resize(k);
        for (size_t j = 0; j < k; ++j) out[j] = members[(size_t)table[n - 1][j]];
        return out;
    }
    out.assign(members.begin(), members.end());
    std::mt19937 g(41777);
    shuffleMembers(out.data(), out.size(), g);
    out.resize(8);
    return out;
}

// Maps an indel length to one of five classes, with long lengths sharing the end classes: -5 gives
// 0, -1 gives 1, 0 gives 2, 1 gives 3 and 7 gives 4.
int classOf(int code) { return std::clamp(code + 2, 0, 4); }

// Steps 5 to 8 of filing one position, after the members were tallied.
void fileGroup(AlleleCount& rec, bool baseMode, const int32_t* counter, int k, int w) {
    if (k == 0) return;
    if (baseMode) {
        rec.base.depth += k;
        rec.base.qualSum += w;
    } else {
        rec.indel.depth += k;
        rec.indel.delCount += counter[0] + counter[1];
        rec.indel.insCount += counter[3] + counter[4];
    }
    // A lone member counts towards depth only; it cannot show agreement or disagreement within a
    // family.
    if (k == 1) return;
    const int kk = std::min(k, 8);
    if (baseMode) {
        rec.base.familyCount[kk - 1] += 1;
        rec.base.familyQualSum[kk - 1] += w;
    } else {
        rec.indel.familyCount[kk - 1] += 1;
    }
    const int major = baseMode ? rec.base.refIndex : rec.indel.refIndex;
    if (major < 0) return;
    const int classes = baseMode ? 4 : 5;
    int empty = 0;
    for (int c = 0; c < classes; ++c) empty += counter[c] == 0;
    int cell = 0;
    // Cell 0 takes the families that fit no other cell. For bases with major 0, counts {5,1,0,0}
    // give familyRow(6) + 1, while {4,1,1,0} leaves only one class empty and stays at 0.
    if (empty >= 2) {
        const int a = major < classes ? counter[major] : 0;
        if (a >= 1) {
            cell = familyRow(kk) + (k - a);
        } else {
            // No member shows the major allele: a family unanimous for another class has all k
            // members missing it, but a split such as {0,3,3,0} remains in cell 0.
            for (int c = 0; c < classes; ++c)
                if (counter[c] == k) cell = familyRow(kk) + k;
        }
    }
    if (baseMode) {
        // A record whose histogram is too short for the cell still keeps the totals added above.
        if ((size_t)cell >= rec.base.hist.size()) return;
        rec.base.hist[(size_t)cell].first += 1;
        rec.base.hist[(size_t)cell].second += w;
    } else {
        if ((size_t)cell >= rec.indel.hist.size()) return;
        rec.indel.hist[(size_t)cell] += 1;
    }
}

}  // namespace

void initRandomPermutations(PermutationTable& table) {
    // Row 0 stays zero, which is the right index for a single member; rows for fewer than 8
    // members keep zeros at the end that pick does not read.
    for (auto& row : table)
        for (int32_t& v : row) v = 0;
    std::vector<int32_t> a;
    for (int n = 2; n <= 256; ++n) {
        a.resize((size_t)n);
        for (int i = 0; i < n; ++i) a[(size_t)i] = i;
        // A fresh generator for each size makes a row depend on n alone, not on the rows built
        // before it.
        std::mt19937 g(41777);
        shuffleMembers(a.data(), (uint64_t)n, g);
        for (int j = 0; j < std::min(n, 8); ++j) table[n - 1][j] = a[(size_t)j];
    }
}

const PermutationTable& randomPermutations() {
    // Built on first use: every run would otherwise pay for it at start-up, whatever its algos.
    static const struct Table {
        PermutationTable rows;
        Table() { initRandomPermutations(rows); }
    } table;
    return table.rows;
}

const std::vector<bq_t>& pickRandomMembers(const PermutationTable& table, const std::vector<bq_t>& members) {
    static thread_local std::vector<bq_t> out;
    return pick(table, members, out);
}

const std::vector<bq_pair_t>& pickRandomMembers(const PermutationTable& table,
                                                const std::vector<bq_pair_t>& members) {
    static thread_local std::vector<bq_pair_t> out;
    return pick(table, members, out);
}

void accumSingleAlleles(LocusAlleleCount& counts, int32_t tid, int n, const uint32_t* positions,
                        const std::vector<std::vector<bq_t>>& lists, bool baseMode, int dim) {
    static thread_local std::vector<int32_t> counter;
    // At least 4 or 5 counters whatever dim is, since fileGroup reads that many classes.
    counter.resize((size_t)std::max(dim, baseMode ? 4 : 5));
    for (int i = 0; i < n && i < (int)lists.size(); ++i) {
        const std::vector<bq_t>& list = lists[(size_t)i];
        if (list.empty()) continue;
        AlleleCount* rec = counts.find(tid, positions[i]);
        if (!rec) continue;
        const std::vector<bq_t>& members = list.size() > 8 ? pickRandomMembers(randomPermutations(), list) : list;
        std::fill(counter.begin(), counter.end(), 0);
        int k = 0, w = 0;
        for (const bq_t& m : members) {
            if (baseMode) {
                // Dropped after sampling and without a replacement, so k can be smaller than the
                // list.
                if (m.value < 0 || m.value > 3) continue;
                counter[(size_t)m.value] += 1;
                k += 1;
                w += 2 * m.qual;
            } else {
                counter[(size_t)classOf(m.value)] += 1;
                k += 1;
            }
        }
        fileGroup(*rec, baseMode, counter.data(), k, w);
    }
}

namespace {

// Kept out of line: the generator's state would otherwise enlarge the frame of every filing call.
__attribute__((noinline)) void pickFromShuffle(const bq_t* list, size_t n, bq_t* chosen) {
    // Needs n of at least 8. The seed and the shuffle match pick, so both filing paths choose the
    // same members.
    static thread_local std::vector<bq_t> all;
    all.assign(list, list + n);
    std::mt19937 g(41777);
    shuffleMembers(all.data(), all.size(), g);
    std::copy(all.begin(), all.begin() + 8, chosen);
}

}  // namespace

void fileBaseMembers(AlleleCount& rec, const bq_t* list, size_t n) {
    if (n == 0) return;
    bq_t chosen[8];
    const bq_t* members = list;
    if (n > 8) {
        if (n <= 256) {
            const PermutationTable& permutations = randomPermutations();
            for (size_t j = 0; j < 8; ++j) chosen[j] = list[(size_t)permutations[n - 1][j]];
        } else {
            pickFromShuffle(list, n, chosen);
        }
        members = chosen;
        n = 8;
    }
    // fileGroup's steps for bases, with the four counts (at most 8 each) as the bytes of one register: counts in
    // an array on the stack were stored and read back at once, and the loads waited for the stores.
    uint32_t packed = 0;
    int k = 0, w = 0;
    for (size_t i = 0; i < n; ++i) {
        const bq_t& m = members[i];
        if (m.value < 0 || m.value > 3) continue;
        // Each code has its own byte, and at most 8 members cannot carry into the next: codes 0,
        // 0, 2 give 0x00010002. The range check above also keeps the shift amount valid.
        packed += 1u << (8 * m.value);
        k += 1;
        w += 2 * m.qual;
    }
    // fileBaseCounts repeats the base half of fileGroup, so a change to one rule has to be made in
    // both.
    fileBaseCounts(rec, packed, k, w);
}

void tallyBaseRun(const char* bases, const uint8_t* quals, int n, int minQual, bool kept, uint32_t* counts,
                  uint16_t* weights, uint16_t* members) {
    // No 8-bit quality can reach such a minimum, and the narrowing below would wrap it to a low
    // one.
    if (minQual > 255) return;
    const uint8_t least = (uint8_t)std::max(minQual, 0);
    int i = 0;
#if defined(__SSE2__)
    // Sixteen bases a step: each base letter gives a mask of its lanes, and the masks of the four letters,
    // interleaved, are the count words' bytes.
    const __m128i a = _mm_set1_epi8('A'), c = _mm_set1_epi8('C'), g = _mm_set1_epi8('G'), t = _mm_set1_epi8('T');
    const __m128i floor = _mm_set1_epi8((char)least), keep = _mm_set1_epi8(kept ? -1 : 0);
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bases + i));
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quals + i));
        const __m128i isA = _mm_cmpeq_epi8(b, a), isC = _mm_cmpeq_epi8(b, c);
        const __m128i isG = _mm_cmpeq_epi8(b, g), isT = _mm_cmpeq_epi8(b, t);
        // SSE2 has no unsigned byte comparison; max(q, floor) == q is the test q >= floor.
        const __m128i good = _mm_cmpeq_epi8(_mm_max_epu8(q, floor), q);
        const __m128i valid = _mm_and_si128(_mm_or_si128(_mm_or_si128(isA, isC), _mm_or_si128(isG, isT)), good);
        const __m128i taken = _mm_and_si128(valid, keep);
        const __m128i lanesA = _mm_and_si128(isA, taken), lanesC = _mm_and_si128(isC, taken);
        const __m128i lanesG = _mm_and_si128(isG, taken), lanesT = _mm_and_si128(isT, taken);
        const __m128i acLo = _mm_unpacklo_epi8(lanesA, lanesC), acHi = _mm_unpackhi_epi8(lanesA, lanesC);
        const __m128i gtLo = _mm_unpacklo_epi8(lanesG, lanesT), gtHi = _mm_unpackhi_epi8(lanesG, lanesT);
        // Interleaving bytes and then 16-bit pairs gives one word per base with A, C, G, T from
        // the lowest byte up, the order the scalar loop's codes must share.
        const __m128i words[4] = {_mm_unpacklo_epi16(acLo, gtLo), _mm_unpackhi_epi16(acLo, gtLo),
                                  _mm_unpacklo_epi16(acHi, gtHi), _mm_unpackhi_epi16(acHi, gtHi)};
        for (int w = 0; w < 4; ++w) {
            __m128i* at = reinterpret_cast<__m128i*>(counts + i + 4 * w);
            // A set mask byte is -1, so subtracting it adds 1: a G turns 0 into 0x00010000.
            _mm_storeu_si128(at, _mm_sub_epi8(_mm_loadu_si128(at), words[w]));
        }
        const __m128i takenQuals = _mm_and_si128(q, taken);
        // Qualities are widened before doubling, so that 200 becomes 400 instead of wrapping in a
        // byte.
        const __m128i halves[2] = {_mm_unpacklo_epi8(takenQuals, zero), _mm_unpackhi_epi8(takenQuals, zero)};
        // Pairing the mask with itself makes a 16-bit -1. It uses valid, not taken, because
        // members also counts reads that are not kept.
        const __m128i seen[2] = {_mm_unpacklo_epi8(valid, valid), _mm_unpackhi_epi8(valid, valid)};
        for (int h = 0; h < 2; ++h) {
            __m128i* w = reinterpret_cast<__m128i*>(weights + i + 8 * h);
            _mm_storeu_si128(w, _mm_add_epi16(_mm_loadu_si128(w), _mm_add_epi16(halves[h], halves[h])));
            __m128i* m = reinterpret_cast<__m128i*>(members + i + 8 * h);
            _mm_storeu_si128(m, _mm_sub_epi16(_mm_loadu_si128(m), seen[h]));
        }
    }
#endif
    // Handles the last bases short of sixteen, or the whole run without SSE2.
    for (; i < n; ++i) {
        const uint8_t code = kBaseCode[(uint8_t)bases[i]];
        if (code > 3 || quals[i] < least) continue;
        members[i] += 1;
        if (!kept) continue;
        counts[i] += 1u << (8 * code);
        weights[i] += (uint16_t)(2 * quals[i]);
    }
}

void accumPairAlleles(LocusAlleleCount& counts, int32_t tid, int n, const uint32_t* positions,
                      const std::vector<std::vector<bq_pair_t>>& lists, bool baseMode, int dim) {
    static thread_local std::vector<int32_t> counter;
    counter.resize((size_t)std::max(dim, baseMode ? 4 : 5));
    for (int i = 0; i < n && i < (int)lists.size(); ++i) {
        const std::vector<bq_pair_t>& list = lists[(size_t)i];
        if (list.empty()) continue;
        AlleleCount* rec = counts.find(tid, positions[i]);
        if (!rec) continue;
        const std::vector<bq_pair_t>& members =
            list.size() > 8 ? pickRandomMembers(randomPermutations(), list) : list;
        std::fill(counter.begin(), counter.end(), 0);
        int k = 0;
        double w = 0;
        for (const bq_pair_t& m : members) {
            // Mates that disagree give no observation, yet they have already used up a place in
            // the sample.
            if (m.value1 != m.value2) continue;
            if (baseMode) {
                if (m.value1 < 0 || m.value1 > 3) continue;
                counter[(size_t)m.value1] += 1;
                k += 1;
                w += 2 * ((double)m.qual1 + (double)m.qual2 + 4.77);
            } else {
                counter[(size_t)classOf(m.value1)] += 1;
                k += 1;
            }
        }
        // Rounded once per family, not per pair: two pairs of qualities 30 and 30 sum to 259.08
        // and file 259, where rounding each would give 260.
        fileGroup(*rec, baseMode, counter.data(), k, (int)std::nearbyint(w));
    }
}

int consensusBase(const std::vector<bq_t>& list, int32_t& score) {
    int count[4] = {0, 0, 0, 0};
    for (const bq_t& e : list)
        if (e.qual != 0 && e.value >= 0 && e.value <= 3) count[e.value] += 1;
    int best = 0;
    for (int c = 1; c < 4; ++c)
        if (count[c] > count[best]) best = c;
    score = 0;
    // An entry with a value outside 0..3 has no vote above but still lowers the score. Bases 0, 0,
    // 2 with qualities 30, 20, 10 give base 0 and score 40.
    for (const bq_t& e : list)
        if (e.qual != 0) score += e.value == best ? e.qual : -(int32_t)e.qual;
    return best;
}

// Works in pairs of calls: the first stores one strand's lists, the second compares them with the
// other strand's and empties the store. Base and indel lists have separate stores, so their calls
// may interleave.
void DuplexCount::accumBQ(const std::vector<std::vector<bq_t>>& vbq, int baseMode, const uint8_t* atLocus) {
    if (strandSplit == 0) return;
    std::vector<std::vector<bq_t>>& S = baseMode ? vbqBase : vbqIndel;
    if (S.empty()) {
        S = vbq;
        return;
    }
    if (S.size() != vbq.size()) assertionFailed(baseMode ? "vbqBase.size() == vbq.size()" : "vbqIndel.size() == vbq.size()");
    for (size_t j = 0; j < S.size(); ++j) {
        const std::vector<bq_t>& a = S[j];
        const std::vector<bq_t>& b = vbq[j];
        // Both strands need at least 3 entries; a null atLocus admits every position.
        if (a.size() < 3 || b.size() < 3 || (atLocus && !atLocus[j])) continue;
        if (baseMode) {
            int32_t sa = 0, sb = 0;
            const int ca = consensusBase(a, sa);
            // Three agreeing entries of quality 20 just reach 60; each dissenting entry subtracts
            // its quality.
            if (sa < 60) continue;
            const int cb = consensusBase(b, sb);
            if (sb < 60) continue;
            counters[BASE_NOBS] += 1;
            if (ca != cb) counters[BASE_NSUB] += 1;
            // Each strand is binned by its own size: 3 goes to bin 0, and 18 or more to bin 15.
            grpCnt()[std::min<size_t>(a.size() - 3, 15)] += 1;
            grpCnt()[std::min<size_t>(b.size() - 3, 15)] += 1;
        } else {
            const int x = a[0].value, y = b[0].value;
            // Unlike bases, where a difference between strands is counted, an indel position
            // counts only when every entry of both strands has one length.
            bool same = x == y;
            for (const bq_t& e : a) same = same && e.value == x;
            for (const bq_t& e : b) same = same && e.value == y;
            if (!same) continue;
            counters[INDEL_NOBS] += 1;
            // Lengths other than 1 and -1 add to the observations alone.
            if (x == 1) counters[INDEL_NINS] += 1;
            if (x == -1) counters[INDEL_NDEL] += 1;
        }
    }
    // The empty store marks that the next call brings a first strand; swapping also releases the
    // memory.
    std::vector<std::vector<bq_t>>().swap(S);
}

}  // namespace UMI_MODEL
