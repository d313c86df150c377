// TNfilter: filters the VCF of a tumor/normal (or tumor-only) somatic caller. Every enabled filter (TNFilter.h)
// rates every ALT allele; init learns the filters' models, the somatic clustering model and the threshold in
// three passes over the indexed input, then the driver's traversal writes every record once, in input order,
// with FILTER, AS_FilterStatus and the filters' INFO keys; close writes the statistics file.
//
// Determinism: the learning passes run one task per 1 Mb piece (or per part of one) on the run's pool; each piece
// learns into its own filter clones, clustering copy and selector copy (copies of the masters as the pass's
// learning began), and the pieces are merged into the masters in piece order, each once it and those before it
// have ended, while later ones still run (by the thread that ends them, one at a time). Every merge appends what
// a piece learned after what came before, so a piece read in parts learns what it learns whole. The prediction
// pass writes one temporary VCF per piece, merged in piece order, and only reads the masters, the values the last
// learning pass kept per record and the texts of each line formatted beside a fit (FixedTexts), which give the
// bytes writing the record whole gives. The VCF and the statistics therefore do not depend on the thread count or
// piece size.
//
// Ownership: the algo owns the input cache, the writer, the master filters, the clustering model and the
// selector. Errors: InvalidArgument for options, samples, the input and the caller's statistics (nothing is
// written); the filters' record errors end the run.
#pragma once

#include <atomic>
#include <cstdio>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/onco/TNFilter.h"
#include "algo/onco/TNFilterStats.h"
#include "readdata/genome/Contig.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"

class VCFCache;
class SomaticClustering;

class TNFilterAlgo : public Algo {
public:
    class Engine;
    class Result : public Algo::Result, public VCFWriter::Result {
    public:
        std::string tempPath;
        FilteringStats stats;
    };

    TNFilterAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~TNFilterAlgo() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;
    void addStats(std::map<std::string, std::vector<std::string>>& stats) override;
    // No piece length hint: the output's BGZF blocks end where its pieces end, and the driver's default pieces,
    // unlike tail pieces, do not depend on the thread count, so neither do the file's bytes.
    // The write pass's temporary pieces are merged as they end, within the walk.
    bool usesTempDirAfterWalk() const override { return false; }

    bool debugProb = false;
    unsigned lastPass = 2;
    unsigned learningPass = 0;  // the learning pass whose engines are being made
    bool fitPending = false;    // the model holds the last pass's data, not yet fitted
    std::string inputPath;
    std::string outputPath;
    VCFHeader header;
    VCFCache* inputCache = nullptr;
    VCFWriter* writer = nullptr;
    std::vector<Contig> contigs;
    std::map<std::string, size_t> contigIndex;
    std::vector<TNFilter*> filters;
    std::string inputStatsPath;
    std::map<std::string, std::string> inputStats;
    double callable = 0;
    FilteringStats stats;
    std::string tumorSample;
    std::string normalSample;
    SomaticClustering* clustering = nullptr;
    ThresholdSelector* selector = nullptr;
    int thresholdStrategy = 1;
    double fScoreBeta = 1.0;
    double maxFpRate = 0.05;
    double constantThreshold = 0.1;
    std::string outputStatsPath;
    // Files the filters read (prior, segmentation and contamination tables).
    std::vector<std::string> filterInputs;

    // The text of each record's line that neither the filters, the model nor the threshold change, per learning
    // piece in input order, worked out beside a fit: the sites columns up to QUAL and the tab after it, each INFO
    // entry of the line as the record writes it, and the FORMAT and sample columns with the tab before them. The
    // write pass then only fills in FILTER and the INFO entries it adds. A record is known by its position and line
    // length.
    struct FixedTexts {
        bool done = false;
        std::vector<Locus> positions;
        std::vector<uint32_t> lineLengths;
        std::vector<uint64_t> starts;  // per record: where its text starts
        std::vector<uint64_t> firstEnd;  // per record and one past the last: its first entry in ends
        // Per record, from its start: the end of its sites text, of each INFO entry and of its sample columns.
        std::vector<uint32_t> ends;
        std::string text;
    };
    // Per learning piece, per run of its records (the formatting tasks are kept short, so that a fit's own tasks
    // soon find threads), until the last learning pass keeps them.
    std::vector<std::vector<FixedTexts>> fixedTexts;

    // Every filter's values for each record of the last learning pass, per piece in input order: the filters and
    // the model do not change after that pass, so the write pass takes a record's values from here. Each record is
    // known by its position, ALT count and line length; one that is not found is rated again.
    struct RecordValues {
        std::vector<Locus> positions;
        std::vector<uint32_t> altCounts;
        std::vector<uint32_t> lineLengths;
        std::vector<uint64_t> firstValue;  // per record: its first value in values
        std::vector<uint16_t> lengths;     // per record, per filter: its value count
        std::vector<double> values;
        bool complete = true;  // false when a record had too many values to be kept
        // The piece's line texts, in runs of the formatting tasks' length (none when not all were formatted).
        std::vector<FixedTexts> fixed;
    };
    // The write pass takes each record's values once (claim). A piece's values and texts stay until the algo
    // goes; their pages are given back once the pieces written up to its last record are merged (releaseWritten).
    // Thread-safe from startWriting on.
    struct ContigValues {
        std::vector<RecordValues> pieces;  // ascending positions, no record twice
        bool usable = true;                // else nothing is taken from here
        std::vector<std::unique_ptr<std::atomic<bool>[]>> claims;  // per piece, per record: taken
        // Adds a piece's records, which follow those kept so far.
        void append(RecordValues&& piece);
        // Makes the claims, once every piece is in.
        void startWriting();
        // False when record of piece was taken before (or the claims are not made).
        bool claim(size_t piece, size_t record);
    };
    std::vector<ContigValues> lastPassValues;  // per contig

    // A learning piece's records (their lines copied) and, per record, the values and prepared numbers of the
    // filters that no pass changes; a pass keeps them for the next one, which then reads the piece no more.
    struct KeptRecords;
    std::vector<std::unique_ptr<KeptRecords>> keptRecords;  // per learning piece, in piece order
    // The last learning pass's records, per contig in ascending non-overlapping pieces, which the write pass takes
    // for the steps of those pieces in place of reading the input; they stay until the algo goes, the pages of a
    // piece's lines given back once the pieces written up to its end are merged (releaseWritten).
    std::vector<std::vector<std::unique_ptr<KeptRecords>>> writeRecords;

    // Copies of the filters, the model and the selector as a learning stage began, which its engines copy in turn:
    // the pieces that have ended are folded into the masters while later ones are still starting.
    struct Seeds;
    std::unique_ptr<Seeds> seeds;
    // Giving the learning's freed memory back, beside the write pass.
    std::future<void> heapReleased;

private:
    // The construction's steps, in order; each raises InvalidArgument with its message.
    // Per filter name, its options as given (the first value of each stays).
    typedef std::map<std::string, std::map<std::string, std::string>> FilterOptions;
    // The options and the positional arguments (output, then the input when -v did not name it).
    void parseOptions(int argc, char** argv, std::set<std::string>& enabled, FilterOptions& filterOptions);
    // An enable_filter or disable_filter value: filter names joined by ',', each applied in turn.
    void applyFilterList(const std::string& value, bool enable, std::set<std::string>& enabled) const;
    int parseThresholdStrategy(const std::string& value) const;
    double parseFScoreBeta(const std::string& value) const;
    // The checks of the reference, samples and input, the input's header and contigs, the command-line item.
    void openInput(const std::string& commandLine);
    // callable from the caller's statistics file.
    void readCallable();
    // The master model, the selector and the enabled filters, in name order.
    void createFilters(const std::set<std::string>& enabled, FilterOptions& filterOptions);

    // The output header's lines of the algo and its filters, added to out.
    void addOutputLines(VCFHeader& out) const;
    // The output opened for writing, with header out written and flushed.
    std::unique_ptr<VCFWriter> openOutput(const VCFHeader& out) const;
    void runLearningPass(unsigned pass);
    // The steps of a learning pass.
    struct PassPieces;
    // Submits a task per part of a piece (PassPieces::parts; a deferred pass's parts are its pieces) that reads
    // it (or, deferred, takes the records the last pass kept for it) with an engine of its own (engines[u] for
    // part u): one that is not deferred learns as it reads and reports its end to folding; a deferred one keeps
    // the records and the values worked out before the fit (keep: for the next pass too), its error kept for the
    // learning after the fit.
    // A stage's folding into the masters (foldInOrder's): each piece's task reports its end to it.
    struct Folding;
    std::vector<std::future<void>> readPieces(PassPieces& pieces, std::vector<std::unique_ptr<Engine>>& engines,
                                              bool deferred, bool keep, Folding* folding);
    // A deferred pass's learning once the model is fitted: each piece's engine learns from its kept records, and
    // the pieces are folded in (foldInOrder); the first failure is raised.
    void learnAfterFit(PassPieces& pieces, std::vector<std::unique_ptr<Engine>>& engines,
                       std::vector<std::unique_ptr<KeptRecords>>& nextKept, std::string& debugText);
    // What the pass leaves to the next one (the kept records), or the last one to the write pass, and the pass's
    // debug lines printed.
    void passOn(std::vector<std::unique_ptr<KeptRecords>>& nextKept, std::string& debugText);
    // Waits for every task; the first failure in submission order, or null.
    std::exception_ptr waitAll(std::vector<std::future<void>>& futures) const;
    // A task beside a fit runs the fit's queued tasks (they come from deeper in the pool than the task itself)
    // before each of its steps: the fit's parallel parts then find threads at once, not when a piece is read.
    void serveFit() const;
    // The filters' finish of the last pass and the fit of the model learned from it: finished and fitted run on the
    // pool beside the reading of the pieces when deferred (fitDone is set as the fit ends), else all runs here.
    void startFit(bool deferred, std::future<void>& finished, std::future<void>& fitted, std::atomic<bool>& fitDone);
    // Work items: the interval list's regions per contig, or every contig whole; each cut into 1 Mb pieces.
    std::vector<Shard> learningPieces() const;
    // Folds a stage's pieces (the tasks stage, left empty; their engines, kept records and debug lines those of
    // folding) into the masters, and their debug lines into debugText. The pieces are folded into the masters in
    // piece order, whatever thread learned them: each once it and those before it have ended, while the later ones
    // still run (their engines copy the stage's seeds, not the masters), its debug lines after those before it
    // (printed once every piece is in). With threads, the task that ends a piece folds it and the ended ones after
    // it, when every one before it is folded and no other task is folding (the threads that read the pieces then
    // fold them as they go, however busy they keep the processors); with one thread, the caller folds each as it
    // ends. A folded piece's engine, many small allocations, is let go on the pool. Every task of the stage is
    // waited for; the first failure in piece order is returned, and nothing is folded from its piece on.
    std::exception_ptr foldInOrder(std::vector<std::future<void>>& stage, Folding& folding);
    // Waits for the deferred pass's finish and fit (the pieces' engines have read them, failed when one of them
    // failed): once the filters have finished, the engines prepare the numbers of the filters that wait for their
    // own finish and idle threads format fixed texts beside the rest of the fit. Raises the fit's failure first.
    void prepareBesideFit(std::vector<std::unique_ptr<Engine>>& engines, std::vector<std::future<void>>& futures,
                          std::future<void>& finished, std::future<void>& fitted, const std::atomic<bool>& fitDone,
                          bool failed);
    std::unique_ptr<Seeds> makeSeeds() const;
    // Files the last pass's kept records (pieces, left empty) by contig for the write pass.
    void keepForWriting(std::vector<std::unique_ptr<KeptRecords>>& pieces);
    // Once the written pieces of a contig are merged, in ascending order, up to written.end, the pages of the
    // kept lines, values and texts of its learning pieces that end there or before are given back to the system
    // on the pool: the write pass reads no more of them, and what is still held when the run ends is torn down
    // on one thread. The blocks themselves are freed with the algo. Nothing is given back of a contig whose work
    // regions do not ascend.
    void releaseWritten(const Shard& written);
    // Per contig: the end of the pieces merged so far while they ascend, and how many of its kept pieces
    // (records, values) have their pages given back.
    struct Released {
        uint32_t end = 0;
        bool inOrder = true;
        size_t records = 0, values = 0;
    };
    std::vector<Released> released;
    // Per contig, inOrder when the work regions on it ascend and it is walked once, in one run of regions: only
    // then does the walk write nothing more below the end of what it merged.
    std::vector<Released> orderOfRegions() const;
    std::vector<std::future<void>> writtenReleases;  // those tasks on the pool
    void printUsage();
};
