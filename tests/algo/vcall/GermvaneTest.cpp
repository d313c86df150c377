// Germvane through the driver on the planted-variant fixture of genotyper_fixture.py: the planted variants in
// VCF and gVCF mode as our Haplotyper finds them, bcftools acceptance, gVCF tiling, the same output for any
// thread count, pieces and --shard + --merge, variant types, phasing in variant mode, the option errors, and the
// model-scored second output of --apply against DNAModelApply run on the finished output.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "algo/vmodel/Gbdt.h"
#include "algo/vmodel/GbdtTrainer.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

// Returns the directory of the generated data, or an empty string on failure, which SetUp turns
// into a failed test.
std::string germvaneFixtureDir() {
    const std::string script = std::string(TESSARIN_SOURCE_DIR) + "/tests/algo/vcall/genotyper_fixture.py";
    return testsupport::generatedFixture("genotyper-data", "/usr/bin/python3 " + script, {script});
}

// As in a usual gtest fixture, the data is made once for the suite and stays read-only for the
// tests, while outputs go to a directory of the test's own. Most tests make their outputs with
// call, then compare them through content for exact equality or through callsOf and found for
// agreement on alleles and genotypes.
class GermvaneRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::haveTool("bcftools") || !testsupport::haveTool("samtools") || !testsupport::haveTool("tabix"))
            return;
        // Set before generation so that a broken fixture script fails the tests instead of
        // skipping them.
        tools = true;
        data = germvaneFixtureDir();
    }
    void SetUp() override {
        if (!tools) GTEST_SKIP() << "bcftools, samtools and tabix are needed";
        ASSERT_FALSE(data.empty()) << "fixture generation failed";
        ref = file("ref.fa");
    }
    static std::string file(const std::string& name) { return data + "/" + name; }
    int driver(const std::string& args) {
        const std::string cmd =
            std::string(TESSARIN_BINARY_DIR) + "/driver " + args + " 2>" + dir.file("log") + " >/dev/null";
        int status = runCommand(cmd);
        log = testsupport::readFile(dir.file("log"));
        return status;
    }
    // Runs on sample S0 and returns the output path even when the run failed, since the check is
    // not fatal. Passing another algo name runs that caller on the same input, as the Haplotyper
    // comparison does.
    std::string call(const std::string& driverArgs, const std::string& algoArgs, const std::string& out,
                     const std::string& algo = "Germvane") {
        std::string path = dir.file(out);
        EXPECT_EQ(driver(driverArgs + " -r " + ref + " -i " + file("S0.bam") + " --algo " + algo + " " + algoArgs +
                         " " + path),
                  0)
            << log;
        return path;
    }
    // The status checked is that of the last command in a pipeline. Pipelines ending in grep add
    // "|| true" where no match is a legal result, because grep then exits with 1.
    std::string sh(const std::string& cmd, int want = 0) {
        std::string out;
        EXPECT_EQ(runCommand(cmd, &out), want) << cmd << "\n" << out;
        return out;
    }
    // Reads compressed and plain files alike, and drops the one header line that records the
    // command and so differs between runs.
    std::string content(const std::string& path) { return sh("zcat -f " + path + " | grep -v '^##TessarinCommandLine'"); }
    // Asks for silence from three readers: view parses the header and records, norm with "-c e"
    // stops at a REF allele that disagrees with the reference, and stats walks the file once more.
    void accepted(const std::string& out) {
        EXPECT_EQ(sh("bcftools view " + out + " 2>&1 >/dev/null"), "") << out;
        // norm prints a summary starting with "Lines" on success, which is filtered out. In the
        // good case grep then has nothing to print and exits with 1, hence "|| true".
        EXPECT_EQ(sh("bcftools norm -c e -f " + ref + " " + out + " -o /dev/null 2>&1 | grep -v '^Lines' || true"), "")
            << out;
        EXPECT_EQ(sh("bcftools stats " + out + " 2>&1 >/dev/null"), "") << out;
    }
    // The first exclusion drops records whose only ALT is <NON_REF>. Splitting a record such as
    // "T,<NON_REF>" makes a new <NON_REF> row, which the second exclusion removes. The filter is
    // joined directly to the path, so it must end in a space.
    std::string callsOf(const std::string& vcf, const std::string& filter = "") {
        return sh("bcftools view -e 'ALT=\"<NON_REF>\"' " + filter + vcf + " | bcftools norm -f " + ref +
                  " -m -any 2>/dev/null | bcftools view -e 'ALT=\"<NON_REF>\"'"
                  " | bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT[\\t%GT]\\n'");
    }
    // Writes the truth as a small VCF and sends it through callsOf, so the truth and the calls get
    // the same splitting and left alignment and can be compared as text lines.
    std::string truthCalls() {
        std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=14000>\n##contig=<ID=chr2,length=6000>\n"
                          "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS0\n";
        // The fifth column is the genotype of S0; rows where it is 0/0 are left out because no
        // call is expected there.
        std::istringstream t(sh("awk '$5 != \"0/0\" {print $1, $2, $3, $4, $5}' " + file("truth.tsv")));
        for (std::string l; std::getline(t, l);) {
            std::istringstream f(l);
            std::string c, pos, r, a, gt;
            f >> c >> pos >> r >> a >> gt;
            vcf += c + "\t" + pos + "\t.\t" + r + "\t" + a + "\t.\t.\t.\tGT\t" + gt + "\n";
        }
        testsupport::writeFile(dir.file("t.vcf"), vcf);
        return callsOf(dir.file("t.vcf"));
    }
    // Counts the lines of want that occur in got, whatever their order. A line repeated in want
    // counts each time: "a, a, b" against "a" gives 2.
    static size_t found(const std::string& want, const std::string& got) {
        std::set<std::string> have;
        std::istringstream g(got);
        for (std::string l; std::getline(g, l);) have.insert(l);
        std::istringstream w(want);
        size_t n = 0;
        for (std::string l; std::getline(w, l);) n += have.count(l);
        return n;
    }
    // Counts newlines, so a last line without one is not included.
    static size_t lines(const std::string& s) { return (size_t)std::count(s.begin(), s.end(), '\n'); }

    static inline bool tools = false;
    static inline std::string data;
    testsupport::TempDir dir;
    std::string ref, log;
};

// The planted variants as Haplotyper finds them; the one-thread output is what every thread count reproduces;
// pieces and --shard cuts report every site once and nearly all the same records.
TEST_F(GermvaneRun, VariantModeCallsLikeHaplotyperForAnyThreadsAndPieces) {
    // This one-thread output is the reference for the rest of the test: its calls are held against
    // the truth, and its records against the runs with other thread counts, pieces and shards.
    const std::string one = call("-t 1", "", "one.vcf.gz");
    accepted(one);
    const std::string want = truthCalls(), got = callsOf(one, "-f 'PASS,.' ");
    // Keeps the percentage below from passing on an empty or tiny truth set.
    ASSERT_GT(lines(want), 40u);
    const size_t ours = found(want, got);
    // The bound is rounded down: with 50 expected lines, 47 must be found. The genotype is part of
    // the line, so a right allele with a wrong genotype counts as missed.
    EXPECT_GE(ours, lines(want) * 95 / 100) << "want:\n" << want << "got:\n" << got;
    // Bounds the false calls: at most two lines more than the truth holds.
    EXPECT_LE(lines(got), lines(want) + 2) << got;
    const std::string hap = callsOf(call("-t 1", "", "hap.vcf.gz", "Haplotyper"), "-f 'PASS,.' ");
    // At most one planted variant fewer than Haplotyper finds on the same reads.
    EXPECT_GE(ours + 1, found(want, hap));
    // Phasing is on by default for diploids in variant mode too.
    EXPECT_NE(sh("zcat " + one + " | grep -c '^##FORMAT=<ID=PGT' || true"), "0\n");

    const std::string expect = content(one);
    EXPECT_EQ(content(call("-t 8", "", "eight.vcf.gz")), expect);
    // Small pieces put many cuts inside the contigs. Unlike the thread count, this may change a
    // few records near the cuts, so the comparison is not exact.
    const std::string small = call("-t 4 --traverse_param 3701", "", "small.vcf.gz");
    accepted(small);
    // uniq -d prints a site that stands on two adjacent lines, which is how a variant reported by
    // two neighbouring pieces would appear in sorted output.
    EXPECT_EQ(sh("bcftools query -f '%CHROM:%POS\\n' " + small + " | uniq -d"), "");
    const std::string body = sh("zcat " + one + " | grep -v '^#'");
    // Whole record lines are compared, including QUAL and annotations, and at most three may
    // differ.
    EXPECT_GE(found(body, sh("zcat " + small + " | grep -v '^#'")) + 3, lines(body));
    // The shards meet at 7123 and 7124 without gap or overlap, and together they cover both
    // contigs.
    const std::string s1 = call("-t 2 --shard chr1:1-7123", "", "s1.vcf.gz");
    const std::string s2 = call("-t 2 --shard chr1:7124-14000 --shard chr2", "", "s2.vcf.gz");
    const std::string merged = dir.file("merged.vcf.gz");
    // The merged output comes first and the parts follow in genome order. No reference or reads
    // are passed; --merge rejects them.
    ASSERT_EQ(driver("--algo Germvane --merge " + merged + " " + s1 + " " + s2), 0) << log;
    accepted(merged);
    EXPECT_EQ(sh("bcftools query -f '%CHROM:%POS\\n' " + merged + " | uniq -d"), "");
    EXPECT_GE(found(body, sh("zcat " + merged + " | grep -v '^#'")) + 2, lines(body));

    // Variant types: SNPs only, indels only; the two together are the default output.
    const std::string snps = callsOf(call("-t 2", "--var_type snp", "snp.vcf.gz"));
    // Upper case here and lower case above: the type names are accepted in either.
    const std::string indels = callsOf(call("-t 2", "--var_type INDEL", "indel.vcf.gz"));
    // Columns 3 and 4 are REF and ALT. awk prints only offending rows, and NF skips the blank line
    // that echo gives for an empty list.
    EXPECT_EQ(sh("echo '" + snps + "' | awk 'NF && (length($3) != 1 || length($4) != 1)'"), "");
    EXPECT_EQ(sh("echo '" + indels + "' | awk 'NF && length($3) == 1 && length($4) == 1'"), "");
    EXPECT_GT(lines(snps), 10u);
    // The two awk checks also pass on empty lists, so these lower bounds are what shows that calls
    // were made.
    EXPECT_GT(lines(indels), 5u);
    // With bnd the breakend header lines appear and every record still passes bcftools.
    const std::string bnd = call("-t 2", "--var_type all", "bnd.vcf.gz");
    accepted(bnd);
    EXPECT_NE(sh("zcat " + bnd + " | grep -c '^##INFO=<ID=BNDHAP' || true"), "0\n");
}

// Given alleles: every given site gets a record, hom-ref ones too, with the sample's planted genotype.
TEST_F(GermvaneRun, GivenAllelesAreAllGenotyped) {
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=14000>\n##contig=<ID=chr2,length=6000>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::map<std::string, std::string> planted;  // "chr:pos" -> S1 genotype
    std::istringstream t(testsupport::readFile(file("truth.tsv")));
    int n = 0;
    // Testing n first stops the loop after twenty rows without reading a further one. The genotype
    // columns are S0, S1 and S2; g1 is kept because the reads used below are those of S1.
    for (std::string c, pos, r, a, g0, g1, g2; n < 20 && t >> c >> pos >> r >> a >> g0 >> g1 >> g2; ++n) {
        vcf += c + "\t" + pos + "\t.\t" + r + "\t" + a + "\t.\t.\t.\n";
        planted[c + ":" + pos] = g1;
    }
    testsupport::writeFile(dir.file("given.vcf"), vcf);
    // bgzip replaces given.vcf with given.vcf.gz, and tabix then indexes that file.
    sh("bgzip -f " + dir.file("given.vcf") + " && tabix -f -p vcf " + dir.file("given.vcf.gz"));
    const std::string out = dir.file("given-out.vcf.gz");
    // Uses driver directly because call is tied to the reads of S0.
    ASSERT_EQ(driver("-t 2 -r " + ref + " -i " + file("S1.bam") + " --algo Germvane --given " + dir.file("given.vcf.gz") +
                     " " + out),
              0)
        << log;
    std::istringstream got(sh("bcftools query -f '%CHROM:%POS\\t[%GT]\\n' " + out));
    size_t records = 0, same = 0;
    for (std::string site, gt; got >> site >> gt; ++records) {
        // A record at a site that was not given ends the test here, so the count below cannot be
        // made up by extra sites.
        ASSERT_TRUE(planted.count(site)) << site;
        same += planted[site] == gt;
    }
    EXPECT_EQ(records, planted.size());
    // One genotype may differ from the planted one.
    EXPECT_GE(same + 1, planted.size());
}

TEST_F(GermvaneRun, GvcfTilesEveryPositionAndKeepsVariantCalls) {
    const std::string g = call("-t 1", "--emit_mode gvcf", "g.vcf.gz");
    accepted(g);
    // awk keeps the last covered position in e and prints a record that does not start at e + 1.
    // After a block covering 1 to 100, a start at 101 is silent and one at 103 is printed. On a
    // new contig e is reset to just before its first record. A record without END covers only its
    // own position.
    EXPECT_EQ(sh("bcftools query -f '%CHROM\\t%POS\\t%END\\n' " + g +
                 " | awk '$1 != c {c = $1; e = $2 - 1} $2 != e + 1 {print} {e = ($3 == \".\" ? $2 : $3)}'"),
              "");
    EXPECT_EQ(content(call("-t 8", "--emit_mode gvcf", "g8.vcf.gz")), content(g));
    const std::string v = callsOf(call("-t 2", "", "v.vcf.gz"), "-f 'PASS,.' ");
    // Keeps records whose genotype has an alternate allele, then "view -a" trims the ALTs no
    // genotype uses, such as <NON_REF>. The rest follows the steps of callsOf, so the lines can be
    // compared with those of variant mode.
    const std::string gc = sh("bcftools view -i 'GT=\"alt\"' " + g + " | bcftools view -a - 2>/dev/null" +
                              " | bcftools norm -f " + ref + " -m -any 2>/dev/null | bcftools view -e 'ALT=\"<NON_REF>\"'"
                              " | bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT[\\t%GT]\\n'");
    EXPECT_GE(found(v, gc), lines(v) * 95 / 100) << "variant:\n" << v << "gvcf:\n" << gc;
}

TEST_F(GermvaneRun, OptionErrors) {
    struct Case {
        std::string args, message;
    };
    // Only a path so far; the file is written after the loop over the cases.
    const std::string model = dir.file("pcr.model");
    // The message names the offending part alone: "snp,mnp" is rejected for mnp, since snp is a
    // known type. The --apply case fails for want of a --model, and the --merge case because the
    // loop passes a reference and reads.
    const std::vector<Case> cases = {
        {"--min_base_qual_asm 256", "Germvane: invalid min_base_qual_asm 256"},
        {"--min_base_qual_asm -1", "Germvane: invalid min_base_qual_asm -1"},
        {"--min_base_qual 300", "Germvane: invalid min_base_qual 300"},
        {"--var_type snp,mnp", "Germvane: unknown variant type mnp"},
        {"--apply " + dir.file("scored.vcf.gz"), "Germvane: cannot apply with a model"},
        {"--pcr_indel_model " + dir.file("absent.txt"), "Germvane: invalid PCR indel model " + dir.file("absent.txt")},
        {"--ploidy 3 --phasing 1", "Germvane: phasing is only support for diploid samples"},
        {"--expect_dcov_MK 500", "Germvane: unknown option"},
        {"--assemble_mode 24", "Germvane: invalid assemble_mode 24"},
        {"--emit_mode gvcfx", "Germvane: unknown emit mode gvcfx"},
        {"--merge", "Germvane: --merge must not have input reference or bam files"},
    };
    for (const Case& c : cases) {
        const std::string out = dir.file("err.vcf.gz");
        EXPECT_EQ(driver("-r " + ref + " -i " + file("S0.bam") + " --algo Germvane " + c.args + " " + out), 1)
            << c.args;
        // The newline pins the end of the message, so extra text after it on the same line would
        // fail the case.
        EXPECT_NE(log.find(c.message + "\n"), std::string::npos) << c.args << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
        // Matters for the --apply case, which names a second output: the rejected run may not
        // leave that one either.
        EXPECT_FALSE(std::filesystem::exists(dir.file("scored.vcf.gz"))) << c.args;
    }
    // A PCR indel model file: read for the pair-HMM (a bad one stops the run with its line), also after a word.
    testsupport::writeFile(model, "A\t1\t45\t45\nA\t8\t30\t30\n");
    // The option is given twice, first as a word and then as a file; the run must accept the pair.
    const std::string pcrOut = dir.file("pcr.vcf.gz");
    EXPECT_EQ(driver("--interval chr1:1-3000 -r " + ref + " -i " + file("S0.bam") +
                     " --algo Germvane --pcr_indel_model hostile --pcr_indel_model " + model + " " + pcrOut),
              0)
        << log;
    // The counts now go from 8 down to 2, whereas the file above rose from 1 to 8.
    testsupport::writeFile(model, "A\t8\t45\t45\nA\t2\t30\t30\n");
    EXPECT_NE(driver("--interval chr1:1-3000 -r " + ref + " -i " + file("S0.bam") + " --algo Germvane --pcr_indel_model " +
                     model + " " + dir.file("pcr2.vcf.gz")),
              0);
    EXPECT_NE(log.find("repeat counts must increase"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir.file("pcr2.vcf.gz")));
    // Variant mode headers: PID/PGT with the default phasing, none with phasing 0 or another ploidy.
    auto header = [&](const std::string& args) {
        // Ten bases are enough, because only the header is looked at.
        const std::string out = dir.file("h.vcf.gz");
        EXPECT_EQ(driver("--interval chr2:1-10 -r " + ref + " -i " + file("S0.bam") + " --algo Germvane " + args + " " +
                         out),
                  0)
            << args << log;
        // The pattern picks the PGT and PID lines, and cut drops all after the first comma, so the
        // expected strings do not depend on the descriptions.
        return sh("zcat " + out + " | grep '^##FORMAT=<ID=P[GI][DT],' | cut -d, -f1 || true");
    };
    EXPECT_EQ(header(""), "##FORMAT=<ID=PGT\n##FORMAT=<ID=PID\n");
    EXPECT_EQ(header("--phasing 0"), "");
    EXPECT_EQ(header("--ploidy 3"), "");
    EXPECT_EQ(driver("--help algo Germvane"), 0) << log;
    // Matches the end of the usage line together with the start of the option list, so the spacing
    // between them is checked too.
    EXPECT_NE(log.find("         --algo Germvane [algo_options] output.vcf[.gz]\n\nOptions for Germvane:\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("--var_type"), std::string::npos);
    EXPECT_NE(log.find("(applicable only to diploid samples)"), std::string::npos);
    EXPECT_EQ(log.find("--mk_avg_bq"), std::string::npos);
}

// A four-class model of QUAL in a bundle for Germvane's output.
void writeBundle(const std::string& path, const std::string& id, bool damaged) {
    // One feature with 400 rows, running from 0 to 99.75 in steps of a quarter, and a new class
    // every 100 rows. Row 250 has the value 62.5 and the label 2, so the class follows from QUAL
    // alone.
    std::vector<double> x;
    std::vector<float> y;
    for (int i = 0; i < 400; ++i) {
        x.push_back(i / 4.0);
        y.push_back((float)(i / 100));
    }
    std::unique_ptr<GbdtDataset> d;
    // A fatal assertion leaves only this helper, not the calling test, which goes on without a
    // complete bundle.
    ASSERT_EQ(GbdtDataset::createFromMat(x.data(), 400, 1, "", nullptr, &d), 0) << gbdtLastError();
    // The labels have to be in place before the booster is created from the dataset.
    d->setField("label", y.data(), 400);
    std::unique_ptr<GbdtBooster> b;
    ASSERT_EQ(GbdtBooster::create(*d, "objective=multiclass num_class=4 min_data_in_leaf=1 num_threads=1", 1, &b), 0)
        << gbdtLastError();
    int finished;
    for (int i = 0; i < 10; ++i) b->updateOneIter(&finished);
    std::string text = GbdtTrainer::modelText(*b);
    // The cut is made before the JSON is built, so the bundle itself still parses and the damage
    // lies only in the model text inside it.
    if (damaged) text = text.substr(0, text.size() / 3);
    // SNPs and indels share one model text and the single feature QUAL, so a call's score does not
    // depend on its type.
    nlohmann::json j = {{"model_ID", id},   {"algo_name", "Germvane"},       {"algo_param", ""},
                        {"SNP_model", text}, {"INDEL_model", text},           {"SNP_features", {"QUAL"}},
                        {"INDEL_features", {"QUAL"}}, {"model_version", 20220301}};
    writeModelFile(path, "##Created\n", j.dump());
}

// The scored output of --apply equals DNAModelApply on the finished output, for one and eight threads and for a
// plain-text output; a damaged bundle ends the run with an error and leaves neither output.
TEST_F(GermvaneRun, ApplyScoresTheOutputAsDNAModelApply) {
    const std::string bundle = dir.file("m.model");
    writeBundle(bundle, "M1", false);
    for (const std::string& t : {"1", "8"}) {
        // Adds the thread count to the failure messages of this pass.
        SCOPED_TRACE(t);
        // The names carry the thread count, so neither pass can pick up a file left by the other.
        const std::string scored = dir.file("scored" + t + ".vcf.gz");
        const std::string out =
            call("-t " + t, "--model " + bundle + " --apply " + scored, "apply" + t + ".vcf.gz");
        // call only records a failed run, so this stops the test before a missing file is
        // compared.
        ASSERT_TRUE(std::filesystem::exists(scored)) << log;
        const std::string again = dir.file("again" + t + ".vcf.gz");
        // The input is the finished output of the same run, so a difference can only come from the
        // scoring or the writing of the second file.
        ASSERT_EQ(driver("-t " + t + " --algo DNAModelApply -m " + bundle + " -v " + out + " " + again), 0) << log;
        EXPECT_EQ(content(scored), content(again));
        // Two outputs without scores would also be equal; this shows that scores were written.
        EXPECT_NE(content(scored).find("ML_PROB="), std::string::npos);
        // tabix -l lists the contigs from the index, so the scored file must have been indexed as
        // well as compressed.
        EXPECT_EQ(sh("tabix -l " + scored), "chr1\nchr2\n");
    }
    // Plain text output: the streamer reads the text as it is.
    const std::string plainScored = dir.file("plain-scored.vcf");
    // The names end in .vcf without .gz, which selects text output for both files.
    const std::string plain = call("-t 4", "--model " + bundle + " --apply " + plainScored, "plain.vcf");
    const std::string plainAgain = dir.file("plain-again.vcf");
    ASSERT_EQ(driver("--algo DNAModelApply -m " + bundle + " -v " + plain + " " + plainAgain), 0) << log;
    EXPECT_EQ(content(plainScored), content(plainAgain));

    const std::string broken = dir.file("broken.model");
    writeBundle(broken, "M1", true);
    const std::string out = dir.file("fail.vcf.gz"), scored = dir.file("fail-scored.vcf.gz");
    // The calls themselves do not need the model, yet the run must still fail as a whole and leave
    // no unscored output that looks finished.
    EXPECT_NE(driver("-t 4 -r " + ref + " -i " + file("S0.bam") + " --algo Germvane --model " + broken + " --apply " +
                     scored + " " + out),
              0);
    EXPECT_NE(log.find("Germvane"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(out)) << log;
    EXPECT_FALSE(std::filesystem::exists(scored)) << log;
}

// Ten planted 500-base insertions, reads soft-clipped across them: with bnd (which turns on the coalignment that
// keeps the clipped haplotype ends) a breakend record with its BNDHAP haplotype near at least eight of them and
// none elsewhere; without bnd none at all, and none with bnd when coalignment is explicitly off.
TEST(GermvaneBreakends, SoftClippedHaplotypeEndsBecomeBreakends) {
    // This test has its own data and is not part of the fixture class, so it repeats the tool
    // check and makes its own temporary directory.
    if (!testsupport::haveTool("samtools") || !testsupport::haveTool("bcftools")) GTEST_SKIP() << "samtools, bcftools";
    const std::string script = std::string(TESSARIN_SOURCE_DIR) + "/tests/algo/vcall/breakend_fixture.py";
    const std::string data = testsupport::generatedFixture("breakend-data", "/usr/bin/python3 " + script, {script});
    ASSERT_FALSE(data.empty());
    testsupport::TempDir dir;
    // Runs the caller and returns position, ALT and INFO of the breakend records. An empty result
    // is normal and is what two of the checks below expect.
    auto run = [&](const std::string& args, const std::string& out) {
        std::string log;
        EXPECT_EQ(runCommand(std::string(TESSARIN_BINARY_DIR) + "/driver -t 4 -r " + data + "/ref.fa -i " + data +
                                 "/reads.bam --algo Germvane " + args + " " + out + " 2>&1 >/dev/null",
                             &log),
                  0)
            << log;
        // Records with a breakend allele (text beginning or ending with '.').
        std::string q;
        // The pattern finds a dot at the start or end of an allele within the comma-separated
        // list, as in "A." or "G,.T". awk is the last command and exits with 0 without a match, so
        // the status check holds for empty results too.
        EXPECT_EQ(runCommand("zcat " + out + " | grep -v '^#' | cut -f2,5,8 | awk -F'\\t' '$2 ~ /(^|,)\\.|\\.(,|$)/'", &q), 0);
        return q;
    };
    const std::string bnd = run("--var_type bnd", dir.file("bnd.vcf.gz"));
    std::string check;
    EXPECT_EQ(runCommand("bcftools view " + dir.file("bnd.vcf.gz") + " 2>&1 >/dev/null", &check), 0) << check;
    std::vector<long> planted;
    {
        std::istringstream in(testsupport::readFile(data + "/insertions.tsv"));
        std::string c;
        for (long p; in >> c >> p;) planted.push_back(p);
    }
    // Fatal because planted[0] is read below, and the bound of eight assumes ten insertions.
    ASSERT_EQ(planted.size(), 10u);
    // A set of insertions, not of records: several breakends at one insertion count once.
    std::set<long> near;
    std::istringstream in(bnd);
    size_t records = 0;
    for (std::string line; std::getline(in, line);) {
        ++records;
        std::istringstream f(line);
        long pos;
        std::string alt, info;
        f >> pos >> alt >> info;
        EXPECT_NE(info.find("SVTYPE=BND"), std::string::npos) << line;
        EXPECT_NE(info.find("BNDHAP="), std::string::npos) << line;
        long nearest = planted[0];
        for (long p : planted)
            if (std::labs(pos - p) < std::labs(pos - nearest)) nearest = p;
        // Two distances are used. Each record must lie within 1000 bases of an insertion, but only
        // one within 20 marks it as found: for an insertion at 5000, a record at 5012 counts and
        // one at 5400 is merely tolerated.
        EXPECT_LE(std::labs(pos - nearest), 1000) << line;
        if (std::labs(pos - nearest) <= 20) near.insert(nearest);
    }
    EXPECT_GE(near.size(), 8u) << bnd;
    EXPECT_GT(records, 0u);
    EXPECT_EQ(run("--coalign_hap 1", dir.file("plain.vcf.gz")), "");
    // The explicit 0 must win over the coalignment that bnd would turn on.
    EXPECT_EQ(run("--var_type bnd --coalign_hap 0", dir.file("off.vcf.gz")), "");
    // In gVCF mode <NON_REF> is one of the ALTs too: BNDHAP has one value per ALT, "." for it.
    const std::string gvcf = dir.file("bnd.g.vcf.gz");
    // Makes sure there are breakends in gVCF mode, since the check below passes on an empty file.
    EXPECT_NE(run("--var_type bnd --emit_mode gvcf", gvcf), "");
    std::string uneven;
    // Prints records where the number of BNDHAP values differs from the number of ALTs or the last
    // value is not a dot. With ALT "A.,<NON_REF>" two values are needed, the second being ".".
    EXPECT_EQ(runCommand("zcat " + gvcf +
                             " | grep -v '^#' | grep 'BNDHAP=' | awk -F'\\t' '{n = split($5, a, \",\"); h = $8;"
                             " sub(/.*BNDHAP=/, \"\", h); sub(/;.*/, \"\", h); if (split(h, b, \",\") != n || b[n] != \".\") print}'",
                         &uneven),
              0);
    EXPECT_EQ(uneven, "");
    if (testsupport::haveTool("vcf-validator")) {
        std::string complaints;
        // The status is ignored because grep exits with 1 when it filters out the last line, which
        // is the wanted result; the remaining text is checked instead.
        runCommand("vcf-validator " + gvcf + " 2>&1 | grep -v \"header tag 'reference'\"", &complaints);
        EXPECT_EQ(complaints, "");
    }
}

}  // namespace
