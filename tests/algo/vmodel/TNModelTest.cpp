/*
 * Drives the two model classes in process on tiny VCFs, from reading a bundle through collecting
 * rows and training to writing scored lines. A model reaches its data through a VariantModelInputs
 * whose entries point into an Input, so both have to outlive the model and its clones. The working
 * order is deserialize, configure, rows, calibrate, serialize; the rows come from a clone run over
 * a window or are pushed by hand. Group 0 is SNP and group 1 is INDEL, although the bundle text
 * lists INDEL first.
 */
#include "algo/vmodel/TNModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/vmodel/TNModelGB.h"
#include "algo/vmodel/VariantGetter.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "base/Exception.h"
#include "base/io/MemoryIOHandle.h"
#include "base/thread_coop.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFIndexer.h"
#include "readdata/variant/VCFWriter.h"
#include "readdata/variant/VariantContext.h"
#include "support/TestSupport.h"

using testsupport::TempDir;

namespace {

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Fractions\">\n"
    "##INFO=<ID=LABEL,Number=1,Type=String,Description=\"Label\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
    "##contig=<ID=chr1,length=1000000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tN\tT\n";

// Records are passed without a line end and must be in position order, as the indexer needs. Lines
// in extraHeader bring their own newline and go in just before the #CHROM line, since the meta
// lines have to come first.
std::string writeVcf(const TempDir& dir, const std::string& name, const std::vector<std::string>& records,
                     const std::string& extraHeader = "") {
    std::string text = kHeader;
    text.insert(text.find("#CHROM"), extraHeader);
    for (const std::string& r : records) text += r + "\n";
    const std::string path = dir.file(name);
    testsupport::writeFile(path, text);
    VCFIndexer("test").indexVcf(path.c_str(), nullptr);
    return path;
}

// One input VCF (and optional truth VCF) opened for a model's engine.
struct Input {
    // Without a truth path, truth stays null, and the training rows then take their label from the
    // LABEL field.
    std::unique_ptr<VCFCache> calls, truth;
    VCFHeader header;
    Input(const std::string& path, const std::string& truthPath = "") {
        calls.reset(new VCFCache(path));
        // This is EXPECT and not ASSERT because gtest's fatal assertions return from the function
        // with a void expression, which a constructor does not allow.
        EXPECT_TRUE(calls->readHeader(header));
        calls->setContig("chr1");
        if (!truthPath.empty()) {
            truth.reset(new VCFCache(truthPath));
            truth->setContig("chr1");
        }
    }
    // The entry borrows its pointers from this object, so the Input must stay alive and in place
    // while the entry is in use.
    VariantModelInputs::Entry entry(double weight = 1.0) {
        return VariantModelInputs::Entry{&header, calls.get(), truth.get(), nullptr, weight};
    }
};

// The arguments are raw JSON, and the defaults cover both spellings of a feature list: an array
// for SNP and one comma-separated string for INDEL. The text begins with a brace, so tests add
// members with "{...," + stencil().substr(1).
std::string stencil(const std::string& snp = "[\"DP\",\"AF\"]", const std::string& indel = "\"DP,AD<1>[1]\"") {
    return "{\"Models\":{\"INDEL\":{\"Features\":" + indel + "},\"SNP\":{\"Features\":" + snp + "}}}";
}

// Rows collected by a training clone over one window.
TNModel::Rows collect(TNModelGB& master, VariantModelInputs& inputs, Locus start, Locus end) {
    std::unique_ptr<VariantModel> clone(master.clone(&inputs));
    clone->init();
    inputs.setWindow(start, end);
    clone->accumulate(start, end);
    std::unique_ptr<VariantModel::Result> r(clone->done());
    return static_cast<TNModel::Result*>(r.get())->rows;
}

TEST(TNModel, BundleReadingRules) {
    TempDir dir;
    // A VCF without records is enough here: reading a bundle needs the header to resolve the
    // feature expressions, not the records.
    Input in(writeVcf(dir, "a.vcf", {}));
    VariantModelInputs inputs;
    inputs.entries.push_back(in.entry());
    // A bundle can be accepted, meaning deserialize returns true, and still not be valid. The
    // return value is false for a bundle of another model type; a missing group, an unsupported
    // version or a damaged text shows in valid and in the message.
    struct Case {
        const char* what;
        std::string text;
        bool accepted, valid;
        uint64_t version;
        const char* message;
    };
    const std::string gbTrained = "{\"ModelVersion\":20230201,\"Models\":{\"INDEL\":{\"Features\":[\"DP\"],\"LGBM\":"
                                  "\"x\"},\"SNP\":{\"Features\":[\"DP\"],\"LGBM\":\"x\"}}}";
    const Case cases[] = {
        {"a stencil without a version", stencil(), true, true, 20230201, ""},
        {"another model type", "{\"ModelType\":\"TNModelRF\"," + stencil().substr(1), false, false, 0, ""},
        {"INDEL missing", "{\"Models\":{\"SNP\":{\"Features\":[\"DP\"]}}}", true, false, 0,
         "The model is incomplete\n"},
        {"INDEL without features", stencil("[\"DP\"]", "[]"), true, false, 0, "The model is incomplete\n"},
        {"the latest version", "{\"ModelVersion\":20230201," + stencil().substr(1), true, true, 20230201, ""},
        {"a later version", "{\"ModelVersion\":20230202," + stencil().substr(1), true, false, 20230202,
         "Model version 20230202l is not supported\n"},
        {"a floating version is truncated", "{\"ModelVersion\":20230201.9," + stencil().substr(1), true, true,
         20230201, ""},
        // Model texts that do not load make the bundle unusable, not a model without boosters.
        {"damaged model texts", gbTrained, true, false, 20230201, "The model is damaged (SNP: Not a model text)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TNModelGB m(&inputs);
        testing::internal::CaptureStderr();
        const bool accepted = m.deserialize(c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(accepted, c.accepted);
        // A bundle of another type says nothing about this model, so its members are not checked.
        if (!accepted) continue;
        EXPECT_EQ(m.valid, c.valid);
        EXPECT_EQ(m.modelVersion, c.version);
        // This holds for the damaged bundle as well: a text that is present but does not load does
        // not make the model trained.
        EXPECT_TRUE(m.untrained);
        EXPECT_EQ(m.modelType, "TNModelGB");
    }
    // Features as one string or as an array are the same features.
    TNModelGB a(&inputs), b(&inputs);
    ASSERT_TRUE(a.deserialize(stencil("\"DP,AF\"")));
    ASSERT_TRUE(b.deserialize(stencil("[\"DP\",\"AF\"]")));
    EXPECT_EQ(a.groups[0].features, b.groups[0].features);
    EXPECT_EQ(a.groups[1].features, (std::vector<std::string>{"DP", "AD<1>[1]"}));
    // An empty piece between commas is an (empty, refused) expression; a trailing comma adds none.
    TNModelGB c(&inputs);
    // The feature list is stored before its expressions are parsed, so after the exception the
    // group holds the three pieces "DP", "" and "AF". An object whose deserialize has thrown is
    // therefore partly filled.
    try {
        c.deserialize(stencil("\"DP,,AF,\""));
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Failed to parse expression . Please use Tessarin Somavane tumor/normal vcf as input.");
        EXPECT_EQ(c.groups[0].features, (std::vector<std::string>{"DP", "", "AF"}));
    }

    // An expression the input header cannot serve names the input kind wanted.
    TNModelGB d(&inputs);
    // The inner handler checks the text and throws again, so that EXPECT_THROW can check the type
    // and also fail when nothing is thrown.
    EXPECT_THROW(
        {
            try {
                d.deserialize(stencil("[\"TLOD\"]"));
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(e.what(), "Unknown info field TLOD. Please use Tessarin Somavane tumor/normal vcf as input.");
                throw;
            }
        },
        RuntimeError);
    // Malformed JSON and wrong member types stop with the JSON library's text.
    for (const char* bad : {"{\"Models\":", "{\"ModelVersion\":\"new\",\"Models\":{}}",
                            "{\"Models\":{\"SNP\":{\"Features\":[1]}}}"}) {
        TNModelGB m(&inputs);
        EXPECT_THROW(m.deserialize(bad), RuntimeError) << bad;
    }
}

TEST(TNModel, TrainingRowsFromTruthOrLabels) {
    TempDir dir;
    // The records cover the forms a label can take: 1, 0, a word, a flag without a value, and no
    // LABEL. All but 0 and the absent one count as 1; a record without LABEL gives no row when no
    // truth VCF is used.
    const std::vector<std::string> records = {
        "chr1\t100\t.\tA\tG\t.\tPASS\tDP=10;AF=0.25;LABEL=1\tGT:AD\t0/0:9,0\t0/1:6,4",
        "chr1\t200\t.\tA\tC,G\t.\tPASS\tDP=20;AF=0.1,0.2;LABEL=0\tGT:AD\t0/0:9,0,0\t0/1:6,2,2",
        "chr1\t300\t.\tAT\tA\t.\tPASS\tDP=30;AF=0.5;LABEL=yes\tGT:AD\t0/0:9,0\t0/1:5,5",
        "chr1\t400\t.\tC\tT\t.\tPASS\tDP=40;AF=0.5;LABEL\tGT:AD\t0/0:9,0\t0/1:5,5",
        "chr1\t500\t.\tC\tT\t.\tPASS\tDP=50;AF=0.5\tGT:AD\t0/0:9,0\t0/1:5,5",
    };
    const std::string calls = writeVcf(dir, "calls.vcf", records);
    // Records 100 and 300 agree with the calls. At 200 the truth has ALT C where the call has C,G,
    // at 500 it has another base, and at 400 it has nothing, so those three calls get label 0.
    const std::string truth = writeVcf(dir, "truth.vcf",
                                       {"chr1\t100\t.\tA\tG\t.\tPASS\t.\tGT\t0/1\t0/1",
                                        "chr1\t200\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\t0/1",
                                        "chr1\t300\t.\tAT\tA\t.\tPASS\t.\tGT\t0/1\t0/1",
                                        "chr1\t500\t.\tC\tA\t.\tPASS\t.\tGT\t0/1\t0/1"});
    Input byLabel(calls), byTruth(calls, truth);
    VariantModelInputs labelInputs, truthInputs;
    labelInputs.entries.push_back(byLabel.entry());
    truthInputs.entries.push_back(byTruth.entry(2.5));
    truthInputs.holdout = true;

    TNModelGB master(&labelInputs);
    ASSERT_TRUE(master.deserialize(stencil()));
    // The text "0" is valid JSON but names no group, so the training parameters are set up without
    // user values.
    ASSERT_TRUE(master.configure("0"));
    const TNModel::Rows rows = collect(master, labelInputs, 0, 1000);
    ASSERT_EQ(rows.size(), 2u);
    // SNP: the record at 100, the multi-allelic SNV at 200 (its first ALT is one base) and the LABEL flag at 400;
    // the record at 500 has no label. Raw values: AF sums its values.
    ASSERT_EQ(rows[0].size(), 3u);
    // A row holds the features, then label and position in one number, then the weight. The number
    // is label + 256 * 0-based position: for the record at 100 with label 1 it is 1 + 256 * 99 =
    // 25345.
    EXPECT_EQ(rows[0][0], (std::vector<double>{10, 0.25, 1 + 256.0 * 99, 1}));
    // Written as 0.1 + 0.2 because the vectors are compared exactly, and that sum in double is not
    // the same number as 0.3.
    EXPECT_EQ(rows[0][1], (std::vector<double>{20, 0.1 + 0.2, 0 + 256.0 * 199, 1}));
    EXPECT_EQ(rows[0][2], (std::vector<double>{40, 0.5, 1 + 256.0 * 399, 1}));
    ASSERT_EQ(rows[1].size(), 1u);
    // The second feature, AD<1>[1], comes from sample T with AD 5,5; sample N has 9,0, so reading
    // the wrong sample would show.
    EXPECT_EQ(rows[1][0], (std::vector<double>{30, 5, 1 + 256.0 * 299, 1}));

    TNModelGB truthMaster(&truthInputs);
    ASSERT_TRUE(truthMaster.deserialize(stencil()));
    ASSERT_TRUE(truthMaster.configure("0"));
    const TNModel::Rows truthRows = collect(truthMaster, truthInputs, 0, 1000);
    // Truth labels: same REF and ALT text (a multi-allelic ALT must match whole); every record gives a row; the
    // holdout flag negates the weight.
    ASSERT_EQ(truthRows[0].size(), 4u);
    const double labels[] = {1, 0, 0, 0};
    for (size_t k = 0; k < 4; ++k) {
        // The remainder by 256 gives the label back: 25345 = 99 * 256 + 1, so the label is 1.
        EXPECT_EQ(std::fmod(truthRows[0][k][2], 256.0), labels[k]) << k;
        EXPECT_EQ(truthRows[0][k][3], -2.5);
    }
    EXPECT_EQ(truthRows[1][0][2], 1 + 256.0 * 299);

    // Cut into windows, the records come once each, from the window they start in (the deletion at 300 reaches
    // into the second window; a truth record before a window still labels).
    for (const Locus cut : {(Locus)300, (Locus)299, (Locus)100}) {
        SCOPED_TRACE(cut);
        TNModel::Rows parts = collect(truthMaster, truthInputs, 0, cut);
        const TNModel::Rows rest = collect(truthMaster, truthInputs, cut, 1000);
        for (size_t g = 0; g < 2; ++g) parts[g].insert(parts[g].end(), rest[g].begin(), rest[g].end());
        EXPECT_EQ(parts, truthRows);
    }

    // Labelling by truth and by LABEL give the same rows when they agree.
    Input same(writeVcf(dir, "same.vcf", {records[0], records[2]}), truth);
    VariantModelInputs sameInputs;
    sameInputs.entries.push_back(same.entry());
    TNModelGB sameMaster(&sameInputs);
    ASSERT_TRUE(sameMaster.deserialize(stencil()));
    ASSERT_TRUE(sameMaster.configure("0"));
    const TNModel::Rows fromTruth = collect(sameMaster, sameInputs, 0, 1000);
    EXPECT_EQ(fromTruth[0][0], rows[0][0]);
    EXPECT_EQ(fromTruth[1][0], rows[1][0]);
}

TEST(TNModel, MergeKeepsPieceOrder) {
    TempDir dir;
    Input in(writeVcf(dir, "a.vcf", {}));
    VariantModelInputs inputs;
    inputs.entries.push_back(in.entry());
    TNModelGB master(&inputs);
    ASSERT_TRUE(master.deserialize(stencil()));
    ASSERT_TRUE(master.configure("0"));
    std::vector<std::unique_ptr<TNModel::Result>> pieces;
    for (int p = 0; p < 3; ++p) {
        pieces.emplace_back(new TNModel::Result);
        pieces.back()->rows.resize(2);
        // Pieces 0 and 2 go to the SNP group and piece 1 to INDEL, each row holding its piece
        // number, so the merged order can be read from the values.
        pieces.back()->rows[p % 2].push_back({(double)p});
    }
    for (auto& r : pieces) master.merge(r.get());
    // A null result is accepted and adds nothing. The results passed above stay owned by the
    // pieces vector.
    master.merge(nullptr);
    ASSERT_EQ(master.rows[0].size(), 2u);
    EXPECT_EQ(master.rows[0][0][0], 0);
    EXPECT_EQ(master.rows[0][1][0], 2);
    EXPECT_EQ(master.rows[1][0][0], 1);
}

TEST(TNModel, FillVariantContext) {
    VCFHeader h;
    h.samples = {"N", "T"};
    struct Case {
        const char* line;
        // A FILTER of PASS reads as an empty set, the same as no filter at all; other names are
        // kept as a set.
        std::set<std::string> filters;
        const char* id;
        const char* info;  // the written INFO column
        const char* tumor;
    };
    const Case cases[] = {
        {"chr1\t5\t.\tA\tC\t.\tPASS\tDB;DP=;AF=0.1,0.2\tGT:AD\t0/1:.\t0/1:3,4", {}, "", "AF=0.1,0.2;DB;DP=", "0/1:3,4"},
        {"chr1\t5\trs1\tA\t<DEL>\t7\tLowQual;q10\t.\tGT:AD\t0/1:1,2\t.", {"LowQual", "q10"}, "rs1", ".", ".:."},
    };
    for (const Case& c : cases) {
        // The parser is given writable text, so the constant line is copied first, and the copy
        // stays alive as long as the event made from it.
        std::string line = c.line;
        VCFCache::Event e;
        ASSERT_EQ(VCFCache::Event::parse(e, line.data()), 0);
        VariantContext ctx;
        ctx.clear();
        fillVariantContext(e, ctx, h);
        EXPECT_EQ(ctx.filters, c.filters) << c.line;
        std::string text;
        ctx.toText(text, h.samples);
        SCOPED_TRACE(text);
        // The tabs on both sides make this match the whole INFO column and not a part of it. INFO
        // keys come out sorted, so DB;DP=;AF=0.1,0.2 becomes AF=0.1,0.2;DB;DP=.
        EXPECT_NE(text.find(std::string("\t") + c.info + "\t"), std::string::npos);
        // The tumor sample is the last column, hence the newline. A sample given as "." is written
        // with one dot for each FORMAT key, so GT:AD gives ".:.".
        EXPECT_NE(text.find(std::string("\t") + c.tumor + "\n"), std::string::npos);
        EXPECT_EQ(variantGroup(ctx), variantGroup(e));
    }
    // A missing QUAL reads as 0 and is written as that number; ALT symbols stay text.
    std::string line = "chr1\t5\t.\tA\t<DEL>\t.\t.\tDP=3\tGT\t0/1\t0/1";
    VCFCache::Event e;
    ASSERT_EQ(VCFCache::Event::parse(e, line.data()), 0);
    VariantContext ctx;
    ctx.clear();
    fillVariantContext(e, ctx, h);
    std::string text;
    ctx.toText(text, h.samples);
    EXPECT_EQ(text.substr(0, text.find("\tDP")), "chr1\t5\t.\tA\t<DEL>\t0.00\t.");
    // A symbolic allele falls outside the two model groups 0 and 1.
    EXPECT_EQ(variantGroup(ctx), 2);
}

// Scored lines written straight from the record text equal the ones the VariantContext path writes.
TEST(TNModel, ScoredLinesFromTheRecordText) {
    VCFHeader h;
    h.samples = {"N", "T"};
    struct Case {
        const char* line;
        bool direct;  // false: only the VariantContext path writes it
    };
    const Case cases[] = {
        {"chr1\t14\t.\tT\tA\t10.50\tPASS\tDP=94;ECNT=3;NLOD=12.04;TLOD=1.13\tGT:AD:DP:AF\t0/0:43,1:44:0.023\t"
         "0/1:47,3:50:0.06",
         true},
        // Lower-case and IUPAC REF, multi-allelic ALT with an empty allele, QUAL to be rounded or padded.
        {"chr1\t5\trs1\tacgRt\tC,,<DEL>\t7.005\tq10;LowQual;q10\tDB;DP=;AF=0.1,0.2;;DB\tGT:AD\t0/1:.\t0/1:3,4", true},
        {"chr1\t5\t.\tA\tC\t-0.5\tPASS;x\tZ=1;A=2;Z;Z=3;ML_PROB=0.25\tAD:GT:AD\t1,2:0/1:9\t:", true},
        {"chr1\t5\t.\tA\tC\tinf\t.\t.\tDP:GT\t7", true},  // a sample missing, GT not first
        {"chr1\t5\t.\tA\tC\t.\tPASS\tDP=3\tGT\t0/1\t0/1", true},  // a missing QUAL, written as 0
        {"chr1\t5\t.\tA\tC\tnan\t.\tX\tGT:DP:AF\t0/1:3:0.1:extra\t0/1", true},  // more values than keys, fewer
        {"chr1\t0\t\tA\t.\t1e3\t;\tA=b=c\tGT\t0|1\t1|0\textra", true},
        {"chr1\t5\t.\t<*>\tC\t.\t.\tDP=1\tGT\t0/1\t0/1", false},
        {"chr1\t5\t.\tA\tC\t.\t.\tDP=1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Probabilities are written with two decimals. 0.125 and 0.875 are exact ties at that
        // precision, so both ways of writing must round them alike; NaN has to agree too.
        for (const double prob : {0.125, 0.875, 0.005, std::nan("")}) {
            for (const bool pass : {false, true}) {
                // The text is copied and parsed again for each combination, because the parser
                // works on a writable buffer.
                std::string text = c.line;
                VCFCache::Event e;
                ASSERT_EQ(VCFCache::Event::parse(e, text.data()), 0);
                std::string direct = "kept";
                // A false return means that the record needs the VariantContext path, and the
                // output must then be untouched. On success the line is appended, which is why
                // both strings start with "kept".
                ASSERT_EQ(formatScoredRecord(e, h, prob, pass, direct), c.direct);
                if (!c.direct) {
                    EXPECT_EQ(direct, "kept");
                    continue;
                }
                VariantContext ctx;
                ctx.clear();
                fillVariantContext(e, ctx, h);
                ctx.setInfoDouble("ML_PROB", prob);
                // A rejected record gains MLrejected next to the filters it had. An accepted one
                // gets PASS only when it has no filter, so LowQual stays LowQual and does not
                // become PASS.
                if (!pass)
                    ctx.filters.insert("MLrejected");
                else if (ctx.filters.empty())
                    ctx.filters.insert("PASS");
                std::string expected = "kept";
                ctx.toText(expected, h.samples);
                EXPECT_EQ(direct, expected);
            }
        }
    }
    // Repeated sample names share their values on the long way.
    VCFHeader twice;
    twice.samples = {"S", "S"};
    std::string text = cases[0].line;
    VCFCache::Event e;
    ASSERT_EQ(VCFCache::Event::parse(e, text.data()), 0);
    std::string line;
    // With two samples of the same name the direct way has to refuse, since it would write the two
    // columns separately. The refusal leaves the line empty.
    EXPECT_FALSE(formatScoredRecord(e, twice, 0.5, true, line));
    EXPECT_TRUE(line.empty());
}

// Rows whose label follows the first feature; the boosters must learn it.
void fillRows(TNModel& m, int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1);
    for (size_t g = 0; g < 2; ++g) {
        for (int i = 0; i < n; ++i) {
            const double a = u(gen) * 100, b = u(gen);
            const int label = a > 50;
            m.rows[g].push_back({a, b, label + 256.0 * i, i % 10 == 0 ? -1.0 : 1.0});
        }
    }
}

TEST(TNModelGB, ConfigureTrainSerializeAndScore) {
    TempDir dir;
    Input in(writeVcf(dir, "calls.vcf",
                      {"chr1\t10\t.\tA\tG\t.\tPASS\tDP=90;AF=0.5\tGT:AD\t0/0:9,0\t0/1:6,4",
                       "chr1\t20\t.\tA\tG\t.\tLowQual\tDP=10;AF=0.5\tGT:AD\t0/0:9,0\t0/1:6,4",
                       "chr1\t30\t.\tAT\tA\t.\t.\tDP=80;AF=0.5\tGT:AD\t0/0:9,0\t0/1:6,4",
                       "chr1\t40\t.\tAT\tA\t.\tPASS\tDP=5;AF=0.5;ML_PROB=0.33\tGT:AD\t0/0:9,0\t0/1:6,4"}));
    VariantModelInputs inputs;
    inputs.entries.push_back(in.entry());
    TNModelGB m(&inputs);
    // Both groups get two features to match the rows of fillRows; the default INDEL stencil would
    // describe its second column as a sample depth.
    ASSERT_TRUE(m.deserialize(stencil("[\"DP\",\"AF\"]", "[\"DP\",\"AF\"]")));
    const std::string dump = dir.file("dump");
    // Booster parameters are given as strings, even the numbers, while verbose is a boolean and
    // Training_Percentage a number. TrainingFailures shows that other types are refused.
    ASSERT_TRUE(m.configure("{\"SNP\":{\"num_trees\":\"40\",\"early_stopping_round\":\"5\",\"learning_rate\":\"0.3\","
                            "\"verbose\":true,\"matrix_saveto\":\"" + dump + "\",\"Training_Percentage\":0.8},"
                            "\"INDEL\":{\"num_trees\":\"30\",\"unknown_key\":\"x\",\"max_depth\":\"3\"}}"));
    EXPECT_EQ(m.params[0].boosterParams["num_trees"], "40");
    EXPECT_EQ(m.params[0].boosterParams["max_depth"], "-1");
    EXPECT_EQ(m.params[1].boosterParams["max_depth"], "3");  // the user's value over the INDEL override
    EXPECT_EQ(m.params[1].boosterParams["reg_lambda"], "3");
    // A key that is not a known booster parameter is dropped without an error.
    EXPECT_EQ(m.params[1].boosterParams.count("unknown_key"), 0u);
    EXPECT_FLOAT_EQ(m.params[0].trainingPercentage, 0.8f);
    fillRows(m, 400, 1);
    testing::internal::CaptureStderr();
    m.calibrate(nullptr);
    // Only the start of each group goes to standard error; the training details are collected in
    // report().
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Start building SNP Model.\nStart building INDEL Model.\n");
    const std::string report = m.report();
    // Of 400 rows, 40 have a negative weight and form the test set. The training share is taken of
    // the full count, 0.8 * 400 = 320, which leaves 40 of the 360 others for validation.
    EXPECT_NE(report.find("Training set size = 320; validate set size = 40; test set size = 40\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("Number of features 2\n"), std::string::npos);
    EXPECT_NE(report.find("Validation: Iteration:0, valid binary_logloss : "), std::string::npos);
    EXPECT_NE(report.find("Testing: Iteration:0, testing binary_error : "), std::string::npos);
    EXPECT_NE(report.find("Feature importance: "), std::string::npos);
    // No early stopping round is given for INDEL, so its booster keeps the full 30 iterations.
    EXPECT_EQ(m.boosters[1].numIterations, 30);
    ASSERT_EQ(m.boosters[0].modelText.back(), '\0');

    // The dumps: one line per row, features then label, weight and position.
    std::string test;
    ASSERT_EQ(testsupport::runCommand("cat " + dump + "_test.csv", &test), 0);
    EXPECT_EQ(std::count(test.begin(), test.end(), '\n'), 40);
    EXPECT_NE(test.find(",-1.000000,"), std::string::npos);

    std::string bundle;
    ASSERT_TRUE(m.serialize(bundle));
    // A result of 0 from rfind with start 0 means that the bundle begins with this text. This
    // fixes the order of the members as well as their names.
    EXPECT_EQ(bundle.rfind("{\"ModelType\":\"TNModelGB\",\"ModelVersion\":20230201,\"Models\":{\"INDEL\":{"
                           "\"Features\":[\"DP\",\"AF\"],\"LGBM\":\"{",
                           0),
              0u);
    EXPECT_NE(bundle.find("\\u0000\"},\"SNP\""), std::string::npos);
    EXPECT_EQ(bundle.substr(bundle.size() - 15), "\"StencilID\":\"\"}");
    // Same rows, same parameters, same threads: the same bundle.
    TNModelGB again(&inputs);
    ASSERT_TRUE(again.deserialize(stencil("[\"DP\",\"AF\"]", "[\"DP\",\"AF\"]")));
    ASSERT_TRUE(again.configure("{\"SNP\":{\"num_trees\":\"40\",\"early_stopping_round\":\"5\",\"learning_rate\":"
                                "\"0.3\",\"verbose\":true,\"Training_Percentage\":0.8},\"INDEL\":{\"num_trees\":\"30\","
                                "\"max_depth\":\"3\"}}"));
    fillRows(again, 400, 1);
    testing::internal::CaptureStderr();
    again.calibrate(nullptr);
    testing::internal::GetCapturedStderr();
    std::string bundle2;
    ASSERT_TRUE(again.serialize(bundle2));
    EXPECT_EQ(bundle2, bundle);

    // Read back and score: DP above 50 passes.
    TNModelGB loaded(&inputs);
    ASSERT_TRUE(loaded.deserialize(bundle));
    EXPECT_TRUE(loaded.valid);
    EXPECT_FALSE(loaded.untrained);
    VCFWriter writer("test");
    const std::string out = dir.file("out.vcf");
    writer.open(out);
    writer.writeHeader(in.header);
    writer.beginContig("chr1");
    // Predicted records go to the writer in the entry, so it is set, with the header written and
    // the contig begun, before predict runs.
    inputs.entries[0].output = &writer;
    std::unique_ptr<VariantModel> clone(loaded.clone(&inputs));
    inputs.setWindow(0, 1000);
    clone->predict(0, 1000);
    VCFWriter::Result result;
    writer.endContig(result);
    // The caller owns the ci that endContig hands back, so it is freed here and the pointer
    // cleared.
    delete result.ci;
    result.ci = nullptr;
    writer.close();
    std::string text;
    ASSERT_EQ(testsupport::runCommand("grep -v '^#' " + out + " | cut -f 2,7,8", &text), 0);
    std::vector<std::string> lines;
    // Splits the text at newlines. It relies on the last line ending in one, as cut writes it;
    // otherwise find would return npos and q + 1 would wrap to 0, starting the loop over.
    for (size_t p = 0; p < text.size();) {
        const size_t q = text.find('\n', p);
        lines.push_back(text.substr(p, q - p));
        p = q + 1;
    }
    ASSERT_EQ(lines.size(), 4u);
    // The four records cover the FILTER outcomes: PASS stays, LowQual gains MLrejected, a missing
    // filter becomes PASS, and PASS is replaced by MLrejected. In the last one the new probability
    // follows the 0.33 that was already there.
    const char* prefixes[] = {"10\tPASS\tAF=0.5;DP=90;ML_PROB=0.", "20\tLowQual;MLrejected\tAF=0.5;DP=10;ML_PROB=0.",
                              "30\tPASS\tAF=0.5;DP=80;ML_PROB=0.", "40\tMLrejected\tAF=0.5;DP=5;ML_PROB=0.33,0."};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(lines[k].rfind(prefixes[k], 0), 0u) << lines[k];
    // "ML_PROB=" has 8 characters and a value such as 0.97 has 4, giving 12. The record at 40 has
    // two values and a comma, 8 + 4 + 1 + 4 = 17.
    for (const std::string& l : lines) EXPECT_EQ(l.size() - l.find("ML_PROB="), (l[0] == '4' ? 17u : 12u)) << l;
}

// With a pool, the INDEL group is built while the SNP group boosts: the bundle, the report and the errors are
// those of a training without one.
TEST(TNModelGB, GroupBuiltAheadOnAPool) {
    TempDir dir;
    Input in(writeVcf(dir, "a.vcf", {}));
    VariantModelInputs inputs;
    inputs.entries.push_back(in.entry());
    const std::string params = "{\"SNP\":{\"num_trees\":\"20\",\"early_stopping_round\":\"3\",\"verbose\":true,"
                               "\"num_threads\":\"2\",\"Training_Percentage\":0.8},\"INDEL\":{\"num_trees\":\"15\","
                               "\"verbose\":true,\"num_threads\":\"2\",\"matrix_saveto\":\"" + dir.file("indel") + "\"}}";
    thread_coop pool;
    pool.start(3);
    std::string bundles[2], reports[2], dumps[2];
    // The first round trains without a pool and the second with one; rows and parameters are the
    // same, so any difference comes from building the group ahead.
    for (int k = 0; k < 2; ++k) {
        TNModelGB m(&inputs);
        ASSERT_TRUE(m.deserialize(stencil("[\"DP\",\"AF\"]", "[\"DP\",\"AF\"]")));
        ASSERT_TRUE(m.configure(params));
        fillRows(m, 300, 3);
        testing::internal::CaptureStderr();
        m.calibrate(k == 0 ? nullptr : &pool);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Start building SNP Model.\nStart building INDEL Model.\n");
        ASSERT_TRUE(m.serialize(bundles[k]));
        reports[k] = m.report();
        // Both rounds write to the same dump path, so the file is read before the next round
        // replaces it.
        ASSERT_EQ(testsupport::runCommand("cat " + dir.file("indel") + "_train.csv", &dumps[k]), 0);
    }
    EXPECT_EQ(bundles[1], bundles[0]);
    EXPECT_EQ(reports[1], reports[0]);
    EXPECT_EQ(dumps[1], dumps[0]);
    // The SNP report comes whole before the INDEL one.
    ASSERT_EQ(reports[0].find("Training set size = 240;"), 0u) << reports[0];
    const size_t indelSize = reports[0].find("Training set size = ", 1);
    ASSERT_NE(indelSize, std::string::npos) << reports[0];
    // The second occurrence must also be the last one, so there are exactly two. With just one,
    // the left side would be npos and differ from the right.
    EXPECT_EQ(reports[0].find("Feature importance: ", reports[0].find("Feature importance: ") + 1),
              reports[0].rfind("Feature importance: "));
    EXPECT_GT(reports[0].rfind("Feature importance: "), indelSize);

    // An INDEL group that cannot be built fails the training after the SNP group, as without a pool.
    TNModelGB bad(&inputs);
    ASSERT_TRUE(bad.deserialize(stencil("[\"DP\",\"AF\"]", "[\"DP\",\"AF\"]")));
    // Only INDEL has a dump path that cannot be created, so the SNP group trains normally while
    // the INDEL group fails on the pool.
    ASSERT_TRUE(bad.configure("{\"INDEL\":{\"matrix_saveto\":\"" + dir.file("no/such/dir/x") + "\"}}"));
    fillRows(bad, 100, 4);
    testing::internal::CaptureStderr();
    EXPECT_THROW(bad.calibrate(&pool), InvalidArgument);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Start building SNP Model.\nStart building INDEL Model.\n");
    // The SNP booster is already in place when the exception arrives: the failure of the group
    // built ahead is held back until its turn.
    EXPECT_FALSE(bad.boosters[0].modelText.empty());
}

TEST(TNModelGB, TrainingFailures) {
    TempDir dir;
    Input in(writeVcf(dir, "a.vcf", {}));
    VariantModelInputs inputs;
    inputs.entries.push_back(in.entry());
    TNModelGB m(&inputs);
    ASSERT_TRUE(m.deserialize(stencil()));
    // The four texts are cut-off JSON, a number for a boolean, a number for a booster parameter,
    // and a string for a number. The same model is configured again below, so a refused text does
    // not make it unusable.
    for (const char* bad : {"{\"SNP\":", "{\"SNP\":{\"verbose\":1}}", "{\"SNP\":{\"num_leaves\":21}}",
                            "{\"SNP\":{\"Training_Percentage\":\"0.5\"}}"})
        EXPECT_THROW(m.configure(bad), RuntimeError) << bad;
    ASSERT_TRUE(m.configure("{\"SNP\":{\"matrix_saveto\":\"" + dir.file("no/such/dir/x") + "\"}}"));
    // One capture covers the three trainings of this test and ends on the last line, because gtest
    // allows a single standard error capture at a time.
    testing::internal::CaptureStderr();
    // This row has weight 0, the same as in the next model. Here the dump error is reported, which
    // shows that the dump file is opened before the rows are found unusable.
    m.rows[0].push_back({1, 2, 1, 0.0});
    try {
        m.calibrate(nullptr);
        FAIL();
    } catch (const InvalidArgument& e) {
        // The text after the colon is not compared, just the part that names the file.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to create output file " + dir.file("no/such/dir/x") +
                                                  "_train.csv: ", 0),
                  0u);
    }
    TNModelGB m2(&inputs);
    ASSERT_TRUE(m2.deserialize(stencil()));
    ASSERT_TRUE(m2.configure("0"));
    // The only row weighs 0, so no usable one is left, and calibrate stops with an error and does
    // not return an empty model.
    m2.rows[0].push_back({1, 2, 1, 0.0});
    try {
        m2.calibrate(nullptr);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "No usable training data");
    }
    TNModelGB m3(&inputs);
    ASSERT_TRUE(m3.deserialize(stencil()));
    // Replacing the metric with auc makes the training fail, because the evaluation values it
    // looks up are then not there.
    ASSERT_TRUE(m3.configure("{\"SNP\":{\"metric\":\"auc\",\"early_stopping_round\":\"2\",\"num_trees\":\"5\"}}"));
    fillRows(m3, 50, 2);
    try {
        m3.calibrate(nullptr);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Model Training: Evaluation metrics do not exist.");
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace

#include "algo/vmodel/TNModelRF.h"

namespace {

TEST(TNModelRF, CutoffScores) {
    // Probabilities 0.1 .. 0.9 with labels 0 0 0 1 1 | 0 1 1 1.
    const std::vector<double> probs = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
    const std::vector<int> labels = {0, 0, 0, 1, 1, 0, 1, 1, 1};
    std::vector<float> scores;
    std::ostringstream report;
    // The score is sensitivity plus specificity minus 1. At 0.35 all 5 positives pass and 3 of 4
    // negatives are rejected: 5/5 + 3/4 - 1 = 0.75. At 0.5 only 0.7, 0.8 and 0.9 remain of the
    // positives: 3/5 + 3/4 - 1 = 0.35. At 0.95 nothing passes, which gives 0.
    TNModelRF::evaluateCutoffs(probs, labels, {0.35f, 0.5f, 0.95f}, scores, &report);
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_FLOAT_EQ(scores[0], 1.0f + 0.75f - 1);     // TP 5, FN 0, TN 3, FP 1
    EXPECT_FLOAT_EQ(scores[1], 0.6f + 0.75f - 1);     // a probability equal to the cutoff is rejected
    EXPECT_FLOAT_EQ(scores[2], 0.0f + 1.0f - 1);
    EXPECT_NE(report.str().find("============prediction: TP 5, TN 3, FP 1, FN 0\n============cutoff is  0.35"),
              std::string::npos);
    // A class absent from the rows gives no number.
    scores.clear();
    // With no negatives, the specificity is 0 divided by 0, so the score is NaN. A null report is
    // accepted and skips the printed part.
    TNModelRF::evaluateCutoffs({0.2, 0.7}, {1, 1}, {0.5f}, scores, nullptr);
    EXPECT_TRUE(std::isnan(scores[0]));
}

TEST(TNModelRF, ConfigureTrainAndBundleLayouts) {
    TempDir dir;
    Input in(writeVcf(dir, "a.vcf", {}));
    VariantModelInputs inputs;
    inputs.entries.push_back(in.entry());
    TNModelRF m(&inputs);
    ASSERT_TRUE(m.deserialize("{\"ModelType\":\"TNModelRF\"," + stencil("[\"DP\",\"AF\"]", "[\"DP\",\"AF\"]").substr(1)));
    // The two classes refuse each other's bundles by ModelType: deserialize returns false and does
    // not throw.
    EXPECT_FALSE(TNModelGB(&inputs).deserialize("{\"ModelType\":\"TNModelRF\"," + stencil().substr(1)));
    for (const char* bad : {"{\"SNP\":{\"verbose\":1}}", "{\"SNP\":{\"Training_Percentage\":\"x\"}}", "[1,"})
        EXPECT_THROW(m.configure(bad), RuntimeError) << bad;
    ASSERT_TRUE(m.configure("{\"SNP\":{\"max_num_of_tree_in_the_forest\":6,\"verbose\":true,\"init_seed\":7,"
                            "\"Training_Percentage\":2},\"INDEL\":5}"));
    EXPECT_EQ(m.params[0].init_seed, 7);
    EXPECT_EQ(m.params[1].init_seed, 2046);  // a member that is not an object changes nothing
    EXPECT_EQ(m.params[1].max_num_of_tree_in_the_forest, 100);
    // Set directly on the member after configure, to keep the INDEL forest small and the test
    // quick.
    m.params[1].max_num_of_tree_in_the_forest = 3;
    // 100 positives, 900 negatives: the training set is rebalanced to 200 negatives and the 100 positives.
    for (size_t g = 0; g < 2; ++g)
        for (int i = 0; i < 1000; ++i) {
            // Positives lie in 60 to 96 and negatives in 0 to 52, so the first feature separates
            // the classes completely. The exact probabilities 1 and 0 expected below depend on
            // this gap.
            const double a = i % 10 == 0 ? 60 + i % 37 : i % 53;
            m.rows[g].push_back({a, (double)(i % 7), (i % 10 == 0) + 256.0 * i, 1.0});
        }
    testing::internal::CaptureStderr();
    m.calibrate(nullptr);
    const std::string progress = testing::internal::GetCapturedStderr();
    // Progress is rounded up: one of 6 trees is 16.7 percent and shows as 17, two are 33.3 and
    // show as 34.
    EXPECT_NE(progress.find("Start building SNP Model.\nprogress 17%\nprogress 34%\n"), std::string::npos) << progress;
    const std::string report = m.report();
    EXPECT_NE(report.find("REBALANCE: positive cases-100 | negative cases-200 | total-300\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("*******Best cutoff chosen is "), std::string::npos);
    ASSERT_TRUE(m.forests[0].forest && m.forests[1].forest);
    std::vector<double> probs;
    // The values are one flat array, row after row: (90, 1) lies among the positives and (5, 1)
    // among the negatives.
    m.probabilities(0, {90, 1, 5, 1}, 2, 2, probs);
    EXPECT_EQ(probs, (std::vector<double>{1, 0}));

    // Trained from a pool of one thread or several, the same bundle.
    std::string bundle, again;
    ASSERT_TRUE(m.serialize(bundle));
    EXPECT_NE(bundle.find("\"ModelType\":\"TNModelRF\",\"ModelVersion\":20230201"), std::string::npos);
    EXPECT_NE(bundle.find("\"Features\":[\"DP\",\"AF\"],\"RF\":\"%YAML"), std::string::npos);
    TNModelRF loaded(&inputs);
    ASSERT_TRUE(loaded.deserialize(bundle));
    EXPECT_TRUE(loaded.valid);
    EXPECT_FALSE(loaded.untrained);
    // Compared exactly, so the cutoff must come through the JSON text without losing digits;
    // otherwise a probability next to it could change sides after loading.
    EXPECT_EQ(loaded.forests[0].cutoff, m.forests[0].cutoff);
    std::vector<double> loadedProbs;
    loaded.probabilities(0, {90, 1, 5, 1}, 2, 2, loadedProbs);
    EXPECT_EQ(loadedProbs, probs);

    // The older layout: a group "ModelType" "RF" makes the model version 1, written back the same way.
    std::string old = bundle;
    const std::string arrayForm = "\"Features\":[\"DP\",\"AF\"],\"RF\"";
    // Rewrites both groups. The loop ends because the replacement has the features as one string
    // and no longer contains the searched text.
    for (size_t at; (at = old.find(arrayForm)) != std::string::npos;)
        old.replace(at, arrayForm.size(), "\"Features\":\"DP,AF\",\"ModelType\":\"RF\",\"RF\"");
    TNModelRF legacy(&inputs);
    ASSERT_TRUE(legacy.deserialize(old));
    // The text still holds ModelVersion 20230201 at the top, so the ModelType inside the groups
    // takes precedence over it.
    EXPECT_EQ(legacy.modelVersion, 1u);
    EXPECT_TRUE(legacy.valid);
    legacy.is_train = true;
    ASSERT_TRUE(legacy.serialize(again));
    // In this layout the top-level ModelType and ModelVersion are not written, and the features go
    // out as one string again.
    EXPECT_EQ(again.rfind("{\"Models\":{\"INDEL\":{\"Features\":\"DP,AF\",\"ModelType\":\"RF\",\"RF\":", 0), 0u);
    EXPECT_EQ(again.find("StencilID"), std::string::npos);

    // A forest without its cutoff is no forest; a damaged forest text makes the bundle unusable.
    std::string noCutoff = bundle;
    // Cuts from the comma before cutoff up to the closing brace of the group, which works because
    // cutoff is the last member there. Erasing the text ends the loop once both groups are done.
    for (size_t at; (at = noCutoff.find(",\"cutoff\":")) != std::string::npos;)
        noCutoff.erase(at, noCutoff.find('}', at) - at);
    TNModelRF partial(&inputs);
    ASSERT_TRUE(partial.deserialize(noCutoff));
    EXPECT_TRUE(partial.untrained);
    std::string damaged = bundle;
    // Only the first forest text is changed, the one of INDEL. One damaged group is enough to make
    // the whole bundle invalid, although deserialize still returns true.
    damaged.replace(damaged.find("%YAML"), 5, "%YAMX");
    TNModelRF broken(&inputs);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(broken.deserialize(damaged));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("The model is damaged"), std::string::npos);
    EXPECT_FALSE(broken.valid);
}

}  // namespace
