// CRC-32 (the zlib/gzip polynomial), as CRAM and the archive code check their blocks with.
//
// crc32Update gives exactly zlib's crc32(). Which implementation runs is decided once, at the first call, and
// kept for the life of the process: zlib's, unless the environment variable crc32_impl is "intel", which
// selects a carry-less-multiply (PCLMULQDQ) implementation; that one is used only when the processor offers
// PCLMULQDQ and SSE4.1 and the call starts from crc 0, zlib's otherwise. Thread-safe; never fails.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t crc32Update(uint32_t crc, const void* data, size_t length);

// The two implementations, for tests and benchmarks. crc32Clmul falls back to zlib's when the processor lacks
// the instructions or the input is too short for the folding loop.
uint32_t crc32Zlib(uint32_t crc, const void* data, size_t length);
uint32_t crc32Clmul(uint32_t crc, const void* data, size_t length);
bool crc32ClmulSupported();

// The CRC of whole data blocks (BGZF), as fast as this processor allows: 256-bit carry-less multiplies where
// offered (VPCLMULQDQ with AVX2), libdeflate's otherwise. Same values as crc32Zlib.
uint32_t crc32Block(uint32_t crc, const void* data, size_t length);
bool crc32VectorSupported();

// A CRC-32 accumulator that feeds crc32Update whole 64-byte blocks. Value semantics; one thread at a time.
struct Crc32Buffer {
    uint8_t block[64];
    uint32_t fill;
    uint32_t crc;

    Crc32Buffer() { init(); }
    // Clears the buffer, its fill count and the running CRC.
    void init();
    // Appends bytes; every complete 64-byte block (and any run of whole blocks given at once) is folded in.
    void update(const void* data, size_t length);
    // Folds the buffered tail, resets the fill count and returns the CRC (also stored through out when given).
    uint32_t final(uint32_t* out = nullptr);
};
