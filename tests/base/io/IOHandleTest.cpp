/*
 * Checks the behaviour that the IOHandle kinds share: files, mappings, memory, descriptors and the
 * base class defaults. Handles come from IOHandle::create, which goes by the path's scheme and the
 * mode, or are constructed directly; the tests then follow reads, writes, seeks and dups through
 * them. Reads return a byte count, 0 at the end and a negative value on error, and the helpers
 * readAll and pieces rely on this. Positions belong to a handle, so a dup starts at its origin's
 * position and then moves alone. Writes may be buffered, which is why a full device can show only
 * at flush or close.
 */
#include "base/io/IOHandle.h"
#include "base/io/MemoryIOHandle.h"
#include "base/io/MmapIOHandle.h"
#include "base/io/POSIXIOHandle.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The default step of 7 bytes makes even short texts take several reads.
std::string readAll(IOHandle* h, int64_t step = 7) {
    std::string out;
    std::vector<char> buf(step);
    for (;;) {
        int64_t r = h->read(buf.data(), step);
        EXPECT_GE(r, 0);
        // Leaves the loop on an error as well as at the end; otherwise a handle that keeps failing
        // would loop forever.
        if (r <= 0) break;
        out.append(buf.data(), r);
    }
    return out;
}

// Every line read_until gives with a small maximum, joined with '|' between pieces.
std::string pieces(IOHandle* h, int64_t max) {
    std::string out;
    std::vector<char> buf(max);
    // A piece ends at the delimiter or after max bytes, whichever comes first. The loop stops on 0
    // and on a negative result alike, so an error appears as missing text.
    for (int64_t r; (r = h->read_until(buf.data(), max, '\n')) > 0;) {
        if (!out.empty()) out += '|';
        out.append(buf.data(), r);
    }
    return out;
}

// A handle with neither buffer nor read_until of its own, to exercise the base class defaults.
class PlainReader : public IOHandle {
public:
    explicit PlainReader(std::string data) : data_(std::move(data)) {}
    int64_t read(void* buffer, int64_t n) override {
        // Limits the copy to what is left, which gives 0 at the end. It also keeps pos_ at or
        // below the data size, so the unsigned subtraction cannot wrap.
        int64_t k = std::min<int64_t>(n, (int64_t)(data_.size() - pos_));
        memcpy(buffer, data_.data() + pos_, k);
        pos_ += k;
        return k;
    }
    // Writing has to be defined for the class to be usable, but it is refused: the handle is for
    // reading.
    int64_t write(const void*, int64_t) override { return setError(EBADF); }
private:
    std::string data_;
    size_t pos_ = 0;
};

}  // namespace

TEST(IOHandle, CreateWriteThenReadRoundTrip) {
    TempDir dir;
    std::string path = dir.file("a.txt");
    std::string big(300000, 'x');
    // Newlines at 0, 97, 194 and so on make the block uneven, so lost or repeated bytes would be
    // noticed when the file is compared.
    for (size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
    {
        std::unique_ptr<IOHandle> w(IOHandle::create(path.c_str(), "w"));
        ASSERT_TRUE(w);
        EXPECT_EQ(w->write("head\n", 5), 5);
        EXPECT_EQ(w->write(big.data(), (int64_t)big.size()), (int64_t)big.size());   // past the buffer
        EXPECT_EQ(IOHandle::printf(w.get(), "%s-%d\n", "tail", 42), 8);
        EXPECT_EQ(w->puts("end"), 3);
        // writeOffset() includes bytes still in the buffer: 5 + 300000 + 8 + 3 = 300016 before
        // anything is closed.
        EXPECT_EQ(w->writeOffset(), (int64_t)(5 + big.size() + 8 + 3));
        EXPECT_EQ(w->close(), 0);
        EXPECT_EQ(w->close(), 0);   // idempotent
    }
    std::string expect = "head\n" + big + "tail-42\nend";
    EXPECT_EQ(readFile(path), expect);

    std::unique_ptr<IOHandle> r(IOHandle::create(path.c_str(), "r"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), (int64_t)expect.size());
    EXPECT_GT(r->mtime(), 0);
    // With 5000-byte reads the file takes over 60 calls and crosses buffer refills on the way.
    EXPECT_EQ(readAll(r.get(), 5000), expect);
    char c;
    EXPECT_EQ(r->read(&c, 1), 0);
    EXPECT_EQ(r->read(&c, 1), 0);   // stays at the end
    EXPECT_EQ(getFileSize(path.c_str()), (int64_t)expect.size());
}

TEST(IOHandle, ReadUntilEdgeCases) {
    TempDir dir;
    // Lines straddling the 128 KiB buffer boundary, with a delimiter as the last byte of the first buffer.
    std::string data(128 * 1024 - 1, 'a');
    // The 131071 letters and this newline make exactly 131072 bytes, so the first line ends where
    // the buffer ends and "bb" begins in the next fill.
    data += "\nbb\n";
    data += std::string(200000, 'c');   // no trailing delimiter
    std::string path = dir.file("lines");
    writeFile(path, data);

    // The same expectations run over a file, a mapping, fixed memory, growing memory and the base
    // class fallback, so a caller need not know which kind it holds.
    std::vector<std::unique_ptr<IOHandle>> handles;
    handles.emplace_back(IOHandle::create(path.c_str(), "r"));
    handles.emplace_back(IOHandle::create(("mmap://" + path).c_str(), "r"));
    handles.emplace_back(new MemoryIOHandle(data));
    auto* m = new MallocIOHandle();
    m->write(data.data(), (int64_t)data.size());
    // Writing left the position at the end; without going back to 0 the first read_until would
    // find nothing.
    m->seek(0, 0);
    handles.emplace_back(m);
    handles.emplace_back(new PlainReader(data));
    for (auto& h : handles) {
        ASSERT_TRUE(h);
        std::vector<char> buf(300000);
        EXPECT_EQ(h->read_until(buf.data(), (int64_t)buf.size(), '\n'), 128 * 1024);
        EXPECT_EQ(buf[128 * 1024 - 1], '\n');
        EXPECT_EQ(h->read_until(buf.data(), 2, '\n'), 2);   // max reached before the delimiter
        EXPECT_EQ(std::string(buf.data(), 2), "bb");
        // The previous call used up its 2 bytes on "bb", so the newline that was left behind comes
        // alone.
        EXPECT_EQ(h->read_until(buf.data(), 10, '\n'), 1);
        EXPECT_EQ(h->read_until(buf.data(), (int64_t)buf.size(), '\n'), 200000);
        EXPECT_EQ(h->read_until(buf.data(), (int64_t)buf.size(), '\n'), 0);
        // A maximum of 0 is an error and not 0, because 0 already means the end of the data.
        EXPECT_LT(h->read_until(buf.data(), 0, '\n'), 0);
        EXPECT_EQ(h->error(), EINVAL);
    }

    MemoryIOHandle small("ab\n\ncd", 6);
    // With a maximum of 2, "ab" fills the first piece and its newline forms the second. The empty
    // line gives the third, and "cd" ends at the end of the data.
    EXPECT_EQ(pieces(&small, 2), "ab|\n|\n|cd");
    MemoryIOHandle empty("", 0);
    EXPECT_EQ(pieces(&empty, 4), "");
}

TEST(IOHandle, GetlineGrowsAndTerminates) {
    std::string longLine(5000, 'z');
    std::string text = "short\n" + longLine + "\n\nlast";
    for (int kind = 0; kind < 2; ++kind) {
        // The cast gives both branches of the conditional one type. The second kind runs the base
        // class code through PlainReader.
        std::unique_ptr<IOHandle> h(kind == 0 ? (IOHandle*)new MemoryIOHandle(text) : new PlainReader(text));
        char* buf = nullptr;
        // A null buffer with capacity 0 asks getline to allocate. The caller then owns the buffer,
        // which may move as it grows, and releases it with free().
        size_t cap = 0;
        EXPECT_EQ(h->getline(&buf, &cap), 6);
        EXPECT_STREQ(buf, "short\n");
        EXPECT_EQ(h->getline(&buf, &cap), 5001);
        EXPECT_EQ(std::string(buf), longLine + "\n");
        // The line has 5000 letters and a newline, and the terminating NUL needs one byte more:
        // 5002.
        EXPECT_GE(cap, 5002u);
        EXPECT_EQ(h->getline(&buf, &cap), 1);
        EXPECT_EQ(h->getline(&buf, &cap), 4);
        EXPECT_STREQ(buf, "last");
        EXPECT_EQ(h->getline(&buf, &cap), 0);
        // At the end of the data the buffer is terminated as an empty string, so a caller does not
        // see the previous line again.
        EXPECT_STREQ(buf, "");
        free(buf);
    }
    // Other delimiters; a caller-provided buffer is kept when large enough.
    MemoryIOHandle tabs("a\tbc\t", 5);
    size_t cap = 16;
    char* buf = static_cast<char*>(malloc(cap));
    EXPECT_EQ(tabs.getline(&buf, &cap, '\t'), 2);
    EXPECT_EQ(tabs.getline(&buf, &cap, '\t'), 3);
    EXPECT_STREQ(buf, "bc\t");
    // The longest piece, "bc\t", needs 4 bytes with its NUL, so 16 is enough and the capacity
    // stays as given.
    EXPECT_EQ(cap, 16u);
    free(buf);
}

TEST(IOHandle, PrintfBeyondStackBuffer) {
    MallocIOHandle m;
    std::string big(3000, 'q');
    EXPECT_EQ(IOHandle::printf(&m, "%s", std::string(1023, 'x').c_str()), 1023);   // fits with its NUL
    EXPECT_EQ(IOHandle::printf(&m, "%s", std::string(1024, 'y').c_str()), 1024);   // first size on the heap
    // The count excludes the NUL: 1 + 3000 + 1 + 1 = 3003.
    EXPECT_EQ(IOHandle::printf(&m, "<%s>%d", big.c_str(), 7), 3003);
    EXPECT_EQ(m.str(), std::string(1023, 'x') + std::string(1024, 'y') + "<" + big + ">7");
}

TEST(IOHandle, MallocHandleResizeAndRead) {
    MallocIOHandle m;
    EXPECT_EQ(m.length(), 0u);
    // data() gives a usable pointer even before the first write.
    EXPECT_NE(m.data(), nullptr);
    m.puts("record 1\nrecord 2\n");
    EXPECT_EQ(m.size(), 18);
    EXPECT_EQ(m.writeOffset(), 18);
    // Reading and writing share one position, which stands at 18 after puts, so it has to go back
    // before the lines can be read.
    EXPECT_EQ(m.seek(0, 0), 0);
    EXPECT_EQ(pieces(&m, 100), "record 1\n|record 2\n");
    // Shrinking to 0 also moves the position back to 0, so the next puts starts a new record at
    // the front.
    m.resize(0);
    EXPECT_EQ(m.length(), 0u);
    EXPECT_EQ(m.tell(), 0);
    m.puts("next");
    EXPECT_EQ(m.str(), "next");
    EXPECT_EQ(m.seek(1, 0), 1);
    m.puts("E");   // overwrites at the position, as in a file
    EXPECT_EQ(m.str(), "nExt");
    // The position is 2 after the overwrite, and 2 + 10 = 12 lies beyond the 4 bytes held.
    EXPECT_EQ(m.seek(10, 1), -1);
    EXPECT_EQ(m.error(), EINVAL);
}

TEST(IOHandle, MemoryHandleSeekDupAndWriteRefused) {
    std::string text = "0123456789";
    MemoryIOHandle h(text);
    char buf[8];
    EXPECT_EQ(h.read(buf, 3), 3);
    EXPECT_EQ(h.tell(), 3);
    std::unique_ptr<IOHandle> d(h.dup());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->read(buf, 2), 2);
    // The dup began at position 3, so its first two bytes are "3" and "4".
    EXPECT_EQ(std::string(buf, 2), "34");
    EXPECT_EQ(h.tell(), 3);   // the dup moved alone
    // The relative seek counts from h's own position, 3 - 2 = 1, unaffected by the dup's reads.
    // The end, 10, is a valid target and 11 is not.
    EXPECT_EQ(h.seek(-2, 1), 1);
    EXPECT_EQ(h.seek(11, 0), -1);
    EXPECT_EQ(h.seek(10, 0), 10);
    EXPECT_EQ(h.read(buf, 8), 0);
    EXPECT_LT(h.write("x", 1), 0);
    EXPECT_EQ(h.error(), EBADF);
    EXPECT_EQ(h.size(), 10);
}

TEST(IOHandle, OpenErrorsSetErrno) {
    TempDir dir;
    // errno keeps old values after a success, so it is cleared before each check that depends on
    // it.
    errno = 0;
    EXPECT_EQ(IOHandle::create(dir.file("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(getFileSize(dir.file("missing").c_str()), -1);
    errno = 0;
    // The system lets a directory be opened read-only and fails only on read(). create() has to
    // detect the case itself to report EISDIR at once.
    EXPECT_EQ(IOHandle::create(dir.path().c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EISDIR);
    errno = 0;
    EXPECT_EQ(IOHandle::create(dir.file("no/such/dir").c_str(), "w"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    if (geteuid() != 0) {   // root reads everything
        std::string locked = dir.file("locked");
        writeFile(locked, "secret");
        chmod(locked.c_str(), 0);
        errno = 0;
        EXPECT_EQ(IOHandle::create(locked.c_str(), "r"), nullptr);
        EXPECT_EQ(errno, EACCES);
        // The query opens the file too, so an unreadable file has no size to report.
        EXPECT_EQ(getFileSize(locked.c_str()), -1);
    }
}

TEST(IOHandle, RemoteSchemesAreReadOnly) {
    // EROFS shows that the write mode itself is refused, instead of a connection or lookup error
    // being passed on.
    for (const char* url : {"s3://bucket/key", "oss://bucket/key", "http://127.0.0.1:1/key"}) {
        errno = 0;
        EXPECT_EQ(IOHandle::create(url, "w"), nullptr) << url;
        EXPECT_EQ(errno, EROFS) << url;
    }
}

namespace {
std::string g_openedPath;
IOHandle* memoryOpener(const char* path, const char* mode) {
    // Records what the opener was given, so the test can see that the path arrives with its scheme
    // still attached.
    g_openedPath = path;
    // Being static, the text outlives this call, so the handle may refer to it after the opener
    // returns.
    static const std::string text = "from the registered opener\n";
    return new MemoryIOHandle(text);
}
}  // namespace

TEST(IOHandle, RegisteredSchemeIsUsed) {
    IOHandle::registerScheme("test-mem://", memoryOpener);
    std::unique_ptr<IOHandle> h(IOHandle::create("test-mem://x/y", "r"));
    ASSERT_TRUE(h);
    EXPECT_EQ(g_openedPath, "test-mem://x/y");
    EXPECT_EQ(readAll(h.get()), "from the registered opener\n");
    // getFileSize goes through the registered opener too, and the opener ignores the path: 27 is
    // the length of its fixed text.
    EXPECT_EQ(getFileSize("test-mem://anything"), 27);
}

TEST(IOHandle, QueryModeTakesSizeAndMtime) {
    TempDir dir;
    std::string path = dir.file("q");
    writeFile(path, "12345");
    std::unique_ptr<IOHandle> h(IOHandle::create(path.c_str(), "q"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), 5);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(h->mtime(), (int64_t)st.st_mtime);
    // A FIFO with no writer must not block the query.
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A plain read-only open of a FIFO waits for a writer. If the query did the same, the test
    // would hang here instead of failing.
    std::unique_ptr<IOHandle> f(IOHandle::create(fifo.c_str(), "q"));
    ASSERT_TRUE(f);
    // A FIFO has no meaningful length, so the size is reported as unknown while the handle itself
    // is valid.
    EXPECT_EQ(f->size(), -1);
}

TEST(IOHandle, WriteErrorsSurface) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    {
        // Small writes stay buffered: the failure shows at flush and again at close.
        std::unique_ptr<IOHandle> h(IOHandle::create("/dev/full", "w"));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->write("abc", 3), 3);
        // After this failure the handle stays failed: the one-byte write that follows would fit
        // the buffer but is refused.
        EXPECT_LT(h->flush(), 0);
        EXPECT_EQ(h->error(), ENOSPC);
        EXPECT_STREQ(h->strerror(), "No space left on device");
        EXPECT_LT(h->write("d", 1), 0);   // later writes fail too
        EXPECT_LT(h->close(), 0);
    }
    {
        std::unique_ptr<IOHandle> h(IOHandle::create("/dev/full", "w"));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->puts("only buffered"), 13);
        EXPECT_LT(h->close(), 0);   // the close must not report success
        // The second close repeats the failure. Only a clean close may be followed by one that
        // returns 0.
        EXPECT_LT(h->close(), 0);
    }
    {
        std::unique_ptr<IOHandle> h(IOHandle::create("/dev/full", "w"));
        std::string big(1 << 20, 'x');
        // One MiB is larger than the buffer, so the device is reached during write() and the error
        // shows in this call.
        EXPECT_LT(h->write(big.data(), (int64_t)big.size()), 0);
        EXPECT_EQ(h->error(), ENOSPC);
    }
}

TEST(IOHandle, DescriptorHandlesAndPipes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        // The second argument chooses the direction: true writes, false reads.
        POSIXIOHandle w(fds[1], true);
        EXPECT_EQ(w.puts("one\ntwo"), 7);
        EXPECT_EQ(w.tell(), 7);   // counted even though a pipe cannot seek
        EXPECT_EQ(w.seek(0, 0), -1);
        EXPECT_EQ(w.error(), EINVAL);
        // Closing the write end here matters for the reader below: while it stayed open, a read
        // after the last byte would wait instead of reporting the end.
        EXPECT_EQ(w.close(), 0);   // closes fds[1]
    }
    POSIXIOHandle r(fds[0], false);
    EXPECT_EQ(r.size(), -1);
    // "two" has no newline and is returned once the pipe reports its end.
    EXPECT_EQ(pieces(&r, 64), "one\n|two");
    EXPECT_EQ(r.tell(), 7);
    EXPECT_EQ(r.dup(), nullptr);   // a pipe cannot be reopened independently
    char c;
    EXPECT_LT(r.write(&c, 1), 0);
    EXPECT_EQ(r.error(), EBADF);

    // Not owning the descriptor leaves it open.
    int fd = ::dup(1);
    { POSIXIOHandle out(fd, true, false); }
    // F_GETFD gives the descriptor's flags, which are 0 after ::dup, and -1 if the descriptor had
    // been closed.
    EXPECT_EQ(fcntl(fd, F_GETFD), 0);
    ::close(fd);
}

TEST(IOHandle, SeekAndDupAreIndependent) {
    TempDir dir;
    std::string path = dir.file("s");
    std::string data;
    // The letter follows from the position (i % 26), and 400000 bytes exceed the 128 KiB buffer
    // several times.
    for (int i = 0; i < 400000; ++i) data += (char)('a' + i % 26);
    writeFile(path, data);
    std::unique_ptr<IOHandle> h(IOHandle::create(path.c_str(), "r"));
    char buf[16];
    EXPECT_EQ(h->read(buf, 10), 10);
    std::unique_ptr<IOHandle> d(h->dup());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->tell(), 10);   // starts where its origin stood
    EXPECT_EQ(d->seek(399990, 0), 399990);
    // Ten bytes remain after 399990, so a request for 16 is cut short to 10.
    EXPECT_EQ(d->read(buf, 16), 10);
    EXPECT_EQ(h->tell(), 10);
    EXPECT_EQ(h->read(buf, 1), 1);
    EXPECT_EQ(buf[0], data[10]);
    // Eleven bytes have been read by now, so going back 5 leads to 6.
    EXPECT_EQ(h->seek(-5, 1), 6);   // inside the buffer
    EXPECT_EQ(h->read(buf, 1), 1);
    EXPECT_EQ(buf[0], data[6]);
    EXPECT_EQ(h->seek(70000, 0), 70000);
    EXPECT_EQ(h->read(buf, 1), 1);
    EXPECT_EQ(buf[0], data[70000]);
    EXPECT_EQ(h->seek(-1, 0), -1);
    EXPECT_EQ(h->error(), EINVAL);
    // After a read larger than the buffer, a seek back must not land in stale buffered bytes.
    std::vector<char> big(300000);
    EXPECT_EQ(h->seek(0, 0), 0);
    EXPECT_EQ(h->read(big.data(), 10), 10);
    // The first 10 bytes filled the buffer from the file's start; this read goes far past it, so
    // the old contents no longer match the position.
    EXPECT_EQ(h->read(big.data(), 300000), 300000);
    EXPECT_EQ(std::string(big.data(), 300000), data.substr(10, 300000));
    EXPECT_EQ(h->seek(200000, 0), 200000);
    EXPECT_EQ(h->read(buf, 1), 1);
    EXPECT_EQ(buf[0], data[200000]);
    std::unique_ptr<IOHandle> other(h->open(path.c_str(), "r"));
    ASSERT_TRUE(other);
    // open() on a handle gives a new one of the same kind, starting at 0 whatever the position of
    // h.
    EXPECT_NE(dynamic_cast<POSIXIOHandle*>(other.get()), nullptr);
    EXPECT_EQ(other->tell(), 0);

    // A dup over a descriptor the caller opened.
    int fd = ::open(path.c_str(), O_RDONLY);
    POSIXIOHandle byFd(fd, false);
    std::unique_ptr<IOHandle> d2(byFd.dup());
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2->read(buf, 3), 3);
    // Descriptors made by ::dup share one file offset. The handles must not, so byFd still stands
    // at 0 after the dup has read 3 bytes.
    EXPECT_EQ(byFd.tell(), 0);
}

TEST(IOHandle, CopyFromPlain) {
    std::string src;
    for (int i = 0; i < 5000; ++i) src += (char)(i * 7);
    MemoryIOHandle in(src);
    MallocIOHandle out;
    BlockMap map;
    // The range is half-open: 100 up to but not including 3100 gives 3000 bytes. A plain source
    // leaves the block map empty.
    EXPECT_EQ(out.copyFrom(&in, 100, 3100, &map), 0);
    EXPECT_EQ(out.str(), src.substr(100, 3000));
    EXPECT_TRUE(map.empty());
    // The result tells which side failed: -1 for bad arguments such as an end before the start or
    // a null source, -2 for the source, -3 for the destination.
    EXPECT_EQ(out.copyFrom(&in, 10, 5, &map), -1);
    EXPECT_EQ(out.error(), EINVAL);
    EXPECT_EQ(out.copyFrom(nullptr, 0, 5, nullptr), -1);
    // The source has 5000 bytes, so only the first 1000 of the requested 2000 exist.
    EXPECT_EQ(out.copyFrom(&in, 4000, 6000, nullptr), -2);   // the source ends early
    MemoryIOHandle readOnly(src);
    EXPECT_EQ(readOnly.copyFrom(&in, 0, 10, nullptr), -3);
    if (access("/dev/full", W_OK) == 0) {
        std::unique_ptr<IOHandle> full(IOHandle::create("/dev/full", "w"));
        EXPECT_EQ(full->copyFrom(&in, 0, 5000, nullptr), 0);   // buffered: the loss shows at close
        EXPECT_LT(full->close(), 0);
    }
}

TEST(IOHandle, MmapHandle) {
    TempDir dir;
    std::string path = dir.file("m");
    writeFile(path, "abcdef\nghij");
    std::string url = "mmap://" + path;
    std::unique_ptr<IOHandle> h(IOHandle::create(url.c_str(), "r"));
    ASSERT_TRUE(h);
    EXPECT_NE(dynamic_cast<MmapIOHandle*>(h.get()), nullptr);
    EXPECT_EQ(h->size(), 11);
    EXPECT_GT(h->mtime(), 0);
    EXPECT_EQ(getFileSize(url.c_str()), 11);
    char buf[16];
    EXPECT_EQ(h->read(buf, 3), 3);
    std::unique_ptr<IOHandle> d(h->dup());
    ASSERT_TRUE(d);
    EXPECT_EQ(h->close(), 0);
    h.reset();   // the dup keeps the mapping alive
    EXPECT_EQ(d->tell(), 3);
    EXPECT_EQ(pieces(d.get(), 16), "def\n|ghij");
    // The dup stands at 11, the end, after pieces(); 11 - 4 = 7 is the start of "ghij".
    EXPECT_EQ(d->seek(-4, 1), 7);
    EXPECT_EQ(d->read(buf, 16), 4);
    EXPECT_EQ(d->seek(12, 0), -1);
    EXPECT_LT(d->write("x", 1), 0);

    errno = 0;
    EXPECT_EQ(IOHandle::create(url.c_str(), "w"), nullptr);   // read-only
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(IOHandle::create(("mmap://" + dir.file("none")).c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // mmap() rejects a length of 0, so an empty file needs handling of its own to open as a valid
    // handle of size 0.
    writeFile(dir.file("empty"), "");
    std::unique_ptr<IOHandle> e(IOHandle::create(("mmap://" + dir.file("empty")).c_str(), "r"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size(), 0);
    EXPECT_EQ(e->read(buf, 1), 0);
}

TEST(IOHandle, MmapLargeReadsKeepTheBytes) {
    // Large reads let go of the mapped pages they copied (of a file larger than the 2 MiB blocks they go by):
    // reading again, through the handle, a dup or the mapping itself, must still give the file's bytes.
    TempDir dir;
    std::string path = dir.file("big");
    // One full 2 MiB block and a tail of 300001 bytes, so the file ends neither on a block nor on
    // a page boundary.
    std::string text((2 << 20) + 300001, '\0');
    // The i / 4096 term takes part in the shift between pages: each page is the previous one moved
    // by 21 letters, so bytes from a neighbouring page would not match.
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('A' + (i * 7 + i / 4096) % 26);
    writeFile(path, text);
    std::unique_ptr<IOHandle> h(IOHandle::create(("mmap://" + path).c_str(), "r"));
    ASSERT_TRUE(h);
    std::unique_ptr<IOHandle> d(h->dup());
    std::string buf(200000, '\0');
    // The offsets mix page-aligned and unaligned starts with one just inside the second block. The
    // repeated 5 reads pages that an earlier read may have released.
    for (int64_t at : {int64_t(5), int64_t(4096), int64_t(100001), int64_t(2 << 20) + 3, int64_t(5)}) {
        ASSERT_EQ(h->seek(at, 0), at);
        const int64_t want = std::min<int64_t>(200000, int64_t(text.size()) - at);
        ASSERT_EQ(h->read(buf.data(), 200000), want);
        EXPECT_EQ(buf.compare(0, size_t(want), text, size_t(at), size_t(want)), 0) << "at " << at;
    }
    // d was created before the large reads, so looking at its mapping checks that releasing pages
    // through h did no harm to it.
    const auto* m = dynamic_cast<MmapIOHandle*>(d.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->data(), m->length()), text);
    // Direct access through data() does not move the position, so d still reads from 0.
    EXPECT_EQ(d->read(buf.data(), 70000), 70000);
    EXPECT_EQ(buf.compare(0, 70000, text, 0, 70000), 0);
}

// Resident bytes of the mapping of path in this process (/proc/self/smaps), -1 when unknown.
static int64_t mappedResidentKb(const std::string& path) {
    FILE* f = fopen("/proc/self/smaps", "r");
    if (!f) return -1;
    char line[4096];
    // In smaps a mapping's header line ends with its path and its fields follow. The flag
    // remembers that the header was seen, so the next Rss line belongs to this file.
    bool in = false;
    int64_t kb = -1;
    while (fgets(line, sizeof line, f)) {
        std::string l(line);
        // fgets keeps the newline, which would spoil the comparison with the end of the line.
        if (!l.empty() && l.back() == '\n') l.pop_back();
        if (l.size() >= path.size() && l.compare(l.size() - path.size(), path.size(), path) == 0) in = true;
        else if (in && l.compare(0, 4, "Rss:") == 0) {
            // strtoll skips the padding before the number and stops at the unit, so the result is
            // in kB, as smaps prints it.
            kb = strtoll(l.c_str() + 4, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return kb;
}

TEST(IOHandle, MmapWalkDoesNotKeepTheFileResident) {
    // Walking a file through the mapping in small or large reads (reference pieces, contigs) leaves only the
    // last few blocks mapped, whatever the size of the page-cache folios behind them.
    TempDir dir;
    const std::string path = dir.file("walk");
    std::string text(8 << 20, '\0');
    // The shifted product modulo 5 picks one of the five characters, so the text has no simple
    // period that could hide a misplaced block.
    for (size_t i = 0; i < text.size(); ++i) text[i] = "ACGT\n"[(i * 2654435761u >> 7) % 5];
    writeFile(path, text);
    // The steps run from just under a 4096-byte page to 1 MiB, and the middle ones are no multiple
    // of a page, so reads begin at changing offsets.
    for (int64_t step : {int64_t(4000), int64_t(16657), int64_t(66661), int64_t(1 << 20)}) {
        std::unique_ptr<IOHandle> h(IOHandle::create(("mmap://" + path).c_str(), "r"));
        ASSERT_TRUE(h);
        std::string buf(size_t(step), '\0'), back;
        for (int64_t n; (n = h->read(buf.data(), step)) > 0;) back.append(buf, 0, size_t(n));
        // Comparing to a bool keeps a failure message short instead of printing two 8 MiB strings.
        EXPECT_EQ(back == text, true) << "step " << step;
        // Measured while h is still open, since the mapping has to exist to be listed.
        const int64_t kb = mappedResidentKb(path);
        if (kb < 0) GTEST_SKIP() << "no /proc/self/smaps";
        // The limit is 4224 kB against a file of 8192 kB, so a walk that left the whole file
        // mapped in would fail.
        EXPECT_LE(kb, 4096 + 128) << "step " << step;
    }
}

TEST(IOHandle, ClosingAStandardDescriptorKeepsItsSlot) {
    // Route stdout into a pipe for the duration, then restore it.
    fflush(stdout);
    // Keeps the real stdout reachable under another number while descriptor 1 is redirected.
    int saved = ::dup(1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Descriptor 1 becomes the pipe's write end. The original fds[1] is closed next, so that
    // closing the handle on 1 leaves no writer and the read loop below can end.
    ASSERT_EQ(dup2(fds[1], 1), 1);
    ::close(fds[1]);
    {
        POSIXIOHandle out(1, true);
        EXPECT_EQ(out.puts("to stdout\n"), 10);
        EXPECT_EQ(out.close(), 0);
    }
    struct stat onOne, null;
    // If slot 1 were free, the next open() in the process could receive it, and later output to
    // stdout would land in that file.
    ASSERT_EQ(fstat(1, &onOne), 0);   // still open...
    ASSERT_EQ(stat("/dev/null", &null), 0);
    // st_rdev identifies the device behind a special file, so equal values mean that descriptor 1
    // now refers to the null device.
    EXPECT_EQ(onOne.st_rdev, null.st_rdev);   // ...on /dev/null
    std::string got;
    char buf[64];
    for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, r);   // EOF: the pipe was closed
    EXPECT_EQ(got, "to stdout\n");
    ::close(fds[0]);
    dup2(saved, 1);
    ::close(saved);
}

TEST(IOHandle, BaseDefaultsAndReadErrors) {
    PlainReader p("0123456789abcdef");
    EXPECT_EQ(p.seek(3, 0), -1);
    EXPECT_EQ(p.error(), EINVAL);
    // PlainReader counts its position privately, but the base class cannot see it and reports -1
    // for unknown.
    EXPECT_EQ(p.tell(), -1);
    EXPECT_EQ(p.size(), -1);
    EXPECT_EQ(p.mtime(), -1);
    EXPECT_EQ(p.writeOffset(), -1);
    EXPECT_EQ(p.dup(), nullptr);
    EXPECT_EQ(p.open("/nonexistent/x", "r"), nullptr);
    EXPECT_EQ(p.flush(), 0);
    // A source that can neither seek nor tell cannot be placed at the range.
    MallocIOHandle out;
    EXPECT_EQ(out.copyFrom(&p, 0, 10, nullptr), -2);
    // A pipe cannot seek but tells: copyFrom needs no seek when it already stands at the range's start.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Sixteen bytes fit into the pipe's own buffer, so the write returns although nobody is
    // reading yet.
    ASSERT_EQ(::write(fds[1], "0123456789abcdef", 16), 16);
    ::close(fds[1]);
    POSIXIOHandle piped(fds[0], false);
    EXPECT_EQ(out.copyFrom(&piped, 0, 10, nullptr), 0);
    EXPECT_EQ(out.str(), "0123456789");
    // The source stands at 10 and has to skip "ab" to reach 12; the range 12 to 14 is then "cd",
    // appended to what out already holds.
    EXPECT_EQ(out.copyFrom(&piped, 12, 14, nullptr), 0);   // within what it has buffered
    EXPECT_EQ(out.str(), "0123456789cd");
    EXPECT_EQ(p.close(), 0);
    EXPECT_EQ(p.close(), 0);

    // A descriptor on which read() fails (a directory): every read path reports it.
    TempDir dir;
    // Opening a directory read-only succeeds, which gives a valid descriptor whose read() fails
    // with EISDIR.
    int fd = ::open(dir.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    POSIXIOHandle h(fd, false);
    char buf[8];
    errno = 0;
    EXPECT_EQ(h.read(buf, sizeof buf), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(h.error(), EISDIR);
    EXPECT_STREQ(h.strerror(), "Is a directory");
    // The result must be negative: a 0 would make the failed read look like an empty file.
    EXPECT_LT(h.read_until(buf, sizeof buf, '\n'), 0);
    char* line = nullptr;
    size_t cap = 0;
    EXPECT_LT(h.getline(&line, &cap), 0);
    // getline may or may not have allocated before failing; free() accepts the null pointer as
    // well.
    free(line);
}
