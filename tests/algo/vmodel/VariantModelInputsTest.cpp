/*
 * Checks the window arithmetic, event loading and record writing of VariantModelInputs, and the
 * round trip of model files. The main test writes two VCFs, reads them through a primary and a
 * secondary cache, sets one window and passes the events found back through write. The padded
 * window decides what is loaded and the plain window what is written, so the output holds fewer
 * records than getEvents returned. Both caches are set to the contig, and the writer is opened,
 * given its header and begun on that contig, before the first event is loaded or written.
 */
#include "algo/vmodel/VariantModelInputs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/vmodel/VariantGetter.h"
#include "base/io/IOHandle.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFIndexer.h"
#include "readdata/variant/VCFWriter.h"
#include "support/TestSupport.h"

using testsupport::TempDir;

namespace {

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=100000>\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tN\tT\n";

// Single-base records at the given 1-based positions, indexed.
std::string writeVcf(const TempDir& dir, const std::string& name, const std::vector<int>& positions) {
    std::string text = kHeader;
    // DP repeats POS, so an output line shows which input record it came from.
    for (int p : positions) text += "chr1\t" + std::to_string(p) + "\t.\tA\tC\t50\tPASS\tDP=" + std::to_string(p) +
                                    "\tGT:AD\t0/0:5,0\t0/1:3,4\n";
    const std::string path = dir.file(name);
    testsupport::writeFile(path, text);
    VCFIndexer("test").indexVcf(path.c_str(), nullptr);
    return path;
}

// Event positions are 0-based: a record with POS 999 appears here as 998.
std::vector<int> starts(const std::vector<const VCFCache::Event*>& events) {
    std::vector<int> out;
    for (const VCFCache::Event* e : events) out.push_back(e->pos);
    return out;
}

TEST(VariantModelInputs, PaddedWindow) {
    struct Case {
        Locus start, end;
        int padding;
        Locus lo, hi;
    };
    // The lower bound stops at 0, as 30 with padding 50 shows. A negative padding shrinks the
    // window, and the result may be inverted: 0..5 with -10 gives lo 10 and hi 0, because 5 - 10
    // is raised to 0.
    const Case cases[] = {
        {30, 100, 50, 0, 150},  {100, 200, -10, 110, 190}, {100, 200, 0, 100, 200},
        {50, 100, 50, 0, 150},  {0, 5, -10, 10, 0},        {1000, 2000, 7, 993, 2007},
    };
    for (const Case& c : cases) {
        // No case expects 1, so a bound that paddedWindow leaves unset fails the check.
        Locus lo = 1, hi = 1;
        VariantModelInputs::paddedWindow(c.start, c.end, c.padding, lo, hi);
        EXPECT_EQ(lo, c.lo) << c.start << " " << c.end << " " << c.padding;
        EXPECT_EQ(hi, c.hi) << c.start << " " << c.end << " " << c.padding;
    }
}

TEST(VariantModelInputs, LoadsThePaddedWindowAndWritesOnlyItsOwnRecords) {
    TempDir dir;
    const std::string calls = writeVcf(dir, "calls.vcf", {950, 999, 1000, 1500, 2000, 2001, 2040, 2060});
    const std::string truth = writeVcf(dir, "truth.vcf", {1000, 2001});
    VCFCache primary(calls), secondary(truth);
    VCFHeader header;
    ASSERT_TRUE(primary.readHeader(header));
    primary.setContig("chr1");
    secondary.setContig("chr1");

    VCFWriter writer("test");
    const std::string out = dir.file("out.vcf");
    writer.open(out);
    writer.writeHeader(header);
    writer.beginContig("chr1");

    VariantModelInputs inputs;
    inputs.padding = 50;
    inputs.entries.push_back({&header, &primary, &secondary, &writer, 1.0});
    inputs.entries.push_back({&header, &primary, nullptr, nullptr, 2.0});
    inputs.setWindow(1000, 2000);
    EXPECT_EQ(inputs.windowStart, 1000u);
    EXPECT_EQ(inputs.windowEnd, 2000u);

    std::vector<const VCFCache::Event*> events;
    ASSERT_TRUE(inputs.getEvents(0, events, false));
    // Padding 50 loads [950, 2050). POS 950 is 949 in 0-based terms and falls just before it; POS
    // 2060 is 2059 and falls after it.
    EXPECT_EQ(starts(events), (std::vector<int>{998, 999, 1499, 1999, 2000, 2039}));
    events.clear();
    ASSERT_TRUE(inputs.getEvents(0, events, true));
    EXPECT_EQ(starts(events), (std::vector<int>{999, 2000}));
    // The null pointer is a marker: the refused call, on an entry without a secondary cache, must
    // leave the two events and this third element in place.
    events.push_back(nullptr);
    EXPECT_FALSE(inputs.getEvents(1, events, true));
    EXPECT_EQ(events.size(), 3u);

    // The window [1000, 2000) owns the records starting at 1000..1999 (0-based: POS 1001..2000), whatever the
    // padding.
    events.clear();
    inputs.getEvents(0, events, false);
    VariantContext ctx;
    for (const VCFCache::Event* e : events) {
        VariantGetter g(*e, header, ctx);
        // The result is true for events outside the window too; leaving a record out is not an
        // error.
        EXPECT_TRUE(inputs.write(0, ctx));
        EXPECT_TRUE(inputs.write(1, ctx));  // an input that is only read
    }
    VCFWriter::Result result;
    writer.endContig(result);
    delete result.ci;
    result.ci = nullptr;
    writer.close();

    std::string text;
    ASSERT_EQ(testsupport::runCommand("grep -v '^#' " + out + " | cut -f 2,8,10,11", &text), 0);
    EXPECT_EQ(text, "1500\tDP=1500\t0/0:5,0\t0/1:3,4\n"
                    "2000\tDP=2000\t0/0:5,0\t0/1:3,4\n");
    if (testsupport::haveTool("bcftools")) EXPECT_EQ(testsupport::runCommand("bcftools view -H " + out + " >/dev/null"), 0);

    // An output in error reports it.
    VCFWriter broken("test");
    // Writes to /dev/full fail for lack of space, so flushing the 131072 bytes below puts the
    // output in error before write is tried.
    broken.open("/dev/full");
    inputs.entries[0].output = &broken;
    // This is POS 1500, which lies inside the window, so write has to use the output and cannot
    // return early for a record it would leave out.
    VariantGetter g(*events[2], header, ctx);
    std::string big(1 << 17, 'x');
    broken.getOutput()->write(big.data(), (int64_t)big.size());
    broken.getOutput()->flush();
    EXPECT_FALSE(inputs.write(0, ctx));
}

TEST(VariantModelInputs, ModelFilesRoundTrip) {
    TempDir dir;
    const std::string path = dir.file("m.model");
    ASSERT_TRUE(writeModelFile(path, "#TessarinModelID=abc", "{\"k\":1}"));
    std::string header = "#kept\n", model;
    ASSERT_TRUE(readModelFile(path, header, model));
    // The header text read is appended to what the string already held, with its line end
    // restored.
    EXPECT_EQ(header, "#kept\n#TessarinModelID=abc\n");
    EXPECT_EQ(model, "{\"k\":1}");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(readModelFile(dir.file("missing.model"), header, model));
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
