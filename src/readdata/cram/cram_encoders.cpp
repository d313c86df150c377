// The encoding side of the data-series codecs: EXTERNAL, HUFFMAN (canonical codes from value counts), BETA,
// BYTE_ARRAY_LEN and BYTE_ARRAY_STOP, the bit writer and the parameter bytes each stores.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stats.h"

namespace {

// Prints in the manner of assert and aborts, but does not depend on NDEBUG, so these checks stay
// active in release builds. func is the name the caller passes in, which need not be the calling
// function.
[[noreturn]] void assertFailed(const char* what, const char* func) {
    fprintf(stderr, "%s: %s: Assertion `%s' failed.\n", __FILE__, func, what);
    abort();
}

// prefix, ITF8 id, ITF8 size of params, params.
int storeWith(CramBlock* b, const char* prefix, int id, const std::vector<uint8_t>& params) {
    // n collects the bytes appended, which is what the stores return on success. With a 2-byte
    // prefix, an id below 128 and one byte of params the result is 2 + 1 + 1 + 1 = 5. A failure
    // returns -1 but leaves what was already appended in the block.
    int n = 0;
    if (prefix) {
        const size_t len = strlen(prefix);
        if (!b->append(prefix, len)) return -1;
        n += int(len);
    }
    int r1 = itf8_put_blk(b, id), r2 = itf8_put_blk(b, int32_t(params.size()));
    if (r1 < 0 || r2 < 0 || !b->append(params.data(), params.size())) return -1;
    return n + r1 + r2 + int(params.size());
}

void putItf8(std::vector<uint8_t>& v, int32_t x) {
    uint8_t buf[5];
    const int n = itf8_put(buf, x);
    v.insert(v.end(), buf, buf + n);
}

// Encoders decode nothing.
struct Encoder : CramCodec {
    int decode(CramSlice*, CramBlock*, void*, int*, int) override { return -1; }
};

// Puts values as they are into a block chosen by content_id. The codec keeps no state between
// values, so the values of several codecs sharing an id follow each other in call order.
struct ExternalEncoder : Encoder {
    int32_t content_id = 0;
    int encode(CramSlice* s, const void* in, int count) override {
        // Without an output block of its own (inside BYTE_ARRAY_LEN) the slice's block of its content id.
        CramBlock* o = out ? out : s ? cram_get_block_by_id(s, content_id) : nullptr;
        if (!o) return -1;
        // An integer call writes exactly one ITF8 value and does not look at count; several
        // integers need several calls. For the byte kinds count is the length.
        if (kind == VALUE_INT || kind == VALUE_LONG) return itf8_put_blk(o, *static_cast<const int32_t*>(in)) < 0 ? -1 : 0;
        return o->append(in, size_t(count)) ? 0 : -1;
    }
    int store(CramBlock* b, const char* prefix, int) override {
        std::vector<uint8_t> p;
        putItf8(p, content_id);
        return storeWith(b, prefix, E_EXTERNAL, p);
    }
};

// Writes each symbol as a canonical prefix code. newHuffmanEncoder fills codes, sorted by length
// and then symbol, and index, which holds positions in codes; reordering codes without rebuilding
// index would make find return the wrong code.
struct HuffmanEncoder : Encoder {
    std::vector<CramHuffmanCode> codes;
    int32_t index[129];   // position in codes of symbols -1..127, -1 when none

    const CramHuffmanCode* find(int32_t sym) const {
        // Symbol 65 is looked up at index[66]; the shift by one makes room for -1. Symbols outside
        // the table fall through to the linear search.
        if (sym >= -1 && sym < 128) {
            const int i = index[sym + 1];
            return i < 0 ? nullptr : &codes[size_t(i)];
        }
        for (const CramHuffmanCode& c : codes)
            if (c.symbol == sym) return &c;
        return nullptr;
    }
    int encode(CramSlice*, const void* in, int count) override {
        if (codes.empty()) return -1;
        // A length of 0 in the first, shortest code means there is only one symbol. It needs no
        // bits, so nothing is written and the input is not compared with that symbol.
        if (codes[0].len == 0) return 0;
        const bool bytes = kind == VALUE_BYTE || kind == VALUE_BYTES;
        for (int i = 0; i < count; ++i) {
            const int32_t sym = bytes ? int32_t(static_cast<const uint8_t*>(in)[i]) : static_cast<const int32_t*>(in)[i];
            const CramHuffmanCode* c = find(sym);
            // A symbol that was not in the counts has no code and fails the call; bits of the
            // symbols before it stay in the block.
            if (!c || cram_put_bits(out, c->len, uint32_t(c->code)) < 0) return -1;
        }
        return 0;
    }
    // Stores two parallel lists, symbols and code lengths, each with its count in front. The codes
    // themselves are left out, because canonical codes can be rebuilt from the lengths in this
    // order.
    int store(CramBlock* b, const char* prefix, int) override {
        std::vector<uint8_t> p;
        p.reserve(6 * codes.size() + 16);
        putItf8(p, int32_t(codes.size()));
        for (const CramHuffmanCode& c : codes) putItf8(p, c.symbol);
        putItf8(p, int32_t(codes.size()));
        for (const CramHuffmanCode& c : codes) putItf8(p, c.len);
        return storeWith(b, prefix, E_HUFFMAN, p);
    }
};

// Builds a Huffman tree over the counts only to get code lengths, then hands out canonical codes.
// Counts 1, 1 and 2 for symbols A, B and C merge A with B first, giving lengths 2, 2 and 1 and the
// codes C = 0, A = 10, B = 11.
CramCodec* newHuffmanEncoder(const cram_stats* st) {
    // Distinct values and counts: 0..1023 ascending, then the map's values.
    std::vector<int32_t> vals, freqs;
    for (int32_t i = 0; i < 1024; ++i)
        if (st->freqs[i]) {
            if (st->freqs[i] < 0) assertFailed("st->freqs[i] > 0", "cram_huffman_encode_init");
            vals.push_back(i);
            freqs.push_back(st->freqs[i]);
        }
    if (st->map)
        for (const auto& [v, count] : *st->map) {
            if (count <= 0) assertFailed("freqs[nvals] > 0", "cram_huffman_encode_init");
            vals.push_back(v);
            freqs.push_back(count);
        }
    const size_t nvals = vals.size();
    if (nvals == 0) assertFailed("nvals > 0", "cram_huffman_encode_init");
    // The tree: repeatedly merge the two lowest counts (lower index first on ties).
    std::vector<int64_t> count(freqs.begin(), freqs.end());
    // Leaves take indexes 0 to nvals - 1 and each merge appends a node, so a parent always has a
    // higher index than its children. -1 marks a root.
    std::vector<int> parent(nvals, -1);
    std::vector<char> merged(nvals, 0);
    for (;;) {
        int low1 = -1, low2 = -1;
        for (size_t i = 0; i < count.size(); ++i) {
            if (merged[i]) continue;
            // low1 is the smallest count and low2 the next one. A new smallest pushes the old one
            // down to low2, and the strict comparisons keep the earlier index on equal counts.
            if (low1 < 0 || count[i] < count[size_t(low1)]) {
                low2 = low1;
                low1 = int(i);
            } else if (low2 < 0 || count[i] < count[size_t(low2)]) {
                low2 = int(i);
            }
        }
        // One unmerged node is left, the root. With a single value this happens in the first
        // round, so its length stays 0.
        if (low2 < 0) break;
        const int m = int(count.size());
        count.push_back(count[size_t(low1)] + count[size_t(low2)]);
        parent.push_back(-1);
        merged.push_back(0);
        parent[size_t(low1)] = parent[size_t(low2)] = m;
        merged[size_t(low1)] = merged[size_t(low2)] = 1;
    }
    auto* c = new HuffmanEncoder();
    c->codes.resize(nvals);
    for (size_t i = 0; i < nvals; ++i) {
        int len = 0;
        // The depth of a leaf, counted by climbing to the root, is its code length.
        for (int k = parent[i]; k >= 0; k = parent[size_t(k)]) ++len;
        c->codes[i] = CramHuffmanCode{vals[i], 0, 0, len};
    }
    // Canonical numbering needs this order: shorter codes first and symbols ascending within a
    // length.
    std::sort(c->codes.begin(), c->codes.end(), [](const CramHuffmanCode& a, const CramHuffmanCode& b) {
        return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
    });
    uint32_t code = 0;
    int len = c->codes[0].len;
    for (CramHuffmanCode& e : c->codes) {
        // Moving to a longer length appends zero bits to the next free code. After C = 0 the
        // counter is 1; one shift makes it 10 in binary, the code of A, and B gets 11.
        while (len < e.len) {
            code <<= 1;
            ++len;
        }
        e.code = int32_t(code++);
    }
    std::fill(std::begin(c->index), std::end(c->index), -1);
    for (size_t i = 0; i < nvals; ++i)
        if (c->codes[i].symbol >= -1 && c->codes[i].symbol < 128) c->index[c->codes[i].symbol + 1] = int32_t(i);
    return c;
}

// Writes each value plus offset in a fixed nbits bits, most significant bit first.
struct BetaEncoder : Encoder {
    int32_t offset = 0;
    int nbits = 0;
    int encode(CramSlice*, const void* in, int count) override {
        // A range of one value needs no bits; the stored offset alone gives the value back.
        if (nbits == 0) return 0;
        for (int i = 0; i < count; ++i) {
            const int32_t v = kind == VALUE_INT ? static_cast<const int32_t*>(in)[i]
                                                : int32_t(static_cast<const uint8_t*>(in)[i]);
            if (cram_put_bits(out, nbits, uint32_t(v + offset)) < 0) return -1;
        }
        return 0;
    }
    int store(CramBlock* b, const char* prefix, int) override {
        std::vector<uint8_t> p;
        putItf8(p, offset);
        putItf8(p, nbits);
        return storeWith(b, prefix, E_BETA, p);
    }
};

// Takes the range from minMax when given, otherwise from the values with a nonzero count. The
// caller has to make sure that later values stay within it, as encode does not check them.
CramCodec* newBetaEncoder(const cram_stats* st, const int32_t* minMax) {
    int32_t lo, hi;
    if (minMax) {
        lo = minMax[0];
        hi = minMax[1];
    } else {
        // Starting with an inverted range means that finding no value leaves hi below lo, which
        // the assertion below catches.
        lo = INT32_MAX;
        hi = INT32_MIN;
        for (int32_t i = 0; i < 1024; ++i)
            if (st->freqs[i]) {
                lo = std::min(lo, i);
                hi = std::max(hi, i);
            }
        if (st->map)
            for (const auto& [v, count] : *st->map)
                if (count) {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
    }
    if (hi < lo) assertFailed("max_val >= min_val", "cram_beta_encode_init");
    auto* c = new BetaEncoder();
    c->offset = -lo;
    // Counts the bits of the largest shifted value. The range 10 to 25 gives 15 and 4 bits, 10 to
    // 26 gives 16 and 5 bits. The unsigned subtraction stays defined even when hi - lo does not
    // fit a signed int.
    for (uint32_t range = uint32_t(hi) - uint32_t(lo); range; range >>= 1) ++c->nbits;
    return c;
}

// Splits a byte array into its length, written by len, and its bytes, written by val. Both
// sub-codecs are owned here.
struct ByteArrayLenEncoder : Encoder {
    std::unique_ptr<CramCodec> len, val;
    int encode(CramSlice* s, const void* in, int count) override {
        const int32_t n = count;
        // The length goes first, so that it precedes the bytes when both codecs write to the same
        // block.
        const int r1 = len->encode(s, &n, 1);
        const int r2 = val->encode(s, in, count);
        return r1 < 0 || r2 < 0 ? -1 : 0;
    }
    int store(CramBlock* b, const char* prefix, int version) override {
        // The sub-codecs are stored into scratch blocks first, because the total size of the
        // params has to be written before them. They get no prefix, which belongs to the outer
        // codec only.
        std::unique_ptr<CramBlock> a(cram_new_block(0, 0)), v(cram_new_block(0, 0));
        const int na = len->store(a.get(), nullptr, version), nv = val->store(v.get(), nullptr, version);
        if (na < 0 || nv < 0) return -1;
        std::vector<uint8_t> p(a->data, a->data + a->byte);
        p.insert(p.end(), v->data, v->data + v->byte);
        return storeWith(b, prefix, E_BYTE_ARRAY_LEN, p);
    }
};

// Writes the bytes followed by one stop byte. The value must not contain the stop byte, since that
// is where a reader ends it.
struct ByteArrayStopEncoder : Encoder {
    uint8_t stop = 0;
    int32_t content_id = 0;
    int encode(CramSlice*, const void* in, int count) override {
        return out->append(in, size_t(count)) && out->append(&stop, 1) ? 0 : -1;
    }
    int store(CramBlock* b, const char* prefix, int version) override {
        std::vector<uint8_t> p;
        // Major version 1 stores the content id as four little-endian bytes, 0x0102 as 02 01 00
        // 00; the others use ITF8.
        if ((version >> 8) == 1) {
            p.push_back(stop);
            for (int i = 0; i < 4; ++i) p.push_back(uint8_t(uint32_t(content_id) >> (8 * i)));
        } else {
            p.push_back(stop);
            putItf8(p, content_id);
        }
        return storeWith(b, prefix, E_BYTE_ARRAY_STOP, p);
    }
};

[[noreturn]] void unimplemented(int id) {
    fprintf(stderr, "Unimplemented codec of type %s\n", cram_codec_name(id));
    abort();
}

}  // namespace

int CramCodec::encode(CramSlice*, const void*, int) { return -1; }
int CramCodec::store(CramBlock*, const char*, int) { return -1; }

// Appends the low n bits of v, highest first. b->bit is the next free bit of the byte at b->byte,
// counting down from 7. In a fresh byte, n = 3 and v = 5 set bits 7 and 5, giving 0xa0 and leaving
// bit at 4.
int cram_put_bits(CramBlock* b, int n, uint32_t v) {
    // Keeps a few bytes of room past the current one, so the loop can write before it checks
    // again.
    if (b->byte + 4 >= b->alloc) {
        const size_t size = b->byte == 0 ? 1024 : b->alloc * 2;
        auto* p = static_cast<uint8_t*>(realloc(b->data, size + 4));
        if (!p) return -1;
        b->data = p;
        b->alloc = size + 4;
        if (b->byte == 0 && b->bit == 7) b->data[0] = 0;
    }
    for (int i = n - 1; i >= 0; --i) {
        // Memory from realloc is not cleared, so each byte is zeroed when its first bit is due;
        // the bits are then only ORed in.
        if (b->bit == 7) b->data[b->byte] = 0;
        b->data[b->byte] |= uint8_t(((v >> i) & 1) << b->bit);
        if (--b->bit < 0) {
            b->bit = 7;
            ++b->byte;
            if (b->byte + 4 >= b->alloc) {
                auto* p = static_cast<uint8_t*>(realloc(b->data, b->alloc * 2 + 4));
                if (!p) return -1;
                b->data = p;
                b->alloc = b->alloc * 2 + 4;
            }
        }
    }
    return 0;
}

// Creates the encoder for a codec id; the caller owns it. dat is read according to the id: a
// content id, a minimum and maximum, a CramByteArrayLenParams, or a stop byte and a content id.
// Statistics without values give null, while an unsupported combination aborts.
CramCodec* cram_codec_new_encoder(int id, cram_stats* st, int kind, const void* dat, int version) {
    if (st && st->nvals == 0) return nullptr;
    CramCodec* c = nullptr;
    const auto* ints = static_cast<const int32_t*>(dat);
    switch (id) {
        case E_EXTERNAL: {
            if (kind != VALUE_INT && kind != VALUE_LONG && kind != VALUE_BYTE && kind != VALUE_BYTES) unimplemented(id);
            auto* e = new ExternalEncoder();
            e->content_id = ints ? ints[0] : 0;
            c = e;
            break;
        }
        case E_HUFFMAN:
            if (!st) unimplemented(id);
            c = newHuffmanEncoder(st);
            break;
        case E_BETA:
            if (!st && !ints) unimplemented(id);
            c = newBetaEncoder(st, ints);
            break;
        case E_BYTE_ARRAY_LEN: {
            const auto* p = static_cast<const CramByteArrayLenParams*>(dat);
            auto* e = new ByteArrayLenEncoder();
            // The sub-codecs get no statistics, so a Huffman codec here would abort and a BETA one
            // needs its range in len_dat or val_dat.
            e->len.reset(cram_codec_new_encoder(p->len_codec, nullptr, VALUE_INT, p->len_dat, version));
            e->val.reset(cram_codec_new_encoder(p->val_codec, nullptr, VALUE_BYTES, p->val_dat, version));
            c = e;
            break;
        }
        case E_BYTE_ARRAY_STOP: {
            auto* e = new ByteArrayStopEncoder();
            e->stop = uint8_t(ints[0]);
            e->content_id = ints[1];
            c = e;
            break;
        }
        default:
            unimplemented(id);
    }
    c->codec = id;
    c->kind = kind;
    return c;
}
