// The byte layout of CRAM files: ITF8/LTF8 integers, blocks, container headers, the file definition, the SAM
// header container and the end-of-file container, with their CRC32 checks; and the uncompression of block
// data (gzip, bzip2, lzma, rANS).
//
// These are plain records and free functions in the codec's style: results are 0 or a count on success and -1
// or null on failure, the cause left in the descriptor's error flags (CramFd.h). Nothing here throws. Every
// length read from a file is checked against the bytes that are there before it is used.
// Threading: a descriptor, its containers and blocks are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

struct CramFd;
struct CramCompressionHeader;
struct CramSlice;
struct CramEncodeData;
class IOHandle;

// Block content types.
enum CramContentType : int {
    FILE_HEADER = 0, COMPRESSION_HEADER = 1, MAPPED_SLICE = 2, UNMAPPED_SLICE = 3, EXTERNAL = 4, CORE = 5
};
// Block methods as stored (RANS1 and GZIP_RLE exist only inside the compressor).
enum CramMethod : int { RAW = 0, GZIP = 1, BZIP2 = 2, LZMA = 3, RANS = 4, RANS0 = 4, RANS1 = 10, GZIP_RLE = 11 };

const char* cram_content_type_name(int type);
const char* cram_block_method_name(int method);

// ---------------------------------------------------------------------------------------------------------------
// Integers. The memory forms take the bytes available and return the bytes used, or -1 when the number runs past
// them; negative ITF8 values take the 5-byte form.
int itf8_get(const uint8_t* p, size_t avail, int32_t* value);
int ltf8_get(const uint8_t* p, size_t avail, int64_t* value);
int itf8_put(uint8_t* out, int32_t value);   // out holds 5 bytes at least
int ltf8_put(uint8_t* out, int64_t value);   // out holds 9 bytes at least
int itf8_size(int32_t value);
int ltf8_size(int64_t value);

// Reads ITF8/LTF8 numbers from a byte range; ok turns false (and values read as 0) once one runs past it.
struct CramBytes {
    const uint8_t* p;
    const uint8_t* end;
    bool ok = true;
    int32_t itf8() {
        int32_t v = 0;
        const int n = ok ? itf8_get(p, size_t(end - p), &v) : -1;
        if (n < 0) return fail();
        p += n;
        return v;
    }
    int64_t ltf8() {
        int64_t v = 0;
        const int n = ok ? ltf8_get(p, size_t(end - p), &v) : -1;
        if (n < 0) return fail();
        p += n;
        return v;
    }
    // True when n more bytes are there.
    bool take(size_t n) {
        if (!ok || size_t(end - p) < n) fail();
        return ok;
    }
    bool atEnd() const { return ok && p == end; }

private:
    int32_t fail() {
        ok = false;
        return 0;
    }
};

struct Crc32Buffer;
// Stream forms over the descriptor's byte stream; the _crc forms feed the bytes read to a CRC.
int itf8_read(CramFd* fd, int32_t* value);
int itf8_read_crc(CramFd* fd, int32_t* value, Crc32Buffer* crc);
int ltf8_read(CramFd* fd, int64_t* value);
int ltf8_read_crc(CramFd* fd, int64_t* value, Crc32Buffer* crc);
int int32_read(CramFd* fd, int32_t* value);
int itf8_write(CramFd* fd, int32_t value);
int int32_write(CramFd* fd, int32_t value);

// ---------------------------------------------------------------------------------------------------------------
// One block in memory. For reading, data[0, uncomp_size) holds the (uncompressed) bytes, idx is the byte cursor
// of external reads, and byte/bit the bit cursor of the core block. For writing, byte is the bytes used.
struct CramBlock {
    int method = RAW;
    int orig_method = RAW;
    int content_type = 0;
    int32_t content_id = 0;
    int32_t comp_size = 0;
    int32_t uncomp_size = 0;
    uint32_t crc32 = 0;
    size_t idx = 0;
    uint8_t* data = nullptr;     // malloc'ed, alloc bytes (not zeroed)
    size_t alloc = 0;
    size_t byte = 0;
    int bit = 7;
    uint8_t hdr[20] = {};
    int hdr_len = 0;

    CramBlock() = default;
    CramBlock(const CramBlock&) = delete;
    CramBlock& operator=(const CramBlock&) = delete;
    ~CramBlock();

    size_t size() const { return size_t(uncomp_size); }
    // Makes room for need bytes in all (growing by powers of two from 128 KiB); false when memory runs out.
    bool grow(size_t need) { return need < alloc || growSlow(need); }
    // Makes room for exactly need bytes (for blocks read whole, whose size is known); false when memory runs out.
    bool growExact(size_t need);
    // Appends n bytes at the write cursor (byte).
    bool append(const void* p, size_t n) {
        if (!grow(byte + n)) return false;
        if (n) memcpy(data + byte, p, n);
        byte += n;
        return true;
    }
    // Replaces the data by a malloc'ed buffer of n bytes (taken over).
    void adopt(uint8_t* p, size_t n);

private:
    bool growSlow(size_t need);
};

CramBlock* cram_new_block(int content_type, int content_id);
void cram_free_block(CramBlock* b);
CramBlock* cram_read_block(CramFd* fd);
void cram_block_update_crc(CramFd* fd, CramBlock* b);
int cram_write_block(CramFd* fd, CramBlock* b);
int itf8_put_blk(CramBlock* b, int32_t value);
int int32_put_blk(CramBlock* b, int32_t value);
int int32_get_blk(CramBlock* b, int32_t* value);

// Replaces the block's data by its uncompressed bytes (method RAW); 0, or -1 leaving the block unchanged.
int cram_uncompress_block(CramBlock* b);
// zlib with a gzip (or zlib) wrapper; empty on failure.
bool cram_gzip_uncompress(const uint8_t* data, size_t size, size_t hint, std::vector<uint8_t>& out);
bool cram_gzip_compress(const uint8_t* data, size_t size, int level, int strategy, std::vector<uint8_t>& out);

// ---------------------------------------------------------------------------------------------------------------
// A container: its header fields, where it lies, and (when decoded) its compression header and current slice.
struct CramContainer {
    // When set, the decoded slice (slice) is held through this and may be shared with the descriptor's
    // duplicates; it is then released by resetting this, never freed directly.
    std::shared_ptr<CramSlice> slice_hold;
    int32_t length = 0;
    int32_t ref_seq_id = 0, ref_seq_start = 0, ref_seq_span = 0;
    int64_t record_counter = 0;
    int64_t num_bases = 0;
    int32_t num_records = 0;
    int32_t num_blocks = 0;
    int32_t num_landmarks = 0;
    std::vector<int32_t> landmark;
    int64_t offset = 0;        // file offset of the first header byte
    int header_size = 0;       // bytes of the container header
    uint32_t crc32 = 0;

    CramCompressionHeader* comp_hdr = nullptr;
    CramBlock* comp_hdr_block = nullptr;

    int max_slice = 0;         // slices in the container (its landmarks)
    int curr_slice = 0;        // slices read so far
    int curr_rec = 0;          // cursor in the current slice
    int slice_rec = 0;         // records of the current slice
    int curr_ref = -2;
    bool multi_ref = false;
    CramSlice* slice = nullptr;
    bool eof = false;          // the end-of-file container
    CramEncodeData* enc = nullptr;   // the records and blocks of a container being written (cram_encode.h)
};

CramContainer* cram_new_container(int recs_per_slice, int slices_per_container);
void cram_free_container(CramContainer* c);
CramContainer* cram_read_container(CramFd* fd);
int cram_write_container(CramFd* fd, CramContainer* c);

// ---------------------------------------------------------------------------------------------------------------
// File definition, SAM header, EOF container.
struct CramFileDef {
    char magic[4];
    uint8_t major_version;
    uint8_t minor_version;
    char file_id[20];
};

int cram_read_file_def(CramFd* fd, CramFileDef* def);
int cram_write_file_def(CramFd* fd, const CramFileDef* def);
// The SAM header text of the file (read after the file definition); false with the error flags set.
bool cram_read_sam_header_text(CramFd* fd, std::string& text);
// Writes the header container (or the 1.x length and text); 0 or -1.
int cram_write_sam_header_text(CramFd* fd, const std::string& text);
int cram_write_eof_block(CramFd* fd);

constexpr int32_t kCramEofStart = 4542278;   // "EOF" as an alignment start
extern const uint8_t kCramEof3[38];
extern const uint8_t kCramEof2[30];

// Stream helpers.
int cram_seek(CramFd* fd, int64_t offset, int whence);
int64_t cram_io_tell(IOHandle* io);
int64_t cram_io_read(void* buf, size_t size, size_t count, IOHandle* io);
int64_t cram_io_write(const void* buf, size_t size, size_t count, IOHandle* io);
int cram_io_getc(IOHandle* io);
