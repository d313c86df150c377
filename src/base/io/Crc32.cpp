/*
 * Computes the CRC-32 of zlib and gzip by zlib, by libdeflate or by carry-less multiplication that
 * folds 64 or 128 bytes a step. The entry points test the processor and the length, give the
 * folding loops a multiple of 16 bytes and let a library finish the tail. All routes yield the
 * same value, so a CRC begun by one can be continued by another. Crc32Buffer gathers small pieces
 * into a block and sends whole blocks through crc32Update.
 */
#include "base/io/Crc32.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TESSARIN_CRC32_CLMUL 1
#endif

// crc32_z takes a size_t length, where zlib's crc32 takes an unsigned int, so a buffer beyond 4
// GiB needs no splitting.
uint32_t crc32Zlib(uint32_t crc, const void* data, size_t length) {
    return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), length));
}

#ifdef TESSARIN_CRC32_CLMUL

// CPUID is asked once and the answer kept. SSE4.1 is needed besides PCLMUL because finishFold ends
// with _mm_extract_epi32.
bool crc32ClmulSupported() {
    static const bool supported = [] {
        unsigned eax, ebx, ecx, edx;
        if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
        return (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSE4_1) != 0;
    }();
    return supported;
}

namespace {

// Folding constants of the bit-reflected CRC-32 polynomial: x^(4*128+32), x^(4*128-32) mod P (4-way fold), the
// same for 8*128 (8-way fold),
// x^(128+32), x^(128-32) mod P (1-way fold), x^64 mod P, and P with its Barrett quotient.
alignas(16) const uint64_t kFold4[2] = {0x0154442bd4, 0x01c6e41596};
alignas(16) const uint64_t kFold8[2] = {0x01e88ef372, 0x014a7fe880};  // 8-way (four 256-bit lanes)
// The first constant of a pair belongs to the low half of a lane. Bits are reflected, so the low
// half holds the earlier bytes, which are the higher powers, and needs the larger exponent.
alignas(16) const uint64_t kFold1[2] = {0x01751997d0, 0x00ccaa009e};
alignas(16) const uint64_t kFold64[2] = {0x0163cd6124, 0x0000000000};
alignas(16) const uint64_t kBarrett[2] = {0x01db710641, 0x01f7011641};

// acc * x^128 + next, reduced with the 1-way constants.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i acc, __m128i next, __m128i k) {
    // Selector 0x00 multiplies the two low halves and 0x11 the two high halves; pairing them
    // otherwise would break the exponents.
    __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

// Folds the whole 16-byte chunks of buf (len is a multiple of 16) into the 128-bit remainder x1, then reduces it
// to the 32-bit CRC register.
__attribute__((target("pclmul,sse4.1"))) inline uint32_t finishFold(__m128i x1, const uint8_t* buf, size_t len) {
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
    while (len >= 16) {
        x1 = fold(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)), k);
        buf += 16;
        len -= 16;
    }

    // 128 -> 64 bits.
    __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    // Multiplies the low half by the second 1-way constant and adds it to the high half, moved
    // down 8 bytes. k must still hold kFold1 here.
    __m128i x = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
    // The lowest 32 bits are multiplied by the kFold64 constant and added to the rest, moved down
    // 4 bytes, which leaves 64 bits to reduce.
    x = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask32);
    x1 = _mm_clmulepi64_si128(x1, k, 0x00);
    x1 = _mm_xor_si128(x1, x);

    // Barrett reduction to 32 bits.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
    // The low 32 bits times the quotient constant (high half of k), cut to 32 bits, tell which
    // multiple of P to add. Adding it clears the low 32 bits, so the CRC stands in element 1.
    x = _mm_and_si128(x1, mask32);
    x = _mm_clmulepi64_si128(x, k, 0x10);
    x = _mm_and_si128(x, mask32);
    x = _mm_clmulepi64_si128(x, k, 0x00);
    x1 = _mm_xor_si128(x1, x);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// The un-conditioned CRC register over a buffer of at least 64 bytes whose length is a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) uint32_t clmulFold(const uint8_t* buf, size_t len, uint32_t crc) {
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
    __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
    // The register goes into the first four bytes of the message, which is how a CRC of earlier
    // data is continued. It must happen before x1 is first folded.
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold4));
    buf += 64;
    len -= 64;

    // Each lane moves 64 bytes ahead and meets the data at its own offset. The low products go to
    // x5 to x8 first because the high products overwrite x1 to x4. For 144 bytes, 64 are loaded,
    // one step takes 64 and finishFold gets the last 16.
    while (len >= 64) {
        __m128i x5 = _mm_clmulepi64_si128(x1, k, 0x00);
        __m128i x6 = _mm_clmulepi64_si128(x2, k, 0x00);
        __m128i x7 = _mm_clmulepi64_si128(x3, k, 0x00);
        __m128i x8 = _mm_clmulepi64_si128(x4, k, 0x00);
        x1 = _mm_clmulepi64_si128(x1, k, 0x11);
        x2 = _mm_clmulepi64_si128(x2, k, 0x11);
        x3 = _mm_clmulepi64_si128(x3, k, 0x11);
        x4 = _mm_clmulepi64_si128(x4, k, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00)));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10)));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20)));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30)));
        buf += 64;
        len -= 64;
    }

    // Fold the four lanes into one.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
    // The lanes hold consecutive 16-byte pieces, so they are joined from the earliest to the
    // latest; another order would give a wrong remainder.
    x1 = fold(x1, x2, k);
    x1 = fold(x1, x3, k);
    x1 = fold(x1, x4, k);
    return finishFold(x1, buf, len);
}

// Lets single functions use these instructions while the rest of the file is compiled for the
// ordinary target. Such code may run only after vpclmulSupported() has returned true.
#define TESSARIN_VPCLMUL __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))

TESSARIN_VPCLMUL inline __m256i load256(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// acc * x^1024 + next in each 128-bit lane.
TESSARIN_VPCLMUL inline __m256i step256(__m256i acc, __m256i next, __m256i k) {
    return _mm256_xor_si256(
        _mm256_xor_si256(_mm256_clmulepi64_epi128(acc, k, 0x00), _mm256_clmulepi64_epi128(acc, k, 0x11)), next);
}

// Folds both lanes of y, low then high, into x.
TESSARIN_VPCLMUL inline __m128i foldLanes(__m128i x, __m256i y, __m128i k) {
    x = fold(x, _mm256_castsi256_si128(y), k);
    return fold(x, _mm256_extracti128_si256(y, 1), k);
}

// The same over a buffer of at least 128 bytes whose length is a multiple of 16, 128 bytes a step in four
// 256-bit registers (each two 128-bit lanes), for processors with the vector carry-less multiply.
TESSARIN_VPCLMUL uint32_t vpclmulFold(const uint8_t* buf, size_t len, uint32_t crc) {
    __m256i y0 = load256(buf), y1 = load256(buf + 32), y2 = load256(buf + 64), y3 = load256(buf + 96);
    // Only the lowest 32 bits of the low lane take the register, as these are the first four bytes
    // of the message.
    y0 = _mm256_xor_si256(y0, _mm256_set_m128i(_mm_setzero_si128(), _mm_cvtsi32_si128(static_cast<int>(crc))));
    // Both lanes of a register get the same pair of constants, since each lane moves ahead by the
    // same 128 bytes.
    const __m256i k = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kFold8)));
    buf += 128;
    len -= 128;
    while (len >= 128) {
        y0 = step256(y0, load256(buf), k);
        y1 = step256(y1, load256(buf + 32), k);
        y2 = step256(y2, load256(buf + 64), k);
        y3 = step256(y3, load256(buf + 96), k);
        buf += 128;
        len -= 128;
    }
    // The eight lanes, in the order of their bytes, into one.
    const __m128i k1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
    __m128i x = fold(_mm256_castsi256_si128(y0), _mm256_extracti128_si256(y0, 1), k1);
    x = foldLanes(x, y1, k1);
    x = foldLanes(x, y2, k1);
    x = foldLanes(x, y3, k1);
    return finishFold(x, buf, len);
}

bool vpclmulSupported() {
    static const bool supported = [] {
        unsigned eax, ebx, ecx, edx;
        // OSXSAVE is tested before xgetbv runs, because that instruction faults where the
        // operating system has not enabled it.
        if (!crc32ClmulSupported() || !__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE)) return false;
        unsigned lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        if ((lo & 6) != 6) return false;  // the OS saves the 256-bit registers
        if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
        return (ebx & bit_AVX2) && (ecx & bit_VPCLMULQDQ);
    }();
    return supported;
}

}  // namespace

// The running value is stored inverted, as in zlib, while the fold works on the bare register,
// hence the ~ on the way in and out. For 150 bytes, 144 are folded and zlib takes the last 6.
// Below 64 bytes clmulFold could not load its four lanes.
uint32_t crc32Clmul(uint32_t crc, const void* data, size_t length) {
    if (!crc32ClmulSupported() || length < 64) return crc32Zlib(crc, data, length);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t chunk = length & ~static_cast<size_t>(15);
    crc = ~clmulFold(p, chunk, ~crc);
    return crc32Zlib(crc, p + chunk, length - chunk);
}

bool crc32VectorSupported() { return vpclmulSupported(); }

uint32_t crc32Block(uint32_t crc, const void* data, size_t length) {
    // From 256 bytes on, vpclmulFold makes at least one full step after its 128-byte load. For 300
    // bytes, 288 are folded: 128 loaded, 128 in one step, 32 in finishFold; libdeflate takes the
    // last 12.
    if (length < 256 || !vpclmulSupported()) return static_cast<uint32_t>(libdeflate_crc32(crc, data, length));
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t chunk = length & ~static_cast<size_t>(15);
    crc = ~vpclmulFold(p, chunk, ~crc);
    return static_cast<uint32_t>(libdeflate_crc32(crc, p + chunk, length - chunk));
}

#else

// On other processors the same functions exist and give the same values through the libraries, so
// callers need no conditional code.
bool crc32ClmulSupported() { return false; }
uint32_t crc32Clmul(uint32_t crc, const void* data, size_t length) { return crc32Zlib(crc, data, length); }
bool crc32VectorSupported() { return false; }
uint32_t crc32Block(uint32_t crc, const void* data, size_t length) {
    return static_cast<uint32_t>(libdeflate_crc32(crc, data, length));
}

#endif

namespace {

// The environment is read at the first call only; a later change of crc32_impl has no effect. Any
// value but exactly "intel" leaves the choice at zlib.
bool useClmul() {
    static const bool chosen = [] {
        const char* impl = getenv("crc32_impl");
        return impl && strcmp(impl, "intel") == 0 && crc32ClmulSupported();
    }();
    return chosen;
}

}  // namespace

uint32_t crc32Update(uint32_t crc, const void* data, size_t length) {
    // Only a CRC that starts from 0 takes the folding route; a continued one with a nonzero value
    // goes to zlib even when folding was chosen.
    if (crc == 0 && useClmul()) return crc32Clmul(crc, data, length);
    return crc32Zlib(crc, data, length);
}

// A crc of 0 is the CRC of no bytes, so final() straight after init() gives 0.
void Crc32Buffer::init() {
    memset(block, 0, sizeof block);
    fill = 0;
    crc = 0;
}

// Between calls fill stays below the block size. A partly filled block is topped up first, which
// keeps the bytes in order; if it is still not full, the call ends there.
void Crc32Buffer::update(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (fill > 0) {
        size_t take = sizeof block - fill;
        if (take > length) take = length;
        memcpy(block + fill, p, take);
        fill += static_cast<uint32_t>(take);
        p += take;
        length -= take;
        if (fill < sizeof block) return;
        crc = crc32Update(crc, block, sizeof block);
        fill = 0;
    }
    // The mask rounds down to whole blocks and relies on a block size that is a power of two.
    // These bytes are summed where they lie, without a copy through block.
    size_t whole = length & ~static_cast<size_t>(sizeof block - 1);
    if (whole) {
        crc = crc32Update(crc, p, whole);
        p += whole;
        length -= whole;
    }
    memcpy(block, p, length);
    fill = static_cast<uint32_t>(length);
}

// Adds the bytes still waiting in block. Clearing fill keeps them from being counted twice, so a
// second call returns the same value. out may be null.
uint32_t Crc32Buffer::final(uint32_t* out) {
    if (fill) crc = crc32Update(crc, block, fill);
    fill = 0;
    if (out) *out = crc;
    return crc;
}
