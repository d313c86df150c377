/*
 * Compares VCFWriter output made in different ways from one fixed list of records: written
 * directly, merged from pieces that clones write, or merged from whole files. Whatever the route,
 * the text must equal the header plus the records in order, and index queries must return the
 * records expected for a set of regions. Direct and piecewise writing run with and without a
 * thread pool, as BGZF and as plain text. The remaining tests cover a pool that has stopped,
 * partial outputs, error messages and writing to standard output.
 */
#include "readdata/variant/VCFWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/variant/VCFHeader.h"
#include "support/TestSupport.h"
#include "VCFWriterTestSupport.h"

using namespace vcftest;
using testsupport::TempDir;

namespace {

// All three are declared in the header although chr2 gets no records, which shows how a contig
// without data fares in the text and the index.
const std::vector<std::string> kContigs{"chr1", "chr2", "chr3"};

// chr1: many records (dozens of BGZF blocks), repeated starts and END spans; chr2: none; chr3: a few.
std::vector<Rec> makeRecords() {
    std::mt19937 rng(7);
    std::vector<Rec> recs;
    char line[256];
    for (const char* contig : {"chr1", "chr3"}) {
        uint32_t pos = 100;
        // The digit in the name picks the size. With steps of 0 to 39, averaging 19.5, chr1 ends
        // near 468000 and chr3 near 13750; the bounds in kRegions are best read against these
        // figures.
        const int n = contig[3] == '1' ? 24000 : 700;
        for (int i = 0; i < n; ++i) {
            pos += rng() % 40;
            if (rng() % 9 == 0)
                snprintf(line, sizeof line, "%s\t%u\t.\tA\t<DEL>\t.\tPASS\tDP=%u;END=%u\tGT\t0/1\n", contig, pos,
                         (unsigned)(rng() % 99), pos + 1 + (unsigned)(rng() % 3000));
            else
                snprintf(line, sizeof line, "%s\t%u\trs%d\tACGT\tA,AC\t%u.50\tPASS\tDP=%u\tGT\t1/2\n", contig, pos,
                         i, (unsigned)(rng() % 999), (unsigned)(rng() % 99));
            recs.push_back(parseRec(line));
        }
    }
    return recs;
}

// Built once and shared. The reference stays valid for the whole run, so tests may keep pointers
// into the list and pass ranges such as &records()[0] to &records()[3].
const std::vector<Rec>& records() {
    static const std::vector<Rec> recs = makeRecords();
    return recs;
}

std::string allText() {
    std::string s = writtenHeader(kContigs);
    for (const Rec& r : records()) s += r.text;
    return s;
}

// The main writer writes recs[a, b) itself, one contig at a time, indexing each contig as it ends.
void writeRecords(VCFWriter& w, const std::vector<Rec>& recs, size_t a, size_t b) {
    // Takes one run of equal contig names per turn, so the range must be grouped by contig. An
    // empty range, a == b, writes nothing and begins no contig.
    for (size_t i = a; i < b;) {
        w.beginContig(recs[i].contig.c_str());
        size_t j = i;
        for (; j < b && recs[j].contig == recs[i].contig; ++j) {
            VCFWriter::RecordScope scope(&w, recs[j].start, recs[j].end);
            scope.printf("%s", recs[j].text.c_str());
        }
        VCFWriter::Result r;
        w.endContig(r);
        // The contig's index is handed to the writer's index, and r.ci is then cleared so that r
        // does not hold on to it as well.
        w.index->addContigIndex(r.ci);
        r.ci = nullptr;
        i = j;
    }
}

// The main writer writes every record itself.
void writeDirect(const std::string& path, thread_coop* pool) {
    VCFWriter w("direct");
    w.open(path);
    // The expected return is 1 for a .gz path and 0 for plain text, which has no blocks to
    // compress.
    if (pool) EXPECT_EQ(w.setThreadCoop(pool), path.size() > 3 && path.substr(path.size() - 3) == ".gz" ? 1 : 0);
    w.writeHeader(makeHeader(kContigs));
    writeRecords(w, records(), 0, records().size());
    w.close();
}

// k pieces per contig, written by clones and merged; chr2 gets one piece without records.
void writePieces(const std::string& path, int k, thread_coop* pool, const GenomeIndex::Param& param,
                 const TempDir& dir) {
    VCFWriter w("pieces", param);
    w.open(path);
    if (pool) w.setThreadCoop(pool);
    w.writeHeader(makeHeader(kContigs));
    const std::vector<Rec>& recs = records();
    // The temporary file takes the form of the output, since a plain piece cannot be merged into
    // BGZF output.
    const std::string tmp = dir.file(path.size() > 3 && path.substr(path.size() - 3) == ".gz" ? "piece.vcf.gz"
                                                                                                : "piece.vcf");
    for (const std::string& contig : kContigs) {
        std::vector<const Rec*> mine;
        for (const Rec& r : recs)
            if (r.contig == contig) mine.push_back(&r);
        if (mine.empty()) {
            writePiece(w, contig, nullptr, nullptr, tmp);
            continue;
        }
        const size_t n = mine.size();
        for (int p = 0; p < k; ++p) {
            // Each end equals the next start, so the pieces cover everything once: 700 records in
            // 8 pieces give 0 to 87, then 87 to 175. Adding a and b to mine[0] is valid because a
            // contig's records are adjacent in recs.
            size_t a = n * p / k, b = n * (p + 1) / k;
            writePiece(w, contig, mine[0] + a, mine[0] + b, tmp);
            if (p == 0) writePiece(w, contig, nullptr, nullptr, tmp);  // an empty piece inside the contig
        }
    }
    w.close();
}

struct Region {
    const char* contig;
    uint32_t start, end;
};
// Some of these must come back empty: the first ends before the first record, whose POS is 100 or
// more, chr2 has no records, and chr4 is not declared at all.
const Region kRegions[] = {{"chr1", 0, 50},        {"chr1", 1000, 5000},  {"chr1", 99999, 100100},
                           {"chr1", 400000, 480000}, {"chr1", 470000, 10000000}, {"chr2", 0, 1000000},
                           {"chr3", 0, 3000},       {"chr3", 12000, 12001}, {"chr4", 0, 10}};

void checkOutput(const std::string& path) {
    ASSERT_TRUE(sameText(readAll(path), allText())) << path;
    for (const Region& g : kRegions)
        EXPECT_EQ(queryIndex(path, g.contig, g.start, g.end), expectedOverlap(records(), g.contig, g.start, g.end))
            << path << " " << g.contig << ":" << g.start << "-" << g.end;
    if (!testsupport::haveTool("bcftools")) return;
    expectClean("bcftools view " + path + " > /dev/null");
    expectClean("bcftools stats " + path);
    // tabix and bgzip work on BGZF files, so the checks of plain output end here.
    if (path.substr(path.size() - 3) != ".gz") return;
    expectClean("bgzip -t " + path);
    for (const Region& g : kRegions) {
        std::string got;
        ASSERT_EQ(testsupport::runCommand("tabix " + path + " " + g.contig + ":" + std::to_string(g.start + 1) + "-" +
                                              std::to_string(g.end) + " 2>/dev/null",
                                          &got),
                  0);
        std::string want;
        for (const std::string& l : expectedOverlap(records(), g.contig, g.start, g.end)) want += l;
        EXPECT_EQ(got, want) << path << " " << g.contig << ":" << g.start;
    }
    std::string names;
    testsupport::runCommand("tabix -l " + path, &names);
    // chr2 is missing from the list because it has no records; the test with noOptimize covers the
    // index that keeps it.
    EXPECT_EQ(names, "chr1\nchr3\n");
}

TEST(VCFWriter, PiecesMergeIntoTheSameOutputAndIndex) {
    TempDir dir;
    thread_coop pool;
    pool.start(3);
    for (const char* suffix : {".vcf.gz", ".vcf"}) {
        for (thread_coop* p : {(thread_coop*)nullptr, &pool}) {
            const std::string ref = dir.file(std::string("direct") + suffix);
            writeDirect(ref, p);
            checkOutput(ref);
            for (int k : {1, 2, 8}) {
                const std::string out = dir.file("pieces" + std::to_string(k) + suffix);
                writePieces(out, k, p, VCFWriter::defaultParam(), dir);
                checkOutput(out);
            }
        }
    }
    pool.stop();
}

// The close hands its last block and the index to the writer's pool; a pool whose threads have left runs neither,
// and the close does both itself.
TEST(VCFWriter, CloseWithAPoolThatRunsNoMoreTasks) {
    TempDir dir;
    thread_coop pool;
    pool.start(2);
    const std::string path = dir.file("stopped.vcf.gz");
    VCFWriter w("stopped");
    w.open(path);
    ASSERT_EQ(w.setThreadCoop(&pool), 1);
    w.writeHeader(makeHeader(kContigs));
    writeRecords(w, records(), 0, records().size());
    pool.stop();
    w.close();
    checkOutput(path);
}

TEST(VCFWriter, PartialOutputKeepsEmptyContigs) {
    TempDir dir;
    GenomeIndex::Param param = VCFWriter::defaultParam();
    param.noOptimize = 1;
    const std::string out = dir.file("partial.vcf.gz");
    writePieces(out, 2, nullptr, param, dir);
    ASSERT_TRUE(sameText(readAll(out), allText()));
    std::unique_ptr<GenomeIndex> idx(openGenomeIndex(out.c_str(), param));
    ASSERT_TRUE(idx->load(out.c_str()));
    // Checked with count first, because operator[] on a map inserts a null entry for a missing
    // key.
    ASSERT_TRUE(idx->contigMap.count("chr2"));
    EXPECT_NE(idx->contigMap["chr2"], nullptr);
    for (const Region& g : kRegions)
        EXPECT_EQ(queryIndex(out, g.contig, g.start, g.end), expectedOverlap(records(), g.contig, g.start, g.end));
}

TEST(VCFWriter, WholeFileMerge) {
    TempDir dir;
    const std::vector<Rec>& recs = records();
    // Three files: chr1 first half; chr1 second half and chr3; one without records. Their headers differ only in
    // the command-line history.
    const size_t half = 9000;
    struct Part {
        size_t a, b;
        const char* cmd;
    } parts[] = {{0, half, "##TessarinCommandLine.one=<ID=one>\n"},
                 {half, recs.size(), "##TessarinCommandLine.two=<ID=two>\n"},
                 {0, 0, nullptr}};
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        const std::string f = dir.file("part" + std::to_string(i) + ".vcf.gz");
        VCFWriter w("part");
        w.open(f);
        w.writeHeader(makeHeader(kContigs, parts[i].cmd));
        writeRecords(w, recs, parts[i].a, parts[i].b);
        w.close();
        files.push_back(f);
    }
    const std::string out = dir.file("merged.vcf.gz");
    VCFWriter m("merge");
    m.open(out);
    m.merge(files[2]);  // no records: nothing at all, not even the header
    EXPECT_EQ(m.output->tell(), 0);
    m.merge(files[0]);
    // This file sits between the two halves of chr1, so a file without records must leave neither
    // text nor a break in the contig.
    m.merge(files[2]);
    m.merge(files[1]);
    m.close();
    // The merged header is that of the first file with records; the second part's command line is
    // not carried over.
    std::string want = writtenHeader(kContigs, parts[0].cmd);
    for (const Rec& r : recs) want += r.text;
    EXPECT_TRUE(sameText(readAll(out), want));
    for (const Region& g : kRegions)
        EXPECT_EQ(queryIndex(out, g.contig, g.start, g.end), expectedOverlap(recs, g.contig, g.start, g.end));
    if (testsupport::haveTool("bcftools")) {
        expectClean("bgzip -t " + out);
        expectClean("bcftools stats " + out);
    }

    // A header that differs elsewhere, and a file out of order.
    const std::string other = dir.file("other.vcf.gz");
    {
        VCFWriter w("part");
        w.open(other);
        w.writeHeader(makeHeader(kContigs, "##source=else\n"));
        // The file gets a record because one without any adds nothing to a merge, header included.
        writeRecords(w, recs, 0, 1);  // chr1's first record
        w.close();
    }
    VCFWriter m2("merge");
    m2.open(dir.file("merged2.vcf.gz"));
    m2.merge(files[0]);
    try {
        m2.merge(other);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: merge: Inconsistent header in file " + other + "\n");
    }
    // The refused file leaves the writer usable: the next good part is still taken.
    m2.merge(files[1]);
    try {
        m2.merge(files[0]);  // chr1 again after chr3
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: merge: Input file " + files[0] + " out of order\n");
    }
    m2.close();
}

TEST(VCFWriter, ErrorMessages) {
    TempDir dir;
    {
        VCFWriter w("algo");
        try {
            w.open(dir.file("no/such/dir.vcf"));
            FAIL();
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "Error: algo: Failed to open output file " + dir.file("no/such/dir.vcf") + "\n");
        }
    }
    if (access("/dev/full", W_OK) == 0) {
        // A full disk is reported when the output is closed, never taken for success.
        VCFWriter full("algo");
        full.open("/dev/full");
        full.writeHeader(makeHeader(kContigs));
        try {
            full.close();
            FAIL();
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Error: algo: Failed to close output file /dev/full, No space left on device\n");
        }
    }
    // One writer serves all the cases below, so each failed merge must leave it fit for the next
    // and for the final close.
    VCFWriter w("algo");
    w.open(dir.file("out.vcf.gz"));
    w.writeHeader(makeHeader(kContigs));
    try {
        w.merge(dir.file("missing.vcf.gz"));
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: algo: Failed to load index for file " + dir.file("missing.vcf.gz") + "\n");
    }
    VCFWriter::Result r;
    // A hand-made Result with one entry, span 5 to 6, which fits the POS 6 record written below.
    // The same r is passed again each time, since all of these merges are meant to fail.
    r.ci = w.index->newContigIndex("chr1");
    r.ci->add(5, 6, 10);
    try {
        w.mergeTempFile(&r, dir.file("gone.vcf.gz"));
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: algo: Failed to open temp file " + dir.file("gone.vcf.gz") + ", No such file or directory\n");
    }
    // A plain temporary file cannot be block-copied into a BGZF output: opened as BGZF it cannot be read, given
    // as a plain stream it is incompatible.
    testsupport::writeFile(dir.file("plain.vcf.gz"), "chr1\t6\t.\tA\tC\t.\t.\t.\n");
    try {
        w.mergeTempFile(&r, dir.file("plain.vcf.gz"));
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: algo: Failed to read from temp file, corrupted or invalid header\n");
    }
    std::unique_ptr<IOHandle> plain(IOHandle::create(dir.file("plain.vcf.gz").c_str(), "r"));
    try {
        w.merge(&r, plain.get());
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: algo: Incompatible temp file format\n");
    }
    w.close();
}

TEST(VCFWriter, StandardOutputGetsPlainTextAndNoIndex) {
    TempDir dir;
    const std::string file = dir.file("stdout.txt");
    // Text already buffered by stdio has to reach the real stdout before descriptor 1 is replaced,
    // or it would end up in the file.
    fflush(stdout);
    const int saved = dup(1);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Checked before dup2, so a failed open returns with standard output still in place.
    ASSERT_GE(fd, 0);
    dup2(fd, 1);
    ::close(fd);
    {
        VCFWriter w("algo");
        w.open("-");
        w.writeHeader(makeHeader({"chr1"}));
        // The end pointer is exclusive, so this piece holds records 0, 1 and 2, as the comparison
        // below expects.
        writePiece(w, "chr1", &records()[0], &records()[3], dir.file("p.vcf"));
        w.close();
    }
    // Restored after the writer's scope has ended, so whatever it writes while closing still goes
    // to the file.
    dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(testsupport::readFile(file),
              writtenHeader({"chr1"}) + records()[0].text + records()[1].text + records()[2].text);
    EXPECT_NE(access("-.idx", F_OK), 0);
}

}  // namespace
