/*
 * Turns BAM records into reads: initFields checks the record's lengths, points the read's fields
 * into its data block and derives end and status from the CIGAR. The block walk (initBlocks, then
 * nextBlock until it returns false) cuts an alignment to a window, and getAlignment and getClip
 * are built on it. BAMRead owns a record whose block has room behind the data for the decoded
 * bases, which getBases fills in on first use. Whatever moves or refills that block has to set the
 * pointers into it again. The rest sums qualities, orders reads and moves mate pairs between
 * lists.
 */
#include "readdata/reads/Read.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include <immintrin.h>

#include "base/Exception.h"
#include "readdata/reads/ReadClip.h"

namespace {

// 0 means the operation yields no block: nextBlock passes over it and reports it as 0 when it is a
// neighbour.
inline uint32_t kindOf(uint32_t op) {
    switch (op) {
    case BAM_CMATCH: case BAM_CEQUAL: case BAM_CDIFF: return BLOCK_MATCH;
    case BAM_CINS: return BLOCK_INS;
    case BAM_CDEL: return BLOCK_DEL;
    case BAM_CSOFT_CLIP: return BLOCK_SOFTCLIP;
    case BAM_CREF_SKIP: case BAM_CPAD: return BLOCK_SKIP;
    default: return 0;  // H, B and invalid codes
    }
}

// Status bits that follow from the CIGAR alone; *end gets the alignment end from pos, as bam_end_pos gives it.
__attribute__((noinline, cold)) uint8_t cigarStatusWalk(const uint32_t* cigar, int n, int l_qseq, int64_t pos, int64_t* end);

// Status bits that follow from a CIGAR of at least one operation, and the reference bases it covers from pos
// (as bam_end_pos gives them).
struct CigarSummary {
    int64_t span;
    uint8_t status;
};

// Needs n >= 1. For 10M2I5M the span is 15 and the query length 17, so l_qseq 16 gives
// READ_INVALID.
inline CigarSummary cigarSummary(const uint32_t* cigar, int n, int l_qseq, int64_t pos) {
    // One pass gathers what the status needs; CIGARs with backward steps or invalid codes take the full walk.
    constexpr uint32_t kRef = 1u << BAM_CMATCH | 1u << BAM_CDEL | 1u << BAM_CREF_SKIP | 1u << BAM_CEQUAL |
                              1u << BAM_CDIFF;
    // Bit sets indexed by operation code. This one and the one above must agree with
    // cigar_consumes_query and cigar_consumes_ref, which the full walk uses.
    constexpr uint32_t kQuery = 1u << BAM_CMATCH | 1u << BAM_CINS | 1u << BAM_CSOFT_CLIP | 1u << BAM_CEQUAL |
                                1u << BAM_CDIFF;
    constexpr uint32_t kClip = 1u << BAM_CSOFT_CLIP | 1u << BAM_CHARD_CLIP;
    constexpr uint32_t kGap = 1u << BAM_CDEL | 1u << BAM_CREF_SKIP;
    uint32_t seen = 0, zero = 0;
    uint64_t rlen = 0, qlen = 0;  // 64 bits: 65535 operations of 2^28 bases must not wrap around
    for (int i = 0; i < n; ++i) {
        const uint32_t op = cigar_op(cigar[i]), l = cigar_oplen(cigar[i]), bit = 1u << op;
        seen |= bit;
        rlen += (kRef & bit) ? l : 0;
        qlen += (kQuery & bit) ? l : 0;
        zero |= l == 0;
    }
    // The mask covers codes 0 to 8, so B (9) and the invalid codes 10 to 15 lead to the full walk.
    if (seen & ~((1u << BAM_CBACK) - 1)) {
        int64_t end;
        uint8_t st = cigarStatusWalk(cigar, n, l_qseq, pos, &end);
        return {end - pos, st};
    }
    uint8_t st = 0;
    int first = 0, last = n - 1;
    if (seen & kClip) {
        int clips = 0;
        for (int i = 0; i < n; ++i) clips += (kClip >> cigar_op(cigar[i])) & 1;
        if (cigar_op(cigar[first]) == BAM_CHARD_CLIP) ++first;
        // The guard matters for a lone hard clip: first is already 1 while last is 0, and the same
        // operation must not be stripped twice.
        if (last >= first && cigar_op(cigar[last]) == BAM_CHARD_CLIP) --last;
        while (first <= last && cigar_op(cigar[first]) == BAM_CSOFT_CLIP) ++first;
        while (last >= first && cigar_op(cigar[last]) == BAM_CSOFT_CLIP) --last;
        // The right side is the number of operations stripped at both ends. 5S10M3S10M has 2 clips
        // but only 1 stripped, so it is flagged; 5S3S has 2 and 2 and is not.
        if (clips > first + (n - 1 - last)) st |= READ_BADCIGAR;  // a clip between aligned operations
    }
    const uint32_t edges = first <= last ? (1u << cigar_op(cigar[first]) | 1u << cigar_op(cigar[last])) : 0;
    st |= (zero || (edges & kGap)) ? READ_BADCIGAR : 0;  // a zero length, or a deletion or skip at an end
    st |= (seen & 1u << BAM_CREF_SKIP) ? READ_NCIGAR : 0;
    st |= rlen == 0 ? READ_ZEROREFLEN : 0;
    // A record stored without bases (l_qseq 0) has nothing to compare the CIGAR with and is
    // exempt.
    st |= (l_qseq > 0 && qlen != (uint64_t)l_qseq) ? READ_INVALID : 0;
    return {(int64_t)rlen, st};
}

// The operation-by-operation walk, for any CIGAR.
__attribute__((noinline, cold)) uint8_t cigarStatusWalk(const uint32_t* cigar, int n, int l_qseq, int64_t pos, int64_t* end) {
    // Has to set the same bits as the fast pass in cigarSummary for CIGARs that both can handle.
    // It reads cigar[0] unasked, so n must be at least 1.
    uint8_t st = 0;
    int64_t e = pos;
    int first = 0, last = n - 1;
    if (cigar_op(cigar[first]) == BAM_CHARD_CLIP) ++first;
    if (last >= first && cigar_op(cigar[last]) == BAM_CHARD_CLIP) --last;
    while (first <= last && cigar_op(cigar[first]) == BAM_CSOFT_CLIP) ++first;
    while (last >= first && cigar_op(cigar[last]) == BAM_CSOFT_CLIP) --last;
    uint64_t rlen = 0, qlen = 0;  // 64 bits: 65535 operations of 2^28 bases must not wrap around
    for (int i = 0; i < n; ++i) {
        uint32_t op = cigar_op(cigar[i]), l = cigar_oplen(cigar[i]);
        if (op > BAM_CBACK) st |= READ_INVALID;
        if (l == 0) st |= READ_BADCIGAR;
        if (op == BAM_CREF_SKIP) st |= READ_NCIGAR;
        if ((op == BAM_CHARD_CLIP || op == BAM_CSOFT_CLIP) && i >= first && i <= last) st |= READ_BADCIGAR;
        if (cigar_consumes_ref(op)) {
            rlen += l;
            e += l;
        } else if (op == BAM_CBACK) {
            // A backward step moves the end but not rlen, and never goes before pos: 10M4B5M at
            // 100 ends at 111 while rlen is 15.
            e = std::max<int64_t>(pos, e - l);
        }
        if (cigar_consumes_query(op)) qlen += l;
    }
    *end = e;
    if (first <= last) {
        uint32_t a = cigar_op(cigar[first]), z = cigar_op(cigar[last]);
        if (a == BAM_CDEL || a == BAM_CREF_SKIP || z == BAM_CDEL || z == BAM_CREF_SKIP) st |= READ_BADCIGAR;
    }
    if (rlen == 0) st |= READ_ZEROREFLEN;
    if (l_qseq > 0 && qlen != (uint64_t)l_qseq) st |= READ_INVALID;
    return st;
}

}  // namespace

Read::~Read() = default;

const char* Read::getBases() const { return bases; }
const uint8_t* Read::getQuals() const { return quals; }
// A plain Read carries no aux data, so both strings are absent; BAMRead looks them up in its
// record.
const char* Read::getBI() const { return nullptr; }
const char* Read::getBD() const { return nullptr; }

// The record gets no aux fields. A negative result means only that the data block could not grow;
// a name or CIGAR that is too long raises inside bam_build.
void Read::toBam(bam1_t* b) const {
    int l_name = name ? (int)strlen(name) : 0;
    if (bam_build(b, name, l_name, flag, tid, (int32_t)pos, (int32_t)end, mapq, n_cigar, cigar, mtid, (int32_t)mpos,
                  isize, len, getBases(), getQuals(), 0, nullptr) < 0)
        throw std::bad_alloc();
}

// Callers should use the returned pointer and not scratch: here they are the same, but BAMRead may
// return its own record and leave scratch untouched.
const bam1_t* Read::asBam(bam1_t* scratch) const {
    toBam(scratch);
    return scratch;
}

void Read::init(const bam1_t* b) { initFields(b); }

// Copies no data: name, cigar and quals point into b's block, which must stay in place while the
// read uses them. header and rgMissing_ enter the status, so they have to be set before the call.
void Read::initFields(const bam1_t* b) {
    scoreNoted_ = false;
    const bam1_core_t& c = b->core;
    const uint8_t* data = b->data;
    const size_t nameLen = (size_t)c.l_qname + b->l_extranul;
    // With l_qname 6, 2 padding bytes, 2 CIGAR operations and 5 bases this is 8 + 8 + 3 + 5 = 24;
    // the aux bytes must then fill the block exactly.
    const size_t fixed = nameLen + 4 * (size_t)c.n_cigar + ((size_t)c.l_qseq + 1) / 2 + (size_t)c.l_qseq;
    // The order of the tests matters: the name's last byte is read only once the lengths are known
    // to add up to data_len.
    if (c.l_qname == 0 || c.l_qseq < 0 || b->l_aux < 0 || !data || fixed + (size_t)b->l_aux != (size_t)b->data_len ||
        data[c.l_qname - 1] != 0 || (nameLen & 3))
        throw RuntimeError(formatError("Invalid BAM record: name, CIGAR, sequence and aux lengths do not match the "
                                       "record's %d data bytes, or the CIGAR is not aligned\n",
                                       b->data_len));
    name = (const char*)data;
    cigar = (uint32_t*)(data + nameLen);
    n_cigar = c.n_cigar;
    quals = data + nameLen + 4 * (size_t)c.n_cigar + ((size_t)c.l_qseq + 1) / 2;
    len = c.l_qseq;
    mapq = c.qual;
    flag = c.flag;
    tid = c.tid;
    // Positions are unsigned here, so an unplaced -1 becomes 4294967295 and compares greater than
    // every real position.
    pos = (uint32_t)c.pos;
    mtid = c.mtid;
    mpos = (uint32_t)c.mpos;
    isize = c.isize;
    const bool mapped = !(c.flag & 4);
    CigarSummary cs = c.n_cigar ? cigarSummary(cigar, c.n_cigar, c.l_qseq, c.pos)
                                : CigarSummary{1, uint8_t(mapped ? READ_ZEROREFLEN : 0)};
    // A negative pos is kept as the end, because adding the span of 1 to -1 would give 0, a real
    // position.
    end = c.pos < 0 ? (uint32_t)c.pos : (uint32_t)(c.pos + cs.span);
    uint8_t st = mapped ? cs.status : cs.status & READ_INVALID;  // CIGAR properties matter only for placed reads
    st |= (c.flag & 9) == 1 && c.mtid != c.tid ? READ_BADMATE : 0;  // paired, mate mapped elsewhere
    bool invalid = !header || c.l_qseq == 0 || rgMissing_;
    // Casting tid to unsigned lets one comparison reject -1 as well as indexes past the table, and
    // it comes before target_len[tid] is read.
    if (mapped)
        invalid |= c.pos < 0 || (header && ((uint32_t)c.tid >= (uint32_t)header->n_targets ||
                                            end > header->target_len[c.tid]));
    st |= invalid ? READ_INVALID : 0;
    st |= c.qual == 255 ? READ_NOMAPQUAL : c.qual == 0 ? READ_ZEROMAPQUAL : 0;
    // The whole status is replaced, which is why a missing read group is also remembered in
    // rgMissing_.
    status = st;
}

// Only adds to the status; a bit set here stays until initFields computes the status afresh.
void Read::setReadGroup(const ReadGroup* g) {
    rg = g;
    rgMissing_ = g == nullptr;
    if (rgMissing_) status |= READ_INVALID;
}

const char* Read::contigName() const {
    return header && tid >= 0 && tid < header->n_targets ? header->target_name[tid] : nullptr;
}

const char* Read::mateContigName() const {
    return header && mtid >= 0 && mtid < header->n_targets ? header->target_name[mtid] : nullptr;
}

std::string Read::cigarString() const { return cigarToString(n_cigar, cigar); }

// Hard clips are stepped over without being counted, and the first other operation ends each scan:
// 3H5S90M4S gives 5 and 4.
void Read::getSoftClips(int& leading, int& trailing) const {
    // 64-bit sums, capped: a malformed CIGAR of many long clips must not overflow
    int64_t lead = 0, trail = 0;
    int i = 0;
    for (; i < n_cigar; ++i) {
        uint32_t op = cigar_op(cigar[i]);
        if (op == BAM_CSOFT_CLIP) lead += cigar_oplen(cigar[i]);
        else if (op != BAM_CHARD_CLIP) break;
    }
    if (i < n_cigar) {  // a CIGAR of nothing but clips counts them all as leading
        for (int j = n_cigar - 1; j > i; --j) {
            uint32_t op = cigar_op(cigar[j]);
            if (op == BAM_CSOFT_CLIP) trail += cigar_oplen(cigar[j]);
            else if (op != BAM_CHARD_CLIP) break;
        }
    }
    leading = (int)std::min<int64_t>(lead, INT32_MAX);
    trailing = (int)std::min<int64_t>(trail, INT32_MAX);
}

// A CIGAR of a single hard clip counts as leading only, hence the n_cigar > 1 for the trailing
// side.
void Read::getHardClips(int& leading, int& trailing) const {
    leading = n_cigar > 0 && cigar_op(cigar[0]) == BAM_CHARD_CLIP ? (int)cigar_oplen(cigar[0]) : 0;
    trailing = n_cigar > 1 && cigar_op(cigar[n_cigar - 1]) == BAM_CHARD_CLIP ? (int)cigar_oplen(cigar[n_cigar - 1]) : 0;
}

void Read::countQualSoftClips(unsigned& atStart, unsigned& atEnd, int minQual) const {
    int ls, ts;
    getSoftClips(ls, ts);
    // Both counts are cut to the read, so that the loops stay inside the qualities and no base
    // counts twice: with len 10, clips of 8 and 5 become 8 and 2.
    ls = std::min(ls, len);
    ts = std::min(ts, len - ls);
    const uint8_t* q = getQuals();
    atStart = atEnd = 0;
    for (int i = 0; i < ls; ++i) atStart += q[i] >= minQual;
    for (int i = len - ts; i < len; ++i) atEnd += q[i] >= minQual;
}

// Only soft clips are added back, not hard clips, and the result stops at 0: pos 100 with 5S gives
// 95, pos 3 with 5S gives 0.
Locus Read::unclippedStart() const {
    int ls, ts;
    getSoftClips(ls, ts);
    return pos >= (uint32_t)ls ? pos - (uint32_t)ls : 0;
}

void Read::initBlocks(ReadBlock& blk, Locus start, Locus wend, uint32_t kindMask) const {
    blk.wstart = std::max(start, pos);
    blk.wend = std::min(wend, end);
    blk.mask = kindMask;
    // An empty window is still walked, since an insertion can sit at exactly that position; a
    // reversed one ends the walk at once.
    blk.next = blk.wstart <= blk.wend ? 0 : n_cigar;
    blk.rcur = pos;
    blk.qcur = 0;
}

bool Read::nextBlock(ReadBlock& blk) const {
    while (blk.next < n_cigar) {
        if (blk.wstart > blk.wend) break;
        int i = blk.next++;
        uint32_t op = cigar_op(cigar[i]), l = cigar_oplen(cigar[i]);
        int64_t r0 = blk.rcur;
        int64_t q0 = blk.qcur;
        bool refc = cigar_consumes_ref(op), qc = cigar_consumes_query(op);
        // Steps back on the reference only; the query offset keeps its place.
        if (op == BAM_CBACK) {
            blk.rcur = std::max<int64_t>(pos, blk.rcur - l);
            continue;
        }
        if (refc) blk.rcur += l;
        if (qc) blk.qcur += l;
        uint32_t kind = kindOf(op);
        if (l == 0 || kind == 0) continue;
        if (refc && r0 >= blk.wend) break;  // everything further lies past the window
        // An insertion or soft clip exactly at wend still belongs to the window, unlike an
        // operation with reference bases, which would start outside it.
        if (!refc && r0 > blk.wend) break;
        if (!(kind & blk.mask)) continue;
        uint32_t cs = 0, ce = 0;
        if (refc) {
            if (blk.rcur <= blk.wstart) continue;
            cs = r0 < blk.wstart ? (uint32_t)(blk.wstart - r0) : 0;
            ce = blk.rcur > blk.wend ? (uint32_t)(blk.rcur - blk.wend) : 0;
            blk.rstart = (uint32_t)(r0 + cs);
            blk.rend = (uint32_t)(blk.rcur - ce);
            if (qc) {
                blk.qstart = (int)(q0 + cs);
                blk.qend = (int)(blk.qcur - ce);
            } else {
                // A deletion or skip has no read bases, so both offsets name the base that follows
                // it.
                blk.qstart = blk.qend = (int)q0;
            }
        } else {
            // A leading soft clip sits at pos, so it is reported only when the window starts at or
            // before pos.
            if (r0 < blk.wstart) continue;
            blk.rstart = blk.rend = (uint32_t)r0;
            blk.qstart = (int)q0;
            blk.qend = (int)blk.qcur;
        }
        blk.kind = kind;
        blk.op = op < 10 ? cigarLetters[op] : '?';
        blk.cutStart = cs;
        blk.cutEnd = ce;
        // Where the window cut the operation, the neighbour is more of the same operation; 0
        // stands for the end of the CIGAR or an operation without a kind.
        blk.prevKind = cs ? kind : (i > 0 ? kindOf(cigar_op(cigar[i - 1])) : 0);
        blk.nextKind = ce ? kind : (i + 1 < n_cigar ? kindOf(cigar_op(cigar[i + 1])) : 0);
        return true;
    }
    // After an early break this makes every further call return false as well.
    blk.next = n_cigar;
    return false;
}

// first and last are half-open query offsets and stay untouched when the result is false. For a
// read at 100 with 10M2I5M and the window [105, 112) they are 5 and 14.
bool Read::getAlignment(Locus start, Locus wend, int& first, int& last) const {
    // A read that covers no reference bases is treated as one base long, so that it can still meet
    // a window.
    uint32_t e = end > pos ? end : pos + 1;
    if (pos >= wend || e <= start) return false;
    ReadBlock blk;
    initBlocks(blk, start, wend, BLOCK_MATCH | BLOCK_INS | BLOCK_DEL);
    bool any = false;
    int f = 0, l = 0;
    while (nextBlock(blk)) {
        if (!any) f = blk.qstart;
        l = blk.qend;
        any = true;
    }
    if (!any) return false;
    first = f;
    last = l;
    return true;
}

bool Read::getClip(Locus start, Locus wend, ReadClip& clip) const {
    if (pos >= wend || end <= start) return false;
    ReadBlock blk;
    // Deletions are not asked for, so a window strictly inside a deletion finds no block and the
    // result is false.
    initBlocks(blk, start, wend, BLOCK_MATCH | BLOCK_INS);
    bool any = false;
    while (nextBlock(blk)) {
        if (!any) {
            clip.soff = blk.qstart;
            clip.sloc = blk.rstart;
        }
        clip.eoff = blk.qend;
        clip.eloc = blk.rend;
        any = true;
    }
    if (!any) return false;
    // The clip keeps a pointer to this read, which therefore has to live as long as the clip is
    // used.
    clip.read = const_cast<Read*>(this);
    clip.mate = nullptr;
    clip.mateOffset = clip.overlap = 0;
    clip.apos = pos;
    clip.aend = end;
    clip.agreeCap = clip.disagreeCap = clip.indelCap = 0;
    clip.lpad = clip.rpad = 0;
    return true;
}

// ---- BAMRead -----------------------------------------------------------------------------------------------

BAMRead::BAMRead(const bam1_t* b, const bam_header_t* h, int extra) {
    memset(&bam, 0, sizeof bam);
    header = h;
    if (extra < 0) extra = 0;
    bam = *b;
    bam.data = nullptr;
    bam.m_data = 0;
    // The ownership bits describe b's storage; the block acquired below is this object's own.
    bam.owned = 0;
    // Room for the record, for one decoded letter per base (see getBases) and for what the caller
    // asks on top. Negative lengths count as 0 here and are rejected by initFields.
    size_t need = (size_t)std::max(b->data_len, 0) + (size_t)std::max(b->core.l_qseq, 0) + (size_t)extra;
    bam.data = bam_data_acquire(need, &bam.m_data);
    if (!bam.data) throw std::bad_alloc();
    if (b->data_len > 0) memcpy(bam.data, b->data, (size_t)b->data_len);
    try {
        initFields(&bam);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the block has to be released
        // here.
        free(bam.data);
        throw;
    }
}

// Takes over b's data block instead of copying it. The block must come from malloc, because it may
// be reallocated here.
BAMRead::BAMRead(bam1_t* b, const bam_header_t* h, int extra, TakeData) {
    header = h;
    if (extra < 0) extra = 0;
    bam = *b;
    // b is emptied before anything can throw, so the block has one owner even when construction
    // fails; b has lost its data in that case too.
    b->data = nullptr;
    b->m_data = b->data_len = b->l_aux = 0;
    b->l_extranul = 0;
    const size_t need = (size_t)std::max(bam.data_len, 0) + (size_t)std::max(bam.core.l_qseq, 0) + (size_t)extra;
    if (need > (size_t)bam.m_data || !bam.data) {
        // A size of 0 is avoided because realloc may then free the block and return null, which
        // would look like a failure.
        auto* d = (uint8_t*)realloc(bam.data, need ? need : 1);
        if (!d) {
            free(bam.data);
            throw std::bad_alloc();
        }
        bam.data = d;
        bam.m_data = (int32_t)need;
    }
    try {
        initFields(&bam);
    } catch (...) {
        free(bam.data);
        throw;
    }
}

// m_data must be the block's true capacity, since a later acquire on this thread may hand the
// block out at that size.
BAMRead::~BAMRead() { bam_data_release(bam.data, bam.m_data); }

void BAMRead::makeRoom() {
    size_t need = (size_t)std::max(bam.data_len, 0) + (size_t)std::max(bam.core.l_qseq, 0);
    if (need <= (size_t)bam.m_data) return;
    auto* d = (uint8_t*)realloc(bam.data, need);
    // On failure the old block is still valid and still held by bam, so the destructor releases it
    // as usual.
    if (!d) throw std::bad_alloc();
    bam.data = d;
    bam.m_data = (int32_t)need;
}

// b may be the read's own record: after a change made in place, this derives the fields again
// without copying.
void BAMRead::init(const bam1_t* b) {
    if (b != &bam) {
        if (!bam_copy(&bam, b)) throw std::bad_alloc();
        qualsDropped_ = false;
    }
    // Has to come before initFields, because growing the block may move it and the fields point
    // into it.
    makeRoom();
    initFields(&bam);
    clearCache();
    // initFields has pointed quals at the quality bytes, but those hold base letters while
    // qualsDropped_ is set.
    if (qualsDropped_) quals = nullptr;
}

// Without qualities the letters are decoded over the quality bytes, one byte each, so the tail for
// decoded bases is no longer needed: 100 bases save 100 bytes. The qualities are gone until init
// copies another record. Pointers handed out earlier may dangle afterwards.
void BAMRead::compact(bool keepQualities) {
    if (!qualsDropped_ && !keepQualities && len > 0) {
        bam_seq_decode(len, bam_get_seq(&bam), (char*)bam_get_qual(&bam), 0);
        qualsDropped_ = true;
    }
    const size_t need = (size_t)std::max(bam.data_len, 0) + (qualsDropped_ ? 0 : (size_t)std::max(len, 0));
    // A shrink that fails is ignored: the larger block and its m_data remain valid.
    if (need < (size_t)bam.m_data) {
        if (auto* d = (uint8_t*)realloc(bam.data, need ? need : 1)) {
            bam.data = d;
            bam.m_data = (int32_t)need;
        }
    }
    // The fields point into the block, which may have moved.
    const size_t nameLen = (size_t)bam.core.l_qname + bam.l_extranul;
    name = (const char*)bam.data;
    cigar = (uint32_t*)(bam.data + nameLen);
    quals = qualsDropped_ ? nullptr : bam_get_qual(&bam);
    // With qualities kept, letters decoded earlier lay at the end of the old capacity, so null
    // makes the next getBases decode them again.
    bases = qualsDropped_ ? (const char*)bam_get_qual(&bam) : nullptr;
}

// The first call writes into the data block although the method is const, so two threads must not
// make it at the same time.
const char* BAMRead::getBases() const {
    if (!bases) {
        if (qualsDropped_) {
            bases = (const char*)bam_get_qual(&bam);
            return bases;
        }
        if (bam.data_len + len > bam.m_data)
            throw RuntimeError(formatError("Assertion failed: r->bam.data_len + r->len <= r->bam.m_data\n"));
        // The letters take the last len bytes of the capacity, not the bytes right after the data;
        // the check above ensures that they do not run into the aux fields.
        char* dst = (char*)bam.data + bam.m_data - len;
        bam_seq_decode(len, bam_get_seq(&bam), dst, 0);
        bases = dst;
    }
    return bases;
}

const uint8_t* BAMRead::getQuals() const { return quals; }

// off is 0 before the first look-up, -1 when the tag is absent or no string, else the text's
// offset. 0 cannot be a real offset because the name comes first. Offsets, unlike pointers,
// survive a move of the block.
const char* BAMRead::auxString(int32_t& off, const char tag[2]) const {
    if (off == 0) {
        const char* s = bam_aux_string(bam_aux_find(&bam, tag));
        off = s ? (int32_t)((const uint8_t*)s - bam.data) : -1;
    }
    return off > 0 ? (const char*)bam.data + off : nullptr;
}

const char* BAMRead::getBI() const { return auxString(bi_off, "BI"); }
const char* BAMRead::getBD() const { return auxString(bd_off, "BD"); }

// s must be a sound summary of this very record, since its offsets are used on bam.data as they
// are.
void BAMRead::adoptAux(const AuxSummary& s) {
    // A field that is not a string is no text: found, as by getBI, as absent.
    auto text = [this](int32_t at) {
        return at >= 0 && (bam.data[at] == 'Z' || bam.data[at] == 'H') ? at + 1 : -1;
    };
    bi_off = text(s.bi);
    bd_off = text(s.bd);
    auxTags_ = s.tags;
    auxKnown_ = true;
}

// Finds both strings in one walk and stores the offsets, so that later calls of getBI and getBD
// only read them.
void BAMRead::settleIndelQuals() const {
    if (bi_off == 0 && bd_off == 0 && bam.data && bam.l_aux > 0) {
        const uint8_t* p = bam_get_aux(&bam);
        const uint8_t* const end = bam.data + bam.data_len;
        int32_t bi = -1, bd = -1;
        bool sound = p + bam.l_aux == end;
        while (sound && p < end) {
            const long n = bam_aux_field_size(p, end);
            if (n < 0) {
                sound = false;
                break;
            }
            // The first field of a tag is the one a look-up finds; a string value only counts.
            if (p[0] == 'B' && (p[1] == 'I' || p[1] == 'D')) {
                int32_t& off = p[1] == 'I' ? bi : bd;
                // -2 marks a first field that is not a string, so that a later field of the same
                // tag is not taken in its place; it becomes -1 at the end.
                if (off == -1) off = (p[2] == 'Z' || p[2] == 'H') ? (int32_t)(p + 3 - bam.data) : -2;
            }
            p += n;
        }
        if (sound) {
            bi_off = bi == -2 ? -1 : bi;
            bd_off = bd == -2 ? -1 : bd;
            return;
        }
    }
    // Damaged fields raise as a look-up does.
    getBI();
    getBD();
}

void BAMRead::toBam(bam1_t* b) const {
    if (!bam_copy(b, &bam)) throw std::bad_alloc();
    // A clear bit proves that PG is absent. A set bit proves nothing, since tags share 32 bits
    // ("Pg" falls on the same one), so the removal still has to search.
    if (!auxKnown_ || (auxTags_ >> bam_aux_tag_bit("PG") & 1)) bam_remove_pg_tag(b);
    // These fields of the read may have changed since init, so they override the copied core.
    b->core.tid = tid;
    b->core.mtid = mtid;
    b->core.flag = flag;
    // The copied quality bytes are base letters here; 0xff is the BAM value for absent qualities.
    if (qualsDropped_) memset(bam_get_qual(b), 0xff, (size_t)std::max(b->core.l_qseq, 0));
}

// Returns the read's own record, without a copy, when toBam would change nothing. That pointer is
// good only while the read lives and stays unchanged.
const bam1_t* BAMRead::asBam(bam1_t* scratch) const {
    if (!qualsDropped_ && bam.core.tid == tid && bam.core.mtid == mtid && bam.core.flag == flag &&
        !findAux("PG"))
        return &bam;
    toBam(scratch);
    return scratch;
}

// Values below 15 or above 127 add nothing: 10, 20, 30 and 200 sum to 50.
uint32_t qualityScore(const uint8_t* q, int n) {
    // Sixteen values at a time: as signed bytes, exactly the values 15 to 127 are above 14; those are kept and
    // summed in two 64-bit lanes (the sum wraps as the 32-bit one does). The rest one by one.
    const __m128i floor = _mm_set1_epi8(14), zero = _mm_setzero_si128();
    __m128i acc = zero;
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
        // The sum of absolute differences from zero adds up eight bytes per lane, so the byte
        // values cannot overflow.
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_and_si128(v, _mm_cmpgt_epi8(v, floor)), zero));
    }
    uint32_t sum = (uint32_t)_mm_cvtsi128_si64(acc) + (uint32_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc));
    for (; i < n; ++i) {
        const uint8_t v = q[i];
        sum += (v >= 15 && v <= 127) ? v : 0;
    }
    return sum;
}

uint32_t qualityScore(const Read* read) {
    uint32_t s;
    // A noted score comes first, so it still counts after the qualities were dropped; with neither
    // the score is 0.
    if (read->notedScore(s)) return s;
    const uint8_t* q = read->getQuals();
    return q ? qualityScore(q, read->len) : 0;
}

// ---- ordering and pairs --------------------------------------------------------------------------------------

int compareReads(const Read* a, const Read* b) {
    // Compares instead of subtracting, which could overflow. Contig and position are not among the
    // keys, so 0 does not mean that two reads start at the same place.
    auto c3 = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    int r;
    if ((r = c3(a->flag & 0x10, b->flag & 0x10))) return r;
    if ((r = strcmp(a->name ? a->name : "", b->name ? b->name : ""))) return r < 0 ? -1 : 1;
    if ((r = c3(a->flag, b->flag))) return r;
    if ((r = c3(a->mapq, b->mapq))) return r;
    if ((r = c3(a->mtid, b->mtid))) return r;
    if ((r = c3(a->mpos, b->mpos))) return r;
    return c3(a->isize, b->isize);
}

namespace {

using Waiting = std::unordered_map<std::string_view, std::list<Read*>::iterator>;

// Moves the waiting partner of *it and *it to `to`; returns the iterator after *it.
std::list<Read*>::iterator movePair(std::list<Read*>& from, std::list<Read*>& to, Waiting::iterator w,
                                    std::list<Read*>::iterator it, Waiting& waiting) {
    to.push_back(*w->second);
    to.push_back(*it);
    // w->second has to be used before w is erased. Erasing from a std::list leaves other iterators
    // valid, so it and the waiting entries survive.
    from.erase(w->second);
    waiting.erase(w);
    return from.erase(it);
}


// Moves to `to` every pair of same-named reads that both pass `eligible`, in the order the second mate is met.
template <class Eligible>
void extractPairsWhere(std::list<Read*>& from, std::list<Read*>& to, Eligible eligible) {
    // The keys are views of the reads' own names, so the reads must stay unchanged during the
    // walk. Reads A1 B1 B2 A2 arrive in `to` as B1 B2 A1 A2.
    Waiting waiting;
    for (auto it = from.begin(); it != from.end();) {
        Read* r = *it;
        if ((r->flag & 1) && r->name && eligible(r)) {
            auto w = waiting.find(r->name);
            if (w != waiting.end()) {
                it = movePair(from, to, w, it, waiting);
                continue;
            }
            waiting.emplace(r->name, it);
        }
        ++it;
    }
}

}  // namespace

// Only primary records pair: a secondary or supplementary record bears its read's name but is not the mate, and
// taking it for the mate made the pairing depend on which records a window had fetched.
void extractMatePairs(std::list<Read*>& from, std::list<Read*>& to) {
    extractPairsWhere(from, to, [](const Read* r) {
        // Also leaves out reads with an unmapped mate (0x8). The mate must start before this read
        // ends: 100-200 and 150-250 pair, but with the second at 300 the first fails and both stay
        // in `from`.
        return !(r->flag & 0x908) && (int32_t)r->mpos >= 0 && r->mpos < r->end;
    });
}

void extractPairsByMask(std::list<Read*>& from, std::list<Read*>& to, uint32_t mask) {
    // Which records may pair is left to the mask alone: both mates must have none of its bits in
    // extFlag().
    extractPairsWhere(from, to, [mask](const Read* r) { return !(r->extFlag() & mask); });
}

void extractOverlappingMates(std::list<Read*>& from, std::list<Read*>& pairs) {
    Waiting waiting;
    // Judges by the reads' actual positions, not their mate fields. A read without reference bases
    // counts as one base long.
    auto inside = [](const Read* r, uint32_t p) { return p >= r->pos && p < std::max(r->end, r->pos + 1); };
    for (auto it = from.begin(); it != from.end();) {
        Read* r = *it;
        if ((r->flag & 1) && !(r->flag & 0x904) && r->name) {
            auto w = waiting.find(r->name);
            if (w != waiting.end()) {
                const Read* e = *w->second;
                if (inside(e, r->pos) || inside(r, e->pos)) {
                    it = movePair(from, pairs, w, it, waiting);
                    continue;
                }
                // The two do not overlap: the newer read now waits under the name, and the older
                // one stays in `from`.
                w->second = it;
            } else {
                waiting.emplace(r->name, it);
            }
        }
        ++it;
    }
}
