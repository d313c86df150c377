/*
 * Exercises GzipHandle as a layer over another IOHandle: text is compressed into memory or a file,
 * then read back through the class itself or the gzip tool. The two helpers do the round trip,
 * gzipCompress with a MallocIOHandle as sink and inflateAll with a MemoryIOHandle as source. A
 * handle works in one direction, and the gzip stream is complete only after close() or
 * destruction. Damaged input has to end in a negative result, never in a plain 0 that would look
 * like the end of the data.
 */
#include "base/io/GzipHandle.h"
#include "base/io/IOHandle.h"
#include "base/io/MemoryIOHandle.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <unistd.h>

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Text with long runs and noise, several times the 16 KiB buffers.
std::string gzipSampleText(size_t lines) {
    // The fixed seed gives the same text on each call, so tests can compare sizes and contents
    // between calls.
    std::mt19937 rng(7);
    std::string s;
    for (size_t i = 0; i < lines; ++i) {
        s += "line " + std::to_string(i) + "\t";
        for (int k = 0; k < 20; ++k) s += (char)('A' + rng() % 4);
        s += '\n';
    }
    return s;
}

std::string gzipCompress(const std::string& text, int level = -1) {
    auto* sink = new MallocIOHandle();
    GzipHandle gz(sink, level);
    EXPECT_EQ(gz.write(text.data(), (int64_t)text.size()), (int64_t)text.size());
    EXPECT_EQ(gz.flush(), 0);
    EXPECT_EQ(gz.close(), 0);
    // The result is copied out after close(), when the trailer has been written, and before gz is
    // destroyed at the end of the scope.
    return sink->str();
}

// Reads everything; *status gets the last read's result (0 at a clean end, negative on error).
std::string inflateAll(const std::string& gz, int64_t* status, std::string* message = nullptr) {
    GzipHandle h(new MemoryIOHandle(gz.data(), gz.size()));
    std::string out;
    // The buffer is smaller than most samples, so a sample is read in several calls and the
    // decoder has to carry its state between them.
    char buf[5000];
    int64_t r;
    while ((r = h.read(buf, sizeof buf)) > 0) out.append(buf, r);
    *status = r;
    // The message is taken while h still exists and after the failing read, so it describes that
    // failure.
    if (message) *message = h.strerror();
    return out;
}

}  // namespace

TEST(GzipHandle, WritesGzipThatGzipReads) {
    if (!testsupport::haveTool("gzip")) GTEST_SKIP() << "gzip not installed";
    TempDir dir;
    std::string text = gzipSampleText(20000);
    std::string path = dir.file("out.gz");
    {
        GzipHandle gz(IOHandle::create(path.c_str(), "w"), 6);
        // Writes of 1000 bytes cut lines at arbitrary places; the last piece is whatever remains.
        for (size_t i = 0; i < text.size(); i += 1000) {
            size_t k = std::min<size_t>(1000, text.size() - i);
            ASSERT_EQ(gz.write(text.data() + i, (int64_t)k), (int64_t)k);
        }
        // tell() counts the uncompressed bytes handed in, not the compressed bytes that reached
        // the file.
        EXPECT_EQ(gz.tell(), (int64_t)text.size());
        EXPECT_EQ(gz.close(), 0);
    }
    std::string out;
    ASSERT_EQ(runCommand("gzip -dc " + path, &out), 0);
    EXPECT_EQ(out, text);

    // And back through our own reader, line by line, checking positions.
    GzipHandle r(IOHandle::create(path.c_str(), "r"));
    char line[256];
    int64_t n, total = 0, lines = 0;
    while ((n = r.read_until(line, sizeof line, '\n')) > 0) {
        ASSERT_EQ(line[n - 1], '\n');
        total += n;
        ++lines;
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(lines, 20000);
    EXPECT_EQ(r.tell(), total);
    // Even a seek to the start is refused on a compressed stream. The handle can still be closed
    // without an error afterwards.
    EXPECT_EQ(r.seek(0, 0), -1);
    EXPECT_EQ(r.error(), EINVAL);
    EXPECT_EQ(r.close(), 0);
}

TEST(GzipHandle, ReadsEveryMemberAndOutsideTools) {
    TempDir dir;
    std::string a = gzipSampleText(3000), b = "second member without newline", c = gzipSampleText(10);
    // The third member holds no data. A reader that took its zero bytes for the end of input would
    // lose c, which is compressed at another level.
    std::string multi = gzipCompress(a) + gzipCompress(b) + gzipCompress("") + gzipCompress(c, 1);
    int64_t status;
    EXPECT_EQ(inflateAll(multi, &status), a + b + c);
    EXPECT_EQ(status, 0);

    // Lines that span two members come out whole.
    std::string joined = gzipCompress("ab") + gzipCompress("c\nd");
    GzipHandle h(new MemoryIOHandle(joined.data(), joined.size()));
    char buf[16];
    // The first member ends after "ab" with no delimiter, so read_until has to go on into the
    // second one for "c\n". The remaining "d" is returned as a last line of 1 byte.
    EXPECT_EQ(h.read_until(buf, sizeof buf, '\n'), 4);
    EXPECT_EQ(std::string(buf, 4), "abc\n");
    EXPECT_EQ(h.read_until(buf, sizeof buf, '\n'), 1);
    EXPECT_EQ(h.read_until(buf, sizeof buf, '\n'), 0);

    // bgzip output is multi-member gzip with an empty last block; gzip output of concatenated files too.
    if (testsupport::haveTool("bgzip") && testsupport::haveTool("gzip")) {
        std::string plain = dir.file("p.txt");
        writeFile(plain, a + c);
        ASSERT_EQ(runCommand("bgzip -c " + plain + " > " + plain + ".bgz"), 0);
        // Two gzip runs into one file give two members with the same text, so the expected result
        // is the text twice.
        ASSERT_EQ(runCommand("(gzip -c " + plain + "; gzip -9c " + plain + ") > " + plain + ".gz"), 0);
        std::string got = inflateAll(readFile(plain + ".bgz"), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(got, a + c);
        got = inflateAll(readFile(plain + ".gz"), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(got, a + c + a + c);
    }
}

TEST(GzipHandle, BadInputIsAnErrorNeverAShortRead) {
    std::string text = gzipSampleText(2000);
    std::string gz = gzipCompress(text);
    struct Case {
        const char* name;
        std::string data;
        const char* message;   // part of strerror()
    };
    std::string badCrc = gz;
    // The last 8 bytes of a member are the CRC-32 and then the uncompressed length, both
    // little-endian. Size - 8 is thus the first CRC byte, and size - 1 the top byte of the length.
    badCrc[badCrc.size() - 8] ^= 0x5a;   // the CRC-32 of the trailer
    std::string badLength = gz;
    badLength[badLength.size() - 1] ^= 0x01;
    std::string badDeflate = gz;
    // A gzip header without optional fields takes 10 bytes, so bytes 20 to 39 lie in the deflate
    // data and the header still passes.
    for (size_t i = 20; i < 40; ++i) badDeflate[i] = (char)0xff;
    const Case cases[] = {
        {"not gzip", "plain text\nmore\n", "not in gzip format"},
        {"empty", "", "not in gzip format"},
        {"zlib not gzip", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8), "not in gzip format"},
        {"truncated in data", gz.substr(0, gz.size() / 2), "truncated"},
        {"truncated trailer", gz.substr(0, gz.size() - 3), "truncated"},
        {"truncated header", gz.substr(0, 5), "truncated"},
        {"bad crc", badCrc, "incorrect data check"},
        {"bad length", badLength, "incorrect length check"},
        {"bad deflate data", badDeflate, "corrupt gzip data"},
        {"trailing garbage", gz + "junk", "trailing garbage"},
        {"zeros then garbage", gz + std::string(4, '\0') + "x", "trailing garbage"},
    };
    for (const Case& c : cases) {
        int64_t status;
        std::string message;
        // The decoded text is ignored, since good bytes may come out before the damage is met.
        // What counts is that the final read is negative and the message names the cause.
        inflateAll(c.data, &status, &message);
        EXPECT_LT(status, 0) << c.name;
        EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
    }
    // Zero padding after the last member is accepted, as gzip does.
    int64_t status;
    EXPECT_EQ(inflateAll(gz + std::string(100, '\0'), &status), text);
    EXPECT_EQ(status, 0);

    GzipHandle h(new MemoryIOHandle("not gzip", 8));
    char buf[8];
    EXPECT_LT(h.read(buf, 8), 0);
    EXPECT_EQ(h.error(), EIO);
    EXPECT_LT(h.read(buf, 8), 0);   // stays failed
    // close() reports the failure too, so a caller that checks only the close still learns of it.
    EXPECT_LT(h.close(), 0);
}

TEST(GzipHandle, WriteFailuresAndModes) {
    if (access("/dev/full", W_OK) == 0) {
        GzipHandle gz(IOHandle::create("/dev/full", "w"));
        EXPECT_EQ(gz.puts("hello"), 5);   // still inside the deflate buffers
        // Closing pushes the compressed bytes to the device, which is where the full disk first
        // shows.
        EXPECT_LT(gz.close(), 0);
        EXPECT_EQ(gz.error(), ENOSPC);
    }
    {
        GzipHandle gz(new MallocIOHandle(), 42);
        // A constructor cannot return a status, so the invalid level 42 is reported by the first
        // write.
        EXPECT_LT(gz.write("x", 1), 0);
        EXPECT_EQ(gz.error(), EINVAL);
    }
    {
        // The first operation fixes the direction.
        std::string gzText = gzipCompress("abc");
        GzipHandle gz(new MemoryIOHandle(gzText.data(), gzText.size()));
        char c;
        EXPECT_EQ(gz.read(&c, 1), 1);
        EXPECT_LT(gz.write("x", 1), 0);
        EXPECT_EQ(gz.error(), EBADF);
    }
    // Level 0 stores, level 9 compresses; both read back.
    std::string text = gzipSampleText(3000);
    std::string stored = gzipCompress(text, 0), best = gzipCompress(text, 9);
    // Level 0 keeps the bytes as they are and adds the header, block headers and trailer, so the
    // result must be larger than the text.
    EXPECT_GT(stored.size(), text.size());
    // The random letters take four values, about 2 bits each, which leaves level 9 ample room to
    // get below half.
    EXPECT_LT(best.size(), text.size() / 2);
    int64_t status;
    EXPECT_EQ(inflateAll(stored, &status), text);
    EXPECT_EQ(inflateAll(best, &status), text);

    // An unused writer still leaves a valid empty gzip file.
    TempDir dir;
    std::string path = dir.file("empty.gz");
    { GzipHandle gz(IOHandle::create(path.c_str(), "w")); }
    // Neither write() nor close() was called on that handle, so its destructor alone had to
    // produce the complete member.
    EXPECT_EQ(inflateAll(readFile(path), &status), "");
    EXPECT_EQ(status, 0);

    // open() gives another gzip layer over the same inner kind.
    GzipHandle proto(IOHandle::create(path.c_str(), "r"));
    std::unique_ptr<IOHandle> w(proto.open(dir.file("other.gz").c_str(), "w"));
    // The cast gives null both for a failed open and for a handle of another type, so one check
    // covers the two.
    ASSERT_TRUE(dynamic_cast<GzipHandle*>(w.get()));
    EXPECT_EQ(w->puts("other\n"), 6);
    EXPECT_EQ(w->close(), 0);
    EXPECT_EQ(inflateAll(readFile(dir.file("other.gz")), &status), "other\n");
}
