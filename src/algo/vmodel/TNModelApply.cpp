/*
 * Scores the records of an input VCF with a stored tumor/normal model, as one command of the
 * driver. The constructor only parses options; init opens the input, writes the output header and
 * picks the model type that accepts the file, so that engines find all of it ready. The first
 * createEngine call fixes `streaming`, and both the engines and close follow that one decision.
 * Without streaming, records go from an engine's window through its model clone into a temporary
 * VCF that merge appends to the shared writer. With streaming, the engines stay idle and close
 * makes the whole pass.
 */
#include "algo/vmodel/TNModelApply.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "algo/OptionTable.h"
#include "algo/vmodel/TNModel.h"
#include "algo/vmodel/VariantModel.h"
#include "algo/vmodel/VariantModelStreamer.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/io/IOHandle.h"
#include "base/thread_coop.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/RegionSpec.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/variant/VCFCache.h"

namespace {

const Option kOptions[] = {
    {"model", 1, 'm', "Model File"},
    {"vcf", 1, 'v', "Input VCF file for model prediction"},
    {nullptr, 0, 0, nullptr},
};

// A streaming worker's model clone over the input's header, made by the worker when it scores its first window
// (the workers load their boosters at once, and one that scores nothing loads none).
class StreamScorer : public VariantModelStreamer::Scorer {
public:
    // The entry carries a header but no cache and no writer: records are handed to score, and the
    // finished lines go back through its `lines` argument.
    StreamScorer(const VCFHeader* header, const VariantModel& master) : master(master) {
        inputs.entries.push_back({header, nullptr, nullptr, nullptr, 0.0});
    }
    void score(const std::string&, uint32_t start, uint32_t end, const std::vector<const VCFCache::Event*>& events,
               ScoredLines& lines) override {
        // setUp has refused any master that is not a TNModel, so the cast holds for its clone.
        // Later windows reuse the clone.
        if (!model) model.reset(dynamic_cast<TNModel*>(master.clone(&inputs)));
        model->scoreRecords(0, events, start, end, lines);
    }

private:
    const VariantModel& master;
    // Declared before `model`, which keeps a pointer to it, so that it is destroyed after the
    // clone.
    VariantModelInputs inputs;
    std::unique_ptr<TNModel> model;
};

}  // namespace

// Engine with its own cache, writer and model clone. When streaming, none of these is made, so
// init, exec and done each test the flag before touching them.
class TNModelApply::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, TNModelApply& algo)
        : Algo::Engine(ctx, algo), outputPath(algo.outputPath), streaming(algo.streaming) {
        if (streaming) return;
        cache.reset(new VCFCache(*algo.cache));
        writer.reset(algo.writer->clone());
        inputs.entries.push_back({&algo.header, cache.get(), nullptr, writer.get(), 0.0});
        inputs.padding = algo.inputs.padding;
        // Start above end marks an empty window until exec sets the first real one.
        inputs.windowStart = 0xFFFFFFFFu;
        inputs.windowEnd = 0;
        model.reset(algo.model->clone(&inputs));
    }
    ~Engine() override {
        // The model's inputs point at the writer and the cache, so the model goes first.
        model.reset();
        writer.reset();
        cache.reset();
    }

    void init() override {
        Algo::Engine::init();
        if (streaming) return;
        cache->setContig(ctx->shard.contig);
        tempPath = openPieceVcf(*this, *writer, outputPath);
    }
    void exec(Locus first, Locus second) override {
        if (streaming) return;
        inputs.setWindow(first, second);
        model->predict(first, second);
    }
    Algo::Result* done() override { return streaming ? nullptr : closePieceVcf(*writer, tempPath); }

    std::string outputPath;
    bool streaming;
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
    // After the option loop optind is at the first positional argument. Exactly one is accepted:
    // "-m a.model -v in.vcf out.vcf" leaves out.vcf there.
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

// Order matters here: the input's header is read, then the new FILTER, INFO and command-line items
// are added, and only then is it written, because records follow it in the output.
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
    // The entry must exist before a model is created on `inputs`, since deserialize compiles the
    // features against each input's header.
    inputs.entries.push_back({&header, cache.get(), nullptr, writer.get(), 0.0});

    std::string modelHeader, text;
    if (!readModelFile(modelPath, modelHeader, text))
        throw RuntimeError(name + ": Failed to load model file " + modelPath);
    // Each type gets a fresh object, and the first that accepts the text wins. Accepting only
    // means that the type matches; an unusable or untrained bundle is refused by the checks below.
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
    // A model with an ID scores only a VCF whose header names the same ID; a model without one
    // skips this check.
    if (!model->modelId.empty()) {
        size_t cursor = 0;
        const char* id = header.findKeyValue("TessarinModelID", cursor);
        if (!id)
            throw InvalidArgument(name + ": The Somavane output VCF does not contain a model ID. Please include the "
                                         "model file when running Somavane.");
        if (model->modelId != id)
            throw InvalidArgument(name + ": The Model ID does not match. Please check your VCF input.");
    }
    // Engines copy the padding when they are made, so it is widened here, before the first of
    // them.
    inputs.padding = std::max(inputs.padding, model->padding());
}

// The decision is made once, and a concurrent caller waits for it, so every engine copies the same
// value of `streaming`.
Algo::Engine* TNModelApply::createEngine(const AlgoContext& c) {
    // The work list is known once the walkers start.
    std::call_once(decided, [this]() { streaming = canStream(); });
    return new Engine(c, *this);
}

bool TNModelApply::canStream() const {
    if (ctx->mode != AlgoContext::kTraversal || !ctx->work_list) return false;
    // Each contig's regions together, sorted and apart.
    std::map<std::string, size_t> order;  // contig -> its rank in the work list
    const std::vector<RegionSpec>& list = *ctx->work_list;
    for (size_t i = 0; i < list.size(); ++i) {
        const RegionSpec& r = list[i];
        if (!r.contig) return false;
        // Regions of one contig may touch but not overlap or go back: [0,100) then [100,200)
        // passes, [0,100) then [50,200) does not.
        if (i > 0 && list[i - 1].contig && strcmp(list[i - 1].contig, r.contig) == 0) {
            if (r.start < list[i - 1].end) return false;
            continue;
        }
        // The rank is the number of contigs seen so far. A contig that comes back after another
        // one (chr1, chr2, chr1) fails to insert and rules out streaming.
        if (!order.emplace(r.contig, order.size()).second) return false;
    }
    // The input's contigs with records in the work list's order (the index lists them in file order).
    const GenomeIndex* index = cache->getIndex();
    size_t last = 0;
    bool any = false;
    // Contigs outside the work list or without records cannot disturb the order and are skipped.
    // With the work list chr2, chr1 (ranks 0 and 1) and a file holding chr1 then chr2, rank 0
    // follows rank 1 and the answer is false.
    for (const Contig& c : index->contigs) {
        if (!c.name) continue;
        auto it = order.find(c.name);
        if (it == order.end()) continue;
        auto data = index->contigMap.find(c.name);
        if (data == index->contigMap.end() || !data->second || data->second->count <= 0) continue;
        if (any && it->second < last) return false;
        last = it->second;
        any = true;
    }
    return true;
}

void TNModelApply::stream() {
    std::unique_ptr<IOHandle> in(openMaybeBgzf(vcfPath.c_str(), "r"));
    if (!in) throw RuntimeError(name + ": Failed to open vcf file " + vcfPath + ": " + strerror(errno));
    VCFHeader skipped;
    // Reading the header moves the handle to the first record. Its content is dropped because
    // `header` already has the added items.
    if (!skipped.read(in.get())) throw RuntimeError(name + ": Failed to load vcf header " + vcfPath);
    // The records that start (POS 0 counting as 0) in a region of the work list.
    std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> regions;
    // The lists come out sorted and apart because canStream has checked the work list; the binary
    // search in admit depends on it.
    for (const RegionSpec& r : *ctx->work_list) regions[r.contig].emplace_back(r.start, r.end);
    const std::string* lastContig = nullptr;
    const std::vector<std::pair<uint32_t, uint32_t>>* lastRegions = nullptr;
    VariantModelStreamer streamer(name);
    streamer.admit = [&](const std::string& contig, const VCFCache::Event& e) {
        if (!lastContig || *lastContig != contig) {
            auto it = regions.find(contig);
            lastRegions = it == regions.end() ? nullptr : &it->second;
            lastContig = &contig;
        }
        if (!lastRegions) return false;
        const uint32_t at = (uint32_t)std::max(e.pos, 0);
        // Finds the first region starting after the record, so only the one before it can hold the
        // record. With [100,200) and [300,400), 150 is admitted, 250 fails against the end 200,
        // and 50 has no region before it.
        auto r = std::upper_bound(lastRegions->begin(), lastRegions->end(), at,
                                  [](uint32_t x, const std::pair<uint32_t, uint32_t>& y) { return x < y.first; });
        return r != lastRegions->begin() && at < (r - 1)->second;
    };
    thread_coop* pool = ctx->coop;
    const int workers = std::max(1, pool ? pool->thread_count() : 1);
    std::vector<std::unique_ptr<StreamScorer>> scorers;
    std::vector<VariantModelStreamer::Scorer*> table;
    for (int i = 0; i < workers; ++i) {
        scorers.emplace_back(new StreamScorer(&header, *model));
        table.push_back(scorers.back().get());
    }
    VariantModelStreamer::Settings settings;
    settings.context = 0;  // a record's features are its own
    settings.clampStart = true;
    settings.slots = 4 * workers;
    streamer.run(in.get(), writer.get(), pool, table, settings);
}

// Aims at 128 pieces within fixed bounds: 32,000,000 bases give 250,000, while 1,000,000 bases
// would give 7,812 and are raised to 50,000.
uint32_t TNModelApply::pieceLengthHint(uint64_t workBases) const {
    return (uint32_t)std::clamp<uint64_t>(workBases / 128, 50000, 1000000);
}

void TNModelApply::merge(const Shard&, Algo::Result* result) { mergePieceVcf(*writer, result); }

void TNModelApply::close() {
    if (ctx->mode == AlgoContext::kHelp) return;
    // Streaming needs the model, the writer and the header, so it runs before anything is
    // released.
    if (streaming && writer) stream();
    model.reset();
    closeOutputVcf(writer);
    cache.reset();
}

static TemplateAlgoBuilder<TNModelApply> gTNModelApplyBuilder("TNModelApply", "Somavane");
