/*
 * Checks that sorted pieces of VCF text are merged into one ordered output with a working index.
 * The pieces are whole files given to mergeVcfFiles, or byte ranges of files given to
 * mergeVcfChunks, as VcfLineRecordHelper leaves them after add, sort and close. Results are held
 * against the sorted lines kept by Inputs and, where the tools are installed, against bcftools and
 * tabix. Other tests cover empty merges, lines on unknown contigs and errors, and two switches
 * that need a process of their own.
 */
#include "readdata/variant/VcfChunkMerge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

#include "VcfChunkMergeTestUtil.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/variant/VCFHeader.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Sorted input files with overlapping ranges, as whole files and as bgzip+tabix copies for bcftools.
struct Inputs {
    TempDir tmp;
    std::vector<Contig> contigs = vcftest::contigs();
    std::vector<std::string> paths;
    std::vector<vcftest::Line> all;

    explicit Inputs(int files, int linesPerFile, unsigned seed = 1) {
        // The same seed gives the same files, so a failure can be repeated.
        std::mt19937 rng(seed);
        for (int f = 0; f < files; ++f) {
            auto lines = vcftest::randomLines(rng, linesPerFile);
            std::sort(lines.begin(), lines.end());
            std::string path = tmp.file("in" + std::to_string(f) + ".vcf");
            writeFile(path, vcftest::header() + vcftest::join(lines));
            paths.push_back(path);
            all.insert(all.end(), lines.begin(), lines.end());
        }
        // The ranges of the files overlap, so their lines are sorted once more together; this is
        // the order a merge must produce.
        std::sort(all.begin(), all.end());
    }
    std::vector<std::string> expected() const {
        std::vector<std::string> out;
        // Drops the newline, since the lines that viewLines reads back come without one.
        for (const auto& l : all) out.push_back(l.text.substr(0, l.text.size() - 1));
        return out;
    }
    // bcftools concat -a of the inputs, compressed and indexed.
    std::string concat() {
        std::string list;
        for (const std::string& p : paths) {
            // bcftools concat -a works on compressed files with an index, so each input gets both
            // first.
            EXPECT_EQ(runCommand("bgzip -c " + p + " > " + p + ".gz && tabix -f -p vcf " + p + ".gz"), 0);
            list += " " + p + ".gz";
        }
        std::string out = tmp.file("concat.vcf.gz");
        EXPECT_EQ(runCommand("bcftools concat -a -Oz -o " + out + list + " 2>/dev/null && tabix -f -p vcf " + out), 0);
        return out;
    }
};

// Asks for the same regions in both files through tabix, and so through the index beside each. A
// wrong index shows here even when the records themselves are right.
void expectSameQueries(const std::string& ours, const std::string& theirs) {
    for (const std::string& region : vcftest::queryRegions()) {
        EXPECT_EQ(vcftest::tabixQuery(ours, region), vcftest::tabixQuery(theirs, region)) << region;
    }
}

TEST(VcfChunkMerge, StreamCountsFollowThreads) {
    struct Case {
        int threads, streams;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 4}, {9, 4}};
    // In these cases the count is half the threads, rounded down, but at least one: 9 gives 4, and
    // 0 still gives 1.
    for (const Case& c : cases) EXPECT_EQ(vcfMergeStreamCount(c.threads), c.streams) << c.threads;
}

TEST(VcfChunkMerge, FilesEqualBcftoolsConcat) {
    SKIP_WITHOUT_TOOL("bcftools");
    SKIP_WITHOUT_TOOL("tabix");
    Inputs in(5, 3000);
    std::string theirs = in.concat();
    thread_coop pool;
    pool.start(2);
    for (int threads : {1, 8}) {
        std::string ours = in.tmp.file("merged" + std::to_string(threads) + ".vcf.gz");
        // One run has a single thread and no pool, the other 8 threads and a pool; both must give
        // the same records.
        mergeVcfFiles("Test", in.contigs, in.paths, ours.c_str(), nullptr, threads, threads > 1 ? &pool : nullptr);
        bool ok = false;
        auto lines = vcftest::viewLines(ours, &ok);
        ASSERT_TRUE(ok) << "bcftools view fails on " << ours;
        EXPECT_EQ(lines, in.expected());
        // Only the bcftools side passes through tiesByText; our lines must already be in their
        // final order.
        EXPECT_EQ(lines, vcftest::tiesByText(vcftest::viewLines(theirs)));
        // The index written with the merge answers as tabix's own index of the same records.
        ASSERT_TRUE(std::filesystem::exists(ours + ".tbi"));
        expectSameQueries(ours, theirs);
    }
    pool.stop();
}

TEST(VcfChunkMerge, HelperChunksMergeLikeFiles) {
    SKIP_WITHOUT_TOOL("bcftools");
    SKIP_WITHOUT_TOOL("tabix");
    Inputs in(3, 4000, 5);
    std::string theirs = in.concat();
    // Several helpers (one per engine), each fed lines in arrival order and sorting every ~16 KiB of text.
    TempDir work;
    std::vector<std::unique_ptr<VcfLineRecordHelper>> helpers;
    std::mt19937 rng(9);
    std::vector<vcftest::Line> shuffled = in.all;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (int h = 0; h < 3; ++h) helpers.emplace_back(new VcfLineRecordHelper("Test", "out.vcf.gz", work.path(), 16384));
    for (size_t i = 0; i < shuffled.size(); ++i) {
        const auto& l = shuffled[i];
        // Dealing the lines out in turn gives the helpers overlapping ranges, so the merge has to
        // interleave their chunks and cannot simply append them. Each helper gets 4000 of the
        // 12000 lines.
        helpers[i % 3]->add(l.contig, l.pos, l.text.c_str(), static_cast<int>(l.text.size()));
    }
    VcfChunkMap chunks;
    for (auto& h : helpers) {
        h->close();
        for (auto& [path, list] : h->chunks) {
            // All chunks of one helper share one file, in the temporary directory, never under the output's name.
            EXPECT_EQ(path.rfind(work.path() + "/out.vcf.gz_", 0), 0u) << path;
            // Several chunks prove that the helper sorted and wrote repeatedly while lines were
            // still arriving, and not just once at close.
            EXPECT_GT(list.size(), 5u);
            // Chunks are half-open byte ranges and follow each other without a gap.
            for (size_t k = 1; k < list.size(); ++k) EXPECT_EQ(list[k].first, list[k - 1].second);
            chunks[path] = list;
        }
    }
    // The map is keyed by path, so two helpers sharing a file name would leave fewer than three
    // entries.
    EXPECT_EQ(chunks.size(), 3u);
    VCFHeader header;
    // The helpers were given data lines only, so the header has to come from one of the inputs and
    // be passed to the merge.
    readVcfHeader(in.paths[0].c_str(), header);
    thread_coop pool;
    pool.start(2);
    // The counts run from none to far more than the pool was started with; the output must not
    // depend on them.
    for (int threads : {0, 8, 64}) {
        std::string ours = in.tmp.file("chunks" + std::to_string(threads) + ".vcf.gz");
        mergeVcfChunks("Test", in.contigs, chunks, ours.c_str(), &header, threads, &pool);
        EXPECT_EQ(vcftest::viewLines(ours), in.expected()) << threads;
        expectSameQueries(ours, theirs);
    }
    pool.stop();
}

TEST(VcfChunkMerge, HeadersOfEmptyMerges) {
    TempDir tmp;
    auto contigs = vcftest::contigs();
    std::string out = tmp.file("empty.vcf");
    mergeVcfChunks("Test", contigs, {}, out.c_str(), nullptr, 1, nullptr);
    // With neither header nor chunks the output file is still created, but empty.
    EXPECT_EQ(readFile(out), "");
    VCFHeader header;
    std::string in = tmp.file("in.vcf");
    writeFile(in, vcftest::header());
    readVcfHeader(in.c_str(), header);
    mergeVcfChunks("Test", contigs, {}, out.c_str(), &header, 1, nullptr);
    std::string text = readFile(out);
    EXPECT_NE(text.find("##fileformat=VCFv4.2\n"), std::string::npos);
    EXPECT_NE(text.find("#CHROM\tPOS"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    // Every data line would start with chr after a newline, so this shows that only the header was
    // written.
    EXPECT_EQ(text.find("\nchr"), std::string::npos);
    // A file without data lines gives its header alone.
    mergeVcfFiles("Test", contigs, {in}, out.c_str(), nullptr, 1, nullptr);
    EXPECT_NE(readFile(out).find("#CHROM\tPOS"), std::string::npos);
}

TEST(VcfChunkMerge, LinesOnOtherContigsAreCounted) {
    TempDir tmp;
    auto contigs = vcftest::contigs();
    std::string in = tmp.file("in.vcf");
    std::string a = "chr1\t5\t.\tA\tC\t.\t.\t.\n", b = "chrUn\t6\t.\tA\tC\t.\t.\t.\n";
    std::string text = vcftest::header() + a + b + b + a;
    writeFile(in, text);
    // Two chunks of one file: one warning for the file.
    size_t cut = vcftest::header().size() + a.size() + b.size();
    // The first chunk holds the header, a and b, the second b and a. An end of UINT64_MAX means
    // the rest of the file. Each chunk has one line on chrUn, so the expected count of 2 has to be
    // added up over both.
    VcfChunkMap chunks{{in, {{0, cut}, {cut, UINT64_MAX}}}};
    std::string out = tmp.file("out.vcf");
    testing::internal::CaptureStderr();
    mergeVcfChunks("Test", contigs, chunks, out.c_str(), nullptr, 8, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Test: 2 lines of " + in + " on contigs not in the reference were skipped"), std::string::npos)
        << err;
    // The first and the last match are the same one, so the warning appears just once.
    EXPECT_EQ(err.find("skipped"), err.rfind("skipped")) << err;
    std::string merged = readFile(out);
    // Equal lines are not collapsed: both copies of a remain, and nothing follows them.
    EXPECT_EQ(merged.substr(merged.find("\nchr1") + 1), a + a);
}

TEST(VcfChunkMerge, ErrorsAndGuards) {
    TempDir tmp;
    auto contigs = vcftest::contigs();
    // A helper without a temporary directory would write its chunks under the output's own name.
    VcfLineRecordHelper noDir("Test", tmp.file("out.vcf"), "", 1 << 20);
    std::string line = "chr1\t5\t.\tA\tC\t.\t.\t.\n";
    noDir.add(0, 5, line.c_str(), static_cast<int>(line.size()));
    // The error is expected from close, not from add: a single line is far below the limit of 1 <<
    // 20 bytes.
    EXPECT_THROW(noDir.close(), RuntimeError);
    EXPECT_FALSE(std::filesystem::exists(tmp.file("out.vcf")));

    // A helper that received nothing makes no file.
    VcfLineRecordHelper idle("Test", "out.vcf", tmp.path(), 1 << 20);
    idle.close();
    EXPECT_TRUE(idle.chunks.empty());
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

    std::string in = tmp.file("in.vcf");
    writeFile(in, vcftest::header() + line);
    EXPECT_THROW(mergeVcfFiles("Test", contigs, {in}, in.c_str(), nullptr, 1, nullptr), RuntimeError);
    // The merge has to refuse an output that is also an input before opening it for writing, or
    // the input would be emptied.
    EXPECT_EQ(readFile(in), vcftest::header() + line);
    EXPECT_THROW(mergeVcfFiles("Test", contigs, {tmp.file("missing.vcf")}, tmp.file("o.vcf").c_str(), nullptr, 1,
                               nullptr),
                 RuntimeError);
    VCFHeader h;
    EXPECT_THROW(readVcfHeader(tmp.file("missing.vcf").c_str(), h), RuntimeError);

    // A corrupted line met on a producer thread fails the merge in the caller.
    std::string bad = tmp.file("bad.vcf");
    std::string text = vcftest::header();
    // The 49999 good lines put the bad one far into the file, after merging has begun. Its
    // position is still in order, so the missing fields are what is wrong with it.
    for (int i = 1; i < 50000; ++i) text += "chr1\t" + std::to_string(i) + "\t.\tA\tC\t.\t.\t.\n";
    writeFile(bad, text + "chr1\t60000\n");
    // EXPECT_THROW would check only the type; the message matters here too, so the exception is
    // caught by hand and a merge that does not throw is reported as a failure.
    try {
        mergeVcfFiles("Test", contigs, {bad}, tmp.file("o.vcf").c_str(), nullptr, 1, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("is corrupted"), std::string::npos) << e.what();
    }
}

// The switches are read once per process: such a test runs itself again in a child process that has the switch
// set from its start. Returns true in the parent, which then has nothing more to do.
bool rerunWithSwitch(const std::string& assignment) {
    // The child finds this variable set and goes on with the test body; without it each child
    // would start another.
    if (getenv("TESSARIN_SWITCH_CHILD")) return false;
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    // /proc with the parent's pid leads to this test program, whereas /proc/self would mean
    // whichever process of the command looks it up. The filter limits the child to the current
    // test. Its output is discarded, so only the exit status tells of a failure.
    EXPECT_EQ(runCommand("env TESSARIN_SWITCH_CHILD=1 " + assignment + " /proc/" + std::to_string(getpid()) +
                         "/exe --gtest_filter=" + filter + " >/dev/null 2>&1"),
              0)
        << filter << " failed with " << assignment;
    return true;
}

TEST(VcfChunkMerge, OneFilePerSortWhenSwitchedOff) {
    if (rerunWithSwitch("vcf_merge_one_file_per_worker=0")) return;
    ASSERT_EQ(vcfMergeOneFilePerWorker(), 0);
    TempDir tmp;
    VcfLineRecordHelper h("Test", "out.vcf", tmp.path(), 1 << 20);
    for (int k = 0; k < 3; ++k) {
        std::string line = "chr1\t" + std::to_string(10 - k) + "\t.\tA\tC\t.\t.\t.\n";
        h.add(0, 10 - k, line.c_str(), static_cast<int>(line.size()));
        // Sorting after each line forces a separate write, so three lines at positions 10, 9 and 8
        // give three files, each with one chunk from byte 0 to the file's end.
        h.sort();
    }
    h.close();
    ASSERT_EQ(h.chunks.size(), 3u);
    for (auto& [path, list] : h.chunks) {
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].first, 0u);
        EXPECT_EQ(list[0].second, static_cast<uint64_t>(std::filesystem::file_size(path)));
    }
}

TEST(VcfChunkMerge, SkipWriteKeepsHeaderAndContigs) {
    SKIP_WITHOUT_TOOL("tabix");
    if (rerunWithSwitch("VcfMergeSkipWrite=0")) return;
    // The child runs with the variable set to 0, and vcfMergeSkipWrite() is still expected to be
    // true.
    ASSERT_TRUE(vcfMergeSkipWrite());
    Inputs in(2, 200);
    std::string out = in.tmp.file("skip.vcf.gz");
    mergeVcfFiles("Test", in.contigs, in.paths, out.c_str(), nullptr, 1, nullptr);
    std::string text;
    ASSERT_EQ(runCommand("bgzip -dc " + out, &text), 0);
    EXPECT_NE(text.find("#CHROM"), std::string::npos);
    EXPECT_EQ(text.find("\nchr1\t"), std::string::npos);
    std::string names;
    ASSERT_EQ(runCommand("tabix -l " + out, &names), 0);
    // tabix -l takes the names from the index, so the contigs must be entered there although no
    // record was written.
    EXPECT_EQ(names, "chr1\nchr2\nchr3\n");
}

}  // namespace
