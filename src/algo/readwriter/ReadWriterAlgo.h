// ReadWriterAlgo: the base of the algos that write the run's reads back into one coordinate-sorted BAM (or,
// once available, CRAM) file, and the "ReadWriter" algo itself, which copies every read that reaches it.
//
// Output goes in two levels: each engine writes the reads of its current piece into a temporary chunk file
// (records only, with index data) and hands the chunk over as its result; the merger passes the chunks in piece
// order to the algo's ParallelReadWriter, which appends them to the final output and its index. Each read is
// written by the step that holds its start, so pieces, steps and thread counts never duplicate or drop a read.
//
// Subclasses use the (context, name) constructor, fill outputPath/outputFormat/writeOptions themselves, and may
// override editHeader (add header records) and transformRead (change or drop reads); other algos may hold a
// ReadWriterAlgo built with the full constructor and drive it and its engines as their read output.
//
// Ownership: the algo owns its output filters (deleted by the destructor), the output header and the output
// writer (released by close, or by the destructor when close never ran). Each engine owns its chunk writer.
// Threading: engines run on walker threads, each with its own chunk writer; the output filters are shared and
// must keep no per-call state; merge runs on the merger thread; init and close on the main thread.
// Errors: option errors are InvalidArgument (the run ends with status 1); write failures are RuntimeError.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/bam/ParallelReadWriter.h"

class Read;
class ReadFilter;
class ReadWriter;
struct BamHeaderSpec;
struct bam1_t;
struct bam_header_t;

// The command line recorded in an output's @PG record: the driver command line without its --shard options,
// then " --algo", the algo's arguments but the last, and the last one (the output path), which a sharded run
// replaces by TESSARIN_SHARDED_BAM_OUTPUT so that every shard of a run records the same line.
std::string makeCommandLine(const std::string& driverCommandLine, int argc, char** argv);

class ReadWriterAlgo : public Algo {
public:
    class Engine;
    class Result;

    // For subclasses: parses nothing (see the header comment for what a subclass fills in).
    ReadWriterAlgo(const AlgoContext& ctx, const char* name);
    // argv[0] is the algo name; options, then exactly one output path. Help mode prints the usage only.
    ReadWriterAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~ReadWriterAlgo() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    bool ignoreNoCoor() const override { return false; }
    // Unmapped reads are written one by one: a small batch keeps few of them in memory.
    int noCoorBatch() const override { return 1024; }
    // "output file size": the output's size in bytes, -1 when it cannot be opened.
    void addStats(std::map<std::string, std::vector<std::string>>& stats) override;
    // The output and the index written beside it.
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;

    virtual void setCommandLine(int argc, char** argv);
    // Adds the "tessarin-<name>" @PG record.
    virtual void editHeader(BamHeaderSpec& spec);
    // The read to write, or null to drop it: every output filter must keep it.
    virtual Read* transformRead(Read* read);

    // The chunk writer an engine uses; subclasses that build their own engines make it the same way.
    ReadWriter* newChunkWriter() const;

    bam_header_t* outputHeader = nullptr;        // built by init, released by close
    std::string commandLine;
    std::string outputPath;
    std::string outputFormat;                    // "" until init makes it "bam" or "cram"
    std::map<std::string, std::string> writeOptions;
    ParallelReadWriter* outputWriter = nullptr;  // created by init, deleted by close
    int32_t readMask = 0;                        // reads whose (status << 16 | flag) meet it are not fetched
    std::vector<ReadFilter*> outputFilters;      // output_flag_filter / output_mapq_filter, in option order
    // False: each engine compresses its chunk on its own thread. An algo whose engines keep the pool busy with
    // deeper tasks sets it, since every chunk writer may hold 8 blocks per pool thread in flight and they wait.
    bool chunkCompressionOnPool = true;
    // Pieces up to this length keep their chunk in memory (at 30x about 1 MB of compressed records; 0: none).
    // An algo whose short pieces write much lowers it: every piece in flight or waiting for the merge holds it.
    uint32_t memoryChunkBases = 50000;

private:
    void parseOptions(int argc, char** argv);
    void releaseOutput();
};

class ReadWriterAlgo::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, ReadWriterAlgo& algo);
    ~Engine() override;

    // Opens the chunk writer on a new temporary file for the piece.
    void init() override;
    // Writes the reads that start in the step (for a step at the start of a work item, also those that start
    // before it, back to the end of the previous item on the same contig).
    void exec(Locus first, Locus second) override;
    void exec_no_coor() override;
    // Closes the chunk and hands it over.
    Algo::Result* done() override;
    // Negative on failure (the chunk writer keeps the error).
    virtual int writeRecord(const bam1_t* b);

    ReadWriter* chunkWriter = nullptr;  // owned

protected:
    // Transforms and writes the reads that start at or after threshold (unsigned comparison).
    void writeReads(std::list<Read*>& reads, Locus threshold);
    [[noreturn]] void throwWriteError() const;
};

class ReadWriterAlgo::Result : public Algo::Result, public ParallelReadWriter::Result {
public:
    Result(const std::string& path, WriterDataImpl* data, size_t bytes)
        : ParallelReadWriter::Result(path, data), bytes(bytes) {}
    // A chunk kept in memory counts against the run's memory bound for pieces waiting to be merged.
    size_t memoryEstimate() const override { return 1024 + bytes; }
    size_t bytes;
};

// The name typed after --algo for the plain copying algo, which is also its builder's group word.
extern const char kReadWriterAlgoName[];
