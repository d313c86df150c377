// The nineteen tumor/normal filters of TNfilter (see TNFilter.h for the contract they share).
//
// Hard filters give 0 or 1 per ALT from the caller's INFO/FORMAT values. Model filters give probabilities: the
// strand bias and haplotype filters learn between passes; the orientation filter reads a prior table; the
// germline, weak evidence, slippage, normal artifact and contamination filters read the run's somatic clustering
// model. The filter made by create shares the algo's model; a clone owns a deep copy and may store priors of new
// variant lengths in it (weak evidence and contamination hand them back in merge). The shared model is only read
// (through lookups that store nothing), so prediction may run on many threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/OrientationBiasModel.h"
#include "algo/onco/TNFilter.h"

class SomaticClustering;

// Name and the filter-wide parts every filter keeps.
class NamedTNFilter : public TNFilter {
public:
    explicit NamedTNFilter(const std::string& name) : filterName(name) {}
    std::string name() const override { return filterName; }
    // Only the orientation filter reads the reference.
    bool readsReference() const override { return false; }
    std::string filterName;
};

// A filter judged allele by allele: status by threshold, the site fails when every ALT fails.
class AlleleTNFilter : public NamedTNFilter {
public:
    using NamedTNFilter::NamedTNFilter;
    std::vector<std::string> alleleStatus(const std::vector<double>& prob, double threshold) const override {
        return alleleStatusByThreshold(prob, threshold, filterName);
    }
    std::map<std::string, double> siteStatus(const std::vector<double>& prob, double threshold) const override {
        return siteStatusIfAllAltsFail(prob, threshold, filterName);
    }
    StatusRule statusRule() const override { return StatusRule::ByThreshold; }
};

// A filter judging the site: its first value becomes the site's FILTER when above the threshold.
class SiteTNFilter : public NamedTNFilter {
public:
    using NamedTNFilter::NamedTNFilter;
    std::map<std::string, double> siteStatus(const std::vector<double>& prob, double threshold) const override {
        return siteStatusByFirstProb(prob, threshold, filterName);
    }
    StatusRule statusRule() const override { return StatusRule::ByFirstProb; }
};

#define TNFILTER_COMMON(X)                                                                                   \
    X(const std::map<std::string, std::string>& options, const TNFilterContext& context,                    \
      const std::string& name);                                                                              \
    TNFilter* clone() const override { return new X(*this); }                                                \
    void predictInto(const VariantGetter& getter, const std::vector<unsigned char>& ref, Locus refStart,     \
                     std::vector<double>& out) const override;                                               \
    void addHeaderLines(VCFHeader& header) const override;

// A filter whose predict is the record part (prepareInto) followed by the model part (predictPrepared).
#define TNFILTER_SPLIT_PREDICT_MEMBERS                                                                       \
    bool splitsPredict() const override { return true; }                                                     \
    void prepareInto(const VariantGetter& getter, std::vector<double>& parts) const override;                \
    void predictPrepared(const VariantGetter& getter, const double* parts, size_t count,                     \
                         std::vector<double>& out) const override;

// ---- median read-evidence filters ----------------------------------------------------------------------------

class BaseQualityTNFilter : public AlleleTNFilter {
public:
    TNFILTER_COMMON(BaseQualityTNFilter)
    unsigned category() const override { return 0; }
    double min_median_base_qual;
};

class MappingQualityTNFilter : public AlleleTNFilter {
public:
    TNFILTER_COMMON(MappingQualityTNFilter)
    unsigned category() const override { return 0; }
    double min_median_map_qual;
    int long_indel_length;
};

class FragmentLengthTNFilter : public SiteTNFilter {
public:
    TNFILTER_COMMON(FragmentLengthTNFilter)
    unsigned category() const override { return 0; }
    int max_mfrl_diff;
};

class ReadPositionTNFilter : public AlleleTNFilter {
public:
    TNFILTER_COMMON(ReadPositionTNFilter)
    unsigned category() const override { return 0; }
    int min_median_pos;
};

// ---- allele-count and site filters ---------------------------------------------------------------------------

class AlleleFractionTNFilter : public AlleleTNFilter {
public:
    TNFILTER_COMMON(AlleleFractionTNFilter)
    unsigned category() const override { return 0; }
    std::string tumorSample;
    double min_tumor_af;
};

class MultiAllelicFilter : public SiteTNFilter {
public:
    TNFILTER_COMMON(MultiAllelicFilter)
    unsigned category() const override { return 0; }
    int max_alt_count;
    double tumorLodThreshold = 2.171472409516259;
};

class ClusteredEventsTNFilter : public SiteTNFilter {
public:
    TNFILTER_COMMON(ClusteredEventsTNFilter)
    unsigned category() const override { return 0; }
    int max_event_count;
};

class NRatioTNFilter : public SiteTNFilter {
public:
    TNFILTER_COMMON(NRatioTNFilter)
    unsigned category() const override { return 0; }
    std::string tumorSample;
    std::string normalSample;
    double max_n_ratio;
};

class StrictStrandBiasTNFilter : public AlleleTNFilter {
public:
    TNFILTER_COMMON(StrictStrandBiasTNFilter)
    unsigned category() const override { return 0; }
    int min_alt_reads_per_strand;
};

class DuplicateReadTNFilter : public AlleleTNFilter {
public:
    TNFILTER_COMMON(DuplicateReadTNFilter)
    unsigned category() const override { return 0; }
    int unique_alt_reads;
};

class PanelofNormalTNFilter : public SiteTNFilter {
public:
    TNFILTER_COMMON(PanelofNormalTNFilter)
    unsigned category() const override { return 0; }
};

// ---- strand bias ---------------------------------------------------------------------------------------------

class StrandBiasTNFilter : public AlleleTNFilter {
public:
    struct VarRecord {
        uint64_t position = 0;
        int32_t forwardDepth = 0;
        int32_t reverseDepth = 0;
        int32_t altForward = 0;
        int32_t altReverse = 0;
        double forwardArtifactProb = 0;
        double reverseArtifactProb = 0;
    };

    TNFILTER_COMMON(StrandBiasTNFilter)
    void merge(const TNFilter& other) override;
    void mergeTaken(TNFilter& other) override;
    void learn(const VariantGetter& getter, const std::vector<double>& errorProb,
               const std::vector<std::vector<double>>& categoryProb,
               const std::map<TNFilter*, std::vector<double>>& outputs) override;
    void finishLearning() override;
    // learn takes over the records predict (or predictPrepared) worked out on the same thread. The prepared
    // numbers are the records themselves, seven per ALT.
    bool predictsBeforeFit() const override { return false; }
    bool learnsFromPasses() const override { return true; }
    TNFILTER_SPLIT_PREDICT_MEMBERS
    bool preparesAfterFinish() const override { return true; }
    unsigned category() const override { return 0; }

    // One record per ALT (zero for symbolic ones); empty when the record has no usable table.
    std::vector<VarRecord> computeRecords(const VariantGetter& getter) const;
    void computeRecords(const VariantGetter& getter, std::vector<VarRecord>& records) const;
    double artifactLogLikelihood(const std::vector<const VarRecord*>& candidates, double mean, double alpha) const;

    std::string tumorSample;
    std::map<std::string, std::vector<VarRecord>> recordsByContig;
    // The clones' records taken by mergeTaken, in order, appended to recordsByContig as the learning finishes
    // (or before a merge).
    std::vector<std::map<std::string, std::vector<VarRecord>>> takenRecords;
    void foldTaken();
    std::vector<BetaBinomialDistribution> distributions;
    int32_t longestArtifactIndel = 4;
    int32_t longIndelLength = 3;
    double artifactPrior = 0.001;
    double artifactAlpha;
    double artifactBeta;
    double minArtifactProbability = 0.1;
    double artifactPseudoCount = 1.0;
    double nonArtifactPseudoCount = 1000.0;
    double initialAlpha = 1.0;
    double initialBeta = 20.0;
};

// ---- filtered haplotype --------------------------------------------------------------------------------------

class FilteredHaplotypeTNFilter : public SiteTNFilter {
public:
    typedef std::map<std::string, std::multimap<uint32_t, double>> Table;

    TNFILTER_COMMON(FilteredHaplotypeTNFilter)
    void merge(const TNFilter& other) override;
    void mergeTaken(TNFilter& other) override;
    void learn(const VariantGetter& getter, const std::vector<double>& errorProb,
               const std::vector<std::vector<double>>& categoryProb,
               const std::map<TNFilter*, std::vector<double>>& outputs) override;
    void finishLearning() override;
    bool learnsFromPasses() const override { return true; }
    unsigned category() const override { return 0; }
    // contig + PGT + PID of the tumor sample; empty when PGT or PID is absent.
    std::string haplotypeKey(const VariantGetter& getter) const;

    std::string tumorSample;
    int32_t maxHaplotypeDistance;
    // The learned table of the previous pass, shared by the clones (it no longer changes).
    std::shared_ptr<const Table> haplotypeTable = std::make_shared<const Table>();
    Table learnedHaplotypes;
    // The clones' tables taken by mergeTaken, in order, merged into learnedHaplotypes as the learning finishes
    // (or before a merge).
    std::vector<Table> takenHaplotypes;
    void foldTaken();
};

// ---- read orientation ----------------------------------------------------------------------------------------

class ReadOrientationTNFilter : public SiteTNFilter {
public:
    TNFILTER_COMMON(ReadOrientationTNFilter)
    bool readsReference() const override { return model != nullptr; }
    void annotate(VariantContext& record, const std::vector<double>& prob, double threshold) const override;
    void annotateLine(const VariantGetter& getter, TNLineInfo& added, const std::vector<double>& prob,
                      double threshold) const override;
    unsigned category() const override { return 0; }

    std::string tumorSample;
    // Shared by the clones; the filter made by create owns it.
    std::shared_ptr<const OrientationBiasModel> model;
};

// ---- filters reading the somatic clustering model ------------------------------------------------------------

// The model pointer and its ownership: a clone owns a deep copy, into which lookups may store new priors; the
// filter made by create reads the algo's model through lookups that store nothing.
class ClusteringRef {
public:
    explicit ClusteringRef(SomaticClustering* shared) : clustering(shared) {}
    ClusteringRef(const ClusteringRef& other);
    ClusteringRef& operator=(const ClusteringRef&) = delete;
    ~ClusteringRef();

    double logVariantPrior(int lengthDiff) const;
    double errorProbability(double tumorLogOdds, int altCount, int depth, int lengthDiff) const;
    // The model's logLikelihood. This and errorProbability keep per-thread tables of the values that depend on
    // the counts alone, valid while the model's clusters stay as they were (same values, same bits).
    double logLikelihood(int altCount, int depth) const;

    SomaticClustering* clustering;
    bool ownsClustering = false;
};

class GermlineTNFilter : public SiteTNFilter {
public:
    struct MinorAlleleFractionSegment {
        std::string contig;
        int32_t start;
        int32_t end;
        double minorAlleleFraction;
    };

    TNFILTER_COMMON(GermlineTNFilter)
    void annotate(VariantContext& record, const std::vector<double>& prob, double threshold) const override;
    void annotateLine(const VariantGetter& getter, TNLineInfo& added, const std::vector<double>& prob,
                      double threshold) const override;
    bool predictsBeforeFit() const override { return false; }
    TNFILTER_SPLIT_PREDICT_MEMBERS
    unsigned category() const override { return 1; }
    void readSegmentationTable(const std::string& path, const std::string& sample);

    std::string tumorSample;
    double homAltMinAlleleFraction = 0.9;
    ClusteringRef model;
    std::vector<MinorAlleleFractionSegment> segments;
    double defaultMinorAlleleFraction = 0.5;
};

class TumorEvidenceTNFilter : public AlleleTNFilter {
public:
    TNFILTER_COMMON(TumorEvidenceTNFilter)
    void merge(const TNFilter& other) override;
    bool predictsBeforeFit() const override { return false; }
    TNFILTER_SPLIT_PREDICT_MEMBERS
    unsigned category() const override { return 2; }

    std::string tumorSample;
    ClusteringRef model;
};

class PolymeraseSlippageTNFilter : public SiteTNFilter {
public:
    TNFILTER_COMMON(PolymeraseSlippageTNFilter)
    void annotate(VariantContext& record, const std::vector<double>& prob, double threshold) const override;
    void annotateLine(const VariantGetter& getter, TNLineInfo& added, const std::vector<double>& prob,
                      double threshold) const override;
    bool predictsBeforeFit() const override { return false; }
    TNFILTER_SPLIT_PREDICT_MEMBERS
    unsigned category() const override { return 0; }

    std::string tumorSample;
    int32_t minSlippageLength;
    double slippageRate;
    ClusteringRef model;
};

class NormalTNFilter : public SiteTNFilter {
public:
    TNFILTER_COMMON(NormalTNFilter)
    bool predictsBeforeFit() const override { return false; }
    TNFILTER_SPLIT_PREDICT_MEMBERS
    unsigned category() const override { return 0; }

    std::string tumorSample;
    std::string normalSample;
    double normalPValue;
    double normalAlleleFractionRatio = 0.1;
    double defaultBaseQuality = 30.0;
    ClusteringRef model;
};

class ContaminationTNFilter : public AlleleTNFilter {
public:
    TNFILTER_COMMON(ContaminationTNFilter)
    void merge(const TNFilter& other) override;
    bool predictsBeforeFit() const override { return false; }
    TNFILTER_SPLIT_PREDICT_MEMBERS
    unsigned category() const override { return 1; }
    // Sample name -> contamination fraction; the first line of a sample wins.
    static std::map<std::string, double> readContaminationTable(const std::string& path);

    std::string tumorSample;
    double contamination;
    double log10Contamination;
    double log10HalfContamination;
    ClusteringRef model;
    double defaultContamination = 0.0;
};

#undef TNFILTER_COMMON
