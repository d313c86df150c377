/*
 * Reads region texts into 0-based half-open ranges and prints them back with 1-based starts.
 * RegionSpec::parse works inside the caller's buffer and leaves contig pointing into it, so the
 * buffer must outlive the region or the name must be interned. parseIntervalList does the latter
 * for each comma-separated item before grouping the regions by contig.
 */
#include "readdata/genome/RegionSpec.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// An unsigned decimal number of at most 32 bits filling [p, end); false for anything else.
bool readNumber(const char* p, const char* end, uint32_t& out) {
    if (p == end) return false;
    uint64_t v = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + uint32_t(*p - '0');
        if (v > 0xffffffffull) return false;
    }
    out = uint32_t(v);
    return true;
}

// The range part after the ':' as a 0-based half-open range.
bool parseRange(const char* text, uint32_t& start, uint32_t& end) {
    const char* stop = text + strlen(text);
    const char* sep = text;
    while (sep < stop && *sep != '-' && *sep != '+') ++sep;
    uint32_t first;
    if (!readNumber(text, sep, first) || first == 0) return false;
    if (sep == stop) {
        start = first - 1;
        end = first;
        return true;
    }
    uint32_t second;
    if (!readNumber(sep + 1, stop, second)) return false;
    if (*sep == '-') {
        if (second < first) return false;
        start = first - 1;
        end = second;
        return true;
    }
    // The end is checked in 64 bits before it is narrowed, and a zero length is refused as an
    // empty region.
    if (second == 0 || uint64_t(first) - 1 + second > 0xffffffffull) return false;
    start = first - 1;
    end = first - 1 + second;
    return true;
}

}  // namespace

bool RegionSpec::parse(RegionSpec& region, char* text) {
    if (!text || !*text) return false;
    // Must come before the search for ':'; a declared name such as "a:5" would otherwise be read
    // as base 5 of "a".
    if (findDeclaredContigName(text)) {
        region.contig = text;
        region.start = 0;
        region.end = WHOLE_CONTIG_END;
        return true;
    }
    char* colon = strrchr(text, ':');
    if (!colon) {
        region.contig = text;
        region.start = 0;
        region.end = WHOLE_CONTIG_END;
        return true;
    }
    if (colon == text) return false;
    uint32_t start, end;
    // The range goes into locals first, so region is unchanged when it is bad.
    if (!parseRange(colon + 1, start, end)) return false;
    *colon = '\0';
    region.contig = text;
    region.start = start;
    region.end = end;
    return true;
}

std::string RegionSpec::toString(const RegionSpec& region) {
    const char* name = region.contig ? region.contig : "";
    if (strcmp(name, NO_COOR) == 0) return name;
    char numbers[32];
    // A whole-contig region is printed with its numbers, as ":1-4294967295".
    snprintf(numbers, sizeof numbers, ":%u-%u", region.start + 1, region.end);
    return std::string(name) + numbers;
}

bool parseIntervalList(const char* text, RegionMap& regions) {
    // A null text is treated as an empty one, which fails like any empty item, including one after
    // a trailing comma.
    std::string all(text ? text : "");
    size_t pos = 0;
    for (;;) {
        size_t comma = all.find(',', pos);
        std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        RegionSpec r;
        if (!RegionSpec::parse(r, item.data())) {
            // The item may have been cut in place; report the text as given.
            fprintf(stderr, "Failed to parse interval string %s\n",
                    all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos).c_str());
            return false;
        }
        // r.contig points into item, which ends with this pass of the loop, so it is replaced by
        // the interned name before r is stored.
        r.contig = internContigName(r.contig);
        regions[r.contig].push_back(r);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return true;
}
