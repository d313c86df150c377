// Helpers on reads and raw records shared by the UMI families and duplicate marking: mate fields of a
// consensus pair, soft clips re-aligned against the reference, CIGAR text, record orders, overlap and strand
// tests, 5' positions and the strand digit of a duplex UMI tag. (The reference-skip helpers live with the
// duplicate-marking core, DedupImpl.h; bamRecordLess with the record sorts, DedupRecords.h.)
//
// Stateless (the debug_polish_sc switch is read at start-up); records passed in are changed in place and their
// data block may grow or shrink. No errors: records that cannot be used are left unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class BAMRead;
class Read;
struct bam1_t;

// Makes the primary read 1 and read 2 among the records agree: an unmapped one placed at the mapped one, mate
// fields, mate flags, template lengths, and the MC, MQ, Q2 and R2 tags the records already carry.
void setMateInfo(bam1_t** records, int count);
// The mate of a half family's consensus record (a family whose two ends are called apart, each from its own
// reads): known here only when every read is a mapped first or second read with a mapped mate, all reads share
// one contig, start, CIGAR and strand and their mates one contig, start, strand and MC CIGAR (no padding in
// either). Each end's single-strand consensus of such reads has their common alignment (the caller leaves it
// unpolished), so the other end, testing the same pairs from its side, comes to the same answer and the same
// values. False (mate left unset) otherwise.
struct HalfFamilyMate {
    int tid = -1;
    int64_t pos = 0;
    int64_t end = 0;  // exclusive
    bool reverse = false;
    std::string cigar;
};
bool halfFamilyMate(const std::vector<BAMRead*>& reads, HalfFamilyMate& mate);
// Points the half family's record b at that mate: mate contig and start, mate-reverse flag, template length
// and MC.
void setHalfFamilyMate(bam1_t* b, const HalfFamilyMate& mate);
// Re-aligns the soft clips at both ends against the reference bases ref of [windowStart, windowEnd); with
// limit >= 2 a clip left shorter than limit is aligned whole. A clip next to an insertion or deletion is left
// as it is. True when the record changed.
bool polishSoftClips(bam1_t* b, const char* ref, int64_t windowStart, int64_t windowEnd, int limit);
// The three-row display (operations, read, reference) of an alignment; returns the characters written.
int formatAlignment(char* buffer, size_t size, const uint32_t* cigar, int n, const char* bases,
                    int64_t unclippedStart, int64_t unclippedEnd, const char* ref, int64_t windowStart,
                    int64_t windowEnd);
std::string getCigarString(const bam1_t* b);
// Both mapped on one contig and overlapping; with strand set, also on opposite strands.
bool readsOverlap(const Read* a, const Read* b, bool strand);
// Reverse: end - 1 plus trailing soft clips; forward: pos minus leading soft clips (clips count with clip != 0).
int64_t getFivePrimePos(const Read* read, int clip);
// The last character of the tag's text minus '0'; -1 without the tag or with an empty text.
int getTagDigit(const Read* read, const char tag[2]);
// Read name byte-wise; on equal names, true exactly when a is read 1 (0x40).
bool bamNameLess(const bam1_t* a, const bam1_t* b);
// The first field of each of the n tags, found in one walk over b's fields: found[i] as bam_aux_find(b, tags[i])
// gives it (the type byte; null when absent). False, with found unset, when the fields are damaged or do not fill
// the record's aux length: the caller then looks them up one by one, which raises where bam_aux_find does.
bool findAuxFields(const bam1_t* b, const char* const* tags, int n, uint8_t** found);

// Output records of duplicate marking, recycled per thread: takeOutputRecord gives a record to be filled whole
// (bam_copy, Read::toBam): a spare one of this thread, which keeps its data block and the fields of its last
// use, or a new one. recycleOutputRecord takes a written record back (a bounded number of spares per thread; the
// rest are destroyed). A taken record is owned by the caller and may also be destroyed with bam_destroy.
bam1_t* takeOutputRecord();
void recycleOutputRecord(bam1_t* b);
// Takes written records (null ones are skipped) for any thread's takeOutputRecord: records made on many threads
// and written on one are used again where records are made next, instead of being freed into the heaps of the
// threads that made them, each under its lock while that thread allocates. A bounded number of bytes is kept
// for all threads; the records past it are destroyed.
void shareOutputRecords(bam1_t* const* records, size_t n);

// Blocks of output records, for a window's records from when they are queued until they are written. They are
// made on the pool's threads and written on another, so in the heaps they would lie among the threads' own
// data, and the pages they leave would stay half used; copied into blocks that the engine keeps and uses again
// window after window, they take the same few blocks however many threads make them.
// OutputRecordBlocks: the blocks of one engine (thread-safe), all freed with it. OutputRecordStore: where one
// window's records are placed, a block at a time, under the window's lock. place copies a record into the block
// being filled (the copy's struct and data marked BAM_OWNED_*, so that its data block may grow as any
// record's); each record placed holds its block, and so does the store while it fills it: a block goes back
// for other windows once its records are let go through dropOutputRecord (as recycleOutputRecord and
// shareOutputRecords do) and the store has moved on to another block or was sealed. A placed record destroyed
// otherwise keeps its block to the end of the engine.
class OutputRecordBlocks {
public:
    static constexpr size_t kBlockSize = size_t(32) << 10;
    OutputRecordBlocks() = default;
    OutputRecordBlocks(const OutputRecordBlocks&) = delete;
    OutputRecordBlocks& operator=(const OutputRecordBlocks&) = delete;
    ~OutputRecordBlocks();
    // A free block of kBlockSize bytes; null when none can be had.
    void* take();
    void give(void* block);
    // Blocks made so far, and those of them free now.
    size_t made();
    size_t idle();

private:
    std::mutex lock_;
    std::vector<void*> free_, all_;
};

class OutputRecordStore {
public:
    explicit OutputRecordStore(OutputRecordBlocks* blocks = nullptr) : blocks_(blocks) {}
    OutputRecordStore(const OutputRecordStore&) = delete;
    OutputRecordStore& operator=(const OutputRecordStore&) = delete;
    ~OutputRecordStore() { seal(); }
    void setBlocks(OutputRecordBlocks* blocks) {
        seal();
        blocks_ = blocks;
    }
    // A copy of b in the store; null (b to be kept as it is) when it fits no block or no block can be had.
    bam1_t* place(const bam1_t* b);
    // No more records go into the block being filled; the next place starts another.
    void seal();

private:
    OutputRecordBlocks* blocks_ = nullptr;
    void* block_ = nullptr;
    char* at_ = nullptr;
    char* end_ = nullptr;
};

// A written record let go: one placed in a store gives up its hold on its block (its data freed when it grew
// out of the block), any other is destroyed.
void dropOutputRecord(bam1_t* b);

// The CIGAR text of packed operations (length << 4 | op), "*" when there is none (debug lines).
std::string cigarText(const std::vector<uint32_t>& cigar);
