// Somavane: the option parsers and their messages, the option effects, the model bundle, the output merge with
// its masking, the file removal, and the construction errors through the driver.
#include "algo/onco/Somavane.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/io/ModelFile.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/variant/VCFIndexer.h"
#include "support/TestSupport.h"

using testsupport::TempDir;

namespace {

// A Somavane built in help mode, whose options and fields the tests drive directly.
struct Built {
    // Members are destroyed in reverse order, so s goes first, while the context and the argument
    // words it was built from are still alive. Keep s declared last.
    AlgoContext help = AlgoContext::help();
    testsupport::Args args{{"Somavane"}};
    std::unique_ptr<Somavane> s;
    Built() {
        // Whatever the constructor writes to stderr is swallowed here. GoogleTest permits one
        // stderr capture at a time, so a Built must never be created while a test has its own
        // capture open.
        testing::internal::CaptureStderr();
        s.reset(new Somavane(help, args.argc(), args.argv()));
        testing::internal::GetCapturedStderr();
    }
    // Takes the words by value because it puts the algorithm name in front of them, in the place
    // of argv[0]. Callers pass just the options.
    void parse(std::vector<std::string> words) {
        words.insert(words.begin(), "Somavane");
        testsupport::Args a(words);
        s->parseOptions(a.argc(), a.argv());
    }
};

std::string errorText(const std::function<void()>& f) { return testsupport::errorOf(f); }

}  // namespace

TEST(SomavaneOptions, NumberParsersAndTheirMessages) {
    // The base follows the prefix, as with strtol in base 0: a leading 0 means octal, so 010 gives
    // 1*8+0 = 8, and 0x10 gives 16. Text after the digits is ignored, so 12abc gives 12, but a
    // word with no leading number, such as x below, is refused.
    EXPECT_EQ(Somavane::parseIntOption("010", "min_base_qual", "Somavane", 0, 255), 8);
    EXPECT_EQ(Somavane::parseIntOption("0x10", "min_base_qual", "Somavane", 0, 255), 16);
    EXPECT_EQ(Somavane::parseIntOption("12abc", "min_base_qual", "Somavane", 0, 255), 12);
    // The wording of a range error depends on the upper bound. With INT_MAX or DBL_MAX as the
    // limit the message names just the lower bound (">= 0"), with a smaller limit it prints both
    // ends. Bounds of doubles appear with six decimals.
    const struct {
        std::function<void()> f;
        std::string message;
    } cases[] = {
        {[] { Somavane::parseIntOption("300", "min_base_qual", "Somavane", 0, 255); },
         "Error: Somavane: min_base_qual val 300 is out of range [0, 255]\n"},
        {[] { Somavane::parseIntOption("-1", "prune_factor", "Somavane", 0, INT_MAX); },
         "Error: Somavane: prune_factor val -1 is not an integer >= 0\n"},
        {[] { Somavane::parseIntOption("x", "phasing", "Somavane", 0, 1); }, "Error: Somavane: Invalid phasing value x\n"},
        {[] { Somavane::parseDoubleOption("-1", "min_tumor_lod", "Somavane", 0, DBL_MAX); },
         "Error: Somavane: min_tumor_lod val -1 is not a double >= 0.000000\n"},
        {[] { Somavane::parseDoubleOption("2", "max_normal_alt_frac", "Somavane", 0, 1); },
         "Error: Somavane: max_normal_alt_frac val 2 is out of range [0.000000, 1.000000]\n"},
    };
    // Whole texts are compared, so the "Error: " prefix and the closing newline belong to what is
    // checked.
    for (const auto& c : cases) EXPECT_EQ(errorText(c.f), c.message);
}

TEST(SomavaneOptions, EffectsInTheirFixedOrder) {
    {
        Built b;
        // The leading + adds 35 to the sizes 10 and 25 already in the list; without it, as in the
        // next block, the given sizes replace the list.
        b.parse({"--kmer_sizes", "+35", "--trim_adaptor", "--min_tumor_allele_frac", "0.1", "--min_map_qual", "10",
                 "--min_maq_sv", "20", "--annotation", "A,B", "--annotation", "C", "--cosmic", "c1", "--cosmic", "c2"});
        EXPECT_EQ(b.s->smallParam.kmer_sizes, (std::vector<int>{10, 25, 35}));
        EXPECT_EQ(b.s->smallParam.trim_adaptor, 1);
        // One option, --min_tumor_allele_frac, reaches both of these fields. The cast to float
        // lets 0.1 compare equal whether the field is stored as float or double.
        EXPECT_FLOAT_EQ((float)b.s->smallParam.filter_t_alt_frac, 0.1f);
        EXPECT_FLOAT_EQ((float)b.s->smallParam.fg_min_snp_ratio, 0.1f);
        EXPECT_EQ(b.s->svParam.min_maq_sv, 20);
        // The flag records that the value came from the user, next to the value itself.
        EXPECT_EQ(b.s->svParam.min_maq_sv_set, 1);
        EXPECT_EQ(b.s->smallParam.min_map_qual[2], 10);
        // The two list options differ: --annotation splits at commas and gathers over repeats,
        // while a repeated --cosmic keeps its last value.
        EXPECT_EQ(b.s->inputs.annotations, (std::vector<std::string>{"A", "B", "C"}));
        EXPECT_EQ(b.s->inputs.cosmic, (std::vector<std::string>{"c2"}));
        EXPECT_EQ(b.s->svMaskExt, 0);
    }
    {
        Built b;
        // Here --trim_adaptor carries an explicit =0, where the block above used the bare word to
        // mean 1.
        b.parse({"--kmer_sizes", "15,35", "--trim_adaptor=0", "--min_tumor_allele_frac", "0.1", "--filter_t_alt_frac",
                 "0.05", "--syn_mode", "--min_map_qual", "10", "--snv:syn_max_pv", "0.01", "--disable_detector", "sv",
                 "--enable_detector", "SV", "--clip_by_minbq", "0", "--trim_primer", "p.txt"});
        EXPECT_EQ(b.s->smallParam.kmer_sizes, (std::vector<int>{15, 35}));
        EXPECT_EQ(b.s->smallParam.trim_adaptor, 0);
        // Both fraction options are given, 0.1 and 0.05, and the indel ratio ends at the value of
        // --filter_t_alt_frac.
        EXPECT_DOUBLE_EQ(b.s->smallParam.fg_min_indel_ratio, 0.05);
        // The one --syn_mode switch is stored with different values for the two detectors: 4 for
        // small variants and 1 for SVs.
        EXPECT_EQ(b.s->smallParam.syn_mode, 4);
        EXPECT_EQ(b.s->svParam.syn_mode, 1);
        EXPECT_EQ(b.s->smallParam.min_map_qual[0], 10);
        // This option writes to a global table, not to the object. The line below puts 0.0075 back
        // so the change does not leak into later tests in the same process; EXPECT does not stop
        // the test, so that line is reached even on a mismatch.
        EXPECT_EQ(gSynThresholds[0][4], 0.01);
        gSynThresholds[0][4] = 0.0075;
        // "sv" was disabled and then "SV" enabled, so the detector is on again and its name is
        // matched without regard to case.
        EXPECT_FALSE(b.s->svOff);
        EXPECT_EQ(b.s->smallParam.clip_by_minbq, 1);
        // No --sv_mask_ext was given, yet this set of options ends with an extension of 1000,
        // while the first block ended with 0.
        EXPECT_EQ(b.s->svMaskExt, 1000);
    }
    {
        Built b;
        b.parse({"--given", "calls.vcf", "--sv_mask_ext", "77", "--pcr_indel_model", "hostile"});
        // Giving --given turns the SV detector off without any --disable_detector. An explicit
        // --sv_mask_ext, here 77, is kept as it is.
        EXPECT_TRUE(b.s->svOff);
        EXPECT_EQ(b.s->svMaskExt, 77);
        // The word hostile is a known keyword and maps to 1. A word that is neither a keyword nor
        // a usable model, like the path in the table below, is an error.
        EXPECT_EQ(b.s->smallParam.pcr_indel_model, 1);
    }
    const struct {
        std::vector<std::string> words;
        std::string message;
    } errors[] = {
        {{"--kmer_sizes", "15,x"}, "Somavane: kmer size list 15,x"},
        {{"--disable_detector", "SV,snv_indel"}, "Somavane: sv and snv_indel detectors cannot be both disabled\n"},
        {{"--disable_detector", "sv", "--sv_solver"}, "Somavane: Cannot run --sv_solver when --disable_sv is on\n"},
        {{"--disable_detector", "cnv"}, "Error: Somavane: Unknown detector cnv\n"},
        {{"--pcr_indel_model", "/nonexistent/model"}, "Somavane: invalid PCR indel model /nonexistent/model"},
        {{"--bogus"}, "Somavane: unknown option "},
    };
    // Each case gets a new object, so options set before one failure cannot affect the next case.
    // The Built has to come before CaptureStderr, because its constructor makes a capture of its
    // own.
    for (const auto& e : errors) {
        Built b;
        testing::internal::CaptureStderr();
        EXPECT_EQ(errorText([&] { b.parse(e.words); }), e.message) << e.words[0];
        testing::internal::GetCapturedStderr();
    }
}

TEST(SomavaneModel, BundleSplicesItsOptions) {
    TempDir dir;
    const std::string path = dir.file("m.model");
    // The two spaces between the parameters are deliberate input: splitting must not yield an
    // empty word between 7 and --sv_debug.
    ASSERT_TRUE(saveModelFile(path, "", R"({"StencilID":"stencil-7","AlgoName":"Somavane","AlgoParams":"--min_tumor_lod 7  --sv_debug"})"));
    Built b;
    testsupport::Args a({"Somavane", "--min_tumor_lod", "5", "--model", path, "out.vcf"});
    // loadModelBundle changes both the count and the array through its arguments, so they are
    // copied to locals and read back afterwards.
    int argc = a.argc();
    char** argv = a.argv();
    b.s->loadModelBundle(argc, argv);
    EXPECT_EQ(b.s->modelId, "stencil-7");
    std::vector<std::string> words(argv, argv + argc);
    // The model's words take the exact place of --model and its path: after the user's earlier
    // --min_tumor_lod 5 and before the output name. Both settings stay in the list; choosing
    // between them is left to the option parser.
    EXPECT_EQ(words, (std::vector<std::string>{"Somavane", "--min_tumor_lod", "5", "--min_tumor_lod", "7", "--sv_debug",
                                               "out.vcf"}));
    // A bundle is refused when AlgoName is another algorithm or not a string, when StencilID is
    // not a string, or when the payload does not parse. It may not set sv_map_cmd either, since
    // that option names a command the run executes; the shortened spelling --sv_map= is caught
    // with the same message.
    const struct {
        std::string payload;
        std::string message;
    } refused[] = {
        {R"({"AlgoName":"TNhaplotyper2"})", "Somavane: Incompatible model file "},
        {R"({"AlgoName":7})", "Somavane: Incompatible model file "},
        {R"({"AlgoParams":"--sv_map_cmd rm"})", "Somavane: sv_map_cmd cannot come from model file "},
        {R"({"AlgoParams":"--sv_map=rm"})", "Somavane: sv_map_cmd cannot come from model file "},
        {R"({"StencilID":3})", "Somavane: Invalid model file "},
        {"not json", "Somavane: Invalid model file "},
    };
    for (const auto& r : refused) {
        ASSERT_TRUE(saveModelFile(path, "", r.payload));
        Built c;
        // This uses the one-word form --model=path; the case above used two words. Both have to be
        // recognised.
        testsupport::Args x({"Somavane", "--model=" + path, "out.vcf"});
        int n = x.argc();
        char** v = x.argv();
        // rfind with position 0 can match just at the start, so this is a prefix test. What
        // follows the prefix in the message is not checked.
        EXPECT_EQ(errorText([&] { c.s->loadModelBundle(n, v); }).rfind(r.message, 0), 0u) << r.payload;
    }
    // an array: no key, the option disappears
    ASSERT_TRUE(saveModelFile(path, "", "[1,2]"));
    Built d;
    testsupport::Args y({"Somavane", "--model", path, "out.vcf"});
    int n = y.argc();
    char** v = y.argv();
    d.s->loadModelBundle(n, v);
    // Of the four words, --model and its path are gone and nothing replaces them, which leaves the
    // algorithm name and out.vcf.
    EXPECT_EQ(n, 2);
    EXPECT_EQ(d.s->modelId, "");
    // A --model that is the last word has no following word to take as its path, and this must be
    // reported instead of reading past the end of the arguments.
    Built e;
    testsupport::Args z({"Somavane", "--model"});
    n = z.argc();
    v = z.argv();
    EXPECT_EQ(errorText([&] { e.s->loadModelBundle(n, v); }), "Somavane: Missing model file name");
    testing::internal::CaptureStderr();
    testsupport::Args w({"Somavane", "--model=", "o"});
    n = w.argc();
    v = w.argv();
    EXPECT_EQ(errorText([&] { e.s->loadModelBundle(n, v); }), "Somavane: Failed to load from model file ");
    testing::internal::GetCapturedStderr();
}

TEST(SomavaneMerge, MaskWindowAndIndexRemoval) {
    int32_t s = 0, e = 0;
    // The window runs from the start plus the low end of CIPOS minus the extension, 5000-10-1000 =
    // 3990, to END plus the high end of CIEND plus the extension, 6000+20+1000 = 7020. END from
    // the INFO text takes the place of the passed end 5001.
    computeSvMaskWindow("IMPRECISE;SVTYPE=DEL;CIPOS=-10,10;CIEND=-20,20;END=6000", 5000, 5001, 1000, s, e);
    EXPECT_EQ(s, 3990);
    EXPECT_EQ(e, 7020);
    // Without CIPOS, CIEND or END the passed positions are used: the end is 501+1000 = 1501, and
    // the start, 500-1000 = -500, is clamped to 0.
    computeSvMaskWindow("SVTYPE=BND", 500, 501, 1000, s, e);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(e, 1501);
    TempDir dir;
    // Each variant file has the index that goes with its format: .tbi beside the compressed one
    // and .idx beside the plain one.
    for (const char* f : {"a.vcf.gz", "a.vcf.gz.tbi", "b.vcf", "b.vcf.idx"}) testsupport::writeFile(dir.file(f), "x");
    EXPECT_EQ(removeWithIndexFiles(dir.file("a.vcf.gz")), 0);
    EXPECT_EQ(removeWithIndexFiles(dir.file("b.vcf")), 0);
    // An empty directory proves that the indexes went too, not just the files named in the calls.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    testsupport::writeFile(dir.file("c.bam"), "x");
    EXPECT_EQ(removeWithIndexFiles(dir.file("c.bam")), -1);  // no .bai beside it
}

namespace {

// Runs mergeOutputs directly, without a detector run. SetUp fills in the fields that a real run
// would have set, small() and sv() write the two inputs, and records() reads the result back. A
// test may change fields between SetUp and the merge.
class SomavaneMergeRun : public ::testing::Test {
protected:
    // The order matters for teardown: ctx holds a plain pointer into ref, and ref has a file in
    // dir open, so dir is declared first and removed last.
    TempDir dir;
    std::unique_ptr<FAHandle> ref;
    AlgoContext ctx = AlgoContext::help();
    Built b;

    void SetUp() override {
        // Two contigs of 20000 bases leave room for masks of 1000 on either side of the records
        // and for breakends that join different contigs.
        testsupport::writeFile(dir.file("ref.fa"), ">chr1\n" + std::string(20000, 'A') + "\n>chr2\n" +
                                                       std::string(20000, 'C') + "\n");
        ref.reset(FAHandle::open(dir.file("ref.fa")));
        ctx.reference = ref.get();
        // The context was made for help, so its mode is switched to that of a real traversal, and
        // the object is then pointed at it in place of the help context it was constructed with.
        ctx.mode = AlgoContext::kTraversal;
        b.s->ctx = &ctx;
        b.s->output = dir.file("out.vcf");
        b.s->smallVcf = dir.file("small.vcf");
        b.s->svVcf = dir.file("sv.vcf");
        b.s->svMaskExt = 1000;
    }
    void small(const std::vector<std::string>& records) {
        std::string t = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n##contig=<ID=chr2,length=20000>\n"
                        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";
        for (const std::string& r : records) t += r + "\n";
        testsupport::writeFile(b.s->smallVcf, t);
    }
    // Unlike the small-variant header, this one has no contig lines, so the contig names of SV
    // records have to be looked up elsewhere; the error test below shows they are checked against
    // the reference. The sample columns match those of small().
    void sv(const std::vector<std::string>& records) {
        std::string t = "##fileformat=VCFv4.1\n##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type\">\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";
        for (const std::string& r : records) t += r + "\n";
        testsupport::writeFile(b.s->svVcf, t);
    }
    // Cuts each record at its second tab, leaving contig and position, such as "chr1\t100". It
    // reads plain text, so a test with a compressed output has to go through zcat.
    std::vector<std::string> records() {
        std::vector<std::string> out;
        std::istringstream in(testsupport::readFile(b.s->output));
        for (std::string line; std::getline(in, line);)
            if (line[0] != '#') out.push_back(line.substr(0, line.find('\t', line.find('\t') + 1)));
        return out;
    }
};

}  // namespace

TEST_F(SomavaneMergeRun, OrderMaskingAndFilters) {
    // With bnd_0 the mask covers 0-based 4000 up to 6001. Position 4000 (0-based 3999) falls just
    // outside and 4999 (0-based 4998) inside. The record at chr2:10 lies in the mask of bnd_1,
    // whose start 299-1000 is clamped to 0.
    small({"chr1\t100\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\t0/0", "chr1\t4000\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\t0/0",
           "chr1\t4999\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\t0/0", "chr1\t8001\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\t0/0",
           "chr2\t10\t.\tC\tA\t50\tPASS\t.\tGT\t0/1\t0/0"});
    // a precise SV at 5001 (0-based 5000): a one-base record 1000 before it is masked, 1001 before it is not
    sv({"chr1\t5001\tbnd_0\tA\tA[chr2:300[\t40\tPASS\tSVTYPE=BND\tGT\t./.\t./.",
        "chr1\t4000\tins_0\tA\t<INS>\t40\tPASS\tSVTYPE=INS\tGT\t./.\t./.",
        "chr1\t7000\tbnd_9\tA\tA[chr2:9[\t20\tq30\tSVTYPE=BND\tGT\t./.\t./.",
        "chr1\t7500\tbnd_8\tA\tA[chr2:9[\t20\tPASS;q30\tSVTYPE=BND\tGT\t./.\t./.",
        "chr2\t300\tbnd_1\tC\t]chr1:5001]C\t40\t.\tSVTYPE=BND\tGT\t./.\t./."});
    b.s->modelId = "stencil-7";
    b.s->mergeOutputs();
    // One chr1 4000 is expected although both inputs have a record at that position.
    EXPECT_EQ(records(), (std::vector<std::string>{"chr1\t100", "chr1\t4000", "chr1\t5001", "chr1\t8001", "chr2\t300"}))
        << testsupport::readFile(b.s->output);
    const std::string text = testsupport::readFile(b.s->output);
    EXPECT_NE(text.find("##TessarinModelID=stencil-7\n"), std::string::npos);
    // The INFO line exists just in the SV input, so finding it shows that the two headers are
    // joined.
    EXPECT_NE(text.find("##INFO=<ID=SVTYPE"), std::string::npos);
    EXPECT_NE(text.find("\tTUMOR\tNORMAL\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(b.s->svVcf));
    EXPECT_FALSE(std::filesystem::exists(b.s->smallVcf));  // a temporary small-variant file
    if (testsupport::haveTool("bcftools"))
        EXPECT_EQ(testsupport::runCommand("bcftools view " + b.s->output + " >/dev/null 2>&1"), 0);
}

TEST_F(SomavaneMergeRun, NoMaskWithoutExtensionKeepAndContigErrors) {
    // The second record sits on the same position as the SV, which makes it the telling one for
    // the next setting.
    small({"chr1\t4999\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\t0/0", "chr1\t5001\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t0/0"});
    sv({"chr1\t5001\tbnd_0\tA\tA[chr2:300[\t40\tPASS\tSVTYPE=BND\tGT\t./.\t./."});
    // Zero switches masking off altogether instead of giving a window without margin: such a
    // window would be 0-based 5000 to 5001 and would still remove the record at 5001.
    b.s->svMaskExt = 0;
    b.s->keepTmp = true;
    // The .gz ending selects compressed output, which comes with a .tbi index.
    b.s->output = dir.file("out.vcf.gz");
    b.s->mergeOutputs();
    EXPECT_TRUE(std::filesystem::exists(b.s->svVcf));
    EXPECT_TRUE(std::filesystem::exists(dir.file("out.vcf.gz.tbi")));
    std::string text;
    testsupport::runCommand("zcat " + dir.file("out.vcf.gz") + " | grep -vc '^#'", &text);
    // Two small variants and one SV, with nothing masked.
    EXPECT_EQ(text, "3\n");
    // at one start the SV record comes first
    testsupport::runCommand("zcat " + dir.file("out.vcf.gz") + " | grep -v '^#' | cut -f2,3 | tr '\\n' ' '", &text);
    EXPECT_EQ(text, "4999\t. 5001\tbnd_0 5001\t. ");
    // an SV contig the reference lacks is an error naming it
    sv({"chrZ\t5001\tbnd_0\tA\tA[chr2:300[\t40\tPASS\tSVTYPE=BND\tGT\t./.\t./."});
    // A new name keeps the failing merge away from the good output of the first one.
    b.s->output = dir.file("out2.vcf");
    EXPECT_NE(errorText([&] { b.s->mergeOutputs(); }).find("chrZ"), std::string::npos);
}

// ---- driver runs --------------------------------------------------------------------------------------------------

TEST(SomavaneRun, ConstructionErrors) {
    TempDir dir;
    testsupport::writeFile(dir.file("ref.fa"), ">chr1\n" + std::string(2000, 'A') + "\n");
    std::string log;
    // Runs the real binary from inside the temporary directory, so the bare file names in the
    // arguments resolve there. The exit code is returned and stderr lands in log, which each run
    // overwrites; look at log before the next call.
    auto driver = [&](const std::string& args) {
        const int rc = testsupport::runCommand("cd " + dir.path() + " && " + std::string(TESSARIN_BINARY_DIR) +
                                               "/driver " + args + " 2>" + dir.file("log"));
        log = testsupport::readFile(dir.file("log"));
        return rc;
    };
    // The entries without -r are the joining modes, which take no reference or reads. For
    // --merge_sv_data out.vcf the single name is the output, so no partial files remain. The
    // sharded entries pin opposite rules: --pre_output is refused there, while the solver run
    // demands it.
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"-r ref.fa --algo Somavane --disable_detector snv_indel", "Somavane: missing output file"},
        {"-r ref.fa --algo Somavane --disable_detector snv_indel a.vcf b.vcf", "Somavane: extra argument after output"},
        {"-r ref.fa --algo Somavane --disable_detector sv,snv_indel out.vcf",
         "Somavane: sv and snv_indel detectors cannot be both disabled\n"},
        {"-r ref.fa --algo Somavane --disable_detector sv --sv_solver out.vcf",
         "Somavane: Cannot run --sv_solver when --disable_sv is on\n"},
        {"-r ref.fa --algo Somavane --merge out.vcf a.vcf", "Somavane: --merge must not have input reference or bam files"},
        {"--algo Somavane --merge_sv_data out.vcf", "Somavane: no partial files for merge"},
        {"-r ref.fa --algo Somavane --sv_solver --pre_output p.vcf out.vcf",
         "Somavane: --sv_solver requires options --pre_output -data_tmp_output --mate_tmp_output"},
        {"-r ref.fa --shard chr1:1-1000 --algo Somavane --sv_solver --pre_output p.vcf --sv_data_tmp_output d.vcf.gz "
         "--sv_mate_tmp_output m.vcf.gz out.vcf",
         "Somavane: --sv_solver and sharded mode are exclusive"},
        {"-r ref.fa --shard chr1:1-1000 --algo Somavane --disable_detector snv_indel --pre_output p.vcf out.vcf",
         "Somavane: sharded mode doesn't need --pre_output\n"},
        {"-r ref.fa --shard chr1:1-1000 --algo Somavane --disable_detector snv_indel out.vcf",
         "Somavane: sharded mode requires options --data_tmp_output --mate_tmp_output\n"},
        {"-r ref.fa --algo Somavane --min_base_qual 300 --disable_detector snv_indel out.vcf",
         "Error: Somavane: min_base_qual val 300 is out of range [0, 255]"},
        {"-r ref.fa --algo Somavane --no_such_option 1 out.vcf", "Somavane: unknown option "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(driver(c.args), 1) << c.args << "\n" << log;
        // A substring is looked for, as the driver may print other lines around the message.
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        // The arguments must be rejected before the output is created. The directory is shared by
        // all cases, so a file left by one would also show up in the next.
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.vcf"))) << c.args;
    }
    ASSERT_EQ(driver("--help algo Somavane"), 0) << log;
    EXPECT_NE(log.find("Usage for Somavane:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Disable variant detector: snv_indel or sv"), std::string::npos);
    // The option is accepted on the command line, as the failing-realigner run further down shows,
    // but it is kept out of the usage text.
    EXPECT_EQ(log.find("sv_map_cmd"), std::string::npos);
}

// A tumor/normal pair without SVs: the whole SV path runs (walk, detection, merge) and writes a header-only
// output; the sharded workflow leaves its partial files and joins them; --sv_solver merges the joined evidence.
TEST(SomavaneRun, SvPathAndShardedWorkflowWiring) {
    SKIP_WITHOUT_TOOL("samtools");
    TempDir dir;
    // The fixed seed and the plain modulo give the same reference on every platform; the standard
    // distributions may differ between libraries.
    std::mt19937 rng(5);
    std::string ref(4000, 'A');
    for (char& c : ref) c = "ACGT"[rng() % 4];
    testsupport::writeFile(dir.file("ref.fa"), ">chr1\n" + ref + "\n");
    // The one letter serves as read group, file name and prefix of the read names; the sample name
    // comes from it as well and must match the --tumor_sample and --normal_sample values below.
    for (const char* s : {"T", "N"}) {
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:4000\n@RG\tID:" + std::string(s) +
                          "\tSM:" + (s[0] == 'T' ? "TUMOR" : "NORMAL") + "\n";
        // Unpaired 100-base reads start every 37 bases and match the reference exactly, so nothing
        // hints at a variant. They are made in rising position, which is why samtools view is
        // enough before indexing and no sort is needed.
        for (int p = 0; p + 100 <= 4000; p += 37)
            sam += std::string(s) + std::to_string(p) + "\t0\tchr1\t" + std::to_string(p + 1) + "\t60\t100M\t*\t0\t0\t" +
                   ref.substr((size_t)p, 100) + "\t" + std::string(100, 'I') + "\tRG:Z:" + s + "\n";
        testsupport::writeFile(dir.file(std::string(s) + ".sam"), sam);
        ASSERT_EQ(testsupport::runCommand("cd " + dir.path() + " && samtools view -b -o " + s + ".bam " + s +
                                          ".sam 2>/dev/null && samtools index " + s + ".bam"),
                  0);
    }
    std::string log;
    auto driver = [&](const std::string& args) {
        const int rc = testsupport::runCommand("cd " + dir.path() + " && " + std::string(TESSARIN_BINARY_DIR) +
                                               "/driver " + args + " 2>" + dir.file("log"));
        log = testsupport::readFile(dir.file("log"));
        return rc;
    };
    const std::string in = "-r ref.fa -i T.bam -i N.bam ";
    const std::string sv = " --algo Somavane --tumor_sample TUMOR --normal_sample NORMAL --disable_detector snv_indel ";
    ASSERT_EQ(driver(in + "-t 3" + sv + "--keep_tmp_output --sv_data_tmp_output kd.vcf.gz --sv_mate_tmp_output "
                          "km.vcf.gz out.vcf.gz"),
              0)
        << log;
    for (const char* f : {"kd.vcf.gz", "kd.vcf.gz.tbi", "km.vcf.gz", "km.vcf.gz.tbi"})
        EXPECT_TRUE(std::filesystem::exists(dir.file(f))) << f;
    // The temporary SV file takes its name from the output, and --keep_tmp_output is what leaves
    // it on disk.
    EXPECT_TRUE(std::filesystem::exists(dir.file("out.vcf.gz_sv.vcf.gz")));
    EXPECT_NE(log.find("SV detections with FUS"), std::string::npos) << log;
    EXPECT_NE(log.find("output file size"), std::string::npos);
    std::string text;
    testsupport::runCommand("zcat " + dir.file("out.vcf.gz"), &text);
    EXPECT_NE(text.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n"), std::string::npos);
    // The header must describe the BND allele even though no such record is written.
    EXPECT_NE(text.find("##ALT=<ID=BND"), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::exists(dir.file("out.vcf.gz.tbi")));
    // With snv_indel disabled there is no small-variant file to keep, even under
    // --keep_tmp_output.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.vcf.gz_pre.vcf.gz")));
    // sharded: two shards, the joins, then the solver run
    for (int k = 0; k < 2; ++k) {
        // The shards are 1-based and inclusive: 1-2000 and 2001-4000 meet without gap or overlap.
        // Each run leaves three partial files, d for data, m for mate and p for its own output.
        const std::string n = std::to_string(k);
        ASSERT_EQ(driver(in + "--shard chr1:" + (k ? "2001-4000" : "1-2000") + sv + "--sv_data_tmp_output d" + n +
                         ".vcf.gz --sv_mate_tmp_output m" + n + ".vcf.gz p" + n + ".vcf.gz"),
                  0)
            << log;
        for (const char* f : {"d", "m", "p"}) EXPECT_TRUE(std::filesystem::exists(dir.file(f + n + ".vcf.gz"))) << f;
    }
    // The first name after the option is the file to write and the rest are the parts, in shard
    // order. The three joins need both shard runs finished, and the solver run needs all three
    // joined files.
    ASSERT_EQ(driver("--algo Somavane --merge_sv_data d.vcf.gz d0.vcf.gz d1.vcf.gz"), 0) << log;
    EXPECT_NE(log.find("hdr contig set size 1\n"), std::string::npos) << log;
    ASSERT_EQ(driver("--algo Somavane --merge_sv_mate m.vcf.gz m0.vcf.gz m1.vcf.gz"), 0) << log;
    ASSERT_EQ(driver("--algo Somavane --merge p.vcf.gz p0.vcf.gz p1.vcf.gz"), 0) << log;
    // The options that named outputs in the shard runs name inputs here. No --shard is given, as
    // the solver refuses to run sharded.
    ASSERT_EQ(driver(in + "--algo Somavane --tumor_sample TUMOR --normal_sample NORMAL --sv_solver --pre_output "
                          "p.vcf.gz --sv_data_tmp_output d.vcf.gz --sv_mate_tmp_output m.vcf.gz final.vcf.gz"),
              0)
        << log;
    std::string final;
    // Just the ## lines are filtered out, so the column line must be all that is left: a valid
    // file with no records.
    testsupport::runCommand("zcat " + dir.file("final.vcf.gz") + " | grep -v '^##'", &final);
    EXPECT_EQ(final, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n");
    // the given files stay
    for (const char* f : {"d.vcf.gz", "m.vcf.gz", "p.vcf.gz"}) EXPECT_TRUE(std::filesystem::exists(dir.file(f))) << f;
    // with the snv_indel detector on, a reference-only pair gives no record
    EXPECT_EQ(driver(in + "--algo Somavane --tumor_sample TUMOR --normal_sample NORMAL o.vcf.gz"), 0) << log;
    // runCommand has to replace the text, not append to it, since final still holds the column
    // line from above.
    testsupport::runCommand("zcat " + dir.file("o.vcf.gz") + " | grep -v '^#'", &final);
    EXPECT_EQ(final, "");
    // a whole run that also keeps its small-variant VCF for a later solver run (read back while still staged)
    EXPECT_EQ(driver(in + "--algo Somavane --tumor_sample TUMOR --normal_sample NORMAL --pre_output kp.vcf.gz "
                          "o2.vcf.gz"),
              0)
        << log;
    for (const char* f : {"kp.vcf.gz", "kp.vcf.gz.tbi", "o2.vcf.gz"})
        EXPECT_TRUE(std::filesystem::exists(dir.file(f))) << f;
}

// A translocation chr1:8000 -> chr2:5001 in the tumor: clipped reads on both sides and discordant pairs; plain
// pairs in both samples. One breakend pair, the same for any thread count, through the sharded workflow and with
// a realigner that fails.
TEST(SomavaneRun, CallsATranslocationAlike) {
    SKIP_WITHOUT_TOOL("samtools");
    TempDir dir;
    std::mt19937 rng(7);
    auto random = [&](size_t n) {
        std::string s(n, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        return s;
    };
    // The two sequences are drawn from one generator, so swapping them or changing a length alters
    // the bases of both the data and the expected alleles.
    const std::string c1 = random(20000), c2 = random(10000);
    testsupport::writeFile(dir.file("ref.fa"), ">chr1\n" + c1 + "\n>chr2\n" + c2 + "\n");
    // Both are 0-based: the joined chromosome is chr1 up to base 7999 followed by chr2 from base
    // 5000. In the 1-based positions of the VCF that is chr1:8000 and chr2:5001.
    const int J1 = 8000, J2 = 5000;
    // Takes 0-based positions and writes them 1-based. A mate position of -1 therefore becomes 0,
    // which in SAM means none and goes with the mate contig "*".
    auto rec = [](const std::string& name, int flag, const std::string& chrom, int pos, const std::string& cigar,
                  const std::string& seq, const std::string& mchrom, int mpos, int isize, const char* rg) {
        return name + "\t" + std::to_string(flag) + "\t" + chrom + "\t" + std::to_string(pos + 1) + "\t60\t" + cigar +
               "\t" + mchrom + "\t" + std::to_string(mpos + 1) + "\t" + std::to_string(isize) + "\t" + seq + "\t" +
               std::string(seq.size(), 'I') + "\tRG:Z:" + rg + "\n";
    };
    for (const char* s : {"T", "N"}) {
        const bool tumor = s[0] == 'T';
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:20000\n@SQ\tSN:chr2\tLN:10000\n@RG\tID:" +
                          std::string(s) + "\tSM:" + (tumor ? "TUMOR" : "NORMAL") + "\n";
        // Declared outside the loop over the contigs, so the count runs on and pair names stay
        // unique across both.
        int n = 0;
        for (const auto& [chrom, seq] : {std::make_pair(std::string("chr1"), &c1), std::make_pair(std::string("chr2"), &c2)})
            for (int p = 0; p + 400 < (int)seq->size(); p += 15, ++n) {
                const std::string name = std::string(s) + "p" + std::to_string(n);
                // Flags 99 and 147 mark a proper pair, forward then reverse, spanning p to p+350.
                // With a pair every 15 bases both samples get about 200/15, or 13, reads over each
                // position, including the unbroken junction sites in the tumor.
                sam += rec(name, 99, chrom, p, "100M", seq->substr((size_t)p, 100), "=", p + 250, 350, s);
                sam += rec(name, 147, chrom, p + 250, "100M", seq->substr((size_t)p + 250, 100), "=", p, -350, s);
            }
        if (tumor) {
            for (int k = 0; k < 24; ++k) {
                // The first mate ends before the junction (at most 7815+100 = 7915) and the second
                // starts after it (at least 5150). Both shift by 5 per step, so the fragment on
                // the joined chromosome stays at (8000-a)+(b+100-5000) = 550 bases.
                const int a = J1 - 300 + 5 * k, b = J2 + 150 + 5 * k;
                const std::string name = "Td" + std::to_string(k);
                // Flags 97 and 145 are the pair flags from above without the proper-pair bit, and
                // the insert size is 0 because the mates lie on different contigs.
                sam += rec(name, 97, "chr1", a, "100M", c1.substr((size_t)a, 100), "chr2", b, 0, s);
                sam += rec(name, 145, "chr2", b, "100M", c2.substr((size_t)b, 100), "chr1", a, 0, s);
            }
            for (int k = 0; k < 10; ++k) {
                // The matched part grows from 70 to 97 bases while the clip shrinks from 30 to 3.
                // Each Tr read matches chr1 up to the junction and carries chr2 bases in its clip;
                // each Tl read matches chr2 from the junction on and carries chr1 bases in front.
                const int anchor = 70 + 3 * k, clip = 100 - anchor;
                sam += rec("Tr" + std::to_string(k), 0, "chr1", J1 - anchor,
                           std::to_string(anchor) + "M" + std::to_string(clip) + "S",
                           c1.substr((size_t)(J1 - anchor), (size_t)anchor) + c2.substr((size_t)J2, (size_t)clip), "*",
                           -1, 0, s);
                sam += rec("Tl" + std::to_string(k), 0, "chr2", J2, std::to_string(clip) + "S" + std::to_string(anchor) + "M",
                           c1.substr((size_t)(J1 - clip), (size_t)clip) + c2.substr((size_t)J2, (size_t)anchor), "*", -1,
                           0, s);
            }
        }
        testsupport::writeFile(dir.file(std::string(s) + ".sam"), sam);
        // The tumor records are not written in position order, so this test has to sort before
        // indexing.
        ASSERT_EQ(testsupport::runCommand("cd " + dir.path() + " && samtools sort -o " + s + ".bam " + s +
                                          ".sam 2>/dev/null && samtools index " + s + ".bam"),
                  0);
    }
    std::string log;
    auto driver = [&](const std::string& args) {
        const int rc = testsupport::runCommand("cd " + dir.path() + " && " + std::string(TESSARIN_BINARY_DIR) +
                                               "/driver " + args + " 2>" + dir.file("log"));
        log = testsupport::readFile(dir.file("log"));
        return rc;
    };
    auto records = [&](const std::string& file) {
        std::string text;
        testsupport::runCommand("zcat " + dir.file(file) + " | grep -v '^#'", &text);
        return text;
    };
    const std::string in = "-r ref.fa -i T.bam -i N.bam ";
    const std::string sv = " --algo Somavane --tumor_sample TUMOR --normal_sample NORMAL --disable_detector snv_indel ";
    ASSERT_EQ(driver(in + "-t 1" + sv + "t1.vcf.gz"), 0) << log;
    // The single-threaded result is the yardstick: the later runs are compared with it as whole
    // text, including IDs, qualities and order.
    const std::string calls = records("t1.vcf.gz");
    // The reference bases beside the break: 0-based 7999 on chr1 and 5000 on chr2.
    const std::string base1 = c1.substr(J1 - 1, 1), base2 = c2.substr(J2, 1);
    // The bracket after the base means chr2 continues to the right of chr1:8000. The partner
    // record below has its bracket in front of the base, as chr1 comes from the left.
    EXPECT_NE(calls.find("chr1\t8000\tbnd_0\t" + base1 + "\t" + base1 + "[chr2:5001[\t"), std::string::npos) << calls;
    EXPECT_NE(calls.find("chr2\t5001\tbnd_1\t" + base2 + "\t]chr1:8000]" + base2 + "\t"), std::string::npos) << calls;
    EXPECT_NE(calls.find("\tPASS\tSVTYPE=BND;MATEID=bnd_1;SOMATIC\tGT:AD\t"), std::string::npos) << calls;
    ASSERT_EQ(driver(in + "-t 4" + sv + "t4.vcf.gz"), 0) << log;
    EXPECT_EQ(records("t4.vcf.gz"), calls);
    if (testsupport::haveTool("bcftools"))
        EXPECT_EQ(testsupport::runCommand("bcftools view " + dir.file("t4.vcf.gz") + " >/dev/null 2>&1"), 0);
    // The command false does nothing but exit with an error. The failure has to be logged, yet the
    // run must succeed and give the same calls.
    ASSERT_EQ(driver(in + "-t 4" + sv + "--sv_map_cmd false rf.vcf.gz"), 0) << log;
    EXPECT_NE(log.find("Error in realigning: false "), std::string::npos) << log;
    EXPECT_EQ(records("rf.vcf.gz"), calls);
    // sharded, cut away from the junction
    const char* shards[] = {"--shard chr1:1-12000", "--shard chr1:12001-20000 --shard chr2"};
    for (int k = 0; k < 2; ++k) {
        const std::string n = std::to_string(k);
        ASSERT_EQ(driver(in + shards[k] + sv + "--sv_data_tmp_output d" + n + ".vcf.gz --sv_mate_tmp_output m" + n +
                         ".vcf.gz p" + n + ".vcf.gz"),
                  0)
            << log;
    }
    ASSERT_EQ(driver("--algo Somavane --merge_sv_data d.vcf.gz d0.vcf.gz d1.vcf.gz"), 0) << log;
    ASSERT_EQ(driver("--algo Somavane --merge_sv_mate m.vcf.gz m0.vcf.gz m1.vcf.gz"), 0) << log;
    ASSERT_EQ(driver("--algo Somavane --merge p.vcf.gz p0.vcf.gz p1.vcf.gz"), 0) << log;
    ASSERT_EQ(driver(in + "-t 4 --algo Somavane --tumor_sample TUMOR --normal_sample NORMAL --sv_solver --pre_output "
                          "p.vcf.gz --sv_data_tmp_output d.vcf.gz --sv_mate_tmp_output m.vcf.gz final.vcf.gz"),
              0)
        << log;
    // Equal text here means that sharding changes neither the calls nor their numbering.
    EXPECT_EQ(records("final.vcf.gz"), calls);
}
