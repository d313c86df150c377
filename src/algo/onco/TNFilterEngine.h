// TNFilterAlgo::Engine: one walker's, or one learning piece's, view of the algo (TNFilterAlgo.h). A learning
// engine rates the records of its piece with its own copies of the filters, the clustering model and the
// selector and learns into them (the algo folds them into its masters in piece order); a deferred one keeps its
// records and the values that no pass changes until the model it reads is fitted. A writing engine rates each
// record with the masters (or takes the values the last learning pass kept) and writes it to its piece's
// temporary VCF.
//
// Ownership: a learning engine owns its copies (a deferred one from learnDeferred on), every engine its window
// of records and a writing engine its writer clone. Threading: one thread at a time; the masters are only read.
// Errors: RuntimeError when a step's reference cannot be read; the filters' record errors pass through.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/SomaticClustering.h"
#include "algo/onco/TNFilterAlgo.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/Timer.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VariantContext.h"

namespace tnfilter {

// The learning passes read their pieces in steps of this many bases; the lines of their records are formatted
// in runs of kFormatRun records.
constexpr uint32_t kStepSize = 1000;
constexpr size_t kFormatRun = 500;  // records per formatting task
// The work done beside a fit (a piece's preparing and formatting of its kept records) runs the fit's queued tasks
// every this many records: the fit's sweeps wait less for threads to take them up.
constexpr size_t kServeRecords = 64;

}  // namespace tnfilter

struct TNFilterAlgo::Seeds {
    std::vector<std::unique_ptr<TNFilter>> filters;
    std::unique_ptr<SomaticClustering> clustering;
    std::unique_ptr<ThresholdSelector> selector;
};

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
    // The copied lines, in blocks of at least kBlockBytes.
    static constexpr size_t kBlockBytes = size_t(1) << 18;
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t blockUsed = 0, blockSize = 0;  // of the last block
    // Per step and one past the last: its first record (made for the write pass).
    std::vector<uint32_t> stepStarts;

    // The event with its line copied into the blocks (columns and offsets as they were).
    VCFCache::Event copy(const VCFCache::Event& ev)
    {
        const size_t length = ev.start[VCFCache::Event::END];
        if (blocks.empty() || blockUsed + length > blockSize) {
            blockSize = std::max(length, kBlockBytes);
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

    // Drops what each pass works out again; their room stays for the next pass's.
    void clearPassValues()
    {
        lateLengths.clear();
        lateValues.clear();
        redoLengths.clear();
        redoValues.clear();
    }

    // Drops every value and gives back their room (the write pass reads none of them).
    void releaseValues()
    {
        std::vector<uint32_t>().swap(lengths);
        std::vector<double>().swap(values);
        std::vector<uint32_t>().swap(lateLengths);
        std::vector<double>().swap(lateValues);
        std::vector<uint32_t>().swap(redoLengths);
        std::vector<double>().swap(redoValues);
    }

    // The records of the step [first, second) in events [from, from + count), and any := whether the step was
    // kept (a step whose records all start before it is kept with none): false when the step is not one the
    // piece was read in (the input is then read for it). A step that was not kept had no record.
    bool stepRecords(Locus first, Locus second, size_t& from, size_t& count, bool& any) const
    {
        if (first < start || first >= end || (first - start) % tnfilter::kStepSize ||
            second != std::min<uint64_t>(uint64_t(first) + tnfilter::kStepSize, end))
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
    Engine(const AlgoContext& c, TNFilterAlgo& a, bool deferred = false, bool keep = false);

    // The learning copies of the algo's filters, model and selector as they were when the stage began (copies of
    // its seeds: earlier pieces may be being folded into the masters meanwhile).
    void adopt();

    ~Engine() override;

    // A learning engine that reads a later part of a piece: its debug lines follow those of the parts before it
    // (they have the piece's header line).
    void continuePiece() { debugLines.clear(); }

    // Folds this learning piece into the algo's filters, model and selector, keeps its values and appends its
    // debug lines to text.
    void mergeInto(TNFilterAlgo& a, std::string& text);

    // Drops what a finished learning piece no longer needs (its window of records).
    void releaseCache();

    void init() override;

    void exec(Locus first, Locus second) override;

    // A deferred engine's learning, once the model it reads is fitted: the kept records in order, on the context
    // of the calling thread; the error that ended prepare, if any, where it arose.
    void learnDeferred(const AlgoContext& c);

    // Takes the records and values the last pass kept for this piece (from, left empty); false, with nothing
    // taken, when they are of another piece: the piece is then read again.
    bool adoptKept(std::unique_ptr<TNFilterAlgo::KeptRecords>& from);

    // The records and values this piece keeps for the next pass (none unless it keeps).
    std::unique_ptr<TNFilterAlgo::KeptRecords> takeKept();

    // The values of the filters that learn from the passes and are worked out before the fit, from the algo's
    // filters (finished after the last pass), for the records kept before the one prepare failed on; the records
    // from the first one they fail on are left to be rated whole. It runs beside a fit, whose queued tasks it
    // runs every few records.
    void prepareRedo();

    // The prepared numbers of the filters that wait for their own finish, for the records kept before the one
    // prepare failed on, from the algo's filters once their finish is done; the records from the first one they
    // fail on are left to be rated whole. It runs beside a fit, whose queued tasks it runs every few records.
    void prepareAfterFinish();

    // The number of kept records whose lines may be formatted: none when prepare failed (the run ends).
    size_t formatCount() const { return prepareError || failedLast ? 0 : kept.events.size(); }

    // The fixed texts of the lines of kept records [begin, end) (TNFilterAlgo::FixedTexts), written over out. It
    // may run beside prepareAfterFinish and other runs of records: it has its own record. With serve (beside a
    // fit), the fit's queued tasks are run every few records.
    void formatFixed(TNFilterAlgo::FixedTexts& out, size_t begin, size_t end, bool serve = false) const;

    // Formats the runs of kept records not yet formatted (runs[c] holds records from c * kFormatRun).
    void formatRest(std::vector<TNFilterAlgo::FixedTexts>& runs) const;

    // The line texts formatted for this last-pass piece, kept run by run with its values for the write pass when
    // every run is formatted and they hold the piece's records in order; the runs are let go.
    void keepFixedTexts(std::vector<TNFilterAlgo::FixedTexts>& runs);

    // Ends prepare with an error: learnDeferred raises it after learning from the records kept before it.
    void failPrepare(std::exception_ptr error);

private:
    // The first kept record rated whole after the fit: the one a prepare failed on, or none.
    size_t wholeFrom() const;

    // refBases := the reference of the step [first, second) and a margin; false when it cannot be read. When no
    // filter reads the reference it is left empty (the step's range within the contig is all that is checked).
    bool stepReference(Locus first, Locus second);

    // events := the records the last learning pass kept for the write pass's step [first, second), and any :=
    // whether the learning read any record in it; false when the step is not one of the kept pieces' (its
    // records are then read from the input).
    bool keptStep(Locus first, Locus second, bool& any);

    // Keeps the step's records (their lines copied), the values of the filters that do not read the model and the
    // prepared numbers of those that split their predict; a record that fails is kept last.
    void prepareStep(Locus first, Locus second);

public:
    Algo::Result* done() override;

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
    void predictAll(const VariantGetter& getter, KeptCursor* at = nullptr);

    // Every filter keeps its entry, and the storage of its values, from record to record; an empty entry is
    // no opinion, which every reader of the entries passes over.
    void makeSlots();

    // The filters' values of n alleles combined per category and into errorProb. Each category takes the largest
    // value, which does not depend on the order the filters are visited in: they are visited in filter order.
    void combine(size_t n);

    void learnRecord(const VariantGetter& getter);

    // The learning that follows predictAll: the debug lines, then the threshold's probabilities (last pass) or
    // the filters' and the model's data.
    void learnFromOutputs(const VariantGetter& getter);

    // The record's values for the write pass, after those of the piece's earlier records.
    void keepValues(const VariantGetter& getter);

    // The values the last learning pass kept for the record (the filters and the model are as they were then);
    // false, with nothing changed, when none were kept for it.
    bool takeValues(const VariantGetter& getter, Locus pos);

    // The line of a record whose fixed texts are record i of fixed: those texts with FILTER (filterText) and
    // the INFO entries the filters and the status add, each in its place; false, with nothing written, when an
    // added entry is one the line has (the record then adds to its values).
    bool fixedLine(const VariantGetter& getter, const TNFilterAlgo::FixedTexts& fixed, size_t i,
                   const std::string& status, double thr);

    void predictRecord(const VariantGetter& getter, Locus pos);

    // The record's AS_FilterStatus value (status) and FILTER text (filterText, names in name order joined by ';')
    // from the filters' values by their status rules, as their alleleStatus and siteStatus calls give them: an
    // allele lists the filters it fails in name order, or is SITE when it fails none (or is symbolic); the site
    // takes each failing filter's strength, and FILTER the names whose strength is at least min(0.1, largest),
    // PASS when none fails, FAIL when none fails and no allele is SITE.
    void statusByRules(const std::vector<Allele>& alts, double thr);

    // Filter k's site strength by its rule (what its siteStatus holds), or -1 when it gives none.
    double siteStrength(size_t k, double thr) const;

    // statusByRules's results from the filters' alleleStatus and siteStatus calls.
    void statusByCalls(const std::vector<Allele>& alts, double thr);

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
