// The INFO and FORMAT annotators of the variant callers, each with its key table.
//
// Every class reads the site from the AnnotationContext and writes only the keys selected for it. They hold no
// per-site state: one object serves every walker thread of its algo. Their builders are registered together
// (AnnotatorRegistrations.cpp) in a fixed order, which is also the order in which an algo runs them.
#pragma once

#include "algo/annotator/Annotator.h"

extern const AnnotatorKey kAlleleCountKeys[];
extern const AnnotatorKey kCoverageKeys[];
extern const AnnotatorKey kGQStatKeys[];
extern const AnnotatorKey kInbreedingKeys[];
extern const AnnotatorKey kMQZeroKeys[];
extern const AnnotatorKey kRankSumKeys[];
extern const AnnotatorKey kStrandBiasKeys[];
extern const AnnotatorKey kTandemRepeatKeys[];
extern const AnnotatorKey kGCContentKeys[];
extern const AnnotatorKey kMedianMetricsKeys[];
extern const AnnotatorKey kPhaserKeys[];
extern const AnnotatorKey kEntropyKeys[];

// AN, AC, AF, MLEAC, MLEAF from the calls and the maximum-likelihood counts.
class AlleleCountAnnotator : public Annotator {
public:
    void annotate(VariantContext& record, AnnotationContext& ctx) const override;
};

// DP, UDP, MQ / RAW_MQ, QD, AS_MQ / AS_RAW_MQ, AS_QD and the gVCF MIN_DP.
class CoverageAnnotator : public Annotator {
public:
    void annotate(VariantContext& record, AnnotationContext& ctx) const override;
    void addHeaderLines(VCFHeader& header) override;
};

// NCC, GQ_MEAN, GQ_STDDEV (CCC is declared when selected but never written).
class GQStatAnnotator : public Annotator {
public:
    void annotate(VariantContext& record, AnnotationContext& ctx) const override;
};

// InbreedingCoeff, AS_InbreedingCoeff, ExcessHet from the diploid calls and likelihoods.
class InbreedingAnnotator : public Annotator {
public:
    void annotate(VariantContext& record, AnnotationContext& ctx) const override;
    int reserved = 0;
};

// MQ0: reads of mapping quality 0 at the site.
class MQZeroAnnotator : public Annotator {
public:
    void annotate(VariantContext& record, AnnotationContext& ctx) const override;
};

// Wilcoxon rank-sum z-scores of ALT against REF reads, ReadPosEndDist, NBQ and the allele-specific forms
// (raw histograms in gVCF output).
class RankSumAnnotator : public Annotator {
public:
    void annotate(VariantContext& record, AnnotationContext& ctx) const override;
    void addHeaderLines(VCFHeader& header) override;
    int correctionMode = -1;  // handed to rankSumZ
};

// FS, SOR, AS_FS, AS_SOR, AS_SB_TABLE and the per-sample SB and SAC.
class StrandBiasAnnotator : public Annotator {
public:
    void annotate(VariantContext& record, AnnotationContext& ctx) const override;
    void addHeaderLines(VCFHeader& header) override;
    int cap = 200;  // table-size cap of the Fisher test
};

// RU, RPA and STR of indels that extend a tandem repeat.
class TandemRepeatAnnotator : public Annotator {
public:
    void annotate(VariantContext& record, AnnotationContext& ctx) const override;
};

// GC: percentage of G and C in the reference window.
class GCContentAnnotator : public Annotator {
public:
    void annotate(VariantContext& record, AnnotationContext& ctx) const override;
};

// Per-sample medians MBQ, MPOS, MFRL, MMQ over the reads supporting each allele.
class MedianMetricsAnnotator : public Annotator {
public:
    void annotate(VariantContext& record, AnnotationContext& ctx) const override;
};

// PGT and PID: selectable like any key; the phaser writes the values.
class PhaserAnnotator : public Annotator {
public:
    void annotate(VariantContext&, AnnotationContext&) const override {}
};

// Entropy: how evenly the reads at the site spread over the candidate haplotypes.
class EntropyAnnotator : public Annotator {
public:
    void annotate(VariantContext& record, AnnotationContext& ctx) const override;
};

// The Wilcoxon z of ALT values against REF values (NaN when a list is empty).
double computeRankSum(const int* mode, const std::vector<int>& alt, const std::vector<int>& ref);
