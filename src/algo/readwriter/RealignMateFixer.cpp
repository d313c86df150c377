/*
 * Buffers reads in coordinate order until their mates can be seen, corrects the mate fields on
 * both sides and passes the reads to the chunk writer. addRead pairs a new read by name with an
 * earlier one through forMateMatching, lets syncMateInfo compute the new values and puts the read
 * into bamOutputBuff. emit releases records from the front of that buffer and flushAll releases
 * the rest, both through writeOut. New values are staged in MateFixRecord and reach the BAM record
 * only in writeOut. The fixer owns each MateFixRecord given to addRead; reset frees what is left
 * without writing it.
 */
#include "algo/readwriter/RealignMateFixer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "algo/algo.h"
#include "base/Exception.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/reads/BamRecord.h"

namespace {

bool isPaired(const bam1_t* b) { return b->core.flag & 0x1; }
bool isUnmapped(const bam1_t* b) { return b->core.flag & 0x4; }
bool mateUnmapped(const bam1_t* b) { return b->core.flag & 0x8; }
bool isReverse(const bam1_t* b) { return b->core.flag & 0x10; }

// Bytes of CIGAR, packed bases and qualities: 4 per operation, half a byte per base rounded up,
// one per base. One operation and 101 bases give 4 + 51 + 101 = 156.
size_t bodyBytes(const bam1_t* b) {
    return 4 * size_t(b->core.n_cigar) + size_t((b->core.l_qseq + 1) / 2) + size_t(b->core.l_qseq);
}

// Empty when the record has no CIGAR, which writeOut takes as "no MC tag".
std::string cigarOf(const bam1_t* b) {
    return b->core.n_cigar ? cigarToString(b->core.n_cigar, bam_get_cigar(b)) : std::string();
}

void freeRecord(MateFixRecord* r) { delete r; }

}  // namespace

// Copies the fields that mate fixing may change, so they can be staged without touching raw. With
// modifiedAndOwned false, raw stays the caller's and must live until writeOut or addRead clones
// it.
MateFixRecord* MateFixRecord::make(bam1_t* raw, bool modifiedAndOwned) {
    auto* r = new MateFixRecord;
    r->record = raw;
    r->pos = raw->core.pos;
    r->mpos = raw->core.mpos;
    r->isize = raw->core.isize;
    r->bin = raw->core.bin;
    r->flags = modifiedAndOwned ? (kModified | kOwned) : 0;
    return r;
}

MateFixRecord::~MateFixRecord() {
    if ((flags & kOwned) && record) bam_destroy(record);
}

// Sorts by contig, position and strand, then by enough further fields that output order does not
// depend on arrival order. Contig ids compare unsigned, so -1 goes last. The staged pos is a key:
// it must not change while the record is in the buffer.
bool MateFixRecordLess::operator()(const MateFixRecord* x, const MateFixRecord* y) const {
    const bam1_t* a = x->record;
    const bam1_t* b = y->record;
    if (a->core.tid != b->core.tid) return uint32_t(a->core.tid) < uint32_t(b->core.tid);
    if (x->pos != y->pos) return x->pos < y->pos;
    if (isReverse(a) != isReverse(b)) return !isReverse(a);
    if (int c = strcmp(bam_get_qname(a), bam_get_qname(b))) return c < 0;
    if (a->core.flag != b->core.flag) return a->core.flag < b->core.flag;
    if (a->core.qual != b->core.qual) return a->core.qual < b->core.qual;
    if (a->core.mtid != b->core.mtid) return uint32_t(a->core.mtid) < uint32_t(b->core.mtid);
    if (x->mpos != y->mpos) return x->mpos < y->mpos;
    if (x->isize != y->isize) return x->isize < y->isize;
    if (x->bin != y->bin) return x->bin < y->bin;
    const size_t la = bodyBytes(a), lb = bodyBytes(b);
    if (la != lb) return la < lb;
    // CIGAR, bases and qualities lie one after another in a BAM record, so one comparison covers
    // all three; the lengths are equal here.
    return memcmp(bam_get_cigar(a), bam_get_cigar(b), la) < 0;
}

RealignMateFixer::RealignMateFixer(const AlgoContext* c, ReadWriter* w, int maxIns, int shift, int buffered)
    : ctx(c), maxInsertSize(maxIns), maxShift(shift), maxBuffered(buffered), writer(w) {
    forMateMatching.max_load_factor(1.0f);
}

// Records still held are freed, not written, so flushAll has to run first.
RealignMateFixer::~RealignMateFixer() { reset(0); }

// Starts a new window: addRead will refuse reads that begin before windowStart. The buffer and
// writtenReferenced never share a record, so nothing is freed twice, and forMateMatching only
// points at records and is just cleared.
void RealignMateFixer::reset(int32_t windowStart) {
    for (MateFixRecord* r : bamOutputBuff) freeRecord(r);
    bamOutputBuff.clear();
    for (MateFixRecord* r : writtenReferenced) freeRecord(r);
    writtenReferenced.clear();
    forMateMatching.clear();
    lastMateFixLoc = windowStart;
    addedCount = 0;
    lastFlushedPos = -1;
}

// Prints a SAM-like line with the staged positions and insert size, positions counted from 1. It
// ends without a newline so that callers can append to it.
void RealignMateFixer::trace(const char* label, const MateFixRecord* r) const {
    if (!debugFile) return;
    const bam1_t* b = r->record;
    std::string bases(size_t(b->core.l_qseq), 'N');
    bam_seq_decode(b->core.l_qseq, bam_get_seq(b), bases.data(), 0);
    std::string quals(size_t(b->core.l_qseq), '!');
    const uint8_t* q = bam_get_qual(b);
    for (int i = 0; i < b->core.l_qseq; ++i) quals[size_t(i)] = char(q[i] + 33);
    const std::string cigar = b->core.n_cigar ? cigarOf(b) : "*";
    std::string mate = b->core.mtid == b->core.tid ? "=" : std::to_string(b->core.mtid);
    fprintf(debugFile, "%s%s\t%d\t%d\t%d\t%d\t%s\t%s\t%d\t%d\t%s\t%s", label, bam_get_qname(b), b->core.flag,
            b->core.tid, r->pos + 1, b->core.qual, cigar.c_str(), mate.c_str(), r->mpos + 1, r->isize,
            bases.c_str(), quals.c_str());
}

// Searches by sort key, then compares pointers, so that another record with equal keys is not
// taken for r. It finds r only if the keys are unchanged since insertion.
bool RealignMateFixer::inBuffer(MateFixRecord* r) const {
    auto range = bamOutputBuff.equal_range(r);
    for (auto it = range.first; it != range.second; ++it)
        if (*it == r) return true;
    return false;
}

void RealignMateFixer::removeFromBuffer(MateFixRecord* r) {
    auto range = bamOutputBuff.equal_range(r);
    for (auto it = range.first; it != range.second;) {
        if (*it == r)
            it = bamOutputBuff.erase(it);
        else
            ++it;
    }
}

// Ends the wait of a map entry. A record that was already written is kept alive only for this
// entry and is freed here; one still in the buffer stays there.
void RealignMateFixer::eraseMate(std::unordered_map<std::string, MateFixRecord*>::iterator it) {
    MateFixRecord* m = it->second;
    forMateMatching.erase(it);
    auto w = writtenReferenced.find(m);
    if (w != writtenReferenced.end()) {
        writtenReferenced.erase(w);
        freeRecord(m);
    }
}

// Tells whether emit should hold r for its mate: a pair on one contig, or with one read unmapped,
// whose recorded insert size is within maxInsertSize either way. A maxInsertSize of 0 turns
// waiting off.
bool RealignMateFixer::waitsForMate(const MateFixRecord* r) const {
    const bam1_t* b = r->record;
    if (maxInsertSize == 0 || !isPaired(b)) return false;
    if (isUnmapped(b) && mateUnmapped(b)) return false;
    if (!mateUnmapped(b) && b->core.tid != b->core.mtid) return false;
    return b->core.isize >= -maxInsertSize && b->core.isize <= maxInsertSize;
}

// Takes ownership of r on every path: it is buffered, or freed when it lies behind the current
// location. mayFlush lets a full buffer be written out first.
void RealignMateFixer::addRead(MateFixRecord* r, bool mayFlush) {
    if (debugFile) {
        trace("addRead for read:", r);
        fprintf(debugFile, "\n isModified:%c canFlush:%c\n", (r->flags & MateFixRecord::kModified) ? 't' : 'f',
                mayFlush ? 't' : 'f');
    }
    // Unsigned, so a position of -1 counts as the largest and is never behind. A read at exactly
    // lastMateFixLoc is still accepted.
    if (uint32_t(r->pos) < uint32_t(lastMateFixLoc)) {
        // Reads of the context before the window are not this piece's; a record of the piece that arrives
        // behind written ones would be lost or written out of order.
        if (inPiece(r->pos)) {
            // Copied first, because freeing r may free the name with it.
            const std::string name = bam_get_qname(r->record);
            const int32_t pos = r->pos;
            freeRecord(r);
            throw RuntimeError("Realigner: read " + name + " at " + std::to_string(pos + 1) +
                               " reached the mate fixer behind the records already written (at " +
                               std::to_string(lastMateFixLoc + 1) + ")");
        }
        freeRecord(r);
        return;
    }
    const int32_t P = r->record->core.pos;
    // maxBuffered is a soft limit: if the front record is still within the margin, nothing is
    // written and the buffer grows.
    if (mayFlush && int32_t(bamOutputBuff.size()) >= maxBuffered) {
        // A full buffer writes what lies safely behind the new read; realigned reads keep waiting for mates.
        emit(P, true);
        for (auto it = forMateMatching.begin(); it != forMateMatching.end();) {
            if (it->second->flags & MateFixRecord::kModified) {
                ++it;
                continue;
            }
            if (debugFile) fprintf(debugFile, "forMateMatching.erase (B): %s\n", it->first.c_str());
            eraseMate(it++);
            // eraseMate invalidates only the erased iterator
        }
    }
    const bam1_t* b = r->record;
    const uint16_t flag = b->core.flag;
    // Only primary records are matched; secondary and supplementary ones share the name and would
    // be taken for the mate.
    if (maxInsertSize > 0 && (flag & 0x1) && !(flag & 0x900)) {
        const std::string name = bam_get_qname(b);
        auto it = forMateMatching.find(name);
        if (it != forMateMatching.end()) {
            MateFixRecord* m = it->second;
            if (debugFile) {
                trace("mate read:", m);
                fprintf(debugFile, "\n isModified:%c\n", (m->flags & MateFixRecord::kModified) ? 't' : 'f');
            }
            const bool rUnmapped = isUnmapped(b), mUnmapped = isUnmapped(m->record);
            const bool mIn = inBuffer(m);
            // An unmapped read is left as it is when its mate is unmapped too or has already left
            // the buffer.
            if (rUnmapped && (mUnmapped || !mIn)) {
                if (debugFile) fprintf(debugFile, "doNotFixMates:t\n");
            } else if (!rUnmapped && mUnmapped && mIn) {
                if (debugFile) fprintf(debugFile, "doNotFixMates:f\nreQueueMate:t\n");
                // syncMateInfo moves the unmapped mate to this read's position, which is a sort
                // key, so the mate must leave the buffer before the change and go back in after
                // it. A mate buffered at 1000 whose partner arrives at 1010 is filed again at
                // 1010.
                removeFromBuffer(m);
                if (!(m->flags & MateFixRecord::kOwned)) {
                    m->record = bam_clone(m->record);
                    m->flags |= MateFixRecord::kOwned;
                }
                syncMateInfo(m, r);
                bamOutputBuff.insert(m);
                trace("insert mate to bamOutputBuff:", m);
                if (debugFile) fputc('\n', debugFile);
            } else {
                if (debugFile) fprintf(debugFile, "doNotFixMates:f\nreQueueMate:f\n");
                syncMateInfo(m, r);
            }
            if (debugFile) fprintf(debugFile, "forMateMatching.erase (C): %s\n", name.c_str());
            // The pair is complete. This may free m, so m must not be used afterwards.
            eraseMate(it);
        } else {
            const bool both = isUnmapped(b) && mateUnmapped(b);
            const bool sameContig = mateUnmapped(b) || b->core.tid == b->core.mtid;
            // First read of its pair: it is remembered only if the mate can be expected nearby.
            // Both ends of the insert size range are included.
            if (!both && sameContig && b->core.isize >= -maxInsertSize && b->core.isize <= maxInsertSize) {
                forMateMatching[name] = r;
                if (debugFile) fprintf(debugFile, "forMateMatching add (D): %s\n", name.c_str());
            }
        }
    }
    // Inserted only now because syncMateInfo may have moved r to its mate's position.
    bamOutputBuff.insert(r);
    trace("insert read to bamOutputBuff:", r);
    if (debugFile) fputc('\n', debugFile);
    ++addedCount;
    // Every thousandth buffered read triggers a write that, unlike the full-buffer one, also waits
    // for mates.
    if (addedCount % 1000 == 0 && !bamOutputBuff.empty()) emit(P, false);
    if (debugFile) fprintf(debugFile, "Done add Read\n");
}

// Writes records from the front while they lie more than twice maxShift before P, and stops at the
// first one held, even if later ones could go, to keep the output sorted. With maxShift 200, a
// record at 1000 is held at P = 1400 and released at 1401. marginOnly skips the wait for mates.
void RealignMateFixer::emit(int32_t P, bool marginOnly) {
    int32_t lastWritten = -1;
    while (!bamOutputBuff.empty()) {
        MateFixRecord* f = *bamOutputBuff.begin();
        // Widened to 64 bits so that a position near the top of the range cannot overflow.
        const int64_t L = int64_t(f->pos) + 2 * int64_t(maxShift);
        bool held = int64_t(P) <= L;
        // With maxShift 200, a record at 5000 whose mate is at 5300 passes the margin at 5401 but
        // waits until P is 5701. A mate to the left adds no wait.
        if (!marginOnly && !held && waitsForMate(f)) held = int64_t(P) <= int64_t(f->mpos) + 2 * int64_t(maxShift);
        if (held) {
            trace("stop emit read:", f);
            if (debugFile) fputc('\n', debugFile);
            break;
        }
        bamOutputBuff.erase(bamOutputBuff.begin());
        // A secondary record is never in the map itself, so it must not end the wait of the
        // primary with the same name.
        if (!(f->record->core.flag & 0x100)) {
            auto it = forMateMatching.find(bam_get_qname(f->record));
            if (it != forMateMatching.end()) {
                if (debugFile) fprintf(debugFile, "forMateMatching.erase (E): %s\n", it->first.c_str());
                if (it->second == f)
                    forMateMatching.erase(it);
                else
                    eraseMate(it);
            }
        }
        trace("emit read:", f);
        if (debugFile) fputc('\n', debugFile);
        // From here on addRead refuses reads that begin before this record.
        lastMateFixLoc = f->pos;
        lastWritten = f->pos;
        writeOut(f);
    }
    if (marginOnly && lastWritten != -1) lastFlushedPos = lastWritten;
}

// Computes the mate fields of both records from their BAM data and stores them in the staged
// copies only. An unmapped read takes the position of its mapped mate, so that the two sort
// together.
void RealignMateFixer::syncMateInfo(MateFixRecord* a, MateFixRecord* b) {
    a->mateBits |= MateFixRecord::kMateInfoSet;
    b->mateBits |= MateFixRecord::kMateInfoSet;
    const bam1_t* ra = a->record;
    const bam1_t* rb = b->record;
    const bool au = isUnmapped(ra), bu = isUnmapped(rb);
    auto refLen = [](const bam1_t* x) {
        // An alignment without reference length counts as one base, so that the bin covers a
        // non-empty range.
        const uint32_t l = x->core.n_cigar ? cigar_rlen(bam_get_cigar(x), x->core.n_cigar) : 0;
        return l ? l : 1u;
    };
    if (au && bu) {
        a->mateBits |= MateFixRecord::kNoMateQual;
        b->mateBits |= MateFixRecord::kNoMateQual;
    } else if (au) {
        a->pos = a->mpos = rb->core.pos;
        b->mpos = rb->core.pos;
        a->bin = bam_reg2bin(rb->core.pos, int64_t(rb->core.pos) + refLen(ra));
        a->mateCigar = cigarOf(rb);
        a->mateMapq = rb->core.qual;
        // An unmapped mate has no mapping quality to report, so writeOut leaves out MQ.
        b->mateBits |= MateFixRecord::kNoMateQual;
    } else if (bu) {
        b->pos = b->mpos = ra->core.pos;
        a->mpos = ra->core.pos;
        b->bin = bam_reg2bin(ra->core.pos, int64_t(ra->core.pos) + refLen(rb));
        b->mateCigar = cigarOf(ra);
        b->mateMapq = ra->core.qual;
        a->mateBits |= MateFixRecord::kNoMateQual;
    } else {
        a->mpos = rb->core.pos;
        b->mpos = ra->core.pos;
        a->mateCigar = cigarOf(rb);
        b->mateCigar = cigarOf(ra);
        a->mateMapq = rb->core.qual;
        b->mateMapq = ra->core.qual;
    }
    if (!au && !bu && ra->core.tid == rb->core.tid) {
        auto fivePrime = [](const bam1_t* x) -> int64_t {
            // The 5' end of a reverse read is its last aligned base, one before the end position.
            if (isReverse(x) && x->core.n_cigar) return int64_t(bam_end_pos(x)) - 1;
            return x->core.pos;
        };
        const int64_t a5 = fivePrime(ra), b5 = fivePrime(rb);
        // Counts both end bases, so the size is never 0: 5' ends at 100 and 349 give 250 for the
        // left read and -250 for the right one.
        a->isize = int32_t(a5 <= b5 ? b5 - a5 + 1 : b5 - a5 - 1);
        b->isize = -a->isize;
    } else {
        a->isize = b->isize = 0;
    }
}

// Takes a record already removed from the buffer, writes it if it belongs to the piece, and frees
// it unless its mate may still need it.
void RealignMateFixer::writeOut(MateFixRecord* r) {
    bool referenced = false;
    auto it = forMateMatching.find(bam_get_qname(r->record));
    if (it != forMateMatching.end() && it->second == r) {
        // The map still points at this record, so it must stay alive until eraseMate or reset.
        // emit removes the entry beforehand, so this happens to records from flushAll.
        writtenReferenced.insert(r);
        referenced = true;
    }
    // The record is edited below, so a borrowed one is cloned and the caller's copy stays
    // unchanged.
    if (!(r->flags & MateFixRecord::kOwned)) {
        r->record = bam_clone(r->record);
        r->flags |= MateFixRecord::kOwned;
    }
    // Reads outside the piece are buffered and matched for their mates' sake, but not written.
    if (inPiece(r->pos)) {
        trace("writeOut read:", r);
        if (debugFile) fputc('\n', debugFile);
        bam1_t* b = r->record;
        if (r->mateBits & MateFixRecord::kMateInfoSet) {
            b->core.pos = r->pos;
            b->core.mpos = r->mpos;
            b->core.isize = r->isize;
            b->core.bin = r->bin;
            // The old tag goes first, so that there is never a second MC, and no stale one if the
            // mate has no CIGAR. MQ is treated the same way.
            if (uint8_t* f = bam_aux_find(b, "MC")) bam_aux_remove(b, f);
            // The length includes the terminating zero that a Z tag carries.
            if (!r->mateCigar.empty() &&
                bam_aux_push(b, "MC", 'Z', int(r->mateCigar.size() + 1), r->mateCigar.c_str()) < 0)
                throw std::bad_alloc();
            if (uint8_t* f = bam_aux_find(b, "MQ")) bam_aux_remove(b, f);
            if (!(r->mateBits & MateFixRecord::kNoMateQual) && bam_aux_push(b, "MQ", 'C', 1, &r->mateMapq) < 0)
                throw std::bad_alloc();
            b->end = 0;
        }
        bam_remove_pg_tag(b);
        if (writer->write(b) < 0) {
            const std::string& file = writer->openedPath.empty() ? writer->path : writer->openedPath;
            throw RuntimeError(formatError("%s: Failed to write to %s: %s\n", "Realigner", file.c_str(),
                                           writer->errorText()));
        }
    }
    if (!referenced) freeRecord(r);
}

// The range excludes its end, and pieceEnd can only extend it past the shard. The unsigned
// comparison puts a position of -1 outside.
bool RealignMateFixer::inPiece(int32_t pos) const {
    const uint32_t end = std::max(ctx->shard.end, pieceEnd);
    return uint32_t(pos) >= ctx->shard.start && uint32_t(pos) < end;
}

// Writes everything left, in buffer order, without regard to margins or missing mates. Entries in
// forMateMatching survive, so their records remain in writtenReferenced.
void RealignMateFixer::flushAll() {
    if (debugFile) fprintf(debugFile, "flush at shard end\n");
    // The buffer is emptied before writeOut starts freeing records, so it never holds pointers to
    // freed ones.
    std::vector<MateFixRecord*> all(bamOutputBuff.begin(), bamOutputBuff.end());
    bamOutputBuff.clear();
    for (MateFixRecord* r : all) {
        trace("flush read:", r);
        if (debugFile) fputc('\n', debugFile);
        writeOut(r);
    }
}
