// The variant-calling base: band lists, priors, annotation selection, split groups, the model option, the
// header of init, allele-count decisions and the gVCF reference blocks.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "algo/annotator/Annotator.h"
#include "algo/vcall/VariantCallAlgo.h"
#include "base/Exception.h"
#include "base/io/ModelFile.h"
#include "support/TestSupport.h"

namespace {

// Concrete caller with no behaviour of its own. Tests of annotations, split groups and the model
// option build it with the help context and never make an engine; the init tests pass a context
// with a mode set.
class TestCaller : public VariantCallAlgo {
public:
    explicit TestCaller(const AlgoContext& ctx = AlgoContext::help()) : VariantCallAlgo(ctx, "TestCaller") {}
    Algo::Engine* createEngine(const AlgoContext& c) override;
};

// An engine that keeps what it writes.
class RecordingEngine : public VariantCallAlgo::Engine {
public:
    // The engine is built on the context and algorithm it is given and has no output behind it, so
    // a test can call its block and record methods directly.
    RecordingEngine(const AlgoContext& c, VariantCallAlgo& a) : Engine(c, a) {}
    // Left empty because the tests feed sites themselves through addReferenceSites and annotate
    // instead of running over a window.
    void exec(Locus, Locus) override {}
    // The record is turned into text at once, so a later change to rec cannot alter what was kept.
    // Lines stand in writing order, which lets the block tests see when a block was flushed and
    // not just that it was.
    void writeRecord(const VariantContext& rec) override {
        std::string line;
        rec.toText(line, *samples);
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

// Defined outside the class because it needs the complete RecordingEngine, which is declared after
// TestCaller.
Algo::Engine* TestCaller::createEngine(const AlgoContext& c) { return new RecordingEngine(c, *this); }

// Pins down the band syntax. Ranges leave out their end: 3-6 gives 3, 4, 5, and 10-30/10 gives 10,
// 20. INT_MAX closes a good list unless it is already the last value, as in "1,2147483647". A list
// that starts at 0, one that falls and a step of 0 are refused.
TEST(ParseIntRangeList, Table) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<int> bands;
    } cases[] = {
        {"0-10", false, {}},
        {"5,3", false, {5}},
        {"10-20/0", false, {}},
        {"20,40", true, {20, 40, INT_MAX}},
        {"1,2147483647", true, {1, INT_MAX}},
        {"3-6,10-30/10", true, {3, 4, 5, 10, 20, INT_MAX}},
    };
    for (const Case& c : cases) {
        std::vector<int> v;
        EXPECT_EQ(parseIntRangeList(v, c.text), c.ok) << c.text;
        // The vector is compared after a refusal too: "5,3" fails at the 3 but leaves the 5 that
        // was already read.
        EXPECT_EQ(v, c.bands) << c.text;
    }
    std::vector<int> v;
    ASSERT_TRUE(parseIntRangeList(v, VariantCallAlgo::kDefaultBands));
    // The default list has single steps up to 59 at index 58, then 60, 70, 80, 90, 99 and INT_MAX,
    // so 59 + 6 = 65 values.
    ASSERT_EQ(v.size(), 65u);
    EXPECT_EQ(v[58], 59);
    EXPECT_EQ(std::vector<int>(v.begin() + 59, v.end()), (std::vector<int>{60, 70, 80, 90, 99, INT_MAX}));
    // A null text is accepted and means one open band. The vector still held the 65 defaults, so
    // this also shows that parsing replaces old contents.
    EXPECT_TRUE(parseIntRangeList(v, nullptr));
    EXPECT_EQ(v, std::vector<int>{INT_MAX});
}

// The prior of i ALT copies is heterozygosity / i, and the value for zero copies is what remains:
// with 0.001 and ploidy 2 that is 0.001, 0.0005 and 1 - 0.0015.
TEST(PriorParams, CoalescentVectorAndLimit) {
    PriorParams p;
    const auto& v = p.priorVector(2, true);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_DOUBLE_EQ(v[0], std::log10(1 - 0.0015));
    EXPECT_DOUBLE_EQ(v[1], std::log10(0.001));
    EXPECT_DOUBLE_EQ(v[2], std::log10(0.0005));
    // The same address comes back, so the vector for a ploidy is kept and not built again. The
    // changed heterozygosity below is therefore tried with ploidies not asked for before.
    EXPECT_EQ(&p.priorVector(2, true), &v);
    p.snpHeterozygosity = 0.5;
    // With 0.5 and ploidy 3 the sum is 0.5 x (1 + 1/2 + 1/3) = 0.917, still below 1.
    EXPECT_NO_THROW(p.priorVector(3, true));
    testing::internal::CaptureStderr();
    // Ploidy 4 adds 1/4: 0.5 x 25/12 = 1.04 is more than 1. The limit in the message is the
    // inverse of that sum, 12/25 = 0.48.
    EXPECT_EQ(testsupport::errorOf([&] { p.priorVector(4, true); }), "Invalid sum of priors");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("below 0.48\n"), std::string::npos);
}

// The same caller is used throughout, so each call of setAnnotations works on the sets the call
// before it left.
TEST(Annotations, SelectionRules) {
    TestCaller a;
    EXPECT_EQ(a.infoKeys.size(), 17u);
    a.setAnnotations({"!DP"});
    EXPECT_EQ(a.infoKeys.count("DP"), 0u);
    // Entries apply from left to right: "none" empties both sets, DP then goes to the INFO keys
    // and SB to the FORMAT keys, and the empty entry is ignored without an error. With "none"
    // last, as in the next call, nothing remains.
    a.setAnnotations({"none", "DP", "SB", ""});
    EXPECT_EQ(a.infoKeys, (std::set<std::string>{"DP"}));
    EXPECT_EQ(a.formatKeys, (std::set<std::string>{"SB"}));
    a.setAnnotations({"DP", "none"});
    EXPECT_TRUE(a.infoKeys.empty() && a.formatKeys.empty());
    testing::internal::CaptureStderr();
    // Unknown names do not stop the loop. Both are reported on stderr before the one error is
    // thrown, and the valid MQ between them is still applied.
    EXPECT_EQ(testsupport::errorOf([&] { a.setAnnotations({"!XYZ", "MQ", "ABC"}); }), "TestCaller: unknown annotations");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TestCaller: unknown annotation XYZ\nTestCaller: unknown annotation ABC\n");
    EXPECT_EQ(a.infoKeys, (std::set<std::string>{"MQ"}));
}

// A line that starts with a tab continues the group above it, an empty field between two tabs is
// skipped, and a group may have no members.
TEST(SplitConfig, GroupsAndErrors) {
    testsupport::TempDir dir;
    TestCaller a;
    std::string f = dir.file("groups.txt");
    testsupport::writeFile(f, "# comment\ng1\tA\t\tB\n\tC\r\ng2\n");
    a.loadSplitConfig(f);
    // Lines are split at the newline alone, so a carriage return stays part of the last sample
    // name.
    EXPECT_EQ(a.splitGroups["g1"], (std::vector<std::string>{"A", "B", "C\r"}));
    EXPECT_TRUE(a.splitGroups["g2"].empty());
    TestCaller b;
    // A continuation as the very first line has no group to join. The line is named on stderr and
    // the file in the exception.
    testsupport::writeFile(f, "\tA\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(testsupport::errorOf([&] { b.loadSplitConfig(f); }), "TestCaller: failed to load split config file " + f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TestCaller: Missing split group name at line 1 in file " + f + "\n");
    EXPECT_EQ(testsupport::errorOf([&] { b.loadSplitConfig(dir.file("none")); }).find(
                  "TestCaller: failed to open split config file "),
              0u);
}

// Runs loadModel on a modifiable argv and returns the argument list it leaves. args is taken by
// value because loadModel wants char pointers, and the strings must live until the result has been
// copied.
std::vector<std::string> runModel(TestCaller& a, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(&s[0]);
    int argc = (int)argv.size();
    char** p = argv.data();
    // Both argc and p may be changed by the call, so the result is read through p and the new
    // count, not from argv.
    a.loadModel(argc, p);
    return std::vector<std::string>(p, p + argc);
}

TEST(ModelOption, ArgumentsAndErrors) {
    testsupport::TempDir dir;
    std::string m = dir.file("m.bundle"), other = dir.file("o.bundle"), bad = dir.file("b.bundle");
    // The double and the trailing space in algo_param must not turn into empty arguments when the
    // text is split.
    ASSERT_TRUE(saveModelFile(m, "", R"({"algo_name":"TestCaller","model_ID":"M7","algo_param":"--min_base_qual  10 "})"));
    ASSERT_TRUE(saveModelFile(other, "", R"({"algo_name":"Other"})"));
    // JSON cut off in the middle. It is reported with the same message as a bundle of another
    // algorithm.
    ASSERT_TRUE(saveModelFile(bad, "", R"({"algo_name":)"));
    {
        TestCaller a;
        // Without a model option the arguments come back unchanged.
        EXPECT_EQ(runModel(a, {"TestCaller", "out.vcf"}), (std::vector<std::string>{"TestCaller", "out.vcf"}));
    }
    {
        TestCaller a;
        auto out = runModel(a, {"TestCaller", "--model", m, "--pcr_indel_model", "NONE", "--model=" + other, "out.vcf"});
        // The arguments of the bundle take the place of the option, in both spellings. They come
        // before --pcr_indel_model and again before the output file, both times with the values of
        // the first bundle.
        EXPECT_EQ(out, (std::vector<std::string>{"TestCaller", "--min_base_qual", "10", "--pcr_indel_model", "NONE",
                                                 "--min_base_qual", "10", "out.vcf"}));
        EXPECT_EQ(a.modelId, "M7");
        size_t cursor = 0;
        EXPECT_STREQ(a.header.findKeyValue("TessarinModelID", cursor), "M7");
    }
    for (const auto& c : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"TestCaller", "--model"}, "TestCaller: Missing model file name"},
             {{"TestCaller", "--model=" + other}, "TestCaller: Incompatible model file " + other},
             {{"TestCaller", "--model=" + bad}, "TestCaller: Incompatible model file " + bad},
             {{"TestCaller", "--model=" + dir.file("none")}, "TestCaller: Failed to load from model file " + dir.file("none")},
         }) {
        TestCaller a;
        testing::internal::CaptureStderr();
        EXPECT_EQ(testsupport::errorOf([&] { runModel(a, c.first); }), c.second);
        // Each capture has to be fetched before the next round, since gtest allows one stderr
        // capture at a time.
        testing::internal::GetCapturedStderr();
    }
}

TEST(Init, GvcfNeedsOneSampleAndWritesBands) {
    testsupport::TempDir dir;
    AlgoContext ctx;
    ctx.mode = AlgoContext::kTraversal;
    {
        TestCaller a(ctx);
        a.samples = {"A", "B"};
        a.emitMode = 3;
        a.output = dir.file("two.g.vcf");
        // The sample count is checked before the output is opened, which the missing file proves.
        EXPECT_EQ(testsupport::errorOf([&] { a.init(); }), "TestCaller: Only a single sample is allowed in GVCF emit mode");
        EXPECT_FALSE(std::filesystem::exists(a.output));
    }
    {
        TestCaller a(ctx);
        a.samples = {"A"};
        a.emitMode = 3;
        // The list becomes 20, 40, INT_MAX. With 0 as the lower end of the first band that makes
        // the three GVCFBlock lines expected below.
        ASSERT_TRUE(parseIntRangeList(a.gqBands, "20,40"));
        a.output = dir.file("one.g.vcf");
        // A calling threshold above the emitting one leaves room for records with a QUAL between
        // 10 and 30; the header is expected to define LowQual.
        a.callConf = 30;
        a.emitConf = 10;
        a.init();
        // close comes before the read so that the header is complete on disk.
        a.close();
        std::string text = testsupport::readFile(a.output);
        EXPECT_NE(text.find("##ALT=<ID=NON_REF,"), std::string::npos);
        EXPECT_NE(text.find("##INFO=<ID=END,Number=1,Type=Integer"), std::string::npos);
        EXPECT_NE(text.find("##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n##GVCFBlock20-40="
                            "minGQ=20(inclusive),maxGQ=40(exclusive)\n##GVCFBlock40-2147483647="),
                  std::string::npos);
        EXPECT_NE(text.find("##FILTER=<ID=LowQual"), std::string::npos);
        EXPECT_EQ(text.find("##INFO=<ID=FS"), std::string::npos) << "gVCF writes SB instead";
        EXPECT_NE(text.find("##FORMAT=<ID=SB"), std::string::npos);
        EXPECT_NE(text.find("##INFO=<ID=RAW_MQ"), std::string::npos);
    }
    {
        AlgoContext nt;
        nt.mode = AlgoContext::kNonTraversal;
        TestCaller a(nt);
        // Only the prefix of the message is checked: init has to refuse this mode, whatever the
        // wording.
        EXPECT_NE(testsupport::errorOf([&] { a.init(); }).find("TestCaller: "), std::string::npos);
    }
}

// One engine on a piece of chr1, by default [0, 1000) of 5000 bases, with one sample in gVCF mode.
// The engine is the last member, so it is destroyed before the algorithm, contig and context it
// was built from.
struct BlockFixture {
    AlgoContext ctx;
    Contig contig;
    TestCaller algo{AlgoContext::help()};
    std::unique_ptr<RecordingEngine> engine;
    BlockFixture(uint32_t pieceStart = 0, uint32_t pieceEnd = 1000, uint32_t contigLength = 5000) {
        ctx.mode = AlgoContext::kTraversal;
        ctx.shard.contig = "chr1";
        ctx.shard.start = pieceStart;
        ctx.shard.end = pieceEnd;
        contig.length = contigLength;
        ctx.contig = &contig;
        algo.samples = {"S"};
        algo.sampleIds = {0};
        algo.sampleIndex = {0};
        algo.emitMode = 3;
        parseIntRangeList(algo.gqBands, VariantCallAlgo::kDefaultBands);
        // Made last, after shard, contig, samples and bands are set, so that the engine and its
        // init see the final values.
        engine.reset(new RecordingEngine(ctx, algo));
        engine->init();
    }
    // n positions from `from`, each with the given likelihood triple.
    void add(uint32_t from, uint32_t to, std::vector<double> l) {
        std::vector<char> bases(to - from, 'A');
        std::vector<int> depths(to - from, 7);
        std::vector<double> all;
        // The likelihoods are laid out position after position. With one ALT a ploidy of P has P +
        // 1 genotypes, hence the ploidy argument l.size() - 1.
        for (uint32_t p = from; p < to; ++p) all.insert(all.end(), l.begin(), l.end());
        engine->addReferenceSites(from, to, bases.data(), depths.data(), all.data(), (int)l.size() - 1);
    }
};

TEST(ReferenceBlocks, GQBandsAndMinPL) {
    BlockFixture f;
    // PL is -10 times the log10 value: 0, 10, 20. GQ is the gap between the two best, 10, which
    // falls in the default band [10, 11).
    f.add(100, 101, {0, -1, -2});
    EXPECT_EQ(f.engine->current.GQs, std::vector<int>{10});
    EXPECT_EQ(f.engine->current.minPL, (std::vector<int>{0, 10, 20}));
    EXPECT_EQ(f.engine->current.bandLow, 10);
    EXPECT_EQ(f.engine->current.bandHigh, 11);
    BlockFixture g;
    // Two genotypes share the best value, so the gap and the GQ are 0.
    g.add(100, 101, {0, 0, -3});
    EXPECT_EQ(g.engine->current.GQs, std::vector<int>{0});
    BlockFixture h;
    // The gap of 150 is capped at 99, the lower end of the last band, which is open above.
    h.add(100, 101, {0, -15, -20});
    EXPECT_EQ(h.engine->current.GQs, std::vector<int>{99});
    EXPECT_EQ(h.engine->current.bandLow, 99);
    EXPECT_EQ(h.engine->current.bandHigh, INT_MAX);
}

TEST(ReferenceBlocks, BlocksSplitAtBandsAndGapsAndTheFirstIsHeld) {
    BlockFixture f;
    f.add(100, 102, {0, -0.5, -1});   // GQ 5
    f.add(102, 103, {0, -0.6, -1});   // GQ 6: new block, the first one becomes the leading block
    EXPECT_EQ(f.engine->leading.start, 100u);
    EXPECT_EQ(f.engine->leading.end, 102u);
    EXPECT_TRUE(f.engine->lines.empty());
    // Position 102 is already in the block and is skipped, so the block [102, 110) holds eight GQ
    // values and not nine.
    f.add(102, 110, {0, -0.6, -1});  // only [103, 110) is new
    EXPECT_EQ(f.engine->current.start, 102u);
    EXPECT_EQ(f.engine->current.end, 110u);
    EXPECT_EQ(f.engine->current.GQs.size(), 8u);
    // Only one line appears although two blocks are complete: the first, [100, 102), stays in
    // leading. The written one starts at 103 because VCF positions count from 1, while END=110
    // equals the exclusive 0-based end.
    f.add(300, 400, {0, -0.6, -1});  // a gap: [102, 110) is written
    ASSERT_EQ(f.engine->lines.size(), 1u);
    EXPECT_EQ(f.engine->lines[0].substr(0, 13), "chr1\t103\t.\tA\t");
    EXPECT_NE(f.engine->lines[0].find("END=110"), std::string::npos);
    EXPECT_EQ(f.engine->current.start, 300u);
}

TEST(ReferenceBlocks, RecordsCoverPositionsAndPieceEnds) {
    BlockFixture f;
    VariantContext rec;
    // A record over [100, 103), matching the three-base REF below.
    rec.pos = 100;
    rec.end = 103;
    f.engine->record = rec;
    f.engine->refStart = 0;
    f.engine->refEnd = 1000;
    f.engine->refBases.assign(1000, 'C');
    // Site handling around a record written by the annotation step.
    std::vector<Allele> alts = {Allele("T", 1)};
    Allele ref("ACG", 3, 1);
    std::vector<GenotypeLikelihoods> gls(1);
    gls[0].log10Likelihoods = {-5, 0, -5};
    // Writes the record and moves the covered range to 103. Since no block came before it, leading
    // becomes the empty range [100, 100).
    f.engine->annotate(100, ref, alts, gls, nullptr, 50, nullptr, nullptr);
    EXPECT_EQ(f.engine->leading.start, 100u) << "an empty marker at the record";
    EXPECT_EQ(f.engine->leading.end, 100u);
    // Positions 100 to 102 belong to the record and are left out, so seven of the ten sites, 103
    // to 109, enter the block.
    f.add(100, 110, {0, -3, -6});
    EXPECT_EQ(f.engine->current.start, 103u);
    EXPECT_EQ(f.engine->current.GQs.size(), 7u);
    // The piece does not end its work item: the open block stays as the trailing block. (Without a writer the
    // engine keeps both blocks, so they can be looked at after done().)
    EXPECT_EQ(f.engine->done(), nullptr);
    EXPECT_EQ(f.engine->current.start, 103u);
    EXPECT_EQ(f.engine->current.end, 110u);
    EXPECT_EQ(f.engine->leading.start, 100u);
    EXPECT_TRUE(f.engine->lines.size() == 1 && f.engine->lines[0].find("chr1\t101\t") == 0);
    // A piece that ends its contig with an open block and no earlier block hands it over as leading.
    BlockFixture g(4000, 5000, 5000);
    g.add(4500, 5000, {0, -3, -6});
    g.engine->done();
    EXPECT_EQ(g.engine->leading.start, 4500u);
    EXPECT_EQ(g.engine->leading.end, 5000u);
    EXPECT_TRUE(g.engine->current.empty());
    // A piece that wrote nothing: both blocks are empty markers at its end.
    BlockFixture h(0, 1000, 5000);
    h.engine->done();
    EXPECT_EQ(h.engine->leading.start, 1000u);
    EXPECT_EQ(h.engine->current.start, 1000u);
    EXPECT_EQ(h.engine->current.end, 1000u);
}

TEST(ComputeAlleleCounts, DropsAndEmitModes) {
    BlockFixture f;
    Allele ref("A", 1, 1);
    std::vector<GenotypeLikelihoods> gls(1);
    gls[0].log10Likelihoods = {-10, 0, -10};
    for (int mode : {0, 3}) {
        std::vector<Allele> alts = {Allele("C", 1), Allele("G", 1)};
        std::vector<GenotypeLikelihoods> g2(1);
        // Six values for ploidy 2 and three alleles in VCF order: 0/0, 0/1, 1/1, 0/2, 1/2, 2/2.
        // Only 0/1 is likely, so C is supported and G is not.
        g2[0].log10Likelihoods = {-10, 0, -10, -10, -10, -10};
        double qual = NAN;
        int kept = f.engine->computeAlleleCounts(ref, alts, g2, qual, mode, 30, 30, 0, true);
        EXPECT_EQ(kept, 1) << mode;
        EXPECT_GT(qual, 30);
        // A dropped allele stays in the vector with length 0, so the indexes of the other alleles
        // do not move.
        EXPECT_EQ(alts[1].length, mode == 3 ? 1 : 0) << "G is dropped outside gVCF mode";
    }
    // No evidence for the ALT: mode all gives a non-variant record, confident and variant nothing.
    std::vector<GenotypeLikelihoods> ref0(1);
    ref0[0].log10Likelihoods = {0, -0.1, -0.2};
    // Each mode starts with fresh alleles and QUAL because the call may change both. Only mode 2
    // answers -1.
    for (auto [mode, expect] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, -1}, {3, 0}}) {
        std::vector<Allele> alts = {Allele("C", 1)};
        double qual = NAN;
        EXPECT_EQ(f.engine->computeAlleleCounts(ref, alts, ref0, qual, mode, 30, 30, 0, true), expect) << mode;
    }
    // A sample without likelihoods gives 0 even in mode 2, and QUAL keeps the -1 it was given.
    std::vector<GenotypeLikelihoods> none(1);
    std::vector<Allele> alts = {Allele("C", 1)};
    double qual = -1;
    EXPECT_EQ(f.engine->computeAlleleCounts(ref, alts, none, qual, 2, 30, 30, 0, true), 0);
    EXPECT_EQ(qual, -1);
}

// The mask is the union over all ALT alleles: G and AT together set two bits, a dot as the allele
// or at its end sets 8, and a change of equal length over several bases sets 4. An ALT equal to
// REF and an allele of length 0 add nothing.
TEST(AlleleTypes, Mask) {
    Allele ref("A", 1, 1);
    EXPECT_EQ(ref.variantTypeMask(std::vector<Allele>{Allele("G", 1), Allele("AT", 2)}), 3);
    EXPECT_EQ(ref.variantTypeMask(std::vector<Allele>{Allele("A.", 2)}), 8);
    EXPECT_EQ(ref.variantTypeMask(std::vector<Allele>{Allele(".", 1)}), 8);
    EXPECT_EQ(ref.variantTypeMask(std::vector<Allele>{Allele("A", 1), Allele("", 0)}), 0);
    Allele mnp("AC", 2, 1);
    EXPECT_EQ(mnp.variantTypeMask(std::vector<Allele>{Allele("GT", 2)}), 4);
}

}  // namespace
