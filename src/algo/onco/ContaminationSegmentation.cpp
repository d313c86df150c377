/*
 * Splits a sample's records into runs of equal contig name and groups each run by segment.
 * segment() collects the points that drive the change-point search beside the full record list;
 * closeContig() turns the resulting index ranges back into positions. The base's points and
 * segments are overwritten per contig, while contigSegments keeps growing, across calls too.
 */
#include "algo/onco/ContaminationSegmentation.h"

#include <cmath>
#include <cstring>

namespace {

double alleleFraction(const ContaminationPileupRecord& r)
{
    return double(r.alt_count) / double(r.depth);
}

double folded(const ContaminationPileupRecord& r)
{
    const double f = alleleFraction(r);
    return f > 0.5 ? 1 - f : f;
}

} // namespace

double ContaminationSegmentation::kernel(const ContaminationPileupRecord& a, const ContaminationPileupRecord& b) const
{
    const double d = folded(a) - folded(b);
    // With the default variance, folded fractions 0.5 and 0.3 give exp(-0.04 / 0.05), about 0.45.
    return std::exp(-(d * d) / (2 * kernelVariance));
}

void ContaminationSegmentation::segment(const std::vector<ContaminationPileupRecord>& records)
{
    std::vector<ContaminationPileupRecord> pointList, recordList;
    const char* contig = nullptr;
    for (const ContaminationPileupRecord& r : records) {
        if (!contig || std::strcmp(contig, r.contig) != 0) {
            if (contig)
                closeContig(pointList, recordList);
            pointList.clear();
            recordList.clear();
            contig = r.contig;
        }
        // NAN fails both comparisons below, so a zero-depth record is never a point but can still
        // join a group.
        const double x = r.depth > 0 ? alleleFraction(r) : NAN;
        if (minAlleleFraction - 1e-10 < x && x < maxAlleleFraction + 1e-10)
            pointList.push_back(r);
        recordList.push_back(r);
    }
    if (contig)
        closeContig(pointList, recordList);
}

void ContaminationSegmentation::closeContig(const std::vector<ContaminationPileupRecord>& pointList,
                                            const std::vector<ContaminationPileupRecord>& recordList)
{
    // An empty list would yield the segment {0, 0}, whose end - 1 indexes before the first point.
    if (pointList.empty())
        return;
    segmentPoints(pointList);
    size_t cursor = 0;
    for (const Segment& s : segments) {
        const uint32_t first = points[s.start].position, last = points[s.end - 1].position;
        std::vector<ContaminationPileupRecord> group;
        // The cursor never goes back, so positions must ascend; records lying between two segments
        // are dropped.
        while (cursor < recordList.size() && recordList[cursor].position <= last) {
            if (recordList[cursor].position >= first)
                group.push_back(recordList[cursor]);
            ++cursor;
        }
        if (!group.empty())
            contigSegments.push_back(std::move(group));
    }
}
