/*
 * Hashes and compares read names by their bytes: "AB" gives 65 * 131 + 66 = 8581.
 */
#include "algo/assembler/ReadNameTable.h"

#include <cstring>

namespace GRAPH {

uint64_t readNameHash(const char* name) {
    uint64_t h = 0;
    for (const char* p = name; *p; p++) h = h * 131u + (uint64_t)(int64_t)(signed char)*p;
    return h;
}

bool ReadNameTable::Equal::operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }

}  // namespace GRAPH
