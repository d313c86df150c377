// Somavane: construction, the forwarding engine, close with the SV calling step, the model bundle and the stand-in
// small-variant part. Options are in SomavaneOptions.cpp, the merges in SomavaneMerge.cpp.
#include "algo/onco/Somavane.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "algo/OptionTable.h"
#include "algo/TNsv/SVDetection.h"
#include "algo/TNsv/TNsvEngine.h"
#include "algo/onco/SomavaneSnv.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "base/io/IOHandle.h"
#include "base/io/ModelFile.h"
#include "readdata/genome/FAHandle.h"

void somavaneOptions(OptionTable& table);

// Runs the structural-variant engine and the small-variant engine side by side over the same
// piece. Each call is passed to whichever of the two exists, and the window shown to the walker is
// the union of their windows, so neither misses reads that the other does not need.
class Somavane::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, Somavane& algo) : Algo::Engine(ctx, algo), solver(algo.svSolver) {
        if (!solver && algo.svPart) sv.reset(new TNsv::Engine(ctx, *algo.svPart));
        // With the small-variant detector off the part still names the samples and writes its header.
        if (!solver && algo.smallCaller && !algo.smallOff) small.reset(algo.smallCaller->createEngine(ctx));
    }
    void init() override {
        if (solver) {
            // A solver run reads no reads during the traversal (its SV calling reads them at close): asking for
            // a window that starts at the piece's end keeps the walker from decoding them.
            start = ctx->shard.end;
            end = ctx->shard.end;
            return;
        }
        // These are the neutral values for min and max, so the first part sets the window and the
        // second can only widen it: 900..5200 and 950..5100 give 900..5200. With no part at all
        // they would remain as an inverted window, hence the fallback to the shard below.
        start = UINT32_MAX;
        end = 0;
        if (sv) {
            sv->init();
            start = std::min(start, sv->start);
            end = std::max(end, sv->end);
        }
        if (small) {
            small->init();
            start = std::min(start, small->start);
            end = std::max(end, small->end);
        }
        if (!sv && !small) {
            start = ctx->shard.start;
            end = ctx->shard.end;
        }
    }
    void exec(Locus first, Locus second) override {
        if (solver) {
            start = ctx->shard.end;
            return;
        }
        // Starts from the end of the finished step and lets a part pull it back. If second is 2000
        // and the parts report 1850 and 1990, start becomes 1850. Each part's start is read after
        // its exec, so that a value set there counts.
        start = second;
        if (sv) {
            sv->exec(first, second);
            start = std::min(start, sv->start);
        }
        if (small) {
            small->exec(first, second);
            start = std::min(start, small->start);
        }
    }
    Algo::Result* done() override {
        // The raw pointers of the part results travel in this object to Somavane::merge, which
        // hands them on or deletes them.
        auto* r = new Somavane::Result();
        if (!solver && sv) r->sv = sv->done();
        if (!solver && small) r->small = small->done();
        return r;
    }

    bool solver;
    std::unique_ptr<TNsv::Engine> sv;
    std::unique_ptr<Algo::Engine> small;
};

Somavane::Somavane(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc > 0 && argv[0] ? argv[0] : "Somavane") {
    // Recorded before loadModelBundle rewrites the arguments, so it shows --model as it was typed
    // and not the options it stands for.
    inputs.command_line = "\"" + ctx.command_line + " --algo";
    for (int i = 0; i < argc; ++i) inputs.command_line += std::string(" ") + (argv[i] ? argv[i] : "");
    inputs.command_line += "\"";
    // Takes argc and argv by reference: from here on both describe the expanded list. It also runs
    // in help mode, so an unreadable model file is an error there too.
    loadModelBundle(argc, argv);
    if (ctx.mode == AlgoContext::kHelp) {
        modes |= 1u << AlgoContext::kHelp;
        OptionTable table;
        somavaneOptions(table);
        fprintf(stderr,
                "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                name.c_str(), name.c_str());
        table.usage(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    // Set before parseOptions, so that whatever it assigns wins over these values.
    smallParam.filter_str_contraction = 0;
    smallParam.clip_by_minbq = 1;
    smallParam.pcr_indel_model = 3;
    smallParam.ann_entropy = 0;
    smallParam.max_normalAlt_active = 4;
    smallParam.max_fisher_pv_active = 0.0;
    parseOptions(argc, argv);
    // optind is the parser's index of the first argument that is not an option. That one is the
    // output; further ones are accepted only in a merge, as its partial files.
    const int first = optind;
    if (first >= argc) throw InvalidArgument(name + ": missing output file");
    if (argc - first > 1 && mergeKind == 0) throw InvalidArgument(name + ": extra argument after output");
    output = argv[first];
    // A merge is done right here in the constructor, and no part is created. With first = 5 and
    // argc = 8 the output is argv[5] and the two partial files are argv[6] and argv[7].
    if (mergeKind) {
        if (ctx.reference || ctx.reads) throw InvalidArgument(name + ": --merge must not have input reference or bam files");
        if (argc - first < 2) throw InvalidArgument(name + ": no partial files for merge");
        modes |= 1u << AlgoContext::kNonTraversal;
        mergePartFiles(argc - first - 1, argv + first + 1);
        return;
    }
    const bool sharded = ctx.mode == AlgoContext::kShardedTraversal;
    // A solver run continues from files that exist already: --pre_output, an output in other runs,
    // names an input here, as do svNames[3] and svNames[4]. Neither part is created for it.
    if (svSolver) {
        if (sharded) throw InvalidArgument(name + ": --sv_solver and sharded mode are exclusive");
        if (inputs.output.empty() || svNames[3].empty() || svNames[4].empty())
            throw InvalidArgument(name + ": --sv_solver requires options --pre_output -data_tmp_output --mate_tmp_output");
        smallVcf = inputs.output;
        svData = svNames[3];
        svMate = svNames[4];
    } else if (sharded) {
        if (!inputs.output.empty()) throw InvalidArgument(name + ": sharded mode doesn't need --pre_output\n");
        if (!svOff && (svNames[3].empty() || svNames[4].empty()))
            throw InvalidArgument(name + ": sharded mode requires options --data_tmp_output --mate_tmp_output\n");
        // The output of a sharded run is the small-variant VCF itself, since close returns before
        // the SV calling and the output merge.
        inputs.output = output;
        smallVcf = output;
        svData = svNames[3];
        svMate = svNames[4];
    } else if (svOff) {
        inputs.output = smallVcf = output;
    }
    svNames[2] = output + "_sv.data";
    // Outputs are put in place only when the run ends, so evidence files that this run also reads are written
    // in the temporary directory and copied to the given names after the SV calling.
    if (!svSolver && !sharded) {
        keptEvidence[0] = svNames[3];
        keptEvidence[1] = svNames[4];
        svNames[3].clear();
        svNames[4].clear();
        // So is a small-variant VCF kept for a later --sv_solver run: the output merge reads it.
        if (!svOff) {
            keptEvidence[2] = inputs.output;
            inputs.output.clear();
        }
    }
    if (!svSolver) {
        // The small-variant part first, also with its detector off: its sample checks give the messages of a
        // missing tumor or normal. The temporary VCF is named in init, once the temporary directory exists.
        smallVcf = inputs.output.empty() ? output + "_pre.vcf.gz" : inputs.output;
        smallCaller.reset(new TNhaplotyperNovo(ctx, name, smallParam, inputs, smallVcf));
        if (!svOff) svPart.reset(new TNsv(ctx, name.c_str(), svParam, svNames));
    }
    modes |= 1u << AlgoContext::kShardedTraversal;
}

Somavane::~Somavane() = default;

uint32_t Somavane::pieceLengthHint(uint64_t workBases) const {
    // Clamped in 64 bits before the cast, so a large workBases cannot wrap. 64,000,000 bases give
    // 500,000, while 1,000,000 bases would give 7,812 and are raised to 50,000.
    return (uint32_t)std::clamp<uint64_t>(workBases / 128, 50000, 1000000);
}

void Somavane::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputsOut) const {
    if (mergeKind || output.empty()) return;
    outputs.push_back(output);
    if (!inputs.bam_output.empty() && smallCaller) outputs.push_back(inputs.bam_output);
    if (!inputs.area_info.empty() && smallCaller) outputs.push_back(inputs.area_info);
    if (svPart) svPart->listFiles(outputs, inputsOut);
    // The solver reads these three, so they are listed as inputs; in other runs they are products
    // of the run itself.
    if (svSolver)
        for (const std::string* p : {&smallVcf, &svData, &svMate}) inputsOut.push_back(*p);
    for (const std::string& p : keptEvidence)
        if (!p.empty()) {
            outputs.push_back(p);
            outputs.push_back(p + ".tbi");
        }
}

void Somavane::init() {
    if (ctx->mode == AlgoContext::kHelp || ctx->mode == AlgoContext::kNonTraversal) {
        Algo::init();
        return;
    }
    Algo::init();
    if (svPart) svPart->init();
    if (smallCaller) {
        // The name is empty only when an unsharded run also calls SVs, because the constructor
        // cleared it. smallVcf and the part's own output get the same path, so the steps in close
        // read the file the part was told to write. This has to precede the part's init.
        if (inputs.output.empty()) {
            inputs.tmp_output = Algo::tempfile(ctx->temp_dir, output + "_pre.vcf.gz", 7);
            smallVcf = smallCaller->output = inputs.tmp_output;
        }
        smallCaller->init();
    }
}

Algo::Engine* Somavane::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

void Somavane::merge(const Shard& shard, Algo::Result* result) {
    // Takes ownership of the result. A part result goes to its part if that exists and is deleted
    // here otherwise; the else branch also meets null pointers, for which delete does nothing.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r) return;
    if (svPart && r->sv) svPart->merge(shard, r->sv);
    else delete r->sv;
    if (smallCaller && r->small) smallCaller->merge(shard, r->small);
    else delete r->small;
}

void Somavane::addStats(std::map<std::string, std::vector<std::string>>& stats) {
    if (ctx->mode == AlgoContext::kHelp || output.empty()) return;
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%ld", (long)getFileSize(output.c_str()));
    stats["output file size"].push_back(buffer);
}

void Somavane::close() {
    if (ctx->mode == AlgoContext::kHelp || ctx->mode == AlgoContext::kNonTraversal || closed_) return;
    // Set before the work starts, so a call after a failed close does not run the steps a second
    // time.
    closed_ = true;
    // The serial steps after the traversal, each under its own timer.
    static TimerStats* tSvClose = getTimer("close_sv_evidence");
    static TimerStats* tSmallClose = getTimer("close_small_variants");
    static TimerStats* tSvCall = getTimer("close_sv_calling");
    static TimerStats* tMerge = getTimer("close_output_merge");
    TNsv::OncoSVAlgoParam local;
    int tumorIndex = -1;
    bool callSv = false;
    if (svPart) {
        local = svPart->param;
        tumorIndex = svPart->tumor_index;
        ScopedTimer t(tSvClose);
        svPart->close();
        // The names come from the part, because the constructor clears svNames[3] and svNames[4]
        // in an unsharded run. They must be read before the reset below, as must the parameters
        // and the tumor index.
        svData = svPart->data_tmp_output;
        svMate = svPart->mate_tmp_output;
        svPart.reset();
        callSv = true;
    } else if (svSolver) {
        // Built only for its parameters and the tumor index; never initialised, so it makes no evidence sorters
        // that could overwrite the joined evidence files.
        TNsv part(*ctx, name.c_str(), svParam, svNames);
        local = part.param;
        tumorIndex = part.tumor_index;
        callSv = true;
    }
    if (smallCaller) {
        ScopedTimer t(tSmallClose);
        // Has to come before the output merge, which reads the small-variant VCF. In a solver run
        // there is no part and smallVcf names the file given by the user.
        smallCaller->close();
        smallCaller.reset();
    }
    // A shard ends with its own VCF and evidence files; SV calling works on the evidence of the
    // whole run, joined later and passed to a solver run.
    if (ctx->mode == AlgoContext::kShardedTraversal) return;
    if (callSv) {
        ScopedTimer t(tSvCall);
        callStructuralVariants(tumorIndex, local);
    }
    ScopedTimer t(tMerge);
    keepEvidenceFiles();
    mergeOutputs();
}

void Somavane::keepEvidenceFiles() {
    // The order must match keptEvidence: 0 is the data file, 1 the mate file, 2 the small-variant
    // VCF.
    const std::string* from[3] = {&svData, &svMate, &smallVcf};
    for (int k = 0; k < 3; ++k) {
        if (keptEvidence[k].empty() || from[k]->empty()) continue;
        // Each file is copied together with its index, and a missing index is as much an error as
        // a missing file.
        for (const char* suffix : {"", ".tbi"}) {
            const std::string source = *from[k] + suffix, target = keptEvidence[k] + suffix;
            FILE* in = fopen(source.c_str(), "rb");
            if (!in) throw RuntimeError(formatError("Failed to open file %s: %s", source.c_str(), strerror(errno)));
            FILE* out = OutputFiles::openOutput(target, "wb");
            if (!out) {
                fclose(in);
                throw RuntimeError(formatError("Failed to open file %s: %s", target.c_str(), strerror(errno)));
            }
            char buffer[65536];
            bool bad = false;
            for (size_t n; (n = fread(buffer, 1, sizeof buffer, in)) > 0;)
                if (fwrite(buffer, 1, n, out) != n) bad = true;
            // fread returns 0 both at the end of the file and on a read error; without this check
            // a truncated copy would pass as complete.
            bad |= ferror(in) != 0;
            fclose(in);
            // fclose comes first in the condition so that the file is closed in every case, and
            // its result counts because buffered data may fail to be written only then. EIO stands
            // in when errno is 0, which would otherwise be reported as a success.
            if (fclose(out) != 0 || bad) {
                OutputFiles::removeOutput(target);
                throw RuntimeError(formatError("Failed to write to file %s: %s", target.c_str(), strerror(errno ? errno : EIO)));
            }
        }
    }
}

void Somavane::callStructuralVariants(int tumorIndex, const TNsv::OncoSVAlgoParam& walkParam) {
    std::vector<std::string> prefixes;
    if (outputSvPileup) prefixes = {"sv_normal_pileup", "sv_tumor_pileup"};
    svVcf = Algo::tempfile(ctx->temp_dir, output + "_sv.vcf.gz", 7);
    const std::string scratch = Algo::tempfile(ctx->temp_dir, output + "_sv.vcf.gz_map_tmp", 0);
    if (!ctx->reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    std::vector<Contig> contigs;
    ctx->reference->getContigs(contigs);
    std::vector<SVRegion> regions;
    // Every contig is covered from 0 to its full length, whatever pieces the traversal was split
    // into.
    for (const Contig& c : contigs) regions.push_back({c.name, 0, c.length});
    // A null command tells "not given" apart from a command given as an empty string.
    RunSVDetection(name, ctx->coop, svData, svMate, svVcf, svParam, svNames, haveSvMapCmd ? svMapCmd.c_str() : nullptr,
                   ctx->reference->path().c_str(), scratch, prefixes, regions, svDebug, ctx->reference, ctx->reads,
                   tumorIndex, walkParam, ctx->temp_dir);
}

// Replaces --model by the options stored in the model file. The first --model on the line decides
// which file is loaded; without one, the arguments stay as they are. A file whose JSON is not an
// object is accepted and contributes no options.
void Somavane::loadModelBundle(int& argc, char**& argv) {
    std::string path;
    bool found = false;
    for (int i = 1; i < argc && !found; ++i) {
        const char* a = argv[i] ? argv[i] : "";
        if (strcmp(a, "--model") == 0) {
            if (i + 1 >= argc) throw InvalidArgument(name + ": Missing model file name");
            path = argv[i + 1] ? argv[i + 1] : "";
            found = true;
        } else if (strncmp(a, "--model=", 8) == 0) {
            path = a + 8;
            found = true;
        }
    }
    if (!found) return;
    std::string header, payload;
    if (path.empty() || !loadModelFile(path, header, payload))
        throw InvalidArgument(name + ": Failed to load from model file " + path);
    modelPath = path;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(payload);
    } catch (const std::exception& e) {
        throw InvalidArgument(name + ": Invalid model file " + path + ": " + e.what());
    }
    if (doc.is_object()) {
        if (doc.contains("StencilID")) {
            if (!doc["StencilID"].is_string())
                throw InvalidArgument(name + ": Invalid model file " + path + ": StencilID is not a string");
            modelId = doc["StencilID"].get<std::string>();
        }
        // Compared as a JSON value, so an AlgoName that is not a string counts as a mismatch
        // instead of raising a type error. A missing AlgoName is accepted.
        if (doc.contains("AlgoName") && doc["AlgoName"] != nlohmann::json("Somavane"))
            throw InvalidArgument(name + ": Incompatible model file " + path);
        if (doc.contains("AlgoParams")) {
            if (!doc["AlgoParams"].is_string())
                throw InvalidArgument(name + ": Invalid model file " + path + ": AlgoParams is not a string");
            // Empty tokens are dropped: an empty word would take the output's place.
            for (std::string& t : splitKeepEmpty(doc["AlgoParams"].get<std::string>(), ' '))
                if (!t.empty()) modelParams.push_back(std::move(t));
        }
    }
    // Also the abbreviations the option parser accepts for it ("--sv_map" is already unambiguous).
    for (const std::string& p : modelParams) {
        // Cuts off a joined value, then tests whether the rest is a prefix of the full option
        // name: "--sv_map_c=x" becomes "--sv_map_c" and is refused. Only the bundle's words are
        // tested, so the option is still allowed on the command line.
        const std::string option = p.substr(0, p.find('='));
        if (option.size() >= 8 && std::string("--sv_map_cmd").rfind(option, 0) == 0)
            throw InvalidArgument(name + ": sv_map_cmd cannot come from model file " + path);
    }
    modelArgv.clear();
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i] ? argv[i] : "";
        const bool whole = strcmp(a, "--model") == 0, joined = strncmp(a, "--model=", 8) == 0;
        if (i > 0 && (whole || joined)) {
            // The options go in where --model stood, so arguments further right are parsed after
            // them. With "--y=2" in the bundle, "Somavane --model m --x 1 out.vcf" becomes
            // "Somavane --y=2 --x 1 out.vcf". The pointers refer to the strings in modelParams,
            // which therefore must not be changed while the list is in use.
            for (std::string& p : modelParams) modelArgv.push_back(p.data());
            if (whole) ++i;
            continue;
        }
        modelArgv.push_back(argv[i]);
    }
    // Keeps the convention that argv[argc] is null; argc leaves this entry out.
    modelArgv.push_back(nullptr);
    argc = (int)modelArgv.size() - 1;
    argv = modelArgv.data();
}

static TemplateAlgoBuilder<Somavane> somavaneBuilder("Somavane", "Somavane");
