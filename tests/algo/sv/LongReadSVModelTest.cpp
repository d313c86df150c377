// The long-read candidate model: feature lists and matrices, prediction and its error figure, the bundle and its
// loader's refusals, the candidate tables and a small training run.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "algo/sv/LongReadSVModel.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "base/Exception.h"
#include "support/TestSupport.h"

namespace {

using Row = CandidateModel::CandidateData;

// var_pos0 follows from cnt, so a count of 12 prints as 6.000000 in the table test.
Row lrsvRow(int flag, int type, int len, int cnt, int dp) {
    Row r;
    r.flag = flag;
    r.label = "chr1:1-2";
    r.type = type;
    r.len = len;
    r.cnt = cnt;
    r.dp = dp;
    r.var_pos0 = cnt * 0.5;
    return r;
}

// Each entry is the feature's place in the fixed order, with c after it for a categorical one.
std::string lrsvFeatures(const std::set<std::string>& names) {
    CandidateModel m;
    m.setFeatures(names);
    std::string out;
    for (const auto& f : m.features) out += std::to_string(f.index) + (f.categorical ? "c " : " ");
    return out;
}

// The empty set selects all ten features, unknown names drop out, and the fixed order wins over
// that of the set: len sorts before type by name, yet type comes first.
TEST(LongReadSVModel, FeatureListsFollowTheFixedOrder) {
    EXPECT_EQ(lrsvFeatures({}), "0c 1 2 3 4 5 6 7 8 9 ");
    EXPECT_EQ(lrsvFeatures({"len", "type"}), "0c 1 ");
    EXPECT_EQ(lrsvFeatures({"len", "foo"}), "1 ");
    EXPECT_EQ(CandidateModel().featureText(),
              "type,len,cnt,dp,var_pos0,var_pos1,var_svlen,var_pos0_r,var_pos1_r,var_svlen_r");
    // Inner empty pieces are kept but a trailing one is not, so "a,b," gives two names, not three.
    EXPECT_EQ(splitByChar("a,b,", ','), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(splitByChar("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(splitByChar("", ',').empty());
}

// Both functions need the same last argument, or labels no longer line up with matrix rows. With
// true, the row of flag 0 drops out and the flag 1 rows precede the flag 7 row, giving lengths 10,
// 40, 20 and labels 0, 0, 1. With false, all four keep their order.
TEST(LongReadSVModel, MatrixLabelsPredictionAndAccuracy) {
    std::deque<Row> rows = {lrsvRow(1, 1, 10, 1, 0), lrsvRow(7, 0, 20, 2, 0), lrsvRow(0, 0, 30, 3, 0),
                            lrsvRow(1, 1, 40, 4, 0)};
    CandidateModel m;
    m.setFeatures({"type", "len"});
    std::vector<double> x;
    EXPECT_EQ(m.getFeatureMatrix(rows, x, true), 3);
    EXPECT_EQ(x, (std::vector<double>{1, 10, 1, 40, 0, 20}));
    std::vector<float> y;
    getCandidateLabels(rows, y, true);
    EXPECT_EQ(y, (std::vector<float>{0, 0, 1}));
    EXPECT_EQ(m.getFeatureMatrix(rows, x, false), 4);
    getCandidateLabels(rows, y, false);
    EXPECT_EQ(y, (std::vector<float>{0, 1, 1, 0}));

    // Of these flags 1 and 7 are scored; the rows with 0 and 3 keep predict 0.
    std::deque<Row> flagged = {lrsvRow(0, 0, 1, 1, 1), lrsvRow(1, 0, 1, 1, 1), lrsvRow(3, 0, 1, 1, 1),
                               lrsvRow(7, 0, 1, 1, 1)};
    m.predict(flagged, true);  // no booster: every scored row is real
    EXPECT_EQ(flagged[0].predict, 0);
    EXPECT_EQ(flagged[1].predict, 1);
    EXPECT_EQ(flagged[2].predict, 0);
    EXPECT_EQ(flagged[3].predict, 1);

    // The figure is an error rate. Flag 2 is left out, and of the other three rows one with flag 1
    // is predicted real, so 1 / 3. The table is indexed by 2 x real + predicted: cells 0, 1 and 3
    // hold one row each.
    std::deque<Row> scored = {lrsvRow(1, 0, 1, 1, 1), lrsvRow(1, 0, 1, 1, 1), lrsvRow(7, 0, 1, 1, 1),
                              lrsvRow(2, 0, 1, 1, 1)};
    scored[1].predict = 1;
    scored[2].predict = 1;
    int32_t table[4];
    EXPECT_DOUBLE_EQ(predictionAccuracy(scored, table), 1.0 / 3);
    EXPECT_EQ(std::vector<int32_t>(table, table + 4), (std::vector<int32_t>{1, 1, 0, 1}));
    // No rows give 0, not a division by zero.
    EXPECT_EQ(predictionAccuracy({}, table), 0.0);
}

TEST(LongReadSVModel, BundleLoaderRefusals) {
    testsupport::TempDir dir;
    const std::string path = dir.file("m.bundle");
    // Writes the JSON as a bundle and returns the text of the loader's error, empty when loading
    // succeeds.
    auto loadError = [&](const std::string& json) {
        EXPECT_TRUE(writeModelFile(path, "##Created on 2026-01-01 by Tessarin Inc\n", json));
        return testsupport::errorOf([&] { CandidateModel().loadModel(path); });
    };
    const std::string p = "LongReadSV: The model file " + path;
    EXPECT_EQ(loadError("{\"model_id\":\"x\",\"model_version\":20220801,\"features\":\"\"}"), "");
    EXPECT_EQ(loadError("{\"model_version\":1,\"features\":\"\"}"), p + " is invalid, model_id is missing");
    EXPECT_EQ(loadError("{\"model_id\":\"x\",\"features\":\"\"}"), p + " is invalid, model_version is missing");
    EXPECT_EQ(loadError("{\"model_id\":\"x\",\"model_version\":1}"), p + " is invalid, features is missing");
    // One above the accepted 20220801 is refused already.
    EXPECT_EQ(loadError("{\"model_id\":\"x\",\"model_version\":20220802,\"features\":\"\"}"),
              p + " version 20220802 is not supported");
    // Prefix only, since the JSON parser's own words follow.
    EXPECT_EQ(loadError("{\"model_id\":").rfind(p + " is corrupted, ", 0), 0u);
    const std::string damaged =
        loadError("{\"LGBM\":\"tree\\u0000\",\"model_id\":\"x\",\"model_version\":1,\"features\":\"\"}");
    EXPECT_EQ(damaged.rfind(p + " is invalid, its model text cannot be loaded", 0), 0u) << damaged;
    EXPECT_EQ(testsupport::errorOf([&] { CandidateModel().loadModel(dir.file("none")); }),
              "LongReadSV: Failed to load the model file.");

    // A model without a booster keeps its options and selects its features.
    CandidateModel m;
    m.model_id = "mine";
    m.model_version = 20220801;
    m.setFeatures({"cnt", "dp"});
    m.other_options["call_mode"] = "1";
    m.saveModel(path);
    std::string header, json;
    ASSERT_TRUE(readModelFile(path, header, json));
    // Keys come out in name order and LGBM is absent without a booster. The header holds a
    // creation date, so just its start can be checked.
    EXPECT_EQ(json, "{\"features\":\"cnt,dp\",\"model_id\":\"mine\",\"model_version\":20220801,"
                    "\"other_options\":{\"call_mode\":\"1\"}}");
    EXPECT_EQ(header.rfind("##Created on ", 0), 0u);
    CandidateModel back;
    back.loadModel(path);
    EXPECT_EQ(back.featureText(), "cnt,dp");
    EXPECT_EQ(back.other_options.at("call_mode"), "1");
    EXPECT_FALSE(back.booster);
}

// Rows go through their own print, so loading such a table also tests that writer and loader
// agree.
std::string lrsvTable(const std::vector<Row>& rows) {
    testsupport::MemoryFile m;
    fprintf(m.f, "%s\n", kCandidateTableHeader);
    for (const Row& r : rows) r.print(m.f);
    return m.text();
}

TEST(LongReadSVModel, CandidateTables) {
    testsupport::TempDir dir;
    std::vector<Row> rows = {lrsvRow(7, 1, 500, 12, 20), lrsvRow(1, 0, 80, 2, 30)};
    rows[0].var_svlen_r = 0.125;
    const std::string text = lrsvTable(rows);
    EXPECT_NE(text.find("\n7,chr1:1-2,1,500,12,20,6.000000,0.000000,0.000000,0.000000,0.000000,0.125000,0\n"),
              std::string::npos);
    // A row with too few columns costs a warning and is skipped; the load still returns true with
    // the two good rows.
    testsupport::writeFile(dir.file("t.csv"), text + "1,short\n");
    std::deque<Row> back;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(loadCandidateData(dir.file("t.csv").c_str(), back));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "parse candidate data failed due to column size 2\n");
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].len, 500);
    EXPECT_DOUBLE_EQ(back[0].var_svlen_r, 0.125);
    struct Case {
        std::string text;
        const char* message;
    } bad[] = {{"flag,label\n", "Mismatched header\n"},
               {std::string(kCandidateTableHeader) + "\r\n", "Mismatched header\n"},
               {text + "7,x,1,1,1,1,0,0,0,0,0,0,0", "Incomplete line (without EOL) for line 3 7,x,1,1,1,1,0,0,0,0,0,0,0\n"}};
    for (const Case& c : bad) {
        testsupport::writeFile(dir.file("b.csv"), c.text);
        std::deque<Row> part;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(loadCandidateData(dir.file("b.csv").c_str(), part));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    // A file that cannot be opened throws, whereas bad content returns false.
    EXPECT_EQ(testsupport::errorOf([&] {
                  std::deque<Row> none;
                  loadCandidateData(dir.file("missing.csv").c_str(), none);
              }),
              "LongReadSV: can't open signature align file ");
}

// Tables where real candidates have more support for their depth than false ones.
std::vector<Row> lrsvRows(unsigned seed, int n) {
    std::mt19937 rng(seed);
    std::vector<Row> rows;
    for (int k = 0; k < n; ++k) {
        // About one row in three is real. Support for a real one is dp / 3 plus 0 to 5, for a
        // false one 0 to 4: at depth 30 that is 10 to 15 against 0 to 4, but at depth 10 it is 3
        // to 8, which overlaps, so the count alone does not settle it.
        const bool real = rng() % 3 == 0;
        const int dp = 10 + (int)(rng() % 30);
        const int cnt = real ? dp / 3 + (int)(rng() % 6) : (int)(rng() % 5);
        // Every eleventh row, k = 0 included, has flag 3, which prediction leaves unscored.
        Row r = lrsvRow(k % 11 == 0 ? 3 : real ? 7 : 1, (int)(rng() % 2), 50 + (int)(rng() % 3000), cnt, dp);
        r.var_pos1 = (double)(rng() % 100);
        rows.push_back(r);
    }
    return rows;
}

// Two runs on the same files must give the same JSON text; the header is left out of the
// comparison because it carries the creation date.
TEST(LongReadSVModel, TrainingWritesALoadableDeterministicBundle) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("train.csv"), lrsvTable(lrsvRows(1, 600)));
    testsupport::writeFile(dir.file("valid.csv"), lrsvTable(lrsvRows(2, 200)));
    testsupport::writeFile(dir.file("test.csv"), lrsvTable(lrsvRows(3, 200)));
    testsupport::writeFile(dir.file("conf.json"),
                           "{\"model_id\":\"lr1\",\"train_data\":\"" + dir.file("train.csv") + "\",\"valid_data\":\"" +
                               dir.file("valid.csv") + "\",\"test_data\":\"" + dir.file("test.csv") +
                               "\",\"hyper_param\":{\"num_trees\":\"60\",\"early_stopping_round\":\"20\","
                               "\"max_depth\":\"3\"},\"other_options\":{\"group_mode\":\"2\"}}");
    std::string texts[2];
    for (int run = 0; run < 2; ++run) {
        CandidateModel m;
        CandidateModelTrain trainer(2);
        testing::internal::CaptureStdout();
        trainer.train(dir.file("conf.json"), m, dir.file("m.bundle"));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Write out model to " + dir.file("m.bundle")), std::string::npos);
        const size_t at = out.find("Evaluate on test_data score ");
        ASSERT_NE(at, std::string::npos) << out;
        // 28 is the length of the searched text, so parsing starts right at the number. Lower is
        // better for this score.
        EXPECT_LT(std::stod(out.substr(at + 28)), 0.15) << out;
        EXPECT_EQ(trainer.hyperParams.at("max_depth"), "3");
        std::string header;
        ASSERT_TRUE(readModelFile(dir.file("m.bundle"), header, texts[run]));
    }
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_NE(texts[0].find("\"ModelType\":\"LGBM\""), std::string::npos);
    // The model text ends with a NUL, kept as an escape in front of the closing quote.
    EXPECT_NE(texts[0].find("\\u0000\""), std::string::npos);
    CandidateModel loaded;
    loaded.loadModel(dir.file("m.bundle"));
    EXPECT_EQ(loaded.other_options.at("group_mode"), "2");
    ASSERT_TRUE(loaded.booster);

    // Empty paths are allowed, missing keys are not: here a bundle without a booster is written
    // instead of a trained one, while two of the cases below are refused for an absent key.
    testsupport::writeFile(dir.file("empty.json"), "{\"model_id\":\"d\",\"train_data\":\"\",\"valid_data\":\"\"}");
    CandidateModel dummy;
    testing::internal::CaptureStdout();
    CandidateModelTrain(1).train(dir.file("empty.json"), dummy, dir.file("d.bundle"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No training data, dump dummy model to " + dir.file("d.bundle") + "\n");
    std::string header, json;
    ASSERT_TRUE(readModelFile(dir.file("d.bundle"), header, json));
    EXPECT_EQ(json.find("LGBM"), std::string::npos);

    struct Case {
        std::string text;
        std::string message;
    } bad[] = {{"{\"train_data\":\"\",\"valid_data\":\"\"}", "LongReadSV: Missing model_id in Model Parameters File."},
               {"{\"model_id\":\"x\",\"train_data\":\"\"}",
                "LongReadSV: Missing required train_data and valid_data in Model Parameters File."},
               {"{", "LongReadSV: Failed to parse hyper parameter file " + dir.file("bad.json") + ": "}};
    for (const Case& c : bad) {
        testsupport::writeFile(dir.file("bad.json"), c.text);
        const std::string e = testsupport::errorOf([&] { CandidateModelTrain(1).checkParamFile(dir.file("bad.json")); });
        // Cut to the expected length, as the parse error ends in the parser's own words.
        EXPECT_EQ(e.substr(0, c.message.size()), c.message);
    }
    EXPECT_EQ(testsupport::errorOf([&] { CandidateModelTrain(1).checkParamFile(dir.file("nope.json")); }),
              "LongReadSV: Model parameter file " + dir.file("nope.json") + " is not readable");
}

}  // namespace
