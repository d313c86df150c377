// KMerKey: the key record of one k-mer of a graph build. The k-mer factory stores these records in its block
// pool and hands out pointers to them; a k-mer graph vertex points at its key. The bases are not owned: they
// point into the sequence (or extension string) the k-mer was first seen in, which outlives the factory's use.
#pragma once

#include <cstddef>
#include <cstdint>

struct KMerKey {
    size_t length = 0;            // k
    const char* bases = nullptr;  // the k-mer's first base; exactly `length` bases, not NUL-terminated
    int64_t hash = 0;
};
