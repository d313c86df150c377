#include "readdata/variant/VCFCache.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/CpuFeatures.h"
#include "base/Exception.h"
#include "base/io/BGZFHandle.h"
#include "base/io/BgzfBlock.h"
#include "base/io/IOHandle.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/variant/VCFHeader.h"

// A text block: this header, then whole record lines, each zero-terminated; or the header of an inflated BGZF
// block's buffer that a reader took over with the lines parsed in it (see LineRun), its text that buffer.
struct VCFCache::Block {
    struct Held;
    Block* next;
    uint32_t used;
    uint32_t capacity;  // block size minus this header (the buffer's size for a held one)
    uint32_t minPos;    // smallest pos of the events whose text lies here
    uint32_t maxEnd;    // largest end of those events
    uint32_t nevents;   // how many events point into this block
    Held* held;         // the buffer, null for a block of its own text
    inline char* text();
    uint32_t size() const { return capacity + (uint32_t)sizeof(Block); }
};

struct VCFCache::Block::Held {
    Block block;
    BlockBuffer buffer = BlockBuffer(kBgzfMaxBlockSize);
};

char* VCFCache::Block::text() {
    return held ? reinterpret_cast<char*>(held->buffer.data()) : reinterpret_cast<char*>(this + 1);
}

namespace {

struct Settings {
    uint32_t maxRecordSize = 16u << 20;
    uint32_t blockSize = 16384;
    uint32_t minSkip = 2000;
    bool dumpStat = false;
};

Settings gSettings;
std::once_flag gSettingsOnce;
std::atomic<uint64_t> gBlocksAllocated{0};
std::mutex gStatMutex;

// A positive decimal number with an optional K, M or G; anything else (or a value beyond 31 bits) is ignored.
void readSize(const char* name, uint32_t& value) {
    const char* text = getenv(name);
    if (!text || !*text) return;
    char* endp = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &endp, 10);
    if (endp == text || errno != 0 || text[0] == '-') return;
    switch (*endp) {
        case 'k': case 'K': v <<= 10; ++endp; break;
        case 'm': case 'M': v <<= 20; ++endp; break;
        case 'g': case 'G': v <<= 30; ++endp; break;
        default: break;
    }
    if (*endp != 0 || v == 0 || v > 0x7fffffffULL) return;
    value = (uint32_t)v;
}

void initSettings() {
    std::call_once(gSettingsOnce, [] {
        readSize("MAX_VCF_RECORD_SIZE", gSettings.maxRecordSize);
        uint32_t bs = gSettings.blockSize;
        readSize("VCFCACHE_BLOCKSIZE", bs);
        // A block must hold its header and at least a little text; smaller values keep the default.
        if (bs >= sizeof(VCFCache::Block) + 16) gSettings.blockSize = bs;
        readSize("VCFCACHE_MINSKIP", gSettings.minSkip);
        gSettings.dumpStat = getenv("VCFCACHE_DUMPSTAT") != nullptr;
    });
}

// The calling thread's free list of standard blocks, emptied when the thread ends.
struct FreeList {
    VCFCache::Block* head = nullptr;
    size_t count = 0;
    ~FreeList();
};
thread_local bool tFreeListGone = false;  // trivially destructible: still readable after ~FreeList

FreeList::~FreeList() {
    while (head) {
        VCFCache::Block* n = head->next;
        free(head);
        head = n;
    }
    count = 0;
    tFreeListGone = true;
}

FreeList* freeList() {
    if (tFreeListGone) return nullptr;
    thread_local FreeList list;
    return &list;
}

VCFCache::Block* initBlock(void* mem, uint32_t size) {
    if (!mem) throw std::bad_alloc();
    VCFCache::Block* b = static_cast<VCFCache::Block*>(mem);
    b->next = nullptr;
    b->used = 0;
    b->capacity = size - (uint32_t)sizeof(VCFCache::Block);
    b->minPos = UINT32_MAX;
    b->maxEnd = 0;
    b->nevents = 0;
    b->held = nullptr;
    return b;
}

// Ignores an END that is no number or does not lie beyond POS, as the index writers do.
bool parseEnd(const char* p, int32_t pos, int32_t& end) {
    if (*p < '0' || *p > '9') return false;
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > INT32_MAX) return false;
    }
    if (*p != 0 && *p != ';') return false;
    if (v <= pos) return false;
    end = (int32_t)v;
    return true;
}

const std::vector<Contig>* bestGroup(const std::map<std::string, std::vector<Contig>>& groups,
                                     const std::vector<Contig>& list) {
    if (groups.empty()) return nullptr;
    if (groups.size() == 1) return &groups.begin()->second;
    const std::vector<Contig>* best = nullptr;
    size_t bestCount = 0;
    for (const auto& g : groups) {
        size_t n = 0;
        for (const Contig& c : g.second)
            for (const Contig& l : list)
                if (l.name && c.name && strcmp(l.name, c.name) == 0) {
                    ++n;
                    break;
                }
        if (!best || n > bestCount) {
            best = &g.second;
            bestCount = n;
        }
    }
    return best;
}

}  // namespace

uint32_t VCFCache::maxRecordSize() {
    initSettings();
    return gSettings.maxRecordSize;
}
uint32_t VCFCache::standardBlockSize() {
    initSettings();
    return gSettings.blockSize;
}
uint32_t VCFCache::minSkip() {
    initSettings();
    return gSettings.minSkip;
}
uint64_t VCFCache::blocksAllocated() { return gBlocksAllocated.load(); }

void VCFCache::freeThreadBlocks() {
    FreeList* fl = freeList();
    if (!fl) return;
    while (fl->head) {
        Block* n = fl->head->next;
        free(fl->head);
        fl->head = n;
    }
    fl->count = 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Events and fields

// One pass over the line up to its first sample column: dense files (a gVCF has a record every few bases) spend
// much of their reading time here, and a call per column costs more than the short columns themselves.
namespace {

// knownLength: the line's length, or UINT32_MAX when the caller does not know it.
// The first INFO entry named END, read by parseEnd; false when there is none or it does not read.
inline bool infoEnd(const char* info, int32_t pos, int32_t& end) {
    for (const char* q = info;;) {
        if (q[0] == 'E' && q[1] == 'N' && q[2] == 'D' && q[3] == '=') return parseEnd(q + 4, pos, end);
        while (*q != ';' && *q != 0) ++q;
        if (*q == 0) return false;
        ++q;
    }
}

inline int parseLine(VCFCache::Event& e, char* line, uint32_t knownLength) {
    using Event = VCFCache::Event;
    e.line = line;
    char* p = line;
    while (*p != '\t' && *p != 0) ++p;
    if (*p == 0) return -1;
    *p++ = 0;
    if (*p < '0' || *p > '9') return -1;
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > INT32_MAX) return -1;
    }
    if (*p != '\t') return -1;
    *p++ = 0;
    e.pos = (int32_t)(v - 1);
    int k = 0;
    e.start[k++] = (uint32_t)(p - line);
    // With the length known, the line and its terminator are readable: 16 bytes at a time, as far as a whole 16
    // stay within them, give the places of their tabs and zeros at once (the columns before the samples are a few
    // bytes each); the rest goes byte by byte.
    const char* const limit = knownLength != UINT32_MAX ? line + knownLength + 1 : line;
    uint32_t len = UINT32_MAX;
    char* q = p;
#if defined(__SSE2__)
    const __m128i tab = _mm_set1_epi8('\t'), zero = _mm_setzero_si128();
    for (; len == UINT32_MAX && q + 16 <= limit; q += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(x, zero));
        unsigned m = (unsigned)_mm_movemask_epi8(hits);
        for (; m; m &= m - 1) {
            char* t = q + __builtin_ctz(m);
            if (*t == 0) {
                len = (uint32_t)(t - line);
                break;
            }
            *t = 0;
            e.start[k++] = (uint32_t)(t + 1 - line);
            if (k == Event::SAMPLE + 1) {
                len = knownLength;
                break;
            }
        }
    }
#endif
    for (; len == UINT32_MAX; ++q) {
        if (*q == '\t') {
            *q = 0;
            e.start[k++] = (uint32_t)(q + 1 - line);
            if (k == Event::SAMPLE + 1)
                len = knownLength != UINT32_MAX ? knownLength : (uint32_t)(q + 1 - line) + (uint32_t)strlen(q + 1);
        } else if (*q == 0) {
            len = (uint32_t)(q - line);
        }
    }
    e.start[Event::NCOLS] = (uint32_t)k;
    for (int i = k; i <= Event::END; ++i) e.start[i] = len + 1;
    if (k > Event::ALT && e.columnLength(Event::ALT) == 9 && memcmp(line + e.start[Event::ALT], "<NON_REF>", 9) == 0)
        e.start[Event::NCOLS] |= Event::kNonRefAlt;
    bool found = false;
    if (k > Event::INFO) {
        found = infoEnd(line + e.start[Event::INFO], e.pos, e.end);
    }
    if (!found) e.end = k > Event::REF ? e.pos + e.columnLength(Event::REF) : e.pos;
    // POS 0 (a telomere) covers the contig's first base, as the region indexes place it; an empty span there
    // would never overlap any window and the record would be lost.
    if (e.pos < 0 && e.end < 1) e.end = 1;
    return 0;
}

// The decimal digits that the 8 bytes at p begin with: how many (8 when all are), and their value when fewer.
inline uint32_t leadingDigits(const char* p, uint64_t& value) {
    uint64_t x;
    memcpy(&x, p, 8);
    // A byte's difference from '0' borrows from the bytes after it only when it is no digit itself, and a sum
    // carries into them only then: both leave the bytes before the first other byte as they are.
    const uint64_t d = x - 0x3030303030303030ULL;
    const uint64_t other = (d | (d + 0x7676767676767676ULL)) & 0x8080808080808080ULL;
    const uint32_t n = other ? (uint32_t)__builtin_ctzll(other) >> 3 : 8;
    if (n == 0 || n == 8) {
        value = 0;
        return n;
    }
    // The n digits moved to the top bytes, behind leading zeros, and added up in pairs, fours and eights.
    uint64_t v = (d << (8 * (8 - n)));
    v = v * 10 + (v >> 8);
    v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >> 32;
    value = (uint32_t)v;
    return n;
}

// parseLine for a line that holds no zero byte before its terminator and whose first nine tabs (the ends of
// CHROM to FORMAT) are the lowest nine bits of tabs (bit i: the line's byte i): the same event and the same
// terminators, without searching for them. src holds the line's bytes as they were before any change (a copy
// of them, or the line itself): POS and END are read there before the terminators go in, since a wide read of
// bytes just stored would wait for the stores. Anything unusual (an empty, long or non-numeric POS, fewer than
// nine tabs) is left to parseLine, before any byte changes.
inline int parseTabbedLine(VCFCache::Event& e, char* line, uint32_t length, uint64_t tabs, const char* src) {
    using Event = VCFCache::Event;
    uint32_t tab[9];
#pragma GCC unroll 9
    for (int k = 0; k < 9; ++k) {
        if (tabs == 0) return parseLine(e, line, length);
        tab[k] = (uint32_t)__builtin_ctzll(tabs);
        tabs &= tabs - 1;
    }
    const uint32_t first = tab[0] + 1, digits = tab[1] - first;
    if (digits == 0 || digits > 18) return parseLine(e, line, length);
    int64_t v = 0;
    uint64_t quick = 0;
    if (digits < 8 && first + 8 <= length && leadingDigits(src + first, quick) == digits) {
        v = (int64_t)quick;
    } else {
        for (uint32_t i = 0; i < digits; ++i) {
            const unsigned d = (unsigned)(unsigned char)src[first + i] - '0';
            if (d > 9) return parseLine(e, line, length);
            v = v * 10 + d;
        }
        if (v > INT32_MAX) return parseLine(e, line, length);
    }
    e.line = line;
    e.pos = (int32_t)(v - 1);
    // An INFO that starts with END: 1 when its value reads (in end), 2 when its digits are too many for the
    // quick read (read after the terminators are in, as parseEnd does). Its digits end at the INFO column's end
    // at the latest (a tab, which becomes a terminator).
    const uint32_t info = tab[6] + 1;
    int endFound = 0;
    int64_t end = 0;
    const bool hasEnd = src[info] == 'E' && src[info + 1] == 'N' && src[info + 2] == 'D' && src[info + 3] == '=';
    if (hasEnd) {
        const uint32_t d = info + 4;
        uint32_t n = 8;
        if (d + 8 <= length && (n = leadingDigits(src + d, quick)) < 8) {
            end = (int64_t)quick;
            endFound = n > 0 && (src[d + n] == ';' || d + n == tab[7]) && end > e.pos ? 1 : 0;
        } else {
            endFound = 2;
        }
    }
    line[tab[0]] = 0;
#pragma GCC unroll 8
    for (int k = 1; k <= Event::SAMPLE + 1; ++k) {
        line[tab[k]] = 0;
        e.start[k - 1] = tab[k] + 1;
    }
    e.start[Event::END] = length + 1;
    e.start[Event::NCOLS] = Event::SAMPLE + 1;
    if (tab[4] - tab[3] == 10 && memcmp(src + tab[3] + 1, "<NON_REF>", 9) == 0)
        e.start[Event::NCOLS] |= Event::kNonRefAlt;
    bool found = false;
    if (endFound == 2) {
        // As parseEnd, for an END of up to ten digits (more, which leading zeros allow, go through parseEnd).
        const char* d = line + info + 4;
        uint32_t n = 0;
        for (unsigned c; n < 11 && (c = (unsigned)(unsigned char)d[n] - '0') <= 9; ++n) end = end * 10 + c;
        if (n == 11) {
            found = parseEnd(d, e.pos, e.end);
        } else if (n > 0 && end <= INT32_MAX && (d[n] == 0 || d[n] == ';') && end > e.pos) {
            e.end = (int32_t)end;
            found = true;
        }
    } else if (endFound == 1) {
        e.end = (int32_t)end;
        found = true;
    } else if (!hasEnd) {
        found = infoEnd(line + info, e.pos, e.end);
    }
    if (!found) e.end = e.pos + e.columnLength(Event::REF);
    if (e.pos < 0 && e.end < 1) e.end = 1;
    return 0;
}

}  // namespace

int VCFCache::Event::parse(Event& e, char* line) { return parseLine(e, line, UINT32_MAX); }

int VCFCache::Event::parse(Event& e, char* line, uint32_t length) { return parseLine(e, line, length); }

// ---- Lines parsed where their block is inflated ---------------------------------------------------------------

namespace {

// One line of an inflated block as its reading-ahead task parsed it: where it lies (the offset of its first
// byte, its length with the newline) and what parsing gave. The reader copies the line and sets the terminators
// parsing puts in (after CHROM, and before each column it found), which is all parsing changes in a line.
constexpr uint32_t kNoteNonRefAlt = 0x80;

struct LineNote {
    uint16_t offset;
    uint16_t length;    // lines of 64 KiB or more are left to the reader
    int8_t status;      // parse's result; a comment line is not parsed
    uint8_t columns;    // start[NCOLS]'s count, with kNoteNonRefAlt for its kNonRefAlt
    uint16_t chromEnd;  // the tab after CHROM
    int32_t pos;
    int32_t end;
    uint16_t start[VCFCache::Event::NCOLS];  // the last, END, is the line's length + 1
};

// The block's whole lines from its second on (the first may end a line begun in the block before), as far as
// they are records of one contig that parse, as the reader would keep them: parsed where they lie, with their
// events (the block's changed bytes). A reader that has come to the first of them takes the block's buffer
// and the events as they are; one that reads them otherwise has them put back first (restore) and parses them
// itself (they have no notes).
struct LineRun {
    uint32_t offset = 0;           // where the first line lies in the inflated block
    uint32_t bytes = 0;            // of the lines, newlines included
    uint32_t minPos = UINT32_MAX;  // as VCFCache::Block's
    uint32_t maxEnd = 0;
    int32_t minEnd = INT32_MAX;
    const char* base = nullptr;  // the block's bytes as scanned (events point into them)
    VCFCache::EventArray events;  // none once taken or put back
};

// Gives a parsed line (n bytes with its newline) back its tabs and newline.
void unparseLine(const VCFCache::Event& e, char* line, uint32_t n) {
    line[strlen(line)] = '\t';
    for (uint32_t k = 0; k < e.columns(); ++k) line[e.start[k] - 1] = '\t';
    line[n - 1] = '\n';
}

struct LineNotes : BGZFHandle::BlockNotes {
    std::vector<LineNote> lines;
    LineRun run;
    void restore(unsigned char* data) override {
        char* const to = reinterpret_cast<char*>(data);
        for (size_t i = 0; i < run.events.size(); ++i) {
            const VCFCache::Event& e = run.events[i];
            const uint32_t n = e.start[VCFCache::Event::END];
            unparseLine(e, to + (e.line - run.base), n);
        }
        run.events.clear();
        changedBegin = changedEnd = 0;
    }
};

// The marks of the block being scanned (bit i of word w: byte 64 w + i is a tab, a newline; see markBlockBytes):
// the scanning thread's own, since a scan runs no other task while it uses them, and notes are kept for every block
// read ahead.
struct BlockMarks {
    std::vector<uint64_t> tabs, newlines;
};

// The block's last bytes after its whole 64-byte words, copied into last padded with newlines (whose bits are then
// cleared): no zero byte and no tab is added. Returns how many bytes were copied.
inline size_t padTail(const unsigned char* data, size_t length, size_t whole, unsigned char* last) {
    memset(last, '\n', 64);
    const size_t rest = length - whole * 64;
    memcpy(last, data + whole * 64, rest);
    return rest;
}

#if defined(__x86_64__)
// markBlockBytes with 32 bytes a compare: the marks of the 64 bytes at p, and their zero bytes added to zeros.
__attribute__((target("avx2"))) inline void markWordAvx2(const unsigned char* p, uint64_t& tabs, uint64_t& newlines,
                                                         __m256i& zeros) {
    const __m256i tab = _mm256_set1_epi8('\t'), newline = _mm256_set1_epi8('\n');
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    tabs = (uint64_t)(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, tab)) |
           (uint64_t)(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, tab)) << 32;
    newlines = (uint64_t)(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, newline)) |
               (uint64_t)(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, newline)) << 32;
    zeros = _mm256_or_si256(zeros, _mm256_cmpeq_epi8(_mm256_min_epu8(a, b), _mm256_setzero_si256()));
}

__attribute__((target("avx2"))) bool markBlockBytesAvx2(const unsigned char* data, size_t length, uint64_t* tabs,
                                                        uint64_t* newlines) {
    const size_t whole = length / 64;
    __m256i zeros = _mm256_setzero_si256();
    for (size_t w = 0; w < whole; ++w) markWordAvx2(data + 64 * w, tabs[w], newlines[w], zeros);
    bool zero = !_mm256_testz_si256(zeros, zeros);
    if (whole * 64 < length) {
        unsigned char last[64];
        const size_t rest = padTail(data, length, whole, last);
        zeros = _mm256_setzero_si256();
        markWordAvx2(last, tabs[whole], newlines[whole], zeros);
        zero = zero || !_mm256_testz_si256(zeros, zeros);
        newlines[whole] &= (uint64_t(1) << rest) - 1;
    }
    const size_t used = (length + 63) / 64;
    tabs[used] = newlines[used] = 0;
    return zero;
}
#endif

// Marks the block's tabs and newlines in one pass over it (the bit vectors have a word for each 64 bytes and one
// zero word more); true when the block holds a zero byte.
bool markBlockBytes(const unsigned char* data, size_t length, uint64_t* tabs, uint64_t* newlines) {
#if defined(__x86_64__)
    static const bool avx2 = cpuHasAvx2();
    if (avx2) return markBlockBytesAvx2(data, length, tabs, newlines);
#endif
    const size_t whole = length / 64;
    bool zero = false;
#if defined(__SSE2__)
    const __m128i tab = _mm_set1_epi8('\t'), newline = _mm_set1_epi8('\n'), nul = _mm_setzero_si128();
    __m128i zeros = _mm_setzero_si128();
    auto mark = [&](const unsigned char* p, size_t w) {
        uint64_t t = 0, n = 0;
        for (int j = 0; j < 4; ++j) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j));
            t |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(x, tab)) << (16 * j);
            n |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(x, newline)) << (16 * j);
            zeros = _mm_or_si128(zeros, _mm_cmpeq_epi8(x, nul));
        }
        tabs[w] = t;
        newlines[w] = n;
    };
    for (size_t w = 0; w < whole; ++w) mark(data + 64 * w, w);
    zero = _mm_movemask_epi8(zeros) != 0;
    if (whole * 64 < length) {
        unsigned char last[64];
        const size_t rest = padTail(data, length, whole, last);
        zeros = _mm_setzero_si128();
        mark(last, whole);
        zero = zero || _mm_movemask_epi8(zeros) != 0;
        newlines[whole] &= (uint64_t(1) << rest) - 1;
    }
#else
    for (size_t w = 0; w * 64 < length; ++w) {
        uint64_t t = 0, n = 0;
        for (size_t i = 0; i < 64 && w * 64 + i < length; ++i) {
            const unsigned char c = data[w * 64 + i];
            t |= uint64_t(c == '\t') << i;
            n |= uint64_t(c == '\n') << i;
            zero = zero || c == 0;
        }
        tabs[w] = t;
        newlines[w] = n;
    }
#endif
    const size_t used = (length + 63) / 64;
    tabs[used] = newlines[used] = 0;
    return zero;
}

#if defined(__x86_64__)
__attribute__((target("popcnt"))) size_t countBitsPopcnt(const uint64_t* bits, size_t words) {
    size_t n = 0;
    for (size_t w = 0; w < words; ++w) n += (size_t)__builtin_popcountll(bits[w]);
    return n;
}
#endif

// The set bits of the first `words` words of a bit vector.
size_t countBits(const uint64_t* bits, size_t words) {
#if defined(__x86_64__)
    // Every processor with AVX2 counts bits in one instruction.
    static const bool popcnt = cpuHasAvx2();
    if (popcnt) return countBitsPopcnt(bits, words);
#endif
    size_t n = 0;
    for (size_t w = 0; w < words; ++w) n += (size_t)__builtin_popcountll(bits[w]);
    return n;
}

// The 64 bits of a bit vector from bit `at` on (the vector holds a word past them).
inline uint64_t bitsFrom(const uint64_t* bits, size_t at) {
    const size_t w = at >> 6, r = at & 63;
    return r ? (bits[w] >> r) | (bits[w + 1] << (64 - r)) : bits[w];
}

// The buffers of inflated blocks that readers took over (VCFCache::Block::Held), given back when their events
// go, for the next block a reader takes over in place of its buffer: taken on the readers' threads and let go
// on whichever loads the window, they would otherwise go back to the system and be faulted in again. (Never
// destroyed: tasks may still run while the process ends.)
constexpr size_t kSpareHeldBuffers = 64;

struct HeldBuffers {
    std::mutex mutex;
    std::vector<VCFCache::Block::Held*> spare;
};

HeldBuffers& heldBuffers() {
    static HeldBuffers* buffers = new HeldBuffers();
    return *buffers;
}

VCFCache::Block::Held* takeHeldBuffer() {
    HeldBuffers& r = heldBuffers();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.spare.empty()) {
            VCFCache::Block::Held* h = r.spare.back();
            r.spare.pop_back();
            return h;
        }
    }
    return new VCFCache::Block::Held();
}

void giveHeldBuffer(VCFCache::Block::Held* h) {
    HeldBuffers& r = heldBuffers();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.spare.size() < kSpareHeldBuffers) {
            r.spare.push_back(h);
            return;
        }
    }
    delete h;
}

// Asks for the cache line at p to be made this core's own, for writing, without waiting for it (and without
// faulting: an address not mapped is passed over). On x86-64 PREFETCHW, a no-op on processors without it.
#if defined(__x86_64__)
inline void prefetchForWrite(const void* p) { asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p))); }
#else
inline void prefetchForWrite(const void* p) { __builtin_prefetch(p, 1); }
#endif

// How far ahead of the event being parsed a run's events are asked for (see scanLines).
constexpr size_t kEventsAhead = 8;

// Adds a line (n bytes with its newline, at offset in a block that holds no zero byte) to the block's run and
// parses it where it lies; false, leaving the run and the line as they were, when the line cannot join it (a
// comment, a line that does not parse, another contig than the run's first line's), which ends the run. The
// run's lines follow each other in the block.
// tabBits: the line's tabs as bits from its first byte.
bool addToRun(LineRun& run, char* line, uint32_t n, uint32_t offset, uint64_t tabBits) {
    if (line[0] == '#') return false;
    if (run.events.empty()) run.offset = offset;
    line[n - 1] = 0;
    if (run.events.size() + kEventsAhead < run.events.capacity())
        prefetchForWrite(run.events.data() + run.events.size() + kEventsAhead);
    VCFCache::Event& e = run.events.emplace_back();
    // The first nine tabs, when they lie in the line's first 64 bytes (most lines of a gVCF: a reference block's
    // columns up to its samples are short).
    if (n - 1 < 64) tabBits &= (uint64_t(1) << (n - 1)) - 1;
    if (parseTabbedLine(e, line, n - 1, tabBits, line) < 0) {
        run.events.pop_back();
        // A failed parse has at most ended CHROM (with the only zero byte of the line).
        if (char* z = static_cast<char*>(memchr(line, 0, n - 1))) *z = '\t';
        line[n - 1] = '\n';
        return false;
    }
    if (run.events.size() > 1) {
        // CHROM is zero-terminated in both lines. A line that starts before the one before it (an unsorted file)
        // is left to the reader, which stops there.
        const char* first = run.events.front().line;
        size_t i = 0;
        while (first[i] == line[i] && line[i] != 0) ++i;
        if (first[i] != line[i] || e.pos < run.events[run.events.size() - 2].pos) {
            unparseLine(e, line, n);
            run.events.pop_back();
            return false;
        }
    }
    run.bytes += n;
    run.minPos = std::min(run.minPos, (uint32_t)std::max(e.pos, 0));
    run.maxEnd = std::max(run.maxEnd, (uint32_t)std::max(e.end, 0));
    run.minEnd = std::min(run.minEnd, e.end);
    return true;
}

// Every line the block holds whole (from its start, or after a newline, up to a newline), in order: the first
// one, which may be the end of a line begun in the block before (the reader only asks for lines where one
// begins), and those after the run are noted, each parsed where it lies, then given back its newline and the
// tabs the parse replaced; the others make the block's run.
void scanLines(unsigned char* data, int length, std::unique_ptr<BGZFHandle::BlockNotes>& notes) {
    if (!notes) notes.reset(new LineNotes());
    std::vector<LineNote>& lines = static_cast<LineNotes&>(*notes).lines;
    lines.clear();
    LineRun& run = static_cast<LineNotes&>(*notes).run;
    run.bytes = 0;
    run.minPos = UINT32_MAX;
    run.maxEnd = 0;
    run.minEnd = INT32_MAX;
    run.base = reinterpret_cast<const char*>(data);
    VCFCache::Event e;
    const void* lastNewline = length > 0 ? memrchr(data, '\n', (size_t)length) : nullptr;
    const uint32_t wholeEnd =
        lastNewline ? (uint32_t)(static_cast<const unsigned char*>(lastNewline) - data) + 1 : 0;
    static thread_local BlockMarks marks;
    const size_t words = ((size_t)std::max(length, 0) + 63) / 64 + 1;
    if (marks.tabs.size() < words) {
        marks.tabs.resize(words);
        marks.newlines.resize(words);
    }
    const uint64_t* const tabs = marks.tabs.data();
    const uint64_t* const newlines = marks.newlines.data();
    const bool zeroFree = !markBlockBytes(data, (size_t)std::max(length, 0), marks.tabs.data(), marks.newlines.data());
    // A block with zero bytes of its own makes no run: a line's changes could not be told from its own bytes.
    bool runOpen = zeroFree;
    // The block holds at most as many events as newlines. Their room is made once, for all of them (an array
    // grown event by event would be moved and faulted in afresh at each doubling, on every pool thread). A
    // reader on another thread read it last, and the parse's stores would each wait for their cache line to
    // come back: each event is asked for kEventsAhead events before it is filled (addToRun), the first ones here.
    const size_t lineCount = countBits(newlines, words);
    run.events.clear();
    if (run.events.capacity() < lineCount) run.events.reserve(lineCount + lineCount / 8);
    for (size_t i = 0; i < kEventsAhead && i < run.events.capacity(); ++i) prefetchForWrite(run.events.data() + i);
    for (size_t s = 0; s < (size_t)wholeEnd;) {
        // The next newline (there is one: the block's whole lines end at wholeEnd).
        size_t w = s >> 6;
        uint64_t m = newlines[w] & (~uint64_t(0) << (s & 63));
        while (m == 0) m = newlines[++w];
        const size_t n = (w << 6) + (size_t)__builtin_ctzll(m) + 1 - s;
        if (n > UINT16_MAX) {
            runOpen = false;
            s += n;
            continue;
        }
        char* line = reinterpret_cast<char*>(data + s);
        if (s > 0 && runOpen) {
            runOpen = addToRun(run, line, (uint32_t)n, (uint32_t)s, bitsFrom(tabs, s));
            if (runOpen) {
                s += n;
                continue;
            }
        }
        LineNote& note = lines.emplace_back();
        note.offset = (uint16_t)s;
        note.length = (uint16_t)n;
        note.status = 0;
        if (line[0] != '#') {
            // A failed parse has at most replaced the tab after CHROM (the first tab, when no zero byte
            // comes before it).
            char* firstTab = static_cast<char*>(memchr(line, '\t', n - 1));
            line[n - 1] = 0;
            note.status = (int8_t)parseLine(e, line, (uint32_t)n - 1);
            if (note.status == 0) {
                note.chromEnd = (uint16_t)(firstTab - line);
                note.pos = e.pos;
                note.end = e.end;
                note.columns = (uint8_t)(e.columns() | (e.nonRefAlt() ? kNoteNonRefAlt : 0));
                for (int k = 0; k < VCFCache::Event::NCOLS; ++k) note.start[k] = (uint16_t)e.start[k];
                for (uint32_t k = 0; k < e.columns(); ++k) line[note.start[k] - 1] = '\t';
            }
            if (firstTab && *firstTab == 0) *firstTab = '\t';
            line[n - 1] = '\n';
        }
        s += n;
    }
    notes->changedBegin = run.events.empty() ? 0 : run.offset;
    notes->changedEnd = run.events.empty() ? 0 : run.offset + run.bytes;
}

// The event of a noted line copied to `line`, with the terminators its parse put in.
void takeNote(VCFCache::Event& e, char* line, const LineNote& note) {
    using Event = VCFCache::Event;
    e.line = line;
    e.pos = note.pos;
    e.end = note.end;
    for (int k = 0; k < Event::NCOLS; ++k) e.start[k] = note.start[k];
    const uint32_t columns = note.columns & ~kNoteNonRefAlt;
    e.start[Event::NCOLS] = columns | (note.columns & kNoteNonRefAlt ? Event::kNonRefAlt : 0);
    line[note.chromEnd] = 0;
    for (uint32_t k = 0; k < columns; ++k) line[note.start[k] - 1] = 0;
}

// The note of the line at `offset` of the block, or null; `cursor` (the last note found) speeds up the usual
// walk forward through the block.
const LineNote* findNote(const LineNotes& notes, uint32_t offset, size_t& cursor) {
    static_assert(sizeof(LineNote) <= 36, "a note per line of every block read ahead");
    const std::vector<LineNote>& lines = notes.lines;
    if (cursor >= lines.size() || lines[cursor].offset > offset) cursor = 0;
    while (cursor < lines.size() && lines[cursor].offset < offset) ++cursor;
    return cursor < lines.size() && lines[cursor].offset == offset ? &lines[cursor] : nullptr;
}

}  // namespace

// ---- EventQueue ---------------------------------------------------------------------------------------------

VCFCache::Event& VCFCache::EventQueue::nextSlot() {
    if (segments.empty() || segments.back().size() == segments.back().capacity()) {
        EventArray a;
        if (!spare.empty()) {
            a = std::move(spare.back());
            spare.pop_back();
        }
        // Never grown once in the queue (that would move its events).
        if (a.capacity() == 0) a.reserve(kChunk);
        a.clear();
        segments.push_back(std::move(a));
    }
    return segments.back().slot();
}

void VCFCache::EventQueue::adopt(EventArray& from) {
    if (from.empty()) return;
    count += from.size();
    segments.push_back(std::move(from));
    // The largest spare array goes back to be filled (the reading-ahead tasks' arrays are all of about a
    // block's events; the reader's own chunks are smaller), its size still that of the events it held last:
    // the filling task takes it as a guess of how many the next block holds.
    size_t best = spare.size();
    for (size_t i = 0; i < spare.size(); ++i)
        if (best == spare.size() || spare[i].capacity() > spare[best].capacity()) best = i;
    if (best < spare.size()) {
        from = std::move(spare[best]);
        spare[best] = std::move(spare.back());
        spare.pop_back();
    }
}

// A queue that moves along keeps the arrays it gave up for its next events, as many as it held at most (up to a
// bound): a window's events are taken a window's worth at a time, often by another thread than the one that
// read them, and a free and malloc of each array would go through another thread's heap.
void VCFCache::EventQueue::release(EventArray&& array) {
    if (spare.size() < kSpareArrays)
        spare.push_back(std::move(array));
    else
        EventArray gone(std::move(array));
}

void VCFCache::EventQueue::popFront(size_t n) {
    n = std::min(n, count);
    count -= n;
    size_t whole = 0;
    if (count == 0) {
        whole = segments.size();
        first = 0;
    } else {
        while (n > 0) {
            const size_t left = segments[whole].size() - first;
            if (n < left) {
                first += n;
                break;
            }
            n -= left;
            first = 0;
            ++whole;
        }
    }
    for (size_t i = 0; i < whole; ++i) release(std::move(segments[i]));
    segments.erase(segments.begin(), segments.begin() + (ptrdiff_t)whole);
}

void VCFCache::EventQueue::clear() { popFront(count); }

VCFCache::EventQueue::Cursor VCFCache::EventQueue::locate(size_t i) const {
    Cursor c{0, first + i};
    while (c.segment < segments.size() && c.index >= segments[c.segment].size()) {
        c.index -= segments[c.segment].size();
        ++c.segment;
    }
    return c;
}

VCFFieldIterator::VCFFieldIterator(const VCFCache::Event* event, int sample) : event(event), sample(sample) {
    using E = VCFCache::Event;
    if (sample < 0) {
        if (!event->hasColumn(E::INFO)) return;
        key = value = event->column(E::INFO);
        index = 0;
        next();
        return;
    }
    if (!event->hasColumn(E::SAMPLE)) return;
    const char* p = event->column(E::SAMPLE);
    for (int i = 0; i < sample; ++i) {
        p = strchr(p, '\t');
        if (!p) return;
        ++p;
    }
    const char* t = strchr(p, '\t');
    limit = t ? t : p + strlen(p);
    key = event->column(E::FORMAT);
    value = p;
    index = 0;
    next();
}

namespace {

// The bytes that end an INFO entry: ';', and the column's end (a tab or the terminator).
struct InfoEntryEnds {
    bool ends[256] = {};
    constexpr InfoEntryEnds() {
        ends[0] = true;
        ends[(unsigned char)';'] = true;
        ends[(unsigned char)'\t'] = true;
    }
};
constexpr InfoEntryEnds kInfoEntryEnds;

}  // namespace

void VCFFieldIterator::next() {
    if (index < 0) return;
    if (sample < 0) {
        const char* p = value ? value + valueLength : key + keyLength;
        if (*p == 0 || *p == '\t') {
            index = -1;
            return;
        }
        if (index > 0 && *p == ';') ++p;
        const char* e = p;
        while (!kInfoEntryEnds.ends[(unsigned char)*e]) ++e;
        const char* eq = static_cast<const char*>(memchr(p, '=', (size_t)(e - p)));
        key = p;
        if (eq) {
            keyLength = (int32_t)(eq - p);
            value = eq + 1;
            valueLength = (int32_t)(e - value);
        } else {
            keyLength = (int32_t)(e - p);
            value = nullptr;
            valueLength = 0;
        }
        ++index;
        return;
    }
    const char* k = key + keyLength;
    if (*k == 0 || *k == '\t') {
        index = -1;
        return;
    }
    if (index > 0 && *k == ':') ++k;
    const char* ke = k;
    while (*ke && *ke != ':' && *ke != '\t') ++ke;
    key = k;
    keyLength = (int32_t)(ke - k);
    const char* v = value + valueLength;
    if (index > 0 && v < limit && *v == ':') ++v;
    const char* ve = v < limit ? static_cast<const char*>(memchr(v, ':', (size_t)(limit - v))) : nullptr;
    if (!ve) ve = v < limit ? limit : v;
    value = v;
    valueLength = (int32_t)(ve - v);
    ++index;
}

// ---------------------------------------------------------------------------------------------------------------
// Construction and destruction

VCFCache::VCFCache(const std::string& file, const GenomeIndex::Param& param) : path(file) {
    initSettings();
    std::unique_ptr<IOHandle> in(openMaybeBgzf(path.c_str(), "r"));
    if (!in)
        throw RuntimeError(formatError("Failed to open vcf file %s: %s\n", path.c_str(), strerror(errno)));
    char buf[1024];
    int64_t n = in->read(buf, sizeof buf - 1);
    if (n < 0) throw RuntimeError(formatError("Failed to read vcf file %s: %s\n", path.c_str(), in->strerror()));
    if (n == 0) throw RuntimeError(formatError("Empty vcf file %s\n", path.c_str()));
    buf[n] = 0;
    static const char kMagic[] = "##fileformat=VCFv";
    int major = 0, minor = 0;
    if (strncmp(buf, kMagic, sizeof kMagic - 1) != 0 ||
        sscanf(buf + sizeof kMagic - 1, "%d.%d", &major, &minor) != 2 || buf[sizeof kMagic - 1] < '0' ||
        buf[sizeof kMagic - 1] > '9')
        throw RuntimeError(formatError("Unrecognized format for vcf file %s\n", path.c_str()));
    if (major != 4)
        throw RuntimeError(formatError("Unsupported format v%d.%d for vcf file %s\n", major, minor, path.c_str()));
    if (in->seek(0, 0) < 0)
        throw RuntimeError(formatError("Failed to read vcf file %s: %s\n", path.c_str(), in->strerror()));
    std::unique_ptr<GenomeIndex> idx(openGenomeIndex(path.c_str(), param));
    if (!idx->load(path.c_str())) throw RuntimeError(formatError("Failed to load index for %s\n", path.c_str()));
    stream = in.release();
    index = idx.release();
}

VCFCache::VCFCache(const VCFCache& other) : VCFCache(other, false) {}

VCFCache::VCFCache(const VCFCache& other, bool withBlock)
    : path(other.path), index(other.index), isClone(true), blockSize(other.blockSize) {
    auto* bgzf = withBlock ? dynamic_cast<BGZFHandle*>(other.stream) : nullptr;
    stream = bgzf ? bgzf->dupWithBlock() : other.stream->dup();
    if (!stream)
        throw RuntimeError(formatError("Failed to open vcf file %s: %s\n", path.c_str(), strerror(errno)));
    statTarget = other.statTarget ? other.statTarget : const_cast<VCFCache*>(&other);
}

VCFCache::~VCFCache() {
    releaseAll();
    while (spare) {
        Block* n = spare->next;
        free(spare);
        spare = n;
    }
    if (current) index->releaseContigIndex(current);
    current = nullptr;
    delete stream;
    if (!isClone) delete index;
    if (gSettings.dumpStat) {
        if (statTarget) {
            std::lock_guard<std::mutex> lock(gStatMutex);
            Stats& t = statTarget->stats;
            t.fills += stats.fills;
            t.seeks += stats.seeks;
            t.records += stats.records;
            t.skipped += stats.skipped;
            t.dropped += stats.dropped;
            t.fetched += stats.fetched;
            t.maxBlocks = std::max(t.maxBlocks, stats.maxBlocks);
            t.maxBlockSize = std::max(t.maxBlockSize, stats.maxBlockSize);
        } else {
            std::lock_guard<std::mutex> lock(gStatMutex);
            stats.maxBlockSize = std::max<uint64_t>(stats.maxBlockSize, gSettings.blockSize);
            fprintf(stderr,
                    "stat: %lu/%lu fills/seeks %lu/%lu/%lu/%lu records/skipped/dropped/fetched %lu/%lu/%lu "
                    "cbs/cbn/cbz %s\n",
                    (unsigned long)stats.fills, (unsigned long)stats.seeks, (unsigned long)stats.records,
                    (unsigned long)stats.skipped, (unsigned long)stats.dropped, (unsigned long)stats.fetched,
                    (unsigned long)stats.maxBlockSize, (unsigned long)stats.maxBlocks,
                    (unsigned long)gBlocksAllocated.load(), path.c_str());
        }
    }
    while (head) {
        Block* n = head->next;
        free(head);
        head = n;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Blocks

uint32_t VCFCache::currentBlockSize() const { return blockSize ? blockSize : gSettings.blockSize; }

// The most blocks a cache keeps for reuse (see VCFCache::spare).
constexpr uint32_t kSpareBlocks = 2;

VCFCache::Block* VCFCache::newBlock() {
    if (blockSize) {
        stats.maxBlockSize = std::max<uint64_t>(stats.maxBlockSize, blockSize);
        return initBlock(malloc(blockSize), blockSize);
    }
    if (spare) {
        Block* b = spare;
        spare = b->next;
        spareCount--;
        return initBlock(b, gSettings.blockSize);
    }
    FreeList* fl = freeList();
    if (fl && fl->head) {
        Block* b = fl->head;
        fl->head = b->next;
        fl->count--;
        return initBlock(b, gSettings.blockSize);
    }
    gBlocksAllocated++;
    return initBlock(malloc(gSettings.blockSize), gSettings.blockSize);
}

void VCFCache::recycle(Block* b) {
    if (b->held) {
        giveHeldBuffer(b->held);
        return;
    }
    if (!isClone && b->size() == gSettings.blockSize && spareCount < kSpareBlocks) {
        b->next = spare;
        spare = b;
        spareCount++;
        return;
    }
    FreeList* fl = isClone && b->size() == gSettings.blockSize ? freeList() : nullptr;
    if (!fl) {
        free(b);
        return;
    }
    b->next = fl->head;
    fl->head = b;
    fl->count++;
}

void VCFCache::appendBlock(Block* b) {
    b->next = nullptr;
    if (tail)
        tail->next = b;
    else
        head = b;
    tail = b;
    blockCount++;
}

void VCFCache::releaseAll() {
    stats.maxBlocks = std::max<uint64_t>(stats.maxBlocks, blockCount);
    // Standard blocks go to the thread's free list; the text blocks taken from reading ahead (any size) are freed.
    FreeList* fl = blockSize == 0 && head ? freeList() : nullptr;
    while (head) {
        Block* n = head->next;
        if (fl && !head->held && head->size() == gSettings.blockSize) {
            head->next = fl->head;
            fl->head = head;
            fl->count++;
        } else {
            recycle(head);
        }
        head = n;
    }
    head = tail = nullptr;
    blockCount = 0;
    EventQueue::Cursor c = events.locate(0);
    for (const Event* e = events.next(c); e; e = events.next(c))
        if ((int64_t)e->pos >= (int64_t)windowEnd) stats.dropped++;
    events.clear();
}

int VCFCache::readAhead(thread_coop* pool, int blocks, thread_coop* spare) {
    auto* bgzf = dynamic_cast<BGZFHandle*>(stream);
    scanned = bgzf && bgzf->enableReadAhead(pool, blocks, scanLines, spare) > 0;
    return scanned ? 1 : 0;
}

int VCFCache::parseWholeBlocks() {
    auto* bgzf = dynamic_cast<BGZFHandle*>(stream);
    if (!bgzf || bgzf->writing()) return 0;
    bgzf->scanOwnBlocks(scanLines);
    scanned = true;
    return 1;
}

void VCFCache::setCacheBlockSize(uint32_t size) {
    assert(head == nullptr && "((&cache)->stqh_first == __null)");
    initSettings();
    uint32_t s = 0;
    if (size) {
        int bit = 31 - __builtin_clz(size);
        s = bit >= 31 ? 0x80000000u : 1u << (bit + 1);
    }
    blockSize = s > gSettings.blockSize ? s : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Contig, window, fill

void VCFCache::setContig(const char* name) {
    if (!name) {
        if (current) {
            releaseAll();
            windowStart = windowEnd = 0;
            sequential = false;
            index->releaseContigIndex(current);
            current = nullptr;
        }
        return;
    }
    GenomeIndex::ContigIndex* ci = index->getContigIndex(name);
    if (ci != current) {
        releaseAll();
        windowStart = windowEnd = 0;
        sequential = false;
        GenomeIndex::ContigIndex* old = current;
        current = ci;
        if (old) index->releaseContigIndex(old);
    } else if (ci) {
        index->releaseContigIndex(ci);
    }
}

void VCFCache::load(Locus start, Locus end) {
    if (start < windowStart) {
        releaseAll();
        windowStart = start;
        windowEnd = 0;
        sequential = false;
        if (end == 0) return;
        fill(start, end, 0);
    } else {
        if (start > windowStart) {
            // Whole blocks whose events all end before the new start go; the events are dropped by count, so
            // that an event sharing its position with the first kept one cannot outlive its text.
            size_t gone = 0;
            while (head && head->maxEnd <= start) {
                Block* b = head;
                head = b->next;
                if (!head) tail = nullptr;
                blockCount--;
                gone += b->nevents;
                recycle(b);
            }
            events.popFront(gone);
            windowStart = start;
        }
        if (windowEnd >= end) return;
        const Locus from =
            windowEnd != 0 && (uint64_t)start < (uint64_t)windowEnd + gSettings.minSkip ? windowEnd : start;
        fill(from, end, windowEnd);
    }
    int64_t e = end;
    if (!events.empty()) e = std::max<int64_t>(e, events.back().pos);
    windowEnd = (Locus)e;
}

namespace {

// Whether a scanned block holds a record that starts at or after end (a fill that reaches it stops there).
bool notesReach(const LineNotes& notes, Locus end) {
    if (!notes.run.events.empty() && (int64_t)notes.run.events.back().pos >= (int64_t)end) return true;
    for (size_t k = notes.lines.size(); k-- > 0;)
        if (notes.lines[k].status == 0 && (int64_t)notes.lines[k].pos >= (int64_t)end) return true;
    return false;
}

}  // namespace

bool VCFCache::whenLoadable(Locus start, Locus end, std::function<void()> fn) {
    // As load: only a sequential fill from where the window ends reads on into the blocks read ahead.
    if (!scanned || !current || !sequential || start < windowStart || windowEnd == 0 || windowEnd >= end ||
        (uint64_t)start >= (uint64_t)windowEnd + gSettings.minSkip)
        return false;
    if (!events.empty() && (int64_t)events.back().pos >= (int64_t)end) return false;
    auto* bgzf = static_cast<BGZFHandle*>(stream);
    const auto* notes = static_cast<const LineNotes*>(std::as_const(*bgzf).blockNotes());
    if (notes && notesReach(*notes, end)) return false;
    for (size_t i = 0;; ++i) {
        const BGZFHandle::BlockNotes* n = nullptr;
        int state = bgzf->aheadBlock(i, &n);
        if (state == 0) {
            if (bgzf->whenInflated(i, fn)) return true;
            state = bgzf->aheadBlock(i, &n);
        }
        if (state != 1 || !n) return false;
        if (notesReach(static_cast<const LineNotes&>(*n), end)) return false;
    }
}

void VCFCache::getEvents(Locus start, Locus end, std::vector<const Event*>& out) {
    // The events of the leading blocks that all end by start are passed over a block at a time: a window held
    // from well before start (a streaming reader keeps what queued windows still use) would otherwise be
    // scanned event by event for every range taken from it. None of them lies in the range, and none stops
    // the scan below (none starts after its end, so each starts before start).
    size_t k = 0;
    if (start < end)
        for (const Block* b = head; b && (int64_t)b->maxEnd <= (int64_t)start && k + b->nevents <= events.size();
             b = b->next)
            k += b->nevents;
    for (EventQueue::Cursor c = events.locate(k); c.segment < events.segmentCount(); ++c.segment, c.index = 0) {
        const EventArray& s = events.segment(c.segment);
        for (const Event *e = s.data() + c.index, *last = s.data() + s.size(); e < last; ++e) {
            if ((int64_t)e->pos >= (int64_t)end) return;
            if ((int64_t)e->end > (int64_t)start) {
                out.push_back(e);
                stats.fetched++;
            }
        }
    }
}

void VCFCache::fill(Locus fromLocus, Locus to, Locus loadedEnd) {
    if (!current) return;
    stats.fills++;
    FileChunks chunks;
    if (sequential && fromLocus == loadedEnd) {
        chunks.emplace_back(stream->tell(), current->endOffset);
    } else {
        sequential = false;
        releaseAll();
        if (!current->query(fromLocus, to, chunks) || chunks.empty()) return;
        if (stream->seek(chunks[0].first, 0) < 0)
            throw RuntimeError(formatError("Failed to read vcf file %s, %s\n", path.c_str(), stream->strerror()));
        stats.seeks++;
    }
    BGZFHandle* const bgzf = scanned ? static_cast<BGZFHandle*>(stream) : nullptr;
    const int64_t firstBegin = chunks[0].first;
    const char* const name = current->name.c_str();
    const size_t nameLength = current->name.size();
    size_t ci = 0;
    int64_t from = fromLocus;
    Block* b = tail;
    bool inList = b != nullptr;
    if (!b) b = newBlock();
    // Hands a block that is not in the list yet over to it, or back to the pool when it holds nothing.
    auto settle = [&](Block* blk) {
        if (blk->used > 0)
            appendBlock(blk);
        else
            recycle(blk);
    };
    struct Guard {
        std::function<void()> f;
        ~Guard() {
            if (f) f();
        }
    } guard{[&] {
        if (!inList) settle(b);
    }};
    // After a failure the stream no longer stands after a whole record.
    try {
        uint32_t rem = 0;  // bytes of a partial line already read into b after its used bytes
        int64_t lineBegin = 0;
        // Once a record is read, from is the last one's position: the next may not start before it (the
        // fill's end would otherwise leave out the records of an unsorted file behind the one that ended it).
        bool read = false;
        for (;;) {
            if (rem == 0) {
                lineBegin = stream->tell();
                if (lineBegin >= chunks[ci].second) {
                    ++ci;
                    while (ci < chunks.size() && chunks[ci].second <= lineBegin) ++ci;
                    if (ci == chunks.size()) break;
                    if (chunks[ci].first > lineBegin) {
                        if (stream->seek(chunks[ci].first, 0) < 0)
                            throw RuntimeError(
                                formatError("Failed to read vcf file %s, %s\n", path.c_str(), stream->strerror()));
                        stats.seeks++;
                        lineBegin = chunks[ci].first;
                    }
                }
            }
            // The lines its block's reading-ahead task parsed in place with their events (see LineRun) are taken
            // with the block's buffer when each would be kept here: after the first record, none ending before
            // the window, all within the chunk read, the first in order when it is this fill's first line.
            if (rem == 0 && bgzf && sequential) {
                const unsigned char* data = nullptr;
                const int64_t avail = bgzf->peek(&data);
                auto* notes = avail > 0 ? static_cast<LineNotes*>(bgzf->blockNotes()) : nullptr;
                LineRun* run = notes ? &notes->run : nullptr;
                const int64_t at = stream->tell();
                if (run && !run->events.empty() && (uint32_t)(at & 0xffff) == run->offset &&
                    avail >= (int64_t)run->bytes && (int64_t)run->minEnd > (int64_t)windowStart &&
                    at + (int64_t)run->bytes <= chunks[ci].second &&
                    !(lineBegin == firstBegin && run->events.front().end <= from) &&
                    !(read && run->events.front().pos < from)) {
                    const char* line = run->events.front().line;
                    bool sameName = true;
                    for (size_t i = 0; sameName && i <= nameLength; ++i) sameName = line[i] == name[i];
                    if (!sameName) throw RuntimeError(formatError("Corrupted index for %s\n", path.c_str()));
                    if (!inList) settle(b);
                    Block::Held* h = takeHeldBuffer();
                    // The handle goes on with the spare buffer, this block keeps the one the lines lie in.
                    bgzf->swapBlockBuffer(h->buffer, (int)(run->offset + run->bytes));
                    Block* r = initBlock(&h->block, (uint32_t)sizeof(Block) + kBgzfMaxBlockSize);
                    r->held = h;
                    r->used = run->offset + run->bytes;
                    r->minPos = run->minPos;
                    r->maxEnd = run->maxEnd;
                    r->nevents = (uint32_t)run->events.size();
                    appendBlock(r);
                    stats.records += run->events.size();
                    from = run->events.back().pos;
                    read = true;
                    events.adopt(run->events);
                    run->events.clear();
                    noteCursor = 1;
                    b = newBlock();
                    inList = false;
                    if (from >= (int64_t)to) break;
                    continue;
                }
            }
            const int64_t room = (int64_t)b->capacity - b->used - rem - 1;
            char* at = b->text() + b->used + rem;
            int64_t n = 0;
            // A line that its block's reading-ahead task parsed is copied by its known length, its parse taken.
            const LineNote* note = nullptr;
            if (rem == 0 && bgzf && room > 0) {
                const unsigned char* data = nullptr;
                const int64_t avail = bgzf->peek(&data);
                if (avail < 0)
                    throw RuntimeError(formatError("Failed to read vcf file %s, %s\n", path.c_str(), stream->strerror()));
                const auto* notes = static_cast<const LineNotes*>(bgzf->blockNotes());
                if (notes) note = findNote(*notes, (uint32_t)(stream->tell() & 0xffff), noteCursor);
                if (note && note->length <= room) {
                    memcpy(at, data, note->length);
                    bgzf->skip(note->length);
                    n = note->length;
                } else {
                    note = nullptr;
                }
            }
            if (room > 0 && !note) {
                n = stream->read_until(at, room, '\n');
                if (n < 0)
                    throw RuntimeError(formatError("Failed to read vcf file %s, %s\n", path.c_str(), stream->strerror()));
                if (n == 0) {
                    if (rem) throw RuntimeError(formatError("Truncated vcf file %s\n", path.c_str()));
                    break;
                }
            }
            if (n > 0 && at[n - 1] == '\n') {
                const uint32_t len = rem + (uint32_t)n;
                char* line = b->text() + b->used;
                line[len - 1] = 0;
                rem = 0;
                if (line[0] == '#') continue;
                stats.records++;
                // Parsed in place into the queue's next slot, which only a kept record takes.
                Event& e = events.nextSlot();
                if (note ? note->status < 0 : Event::parse(e, line, len - 1) < 0)
                    throw RuntimeError(formatError("Corrupted vcf file %s\n", path.c_str()));
                if (note) takeNote(e, line, *note);
                // The CHROM column is zero-terminated now: comparing the name's terminator too compares the whole
                // column, and the line is longer than the name whenever they can be equal. (Names are short: a
                // loop costs less than a call.)
                bool sameName = len > nameLength;
                for (size_t i = 0; sameName && i <= nameLength; ++i) sameName = line[i] == name[i];
                if (!sameName) throw RuntimeError(formatError("Corrupted index for %s\n", path.c_str()));
                if (sequential) {
                    if ((e.end <= from && lineBegin == firstBegin) || (read && e.pos < from))
                        throw RuntimeError(formatError("Unsorted vcf file %s\n", path.c_str()));
                    from = e.pos;
                } else {
                    if ((int64_t)e.pos >= (int64_t)to) {
                        stats.dropped++;
                        break;
                    }
                    chunks.assign(1, FileChunk(lineBegin, current->endOffset));
                    ci = 0;
                    from = e.pos;
                    sequential = true;
                }
                read = true;
                if ((int64_t)e.end > (int64_t)windowStart) {
                    b->used += len;
                    b->minPos = std::min(b->minPos, (uint32_t)std::max(e.pos, 0));
                    b->maxEnd = std::max(b->maxEnd, (uint32_t)std::max(e.end, 0));
                    b->nevents++;
                    events.commitBack();
                    if (from >= (int64_t)to) break;
                } else {
                    stats.skipped++;
                }
                continue;
            }
            if (n == room || room <= 0) {
                // The line does not fit the room left: move it to a fresh block, larger when it filled a whole one.
                const uint32_t have = rem + (uint32_t)n;
                if (b->used == 0) {
                    const uint32_t cur = currentBlockSize();
                    if (cur >= gSettings.maxRecordSize)
                        throw RuntimeError(
                            formatError("Cannot handle vcf lines longer than %d in file %s\n", (int)have, path.c_str()));
                    blockSize = (uint32_t)std::min<uint64_t>(2ull * cur, gSettings.maxRecordSize);
                }
                Block* nb = newBlock();
                memcpy(nb->text(), b->text() + b->used, have);
                if (!inList) settle(b);
                b = nb;
                inList = false;
                rem = have;
                continue;
            }
            throw RuntimeError(formatError("Truncated vcf file %s\n", path.c_str()));
        }
    } catch (...) {
        sequential = false;
        throw;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Header and contigs

bool VCFCache::readHeader(VCFHeader& header) {
    const int64_t pos = stream->tell();
    bool ok = stream->seek(0, 0) >= 0 && header.read(stream);
    stream->seek(pos, 0);
    return ok;
}

const VCFCache::Event* VCFCache::peekFirstEvent(VCFHeader& header, std::vector<char>& buffer) {
    const int64_t pos = stream->tell();
    struct Restore {
        IOHandle* s;
        int64_t p;
        ~Restore() { s->seek(p, 0); }
    } restore{stream, pos};
    if (stream->seek(0, 0) < 0)
        throw RuntimeError(formatError("Failed to read vcf file %s, %s\n", path.c_str(), stream->strerror()));
    header.read(stream);
    const size_t room = (sizeof(Event) + 15) & ~size_t(15);
    size_t size = std::max<size_t>(gSettings.blockSize, room + 64);
    buffer.resize(size);
    for (;;) {
        const int64_t lineBegin = stream->tell();
        const int64_t max = (int64_t)(size - room - 1);
        char* at = buffer.data() + room;
        int64_t n = stream->read_until(at, max, '\n');
        if (n < 0)
            throw RuntimeError(formatError("Failed to read vcf file %s, %s\n", path.c_str(), stream->strerror()));
        if (n == 0) return nullptr;
        if (at[n - 1] == '\n') {
            if (at[0] == '#') continue;
            at[n - 1] = 0;
            Event* e = new (buffer.data()) Event();
            if (Event::parse(*e, at) < 0) throw RuntimeError(formatError("Corrupted vcf file %s\n", path.c_str()));
            return e;
        }
        if (n < max) throw RuntimeError(formatError("Truncated vcf file %s\n", path.c_str()));
        if (size >= gSettings.maxRecordSize)
            throw RuntimeError(formatError("Cannot handle vcf lines longer than %d in file %s\n", (int)(size - room),
                                           path.c_str()));
        size = std::min<size_t>(2 * size, gSettings.maxRecordSize);
        buffer.resize(size);
        if (stream->seek(lineBegin, 0) < 0)
            throw RuntimeError(formatError("Failed to read vcf file %s, %s\n", path.c_str(), stream->strerror()));
    }
}

bool VCFCache::compareContigs(const VCFHeader& header, const std::vector<Contig>& reference, const ContigMap& names,
                              bool strict) {
    bool ok = true;
    std::vector<std::string> reported;
    const auto groups = header.getContigsByAssembly();
    const std::vector<Contig>* group = bestGroup(groups, index->contigs);
    if (group && !group->empty()) {
        int matched = 0;
        for (const Contig& c : *group) {
            auto it = names.find(c.name);
            if (it == names.end()) {
                if (strict) {
                    fprintf(stderr, "Contig %s from the vcf file %s is not present in the reference\n", c.name,
                            path.c_str());
                    reported.emplace_back(c.name);
                    ok = false;
                }
                continue;
            }
            const uint32_t len =
                it->second >= 0 && (size_t)it->second < reference.size() ? reference[it->second].length : c.length;
            if (c.length == (uint32_t)-1 || c.length == len) {
                ++matched;
            } else {
                fprintf(stderr, "Contig %s has a different size in the vcf file %s than in the reference\n", c.name,
                        path.c_str());
                ok = false;
            }
        }
        if (matched == 0)
            fprintf(stderr, "Warning: Contigs in the vcf file %s do not match any contigs in the reference\n",
                    path.c_str());
    }
    // Records on a contig the reference lacks are never visited by a run over the reference: say so, whatever
    // the header declares.
    std::vector<std::string> unread;
    for (const auto& kv : index->contigMap) {
        if (!kv.second || kv.second->count <= 0 || names.count(kv.first)) continue;
        if (std::find(reported.begin(), reported.end(), kv.first) != reported.end()) continue;
        if (strict) {
            fprintf(stderr, "Contig %s from the vcf file %s is not present in the reference\n", kv.first.c_str(),
                    path.c_str());
            ok = false;
        } else {
            unread.push_back(kv.first);
        }
    }
    if (!unread.empty())
        fprintf(stderr,
                "Warning: %zu contigs with records in the vcf file %s are not present in the reference, their "
                "records are ignored (%s%s)\n",
                unread.size(), path.c_str(), unread[0].c_str(), unread.size() > 1 ? ", ..." : "");
    return ok;
}

bool VCFCache::checkContigs(const std::vector<Contig>& reference, const ContigMap& names, bool strict) {
    VCFHeader header;
    readHeader(header);
    return compareContigs(header, reference, names, strict);
}

bool VCFCache::checkContigs(const std::vector<Contig>& reference, bool strict) {
    ContigMap names;
    for (size_t i = 0; i < reference.size(); ++i)
        if (reference[i].name) names.emplace(reference[i].name, (int)i);
    return checkContigs(reference, names, strict);
}

const std::vector<Contig>& VCFCache::getContigs() {
    if (!isClone && !index->contigs.empty() && index->contigs[0].length == 0) {
        VCFHeader header;
        readHeader(header);
        const auto groups = header.getContigsByAssembly();
        const std::vector<Contig>* group = bestGroup(groups, index->contigs);
        if (group) {
            std::vector<Contig> list = index->contigs;
            for (Contig& c : list)
                for (const Contig& g : *group)
                    if (c.name && g.name && strcmp(c.name, g.name) == 0) {
                        if (g.length != (uint32_t)-1) c.length = g.length;
                        break;
                    }
            index->setContigs(list);
        }
    }
    return index->contigs;
}

bool checkVcfContigs(FAHandle* reference, const char* path, bool strict) {
    if (!reference) return true;
    std::vector<Contig> contigs;
    ContigMap names;
    reference->getContigs(contigs, names);
    VCFCache cache(path, GenomeIndex::Param());
    return cache.checkContigs(contigs, names, strict);
}
