// DNAModelApply::Streamer: scores one germline VCF text stream (a file, the standard input, or an inherited
// descriptor "&N", BGZF when the name ends with ".gz") and writes the annotated records in input order, with
// the output's index.
//
// The pass is VariantModelStreamer's, with one predictor per pool worker scoring a window and 1,000 bases of
// context on either side (the neighbour features); the model's ploidy is the first record's.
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
