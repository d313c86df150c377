// Eight bytes at a time: word tests on byte strings (qualities, bases, text).
//
// Each helper reads or tests the eight bytes of one 64-bit word (byte order does not matter for the counts; the
// masks keep each byte in its own place). Exact: no false positives from borrows between bytes.
#pragma once

#include <bit>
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

// Sixteen bytes at a time, in the compiler's vector types (SSE2 on x86-64). Widening interleaves with zeros,
// which the little-endian lanes read as zero-extended values (a single unpack instruction each).
static_assert(std::endian::native == std::endian::little, "widening reads interleaved bytes as lanes");
typedef uint8_t U8x16 __attribute__((vector_size(16)));
typedef uint16_t U16x8 __attribute__((vector_size(16)));
typedef uint32_t U32x4 __attribute__((vector_size(16)));

inline U8x16 load16(const void* p) {
    U8x16 v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Bytes 0-7 (low) or 8-15 (high) of v as 16-bit lanes.
inline U16x8 widenLow(U8x16 v) {
    const U8x16 z = {};
    return (U16x8)__builtin_shufflevector(v, z, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
}
inline U16x8 widenHigh(U8x16 v) {
    const U8x16 z = {};
    return (U16x8)__builtin_shufflevector(v, z, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
}
// Lanes 0-3 (low) or 4-7 (high) of v as 32-bit lanes.
inline U32x4 widenLow(U16x8 v) {
    const U16x8 z = {};
    return (U32x4)__builtin_shufflevector(v, z, 0, 8, 1, 9, 2, 10, 3, 11);
}
inline U32x4 widenHigh(U16x8 v) {
    const U16x8 z = {};
    return (U32x4)__builtin_shufflevector(v, z, 4, 12, 5, 13, 6, 14, 7, 15);
}

}  // namespace bytewords
