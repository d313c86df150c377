// Soft-clip projection between the mates of a paired UMI family. Aligners often soft-clip the last bases of a
// read instead of placing a short indel near its end, while the mate shows the indel further from its own end;
// projectSoftClips copies such an indel into the clipped mate when the bases next to it agree (family-wide when
// every pair shows one event, then pair by pair), so that both mates carry it into the consensus. Also the CIGAR
// clip utilities.
//
// Ownership: every read made here is a new BAMRead appended to the caller's created-read list (the caller deletes
// them); pairs are replaced in place and point to reads of the family or of that list.
// Threading: stateless; calls on different families may run at once. Errors: none (an event whose splice does
// not cover the read's bases leaves the mate unchanged).
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

class Read;
class BAMRead;
struct bam1_t;
struct UMIParam;

struct CigarEvent {
    int op;      // BAM_CINS, BAM_CDEL or BAM_CSOFT_CLIP
    int length;
    int offset;  // read offset
};
// Reference position -> the I, D or S there (a leading clip at the read's start, a trailing one at its end).
using CigarEventMap = std::map<int64_t, CigarEvent>;

struct IndelEvent {
    int op = 0;      // 1 insertion, 2 deletion
    int length = 0;  // 0: no event
    int pos = 0;     // reference position (first deleted base)
    int side = 0;    // -1: into the receiving read's left part; +1: its right part
};

CigarEventMap buildCigarEventMap(const Read* r);
// Lengths of the leading and trailing soft clips (hard clips passed over; a CIGAR of soft clips only counts them
// on both sides) and the indexes of the last leading and first trailing clip; true when any.
bool getSoftClipLens(const uint32_t* cigar, int n, int& lead, int& trail, int* leadIndex, int* trailIndex);
bool bamGetSoftClipLens(const bam1_t* b, int& lead, int& trail, int* leadIndex, int* trailIndex);
// Sum of the M, = and X lengths.
int alignedLength(const uint32_t* cigar, int n);

// self with the event spliced in and the mate's alignment on the event's other side; null when the new CIGAR
// does not cover exactly self's bases.
BAMRead* spliceIndelEvent(const Read* self, const Read* mate, const IndelEvent& e);
// Splices e1 into the first mate and e2 into the second (both from the mates as they were); 1 when a mate was
// replaced.
int applyPairEvents(std::pair<BAMRead*, BAMRead*>& pair, std::vector<Read*>& created, const IndelEvent& e1,
                    const IndelEvent& e2);
// The projection over a family's pairs (forward mate first afterwards); key is the family range, reset by the
// family-wide step. 1 when something changed.
int projectSoftClips(const UMIParam& param, std::pair<int64_t, int64_t>& key,
                     std::vector<std::pair<BAMRead*, BAMRead*>>& pairs, std::vector<Read*>& created);
