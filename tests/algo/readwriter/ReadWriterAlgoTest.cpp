// ReadWriterAlgo in process: the recorded command line, option parsing and its errors, help mode, the checks
// and the output format of init, the output filters and the statistics.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/readwriter/ReadWriterAlgo.h"
#include "base/Exception.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/reads/ReadFilter.h"
#include "support/TestSupport.h"

namespace {

using testsupport::Args;

// The first element of args is the algo name, as in argv[0]; makeCommandLine writes it after
// --algo. The vector goes into a local Args because argc and argv must stay valid for the length
// of the call.
std::string commandLine(const std::string& driver, std::vector<std::string> args) {
    Args a(std::move(args));
    return makeCommandLine(driver, a.argc(), a.argv());
}

// The driver part loses each --shard option with its value, and only when such a cut was made does
// the last algo argument become the fixed word TESSARIN_SHARDED_BAM_OUTPUT. Shards of one run then
// record the same text although their shard regions and output names differ.
TEST(MakeCommandLine, ShardOptionsCutAndTheOutputReplaced) {
    const std::vector<std::string> rw = {"ReadWriter", "--bam_compression", "1", "out.bam"};
    struct Case {
        std::string driver;
        std::vector<std::string> args;
        std::string expected;
    };
    // Blanks before a cut option stay and those after its value go. In the row with three shards
    // the last cut leaves "driver -i x " with its blank, and joining " --algo" gives the two
    // blanks expected. In the path row the cut starts inside the word: "--shard" goes, then
    // "/in.bam" as its value, then the blank, which glues "/data/x" to "-t 2".
    const std::vector<Case> cases = {
        {"driver -t 8 --shard chr1:1-100000 -i in.bam", rw,
         "driver -t 8 -i in.bam --algo ReadWriter --bam_compression 1 TESSARIN_SHARDED_BAM_OUTPUT"},
        {"driver -t 8 -i in.bam", rw, "driver -t 8 -i in.bam --algo ReadWriter --bam_compression 1 out.bam"},
        // Every occurrence, the blanks after the value too; a value glued on with '=' is the word.
        {"driver --shard   a --shard=b  -i x --shard c", {"A", "o"}, "driver -i x  --algo A TESSARIN_SHARDED_BAM_OUTPUT"},
        // Only blanks separate words: a tab belongs to the value.
        {"driver --shard a\tb -i x", {"A", "o"}, "driver -i x --algo A TESSARIN_SHARDED_BAM_OUTPUT"},
        // A path that merely contains the text is cut as well.
        {"driver -i /data/x--shard/in.bam -t 2", {"A", "o"}, "driver -i /data/x-t 2 --algo A TESSARIN_SHARDED_BAM_OUTPUT"},
        {"driver --shard", {"A", "o"}, "driver  --algo A TESSARIN_SHARDED_BAM_OUTPUT"},
        // With the algo name alone it stands in the output's place.
        {"driver -i in.bam", {"ReadWriter"}, "driver -i in.bam --algo ReadWriter"},
    };
    for (const Case& c : cases) EXPECT_EQ(commandLine(c.driver, c.args), c.expected) << c.driver;
}

// A run context over a small indexed BAM made by samtools.
class ReadWriterAlgoTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here returns at once, and gtest then does not run the test body,
    // so the tests can use handle and cache without checking them.
    void SetUp() override {
        if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
        const std::string sam = dir.file("in.sam");
        // The @PG line is there for the init test, which expects the program line of the algo to
        // chain to it with PP:aligner.
        testsupport::writeFile(sam,
                               "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:10000\n@SQ\tSN:chr2\tLN:5000\n"
                               "@RG\tID:g1\tSM:s1\n"
                               "@PG\tID:aligner\tPN:aligner\n"
                               "r1\t0\tchr1\t100\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g1\n"
                               "r2\t16\tchr1\t200\t10\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g1\n"
                               "r3\t1024\tchr2\t50\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g1\n");
        input = dir.file("in.bam");
        // --no-PG stops samtools from adding a program line of its own, which would come after
        // aligner and become the end of the chain. The index is built second because it reads the
        // finished BAM.
        ASSERT_EQ(testsupport::runCommand("samtools view --no-PG -b -o " + input + " " + sam + " && samtools index " + input),
                  0);
        handle.reset(openBamHandle(input.c_str(), nullptr, 1));
        ASSERT_TRUE(handle);
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{handle.get()});
        ctx.reads = cache.get();
        ctx.command_line = "driver -i " + input;
        ctx.temp_dir = dir.path();
    }

    // Puts the algo name in front, so callers list only options and output. The context is passed
    // as it stands at the call, so a test changes ctx before calling make. The Args ends on return
    // while the algo lives on, so the algo must not depend on argv after construction.
    std::unique_ptr<ReadWriterAlgo> make(std::vector<std::string> args) {
        args.insert(args.begin(), "ReadWriter");
        Args a(std::move(args));
        return std::make_unique<ReadWriterAlgo>(ctx, a.argc(), a.argv());
    }
    // Returns the message of the InvalidArgument thrown by the constructor, or an empty string if
    // it succeeds. Other exception types pass through and fail the test. init is not called, so
    // only option parsing and the constructor's checks are covered.
    std::string error(std::vector<std::string> args) {
        try {
            make(std::move(args));
        } catch (const InvalidArgument& e) {
            return e.what();
        }
        return "";
    }

    // Members are destroyed in reverse order, so the cache goes before the handle it was given as
    // a raw pointer, and the directory goes last.
    testsupport::TempDir dir;
    std::string input;
    std::unique_ptr<BAMHandle> handle;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;
};

TEST_F(ReadWriterAlgoTest, OptionsAndTheirErrors) {
    // --bam_compression is given twice on purpose: the later value replaces the earlier one.
    auto algo = make({"--bam_compression", "3", "--cram_write_options", "a=1,b,c=x=y", "--bam_compression", "1",
                      "--output_format", "Cram", "--output_flag_filter", "0x10:0", "--output_mapq_filter",
                      "min_map_qual=20", dir.file("o.bam")});
    EXPECT_EQ(algo->outputPath, dir.file("o.bam"));
    EXPECT_EQ(algo->outputFormat, "Cram");
    // Both kinds of write option end up in one map. The list is split at commas and each item at
    // its first '=', so "c=x=y" gives c the value "x=y", and "b" without '=' gets an empty value.
    const std::map<std::string, std::string> expected = {{"bam_compression", "1"}, {"a", "1"}, {"b", ""},
                                                         {"c", "x=y"}};
    EXPECT_EQ(algo->writeOptions, expected);
    // Filters keep the order of the command line, whichever option made them.
    ASSERT_EQ(algo->outputFilters.size(), 2u);
    EXPECT_EQ(algo->outputFilters[0]->name, "output_flag_filter");
    EXPECT_EQ(algo->outputFilters[1]->name, "output_mapq_filter");
    EXPECT_EQ(algo->modes, 3u);  // traversal and sharded traversal
    EXPECT_EQ(algo->readMask, 0);
    // The recorded command line keeps the arguments as typed, including the --bam_compression 3
    // that was overridden.
    EXPECT_EQ(algo->commandLine, ctx.command_line + " --algo ReadWriter --bam_compression 3 --cram_write_options "
                                                    "a=1,b,c=x=y --bam_compression 1 --output_format Cram "
                                                    "--output_flag_filter 0x10:0 --output_mapq_filter "
                                                    "min_map_qual=20 " + dir.file("o.bam"));

    testing::internal::CaptureStderr();
    EXPECT_EQ(error({"--no_such_option", "1", "o.bam"}), "ReadWriter: unknown option");
    EXPECT_EQ(error({}), "ReadWriter: missing output file");
    EXPECT_EQ(error({"a.bam", "b.bam"}), "ReadWriter: extra argument after output");
    EXPECT_EQ(error({"--output_flag_filter", "zz", "o.bam"}), "ReadWriter: invalid output_flag_filter zz");
    // 999 cannot be a mapping quality, which BAM stores in 8 bits.
    EXPECT_EQ(error({"--output_mapq_filter", "min_map_qual=999", "o.bam"}),
              "ReadWriter: invalid output_mapq_filter min_map_qual=999");
    // A filter made before the failing option is not leaked (the sanitizer build checks).
    EXPECT_EQ(error({"--output_mapq_filter", "min_map_qual=1", "--output_flag_filter", "zz", "o.bam"}),
              "ReadWriter: invalid output_flag_filter zz");
    // This comes last because make reads the shared ctx, so the cases above would otherwise run
    // without input too.
    ctx.reads = nullptr;
    EXPECT_NE(error({"o.bam"}).find("ReadWriter: Missing bam input"), std::string::npos);
    testing::internal::GetCapturedStderr();
}

TEST(ReadWriterAlgoHelp, PrintsUsageAndParsesNothing) {
    AlgoContext help = AlgoContext::help();
    // An unknown option and several outputs would each be an error in a normal run; with the help
    // context the constructor must not throw.
    Args a({"ReadWriter", "--nonsense", "x", "y", "z"});
    testing::internal::CaptureStderr();
    ReadWriterAlgo algo(help, a.argc(), a.argv());
    const std::string text = testing::internal::GetCapturedStderr();
    // Shift binds tighter than |, so this is bits 0 and 31, 0x80000001.
    EXPECT_EQ(algo.modes, 1u | 1u << 31);
    // rfind with position 0 returns 0 only when the text starts with the given string, so nothing
    // may be printed before the usage.
    EXPECT_EQ(text.rfind("Usage for ReadWriter:\n  driver -i input.bam [driver_options] \\\n         --algo ReadWriter "
                         "[algo_options] output.bam\n\nOptions for ReadWriter:\n",
                         0),
              0u) << text;
    for (const char* o : {"bam_compression", "cram_write_options", "output_flag_filter", "output_mapq_filter"})
        EXPECT_NE(text.find(o), std::string::npos) << o;
    // output_format is accepted by the parser but left out of the help text.
    EXPECT_EQ(text.find("output_format"), std::string::npos);
    EXPECT_NE(text.find("Ref to \"driver --help read_flag_bits\" for read flag descr"), std::string::npos);
    EXPECT_TRUE(algo.outputPath.empty());
}

TEST_F(ReadWriterAlgoTest, InitChecksAndOutputFormat) {
    // "-" passes the constructor and is refused by init.
    auto dash = make({"-"});
    try {
        dash->init();
        ADD_FAILURE() << "init accepted -";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "ReadWriter: Don't support using \"-\" as output file name");
    }
    auto sam = make({"--output_format", "sam", dir.file("o.bam")});
    try {
        sam->init();
        ADD_FAILURE() << "init accepted sam";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "ReadWriter: Invalid output_format sam");
    }
    // A mode the algo does not support.
    ctx.mode = AlgoContext::kNonTraversal;
    // The mode is set before make, and the failure is a RuntimeError, unlike the InvalidArgument
    // of the bad arguments above.
    EXPECT_THROW(make({dir.file("o.bam")})->init(), RuntimeError);
    // Restored because the algos made below share ctx and have to pass init.
    ctx.mode = AlgoContext::kTraversal;

    // CRAM is chosen by the exact suffix or the option; its writer needs the reference (none here).
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{dir.file("o.cram")}, {"--output_format", "CRAM", dir.file("o.bam")}})
        EXPECT_NE(testsupport::errorOf([&] { make(args)->init(); }).find("CramWriter: cram output requires reference"),
                  std::string::npos);

    // Two ways to get BAM under a CRAM-like name: the suffix test is case sensitive, so a.CRAM
    // does not match, and an explicit format wins over the .cram suffix.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{dir.file("a.CRAM")}, {"--output_format", "BaM", dir.file("b.cram")}}) {
        auto algo = make(args);
        algo->init();
        // init stores the lower-case name, so "BaM" becomes "bam"; before init the option is kept
        // as typed.
        EXPECT_EQ(algo->outputFormat, "bam");
        ASSERT_NE(algo->outputHeader, nullptr);
        // The file is examined only after close, which also resets the header and the writer to
        // null.
        algo->close();
        EXPECT_EQ(algo->outputHeader, nullptr);
        EXPECT_EQ(algo->outputWriter, nullptr);
        std::string out;
        ASSERT_EQ(testsupport::runCommand("samtools view -H --no-PG " + args.back(), &out), 0);
        // The input's program line stays in place and the new one follows it directly.
        EXPECT_NE(out.find("@RG\tID:g1\tSM:s1\n@PG\tID:aligner\tPN:aligner\n@PG\tID:tessarin-ReadWriter\t"
                           "PN:tessarin-ReadWriter\t"),
                  std::string::npos) << out;
        EXPECT_NE(out.find("\tPP:aligner\n"), std::string::npos) << out;
        EXPECT_EQ(testsupport::runCommand("samtools quickcheck " + args.back()), 0);

        std::map<std::string, std::vector<std::string>> stats;
        algo->addStats(stats);
        ASSERT_EQ(stats["output file size"].size(), 1u);
        EXPECT_EQ(stats["output file size"][0], std::to_string(testsupport::readFile(args.back()).size()));
    }
    // An output that was never written reports -1.
    auto never = make({dir.file("never.bam")});
    // The entry already holds "x", which shows that addStats appends to the list instead of
    // replacing it.
    std::map<std::string, std::vector<std::string>> stats = {{"output file size", {"x"}}};
    never->addStats(stats);
    EXPECT_EQ(stats["output file size"], (std::vector<std::string>{"x", "-1"}));
}

TEST_F(ReadWriterAlgoTest, EveryOutputFilterMustKeepARead) {
    // "0x10:0" keeps a read when its flag masked with 0x10 equals 0, and both mapq limits are
    // inclusive.
    auto algo = make({"--output_flag_filter", "0x10:0", "--output_mapq_filter", "min_map_qual=20,max_map_qual=59",
                      dir.file("o.bam")});
    bam_header_t* header = handle->header;
    struct Case {
        uint16_t flag;
        uint8_t mapq;
        bool kept;
    };
    // Flag 16 has the masked bit and is dropped although quality 30 is in range. Flag 1024 lies
    // outside the mask, so it is kept. Qualities 19 and 60 fall just outside 20 to 59.
    for (const Case& c : {Case{0, 20, true}, Case{0, 59, true}, Case{16, 30, false}, Case{0, 19, false},
                          Case{0, 60, false}, Case{1024, 30, true}}) {
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam_init(), bam_destroy);
        // BAM packs a CIGAR operation as length << 4 | op, and op 0 is M, so this is 4M, matching
        // the four bases and the span from 10 to 14.
        const uint32_t cigar = 4 << 4;
        ASSERT_EQ(bam_build(b.get(), "r", 2, c.flag, 0, 10, 14, c.mapq, 1, &cigar, -1, -1, 0, 4, "ACGT", nullptr, 0,
                            nullptr),
                  0);
        BAMRead read(b.get(), header, 0);
        Read* out = algo->transformRead(&read);
        EXPECT_EQ(out != nullptr, c.kept) << c.flag << " " << int(c.mapq);
        if (out) {
            // A kept read comes back as the same object, not a copy.
            EXPECT_EQ(out, &read);
        }
    }
    // Without filters every read is written.
    auto plain = make({dir.file("p.bam")});
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam_init(), bam_destroy);
    const uint32_t cigar = 4 << 4;
    // 0x614 is 0x400 + 0x200 + 0x10 + 0x4: duplicate, failed quality checks, reverse strand and
    // unmapped. With quality 0 as well, this read would fail both filters used above.
    ASSERT_EQ(bam_build(b.get(), "r", 2, 0x614, 0, 10, 14, 0, 1, &cigar, -1, -1, 0, 4, "ACGT", nullptr, 0, nullptr), 0);
    BAMRead read(b.get(), header, 0);
    EXPECT_EQ(plain->transformRead(&read), &read);
}

TEST(ReadWriterAlgoRegistry, RegisteredAndListedUnderItsName) {
    AlgoBuilder* builder = algoRegistry().find(kReadWriterAlgoName);
    ASSERT_NE(builder, nullptr);
    EXPECT_TRUE(builder->isListed());
    // The help context lets the builder create the algo without an input or an output argument.
    AlgoContext help = AlgoContext::help();
    Args a({"ReadWriter"});
    testing::internal::CaptureStderr();
    std::unique_ptr<Algo> algo(builder->create(&help, a.argc(), a.argv()));
    testing::internal::GetCapturedStderr();
    // The registry hands out the base type; the cast proves that the name leads to this class.
    ASSERT_NE(dynamic_cast<ReadWriterAlgo*>(algo.get()), nullptr);
    EXPECT_EQ(algo->group, "ReadWriter");
    EXPECT_FALSE(algo->ignoreNoCoor());
}

}  // namespace
