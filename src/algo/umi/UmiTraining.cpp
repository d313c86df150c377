// Error-model training in the collecting pass of duplicate marking: the deep positions of each window
// (collectLocusDepth), the observations of its UMI families (collectModelData), the fits and duplex models at the
// end of the pass, and the models' trip through the score-file header (trainModels, loadModelsFromHeader).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "algo/algo.h"
#include "algo/umi/BarcodeGrouping.h"
#include "algo/umi/LocusStats.h"
#include "algo/umi/MuFit.h"
#include "algo/umi/ObservationCollectors.h"
#include "algo/umi/TrainingDatum.h"
#include "algo/umi/UMIErrorModel.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiReadUtil.h"
#include "base/Exception.h"
#include "base/Prefetch.h"
#include "base/Timer.h"
#include "base/io/Base64.h"
#include "base/thread_coop.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFHeader.h"

using namespace UMI_MODEL;

namespace {

constexpr size_t kModelItemLimit = 16384;

// Read at start-up.
const char* const kMinDepthSwitch = getenv("model_locus_min_depth");
const char* const kCombineOverlapSwitch = getenv("model_combine_overlap");

int minLocusDepth(bool barcodeModel) {
    static const int depth = kMinDepthSwitch ? (int)strtol(kMinDepthSwitch, nullptr, 10) : barcodeModel ? 1000 : 600;
    return depth;
}

bool combineOverlap() {
    static const bool on = kCombineOverlapSwitch && strtol(kCombineOverlapSwitch, nullptr, 10) != 0;
    return on;
}

// Removes a temporary file when it goes out of scope.
struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty()) unlink(path.c_str());
    }
};

}  // namespace

// ---- depth --------------------------------------------------------------------------------------------------------

namespace {

// Counts the reads of [first, end) that meet [lo, hi); histogram (256 counts, may be null) gets the qualities of
// their bases.
void accumulateDepth(const std::vector<Read*>& reads, size_t first, size_t end, int64_t lo, int64_t hi,
                     LocusDepthCount& depth, int64_t* histogram) {
    static thread_local int64_t ways[4][256];
    if (histogram) memset(ways, 0, sizeof ways);
    LocusDepthTally tally(depth);
    // The reads lie scattered over the heap: the records a few places ahead are fetched early, and then their
    // CIGARs and bases.
    constexpr size_t kAhead = 4;
    for (size_t i = first; i < end; ++i) {
        if (i + 2 * kAhead < end) {
            const char* record = (const char*)reads[i + 2 * kAhead];
            __builtin_prefetch(record);
            __builtin_prefetch(record + 64);
        }
        if (i + kAhead < end) {
            const Read* next = reads[i + kAhead];
            __builtin_prefetch(next->cigar);
            if (const char* letters = next->bases)
                for (int at = 0; at < next->len; at += 64) __builtin_prefetch(letters + at);
        }
        const Read* r = reads[i];
        if ((int64_t)r->pos >= hi || (int64_t)r->end <= lo) continue;
        tally.add(r);
        const uint8_t* q = histogram ? r->getQuals() : nullptr;
        if (!q) continue;
        // Four interleaved tallies: one quality on every base would otherwise make each add wait for the last.
        int k = 0;
        for (; k + 4 <= r->len; k += 4) {
            ways[0][q[k]] += 1;
            ways[1][q[k + 1]] += 1;
            ways[2][q[k + 2]] += 1;
            ways[3][q[k + 3]] += 1;
        }
        for (; k < r->len; ++k) ways[0][q[k]] += 1;
    }
    if (histogram)
        for (int v = 0; v < 256; ++v) histogram[v] += (int64_t)ways[0][v] + ways[1][v] + ways[2][v] + ways[3][v];
}

// Copies of one blank container for the tasks of a pool: a task takes a spare one (or makes one) and hands it
// back when done, so there are at most as many copies as tasks that run at once, not one for each task. The
// copies are added into the target at the end, by the caller's thread; the counts are integer sums, so neither
// how the work is cut nor which copy gets which part changes the result.
template <class T>
class SpareCopies {
public:
    explicit SpareCopies(const T& blank) : blank_(blank) {}

    T* take() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!spare_.empty()) {
                T* t = spare_.back();
                spare_.pop_back();
                return t;
            }
        }
        auto made = std::make_unique<T>(blank_);
        T* t = made.get();
        std::lock_guard<std::mutex> guard(lock_);
        all_.push_back(std::move(made));
        return t;
    }
    void give(T* t) {
        std::lock_guard<std::mutex> guard(lock_);
        spare_.push_back(t);
    }
    // Only once every task is done.
    const std::vector<std::unique_ptr<T>>& all() const { return all_; }

private:
    const T& blank_;
    std::mutex lock_;
    std::vector<T*> spare_;
    std::vector<std::unique_ptr<T>> all_;
};

void accumulateDepthBatch(const std::vector<Read*>& reads, size_t first, size_t end, int64_t lo, int64_t hi,
                          SpareCopies<LocusDepthCount>& copies, int64_t* histogram, std::mutex* lock) {
    LocusDepthCount* mine = copies.take();
    int64_t local[256] = {};
    accumulateDepth(reads, first, end, lo, hi, *mine, histogram ? local : nullptr);
    copies.give(mine);
    if (!histogram) return;
    std::lock_guard<std::mutex> guard(*lock);
    for (int q = 0; q < 256; ++q) histogram[q] += local[q];
}

// The reads of [first, end) that meet [lo, hi): how many, the span they cover and the first of them.
struct WindowSlice {
    size_t first = 0, end = 0;
    size_t count = 0;
    int64_t lo = INT64_MAX, hi = 0;
    const Read* firstRead = nullptr;
};

void lookOver(const std::vector<Read*>& reads, int64_t lo, int64_t hi, WindowSlice& s) {
    // The reads lie scattered over the heap: those a few places ahead are fetched early.
    constexpr size_t kAhead = 16;
    for (size_t i = s.first; i < s.end; ++i) {
        if (i + kAhead < s.end) __builtin_prefetch(&reads[i + kAhead]->pos);
        const Read* r = reads[i];
        if ((int64_t)r->pos < hi && (int64_t)r->end > lo) {
            if (!s.count) s.firstRead = r;
            s.count += 1;
            s.lo = std::min<int64_t>(s.lo, r->pos);
            s.hi = std::max<int64_t>(s.hi, r->end);
        }
    }
}

}  // namespace

void UmiContext::depthWindow(int start, int end, int64_t& lo, int64_t& hi, int64_t& minReads) const {
    const bool withModel = barcodeModel != nullptr;
    const int margin = withModel ? 49 : 9;
    lo = std::max<int64_t>(0, (int64_t)start - margin);
    hi = (int64_t)end + margin;
    // No window of no reads.
    minReads = std::max(1, minLocusDepth(withModel));
}

LocusAlleleCount* UmiContext::collectLocusDepth(int start, int end, const std::vector<Read*>& reads,
                                                thread_coop* pool) {
    const bool withModel = barcodeModel != nullptr;
    const int D = minLocusDepth(withModel);
    const int minRun = withModel ? 50 : 10;
    int64_t lo = 0, hi = 0, minReads = 1;
    depthWindow(start, end, lo, hi, minReads);
    // Depth is kept only where the window's reads lie (the last window of a piece may end far out). Many reads are
    // looked over in slices on the pool, and each slice's reads of the window are then counted by a task of its
    // own: the window's reads are not gathered into a list first.
    constexpr size_t kBatch = 20000;
    const bool sliced = pool && reads.size() > kBatch;
    std::vector<WindowSlice> slices;
    for (size_t first = 0; first < reads.size(); first += kBatch)
        slices.push_back(WindowSlice{first, std::min(reads.size(), first + kBatch)});
    if (sliced) {
        std::vector<std::function<void()>> tasks;
        for (WindowSlice& slice : slices) tasks.push_back([&reads, lo, hi, &slice] { lookOver(reads, lo, hi, slice); });
        thread_coop::run_batch(pool, tasks);
    } else {
        slices.assign(1, WindowSlice{0, reads.size()});
        lookOver(reads, lo, hi, slices[0]);
    }
    size_t inWindow = 0;
    int64_t readsLo = INT64_MAX, readsHi = 0;
    const Read* firstRead = nullptr;
    for (const WindowSlice& slice : slices) {
        if (!firstRead) firstRead = slice.firstRead;
        inWindow += slice.count;
        readsLo = std::min(readsLo, slice.lo);
        readsHi = std::max(readsHi, slice.hi);
    }
    if ((int64_t)inWindow < minReads) return nullptr;
    const int64_t depthLo = std::max(lo, readsLo), depthHi = std::min(hi, readsHi);
    const char* contig = firstRead->contigName();
    const int tid = contig && header ? header->contigIndex(contig) : -1;
    if (tid < 0) return nullptr;
    LocusDepthCount depth({TidInterval{tid, (uint32_t)depthLo, (uint32_t)depthHi}}, param.model.err_model_mode & 3);
    int64_t histogram[256] = {};
    // The quality cutoff is needed only when no least quality was given, or to be printed.
    const bool wantCutoff = modelMinBaseQual < 1 || param.debug > 2;
    int64_t* const tally = wantCutoff ? histogram : nullptr;
    {
        static TimerStats* const timer = getTimer("LocusDepthCount::accum");
        ScopedTimer timed(timer);
        if (sliced) {
            std::mutex lock;
            LocusDepthCount blank(depth);
            blank.clear();
            SpareCopies<LocusDepthCount> copies(blank);
            std::vector<std::function<void()>> tasks;
            for (const WindowSlice& slice : slices)
                if (slice.count)
                    tasks.push_back([&, slice] {
                        accumulateDepthBatch(reads, slice.first, slice.end, lo, hi, copies, tally, &lock);
                    });
            thread_coop::run_batch(pool, tasks);
            for (const auto& c : copies.all()) depth += *c;
        } else {
            accumulateDepth(reads, 0, reads.size(), lo, hi, depth, tally);
        }
    }
    // Runs of deep positions, judged on their whole length and then clipped to the window.
    std::vector<TidInterval> runs;
    int64_t runStart = -1, runEnd = -1;
    auto close = [&] {
        if (runStart >= 0 && runEnd - runStart >= minRun) {
            const int64_t s = std::max<int64_t>(runStart, start), e = std::min<int64_t>(runEnd, end);
            if (e > s) runs.push_back(TidInterval{tid, (uint32_t)s, (uint32_t)e});
        }
        runStart = runEnd = -1;
    };
    for (const auto& kv : depth.intervals)
        for (size_t i = 0; i < kv.second.size(); ++i) {
            const int64_t p = (int64_t)kv.first.start + (int64_t)i;
            if (kv.second[i].depth() >= D) {
                if (runStart < 0 || p != runEnd) {
                    close();
                    runStart = p;
                }
                runEnd = p + 1;
            } else {
                close();
            }
        }
    close();
    if (runs.empty()) return nullptr;
    auto* counts = new LocusAlleleCount(runs);
    for (auto& kv : counts->intervals)
        for (size_t i = 0; i < kv.second.size(); ++i) {
            const DepthCount* d = depth.find(kv.first.tid, kv.first.start + (uint32_t)i);
            AlleleCount& a = kv.second[i];
            a.base.refIndex = d ? d->majorBase() : 0;
            a.base.hist.assign(kAlleleHistCells, {0, 0});
            if (param.model.err_model_mode & 2) {
                a.indel.refIndex = d ? d->majorIndel() : 2;
                a.indel.hist.assign(kAlleleHistCells, 0);
            }
        }
    int64_t total = 0;
    for (int64_t c : histogram) total += c;
    int64_t target = (int64_t)std::nearbyint(0.9 * (double)total);
    int cutoff = 0;
    for (int q = 255; q >= 0; --q) {
        if (!histogram[q]) continue;
        target -= histogram[q];
        cutoff = q;
        if (target < 0) break;
    }
    if (param.debug > 2)
        fprintf(stderr, "%s:%d-%d total bq %ld cutoff bq at %f is %d\n", contig, start + 1, end, (long)total, 0.9,
                cutoff);
    param.model.err_model_train_min_base_qual = modelMinBaseQual >= 1 ? modelMinBaseQual : std::max(cutoff, 25);
    return counts;
}

// ---- observations -------------------------------------------------------------------------------------------

namespace {

using Datum = UMIErrorModel::DatumWithReads;

// Whether the span of the reads, soft clips included, meets an interval of counts.
bool touchesCounts(const LocusAlleleCount& counts, const std::vector<Read*>& reads) {
    if (reads.empty()) return false;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const Read* r : reads) {
        const std::pair<int, int> clip = softClipLengths(r->cigar, r->n_cigar);
        lo = std::min(lo, (int64_t)r->pos - clip.first);
        hi = std::max(hi, (int64_t)r->end + clip.second);
    }
    const int32_t tid = reads[0]->tid;
    for (const auto& kv : counts.intervals)
        if (kv.first.tid == tid && (int64_t)kv.first.start < hi && (int64_t)kv.first.end > lo && !kv.second.empty())
            return true;
    return false;
}

using DatumList = std::vector<std::unique_ptr<Datum>>;

// A thread's datums kept once collected, for the families after them: a datum's lists (reads, clips, states, CIGAR,
// repeat marks) keep their room, and a deep window's many families do not each allocate them afresh. A datum is
// made, collected and given back on one thread. At most a collecting run's worth stay per thread (see kDatumRun),
// and none of a family of more than kKeptDatumReads reads.
constexpr size_t kKeptDatums = 96;
constexpr size_t kKeptDatumReads = 1024;

DatumList& spareDatums() {
    static thread_local DatumList spare;
    return spare;
}

std::unique_ptr<Datum> takeDatum(const ErrorModelParam* settings, const std::vector<Read*>& reads) {
    DatumList& spare = spareDatums();
    if (spare.empty()) return std::make_unique<Datum>(settings, reads);
    std::unique_ptr<Datum> d = std::move(spare.back());
    spare.pop_back();
    d->reset(settings, reads);
    return d;
}

void giveDatum(std::unique_ptr<Datum>& d) {
    DatumList& spare = spareDatums();
    if (d && spare.size() < kKeptDatums && d->reads.capacity() <= kKeptDatumReads)
        spare.push_back(std::move(d));
    else
        d.reset();
}

// Collects the datums [begin, end) into work, each given back to the thread's spares when done.
void collectDatums(const UMIParam& param, const UMIBaseErrorModel& baseModel, const UMIIndelErrorModel& indelModel,
                   const BarcodeECCModelBase* barcode, DatumList& datums, size_t begin, size_t end,
                   LocusAlleleCount* work) {
    const int mode = param.model.err_model_mode;
    const bool strands = barcode && barcode->tagFormat() == 1;
    std::vector<Read*> strandReads[2];
    // The reads of a deep locus lie far apart in memory, and a family's reads are met afresh when its consensus is
    // built (fields, CIGAR, tags) and its observations filed (letters, qualities): the reads of the family four
    // ahead are fetched, and their data once they have arrived, two families ahead. A read's record spans three or
    // four cache lines, the data's place and the tags' length in the last of them.
    auto prefetchReads = [](const Datum& d) {
        for (const Read* r : d.reads) {
            const char* at = (const char*)r;
            fetchEarly(at);
            fetchEarly(at + 64);
            fetchEarly(at + 128);
            fetchEarly(at + sizeof(BAMRead) - 1);
        }
    };
    auto prefetchData = [](const Datum& d) {
        for (const Read* r : d.reads) {
            const char* b = r->getBases();
            const uint8_t* q = r->getQuals();
            for (int k = 0; k < r->len; k += 64) {
                if (b) __builtin_prefetch(b + k);
                if (q) __builtin_prefetch(q + k);
            }
            if (b) __builtin_prefetch(b + r->len - 1);
            if (q) __builtin_prefetch(q + r->len - 1);
            if (r->cigar) __builtin_prefetch(r->cigar);
            if (const auto* br = dynamic_cast<const BAMRead*>(r))
                if (br->bam.l_aux > 0) __builtin_prefetch(bam_get_aux(&br->bam));
        }
    };
    for (size_t i = begin; i < end && i < begin + 4; ++i) prefetchReads(*datums[i]);
    for (size_t i = begin; i < end && i < begin + 2; ++i) prefetchData(*datums[i]);
    for (size_t i = begin; i < end; ++i) {
        if (i + 4 < end) prefetchReads(*datums[i + 4]);
        if (i + 2 < end) prefetchData(*datums[i + 2]);
        struct Release {
            DatumList& list;
            size_t i;
            ~Release() { giveDatum(list[i]); }
        } release{datums, i};
        Datum* d = datums[i].get();
        // Observations are filed only at the container's positions; without strand lists nothing else is counted,
        // so a family that lies wholly outside them (it is filed by the window that holds it) is passed over.
        if (!strands && !touchesCounts(*work, d->reads)) continue;
        d->prepare();
        if (strands) {
            strandReads[0].clear();
            strandReads[1].clear();
            for (Read* r : d->reads) {
                const int digit = getTagDigit(r, param.umi_tag.c_str());
                if (digit == 0 || digit == 1) strandReads[digit].push_back(r);
            }
            if (strandReads[0].empty() && strandReads[1].empty()) continue;
        }
        const bool split = strands && !strandReads[0].empty() && !strandReads[1].empty();
        // Clips follow the reads of each strand list.
        auto clipsOf = [&](const std::vector<Read*>& reads) {
            ClipPairs clips;
            for (const Read* r : reads) clips.push_back(softClipLengths(r->cigar, r->n_cigar));
            return clips;
        };
        for (int bit : {1, 2}) {
            if (!(mode & bit)) continue;
            const UMIErrorModel& model = bit == 1 ? (const UMIErrorModel&)baseModel : indelModel;
            RepAwareErrorModel context;
            if (!model.initContextModel(context, nullptr, d)) continue;
            auto run = [&](const std::vector<Read*>& reads, const ClipPairs& clips) {
                if (&reads == &d->reads) {
                    model.accumulateLocus(&context, d, work);
                    return;
                }
                if (bit == 1)
                    collectBaseObservations(context, param.model.err_model_train_min_base_qual, reads, nullptr, clips,
                                            d->start, d->end, d->consLen, d->states, d->cigar, nullptr, nullptr, work,
                                            true);
                else
                    collectIndelObservations(context, reads, nullptr, clips, d->start, d->end, d->consLen, d->states,
                                             d->cigar, nullptr, nullptr, work, true);
            };
            if (split) {
                // The two strands are compared with each other only: a first strand left waiting (its second
                // strand had nothing to file) is not compared with the next family's.
                work->duplex.endFamily();
                work->duplex.strandSplit = 1;
                for (int s = 0; s < 2; ++s) run(strandReads[s], clipsOf(strandReads[s]));
                work->duplex.strandSplit = 0;
                work->duplex.endFamily();
            } else {
                run(d->reads, d->clips);
            }
        }
    }
}

}  // namespace

namespace {

// A cluster of more entries is grouped by tasks nested on the pool.
constexpr size_t kPoolClusterEntries = 4000;
// Datums a collecting task makes before it collects them: enough for the reads of the next few to be fetched ahead.
constexpr size_t kDatumRun = 64;
// Families a counting task of a deep window takes.
constexpr size_t kCountRunFamilies = 2048;

// Calls use(reads) with the read list of each datum of a pair family, in order: all its reads when two of its mates
// overlap and overlapping mates are combined; otherwise its first mates and its second mates, each list when it
// holds two reads or more and its first read is mapped. one and two are scratch. Returns the reads the family
// adds to the total that sizes the collecting tasks.
template <class Use>
size_t forEachPairDatum(const PairedReadCluster& f, std::vector<Read*>& one, std::vector<Read*>& two, Use&& use) {
    auto usable = [](const std::vector<Read*>& reads) { return reads.size() >= 2 && !(reads[0]->flag & 4); };
    bool overlap = false;
    if (combineOverlap())
        for (const auto& p : f.pairs)
            if (p.first && p.second && readsOverlap(p.first, p.second, true)) {
                overlap = true;
                break;
            }
    one.clear();
    two.clear();
    if (overlap) {
        for (const auto& p : f.pairs) {
            if (p.first) one.push_back(p.first);
            if (p.second) one.push_back(p.second);
        }
        use(one);
        return 2 * f.pairs.size();
    }
    for (const auto& p : f.pairs) {
        if (p.first) one.push_back(p.first);
        if (p.second) two.push_back(p.second);
    }
    size_t counted = 0;
    for (const auto* list : {&one, &two})
        if (usable(*list)) {
            use(*list);
            counted += list->size();
        }
    return counted;
}

// What forEachPairDatum and forEachSingleDatum read of the families a few places ahead of k (below end), fetched
// early in three steps: the cluster, its list, and the first reads, whose flags decide which lists make datums.
// pairAt(i) and singleAt(i) give the family at i, one of them null.
template <class PairAt, class SingleAt>
void prefetchFamilies(size_t k, size_t end, PairAt&& pairAt, SingleAt&& singleAt) {
    constexpr size_t kCluster = 8, kList = 4, kReads = 2;
    if (k + kCluster < end) {
        if (const PairedReadCluster* p = pairAt(k + kCluster))
            fetchEarly(&p->pairs);
        else if (const SingleReadCluster* s = singleAt(k + kCluster))
            fetchEarly(&s->reads);
    }
    if (k + kList < end) {
        if (const PairedReadCluster* p = pairAt(k + kList)) {
            if (!p->pairs.empty()) fetchEarly(p->pairs.data());
        } else if (const SingleReadCluster* s = singleAt(k + kList)) {
            if (!s->reads.empty()) fetchEarly(s->reads.data());
        }
    }
    if (k + kReads < end) {
        if (const PairedReadCluster* p = pairAt(k + kReads)) {
            if (!p->pairs.empty()) {
                if (const Read* r = p->pairs[0].first) fetchEarly(&r->flag);
                if (const Read* r = p->pairs[0].second) fetchEarly(&r->flag);
            }
        } else if (const SingleReadCluster* s = singleAt(k + kReads)) {
            if (!s->reads.empty()) fetchEarly(&s->reads[0]->flag);
        }
    }
}

// The same for a single-read family: one datum of all its reads when it holds two or more and the first is mapped.
template <class Use>
size_t forEachSingleDatum(const SingleReadCluster& f, std::vector<Read*>& reads, Use&& use) {
    reads.assign(f.reads.begin(), f.reads.end());
    if (reads.size() < 2 || (reads[0]->flag & 4)) return 0;
    use(reads);
    return reads.size();
}

// Families of clusters [first, end) of each array, in order. A large cluster is grouped by tasks nested on the pool.
void groupFamilies(const UmiContext& u, const PairedReadClusterArray& pairs, size_t pairFirst, size_t pairEnd,
                   const SingleReadClusterArray& singles, size_t singleFirst, size_t singleEnd,
                   PairedReadClusterArray& pairFamilies, SingleReadClusterArray& singleFamilies, thread_coop* pool) {
    for (size_t i = pairFirst; i < pairEnd; ++i) {
        const PairedReadCluster& c = pairs[i];
        if (c.pairs.size() < 2) continue;
        const bool big = pool && c.pairs.size() > kPoolClusterEntries;
        if (u.barcodeModel)
            u.barcodeModel->groupPaired(c, pairFamilies, nullptr, big ? pool : nullptr);
        else
            pairFamilies.push_back(c);
    }
    for (size_t i = singleFirst; i < singleEnd; ++i) {
        const SingleReadCluster& c = singles[i];
        if (c.reads.size() < 2) continue;
        const bool big = pool && c.reads.size() > kPoolClusterEntries;
        if (u.barcodeModel)
            u.barcodeModel->groupSingle(c, singleFamilies, nullptr, big ? pool : nullptr);
        else
            singleFamilies.push_back(c);
    }
}

// A family of a deep window's collection, with the place of its first datum among the window's datums.
struct PlannedFamily {
    const PairedReadCluster* pair;
    const SingleReadCluster* single;
    size_t firstDatum;
};

}  // namespace

void UmiContext::collectModelData(const PairedReadClusterArray& pairs, const SingleReadClusterArray& singles,
                                  thread_coop* pool) {
    if (!alleleCounts) return;
    UMIBaseErrorModelByBigData baseModel(param.model);
    UMIIndelErrorModelByBigData indelModel(param.model);
    const ErrorModelParam* const settings = &param.model;
    // The reads of the clusters that can hold a family bound the reads of the datums.
    size_t clusterReads = 0;
    for (const PairedReadCluster& c : pairs)
        if (c.pairs.size() >= 2) clusterReads += 2 * c.pairs.size();
    for (const SingleReadCluster& c : singles)
        if (c.reads.size() >= 2) clusterReads += c.reads.size();
    if (!pool || clusterReads <= 2000) {
        PairedReadClusterArray pairFamilies;
        SingleReadClusterArray singleFamilies;
        groupFamilies(*this, pairs, 0, pairs.size(), singles, 0, singles.size(), pairFamilies, singleFamilies, nullptr);
        // Made a few at a time and collected in order, each given back once collected.
        DatumList run;
        run.reserve(kDatumRun + 2);
        std::vector<Read*> one, two;
        auto make = [&](const std::vector<Read*>& reads) { run.push_back(takeDatum(settings, reads)); };
        auto collectRun = [&] {
            collectDatums(param, baseModel, indelModel, barcodeModel, run, 0, run.size(), alleleCounts);
            run.clear();
        };
        for (const PairedReadCluster& f : pairFamilies) {
            forEachPairDatum(f, one, two, make);
            if (run.size() >= kDatumRun) collectRun();
        }
        for (const SingleReadCluster& f : singleFamilies) {
            forEachSingleDatum(f, one, make);
            if (run.size() >= kDatumRun) collectRun();
        }
        collectRun();
        return;
    }
    // Each stage's tasks run as a batch: queued ahead of other work, the caller taking up only its own (helping with
    // whatever is queued would take up other windows' work first, and this window's next stage would wait for it).
    // Large loci: batches of clusters of about 2000 reads are grouped into families by one task each; then runs of
    // the families' datums of about equal reads are made and collected by one task each, on a copy of the counts
    // of its own (the counts are integer sums, so how the datums are cut and in which order the copies are added
    // does not matter). One deep amplicon is a single cluster, so the second cut is the one that spreads it. A
    // task makes its datums a few at a time, each given back once collected, so a window's datums are never held
    // all at once, and each goes back to the thread that made it.
    struct Batch {
        size_t p0, p1, s0, s1;
        PairedReadClusterArray pairFamilies;
        SingleReadClusterArray singleFamilies;
    };
    std::deque<Batch> batches;
    size_t first = 0, batch = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].pairs.size() >= 2) batch += 2 * pairs[i].pairs.size();
        if (batch >= 2000 || i + 1 == pairs.size()) {
            batches.push_back(Batch{first, i + 1, 0, 0, {}, {}});
            first = i + 1;
            batch = 0;
        }
    }
    first = batch = 0;
    for (size_t i = 0; i < singles.size(); ++i) {
        if (singles[i].reads.size() >= 2) batch += singles[i].reads.size();
        if (batch >= 2000 || i + 1 == singles.size()) {
            batches.push_back(Batch{0, 0, first, i + 1, {}, {}});
            first = i + 1;
            batch = 0;
        }
    }
    std::vector<std::function<void()>> tasks;
    for (Batch& b : batches)
        tasks.push_back([this, &pairs, &singles, &b, pool] {
            groupFamilies(*this, pairs, b.p0, b.p1, singles, b.s0, b.s1, b.pairFamilies, b.singleFamilies, pool);
        });
    thread_coop::run_batch(pool, tasks);
    // The datums are counted, in the order they are made, to cut them into the collecting tasks: by tasks of runs
    // of families (a deep amplicon's families are all in one batch), whose counts are then laid end to end.
    struct CountRun {
        Batch* batch;
        bool single;
        size_t first, end;                   // families of the batch's pair or single list
        std::vector<uint32_t> datumReads;    // the reads of each datum, in the order they are made
        std::vector<uint32_t> familyDatums;  // the datums of each family
        size_t reads = 0;                    // what the families add to the total
    };
    std::deque<CountRun> runs;
    for (Batch& b : batches) {
        for (size_t f = 0; f < b.pairFamilies.size(); f += kCountRunFamilies)
            runs.push_back(CountRun{&b, false, f, std::min(b.pairFamilies.size(), f + kCountRunFamilies), {}, {}, 0});
        for (size_t f = 0; f < b.singleFamilies.size(); f += kCountRunFamilies)
            runs.push_back(CountRun{&b, true, f, std::min(b.singleFamilies.size(), f + kCountRunFamilies), {}, {}, 0});
    }
    for (CountRun& run : runs)
        tasks.push_back([&run] {
            std::vector<Read*> one, two;
            auto count = [&run](const std::vector<Read*>& reads) { run.datumReads.push_back((uint32_t)reads.size()); };
            run.familyDatums.reserve(run.end - run.first);
            auto pairAt = [&run](size_t f) { return run.single ? nullptr : &run.batch->pairFamilies[f]; };
            auto singleAt = [&run](size_t f) { return run.single ? &run.batch->singleFamilies[f] : nullptr; };
            for (size_t f = run.first; f < run.end; ++f) {
                prefetchFamilies(f, run.end, pairAt, singleAt);
                const size_t made = run.datumReads.size();
                run.reads += run.single ? forEachSingleDatum(run.batch->singleFamilies[f], one, count)
                                        : forEachPairDatum(run.batch->pairFamilies[f], one, two, count);
                run.familyDatums.push_back((uint32_t)(run.datumReads.size() - made));
            }
        });
    thread_coop::run_batch(pool, tasks);
    std::vector<PlannedFamily> families;
    std::vector<uint32_t> datumReads;
    size_t total = 0;
    {
        size_t familyCount = 0, datumCount = 0;
        for (const CountRun& run : runs) {
            familyCount += run.familyDatums.size();
            datumCount += run.datumReads.size();
        }
        families.reserve(familyCount);
        datumReads.reserve(datumCount);
        for (CountRun& run : runs) {
            size_t at = datumReads.size();
            for (size_t f = run.first; f < run.end; ++f) {
                families.push_back(run.single ? PlannedFamily{nullptr, &run.batch->singleFamilies[f], at}
                                              : PlannedFamily{&run.batch->pairFamilies[f], nullptr, at});
                at += run.familyDatums[f - run.first];
            }
            datumReads.insert(datumReads.end(), run.datumReads.begin(), run.datumReads.end());
            total += run.reads;
            std::vector<uint32_t>().swap(run.datumReads);
            std::vector<uint32_t>().swap(run.familyDatums);
        }
    }
    if (datumReads.empty()) return;
    const size_t threads = (size_t)std::max(1, pool->thread_count());
    const size_t chunk = std::max<size_t>(2000, total / (4 * threads) + 1);
    // The blank and its copies (a histogram per record each) are freed by a pool task too, with the families.
    auto blank = std::make_shared<LocusAlleleCount>(*alleleCounts);
    blank->clear();
    auto copies = std::make_shared<SpareCopies<LocusAlleleCount>>(*blank);
    // Collects the datums [b, e) on a spare copy of the counts.
    auto collectRange = [&](size_t b, size_t e) {
        LocusAlleleCount* work = copies->take();
        // The last family whose first datum is at b or before holds datum b (families without datums share the
        // place of the next one).
        size_t k = (size_t)(std::upper_bound(families.begin(), families.end(), b,
                                             [](size_t v, const PlannedFamily& f) { return v < f.firstDatum; }) -
                            families.begin()) - 1;
        DatumList run;
        run.reserve(kDatumRun + 2);
        std::vector<Read*> one, two;
        size_t at = 0;
        auto make = [&](const std::vector<Read*>& reads) {
            if (at >= b && at < e) run.push_back(takeDatum(settings, reads));
            ++at;
        };
        auto pairAt = [&families](size_t i) { return families[i].pair; };
        auto singleAt = [&families](size_t i) { return families[i].single; };
        for (; k < families.size() && families[k].firstDatum < e; ++k) {
            prefetchFamilies(k, families.size(), pairAt, singleAt);
            at = families[k].firstDatum;
            if (families[k].pair)
                forEachPairDatum(*families[k].pair, one, two, make);
            else
                forEachSingleDatum(*families[k].single, one, make);
            if (run.size() < kDatumRun) continue;
            collectDatums(param, baseModel, indelModel, barcodeModel, run, 0, run.size(), work);
            run.clear();
        }
        collectDatums(param, baseModel, indelModel, barcodeModel, run, 0, run.size(), work);
        // A task starts with no stored strand, as a fresh copy would.
        std::vector<std::vector<bq_t>>().swap(work->duplex.vbqBase);
        std::vector<std::vector<bq_t>>().swap(work->duplex.vbqIndel);
        copies->give(work);
    };
    size_t begin = 0, reads = 0;
    for (size_t i = 0; i < datumReads.size(); ++i) {
        reads += datumReads[i];
        if (reads < chunk && i + 1 < datumReads.size()) continue;
        const size_t b = begin, e = i + 1;
        tasks.push_back([&collectRange, b, e] { collectRange(b, e); });
        begin = i + 1;
        reads = 0;
    }
    thread_coop::run_batch(pool, tasks);
    for (const auto& c : copies->all()) alleleCounts->merge(*c);
    // A deep window's families are many small lists, slow to free: a pool task frees them while the window goes on,
    // queued ahead of the bulk work so that it is not left waiting behind whole windows while their memory is held.
    auto spent = std::make_shared<std::deque<Batch>>(std::move(batches));
    thread_coop::submit_ahead(pool, [spent, copies, blank]() mutable {
        spent->clear();
        copies.reset();
        blank.reset();
    });
}

// ---- duplex models ------------------------------------------------------------------------------------------

void UMIParam::buildDuplexModels(const int64_t* c, UMIBaseErrorModel** base, UMIIndelErrorModel** indel,
                                 const std::vector<double>* Tb, const std::vector<double>* Ti) const {
    *base = nullptr;
    *indel = nullptr;
    const int64_t nobs = c[0], nsub = c[1], indelObs = c[2], ins = c[3], del = c[4];
    auto T = [](const std::vector<double>& t, int i) { return (size_t)i < t.size() ? t[(size_t)i] : t.back(); };
    if (!(model.err_model_mode & 1) || nobs <= 0) return;
    double corrB = 0;
    if (Tb && !Tb->empty())
        for (int i = 2; i <= 17; ++i) {
            const double w = (double)c[i + 3] / (double)nobs;
            if (debug) fprintf(stderr, "grpCnt[%d] = %ld w %g err %g\n", i - 2, (long)c[i + 3], w, T(*Tb, i));
            corrB += 2 * w * T(*Tb, i);
        }
    const double rateB = std::max(1e-9, 0.5 * (double)nsub / (double)nobs - corrB);
    fprintf(stderr, "duplex base cnt: nobs %ld nsub %ld err_rate %f correction -%f\n", (long)nobs, (long)nsub, rateB,
            corrB);
    auto* b = new UMIBaseErrorModel(model, UMIErrorModel::kBaseName);
    auto* simple = new SimpleBaseErrorModelWithLookupTable;
    simple->init(false, rateB);
    b->mainGroup.models.emplace_back(simple);
    b->mainGroup.modelTable = {{simple}};
    *base = b;
    if (!(model.err_model_mode & 2) || indelObs < 1) return;
    double corrI = 0;
    if (Ti && !Ti->empty())
        for (int i = 2; i <= 17; ++i) corrI += 2 * ((double)c[i + 3] / (double)nobs) * T(*Ti, i);
    const double rateI = std::max(1e-9, 0.5 * 0.5 * (double)(ins + del) / (double)indelObs - corrI);
    fprintf(stderr, "duplex indel cnt: nobs %ld nins %ld %f ndel %ld %f err_rate %f correction -%f\n", (long)indelObs,
            (long)ins, (double)ins / (double)indelObs, (long)del, (double)del / (double)indelObs, rateI, corrI);
    auto* d = new UMIIndelErrorModel(model, UMIErrorModel::kIndelName);
    auto* m = new IndelErrorModel;
    const double rates[2] = {1e-10, 0.25};
    m->init(rates, rates, model.indel_err_cutoff, d->stateWeights.empty() ? nullptr : d->stateWeights.data());
    d->mainGroup.models.emplace_back(m);
    d->mainGroup.modelTable = {{m}};
    *indel = d;
}

// ---- training and the header items --------------------------------------------------------------------------

namespace {

struct TrainedModels {
    std::unique_ptr<UMIErrorModel> slot[4];
};

TrainedModels trainAll(const UmiContext& u) {
    TrainedModels t;
    const std::vector<double>* Tb = nullptr;
    const std::vector<double>* Ti = nullptr;
    if (u.param.model.err_model_mode & 1) {
        auto* m = new UMIBaseErrorModelByBigData(u.param.model);
        t.slot[0].reset(m);
        calc_mu_base(*m, *u.alleleCounts);
        if (m->innerModel) Tb = &m->innerModel->mu;
    }
    if (u.param.model.err_model_mode & 2) {
        auto* m = new UMIIndelErrorModelByBigData(u.param.model);
        t.slot[1].reset(m);
        calc_mu_indel(*m, *u.alleleCounts);
        if (m->innerModel) Ti = &m->innerModel->mu;
    }
    if (u.barcodeModel && u.barcodeModel->tagFormat() > 0) {
        UMIBaseErrorModel* b = nullptr;
        UMIIndelErrorModel* d = nullptr;
        u.param.buildDuplexModels(u.alleleCounts->duplex.counters, &b, &d, Tb, Ti);
        t.slot[2].reset(b);
        t.slot[3].reset(d);
    }
    return t;
}

std::string newTempName(const std::string& dir) { return Algo::tempfile(dir.empty() ? "." : dir, "tessarin_dedup", 0); }

}  // namespace

void UmiContext::dumpModels(const std::string& prefix) {
    if (!alleleCounts) return;
    if (debug > 1) alleleCounts->dump(stderr, header);
    TrainedModels t = trainAll(*this);
    const char* suffixes[4] = {".base", ".indel", ".duplex.base", ".duplex.indel"};
    const char* messages[4] = {"dump base model to %s\n", "dump indel model to %s\n", "dump duplex base model to %s\n",
                               "dump duplex indel model to %s\n"};
    for (int n = 0; n < 4; ++n) {
        if (!t.slot[n]) continue;
        const std::string path = prefix + suffixes[n];
        t.slot[n]->save(path.c_str());
        fprintf(stderr, messages[n], path.c_str());
    }
}

void UmiContext::trainModels(VCFHeader& out) {
    if (!alleleCounts) return;
    if (debug) dumpModels(newTempName(dumpDir.empty() ? tempDir : dumpDir));
    TrainedModels t = trainAll(*this);
    bool haveBase = (bool)t.slot[0], haveIndel = (bool)t.slot[1];
    int written = 0;
    for (int n = 1; n <= 4; ++n) {
        std::unique_ptr<UMIErrorModel> model = std::move(t.slot[n - 1]);
        const bool eligible = n == 1 || ((n == 2 || n == 3) && haveBase) || (n == 4 && haveIndel);
        if (!eligible) continue;
        TempFile file{newTempName(tempDir)};
        if (model) model->save(file.path.c_str());
        model.reset();
        std::string bytes;
        if (FILE* f = fopen(file.path.c_str(), "rb")) {
            char buffer[kModelItemLimit + 1];
            const size_t got = fread(buffer, 1, sizeof buffer, f);
            fclose(f);
            if (got > kModelItemLimit)
                throw RuntimeError(formatError("%s: model item consensus_mod_%d is larger than %zu bytes\n",
                                               algoName.c_str(), n, kModelItemLimit));
            bytes.assign(buffer, got);
        }
        if (bytes.empty()) {
            if (n == 1) haveBase = false;
            if (n == 2) haveIndel = false;
            continue;
        }
        char key[32];
        snprintf(key, sizeof key, "consensus_mod_%d", n);
        out.addKeyValue(key, base64Encode(bytes.data(), bytes.size(), true).c_str());
        ++written;
    }
    if (written == 0) fprintf(stderr, "Not enought data. consensus mode is off!\n");
}

bool headerHasConsensusModel(const VCFHeader& header) {
    size_t cursor = 0;
    return header.findKeyValue("consensus_mod_1", cursor) != nullptr;
}

void UmiContext::loadModelsFromHeader(const VCFHeader& in) {
    for (int n = 1; n <= 4; ++n) {
        char key[32];
        snprintf(key, sizeof key, "consensus_mod_%d", n);
        size_t cursor = 0;
        const char* value = in.findKeyValue(key, cursor);
        if (!value) continue;
        TempFile file{newTempName(tempDir)};
        FILE* f = fopen(file.path.c_str(), "wb");
        auto fail = [&] {
            throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", algoName.c_str(), file.path.c_str(),
                                           strerror(errno)));
        };
        if (!f) fail();
        const std::string bytes = base64Decode(value);
        const bool bad = fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || ferror(f);
        if (fclose(f) != 0 || bad) fail();
        std::unique_ptr<UMIErrorModel> model(UMIErrorModel::createFromFile(param.model, file.path.c_str()));
        if (n == 1 || n == 3) {
            auto* b = dynamic_cast<UMIBaseErrorModel*>(model.get());
            if (b) model.release();
            (n == 1 ? baseModel : duplexBaseModel) = b;
        } else {
            auto* d = dynamic_cast<UMIIndelErrorModel*>(model.get());
            if (d) model.release();
            (n == 2 ? indelModel : duplexIndelModel) = d;
        }
    }
    initConsensusCallers();
}
