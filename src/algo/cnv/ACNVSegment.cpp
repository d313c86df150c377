/*
 * Maps a stretch of a contig to half-open index ranges in two target lists, one for copy ratio and
 * one for sites. The ranges are found by testing targets against start and end, so they have to be
 * recomputed when these change, while updateBounds goes the other way and derives the bounds from
 * the ranges. An empty range has count 0 and both indices at -1.
 */
#include "algo/cnv/ACNVSegment.h"

#include "algo/cnv/Segments.h"
#include "base/Exception.h"

ACNVSegment::ACNVSegment(const std::string& contig, uint32_t start, uint32_t end, const Segment* cnv,
                         const Segment* snp)
    : contig(contig), start(start), end(end), length(end - start) {
    if (cnv) setTargetRange(cnv);
    if (snp) setSnpRange(snp);
}

// Counts targets that overlap the segment. For 100 to 200, a target 90 to 110 counts, 50 to 100
// does not, and one starting at 200 ends the scan, which relies on targets sorted by start.
void ACNVSegment::setTargetRange(const Segment* cnv) {
    nTargets = 0;
    targetFirst = targetEnd = -1;
    if (!cnv) return;
    cnvSegments = cnv->owner;
    for (int i = cnv->start; i < cnv->end; ++i) {
        const IntervalList::Target* t = cnvSegments->targets[(size_t)i];
        if (t->start >= end) break;
        if (t->end <= start) continue;
        if (targetFirst < 0) targetFirst = i;
        targetEnd = i + 1;
    }
    if (targetFirst >= 0) nTargets = targetEnd - targetFirst;
}

void ACNVSegment::setSnpRange(const Segment* snp) {
    nSnps = 0;
    snpFirst = snpEnd = -1;
    if (!snp) return;
    snpSegments = snp->owner;
    for (int i = snp->start; i < snp->end; ++i) {
        const IntervalList::Target* t = snpSegments->targets[(size_t)i];
        if (t->start >= end) break;
        // A site belongs to the segment holding its start, so adjoining segments never both count
        // it.
        if (t->start < start) continue;
        if (snpFirst < 0) snpFirst = i;
        snpEnd = i + 1;
    }
    if (snpFirst >= 0) nSnps = snpEnd - snpFirst;
}

ACNVSegment ACNVSegment::merge(const ACNVSegment& a, const ACNVSegment& b) {
    if (a.contig != b.contig) throw RuntimeError("Cannot merge two segements on two contigs.");
    ACNVSegment r(a.contig, a.start, b.end, nullptr, nullptr);
    r.length = b.end - a.start;
    r.cnvSegments = a.cnvSegments ? a.cnvSegments : b.cnvSegments;
    r.snpSegments = a.snpSegments ? a.snpSegments : b.snpSegments;
    // Joins two index ranges, or takes the one that is not empty. Ranges 3 to 7 and 7 to 10 become
    // 3 to 10 with count 7; this needs b after a, in the same target list.
    auto range = [](int aFirst, int aEnd, int aN, int bFirst, int bEnd, int bN, int& first, int& endOut, int& n) {
        if (aN <= 0) {
            first = bFirst;
            endOut = bEnd;
            n = bN;
        } else if (bN > 0) {
            first = aFirst;
            endOut = bEnd;
            n = bEnd - aFirst;
        } else {
            first = aFirst;
            endOut = aEnd;
            n = aN;
        }
    };
    range(a.targetFirst, a.targetEnd, a.nTargets, b.targetFirst, b.targetEnd, b.nTargets, r.targetFirst, r.targetEnd,
          r.nTargets);
    range(a.snpFirst, a.snpEnd, a.nSnps, b.snpFirst, b.snpEnd, b.nSnps, r.snpFirst, r.snpEnd, r.nSnps);
    return r;
}

void ACNVSegment::updateBounds() {
    if (nTargets <= 0 && nSnps <= 0) return;
    // Without targets, the sites alone set the bounds.
    if (nTargets <= 0) {
        start = snpSegments->targets[(size_t)snpFirst]->start;
        end = snpSegments->targets[(size_t)snpEnd - 1]->end;
        return;
    }
    const IntervalList::Target* first = cnvSegments->targets[(size_t)targetFirst];
    const IntervalList::Target* last = cnvSegments->targets[(size_t)targetEnd - 1];
    // A target reaching past the segment does not widen it, but sites may: 100 to 500 with targets
    // over 120 to 450 and sites over 110 to 460 ends as 110 to 460.
    if (first->start > start) start = first->start;
    if (last->end < end) end = last->end;
    if (nSnps > 0) {
        const uint32_t s = snpSegments->targets[(size_t)snpFirst]->start;
        const uint32_t e = snpSegments->targets[(size_t)snpEnd - 1]->end;
        if (s < start) start = s;
        if (e > end) end = e;
    }
}
