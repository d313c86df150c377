/*
 * Computes MD5 over input that arrives in pieces of any size. Whole 64-byte blocks are folded into
 * a four-word state straight from the caller's memory, and a shorter rest waits in the object
 * until later bytes complete it or the closing step pads it. Closing resets the state, so one
 * object can take digest after digest.
 */
#include "base/Md5.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Needs s in 1..31, since a shift by 32 would be undefined; kShift stays within 4..23.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// The 16 steps of round R, unrolled so that the function, the word index and the shift are constants.
template <int R>
inline void round16(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t m[16]) {
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
        const int i = 16 * R + j;
        uint32_t f;
        int g;
        if constexpr (R == 0) f = (b & c) | (~b & d), g = j;
        else if constexpr (R == 1) f = (d & b) | (~d & c), g = (5 * j + 1) % 16;
        else if constexpr (R == 2) f = b ^ c ^ d, g = (3 * j + 5) % 16;
        else f = c ^ (b | ~d), g = (7 * j) % 16;
        // The old d must be saved and b read before either is overwritten. The roles rotate by one
        // each step, so after 16 steps, a multiple of four, every name is back in its place for
        // the next round.
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + m[g], kShift[R][j % 4]);
        a = t;
    }
}

void block(uint32_t h[4], const unsigned char* p) {
    uint32_t m[16];
    // Assembling words from bytes, low byte first, gives the same result on any host byte order
    // and needs no alignment of p.
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
               uint32_t(p[4 * i + 3]) << 24;
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    round16<0>(a, b, c, d, m);
    round16<1>(a, b, c, d, m);
    round16<2>(a, b, c, d, m);
    round16<3>(a, b, c, d, m);
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

}  // namespace

void Md5::reset() {
    h_[0] = 0x67452301;
    h_[1] = 0xefcdab89;
    h_[2] = 0x98badcfe;
    h_[3] = 0x10325476;
    length_ = 0;
    npending_ = 0;
}

void Md5::update(const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    length_ += n;
    if (npending_) {
        const size_t take = std::min(n, sizeof pending_ - npending_);
        memcpy(pending_ + npending_, p, take);
        npending_ += take;
        p += take;
        n -= take;
        // Still short of a block: the bytes are kept and npending_ is already right. Past this
        // point the buffer is empty, so the loop below may read directly from p.
        if (npending_ < sizeof pending_) return;
        block(h_, pending_);
        npending_ = 0;
    }
    for (; n >= 64; n -= 64, p += 64) block(h_, p);
    if (n) memcpy(pending_, p, n);
    npending_ = n;
}

void Md5::final(uint8_t out[16]) {
    // The tail, a 1 bit, zeros up to 56 bytes of the last block, and the length in bits.
    unsigned char tail[128] = {};
    if (npending_) memcpy(tail, pending_, npending_);
    tail[npending_] = 0x80;
    // The 0x80 byte and the 8-byte length must fit after the tail. With 55 bytes pending they end
    // exactly at byte 64; with 56 a second block is needed and the length goes to bytes 120..127.
    const size_t last = npending_ < 56 ? 64 : 128;
    const uint64_t bits = length_ * 8;
    for (int i = 0; i < 8; ++i) tail[last - 8 + size_t(i)] = uint8_t(bits >> (8 * i));
    block(h_, tail);
    if (last == 128) block(h_, tail + 64);
    for (int i = 0; i < 16; ++i) out[i] = uint8_t(h_[i / 4] >> (8 * (i % 4)));
    reset();
}

void md5Digest(const void* data, size_t n, uint8_t out[16]) {
    Md5 md5;
    md5.update(data, n);
    md5.final(out);
}
