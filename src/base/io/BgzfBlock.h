// BGZF block codec: one gzip member of at most 64 KiB with a "BC" extra subfield giving the member's size.
//
// These functions work on whole blocks in memory and know nothing of streams; BGZFHandle does the I/O.
// Compression takes a libdeflate compressor of the level from a process-wide pool for each block (as many exist
// as blocks were compressed at once), so any thread may call bgzfCompressBlock at any time. Decompression takes a caller-owned decompressor (one per reading handle).
// Errors are returned as BgzfStatus values; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>

struct libdeflate_decompressor;

// Largest block on disk, and the most uncompressed bytes a writer puts in one block (so that even
// incompressible data fits in a block after deflate's stored-block overhead).
constexpr int kBgzfMaxBlockSize = 65536;
constexpr int kBgzfMaxBlockData = 65280;
// Fixed gzip header (12 bytes) plus the "BC" subfield as written by the writers; the 8-byte CRC32/ISIZE trailer.
constexpr int kBgzfHeaderSize = 18;
constexpr int kBgzfFooterSize = 8;
// Bytes needed to read the extra-field length.
constexpr int kBgzfFixedHeaderSize = 12;
// The empty block that ends every BGZF file.
constexpr int kBgzfEofSize = 28;
extern const unsigned char kBgzfEofBlock[kBgzfEofSize];

enum BgzfStatus {
    BgzfOk = 0,
    BgzfBadHeader,  // not a BGZF block header
    BgzfBadData,    // deflate stream, CRC32 or ISIZE wrong
};

// The compression level libdeflate uses for `level`: -1 (and anything below 0) means the default (6); levels
// above libdeflate's maximum are clamped.
int bgzfEffectiveLevel(int level);

// Compresses n <= kBgzfMaxBlockData bytes into one complete block at out (room for kBgzfMaxBlockSize bytes).
// Returns the block's size; -1 when n is too large or memory runs out.
int bgzfCompressBlock(const void* data, size_t n, int level, unsigned char* out);
// The same with the block taking the place of its n bytes of data (block has room for kBgzfMaxBlockSize bytes):
// the compressor's own buffer takes the output first, so that a caller with many blocks in flight holds one
// buffer for each instead of two.
int bgzfCompressBlockInPlace(unsigned char* block, size_t n, int level);

// Checks the first kBgzfFixedHeaderSize bytes of a block; on success stores the extra-field length.
BgzfStatus bgzfCheckFixedHeader(const unsigned char* p, int* xlen);

// Given the fixed header and the xlen bytes of extra field that follow it, finds the "BC" subfield (it may stand
// among other subfields) and stores the block's total size. Sizes too small to hold a block are rejected.
BgzfStatus bgzfBlockSize(const unsigned char* p, int xlen, int* blockSize);

// Decompresses a complete block of blockSize bytes into out (room for kBgzfMaxBlockSize bytes), checking the
// deflate stream, ISIZE and CRC32. Stores the number of bytes produced.
BgzfStatus bgzfInflateBlock(libdeflate_decompressor* d, const unsigned char* block, int blockSize,
                            unsigned char* out, int* outLen);

// ISIZE of a complete block (its uncompressed size as stored in the trailer).
inline uint32_t bgzfBlockIsize(const unsigned char* block, int blockSize) {
    const unsigned char* q = block + blockSize - 4;
    return uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
}
