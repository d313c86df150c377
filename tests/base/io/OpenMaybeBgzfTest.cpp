/*
 * Checks how openMaybeBgzf picks a stream for a file. Inputs are made with the real bgzip and gzip
 * tools and must read back as the original text; an output with a ".gz" name is written through
 * the handle, tested with bgzip where that is installed, and read back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/io/IOHandle.h"
#include "support/TestSupport.h"

namespace {

std::string readToEnd(IOHandle* h) {
    std::string out;
    char buf[4096];
    int64_t n;
    while ((n = h->read(buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    // The loop also stops on a negative result, so this tells a read error from the end of the
    // data.
    EXPECT_EQ(n, 0) << h->strerror();
    return out;
}

}  // namespace

// ".gz" inputs are read whatever their gzip flavour: BGZF through the block reader, plain (also multi-member)
// gzip sequentially; other names are read as they are.
TEST(OpenMaybeBgzf, ReadsBgzfPlainGzipAndPlainFiles) {
    SKIP_WITHOUT_TOOL("bgzip");
    testsupport::TempDir dir;
    std::string text;
    // This comes to 82778 bytes, more than the 64 KiB one BGZF block can hold.
    for (int i = 0; i < 5000; ++i) text += "chr1\t" + std::to_string(i * 10) + "\t" + std::to_string(i * 10 + 5) + "\n";
    testsupport::writeFile(dir.file("a.bed"), text);
    ASSERT_EQ(testsupport::runCommand("bgzip -c " + dir.file("a.bed") + " > " + dir.file("b.bed.gz")), 0);
    ASSERT_EQ(testsupport::runCommand("gzip -c " + dir.file("a.bed") + " > " + dir.file("p.bed.gz") + " && gzip -c " +
                                      dir.file("a.bed") + " >> " + dir.file("p.bed.gz")),
              0);
    for (const char* name : {"a.bed", "b.bed.gz"}) {
        std::unique_ptr<IOHandle> h(openMaybeBgzf(dir.file(name).c_str(), "r"));
        ASSERT_TRUE(h) << name;
        EXPECT_EQ(readToEnd(h.get()), text) << name;
    }
    std::unique_ptr<IOHandle> p(openMaybeBgzf(dir.file("p.bed.gz").c_str(), "r"));
    ASSERT_TRUE(p);
    // The file holds two gzip members, so a reader that stopped after the first would return the
    // text only once.
    EXPECT_EQ(readToEnd(p.get()), text + text);
    EXPECT_EQ(openMaybeBgzf(dir.file("missing.gz").c_str(), "r"), nullptr);
}

TEST(OpenMaybeBgzf, WritesBgzfForGzNames) {
    testsupport::TempDir dir;
    std::string path = dir.file("out.vcf.gz");
    {
        std::unique_ptr<IOHandle> h(openMaybeBgzf(path.c_str(), "w"));
        ASSERT_TRUE(h);
        ASSERT_EQ(h->write("hello\n", 6), 6);
        // Closed before the file is tested and reopened, so that buffered data has been written.
        ASSERT_EQ(h->close(), 0);
    }
    if (testsupport::haveTool("bgzip")) EXPECT_EQ(testsupport::runCommand("bgzip -t " + path), 0);
    std::unique_ptr<IOHandle> r(openMaybeBgzf(path.c_str(), "r"));
    ASSERT_TRUE(r);
    EXPECT_EQ(readToEnd(r.get()), "hello\n");
}
