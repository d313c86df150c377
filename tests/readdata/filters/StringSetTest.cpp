#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "readdata/filters/StringSet.h"
#include "support/TestSupport.h"

using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// A list with the awkward lines: comments, white space around names, repeats, an empty line, a '#' after a
// space (kept from the '#' on), and a last line without its newline.
const char* kList =
    "# header comment\n"
    "read1\n"
    "  read2\t\n"
    "read3\r\n"
    "read1\n"
    "\n"
    " #notacomment\n"
    "#skipped\n"
    "HWI-ST:1:2:3:4/1\n"
    "last";

const std::vector<std::string> kQueries = {
    "read1", "read2", "read3", "#notacomment", "HWI-ST:1:2:3:4/1", "last", "  read2\t", "read", "read1 ",
    "#skipped", "# header comment", " #notacomment", "read3\r", "lastx", "READ1"};

}  // namespace

TEST(StringSetTest, MemoryAndLmdbAgreeOnTheSameList) {
    TempDir dir;
    writeFile(dir.file("names.txt"), kList);
    StringHashSet mem;
    ASSERT_TRUE(mem.loadFile(dir.file("names.txt").c_str()));
    StringMdbSet db(dir.file("names.db"), "w", 1 << 20);
    ASSERT_TRUE(db.loadFile(dir.file("names.txt").c_str()));
    for (const auto& q : kQueries) EXPECT_EQ(mem.contains(q.c_str()), db.contains(q.c_str())) << q;
    for (const char* q : {"read1", "read2", "read3", "#notacomment", "HWI-ST:1:2:3:4/1", "last"}) {
        EXPECT_TRUE(mem.contains(q)) << q;
        EXPECT_TRUE(db.contains(q)) << q;
    }
    for (const char* q : {"#skipped", "# header comment", " #notacomment", "read1 ", "read"})
        EXPECT_FALSE(mem.contains(q)) << q;
    // The empty line gives the empty name in memory; LMDB cannot store an empty key, which loadFile reports.
    EXPECT_TRUE(mem.contains(""));
    EXPECT_EQ(mem.size(), 7u);
    EXPECT_EQ(db.size(), 6u);

    // The same set read back read-only from the file.
    db.close();
    db.close();   // harmless
    StringMdbSet ro(dir.file("names.db"), "r", 10485760);
    for (const auto& q : kQueries) EXPECT_EQ(ro.contains(q.c_str()), q != "" && mem.contains(q.c_str())) << q;
    EXPECT_EQ(ro.size(), 6u);

    EXPECT_FALSE(mem.loadFile(dir.file("missing.txt").c_str()));
    EXPECT_EQ(errno, ENOENT);
}

TEST(StringSetTest, HashSetArenaBlocks) {
    StringHashSet set;
    // Enough names to fill several 1 MiB blocks, and one name longer than a block.
    std::vector<std::string> names;
    for (int i = 0; i < 60000; ++i) names.push_back("name-" + std::to_string(i) + std::string(i % 50, 'x'));
    for (const auto& n : names) ASSERT_TRUE(set.add(n.c_str()));
    std::string huge(StringHashSet::kBlockSize + 10, 'h');
    ASSERT_TRUE(set.add(huge.c_str()));
    ASSERT_TRUE(set.add("after-huge"));
    for (const auto& n : names) ASSERT_TRUE(set.contains(n.c_str())) << n;
    EXPECT_TRUE(set.contains(huge.c_str()));
    EXPECT_TRUE(set.contains("after-huge"));
    EXPECT_FALSE(set.contains(huge.substr(1).c_str()));
    EXPECT_EQ(set.size(), names.size() + 2);
    ASSERT_TRUE(set.add("name-7xxxxxxx"));   // present: size unchanged
    EXPECT_EQ(set.size(), names.size() + 2);
}

TEST(StringSetTest, LmdbGrowsRemovesAndRefusesBadNames) {
    TempDir dir;
    const std::string path = dir.file("grow.db");
    StringMdbSet db(path, "w", 65536);
    const size_t initial = db.mapSize();
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) names.push_back("single-add-read-name-" + std::to_string(i * 7919));
    for (const auto& n : names) ASSERT_TRUE(db.add(n.c_str()));
    EXPECT_GT(db.mapSize(), initial);
    // One transaction for many names, over a full map again.
    std::vector<std::string> more;
    for (int i = 0; i < 20000; ++i) more.push_back("batch-" + std::to_string(i));
    const size_t before = db.mapSize();
    ASSERT_TRUE(db.addAll(more));
    EXPECT_GT(db.mapSize(), before);
    EXPECT_EQ(db.size(), names.size() + more.size());
    for (const auto& n : names) ASSERT_TRUE(db.contains(n.c_str())) << n;
    for (const auto& n : more) ASSERT_TRUE(db.contains(n.c_str())) << n;

    EXPECT_EQ(db.remove("batch-17"), 0);
    EXPECT_FALSE(db.contains("batch-17"));
    EXPECT_EQ(db.remove("batch-17"), -1);
    EXPECT_EQ(db.remove("never-there"), -1);
    EXPECT_EQ(db.size(), names.size() + more.size() - 1);

    // Names LMDB cannot hold are failures, never "added".
    testing::internal::CaptureStderr();
    EXPECT_FALSE(db.add(""));
    EXPECT_FALSE(db.add(std::string(600, 'n').c_str()));
    EXPECT_FALSE(db.addAll({"ok-1", "", "ok-2"}));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("mdb_put(txn, dbi, &k, &v, MDB_NODUPDATA): MDB_BAD_VALSIZE"), std::string::npos) << err;
    EXPECT_TRUE(db.contains("ok-1"));
    EXPECT_TRUE(db.contains("ok-2"));
}

TEST(StringSetTest, LmdbFailuresThrow) {
    TempDir dir;
    testing::internal::CaptureStderr();
    try {
        StringMdbSet missing(dir.file("missing.db"), "r", 10485760);
        ADD_FAILURE() << "opened a missing file";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "mdb failed");
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("StringSet.cpp:"), std::string::npos) << err;
    EXPECT_NE(err.find(": mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664): "
                       "No such file or directory\n"),
              std::string::npos)
        << err;

    // A text file with a ".db" name is not an LMDB file.
    writeFile(dir.file("text.db"), std::string(8192, 'x'));
    testing::internal::CaptureStderr();
    EXPECT_THROW(StringMdbSet(dir.file("text.db"), "r", 10485760), RuntimeError);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("mdb_env_open("), std::string::npos) << err;

    // Writing through a read-only set fails at its write transaction.
    { StringMdbSet w(dir.file("ro.db"), "w", 1 << 20); ASSERT_TRUE(w.add("x")); }
    StringMdbSet ro(dir.file("ro.db"), "r", 10485760);
    testing::internal::CaptureStderr();
    EXPECT_THROW(ro.add("y"), RuntimeError);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(": mdb_txn_begin(env, NULL, 0, &txn): Permission denied\n"), std::string::npos) << err;
    EXPECT_TRUE(ro.contains("x"));
}

// Lookups from several threads at once, each in its own read-only transaction of the lock-free environment.
TEST(StringSetTest, ConcurrentLookups) {
    TempDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i) names.push_back("q" + std::to_string(i * 31));
    {
        StringMdbSet w(dir.file("c.db"), "w", 1 << 20);
        ASSERT_TRUE(w.addAll(names));
    }
    StringMdbSet db(dir.file("c.db"), "r", 10485760);
    StringHashSet mem;
    for (const auto& n : names) mem.add(n.c_str());
    std::vector<int> found(4, 0), mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < 40000; i += 4) {
                std::string q = "q" + std::to_string(i * 31 / 2);
                bool a = db.contains(q.c_str()), b = mem.contains(q.c_str());
                found[t] += a;
                mismatches[t] += a != b;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(found[0] + found[1] + found[2] + found[3], 20000);
    EXPECT_EQ(mismatches[0] + mismatches[1] + mismatches[2] + mismatches[3], 0);
}
