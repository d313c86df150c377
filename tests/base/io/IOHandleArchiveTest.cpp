/*
 * Tests ar archives in both directions: what ArchiveWriter produces is read by the ar tool and by
 * ArchiveIOHandle, and archives made by ar are read by ArchiveIOHandle. A member opened by name
 * behaves as a read-only file of its own, with positions counted from the member's first byte. The
 * tests that need ar share one set of sample members and are skipped without the tool; the others
 * build their archives with ArchiveWriter. Damaged archives must be refused with EINVAL.
 */
#include "base/io/ArchiveIOHandle.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

#define SKIP_WITHOUT_AR() SKIP_WITHOUT_TOOL("ar")

std::string binary(size_t n) {
    std::string s;
    // Because 31 is odd, 256 steps run through all byte values (7, 38, 69 and so on), newline and
    // NUL included. Code that treated member data as text would be caught.
    for (size_t i = 0; i < n; ++i) s += (char)(i * 31 + 7);
    return s;
}

struct Member {
    std::string name, data;
};

// The order matters: the tests compare the listing with it and use index 2 for the long name with
// 1001 bytes.
std::vector<Member> sampleMembers() {
    return {{"a", "x"},                                         // odd size: padded
            {"fifteen_chars_x", "line one\nline two\n"},        // the longest name the header holds
            {"a_much_longer_member_name.json", binary(1001)},   // long-name table
            {"empty", ""},
            {"another_long_name_for_the_table", "z\n"}};
}

}  // namespace

TEST(IOHandleArchive, WriterOutputReadsWithBinutils) {
    SKIP_WITHOUT_AR();
    TempDir dir;
    std::string path = dir.file("w.ar");
    std::unique_ptr<ArchiveWriter> w(ArchiveWriter::create(path.c_str()));
    ASSERT_TRUE(w);
    for (const Member& m : sampleMembers()) ASSERT_EQ(w->add(m.name, m.data), 0) << m.name;
    // In the GNU format a slash ends a name and a newline ends an entry of the long-name table, so
    // neither can be part of a name. A refused add leaves the archive usable: the listing below
    // still has just the five good members.
    for (const char* bad : {"", "a/b", "line\nend"}) EXPECT_EQ(w->add(bad, "x"), -1) << bad;
    EXPECT_EQ(w->close(), 0);
    // A closed writer takes no more members.
    EXPECT_EQ(w->add("late", "x"), -1);

    std::string names;
    ASSERT_EQ(runCommand("ar t " + path, &names), 0);
    EXPECT_EQ(names, "a\nfifteen_chars_x\na_much_longer_member_name.json\nempty\nanother_long_name_for_the_table\n");
    for (const Member& m : sampleMembers()) {
        std::string out;
        ASSERT_EQ(runCommand("ar p " + path + " " + m.name, &out), 0);
        EXPECT_EQ(out, m.data) << m.name;
    }
    // Our reader agrees.
    std::vector<ArchiveMember> list;
    ASSERT_TRUE(ArchiveIOHandle::list(path.c_str(), &list));
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[2].name, "a_much_longer_member_name.json");
    EXPECT_EQ(list[2].size, 1001);
}

TEST(IOHandleArchive, ReadsMembersOfBinutilsArchives) {
    SKIP_WITHOUT_AR();
    TempDir dir;
    std::string files;
    for (const Member& m : sampleMembers()) {
        writeFile(dir.file(m.name), m.data);
        files += " " + m.name;
    }
    // The names in files are relative, so the command changes into the directory first.
    ASSERT_EQ(runCommand("cd " + dir.path() + " && ar rcs t.ar" + files), 0);
    std::string path = dir.file("t.ar");
    // Both rounds read the same archive, first as a plain path and then through the mmap scheme,
    // and must agree.
    for (const std::string& prefix : {std::string(), std::string("mmap://")}) {
        std::vector<ArchiveMember> list;
        ASSERT_TRUE(ArchiveIOHandle::list((prefix + path).c_str(), &list));
        ASSERT_EQ(list.size(), sampleMembers().size());
        for (const Member& m : sampleMembers()) {
            std::unique_ptr<ArchiveIOHandle> h(ArchiveIOHandle::openMember((prefix + path).c_str(), m.name.c_str()));
            ASSERT_TRUE(h) << m.name;
            // size() is the member's length without the padding byte that follows odd data such as
            // "x". For the empty member it is 0 and the read loop below adds nothing.
            EXPECT_EQ(h->size(), (int64_t)m.data.size());
            std::string got;
            char buf[300];
            for (int64_t r; (r = h->read(buf, sizeof buf)) > 0;) got.append(buf, r);
            EXPECT_EQ(got, m.data) << prefix << m.name;
            EXPECT_EQ(h->read(buf, 1), 0);
        }
    }
    // An archive holding an object file starts with a symbol table ("/"), which is not a member.
    if (testsupport::haveTool("cc")) {
        writeFile(dir.file("f.c"), "int f(void) { return 1; }\n");
        ASSERT_EQ(runCommand("cd " + dir.path() + " && cc -c f.c && ar rcs s.ar f.o a"), 0);
        std::vector<ArchiveMember> list;
        ASSERT_TRUE(ArchiveIOHandle::list(dir.file("s.ar").c_str(), &list));
        // The symbol table comes first in the file, so counting it would give 3 here and shift f.o
        // to index 1.
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].name, "f.o");
        EXPECT_EQ(list[1].name, "a");
    }
}

TEST(IOHandleArchive, MemberHandleSemantics) {
    TempDir dir;
    std::string path = dir.file("m.ar");
    {
        ArchiveWriter w(IOHandle::create(path.c_str(), "w"));
        // The neighbours before and after "lines" have different text, so reading across either
        // boundary would show up in the results below.
        w.add("before", "ignore me\n");
        w.add("lines", "first\nsecond\nthird");
        w.add("after", "not part of lines\n");
        ASSERT_EQ(w.close(), 0);
    }
    std::unique_ptr<ArchiveIOHandle> h(ArchiveIOHandle::openMember(path.c_str(), "lines"));
    ASSERT_TRUE(h);
    char buf[64];
    EXPECT_EQ(h->read_until(buf, sizeof buf, '\n'), 6);
    EXPECT_EQ(h->tell(), 6);
    EXPECT_EQ(h->seek(2, 1), -1);   // relative seeks are refused
    // 22 is EINVAL on Linux.
    EXPECT_EQ(h->error(), 22);
    EXPECT_EQ(h->writeOffset(), -1);
    EXPECT_LT(h->write("x", 1), 0);
    // The copy is taken at position 6, after "first\n". It must still return "second\n" later,
    // when h has already reached the end.
    std::unique_ptr<IOHandle> d(h->dup());
    ASSERT_TRUE(d);
    EXPECT_EQ(h->read_until(buf, sizeof buf, '\n'), 7);
    EXPECT_EQ(std::string(buf, 7), "second\n");
    EXPECT_EQ(h->read_until(buf, sizeof buf, '\n'), 5);   // stops at the member's end, not the archive's
    EXPECT_EQ(std::string(buf, 5), "third");
    EXPECT_EQ(h->read_until(buf, sizeof buf, '\n'), 0);
    EXPECT_EQ(d->read_until(buf, sizeof buf, '\n'), 7);   // the dup kept its own position
    // Offsets count from the member's start: position 1 is the "i" of "first", not a byte of the
    // archive header.
    EXPECT_EQ(h->seek(1, 0), 1);
    EXPECT_EQ(h->read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "irst\n");
    // The member has 6 + 7 + 5 = 18 bytes. Seeking to 18, the end, is allowed, and 19 is refused.
    EXPECT_EQ(h->seek(19, 0), -1);
    EXPECT_EQ(h->seek(18, 0), 18);

    errno = 0;
    EXPECT_EQ(ArchiveIOHandle::openMember(path.c_str(), "absent"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(IOHandleArchive, DamagedArchivesAreRejected) {
    TempDir dir;
    std::string good = dir.file("g.ar");
    {
        ArchiveWriter w(IOHandle::create(good.c_str(), "w"));
        w.add("member", std::string(500, 'm'));
        ASSERT_EQ(w.close(), 0);
    }
    std::string bytes = readFile(good);
    std::string badMagic = bytes;
    badMagic[2] = 'x';
    std::string badSize = bytes;
    // The archive magic takes 8 bytes, and the size field begins 48 bytes into the member header
    // that follows. A letter there makes the decimal size unreadable.
    badSize[8 + 48] = 'q';
    struct Case {
        const char* name;
        std::string data;
    } cases[] = {{"not an archive", "hello world\n"},
                 {"empty", ""},
                 {"bad magic", badMagic},
                 {"bad size", badSize},
                 {"cut in header", bytes.substr(0, 40)},
                 {"cut in data", bytes.substr(0, bytes.size() - 10)}};
    for (const Case& c : cases) {
        std::string path = dir.file("bad.ar");
        writeFile(path, c.data);
        std::vector<ArchiveMember> list;
        errno = 0;
        EXPECT_FALSE(ArchiveIOHandle::list(path.c_str(), &list)) << c.name;
        // errno is cleared before the call, so EINVAL must come from this case and not from the
        // one before.
        EXPECT_EQ(errno, EINVAL) << c.name;
        EXPECT_EQ(ArchiveIOHandle::openMember(path.c_str(), "member"), nullptr) << c.name;
    }
    errno = 0;
    EXPECT_FALSE(ArchiveIOHandle::list(dir.file("missing.ar").c_str(), nullptr));
    if (access("/dev/full", W_OK) == 0) {
        ArchiveWriter w(IOHandle::create("/dev/full", "w"));
        w.add("m", "data");
        // The result of add() is not checked because so few bytes may still be buffered. close()
        // has to write them and therefore has to fail.
        EXPECT_EQ(w.close(), -1);
        EXPECT_EQ(w.error(), ENOSPC);
    }
}
