/*
 * Reads and writes the CRAM container structure: variable-length integers, blocks, container
 * headers, the file definition and the SAM header. Data read flows from cram_read_container to
 * cram_read_block, which checks the CRC but leaves the data compressed until cram_uncompress_block
 * is called. On the way out a block needs its sizes and method set and, from version 0x300 on, a
 * call of cram_block_update_crc before cram_write_block. The major version in fd->version decides
 * which fields exist and how they are coded. Stream failures are mostly collected in
 * fd->err_flags, which is how callers tell an error from the end of the file.
 */
#include "readdata/cram/cram_io.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/io/Crc32.h"
#include "base/io/IOHandle.h"
#include "readdata/cram/CramFd.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/rANS_static.h"

// Blocks larger than this are refused as corrupt: no real block comes near it, and a damaged size field must
// not make us allocate gigabytes.
static constexpr int64_t kMaxBlockSize = int64_t(1) << 30;

// Written unchanged by cram_write_eof_block for versions from 0x300 on; kCramEof2 serves the
// earlier ones. The array sizes are the byte counts written.
const uint8_t kCramEof3[38] = {0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x45, 0x4f, 0x46,
                               0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00,
                               0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};
const uint8_t kCramEof2[30] = {0x0b, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0,
                               0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                               0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};

const char* cram_content_type_name(int type) {
    switch (type) {
        case FILE_HEADER: return "FILE_HEADER";
        case COMPRESSION_HEADER: return "COMPRESSION_HEADER";
        case MAPPED_SLICE: return "MAPPED_SLICE";
        case UNMAPPED_SLICE: return "UNMAPPED_SLICE";
        case EXTERNAL: return "EXTERNAL";
        case CORE: return "CORE";
        default: return "?";
    }
}

const char* cram_block_method_name(int method) {
    switch (method) {
        case 0: return "RAW";
        case 1: return "GZIP";
        case 2: return "BZIP2";
        case 3: return "LZMA";
        case 4: return "RANS0";
        case 10: return "RANS1";
        case 11: return "GZIP_RLE";
        default: return "?";
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Integers

int itf8_get(const uint8_t* p, size_t avail, int32_t* value) {
    if (avail < 1) return -1;
    const uint32_t b0 = p[0];
    if (b0 < 0x80) {
        *value = int32_t(b0);
        return 1;
    }
    if (b0 < 0xc0) {
        if (avail < 2) return -1;
        *value = int32_t(((b0 & 0x3f) << 8) | p[1]);
        return 2;
    }
    if (b0 < 0xe0) {
        if (avail < 3) return -1;
        *value = int32_t(((b0 & 0x1f) << 16) | uint32_t(p[1]) << 8 | p[2]);
        return 3;
    }
    if (b0 < 0xf0) {
        if (avail < 4) return -1;
        *value = int32_t(((b0 & 0x0f) << 24) | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
        return 4;
    }
    if (avail < 5) return -1;
    *value = int32_t((b0 & 0x0f) << 28 | uint32_t(p[1]) << 20 | uint32_t(p[2]) << 12 | uint32_t(p[3]) << 4 |
                     (p[4] & 0x0f));
    return 5;
}

// The 64-bit counterpart of itf8_get, with up to eight leading 1 bits and so up to nine bytes. In
// the eight- and nine-byte forms the first byte has no value bits left.
int ltf8_get(const uint8_t* p, size_t avail, int64_t* value) {
    if (avail < 1) return -1;
    const uint8_t b0 = p[0];
    int n;
    uint64_t v;
    if (b0 < 0x80) n = 1, v = b0;
    else if (b0 < 0xc0) n = 2, v = b0 & 0x3f;
    else if (b0 < 0xe0) n = 3, v = b0 & 0x1f;
    else if (b0 < 0xf0) n = 4, v = b0 & 0x0f;
    else if (b0 < 0xf8) n = 5, v = b0 & 0x07;
    else if (b0 < 0xfc) n = 6, v = b0 & 0x03;
    else if (b0 < 0xfe) n = 7, v = b0 & 0x01;
    else if (b0 < 0xff) n = 8, v = 0;
    else n = 9, v = 0;
    if (avail < size_t(n)) return -1;
    // The bytes after the first follow in big-endian order and are shifted in below its bits.
    for (int i = 1; i < n; ++i) v = (v << 8) | p[i];
    *value = int64_t(v);
    return n;
}

int itf8_size(int32_t value) {
    // The value is measured as unsigned, so a negative number such as -1 or -2 takes five bytes.
    const uint32_t x = uint32_t(value);
    return x < 0x80 ? 1 : x < 0x4000 ? 2 : x < 0x200000 ? 3 : x < 0x10000000 ? 4 : 5;
}

// The inverse of itf8_get: 300 becomes 81 2c. out needs room for five bytes unless the caller
// knows the value to be small.
int itf8_put(uint8_t* out, int32_t value) {
    const uint32_t x = uint32_t(value);
    switch (itf8_size(value)) {
        case 1: out[0] = uint8_t(x); return 1;
        case 2: out[0] = uint8_t(0x80 | (x >> 8)); out[1] = uint8_t(x); return 2;
        case 3:
            out[0] = uint8_t(0xc0 | (x >> 16)); out[1] = uint8_t(x >> 8); out[2] = uint8_t(x);
            return 3;
        case 4:
            out[0] = uint8_t(0xe0 | (x >> 24)); out[1] = uint8_t(x >> 16); out[2] = uint8_t(x >> 8);
            out[3] = uint8_t(x);
            return 4;
        default:
            // -2 is written as ff ff ff ff 0e; the last byte holds just the lowest four bits.
            out[0] = uint8_t(0xf0 | ((x >> 28) & 0x0f)); out[1] = uint8_t(x >> 20); out[2] = uint8_t(x >> 12);
            out[3] = uint8_t(x >> 4); out[4] = uint8_t(x & 0x0f);
            return 5;
    }
}

int ltf8_size(int64_t value) {
    const uint64_t x = uint64_t(value);
    int n = 1;
    // Each further byte adds seven value bits, up to 56 bits in eight bytes. Larger values, and
    // negative ones seen as unsigned, take nine.
    const uint64_t limits[8] = {1ull << 7, 1ull << 14, 1ull << 21, 1ull << 28, 1ull << 35, 1ull << 42, 1ull << 49,
                                1ull << 56};
    for (uint64_t l : limits) {
        if (x < l) return n;
        ++n;
    }
    return 9;
}

// out needs room for up to nine bytes. The value 20000, 0x4e20, is past 2^14 and takes three
// bytes: c0 4e 20.
int ltf8_put(uint8_t* out, int64_t value) {
    const uint64_t x = uint64_t(value);
    const int n = ltf8_size(value);
    if (n == 9) {
        out[0] = 0xff;
        for (int i = 0; i < 8; ++i) out[1 + i] = uint8_t(x >> (56 - 8 * i));
        return 9;
    }
    if (n == 8) {
        out[0] = 0xfe;
        for (int i = 0; i < 7; ++i) out[1 + i] = uint8_t(x >> (48 - 8 * i));
        return 8;
    }
    // n bytes: the first holds n - 1 leading 1 bits, a 0, then the value's top bits.
    const uint8_t marks = uint8_t(0xff00 >> (n - 1));
    out[0] = uint8_t(marks | (x >> (8 * (n - 1))));
    for (int i = 1; i < n; ++i) out[i] = uint8_t(x >> (8 * (n - 1 - i)));
    return n;
}

namespace {

// Reads an integer from the stream one byte at a time, feeding the CRC when given.
template <typename T, int (*Get)(const uint8_t*, size_t, T*)>
int readVarint(CramFd* fd, T* value, Crc32Buffer* crc, int maxLen) {
    uint8_t buf[9];
    int c = cram_io_getc(fd->io);
    if (c < 0) return -1;
    buf[0] = uint8_t(c);
    int need = 1;
    // maxLen selects the length rule, 5 for ITF8 and otherwise LTF8, and must fit the decoder
    // passed as Get.
    if (maxLen == 5) {
        need = buf[0] < 0x80 ? 1 : buf[0] < 0xc0 ? 2 : buf[0] < 0xe0 ? 3 : buf[0] < 0xf0 ? 4 : 5;
    } else {
        const uint8_t b = buf[0];
        need = b < 0x80 ? 1 : b < 0xc0 ? 2 : b < 0xe0 ? 3 : b < 0xf0 ? 4 : b < 0xf8 ? 5 : b < 0xfc ? 6
             : b < 0xfe ? 7 : b < 0xff ? 8 : 9;
    }
    if (need > 1 && cram_io_read(buf + 1, 1, size_t(need - 1), fd->io) != need - 1) return -1;
    // The CRC covers the encoded bytes, not the value, and is updated only once all of them have
    // arrived.
    if (crc) crc->update(buf, size_t(need));
    return Get(buf, size_t(need), value);
}

}  // namespace

int itf8_read(CramFd* fd, int32_t* value) { return readVarint<int32_t, itf8_get>(fd, value, nullptr, 5); }
int itf8_read_crc(CramFd* fd, int32_t* value, Crc32Buffer* crc) {
    return readVarint<int32_t, itf8_get>(fd, value, crc, 5);
}
int ltf8_read(CramFd* fd, int64_t* value) { return readVarint<int64_t, ltf8_get>(fd, value, nullptr, 9); }
int ltf8_read_crc(CramFd* fd, int64_t* value, Crc32Buffer* crc) {
    return readVarint<int64_t, ltf8_get>(fd, value, crc, 9);
}

// A fixed four-byte little-endian integer, put together by shifts so that the host's byte order
// plays no part.
int int32_read(CramFd* fd, int32_t* value) {
    uint8_t b[4];
    if (cram_io_read(b, 1, 4, fd->io) != 4) return -1;
    *value = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    return 4;
}

int itf8_write(CramFd* fd, int32_t value) {
    uint8_t b[5];
    const int n = itf8_put(b, value);
    return cram_io_write(b, 1, size_t(n), fd->io) == n ? n : -1;
}

int int32_write(CramFd* fd, int32_t value) {
    uint8_t b[4];
    const uint32_t x = uint32_t(value);
    b[0] = uint8_t(x); b[1] = uint8_t(x >> 8); b[2] = uint8_t(x >> 16); b[3] = uint8_t(x >> 24);
    return cram_io_write(b, 1, 4, fd->io) == 4 ? 4 : -1;
}

// ---------------------------------------------------------------------------------------------------------------
// Stream helpers

int64_t cram_io_tell(IOHandle* io) { return io->seek(0, 1); }

// Repeats short reads until the whole amount is there. The result is in bytes, not in items, and a
// smaller one means the end of the data or an error; the two are not told apart.
int64_t cram_io_read(void* buf, size_t size, size_t count, IOHandle* io) {
    const int64_t want = int64_t(size * count);
    int64_t got = 0;
    while (got < want) {
        const int64_t r = io->read(static_cast<uint8_t*>(buf) + got, want - got);
        if (r <= 0) break;
        got += r;
    }
    return got;
}

int64_t cram_io_write(const void* buf, size_t size, size_t count, IOHandle* io) {
    return io->write(buf, int64_t(size * count));
}

int cram_io_getc(IOHandle* io) {
    uint8_t c;
    return io->read(&c, 1) == 1 ? c : -1;
}

// whence is 0 for an absolute and 1 for a relative position. If the handle cannot seek, a forward
// relative move is done by reading and discarding; a backward or absolute one fails.
int cram_seek(CramFd* fd, int64_t offset, int whence) {
    fd->eof = false;
    if (fd->io->seek(offset, whence) >= 0) return 0;
    if (whence != 1 || offset < 0) return -1;
    uint8_t buf[65536];
    while (offset > 0) {
        const int64_t n = std::min<int64_t>(offset, sizeof buf);
        if (cram_io_read(buf, 1, size_t(n), fd->io) != n) {
            // Running out of data while skipping sets the error flag, unlike a plain refused seek,
            // after which the caller may try another way.
            fd->err_flags |= CRAMFD_FILE_ERROR;
            return -1;
        }
        offset -= n;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Blocks

CramBlock::~CramBlock() { free(data); }

// Doubles from at least 131072 until the size is larger than need: 300000 gives 524288. On failure
// the old buffer and its contents stay in place.
bool CramBlock::growSlow(size_t need) {
    size_t n = std::max<size_t>(alloc, 131072);
    while (n <= need) n *= 2;
    uint8_t* p = static_cast<uint8_t*>(realloc(data, n));
    if (!p) return false;
    data = p;
    alloc = n;
    return true;
}

// For callers that know the size, without the rounding up of growSlow. At least one byte is
// requested, because realloc with size 0 may free the buffer.
bool CramBlock::growExact(size_t need) {
    if (need <= alloc) return true;
    uint8_t* p = static_cast<uint8_t*>(realloc(data, std::max<size_t>(need, 1)));
    if (!p) return false;
    data = p;
    alloc = std::max<size_t>(need, 1);
    return true;
}

// Takes ownership of p and frees the former buffer. Only data and alloc change; the sizes, the
// method and the positions are up to the caller.
void CramBlock::adopt(uint8_t* p, size_t n) {
    free(data);
    data = p;
    alloc = n;
}

CramBlock* cram_new_block(int content_type, int content_id) {
    CramBlock* b = new CramBlock();
    b->content_type = content_type;
    b->content_id = content_id;
    return b;
}

void cram_free_block(CramBlock* b) { delete b; }

int itf8_put_blk(CramBlock* b, int32_t value) {
    uint8_t buf[5];
    const int n = itf8_put(buf, value);
    return b->append(buf, size_t(n)) ? n : -1;
}

int int32_put_blk(CramBlock* b, int32_t value) {
    uint8_t buf[4];
    const uint32_t x = uint32_t(value);
    buf[0] = uint8_t(x); buf[1] = uint8_t(x >> 8); buf[2] = uint8_t(x >> 16); buf[3] = uint8_t(x >> 24);
    return b->append(buf, 4) ? 4 : -1;
}

// Reads at idx and moves it on by four; too few bytes left give -1 and leave idx alone.
int int32_get_blk(CramBlock* b, int32_t* value) {
    if (b->idx + 4 > b->size()) return -1;
    const uint8_t* p = b->data + b->idx;
    *value = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    b->idx += 4;
    return 4;
}

// Returns a new block that the caller owns, or null with the error flag set. The data is still
// compressed, but its CRC, where the version has one, is already checked.
CramBlock* cram_read_block(CramFd* fd) {
    Crc32Buffer crc;
    uint8_t mt[2];
    if (cram_io_read(mt, 1, 2, fd->io) != 2) {
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return nullptr;
    }
    crc.update(mt, 2);
    CramBlock* b = cram_new_block(mt[1], 0);
    b->method = b->orig_method = mt[0];
    if (itf8_read_crc(fd, &b->content_id, &crc) < 0 || itf8_read_crc(fd, &b->comp_size, &crc) < 0 ||
        itf8_read_crc(fd, &b->uncomp_size, &crc) < 0 || b->comp_size < 0 || b->uncomp_size < 0 ||
        b->uncomp_size > kMaxBlockSize) {
        cram_free_block(b);
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return nullptr;
    }
    // A RAW block is read by its uncompressed size, whatever its compressed size says.
    const int64_t n = b->method == RAW ? b->uncomp_size : b->comp_size;
    // Read in pieces that grow with what arrives, so that a damaged size costs no more than the file holds.
    int64_t got = 0;
    while (got < n) {
        // The first piece is 1 MiB and later ones are as large as all before them: 5 MiB arrive as
        // 1, 1, 2 and 1.
        const int64_t want = std::min<int64_t>(n - got, std::max<int64_t>(got, 1 << 20));
        if (!b->growExact(size_t(got + want))) break;
        const int64_t r = cram_io_read(b->data + got, 1, size_t(want), fd->io);
        got += r;
        if (r < want) break;
    }
    if (got < n) {
        cram_free_block(b);
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return nullptr;
    }
    // Makes the sizes equal, as cram_write_block requires for RAW, and lets later size sums use
    // comp_size for all blocks.
    if (b->method == RAW) b->comp_size = b->uncomp_size;
    if (fd->version >= 0x300) {
        int32_t stored;
        if (int32_read(fd, &stored) < 0) {
            cram_free_block(b);
            fd->err_flags |= CRAMFD_FILE_ERROR;
            return nullptr;
        }
        // The stored CRC is read even when it is to be ignored, since the stream must move past
        // it. It covers the two leading bytes, the three integers and the data as stored.
        b->crc32 = uint32_t(stored);
        if (!fd->ignore_crc32) {
            if (n > 0) crc.update(b->data, size_t(n));
            if (crc.final() != b->crc32) {
                fprintf(stderr, "Block CRC32 failure\n");
                cram_free_block(b);
                fd->err_flags |= CRAMFD_FILE_ERROR;
                return nullptr;
            }
        }
    }
    return b;
}

namespace {
// Fills b->hdr and sets hdr_len, whose nonzero value marks the header as built. RANS1 and GZIP_RLE
// are written under the method numbers of RANS and GZIP.
void encodeBlockHeader(CramBlock* b) {
    uint8_t* p = b->hdr;
    *p++ = uint8_t(b->method == RANS1 ? RANS : b->method == GZIP_RLE ? GZIP : b->method);
    *p++ = uint8_t(b->content_type);
    p += itf8_put(p, b->content_id);
    p += itf8_put(p, b->method == RAW ? b->uncomp_size : b->comp_size);
    p += itf8_put(p, b->uncomp_size);
    b->hdr_len = int(p - b->hdr);
}
}  // namespace

// Rebuilds the header and sums header and data together. Call it after the last change to method,
// sizes, content id or data, since both results are stored in the block and written as they are.
void cram_block_update_crc(CramFd* fd, CramBlock* b) {
    encodeBlockHeader(b);
    uint32_t c = crc32Update(0, b->hdr, size_t(b->hdr_len));
    const size_t n = size_t(b->method == RAW ? b->uncomp_size : b->comp_size);
    b->crc32 = n ? crc32Update(c, b->data, n) : c;
}

int cram_write_block(CramFd* fd, CramBlock* b) {
    if (b->method == RAW && b->comp_size != b->uncomp_size) {
        fprintf(stderr, "assertion failed: b->method != RAW || (b->comp_size == b->uncomp_size)\n");
        abort();
    }
    // An existing header is reused, so a block altered after its header was built needs
    // cram_block_update_crc first. The CRC is not computed here: before version 0x300 none is
    // written, and from then on b->crc32 must already be right.
    if (b->hdr_len == 0) encodeBlockHeader(b);
    const size_t n = size_t(b->method == RAW ? b->uncomp_size : b->comp_size);
    if (cram_io_write(b->hdr, 1, size_t(b->hdr_len), fd->io) != b->hdr_len ||
        (n && cram_io_write(b->data, 1, n, fd->io) != int64_t(n)) ||
        (fd->version >= 0x300 && int32_write(fd, int32_t(b->crc32)) < 0)) {
        fd->err = errno;
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Uncompression

bool cram_gzip_uncompress(const uint8_t* data, size_t size, size_t hint, std::vector<uint8_t>& out) {
    z_stream s;
    memset(&s, 0, sizeof s);
    // In zlib, 47 is the largest window, 15, plus 32 for detecting a gzip or zlib header
    // automatically.
    if (inflateInit2(&s, 47) != Z_OK) {
        fprintf(stderr, "zlib inflateInit error: %s\n", s.msg ? s.msg : "");
        return false;
    }
    out.resize(hint ? hint : size_t(double(size) * 1.2 + 100));
    s.next_in = const_cast<uint8_t*>(data);
    s.avail_in = uInt(size);
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    bool ok = true;
    for (;;) {
        const uLong inBefore = s.total_in, outBefore = s.total_out;
        const int r = inflate(&s, Z_NO_FLUSH);
        if (r == Z_STREAM_END) break;
        if (r != Z_OK && r != Z_BUF_ERROR) {
            fprintf(stderr, "zlib inflate error: %s\n", s.msg ? s.msg : "");
            ok = false;
            break;
        }
        if (s.avail_out == 0 && hint && s.total_out >= hint) {
            // More than the block says it holds: the caller's size check fails it.
            if (inflate(&s, Z_NO_FLUSH) != Z_STREAM_END) ok = false;
            break;
        }
        if (s.avail_out == 0) {
            // Grow by the ratio seen so far.
            const size_t used = size_t(s.total_out);
            // With 1000 bytes in, 1300 out so far and 400 consumed, the other 600 should give
            // about 600 / 400 * 1300 = 1950 more, plus 100. The guess is held between 1024 bytes
            // and ten times the remaining input plus 100.
            const size_t consumed = size - s.avail_in;
            size_t extra = consumed ? size_t(double(s.avail_in) / double(consumed) * double(used) + 100)
                                    : size_t(s.avail_in) * 10;
            extra = std::max<size_t>(std::min(extra, size_t(s.avail_in) * 10 + 100), 1024);
            out.resize(used + extra);
            // resize may have moved the buffer, so the output pointer is set again from the bytes
            // already used.
            s.next_out = out.data() + used;
            s.avail_out = uInt(extra);
        } else if (s.avail_in == 0 || (s.total_in == inBefore && s.total_out == outBefore)) {
            break;   // the input ends before the stream does
        }
    }
    if (out.size() > size_t(s.total_out)) out.resize(size_t(s.total_out));
    inflateEnd(&s);
    return ok;
}

namespace {

// Inflates a gzip (or zlib) stream straight into out, which must take exactly want bytes: false on an error,
// a stream that ends short of want bytes, or one that holds more.
bool gzipUncompressExact(const uint8_t* data, size_t size, uint8_t* out, size_t want) {
    if (size > UINT_MAX || want > UINT_MAX) {
        std::vector<uint8_t> v;
        if (!cram_gzip_uncompress(data, size, want, v) || v.size() != want) return false;
        memcpy(out, v.data(), want);
        return true;
    }
    z_stream s;
    memset(&s, 0, sizeof s);
    if (inflateInit2(&s, 47) != Z_OK) {
        fprintf(stderr, "zlib inflateInit error: %s\n", s.msg ? s.msg : "");
        return false;
    }
    s.next_in = const_cast<uint8_t*>(data);
    s.avail_in = uInt(size);
    s.next_out = out;
    s.avail_out = uInt(want);
    bool ok = false;
    // inflate writes directly to the caller's buffer, which avoids a copy. The loop ends at the
    // end of the stream, at an error, when want bytes are out, or when a round makes no progress.
    for (;;) {
        const uLong inBefore = s.total_in, outBefore = s.total_out;
        const int r = inflate(&s, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            ok = s.total_out == want;
            break;
        }
        if (r != Z_OK && r != Z_BUF_ERROR) {
            fprintf(stderr, "zlib inflate error: %s\n", s.msg ? s.msg : "");
            break;
        }
        if (s.avail_out == 0) {
            // All the bytes are out: the stream must end here (its trailer may still be unread); a byte more
            // means it holds more than the block says.
            uint8_t extra;
            // inflate needs some output room to show whether more data follows, so it gets a
            // single spare byte. If that byte is filled, total_out becomes want + 1 and the loop
            // ends with ok still false.
            s.next_out = &extra;
            s.avail_out = 1;
            while ((r == Z_OK || r == Z_BUF_ERROR) && s.total_out == want) {
                const uLong in0 = s.total_in;
                const int q = inflate(&s, Z_NO_FLUSH);
                if (q == Z_STREAM_END) {
                    ok = s.total_out == want;
                    break;
                }
                if ((q != Z_OK && q != Z_BUF_ERROR) || s.total_in == in0) break;
            }
            break;
        }
        if (s.avail_in == 0 || (s.total_in == inBefore && s.total_out == outBefore)) break;
    }
    inflateEnd(&s);
    return ok;
}

}  // namespace

// Compresses into gzip format. Levels 1 to 9 go to libdeflate, which takes no strategy, so
// strategy matters only on the zlib path. That path handles Z_RLE and the other levels, and is the
// fallback when libdeflate gives no result.
bool cram_gzip_compress(const uint8_t* data, size_t size, int level, int strategy, std::vector<uint8_t>& out) {
    if (strategy != Z_RLE && level >= 1 && level <= 9) {
        // libdeflate: the same format several times faster than zlib (one compressor per thread and level).
        thread_local libdeflate_compressor* compressors[10] = {};
        // Frees the thread's compressors when the thread ends. The array is made of plain pointers
        // without a destructor, so it can still be read at that time.
        struct Release {
            ~Release() {
                for (libdeflate_compressor*& c : compressors)
                    if (c) libdeflate_free_compressor(c), c = nullptr;
            }
        };
        thread_local Release release;
        (void)release;
        libdeflate_compressor*& c = compressors[level];
        if (!c) c = libdeflate_alloc_compressor(level);
        if (c) {
            out.resize(libdeflate_gzip_compress_bound(c, size));
            const size_t n = libdeflate_gzip_compress(c, data, size, out.data(), out.size());
            if (n > 0) {
                out.resize(n);
                return true;
            }
        }
    }
    z_stream s;
    memset(&s, 0, sizeof s);
    out.resize(std::max<size_t>(size_t(double(size) * 1.3), 4096));
    // In zlib, 31 is the window of 15 plus 16 for a gzip header and trailer.
    if (deflateInit2(&s, level, Z_DEFLATED, 31, 9, strategy) != Z_OK) {
        fprintf(stderr, "zlib deflateInit2 error: %s\n", s.msg ? s.msg : "");
        return false;
    }
    s.next_in = const_cast<uint8_t*>(data);
    s.avail_in = uInt(size);
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    // The output has a fixed size, 1.3 times the input but at least 4096 bytes. It is not enlarged
    // here: input left over when it is full is a failure.
    while (s.avail_in > 0) {
        if (s.avail_out == 0) {
            fprintf(stderr, "Deflate produced larger output than expected. Abort\n");
            deflateEnd(&s);
            return false;
        }
        if (deflate(&s, Z_NO_FLUSH) != Z_OK) {
            fprintf(stderr, "zlib deflate error: %s\n", s.msg ? s.msg : "");
            break;
        }
    }
    // One call must finish the stream within the room left; anything but Z_STREAM_END counts as an
    // error.
    if (deflate(&s, Z_FINISH) != Z_STREAM_END || deflateEnd(&s) != Z_OK) {
        fprintf(stderr, "zlib deflate error: %s\n", s.msg ? s.msg : "");
        return false;
    }
    out.resize(size_t(s.total_out));
    return true;
}

namespace {

// Decodes an xz stream into out. The size is not enforced here: true means only that the decoder
// reported no error, and the caller compares the size with what the block says.
bool lzmaUncompress(const uint8_t* data, size_t size, std::vector<uint8_t>& out, size_t expect) {
    lzma_stream s = LZMA_STREAM_INIT;
    // The decoder may use at most 50000000 bytes of memory; a stream that needs more fails.
    if (lzma_stream_decoder(&s, 50000000, 0) != LZMA_OK) return false;
    out.resize(std::max<size_t>(expect, 1));
    s.next_in = data;
    s.avail_in = size;
    s.next_out = out.data();
    s.avail_out = out.size();
    lzma_ret r = LZMA_OK;
    while (s.avail_in > 0) {
        if (s.avail_out < s.avail_in) {
            // Keeps the free output at least as large as the input left. The count of bytes used
            // is taken before resize, as the buffer may move and next_out has to be set again.
            const size_t used = out.size() - s.avail_out;
            out.resize(out.size() + 4 * s.avail_in + 32768);
            s.next_out = out.data() + used;
            s.avail_out = out.size() - used;
        }
        r = lzma_code(&s, LZMA_RUN);
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) {
            fprintf(stderr, "r=%d\n", int(r));
            fprintf(stderr, "mem=%ldd\n", long(lzma_memusage(&s)));
            lzma_end(&s);
            return false;
        }
        // Never grow past what the block says it holds.
        if (out.size() > expect + (size_t(1) << 20) && s.avail_out == 0) break;
    }
    if (r != LZMA_STREAM_END) {
        // All input has been passed in without reaching the end marker; LZMA_FINISH tells the
        // decoder that no more will come, so that it can give out what it still holds.
        r = lzma_code(&s, LZMA_FINISH);
        if (r != LZMA_OK && r != LZMA_STREAM_END) {
            fprintf(stderr, "r=%d\n", int(r));
            lzma_end(&s);
            return false;
        }
    }
    out.resize(size_t(s.total_out));
    lzma_end(&s);
    return true;
}

}  // namespace

// Replaces the data with its uncompressed form and makes the block RAW, so a second call does
// nothing. The block is changed only after decoding has fully succeeded. comp_size keeps the
// stored size, which cram_read_sam_header_text needs for counting; set it to uncomp_size before
// writing the block again.
int cram_uncompress_block(CramBlock* b) {
    if (b->uncomp_size == 0) {
        b->method = RAW;
        return 0;
    }
    if (b->method == RAW) return 0;
    const size_t want = size_t(b->uncomp_size);
    uint8_t* out = nullptr;
    switch (b->method) {
        case GZIP: {
            out = static_cast<uint8_t*>(malloc(want));
            if (!out) return -1;
            if (!gzipUncompressExact(b->data, size_t(b->comp_size), out, want)) {
                free(out);
                return -1;
            }
            break;
        }
        case BZIP2: {
            out = static_cast<uint8_t*>(malloc(want));
            if (!out) return -1;
            unsigned int len = unsigned(want);
            if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &len, reinterpret_cast<char*>(b->data),
                                           unsigned(b->comp_size), 0, 0) != BZ_OK ||
                len != want) {
                free(out);
                return -1;
            }
            break;
        }
        case LZMA: {
            std::vector<uint8_t> v;
            // The decoder needs a buffer that can grow, so the result is copied into malloc'ed
            // memory that the block can own.
            if (!lzmaUncompress(b->data, size_t(b->comp_size), v, want) || v.size() != want) return -1;
            out = static_cast<uint8_t*>(malloc(want));
            if (!out) return -1;
            memcpy(out, v.data(), want);
            break;
        }
        case RANS: {
            // The size inside the rANS data must agree with the block header before any output is
            // allocated.
            if (rans_uncompressed_size(b->data, size_t(b->comp_size)) != int64_t(want)) return -1;
            out = static_cast<uint8_t*>(malloc(want));
            if (!out) return -1;
            if (!rans_uncompress_into(b->data, size_t(b->comp_size), out, want)) {
                free(out);
                return -1;
            }
            break;
        }
        default:
            return -1;
    }
    // The block owns out from here on. The reading positions go back to the start, with bit 7 as
    // the first bit of a byte.
    b->adopt(out, want);
    b->method = RAW;
    b->idx = 0;
    b->byte = 0;
    b->bit = 7;
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Containers

CramContainer* cram_new_container(int recs_per_slice, int slices_per_container) {
    CramContainer* c = new CramContainer();
    c->max_slice = slices_per_container;
    return c;
}

// Frees the container with its compression header, block, slice and encoding data. A slice that
// must outlive the container has to be detached first, as cram_index_build_text does with its own.
void cram_free_container(CramContainer* c) {
    if (!c) return;
    // A slice kept in slice_hold is released through it, and c->slice is then left alone, so that
    // only one of the two paths frees it.
    if (c->slice_hold) c->slice_hold.reset();
    else cram_free_slice(c->slice);
    cram_free_compression_header(c->comp_hdr);
    cram_free_block(c->comp_hdr_block);
    cram_free_encode_data(c->enc);
    delete c;
}

// Reads a container header only; its blocks follow in the stream. Null without an error flag means
// that no further container starts, while null with CRAMFD_FILE_ERROR means the header was damaged
// or cut off after its length. Callers depend on this difference.
CramContainer* cram_read_container(CramFd* fd) {
    Crc32Buffer crc;
    CramContainer* c = new CramContainer();
    c->offset = cram_io_tell(fd->io);
    int n = 0;
    // Nothing is attached to the container yet, so a plain delete is enough.
    auto fail = [&]() -> CramContainer* {
        fd->err_flags |= CRAMFD_FILE_ERROR;
        delete c;
        return nullptr;
    };
    const bool v1 = (fd->version >> 8) == 1;
    if (v1) {
        // Major version 1 stores the length as ITF8, later ones as four little-endian bytes.
        const int r = itf8_read_crc(fd, &c->length, &crc);
        if (r < 0) {
            delete c;   // the end of the stream
            return nullptr;
        }
        n += r;
    } else {
        uint8_t b[4];
        const int64_t got = cram_io_read(b, 1, 4, fd->io);
        if (got != 4) {
            delete c;   // the end of the stream (a partial length is the same: nothing more to read)
            return nullptr;
        }
        crc.update(b, 4);
        c->length = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
        n += 4;
    }
    int r;
    if ((r = itf8_read_crc(fd, &c->ref_seq_id, &crc)) < 0) return fail();
    n += r;
    if ((r = itf8_read_crc(fd, &c->ref_seq_start, &crc)) < 0) return fail();
    n += r;
    if ((r = itf8_read_crc(fd, &c->ref_seq_span, &crc)) < 0) return fail();
    n += r;
    if ((r = itf8_read_crc(fd, &c->num_records, &crc)) < 0) return fail();
    n += r;
    // The record counter is LTF8 from version 0x300 on, ITF8 in major version 2 and absent in
    // version 1, which has no base count either.
    if (fd->version >= 0x300) {
        if ((r = ltf8_read_crc(fd, &c->record_counter, &crc)) < 0) return fail();
        n += r;
    } else if (!v1) {
        int32_t rc;
        if ((r = itf8_read_crc(fd, &rc, &crc)) < 0) return fail();
        c->record_counter = rc;
        n += r;
    }
    if (!v1) {
        if ((r = ltf8_read_crc(fd, &c->num_bases, &crc)) < 0) return fail();
        n += r;
    }
    if ((r = itf8_read_crc(fd, &c->num_blocks, &crc)) < 0) return fail();
    n += r;
    if ((r = itf8_read_crc(fd, &c->num_landmarks, &crc)) < 0) return fail();
    n += r;
    // Checked before the landmark array is sized, so a damaged count cannot cause a large
    // allocation or a negative size.
    if (c->num_landmarks < 0 || c->num_landmarks > 65536 || c->length < 0 || c->num_records < 0) return fail();
    c->landmark.resize(size_t(c->num_landmarks));
    for (int32_t& l : c->landmark) {
        if ((r = itf8_read_crc(fd, &l, &crc)) < 0) return fail();
        n += r;
    }
    if (fd->version >= 0x300) {
        int32_t stored;
        if (int32_read(fd, &stored) < 0) return fail();
        n += 4;
        c->crc32 = uint32_t(stored);
        // The CRC covers all header bytes from the length to the last landmark, which were fed to
        // crc as they were read.
        if (!fd->ignore_crc32 && crc.final() != c->crc32) {
            fprintf(stderr, "Container header CRC32 failure\n");
            return fail();
        }
    }
    // n includes the CRC bytes, so offset + header_size is where the first block starts and where
    // landmarks count from.
    c->header_size = n;
    c->max_slice = c->num_landmarks;
    // Reference -2 marks slices with records of several references; the setting stays on for the
    // descriptor.
    if (c->ref_seq_id == -2) {
        c->multi_ref = true;
        fd->multi_seq_per_slice = 1;
    }
    // Having no records is not enough for an end marker: the reference and the start must match
    // too, so an empty container elsewhere does not look like the end.
    c->eof = c->num_records == 0 && c->ref_seq_id == -1 && c->ref_seq_start == kCramEofStart;
    fd->last_was_eof = c->eof;
    ++fd->stats.containers;
    return c;
}

// Writes the header only. length, num_blocks and the landmarks must describe the blocks that the
// caller writes next, as nothing is patched later.
int cram_write_container(CramFd* fd, CramContainer* c) {
    uint8_t buf[1024 + 5 * 16];
    std::vector<uint8_t> big;
    uint8_t* p = buf;
    // Sixteen landmarks of up to five bytes fit the local buffer. For more, the size is 5 bytes
    // each plus 100 for the other fields, which take at most 56.
    if (c->num_landmarks > 16) {
        big.resize(size_t(100 + 5 * c->num_landmarks));
        p = big.data();
    }
    uint8_t* start = p;
    const bool v1 = (fd->version >> 8) == 1;
    if (v1) {
        p += itf8_put(p, c->length);
    } else {
        const uint32_t x = uint32_t(c->length);
        *p++ = uint8_t(x); *p++ = uint8_t(x >> 8); *p++ = uint8_t(x >> 16); *p++ = uint8_t(x >> 24);
    }
    // A multi-reference container has no single range, so start and span are written as 0 whatever
    // the fields hold.
    if (c->multi_ref) {
        p += itf8_put(p, -2);
        p += itf8_put(p, 0);
        p += itf8_put(p, 0);
    } else {
        p += itf8_put(p, c->ref_seq_id);
        p += itf8_put(p, c->ref_seq_start);
        p += itf8_put(p, c->ref_seq_span);
    }
    p += itf8_put(p, c->num_records);
    if (fd->version >= 0x300) p += ltf8_put(p, c->record_counter);
    else if (!v1) p += itf8_put(p, int32_t(c->record_counter));
    if (!v1) p += ltf8_put(p, c->num_bases);
    p += itf8_put(p, c->num_blocks);
    p += itf8_put(p, c->num_landmarks);
    for (int i = 0; i < c->num_landmarks; ++i) p += itf8_put(p, c->landmark[size_t(i)]);
    if (fd->version >= 0x300) {
        // The sum is taken when all other fields are in place and is itself not part of the summed
        // bytes.
        c->crc32 = crc32Update(0, start, size_t(p - start));
        const uint32_t x = c->crc32;
        *p++ = uint8_t(x); *p++ = uint8_t(x >> 8); *p++ = uint8_t(x >> 16); *p++ = uint8_t(x >> 24);
    }
    const int64_t n = p - start;
    if (cram_io_write(start, 1, size_t(n), fd->io) != n) {
        fd->err = errno;
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// File definition and SAM header

int cram_read_file_def(CramFd* fd, CramFileDef* def) {
    uint8_t b[26];
    if (cram_io_read(b, 1, 26, fd->io) != 26) {
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return -1;
    }
    memcpy(def->magic, b, 4);
    def->major_version = b[4];
    def->minor_version = b[5];
    memcpy(def->file_id, b + 6, 20);
    // Moves the start of the container area past the definition.
    fd->first_container += 26;
    return 0;
}

int cram_write_file_def(CramFd* fd, const CramFileDef* def) {
    uint8_t b[26];
    memcpy(b, def->magic, 4);
    b[4] = def->major_version;
    b[5] = def->minor_version;
    memcpy(b + 6, def->file_id, 20);
    if (cram_io_write(b, 1, 26, fd->io) != 26) {
        fd->err = errno;
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return -1;
    }
    return 0;
}

// Reads the SAM header text and leaves the stream behind it. Major version 1 has a plain length
// and text; later versions keep both in the first block of a container, possibly followed by other
// blocks and padding.
bool cram_read_sam_header_text(CramFd* fd, std::string& text) {
    if ((fd->version >> 8) == 1) {
        int32_t len;
        if (int32_read(fd, &len) < 0 || len < 0 || len > kMaxBlockSize) {
            fd->err_flags |= CRAMFD_FILE_ERROR;
            return false;
        }
        text.resize(size_t(len));
        if (cram_io_read(text.data(), 1, size_t(len), fd->io) != len) {
            fd->err_flags |= CRAMFD_FILE_ERROR;
            return false;
        }
        fd->first_container += 4 + len;
        return true;
    }
    CramContainer* c = cram_read_container(fd);
    if (!c) {
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return false;
    }
    // The header container is not counted as a data container, so the increment made by
    // cram_read_container is taken back.
    --fd->stats.containers;
    if (c->num_blocks < 1) {
        cram_free_container(c);
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return false;
    }
    CramBlock* b = cram_read_block(fd);
    // The block must hold at least the four length bytes that are read from it below.
    if (!b || cram_uncompress_block(b) < 0 || b->uncomp_size < 4) {
        cram_free_block(b);
        cram_free_container(c);
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return false;
    }
    // The bytes a block took in the stream: method and type, three integers, the data and, from
    // version 0x300 on, a CRC. It relies on comp_size still being the stored size after
    // uncompression.
    auto blockLen = [&](const CramBlock* x) {
        return int64_t(2 + (fd->version >= 0x300 ? 4 : 0) + x->comp_size + itf8_size(x->content_id) +
                       itf8_size(x->comp_size) + itf8_size(x->uncomp_size));
    };
    int64_t used = blockLen(b);
    b->idx = 0;
    int32_t len;
    int32_get_blk(b, &len);
    // The text may be shorter than the block, since the rest can be padding, but never longer.
    if (len < 0 || len > b->uncomp_size - 4) {
        cram_free_block(b);
        cram_free_container(c);
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return false;
    }
    text.assign(reinterpret_cast<const char*>(b->data + 4), size_t(len));
    cram_free_block(b);
    // The remaining blocks are read and dropped, only to count their bytes.
    for (int i = 1; i < c->num_blocks; ++i) {
        CramBlock* x = cram_read_block(fd);
        if (!x) {
            cram_free_container(c);
            return false;
        }
        used += blockLen(x);
        cram_free_block(x);
    }
    // Skips what the container holds beyond its blocks. The seek is relative, so it works on a
    // stream that can only be read forward.
    if (c->length > used && cram_seek(fd, c->length - used, 1) < 0) {
        cram_free_container(c);
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return false;
    }
    cram_free_container(c);
    return true;
}

int cram_write_sam_header_text(CramFd* fd, const std::string& text) {
    // Major version 0 means that the file definition is not written yet; it has to come before
    // everything else.
    if (fd->file_def.major_version == 0) {
        fd->file_def.major_version = uint8_t(fd->version >> 8);
        fd->file_def.minor_version = uint8_t(fd->version & 0xff);
        if (cram_write_file_def(fd, &fd->file_def) < 0) return -1;
    }
    const int32_t len = int32_t(text.size());
    if ((fd->version >> 8) == 1) {
        if (int32_write(fd, len) < 0 || cram_io_write(text.data(), 1, text.size(), fd->io) != int64_t(text.size()))
            return -1;
        return fd->io->flush() < 0 ? -1 : 0;
    }
    CramBlock* b = cram_new_block(FILE_HEADER, 0);
    int32_put_blk(b, len);
    b->append(text.data(), text.size());
    CramContainer* c = cram_new_container(0, 0);
    // Reference 0 instead of -1 keeps this container without records from matching the end marker
    // test in cram_read_container.
    c->ref_seq_id = c->ref_seq_start = c->ref_seq_span = 0;
    int result = 0;
    if (fd->version >= 0x300) {
        b->uncomp_size = int32_t(b->byte);
        b->comp_size = b->uncomp_size;
        std::vector<uint8_t> z;
        // If compression fails, the block simply stays RAW with equal sizes, which is just as
        // valid.
        if (fd->level > 0 && cram_gzip_compress(b->data, b->byte, fd->level, Z_FILTERED, z)) {
            uint8_t* p = static_cast<uint8_t*>(malloc(std::max<size_t>(z.size(), 1)));
            memcpy(p, z.data(), z.size());
            b->adopt(p, z.size());
            b->method = GZIP;
            b->comp_size = int32_t(z.size());
        }
        // Must come before L is computed, as it sets hdr_len.
        cram_block_update_crc(fd, b);
        const int32_t L = b->hdr_len + b->comp_size + 4;
        const int32_t P = std::min<int32_t>(L / 2, 10000);
        c->num_blocks = 2;
        c->num_landmarks = 2;
        c->landmark = {0, L};
        // The 6 are the padding block's two leading bytes and its CRC; then come its content id
        // and two sizes. With L = 1000, P is 500 and the length is 1000 + 500 + 6 + 1 + 4 = 1511.
        // The second landmark, L, is where the padding block starts.
        c->length = L + P + 6 + itf8_size(0) + 2 * itf8_size(P);
        CramBlock* pad = cram_new_block(FILE_HEADER, 0);
        std::vector<uint8_t> zeros(size_t(P), 0);
        pad->append(zeros.data(), zeros.size());
        pad->uncomp_size = pad->comp_size = P;
        // This version writes a CRC after each block, so the padding block needs its own.
        cram_block_update_crc(fd, pad);
        if (cram_write_container(fd, c) < 0 || cram_write_block(fd, b) < 0 || cram_write_block(fd, pad) < 0)
            result = -1;
        cram_free_block(pad);
    } else {
        // Before version 0x300 the padding is part of the text block itself; the length in front
        // of the text tells a reader where the text ends.
        std::vector<uint8_t> zeros(10000, 0);
        b->append(zeros.data(), zeros.size());
        b->uncomp_size = b->comp_size = int32_t(b->byte);
        c->num_blocks = 1;
        c->num_landmarks = 1;
        c->landmark = {0};
        // For 500 bytes of text the block holds 4 + 500 + 10000 = 10504 bytes and the length is 2
        // + 1 + 4 + 10504 = 10511. There is no CRC to count.
        c->length = 2 + itf8_size(0) + 2 * itf8_size(b->uncomp_size) + b->uncomp_size;
        if (cram_write_container(fd, c) < 0 || cram_write_block(fd, b) < 0) result = -1;
    }
    cram_free_block(b);
    cram_free_container(c);
    if (result == 0 && fd->io->flush() != 0) result = -1;
    return result;
}

// Has to be the last thing written, after all containers. It does not flush, so that is left to
// the caller.
int cram_write_eof_block(CramFd* fd) {
    const bool v3 = fd->version >= 0x300;
    const size_t n = v3 ? sizeof kCramEof3 : sizeof kCramEof2;
    if (cram_io_write(v3 ? kCramEof3 : kCramEof2, 1, n, fd->io) != int64_t(n)) {
        fd->err = errno;
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return -1;
    }
    return 0;
}
