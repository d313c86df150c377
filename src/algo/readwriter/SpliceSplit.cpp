/*
 * Cuts reads at the reference skips (N) in their CIGAR and trims piece ends that run into a splice
 * without matching the reference there. splitRead walks the CIGAR, has cutPiece build a new read
 * for each stretch between skips, and passes the pieces to a plain deque or to a SpliceTracker.
 * The tracker tests each piece against the splices already seen and each new splice against the
 * pieces still pending, so the order of arrival does not matter. Its reset must run first, as it
 * sets the limits and the reference window. A trim replaces the read inside a piece, and the owned
 * flag tells whether the old one must be deleted.
 */
#include "algo/readwriter/SpliceSplit.h"

#include <algorithm>
#include <memory>

#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace splicesplit {

namespace {

using BamPtr = std::unique_ptr<bam1_t, void (*)(bam1_t*)>;

// BAM packs a CIGAR operation with the length above the low four bits: 10S, with operation code 4,
// is 10 * 16 + 4 = 164.
inline uint32_t cigarWord(uint32_t op, uint32_t len) { return len << 4 | op; }

// The raw record of a read: its own for a BAMRead, else the encoding (without aux fields) in scratch.
const bam1_t* sourceRecord(const Read* read, BamPtr& scratch) {
    // The result is borrowed: it points into the read here and into scratch below, so both must
    // outlive its use.
    if (auto* b = dynamic_cast<const BAMRead*>(read)) return &b->bam;
    scratch.reset(bam_init());
    read->toBam(scratch.get());
    return scratch.get();
}

bool advancesQuery(uint32_t op) {
    return op == BAM_CMATCH || op == BAM_CINS || op == BAM_CREF_SKIP || op == BAM_CSOFT_CLIP || op == BAM_CEQUAL ||
           op == BAM_CDIFF;
}

// Adds hard and soft clips at the front of the CIGAR: 3H5S20M gives 8.
int64_t leadingClipSum(const uint32_t* cigar, int n) {
    int64_t s = 0;
    for (int i = 0; i < n; ++i) {
        const uint32_t op = cigar_op(cigar[i]);
        if (op != BAM_CHARD_CLIP && op != BAM_CSOFT_CLIP) break;
        s += cigar_oplen(cigar[i]);
    }
    return s;
}

}  // namespace

// Counts soft clips at both ends and steps over hard clips: 5H10S30M4S gives 10 and 4.
void softClipLengths(const uint32_t* cigar, int n, int& leading, int& trailing) {
    leading = trailing = 0;
    int lastLeading = -1, firstTrailing = n;
    for (int i = 0; i < n; ++i) {
        const uint32_t op = cigar_op(cigar[i]);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        leading += int(cigar_oplen(cigar[i]));
        lastLeading = i;
    }
    for (int i = n - 1; i >= 0; --i) {
        const uint32_t op = cigar_op(cigar[i]);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        trailing += int(cigar_oplen(cigar[i]));
        firstTrailing = i;
    }
    // When the CIGAR is nothing but clips, both loops count the same operations. The whole length
    // then goes to leading: 10S gives 10 and 0.
    if (lastLeading >= 0 && firstTrailing < n && lastLeading >= firstTrailing) trailing = 0;
}

void softClipLengths(const Read* read, int& leading, int& trailing) {
    softClipLengths(read->cigar, read->n_cigar, leading, trailing);
}

// Merges deletions and skips that touch a hard clip into that clip, so a piece does not begin or
// end with a gap beside it. 5H3D20M becomes 8H20M and returns 3, the distance by which the caller
// must move the start. 20M2D4H becomes 20M6H and returns 0, as the start is unaffected. Without a
// hard clip at an end, that end stays as it is.
int32_t foldClipGaps(std::vector<uint32_t>& cigar) {
    auto isGap = [](uint32_t c) { return cigar_op(c) == BAM_CDEL || cigar_op(c) == BAM_CREF_SKIP; };
    int32_t shift = 0;
    if (!cigar.empty() && cigar_op(cigar[0]) == BAM_CHARD_CLIP) {
        size_t j = 1;
        uint32_t add = 0;
        while (j < cigar.size() && isGap(cigar[j])) add += cigar_oplen(cigar[j++]);
        if (j > 1) {
            cigar[0] = cigarWord(BAM_CHARD_CLIP, cigar_oplen(cigar[0]) + add);
            cigar.erase(cigar.begin() + 1, cigar.begin() + long(j));
        }
        shift = int32_t(add);
    }
    // The size test keeps a lone hard clip, already handled as the leading one, from being treated
    // as trailing too.
    if (cigar.size() >= 2 && cigar_op(cigar.back()) == BAM_CHARD_CLIP) {
        size_t last = cigar.size() - 1, j = last;
        uint32_t add = 0;
        while (j > 0 && isGap(cigar[j - 1])) add += cigar_oplen(cigar[--j]);
        if (j < last) {
            cigar[last] = cigarWord(BAM_CHARD_CLIP, cigar_oplen(cigar[last]) + add);
            cigar.erase(cigar.begin() + long(j), cigar.begin() + long(last));
        }
    }
    return shift;
}

// Builds a new read from part of an existing one; the caller owns it. Name, flags, mapping
// quality, mate fields and aux data are carried over unchanged, while position, CIGAR and the
// range of bases are replaced. The offset and length count stored bases, and a failed build throws
// bad_alloc.
Read* buildPieceRead(const Read* read, int32_t pos, const uint32_t* cigar, int n_cigar, int offset, int length) {
    // Declared at function level because src and aux may point into it until the new record has
    // been built.
    BamPtr scratch(nullptr, bam_destroy);
    const bam1_t* src = sourceRecord(read, scratch);
    const uint8_t* aux = bam_get_aux(src);
    const int l_aux = int(src->data + src->data_len - aux);
    // A record without stored bases (SEQ "*") keeps none.
    const char* bases = nullptr;
    const uint8_t* quals = nullptr;
    if (src->core.l_qseq == 0 || length < 0) {
        length = 0;
    } else {
        bases = read->getBases() + offset;
        quals = read->getQuals() + offset;
    }
    const int32_t end = pos + int32_t(cigar_rlen(cigar, n_cigar));
    BamPtr b(bam_init(), bam_destroy);
    if (bam_build(b.get(), bam_get_qname(src), src->core.l_qname - 1, src->core.flag, src->core.tid, pos, end,
                  src->core.qual, n_cigar, cigar, src->core.mtid, src->core.mpos, src->core.isize, length, bases,
                  quals, l_aux, aux) < 0)
        throw std::bad_alloc();
    return new BAMRead(b.get(), read->header, 0, BAMRead::kTakeData);
}

// Makes a read from the CIGAR operations first to last - 1, with hard clips standing for the
// reference distance to the ends of the whole read. At position 100, 10M50N20M gives 10M70H at 100
// and 60H20M at 160: the read ends at 180, so the first piece lacks 180 - 110 = 70, and the second
// starts 60 later.
Read* cutPiece(const Read* read, int first, int last) {
    const uint32_t* c = read->cigar;
    const int n = read->n_cigar;
    const int64_t pos = int64_t(read->pos) + cigar_rlen(c, first);
    const int64_t end = int64_t(read->pos) + cigar_rlen(c, last);
    const int offset = int(cigar_qlen(c, first));
    const int qend = int(cigar_qlen(c, last));
    std::vector<uint32_t> cigar(c + first, c + last);
    int leading = 0, trailing = 0;
    softClipLengths(read, leading, trailing);
    if (first > 0) {
        const int64_t h = leading + pos - int64_t(read->pos);
        if (h > 0) cigar.insert(cigar.begin(), cigarWord(BAM_CHARD_CLIP, uint32_t(h)));
    }
    if (last < n - 1) {
        const int64_t h = int64_t(read->end) + trailing - end;
        if (h > 0) cigar.push_back(cigarWord(BAM_CHARD_CLIP, uint32_t(h)));
    }
    // If the piece began with a deletion after its clip, the clip has absorbed it, and the start
    // moves past the deleted bases.
    const int32_t shift = foldClipGaps(cigar);
    return buildPieceRead(read, int32_t(pos + shift), cigar.data(), int(cigar.size()), offset, qend - offset);
}

// ---------------------------------------------------------------------------------------------------------------
// ReadPiece

void ReadPiece::reset(Read* r, bool own) {
    // The previous read is not freed here; applyTrim deletes it beforehand when it is owned.
    read = r;
    owned = own;
    int leading = 0, trailing = 0;
    softClipLengths(r, leading, trailing);
    // The clip range treats soft-clipped bases as if they lay on the reference: position 100 with
    // a leading 5S starts at 95. Near the start of a contig this can be negative, which is why
    // keepStart is held at 0.
    clipStart = int32_t(r->pos) - leading;
    clipEnd = int32_t(r->end) + trailing;
    keepStart = std::max<int32_t>(0, clipStart);
    keepEnd = clipEnd;
    length = r->len;
}

Read* ReadPiece::trimmedRead() const {
    if (!read) return nullptr;
    // Returning the same pointer means nothing was cut, and applyTrim depends on that. A negative
    // clipStart with keepStart 0 is the state reset leaves behind, so it counts as untouched.
    if (keepEnd == clipEnd && (keepStart == clipStart || (clipStart < 0 && keepStart == 0))) return read;
    if (keepStart >= keepEnd) return read;
    const int32_t L = length;
    // f and g are the numbers of bases to drop at the left and right. For 20M at 100 with
    // keepStart 104, f is 4 and g is 0, which leads to 4H16M at 104.
    const int32_t f = (clipStart < 0 && keepStart == 0) ? 0 : keepStart - clipStart;
    const int32_t g = clipEnd - keepEnd;
    // The keep range counts reference positions: a piece whose deletions make it longer on the reference than
    // in bases could be asked to keep no base at all; it stays as it is.
    if (f < 0 || g < 0 || f >= L - g) return read;

    const uint32_t* c = read->cigar;
    const int n = read->n_cigar;
    int64_t leadH = (n > 0 && cigar_op(c[0]) == BAM_CHARD_CLIP) ? cigar_oplen(c[0]) : 0;
    int64_t trailH = (n >= 2 && cigar_op(c[n - 1]) == BAM_CHARD_CLIP) ? cigar_oplen(c[n - 1]) : 0;
    leadH += f;
    trailH += g;
    const int64_t lo = f, hi = L - g;
    std::vector<uint32_t> body;
    int64_t dropped = 0;
    int64_t q = 0;
    for (int i = 0; i < n; ++i) {
        const uint32_t op = cigar_op(c[i]);
        const int64_t len = cigar_oplen(c[i]);
        if (op == BAM_CHARD_CLIP) continue;
        if (advancesQuery(op) && len > 0) {
            // Intersects the operation with the kept base range [lo, hi); an operation lying
            // wholly outside leaves nothing in body.
            const int64_t a = std::max(q, lo), b = std::min(q + len, hi);
            if (a < b) body.push_back(cigarWord(op, uint32_t(b - a)));
            const int64_t before = std::max<int64_t>(0, std::min(q + len, lo) - q);
            const int64_t after = std::max<int64_t>(0, q + len - std::max(q, hi));
            if (op != BAM_CREF_SKIP) dropped += before;
            // Hard clips here measure reference distance, and inserted bases cover none, so they
            // are taken back out. Cutting 4 bases from 2M2I20M gives 4 - 2 = 2, hence 2H20M with
            // the start moved by 2.
            if (op == BAM_CINS) {
                leadH -= before;
                if (q >= lo) trailH -= after;
            }
            q += len;
        } else if (q >= lo && q < hi) {
            // An operation that uses no bases is kept whole if it falls within the kept range. A
            // deletion outside it lengthens the clip on its side, because it does cover reference.
            body.push_back(c[i]);
        } else if (op == BAM_CDEL) {
            if (q < lo)
                leadH += len;
            else
                trailH += len;
        }
    }
    std::vector<uint32_t> cigar;
    if (leadH > 0) cigar.push_back(cigarWord(BAM_CHARD_CLIP, uint32_t(leadH)));
    cigar.insert(cigar.end(), body.begin(), body.end());
    if (trailH > 0) cigar.push_back(cigarWord(BAM_CHARD_CLIP, uint32_t(trailH)));
    // The returned shift is not needed, because the position below is worked out from the clip
    // lengths after folding.
    foldClipGaps(cigar);
    int64_t pos = read->pos;
    // The start moves by the growth of the leading clips. Dropping 7 bases from 5S20M gives 7H18M,
    // and 7 - 5 moves it by 2, since the 5 clipped bases already lay before the start.
    if (dropped > 0) pos += leadingClipSum(cigar.data(), int(cigar.size())) - leadingClipSum(c, n);
    return buildPieceRead(read, int32_t(pos), cigar.data(), int(cigar.size()), int(dropped), int(hi - lo));
}

void ReadPiece::applyTrim() {
    Read* r = trimmedRead();
    // The new read must be complete before the old one is deleted, as it is built from the old
    // one's data. A read that is not owned is left to its holder.
    if (r == read) return;
    if (owned) delete read;
    reset(r, true);
}

// ---------------------------------------------------------------------------------------------------------------
// SpliceTracker

void SpliceTracker::reset(int32_t maxBases, int32_t maxMismatches, const char* ref, int32_t refStart,
                          int32_t refEnd) {
    maxBases_ = maxBases;
    maxMismatches_ = maxMismatches;
    ref_ = ref;
    refStart_ = refStart;
    // Without reference text the window becomes empty, and checkOverhang then trims nothing.
    refEnd_ = ref ? refEnd : refStart;
    byStart_.clear();
    byEnd_.clear();
    splices_ = 0;
    pending.clear();
}

// Tests whether one end of the piece reaches into the splice while the other end lies outside it.
// For a splice from 200 to 300, a piece from 150 to 204 hangs over by 4 on its right, and one from
// 295 to 350 by 5 on its left. If the overhanging bases disagree with the reference inside the
// splice, the piece is cut back to the splice edge.
void SpliceTracker::checkOverhang(const Splice& s, ReadPiece& piece) const {
    if (!piece.read) return;
    const int32_t u0 = piece.clipStart, u1 = piece.clipEnd, L = piece.length;
    bool right;
    int32_t n;
    if (u0 < s.start && s.start < u1 && u1 < s.end) {
        right = true;
        n = u1 - s.start;
    } else if (s.start < u0 && u0 < s.end && s.end < u1) {
        right = false;
        n = s.end - u0;
    } else {
        return;
    }
    // A long overhang, or one of more than half the piece, is left alone. As n is at least 1, this
    // also turns away pieces without stored bases before any base is read.
    if (n > maxBases_ || n > L / 2) return;
    // No bases for the window (the reference gave none): nothing can be tested.
    if (!ref_ || refEnd_ <= refStart_) return;
    const char* bases;
    const char* ref;
    if (right) {
        if (s.start < refStart_ || u1 > refEnd_) return;
        bases = piece.read->getBases() + (L - n);
        ref = ref_ + (s.start - refStart_);
    } else {
        if (u0 < refStart_ || u0 + n > refEnd_) return;
        bases = piece.read->getBases();
        ref = ref_ + (u0 - refStart_);
    }
    int32_t mismatches = 0;
    for (int32_t i = 0; i < n && mismatches <= maxMismatches_; ++i)
        if (bases[i] != ref[i]) ++mismatches;
    // Cuts when the mismatches pass the limit or reach half the overhang, rounded up: 2 of 4, 2 of
    // 3, or 1 of 1. Short overhangs can thus be cut even with a generous limit.
    if (!(mismatches > maxMismatches_ || mismatches >= (n + 1) / 2)) return;
    if (right) {
        piece.keepEnd = std::min(piece.keepEnd, s.start);
        piece.keepStart = std::max(piece.keepStart, 0);
    } else {
        piece.keepStart = std::max(piece.keepStart, s.end);
    }
    // Trimming at once refreshes the clip range, so the next splice is tested against the
    // shortened piece.
    piece.applyTrim();
}

void SpliceTracker::addPiece(const ReadPiece& in) {
    ReadPiece piece = in;
    if (piece.read) {
        const int32_t lo = piece.clipStart - 1, hi = piece.clipEnd + 1;
        // Splices are gathered before any test, because a trim would change the range being
        // searched. The set holds a splice once even when both its start and its end fall in
        // range. One that spans the whole piece may be missed by both lookups, but it makes no
        // overhang.
        std::set<Splice> near;
        auto keep = [&](const Splice& s) {
            if (s.start < piece.clipEnd && s.end > piece.clipStart) near.insert(s);
        };
        for (auto it = byStart_.lower_bound(lo); it != byStart_.end() && it->first <= hi; ++it)
            for (const Splice& s : it->second) keep(s);
        for (auto it = byEnd_.lower_bound(lo); it != byEnd_.end() && it->first <= hi; ++it)
            for (const Splice& s : it->second) keep(s);
        for (const Splice& s : near) checkOverhang(s, piece);
    }
    pending.push_back(piece);
}

// A splice already known is skipped. A new one is tested against the pending pieces, which are
// trimmed in place, and then indexed by both ends for the pieces still to come.
void SpliceTracker::addSplice(const Splice& s) {
    auto it = byStart_.find(s.start);
    if (it != byStart_.end() && it->second.count(s)) return;
    for (ReadPiece& p : pending)
        if (p.read) checkOverhang(s, p);
    byStart_[s.start].insert(s);
    byEnd_[s.end].insert(s);
    ++splices_;
}

// ---------------------------------------------------------------------------------------------------------------

void splitRead(Read* read, std::deque<ReadPiece>& pieces, int64_t windowStart, int64_t windowEnd,
               SpliceTracker* tracker) {
    auto add = [&](Read* r, bool own) {
        ReadPiece p(r, own);
        if (tracker)
            tracker->addPiece(p);
        else
            pieces.push_back(p);
    };
    const uint32_t* c = read->cigar;
    const int n = read->n_cigar;
    // cursor follows the reference position and pieceStart marks where the current piece began.
    // lastN is the index of the last skip, with -1 for none.
    int64_t cursor = read->pos, pieceStart = read->pos;
    int lastN = -1;
    for (int i = 0; i < n; ++i) {
        const uint32_t op = cigar_op(c[i]);
        const int64_t len = cigar_oplen(c[i]);
        if (op != BAM_CREF_SKIP) {
            if (cigar_consumes_ref(op)) cursor += len;
            continue;
        }
        // A piece of no reference length counts as one base, as in the read cache.
        if (pieceStart < windowEnd && std::max(cursor, pieceStart + 1) > windowStart) add(cutPiece(read, lastN + 1, i), true);
        const Splice s{int32_t(cursor), int32_t(cursor + len)};
        // A splice outside the window is not tracked, but the cursor still has to pass over it.
        if (tracker && windowStart < s.end && s.start < windowEnd) tracker->addSplice(s);
        cursor += len;
        pieceStart = cursor;
        lastN = i;
    }
    // A read without a skip is passed on as itself and not owned, with no window test. Otherwise
    // the stretch after the last skip forms the final piece if it touches the window.
    if (lastN < 0)
        add(read, false);
    else if (windowStart < std::max(cursor, pieceStart + 1) && pieceStart < windowEnd)
        add(cutPiece(read, lastN + 1, n), true);
}

// Reorders the reads by their BAM records, keeping each ownership flag with its read. The sort is
// stable, so reads that compare equal keep their input order.
void sortPieceReads(std::vector<std::pair<Read*, bool>>& out) {
    struct Entry {
        const bam1_t* b;
        size_t index;
    };
    std::vector<Entry> keys(out.size());
    // Holds the encoded records of reads that are not BAMReads until the sort is over. The records
    // are held by pointer, so the addresses in keys stay valid when this vector grows.
    std::vector<BamPtr> copies;
    for (size_t i = 0; i < out.size(); ++i) {
        const bam1_t* b;
        if (auto* br = dynamic_cast<const BAMRead*>(out[i].first)) {
            b = &br->bam;
        } else {
            copies.emplace_back(bam_init(), bam_destroy);
            out[i].first->toBam(copies.back().get());
            b = copies.back().get();
        }
        keys[i] = {b, i};
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const Entry& x, const Entry& y) { return bam_record_diff(x.b, y.b, 4) < 0; });
    std::vector<std::pair<Read*, bool>> sorted;
    sorted.reserve(out.size());
    for (const Entry& e : keys) sorted.push_back(out[e.index]);
    out.swap(sorted);
}

}  // namespace splicesplit
