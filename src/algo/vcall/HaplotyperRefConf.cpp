/*
 * Scores how well reads support the reference base at each position of a stretch that is not
 * assembled. calcInactivePiece fetches bases and reads, cuts the reads into clips, resets the site
 * arrays and finally passes them to addReferenceSites. In between, accumulateRefConfidence wraps
 * the engine's tables and arrays in plain structs for accumulateClips, which sends one clip at a
 * time through ClipPass. Evidence is added up, so the arrays must be reset before the first call.
 * The indel cap comes last in a call because it needs the finished sums and counts.
 */
#include "algo/vcall/HaplotyperRefConf.h"

#include <algorithm>
#include <cfloat>
#include <mutex>

#include "algo/vcall/Haplotyper.h"
#include "base/Timer.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

// Walks backwards so that values[i] is the summed quality of the mismatches from offset i to the
// end of the overlap. Mismatches beyond n still count. Read ACGT against reference ACCT with
// qualities of 30 and n = 4 gives 30, 30, 30, 0.
void Haplotyper::Engine::mismatchQualSuffixSums(const char* readBases, const uint8_t* readQuals, int readStart, int readEnd,
                            const char* ref, int refOffset, int refLength, int n, int* values) {
    const int overlap = std::min(readEnd - readStart, refLength - refOffset);
    const int filled = std::max(0, std::min(n, overlap));
    std::fill(values + filled, values + std::max(n, 0), 0);
    if (overlap <= 0) return;
    const char* rb = readBases + readStart;
    const uint8_t* rq = readQuals + readStart;
    const char* fb = ref + refOffset;
    int sum = 0;
    for (int i = overlap - 1; i >= 0; --i) {
        if (rb[i] != fb[i]) sum += rq[i];
        if (i < n) values[i] = sum;
    }
}

// Leaves flags[j] at 0 or more when the ungapped alignment from base j onwards beats every
// insertion and deletion of 1 to maxIndel bases, and at -1 otherwise. A tie counts as a loss: in a
// run of one repeated base the shifted read can match just as well, so it cannot rule out an
// indel.
void Haplotyper::Engine::markIndelInformative(const char* readBases, const uint8_t* readQuals, int readStart, int readEnd,
                          const char* ref, int refOffset, int refLength, int maxIndel, int n,
                          std::vector<int>& flags) {
    // The first n entries are the result; the last n are working space for the shifted sums.
    flags.resize((size_t)n * 2);
    if (n <= 0) return;
    // Keeps every tested offset inside the overlap even after the largest shift. An overlap of 100
    // with maxIndel 10 and n = 95 tests offsets 0 to 89 and sets 90 to 94 to -1.
    const int limit = std::min(readEnd - readStart, refLength - refOffset) - maxIndel;
    const int tested = std::max(0, std::min(n, limit));
    std::fill(flags.begin() + tested, flags.begin() + n, -1);
    if (tested == 0) return;
    int* base = flags.data();
    int* shifted = flags.data() + n;
    mismatchQualSuffixSums(readBases, readQuals, readStart, readEnd, ref, refOffset, refLength, tested, base);
    // Shifted sums are never negative, so a base that has dropped to -1 stays there whatever the
    // later shifts give.
    auto keepBelow = [&]() {
        for (int j = 0; j < tested; ++j)
            if (base[j] >= shifted[j]) base[j] = -1;
    };
    for (int s = 1; s <= maxIndel; ++s) {
        // the read carrying s extra bases (an insertion), then s reference bases missing (a deletion)
        mismatchQualSuffixSums(readBases, readQuals, readStart + s, readEnd, ref, refOffset, refLength, tested,
                               shifted);
        keepBelow();
        mismatchQualSuffixSums(readBases, readQuals, readStart, readEnd, ref, refOffset + s, refLength, tested,
                               shifted);
        keepBelow();
    }
}

namespace refconf {
namespace {

bool isIndel(uint32_t kind) { return kind == BLOCK_INS || kind == BLOCK_DEL; }

// Qualities indexed by read offset: the read's own, or, for a clip linked to its overlapping mate, a copy
// with the overlap caps applied.
const uint8_t* clipQualities(const ReadClip& c, RefConfScratch& s) {
    const uint8_t* q = c.read->getQuals();
    if (!c.mate) return q;
    const size_t len = (size_t)c.read->len;
    const int n = c.eoff - c.soff;
    const size_t padded = (size_t)(n + c.lpad + c.rpad);
    // The buffer holds a copy of the whole read, then room for clipGetQuals' padded output. Only
    // the n clip bases are copied back, so the result is indexed like the read's own array, until
    // the next clip reuses the scratch.
    s.quals.resize(len + padded);
    std::copy(q, q + len, s.quals.begin());
    const uint8_t* eff = Read::clipGetQuals(s.quals.data() + len, c);
    // clipGetQuals hands back the read's own qualities when it had nothing to cap
    if (eff != q + c.soff) std::copy(eff + c.lpad, eff + c.lpad + n, s.quals.begin() + c.soff);
    return s.quals.data();
}

// True when the soft clip at CIGAR index i comes before every reference-consuming operation.
bool leadingSoftClip(const Read& r, int i) {
    for (int j = 0; j < i; ++j) {
        const uint32_t op = cigar_op(r.cigar[j]);
        if (cigar_consumes_ref(op) && cigar_oplen(r.cigar[j]) > 0) return false;
    }
    return true;
}

// The first group of fields is fixed for one accumulateClips call; the per-clip group must be set
// before walk. Row 0, ref[0] and the first counters all belong to position base, so p - base
// indexes them alike.
struct ClipPass {
    Locus base;
    Locus refEnd;
    const char* ref;
    int minQual;
    int maxIndel;
    const LikelihoodRows* rows;
    const SiteTarget* target;
    RefConfScratch* scratch;
    // per clip
    const ReadClip* clip = nullptr;
    const char* bases = nullptr;
    const uint8_t* quals = nullptr;
    double* gl = nullptr;   // first row (position base) of the clip's sample

    // A mismatch reads the quality's row backwards: a non-reference base given k non-reference
    // copies mirrors a reference base given P - k. For ploidy 2, row[0] gets src[2] and row[2]
    // gets src[0].
    void addRow(Locus p, int q, bool mismatch) const {
        const int P = rows->ploidy;
        double* row = gl + (size_t)(p - base) * target->rowStride;
        const double* src = rows->byQual[q];
        if (mismatch)
            for (int k = 0; k <= P; ++k) row[k] += src[P - k];
        else
            for (int k = 0; k <= P; ++k) row[k] += src[k];
        target->depths[p - base] += 1;
    }

    void deletion(Locus from, Locus to) const {
        for (Locus p = from; p < to; ++p) addRow(p, 30, true);
    }

    // n aligned (or placed soft-clipped) bases: positions p0.., read offsets r0..
    void block(Locus p0, int r0, int n, bool precededByIndel, bool followedByIndel) const {
        if (n <= 0) return;
        std::vector<int>& flags = scratch->flags;
        // The comparison runs to the clip's end, not the block's, so differences later in the read
        // still weigh on this block's bases.
        Haplotyper::Engine::markIndelInformative(bases, quals, r0, clip->eoff, ref, (int)(p0 - base), (int)(refEnd - base), maxIndel, n,
                             flags);
        for (int j = 0; j < n; ++j) {
            const Locus p = p0 + (Locus)j;
            const bool last = j == n - 1;
            // Counted before the quality filter, so a low-quality base can still be
            // indel-informative. The last base before an indel is left out.
            if (!(last && followedByIndel) && flags[(size_t)j] >= 0) target->extents[p - base] += 1;
            const int q = quals[r0 + j];
            if (q <= minQual) continue;
            // Bases touching an indel are scored as non-reference even when they match, which
            // lowers the reference confidence beside the indel.
            const bool mismatch = bases[r0 + j] != ref[p - base] || (j == 0 && precededByIndel) ||
                                  (last && followedByIndel);
            addRow(p, q, mismatch);
        }
    }

    void walk(Locus lo, Locus hi) const {
        const ReadClip& c = *clip;
        const Read& r = *c.read;
        if (hi < r.pos) {   // wholly inside the leading soft clip
            block(lo, c.soff + (int)(lo - c.sloc), (int)(hi - lo), false, false);
            return;
        }
        if (r.end < lo) {   // wholly inside the trailing soft clip
            // Read offsets are counted back from the clip's end: eoff 100, eloc 500 and lo 490
            // give offset 90.
            block(lo, c.eoff - (int)(c.eloc - lo), (int)(hi - lo), false, false);
            return;
        }
        ReadBlock blk;
        r.initBlocks(blk, lo, hi, BLOCK_MATCH | BLOCK_DEL | BLOCK_SOFTCLIP);
        while (r.nextBlock(blk)) {
            if (blk.kind == BLOCK_DEL) {
                // A deleted position is scored with quality 30, so it has to pass the same q >
                // minQual test as a real base.
                if (minQual < 30) deletion(blk.rstart, blk.rend);
            } else if (blk.kind == BLOCK_SOFTCLIP) {
                const bool before = isIndel(blk.prevKind), after = isIndel(blk.nextKind);
                if (leadingSoftClip(r, blk.next - 1)) {
                    if (lo < r.pos) block(lo, c.soff + (int)(lo - c.sloc), (int)(r.pos - lo), before, after);
                } else if (hi > r.end) {
                    block(r.end, c.eoff - (int)(c.eloc - r.end), (int)(hi - r.end), before, after);
                }
            } else {
                // An indel at the clip's own edge lies outside the clip, so it does not turn the
                // block's first base into a mismatch; the next line does the same for the last
                // base.
                const bool before = isIndel(blk.prevKind) && !(blk.rstart == c.sloc && blk.qstart == c.soff);
                const bool after = isIndel(blk.nextKind) && !(blk.rend == c.eloc && blk.qend == c.eoff);
                block(blk.rstart, blk.qstart, (int)(blk.rend - blk.rstart), before, after);
            }
        }
    }
};

}  // namespace

void accumulateClips(Locus from, Locus to, Locus base, Locus refEnd, const char* ref,
                     const std::vector<ReadClip>& clips, int minQual, int maxIndel, const LikelihoodRows& rows,
                     const ClipSelection& select, const SiteTarget& target, RefConfScratch& scratch) {
    ClipPass pass{base, refEnd, ref, minQual, maxIndel, &rows, &target, &scratch};
    for (const ReadClip& c : clips) {
        const Read* r = c.read;
        const int column = select.column(select.ctx, r);
        if (column < 0) continue;
        if (c.eoff - c.soff < kMinClipLength) continue;
        if (r->mapq < select.minMapQual) continue;
        if (r->extFlag() & select.readSkipMask) continue;
        if (c.sloc >= to || c.eloc <= from) continue;
        pass.clip = &c;
        pass.bases = r->getBases();
        pass.quals = clipQualities(c, scratch);
        pass.gl = target.likelihoods + (size_t)column * target.sampleStride;
        // Cutting the clip to [from, to) lets separate calls fill neighbouring stretches of the
        // same arrays without counting a position twice.
        pass.walk(std::max(from, c.sloc), std::min(to, c.eloc));
    }

    // Keep the less confident of the single-base model and the indel model.
    const int P = rows.ploidy;
    const double indelStep = rows.indel[0] - (P >= 1 ? rows.indel[1] : rows.indel[0]);
    for (Locus p = from; p < to; ++p) {
        double* row = target.likelihoods + (size_t)(p - base) * target.rowStride;
        if (row[0] == 0.0) continue;
        double gap = DBL_MAX;
        for (int k = 1; k <= P; ++k) {
            // No genotype may beat zero non-reference copies, so gap is never negative and
            // measures the distance to the nearest rival.
            row[k] = std::min(row[0], row[k]);
            gap = std::min(gap, row[0] - row[k]);
        }
        const int m = std::min(target.extents[p - base], kMaxIndelInformative);
        // With a step of 0.3 and m = 5 the limit is 1.5: a gap of 2.4 is replaced by the indel row
        // times 5, a gap of 1.2 is kept. With m = 0 any positive gap turns the row into zeros.
        if (gap > indelStep * m)
            for (int k = 0; k <= P; ++k) row[k] = rows.indel[k] * m;
    }
    // Swapping with empty vectors releases the memory, which clear() would not do.
    std::vector<int>().swap(scratch.flags);
    std::vector<uint8_t>().swap(scratch.quals);
}

}  // namespace refconf

void Haplotyper::Engine::printClipsDebug(FILE* out, const std::vector<ReadClip>& clips) {
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        const Read& r = *c.read;
        fprintf(out, "R%d\t%s\t%u\t", (int)i, r.name, c.sloc + 1);
        const char* bases = r.getBases();
        for (int o = c.soff; o < c.eoff; ++o) fputc(bases[o], out);
        const uint8_t* q = r.getQuals();
        // A first quality of 0xff is BAM's mark for missing qualities, so the column is then
        // omitted.
        if (q && r.len > 0 && q[0] != 0xff) {
            buffer.resize((size_t)(c.eoff - c.soff + c.lpad + c.rpad));
            const uint8_t* eff = Read::clipGetQuals(buffer.data(), c);
            const int skip = eff == q + c.soff ? 0 : c.lpad;
            fputc('\t', out);
            for (int o = 0; o < c.eoff - c.soff; ++o) fputc(eff[skip + o] + 33, out);
        }
        fputc('\n', out);
    }
}

void Haplotyper::Engine::accumulateRefConfidence(Locus from, Locus to, Locus base, Locus refEnd,
                                                 const std::vector<ReadClip>& clips, int minQual, int maxIndel) {
    refconf::LikelihoodRows rows;
    rows.byQual = table->rows;
    rows.indel = table->indel;
    rows.ploidy = ploidy;
    refconf::ClipSelection select;
    // The lambda captures nothing so that it converts to a plain function pointer; the engine
    // travels through ctx.
    select.column = [](const void* self, const Read* r) {
        return static_cast<const Haplotyper::Engine*>(self)->sampleColumn(r);
    };
    select.ctx = this;
    select.minMapQual = min_map_qual;
    select.readSkipMask = read_skip_mask;
    refconf::SiteTarget target;
    target.likelihoods = siteLikelihoods;
    target.rowStride = (size_t)siteStride();
    // Samples are spaced by the arrays' capacity, not by the number of positions in use.
    target.sampleStride = (size_t)siteCapacity * target.rowStride;
    target.depths = siteDepths;
    target.extents = siteExtents;
    refconf::RefConfScratch scratch;
    const char* ref = refBases.data() + (base - refStart);
    refconf::accumulateClips(from, to, base, refEnd, ref, clips, minQual, maxIndel, rows, select, target, scratch);
}

void Haplotyper::Engine::calcInactivePiece(Locus start, Locus end) {
    const char* contig = ctx->contig->name;
    const int64_t length = ctx->contig->length;
    int64_t ps = start, pe = end;
    const int64_t ext = region_extension;
    // 64-bit arithmetic keeps the subtraction from wrapping near the contig's start: start 50 with
    // extension 100 gives -50, clamped to 0.
    if (ext >= 0) {
        ps = std::max<int64_t>(0, ps - ext);
        pe = std::min<int64_t>(length, pe + ext);
    } else {
        ps = std::min<int64_t>(length, ps - ext);
        pe = std::max<int64_t>(0, pe + ext);
    }
    Interval padded;
    padded.contig = contig;
    padded.start = (Locus)ps;
    padded.end = (Locus)pe;
    // A negative extension narrows the window below the piece, but the piece's own reference bases are still
    // needed for its blocks: fetch over both.
    Interval fetched = padded;
    fetched.start = std::min(start, padded.start);
    fetched.end = std::max(end, padded.end);
    std::list<Read*> reads;
    if (!fetchRegion(fetched, reads) || refStart > start) return;
    if (end > refEnd) end = refEnd;

    std::vector<ReadClip> clips;
    // A negative extension can leave no window: 100 to 120 with -15 gives 115 to 105. The clips
    // then stay empty and the piece is reported without evidence.
    if (padded.start < padded.end) {
        static TimerStats* timer = getTimer("clip_region");
        ScopedTimer t(timer);
        makeReadClips(padded.start, padded.end, (uint8_t)min_base_qual, reads, clips, (int)clip_flags);
        linkOverlappingMates(clips, 20, 0, 255);
    }

    // Declared outside the branch so that the lock, once taken, is held until the function
    // returns.
    std::unique_lock<std::mutex> debugLock;
    const int dbg = Haplotyper::debugFlagsFor(contig, padded.start, padded.end);
    if (dbg >= 1) {
        debugLock = std::unique_lock<std::mutex>(Haplotyper::debugMutex);
        fprintf(stderr, "@%s:%u-%u ", contig, start + 1, end);
        fprintf(stderr, "%s:%u-%u\n", contig, padded.start + 1, padded.end);
        if (dbg & 2) printClipsDebug(stderr, clips);
    }

    const uint32_t n = end > start ? end - start : 0;
    {
        static TimerStats* timer = getTimer("calc_inactive");
        ScopedTimer t(timer);
        resetSiteArrays(n);
        // Row 0 is the piece's first position. The reference window stops at the fetched bases,
        // and the outer max keeps its length from going negative when the padded window ends
        // before the piece starts.
        accumulateRefConfidence(start, end, start, std::max(start, std::min(padded.end, refEnd)), clips, 6, 10);
    }

    if (n > 0) addReferenceSites(start, end, refBases.data() + (start - refStart), siteDepths, siteLikelihoods, ploidy);
}
