// Cutting spliced reads into one record per aligned segment, and hard-clipping the short segment ends that
// overhang into a skipped region and disagree with the reference there.
//
// A read whose CIGAR holds N (reference skip) operations becomes one record per stretch between them. Every
// record keeps the source read's name, flag word, mate fields and tags, and gets hard clips such that its
// position minus its leading clip equals the read's unclipped start, and its end plus its trailing clip the read's
// unclipped end (clip lengths count reference positions, skips and deletions included).
//
// Ownership: a ReadPiece either borrows its read (the read cache's own object, `owned` false) or owns a BAMRead
// made here (`owned` true); whoever drops an owned piece deletes its read. The SpliceTracker points at reference
// bases it does not own. Threading: everything here is used by one walker thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

class Read;

namespace splicesplit {

// The leading and trailing soft-clip lengths, hard clips skipped; a clip counted as leading is not counted again
// as trailing (a CIGAR of clips only has its soft clip counted as leading).
void softClipLengths(const uint32_t* cigar, int n, int& leading, int& trailing);
void softClipLengths(const Read* read, int& leading, int& trailing);

// Folds the deletions and skips that follow a leading H (or precede a trailing H) into that H. Returns the
// length added to the leading H: the position shift of a record with this CIGAR.
int32_t foldClipGaps(std::vector<uint32_t>& cigar);

// A new BAMRead from read: the given position and CIGAR, the bases and qualities [offset, offset + length), and
// everything else (name, flag, mate fields, every aux field) of the read.
Read* buildPieceRead(const Read* read, int32_t pos, const uint32_t* cigar, int n_cigar, int offset, int length);

// A new BAMRead of the CIGAR operations [first, last) of read, hard-clipped to keep its unclipped ends.
Read* cutPiece(const Read* read, int first, int last);

struct ReadPiece {
    Read* read = nullptr;
    int32_t clipStart = 0;   // position minus the leading soft clip
    int32_t clipEnd = 0;     // end plus the trailing soft clip
    int32_t keepStart = 0;   // reference range to keep
    int32_t keepEnd = 0;
    bool owned = false;
    int32_t length = 0;      // query length

    ReadPiece() = default;
    ReadPiece(Read* r, bool own) { reset(r, own); }
    void reset(Read* r, bool own);
    // The read hard-clipped to [keepStart, keepEnd), or the piece's own read when nothing is cut.
    Read* trimmedRead() const;
    // Replaces the read by its trimmed form (deleting an owned old one).
    void applyTrim();
};

struct Splice {
    int32_t start = 0;   // first skipped position
    int32_t end = 0;     // first position after it
    bool operator<(const Splice& o) const { return start != o.start ? start < o.start : end < o.end; }
    bool operator==(const Splice& o) const { return start == o.start && end == o.end; }
};

// The splices and pieces of one step: each (piece, splice) pair is tested once, whichever came first.
class SpliceTracker {
public:
    // Empties the tracker for a new step; ref points at the window's bases [refStart, refEnd).
    void reset(int32_t maxBases, int32_t maxMismatches, const char* ref, int32_t refStart, int32_t refEnd);
    void addPiece(const ReadPiece& piece);
    void addSplice(const Splice& splice);
    void checkOverhang(const Splice& splice, ReadPiece& piece) const;

    size_t spliceCount() const { return splices_; }
    std::deque<ReadPiece> pending;

private:
    int32_t maxBases_ = 40;
    int32_t maxMismatches_ = 1;
    const char* ref_ = nullptr;
    int32_t refStart_ = 0;
    int32_t refEnd_ = 0;
    size_t splices_ = 0;
    std::map<int32_t, std::set<Splice>> byStart_;
    std::map<int32_t, std::set<Splice>> byEnd_;
};

// Cuts one read into pieces overlapping [windowStart, windowEnd); with a tracker the pieces and the splices go
// to it, without one the pieces are appended to pieces.
void splitRead(Read* read, std::deque<ReadPiece>& pieces, int64_t windowStart, int64_t windowEnd,
               SpliceTracker* tracker);

// Stable sort of (read, owned) entries in record order (bam_record_diff level 4).
void sortPieceReads(std::vector<std::pair<Read*, bool>>& out);

}  // namespace splicesplit
