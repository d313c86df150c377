// Aligned reads: the `Read` record every algo sees, `BAMRead` decoded lazily from its own copy of a raw BAM
// record, and the CIGAR block walk (`ReadBlock`, Read::initBlocks / Read::nextBlock).
//
// Ownership: a `Read` points into storage it does not manage itself (the base class) or into the data block of
// the `bam1_t` it owns (`BAMRead`). Its header and read group belong to the input layer and outlive it.
// Threading: a read is used by one thread at a time; getBases() of a `BAMRead` decodes on first use.
// Errors: records whose lengths do not match their data raise RuntimeError in init(); records that are
// well-formed bytes but make no sense as alignments (bad CIGAR, position past the contig...) are accepted and
// marked in the status byte, so that read masks can drop them.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "readdata/reads/BamRecord.h"
#include "readdata/genome/Locus.h"



struct ReadGroup;   // the read-group record of the merged header (input layer)
struct ReadClip;

// Status bits; a read mask tests (status << 16) | flag.
enum : uint8_t {
    READ_BADMATE = 0x1,        // paired, mate mapped, mate on another contig
    READ_INVALID = 0x2,        // malformed record, end past its contig, no header, or no read group
    READ_NOMAPQUAL = 0x4,      // mapping quality 255
    READ_ZEROMAPQUAL = 0x8,    // mapping quality 0
    READ_BADCIGAR = 0x10,      // zero-length operation, clips or indels in impossible places
    READ_NCIGAR = 0x20,        // CIGAR with a reference skip
    READ_ZEROREFLEN = 0x40     // CIGAR that consumes no reference
};

// Block kinds of the CIGAR walk.
enum : uint32_t {
    BLOCK_MATCH = 1, BLOCK_INS = 2, BLOCK_DEL = 4, BLOCK_SOFTCLIP = 16, BLOCK_SKIP = 0x80000000u
};

// State of a CIGAR block walk. wstart/wend may be narrowed after initBlocks and between blocks.
struct ReadBlock {
    uint32_t wstart = 0, wend = 0;   // the window, already clipped to the read's span
    uint32_t rstart = 0, rend = 0;   // block's reference range, cut to the window (empty for I, S and P)
    int qstart = 0, qend = 0;        // block's read range, cut together with the reference range
    uint32_t kind = 0;               // BLOCK_* of the block
    uint32_t prevKind = 0;           // kind of the CIGAR operation before (own kind when cut at its start)
    uint32_t nextKind = 0;           // kind of the operation after (own kind when cut at its end; 0 at the end)
    uint32_t cutStart = 0, cutEnd = 0;  // bases of the block cut off at the window start and end
    char op = 0;                     // CIGAR letter
    int next = 0;                    // index of the next CIGAR operation
    // walk cursor
    uint32_t mask = 0;
    int64_t rcur = 0;
    int64_t qcur = 0;
};

class Read {
public:
    // The fields are ordered so that none is padded: a read cache holds millions of reads.
    int input = 0;                      // input index, set by the read cache
    int n_cigar = 0;
    const char* name = nullptr;
    mutable const char* bases = nullptr;  // stored bases (decoded on demand by other read kinds)
    const uint8_t* quals = nullptr;     // raw Phred values
    int len = 0;                        // query length
    uint8_t mapq = 0;
    uint8_t status = 0;
    uint16_t flag = 0;
    int tid = -1;
    uint32_t pos = 0;                   // first aligned base, 0-based
    uint32_t end = 0;                   // exclusive
    int mtid = -1;
    uint32_t mpos = 0;
    int isize = 0;
    uint32_t* cigar = nullptr;
    const ReadGroup* rg = nullptr;
    const bam_header_t* header = nullptr;

    Read() = default;
    Read(const Read&) = default;
    Read& operator=(const Read&) = default;
    virtual ~Read();
    virtual const char* getBases() const;
    virtual const uint8_t* getQuals() const;
    virtual const char* getBI() const;   // "BI" string (quality + 33), null when absent
    virtual const char* getBD() const;
    // Finds both BI and BD now, as getBI and getBD would, so that later calls only read.
    virtual void settleIndelQuals() const {
        getBI();
        getBD();
    }
    // Encodes the read into b (core, bin, name, CIGAR, packed bases, qualities; no aux), growing b's data.
    virtual void toBam(bam1_t* b) const;
    // The record toBam would give: the read's own record where it is already that, else scratch filled by
    // toBam. The result is valid while the read and scratch are unchanged.
    virtual const bam1_t* asBam(bam1_t* scratch) const;
    // Re-reads every field from b; the fields point into b's data block, which must outlive the read.
    virtual void init(const bam1_t* b);

    // The duplicate score of the qualities (qualityScore) noted for the read, so that later readers need not
    // visit them again: noted by whoever fills the read, forgotten by init().
    void noteScore(uint32_t s) const {
        score_ = s;
        scoreNoted_ = true;
    }
    bool notedScore(uint32_t& s) const {
        s = score_;
        return scoreNoted_;
    }

    // The combined mask word.
    uint32_t extFlag() const { return (uint32_t)status << 16 | flag; }
    uint32_t getLength() const { return (uint32_t)len; }
    // Sets the read group; a null group marks the read invalid.
    void setReadGroup(const ReadGroup* g);

    const char* contigName() const;
    const char* mateContigName() const;
    std::string cigarString() const;
    void getSoftClips(int& leading, int& trailing) const;
    void getHardClips(int& leading, int& trailing) const;
    void countQualSoftClips(unsigned& atStart, unsigned& atEnd, int minQual) const;
    Locus unclippedStart() const;
    // Read offsets [first, last) of the aligned part inside [start, end); false (outputs untouched) when the
    // alignment does not overlap the window.
    bool getAlignment(Locus start, Locus end, int& first, int& last) const;
    // The aligned part inside [start, end) with deletions at its edges trimmed; false when nothing is left.
    bool getClip(Locus start, Locus end, ReadClip& clip) const;
    // The part of the read around position p inside [start, end), soft clips counted (placed next to the
    // alignment), a pair's read cut to its fragment, and ends of quality <= qualLimit trimmed, never past p
    // on the left nor p + max(lenDiff, 0) on the right. False when nothing remains.
    bool getQualClip(ReadClip& clip, Locus start, Locus end, Locus p, int lenDiff, int qualLimit) const;

    void initBlocks(ReadBlock& blk, Locus start, Locus end, uint32_t kindMask) const;
    bool nextBlock(ReadBlock& blk) const;

    // Qualities of a clip (see ReadClip.h); clipGetQuals returns a pointer into buffer or into the read.
    static uint8_t clipGetQual(const ReadClip& clip, int offset);
    static const uint8_t* clipGetQuals(uint8_t* buffer, const ReadClip& clip);

protected:
    bool rgMissing_ = false;   // setReadGroup(null) was called: keeps READ_INVALID across init()
    mutable bool scoreNoted_ = false;
    mutable uint32_t score_ = 0;
    // Fills the fields from b (pointers into b's data) and computes the status byte.
    void initFields(const bam1_t* b);
};

// A read over its own copy of a raw record. The data block holds data_len + len + extra bytes; the decoded
// bases live in its last len bytes (not NUL-terminated). Callers may change flags and aux fields of `bam` in
// place; afterwards they call init(&bam), which clears the cached bases, BI/BD positions and adopted aux facts.
// compact() shrinks the block for a read that nothing will rewrite any more: to the record and its decoded
// bases, or to the record alone, its decoded bases written over its qualities, which it then no longer has.
class BAMRead : public Read {
public:
    bam1_t bam;

    BAMRead(const bam1_t* b, const bam_header_t* h, int extra);
    // Takes over b's data block instead of copying it, growing it for the decoded bases and extra bytes
    // when it is too small; b is left an empty record, ready to be read into again.
    enum TakeData { kTakeData };
    BAMRead(bam1_t* b, const bam_header_t* h, int extra, TakeData);
    BAMRead(const BAMRead&) = delete;
    BAMRead& operator=(const BAMRead&) = delete;
    ~BAMRead() override;
    const char* getBases() const override;
    const uint8_t* getQuals() const override;
    const char* getBI() const override;
    const char* getBD() const override;
    // One walk over the aux fields for both tags where neither was looked up and the fields are sound.
    void settleIndelQuals() const override;
    // A copy of the own record without its PG field, with contig, mate contig and flag from the Read fields.
    void toBam(bam1_t* b) const override;
    // The own record itself when contig, mate contig and flag still match the Read fields and it has no PG
    // field.
    const bam1_t* asBam(bam1_t* scratch) const override;
    void init(const bam1_t* b) override;
    void clearCache() {
        bases = nullptr;
        bi_off = bd_off = 0;
        auxKnown_ = false;
    }
    // Takes the facts of a walk over the own record's aux fields (bam_aux_summary of it, sound): BI and BD
    // are then found, and look-ups of absent tags need no walk, until init() or clearCache().
    void adoptAux(const AuxSummary& s);
    // The field of tag as bam_aux_find gives it, without a walk when the adopted facts show the tag absent.
    const uint8_t* findAux(const char tag[2]) const {
        if (auxKnown_ && !(auxTags_ >> bam_aux_tag_bit(tag) & 1)) return nullptr;
        return bam_aux_find(&bam, tag);
    }
    // The data block cut to data_len + len bytes (keepQualities) or to data_len bytes, the decoded bases then
    // in place of the qualities: getQuals() gives null from then on, and toBam/asBam write the qualities as
    // absent (0xFF). Spare bytes asked for by filters are given up, so no filter may run on the read after it.
    void compact(bool keepQualities);
    bool hasDroppedQualities() const { return qualsDropped_; }
    // Hands the data block over to the caller (who frees it, or gives it to another record) and leaves the
    // read without one: only its destruction may follow.
    uint8_t* detachData(int32_t* capacity) {
        uint8_t* d = bam.data;
        *capacity = bam.m_data;
        bam.data = nullptr;
        bam.m_data = bam.data_len = 0;
        return d;
    }

private:
    mutable int32_t bi_off = 0;   // 0: not looked up, -1: absent, else offset of the string in bam.data
    mutable int32_t bd_off = 0;
    bool qualsDropped_ = false;   // the decoded bases lie over the quality bytes
    mutable bool auxKnown_ = false;   // auxTags_ holds the tags of the aux fields as they stand
    mutable uint32_t auxTags_ = 0;    // bits bam_aux_tag_bit of the tags present
    void makeRoom();
    const char* auxString(int32_t& off, const char tag[2]) const;
};

// The sum of the qualities from 15 to 127 of n values (wrapping as a 32-bit sum), and of a read's qualities (0
// without qualities; a score noted for the read is taken as it is).
uint32_t qualityScore(const uint8_t* q, int n);
uint32_t qualityScore(const Read* read);

// Three-way read order: forward strand first, then name, flag, mapping quality, mate contig, mate position,
// template length.
int compareReads(const Read* a, const Read* b);

// Pair extraction over read lists (see Read.cpp for the exact matching rules).
void extractMatePairs(std::list<Read*>& from, std::list<Read*>& to);
void extractPairsByMask(std::list<Read*>& from, std::list<Read*>& to, uint32_t mask);
void extractOverlappingMates(std::list<Read*>& from, std::list<Read*>& pairs);
