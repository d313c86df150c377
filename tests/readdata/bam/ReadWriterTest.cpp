// BAM writers: complete files with their index (checked by samtools: quickcheck, records, idxstats, region
// queries through our .bai), asynchronous compression on a pool, chunk mode, options, and refused input.
#include <filesystem>
#include <random>

#include "base/io/BGZFHandle.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/bam/BamIoTestUtil.h"
#include "readdata/bam/ReadWriter.h"

using namespace bamio;
using testsupport::TempDir;

namespace {

// Copies every record of the input through a writer; returns the number written.
size_t copyThrough(const std::string& in, ReadWriter& w, const char* out, thread_coop* pool, int index = 1) {
    std::unique_ptr<BAMHandle> h(openBamHandle(in.c_str(), nullptr, 0));
    w.open(out, h->header, 1, index);
    if (pool) w.setThreadCoop(pool);
    bam1_t* b = nullptr;
    size_t n = 0;
    while (h->bam_read1(b) > 0) {
        EXPECT_GE(w.write(b), 0) << w.errorText();
        ++n;
    }
    bam_destroy(b);
    EXPECT_EQ(w.close(), 0) << w.errorText();
    return n;
}

std::string run(const std::string& cmd) {
    std::string out;
    EXPECT_EQ(testsupport::runCommand(cmd, &out), 0) << cmd;
    return out;
}

}  // namespace

// A BAM written with index on one thread and with a pool: samtools accepts the file and our index, the records
// are those written, and region queries through our .bai give what the input gives.
TEST(BamWriter, CompleteFileWithIndexLikeSamtools) {
    SKIP_WITHOUT_SIMULATED_BAM(sim);
    TempDir tmp;
    auto all = samtoolsView(sim.bam);
    std::string idxstats = run("samtools idxstats " + sim.bam);
    for (int threads : {0, 4}) {
        SCOPED_TRACE(threads);
        std::unique_ptr<thread_coop> pool;
        if (threads) {
            pool = std::make_unique<thread_coop>();
            pool->start(threads);
        }
        std::string out = tmp.file("out" + std::to_string(threads) + ".bam");
        std::unique_ptr<ReadWriter> w(newReadWriter(out, nullptr, {}, "BAM"));
        EXPECT_EQ(copyThrough(sim.bam, *w, nullptr, pool.get()), all.size());
        EXPECT_EQ(w->openedPath, out);
        ASSERT_TRUE(std::filesystem::exists(out + ".bai"));
        EXPECT_EQ(testsupport::runCommand("samtools quickcheck " + out), 0);
        EXPECT_EQ(samtoolsView(out), all);
        EXPECT_EQ(run("samtools idxstats " + out), idxstats);
        std::mt19937 rng(3);
        for (int i = 0; i < 40; ++i) {
            int tid = (int)(rng() % 3);
            const char* name = tid == 0 ? "chr1" : tid == 1 ? "chr2" : "chr3";
            int64_t len = tid == 0 ? 2000000 : tid == 1 ? 500000 : 100000;
            int64_t s = (int64_t)(rng() % (uint64_t)len);
            int64_t e = std::min(len, s + 1 + (int64_t)(rng() % (i % 5 ? 5000 : 300000)));
            std::string region = std::string(name) + ":" + std::to_string(s + 1) + "-" + std::to_string(e);
            EXPECT_EQ(samtoolsView(out, region), samtoolsView(sim.bam, region)) << region;
        }
        EXPECT_EQ(samtoolsView(out, "*"), samtoolsView(sim.bam, "*"));
        // Our reader through our index agrees too.
        std::unique_ptr<BAMHandle> h(openBamHandle(out.c_str(), nullptr, 1));
        std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
        EXPECT_EQ(fetchAll(fs.get(), 1, 1000, 90000), samtoolsView(sim.bam, "chr2:1001-90000"));
        if (pool) pool->stop();
    }
}

// Options: the index goes to output_index_file; bam_compression 0 gives stored blocks.
TEST(BamWriter, Options) {
    SKIP_WITHOUT_SIMULATED_BAM(sim);
    TempDir tmp;
    std::string out = tmp.file("o.bam"), idx = tmp.file("elsewhere.bai");
    BamWriter w(out, {{"output_index_file", idx}, {"bam_compression", "0"}});
    EXPECT_EQ(w.compressLevel, 0);
    EXPECT_EQ(w.path, out);
    copyThrough(sim.bam, w, nullptr, nullptr);
    EXPECT_TRUE(std::filesystem::exists(idx));
    EXPECT_FALSE(std::filesystem::exists(out + ".bai"));
    EXPECT_GT(std::filesystem::file_size(out), 2 * std::filesystem::file_size(sim.bam));
    EXPECT_EQ(testsupport::runCommand("samtools quickcheck " + out), 0);
    EXPECT_EQ(run("samtools view -X " + out + " " + idx + " chr2:1000-90000"),
              run("samtools view " + sim.bam + " chr2:1000-90000"));
    EXPECT_EQ(BamWriter("x", {{"bam_compression", "6"}}).compressLevel, 6);
    EXPECT_EQ(BamWriter("x", {}).compressLevel, -1);
    EXPECT_EQ(BamWriter("x", {{"bam_compression", "fast"}}).compressLevel, -1);

    // Without index nothing is written beside the file.
    std::string plain = tmp.file("plain.bam");
    BamWriter w2(plain, {});
    copyThrough(sim.bam, w2, nullptr, nullptr, 0);
    EXPECT_FALSE(std::filesystem::exists(plain + ".bai"));
    EXPECT_EQ(testsupport::runCommand("samtools quickcheck " + plain), 0);
}

// A chunk holds records only; its index data is handed over with offsets from the chunk's start.
TEST(BamWriter, ChunkMode) {
    TempDir tmp;
    auto hdr = bamtest::makeHeader();
    std::string path = tmp.file("chunk.tmp");
    BamWriter w(tmp.file("final.bam"), {});
    w.open(path.c_str(), hdr.get(), 0, 1);
    EXPECT_EQ(w.openedPath, path);
    std::vector<bamtest::RecordPtr> recs;
    for (int i = 0; i < 2000; ++i)
        recs.push_back(bamtest::makeRecord(("r" + std::to_string(i)).c_str(), 0, 0, 40 * i, "20M", "ACGTACGTACGTACGTACGT"));
    for (auto& r : recs) ASSERT_EQ(w.write(r.get()), 0);
    ASSERT_EQ(w.close(), 0);
    EXPECT_FALSE(std::filesystem::exists(path + ".bai"));
    std::unique_ptr<WriterDataImpl> data(w.takeData());
    auto* d = dynamic_cast<BamWriterData*>(data.get());
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->index, nullptr);
    EXPECT_EQ(d->index->recordCount(), 2000u);
    EXPECT_EQ(w.takeData(), nullptr);
    // The file starts with the first record: no magic, no header.
    BamChunkImpl c(path.c_str(), hdr.get());
    ASSERT_EQ(c.open("r"), 0);
    ASSERT_EQ(c.readHeader(), 0);
    auto got = readAll(&c);
    ASSERT_EQ(got.size(), recs.size());
    EXPECT_EQ(got.front(), bamtest::samLine(recs.front().get(), hdr.get()));
    // The index data finds a record by its position, counting offsets from the chunk's start.
    c.setIndex(d->index.release());
    std::unique_ptr<BAMHandle::FetchState> fs(c.newFetchState());
    auto one = fetchAll(fs.get(), 0, 40 * 1500, 40 * 1500 + 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], bamtest::samLine(recs[1500].get(), hdr.get()));
}

// Out-of-order records cannot be indexed: the record is refused before it reaches the file, write and close
// report the error, no index is written, and the file holds the records before it.
TEST(BamWriter, UnsortedRefused) {
    TempDir tmp;
    auto hdr = bamtest::makeHeader();
    std::string path = tmp.file("u.bam");
    BamWriter w(path, {});
    w.open(nullptr, hdr.get(), 1, 1);
    auto a = bamtest::makeRecord("a", 0, 1, 500, "4M", "ACGT");
    auto b = bamtest::makeRecord("b", 0, 1, 100, "4M", "ACGT");
    auto u = bamtest::makeRecord("u", 4, -1, -1, "", "ACGT");
    auto c = bamtest::makeRecord("c", 0, 0, 100, "4M", "ACGT");
    EXPECT_EQ(w.write(a.get()), 0);
    EXPECT_LT(w.write(b.get()), 0);
    EXPECT_NE(w.error(), 0);
    EXPECT_NE(std::string(w.errorText()).find("not sorted"), std::string::npos);
    EXPECT_LT(w.write(a.get()), 0);  // the writer stays failed
    EXPECT_LT(w.close(), 0);
    EXPECT_FALSE(std::filesystem::exists(path + ".bai"));
    if (testsupport::haveTool("samtools")) {
        EXPECT_EQ(testsupport::runCommand("samtools quickcheck " + path), 0);
        EXPECT_EQ(samtoolsView(path).size(), 1u);
    }
    // Placed after unplaced is out of order as well; without an index any order is written.
    BamWriter w2(path, {});
    w2.open(nullptr, hdr.get(), 1, 1);
    EXPECT_EQ(w2.write(u.get()), 0);
    EXPECT_LT(w2.write(c.get()), 0);
    w2.close();
    BamWriter w3(path, {});
    w3.open(nullptr, hdr.get(), 1, 0);
    EXPECT_EQ(w3.write(a.get()), 0);
    EXPECT_EQ(w3.write(b.get()), 0);
    // A contig the header does not have would make the file unreadable.
    EXPECT_LT(w3.write(bamtest::makeRecord("x", 0, 2, 100, "4M", "ACGT").get()), 0);
    EXPECT_NE(std::string(w3.errorText()).find("not in the header"), std::string::npos);
    EXPECT_EQ(w3.close(), 0);
}

// Records encoded ahead and written with writeEncoded, interleaved with plain writes, give the same file and
// index as plain writes alone, on one thread and with a pool (also one given after the first records); the
// encoded path keeps the order and contig checks, naming the record.
TEST(BamWriter, EncodedRecordsWriteTheSameFile) {
    SKIP_WITHOUT_SIMULATED_BAM(sim);
    TempDir tmp;
    std::unique_ptr<BAMHandle> in(openBamHandle(sim.bam.c_str(), nullptr, 0));
    std::vector<bamtest::RecordPtr> records;
    while (records.size() < 20000) {
        bam1_t* b = nullptr;
        const int r = in->bam_read1(b);
        bamtest::RecordPtr kept(b);
        if (r <= 0) break;
        records.push_back(std::move(kept));
    }
    ASSERT_GT(records.size(), 1000u);
    for (int threads : {0, 3}) {
        SCOPED_TRACE(threads);
        std::unique_ptr<thread_coop> pool;
        if (threads) {
            pool = std::make_unique<thread_coop>();
            pool->start(threads);
        }
        // late: the pool comes after the first records, whose index entries are already made.
        const std::string plain = tmp.file("plain.bam"), mixed = tmp.file("mixed.bam"), late = tmp.file("late.bam");
        for (const std::string& path : {plain, mixed, late}) {
            BamWriter w(path, {});
            w.open(nullptr, in->header, 1, 1);
            if (pool && path != late) w.setThreadCoop(pool.get());
            std::vector<uint8_t> bytes;
            BamWriter::Encoded e;
            for (size_t i = 0; i < records.size(); ++i) {
                if (pool && path == late && i == 100) w.setThreadCoop(pool.get());
                if (path == plain || i % 3 == 0) {
                    ASSERT_EQ(w.write(records[i].get()), 0) << w.errorText();
                    continue;
                }
                bytes.clear();
                BamWriter::encode(records[i].get(), e, bytes);
                ASSERT_EQ(e.size, bytes.size());
                ASSERT_EQ(w.writeEncoded(e, bytes.data()), 0) << w.errorText();
            }
            ASSERT_EQ(w.close(), 0) << w.errorText();
        }
        for (const std::string& path : {mixed, late}) {
            EXPECT_EQ(testsupport::readFile(path), testsupport::readFile(plain)) << path;
            EXPECT_EQ(testsupport::readFile(path + ".bai"), testsupport::readFile(plain + ".bai")) << path;
        }
        if (pool) pool->stop();
    }
    auto hdr = bamtest::makeHeader();
    const std::string path = tmp.file("u.bam");
    // Writes b through encode and writeEncoded.
    auto writeEncoded = [](BamWriter& w, const bamtest::RecordPtr& b) {
        std::vector<uint8_t> bytes;
        BamWriter::Encoded e;
        BamWriter::encode(b.get(), e, bytes);
        return w.writeEncoded(e, bytes.data());
    };
    BamWriter w(path, {});
    w.open(nullptr, hdr.get(), 1, 1);
    auto a = bamtest::makeRecord("a", 0, 1, 500, "4M", "ACGT");
    auto b = bamtest::makeRecord("b", 0, 1, 100, "4M", "ACGT");
    EXPECT_EQ(writeEncoded(w, a), 0);
    EXPECT_LT(writeEncoded(w, b), 0);
    EXPECT_NE(std::string(w.errorText()).find("not sorted by coordinate: b"), std::string::npos) << w.errorText();
    EXPECT_LT(w.close(), 0);
    BamWriter w2(path, {});
    w2.open(nullptr, hdr.get(), 1, 0);
    EXPECT_LT(writeEncoded(w2, bamtest::makeRecord("x", 0, 2, 100, "4M", "ACGT")), 0);
    EXPECT_NE(std::string(w2.errorText()).find("not in the header: x"), std::string::npos) << w2.errorText();
    EXPECT_EQ(w2.close(), 0);
}

TEST(BamWriter, OpenErrorsAndFactory) {
    TempDir tmp;
    auto hdr = bamtest::makeHeader();
    BamWriter w(tmp.file("no/such/dir/x.bam"), {});
    try {
        w.open(nullptr, hdr.get(), 1, 1);
        FAIL() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to open " + tmp.file("no/such/dir/x.bam") + ": "), std::string::npos);
    }
    EXPECT_LT(w.write(bamtest::makeRecord("a", 0, 0, 1, "4M", "ACGT").get()), 0);
    // A device that refuses every byte: the header write fails at open; a chunk (no header) fails at close.
    if (std::filesystem::exists("/dev/full")) {
        BamWriter full("/dev/full", {});
        try {
            full.open(nullptr, hdr.get(), 1, 0);
            FAIL() << "no exception";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("Failed to write to /dev/full: "), std::string::npos) << e.what();
        }
        full.open(nullptr, hdr.get(), 0, 1);
        auto r = bamtest::makeRecord("a", 0, 0, 1, "4M", "ACGT");
        int rc = 0;
        for (int i = 0; i < 5000 && rc >= 0; ++i) rc = full.write(r.get());
        if (rc >= 0) rc = full.close();
        EXPECT_LT(rc, 0);
        EXPECT_NE(full.error(), 0);
        EXPECT_STRNE(full.errorText(), "");
        EXPECT_EQ(full.takeData(), nullptr);
    }
    std::unique_ptr<ReadWriter> bam(newReadWriter(tmp.file("a.bam"), nullptr, {}, "bAm"));
    EXPECT_NE(dynamic_cast<BamWriter*>(bam.get()), nullptr);
    EXPECT_THROW(newReadWriter(tmp.file("a.cram"), nullptr, {}, "cram"), RuntimeError);
}
