#include "readdata/variant/VcfSorter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "VcfChunkMergeTestUtil.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VcfChunkMerge.h"
#include "readdata/variant/VcfRecordStream.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Shuffled records spread over several input files, and bcftools sort of all of them in one file.
struct Shuffled {
    TempDir tmp;
    TempDir work;  // the run's temporary directory
    std::vector<Contig> contigs = vcftest::contigs();
    std::vector<std::string> inputs;
    std::string all;

    Shuffled(int files, int lines, unsigned seed) {
        std::mt19937 rng(seed);
        auto records = vcftest::randomLines(rng, lines);
        // Identical lines are all kept.
        for (int i = 0; i < 20; ++i) records.push_back(records[i]);
        std::shuffle(records.begin(), records.end(), rng);
        std::vector<std::string> texts(files, vcftest::header());
        for (size_t i = 0; i < records.size(); ++i) texts[i % files] += records[i].text;
        for (int f = 0; f < files; ++f) {
            inputs.push_back(tmp.file("in" + std::to_string(f) + ".vcf"));
            writeFile(inputs.back(), texts[f]);
        }
        all = tmp.file("all.vcf");
        writeFile(all, vcftest::header() + vcftest::join(records));
    }
    std::string bcftoolsSort() {
        std::string out = tmp.file("bcftools.vcf.gz");
        EXPECT_EQ(runCommand("bcftools sort -Oz -o " + out + " " + all + " 2>/dev/null && tabix -f -p vcf " + out), 0);
        return out;
    }
};

TEST(VcfSorter, GroupsTakeConsecutiveContigs) {
    std::vector<Contig> three = vcftest::contigs();
    VcfSorter a("Test", &three, "out.vcf", 1000000, 256);
    EXPECT_EQ(a.contigGroup, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(a.groups.size(), 256u);
    a.discard();
    std::vector<Contig> many;
    for (int i = 0; i < 600; ++i) many.emplace_back("sc" + std::to_string(i), 0, 100);
    VcfSorter b("Test", &many, "out.vcf", 1000000, 256);
    EXPECT_EQ(b.contigGroup[0], 0);
    EXPECT_EQ(b.contigGroup[263], 87);  // groups 0..87 take 3 contigs
    EXPECT_EQ(b.contigGroup[264], 88);  // the rest take 2
    EXPECT_EQ(b.contigGroup[599], 255);
    b.discard();
}

TEST(VcfSorter, SortVcfFilesEqualsBcftoolsSort) {
    SKIP_WITHOUT_TOOL("bcftools");
    SKIP_WITHOUT_TOOL("tabix");
    Shuffled in(4, 6000, 3);
    std::string theirs = in.bcftoolsSort();
    auto expected = vcftest::tiesByText(vcftest::viewLines(theirs));
    ASSERT_EQ(expected.size(), 6020u);
    // One input compressed, one the first (whose header the output takes).
    ASSERT_EQ(runCommand("bgzip -f " + in.inputs[0]), 0);
    in.inputs[0] += ".gz";
    thread_coop pool;
    pool.start(3);
    for (thread_coop* p : {static_cast<thread_coop*>(nullptr), &pool}) {
        std::string ours = in.tmp.file(p ? "pool.vcf.gz" : "plain.vcf.gz");
        sortVcfFiles("Test", in.contigs, in.inputs, ours.c_str(), in.work.path(), nullptr, p);
        bool ok = false;
        EXPECT_EQ(vcftest::viewLines(ours, &ok), expected);
        EXPECT_TRUE(ok);
        for (const std::string& region : vcftest::queryRegions()) {
            EXPECT_EQ(vcftest::tabixQuery(ours, region), vcftest::tabixQuery(theirs, region)) << region;
        }
        // Every run file, group file and compressed copy is gone.
        EXPECT_TRUE(std::filesystem::is_empty(in.work.path()));
    }
    pool.stop();
}

TEST(VcfSorter, ManyRunsPerGroupPlainOutput) {
    SKIP_WITHOUT_TOOL("bcftools");
    Shuffled in(3, 5000, 11);
    auto expected = vcftest::tiesByText(vcftest::viewLines(in.bcftoolsSort()));
    ASSERT_EQ(expected.size(), 5020u);
    thread_coop pool;
    pool.start(2);
    std::string out = in.tmp.file("sorted.vcf");
    {
        VcfSorter sorter("Test", &in.contigs, out, 300, 2);  // chr1 and chr2 share group 0
        VCFHeader header;
        readVcfHeader(in.inputs[0].c_str(), header);
        sorter.setHeader(header);
        sorter.tempDir = in.work.path();
        sorter.pool = &pool;
        for (const std::string& path : in.inputs) sorter.addFile(path.c_str());
        ASSERT_EQ(sorter.groups.size(), 2u);
        EXPECT_GT(sorter.groups[0].size(), 10u);
        for (const auto& run : sorter.groups[0]) EXPECT_LE(run.lines, 300);
        // The run files are named after the output, group and run number, inside the temporary directory.
        EXPECT_EQ(sorter.groups[1][2].path.rfind(in.work.path() + "/sorted.vcf_tmp_1_2_", 0), 0u);
        sorter.close();
        EXPECT_TRUE(sorter.groups.empty());
    }
    pool.stop();
    bool ok = false;
    EXPECT_EQ(vcftest::viewLines(out, &ok), expected);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(std::filesystem::exists(out + ".idx"));
    EXPECT_TRUE(std::filesystem::is_empty(in.work.path()));
}

TEST(VcfSorter, SkippedLinesAreReported) {
    TempDir tmp, work;
    auto contigs = vcftest::contigs();
    std::string in = tmp.file("in.vcf");
    writeFile(in, vcftest::header() + "chr2\t30\t.\tA\tC\t.\t.\t.\nchrUn\t5\t.\tA\tC\t.\t.\t.\nnotab\n" +
                      "chr2\t20\t.\tA\tC\t.\t.\t.\nchrUn\t6\t.\tA\tC\t.\t.\t.\nchr1\t7\t.\tA\tC\t.\t.\t.");
    std::string out = tmp.file("out.vcf");
    testing::internal::CaptureStderr();
    sortVcfFiles("Test", contigs, {in}, out.c_str(), work.path(), nullptr, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("2 lines on contigs not in the reference were skipped"), std::string::npos) << err;
    EXPECT_NE(err.find("1 lines without a tab were skipped"), std::string::npos) << err;
    std::string text = readFile(out);
    // The last input line had no newline; it comes out whole, with one.
    EXPECT_EQ(text.substr(text.find("chr1\t7")),
              "chr1\t7\t.\tA\tC\t.\t.\t.\nchr2\t20\t.\tA\tC\t.\t.\t.\nchr2\t30\t.\tA\tC\t.\t.\t.\n");

    // Inputs without data lines give the header alone.
    std::string empty = tmp.file("empty.vcf");
    writeFile(empty, vcftest::header());
    sortVcfFiles("Test", contigs, {empty}, out.c_str(), work.path(), nullptr, nullptr);
    text = readFile(out);
    EXPECT_NE(text.find("#CHROM"), std::string::npos);
    EXPECT_EQ(text.find("\nchr"), std::string::npos);
}

TEST(VcfSorter, ErrorsAreRaisedNotSwallowed) {
    TempDir tmp, work;
    auto contigs = vcftest::contigs();
    std::string in = tmp.file("in.vcf");
    writeFile(in, vcftest::header() + "chr1\t5\t.\tA\tC\t.\t.\t.\n");

    // No temporary directory: refused, nothing written beside the output.
    EXPECT_THROW(sortVcfFiles("Test", contigs, {in}, tmp.file("o.vcf").c_str(), "", nullptr, nullptr), RuntimeError);
    EXPECT_FALSE(std::filesystem::exists(tmp.file("o.vcf")));

    // An output that cannot be opened: merge raises, and the run files are removed.
    EXPECT_THROW(sortVcfFiles("Test", contigs, {in}, tmp.file("no/such/dir/o.vcf").c_str(), work.path(), nullptr,
                              nullptr),
                 RuntimeError);
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));

    // A run file lost before the merge: merge raises on the pool's group task as well.
    thread_coop pool;
    pool.start(2);
    {
        VcfSorter sorter("Test", &contigs, tmp.file("o2.vcf"), 10, 4);
        sorter.tempDir = work.path();
        sorter.pool = &pool;
        sorter.addFile(in.c_str());
        std::filesystem::remove(sorter.groups[0][0].path);
        EXPECT_THROW(sorter.merge(), Exception);
        EXPECT_TRUE(std::filesystem::is_empty(work.path()));
    }
    // The destructor cannot raise; it reports the failure instead of dropping it.
    testing::internal::CaptureStderr();
    {
        VcfSorter sorter("Test", &contigs, tmp.file("no/such/dir/o3.vcf"), 10, 4);
        sorter.tempDir = work.path();
        sorter.addFile(in.c_str());
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Test: Failed to sort into"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
    pool.stop();

    // A line too long for the group sort's blocks is an error, not a line cut in two.
    std::string longLine = "chr1\t9\t.\tA\tC\t.\t.\t" + std::string(vcfMaxLen(), 'x') + "\n";
    writeFile(in, vcftest::header() + longLine);
    try {
        sortVcfFiles("Test", contigs, {in}, tmp.file("o5.vcf").c_str(), work.path(), nullptr, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("is corrupted"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
    EXPECT_THROW(sortVcfFiles("Test", contigs, {tmp.file("missing.vcf")}, tmp.file("o4.vcf").c_str(), work.path(),
                              nullptr, nullptr),
                 RuntimeError);
}

}  // namespace
