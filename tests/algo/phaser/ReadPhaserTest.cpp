// ReadPhaser: the haplotype call of single reads against a phased VCF (phase set of the longest run, mismatch
// weights, the 100.0 margin), filter and tag modes.
#include <gtest/gtest.h>

#include "algo/phaser/ReadPhaser.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFCache.h"
#include "support/TestSupport.h"

using namespace bamtest;
using testsupport::runCommand;

namespace {

// Sites (1-based) 101, 111, 121 in phase set 5 and 131, 141, 151 in phase set 7, all A -> C with GT 0|1; 161
// carries PS but a one-allele GT; 171 has no PS.
std::string phasedVcf(const testsupport::TempDir& dir)
{
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n##contig=<ID=chr2,length=5000>\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
    for (int p : {101, 111, 121, 131, 141, 151})
        text += "chr1\t" + std::to_string(p) + "\t.\tA\tC\t.\tPASS\t.\tGT:PS\t0|1:" + (p < 130 ? "5" : "7") + "\n";
    text += "chr1\t161\t.\tA\tC\t.\tPASS\t.\tGT:PS\t1:7\n";
    text += "chr1\t171\t.\tA\tC\t.\tPASS\t.\tGT\t0|1\n";
    const std::string path = dir.file("p.vcf");
    testsupport::writeFile(path, text);
    if (runCommand("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz") != 0)
        return "";
    return path + ".gz";
}

// A read of all-A bases over [pos, pos + len) with C at the given 0-based positions.
std::unique_ptr<BAMRead> read(const bam_header_t* h, int pos, int len, std::vector<int> alts, int q = 30)
{
    std::string seq(len, 'A');
    for (int a : alts)
        seq[a - pos] = 'C';
    const std::string cigar = std::to_string(len) + "M";
    RecordPtr b = makeRecord("r", 0, 0, pos, cigar.c_str(), seq.c_str(), q);
    return std::make_unique<BAMRead>(b.get(), h, 0);
}

class ReadPhaserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::haveTool("bgzip") || !testsupport::haveTool("tabix"))
            GTEST_SKIP() << "bgzip/tabix are not installed";
        path = phasedVcf(dir);
        ASSERT_FALSE(path.empty());
        vcf = std::make_unique<VCFCache>(path);
        header = makeHeader();
    }
    testsupport::TempDir dir;
    std::string path;
    std::unique_ptr<VCFCache> vcf;
    HeaderPtr header;
};

}  // namespace

TEST_F(ReadPhaserTest, CallsByTheLongestPhaseSetRun)
{
    struct Case {
        int pos, len;
        std::vector<int> alts;
        int q, phaseId, phase;
    } cases[] = {
        {95, 30, {}, 30, 5, 1},                  // REF at three sites of set 5: haplotype 1 (mm1 = 3000)
        {95, 30, {100, 110, 120}, 30, 5, 2},     // ALT at all three: haplotype 2
        {105, 13, {110}, 15, 5, 0},              // one site of quality 15 (31.6): no call
        {105, 13, {110}, 20, 5, 2},              // quality 20 (100.0) is enough
        {105, 40, {}, 30, 5, 1},                 // two sites of each set: the first run wins
        {105, 50, {130, 140, 150}, 30, 7, 2},    // three of set 7 against two of set 5
        {155, 30, {160, 170}, 30, 7, 0},         // one-allele GT and no-PS records never score
        {300, 30, {}, 30, -1, 0},                // no phased record
    };
    for (const Case& c : cases) {
        ReadPhaser phaser(0, "HP", nullptr, vcf.get(), false);
        auto r = read(header.get(), c.pos, c.len, c.alts, c.q);
        phaser.updateWindow(*r);
        int phaseId = 0, phase = 0;
        phaser.phaseRead(*r, phaseId, phase);
        EXPECT_EQ(phaseId, c.phaseId) << c.pos << "+" << c.len;
        EXPECT_EQ(phase, c.phase) << c.pos << "+" << c.len;
    }
}

TEST_F(ReadPhaserTest, FilterAndTagModes)
{
    ReadPhaser keep1(1u << 1, "HP", nullptr, vcf.get(), false);
    auto h1 = read(header.get(), 95, 30, {});
    EXPECT_EQ(keep1.processRead(h1.get()), h1.get());
    auto h2 = read(header.get(), 96, 30, {100, 110, 120});
    EXPECT_EQ(keep1.processRead(h2.get()), nullptr);

    ReadPhaser tagger(0, "XP", nullptr, vcf.get(), false);
    auto a = read(header.get(), 95, 30, {100, 110, 120});
    std::unique_ptr<Read> tagged(tagger.processRead(a.get()));
    ASSERT_NE(tagged.get(), a.get());
    auto* t = dynamic_cast<BAMRead*>(tagged.get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(bam_aux_int(bam_aux_find(&t->bam, "PS")), 5);
    EXPECT_EQ(bam_aux_int(bam_aux_find(&t->bam, "XP")), 2);

    // An unphased read: unchanged without tags, and loses a stale PS/XP pair.
    auto plain = read(header.get(), 300, 30, {});
    EXPECT_EQ(tagger.processRead(plain.get()), plain.get());
    const int32_t one = 1;
    bam_aux_put(&plain->bam, "PS", 'i', 4, &one);
    bam_aux_put(&plain->bam, "XP", 'i', 4, &one);
    std::unique_ptr<Read> cleaned(tagger.processRead(plain.get()));
    ASSERT_NE(cleaned.get(), plain.get());
    auto* c = dynamic_cast<BAMRead*>(cleaned.get());
    EXPECT_EQ(bam_aux_find(&c->bam, "PS"), nullptr);
    EXPECT_EQ(bam_aux_find(&c->bam, "XP"), nullptr);
}
