/*
 * Builds algos by name through the registry and supplies the behaviour that algos and engines
 * inherit: the mode check, piece bounds, temporary file names and usage text. A run enters through
 * createAlgo, which finds the builder and decides which constructor errors become a status. Help
 * enters through algoHelpTopic, which builds each named algo on a help context, where its
 * constructor can reach printUsage. init() relies on the bits that the constructor has put into
 * modes, so it has to come after construction.
 */
#include "algo/algo.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "base/TempFiles.h"

const char* AlgoContext::modeName(int32_t mode) {
    static const char* const names[] = {"traversal", "sharded traversal", "non-traversal"};
    return mode >= 0 && mode <= 2 ? names[mode] : nullptr;
}

AlgoBuilder::AlgoBuilder(const char* name, const char* group) : tag(group ? group : "") {
    algoRegistry().add(name, this);
}

bool AlgoBuilder::isListed() const { return isListedGroup(tag); }

Algo::Algo(const AlgoContext& ctx, const char* name) : ctx(&ctx), name(name ? name : "") {}

Algo::~Algo() = default;

void Algo::init() {
    uint32_t mode = static_cast<uint32_t>(ctx->mode);
    // The remainder keeps the shift below 32, past which it would be undefined. With the default
    // modes of 1, mode 0 passes, while mode 1 tests bit 1, finds it clear and throws.
    if (modes & (1u << (mode % 32))) return;
    char buf[256];
    // modeName returns null above 2, so those modes need a message that prints the number.
    if (mode > 2) snprintf(buf, sizeof buf, "Algo %s unknown mode %d", name.c_str(), ctx->mode);
    else snprintf(buf, sizeof buf, "Algo %s does not support %s mode", name.c_str(), AlgoContext::modeName(ctx->mode));
    throw RuntimeError(std::string(buf));
}

void Algo::destroyEngine(Engine* engine) { delete engine; }

std::string Algo::tempfile(const std::string& dir, const std::string& file, int slen) {
    return makeTempFile(dir, file, slen);
}

Algo::Engine::Engine(const AlgoContext& ctx, Algo& algo) : ctx(&ctx), algo(&algo) {}

void Algo::Engine::init() {
    start = ctx->shard.start;
    end = ctx->shard.end;
}

void Algo::Engine::exec_no_coor() {
    [[maybe_unused]] const Algo& algo = *this->algo;
    assert(!algo.ignoreNoCoor());
}

std::string Algo::Engine::tempfile(const std::string& file, int slen) const {
    assert(file.size() > (size_t)slen);
    char piece[16];
    snprintf(piece, sizeof piece, "_%d", ctx->shard.index);
    // The index goes in before the suffix: out.bam with slen 4 and piece 3 keeps 3 characters and
    // becomes out_3.bam. A slen above the file length would wrap this unsigned subtraction.
    size_t keep = file.size() - static_cast<size_t>(slen);
    std::string name = file.substr(0, keep) + piece + file.substr(keep);
    return Algo::tempfile(algo->ctx->temp_dir, name, slen);
}

Algo* createAlgo(AlgoContext* ctx, int argc, char** argv, int* status) {
    const char* name = argc > 0 && argv[0] ? argv[0] : "";
    AlgoBuilder* builder = algoRegistry().find(name);
    if (!builder) {
        fprintf(stderr, "Unknown algo %s\n", name);
        if (status) *status = 1;
        return nullptr;
    }
    if (!status) return builder->create(ctx, argc, argv);
    try {
        return builder->create(ctx, argc, argv);
    } catch (const Exception& e) {
        // Option errors, and input the algo cannot take (InputDataError), end the run with status 1; others go on.
        if (!dynamic_cast<const InvalidArgument*>(&e) && !dynamic_cast<const InputDataError*>(&e)) throw;
        // Option errors often end with their own line end already; do not add a blank line.
        const char* text = e.what();
        size_t len = strlen(text);
        fputs(text, stderr);
        // The length test comes first, so an empty message does not read the byte before the text.
        if (len == 0 || text[len - 1] != '\n') fputc('\n', stderr);
        *status = 1;
        return nullptr;
    }
}

void algoHelpTopic(int argc, char** argv) {
    if (argc <= 0) return;
    if (argc == 1) {
        fprintf(stderr, "\nAvailable algos:\n");
        for (const auto& [name, builder] : algoRegistry())
            if (builder && builder->isListed()) fprintf(stderr, "  %s\n", name.c_str());
        fprintf(stderr, "\nFor specific algo help information, type\n");
        fprintf(stderr, "  driver --help algo algo_name\n");
        return;
    }
    for (int i = 1; i < argc; ++i) {
        AlgoBuilder* builder = algoRegistry().find(argv[i]);
        if (!builder) {
            fprintf(stderr, "Unknown algo %s\n", argv[i]);
            continue;
        }
        AlgoContext help = AlgoContext::help();
        char* args[] = {argv[i], nullptr};
        // The constructor does the printing; the algo gets no init() and is deleted at once.
        std::unique_ptr<Algo> algo(builder->create(&help, 1, args));
    }
}

bool Algo::printUsage(const char* inputs, const char* usageLine, const Option* options) {
    if (ctx->mode != AlgoContext::kHelp) return false;
    modes |= 1u << AlgoContext::kHelp;
    fprintf(stderr, "Usage for %s:\n  driver %s [driver_options] \\\n", name.c_str(), inputs);
    std::string line = usageLine;
    // The search goes on behind the inserted name, so a name that itself holds %s is not expanded
    // again and the loop ends.
    for (size_t at = 0; (at = line.find("%s", at)) != std::string::npos; at += name.size()) line.replace(at, 2, name);
    fputs(line.c_str(), stderr);
    OptionTable table(options);
    table.usage(stderr, "Options for %s:\n", name.c_str());
    return true;
}
