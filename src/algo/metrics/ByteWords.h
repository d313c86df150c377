// Eight bytes at a time: the word tests the per-read metrics use on quality and base strings.
//
// Each helper reads or tests the eight bytes of one 64-bit word (byte order does not matter for the counts; the
// masks keep each byte in its own place). Exact: no false positives from borrows between bytes.
#pragma once

#include <cstdint>
#include <cstring>

namespace bytewords {

constexpr uint64_t kOnes = 0x0101010101010101ull, kHighBits = 0x8080808080808080ull, kLow7 = ~kHighBits;

inline uint64_t load8(const void* p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

// The top bit of every byte of w that is not zero.
inline uint64_t nonZeroBytes(uint64_t w) { return (((w & kLow7) + kLow7) | w) & kHighBits; }

// The top bit of every byte of w that is zero.
inline uint64_t zeroBytes(uint64_t w) { return ~nonZeroBytes(w) & kHighBits; }

// The top bit of every byte of w equal to c.
inline uint64_t bytesEqual(uint64_t w, uint8_t c) { return zeroBytes(w ^ (kOnes * c)); }

// The top bit of every byte of w that is at least t (1 <= t <= 128).
inline uint64_t bytesAtLeast(uint64_t w, unsigned t) {
    return (((w & kLow7) + kOnes * (128 - t)) | w) & kHighBits;
}

// Number of top bits set in a word of top bits.
inline int countTopBits(uint64_t high) { return (int)(((high >> 7) * kOnes) >> 56); }

// A word of top bits widened to whole bytes of 0xff.
inline uint64_t byteMask(uint64_t high) { return (high >> 7) * 0xff; }

// The sum of the eight bytes.
inline uint64_t byteSum(uint64_t w) {
    const uint64_t pairs = (w & 0x00ff00ff00ff00ffull) + ((w >> 8) & 0x00ff00ff00ff00ffull);
    return (pairs * 0x0001000100010001ull) >> 48;
}

}  // namespace bytewords
