/*
 * Checks BAM index building, loading, querying, saving and merging, mostly against samtools. A
 * shared fixture generates one sorted BAM with samtools and indexes it; tests that put files
 * beside the data work on copies in their own temporary directory. Records are scanned straight
 * from the BAM with their virtual offsets, and an index answer is judged by which of those records
 * start inside the chunks it returns. Other tests feed records by hand to the index builder, which
 * expects coordinate order and a closing finish() call with the offset past the last record.
 */
#include "readdata/bam/BamIndex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/io/BGZFHandle.h"
#include "base/Exception.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/bam/ReadFileHeader.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// One record of a BAM file with where it starts.
struct Rec {
    std::string name;
    int tid;
    // 0-based and half-open, so a 100-base alignment at position 0 is held as 0 and 100.
    int64_t beg, end;
    int flag;
    // BGZF virtual offset of the record's size field: the compressed block's file address in the
    // high 48 bits and the position within the uncompressed block in the low 16.
    uint64_t offset;
};

// Reads every record of a BAM with its virtual offset; endOffset receives the offset past the last one.
std::vector<Rec> scanBam(const std::string& path, uint64_t* endOffset = nullptr) {
    std::unique_ptr<IOHandle> in(new BGZFHandle(IOHandle::create(path.c_str(), "r"), -1, "r"));
    bam_header_destroy(bam_header_read(in.get(), path.c_str()));
    std::vector<Rec> out;
    bam1_t* b = bam_init();
    std::vector<uint8_t> buf;
    int64_t off = 0;
    while (true) {
        // Taken before the size is read, so when that read hits the end of the data, off already
        // holds the position just past the last record, which is what endOffset reports.
        off = in->tell();
        uint32_t size;
        if (in->read(&size, 4) != 4) break;
        buf.resize(size + 4);
        // The size field is put back in front of the body because bam_decode is handed the record
        // together with its 4-byte prefix.
        memcpy(buf.data(), &size, 4);
        EXPECT_EQ(int64_t(size), in->read(buf.data() + 4, size));
        bam_decode(buf.data(), buf.size(), b);
        // An unmapped read that has a position counts as one base long, so it can still overlap a
        // region. A read with no contig gets 0, and its negative tid keeps it out of region
        // matches.
        int64_t end = b->core.tid < 0 ? 0 : (b->core.flag & 4) ? b->core.pos + 1 : int64_t(bam_end_pos(b));
        out.push_back({bam_get_qname(b), b->core.tid, b->core.pos, end, b->core.flag, uint64_t(off)});
    }
    if (endOffset) *endOffset = uint64_t(off);
    bam_destroy(b);
    return out;
}

// Both arrays are indexed by tid; the @SQ lines are written in this order, so chr1 is tid 0 and
// chr4 is tid 3.
const char* kContigs[] = {"chr1", "chr2", "chr3", "chr4"};
const int64_t kLengths[] = {3000000, 70000000, 100000, 500000};

// A sorted BAM of random reads: many short reads on chr1 with some long deletions (large bins), sparse reads
// over 70 Mb of chr2, nothing on chr3, only placed unmapped reads on chr4, then reads without coordinates.
// Made by samtools, with its own index.
class IndexedBam : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share the same BAM. The random generator has a
    // fixed seed, which keeps the reads the same from run to run with a given standard library. If
    // a samtools command fails, bam_ is cleared and SetUp reports it.
    static void SetUpTestSuite() {
        if (!testsupport::haveTool("samtools")) return;
        dir_ = new TempDir();
        std::mt19937 rng(7);
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:coordinate\n";
        for (int i = 0; i < 4; ++i) sam << "@SQ\tSN:" << kContigs[i] << "\tLN:" << kLengths[i] << "\n";
        std::vector<std::pair<int64_t, std::string>> lines;
        int n = 0;
        // Queues one SAM line under a sort key. Names count up from r0 and are therefore unique,
        // which lets later checks compare sets of names instead of whole records.
        auto read = [&](int tid, int64_t pos, const std::string& cigar, int flag) {
            std::string seq(100, 'A');
            std::ostringstream l;
            // SAM positions are 1-based with 0 for no position, hence pos + 1 for placed reads and
            // 0 for the rest.
            l << "r" << n++ << "\t" << flag << "\t" << (tid < 0 ? "*" : kContigs[tid]) << "\t" << (tid < 0 ? 0 : pos + 1)
              << "\t" << (flag & 4 ? 0 : 60) << "\t" << (flag & 4 ? "*" : cigar) << "\t*\t0\t0\t" << seq << "\t*\n";
            // The key puts the contig above bit 40 and the position below it, so chr2 position 5
            // becomes (1 << 40) + 5. Reads without a contig use 9 in place of -1, which sorts them
            // after chr4 as coordinate order requires.
            lines.emplace_back((int64_t(tid < 0 ? 9 : tid) << 40) + pos, l.str());
        };
        for (int i = 0; i < 20000; ++i) {
            // The 400000-base margin keeps the longest read inside the contig: 100 aligned bases
            // plus a deletion of at most 300999 span 301099.
            int64_t pos = rng() % (kLengths[0] - 400000);
            std::string cigar = "100M";
            // A read this long usually crosses 16 kb window borders, so it falls into one of the
            // larger bins and fills several linear index entries.
            if (i % 97 == 0) cigar = "50M" + std::to_string(1000 + rng() % 300000) + "D50M";
            read(0, pos, cigar, 0);
        }
        for (int i = 0; i < 3000; ++i) read(1, rng() % (kLengths[1] - 200), i % 13 ? "100M" : "40M20000N60M", 0);
        for (int i = 0; i < 300; ++i) read(1, rng() % (kLengths[1] - 200), "", 4);
        for (int i = 0; i < 200; ++i) read(3, rng() % (kLengths[3] - 200), "", 4);
        for (int i = 0; i < 500; ++i) read(-1, 0, "", 4);
        // Ties keep the order in which they were generated; the 500 reads without coordinates all
        // share one key.
        std::stable_sort(lines.begin(), lines.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& l : lines) sam << l.second;
        writeFile(dir_->file("in.sam"), sam.str());
        bam_ = dir_->file("in.bam");
        if (runCommand("samtools view --no-PG -b -o " + bam_ + " " + dir_->file("in.sam")) != 0 ||
            runCommand("samtools index " + bam_) != 0)
            bam_.clear();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // The skip has to come before the assertion: without samtools the suite setup returns
        // early and bam_ stays empty, which would otherwise be reported as a failure.
        SKIP_WITHOUT_TOOL("samtools");
        ASSERT_FALSE(bam_.empty()) << "samtools could not make the test BAM";
    }

    static TempDir* dir_;
    static std::string bam_;
};
TempDir* IndexedBam::dir_ = nullptr;
std::string IndexedBam::bam_;

// Both ranges are half-open, so merely touching is not overlapping: a read at 100-200 is outside
// the query 200-300 because 200 > 200 is false.
bool overlaps(const Rec& r, int tid, int64_t beg, int64_t end) {
    return r.tid == tid && r.beg < end && r.end > beg;
}

// Names of the records inside the chunks that overlap the region.
std::set<std::string> namesInChunks(const std::vector<Rec>& recs, const std::vector<BamChunk>& chunks, int tid,
                                    int64_t beg, int64_t end) {
    // A chunk covers the records that start in it, from its first offset up to but not including
    // its second. The set also absorbs a record that several chunks would cover.
    std::set<std::string> out;
    for (const Rec& r : recs) {
        if (!overlaps(r, tid, beg, end)) continue;
        for (const BamChunk& c : chunks)
            if (r.offset >= c.first && r.offset < c.second) out.insert(r.name);
    }
    return out;
}

// Asks the samtools index and the one built here the same 60 regions. Chunks may hold extra
// records, so only those overlapping the region are compared with the samtools output; a needed
// record left out of the chunks shows up as a missing name.
TEST_F(IndexedBam, QueriesCoverExactlyWhatSamtoolsFinds) {
    std::vector<Rec> recs = scanBam(bam_);
    BamIndex loaded;
    loaded.load(bam_ + ".bai");
    BamIndex built;
    buildBamIndexFromFile(&built, bam_);
    ASSERT_EQ(0, built.status);
    ASSERT_EQ(4u, loaded.refs.size());

    std::mt19937 rng(11);
    for (int i = 0; i < 60; ++i) {
        int tid = int(rng() % 4);
        int64_t beg = rng() % kLengths[tid];
        // Cycles through three sizes: a single base, below 2000 bases, and below 400000 bases, so
        // that small and large bins are both exercised.
        int64_t len = i % 3 == 0 ? 1 : int64_t(rng() % (i % 3 == 1 ? 2000 : 400000));
        int64_t end = std::min(kLengths[tid], beg + len);
        // The first round is replaced by the whole of chr1.
        if (i == 0) tid = 0, beg = 0, end = kLengths[0];
        // Converts the half-open 0-based range to the 1-based inclusive form of samtools: beg 99
        // and end 200 become 100-200. Only the start shifts.
        std::string region = std::string(kContigs[tid]) + ":" + std::to_string(beg + 1) + "-" + std::to_string(end);
        std::string names;
        ASSERT_EQ(0, runCommand("samtools view " + bam_ + " " + region + " | cut -f1", &names));
        std::set<std::string> expected;
        std::istringstream ss(names);
        for (std::string n; std::getline(ss, n);) expected.insert(n);

        for (const BamIndex* idx : {&loaded, &built}) {
            std::vector<BamChunk> chunks;
            int n = idx->query(tid, beg, end, chunks);
            ASSERT_EQ(int(chunks.size()), n);
            // Strictly less, so chunks must be in file order, must not overlap, and must not even
            // touch; two that meet at one offset are expected to come back as one.
            for (size_t k = 1; k < chunks.size(); ++k) EXPECT_LT(chunks[k - 1].second, chunks[k].first) << region;
            EXPECT_EQ(expected, namesInChunks(recs, chunks, tid, beg, end))
                << region << (idx == &loaded ? " (samtools index)" : " (our index)");
        }
    }
    // Chunks are appended after what the list holds; bad contigs and empty ranges give none.
    std::vector<BamChunk> chunks = {{1, 2}};
    // The return value counts the chunks this call added, not the length of the list: the later
    // calls on the same non-empty list return 0.
    EXPECT_GT(built.query(0, 1000, 2000, chunks), 0);
    EXPECT_EQ(BamChunk(1, 2), chunks[0]);
    // Valid contigs are 0 to 3, so 4 is the first one past the end. An invalid contig gives -1,
    // whereas a valid contig with nothing to return gives 0.
    EXPECT_EQ(-1, built.query(4, 0, 10, chunks));
    EXPECT_EQ(-1, built.query(-1, 0, 10, chunks));
    EXPECT_EQ(0, built.query(0, 500, 500, chunks));
    EXPECT_EQ(0, built.query(2, 0, kLengths[2], chunks));   // contig without reads
}

// Saves our index beside a copy of the BAM and lets samtools use it, so the file format is judged
// by another reader before our own loader reads it back.
TEST_F(IndexedBam, OurIndexIsAcceptedBySamtools) {
    TempDir work;
    std::string copy = work.file("copy.bam");
    std::filesystem::copy_file(bam_, copy);
    BamIndex built(copy + ".bai");
    buildBamIndexFromFile(&built, copy);
    built.saveFlag = 1;
    ASSERT_EQ(0, built.save());

    std::string theirs, ours;
    ASSERT_EQ(0, runCommand("samtools idxstats " + bam_, &theirs));
    ASSERT_EQ(0, runCommand("samtools idxstats " + copy, &ours));
    EXPECT_EQ(theirs, ours);
    // The idxstats columns are name, length, mapped and unmapped: chr4 has 200 placed unmapped
    // reads and no mapped ones, and the 500 reads without coordinates are counted under the
    // asterisk.
    EXPECT_NE(std::string::npos, ours.find("chr4\t500000\t0\t200\n"));
    EXPECT_NE(std::string::npos, ours.find("*\t0\t0\t500\n"));

    std::mt19937 rng(5);
    for (int i = 0; i < 25; ++i) {
        int tid = int(rng() % 4);
        int64_t beg = rng() % kLengths[tid];
        std::string region = std::string(kContigs[tid]) + ":" + std::to_string(beg + 1) + "-" +
                             std::to_string(std::min(kLengths[tid], beg + int64_t(rng() % 300000)));
        std::string a, b;
        ASSERT_EQ(0, runCommand("samtools view " + bam_ + " " + region, &a));
        // Without a header option samtools view prints only records, so the differing file names
        // cannot enter the comparison.
        ASSERT_EQ(0, runCommand("samtools view " + copy + " " + region, &b));
        EXPECT_EQ(a, b) << region;
    }
    std::string a, b;
    // The asterisk selects the reads without coordinates and is quoted to keep the shell from
    // expanding it to file names.
    ASSERT_EQ(0, runCommand("samtools view " + bam_ + " '*' | wc -l", &a));
    ASSERT_EQ(0, runCommand("samtools view " + copy + " '*' | wc -l", &b));
    EXPECT_EQ(a, b);

    // Loading what we wrote gives the same index back.
    BamIndex again;
    again.load(copy + ".bai");
    EXPECT_EQ(0, bam_index_cmp_print_all(built, again, stderr));
    // Stricter than the comparison above: encoding the index in memory must reproduce the saved
    // file byte for byte.
    EXPECT_EQ(encodeBamIndex(built), readFile(copy + ".bai"));
}

TEST_F(IndexedBam, CountsAndTheStartOfUnplacedReads) {
    uint64_t endOffset = 0;
    std::vector<Rec> recs = scanBam(bam_, &endOffset);
    BamIndex loaded;
    loaded.load(bam_ + ".bai");
    BamIndex built;
    buildBamIndexFromFile(&built, bam_);
    for (const BamIndex* idx : {&loaded, &built}) {
        // The total includes reads without coordinates: 20000 + 3000 + 300 + 200 + 500 = 24000.
        EXPECT_EQ(recs.size(), idx->recordCount());
        EXPECT_EQ(500u, idx->nNoCoor);
        // Placed unmapped reads belong to their contig's counts, so chr2 has 3000 mapped plus 300
        // unmapped.
        EXPECT_EQ(3300u, idx->refs[1].nMapped + idx->refs[1].nUnmapped);
        EXPECT_EQ(300u, idx->refs[1].nUnmapped);
        EXPECT_FALSE(idx->refs[2].hasMeta);
        // Coordinate order puts the unplaced reads last, so the first one marks where all of them
        // start.
        auto firstUnplaced = std::find_if(recs.begin(), recs.end(), [](const Rec& r) { return r.tid < 0; });
        ASSERT_NE(recs.end(), firstUnplaced);
        EXPECT_EQ(int64_t(firstUnplaced->offset), idx->unmappedOffset());
        EXPECT_EQ(recs.front().offset, idx->refs[0].refBeg);
    }
    EXPECT_EQ(-1, BamIndex().unmappedOffset());
}

// Damaged index bytes must raise an error naming the file and the reason, as must an index that
// belongs to other data. An index that is merely old is still accepted.
TEST_F(IndexedBam, BrokenAndStaleIndexes) {
    std::string good = readFile(bam_ + ".bai");
    TempDir work;
    std::string bai = work.file("x.bai");
    struct Case {
        std::string bytes;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"", "truncated file"},
        {good.substr(0, 3), "truncated file"},
        {good.substr(0, 100), "truncated file"},
        {good.substr(0, good.size() / 2), "truncated file"},
        {good.substr(0, good.size() - 9), ""},   // cut inside the last linear index or the count
        {"BAM\1" + good.substr(4), "not a BAI index (bad magic)"},
        {good + "xyz", "corrupted index (trailing bytes)"},
        {good.substr(0, 4) + std::string("\xff\xff\xff\x7f", 4) + good.substr(8), "corrupted index (contig count)"},
    };
    std::string badBin = good;   // first contig's first bin number out of range
    uint32_t big = 40000;
    // In a BAI the magic takes bytes 0-3, the contig count 4-7 and the first contig's bin count
    // 8-11, so its first bin number is at byte 12. Regular bins end at 37448 and the metadata
    // pseudo-bin is 37450, which makes 40000 invalid.
    memcpy(&badBin[12], &big, 4);
    cases.push_back({badBin, "corrupted index (bin number)"});
    for (const Case& c : cases) {
        writeFile(bai, c.bytes);
        BamIndex idx;
        try {
            idx.load(bai);
            ADD_FAILURE() << "loaded " << c.bytes.size() << " bytes";
        } catch (const RuntimeError& e) {
            std::string msg = e.what();
            EXPECT_NE(std::string::npos, msg.find("Failed to load index " + bai + ": ")) << msg;
            EXPECT_NE(std::string::npos, msg.find(c.reason)) << msg;
        }
    }
    BamIndex missing;
    EXPECT_THROW(missing.load(work.file("none.bai")), RuntimeError);

    // The index of another file: other contigs, or offsets beyond the data.
    std::string other = work.file("other.bam");
    writeFile(work.file("other.sam"), "@SQ\tSN:a\tLN:100\nr\t0\ta\t1\t60\t4M\t*\t0\t0\tACGT\t*\n");
    ASSERT_EQ(0, runCommand("samtools view --no-PG -b -o " + other + " " + work.file("other.sam")));
    writeFile(other + ".bai", good);
    BamIndex wrong;
    try {
        // This BAM has one contig while the index describes four.
        bam_index_build(&wrong, other);
        ADD_FAILURE() << "accepted the index of another file";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("does not match")) << e.what();
    }
    // The same check with the header the caller already read.
    std::string otherText = "@SQ\tSN:a\tLN:100\n";
    bam_header_t* oh = bam_header_from_text(otherText.data(), otherText.size());
    EXPECT_THROW(bam_index_build(&wrong, other, oh), RuntimeError);
    // The header passed in is still the caller's to destroy after the call.
    bam_header_destroy(oh);
    std::string small = work.file("small.bam");
    // The start of the SAM text includes the full header, so the four contigs agree with the index
    // and only the offsets can give the mismatch away.
    writeFile(work.file("small.sam"), readFile(dir_->file("in.sam")).substr(0, 2000));
    ASSERT_EQ(0, runCommand("samtools view --no-PG -b -o " + small + " " + work.file("small.sam")));
    writeFile(small + ".bai", good);
    try {
        bam_index_build(&wrong, small);
        ADD_FAILURE() << "accepted offsets past the end of the file";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("offsets past the end of the file")) << e.what();
    }

    // An index older than its data is used, with a warning.
    std::string copy = work.file("copy.bam");
    std::filesystem::copy_file(bam_, copy);
    writeFile(copy + ".bai", good);
    struct utimbuf old = {1000000000, 1000000000};
    // The index's times are set far back, while the copied BAM was only just written.
    ASSERT_EQ(0, utime((copy + ".bai").c_str(), &old));
    testing::internal::CaptureStderr();
    BamIndex stale;
    bam_index_build(&stale, copy);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("is older than the data file")) << err;
    EXPECT_EQ(4u, stale.refs.size());
}

TEST_F(IndexedBam, MissingIndexIsBuiltBesideTheFile) {
    TempDir work;
    std::string copy = work.file("copy.bam");
    std::filesystem::copy_file(bam_, copy);
    BamIndex idx;
    // With no .bai beside the BAM, this call both fills idx and writes the file, unlike the
    // load-only path of the previous test.
    bam_index_build(&idx, copy);
    ASSERT_TRUE(std::filesystem::exists(copy + ".bai"));
    std::string stats;
    ASSERT_EQ(0, runCommand("samtools idxstats " + copy, &stats));
    EXPECT_NE(std::string::npos, stats.find("*\t0\t0\t500"));
}

TEST_F(IndexedBam, IndexThatCannotBeWrittenIsKeptInMemory) {
    // The test relies on directory permissions to make the write fail, and root is not bound by
    // them.
    if (geteuid() == 0) GTEST_SKIP() << "root can write anywhere";
    TempDir work;
    std::string ro = work.file("ro");
    std::filesystem::create_directory(ro);
    std::filesystem::copy_file(bam_, ro + "/r.bam");
    chmod(ro.c_str(), 0555);
    testing::internal::CaptureStderr();
    BamIndex mem;
    bam_index_build(&mem, ro + "/r.bam");
    std::string err = testing::internal::GetCapturedStderr();
    // Write permission is restored before the checks, because removing the directory's contents
    // during cleanup needs it.
    chmod(ro.c_str(), 0755);
    EXPECT_NE(std::string::npos, err.find("kept in memory")) << err;
    EXPECT_FALSE(std::filesystem::exists(ro + "/r.bam.bai"));
    std::vector<BamChunk> chunks;
    // The index has to answer queries even though nothing was written.
    EXPECT_GT(mem.query(0, 0, 100000, chunks), 0);
}

// The builder distinguishes two failures: -2 for alignments past the coordinates a BAI can hold,
// and -1 for records in the wrong order or with an invalid contig or position.
TEST(BamIndexBuilder, OutOfRangeAndUnsortedRecords) {
    TempDir work;
    {
        BamIndex idx(work.file("big.bai"));
        idx.saveFlag = 1;
        {
            BamIndexHelper h(&idx, 1);
            // Offsets are written as block << 16, meaning the start of that block.
            EXPECT_EQ(0, h.add(0, 100, 200, 0, 1 << 16));
            testing::internal::CaptureStderr();
            // It starts below the limit but ends 5 bases past it; the end decides, so this is
            // refused like the next record, which lies wholly beyond.
            EXPECT_EQ(-2, h.add(0, kBaiMaxPosition - 10, kBaiMaxPosition + 5, 0, 2 << 16));
            EXPECT_EQ(-2, h.add(0, kBaiMaxPosition + 100, kBaiMaxPosition + 200, 0, 3 << 16));
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(std::string::npos, err.find("beyond")) << err;
            // The first and last occurrence being the same proves that two refused records gave a
            // single message.
            EXPECT_EQ(err.find("beyond"), err.rfind("beyond")) << "one message: " << err;
            EXPECT_EQ(-2, h.finish(4 << 16));
        }
        testing::internal::CaptureStderr();
        // Skipping the file counts as success for save(), yet the index is unusable: the query
        // below gets -1 even though the first record was accepted.
        EXPECT_EQ(0, idx.save());
        EXPECT_EQ("Read alignments are out of range for bam index. Skip generating " + work.file("big.bai") + "\n",
                  testing::internal::GetCapturedStderr());
        EXPECT_FALSE(std::filesystem::exists(work.file("big.bai")));
        std::vector<BamChunk> chunks;
        EXPECT_EQ(-1, idx.query(0, 0, 1000, chunks));
    }
    // A position just below the limit is fine.
    BamIndex edge;
    {
        BamIndexHelper h(&edge, 1);
        // The end is exclusive and may equal the limit, so this is the last position that can be
        // indexed. The query below may reach past the limit and still finds it.
        EXPECT_EQ(0, h.add(0, kBaiMaxPosition - 1, kBaiMaxPosition, 0, 1 << 16));
        EXPECT_EQ(0, h.finish(2 << 16));
    }
    std::vector<BamChunk> chunks;
    EXPECT_EQ(1, edge.query(0, kBaiMaxPosition - 1, kBaiMaxPosition + 1000, chunks));

    struct Case {
        // The last record of each case is the bad one: a position going back, a contig going back,
        // a placed read after an unplaced one, contig 7 where only two exist, and a negative
        // position.
        std::vector<std::pair<int, int64_t>> recs;   // (tid, pos)
    } cases[] = {
        {{{0, 500}, {0, 100}}},
        {{{1, 5}, {0, 100}}},
        {{{0, 5}, {-1, 0}, {0, 100}}},
        {{{0, 5}, {7, 1}}},
        {{{0, 5}, {0, -1}}},
    };
    for (const Case& c : cases) {
        BamIndex idx;
        BamIndexHelper h(&idx, 2);
        int rc = 0;
        uint64_t off = 1 << 16;
        testing::internal::CaptureStderr();
        // Only the result of the last add is kept. Offsets keep rising, so they cannot be the
        // cause of the refusal.
        for (const auto& [tid, pos] : c.recs) rc = h.add(tid, pos, pos + 10, 0, off += 100);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(-1, rc);
        EXPECT_NE(std::string::npos, err.find("no bam index")) << err;
        EXPECT_EQ(-1, idx.status);
    }
}

TEST_F(IndexedBam, ChunkIndexesMergeIntoTheWholeFilesIndex) {
    uint64_t endOffset = 0;
    std::vector<Rec> recs = scanBam(bam_, &endOffset);
    BamIndex whole;
    {
        BamIndexHelper h(&whole, 4);
        for (const Rec& r : recs) ASSERT_EQ(0, h.add(r.tid, r.beg, r.end, r.flag, r.offset));
        h.finish(int64_t(endOffset));
    }
    BamIndex fromFile;
    buildBamIndexFromFile(&fromFile, bam_);
    EXPECT_EQ(0, bam_index_cmp_print_all(whole, fromFile, stderr));

    // Cut the records at a block start in the middle of chr1 and again in chr2; each piece is indexed as if
    // its data started at offset 0 of its own file, then merged back with the shift as its block map.
    std::vector<size_t> cuts = {0};
    for (size_t i = recs.size() / 3; i < recs.size(); ++i)
        if ((recs[i].offset & 0xffff) == 0 && i > cuts.back() + 100) {
            cuts.push_back(i);
            if (cuts.size() == 3) break;
        }
    ASSERT_EQ(3u, cuts.size());
    cuts.push_back(recs.size());
    std::vector<std::unique_ptr<BamIndex>> parts;
    std::vector<BlockMap> maps;
    for (size_t p = 0; p + 1 < cuts.size(); ++p) {
        uint64_t base = recs[cuts[p]].offset;
        // A piece ends where the next one starts; the last one, p = 2 with four entries in cuts,
        // ends at the end of the data.
        uint64_t stop = p + 2 < cuts.size() ? recs[cuts[p + 1]].offset : endOffset;
        parts.push_back(std::make_unique<BamIndex>());
        {
            BamIndexHelper h(parts.back().get(), 4);
            for (size_t i = cuts[p]; i < cuts[p + 1]; ++i)
                h.add(recs[i].tid, recs[i].beg, recs[i].end, recs[i].flag, recs[i].offset - base);
            h.finish(int64_t(stop - base));
        }
        // One entry suffices, since the whole piece moves by the same distance: its offset 0 maps
        // to base.
        maps.push_back(BlockMap{{0, int64_t(base)}});
    }
    BamIndex merged;
    {
        BamIndexHelper h(&merged, 4);
        std::vector<const BamIndexBase*> ps;
        std::vector<const BlockMap*> ms;
        for (size_t i = 0; i < parts.size(); ++i) {
            ps.push_back(parts[i].get());
            // Maps pair with parts by position. Their addresses stay valid because maps no longer
            // grows.
            ms.push_back(&maps[i]);
        }
        ASSERT_EQ(0, h.merge(ps, ms));
        h.finish(int64_t(endOffset));
    }
    EXPECT_EQ(recs.size(), merged.recordCount());
    // A piece remapped in place equals what merging gave for it.
    BamIndex second = *parts[1];
    second.remapOffsets(maps[1]);
    std::vector<BamChunk> a, b;
    ASSERT_GT(second.query(recs[cuts[1]].tid, recs[cuts[1]].beg, recs[cuts[1]].beg + 1, a), 0);
    merged.query(recs[cuts[1]].tid, recs[cuts[1]].beg, recs[cuts[1]].beg + 1, b);
    // Reads of the first piece may overlap the same base and appear in the merged answer, so both
    // sides are limited to the records of the second piece.
    std::vector<Rec> pieceRecs(recs.begin() + long(cuts[1]), recs.begin() + long(cuts[2]));
    EXPECT_EQ(namesInChunks(pieceRecs, a, recs[cuts[1]].tid, recs[cuts[1]].beg, recs[cuts[1]].beg + 1),
              namesInChunks(pieceRecs, b, recs[cuts[1]].tid, recs[cuts[1]].beg, recs[cuts[1]].beg + 1));
    EXPECT_EQ(parts[1]->refs[recs[cuts[1]].tid].refBeg + recs[cuts[1]].offset,
              second.refs[recs[cuts[1]].tid].refBeg);
    EXPECT_EQ(whole.unmappedOffset(), merged.unmappedOffset());
    // The merged index answers every query with the same records as the whole-file index.
    std::mt19937 rng(3);
    for (int i = 0; i < 40; ++i) {
        int tid = int(rng() % 2);
        int64_t beg = rng() % kLengths[tid];
        // Adding 1 keeps the range from being empty when the random length is 0.
        int64_t end = std::min(kLengths[tid], beg + int64_t(rng() % 500000) + 1);
        std::vector<BamChunk> a, b;
        whole.query(tid, beg, end, a);
        merged.query(tid, beg, end, b);
        // Compares the records found, not the chunk lists, so the two indexes may split their
        // chunks differently.
        EXPECT_EQ(namesInChunks(recs, a, tid, beg, end), namesInChunks(recs, b, tid, beg, end));
    }
}

TEST(BamIndexDebug, PrintsOnlyWhenAsked) {
    BamIndex idx("x.bai");
    {
        BamIndexHelper h(&idx, 1);
        h.add(0, 100, 200, 0, 5 << 16);
        h.finish(6 << 16);
    }
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    // Cleared first so that a value inherited from the caller's environment cannot turn the output
    // on.
    unsetenv("bam_index_print");
    printIndexDebug(idx, out);
    // A memory stream updates buf and len only on flush or close, so len could not be trusted
    // before this.
    fflush(out);
    EXPECT_EQ(0u, len);
    setenv("bam_index_print", "1", 1);
    printIndexDebug(idx, out);
    unsetenv("bam_index_print");
    fclose(out);
    std::string text(buf, len);
    free(buf);
    // Bin 4681 is the first of the smallest, 16 kb bins and covers positions 0 to 16383, which
    // contains 100-200. Offsets print as block:position, so 5 << 16 appears as 5:0.
    EXPECT_NE(std::string::npos, text.find("bin 4681: 5:0-6:0")) << text;
    EXPECT_NE(std::string::npos, text.find("window 0: 5:0")) << text;

    BamIndex other;
    {
        BamIndexHelper h(&other, 1);
        // Same position and offsets as in idx, but flag 4 marks the read unmapped. Bins and
        // windows agree, so the mapped and unmapped counts are the one difference to report.
        h.add(0, 100, 200, 4, 5 << 16);
        h.finish(6 << 16);
    }
    out = open_memstream(&buf, &len);
    EXPECT_EQ(1, bam_index_cmp_print_all(idx, other, out));
    fclose(out);
    EXPECT_EQ("contig 0: metadata differs\n", std::string(buf, len));
    free(buf);
}

}  // namespace

namespace {

// The BAM files of the conformance corpus: an index we build is read by samtools with the same statistics and
// region answers as its own.
TEST(BamIndexCorpus, IndexesOfCorpusFiles) {
    SKIP_WITHOUT_SHARED(shared);
    SKIP_WITHOUT_TOOL("samtools");
    // Each file is copied twice, one copy indexed by samtools and one by our code, so neither can
    // pick up the other's .bai.
    for (const char* name : {"level-1.bam", "level-9.bam"}) {
        std::string src = shared + "/testdata/hts-specs/bam/passed/" + name;
        TempDir work;
        std::string ours = work.file("ours.bam"), theirs = work.file("theirs.bam");
        std::filesystem::copy_file(src, ours);
        std::filesystem::copy_file(src, theirs);
        ASSERT_EQ(0, runCommand("samtools index " + theirs));
        BamIndex idx;
        bam_index_build(&idx, ours);
        ASSERT_TRUE(std::filesystem::exists(ours + ".bai")) << name;
        EXPECT_EQ(20000u, idx.recordCount()) << name;
        std::string a, b;
        ASSERT_EQ(0, runCommand("samtools idxstats " + theirs, &a));
        ASSERT_EQ(0, runCommand("samtools idxstats " + ours, &b));
        EXPECT_EQ(a, b) << name;
        for (const char* region : {"chrM:1-500", "chrM:3000-3100", "chrM:16000-16571", "chr1"}) {
            // Checksums stand in for the full record text, which keeps the compared strings short.
            ASSERT_EQ(0, runCommand("samtools view " + theirs + " " + region + " | md5sum", &a));
            ASSERT_EQ(0, runCommand("samtools view " + ours + " " + region + " | md5sum", &b));
            EXPECT_EQ(a, b) << name << " " << region;
        }
        BamIndex loaded;
        loaded.load(theirs + ".bai");
        // Reads the samtools index with our loader as well, so its totals can be compared directly
        // with those of the index built here.
        EXPECT_EQ(idx.recordCount(), loaded.recordCount());
        EXPECT_EQ(idx.unmappedOffset(), loaded.unmappedOffset());
    }
}

}  // namespace
