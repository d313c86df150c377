// The UMI context: parameters, options, copies, the barcode model, the reference window, polishing, and the
// dispatch of a window's clusters to the consensus of UMI families.
#include "algo/umi/UmiContext.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <future>

#include "algo/algo.h"
#include "algo/umi/BarcodeGrouping.h"
#include "algo/umi/LocusStats.h"
#include "algo/umi/UMIConsensusCaller.h"
#include "algo/umi/UMIErrorModel.h"
#include "algo/umi/UmiReadUtil.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

// Carries the UMI settings from options to ready barcode models and callers, lends them to engine
// copies, and turns each window's read clusters into batches of family work. setOptions fills the
// parameters, initConsensusCallers derives rates and builds the callers and barcode model, and
// copyFrom then shares those pointers with an engine's context. For a window, consensusClusters
// blocks until its families are done, while startClusters hands them to the pool and
// finishClusters collects them later; both go through queueFamilies. Tasks in flight share one
// FamilyTasks, which owns the clusters, the lock and the futures. The probability fields are
// derived, so rates changed later need another prepareRates.
UMIParam::UMIParam() { prepareRates(); }

// Phred values become probabilities: 30 gives 0.001, and the default 255 gives 10^-25.5, in effect
// no error.
void UMIParam::prepareRates() {
    pre_umi_error_prob = std::pow(10.0, -pre_umi_error_rate / 10.0);
    post_umi_error_prob = std::pow(10.0, -post_umi_error_rate / 10.0);
    // Only three quarters of the error probability counts against a match: a rate of 20 gives an
    // error of 0.01 and a match of 0.9925.
    pre_umi_match_prob = 1.0 - 0.75 * pre_umi_error_prob;
    ins_error_prob = std::pow(10.0, -ins_error_qual / 10.0);
    del_error_prob = std::pow(10.0, -del_error_qual / 10.0);
}

ConsensusStat& ConsensusStat::operator+=(const ConsensusStat& o) {
    nobs += o.nobs;
    nsub += o.nsub;
    nins += o.nins;
    ndel += o.ndel;
    duplexNobs += o.duplexNobs;
    duplexNsub += o.duplexNsub;
    duplexNins += o.duplexNins;
    duplexNdel += o.duplexNdel;
    // A key that this side lacks starts from zero, so histograms with different sizes merge
    // without loss.
    for (const auto& kv : o.groupSizeHist) groupSizeHist[kv.first] += kv.second;
    for (const auto& kv : o.duplexHist) duplexHist[kv.first] += kv.second;
    for (int i = 0; i < 10; ++i) necc[i] += o.necc[i];
    return *this;
}

namespace {

void reportCounts(const char* title, int64_t nobs, int64_t nsub, int64_t nins, int64_t ndel) {
    // Nothing observed means no line at all, and keeps the rates below from dividing by zero.
    if (nobs == 0) return;
    fprintf(stderr, "%s", title);
    fprintf(stderr, " nobs %ld nsub %ld sub rate %g", (long)nobs, (long)nsub, (double)nsub / (double)nobs);
    if (nins || ndel)
        fprintf(stderr, " nins %ld ins rate %g ndel %ld del rate %g", (long)nins, (double)nins / (double)nobs,
                (long)ndel, (double)ndel / (double)nobs);
    fprintf(stderr, "\n");
}

}  // namespace

void ConsensusStat::report(FILE* out) const {
    if (!groupSizeHist.empty()) {
        fprintf(out, "group size histogram:\n");
        for (const auto& kv : groupSizeHist) fprintf(out, "%d\t%ld\n", kv.first, (long)kv.second);
    }
    if (!duplexHist.empty()) {
        fprintf(out, "duplex stat:\n");
        for (const auto& kv : duplexHist) fprintf(out, "%d\t%ld\n", kv.first, (long)kv.second);
    }
    reportCounts("consensus stat:", nobs, nsub, nins, ndel);
    reportCounts("duplex consensus stat:", duplexNobs, duplexNsub, duplexNins, duplexNdel);
    // necc is printed only when some entry is nonzero, and with labels from 1: necc[0] appears as
    // "necc[1]".
    int64_t total = 0;
    for (int64_t v : necc) total += v;
    if (total)
        for (int i = 1; i <= 10; ++i)
            if (necc[i - 1]) fprintf(stderr, "necc[%d] = %ld\n", i, (long)necc[i - 1]);
}

bool readNameLess(BAMRead* const& a, BAMRead* const& b) { return strcmp(a->name, b->name) < 0; }

// The higher score sorts first and equal scores fall back to the name, so the order does not
// depend on how the reads arrived: (30, b), (40, c), (30, a) becomes c, a, b.
bool scoredReadLess(const std::pair<int, BAMRead*>& a, const std::pair<int, BAMRead*>& b) {
    if (a.first != b.first) return a.first > b.first;
    return strcmp(a.second->name, b.second->name) < 0;
}

// Compares by the first read alone, which must therefore be present in both pairs.
bool pairNameLess(const ReadPair& a, const ReadPair& b) { return strcmp(a.first->name, b.first->name) < 0; }

bool scoredPairLess(const std::pair<int, ReadPair>& a, const std::pair<int, ReadPair>& b) {
    if (a.first != b.first) return a.first > b.first;
    return strcmp(a.second.first->name, b.second.first->name) < 0;
}

// Lives on the heap and owns what the queued tasks refer to, so that their references hold after
// startClusters has returned. It may be freed only once wait has seen every future ready.
struct UmiContext::FamilyTasks {
    PairedReadClusterArray pairs;
    SingleReadClusterArray singles;
    std::mutex lock;
    std::vector<std::future<void>> futures;
    thread_coop* pool = nullptr;
    // The tasks not yet ended, plus one held while they are queued; the one that ends last calls done.
    std::atomic<size_t> open{1};
    std::atomic<bool> failed{false};
    std::function<void(bool)> done;

    // fetch_sub returns the value before the decrement, so only the caller that takes open from 1
    // to 0 runs done. The acquire-release order makes a failure stored by any other task visible
    // to that last one.
    void endOne(bool failure) {
        if (failure) failed.store(true, std::memory_order_relaxed);
        if (open.fetch_sub(1, std::memory_order_acq_rel) == 1 && done) done(failed.load(std::memory_order_relaxed));
    }
    // Each task, once ended (an error included), counts itself off.
    void track(std::vector<std::function<void()>>& tasks) {
        // Must come before the tasks are submitted: a task that ended before being counted could
        // bring open to zero early. With three tasks, open goes from 1 to 4.
        open.fetch_add(tasks.size(), std::memory_order_relaxed);
        for (std::function<void()>& task : tasks) {
            task = [this, body = std::move(task)] {
                try {
                    body();
                } catch (...) {
                    // Counted off before the rethrow, which passes the error on to whoever holds
                    // the task's future.
                    endOne(true);
                    throw;
                }
                endOne(false);
            };
        }
    }

    // Helps with queued tasks until every future is ready; the first error (in submission order) to error.
    void wait(std::exception_ptr* error) {
        for (std::future<void>& f : futures) {
            // Polls without blocking and spends the time on queued tasks; it sleeps on the future
            // only when run_one had nothing to run. A waiting thread that merely slept could hold
            // up the very tasks it waits for.
            while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                if (!thread_coop::run_one(pool)) f.wait();
            try {
                // Each future is taken even after an error, so no task is still running when the
                // loop ends.
                f.get();
            } catch (...) {
                if (error && !*error) *error = std::current_exception();
            }
        }
        futures.clear();
    }
};

// ---- the context ----------------------------------------------------------------------------------------------

UmiContext::UmiContext(const ReadFileHeader* header) : header(header) {
    param.min_base_qual = 10;
    // Replaces the default tag "XR". As long as the tag stays empty, initConsensusCallers builds
    // no barcode model and drops the duplex models.
    param.umi_tag.clear();
    param.model.err_model_mode = 1;
    param.model.err_model_train_min_base_qual = 25;
    param.local_realign_nonoverlap = 0;
}

UmiContext::~UmiContext() {
    // Comes first because running tasks still use this context and its models.
    if (familyTasks) familyTasks->wait(nullptr);
    // A copy only borrows these, so they are set to null and the deletes below do nothing for
    // them. locusDepth and alleleCounts are not taken over by copyFrom, so a copy deletes its own.
    if (engineCopy) {
        baseModel = nullptr;
        indelModel = nullptr;
        consensusCaller = nullptr;
        duplexBaseModel = nullptr;
        duplexIndelModel = nullptr;
        duplexCaller = nullptr;
        barcodeModel = nullptr;
    }
    delete locusDepth;
    delete alleleCounts;
    delete consensusCaller;
    delete duplexCaller;
    delete baseModel;
    delete indelModel;
    delete duplexBaseModel;
    delete duplexIndelModel;
    delete barcodeModel;
    if (debug && !engineCopy) stat.report(stderr);
}

// Call it after initConsensusCallers, on a context that owns no models yet: the pointers are
// overwritten, not deleted. The source must outlive the copy. Statistics, reference window, noted
// windows and callbacks are not copied. The callers were built on the source's parameters, so
// changing param here does not change what they were given.
void UmiContext::copyFrom(const UmiContext& a) {
    param = a.param;
    duplexParam = a.duplexParam;
    regroupSettings = a.regroupSettings;
    algoName = a.algoName;
    tempDir = a.tempDir;
    eccMode = a.eccMode;
    eccDist = a.eccDist;
    eccLevDist = a.eccLevDist;
    refPad = a.refPad;
    debug = a.debug;
    polishSoftClip = a.polishSoftClip;
    modelMinBaseQual = a.modelMinBaseQual;
    retagUmi = a.retagUmi;
    rmdup = a.rmdup;
    baseModel = a.baseModel;
    indelModel = a.indelModel;
    consensusCaller = a.consensusCaller;
    duplexBaseModel = a.duplexBaseModel;
    duplexIndelModel = a.duplexIndelModel;
    duplexCaller = a.duplexCaller;
    barcodeModel = a.barcodeModel;
    engineCopy = 1;
}

void UmiContext::setOptions(const std::map<std::string, std::string>& options) {
    for (const auto& [key, value] : options) {
        // Parsed for every option, though the text options ignore it. A value without leading
        // digits gives 0.
        const int32_t n = (int32_t)strtol(value.c_str(), nullptr, 10);
        if (key == "umi_tag")
            param.umi_tag = value;
        else if (key == "umi_group_size_tag")
            param.group_size_tag = value;
        else if (key == "umi_ecc_mode")
            eccMode = n;
        else if (key == "umi_ecc_dist")
            eccDist = n;
        else if (key == "umi_ecc_lev_dist")
            eccLevDist = n;
        else if (key == "umi_min_reads")
            param.min_reads = n;
        else if (key == "umi_min_base_qual")
            param.min_base_qual = n;
        else if (key == "umi_polish_sc")
            polishSoftClip = n;
    }
    // Done after the loop so that the order of the options does not matter. A nonzero Levenshtein
    // distance overrides umi_ecc_dist by its absolute value: -2 sets eccDist to 2.
    if (eccLevDist != 0) eccDist = eccLevDist < 0 ? -eccLevDist : eccLevDist;
}

// Callers already built are kept, so the call can be repeated once models have been loaded. The
// barcode model is instead replaced each time, so contexts that borrowed the earlier one must not
// use it afterwards.
void UmiContext::initConsensusCallers() {
    param.debug = debug;
    param.prepare();
    // Duplex models are of use only beside their single-strand counterparts, so each is dropped
    // when its counterpart is absent.
    if (!baseModel) {
        delete duplexBaseModel;
        duplexBaseModel = nullptr;
    }
    if (!indelModel) {
        delete duplexIndelModel;
        duplexIndelModel = nullptr;
    }
    if (baseModel && !consensusCaller) consensusCaller = new UMIConsensusCaller(&param, baseModel, indelModel);
    param.duplex = 0;
    if (duplexBaseModel) {
        // Without a UMI tag the duplex step is given up and param.duplex stays 0.
        if (param.umi_tag.empty()) {
            delete duplexBaseModel;
            delete duplexIndelModel;
            duplexBaseModel = nullptr;
            duplexIndelModel = nullptr;
        } else {
            // Copied before param takes over the duplex rates below. The duplex caller gets 255
            // for the errors before the UMI, insertions and deletions, so these practically vanish
            // from its probabilities.
            duplexParam = param;
            duplexParam.pre_umi_error_rate = 255;
            duplexParam.ins_error_qual = duplexParam.del_error_qual = 255;
            duplexParam.prepare();
            if (!duplexCaller) duplexCaller = new UMIConsensusCaller(&duplexParam, duplexBaseModel, duplexIndelModel);
            param.duplex = 1;
            // The duplex step's rates taken into the single-strand parameters.
            if (const auto* m = dynamic_cast<const UMI_MODEL::SimpleBaseErrorModelWithLookupTable*>(
                    duplexBaseModel->getErrorModel(2, 0)))
                param.pre_umi_error_rate = (int32_t)std::nearbyint(-10 * std::log10(m->errorRate));
            if (duplexIndelModel)
                if (const auto* m =
                        dynamic_cast<const UMI_MODEL::IndelErrorModel*>(duplexIndelModel->getErrorModel(2, 0))) {
                    // The model's value is used as a base-10 logarithm: -4 becomes a quality of
                    // 40. A model of another type leaves the qualities as they were.
                    param.ins_error_qual = (int32_t)std::nearbyint(-10 * *m->logLengthProb(1, 1));
                    param.del_error_qual = (int32_t)std::nearbyint(-10 * *m->logLengthProb(-1, 1));
                }
            // The rates have just changed, so the probabilities derived from them are computed
            // again.
            param.prepare();
        }
    }
    if (param.umi_tag.empty()) return;
    delete barcodeModel;
    // Distance 0 takes the base model. Otherwise the matching model gets both distances as
    // non-negative numbers; the sign of eccLevDist is not passed on.
    if (eccDist == 0)
        barcodeModel = new BarcodeECCModelBase(param.umi_tag);
    else
        barcodeModel = new BarcodeECCModelByMatch(param.umi_tag, eccDist, eccLevDist < 0 ? -eccLevDist : eccLevDist,
                                                  eccMode);
}

void UmiContext::fetchReference(const AlgoContext& ctx, uint32_t start, uint32_t end) {
    // An empty range leaves an empty window, which polishRecords takes as a reason to do nothing.
    if (end <= start) {
        refBases.clear();
        refStart = refEnd = 0;
        return;
    }
    static TimerStats* const timer = getTimer("uc_fetch_ref");
    ScopedTimer timed(timer);
    // The padding is at least 10 bases, whatever refPad says. With 20, a range of 1000 to 1200
    // gives the window [980, 1220).
    const uint32_t pad = (uint32_t)std::max(refPad, 10);
    // The positions are unsigned, so a start nearer to 0 than the padding is set to 0 rather than
    // wrapping round.
    refStart = start < pad ? 0 : start - pad;
    refEnd = end + pad;
    refBases.resize(refEnd - refStart);
    // Stays negative when there is no reference or no named contig, which then ends like a failed
    // read.
    int got = -1;
    if (ctx.reference && ctx.contig && ctx.contig->name)
        got = ctx.reference->fetch(ctx.contig->name, refStart, refEnd, refBases.data());
    if (got < 0) {
        // A failed read leaves no window rather than stale bases.
        refBases.clear();
        refStart = refEnd = 0;
        return;
    }
    // After a short read only refEnd moves back; refBases keeps its requested size. The valid
    // bases are therefore refEnd - refStart, not refBases.size().
    if ((uint32_t)got != refEnd - refStart) refEnd = refStart + (uint32_t)got;
}

void UmiContext::polishRecords(std::deque<bam1_t*>& records) {
    if (polishSoftClip == 0 || refBases.empty()) return;
    // The records kept are moved up in place (a second queue would be made and freed for every family).
    size_t kept = 0;
    for (bam1_t* b : records) {
        // Only records for which polishSoftClips returns true are checked for being all clip; the
        // others are kept as they are.
        if (polishSoftClips(b, refBases.data(), refStart, refEnd, polishSoftClip)) {
            const uint32_t* cigar = bam_get_cigar(b);
            const int n = b->core.n_cigar;
            int64_t lead = 0, trail = 0;
            int i = 0;
            // Hard clips are stepped over but not counted, since their bases are not part of
            // l_qseq.
            for (; i < n && (cigar_op(cigar[i]) == BAM_CSOFT_CLIP || cigar_op(cigar[i]) == BAM_CHARD_CLIP); ++i)
                if (cigar_op(cigar[i]) == BAM_CSOFT_CLIP) lead += cigar_oplen(cigar[i]);
            // Stopping above i keeps a clip from being counted twice: with 100S alone, i is
            // already 1, so lead is 100 and trail 0.
            for (int j = n - 1; j > i && (cigar_op(cigar[j]) == BAM_CSOFT_CLIP || cigar_op(cigar[j]) == BAM_CHARD_CLIP); --j)
                if (cigar_op(cigar[j]) == BAM_CSOFT_CLIP) trail += cigar_oplen(cigar[j]);
            // 30S50M20S sums to 50 of 100 bases and is kept. 60S5D40S sums to 100 and is dropped,
            // since no base of the read is aligned any more.
            if (lead + trail >= b->core.l_qseq) {
                bam_destroy(b);
                continue;
            }
        }
        // kept never passes the record being read, so no unread entry is overwritten.
        records[kept++] = b;
    }
    // Cuts off the leftover slots, whose pointers were either moved up or already destroyed.
    records.resize(kept);
}

void UmiContext::noteWindow(Locus outputStart, Locus outputEnd, Locus fetchEnd, Locus readahead) {
    // Windows must follow each other without a gap. After [0, 100) and [100, 200), a window
    // starting at 500 clears the list, so no lookup mixes two pieces.
    if (!windowSpans.empty() && windowSpans.back().outputEnd != outputStart) windowSpans.clear();
    windowSpans.push_back({outputStart, outputEnd, fetchEnd});
    if (windowSpans.size() > kWindowSpans) windowSpans.pop_front();
    windowReadahead = readahead;
}

Locus UmiContext::fetchEndAt(Locus pos) const {
    // Searches from the newest window back, with the output end exclusive. For one window with
    // output [1000, 2000), fetch end 2500 and readahead 500, position 1500 gives 2500 and position
    // 900 gives 1000 + 500 = 1500. With no window noted the result is 0.
    for (auto it = windowSpans.rbegin(); it != windowSpans.rend(); ++it)
        if (it->outputStart <= pos && pos < it->outputEnd) return it->fetchEnd;
    // Before the piece: the previous piece's last window ended its output where this piece's first begins and
    // fetched the readahead beyond.
    return windowSpans.empty() ? 0 : windowSpans.front().outputStart + windowReadahead;
}

void UmiContext::queueFamilies(const PairedReadClusterArray& pairs, const SingleReadClusterArray& singles,
                               Locus outputStart, Locus windowStart, Locus windowEnd, std::set<Read*>& used,
                               UmiOutputQueue& out, std::mutex& lock, std::vector<std::future<void>>& futures,
                               thread_coop* pool, bool inlineSmall, FamilyTasks* counted) {
    size_t pairCount = 0, readCount = 0;
    for (const auto& c : pairs) pairCount += c.pairs.size();
    for (const auto& c : singles) readCount += c.reads.size();
    // The consensus of a family costs far more than its grouping: with callers, windows go to the pool in small
    // batches, so that a few engines keep every thread busy (Dedup runs fewer engines than threads).
    const size_t batchReads = consensusCaller ? kConsensusBatchReads : 2000;
    // The window's batches go to the pool under one lock once all are made (the pool's threads would otherwise
    // meet at its lock with the engine for each batch); the pair batches still come first.
    std::vector<std::function<void()>> tasks;
    if (pool && !pairs.empty() && (!inlineSmall || pairCount > batchReads)) {
        int first = 0;
        size_t batch = 0;
        for (int i = 0; i < (int)pairs.size(); ++i) {
            // A pair counts as two reads. With a limit of 200, clusters of 60, 50 and 10 pairs add
            // up to 120, then 220, which closes the batch [0, 2); the last cluster forms [2, 3)
            // because nothing follows it.
            batch += 2 * pairs[(size_t)i].pairs.size();
            if (batch >= batchReads || i + 1 == (int)pairs.size()) {
                const int end = i + 1;
                // The index range is captured by value, but clusters, used, out and lock by
                // reference: the caller must keep them alive until the task has ended.
                tasks.push_back([this, first, end, outputStart, windowStart, windowEnd, pool, &pairs, &used, &out,
                                 &lock] {
                    consensusOnePair(pairs, first, end, outputStart, windowStart, windowEnd, used, out, &lock, pool);
                });
                first = end;
                batch = 0;
            }
        }
    } else if (!pairs.empty() || inlineSmall) {
        // Made on the calling thread. With inlineSmall it is called even for an empty range.
        consensusOnePair(pairs, 0, (int)pairs.size(), outputStart, windowStart, windowEnd, used, out, &lock, pool);
    }
    if (pool && !singles.empty() && (!inlineSmall || readCount > batchReads)) {
        int first = 0;
        size_t batch = 0;
        for (int i = 0; i < (int)singles.size(); ++i) {
            batch += singles[(size_t)i].reads.size();
            if (batch >= batchReads || i + 1 == (int)singles.size()) {
                const int end = i + 1;
                tasks.push_back([this, first, end, outputStart, windowStart, windowEnd, pool, &singles, &used,
                                 &out, &lock] {
                    consensusOneSingle(singles, first, end, outputStart, windowStart, windowEnd, used, out, &lock,
                                       pool);
                });
                first = end;
                batch = 0;
            }
        }
    } else {
        // Singles made here run while the pool makes the pairs.
        if (counted) counted->track(tasks);
        // The pair batches go out before the singles are made here, so both proceed at once.
        thread_coop::submit_all(pool, tasks, futures);
        if (!singles.empty() || inlineSmall)
            consensusOneSingle(singles, 0, (int)singles.size(), outputStart, windowStart, windowEnd, used, out,
                               &lock, pool);
    }
    // Also reached after the branch above, which relies on submit_all having emptied tasks;
    // otherwise the pair batches would be counted and queued twice.
    if (counted) counted->track(tasks);
    thread_coop::submit_all(pool, tasks, futures);
}

void UmiContext::consensusClusters(const PairedReadClusterArray& pairs, const SingleReadClusterArray& singles,
                                   Locus outputStart, Locus windowStart, Locus windowEnd, std::set<Read*>& used,
                                   UmiOutputQueue& out, thread_coop* pool) {
    std::mutex lock;
    std::vector<std::future<void>> futures;
    try {
        // No FamilyTasks is passed, so nothing is counted off and onFamiliesDone is not called on
        // this path.
        queueFamilies(pairs, singles, outputStart, windowStart, windowEnd, used, out, lock, futures, pool, true);
    } catch (...) {
        // The tasks queued so far read the clusters and the lock: they end before the error leaves.
        for (auto& f : futures) f.wait();
        throw;
    }
    waitForTasks(pool, futures);
}

void UmiContext::runBeforeFamilies() {
    if (!beforeFamilies) return;
    // Moved out and cleared before the call, so a callback that throws or comes back here is not
    // run again. The explicit null is needed because a moved-from std::function has an unspecified
    // value.
    const std::function<void()> before = std::move(beforeFamilies);
    beforeFamilies = nullptr;
    before();
}

void UmiContext::startClusters(PairedReadClusterArray&& pairs, SingleReadClusterArray&& singles,
                               Locus outputStart, Locus windowStart, Locus windowEnd, std::set<Read*>& used,
                               UmiOutputQueue& out, thread_coop* pool) {
    // Runs before anything is taken over or queued, so an error from it leaves no new task behind.
    runBeforeFamilies();
    // Only one window can be in flight per context: an earlier one is waited for, and its error
    // leaves from here.
    finishClusters();
    // Without a pool the work is finished on return, and onFamiliesDone remains set and uncalled.
    if (!pool) {
        consensusClusters(pairs, singles, outputStart, windowStart, windowEnd, used, out, pool);
        return;
    }
    familyTasks = std::make_unique<FamilyTasks>();
    FamilyTasks& t = *familyTasks;
    t.pairs = std::move(pairs);
    t.singles = std::move(singles);
    t.pool = pool;
    uint64_t least = UINT64_MAX;
    auto note = [&least](const Read* r) {
        // A read at 100 with end 250 counts as 250; one with end 100 covers no reference and
        // counts as 101.
        if (r) least = std::min<uint64_t>(least, std::max<uint64_t>(r->end, (uint64_t)r->pos + 1));
    };
    for (const PairedReadCluster& c : t.pairs) {
        for (const auto& p : c.pairs) {
            note(p.first);
            note(p.second);
        }
    }
    for (const SingleReadCluster& c : t.singles)
        for (const BAMRead* r : c.reads) note(r);
    familyReadsEnd_ = least;
    // Handed over before any task is queued, because the first tasks may end while later ones are
    // still being submitted.
    t.done = std::move(onFamiliesDone);
    onFamiliesDone = nullptr;
    try {
        // With inlineSmall false and a pool present, every non-empty kind of cluster goes to the
        // pool, and no family is made on this thread.
        queueFamilies(t.pairs, t.singles, outputStart, windowStart, windowEnd, used, out, t.lock, t.futures, pool,
                      false, &t);
    } catch (...) {
        // Gives back the held count as a failure, so done still runs once the tasks already queued
        // have ended. familyTasks stays in place for finishClusters or the destructor to wait on.
        t.endOne(true);
        throw;
    }
    // Gives up the count held since construction. Until here open could not reach zero, so done
    // cannot have run while batches were still being queued.
    t.endOne(false);
}

void UmiContext::finishClusters() {
    if (!familyTasks) return;
    static TimerStats* const timer = getTimer("umi_family_wait");
    ScopedTimer timed(timer);
    std::exception_ptr error;
    // Waits on the futures, not on the counter: a task's count drops inside the task, which may
    // still be running done at that moment.
    familyTasks->wait(&error);
    // Freed before the error is rethrown, so the context can take another window and
    // familyReadsEnd returns UINT64_MAX again.
    familyTasks.reset();
    if (error) std::rethrow_exception(error);
}

void tagCellBarcodes(const BarcodeECCModelBase& model, UmiOutputQueue& records, int cellBarcodeLen, int umiLen,
                     const TagStat& superlist, TagStat* counts) {
    const size_t cbLen = cellBarcodeLen > 0 ? (size_t)cellBarcodeLen : 0;
    for (auto& e : records) {
        bam1_t* b = e.first;
        const char* value = model.getTagValue(b);
        // A value no longer than the cell barcode has no UMI after it: the record gets no UB tag
        // and is not counted.
        if (!value || strlen(value) <= cbLen) continue;
        std::string ub(value + cbLen);
        // With a barcode length of 4 and umiLen 3, the value ACGTTTGCA gives the cell barcode ACGT
        // and the UB tag TTG.
        if (umiLen > 0 && ub.size() > (size_t)umiLen) ub.resize((size_t)umiLen);
        bam_aux_put(b, "UB", 'Z', (int)ub.size() + 1, ub.c_str());
        // Records flagged as duplicates have their tag by now but are left out of the counts.
        if (!counts || (b->core.flag & 0x400)) continue;
        const std::string cb(value, cbLen);
        if (superlist.size()) {
            const auto* hit = superlist.find(cb.c_str());
            // A superlist entry with a count of zero is treated like a missing one.
            if (!hit || hit->second == 0) continue;
        }
        counts->add(cb.c_str());
    }
}
