/*
 * Checks the VCF record readers from small parsing rules up to threaded merging, using files
 * written into temporary directories. A handle opens one file, a fetch state walks the records of
 * that handle's chunk, an aggregate stream merges several fetch states in order, and an
 * asynchronous stream runs an aggregate on a producer thread. Handles are borrowed by the states
 * and streams built on them, so they have to outlive those. An asynchronous stream gets its source
 * first and is started second, before its first record is taken.
 */
#include "readdata/variant/VcfRecordStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/io/IOHandle.h"
#include "support/TestSupport.h"

using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The order of this list is the sort order of the merge. A name outside it, such as chrUn in the
// tests below, marks lines that the reader has to skip.
std::vector<Contig> makeContigs() {
    return {Contig("chr1", 0, 1000000), Contig("chr2", 0, 1000000), Contig("chr3", 0, 1000000)};
}

// The defaults give a one-base REF and an INFO without END, so such a record has a span of 1.
std::string line(const char* contig, int pos, const char* ref = "A", const char* alt = "G", const char* info = ".") {
    return std::string(contig) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t50\tPASS\t" + info +
           "\n";
}

// Reads every record of one handle's chunk through a fetch state.
std::vector<std::string> readChunk(VcfHandle& h, std::vector<int>* spans = nullptr) {
    std::vector<std::string> out;
    auto state = std::make_shared<VcfHandle::FetchState>(&h);
    // A chunk without usable records gives false here and an empty result, which is no error.
    if (!state->fill()) return out;
    while (state->current) {
        out.emplace_back(state->current->text, state->current->length);
        // The text must be terminated right after its length, since callers use it both as a C
        // string and as a counted one.
        EXPECT_EQ(static_cast<size_t>(state->current->length), strlen(state->current->text));
        if (spans) spans->push_back(state->current->span);
        state->next();
    }
    return out;
}

// The same record pointer goes back into every call and is freed once after the loop, so the
// caller owns whatever it holds when the stream ends.
std::vector<std::string> drain(VcfRecordStream& s) {
    std::vector<std::string> out;
    VcfLineRecord* r = nullptr;
    while (s.next(r)) out.emplace_back(r->text, r->length);
    freeVcfLineRecord(r);
    return out;
}

// Unset, empty, zero, negative, non-numeric or oddly suffixed values fall back to 1 MiB. K, M and
// G scale by 1024 in either case, so 512K is 524288. Results are capped at 1 GiB: 2G would be
// 2147483648, one more than an int32_t holds.
TEST(VcfRecordStream, MaxLenRule) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{nullptr, 1048576}, {"", 1048576},     {"0", 1048576},        {"-5", 1048576},
                 {"abc", 1048576},   {"512K", 524288},  {"3M", 3145728},       {"1g", 1073741824},
                 {"10X", 1048576},   {"4096", 4096},    {"2G", 1073741824},    {"99999999999", 1073741824}};
    for (const Case& c : cases) EXPECT_EQ(parseVcfMaxLen(c.text), c.value) << (c.text ? c.text : "(unset)");
}

// The span is END - POS + 1 when INFO has a usable END, else the length of REF: END=250 at
// position 100 gives 151. END must match as a whole key, so XEND and BLEND leave the REF length of
// 3. A line with too few columns gives -1.
TEST(VcfRecordStream, SpanFromRefOrEnd) {
    struct Case {
        std::string text;
        int32_t span;
    } cases[] = {
        {"chr1\t100\trs1\tACGT\tA\t.\t.\t.\n", 4},
        {"chr1\t100\trs1234567\tA\tG\n", 1},
        {"chr1\t100\t.\tA\t<DEL>\t.\t.\tSVTYPE=DEL;END=250\n", 151},
        {"chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=180\tGT\t0/0\n", 81},
        {"chr1\t100\t.\tACG\tA\t.\t.\tXEND=500;BLEND=7\n", 3},
        {"chr1\t100\t.\tACG\tA\t.\t.\tEND=50\n", 3},  // an END before POS is no span
        {"chr1\t100\t.\n", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vcfLineSpan(c.text.data(), c.text.size(), 100), c.span) << c.text;
    }
}

TEST(VcfRecordStream, FetchStateChunksSkipsAndSpans) {
    TempDir tmp;
    auto contigs = makeContigs();
    std::string l1 = line("chr1", 100, "ACGT", "A");
    std::string l2 = line("chrUn", 150);  // not in the contig list
    std::string l3 = "chrUn\t3\tx\n";     // too few columns, but on an unknown contig: skipped as well
    std::string l4 = line("chr2", 5, "A", "<DEL>", "END=20");
    std::string header = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::string mid = "#a header line inside a chunk\n";
    std::string path = tmp.file("a.vcf");
    writeFile(path, header + l1 + l2 + l3 + mid + l4);

    VcfHandle h("Test", &contigs, path.c_str());
    std::vector<int> spans;
    EXPECT_EQ(readChunk(h, &spans), (std::vector<std::string>{l1, l4}));
    // REF ACGT spans 4 bases; END=20 at position 5 gives 20 - 5 + 1 = 16.
    EXPECT_EQ(spans, (std::vector<int>{4, 16}));
    // Only the two chrUn lines count; the header line inside the chunk does not.
    EXPECT_EQ(h.skippedLines, 2);

    // Chunk ends: a positive end stops before the first line that starts at or after it; 0 means the whole file.
    struct Case {
        // Offsets are bytes into the plain file, header included. An end of -1 also reads to the
        // end of the file. The last case covers just the short chrUn line, so the chunk has bytes
        // but no records.
        int64_t start, end;
        std::vector<std::string> lines;
    } cases[] = {
        {0, static_cast<int64_t>(header.size() + l1.size()), {l1}},
        {0, 0, {l1, l4}},
        {static_cast<int64_t>(header.size() + l1.size()), -1, {l4}},
        {static_cast<int64_t>(header.size() + l1.size() + l2.size()),
         static_cast<int64_t>(header.size() + l1.size() + l2.size() + l3.size()), {}},
    };
    for (const Case& c : cases) {
        // Each case reads through its own clone, so its range and file position start fresh. The
        // range is set and the stream moved to its start before a fetch state reads from it.
        std::unique_ptr<VcfHandle> chunk(h.clone());
        chunk->start = c.start;
        chunk->end = c.end;
        ASSERT_GE(chunk->stream->seek(c.start, 0), 0);
        EXPECT_EQ(readChunk(*chunk), c.lines) << c.start << ".." << c.end;
    }
}

TEST(VcfRecordStream, BgzfInputAndMissingNewline) {
    SKIP_WITHOUT_TOOL("bgzip");
    TempDir tmp;
    auto contigs = makeContigs();
    std::string path = tmp.file("b.vcf");
    std::string text;
    for (int i = 1; i <= 2000; ++i) text += line("chr3", i * 10);
    writeFile(path, text + "chr3\t99999\t.\tA\tT");  // last line without its newline
    // bgzip replaces the plain file with one ending in .gz, hence the changed path below.
    ASSERT_EQ(runCommand("bgzip -f " + path), 0);
    VcfHandle h("Test", &contigs, (path + ".gz").c_str());
    auto lines = readChunk(h);
    ASSERT_EQ(lines.size(), 2001u);
    EXPECT_EQ(lines.back(), "chr3\t99999\t.\tA\tT\n");
}

TEST(VcfRecordStream, CorruptedLinesAndOpenFailure) {
    TempDir tmp;
    auto contigs = makeContigs();
    // The short lines sit on known contigs, which makes them errors; the same shape on an unknown
    // contig is skipped in the test above.
    const char* bad[] = {"no tab at all\n", "chr1\t5\tid\n", "chr2\t7\n"};
    for (const char* b : bad) {
        std::string path = tmp.file("bad.vcf");
        writeFile(path, line("chr1", 1) + b);
        // Built outside the try block: opening the file must succeed, and the error must come from
        // reading past the good first line.
        VcfHandle h("Test", &contigs, path.c_str());
        try {
            readChunk(h);
            ADD_FAILURE() << "no error for " << b;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("Test: " + path + " is corrupted"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(VcfHandle("Test", &contigs, tmp.file("missing.vcf").c_str()), RuntimeError);
}

TEST(VcfRecordStream, LongLines) {
    TempDir tmp;
    auto contigs = makeContigs();
    const int32_t max = vcfMaxLen();
    // A line of exactly max - 1 bytes with its newline fits, alone in its block; the next line waits.
    std::string prefix = "chr1\t10\t.\tA\tC\t.\t.\t";
    std::string fits = prefix + std::string(max - 1 - prefix.size() - 1, 'x') + "\n";
    ASSERT_EQ(fits.size(), static_cast<size_t>(max - 1));
    std::string small = line("chr1", 5);
    std::string longHeader = "##note=" + std::string(max + 10, 'h') + "\n";
    std::string path = tmp.file("long.vcf");
    // The header line is longer than a block and must still be skipped. The last record has a
    // lower position than the one before it, as a single handle returns file order and does not
    // sort.
    writeFile(path, longHeader + small + fits + small);
    {
        VcfHandle h("Test", &contigs, path.c_str());
        auto lines = readChunk(h);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1], fits);
        EXPECT_EQ(h.skippedHeaderLines, 1);
    }
    // One byte more is a line the block cannot hold: an error, never a line cut in two.
    std::string tooLong = prefix + std::string(max - prefix.size(), 'y') + "\n";
    writeFile(path, small + tooLong + small);
    VcfHandle h("Test", &contigs, path.c_str());
    EXPECT_THROW(readChunk(h), RuntimeError);
}

// Several sorted files merged by an aggregate stream, and the same through an asynchronous stream.
struct MergeFixture {
    // Members are destroyed in reverse order, so the handles go before the contig list they point
    // to and before the directory with their files.
    TempDir tmp;
    std::vector<Contig> contigs = makeContigs();
    std::vector<std::unique_ptr<VcfHandle>> handles;
    std::vector<std::string> expected;

    // Lines must already be sorted within one call, because the merge only interleaves files. An
    // empty list gives a file with a header alone.
    void addFile(const std::vector<std::string>& lines) {
        std::string text = "##fileformat=VCFv4.2\n";
        for (const std::string& l : lines) text += l;
        std::string path = tmp.file("in" + std::to_string(handles.size()) + ".vcf");
        writeFile(path, text);
        handles.emplace_back(new VcfHandle("Test", &contigs, path.c_str()));
        expected.insert(expected.end(), lines.begin(), lines.end());
    }
    // The caller owns the result, either in a smart pointer or by passing it to setSource with
    // true. The states read through the fixture's handles, so each test calls this once per
    // fixture.
    AggregateVcfRecordStream* aggregate() {
        std::unique_ptr<AggregateVcfRecordStream> s(new AggregateVcfRecordStream());
        for (auto& h : handles) s->add(std::make_shared<VcfHandle::FetchState>(h.get()));
        return s.release();
    }
    void sortExpected() {
        std::stable_sort(expected.begin(), expected.end(), [&](const std::string& a, const std::string& b) {
            // The tab in the comparison makes the contig name match as a whole. Each line's contig
            // must be in the list, since nothing else ends the search.
            auto key = [&](const std::string& s) {
                int c = 0;
                while (s.compare(0, strlen(contigs[c].name) + 1, std::string(contigs[c].name) + "\t") != 0) ++c;
                return std::make_pair(c, atoi(s.c_str() + s.find('\t') + 1));
            };
            auto ka = key(a), kb = key(b);
            return ka != kb ? ka < kb : a < b;
        });
    }
};

TEST(VcfRecordStream, AggregateOrdersByContigPositionAndText) {
    MergeFixture f;
    f.addFile({line("chr1", 100, "A", "G"), line("chr1", 200), line("chr3", 5)});
    // The repeated chr2 line must come out twice: the merge drops no duplicates.
    f.addFile({line("chr1", 100, "A", "C"), line("chr2", 1), line("chr2", 1)});
    f.addFile({});
    f.addFile({line("chr1", 99), line("chr1", 1000), line("chr3", 4)});
    f.sortExpected();
    std::unique_ptr<AggregateVcfRecordStream> s(f.aggregate());
    auto got = drain(*s);
    EXPECT_EQ(got, f.expected);
    EXPECT_EQ(got[1], line("chr1", 100, "A", "C"));  // same contig and position: ALT C before ALT G
    AggregateVcfRecordStream empty;
    VcfLineRecord* r = nullptr;
    EXPECT_EQ(empty.next(r), 0);
    EXPECT_EQ(r, nullptr);
}

TEST(VcfRecordStream, AsyncMatchesAggregateOverManyBuffers) {
    MergeFixture f;
    for (int k = 0; k < 3; ++k) {
        std::vector<std::string> lines;
        // Files 0 and 1 interleave on chr1 (0, 1, 3, 4, ...), so the merge switches input at
        // nearly every record, while file 2 waits with chr2 until both are done.
        for (int i = 0; i < 7000; ++i) lines.push_back(line(k == 2 ? "chr2" : "chr1", i * 3 + k));
        f.addFile(lines);
    }
    f.sortExpected();
    auto* async = new AsyncAggregateVcfRecordStream();
    async->setSource(f.aggregate(), true);
    async->start();
    // Cursors over the asynchronous stream, as the chunk merge uses them.
    VcfRecordStream::FetchState cursor(async);
    ASSERT_TRUE(cursor.fetch());
    std::vector<std::string> got;
    while (cursor.current) {
        got.emplace_back(cursor.current->text, cursor.current->length);
        cursor.next();
    }
    EXPECT_EQ(got, f.expected);
    delete async;

    AsyncAggregateVcfRecordStream emptyAsync;
    emptyAsync.setSource(new AggregateVcfRecordStream(), true);
    emptyAsync.start();
    VcfLineRecord* r = nullptr;
    EXPECT_EQ(emptyAsync.next(r), 0);
}

TEST(VcfRecordStream, AsyncDestroyedUndrained) {
    std::vector<std::string> lines;
    for (int i = 0; i < 40000; ++i) lines.push_back(line("chr1", i + 1));
    // Stops before the first record, after one, and partway through; each leaves most of the 40000
    // records unread.
    for (int taken : {0, 1, 6000}) {
        MergeFixture f;
        f.addFile(lines);
        auto* async = new AsyncAggregateVcfRecordStream();
        async->setSource(f.aggregate(), true);
        async->start();
        VcfLineRecord* r = nullptr;
        for (int i = 0; i < taken; ++i) ASSERT_EQ(async->next(r), 1);
        // With nothing taken, r is still null here, so freeing has to accept null.
        freeVcfLineRecord(r);
        delete async;  // must return: the producer may be waiting for a free buffer
    }
}

TEST(VcfRecordStream, ProducerErrorReachesConsumer) {
    MergeFixture f;
    std::vector<std::string> lines;
    // Past the first text block, so that the fault is met on the producer thread, after several buffers.
    for (int i = 0; i < 60000; ++i) lines.push_back(line("chr1", i + 1));
    // Two columns on a known contig, placed after 60000 good records, make the source raise an
    // error late.
    lines.push_back("chr1\t70000\n");
    f.addFile(lines);
    AsyncAggregateVcfRecordStream async;
    async.setSource(f.aggregate(), true);
    async.start();
    VcfLineRecord* r = nullptr;
    int n = 0;
    try {
        while (async.next(r)) ++n;
        ADD_FAILURE() << "the stream ended without its error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("is corrupted"), std::string::npos);
    }
    EXPECT_LE(n, 60000);
    // More than three buffers of good records must arrive before the error, which shows that it
    // did not replace data already handed over.
    EXPECT_GT(n, 3 * AsyncAggregateVcfRecordStream::kBufferRecords);
    freeVcfLineRecord(r);
}

}  // namespace
