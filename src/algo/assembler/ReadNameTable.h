// ReadNameTable: read names (C strings, not owned) to a 64-bit value, the read's position in the caller's list;
// the local assemblers pair mates with it.
//
// The bucket of a name is h mod the bucket count, h = h * 131 + c over its bytes (as signed chars) in unsigned
// 64-bit arithmetic; names compare byte-wise. The names must outlive the table. One table belongs to one
// assembly task; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace GRAPH {

uint64_t readNameHash(const char* name);

class ReadNameTable {
public:
    struct Hash {
        size_t operator()(const char* s) const { return (size_t)readNameHash(s); }
    };
    struct Equal {
        bool operator()(const char* a, const char* b) const;
    };
    using Map = std::unordered_map<const char*, uint64_t, Hash, Equal>;

    // (new entry, true) for a new name; (the entry present, false) when the name is there, its value unchanged.
    std::pair<Map::iterator, bool> insert(const char* name, uint64_t value) { return map.emplace(name, value); }
    void erase(Map::iterator it) { map.erase(it); }
    size_t size() const { return map.size(); }
    void clear() { map.clear(); }

    Map map;
};

}  // namespace GRAPH
