// Ranking of candidate haplotypes by the region's sequences that only they explain.
#include "algo/assembler/AssemblerBase.h"

#include "algo/assembler/ReadSequenceList.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

// A 4096-bit set of the hashed 8-byte words of a candidate: a sequence with a word outside the set cannot
// occur in the candidate, which rules most pairs out without a search.
using WordSet = std::array<uint64_t, 64>;

inline uint32_t wordHash(const char* p) {
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return (uint32_t)((w * 0x9E3779B97F4A7C15ull) >> 52);
}

void fillWordSet(const char* hap, size_t len, WordSet& set) {
    set.fill(0);
    for (size_t p = 0; p + 8 <= len; p++) {
        const uint32_t h = wordHash(hap + p);
        set[h >> 6] |= 1ull << (h & 63);
    }
}

inline bool inSet(const WordSet& set, const char* p) {
    const uint32_t h = wordHash(p);
    return (set[h >> 6] >> (h & 63)) & 1;
}

}  // namespace

void AssemblerBase::evaluateHaps(const GRAPH::ReadSequenceList& list, const std::vector<const char*>& haps,
                                 std::vector<HapCoverInfo>& out) {
    out.clear();
    const int nHap = (int)haps.size();
    const int nR = (int)list.sequences.size();
    if (nHap == 0) return;
    std::vector<size_t> hapLen(nHap);
    std::vector<WordSet> words(nHap);
    for (int iH = 0; iH < nHap; iH++) {
        hapLen[iH] = strlen(haps[iH]);
        fillWordSet(haps[iH], hapLen[iH], words[iH]);
    }

    // The candidate x sequence table holds either the sequence's weight or 0, so it is kept as the lists of
    // containments: per sequence its candidates in index order, per candidate its sequences.
    std::vector<int32_t> weight(nR, 0);
    std::vector<std::vector<int32_t>> coveringHaps(nR);
    std::vector<std::vector<int32_t>> coveredSeqs(nHap);
    std::vector<int32_t> readCovCnt(nR, 0);
    std::vector<int32_t> supportCnt(nHap, 0);
    for (int iR = 0; iR < nR; iR++) {
        const GRAPH::ReadSequence& s = list.sequences[iR];
        // A sequence without weight would count as covering without ever being released; it explains nothing.
        if (s.count <= 0) continue;
        weight[iR] = s.count;
        const char* needle = s.bases + s.start;
        const size_t len = (size_t)std::max(0, s.stop - s.start);
        // Candidates mostly differ in a few places only: where the sequence sat in the last candidate holding it
        // is tried before a search.
        size_t lastAt = SIZE_MAX;
        for (int iH = 0; iH < nHap; iH++) {
            if (len > hapLen[iH]) continue;
            if (len >= 8 && (!inSet(words[iH], needle) || !inSet(words[iH], needle + (len - 8) / 2) ||
                             !inSet(words[iH], needle + len - 8)))
                continue;
            if (lastAt > hapLen[iH] - len || memcmp(haps[iH] + lastAt, needle, len) != 0) {
                const void* at = memmem(haps[iH], hapLen[iH], needle, len);
                if (!at) continue;
                lastAt = (size_t)((const char*)at - haps[iH]);
            }
            coveringHaps[iR].push_back(iH);
            coveredSeqs[iH].push_back(iR);
            readCovCnt[iR]++;
            supportCnt[iH] += s.count;
        }
    }

    std::vector<int32_t> credit(nHap, 0);
    for (int iR = 0; iR < nR; iR++)
        if (readCovCnt[iR] == 1) credit[coveringHaps[iR][0]] += weight[iR];
    const std::vector<int32_t> initCredit = credit;
    std::vector<char> removed(nHap, 0);

    for (int step = 0; step < nHap; step++) {
        int worst_iH = -1;
        for (int iH = 0; iH < nHap; iH++) {
            if (removed[iH]) continue;
            if (worst_iH < 0 || credit[iH] < credit[worst_iH] ||
                (credit[iH] == credit[worst_iH] && supportCnt[iH] < supportCnt[worst_iH]))
                worst_iH = iH;
        }
        assemblerCheck(worst_iH >= 0, "worst_iH >= 0");
        removed[worst_iH] = 1;
        out.push_back({worst_iH, supportCnt[worst_iH], initCredit[worst_iH], credit[worst_iH], 0});
        for (int32_t iR : coveredSeqs[worst_iH]) {
            if (--readCovCnt[iR] != 1) continue;
            for (int32_t other : coveringHaps[iR])
                if (!removed[other]) {
                    credit[other] += weight[iR];
                    break;
                }
        }
    }
    assemblerCheck((int)out.size() == nHap, "(int)orderedHapCoverInfo.size() == nHap");
    for (int iR = 0; iR < nR; iR++) assemblerCheck(readCovCnt[iR] < 2, "readCovCnt[iR] < 2");

    std::reverse(out.begin(), out.end());
    int32_t cum = 0;
    for (HapCoverInfo& h : out) {
        cum += h.uniqCnt;
        h.cumUniqCnt = cum;
    }
}
