// The alignment of a UMI family's consensus read and the tandem-repeat marks of its bases.
//
// tallyAlignmentVotes counts per reference position how many reads of the family align a base there, delete it
// or soft-clip over it (weighted by the group-size tag of each read), and counts the insertions by position and
// length; buildConsensusStates turns the votes into one state per position (M, D or S), trims the window and
// keeps the insertions that enough reads support; consensusStatesToCigar writes the consensus CIGAR. The repeat
// finder marks the bases of short tandem repeats (units of 1 to 3 bases) with the unit's category, in the reads'
// own coordinates (markReadRepeats) or carried onto the consensus read (mark_reads_common_repeating).
//
// Stateless and reentrant: every call works on the containers it is given (and on scratch lists of its own thread,
// whose room is kept for the next call). The group-size tag name is a
// start-up switch (gs_tag, default "XZ"). No errors: reads that are not BAMReads add no votes; a repeat unit
// longer than 3 bases is a programming error (the assertion "len <= 3 && len > 0", a RuntimeError).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

class Read;

namespace UMI_CONSENSUS {

using ReadArray = std::vector<Read*>;
using ClipLengths = std::vector<std::pair<int, int>>;  // (leading, trailing) soft-clip lengths per read

// Votes of one reference position.
struct AlignmentVotes {
    uint32_t aligned = 0;
    uint32_t deleted = 0;
    uint32_t clipped = 0;
};
// (reference position, length) -> (support of first-of-template reads, support of the other reads).
using InsertionTable = std::map<std::pair<int, int>, std::pair<uint32_t, uint32_t>>;
using InsertionSet = std::set<std::pair<int, int>>;

// Consensus states: the CIGAR operation codes of M, D and S; 255 means no state.
enum : uint8_t { STATE_MATCH = 0, STATE_DEL = 2, STATE_CLIP = 4, STATE_NONE = 255 };

// Fills votes (resized to end - start) and adds to insertions.
void tallyAlignmentVotes(const ReadArray& reads, const ClipLengths& clips, int64_t start, int64_t end,
                         std::vector<AlignmentVotes>& votes, InsertionTable& insertions);
// Replaces states with one state per position of the trimmed window [start, end) (both moved inwards) and adds
// the supported insertions to kept. The insertion counts may be handed down to shorter insertions.
void buildConsensusStates(const ReadArray& reads, const std::vector<AlignmentVotes>& votes,
                          InsertionTable& insertions, int64_t& start, int64_t& end, std::vector<uint8_t>& states,
                          InsertionSet& kept);
// Appends the CIGAR words (length << 4 | op) of [start, end); initialOp has no effect.
void consensusStatesToCigar(const std::vector<uint8_t>& states, const InsertionSet& kept, int64_t start,
                            int64_t end, std::vector<uint32_t>& cigar, int initialOp);

struct UMI_RepeatingPatternCategory {
    // Category of the unit of len (1 to 3) bases at s: 1-4 single bases, 5-20 unordered base pairs, 21-84
    // rotation classes of three bases; 0 when a base is not A, C, G or T.
    static int getCategory(const char* s, int len);
};

// Marks (with the unit's category, where the mark is 0) the tandem repeats of unit length unit that span more
// than (minLength - 1) / unit copies; returns the number of newly marked bases.
int markTandemRepeats(const char* bases, int length, uint8_t* marks, int minLength, int unit);
// markTandemRepeats for the unit lengths 1 to largestUnit; returns the total.
int markRepeats(const char* bases, int length, uint8_t* marks, int minLength, int largestUnit);
// Marks of every read of the group over the first read's length (reads at least that long); returns the
// number of marked bases.
int markReadRepeats(const ReadArray& reads, std::vector<uint8_t>& marks, int minLength, int largestUnit);
// The reads' repeat marks carried onto the consensus read of the given states and CIGAR laid on the window from
// start; returns the number of marked consensus bases.
int mark_reads_common_repeating(const ReadArray& reads, const std::vector<std::pair<int, int>>& clips,
                                int64_t start, int64_t end, int consensusLength, const std::vector<unsigned char>& states,
                                const std::vector<unsigned int>& cigar, std::vector<unsigned char>& marks,
                                int minLength, int largestUnit);

}  // namespace UMI_CONSENSUS
