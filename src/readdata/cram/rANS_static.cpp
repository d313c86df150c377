/*
 * Compresses bytes with a four-state rANS coder and decodes them again, with frequencies taken
 * over the whole input (order 0) or per preceding byte (order 1). A stream is a 9-byte header
 * (order, length of the rest, uncompressed length), the frequency tables, the four states and the
 * renormalisation bytes. The encoder runs from the last symbol to the first and writes downwards
 * from the buffer's end, so that the decoder can read forwards. Both sides must visit the states
 * and build the cumulative starts in matching order, so a change to one needs its counterpart in
 * the other.
 */
#include "readdata/cram/rANS_static.h"

#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kLow = 1u << 23;    // states stay at or above this
constexpr uint32_t kScaleBits = 12;
constexpr uint32_t kScale = 1u << kScaleBits;

inline void putU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint32_t getU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// ---------------------------------------------------------------------------------------------------------------
// Frequencies

// Scales counts to a table summing to 4095; the most frequent symbol (lowest among equals) takes the rest.
void normaliseO0(const uint32_t count[256], size_t n, uint32_t freq[256]) {
    // r is 4096 / n in 31-bit fixed point, plus a little to offset truncation. Counts 3 and 1 (n =
    // 4) scale to 3072 and 1024, which sum to 4096; the last line then takes the larger down to
    // 3071.
    const uint64_t r = (uint64_t(kScale) << 31) / n + (uint64_t(1) << 30) / n;
    uint32_t sum = 0, maxCount = 0;
    int maxSym = 0;
    for (int s = 0; s < 256; ++s) {
        freq[s] = 0;
        if (!count[s]) continue;
        freq[s] = uint32_t((uint64_t(count[s]) * r) >> 31);
        // A symbol that occurs needs at least one slot, or it could not be coded.
        if (freq[s] == 0) freq[s] = 1;
        sum += freq[s];
        if (count[s] > maxCount) {
            maxCount = count[s];
            maxSym = s;
        }
    }
    freq[maxSym] = kScale - 1 - (sum - freq[maxSym]);
}

// The same scaling for one context's row, against that row's own total. A context followed by a
// single symbol gives it 4095, not 4096.
void normaliseO1(const uint32_t count[256], uint32_t total, uint32_t freq[256]) {
    uint32_t sum = 0, maxCount = 0;
    int maxSym = 0;
    for (int s = 0; s < 256; ++s) {
        freq[s] = 0;
        if (!count[s]) continue;
        freq[s] = uint32_t((double(kScale) / total) * count[s]);
        if (freq[s] == 0) freq[s] = 1;
        sum += freq[s];
        if (count[s] > maxCount) {
            maxCount = count[s];
            maxSym = s;
        }
    }
    freq[maxSym] = kScale - 1 - (sum - freq[maxSym]);
}

// Writes the symbols with a non-zero value in increasing order with run lengths (see the decoder), calling
// body(s) after each symbol, and the terminating 0.
template <typename Present, typename Body>
uint8_t* writeSymbols(uint8_t* p, Present present, Body body) {
    // A run length follows the second of two neighbouring symbols and counts those after it: 65,
    // 66, 67, 68 are written as 65, 66, 2 and the terminator, with the bodies in between. Symbol 0
    // can only come first, so a 0 where a later symbol is due ends the list.
    int rle = 0, last = -1;
    for (int s = 0; s < 256; ++s) {
        if (!present(s)) continue;
        if (rle > 0) {
            --rle;
        } else {
            *p++ = uint8_t(s);
            if (last >= 0 && s == last + 1) {
                int r = 0;
                while (s + r + 1 < 256 && present(s + r + 1)) ++r;
                *p++ = uint8_t(r);
                rle = r;
            }
        }
        p = body(p, s);
        last = s;
    }
    *p++ = 0;
    return p;
}

uint8_t* writeFreq(uint8_t* p, uint32_t f) {
    // The two-byte form has the high bits first and the top bit as its mark: 3071 becomes 0x8B
    // 0xFF.
    if (f < 128) {
        *p++ = uint8_t(f);
    } else {
        *p++ = uint8_t(0x80 | (f >> 8));
        *p++ = uint8_t(f & 0xff);
    }
    return p;
}

// Reads a symbol list with run lengths, calling body(s) (false: fail) for each symbol. Returns false on a
// malformed or truncated list.
template <typename Body>
bool readSymbols(const uint8_t*& p, const uint8_t* end, Body body) {
    if (p >= end) return false;
    int s = *p++;
    int last = s, rle = 0;
    int guard = 0;
    do {
        if (!body(s)) return false;
        if (rle > 0) {
            --rle;
            ++s;
            if (s > 255) return false;
        } else {
            if (p >= end) return false;
            s = *p++;
            if (s == last + 1) {
                if (p >= end) return false;
                rle = *p++;
            }
        }
        last = s;
        // Symbols read from a stream need not increase, so this count bounds the list at 256
        // entries.
        if (++guard > 256) return false;
    } while (s != 0);
    return true;
}

bool readFreq(const uint8_t*& p, const uint8_t* end, uint32_t& f) {
    if (p >= end) return false;
    f = *p++;
    if (f >= 128) {
        if (p >= end) return false;
        f = ((f & 0x7f) << 8) | *p++;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Encoding

// A symbol's coding step with the division by its frequency done as a multiply by its reciprocal:
// ((x / freq) << 12) + x % freq + start = x + bias + q * cmplFreq, with q = x / freq from the reciprocal.
struct EncSym {
    uint32_t xMax;       // states at or above this renormalise before coding
    uint32_t rcpFreq;    // ceil(2^(shift + 31) / freq), shift = ceil(log2 freq)
    uint32_t bias;       // start (freq 1: start + 4095)
    uint16_t cmplFreq;   // 4096 - freq
    uint16_t rcpShift;   // shift - 1
};

// Worked step: state 8388608 with freq 1024 and start 0 has rcpFreq 2^31 and rcpShift 9, so q =
// 8192 and the new state is 8388608 + 8192 * 3072 = 33554432. Bytes shifted out go below ptr, low
// byte first, so the decoder meets them in reverse.
inline void encPut(uint32_t& r, uint8_t*& ptr, const EncSym& s) {
    uint32_t x = r;
    while (x >= s.xMax) {
        *--ptr = uint8_t(x & 0xff);
        x >>= 8;
    }
    const uint32_t q = uint32_t((uint64_t(x) * s.rcpFreq) >> 32) >> s.rcpShift;
    r = x + s.bias + q * s.cmplFreq;
}

void setEnc(EncSym& e, uint32_t start, uint32_t freq) {
    // This is 2^19 * freq. A state below it has x / freq under 2^19, so the coded state stays
    // under 2^31 and fits its 32 bits.
    e.xMax = ((kLow >> kScaleBits) << 8) * freq;
    e.cmplFreq = uint16_t(kScale - freq);
    if (freq < 2) {
        // q = x - 1 for every state: x + start + 4095 + (x - 1) * 4095 = (x << 12) + start
        e.rcpFreq = ~0u;
        e.rcpShift = 0;
        e.bias = start + kScale - 1;
    } else {
        uint32_t shift = 0;
        while (freq > (1u << shift)) ++shift;
        // Rounded up so that the quotient does not fall short: freq 3 gives 2863311531 and
        // rcpShift 1, and state 10 then gives 6 >> 1 = 3.
        e.rcpFreq = uint32_t(((uint64_t(1) << (shift + 31)) + freq - 1) / freq);
        e.rcpShift = uint16_t(shift - 1);
        e.bias = start;
    }
}

// The tables grow from the front of this room and the coded bytes from its end; 9 is the header
// and 16 the four states.
size_t outBound(size_t n) { return size_t(1.05 * double(n)) + 257 * 257 * 3 + 9 + 16; }

// Finishes a stream: the states in front of the renormalisation bytes, the header in front of the tables.
void finish(std::vector<uint8_t>& out, int order, size_t tabSize, uint8_t* ptr, const uint32_t r[4], size_t n) {
    for (int j = 3; j >= 0; --j) {
        ptr -= 4;
        putU32(ptr, r[j]);
    }
    uint8_t* end = out.data() + out.size();
    const size_t body = size_t(end - ptr);
    // Closes the gap between tables and body; memmove, because the two ranges may overlap.
    memmove(out.data() + 9 + tabSize, ptr, body);
    out[0] = uint8_t(order);
    putU32(&out[1], uint32_t(tabSize + body));
    putU32(&out[5], uint32_t(n));
    out.resize(9 + tabSize + body);
}

// The order-1 encoder's 256 x 256 symbol records, kept per thread.
EncSym* encTableO1() {
    // Entries from earlier calls stay; a call looks up only the pairs it counted, whose entries it
    // has just set.
    thread_local std::unique_ptr<EncSym[]> table(new EncSym[256 * 256]);
    return table.get();
}

}  // namespace

bool rans_compress_O0(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    // The scaling divides by n.
    if (n == 0) return false;
    uint32_t count[256] = {}, freq[256];
    for (size_t i = 0; i < n; ++i) ++count[in[i]];
    normaliseO0(count, n, freq);
    out.resize(outBound(n));   // every byte kept is written below
    EncSym sym[256];
    uint32_t start = 0;
    uint8_t* tab = out.data() + 9;
    // One walk writes the table and sets each symbol's coding record. start must run up in the
    // written order, because readTable rebuilds it from that order.
    uint8_t* tabEnd = writeSymbols(
        tab, [&](int s) { return freq[s] != 0; },
        [&](uint8_t* p, int s) {
            setEnc(sym[s], start, freq[s]);
            start += freq[s];
            return writeFreq(p, freq[s]);
        });
    const size_t tabSize = size_t(tabEnd - tab);
    uint32_t r[4] = {kLow, kLow, kLow, kLow};
    uint8_t* ptr = out.data() + out.size();
    // Symbol i goes to state i & 3, from the last symbol back.
    size_t i = n;
    // Codes the leftover symbols first, so that full groups of four remain: with n = 10, symbol 9
    // goes to state 1 and symbol 8 to state 0.
    for (; i & 3; --i) encPut(r[(i - 1) & 3], ptr, sym[in[i - 1]]);
    uint32_t r0 = r[0], r1 = r[1], r2 = r[2], r3 = r[3];
    for (; i > 0; i -= 4) {
        encPut(r3, ptr, sym[in[i - 1]]);
        encPut(r2, ptr, sym[in[i - 2]]);
        encPut(r1, ptr, sym[in[i - 3]]);
        encPut(r0, ptr, sym[in[i - 4]]);
    }
    r[0] = r0, r[1] = r1, r[2] = r2, r[3] = r3;
    finish(out, 0, tabSize, ptr, r, n);
    return true;
}

bool rans_compress_O1(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    if (n < 4) return rans_compress_O0(in, n, out);
    // The pair counts stay all zero between calls: each context's row is cleared once its frequencies are taken.
    thread_local std::unique_ptr<uint32_t[]> counts(new uint32_t[256 * 256]());
    uint32_t* count = counts.get();
    uint32_t total[256] = {};
    uint8_t last = 0;
    for (size_t i = 0; i < n; ++i) {
        ++count[size_t(last) * 256 + in[i]];
        ++total[last];
        last = in[i];
    }
    // For n = 10 the quarters start at 0, 2, 4 and 6, two bytes each, and bytes 8 and 9 form the
    // tail.
    const size_t n4 = n >> 2;
    // The other three quarters also start with context 0 in the coder, so those pairs are counted
    // here; without this their frequency could be 0. The row and its total must rise together.
    for (int j = 1; j < 4; ++j) {
        ++count[in[j * n4]];
        ++total[0];
    }
    out.resize(outBound(n));   // every byte kept is written below
    EncSym* sym = encTableO1();
    uint8_t* tab = out.data() + 9;
    uint32_t f[256];
    uint8_t* tabEnd = writeSymbols(
        tab, [&](int c) { return total[c] != 0; },
        [&](uint8_t* p, int c) {
            uint32_t* row = &count[size_t(c) * 256];
            normaliseO1(row, total[c], f);
            memset(row, 0, 256 * sizeof(uint32_t));
            uint32_t start = 0;
            return writeSymbols(
                p, [&](int s) { return f[s] != 0; },
                [&](uint8_t* q, int s) {
                    setEnc(sym[c * 256 + s], start, f[s]);
                    start += f[s];
                    return writeFreq(q, f[s]);
                });
        });
    const size_t tabSize = size_t(tabEnd - tab);
    uint32_t r[4] = {kLow, kLow, kLow, kLow};
    uint8_t* ptr = out.data() + out.size();
    // The tail past four whole quarters goes to the fourth state, decoded last.
    for (size_t i = n; i-- > 4 * n4;) encPut(r[3], ptr, sym[in[i - 1] * 256 + in[i]]);
    uint32_t r0 = r[0], r1 = r[1], r2 = r[2], r3 = r[3];
    const uint8_t *in0 = in, *in1 = in + n4, *in2 = in + 2 * n4, *in3 = in + 3 * n4;
    // Stops at k = 1, since a quarter's first byte has no predecessor inside it.
    for (size_t k = n4; k-- > 1;) {
        encPut(r3, ptr, sym[in3[k - 1] * 256 + in3[k]]);
        encPut(r2, ptr, sym[in2[k - 1] * 256 + in2[k]]);
        encPut(r1, ptr, sym[in1[k - 1] * 256 + in1[k]]);
        encPut(r0, ptr, sym[in0[k - 1] * 256 + in0[k]]);
    }
    // each quarter's first symbol has context 0
    encPut(r3, ptr, sym[in3[0]]);
    encPut(r2, ptr, sym[in2[0]]);
    encPut(r1, ptr, sym[in1[0]]);
    encPut(r0, ptr, sym[in0[0]]);
    r[0] = r0, r[1] = r1, r[2] = r2, r[3] = r3;
    finish(out, 1, tabSize, ptr, r, n);
    return true;
}

// An input under 4 bytes is stored as order 0 even when order 1 is asked for; the first byte of
// the stream says which was used.
bool rans_compress(const uint8_t* in, size_t n, int order, std::vector<uint8_t>& out) {
    return order == 1 && n >= 4 ? rans_compress_O1(in, n, out) : rans_compress_O0(in, n, out);
}

// ---------------------------------------------------------------------------------------------------------------
// Decoding

namespace {

// lookup gives the symbol that owns each slot below total. Slots from total up are not filled, so
// a decoder has to compare with total before it looks one up.
struct DecTable {
    uint16_t start[256];
    uint16_t freq[256];
    uint8_t lookup[kScale];
    uint32_t total;
};

// Reads one table (order-1 tables take a stored 0 as 4096) and fills its lookup; false when malformed.
bool readTable(const uint8_t*& p, const uint8_t* end, DecTable& t, bool order1) {
    memset(t.freq, 0, sizeof t.freq);
    uint32_t x = 0;
    bool ok = readSymbols(p, end, [&](int s) {
        uint32_t f;
        if (!readFreq(p, end, f)) return false;
        if (order1 && f == 0) f = kScale;
        // Tested before the fill: a two-byte frequency can be as high as 32767, far past the end
        // of lookup.
        if (x + f > kScale) return false;
        t.start[s] = uint16_t(x);
        t.freq[s] = uint16_t(f);
        memset(t.lookup + x, s, f);
        x += f;
        return true;
    });
    if (!ok || x > (order1 ? kScale : kScale - 1)) return false;
    t.total = x;
    return true;
}

struct Dec {
    const uint8_t* p;
    const uint8_t* end;
    bool ok = true;

    // Decodes one symbol of state r with table t.
    inline int get(uint32_t& r, const DecTable& t) {
        // Undoes encPut: state 33554432 has slot 0, and freq 1024 with start 0 gives 1024 * 8192 +
        // 0 = 8388608, which is not below kLow, so no byte is read.
        const uint32_t m = r & (kScale - 1);
        if (m >= t.total) {
            ok = false;
            return 0;
        }
        const int s = t.lookup[m];
        r = t.freq[s] * (r >> kScaleBits) + m - t.start[s];
        while (r < kLow) {
            if (p >= end) {
                ok = false;
                return s;
            }
            r = (r << 8) | *p++;
        }
        return s;
    }
};

bool header(const uint8_t* in, size_t n, int order, uint32_t& outLen) {
    if (n < 9 || in[0] != order) return false;
    // The stored length must match the input exactly, so trailing bytes fail as well as missing
    // ones.
    if (size_t(getU32(in + 1)) + 9 != n) return false;
    outLen = getU32(in + 5);
    return true;
}

bool decodeO0(const uint8_t* in, size_t n, uint8_t* out, size_t cap) {
    uint32_t outLen;
    if (!header(in, n, 0, outLen) || outLen > cap) return false;
    const uint8_t* p = in + 9;
    const uint8_t* end = in + n;
    std::unique_ptr<DecTable> t(new DecTable);
    if (!readTable(p, end, *t, false)) return false;
    if (end - p < 16) return false;
    uint32_t r[4];
    for (int j = 0; j < 4; ++j) r[j] = getU32(p + 4 * j);
    p += 16;
    Dec d{p, end};
    for (size_t i = 0; i < outLen && d.ok; ++i) out[i] = uint8_t(d.get(r[i & 3], *t));
    return d.ok;
}

bool decodeO1(const uint8_t* in, size_t n, uint8_t* out, size_t cap) {
    uint32_t outLen;
    if (!header(in, n, 1, outLen) || outLen > cap) return false;
    const uint8_t* p = in + 9;
    const uint8_t* end = in + n;
    // Tables of the contexts that occur in this stream only.
    std::vector<std::unique_ptr<DecTable>> tables(256);
    bool ok = readSymbols(p, end, [&](int c) {
        if (!tables[size_t(c)]) tables[size_t(c)].reset(new DecTable);
        return readTable(p, end, *tables[size_t(c)], true);
    });
    if (!ok || end - p < 16) return false;
    uint32_t r[4];
    for (int j = 0; j < 4; ++j) r[j] = getU32(p + 4 * j);
    p += 16;
    Dec d{p, end};
    const size_t n4 = outLen >> 2;
    uint8_t ctx[4] = {0, 0, 0, 0};
    for (size_t k = 0; k < n4 && d.ok; ++k) {
        // The states take turns from 0 to 3 because they share one run of renormalisation bytes;
        // each fills its own quarter of out.
        for (int j = 0; j < 4; ++j) {
            const DecTable* t = tables[ctx[j]].get();
            if (!t) return false;
            const int s = d.get(r[j], *t);
            out[size_t(j) * n4 + k] = uint8_t(s);
            ctx[j] = uint8_t(s);
        }
    }
    // The tail continues from the fourth quarter, so its first context is that quarter's last
    // byte.
    for (size_t i = 4 * n4; i < outLen && d.ok; ++i) {
        const DecTable* t = tables[ctx[3]].get();
        if (!t) return false;
        const int s = d.get(r[3], *t);
        out[i] = uint8_t(s);
        ctx[3] = uint8_t(s);
    }
    return d.ok;
}

}  // namespace

int64_t rans_uncompressed_size(const uint8_t* in, size_t n) { return n < 9 ? -1 : int64_t(getU32(in + 5)); }

bool rans_uncompress_into(const uint8_t* in, size_t n, uint8_t* out, size_t capacity) {
    if (n < 1) return false;
    // Any first byte but 0 goes to the order-1 decoder, whose header check accepts 1 alone.
    return in[0] == 0 ? decodeO0(in, n, out, capacity) : decodeO1(in, n, out, capacity);
}

bool rans_uncompress_O0(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    const int64_t len = rans_uncompressed_size(in, n);
    if (len < 0) return false;
    // Sized before the stream is decoded, so out can be changed even when the result is false.
    out.resize(size_t(len));
    return decodeO0(in, n, out.data(), out.size());
}

bool rans_uncompress_O1(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    const int64_t len = rans_uncompressed_size(in, n);
    if (len < 0) return false;
    out.resize(size_t(len));
    return decodeO1(in, n, out.data(), out.size());
}

bool rans_uncompress(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    if (n < 1) return false;
    return in[0] == 0 ? rans_uncompress_O0(in, n, out) : rans_uncompress_O1(in, n, out);
}
