#include "base/io/BgzfBlock.h"

#include <libdeflate.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "base/io/Crc32.h"

const unsigned char kBgzfEofBlock[kBgzfEofSize] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 'B', 'C',
                                                   2,    0,    0x1b, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};

namespace {

constexpr int kMaxLevel = 12;
constexpr int kDefaultLevel = 6;

// gzip flag bits
constexpr unsigned kFlagHcrc = 2, kFlagExtra = 4, kFlagName = 8, kFlagComment = 16, kFlagReserved = 0xe0;

inline void put16(unsigned char* p, unsigned v) {
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
}
inline void put32(unsigned char* p, uint32_t v) {
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
    p[2] = (v >> 16) & 0xff;
    p[3] = (v >> 24) & 0xff;
}
inline unsigned get16(const unsigned char* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }
inline uint32_t get32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// libdeflate compressors are large (some 0.7 MB at the default level) and not shareable between threads: the
// process keeps the freed ones per level and hands each block's compression one, so that there are as many as
// blocks compressed at once, not one for every thread that ever compressed a block. A compressor that has
// compressed a block in place keeps the block-sized buffer it compressed into, for the same reason.
// The pool lives to the end of the process (a block may still be compressed while statics are destroyed).
struct Compressor {
    libdeflate_compressor* c = nullptr;
    std::unique_ptr<unsigned char[]> scratch;  // kBgzfMaxBlockSize bytes once an in-place compression needed it
};

class CompressorPool {
public:
    Compressor take(int level) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::vector<Compressor>& free = byLevel[level];
            if (!free.empty()) {
                Compressor c = std::move(free.back());
                free.pop_back();
                return c;
            }
        }
        Compressor c;
        c.c = libdeflate_alloc_compressor(level);
        return c;
    }
    void give(int level, Compressor&& c) {
        if (!c.c) return;
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            byLevel[level].push_back(std::move(c));
        } catch (...) {
            libdeflate_free_compressor(c.c);
        }
    }

private:
    std::mutex mutex_;
    std::array<std::vector<Compressor>, kMaxLevel + 1> byLevel;
};
CompressorPool& compressors() {
    static CompressorPool* pool = new CompressorPool;
    return *pool;
}

// One compressor of a level, taken from the pool for the scope.
class PooledCompressor {
public:
    explicit PooledCompressor(int level) : level_(level), c_(compressors().take(level)) {}
    ~PooledCompressor() { compressors().give(level_, std::move(c_)); }
    PooledCompressor(const PooledCompressor&) = delete;
    PooledCompressor& operator=(const PooledCompressor&) = delete;
    libdeflate_compressor* get() const { return c_.c; }
    // The compressor's own block buffer; null when memory runs out.
    unsigned char* scratch() {
        if (!c_.scratch) c_.scratch.reset(new (std::nothrow) unsigned char[kBgzfMaxBlockSize]);
        return c_.scratch.get();
    }

private:
    int level_;
    Compressor c_;
};

// Deflates data into out + kBgzfHeaderSize (room for the rest of a block): the compressed length, or 0 when
// no compressor could be had. Data that does not shrink goes into stored blocks, which always fit, since the
// writers never fill a block past kBgzfMaxBlockData.
size_t deflateInto(libdeflate_compressor* c, const void* data, size_t n, unsigned char* out) {
    const size_t room = kBgzfMaxBlockSize - kBgzfHeaderSize - kBgzfFooterSize;
    size_t clen = libdeflate_deflate_compress(c, data, n, out + kBgzfHeaderSize, room);
    if (clen == 0) {
        PooledCompressor stored(0);
        if (!stored.get()) return 0;
        clen = libdeflate_deflate_compress(stored.get(), data, n, out + kBgzfHeaderSize, room);
    }
    return clen;
}

// Fills in the header and footer of a block whose deflated bytes stand at out + kBgzfHeaderSize.
int finishBlock(unsigned char* out, size_t clen, uint32_t crc, size_t n) {
    const int total = int(kBgzfHeaderSize + clen + kBgzfFooterSize);
    static const unsigned char header[kBgzfHeaderSize - 2] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 'B', 'C', 2, 0};
    memcpy(out, header, sizeof header);
    put16(out + 16, unsigned(total - 1));
    unsigned char* foot = out + kBgzfHeaderSize + clen;
    put32(foot, crc);
    put32(foot + 4, uint32_t(n));
    return total;
}

}  // namespace

int bgzfEffectiveLevel(int level) {
    if (level < 0) return kDefaultLevel;
    return level > kMaxLevel ? kMaxLevel : level;
}

int bgzfCompressBlock(const void* data, size_t n, int level, unsigned char* out) {
    if (n > size_t(kBgzfMaxBlockData)) return -1;
    PooledCompressor c(bgzfEffectiveLevel(level));
    if (!c.get()) return -1;
    const size_t clen = deflateInto(c.get(), data, n, out);
    if (clen == 0) return -1;
    return finishBlock(out, clen, crc32Block(0, data, n), n);
}

int bgzfCompressBlockInPlace(unsigned char* block, size_t n, int level) {
    if (n > size_t(kBgzfMaxBlockData)) return -1;
    PooledCompressor c(bgzfEffectiveLevel(level));
    unsigned char* out = c.get() ? c.scratch() : nullptr;
    if (!out) return -1;
    const size_t clen = deflateInto(c.get(), block, n, out);
    if (clen == 0) return -1;
    const int total = finishBlock(out, clen, crc32Block(0, block, n), n);
    memcpy(block, out, size_t(total));
    return total;
}

BgzfStatus bgzfCheckFixedHeader(const unsigned char* p, int* xlen) {
    if (p[0] != 31 || p[1] != 139 || p[2] != 8 || !(p[3] & kFlagExtra) || (p[3] & kFlagReserved)) return BgzfBadHeader;
    *xlen = int(get16(p + 10));
    return BgzfOk;
}

BgzfStatus bgzfBlockSize(const unsigned char* p, int xlen, int* blockSize) {
    const unsigned char* x = p + kBgzfFixedHeaderSize;
    int pos = 0;
    while (pos + 4 <= xlen) {
        const unsigned slen = get16(x + pos + 2);
        if (x[pos] == 'B' && x[pos + 1] == 'C' && slen == 2) {
            if (pos + 6 > xlen) return BgzfBadHeader;
            const int size = int(get16(x + pos + 4)) + 1;
            // The block must hold its own header, at least an empty deflate stream (2 bytes) and the trailer.
            if (size < kBgzfFixedHeaderSize + xlen + 2 + kBgzfFooterSize) return BgzfBadHeader;
            *blockSize = size;
            return BgzfOk;
        }
        pos += 4 + int(slen);
    }
    return BgzfBadHeader;
}

BgzfStatus bgzfInflateBlock(libdeflate_decompressor* d, const unsigned char* block, int blockSize,
                            unsigned char* out, int* outLen) {
    int xlen;
    if (bgzfCheckFixedHeader(block, &xlen) != BgzfOk) return BgzfBadHeader;
    const unsigned flags = block[3];
    int pos = kBgzfFixedHeaderSize + xlen;
    const int dataEnd = blockSize - kBgzfFooterSize;
    // Optional gzip fields are legal in a member even though BGZF writers never set them.
    for (unsigned f : {kFlagName, kFlagComment}) {
        if (!(flags & f)) continue;
        const void* z = pos < dataEnd ? memchr(block + pos, 0, size_t(dataEnd - pos)) : nullptr;
        if (!z) return BgzfBadHeader;
        pos = int(static_cast<const unsigned char*>(z) - block) + 1;
    }
    if (flags & kFlagHcrc) pos += 2;
    if (pos > dataEnd) return BgzfBadHeader;
    const uint32_t crc = get32(block + dataEnd);
    const uint32_t isize = get32(block + dataEnd + 4);
    if (isize > uint32_t(kBgzfMaxBlockSize)) return BgzfBadData;
    size_t produced = 0;
    if (libdeflate_deflate_decompress(d, block + pos, size_t(dataEnd - pos), out, isize, &produced) !=
            LIBDEFLATE_SUCCESS ||
        produced != isize)
        return BgzfBadData;
    if (crc32Block(0, out, produced) != crc) return BgzfBadData;
    *outLen = int(produced);
    return BgzfOk;
}
