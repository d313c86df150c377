// Germvane: the second local-assembly germline caller, Haplotyper's twin. It runs Haplotyper's engine, task
// pipeline, assembly and site calling (one shared implementation, set through the Param's twin settings) with
// its own options and defaults: variant types (snp, indel and single breakends with their BNDHAP haplotype),
// phasing in every emit mode, a PCR indel model read from a file, chimeric-read filtering, the read clean-up
// steps (homopolymer-error clipping, large-indel trimming, edge anchoring), its own activity threshold and
// metric, and the multi-k assembler settings of its own table. With `apply` (and a --model bundle) the
// finished records are also scored by the germline model while the output is being written (ModelApply).
//
// Ownership: as Haplotyper; in addition the algo owns its ModelApply (null without apply and in merge mode).
// Threading: as Haplotyper; the ModelApply's worker and relay threads run beside the driver's from init to close
// and share only the output file (read behind the merger thread) and their socket pair with it.
// Errors: option and set-up errors are InvalidArgument "Germvane: <message>" (status 1, nothing written); a
// failure of the scoring threads is rethrown by close as a RuntimeError, which ends the run with both outputs
// discarded.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "algo/vcall/Haplotyper.h"

class thread_coop;

class Germvane : public Haplotyper {
public:
    class Engine;
    class ModelApply;

    Germvane(const AlgoContext& ctx, int argc, char** argv);
    ~Germvane() override;

    void init() override;
    void close() override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // A var_type value into the variant-type bits (1 snp, 2 indel, 8 bnd; "all" 11), any case; false with the
    // offending item in bad.
    static bool parseVariantTypes(const char* text, int& bits, std::string& bad);

    ModelApply* modelApply = nullptr;  // owned

protected:
    bool parseOwnOption(const std::string& opt, const char* v) override;

private:
    void prepareGermvane();

    std::string applyPath;
    int filterChimericReads = -1;  // -1: on unless breakends are called
    bool localPrune = false;
    bool coalignGiven = false;  // coalign_hap on the command line; otherwise bnd turns it on
};

// The engine: Haplotyper's with the activity profile's threshold from active_thresh and spread mode 0.
class Germvane::Engine : public Haplotyper::Engine {
public:
    Engine(const AlgoContext& ctx, Germvane& algo);
};

// The model-scoring pass of `apply`: a relay thread reads the caller's output file as the merger writes it and
// pushes its bytes into one end of a local socket pair; a worker thread runs the germline model's streamer on the
// other end (BGZF when the output is compressed) into the scored output. finish() sends one end byte after the
// output is complete; the relay drains the file, closes its end, the streamer reaches the end of its input and
// finishes the scored file.
// Errors: a failure of either thread is kept and rethrown by finish(); when the streamer stops early the socket
// is shut down so that the relay stops too. The destructor stops and joins threads still running (a run ended
// by another error).
class Germvane::ModelApply {
public:
    ModelApply(const std::string& output, const std::string& scored, const std::string& model,
               const std::string& algoName);
    ~ModelApply();
    ModelApply(const ModelApply&) = delete;
    ModelApply& operator=(const ModelApply&) = delete;

    void start(thread_coop* pool);
    void finish();
    // The streamer's input name: "&" and the descriptor, ".gz" appended for a compressed output.
    static std::string inputName(int fd, const std::string& output);

    const std::string output;
    const std::string scored;
    const std::string model;
    const std::string algoName;

private:
    void run(thread_coop* pool);
    void relay();
    void fail(std::exception_ptr e);

    std::thread worker;
    int socket[2] = {-1, -1};  // 0: the relay's end, 1: the streamer's end (the streamer reads a copy of it)
    std::mutex errorMutex;
    std::exception_ptr error;
};
