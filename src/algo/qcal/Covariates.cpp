/*
 * Turns the bases, qualities and platform of a read into integer codes. computeContextKeys takes a
 * range in the form usableRange returns. computeCycleKeys reads the table made by makeCycleTable,
 * which has to be built with the same cycle limits and the same maxCycleValue. Results go into the
 * caller's buffers or point into that table, and nothing is kept between calls.
 */
#include "algo/qcal/Covariates.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/Exception.h"

namespace qcal {

namespace {

constexpr std::array<int32_t, 256> makeBaseCodes() {
    std::array<int32_t, 256> t{};
    for (auto& v : t) v = 4;
    t['A'] = t['a'] = 0;
    t['C'] = t['c'] = 1;
    t['G'] = t['g'] = 2;
    t['T'] = t['t'] = 3;
    t['*'] = 0;
    return t;
}
constexpr std::array<uint8_t, 256> makeComplement() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[(size_t)i] = (uint8_t)i;
    t['A'] = 'T', t['T'] = 'A', t['a'] = 't', t['t'] = 'a';
    t['C'] = 'G', t['G'] = 'C', t['c'] = 'g', t['g'] = 'c';
    return t;
}

}  // namespace

// Constant-initialised through constexpr functions, so static initialisers elsewhere can read both
// tables whatever the order of initialisation.
const std::array<int32_t, 256> qcalBaseCode = makeBaseCodes();
const std::array<uint8_t, 256> qcalComplement = makeComplement();
const char qcalBaseAlphabet[] = "ACGT";

const std::map<std::string, int>& platformMap() {
    static const std::map<std::string, int> map = {
        {"454", 5},     {"CAPILLARY", 8}, {"COMPLETE", 3},   {"DNBSEQ", 3}, {"ELEMENT", 0},
        {"HELICOS", 9}, {"ILLUMINA", 0},  {"IONTORRENT", 6}, {"LS454", 5},  {"PACBIO", 2},
        {"SLX", 0},     {"SOLEXA", 0},    {"SOLID", 1}};
    return map;
}

int platformCode(const char* text) {
    if (!text) return -1;
    std::string upper(text);
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    // The keyword may sit anywhere in the text, so "Illumina HiSeq" gives 0. "LS454" already
    // matches at the entry "454", which carries the same code.
    for (const auto& [keyword, code] : platformMap())
        if (upper.find(keyword) != std::string::npos) return code;
    return -1;
}

// The prefix keeps a unit and an id with the same text apart. An empty but non-null pu still takes
// precedence over id.
std::string makeReadGroupKey(const char* id, const char* pu) {
    return pu ? std::string("PU") + pu : std::string("RG") + (id ? id : "");
}

void usableRange(const uint8_t* quals, int len, int threshold, int& first, int& length) {
    int lo = 0, hi = len - 1;
    while (lo < len && quals[lo] <= threshold) ++lo;
    // Must come before the downward scan, which has no bound of its own and relies on a base above
    // the threshold. With threshold 2, qualities 2 2 30 2 35 2 give first 2 and length 3; the low
    // base inside stays in the range.
    if (lo == len) {
        first = length = 0;
        return;
    }
    while (quals[hi] <= threshold) --hi;
    first = lo;
    length = hi - lo + 1;
}

// The window never reaches outside the usable range, so the k - 1 usable bases at its sequencing
// start get the missing code too. k may be at most 15, or the key no longer fits a non-negative
// int32_t.
void computeContextKeys(const char* bases, int len, int k, bool reverse, int usableStart, int usableLength,
                        int32_t missing, int32_t* out) {
    const int uEnd = usableStart + usableLength;
    for (int i = 0; i < usableStart && i < len; ++i) out[i] = missing;
    for (int i = uEnd; i < len; ++i) out[i] = missing;
    if (usableLength <= 0 || k <= 0) {
        for (int i = usableStart; i < uEnd; ++i) out[i] = missing;
        return;
    }
    if (!reverse) {
        // rolling value: the newest base in the highest two bits
        const int shift = 2 * (k - 1);
        uint32_t value = 0;
        int valid = 0;  // regular bases in a row ending at i
        for (int i = usableStart; i < uEnd; ++i) {
            int32_t c = qcalBaseCode[(unsigned char)bases[i]];
            if (c == 4) {
                valid = 0;
                value = 0;
                out[i] = missing;
                continue;
            }
            // The shift drops the oldest base from the low bits, so no mask is needed. With k = 2,
            // "AC" gives (0 >> 2) | (1 << 2) = 4 at the C.
            value = (value >> 2) | ((uint32_t)c << shift);
            ++valid;
            out[i] = valid >= k ? (int32_t)value : missing;
        }
    } else {
        // the window of i is i .. i+k-1; walk downward so that the complement of base i ends in the highest bits
        uint32_t value = 0;
        int valid = 0;
        const int shift = 2 * (k - 1);
        // Yields the keys a forward walk over the reverse complement would give: with k = 2, a
        // stored "GT" reads as "AC" and gets 4 at the G.
        for (int i = uEnd - 1; i >= usableStart; --i) {
            int32_t c = qcalBaseCode[qcalComplement[(unsigned char)bases[i]]];
            if (c == 4) {
                valid = 0;
                value = 0;
                out[i] = missing;
                continue;
            }
            value = (value >> 2) | ((uint32_t)c << shift);
            ++valid;
            out[i] = valid >= k ? (int32_t)value : missing;
        }
    }
}

std::vector<int32_t> makeCycleTable(int maxCycleValue, int minCycle, int maxCycle) {
    const int C = maxCycleValue > 0 ? maxCycleValue : 0;
    // One past the largest valid key: limits -500 to 500 give keys 0 to 1000 and missing 1001. The
    // missing argument of computeCycleKeys must be this same value, since its results mix table
    // entries with that argument.
    const int32_t missing = maxCycle >= minCycle ? maxCycle - minCycle + 1 : 0;
    auto key = [&](int cycle) { return cycle >= minCycle && cycle <= maxCycle ? cycle - minCycle : missing; };
    std::vector<int32_t> table((size_t)4 * (size_t)C);
    for (int j = 0; j < C; ++j) {
        table[(size_t)j] = key(j + 1);
        table[(size_t)(C + j)] = key(C - j);
        table[(size_t)(2 * C + j)] = key(-(j + 1));
        table[(size_t)(3 * C + j)] = key(-(C - j));
    }
    return table;
}

CycleKeys computeCycleKeys(const char* bases, int len, int platform, bool secondOfPair, bool reverse, int minCycle,
                           int maxCycle, int32_t missing, int maxCycleValue, const int32_t* cycleTable,
                           int32_t* mismatchBuf, int32_t* indelBuf) {
    // Negative codes count as discrete too, including the -1 that platformCode returns for an
    // unknown platform.
    const bool discrete = platform < 4;
    const bool flow = platform >= 5 && platform <= 9;
    if (!discrete && !flow)
        throw InvalidArgument(formatError("the specified platform index %d is not supported", platform));
    // A block of the table holds only maxCycleValue entries; a longer read would run past it, or
    // start before it when reversed.
    if (len > maxCycleValue) {
        char text[256];
        snprintf(text, sizeof text,
                 "Error: cycle %d exceeding the maximum allowed: %d, please use the --cycle_val_max argument to "
                 "increase the maximum allowed value, which will increase the memory consumption",
                 len, maxCycleValue);
        throw InvalidArgument(text);
    }
    if (discrete) {
        const int C = maxCycleValue;
        const int block = (reverse ? 1 : 0) + (secondOfPair ? 2 : 0);
        // Reverse blocks count down to cycle 1 at their end, so the read is aligned to the end of
        // the block. With C = 500 and len = 100 the offset is 400: base 0 gets cycle 100 and base
        // 99 gets cycle 1.
        const int32_t* mm = cycleTable + (size_t)block * (size_t)C + (reverse ? C - len : 0);
        if (len <= 8) {
            for (int i = 0; i < len; ++i) indelBuf[i] = missing;
        } else {
            // The four bases at either end carry no indel cycle; for len 10 only bases 4 and 5
            // keep one.
            for (int i = 0; i < 4; ++i) indelBuf[i] = indelBuf[len - 1 - i] = missing;
            memcpy(indelBuf + 4, mm + 4, sizeof(int32_t) * (size_t)(len - 8));
        }
        return {mm, indelBuf};
    }
    // Flow-cycle platforms: one cycle per flow of T, A, C, G, walked in sequencing order.
    auto key = [&](int cycle) { return cycle >= minCycle && cycle <= maxCycle ? cycle - minCycle : missing; };
    const int step = secondOfPair ? -1 : 1;
    int cycle = step;
    int i = reverse ? len - 1 : 0;
    const int dir = reverse ? -1 : 1;
    auto ended = [&]() { return reverse ? i < 0 : i >= len; };
    static const char kFlow[4] = {'T', 'A', 'C', 'G'};
    // All bases taken in one pass over the four flows share a cycle: "TTAGCA" gets 1 1 1 1 2 3 on
    // a forward first read.
    while (!ended()) {
        for (char f : kFlow)
            while (!ended() && bases[i] == f) {
                mismatchBuf[i] = key(cycle);
                i += dir;
            }
        if (!ended()) {
            cycle += step;
            char b = bases[i];
            // No flow consumes such a byte, lower-case letters included, so it has to be stepped
            // over here or the loop would not end. It shares its cycle with the pass that follows.
            if (b != 'A' && b != 'C' && b != 'G' && b != 'T') {
                mismatchBuf[i] = key(cycle);
                i += dir;
            }
        }
    }
    memcpy(indelBuf, mismatchBuf, sizeof(int32_t) * (size_t)len);
    return {mismatchBuf, indelBuf};
}

}  // namespace qcal
