// The per-site pileup record of the contamination model and the minor-allele-fraction segmentation of a sample's
// records: every contig's heterozygous-looking sites (allele fraction within [0.1, 0.9]) are cut by kernel
// segmentation into stretches of constant (folded) allele fraction, and the records are grouped by segment.
//
// Not thread-safe (one object per sample, on the thread that closes the algo). Errors: RuntimeError from the
// decomposition (KernelSegmentation).
#pragma once

#include <cstdint>
#include <vector>

#include "algo/onco/KernelSegmentation.h"

struct ContaminationPileupRecord {
    const char* contig = nullptr;  // the contig name text of the run's contig table
    uint32_t position = 0;         // 0-based
    double allele_frequency = 0;
    int32_t ref_count = 0;
    int32_t alt_count = 0;
    int32_t other_alt_count = 0;
    int32_t depth = 0;
    int32_t filtered_count = 0;
};

class ContaminationSegmentation : public KernelSegmentation<ContaminationPileupRecord> {
public:
    // Gaussian kernel of the folded allele fractions (min(f, 1 - f)).
    double kernel(const ContaminationPileupRecord& a, const ContaminationPileupRecord& b) const override;
    // Segments every contig of records (adjacent per contig, positions ascending) and appends the groups of
    // records to contigSegments.
    void segment(const std::vector<ContaminationPileupRecord>& records);

    double minAlleleFraction = 0.1;
    double maxAlleleFraction = 0.9;
    double kernelVariance = 0.025;
    std::vector<std::vector<ContaminationPileupRecord>> contigSegments;

private:
    void closeContig(const std::vector<ContaminationPileupRecord>& pointList,
                     const std::vector<ContaminationPileupRecord>& recordList);
};
