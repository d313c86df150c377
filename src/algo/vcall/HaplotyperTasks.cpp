// Haplotyper::Engine: the activity scan of each step and the region-task pipeline (regions out of the activity
// profile, one AssemblyTask per piece, assembly on the pool, calculation in creation order).
#include <cmath>
#include <cstring>
#include <memory>

#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/HaplotyperSite.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFCache.h"

namespace {

bool passes(const VCFCache::Event* ev) {
    if (!ev->hasColumn(VCFCache::Event::FILTER)) return false;
    const char* f = ev->column(VCFCache::Event::FILTER);
    return strcmp(f, ".") == 0 || strcmp(f, "PASS") == 0;
}

bool sameContig(const char* a, const char* b) { return a == b || (a && b && strcmp(a, b) == 0); }

// Adds a genotype row (or the row reversed: the observation counts for the non-reference copies).
inline void addLikelihoodRow(double* dst, const double* row, int n) {
    for (int j = 0; j < n; ++j) dst[j] += row[j];
}
inline void addRowReversed(double* dst, const double* row, int n) {
    for (int j = 0; j < n; ++j) dst[j] += row[n - 1 - j];
}

bool isIndelOrClip(uint32_t kind) { return kind == BLOCK_INS || kind == BLOCK_DEL || kind == BLOCK_SOFTCLIP; }

}  // namespace

// ---- activity scan ------------------------------------------------------------------------------------------

void Haplotyper::Engine::scanActivity(Locus s, Locus e) {
    static TimerStats* tRef = getTimer("fetch_ref");
    static TimerStats* tFetch = getTimer("fetch");
    static TimerStats* tCalc = getTimer("calc");
    static TimerStats* tActive = getTimer("active");
    static TimerStats* tTracker = getTimer("tracker");
    if (s >= e) return;
    resetSiteArrays(e - s);
    Locus m;
    {
        ScopedTimer scope(tRef);
        refBases.resize(e - s);
        // The reference may return fewer bases than asked for. m is the end that was really
        // covered, and the rest of the scan works on [s, m): 250 bases from 1000 give m 1250 even
        // if e is 1300.
        int n = ctx->reference->fetch(ctx->shard.contig, s, e, refBases.data());
        if (n < 1) {
            refBases.clear();
            refStart = refEnd = s;
            return;
        }
        refBases.resize((size_t)n);
        m = s + (Locus)n;
        refStart = s;
        refEnd = m;
    }
    std::list<Read*> reads;
    {
        ScopedTimer scope(tFetch);
        if (ctx->reads) ctx->reads->getReads(s, m, (int)read_flag_mask, reads);
    }
    if (!reads.empty()) {
        ScopedTimer scope(tCalc);
        accumulateReadEvidence(s, m, refBases.data(), reads);
    }
    // Positions outside the traversal's intervals carry no evidence.
    if (ctx->work_list && ctx->shard.group >= 0 && (size_t)ctx->shard.group < ctx->work_list->size()) {
        const std::vector<RegionSpec>& wl = *ctx->work_list;
        char* mask = refBases.data();
        // The reference bases have served their purpose in accumulateReadEvidence, so their buffer
        // is reused as an interval mask. refBases holds no bases from here on.
        memset(mask, 0, m - s);
        // Walks back from the current interval and stops at the first one on another contig or
        // ending at or before s, which relies on the list being sorted.
        for (int k = ctx->shard.group; k >= 0; --k) {
            const RegionSpec& item = wl[(size_t)k];
            if (!sameContig(item.contig, ctx->shard.contig) || item.end <= s) break;
            const Locus a = std::max(item.start, s), b = std::min<Locus>(item.end, m);
            if (a < b) memset(mask + (a - s), 1, b - a);
        }
        // Zeroing the depth also wipes the mark in its top bit, so computeActivity gives these
        // positions activity 0.
        for (Locus i = 0; i < m - s; ++i)
            if (!mask[i]) siteDepths[i] = 0;
    }
    {
        ScopedTimer scope(tActive);
        if (!reads.empty()) computeActivity(s, m, siteActivity, siteExtents);
        if (given) {
            // Loads from the engine's start rather than from s, because prepareTask later asks for
            // the given sites of regions that may have begun in earlier windows.
            given->load(start, m);
            std::vector<const VCFCache::Event*> events;
            given->getEvents(s, m, events);
            for (const VCFCache::Event* ev : events) {
                if ((Locus)ev->pos < s || (Locus)ev->pos >= m || !passes(ev)) continue;
                // Given sites are forced to a high activity on the scale of the metric in use.
                // This has to follow computeActivity, which overwrites the whole window.
                siteActivity[ev->pos - s] = active_metric == 0 ? 1.0 : active_metric == 1 ? 1000.0 : 10.0;
                siteExtents[ev->pos - s] = 0;
            }
        }
    }
    ScopedTimer scope(tTracker);
    profile.add(s, m, siteActivity, siteExtents);
    // Both windows below may already start after s, so only the part from their own start on is
    // stored. With s 1000 and a window start of 1040 the depths are read from index 40.
    if (m > depthWindow.start) {
        const Locus from = std::max(s, depthWindow.start);
        depthWindow.setDepth(from, m, siteDepths + (from - s));
    }
    if ((int64_t)m > (int64_t)activityDeque.start) {
        const Locus from = std::max<int64_t>(s, activityDeque.start);
        activityDeque.set((int)from, (int)m, siteActivity + (from - s));
    }
}

void Haplotyper::Engine::accumulateReadEvidence(Locus s, Locus m, const char* bases, const std::list<Read*>& reads) {
    const int G = siteStride();
    for (const Read* r : reads) {
        const int col = sampleColumn(r);
        if (col < 0 || (int)r->mapq < min_map_qual) continue;
        // Depth, without the bases past the other end of a fragment shorter than the read.
        Locus lo = std::max(r->pos, s), hi = std::min(r->end, m);
        const uint16_t fl = r->flag;
        // Mates on opposite strands with a template length under 101 may run past the other end of
        // their fragment. Negative lengths meet the bound as well. Example: a forward read at 1000
        // with length 80 counts depth up to 1080 even if it aligns to 1101.
        if ((fl & 0x1) && !(fl & 0x4) && !(fl & 0x8) && ((fl >> 4) & 1) != ((fl >> 5) & 1) && r->isize != 0 &&
            r->isize < 101) {
            const int64_t t = r->isize;
            if (fl & 0x10) {
                if (r->mpos > lo && (int64_t)r->mpos + 1 < (int64_t)r->end) lo = r->mpos;
            } else if ((int64_t)r->pos <= (int64_t)r->mpos + t) {
                hi = (Locus)std::min<int64_t>(hi, (int64_t)r->pos + std::llabs(t));
            }
        }
        for (Locus p = lo; p < hi; ++p) ++siteDepths[p - s];

        unsigned atStart = 0, atEnd = 0;
        r->countQualSoftClips(atStart, atEnd, 29);
        const double c = (double)(atStart + atEnd);
        const char* rb = r->getBases();
        const uint8_t* rq = r->getQuals();
        ReadBlock blk;
        r->initBlocks(blk, s, m, BLOCK_MATCH | BLOCK_DEL);
        while (r->nextBlock(blk)) {
            if (blk.kind == BLOCK_DEL) {
                // A deleted base has no quality of its own and is scored as 30, so it drops out
                // under the same threshold as a base of quality 30.
                if (min_base_qual >= 30) continue;
                const double* row = table->activityRow(30);
                // With trim_large_insert w, a deletion [C, D) longer than w adds evidence only at its ends.
                const Locus C = blk.rstart - blk.cutStart, D = blk.rend + blk.cutEnd;
                // Uses the full deletion, not the part inside the window, so that the cut falls in
                // the same place whichever window sees it. With w 10 and a deletion [100, 120), h
                // is 5 and evidence is added at 100 to 104 and 115 to 119.
                const bool capped = trim_large_insert >= 1 && D - C > (Locus)trim_large_insert;
                const Locus h = (Locus)(trim_large_insert + 1) / 2;
                for (Locus p = blk.rstart; p < blk.rend; ++p) {
                    if (capped && p >= C + h && p < D - h) continue;
                    addRowReversed(likelihoodRow((size_t)col, p - s), row, G);
                    // The top bit marks a site with non-reference evidence, the low 31 bits hold
                    // the depth. computeActivity skips sites without the mark.
                    siteDepths[p - s] |= (int32_t)0x80000000u;
                }
                continue;
            }
            const int n = blk.qend - blk.qstart;
            for (int i = 0; i < n; ++i) {
                const int qi = blk.qstart + i;
                const int q = rq[qi];
                if (q <= min_base_qual) continue;
                const Locus p = blk.rstart + (Locus)i;
                // A base beside an indel or a clip counts as non-reference even if it matches,
                // since the read departs from the reference right there.
                const bool first = i == 0 && isIndelOrClip(blk.prevKind);
                const bool last = i == n - 1 && isIndelOrClip(blk.nextKind);
                const double* row = table->activityRow(q);
                double* dst = likelihoodRow((size_t)col, p - s);
                if (rb[qi] == bases[p - s] && !first && !last) {
                    addLikelihoodRow(dst, row, G);
                    continue;
                }
                addRowReversed(dst, row, G);
                siteDepths[p - s] |= (int32_t)0x80000000u;
                if ((i == 0 && blk.prevKind == BLOCK_SOFTCLIP) || (i == n - 1 && blk.nextKind == BLOCK_SOFTCLIP)) {
                    int32_t& ext = siteExtents[p - s];
                    // Until computeActivity runs, extents is the number of clipped reads at the
                    // site and activity their running mean clip length: values 12 and then 6 give
                    // 12, then 12 + (6 - 12) / 2 = 9.
                    ++ext;
                    siteActivity[p - s] += (c - siteActivity[p - s]) / ext;
                }
            }
        }
    }
}

void Haplotyper::Engine::computeActivity(Locus s, Locus m, double* activity, int32_t* extents) {
    const int G = siteStride();
    const size_t ns = samples->size();
    for (Locus i = 0; i < m - s; ++i) {
        if (!(siteDepths[i] & (int32_t)0x80000000u)) {
            activity[i] = 0;
            extents[i] = 0;
            continue;
        }
        siteDepths[i] &= 0x7fffffff;
        bool any = false;
        for (size_t k = 0; k < ns; ++k) {
            GenotypeLikelihoods& gl = sampleLikelihoods[k];
            gl.log10Likelihoods.clear();
            const double* row = likelihoodRow(k, i);
            // A sum still at 0 is taken as a sample without evidence here, and its likelihood list
            // stays empty.
            if (row[0] == 0) continue;
            any = true;
            gl.ploidy = G - 1;
            double best = row[0];
            for (int j = 1; j < G; ++j) best = std::max(best, row[j]);
            for (int j = 0; j < G; ++j) gl.log10Likelihoods.push_back(std::round(-10 * (row[j] - best)) * -0.1);
        }
        if (!any) {
            activity[i] = 0;
            extents[i] = 0;
            continue;
        }
        activityAlleles.assign(1, Allele(lookupSymbolicAllele("<NON_REF>", 9), 1));
        double qual = 0;
        int r = computeAlleleCounts(Allele("N", 1), activityAlleles, sampleLikelihoods, qual, 0,
                                    std::min(callConf, 4.0), std::min(emitConf, 4.0), genotypeModel, true);
        if (r != 0) {
            const double mean = activity[i];
            if (active_metric == 0) {
                // Turns the Phred-scaled quality into a probability: 10 gives 0.9, 20 gives 0.99.
                activity[i] = 1 - std::pow(10.0, -qual / 10);
            } else if (active_metric == 2) {
                const int32_t depth = siteDepths[i];
                // Evidence per covering read: a log10 value of -6 over 20 reads gives 3. Without
                // depth the site counts as infinitely active.
                activity[i] = depth > 0 ? -10 * alleleCounts.log10LikelihoodZero / depth : INFINITY;
            } else {
                activity[i] = qual;
            }
            // Mean clip lengths up to 6 are dropped; a mean of 9.5 is stored as 9.
            extents[i] = mean > 6 ? (int32_t)mean : 0;
        } else {
            activity[i] = -qual;
            extents[i] = 0;
        }
    }
}

// ---- region tasks -------------------------------------------------------------------------------------------

void Haplotyper::Engine::splitRegion(int k, const Interval& region, int maxSize, std::vector<Interval>& out) const {
    // Cuts from a in steps of maxSize: [1000, 1700) with 300 gives pieces from 1000, 1300 and
    // 1600, the last one 100 long. The 64-bit sum keeps an end near the top of the Locus range
    // from wrapping.
    auto cut = [&](Locus a, Locus b) {
        if (maxSize <= 0) {
            out.push_back(Interval{region.contig, a, b});
            return;
        }
        for (Locus p = a; p < b;) {
            Locus q = (Locus)std::min<uint64_t>((uint64_t)p + (uint64_t)maxSize, b);
            out.push_back(Interval{region.contig, p, q});
            p = q;
        }
    };
    if (region.start >= region.end) return;
    if (!ctx->work_list || k < 0 || (size_t)k >= ctx->work_list->size()) {
        cut(region.start, region.end);
        return;
    }
    const std::vector<RegionSpec>& wl = *ctx->work_list;
    // Finds the earliest interval that still reaches into the region, so that the loop after it
    // emits pieces in ascending order. Intervals after k are not looked at. Cutting starts anew at
    // each interval, so no piece spans a gap between two of them.
    int j = k;
    while (j >= 0 && sameContig(wl[(size_t)j].contig, region.contig) && wl[(size_t)j].end > region.start) --j;
    for (int i = j + 1; i <= k; ++i) {
        const RegionSpec& item = wl[(size_t)i];
        const Locus a = std::max(region.start, item.start), b = std::min(region.end, item.end);
        if (a < b) cut(a, b);
    }
}

bool Haplotyper::Engine::fetchRegion(const Interval& padded, std::list<Read*>& reads) {
    static TimerStats* tRef = getTimer("fetch_ref");
    static TimerStats* tRegion = getTimer("fetch_region");
    Locus n;
    {
        ScopedTimer scope(tRef);
        refBases.resize(padded.end > padded.start ? padded.end - padded.start : 0);
        int got = padded.end > padded.start
                      ? ctx->reference->fetch(ctx->shard.contig, padded.start, padded.end, refBases.data())
                      : 0;
        // The caller finds refBases empty and no reads added; calcRegion later recognises such a
        // task by its empty reference.
        if (got < 1) {
            refBases.clear();
            refStart = refEnd = padded.start;
            return false;
        }
        n = (Locus)got;
        refBases.resize(n);
        refStart = padded.start;
        refEnd = padded.start + n;
        for (char& b : refBases)
            if (assemblyBaseCode(b) > 3) b = 'N';
    }
    ScopedTimer scope(tRegion);
    if (ctx->reads) ctx->reads->getReads(padded.start, padded.start + n, (int)read_flag_mask, reads);
    for (auto it = reads.begin(); it != reads.end();) it = usableRead(*it) ? std::next(it) : reads.erase(it);
    return true;
}

void Haplotyper::Engine::prepareTask(const Interval& piece) {
    static TimerStats* tClip = getTimer("clip_region");
    const Locus S = ctx->shard.start, E = ctx->shard.end;
    // Records are kept only inside the piece (see annotate), so a piece that starts at or after the piece end
    // would be calculated for nothing: the next piece's engine calculates it.
    if (piece.end <= S || piece.start >= E) return;
    const Locus ps = piece.start, pe = piece.end;
    const Locus contigEnd = ctx->contig ? ctx->contig->length : UINT32_MAX;
    const int x = region_extension;
    std::unique_ptr<AssemblyTask> t(new AssemblyTask());
    // The stretch since the previous region, taken before lastRegionEnd moves on below. In GVCF
    // mode calcRegion reports it ahead of the region itself.
    t->inactive = Interval{piece.contig, lastRegionEnd, ps};
    t->region = Interval{piece.contig, ps, pe};
    Locus a, b;
    if (x > 0) {
        a = ps < (Locus)x ? 0 : ps - (Locus)x;
        b = (Locus)std::min<uint64_t>((uint64_t)pe + (uint64_t)x, contigEnd);
    } else {
        // A negative extension shrinks the region: -20 turns [1000, 1200) into [1020, 1180).
        // Adding the converted negative value relies on unsigned wrap-around.
        a = (Locus)std::min<uint64_t>((uint64_t)ps + (uint64_t)(-(int64_t)x), contigEnd);
        if (x == 0)
            b = std::min(pe, contigEnd);
        else
            b = pe < (Locus)(-x) ? 0 : pe + (Locus)x;
    }
    t->padded = Interval{piece.contig, a, b};
    t->gvcf = emitMode == 3;
    t->flags = 0;
    t->param = this;
    t->stats = &stats;
    lastRegionStart = ps;
    lastRegionEnd = pe;

    // The depth and activity of this piece are read before the windows let go of them, which
    // relies on pieces arriving in ascending order.
    t->minDepth = depthWindow.minWindowDepth(ps, pe);
    depthWindow.advance(pe);
    activityDeque.getRange((int)a, (int)b, t->activity);
    activityDeque.discardBefore((int)a);

    fetchRegion(t->padded, t->reads);
    // The task takes the reference with it, since the next fetch reuses the engine's buffer while
    // this task may still wait or be assembled on another thread.
    t->ref.swap(refBases);
    refBases.clear();
    {
        ScopedTimer scope(tClip);
        makeReadClips(a, b, (uint8_t)min_base_qual, t->reads, t->clips, (int)clip_flags);
        if (trim_str_errors > 0) clipStrErrors(t->clips, 3, min_base_qual_asm, t->ref, a, b, nullptr);
        linkOverlappingMates(t->clips, 20, 0, 255);
        if (trim_large_insert > 0) trimLargeIndels(t->clips, a, b, (trim_large_insert + 1) / 2);
        if (anchor_thresh > 0 && anchor_length > 0) ReadClip::setEdgePads(a, b, t->clips, anchor_thresh, anchor_length);
    }
    if (given) {
        std::vector<const VCFCache::Event*> events;
        given->getEvents(ps, pe, events);
        for (const VCFCache::Event* ev : events) {
            if ((Locus)ev->pos < ps || (Locus)ev->pos >= pe || !passes(ev)) continue;
            const char* refText;
            int refLen;
            HaplotyperSite::alleleBases(ev->column(VCFCache::Event::REF), ev->columnLength(VCFCache::Event::REF),
                                        refText, refLen);
            if (refLen <= 0 || !refText) continue;
            std::vector<std::pair<const char*, int>> alts;
            if (ev->hasColumn(VCFCache::Event::ALT))
                HaplotyperSite::givenAlternatives(ev->column(VCFCache::Event::ALT),
                                                  ev->columnLength(VCFCache::Event::ALT), alts);
            Locus pos = (Locus)ev->pos;
            if (!alts.empty()) {
                // Example: ACGT to AGGT at 500 loses the suffix GT, then the prefix A, leaving C
                // to G with shift 1 at 501. Doing the suffix first keeps an indel in a repeat at
                // its leftmost place.
                int rl = refLen;
                // Longest shared suffix, then prefix, leaving every allele at least one base.
                for (;;) {
                    bool ok = rl > 1;
                    for (auto& al : alts) ok = ok && al.second > 1 && al.first[al.second - 1] == refText[rl - 1];
                    if (!ok) break;
                    --rl;
                    for (auto& al : alts) --al.second;
                }
                int shift = 0;
                for (;;) {
                    bool ok = rl - shift > 1;
                    for (auto& al : alts) ok = ok && al.second - shift > 1 && al.first[shift] == refText[shift];
                    if (!ok) break;
                    ++shift;
                }
                pos += (Locus)shift;
                rl -= shift;
                if ((uint64_t)pos + (uint64_t)rl > b) continue;
                // The alleles point into these strings, so the text is stored in the task before
                // an Allele is built on it.
                t->givenText.emplace_back(refText + shift, (size_t)rl);
                const Allele refA(t->givenText.back().data(), rl);
                std::vector<Allele> altAlleles;
                for (auto& al : alts) {
                    t->givenText.emplace_back(al.first + shift, (size_t)(al.second - shift));
                    altAlleles.emplace_back(t->givenText.back().data(), al.second - shift);
                }
                if (refA.variantTypeMask(altAlleles) == 0) continue;
                std::vector<VarMapEntry>& list = t->givenEvents[pos];
                for (const Allele& alt : altAlleles) list.push_back(VarMapEntry{-1, refA, alt});
            } else {
                if ((uint64_t)pos + 1 > b) continue;
                // A record without usable alternatives still keeps its site, as an entry of one
                // reference base and an empty alternative.
                t->givenText.emplace_back(refText, 1);
                t->givenEvents[pos].push_back(VarMapEntry{-1, Allele(t->givenText.back().data(), 1), Allele()});
            }
        }
        if (t->givenEvents.empty()) return;
    }
    AssemblyTask* task = t.release();
    tasks.push_back(task);
    // With a queue length of 0 or fewer than two threads no future is attached, and calcRegion
    // assembles the task itself.
    if (assemble_qlen != 0 && ctx->coop && ctx->coop->thread_count() >= 2)
        task->done = ctx->coop->submit([this, task] { assembleTask(task); });
}

void Haplotyper::Engine::runTasks(bool final) {
    static TimerStats* tRegion = getTimer("region");
    ScopedTimer scope(tRegion);
    const Locus E = ctx->shard.end;
    uint32_t rs = 0, re = 0;
    std::vector<Interval> pieces;
    while (profile.popRegion(rs, re, 50, max_region_size)) {
        pieces.clear();
        splitRegion(ctx->shard.group, Interval{ctx->shard.contig, rs, re}, max_region_size, pieces);
        for (const Interval& p : pieces) prepareTask(p);
    }
    // re is read after the popRegion call that returned false, so its last value sets up to where
    // the inactive stretch may be emitted.
    const Locus g = re;
    Locus stop = std::min(g, E), at = g;
    // The inactive stretches are cut every max_region_size bases from where they begin (a region's end or the
    // piece start), and a piece's reference confidence depends on its bounds. g moves with the walk's steps, so
    // a last piece that g would cut short waits for the rest of its bases: a stretch is then cut the same way
    // whatever the steps, and so the piece sizes, were. Its reads stay, as the gap task ends where it waits.
    if (emitMode == 3 && lastRegionEnd < stop && stop < E && max_region_size > 0) {
        pieces.clear();
        splitRegion(ctx->shard.group, Interval{ctx->shard.contig, lastRegionEnd, stop}, max_region_size, pieces);
        // With pieces of 300, a stretch [1000, 1700) is emitted to 1600 for now. If a lone short
        // piece starts at lastRegionEnd, stop falls back to it and no gap task is made.
        if (!pieces.empty() && pieces.back().end == stop &&
            pieces.back().end - pieces.back().start < (Locus)max_region_size)
            stop = at = pieces.back().start;
    }
    // stop is at most the piece end.
    if (emitMode == 3 && lastRegionEnd < stop) {
        AssemblyTask* t = new AssemblyTask();
        t->inactive = Interval{ctx->shard.contig, lastRegionEnd, stop};
        // The empty region makes calcRegion stop after the inactive stretch, while its position
        // still moves start in finishTask.
        t->region = Interval{ctx->shard.contig, at, at};
        t->padded = t->region;
        t->gvcf = true;
        t->param = this;
        t->stats = &stats;
        tasks.push_back(t);
        lastRegionStart = lastRegionEnd = stop;
    }
    while (!tasks.empty()) {
        AssemblyTask* t = tasks.front();
        // Polls without blocking and stops at the first unfinished task, which keeps the
        // calculation in creation order. A task without a future is assembled and calculated right
        // here.
        if (t->done.valid() && t->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
        finishTask(t);
    }
    // The final call drains the queue. Otherwise a queue length of 0 or more is used as given, and
    // a negative one allows twice the thread count.
    size_t bound = 0;
    if (!final) {
        if (assemble_qlen >= 0)
            bound = (size_t)assemble_qlen;
        else
            bound = 2 * (size_t)(ctx->coop ? ctx->coop->thread_count() : 0);
    }
    while (tasks.size() > bound) {
        AssemblyTask* t = tasks.front();
        if (t->done.valid()) {
            thread_coop::run(ctx->coop, 0);
            t->done.wait();
        }
        finishTask(t);
    }
}

void Haplotyper::Engine::finishTask(AssemblyTask* t) {
    // The task leaves the queue and gets an owner before get() or calcRegion can throw, so a
    // failing task is freed once and not met again.
    tasks.pop_front();
    std::unique_ptr<AssemblyTask> owned(t);
    if (t->done.valid()) t->done.get();
    calcRegion(t);
    // start moves forward, leaving room for the extension: a region end of 5000 and an extension
    // of 100 give 4900. The clamps cover both ends of the Locus range.
    const int64_t ns = (int64_t)t->region.end - region_extension;
    const Locus newStart = ns < 0 ? 0 : (Locus)std::min<int64_t>(ns, UINT32_MAX);
    if (newStart > start) start = newStart;
}

void Haplotyper::Engine::calcRegion(AssemblyTask* t) {
    static TimerStats* tDb = getTimer("fetch_db");
    static TimerStats* tCalc = getTimer("calc_region");
    static TimerStats* tInactive = getTimer("calc_inactive");
    if (t->gvcf && t->inactive.start < t->inactive.end) {
        std::vector<Interval> pieces;
        // The stretch lies before the region, so it is calculated first and positions stay in
        // order.
        splitRegion(ctx->shard.group, t->inactive, max_region_size, pieces);
        for (const Interval& p : pieces) calcInactivePiece(p.start, p.end);
    }
    // State 0 is a task not yet assembled, 1 an assembled one and 2 one taken for calculation.
    // Assembly on the pool and assembly here meet in the same check.
    if (t->state == 0) assembleTask(t);
    if (t->state != 1) throw RuntimeError("task->state == 1");
    t->state = 2;
    if (t->region.start >= t->region.end) return;
    if (t->ref.empty()) return;  // the reference gave no bases: nothing to calculate
    // The calculation reads the engine's refBases, so the task's bases are swapped in and refStart
    // and refEnd are set to match.
    refBases.swap(t->ref);
    refStart = t->padded.start;
    refEnd = t->padded.start + (Locus)refBases.size();
    if (!t->haplotypes.empty()) {
        knownSites.clear();
        if (dbsnp) {
            ScopedTimer scope(tDb);
            dbsnp->load(t->trimmed.start, t->trimmed.end);
            dbsnp->getEvents(t->trimmed.start, t->trimmed.end, knownSites);
        }
        ScopedTimer scope(tCalc);
        std::vector<const Haplotype*> haps(t->haplotypes.begin(), t->haplotypes.end());
        calcRegion(t->region, t->trimmed, t->trimmedPadded, haps, t->clips, t->reads, t->givenEvents);
    } else if (t->gvcf) {
        // Assembly gave no haplotypes for this region: GVCF mode still works out its reference
        // confidence, while other modes do nothing more.
        ScopedTimer scope(tInactive);
        const Locus n = t->region.end - t->region.start;
        resetSiteArrays(n);
        accumulateRefConfidence(t->region.start, t->region.end, t->region.start, t->padded.end, t->clips, 6, 10);
        // refBases begins at the padded start, hence the offset to the region's first base.
        addReferenceSites(t->region.start, t->region.end, refBases.data() + (t->region.start - refStart), siteDepths,
                          likelihoodRow(0, 0), ploidy);
    }
}
