// DNAModelApply: scoring of germline VCF and gVCF records with a germline model bundle.
//
// `Model` is what scoring needs of one bundle and the VCF it scores (identifier, feature set-up, the SNP and
// INDEL model texts, header facts). `Predictor` holds the two boosters and turns one window of records into
// one `Prediction` per record: the records are parsed (their values read from the line text, no VariantContext
// lists built), given their neighbour features and encoded; each record gives a row, and its mirror a second
// row, for one prediction call per variant type; the four class probabilities of the rows are merged into
// genotype probabilities. `writeRecords` writes the window back: INFO ML_PROB and FILTER MLrejected for a VCF,
// FORMAT ML for a gVCF, and the genotype the model prefers; each line is made from the record's text with the
// scores put in, as the record's VariantContext would write it.
//
// Errors: exceptions whose message starts with the algo name (see load, predict, recordPloidy).
// Threading: the model is read-only once loaded (its ploidy is set once before the first prediction); one
// predictor per thread (the predictors share the model's boosters); writeRecords and writeFormatted on the
// thread that owns the writer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/vmodel/DNAModelData.h"
#include "algo/vmodel/PieceVcfOutput.h"
#include "algo/vmodel/VariantModelStreamer.h"
#include "readdata/genome/RegionSpec.h"
#include "readdata/variant/VCFCache.h"

#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"

class GbdtBooster;

class DNAModelApply : public Algo {
public:
    static constexpr uint64_t kMaxModelVersion = 20220301;
    class Engine;
    class Streamer;
    typedef PieceVcfResult Result;

    class Model {
    public:
        std::string modelId;
        DNAModelData data;
        std::string snpModel, indelModel;
        std::map<std::string, std::string> params;
        uint32_t hasDb = 0;
        uint64_t modelVersion = 0;
        uint32_t ploidy = 0;
        uint32_t gvcf = 0;
        int32_t debugLevel = 0;
        std::vector<RegionSpec> debugRegions;

        // Reads the bundle, checks it against the input header and configures the feature set-up. Throws
        // RuntimeError (unreadable, corrupted, incomplete or too new a bundle), InvalidArgument (model
        // identifier, unknown feature, or a model text that does not load) or the JSON reader's type error.
        void load(const std::string& path, const VCFHeader& header, const std::string& name);

        // The boosters of the two model texts (null for an empty text), loaded once and shared by every
        // predictor: scoring only reads them, and the library's prediction is safe from several threads.
        std::shared_ptr<GbdtBooster> snpBooster, indelBooster;

    private:
        std::string debugText;  // holds the texts of debugRegions
    };

    struct Prediction {
        int32_t event = 0;
        int32_t alleles = 0;  // record list index while collecting; then (alt1 << 16) | alt2
        uint32_t flags = 0;   // bit 31: debug mark
        int16_t count = 0;
        int16_t best = 0;
        double p[6] = {};
        static constexpr uint32_t kDebug = 1u << 31;
    };

    // A predictor serves one thread at a time: it keeps its working space from window to window.
    class Predictor {
    public:
        Predictor(const std::string* name, const VCFHeader* header, const Model* model);
        ~Predictor();
        Predictor(const Predictor&) = delete;
        Predictor& operator=(const Predictor&) = delete;

        // Predictions (appended) for the records of [start, end); events sorted by position, with context.
        void predict(const std::string& contig, uint32_t start, uint32_t end,
                     const std::vector<const VCFCache::Event*>& events, std::vector<Prediction>& out) const;
        // Writes one line per prediction, in order, with its index entry.
        void writeRecords(VCFWriter* writer, const std::vector<const VCFCache::Event*>& events,
                          const std::vector<Prediction>& predictions) const;
        // The same lines formatted into memory (on any thread), then written with their index entries (on the
        // writer's thread): together they do what writeRecords does. Each line is the record's own text with
        // the scores put in, written as a VariantContext of the record would write it.
        typedef ScoredLines Formatted;
        void formatRecords(const std::vector<const VCFCache::Event*>& events,
                           const std::vector<Prediction>& predictions, Formatted& out) const;
        static void writeFormatted(VCFWriter* writer, const Formatted& lines);
        // predict (on emptied predictions) and formatRecords in one.
        void predictAndFormat(const std::string& contig, uint32_t start, uint32_t end,
                              const std::vector<const VCFCache::Event*>& events, std::vector<Prediction>& out,
                              Formatted& lines) const;
        // Merges one row's class probabilities into its prediction (ploidy: the model's).
        static void mergePredictions(Prediction& q, const double* c, uint32_t ploidy);

    private:
        struct Scratch;

        const std::string* name;
        const VCFHeader* header;
        const Model* model;
        std::shared_ptr<GbdtBooster> snp, indel;
        std::unique_ptr<Scratch> scratch;  // records, rows and line pieces of the window at hand
    };

    // The record's ploidy, 1 or 2; InvalidArgument for a record without GT or a ploidy above 2.
    static uint32_t recordPloidy(const VCFCache::Event& event, const VCFHeader& header, const std::string& name);
    // FORMAT ML (gVCF model) or FILTER MLrejected and INFO ML_PROB, then the command-line item when given.
    static void addHeaderLines(VCFHeader& header, const Model& model, const std::string& name,
                               const std::string& commandLine);

    // The algo: traversal over an indexed VCF (engines predict and write a temporary VCF per piece, merged in
    // genome order), or without traversal a streamer over a file or the standard input.
    DNAModelApply(const AlgoContext& ctx, int argc, char** argv);
    ~DNAModelApply() override;
    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    std::string vcfPath, outputPath, modelPath;
    VCFHeader header;
    std::unique_ptr<VCFCache> cache;
    std::unique_ptr<VCFWriter> writer;
    std::string commandLine;
    Model model;
    std::unique_ptr<Streamer> streamer;

private:
    void setUp();
};
