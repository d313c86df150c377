// What a run does to the files around it, through the driver program on the example data: no output takes the
// place of an input or of another output, outputs appear whole or not at all, the temporary directory goes on
// every exit (a signal included), no read is lost without a word, and values that would change a run silently
// are refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

extern char** environ;

namespace {

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::writeFile;
namespace fs = std::filesystem;

std::string driverPath() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RunFiles : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_TOOL("samtools");
        const std::string examples = std::string(TESSARIN_SOURCE_DIR) + "/examples/";
        for (const char* f : {"reads.bam", "reads.bam.bai", "ref.fa", "ref.fa.fai"})
            fs::copy_file(examples + f, dir.file(f));
        fs::rename(dir.file("reads.bam"), dir.file("in.bam"));
        fs::rename(dir.file("reads.bam.bai"), dir.file("in.bam.bai"));
        fs::create_directory(dir.file("tmp"));
    }

    // Runs the driver in the scratch directory (so relative names work) with its own temporary directory.
    int driver(const std::string& args) {
        const std::string cmd = "cd " + dir.path() + " && TESSARIN_TMPDIR=" + dir.file("tmp") + " " + driverPath() +
                                " " + args + " 2>" + dir.file("log") + " >/dev/null";
        int status = runCommand(cmd);
        log = readFile(dir.file("log"));
        return status;
    }

    // Every regular file of the scratch directory (but the log) with its content.
    std::map<std::string, std::string> snapshot() {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.is_regular_file() && e.path().filename() != "log")
                files[e.path().filename().string()] = readFile(e.path().string());
        return files;
    }

    // Nothing of a run is left: no staged output beside the outputs, no job directory.
    ::testing::AssertionResult nothingLeft() {
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("tessarin-", 0) == 0)
                return ::testing::AssertionFailure() << "left behind: " << e.path();
        if (!fs::is_empty(dir.file("tmp"))) return ::testing::AssertionFailure() << "a job directory is left";
        return ::testing::AssertionSuccess();
    }

    std::string sh(const std::string& cmd) {
        std::string out;
        EXPECT_EQ(runCommand("cd " + dir.path() + " && " + cmd, &out), 0) << cmd;
        return out;
    }

    testsupport::TempDir dir;
    std::string log;
};

TEST_F(RunFiles, AnOutputThatIsAnInputOrAnotherOutputIsRefusedBeforeAnythingIsOpened) {
    ASSERT_EQ(symlink("in.bam", dir.file("link.bam").c_str()), 0);
    ASSERT_EQ(link(dir.file("in.bam").c_str(), dir.file("hard.bam").c_str()), 0);
    writeFile(dir.file("iv.bed"), "chr1\t100\t5000\n");
    const std::string run = "-r ref.fa -i in.bam --algo ReadWriter ";
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {run + "in.bam", "Output file in.bam is the input file in.bam"},
        {run + "./in.bam", "Output file ./in.bam is the input file in.bam"},
        {run + dir.file("in.bam"), "is the input file in.bam"},
        {run + "link.bam", "Output file link.bam is the input file in.bam"},
        {run + "hard.bam", "Output file hard.bam is the input file in.bam"},
        {run + "ref.fa", "Output file ref.fa is the input file ref.fa"},
        {run + "in.bam.bai", "Output file in.bam.bai is the input file in.bam.bai"},
        {run + "ref.fa.fai", "is the input file ref.fa.fai"},
        {run + "--cram_write_options output_index_file=in.bam out.bam", "Output file in.bam is the input file"},
        {"-r ref.fa -i in.bam --interval iv.bed --algo ReadWriter iv.bed", "Output file iv.bed is the input file"},
        {run + "out.bam --algo ReadWriter ./out.bam", "Output file ./out.bam is also the output file out.bam"},
        {run + "out.bai --algo ReadWriter out", "Output file out.bai is also the output file out.bai"},
        // Files that algos open while they are built (metrics, tables) are checked the same way.
        {"-r ref.fa -i in.bam --algo MeanQualityByCycle in.bam", "Output file in.bam is the input file in.bam"},
        {"-r ref.fa -i in.bam --algo AlignmentStat link.bam", "is the input file in.bam"},
        {"-r ref.fa -i in.bam --algo MeanQualityByCycle m.txt --algo QualDistribution ./m.txt",
         "Output file ./m.txt is also the output file m.txt"},
        {"-r ref.fa -i in.bam --algo MeanQualityByCycle m.txt --algo ReadWriter m.txt",
         "Output file m.txt is also the output file m.txt"},
    };
    const auto before = snapshot();
    for (const Case& c : cases) {
        EXPECT_EQ(driver(c.args), 1) << c.args << "\n" << log;
        EXPECT_TRUE(contains(log, c.message)) << c.args << "\n" << log;
        EXPECT_EQ(snapshot(), before) << c.args;
        EXPECT_TRUE(nothingLeft()) << c.args;
    }
    EXPECT_FALSE(fs::exists(dir.file("out.bam")));
}

TEST_F(RunFiles, AFailedRunLeavesTheOutputAndItsIndexAsTheyWere) {
    ASSERT_EQ(driver("-r ref.fa -i in.bam --algo ReadWriter out.bam"), 0) << log;
    ASSERT_TRUE(nothingLeft());
    const auto before = snapshot();
    ASSERT_TRUE(before.count("out.bam.bai"));
    // The records are written and the run fails at the very end: the index cannot be made.
    EXPECT_EQ(driver("-r ref.fa -i in.bam --algo ReadWriter --cram_write_options "
                     "output_index_file=no/such/dir/out.bai --bam_compression 1 out.bam"),
              255)
        << log;
    EXPECT_TRUE(contains(log, "no/such/dir/out.bai")) << log;
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(nothingLeft());

    // Metrics files too: a run that fails keeps the earlier metrics.
    ASSERT_EQ(driver("-r ref.fa -i in.bam --algo MeanQualityByCycle m.txt"), 0) << log;
    const auto withMetrics = snapshot();
    EXPECT_EQ(driver("-r ref.fa -i in.bam --algo MeanQualityByCycle m.txt --algo ReadWriter --cram_write_options "
                     "output_index_file=no/such/dir/out.bai out.bam"),
              255)
        << log;
    EXPECT_EQ(snapshot(), withMetrics);
    EXPECT_TRUE(nothingLeft());
}

TEST_F(RunFiles, AnInterruptedRunLeavesNothingBehind) {
    ASSERT_EQ(driver("-r ref.fa -i in.bam --algo ReadWriter out.bam"), 0) << log;
    const auto before = snapshot();
    // Tiny steps on one thread make a run of a few seconds, long enough to be stopped in the middle; the pieces
    // are long enough to write their chunks as files.
    std::vector<std::string> words = {driverPath(), "-t", "1", "--traverse_param", "50001/10", "-r", "ref.fa",
                                      "-i", "in.bam", "--algo", "ReadWriter", "out.bam"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string tmpEnv = "TESSARIN_TMPDIR=" + dir.file("tmp");
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(tmpEnv.c_str()));
    env.push_back(nullptr);
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    fs::current_path(cwd);
    ASSERT_EQ(rc, 0);
    // Stopped once its job directory holds pieces.
    const std::string job = dir.file("tmp/job" + std::to_string(pid));
    bool busy = false;
    for (int i = 0; i < 400 && !busy; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::error_code ec;
        busy = fs::is_directory(job, ec) && !fs::is_empty(job, ec);
    }
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!busy) GTEST_SKIP() << "the run ended before it could be stopped";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(nothingLeft());
}

TEST_F(RunFiles, DevicesAreWrittenInPlaceWithoutIndexAndLongNamesWork) {
    ASSERT_EQ(driver("-r ref.fa -i in.bam --algo ReadWriter /dev/null"), 0) << log;
    EXPECT_FALSE(fs::exists("/dev/null.bai"));
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(nothingLeft());

    // A legal file name of 249 characters, whose index name still fits.
    const std::string name = std::string(245, 'n') + ".bam";
    ASSERT_EQ(driver("-t 2 --traverse_param 20000 -r ref.fa -i in.bam --algo ReadWriter " + name), 0) << log;
    EXPECT_EQ(runCommand("cd " + dir.path() + " && samtools quickcheck " + name), 0);
    EXPECT_EQ(sh("samtools view " + name), sh("samtools view in.bam"));
    EXPECT_TRUE(nothingLeft());
}

TEST_F(RunFiles, ReadsStartingPastTheirContigEndAreCopiedOrReported) {
    // The last chr1 read moved past the contig's end (60000): samtools reads, indexes and counts it.
    sh("samtools view -h in.bam | awk 'BEGIN{OFS=\"\\t\"} /^@/{print;next} "
       "$3==\"chr1\" && !done && $4>59000 {$4=60001; $1=\"past_end\"; done=1} {print}' "
       "| samtools sort -o past.bam - && samtools index past.bam");
    ASSERT_EQ(sh("samtools view past.bam | grep -c past_end"), "1\n");
    for (const char* opts : {"", "-t 3 --traverse_param 7000/500"}) {
        ASSERT_EQ(driver(std::string(opts) + " -r ref.fa -i past.bam --algo ReadWriter out.bam"), 0) << log;
        EXPECT_EQ(sh("samtools view out.bam"), sh("samtools view past.bam")) << opts;
        EXPECT_EQ(sh("samtools idxstats out.bam"), sh("samtools idxstats past.bam")) << opts;
        EXPECT_FALSE(contains(log, "Warning")) << log;
        // Duplicate marking copies it as well.
        ASSERT_EQ(driver(std::string(opts) + " -r ref.fa -i past.bam --algo LocusCollector sc.txt"), 0) << log;
        ASSERT_EQ(driver(std::string(opts) + " -r ref.fa -i past.bam --algo Dedup --score_info sc.txt dd.bam"), 0)
            << log;
        EXPECT_EQ(sh("samtools view dd.bam | cut -f1-4 | grep -c past_end"), "1\n") << opts;
        EXPECT_EQ(sh("samtools view -c dd.bam"), sh("samtools view -c past.bam")) << opts;
        // The metrics leave it out (it lies past the reference) and say so once, however many algos skip it.
        ASSERT_EQ(driver(std::string(opts) + " -r ref.fa -i past.bam --algo AlignmentStat as.txt "
                                             "--algo MeanQualityByCycle mq.txt"),
                  0)
            << log;
        EXPECT_TRUE(contains(log, "Warning: 1 reads that do not fit their contig")) << log;
        EXPECT_TRUE(contains(log, "the first past_end\n")) << log;
    }
}

TEST_F(RunFiles, ValuesThatWouldChangeARunSilentlyAreRefused) {
    writeFile(dir.file("back.bed"), "chr1\t100\t200\nchr1\t500\t400\n");
    const std::string run = "-r ref.fa -i in.bam ";
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {run + "--interval back.bed --algo ReadWriter out.bam", "Failed to parse interval chr1:501-400 of file back.bed: it ends before it starts"},
        {run + "--read_filter OverclippingFilter,min_align_len=abc --algo ReadWriter out.bam",
         "Invalid min_align_len value abc"},
        {run + "--read_filter OverclippingFilter,min_align_len= --algo ReadWriter out.bam",
         "Invalid min_align_len value"},
        {run + "--read_filter OverclippingFilter,min_align_len=5=6 --algo ReadWriter out.bam",
         "Invalid min_align_len value 5=6"},
        {run + "--shard chrX:1-1000 --algo ReadWriter out.bam", "Unknown contig chrX in shard chrX:1-1000"},
        {run + "--algo ReadWriter --bam_compression 10 out.bam", "bam_compression"},
        {run + "--algo ReadWriter --bam_compression fast out.bam", "Invalid bam_compression value fast"},
        {"--help algo NoSuchAlgo", "Unknown algo NoSuchAlgo"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver(c.args), 1) << c.args << "\n" << log;
        EXPECT_TRUE(contains(log, c.message)) << c.args << "\n" << log;
        EXPECT_FALSE(fs::exists(dir.file("out.bam"))) << c.args;
        EXPECT_TRUE(nothingLeft()) << c.args;
    }
}

TEST_F(RunFiles, MessagesNameWhatIsAtFault) {
    // A contig length that differs says so in the first line.
    sh("samtools view -h in.bam | sed 's/LN:60000/LN:60001/' | samtools view -b -o len.bam - && "
       "samtools index len.bam");
    EXPECT_EQ(driver("-r ref.fa -i len.bam --algo ReadWriter out.bam"), 1) << log;
    const size_t first = log.find("Contig chr1 has length 60001 in bam file len.bam but 60000 in the reference");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_LT(first, log.find("not in the same order")) << log;
}

}  // namespace
