#include "algo/onco/TNFilterAlgo.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <set>

#include "algo/OptionTable.h"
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

// Option codes: 1000 + the row's position in kOptions (the rows themselves are long-only).
enum {
    kEnableFilter = 1000,
    kDisableFilter,
    kVcf,
    kInputStats,
    kTumorSample,
    kNormalSample,
    kThresholdStrategy,
    kFScoreBeta,
    kMaxFpRate,
    kThreshold,
    kOutputStats,
    kDebugProb,
};

const Option kOptions[] = {
    {"enable_filter", 1, 0, nullptr},
    {"disable_filter", 1, 0, nullptr},
    {"vcf", 1, 'v', "Input vcf file"},
    {"input_stats", 1, 0, nullptr},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0,
     "Normal sample name. \nIf not set, normal artifact filter is disabled for tumor-only mode"},
    {"threshold_strategy", 1, 0,
     "Method to determine filtering threshold. \nOptions: f_score, precision, constant (default: f_score)"},
    {"f_score_beta", 1, 0, "Relative weight of recall to precision. \nFor 'f_score' strategy only (default: 1)"},
    {"max_fp_rate", 1, 0,
     "Maximum expected false positive rate. \nFor 'precision' strategy only (default: 0.05)"},
    {"threshold", 1, 0, "Threshold for 'constant' strategy only (default: 0.1)"},
    {"output_stats", 1, 0, nullptr},
    {"debug_prob", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char* const kDefaultFilters[] = {
    "base_qual", "fragment", "map_qual", "low_allele_frac", "position", "multiallelic", "clustered_events",
    "contamination", "weak_evidence", "haplotype", "duplicate", "strict_strand", "slippage", "n_ratio",
    "normal_artifact", "germline", "orientation", "panel_of_normals", "strand_bias"};

constexpr uint32_t kPieceSize = 1000000;
constexpr uint32_t kStepSize = 1000;
constexpr size_t kFormatRun = 500;  // records per formatting task
// What the write pass's pieces may hold in memory files before pieces go to temporary files instead.
constexpr size_t kMemoryPieceBytes = size_t(64) << 20;

double clampThreshold(double t)
{
    return std::min(std::max(t, 1e-10), 0.9999999999);
}

}  // namespace

struct TNFilterAlgo::Seeds {
    std::vector<std::unique_ptr<TNFilter>> filters;
    std::unique_ptr<SomaticClustering> clustering;
    std::unique_ptr<ThresholdSelector> selector;
};

// ---- engine ------------------------------------------------------------------------------------------------------

// The records a deferred engine keeps: their lines (copied), each step's record count, and per record the value
// count and values of each filter worked out before the fit that no pass changes, or the prepared numbers of
// each that splits its predict, in filter order; those prepared after the filters' finish, and the values of the
// filters that learn from the passes, apart (each pass works them out again). The last pass leaves the records
// alone (no values) to the write pass, which then reads the input no more for the steps they are of.
struct TNFilterAlgo::KeptRecords {
    struct Step {
        Locus first, second;
        uint32_t records;
    };
    std::string contig;  // the piece the records are of
    uint32_t start = 0, end = 0;
    std::vector<Step> steps;
    std::vector<VCFCache::Event> events;
    std::vector<uint32_t> lengths;
    std::vector<double> values;
    std::vector<uint32_t> lateLengths;
    std::vector<double> lateValues;
    std::vector<uint32_t> redoLengths;
    std::vector<double> redoValues;
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t blockUsed = 0, blockSize = 0;
    // Per step and one past the last: its first record (made for the write pass).
    std::vector<uint32_t> stepStarts;

    // The event with its line copied into the blocks (columns and offsets as they were).
    VCFCache::Event copy(const VCFCache::Event& ev)
    {
        const size_t length = ev.start[VCFCache::Event::END];
        if (blocks.empty() || blockUsed + length > blockSize) {
            blockSize = std::max<size_t>(length, 1 << 18);
            blocks.emplace_back(new char[blockSize]);
            blockUsed = 0;
        }
        char* line = blocks.back().get() + blockUsed;
        std::memcpy(line, ev.line, length);
        blockUsed += length;
        VCFCache::Event out = ev;
        out.line = line;
        return out;
    }

    // Drops what each pass works out again.
    void clearPassValues()
    {
        lateLengths = {};
        lateValues = {};
        redoLengths = {};
        redoValues = {};
    }

    // The records of the step [first, second) in events [from, from + count), and any := whether the step was
    // kept (a step whose records all start before it is kept with none): false when the step is not one the
    // piece was read in (the input is then read for it). A step that was not kept had no record.
    bool stepRecords(Locus first, Locus second, size_t& from, size_t& count, bool& any) const
    {
        if (first < start || first >= end || (first - start) % kStepSize ||
            second != std::min<uint64_t>(uint64_t(first) + kStepSize, end))
            return false;
        const auto it = std::lower_bound(steps.begin(), steps.end(), first,
                                         [](const Step& s, Locus x) { return s.first < x; });
        from = count = 0;
        any = it != steps.end() && it->first == first;
        if (any) {
            const size_t k = (size_t)(it - steps.begin());
            if (it->second != second)
                return false;
            from = stepStarts[k];
            count = stepStarts[k + 1] - stepStarts[k];
        }
        return true;
    }
};

class TNFilterAlgo::Engine : public Algo::Engine {
public:
    // A deferred learning engine first reads its piece while the clustering model is still being fitted: it keeps
    // the records and the values of the filters that do not read the model (prepare, through init and exec, or it
    // takes what the last pass kept: adoptKept), adds the values of the filters that learn from the passes
    // (prepareRedo) and the prepared numbers of the filters that wait for their own finish once that is done
    // (prepareAfterFinish), and learns from them once the model is fitted (learnDeferred). One that keeps (keep)
    // leaves its records and the values no pass changes to the next pass (takeKept).
    Engine(const AlgoContext& c, TNFilterAlgo& a, bool deferred = false, bool keep = false)
        : Algo::Engine(c, a), owner(a), outputPath(a.outputPath), header(&a.header), cache(new VCFCache(*a.inputCache)),
          filters(a.filters), tumorSample(a.tumorSample), contigs(a.contigs), selector(a.selector),
          clustering(a.clustering), categoryProb(3), debugProb(a.debugProb), learning(a.writer == nullptr),
          finalPass(a.learningPass == a.lastPass), preparing(deferred), keepRecords(keep && deferred),
          readsReference(std::any_of(a.filters.begin(), a.filters.end(),
                                     [](const TNFilter* f) { return f && f->readsReference(); }))
    {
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
        for (const TNFilter* f : filters) {
            const bool splits = f && !f->predictsBeforeFit() && f->splitsPredict();
            const bool learns = f && f->learnsFromPasses();
            early.push_back(f && f->predictsBeforeFit() && !learns);
            redo.push_back(f && f->predictsBeforeFit() && learns);
            split.push_back(splits && !f->preparesAfterFinish() && !learns);
            late.push_back(splits && (f->preparesAfterFinish() || learns));
        }
    }

    // The learning copies of the algo's filters, model and selector as they were when the stage began (copies of
    // its seeds: earlier pieces may be being folded into the masters meanwhile).
    void adopt()
    {
        const TNFilterAlgo::Seeds& from = *owner.seeds;
        for (size_t i = 0; i < filters.size(); ++i)
            filters[i] = from.filters[i] ? from.filters[i]->clone() : nullptr;
        clustering = new SomaticClustering(*from.clustering);
        selector = new ThresholdSelector(*from.selector);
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

    ~Engine() override
    {
        static TimerStats* learnTimer = getTimer("\"learn_filter\"");
        static TimerStats* predictTimer = getTimer("\"predict_filter\"");
        learnTime.mergeInto(*learnTimer);
        predictTime.mergeInto(*predictTimer);
        delete cache;
        if (writer)
            delete writer;
        if (learning && !preparing) {
            for (TNFilter* f : filters)
                delete f;
            delete clustering;
            delete selector;
        }
    }

    // Folds this learning piece into the algo's filters, model and selector, keeps its values and appends its
    // debug lines to text.
    void mergeInto(TNFilterAlgo& a, std::string& text)
    {
        for (size_t i = 0; i < filters.size(); ++i)
            if (filters[i])
                a.filters[i]->merge(*filters[i]);
        a.clustering->merge(*clustering);
        a.selector->merge(*selector, a.contigs);
        if (finalPass && !pieceContig.empty())
            a.lastPassValues.at(a.contigIndex.at(pieceContig)).append(std::move(recordValues));
        text += debugLines;
        debugLines = std::string();
    }

    // Drops what a finished learning piece no longer needs (its window of records).
    void releaseCache()
    {
        delete cache;
        cache = nullptr;
    }

    void init() override
    {
        Algo::Engine::init();
        pieceFetched = false;
        pieceBases.clear();
        cache->setContig(ctx->shard.contig);
        pieceContig = ctx->shard.contig ? ctx->shard.contig : "";
        shardStart = ctx->shard.start;
        shardEnd = ctx->shard.end;
        keptValues = nullptr;
        keptPiece = kNone;
        if (!learning) {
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
                const std::string base =
                    outputPath == "-" ? "stdout" + std::to_string((long)getpid()) : outputPath;
                tempPath = tempfile(base, 0);
            }
            writer->open(tempPath);
            writer->beginContig(ctx->shard.contig);
        }
    }

    void exec(Locus first, Locus second) override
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
            const Locus pos = ev->pos < 0 ? 0 : (Locus)ev->pos;
            if (pos < first)
                continue;
            // The learning passes read a record's fields where they stand in the line; only a written record
            // is filled whole.
            VariantGetter getter(*ev, *header, record, fields);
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

    // A deferred engine's learning, once the model it reads is fitted: the kept records in order, on the context
    // of the calling thread; the error that ended prepare, if any, where it arose.
    void learnDeferred(const AlgoContext& c)
    {
        ctx = &c;
        adopt();
        preparing = false;
        size_t next = 0;
        KeptCursor at{kept.values.data(), kept.lengths.data(), kept.lateValues.data(), kept.lateLengths.data(),
                      kept.redoValues.data(), kept.redoLengths.data()};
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
            kept.clearPassValues();
            if (finalPass) {
                kept.values = {};
                kept.lengths = {};
                kept.stepStarts.reserve(kept.steps.size() + 1);
                uint32_t records = 0;
                for (const TNFilterAlgo::KeptRecords::Step& step : kept.steps) {
                    kept.stepStarts.push_back(records);
                    records += step.records;
                }
                kept.stepStarts.push_back(records);
            }
        } else {
            kept = TNFilterAlgo::KeptRecords();
        }
        if (prepareError)
            std::rethrow_exception(prepareError);
    }

    // Takes the records and values the last pass kept for this piece (from, left empty); false, with nothing
    // taken, when they are of another piece: the piece is then read again.
    bool adoptKept(std::unique_ptr<TNFilterAlgo::KeptRecords>& from)
    {
        if (!preparing || !from || from->contig != pieceContig || from->start != shardStart || from->end != shardEnd)
            return false;
        kept = std::move(*from);
        from.reset();
        kept.clearPassValues();
        return true;
    }

    // The records and values this piece keeps for the next pass (none unless it keeps).
    std::unique_ptr<TNFilterAlgo::KeptRecords> takeKept()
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

    // The values of the filters that learn from the passes and are worked out before the fit, from the algo's
    // filters (finished after the last pass), for the records kept before the one prepare failed on; the records
    // from the first one they fail on are left to be rated whole.
    void prepareRedo()
    {
        if (!preparing || std::find(redo.begin(), redo.end(), true) == redo.end())
            return;
        const size_t count = kept.events.size() - (failedLast ? 1 : 0);
        size_t r = 0;
        for (const TNFilterAlgo::KeptRecords::Step& step : kept.steps) {
            if (r < count && step.records && !stepReference(step.first, step.second)) {
                redoFailedAt = r;  // learnDeferred meets the step again
                return;
            }
            for (uint32_t i = 0; i < step.records && r < count; ++i, ++r) {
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
                    kept.redoValues.resize(valueCount);
                    kept.redoLengths.resize(lengthCount);
                    redoFailedAt = r;
                    return;
                }
            }
        }
    }

    // The prepared numbers of the filters that wait for their own finish, for the records kept before the one
    // prepare failed on, from the algo's filters once their finish is done; the records from the first one they
    // fail on are left to be rated whole.
    void prepareAfterFinish()
    {
        if (std::find(late.begin(), late.end(), true) == late.end())
            return;
        const size_t count = kept.events.size() - (failedLast ? 1 : 0);
        for (size_t r = 0; r < count; ++r) {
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

    // The number of kept records whose lines may be formatted: none when prepare failed (the run ends).
    size_t formatCount() const { return prepareError || failedLast ? 0 : kept.events.size(); }

    // The fixed texts of the lines of kept records [begin, end) (TNFilterAlgo::FixedTexts), written over out. It
    // may run beside prepareAfterFinish and other runs of records: it has its own record.
    void formatFixed(TNFilterAlgo::FixedTexts& out, size_t begin, size_t end) const
    {
        out = TNFilterAlgo::FixedTexts();
        // The texts are about as long as the lines.
        size_t length = 0;
        for (size_t r = begin; r < end && r < formatCount(); ++r)
            length += kept.events[r].start[VCFCache::Event::END] + 16;
        out.text.reserve(length);
        VariantContext record;
        VariantGetter::Fields fields;
        std::string line, full;
        for (size_t r = begin; r < end && r < formatCount(); ++r) {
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
            size_t sites = 0;
            for (int k = 0; k < 6; ++k)
                sites = line.find('\t', sites) + 1;
            out.text.append(line, 0, sites);
            out.ends.push_back((uint32_t)(out.text.size() - start));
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
                size_t from = 0;
                for (int k = 0; k < 8 && from != std::string::npos; ++k)
                    from = full.find('\t', from ? from + 1 : 0);
                if (from != std::string::npos)
                    out.text.append(full, from, full.size() - 1 - from);
            }
            out.ends.push_back((uint32_t)(out.text.size() - start));
        }
        out.firstEnd.push_back(out.ends.size());
        out.done = true;
    }

    // Formats the runs of kept records not yet formatted (runs[c] holds records from c * kFormatRun).
    void formatRest(std::vector<TNFilterAlgo::FixedTexts>& runs) const
    {
        for (size_t c = 0; c < runs.size(); ++c)
            if (!runs[c].done)
                formatFixed(runs[c], c * kFormatRun, (c + 1) * kFormatRun);
    }

    // The line texts formatted for this last-pass piece, kept run by run with its values for the write pass when
    // every run is formatted and they hold the piece's records in order; the runs are let go.
    void keepFixedTexts(std::vector<TNFilterAlgo::FixedTexts>& runs)
    {
        const std::vector<Locus>& positions = recordValues.positions;
        size_t records = 0;
        bool same = true;
        for (size_t c = 0; c < runs.size() && same; ++c) {
            const std::vector<Locus>& p = runs[c].positions;
            same = runs[c].done && (c + 1 == runs.size() || p.size() == kFormatRun) &&
                   records + p.size() <= positions.size() &&
                   std::equal(p.begin(), p.end(), positions.begin() + (std::ptrdiff_t)records);
            records += p.size();
        }
        if (same && records == positions.size())
            recordValues.fixed = std::move(runs);
        runs.clear();
    }

    // Ends prepare with an error: learnDeferred raises it after learning from the records kept before it.
    void failPrepare(std::exception_ptr error)
    {
        if (!prepareError)
            prepareError = error;
        stopped = true;
    }

private:
    // The first kept record rated whole after the fit: the one a prepare failed on, or none.
    size_t wholeFrom() const
    {
        const size_t failed = failedLast ? kept.events.size() - 1 : kept.events.size();
        return std::min({failed, lateFailedAt, redoFailedAt});
    }

    // refBases := the reference of the step [first, second) and a margin; false when it cannot be read. When no
    // filter reads the reference it is left empty (the step's range within the contig is all that is checked).
    bool stepReference(Locus first, Locus second)
    {
        {
            static TimerStats* fetchTimer = getTimer("fetch_ref");
            ScopedTimer timer(fetchTimer, true);
            refStart = first < 5 ? 0 : first - 5;
            Locus fetchEnd = second + 100;
            if (ctx->contig && fetchEnd > ctx->contig->length)
                fetchEnd = ctx->contig->length;
            if (!readsReference && ctx->contig && ctx->shard.contig) {
                refBases.clear();
                refEnd = refStart;
                return fetchEnd > refStart;
            }
            // The piece's bases are fetched once, at its first step with records, and each step copies its window
            // from them; a step outside them, or a piece whose fetch came back short, fetches its own.
            if (!pieceFetched) {
                pieceFetched = true;
                pieceStart = refStart;
                Locus pieceEnd = std::max(ctx->shard.end, second) + 100;
                if (ctx->contig && pieceEnd > ctx->contig->length)
                    pieceEnd = ctx->contig->length;
                pieceBases.resize(pieceEnd > pieceStart ? pieceEnd - pieceStart : 0);
                const int n = pieceBases.empty() ? 0
                                                 : ctx->reference->fetch(ctx->shard.contig, pieceStart, pieceEnd,
                                                                         (char*)pieceBases.data());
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
            refBases.resize((size_t)n);
            refEnd = refStart + (Locus)n;
        }
        return true;
    }

    // events := the records the last learning pass kept for the write pass's step [first, second), and any :=
    // whether the learning read any record in it; false when the step is not one of the kept pieces' (its
    // records are then read from the input).
    bool keptStep(Locus first, Locus second, bool& any)
    {
        if (!keptLines)
            return false;
        using Piece = std::unique_ptr<TNFilterAlgo::KeptRecords>;
        const std::vector<Piece>& pieces = *keptLines;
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

    // Keeps the step's records (their lines copied), the values of the filters that do not read the model and the
    // prepared numbers of those that split their predict; a record that fails is kept last.
    void prepareStep(Locus first, Locus second)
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

public:
    Algo::Result* done() override
    {
        if (learning)
            return nullptr;
        auto* r = new TNFilterAlgo::Result();
        stats.addSlotSums();
        r->stats = std::move(stats);
        stats = FilteringStats();
        r->tempPath = tempPath;
        writer->endContig(*r);
        writer->close();
        return r;
    }

private:
    // Where a deferred engine's next record's kept values and their lengths start: those kept with the record,
    // those prepared after the filters' finish, those of the filters that learn from the passes.
    struct KeptCursor {
        const double* values;
        const uint32_t* lengths;
        const double* lateValues;
        const uint32_t* lateLengths;
        const double* redoValues;
        const uint32_t* redoLengths;
    };

    // Every filter's values for the record, combined per category and into errorProb. With kept values (at), the
    // filters that did not need the model take theirs from there, and those that split their predict their
    // prepared numbers; the cursor moves past the record's.
    void predictAll(const VariantGetter& getter, KeptCursor* at = nullptr)
    {
        makeSlots();
        for (size_t k = 0; k < filters.size(); ++k) {
            if (at && (early[k] || redo[k])) {
                const double*& values = early[k] ? at->values : at->redoValues;
                const uint32_t n = early[k] ? *at->lengths++ : *at->redoLengths++;
                if (slots[k])
                    slots[k]->assign(values, values + n);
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

    // Every filter keeps its entry, and the storage of its values, from record to record; an empty entry is
    // no opinion, which every reader of the entries passes over.
    void makeSlots()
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
        std::stable_sort(slotsByName.begin(), slotsByName.end(),
                         [this](size_t a, size_t b) { return slotNames[a] < slotNames[b]; });
        siteStrengths.assign(slots.size(), -1);
    }

    // The filters' values of n alleles combined per category and into errorProb. Each category takes the largest
    // value, which does not depend on the order the filters are visited in: they are visited in filter order.
    void combine(size_t n)
    {
        errorProb.assign(n, 0.0);
        for (std::vector<double>& c : categoryProb)
            c.assign(n, 0.0);
        for (size_t k = 0; k < slots.size(); ++k) {
            if (!slots[k])
                continue;
            const std::vector<double>& p = *slots[k];
            std::vector<double>& c = categoryProb[slotCategories[k]];
            for (size_t i = 0; i < p.size() && i < n; ++i)
                if (p[i] > c[i])
                    c[i] = p[i];
        }
        for (size_t i = 0; i < n; ++i)
            errorProb[i] = 1 - (1 - categoryProb[0][i]) * (1 - categoryProb[1][i]) * (1 - categoryProb[2][i]);
    }

    void learnRecord(const VariantGetter& getter)
    {
        predictAll(getter);
        learnFromOutputs(getter);
    }

    // The learning that follows predictAll: the debug lines, then the threshold's probabilities (last pass) or
    // the filters' and the model's data.
    void learnFromOutputs(const VariantGetter& getter)
    {
        const size_t n = getter.alts().size();
        if (debugProb) {
            char buffer[64];
            for (size_t i = 0; i < n; ++i) {
                debugLines += getter.contig();
                snprintf(buffer, sizeof buffer, ",%u", (unsigned)getter.pos());
                debugLines += buffer;
                for (TNFilter* f : filters) {
                    double v = 0;
                    auto it = f ? outputs.find(f) : outputs.end();
                    if (it != outputs.end() && i < it->second.size())
                        v = it->second[i];
                    snprintf(buffer, sizeof buffer, ",%.10f", v);
                    debugLines += buffer;
                }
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

    // The record's values for the write pass, after those of the piece's earlier records.
    void keepValues(const VariantGetter& getter)
    {
        TNFilterAlgo::RecordValues& r = recordValues;
        r.positions.push_back(recordPos);
        r.altCounts.push_back((uint32_t)getter.alts().size());
        r.lineLengths.push_back(lineLength);
        r.firstValue.push_back(r.values.size());
        for (const std::vector<double>* slot : slots) {
            const size_t n = slot ? slot->size() : 0;
            if (n > UINT16_MAX)
                r.complete = false;
            r.lengths.push_back((uint16_t)n);
            if (slot)
                r.values.insert(r.values.end(), slot->begin(), slot->end());
        }
    }

    // The values the last learning pass kept for the record (the filters and the model are as they were then);
    // false, with nothing changed, when none were kept for it.
    bool takeValues(const VariantGetter& getter, Locus pos)
    {
        if (!keptValues)
            return false;
        const std::vector<TNFilterAlgo::RecordValues>& pieces = keptValues->pieces;
        // Records at one position follow each other in both passes, in one piece: the next one's values follow.
        if (keptPiece < pieces.size() && keptCursorPos == pos) {
            ++keptCursor;
        } else {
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
        keptCursorPos = pos;
        if (keptPiece >= pieces.size())
            return false;
        const TNFilterAlgo::RecordValues& r = pieces[keptPiece];
        const size_t i = keptCursor, n = getter.alts().size();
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
                slots[k]->assign(v, v + length[k]);
            v += length[k];
        }
        combine(n);
        return true;
    }

    // The line of a record whose fixed texts are record i of fixed: those texts with FILTER (filterText) and
    // the INFO entries the filters and the status add, each in its place; false, with nothing written, when an
    // added entry is one the line has (the record then adds to its values).
    bool fixedLine(const VariantGetter& getter, const TNFilterAlgo::FixedTexts& fixed, size_t i,
                   const std::string& status, double thr)
    {
        added.clear();
        for (const auto& [f, p] : outputs)
            f->annotateLine(getter, added, p, thr);
        if (!getter.alts().empty())
            added.add("AS_FilterStatus", status);
        const char* text = fixed.text.data() + fixed.starts[i];
        const uint32_t* ends = fixed.ends.data() + fixed.firstEnd[i];
        const size_t count = fixed.firstEnd[i + 1] - fixed.firstEnd[i];  // sites, each entry, samples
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
        if (first)
            line += '.';
        line.append(text + ends[count - 2], ends[count - 1] - ends[count - 2]);
        line += '\n';
        return true;
    }

    void predictRecord(const VariantGetter& getter, Locus pos)
    {
        const TNFilterAlgo::FixedTexts* fixed = nullptr;
        const bool taken = takeValues(getter, pos);
        if (taken) {
            const std::vector<TNFilterAlgo::FixedTexts>& runs = keptValues->pieces[keptPiece].fixed;
            const size_t c = keptCursor / kFormatRun;
            fixedIndex = keptCursor % kFormatRun;
            if (c < runs.size() && fixedIndex < runs[c].positions.size() &&
                runs[c].positions[fixedIndex] == pos && runs[c].lineLengths[fixedIndex] == lineLength)
                fixed = &runs[c];
        } else {
            predictAll(getter);
        }
        const double thr = clampThreshold(selector->threshold);

        const std::vector<Allele>& alts = getter.alts();
        const size_t n = alts.size();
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
            for (size_t at = 0; at < filterText.size();) {
                const size_t end = std::min(filterText.find(';', at), filterText.size());
                record.filters.insert(filterText.substr(at, end - at));
                at = end + 1;
            }
            // The sites columns and INFO as the record writes them, then the sample columns of the line when
            // they would be written unchanged: the same text as writing the whole record.
            line.clear();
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
        writer->addIndexEntry((uint32_t)pos, (uint32_t)(record.end < (int32_t)pos ? pos : record.end));
        stats.record(errorProb, slots, slotNames, thr);
    }

    // The record's AS_FilterStatus value (status) and FILTER text (filterText, names in name order joined by ';')
    // from the filters' values by their status rules, as their alleleStatus and siteStatus calls give them: an
    // allele lists the filters it fails in name order, or is SITE when it fails none (or is symbolic); the site
    // takes each failing filter's strength, and FILTER the names whose strength is at least min(0.1, largest),
    // PASS when none fails, FAIL when none fails and no allele is SITE.
    void statusByRules(const std::vector<Allele>& alts, double thr)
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
            filterText = anySite ? "PASS" : "FAIL";
            return;
        }
        const double b = std::min(0.1, largest);
        for (size_t k : slotsByName) {
            if (siteStrengths[k] < 0 || !(siteStrengths[k] >= b))
                continue;
            if (!filterText.empty())
                filterText += ';';
            filterText += slotNames[k];
        }
    }

    // Filter k's site strength by its rule (what its siteStatus holds), or -1 when it gives none.
    double siteStrength(size_t k, double thr) const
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

    // statusByRules's results from the filters' alleleStatus and siteStatus calls.
    void statusByCalls(const std::vector<Allele>& alts, double thr)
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

    TNFilterAlgo& owner;
    // This engine's share of a per-record timer: one record in a hundred is timed (a clock read per record would
    // cost as much as the record), as the sampled ScopedTimer picks them; the others are only counted, in a
    // plain counter (an atomic one per record costs a share of the record too), added in at the end.
    struct RecordTimer {
        TimerStats stats;
        uint32_t untimed = 0;
        uint32_t countdown = 0;
        // The record to time this record with, or null when it is only counted.
        TimerStats* next()
        {
            if (countdown) {
                --countdown;
                ++untimed;
                return nullptr;
            }
            countdown = 99;
            return &stats;
        }
        void mergeInto(TimerStats& into)
        {
            stats.untimed += untimed;
            untimed = 0;
            into.merge(stats);
        }
    };
    RecordTimer learnTime, predictTime;
    std::string outputPath;
    std::string tempPath;
    VCFHeader* header;
    VCFCache* cache;
    VCFWriter* writer = nullptr;
    std::vector<TNFilter*> filters;
    std::string tumorSample;
    std::vector<Contig> contigs;
    Locus refStart = 0, refEnd = 0;
    std::vector<unsigned char> refBases;
    bool pieceFetched = false;  // this piece's bases are fetched (pieceBases empty when the fetch failed)
    Locus pieceStart = 0;
    std::vector<unsigned char> pieceBases;
    ThresholdSelector* selector;
    FilteringStats stats;
    SomaticClustering* clustering;
    std::map<TNFilter*, std::vector<double>> outputs;
    std::vector<double> errorProb;
    std::vector<std::vector<double>> categoryProb;
    bool debugProb;
    bool learning;
    bool finalPass;  // a learning engine of the last pass
    bool preparing;  // a deferred engine that has not yet taken its learning copies
    bool keepRecords;  // a deferred engine whose records and values the next pass takes
    bool readsReference;  // some filter reads the reference (else refBases stays empty)
    bool stopped = false;  // prepare met an error (prepareError) and keeps nothing more
    std::exception_ptr prepareError;
    std::vector<bool> early;  // per filter: its values are worked out before the fit (a deferred engine)
    std::vector<bool> split;  // per filter: its prepared numbers are worked out before the fit
    std::vector<bool> late;   // per filter: its prepared numbers are worked out after its own finish
    std::vector<bool> redo;   // per filter: its values are worked out before the fit, again in each pass
    bool failedLast = false;  // the last kept record is the one prepare failed on
    size_t lateFailedAt = (size_t)-1;  // the first kept record prepareAfterFinish failed on
    size_t redoFailedAt = (size_t)-1;  // the first kept record prepareRedo failed on
    std::vector<std::vector<double>*> slots;  // per filter: its entry of outputs (null for a missing filter)
    std::vector<unsigned> slotCategories;     // per filter: its category (0 for a missing filter)
    std::vector<std::string> slotNames;       // per filter: its name (empty for a missing filter)
    std::vector<TNFilter::StatusRule> slotRules;  // per filter: its status rule
    std::vector<size_t> slotsByName;          // the filters present, in name order
    std::vector<double> siteStrengths;        // per filter: the record's site strength (-1: none)
    bool anyOtherRule = false;                // a filter's statuses are known only from its calls
    std::vector<double> scratch;
    TNFilterAlgo::KeptRecords kept;
    static constexpr size_t kNone = (size_t)-1;
    std::string pieceContig;
    uint32_t shardStart = 0, shardEnd = 0;  // the piece's range (the context is the thread's, rebound per task)
    uint32_t lineLength = 0;  // the line length and position of the record being rated
    Locus recordPos = 0;
    TNFilterAlgo::RecordValues recordValues;  // a last-pass learning piece's values for the write pass
    TNFilterAlgo::ContigValues* keptValues = nullptr;  // the write pass's for the shard's contig
    // The records the last learning pass kept for the write pass's contig, and the piece of them last used.
    const std::vector<std::unique_ptr<TNFilterAlgo::KeptRecords>>* keptLines = nullptr;
    size_t keptLinesPiece = kNone;
    size_t keptPiece = kNone, keptCursor = 0;  // the piece and index given to the last record rated from them
    size_t fixedIndex = 0;                     // that record's index in its run of fixed texts
    Locus keptCursorPos = 0;
    std::string debugLines;
    std::vector<const VCFCache::Event*> events;
    VariantContext record;
    VariantGetter::Fields fields;
    std::string line;
    const std::vector<std::string> noSamples;
    TNLineInfo added;        // the INFO entries the write pass adds to a line of fixed texts
    std::string status;      // the AS_FilterStatus value of the record being written
    std::string filterText;  // its FILTER values, in name order joined by ';'
};

// ---- algo --------------------------------------------------------------------------------------------------------

TNFilterAlgo::TNFilterAlgo(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0])
{
    const std::string commandLine = commandLineValue(c.command_line, argc, argv);
    std::set<std::string> enabled(std::begin(kDefaultFilters), std::end(kDefaultFilters));
    std::map<std::string, TNFilterBuilder*>& registry = tnFilterRegistry();

    if (c.mode == AlgoContext::kHelp) {
        modes |= 1u << 31;
        printUsage();
        return;
    }

    OptionTable table(kOptions);
    // Filter option rows follow the algo's own; an option declared by two filters goes to the later one.
    std::vector<std::string> optionOwner(table.size());
    std::map<std::string, std::map<std::string, std::string>> filterOptions;
    std::map<std::string, std::string> ownerOf;
    for (const auto& [fname, builder] : registry)
        for (const Option* o = builder->options; o && o->name; ++o)
            ownerOf[o->name] = fname;
    for (const auto& [fname, builder] : registry)
        for (const Option* o = builder->options; o && o->name; ++o) {
            table.addOption(Option{o->name, o->has_arg, 0, o->help});
            optionOwner.push_back(ownerOf[o->name]);
        }

    bool vcfGiven = false;
    int index = 0;
    const int ownRows = (int)(sizeof kOptions / sizeof kOptions[0]) - 1;
    for (int opt; (opt = table.next(argc, argv, &index)) != -1;) {
        const std::string value = optarg ? optarg : "";
        if (opt == 0 && index >= 0 && index < ownRows)
            opt = 1000 + index;
        switch (opt) {
            case 'v':
            case kVcf:
                inputPath = value;
                vcfGiven = true;
                break;
            case kEnableFilter:
            case kDisableFilter: {
                size_t from = 0;
                while (true) {
                    const size_t comma = value.find(',', from);
                    const std::string piece = value.substr(from, comma == std::string::npos ? comma : comma - from);
                    if (!registry.count(piece))
                        throw InvalidArgument(name + ": unknown filter " + piece);
                    if (opt == kEnableFilter)
                        enabled.insert(piece);
                    else
                        enabled.erase(piece);
                    if (comma == std::string::npos)
                        break;
                    from = comma + 1;
                }
                break;
            }
            case kInputStats: inputStatsPath = value; break;
            case kTumorSample: tumorSample = value; break;
            case kNormalSample: normalSample = value; break;
            case kThresholdStrategy: {
                std::string lower = value;
                for (char& ch : lower)
                    ch = (char)tolower((unsigned char)ch);
                if (lower == "f_score")
                    thresholdStrategy = 1;
                else if (lower == "precision")
                    thresholdStrategy = 2;
                else if (lower == "constant")
                    thresholdStrategy = 0;
                else
                    throw InvalidArgument(name + ": unknown threshold strategy (f_score, precision, or constant).");
                break;
            }
            case kFScoreBeta: {
                try {
                    fScoreBeta = std::stod(value);
                } catch (const std::logic_error&) {
                    throw InvalidArgument(
                        formatError("%s: Invalid %s value %s.\n", name.c_str(), "f_score_beta", value.c_str()));
                }
                if (fScoreBeta < 0)
                    throw InvalidArgument(name + ": fscore_beta has to be non-negative.");
                break;
            }
            case kMaxFpRate: maxFpRate = OptionTable::parseDouble(name.c_str(), "max_fp_rate", value.c_str(), 0, 1); break;
            case kThreshold:
                constantThreshold = OptionTable::parseDouble(name.c_str(), "threshold", value.c_str(), 0, 1);
                break;
            case kOutputStats: outputStatsPath = value; break;
            case kDebugProb: debugProb = strtol(value.c_str(), nullptr, 10) != 0; break;
            case 0: {
                if (index < 0 || (size_t)index >= optionOwner.size() || optionOwner[index].empty())
                    throw InvalidArgument(name + ": unknown option");
                // The first value given for a filter option stays.
                filterOptions[optionOwner[index]].emplace(table.entry(index).name, value);
                break;
            }
            default: throw InvalidArgument(name + ": unknown option");
        }
    }
    const int positional = argc - optind;
    if (positional < 1)
        throw InvalidArgument(name + ": missing output file");
    if (positional > 2 || (positional == 2 && vcfGiven))
        throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    if (positional == 2)
        inputPath = argv[optind + 1];

    if (!c.reference)
        throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    if (tumorSample.empty())
        throw InvalidArgument(name + ": Missing tumor sample name");
    if (inputPath.empty())
        throw InvalidArgument(name + ": Missing input VCF");

    inputCache = new VCFCache(inputPath);
    inputCache->readHeader(header);
    ContigMap names;
    c.reference->getContigs(contigs, names);
    for (size_t i = 0; i < contigs.size(); ++i)
        contigIndex[contigs[i].name ? contigs[i].name : ""] = i;
    if (!inputCache->compareContigs(header, contigs, names, true))
        throw InvalidArgument("contigs in input vcf " + inputPath + " are not compatible with the reference");
    if (std::find(header.samples.begin(), header.samples.end(), tumorSample) == header.samples.end())
        throw InvalidArgument("Tumor sample " + tumorSample + " does not exist in the input vcf " + inputPath);
    if (!normalSample.empty() &&
        std::find(header.samples.begin(), header.samples.end(), normalSample) == header.samples.end())
        throw InvalidArgument("Normal sample " + normalSample + " does not exist in the input vcf " + inputPath);
    addCommandLineItem(header, name, commandLine);

    if (inputStatsPath.empty())
        inputStatsPath = inputPath + ".stats";
    inputStats = readCallerStats(name, inputStatsPath);
    auto it = inputStats.find("callable");
    if (it == inputStats.end())
        throw InvalidArgument(name + ": Callable statistic is not found in stats file " + inputStatsPath);
    try {
        callable = std::stod(it->second);
    } catch (const std::logic_error&) {
        throw InvalidArgument(formatError("%s: Invalid %s value %s.\n", name.c_str(), "callable", it->second.c_str()));
    }

    clustering = new SomaticClustering(callable);
    selector = new ThresholdSelector(thresholdStrategy, fScoreBeta, maxFpRate, constantThreshold);
    const TNFilterContext context{tumorSample, normalSample, clustering};
    for (const std::string& fname : enabled) {
        const auto& opts = filterOptions[fname];
        for (const char* key : {"orientation_priors", "tumor_segments", "contamination"})
            if (opts.count(key))
                filterInputs.push_back(opts.at(key));
        filters.push_back(registry.at(fname)->create(opts, context, fname));
    }
    if (outputStatsPath.empty())
        outputStatsPath = outputPath + ".stats";
}

TNFilterAlgo::~TNFilterAlgo()
{
    for (TNFilter* f : filters)
        delete f;
    delete inputCache;
    delete writer;
    delete clustering;
    delete selector;
}

void TNFilterAlgo::printUsage()
{
    fprintf(stderr,
            "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s -v input.vcf[.gz] "
            "[algo_options] output.vcf[.gz]\n\n",
            name.c_str(), name.c_str());
    OptionTable table(kOptions);
    table.usage(stderr, "Options for %s:\n", name.c_str());
    fprintf(stderr, "\nAvailable filters:\n");
    for (const auto& [fname, builder] : tnFilterRegistry()) {
        fprintf(stderr, "  %-22s%s\n", fname.c_str(), builder->title);
        if (builder->options && builder->options->name) {
            OptionTable rows(builder->options);
            rows.usage(stderr, nullptr);
        }
    }
}

void TNFilterAlgo::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const
{
    outputs.push_back(outputPath);
    outputs.push_back(outputStatsPath);
    inputs.push_back(inputPath);
    inputs.push_back(inputStatsPath);
    inputs.insert(inputs.end(), filterInputs.begin(), filterInputs.end());
}

void TNFilterAlgo::ContigValues::startWriting()
{
    claims.clear();
    for (size_t p = 0; p < pieces.size(); ++p) {
        claims.emplace_back(new std::atomic<bool>[pieces[p].positions.size()]);
        for (size_t i = 0; i < pieces[p].positions.size(); ++i)
            claims.back()[i].store(false, std::memory_order_relaxed);
    }
}

bool TNFilterAlgo::ContigValues::claim(size_t piece, size_t record)
{
    return piece < claims.size() && !claims[piece][record].exchange(true);
}

void TNFilterAlgo::ContigValues::append(RecordValues&& piece)
{
    if (piece.positions.empty() || !usable)
        return;
    // A piece that overlaps the last one (its records would be kept twice) or lost a record leaves the contig to
    // be rated again.
    if (!piece.complete || (!pieces.empty() && piece.positions.front() <= pieces.back().positions.back())) {
        usable = false;
        pieces.clear();
        return;
    }
    pieces.push_back(std::move(piece));
}

void TNFilterAlgo::keepForWriting(std::vector<std::unique_ptr<KeptRecords>>& pieces)
{
    writeRecords.clear();
    writeRecords.resize(contigs.size());
    for (std::unique_ptr<KeptRecords>& p : pieces) {
        if (!p)
            continue;
        const auto it = contigIndex.find(p->contig);
        if (it != contigIndex.end())
            writeRecords[it->second].push_back(std::move(p));
    }
    pieces.clear();
    // Pieces that overlap (an interval list's regions may) leave their contig to be read again.
    for (std::vector<std::unique_ptr<KeptRecords>>& list : writeRecords) {
        std::stable_sort(list.begin(), list.end(), [](const std::unique_ptr<KeptRecords>& a,
                                                      const std::unique_ptr<KeptRecords>& b) {
            return a->start < b->start;
        });
        for (size_t i = 1; i < list.size(); ++i)
            if (list[i]->start < list[i - 1]->end) {
                list.clear();
                break;
            }
    }
}

std::unique_ptr<TNFilterAlgo::Seeds> TNFilterAlgo::makeSeeds() const
{
    auto out = std::make_unique<Seeds>();
    for (const TNFilter* f : filters)
        out->filters.emplace_back(f ? f->clone() : nullptr);
    out->clustering = std::make_unique<SomaticClustering>(*clustering);
    out->selector = std::make_unique<ThresholdSelector>(*selector);
    out->selector->clear();
    return out;
}

void TNFilterAlgo::runLearningPass(unsigned pass)
{
    static TimerStats* passTimers[] = {getTimer("learn_pass0"), getTimer("learn_pass1"), getTimer("learn_pass2")};
    ScopedTimer passTimer(passTimers[std::min(pass, 2u)]);
    learningPass = pass;
    const int threads = std::max(1, ctx->coop ? ctx->coop->thread_count() : 1);
    // After the first pass the model learned from the last pass is fitted on the pool, and the filters rated
    // after the fit finish their learning, while the pieces are read and the other filters rate their records
    // (the fit's own tasks, submitted from a pool task, come before these); the rest of each record's learning
    // follows the fit. One thread has nothing to overlap: it fits first and reads each record once. The filters
    // rated before the fit finish the last pass's learning first, beside the fit, before the pieces are read.
    const bool deferred = fitPending && threads > 1;
    std::future<void> finished, fitted;
    std::atomic<bool> fitDone{false};
    if (fitPending) {
        fitPending = false;
        auto finishBefore = [this]() {
            static TimerStats* finishTimer = getTimer("learn_finish");
            ScopedTimer finish(finishTimer);
            for (TNFilter* f : filters)
                if (f->predictsBeforeFit())
                    f->finishLearning();
        };
        auto finishRest = [this]() {
            static TimerStats* finishTimer = getTimer("learn_finish");
            ScopedTimer finish(finishTimer);
            for (TNFilter* f : filters)
                if (!f->predictsBeforeFit())
                    f->finishLearning();
        };
        auto fit = [this, &fitDone]() {
            static TimerStats* fitTimer = getTimer("learn_fit");
            ScopedTimer fitting(fitTimer);
            struct Done {
                std::atomic<bool>& done;
                ~Done() { done = true; }
            } done{fitDone};
            clustering->fit(contigs, ctx->coop);
        };
        if (deferred) {
            finished = thread_coop::submit(ctx->coop, finishRest);
            fitted = thread_coop::submit(ctx->coop, fit);
            finishBefore();
        } else {
            finishBefore();
            finishRest();
            fit();
            selector->clear();
        }
    }
    // Work items: the interval list's regions per contig, or every contig whole; each cut into 1 Mb pieces.
    std::vector<Shard> pieces;
    auto addItem = [&](size_t contig, uint32_t from, uint32_t to, int32_t group) {
        int32_t number = 0;
        for (uint32_t s = from; s < to; s = s + kPieceSize < s ? to : s + kPieceSize) {
            Shard shard;
            shard.contig = contigs[contig].name;
            shard.start = s;
            shard.end = to - s > kPieceSize ? s + kPieceSize : to;
            shard.group = group;
            shard.index = number++;
            pieces.push_back(shard);
        }
    };
    int32_t group = 0;
    if (ctx->intervals) {
        RegionMap map;
        ctx->intervals->toMap(map);
        for (size_t k = 0; k < contigs.size(); ++k) {
            auto it = map.find(contigs[k].name ? contigs[k].name : "");
            if (it == map.end())
                continue;
            for (const RegionSpec& r : it->second) {
                const uint32_t to = std::min<uint32_t>(r.end, contigs[k].length);
                if (r.start < to)
                    addItem(k, r.start, to, group);
                ++group;
            }
        }
    } else {
        for (size_t k = 0; k < contigs.size(); ++k)
            addItem(k, 0, contigs[k].length, group++);
    }

    // One context and reference handle per pool thread; a task uses those of the thread that runs it.
    std::vector<std::unique_ptr<FAHandle>> references;
    std::vector<AlgoContext> contexts(threads, *ctx);
    for (int t = 0; t < threads; ++t) {
        references.emplace_back(new FAHandle(*ctx->reference));
        contexts[t].reference = references.back().get();
    }
    if (pass == lastPass) {
        lastPassValues.clear();
        lastPassValues.resize(contigs.size());
    }
    // Waits for every task; the first failure in submission order, or null.
    auto waitAll = [this](std::vector<std::future<void>>& futures) {
        return thread_coop::wait_each(ctx->coop, futures);
    };
    // A task beside a fit runs the fit's queued tasks (they come from deeper in the pool than the task itself)
    // before each of its steps: the fit's parallel parts then find threads at once, not when a piece is read.
    auto serveFit = [this]() {
        while (thread_coop::run_one(ctx->coop)) {
        }
    };
    auto bind = [this, &pieces, &contexts](size_t k) -> AlgoContext& {
        const int t = std::max(0, thread_coop::thread_index());
        AlgoContext& c = contexts[(size_t)t % contexts.size()];
        c.shard = pieces[k];
        c.contig = &contigs[contigIndex.at(pieces[k].contig)];
        return c;
    };
    std::vector<std::unique_ptr<Engine>> engines(pieces.size());
    std::vector<std::future<void>> futures;
    futures.reserve(pieces.size());
    std::vector<std::unique_ptr<KeptRecords>> nextKept;
    std::string debugText;
    // The pieces are folded into the masters in piece order, whatever thread learned them: each once it and those
    // before it have ended, while the later ones still run (their engines copy the stage's seeds, not the
    // masters), its debug lines after those before it (printed once every piece is in). A folded piece's engine,
    // many small allocations, is let go on the pool. Every task of the stage is waited for; the first failure in
    // piece order is returned, and nothing is folded from its piece on.
    auto foldInOrder = [&](std::vector<std::future<void>>& stage) {
        static TimerStats* mergeTimer = getTimer("learn_merge");
        std::exception_ptr failure;
        std::vector<std::future<void>> releases;
        releases.reserve(stage.size());
        for (size_t k = 0; k < stage.size(); ++k) {
            thread_coop::run(ctx->coop, 0);
            try {
                stage[k].get();
                if (failure)
                    continue;
                ScopedTimer merging(mergeTimer);
                if (!nextKept.empty())
                    nextKept[k] = engines[k]->takeKept();
                engines[k]->mergeInto(*this, debugText);
                releases.push_back(thread_coop::submit(ctx->coop, [k, &engines]() { engines[k].reset(); }));
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
        }
        stage.clear();
        const std::exception_ptr released = waitAll(releases);
        return failure ? failure : released;
    };
    // A deferred pass but the last keeps its pieces' records and the values no pass changes for the next, which
    // then reads the input no more; the last keeps the records for the write pass. (The first pass reads beside
    // no fit: it keeps nothing, which would lengthen it.)
    const bool keep = deferred;
    if (!deferred)
        keptRecords.clear();
    if (deferred && fixedTexts.size() != pieces.size())
        fixedTexts.assign(pieces.size(), {});
    if (keep)
        nextKept.resize(pieces.size());
    if (!deferred)
        seeds = makeSeeds();
    for (size_t k = 0; k < pieces.size(); ++k) {
        futures.push_back(thread_coop::submit(ctx->coop, [k, deferred, keep, &pieces, &engines, &bind, &serveFit,
                                                          this]() {
            AlgoContext& c = bind(k);
            engines[k].reset(new Engine(c, *this, deferred, keep));
            Engine& engine = *engines[k];
            try {
                engine.init();
                if (!deferred || k >= keptRecords.size() || !engine.adoptKept(keptRecords[k]))
                    for (uint32_t s = pieces[k].start; s < pieces[k].end; s += kStepSize) {
                        if (deferred)
                            serveFit();
                        engine.exec(s, std::min(pieces[k].end, s + kStepSize));
                    }
                engine.prepareRedo();
            } catch (...) {
                if (!deferred)
                    throw;
                engine.failPrepare(std::current_exception());
            }
            if (!deferred)
                engine.done();
            engine.releaseCache();
        }));
    }
    // A pass that is not deferred learns in its pieces' tasks: they are folded in as they end.
    std::exception_ptr failure = deferred ? waitAll(futures) : foldInOrder(futures);
    if (fitted.valid()) {
        // A failed fit (or filter) ends the run before anything learned after it. Once the filters have finished,
        // those that wait for their own finish prepare the pieces' records beside the rest of the fit.
        std::exception_ptr fitFailure;
        std::vector<std::pair<size_t, size_t>> unformatted;  // piece, run
        std::atomic<size_t> nextRun{0};
        for (std::future<void>* f : {&finished, &fitted}) {
            thread_coop::run(ctx->coop, 0);
            try {
                f->get();
            } catch (...) {
                if (!fitFailure)
                    fitFailure = std::current_exception();
            }
            if (f != &finished || fitFailure || failure)
                continue;
            for (size_t k = 0; k < pieces.size(); ++k)
                futures.push_back(
                    thread_coop::submit(ctx->coop, [k, &engines]() { engines[k]->prepareAfterFinish(); }));
            // The threads the fit leaves idle format the fixed texts of the write pass's lines, a run of records
            // at a time while it runs (the runs left are formatted by the last pass). One thread besides the
            // fit's own is left for the fit's tasks.
            for (size_t k = 0; k < pieces.size(); ++k) {
                std::vector<FixedTexts>& runs = fixedTexts[k];
                const size_t count = (engines[k]->formatCount() + kFormatRun - 1) / kFormatRun;
                if (runs.size() != count)
                    runs.assign(count, FixedTexts());
                for (size_t c = 0; c < runs.size(); ++c)
                    if (!runs[c].done)
                        unformatted.emplace_back(k, c);
            }
            for (int w = 0; w < std::max(1, threads - 2); ++w)
                futures.push_back(thread_coop::submit(ctx->coop, [this, &engines, &unformatted, &nextRun, &fitDone,
                                                                  &serveFit]() {
                    for (size_t i; !fitDone && (i = nextRun++) < unformatted.size();) {
                        serveFit();
                        const auto [k, c] = unformatted[i];
                        engines[k]->formatFixed(fixedTexts[k][c], c * kFormatRun, (c + 1) * kFormatRun);
                    }
                }));
        }
        const std::exception_ptr prepareFailure = waitAll(futures);
        if (fitFailure)
            std::rethrow_exception(fitFailure);
        if (prepareFailure)
            std::rethrow_exception(prepareFailure);
        selector->clear();
    }
    if (failure)
        std::rethrow_exception(failure);
    if (deferred) {
        // The last pass formats the pieces no fit left time for, so that the write pass writes every line from
        // its fixed texts.
        const bool last = pass == lastPass;
        seeds = makeSeeds();
        for (size_t k = 0; k < pieces.size(); ++k)
            futures.push_back(thread_coop::submit(ctx->coop, [this, k, last, &engines, &bind]() {
                if (last)
                    engines[k]->formatRest(fixedTexts[k]);
                engines[k]->learnDeferred(bind(k));
                engines[k]->done();
                if (last)
                    engines[k]->keepFixedTexts(fixedTexts[k]);
            }));
        if ((failure = foldInOrder(futures)))
            std::rethrow_exception(failure);
    }
    seeds.reset();
    if (pass < lastPass) {
        keptRecords = std::move(nextKept);
    } else {
        keptRecords.clear();
        keepForWriting(nextKept);
    }
    if (pass == lastPass)
        fixedTexts.clear();
    fwrite(debugText.data(), 1, debugText.size(), stdout);
    debugText = std::string();
    fflush(stdout);
    passTimer.stop();
    if (pass < lastPass) {
        // Every filter finishes this pass's learning as the next pass begins (beside its fit).
        fitPending = true;
    } else {
        selector->chooseThreshold(contigs, ctx->coop);
    }
}

void TNFilterAlgo::init()
{
    Algo::init();
    if (ctx->mode == AlgoContext::kHelp)
        return;
    for (unsigned pass = 0; pass <= lastPass; ++pass)
        runLearningPass(pass);
    for (ContigValues& values : lastPassValues)
        values.startWriting();
    // What the learning freed is given back on one pool thread while the write pass starts on the others (one
    // thread has nothing to overlap it with: the driver gives it back after the walk).
    if (ctx->coop && ctx->coop->thread_count() > 1)
        heapReleased = thread_coop::submit(ctx->coop, [] { releaseFreeHeapPages(); });

    header.addItem("FILTER", "PASS", "Description", "\"Site contains at least one allele that passes filters\"",
                   (const char*)nullptr);
    header.addItem("FILTER", "FAIL", "Description",
                   "\"Fail the site if all alleles fail but for different reasons.\"", (const char*)nullptr);
    // Number ".": an allele's status joins several filter names with ',', which a Number 1 value may not hold.
    header.addInfo("AS_FilterStatus", ".", "String",
                   "\"Filter status for each allele, as assessed by ApplyRecalibration. Note that the VCF filter "
                   "field will reflect the most lenient/sensitive status across all alleles.\"");
    for (TNFilter* f : filters)
        f->addHeaderLines(header);
    writer = new VCFWriter(name, VCFWriter::defaultParam());
    writer->open(outputPath);
    writer->writeHeader(header);
    // The pieces' files are long beside a block: their blocks are merged as they stand, with the header's own.
    if (auto* bgzf = dynamic_cast<BGZFHandle*>(writer->getOutput())) {
        bgzf->keepRangeEndBlocks();
        if (bgzf->flush() < 0)
            throw RuntimeError(formatError("%s: Failed to write vcf header to file %s, %s\n", name.c_str(),
                                           outputPath.c_str(), bgzf->strerror()));
    }
}

Algo::Engine* TNFilterAlgo::createEngine(const AlgoContext& c)
{
    return new Engine(c, *this);
}

void TNFilterAlgo::merge(const Shard&, Algo::Result* result)
{
    if (!result)
        return;
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<Result*>(result);
    if (!r)
        return;
    writer->mergeTempFile(r, r->tempPath);
    if (!MemoryFiles::remove(r->tempPath))
        unlink(r->tempPath.c_str());
    stats.merge(r->stats);
}

void TNFilterAlgo::close()
{
    if (heapReleased.valid())
        heapReleased.get();
    if (!writer)
        return;
    writer->close();
    FILE* out = fopen(outputStatsPath.c_str(), "w");
    if (!out)
        throw InvalidArgument(name + ": cannot open file " + outputStatsPath + ", " + strerror(errno));
    clustering->writeMetadata(out);
    stats.write(out, selector->threshold);
    if (fclose(out) != 0)
        throw RuntimeError(formatError("Failed to close file %s: %s\n", outputStatsPath.c_str(), strerror(errno)));
}

void TNFilterAlgo::addStats(std::map<std::string, std::vector<std::string>>& out)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%ld", (long)getFileSize(inputPath.c_str()));
    out["input file size"].push_back(buffer);
    snprintf(buffer, sizeof buffer, "%ld", (long)getFileSize(outputPath.c_str()));
    out["output file size"].push_back(buffer);
}

static TemplateAlgoBuilder<TNFilterAlgo> gTNFilterAlgoBuilder("TNfilter", "TNhaplotyper");
