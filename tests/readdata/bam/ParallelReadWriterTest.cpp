// The chunk-merging writer: pieces written as chunks by concurrent writers (blocks compressed on the pool) and
// merged in piece order give the same decompressed file for any thread count, with an index samtools accepts;
// damaged or missing chunks are refused with their messages.
#include <filesystem>
#include <random>

#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamIoTestUtil.h"
#include "readdata/bam/ParallelReadWriter.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/bam/ReadWriter.h"

using namespace bamio;
using testsupport::TempDir;
using testsupport::errorOf;

namespace {

// The header is a copy of its own, so the records can still be written after the handle they came
// from is closed.
struct Records {
    bamtest::HeaderPtr header;
    std::vector<bamtest::RecordPtr> recs;
};

// Reads the whole file into memory, since every piece writer later picks its records by index and
// several of them read the list at once.
Records loadAll(const std::string& path) {
    std::unique_ptr<BAMHandle> h(openBamHandle(path.c_str(), nullptr, 0));
    Records r;
    r.header.reset(bam_header_dup(h->header));
    // One record buffer serves every read, so each record has to be cloned before the next read
    // overwrites it.
    bam1_t* b = nullptr;
    while (h->bam_read1(b) > 0) r.recs.emplace_back(bam_clone(b));
    bam_destroy(b);
    return r;
}

// Cuts the records into pieces of assorted sizes (some empty), writes each as a chunk on the pool with `threads`
// workers (several chunk writers at once), merges them in order and returns the output's decompressed bytes.
std::string writeInPieces(const Records& in, const std::string& out, int threads, const std::string& tmpDir) {
    // Half-open index ranges into the records: each piece starts where the one before it ended, so
    // merging in piece order restores the input order.
    std::vector<std::pair<size_t, size_t>> pieces;
    // The fixed seed gives the same cuts on every call. Without that, outputs for different thread
    // counts could not be compared byte for byte.
    std::mt19937 rng(9);
    for (size_t i = 0; i < in.recs.size();) {
        // About one piece in five is empty. It leaves i where it is, so with i at 500 the piece is
        // (500, 500) and the next one starts at 500 too. Other pieces hold 1 to 3000 records,
        // capped at what is left.
        size_t n = rng() % 5 == 0 ? 0 : 1 + rng() % 3000;
        n = std::min(n, in.recs.size() - i);
        pieces.emplace_back(i, i + n);
        i += n;
    }
    thread_coop pool;
    pool.start(threads);
    // Sized before any task starts: each task fills only its own slot, so the vector needs no lock
    // and never reallocates under them.
    std::vector<std::unique_ptr<ParallelReadWriter::Result>> results(pieces.size());
    std::vector<std::future<void>> done;
    for (size_t p = 0; p < pieces.size(); ++p) {
        // The index p is captured by value because the loop moves on while the task waits.
        // Everything else is captured by reference and has to outlive the tasks.
        done.push_back(pool.submit([&, p] {
            std::string chunk = tmpDir + "/piece" + std::to_string(p) + ".tmp";
            std::unique_ptr<ReadWriter> w(newReadWriter(out, nullptr, {}, "bam"));
            w->open(chunk.c_str(), in.header.get(), 0, 1);
            // The pool that runs this task also gets the writer's work, so piece tasks and block
            // compression share the same workers.
            w->setThreadCoop(&pool);
            for (size_t i = pieces[p].first; i < pieces[p].second; ++i)
                if (w->write(in.recs[i].get()) < 0) throw RuntimeError(w->errorText());
            if (w->close() < 0) throw RuntimeError(w->errorText());
            // The data is taken only after close has succeeded, when the chunk is complete.
            results[p] = std::make_unique<ParallelReadWriter::Result>(w->openedPath, w->takeData());
        }));
    }
    std::unique_ptr<ParallelReadWriter> pw(newParallelReadWriter(out, nullptr, {}, "BAM"));
    pw->open(in.header.get());
    for (size_t p = 0; p < pieces.size(); ++p) {
        // Waits for this piece alone, while later ones may still be writing, and rethrows an error
        // thrown in its task.
        done[p].get();
        // The path is copied first, because the result is given away to merge on the next line and
        // must not be touched afterwards.
        std::string chunk = results[p]->path;
        pw->merge(results[p].release());
        EXPECT_FALSE(std::filesystem::exists(chunk));
    }
    pw->close();
    pw->close();  // a second close does nothing
    pool.stop();
    return bamtest::gunzipFile(out);
}

}  // namespace

TEST(ParallelReadWriter, SameFileForAnyThreadCountAndSamtoolsAgrees) {
    SKIP_WITHOUT_SIMULATED_BAM(sim);
    TempDir tmp;
    Records in = loadAll(sim.bam);
    ASSERT_GT(in.recs.size(), 20000u);
    std::string first;
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        std::string out = tmp.file("merged" + std::to_string(threads) + ".bam");
        std::string data = writeInPieces(in, out, threads, tmp.path());
        if (first.empty()) first = data;
        // Compared as a bool, so a mismatch does not print two whole decompressed files.
        EXPECT_TRUE(data == first);
        EXPECT_EQ(testsupport::runCommand("samtools quickcheck " + out), 0);
        ASSERT_TRUE(std::filesystem::exists(out + ".bai"));
        EXPECT_EQ(samtoolsView(out), samtoolsView(sim.bam));
        std::string a, b;
        testsupport::runCommand("samtools idxstats " + out, &a);
        testsupport::runCommand("samtools idxstats " + sim.bam, &b);
        EXPECT_EQ(a, b);
    }
    // Region queries through the merged index.
    std::string out = tmp.file("merged8.bam");
    std::mt19937 rng(4);
    for (int i = 0; i < 60; ++i) {
        int64_t s = (int64_t)(rng() % 2000000);
        // samtools regions are 1-based, hence s + 1. Every fourth query (i = 0, 4, 8...) may span
        // up to 400000 bases, the others up to 4000.
        std::string region = "chr1:" + std::to_string(s + 1) + "-" + std::to_string(s + 1 + rng() % (i % 4 ? 4000 : 400000));
        EXPECT_EQ(samtoolsView(out, region), samtoolsView(sim.bam, region)) << region;
    }
    EXPECT_EQ(samtoolsView(out, "*"), samtoolsView(sim.bam, "*"));
    std::unique_ptr<BAMHandle> h(openBamHandle(out.c_str(), nullptr, 1));
    EXPECT_EQ(h->recordCount(), (int64_t)in.recs.size());
}

// A chunk handed over without its index data is indexed from its records, so the output's index stays whole.
TEST(ParallelReadWriter, ChunkWithoutIndexData) {
    SKIP_WITHOUT_SIMULATED_BAM(sim);
    TempDir tmp;
    Records in = loadAll(sim.bam);
    std::string out = tmp.file("out.bam");
    ParallelBamWriter pw(out, {});
    pw.open(in.header.get());
    // Four pieces from five bounds: 0-7000, an empty one at 7000, 7000-15000 and the rest.
    const size_t cut[] = {0, 7000, 7000, 15000, in.recs.size()};
    for (int p = 0; p < 4; ++p) {
        std::string chunk = tmp.file("c" + std::to_string(p));
        BamWriter w(out, {});
        // The last argument is 0 for pieces 0 and 2 and 1 for pieces 1 and 3, so both kinds of
        // chunk alternate within one merge.
        w.open(chunk.c_str(), in.header.get(), 0, p % 2);
        for (size_t i = cut[p]; i < cut[p + 1]; ++i) ASSERT_EQ(w.write(in.recs[i].get()), 0);
        ASSERT_EQ(w.close(), 0);
        pw.merge(new ParallelReadWriter::Result(chunk, w.takeData()));
    }
    pw.close();
    std::string a, b;
    testsupport::runCommand("samtools idxstats " + out, &a);
    testsupport::runCommand("samtools idxstats " + sim.bam, &b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(samtoolsView(out, "chr1:100000-400000"), samtoolsView(sim.bam, "chr1:100000-400000"));
    EXPECT_EQ(samtoolsView(out, "chr3"), samtoolsView(sim.bam, "chr3"));
}

TEST(ParallelReadWriter, ChunkErrors) {
    TempDir tmp;
    auto hdr = bamtest::makeHeader();
    std::string out = tmp.file("out.bam");
    ParallelBamWriter pw(out, {});
    pw.open(hdr.get());

    std::string missing = tmp.file("missing.tmp");
    std::string err = errorOf([&] { pw.merge(new ParallelReadWriter::Result(missing, nullptr)); });
    EXPECT_NE(err.find("Failed to open file " + missing + ": "), std::string::npos) << err;

    std::string tiny = tmp.file("tiny.tmp");
    // One byte shorter than the 28-byte empty block that ends a BGZF file, so it cannot hold even
    // that.
    testsupport::writeFile(tiny, std::string(27, 'x'));
    err = errorOf([&] { pw.merge(new ParallelReadWriter::Result(tiny, nullptr)); });
    EXPECT_NE(err.find("Corrupted file " + tiny), std::string::npos) << err;

    // A chunk cut short: its end-of-file block is missing.
    std::string chunk = tmp.file("cut.tmp");
    {
        BamWriter w(out, {});
        w.open(chunk.c_str(), hdr.get(), 0, 1);
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(w.write(bamtest::makeRecord("r", 0, 0, i, "4M", "ACGT").get()), 0);
        ASSERT_EQ(w.close(), 0);
        // The caller owns the data it takes. It is freed here because the merge below is given a
        // null pointer instead.
        delete w.takeData();
    }
    std::string bytes = testsupport::readFile(chunk);
    // Removes exactly the 28-byte end block. The data blocks before it stay intact, so only the
    // missing end tells that the chunk was cut.
    testsupport::writeFile(chunk, bytes.substr(0, bytes.size() - 28));
    err = errorOf([&] { pw.merge(new ParallelReadWriter::Result(chunk, nullptr)); });
    EXPECT_NE(err.find("Corrupted file " + chunk), std::string::npos) << err;
    // The output is still whole after the refused chunks.
    pw.close();
    if (testsupport::haveTool("samtools")) {
        EXPECT_EQ(testsupport::runCommand("samtools quickcheck " + out), 0);
        // None of the cut chunk's 100 records may have reached the output before it was refused.
        EXPECT_EQ(samtoolsView(out).size(), 0u);
    }
    EXPECT_THROW(newParallelReadWriter(out, nullptr, {}, "cram"), RuntimeError);
}
