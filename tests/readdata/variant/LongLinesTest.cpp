// Lines of any length: a contig name of thousands of characters goes through the gVCF boundary-block lines and
// the VCF reader unharmed.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/io/MemoryIOHandle.h"
#include "base/io/IOHandle.h"
#include "readdata/variant/GQBlock.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VCFIndexer.h"
#include "support/TestSupport.h"

namespace {

// Built once, on the first call, and returned by reference, so the pointers the tests take with
// c_str() stay valid. The name has 5007 characters: 7 of prefix and 5000 of filler.
const std::string& longName() {
    static const std::string name = "contig_" + std::string(5000, 'x');
    return name;
}

}  // namespace

TEST(LongLines, BoundaryBlockWithLongContigName) {
    testsupport::TempDir dir;
    const std::string path = dir.file("block.txt");
    GQBlock b;
    b.reset(100);
    // The end is exclusive: 100 to 103 covers three positions, matching the three entries each in
    // refBases, DPs and GQs.
    b.end = 103;
    b.bandLow = 20;
    b.bandHigh = 30;
    b.refBases = {'A', 'A', 'C'};
    b.DPs = {7, 7, 8};
    b.GQs = {25, 25, 26};
    b.minPL = {0, 25, 50};
    {
        // The handle is destroyed at the end of this scope, so the file is closed before it is
        // read back below.
        std::unique_ptr<IOHandle> out(openMaybeBgzf(path.c_str(), "w"));
        ASSERT_TRUE(out);
        ASSERT_TRUE(b.write(out.get(), longName().c_str()));
    }
    std::ifstream f(path);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    {
        // Each read gets its own handle over the same text, so both start at the first byte.
        MemoryIOHandle in(text);
        GQBlock back;
        std::string name;
        ASSERT_TRUE(back.read(&in, name));
        EXPECT_EQ(name, longName());
        EXPECT_EQ(back.start, 100u);
        EXPECT_EQ(back.end, 103u);
        EXPECT_EQ(back.GQs, b.GQs);
        EXPECT_EQ(back.minPL, b.minPL);
    }
    {
        MemoryIOHandle in(text);  // a fixed buffer too small for the name says so instead of misreading
        GQBlock back;
        // 64 bytes against a name of 5007 characters.
        char small[64];
        EXPECT_FALSE(back.read(&in, small, sizeof small));
    }
}

TEST(LongLines, VcfReaderWithLongContigName) {
    testsupport::TempDir dir;
    const std::string path = dir.file("long.vcf");
    {
        // The scope closes the stream, which flushes the text to disk before the indexer opens the
        // file.
        std::ofstream o(path);
        o << "##fileformat=VCFv4.2\n##contig=<ID=" << longName() << ",length=1000>\n"
          << "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
          << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
          << longName() << "\t10\t.\tA\tC\t50\tPASS\tDP=3\n"
          << longName() << "\t20\t.\tG\tT\t50\tPASS\tDP=4\n";
    }
    // This must come before the cache is constructed, since opening a VCF without an index fails.
    VCFIndexer("test").indexVcf(path.c_str(), nullptr);  // the indexer reads the long lines too
    VCFCache cache(path);
    cache.setContig(longName().c_str());
    cache.load(0, 1000);
    std::vector<const VCFCache::Event*> events;
    cache.getEvents(0, 1000, events);
    // ASSERT rather than EXPECT, because the lines below index into the vector.
    ASSERT_EQ(events.size(), 2u);
    // Positions are 0-based while POS is 1-based: POS 10 becomes 9, and POS 20 becomes 19.
    EXPECT_EQ(events[0]->pos, 9);
    EXPECT_EQ(events[1]->pos, 19);
}
