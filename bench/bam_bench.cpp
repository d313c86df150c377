// BAM input and output benchmark (not a test). Prints the wall time of one run; bench/run-bamio puts the
// numbers beside samtools.
//   bam_bench decode in.bam                 every record through openBamHandle/bam_read1 into a BAMRead, as the
//                                           read cache builds them (bases are decoded on first use)
//   bam_bench bases in.bam                  the same, and every read's bases decoded
//   bam_bench records in.bam                the same records through bam_read1 only (no BAMRead)
//   bam_bench write in.bam out.bam THREADS  every record of in.bam through a BamWriter with index
//                                           (THREADS > 1: blocks compressed on a pool of that many workers)
//   bam_bench chunks in.bam out.bam THREADS the same records cut into pieces of ~100,000 records, each written
//                                           as a chunk by a pool task and merged in order by ParallelReadWriter
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_coop.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/ParallelReadWriter.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadWriter.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::map<std::string, std::string> writeOptions() {
    std::map<std::string, std::string> o;
    if (const char* l = getenv("LEVEL")) o["bam_compression"] = l;
    return o;
}

// What decode builds of each record: only the raw record (bam_read1), a BAMRead as the read cache builds it
// (bases are decoded on first use), or a BAMRead whose bases are decoded as well.
enum class Build { Record, Read, ReadAndBases };

int decode(const char* in, Build build) {
    double t0 = now();
    std::unique_ptr<BAMHandle> h(openBamHandle(in, nullptr, 0));
    bam1_t* b = nullptr;
    long n = 0;
    unsigned sum = 0;
    int r;
    while ((r = h->bam_read1(b)) > 0) {
        ++n;
        if (build == Build::Record) {
            sum += (unsigned)b->core.flag;
            continue;
        }
        BAMRead read(b, h->header, 0, BAMRead::kTakeData);
        sum += read.end + read.status + read.flag;
        if (build == Build::ReadAndBases) sum += (unsigned char)read.getBases()[read.len / 2];
    }
    bam_destroy(b);
    if (r < 0) {
        fprintf(stderr, "read error: %s\n", h->errorText());
        return 1;
    }
    double t = now() - t0;
    printf("decode %ld records %.3f s %.0f records/s (checksum %u)\n", n, t, n / t, sum);
    return 0;
}

int write(const char* in, const char* out, int threads) {
    double t0 = now();
    std::unique_ptr<thread_coop> pool;
    if (threads > 1) {
        pool = std::make_unique<thread_coop>();
        pool->start(threads);
    }
    std::unique_ptr<BAMHandle> h(openBamHandle(in, nullptr, 0));
    std::unique_ptr<ReadWriter> w(newReadWriter(out, nullptr, writeOptions(), "bam"));
    w->open(nullptr, h->header, 1, 1);
    if (pool) w->setThreadCoop(pool.get());
    bam1_t* b = nullptr;
    long n = 0;
    while (h->bam_read1(b) > 0) {
        if (w->write(b) < 0) {
            fprintf(stderr, "write error: %s\n", w->errorText());
            return 1;
        }
        ++n;
    }
    bam_destroy(b);
    if (w->close() < 0) {
        fprintf(stderr, "close error: %s\n", w->errorText());
        return 1;
    }
    if (pool) pool->stop();
    double t = now() - t0;
    printf("write %ld records with index, %d thread(s): %.3f s\n", n, threads, t);
    return 0;
}

int chunks(const char* in, const char* out, int threads) {
    double t0 = now();
    thread_coop pool;
    pool.start(threads);
    std::unique_ptr<BAMHandle> h(openBamHandle(in, nullptr, 0));
    std::unique_ptr<ParallelReadWriter> pw(newParallelReadWriter(out, nullptr, writeOptions(), "bam"));
    pw->open(h->header);
    // Pieces are read on this thread and written by pool tasks; at most 2 x threads pieces are in memory.
    struct Piece {
        std::vector<bam1_t*> recs;
        std::unique_ptr<ParallelReadWriter::Result> result;
        std::future<void> done;
    };
    std::vector<std::unique_ptr<Piece>> queue;
    size_t merged = 0;
    long n = 0;
    auto mergeOne = [&] {
        Piece& p = *queue[merged];
        p.done.get();
        for (bam1_t* r : p.recs) bam_destroy(r);
        p.recs.clear();
        pw->merge(p.result.release());
        queue[merged].reset();
        ++merged;
    };
    bool more = true;
    int index = 0;
    while (more) {
        auto piece = std::make_unique<Piece>();
        bam1_t* b = nullptr;
        while (piece->recs.size() < 100000 && (more = h->bam_read1(b) > 0)) {
            piece->recs.push_back(b);
            b = nullptr;
        }
        if (b) bam_destroy(b);
        n += long(piece->recs.size());
        Piece* p = piece.get();
        std::string chunk = std::string(out) + ".chunk" + std::to_string(index++);
        bam_header_t* header = h->header;
        p->done = pool.submit([p, chunk, header, &pool] {
            std::unique_ptr<ReadWriter> w(newReadWriter(chunk, nullptr, writeOptions(), "bam"));
            w->open(nullptr, header, 0, 1);
            w->setThreadCoop(&pool);
            for (bam1_t* r : p->recs)
                if (w->write(r) < 0) throw std::runtime_error(w->errorText());
            if (w->close() < 0) throw std::runtime_error(w->errorText());
            p->result = std::make_unique<ParallelReadWriter::Result>(w->openedPath, w->takeData());
        });
        queue.push_back(std::move(piece));
        while (queue.size() - merged > size_t(2 * threads)) mergeOne();
    }
    while (merged < queue.size()) mergeOne();
    pw->close();
    pool.stop();
    double t = now() - t0;
    printf("chunks %ld records with index, %d thread(s): %.3f s\n", n, threads, t);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && !strcmp(argv[1], "decode")) return decode(argv[2], Build::Read);
    if (argc >= 3 && !strcmp(argv[1], "bases")) return decode(argv[2], Build::ReadAndBases);
    if (argc >= 3 && !strcmp(argv[1], "records")) return decode(argv[2], Build::Record);
    if (argc >= 5 && !strcmp(argv[1], "write")) return write(argv[2], argv[3], atoi(argv[4]));
    if (argc >= 5 && !strcmp(argv[1], "chunks")) return chunks(argv[2], argv[3], atoi(argv[4]));
    fprintf(stderr, "usage: %s decode|bases|records in.bam | write in.bam out.bam threads | chunks in.bam out.bam threads\n", argv[0]);
    return 1;
}
