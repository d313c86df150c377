/*
 * Corrects and compares alignment records around a consensus and manages the memory of the records
 * to be written. Mate fields are set either from both records at once, in setMateInfo, or from the
 * reads of one end, where halfFamilyMate derives the mate and setHalfFamilyMate writes it. Soft
 * clips are tested against a reference window and moved in place. Heap records are reused through
 * a stock per thread and a smaller one shared under a mutex. Records placed in blocks are counted
 * per block instead, and a block returns to its OutputRecordBlocks when the count reaches zero.
 */
#include "algo/umi/UmiReadUtil.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "base/Switches.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

bool primary(const bam1_t* b) { return !(b->core.flag & 0x900); }

// Replaces the string field at p (type byte) by text, in place when the length is unchanged, else appended.
// True when the fields moved (the field went to the end).
bool replaceString(bam1_t* b, const char tag[2], uint8_t* p, const std::string& text) {
    // p points at the type byte, so the text starts one further. After a true result, pointers to
    // other fields of b are stale.
    const char* old = (const char*)p + 1;
    if ((*p == 'Z' || *p == 'H') && strlen(old) == text.size()) {
        memcpy(p + 1, text.data(), text.size());
        *p = 'Z';
        return false;
    }
    bam_aux_remove(b, p);
    bam_aux_push(b, tag, 'Z', (int)text.size() + 1, text.c_str());
    return true;
}

// Refreshes the mate tags b already carries from the mate's record; a tag it lacks is not added.
void syncTags(bam1_t* b, const bam1_t* mate) {
    // The four tags are looked for in one walk (a consensus record's read-length BI and BD lie before most of
    // them); a field is looked for again only once an earlier one has moved to the end.
    static const char* const kTags[4] = {"MC", "MQ", "Q2", "R2"};
    uint8_t* at[4];
    const bool once = findAuxFields(b, kTags, 4, at);
    bool moved = false;
    auto field = [&](int i) -> uint8_t* {
        if (!once) return bam_aux_find(b, kTags[i]);
        // A tag that was absent stays absent: only the tags present move.
        return at[i] && moved ? bam_aux_find(b, kTags[i]) : at[i];
    };
    if (uint8_t* p = field(0)) {
        const std::string cigar = getCigarString(mate);
        const char* old = bam_aux_string(p);
        if (!old || cigar != old) {
            bam_aux_remove(b, p);
            bam_aux_push(b, "MC", 'Z', (int)cigar.size() + 1, cigar.c_str());
            moved = true;
        }
    }
    if (uint8_t* p = field(1)) {
        const int64_t mq = mate->core.qual;
        const char t = (char)*p;
        const bool integer = t == 'c' || t == 'C' || t == 's' || t == 'S' || t == 'i' || t == 'I';
        // The number goes into the width the field already has, so nothing moves and the pointers
        // found earlier stay good. memcpy is used because a tag value need not be aligned.
        if (integer && bam_aux_int(p) != mq) {
            if (t == 'c' || t == 'C') {
                p[1] = (uint8_t)mq;
            } else if (t == 's' || t == 'S') {
                const uint16_t v = (uint16_t)mq;
                memcpy(p + 1, &v, 2);
            } else {
                const uint32_t v = (uint32_t)mq;
                memcpy(p + 1, &v, 4);
            }
        }
    }
    const int n = mate->core.l_qseq;
    if (uint8_t* p = field(2)) {
        std::string q((size_t)n, '!');
        const uint8_t* mq = bam_get_qual(mate);
        for (int i = 0; i < n; ++i) q[(size_t)i] = (char)(mq[i] + 33);
        moved = replaceString(b, "Q2", p, q) || moved;
    }
    if (uint8_t* p = field(3)) {
        std::string s((size_t)n, 'N');
        bam_seq_decode(n, bam_get_seq(mate), s.data(), 0);
        replaceString(b, "R2", p, s);
    }
}

inline bool isMatch(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// The reference base at pos, or 0 outside the window.
inline char refAt(const char* ref, int64_t ws, int64_t we, int64_t pos) {
    // sameBase is false for 0, so a position outside the window ends a run of matches and ref is
    // not read past its ends.
    return pos >= ws && pos < we && pos >= 0 ? ref[pos - ws] : 0;
}

// Clearing bit 0x20 folds ASCII letters to upper case, so 'a' equals 'A'.
inline bool sameBase(char a, char b) { return a && b && (a & ~0x20) == (b & ~0x20); }

int64_t alignmentEnd(int64_t pos, const std::vector<uint32_t>& cigar) {
    return pos + (int64_t)cigar_rlen(cigar.data(), (int)cigar.size());
}

}  // namespace

std::string getCigarString(const bam1_t* b) { return cigarToString(b->core.n_cigar, bam_get_cigar(b)); }

// Makes the primary records of read 1 and read 2 in the array mates of each other. Without one of
// each nothing is changed; of several with the same read number the last counts.
void setMateInfo(bam1_t** records, int count) {
    if (count < 2) return;
    bam1_t* r1 = nullptr;
    bam1_t* r2 = nullptr;
    for (int i = 0; i < count; ++i) {
        bam1_t* b = records[i];
        if (!primary(b)) continue;
        if (b->core.flag & 0x40)
            r1 = b;
        else if (b->core.flag & 0x80)
            r2 = b;
    }
    if (!r1 || !r2) return;
    const bool u1 = r1->core.flag & 4, u2 = r2->core.flag & 4;
    if (u1 != u2) {
        // An unmapped read takes the place of its mapped mate, as is usual in SAM. This comes
        // before the mate fields are copied, so that both records name the same place; end is
        // cleared since it belonged to the old position.
        bam1_t* un = u1 ? r1 : r2;
        const bam1_t* mapped = u1 ? r2 : r1;
        if (un->core.tid != mapped->core.tid || un->core.pos != mapped->core.pos) {
            un->core.tid = mapped->core.tid;
            un->core.pos = mapped->core.pos;
            un->end = 0;
        }
    }
    r1->core.mtid = r2->core.tid;
    r1->core.mpos = r2->core.pos;
    r2->core.mtid = r1->core.tid;
    r2->core.mpos = r1->core.pos;
    bam_sync_mate_flags(r1->core.flag, r2->core.flag);
    const int tlen = bam_template_length(r1, r2);
    r1->core.isize = tlen;
    r2->core.isize = -tlen;
    syncTags(r1, r2);
    syncTags(r2, r1);
}

namespace {

// The reference length of a CIGAR text without padding; -1 for any other text.
int64_t plainCigarSpan(const char* text) {
    // Sums the operations that use reference: 5S90M2D10M gives 102. Padding, an unknown letter, an
    // operation without a number, a number without an operation, "*" and a span of 0 give -1.
    int64_t span = 0, n = 0;
    bool digits = false;
    for (const char* c = text; *c; ++c) {
        if (*c >= '0' && *c <= '9') {
            n = n * 10 + (*c - '0');
            digits = true;
            if (n > INT32_MAX) return -1;
            continue;
        }
        if (!digits) return -1;
        switch (*c) {
        case 'M': case '=': case 'X': case 'D': case 'N': span += n; break;
        case 'I': case 'S': case 'H': break;
        default: return -1;
        }
        n = 0;
        digits = false;
    }
    return digits || span == 0 ? -1 : span;
}

bool plainCigar(const Read& r) {
    if (r.n_cigar == 0) return false;
    for (int i = 0; i < r.n_cigar; ++i) {
        const uint32_t op = cigar_op(r.cigar[i]);
        if (op == BAM_CPAD) return false;
    }
    return true;
}

const char* mateCigarOf(const Read* r) {
    const BAMRead* b = dynamic_cast<const BAMRead*>(r);
    const uint8_t* p = b ? b->findAux("MC") : nullptr;
    return p ? bam_aux_string(p) : nullptr;
}

}  // namespace

// Finds out whether the reads of one end share one alignment and one mate alignment, so that the
// mate can be described without its own reads. mate is filled in only when the result is true.
bool halfFamilyMate(const std::vector<BAMRead*>& reads, HalfFamilyMate& mate) {
    if (reads.empty()) return false;
    const Read& f = *reads.front();
    const char* fc = mateCigarOf(&f);
    for (const Read* r : reads) {
        if ((r->flag & 0x5) != 0x1 || (r->flag & 0x8) || !(r->flag & 0xc0) || r->mtid < 0 || r->tid < 0 ||
            !plainCigar(*r))
            return false;
        const char* mc = mateCigarOf(r);
        if (!mc || !fc || strcmp(mc, fc) != 0) return false;
        // 0xf0 covers strand, mate strand and read number: one read that differs in these, in a
        // position or in the CIGAR is enough to refuse.
        if (r->tid != f.tid || r->pos != f.pos || ((r->flag ^ f.flag) & 0xf0) || r->mtid != f.mtid ||
            r->mpos != f.mpos || r->n_cigar != f.n_cigar || !std::equal(r->cigar, r->cigar + r->n_cigar, f.cigar))
            return false;
    }
    const int64_t span = plainCigarSpan(fc);
    if (span < 0) return false;
    mate.tid = f.mtid;
    mate.pos = f.mpos;
    mate.end = (int64_t)f.mpos + span;
    mate.reverse = f.flag & 0x20;
    mate.cigar = fc;
    return true;
}

void setHalfFamilyMate(bam1_t* b, const HalfFamilyMate& mate) {
    // 0x28 is mate unmapped and mate reverse; the first stays clear because halfFamilyMate accepts
    // mapped mates alone. The flag is set before it is passed to bam_insert_size.
    b->core.flag = (uint16_t)((b->core.flag & ~0x28) | (mate.reverse ? 0x20 : 0));
    b->core.mtid = mate.tid;
    b->core.mpos = (int32_t)mate.pos;
    b->core.isize = bam_insert_size(b->core.tid, b->core.flag, (uint32_t)b->core.pos, bam_end_pos(b), mate.tid,
                                    1u | (mate.reverse ? 0x10u : 0u), (uint32_t)mate.pos, (uint32_t)mate.end);
    if (uint8_t* p = bam_aux_find(b, "MC"))
        replaceString(b, "MC", p, mate.cigar);
    else
        bam_aux_push(b, "MC", 'Z', (int)mate.cigar.size() + 1, mate.cigar.c_str());
}

// Draws three rows: a mark row ('*' aligned, '~' clipped, '-' deleted or skipped), the read and
// the reference. Inserted bases are left out, so that a column stands for one reference position
// in the three rows. The result is that of snprintf, the full length even when buffer was too
// small.
int formatAlignment(char* buffer, size_t size, const uint32_t* cigar, int n, const char* bases,
                    int64_t unclippedStart, int64_t unclippedEnd, const char* ref, int64_t windowStart,
                    int64_t windowEnd) {
    std::string rows[2] = {"    ", "SEQ "};
    int64_t readOff = 0;
    for (int i = 0; i < n; ++i) {
        const uint32_t op = cigar_op(cigar[i]), len = cigar_oplen(cigar[i]);
        if (isMatch(op) || op == BAM_CSOFT_CLIP) {
            rows[0].append(len, isMatch(op) ? '*' : '~');
            rows[1].append(bases + readOff, len);
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            rows[0].append(len, '-');
            rows[1].append(len, '-');
        }
        if (cigar_consumes_query(op)) readOff += len;
    }
    std::string refRow = "REF ";
    if (unclippedStart < windowStart) refRow.append((size_t)(windowStart - unclippedStart), ' ');
    for (int64_t p = std::max(unclippedStart, windowStart); p < std::min(unclippedEnd, windowEnd); ++p)
        refRow += ref[p - windowStart];
    const std::string text = rows[0] + "\n" + rows[1] + "\n" + refRow + "\n";
    return snprintf(buffer, size, "%s", text.c_str());
}

// Moves the border between a soft clip and the aligned block beside it to where read and reference
// begin to match. What the clip gains the block loses, so the query length stays the same. The
// result is true when b was changed; ref must hold the bases from windowStart to windowEnd.
bool polishSoftClips(bam1_t* b, const char* ref, int64_t windowStart, int64_t windowEnd, int limit) {
    const int n = b->core.n_cigar;
    if (n < 2) return false;
    std::vector<uint32_t> cigar(bam_get_cigar(b), bam_get_cigar(b) + n);
    // Hard clips may lie outside the soft clips and are stepped over; the first other operation
    // ends the search. The test i != li below keeps one clip from counting as both leading and
    // trailing.
    int li = -1, ti = -1;
    for (int i = 0; i < n; ++i) {
        const uint32_t op = cigar_op(cigar[(size_t)i]);
        if (op == BAM_CSOFT_CLIP) li = i;
        if (op != BAM_CHARD_CLIP) break;
    }
    for (int i = n - 1; i >= 0; --i) {
        const uint32_t op = cigar_op(cigar[(size_t)i]);
        if (op == BAM_CSOFT_CLIP && i != li) ti = i;
        if (op != BAM_CHARD_CLIP) break;
    }
    if (li < 0 && ti < 0) return false;
    const int qlen = b->core.l_qseq;
    std::vector<char> bases((size_t)qlen + 1, 0);
    bam_seq_decode(qlen, bam_get_seq(b), bases.data(), 0);
    const bool debug = startupSwitches().debug_polish_sc;
    std::string before;
    if (debug) {
        char text[4096];
        int lead = li >= 0 ? (int)cigar_oplen(cigar[(size_t)li]) : 0, trail = ti >= 0 ? (int)cigar_oplen(cigar[(size_t)ti]) : 0;
        const int64_t end = std::max<int64_t>(b->core.pos + 1, alignmentEnd(b->core.pos, cigar));
        int w = snprintf(text, sizeof text, "%s %d %d %s\n", bam_get_qname(b), b->core.tid, b->core.pos + 1,
                         getCigarString(b).c_str());
        if (w > 0 && (size_t)w < sizeof text)
            formatAlignment(text + w, sizeof text - (size_t)w, cigar.data(), n, bases.data(), b->core.pos - lead,
                            end + trail, ref, windowStart, windowEnd);
        before = text;
    }
    int64_t pos = b->core.pos;
    bool changed = false;
    // Leading clip.
    if (li >= 0 && li + 1 < n && isMatch(cigar_op(cigar[(size_t)li + 1]))) {
        const int64_t c = cigar_oplen(cigar[(size_t)li]), m = cigar_oplen(cigar[(size_t)li + 1]);
        const int64_t q0 = c;  // read offset of the first aligned base (hard clips hold no bases)
        // Mismatching bases at the start of the block join the clip: 5S20M at 100 with two of them
        // becomes 7S18M at 102.
        int64_t k = 0;
        while (k < m && q0 + k < qlen && refAt(ref, windowStart, windowEnd, pos + k) &&
               !sameBase(bases[(size_t)(q0 + k)], refAt(ref, windowStart, windowEnd, pos + k)))
            ++k;
        int64_t newC = c, newM = m, newPos = pos;
        if (k > 0) {
            newC = c + k;
            newM = m - k;
            newPos = pos + k;
        } else if (m > 0 && sameBase(bases[(size_t)q0], refAt(ref, windowStart, windowEnd, pos))) {
            // The block starts with a match, so clipped bases that also match are taken back,
            // going outwards: 5S20M at 100 with two of them becomes 3S22M at 98.
            int64_t e = 0;
            while (e < c && pos - 1 - e >= windowStart && pos - 1 - e >= 0 &&
                   sameBase(bases[(size_t)(q0 - 1 - e)], refAt(ref, windowStart, windowEnd, pos - 1 - e)))
                ++e;
            newC = c - e;
            newM = m + e;
            newPos = pos - e;
        }
        // A clip that would end up shorter than limit is aligned whole, mismatches included, if
        // the reference window reaches that far. With limit 3, 2S20M at 100 whose block starts
        // with a match becomes 22M at 98. A limit below 2 turns this off.
        if (limit >= 2 && newC < limit && pos - c >= std::max<int64_t>(0, windowStart)) {
            newC = 0;
            newM = m + c;
            newPos = pos - c;
        }
        if (newC != c || newPos != pos) {
            cigar[(size_t)li] = (uint32_t)newC << 4 | BAM_CSOFT_CLIP;
            cigar[(size_t)li + 1] = (uint32_t)newM << 4 | cigar_op(cigar[(size_t)li + 1]);
            pos = newPos;
            changed = true;
        }
    }
    // Trailing clip, against the end of the possibly changed alignment.
    if (ti >= 1 && isMatch(cigar_op(cigar[(size_t)ti - 1]))) {
        // Read after the leading clip was handled, because in 5S20M5S both clips border on the
        // same block, and its length and end may have changed.
        const int64_t t = cigar_oplen(cigar[(size_t)ti]), m = cigar_oplen(cigar[(size_t)ti - 1]);
        const int64_t end = alignmentEnd(pos, cigar);
        const int64_t qLast = qlen - t - 1;  // read offset of the last aligned base
        int64_t k = 0;
        while (k < m && qLast - k >= 0 && refAt(ref, windowStart, windowEnd, end - 1 - k) &&
               !sameBase(bases[(size_t)(qLast - k)], refAt(ref, windowStart, windowEnd, end - 1 - k)))
            ++k;
        int64_t newT = t, newM = m;
        if (k > 0) {
            newT = t + k;
            newM = m - k;
        } else if (m > 0 && qLast >= 0 && sameBase(bases[(size_t)qLast], refAt(ref, windowStart, windowEnd, end - 1))) {
            int64_t e = 0;
            while (e < t && end + e < windowEnd &&
                   sameBase(bases[(size_t)(qLast + 1 + e)], refAt(ref, windowStart, windowEnd, end + e)))
                ++e;
            newT = t - e;
            newM = m + e;
        }
        if (limit >= 2 && newT < limit && end + t <= windowEnd) {
            newT = 0;
            newM = m + t;
        }
        if (newT != t) {
            cigar[(size_t)ti] = (uint32_t)newT << 4 | BAM_CSOFT_CLIP;
            cigar[(size_t)ti - 1] = (uint32_t)newM << 4 | cigar_op(cigar[(size_t)ti - 1]);
            changed = true;
        }
    }
    if (!changed) return false;
    // A clip shortened to nothing leaves a zero-length operation, which is dropped here;
    // neighbours with the same code are joined.
    std::vector<uint32_t> packed;
    for (uint32_t c : cigar) {
        if (cigar_oplen(c) == 0) continue;
        if (!packed.empty() && cigar_op(packed.back()) == cigar_op(c))
            packed.back() += c & ~0xfu;
        else
            packed.push_back(c);
    }
    const size_t head = (size_t)b->core.l_qname + b->l_extranul;
    const size_t oldCigar = 4 * (size_t)n, newCigar = 4 * packed.size();
    const size_t tail = (size_t)b->data_len - head - oldCigar;
    if (newCigar > oldCigar && bam_realloc_data(b, (size_t)b->data_len + newCigar - oldCigar) < 0) return false;
    memmove(b->data + head + newCigar, b->data + head + oldCigar, tail);
    memcpy(b->data + head, packed.data(), newCigar);
    b->data_len = (int32_t)(head + newCigar + tail);
    b->core.n_cigar = (uint16_t)packed.size();
    b->core.pos = (int32_t)pos;
    const int64_t end = std::max<int64_t>(pos + 1, alignmentEnd(pos, packed));
    b->end = (uint32_t)end;
    b->core.bin = bam_reg2bin(pos, end);
    if (debug) {
        char text[4096];
        int lead = 0, trail = 0;
        if (cigar_op(packed.front()) == BAM_CSOFT_CLIP) lead = (int)cigar_oplen(packed.front());
        if (packed.size() > 1 && cigar_op(packed.back()) == BAM_CSOFT_CLIP) trail = (int)cigar_oplen(packed.back());
        int w = snprintf(text, sizeof text, "%s%s %d %d %s (updated)\n", before.c_str(), bam_get_qname(b),
                         b->core.tid, b->core.pos + 1, getCigarString(b).c_str());
        if (w > 0 && (size_t)w < sizeof text)
            formatAlignment(text + w, sizeof text - (size_t)w, packed.data(), (int)packed.size(), bases.data(),
                            pos - lead, end + trail, ref, windowStart, windowEnd);
        fprintf(stderr, "%s\n", text);
    }
    return true;
}

// Ends are exclusive: reads at [100, 200) and [200, 300) do not overlap. With strand set the two
// must also lie on opposite strands.
bool readsOverlap(const Read* a, const Read* b, bool strand) {
    if (a->tid != b->tid || (a->flag & 4) || (b->flag & 4)) return false;
    const bool overlap = b->pos < a->end && a->pos < b->end;
    if (!strand) return overlap;
    return overlap && ((a->flag ^ b->flag) & 0x10);
}

// The 5' end is the start of a forward read and the last base of a reverse one; clip adds the
// soft-clipped bases there. At 100, a forward 5S90M gives 95 and a reverse 90M5S gives 194.
int64_t getFivePrimePos(const Read* read, int clip) {
    int lead = 0, trail = 0;
    if (clip) read->getSoftClips(lead, trail);
    if (read->flag & 0x10) return (int64_t)read->end - 1 + trail;
    return (int64_t)read->pos - lead;
}

int getTagDigit(const Read* read, const char tag[2]) {
    const BAMRead* b = dynamic_cast<const BAMRead*>(read);
    if (!b) return -1;
    const uint8_t* p = b->findAux(tag);
    if (!p || (*p != 'Z' && *p != 'H')) return -1;
    const char* text = (const char*)p + 1;
    const size_t len = strlen(text);
    if (len == 0) return -1;
    // The last character counts: "12/1" gives 1. A read without the tag or with an empty text has
    // already returned -1.
    return text[len - 1] - '0';
}

bool bamNameLess(const bam1_t* a, const bam1_t* b) {
    const int c = strcmp(bam_get_qname(a), bam_get_qname(b));
    if (c) return c < 0;
    return (a->core.flag & 0x40) != 0;
}

namespace {

// The spare records of one thread, destroyed with it. A thread that writes the records others made (a window's
// records are made on the pool and written by its walker) would otherwise keep every one up to the count cap,
// and every thread of the pool does so in turn: the bytes they keep are bounded too.
struct SpareRecords {
    std::vector<bam1_t*> records;
    size_t bytes = 0;
    ~SpareRecords() {
        for (bam1_t* b : records) bam_destroy(b);
    }
};
thread_local SpareRecords tlSpares;
// Enough for the records of a window of deep coverage; each keeps a data block of a few hundred bytes.
constexpr size_t kMaxSpares = 1 << 16;
constexpr size_t kMaxSpareBytes = size_t(1) << 20;

inline size_t spareBytes(const bam1_t* b) { return sizeof(bam1_t) + (size_t)b->m_data; }

// Written records shared by all threads, for the next ones to make. A few hundred records (some 256 KiB) already
// take back a good part of a window's; more would hold memory the heap release cannot give back.
struct SharedSpares {
    std::mutex lock;
    std::vector<bam1_t*> records;
    size_t bytes = 0;
    ~SharedSpares() {
        for (bam1_t* b : records) bam_destroy(b);
    }
};
SharedSpares gSharedSpares;
constexpr size_t kMaxSharedSpareBytes = size_t(1) << 18;
// Records a thread takes from the shared ones at a time when it has none of its own.
constexpr size_t kSharedTake = 8;

void takeSharedSpares(SpareRecords& spares) {
    std::lock_guard<std::mutex> guard(gSharedSpares.lock);
    std::vector<bam1_t*>& shared = gSharedSpares.records;
    const size_t n = std::min(shared.size(), kSharedTake);
    if (n == 0) return;
    try {
        // Room is made first, so push_back cannot fail in the loop and leave a record in both
        // lists; without memory the shared spares stay as they are.
        spares.records.reserve(spares.records.size() + n);
    } catch (...) {
        return;
    }
    for (size_t i = shared.size() - n; i < shared.size(); ++i) {
        const size_t size = spareBytes(shared[i]);
        gSharedSpares.bytes -= size;
        spares.bytes += size;
        spares.records.push_back(shared[i]);
    }
    shared.resize(shared.size() - n);
}

}  // namespace

// Looks in the thread's own spares, then in the shared ones, then makes a new record. A spare
// comes back with its old contents and data block, so the caller has to set the fields it relies
// on.
bam1_t* takeOutputRecord() {
    SpareRecords& spares = tlSpares;
    if (spares.records.empty()) takeSharedSpares(spares);
    if (spares.records.empty()) return bam_init();
    bam1_t* b = spares.records.back();
    spares.records.pop_back();
    spares.bytes -= spareBytes(b);
    return b;
}

void recycleOutputRecord(bam1_t* b) {
    if (!b) return;
    if (b->owned) {
        dropOutputRecord(b);
        return;
    }
    SpareRecords& spares = tlSpares;
    const size_t size = spareBytes(b);
    if (spares.records.size() >= kMaxSpares || spares.bytes + size > kMaxSpareBytes) {
        bam_destroy(b);
        return;
    }
    try {
        spares.records.push_back(b);
        spares.bytes += size;
    } catch (...) {
        bam_destroy(b);
    }
}

// Takes over the records: they become shared spares up to the byte limit and the rest is
// destroyed. The caller must not use them afterwards.
void shareOutputRecords(bam1_t* const* records, size_t n) {
    size_t kept = 0;
    {
        std::lock_guard<std::mutex> guard(gSharedSpares.lock);
        std::vector<bam1_t*>& shared = gSharedSpares.records;
        try {
            // kept advances past null and owned records as well. After the limit or a failed push
            // it names the first record not dealt with, which the last loop starts from.
            for (; kept < n; ++kept) {
                bam1_t* b = records[kept];
                if (!b) continue;
                if (b->owned) {
                    dropOutputRecord(b);
                    continue;
                }
                const size_t size = spareBytes(b);
                if (gSharedSpares.bytes + size > kMaxSharedSpareBytes) break;
                shared.push_back(b);
                gSharedSpares.bytes += size;
            }
        } catch (...) {
            // the records not kept are destroyed below
        }
    }
    for (size_t i = kept; i < n; ++i) bam_destroy(records[i]);
}

namespace {

// The head of a block of output records: the records placed in it and the store filling it (one) hold it.
struct RecordBlockHead {
    // One for the store while it fills the block, plus one for each record placed and not yet
    // dropped. At zero the block goes back to owner.
    std::atomic<int32_t> holds{0};
    OutputRecordBlocks* owner = nullptr;
};
// A placed record: its block's address, then the record, then its data.
constexpr size_t kBlockHead = (sizeof(RecordBlockHead) + 15) & ~size_t(15);
// Both head sizes are rounded up to a multiple of 16, so that what follows them starts aligned: 40
// becomes 48.
constexpr size_t kRecordHead = (sizeof(void*) + sizeof(bam1_t) + 15) & ~size_t(15);

void dropHold(RecordBlockHead* head) {
    // fetch_sub returns the count before, so 1 means the last hold. Acquire and release order
    // makes what other threads did before dropping their holds happen before the block is reused.
    if (head->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) head->owner->give(head);
}

}  // namespace

// Frees the blocks in use as well, so the object must outlive the stores and records that use it.
OutputRecordBlocks::~OutputRecordBlocks() {
    for (void* p : all_) {
        static_cast<RecordBlockHead*>(p)->~RecordBlockHead();
        free(p);
    }
}

void* OutputRecordBlocks::take() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!free_.empty()) {
        void* p = free_.back();
        free_.pop_back();
        return p;
    }
    void* p = nullptr;
    try {
        all_.reserve(all_.size() + 1);
        // free_ gets room for as many blocks as exist, so push_back in give needs no memory and
        // cannot throw while a record is being dropped.
        free_.reserve(all_.size() + 1);
        p = malloc(kBlockSize);
    } catch (...) {
        return nullptr;
    }
    if (!p) return nullptr;
    new (p) RecordBlockHead;
    all_.push_back(p);
    return p;
}

void OutputRecordBlocks::give(void* block) {
    std::lock_guard<std::mutex> guard(lock_);
    free_.push_back(block);  // room reserved for every block in take
}

size_t OutputRecordBlocks::made() {
    std::lock_guard<std::mutex> guard(lock_);
    return all_.size();
}

size_t OutputRecordBlocks::idle() {
    std::lock_guard<std::mutex> guard(lock_);
    return free_.size();
}

// Copies b with its data into the current block and returns the copy, which is released through
// dropOutputRecord. Null means that the record is too large for a block or that no block is to be
// had; b is unchanged in either case.
bam1_t* OutputRecordStore::place(const bam1_t* b) {
    const size_t need = kRecordHead + (((size_t)std::max(b->data_len, 0) + 15) & ~size_t(15));
    if (!blocks_ || need > OutputRecordBlocks::kBlockSize - kBlockHead) return nullptr;
    if ((size_t)(end_ - at_) < need) {
        // The new block is taken before the old one is sealed, so a failure leaves the store as it
        // was.
        void* block = blocks_->take();
        if (!block) return nullptr;
        seal();
        auto* head = static_cast<RecordBlockHead*>(block);
        head->owner = blocks_;
        // The store's own hold. It keeps the block from going back while records are still being
        // added, even if the earlier ones are already dropped.
        head->holds.store(1, std::memory_order_relaxed);
        block_ = block;
        at_ = static_cast<char*>(block) + kBlockHead;
        end_ = static_cast<char*>(block) + OutputRecordBlocks::kBlockSize;
    }
    static_cast<RecordBlockHead*>(block_)->holds.fetch_add(1, std::memory_order_relaxed);
    *reinterpret_cast<void**>(at_) = block_;
    auto* copy = reinterpret_cast<bam1_t*>(at_ + sizeof(void*));
    *copy = *b;
    copy->data = reinterpret_cast<uint8_t*>(at_ + kRecordHead);
    copy->m_data = std::max(b->data_len, 0);
    copy->owned = BAM_OWNED_STRUCT | BAM_OWNED_DATA;
    if (b->data_len > 0) memcpy(copy->data, b->data, (size_t)b->data_len);
    at_ += need;
    return copy;
}

// Gives up the store's hold; the block goes back at once if its records are already dropped, else
// with the last of them. A second call finds no block and does nothing.
void OutputRecordStore::seal() {
    void* block = block_;
    block_ = nullptr;
    at_ = end_ = nullptr;
    if (block) dropHold(static_cast<RecordBlockHead*>(block));
}

void dropOutputRecord(bam1_t* b) {
    if (!b) return;
    if (!(b->owned & BAM_OWNED_STRUCT)) {
        bam_destroy(b);
        return;
    }
    // The struct can be in a block while its data is not; such data is on the heap and is freed
    // here.
    if (!(b->owned & BAM_OWNED_DATA)) free(b->data);
    // place put the block's address right before the record. The hold may be the last one, so b is
    // not to be touched after this.
    dropHold(static_cast<RecordBlockHead*>(*(reinterpret_cast<void**>(b) - 1)));
}

std::string cigarText(const std::vector<uint32_t>& cigar) {
    return cigar.empty() ? "*" : cigarToString((int)cigar.size(), cigar.data());
}

// found[i] gets the type byte of the first field with tags[i], or null. False means that the
// fields could not be walked and found may be incomplete, so the caller has to look for them one
// by one, as syncTags does.
bool findAuxFields(const bam1_t* b, const char* const* tags, int n, uint8_t** found) {
    for (int i = 0; i < n; ++i) found[i] = nullptr;
    if (b->l_aux <= 0 || !b->data) return true;
    uint8_t* p = bam_get_aux(b);
    uint8_t* const end = b->data + b->data_len;
    if (p + b->l_aux != end) return false;
    int left = n;
    while (p < end && left > 0) {
        const long size = bam_aux_field_size(p, end);
        if (size < 0) return false;
        for (int i = 0; i < n; ++i)
            if (!found[i] && p[0] == (uint8_t)tags[i][0] && p[1] == (uint8_t)tags[i][1]) {
                found[i] = p + 2;
                --left;
            }
        p += size;
    }
    return true;
}
