// RepeatModel and GermvaneHP through the driver on a small scripts/make-hifi-repeats set (minimap2-aligned
// HiFi-like reads with a known repeat-error table): the model's entries against the injected probabilities, the
// same model for any thread count and piece size, repeat-length calls against the truth, the same calls for any
// thread count and through a model bundle, the per-site stat lines, and the option errors.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

// The generated data set is static and shared by the tests of the suite, while gtest builds a new
// fixture object for each test, so the temporary directory and the log belong to one test alone.
// File names such as "m.txt" therefore need to be unique only within a test.
class HiFiRepeats : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaving early keeps tools false and data empty, and SetUp then skips the tests instead
        // of failing them.
        for (const char* t : {"minimap2", "samtools", "bcftools", "tabix", "bgzip"})
            if (!testsupport::haveTool(t)) return;
        // Set before the data is generated, so a failed generation is reported by SetUp as a
        // failure and not as a skip.
        tools = true;
        const std::string script = std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-hifi-repeats";
        data = testsupport::generatedFixture(
            "hifi-repeats", "/usr/bin/python3 " + script + " --length 300000 --depth 30 --seed 3 --threads 2 ",
            {script});
    }
    // A skip or a fatal assertion here keeps the test body from running, so the tests can use data
    // without checking it again.
    void SetUp() override {
        if (!tools) GTEST_SKIP() << "minimap2, samtools, bcftools, tabix and bgzip are needed";
        ASSERT_FALSE(data.empty()) << "fixture generation failed";
    }
    static std::string file(const std::string& name) { return data + "/" + name; }
    // Only stderr is kept; stdout goes to /dev/null. The log file is rewritten by each run, so log
    // describes the latest run and has to be checked before the next call.
    int driver(const std::string& args) {
        const std::string cmd =
            std::string(TESSARIN_BINARY_DIR) + "/driver " + args + " 2>" + dir.file("log") + " >/dev/null";
        const int status = runCommand(cmd);
        log = testsupport::readFile(dir.file("log"));
        return status;
    }
    // The status is that of the last command in a pipeline, so an earlier stage that fails shows
    // up only through its output. The check is not fatal: the text is returned in either case.
    std::string sh(const std::string& cmd) {
        std::string out;
        EXPECT_EQ(runCommand(cmd, &out), 0) << cmd << "\n" << out;
        return out;
    }
    // Returns the path of the written model even when the run failed, because EXPECT_EQ only
    // records the failure. The driver options come before --algo and the algorithm options after
    // it, with the output as the last argument.
    std::string model(const std::string& driverArgs, const std::string& algoArgs, const std::string& name,
                      const std::string& bam = "reads.bam") {
        const std::string out = dir.file(name);
        EXPECT_EQ(driver(driverArgs + " -r " + file("ref.fa") + " -i " + file(bam) + " --algo RepeatModel " + algoArgs +
                         " " + out),
                  0)
            << log;
        return out;
    }
    // With -f, zcat copies plain text through unchanged, so this serves compressed and
    // uncompressed outputs. The command-line header line is dropped because it differs between
    // runs that should otherwise be identical. If nothing is left, grep exits with 1 and sh
    // reports it.
    std::string content(const std::string& path) { return sh("zcat -f " + path + " | grep -v '^##TessarinCommandLine'"); }

    static inline bool tools = false;
    static inline std::string data;
    testsupport::TempDir dir;
    std::string log;
};

// The injected probability of reporting c + d copies: errors.tsv rows "unit_length copies delta probability".
std::map<std::string, double> injected(const std::string& text) {
    std::map<std::string, double> p;
    std::istringstream in(text);
    std::string line;
    // Skips the header row, which would otherwise stop the integer reads below at once.
    std::getline(in, line);
    for (int n, c, d; in >> n >> c >> d;) {
        double v;
        in >> v;
        // The delta keeps its sign in the key: a row "1 10 -1 0.05" is stored as "1:10:-1" with
        // the value 0.05.
        p[std::to_string(n) + ":" + std::to_string(c) + ":" + std::to_string(d)] = v;
    }
    return p;
}

TEST_F(HiFiRepeats, RepeatModelLearnsTheInjectedErrors) {
    const std::string one = model("-t 1", "--min_group_count 50", "m1.txt");
    const std::string text = testsupport::readFile(one);
    // Without this check the comparisons below could succeed on two empty texts.
    ASSERT_FALSE(text.empty()) << log;
    EXPECT_EQ(testsupport::readFile(model("-t 4", "--min_group_count 50", "m4.txt")), text);
    // The comparison is byte for byte, so neither the order in which pieces finish nor the places
    // where they are cut may show in the model.
    EXPECT_EQ(testsupport::readFile(model("-t 3 --traverse_param 37001", "--min_group_count 50", "mp.txt")), text);
    // Flank-free contexts gather every site of a unit and count; their entries match the injected distribution
    // within three standard errors (and 0.02) wherever the detail shows enough reads.
    const std::string detailPath = dir.file("detail.txt");
    // Only the detail file of this run is used; the model it writes is not read.
    model("-t 2", "--detail " + detailPath, "md.txt");
    const auto inj = injected(testsupport::readFile(file("errors.tsv")));
    std::map<std::string, double> totals;  // context:count -> reads
    {
        // Sums the reads behind each context and count. A detail line "A 10 9:5,10:90,11:5" gives
        // totals["A:10"] = 100, which later serves as the sample size for the error bound.
        std::istringstream in(testsupport::readFile(detailPath));
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            std::string ctx, entries;
            int c;
            f >> ctx >> c >> entries;
            double sum = 0;
            std::istringstream e(entries);
            for (std::string item; std::getline(e, item, ',');) sum += std::stod(item.substr(item.find(':') + 1));
            totals[ctx + ":" + std::to_string(c)] = sum;
        }
    }
    int checked = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string ctx, entries;
        int c, ten1, ten2;
        // A model line holds a context, a count, two integers and a comma-separated list of
        // length:phred entries. The second integer is read only to reach the list.
        f >> ctx >> c >> ten1 >> ten2 >> entries;
        EXPECT_EQ(ten1, 10);
        // A context that is not in the detail gets 0 from operator[], so the next line skips it
        // along with the thinly covered ones.
        const double N = totals[ctx + ":" + std::to_string(c)];
        if (N < 150) continue;
        std::istringstream e(entries);
        for (std::string item; std::getline(e, item, ',');) {
            // stoi stops at the colon, so the item "11:13" gives the length 11.
            const int k = std::stoi(item);
            const double phred = std::stod(item.substr(item.find(':') + 1));
            // Turns the Phred value back into a probability: 20 becomes 0.01.
            const double got = std::pow(10.0, -phred / 10);
            // The context's length stands for the unit length, so context "AC" with count 10 and
            // length 9 looks up "2:10:-1". Contexts whose length, count or delta is not in the
            // table are passed over.
            const auto want = inj.find(std::to_string(ctx.size()) + ":" + std::to_string(c) + ":" + std::to_string(k - c));
            if (want == inj.end()) continue;
            // Binomial standard error of a proportion. With a probability of 0.1 and 150 reads it
            // is about 0.024, so the check below allows a difference of about 0.093.
            const double se = std::sqrt(want->second * (1 - want->second) / N);
            EXPECT_NEAR(got, want->second, 3 * se + 0.02) << line;
            ++checked;
        }
    }
    // The loop has several ways to skip an entry; this makes sure that enough of them were really
    // compared.
    EXPECT_GT(checked, 10) << text;
    // Phased: per HP haplotype.
    EXPECT_FALSE(testsupport::readFile(model("-t 2", "--phased --min_group_count 20", "mh.txt", "phased.bam")).empty()) << log;
}

TEST_F(HiFiRepeats, GermvaneHPCallsRepeatLengthVariants) {
    const std::string m = model("-t 2", "--max_repeat_unit_size 4 --min_group_count 20 --repeat_extension 1", "m.txt");
    const std::string out = dir.file("hp1.vcf.gz"), stat = dir.file("sites.stat");
    ASSERT_EQ(driver("-t 1 -r " + file("ref.fa") + " -i " + file("reads.bam") + " --algo GermvaneHP --max_repeat_unit_size 4 --repeat_model " + m +
                     " --repeat_stat " + stat + " " + out),
              0)
        << log;
    // The order of the redirections matters: stderr goes to the captured pipe first, then stdout
    // is thrown away. An empty string therefore means that bcftools read the whole file without a
    // warning.
    EXPECT_EQ(sh("bcftools view " + out + " 2>&1 >/dev/null"), "");
    // Repeat-length truth (RU) against the calls, both left-normalised.
    auto calls = [&](const std::string& vcf, const std::string& filter) {
        // Splitting multiallelic records and left-aligning them lets one length change compare
        // equal however it was written. sort -u leaves each allele once, so the line counts below
        // are counts of distinct alleles.
        return sh("bcftools view " + filter + " " + vcf + " | bcftools norm -f " + file("ref.fa") +
                  " -m -any 2>/dev/null | bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n' | sort -u");
    };
    // Genotypes of the sites found in both, the truth's phase dropped.
    auto genotypes = [&](const std::string& vcf, const std::string& filter) {
        // The first sed command turns the phase bar into a slash and the second reorders the
        // heterozygote, so 1|0 becomes 1/0 and then 0/1, the same as an unphased call.
        return sh("bcftools view " + filter + " " + vcf + " | bcftools norm -f " + file("ref.fa") +
                  " -m -any 2>/dev/null | bcftools query -f '%POS:%REF:%ALT[\\t%GT]\\n' | sed 's/|/\\//; s/1\\/0/0\\/1/'"
                  " | sort -u");
    };
    const std::string truth = calls(file("truth.vcf.gz"), "-i 'INFO/RU!=\".\"'");
    const std::string got = calls(out, "-f 'PASS,.'");
    std::set<std::string> have;
    std::istringstream g(got);
    size_t nGot = 0;
    // The comma makes both the insert and the count part of the loop body.
    for (std::string l; std::getline(g, l);) have.insert(l), ++nGot;
    size_t nTruth = 0, hit = 0;
    std::istringstream t(truth);
    for (std::string l; std::getline(t, l);) ++nTruth, hit += have.count(l);
    // Has to be fatal, since recall divides by nTruth on the next line.
    ASSERT_GT(nTruth, 20u);
    // With no calls at all precision is set to 0, which avoids the division and fails the bound
    // below.
    const double recall = (double)hit / nTruth, precision = nGot ? (double)hit / nGot : 0;
    EXPECT_GE(recall, 0.85) << got;
    EXPECT_GE(precision, 0.9) << got;
    std::map<std::string, std::string> truthGt;
    std::istringstream tg(genotypes(file("truth.vcf.gz"), "-i 'INFO/RU!=\".\"'"));
    for (std::string site, gt; tg >> site >> gt;) truthGt[site] = gt;
    size_t both = 0, same = 0;
    std::istringstream cg(genotypes(out, "-f 'PASS,.'"));
    for (std::string site, gt; cg >> site >> gt;) {
        auto it = truthGt.find(site);
        // Calls outside the truth already count against precision; here only the genotypes of
        // shared sites are judged.
        if (it == truthGt.end()) continue;
        ++both;
        same += it->second == gt;
    }
    // Integer arithmetic rounds the bound down: of 37 shared sites at least 35 must agree.
    EXPECT_GE(same, both * 95 / 100) << both;
    // The same calls for eight threads and small pieces.
    const std::string expect = content(out);
    const std::string out8 = dir.file("hp8.vcf.gz");
    ASSERT_EQ(driver("-t 8 --traverse_param 50001 -r " + file("ref.fa") + " -i " + file("reads.bam") +
                     " --algo GermvaneHP --max_repeat_unit_size 4 --repeat_model " + m + " " + out8),
              0)
        << log;
    // Header and records must both match, apart from the command-line line that content removes.
    EXPECT_EQ(content(out8), expect);
    // Stat lines in genome order: contig, first repeat base, unit, reference length, length:reads.
    const std::string lines = testsupport::readFile(stat);
    EXPECT_NE(lines.find("chr1\t"), std::string::npos);
    // sort -c exits with an error at the first position smaller than the one before it, and then
    // "sorted" is not printed. The check runs over the whole file, not contig by contig.
    EXPECT_EQ(sh("cut -f2 " + stat + " | sort -c -n && echo sorted"), "sorted\n");
    // The bundle path: model_param writes a bundle holding the model text; --model gives the same calls.
    testsupport::writeFile(dir.file("params.json"), "{\"model_ID\": \"R1\", \"algo_name\": \"GermvaneHP\"}\n{}\n");
    const std::string bundle = dir.file("hp.model");
    // Writing a bundle takes neither reference nor reads; the positional argument is the bundle
    // itself.
    ASSERT_EQ(driver("--algo GermvaneHP --repeat_model " + m + " --model_param " + dir.file("params.json") + " " +
                     bundle),
              0)
        << log;
    const std::string viaBundle = dir.file("hpb.vcf.gz");
    ASSERT_EQ(driver("-t 2 -r " + file("ref.fa") + " -i " + file("reads.bam") + " --algo GermvaneHP --max_repeat_unit_size 4 --model " + bundle +
                     " " + viaBundle),
              0)
        << log;
    const std::string body = " | grep -v '^#'";
    // Only the records are compared here; the header lines are left out.
    EXPECT_EQ(sh("zcat " + viaBundle + body), sh("zcat " + out + body));
}

TEST_F(HiFiRepeats, OptionErrors) {
    // The message is searched for as a substring of the log, so an entry may stop before a
    // variable part such as a path.
    struct Case {
        std::string algo, args, message;
    };
    const std::string bad = dir.file("junk.txt");
    testsupport::writeFile(bad, "not a model\n");
    // Some cases depend on defaults. A max_repeat_count of 3 is within its own range but below the
    // default minimum of 4, hence "(3 < 4)", while GermvaneHP given 2 reports the value itself as
    // invalid. The --model_param case fails because this loop also passes a reference and reads.
    const std::vector<Case> cases = {
        {"RepeatModel", "--max_repeat_unit_size 0", "RepeatModel: invalid max_repeat_unit_size 0"},
        {"RepeatModel", "--max_repeat_unit_size 5", "RepeatModel: invalid max_repeat_unit_size 5"},
        {"RepeatModel", "--min_repeat_count 2", "RepeatModel: invalid min_repeat_count 2"},
        {"RepeatModel", "--max_repeat_count 3",
         "RepeatModel: max_repeat_count smaller than min_repeat_count (3 < 4)"},
        {"RepeatModel", "--min_map_qual -1", "RepeatModel: invalid min_map_qual -1"},
        {"RepeatModel", "--min_decay 0.5", "RepeatModel: invalid min_decay 0.5"},
        {"RepeatModel", "--min_group_count -3", "RepeatModel: invalid min_group_count -3"},
        {"RepeatModel", "--repeat_extension 11", "RepeatModel: invalid repeat_extension 11"},
        {"RepeatModel", "--no_such 1", "RepeatModel: invalid option"},
        {"GermvaneHP", "--repeat_model " + dir.file("absent.txt"), "GermvaneHP: failed to open model file "},
        {"GermvaneHP", "--ploidy 0", "GermvaneHP: invalid ploidy 0"},
        {"GermvaneHP", "--lambda 0", "GermvaneHP: invalid lambda 0"},
        {"GermvaneHP", "--emit_mode gVCFs", "GermvaneHP: unknown emit mode gVCFs"},
        {"GermvaneHP", "--genotype_model exact", "GermvaneHP: unknown genotype model exact"},
        {"GermvaneHP", "--model_param x.json", "GermvaneHP: invalid --model_param usage"},
        {"GermvaneHP", "--min_repeat_count 5 --max_repeat_count 4",
         "GermvaneHP: max_repeat_count smaller than min_repeat_count (4 < 5)"},
        {"GermvaneHP", "", "GermvaneHP: missing model data"},
        {"GermvaneHP", "--min_repeat_count 2", "GermvaneHP: invalid min_repeat_count 2"},
        {"GermvaneHP", "--max_repeat_count 2", "GermvaneHP: invalid max_repeat_count 2"},
        {"GermvaneHP", "--max_repeat_unit_size 0", "GermvaneHP: invalid max_repeat_unit_size 0"},
        {"GermvaneHP", "--min_map_qual 256", "GermvaneHP: invalid min_map_qual 256"},
        {"GermvaneHP", "--no_such 1", "GermvaneHP: invalid option"},
    };
    for (const Case& c : cases) {
        const std::string out = dir.file("err.out");
        // Reference, reads and output are given in each case, so the option under test is the only
        // thing wrong.
        const int status = driver("-r " + file("ref.fa") + " -i " + file("reads.bam") + " --algo " + c.algo + " " +
                                  c.args + " " + out);
        EXPECT_EQ(status, 1) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        // The cases share one output path, so a file left behind by one of them would also fail
        // those after it.
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
    }
    // Positional arguments and inputs.
    const std::string model = " --repeat_model " + bad;
    // The junk model can be used here because its text is accepted, as the fallback run below
    // shows, so the message comes from the missing or surplus argument.
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"-r " + file("ref.fa") + " -i " + file("reads.bam") + " --algo GermvaneHP" + model, "GermvaneHP: missing output file"},
        {"-r " + file("ref.fa") + " -i " + file("reads.bam") + " --algo GermvaneHP" + model + " a.vcf b.vcf",
         "GermvaneHP: extra argument after output"},
        {"-i " + file("reads.bam") + " --algo GermvaneHP" + model + " a.vcf", "GermvaneHP: Missing reference"},
        {"-r " + file("ref.fa") + " --algo GermvaneHP" + model + " a.vcf", "GermvaneHP: Missing bam input"},
        {"-r " + file("ref.fa") + " -i " + file("reads.bam") + " --algo RepeatModel", "RepeatModel: missing output file"},
        {"-r " + file("ref.fa") + " -i " + file("reads.bam") + " --algo RepeatModel a b",
         "RepeatModel: extra argument after output"},
        {"-i " + file("reads.bam") + " --algo RepeatModel a.txt", "RepeatModel: Missing reference"},
        {"-r " + file("ref.fa") + " --algo RepeatModel a.txt", "RepeatModel: Missing bam input"},
    };
    for (const auto& [args, message] : runs) {
        EXPECT_EQ(driver(args), 1) << args << "\n" << log;
        // The added newline means that nothing may follow the message on its line.
        EXPECT_NE(log.find(message + "\n"), std::string::npos) << args << "\n" << log;
    }
    // A damaged model text loads as an empty model: every site falls back to the Poisson model.
    EXPECT_EQ(driver("--interval chr1:1-20000 -r " + file("ref.fa") + " -i " + file("reads.bam") +
                     " --algo GermvaneHP --repeat_model " + bad + " " + dir.file("fallback.vcf.gz")),
              0)
        << log;
    // The help text is found in log, which holds stderr only, so it has to be printed there.
    EXPECT_EQ(driver("--help algo RepeatModel"), 0);
    EXPECT_NE(log.find("Maximum repeat count (default: 100)"), std::string::npos) << log;
}

}  // namespace
