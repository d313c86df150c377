// The engine of the gene-edit evaluator: locus collection in blocks behind the walker, active regions cut into
// chunks whose candidates become VCF records, and the evaluation of this piece's targets.
#include "algo/genoediting/GeneEditEvaluator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "algo/annotator/Annotator.h"
#include "base/Exception.h"
#include "base/ProcessInfo.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/RegionSpec.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VariantContext.h"

namespace {

void geCheck(bool ok, const char* condition) {
    if (!ok) throw RuntimeError(condition);
}

std::string regionText(const char* contig, uint32_t start, uint32_t end) {
    RegionSpec r;
    r.contig = contig;
    r.start = start;
    r.end = end;
    return r.toString();
}

}  // namespace

// Each engine gets its own copy of the evidence writer, so the buffered records are not shared
// between walker threads. d_ is how far the loci stay behind the walker and how far the piece is
// extended on both sides: the larger of the region margin and the profile's propagation width.
GeneEditEvaluator::Engine::Engine(const AlgoContext& ctx, GeneEditEvaluator& a)
    : VariantCallAlgo::Engine(ctx, a),
      algo(&a),
      param(&a.param),
      targets(&a.targets_by_contig),
      bam_output(a.bam_output),
      profile(50, 17, 1e-5) {
    if (a.evidence) evidence.reset(new HapBamWriter(*a.evidence));
    perSample_.resize(samples->size());
    d_ = (uint32_t)std::max(param->region_ext + param->max_event_len, profile.propagationWidth());
}

// The two records are owned here until done() hands them to the result and clears the pointers;
// this frees them when the piece ends early.
GeneEditEvaluator::Engine::~Engine() {
    if (first_) bam_destroy(first_);
    if (last_) bam_destroy(last_);
}

// Gives -1 for a read whose sample number is negative or beyond the index. Callers have to test
// this before they use the slot as an array index.
int GeneEditEvaluator::Engine::slotOf(const Read* r) const {
    const int sn = readSampleNumber(r);
    if (sn < 0 || (size_t)sn >= sampleIndex->size()) return -1;
    return (*sampleIndex)[(size_t)sn];
}

// Clears the list first, so an empty range or a piece without reads yields an empty list. What
// remains has a valid slot and enough mapping quality, which lets execLoci index its depths by
// slot without a further test.
void GeneEditEvaluator::Engine::fetch(Locus from, Locus to, std::list<Read*>& out) const {
    out.clear();
    if (!ctx->reads || from >= to) return;
    ctx->reads->getReads(from, to, (int)param->read_flag_mask, out);
    for (auto it = out.begin(); it != out.end();)
        it = slotOf(*it) >= 0 && (*it)->mapq >= param->min_map_qual ? std::next(it) : out.erase(it);
}

// The order matters: the pending targets decide how far the loci must run, the loci decide the
// read range, that range decides the reference window, and the evidence bound needs both the read
// range and the contig length.
void GeneEditEvaluator::Engine::init() {
    VariantCallAlgo::Engine::init();
    const Shard& sh = ctx->shard;
    const std::string contig = sh.contig;
    const uint32_t contigLen = ctx->contig ? (uint32_t)ctx->contig->length : sh.end;
    const RegionSpec* item = sh.source;
    const uint32_t itemStart = item ? item->start : sh.start;
    // The profile begins at the work item, not at the piece, though the first loci may lie before
    // it; execLoci skips what is below profile.start.
    profile.reset(itemStart);

    // The targets this piece evaluates: those that start in it, and those that start before its work item but
    // reach into it, when the work item is the first one they reach.
    pending_.clear();
    nextPending_ = 0;
    uint64_t want = (uint64_t)sh.end + d_;
    auto tf = targets->find(contig);
    if (tf != targets->end()) {
        for (const IntervalList::Target& t : tf->second) {
            // `at` is the position that decides which piece owns the target: its start, or the
            // item's start when the target begins before the item.
            uint32_t at = t.start;
            if (item && t.start < item->start) {
                if (t.end <= item->start) continue;
                bool earlier = false;
                if (ctx->work_list) {
                    for (const RegionSpec& w : *ctx->work_list) {
                        // The item is recognised by address, so the shard's source has to point
                        // into the work list itself.
                        if (&w == item) break;
                        if (w.contig && strcmp(w.contig, sh.contig) == 0 && w.start < t.end && t.start < w.end)
                            earlier = true;
                    }
                }
                // With items 100 to 200 and 300 to 400, a target from 150 to 350 belongs to the
                // first, by its start. For the second item the earlier overlap is found and the
                // target is skipped, so it is evaluated once.
                if (earlier) continue;
                at = item->start;
            }
            if (at < sh.start || at >= sh.end) continue;
            pending_.push_back(t);
            // evaluateReady waits for the loci up to two past the target's end, so the loci must
            // be planned that far, even beyond the piece.
            want = std::max<uint64_t>(want, (uint64_t)t.end + 2);
        }
    }

    const uint32_t reach = kLociMargin + (uint32_t)param->max_event_len;
    cursor_ = sh.start > d_ ? sh.start - d_ : 0;
    lociEnd_ = (uint32_t)std::min<uint64_t>(want, contigLen);
    if (lociEnd_ < cursor_) lociEnd_ = cursor_;
    // The read range is wider than the loci by the same reach that execLoci adds on both sides
    // when it fetches; a smaller range would lose evidence at the edges.
    start = cursor_ > reach ? cursor_ - reach : 0;
    end = (Locus)std::min<uint64_t>((uint64_t)lociEnd_ + reach, UINT32_MAX);
    winStart_ = start;

    {
        static TimerStats* const fetchRefTimer = getTimer("fetch_ref");
        ScopedTimer t(fetchRefTimer);
        refStart = start > d_ ? start - d_ : 0;
        refEnd = (Locus)std::min<uint64_t>((uint64_t)end + d_, contigLen);
        // A reference fetch may return fewer bases than asked. refEnd is then pulled back to what
        // arrived, so that refEnd - refStart stays equal to refBases.size(), on which every
        // reference lookup relies.
        refBases.assign(refEnd > refStart ? refEnd - refStart : 0, 0);
        int n = refEnd > refStart ? ctx->reference->fetch(sh.contig, refStart, refEnd, refBases.data()) : 0;
        if (n < 0) n = 0;
        if (param->debug) geCheck(n == (int)(refEnd - refStart), "n == (int)(refwe-refws)");
        refEnd = refStart + (Locus)n;
        refBases.resize((size_t)n);
        // Loci without reference are dropped, but lociEnd_ never falls below cursor_, so runLoci
        // sees an empty range and not a negative one.
        if (lociEnd_ > refEnd) lociEnd_ = std::max(cursor_, refEnd);
    }
    if (evidence) {
        const bool bamSuffix = bam_output.size() >= 4 && bam_output.compare(bam_output.size() - 4, 4, ".bam") == 0;
        pieceBam = tempfile(bam_output, bamSuffix ? 4 : 0);
        stream_ = algo->streamEvidence;
        if (stream_) {
            // Records only, with their index data: the merger appends the compressed blocks as they are.
            std::unique_ptr<ReadWriter> w(newReadWriter(pieceBam, nullptr, evidence->options, "bam"));
            try {
                w->open(pieceBam.c_str(), evidence->header, 0, 1);
            } catch (const RuntimeError& e) {
                throw RuntimeError(formatError("Failed to write to %s: %s\n", pieceBam.c_str(), e.what()));
            }
            if (ctx->coop && ctx->coop->thread_count() > 1) w->setThreadCoop(ctx->coop);
            // The old writer is deleted before it is replaced. evidence->writer and chunkWriter_
            // then name the same object, and done() clears both together.
            delete evidence->writer;
            evidence->writer = chunkWriter_ = w.release();
            // Later pieces' records are reads over their targets: one that starts before the first later
            // target's start covers it. That start is cut to the reads this piece's cache is sure to hold.
            boundAt_ = UINT64_MAX;
            if (tf != targets->end())
                for (const IntervalList::Target& t : tf->second)
                    if (t.start >= sh.end) {
                        // The first match is taken as the nearest later target, which needs the
                        // contig's targets in ascending start order. UINT64_MAX means that no
                        // target follows.
                        boundAt_ = t.start;
                        break;
                    }
            if (boundAt_ != UINT64_MAX)
                boundAt_ = std::max<uint64_t>(sh.end, std::min<uint64_t>({boundAt_, (uint64_t)end, (uint64_t)contigLen}));
        } else {
            // The piece file is read once more by the merge at close: stored blocks cost neither the engine a
            // compression nor the merge an inflation.
            evidence->options["bam_compression"] = "0";
            evidence->open(pieceBam.c_str());
        }
    }
    candidates.clear();
    target_summaries.clear();
}

void GeneEditEvaluator::Engine::runLoci(Locus limit, bool last) {
    // Batches of at least kBatch loci keep the evidence margins a small share of the work; below the step
    // length, so that each step collects its loci and the reads behind the walker are let go (at deep coverage
    // the held reads are nearly all of the memory).
    constexpr uint32_t kBatch = 512;
    // With cursor_ at 1000 a limit of 1400 gives 400 loci, too few, and the call returns; the next
    // limit of 1600 then runs 1000 to 1600 at once. With `last` set any non-empty remainder runs.
    limit = std::min(limit, lociEnd_);
    if (limit <= cursor_ || (!last && limit - cursor_ < kBatch)) return;
    static TimerStats* const lociTimer = getTimer("loci");
    ScopedTimer t(lociTimer);
    try {
        execLoci(cursor_, limit);
    } catch (...) {
        fprintf(stderr, "Got exception when execLoci %s:%d-%d\n", ctx->shard.contig, (int)cursor_, (int)limit);
        throw;
    }
    // Moved only after execLoci succeeded, so everything below cursor_ has its candidates and
    // activity.
    cursor_ = limit;
}

void GeneEditEvaluator::Engine::exec(Locus a, Locus b) {
    const Shard& sh = ctx->shard;
    if (param->debug > 2) {
        std::list<Read*> all;
        if (ctx->reads) ctx->reads->getAll(0, all);
        fprintf(stderr, "GeneEditEvaluator::Engine::exec start %s:%d-%d start=%d reads %d, peakmem=%d\n", sh.contig,
                (int)a, (int)b, (int)winStart_, (int)all.size(), (int)(getPeakMemory() >> 20));
    }
    const bool last = b >= sh.end;
    // Remembered for evaluateReady, which passes it to evidenceBound as the position up to which
    // reads are loaded.
    stepEnd_ = b;
    // Loci stay d_ behind the walker: with d_ at 300 a step ending at 5000 runs the loci up to
    // 4700. The regions come next because they need the new activity, and the targets after them.
    runLoci(last ? lociEnd_ : (b > d_ ? b - d_ : 0), last);
    execRegion(false);
    evaluateReady(false);
    const uint32_t M = (uint32_t)(param->region_ext + param->max_event_len);
    uint32_t keep = winStart_ > M ? winStart_ - M : 0;
    // A waiting target may need candidates that the regions are done with, as far back as M before
    // its start. Looking at the next target alone is enough while the pending ones ascend by
    // start.
    if (nextPending_ < pending_.size()) {
        const uint32_t ts = pending_[nextPending_].start;
        keep = std::min(keep, ts > M ? ts - M : 0);
    }
    purge(keep);
    // The reads still needed: those of the next batch of loci, of loci not written yet and of the next target.
    const uint32_t reach = kLociMargin + (uint32_t)param->max_event_len;
    // Collects the smallest position that anything still needs; a value set too high would let go
    // of reads that a later fetch asks for.
    Locus need = std::min<Locus>(winStart_, cursor_ > reach ? cursor_ - reach : 0);
    if (nextPending_ < pending_.size()) need = std::min<Locus>(need, pending_[nextPending_].start);
    // The streamed evidence's bound looks at the reads over the first later target: those are kept.
    if (stream_) need = std::min<Locus>(need, sh.end);
    // start only moves forward.
    start = std::max(start, need);
    if (param->debug > 9)
        fprintf(stderr, "GeneEditEvaluator::Engine::exec end %s:%d-%d start=%d\n", sh.contig, (int)a, (int)b,
                (int)winStart_);
}

void GeneEditEvaluator::Engine::purge(Locus below) {
    while (!candidates.empty() && candidates.begin()->first < below) candidates.erase(candidates.begin());
}

void GeneEditEvaluator::Engine::execRegion(bool ending) {
    (void)ending;
    static TimerStats* const regionTimer = getTimer("region");
    ScopedTimer timer(regionTimer);
    const Shard& sh = ctx->shard;
    const RegionSpec* item = sh.source;
    const uint32_t itemStart = item ? item->start : sh.start;
    const uint32_t itemEnd = item ? item->end : sh.end;
    uint32_t rs, re;
    std::vector<std::pair<uint32_t, uint32_t>> regions;
    while (profile.popRegion(rs, re, 50, 200)) regions.emplace_back(rs, re);
    // Reads the value left by the popRegion call that returned false and ended the loop, not the
    // end of the last region taken; winStart_ is derived from it below.
    const uint32_t lastBound = re;
    for (const auto& [s0, e0] : regions) {
        // Regions are cut to the work item here. The cut to the piece comes later, in
        // execRegion_saveVariants.
        const uint32_t s = std::max(s0, itemStart), e = std::min(e0, itemEnd);
        // A region from 1000 to 1450 gives chunks 1000 to 1200, 1200 to 1400 and 1400 to 1450. The
        // sum is taken in 64 bits so that it cannot wrap near the top of the range.
        for (uint32_t cs = s; cs < e;) {
            const uint32_t ce = (uint32_t)std::min<uint64_t>((uint64_t)cs + 200, e);
            IntervalList::Target chunk;
            chunk.contig = sh.contig;
            chunk.start = cs;
            chunk.end = ce;
            chunk.strand = 0;
            chunk.name = regionText(sh.contig, cs, ce);
            try {
                double t0 = 0;
                if (param->debug > 1) {
                    t0 = getWallTime();
                    fprintf(stderr, "GeneEditEvaluator::Engine::execRegion %s %s %c start=%d, peakmem=%d\n",
                            chunk.name.c_str(), chunk.name.c_str(), ' ', (int)winStart_, (int)(getPeakMemory() >> 20));
                }
                execRegion_saveVariants(chunk);
                if (param->debug > 1)
                    fprintf(stderr, "GeneEditEvaluator::Engine::execRegion end, elapsed %.1fs\n", getWallTime() - t0);
            } catch (...) {
                fprintf(stderr, "Got exception for region %s\n", chunk.name.c_str());
                throw;
            }
            cs = ce;
        }
    }
    const uint32_t M = (uint32_t)(param->region_ext + param->max_event_len);
    const uint32_t ws = lastBound > M ? lastBound - M : 0;
    // The window never moves back, and the value UINT32_MAX leaves it where it was.
    if (ws > winStart_ && lastBound != UINT32_MAX) winStart_ = ws;
}

// Takes the pending targets in order and stops at the first one whose loci are not complete, so
// the summaries keep the target order. With `ending` set nothing is waited for.
void GeneEditEvaluator::Engine::evaluateReady(bool ending) {
    while (nextPending_ < pending_.size()) {
        const IntervalList::Target& t = pending_[nextPending_];
        // The pass below uses an end one past the listed one and reads candidates up to and
        // including that locus. A target ending at 500 thus needs locus 501, which is there once
        // cursor_ has reached 502.
        if (!ending && (uint64_t)cursor_ < (uint64_t)t.end + 2) break;
        IntervalList::Target copy = t;
        copy.end = t.end + 1;
        const std::string text = regionText(t.contig, t.start, t.end);
        try {
            double t0 = 0;
            if (param->debug > 1) {
                t0 = getWallTime();
                fprintf(stderr, "GeneEditEvaluator::Engine::execRegion %s %s %c start=%d, peakmem=%d\n", text.c_str(),
                        t.name.c_str(), 'f', (int)winStart_, (int)(getPeakMemory() >> 20));
            }
            execRegion_calcMetric(copy);
            if (param->debug > 1)
                fprintf(stderr, "GeneEditEvaluator::Engine::execRegion end, elapsed %.1fs\n", getWallTime() - t0);
        } catch (...) {
            fprintf(stderr, "Got exception for region %s\n", text.c_str());
            throw;
        }
        ++nextPending_;
        if (evidence) {
            // Later records belong to later targets: none starts before the next target or the reads over it.
            int limit = INT32_MAX;
            if (nextPending_ < pending_.size()) {
                // Records are released only below the next target's start, or below the lowest
                // start of the reads over its first base, since those reads may still be added.
                const uint32_t ts = pending_[nextPending_].start;
                limit = (int)std::min<uint32_t>(ts, INT32_MAX);
                std::list<Read*> over;
                if (ctx->reads) ctx->reads->getReads(ts, ts + 1, 0, over, 0);
                for (const Read* r : over) limit = std::min<int>(limit, (int)r->pos);
            }
            if (stream_)
                flushEvidence(std::min<int64_t>(limit, evidenceBound(ending ? UINT64_MAX : stepEnd_)));
            else
                evidence->flushBefore(limit);
        }
    }
}

// First brings the piece to its end in the same order as a step: the remaining loci, the flushed
// profile, the regions, the targets. Only then are the VCF part and the evidence collected into
// the result.
Algo::Result* GeneEditEvaluator::Engine::done() {
    const RegionSpec* item = ctx->shard.source;
    uint32_t itemEnd = item ? item->end : ctx->shard.end;
    if (ctx->contig) itemEnd = std::min<uint32_t>(itemEnd, (uint32_t)ctx->contig->length);
    runLoci(lociEnd_, true);
    profile.flush(std::max(itemEnd, lociEnd_));
    execRegion(true);
    evaluateReady(true);
    std::unique_ptr<Result> r(new Result());
    r->vcf = dynamic_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done());
    if (evidence && evidence->writer && stream_) {
        r->bound = evidenceBound(UINT64_MAX);
        // Records below the bound go to the chunk file; the others stay pending and travel as the
        // tail, so that they can still be ordered against those of later pieces.
        flushEvidence(r->bound);
        std::unique_ptr<ReadWriter> w(evidence->writer);
        // The writer is held by `w` from here on, so both pointers are cleared before close() can
        // fail and throw.
        evidence->writer = chunkWriter_ = nullptr;
        if (w->close() < 0)
            throw RuntimeError(formatError("Failed to write to %s: %s\n", w->openedPath.c_str(), w->errorText()));
        r->chunk.reset(new ParallelReadWriter::Result(w->openedPath, w->takeData()));
        r->first = first_;
        // With a single record written last_ is still null, and first and last then name the same
        // record.
        r->last = last_ ? last_ : first_;
        first_ = last_ = nullptr;
        r->tail.swap(evidence->pending);
        // The pending records form a heap, which is not a sorted sequence, so the tail is sorted
        // explicitly.
        std::sort(r->tail.begin(), r->tail.end(), HapBamWriter::recordLess);
        auto tid = algo->evidenceTid.find(ctx->shard.contig);
        r->tid = tid != algo->evidenceTid.end() ? tid->second : -1;
    } else if (evidence && evidence->writer) {
        evidence->close();
        r->bamPath = pieceBam;
    }
    r->target_summaries.swap(target_summaries);
    candidates.clear();
    return r.release();
}

// Finds the position below which no later piece can add an evidence record. Without a later target
// there is no limit at all.
int64_t GeneEditEvaluator::Engine::evidenceBound(uint64_t loaded) const {
    if (boundAt_ == UINT64_MAX) return INT64_MAX;
    const uint64_t at = boundAt_;
    // Reads that start below `loaded` are in the cache; those over `at` are still held (start stays below it).
    int64_t bound = (int64_t)std::min(at, loaded);
    if (ctx->reads) {
        std::list<Read*> over;
        ctx->reads->getReads(bound > 0 ? (Locus)(bound - 1) : 0, (Locus)(at + 1), 0, over, 0);
        for (const Read* r : over)
            if (r->end > at || r->pos >= at) bound = std::min<int64_t>(bound, r->pos);
    }
    return bound;
}

// Pops records in ascending order while they start strictly below the limit. The comparator is
// reversed because the standard heap keeps its largest element in front and the smallest is wanted
// here.
void GeneEditEvaluator::Engine::flushEvidence(int64_t limit) {
    std::vector<bam1_t*>& pending = evidence->pending;
    auto after = [](const bam1_t* a, const bam1_t* b) { return HapBamWriter::recordLess(b, a); };
    while (!pending.empty() && pending.front()->core.pos < limit) {
        std::pop_heap(pending.begin(), pending.end(), after);
        // The guard owns the record from the moment it leaves the heap, so a failed write does not
        // leak it.
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(pending.back(), bam_destroy);
        pending.pop_back();
        if (chunkWriter_->write(b.get()) < 0)
            throw RuntimeError(formatError("Failed to write to %s: %s\n", chunkWriter_->openedPath.c_str(),
                                           chunkWriter_->errorText()));
        // The first and the latest written record are kept and those between are freed: after
        // records 1, 2 and 3, first_ is 1 and last_ is 3.
        if (!first_) {
            first_ = b.release();
        } else {
            if (last_) bam_destroy(last_);
            last_ = b.release();
        }
    }
}

// ---- candidates per locus -----------------------------------------------------------------------------------

void GeneEditEvaluator::Engine::execLoci(Locus s, Locus e) {
    static TimerStats* const fetchTimer = getTimer("fetch");
    static TimerStats* const snpTimer = getTimer("loci_snp_indel");
    static TimerStats* const sclTimer = getTimer("loci_scl");
    static TimerStats* const filterTimer = getTimer("loci_filter");
    static TimerStats* const activeTimer = getTimer("loci_active");
    static TimerStats* const purgeTimer = getTimer("loci_purge");
    if (e <= s) return;
    const Param& P = *param;
    const uint32_t mel = (uint32_t)P.max_event_len;
    // The evidence stretch [s2, e2): clips explained by alleles up to max_event_len away and the depths they
    // spread stay inside it for the loci of [s, e).
    const Locus s2 = s > kLociMargin ? s - kLociMargin : 0;
    // The right margin stops at the loaded reference, but e2 never falls below e, so the loci
    // asked for are always inside the evidence stretch.
    const Locus e2 = std::max<Locus>(e, std::min<Locus>(e + kLociMargin, refEnd));
    const Locus sExt = s2 > mel ? s2 - mel : 0;
    const Locus eExt = std::min<Locus>(e2 + mel, refEnd);
    if (P.debug > 9)
        fprintf(stderr, "GeneEditEvaluator::Engine::execLoci %d-%d ext %d-%d start\n", (int)s, (int)e, (int)sExt,
                (int)eExt);
    std::list<Read*> list;
    {
        ScopedTimer t(fetchTimer);
        fetch(sExt, std::max(eExt, e2), list);
    }
    // The vectors share one index: reads[i], slots[i] and the fragment bounds all describe the
    // same read.
    std::vector<const Read*> reads(list.begin(), list.end());
    std::vector<int> slots(reads.size());
    for (size_t i = 0; i < reads.size(); ++i) slots[i] = slotOf(reads[i]);
    const uint32_t span = e2 - s2;
    // One flat array with two counters per locus, at (p - s2) * 2 + slot. With s2 at 900, locus
    // 905 of the control is entry 11.
    std::vector<int> depth(2 * (size_t)span, 0);
    CandidateTable local;
    const char* refw = refBases.data();
    auto refIn = [&](int64_t p) { return p >= (int64_t)refStart && p < (int64_t)refEnd; };
    // Positions outside the loaded window read as N, so lookups near the edges stay inside
    // refBases.
    auto refAt = [&](int64_t p) { return refIn(p) ? refw[p - (int64_t)refStart] : 'N'; };
    auto refText = [&](int64_t p, int64_t n) {
        std::string out;
        for (int64_t k = 0; k < n; ++k) out.push_back(refAt(p + k));
        return out;
    };
    // Cuts the range to the evidence stretch first, so callers may pass ranges that reach over
    // either edge.
    auto addDepth = [&](int64_t from, int64_t to, int c) {
        from = std::max<int64_t>(from, s2);
        to = std::min<int64_t>(to, e2);
        for (int64_t k = from; k < to; ++k) depth[(size_t)(k - s2) * 2 + (size_t)c] += 1;
    };
    // Adds the read to the candidate but leaves the depth alone. Each caller has to count the
    // depth as well, or alt_cnt could exceed the depth, which the debug checks further down
    // reject.
    auto support = [&](uint32_t locus, LocusCandidates& at, const Variant& v, size_t i) {
        CandidateInfo& ci = at[v];
        ci.addRead(reads[i], slots[i]);
        if (P.debug > 9)
            fprintf(stderr, "Loc %d %s add read support %s/%d\n", (int)locus, v.text().c_str(),
                    reads[i]->name ? reads[i]->name : "", (reads[i]->flag & 0x80) ? 1 : 0);
    };
    static const std::string kNonRef(1, (char)kNonRefAlleleCode);

    // Fragment bounds: bases sequenced beyond the fragment (adapter read-through) are not evidence.
    std::vector<uint32_t> fragStart(reads.size(), 0), fragEnd(reads.size(), UINT32_MAX);
    for (size_t i = 0; i < reads.size(); ++i) {
        const Read* r = reads[i];
        // Uses the SAM flag bits: paired, with neither the read nor its mate unmapped. Bounds are
        // set only for pairs on opposite strands with a non-zero template length.
        const bool paired = (r->flag & 1) && !(r->flag & 4) && !(r->flag & 8);
        const bool opposite = ((r->flag & 0x10) != 0) != ((r->flag & 0x20) != 0);
        if (!paired || !opposite || r->isize == 0) continue;
        if (r->flag & 0x10) {
            // A reverse read over 90 to 190 whose mate starts at 120 gets fragStart 120, and its
            // bases before that are not counted.
            if ((uint64_t)r->mpos + 1 < r->end) fragStart[i] = r->mpos;
        } else if ((int64_t)r->mpos + (int64_t)r->isize >= (int64_t)r->pos) {
            // A forward read at 100 with template length 80 gets fragEnd 180, so its bases from
            // 180 on are not counted.
            fragEnd[i] = (uint32_t)std::min<int64_t>((int64_t)r->pos + std::llabs((long long)r->isize), UINT32_MAX);
        }
    }

    {
        ScopedTimer t(snpTimer);
        for (size_t i = 0; i < reads.size(); ++i) {
            const Read* r = reads[i];
            // Leaving the loop, rather than skipping the read, relies on the reads coming in
            // ascending start order.
            if (r->pos >= e2) break;
            const int c = slots[i];
            const char* bases = r->getBases();
            const uint8_t* quals = r->getQuals();
            const uint32_t ws = std::max<uint32_t>(s2, fragStart[i]);
            const uint32_t we = std::min<uint32_t>(r->end, fragEnd[i]);
            if (ws >= we) continue;
            ReadBlock blk;
            r->initBlocks(blk, ws, we, BLOCK_MATCH | BLOCK_INS | BLOCK_DEL);
            while (r->nextBlock(blk)) {
                if (blk.kind == BLOCK_MATCH) {
                    const Locus j0 = blk.rstart;
                    if (j0 < s2) continue;
                    if (j0 >= e2) break;
                    const Locus stop = std::min<Locus>(blk.rend, e2);
                    int o = blk.qstart;
                    for (Locus j = j0; j < stop; ++j, ++o) {
                        // A base of low quality counts neither as support nor as depth, so it does
                        // not dilute the allele fraction. `o` still advances with `j`.
                        if (quals[o] < P.min_base_qual) continue;
                        depth[(size_t)(j - s2) * 2 + (size_t)c] += 1;
                        const char rb = refAt(j);
                        if (bases[o] != rb) support(j, local[j], Variant{std::string(1, rb), std::string(1, bases[o])}, i);
                    }
                } else {
                    // Indels are keyed by the reference base before them. For an event at
                    // reference position 0 this gives -1, which the next test skips.
                    const int64_t a = (int64_t)blk.rstart - 1;
                    if (a < (int64_t)s2) continue;
                    if (a >= (int64_t)e2) break;
                    if (blk.kind == BLOCK_INS) {
                        // Counts the anchor even if its own base had too low a quality for the
                        // match branch, so that the depth covers the support added next.
                        addDepth(a, a + 1, c);
                        support((uint32_t)a, local[(uint32_t)a],
                                Variant{std::string(), std::string(bases + blk.qstart, (size_t)(blk.qend - blk.qstart))}, i);
                    } else {
                        const int64_t L = (int64_t)(blk.rend - blk.rstart + blk.cutEnd);
                        // The depth covers the anchor and the deleted bases: three bases deleted
                        // from 120 on are keyed at 119 and add to 119 through 122.
                        addDepth(a, a + 1 + L, c);
                        // A deletion longer than max_event_len, or one that runs past the loaded
                        // reference, is recorded as <NON_REF> because its REF text is not spelled
                        // out.
                        if (L <= P.max_event_len && a + 1 + L <= (int64_t)refEnd)
                            support((uint32_t)a, local[(uint32_t)a], Variant{refText(a + 1, L), std::string()}, i);
                        else
                            support((uint32_t)a, local[(uint32_t)a], Variant{std::string(1, refAt(a + 1)), kNonRef}, i);
                    }
                }
            }
        }
    }

    {
        // Has to run after the loop above has seen every read, since a clip is compared with the
        // alleles that other reads spelled out in `local`.
        ScopedTimer t(sclTimer);
        // The reference start of a candidate's REF allele at locus a: a deletion's begins after the anchor.
        auto refBegin = [](uint32_t a, const Variant& v) { return (int64_t)a + (v.alt.empty() ? 1 : 0); };
        for (size_t i = 0; i < reads.size(); ++i) {
            const Read* r = reads[i];
            const int c = slots[i];
            const char* bases = r->getBases();
            ReadBlock blk;
            r->initBlocks(blk, r->pos, r->end, BLOCK_SOFTCLIP);
            while (r->nextBlock(blk)) {
                const int n = blk.qend - blk.qstart;
                // An aligned block before the clip makes it trailing, one only after it makes it
                // leading. A read with neither is left alone.
                const bool before = blk.prevKind != 0 && blk.prevKind != BLOCK_SOFTCLIP;
                const bool after = blk.nextKind != 0 && blk.nextKind != BLOCK_SOFTCLIP;
                if (!before && !after) break;
                const int64_t a = (int64_t)blk.rstart - 1;
                if (a < (int64_t)s2) continue;
                if (a >= (int64_t)e2) break;
                if (n < P.min_clip_len) continue;
                const bool trailing = before;
                // A leading clip at or before the fragment's start, or a trailing one at or past
                // its end, lies outside the fragment and supports nothing.
                if (!trailing && r->pos <= fragStart[i]) continue;
                if (trailing && fragEnd[i] != UINT32_MAX && r->end >= fragEnd[i]) continue;
                const std::string clip(bases + blk.qstart, (size_t)n);
                bool matched = false;
                auto at = local.find((uint32_t)a);
                if (trailing) {
                    if (at != local.end())
                        for (auto& [v, ci] : at->second) {
                            // A read that stops inside an insertion shows only its first bases:
                            // the clip "ACG" supports an inserted "ACGTT". The break gives the
                            // clip to one allele only, the first that fits.
                            if (!v.isNonRef() && v.alt.size() >= (size_t)n && v.alt.compare(0, (size_t)n, clip) == 0) {
                                support((uint32_t)a, at->second, v, i);
                                addDepth(a, a + 1, c);
                                matched = true;
                                break;
                            }
                            // The clip may also continue in the reference behind the deleted
                            // bases. With five bases deleted after anchor 100, a clip of ten is
                            // compared with 106 to 115, and the depth grows from 100 through 115.
                            const int64_t L = (int64_t)v.ref.size();
                            if (L > 0 && (int64_t)refEnd >= a + 1 + L + n &&
                                refText(refBegin((uint32_t)a, v) + L, n) == clip) {
                                support((uint32_t)a, at->second, v, i);
                                addDepth(a, a + 1 + L + n, c);
                                matched = true;
                                break;
                            }
                        }
                } else {
                    if (at != local.end())
                        for (auto& [v, ci] : at->second)
                            if (!v.isNonRef() && v.alt.size() >= (size_t)n &&
                                v.alt.compare(v.alt.size() - (size_t)n, (size_t)n, clip) == 0) {
                                support((uint32_t)a, at->second, v, i);
                                addDepth(a, a + 1, c);
                                matched = true;
                                break;
                            }
                    if (!matched) {
                        // A leading clip sits at the far end of a deletion while the candidate is
                        // keyed at its near end, so anchors up to max_event_len back are tried,
                        // though not below the evidence stretch.
                        const int64_t lo = std::max<int64_t>(std::max<int64_t>(a - P.max_event_len, 0), s2);
                        for (auto w = local.lower_bound((uint32_t)lo); w != local.end() && (int64_t)w->first < a && !matched;
                             ++w) {
                            for (auto& [v, ci] : w->second) {
                                const int64_t L = (int64_t)v.ref.size();
                                const int64_t rb = refBegin(w->first, v);
                                // The deletion has to end exactly at `a`. With anchor 100 and five
                                // bases deleted, `a` is 105, and a clip of ten is compared with
                                // reference 91 to 100.
                                if ((int64_t)w->first + L == a && (int64_t)w->first + 1 >= (int64_t)refStart + n &&
                                    rb - n >= (int64_t)refStart && refText(rb - n, n) == clip) {
                                    support(w->first, w->second, v, i);
                                    addDepth((int64_t)w->first + 1 - n, (int64_t)w->first + 1, c);
                                    matched = true;
                                    break;
                                }
                            }
                        }
                    }
                }
                // A clip that no known allele explains still shows that the read leaves the
                // reference, so it is kept as <NON_REF> support at the junction.
                if (!matched) {
                    support((uint32_t)a, local[(uint32_t)a], Variant{std::string(1, refAt(a)), kNonRef}, i);
                    addDepth(a, a + 1, c);
                }
            }
        }
    }

    const bool mock = algo->hasMock();
    {
        ScopedTimer t(filterTimer);
        const GeneEditThresholds th = P.thresholds();
        // Only loci in [s, e) are judged. Those in the margins lack part of their evidence and
        // serve only to explain clips.
        for (auto it = local.lower_bound(s); it != local.end() && it->first < e; ++it) {
            for (auto& [v, ci] : it->second) {
                // Brings the hashes into the ascending, repeat-free form that the metrics' merges
                // and set differences need.
                for (HashSet& h : ci.read_hashes) {
                    std::sort(h.begin(), h.end());
                    h.erase(std::unique(h.begin(), h.end()), h.end());
                }
                ci.alt_cnt[0] = ci.alt_cnt[1] = 0;
                // alt_cnt is counted from the support entries, not from the hash sets, and is
                // compared with a depth that is likewise counted per read.
                for (const SupportRead& sr : ci.reads) ci.alt_cnt[sr.slot] += 1;
                ci.depth[0] = depth[(size_t)(it->first - s2) * 2];
                ci.depth[1] = depth[(size_t)(it->first - s2) * 2 + 1];
                if (P.debug) {
                    geCheck(ci.depth[0] >= ci.alt_cnt[0], "vi.depth[0] >= vi.alt_cnt[0]");
                    geCheck(ci.depth[1] >= ci.alt_cnt[1], "vi.depth[1] >= vi.alt_cnt[1]");
                }
                // Also sets ci.pvalue, which the activity below and the PV field of the record
                // use.
                ci.filter = geneEditFilter(ci.alt_cnt, ci.depth, mock, th, &ci.pvalue);
            }
        }
    }

    {
        ScopedTimer t(activeTimer);
        std::vector<double> activity(e - s, 0.0);
        for (auto it = local.lower_bound(s); it != local.end() && it->first < e; ++it) {
            double m = 1.0;
            bool any = false;
            for (auto& [v, ci] : it->second) {
                if (ci.filter == 0) {
                    any = true;
                    m = std::min(m, ci.pvalue);
                }
                // One write per line: the engines of other pieces write theirs at the same time.
                if (P.debug > 1) {
                    char tail[64];
                    if (ci.filter == 0)
                        snprintf(tail, sizeof tail, " update min_pv to %f\n", mock ? m : 0.0);
                    else
                        snprintf(tail, sizeof tail, " filtered by %d\n", ci.filter);
                    fprintf(stderr, "%d %s depth %d,%d alt_cnt %d,%d pv %f%s", (int)it->first, v.text().c_str(),
                            ci.depth[0], ci.depth[1], ci.alt_cnt[0], ci.alt_cnt[1], ci.pvalue, tail);
                }
            }
            // With a control the activity is one minus the smallest p-value that passed: 0.02 and
            // 0.3 give 0.98, and no passing candidate gives 0. Without a control any passing
            // candidate gives 1.
            const double act = mock ? 1.0 - m : (any ? 1.0 : 0.0);
            activity[it->first - s] = act;
            if (P.debug > 1) fprintf(stderr, "Set active loc %d %f by variant\n", (int)it->first + 1, act);
        }
        auto tf = targets->find(ctx->shard.contig);
        if (tf != targets->end())
            for (const IntervalList::Target& tg : tf->second) {
                // Stopping at the first target past the batch needs the targets in ascending start
                // order.
                if (tg.start >= e) break;
                for (uint32_t p = std::max(tg.start, s); p < std::min(tg.end, e); ++p) {
                    // Target bases are fully active whatever the candidates say, which overrides
                    // the value set above.
                    activity[p - s] = 1.0;
                    if (P.debug > 1) fprintf(stderr, "Set active loc %d %f by target\n", (int)p + 1, 1.0);
                }
            }
        // Loci before the profile's start are left out, and the data pointer is moved by the same
        // amount so that values and loci stay aligned.
        const uint32_t from = std::max<uint32_t>(s, profile.start);
        if (from < e) profile.addRange(from, e, activity.data() + (from - s));
    }

    {
        ScopedTimer t(purgeTimer);
        for (auto& [locus, cands] : local) {
            // Margin loci are dropped; the batch that owns them collects them again with its full
            // evidence.
            if (locus < s || locus >= e) continue;
            // Later reads are never followed through these identities once the loci are written.
            candidates.emplace(locus, std::move(cands));
        }
    }
}

// ---- VCF records --------------------------------------------------------------------------------------------

void GeneEditEvaluator::Engine::execRegion_saveVariants(const IntervalList::Target& chunk) {
    static TimerStats* const saveTimer = getTimer("saveVariants");
    ScopedTimer t(saveTimer);
    const Shard& sh = ctx->shard;
    // Loci are also collected d_ beyond the piece on both sides. Cutting the chunk to the piece
    // keeps the records to the piece's own loci, so pieces do not write the same one twice.
    const uint32_t from = std::max(chunk.start, sh.start), to = std::min(chunk.end, sh.end);
    auto it = candidates.lower_bound(from);
    // Leaves before any reads are fetched when the chunk holds no candidate.
    if (it == candidates.end() || it->first >= to) return;
    const uint32_t M = (uint32_t)(param->region_ext + param->max_event_len);
    std::list<Read*> reads;
    fetch(chunk.start > M ? chunk.start - M : 0, chunk.end + M, reads);
    std::unordered_map<const Read*, size_t> row;
    row.reserve(reads.size() * 2);
    size_t k = 0;
    // A read's row is its place in the fetched list, and writeLocus uses the same numbering for
    // the support matrix.
    for (const Read* r : reads) row.emplace(r, k++);
    for (; it != candidates.end() && it->first < to; ++it) writeLocus(it->first, it->second, reads, row);
}

// Merges all writable candidates of one locus into a single record: picks a REF long enough for
// each, rewrites every ALT against it, marks which read supports which column, and runs the
// annotators on the result.
void GeneEditEvaluator::Engine::writeLocus(uint32_t L, const LocusCandidates& cands, const std::list<Read*>& reads,
                                           const std::unordered_map<const Read*, size_t>& row) {
    std::vector<std::pair<const Variant*, const CandidateInfo*>> written;
    for (const auto& [v, ci] : cands)
        if (param->debug || (ci.filter & ~GE_FISHER_NO_MOCK_ALT) == 0) written.emplace_back(&v, &ci);
    if (written.empty()) return;
    int n = 1;
    // The common REF has to span the longest allele, plus the anchor base for deletions. A
    // substitution together with a three-base deletion gives a length of 4.
    for (const auto& [v, ci] : written) n = std::max(n, (int)v->ref.size() + (v->alt.empty() ? 1 : 0));
    if ((uint64_t)L + (uint64_t)n > refEnd || L < refStart) {
        // Without debug a record whose REF does not fit in the loaded reference is left out
        // silently.
        if (param->debug) geCheck(false, "loc + maxreflen <= refwe");
        return;
    }
    const char* refp = refBases.data() + (L - refStart);
    Allele ref(refp, n, 1);
    altTexts_.clear();
    std::vector<int> columnOf;
    std::vector<double> pvs;
    int nonRefColumn = -1;
    alts_.clear();
    // ALT texts first (Allele keeps pointers into them), then the alleles in order.
    std::vector<std::string> texts;
    std::vector<bool> isNonRef;
    for (const auto& [v, ci] : written) {
        if (v->isNonRef()) {
            // All <NON_REF> candidates of the locus share one ALT column, and the p-value of the
            // first one stands for it.
            if (nonRefColumn < 0) {
                texts.emplace_back();
                isNonRef.push_back(true);
                // Taken after the push, so it counts from 1; column 0 belongs to REF.
                nonRefColumn = (int)texts.size();
                pvs.push_back(ci->pvalue);
            }
            columnOf.push_back(nonRefColumn);
            continue;
        }
        std::string text;
        const int rl = (int)v->ref.size();
        // A deletion keeps the anchor and the REF bases behind the deleted ones: with REF "ACGT",
        // deleting "CG" gives "AT".
        if (v->alt.empty()) {
            text.assign(refp, 1);
            text.append(refp + 1 + rl, (size_t)(n - 1 - rl));
        } else if (rl == 0) {
            // An insertion goes between the anchor and the rest of REF: with REF "AC", inserting
            // "TT" gives "ATTC".
            text.assign(refp, 1);
            text += v->alt;
            text.append(refp + 1, (size_t)(n - 1));
        } else if (rl < n) {
            // A shorter REF allele is filled up from the common one: A to T within REF "ACGT"
            // becomes "TCGT".
            text = v->alt;
            text.append(refp + rl, (size_t)(n - rl));
        } else {
            text = v->alt;
        }
        texts.push_back(std::move(text));
        isNonRef.push_back(false);
        columnOf.push_back((int)texts.size());
        pvs.push_back(ci->pvalue);
    }
    altTexts_ = std::move(texts);
    for (size_t k = 0; k < altTexts_.size(); ++k)
        alts_.push_back(isNonRef[k] ? NON_REF_ALLELE : Allele(altTexts_[k].data(), (int32_t)altTexts_[k].size()));

    const size_t cols = alts_.size() + 1;
    // Row-major matrix of reads by alleles. With two ALTs there are three columns, so read row 4
    // and column 2 is entry 14.
    support_.assign(reads.size() * cols, 0.0);
    for (size_t w = 0; w < written.size(); ++w)
        for (const SupportRead& sr : written[w].second->reads) {
            auto f = row.find(sr.id);
            // The stored id is looked up as an address only. A read let go since then may have
            // left its address to another one, so the start position has to agree too.
            if (f != row.end() && f->first->pos == sr.pos) support_[f->second * cols + (size_t)columnOf[w]] = 1.0;
        }

    // The context holds pointers to locals and engine buffers, so it is valid only within this
    // call.
    EditAnnotationContext ac;
    ac.contig = ctx->shard.contig;
    ac.pos = L;
    ac.ref = &ref;
    ac.alts = &alts_;
    ac.qual = NAN;
    ac.likelihoods = &perSample_;
    ac.pileup = &reads;
    ac.refStart = refStart;
    ac.refEnd = refEnd;
    ac.refBases = &refBases;
    ac.samples = samples;
    ac.sampleIds = sampleIds;
    ac.sampleIndex = sampleIndex;
    ac.alleleTypes = ref.variantTypeMask(alts_);
    ac.header = header;
    ac.support = support_.data();
    ac.supportColumns = (int)cols;
    // The site fields go into the record before the annotators run on it.
    ac.writeSite(record);
    for (const Annotator* an : *annotators) an->annotate(record, ac);
    // pvs has one value per ALT column, in the order of alts_.
    for (double pv : pvs) record.setInfo("PV", "%.3f", pv);
    writeRecord(record);
    // The record is reused for the next locus, so its fields must not carry over.
    record.clear();
}
