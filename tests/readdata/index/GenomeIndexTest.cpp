/*
 * Checks the rules shared by the index kinds: how chunk lists merge, how offsets move when data is
 * copied into another file, which kind a file name selects, and how per-contig indexes are
 * registered and counted. A contig index is created by the genome index, filled with records in
 * start order, then handed back through registration, which makes it findable by name. The last
 * test pins the assertions that stop a process breaking these rules, matching on their text, so
 * rewording an assertion breaks it.
 */
#include "readdata/index/GenomeIndex.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <typeinfo>

#include "readdata/index/LinearBinIndex.h"
#include "readdata/index/TabixIndex.h"
#include "readdata/index/TidxIndex.h"
#include "support/TestSupport.h"

using testsupport::TempDir;
using testsupport::writeFile;

TEST(GenomeIndex, MergeFileChunks) {
    struct Case {
        FileChunks in;
        // Low bits dropped before a chunk's end is compared with the next start. With 0, 20 joins
        // 20 but not 21; with 16, (1 << 16) | 10 and (1 << 16) | 900 both become 1 and join, while
        // 2 << 16 becomes 2 and stays apart.
        int shift;
        FileChunks out;
    } cases[] = {
        {{}, 0, {}},
        {{{30, 40}, {10, 20}, {20, 25}}, 0, {{10, 25}, {30, 40}}},
        {{{10, 50}, {20, 30}}, 0, {{10, 50}}},  // contained chunk keeps the larger end
        {{{10, 20}, {21, 30}}, 0, {{10, 20}, {21, 30}}},
        // Shift 16: chunks that touch the same compressed block merge.
        {{{(1 << 16) | 5, (1 << 16) | 10}, {(1 << 16) | 900, (2 << 16) | 1}}, 16, {{(1 << 16) | 5, (2 << 16) | 1}}},
        {{{(1 << 16) | 5, (1 << 16) | 10}, {(2 << 16), (2 << 16) | 9}}, 16, {{(1 << 16) | 5, (1 << 16) | 10}, {2 << 16, (2 << 16) | 9}}},
    };
    for (Case& c : cases) {
        mergeFileChunks(c.in, c.shift);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(GenomeIndex, OffsetTranslation) {
    BlockMap none;
    // With no map entries every offset moves by one constant, 5000 - 100 = 4900, so the end 900
    // lands on 5800.
    GenomeIndex::OffsetTranslator shift(none, 5000, 100, 900);
    EXPECT_EQ(shift(100), 5000);
    EXPECT_EQ(shift(900), 5800);

    BlockMap map{{0, 500}, {1000, 3000}};
    GenomeIndex::OffsetTranslator t(map, 0, 0, 2000);
    // The last key not above the offset applies: 3000 + (1200 - 1000). Asking for a high offset
    // first makes the next call go backwards.
    EXPECT_EQ(t(1200), 3200);
    EXPECT_EQ(t(10), 510);    // back before the next key: looked up again
    EXPECT_EQ(t(999), 1499);
    EXPECT_EQ(t(1000), 3000);
    EXPECT_EQ(t(2000), 4000);  // the other's end, after the last key
}

TEST(GenomeIndex, KindFromFileNames) {
    TempDir dir;
    auto kind = [&](const std::string& path) {
        std::unique_ptr<GenomeIndex> index(openGenomeIndex(path.c_str(), {}));
        if (dynamic_cast<LinearIndex*>(index.get())) return "linear";
        if (dynamic_cast<Tabix*>(index.get())) return "tabix";
        return "?";
    };
    writeFile(dir.file("both.vcf.idx"), "");
    writeFile(dir.file("both.vcf.tbi"), "");
    writeFile(dir.file("t.vcf.tbi"), "");
    writeFile(dir.file("i.vcf.gz.idx"), "");
    // A folder ending in .gz must not make the file inside it count as compressed.
    std::filesystem::create_directories(dir.file("dir.gz"));
    // With both index files present, .idx wins over .tbi.
    EXPECT_STREQ(kind(dir.file("both.vcf")), "linear");
    EXPECT_STREQ(kind(dir.file("t.vcf")), "tabix");
    EXPECT_STREQ(kind(dir.file("i.vcf.gz")), "linear");
    EXPECT_STREQ(kind(dir.file("x.vcf.gz")), "tabix");
    EXPECT_STREQ(kind(dir.file("dir.gz/x.vcf")), "linear");
    EXPECT_STREQ(kind(dir.file("x.gzip")), "linear");
    EXPECT_STREQ(kind(dir.file("x.gz")), "tabix");
}

TEST(GenomeIndex, ContigsAndRegistration) {
    Tabix index({});
    index.setContigs({Contig("c1", 0, 100), Contig("c2", 0, 200)});
    EXPECT_EQ(index.contigMap.size(), 2u);
    EXPECT_EQ(index.contigMap.at("c2"), nullptr);
    GenomeIndex::ContigIndex* a = index.newContigIndex("c2");
    a->reset(10);
    a->add(1, 2, 20);
    a->add(3, 4, 30);
    // Registration fills the empty slot that setContigs left for c2 and adds its two records to
    // the total.
    index.addContigIndex(a);
    GenomeIndex::ContigIndex* b = index.newContigIndex("extra");
    b->add(1, 2, 40);
    index.addContigIndex(b);
    EXPECT_EQ(index.recordCount, 3);
    ASSERT_EQ(index.contigs.size(), 3u);
    EXPECT_STREQ(index.contigs[2].name, "extra");
    // A name not declared beforehand is appended as a new contig, with length 0 because none is
    // known.
    EXPECT_EQ(index.contigs[2].length, 0u);
    EXPECT_EQ(index.getContigIndex("c2"), a);
    EXPECT_EQ(index.getContigIndex("c1"), nullptr);
    EXPECT_EQ(index.getContigIndex("none"), nullptr);
    // setContigs again keeps registered indexes.
    index.setContigs({Contig("c2", 0, 200)});
    EXPECT_EQ(index.getContigIndex("c2"), a);

    // Merging indexes of different kinds is a programming error.
    LinearChrIndex linear("c2", 8000);
    EXPECT_THROW(a->add(linear, BlockMap()), std::bad_cast);

    // Never registered, so the test still owns it and has to delete it.
    GenomeIndex::ContigIndex* unnamed = index.newContigIndex(nullptr);
    EXPECT_EQ(unnamed->name, "");
    delete unnamed;
}

TEST(GenomeIndexDeathTest, ContractBreaches) {
    // Runs each death statement in a freshly executed copy of the test binary rather than a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Tabix index({});
            index.addContigIndex(index.newContigIndex("c"));
            index.addContigIndex(index.newContigIndex("c"));
        },
        "!pib.first->second");
    // Every kind refuses a start below the previous one.
    auto decreasing = [](GenomeIndex::ContigIndex* ci) {
        // Equal starts would pass; 99 after 100 is what trips the check.
        ci->reset(0);
        ci->add(100, 110, 10);
        ci->add(99, 110, 20);
    };
    EXPECT_DEATH(decreasing(new LinearChrIndex("c", 8000)), "s >= pos");
    EXPECT_DEATH(decreasing(new IntervalTreeChrIndex("c")), "s >= pos");
    EXPECT_DEATH(decreasing(new Tabix::Index("c")), "s >= pos");
    EXPECT_DEATH(
        {
            LinearChrIndex a("a", 8000);
            LinearChrIndex b("b", 128000);
            a.add(1, 2, 10);
            b.add(1, 2, 10);
            b.finish();
            a.add(b, BlockMap());
        },
        "binWidth == ci.binWidth");
    // A contig index may only be destroyed once no reader holds a reference; the count is set by
    // hand to imitate one.
    EXPECT_DEATH(
        {
            Tabix::Index* idx = new Tabix::Index("c");
            idx->refCount = 1;
            delete idx;
        },
        "refcnt == 0");
}
