// Distances between short barcodes read with errors (cell and molecular barcodes), with cheap early exits so that
// a barcode can be compared with every entry of a whitelist.
//
// `BarcodeDistance::compute` is a unit-cost edit distance bounded by `maximum`: once the distance is known to
// exceed it, the result is `maximum` + 1 (so a result above the maximum only says "too far"; every result up to
// it is exact). Equal-length barcodes first try the Hamming count and a base-composition bound (which answers
// `compositionBound` + 1, so callers set it to the maximum); the dangling form lets a few trailing bases of
// either barcode stay unmatched when each one left out lowers the distance.
//
// Everything here is a pure function of its arguments and the fields: safe from any thread. No errors.
#pragma once

#include <array>
#include <cstdint>

// Base code of a byte: A, C, G, T (upper case only) to 0..3, every other byte (lower case and N included) to 4.
inline constexpr std::array<uint8_t, 256> barcodeBaseCode = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = i == 'A' ? 0 : i == 'C' ? 1 : i == 'G' ? 2 : i == 'T' ? 3 : 4;
    return t;
}();

struct BaseComposition {
    int32_t counts[5] = {0, 0, 0, 0, 0};
    // Sum over the five codes of the absolute differences of the counts.
    int32_t distance(const BaseComposition& other) const;
};

// Positions below n where a and b differ; 0 when n <= 0.
int32_t hammingDistance(const char* a, const char* b, int32_t n);
// Adds 1 to counts[code] for every byte of the sequence.
void countBases(const char* seq, int32_t len, int32_t counts[5]);

struct BarcodeDistance {
    static constexpr int32_t kFar = 2147483647;   // "not comparable": different lengths under Hamming only

    // c: equal-length barcodes whose compositions differ by more than 2c are at c + 1 (when prefilter is on).
    int32_t compositionBound = 2;
    // m > 0: results above m are reported as m + 1; m == 0: Hamming distance only; m < 0: no bound.
    int32_t maximum = 2;
    int32_t dangling = 0;
    int32_t prefilter = 1;

    int32_t compute(const char* a, int32_t la, const char* b, int32_t lb) const;
    // With dual set, both barcodes are "first-second": the larger of the two parts' distances, or kFar when
    // either has no '-'. Without it, compute().
    int32_t computeDual(const char* a, int32_t la, const char* b, int32_t lb, bool dual) const;

private:
    int32_t align(const char* a, int32_t la, const char* b, int32_t lb) const;
};
