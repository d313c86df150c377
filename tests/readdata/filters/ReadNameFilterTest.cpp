/*
 * Checks the filter that selects reads by name, with names given inline, in text files or in an
 * LMDB set. Option groups are separated by semicolons, and each group is an include or an exclude
 * list. Most tests build the filter from a string, run it over five small reads and compare the
 * names or flags that come back. Others call parseOptions on a filter directly or clone one, to
 * look at the sets it holds.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/filters/ReadFilterTestUtil.h"
#include "readdata/filters/ReadNameFilter.h"
#include "readdata/filters/StringSet.h"
#include "support/TestSupport.h"

using testsupport::TempDir;
using testsupport::writeFile;

namespace {

struct Reads {
    // Declared before the reads so that it is built first and destroyed last; each read is given a
    // pointer to this header.
    bamtest::HeaderPtr header = bamtest::makeHeader();
    std::vector<std::unique_ptr<BAMRead>> reads;
    explicit Reads(const std::vector<std::string>& names, uint16_t flag = 0) {
        for (const auto& n : names) {
            // The reads share position, CIGAR, bases and flag, so the name is the only thing that
            // can tell them apart.
            auto rec = bamtest::makeRecord(n.c_str(), flag, 0, 100, "4M", "ACGT");
            reads.push_back(std::make_unique<BAMRead>(rec.get(), header.get(), 0));
        }
    }
};

const std::vector<std::string> kNames = {"r1", "r2", "r3", "r4", "r5"};

// Names of the reads the filter keeps; reads must be kept in place.
std::vector<std::string> keptNames(ReadFilter& f, Reads& reads) {
    std::vector<std::string> out;
    for (auto& r : reads.reads) {
        Read* res = f.apply(r.get());
        EXPECT_TRUE(res == nullptr || res == r.get());
        if (res) out.push_back(r->name);
    }
    return out;
}

using Names = std::vector<std::string>;

}  // namespace

TEST(ReadNameFilterTest, IncludeExcludeTable) {
    TempDir dir;
    // The spaces around r2 must be trimmed, or the cases that read this file would lose that read.
    writeFile(dir.file("a.txt"), "# list a\nr1\n  r2  \n");
    writeFile(dir.file("b.txt"), "r4\n");
    const std::string a = dir.file("a.txt"), b = dir.file("b.txt");
    struct Case {
        std::string options;
        Names kept;
    } cases[] = {
        {"", kNames},
        {"read_name=r1|r3", {"r1", "r3"}},
        {"include=TRUE,read_name=r1|r3", {"r1", "r3"}},
        {"exclude=true,read_name=r1|r3", {"r2", "r4", "r5"}},
        {"include=false,read_name=r1|r3", {"r2", "r4", "r5"}},
        {"exclude=false,read_name=r2", {"r2"}},
        // both given: include decides
        {"exclude=true,include=true,read_name=r2", {"r2"}},
        {"include=false,exclude=false,read_name=r2", {"r1", "r3", "r4", "r5"}},
        // exclusion is tested first
        {"read_name=r1|r2|r3;exclude=true,read_name=r2", {"r1", "r3"}},
        {"read_name_file=" + a + "|" + b, {"r1", "r2", "r4"}},
        {"read_name_file=" + a + ";exclude=true,read_name_file=" + b + ",read_name=r1", {"r2"}},
        // a key given twice in one group keeps its last value
        {"read_name=r1,read_name=r5", {"r5"}},
        // mark_dup without exclusions changes nothing; include lists still drop unlisted reads
        {"mark_dup,read_name=r3", {"r3"}},
    };
    for (const auto& c : cases) {
        // Each case gets new reads because a filter with mark_dup can change the flag of a read in
        // place.
        Reads reads(kNames);
        auto f = filtertest::make("ReadNameFilter," + c.options);
        ASSERT_TRUE(f) << c.options;
        EXPECT_EQ(keptNames(*f, reads), c.kept) << c.options;
        for (auto& r : reads.reads) EXPECT_EQ(r->flag & 0x400, 0) << c.options;
    }
    // No options at all keeps everything.
    Reads reads(kNames);
    auto f = filtertest::make("ReadNameFilter");
    ASSERT_TRUE(f);
    EXPECT_EQ(keptNames(*f, reads), kNames);
    EXPECT_EQ(f->apply(nullptr), nullptr);
}

TEST(ReadNameFilterTest, MarkDuplicates) {
    // With mark_dup an excluded read is flagged and kept instead of dropped, but it must still be
    // on the include list. The second group is therefore needed for r2 and r4 to come back at all.
    auto f = filtertest::make("ReadNameFilter,exclude=true,mark_dup=1,read_name=r2|r4;read_name=r2|r3|r4");
    ASSERT_TRUE(f);
    Reads reads(kNames, 0x1 | 0x40 | 0x10);
    // The bit is set in the record first, and init is then run on that record so that the read's
    // own flag field follows it.
    reads.reads[3]->bam.core.flag |= 0x400;
    reads.reads[3]->init(&reads.reads[3]->bam);
    std::vector<uint16_t> flags;
    for (auto& r : reads.reads) {
        Read* res = f->apply(r.get());
        if (res) {
            EXPECT_EQ(res, r.get());
            flags.push_back(res->flag);
            EXPECT_EQ(res->flag, r->bam.core.flag);   // record and fields agree
        } else {
            // Zero stands for a dropped read. It cannot be mistaken for a kept one, because each
            // read starts with flag 0x51.
            flags.push_back(0);
        }
    }
    // r1, r5: not included; r2, r4 flagged (r4 already was); r3 kept unflagged.
    EXPECT_EQ(flags, (std::vector<uint16_t>{0, 0x451, 0x51, 0x451, 0}));

    // A read that is not a BAMRead comes back as a new, flagged BAMRead.
    reads.reads[1]->getBases();   // the copy below keeps the decoded bases
    Read plain = *reads.reads[1];
    // The loop above already flagged r2, so the copy is set back to 0x51. Otherwise finding 0x451
    // below would prove nothing.
    plain.flag = 0x51;
    Read* res = f->apply(&plain);
    ASSERT_NE(res, nullptr);
    // This must hold before the result gets an owner: plain lives on the stack, and letting
    // unique_ptr delete it would be undefined behaviour. A replacement read belongs to the caller.
    ASSERT_NE(res, &plain);
    std::unique_ptr<Read> owned(res);
    ASSERT_NE(dynamic_cast<BAMRead*>(res), nullptr);
    EXPECT_EQ(res->flag, 0x451);
    EXPECT_STREQ(res->name, "r2");
    EXPECT_EQ(std::string(res->getBases(), 4), "ACGT");
}

// The accepted spellings differ by key: exclude=1 is an error here, while mark_dup=1 is accepted
// in MarkDuplicates. In the file case ok.txt opens without a message, so only none.txt is named.
TEST(ReadNameFilterTest, OptionErrors) {
    TempDir dir;
    writeFile(dir.file("ok.txt"), "r1\n");
    struct Case {
        std::string options;
        std::string message;
    } cases[] = {
        {"read_name=", "Error: ReadNameFilter: Empty read_name param\n"},
        {"read_name_file=", "Error: ReadNameFilter: Empty read_name_file param\n"},
        {"include=yes,read_name=r1", "Error: ReadNameFilter: Invalid include value yes\n"},
        {"exclude=1,read_name=r1", "Error: ReadNameFilter: Invalid exclude value 1\n"},
        {"names=r1", "Error: ReadNameFilter: Unknown option names\n"},
        {"read_name_file=" + dir.file("ok.txt") + "|" + dir.file("none.txt"),
         "Error: ReadNameFilter: Failed to open file " + dir.file("none.txt") + ", No such file or directory\n"},
        // every bad key of the string is reported
        {"bad=1,read_name=;other=2",
         "Error: ReadNameFilter: Unknown option bad\nError: ReadNameFilter: Empty read_name param\n"
         "Error: ReadNameFilter: Unknown option other\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(filtertest::failure("ReadNameFilter," + c.options), c.message) << c.options;
    // An unknown filter name is refused before its options matter, and the message has no Error
    // prefix.
    EXPECT_EQ(filtertest::failure("ReadNameFiltr,read_name=r1"), "Unknown ReadFilter ReadNameFiltr\n");
}

TEST(ReadNameFilterTest, UnreadableFileStopsItsKey) {
    TempDir dir;
    writeFile(dir.file("one.txt"), "r1\n");
    writeFile(dir.file("three.txt"), "r3\n");
    // Built directly and not through make(), which returns no filter on failure; the sets left
    // behind could not be examined then.
    ReadNameFilter f("names");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.parseOptions(("read_name_file=" + dir.file("one.txt") + "|" + dir.file("two.txt") + "|" +
                                 dir.file("three.txt"))
                                    .c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Error: names: Failed to open file " + dir.file("two.txt") + ", No such file or directory\n");
    // The size and the r3 check belong together: names from three.txt could show up as a second
    // set or inside the first, and both are ruled out.
    ASSERT_EQ(f.includeSets.size(), 1u);
    EXPECT_TRUE(f.includeSets[0]->contains("r1"));
    EXPECT_FALSE(f.includeSets[0]->contains("r3"));

    // A ".db" name is opened with LMDB whatever it holds; ".db" inside a name is just text.
    writeFile(dir.file("list.db"), "r1\nr2\n");
    writeFile(dir.file("list.db.txt"), "r2\n");
    ReadNameFilter g("names");
    testing::internal::CaptureStderr();
    EXPECT_THROW(g.parseOptions(("read_name_file=" + dir.file("list.db.txt") + "|" + dir.file("list.db")).c_str()),
                 RuntimeError);
    // The text is not compared, but the call is needed to end the capture before another one can
    // start.
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(g.includeSets.size(), 1u);   // the text list read before stays with the filter
    EXPECT_TRUE(g.includeSets[0]->contains("r2"));
}

TEST(ReadNameFilterTest, ClonesShareSets) {
    TempDir dir;
    {
        // The inner block closes the writer before the filter opens the same database. LMDB does
        // not allow one process to have an environment open twice at the same time.
        StringMdbSet db(dir.file("names.db"), "w", 1 << 20);
        ASSERT_TRUE(db.addAll({"r2", "r5"}));
    }
    auto f = filtertest::make("ReadNameFilter,exclude=true,read_name_file=" + dir.file("names.db") +
                              ";read_name=r1|r2|r3");
    ASSERT_TRUE(f);
    std::unique_ptr<ReadFilter> c1(f->clone(nullptr)), c2(c1->clone(nullptr));
    auto* rn = dynamic_cast<ReadNameFilter*>(c2.get());
    ASSERT_NE(rn, nullptr);
    EXPECT_TRUE(rn->shared);
    // Comparing the vectors compares the pointers in them, so this shows that a clone of a clone
    // uses the very same set objects and not equal copies.
    EXPECT_EQ(rn->includeSets, dynamic_cast<ReadNameFilter*>(f.get())->includeSets);
    for (ReadFilter* g : {f.get(), c1.get(), c2.get()}) {
        Reads reads(kNames);
        // r2 is included but also in the database of excluded names, and r4 and r5 are not on the
        // include list, which leaves r1 and r3.
        EXPECT_EQ(keptNames(*g, reads), (Names{"r1", "r3"}));
    }
    // rn points into c2 and must not be used after this line.
    c2.reset();
    c1.reset();   // clones go first; the sets stay usable by the original
    Reads reads(kNames);
    EXPECT_EQ(keptNames(*f, reads), (Names{"r1", "r3"}));
}
