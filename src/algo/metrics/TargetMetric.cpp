/*
 * Accumulates hybrid-selection counts read by read and turns them into ratios at the end. The
 * longer handleRead takes a read through a fixed chain: read totals, bait accounting, then, for
 * non-duplicates of sufficient mapping quality, trimming of the mate overlap and depth on the
 * overlapping targets. Metrics gathered separately are joined by merge, which has to happen while
 * the exclusion tallies are still counts, since finalize divides them by the aligned bases. As
 * finalize also adds to the depth histogram and the dropout sums, it runs once per accumulation,
 * and reset prepares the object for the next.
 */
#include "algo/metrics/TargetMetric.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "base/Switches.h"
#include "readdata/reads/Read.h"

// Qualities are bytes and index their histogram directly, 255 included, so it has 256 entries even
// when the cap is small. The depth histogram needs a bin for each depth from 0 to the cap; a cap
// of 0 leaves a single bin that takes every position.
TargetMetric::TargetMetric(const HsMetricParams* params, const BaitSetInfo* info, const TargetMap* targets,
                           int64_t targetCount, const TargetMap* baits)
    : params(params), info(info), targets(targets), targetCount(targetCount), baits(baits),
      baseQualityHistogram((size_t)std::max(256, params->coverageCap + 1), 0),
      depthHistogram((size_t)params->coverageCap + 1, 0) {}

// The list must be sorted and free of overlaps. The cursor skips only intervals that no later read
// can reach, given ascending starts; the scan from there works on its own index, because the next
// read may need the same intervals again. With d = 250, a read at [1300, 1400) still collects the
// interval [1000, 1100), whose widened end is 1350.
void TargetMetric::collectOverlapping(int32_t start, int32_t end, const std::vector<IntervalList::Target>& list,
                                      int32_t& cursor, int32_t d, std::vector<const IntervalList::Target*>& out) {
    out.clear();
    const int32_t n = (int32_t)list.size();
    while (cursor < n && (int64_t)list[cursor].end + d < start) ++cursor;
    for (int32_t k = cursor; k < n; ++k) {
        const int64_t s = (int64_t)list[k].start - d, e = (int64_t)list[k].end + d;
        // Half-open ranges that merely touch do not overlap, hence the strict comparison. Once a
        // widened start lies beyond the end of the read, the sorted order rules out the remaining
        // intervals.
        if (std::max<int64_t>(s, start) < std::min<int64_t>(e, end))
            out.push_back(&list[k]);
        else if (s > end)
            break;
    }
}

namespace {

// The number of bytes below 3 in q[0, len), eight at a time: a byte is 3 or more when its top bit is set or when
// its low seven bits plus 125 carry into the top bit (which never carries into the next byte).
int64_t countBelow3(const uint8_t* q, int64_t len) {
    // For example, a byte of 2 gives 2 + 125 = 127 and leaves the top bit clear, so it is counted,
    // while 3 gives 128 and sets it. The largest sum is 127 + 125 = 252, which still fits in its
    // byte.
    const uint64_t low7 = 0x7f7f7f7f7f7f7f7full, top = 0x8080808080808080ull, add = 0x7d7d7d7d7d7d7d7dull;
    int64_t n = 0, k = 0;
    for (; k + 8 <= len; k += 8) {
        uint64_t x;
        // Copying allows any alignment of q. Byte order is irrelevant, as only the number of
        // marked bytes matters.
        memcpy(&x, q + k, 8);
        n += __builtin_popcountll(~(x | ((x & low7) + add)) & top);
    }
    // The last 0 to 7 bytes are tested singly, since an eight-byte load here would run past the
    // end.
    for (; k < len; ++k) n += q[k] < 3;
    return n;
}

}  // namespace

int64_t TargetMetric::countMateOverlap(const Read* read) {
    const uint16_t flag = read->flag;
    if (!(flag & 0x1) || (flag & 0x8)) return 0;
    // A mate on another contig covers none of the read's bases, whatever its position.
    if (read->mtid != read->tid) return 0;
    const Locus mateStart = read->mpos;
    // Only one read of a pair gives up the shared bases: the one that starts first or, on equal
    // starts, the one not flagged first of pair. Without the tie rule both would be trimmed and
    // the shared stretch would lose its depth altogether.
    if (mateStart < read->pos) return 0;
    if (mateStart == read->pos && (flag & 0x40)) return 0;
    int64_t total = 0;
    ReadBlock blk;
    // Deletions are walked as well because the caller subtracts the total from the reference end.
    // Take a read over [100, 200) with 160 to 170 deleted and a mate at 150: 10 matched, 10
    // deleted and 30 matched positions make 50, and 200 - 50 is the start of the mate. Without the
    // deletion the trimmed end would be 160.
    read->initBlocks(blk, read->pos, read->end, BLOCK_MATCH | BLOCK_INS | BLOCK_DEL);
    while (read->nextBlock(blk)) {
        if (blk.rend < mateStart) continue;
        if (blk.kind == BLOCK_MATCH)
            total += (int64_t)blk.rend - std::max(blk.rstart, mateStart);
        else
            total += (int64_t)blk.rend - blk.rstart;
    }
    if (total < 0) fputs("Error in counting overlapping bases!\n", stderr);
    return total;
}

// Forwards with a null mate. The call is virtual, so a derived class that overrides the longer
// form receives these reads too.
void TargetMetric::handleRead(const BAMRead* read, const std::string& reference, Locus referenceStart) {
    handleRead(read, nullptr, reference, referenceStart);
}

// Each early return marks how far a read gets. Duplicates still count towards the bait totals but
// add no depth, and reads of low mapping quality stop one step later. Neither the mate nor the
// reference is used; a pair is recognised from the flags of the read itself.
void TargetMetric::handleRead(const BAMRead* bread, const BAMRead*, const std::string&, Locus) {
    const Read* read = bread;
    const uint16_t flag = read->flag;
    // Secondary alignments repeat a read that has its own primary record, so they count nowhere.
    if (flag & 0x100) return;
    // Supplementary records stay out of the read counters, so that a split read counts once, but
    // their aligned bases are still added further down.
    const bool supplementary = flag & 0x800, duplicate = flag & 0x400;
    if (!supplementary) {
        ++totalReads;
        if (!(flag & 0x200)) {
            ++pfReads;
            pfBases += read->len;
            if (!duplicate) ++pfUniqueReads;
        }
    }
    // Reads that failed the quality check or are unmapped appear in the totals above at most; they
    // contribute no aligned bases.
    if (flag & (0x200 | 0x4)) return;

    // The maps are searched by name only when the contig changes. The initial -2 differs from
    // every valid index and from the -1 that BAM uses for no contig, so the first read triggers
    // the search.
    if (read->tid != lastTid) {
        lastTid = read->tid;
        const char* contig = read->contigName();
        // A contig without targets or baits leaves its pointer null and the matching scratch list
        // empty; with no baits, all aligned bases of the read become off-bait bases.
        contigTargets = contigBaits = nullptr;
        if (contig) {
            auto it = targets->find(contig);
            if (it != targets->end()) contigTargets = &it->second;
            auto jt = baits->find(contig);
            if (jt != baits->end()) contigBaits = &jt->second;
        }
    }
    const int32_t rstart = (int32_t)read->pos, rend = (int32_t)read->end;
    t.clear();
    b.clear();
    if (contigTargets) collectOverlapping(rstart, rend, *contigTargets, targetCursor, 0, t);
    if (contigBaits) collectOverlapping(rstart, rend, *contigBaits, baitCursor, params->nearDistance, b);

    // Counts a pair once, through its first read: the mask demands paired (0x1) and first of pair
    // (0x40), with neither the read (0x4) nor its mate (0x8) unmapped. A bait within nearDistance
    // is enough to select the pair.
    if (!supplementary && (flag & 0x4D) == 0x41 && !b.empty()) {
        ++selectedPairs;
        if (!duplicate) ++selectedUniquePairs;
    }
    int64_t n = 0;
    ReadBlock blk;
    read->initBlocks(blk, read->pos, read->end, BLOCK_MATCH);
    while (read->nextBlock(blk)) n += blk.rend - blk.rstart;
    pfBasesAligned += n;
    if (duplicate)
        excDupe += (double)n;
    else
        pfUqBasesAligned += n;
    if (b.empty()) {
        offBaitBases += n;
    } else {
        int64_t on = 0;
        // The collected baits were found with widened ends, whereas on-bait bases need the true
        // ones. Baits lying wholly before the read are therefore skipped, and the first one
        // beginning at or after its end stops the loop.
        for (const IntervalList::Target* bait : b) {
            if ((int64_t)bait->end <= rstart) continue;
            if ((int64_t)bait->start >= rend) break;
            read->initBlocks(blk, read->pos, read->end, BLOCK_MATCH);
            while (read->nextBlock(blk)) {
                const int64_t s = std::max<int64_t>(blk.rstart, bait->start), e = std::min<int64_t>(blk.rend, bait->end);
                if (e > s) on += e - s;
            }
        }
        onBaitBases += on;
        // What is not on a bait counts as near, even a base farther away than nearDistance,
        // because the read as a whole was judged near. On, near and off-bait bases thus add up to
        // pfBasesAligned.
        nearBaitBases += n - on;
    }
    if (duplicate) return;
    if (!supplementary) ++pfUqReadsAligned;
    // The whole aligned length is charged to mapping quality here, before overlap and base quality
    // are looked at, so these bases do not turn up in the later tallies.
    if (read->mapq < params->minMapQual) {
        excMapq += (double)n;
        return;
    }
    // Trimming works by pulling in the end of the walk. With 50 overlapping positions, a read
    // ending at 200 is walked up to 150 and the mate supplies the rest.
    Locus effectiveEnd = read->end;
    if (params->clipOverlappingReads) {
        const int64_t ov = countMateOverlap(read);
        excOverlap += (double)ov;
        if (ov > 0) effectiveEnd = (Locus)std::max<int64_t>(0, (int64_t)read->end - ov);
    }
    // Nothing is left to walk when the overlap takes up the whole read.
    if (effectiveEnd <= read->pos) return;

    const uint8_t* quals = bread->getQuals();
    if (t.empty()) {
        // Off target: every base is excluded, for its quality or as off target. The counts are whole numbers, so
        // adding them at once gives the same sums as adding 1 per base.
        int64_t lowQuality = 0, total = 0;
        read->initBlocks(blk, read->pos, effectiveEnd, BLOCK_MATCH);
        while (read->nextBlock(blk)) {
            const int64_t len = (int64_t)(blk.rend - blk.rstart);
            // Qualities 0 to 2 count as low here, the same limit as in the per-base loop below, so
            // both paths sort an off-target base alike.
            lowQuality += countBelow3(quals + blk.qstart, len);
            total += len;
        }
        excBaseq += (double)lowQuality;
        excOffTarget += (double)(total - lowQuality);
        return;
    }
    const bool fromPair = (flag & 0x9) == 0x1;
    // Remembers the depth vectors of the first eight targets, saving a map search per base. The
    // pointers stay valid while new targets are inserted, because std::map does not move its
    // elements; targets past the eighth are searched each time.
    std::vector<int32_t>* depth[8] = {};
    const size_t nt = std::min<size_t>(t.size(), 8);
    read->initBlocks(blk, read->pos, effectiveEnd, BLOCK_MATCH);
    while (read->nextBlock(blk)) {
        for (Locus i = blk.rstart; i < blk.rend; ++i) {
            const uint8_t q = quals[blk.qstart + (int)(i - blk.rstart)];
            // Such bases are dropped before the targets are consulted and stay out of the quality
            // histogram.
            if (q <= 2) {
                excBaseq += 1;
                continue;
            }
            bool onTarget = false;
            for (size_t k = 0; k < t.size(); ++k) {
                const IntervalList::Target* target = t[k];
                if (i < target->start || i >= target->end) continue;
                if (q < params->minBaseQual || q == 255) {
                    excBaseq += 1;
                } else {
                    ++onTargetBases;
                    if (fromPair) ++onTargetFromPairBases;
                    std::vector<int32_t>* v = k < nt ? depth[k] : nullptr;
                    // Depth vectors are created on the first passing base, so a target without an
                    // entry in hqCoverage has had no such base. The statistics depend on this to
                    // find uncovered targets.
                    if (!v) {
                        v = &hqCoverage[target];
                        if (v->empty()) v->assign(target->end - target->start, 0);
                        if (k < nt) depth[k] = v;
                    }
                    ++(*v)[i - target->start];
                    onTarget = true;
                }
                // Every base above quality 2 on a target is recorded, whether or not it reached
                // minBaseQual.
                ++baseQualityHistogram[q];
            }
            if (!onTarget) excOffTarget += 1;
        }
    }
}

// Adds the raw counts only; ratios and the depth histogram are left for finalize to derive from
// the sums. Both metrics must share one TargetMap, because depths are matched by target address:
// with separate copies the same interval would become two entries. Another metric type makes the
// reference cast throw.
void TargetMetric::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const TargetMetric&>(other);
    totalReads += o.totalReads;
    pfReads += o.pfReads;
    pfBases += o.pfBases;
    pfUniqueReads += o.pfUniqueReads;
    selectedPairs += o.selectedPairs;
    selectedUniquePairs += o.selectedUniquePairs;
    pfUqReadsAligned += o.pfUqReadsAligned;
    pfUqBasesAligned += o.pfUqBasesAligned;
    onBaitBases += o.onBaitBases;
    nearBaitBases += o.nearBaitBases;
    offBaitBases += o.offBaitBases;
    onTargetBases += o.onTargetBases;
    onTargetFromPairBases += o.onTargetFromPairBases;
    for (const auto& [target, depths] : o.hqCoverage) {
        std::vector<int32_t>& mine = hqCoverage[target];
        // A target that only the other metric covered starts here from zeros.
        if (mine.empty()) mine.assign(depths.size(), 0);
        if (mine.size() != depths.size()) throw RuntimeError("depth_ref.size() != size");
        for (size_t k = 0; k < depths.size(); ++k) mine[k] += depths[k];
    }
    for (size_t q = 0; q < baseQualityHistogram.size() && q < o.baseQualityHistogram.size(); ++q)
        baseQualityHistogram[q] += o.baseQualityHistogram[q];
    pfBasesAligned += o.pfBasesAligned;
    excDupe += o.excDupe;
    excMapq += o.excMapq;
    excBaseq += o.excBaseq;
    excOverlap += o.excOverlap;
    excOffTarget += o.excOffTarget;
}

// Returns counts, ratios and cursors to their starting values while the histograms keep their
// size. Setting lastTid back to -2 makes the next read look up its contig lists again, so the old
// pointers need no clearing.
void TargetMetric::reset() {
    totalReads = pfReads = pfBases = pfUniqueReads = selectedPairs = selectedUniquePairs = pfUqReadsAligned = 0;
    pfUqBasesAligned = onBaitBases = nearBaitBases = offBaitBases = onTargetBases = onTargetFromPairBases = 0;
    hqCoverage.clear();
    std::fill(baseQualityHistogram.begin(), baseQualityHistogram.end(), 0);
    std::fill(depthHistogram.begin(), depthHistogram.end(), 0);
    PCT_PF_READS = PCT_PF_UQ_READS = PCT_PF_UQ_READS_ALIGNED = PCT_SELECTED_BASES = PCT_OFF_BAIT = 0;
    ON_BAIT_VS_SELECTED = MEAN_BAIT_COVERAGE = FOLD_ENRICHMENT = MEAN_TARGET_COVERAGE = ZERO_CVG_TARGETS_PCT = 0;
    pfBasesAligned = 0;
    excDupe = excMapq = excBaseq = excOverlap = excOffTarget = 0;
    FOLD_80_BASE_PENALTY = AT_DROPOUT = GC_DROPOUT = 0;
    std::fill(std::begin(PCT_TARGET_BASES), std::end(PCT_TARGET_BASES), 0.0);
    targetCursor = baitCursor = 0;
    lastTid = -2;
}

// An estimate, not a measurement: 8 bytes per histogram bin, 4 per depth counter and a flat 64 for
// each covered target.
size_t TargetMetric::memoryEstimate() const {
    size_t n = sizeof(*this) + 8 * (baseQualityHistogram.size() + depthHistogram.size());
    for (const auto& kv : hqCoverage) n += 64 + 4 * kv.second.size();
    return n;
}

// Keeps two histograms that differ on purpose. The local h is uncapped and holds covered targets
// only, as the fold-80 search needs; depthHistogram is capped and also takes uncovered targets at
// depth 0.
void TargetMetric::targetCoverageStats() {
    std::vector<int64_t> h(1024, 0);
    int64_t targetsSeen = 0, territory = 0, coveredBases = 0, zeroTargets = 0;
    double depthSum = 0;
    int64_t c[8] = {};
    static const int kLevels[8] = {1, 2, 10, 20, 30, 40, 50, 100};
    const int32_t cap = params->coverageCap;
    for (const auto& [contig, list] : *targets) {
        for (const IntervalList::Target& target : list) {
            ++targetsSeen;
            territory += (int64_t)target.end - target.start;
            auto it = hqCoverage.find(&target);
            bool covered = false;
            if (it != hqCoverage.end())
                for (int32_t d : it->second) covered |= d > 0;
            if (covered) {
                coveredBases += (int64_t)it->second.size();
                for (int32_t d : it->second) {
                    depthSum += d;
                    if ((size_t)d >= h.size()) h.resize((size_t)d + 1, 0);
                    ++h[(size_t)d];
                    ++depthHistogram[(size_t)std::min(d, cap)];
                    // The counts are cumulative: a depth of 25 adds to the levels 1, 2, 10 and 20.
                    // The uncapped depth is compared, so a low cap does not hide the higher
                    // levels.
                    for (int k = 0; k < 8; ++k) c[k] += d >= kLevels[k];
                }
            } else {
                ++zeroTargets;
                if (target.end > target.start) depthHistogram[0] += (int64_t)target.end - target.start;
            }
        }
    }
    if (coveredBases > 0 && info->targetTerritory > 0) MEAN_TARGET_COVERAGE = depthSum / (double)info->targetTerritory;
    int64_t sum = 0;
    for (int64_t v : h) sum += v;
    // Looks for the smallest depth at which at least a fifth of the covered targets' bases lie at
    // or below it. With 1000 bases m is 200; if the running count gets there at depth 20 and the
    // mean is 30, the penalty is 30 / 20 = 1.5. When depth 0 alone reaches m, the value stays 0
    // and no division by zero arises.
    const int64_t m = std::max<int64_t>(0, (int64_t)std::floor(0.2 * (double)sum));
    if (h[0] < m) {
        int64_t running = h[0];
        for (size_t i = 1; i < h.size(); ++i) {
            running += h[i];
            if (running >= m) {
                FOLD_80_BASE_PENALTY = MEAN_TARGET_COVERAGE / (double)i;
                break;
            }
        }
    }
    if (targetCount > 0 && targetsSeen > 0) ZERO_CVG_TARGETS_PCT = (double)zeroTargets / (double)targetsSeen;
    if (territory != 0)
        for (int k = 0; k < 8; ++k) PCT_TARGET_BASES[k] = (double)c[k] / (double)territory;
}

// Compares, per GC percentage, the share of depth with the share of target bases. A bin with 10%
// of the bases but 6% of the depth gives -4 and adds 4 to a dropout; bin 50 adds to both.
void TargetMetric::gcDropout() {
    int64_t bases[101] = {}, depth[101] = {};
    for (const auto& [contig, list] : *targets) {
        auto gc = info->targetGc.find(contig);
        for (size_t k = 0; k < list.size(); ++k) {
            const IntervalList::Target& target = list[k];
            // A target without a stored GC fraction is placed in bin 50.
            const double g = gc != info->targetGc.end() && k < gc->second.size() ? gc->second[k] : 0.5;
            const int bin = std::clamp((int)std::lround(100 * g), 0, 100);
            if (target.end > target.start) bases[bin] += (int64_t)target.end - target.start;
            auto it = hqCoverage.find(&target);
            if (it != hqCoverage.end())
                for (int32_t d : it->second) depth[bin] += d;
        }
    }
    int64_t d = 0, s = 0;
    for (int bin = 0; bin <= 100; ++bin) d += depth[bin], s += bases[bin];
    if (d == 0 || s == 0) return;
    for (int bin = 0; bin <= 100; ++bin) {
        const double h = ((double)depth[bin] / (double)d - (double)bases[bin] / (double)s) * 100;
        if (h < 0) {
            if (bin <= 50) AT_DROPOUT += -h;
            if (bin >= 50) GC_DROPOUT += -h;
        }
    }
}

// Without reads everything keeps its zero, including the depth histogram. Each ratio is guarded by
// its own denominator, so a missing territory or genome size leaves just the values that depend on
// it at 0.
void TargetMetric::finalize() {
    if (totalReads == 0) return;
    PCT_PF_READS = (double)pfReads / (double)totalReads;
    PCT_PF_UQ_READS = (double)pfUniqueReads / (double)totalReads;
    if (pfUniqueReads > 0) PCT_PF_UQ_READS_ALIGNED = (double)pfUqReadsAligned / (double)pfUniqueReads;
    const int64_t selected = onBaitBases + nearBaitBases, all = selected + offBaitBases;
    if (all > 0) {
        PCT_SELECTED_BASES = (double)selected / (double)all;
        PCT_OFF_BAIT = (double)offBaitBases / (double)all;
    }
    if (selected > 0) ON_BAIT_VS_SELECTED = (double)onBaitBases / (double)selected;
    if (info->baitTerritory > 0) {
        MEAN_BAIT_COVERAGE = (double)onBaitBases / (double)info->baitTerritory;
        // If 40% of the aligned bases fall on baits that make up 1% of the genome, the enrichment
        // is 40.
        if (info->genomeSize > 0 && all > 0)
            FOLD_ENRICHMENT = ((double)onBaitBases / (double)all) /
                              ((double)info->baitTerritory / (double)info->genomeSize);
    }
    if (startupSwitches().debugDump) {
        for (const auto& [contig, list] : *targets)
            for (const IntervalList::Target& target : list) {
                auto it = hqCoverage.find(&target);
                if (it == hqCoverage.end()) continue;
                int64_t sum = 0;
                for (int32_t d : it->second) sum += d;
                if (sum <= 0) continue;
                // Positions are printed 1-based and inclusive: the half-open [99, 200) appears as
                // 100-200.
                fprintf(stderr, "%s:%u-%u:%ld:", contig.c_str(), target.start + 1, target.end, (long)sum);
                for (size_t k = 0; k < it->second.size(); ++k) fprintf(stderr, k ? ", %d" : "%d", it->second[k]);
                fputc('\n', stderr);
            }
    }
    if (pfBasesAligned > 0) {
        const double a = (double)pfBasesAligned;
        // From here on the tallies are fractions of the aligned bases, no longer counts that merge
        // could add.
        excDupe /= a, excMapq /= a, excBaseq /= a, excOverlap /= a, excOffTarget /= a;
    }
    targetCoverageStats();
    gcDropout();
}
