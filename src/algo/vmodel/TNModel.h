// TNModel: the part of the tumor/normal variant models that does not depend on the learning method: the feature
// groups "SNP" and "INDEL" and their feature expressions compiled per input header, the labelled training rows
// collected by the engines and merged in piece order, the common members of the model bundle, and the scoring
// pass over a window that the model types run with their own learner.
//
// A record's group is variantGroup's (SNP when REF and the first ALT are one base each) and its features are the
// raw-record values of its input's compiled expressions, in training and in scoring alike, so that a model is
// scored on the values it learned from.
//
// Each window collects the records that start in it (POS 0 counting as 0), so that a record reaching into the
// next window is collected once. Training row of a group with n features: the n feature values, then labelCode =
// label + 256 * (0-based start), then the input's weight, negated for the holdout contig. Labels come from the
// input's truth VCF (the secondary cache: same REF and ALT texts overlapping) or, without one, from the INFO key
// LABEL ("0" is 0, anything else 1).
//
// Ownership: the master model owns the compiled expressions; clones share them (the master outlives its clones).
// Threading: see VariantModel. Errors: a feature expression that does not compile against an input header throws
// RuntimeError; bundle problems are printed on standard error and leave `valid` false; malformed JSON throws
// RuntimeError with the JSON library's text.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "algo/vmodel/VariantModel.h"
#include "algo/vmodel/VariantModelLineWriter.h"
#include "algo/vmodel/VariantModelStreamer.h"
#include "readdata/variant/VariantContext.h"
#include "readdata/variant/VCFCache.h"

class VCFHeader;
class VariantExpression;

struct FeatureGroup {
    std::string name;
    std::vector<std::string> features;
};

class TNModel : public VariantModel {
public:
    typedef std::vector<std::deque<std::vector<double>>> Rows;

    class Result : public VariantModel::Result {
    public:
        Rows rows;
        size_t memoryEstimate() const override { return 1024; }
    };

    explicit TNModel(VariantModelInputs* inputs);
    TNModel(VariantModelInputs* inputs, const TNModel& other);
    ~TNModel() override;

    void accumulate(Locus start, Locus end) override;
    // Scores the records that start in the window of every input and writes them to the input's output.
    void predict(Locus start, Locus end) override;
    // Appends the scored lines of the records of events (input `input`'s, in file order) that start in
    // [start, end), POS 0 counting as 0, in order: ML_PROB the model's probability, PASS added to a record
    // without a filter when it passes, else MLrejected added; other fields as the record has them.
    void scoreRecords(size_t input, const std::vector<const VCFCache::Event*>& events, Locus start, Locus end,
                      ScoredLines& lines);
    void init() override;
    VariantModel::Result* done() override;
    bool configure(const std::string& params) override;
    void merge(VariantModel::Result* result) override;
    // Compiles every group's features against every input's header (after a model type has read its bundle).
    bool deserialize(const std::string& text) override;

    std::vector<VariantExpression*> expressions;  // input * groups + group; null for a group without features
    std::vector<FeatureGroup> groups;
    Rows rows;
    bool is_clone = false;
    bool is_train = false;

    static constexpr uint64_t kLatestVersion = 20230201;

protected:
    // The common reading of a bundle for the type named ownName. readGroup(g, member) takes the type's own
    // members of group g (false: the bundle is of another type); trained() tells whether every group carries a
    // trained member. False for another type; true otherwise, with `valid` set when the bundle is usable.
    bool readBundle(const std::string& text, const char* ownName,
                    const std::function<bool(size_t, const nlohmann::json&)>& readGroup,
                    const std::function<bool()>& trained);
    // The common members; the identifier, type and version only when withVersion.
    void writeCommon(nlohmann::json& bundle, bool withVersion) const;

    // One probability per row of group g's row-major feature matrix (rows x cols) into out.
    virtual void scoreRows(int g, const std::vector<double>& matrix, size_t rows, size_t cols,
                           std::vector<double>& out) = 0;
    // True: the record of group g with probability p passes (PASS added when it has no filter); false:
    // "MLrejected" added.
    virtual bool passes(int g, double p) const = 0;

private:
    // The working space of scoring, kept from window to window.
    struct Scratch {
        std::vector<const VCFCache::Event*> events, window;
        std::vector<int> group;
        std::vector<std::vector<double>> matrix;
        std::vector<std::vector<size_t>> members;
        std::vector<size_t> cols;
        std::vector<double> values, probs, prob;
        ScoredLines lines;
        VariantContext ctx;
        ScoredLineWriter writer{ScoredLineWriter::kVerbatim};
        const VCFHeader* writerHeader = nullptr;  // the header whose samples the writer has
    };
    Scratch scratch;
};

// Fills ctx (not cleared first) from a raw record for writing it back: ID "." kept, QUAL "." stays missing,
// FILTER "PASS" left out, ALT symbolic alleles kept as text, INFO and FORMAT values stored verbatim.
void fillVariantContext(const VCFCache::Event& event, VariantContext& ctx, const VCFHeader& header);
// Appends the line that fillVariantContext, ML_PROB = prob, the filter decision (pass: PASS when the record has
// no filter; else MLrejected added) and VariantContext::toText give, straight from the record's text; false,
// with nothing appended, for the records that only that path writes (symbolic REF, ALT codes, no sample
// columns, more than 8 or repeated sample names): ScoredLineWriter's kVerbatim reading.
bool formatScoredRecord(const VCFCache::Event& event, const VCFHeader& header, double prob, bool pass,
                        std::string& line);
// 1 (SNP) when REF and the first ALT allele are one base each, else 2 (INDEL; also without ALT alleles).
int variantGroup(const VariantContext& ctx);
// The same group from the raw record.
int variantGroup(const VCFCache::Event& event);
