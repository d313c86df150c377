// TNsv::Engine: one walker's evidence collection over its pieces.
//
// Per step the engine fetches the reads and the reference around the step, classifies abnormal pairs (mate
// lines) and hands the step to the junction detection (data lines). Lines go to the piece's two temporary files
// as soon as a step is done; done() closes them and hands their paths to merge.
//
// Ownership: the engine owns its two FILE handles; they are closed by done() or, on any other path (a failed
// step, a dropped engine), by the destructor, which then also removes the unfinished files.
// Threading: used by its walker thread only; the junction detection may run comparison tasks on the pool.
// Errors: RuntimeError "Failed to write to file %s: %s" on a failed write; InvalidArgument when a piece file
// cannot be opened.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "algo/TNsv/JunctionDetect.h"
#include "algo/TNsv/TNsv.h"

class TNsv::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, TNsv& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

    // One step's evidence: pair evidence, tumor depth, mate lines, junctions and data lines.
    void collectEvidence(const char* contig, uint32_t travStart, uint32_t travEnd, const std::list<Read*>& reads,
                         const OncoSVAlgoParam& param, uint32_t fetchStart, uint32_t fetchEnd, thread_coop* pool,
                         FAHandle* reference);

    TNsv* sv;
    std::string dataPath;
    std::string matePath;
    FILE* dataFile = nullptr;
    FILE* mateFile = nullptr;
    uint32_t trav_start = 0, trav_end = 0;
    uint32_t fetch_start = 0, fetch_end = 0;
    uint32_t ref_start = 0;
    std::vector<char> refBuffer;

private:
    void closeFiles(bool keep);
    void checkWrite(FILE* f, const std::string& path, int written);
    uint32_t pieceStart_ = 0, pieceEnd_ = 0;
    std::list<Read*> reads_;
    std::vector<uint64_t> depth_;
};

// One abnormal read of a pair: kind 0 insert distance, 1 same strand, 2 mate unmapped.
struct SvPairRecord {
    const Read* read;
    int32_t kind;
    int32_t sample;       // 1 tumor, 0 normal
    int32_t orientation;  // 1 forward, 0 reverse
};

// The pair kind of a read within the traversal range, or -1 when it is no pair evidence.
int classifySvPair(const Read* r, const TNsv::OncoSVAlgoParam& param);
// The evidence line texts (without writing them).
std::string formatMateLine(const SvPairRecord& rec);
std::string formatDataLine(const char* contig, const JunctionRecord& j);
