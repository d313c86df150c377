// The read-metrics framework: per-read metric objects fed by one pass over the reads, added up in piece order
// and written as tab-separated tables at close.
//
// A `ReadMetrics` is an accumulator behind one or more tables; a `ReadMetricsFactory` makes fresh, zeroed ones.
// `ReadMetricsAlgo` is the algo base: a subclass constructor parses its options, calls openOutput() (which
// refuses missing inputs, opens the file and writes its first line) and then addMetric() once per factory.
// Every walker's engine creates one set of metrics per piece, hands each read to every metric exactly once (in
// the step that holds its alignment start, or the first step of its work item for a read that starts before the
// work item and after the previous one on the same contig), with the reference bases under the step's reads,
// and passes the set on through its result. merge() adds the sets into the algo's own metrics strictly in piece
// order, so floating-point sums do not depend on the number of threads; close() finalizes and writes them.
// The engines of one walker (all the read-metrics algos of a run) share the step's read list: the first engine
// to run a step fetches and sorts out its reads, the others take the same list.
//
// Ownership: the algo owns its factories and its metrics (deleted by close, or by the destructor of an algo that
// never closed); an engine owns its piece's metrics until done() hands them to a Result, which owns them until
// merge() deletes it. Metrics may keep pointers into their factory, which lives as long as the algo.
// Threading: a metric is used by one thread at a time (its walker, then the merger, then close); factories are
// written only by the constructor. No lock is taken.
// Errors: constructors throw InvalidArgument (missing output, extra argument, missing reference or reads, an
// output that cannot be opened); close throws RuntimeError for a metric whose table counts disagree, a write
// error or a failing fclose. Merging metrics of different classes throws std::bad_cast.
#pragma once

#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"

class BAMRead;
class Read;
struct Option;

class ReadMetrics {
public:
    virtual ~ReadMetrics() = default;
    // Counts one read. reference[p - referenceStart] is the upper-case reference base at position p of the
    // read's contig, for the positions the step fetched (the span of the step's delivered reads).
    virtual void handleRead(const BAMRead* read, const std::string& reference, Locus referenceStart) = 0;
    // The same with the read's overlapping mate from the same step, or null. Forwards by default.
    virtual void handleRead(const BAMRead* read, const BAMRead* /*mate*/, const std::string& reference,
                            Locus referenceStart) {
        handleRead(read, reference, referenceStart);
    }
    // True for metrics that override the mate overload: only then does the engine look for mates.
    virtual bool wantsMates() const { return false; }
    // False for metrics that never look at the reference bases: a step whose metrics all say so fetches none
    // (they then get an empty reference).
    virtual bool wantsReference() const { return true; }
    // Adds every counter of another metric of the same class (std::bad_cast otherwise).
    virtual void merge(const ReadMetrics& other) = 0;
    virtual void reset() = 0;
    // Computes the derived values; called once, by close, before the output.
    virtual void finalize() = 0;
    virtual int nType() const = 0;
    // One header line per table, without newline.
    virtual void getTitles(std::vector<std::string>& titles) const = 0;
    // Per table, its rows without newlines.
    virtual void getTextOutputs(std::vector<std::vector<std::string>>& lines) const = 0;
    virtual long readCount() const = 0;
    // Bytes held, for the scheduler's back-pressure.
    virtual size_t memoryEstimate() const { return 256; }
};

class ReadMetricsFactory {
public:
    virtual ~ReadMetricsFactory() = default;
    // A new, zeroed metric owned by the caller.
    virtual ReadMetrics* create() = 0;
};

class ReadMetricsAlgo : public Algo {
public:
    class Engine;
    class Result;

    // Combined-word mask of the reads the metrics never see: reads that end beyond their contig or are
    // malformed. Reads without a read group are let through (see takeRead).
    static constexpr int kReadMask = 0x20000;

    ReadMetricsAlgo(const AlgoContext& ctx, const char* name);
    ~ReadMetricsAlgo() override;

    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    bool ignoreNoCoor() const override { return false; }
    virtual void mergeMetrics(Algo::Result* result);

    // Whether a read taken from the cache with a mask of 0 is delivered: the read mask applies, except that a
    // read whose only fault is a missing read group is counted.
    // A placed read left out for not fitting its contig is noted for the run's warning when it starts at or
    // after noteFrom (the step's lower bound, so that a read is noted by one step only).
    static bool takeRead(const Read* read, int readMask, uint32_t noteFrom = UINT32_MAX);

    std::string outputPath;
    FILE* output = nullptr;
    std::vector<ReadMetrics*> metrics;
    std::vector<ReadMetricsFactory*> factories;
    int readMask = kReadMask;

protected:
    // "#TessarinCommandLine: " + the driver's command line + " --algo" + " " + each argument (an empty one
    // written as emptyArg).
    std::string commandLineLine(int argc, char** argv, const char* emptyArg = "") const;
    // After option parsing: exactly one argument must be left at argv[first], and the run must have both a
    // reference and read input.
    void checkArguments(int argc, int first) const;
    // Opens path for writing; "cannot open file <path>, <reason>" when it cannot.
    static FILE* openFile(const std::string& path);
    // checkArguments, then opens the output (mode "w") and writes the command-line line and "\n".
    void openOutput(int argc, char** argv, int first, const std::string& commandLine);
    // Takes over the factory and creates the algo's own metric from it.
    void addMetric(ReadMetricsFactory* factory);
    // Parses "true"/"false"; anything else throws "<name>: set true or false for argument <option>".
    bool parseBool(const char* option, const char* value) const;
    // Parses options that all take true/false (parseBool), calling set(option name, value) for each; an option
    // not in the table throws "<name>: unknown option". Leaves optind at the first argument after them.
    void parseBoolOptions(int argc, char** argv, const Option* options,
                          const std::function<void(const char*, bool)>& set) const;
    // Writes every table of one metric (title, rows, one empty line each).
    void writeMetric(ReadMetrics* metric);
    // Raises "<name>: Failed to write to file <path>: <reason>" when the output stream has an error, and closes
    // the file (a failing fclose raises "<name>: Failed to close file ..."); the file is closed in every case.
    void closeOutput();
    void deleteMetrics();
};

// One per walker: counts the reads of one piece at a time into fresh metrics.
class ReadMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, ReadMetricsAlgo& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus stepStart, Locus stepEnd) override;
    void exec_no_coor() override;
    Algo::Result* done() override;
    // Delivers the reads (each starting at or after from, ending at most at to) to every metric with the
    // reference bases of the reads' span. The list may be shared with the walker's other engines: an override
    // reads it and leaves it as it is.
    virtual void handleReads(std::list<Read*>& reads, Locus from, Locus stepEnd, Locus to);

    std::vector<ReadMetrics*> metrics;
    std::map<const Read*, const Read*> mates;
    const std::vector<ReadMetricsFactory*>* factories;

protected:
    int readMask;
    bool wantMates = false;      // some metric of the piece overrides the mate overload
    bool wantReference = true;   // some metric of the piece reads the reference bases
    // Reference bases of [refCacheStart, refCacheEnd) of refContig, kept from step to step within a piece; the
    // bases from refFetchedEnd on lie past the contig's end (or could not be fetched) and are zero.
    static constexpr Locus kFetchAhead = 65536;
    std::string reference;
    const char* refContig = nullptr;
    Locus refCacheStart = 0, refCacheEnd = 0, refFetchedEnd = 0;
    // Makes the cache hold at least [start, end) of contig, fetching a stretch ahead. While start stays inside
    // the cache only the bases past its end are fetched (those before start are dropped once they are half of
    // it), so reads with long reference skips cost no fetch of the same bases again. Without a reference the
    // bases are zero. False when the fetch failed.
    bool cacheReference(const char* contig, Locus start, Locus end);
    std::list<Read*> reads;      // the unmapped reads of a batch, reused

public:
    // The reads of a walker's current step (defined in the source), shared by the engines over one read cache.
    struct StepReads;

private:
    std::shared_ptr<StepReads> step;
};

class ReadMetricsAlgo::Result : public Algo::Result {
public:
    ~Result() override;
    size_t memoryEstimate() const override;
    std::vector<ReadMetrics*> metrics;  // owned
};
