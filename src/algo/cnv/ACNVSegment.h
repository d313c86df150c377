// ACNVSegment: one segment of a joint copy-ratio and site segmentation: a stretch of one contig with the ranges of
// copy-ratio targets and of heterozygous sites it covers. Copied by value; the two Segments it indexes are not
// owned.
// Errors: merge of records on two contigs throws RuntimeError.
#pragma once

#include <cstdint>
#include <string>

class Segment;
class Segments;

class ACNVSegment {
public:
    ACNVSegment(const std::string& contig, uint32_t start, uint32_t end, const Segment* cnv, const Segment* snp);

    // Recompute one range against the current start and end (null: no range).
    void setTargetRange(const Segment* cnv);
    void setSnpRange(const Segment* snp);
    // The record spanning a followed by b.
    static ACNVSegment merge(const ACNVSegment& a, const ACNVSegment& b);
    // Shrinks to the covered targets, then widens to the covered sites.
    void updateBounds();

    std::string contig;
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t length = 0;
    Segments* cnvSegments = nullptr;
    Segments* snpSegments = nullptr;
    int nTargets = 0;
    int nSnps = 0;
    int targetFirst = -1, targetEnd = -1;
    int snpFirst = -1, snpEnd = -1;
};
