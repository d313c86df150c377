// TNModelApply: scores every record of a tumor/normal VCF with a trained variant model and writes the VCF again
// with INFO ML_PROB (the model's probability) and FILTER "MLrejected" for the records the model rejects.
//
// The model file holds a tumor/normal bundle; its type is found by offering it to the registered model types.
// When the input's records can be read in the run's order (a traversal, not sharded, whose work list keeps each
// contig's regions together, sorted and apart, over an input whose contigs come in the work list's order), the
// input is streamed once after the traversal (VariantModelStreamer: one thread reading, the pool parsing,
// scoring, formatting and compressing, each worker with its own model clone), keeping the records that start in
// the work list; the engines then do nothing. Otherwise one engine per walker scores the records that start in
// its pieces into a per-piece temporary VCF (its own cache copy, writer clone and model clone) and the merger
// appends the pieces in genome order. Either way the output does not depend on the thread count.
//
// Ownership: the algo owns the input cache, the writer and the master model; each engine owns its copies.
// Errors: InvalidArgument for options, the input and the model file (messages begin with the algo's name);
// RuntimeError for a model file that cannot be read and for write failures.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "algo/algo.h"
#include "algo/vmodel/PieceVcfOutput.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"

class VCFCache;
class VariantModel;

class TNModelApply : public Algo {
public:
    class Engine;
    typedef PieceVcfResult Result;

    TNModelApply(const AlgoContext& ctx, int argc, char** argv);
    ~TNModelApply() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    // Short pieces keep every walker busy to the end; the output does not depend on their length.
    uint32_t pieceLengthHint(uint64_t workBases) const override;

    std::string vcfPath;
    std::string outputPath;
    std::string modelPath;
    VCFHeader header;
    std::unique_ptr<VCFCache> cache;
    std::unique_ptr<VariantModel> model;
    std::unique_ptr<VCFWriter> writer;
    VariantModelInputs inputs;
    std::string commandLine;
    bool streaming = false;  // decided when the first engine is made

private:
    void setUp();
    // True when streaming the input gives the traversal's records in the traversal's order.
    bool canStream() const;
    void stream();

    std::once_flag decided;
};
