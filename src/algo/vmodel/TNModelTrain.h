// TNModelTrain: trains a tumor/normal variant model from labelled VCFs and writes it as a model file; in the
// non-traversal mode it turns a parameter file (a bundle text) into a stencil model file.
//
// The stencil names the feature expressions; every record of the training VCFs becomes a labelled row (labels
// from the truth VCF given beside each training VCF, else from INFO LABEL; weights per VCF; rows of the holdout
// contig carry negated weights). Engines collect rows per piece without locking; the merger hands them to the
// master model in piece order, so the rows, and the trained model at a fixed thread count, do not depend on the
// number of threads. close() trains the model, prints its report and writes the file.
//
// Ownership: the algo owns its caches and the master model; each engine owns its cache copies and its clone.
// Errors: InvalidArgument for options, inputs and unusable stencils; RuntimeError for unreadable files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "readdata/variant/VCFHeader.h"

class VCFCache;
class VariantModel;

class TNModelTrain : public Algo {
public:
    class Engine;
    class Result;

    TNModelTrain(const AlgoContext& ctx, int argc, char** argv);
    ~TNModelTrain() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    // Short pieces keep every walker busy to the end; the rows do not depend on their length.
    uint32_t pieceLengthHint(uint64_t workBases) const override;

    // The whole text of a file; RuntimeError "<name>: Failed to open (read) param file <path>: <reason>".
    static std::string readParamFile(const std::string& path, const std::string& name);
    // "##Created on Y-M-D by Tessarin Inc" (local date, no leading zeros) and the line end given.
    static std::string createdLine(const char* end);

    std::string outputPath;
    std::string holdoutContig;
    std::vector<std::string> trainingPaths;
    std::vector<std::string> truthPaths;
    std::vector<double> weights;
    std::vector<VCFHeader> headers;
    std::vector<std::unique_ptr<VCFCache>> trainingCaches;
    std::vector<std::unique_ptr<VCFCache>> truthCaches;
    VariantModelInputs inputs;
    std::unique_ptr<VariantModel> model;

private:
    void writeStencil(const std::string& paramPath);
};
