#include "readdata/filters/BarcodeDistance.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

int32_t BaseComposition::distance(const BaseComposition& other) const {
    int32_t d = 0;
    for (int i = 0; i < 5; ++i) d += std::abs(counts[i] - other.counts[i]);
    return d;
}

int32_t hammingDistance(const char* a, const char* b, int32_t n) {
    int32_t h = 0;
    for (int32_t i = 0; i < n; ++i) h += a[i] != b[i];
    return h;
}

void countBases(const char* seq, int32_t len, int32_t counts[5]) {
    for (int32_t i = 0; i < len; ++i) ++counts[barcodeBaseCode[(uint8_t)seq[i]]];
}

int32_t BarcodeDistance::compute(const char* a, int32_t la, const char* b, int32_t lb) const {
    const int32_t m = maximum;
    const bool dang = dangling != 0;
    int32_t h;
    if (m <= 0) {
        if (la != lb) return m == 0 ? kFar : align(a, la, b, lb);
        h = la <= 0 ? 0 : hammingDistance(a, b, la);
        if (m == 0) return h;
    } else {
        if (la != lb) {
            if (!dang && std::abs((int64_t)la - lb) > m) return m + 1;
            return align(a, la, b, lb);
        }
        if (la < 1) return 0;
        h = hammingDistance(a, b, la);
    }
    // Equal lengths with the Hamming count known. Up to two substitutions no alignment does better (plain form).
    if (h <= (dang ? 1 : 2)) return h;
    if (prefilter) {
        // Each edit changes the composition difference by at most 2, so a large difference proves a large distance.
        BaseComposition ca, cb;
        countBases(a, la, ca.counts);
        countBases(b, lb, cb.counts);
        if ((int64_t)2 * compositionBound < ca.distance(cb)) return compositionBound + 1;
    }
    return align(a, la, b, lb);
}

int32_t BarcodeDistance::align(const char* a, int32_t la, const char* b, int32_t lb) const {
    const int32_t m = maximum;
    const bool dang = dangling != 0;
    if (la < 0) la = 0;
    if (lb < 0) lb = 0;
    // Two rows of the table plus, in the dangling form, its last column. Barcodes are short: stay on the stack.
    constexpr int32_t kStack = 128;
    int32_t stackBuf[3 * kStack];
    std::vector<int32_t> heapBuf;
    int32_t* prev;
    int32_t* cur;
    int32_t* lastCol;
    if (lb + 1 <= kStack && la + 1 <= kStack) {
        prev = stackBuf;
        cur = stackBuf + kStack;
        lastCol = stackBuf + 2 * kStack;
    } else {
        heapBuf.resize((size_t)2 * (lb + 1) + (size_t)(la + 1));
        prev = heapBuf.data();
        cur = prev + (lb + 1);
        lastCol = cur + (lb + 1);
    }
    const int32_t w = dang ? (int32_t)std::min<int64_t>(std::min(la, lb) / 2 - 1, (int64_t)m + 2) : 0;
    for (int32_t j = 0; j <= lb; ++j) prev[j] = j;
    lastCol[0] = lb;
    for (int32_t i = 1; i <= la; ++i) {
        cur[0] = i;
        int32_t rowMin = i;
        const char ai = a[i - 1];
        for (int32_t j = 1; j <= lb; ++j) {
            int32_t diag = prev[j - 1] + (ai == b[j - 1] ? 0 : 1);
            int32_t gap = std::min(cur[j - 1], prev[j]) + 1;
            int32_t v = std::min(diag, gap);
            cur[j] = v;
            if (v < rowMin) rowMin = v;
        }
        lastCol[i] = cur[lb];
        // Row minima never decrease, so once one exceeds m every later cell does. The dangling walk also reads
        // the last column back to row la - w: stopping is only sound when those rows are still to come.
        if (m > 0 && rowMin > m && (!dang || ((int64_t)i - 1 <= (int64_t)lb - w && (int64_t)i <= (int64_t)la - w)))
            return m + 1;
        std::swap(prev, cur);
    }
    // prev now holds the last row.
    const int32_t r = prev[lb];
    if (!dang || w <= 0) return r;
    int32_t u = r;
    for (int32_t k = 1; k <= w; ++k) {
        int32_t v = prev[lb - k];
        if (v >= u) break;
        u = v;
    }
    int32_t t = r;
    for (int32_t k = 1; k <= w; ++k) {
        int32_t v = lastCol[la - k];
        if (v >= t) break;
        t = v;
    }
    return std::min(u, t);
}

int32_t BarcodeDistance::computeDual(const char* a, int32_t la, const char* b, int32_t lb, bool dual) const {
    if (!dual) return compute(a, la, b, lb);
    const char* da = la > 0 ? (const char*)memchr(a, '-', (size_t)la) : nullptr;
    const char* db = lb > 0 ? (const char*)memchr(b, '-', (size_t)lb) : nullptr;
    if (!da || !db) return kFar;
    int32_t pa = (int32_t)(da - a), pb = (int32_t)(db - b);
    int32_t first = compute(a, pa, b, pb);
    int32_t second = compute(da + 1, la - pa - 1, db + 1, lb - pb - 1);
    return std::max(first, second);
}
