// Error-model training in LocusCollector --consensus through the driver, on simulated amplicon families
// (scripts/make-umi-bam): the model items of the score-file header, their trip through the umi-model probe, thread
// counts, the sharded refusal, the debug dump and the temporary files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "base/io/Base64.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

std::string driver() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }
std::string probe() { return std::string(TESSARIN_BINARY_DIR) + "/tools/umi-model"; }
std::string script() { return std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-umi-bam"; }

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The value of header line ##key=..., empty when absent.
std::string headerItem(const std::string& vcf, const std::string& key) {
    std::string text;
    runCommand("gzip -dc " + vcf, &text);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line) && line.compare(0, 2, "##") == 0;)
        if (line.compare(2, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 3);
    return "";
}

class UmiTrainingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::haveTool("samtools") || !testsupport::haveTool("python3")) return;
        dir = new testsupport::TempDir;
        ok = runCommand(script() + " " + file("amp.bam") + " --ref " + file("ref.fa") +
                        " --amplicon 2 --molecules 2400 --contigs 1 --contig-len 8000 --insert 300:300 --read-len 150"
                        " --min-copies 2 --max-copies 12 --pcr-tree --pcr-error 4e-4 --pcr-indel 0.02 --cycles 10"
                        " --seq-error 0.01 --seq-qual 20 --umi-sub 0 --umi-len 12 --seed 3 --duplex") == 0;
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        if (!ok) GTEST_SKIP() << "samtools or python3 missing, or the data could not be made";
    }
    static std::string file(const std::string& n) { return dir->file(n); }
    // LocusCollector --consensus into out with extra options; the standard error stream goes to err.
    static int collect(const std::string& options, const std::string& out, std::string* err = nullptr) {
        const std::string log = file("stderr.txt");
        const int rc = runCommand(driver() + " -r " + file("ref.fa") + " -i " + file("amp.bam") + " --temp_dir " +
                                  file("tmp") + " " + options + " " + out + " 2>" + log);
        if (err) *err = testsupport::readFile(log);
        return rc;
    }
    // The output of collect(options), made by the first test that asks for it: the tests read the same trained
    // models, and each run is seconds under the sanitizers. Options are compared without trailing spaces; empty
    // when the run failed.
    static std::string collected(std::string options) {
        while (!options.empty() && options.back() == ' ') options.pop_back();
        auto it = runs.find(options);
        if (it == runs.end()) {
            mkdir(file("tmp").c_str(), 0700);
            const std::string out = file("run" + std::to_string(runs.size()) + ".vcf.gz");
            std::string err;
            it = runs.emplace(options, collect(options, out, &err) == 0 ? out : std::string()).first;
            logs[options] = err;
        }
        return it->second;
    }
    // The standard error stream of collected(options), once it has run.
    static std::string logOf(std::string options) {
        while (!options.empty() && options.back() == ' ') options.pop_back();
        auto it = logs.find(options);
        return it == logs.end() ? std::string() : it->second;
    }
    static testsupport::TempDir* dir;
    static bool ok;
    static inline std::map<std::string, std::string> runs, logs;
};

testsupport::TempDir* UmiTrainingTest::dir = nullptr;
bool UmiTrainingTest::ok = false;

// Items 1 and 3 (duplex tags) by default, 1 to 4 with the indel model; each decodes to a model file that the
// probe loads, saves again byte for byte and loads again to the same vectors.
TEST_F(UmiTrainingTest, ModelItemsRoundTrip) {
    mkdir(file("tmp").c_str(), 0700);
    const std::string lc = "-t 4 --algo LocusCollector --consensus --umi_tag RX --umi_model_min_base_qual 20 ";
    const std::string s1 = collected(lc), s3 = collected(lc + "--umi_err_model_mode 3");
    ASSERT_FALSE(s1.empty());
    ASSERT_FALSE(s3.empty());
    if (testsupport::haveTool("bcftools")) EXPECT_EQ(runCommand("bcftools view -h " + s3 + " >/dev/null"), 0);
    EXPECT_EQ(headerItem(s1, "umi_options"), "umi_tag=RX");
    const bool want1[4] = {true, false, true, false}, want3[4] = {true, true, true, true};
    for (int n = 1; n <= 4; ++n) {
        const std::string key = "consensus_mod_" + std::to_string(n);
        EXPECT_EQ(!headerItem(s1, key).empty(), want1[n - 1]) << key;
        EXPECT_EQ(!headerItem(s3, key).empty(), want3[n - 1]) << key;
    }
    const std::string resaved = file("resaved");
    mkdir(resaved.c_str(), 0700);
    std::string first;
    ASSERT_EQ(runCommand(probe() + " " + s3 + " --resave " + resaved, &first), 0);
    EXPECT_NE(first.find("consensus mode on"), std::string::npos);
    for (int n = 1; n <= 4; ++n) {
        const std::string key = "consensus_mod_" + std::to_string(n);
        const std::string bytes = base64Decode(headerItem(s3, key));
        EXPECT_EQ(testsupport::readFile(resaved + "/" + key), bytes) << key;
        std::string again;
        ASSERT_EQ(runCommand(probe() + " " + resaved + "/" + key, &again), 0) << key;
        // The vectors printed for the file equal those printed for the item.
        const size_t at = first.find(key + " kind");
        ASSERT_NE(at, std::string::npos);
        const size_t line = first.find('\n', at);
        const size_t next = first.find("\nconsensus_mod_", line);
        const std::string block = first.substr(line, (next == std::string::npos ? first.size() : next + 1) - line);
        EXPECT_EQ(again.substr(again.find('\n')), block) << key;
    }
    EXPECT_TRUE(namesIn(file("tmp")).empty()) << "temporary files left";
}

TEST_F(UmiTrainingTest, ThreadCountsShardAndModes) {
    const std::string lc = "--algo LocusCollector --consensus --umi_tag RX --umi_model_min_base_qual 20 "
                           "--umi_err_model_mode 3 ";
    mkdir(file("tmp").c_str(), 0700);
    // Thread counts and piece lengths: 1500 cuts the first amplicon, 700 cuts both and makes the windows of a
    // piece shorter than a read pair; steps of 300 cut every amplicon, so that its windows are trained as one
    // (in the step, and on the pool). The duplex counts (printed on the standard error stream) must match too:
    // the model they give may come out the same from other counts.
    const std::vector<std::string> settings = {"-t 1",
                                               "-t 4",
                                               "-t 16",
                                               "-t 1 --traverse_param 1500",
                                               "-t 6 --traverse_param 1500",
                                               "-t 3 --traverse_param 700",
                                               "-t 1 --traverse_param 8000/300",
                                               "-t 6 --traverse_param 8000/300"};
    std::vector<std::string> text(settings.size()), counts(settings.size());
    for (size_t i = 0; i < settings.size(); ++i) {
        const std::string out = collected(settings[i] + " " + lc);
        ASSERT_FALSE(out.empty()) << settings[i];
        runCommand("gzip -dc " + out + " | grep -v TessarinCommandLine", &text[i]);
        std::istringstream err(logOf(settings[i] + " " + lc));
        for (std::string line; std::getline(err, line);)
            if (line.compare(0, 7, "duplex ") == 0) counts[i] += line + "\n";
        EXPECT_NE(counts[i].find("duplex base cnt: nobs "), std::string::npos) << settings[i];
        EXPECT_EQ(text[i], text[0]) << settings[i];
        EXPECT_EQ(counts[i], counts[0]) << settings[i];
    }

    std::string err;
    EXPECT_EQ(collect("--shard chr1:1-4000 " + lc, file("sharded.vcf.gz"), &err), 1);
    EXPECT_NE(err.find("LocusCollector: consensus mode is not supported in sharded mode yet"), std::string::npos);
    EXPECT_NE(access(file("sharded.vcf.gz").c_str(), F_OK), 0);

    EXPECT_EQ(collect("--algo LocusCollector --consensus --umi_tag RX --umi_model_min_base_qual 20 "
                      "--umi_err_model_mode 2",
                      file("m2.vcf.gz"), &err),
              0);
    EXPECT_NE(err.find("Not enought data. consensus mode is off!"), std::string::npos);
    EXPECT_TRUE(headerItem(file("m2.vcf.gz"), "consensus_mod_2").empty());

    // The debug dump: the prefix file and one file per model next to the output; nothing else stays.
    const std::string out = file("dbg/d.vcf.gz");
    mkdir(file("dbg").c_str(), 0700);
    ASSERT_EQ(collect("--algo LocusCollector --consensus --umi_tag RX --umi_model_min_base_qual 20 --debug 1", out,
                      &err),
              0);
    const std::vector<std::string> names = namesIn(file("dbg"));
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], "d.vcf.gz");
    EXPECT_EQ(names[1], "d.vcf.gz.tbi");
    EXPECT_EQ(names[3], names[2] + ".base");
    EXPECT_EQ(names[4], names[2] + ".duplex.base");
    EXPECT_NE(err.find("dump base model to "), std::string::npos);
    EXPECT_TRUE(namesIn(file("tmp")).empty());
}

// A strand suffix out of range is found by the first deep window's training, which on several threads runs on
// the pool while the engine walks on: the run still stops with the message, writes no output and leaves no
// temporary file, on any thread count.
TEST_F(UmiTrainingTest, BadStrandSuffixStopsTheRun) {
    const std::string bad = file("bad-suffix.bam");
    ASSERT_EQ(runCommand("samtools view -h " + file("amp.bam") + " | sed 's/\\(RX:Z:[^\t]*\\)-[01]/\\1-7/' | " +
                         "samtools view -b -o " + bad + " - && samtools index " + bad),
              0);
    mkdir(file("tmp").c_str(), 0700);
    for (const int threads : {1, 4, 16}) {
        const std::string out = file("bad-suffix.vcf.gz"), log = file("bad-suffix.txt");
        const int rc = runCommand(driver() + " -t " + std::to_string(threads) + " -r " + file("ref.fa") + " -i " +
                                  bad + " --temp_dir " + file("tmp") +
                                  " --algo LocusCollector --consensus --umi_tag RX --umi_model_min_base_qual 20 " +
                                  out + " 2>" + log);
        EXPECT_EQ(rc, 1) << threads;
        EXPECT_NE(testsupport::readFile(log).find("LocusCollector: Invalid RX tag value "), std::string::npos)
            << threads << ": " << testsupport::readFile(log);
        EXPECT_NE(access(out.c_str(), F_OK), 0) << threads;
        EXPECT_TRUE(namesIn(file("tmp")).empty()) << threads;
    }
}

// One amplicon of more than 65,536 read pairs, all in one window: its names are paired by shares on the pool, its
// pair records sorted by their places, its barcode cluster split by share tasks, and (one engine walking) its
// training runs as a pool task with lists taken from the spare shelves. The score file and the duplex counts of
// four and sixteen threads equal those of one.
TEST(UmiTrainingDeepWindowTest, PoolPathsMatchOneThread) {
    if (!testsupport::haveTool("samtools") || !testsupport::haveTool("python3"))
        GTEST_SKIP() << "samtools or python3 missing";
    testsupport::TempDir dir;
    const std::string bam = dir.file("deep.bam"), ref = dir.file("ref.fa");
    ASSERT_EQ(runCommand(script() + " " + bam + " --ref " + ref +
                         " --amplicon 1 --molecules 11000 --contigs 1 --contig-len 4000 --insert 100:100"
                         " --read-len 50 --min-copies 6 --max-copies 8 --pcr-error 4e-4 --seq-error 0.01"
                         " --seq-qual 20 --umi-sub 0 --umi-len 12 --umi-min-dist 1 --seed 5 --duplex --threads 2"),
              0);
    std::string pairs;
    ASSERT_EQ(runCommand("samtools view -c -f 64 " + bam, &pairs), 0);
    ASSERT_GE(std::stol(pairs), 65536L);
    mkdir(dir.file("tmp").c_str(), 0700);
    std::string text[3], counts[3];
    const int threads[3] = {1, 4, 16};
    for (int i = 0; i < 3; ++i) {
        const std::string out = dir.file("deep-" + std::to_string(threads[i]) + ".vcf.gz"), log = dir.file("log");
        ASSERT_EQ(runCommand(driver() + " -t " + std::to_string(threads[i]) + " -r " + ref + " -i " + bam +
                             " --temp_dir " + dir.file("tmp") +
                             " --algo LocusCollector --consensus --umi_tag RX --umi_model_min_base_qual 20"
                             " --umi_err_model_mode 3 " + out + " 2>" + log),
                  0)
            << threads[i] << ": " << testsupport::readFile(log);
        EXPECT_FALSE(headerItem(out, "consensus_mod_1").empty()) << threads[i];
        runCommand("gzip -dc " + out + " | grep -v TessarinCommandLine", &text[i]);
        std::istringstream err(testsupport::readFile(log));
        for (std::string line; std::getline(err, line);)
            if (line.compare(0, 7, "duplex ") == 0) counts[i] += line + "\n";
        EXPECT_NE(counts[i].find("duplex base cnt: nobs "), std::string::npos) << threads[i];
        EXPECT_EQ(text[i], text[0]) << threads[i];
        EXPECT_EQ(counts[i], counts[0]) << threads[i];
    }
    EXPECT_TRUE(namesIn(dir.file("tmp")).empty()) << "temporary files left";
}

TEST_F(UmiTrainingTest, DamagedItemsAreRefused) {
    // The model of the first test's run (the thread count changes no byte).
    const std::string g = collected("-t 4 --algo LocusCollector --consensus --umi_tag RX --umi_model_min_base_qual 20");
    ASSERT_FALSE(g.empty());
    const std::string good = headerItem(g, "consensus_mod_1");
    const std::string bytes = base64Decode(good);
    struct Case {
        const char* what;
        std::string value;
    };
    const Case cases[] = {
        {"bad base64", "!!!!"},
        {"cut off", base64Encode(bytes.data(), bytes.size() - 5, true)},
    };
    for (const Case& k : cases) {
        const std::string vcf = file("bad.vcf");
        testsupport::writeFile(vcf, "##fileformat=VCFv4.2\n##consensus_mod_1=" + k.value +
                                        "\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
        std::string out;
        EXPECT_EQ(runCommand(probe() + " " + vcf + " 2>&1", &out), 1) << k.what;
        EXPECT_NE(out.find("Failed to load model file"), std::string::npos) << k.what << ": " << out;
    }
}

}  // namespace
