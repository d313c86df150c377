#include "readdata/index/TabixIndex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/io/BGZFHandle.h"
#include "base/Exception.h"
#include "readdata/index/VcfIndexTestUtil.h"
#include "support/TestSupport.h"

using namespace vcfindex_test;
using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Our own BGZF writer, for tests that need no outside tool.
std::string writeBgzf(const std::string& path, const std::string& text) {
    BGZFHandle out(IOHandle::create(path.c_str(), "w"), -1, "w");
    out.write(text.data(), (int64_t)text.size());
    EXPECT_EQ(out.close(), 0);
    return path;
}

std::string bgzipInto(const TempDir& dir, const std::string& name, const std::string& text) {
    std::string plain = dir.file(name);
    writeFile(plain, text);
    EXPECT_EQ(runCommand("bgzip -f '" + plain + "'"), 0);
    return plain + ".gz";
}

// A copy of a data file in its own folder, so that it can carry another index.
std::string copyData(const TempDir& dir, const std::string& sub, const std::string& path) {
    std::filesystem::create_directories(dir.file(sub));
    std::string copy = dir.file(sub + "/" + std::filesystem::path(path).filename().string());
    std::filesystem::copy_file(path, copy);
    return copy;
}

std::string bcftoolsRegion(const std::string& path, const std::string& region) {
    std::string out;
    EXPECT_EQ(runCommand("bcftools view -H -r '" + region + "' '" + path + "' 2>&1", &out), 0) << out;
    return out;
}

// Builds and saves our index for a bgzipped VCF.
void buildTabix(const std::string& gz, GenomeIndex::Param param = {"vcf"}) {
    Tabix index(param);
    indexFile(gz, index);
    ASSERT_TRUE(index.save(gz.c_str()));
}

Tabix::Index* contigOf(Tabix& index, const char* name) {
    return static_cast<Tabix::Index*>(index.contigMap.at(name));
}

}  // namespace

// The core promise: our .tbi answers regions exactly as tabix answers them from its own index, htslib tools read
// it, and our loader reads tabix's.
TEST(TabixIndex, AnswersRegionsLikeHtslib) {
    SKIP_WITHOUT_TOOL("tabix");
    SKIP_WITHOUT_TOOL("bgzip");
    TempDir dir;
    std::string gz = bgzipInto(dir, "calls.vcf", makeVcf(7));
    std::string ours = copyData(dir, "ours", gz);
    std::string theirs = copyData(dir, "theirs", gz);
    buildTabix(ours);
    ASSERT_EQ(runCommand("tabix -p vcf '" + theirs + "'"), 0);

    Tabix loaded({});
    ASSERT_TRUE(loaded.load(ours.c_str()));
    Tabix theirsLoaded({});
    ASSERT_TRUE(theirsLoaded.load(theirs.c_str()));
    EXPECT_EQ(loaded.header.preset, 2);
    EXPECT_EQ(loaded.recordCount > 0, true);

    int nonEmpty = 0, viaSpan = 0;
    for (const Region& r : randomRegions(11, 150)) {
        std::vector<std::string> expected = tabixRegion(theirs, r);
        nonEmpty += !expected.empty();
        for (const std::string& line : expected) {
            std::string c;
            uint32_t s, e;
            recordRange(line, c, s, e);
            viaSpan += s < r.start;  // starts before the region: found through its length or END
        }
        EXPECT_EQ(readRegion(ours, loaded, r), expected) << r.text();
        EXPECT_EQ(tabixRegion(ours, r), expected) << "tabix with our index, " << r.text();
        EXPECT_EQ(readRegion(theirs, theirsLoaded, r), expected) << "our reader with tabix's index, " << r.text();
    }
    // The regions are not vacuous: most find records, and some records reach in from before the region.
    EXPECT_GT(nonEmpty, 60);
    EXPECT_GT(viaSpan, 20);
    std::string out;
    ASSERT_EQ(runCommand("tabix -l '" + ours + "'", &out), 0);
    EXPECT_EQ(out, "chr1\nchr2\nchrX\n");

    // A partial output's index (no bin merging, empty contigs kept) is just as readable.
    std::string partial = copyData(dir, "partial", gz);
    {
        Tabix index({"vcf", 1});
        index.setContigs({Contig("chr1", 0, 3000000), Contig("chrEmpty", 0, 1000), Contig("chr2", 0, 800000),
                          Contig("chrX", 0, 6000000)});
        GenomeIndex::ContigIndex* empty = index.newContigIndex("chrEmpty");
        empty->reset(0);
        empty->finish();
        index.addContigIndex(empty);
        indexFile(partial, index);
        ASSERT_TRUE(index.save(partial.c_str()));
    }
    for (const Region& r : randomRegions(12, 60)) {
        EXPECT_EQ(tabixRegion(partial, r), tabixRegion(theirs, r)) << "tabix with a partial index, " << r.text();
    }
}

TEST(TabixIndex, BcftoolsReadsOurIndex) {
    SKIP_WITHOUT_TOOL("bcftools");
    SKIP_WITHOUT_TOOL("bgzip");
    SKIP_WITHOUT_TOOL("tabix");
    TempDir dir;
    std::string gz = bgzipInto(dir, "calls.vcf", makeVcf(3));
    std::string ours = copyData(dir, "ours", gz);
    std::string theirs = copyData(dir, "theirs", gz);
    buildTabix(ours);
    ASSERT_EQ(runCommand("tabix -p vcf '" + theirs + "'"), 0);
    for (const char* region : {"chr1:1000-200000", "chr1:2500000-2600000", "chrX:5000000-6000000", "chr2",
                               "chr1:1500000", "chrEmpty"}) {
        EXPECT_EQ(bcftoolsRegion(ours, region), bcftoolsRegion(theirs, region)) << region;
    }
}

// Shard outputs merged into one file through block copies and BlockMaps answer like a directly built index.
TEST(TabixIndex, MergedShardIndexesAnswerLikeHtslib) {
    SKIP_WITHOUT_TOOL("tabix");
    TempDir dir;
    std::string text = makeVcf(21);
    size_t bodyAt = text.find("\nchr1\t") + 1;
    std::string headerText = text.substr(0, bodyAt);
    // Three shards, cut inside chr1 and inside chrX: the merged contigs take data from two partial files.
    std::vector<std::string> lines;
    for (size_t p = bodyAt; p < text.size();) {
        size_t q = text.find('\n', p);
        lines.push_back(text.substr(p, q - p + 1));
        p = q + 1;
    }
    size_t cut1 = 1200, cut2 = lines.size() - 700;
    std::vector<std::string> shardPaths;
    for (int s = 0; s < 3; s++) {
        size_t from = s == 0 ? 0 : s == 1 ? cut1 : cut2;
        size_t to = s == 0 ? cut1 : s == 1 ? cut2 : lines.size();
        std::string path = dir.file("shard" + std::to_string(s) + ".vcf.gz");
        BGZFHandle out(IOHandle::create(path.c_str(), "w"), -1, "w");
        for (size_t i = from; i < to; i++) out.write(lines[i].data(), (int64_t)lines[i].size());
        ASSERT_EQ(out.close(), 0);
        shardPaths.push_back(path);
    }
    std::vector<std::unique_ptr<Tabix>> partial;
    for (const std::string& p : shardPaths) {
        partial.emplace_back(new Tabix({"vcf", 1}));
        indexFile(p, *partial.back());
    }

    std::string merged = dir.file("merged.vcf.gz");
    {
        BGZFHandle out(IOHandle::create(merged.c_str(), "w"), -1, "w");
        out.write(headerText.data(), (int64_t)headerText.size());
        out.flush();
        Tabix index({"vcf"});
        index.setContigs({Contig("chr1", 0, 3000000), Contig("chr2", 0, 800000), Contig("chrX", 0, 6000000)});
        for (const char* name : {"chr1", "chr2", "chrX"}) {
            GenomeIndex::ContigIndex* ci = index.newContigIndex(name);
            ci->reset(out.tell());
            for (size_t s = 0; s < shardPaths.size(); s++) {
                GenomeIndex::ContigIndex* part = partial[s]->getContigIndex(name);
                if (!part) continue;
                BGZFHandle in(IOHandle::create(shardPaths[s].c_str(), "r"), -1, "r");
                BlockMap map;
                ASSERT_EQ(out.copyFrom(&in, part->startOffset, part->endOffset, &map), 0);
                ci->add(*part, map);
                EXPECT_EQ(ci->endOffset, out.tell());
            }
            ci->finish();
            index.addContigIndex(ci);
        }
        ASSERT_EQ(out.close(), 0);
        ASSERT_TRUE(index.save(merged.c_str()));
    }
    std::string theirs = copyData(dir, "theirs", merged);
    ASSERT_EQ(runCommand("tabix -p vcf '" + theirs + "'"), 0);
    Tabix loaded({});
    ASSERT_TRUE(loaded.load(merged.c_str()));
    EXPECT_EQ(loaded.recordCount > 0, true);
    for (const Region& r : randomRegions(5, 120)) {
        std::vector<std::string> expected = tabixRegion(theirs, r);
        EXPECT_EQ(readRegion(merged, loaded, r), expected) << r.text();
        EXPECT_EQ(tabixRegion(merged, r), expected) << "tabix with our index, " << r.text();
    }
}

TEST(TabixIndex, BinsOfRecords) {
    struct Case {
        uint32_t start, end, bin;
    } cases[] = {
        {0, 1, 4681}, {0, 16384, 4681}, {0, 16385, 585}, {16383, 16385, 585}, {0, 1u << 29, 0},
        {16384, 16385, 4682}, {1u << 26, (1u << 26) + 1, 4681 + 4096}, {0, 1u << 26, 1}, {(1u << 29) + 5, (1u << 29) + 6, 4681 + 32768},
    };
    for (const Case& c : cases) EXPECT_EQ(Tabix::Index::binOf(c.start, c.end), c.bin) << c.start << "-" << c.end;
}

TEST(TabixIndex, AddExtendsChunksAndWindows) {
    Tabix::Index idx("c");
    idx.reset(100);
    idx.add(10, 20, 200);
    idx.add(30, 40, 300);
    idx.add(50, 60, 400);
    idx.add(20000, 20001, 500);  // bin 4682
    ASSERT_EQ(idx.bins.size(), 2u);
    EXPECT_EQ(idx.bins.at(4681), (FileChunks{{100, 400}}));
    EXPECT_EQ(idx.bins.at(4682), (FileChunks{{400, 500}}));
    EXPECT_EQ(idx.count, 4);

    Tabix::Index w("w");
    w.reset(1000);
    w.add(40000, 40010, 1100);
    EXPECT_EQ(w.firstWindow, 2);
    EXPECT_EQ(w.linear, (std::vector<int64_t>{1000}));
    w.add(70000, 120000, 1200);
    EXPECT_EQ(w.linear, (std::vector<int64_t>{1000, 1100, 1100, 1100, 1100, 1100}));  // windows 2 to 7

    // Queries below the first window and beyond the last use the end entries of the linear index.
    FileChunks chunks;
    EXPECT_TRUE(w.query(40000, 40001, chunks));
    EXPECT_EQ(chunks, (FileChunks{{1000, 1200}}));  // bins 4683 and 585, merged
    chunks.clear();
    EXPECT_TRUE(w.query(119000, 200000, chunks));
    EXPECT_EQ(chunks, (FileChunks{{1100, 1200}}));
    chunks.clear();
    EXPECT_FALSE(w.query(500000, 600000, chunks));
    EXPECT_TRUE(chunks.empty());
}

TEST(TabixIndex, QuerySkipsChunksBeforeTheLinearMinimum) {
    Tabix::Index idx("c");
    idx.reset(0);
    idx.add(100, 40000, 100);    // bin 585, reaches windows 0 to 2
    idx.add(50000, 50001, 200);  // bin 4684, window 3
    FileChunks chunks;
    EXPECT_TRUE(idx.query(30000, 30001, chunks));
    EXPECT_EQ(chunks, (FileChunks{{0, 100}}));
    chunks.clear();
    // Window 3 starts at offset 100: the bin 585 chunk ends there and is skipped although its bin is selected.
    EXPECT_TRUE(idx.query(50000, 50001, chunks));
    EXPECT_EQ(chunks, (FileChunks{{100, 200}}));
}

// Bins folded into their parents (as compress does with small ones) hold chunks that start far before a query's
// window: they are read from the window's linear offset, where the first record that can overlap it starts.
TEST(TabixIndex, QueryStartsFoldedChunksAtTheLinearMinimum) {
    Tabix::Index idx("c");
    idx.reset(0);
    // A record every 1000 bases, the record at p ending at offset (p / 1000 + 1) * 100.
    for (uint32_t p = 0; p < 100000; p += 1000) idx.add(p, p + 10, (p / 1000 + 1) * 100);
    idx.compress(65536, true);
    ASSERT_EQ(idx.bins.size(), 1u);
    FileChunks chunks;
    EXPECT_TRUE(idx.query(50500, 50501, chunks));  // window 3 begins with the record at 50000 (offset 5000)
    EXPECT_EQ(chunks, (FileChunks{{5000, 10000}}));
    chunks.clear();
    EXPECT_TRUE(idx.query(100, 200, chunks));
    EXPECT_EQ(chunks, (FileChunks{{0, 10000}}));
}

TEST(TabixIndex, TrimMergeAndCompress) {
    Tabix::Index idx("c");
    idx.reset(100);
    idx.add(10, 20, 200);
    idx.add(20000, 20001, 300);
    idx.add(20001, 20002, 400);
    idx.trim(1, 250);
    EXPECT_EQ(idx.count, 2);
    EXPECT_EQ(idx.startOffset, 250);
    EXPECT_TRUE(idx.bins.at(4681).empty());
    EXPECT_EQ(idx.bins.at(4682), (FileChunks{{250, 400}}));
    EXPECT_EQ(idx.linear, (std::vector<int64_t>{250, 250}));

    // Merging: an empty map shifts everything by this end minus the other's start.
    Tabix::Index out("c");
    out.reset(1000);
    out.add(5, 6, 1010);
    Tabix::Index part("c");
    part.reset(50);
    part.add(40000, 40001, 60);
    part.add(40002, 40003, 70);
    out.add(part, BlockMap());
    EXPECT_EQ(out.count, 3);
    EXPECT_EQ(out.endOffset, 1030);
    EXPECT_EQ(out.linear, (std::vector<int64_t>{1000, 1010, 1010}));
    EXPECT_EQ(out.bins.at(4681 + 2), (FileChunks{{1010, 1030}}));
    // A map: offsets at or after key 55 move to 5000 + (x - 55).
    Tabix::Index out2("c");
    out2.reset(0);
    out2.add(part, BlockMap{{50, 900}, {55, 5000}});
    EXPECT_EQ(out2.bins.at(4683), (FileChunks{{900, 5015}}));
    EXPECT_EQ(out2.endOffset, 5015);
    Tabix::Index empty("c");
    out2.add(empty, BlockMap());
    EXPECT_EQ(out2.count, 2);

    // Block mode: bins whose chunks lie within one 64 KiB compressed span fold into their parent and merge
    // with its chunks of the same block.
    Tabix::Index c("c");
    c.bins[4681] = {{(1 << 16) | 5, (1 << 16) | 90}};
    c.bins[585] = {{(1 << 16) | 100, (1 << 16) | 200}};
    c.bins[4682] = {{int64_t(1) << 32, int64_t(3) << 32}};  // spans far apart: stays
    c.bins[4690] = {};                                      // empty: removed
    c.compress(65536, true);
    // 4681 joins 585 (same block), and the merged chunk, still within one block, climbs to bin 0.
    EXPECT_EQ(c.bins.size(), 2u);
    EXPECT_EQ(c.bins.at(0), (FileChunks{{(1 << 16) | 5, (1 << 16) | 200}}));
    EXPECT_EQ(c.bins.at(4682).size(), 1u);
    // Without block mode spans are byte distances.
    Tabix::Index d("d");
    d.bins[4681] = {{0, 10}};
    d.bins[4682] = {{10, 100000}};
    d.compress(65536, false);
    EXPECT_EQ(d.bins.size(), 2u);
    EXPECT_EQ(d.bins.at(0), (FileChunks{{0, 10}}));
    EXPECT_EQ(d.bins.count(4682), 1u);
}

TEST(TabixIndex, PresetsFromNameOrParameter) {
    struct Case {
        const char* path;
        const char* format;
        int32_t preset, colSeq, colBeg, colEnd, meta;
        bool block;
    } cases[] = {
        {"x.vcf.gz", "", 2, 1, 2, 2, '#', true},   {"x.bed", "", 65536, 1, 2, 3, '#', false},
        {"x.gz", "", 2, 1, 2, 2, '#', true},       {"x.txt.gz", "", 0, 0, 0, 0, 0, true},
        {"dir.gz/x.bed", "VCF", 2, 1, 2, 2, '#', false}, {"a.sam.gz", "", 1, 3, 4, 4, '@', true},
        {"noext", "", 2, 1, 2, 2, '#', false},     {"g.GFF", "", 0, 1, 4, 5, '#', false},
    };
    for (const Case& c : cases) {
        bool block = !c.block;
        std::string word = Tabix::presetWord(c.path, &block);
        Tabix::Header h;
        Tabix::applyPreset(*c.format ? c.format : word, h);
        EXPECT_EQ(h.preset, c.preset) << c.path;
        EXPECT_EQ(h.colSeq, c.colSeq) << c.path;
        EXPECT_EQ(h.colBeg, c.colBeg) << c.path;
        EXPECT_EQ(h.colEnd, c.colEnd) << c.path;
        EXPECT_EQ(h.meta, c.meta) << c.path;
        EXPECT_EQ(block, c.block) << c.path;
    }
}

namespace {

// Writes a raw .tbi payload (decompressed layout) through BGZF.
void writeTbi(const std::string& dataPath, const std::string& payload) {
    BGZFHandle out(IOHandle::create((dataPath + ".tbi").c_str(), "w"), -1, "w");
    out.write(payload.data(), (int64_t)payload.size());
    out.close();
}

std::string tbiHeader(int32_t nRef, int32_t namesLength) {
    return "TBI\1" + le32(nRef) + le32(2) + le32(1) + le32(2) + le32(0) + le32('#') + le32(0) + le32(namesLength);
}

std::string loadMessage(const std::string& dataPath, bool* ok) {
    Tabix index({});
    return vcfindex_test::loadMessage(index, dataPath, ok);
}

}  // namespace

TEST(TabixIndex, LoadErrorsAndTolerances) {
    TempDir dir;
    std::string data = dir.file("x.vcf.gz");
    std::string tbi = data + ".tbi";
    bool ok;
    struct Case {
        const char* what;
        std::string payload;
        const char* message;  // "%s" stands for the .tbi path
        bool ok;
    } cases[] = {
        {"missing trailer", tbiHeader(1, 2) + "a" + std::string(1, '\0') + le32(1) + le32(4681) + le32(1) +
                                le64(10) + le64(20) + le32(1) + le64(10), "", true},
        {"bad magic", "TBI\2" + std::string(32, '\0'), "File %s is not a tabix file\n", false},
        {"short header", "TBI\1" + le32(1), "Failed to load header from tabix file %s: file truncated\n", false},
        {"names do not add up", tbiHeader(1, 5) + "ab" + std::string(1, '\0') + le32(0) + le32(0),
         "Failed to load indices from tabix file %s: file truncated\n", false},
        {"truncated in bins", tbiHeader(1, 2) + "a" + std::string(1, '\0') + le32(3) + le32(4681) + le32(2) + le64(1),
         "Failed to load indices from tabix file %s: file truncated\n", false},
        {"negative count", tbiHeader(1, 2) + "a" + std::string(1, '\0') + le32(-1),
         "Failed to load indices from tabix file %s: file truncated\n", false},
        {"repeated name", tbiHeader(2, 4) + "a" + std::string(1, '\0') + "a" + std::string(1, '\0'),
         "Failed to load indices from tabix file %s: duplicate reference name\n", false},
        {"no references", tbiHeader(0, 0) + le64(7), "", true},
    };
    for (const Case& c : cases) {
        writeTbi(data, c.payload);
        std::string expected = c.message;
        size_t at = expected.find("%s");
        if (at != std::string::npos) expected.replace(at, 2, tbi);
        EXPECT_EQ(loadMessage(data, &ok), expected) << c.what;
        EXPECT_EQ(ok, c.ok) << c.what;
    }
    EXPECT_EQ(loadMessage(dir.file("absent.vcf.gz"), &ok),
              "Failed to open tabix file " + dir.file("absent.vcf.gz") + ".tbi: No such file or directory\n");
    EXPECT_FALSE(ok);

    // Without a trailer the count is 0; saving writes it back.
    writeTbi(data, tbiHeader(1, 2) + "a" + std::string(1, '\0') + le32(2) + le32(4681) + le32(1) + le64(10) +
                       le64(20) + le32(Tabix::kMetaBin) + le32(2) + le64(10) + le64(20) + le64(5) + le64(0) +
                       le32(1) + le64(10));
    Tabix t({});
    ASSERT_TRUE(t.load(data.c_str()));
    EXPECT_EQ(t.noCoordinateCount, 0u);
    EXPECT_EQ(t.recordCount, 1);  // the pseudo-bin's pairs are not records
    EXPECT_EQ(contigOf(t, "a")->endOffset, 20);
    ASSERT_TRUE(t.save(data.c_str()));
    Tabix again({});
    ASSERT_TRUE(again.load(data.c_str()));
    EXPECT_EQ(contigOf(again, "a")->bins.count(Tabix::kMetaBin), 1u);  // kept and written back

    // A reference whose only bin is the pseudo-bin has no records.
    writeTbi(data, tbiHeader(1, 2) + "a" + std::string(1, '\0') + le32(1) + le32(Tabix::kMetaBin) + le32(2) +
                       le64(10) + le64(20) + le64(5) + le64(0) + le32(0) + le64(3));
    Tabix meta({});
    ASSERT_TRUE(meta.load(data.c_str()));
    EXPECT_EQ(contigOf(meta, "a")->count, 0);
    EXPECT_EQ(meta.noCoordinateCount, 3u);

    // A .tbi cut anywhere fails cleanly (no crash, one message).
    writeBgzf(data, makeVcf(1));
    buildTabix(data, {"vcf", 1});
    std::string whole = readFile(tbi);
    for (size_t cut : {whole.size() / 3, whole.size() / 2, whole.size() - 30}) {
        writeFile(tbi, whole.substr(0, cut));
        std::string err = loadMessage(data, &ok);
        EXPECT_FALSE(ok) << cut;
        EXPECT_NE(err.find("Failed to load"), std::string::npos) << err;
    }
}

TEST(TabixIndex, SaveAndLoadRoundTrip) {
    TempDir dir;
    std::string data = dir.file("y.vcf.gz");
    writeFile(data, "");
    Tabix index({"vcf", 1});
    index.setContigs({Contig("c1", 0, 1000), Contig("c2", 0, 1000), Contig("c3", 0, 1000)});
    GenomeIndex::ContigIndex* a = index.newContigIndex("c1");
    a->reset(0);
    a->add(100, 200, 500);
    a->add(40000, 40001, 600);
    a->finish();
    index.addContigIndex(a);
    GenomeIndex::ContigIndex* b = index.newContigIndex("c3");
    b->reset(600);
    b->finish();
    index.addContigIndex(b);  // empty, registered anyway
    EXPECT_EQ(index.recordCount, 2);
    ASSERT_TRUE(index.save(data.c_str()));

    Tabix loaded({});
    ASSERT_TRUE(loaded.load(data.c_str()));
    EXPECT_EQ(loaded.header.nRef, 2);
    EXPECT_EQ(loaded.header.namesLength, 6);
    ASSERT_EQ(loaded.contigs.size(), 2u);
    EXPECT_STREQ(loaded.contigs[1].name, "c3");
    Tabix::Index* c1 = contigOf(loaded, "c1");
    EXPECT_EQ(c1->bins, contigOf(index, "c1")->bins);
    EXPECT_EQ(c1->linear, (std::vector<int64_t>{0, 500, 500}));  // window 0 to 2
    EXPECT_EQ(c1->startOffset, 0);
    EXPECT_EQ(c1->endOffset, 600);
    EXPECT_EQ(contigOf(loaded, "c3")->count, 0);
    EXPECT_EQ(loaded.recordCount, 2);

    std::unique_ptr<GenomeIndex> copy(loaded.clone());
    EXPECT_EQ(copy->contigs.size(), 2u);
    EXPECT_EQ(copy->contigMap.at("c1"), nullptr);
    EXPECT_EQ(static_cast<Tabix*>(copy.get())->header.preset, 2);

    // Save failures: a folder that does not exist.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(index.save(dir.file("no/such.vcf.gz").c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to create tabix file " + dir.file("no/such.vcf.gz") + ".tbi: No such file or directory\n");
}

TEST(TabixIndex, LazyLoadingCountsReferences) {
    TempDir dir;
    std::string data = dir.file("lazy.vcf.gz");
    writeFile(data, "");
    {
        Tabix index({"vcf", 1});
        for (const char* name : {"a", "b"}) {
            GenomeIndex::ContigIndex* ci = index.newContigIndex(name);
            ci->reset(0);
            // Records 20 kb apart with irregular offsets: thousands of bins, a .tbi well above 16 KiB.
            int64_t off = 0;
            for (uint32_t i = 0; i < 3000; i++) {
                off += 37 + (i * 7919) % 4099;
                ci->add(i * 20000, i * 20000 + 10, off);
            }
            ci->finish();
            index.addContigIndex(ci);
        }
        ASSERT_TRUE(index.save(data.c_str()));
    }
    ASSERT_GT(std::filesystem::file_size(data + ".tbi"), 16384u);
    Tabix eager({});
    ASSERT_TRUE(eager.load(data.c_str()));

    Tabix lazy({"", 0, 0, 1});
    ASSERT_TRUE(lazy.load(data.c_str()));
    EXPECT_EQ(lazy.lazyLoad, 1);
    Tabix::Index* a = contigOf(lazy, "a");
    EXPECT_EQ(a->firstWindow, -1);
    EXPECT_TRUE(a->bins.empty());
    EXPECT_EQ(a->count, contigOf(eager, "a")->count);
    EXPECT_EQ(lazy.recordCount, eager.recordCount);

    GenomeIndex::ContigIndex* r1 = lazy.getContigIndex("a");
    GenomeIndex::ContigIndex* r2 = lazy.getContigIndex("a");
    ASSERT_EQ(r1, a);
    EXPECT_EQ(r2, a);
    EXPECT_EQ(a->bins, contigOf(eager, "a")->bins);
    EXPECT_EQ(a->linear, contigOf(eager, "a")->linear);
    lazy.releaseContigIndex(r2);
    EXPECT_FALSE(a->bins.empty());
    FileChunks lazyChunks, eagerChunks;
    EXPECT_TRUE(r1->query(1000000, 1100000, lazyChunks));
    EXPECT_TRUE(eager.getContigIndex("a")->query(1000000, 1100000, eagerChunks));
    EXPECT_EQ(lazyChunks, eagerChunks);
    lazy.releaseContigIndex(r1);
    EXPECT_TRUE(a->bins.empty());
    EXPECT_EQ(a->firstWindow, -1);
    EXPECT_TRUE(contigOf(lazy, "b")->bins.empty());
    GenomeIndex::ContigIndex* again = lazy.getContigIndex("a");
    EXPECT_EQ(a->bins, contigOf(eager, "a")->bins);
    lazy.releaseContigIndex(again);
    EXPECT_EQ(lazy.getContigIndex("absent"), nullptr);

    // Readers on several threads share the lazy index: each reference keeps the bins loaded while it queries.
    {
        FileChunks want;
        eager.getContigIndex("b")->query(2000000, 2600000, want);
        std::vector<std::thread> readers;
        std::atomic<int> mismatches{0};
        for (int t = 0; t < 4; t++) {
            readers.emplace_back([&] {
                for (int i = 0; i < 200; i++) {
                    GenomeIndex::ContigIndex* ci = lazy.getContigIndex("b");
                    FileChunks got;
                    ci->query(2000000, 2600000, got);
                    if (got != want) mismatches++;
                    lazy.releaseContigIndex(ci);
                }
            });
        }
        for (std::thread& t : readers) t.join();
        EXPECT_EQ(mismatches.load(), 0);
        EXPECT_TRUE(contigOf(lazy, "b")->bins.empty());
    }

    // Wide bins: the first reference folds bins spanning less than 256 KiB of compressed file.
    Tabix wide({"", 0, 1, 1});
    ASSERT_TRUE(wide.load(data.c_str()));
    GenomeIndex::ContigIndex* w = wide.getContigIndex("b");
    EXPECT_LT(contigOf(wide, "b")->bins.size(), contigOf(eager, "b")->bins.size());
    wide.releaseContigIndex(w);

    // A small .tbi is loaded whole even when lazy loading is asked for.
    std::string small = dir.file("small.vcf.gz");
    writeFile(small, "");
    writeTbi(small, tbiHeader(1, 2) + "a" + std::string(1, '\0') + le32(0) + le32(0));
    Tabix notLazy({"", 0, 0, 1});
    ASSERT_TRUE(notLazy.load(small.c_str()));
    EXPECT_EQ(notLazy.lazyLoad, 0);

    // The .tbi replaced by garbage after the load: the reload throws with the specified text.
    Tabix broken({"", 0, 0, 1});
    ASSERT_TRUE(broken.load(data.c_str()));
    std::string whole = readFile(data + ".tbi");
    Tabix::Index* bi = contigOf(broken, "b");
    int32_t count = bi->count;
    writeFile(data + ".tbi", whole.substr(0, 20000));
    try {
        broken.getContigIndex("b");
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error: Failed to reload index for b from file " + data + ".tbi, ", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(bi->refCount, 0);
    EXPECT_EQ(bi->count, count);
}

// Damaged files load or fail with one message; never a crash or a runaway allocation.
TEST(TabixIndex, DamagedFilesFailCleanly) {
    TempDir dir;
    std::string data = writeBgzf(dir.file("d.vcf.gz"), makeVcf(2));
    buildTabix(data);
    std::string payload;
    {
        BGZFHandle in(IOHandle::create((data + ".tbi").c_str(), "r"), -1, "r");
        char buf[4096];
        for (int64_t n; (n = in.read(buf, sizeof buf)) > 0;) payload.append(buf, (size_t)n);
    }
    std::mt19937 rng(9);
    for (int round = 0; round < 200; round++) {
        std::string bad = payload;
        for (int k = 0; k < 1 + round % 4; k++) bad[rng() % bad.size()] = (char)rng();
        writeTbi(data, bad);
        bool ok;
        std::string err = loadMessage(data, &ok);
        if (!ok) {
            EXPECT_TRUE(err.rfind("Failed to load ", 0) == 0 || err.rfind("File ", 0) == 0) << err;
        }
    }
}
