// AlgoReadCache: an algo's own view of the walker's reads, through read filters and transforms that only this
// algo applies (a mapping-quality floor, a length limit, a clip...), without changing what other algos see.
//
// The algo builds the prototype and adds its filters by registry name while it is configured; each engine
// clones it in createEngine and then fetches the reads of its windows through the clone. Every read is filtered
// at most once per clone: the outcome (the read itself, a transformed copy, or dropped) is remembered until the
// engine advances past the read.
//
// Ownership: source reads belong to the walker's ReadCache; transformed copies belong to the clone until it
// forgets them; the prototype and each clone own their filters. The owner's name string must outlive the cache.
// Threading: the prototype is configured on the main thread; each clone is used by one walker thread only.
// Errors: add() prints the reason and returns false; using a clone as a prototype or the other way round is an
// internal error (assertion).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "readdata/genome/Locus.h"

struct AlgoContext;
class Read;
class ReadFilter;

class AlgoReadCache {
public:
    // The prototype: no filters yet. mask: reads with any of these flag bits (bits 0-15) or status bits
    // (bits 16-23) are never fetched.
    AlgoReadCache(const std::string& ownerName, const AlgoContext& ctx, int32_t mask);
    AlgoReadCache(const AlgoReadCache&) = delete;
    AlgoReadCache& operator=(const AlgoReadCache&) = delete;
    ~AlgoReadCache();

    // Adds the filter registered under name, configured by options (may be null), labelled "<owner>:<name>" and
    // initialised with the header of the context's read cache, its reference and its pool. False, with nothing
    // added, when the name is unknown ("Unknown ReadFilter %s\n"), the options are bad or init refuses.
    // Prototype only.
    bool add(const char* name, const char* options);
    // A clone for the walker whose context is given, each filter cloned for its reference. Prototype only.
    AlgoReadCache* clone(const AlgoContext& ctx) const;
    // Appends the filtered reads overlapping [first, second) of the walker's cache to out; returns out's size
    // (elements it held before are filtered too). Clones only.
    int fetch(Locus first, Locus second, std::list<Read*>& out);
    // Forgets the reads that end at or before locus (the largest Locus forgets them all), from the first
    // remembered read up to the first one that starts at or after locus. Clones only.
    void advance(Locus locus);

    // Remembered outcomes (for checks).
    size_t size() const { return cache.size(); }
    size_t filterCount() const { return filters.size(); }

private:
    struct Key {
        Locus pos;
        Locus end;
        const Read* read;
        bool operator<(const Key& o) const;
    };

    const std::string* owner_name;
    const AlgoContext* ctx;
    int32_t mask;
    bool is_clone = false;
    std::vector<ReadFilter*> filters;
    std::map<Key, Read*> cache;
};
