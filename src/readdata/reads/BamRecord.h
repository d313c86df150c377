// The raw BAM record and header in their file encoding, and the primitives that read and change them.
//
// A `bam1_t` is a plain struct: a 32-byte core laid out exactly as in a BAM file (so a record block can be
// copied straight into it on this little-endian platform) and one malloc'ed data block holding the name,
// the CIGAR, the packed bases, the qualities and the aux fields. Whoever allocates a record frees its data
// block with free() and then the record (bam_destroy does both for records made with calloc/bam_clone).
// The name is followed by `l_extranul` extra NUL bytes so that the CIGAR words are 4-byte aligned in memory;
// the core's `l_qname` keeps the file value, and bam_encode drops the padding again. Records made by hand must
// keep l_qname + l_extranul a multiple of 4 (bam_build and bam_decode do); reads refuse others.
//
// Threading: the functions keep no state; a record may be used by one thread at a time.
// Errors: records taken from bytes (bam_decode) are checked completely, so later walks over them cannot run
// past the data block; malformed input raises RuntimeError naming the problem. Allocation failure in the
// growth functions returns -1 where the function returns int, else raises std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the BAM record layout assumes a little-endian host");

struct bam1_core_t {
    int32_t tid;       // contig index, -1 when unplaced
    int32_t pos;       // 0-based leftmost position, -1 when unplaced
    uint8_t l_qname;   // name length including its NUL
    uint8_t qual;      // mapping quality
    uint16_t bin;
    uint16_t n_cigar;
    uint16_t flag;
    int32_t l_qseq;
    int32_t mtid;
    int32_t mpos;
    int32_t isize;     // template length
};
static_assert(sizeof(bam1_core_t) == 32, "bam1_core_t must match the BAM file layout");

struct bam1_t {
    bam1_core_t core;
    int32_t l_aux;      // bytes of aux data at the end of the data block
    int32_t data_len;   // bytes used in data
    int32_t m_data;     // bytes allocated in data
    uint32_t end;       // cached end position, 0 when not computed
    uint8_t l_extranul; // NUL padding after the name (CIGAR alignment), not part of the file encoding
    uint8_t owned;      // BAM_OWNED_* bits: parts that live in another's storage (0: both malloc'ed)
    uint8_t* data;
};
static_assert(sizeof(bam1_t) == 64, "bam1_t keeps its size");

// A record kept in storage of its own (a block of many records, say) sets these bits: bam_destroy frees only
// the parts without one, and a data block that has to grow moves to a malloc'ed one (the bit cleared). The
// bits stay with the record: bam_copy keeps those of its destination.
enum : uint8_t { BAM_OWNED_STRUCT = 1, BAM_OWNED_DATA = 2 };

struct bam_header_t {
    int32_t n_targets;
    char** target_name;
    uint32_t* target_len;
    uint32_t l_text;
    char* text;
};

// Frees a header made with malloc/calloc, with its names, lengths and text.
void bam_header_destroy(bam_header_t* h);

// CIGAR operation codes, letters and their properties.
enum : uint32_t {
    BAM_CMATCH = 0, BAM_CINS = 1, BAM_CDEL = 2, BAM_CREF_SKIP = 3, BAM_CSOFT_CLIP = 4, BAM_CHARD_CLIP = 5,
    BAM_CPAD = 6, BAM_CEQUAL = 7, BAM_CDIFF = 8, BAM_CBACK = 9
};
extern const char cigarLetters[];           // "MIDNSHP=XB"
extern const int8_t cigarCodes[256];        // letter -> code, -1 for other characters
inline uint32_t cigar_op(uint32_t c) { return c & 0xf; }
inline uint32_t cigar_oplen(uint32_t c) { return c >> 4; }
inline bool cigar_consumes_ref(uint32_t op) { return op == 0 || op == 2 || op == 3 || op == 7 || op == 8; }
inline bool cigar_consumes_query(uint32_t op) { return op == 0 || op == 1 || op == 4 || op == 7 || op == 8; }

// Base code tables. bamBaseCodes: BAM 4-bit codes ("=ACMGRSVTWYHKDBN", lower case as upper, others 15).
// nucleotideCode: A, C, G, T (either case) to 0..3, every other byte to 4.
extern const uint8_t bamBaseCodes[256];
extern const uint8_t nucleotideCode[256];
extern const char bamBaseLetters[];         // "=ACMGRSVTWYHKDBN"
extern const char bamComplementLetters[];   // "=TGKCYWBASRDMHVN"

// Views into the data block.
inline char* bam_get_qname(const bam1_t* b) { return (char*)b->data; }
inline uint32_t* bam_get_cigar(const bam1_t* b) {
    return (uint32_t*)(b->data + b->core.l_qname + b->l_extranul);
}
inline uint8_t* bam_get_seq(const bam1_t* b) {
    return b->data + b->core.l_qname + b->l_extranul + 4 * (size_t)b->core.n_cigar;
}
inline uint8_t* bam_get_qual(const bam1_t* b) { return bam_get_seq(b) + ((size_t)b->core.l_qseq + 1) / 2; }
inline uint8_t* bam_get_aux(const bam1_t* b) { return bam_get_qual(b) + b->core.l_qseq; }
inline int bam_seqi(const uint8_t* seq, int i) { return (seq[i >> 1] >> ((~i & 1) << 2)) & 0xf; }

// The BAM bin of [beg, end) (end <= beg counts as one base).
uint16_t bam_reg2bin(int64_t beg, int64_t end);

// Record life cycle.
bam1_t* bam_init();                              // a zeroed record (calloc)
void bam_destroy(bam1_t* b);                     // frees the data block, then the record (see BAM_OWNED_*)
int bam_realloc_data(bam1_t* b, size_t size);    // grows data to at least size bytes (power of two); -1 on failure
bam1_t* bam_clone(const bam1_t* b);              // a new record with copies of the core and the data
// Data blocks of reads that come and go by the million: a block released by a thread is handed out again by
// the next acquire on that thread that fits in it (a few blocks kept per thread, small ones only); others are
// malloc'd and freed. Every block is a malloc'd block, so free() may release it as well.
inline uint8_t* bam_data_acquire(size_t size, int32_t* capacity);  // null when out of memory
inline void bam_data_release(uint8_t* data, int32_t capacity);
bam1_t* bam_copy(bam1_t* dst, const bam1_t* src);  // copies core and data into dst, growing its data block

// Fills a record from its parts: bin from pos and end, bases packed (null: all N), qualities copied (null:
// 0xff), aux bytes copied unchanged. Returns 0, or -1 when the data block cannot grow. A name longer than 254
// bytes or more than 65535 CIGAR operations raise RuntimeError.
int bam_build(bam1_t* b, const char* name, int l_name, uint16_t flag, int32_t tid, int32_t pos, int32_t end,
              uint8_t mapq, int n_cigar, const uint32_t* cigar, int32_t mtid, int32_t mpos, int32_t isize,
              int l_qseq, const char* seq, const uint8_t* qual, int l_aux, const uint8_t* aux);

// Record bytes in the file encoding. bam_decode reads one record (starting at its block_size word) from
// buf[0, avail) into b, reusing b's data block; it returns the bytes consumed, or 0 when avail holds less than
// the whole record. Malformed records raise RuntimeError. bam_encoded_size/bam_encode write the inverse.
size_t bam_decode(const uint8_t* buf, size_t avail, bam1_t* b);
size_t bam_encoded_size(const bam1_t* b);
size_t bam_encode(const bam1_t* b, uint8_t* out);
// Checks the data block of a record against its core (lengths and aux fields); RuntimeError when malformed.
void bam_validate(const bam1_t* b);

// CIGAR lengths and text.
uint32_t cigar_rlen(const uint32_t* cigar, int n);   // M, D, N, =, X
uint32_t cigar_qlen(const uint32_t* cigar, int n);   // M, I, S, =, X
std::string cigarToString(int n, const uint32_t* cigar);
// End position: pos plus the reference-consuming operations, back operations (B) stepping back. cigar null
// means the record's own. A record without CIGAR ends one past its position. Does not change the record.
uint32_t bam_end_pos(const bam1_t* b, const uint32_t* cigar = nullptr);

// Writes the flag letters ("pPuUrR12sqdS----bMn0CNz", '-' for a clear bit): 12 letters for values below
// 0x10000, else 23; out must hold 24 bytes. Returns out.
char* bam_flag_letters(char* out, uint32_t flag);

// Writes n letters for the packed bases (reverse-complemented when rc); no NUL is written.
void bam_seq_decode(int n, const uint8_t* seq, char* out, int rc);

// Template length from two segments [start, end) seen from the first; see the five-prime rule in the .cpp.
int bam_insert_size(int32_t tid1, uint32_t flag1, uint32_t start1, uint32_t end1, int32_t tid2, uint32_t flag2,
                    uint32_t start2, uint32_t end2);
int bam_template_length(const bam1_t* a, const bam1_t* b);
// Sets each word's mate-unmapped and mate-reverse bits from the other's unmapped and reverse bits.
void bam_sync_mate_flags(uint16_t& flag1, uint16_t& flag2);

// Aux fields. A field pointer from bam_aux_find points at the type byte; the tag is the two bytes before it.
// The typed readers return 0 / null for a null pointer or a field of another type.
uint8_t* bam_aux_find(const bam1_t* b, const char tag[2]);
int64_t bam_aux_int(const uint8_t* p);          // c C s S i I
double bam_aux_float(const uint8_t* p);         // f d
char bam_aux_char(const uint8_t* p);            // A
const char* bam_aux_string(const uint8_t* p);   // Z H
char bam_aux_array_type(const uint8_t* p);      // B: the element type, 0 when not an array
uint32_t bam_aux_array_len(const uint8_t* p);   // B: the element count
int64_t bam_aux_array_int(const uint8_t* p, uint32_t i);
double bam_aux_array_float(const uint8_t* p, uint32_t i);
// Size in bytes of the aux field that starts at its tag p, with data ending at end; -1 when it is malformed.
long bam_aux_field_size(const uint8_t* p, const uint8_t* end);
// Appends a field (len bytes of value: Z and H with their NUL, B with subtype and count). -1 when the data
// block cannot grow.
int bam_aux_push(bam1_t* b, const char tag[2], char type, int len, const void* data);
// Replaces the value of an existing field of that tag in place (moving the rest) or appends the field.
int bam_aux_put(bam1_t* b, const char tag[2], char type, int len, const void* data);
// Removes the field whose type byte p points at.
void bam_aux_remove(bam1_t* b, uint8_t* p);
void bam_remove_pg_tag(bam1_t* b);
// What one walk over the aux fields tells: the type-byte offsets in data of the first RG, BI and BD fields (-1
// when absent, as bam_aux_find would find them) and the tags present as bits bam_aux_tag_bit(tag) of tags.
// sound is false (and the rest unset) when a field is damaged or the aux length does not match the record:
// look-ups raise there, and the caller is left to make them.
struct AuxSummary {
    int32_t rg = -1, bi = -1, bd = -1;
    uint32_t tags = 0;
    bool sound = false;
};
inline unsigned bam_aux_tag_bit(const char tag[2]) { return ((uint8_t)tag[0] * 7u + (uint8_t)tag[1]) & 31u; }
AuxSummary bam_aux_summary(const bam1_t* b);
// When aux[0, len) holds a BI or BD field, returns a malloc'ed copy in which each BI and BD string loses a
// characters at its start and b at its end (empty when not longer than a + b) and sets *out_len; otherwise
// returns aux itself. The caller frees a new copy.
uint8_t* bam_aux_strip_bi_bd(uint8_t* aux, int len, int* out_len, int a, int b);
// Writes the field whose tag p points at as text; returns the length of the full text, 0 for unknown types.
int bam_aux_to_text(char* buf, size_t size, const uint8_t* p);

// Compares two records; negative, 0 or positive. level 0: the core (contig index unsigned, position, strand
// forward first, name, flag, mapping quality, mate contig unsigned, mate position, template length, the
// bin/mapq/name-length word); level 1 adds the CIGAR, sequence and quality bytes (total length, then bytes);
// level 2 the aux data as stored (length, then bytes); level 3 and above the aux fields sorted by tag.
// tags (two-letter tags, optionally separated by ',' or ':'): when given, only these aux fields are compared
// (a missing field orders first) instead of the whole aux data. diff, when given, receives the number of the
// first differing part (BamDiffField), 0 when equal. flagMask: flag bits ignored. options: BAM_DIFF_SKIP_CONTIG
// leaves the contig index out. Aux data that runs past a record's end raises RuntimeError.
enum BamDiffField {
    BAM_DIFF_NONE = 0, BAM_DIFF_TID, BAM_DIFF_POS, BAM_DIFF_STRAND, BAM_DIFF_NAME, BAM_DIFF_FLAG, BAM_DIFF_MAPQ,
    BAM_DIFF_MTID, BAM_DIFF_MPOS, BAM_DIFF_ISIZE, BAM_DIFF_BIN, BAM_DIFF_CIGAR, BAM_DIFF_SEQ, BAM_DIFF_QUAL,
    BAM_DIFF_AUX
};
enum : int { BAM_DIFF_SKIP_CONTIG = 1 };
int bam_record_diff(const bam1_t* a, const bam1_t* b, int level, const char* tags = nullptr, int* diff = nullptr,
                    uint32_t flagMask = 0, int options = 0);

// ---------------------------------------------------------------------------------------------------------------
// The kept data blocks (see bam_data_acquire). Plain per-thread data, so that reaching it costs no construction
// check; the blocks are freed at thread exit by an owner made on the first release (state 1), and blocks
// released after that (state 2) are freed at once. Under AddressSanitizer a kept block is poisoned, so that a
// read used after its release is still caught.
namespace bamdata {

constexpr int kKeptBlocks = 8;
constexpr int32_t kKeptBlockSize = 64 * 1024;

struct KeptBlocks {
    uint8_t* data[kKeptBlocks];
    int32_t capacity[kKeptBlocks];
    int n;
    int state;  // 0 no owner yet, 1 owned, 2 thread exiting
};
inline thread_local KeptBlocks kept;

uint8_t* acquireNew(size_t size, int32_t* capacity);
void releaseSlow(uint8_t* data, int32_t capacity);
#if defined(__SANITIZE_ADDRESS__)
void poison(uint8_t* p, int32_t n);
void unpoison(uint8_t* p, int32_t n);
#else
inline void poison(uint8_t*, int32_t) {}
inline void unpoison(uint8_t*, int32_t) {}
#endif

}  // namespace bamdata

inline uint8_t* bam_data_acquire(size_t size, int32_t* capacity) {
    bamdata::KeptBlocks& k = bamdata::kept;
    if (k.n > 0) {
        // the block released last, unless it is too small or much larger than asked for
        const int i = k.n - 1;
        const size_t cap = (size_t)k.capacity[i];
        if (cap >= size && cap <= 2 * size + 64) {
            k.n = i;
            *capacity = (int32_t)cap;
            bamdata::unpoison(k.data[i], (int32_t)cap);
            return k.data[i];
        }
    }
    return bamdata::acquireNew(size, capacity);
}

inline void bam_data_release(uint8_t* data, int32_t capacity) {
    bamdata::KeptBlocks& k = bamdata::kept;
    if (k.state == 1 && k.n < bamdata::kKeptBlocks && capacity <= bamdata::kKeptBlockSize && data) {
        bamdata::poison(data, capacity);
        k.data[k.n] = data;
        k.capacity[k.n++] = capacity;
        return;
    }
    bamdata::releaseSlow(data, capacity);
}
