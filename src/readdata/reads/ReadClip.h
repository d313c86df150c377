// `ReadClip`: the part of a read used inside a reference window, with its overlapping mate, and the builders
// that cut reads into clips for a window.
//
// A clip is a value; it points at its read (owned by the read cache) and, when linked, at its mate's clip in
// the same vector or in a vector of mate clips that must outlive it (so the vector must not grow afterwards).
// Soft-clipped bases that a clip keeps are placed on the reference next to the alignment, so sloc/eloc may
// reach beyond the aligned part [apos, aend).
// Threading: no shared state. Errors: none; reads that cannot be clipped give no clip.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "readdata/reads/Read.h"

struct ReadClip {
    Read* read = nullptr;
    int soff = 0;               // read range [soff, eoff)
    int eoff = 0;
    uint32_t sloc = 0;          // reference range [sloc, eloc)
    uint32_t eloc = 0;
    ReadClip* mate = nullptr;   // the overlapping mate's clip
    int mateOffset = 0;         // the mate's read offset at the start of the overlap
    int overlap = 0;            // reference length of the overlap
    uint32_t apos = 0;          // where the aligned (not projected) bases begin and end
    uint32_t aend = 0;
    uint8_t agreeCap = 0;       // quality caps inside the mate overlap
    uint8_t disagreeCap = 0;
    uint8_t indelCap = 0;
    uint8_t lpad = 0;
    uint8_t rpad = 0;

    // [soff - lpad, eoff + rpad)
    void paddedRange(int& start, int& end) const {
        start = soff - lpad;
        end = eoff + rpad;
    }
    // The clip's bases; with pads written into buffer between 'Z' pads, else a pointer into the read.
    const char* getBases(char* buffer) const;
    // BI / BD text (quality + 33) of the clip, with pads and overlap caps; see ReadClip.cpp.
    const char* getBIQuals(char* buffer) const;
    const char* getBDQuals(char* buffer) const;
    // Gives clips without a mate link at the window edges pads of up to length bases.
    static void setEdgePads(uint32_t windowStart, uint32_t windowEnd, std::vector<ReadClip>& clips, int thresh,
                            int length);
};

// Clip order: reference start ascending, then compareReads. A strict weak order.
bool compareReadEntries(const ReadClip& a, const ReadClip& b);

// makeReadClips flags.
enum : int {
    CLIP_SOFTCLIPS = 1,     // drop the soft-clipped bases of every read
    CLIP_ADAPTOR = 2,       // keep soft clips only for facing pairs, cut to the fragment
    CLIP_NO_LEADING_SC = 4  // no special placement of reads usable only in their leading soft clip
};

void makeReadClips(uint32_t start, uint32_t end, uint8_t minBaseQual, const std::list<Read*>& reads,
                   std::vector<ReadClip>& out, int flags);
// Untrimmed clips of the window and, per clip, the index of its mate's clip or -1.
void makeReadClipsWithMates(uint32_t start, uint32_t end, const std::list<Read*>& reads,
                            std::vector<ReadClip>& out, std::vector<int>& mates);
// For every clip whose read's mate is in reads, appends a full-length clip of the mate to mateClips and links
// the two when they overlap. mateClips is reserved up front so links stay valid; it must outlive clips.
void makeReadClipsLinkMates(std::vector<ReadClip>& clips, const std::list<Read*>& reads,
                            std::vector<ReadClip>& mateClips, uint8_t cap1, uint8_t cap2, uint8_t cap3);
// Links the clips of the two mates of a pair whose mate starts inside the clip's span.
void linkOverlappingMates(std::vector<ReadClip>& clips, uint8_t agreeCap, uint8_t disagreeCap, uint8_t limitCap);
