// The tag statistics store, the library-size estimate and the metrics files with the merge of partial ones.
#include <gtest/gtest.h>

#include "algo/dedup/DupMetrics.h"
#include "algo/dedup/TagStat.h"
#include "base/Exception.h"
#include "support/TestSupport.h"

namespace {

// Checks the building blocks of the duplicate metrics directly, without the driver: tag counts and
// their key storage, the library-size estimate, and the metrics files. The tag test looks at key
// addresses and block counts as well as totals, because a merge takes over the other store's
// blocks. The file test writes both forms with writeDupMetrics and reads partial ones back with
// mergePartialMetrics, reusing the same paths from step to step, so its order matters.
class TestStore : public TagStat {
public:
    using SmallStringStore::blockCount;
};

TEST(DedupTagStat, CountsStoresOnceAndMergesWithoutCopying) {
    TagStat a;
    a.add("AAC");
    a.add("AAC");
    a.add("", 1);
    // The empty string is a key like any other, so "AAC" and "" make two entries.
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(a.find("AAC")->second, 2);
    EXPECT_EQ(a.find("")->second, 1);
    EXPECT_EQ(TagStat::hash(""), 0u);
    EXPECT_EQ(a.blockCount(), 1u);

    TagStat big;
    // The terminating zero is stored too: size - 3 characters and the zero leave two bytes free.
    std::string filler(SmallStringStore::kDefaultBlockSize - 3, 'x');
    big.add(filler.c_str());  // leaves two bytes in the block
    big.add("ab");            // three bytes: a new block
    EXPECT_EQ(big.blockCount(), 2u);

    // Allocated on the heap so that it can be destroyed before the merged keys are read through a.
    auto* b = new TagStat;
    b->add("AAC");
    b->add("GGT");
    const char* stored = b->find("GGT")->first;
    a.merge(*b);
    EXPECT_EQ(b->size(), 0u);
    EXPECT_EQ(b->blockCount(), 0u);
    delete b;  // the keys now live in blocks that a owns
    EXPECT_EQ(a.find("AAC")->second, 3);
    ASSERT_TRUE(a.find("GGT"));
    // The same address as before the merge shows that the key was handed over and not copied.
    EXPECT_EQ(a.find("GGT")->first, stored);
    EXPECT_STREQ(a.find("GGT")->first, "GGT");
    TagStat empty;
    empty.merge(a);
    // AAC, GGT and the empty key.
    EXPECT_EQ(empty.size(), 3u);
}

TEST(DedupMetrics, LibrarySizeEstimate) {
    EXPECT_EQ(estimateLibrarySize(1000, 1000), 0) << "nothing duplicated";
    EXPECT_EQ(estimateLibrarySize(1000, 0), 0) << "u <= 0";
    // x = u/n = 0.9: y solves 0.9/y = 1 - exp(-1/y), y = 4.6608 (bisected independently).
    EXPECT_EQ(estimateLibrarySize(1000, 900), 4661);
}

TEST(DedupMetrics, FullAndPartialFormsAndTheirMerge) {
    testsupport::TempDir dir;
    // The counters are in reads: 2000 paired reads show up as 1000 pairs in the full form, and 200
    // duplicates as 100.
    std::vector<LibraryStats> stats(2);
    stats[0][kPaired] = 2000;
    stats[0][kDupedPaired] = 200;
    stats[0][kDuped] = 210;
    stats[0][kUnpaired] = 100;
    stats[0][kDupedUnpaired] = 10;
    stats[1][kUnmapped] = 5;
    const std::vector<std::string> names = {"", "lib B"};
    const std::string full = dir.file("full.txt");
    writeDupMetrics(full, "driver x", false, names, stats);
    const std::string text = testsupport::readFile(full);
    EXPECT_EQ(text.substr(0, 31), "#TessarinCommandLine: driver x\n");
    EXPECT_NE(text.find("LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS"),
              std::string::npos);
    // An empty library name is printed as Unknown Library. The fraction is (10 + 200) / (100 +
    // 2000) = 0.1.
    EXPECT_NE(text.find("Unknown Library\t100\t1000\t0\t0\t10\t100\t0\t0.100000\t"), std::string::npos);
    EXPECT_EQ(text.find("#HISTOGRAM"), std::string::npos) << "two libraries: no histogram block";

    // Two partial files with the libraries in different orders add up by name.
    const std::string p1 = dir.file("p1.txt"), p2 = dir.file("p2.txt");
    writeDupMetrics(p1, "x", true, names, stats);
    // The number in front of a counter is the library's place in the #LIBRARY list, so "0 duped
    // 210" belongs to the unnamed first library although it follows the line of lib B.
    EXPECT_NE(testsupport::readFile(p1).find("#LIBRARY lib B\n0 duped 210\n"), std::string::npos);
    testsupport::writeFile(p2, "#TessarinCommandLine: y\n#LIBRARY lib B\n#LIBRARY \n0 unmapped 1\n1 paired 2\n");
    std::vector<std::string> mergedNames;
    std::vector<LibraryStats> merged;
    mergePartialMetrics({p1, p2}, mergedNames, merged);
    EXPECT_EQ(mergedNames, names);
    // In p2 place 1 is the unnamed library, so its 2 joins the 2000 here, and the 1 at place 0
    // joins the 5 of lib B.
    EXPECT_EQ(merged[0][kPaired], 2002);
    EXPECT_EQ(merged[1][kUnmapped], 6);

    testsupport::writeFile(p2, "#LIBRARY a\n1 paired 2\n");
    // Only place 0 exists with one library listed, so place 1 is refused.
    EXPECT_EQ(testsupport::errorOf([&] { mergePartialMetrics({p2}, mergedNames, merged); }),
              "Dedup: cannot read file " + p2);
    testsupport::writeFile(p2, "#LIBRARY a\n0 bogus 2\n");
    // Here the place is valid but the counter name is unknown, which gives a different message.
    EXPECT_EQ(testsupport::errorOf([&] { mergePartialMetrics({p2}, mergedNames, merged); }),
              "Dedup: cannot merge file " + p2);
    EXPECT_EQ(testsupport::errorOf([&] { mergePartialMetrics({dir.file("none")}, mergedNames, merged); }),
              "Dedup: cannot open file " + dir.file("none") + ", No such file or directory");

    // One library with duplicates: the histogram block of 100 rows.
    std::vector<LibraryStats> one(1, stats[0]);
    writeDupMetrics(full, "z", false, {"L"}, one);
    const std::string t1 = testsupport::readFile(full);
    SCOPED_TRACE(t1.substr(0, 400));
    EXPECT_NE(t1.find("\n#HISTOGRAM\nBIN\tVALUE\n1.0\t1.00000"), std::string::npos);
    EXPECT_NE(t1.find("\n100.0\t"), std::string::npos);
}

}  // namespace
