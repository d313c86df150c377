// DNAModelApply::Streamer: scores one germline VCF text stream (a file, the standard input, or an inherited
// descriptor "&N", BGZF when the name ends with ".gz") and writes the annotated records in input order, with
// the output's index.
//
// The reading thread cuts the input into blocks of whole lines (1 MiB, larger for a longer line) and hands each
// block to the task pool, which parses its lines in place. The parsed blocks are taken back in input order:
// their records are checked (sorted, contigs contiguous), queued per contig and cut into windows of at least
// 10,000 bases and up to their 2,048th record, which go to the pool with 1,000 bases of context on either side (a
// window is scheduled once a record beyond its context has arrived, or the contig has ended); a window's task
// predicts and formats its lines (each predictor keeps its working space: no allocation per record). A
// ring of `slots` batches bounds the work in flight; batches and contig markers are written strictly in
// scheduling order, so the output keeps the input order, and full output blocks are compressed on the pool.
// A block is reused once every window that needs its records has been written.
//
// Errors: RuntimeError / InvalidArgument whose message starts with the name (input, header, model, corrupted,
// truncated or unsorted input), raised in input order whatever task found them; the errors of a window's
// prediction reach run() when that window is written.
// Threading: run() on one thread outside the pool, which blocks (never runs tasks) while it waits; the pool's
// workers parse blocks and predict windows, each worker with its own predictor.
#pragma once

#include <memory>
#include <string>

#include "algo/vmodel/DNAModelApply.h"

class IOHandle;
class thread_coop;

class DNAModelApply::Streamer {
public:
    // Opens the input ("" the standard input) and reads its header, loads the model, writes the output header.
    Streamer(const std::string& input, const std::string& output, const std::string& modelPath,
             const std::string& name, const std::string& commandLine);
    // Finishes the output and its index.
    ~Streamer();
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    // blockSize: the size of a read block (smaller ones serve tests).
    void run(thread_coop* pool, int slots, size_t blockSize = 1 << 20);

private:
    std::string name;
    std::string inputName;
    VCFHeader header;
    std::unique_ptr<IOHandle> input;
    std::unique_ptr<VCFWriter> output;
    Model model;
};
