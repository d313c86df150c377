// Memory files: opened by name like files, visible once their writer closes, gone once removed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/io/BGZFHandle.h"
#include "base/io/IOHandle.h"
#include "base/io/MemoryFiles.h"

namespace {

// So small a buffer forces several reads: the 8 bytes of ", memory" take one call for 7 and one
// for 1. A negative result ends the loop just as 0 does, so a failed read shows up only as missing
// text.
std::string readAll(IOHandle* h) {
    std::string out;
    char buf[7];
    for (int64_t n; (n = h->read(buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
    return out;
}

TEST(MemoryFiles, WrittenReadDuplicatedAndRemoved) {
    const std::string name = MemoryFiles::newName();
    EXPECT_TRUE(MemoryFiles::isMemoryFile(name));
    EXPECT_FALSE(MemoryFiles::isMemoryFile("/tmp/x"));
    EXPECT_NE(MemoryFiles::newName(), name);
    EXPECT_EQ(IOHandle::create(name.c_str(), "r"), nullptr) << "nothing exists before a writer closes";

    // Other memory files may count towards the total, so the checks below compare against this
    // starting value.
    const size_t before = MemoryFiles::totalBytes();
    std::unique_ptr<IOHandle> w(IOHandle::create(name.c_str(), "w"));
    ASSERT_TRUE(w);
    ASSERT_EQ(w->write("hello, memory", 13), 13);
    EXPECT_EQ(IOHandle::create(name.c_str(), "r"), nullptr) << "not visible while being written";
    ASSERT_EQ(w->close(), 0);
    EXPECT_EQ(MemoryFiles::totalBytes(), before + 13);

    std::unique_ptr<IOHandle> r(IOHandle::create(name.c_str(), "r"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 13);
    char head[5];
    ASSERT_EQ(r->read(head, 5), 5);
    // Duplicated after 5 of the 13 bytes. Reading the duplicate to its end must not move r, which
    // still yields the same 8 bytes further down.
    std::unique_ptr<IOHandle> d(r->dup());
    ASSERT_TRUE(d);
    EXPECT_EQ(readAll(d.get()), ", memory") << "a duplicate reads on from the same position";
    // Removing frees the name; an open reader keeps its bytes.
    EXPECT_TRUE(MemoryFiles::remove(name));
    // The total drops at once, although r and d are still open on the removed bytes.
    EXPECT_EQ(MemoryFiles::totalBytes(), before);
    EXPECT_EQ(IOHandle::create(name.c_str(), "r"), nullptr);
    EXPECT_EQ(readAll(r.get()), ", memory");
    EXPECT_FALSE(MemoryFiles::remove("/no/such/file"));
}

TEST(MemoryFiles, AWriterDroppedWithoutCloseLeavesNothing) {
    const std::string name = MemoryFiles::newName();
    {
        std::unique_ptr<IOHandle> w(IOHandle::create(name.c_str(), "w"));
        ASSERT_TRUE(w);
        // The block ends without close(), so only the destructor runs, and that must not publish
        // the 7 bytes.
        w->write("partial", 7);
    }
    EXPECT_EQ(IOHandle::create(name.c_str(), "r"), nullptr);
}

TEST(MemoryFiles, CarriesABgzfStream) {
    const std::string name = MemoryFiles::newName();
    std::string text;
    // This makes 208890 bytes. A BGZF block holds at most 64 KiB of text, so the stream needs at
    // least four blocks.
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    {
        BGZFHandle out(IOHandle::create(name.c_str(), "w"), 6, "w");
        ASSERT_EQ(out.write(text.data(), (int64_t)text.size()), (int64_t)text.size());
        // Closing the BGZF stream has to close the memory file under it too, or the name could not
        // be opened for reading below.
        ASSERT_EQ(out.close(), 0);
    }
    BGZFHandle in(IOHandle::create(name.c_str(), "r"), -1, "r");
    EXPECT_EQ(readAll(&in), text);
    MemoryFiles::remove(name);
}

// A file's stream opens a memory file like another file of its kind (the pieces of a run that writes a file
// are kept in memory files and read back through the output's stream).
TEST(MemoryFiles, OpenedThroughAFileStream) {
    char path[] = "/tmp/memory-files-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique path is needed; the handle below opens the file again by name.
    close(fd);
    std::unique_ptr<IOHandle> file(IOHandle::create(path, "w"));
    ASSERT_TRUE(file);
    const std::string name = MemoryFiles::newName();
    {
        // The name decides what is opened here, not the kind of stream that open() is called on.
        std::unique_ptr<IOHandle> piece(file->open(name.c_str(), "w"));
        ASSERT_TRUE(piece);
        ASSERT_EQ(piece->write("a piece", 7), 7);
        ASSERT_EQ(piece->close(), 0);
    }
    std::unique_ptr<IOHandle> back(file->open(name.c_str(), "r"));
    ASSERT_TRUE(back);
    EXPECT_EQ(readAll(back.get()), "a piece");
    EXPECT_TRUE(MemoryFiles::remove(name));
    EXPECT_EQ(file->close(), 0);
    unlink(path);
}

}  // namespace
