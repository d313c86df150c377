// `PairHMM`: read-against-haplotype log10 likelihoods for the variant callers.
//
// A caller builds one PairHMM per algo (the constructor picks the read model), hands it the user's parameters
// once (setParams), and then fills, per region, a matrix of log10 likelihoods with one row per read and one
// column per haplotype by running calcLikelihoodChunk on ranges of reads, usually as tasks on thread_coop.
//
// Engines: the matrix work is done by a `PairHMM::Engine` (scalar, SSE4.1 or AVX; float or double; two storage
// orientations; see PairHMMEngines.h). Each thread that runs a chunk owns one engine, chosen by the start-up
// switch `phmm` or by the processor, plus a double-precision twin of a float engine that redoes results below
// -64.12; both live in thread-local storage and are deleted when the thread ends.
//
// Errors: a `phmm` value that names no engine, or an SSE/AVX engine the processor lacks, makes every
// constructor throw InvalidArgument (a user setting); an unreadable PCR indel model file throws
// std::runtime_error from the constructor. setParams reports bad values on stderr and returns false.
// Threading: the PairHMM and its model are read-only once parameters are set; chunks run concurrently, each
// writing only the rows of its own reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/ReadClip.h"
#include "readdata/variant/Allele.h"

class PairHMM {
public:
    class Engine;
    class Model;

    // Note for callers: pass uint8_t values to the first constructor; two plain ints select the tumor/normal
    // model instead.
    PairHMM(uint8_t gapOpenQual, uint8_t gapContQual);                 // IndelModel
    explicit PairHMM(int pcrModelIndex);                               // HaploModel (+ named PCR model)
    explicit PairHMM(const char* pcrModelPath);                        // HaploModel (+ PCR model file)
    PairHMM(int pcrModelIndex, int normalSampleIndex);                 // TumorNormalModel
    PairHMM(const char* pcrModelPath, int normalSampleIndex);          // TumorNormalModel, one file read each
    virtual ~PairHMM();
    PairHMM(const PairHMM&) = delete;
    PairHMM& operator=(const PairHMM&) = delete;

    // Hands the parameters to the read model; false when a value was refused (messages on stderr).
    bool setParams(const std::map<std::string, double>& params);

    Model* model = nullptr;  // owned

    // The PCR model index of a `pcr_indel_model` option value, without regard to case: "NONE" 0, "HOSTILE" 1,
    // "AGGRESSIVE" 2, "CONSERVATIVE" 3; -1 for anything else.
    static int pcrModelIndex(const char* name);
    // The engine name this process's threads use: the `phmm` switch when set, else the best the processor has.
    static std::string threadEngineName();
    // Throws InvalidArgument when `name` is not an engine name or needs instructions the processor lacks.
    static void checkEngineName(const std::string& name);
};

// The likelihood engine of one thread: loaded with one read's per-position probabilities (setTransition),
// then asked for one likelihood per haplotype (computeLikelihood), reusing matrix rows shared with the previous
// haplotype of the same read. Used by one thread at a time; computeLikelihood allocates nothing.
class PairHMM::Engine {
public:
    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Sets the read and haplotype length capacities and the scratch size, growing storage as needed, and writes
    // the boundary values. Call before loading a read longer, or passing a haplotype longer, than before.
    virtual void reserve(int maxReadLen, int maxHapLen, int scratchBytes);
    // Stores the probabilities of read position pos (0 <= pos < readLen; qualities below 128). Position 0
    // ends reuse, so every read is loaded from position 0 up.
    virtual void setTransition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                               uint8_t gcpQual) = 0;
    virtual ~Engine();
    // log10 P(read | haplotype) for the read last loaded. The previous haplotype's bases must still be
    // readable. With debug set the intermediate values go to stderr.
    virtual double computeLikelihood(int readLen, const char* readBases, int hapLen, const char* hapBases,
                                     bool debug) = 0;

    // The engine of that name ("fhr", "drhavx", ...; the exact text), or null. SSE/AVX engines throw
    // RuntimeError when the processor lacks their instructions.
    static Engine* create(const char* name);

    // Per-read working bytes written by the read model (at least the scratchBytes given to reserve).
    uint8_t* scratchData() { return scratch.data(); }
    int scratchSize() const { return (int)scratch.size(); }
    int readCapacity() const { return maxReadLen; }
    int hapCapacity() const { return maxHapLen; }

protected:
    std::vector<uint8_t> cells;    // all planes and per-position arrays (aligned start inside)
    std::vector<uint8_t> scratch;
    int32_t maxReadLen = 0;
    int32_t maxHapLen = 0;
    int32_t fwdRows = 0;
    int32_t bwdRows = 0;
    int32_t prevHapLen = 0;
    const char* prevHap = nullptr;
};

// A read model: turns a read into the engine's per-position probabilities and tidies the read's row of
// likelihoods once every haplotype is done. Read-only after setParams; shared by all threads.
class PairHMM::Model {
public:
    virtual bool setParams(const std::map<std::string, double>& params) = 0;
    virtual ~Model() = default;
    // Scratch bytes prepareRead needs in the engine for a read of that length.
    virtual int32_t adjustLength(int32_t readLen) const = 0;
    // Loads the read into the engine; returns the read length to pass to computeLikelihood.
    virtual int32_t prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const = 0;
    // Post-processes the row of K likelihoods (may write NaN into row[0] to drop the read).
    virtual void finishRead(const ReadClip& clip, double* row, int32_t K, int32_t refIndex) const = 0;
};

// Per-thread engine set-up: registers the thread-exit cleanup once, creates the primary engine named by the
// start-up switch `phmm` (or the best one for the processor) and, for a float engine, its double twin.
void initThreadEngines();
// The calling thread's engines (null until initThreadEngines ran).
PairHMM::Engine* threadPrimaryEngine();
PairHMM::Engine* threadTwinEngine();

// Fills the rows of reads [first, last) of `out` (row r at r * haps.size()). Rows whose first value is NaN
// on entry are skipped. debug < 0 traces every pair; debug > 0 traces only pair (r, h) with r*K + h == debug-1.
// An empty haplotype vector does nothing.
void calcLikelihoodChunk(const PairHMM* hmm, const std::vector<ReadClip>& reads, const std::vector<Allele>& haps,
                         double* out, uint32_t first, uint32_t last, int32_t debug);

// Below this a float engine's result is redone by its double twin.
constexpr double kPairHMMTwinThreshold = -64.12;
