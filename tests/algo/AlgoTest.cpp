/*
 * Tests the algo framework: building algos by registered name, option errors, help text, the mode
 * check in init(), the engine life cycle, and the naming and creation of temporary files and
 * directories. FwTestAlgo plays the part of a real algo: its constructor parses argv through an
 * OptionTable and leaves the results in public fields. Static builders register it under several
 * names before main, and build() turns a list of words into an argv for createAlgo. The tests
 * share process-wide state: getopt's globals, the registries and the environment, which the test
 * that changes it restores.
 */
#include "algo/algo.h"

#include <getopt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "support/TestSupport.h"

namespace {

using testsupport::Args;

// A small algo following the constructor pattern every algo uses.
class FwTestAlgo : public Algo {
public:
    // The algo's name is argv[0], the word it was looked up by, so one class registered twice
    // reports two names.
    FwTestAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
        // A row with letter 0 is returned as c == 0 and told apart by its name; a null help text
        // keeps the row out of the usage; the null name ends the table.
        static const Option options[] = {
            {"step", 1, 0, "Step size (default: 1)"},
            {"ratio", 1, 'r', "Ratio in [0, 0.5]\n(default: 0.1)"},
            {"verbose", 0, 'v', "Print more"},
            {"debug", 0, 0, nullptr},
            {"fail", 0, 0, nullptr},
            {nullptr, 0, 0, nullptr},
        };
        OptionTable table(options);
        if (ctx.mode == AlgoContext::kHelp) {
            // Bit n of modes admits mode n, and help mode is 31. Setting the bit here lets init()
            // accept an algo built for help.
            modes |= 1u << 31;
            fprintf(stderr, "Usage for %s:\n  driver [driver_options] --algo %s [algo_options] output\n\n",
                    name.c_str(), name.c_str());
            table.usage(stderr, "Options for %s:\n", name.c_str());
            return;
        }
        int idx = 0, c;
        while ((c = table.next(argc, argv, &idx)) != -1) {
            // idx is read only for c == 0. --ratio comes back as 'r', like -r, so one branch
            // serves both spellings.
            std::string opt = c == 0 ? table.entry(idx).name : "";
            // An unknown option or a missing argument yields '?', which matches no letter and
            // leaves opt empty, so it ends in the last branch as InvalidArgument. The --fail
            // branch throws another type, which createAlgo does not turn into a status.
            if (c == 'v') verbose = true;
            else if (c == 'r') ratio = OptionTable::parseDouble(name.c_str(), "ratio", optarg, 0, 0.5);
            else if (opt == "step") step = OptionTable::parseInt(name.c_str(), "step", optarg, 1, INT_MAX);
            else if (opt == "debug") debug = true;
            else if (opt == "fail") throw RuntimeError("FwTestAlgo: cannot run");
            else throw InvalidArgument(name + ": unknown option");
        }
        // getopt_long moves operands behind the options, so these are the outputs even when they
        // stood between options on the command line.
        for (int i = optind; i < argc; ++i) outputs.push_back(argv[i]);
    }

    class Engine : public Algo::Engine {
    public:
        using Algo::Engine::Engine;
        void exec(Locus, Locus) override {}
        // The result is owned by whoever calls done(), until merge() takes and deletes it.
        Algo::Result* done() override { return new Algo::Result(); }
    };

    void merge(const Shard&, Result* result) override { delete result; }
    Algo::Engine* createEngine(const AlgoContext& wctx) override { return new Engine(wctx, *this); }
    bool ignoreNoCoor() const override { return takesNoCoor ? false : true; }

    int step = 1;
    double ratio = 0.1;
    bool verbose = false;
    bool debug = false;
    bool takesNoCoor = false;
    std::vector<std::string> outputs;
};

// Same behaviour, distinct types: a dynamic_cast then shows which of two builders under one name
// was used.
class FwFirst : public FwTestAlgo {
    using FwTestAlgo::FwTestAlgo;
};
class FwSecond : public FwTestAlgo {
    using FwTestAlgo::FwTestAlgo;
};

// Registered before main like every algo; the second registration under FwReplaced replaces the first.
TemplateAlgoBuilder<FwTestAlgo> fwTestBuilder("FwTestAlgo", nullptr);
TemplateAlgoBuilder<FwTestAlgo> fwAliasBuilder("FwAlias", "variant");
TemplateAlgoBuilder<FwTestAlgo> fwHiddenBuilder("FwHiddenAlgo", "_internal");
TemplateAlgoBuilder<FwFirst> fwFirstBuilder("FwReplaced", nullptr);
// Within one source file these objects are initialized in order of definition, so this builder
// registers after fwFirstBuilder; swapping the two lines would reverse the replacement.
TemplateAlgoBuilder<FwSecond> fwSecondBuilder("FwReplaced", nullptr);

// With a status pointer, an option error is printed, status becomes 1 and null comes back; without
// one it is thrown. The argument list is local to this call, so an algo has to copy the words it
// keeps.
std::unique_ptr<Algo> build(AlgoContext& ctx, std::vector<std::string> words, int* status = nullptr) {
    Args a(std::move(words));
    return std::unique_ptr<Algo>(createAlgo(&ctx, a.argc(), a.argv(), status));
}

TEST(AlgoRegistry, BuildsByExactNameWithGroupAndAlias) {
    AlgoContext ctx;
    optind = 7;  // left over from parsing the driver options: the algo's table starts over at its argv[1]
    auto algo = build(ctx, {"FwTestAlgo", "-v", "--step", "3", "out.vcf", "-r", "0.25"});
    auto* t = dynamic_cast<FwTestAlgo*>(algo.get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->name, "FwTestAlgo");
    EXPECT_EQ(t->group, "");
    EXPECT_EQ(t->ctx, &ctx);
    EXPECT_TRUE(t->verbose);
    EXPECT_EQ(t->step, 3);
    EXPECT_EQ(t->ratio, 0.25);
    EXPECT_EQ(t->outputs, std::vector<std::string>{"out.vcf"});
    EXPECT_EQ(t->modes, 1u);

    auto alias = build(ctx, {"FwAlias"});
    EXPECT_EQ(alias->name, "FwAlias");  // an alias stays the algo's name
    EXPECT_EQ(alias->group, "variant");

    testing::internal::CaptureStderr();
    int status = 0;
    EXPECT_EQ(build(ctx, {"fwtestalgo"}, &status), nullptr);
    EXPECT_EQ(build(ctx, {"NoSuchAlgo"}), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown algo fwtestalgo\nUnknown algo NoSuchAlgo\n");
    EXPECT_EQ(status, 1);
}

TEST(AlgoRegistry, LaterRegistrationReplacesEarlier) {
    auto [first, last] = algoRegistry().findAll("FwReplaced");
    // One entry under the name: the later builder took the place of the earlier one instead of
    // queueing behind it.
    EXPECT_EQ(std::distance(first, last), 1);
    EXPECT_EQ(algoRegistry().find("FwReplaced"), &fwSecondBuilder);
    AlgoContext ctx;
    auto algo = build(ctx, {"FwReplaced"});
    EXPECT_NE(dynamic_cast<FwSecond*>(algo.get()), nullptr);
    EXPECT_TRUE(fwTestBuilder.isListed());
    EXPECT_TRUE(fwAliasBuilder.isListed());
    EXPECT_FALSE(fwHiddenBuilder.isListed());
}

TEST(AlgoRegistry, OptionErrorsOfTheConstructor) {
    AlgoContext ctx;
    // The first three messages come from OptionTable and already end in a newline; the
    // constructor's own "unknown option" text has none. The output must end in exactly one newline
    // either way.
    struct Case {
        std::vector<std::string> args;
        std::string message;  // what createAlgo prints with a status pointer
    } cases[] = {
        {{"FwTestAlgo", "--step", "0"}, "Error: FwTestAlgo: step value 0 is not an integer >= 1.\n"},
        {{"FwTestAlgo", "--step", "ten"}, "Error: FwTestAlgo: Invalid step value ten.\n"},
        {{"FwTestAlgo", "-r", "0.7"}, "Error: FwTestAlgo: ratio value 0.7 is out of range [0.000000, 0.500000].\n"},
        {{"FwTestAlgo", "--bogus"}, "FwTestAlgo: unknown option\n"},
        {{"FwTestAlgo", "--step"}, "FwTestAlgo: unknown option\n"},
    };
    for (auto& tc : cases) {
        int status = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(build(ctx, tc.args, &status), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1);
        // getopt_long's own diagnostic may come first; the algo's message ends the output.
        ASSERT_GE(err.size(), tc.message.size()) << err;
        EXPECT_EQ(err.substr(err.size() - tc.message.size()), tc.message);
    }
    // Without a status pointer the exception reaches the caller.
    EXPECT_THROW(build(ctx, {"FwTestAlgo", "--step", "0"}), InvalidArgument);
    // Any other exception is not an option error: it propagates even on the run path.
    int status = 0;
    EXPECT_THROW(build(ctx, {"FwTestAlgo", "--fail"}, &status), RuntimeError);
    EXPECT_EQ(status, 0);
}

// The debug and fail rows have no help text and so do not appear, and the second line of the ratio
// help starts in the same column as the first.
const char* kHiddenUsage =
    "Usage for FwHiddenAlgo:\n  driver [driver_options] --algo FwHiddenAlgo [algo_options] output\n\n"
    "Options for FwHiddenAlgo:\n"
    "      --step            Step size (default: 1)\n"
    "  -r, --ratio           Ratio in [0, 0.5]\n"
    "                        (default: 0.1)\n"
    "  -v, --verbose         Print more\n";

TEST(AlgoHelp, ListsOnlyListedAlgosInNameOrder) {
    Args a({"algo"});
    testing::internal::CaptureStderr();
    algoHelpTopic(a.argc(), a.argv());
    std::string out = testing::internal::GetCapturedStderr();
    const std::string head = "\nAvailable algos:\n";
    const std::string tail = "\nFor specific algo help information, type\n  driver --help algo algo_name\n";
    ASSERT_EQ(out.substr(0, head.size()), head);
    // Without this check the length computed for body below could wrap around, as size_t is
    // unsigned.
    ASSERT_GE(out.size(), head.size() + tail.size());
    ASSERT_EQ(out.substr(out.size() - tail.size()), tail);
    std::vector<std::string> names;
    std::regex line("  (\\S+)\n");
    std::string body = out.substr(head.size(), out.size() - head.size() - tail.size());
    for (std::sregex_iterator it(body.begin(), body.end(), line), end; it != end; ++it) names.push_back((*it)[1]);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    std::set<std::string> set(names.begin(), names.end());
    EXPECT_TRUE(set.count("FwTestAlgo") && set.count("FwAlias") && set.count("FwReplaced"));
    EXPECT_FALSE(set.count("FwHiddenAlgo"));
    // Each listed algo once, and nothing else in the body.
    std::string rebuilt;
    // The regex search steps over text that does not match. Rebuilding the body from the names
    // found exposes any stray line or wrong spacing.
    for (auto& n : names) rebuilt += "  " + n + "\n";
    EXPECT_EQ(rebuilt, body);
}

TEST(AlgoHelp, NamedAlgosPrintTheirUsage) {
    Args a({"algo", "haplotyper_nosuch", "FwHiddenAlgo"});
    testing::internal::CaptureStderr();
    algoHelpTopic(a.argc(), a.argv());
    // An unknown name does not stop the topic: the next name still prints its usage, even though
    // that algo is unlisted.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Unknown algo haplotyper_nosuch\n") + kHiddenUsage);

    // Help mode with a count of 0 prints nothing.
    testing::internal::CaptureStderr();
    algoHelpTopic(0, a.argv());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The help context: mode 31, no pointers, empty strings; the algo marks bit 31 itself.
    AlgoContext help = AlgoContext::help();
    EXPECT_EQ(help.mode, 31);
    EXPECT_EQ(help.coop, nullptr);
    EXPECT_EQ(help.reference, nullptr);
    EXPECT_TRUE(help.temp_dir.empty() && help.command_line.empty());
    testing::internal::CaptureStderr();
    auto algo = build(help, {"FwHiddenAlgo", "--step", "0"});  // help mode parses nothing
    testing::internal::GetCapturedStderr();
    EXPECT_NO_THROW(algo->init());
}

TEST(HelpTopics, RegistryListsVisibleTopicsInOrder) {
    // Static, because the unary + below turns the lambda into a plain function pointer, which
    // allows no captures.
    static int calls = 0;
    static std::vector<std::string> lastArgs;
    auto printer = +[](int argc, char** argv) {
        ++calls;
        lastArgs.assign(argv, argv + argc);
    };
    auto other = +[](int, char**) {};
    registerHelpTopic("zz_fw_topic", other);
    registerHelpTopic("zz_fw_topic", printer);  // replaces
    registerHelpTopic("_zz_fw_hidden", other);
    EXPECT_EQ(findHelpTopic("zz_fw_topic"), printer);
    EXPECT_EQ(findHelpTopic("zz_fw_nothing"), nullptr);
    Args a({"zz_fw_topic", "x"});
    findHelpTopic("zz_fw_topic")(a.argc(), a.argv());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lastArgs, (std::vector<std::string>{"zz_fw_topic", "x"}));

    auto visible = listHelpTopics(false);
    auto all = listHelpTopics(true);
    EXPECT_TRUE(std::is_sorted(visible.begin(), visible.end()));
    EXPECT_EQ(std::count(visible.begin(), visible.end(), "zz_fw_topic"), 1);
    EXPECT_EQ(std::count(visible.begin(), visible.end(), "_zz_fw_hidden"), 0);
    EXPECT_EQ(std::count(all.begin(), all.end(), "_zz_fw_hidden"), 1);
}

TEST(AlgoFramework, ModeCheck) {
    struct Case {
        int32_t mode;
        uint32_t extraModes;
        const char* error;
    } cases[] = {
        {0, 0, nullptr},
        {1, 0, "Algo FwTestAlgo does not support sharded traversal mode"},
        {2, 0, "Algo FwTestAlgo does not support non-traversal mode"},
        {2, 1u << 2, nullptr},
        {31, 0, "Algo FwTestAlgo unknown mode 31"},
        {31, 1u << 31, nullptr},
        {-1, 0, "Algo FwTestAlgo unknown mode -1"},
    };
    for (const auto& tc : cases) {
        AlgoContext ctx;
        auto algo = build(ctx, {"FwTestAlgo"});
        // Set after the build: with mode 31 the constructor would take the help path and add bit
        // 31 itself. init() reads the mode through the algo's pointer to ctx. In the mode 2 case
        // with an extra bit the mask becomes 1 | 4 = 5, whose bit 2 is set.
        ctx.mode = tc.mode;
        algo->modes |= tc.extraModes;
        if (!tc.error) {
            EXPECT_NO_THROW(algo->init()) << tc.mode;
            continue;
        }
        try {
            algo->init();
            ADD_FAILURE() << "no error for mode " << tc.mode;
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), tc.error);
        }
    }
    // A long name is cut to the message buffer, not overrun.
    AlgoContext ctx;
    ctx.mode = 1;
    std::string longName(400, 'N');
    auto algo = build(ctx, {"FwTestAlgo"});
    algo->name = longName;
    try {
        algo->init();
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        // 255 characters and the closing null fill a 256-byte buffer; the 400-letter name alone
        // would not fit.
        EXPECT_EQ(strlen(e.what()), 255u);
    }
}

TEST(AlgoFramework, EngineDefaults) {
    AlgoContext mainCtx;
    auto algo = build(mainCtx, {"FwTestAlgo"});
    // The walker works on its own copy of the context, and the engine keeps the address of that
    // copy, so it must outlive the engine.
    AlgoContext walker = mainCtx;
    walker.shard.start = 1000;
    walker.shard.end = 5000;
    Algo::Engine* engine = algo->createEngine(walker);
    // The bounds stay 0 until init() copies them from the shard; an engine used before init()
    // would see an empty range.
    EXPECT_EQ(engine->start, 0u);
    EXPECT_EQ(engine->end, 0u);
    EXPECT_EQ(engine->ctx, &walker);
    EXPECT_EQ(engine->algo, algo.get());
    engine->init();
    EXPECT_EQ(engine->start, 1000u);
    EXPECT_EQ(engine->end, 5000u);
    std::unique_ptr<Algo::Result> result(engine->done());
    EXPECT_EQ(result->memoryEstimate(), 1024u);
    static_cast<FwTestAlgo*>(algo.get())->takesNoCoor = true;
    engine->exec_no_coor();  // allowed once the algo takes unmapped reads
    // The algo that created the engine destroys it, hence the raw pointer; null is accepted.
    algo->destroyEngine(engine);
    algo->destroyEngine(nullptr);
    // release(), because merge() deletes the result; keeping it in the unique_ptr would free it
    // twice.
    algo->merge(walker.shard, result.release());
    EXPECT_TRUE(algo->ignoreNoCoor() == false);
    std::map<std::string, std::vector<std::string>> stats;
    algo->addStats(stats);
    EXPECT_TRUE(stats.empty());
    EXPECT_STREQ(AlgoContext::modeName(1), "sharded traversal");
    EXPECT_EQ(AlgoContext::modeName(31), nullptr);
}

TEST(AlgoFramework, TempfileNaming) {
    testsupport::TempDir dir;
    // No temporary directory: the name comes back unchanged and nothing is created.
    EXPECT_EQ(Algo::tempfile("", "a/b.vcf", 4), "a/b.vcf");
    EXPECT_FALSE(std::filesystem::exists("a/b.vcf"));

    std::string t = dir.path();
    // The last argument is the suffix length: 4 splits "b.vcf" into "b" and ".vcf", and the random
    // part goes between them. The directory a/ is replaced by the temporary one.
    std::string p = Algo::tempfile(t, "a/b.vcf", 4);
    EXPECT_TRUE(std::regex_match(p, std::regex(std::regex_replace(t, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                                                "/b_[A-Za-z0-9]{6}\\.vcf")))
        << p;
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // slen 0: the random part ends the name. The same request twice gives two files.
    std::string q1 = Algo::tempfile(t, "calls", 0), q2 = Algo::tempfile(t, "calls", 0);
    EXPECT_TRUE(std::regex_match(q1, std::regex(".*/calls_[A-Za-z0-9]{6}"))) << q1;
    EXPECT_NE(q1, q2);
}

TEST(AlgoFrameworkDeathTest, SuffixMustBeShorterThanTheName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The length is held against the base name: "b.vcf" has 5 characters, so 5 leaves no stem,
    // although the whole path is longer. In the next case -1 becomes a huge size_t and fails the
    // same comparison.
    EXPECT_DEATH(Algo::tempfile("/tmp", "dir/b.vcf", 5), "base.size\\(\\) > \\(size_t\\)slen");
    EXPECT_DEATH(Algo::tempfile("/tmp", "b.vcf", -1), "base.size");
    AlgoContext ctx;
    auto algo = build(ctx, {"FwTestAlgo"});
    std::unique_ptr<Algo::Engine> engine(algo->createEngine(ctx));
    EXPECT_DEATH(engine->tempfile(".vcf", 4), "file.size\\(\\) > \\(size_t\\)slen");
    // An algo that takes no unmapped reads never gets them.
    EXPECT_DEATH(engine->exec_no_coor(), "!algo.ignoreNoCoor\\(\\)");
}

TEST(AlgoFramework, TempfileFailureIsAClearError) {
    testsupport::TempDir dir;
    std::string missing = dir.file("no_such_dir");
    try {
        Algo::tempfile(missing, "a/b.vcf", 4);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        std::string msg = e.what();
        EXPECT_EQ(msg.rfind("Error: Failed to create temporary file " + missing + "/b_", 0), 0u) << msg;
        EXPECT_NE(msg.find(".vcf: No such file or directory"), std::string::npos) << msg;
    }
    // Nothing was written beside the output under a guessable name.
    EXPECT_FALSE(std::filesystem::exists("a/b.vcf"));
}

TEST(AlgoFramework, PerPieceTempfile) {
    testsupport::TempDir dir;
    AlgoContext mainCtx;
    mainCtx.temp_dir = dir.path();
    auto algo = build(mainCtx, {"FwTestAlgo"});
    AlgoContext walker = mainCtx;
    // tempfile() takes the directory from the context the algo was built with, not from the
    // engine's; clearing mainCtx.temp_dir further down therefore reaches an engine that already
    // exists.
    walker.temp_dir = "/walker/copy/is/not/used";
    std::unique_ptr<Algo::Engine> engine(algo->createEngine(walker));

    walker.shard.index = 0;
    std::string p0 = engine->tempfile("out/calls.vcf.gz", 7);
    EXPECT_TRUE(std::regex_match(p0, std::regex(".*/calls_0_[A-Za-z0-9]{6}\\.vcf\\.gz"))) << p0;
    EXPECT_EQ(p0.rfind(dir.path() + "/", 0), 0u);
    // The piece number is read at each call through the engine's pointer to the walker context, so
    // changing it here renames the next file.
    walker.shard.index = 12;
    std::string p12a = engine->tempfile("out/calls.vcf.gz", 7);
    std::string p12b = engine->tempfile("out/calls.vcf.gz", 7);
    EXPECT_TRUE(std::regex_match(p12a, std::regex(".*/calls_12_[A-Za-z0-9]{6}\\.vcf\\.gz"))) << p12a;
    EXPECT_NE(p12a, p12b);
    EXPECT_TRUE(std::filesystem::exists(p12a) && std::filesystem::exists(p12b));

    // Without a temporary directory the piece number is inserted and nothing is created.
    mainCtx.temp_dir.clear();
    EXPECT_EQ(engine->tempfile("out/calls.vcf.gz", 7), "out/calls_12.vcf.gz");
}

TEST(AlgoFramework, RunTempDirectory) {
    std::string pid = std::to_string(getpid());
    // Order of choice: the argument, then the program's own variable, then TMPDIR, then /tmp.
    EXPECT_EQ(runTempDir("/scratch"), "/scratch/job" + pid);

    const char* savedT = getenv("TESSARIN_TMPDIR");
    const char* savedTmp = getenv("TMPDIR");
    // Copies, since setenv may invalidate what getenv returned; the old pointers serve afterwards
    // only as "was it set" flags.
    std::string keepT = savedT ? savedT : "", keepTmp = savedTmp ? savedTmp : "";
    setenv("TESSARIN_TMPDIR", "/ts", 1);
    setenv("TMPDIR", "/sys_tmp", 1);
    EXPECT_EQ(runTempDir(""), "/ts/job" + pid);
    unsetenv("TESSARIN_TMPDIR");
    EXPECT_EQ(runTempDir(""), "/sys_tmp/job" + pid);
    unsetenv("TMPDIR");
    EXPECT_EQ(runTempDir(""), "/tmp/job" + pid);
    if (savedT) setenv("TESSARIN_TMPDIR", keepT.c_str(), 1);
    if (savedTmp) setenv("TMPDIR", keepTmp.c_str(), 1);

    testsupport::TempDir dir;
    std::string error;
    std::string job = dir.file("job1");
    EXPECT_TRUE(createTempDir(job, &error)) << error;
    EXPECT_TRUE(createTempDir(job, &error)) << error;  // already there
    struct stat st;
    ASSERT_EQ(stat(job.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    std::string deep = dir.file("missing/job2");
    // One level is created, not the missing parents.
    EXPECT_FALSE(createTempDir(deep, &error));
    EXPECT_EQ(error, "Failed to create temporary directory " + deep + ": No such file or directory\n");

    std::string file = dir.file("plain");
    testsupport::writeFile(file, "x");
    // Something exists at this path, as for the repeated call above, but it is a file, so
    // existence alone is not enough.
    EXPECT_FALSE(createTempDir(file, &error));
    EXPECT_EQ(error, "Failed to create temporary directory " + file + ": Not a directory\n");
}

}  // namespace
