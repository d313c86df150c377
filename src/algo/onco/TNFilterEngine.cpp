// TNfilter's engine: the learning pieces' prepare, learning and formatting of fixed texts, and the write pass's
// rating, FILTER and AS_FilterStatus rules and record writing.
#include "algo/onco/TNFilterEngine.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <set>

#include "algo/onco/SomaticClustering.h"
#include "algo/vmodel/VariantGetter.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "base/Exception.h"
#include "base/MallocSettings.h"
#include "base/Timer.h"
#include "base/io/BGZFHandle.h"
#include "base/io/IOHandle.h"
#include "base/io/MemoryFiles.h"
#include "base/thread_coop.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/IntervalList.h"
#include "readdata/genome/RegionSpec.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VariantContext.h"

namespace {

// What the write pass's pieces may hold in memory files before pieces go to temporary files instead.
constexpr size_t kMemoryPieceBytes = size_t(64) << 20;

// Every later test is a strict "p > threshold". Keeping the threshold inside [1e-10, 0.9999999999]
// means that a probability of exactly 1 still fails a record when the fitted threshold is 1.0, and
// one of exactly 0 does not when it is 0.
double clampThreshold(double t)
{
    return std::min(std::max(t, 1e-10), 0.9999999999);
}

}  // namespace

using tnfilter::kFormatRun;
using tnfilter::kStepSize;

namespace tnfilter {

// A filter's entry set to the n values at v (its storage kept from record to record).
inline void setSlotValues(std::vector<double>& slot, const double* v, size_t n)
{
    slot.resize(n);
    // The source pointer can be null when nothing was kept, and memcpy does not accept null even
    // for zero bytes.
    if (n)
        std::memcpy(slot.data(), v, n * sizeof(double));
}

}  // namespace tnfilter

// The steps of the record path (private, used in this file only) are defined inline, so that the compiler weighs
// folding them into their callers as it does for members defined in their class.

TNFilterAlgo::Engine::Engine(const AlgoContext& c, TNFilterAlgo& a, bool deferred, bool keep)
    : Algo::Engine(c, a), owner(a), outputPath(a.outputPath), header(&a.header), cache(new VCFCache(*a.inputCache)),
      filters(a.filters), tumorSample(a.tumorSample), contigs(a.contigs), selector(a.selector),
      clustering(a.clustering), categoryProb(3), debugProb(a.debugProb), learning(a.writer == nullptr),
      finalPass(a.learningPass == a.lastPass), preparing(deferred), keepRecords(keep && deferred),
      readsReference(std::any_of(a.filters.begin(), a.filters.end(),
                                 [](const TNFilter* f) { return f && f->readsReference(); }))
{
    // An engine runs in one of three modes: writing, learning at once, or learning in two halves
    // (preparing). Writing and preparing engines use the owner's filters through the copied
    // pointers; a learning engine that rates records works on its own clones. The destructor
    // relies on this distinction.
    if (!learning) {
        writer = a.writer->clone();
        if (debugProb) {
            std::string line = "Contig,Position";
            for (TNFilter* f : filters)
                line += "," + (f ? f->name() : std::string());
            line += ",NonSomatic,Artifact\n";
            fputs(line.c_str(), stdout);
        }
        return;
    }
    if (!preparing) {
        adopt();
        return;
    }
    // The four flags are disjoint and indexed like filters, so a null filter gets four false
    // entries. Early and redo filters keep finished probabilities; split and late ones keep
    // intermediate values that predictPrepared completes. A filter with no flag is rated in full
    // by predictAll once the deferred half runs.
    for (const TNFilter* f : filters) {
        const bool splits = f && !f->predictsBeforeFit() && f->splitsPredict();
        const bool learns = f && f->learnsFromPasses();
        early.push_back(f && f->predictsBeforeFit() && !learns);
        redo.push_back(f && f->predictsBeforeFit() && learns);
        split.push_back(splits && !f->preparesAfterFinish() && !learns);
        late.push_back(splits && (f->preparesAfterFinish() || learns));
    }
}

// Swaps the borrowed filter, clustering and selector pointers for clones of the owner's seeds,
// which must be set by then. Call it once per engine, and have preparing false afterwards, or the
// destructor will not free the clones.
void TNFilterAlgo::Engine::adopt()
{
    const TNFilterAlgo::Seeds& from = *owner.seeds;
    for (size_t i = 0; i < filters.size(); ++i)
        filters[i] = from.filters[i] ? from.filters[i]->clone() : nullptr;
    clustering = new SomaticClustering(*from.clustering);
    selector = new ThresholdSelector(*from.selector);
    // The cloned selector starts empty, so that mergeInto adds what this engine recorded and not
    // what the seed already held.
    selector->clear();
    if (debugProb) {
        std::string line = "Contig,Position";
        for (TNFilter* f : filters)
            line += "," + (f ? f->name() : std::string());
        line += ",NonSomatic,Artifact\n";
        // A learning piece's lines are printed whole when the piece is merged, in piece order.
        debugLines += line;
    }
}

TNFilterAlgo::Engine::~Engine()
{
    // The shared timers are looked up once per process; each engine adds its own sampled times as
    // it ends.
    static TimerStats* learnTimer = getTimer("\"learn_filter\"");
    static TimerStats* predictTimer = getTimer("\"predict_filter\"");
    learnTime.mergeInto(*learnTimer);
    predictTime.mergeInto(*predictTimer);
    delete cache;
    if (writer)
        delete writer;
    // Only a learning engine that has adopted owns these objects. In the other modes the pointers
    // still belong to the owner, and deleting them would destroy objects that other engines use.
    if (learning && !preparing) {
        for (TNFilter* f : filters)
            delete f;
        delete clustering;
        delete selector;
    }
}

// Hands the piece's learning to the owner. The record values are moved out, so an engine can be
// merged once only. Pieces of a contig have to arrive in position order, because takeValues later
// finds a piece by binary search on its last position.
void TNFilterAlgo::Engine::mergeInto(TNFilterAlgo& a, std::string& text)
{
    for (size_t i = 0; i < filters.size(); ++i)
        if (filters[i])
            a.filters[i]->mergeTaken(*filters[i]);
    a.clustering->merge(*clustering);
    a.selector->merge(*selector, a.contigs);
    // at() throws on a contig the owner does not list, which keeps values from landing under
    // another contig.
    if (finalPass && !pieceContig.empty())
        a.lastPassValues.at(a.contigIndex.at(pieceContig)).append(std::move(recordValues));
    text += debugLines;
    debugLines = std::string();
}

void TNFilterAlgo::Engine::releaseCache()
{
    // The deferred half works on the event copies in kept and no longer needs the cache. The null
    // pointer makes the destructor's delete do nothing; init() and a step read from the input
    // cannot follow this call.
    delete cache;
    cache = nullptr;
}

void TNFilterAlgo::Engine::init()
{
    Algo::Engine::init();
    // State of the previous piece is dropped here: the reference bases belong to one contig and
    // range, and resetting keptPiece makes takeValues search anew instead of advancing an old
    // cursor.
    pieceFetched = false;
    pieceBases.clear();
    cache->setContig(ctx->shard.contig);
    pieceContig = ctx->shard.contig ? ctx->shard.contig : "";
    shardStart = ctx->shard.start;
    shardEnd = ctx->shard.end;
    keptValues = nullptr;
    keptPiece = kNone;
    if (!learning) {
        // Both lookups are optional. Without usable values predictRecord rates the record again,
        // and without kept records exec reads the step from the cache, so a contig unknown to the
        // owner still gets written.
        auto it = owner.contigIndex.find(pieceContig);
        if (it != owner.contigIndex.end() && it->second < owner.lastPassValues.size() &&
            owner.lastPassValues[it->second].usable)
            keptValues = &owner.lastPassValues[it->second];
        keptLines = nullptr;
        if (it != owner.contigIndex.end() && it->second < owner.writeRecords.size() &&
            !owner.writeRecords[it->second].empty())
            keptLines = &owner.writeRecords[it->second];
        // A piece's lines stay in memory while little is held there (the merger takes the pieces in order
        // soon after they end): a file per piece is created, written, read back and removed otherwise.
        if (MemoryFiles::totalBytes() < kMemoryPieceBytes) {
            tempPath = MemoryFiles::newName();
        } else {
            // Output to stdout has no path to derive a name from, so the process id keeps two runs
            // in one directory apart: process 4321 uses the base name "stdout4321".
            const std::string base =
                outputPath == "-" ? "stdout" + std::to_string((long)getpid()) : outputPath;
            tempPath = tempfile(base, 0);
        }
        writer->open(tempPath);
        // The piece's blocks are compressed on the pool: the threads that have no piece left help the last ones.
        if (ctx->coop && ctx->coop->thread_count() > 1)
            writer->setThreadCoop(ctx->coop);
        writer->beginContig(ctx->shard.contig);
    }
}

// Handles one half-open, zero-based step [first, second). The events come from the kept records or
// from the cache; they are then either prepared for learnDeferred, learned from, or rated and
// written.
void TNFilterAlgo::Engine::exec(Locus first, Locus second)
{
    start = second;
    events.clear();
    // A kept step that the learning read records in (maybe all of them before it) is rated as such.
    bool anyKept = false;
    if (keptStep(first, second, anyKept)) {
        if (!anyKept)
            return;
    } else {
        cache->load(first, second);
        cache->getEvents(first, second, events);
        if (events.empty())
            return;
    }
    // A step with records whose reference cannot be read (a FASTA shorter than its index says) stops the run:
    // leaving its records out would lose them from the output.
    if (!stepReference(first, second))
        throw RuntimeError(std::string("TNfilter: cannot read the reference at ") +
                           (ctx->shard.contig ? ctx->shard.contig : "?") + ":" + std::to_string(first + 1) +
                           "-" + std::to_string(second));
    if (preparing) {
        prepareStep(first, second);
        return;
    }
    // The per-record timers are sampled (a clock read per record would cost as much as the record) and kept
    // per engine (shared counters written per record by every thread would cost as much again).
    for (const VCFCache::Event* ev : events) {
        // A record that begins before the step but reaches into it was handled in the step holding
        // its start. For a step from 1000, a deletion at 995 is skipped here; without the test it
        // would be learned or written twice. Negative positions count as 0.
        const Locus pos = ev->pos < 0 ? 0 : (Locus)ev->pos;
        if (pos < first)
            continue;
        // The learning passes read a record's fields where they stand in the line; only a written record
        // is filled whole.
        VariantGetter getter(*ev, *header, record, fields);
        // The line length serves as part of a record's identity: takeValues and predictRecord
        // compare it before they use anything kept for the record.
        lineLength = ev->start[VCFCache::Event::END];
        recordPos = pos;
        if (learning) {
            ScopedTimer timer(learnTime.next());
            learnRecord(getter);
        } else {
            ScopedTimer timer(predictTime.next());
            predictRecord(getter, pos);
        }
    }
}

// The second half of a deferred pass: it replays the kept records in order, completes their
// ratings from the kept values and learns from them. It runs after prepareStep has seen all steps
// and after prepareRedo and prepareAfterFinish, since it reads what they stored.
void TNFilterAlgo::Engine::learnDeferred(const AlgoContext& c)
{
    ctx = &c;
    adopt();
    preparing = false;
    size_t next = 0;
    // Each pair of pointers walks one value stream and its lengths. The streams carry no record
    // numbers, so they must be read in exactly the order in which they were written: record by
    // record, and in filter order within a record.
    KeptCursor at{kept.values.data(), kept.lengths.data(), kept.lateValues.data(), kept.lateLengths.data(),
                  kept.redoValues.data(), kept.redoLengths.data()};
    // From this record on, at least one stream lacks values. The cursor is not advanced for such
    // records, which is harmless because no later record uses it either.
    const size_t whole = wholeFrom();
    if (finalPass) {
        // The room for the values kept for the write pass, made at once (about one value per filter).
        TNFilterAlgo::RecordValues& r = recordValues;
        const size_t n = kept.events.size();
        r.positions.reserve(n);
        r.altCounts.reserve(n);
        r.lineLengths.reserve(n);
        r.firstValue.reserve(n);
        r.lengths.reserve(n * filters.size());
        r.values.reserve(n * filters.size());
    }
    for (const TNFilterAlgo::KeptRecords::Step& step : kept.steps) {
        // The bases of the step are fetched again, because filters without kept values still read
        // them.
        if (!stepReference(step.first, step.second))
            throw RuntimeError("TNfilter: the reference of a kept step cannot be read again");
        for (uint32_t r = 0; r < step.records; ++r, ++next) {
            VariantGetter getter(kept.events[next], *header, record, fields);
            lineLength = kept.events[next].start[VCFCache::Event::END];
            recordPos = kept.events[next].pos < 0 ? 0 : (Locus)kept.events[next].pos;
            ScopedTimer timer(learnTime.next());
            // The record a prepare failed on (and any after it) is rated whole, as a pass that is not
            // deferred rates it: the first filter in filter order to fail on it gives the error.
            if (next >= whole)
                predictAll(getter);
            else
                predictAll(getter, &at);
            learnFromOutputs(getter);
        }
    }
    // A keeping pass leaves the records and the values no pass changes to the next one; the last pass leaves
    // the records alone to the write pass.
    if (keepRecords && !prepareError) {
        if (finalPass) {
            kept.releaseValues();
            // Prefix sums that turn a step into its range of events: steps with 2, 0 and 3 records
            // give 0, 2, 2, 5, so step 2 owns events 2 to 4. The extra last entry gives the final
            // step an end.
            kept.stepStarts.reserve(kept.steps.size() + 1);
            uint32_t records = 0;
            for (const TNFilterAlgo::KeptRecords::Step& step : kept.steps) {
                kept.stepStarts.push_back(records);
                records += step.records;
            }
            kept.stepStarts.push_back(records);
        } else {
            kept.clearPassValues();
        }
    } else {
        kept = TNFilterAlgo::KeptRecords();
    }
    // Raised last, so an error met while re-rating the failed record comes out first, and a failed
    // prepare still stops the run if the re-rating succeeded.
    if (prepareError)
        std::rethrow_exception(prepareError);
}

// Takes over the records an earlier pass kept for this piece, so they need not be read again.
// Contig and both bounds must match those init() stored; otherwise nothing is taken, from stays
// with the caller, and false tells it to read the piece from the input.
bool TNFilterAlgo::Engine::adoptKept(std::unique_ptr<TNFilterAlgo::KeptRecords>& from)
{
    if (!preparing || !from || from->contig != pieceContig || from->start != shardStart || from->end != shardEnd)
        return false;
    kept = std::move(*from);
    from.reset();
    // Values that depend on what the filters learned belong to the earlier pass and have to be
    // computed anew.
    kept.clearPassValues();
    return true;
}

// Gives the kept records away, stamped with the contig and range that adoptKept and keptStep
// check. The member is then reset to a fresh object, as a moved-from one has no defined content.
// Returns null when the engine was not asked to keep records.
std::unique_ptr<TNFilterAlgo::KeptRecords> TNFilterAlgo::Engine::takeKept()
{
    if (!keepRecords)
        return nullptr;
    auto out = std::make_unique<TNFilterAlgo::KeptRecords>(std::move(kept));
    out->contig = pieceContig;
    out->start = shardStart;
    out->end = shardEnd;
    kept = TNFilterAlgo::KeptRecords();
    return out;
}

// Computes this pass's values for the filters that both predict before the fit and learn from
// passes. Their results change from pass to pass, so they cannot be carried over with the early
// ones.
void TNFilterAlgo::Engine::prepareRedo()
{
    if (!preparing || std::find(redo.begin(), redo.end(), true) == redo.end())
        return;
    // A record that failed in prepareStep is stored last and has no values; it is left for
    // learnDeferred to rate whole. With 10 events and failedLast set, records 0 to 8 are handled
    // here.
    const size_t count = kept.events.size() - (failedLast ? 1 : 0);
    size_t r = 0;
    for (const TNFilterAlgo::KeptRecords::Step& step : kept.steps) {
        if (r < count && step.records && !stepReference(step.first, step.second)) {
            redoFailedAt = r;  // learnDeferred meets the step again
            return;
        }
        for (uint32_t i = 0; i < step.records && r < count; ++i, ++r) {
            // The owner's serveFit() gets a turn at the end of each block of kServeRecords
            // records, so a long piece does not keep it waiting until the loop ends.
            if (r % tnfilter::kServeRecords == tnfilter::kServeRecords - 1)
                owner.serveFit();
            const size_t valueCount = kept.redoValues.size(), lengthCount = kept.redoLengths.size();
            try {
                VariantGetter getter(kept.events[r], *header, record, fields);
                ScopedTimer timer(learnTime.next());
                for (size_t k = 0; k < filters.size(); ++k) {
                    if (!redo[k])
                        continue;
                    filters[k]->predictInto(getter, refBases, refStart, scratch);
                    kept.redoValues.insert(kept.redoValues.end(), scratch.begin(), scratch.end());
                    kept.redoLengths.push_back((uint32_t)scratch.size());
                }
            } catch (...) {
                // Values already added for this record by earlier filters are taken back, so the
                // stream ends on a whole record. The error itself is dropped: learnDeferred rates
                // the record again from redoFailedAt, and an error that recurs is raised there.
                kept.redoValues.resize(valueCount);
                kept.redoLengths.resize(lengthCount);
                redoFailedAt = r;
                return;
            }
        }
    }
}

// The same scheme as prepareRedo for the late filters, with its own stream and failure index.
// prepareInto takes no reference bases, so the records are walked without their steps.
void TNFilterAlgo::Engine::prepareAfterFinish()
{
    if (std::find(late.begin(), late.end(), true) == late.end())
        return;
    const size_t count = kept.events.size() - (failedLast ? 1 : 0);
    for (size_t r = 0; r < count; ++r) {
        if (r % tnfilter::kServeRecords == tnfilter::kServeRecords - 1)
            owner.serveFit();
        const size_t valueCount = kept.lateValues.size(), lengthCount = kept.lateLengths.size();
        try {
            VariantGetter getter(kept.events[r], *header, record, fields);
            ScopedTimer timer(learnTime.next());
            for (size_t i = 0; i < filters.size(); ++i) {
                if (!late[i])
                    continue;
                filters[i]->prepareInto(getter, scratch);
                kept.lateValues.insert(kept.lateValues.end(), scratch.begin(), scratch.end());
                kept.lateLengths.push_back((uint32_t)scratch.size());
            }
        } catch (...) {
            kept.lateValues.resize(valueCount);
            kept.lateLengths.resize(lengthCount);
            lateFailedAt = r;
            return;
        }
    }
}

// Formats records [begin, end) as far as the write pass will not change them: the columns through
// QUAL, each INFO entry, and the sample columns. FILTER is left out and fixedLine supplies it. The
// local record and fields hide the members of the same names, so the engine's own working record
// is untouched.
void TNFilterAlgo::Engine::formatFixed(TNFilterAlgo::FixedTexts& out, size_t begin, size_t end, bool serve) const
{
    out = TNFilterAlgo::FixedTexts();
    // The texts are about as long as the lines.
    size_t length = 0;
    // The 16 extra bytes per record only leave slack in the reservation; a longer text still grows
    // the string.
    for (size_t r = begin; r < end && r < formatCount(); ++r)
        length += kept.events[r].start[VCFCache::Event::END] + 16;
    out.text.reserve(length);
    VariantContext record;
    VariantGetter::Fields fields;
    std::string line, full;
    for (size_t r = begin; r < end && r < formatCount(); ++r) {
        if (serve && (r - begin) % tnfilter::kServeRecords == tnfilter::kServeRecords - 1)
            owner.serveFit();
        const VCFCache::Event& ev = kept.events[r];
        VariantGetter getter(ev, *header, record, fields);
        const VariantContext& c = getter.infoContext();
        out.positions.push_back(ev.pos < 0 ? 0 : (Locus)ev.pos);
        out.lineLengths.push_back(ev.start[VCFCache::Event::END]);
        out.starts.push_back(out.text.size());
        out.firstEnd.push_back(out.ends.size());
        const size_t start = out.text.size();
        record.filters.clear();
        line.clear();
        record.toText(line, noSamples);
        // After six tabs, sites is the offset just past the tab behind QUAL. For "1 100 . A T 50"
        // with tabs between the columns and one after the 50, that is 15, so the copied text ends
        // with its tab and FILTER can follow directly.
        size_t sites = 0;
        for (int k = 0; k < 6; ++k)
            sites = line.find('\t', sites) + 1;
        out.text.append(line, 0, sites);
        // Ends are offsets from the record's own start, not from the start of the run's text,
        // which lets them fit in 32 bits.
        out.ends.push_back((uint32_t)(out.text.size() - start));
        // An entry without values is written as the bare key, one with values as "DP=30" or
        // "AC=1,2". fixedLine merges new entries into this sequence by key, so the keys have to
        // come in ascending order.
        for (const auto& [key, values] : c.info) {
            out.text += key;
            for (size_t v = 0; v < values.size(); ++v) {
                out.text += v ? ',' : '=';
                out.text += values[v];
            }
            out.ends.push_back((uint32_t)(out.text.size() - start));
        }
        if (!getter.appendSamplesText(out.text)) {
            // The sample columns as the whole record writes them: from the tab after INFO.
            getter.context();
            full.clear();
            record.toText(full, header->samples);
            // Finds the eighth tab, the one that ends INFO. The copy starts with that tab and
            // stops before the newline; a line without sample columns has no eighth tab and adds
            // nothing.
            size_t from = 0;
            for (int k = 0; k < 8 && from != std::string::npos; ++k)
                from = full.find('\t', from ? from + 1 : 0);
            if (from != std::string::npos)
                out.text.append(full, from, full.size() - 1 - from);
        }
        // Even an empty sample part gets an end, so a record with 3 INFO entries has 5 ends.
        // fixedLine counts on the first being the sites and the last the samples.
        out.ends.push_back((uint32_t)(out.text.size() - start));
    }
    // The closing entry lets the ends of record i be read as firstEnd[i] up to firstEnd[i + 1] for
    // the last record too.
    out.firstEnd.push_back(out.ends.size());
    out.done = true;
}

// Formats here whatever runs are not done yet. Run c covers kFormatRun records from c *
// kFormatRun, and formatFixed cuts the last run at the number of records to format.
void TNFilterAlgo::Engine::formatRest(std::vector<TNFilterAlgo::FixedTexts>& runs) const
{
    for (size_t c = 0; c < runs.size(); ++c)
        if (!runs[c].done)
            formatFixed(runs[c], c * kFormatRun, (c + 1) * kFormatRun);
}

// Attaches the texts to the kept values only if both describe the same records in the same order.
// Otherwise the texts are dropped and predictRecord formats the lines itself. It has to run before
// mergeInto, which moves recordValues away.
void TNFilterAlgo::Engine::keepFixedTexts(std::vector<TNFilterAlgo::FixedTexts>& runs)
{
    const std::vector<Locus>& positions = recordValues.positions;
    size_t records = 0;
    bool same = true;
    for (size_t c = 0; c < runs.size() && same; ++c) {
        const std::vector<Locus>& p = runs[c].positions;
        // Every run but the last must be full, because predictRecord finds a text by dividing the
        // record's index by kFormatRun; one short run in the middle would shift all later ones.
        same = runs[c].done && (c + 1 == runs.size() || p.size() == kFormatRun) &&
               records + p.size() <= positions.size() &&
               std::equal(p.begin(), p.end(), positions.begin() + (std::ptrdiff_t)records);
        records += p.size();
    }
    if (same && records == positions.size())
        recordValues.fixed = std::move(runs);
    runs.clear();
}

// The first error is the one reported. Setting stopped makes prepareStep ignore all later steps,
// so the failed record stays the last one in kept.
void TNFilterAlgo::Engine::failPrepare(std::exception_ptr error)
{
    if (!prepareError)
        prepareError = error;
    stopped = true;
}

// Index of the first record that cannot be completed from kept values. With 100 events and
// failedLast set, lateFailedAt 40 and redoFailedAt 70, the candidates are 99, 40 and 70, so
// records 0 to 39 use the streams and the rest are rated whole.
inline size_t TNFilterAlgo::Engine::wholeFrom() const
{
    const size_t failed = failedLast ? kept.events.size() - 1 : kept.events.size();
    return std::min({failed, lateFailedAt, redoFailedAt});
}

inline bool TNFilterAlgo::Engine::stepReference(Locus first, Locus second)
{
    {
        static TimerStats* fetchTimer = getTimer("fetch_ref");
        ScopedTimer timer(fetchTimer, true);
        // The window reaches 5 bases before the step and 100 past it, cut at the contig's ends:
        // step [1000, 2000) needs [995, 2100), and a step starting at 3 begins at 0.
        refStart = first < 5 ? 0 : first - 5;
        Locus fetchEnd = second + 100;
        if (ctx->contig && fetchEnd > ctx->contig->length)
            fetchEnd = ctx->contig->length;
        // No filter looks at the bases, so nothing is read, but a step lying wholly beyond the
        // contig's end still reports failure.
        if (!readsReference && ctx->contig && ctx->shard.contig) {
            refBases.clear();
            refEnd = refStart;
            return fetchEnd > refStart;
        }
        // The piece's bases are fetched once, at its first step with records, and each step copies its window
        // from them; a step outside them, or a piece whose fetch came back short, fetches its own.
        if (!pieceFetched) {
            // Set before the fetch, so that a fetch that comes back short is not tried again at
            // every step of the piece.
            pieceFetched = true;
            pieceStart = refStart;
            Locus pieceEnd = std::max(ctx->shard.end, second) + 100;
            if (ctx->contig && pieceEnd > ctx->contig->length)
                pieceEnd = ctx->contig->length;
            pieceBases.resize(pieceEnd > pieceStart ? pieceEnd - pieceStart : 0);
            const int n = pieceBases.empty() ? 0
                                             : ctx->reference->fetch(ctx->shard.contig, pieceStart, pieceEnd,
                                                                     (char*)pieceBases.data());
            // Emptying the buffer makes the range test below fail, which sends each step to its
            // own fetch.
            if (n < 0 || (size_t)n != pieceBases.size())
                pieceBases.clear();
        }
        refBases.resize(fetchEnd > refStart ? fetchEnd - refStart : 0);
        int n = 0;
        if (refBases.empty()) {
            n = 0;
        } else if (refStart >= pieceStart && fetchEnd <= pieceStart + (Locus)pieceBases.size()) {
            std::copy_n(pieceBases.begin() + (refStart - pieceStart), refBases.size(), refBases.begin());
            n = (int)refBases.size();
        } else {
            n = ctx->reference->fetch(ctx->shard.contig, refStart, fetchEnd, (char*)refBases.data());
        }
        if (n <= 0)
            return false;
        // refBases and refEnd follow the number of bases actually read, so the two agree even when
        // the window came back short.
        refBases.resize((size_t)n);
        refEnd = refStart + (Locus)n;
    }
    return true;
}

// Fills events from the records the learning passes kept. The entries point into those pieces,
// which must therefore outlive the step. False sends exec to the cache instead.
inline bool TNFilterAlgo::Engine::keptStep(Locus first, Locus second, bool& any)
{
    if (!keptLines)
        return false;
    using Piece = std::unique_ptr<TNFilterAlgo::KeptRecords>;
    const std::vector<Piece>& pieces = *keptLines;
    // Steps mostly stay within one piece, so the last index is tried first. It is checked against
    // the piece's range each time, which is why a leftover from another contig does no harm. The
    // search needs pieces sorted by start: with starts 0, 1000 and 2000, position 1500 gives piece
    // 1.
    if (keptLinesPiece >= pieces.size() || first < pieces[keptLinesPiece]->start ||
        first >= pieces[keptLinesPiece]->end) {
        const auto after = std::upper_bound(pieces.begin(), pieces.end(), first,
                                            [](Locus x, const Piece& p) { return x < p->start; });
        keptLinesPiece = (size_t)(after - pieces.begin()) - 1;  // kNone when first precedes them all
    }
    size_t from = 0, count = 0;
    if (keptLinesPiece >= pieces.size() ||
        !pieces[keptLinesPiece]->stepRecords(first, second, from, count, any))
        return false;
    const std::vector<VCFCache::Event>& kept = pieces[keptLinesPiece]->events;
    for (size_t r = from; r < from + count; ++r)
        events.push_back(&kept[r]);
    return true;
}

// The first half of a deferred pass: it copies each record into kept and stores the values that do
// not have to wait for the fit. Early and split filters share one stream in filter order, and
// predictAll consumes it the same way.
inline void TNFilterAlgo::Engine::prepareStep(Locus first, Locus second)
{
    if (stopped)
        return;
    kept.steps.push_back(TNFilterAlgo::KeptRecords::Step{first, second, 0});
    for (const VCFCache::Event* ev : events) {
        const Locus pos = ev->pos < 0 ? 0 : (Locus)ev->pos;
        if (pos < first)
            continue;
        const size_t valueCount = kept.values.size(), lengthCount = kept.lengths.size();
        try {
            VariantGetter getter(*ev, *header, record, fields);
            ScopedTimer timer(learnTime.next());
            for (size_t i = 0; i < filters.size(); ++i) {
                if (early[i])
                    filters[i]->predictInto(getter, refBases, refStart, scratch);
                else if (split[i])
                    filters[i]->prepareInto(getter, scratch);
                else
                    continue;
                kept.values.insert(kept.values.end(), scratch.begin(), scratch.end());
                kept.lengths.push_back((uint32_t)scratch.size());
            }
        } catch (...) {
            // The half-written values are removed but the record itself is still kept, as the last
            // event. learnDeferred can then rate it whole, so that the error comes from the filter
            // that fails first in filter order.
            kept.values.resize(valueCount);
            kept.lengths.resize(lengthCount);
            kept.events.push_back(kept.copy(*ev));
            ++kept.steps.back().records;
            failedLast = true;
            failPrepare(std::current_exception());
            return;
        }
        kept.events.push_back(kept.copy(*ev));
        ++kept.steps.back().records;
    }
}

// A learning engine has no result object; its findings leave through mergeInto. For a written
// piece the caller receives a new Result with the statistics and the name of the temporary output.
Algo::Result* TNFilterAlgo::Engine::done()
{
    if (learning)
        return nullptr;
    auto* r = new TNFilterAlgo::Result();
    // The per-slot sums have to be folded in before the statistics are moved into the result.
    stats.addSlotSums();
    r->stats = std::move(stats);
    stats = FilteringStats();
    r->tempPath = tempPath;
    writer->endContig(*r);
    writer->close();
    return r;
}

// Rates one record with every filter and combines the outcome. Without a cursor each filter does
// its full work; with one, the kept values are used and only the remaining part is computed. The
// cursor has to move on by exactly the stored count in each branch, or all later records would
// read shifted values.
inline void TNFilterAlgo::Engine::predictAll(const VariantGetter& getter, KeptCursor* at)
{
    makeSlots();
    for (size_t k = 0; k < filters.size(); ++k) {
        if (at && (early[k] || redo[k])) {
            // A reference to the cursor's pointer, so that advancing it below moves the cursor
            // itself.
            const double*& values = early[k] ? at->values : at->redoValues;
            const uint32_t n = early[k] ? *at->lengths++ : *at->redoLengths++;
            if (slots[k])
                tnfilter::setSlotValues(*slots[k], values, n);
            values += n;
        } else if (at && split[k]) {
            const uint32_t n = *at->lengths++;
            filters[k]->predictPrepared(getter, at->values, n, *slots[k]);
            at->values += n;
        } else if (at && late[k]) {
            const uint32_t n = *at->lateLengths++;
            filters[k]->predictPrepared(getter, at->lateValues, n, *slots[k]);
            at->lateValues += n;
        } else if (slots[k]) {
            filters[k]->predictInto(getter, refBases, refStart, *slots[k]);
        }
    }
    combine(getter.alts().size());
}

// Builds the per-filter tables at the first rated record and returns at once after that. The
// entries are keyed by filter pointer, so this must not run before adopt() has replaced the
// pointers; preparing does not call it.
inline void TNFilterAlgo::Engine::makeSlots()
{
    if (!outputs.empty())
        return;
    for (TNFilter* f : filters)
        if (f)
            outputs[f];
    for (TNFilter* f : filters) {
        slots.push_back(f ? &outputs[f] : nullptr);
        slotCategories.push_back(f ? f->category() : 0);
        slotNames.push_back(f ? f->name() : std::string());
        slotRules.push_back(f ? f->statusRule() : TNFilter::StatusRule::None);
        if (f && slotRules.back() == TNFilter::StatusRule::Other)
            anyOtherRule = true;
        if (f)
            slotsByName.push_back(slots.size() - 1);
    }
    // Name order gives FILTER and AS_FilterStatus the same alphabetical order that the std::set in
    // statusByCalls produces.
    std::stable_sort(slotsByName.begin(), slotsByName.end(),
                     [this](size_t a, size_t b) { return slotNames[a] < slotNames[b]; });
    siteStrengths.assign(slots.size(), -1);
}

// Takes the largest probability within each of the three categories and then treats the categories
// as independent. Maxima of 0.2, 0.5 and 0 give 1 - 0.8 * 0.5 * 1 = 0.6. A filter's category
// indexes these arrays and must be 0, 1 or 2.
inline void TNFilterAlgo::Engine::combine(size_t n)
{
    if (n == 1) {
        // One ALT allele (most records): the same maxima and product, kept in registers.
        double c[3] = {0.0, 0.0, 0.0};
        for (size_t k = 0; k < slots.size(); ++k) {
            if (!slots[k] || slots[k]->empty())
                continue;
            const double p = slots[k]->front();
            double& m = c[slotCategories[k]];
            if (p > m)
                m = p;
        }
        for (size_t j = 0; j < 3; ++j) {
            categoryProb[j].resize(1);
            categoryProb[j][0] = c[j];
        }
        errorProb.resize(1);
        errorProb[0] = 1 - (1 - c[0]) * (1 - c[1]) * (1 - c[2]);
        return;
    }
    errorProb.assign(n, 0.0);
    for (std::vector<double>& c : categoryProb)
        c.assign(n, 0.0);
    for (size_t k = 0; k < slots.size(); ++k) {
        if (!slots[k])
            continue;
        const std::vector<double>& p = *slots[k];
        std::vector<double>& c = categoryProb[slotCategories[k]];
        // A filter may give fewer values than there are alleles; the alleles it does not cover are
        // simply not raised by it.
        for (size_t i = 0; i < p.size() && i < n; ++i)
            if (p[i] > c[i])
                c[i] = p[i];
    }
    for (size_t i = 0; i < n; ++i)
        errorProb[i] = 1 - (1 - categoryProb[0][i]) * (1 - categoryProb[1][i]) * (1 - categoryProb[2][i]);
}

inline void TNFilterAlgo::Engine::learnRecord(const VariantGetter& getter)
{
    predictAll(getter);
    learnFromOutputs(getter);
}

// Uses the slots and combined probabilities of the latest predictAll, so both calls must be for
// the same record.
inline void TNFilterAlgo::Engine::learnFromOutputs(const VariantGetter& getter)
{
    const size_t n = getter.alts().size();
    if (debugProb) {
        char buffer[64];
        for (size_t i = 0; i < n; ++i) {
            debugLines += getter.contig();
            snprintf(buffer, sizeof buffer, ",%u", (unsigned)getter.pos());
            debugLines += buffer;
            for (TNFilter* f : filters) {
                // A null filter or an allele without a value prints as 0, which keeps the columns
                // lined up with the header.
                double v = 0;
                auto it = f ? outputs.find(f) : outputs.end();
                if (it != outputs.end() && i < it->second.size())
                    v = it->second[i];
                snprintf(buffer, sizeof buffer, ",%.10f", v);
                debugLines += buffer;
            }
            // Category 1 is printed before category 0, to match the header's NonSomatic, Artifact
            // order.
            snprintf(buffer, sizeof buffer, ",%.10f,%.10f\n", categoryProb[1][i], categoryProb[0][i]);
            debugLines += buffer;
        }
    }
    // The threshold reads the last pass's probabilities alone (the earlier ones are emptied unread); what the
    // filters and the model gather in the last pass is never fitted. Each pass keeps only what is used.
    if (finalPass) {
        for (size_t i = 0; i < n; ++i)
            selector->record(getter.contig(), getter.pos(), errorProb[i]);
        keepValues(getter);
        return;
    }
    for (TNFilter* f : filters)
        if (f)
            f->learn(getter, errorProb, categoryProb, outputs);
    clustering->accumulate(getter, tumorSample, categoryProb[0], categoryProb[1]);
}

// Appends one record to parallel arrays. Each record adds one length per slot, null slots
// included, so takeValues can find record i's lengths at i * slots.size().
inline void TNFilterAlgo::Engine::keepValues(const VariantGetter& getter)
{
    TNFilterAlgo::RecordValues& r = recordValues;
    r.positions.push_back(recordPos);
    r.altCounts.push_back((uint32_t)getter.alts().size());
    r.lineLengths.push_back(lineLength);
    r.firstValue.push_back(r.values.size());
    for (const std::vector<double>* slot : slots) {
        const size_t n = slot ? slot->size() : 0;
        // Lengths are stored in 16 bits: 65536 values would be stored as 0 and misplace everything
        // read after them, so the piece is marked incomplete.
        if (n > UINT16_MAX)
            r.complete = false;
        r.lengths.push_back((uint16_t)n);
        if (slot)
            r.values.insert(r.values.end(), slot->begin(), slot->end());
    }
}

// Looks up the values the last learning pass kept for this record and restores the slots from
// them. On any mismatch it returns false and the caller rates the record itself.
inline bool TNFilterAlgo::Engine::takeValues(const VariantGetter& getter, Locus pos)
{
    if (!keptValues)
        return false;
    const std::vector<TNFilterAlgo::RecordValues>& pieces = keptValues->pieces;
    // Records at one position follow each other in both passes, in one piece: the next one's values follow.
    if (keptPiece < pieces.size() && keptCursorPos == pos) {
        ++keptCursor;
    } else {
        // Picks the first piece whose last position is not below pos: with pieces ending at 900
        // and 1900, position 1000 gives the second. This needs ascending pieces that each hold at
        // least one record. The inner search then stops at the first record at pos.
        keptPiece = (size_t)(std::lower_bound(pieces.begin(), pieces.end(), pos,
                                              [](const TNFilterAlgo::RecordValues& p, Locus x) {
                                                  return p.positions.back() < x;
                                              }) -
                             pieces.begin());
        if (keptPiece < pieces.size()) {
            const std::vector<Locus>& p = pieces[keptPiece].positions;
            keptCursor = (size_t)(std::lower_bound(p.begin(), p.end(), pos) - p.begin());
        }
    }
    // Stored even if the match below fails, so the next record at this position still moves on by
    // one. For kept records 7, 8 and 9 at position 500, three calls look at 7, 8 and 9 in turn.
    keptCursorPos = pos;
    if (keptPiece >= pieces.size())
        return false;
    const TNFilterAlgo::RecordValues& r = pieces[keptPiece];
    const size_t i = keptCursor, n = getter.alts().size();
    // Position alone does not identify a record, as several can share it, so allele count and line
    // length must agree as well. The bound is needed because the cursor can step past the piece's
    // last record.
    if (i >= r.positions.size() || r.positions[i] != pos || r.altCounts[i] != n || r.lineLengths[i] != lineLength)
        return false;
    // Each kept record is taken once.
    if (!keptValues->claim(keptPiece, i))
        return false;
    makeSlots();
    const double* v = r.values.data() + r.firstValue[i];
    const uint16_t* length = r.lengths.data() + i * slots.size();
    for (size_t k = 0; k < slots.size(); ++k) {
        if (slots[k])
            tnfilter::setSlotValues(*slots[k], v, length[k]);
        v += length[k];
    }
    combine(n);
    return true;
}

// Builds the output line by merging the new annotations into the preformatted INFO entries by key,
// without filling the record. It returns false if a key occurs in both; the half-built line is
// then worthless and predictRecord starts it over.
inline bool TNFilterAlgo::Engine::fixedLine(const VariantGetter& getter, const TNFilterAlgo::FixedTexts& fixed,
                                            size_t i, const std::string& status, double thr)
{
    added.clear();
    for (const auto& [f, p] : outputs)
        f->annotateLine(getter, added, p, thr);
    if (!getter.alts().empty())
        added.add("AS_FilterStatus", status);
    const char* text = fixed.text.data() + fixed.starts[i];
    const uint32_t* ends = fixed.ends.data() + fixed.firstEnd[i];
    const size_t count = fixed.firstEnd[i + 1] - fixed.firstEnd[i];  // sites, each entry, samples
    // The sites text already ends in a tab, so FILTER is appended straight after it.
    line.assign(text, ends[0]);
    if (filterText.empty())
        line += '.';
    line += filterText;
    line += '\t';
    bool first = true;
    size_t next = 0;
    auto addNext = [&]() {
        if (!first)
            line += ';';
        first = false;
        line += added[next].key;
        line += '=';
        line += added[next].values;
        ++next;
    };
    for (size_t k = 1; k + 1 < count; ++k) {
        const std::string_view entry(text + ends[k - 1], ends[k] - ends[k - 1]);
        const std::string_view key = entry.substr(0, entry.find('='));
        // New entries that sort before the fixed one go first. Fixed "AC=1" and "DP=30" with a new
        // AS_FilterStatus of SITE give "AC=1;AS_FilterStatus=SITE;DP=30".
        while (next < added.size() && std::string_view(added[next].key) < key)
            addNext();
        if (next < added.size() && added[next].key == key)
            return false;
        if (!first)
            line += ';';
        first = false;
        line += entry;
    }
    while (next < added.size())
        addNext();
    // No entry from either side was written, so the empty INFO column gets its placeholder.
    if (first)
        line += '.';
    line.append(text + ends[count - 2], ends[count - 1] - ends[count - 2]);
    line += '\n';
    return true;
}

// Rates and writes one record by the cheapest route that applies: kept values with a fixed text,
// then kept values or a new rating with the record formatted in full. Each route leaves the
// finished line in line.
inline void TNFilterAlgo::Engine::predictRecord(const VariantGetter& getter, Locus pos)
{
    const TNFilterAlgo::FixedTexts* fixed = nullptr;
    const bool taken = takeValues(getter, pos);
    if (taken) {
        const std::vector<TNFilterAlgo::FixedTexts>& runs = keptValues->pieces[keptPiece].fixed;
        const size_t c = keptCursor / kFormatRun;
        fixedIndex = keptCursor % kFormatRun;
        // The text is used only if its own position and line length match too, since the texts
        // were produced separately from the values.
        if (c < runs.size() && fixedIndex < runs[c].positions.size() &&
            runs[c].positions[fixedIndex] == pos && runs[c].lineLengths[fixedIndex] == lineLength)
            fixed = &runs[c];
    } else {
        predictAll(getter);
    }
    const double thr = clampThreshold(selector->threshold);

    const std::vector<Allele>& alts = getter.alts();
    const size_t n = alts.size();
    // anyOtherRule is set when the slots are built, so this test must come after the rating above.
    if (anyOtherRule)
        statusByCalls(alts, thr);
    else
        statusByRules(alts, thr);
    if (!fixed || !fixedLine(getter, *fixed, fixedIndex, status, thr)) {
        // The filters' annotations read and write INFO only; FORMAT is filled only when the line's own
        // sample columns cannot be written as they stand.
        getter.infoContext();
        for (const auto& [f, p] : outputs)
            f->annotate(record, p, thr);
        if (n)
            record.setInfo("AS_FilterStatus", "%s", status.c_str());
        record.filters.clear();
        // Splits the joined names back into the record's filter set. At the last name find()
        // returns npos, which the min turns into the end of the text.
        for (size_t at = 0; at < filterText.size();) {
            const size_t end = std::min(filterText.find(';', at), filterText.size());
            record.filters.insert(filterText.substr(at, end - at));
            at = end + 1;
        }
        // The sites columns and INFO as the record writes them, then the sample columns of the line when
        // they would be written unchanged: the same text as writing the whole record.
        line.clear();
        // toText ends the line with a newline; it is removed so that the sample columns can be
        // appended.
        record.toText(line, noSamples);
        line.pop_back();
        if (getter.appendSamplesText(line)) {
            line += '\n';
        } else {
            getter.context();
            line.clear();
            record.toText(line, header->samples);
        }
    }
    IOHandle* out = writer->getOutput();
    out->write(line.data(), (int64_t)line.size());
    // An end below the position is replaced by the position, so the indexed interval is never
    // reversed.
    writer->addIndexEntry((uint32_t)pos, (uint32_t)(record.end < (int32_t)pos ? pos : record.end));
    stats.record(errorProb, slots, slotNames, thr);
}

// Derives both texts from the filters' declared rules, without a virtual call per filter. Alleles
// are separated by '|', names by ','. With threshold 0.5, a filter x giving 0.9 and 0.1 for two
// alleles yields "x|SITE".
inline void TNFilterAlgo::Engine::statusByRules(const std::vector<Allele>& alts, double thr)
{
    bool anySite = false;
    status.clear();
    for (size_t i = 0; i < alts.size(); ++i) {
        if (i)
            status += '|';
        const size_t start = status.size();
        if (!VariantGetter::isSymbolic(alts[i]))
            for (size_t k : slotsByName) {
                if (slotRules[k] != TNFilter::StatusRule::ByThreshold)
                    continue;
                const std::vector<double>& p = *slots[k];
                if (i < p.size() && p[i] > thr) {
                    if (status.size() > start)
                        status += ',';
                    status += slotNames[k];
                }
            }
        // No allele-specific filter rejected this allele, or it is symbolic and not judged by
        // them. One such allele is enough for the record to pass if no filter fails the whole
        // site.
        if (status.size() == start) {
            status += "SITE";
            anySite = true;
        }
    }
    double largest = 0;
    bool anyFails = false;
    for (size_t k : slotsByName) {
        const double strength = siteStrength(k, thr);
        siteStrengths[k] = strength;
        if (strength >= 0) {
            anyFails = true;
            largest = std::max(largest, strength);
        }
    }
    filterText.clear();
    if (!anyFails) {
        // FAIL covers records whose alleles are all rejected, but by different filters. With
        // threshold 0.5, x at 0.9, 0.1 and y at 0.1, 0.9 give "x|y"; neither fails both alleles,
        // so no name can stand in FILTER.
        filterText = anySite ? "PASS" : "FAIL";
        return;
    }
    // Weak reasons are named only when there is nothing stronger. Strengths 0.05 and 1.0 give a
    // cutoff of 0.1 and drop the first; 0.05 alone gives a cutoff of 0.05 and stays. At least one
    // name is thus left.
    const double b = std::min(0.1, largest);
    for (size_t k : slotsByName) {
        if (siteStrengths[k] < 0 || !(siteStrengths[k] >= b))
            continue;
        if (!filterText.empty())
            filterText += ';';
        filterText += slotNames[k];
    }
}

// Returns how strongly a filter fails the whole site, or -1 if it does not. A ByFirstProb filter
// answers with its first probability, while a ByThreshold filter must exceed the threshold for
// every allele it rated and then counts as 1.0.
inline double TNFilterAlgo::Engine::siteStrength(size_t k, double thr) const
{
    const std::vector<double>& p = *slots[k];
    if (p.empty())
        return -1;
    if (slotRules[k] == TNFilter::StatusRule::ByFirstProb)
        return p[0] > thr ? p[0] : -1;
    if (slotRules[k] != TNFilter::StatusRule::ByThreshold)
        return -1;
    for (double v : p)
        if (!(v > thr))
            return -1;
    return 1.0;
}

// The general form of statusByRules, used for the whole record as soon as one filter has its own
// rule: it asks each filter for its statuses. Sorted sets remove duplicate names and give the
// alphabetical order.
inline void TNFilterAlgo::Engine::statusByCalls(const std::vector<Allele>& alts, double thr)
{
    const size_t n = alts.size();
    std::vector<std::set<std::string>> alleleSets(n);
    std::map<std::string, double> site;
    for (const auto& [f, p] : outputs) {
        if (p.empty())
            continue;
        const std::vector<std::string> statuses = f->alleleStatus(p, thr);
        for (size_t i = 0; i < statuses.size() && i < n; ++i)
            alleleSets[i].insert(statuses[i]);
        for (const auto& [name, strength] : f->siteStatus(p, thr))
            site.insert({name, strength});
    }
    bool anySite = false;
    status.clear();
    for (size_t i = 0; i < n; ++i) {
        std::set<std::string>& s = alleleSets[i];
        // SITE means that no allele filter objects, so it gives way as soon as another filter
        // names a reason.
        if (s.count("SITE") && s.size() > 1)
            s.erase("SITE");
        std::string text;
        // An allele no allele-specific filter rated passes as far as they are concerned.
        if (VariantGetter::isSymbolic(alts[i]) || s.empty()) {
            text = "SITE";
        } else {
            for (const std::string& name : s) {
                if (!text.empty())
                    text += ',';
                text += name;
            }
        }
        if (text == "SITE")
            anySite = true;
        if (i)
            status += '|';
        status += text;
    }
    // With no site reason and no passing allele the record must not become PASS, so FAIL is
    // entered as a reason of its own and goes through the cutoff below like any other.
    if (site.empty() && !anySite)
        site.emplace("FAIL", 1.0);
    std::set<std::string> names;
    if (site.empty()) {
        names.insert("PASS");
    } else {
        double largest = 0;
        for (const auto& [name, strength] : site)
            largest = std::max(largest, strength);
        const double b = std::min(0.1, largest);
        for (const auto& [name, strength] : site)
            if (strength >= b)
                names.insert(name);
    }
    filterText.clear();
    for (const std::string& name : names) {
        if (!filterText.empty())
            filterText += ';';
        filterText += name;
    }
}
