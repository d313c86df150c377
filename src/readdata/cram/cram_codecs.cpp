/*
 * Turns codec descriptions into decoder objects and reads values through them.
 * cram_codec_new_decoder picks a factory by codec id; the factory parses the parameter bytes, and
 * the entry point then stamps the id and value kind on the result. EXTERNAL and BYTE_ARRAY_STOP
 * read whole bytes at the idx cursor of a block looked up by content id, while the bit codecs read
 * the block passed as in at its byte and bit cursor. Both cursors live in the block, not in the
 * codec, so codecs sharing a block must be called in the order the values were written.
 */
#include "readdata/cram/cram_codecs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "readdata/cram/cram_io.h"

namespace {

// Indexed by codec id, so the order must follow CramCodecId; the 0 to 9 range checks below depend
// on this length.
const char* const kCodecNames[] = {"NULL",           "EXTERNAL", "GOLOMB", "HUFFMAN",     "BYTE_ARRAY_LEN",
                                   "BYTE_ARRAY_STOP", "BETA",     "SUBEXP", "GOLOMB_RICE", "GAMMA"};

// Takes the bit under the cursor without a bounds check, so callers test bitsLeft first. Bit 7 is
// the top bit of a byte; after bit 0 the cursor moves to bit 7 of the next byte.
inline int getBit(CramBlock* b) {
    const int v = (b->data[b->byte] >> b->bit) & 1;
    if (--b->bit < 0) {
        b->bit = 7;
        ++b->byte;
    }
    return v;
}

// Counts the unread bits, including the rest of the current byte: in a 3-byte block at byte 1, bit
// 4, that is 2 * 8 - 3 = 13.
inline int64_t bitsLeft(const CramBlock* b) {
    if (b->byte >= b->size()) return 0;
    return int64_t(b->size() - b->byte) * 8 - (7 - b->bit);
}

// ---------------------------------------------------------------------------------------------------------------

struct ExternalDecoder : CramCodec {
    int32_t content_id = 0;
    int decode(CramSlice* s, CramBlock* in, void* out, int* count, int cap) override {
        const int n = *count;
        if (n < 0) return -1;
        if (n == 0) return 0;
        CramBlock* b = cram_get_block_by_id(s, content_id);
        if (!b) return -1;
        const size_t size = b->size();
        switch (kind) {
            case VALUE_INT:
            case VALUE_LONG: {
                int32_t* o = static_cast<int32_t*>(out);
                for (int i = 0; i < n; ++i) {
                    // The block may hold fewer integers than asked for, and each has a variable
                    // length, so the end is tested again before every value.
                    if (b->idx >= size) return -1;
                    const int r = itf8_get(b->data + b->idx, size - b->idx, &o[i]);
                    if (r < 0) return -1;
                    b->idx += size_t(r);
                }
                return 0;
            }
            case VALUE_BYTE:
            case VALUE_BYTES:
                // Clamping idx to size keeps the unsigned subtraction from wrapping round. A null
                // out skips the bytes: the cursor still moves, and cap does not matter.
                if (size - std::min(size, b->idx) < size_t(n) || (out && n > cap)) return -1;
                if (out) memcpy(out, b->data + b->idx, size_t(n));
                b->idx += size_t(n);
                return 0;
            case VALUE_BYTES_BLOCK: {
                if (size - std::min(size, b->idx) < size_t(n)) return -1;
                // For this kind out is a CramBlock that grows by appending, so cap is not
                // consulted.
                CramBlock* o = static_cast<CramBlock*>(out);
                if (!o->append(b->data + b->idx, size_t(n))) return -1;
                b->idx += size_t(n);
                return 0;
            }
        }
        return -1;
    }
    int blockIds(int* second) const override {
        if (second) *second = -2;
        return content_id;
    }
};

// Canonical Huffman decoder. The codes are sorted by length, then symbol, which makes codes of one
// length consecutive numbers; next relies on that to compute a table position instead of
// searching.
struct HuffmanDecoder : CramCodec {
    std::vector<CramHuffmanCode> codes;

    // The symbol of the next code, or false.
    bool next(CramBlock* in, int32_t& symbol) {
        const int n = int(codes.size());
        if (n == 0) return false;
        // A zero-length code, as a one-symbol alphabet has, takes no bits from the stream.
        if (codes[0].len == 0) {
            symbol = codes[0].symbol;
            return true;
        }
        int i = 0, L = 0;
        uint32_t v = 0;
        for (;;) {
            // Reads only the bits by which the candidate entry is longer than what has been read.
            // A difference of 0 or less means the last jump led to no longer code, so the bits
            // match nothing; this also guarantees that the loop ends.
            const int d = codes[size_t(i)].len - L;
            if (d <= 0 || bitsLeft(in) < d) return false;
            for (int k = 0; k < d; ++k) v = (v << 1) | uint32_t(getBit(in));
            L += d;
            // Maps the value read so far to a table position. With codes 0, 10 and 11 (p = 0, 1,
            // 1), the input 11 first gives v = 1 and position 1, whose code is longer; one more
            // bit gives v = 3 and position 3 - 1 = 2, which matches.
            const int64_t j = int64_t(v) - codes[size_t(i)].p;
            if (j < 0 || j >= n) return false;
            i = int(j);
            if (codes[size_t(i)].code == int32_t(v) && codes[size_t(i)].len == L) {
                symbol = codes[size_t(i)].symbol;
                return true;
            }
        }
    }

    int decode(CramSlice*, CramBlock* in, void* out, int* count, int cap) override {
        const int n = *count;
        if (n < 0) return -1;
        if (n == 0) return 0;
        if (codes.empty()) return -1;
        const bool bytes = kind == VALUE_BYTE || kind == VALUE_BYTES;
        if (bytes && out && n > cap) return -1;
        for (int i = 0; i < n; ++i) {
            int32_t sym;
            if (!next(in, sym)) return -1;
            // A null out still consumes the codes, so that the next reader of the bit stream
            // starts in the right place.
            if (!out) continue;
            if (bytes) static_cast<uint8_t*>(out)[i] = uint8_t(sym);
            else static_cast<int32_t*>(out)[i] = sym;
        }
        return 0;
    }
    int blockIds(int* second) const override {
        if (second) *second = -2;
        // With a single symbol no bits are read, so the codec reports that it depends on no block.
        return codes.size() == 1 ? -2 : -1;
    }
};

// Fixed-width integers: each value is nbits bits, less the offset. With nbits 0 nothing is read
// and every value is -offset, so an offset of -5 yields 5 each time.
struct BetaDecoder : CramCodec {
    int32_t offset = 0, nbits = 0;
    int decode(CramSlice*, CramBlock* in, void* out, int* count, int cap) override {
        const int n = *count;
        if (n < 0) return -1;
        const bool bytes = kind == VALUE_BYTE || kind == VALUE_BYTES;
        if (bytes && !out) return 0;
        if (bytes && n > cap) return -1;
        // Checks the whole run at once, which lets the loop call getBit without further tests: 5
        // values of 3 bits need 15 bits.
        if (nbits > 0 && bitsLeft(in) < int64_t(nbits) * n) return -1;
        for (int i = 0; i < n; ++i) {
            uint32_t v = 0;
            for (int k = 0; k < nbits; ++k) v = (v << 1) | uint32_t(getBit(in));
            // Subtracting as unsigned gives defined wraparound where a signed subtraction could
            // overflow.
            const int32_t x = int32_t(v - uint32_t(offset));
            if (bytes) static_cast<uint8_t*>(out)[i] = uint8_t(x);
            else static_cast<int32_t*>(out)[i] = x;
        }
        return 0;
    }
    int blockIds(int* second) const override {
        if (second) *second = -2;
        return -1;
    }
};

// Sub-exponential code: a run of i one bits ended by a zero selects the range, then b plain bits
// give the place in it. With k = 2 and offset 0, the bits 10 01 give i = 1, b = 2 and 4 + 1 = 5.
struct SubexpDecoder : CramCodec {
    int32_t offset = 0, k = 0;
    int decode(CramSlice*, CramBlock* in, void* out, int* count, int) override {
        const int n = *count;
        if (n < 0) return -1;
        for (int v = 0; v < n; ++v) {
            int i = 0;
            for (;;) {
                if (bitsLeft(in) < 1) return -1;
                if (!getBit(in)) break;
                if (++i > 32) return -1;
            }
            // Range 0 covers 0 to 2^k - 1 in k bits. Each later range starts at 2^b and is b bits
            // wide, so the ranges join without gaps: for k = 2 they start at 0, 4, 8 and 16.
            const int b = i == 0 ? k : i + k - 1;
            // b must stay below 32, since both the shift below and the 32-bit result depend on it.
            if (b > 31 || b < 0 || bitsLeft(in) < b) return -1;
            uint32_t x = 0;
            for (int j = 0; j < b; ++j) x = (x << 1) | uint32_t(getBit(in));
            if (i != 0) x += uint32_t(1) << b;
            if (out) static_cast<int32_t*>(out)[v] = int32_t(x - uint32_t(offset));
        }
        return 0;
    }
    int blockIds(int* second) const override {
        if (second) *second = -2;
        return -1;
    }
};

// Elias gamma code: z zero bits, a one bit, then z more bits that follow that one in the number.
// The bits 00101 give z = 2 and binary 101 = 5; with offset 1 the value is 4.
struct GammaDecoder : CramCodec {
    int32_t offset = 0;
    int decode(CramSlice*, CramBlock* in, void* out, int* count, int) override {
        const int n = *count;
        if (n < 0) return -1;
        for (int v = 0; v < n; ++v) {
            int z = 0;
            for (;;) {
                if (bitsLeft(in) < 1) return -1;
                if (getBit(in)) break;
                // With 31 zeros the number already fills 32 bits, so a longer run is rejected.
                if (++z > 31) return -1;
            }
            if (bitsLeft(in) < z) return -1;
            uint32_t x = 1;
            for (int j = 0; j < z; ++j) x = (x << 1) | uint32_t(getBit(in));
            if (out) static_cast<int32_t*>(out)[v] = int32_t(x - uint32_t(offset));
        }
        return 0;
    }
    int blockIds(int* second) const override {
        if (second) *second = -2;
        return -1;
    }
};

// Reads a length through one codec and then that many bytes through another. Both get the same in
// block, so when both read bits, the length comes directly before its bytes.
struct ByteArrayLenDecoder : CramCodec {
    std::unique_ptr<CramCodec> len, val;
    int decode(CramSlice* s, CramBlock* in, void* out, int* count, int cap) override {
        // Either sub-codec is null when its factory refused the description; such a codec exists
        // but every decode fails.
        if (!len || !val) return -1;
        int32_t l = 0;
        int one = 1;
        if (len->decode(s, in, &l, &one) < 0 || l < 0) return -1;
        *count = l;
        // The value codec gets a count of its own, so the length reported to the caller does not
        // depend on what that codec does with its argument.
        int n = l;
        return val->decode(s, in, out, &n, cap);
    }
    int blockIds(int* second) const override {
        if (second) *second = val ? val->blockIds(nullptr) : -2;
        return len ? len->blockIds(nullptr) : -2;
    }
};

// Byte strings that end at a stop byte. The stop byte is consumed but neither copied nor counted:
// with stop 0, the bytes 65 66 0 67 give a count of 2 and move idx by 3.
struct ByteArrayStopDecoder : CramCodec {
    uint8_t stop = 0;
    int32_t content_id = 0;
    int decode(CramSlice* s, CramBlock* in, void* out, int* count, int cap) override {
        CramBlock* b = cram_get_block_by_id(s, content_id);
        if (!b) return -1;
        const size_t size = b->size();
        if (b->idx >= size) return -1;
        const uint8_t* start = b->data + b->idx;
        const uint8_t* hit = static_cast<const uint8_t*>(memchr(start, stop, size - b->idx));
        if (kind == VALUE_BYTES_BLOCK) {
            // When appending to a block, a string without a stop byte runs to the end of the data;
            // the other kinds treat that as an error.
            const size_t n = hit ? size_t(hit - start) : size - b->idx;
            if (!static_cast<CramBlock*>(out)->append(start, n)) return -1;
            b->idx += hit ? n + 1 : n;
            *count = int(n);
            return 0;
        }
        if (!hit) return -1;
        const size_t n = size_t(hit - start);
        if (out) {
            if (n > size_t(cap)) return -1;
            memcpy(out, start, n);
        }
        b->idx += n + 1;
        *count = int(n);
        return 0;
    }
    int blockIds(int* second) const override {
        if (second) *second = -2;
        return content_id;
    }
};

// ---------------------------------------------------------------------------------------------------------------
// Factories

CramCodec* malformed(const char* what, CramCodec* c) {
    // Frees the half-built codec (null is allowed) and returns null, so that a factory can report
    // and leave in one statement.
    fprintf(stderr, "Malformed %s header stream\n", what);
    delete c;
    return nullptr;
}

CramCodec* newExternal(const uint8_t* data, int size, int kind, int) {
    CramBytes r{data, data + size};
    auto* c = new ExternalDecoder();
    c->content_id = r.itf8();
    if (!r.atEnd()) return malformed("external", c);
    return c;
}

CramCodec* newHuffman(const uint8_t* data, int size, int kind, int) {
    // Decoding writes to an array of bytes or integers and cannot append to a block, so this kind
    // is refused.
    if (kind == VALUE_BYTES_BLOCK) return nullptr;
    CramBytes r{data, data + size};
    const int32_t n = r.itf8();
    // Each symbol takes at least one byte, so a count above size cannot be genuine; testing it
    // here also bounds the resize below. A negative count is refused without a message.
    if (!r.ok || n < 0 || n > size) return r.ok && n < 0 ? nullptr : malformed("huffman", nullptr);
    auto* c = new HuffmanDecoder();
    c->codes.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        if (r.p >= r.end) return malformed("huffman", c);
        c->codes[size_t(i)].symbol = r.itf8();
    }
    if (r.p >= r.end) return malformed("huffman", c);
    // The lengths form a second array with a count of its own, which must equal the number of
    // symbols.
    if (r.itf8() != n || !r.ok) return malformed("huffman", c);
    // An empty alphabet is accepted: decoding zero values succeeds, and asking for more fails.
    if (n == 0) return c;
    int32_t maxLen = 0;
    for (int i = 0; i < n; ++i) {
        c->codes[size_t(i)].len = r.itf8();
        maxLen = std::max(maxLen, c->codes[size_t(i)].len);
        if (c->codes[size_t(i)].len < 0) return malformed("huffman", c);
    }
    // A Huffman tree with n leaves is at most n - 1 deep, so 3 symbols allow lengths up to 2. The
    // limit of 31 keeps the codes within a positive int32_t.
    if (!r.atEnd() || maxLen >= n || maxLen > 31) return malformed("huffman", c);
    std::sort(c->codes.begin(), c->codes.end(), [](const CramHuffmanCode& a, const CramHuffmanCode& b) {
        return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
    });
    // Assigns the canonical codes: add one, then shift left by the growth in length. Starting from
    // -1 makes the first code 0, and lengths 1, 2, 2 give 0, 10 and 11.
    int64_t val = -1;
    int curLen = 0;
    for (CramHuffmanCode& e : c->codes) {
        val += 1;
        val <<= (e.len - curLen);
        curLen = e.len;
        e.code = int32_t(val);
    }
    // For each length, p is the first code of that length less its table position, shared by all
    // entries of the length. In the same example code 10 (2) stands at position 1, so p is 1 for
    // both 2-bit codes.
    int32_t j = 0;
    curLen = 0;
    for (size_t i = 0; i < c->codes.size(); ++i) {
        if (c->codes[i].len > curLen) {
            j = c->codes[i].code - int32_t(i);
            curLen = c->codes[i].len;
        }
        c->codes[i].p = j;
    }
    return c;
}

CramCodec* newBeta(const uint8_t* data, int size, int kind, int) {
    if (kind == VALUE_BYTES_BLOCK) return nullptr;
    CramBytes r{data, data + size};
    auto* c = new BetaDecoder();
    c->offset = r.itf8();
    c->nbits = r.itf8();
    if (!r.atEnd() || c->nbits < 0 || c->nbits > 32) return malformed("beta", c);
    return c;
}

CramCodec* newSubexp(const uint8_t* data, int size, int, int) {
    CramBytes r{data, data + size};
    auto* c = new SubexpDecoder();
    c->offset = r.itf8();
    c->k = r.itf8();
    if (!r.atEnd() || c->k < 0 || c->k > 31) return malformed("subexp", c);
    return c;
}

CramCodec* newGamma(const uint8_t* data, int size, int, int) {
    CramBytes r{data, data + size};
    auto* c = new GammaDecoder();
    c->offset = r.itf8();
    if (!r.atEnd()) return malformed("gamma", c);
    return c;
}

// The parameters are two nested descriptions, length codec first, each made of a codec id, a size
// and that many bytes. Each size is checked against the bytes left before the pointer moves over
// them.
CramCodec* newByteArrayLen(const uint8_t* data, int size, int kind, int version) {
    CramBytes r{data, data + size};
    auto* c = new ByteArrayLenDecoder();
    const int32_t lenId = r.itf8();
    const int32_t lenSize = r.itf8();
    if (!r.ok || lenSize < 0 || lenSize > r.end - r.p) return malformed("byte_array_len", c);
    const uint8_t* lenData = r.p;
    r.p += lenSize;
    const int32_t valId = r.itf8();
    const int32_t valSize = r.itf8();
    if (!r.ok || valSize < 0 || valSize > r.end - r.p) return malformed("byte_array_len", c);
    const uint8_t* valData = r.p;
    r.p += valSize;
    if (!r.atEnd()) return malformed("byte_array_len", c);
    // The length is always decoded as one integer, whatever the outer kind; only the value codec
    // inherits the kind.
    c->len.reset(cram_codec_new_decoder(lenId, lenData, lenSize, VALUE_INT, version));
    c->val.reset(cram_codec_new_decoder(valId, valData, valSize, kind, version));
    return c;
}

CramCodec* newByteArrayStop(const uint8_t* data, int size, int kind, int version) {
    auto* c = new ByteArrayStopDecoder();
    if (size < 1) return malformed("byte_array_stop", c);
    c->stop = data[0];
    // The major version is in the high byte. Version 1 stores the content id as 4 little-endian
    // bytes after the stop byte, later ones as ITF8.
    if ((version >> 8) == 1) {
        if (size != 5) return malformed("byte_array_stop", c);
        c->content_id = int32_t(uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 |
                                uint32_t(data[4]) << 24);
    } else {
        CramBytes r{data + 1, data + size};
        c->content_id = r.itf8();
        if (!r.atEnd()) return malformed("byte_array_stop", c);
    }
    return c;
}

}  // namespace

// The default for a codec that reads from no block, neither for itself nor for a value codec.
int CramCodec::blockIds(int* second) const {
    if (second) *second = -2;
    return -2;
}

const char* cram_codec_name(int id) { return id >= 0 && id <= 9 ? kCodecNames[id] : "?"; }

CramCodec* cram_codec_new_decoder(int id, const uint8_t* data, int size, int kind, int version) {
    CramCodec* (*make)(const uint8_t*, int, int, int) = nullptr;
    switch (id) {
        case E_EXTERNAL: make = newExternal; break;
        case E_HUFFMAN: make = newHuffman; break;
        case E_BYTE_ARRAY_LEN: make = newByteArrayLen; break;
        case E_BYTE_ARRAY_STOP: make = newByteArrayStop; break;
        case E_BETA: make = newBeta; break;
        case E_SUBEXP: make = newSubexp; break;
        case E_GAMMA: make = newGamma; break;
        default: break;
    }
    // GOLOMB, GOLOMB_RICE and NULL have names but no decoder, so they end here just as ids out of
    // range do.
    if (!make) {
        fprintf(stderr, "Unimplemented codec of type %s\n", id >= 0 && id <= 9 ? kCodecNames[id] : "(unknown)");
        return nullptr;
    }
    CramCodec* c = make(data, size, kind, version);
    if (c) {
        // Set only after the factory returns, so factories must use their kind argument and not
        // the field.
        c->codec = id;
        c->kind = kind;
    }
    return c;
}

// The virtual destructor also releases the sub-codecs that a BYTE_ARRAY_LEN codec owns.
void cram_codec_free(CramCodec* c) { delete c; }

int cram_codec_block_ids(const CramCodec* c, int* second) {
    if (!c) {
        if (second) *second = -2;
        return -2;
    }
    if (c->codec < 0 || c->codec > 9) {
        fprintf(stderr, "Unknown codec type %d\n", c->codec);
        return -1;
    }
    return c->blockIds(second);
}

int cram_get_bits(CramBlock* b, int n, uint32_t* value) {
    // Testing before reading leaves the cursor and *value untouched on failure. A count of 0
    // succeeds with value 0.
    if (n < 0 || n > 32 || bitsLeft(b) < n) return -1;
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 1) | uint32_t(getBit(b));
    *value = v;
    return 0;
}
