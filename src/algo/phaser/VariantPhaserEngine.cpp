/*
 * Turns one piece's reads and VCF records into phase blocks, step by step behind the walker. Each
 * step passes through loadLoci, countLoci and applyLoci, then endStep cuts ripe regions from the
 * pending queue and trims the window. Counting touches only its own job and may run on a pool
 * thread, while loading and applying stay with the walker and change the tracker, queue and VCF
 * cache in genome order. init() must come before the first exec(), and done() drains steps,
 * variants and regions in that order before it builds the Result.
 */
#include "algo/phaser/VariantPhaserEngine.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <chrono>
#include <cstring>

#include "base/Exception.h"
#include "base/ProcessInfo.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

using PHASER::base_code;
using PHASER::code_base;
using PHASER::PendingVariant;
using PHASER::SNPEvent;

namespace {

// REF and every ALT a single base; ALT "." gives no alternate allele.
bool parseVcfSnp(const VCFCache::Event& ev, SNPEvent& out)
{
    using E = VCFCache::Event;
    if (ev.columnLength(E::REF) != 1)
        return false;
    out.chr = ev.chrom();
    out.pos = ev.pos;
    out.ref = ev.column(E::REF)[0];
    out.source = 0;
    out.alts.clear();
    const char* alt = ev.column(E::ALT);
    const int n = ev.columnLength(E::ALT);
    // Accepted with an empty alts list, so callers must not read alts[0] without checking its
    // size.
    if (n == 1 && alt[0] == '.')
        return true;
    int from = 0;
    // The loop runs one past the last character so that the final allele is closed like the
    // others. "A,C" yields A at i=1 and C at i=3; "A,CT" fails at i=4 because the second allele is
    // two characters long. An empty ALT fails at i=0.
    for (int i = 0; i <= n; ++i)
        if (i == n || alt[i] == ',') {
            if (i - from != 1)
                return false;
            out.alts.push_back(alt[from]);
            from = i + 1;
        }
    return true;
}

// Scans the first sample's fields for the two-character key GT and copies its value. The result is
// empty when there is no GT, and a negative value length is clamped to zero before the cast to
// size_t, where it would become huge.
std::string getSampleGT(const VCFCache::Event& ev)
{
    for (VCFFieldIterator it(&ev, 0); it.valid(); it.next())
        if (it.keyLength == 2 && strncmp(it.key, "GT", 2) == 0)
            return std::string(it.value, (size_t)std::max(0, it.valueLength));
    return std::string();
}

// Splits GT at '/' and wants exactly two different numbers: 0/1 and 1/2 pass, 1/1 does not. A GT
// written with '|' is not split, gives a single value and is turned down, as is a haploid call.
bool isHetGT(const SNPEvent& snp, const VCFCache::Event& ev)
{
    if (snp.alts.size() > 2)
        return false;
    const std::string gt = getSampleGT(ev);
    std::vector<long> values;
    size_t from = 0;
    for (size_t i = 0; i <= gt.size(); ++i)
        if (i == gt.size() || gt[i] == '/') {
            // strtol stops at the first character that is not a digit, so it can read straight
            // from the middle of the string without cutting out the allele.
            values.push_back(strtol(gt.c_str() + from, nullptr, 10));
            from = i + 1;
        }
    if (gt.empty())
        return false;
    return values.size() == 2 && values[0] != values[1];
}

}  // namespace

// The cache is cloned because each engine moves its own loaded window over the VCF; the destructor
// deletes the clone.
VariantPhaser::Engine::Engine(const AlgoContext& c, VariantPhaser& a)
    : Algo::Engine(c, a), param(a.param), vcf(a.vcfcache->clone()), algo_(a)
{
}

VariantPhaser::Engine::~Engine()
{
    // A run that failed may leave steps and regions in the pool: they use this engine's reads until they end.
    for (auto& step : steps_)
        if (step->done.valid())
            step->done.wait();
    // wait() rather than get(): get() would rethrow a task's stored exception out of the
    // destructor.
    for (auto& job : jobs_)
        if (job->done.valid())
            job->done.wait();
    delete vcf;
}

void VariantPhaser::Engine::init()
{
    Algo::Engine::init();
    // The flag makes the engine count once in busyEngines even if init() runs again before done(),
    // which takes the count back under the same flag.
    if (!busy_) {
        busy_ = true;
        algo_.busyEngines.fetch_add(1, std::memory_order_relaxed);
    }
    vcf->setContig(ctx->shard.contig);
    vcfcache_start = 0;
    blocks.clear();
    block_regions.clear();
    pending.clear();
    readVariantTracker.events.clear();
    readVariantTracker.clearReads();
    readVariantTracker.depth.clear();
    // Widens the piece by the lag on both sides, clamped to the contig. With a lag of 10,000, a
    // piece 50,000-60,000 gives a window of 40,000-70,000. The comparison with shard.end catches a
    // sum that wraps round, and the final max keeps the window from ending before the piece does.
    const Locus lag = (Locus)param.exec_lag;
    start = ctx->shard.start < lag ? 0 : ctx->shard.start - lag;
    Locus widened = ctx->shard.end + lag < ctx->shard.end ? UINT32_MAX : ctx->shard.end + lag;
    if (ctx->contig)
        widened = std::min<Locus>(widened, ctx->contig->length);
    end = std::max(widened, ctx->shard.end);
    readVariantTracker.start = start;
}

// Works on the loci one lag behind the walker's step, so that reads and records ahead of them are
// within reach. With a lag of 10,000 and a piece 50,000-60,000, a last step 59,000-60,000 piles up
// 49,000-50,000 and then the whole rest, 50,000-70,000. Near the start of a contig both ends can
// clamp to 0, which leaves no range at all.
void VariantPhaser::Engine::exec(Locus a, Locus b)
{
    const Locus lag = (Locus)param.exec_lag;
    const Locus lo = a < lag ? 0 : a - lag;
    const Locus hi = b < lag ? 0 : b - lag;
    // The ranges this step piles up: the lag before the piece's first step, the step, and the lag after its last.
    Locus ranges[3][2];
    int nRanges = 0;
    auto add = [&](Locus x, Locus y) {
        if (x < y) {
            ranges[nRanges][0] = x;
            ranges[nRanges][1] = y;
            ++nRanges;
        }
    };
    if (a == ctx->shard.start && start < lo)
        add(start, lo);
    add(lo, hi);
    if (b == ctx->shard.end && hi < end)
        add(hi, end);
    static TimerStats* timer = getTimer("execLoci");
    // While pool threads are idle (walkers that have run out of pieces), the step is counted on the pool as the
    // walker reads on, a few steps ahead of the one it applies; otherwise here, after the queued ones. Either way
    // every step is applied, cut and trimmed in the order of the one-thread run.
    if (!offload()) {
        // Steps queued earlier must be applied first, since the tracker and the pending queue grow
        // in genome order.
        finishSteps(true);
        {
            ScopedTimer scope(timer);
            for (int k = 0; k < nRanges; ++k) {
                LociJob job;
                loadLoci(job, ranges[k][0], ranges[k][1]);
                countLoci(job);
                applyLoci(job);
            }
        }
        endStep(hi);
        return;
    }
    auto step = std::make_unique<Step>();
    step->hi = hi;
    // A step without ranges has nothing to count, but it is still queued so that its endStep runs
    // in its turn.
    step->counted = nRanges == 0;
    if (nRanges > 0) {
        ScopedTimer scope(timer);
        // The lowest locus this step has reads for; finishSteps holds the walker's window back to
        // it while the step is queued.
        step->hold = ranges[0][0];
        step->loci.resize((size_t)nRanges);
        for (int k = 0; k < nRanges; ++k)
            loadLoci(step->loci[(size_t)k], ranges[k][0], ranges[k][1]);
    }
    steps_.push_back(std::move(step));
    // Steps go to the pool in batches, so that a woken thread has a few to count.
    constexpr size_t kMaxQueuedSteps = 12, kStepBatch = 4;
    // The increment sits behind the range test, so uncountedSteps_ covers just the steps that have
    // loci to count.
    if (nRanges > 0 && ++uncountedSteps_ >= kStepBatch) {
        std::vector<Step*> batch;
        for (const auto& st : steps_)
            if (!st->counted)
                batch.push_back(st.get());
        uncountedSteps_ = 0;
        {
            // The task holds plain Step pointers. They stay valid because steps_ owns the steps
            // until finishStep, which waits for the future before it lets one go. The batch shares
            // one future, so its steps become ready together.
            std::shared_future<void> done = ctx->coop->submit([batch] {
                for (Step* st : batch)
                    for (LociJob& job : st->loci)
                        countLoci(job);
            }).share();
            for (Step* st : batch) {
                st->done = done;
                st->counted = true;
            }
        }
    }
    // Bounds the reads held in memory: beyond twelve queued steps the oldest is finished now, even
    // if that means waiting for its count.
    while (steps_.size() > kMaxQueuedSteps)
        finishStep();
    finishSteps(false);
}

// Tells whether the pool has more threads than there are engines holding a piece. The relaxed load
// may be slightly stale, which is harmless as both paths in exec() give the same result. With
// debugging on, steps are counted on the walker itself.
bool VariantPhaser::Engine::offload() const
{
    const thread_coop* pool = ctx->coop;
    return pool && phaser_debug_level == 0 && algo_.busyEngines.load(std::memory_order_relaxed) < pool->thread_count();
}

// Applies queued steps from the front. With all set it drains the queue; otherwise it stops at the
// first step not yet counted, even if later ones are ready, because order matters more than
// progress.
void VariantPhaser::Engine::finishSteps(bool all)
{
    while (!steps_.empty()) {
        const Step& step = *steps_.front();
        if (!all && (!step.counted || (step.done.valid() &&
                                       step.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)))
            break;
        finishStep();
    }
    // The queued steps' reads stay in the walker's window until they are applied.
    for (const auto& step : steps_)
        start = std::min(start, step->hold);
}

void VariantPhaser::Engine::finishStep()
{
    std::unique_ptr<Step> step = std::move(steps_.front());
    steps_.pop_front();
    if (!step->counted) {
        // Not handed out yet: counted here.
        --uncountedSteps_;
        // Still in no batch, so no pool thread knows this step and the walker can count it without
        // a race.
        for (LociJob& job : step->loci)
            countLoci(job);
    } else if (step->done.valid()) {
        if (step->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            thread_coop::run(ctx->coop, 0);
        // Rethrows on the walker whatever the counting task threw, before its half-filled jobs
        // could be applied.
        step->done.get();
    }
    {
        static TimerStats* timer = getTimer("execLoci");
        ScopedTimer scope(timer);
        for (LociJob& job : step->loci)
            applyLoci(job);
    }
    endStep(step->hi);
}

// Cuts the regions that are ready, then moves the window's left edge as far as later work allows.
// Cutting comes first because it shortens the queue whose front variant sets that edge.
void VariantPhaser::Engine::endStep(Locus hi)
{
    cutRegions(false);
    assert(vcfcache_start <= readVariantTracker.getStart() && "vcfcache_start <= readVariantTracker.getStart()");
    Locus trimAt = hi;
    if (!pending.empty()) {
        // The front variant's region will need its reads from their start, so nothing from span_s
        // on may be dropped.
        trimAt = (Locus)pending.front().span_s;
    } else {
        // With no variant waiting, a read that crosses hi can still carry a variant of the next
        // step. With hi at 41,000 and a read 40,200-42,000, a variant at 41,500 would have its
        // span start at 40,200, so the trim stops there.
        for (const PHASER::ReadSpan* r : readVariantTracker.reads)
            if (r->start <= hi && hi < r->end) {
                trimAt = r->start;
                break;
            }
    }
    readVariantTracker.trim(trimAt);
    start = readVariantTracker.getStart();
    // The regions still in the pool read their reads from the walker's window: keep it back to the oldest.
    collectRegions(false);
    if (!jobs_.empty())
        start = std::min(start, jobs_.front()->start);
}

// Gathers all that countLoci needs, on the walker thread, because the read cache and the reference
// are reached through the engine's context. The job keeps pointers to the reads, not copies, so
// the walker's window must hold them until the job is applied.
void VariantPhaser::Engine::loadLoci(LociJob& job, Locus b, Locus d)
{
    job.contig = ctx->shard.contig;
    job.b = b;
    job.d = d;
    job.reads.clear();
    job.pileup.clear();
    if (b >= d)
        return;
    std::list<Read*> fetched;
    if (ctx->reads)
        ctx->reads->getReads(b, d, (int)param.read_flag_mask, fetched);
    job.reads.assign(fetched.begin(), fetched.end());
    // Bases are decoded on first use: here, on the walker, so that the counting only reads them.
    for (const Read* r : job.reads)
        r->getBases();
    job.ref.assign(d - b, 0);
    if (ctx->reference)
        ctx->reference->fetch(ctx->shard.contig, b, d, job.ref.data());
}

// Piles up the job's reads and lists the candidate sites in position order. It reads and writes
// nothing of the engine, which is what allows it to run on a pool thread.
void VariantPhaser::Engine::countLoci(LociJob& job)
{
    const Locus b = job.b, d = job.d;
    if (b >= d)
        return;
    const size_t n = d - b;
    const std::vector<char>& refBuffer = job.ref;
    std::vector<int32_t>& span = job.span;
    span.assign(n, 0);
    std::vector<int32_t> good(n, 0), mism(n, 0), dels(n, 0), counts(n * 5, 0);
    for (const Read* r : job.reads) {
        // Depth counts a read over its whole reference span, deletions and low-quality bases
        // included, so it can exceed good at the same locus.
        for (Locus p = std::max(r->pos, b); p < std::min(r->end, d); ++p)
            ++span[p - b];
        const char* bases = r->getBases();
        const uint8_t* quals = r->getQuals();
        ReadBlock blk;
        r->initBlocks(blk, b, d, BLOCK_MATCH | BLOCK_DEL);
        while (r->nextBlock(blk)) {
            if (blk.kind == BLOCK_DEL) {
                for (Locus p = blk.rstart; p < blk.rend; ++p)
                    ++dels[p - b];
                continue;
            }
            assert(int(blk.qend - blk.qstart) == int(blk.rend - blk.rstart) && "int(eoff - soff) == int(eloc - sloc)");
            for (Locus p = blk.rstart; p < blk.rend; ++p) {
                const int q = blk.qstart + (int)(p - blk.rstart);
                // Bases without a quality or below 10 count neither as good nor as mismatch.
                if (!quals || quals[q] < 10)
                    continue;
                const size_t i = p - b;
                ++good[i];
                // Five counters per locus: codes 0 to 3 are the bases the site tests below look
                // at, and the fifth slot takes what is none of them.
                ++counts[i * 5 + base_code[(uint8_t)bases[q]]];
                if (bases[q] != refBuffer[i])
                    ++mism[i];
            }
        }
    }
    std::vector<SNPEvent>& pileup = job.pileup;
    for (size_t i = 0; i < n; ++i) {
        const double g = good[i];
        // Thresholds scale with the good bases. At 40 of them a site needs at least 6 mismatches
        // and at most 6 deletions, and no base may reach 34. With reference A, 28 A and 12 G pass
        // and give the alternate G.
        if (good[i] < 10 || dels[i] > 0.15 * g || mism[i] < 0.15 * g)
            continue;
        bool dominant = false;
        for (int c = 0; c < 4; ++c)
            dominant |= counts[i * 5 + c] >= 0.85 * g;
        if (dominant)
            continue;
        // A reference base outside the four codes is written as N; then no base is skipped as the
        // reference, and each one with a 15% share becomes an alternate.
        const int rc = base_code[(uint8_t)refBuffer[i]];
        SNPEvent ev;
        ev.chr = job.contig;
        ev.pos = (int32_t)(b + i);
        ev.ref = rc < 4 ? code_base[rc] : 'N';
        for (int c = 0; c < 4; ++c)
            if (c != rc && counts[i * 5 + c] >= 0.15 * g)
                ev.alts.push_back(code_base[c]);
        // Mismatches can pass the total yet be spread too thin: 4 C, 4 G and 4 T among 40 bases
        // all miss the 6 needed, and the site is dropped.
        if (!ev.alts.empty())
            pileup.push_back(std::move(ev));
    }
}

// Adds a counted job to the shared window: depth, pending variants, merged sites and read spans.
// Must run on the walker in genome order, since link counts look back at the variant queued last.
void VariantPhaser::Engine::applyLoci(LociJob& job)
{
    const Locus b = job.b, d = job.d;
    if (b >= d)
        return;
    const std::vector<const Read*>& fetched = job.reads;
    std::vector<SNPEvent>& pileup = job.pileup;
    PHASER::ReadVariantTracker& tr = readVariantTracker;
    if (d > tr.start) {
        tr.depth.resize(d - tr.start, 0);
        for (Locus p = std::max(b, tr.start); p < d; ++p)
            tr.depth[p - tr.start] = job.span[p - b];
    }
    // Loads from the tracker's start, not from b, so the cache covers the whole window; endStep
    // asserts this through vcfcache_start.
    vcf->load(tr.start, d);
    vcfcache_start = tr.start;
    std::vector<const VCFCache::Event*> records;
    vcf->getEvents(b, d, records);
    std::vector<SNPEvent> fromVcf;
    for (const VCFCache::Event* rec : records) {
        // The variants of the margins around the piece are phased too, so that a region does not end at the
        // piece's edge: the block of the piece's last region reaches past its end as it would inside a piece, and
        // its reads carry evidence from both sides of the edge for the join with the next piece's first block.
        // The piece keeps only what lies inside it (done() trims the blocks to the piece; the merge trims the
        // overlap of two neighbouring blocks).
        const Locus pos = (Locus)rec->pos;
        if (pos < b || pos >= d)
            continue;
        if (phaser_debug_level & 2)
            fprintf(stderr, "Check variant %d ", rec->pos);
        if (!rec->hasColumn(VCFCache::Event::SAMPLE))
            throw InvalidArgument("Missing samples in the vcf file.");
        SNPEvent ev;
        if (!parseVcfSnp(*rec, ev)) {
            if (phaser_debug_level & 2)
                fprintf(stderr, "Skip due to ev assign\n");
            continue;
        }
        const char* filter = rec->column(VCFCache::Event::FILTER);
        if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) {
            if (phaser_debug_level & 2)
                fprintf(stderr, "Skip due to filter\n");
            continue;
        }
        if (!isHetGT(ev, *rec)) {
            if (phaser_debug_level & 2)
                fprintf(stderr, "Skip due to GT\n");
            continue;
        }
        PendingVariant pv;
        pv.event = ev;
        pv.span_s = ev.pos;
        pv.span_e = ev.pos + 1;
        // links counts the reads that cover both this variant and the one queued before it. With
        // the previous variant at 1,000 and this one at 1,400, a read 900-1,500 counts and a read
        // 1,200-1,800 does not, but both widen the span, to 900-1,800. The first variant in an
        // empty queue gets 0.
        int links = 0;
        for (const Read* r : fetched) {
            if (!(r->pos <= pos && pos <= r->end))
                continue;
            pv.span_s = std::min(pv.span_s, (int32_t)r->pos);
            pv.span_e = std::max(pv.span_e, (int32_t)r->end);
            if (!pending.empty() && (Locus)pending.back().event.pos >= r->pos)
                ++links;
        }
        pv.links = links;
        if (phaser_debug_level & 2)
            fprintf(stderr, "Add variant %d/%d-%d/%d\n", pv.event.pos, pv.span_s, pv.span_e, pv.links);
        fromVcf.push_back(ev);
        pending.push_back(std::move(pv));
    }
    // Drops sites deeper than max_depth from the tracker's events; zero or less turns the limit
    // off. The pending queue is filled before this, so a deep VCF variant is still phased.
    auto keep = [&](SNPEvent&& ev, uint8_t source) {
        ev.source = source;
        const Locus p = (Locus)ev.pos;
        if (param.max_depth > 0 && p >= tr.start && p < tr.getEnd() && tr.depth[p - tr.start] > param.max_depth)
            return;
        tr.events.push_back(std::move(ev));
    };
    // Merges two position-sorted lists, with source 1 for pileup only, 2 for VCF only and 3 for
    // both. Pileup sites 100 and 200 with VCF sites 200 and 300 give 100 as 1, 200 as 3 and 300 as
    // 2. On a tie the VCF's alleles are kept.
    size_t i = 0, j = 0;
    while (i < pileup.size() || j < fromVcf.size()) {
        if (i < pileup.size() && j < fromVcf.size() && (Locus)pileup[i].pos == (Locus)fromVcf[j].pos) {
            keep(std::move(fromVcf[j]), 3);
            ++i;
            ++j;
        } else if (j >= fromVcf.size() || (i < pileup.size() && (Locus)pileup[i].pos < (Locus)fromVcf[j].pos)) {
            keep(std::move(pileup[i++]), 1);
        } else {
            keep(std::move(fromVcf[j++]), 2);
        }
    }
    // A read reaching over several ranges is fetched for each of them, but recorded only by the
    // one that holds its start, so it enters the tracker once.
    for (const Read* r : fetched)
        if (r->pos >= b && r->pos < d)
            tr.reads.push_back(new PHASER::ReadSpan{r->pos, r->end});
    job.reads.clear();
}

// Cuts regions off the front of the queue until it is empty or, without flush, until the front
// region has to wait for more reads.
void VariantPhaser::Engine::cutRegions(bool flush)
{
    std::vector<SNPEvent> region;
    int s = 0, e = 0;
    while (!pending.empty()) {
        if (!pickRegion(param.max_region_size, param.max_region_vars, param.min_region_link, flush, region, s, e))
            break;
        execRegion(region, (Locus)s, (Locus)e);
        region.clear();
    }
}

// Chooses how many variants from the front form the next region, and returns false to wait. It
// walks forward until a link weaker than min_link, the end of the queue, or a size or count limit.
// The first two are natural ends; a limit instead cuts at the weakest link seen.
bool VariantPhaser::Engine::pickRegion(int max_size, int max_vars, int min_link, bool flush,
                                       std::vector<SNPEvent>& region, int& s, int& e)
{
    const std::deque<PendingVariant>& P = pending;
    const uint32_t p0 = (uint32_t)P[0].event.pos;
    const size_t m = P.size();
    size_t f = 1, w = 0;
    uint32_t last = p0 + 1;
    int g = INT_MAX;
    const uint32_t limit = p0 + (uint32_t)max_size;
    bool natural = false;
    size_t k = 0;
    while (f < m && last < limit && (int64_t)f < (int64_t)max_vars) {
        if (P[f].links < min_link) {
            natural = true;
            k = f;
            break;
        }
        last = (uint32_t)P[f].event.pos + 1;
        // The strict comparison keeps the earliest of equal links. With max_vars 5 and links 9, 3,
        // 7, 8 at indexes 1 to 4, w is 2: the region takes the first two variants and the next one
        // starts at index 2.
        if (P[f].links < g) {
            g = P[f].links;
            w = f;
        }
        ++f;
    }
    if (!natural) {
        if ((int64_t)f >= (int64_t)max_vars || last >= limit) {
            k = w;
        } else {
            // The queue ran out before any limit, so the region takes all of it, subject to the
            // wait below.
            natural = true;
            k = f;
        }
    }
    // Every region takes at least one variant, so that the queue always moves on.
    if (k == 0)
        k = 1;
    // Reads over the last variant reach to span_e. Until the window has passed that point, a
    // variant still to come could be linked to this one, so the region stays queued. A flush has
    // nothing more to wait for.
    if (natural && !flush && (Locus)P[k - 1].span_e > readVariantTracker.getEnd())
        return false;
    s = P[0].span_s;
    e = P[k - 1].span_e;
    for (size_t i = 0; i < k; ++i) {
        region.push_back(P[i].event);
        region.back().source = 0;
    }
    // The remaining variants keep their link counts; the new front's own count is not looked at,
    // since the walk starts at index 1.
    pending.erase(pending.begin(), pending.begin() + (long)k);
    return true;
}

// Needs at least one event, as the trace reads front() and back(); pickRegion guarantees it.
void VariantPhaser::Engine::execRegion(const std::vector<SNPEvent>& events, Locus s, Locus e)
{
    if (phaser_debug_level)
        fprintf(stderr, "Region %s:%d-%d (%d-%d), buffer(%d-%d), VcfEvts %d, peakmem=%d\n", ctx->shard.contig,
                events.front().pos, events.back().pos + 1, (int)s, (int)e, (int)readVariantTracker.getStart(),
                (int)readVariantTracker.getEnd(), (int)events.size(), (int)(getPeakMemory() >> 20));
    static TimerStats* timer = getTimer("execRegionByClustering");
    ScopedTimer scope(timer);
    execRegionByClustering(events, s, e);
}

Algo::Result* VariantPhaser::Engine::done()
{
    // The order is fixed: the last steps add variants, the flush turns those into regions, and
    // only then can the outstanding regions be collected into blocks.
    finishSteps(true);
    cutRegions(true);
    collectRegions(true);
    if (busy_) {
        busy_ = false;
        algo_.busyEngines.fetch_sub(1, std::memory_order_relaxed);
    }
    for (const PhaseBlock& b : blocks)
        b.check();
    const Shard& shard = ctx->shard;
    // Drops blocks that lie wholly in the margins. block_regions runs parallel to blocks, so both
    // are popped together.
    while (!blocks.empty() && blocks.front().e <= shard.start) {
        blocks.pop_front();
        block_regions.pop_front();
    }
    while (!blocks.empty() && blocks.back().s >= shard.end) {
        blocks.pop_back();
        block_regions.pop_back();
    }
    if (!blocks.empty()) {
        // Clamps the outer blocks to the piece: in a piece 50,000-60,000 a front block
        // 48,500-52,000 becomes 50,000-52,000.
        blocks.front().s = std::max(blocks.front().s, shard.start);
        blocks.back().e = std::min(blocks.back().e, shard.end);
    }
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        PHASER::trimPhaseRegions(blocks[i], blocks[i + 1], block_regions[i], block_regions[i + 1]);
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        VariantPhaser::fixPhaseBlockExt(blocks[i], blocks[i + 1]);
    auto* r = new VariantPhaser::Result();
    // The first block goes to merge() as the head, to be joined with what lies to the left; a
    // piece starting at 0 has nothing there. A single block is therefore the head in later pieces,
    // with no tail, and the tail in a piece that starts at 0.
    if (shard.start != 0 && !blocks.empty()) {
        r->headBlock = new PhaseBlock();
        r->headBlock->swap(blocks.front());
        blocks.pop_front();
        assert(strcmp(r->headBlock->chr, shard.contig) == 0 && "strcmp(headBlock->chr, ac.shard.contig) == 0");
    }
    if (!blocks.empty()) {
        r->tailBlock = new PhaseBlock();
        r->tailBlock->swap(blocks.back());
        blocks.pop_back();
        assert(strcmp(r->tailBlock->chr, shard.contig) == 0 && "strcmp(tailBlock->chr, ac.shard.contig) == 0");
    }
    // Only head and tail can join across a piece border, so the blocks between them give up their
    // reads here to save memory.
    for (PhaseBlock& b : blocks)
        b.reads.clear();
    for (auto& list : block_regions)
        for (const PhaseRegion& q : list)
            r->regions.push_back(q);
    block_regions.clear();
    r->blocks.swap(blocks);
    blocks.clear();
    return r;
}
