#include "driver/Walker.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

#include "base/Exception.h"
#include "base/MallocSettings.h"
#include "base/OutputFiles.h"
#include "base/ProcessInfo.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "driver/DriverOptions.h"
#include "driver/ReadInputs.h"
#include "driver/Sharder.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/OwnedReads.h"

namespace {

// "%Y-%m-%d %H:%M:%S.mmm" in local time.
void pieceTimestamp(char* buf, size_t size) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tmv);
    size_t n = strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tmv);
    snprintf(buf + n, size - n, ".%03d", static_cast<int>(tv.tv_usec / 1000));
}

}  // namespace

[[noreturn]] void endRunWithCurrentException() {
    // One thread ends the run; another that fails meanwhile waits for the process to go (quick_exit may not
    // run twice, and its clean-up is already under way).
    // Likewise while a signal's clean-up removes the run's files: a failure that it causes is not the run's.
    static std::atomic<bool> ending{false};
    if (OutputFiles::aborting() || ending.exchange(true)) {
        for (;;) pause();
    }
    const char* text = "unknown exception";
    int status = -1;
    try {
        throw;
    } catch (const InputDataError& e) {
        text = e.what();
        fprintf(stderr, "%s\n", text);
        status = 1;
    } catch (const std::exception& e) {
        text = e.what();
        fprintf(stderr, "%s\n", text);
    } catch (...) {
        fprintf(stderr, "%s\n", text);
    }
    fflush(stdout);
    fflush(stderr);
    quick_exit(status);
}

Walker::Walker(Sharder* sharder, const std::vector<Contig>* contigs, const ContigMap* contigMap,
               const DriverOptions* options, std::vector<Algo*> algos, thread_coop* pool, int threadNumber,
               IntervalList* intervals, const std::vector<RegionSpec>* workList)
    : sharder_(sharder),
      contigs_(contigs),
      contigMap_(contigMap),
      options_(options),
      algos_(std::move(algos)),
      pool_(pool),
      threadNumber_(threadNumber),
      intervals_(intervals),
      workList_(workList) {}

void Walker::walk() const {
    static TimerStats* const advanceTimer = getTimer("advance");
    static TimerStats* const noCoorTimer = getTimer("exec_no_coor");
    ReadInputBackend* backend = readInputBackend();

    std::unique_ptr<FAHandle> reference;
    if (options_->reference_handle) reference = std::make_unique<FAHandle>(*options_->reference_handle);
    ReadCache* cache = nullptr;
    if (options_->read_cache && backend) cache = backend->cloneReadCache(options_->read_cache, reference.get());
    if (!reference && !cache) throw InvalidArgument("No read input or reference file set");

    AlgoContext ctx;
    ctx.mode = options_->mode;
    ctx.reference = reference.get();
    ctx.reads = cache;
    ctx.intervals = intervals_;
    ctx.command_line = options_->command_line;
    ctx.temp_dir = options_->temp_dir;
    ctx.coop = pool_;
    ctx.work_list = workList_;

    const size_t nAlgos = algos_.size();
    std::vector<Algo::Engine*> engines(nAlgos, nullptr);
    std::vector<char> wantsNoCoor(nAlgos, 0);
    int noCoorBatch = kNoCoorBatch;
    for (size_t i = 0; i < nAlgos; ++i) {
        engines[i] = algos_[i]->createEngine(ctx);
        wantsNoCoor[i] = algos_[i]->ignoreNoCoor() ? 0 : 1;
        if (wantsNoCoor[i]) noCoorBatch = std::min(noCoorBatch, std::max(algos_[i]->noCoorBatch(), 1));
    }

    const bool skipNoCoor = options_->skip_no_coor != 0;
    const uint32_t step = options_->step_length > 0 ? options_->step_length : 1;
    uint64_t readsBefore = 0;
    Shard piece;
    while (sharder_->next(threadNumber_, piece)) {
        TimerStats pieceTimes;
        ScopedTimer pieceTimer(pieceTimes);
        const int level = progressLevel();
        double t0 = level >= 2 ? getWallTime() : 0;
        char stamp[64];
        pieceTimestamp(stamp, sizeof stamp);

        ctx.shard = piece;
        const bool unmapped = strcmp(piece.contig, NO_COOR) == 0;
        if (cache) backend->setContig(cache, piece.contig);
        auto found = contigMap_->find(piece.contig);
        ctx.contig = found != contigMap_->end() ? &(*contigs_)[static_cast<size_t>(found->second)] : nullptr;

        int64_t lowestStart = piece.end;
        int64_t highestEnd = piece.end;
        for (size_t i = 0; i < nAlgos; ++i) {
            if (unmapped && (skipNoCoor || !wantsNoCoor[i])) continue;
            engines[i]->init();
            lowestStart = std::min<int64_t>(lowestStart, engines[i]->start);
            highestEnd = std::max<int64_t>(highestEnd, engines[i]->end);
        }

        if (!unmapped && piece.start < piece.end) {
            // The reach past each step that the engines ask for, taken before the contig end limits it, so that
            // the steps inside a contig's last piece get it too.
            const int64_t overhang = highestEnd - piece.end;
            if (ctx.contig) {
                lowestStart = std::max<int64_t>(lowestStart, ctx.contig->start);
                highestEnd = std::min<int64_t>(highestEnd, ctx.contig->length);
            }
            // Records may start at or after their contig's end (samtools reads and indexes them): the last step
            // of a whole contig takes them into the cache too, for the algos that copy every read.
            const bool toContigEnd = !intervals_ && ctx.contig && piece.end >= ctx.contig->length;
            int64_t windowStart = lowestStart;
            // Reads that start in this piece are this walker's to count; the others are counted by the walker
            // of the piece they start in.
            setOwnedReadRange(piece.start, toContigEnd ? UINT32_MAX : piece.end);
            // The end of the window of the step that ends at e.
            auto windowEndOf = [&](uint64_t e) {
                int64_t w = toContigEnd && e == piece.end ? int64_t(UINT32_MAX) : static_cast<int64_t>(e) + overhang;
                if (w != int64_t(UINT32_MAX) && ctx.contig)
                    w = std::min<int64_t>(w, std::max<int64_t>(ctx.contig->length, e));
                return w;
            };
            for (uint64_t s = piece.start; s < piece.end; s += step) {
                const uint64_t e = std::min<uint64_t>(s + step, piece.end);
                const int64_t windowEnd = windowEndOf(e);
                if (cache && windowStart < windowEnd) {
                    ScopedTimer t(advanceTimer);
                    backend->advance(cache, static_cast<Locus>(std::max<int64_t>(windowStart, 0)),
                                     static_cast<Locus>(windowEnd));
                }
                // The next step's fill, read while the engines work on this one.
                if (cache && e < piece.end)
                    backend->readAhead(cache, static_cast<Locus>(windowEndOf(std::min<uint64_t>(e + step, piece.end))));
                windowStart = highestEnd;
                for (size_t i = 0; i < nAlgos; ++i) {
                    engines[i]->exec(static_cast<Locus>(s), static_cast<Locus>(e));
                    windowStart = std::min<int64_t>(windowStart, engines[i]->start);
                }
            }
        } else if (unmapped && !skipNoCoor && cache) {
            ScopedTimer t(noCoorTimer);
            clearOwnedReadRange();
            while (backend->fillFromInputs(cache, noCoorBatch) > 0) {
                for (size_t i = 0; i < nAlgos; ++i)
                    if (wantsNoCoor[i]) engines[i]->exec_no_coor();
            }
        }

        std::vector<Algo::Result*> results(nAlgos, nullptr);
        for (size_t i = 0; i < nAlgos; ++i) {
            if (unmapped && (skipNoCoor || !wantsNoCoor[i])) continue;
            results[i] = engines[i]->done();
        }

        pieceTimer.stop();
        const uint64_t readCount = cache ? backend->readCount(cache) : 0;
        const uint64_t pieceReads = readCount - readsBefore;

        if (level >= 2) {
            double t1 = getWallTime();
            int mem = static_cast<int>(getPeakMemory() >> 20);
            if (options_->count_reads)
                fprintf(stderr, "%d: %s:%u-%u rcv'd at %.3f s, finished in %.3f s, %ld reads, mem = %dM, timestamp %s\n",
                        piece.index, piece.contig, piece.start, piece.end, t0 - sharder_->startTime(), t1 - t0,
                        static_cast<long>(pieceReads), mem, stamp);
            else
                fprintf(stderr, "%d: %s:%u-%u rcv'd at %.3f s, finished in %.3f s, mem = %dM, timestamp %s\n",
                        piece.index, piece.contig, piece.start, piece.end, t0 - sharder_->startTime(), t1 - t0, mem,
                        stamp);
        }

        sharder_->file(piece, std::move(results), pieceTimes.user_us.load(), pieceTimes.sys_us.load());
        thread_coop::run(pool_, 0);
        readsBefore = readCount;
    }

    const bool last = sharder_->leave();
    clearOwnedReadRange();
    for (size_t i = 0; i < nAlgos; ++i) algos_[i]->destroyEngine(engines[i]);
    const bool pooled = pool_ && pool_->thread_count() > 1;
    // The engines' and the cache's memory went back to this thread's heap: its pages are given back here, while
    // the other walkers still work, instead of all at once in the driver's trim after the last one.
    const bool release = pooled && walkerReleasesHeap(algos_);
    if (pooled && cache) {
        // A deep cache takes a while to free, and so does giving its pages back: both go to a pool task, which
        // the driver waits for after the algos' close, so that neither this walker's leave nor another's holds
        // the end of the walk. The last walker's pages are given back too: the driver's trim may have begun
        // before they were freed.
        FAHandle* ref = reference.release();
        endFrees_ = pool_->submit([backend, cache, ref, release] {
            backend->destroyReadCache(cache);
            if (ref) backend->releaseCramRef(ref);
            delete ref;
            if (release) releaseFreeHeapPages();
        });
        return;
    }
    if (cache) backend->destroyReadCache(cache);
    if (reference && backend) backend->releaseCramRef(reference.get());
    // The last walker to leave keeps the run waiting for it: its pages go in the driver's trim, beside the
    // algos' close.
    if (!last && release) releaseFreeHeapPages();
}

bool walkerReleasesHeap(const std::vector<Algo*>& algos) {
    for (const Algo* algo : algos)
        if (algo->walkerReleasesHeap()) return true;
    return getPeakMemory() >= kSmallRunPeak;
}

void walkTask(const Walker* walker) {
    try {
        walker->walk();
    } catch (...) {
        endRunWithCurrentException();
    }
}
