// RegionSpec: a region of one contig, 0-based and half-open, and its text form.
//
// Region text (positions 1-based): "contig" (the whole contig, [0, 0xffffffff)), "contig:pos" (one base),
// "contig:start-end" (end inclusive) or "contig:start+length". The whole text is first looked up as a
// declared contig name (see Contig.h); otherwise it is cut at its last ':', so contigs whose names contain
// ':' can be addressed once the reference or the read headers have declared them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/genome/Contig.h"

struct RegionSpec {
    const char* contig = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;

    // End of a region that covers its whole contig.
    static constexpr uint32_t WHOLE_CONTIG_END = 0xffffffffu;

    // Parses text in place: contig points into text, which is cut at the ':' before the range. False for text
    // that cannot be read (empty name, bad or zero position, end before start, numbers beyond 32 bits); the
    // region is then unchanged, though text may have been cut.
    static bool parse(RegionSpec& region, char* text);

    // "%s:%u-%u" with the 1-based start and the end; the bare name for NO_COOR.
    static std::string toString(const RegionSpec& region);
    std::string toString() const { return toString(*this); }
};

// Contig name -> that contig's regions, in the order they were added.
typedef std::map<std::string, std::vector<RegionSpec>> RegionMap;

// Parses comma-separated region texts and appends each region to its contig's list; the regions' contig
// pointers are canonical names (Contig.h). Prints "Failed to parse interval string %s" for a bad item and
// returns false; items before it have been added.
bool parseIntervalList(const char* text, RegionMap& regions);
