// AlignedRead: the indel realigner's working record for one read of a target, and the consensus operations the
// realigner places reads with.
//
// An AlignedRead wraps a read (never changed), collects its candidate new start and CIGAR and its scores, decides
// whether the new alignment is taken (commitRealignment), and builds the rewritten raw record (toBam): new start,
// CIGAR and bin, OC (old CIGAR), OP (old position, only when moved), MD removed, NM rewritten only when present.
//
// A Consensus is the reference window with one insertion or deletion applied. createConsensus builds one from a
// known simple indel, consensusFromRead from a read whose alignment holds exactly one indel; leftShiftIndel moves
// the single indel of a CIGAR to its leftmost equivalent place; placeReadOnConsensus gives a read the start and
// CIGAR of its offset on the consensus.
//
// Ownership: the read is borrowed; a record built by toBam is the AlignedRead's until toBam(true) hands it over
// (the caller frees it with bam_destroy). Threading: plain values, one thread at a time. Errors: createConsensus
// with equal allele lengths raises RuntimeError; the others report through their results.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class Read;
struct bam1_t;

namespace realign {

using Cigar = std::vector<uint32_t>;

// Base code of a regular base (A, C, G, T upper case: 0..3), 4 for every other byte.
extern const uint8_t kBaseCode[256];
inline bool isRegularBase(char c) { return kBaseCode[(unsigned char)c] < 4; }

// The raw record of a read (its own for a BAMRead); RuntimeError for reads without one.
const bam1_t* rawRecord(const Read* read);

class AlignedRead {
public:
    AlignedRead(Read* read, int leadingSoftClips, int trailingSoftClips);
    virtual ~AlignedRead();
    AlignedRead(const AlignedRead&) = delete;
    AlignedRead& operator=(const AlignedRead&) = delete;

    // realignedCigar := the read's CIGAR without its clips.
    void stripClips();
    // realignedCigar := cigar with the read's own clip operations put back (when it has soft clips).
    void setRealignedCigar(const Cigar& cigar);
    // True when the new alignment differs from the read's and moves it by at most maxMove bases.
    bool commitRealignment(int maxMove);
    // nm of the new alignment against ref, whose first base lies at leftmostIndex.
    void computeMismatchTags(const char* ref, int leftmostIndex);
    // The rewritten record; with release the caller owns it.
    bam1_t* toBam(bool release);

    // Aligned length (read length without the soft clips).
    int alignedLength() const;

    Read* read;
    int leadingSoftClips;
    int trailingSoftClips;
    bam1_t* cachedRecord = nullptr;
    int nm = 0;
    int realignedStart = -1;
    Cigar realignedCigar;
    int realignedMappingQual;
    int mismatchScore = 0;
    int alignedScore = 0;
};

struct Consensus {
    int refOffset = 0;
    int totalScore = 0;
    Cigar cigar;
    std::string bases;
};

// Variant type of a REF length and ALT text: 1 SNP, 2 MNP, 3 indel, 5 symbolic; for several ALTs their common
// type, 4 when they differ, 0 for none.
int classifyAllele(int refLength, const std::string& alt);
int classifyAlleles(int refLength, const std::vector<std::string>& alts);

void createConsensus(const std::string& window, int leftMostIndex, int pos, int refLength, const std::string& alt,
                     Consensus& out);
bool consensusFromRead(const std::string& window, int leftMostIndex, const AlignedRead& read, Consensus& out);
Cigar leftShiftIndel(const Cigar& cigar, const char* ref, int refLength, const char* bases, int refOffset,
                     int basesOffset);
bool placeReadOnConsensus(const Consensus& consensus, int leftMostIndex, AlignedRead& read, int offset);

std::string cigarText(const Cigar& cigar);
void printConsensus(FILE* out, const Consensus& c);
void printConsensus(FILE* out, const std::vector<Consensus>& cs);

}  // namespace realign
