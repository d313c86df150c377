// RealignMateFixer: sits between the indel realigner and its chunk writer. It takes every read of the engine's
// window, keeps the records in position order, pairs mates that pass within max_isize_for_matefix and rewrites
// their mate fields (mate position, template length, MC, MQ), and writes a record once no later read can come
// before it (400 bases behind the latest read, and behind its mate). Only records inside the current piece are
// written; each is written at most once.
//
// Ownership: the fixer owns every MateFixRecord handed to addRead and frees it (and its raw record when owned)
// after writing or dropping it. Records not owned point at the read cache's raw records, which are copied before
// any change. Threading: one fixer per engine, used from the engine's walker thread only. Errors: a failed write,
// or an in-piece record arriving behind records already written, raises RuntimeError.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <unordered_map>

struct AlgoContext;
class ReadWriter;
struct bam1_t;

struct MateFixRecord {
    bam1_t* record = nullptr;
    int32_t pos = 0;
    int32_t mpos = 0;
    int32_t isize = 0;
    uint16_t bin = 0;
    uint8_t mateMapq = 0;
    uint8_t mateBits = 0;   // kNoMateQual | kMateInfoSet
    std::string mateCigar;
    uint8_t flags = 0;      // kModified | kOwned

    enum : uint8_t { kNoMateQual = 1, kMateInfoSet = 2 };
    enum : uint8_t { kModified = 1, kOwned = 2 };

    // A record over raw: positions copied from it; modified and owned together, or neither.
    static MateFixRecord* make(bam1_t* raw, bool modifiedAndOwned);
    ~MateFixRecord();
};

// The twelve-key record order (contig, position, strand, name, flag, MAPQ, mate contig, mate position, template
// length, bin, then the CIGAR/sequence/quality bytes).
struct MateFixRecordLess {
    bool operator()(const MateFixRecord* a, const MateFixRecord* b) const;
};

class RealignMateFixer {
public:
    RealignMateFixer(const AlgoContext* ctx, ReadWriter* writer, int maxInsertSize, int maxShift, int maxBuffered);
    virtual ~RealignMateFixer();
    RealignMateFixer(const RealignMateFixer&) = delete;
    RealignMateFixer& operator=(const RealignMateFixer&) = delete;

    void reset(int32_t windowStart);
    void addRead(MateFixRecord* r, bool mayFlush);
    void flushAll();
    void writeOut(MateFixRecord* r);
    void syncMateInfo(MateFixRecord* a, MateFixRecord* b);

    const AlgoContext* ctx;
    int32_t lastFlushedPos = -1;
    int32_t maxInsertSize;
    int32_t maxShift;
    int32_t maxBuffered;
    FILE* debugFile = nullptr;
    std::multiset<MateFixRecord*, MateFixRecordLess> bamOutputBuff;
    std::unordered_map<std::string, MateFixRecord*> forMateMatching;
    std::set<MateFixRecord*> writtenReferenced;
    int32_t lastMateFixLoc = 0;
    int32_t addedCount = 0;
    ReadWriter* writer;
    // Records at or after this position still belong to the piece (beyond its end on the last piece of a contig,
    // for records placed past the contig's end); 0 means the piece's end.
    uint32_t pieceEnd = 0;

    bool inPiece(int32_t pos) const;

private:
    void emit(int32_t P, bool marginOnly);
    void eraseMate(std::unordered_map<std::string, MateFixRecord*>::iterator it);
    bool waitsForMate(const MateFixRecord* r) const;
    bool inBuffer(MateFixRecord* r) const;
    void removeFromBuffer(MateFixRecord* r);
    void trace(const char* label, const MateFixRecord* r) const;
};
