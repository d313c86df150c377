/*
 * Checks the training of variant-scoring models, from parameter handling up to complete runs of
 * the driver. The plain tests call DNAModelTrain and ModelTrainer in process, on small files in a
 * temporary directory. The fixture tests generate a reference, calls and truth records once per
 * suite, then run the driver as a subprocess and inspect its exit status, its stderr and the row
 * and bundle files it leaves. Those tests share one directory, so a bundle trained by one of them
 * can serve another, and each output name has to be chosen with the others in mind. Without the
 * external tools the fixture tests are skipped, while the plain ones still run.
 */
#include "algo/vmodel/DNAModelTrain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/vmodel/Gbdt.h"
#include "algo/vmodel/ModelTrainer.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "algo/algo.h"
#include "base/Exception.h"
#include "support/TestSupport.h"

using testsupport::TempDir;
using json = nlohmann::json;

namespace {

// A final newline adds no empty element, so the size of the result equals the number of rows in a
// row file, and an empty text gives an empty vector. The row counts below rely on both.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Drops the header and returns the JSON body alone, which lets two bundles written at different
// moments be compared as text. An unreadable file gives an empty string, which then fails in
// json::parse or in the comparison at the caller.
std::string bundleText(const std::string& path) {
    std::string header, text;
    if (!readModelFile(path, header, text)) return "";
    return text;
}

TEST(DNAModelTrain, CompactJson) {
    // The input mixes what the compact form has to settle: keys come out in byte order (B before
    // a), 2.0 loses its fraction, 0.00001 becomes 1e-05, and the control character stays an
    // escape.
    const json j = json::parse(R"({"b":[1,2.0,0.05,0.00001,-3],"a":{"y":true,"x":null},"c":"q\"\u0001\n","B":1})");
    EXPECT_EQ(DNAModelTrain::compactJson(j),
              R"({"B":1,"a":{"x":null,"y":true},"b":[1,2,0.05,1e-05,-3],"c":"q\"\u0001\n"})");
    // The indices fit six files per variant type, with each split followed by its weights: 5 is
    // the third SNP split (4) plus one for the weights, and 8 is 6 + 2, the second INDEL split.
    EXPECT_EQ(DNAModelTrain::rowFileName("o", 0), "o.SNP.train");
    EXPECT_EQ(DNAModelTrain::rowFileName("o", 5), "o.SNP.test.weight");
    EXPECT_EQ(DNAModelTrain::rowFileName("o", 8), "o.INDEL.valid");
}

// The parameter sets of both models from the built-in table, the INDEL values and a hyper-parameter file.
TEST(DNAModelTrain, HyperParameters) {
    TempDir dir;
    const AlgoContext help = AlgoContext::help();
    testsupport::Args args({"DNAModelTrain"});
    // Constructing the algorithm under a help context may print to stderr; the capture keeps that
    // text out of the test log and out of the messages compared later.
    testing::internal::CaptureStderr();
    DNAModelTrain algo(help, args.argc(), args.argv());
    testing::internal::GetCapturedStderr();
    // The feature columns have to be configured before modelParams is called, because the
    // categorical positions are derived from them.
    algo.data.configure(20220301, {}, DNAModelData::defaultSnpFeatures(), DNAModelData::defaultIndelFeatures());
    // Top-level keys apply to both models and a block named after a variant type overrides them
    // for that type: INDEL ends with 800 trees although 500 stands at the top level, while SNP
    // keeps 500.
    testsupport::writeFile(dir.file("h.json"), R"({"num_trees": 500, "INDEL": {"num_trees": 800}, "max_depth": 3,
        "seed": 7, "learning_rate": 0.10, "other": [1, 2.0], "SNP": {"bagging_fraction": 0.5}})");
    algo.readHyperParams(dir.file("h.json"));
    // Values are stored as compact JSON text and not as numbers, hence "[1,2]" for a list and
    // "0.1" for 0.10. A JSON string would keep its quotes in the same way.
    EXPECT_EQ(algo.param.snpHyperParams["other"], "[1,2]");
    EXPECT_EQ(algo.param.indelHyperParams["learning_rate"], "0.1");
    std::map<std::string, std::string> dataset, snp, indel;
    algo.modelParams(0, dataset, snp);
    // The second modelParams call below reuses the same dataset map and replaces this entry, so
    // the SNP value has to be copied out first.
    std::string snpCategorical = dataset["categorical_feature"];
    algo.modelParams(1, dataset, indel);
    EXPECT_EQ(snp["num_trees"], "500");
    EXPECT_EQ(indel["num_trees"], "800");
    EXPECT_EQ(snp["max_depth"], "-1");  // not a user key
    EXPECT_EQ(indel["max_depth"], "7");
    // From here the values mix three sources: built-in ones that differ by type, such as reg_alpha
    // for INDEL, shared user keys such as seed, and the SNP block, whose bagging_fraction of 0.5
    // must not leak into the INDEL set.
    EXPECT_EQ(indel["reg_alpha"], "1.3");
    EXPECT_EQ(snp["reg_lambda"], "0.07");
    EXPECT_EQ(snp["seed"], "7");
    EXPECT_EQ(indel["seed"], "7");
    EXPECT_EQ(snp["bagging_fraction"], "0.5");
    EXPECT_EQ(indel["bagging_fraction"], "0.8");
    EXPECT_EQ(snp["num_threads"], "1");
    EXPECT_EQ(snp["early_stopping_round"], "1000");
    // A key that is not a known parameter is read and stored, as checked above, but does not reach
    // the model's parameters.
    EXPECT_EQ(snp.count("other"), 0u);
    // The map has been filled twice by now; the size shows that the second call replaced entries
    // and did not pile up new ones.
    EXPECT_EQ(dataset.size(), 6u);
    // Rebuilds the expected lists from the column flags: zero-based positions joined by commas, so
    // categorical columns at 2 and 5 would give "2,5". The positions count features and leave out
    // the label column of the row files.
    std::string expected[2];
    for (int t = 0; t < 2; ++t) {
        const auto& columns = t == 0 ? algo.data.snpColumns : algo.data.indelColumns;
        for (size_t p = 0; p < columns.size(); ++p)
            if (columns[p].categorical) expected[t] += (expected[t].empty() ? "" : ",") + std::to_string(p);
    }
    EXPECT_FALSE(expected[0].empty());
    EXPECT_EQ(snpCategorical, expected[0]);
    EXPECT_EQ(dataset["categorical_feature"], expected[1]);
    EXPECT_EQ(snp["categorical_feature"], expected[0]);

    // A hyper-parameter document and whether validation accepts it.
    struct Case {
        const char* json;
        bool valid;
    };
    // The cases sit on the edges of the ranges: learning_rate excludes 0 and includes 1,
    // bagging_freq may be 0 while num_leaves may not, and 2147483648 is one more than a 32-bit
    // signed integer holds. The seed and max_depth cases pass because validation does not object
    // to those values.
    const Case cases[] = {
        {R"({"learning_rate": 0})", false},  {R"({"learning_rate": 1.5})", false}, {R"({"learning_rate": 1})", true},
        {R"({"bagging_freq": 0})", true},    {R"({"num_leaves": 0})", false},      {R"({"num_trees": "500"})", false},
        {R"({"num_trees": 2147483648})", false}, {R"({"seed": "x"})", true},       {R"({"max_depth": 3})", true},
        {R"({"feature_fraction": 1e-9})", true}, {"{}", true},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        // Each case gets its own object, since values read from an earlier file would otherwise
        // stay in the parameter maps and could decide the result.
        DNAModelTrain a(help, args.argc(), args.argv());
        testing::internal::GetCapturedStderr();
        testsupport::writeFile(dir.file("c.json"), c.json);
        a.readHyperParams(dir.file("c.json"));
        // Validation reports in two ways: the offending key and value go to stderr, and the thrown
        // error carries a general message. Both are captured, and the stream is released before
        // anything is compared.
        testing::internal::CaptureStderr();
        const std::string error = testsupport::errorOf([&] { a.validateHyperParams(a.param.snpHyperParams); });
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error.empty(), c.valid) << c.json << ": " << error;
        if (!c.valid) {
            EXPECT_EQ(error, "DNAModelTrain: Please double check the hyperparameters defined in json file");
            // The prefix is 22 characters long; the rest of the line names the key and value,
            // which differ from case to case.
            EXPECT_EQ(printed.compare(0, 22, "DNAModelTrain: Invalid"), 0) << printed;
        }
    }
    testing::internal::CaptureStderr();
    DNAModelTrain a(help, args.argc(), args.argv());
    testing::internal::GetCapturedStderr();
    testsupport::writeFile(dir.file("c.json"), R"({"num_trees": "500"})");
    a.readHyperParams(dir.file("c.json"));
    testing::internal::CaptureStderr();
    testsupport::errorOf([&] { a.validateHyperParams(a.param.snpHyperParams); });
    // The quotes belong to the stored value, as the number was given as a JSON string. They show
    // the user why 500 was refused.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DNAModelTrain: Invalid num_trees value \"500\"\n");
    // The document breaks off after the colon. rfind with position 0 tests for a prefix, so the
    // parser's own wording after the file name stays free to change.
    testsupport::writeFile(dir.file("c.json"), "{\"num_trees\": ");
    EXPECT_EQ(testsupport::errorOf([&] { a.readHyperParams(dir.file("c.json")); })
                  .rfind("DNAModelTrain: Failed to parse hyper parameter file " + dir.file("c.json") + ": ", 0),
              0u);
    EXPECT_EQ(testsupport::errorOf([&] { a.readHyperParams(dir.file("none.json")); }),
              "DNAModelTrain: Hyper parameter file " + dir.file("none.json") + " is not readable");
}

// Rows of a four-class problem of two features: class k around 10k.
void writeRows(const TempDir& dir, const std::string& base, int n, const char* weight = "1") {
    std::string data, weights;
    for (int i = 0; i < n; ++i) {
        const int k = i % 4;
        // The label is the first column. The first feature spans 0-6, 10-16, 20-26 and 30-36 for
        // the four classes, so they never overlap, and the second feature is unrelated to the
        // class. Row 9 has k = 1 and reads "1,12,0".
        data += std::to_string(k) + "," + std::to_string(10 * k + i % 7) + "," + std::to_string(i % 3) + "\n";
        weights += std::string(weight) + "\n";
    }
    // The weight file holds one line per row in the same order; the trainer pairs them by position
    // and refuses a count that differs.
    testsupport::writeFile(dir.file(base), data);
    testsupport::writeFile(dir.file(base + ".weight"), weights);
}

TEST(DNAModelTrain, ModelTrainer) {
    TempDir dir;
    writeRows(dir, "t", 200);
    writeRows(dir, "v", 60);
    testsupport::writeFile(dir.file("e"), "");
    testsupport::writeFile(dir.file("e.weight"), "");
    // The order is fixed: training, validation and test rows, each followed by its weights. The
    // cases below replace entries by index, and the test split is empty here, which training must
    // accept.
    const std::vector<std::string> files = {dir.file("t"), dir.file("t.weight"), dir.file("v"),
                                            dir.file("v.weight"), dir.file("e"), dir.file("e.weight")};
    std::map<std::string, std::string> dataset = {{"header", "false"}, {"label_column", "0"}};
    std::map<std::string, std::string> params = {{"objective", "multiclass"},     {"num_class", "4"},
                                                 {"metric", "multi_logloss,multi_error"},
                                                 {"num_trees", "200"},            {"early_stopping_round", "3"},
                                                 {"min_data_in_leaf", "1"},       {"num_threads", "1"}};
    {
        // Scoped so that the trainer and the reloaded booster are gone before the failure cases
        // start.
        ModelTrainer t(params, dataset, files, 1);
        ASSERT_TRUE(t.train());
        // The rows are separable: the validation loss keeps falling for a while, then the stop rolls back.
        EXPECT_GT(t.iterations, 3);
        // Fewer than the 200 permitted rounds means that early stopping ended the training, which
        // the rollback check below depends on.
        EXPECT_LT(t.iterations, 200);
        const std::string text = t.modelText();
        ASSERT_FALSE(text.empty());
        // The text carries its terminating NUL as a real character. The same byte appears at the
        // end of the model strings in a bundle.
        EXPECT_EQ(text.back(), '\0');
        // The stop rolls back exactly the iterations without improvement.
        std::unique_ptr<GbdtBooster> loaded;
        int rounds = 0;
        ASSERT_EQ(GbdtBooster::loadModelFromString(text, &rounds, &loaded), 0) << gbdtLastError();
        // The counter includes the three rounds that brought no improvement, while the saved model
        // leaves them out: a run that stops after 53 iterations would reload as 50.
        EXPECT_EQ(rounds, t.iterations - 3);
        // A second trainer with the same input has to give the same bytes, because the bundle
        // comparisons in the driver tests build on that.
        ModelTrainer again(params, dataset, files, 1);
        again.train();
        EXPECT_EQ(again.modelText(), text);
    }
    // Without training rows there is no model.
    std::vector<std::string> none = files;
    // Rows and weights are emptied together; otherwise the counts would disagree and the weight
    // check could fail first. Missing rows are reported by a false return and an empty text, not
    // by an exception.
    none[0] = dir.file("e"), none[1] = dir.file("e.weight");
    ModelTrainer empty(params, dataset, none, 1);
    EXPECT_FALSE(empty.train());
    EXPECT_EQ(empty.modelText(), "");

    // Takes both arguments by value, so a case cannot disturb the shared maps. Returns the message
    // of a RuntimeError or an empty string when nothing is thrown; an exception of another type
    // would escape and fail the test.
    auto error = [&](std::map<std::string, std::string> p, std::vector<std::string> f) {
        try {
            ModelTrainer t(p, dataset, f, 1);
            t.train();
        } catch (const RuntimeError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    std::map<std::string, std::string> noTrees = params;
    noTrees.erase("num_trees");
    EXPECT_EQ(error(noTrees, files), "Model Training: Hyperparameters are missing");
    // Two weights against 200 rows: the file itself reads well, and the error comes when the
    // weights are attached to the data set.
    testsupport::writeFile(dir.file("short.weight"), "1\n1\n");
    std::vector<std::string> shortWeights = files;
    shortWeights[1] = dir.file("short.weight");
    EXPECT_EQ(error(params, shortWeights), "Model Training: Setting weights for training");
    std::vector<std::string> missing = files;
    // Index 3 is the weight file of the validation rows, so a missing file is noticed there too
    // and not just for the training rows.
    missing[3] = dir.file("nope");
    EXPECT_EQ(error(params, missing), "Model Training: Error loading weights");
    std::map<std::string, std::string> badSeed = params;
    // The value is the JSON text of a string, quotes included. validateHyperParams lets such a
    // seed pass, as tested above, so the refusal comes later, when the model is initialised.
    badSeed["seed"] = "\"x\"";
    EXPECT_EQ(error(badSeed, files), "Model Training: Model Initialization.");

    std::vector<float> w;
    // A line that is not a number reads as 0 and keeps its place, while an empty line ends the
    // reading, so the 7 behind it is not picked up.
    testsupport::writeFile(dir.file("w"), "0.5\n2\nx\n\n7\n");
    readWeights(dir.file("w"), w);
    EXPECT_EQ(w, (std::vector<float>{0.5f, 2.f, 0.f}));
    w.clear();
    // The last line counts even without a newline. The vector was cleared first, so the outcome
    // does not depend on whether reading appends.
    testsupport::writeFile(dir.file("w"), "1\n3");
    readWeights(dir.file("w"), w);
    EXPECT_EQ(w, (std::vector<float>{1.f, 3.f}));
}

// DNAModelTrain through the driver: two contigs of 60 kb, one call every 97 to 297 bases, labelled both
// ways (INFO LABEL, and a truth comparison VCF with BD=TP/FP).
class DNAModelTrainAlgo : public ::testing::Test {
protected:
    // Runs once before the first fixture test and builds the shared input. ok becomes true only if
    // the tools exist and the indexing commands succeed; the early return leaves it false, and
    // SetUp then skips each test.
    static void SetUpTestSuite() {
        dir = new TempDir();
        ok = testsupport::haveTool("bgzip") && testsupport::haveTool("tabix") && testsupport::haveTool("samtools");
        if (!ok) return;
        const std::string contigs = "##contig=<ID=c1,length=60000>\n##contig=<ID=c2,length=60000>\n";
        std::string fa,
            vcf = "##fileformat=VCFv4.2\n##TessarinModelID=M1\n"
                  "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                  "##INFO=<ID=LABEL,Number=1,Type=Integer,Description=\"Label\">\n"
                  "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                  "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
                  "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Quality\">\n"
                  "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n" +
                  contigs + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n",
            truth = "##fileformat=VCFv4.2\n"
                    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                    "##FORMAT=<ID=BD,Number=1,Type=String,Description=\"Decision\">\n" +
                    contigs + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTRUTH\tQUERY\n";
        // A fixed linear congruential generator makes the data identical in every run. The shift
        // drops the low bits, whose periods are short. The values depend on the order of the
        // draws: one added or removed call to next changes all sequence and calls after it.
        unsigned state = 11;
        auto next = [&]() { return (state = state * 1103515245u + 12345u) >> 8; };
        for (const char* contig : {"c1", "c2"}) {
            fa += std::string(">") + contig + "\n";
            std::string seq;
            for (int i = 0; i < 60000; ++i) seq += "ACGT"[next() % 4];
            for (size_t i = 0; i < seq.size(); i += 60) fa += seq.substr(i, 60) + "\n";
            // POS counts from 1 and the sequence string from 0, hence the -1 when the reference
            // base is read. Starting at 50 and ending before 59900 leaves some sequence on both
            // sides of each call.
            for (int pos = 50; pos < 59900; pos += 97 + (int)(next() % 200)) {
                const char ref = seq[(size_t)pos - 1];
                const bool indel = next() % 4 == 0;
                // About a quarter of the calls insert a T after the reference base, such as G to
                // GT. For the others C replaces A and A replaces everything else, so ALT can never
                // equal REF.
                const std::string alt = indel ? std::string(1, ref) + "T" : std::string(1, ref == 'A' ? 'C' : 'A');
                const int label = (int)(next() % 3);
                const bool noisy = next() % 8 == 0;  // some calls look like another class
                // Annotations follow look, whereas the genotype and the label follow label. A
                // noisy call may draw its own class again, so about 1/8 * 2/3, or one call in
                // twelve, looks like another class.
                const int look = noisy ? (int)(next() % 3) : label;
                // Classes 0 and 1 share the genotype 0/1, so the genotype alone does not give away
                // a false call.
                const std::string gt = label == 2 ? "1/1" : "0/1";
                const int depth = 10 + (int)(next() % 30);
                // With a depth of 24 the three classes get 3, 12 and 23 alternate reads. This, the
                // quality ranges 0-29 and 30-329, and the PL order are the signals a model can
                // learn from.
                const int altDepth = look == 0 ? depth / 8 : look == 1 ? depth / 2 : depth - 1;
                const int qual = look == 0 ? (int)(next() % 30) : 30 + (int)(next() % 300);
                // The zero marks the likeliest genotype: the last entry, homozygous alternate, for
                // look 2, and the middle one, heterozygous, for the other two.
                const std::string pl = look == 2 ? std::to_string(qual) + ",40,0" : "40,0," + std::to_string(qual);
                const std::string site = std::string(contig) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt;
                vcf += site + "\t" + std::to_string(qual) + "\t.\tDP=" + std::to_string(depth) + ";LABEL=" +
                       std::to_string(label) + "\tGT:AD:GQ:PL\t" + gt + ":" + std::to_string(depth - altDepth) +
                       "," + std::to_string(altDepth) + ":" + std::to_string(qual / 3) + ":" + pl + "\n";
                // The truth record expresses the same label in the other notation: class 0 has the
                // truth genotype 0/0 and the decision FP, classes 1 and 2 repeat the call's
                // genotype with TP. Label mode and truth mode can therefore be held against each
                // other.
                truth += site + "\t.\t.\t.\tGT:BD\t" + (label == 0 ? "0/0:.\t.:FP" : gt + ":.\t" + gt + ":TP") +
                         "\n";
            }
        }
        testsupport::writeFile(dir->file("ref.fa"), fa);
        testsupport::writeFile(dir->file("train.vcf"), vcf);
        testsupport::writeFile(dir->file("truth.vcf"), truth);
        std::string unlabelled = vcf;
        // Eight characters are the seven of the tag plus its one-digit label. The header
        // declaration has no semicolon before LABEL and stays in place, so the file declares the
        // field but no record carries it.
        for (size_t p; (p = unlabelled.find(";LABEL=")) != std::string::npos;) unlabelled.erase(p, 8);
        testsupport::writeFile(dir->file("nolabel.vcf"), unlabelled);
        stencil("stencil.model", {{"model_ID", "M1"}, {"algo_name", "Germvane"}, {"algo_param", "--x 1"},
                                  {"model_params", {{"mirror", "2"}}}, {"model_version", 20220301}});
        // Few trees and a short stopping round keep the many training runs of the suite quick.
        testsupport::writeFile(dir->file("hyper.json"), R"({"num_trees": 40, "early_stopping_round": 5})");
        // The exit inside the loop turns a failure for one file into a failure of the whole
        // command; without it the status of the last file would hide the earlier ones.
        ok = testsupport::runCommand("cd " + dir->path() +
                                     " && samtools faidx ref.fa && for f in train truth nolabel; do bgzip -c $f.vcf >"
                                     " $f.vcf.gz && tabix -p vcf $f.vcf.gz || exit 1; done") == 0;
    }
    // The directory has to outlive all tests of the suite, as they share its files, so it is
    // deleted here and not in a per-test TearDown.
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        if (!ok) GTEST_SKIP() << "bgzip, tabix or samtools missing";
    }
    // Writes a model file with a minimal header; the tests vary the JSON to describe a bundle
    // before training.
    static void stencil(const std::string& name, const json& j) {
        writeModelFile(dir->file(name), "##Created\n", j.dump());
    }
    static std::string f(const std::string& name) { return dir->file(name); }
    static std::string driver() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }
    // Returns the exit status and, on request, the stderr text. The order of the redirections
    // matters: stderr is first sent to the captured output, then stdout is discarded; reversed,
    // both would be lost. The parentheses apply this to a whole chain such as cd followed by the
    // driver.
    static int run(const std::string& cmd, std::string* err = nullptr) {
        std::string out;
        const int rc = testsupport::runCommand("(" + cmd + ") 2>&1 >/dev/null", &out);
        if (err) *err = out;
        return rc;
    }
    // A training run: thread count, then options and output.
    static std::string train(int threads, const std::string& rest, const std::string& driverOptions = "") {
        // The position of -t decides its meaning: before --algo it is the driver's thread count,
        // after it the truth file. driverOptions is appended directly to the number and must
        // therefore begin with a space.
        return driver() + " -r " + f("ref.fa") + " -t " + std::to_string(threads) + driverOptions +
               " --algo DNAModelTrain -m " + f("stencil.model") + " -h " + f("hyper.json") + " " + rest;
    }
    static bool exists(const std::string& name) { return std::filesystem::exists(f(name)); }
    // Shared by all tests of the suite; valid from SetUpTestSuite to TearDownTestSuite.
    static TempDir* dir;
    static bool ok;
};

TempDir* DNAModelTrainAlgo::dir = nullptr;
bool DNAModelTrainAlgo::ok = false;

TEST_F(DNAModelTrainAlgo, TrainsABundleThatApplies) {
    std::string err;
    // With --out_mat 2 the row files stay beside the output and the bundle is written too, so one
    // run yields both for the checks below.
    ASSERT_EQ(run(train(2, "-v " + f("train.vcf.gz") + " --holdout c2 --out_mat 2 " + f("a.model")), &err), 0)
        << err;
    const std::string text = bundleText(f("a.model"));
    const json j = json::parse(text);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"INDEL_features", "INDEL_model", "SNP_features", "SNP_model",
                                              "algo_name", "algo_param", "model_ID", "model_params",
                                              "model_version"}));
    // No blank follows a colon anywhere in the body, which shows that the compact writer produced
    // it.
    EXPECT_EQ(text.find(": "), std::string::npos);
    EXPECT_EQ(j["SNP_model"].get<std::string>().back(), '\0');
    EXPECT_EQ(j["INDEL_model"].get<std::string>().back(), '\0');
    // These entries come from the stencil and must pass through training unchanged, the numeric
    // version included.
    EXPECT_EQ(j["algo_param"], "--x 1");
    EXPECT_EQ(j["model_params"], json({{"mirror", "2"}}));
    EXPECT_EQ(j["model_version"], 20220301);
    EXPECT_EQ(j["SNP_features"].size(), 71u);
    EXPECT_EQ(j["INDEL_features"].size(), 74u);
    std::string header, body;
    readModelFile(f("a.model"), header, body);
    // Only the fixed start (13 characters) and end (17 characters) of the header are compared;
    // what stands between them may differ from run to run.
    EXPECT_EQ(header.compare(0, 13, "##Created on "), 0) << header;
    EXPECT_EQ(header.substr(header.size() - 17), " by Tessarin Inc\n");

    // The rows: every labelled call once, c2's in the test split, c1's split by position.
    std::string vcf = testsupport::readFile(f("train.vcf"));
    size_t c1Train = 0, c1Valid = 0, c2 = 0;
    for (const std::string& l : lines(vcf)) {
        if (l[0] == '#') continue;
        // The text after "c1" and the tab starts with POS; less one it is the zero-based position.
        // Its remainder by 100 picks the split: POS 180 gives 79 and trains, POS 181 gives 80 and
        // validates.
        const long pos = std::stol(l.substr(3)) - 1;
        if (l[1] == '2')
            ++c2;
        else
            (pos % 100 < 80 ? c1Train : c1Valid)++;
    }
    // Adds the SNP and INDEL files, since the tally taken from the VCF does not tell the two types
    // apart.
    auto count = [&](const std::string& suffix) {
        return lines(testsupport::readFile(f("a.model.SNP" + suffix))).size() +
               lines(testsupport::readFile(f("a.model.INDEL" + suffix))).size();
    };
    EXPECT_EQ(count(".train"), c1Train);
    EXPECT_EQ(count(".valid"), c1Valid);
    EXPECT_EQ(count(".test"), c2);
    EXPECT_EQ(count(".test.weight"), c2);
    const std::vector<std::string> snp = lines(testsupport::readFile(f("a.model.SNP.train")));
    ASSERT_FALSE(snp.empty());
    // 71 commas separate 72 fields: the label and the 71 SNP features listed in the bundle.
    EXPECT_EQ(std::count(snp[0].begin(), snp[0].end(), ','), 71) << snp[0];
    // Without -w each row has weight 1.
    EXPECT_EQ(lines(testsupport::readFile(f("a.model.SNP.train.weight")))[0], "1");

    // The same run writes the same bundle; the rows depend neither on the thread count nor on the pieces and
    // steps (a step shorter than the 1 kb context, pieces no multiple of it: records parsed for one step's
    // window serve the next ones).
    ASSERT_EQ(run(train(2, "-v " + f("train.vcf.gz") + " --holdout c2 --out_mat 2 " + f("b.model")), &err), 0)
        << err;
    // Compares the body without its header, so the check covers the features and both model texts.
    EXPECT_EQ(bundleText(f("b.model")), text);
    for (const char* pieces : {"7000/1000", "2500/300"}) {
        ASSERT_EQ(run(train(5, "-v " + f("train.vcf.gz") + " --holdout c2 --out_mat 1 " + f("c.model"),
                            std::string(" --traverse_param ") + pieces),
                      &err),
                  0)
            << err;
        // --out_mat 1 ends after the rows, so no bundle may appear.
        EXPECT_FALSE(exists("c.model"));
        for (int k = 0; k < DNAModelTrain::kRowFiles; ++k)
            EXPECT_EQ(testsupport::readFile(DNAModelTrain::rowFileName(f("c.model"), k)),
                      testsupport::readFile(DNAModelTrain::rowFileName(f("a.model"), k)))
                << pieces << " " << k;
    }

    // The bundle scores the calls it was trained on, and scores them mostly as labelled.
    ASSERT_EQ(run(driver() + " -r " + f("ref.fa") + " --algo DNAModelApply -m " + f("a.model") + " -v " +
                      f("train.vcf.gz") + " " + f("scored.vcf")),
              0);
    // A call agrees if it is rejected exactly when its label is 0; classes 1 and 2 are not told
    // apart here. Since some calls were made to look like another class, full agreement cannot be
    // expected and three quarters is the bar.
    int agree = 0, total = 0;
    for (const std::string& l : lines(testsupport::readFile(f("scored.vcf")))) {
        if (l[0] == '#') continue;
        ++total;
        const bool rejected = l.find("MLrejected") != std::string::npos;
        agree += rejected == (l.find("LABEL=0") != std::string::npos);
    }
    // Calls lie about 197 bases apart on average, roughly 600 over both contigs. The bound makes
    // sure the ratio below does not rest on a nearly empty output.
    EXPECT_GT(total, 300);
    EXPECT_GT(agree, total * 3 / 4) << agree << " of " << total;
}

TEST_F(DNAModelTrainAlgo, TruthModeGivesTheRowsOfLabelMode) {
    std::string err;
    ASSERT_EQ(run(train(3, "-v " + f("train.vcf.gz") + " --out_mat 1 " + f("l.model")), &err), 0) << err;
    ASSERT_EQ(run(train(3, "-v " + f("nolabel.vcf.gz") + " -t " + f("truth.vcf.gz") + " --out_mat 1 " + f("t.model")),
                  &err),
              0)
        << err;
    EXPECT_FALSE(exists("l.model"));
    for (int k = 0; k < DNAModelTrain::kRowFiles; ++k)
        EXPECT_EQ(testsupport::readFile(DNAModelTrain::rowFileName(f("t.model"), k)),
                  testsupport::readFile(DNAModelTrain::rowFileName(f("l.model"), k)))
            << k;
    // Without --holdout no contig goes to the test split, so its rows are empty, while validation
    // rows still come from the positions.
    EXPECT_FALSE(testsupport::readFile(f("l.model.INDEL.valid")).empty());
    EXPECT_TRUE(testsupport::readFile(f("l.model.INDEL.test")).empty());

    // Temporary rows: none beside the output, and the bundle written.
    ASSERT_EQ(run(train(2, "-v " + f("train.vcf.gz") + " -w 0.5 --out_mat false " + f("z.model")), &err), 0) << err;
    EXPECT_TRUE(exists("z.model"));
    EXPECT_FALSE(exists("z.model.SNP.train"));
}

// Small hand-written calls pin down the label of each row. All positions are a multiple of 1000
// plus 1, so the zero-based remainder by 100 is 0 and every row lands in the training split, the
// one read here.
TEST_F(DNAModelTrainAlgo, TruthLabels) {
    const std::string head = "##fileformat=VCFv4.2\n##TessarinModelID=M1\n"
                             "##contig=<ID=c1,length=60000>\n##contig=<ID=c2,length=60000>\n"
                             "##INFO=<ID=LABEL,Number=1,Type=Integer,Description=\"Label\">\n"
                             "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                             "##FORMAT=<ID=BD,Number=1,Type=String,Description=\"Decision\">\n";
    struct Case {
        int pos;
        const char* call;   // REF ALT GT
        const char* truth;  // REF ALT TRUTH-GT BD, or null
    };
    // The label follows the truth genotype of the matched allele and not the decision alone: the
    // calls at 13001 and 15001 are marked FP and still get 1 and 2. At 13001 the alleles match
    // after the shared final G is dropped, which turns ACTG/AG into ACT/A.
    const Case cases[] = {
        {1001, "A C 0/1", "A C 0/1 TP"},           // SNP 1
        {3001, "A C 1/1", "A C 1/1 TP"},           // SNP 2
        {5001, "A C,G 1/2", "A C,G 1/2 TP"},       // SNP 3, mirror 3
        {7001, "A C 0/1", "A C 0/0 FP"},           // SNP 0
        {9001, "A C 0/1", "A G 0/1 FP"},           // unmatched truth allele: no row
        {11001, "A C 0/1", nullptr},               // no truth: no row
        {13001, "ACTG AG 0/1", "ACT A 0/1 FP"},    // INDEL 1
        {15001, "A C,G 1/2", "A C 1/1 FP"},        // SNP 2, mirror 0
    };
    std::string calls = head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n",
                truth = head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTRUTH\tQUERY\n";
    for (const Case& c : cases) {
        std::istringstream a(c.call);
        std::string ref, alt, gt, bd;
        a >> ref >> alt >> gt;
        calls += "c1\t" + std::to_string(c.pos) + "\t.\t" + ref + "\t" + alt + "\t50\t.\t.\tGT\t" + gt + "\n";
        // The call has been added already; leaving out the truth record is what makes this the
        // case without truth.
        if (!c.truth) continue;
        std::istringstream t(c.truth);
        t >> ref >> alt >> gt >> bd;
        truth += "c1\t" + std::to_string(c.pos) + "\t.\t" + ref + "\t" + alt + "\t.\t.\t.\tGT:BD\t" + gt + ":.\t.:" +
                 bd + "\n";
    }
    // Label mode on the same positions: absent, empty and negative labels write nothing.
    std::string labelled = head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
    // Each entry is the whole INFO column of one record. The last has a blank after the digit and
    // still counts as 2, so the rows kept are 1, 0 and 2.
    const char* infos[] = {"LABEL=1", ".", "LABEL", "LABEL=-2", "LABEL=0", "LABEL=2 "};
    for (int i = 0; i < 6; ++i)
        labelled += "c1\t" + std::to_string(1001 + 2000 * i) + "\t.\tA\tC\t50\t.\t" + infos[i] + "\tGT\t0/1\n";
    testsupport::writeFile(f("cases.vcf"), calls);
    testsupport::writeFile(f("cases.truth.vcf"), truth);
    testsupport::writeFile(f("cases.label.vcf"), labelled);
    ASSERT_EQ(testsupport::runCommand("cd " + dir->path() + " && for f in cases cases.truth cases.label; do"
                                      " bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz || exit 1; done"),
              0);
    std::string err;
    const std::string truthRun = "-v " + f("cases.vcf.gz") + " -t " + f("cases.truth.vcf.gz") + " --out_mat 1 ";
    ASSERT_EQ(run(train(2, truthRun + f("tl")), &err), 0) << err;
    // Joins the first column of all rows in file order, each followed by a space, so one string
    // checks labels, order and number of rows.
    auto labels = [&](const std::string& path) {
        std::string out;
        for (const std::string& l : lines(testsupport::readFile(path))) out += l.substr(0, l.find(',')) + " ";
        return out;
    };
    // Read by position: 1 and 2 from the first two calls, 3 3 from the call with two alternate
    // alleles and its mirrored row, 0 from 7001, then 2 and its mirrored 0 from 15001. The calls
    // at 9001 and 11001 leave no trace.
    EXPECT_EQ(labels(f("tl.SNP.train")), "1 2 3 3 0 2 0 ");
    EXPECT_EQ(labels(f("tl.INDEL.train")), "1 ");
    ASSERT_EQ(run(train(2, "-v " + f("cases.label.vcf.gz") + " --out_mat 1 " + f("ll")), &err), 0) << err;
    EXPECT_EQ(labels(f("ll.SNP.train")), "1 0 2 ");

    // A stencil's feature lists (and not its models) carry over; rows hold the label and those columns.
    stencil("features.model", {{"model_ID", "M1"}, {"algo_name", "Germvane"}, {"algo_param", ""},
                               {"model_version", 20220301}, {"SNP_features", {"QUAL", "DP", "MQ"}},
                               {"INDEL_features", {"QUAL"}}, {"SNP_model", "old"}, {"INDEL_model", "old"}});
    // Spelled out because train() always names the default stencil.
    const std::string withFeatures = driver() + " -r " + f("ref.fa") + " -t 2 --algo DNAModelTrain -m " +
                                     f("features.model") + " -h " + f("hyper.json") + " -v " + f("train.vcf.gz");
    ASSERT_EQ(run(withFeatures + " --out_mat 2 " + f("fm")), 0);
    const std::vector<std::string> rows = lines(testsupport::readFile(f("fm.SNP.train")));
    ASSERT_FALSE(rows.empty());
    // Three commas: the label and the three columns chosen by the stencil, in place of the default
    // set.
    EXPECT_EQ(std::count(rows[0].begin(), rows[0].end(), ','), 3) << rows[0];
    const json b = json::parse(bundleText(f("fm")));
    EXPECT_EQ(b["SNP_features"], json({"QUAL", "DP", "MQ"}));
    EXPECT_EQ(b["INDEL_features"], json({"QUAL"}));
    EXPECT_NE(b["SNP_model"], "old");
    EXPECT_NE(b["INDEL_model"], "old");
}

TEST_F(DNAModelTrainAlgo, BuildsABundleFromAParameterFile) {
    std::string err;
    // Uses the bundle of the first fixture test if it is there and trains one otherwise, so this
    // test also works when run alone or in another order.
    if (!exists("a.model"))
        ASSERT_EQ(run(train(2, "-v " + f("train.vcf.gz") + " --holdout c2 " + f("a.model")), &err), 0) << err;
    const json trained = json::parse(bundleText(f("a.model")));
    // Unlike the feature lists, the models are given in the parameter file as paths, so their
    // texts, trailing NUL included, are first written to files of their own.
    testsupport::writeFile(f("snp.txt"), trained["SNP_model"].get<std::string>());
    testsupport::writeFile(f("indel.txt"), trained["INDEL_model"].get<std::string>());
    json p = {{"model_ID", "M1"},
              {"algo_name", "Germvane"},
              {"algo_param", "--x 1"},
              {"model_params", {{"mirror", "2"}}},
              {"SNP_features", trained["SNP_features"]},
              {"INDEL_features", trained["INDEL_features"]},
              {"SNP_model", f("snp.txt")},
              {"INDEL_model", f("indel.txt")}};
    testsupport::writeFile(f("param.json"), p.dump());
    // Building from -p needs neither reference nor calls. The parameter file names no
    // model_version, yet the result must equal the trained bundle, so the builder has to supply
    // the version itself.
    ASSERT_EQ(run(driver() + " --algo DNAModelTrain -p " + f("param.json") + " " + f("built.model"), &err), 0) << err;
    EXPECT_EQ(bundleText(f("built.model")), bundleText(f("a.model")));
    const std::string apply = " --algo DNAModelApply -v " + f("train.vcf.gz") + " -m ";
    ASSERT_EQ(run(driver() + " -r " + f("ref.fa") + apply + f("built.model") + " " + f("b1.vcf")), 0);
    ASSERT_EQ(run(driver() + " -r " + f("ref.fa") + apply + f("a.model") + " " + f("b2.vcf")), 0);
    // Leaves out the command line recorded in the VCF header, which differs because the model and
    // output paths do. All other header lines and every record must match.
    auto body = [&](const std::string& path) {
        std::string out;
        for (const std::string& l : lines(testsupport::readFile(path)))
            if (l.rfind("##TessarinCommandLine", 0) != 0) out += l + "\n";
        return out;
    };
    EXPECT_EQ(body(f("b1.vcf")), body(f("b2.vcf")));
}

TEST_F(DNAModelTrainAlgo, Refusals) {
    stencil("other.model", {{"model_ID", "M2"}, {"algo_name", "Germvane"}, {"algo_param", ""},
                            {"model_version", 20220301}});
    // Versions one below and one above the accepted 20220301 mark both sides of the check; a
    // missing version is treated like an old one.
    stencil("old.model", {{"model_ID", ""}, {"algo_name", "Germvane"}, {"algo_param", ""},
                          {"model_version", 20220300}});
    stencil("new.model", {{"model_ID", ""}, {"algo_name", "Germvane"}, {"algo_param", ""},
                          {"model_version", 20220302}});
    // The number 1 stands where a string is expected, so the JSON library's type error is what
    // reaches the user.
    stencil("badparams.model", {{"model_ID", ""}, {"algo_name", "Germvane"}, {"algo_param", ""},
                                {"model_params", {{"mirror", 1}}}, {"model_version", 20220301}});
    stencil("noversion.model", {{"model_ID", ""}, {"algo_name", "Germvane"}, {"algo_param", ""}});
    stencil("float.model", {{"model_ID", ""}, {"algo_name", "Germvane"}, {"algo_param", ""},
                            {"model_version", 20220301.0}});
    // A haploid call set without LABEL declaration or model identifier, and an empty one.
    testsupport::writeFile(f("hap.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=c1,length=60000>\n"
                                         "##contig=<ID=c2,length=60000>\n"
                                         "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                                         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n"
                                         "c1\t100\t.\tA\tC\t50\t.\t.\tGT\t1\n");
    testsupport::writeFile(f("empty.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=c1,length=60000>\n"
                                           "##contig=<ID=c2,length=60000>\n"
                                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n");
    ASSERT_EQ(testsupport::runCommand("cd " + dir->path() + " && for f in hap empty; do bgzip -f $f.vcf && tabix -p vcf"
                                      " $f.vcf.gz || exit 1; done"),
              0);
    testsupport::writeFile(f("h-string.json"), R"({"num_trees": "500"})");
    testsupport::writeFile(f("h-rate.json"), R"({"learning_rate": 0, "SNP": {"bagging_freq": 0}})");
    testsupport::writeFile(f("h-array.json"), R"({"SNP": [1, 2]})");
    testsupport::writeFile(f("nokey.json"), R"({"model_ID": "M1", "algo_name": "Germvane"})");
    testsupport::writeFile(f("nofile.json"), R"({"model_ID": "", "algo_name": "Germvane", "algo_param": "",
                                                 "SNP_model": ")" + f("missing.txt") + "\"}");
    const std::string v = " -v " + f("train.vcf.gz");
    const std::string base = driver() + " -r " + f("ref.fa") + " --algo DNAModelTrain -h " + f("hyper.json");
    const std::string m = " -m " + f("stencil.model");
    // A command, its exit status and a piece of text its stderr has to contain.
    struct Case {
        std::string cmd;
        int status;
        std::string message;
    };
    // Each command differs from a working one in what its message names. The weight 1e-50 is
    // positive but too small for a float and is refused like 0. The haploid case expects several
    // complaints in one run, so input checks must collect their findings before they give up.
    const Case cases[] = {
        {base + " -m " + f("other.model") + v + " x.model", 1,
         "DNAModelTrain: The Model ID does not match. Please check your VCF input. " + f("train.vcf.gz")},
        {base + m + v + " --out_mat 3 x.model", 1, "DNAModelTrain: Invalid out_mat value"},
        {base + m + v + " --out_mat 1x x.model", 1, "DNAModelTrain: Invalid out_mat value"},
        {base + m + v + " -w 0 x.model", 1, "DNAModelTrain: Invalid weights input, weight must be positive"},
        {base + m + v + " -w 1e-50 x.model", 1, "DNAModelTrain: Invalid weights input, weight must be positive"},
        {base + m + v + " -w 2x x.model", 1, "DNAModelTrain: Invalid weights input, only numbers are allowed"},
        {base + m + v + v + " -w 1 x.model", 1,
         "DNAModelTrain: Number of weights does not match number of training VCF files."},
        {base + m + v + v + " -t " + f("truth.vcf.gz") + " x.model", 1,
         "DNAModelTrain: Number of truth VCF files does not match number of training VCF files."},
        {base + m + v, 1, "DNAModelTrain: Missing output file"},
        {base + m + v + " x.model y.model", 1, "DNAModelTrain: Extra argument after output"},
        {base + " -m " + f("old.model") + v + " x.model", 255,
         "DNAModelTrain: Model with version older than 20220301 is no longer supported"},
        {base + " -m " + f("noversion.model") + v + " x.model", 255,
         "DNAModelTrain: Model with version older than 20220301 is no longer supported"},
        {base + m + " -v " + f("hap.vcf.gz") + " -t " + f("truth.vcf.gz") + " x.model", 1,
         "DNAModelTrain: annotation INFO/LABEL is required for vcf " + f("hap.vcf.gz") +
             " with ploidy 1\nDNAModelTrain: truth files not supported for ploidy 1\nDNAModelTrain: The Germvane "
             "output VCF " + f("hap.vcf.gz") + " does not contain a model ID. Please include the model file when "
             "running Germvane.\nDNAModelTrain: Invalid input files"},
        {base + " -m " + f("new.model") + v + " x.model", 255,
         "DNAModelTrain: The model file " + f("new.model") + " version 20220302 is not supported"},
        {base + " -m " + f("badparams.model") + v + " x.model", 255, "type must be string, but is number"},
        {base + v + " x.model", 255, "DNAModelTrain: Failed to load model file "},
        {base + m + " -t " + f("train.vcf.gz") + v + " x.model", 1,
         "DNAModelTrain: Truth vcf " + f("train.vcf.gz") + " has other than 2 samples"},
        {driver() + " -r " + f("ref.fa") + " --algo DNAModelTrain" + m + v + " x.model", 255,
         "DNAModelTrain: Hyper parameter file  is not readable"},
        {driver() + " -r " + f("ref.fa") + " --algo DNAModelTrain -h " + f("h-string.json") + m + v + " x.model", 1,
         "DNAModelTrain: Invalid num_trees value \"500\"\nDNAModelTrain: Please double check the hyperparameters "
         "defined in json file"},
        {driver() + " -r " + f("ref.fa") + " --algo DNAModelTrain -h " + f("h-rate.json") + m + v + " x.model", 1,
         "DNAModelTrain: Invalid learning_rate value 0\nDNAModelTrain: Please double check"},
        {driver() + " -r " + f("ref.fa") + " --algo DNAModelTrain -h " + f("h-array.json") + m + v + " x.model",
         255, "cannot use key() for non-object iterators"},
        {driver() + " -r " + f("ref.fa") + " --shard c1 --algo DNAModelTrain -h " + f("hyper.json") + m + v +
             " x.model",
         255, "does not support"},
        {driver() + " --algo DNAModelTrain -p " + f("nokey.json") + " x.model", 255, "\"algo_param\""},
        {driver() + " --algo DNAModelTrain -p " + f("nofile.json") + " x.model", 255,
         "Failed to read model file " + f("missing.txt")},
        {driver() + " --algo DNAModelTrain -p " + f("none.json") + " x.model", 255,
         "DNAModelTrain: Missing parameter file " + f("none.json")},
    };
    for (const Case& c : cases) {
        std::string err;
        // Changing into the directory first makes the relative x.model land where exists() looks
        // for it.
        const int rc = run("cd " + dir->path() + " && " + c.cmd, &err);
        EXPECT_EQ(rc, c.status) << c.cmd << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.cmd << "\n" << err;
        // A refused run must leave no bundle behind. All cases share this name, so a leftover
        // would also fail the cases after it.
        EXPECT_FALSE(exists("x.model")) << c.cmd;
    }
    // A stencil of version 20220301.0 passes, and so does a call set without records (which trains nothing).
    std::string err;
    EXPECT_EQ(run(base + " -m " + f("float.model") + " -v " + f("empty.vcf.gz") + " --out_mat 1 " + f("e.model"), &err),
              0)
        << err;
    EXPECT_TRUE(exists("e.model.SNP.train"));
    // The same input without --out_mat 1 goes on to training, where the lack of rows becomes an
    // error and no bundle is written.
    EXPECT_EQ(run(base + " -m " + f("float.model") + " -v " + f("empty.vcf.gz") + " " + f("e.model"), &err), 255);
    EXPECT_NE(err.find("Model Training: empty data"), std::string::npos) << err;
    EXPECT_FALSE(exists("e.model"));
    // A model text that the layer refuses: the bundle is built (the builder does not look), the scoring refuses it.
    testsupport::writeFile(f("junk.txt"), "{\"learner\":");
    testsupport::writeFile(f("junk.json"), R"({"model_ID": "M1", "algo_name": "Germvane", "algo_param": "",
                                               "SNP_model": ")" + f("junk.txt") + "\"}");
    ASSERT_EQ(run(driver() + " --algo DNAModelTrain -p " + f("junk.json") + " " + f("junk.model")), 0);
    EXPECT_EQ(run(driver() + " -r " + f("ref.fa") + " --algo DNAModelApply -m " + f("junk.model") + " -v " +
                      f("train.vcf.gz") + " " + f("junk.vcf"),
                  &err),
              1);
    EXPECT_NE(err.find("its SNP model cannot be loaded"), std::string::npos) << err;
    // The model is refused before scoring leaves an output file.
    EXPECT_FALSE(exists("junk.vcf"));
}

TEST_F(DNAModelTrainAlgo, Help) {
    std::string err;
    run(driver() + " --help algo DNAModelTrain", &err);
    for (const char* o : {"--truth", "--vcf", "--model", "--weight", "--hyper_param", "--holdout"})
        EXPECT_NE(err.find(o), std::string::npos) << o << "\n" << err;
    // --param and --out_mat work but are not shown in the help. The search does not trip over
    // --hyper_param, where an underscore and not two dashes precedes "param".
    EXPECT_EQ(err.find("--param"), std::string::npos) << err;
    EXPECT_EQ(err.find("--out_mat"), std::string::npos) << err;
    // The general list of algorithms does not name this one either; its help appears when asked
    // for by name.
    run(driver() + " --help algo", &err);
    EXPECT_EQ(err.find("DNAModelTrain"), std::string::npos);
}

}  // namespace
