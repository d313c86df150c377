// CollectVCMetrics through the driver on a hand-made call set whose every record is one of the counting rules'
// cases (transitions and case, multi-allelic and complex sites, MNP and symbolic alleles, haploid and 1/1/0
// genotypes, all-reference and no-call sites, filters, dbSNP records of each kind including a deletion that
// spans a call): the two files row by row, the same files for any thread count, piece size and interval cut,
// and the option and input errors (status 1, no file left). Large call sets are compared with bcftools by
// scripts/compare-vcmetrics.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vqsr/CollectVCMetrics.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

// TESSARIN_BINARY_DIR is a string macro that the build has to define.
std::string driverPath() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }

const char* const kHeader =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=400>\n##contig=<ID=chr2,length=300>\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n";

// POS REF ALT FILTER and the three samples' GT:AD.
const char* const kCalls[] = {
    "chr1\t10\t.\tA\tG\t50\tPASS\t.\tGT:AD\t0/1:6,4\t0/0:9,0\t./.:0,0",    // known transition, singleton
    "chr1\t20\t.\tC\tA\t50\tPASS\t.\tGT:AD\t1/1:0,8\t0/1:5,5\t0/0:7,0",    // novel transversion
    "chr1\t30\t.\ta\tg\t50\tPASS\t.\tGT:AD\t0/1:3,3\t0/0\t0/0",            // lower case: a transversion
    "chr1\t40\t.\tA\tG,T\t50\tPASS\t.\tGT\t0/1\t0/1\t0/0",                 // known multi-allelic SNP
    "chr1\t50\t.\tA\tATT\t50\tPASS\t.\tGT\t0/1\t0/0\t0/0",                 // novel insertion
    "chr1\t60\t.\tAT\tA\t50\tPASS\t.\tGT\t0/0\t1/1\t0/0",                  // deletion known by a spanning one
    "chr1\t70\t.\tATG\tAC\t50\tPASS\t.\tGT\t0/1\t0/0\t0/0",                // known complex indel
    "chr1\t80\t.\tC\tT\t50\tpass\t.\tGT\t0/1\t0/0\t0/0",                   // "pass" is a filter
    "chr1\t90\t.\tC\tT\t50\tLowQual\t.\tGT\t0/0\t0/0\t0/1",                // filtered SNP
    "chr1\t100\t.\tG\tA\t50\tPASS\t.\tGT\t0/0\t0/0\t0/0",                  // all reference: not counted
    "chr1\t110\t.\tG\tA\t50\tPASS\t.\tGT\t./.\t./.\t./.",                  // no ALT used: not counted
    "chr1\t120\t.\tG\tA\t50\tPASS\t.\tGT\t1/1/0\t1\t0/0",                  // 1/1/0 is hom-var, haploid 1 no class
    "chr1\t130\t.\tAC\tGT\t50\tPASS\t.\tGT\t0/1\t0/0\t0/0",                // MNP: genotypes only
    "chr1\t140\t.\tA\t<DEL>\t50\tPASS\t.\tGT\t0/0\t0/1\t0/0",              // symbolic: genotypes only
    "chr2\t10\t.\tT\tC\t50\t.\t.\tGT:AD\t0/1:7,3\t0|1:2\t1|1:0,9",         // "." passes; one AD value skipped
    "chr2\t20\t.\tG\tA,C\t50\tPASS\t.\tGT\t1/2\t0/0\t0/0",                 // novel multi-allelic SNP
    "chr2\t30\t.\tA\tAT\t50\tLowQual\t.\tGT\t0/0\t0/1\t0/0",               // filtered indel
};

// The calls' known or novel status follows from these. GCAT>G at chr1:58 spans 58 to 61 and so
// makes the deletion at 60 known. A>T at 40 matches one of that call's two ALTs, which is enough.
// The SNP at chr1:120 stays novel because its record mixes a base with <DEL>, and the one at
// chr2:10 because its record is an insertion.
const char* const kDbsnp[] = {
    "chr1\t10\t.\tA\tG\t.\t.\t.",      "chr1\t40\t.\tA\tT\t.\t.\t.",    "chr1\t58\t.\tGCAT\tG\t.\t.\t.",
    "chr1\t70\t.\tA\tAC\t.\t.\t.",     "chr1\t120\t.\tG\tA,<DEL>\t.\t.\t.", "chr2\t10\t.\tT\tTA\t.\t.\t.",
    "chr2\t300\t.\tC\tA\t.\t.\t.",
};

// The 20 columns shared by both files; the detail file puts the sample name and the het/hom-var
// ratio in front of them.
const char* const kColumns =
    "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\tTOTAL_INDELS\t"
    "NOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\tDBSNP_INS_DEL_RATIO\t"
    "NOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\tNUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\t"
    "NUM_IN_DB_SNP_COMPLEX_INDELS\tSNP_REFERENCE_BIAS\tNUM_SINGLETONS";

// The five SNPs are chr1:10, 20, 30 and 120 and chr2:10, of which only the first is known. The
// four novel ones are two transitions and two transversions, giving 1. A ratio with a zero
// denominator is written as 0, as in DBSNP_TITV with one transition and no transversion. Reference
// bias sums the depths of heterozygous SNP genotypes: (6 + 3 + 7 + 5) reference reads of 36 give
// 0.583333.
const char* const kSummary = "5\t1\t4\t2\t0.2\t0\t1\t2\t1\t1\t0.5\t1\t0\t0\t2\t1\t1\t1\t0.583333\t7";
// S1 has 8 heterozygous and 2 hom-var genotypes, hence 4; S2 has 4 and 1, its haploid genotype at
// chr1:120 counting in neither class nor among its SNPs. The singletons are the unfiltered sites
// where one sample alone is heterozygous and no other carries an ALT: six for S1, including the
// MNP and the 1/2 genotype, and the symbolic allele at chr1:140 for S2.
const char* const kDetail[] = {
    "S1\t4\t5\t1\t4\t1\t0.2\t0\t1\t1\t1\t0\t0\t0\t0\t0\t2\t1\t1\t1\t0.615385\t6",
    "S2\t4\t2\t0\t2\t0\t0\t0\t1\t1\t0\t1\t1\t1\t0\t0\t1\t1\t0\t0\t0.5\t1",
    "S3\t0\t1\t0\t1\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0",
};

// Each test gets its own directory with a reference, the call set and the dbSNP file, all made by
// SetUp. Tests run the driver as a separate process and judge it by exit status, captured stderr
// and the files it leaves.
class CollectVCMetricsRun : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test meets missing input
        // files.
        if (!testsupport::haveTool("bgzip") || !testsupport::haveTool("tabix"))
            GTEST_SKIP() << "bgzip or tabix is not installed";
        // The bases are filler that the calls' REF alleles do not follow; the contig names and
        // lengths are what has to agree with the VCF headers.
        std::string fa = ">chr1\n" + std::string(400, 'A') + "\n>chr2\n" + std::string(300, 'C') + "\n";
        testsupport::writeFile(dir.file("ref.fa"), fa);
        // The offsets count bytes in the text above: chr1's bases start at 6, after ">chr1\n", and
        // chr2's at 6 + 401 + 6 = 413. They must be changed along with the sequence lengths.
        testsupport::writeFile(dir.file("ref.fa.fai"), "chr1\t400\t6\t400\t401\nchr2\t300\t413\t300\t301\n");
        writeVcf("calls", std::string(kHeader) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\n",
                 kCalls, std::size(kCalls));
        writeVcf("dbsnp", std::string(kHeader) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n", kDbsnp,
                 std::size(kDbsnp));
    }

    // Leaves name.vcf.gz and its tabix index in the directory. The lines must be grouped by contig
    // and sorted by position, or tabix refuses to index them.
    void writeVcf(const std::string& name, const std::string& header, const char* const* lines, size_t n) {
        std::string text = header;
        for (size_t i = 0; i < n; ++i) text += std::string(lines[i]) + "\n";
        testsupport::writeFile(dir.file(name + ".vcf"), text);
        // A failed ASSERT leaves only this helper. When SetUp made the call, gtest then skips the
        // test body; when a test body made it, the body goes on.
        ASSERT_EQ(runCommand("bgzip -f " + dir.file(name + ".vcf") + " && tabix -f -p vcf " +
                             dir.file(name + ".vcf.gz")),
                  0);
    }

    // Returns the exit status and replaces log with this run's stderr, so log has to be examined
    // before the next call.
    int driver(const std::string& args) {
        const int status = runCommand(driverPath() + " -r " + dir.file("ref.fa") + " " + args + " 2>" +
                                      dir.file("log") + " >/dev/null");
        log = testsupport::readFile(dir.file("log"));
        return status;
    }

    std::string metricsArgs(const std::string& prefix) {
        return "--algo CollectVCMetrics -v " + dir.file("calls.vcf.gz") + " -d " + dir.file("dbsnp.vcf.gz") + " " +
               dir.file(prefix);
    }

    // The file's lines after the command-line line.
    std::vector<std::string> body(const std::string& path) {
        std::vector<std::string> lines;
        std::stringstream in(testsupport::readFile(path));
        std::string line;
        std::getline(in, line);
        // This line records the command, which differs between runs by options and output prefix.
        // It is checked for its start only and left out of the result, so that bodies can be
        // compared across runs.
        EXPECT_EQ(line.rfind("#TessarinCommandLine: ", 0), 0u) << path;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }

    testsupport::TempDir dir;
    std::string log;
};

TEST_F(CollectVCMetricsRun, CountsEveryRuleOfTheFixture) {
    ASSERT_EQ(driver("-t 2 " + metricsArgs("m")), 0) << log;
    const std::vector<std::string> summary = body(dir.file("m.variant_calling_summary_metrics"));
    ASSERT_EQ(summary.size(), 3u);
    EXPECT_EQ(summary[0], kColumns);
    EXPECT_EQ(summary[1], kSummary);
    // The file ends with a blank line, which getline delivers as one more, empty, element.
    EXPECT_EQ(summary[2], "");
    const std::vector<std::string> detail = body(dir.file("m.variant_calling_detail_metrics"));
    ASSERT_EQ(detail.size(), 5u);
    EXPECT_EQ(detail[0], std::string("SAMPLE_ALIAS\tHET_HOMVAR_RATIO\t") + kColumns);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(detail[1 + i], kDetail[i]);
    EXPECT_EQ(detail[4], "");
    // All 17 records of kCalls are handled, including the ones that add to no column.
    EXPECT_NE(log.find("handleRead: 17 calls"), std::string::npos) << log;
}

TEST_F(CollectVCMetricsRun, SameFilesForThreadsPiecesAndIntervalCuts) {
    ASSERT_EQ(driver("-t 1 " + metricsArgs("one")), 0) << log;
    const auto summary = body(dir.file("one.variant_calling_summary_metrics"));
    const auto detail = body(dir.file("one.variant_calling_detail_metrics"));
    // The runs vary thread count and traversal setting together; each must reproduce the
    // single-thread rows exactly, the ratios included.
    const std::string runs[] = {"-t 4 --traverse_param 17/5", "-t 3 --traverse_param 100/1", "-t 2 --traverse_param 61"};
    for (const std::string& run : runs) {
        ASSERT_EQ(driver(run + " " + metricsArgs("other")), 0) << run << "\n" << log;
        EXPECT_EQ(body(dir.file("other.variant_calling_summary_metrics")), summary) << run;
        EXPECT_EQ(body(dir.file("other.variant_calling_detail_metrics")), detail) << run;
    }
    // Intervals that cut the deletion at chr1:60-61 count it once, by the interval holding its start; one that
    // begins inside it counts it too.
    ASSERT_EQ(driver("--interval chr1:1-60,chr1:61-400,chr2:1-300 " + metricsArgs("cut")), 0) << log;
    EXPECT_EQ(body(dir.file("cut.variant_calling_summary_metrics")), summary);
    ASSERT_EQ(driver("--interval chr1:61-65 " + metricsArgs("inside")), 0) << log;
    const auto inside = body(dir.file("inside.variant_calling_summary_metrics"));
    ASSERT_EQ(inside.size(), 3u);
    // Only the deletion at chr1:60 is counted: one indel, none novel, a known share of 1. The
    // dbSNP record that makes it known starts at 58, also before the interval. There is no
    // singleton, since S2 carries the deletion as 1/1.
    EXPECT_EQ(inside[1], "0\t0\t0\t0\t0\t0\t0\t1\t0\t0\t1\t1\t0\t0\t0\t0\t0\t0\t0\t0");
}

TEST_F(CollectVCMetricsRun, WithoutGenotypesOrSamplesEveryRowIsZero) {
    writeVcf("nogt",
             std::string(kHeader) + "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n",
             std::vector<const char*>{"chr1\t10\t.\tA\tG\t50\tPASS\t.\tDP\t9"}.data(), 1);
    writeVcf("sites", std::string(kHeader) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n",
             std::vector<const char*>{"chr1\t10\t.\tA\tG\t50\tPASS\t."}.data(), 1);
    // One zero for each of the 20 shared columns.
    const std::string zeros = "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0";
    for (const char* name : {"nogt", "sites"}) {
        ASSERT_EQ(driver(std::string("--algo CollectVCMetrics -v ") + dir.file(name) + ".vcf.gz -d " +
                         dir.file("dbsnp.vcf.gz") + " " + dir.file(name)),
                  0)
            << log;
        EXPECT_EQ(body(dir.file(name) + ".variant_calling_summary_metrics")[1], zeros) << name;
    }
    // A sample without a GT field still gets its row, with the ratio at 0 as well; a file without
    // samples gets no rows.
    EXPECT_EQ(body(dir.file("nogt.variant_calling_detail_metrics"))[1], "S1\t0\t" + zeros);
    EXPECT_EQ(body(dir.file("sites.variant_calling_detail_metrics")).size(), 2u);  // header and the empty line
}

TEST_F(CollectVCMetricsRun, OptionAndInputErrors) {
    testsupport::writeFile(dir.file("other.fa"), ">chr1\nACGT\n");
    testsupport::writeFile(dir.file("other.fa.fai"), "chr1\t4\t6\t4\t5\n");
    // All but one of the cases write to the same prefix, and no case may leave a file there, so
    // one left behind by an earlier case would show up in the later checks too.
    const std::string calls = dir.file("calls.vcf.gz"), dbsnp = dir.file("dbsnp.vcf.gz"), out = dir.file("e");
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"--algo CollectVCMetrics -v " + calls + " " + out, "CollectVCMetrics: no reference dbSNP file"},
        {"--algo CollectVCMetrics -d " + dbsnp + " " + out, "CollectVCMetrics: no vcf file for analysis"},
        {"--algo CollectVCMetrics -v " + calls + " -d " + dbsnp, "CollectVCMetrics: missing output file"},
        {"--algo CollectVCMetrics -v " + calls + " -d " + dbsnp + " " + out + " " + out + "2",
         "CollectVCMetrics: extra argument after output"},
        {"--algo CollectVCMetrics --bogus 1 -v " + calls + " -d " + dbsnp + " " + out,
         "CollectVCMetrics: unknown option"},
        {"--algo CollectVCMetrics -v " + calls + " -d " + dbsnp + " " + dir.file("none/e"),
         "CollectVCMetrics: cannot open file " + dir.file("none/e") + ".variant_calling_summary_metrics, "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver(c.args), 1) << c.args;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(out + ".variant_calling_summary_metrics")) << c.args;
        EXPECT_FALSE(std::filesystem::exists(out + ".variant_calling_detail_metrics")) << c.args;
    }
    // A contig whose length differs from the reference's.
    const int status = runCommand(driverPath() + " -r " + dir.file("other.fa") + " --algo CollectVCMetrics -v " +
                                  calls + " -d " + dbsnp + " " + out + " 2>" + dir.file("log") + " >/dev/null");
    EXPECT_EQ(status, 1);
    EXPECT_NE(testsupport::readFile(dir.file("log")).find("CollectVCMetrics: Contigs in vcf " + calls +
                                                          " are not compatible with reference"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(out + ".variant_calling_summary_metrics"));
}

}  // namespace
