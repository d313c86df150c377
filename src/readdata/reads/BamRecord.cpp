/*
 * Converts alignment records between BAM bytes and bam1_t structs, and builds, checks, copies,
 * edits, prints and compares those records. A record is one data block holding name, zero padding,
 * CIGAR, packed bases, qualities and aux fields in that order; data_len, l_aux and l_extranul must
 * be updated together with it. bam_decode and bam_build fill the block, bam_realloc_data grows it,
 * and the aux editors shift its tail, so pointers into a record can go stale after an edit. Aux
 * lookups return a pointer to the type byte, two bytes after the tag. Malformed input raises
 * RuntimeError, while functions with an int result report a failed allocation as -1.
 */
#include "readdata/reads/BamRecord.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <immintrin.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "base/CpuFeatures.h"
#include "base/Exception.h"

// The position of a letter is its 4-bit operation code, so M is 0 and B is 9; cigarToString prints
// codes from 10 up as '?'.
const char cigarLetters[] = "MIDNSHP=XB";
// The position of a letter is its 4-bit base code. The SSSE3 decoder loads exactly 16 letters from
// here as a lookup vector, so length and order are fixed.
const char bamBaseLetters[] = "=ACMGRSVTWYHKDBN";
const char bamComplementLetters[] = "=TGKCYWBASRDMHVN";

namespace {

// Inverts a letter string into a table from byte to position, with fill for bytes that are not in
// the string. For "ACGT" with fill 4 and bothCases, 'G' and 'g' both give 2 and 'N' gives 4.
template <typename T>
constexpr std::array<T, 256> makeTable(T fill, const char* letters, bool bothCases) {
    std::array<T, 256> t{};
    for (auto& v : t) v = fill;
    for (int i = 0; letters[i]; ++i) {
        unsigned char c = (unsigned char)letters[i];
        t[c] = (T)i;
        if (bothCases && c >= 'A' && c <= 'Z') t[c + 32] = (T)i;
    }
    return t;
}

// Lower-case operation letters stay at -1, since CIGAR letters are case-sensitive.
constexpr auto kCigarCodes = makeTable<int8_t>(-1, "MIDNSHP=XB", false);
// An unknown letter becomes 15, the code of N, so packing a sequence cannot fail on odd input.
constexpr auto kBaseCodes = makeTable<uint8_t>(15, "=ACMGRSVTWYHKDBN", true);
constexpr auto kNucCodes = makeTable<uint8_t>(4, "ACGT", true);

// Two letters per packed byte, forward and reverse-complemented (second base first).
struct PairTables {
    // Each entry holds its first letter in the low byte, so that copying the two bytes on a
    // little-endian machine writes them in reading order. Byte 0x12 (A, C) gives "AC" in fwd and
    // "GT" in rc.
    std::array<uint16_t, 256> fwd{}, rc{};
    constexpr PairTables() {
        const char* l = "=ACMGRSVTWYHKDBN";
        const char* c = "=TGKCYWBASRDMHVN";
        for (int i = 0; i < 256; ++i) {
            fwd[i] = (uint16_t)((unsigned char)l[i >> 4] | ((unsigned char)l[i & 15] << 8));
            rc[i] = (uint16_t)((unsigned char)c[i & 15] | ((unsigned char)c[i >> 4] << 8));
        }
    }
};
constexpr PairTables kPairs;

// The copy through memcpy permits unaligned addresses, which occur because aux fields are packed
// without padding.
inline uint32_t rd32(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }

// Element size of a B array subtype, 0 when invalid.
inline int arrayElemSize(uint8_t t) {
    switch (t) {
    case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return 0;
    }
}

// Sizes of the fixed-size aux values by type letter; 0 for the others.
constexpr std::array<uint8_t, 256> kAuxValueSize = [] {
    // A zero entry covers Z, H and B, whose size depends on the value, as well as unknown letters;
    // callers have to tell these apart themselves.
    std::array<uint8_t, 256> t{};
    t['A'] = t['c'] = t['C'] = 1;
    t['s'] = t['S'] = 2;
    t['i'] = t['I'] = t['f'] = 4;
    t['d'] = 8;
    return t;
}();

// The NUL that ends the string value at v, within avail bytes; null when there is none. Most strings are short:
// their first 32 bytes are searched eight at a time, as words, before a search of the rest.
inline const uint8_t* auxStringNul(const uint8_t* v, size_t avail) {
    size_t k = 0;
    for (; k < 32 && k + 8 <= avail; k += 8) {
        uint64_t w;
        memcpy(&w, v + k, 8);
        // Sets the top bit of each zero byte. A borrow can also mark bytes above the first zero,
        // but never below it, so the lowest set bit is reliable: for "AB" and a NUL it is bit 23,
        // and 23 / 8 gives offset 2.
        const uint64_t zero = (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
        if (zero) return v + k + __builtin_ctzll(zero) / 8;
    }
    // With nothing left to search the length is 0 and memchr returns null, which callers treat as
    // an unterminated string.
    return static_cast<const uint8_t*>(memchr(v + k, 0, avail - k));
}

// The size of the aux field at p (tag, type and value), or -1 when it runs past end or its type is unknown.
[[gnu::always_inline]] inline long auxFieldSize(const uint8_t* p, const uint8_t* end) {
    if (end - p < 3) return -1;
    const uint8_t* v = p + 3;
    const size_t avail = (size_t)(end - v);
    const uint8_t type = p[2];
    // The result counts the three bytes of tag and type too, so an 'i' field gives 7.
    if (const size_t n = kAuxValueSize[type]) return avail >= n ? (long)(3 + n) : -1;
    if (type == 'Z' || type == 'H') {
        const uint8_t* z = auxStringNul(v, avail);
        if (!z) return -1;
        return (long)(z - p) + 1;
    }
    if (type == 'B') {
        // A B value starts with one subtype byte and a four-byte element count.
        if (avail < 5) return -1;
        int es = arrayElemSize(v[0]);
        if (!es) return -1;
        // The product is taken in 64 bits, because a corrupt count such as 0xFFFFFFFF times 4
        // would wrap in 32 bits and pass the range test. Three 's' elements give 3 + 5 + 6 = 14
        // bytes in total.
        uint64_t bytes = (uint64_t)rd32(v + 1) * (uint64_t)es;
        if (bytes > avail - 5) return -1;
        return (long)(3 + 5 + bytes);
    }
    return -1;
}

// Zero bytes needed after the name so that the CIGAR starts on a multiple of 4: a name field of 6
// bytes needs 2, one of 8 needs none.
inline size_t alignPad(size_t l_qname) { return (4 - (l_qname & 3)) & 3; }

// The smallest power of two >= n, at least 64 (n < 2^63).
inline size_t roundPow2(size_t n) { return n <= 64 ? 64 : size_t(1) << (64 - __builtin_clzll(n - 1)); }
// n rounded up to a whole number of 64-byte lines, at least one.
inline size_t roundLines(size_t n) { return n <= 64 ? 64 : (n + 63) & ~size_t(63); }
// The block size of at least n bytes whose heap chunk fills whole lines: glibc's malloc keeps an 8-byte size word
// before each block, so that a block of whole lines would spill 16 bytes into one more line of the heap.
constexpr size_t kHeapChunkHeader = 8;
// For 100 bytes, 108 rounds up to 128 and the result is 120; for 56 bytes it is 56, a chunk of
// exactly one line.
inline size_t roundHeapLines(size_t n) { return roundLines(n + kHeapChunkHeader) - kHeapChunkHeader; }

// Name for error messages, which must also work on a record that has no data yet.
const char* nameOf(const bam1_t* b) {
    return (b->data && b->core.l_qname > 0 && b->data_len > 0) ? bam_get_qname(b) : "";
}

// A CIGAR of known operations (M I D N S H P = X, and B, which samtools reads too) whose query length is the
// sequence's (for a placed read with a sequence), as samtools requires: anything else would be copied into
// output that no reader accepts.
void checkCigar(const bam1_t* b) {
    const uint32_t* cigar = bam_get_cigar(b);
    const uint32_t n = b->core.n_cigar;
    // The sum needs 64 bits: 65535 operations of up to 2^28 - 1 bases each do not fit in 32.
    uint64_t qlen = 0;
    uint32_t worst = 0;
    // The loop only collects the largest code and the query length, and the tests follow it, which
    // keeps throwing branches out of the loop. For 5S10M3D the query length is 15.
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t op = cigar[i] & 0xf;
        worst = op > worst ? op : worst;
        // M, I, S, = and X consume the query.
        qlen += ((0x193u >> op) & 1) ? (cigar[i] >> 4) : 0;
    }
    if (worst > BAM_CBACK)
        throw RuntimeError(formatError("Invalid BAM record %s: unknown CIGAR operation code %u\n", bam_get_qname(b),
                                       worst));
    // Unmapped reads (flag 4) and reads stored without a sequence are exempt, as there is nothing
    // to match the CIGAR against.
    if (!(b->core.flag & 4) && b->core.l_qseq > 0 && qlen != (uint64_t)b->core.l_qseq)
        throw RuntimeError(formatError("Invalid BAM record %s: CIGAR and query sequence are of different length "
                                       "(%llu and %d)\n",
                                       bam_get_qname(b), (unsigned long long)qlen, b->core.l_qseq));
}

// Walks the aux fields of b, raising on corrupted data; f(tag pointer, size) returns true to stop.
template <typename F>
uint8_t* walkAux(const bam1_t* b, F f) {
    // Returns the tag pointer of the field at which f stopped, or null when f let all fields pass.
    // A field is measured before f sees it, so f may read n bytes; corruption after the stopping
    // field goes unnoticed.
    if (b->l_aux <= 0 || !b->data) return nullptr;
    uint8_t* p = bam_get_aux(b);
    uint8_t* end = b->data + b->data_len;
    // The aux start is computed from the other lengths, so this catches a record whose lengths
    // disagree before any aux byte is read.
    if (p + b->l_aux != end)
        throw RuntimeError(formatError("Corrupted BAM record %s: aux length %d does not match the record\n",
                                       nameOf(b), b->l_aux));
    while (p < end) {
        long n = auxFieldSize(p, end);
        if (n < 0)
            throw RuntimeError(formatError("Corrupted aux data at tag %.2s in read %s\n",
                                           end - p >= 2 ? (const char*)p : "??", nameOf(b)));
        if (f(p, (size_t)n)) return p;
        p += n;
    }
    return nullptr;
}

}  // namespace

// The macros spell out all 256 initialisers, because a plain array cannot be initialised from the
// std::array tables. R is redefined between the arrays, and R8 and R64 pick up its current
// meaning.
const int8_t cigarCodes[256] = {
#define R(i) kCigarCodes[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R
#define R(i) kBaseCodes[i]
};
const uint8_t bamBaseCodes[256] = {R64(0), R64(64), R64(128), R64(192)};
#undef R
#define R(i) kNucCodes[i]
const uint8_t nucleotideCode[256] = {R64(0), R64(64), R64(128), R64(192)};
#undef R
#undef R8
#undef R64

// Accepts null and partly filled headers. The header, both target arrays, the text and each name
// are released with free, so they must come from malloc or its relatives.
void bam_header_destroy(bam_header_t* h) {
    if (!h) return;
    if (h->target_name)
        for (int i = 0; i < h->n_targets; ++i) free(h->target_name[i]);
    free(h->target_name);
    free(h->target_len);
    free(h->text);
    free(h);
}

// Smallest bin of the BAI scheme that holds the half-open range [beg, end). Bins of 16 kb start at
// 4681, and each further test tries bins eight times larger. For 100000 to 100100 both ends
// shifted by 14 give 6, hence bin 4687.
uint16_t bam_reg2bin(int64_t beg, int64_t end) {
    // An empty range counts as one base. An unplaced read with beg -1 and end -1 therefore gets
    // bin 4680.
    if (end <= beg) end = beg + 1;
    --end;
    if (beg >> 14 == end >> 14) return (uint16_t)(((1 << 15) - 1) / 7 + (beg >> 14));
    if (beg >> 17 == end >> 17) return (uint16_t)(((1 << 12) - 1) / 7 + (beg >> 17));
    if (beg >> 20 == end >> 20) return (uint16_t)(((1 << 9) - 1) / 7 + (beg >> 20));
    if (beg >> 23 == end >> 23) return (uint16_t)(((1 << 6) - 1) / 7 + (beg >> 23));
    if (beg >> 26 == end >> 26) return (uint16_t)(((1 << 3) - 1) / 7 + (beg >> 26));
    return 0;
}

// The zeroed struct has a null data pointer, no capacity and no ownership bits, the state from
// which bam_realloc_data and bam_decode allocate a first block.
bam1_t* bam_init() {
    auto* b = (bam1_t*)calloc(1, sizeof(bam1_t));
    if (!b) throw std::bad_alloc();
    return b;
}

void bam_destroy(bam1_t* b) {
    if (!b) return;
    // A set bit means that the memory belongs to someone else and is not freed here. The bits are
    // read first because they live inside the struct that may be freed.
    const uint8_t owned = b->owned;
    if (!(owned & BAM_OWNED_DATA)) free(b->data);
    if (!(owned & BAM_OWNED_STRUCT)) free(b);
}

namespace {

// Its destructor runs at thread exit and frees the blocks kept for reuse.
struct KeptBlocksOwner {
    ~KeptBlocksOwner() {
        bamdata::KeptBlocks& k = bamdata::kept;
        while (k.n > 0) {
            --k.n;
            // Kept blocks are poisoned in address-sanitizer builds, so access is restored before
            // the block goes back to the heap.
            bamdata::unpoison(k.data[k.n], k.capacity[k.n]);
            free(k.data[k.n]);
        }
        // State 2 tells releaseSlow to stop keeping blocks: a record released later in thread
        // shutdown would otherwise be stored with nobody left to free it.
        k.state = 2;
    }
};

}  // namespace

namespace bamdata {

#if defined(__SANITIZE_ADDRESS__)
void poison(uint8_t* p, int32_t n) { ASAN_POISON_MEMORY_REGION(p, (size_t)n); }
void unpoison(uint8_t* p, int32_t n) { ASAN_UNPOISON_MEMORY_REGION(p, (size_t)n); }
#endif

uint8_t* acquireNew(size_t size, int32_t* capacity) {
    // Capacities are stored as int32_t, so larger requests are refused like a failed allocation;
    // *capacity is then left unset.
    if (size > 0x7fffffff) return nullptr;
    // malloc(0) may return null, which would look like a failure, so an empty request gets one
    // byte while its capacity is still reported as 0.
    auto* d = (uint8_t*)malloc(size ? size : 1);
    if (d) *capacity = (int32_t)size;
    return d;
}

// Keeps a block for reuse or frees it. The state goes from 0 (no owner yet) to 1 (owner
// registered) to 2 (thread ending). The caller must not use the block afterwards in either case.
void releaseSlow(uint8_t* data, int32_t capacity) {
    if (!data) return;
    KeptBlocks& k = kept;
    if (capacity > kKeptBlockSize || k.state == 2) {
        free(data);
        return;
    }
    if (k.state == 0) {
        // Reaching this declaration constructs the owner and so registers its destructor for this
        // thread; without it the kept blocks would leak at thread exit.
        thread_local KeptBlocksOwner owner;
        (void)owner;
        k.state = 1;
    }
    if (k.n == kKeptBlocks) {  // the oldest block makes room
        unpoison(k.data[0], k.capacity[0]);
        free(k.data[0]);
        // Shifting down keeps the blocks ordered from oldest to newest, with data and capacity at
        // matching positions.
        std::copy(k.data + 1, k.data + k.n, k.data);
        std::copy(k.capacity + 1, k.capacity + k.n, k.capacity);
        --k.n;
    }
    // From here on a stale pointer into the block is reported by the address sanitizer, although
    // the memory has not been freed.
    poison(data, capacity);
    k.data[k.n] = data;
    k.capacity[k.n++] = capacity;
}

}  // namespace bamdata

// Ensures room for size bytes and keeps the present contents; data_len is not touched. Returns 0,
// or -1 with the record unchanged. The block may move, so pointers into it must be recomputed from
// offsets.
int bam_realloc_data(bam1_t* b, size_t size) {
    if (size <= (size_t)b->m_data && b->data) return 0;
    if (size > 0x7fffffff) return -1;
    size_t n = roundPow2(size);
    // A size above 2^30 rounds up to 2^31, one more than m_data can hold, so it is capped.
    if (n > 0x7fffffff) n = 0x7fffffff;
    if (!b->data) {
        int32_t got = 0;
        uint8_t* d = bam_data_acquire(n, &got);
        if (!d) return -1;
        b->data = d;
        b->m_data = got;
        return 0;
    }
    // A borrowed block cannot be passed to realloc, so its contents are copied to a new one.
    // Clearing the bit makes the record the owner, and bam_destroy will then free the block.
    if (b->owned & BAM_OWNED_DATA) {
        auto* d = (uint8_t*)malloc(n);
        if (!d) return -1;
        if (b->m_data > 0) memcpy(d, b->data, (size_t)b->m_data);
        b->data = d;
        b->m_data = (int32_t)n;
        b->owned &= (uint8_t)~BAM_OWNED_DATA;
        return 0;
    }
    // When realloc fails the old block stays valid and b still points to it, hence the separate
    // variable.
    auto* d = (uint8_t*)realloc(b->data, n);
    if (!d) return -1;
    b->data = d;
    b->m_data = (int32_t)n;
    return 0;
}

// The result is independent of src and is released with bam_destroy. Lack of memory raises
// bad_alloc, after the half-made copy has been destroyed.
bam1_t* bam_clone(const bam1_t* src) {
    bam1_t* b = bam_init();
    if (!bam_copy(b, src)) {
        bam_destroy(b);
        throw std::bad_alloc();
    }
    return b;
}

// Copies src into dst and reuses dst's block when it is large enough. Returns null when memory
// runs out, with dst unchanged.
bam1_t* bam_copy(bam1_t* dst, const bam1_t* src) {
    if (dst == src) return dst;
    if (bam_realloc_data(dst, (size_t)src->data_len) < 0) return nullptr;
    // The struct assignment below overwrites dst's block pointer, capacity and ownership bits with
    // those of src. Without saving and restoring them both records would share one block.
    uint8_t* d = dst->data;
    int32_t m = dst->m_data;
    const uint8_t owned = dst->owned;
    *dst = *src;
    dst->data = d;
    dst->m_data = m;
    dst->owned = owned;
    if (src->data_len > 0) memcpy(d, src->data, (size_t)src->data_len);
    return dst;
}

// Fills b from separate parts and replaces its contents. A null seq stores N for each base and a
// null qual stores 0xff. The input pointers must not lead into b's own block, which may move and
// is rewritten from the front. Aux bytes are copied unchecked. Returns -1 when memory runs out.
int bam_build(bam1_t* b, const char* name, int l_name, uint16_t flag, int32_t tid, int32_t pos, int32_t end,
              uint8_t mapq, int n_cigar, const uint32_t* cigar, int32_t mtid, int32_t mpos, int32_t isize,
              int l_qseq, const char* seq, const uint8_t* qual, int l_aux, const uint8_t* aux) {
    // With its NUL a name of 254 bytes takes 255, the largest value that the one-byte l_qname can
    // hold.
    if (l_name < 0 || l_name > 254)
        throw RuntimeError(formatError("Read name of %d bytes is longer than a BAM record allows\n", l_name));
    if (n_cigar < 0 || n_cigar > 0xffff)
        throw RuntimeError(formatError("CIGAR of %d operations is longer than a BAM record allows\n", n_cigar));
    if (l_qseq < 0 || l_aux < 0) throw RuntimeError(formatError("Negative sequence or aux length in bam_build\n"));
    size_t l_qname = (size_t)l_name + 1;
    size_t pad = alignPad(l_qname);
    // For the name "r1", one CIGAR operation, 5 bases and no aux this is 3 + 1 + 4 + 3 + 5 = 16
    // bytes.
    size_t total = l_qname + pad + 4 * (size_t)n_cigar + ((size_t)l_qseq + 1) / 2 + (size_t)l_qseq + (size_t)l_aux;
    if (bam_realloc_data(b, total) < 0) return -1;
    bam1_core_t& c = b->core;
    c.tid = tid;
    c.pos = pos;
    c.l_qname = (uint8_t)l_qname;
    c.qual = mapq;
    c.bin = bam_reg2bin(pos, end);
    c.n_cigar = (uint16_t)n_cigar;
    c.flag = flag;
    c.l_qseq = l_qseq;
    c.mtid = mtid;
    c.mpos = mpos;
    c.isize = isize;
    b->l_extranul = (uint8_t)pad;
    b->l_aux = l_aux;
    b->data_len = (int32_t)total;
    b->end = 0;
    uint8_t* p = b->data;
    if (l_name) memcpy(p, name, (size_t)l_name);
    // Writes the terminating NUL and the padding together, so name need not be NUL-terminated.
    memset(p + l_name, 0, 1 + pad);
    p += l_qname + pad;
    if (n_cigar) memcpy(p, cigar, 4 * (size_t)n_cigar);
    p += 4 * (size_t)n_cigar;
    if (seq) {
        const unsigned char* s = reinterpret_cast<const unsigned char*>(seq);
        int i = 0;
        // The first base of a pair goes into the high nibble: "ACG" becomes 0x12 and then 0x40,
        // the odd last base leaving its low nibble zero.
        for (; i + 1 < l_qseq; i += 2) *p++ = (uint8_t)(bamBaseCodes[s[i]] << 4 | bamBaseCodes[s[i + 1]]);
        if (i < l_qseq) *p++ = (uint8_t)(bamBaseCodes[s[i]] << 4);
    } else if (l_qseq) {
        // 0xff is two N codes; an odd last base adds 0xf0 to match the zero low nibble of the
        // packing above.
        memset(p, 0xff, (size_t)l_qseq / 2);
        p += l_qseq / 2;
        if (l_qseq & 1) *p++ = 0xf0;
    }
    if (qual) memcpy(p, qual, (size_t)l_qseq);
    else memset(p, 0xff, (size_t)l_qseq);
    p += l_qseq;
    if (l_aux) memcpy(p, aux, (size_t)l_aux);
    return 0;
}

long bam_aux_field_size(const uint8_t* p, const uint8_t* end) { return auxFieldSize(p, end); }

namespace {

// Checks name, lengths and aux of a record whose data block is in place.
void checkRecord(const bam1_t* b) {
    const bam1_core_t& c = b->core;
    const char* what = nullptr;
    // Only one problem is reported, the first in this order.
    if (c.l_qname == 0) what = "empty read name field";
    else if (c.l_qseq < 0) what = "negative sequence length";
    else if (c.tid < -1 || c.mtid < -1) what = "negative contig index";
    if (what) throw RuntimeError(formatError("Invalid BAM record: %s\n", what));
    size_t fixed = (size_t)c.l_qname + b->l_extranul + 4 * (size_t)c.n_cigar + ((size_t)c.l_qseq + 1) / 2 +
                   (size_t)c.l_qseq;
    // The lengths must add up exactly to data_len. This runs before the tests below, which read
    // the block at offsets derived from those lengths.
    if (b->data_len < 0 || b->l_aux < 0 || b->data_len > b->m_data || (b->data_len > 0 && !b->data) ||
        fixed + (size_t)b->l_aux != (size_t)b->data_len)
        throw RuntimeError(formatError("Invalid BAM record: lengths (name %d, CIGAR %d, sequence %d) run past the "
                                       "record's %d data bytes\n",
                                       c.l_qname, c.n_cigar, c.l_qseq, b->data_len));
    if (b->data[c.l_qname - 1] != 0)
        throw RuntimeError(formatError("Invalid BAM record: read name is not NUL-terminated\n"));
    if ((c.l_qname + b->l_extranul) & 3)
        throw RuntimeError(formatError("Invalid BAM record: CIGAR is not 4-byte aligned (name padding %d)\n",
                                       b->l_extranul));
    // The callback never stops the walk, so every field is measured and the first bad one raises.
    walkAux(b, [](const uint8_t*, size_t) { return false; });
}

// True when the aux fields from p fill [p, end) exactly: the check bam_aux_field_size makes field by field,
// done in one loop for the records every read passes through.
bool auxWellFormed(const uint8_t* p, const uint8_t* end) {
    while (p < end) {
        if (end - p < 4) return false;  // tag, type and at least one byte of value
        const uint8_t type = p[2];
        const uint8_t* v = p + 3;
        // Fixed-size types come first and need one table lookup, while strings need a search for
        // their NUL.
        if (size_t n = kAuxValueSize[type]) {
            if ((size_t)(end - v) < n) return false;
            p = v + n;
        } else if (type == 'Z' || type == 'H') {
            const uint8_t* z = auxStringNul(v, (size_t)(end - v));
            if (!z) return false;
            p = z + 1;
        } else if (type == 'B') {
            long n = bam_aux_field_size(p, end);
            if (n < 0) return false;
            p += n;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

void bam_validate(const bam1_t* b) { checkRecord(b); }

// Decodes one record from the start of buf into b, reusing b's block if it has one. Returns the
// bytes consumed, or 0 when buf does not yet hold the whole record, so that a caller can read more
// and retry. A malformed record raises; b may then be partly filled, but still holds its block.
size_t bam_decode(const uint8_t* buf, size_t avail, bam1_t* b) {
    if (avail < 4) return 0;
    uint32_t bs = rd32(buf);
    // The block size does not count its own four bytes, but does count the 32 bytes of fixed
    // fields.
    if (bs < 32)
        throw RuntimeError(formatError("Invalid BAM record: block size %u is smaller than the fixed fields\n", bs));
    // The limit leaves room for adding the name padding without leaving the range of int32_t.
    if (bs > 0x7ffffff0u)
        throw RuntimeError(formatError("Invalid BAM record: block size %u is too large\n", bs));
    if (avail - 4 < bs) return 0;
    bam1_core_t core;
    // bam1_core_t has the same layout as the fixed fields of the file, so one copy fills it;
    // bam_encode relies on the same match.
    memcpy(&core, buf + 4, 32);
    size_t var = bs - 32;
    const uint8_t* src = buf + 36;
    if (core.l_qname == 0) throw RuntimeError(formatError("Invalid BAM record: empty read name field\n"));
    if (core.l_qseq < 0)
        throw RuntimeError(formatError("Invalid BAM record: negative sequence length %d\n", core.l_qseq));
    // The sum is taken in size_t, where the largest lengths cannot wrap, so the comparison with
    // var can be relied on. What remains of var after these parts is the aux data.
    size_t fixed = (size_t)core.l_qname + 4 * (size_t)core.n_cigar + ((size_t)core.l_qseq + 1) / 2 +
                   (size_t)core.l_qseq;
    if (fixed > var)
        throw RuntimeError(formatError("Invalid BAM record: name, CIGAR and sequence lengths (%u, %u, %d) run past "
                                       "the block of %u bytes\n",
                                       core.l_qname, core.n_cigar, core.l_qseq, bs));
    size_t pad = alignPad(core.l_qname);
    // Room for the decoded bases as well, so that a read built over this block needs no second one.
    const size_t need = var + pad + (size_t)core.l_qseq;
    if (!b->data) {
        // A new block fits the record to the line: a read cache holds millions of decoded reads, each over the
        // block it was decoded into, and reads of one run differ in size by a few bytes, not by a factor of two.
        if (!(b->data = bam_data_acquire(roundHeapLines(need), &b->m_data))) throw std::bad_alloc();
    } else if (need > (size_t)b->m_data && bam_realloc_data(b, need) < 0) {
        throw std::bad_alloc();
    }
    b->core = core;
    b->l_extranul = (uint8_t)pad;
    b->data_len = (int32_t)(var + pad);
    b->l_aux = (int32_t)(var - fixed);
    b->end = 0;
    uint8_t* d = b->data;
    // A name field of 10 bytes takes 2 words, so 16 bytes are copied. Both the source and the
    // block must hold the rounded length, otherwise the exact copy below is used.
    const size_t nameWords = ((size_t)core.l_qname + 7) / 8;
    if (nameWords * 8 <= var && nameWords * 8 <= (size_t)b->m_data) {
        // The name in whole words (a short name would otherwise start a string instruction, costly for a
        // few bytes); what is copied past its end is written again below.
        for (size_t i = 0; i < nameWords; ++i) {
            uint64_t w;
            memcpy(&w, src + 8 * i, 8);
            memcpy(d + 8 * i, &w, 8);
        }
    } else {
        memcpy(d, src, core.l_qname);
    }
    // Four bytes are written whatever the padding, so the block must have room for them even when
    // pad is 0.
    if ((size_t)b->m_data >= core.l_qname + 4u) {
        const uint32_t zero = 0;
        memcpy(d + core.l_qname, &zero, 4);  // the padding; what lies past it is written next
    } else {
        memset(d + core.l_qname, 0, pad);
    }
    // This has to come after the name and padding, whose surplus bytes it overwrites with the real
    // CIGAR and what follows.
    memcpy(d + core.l_qname + pad, src + core.l_qname, var - core.l_qname);
    // The lengths were checked above and the padding keeps the CIGAR aligned: what is left to check is the
    // contig indexes, the name's terminator and the aux fields.
    if (core.tid < -1 || core.mtid < -1)
        throw RuntimeError(formatError("Invalid BAM record: %s\n", "negative contig index"));
    if (b->data[core.l_qname - 1] != 0)
        throw RuntimeError(formatError("Invalid BAM record: read name is not NUL-terminated\n"));
    if (core.n_cigar > 0) checkCigar(b);
    // The fast check only answers yes or no; the slower walk is repeated on failure for the sake
    // of its error message.
    if (!auxWellFormed(bam_get_aux(b), b->data + b->data_len))
        walkAux(b, [](const uint8_t*, size_t) { return false; });  // raises, naming the bad field
    return 4 + (size_t)bs;
}

// The name padding exists only in memory, so it is subtracted from the size of the file form.
size_t bam_encoded_size(const bam1_t* b) { return 4 + 32 + (size_t)b->data_len - b->l_extranul; }

// Inverse of bam_decode. The caller must provide bam_encoded_size(b) bytes at out; the record is
// not validated here.
size_t bam_encode(const bam1_t* b, uint8_t* out) {
    size_t n = bam_encoded_size(b);
    uint32_t bs = (uint32_t)(n - 4);
    memcpy(out, &bs, 4);
    memcpy(out + 4, &b->core, 32);
    uint8_t* p = out + 36;
    memcpy(p, b->data, b->core.l_qname);
    // Skips the padding in the source only, so the CIGAR follows the name's NUL directly in the
    // output.
    size_t skip = (size_t)b->core.l_qname + b->l_extranul;
    memcpy(p + b->core.l_qname, b->data + skip, (size_t)b->data_len - skip);
    return n;
}

// Reference bases covered: 10M2I3D gives 13, as the insertion does not count.
uint32_t cigar_rlen(const uint32_t* cigar, int n) {
    uint32_t l = 0;
    for (int i = 0; i < n; ++i)
        if (cigar_consumes_ref(cigar_op(cigar[i]))) l += cigar_oplen(cigar[i]);
    return l;
}

// Read bases covered: 10M2I3D gives 12, as the deletion does not count.
uint32_t cigar_qlen(const uint32_t* cigar, int n) {
    uint32_t l = 0;
    for (int i = 0; i < n; ++i)
        if (cigar_consumes_query(cigar_op(cigar[i]))) l += cigar_oplen(cigar[i]);
    return l;
}

std::string cigarToString(int n, const uint32_t* cigar) {
    std::string s;
    // The largest length, 2^28 - 1, has nine digits, so length, letter and NUL fit easily.
    char tmp[16];
    for (int i = 0; i < n; ++i) {
        uint32_t op = cigar_op(cigar[i]);
        int k = snprintf(tmp, sizeof tmp, "%u%c", cigar_oplen(cigar[i]), op < 10 ? cigarLetters[op] : '?');
        s.append(tmp, (size_t)k);
    }
    return s;
}

// End on the reference, 0-based and exclusive: position 100 with 10M2D5M gives 117. A read without
// CIGAR counts as one base. A cigar passed by the caller replaces the record's own, but must have
// n_cigar operations.
uint32_t bam_end_pos(const bam1_t* b, const uint32_t* cigar) {
    int n = b->core.n_cigar;
    int64_t e = b->core.pos;
    if (n == 0) return (uint32_t)(e + 1);
    if (!cigar) cigar = bam_get_cigar(b);
    for (int i = 0; i < n; ++i) {
        uint32_t op = cigar_op(cigar[i]);
        if (cigar_consumes_ref(op)) e += cigar_oplen(cigar[i]);
        else if (op == BAM_CBACK) e = std::max<int64_t>(b->core.pos, e - cigar_oplen(cigar[i]));
    }
    return (uint32_t)e;
}

// Writes the highest bit first, with '-' for a clear bit. Flags below 0x10000 give 12 characters
// and larger ones 23, so out needs up to 24 bytes with the NUL. Flag 99 (bits 0, 1, 5, 6) gives
// "-----1R---Pp".
char* bam_flag_letters(char* out, uint32_t flag) {
    static const char letters[] = "pPuUrR12sqdS----bMn0CNz";
    int bits = flag < 0x10000 ? 12 : 23;
    for (int i = 0; i < bits; ++i) {
        int bit = bits - 1 - i;
        out[i] = (flag >> bit) & 1 ? letters[bit] : '-';
    }
    out[bits] = 0;
    return out;
}

namespace {

// Sixteen packed bytes at a time: each nibble picks its letter with a byte shuffle. Forward: the bytes
// seq[0, pairs) in order, high nibble first. Reverse complement: the bytes seq[0, pairs) from the last one
// down, low nibble first. Returns how many bytes were done (a multiple of 16); the caller does the rest.
template <bool Reverse>
__attribute__((target("ssse3"))) int seqDecodeSsse3(int pairs, const uint8_t* seq, char* out) {
    const __m128i letters =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(Reverse ? bamComplementLetters : bamBaseLetters));
    const __m128i low = _mm_set1_epi8(0x0f);
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    int i = 0;
    for (; i + 16 <= pairs; i += 16) {
        // The reversed form starts with the last 16 bytes and moves down while the output moves
        // up.
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Reverse ? seq + pairs - i - 16 : seq + i));
        if (Reverse) v = _mm_shuffle_epi8(v, reverse);
        // The shift works on 16-bit lanes and pulls bits of the neighbouring byte into the high
        // nibble; the mask removes them. A set top bit would make the shuffle return 0 instead of
        // a letter.
        const __m128i hi = _mm_shuffle_epi8(letters, _mm_and_si128(_mm_srli_epi16(v, 4), low));
        const __m128i lo = _mm_shuffle_epi8(letters, _mm_and_si128(v, low));
        const __m128i first = Reverse ? lo : hi, second = Reverse ? hi : lo;
        // Interleaving the two nibble vectors restores base order: the low halves give output
        // letters 0 to 15 of this step, the high halves 16 to 31.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(first, second));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(first, second));
    }
    return i;
}

// The loop leaves fewer than 16 bytes; one more step over the last 16 output pairs (overlapping what is done,
// which it writes again unchanged) finishes them. Forward they come from the last 16 packed bytes, reversed
// from the first 16. Needs pairs >= 16.
template <bool Reverse>
__attribute__((target("ssse3"))) int seqDecode(int pairs, const uint8_t* seq, char* out) {
    // With 20 pairs the loop does 16. The extra step then decodes 16 pairs ending at the last
    // output position, writing letters 8 to 39, of which 8 to 31 were already there.
    if (seqDecodeSsse3<Reverse>(pairs, seq, out) < pairs)
        seqDecodeSsse3<Reverse>(16, Reverse ? seq : seq + pairs - 16, out + 2 * (pairs - 16));
    return pairs;
}

bool haveSsse3() {
    // The processor is asked once; later calls read the stored answer.
    static const bool has = cpuHasSsse3();
    return has;
}

}  // namespace

// Writes n letters for the packed bases, reverse-complemented when rc is set. No NUL is added, and
// out must not overlap seq.
void bam_seq_decode(int n, const uint8_t* seq, char* out, int rc) {
    if (n <= 0) return;
    // 32 bases make 16 packed bytes, the minimum that seqDecode needs.
    const bool simd = n >= 32 && haveSsse3();
    if (!rc) {
        int pairs = n / 2;
        for (int i = simd ? seqDecode<false>(pairs, seq, out) : 0; i < pairs; ++i)
            memcpy(out + 2 * i, &kPairs.fwd[seq[i]], 2);
        // The last base of an odd length sits alone in the high nibble of the final byte.
        if (n & 1) out[n - 1] = bamBaseLetters[seq[pairs] >> 4];
        return;
    }
    // Base i of the result is the complement of base n-1-i.
    int i = 0;
    // With odd n the last base has an even index, so it is in a high nibble without a partner.
    // Taking it first leaves whole bytes for the rest.
    if (n & 1) out[i++] = bamComplementLetters[seq[(n - 1) >> 1] >> 4];
    // After that leading base, the bytes below it give two bases each, low nibble first.
    if (simd) i += 2 * seqDecode<true>(n / 2, seq, out + i);
    for (; i < n; i += 2) {
        // bases n-1-i (low nibble of its byte when n-1-i is odd) and n-2-i share a byte
        int j = n - 2 - i;  // even
        // With n = 5 and i = 1, j is 2: byte 1 holds bases 2 and 3, and rc writes the complement
        // of 3 before that of 2.
        memcpy(out + i, &kPairs.rc[seq[j >> 1]], 2);
    }
}

// Signed distance between the 5' ends, counting both, as seen from the first read; ends are
// exclusive. A forward read from 100 and a reverse one ending at 300 give 299 - 100 + 1 = 200, and
// -200 with the reads swapped. Unmapped reads, different contigs and equal 5' ends give 0.
int bam_insert_size(int32_t tid1, uint32_t flag1, uint32_t start1, uint32_t end1, int32_t tid2, uint32_t flag2,
                    uint32_t start2, uint32_t end2) {
    if ((flag1 & 4) || (flag2 & 4) || tid1 != tid2) return 0;
    int64_t p1 = (flag1 & 0x10) ? (int64_t)end1 - 1 : (int64_t)start1;
    int64_t p2 = (flag2 & 0x10) ? (int64_t)end2 - 1 : (int64_t)start2;
    if (p2 > p1) return (int)(p2 - p1 + 1);
    if (p2 < p1) return (int)(p2 - p1 - 1);
    return 0;
}

int bam_template_length(const bam1_t* a, const bam1_t* b) {
    return bam_insert_size(a->core.tid, a->core.flag, (uint32_t)a->core.pos, bam_end_pos(a), b->core.tid,
                           b->core.flag, (uint32_t)b->core.pos, bam_end_pos(b));
}

// Makes each flag describe its mate: bit 4 (unmapped) becomes the mate's bit 8, and 0x10 (reverse)
// its 0x20. For 0x41 and 0x91 the first becomes 0x61 and the second stays 0x91.
void bam_sync_mate_flags(uint16_t& f1, uint16_t& f2) {
    uint16_t a = f1, b = f2;
    f1 = (uint16_t)((a & ~0x28) | ((b & 4) << 1) | ((b & 0x10) << 1));
    f2 = (uint16_t)((b & ~0x28) | ((a & 4) << 1) | ((a & 0x10) << 1));
}

// Returns the type byte of the first field with this tag, or null. Corrupt aux data met before a
// match raises.
uint8_t* bam_aux_find(const bam1_t* b, const char tag[2]) {
    uint8_t* p = walkAux(b, [tag](const uint8_t* f, size_t) { return f[0] == (uint8_t)tag[0] && f[1] == (uint8_t)tag[1]; });
    return p ? p + 2 : nullptr;
}

// Takes a pointer from bam_aux_find, null included. Types other than the integer ones give 0,
// which cannot be told from a stored 0. The value is copied out because it may be unaligned.
int64_t bam_aux_int(const uint8_t* p) {
    if (!p) return 0;
    const uint8_t* v = p + 1;
    switch (*p) {
    case 'c': return (int8_t)v[0];
    case 'C': return v[0];
    case 's': { int16_t x; memcpy(&x, v, 2); return x; }
    case 'S': { uint16_t x; memcpy(&x, v, 2); return x; }
    case 'i': { int32_t x; memcpy(&x, v, 4); return x; }
    case 'I': { uint32_t x; memcpy(&x, v, 4); return x; }
    default: return 0;
    }
}

double bam_aux_float(const uint8_t* p) {
    if (!p) return 0;
    if (*p == 'f') { float x; memcpy(&x, p + 1, 4); return x; }
    if (*p == 'd') { double x; memcpy(&x, p + 1, 8); return x; }
    return 0;
}

char bam_aux_char(const uint8_t* p) { return p && *p == 'A' ? (char)p[1] : 0; }

const char* bam_aux_string(const uint8_t* p) { return p && (*p == 'Z' || *p == 'H') ? (const char*)p + 1 : nullptr; }

char bam_aux_array_type(const uint8_t* p) { return p && *p == 'B' ? (char)p[1] : 0; }

// The type byte is followed by the subtype, so the count starts at p + 2 and the elements at p +
// 6.
uint32_t bam_aux_array_len(const uint8_t* p) { return p && *p == 'B' ? rd32(p + 2) : 0; }

int64_t bam_aux_array_int(const uint8_t* p, uint32_t i) {
    // A wrong type or an index past the end gives 0 rather than an error.
    if (!p || *p != 'B' || i >= rd32(p + 2)) return 0;
    const uint8_t* v = p + 6;
    switch (p[1]) {
    case 'c': return (int8_t)v[i];
    case 'C': return v[i];
    case 's': { int16_t x; memcpy(&x, v + 2 * i, 2); return x; }
    case 'S': { uint16_t x; memcpy(&x, v + 2 * i, 2); return x; }
    case 'i': { int32_t x; memcpy(&x, v + 4 * i, 4); return x; }
    case 'I': { uint32_t x; memcpy(&x, v + 4 * i, 4); return x; }
    case 'f': {  // truncated; out-of-range and NaN values give 0 rather than an undefined conversion
        float x;
        memcpy(&x, v + 4 * i, 4);
        // The bounds lie just inside the int64_t range, and NaN fails both comparisons.
        return x > -9.2e18f && x < 9.2e18f ? (int64_t)x : 0;
    }
    default: return 0;
    }
}

double bam_aux_array_float(const uint8_t* p, uint32_t i) {
    if (!p || *p != 'B' || i >= rd32(p + 2)) return 0;
    if (p[1] == 'f') { float x; memcpy(&x, p + 6 + 4 * i, 4); return x; }
    // Integer elements have at most 32 bits, so a double represents them exactly.
    return (double)bam_aux_array_int(p, i);
}

// Appends a field without looking for an existing one with the same tag. For Z and H, len must
// include the NUL, and for B the data must include subtype and count. The data must not lie in b's
// own block, which may move. Returns -1 with the record unchanged on failure.
int bam_aux_push(bam1_t* b, const char tag[2], char type, int len, const void* data) {
    if (len < 0) return -1;
    size_t need = (size_t)b->data_len + 3 + (size_t)len;
    if (bam_realloc_data(b, need) < 0) return -1;
    uint8_t* p = b->data + b->data_len;
    p[0] = (uint8_t)tag[0];
    p[1] = (uint8_t)tag[1];
    p[2] = (uint8_t)type;
    if (len) memcpy(p + 3, data, (size_t)len);
    b->data_len = (int32_t)need;
    b->l_aux += 3 + len;
    return 0;
}

// Replaces the value of the first field with this tag in its present place, or appends a new
// field. The rules for data and len are those of bam_aux_push.
int bam_aux_put(bam1_t* b, const char tag[2], char type, int len, const void* data) {
    uint8_t* p = bam_aux_find(b, tag);
    if (!p) return bam_aux_push(b, tag, type, len, data);
    if (len < 0) return -1;
    // The position is kept as an offset because growing the block below may move it and leave p
    // stale.
    size_t off = (size_t)(p - 2 - b->data);
    // This cannot be -1, as bam_aux_find only returns fields that it has measured.
    size_t oldSize = (size_t)bam_aux_field_size(p - 2, b->data + b->data_len);
    size_t newSize = 3 + (size_t)len;
    size_t tail = (size_t)b->data_len - off - oldSize;
    size_t need = (size_t)b->data_len - oldSize + newSize;
    if (bam_realloc_data(b, need) < 0) return -1;
    uint8_t* f = b->data + off;
    // The tail moves before the value is written, otherwise a longer value would overwrite the
    // next field. Replacing an 'i' field of 7 bytes by a string with len 3 moves the tail down by
    // one byte.
    memmove(f + newSize, f + oldSize, tail);
    f[2] = (uint8_t)type;
    if (len) memcpy(f + 3, data, (size_t)len);
    b->data_len = (int32_t)need;
    b->l_aux = (int32_t)(b->l_aux - (long)oldSize + (long)newSize);
    return 0;
}

// Here p is the type byte, as bam_aux_find returns it. Later fields move down over the removed
// one, so pointers to them go stale; the block keeps its capacity.
void bam_aux_remove(bam1_t* b, uint8_t* p) {
    uint8_t* end = b->data + b->data_len;
    uint8_t* f = p - 2;
    long n = bam_aux_field_size(f, end);
    if (n < 0) throw RuntimeError(formatError("Corrupted aux data at tag %.2s in read %s\n", (const char*)f, nameOf(b)));
    memmove(f, f + n, (size_t)(end - f - n));
    b->data_len -= (int32_t)n;
    b->l_aux -= (int32_t)n;
}

void bam_remove_pg_tag(bam1_t* b) {
    if (uint8_t* p = bam_aux_find(b, "PG")) bam_aux_remove(b, p);
}

// Gathers in one pass which tags occur and where RG, BI and BD are. Unlike the lookups it does not
// raise on corrupt data, but returns a summary whose sound member was not set.
AuxSummary bam_aux_summary(const bam1_t* b) {
    AuxSummary s;
    if (b->l_aux <= 0 || !b->data) {
        s.sound = true;
        return s;
    }
    const uint8_t* const data = b->data;
    const uint8_t* p = bam_get_aux(b);
    const uint8_t* const end = data + b->data_len;
    if (p + b->l_aux != end) return s;
    while (p < end) {
        const long n = auxFieldSize(p, end);
        // What was gathered so far is dropped, so an unsound summary carries no offsets from
        // before the bad field.
        if (n < 0) return AuxSummary();
        // There are more possible tags than bits in the word, so tags can share a bit: a clear bit
        // rules a tag out, a set one is only a hint.
        s.tags |= 1u << bam_aux_tag_bit((const char*)p);
        int32_t* first = nullptr;
        if (p[0] == 'R' && p[1] == 'G')
            first = &s.rg;
        else if (p[0] == 'B' && (p[1] == 'I' || p[1] == 'D'))
            first = p[1] == 'I' ? &s.bi : &s.bd;
        // The first field with the tag wins, as in bam_aux_find. The offset points to the type
        // byte and, unlike a pointer, survives a move of the block.
        if (first && *first < 0) *first = (int32_t)(p + 2 - data);
        p += n;
    }
    s.sound = true;
    return s;
}

// Cuts a characters from the front and b from the back of BI and BD strings: with a = 2 and b = 1,
// "ABCDEF" becomes "CDE". Without such a field it returns aux itself, otherwise a malloc block, so
// the caller must compare pointers to know whether to free the result.
uint8_t* bam_aux_strip_bi_bd(uint8_t* aux, int len, int* out_len, int a, int b) {
    const uint8_t* end = aux + len;
    bool found = false;
    for (const uint8_t* p = aux; p < end;) {
        long n = bam_aux_field_size(p, end);
        if (n < 0) break;
        if (p[0] == 'B' && (p[1] == 'I' || p[1] == 'D') && (p[2] == 'Z' || p[2] == 'H')) found = true;
        p += n;
    }
    *out_len = len;
    if (!found) return aux;
    // Fields are copied whole or shortened, so the input length is enough for the output.
    auto* out = (uint8_t*)malloc(len > 0 ? (size_t)len : 1);
    if (!out) throw std::bad_alloc();
    uint8_t* o = out;
    const uint8_t* p = aux;
    while (p < end) {
        long n = bam_aux_field_size(p, end);
        if (n < 0) {  // keep a corrupted tail as it was
            memcpy(o, p, (size_t)(end - p));
            o += end - p;
            break;
        }
        if (p[0] == 'B' && (p[1] == 'I' || p[1] == 'D') && (p[2] == 'Z' || p[2] == 'H')) {
            long sl = n - 4;  // string length without the NUL
            memcpy(o, p, 3);
            o += 3;
            // A string no longer than a + b characters becomes empty, but keeps its tag, type and
            // NUL.
            if (sl > (long)a + b) {
                memcpy(o, p + 3 + a, (size_t)(sl - a - b));
                o += sl - a - b;
            }
            *o++ = 0;
        } else {
            memcpy(o, p, (size_t)n);
            o += n;
        }
        p += n;
    }
    *out_len = (int)(o - out);
    return out;
}

// Here p is the tag, not the type byte, and v is what the value readers expect. Integer types all
// print as 'i', so NM of type C with value 3 gives "NM:i:3"; array elements are not printed. As
// with snprintf, the result can exceed the space in buf when the text was cut. An unknown type
// gives 0 and leaves buf alone.
int bam_aux_to_text(char* buf, size_t size, const uint8_t* p) {
    char t0 = (char)p[0], t1 = (char)p[1], ty = (char)p[2];
    const uint8_t* v = p + 2;
    switch (ty) {
    case 'A': return snprintf(buf, size, "%c%c:%c:%c", t0, t1, ty, (char)p[3]);
    case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
        return snprintf(buf, size, "%c%c:i:%lld", t0, t1, (long long)bam_aux_int(v));
    case 'f': return snprintf(buf, size, "%c%c:%c:%f", t0, t1, ty, bam_aux_float(v));
    case 'd': return snprintf(buf, size, "%c%c:%c:%lf", t0, t1, ty, bam_aux_float(v));
    case 'Z': case 'H': return snprintf(buf, size, "%c%c:%c:%s", t0, t1, ty, (const char*)p + 3);
    case 'B': return snprintf(buf, size, "%c%c:%c:-", t0, t1, ty);
    default: return 0;
    }
}

namespace {

// Points into the record's block, so it is valid only until that record is changed; n includes tag
// and type.
struct AuxField {
    const uint8_t* p;
    size_t n;
};

void collectAux(const bam1_t* b, const char* which, std::vector<AuxField>& out) {
    out.clear();
    if (b->l_aux <= 0) return;
    const uint8_t* p = bam_get_aux(b);
    const uint8_t* end = b->data + b->data_len;
    while (p < end) {
        long n = bam_aux_field_size(p, end);
        if (n < 0) {
            // The tag is built byte by byte because the corrupt tail may be shorter than two
            // bytes.
            char tag[3] = {end - p >= 1 ? (char)p[0] : '?', end - p >= 2 ? (char)p[1] : '?', 0};
            throw RuntimeError(formatError("Corrupted aux data for tag %s in the %s bam file, read name %s\n", tag,
                                           which, nameOf(b)));
        }
        out.push_back({p, (size_t)n});
        p += n;
    }
}

template <typename T>
int cmp3(T x, T y) { return x < y ? -1 : (x > y ? 1 : 0); }

int cmpBytes(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
    // When one value is a prefix of the other, the shorter one sorts first.
    int r = memcmp(a, b, std::min(na, nb));
    if (r) return r < 0 ? -1 : 1;
    return cmp3(na, nb);
}

// Value bytes of a field (type byte onwards).
int cmpField(const AuxField& a, const AuxField& b) { return cmpBytes(a.p + 2, a.n - 2, b.p + 2, b.n - 2); }

const AuxField* lookup(const std::vector<AuxField>& v, char t0, char t1) {
    for (const auto& f : v)
        if (f.p[0] == (uint8_t)t0 && f.p[1] == (uint8_t)t1) return &f;
    return nullptr;
}

}  // namespace

// Three-way comparison that returns -1, 0 or 1 at the first difference and stores in diff, when
// given, which field it was. Core fields are compared at any level; level 1 adds CIGAR, bases and
// qualities, 2 the raw aux bytes, and 3 the aux fields regardless of their order. A non-empty tag
// list replaces the aux comparison of the level.
int bam_record_diff(const bam1_t* a, const bam1_t* b, int level, const char* tags, int* diff, uint32_t flagMask,
                    int options) {
    int r;
#define STEP(field, expr)               \
    if ((r = (expr)) != 0) {            \
        if (diff) *diff = (field);      \
        return r;                       \
    }
    const bam1_core_t& x = a->core;
    const bam1_core_t& y = b->core;
    // As an unsigned value, contig -1 becomes the largest, so unplaced reads sort last.
    if (!(options & BAM_DIFF_SKIP_CONTIG)) STEP(BAM_DIFF_TID, cmp3((uint32_t)x.tid, (uint32_t)y.tid));
    STEP(BAM_DIFF_POS, cmp3(x.pos, y.pos));
    // Strand is tested ahead of the name and apart from the flag, so a flagMask with 0x10 does not
    // hide a strand difference.
    STEP(BAM_DIFF_STRAND, cmp3(x.flag & 0x10, y.flag & 0x10));
    {
        int s = strcmp(nameOf(a), nameOf(b));
        STEP(BAM_DIFF_NAME, s < 0 ? -1 : (s > 0 ? 1 : 0));
    }
    STEP(BAM_DIFF_FLAG, cmp3(x.flag & ~flagMask, y.flag & ~flagMask));
    STEP(BAM_DIFF_MAPQ, cmp3(x.qual, y.qual));
    STEP(BAM_DIFF_MTID, cmp3((uint32_t)x.mtid, (uint32_t)y.mtid));
    STEP(BAM_DIFF_MPOS, cmp3(x.mpos, y.mpos));
    STEP(BAM_DIFF_ISIZE, cmp3(x.isize, y.isize));
    STEP(BAM_DIFF_BIN, cmp3((uint32_t)x.bin << 16 | (uint32_t)x.qual << 8 | x.l_qname,
                            (uint32_t)y.bin << 16 | (uint32_t)y.qual << 8 | y.l_qname));
    if (level >= 1) {
        // CIGAR, bases and qualities lie next to each other, so their total size and one memcmp
        // cover all three. The resulting order is by bytes, not by operation lengths.
        size_t la = 4 * (size_t)x.n_cigar + ((size_t)x.l_qseq + 1) / 2 + (size_t)x.l_qseq;
        size_t lb = 4 * (size_t)y.n_cigar + ((size_t)y.l_qseq + 1) / 2 + (size_t)y.l_qseq;
        STEP(BAM_DIFF_CIGAR, cmp3(la, lb));
        const uint8_t* pa = (const uint8_t*)bam_get_cigar(a);
        const uint8_t* pb = (const uint8_t*)bam_get_cigar(b);
        if (la && (r = memcmp(pa, pb, la)) != 0) {
            // memcmp gives only the sign, so the first differing byte is searched again to name
            // the field. With one operation and 10 bases on both sides, bytes 0 to 3 are CIGAR, 4
            // to 8 bases and the rest qualities.
            size_t i = 0;
            while (pa[i] == pb[i]) ++i;
            if (diff) {
                size_t sc = 4 * (size_t)x.n_cigar;
                if (x.n_cigar != y.n_cigar || i < sc) *diff = BAM_DIFF_CIGAR;
                else *diff = (x.l_qseq == y.l_qseq && i < sc + ((size_t)x.l_qseq + 1) / 2) ? BAM_DIFF_SEQ : BAM_DIFF_QUAL;
            }
            return r < 0 ? -1 : 1;
        }
    }
    if (tags && *tags) {
        std::vector<AuxField> fa, fb;
        collectAux(a, "first", fa);
        collectAux(b, "second", fb);
        for (const char* t = tags; t[0];) {
            // Tags are read two characters at a time, with optional separators, so "RG,NM" and
            // "RGNM" mean the same. A single character left at the end is ignored.
            if (t[0] == ',' || t[0] == ':' || t[0] == ' ') { ++t; continue; }
            if (!t[1]) break;
            const AuxField* ga = lookup(fa, t[0], t[1]);
            const AuxField* gb = lookup(fb, t[0], t[1]);
            // A record that has the tag sorts after one that lacks it, and a tag missing from both
            // counts as equal.
            STEP(BAM_DIFF_AUX, (ga && gb) ? cmpField(*ga, *gb) : cmp3(ga != nullptr, gb != nullptr));
            t += 2;
        }
    } else if (level == 2) {
        // At this level the same fields in a different order count as a difference.
        STEP(BAM_DIFF_AUX, cmp3(a->l_aux, b->l_aux));
        STEP(BAM_DIFF_AUX, cmpBytes(bam_get_aux(a), (size_t)a->l_aux, bam_get_aux(b), (size_t)b->l_aux));
    } else if (level >= 3) {
        std::vector<AuxField> fa, fb;
        collectAux(a, "first", fa);
        collectAux(b, "second", fb);
        auto byTag = [](const AuxField& u, const AuxField& v) { return memcmp(u.p, v.p, 2) < 0; };
        // The stable sort keeps repeated tags in record order, so they are compared pairwise in
        // that order.
        std::stable_sort(fa.begin(), fa.end(), byTag);
        std::stable_sort(fb.begin(), fb.end(), byTag);
        size_t n = std::min(fa.size(), fb.size());
        for (size_t i = 0; i < n; ++i) {
            STEP(BAM_DIFF_AUX, cmpBytes(fa[i].p, 2, fb[i].p, 2));
            STEP(BAM_DIFF_AUX, cmpField(fa[i], fb[i]));
        }
        // All shared positions were equal, so the record with fields left over sorts last.
        STEP(BAM_DIFF_AUX, cmp3(fa.size(), fb.size()));
    }
#undef STEP
    if (diff) *diff = BAM_DIFF_NONE;
    return 0;
}
