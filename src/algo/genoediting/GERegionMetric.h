// The per-target metrics of the gene-edit evaluator. One region metric pass per evaluated target (target end one
// past the listed end) creates the metrics, hands each candidate that overlaps the target to every metric with
// two selected read-hash sets (per sample slot), then lets each write its outputs in done():
//   GERegionMetric_Mutations     <prefix>_<target>_mutations.txt and _non_ref.txt: one row per listed candidate;
//   GERegionMetric_IndelSize     _normalized_indel_size_ratio_treatment.txt (only when there is an indel);
//   GERegionMetric_Nucleotide    _nucleotide_frequency_{treatment,control}.txt: base composition per position;
//   GERegionMetric_MutationFreq  _mutations_frequency_{treatment,control}.txt and the target's summary counts;
//   GERegionMetric_DumpRead      every read of the target to the evidence BAM, tagged ZH (and ZE).
// Read sets are sets of 30-bit read-name hashes (readHashBits), so mates count once.
//
// Ownership: a metric refers to the target, the prefix, the sample sets and the writer, which outlive it.
// Threading: one pass on one walker thread. Errors: a file that cannot be created or written raises
// RuntimeError "<algo>: Failed to open file <path>: <reason>" / "<algo>: Failed to write to file ...".
#pragma once

#include <array>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/genoediting/GeneEditEvaluator.h"

class FAHandle;

// A per-target output file, created through the run's output staging and checked on every step.
class GEOutputFile {
public:
    GEOutputFile(const std::string& algo, const std::string& path);
    ~GEOutputFile();
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void close();

private:
    std::string algo_;
    std::string path_;
    FILE* f_ = nullptr;
};

// Kind of a candidate: 0 substitution, 1 insertion, 2 deletion, 3 <NON_REF>.
int geneEditKind(const Variant& v);

class GERegionMetric {
public:
    GERegionMetric(const IntervalList::Target& target, const std::string& prefix) : target(target), prefix(prefix) {}
    virtual ~GERegionMetric() = default;
    virtual void processVariant(uint32_t locus, const Variant& v, const GeneEditEvaluator::CandidateInfo& ci,
                                const HashSet sel[2]) = 0;
    virtual void done() = 0;

    const IntervalList::Target& target;
    const std::string& prefix;
    std::string algo = "GeneEditEvaluator";

protected:
    std::string fileName(const std::string& suffix) const { return prefix + "_" + target.name + suffix; }
};

class GERegionMetric_Mutations : public GERegionMetric {
public:
    GERegionMetric_Mutations(const IntervalList::Target& target, const std::string& prefix, int debug);
    void processVariant(uint32_t locus, const Variant& v, const GeneEditEvaluator::CandidateInfo& ci,
                        const HashSet sel[2]) override;
    void done() override;

private:
    std::unique_ptr<GEOutputFile> mutations_, nonRef_;
    int debug_;
};

class GERegionMetric_IndelSize : public GERegionMetric {
public:
    using GERegionMetric::GERegionMetric;
    void processVariant(uint32_t locus, const Variant& v, const GeneEditEvaluator::CandidateInfo& ci,
                        const HashSet sel[2]) override;
    void done() override;

private:
    std::map<int, HashSet> sizes_;
};

class GERegionMetric_Nucleotide : public GERegionMetric {
public:
    // refBases: the target's reference bases (upper case), one per target position.
    GERegionMetric_Nucleotide(const IntervalList::Target& target, const std::string& prefix, const HashSet* sets,
                              const std::string& refBases, bool twoSamples);
    void processVariant(uint32_t locus, const Variant& v, const GeneEditEvaluator::CandidateInfo& ci,
                        const HashSet sel[2]) override;
    void done() override;

private:
    const HashSet* sets_;
    std::string ref_;
    std::vector<int> codes_;
    bool two_;
    std::vector<std::array<HashSet, 5>> bases_[2];  // A, C, G, T, deletion
};

class GERegionMetric_MutationFreq : public GERegionMetric {
public:
    GERegionMetric_MutationFreq(const IntervalList::Target& target, const std::string& prefix, const HashSet* sets,
                                TargetSummary& summary, bool twoSamples, bool omit);
    void processVariant(uint32_t locus, const Variant& v, const GeneEditEvaluator::CandidateInfo& ci,
                        const HashSet sel[2]) override;
    void done() override;

    std::vector<std::array<HashSet, 4>> loc_mut_support[2];  // substitution, insertion, deletion, <NON_REF>

private:
    const HashSet* sets_;
    TargetSummary& summary_;
    bool two_, omit_;
    HashSet uncertain_[2];
};

class GERegionMetric_DumpRead : public GERegionMetric {
public:
    GERegionMetric_DumpRead(const IntervalList::Target& target, const std::string& prefix,
                            const std::list<const Read*>* reads, HapBamWriter* writer);
    void processVariant(uint32_t locus, const Variant& v, const GeneEditEvaluator::CandidateInfo& ci,
                        const HashSet sel[2]) override;
    void done() override;

private:
    const std::list<const Read*>* reads_;
    HapBamWriter* writer_;
    HashSet kinds_[4];
    HashSet uncertain_;
};
