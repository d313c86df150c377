/*
 * Trains a small four-class model on one feature, wraps it in model bundles and checks how records
 * are scored with it. The first tests call the parts directly: loading a bundle against a VCF
 * header, merging class probabilities into genotype slots, scoring a window and formatting the
 * lines. The fixture at the end runs the same work through the driver and the Streamer on
 * generated files, which its tests share. A bundle and a header must carry the same model ID for a
 * load to succeed, and the tests that score set the model's ploidy after loading.
 */
#include "algo/vmodel/DNAModelApply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/vmodel/Gbdt.h"
#include "algo/vmodel/DNAModelStreamer.h"
#include "algo/vmodel/GbdtTrainer.h"
#include "algo/vmodel/VariantGetter.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"
#include "readdata/variant/VariantContext.h"
#include "support/TestSupport.h"

using testsupport::TempDir;
using json = nlohmann::json;

namespace {

typedef DNAModelApply::Prediction Prediction;

// A four-class model of one feature (QUAL): class k for QUAL in [25k, 25k + 25).
std::string qualModel() {
    std::vector<double> x;
    std::vector<float> y;
    // Row i has the feature i / 4 and the label i / 100 in integer division: row 99 is 24.75 in
    // class 0, row 100 is 25 in class 1. Later tests rely on these borders, with QUAL 10, 40 and
    // 60 standing for classes 0, 1 and 2.
    for (int i = 0; i < 400; ++i) {
        x.push_back(i / 4.0);
        y.push_back((float)(i / 100));
    }
    std::unique_ptr<GbdtDataset> d;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns a string.
    EXPECT_EQ(GbdtDataset::createFromMat(x.data(), 400, 1, "", nullptr, &d), 0) << gbdtLastError();
    d->setField("label", y.data(), 400);
    std::unique_ptr<GbdtBooster> b;
    EXPECT_EQ(GbdtBooster::create(*d, "objective=multiclass num_class=4 min_data_in_leaf=1 num_threads=1", 1, &b), 0)
        << gbdtLastError();
    int finished;
    for (int i = 0; i < 20; ++i) b->updateOneIter(&finished);
    return GbdtTrainer::modelText(*b);
}

// The smallest bundle that loads. It has no INDEL_model, so indels stay unscored unless a test
// adds one, and its version is the highest that is accepted: 20220302 is refused below.
json bundle(const std::string& model) {
    return {{"model_ID", "M1"},           {"algo_name", "Germvane"},     {"algo_param", ""},
            {"SNP_model", model},         {"SNP_features", {"QUAL"}},    {"INDEL_features", {"QUAL"}},
            {"model_version", 20220301}};
}

// Builds a one-sample header from meta lines. Every line of extra must begin with ## and end with
// a newline, since the loop cuts two characters in front and continues after the newline it finds.
// An empty text gives a header without a model ID.
VCFHeader header(const std::string& extra = "##TessarinModelID=M1\n") {
    VCFHeader h;
    h.samples = {"S"};
    h.addKeyValue("fileformat", "VCFv4.2");
    for (size_t p = 0; p < extra.size();) {
        const size_t q = extra.find('\n', p);
        const std::string l = extra.substr(p + 2, q - p - 2);
        const size_t eq = l.find('=');
        // Any ALT line becomes the same NON_REF item; its text is not parsed.
        if (l.compare(0, 4, "ALT=") == 0)
            h.addItem("ALT", "NON_REF", "Description", "\"x\"", (const char*)nullptr);
        else
            h.addKeyValue(l.substr(0, eq).c_str(), l.substr(eq + 1).c_str());
        p = q + 1;
    }
    return h;
}

// Writes a bundle to its own temporary directory and loads it, keeping either the model or the
// error text, so that a test can state both outcomes as plain values.
struct Loaded {
    TempDir dir;
    DNAModelApply::Model model;
    std::string error;
    bool ok = false;
    Loaded(const json& j, const VCFHeader& h) {
        const std::string path = dir.file("m.model");
        writeModelFile(path, "##Created\n", j.dump());
        try {
            model.load(path, h, "DNAModelApply");
            ok = true;
        } catch (const std::exception& e) {
            error = e.what();
            const std::string prefix = "DNAModelApply: The model file " + path;
            // The temporary path differs from run to run; it is replaced by FILE so that the
            // expected messages can be constants.
            if (error.compare(0, prefix.size(), prefix) == 0) error = "FILE" + error.substr(prefix.size());
        }
    }
};

TEST(DNAModelApply, LoadRefusals) {
    const std::string model = qualModel();
    struct Case {
        const char* what;
        json j;
        std::string error;
    };
    json noId = bundle(model), noModel = bundle(model), tooNew = bundle(model), badParams = bundle(model),
         badFeature = bundle(model), damaged = bundle(model), otherId = bundle(model);
    // algo_param is empty in the good bundle, yet leaving it out is an error: the key has to
    // exist.
    noId.erase("algo_param");
    noModel.erase("SNP_model");
    tooNew["model_version"] = 20220302;
    // A number where a string is required. The message comes from the JSON library, which is why
    // the loop searches for the text inside the error and does not compare the whole.
    badParams["model_params"] = {{"mirror", 1}};
    badFeature["SNP_features"] = {"QUAL", "NOPE"};
    // The bundle itself is valid JSON here; only the model text inside it is cut off, which gives
    // a different message from the damaged bundle at the end of this test.
    damaged["SNP_model"] = "{\"learner\":";
    otherId["model_ID"] = "M2";
    const Case cases[] = {
        {"missing key", noId, "FILE is invalid, some required parameters are missing"},
        {"no model", noModel, "FILE is invalid, some required parameters are missing"},
        {"too new", tooNew, "FILE version 20220302 is not supported"},
        {"parameter type", badParams, "type must be string, but is number"},
        {"unknown feature", badFeature,
         "DNAModel: model file does not match the software version. You may want to use a newer software version."},
        {"damaged text", damaged, "FILE is invalid, its SNP model cannot be loaded"},
        {"other identifier", otherId, "DNAModelApply: The Model ID does not match. Please check your VCF input."},
    };
    for (const Case& c : cases) {
        Loaded l(c.j, header());
        EXPECT_FALSE(l.ok) << c.what;
        EXPECT_NE(l.error.find(c.error), std::string::npos) << c.what << ": " << l.error;
    }
    // A header without any ID is told apart from one with another ID, and the advice to the user
    // differs.
    Loaded noHeaderId(bundle(model), header(""));
    EXPECT_EQ(noHeaderId.error, "DNAModelApply: The Germvane output VCF does not contain a model ID. Please include "
                                "the model file when running Germvane.");
    TempDir dir;
    DNAModelApply::Model m;
    try {
        m.load(dir.file("none"), header(), "DNAModelApply");
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "DNAModelApply: Failed to load model file " + dir.file("none"));
    }
    testsupport::writeFile(dir.file("text.model"), "");
    // Now the bundle's own JSON is cut off, so the file counts as corrupted before any key is
    // looked at.
    writeModelFile(dir.file("text.model"), "#\n", "{\"model_ID\":");
    try {
        m.load(dir.file("text.model"), header(), "DNAModelApply");
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find(" is corrupted, "), std::string::npos) << e.what();
    }
}

TEST(DNAModelApply, LoadSettings) {
    const std::string model = qualModel();
    json j = bundle(model);
    // An empty ID loads with a header that has none, so these cases need no ID line.
    j["model_ID"] = "";
    // The fraction is dropped before the version is compared, so 20220301.5 is stored as 20220301
    // and is not too new.
    j["model_version"] = 20220301.5;
    Loaded a(j, header("##ALT=<ID=NON_REF>\n"));  // NON_REF without a GVCFBlock line: not a gVCF
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.model.modelVersion, 20220301u);
    EXPECT_EQ(a.model.gvcf, 0u);
    // Mode 2 is the setting when the bundle has no mirror parameter.
    EXPECT_EQ(a.model.data.mirrorMode, 2);
    EXPECT_TRUE(a.model.indelModel.empty());
    // Both the NON_REF allele and a GVCFBlock line are needed to count as gVCF.
    Loaded g(j, header("##ALT=<ID=NON_REF>\n##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n"));
    EXPECT_EQ(g.model.gvcf, 1u);

    // An old bundle whose INDEL model reads RPA_0 mirrors only INDEL records with a repeat unit.
    j["model_version"] = 20220111;
    // The cut is between 20220111 and 20220112. At the older version the RPA_0 feature turns the
    // stored mirror "0" into "1"; at the newer one the same bundle keeps 0.
    j["INDEL_features"] = {"QUAL", "RPA_0"};
    j["model_params"] = {{"mirror", "0"}};
    Loaded old(j, header());
    EXPECT_EQ(old.model.params.at("mirror"), "1");
    EXPECT_EQ(old.model.data.mirrorMode, 1);
    j["model_version"] = 20220112;
    Loaded newer(j, header());
    EXPECT_EQ(newer.model.data.mirrorMode, 0);

    struct Case {
        const char* env;
        int level;
        size_t regions;
    };
    // The variable holds regions separated by commas and, after #, a level. Without # the level is
    // 1, and * counts as a region of its own.
    const Case cases[] = {{"chr1:100-200,*#2", 2, 2}, {"chr1:100-200", 1, 1}, {"chr1:100-200#0", 0, 1}};
    for (const Case& c : cases) {
        // Has to be set before the load, which is what reads it.
        setenv("dbgloc", c.env, 1);
        Loaded d(j, header());
        EXPECT_EQ(d.model.debugLevel, c.level) << c.env;
        EXPECT_EQ(d.model.debugRegions.size(), c.regions) << c.env;
    }
    // Removed again so that loads in later tests of this process do not pick up debug regions.
    unsetenv("dbgloc");
}

// A row holds four class probabilities for one ALT, and p holds genotype slots in VCF order. For
// the first ALT classes 1, 2 and 3 go to slots 1 (0/1), 2 (1/1) and 4 (1/2); for the second they
// go to slots 3 (0/2), 5 (2/2) and 4. Class 0, the rejection, is slot 0.
TEST(DNAModelApply, MergePredictions) {
    struct Case {
        uint32_t ploidy;
        std::vector<std::vector<double>> rows;
        std::vector<double> p;
        int best;
    };
    // With two rows the one with the smaller class 0 value wins. In the second case 0.2 beats 0.5,
    // so 0.7 lands in slot 3; in the third 0.1 beats 0.3 and the first row stays. If both rows
    // prefer class 0, slot 0 becomes 1 and the rest 0. A tie such as 0.4 and 0.4 goes to the lower
    // slot. Ploidy 1 has three slots.
    const Case cases[] = {
        {2, {{0.1, 0.6, 0.2, 0.1}}, {0.1, 0.6, 0.2, 0, 0.1, 0}, 1},
        {2, {{0.5, 0.2, 0.2, 0.1}, {0.2, 0.7, 0.05, 0.05}}, {0.2, 0, 0, 0.7, 0.05, 0.05}, 3},
        {2, {{0.1, 0.2, 0.6, 0.1}, {0.3, 0.5, 0.1, 0.1}}, {0.1, 0.2, 0.6, 0, 0.1, 0}, 2},
        {2, {{0.1, 0.2, 0.6, 0.1}, {0.05, 0.5, 0.4, 0.05}}, {0.05, 0, 0, 0.5, 0.05, 0.4}, 3},
        {2, {{0.6, 0.2, 0.1, 0.1}, {0.7, 0.1, 0.1, 0.1}}, {1, 0, 0, 0, 0, 0}, 0},
        {2, {{0.4, 0.4, 0.2, 0}}, {0.4, 0.4, 0.2, 0, 0, 0}, 0},
        {1, {{0.2, 0.5, 0.3, 0}, {0.4, 0.1, 0.5, 0}}, {0.3, 0.5, 0.2}, 1},
    };
    for (const Case& c : cases) {
        Prediction q;
        // Rows are merged one at a time into the same prediction, so the order of the calls is the
        // order of the ALT alleles and count ends as the number of rows.
        for (const auto& r : c.rows) DNAModelApply::Predictor::mergePredictions(q, r.data(), c.ploidy);
        EXPECT_EQ(q.count, (int)c.rows.size());
        EXPECT_EQ(q.best, c.best);
        for (size_t i = 0; i < c.p.size(); ++i) EXPECT_DOUBLE_EQ(q.p[i], c.p[i]) << i;
    }
}

// Scores record lines of one window and returns the written data lines.
std::vector<std::string> score(const DNAModelApply::Model& model, const VCFHeader& h,
                               const std::vector<std::string>& lines, uint32_t start, uint32_t end) {
    std::vector<std::vector<char>> texts;
    // Sized once at the start, because events keeps pointers to its elements. The texts are also
    // complete before the first parse, so no buffer is moved while events are in use.
    std::vector<VCFCache::Event> storage(lines.size());
    std::vector<const VCFCache::Event*> events;
    for (size_t i = 0; i < lines.size(); ++i) {
        texts.emplace_back(lines[i].begin(), lines[i].end());
        // The parser takes a modifiable C string, so each line gets its own buffer with a closing
        // zero.
        texts.back().push_back(0);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(VCFCache::Event::parse(storage[i], texts[i].data()), 0);
        events.push_back(&storage[i]);
    }
    const std::string name = "DNAModelApply";
    DNAModelApply::Predictor predictor(&name, &h, &model);
    std::vector<Prediction> predictions;
    // Takes every event, including those outside [start, end); these serve as neighbours and do
    // not come back as lines.
    predictor.predict("chr1", start, end, events, predictions);
    TempDir dir;
    VCFWriter writer("test");
    writer.open(dir.file("out.vcf"));
    writer.writeHeader(h);
    writer.beginContig("chr1");
    predictor.writeRecords(&writer, events, predictions);
    VCFWriter::Result result;
    writer.endContig(result);
    // endContig hands over the index object in the result; no index is written here, so it is
    // deleted by hand.
    delete result.ci;
    result.ci = nullptr;
    writer.close();
    std::string text;
    // Keeps POS, ALT, FILTER, INFO and the sample column. FORMAT is left out, so expected strings
    // go straight from INFO to the sample values.
    testsupport::runCommand("grep -v '^#' " + dir.file("out.vcf") + " | cut -f 2,5,7,8,10", &text);
    std::vector<std::string> out;
    for (size_t p = 0; p < text.size();) {
        const size_t q = text.find('\n', p);
        out.push_back(text.substr(p, q - p));
        p = q + 1;
    }
    return out;
}

// QUAL is the one feature of the test model, so the qual argument decides the class. DP and the
// FORMAT keys are fixed.
std::string rec(int pos, const std::string& ref, const std::string& alts, int qual, const std::string& sample) {
    return "chr1\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alts + "\t" + std::to_string(qual) +
           "\t.\tDP=10\tGT:AD\t" + sample;
}

TEST(DNAModelApply, PredictAndWriteVcf) {
    Loaded l(bundle(qualModel()), header());
    ASSERT_TRUE(l.ok) << l.error;
    l.model.ploidy = 2;
    const VCFHeader h = header();
    const std::vector<std::string> lines = {
        rec(50, "A", "C", 60, "0/1:5,5"),      // context before the window
        rec(150, "A", "C", 10, "0/1:5,5"),     // class 0: rejected
        rec(160, "A", "C", 40, "1/1:5,5"),     // class 1: 0/1
        rec(170, "A", "C", 60, "0/1:5,5"),     // class 2: 1/1
        rec(180, "A", "AT", 60, "0/1:5,5"),    // an indel without a model: unscored
        rec(190, "A", "C,G", 60, "1/2:5,5,5"), // two rows; the mirror's equal c0 keeps the first row's 1/1
        rec(250, "A", "C", 60, "0/1:5,5"),     // context after the window
    };
    // Seven lines go in and five come out: 50 and 250 lie outside [100, 200).
    const std::vector<std::string> out = score(l.model, h, lines, 100, 200);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].substr(0, 13), "150\tC\tMLrejec");
    EXPECT_NE(out[0].find("ML_PROB=0."), std::string::npos) << out[0];
    // The class decides the genotype, not the input: this record came in as 1/1 and leaves as 0/1,
    // and the next goes from 0/1 to 1/1.
    EXPECT_NE(out[1].find("\t0/1:"), std::string::npos) << out[1];
    EXPECT_NE(out[1].find("ML_PROB=0.0"), std::string::npos) << out[1];
    EXPECT_NE(out[2].find("\t1/1:"), std::string::npos) << out[2];
    // An unscored record still gets ML_PROB=0.00, but its filter and genotype stay as they were.
    EXPECT_EQ(out[3], "180\tAT\t.\tDP=10;ML_PROB=0.00\t0/1:5,5");
    EXPECT_NE(out[4].find("\t1/1:"), std::string::npos) << out[4];

    // A window with only context records writes nothing; a record of another ploidy fails.
    EXPECT_TRUE(score(l.model, h, {lines[0], lines[6]}, 100, 200).empty());
    try {
        // The sample has one allele while the model is set to ploidy 2. The error names the
        // record's position.
        score(l.model, h, {rec(150, "A", "C", 10, "1:5,5")}, 100, 200);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "DNAModelApply: Inconsistent ploidy at chr1:150");
    }
}

TEST(DNAModelApply, PredictAndWriteGvcf) {
    const VCFHeader h = header("##TessarinModelID=M1\n##ALT=<ID=NON_REF>\n##GVCFBlock0-20=x\n");
    // Both lines that mark a gVCF are present, so scores go into a sample value instead of INFO.
    Loaded l(bundle(qualModel()), h);
    ASSERT_TRUE(l.ok) << l.error;
    ASSERT_EQ(l.model.gvcf, 1u);
    l.model.ploidy = 2;
    const std::vector<std::string> out =
        score(l.model, h,
              {rec(150, "A", "C,<NON_REF>", 40, "0/1:5,5,0"), rec(160, "A", "C,G,<NON_REF>", 60, "1/2:5,5,5,0"),
               rec(170, "A", "<NON_REF>", 0, "0/0:5,0"), rec(180, "A", "AT,<NON_REF>", 60, "0/1:5,5,0")},
              100, 200);
    ASSERT_EQ(out.size(), 4u);
    // Six values for N = 3, the slots of the unchosen a2 = 3 lie beyond them.
    EXPECT_NE(out[0].find("\t0/1:5,5,0:0"), std::string::npos) << out[0];
    // The last three of the six values are the genotypes with <NON_REF>: 0/2, 1/2 and 2/2. They
    // get zeros because that allele is not scored.
    EXPECT_EQ(out[0].substr(out[0].size() - 6), ",0,0,0") << out[0];
    const std::string ml = out[1].substr(out[1].rfind(':') + 1);
    // Four alleles, counting REF and <NON_REF>, give 4 x 5 / 2 = 10 genotypes, hence nine commas.
    EXPECT_EQ(std::count(ml.begin(), ml.end(), ','), 9) << out[1];
    // A reference site has no allele to score and passes through without any new key. The indel
    // below does too, unlike in plain VCF output, where ML_PROB=0.00 is added.
    EXPECT_EQ(out[2], "170\t<NON_REF>\t.\tDP=10\t0/0:5,0");
    EXPECT_EQ(out[3], "180\tAT,<NON_REF>\t.\tDP=10\t0/1:5,5,0");  // no INDEL model: unchanged
}

// The scored lines are made from the record's text; each must be the line that the record's context, given the
// same scores, writes: QUAL "%4.2f", FILTER values and INFO keys in byte order (the last of repeated INFO keys),
// FORMAT keys GT first, "." values left out but GT's, samples sharing a name, REF letters, symbolic alleles.
TEST(DNAModelApply, ScoredLinesAreTheLinesOfTheRecordsContext) {
    // The cases hold references to these vectors, so they are named here and outlive the table.
    const std::vector<std::string> one = {"S"}, shared = {"S", "T", "S"}, none = {};
    const struct {
        std::string line;
        const std::vector<std::string>& samples;
    } cases[] = {
        {"c\t100\trs1\tA\tC\t50\tq10;LowQual;q10\tZ=1;DP=5;;.;DB;DP=7;ML_PROB=0.5;E=;a\tGT:AD\t0/1:5,5", one},
        {"c\t100\t.\tacgN\tC,T\t12.345\tPASS\tEND=130\tAD:GT:DP\t5,5,1:1/2:.", one},
        {"c\t100\t.\tA\tC\t007\tMLrejected;PASS\t.\tGT:AD:DP\t0/1", one},
        {"c\t100\t.\tA\t<DEL>,<*:DEL>,*,<NON_REF>\t1e2\t.\tDP=1\tGT::DP:DP\t./.:x:3:4", one},
        {"c\t100\t.\t<X>\t.\t.\t.\tDP=1\tAD\t3,4", one},
        {"c\t100\t\tA\tC\tnan\t\t\tGT\t.", one},
        {"c\t100\t.\tA\tC\t-3\t.\tDP=1", one},
        {"c\t100\t.\tA\tC\t0\tb;a\tDP=1\tGT:AD\t0/1:2,2\t1/1:0,9\t0/0:5,0", shared},
        {"c\t100\t.\tA\tC\t99999999999999999\t.\tDP=1\tGT:AD\t0/1:2,2\t1/1", shared},
        {"c\t100\t.\tA\tC\t5\t.\tDP=1\tAD:DP\t.:.\t1,1:2", shared},
        {"c\t100\t.\tA\tC\t5\t.\tDP=1\tGT:AD\t0/1:2,2", none},
        {"c\t100\t.", one},
    };
    // Scores: none (count 0), rejected, and a preferred genotype 1/1 (alleles 1 and 2 chosen).
    const double reject = 0.876, keep = 0.125;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        VCFHeader h;
        h.samples = c.samples;
        DNAModelApply::Model model;
        model.ploidy = 2;
        const std::string name = "DNAModelApply";
        DNAModelApply::Predictor predictor(&name, &h, &model);
        std::vector<char> text(c.line.begin(), c.line.end());
        // The closing zero is needed by the parser, which works on this buffer.
        text.push_back(0);
        VCFCache::Event e;
        ASSERT_EQ(VCFCache::Event::parse(e, text.data()), 0);
        // One record is formatted under three predictions, so each input line is checked unscored,
        // rejected and called 1/1.
        std::vector<Prediction> predictions(3);
        predictions[1].count = 1, predictions[1].best = 0, predictions[1].p[0] = reject;
        predictions[2].count = 1, predictions[2].best = 2, predictions[2].p[0] = keep;
        // Two allele indexes packed into one number: 1 in the upper 16 bits, 2 in the lower.
        for (Prediction& q : predictions) q.alleles = (1 << 16) | 2;
        DNAModelApply::Predictor::Formatted lines;
        predictor.formatRecords({&e}, predictions, lines);

        std::string expected;
        for (int k = 0; k < 3; ++k) {
            VariantContext ctx;
            VariantGetter g(e, h, ctx);
            // With no samples the empty name is used, and the lookup of GT is made under that key.
            const std::string sample = h.samples.empty() ? "" : h.samples[0];
            if (k == 1) ctx.filters.insert("MLrejected");
            // One row cannot move a record called 1/2.
            std::string gt;
            for (const std::string& v : ctx.getFormat(sample, "GT")) gt += (gt.empty() ? "" : ",") + v;
            // The expected genotype changes only for the third prediction, and only if the record
            // has an ALT and is not already 1/2.
            if (k == 2 && !ctx.alts.empty() && gt != "1/2") ctx.format[sample]["GT"] = {"1/1"};
            // The first case brings its own ML_PROB=0.5, which must give way to the new score and
            // not stand beside it.
            ctx.setInfoFlag("ML_PROB", false);
            ctx.setInfoDouble("ML_PROB", k == 0 ? 0.0 : k == 1 ? reject : keep);
            // Appends, so expected collects the three lines in the order of the predictions.
            ctx.toText(expected, h.samples);
        }
        EXPECT_EQ(lines.text, expected);
        ASSERT_EQ(lines.lineEnds.size(), 3u);
        // Line ends are offsets just past each line, so the last one equals the length of the
        // text.
        EXPECT_EQ(lines.lineEnds[2], (uint32_t)lines.text.size());
    }
}

// Ploidy is read from the number of alleles in GT, with either separator. One and two are
// accepted; a missing GT and three alleles are refused with messages of their own.
TEST(DNAModelApply, RecordPloidyAndHeader) {
    const VCFHeader h = header();
    auto ploidyOf = [&](const std::string& line) {
        std::vector<char> text(line.begin(), line.end());
        text.push_back(0);
        VCFCache::Event e;
        VCFCache::Event::parse(e, text.data());
        return DNAModelApply::recordPloidy(e, h, "DNAModelApply");
    };
    EXPECT_EQ(ploidyOf(rec(10, "A", "C", 10, "1:5,5")), 1u);
    EXPECT_EQ(ploidyOf(rec(10, "A", "C", 10, "0|1:5,5")), 2u);
    try {
        ploidyOf("chr1\t10\t.\tA\tC\t10\t.\t.\tAD\t5,5");
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "DNAModelApply: missing GT annotation");
    }
    try {
        ploidyOf(rec(10, "A", "C", 10, "0/0/1:5,5"));
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "DNAModelApply: unsupported ploidy 3");
    }
    DNAModelApply::Model m;
    VCFHeader out = header();
    DNAModelApply::addHeaderLines(out, m, "DNAModelApply", "\"driver --algo DNAModelApply\"");
    const char *number, *type, *description;
    ASSERT_TRUE(out.getInfoDef("ML_PROB", &number, &type, &description));
    EXPECT_STREQ(description, "\"Machine learning reject probability\"");
    size_t cursor = 0;
    EXPECT_TRUE(out.findItem("FILTER", "MLrejected", cursor));
    // The cursor is where a search begins, so it is put back to 0 before looking for another item.
    cursor = 0;
    EXPECT_TRUE(out.findItem("TessarinCommandLine.DNAModelApply", "DNAModelApply", cursor));
    m.gvcf = 1;
    VCFHeader g = header();
    DNAModelApply::addHeaderLines(g, m, "DNAModelApply", "");
    ASSERT_TRUE(g.getFormatDef("ML", &number, &type, &description));
    // G means one value per genotype, in line with the six and ten values of the gVCF test.
    EXPECT_STREQ(number, "G");
}

}  // namespace

namespace {

// DNAModelApply through the driver: two contigs of 60 kb, records every 97 to 297 bases.
class DNAModelApplyAlgo : public ::testing::Test {
protected:
    // Builds the input files once for all tests of the fixture. ok is first the result of the tool
    // check and at the end that of the indexing commands; if either fails, SetUp skips the tests.
    static void SetUpTestSuite() {
        dir = new TempDir();
        ok = testsupport::haveTool("bgzip") && testsupport::haveTool("tabix") && testsupport::haveTool("samtools");
        if (!ok) return;
        std::string fa, vcf = "##fileformat=VCFv4.2\n##TessarinModelID=M1\n"
                              "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                              "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                              "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
                              "##contig=<ID=c1,length=60000>\n##contig=<ID=c2,length=60000>\n"
                              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
        unsigned state = 7;
        // A fixed seed gives the same files on every run. The lowest eight bits are dropped
        // because in a generator of this kind they repeat after short periods.
        auto next = [&]() { return (state = state * 1103515245u + 12345u) >> 8; };
        for (const char* contig : {"c1", "c2"}) {
            fa += std::string(">") + contig + "\n";
            std::string seq;
            for (int i = 0; i < 60000; ++i) seq += "ACGT"[next() % 4];
            for (size_t i = 0; i < seq.size(); i += 60) fa += seq.substr(i, 60) + "\n";
            for (int pos = 50; pos < 59900; pos += 97 + (int)(next() % 200)) {
                // REF is taken from the generated sequence, with the 1-based position turned into
                // an index, so the records agree with the FASTA file.
                const char ref = seq[(size_t)pos - 1];
                const bool indel = next() % 5 == 0;
                // About one record in five is an insertion of T after the reference base. The
                // others are substitutions, and the choice between C and A makes sure ALT differs
                // from REF.
                const std::string alt = indel ? std::string(1, ref) + "T" : std::string(1, ref == 'A' ? 'C' : 'A');
                vcf += std::string(contig) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t" +
                       std::to_string(next() % 100) + "\t.\tDP=" + std::to_string(next() % 40) + "\tGT:AD\t" +
                       (next() % 3 ? "0/1" : "1/1") + ":5,7\n";
            }
        }
        testsupport::writeFile(dir->file("ref.fa"), fa);
        testsupport::writeFile(dir->file("in.vcf"), vcf);
        json j = bundle(qualModel());
        // The same model serves for indels, so here, unlike in the direct tests, insertions are
        // scored too.
        j["INDEL_model"] = j["SNP_model"];
        writeModelFile(dir->file("m.model"), "##Created\n", j.dump());
        // Differs from the first bundle in the ID alone, so a refusal of it can only come from the
        // ID check.
        j["model_ID"] = "M2";
        writeModelFile(dir->file("m2.model"), "##Created\n", j.dump());
        ok = testsupport::runCommand("cd " + dir->path() + " && samtools faidx ref.fa && bgzip -c in.vcf > in.vcf.gz"
                                     " && tabix -p vcf in.vcf.gz") == 0;
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        if (!ok) GTEST_SKIP() << "bgzip, tabix or samtools missing";
    }
    static std::string f(const std::string& name) { return dir->file(name); }
    static std::string driver() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }
    static int run(const std::string& cmd, std::string* err = nullptr) {
        std::string out;
        // The order of the redirections matters: stderr goes to the captured pipe first, and then
        // stdout is thrown away, so out holds only the messages.
        const int rc = testsupport::runCommand("(" + cmd + ") 2>&1 >/dev/null", &out);
        if (err) *err = out;
        return rc;
    }
    static std::string content(const std::string& path) {
        std::string out;
        // zcat -f also passes plain text through, so one helper reads both kinds of output. The
        // command line entries differ between runs and are removed before comparing.
        testsupport::runCommand("zcat -f " + path + " | grep -v '^##TessarinCommandLine'", &out);
        return out;
    }
    static TempDir* dir;
    static bool ok;
};

TempDir* DNAModelApplyAlgo::dir = nullptr;
bool DNAModelApplyAlgo::ok = false;

// One run with a reference and a single thread gives the expected text. The others vary threads,
// window sizes and the way the input arrives, and must match it.
TEST_F(DNAModelApplyAlgo, TraversalAndStreamingGiveTheSameOutput) {
    std::string err;
    const std::string apply = " --algo DNAModelApply -m " + f("m.model");
    ASSERT_EQ(run(driver() + " -r " + f("ref.fa") + " -t 1" + apply + " -v " + f("in.vcf.gz") + " " + f("t1.vcf.gz"),
                  &err), 0) << err;
    const std::string expected = content(f("t1.vcf.gz"));
    EXPECT_NE(expected.find("ML_PROB=0."), std::string::npos);
    EXPECT_NE(expected.find("MLrejected"), std::string::npos);
    std::string count;
    testsupport::runCommand("zcat " + f("t1.vcf.gz") + " | grep -vc '^#'", &count);
    std::string inCount;
    testsupport::runCommand("grep -vc '^#' " + f("in.vcf"), &inCount);
    // Every input record has to come out again, rejected ones included.
    EXPECT_EQ(count, inCount);
    if (testsupport::haveTool("bcftools")) {
        EXPECT_EQ(run("bcftools view " + f("t1.vcf.gz") + " > /dev/null"), 0);
        // A query by region goes through the index, so this checks the index as well as the
        // records.
        EXPECT_EQ(run("bcftools view -H -r c2:1000-5000 " + f("t1.vcf.gz") + " | grep -q ML_PROB"), 0);
    }
    // The first two runs have a reference; the rest do without one and read a compressed file, a
    // plain file, standard input and open descriptors. In '&5.gz' the ending tells that descriptor
    // 5 carries compressed data.
    const std::string runs[] = {
        driver() + " -r " + f("ref.fa") + " -t 8" + apply + " -v " + f("in.vcf.gz") + " " + f("o1.vcf.gz"),
        driver() + " -r " + f("ref.fa") + " -t 3 --traverse_param 7000/1300" + apply + " -v " + f("in.vcf.gz") +
            " " + f("o2.vcf.gz"),
        driver() + " -t 1" + apply + " -v " + f("in.vcf.gz") + " " + f("o3.vcf.gz"),
        driver() + " -t 8" + apply + " -v " + f("in.vcf") + " " + f("o4.vcf.gz"),
        "cat " + f("in.vcf") + " | " + driver() + " -t 4" + apply + " " + f("o5.vcf.gz"),
        driver() + " -t 4" + apply + " -v '&5.gz' " + f("o6.vcf.gz") + " 5< " + f("in.vcf.gz"),
        "cat " + f("in.vcf") + " | " + driver() + " -t 2" + apply + " -v '&7' " + f("o7.vcf.gz") + " 7<&0",
    };
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(runs[i]);
        ASSERT_EQ(run(runs[i], &err), 0) << err;
        const std::string out = f("o" + std::to_string(i + 1) + ".vcf.gz");
        EXPECT_EQ(content(out), expected);
        // Listing the contigs fails without a usable index.
        EXPECT_EQ(run("tabix -l " + out), 0);
    }
    // An input without records gives the header with the model's lines and no records.
    ASSERT_EQ(run("grep '^#' " + f("in.vcf") + " | " + driver() + apply + " " + f("empty.vcf"), &err), 0) << err;
    const std::string empty = content(f("empty.vcf"));
    EXPECT_NE(empty.find("##INFO=<ID=ML_PROB,"), std::string::npos) << empty;
    EXPECT_EQ(empty.back(), '\n');
    // The search starts before the final newline, so it finds the start of the last line, which
    // must be the column header.
    EXPECT_EQ(empty.substr(empty.rfind('\n', empty.size() - 2) + 1, 6), "#CHROM");
}

// Read blocks far smaller than the input, and smaller than one line, parsed on a pool or on the reading thread:
// the same bytes and index at every size, and an error of the input is the first one in input order whichever
// block's task came to it first.
// Windows end after a number of records when their bases hold more: a dense contig, scored on a feature of
// the neighbours (the mean distance to the records beside), gives what one window over the whole contig gives.
TEST_F(DNAModelApplyAlgo, DenseRecordsScoreAsOneWindow) {
    json j = bundle(qualModel());
    // The trained classes now apply to distances. Steps of 0 to 69 bases give means that fall into
    // classes 0, 1 and 2, so the result depends on the neighbours and a wrongly cut window would
    // show.
    j["SNP_features"] = {"pos_dist_mean"};
    const VCFHeader h = header();
    Loaded l(j, h);
    ASSERT_TRUE(l.ok) << l.error;
    l.model.ploidy = 2;
    writeModelFile(f("dense.model"), "##Created\n", j.dump());
    unsigned state = 11;
    auto next = [&]() { return (state = state * 1103515245u + 12345u) >> 8; };
    std::vector<std::string> lines;
    std::string vcf = "##fileformat=VCFv4.2\n##TessarinModelID=M1\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
    for (int pos = 100, i = 0; i < 6000; ++i, pos += (int)(next() % 70)) {
        lines.push_back(rec(pos, "A", "C", 50, "0/1:5,5"));
        vcf += lines.back() + "\n";
    }
    testsupport::writeFile(f("dense.vcf"), vcf);
    // One window over all positions is the reference: here every record sees its true neighbours.
    const std::vector<std::string> whole = score(l.model, h, lines, 0, 1u << 30);
    ASSERT_EQ(whole.size(), lines.size());
    std::string expected;
    for (const std::string& x : whole) expected += x + "\n";
    // Both classes of the test's model occur.
    EXPECT_NE(expected.find("MLrejected"), std::string::npos);
    EXPECT_NE(expected.find("\t1/1:"), std::string::npos);
    thread_coop pool;
    pool.start(3);
    // The small size cuts the input into many blocks; the large one is bigger than the whole file.
    for (size_t block : {size_t(5000), size_t(1) << 20}) {
        SCOPED_TRACE(block);
        {
            // The inner scope destroys the streamer before the output is read back.
            DNAModelApply::Streamer streamer(f("dense.vcf"), f("dense.vcf.gz"), f("dense.model"), "DNAModelApply", "");
            streamer.run(&pool, 4, block);
        }
        std::string out;
        // The same columns as in score, so both texts can be compared directly.
        testsupport::runCommand("zcat " + f("dense.vcf.gz") + " | grep -v '^#' | cut -f 2,5,7,8,10", &out);
        EXPECT_EQ(out, expected);
    }
}

TEST_F(DNAModelApplyAlgo, StreamerBlocksAndErrorOrder) {
    thread_coop pool;
    pool.start(3);
    // Returns the error text, or an empty string on success, so success and failure are compared
    // in the same way. A null pool means the work is done on the calling thread.
    auto stream = [&](const std::string& in, const std::string& out, thread_coop* p, size_t block) -> std::string {
        try {
            DNAModelApply::Streamer s(in, f(out), f("m.model"), "DNAModelApply", "");
            s.run(p, 4, block);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    };
    auto bytes = [](const std::string& path) {
        std::string text;
        // A hex dump turns the compressed bytes into text that can be compared and printed.
        testsupport::runCommand("od -An -tx1 " + path, &text);
        return text;
    };
    // One large block without a pool sets the reference for the bytes and for the index.
    ASSERT_EQ(stream(f("in.vcf"), "s0.vcf.gz", nullptr, 1 << 20), "");
    const std::string expected = bytes(f("s0.vcf.gz")), index = bytes(f("s0.vcf.gz.tbi"));
    ASSERT_NE(content(f("s0.vcf.gz")).find("ML_PROB="), std::string::npos);
    const size_t blocks[] = {40, 333, 1 << 20};
    for (size_t block : blocks)
        for (thread_coop* p : {&pool, (thread_coop*)nullptr}) {
            SCOPED_TRACE(std::to_string(block) + (p ? " pool" : " inline"));
            ASSERT_EQ(stream(f("in.vcf"), "s1.vcf.gz", p, block), "");
            EXPECT_EQ(bytes(f("s1.vcf.gz")), expected);
            EXPECT_EQ(bytes(f("s1.vcf.gz.tbi")), index);
        }

    std::string text;
    testsupport::runCommand("cat " + f("in.vcf"), &text);
    std::string head;
    std::vector<std::string> lines;
    for (size_t p = 0; p < text.size();) {
        const size_t q = text.find('\n', p);
        const std::string line = text.substr(p, q - p + 1);
        if (line[0] == '#')
            head += line;
        else
            lines.push_back(line);
        p = q + 1;
    }
    // The cases below change single records up to index 250, so there must be enough of them.
    ASSERT_GT(lines.size(), 300u);
    auto join = [&](const std::vector<std::string>& l, const std::string& tail) {
        std::string out = head;
        for (const std::string& x : l) out += x;
        return out + tail;
    };
    // Unsorted at line 11; a corrupted line, a contig coming back and a cut last line follow.
    std::vector<std::string> unsorted = lines;
    std::swap(unsorted[9], unsorted[10]);
    unsorted[250] = "c2\tx\t.\tA\tC\n";
    std::vector<std::string> corrupted = lines;
    corrupted[20] = "c1\t" + std::to_string(0) + "x\n";
    // A comment line among the records counts as a line.
    std::vector<std::string> back = lines;
    back.insert(back.begin() + 5, "# a comment\n");
    back.push_back(lines[0]);
    // The returning contig is on the last line, and the inserted comment is part of the count.
    const size_t backLine = back.size();
    struct Case {
        const char* file;
        std::string text, message;
    };
    const Case cases[] = {
        {"e1.vcf", join(unsorted, "c2\t59999"), "DNAModelApply: Unsorted vcf input: line 11 (c1:"},
        {"e2.vcf", join(corrupted, lines[0] + "c2\t1"), "DNAModelApply: Corrupted vcf input"},
        {"e3.vcf", join(back, ""),
         "DNAModelApply: Unsorted vcf input: contig c1 comes back at line " + std::to_string(backLine)},
        {"e4.vcf", join(lines, "c2\t59999\t.\tA"), "DNAModelApply: Truncated vcf input"},
    };
    for (const Case& c : cases) {
        testsupport::writeFile(f(c.file), c.text);
        // The run without a pool and with one large block defines the full message. Each block
        // size on the pool must give exactly the same text.
        const std::string serial = stream(f(c.file), "e.vcf", nullptr, 1 << 20);
        // rfind from position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(serial.rfind(c.message, 0), 0u) << serial;
        for (size_t block : blocks) {
            SCOPED_TRACE(std::string(c.file) + " " + std::to_string(block));
            EXPECT_EQ(stream(f(c.file), "e.vcf", &pool, block), serial);
        }
    }
}

TEST_F(DNAModelApplyAlgo, Refusals) {
    std::string err;
    // Positions are sorted downwards within each contig, with the header kept in front.
    testsupport::runCommand("(grep '^#' " + f("in.vcf") + "; grep -v '^#' " + f("in.vcf") + " | sort -k1,1 -k2,2nr) > " +
                            f("unsorted.vcf"));
    // Only the final newline is removed; that alone makes the last line count as cut off.
    testsupport::runCommand("head -c -1 " + f("in.vcf") + " > " + f("truncated.vcf"));
    struct Case {
        std::string cmd, out;
        int status;
        std::string message;
    };
    const std::string apply = driver() + " --algo DNAModelApply ";
    // Errors found while the records are read end with status 255. Those found before, such as a
    // wrong model ID or a missing argument, end with 1, with or without a reference.
    const Case cases[] = {
        {apply + "-m " + f("m.model") + " -v " + f("unsorted.vcf") + " " + f("x1.vcf"), "x1.vcf", 255,
         "DNAModelApply: Unsorted vcf input: line "},
        {apply + "-m " + f("m.model") + " -v " + f("truncated.vcf") + " " + f("x2.vcf"), "x2.vcf", 255,
         "DNAModelApply: Truncated vcf input"},
        {apply + "-m " + f("m2.model") + " -v " + f("in.vcf") + " " + f("x3.vcf"), "x3.vcf", 1,
         "DNAModelApply: The Model ID does not match. Please check your VCF input."},
        {driver() + " -r " + f("ref.fa") + " --algo DNAModelApply -m " + f("m2.model") + " -v " + f("in.vcf.gz") + " " +
             f("x4.vcf.gz"),
         "x4.vcf.gz", 1, "DNAModelApply: The Model ID does not match. Please check your VCF input."},
        {driver() + " -r " + f("ref.fa") + " --algo DNAModelApply -m " + f("m.model") + " " + f("x5.vcf"), "x5.vcf", 1,
         "DNAModelApply: no vcf file for analysis"},
        {apply + "-v " + f("in.vcf") + " " + f("x6.vcf"), "x6.vcf", 1, "DNAModelApply: no model file is provided"},
        {apply + "-m " + f("m.model") + " -v " + f("in.vcf"), "x7.vcf", 1, "DNAModelApply: missing output file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(run(c.cmd, &err), c.status);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // A failed run must not leave an output file behind, even when the error comes after
        // reading has begun.
        EXPECT_FALSE(std::filesystem::exists(f(c.out)));
    }
}

}  // namespace
