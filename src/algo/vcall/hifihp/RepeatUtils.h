// RepeatUtils: what the long-read repeat algos share (RepeatModel learns a repeat-error model, GermvaneHP calls
// repeat-length variants with it): the base code tables, the 64-bit repeat context code, the scan of a reference
// window for homopolymers and short tandem repeats, the exclusion of known sites, the per-position event profile
// of the reads, the measurement of the repeat length one read reports, the histogram store Stat, and the
// repeat-error Model (estimation from histograms, its text form, loading with gap filling and smoothing, lookup
// with flank back-off).
//
// Positions are 0-based on the current contig; a reference window [ws, we) is given as its bases and its start.
// Stat and Model keep their entries in ascending code order, so every text they write is byte-stable.
// Threading: the base tables are filled once (initTables, idempotent and thread-safe) and read-only afterwards;
// everything else is a value owned by one engine or by the algo. Errors: Stat::add asserts equal histogram lengths
// (RuntimeError); malformed model lines are skipped; nothing else throws.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "readdata/genome/Locus.h"

class IOHandle;
class Read;
class VCFCache;

namespace RepeatUtils {

extern const char baseLetters[5];     // "ACGT" by base code
extern unsigned char baseCodes[256];  // A/a 0, C/c 1, G/g 2, T/t 3, every other byte 4
void initTables();

// A repeat in its reference context: bits 0-9 copy count, 10-11 unit length - 1, 12-19 unit bases (first base
// lowest), 20-23 flank length F, 24-43 right flank reverse-complemented (group j: complement of the base at
// e + F - 1 - j), 44-63 left flank (group j: the base at s - F + j).
typedef uint64_t Code;

constexpr int kMaxUnit = 4;
constexpr int kMaxFlank = 10;
constexpr int kMaxCount = 1023;

inline int copyCount(Code c) { return (int)(c & 0x3ff); }
inline int unitLength(Code c) { return (int)((c >> 10) & 3) + 1; }
inline int flankLength(Code c) { return (int)((c >> 20) & 0xf); }
inline uint32_t unitKey(Code c) { return (uint32_t)((c >> 10) & 0x3ff); }
inline Code withCount(Code c, int count) { return (c & ~(Code)0x3ff) | ((Code)count & 0x3ff); }
// The same repeat with one flank base less on each side (F > 0).
inline Code parentCode(Code c) {
    const Code F = (Code)flankLength(c);
    return (c & 0xfffff) | ((F - 1) << 20) | (((c >> 26) & 0x3ffff) << 24) | ((c >> 46) << 44);
}
// Left flank in lower case, unit in upper case, right flank in lower case, all on the forward strand.
std::string contextText(Code c);

// The repeat of an anchor position (empty unit: none); the repeat starts one base after the anchor.
struct RepeatEntry {
    std::string unit;
    int count = 0;
};

// The reference window of a step [start, end): [start - (U + F), end + F + U x M) clipped at 0 (the end is
// clipped by the reference fetch).
void windowBounds(Locus start, Locus end, int U, int M, int F, Locus& ws, uint64_t& requestedEnd);

// The repeats of the step: entry k belongs to the anchor start + k. Units of 1 to U bases with at least m copies,
// shorter units first; a repeat needs F flank bases inside the window on both sides, and its first base must lie
// after start. Repeats of more than kMaxCount copies are skipped.
std::vector<RepeatEntry> findRepeats(const char* ref, Locus ws, Locus we, Locus start, Locus end, int U, int m,
                                     int F);
// Clears the entries whose anchor holds a record of one of the known-sites caches (loaded for [start, end)).
void excludeKnownSites(const std::vector<VCFCache*>& caches, Locus start, Locus end,
                       std::vector<RepeatEntry>& entries);
// The code of the repeat at s (unit of n bases, count copies) with flank length F; false when a unit or flank
// base is not A, C, G or T or lies outside the window.
bool makeCode(const char* ref, Locus ws, Locus we, Locus s, int n, int count, int F, Code& out);

// Events per window position of the reads with mapping quality >= minMapq for which keep(read) holds (null:
// every read): mismatches of aligned bases, insertions at their position (below we), deleted positions.
typedef bool (*ReadFilter)(const Read*, void*);
void eventProfile(const std::list<Read*>& reads, const char* ref, Locus ws, Locus we, int minMapq,
                  std::vector<int>& profile, ReadFilter keep = nullptr, void* user = nullptr);

enum Measure { kIneligible = -1, kRejected = 0, kAccepted = 1 };
// The repeat [i, i + n x count) of unit `unit` in one read: kIneligible for a read below minMapq or not spanning
// the anchor and one base after the repeat; kRejected for an alignment that does not tell the length reliably;
// kAccepted with the observed length in bases.
Measure measureRead(const Read* r, Locus i, const std::string& unit, int count, const char* ref, Locus ws,
                    const std::vector<int>& profile, int minMapq, int& length);

// Histograms by code: entry k counts the reads reporting k copies; 3 x count entries.
class Stat {
public:
    // Takes v over (swapping) when the code has no histogram yet, else adds it element by element.
    void add(Code code, std::vector<uint32_t>& v);
    // Adds reads by observed copy count; counts at or beyond 3 x count are dropped.
    void add(Code code, const std::map<int, int>& reads);
    void add(Stat& other);
    // One line per code: context, copy count, the non-zero entries "index:value".
    void writeDetail(FILE* out) const;

    bool empty() const { return histograms.empty(); }
    size_t size() const { return histograms.size(); }
    void clear() { histograms.clear(); }
    void swap(Stat& o) { histograms.swap(o.histograms); }

    std::map<Code, std::vector<uint32_t>> histograms;
};

struct UnitRange {
    int min = 0;
    int max = 0;
};

// A table found by Model::lookup: the value of observed count o is table[clamp(o + offset, 0, last)].
struct ModelEntry {
    int last = 0;
    int offset = 0;
    const double* table = nullptr;
    double value(int o) const {
        int k = o + offset;
        if (k < 0) k = 0;
        if (k > last) k = last;
        return table[k];
    }
};

class Model {
public:
    // Tables from histograms (phred values, -1 for no value), shortening the flanks level by level; consumes
    // stats.
    void estimate(Stat& stats, unsigned minGroupCount, double minDecay);
    // The model text; false when the stream reports an error.
    bool write(IOHandle* out) const;
    // Parses the model text (log10 values), fills count gaps and smooths every table; false on a read error.
    bool load(IOHandle* in);
    // The table for the code's context with true count a (flank back-off, counts clamped into the unit's range
    // when the model has flank contexts).
    bool lookup(Code code, int a, ModelEntry& out) const;

    std::map<Code, std::vector<double>> tables;
    std::map<uint32_t, UnitRange> unitRanges;
    int maxFlank = 0;

    // Parses one model-text line into the tables (false: the line is not used).
    bool parseLine(const char* line);
    // The gap filling and smoothing after the last line.
    void complete();
};

}  // namespace RepeatUtils
