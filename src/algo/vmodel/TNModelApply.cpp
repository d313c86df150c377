#include "algo/vmodel/TNModelApply.h"

#include <algorithm>
#include <cstdio>

#include "algo/OptionTable.h"
#include "algo/vmodel/TNModel.h"
#include "algo/vmodel/VariantModel.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/thread_coop.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/variant/VCFCache.h"

namespace {

const Option kOptions[] = {
    {"model", 1, 'm', "Model File"},
    {"vcf", 1, 'v', "Input VCF file for model prediction"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

class TNModelApply::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, TNModelApply& algo) : Algo::Engine(ctx, algo), outputPath(algo.outputPath) {
        cache.reset(new VCFCache(*algo.cache));
        writer.reset(algo.writer->clone());
        inputs.entries.push_back({&algo.header, cache.get(), nullptr, writer.get(), 0.0});
        inputs.padding = algo.inputs.padding;
        inputs.windowStart = 0xFFFFFFFFu;
        inputs.windowEnd = 0;
        model.reset(algo.model->clone(&inputs));
    }
    ~Engine() override {
        model.reset();
        writer.reset();
        cache.reset();
    }

    void init() override {
        Algo::Engine::init();
        cache->setContig(ctx->shard.contig);
        tempPath = openPieceVcf(*this, *writer, outputPath);
    }
    void exec(Locus first, Locus second) override {
        inputs.setWindow(first, second);
        model->predict(first, second);
    }
    Algo::Result* done() override { return closePieceVcf(*writer, tempPath); }

    std::string outputPath;
    std::string tempPath;
    std::unique_ptr<VCFCache> cache;
    std::unique_ptr<VCFWriter> writer;
    VariantModelInputs inputs;
    std::unique_ptr<VariantModel> model;
};

TNModelApply::TNModelApply(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
    inputs.windowStart = 0xFFFFFFFFu;
    inputs.windowEnd = 0;
    OptionTable table(kOptions);
    if (c.mode == AlgoContext::kHelp) {
        modes |= 1u << 31;
        fprintf(stderr,
                "Usage for %s: \n driver -r reference.fasta [driver_options] \\\n        --algo %s [algo_options] "
                "--vcf/v input.vcf \\\n        --model/-m model.file output.vcf \n\n",
                name.c_str(), name.c_str());
        table.usage(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    commandLine = commandLineValue(c.command_line, argc, argv);
    int index = 0;
    for (int opt; (opt = table.next(argc, argv, &index)) != -1;) {
        switch (opt) {
            case 'm': modelPath = optarg; break;
            case 'v': vcfPath = optarg; break;
            default: throw InvalidArgument(name + ": unkown option");
        }
    }
    if (optind >= argc) throw InvalidArgument(name + ":missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    if (!c.reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    if (vcfPath.empty()) throw InvalidArgument(name + ": no vcf file for analysis");
    if (modelPath.empty()) throw InvalidArgument(name + ": no model file is provided");
}

TNModelApply::~TNModelApply() = default;

void TNModelApply::init() {
    if (ctx->mode == AlgoContext::kHelp) return;
    // The input and the model are refused as option errors are (status 1); a file that cannot be read at all
    // stays a run-time failure.
    try {
        setUp();
    } catch (const InvalidArgument& e) {
        throw InputDataError(e.what());
    }
}

void TNModelApply::setUp() {
    std::vector<Contig> contigs;
    ctx->reference->getContigs(contigs);
    cache.reset(new VCFCache(vcfPath));
    if (!cache->checkContigs(contigs, false))
        throw InvalidArgument(name + ": Contigs in vcf " + vcfPath + " are not compatible with reference");
    cache->readHeader(header);
    header.addItem("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"", (const char*)nullptr);
    header.addInfo("ML_PROB", "1", "Float", "\"Machine learning probability\"");
    addCommandLineItem(header, name, commandLine);

    GenomeIndex::Param param = VCFWriter::defaultParam();
    param.noOptimize = ctx->mode != AlgoContext::kTraversal;
    writer.reset(new VCFWriter(name, param));
    writer->open(outputPath);
    writer->writeHeader(header);
    inputs.entries.push_back({&header, cache.get(), nullptr, writer.get(), 0.0});

    std::string modelHeader, text;
    if (!readModelFile(modelPath, modelHeader, text))
        throw RuntimeError(name + ": Failed to load model file " + modelPath);
    for (const std::string& type : VariantModelRegistry::instance().names()) {
        std::unique_ptr<VariantModel> m(VariantModelRegistry::instance().find(type)->create(&inputs));
        if (m->deserialize(text)) {
            model = std::move(m);
            break;
        }
    }
    if (!model || !dynamic_cast<TNModel*>(model.get()))
        throw InvalidArgument(name + ": Unsupported model file " + modelPath);
    if (!model->valid) throw InvalidArgument(name + ": Invalid model file " + modelPath);
    if (model->untrained) throw InvalidArgument(name + ": Untrained model file " + modelPath);
    if (!model->modelId.empty()) {
        size_t cursor = 0;
        const char* id = header.findKeyValue("TessarinModelID", cursor);
        if (!id)
            throw InvalidArgument(name + ": The Somavane output VCF does not contain a model ID. Please include the "
                                         "model file when running Somavane.");
        if (model->modelId != id)
            throw InvalidArgument(name + ": The Model ID does not match. Please check your VCF input.");
    }
    inputs.padding = std::max(inputs.padding, model->padding());
}

Algo::Engine* TNModelApply::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

uint32_t TNModelApply::pieceLengthHint(uint64_t workBases) const {
    return (uint32_t)std::clamp<uint64_t>(workBases / 128, 50000, 1000000);
}

void TNModelApply::merge(const Shard&, Algo::Result* result) { mergePieceVcf(*writer, result); }

void TNModelApply::close() {
    if (ctx->mode == AlgoContext::kHelp) return;
    model.reset();
    closeOutputVcf(writer);
    cache.reset();
}

static TemplateAlgoBuilder<TNModelApply> gTNModelApplyBuilder("TNModelApply", "Somavane");
