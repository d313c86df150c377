// ContaminationModel: the coverage filter, and runs through the driver on a synthetic tumor contaminated by a
// second individual (with and without the matched normal), the tables, thread-count and piece-size independence,
// and the construction errors that leave no file behind.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/ContaminationModel.h"
#include "OncoDriverRun.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

// Shared setup for the driver tests. A test first calls makeFixture, which writes the reference,
// the two population VCFs and the BAM into the temporary directory and stores their paths. It then
// joins those paths into a command line with args, runs it through driver, and reads the estimate
// back with contaminationIn. The path members are empty until makeFixture has run, so args gives
// no usable command line before that.
class ContaminationRun : public OncoDriverRun {
protected:
    // makeFixture shells out to all three tools; naming them here makes SetUp skip the test where
    // one is missing, instead of failing it.
    ContaminationRun() : OncoDriverRun({"samtools", "bgzip", "tabix"}) {}

    // 2,000 SNP sites 40 bases apart on two contigs, AF in [0.1, 0.45] (run with max_af 0.5); individual A (normal "N") and the tumor
    // "T" = A's reads with a fraction `fraction` of reads from individual B; 30-base reads, 50 per site and sample.
    void makeFixture(double fraction)
    {
        // The fixed seed makes the data repeatable. Reference, alleles, frequencies, genotypes and
        // reads all draw from this one generator in turn, so an added or removed draw changes
        // everything generated after it.
        std::mt19937 rng(77);
        std::uniform_real_distribution<double> u(0, 1);
        std::string fa, sam = "@HD\tVN:1.6\tSO:unsorted\n";
        std::string vcf = "##fileformat=VCFv4.2\n##INFO=<ID=AF,Number=A,Type=Float,Description=\"f\">\n";
        std::string vcfNoAf = "##fileformat=VCFv4.2\n";
        std::vector<std::string> refs;
        for (const char* contig : {"chr1", "chr2"}) {
            std::string ref;
            // The length leaves room for the last site: it is at 50 + 40 * 999 = 40010, and a read
            // over it ends at 40039 at the latest.
            for (int i = 0; i < 40100; ++i)
                ref += "ACGT"[rng() & 3];
            refs.push_back(ref);
            fa += std::string(">") + contig + "\n";
            for (size_t i = 0; i < ref.size(); i += 60)
                fa += ref.substr(i, 60) + "\n";
            sam += std::string("@SQ\tSN:") + contig + "\tLN:40100\n";
            vcf += std::string("##contig=<ID=") + contig + ",length=40100>\n";
            vcfNoAf += std::string("##contig=<ID=") + contig + ",length=40100>\n";
        }
        sam += "@RG\tID:t\tSM:T\n@RG\tID:n\tSM:N\n";
        vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        vcfNoAf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        int n = 0;
        for (int c = 0; c < 2; ++c) {
            const std::string contig = c ? "chr2" : "chr1";
            const std::string& ref = refs[c];
            for (int s = 0; s < 1000; ++s) {
                // 0-based, hence the + 1 wherever VCF or SAM text is written. A read reaches at
                // most 29 bases to either side of its site, so with sites 40 apart it never covers
                // a second one.
                const int pos = 50 + 40 * s;
                // The offset of 1 to 3, modulo 4, can't lead back to the reference base. For r =
                // 'G' (index 2) and a remainder of 1, (2 + 1 + 1) % 4 = 0 gives 'A'.
                const char r = ref[pos], a = "ACGT"[(std::string("ACGT").find(r) + 1 + rng() % 3) % 4];
                const double p = 0.1 + 0.35 * u(rng);
                // Every tenth site reads "X_AF=0.5" first: its first "AF=" text gives 0.5, outside the window.
                char info[64];
                // This puts 100 sites per contig out of the window, 200 of the 2,000. The other
                // branch has the same two fields in reverse order, and there the second one must
                // not matter.
                if (s % 10 == 0)
                    snprintf(info, sizeof info, "X_AF=0.5;AF=%.3f", p);
                else
                    snprintf(info, sizeof info, "AF=%.3f;X_AF=0.5", p);
                vcf += contig + "\t" + std::to_string(pos + 1) + "\t.\t" + r + "\t" + a + "\t.\t.\t" + info + "\n";
                vcfNoAf += contig + "\t" + std::to_string(pos + 1) + "\t.\t" + r + "\t" + a + "\t.\t.\t.\n";
                // Genotypes count alternative alleles (0, 1 or 2), drawn independently for each
                // individual from the site's frequency. Only sites where gA and gB differ can show
                // the contamination.
                const int gA = (u(rng) < p) + (u(rng) < p), gB = (u(rng) < p) + (u(rng) < p);
                // Appends one unpaired forward read that covers the site at a random offset. The
                // read group alone decides the sample, so a read of B emitted as "t" belongs to
                // the tumor.
                auto emit = [&](const char* rg, int genotype) {
                    const int start = pos - static_cast<int>(rng() % 30);
                    std::string seq = ref.substr(start, 30);
                    // A homozygous genotype fixes the allele; a heterozygous one picks either with
                    // equal chance for each read.
                    const bool alt = genotype == 2 || (genotype == 1 && (rng() & 1));
                    seq[pos - start] = alt ? a : r;
                    sam += "r" + std::to_string(n++) + "\t0\t" + contig + "\t" + std::to_string(start + 1) +
                           "\t60\t30M\t*\t0\t0\t" + seq + "\t" + std::string(30, 'I') + "\tRG:Z:" + rg + "\n";
                };
                for (int i = 0; i < 50; ++i) {
                    emit("n", gA);
                    // The choice is made per read, not per site: at a fraction of 0.05, about 2.5
                    // of a site's 50 tumor reads come from B.
                    emit("t", u(rng) < fraction ? gB : gA);
                }
            }
        }
        refPath = dir.file("ref.fa");
        testsupport::writeFile(refPath, fa);
        vcfPath = dir.file("pop.vcf");
        testsupport::writeFile(vcfPath, vcf);
        noAfPath = dir.file("noaf.vcf");
        testsupport::writeFile(noAfPath, vcfNoAf);
        bam = dir.file("tn.bam");
        testsupport::writeFile(dir.file("tn.sam"), sam);
        // The SAM is written site by site with random starts, so it has to be sorted before
        // indexing; the VCFs are already in position order. ASSERT_EQ returns from the function on
        // failure, which is why makeFixture must return void.
        ASSERT_EQ(runCommand("samtools faidx " + refPath + " && bgzip -f " + vcfPath + " && tabix -p vcf " + vcfPath +
                             ".gz && bgzip -f " + noAfPath + " && tabix -p vcf " + noAfPath +
                             ".gz && samtools sort -o " + bam + " " + dir.file("tn.sam") +
                             " 2>/dev/null && samtools index " + bam),
                  0);
        // bgzip replaces each plain file by one with this suffix. The command above needs the
        // plain names, so the paths change only after it.
        vcfPath += ".gz";
        noAfPath += ".gz";
    }

    // `extra` goes last because it ends with the output path, and so that an option repeated in it
    // follows the one set here: the --max_af 0.2 error case relies on that.
    std::string args(const std::string& extra) const
    {
        return "-r " + refPath + " -i " + bam + " --algo ContaminationModel --max_af 0.5 --vcf " + vcfPath + " " + extra;
    }

    // Checks the header and the sample name on the way to the value. These are EXPECT checks
    // because ASSERT can't be used in a function that returns a value; a failed one still fails
    // the test.
    double contaminationIn(const std::string& path)
    {
        std::istringstream in(testsupport::readFile(path));
        std::string header, sample;
        std::getline(in, header);
        EXPECT_EQ(header, "sample\tcontamination\terror");
        double c = -1, e = -1;
        in >> sample >> c >> e;
        EXPECT_EQ(sample, "T");
        return c;
    }

    std::string refPath, vcfPath, noAfPath, bam;
};

TEST(ContaminationModel, CoverageFilter)
{
    // The bounds themselves are excluded. In the fifth case the mean is 200 / 5 = 40, so 120 is
    // exactly 3 x 40 and goes; in the sixth the median is 30, so 15 is exactly half and goes.
    struct Case {
        std::vector<int> depths, kept;
    } cases[] = {
        {{20, 30}, {20, 30}},                       // mean 25, median 25: bounds 12.5 and 75
        {{10, 20, 30}, {20, 30}},                   // min_depth itself is dropped and counts toward nothing
        {{20, 30, 75}, {20, 30, 75}},               // median 30, mean 41.7
        {{8, 9, 10}, {}},                           // nothing above min_depth: all dropped
        {{20, 20, 20, 20, 120}, {20, 20, 20, 20}},  // exactly 3 x mean is dropped
        {{30, 30, 30, 15}, {30, 30, 30}},           // exactly 0.5 x median is dropped
    };
    for (const Case& c : cases) {
        std::vector<ContaminationModel::PileupRecord> records;
        for (int d : c.depths) {
            ContaminationModel::PileupRecord r;
            // Integer division keeps the sum exact: 20 becomes 14 + 6. The depth is left unset, so
            // the check below also needs the filter to fill it in from the counts.
            r.ref_count = d - d / 3;
            r.alt_count = d / 3;
            records.push_back(r);
        }
        // Arguments after the records: the minimum depth, the factor on the mean for the upper
        // bound, and the factor on the median for the lower bound. The vector is filtered in
        // place.
        ContaminationModel::filterByCoverage(records, 10, 3.0, 0.5);
        std::vector<int> kept;
        for (const auto& r : records)
            kept.push_back(r.depth);
        EXPECT_EQ(kept, c.kept);
    }
}

TEST_F(ContaminationRun, EstimatesTheMixtureWithAndWithoutTheNormal)
{
    makeFixture(0.05);
    const std::string out = dir.file("c.tsv"), segs = dir.file("segs.tsv"), tp = dir.file("tp.tsv"),
                      np = dir.file("np.tsv");
    // The files of this run are the reference for the comparisons at the end, so later runs write
    // to other names.
    ASSERT_EQ(driver("-t 2 " + args("--tumor_sample T --tumor_segments " + segs + " --tumor_pileup " + tp + " " + out)),
              0)
        << log;
    EXPECT_NEAR(contaminationIn(out), 0.05, 0.01);
    const std::string segments = testsupport::readFile(segs);
    // rfind with position 0 can match only at the start of the text, which makes this a prefix
    // test.
    EXPECT_EQ(segments.rfind("#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\nchr1\t", 0), 0u) << segments;
    EXPECT_NE(segments.find("\nchr2\t"), std::string::npos);
    const std::string pile = testsupport::readFile(tp);
    EXPECT_EQ(pile.rfind("#<METADATA>SAMPLE=T\ncontig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n"
                         "chr1\t",
                         0),
              0u);
    // Sites whose first "AF=" text is X_AF's 0.5 are outside (min_af, max_af) and never piled up.
    EXPECT_EQ(std::count(pile.begin(), pile.end(), '\n'), 2 + 1800);

    // The matched normal must lead to the same estimate within the same tolerance, here also with
    // another thread count and piece size.
    ASSERT_EQ(driver("-t 4 --traverse_param 7001 " + args("--tumor_sample T --normal_sample N --normal_pileup " + np +
                                                          " " + dir.file("cn.tsv"))),
              0)
        << log;
    EXPECT_NEAR(contaminationIn(dir.file("cn.tsv")), 0.05, 0.01);
    EXPECT_EQ(testsupport::readFile(np).rfind("#<METADATA>SAMPLE=N\n", 0), 0u);

    // The same tables for any thread count and piece size.
    ASSERT_EQ(driver("-t 1 " + args("--tumor_sample T --tumor_segments " + dir.file("s1.tsv") + " --tumor_pileup " +
                                    dir.file("p1.tsv") + " " + dir.file("c1.tsv"))),
              0)
        << log;
    ASSERT_EQ(driver("-t 4 --traverse_param 3001 " + args("--tumor_sample T --tumor_segments " + dir.file("s4.tsv") +
                                                          " --tumor_pileup " + dir.file("p4.tsv") + " " +
                                                          dir.file("c4.tsv"))),
              0)
        << log;
    // Whole files are compared as text, so row order and number formatting must agree too, not
    // just the values.
    EXPECT_EQ(testsupport::readFile(dir.file("c1.tsv")), testsupport::readFile(out));
    EXPECT_EQ(testsupport::readFile(dir.file("c4.tsv")), testsupport::readFile(out));
    EXPECT_EQ(testsupport::readFile(dir.file("s4.tsv")), segments);
    EXPECT_EQ(testsupport::readFile(dir.file("p4.tsv")), pile);
}

TEST_F(ContaminationRun, ConstructionErrorsLeaveNoFile)
{
    // A fraction of 0 never picks a read of B, which the last check of this test depends on.
    makeFixture(0.0);
    const std::string out = dir.file("out.tsv"), segs = dir.file("segs.tsv");
    // Each case breaks one thing. Equal min_af and max_af count as an error, and the last case has
    // no output path at all.
    struct Case {
        std::string args, message;
    } cases[] = {
        {"--tumor_segments " + segs + " " + out, "ContaminationModel: Missing tumor sample name"},
        {"--tumor_sample X --tumor_segments " + segs + " " + out, "ContaminationModel: Tumor sample name not found: X."},
        {"--tumor_sample T --normal_sample Y " + out, "ContaminationModel: Normal sample name not found: Y."},
        {"--tumor_sample T --min_af 0.2 --max_af 0.2 --tumor_segments " + segs + " " + out,
         "ContaminationModel: max_af 0.2 has to be larger than min_af 0.2"},
        {"--tumor_sample T --min_af 2 " + out, "ContaminationModel: min_af value 2 is out of range [0.000000, 1.000000]."},
        {"--tumor_sample T --min_map_qual x " + out, "ContaminationModel: Invalid min_map_qual value x."},
        {"--tumor_sample T", "ContaminationModel: missing output file"},
    };
    // No run before or inside this loop may create `out` or `segs`, or the existence checks would
    // fail for later cases. The successful run therefore comes at the very end.
    for (const Case& c : cases) {
        EXPECT_EQ(driver(args(c.args)), 1) << c.args;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(segs));
    }
    // Spelled out rather than built with args, which would pass the VCF that has AF values.
    EXPECT_EQ(driver("-r " + refPath + " -i " + bam + " --algo ContaminationModel --vcf " + noAfPath +
                     " --tumor_sample T --tumor_segments " + segs + " " + out),
              1);
    EXPECT_NE(log.find("does not contain AF INFO field."), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(segs));
    // No contamination: the estimate stays near 0.
    ASSERT_EQ(driver(args("--tumor_sample T " + out)), 0) << log;
    // The limit is much tighter than the 0.01 tolerance used for the mixture, so a small false
    // estimate fails here.
    EXPECT_LE(contaminationIn(out), 0.003);
}

} // namespace
