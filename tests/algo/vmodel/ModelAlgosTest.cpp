// TNModelTrain and TNModelApply through the driver, on data made by scripts/make-model-vcfs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

using testsupport::TempDir;

namespace {

std::string driver() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }

// Runs a command; its status, with standard error in *err.
int run(const std::string& cmd, std::string* err = nullptr) {
    std::string out;
    // The order of the redirections matters: standard error first takes over the captured stream,
    // and then standard output goes to /dev/null. Swapped, both would be thrown away. The
    // parentheses make this hold for a whole pipeline or an && chain, whose last status is the one
    // returned.
    const int rc = testsupport::runCommand("(" + cmd + ") 2>&1 >/dev/null", &out);
    if (err) *err = out;
    return rc;
}

// The file without the lines that name the command line and the date.
std::string content(const std::string& path) {
    std::string out;
    // The -f lets zcat pass plain text through, so a path need not be compressed. The status is
    // dropped, so callers first assert that the command writing the file ended with 0.
    testsupport::runCommand("zcat -f " + path + " | grep -v '^##TessarinCommandLine'", &out);
    return out;
}

// The input data is made once and shared by the tests of the suite. They also write into the same
// directory under the same names, such as s.model and dump_train.csv, so each test rebuilds the
// stencil and models it uses and does not rely on another test having run.
class ModelAlgos : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        ok = testsupport::haveTool("bgzip") && testsupport::haveTool("tabix") && testsupport::haveTool("samtools");
        // Leaving here keeps ok false, so SetUp skips the tests. The directory has already been
        // made, and TearDownTestSuite deletes it in this case too.
        if (!ok) return;
        // The fixed seed gives the same records in each run. The refusal test depends on the model
        // ID M7, which it replaces in a copy of the calls.
        ok = testsupport::runCommand("/usr/bin/python3 " + std::string(TESSARIN_SOURCE_DIR) +
                                     "/scripts/make-model-vcfs " + dir->path() +
                                     " --records 1500 --seed 5 --model-id M7 >/dev/null") == 0;
        // Quick models: few trees.
        testsupport::writeFile(dir->file("gb.json"),
                               "{\"SNP\":{\"num_trees\":\"30\",\"early_stopping_round\":\"5\",\"num_threads\":\"1\","
                               "\"Training_Percentage\":0.8,\"matrix_saveto\":\"" + dir->file("dump") + "\"},"
                               "\"INDEL\":{\"num_trees\":\"20\",\"num_threads\":\"1\"}}");
        testsupport::writeFile(dir->file("rf.json"),
                               "{\"SNP\":{\"max_num_of_tree_in_the_forest\":8,\"verbose\":true},"
                               "\"INDEL\":{\"max_num_of_tree_in_the_forest\":5}}");
        std::string params = testsupport::readFile(dir->file("params.json"));
        // Dropping the opening brace lets a new first member be spliced in: {"a":1} becomes
        // {"ModelType":"TNModelRF","a":1}. The text must therefore start with the brace and hold
        // at least one member, or the added comma would leave bad JSON.
        testsupport::writeFile(dir->file("params-rf.json"), "{\"ModelType\":\"TNModelRF\"," + params.substr(1));
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        if (!ok) GTEST_SKIP() << "bgzip, tabix or samtools missing, or the data script failed";
    }
    static std::string f(const std::string& name) { return dir->file(name); }
    // Only builds the command; the caller runs it. The meaning of -t depends on its place: before
    // --algo it is the thread count, while in extra, after --algo, it names a truth VCF. The extra
    // options have to come before the output, which is the one positional argument.
    static std::string train(const std::string& stencil, const std::string& hyper, const std::string& out,
                             int threads, const std::string& extra = "") {
        return driver() + " -r " + f("ref.fa") + " -t " + std::to_string(threads) + " --algo TNModelTrain -v " +
               f("calls.vcf.gz") + " -m " + f(stencil) + " -h " + f(hyper) + " --holdout chr3 " + extra + " " +
               f(out);
    }
    // The model and output are names inside the shared directory, but the input is a full path, so
    // callers wrap that one in f() themselves.
    static std::string apply(const std::string& model, const std::string& in, const std::string& out, int threads) {
        return driver() + " -r " + f("ref.fa") + " -t " + std::to_string(threads) + " --algo TNModelApply -v " + in +
               " -m " + f(model) + " " + f(out);
    }

    // Owned by the suite from SetUpTestSuite to TearDownTestSuite. It is static because those two
    // functions run without a test object.
    static TempDir* dir;
    static bool ok;
};

TempDir* ModelAlgos::dir = nullptr;
bool ModelAlgos::ok = false;

TEST_F(ModelAlgos, StencilTrainApplyRoundTripsWhateverTheThreads) {
    // The suffix picks the parameter file and keeps the outputs of the two model types apart, for
    // example s.model and s-rf.model.
    for (const char* type : {"", "-rf"}) {
        SCOPED_TRACE(type);
        const std::string t = type;
        std::string err;
        // With -p and neither reads nor calls, TNModelTrain writes an untrained stencil, which the
        // later trainings take through -m.
        ASSERT_EQ(run(driver() + " --algo TNModelTrain -p " + f("params" + t + ".json") + " " + f("s" + t + ".model"),
                      &err),
                  0)
            << err;
        // The searched text starts with the 16 characters of " by Tessarin Inc", so finding it 16
        // before the first newline shows that the header line ends there and the archive magic
        // follows at once. If the text were absent, npos would not equal the right side.
        EXPECT_EQ(testsupport::readFile(f("s" + t + ".model")).find(" by Tessarin Inc\n!<arch>"),
                  testsupport::readFile(f("s" + t + ".model")).find('\n') - 16);
        const std::string hyper = t.empty() ? "gb.json" : "rf.json";
        ASSERT_EQ(run(train("s" + t + ".model", hyper, "m1" + t + ".model", 1), &err), 0) << err;
        // The next training writes the same dump files, so the single-thread rows must be read
        // before it starts. The forest parameters name no dump, hence the empty string for that
        // type.
        const std::string dump1 = t.empty() ? testsupport::readFile(f("dump_train.csv")) : "";
        ASSERT_EQ(run(train("s" + t + ".model", hyper, "m3" + t + ".model", 3), &err), 0) << err;
        // The model does not depend on the thread count (the header line holds only the date).
        EXPECT_EQ(testsupport::readFile(f("m3" + t + ".model")), testsupport::readFile(f("m1" + t + ".model")));
        if (t.empty()) EXPECT_EQ(testsupport::readFile(f("dump_train.csv")), dump1);
        const std::string model = testsupport::readFile(f("m1" + t + ".model"));
        // Takes the last 18 characters of the first line, newline included. A trained model has a
        // space before that newline, which the stencil's header line does not have.
        EXPECT_EQ(model.substr(0, model.find('\n') + 1).substr(model.find('\n') - 17), " by Tessarin Inc \n");

        ASSERT_EQ(run(apply("m1" + t + ".model", f("calls.vcf.gz"), "a1" + t + ".vcf.gz", 1), &err), 0) << err;
        ASSERT_EQ(run(apply("m1" + t + ".model", f("calls.vcf.gz"), "a4" + t + ".vcf.gz", 4), &err), 0) << err;
        const std::string a1 = content(f("a1" + t + ".vcf.gz"));
        EXPECT_EQ(a1, content(f("a4" + t + ".vcf.gz")));
        EXPECT_EQ(run("bcftools view " + f("a1" + t + ".vcf.gz") + " >/dev/null", &err), 0) << err;
        std::string in, out;
        // Both counts are compared as text, newline included. The pattern asks for digits and dots
        // up to a semicolon, so a record counts when it has a single value and another INFO key
        // follows it.
        testsupport::runCommand("zcat " + f("calls.vcf.gz") + " | grep -vc '^#'", &in);
        testsupport::runCommand("zcat " + f("a1" + t + ".vcf.gz") + " | grep -v '^#' | grep -c 'ML_PROB=[0-9.]*;'",
                                &out);
        EXPECT_EQ(in, out);
        // A record read with QUAL "." is written with the 0 it was read as.
        std::string missing, zero;
        auto countQual = [](const std::string& path, const char* qual, std::string& n) {
            // Comparing with a quoted constant makes awk compare as strings, so "0.00" does not
            // match a QUAL written as 0 or 0.0.
            testsupport::runCommand("zcat " + path + " | awk -F'\\t' '!/^#/ && $6 == \"" + qual + "\"' | wc -l", &n);
        };
        countQual(f("calls.vcf.gz"), ".", missing);
        countQual(f("a1" + t + ".vcf.gz"), "0.00", zero);
        // Without a record of this kind in the input, the equality below would hold as 0 = 0 and
        // show nothing. It also relies on no input record having a real QUAL that is written as
        // 0.00.
        EXPECT_GT(std::stoi(missing), 0);
        EXPECT_EQ(missing, zero);
        EXPECT_NE(a1.find("##FILTER=<ID=MLrejected,Description=\"Rejected by machine learning model\">"),
                  std::string::npos);
        EXPECT_NE(a1.find("##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"Machine learning probability\">"),
                  std::string::npos);
        // A second apply appends a second value.
        ASSERT_EQ(run(apply("m1" + t + ".model", f("a1" + t + ".vcf.gz"), "b1" + t + ".vcf.gz", 2), &err), 0) << err;
        testsupport::runCommand("zcat " + f("b1" + t + ".vcf.gz") + " | grep -v '^#' | grep -c 'ML_PROB=[0-9.]*,[0-9.]*;'",
                                &out);
        EXPECT_EQ(in, out);
    }
}

TEST_F(ModelAlgos, TruthAndLabelGiveTheSameRows) {
    std::string err;
    ASSERT_EQ(run(driver() + " --algo TNModelTrain -p " + f("params.json") + " " + f("s.model"), &err), 0) << err;
    ASSERT_EQ(run(train("s.model", "gb.json", "x.model", 2), &err), 0) << err;
    // The three trainings of this test write the same dump files, so the rows labelled by LABEL
    // are kept in memory before the truth VCF run replaces them.
    const std::string byLabel = testsupport::readFile(f("dump_train.csv"));
    ASSERT_EQ(run(train("s.model", "gb.json", "y.model", 2, "-t " + f("truth.vcf.gz")), &err), 0) << err;
    EXPECT_EQ(testsupport::readFile(f("dump_train.csv")), byLabel);
    // Weights scale the rows' last value.
    ASSERT_EQ(run(train("s.model", "gb.json", "z.model", 2, "-w 2.5"), &err), 0) << err;
    std::string weights, test;
    // Column 11 holds the weight. As sort -u leaves the distinct values, a single line of output
    // means that no row has another weight.
    testsupport::runCommand("cut -d, -f 11 " + f("dump_train.csv") + " | sort -u", &weights);
    EXPECT_EQ(weights, "2.500000\n");
    testsupport::runCommand("cut -d, -f 11 " + f("dump_test.csv") + " | sort -u", &test);
    EXPECT_EQ(test, "-2.500000\n");  // the holdout contig's rows
}

// The input is streamed when its contigs come in the run's order, and scored piece by piece otherwise (a
// reference in another order, intervals out of the input's order): the same records either way, only the contig
// order of the run, and with intervals exactly the records that start in them.
TEST_F(ModelAlgos, StreamedAndPieceByPieceScoringWriteTheSameRecords) {
    std::string err;
    ASSERT_EQ(run(driver() + " --algo TNModelTrain -p " + f("params.json") + " " + f("s.model"), &err), 0) << err;
    ASSERT_EQ(run(train("s.model", "gb.json", "p.model", 2), &err), 0) << err;
    // Reversing the contigs makes the reference disagree with the order of the calls, which forces
    // scoring piece by piece. The second faidx indexes the new file.
    ASSERT_EQ(run("samtools faidx " + f("ref.fa") + " chr3 chr2 chr1 > " + f("rev.fa") + " && samtools faidx " +
                  f("rev.fa")),
              0);
    // The records grouped by contig (in contig name order), each contig's in their written order.
    auto records = [&](const std::string& path) {
        // The stable sort on the contig alone keeps the written order inside a contig. Without -s,
        // sort would break ties by the whole line and hide records written out of position order.
        std::string out;
        testsupport::runCommand("zcat " + path + " | grep -v '^#' | sort -s -k1,1", &out);
        return out;
    };
    // Unlike apply, this takes the reference as an argument and puts extra before --algo, where
    // the driver's own options such as --interval belong. A non-empty extra has to start with a
    // space, since it directly follows the thread count.
    auto applyWith = [&](const std::string& ref, const std::string& extra, const std::string& out, int threads) {
        return run(driver() + " -r " + f(ref) + " -t " + std::to_string(threads) + extra +
                       " --algo TNModelApply -v " + f("calls.vcf.gz") + " -m " + f("p.model") + " " + f(out),
                   &err);
    };
    ASSERT_EQ(applyWith("ref.fa", "", "st.vcf.gz", 3), 0) << err;
    ASSERT_EQ(applyWith("rev.fa", "", "pc.vcf.gz", 3), 0) << err;
    const std::string all = records(f("st.vcf.gz"));
    // Two unreadable outputs would compare equal as empty strings, so the reference result must
    // hold records first.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(records(f("pc.vcf.gz")), all);
    std::string contigs;
    // Since uniq joins only neighbouring lines, a contig written in two separate stretches would
    // be listed twice and fail the comparison.
    testsupport::runCommand("zcat " + f("pc.vcf.gz") + " | grep -v '^#' | cut -f1 | uniq | tr '\\n' ' '", &contigs);
    EXPECT_EQ(contigs, "chr3 chr2 chr1 ");
    // The streamed output's index answers region queries.
    std::string queried, chr2;
    testsupport::runCommand("bcftools view -H " + f("st.vcf.gz") + " chr2", &queried);
    testsupport::runCommand("bcftools view -H " + f("st.vcf.gz") + " | awk '$1 == \"chr2\"'", &chr2);
    EXPECT_FALSE(chr2.empty());
    EXPECT_TRUE(queried == chr2) << "the index query gives other records";

    // Records that start in chr2:1001-5000 or chr1:2001-9000, whatever they overlap.
    const std::string intervals = " --interval chr2:1001-5000 --interval chr1:2001-9000";
    std::string expected;
    // The intervals are 1-based with both ends included, so chr2:1001-5000 becomes $2 > 1000 && $2
    // <= 5000. A deletion starting at 1000 that reaches into the interval is left out.
    testsupport::runCommand("zcat " + f("st.vcf.gz") + " | grep -v '^#' | awk '($1 == \"chr2\" && $2 > 1000 && $2 "
                            "<= 5000) || ($1 == \"chr1\" && $2 > 2000 && $2 <= 9000)' | sort -s -k1,1",
                            &expected);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(applyWith("ref.fa", intervals, "sti.vcf.gz", 2), 0) << err;
    ASSERT_EQ(applyWith("rev.fa", intervals, "pci.vcf.gz", 2), 0) << err;
    EXPECT_EQ(records(f("sti.vcf.gz")), expected);
    EXPECT_EQ(records(f("pci.vcf.gz")), expected);
}

TEST_F(ModelAlgos, RefusedModelsAndOptions) {
    std::string err;
    ASSERT_EQ(run(driver() + " --algo TNModelTrain -p " + f("params.json") + " " + f("s.model"), &err), 0) << err;
    ASSERT_EQ(run(train("s.model", "gb.json", "m.model", 2), &err), 0) << err;
    const std::string params = testsupport::readFile(f("params.json"));
    auto stencil = [&](const std::string& name, const std::string& json) {
        testsupport::writeFile(f(name + ".json"), json);
        return run(driver() + " --algo TNModelTrain -p " + f(name + ".json") + " " + f(name + ".model"));
    };
    // The refusal also prepares a later case: no other.model is written, so training from it fails
    // to load its stencil.
    ASSERT_EQ(stencil("other", "{\"ModelType\":\"Other\"," + params.substr(1)), 1);
    // Only the model ID in the header changes, so a refusal of this file comes from the ID and not
    // from its records. The changed text has to be compressed and indexed anew.
    ASSERT_EQ(run("zcat " + f("calls.vcf.gz") + " | sed 's/^##TessarinModelID=M7/##TessarinModelID=M8/' | bgzip -c > " +
                  f("other.vcf.gz") + " && tabix -p vcf " + f("other.vcf.gz")),
              0);
    testsupport::writeFile(f("bad.json"), "{\"SNP\":");
    // A stencil with a trained member but no version is refused as it is written.
    testsupport::writeFile(f("v.json"), "{\"Models\":{\"SNP\":{\"Features\":[\"DP\"],\"LGBM\":\"x\"},\"INDEL\":{"
                                        "\"Features\":[\"DP\"],\"LGBM\":\"y\"}}}");
    // The message may stand anywhere in standard error, so other output around it does not matter.
    struct Case {
        std::string cmd;
        int status;
        std::string message;
    };
    const std::string model = testsupport::readFile(f("m.model"));
    testsupport::writeFile(f("broken.model"), model.substr(0, model.size() / 2));
    // The train helper already passes one -v. So "-w 1 -w 2" gives two weights for one VCF, and
    // "-t" with a further "-v" gives one truth file for two VCFs. The cases can share w.model as
    // output because none of them may create it.
    const Case cases[] = {
        // A model or input refused while the algo sets up ends the run with 1, a file that cannot be read with 255.
        {apply("s.model", f("calls.vcf.gz"), "o1.vcf.gz", 1), 1, "TNModelApply: Untrained model file " + f("s.model")},
        {apply("m.model", f("other.vcf.gz"), "o2.vcf.gz", 1), 1,
         "TNModelApply: The Model ID does not match. Please check your VCF input."},
        {apply("m.model", f("truth.vcf.gz"), "o3.vcf.gz", 1), 1,
         "TNModelApply: The Somavane output VCF does not contain a model ID. Please include the model file when "
         "running Somavane."},
        {apply("broken.model", f("calls.vcf.gz"), "o4.vcf.gz", 1), 255, "Failed to decode model data"},
        {driver() + " -r " + f("ref.fa") + " --algo TNModelApply -v " + f("calls.vcf.gz") + " -m " + f("m.model"), 1,
         "TNModelApply:missing output file"},
        {driver() + " -r " + f("ref.fa") + " --algo TNModelApply -v x -m y a b", 1,
         "TNModelApply: extra argument after output"},
        {driver() + " --algo TNModelTrain -p " + f("v.json") + " " + f("v.model"), 1,
         "The model is damaged (SNP: Not a model text)\nTNModelTrain: Invalid model file " + f("v.json")},
        {train("s.model", "gb.json", "w.model", 1, "-w 1.5x"), 1,
         "TNModelTrain: Invalid weights input, only numbers are allowed"},
        {train("s.model", "gb.json", "w.model", 1, "-w -1"), 1, "TNModelTrain: Invalid weights input, weight must be positive"},
        {train("s.model", "gb.json", "w.model", 1, "-w 1 -w 2"), 1, "TNModelTrain: weights do not match training VCFs"},
        {train("s.model", "gb.json", "w.model", 1, "-t " + f("truth.vcf.gz") + " -v " + f("calls.vcf.gz")), 1,
         "TNModelTrain: truth VCFs do not match training VCFs"},
        {train("s.model", "bad.json", "w.model", 1), 255, "TNModelTrain: Failed to parse hyper param file " + f("bad.json")},
        {train("other.model", "gb.json", "w.model", 1), 255, "TNModelTrain: Failed to load model stencil"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(run(c.cmd, &err), c.status);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // A refused run must leave no output file behind, whether it stopped during setup or while
    // reading a model.
    for (const char* left : {"o1.vcf.gz", "o2.vcf.gz", "o3.vcf.gz", "o4.vcf.gz", "w.model", "v.model", "other.model"})
        EXPECT_FALSE(std::filesystem::exists(f(left))) << left;
}

}  // namespace
