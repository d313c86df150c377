// Region phasing by read clustering: cluster windows, feature threads, the split graph and its two haplotype
// paths, event-level growth of the high-confidence ranges, and the chained block of the region.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cassert>
#include <cstring>
#include <list>
#include <memory>

#include "algo/phaser/EvtPhaseBlock.h"
#include "algo/phaser/FeatureThreadGraph.h"
#include "algo/phaser/ReadClustering.h"
#include "algo/phaser/VariantPhaserEngine.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/reads/Read.h"

using namespace PHASER;

namespace {

// A window takes events up to this far from its first one, inclusive: with events at 100, 2100 and
// 2101, the first two share a window and the third opens the next.
constexpr uint32_t kWindowSpan = 2000;
// phaseRegion compares the number of centres with a literal 4 to tell that clustering ran into
// this limit, so the two values have to move together.
constexpr int kMaxCenters = 4;
constexpr int kMaxIterations = 10;

// Returns 0 for the reference base, k + 1 for alternative k and -1 for no information. With
// reference A and alternatives G and T, a T gives 2.
int readAllele(const ReadEvtThread& r, size_t j, const SNPEvent& ev)
{
    // basequals has entries only for the thread's own events, so this test has to come before the
    // offset is taken.
    if (j < r.iEvt_s || j >= r.iEvt_e)
        return -1;
    const auto& bq = r.basequals[j - r.iEvt_s];
    // A base of quality 9 or less counts as unknown, so it neither supports nor contradicts a
    // centre.
    if (bq.second <= 9)
        return -1;
    if (bq.first == ev.ref)
        return 0;
    for (size_t k = 0; k < ev.alts.size(); ++k)
        if (ev.alts[k] == bq.first)
            return (int)k + 1;
    // A base that is none of the event's alleles is unknown too, not a mismatch.
    return -1;
}

// One run of neighbouring events: [ws, we) are event indexes, [s, e) the positions they span.
// Status is 0 with two or three centres, 2 with one, 3 when the reads gave no usable clusters, and
// 0x04 is added when sameVertex is set for the window. Scores hold, by read name, one value per
// centre: the negated mismatch count, so higher is better.
struct Window {
    size_t ws = 0, we = 0;
    uint32_t s = 0, e = 0;
    uint8_t status = 0;
    AlleleRows centers;
    std::map<std::string, std::vector<double>> scores;
};

}  // namespace

// Copies what phasing needs out of the walker's state into a RegionJob, so that phaseRegion can
// run on a pool thread while the walker moves on. The region's span comes from phaseEvts, which
// must not be empty, but the events themselves are the tracker's events in [a, b).
void VariantPhaser::Engine::execRegionByClustering(const std::vector<SNPEvent>& phaseEvts, Locus a, Locus b)
{
    assert(!phaseEvts.empty() && "!phaseEvts.empty()");
    // Any other ploidy yields no block. The atomic exchange lets one caller print the message,
    // even when several threads arrive together.
    if (param.ploidy != 2) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            fprintf(stderr, "Not support yet!\n");
        return;
    }
    auto job = std::make_unique<RegionJob>();
    job->contig = ctx->shard.contig;
    job->start = (Locus)phaseEvts.front().pos;
    // The end is exclusive: first and last events at 500 and 900 give 500 to 901.
    job->end = (Locus)phaseEvts.back().pos + 1;
    std::list<Read*> reads;
    if (ctx->reads)
        ctx->reads->getReads(job->start, job->end, (int)param.read_flag_mask, reads);
    std::deque<SNPEvent>& events = job->events;
    for (const SNPEvent& ev : readVariantTracker.events) {
        if ((Locus)ev.pos < a)
            continue;
        // Stopping here relies on the tracker's events being in position order.
        if ((Locus)ev.pos >= b)
            break;
        events.push_back(ev);
    }
    const size_t n = events.size();
    if (n == 0)
        return;
    // Bases are decoded on first use: here, on the walker, so that the task only reads them.
    job->reads.assign(reads.begin(), reads.end());
    for (const Read* r : job->reads)
        r->getBases();
    // The block's coverage flags read the window's depth inside the reads' span only; a copy of that part
    // answers them as the window would.
    {
        const ReadVariantTracker& tr = readVariantTracker;
        Locus lo = job->start, hi = job->end;
        for (const Read* r : job->reads) {
            lo = std::min<Locus>(lo, r->pos);
            hi = std::max<Locus>(hi, r->end);
        }
        // Clipping to the tracker's window keeps both iterator offsets below inside its depth.
        // Reads over 900 to 5200 and a window of 1000 to 5000 copy 1000 to 5000; without any
        // overlap the depth stays empty.
        lo = std::max(lo, tr.getStart());
        hi = std::min(hi, tr.getEnd());
        job->depth.start = lo;
        if (lo < hi)
            job->depth.depth.assign(tr.depth.begin() + (lo - tr.getStart()), tr.depth.begin() + (hi - tr.getStart()));
    }
    thread_coop* pool = ctx->coop;
    if (!offload()) {
        // Queued regions are drained before this one is phased, because blocks must be appended in
        // the order the regions came.
        collectRegions(true);
        phaseRegion(*job);
        appendRegion(*job);
        return;
    }
    // A bounded queue: past it the walker collects (and helps with) the oldest regions first. Regions go to the
    // pool in batches, so that a woken thread has a few to do.
    constexpr size_t kMaxQueuedRegions = 64, kRegionBatch = 8;
    while (jobs_.size() >= kMaxQueuedRegions)
        finishRegion();
    jobs_.push_back(std::move(job));
    if (++unsubmittedRegions_ >= kRegionBatch) {
        std::vector<RegionJob*> batch;
        // The regions not yet handed out are the last unsubmittedRegions_ entries of the queue.
        // The raw pointers survive queue growth, since the queue holds unique_ptrs, and
        // finishRegion waits for the future before it destroys a job.
        for (size_t k = jobs_.size() - unsubmittedRegions_; k < jobs_.size(); ++k)
            batch.push_back(jobs_[k].get());
        unsubmittedRegions_ = 0;
        std::shared_future<void> done = pool->submit([this, batch] {
            for (RegionJob* r : batch)
                phaseRegion(*r);
        }).share();
        // The batch shares one future, so a region counts as done only when its whole batch is.
        // The field is written by the walker while the task may already be running, so phaseRegion
        // must not touch it.
        for (RegionJob* r : batch)
            r->done = done;
    }
}

// Takes the oldest region off the queue, sees that it is phased and appends its result. The queue
// must not be empty.
void VariantPhaser::Engine::finishRegion()
{
    std::unique_ptr<RegionJob> job = std::move(jobs_.front());
    jobs_.pop_front();
    if (!job->done.valid()) {
        // Not handed out yet: phased here (it is the oldest, so every queued region is unsubmitted).
        --unsubmittedRegions_;
        phaseRegion(*job);
    } else {
        // Waiting zero seconds only polls. The get below then blocks until the batch has ended and
        // rethrows any exception stored in the future.
        if (job->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            thread_coop::run(ctx->coop, 0);
        job->done.get();
    }
    appendRegion(*job);
}

// blocks and block_regions grow together here, which keeps their entries paired by index. A job
// that made no block adds to neither.
void VariantPhaser::Engine::appendRegion(RegionJob& job)
{
    if (!job.made)
        return;
    blocks.push_back(PhaseBlock());
    blocks.back().swap(job.block);
    block_regions.push_back(std::move(job.regions));
}

// With all set, the queue is emptied, and regions still unsubmitted are phased on the spot.
// Otherwise it stops at the first region that is unsubmitted or unfinished, even if later ones are
// ready, which preserves the block order.
void VariantPhaser::Engine::collectRegions(bool all)
{
    while (!jobs_.empty()) {
        const std::shared_future<void>& f = jobs_.front()->done;
        if (!all && (!f.valid() || f.wait_for(std::chrono::seconds(0)) != std::future_status::ready))
            break;
        finishRegion();
    }
}

// Takes its events, reads and depth from the job and leaves the result there, so it can run beside
// the walker. The made flag is set only at the very end, so each early return means no block for
// this region.
void VariantPhaser::Engine::phaseRegion(RegionJob& job) const
{
    const std::deque<SNPEvent>& events = job.events;
    const size_t n = events.size();
    const Locus start = job.start, end = job.end;
    std::vector<unsigned int> totLocus(n);
    for (size_t j = 0; j < n; ++j)
        totLocus[j] = (unsigned)events[j].pos;
    std::vector<ReadEvtThread> threads(job.reads.size());
    // threads[i] belongs to job.reads[i], and this index is kept throughout: read_phase and
    // read_wt of the event blocks use it as well.
    for (size_t i = 0; i < job.reads.size(); ++i)
        getReadEvtThread(*job.reads[i], totLocus, threads[i]);

    if (phaser_debug_level > 2)
        for (size_t i = 0; i < threads.size(); ++i) {
            const ReadEvtThread& t = threads[i];
            fprintf(stderr, "R%d %s (%d,%d) ", (int)i, t.name, (int)t.iEvt_s, (int)t.iEvt_e);
            double mm = 0;
            for (size_t j = t.iEvt_s; j < t.iEvt_e; ++j) {
                const auto& bq = t.basequals[j - t.iEvt_s];
                if (events[j].source == 0 && bq.first != events[j].ref) {
                    fprintf(stderr, " %d/%d/%d/%c/%c", (int)j, events[j].pos, bq.second, events[j].ref, bq.first);
                    mm += phred_weight[bq.second];
                }
            }
            fprintf(stderr, " mismatch %f readlen %d mask %d\n", mm, (int)t.len, mm > 2.0 * t.len ? 1 : 0);
        }

    // Cluster windows.
    std::vector<Window> windows;
    {
        static TimerStats* timer = getTimer("clustering");
        ScopedTimer scope(timer);
        AlleleRows rows;
        std::vector<size_t> members;
        std::vector<int> assign, dist;
        // The windows tile the events from 0 to n with no gap or overlap. The haplotype rows built
        // further down rely on that, because their index is taken as the event index.
        for (size_t ws = 0; ws < n;) {
            size_t we = ws + 1;
            // The sum is formed in 64 bits so that it cannot wrap for a position near the top of
            // the 32-bit range.
            const uint64_t limit = (uint64_t)(uint32_t)events[ws].pos + kWindowSpan;
            while (we < n && (uint64_t)(uint32_t)events[we].pos <= limit)
                ++we;
            Window w;
            w.ws = ws;
            w.we = we;
            w.s = (uint32_t)events[ws].pos;
            w.e = (uint32_t)events[we - 1].pos + 1;
            static TimerStats* prepareTimer = getTimer("cluster_prepare");
            static TimerStats* clusteringTimer = getTimer("cluster_clustering");
            static TimerStats* afterTimer = getTimer("cluster_after");
            ScopedTimer prepare(prepareTimer);
            rows.clear();
            members.clear();
            for (size_t i = 0; i < threads.size(); ++i) {
                const ReadEvtThread& t = threads[i];
                // Overlap is tested on positions, not on events. A read over 150 to 200 in a
                // window with events at 100 and 300 still becomes a member, with a row of -1 only.
                if (!(t.start < w.e && w.s < t.end))
                    continue;
                // Row m, assign[m] and dist[m] all belong to threads[members[m]].
                members.push_back(i);
                std::vector<int> row(we - ws);
                for (size_t j = ws; j < we; ++j)
                    row[j - ws] = readAllele(t, j, events[j]);
                rows.push_back(std::move(row));
            }
            if (phaser_debug_level & 4) {
                fprintf(stderr, "Region %d-%d, total reads %d, valid reads %d : ", (int)w.s, (int)w.e,
                        (int)threads.size(), (int)members.size());
                for (size_t m : members)
                    fprintf(stderr, " %d", (int)m);
                fprintf(stderr, "\nFeatures %d : ", (int)(we - ws));
                for (size_t j = ws; j < we; ++j)
                    fprintf(stderr, "%d ", events[j].pos);
                fprintf(stderr, "\n");
            }
            prepare.stop();
            ScopedTimer clustering(clusteringTimer);
            assign.clear();
            dist.clear();
            // clusterReads seeds its first centre from a read and so needs at least one row. A
            // window without reads gets a reference centre instead, which the poor test below then
            // wipes.
            if (rows.empty())
                w.centers.assign(1, std::vector<int>(we - ws, 0));
            else
                clusterReads(kMaxCenters, kMaxIterations, rows, w.centers, assign, dist);
            clustering.stop();
            ScopedTimer after(afterTimer);
            if (phaser_debug_level & 4) {
                fprintf(stderr, "Centers for %d-%d: %d\n", (int)w.s, (int)w.e, (int)w.centers.size());
                for (size_t c = 0; c < w.centers.size(); ++c) {
                    for (int x : w.centers[c])
                        fprintf(stderr, "%d ", x);
                    fprintf(stderr, " x%d\n", (int)std::count(assign.begin(), assign.end(), (int)c));
                }
                fprintf(stderr, "Reads : %d\n", (int)assign.size());
                for (size_t m = 0; m < members.size() && m < assign.size(); ++m) {
                    fprintf(stderr, "R%d %d %d :", (int)members[m], assign[m], dist[m]);
                    for (int x : rows[m])
                        fprintf(stderr, " %d", x);
                    fprintf(stderr, "\n");
                }
                fprintf(stderr, "\n");
            }
            int nPoor = 0;
            // A read is poor when it differs from its nearest centre at two or more events; a
            // single mismatch is tolerated.
            for (int d : dist)
                nPoor += d > 1;
            const int tot = (int)assign.size();
            // A tenth of the reads is enough: of 25 reads, three poor ones mark the window. With
            // no reads at all the test is 0 >= 0, so an empty window is poor as well.
            const bool poor = (double)nPoor >= 0.1 * tot;
            if (w.centers.size() >= 4 || poor) {
                if (w.centers.empty())
                    w.centers.emplace_back(we - ws, 0);
                // An unresolved window shrinks to one centre of -1. It asserts no allele but still
                // stands as one feature in the chain of windows.
                w.centers.resize(1);
                std::fill(w.centers[0].begin(), w.centers[0].end(), -1);
                w.status = 3;
            } else {
                w.status = w.centers.size() == 1 ? 2 : 0;
            }
            // Scores are counted against the final centres, after any wipe. In a wiped window the
            // only score is 0, so its member reads still get feature 0 there and can tie the
            // neighbouring windows together.
            for (size_t m = 0; m < members.size(); ++m) {
                std::vector<double> sc(w.centers.size());
                for (size_t c = 0; c < w.centers.size(); ++c) {
                    int mm = 0;
                    for (size_t p = 0; p < rows[m].size(); ++p)
                        if (w.centers[c][p] != -1 && rows[m][p] != -1 && w.centers[c][p] != rows[m][p])
                            ++mm;
                    sc[c] = -mm;
                }
                w.scores[threads[members[m]].name] = std::move(sc);
            }
            if (phaser_debug_level & 4)
                fprintf(stderr, "nCenter %d, nPoorRead %d, totRead %d, %s\n", (int)w.centers.size(), nPoor, tot,
                        poor ? "PoorRegion" : "");
            windows.push_back(std::move(w));
            ws = we;
        }
    }

    if (phaser_debug_level & 8)
        for (const Window& w : windows) {
            PhaseBlock rec;
            rec.chr = job.contig;
            rec.evt_s = (int32_t)w.ws;
            rec.evt_e = (int32_t)w.we;
            rec.s = w.s;
            rec.e = w.e;
            for (size_t j = w.ws; j < w.we; ++j) {
                rec.variants.push_back(events[j]);
                rec.variant_tags.push_back(events[j].source);
            }
            for (const auto& c : w.centers)
                rec.haps.emplace_back(c.begin(), c.end());
            fprintf(stderr, "PhaseBlock for clustered evts %d-%d\n:", (int)w.s, (int)w.e);
            debugoutPhaseBlock(rec, phaser_debug_level);
            fprintf(stderr, "\n");
        }
    std::vector<Feature> features;
    // One feature per window and centre, in window order. The window start is enough to name the
    // window, as events at the same position never fall into different windows.
    for (const Window& w : windows)
        for (size_t k = 0; k < w.centers.size(); ++k)
            features.push_back(Feature{w.s, (int32_t)k});
    std::vector<FeatureThread> fthreads(threads.size());
    {
        static TimerStats* timer = getTimer("get_read_thead");
        ScopedTimer scope(timer);
        for (size_t i = 0; i < threads.size(); ++i) {
            const ReadEvtThread& t = threads[i];
            FeatureThread& ft = fthreads[i];
            ft.name = t.name;
            // The windows are sorted and disjoint, so a binary search finds the first one that
            // ends after the read starts; the loop then walks on while windows start before the
            // read's end.
            auto it = std::lower_bound(windows.begin(), windows.end(), t.start,
                                       [](const Window& w, uint32_t s) { return w.e <= s; });
            for (; it != windows.end() && it->s < t.end; ++it) {
                int allele = -1;
                auto sc = it->scores.find(t.name);
                if (sc != it->scores.end()) {
                    if (sc->second.empty()) {
                        allele = 0;
                    } else {
                        const double best = *std::max_element(sc->second.begin(), sc->second.end());
                        int hits = 0;
                        // Only a unique best centre counts: scores -1 and -3 give centre 0, while
                        // -2 and -2 give -1. Comparing doubles for equality is exact here, because
                        // they hold whole numbers.
                        for (size_t k = 0; k < sc->second.size(); ++k)
                            if (sc->second[k] == best) {
                                ++hits;
                                allele = (int)k;
                            }
                        if (hits != 1)
                            allele = -1;
                    }
                }
                // The window is recorded even when the allele is -1, so the thread lists each
                // window the read overlaps.
                ft.features.push_back(Feature{it->s, allele});
            }
        }
    }

    if (phaser_debug_level & 4) {
        fprintf(stderr, "Features : %d\n", (int)features.size());
        for (const Feature& f : features)
            fprintf(stderr, "%d_%d ", (int)f.locus, f.allele);
        fprintf(stderr, "\nReadThreds : %d\n", (int)fthreads.size());
        for (size_t i = 0; i < fthreads.size(); ++i) {
            fprintf(stderr, "R%d %s :", (int)i, fthreads[i].name.c_str());
            for (const Feature& f : fthreads[i].features)
                fprintf(stderr, " %d/%d", (int)f.locus, f.allele);
            fprintf(stderr, "\n");
        }
    }
    std::vector<std::vector<Feature>> haps;
    std::vector<unsigned char> sameVertex;
    bool ok;
    {
        static TimerStats* timer = getTimer("graph_split");
        ScopedTimer scope(timer);
        FeatureThreadGraphSplit split;
        // The graph keeps plain pointers to features and fthreads, so both must outlive it. Its
        // inputs and limits are set before initFtGraph builds anything.
        split.features = &features;
        split.threads = &fthreads;
        split.min_count = param.prune_factor;
        split.min_ratio = param.prune_ratio;
        split.debug = (phaser_debug_level & 4) != 0;
        char label[256];
        snprintf(label, sizeof label, "A%d_%d", (int)start, (int)end);
        split.name = label;
        split.initFtGraph();
        split.indexFeatureThreads();
        if (split.debug)
            split.writeDot("init");
        split.pruneGraph();
        if (split.debug)
            split.writeDot("prune");
        split.splitByReadThread();
        if (split.debug)
            split.writeDot("done");
        static TimerStats* dpTimer = getTimer("callDipoldyByDP");
        ScopedTimer dpScope(dpTimer);
        ok = split.callDipoldyByDP(haps, sameVertex);
    }
    // This bit carries sameVertex over to the range building below, where it makes the window a
    // break between ranges.
    for (size_t i = 0; i < windows.size() && i < sameVertex.size(); ++i)
        if (sameVertex[i])
            windows[i].status |= 0x04;
    if (!ok)
        return;
    if (phaser_debug_level) {
        for (size_t i = 0; i < windows.size(); ++i) {
            const bool differ = i < haps[0].size() && i < haps[1].size() && haps[0][i].allele != haps[1][i].allele;
            fprintf(stderr, "%d%s%s%s ", i < sameVertex.size() ? sameVertex[i] : 0, windows[i].status & 1 ? "P" : "",
                    windows[i].status & 2 ? "" : "#", differ ? "*" : "");
        }
        fprintf(stderr, "\n");
    }
    assert(haps.size() == 2 && "haps.size() == 2");
    assert(haps[0].size() == haps[1].size() && "haps[0].size() == haps[1].size()");

    // Haplotype alleles per event and the high-confidence ranges between shared windows.
    std::vector<std::vector<int>> hapAlleles(2);
    // Half-open ranges of event indexes. Three windows of 3, 2 and 4 events, the middle one marked
    // 0x04, give (0, 3) and (5, 9).
    std::vector<std::pair<int, int>> ranges;
    int open = -1;
    for (size_t i = 0; i < windows.size(); ++i) {
        const Window& w = windows[i];
        const int c0 = i < haps[0].size() ? haps[0][i].allele : -1;
        const int c1 = i < haps[1].size() ? haps[1][i].allele : -1;
        // A haplotype without a centre here borrows the other's, and centre 0 serves if both lack
        // one: -1 and 1 become 1 and 1. An index beyond the window's centres also falls back to 0.
        int u0 = c0 >= 0 ? c0 : c1 >= 0 ? c1 : 0;
        int u1 = c1 >= 0 ? c1 : c0 >= 0 ? c0 : 0;
        if ((size_t)u0 >= w.centers.size())
            u0 = 0;
        if ((size_t)u1 >= w.centers.size())
            u1 = 0;
        const size_t len = w.we - w.ws;
        if (w.status & 0x04) {
            if (open >= 0)
                ranges.emplace_back(open, (int)hapAlleles[0].size());
            open = -1;
            // The marked window still adds one entry per event, or later entries would no longer
            // line up with their events.
            hapAlleles[0].insert(hapAlleles[0].end(), len, -1);
            hapAlleles[1].insert(hapAlleles[1].end(), len, -1);
        } else {
            if (open < 0)
                open = (int)hapAlleles[0].size();
            hapAlleles[0].insert(hapAlleles[0].end(), w.centers[u0].begin(), w.centers[u0].end());
            hapAlleles[1].insert(hapAlleles[1].end(), w.centers[u1].begin(), w.centers[u1].end());
        }
    }
    // A range that reaches the last window has no break after it and is closed here.
    if (open >= 0)
        ranges.emplace_back(open, (int)hapAlleles[0].size());
    if (phaser_debug_level > 1)
        fprintf(stderr, "TotEvts %d HighConfEvtRanges %d :\n", (int)n, (int)ranges.size());
    if (ranges.empty())
        return;

    std::vector<EvtPhaseBlock> evtBlocks(ranges.size());
    for (size_t k = 0; k < ranges.size(); ++k) {
        EvtPhaseBlock& blk = evtBlocks[k];
        blk.evts = ranges[k].first;
        blk.evte = ranges[k].second;
        // A block may grow into the gap on either side up to the neighbouring range, so a gap
        // between two ranges is offered to both. For (0, 3) and (5, 9) of 9 events the limits are
        // 0 to 5 and 3 to 9.
        blk.ext_evts = k == 0 ? 0 : ranges[k - 1].second;
        blk.ext_evte = k + 1 == ranges.size() ? (int)n : ranges[k + 1].first;
        blk.extend(events, threads, hapAlleles);
    }
    // The blocks are chained from left to right: combined holds all those merged so far, and each
    // further block is first oriented against it and then merged.
    EvtPhaseBlock combined = evtBlocks[0];
    combined.clearOutsideHc();
    if (phaser_debug_level > 1) {
        fprintf(stderr, "Init combinedBlock:\n");
        combined.dump();
    }
    for (size_t i = 1; i < evtBlocks.size(); ++i) {
        EvtPhaseBlock& B = evtBlocks[i];
        if (phaser_debug_level > 1) {
            fprintf(stderr, "Link %d Block:\n", (int)i);
            B.dump();
        }
        double k_wt = 0, f_wt = 0;
        for (size_t r = 0; r < threads.size(); ++r) {
            // Phase 0 means the read is unphased, so only reads phased in both blocks can vote on
            // the link.
            if (!combined.read_phase[r] || !B.read_phase[r])
                continue;
            // The smaller weight counts, so a read that is weak in either block has little say in
            // the link.
            const double w = std::min(B.read_wt[r], combined.read_wt[r]);
            if (combined.read_phase[r] == B.read_phase[r])
                k_wt += w;
            else
                f_wt += w;
        }
        double weak;
        // Flips only on a strictly larger vote against the current orientation; a tie or no shared
        // read keeps it. With 30 for keeping and 120 for flipping, combined is flipped and the
        // weak side is 30.
        const bool flip = !(k_wt == 0 && f_wt == 0) && k_wt < f_wt;
        if (flip) {
            combined.flip();
            weak = k_wt;
        } else {
            weak = f_wt;
        }
        const double strong = std::max(k_wt, f_wt);
        if (phaser_debug_level > 1)
            fprintf(stderr, "Link block %d k_wt %f f_wt %f %s %s\n", (int)i, k_wt, f_wt, flip ? "FLIP" : "KEEP",
                    weak >= 0.05 * strong ? "POOR" : "");
        // The link is poor when the losing side reaches 5% of the winning one: 4 against 100
        // passes, 6 does not. No shared reads gives 0 >= 0 and is poor too. The facing edges then
        // go back to the blocks' own ranges, so that neither keeps calls in the gap between them.
        if (weak >= 0.05 * strong) {
            combined.hc_evte = combined.evte;
            combined.clearOutsideHc();
            B.hc_evts = B.evts;
            B.clearOutsideHc();
        }
        // Calls are merged event by event. Where combined has none it takes B's; equal calls stay,
        // and a contradiction such as 0/1 against 1/0 leaves the event uncalled on both
        // haplotypes.
        for (int j = B.hc_evts; j < B.hc_evte; ++j) {
            if (B.haps[0][j] == -1)
                continue;
            if (combined.haps[0][j] == -1) {
                combined.haps[0][j] = B.haps[0][j];
                combined.haps[1][j] = B.haps[1][j];
            } else if (combined.haps[0][j] != B.haps[0][j] || combined.haps[1][j] != B.haps[1][j]) {
                combined.haps[0][j] = combined.haps[1][j] = -1;
            }
        }
        for (size_t r = 0; r < threads.size(); ++r) {
            if (!B.read_phase[r])
                continue;
            if (!combined.read_phase[r]) {
                combined.read_phase[r] = B.read_phase[r];
                combined.read_wt[r] = B.read_wt[r];
            } else if (combined.read_phase[r] == B.read_phase[r]) {
                combined.read_wt[r] = std::max(combined.read_wt[r], B.read_wt[r]);
            } else {
                // A read that the two blocks place on opposite haplotypes loses its phase. A later
                // block may phase it again and then brings its own weight.
                combined.read_phase[r] = 0;
            }
        }
        // Only the right-hand limits move on to those of B; the left-hand ones remain those of the
        // first block.
        combined.evte = B.evte;
        combined.hc_evte = B.hc_evte;
        combined.ext_evte = B.ext_evte;
        if (phaser_debug_level > 1) {
            fprintf(stderr, "CombinedBlock %d:\n", (int)i);
            combined.dump();
        }
    }
    if (combined.hc_evts >= combined.hc_evte)
        return;
    combined.update(events, threads);
    if (phaser_debug_level > 1) {
        fprintf(stderr, "CombinedBlock after final update:\n");
        combined.dump();
    }
    // Tested again after update, so that an empty range never reaches generatePhaseBlock.
    if (combined.hc_evts >= combined.hc_evte)
        return;
    PhaseBlock& pb = job.block;
    combined.generatePhaseBlock(param, job.contig, events, threads, job.depth, pb, job.regions);
    // Clipping to the region can leave s at or beyond e. The job then stays unmade and
    // appendRegion skips it.
    pb.s = std::max(pb.s, start);
    pb.e = std::min(pb.e, end);
    if (phaser_debug_level) {
        fprintf(stderr, "PhaseBlock for %d-%d  \n", (int)start, (int)end);
        debugoutPhaseBlock(pb, phaser_debug_level);
    }
    if (phaser_debug_level > 1) {
        fprintf(stderr, "PhaseBlock beds %d:\n", (int)job.regions.size());
        for (const PhaseRegion& r : job.regions)
            fprintf(stderr, "%s:%d-%d %s %s %s %s %s\n", r.chr, (int)r.start, (int)r.end, r.flags & 1 ? "Phased" : "",
                    r.flags & 2 ? "Lowcov" : "", r.flags & 4 ? "Bias" : "", r.flags & 8 ? "Poor" : "",
                    r.flags & 16 ? "ExtLowcov" : "");
    }
    if (pb.s < pb.e) {
        pb.check();
        job.made = true;
    } else if (phaser_debug_level) {
        fprintf(stderr, "Invalid block\n");
    }
}
