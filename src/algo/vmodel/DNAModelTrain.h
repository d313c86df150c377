// DNAModelTrain: trains the germline model bundle that DNAModelApply scores with, from germline VCFs of our
// own callers; or, without traversal, builds a bundle from a parameter file that names ready model texts.
//
// Traversal. Each training VCF comes either with its records labelled (INFO LABEL) or with a truth comparison
// VCF of two samples (the true genotype and the BD=TP/FP decision on the call). Every engine turns the records
// of each 1 kb step into labelled rows: one data row (label, then the model's feature columns) and one weight
// line per record, into twelve per-piece files (SNP/INDEL x train/valid/test x data/weight). The merger appends
// them in genome order to the run's twelve row files, so the rows do not depend on the thread count. Rows of
// the holdout contig form the test split; the others go to training when pos % 100 < 80, else to validation.
// close() trains a four-class model per type on the rows (early stop on the validation rows, rollback to the
// best iteration) and writes the bundle: with a fixed thread count the same inputs give the same bundle.
//
// The bundle is a model file of two texts: "##Created on <date> by Tessarin Inc" and compact JSON with sorted
// keys. A stencil bundle (option model) gives the identifier, the caller's name and options, the data model's
// parameters and the feature lists; the hyper-parameter file (hyper_param) changes eight training settings.
//
// Ownership: the algo owns its caches, headers, row files and the bundle under construction; each engine owns
// its cache clones and per-piece files.
// Errors: InvalidArgument for options and unusable inputs (status 1), RuntimeError for unreadable files and
// training failures; the messages begin with the algo name (the trainer's own "Model Training: ..." excepted).
// Threading: the option block, headers, flags and data model are read-only while the walkers run; the row
// files are written by merge alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "algo/algo.h"
#include "algo/vmodel/DNAModelData.h"
#include "readdata/variant/VCFHeader.h"

class VCFCache;

class DNAModelTrain : public Algo {
public:
    static constexpr uint64_t kModelVersion = 20220301;
    static constexpr int kRowFiles = 12;
    class Engine;
    class Result;

    struct Param {
        std::vector<std::string> truthFiles;
        std::vector<std::string> vcfFiles;
        std::vector<float> weights;
        std::map<std::string, std::string> snpHyperParams, indelHyperParams;
        std::string holdout;
        std::string output;
        int32_t outMat = 0;
    };

    DNAModelTrain(const AlgoContext& ctx, int argc, char** argv);
    ~DNAModelTrain() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // Writes the bundle object to the output path.
    void saveBundle();
    // Reads the stencil into the bundle object, parameter map, version and feature lists.
    void readStencil(const std::string& path, std::string& modelId);
    // Fills the SNP and INDEL hyper-parameter maps with the compact JSON texts of the file's values.
    void readHyperParams(const std::string& path);
    // Prints each invalid entry; InvalidArgument when there was one.
    void validateHyperParams(const std::map<std::string, std::string>& params) const;
    // Builds and writes the bundle described by a parameter file (non-traversal mode).
    void buildBundleFromParamFile(const nlohmann::json& param);
    // The dataset and training parameters of one model type (0 SNP, 1 INDEL).
    void modelParams(int type, std::map<std::string, std::string>& dataset,
                     std::map<std::string, std::string>& training) const;
    // Trains both models into the bundle and writes it.
    void trainModels();

    // Row file k (0..11) of a base name: base + ".SNP"/".INDEL" + ".train"/".valid"/".test" + ""/".weight".
    static std::string rowFileName(const std::string& base, int k);
    // Compact JSON, keys in byte order, floating-point numbers with up to 15 significant digits.
    static std::string compactJson(const nlohmann::json& value);
    // "##Created on <local date> by Tessarin Inc\n".
    static std::string createdLine();

    Param param;
    std::vector<std::unique_ptr<VCFCache>> truthCaches, vcfCaches;  // a vcf entry is empty when it failed a check
    std::vector<VCFHeader> truthHeaders, vcfHeaders;
    std::vector<int32_t> dbFlags;
    DNAModelData data;
    std::vector<std::string> snpFeatures, indelFeatures;
    std::map<std::string, std::string> modelParamMap;
    uint64_t modelVersion = kModelVersion;
    std::string rowBase;
    std::string rowNames[kRowFiles];
    FILE* rowFiles[kRowFiles] = {};
    uint64_t unmodelled = 0;  // labelled records of no model type, written nowhere

private:
    std::unique_ptr<nlohmann::json> bundle;
    int threads = 1;
    bool problems = false;  // a validation problem was printed
    void parseOptions(int argc, char** argv, std::string& paramPath, std::string& modelPath,
                      std::string& hyperPath);
    void validateInputs();
};
