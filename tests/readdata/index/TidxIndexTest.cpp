/*
 * Exercises two kinds of contig index, one of fixed-width bins and one of intervals in a balanced
 * tree, and the LinearIndex that keeps them by contig name and stores them in an ".idx" file
 * beside the data file. Records go in by reset, add and finish, and the finished index is then
 * queried or handed to addContigIndex. A query yields file chunks rather than records, so the
 * round-trip test filters the lines through readRegion before comparing them with tabix. The
 * layout tests build their bytes by hand, so an error that save and load share still shows.
 */
#include "readdata/index/TidxIndex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include "base/io/MemoryIOHandle.h"
#include "readdata/index/LinearBinIndex.h"
#include "readdata/index/VcfIndexTestUtil.h"
#include "support/TestSupport.h"

using namespace vcfindex_test;
using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The terminator is added as a one-character string, because appending the literal "\0" would add
// nothing: it reads as an empty C string.
std::string cstr(const std::string& s) { return s + std::string(1, '\0'); }

// Fills the fields directly instead of going through add, so a test can choose any bin sizes. The
// last entry of offsets is the end of the last bin, so n bins need n + 1 entries; longestFeature,
// startOffset and endOffset keep their constructor values.
std::unique_ptr<LinearChrIndex> linearWith(std::vector<int64_t> offsets, int32_t count, int32_t firstBin = 0) {
    auto ci = std::make_unique<LinearChrIndex>("c", 8000);
    ci->offsets = std::move(offsets);
    ci->count = count;
    ci->firstBin = firstBin;
    return ci;
}

// A version-3 header with the given size and time, and no contig records.
std::string header(int32_t type, int64_t size, int64_t time, const std::string& props = le32(0)) {
    // The order is magic, type, version, path, size, time, MD5, flags, properties. It stops just
    // before the contig count, which each case appends or leaves out on purpose.
    return "TIDX" + le32(type) + le32(3) + cstr("data.vcf") + le64(size) + le64(time) + cstr("") + le32(0) + props;
}

// Sets access and modification time in whole seconds, while the index header holds milliseconds.
void setMtime(const std::string& path, time_t t) {
    struct utimbuf times = {t, t};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

}  // namespace

TEST(LinearChrIndex, Optimize) {
    // The factor is total bytes * threshold / (fullest bin * record count): 1000 * 100 / (700 *
    // 10) = 14.28, cut to 14. The width becomes 14 * 8000 = 112000, and all four old bins fall
    // into one new bin.
    auto ci = linearWith({0, 100, 200, 300, 1000}, 10);
    ci->optimize(100);
    EXPECT_EQ(ci->offsets, (std::vector<int64_t>{0, 1000}));
    EXPECT_EQ(ci->binWidth, 112000);
    EXPECT_EQ(ci->firstBin, 0);

    // With a first bin the old entries are taken from their bin numbers.
    auto shifted = linearWith({0, 10, 20, 30, 40, 50, 60}, 6, 3);
    shifted->optimize(2);  // total 60, fullest bin 10: x = 60 * 2 / 60 = 2
    // New bin k starts at old bin 2k: offsets entry 2k - 3.
    EXPECT_EQ(shifted->offsets, (std::vector<int64_t>{0, 0, 10, 30, 50, 60}));
    // For k = 0 and 1 the entry number 2k - 3 is negative, so both take the first offset; k = 2, 3
    // and 4 read entries 1, 3 and 5, which are 10, 30 and 50. The end entry 60 closes the list.
    EXPECT_EQ(shifted->binWidth, 16000);

    // Inputs that optimize must leave as they are. In the last one the factor is 1000 * 1 / (900 *
    // 2), about 0.56, so there is nothing to join.
    struct NoOp {
        std::vector<int64_t> offsets;
        int32_t count;
        double threshold;
    } noops[] = {
        {{0, 1000}, 0, 100},       // no records: zero denominator
        {{5}, 1, 100},             // a single entry
        {{0, 10, 20}, 2, 0},       // threshold 0
        {{0, 900, 1000}, 2, 1},    // factor below 2
    };
    for (const NoOp& n : noops) {
        auto c = linearWith(n.offsets, n.count);
        c->optimize(n.threshold);
        EXPECT_EQ(c->offsets, n.offsets);
        EXPECT_EQ(c->binWidth, 8000);
    }
    // Here the factor would be 3 * 100 / (1 * 3) = 100, so it is the width of 128000 that keeps
    // the bins from being joined further.
    LinearChrIndex wide("w", 128000);
    wide.offsets = {0, 1, 2, 3};
    wide.count = 3;
    wide.optimize(100);
    EXPECT_EQ(wide.offsets.size(), 4u);
}

TEST(LinearChrIndex, AddQueryTrimMerge) {
    LinearChrIndex ci("c", 8000);
    // reset gives the offset where the first record begins, and each add gives the offset just
    // after its record. A record therefore begins where the previous one ended.
    ci.reset(100);
    ci.add(8000 * 2 + 5, 8000 * 2 + 10, 150);  // first bin 2
    ci.add(8000 * 2 + 7, 8000 * 2 + 300, 200);
    ci.add(8000 * 4, 8000 * 4 + 1, 260);
    ci.finish();
    EXPECT_EQ(ci.firstBin, 2);
    // The longest record is the second: 16300 - 16007 = 293. Queries step back by this length,
    // because a record is filed only under the bin of its start.
    EXPECT_EQ(ci.longestFeature, 293);
    // Bin 2 begins at 100. Bin 3 has no records and shares offset 200 with bin 4, where the third
    // record begins; finish appends 260 as the end entry.
    EXPECT_EQ(ci.offsets, (std::vector<int64_t>{100, 200, 200, 260}));
    FileChunks chunks;
    // The chunk runs to the contig's end offset although the region ends before the first used
    // bin, so a reader has to check each record's range itself.
    EXPECT_TRUE(ci.query(100, 200, chunks));  // at or before longestFeature: the first entry
    EXPECT_EQ(chunks, (FileChunks{{100, 260}}));
    chunks.clear();
    // 40293 - 293 = 40000 lies in bin 5, which is entry 5 - 2 = 3, the end entry. The result is
    // true with a zero-length chunk.
    EXPECT_TRUE(ci.query(8000 * 5 + 293, 8000 * 6, chunks));  // the bin just past the last used one
    EXPECT_EQ(chunks, (FileChunks{{260, 260}}));
    chunks.clear();
    // One bin further, 48293 - 293 = 48000 gives entry 4, past the end of the list, so nothing is
    // found and chunks stays untouched.
    EXPECT_FALSE(ci.query(8000 * 6 + 293, 8000 * 7, chunks));
    EXPECT_TRUE(chunks.empty());
    // Adding after finish drops the end entry again.
    ci.add(8000 * 4 + 2, 8000 * 4 + 3, 300);
    EXPECT_EQ(ci.offsets, (std::vector<int64_t>{100, 200, 200}));

    auto t = linearWith({100, 300, 700, 900}, 4);
    // The first argument is the number of records removed, the second the new start offset.
    // Entries below 500 are raised to it instead of being erased, so bin numbers still match their
    // places in the list.
    t->trim(2, 500);
    EXPECT_EQ(t->offsets, (std::vector<int64_t>{500, 500, 700, 900}));
    EXPECT_EQ(t->startOffset, 500);
    EXPECT_EQ(t->count, 2);

    // A partial index starting beyond this index's last bin: gap bins get its first offset, translated.
    LinearChrIndex out("c", 8000);
    // This index is merged into without a finish, so its list holds just the start of bin 0, and
    // its end offset is 1010.
    out.reset(1000);
    out.add(10, 20, 1010);
    LinearChrIndex part("c", 8000);
    part.reset(0);
    part.add(8000 * 3, 8000 * 3 + 1, 40);
    part.add(8000 * 4, 8000 * 4 + 1, 80);
    part.finish();
    // With an empty block map the offsets are shifted by the receiver's end offset, 1010. Bins 1
    // and 2 are the gap and bin 3 begins there as well, bin 4 begins at 40 + 1010 = 1050, and the
    // end moves to 80 + 1010 = 1090.
    out.add(part, BlockMap());
    EXPECT_EQ(out.offsets, (std::vector<int64_t>{1000, 1010, 1010, 1010, 1050}));
    EXPECT_EQ(out.endOffset, 1090);
    EXPECT_EQ(out.count, 3);
    // An empty receiving index takes the other's bin width.
    LinearChrIndex fresh("c", 8000);
    LinearChrIndex wideWidth("c", 128000);
    wideWidth.add(1, 2, 10);
    wideWidth.finish();
    fresh.add(wideWidth, BlockMap());
    EXPECT_EQ(fresh.binWidth, 128000);
}

TEST(LinearChrIndex, WriteRepeatsTheFirstOffsetForLeadingBins) {
    LinearChrIndex ci("chrA", 8000);
    ci.reset(64);
    ci.add(8000 * 5 + 1, 8000 * 5 + 3, 90);
    ci.add(8000 * 6, 8000 * 6 + 1, 120);
    ci.finish();
    MallocIOHandle out;
    ASSERT_TRUE(ci.write(&out));
    // Three offsets are two bins and an end entry, and the five leading bins are written too: 5 +
    // 3 - 1 = 7 bins, followed by 8 offsets.
    std::string expected = cstr("chrA") + le32(8000) + le32(5 + 3 - 1) + le32(2) + le32(0) + le32(2);
    for (int64_t o : {64, 64, 64, 64, 64, 64, 90, 120}) expected += le64(o);
    EXPECT_EQ(out.str(), expected);

    std::string bytes = out.str();
    MemoryIOHandle in(bytes);
    LinearChrIndex back(nullptr, 8000);
    ASSERT_TRUE(back.read(&in));
    EXPECT_EQ(back.name, "chrA");
    // The file has no field for the first bin. The padding comes back as ordinary entries from bin
    // 0, so the list has 8 entries instead of 3 but locates the same records.
    EXPECT_EQ(back.firstBin, 0);
    EXPECT_EQ(back.offsets.size(), 8u);
    EXPECT_EQ(back.startOffset, 64);
    EXPECT_EQ(back.endOffset, 120);
    EXPECT_EQ(back.count, 2);
    // A record cut short must be refused wherever the cut falls. The last cut, at 84 of 89 bytes,
    // lies inside the final offset.
    for (size_t cut = 0; cut < bytes.size(); cut += 7) {
        std::string part = bytes.substr(0, cut);
        MemoryIOHandle shortIn(part);
        LinearChrIndex broken(nullptr, 8000);
        EXPECT_FALSE(broken.read(&shortIn)) << cut;
    }
}

TEST(IntervalTreeChrIndex, GroupsOf600) {
    // 1200 records fill two groups exactly, and finish must not add an empty third one; record
    // 1201 opens a group of its own.
    for (int n : {1200, 1201}) {
        IntervalTreeChrIndex ci("c");
        ci.reset(0);
        for (int i = 0; i < n; i++) ci.add(i * 10, i * 10 + 5, (i + 1) * 100);
        ci.finish();
        ASSERT_EQ(ci.tree.size(), n == 1200 ? 2u : 3u);
        std::vector<int32_t> counts;
        for (const auto& iv : ci.tree) counts.push_back(iv.count);
        EXPECT_EQ(counts, n == 1200 ? (std::vector<int32_t>{600, 600}) : (std::vector<int32_t>{600, 600, 1}));
        EXPECT_EQ(ci.tree.begin()->beginOffset, 0);
        // The second group begins where record 600 ended: 600 * 100 = 60000.
        EXPECT_EQ(std::next(ci.tree.begin())->beginOffset, 60000);
    }
    // The group's end is the largest end of its records, not the last one's.
    IntervalTreeChrIndex ci("c");
    ci.reset(0);
    ci.add(1000, 5000, 10);
    ci.add(1100, 1200, 20);
    ci.add(1300, 1400, 30);
    ci.finish();
    FileChunks chunks;
    // Only the first record, 1000 to 5000, reaches this region. Taking the end from the last
    // record, 1400, would lose it.
    EXPECT_TRUE(ci.query(4000, 4500, chunks));
    EXPECT_EQ(chunks, (FileChunks{{0, 30}}));
    chunks.clear();
    // Ranges are half-open, so a region starting at 5000 does not touch a group ending there.
    EXPECT_FALSE(ci.query(5000, 6000, chunks));
    IntervalTreeChrIndex empty("e");
    EXPECT_FALSE(empty.query(0, 100, chunks));
    EXPECT_TRUE(chunks.empty());
}

TEST(IntervalTreeChrIndex, TrimAndMerge) {
    IntervalTreeChrIndex ci("c");
    IntervalTree::Interval a, b;
    a.start = 0, a.end = 10, a.count = 2, a.beginOffset = 100, a.endOffset = 400;
    b.start = 20, b.end = 30, b.count = 3, b.beginOffset = 400, b.endOffset = 800;
    ci.tree.insert(a);
    ci.tree.insert(b);
    ci.count = 5;
    ci.startOffset = 100;
    ci.endOffset = 800;
    // Interval a ends at 400, before the new start 500, and is dropped with its 2 records.
    // Interval b spans the cut, so it stays with its begin moved from 400 to 500.
    ci.trim(2, 500);
    ASSERT_EQ(ci.tree.size(), 1u);
    EXPECT_EQ(ci.tree.begin()->beginOffset, 500);
    EXPECT_EQ(ci.tree.begin()->endOffset, 800);
    EXPECT_EQ(ci.startOffset, 500);
    EXPECT_EQ(ci.count, 3);

    IntervalTreeChrIndex out("c");
    out.reset(1000);
    out.add(1, 2, 1010);
    out.finish();
    // The map entry says that the block at 400 now lies at 2000. Offsets keep their distance from
    // the block start: 500 becomes 2000 + 100 = 2100 and 800 becomes 2400.
    out.add(ci, BlockMap{{400, 2000}});
    EXPECT_EQ(out.count, 4);
    EXPECT_EQ(out.endOffset, 2400);
    FileChunks chunks;
    EXPECT_TRUE(out.query(0, 100, chunks));
    EXPECT_EQ(chunks, (FileChunks{{1000, 1010}, {2100, 2400}}));
    IntervalTreeChrIndex none("c");
    out.add(none, BlockMap());
    EXPECT_EQ(out.count, 4);
}

// The pruned walk over the tree shape finds exactly what a scan of every node finds, and the tree stays an AVL
// tree with correct subtree maxima.
TEST(IntervalTreeChrIndex, QueryMatchesScan) {
    std::mt19937 rng(5);
    IntervalTree tree;
    std::vector<IntervalTree::Interval> all;
    for (int i = 0; i < 500; i++) {
        IntervalTree::Interval iv;
        iv.start = rng() % 100000;
        // Adding 1 keeps the range from being empty. About one interval in ten may be up to 50000
        // long, so some reach far past later starts and a walk cannot prune by start alone.
        iv.end = iv.start + 1 + (rng() % 10 == 0 ? rng() % 50000 : rng() % 500);
        iv.beginOffset = rng() % 1000000;
        iv.endOffset = iv.beginOffset + 1 + rng() % 1000;
        tree.insert(iv);
        all.push_back(iv);
    }
    // Runs after the last insert, so the subtree maxima cover the whole tree before they are
    // checked and used for pruning.
    tree.computeMaxEnd();
    // Returns the height of a subtree, 0 for none. On the way up it checks that sibling heights
    // differ by at most 1 and that maxEnd is the largest end of the node and its children's
    // maxima.
    std::function<int(const IntervalTree::Interval*)> check = [&](const IntervalTree::Interval* n) -> int {
        if (!n) return 0;
        int l = check(tree.left(n)), r = check(tree.right(n));
        EXPECT_LE(std::abs(l - r), 1);
        uint32_t m = n->end;
        if (tree.left(n)) m = std::max(m, tree.left(n)->maxEnd);
        if (tree.right(n)) m = std::max(m, tree.right(n)->maxEnd);
        EXPECT_EQ(n->maxEnd, m);
        return 1 + std::max(l, r);
    };
    check(tree.root());
    for (int q = 0; q < 300; q++) {
        // Starts go up to 109999 while intervals start below 100000, so some queries can be met
        // only by long intervals.
        uint32_t s = rng() % 110000, e = s + 1 + rng() % 3000;
        FileChunks walked, scanned;
        tree.collect(s, e, walked);
        for (const auto& iv : all) {
            if (iv.start < e && iv.end > s) scanned.emplace_back(iv.beginOffset, iv.endOffset);
        }
        // The walk and the scan visit in different orders, so both are sorted. Comparing whole
        // lists also catches an interval reported twice.
        std::sort(walked.begin(), walked.end());
        std::sort(scanned.begin(), scanned.end());
        EXPECT_EQ(walked, scanned) << s << "-" << e;
    }
}

// The ".idx" of a plain VCF, of either kind, survives save and load and answers regions as tabix does from its
// own index on the bgzipped copy.
TEST(LinearIndex, RoundTripAnswersLikeTabix) {
    SKIP_WITHOUT_TOOL("tabix");
    SKIP_WITHOUT_TOOL("bgzip");
    TempDir dir;
    std::string text = makeVcf(13);
    std::string plain = dir.file("calls.vcf");
    writeFile(plain, text);
    writeFile(dir.file("gz.vcf"), text);
    ASSERT_EQ(runCommand("bgzip -f '" + dir.file("gz.vcf") + "' && tabix -p vcf '" + dir.file("gz.vcf.gz") + "'"), 0);
    std::vector<Region> regions = randomRegions(17, 120);
    std::vector<std::vector<std::string>> expected;
    // tabix's answers do not depend on the index under test, so they are fetched once and serve
    // all four combinations of type and width option.
    for (const Region& r : regions) expected.push_back(tabixRegion(dir.file("gz.vcf.gz"), r));

    for (int32_t type : {LinearIndex::kLinearType, LinearIndex::kTreeType}) {
        for (uint8_t wide : {0, 1}) {
            SCOPED_TRACE("type " + std::to_string(type) + " wide " + std::to_string(wide));
            {
                LinearIndex index({"", 0, wide});
                // Set before any contig index is made, so that the header and the contig indexes
                // agree on the kind.
                index.header.type = type;
                index.setContigs({Contig("chr1", 0, 3000000), Contig("chr2", 0, 800000),
                                  Contig("chrX", 0, 6000000), Contig("chrEmpty", 0, 1000)});
                indexFile(plain, index);
                ASSERT_TRUE(index.save(plain.c_str()));
            }
            LinearIndex loaded({});
            testing::internal::CaptureStderr();
            ASSERT_TRUE(loaded.load(plain.c_str()));
            // Silence also shows that the size and time written by save still match the data file,
            // as otherwise load would print a message.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(loaded.header.type, type);
            EXPECT_EQ(loaded.contigs.size(), 4u);
            // A contig without records stays in the contig list but maps to null, and readRegion
            // then returns no lines.
            EXPECT_EQ(loaded.contigMap.at("chrEmpty"), nullptr);
            EXPECT_EQ(loaded.recordCount > 0, true);
            for (size_t i = 0; i < regions.size(); i++) {
                EXPECT_EQ(readRegion(plain, loaded, regions[i]), expected[i]) << regions[i].text();
            }
        }
    }
}

TEST(LinearIndex, LoadMessages) {
    TempDir dir;
    std::string data = dir.file("data.vcf");
    std::string idx = data + ".idx";
    writeFile(data, std::string(1234, 'x'));
    // 1000000 seconds are 1000000000 milliseconds. The header time 999999999, one millisecond
    // less, draws the warning, and the equal time does not.
    setMtime(data, 1000000);
    // Each case is a complete index file with the exact text load prints for it. A warning may
    // come with ok = true: an outdated index is still used, but a wrong size is refused.
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;  // "%s" stands for the index path
        bool ok;
    } cases[] = {
        {"type 3", "TIDX" + le32(3) + std::string(40, '\0'), "File %s is not an index file\n", false},
        {"other magic", "TIDY" + le32(1) + std::string(40, '\0'), "File %s is not an index file\n", false},
        {"short magic", "TI", "Failed to load header from index file %s: file truncated\n", false},
        {"short header", "TIDX" + le32(1) + le32(3) + cstr("p") + le64(0), "Failed to load header from index file %s: file truncated\n", false},
        {"size mismatch", header(1, 1000, 0) + le32(0), "File size mismatch in index header %s\n", false},
        {"size unknown", header(1, 0xFFFFFFFF, 0xFFFFFFFF) + le32(0), "", true},
        {"outdated", header(1, 1234, 999999999) + le32(0), "Warning: outdated index file %s\n", true},
        {"current", header(1, 1234, 1000000000) + le32(0), "", true},
        {"no contig count", header(1, 1234, 1000000000), "Failed to load indices from index file %s: file truncated\n", false},
        {"negative count", header(1, 1234, 1000000000) + le32(-2), "Failed to load indices from index file %s: file truncated\n", false},
        {"truncated record", header(2, 1234, 1000000000) + le32(1) + cstr("c") + le32(2) + le32(1) + le32(5),
         "Failed to load indices from index file %s: file truncated\n", false},
        {"repeated contig", header(2, 1234, 1000000000) + le32(2) + cstr("c") + le32(0) + cstr("c") + le32(0),
         "Failed to load indices from index file %s: duplicate contig record\n", false},
    };
    for (const Case& c : cases) {
        writeFile(idx, c.bytes);
        std::string expected = c.message;
        // The path is known only at run time, so it is put in here. Cases that expect silence have
        // no placeholder and are left alone.
        size_t at = expected.find("%s");
        if (at != std::string::npos) expected.replace(at, 2, idx);
        LinearIndex index({});
        bool ok;
        EXPECT_EQ(loadMessage(index, data, &ok), expected) << c.what;
        EXPECT_EQ(ok, c.ok) << c.what;
    }
    LinearIndex index({});
    bool ok;
    EXPECT_EQ(loadMessage(index, dir.file("none.vcf"), &ok),
              "Failed to open index file " + dir.file("none.vcf") + ".idx: No such file or directory\n");
    EXPECT_FALSE(ok);
}

TEST(LinearIndex, OldDictionaryAndProperties) {
    TempDir dir;
    std::string data = dir.file("old.vcf");
    writeFile(data, "x");
    // Version 2 keeps the contig names and lengths in a dictionary after the flags, where version
    // 3 has properties. The tree record for c2 has one interval from 1 to 50 at offset 7 with size
    // 13, so it ends at 7 + 13 = 20.
    std::string bytes = "TIDX" + le32(2) + le32(2) + cstr("old.vcf") + le64(0xFFFFFFFF) + le64(0xFFFFFFFF) +
                        cstr("abc") + le32(0x8000) + le32(2) + cstr("c1") + le32(100) + cstr("c2") + le32(-1) +
                        le32(1) + cstr("c2") + le32(1) + le32(1) + le32(50) + le64(7) + le32(13);
    writeFile(data + ".idx", bytes);
    LinearIndex index({});
    ASSERT_TRUE(index.load(data.c_str()));
    // load turns the old header into the current form in memory: version 3, flags cleared and
    // dictionary entries as "DICT:" properties.
    EXPECT_EQ(index.header.version, 3);
    EXPECT_EQ(index.header.flags, 0);
    EXPECT_EQ(index.header.md5, "abc");
    using Props = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(index.header.properties, (Props{{"DICT:c1", "100"}, {"DICT:c2", "-1"}}));
    ASSERT_EQ(index.contigs.size(), 2u);
    EXPECT_STREQ(index.contigs[0].name, "c1");
    // The length 100 is kept only as a property; the contig list gets 0. That matters on saving,
    // which takes lengths from the list.
    EXPECT_EQ(index.contigs[0].length, 0u);
    EXPECT_EQ(index.contigMap.at("c1"), nullptr);
    auto* c2 = dynamic_cast<IntervalTreeChrIndex*>(index.contigMap.at("c2"));
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(c2->startOffset, 7);
    EXPECT_EQ(c2->endOffset, 20);
    EXPECT_EQ(index.recordCount, 1);  // one interval

    // Saving writes version 3, flags 0, the dictionary from the contig list, other properties kept.
    index.header.properties.insert(index.header.properties.begin(), {"note", "kept"});
    // Without this the saved entry for c1 would be 0, as it is for c2, whose -1 is not kept.
    index.contigs[0].length = 100;
    ASSERT_TRUE(index.save(data.c_str()));
    LinearIndex again({});
    ASSERT_TRUE(again.load(data.c_str()));
    EXPECT_EQ(again.header.version, 3);
    EXPECT_EQ(again.header.flags, 0);
    EXPECT_EQ(again.header.path, data);
    EXPECT_EQ(again.header.fileSize, 1);
    EXPECT_EQ(again.header.properties, (Props{{"note", "kept"}, {"DICT:c1", "100"}, {"DICT:c2", "0"}}));
    FileChunks chunks;
    EXPECT_TRUE(again.getContigIndex("c2")->query(0, 60, chunks));
    EXPECT_EQ(chunks, (FileChunks{{7, 20}}));
}

TEST(LinearIndex, SaveLayout) {
    TempDir dir;
    std::string data = dir.file("s.vcf");
    writeFile(data, "abc");
    LinearIndex index({"", 1});  // no optimisation: the bins are written as built
    index.header.type = LinearIndex::kLinearType;
    // All three contigs go into the "DICT:" properties, but only b gets an index, so the contig
    // count after the properties is 1.
    index.setContigs({Contig("a", 0, 10), Contig("b", 0, 20), Contig("c", 0, 30)});
    GenomeIndex::ContigIndex* ci = index.newContigIndex("b");
    ci->reset(0);
    ci->add(3, 4, 3);
    ci->finish();
    index.addContigIndex(ci);
    ASSERT_TRUE(index.save(data.c_str()));
    // The time is read back from the file, since save records the data file's modification time,
    // in milliseconds.
    struct stat st;
    ASSERT_EQ(stat(data.c_str(), &st), 0);
    std::string expected = "TIDX" + le32(1) + le32(3) + cstr(data) + le64(3) + le64((int64_t)st.st_mtime * 1000) +
                           cstr("") + le32(0) + le32(3) + cstr("DICT:a") + cstr("10") + cstr("DICT:b") + cstr("20") +
                           cstr("DICT:c") + cstr("30") + le32(1) + cstr("b") + le32(8000) + le32(1) + le32(1) +
                           le32(0) + le32(1) + le64(0) + le64(3);
    EXPECT_EQ(readFile(data + ".idx"), expected);

    // A data file that cannot be stat-ed records 4294967295 for size and time.
    std::string absent = dir.file("absent.vcf");
    // The data file is missing but its directory exists, so the index can still be written.
    // Loading accepts the placeholder values without comparing them to a file.
    ASSERT_TRUE(index.save(absent.c_str()));
    LinearIndex back({});
    ASSERT_TRUE(back.load(absent.c_str()));
    EXPECT_EQ(back.header.fileSize, 4294967295);
    EXPECT_EQ(back.header.timestamp, 4294967295);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(index.save(dir.file("no/such.vcf").c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to create index file " + dir.file("no/such.vcf") + ".idx: No such file or directory\n");
}

TEST(LinearIndex, CloneKeepsHeaderAndBinWidth) {
    LinearIndex index({"", 0, 1});
    index.header.type = LinearIndex::kLinearType;
    index.header.properties = {{"k", "v"}};
    index.setContigs({Contig("a", 0, 10)});
    // Allocated here and handed over by addContigIndex; the test does not delete it.
    LinearChrIndex* ci = new LinearChrIndex("a", 8000);
    ci->binWidth = 16000;  // as optimised
    index.addContigIndex(ci);
    std::unique_ptr<GenomeIndex> copy(index.clone());
    auto* c = dynamic_cast<LinearIndex*>(copy.get());
    ASSERT_NE(c, nullptr);
    // The clone takes the width of the existing contig index and passes it on to new ones, so
    // their bins line up when they are merged. The contig list is copied too, but not the contig
    // indexes.
    EXPECT_EQ(c->binWidth, 16000);
    EXPECT_EQ(c->header.properties, index.header.properties);
    EXPECT_EQ(c->contigMap.at("a"), nullptr);
    EXPECT_EQ(c->noOptimize, 0);
    EXPECT_EQ(c->threshold, 100.0);
    std::unique_ptr<GenomeIndex::ContigIndex> fresh(c->newContigIndex("a"));
    EXPECT_EQ(static_cast<LinearChrIndex*>(fresh.get())->binWidth, 16000);
}

// The kind of new indexes comes from VCF_INDEX_TYPE, read once per process: each case runs in a new process.
TEST(LinearIndexDeathTest, IndexTypeFromEnvironment) {
    // The threadsafe style starts the test binary anew for each death test, so a value read once
    // per process is read afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto typeWith = [](const char* value) {
        if (value) setenv("VCF_INDEX_TYPE", value, 1);
        else unsetenv("VCF_INDEX_TYPE");
        int code;
        {
            LinearIndex first({});
            setenv("VCF_INDEX_TYPE", "1", 1);  // later constructions keep the first value
            LinearIndex second({});
            // A contig index that is never added remains the caller's to delete, hence the
            // unique_ptr.
            std::unique_ptr<GenomeIndex::ContigIndex> ci(second.newContigIndex("c"));
            bool tree = dynamic_cast<IntervalTreeChrIndex*>(ci.get()) != nullptr;
            // Packs three results into one exit code: 122 means both headers have type 2 and the
            // new contig index is a tree, 11 means type 1 twice and no tree. The sum must stay
            // below 256 to survive as an exit status.
            code = first.header.type * 10 + second.header.type + (tree ? 100 : 0);
        }
        // exit does not destroy local objects, so the indexes live in the inner block and are gone
        // by now.
        exit(code);
    };
    EXPECT_EXIT(typeWith("2"), testing::ExitedWithCode(122), "");
    // A number that is no known type, text and an unset variable all fall back to type 1.
    EXPECT_EXIT(typeWith("7"), testing::ExitedWithCode(11), "");
    EXPECT_EXIT(typeWith("abc"), testing::ExitedWithCode(11), "");
    EXPECT_EXIT(typeWith(nullptr), testing::ExitedWithCode(11), "");
}

// Damaged files load or fail with one message; never a crash or a runaway allocation.
TEST(LinearIndex, DamagedFilesFailCleanly) {
    TempDir dir;
    std::string data = dir.file("d.vcf");
    writeFile(data, makeVcf(4));
    std::mt19937 rng(3);
    for (int32_t type : {LinearIndex::kLinearType, LinearIndex::kTreeType}) {
        {
            LinearIndex index({});
            index.header.type = type;
            indexFile(data, index);
            ASSERT_TRUE(index.save(data.c_str()));
        }
        std::string good = readFile(data + ".idx");
        for (int round = 0; round < 200; round++) {
            std::string bad = good;
            // Changes one to four bytes of a fresh copy. A byte may get its old value or land
            // where load does not notice, so a successful load is allowed and only failures are
            // checked further.
            for (int k = 0; k < 1 + round % 4; k++) bad[rng() % bad.size()] = (char)rng();
            writeFile(data + ".idx", bad);
            LinearIndex index({});
            bool ok;
            std::string err = loadMessage(index, data, &ok);
            if (!ok) {
                // A damaged timestamp may add the outdated-index warning before the failure.
                if (err.rfind("Warning: outdated index file ", 0) == 0) err.erase(0, err.find('\n') + 1);
                // "File " covers both the wrong magic or type and the size mismatch; "Failed to
                // load " covers truncated and duplicate data.
                EXPECT_TRUE(err.rfind("Failed to load ", 0) == 0 || err.rfind("File ", 0) == 0) << err;
            }
        }
    }
}
