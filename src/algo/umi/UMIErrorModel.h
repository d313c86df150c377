// UMI error models: named sets of error models of one kind (base substitutions or indels), in a table by read of
// the pair (rows: unpaired, read 1, read 2) and UMI family size (columns from size 2), stored in model files whose
// bytes travel in the score-file header.
//
// Model file (little-endian, packed): int32 name length (with its NUL), the name, then for the plain kinds the
// first family size, the family-size limit, the row count (0-3) and per row its column count and per column a
// present flag and the entry's payload (ErrorModel::save); for the big-data kinds the inner model's payload.
//
// Ownership: a model owns its entries; createFromFile and newErrorModel hand out models the caller owns.
// Lifecycle: built empty, then filled by a fit or by load, then read-only.
// Threading: built and loaded on one thread; getErrorModel is const and used by many tasks at once.
// Errors: file errors raise InvalidArgument ("Cannot open file %s: %s\n", "Cannot write file %s: %s\n", "Failed to
// load model file %s\n"); a table that cannot answer a lookup raises the internal assertion of getErrorModel.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/umi/BranchTreeModel.h"
#include "algo/umi/ErrorModel.h"
#include "algo/umi/ErrorModelParam.h"
#include "algo/umi/RepAwareErrorModel.h"

class thread_coop;

namespace UMI_MODEL {

class LocusAlleleCount;

using ModelTable = std::vector<std::vector<const ErrorModel*>>;

struct ErrorModelGroup {
    std::string name;
    std::vector<std::unique_ptr<ErrorModel>> models;
    ModelTable modelTable;

    // The model for a family of index reads and readflag 0 (unpaired), 1 (read 1) or 2 (read 2): the only entry
    // of a one-row table, else row readflag at column index - 2 (clamped to the row), searched down to the first
    // non-null entry. Null when there is none.
    static const ErrorModel* getErrorModel(const ModelTable& modelTable, int index, int readflag);
    void clear();
};

class UMIErrorModel {
public:
    static constexpr const char* kBaseName = "UMIBaseErrorModel";
    static constexpr const char* kIndelName = "UMIIndelErrorModel";
    static constexpr const char* kBaseBigDataName = "UMIBaseErrorModelByBigData";
    static constexpr const char* kIndelBigDataName = "UMIIndelErrorModelByBigData";

    // A training family (TrainingDatum.h).
    class Datum;
    class DatumWithReads;

    UMIErrorModel(const ErrorModelParam& param, const char* name);
    virtual ~UMIErrorModel();
    UMIErrorModel(const UMIErrorModel&) = delete;
    UMIErrorModel& operator=(const UMIErrorModel&) = delete;

    virtual bool empty() const { return mainGroup.models.empty(); }
    virtual int dim() const = 0;
    // The fit of the plain tables from families is not used by any pass: without effect.
    virtual void train(thread_coop*) {}
    virtual bool save(const char* path) const;
    virtual bool load(const char* path);
    virtual const ErrorModel* getErrorModel(int index, int readflag) const;
    // A new context for a family of index reads and readflag (caller owns it): the table's model, and the
    // repeat groups' models by category; range and mask are set by the caller through initContext.
    virtual RepAwareErrorModel* getRepAwareErrorModel(int index, int readflag) const;
    // A new context over the datum's consensus [0, consLen) with model as its base model and dim this kind's
    // (caller owns it); repeat-aware sets serve only the repeats of their current code range (null when the
    // datum has none).
    RepAwareErrorModel* makeContextModel(const ErrorModel* model, const DatumWithReads* datum) const;
    // The same context made in a fresh one of the caller's: false (context left as it was) where makeContextModel
    // gives null.
    bool initContextModel(RepAwareErrorModel& context, const ErrorModel* model, const DatumWithReads* datum) const;
    const ErrorModelParam& param() const { return param_; }
    // A new model of this kind from params (caller owns it).
    virtual ErrorModel* newErrorModel(const double* params, int n) const = 0;
    // The table becomes one row of one model from newErrorModel (defaults when n does not fit the kind).
    virtual void setModelParams(const double* params, int n) = 0;
    virtual int trainMode() const = 0;
    virtual int64_t minTrainingData() const = 0;
    // Adds the training observations of a prepared family (all its reads, with context as its model) to counts:
    // the big-data kinds' collection; the plain kinds add nothing.
    virtual void accumulateLocus(const RepAwareErrorModel* context, const DatumWithReads* datum,
                                 LocusAlleleCount* counts) const {}

    // The model a file holds, of the kind its name header names (caller owns it).
    static UMIErrorModel* createFromFile(const ErrorModelParam& param, const char* path);
    // An empty big-data model of the kind name, or null when name is none of them.
    static UMIErrorModel* createBigDataModel(const ErrorModelParam& param, const std::string& kind);

    std::string name;
    int32_t firstFamilySize = 0;
    int32_t familySizeLimit = 0;
    ErrorModelGroup mainGroup;
    int32_t repeatAware = 0;
    int32_t repeatLo = 1, repeatHi = 85;
    std::map<std::pair<int32_t, int32_t>, std::unique_ptr<ErrorModelGroup>> repeatGroups;

protected:
    // Reads and checks the name header of an open model file; false when it is not this model's name.
    bool readName(FILE* f) const;
    void writeName(FILE* f) const;
    // The file of a big-data kind: name header and inner's payload. save: false without inner; load raises
    // "Failed to load model file %s\n" when inner cannot load.
    bool saveInnerModel(const char* path, const ErrorModel* inner) const;
    void loadInnerModel(const char* path, ErrorModel& inner) const;
    // A new, empty table entry of this kind, for load.
    virtual ErrorModel* newEntry() const = 0;

    ErrorModelParam param_;
};

class UMIBaseErrorModel : public UMIErrorModel {
public:
    UMIBaseErrorModel(const ErrorModelParam& param, const char* name = kBaseName) : UMIErrorModel(param, name) {}
    int dim() const override { return 4; }
    // A SimpleBaseErrorModelWithLookupTable of rate params[0], without pair vectors.
    ErrorModel* newErrorModel(const double* params, int n) const override;
    void setModelParams(const double* params, int n) override;
    int trainMode() const override { return param_.err_model_train_mode; }
    int64_t minTrainingData() const override { return 100; }

protected:
    ErrorModel* newEntry() const override { return new SimpleBaseErrorModelWithLookupTable; }
};

class UMIIndelErrorModel : public UMIErrorModel {
public:
    UMIIndelErrorModel(const ErrorModelParam& param, const char* name = kIndelName) : UMIErrorModel(param, name) {}
    int dim() const override { return 2 * param_.indel_err_cutoff + 2; }
    // An IndelErrorModel of up (params[0], params[1]), down (params[2], params[3]), L = indel_err_cutoff and the
    // state weights.
    ErrorModel* newErrorModel(const double* params, int n) const override;
    void setModelParams(const double* params, int n) override;
    int trainMode() const override { return param_.indel_err_model_train_mode; }
    int64_t minTrainingData() const override { return param_.indel_err_model_min_train_data_size; }

    std::vector<double> stateWeights;  // empty: none

protected:
    ErrorModel* newEntry() const override { return new IndelErrorModel; }
};

// The base model fitted from the allele counts of a whole pass: one branch-tree model for every family. Its file
// holds the name header, then n and the n mu factors.
class UMIBaseErrorModelByBigData : public UMIBaseErrorModel {
public:
    explicit UMIBaseErrorModelByBigData(const ErrorModelParam& param) : UMIBaseErrorModel(param, kBaseBigDataName) {}
    bool empty() const override { return !innerModel; }
    // False, creating no file, without an inner model.
    bool save(const char* path) const override { return saveInnerModel(path, innerModel.get()); }
    bool load(const char* path) override;
    const ErrorModel* getErrorModel(int, int) const override { return innerModel.get(); }
    // A branch-tree model of the n factors.
    ErrorModel* newErrorModel(const double* params, int n) const override;
    // Base observations of at least err_model_train_min_base_qual, soft clips skipped.
    void accumulateLocus(const RepAwareErrorModel* context, const DatumWithReads* datum,
                         LocusAlleleCount* counts) const override;

    std::unique_ptr<PCRAsBranchTreeBaseErrorModel> innerModel;
    std::vector<double> fittedMu;
};

// The indel model fitted from the allele counts of a whole pass. Its file holds the name header, then L, n and the
// n mu factors.
class UMIIndelErrorModelByBigData : public UMIIndelErrorModel {
public:
    explicit UMIIndelErrorModelByBigData(const ErrorModelParam& param)
        : UMIIndelErrorModel(param, kIndelBigDataName) {}
    bool empty() const override { return !innerModel; }
    bool save(const char* path) const override { return saveInnerModel(path, innerModel.get()); }
    bool load(const char* path) override;
    const ErrorModel* getErrorModel(int, int) const override { return innerModel.get(); }
    // A branch-tree model of the n factors for lengths up to indel_err_cutoff.
    ErrorModel* newErrorModel(const double* params, int n) const override;
    // Indel observations, soft clips skipped.
    void accumulateLocus(const RepAwareErrorModel* context, const DatumWithReads* datum,
                         LocusAlleleCount* counts) const override;

    std::unique_ptr<PCRAsBranchTreeIndelErrorModel> innerModel;
    std::vector<double> fittedMu;
};

}  // namespace UMI_MODEL
