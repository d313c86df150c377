#include "algo/algo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/Exception.h"

const char* AlgoContext::modeName(int32_t mode) {
    static const char* const names[] = {"traversal", "sharded traversal", "non-traversal"};
    return mode >= 0 && mode <= 2 ? names[mode] : nullptr;
}

Algo::Algo(const AlgoContext& ctx, const char* name) : ctx(&ctx), name(name ? name : "") {}

Algo::~Algo() = default;

void Algo::init() {
    uint32_t mode = static_cast<uint32_t>(ctx->mode);
    if (modes & (1u << (mode % 32))) return;
    char buf[256];
    if (mode > 2) snprintf(buf, sizeof buf, "Algo %s unknown mode %d", name.c_str(), ctx->mode);
    else snprintf(buf, sizeof buf, "Algo %s does not support %s mode", name.c_str(), AlgoContext::modeName(ctx->mode));
    throw RuntimeError(std::string(buf));
}

void Algo::destroyEngine(Engine* engine) { delete engine; }

std::string Algo::tempfile(const std::string& dir, const std::string& file, int slen) {
    if (dir.empty()) return file;
    size_t slash = file.rfind('/');
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    assert(base.size() > (size_t)slen);
    size_t keep = base.size() - static_cast<size_t>(slen);
    std::string path = dir + "/" + base.substr(0, keep) + "_XXXXXX" + base.substr(keep);
    int fd = mkstemps(path.data(), slen);
    if (fd < 0) {
        int err = errno;
        throw RuntimeError(formatError("Failed to create temporary file %s: %s", path.c_str(), strerror(err)));
    }
    ::close(fd);
    return path;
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
    } catch (const InvalidArgument& e) {
        // Option errors often end with their own line end already; do not add a blank line.
        const char* text = e.what();
        size_t len = strlen(text);
        fputs(text, stderr);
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
        std::unique_ptr<Algo> algo(builder->create(&help, 1, args));
    }
}

void registerHelpTopic(const char* name, HelpTopicPrinter printer) { HelpTopicRegistry::instance().add(name, printer); }

HelpTopicPrinter findHelpTopic(const std::string& name) { return HelpTopicRegistry::instance().find(name); }

std::vector<std::string> listHelpTopics(bool includeHidden) {
    std::vector<std::string> out;
    for (const auto& e : HelpTopicRegistry::instance())
        if (includeHidden || isListedGroup(e.first)) out.push_back(e.first);
    return out;
}

std::string runTempDir(const std::string& configured) {
    std::string base = configured;
    if (base.empty()) {
        const char* env = getenv("TESSARIN_TMPDIR");
        if (!env || !*env) env = getenv("TMPDIR");
        base = env && *env ? env : "/tmp";
    }
    return base + "/job" + std::to_string(getpid());
}

bool createTempDir(const std::string& path, std::string* error) {
    int err = 0;
    if (mkdir(path.c_str(), 0755) != 0) {
        err = errno;
        struct stat st;
        // An existing directory is fine; an existing file of another kind would only fail later, less clearly.
        if (err == EEXIST) err = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    if (err == 0) return true;
    if (error) *error = "Failed to create temporary directory " + path + ": " + strerror(err) + "\n";
    return false;
}
