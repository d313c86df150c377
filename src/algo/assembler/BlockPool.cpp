/*
 * Grows the pool one malloc block at a time, recording each in the list that freeAll later walks.
 */
#include "algo/assembler/BlockPool.h"

#include <cstdlib>
#include <new>

namespace GRAPH {

void BlockPool::newBlock() {
    char* b = static_cast<char*>(std::malloc(kBlockBytes));
    if (!b) throw std::bad_alloc();
    blocks.push_back(b);
    current = b;
    used = 0;
}

void BlockPool::freeAll() {
    for (char* b : blocks) std::free(b);
}

}  // namespace GRAPH
