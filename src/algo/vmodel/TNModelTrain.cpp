/*
 * Reads the options, checks that training VCFs, truth VCFs and weights pair up and loads the
 * stencil model, all in the constructor. Each engine then runs its own clone of that model over
 * its pieces. The collected rows leave an engine through done() inside a Result and reach the
 * master model in merge(), and close() calibrates that model, prints its report and saves it. The
 * engines' inputs point at headers owned by the algo, so the algo must outlive its engines. In
 * help and non-traversal mode the constructor returns early and leaves the model null.
 */
#include "algo/vmodel/TNModelTrain.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "algo/OptionTable.h"
#include "algo/vmodel/VariantModel.h"
#include "base/Exception.h"
#include "base/io/IOHandle.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/variant/VCFCache.h"

namespace {

// The holdout entry has no letter, so the option loop sees code 0 for it and tells it by its index
// in this table. The entry with the null name ends the table.
const Option kOptions[] = {
    {"truth", 1, 't', "Truth VCF"},
    {"vcf", 1, 'v', "Input VCF for training"},
    {"param", 1, 'p', nullptr},
    {"model", 1, 'm', "Model stencil"},
    {"weight", 1, 'w', "Input VCF weight"},
    {"hyper_param", 1, 'h', "Model hyperparameters"},
    {"holdout", 1, 0, "The holdout chromosome for testing"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

class TNModelTrain::Result : public Algo::Result {
public:
    explicit Result(VariantModel::Result* r) : rows(r) {}
    std::unique_ptr<VariantModel::Result> rows;
};

class TNModelTrain::Engine : public Algo::Engine {
public:
    // An engine needs its own cache copies because init() moves them to the contig of its shard.
    // The entries keep raw pointers to the heap objects, which stay in place when the vectors
    // grow. The window starts out empty, with its start above its end, until exec() sets one.
    Engine(const AlgoContext& ctx, TNModelTrain& algo) : Algo::Engine(ctx, algo), owner(algo) {
        for (auto& c : algo.trainingCaches) training.emplace_back(new VCFCache(*c));
        for (auto& c : algo.truthCaches) truth.emplace_back(new VCFCache(*c));
        for (size_t i = 0; i < training.size(); ++i)
            inputs.entries.push_back({&algo.headers[i], training[i].get(), truth.empty() ? nullptr : truth[i].get(),
                                      nullptr, algo.weights[i]});
        inputs.padding = algo.inputs.padding;
        inputs.windowStart = 0xFFFFFFFFu;
        inputs.windowEnd = 0;
        model.reset(algo.model->clone(&inputs));
    }
    // The clone goes first: it was given the address of inputs, whose entries point at the caches
    // released after it.
    ~Engine() override {
        model.reset();
        training.clear();
        truth.clear();
    }

    void init() override {
        Algo::Engine::init();
        for (auto& c : training) c->setContig(ctx->shard.contig);
        for (auto& c : truth) c->setContig(ctx->shard.contig);
        // An empty holdoutContig marks no shard. The flag and the contigs are set before the
        // model's own init() runs, so it starts with the state of this shard.
        inputs.holdout = !owner.holdoutContig.empty() && owner.holdoutContig == ctx->shard.contig;
        model->init();
    }
    void exec(Locus first, Locus second) override {
        start = second;
        inputs.setWindow(first, second);
        model->accumulate(first, second);
    }
    Algo::Result* done() override { return new TNModelTrain::Result(model->done()); }

    TNModelTrain& owner;
    std::vector<std::unique_ptr<VCFCache>> training, truth;
    VariantModelInputs inputs;
    std::unique_ptr<VariantModel> model;
};

std::string TNModelTrain::createdLine(const char* end) {
    const time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    // The C library counts years from 1900 and months from 0, so tm_year 125, tm_mon 0 and tm_mday
    // 7 print as 2025-1-7.
    return "##Created on " + std::to_string(t.tm_year + 1900) + "-" + std::to_string(t.tm_mon + 1) + "-" +
           std::to_string(t.tm_mday) + end;
}

std::string TNModelTrain::readParamFile(const std::string& path, const std::string& name) {
    std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
    if (!in) throw RuntimeError(name + ": Failed to open param file " + path + ": " + strerror(errno));
    std::string text;
    char buf[4096];
    for (;;) {
        // The text is gathered by byte count, not as a terminated string. A negative count is a
        // read failure and 0 ends the loop.
        const int64_t n = in->read_until(buf, sizeof buf - 1, 0);
        if (n < 0) throw RuntimeError(name + ": Failed to read param file " + path + ": " + in->strerror());
        if (n == 0) break;
        text.append(buf, (size_t)n);
    }
    return text;
}

TNModelTrain::TNModelTrain(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
    inputs.windowStart = 0xFFFFFFFFu;
    inputs.windowEnd = 0;
    OptionTable table(kOptions);
    if (c.mode == AlgoContext::kHelp) {
        modes |= 1u << 31;
        fprintf(stderr,
                "Usage for %s: \n driver -r reference.fasta [driver_options] \\\n        --algo %s [algo_options] "
                "output_model\n\n",
                name.c_str(), name.c_str());
        table.usage(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    std::string hyperPath, stencilPath, paramPath;
    int index = 0;
    for (int opt; (opt = table.next(argc, argv, &index)) != -1;) {
        switch (opt) {
            case 0:
                if (strcmp(kOptions[index].name, "holdout") != 0) throw InvalidArgument(name + ": unkown option");
                holdoutContig = optarg;
                break;
            case 'h': hyperPath = optarg; break;
            case 'm': stencilPath = optarg; break;
            case 'p': paramPath = optarg; break;
            case 't': truthPaths.push_back(optarg); break;
            case 'v': trainingPaths.push_back(optarg); break;
            case 'w': {
                char* end = nullptr;
                // strtod has to stop at the end of the argument: for 0.5x it stops at the x and
                // the option is rejected. Weights are kept in the order given and belong to the
                // training VCFs by position.
                const double w = strtod(optarg, &end);
                if (*end) throw InvalidArgument(name + ": Invalid weights input, only numbers are allowed");
                if (w < 0) throw InvalidArgument(name + ": Invalid weights input, weight must be positive");
                weights.push_back(w);
                break;
            }
            default: throw InvalidArgument(name + ": unkown option");
        }
    }
    // After the loop optind stands at the first argument that is not an option, and exactly one
    // such argument, the output path, must be left.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    // The stencil is written right here, so this mode needs neither a reference nor training VCFs.
    if (c.mode == AlgoContext::kNonTraversal) {
        if (!paramPath.empty()) writeStencil(paramPath);
        return;
    }
    if (!c.reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    if (trainingPaths.empty()) throw InvalidArgument(name + ": no training VCF is provided");
    // Truth files are paired with training files by position, so it is all or none: three training
    // VCFs go with three truth VCFs or with zero, not with two.
    if (!truthPaths.empty() && truthPaths.size() != trainingPaths.size())
        throw InvalidArgument(name + ": truth VCFs do not match training VCFs");
    if (weights.empty()) weights.assign(trainingPaths.size(), 1.0);
    if (weights.size() != trainingPaths.size()) throw InvalidArgument(name + ": weights do not match training VCFs");
    std::vector<Contig> contigs;
    c.reference->getContigs(contigs);
    auto open = [&](const std::string& path) {
        std::unique_ptr<VCFCache> cache(new VCFCache(path));
        if (!cache->checkContigs(contigs, false))
            throw InvalidArgument(name + ": Contigs in vcf " + path + " are not compatible with reference");
        return cache;
    };
    for (const std::string& p : trainingPaths) trainingCaches.push_back(open(p));
    for (const std::string& p : truthPaths) truthCaches.push_back(open(p));
    // The vector gets its final size before the addresses of its elements are taken. Growing it
    // later would move the headers and leave the entries here and in the engines dangling.
    headers.resize(trainingPaths.size());
    for (size_t i = 0; i < trainingPaths.size(); ++i) {
        trainingCaches[i]->readHeader(headers[i]);
        inputs.entries.push_back({&headers[i], trainingCaches[i].get(),
                                  truthCaches.empty() ? nullptr : truthCaches[i].get(), nullptr, weights[i]});
    }
    if (stencilPath.empty()) throw InvalidArgument(name + ": No model stencil provided");
    std::string header, text;
    if (!readModelFile(stencilPath, header, text))
        throw RuntimeError(name + ": Failed to load model stencil " + stencilPath);
    model.reset(loadVariantModel(text, stencilPath, name, &inputs));
    if (!hyperPath.empty()) {
        const std::string params = readParamFile(hyperPath, name);
        bool ok = false;
        try {
            // A bad file shows up either as a RuntimeError or as a false return, and both end in a
            // message that names the file.
            ok = model->configure(params);
        } catch (const RuntimeError& e) {
            throw RuntimeError(name + ": Failed to parse hyper param file " + hyperPath + ": " + e.what());
        }
        if (!ok) throw RuntimeError(name + ": Failed to parse hyper param file " + hyperPath);
    } else {
        model->configure("0");
    }
    // The model can widen the padding but not narrow it. Engines copy this value when they are
    // built, so it must be final before the first createEngine().
    inputs.padding = std::max(inputs.padding, model->padding());
}

TNModelTrain::~TNModelTrain() {
    trainingCaches.clear();
    truthCaches.clear();
    model.reset();
}

// Loads the parameter text as a model, configures it with the same "0" the constructor uses when
// no hyperparameter file is given, and saves it without calibration.
void TNModelTrain::writeStencil(const std::string& paramPath) {
    const std::string text = readParamFile(paramPath, name);
    std::unique_ptr<VariantModel> m(loadVariantModel(text, paramPath, name, &inputs));
    m->configure("0");
    std::string bundle;
    if (!m->serialize(bundle)) throw InvalidArgument(name + ": Failed to generate model");
    if (!writeModelFile(outputPath, createdLine(" by Tessarin Inc\n"), bundle))
        throw RuntimeError(name + ": Failed to save the model to file " + outputPath);
}

void TNModelTrain::init() {
    modes |= 1u << AlgoContext::kNonTraversal;
    Algo::init();
}

Algo::Engine* TNModelTrain::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

uint32_t TNModelTrain::pieceLengthHint(uint64_t workBases) const {
    // 64,000,000 bases give pieces of 500,000. For 3,200,000 bases the quotient 25,000 is raised
    // to 50,000, and for very large work the length stops at 1,000,000.
    return (uint32_t)std::clamp<uint64_t>(workBases / 128, 50000, 1000000);
}

// Takes ownership of the result, and one of another type is freed without being merged. The rows
// are destroyed on return, so the model must take what it needs during its merge().
void TNModelTrain::merge(const Shard&, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Algo::Result> owned(result);
    if (auto* r = dynamic_cast<Result*>(result)) model->merge(r->rows.get());
}

// Calibration comes first so that the report and the bundle describe the trained model. The report
// is printed before saving, so it still appears when the file can't be written.
void TNModelTrain::close() {
    if (ctx->mode == AlgoContext::kHelp || ctx->mode == AlgoContext::kNonTraversal || !model) return;
    model->calibrate(ctx->coop);
    const std::string report = model->report();
    fputs(report.c_str(), stderr);
    std::string bundle;
    if (!model->serialize(bundle)) throw InvalidArgument(name + ": Failed to generate model");
    if (!writeModelFile(outputPath, createdLine(" by Tessarin Inc \n"), bundle))
        throw RuntimeError(name + ": Failed to save the model to file");
}

static TemplateAlgoBuilder<TNModelTrain> gTNModelTrainBuilder("TNModelTrain", "_TNModelTrain_");
