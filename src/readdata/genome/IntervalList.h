// IntervalList: a set of genome intervals grouped by contig, loaded from BED, Picard-style interval lists
// (with their @SQ header), VCF (plain or bgzip-compressed) or region text, then padded, merged and split.
//
// Intervals are 0-based and half-open. Each contig keeps its intervals in the order they were added until
// mergeOverlaps sorts them; contigs are kept in byte-wise name order. Target contig names are canonical
// (Contig.h), so they stay valid after the list is gone and compare by address with the reference's names.
// Loading problems are printed to standard error and reported by a false result. Not thread-safe for
// changes; const operations may run concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/genome/Contig.h"
#include "readdata/genome/RegionSpec.h"

class IOHandle;

class IntervalList {
public:
    struct Target {
        const char* contig = nullptr;  // canonical contig name
        uint32_t start = 0;            // 0-based
        uint32_t end = 0;              // exclusive
        char strand = '+';
        std::string name;
    };

    // Kinds of content loaded, one bit each.
    enum Kind { KIND_TEXT = 1, KIND_PICARD = 2, KIND_BED = 4, KIND_VCF = 8 };

    // Loads a file of the kind its content shows (Picard list, BED, VCF or region text; ".gz" files are
    // read through BGZF). On failure prints "Failed to open file %s: %s\n" or the failed kind's message
    // (after a line naming the bad line) and returns false, adding nothing.
    bool load(const char* path);
    // Adds comma-separated region texts (RegionSpec); prints "Failed to parse interval string %s" and returns
    // false on a bad one (the items before it stay added).
    bool addIntervalStrings(const char* text);

    // For each given contig whose length the list recorded (Picard @SQ, VCF ##contig), a differing length
    // prints "Contig %s from the interval list has an unexpected size %u != %u\n". Returns -1 when a length
    // differs, else 1 when every contig holding intervals is among the given ones, else 0.
    int matchContigs(const std::vector<Contig>& contigs) const;

    // Widens (n > 0) or narrows (n < 0) every non-empty interval by n bases on both sides, clamped at 0
    // and at 0xffffffff.
    void pad(int n);
    // Sorts each contig's intervals and merges those that overlap or touch, dropping empty ones.
    void mergeOverlaps();
    // Sets start and end of every inverted interval (start > end) to its midpoint.
    void fixInverted();
    // Cuts every interval of at least 2n bases into len / n about equal pieces (each at least n bases),
    // named after the interval with "_%d" and the piece number from 1 appended.
    void splitLong(uint32_t n);

    // Contig name -> [start, end) ranges, in the list's order.
    void toMap(RegionMap& map) const;
    // For a list loaded only from BED and Picard files: contig name -> copies of its targets, true. False
    // (map untouched) for other kinds.
    bool getTargetMap(std::map<std::string, std::vector<Target>>& map) const;
    // Per contig: sort by start then end, drop empty regions, merge regions that overlap or touch, remove
    // contigs left without regions. Returns the number of regions left.
    static int removeEmptyContigs(RegionMap& map);

    bool empty() const { return targets_.empty(); }
    // The intervals of a contig, or null when it has none.
    const std::vector<Target>* get(const char* contig) const;
    const std::map<std::string, std::vector<Target>>& targets() const { return targets_; }
    // Bits of Kind for everything added so far.
    int kind() const { return kind_; }
    // Intervals added by load and addIntervalStrings (before any merging).
    size_t loadedCount() const { return loaded_; }
    // Number of intervals held now.
    size_t size() const;
    // Contig lengths recorded by the files (Picard @SQ, VCF ##contig).
    const std::map<std::string, uint32_t>& contigLengths() const { return lengths_; }

private:
    void add(const Target& t);

    std::map<std::string, std::vector<Target>> targets_;
    std::map<std::string, uint32_t> lengths_;
    int kind_ = 0;
    size_t loaded_ = 0;
};
