// BlockPool: the bump allocator behind the k-mer factory's key store.
//
// Hands out nothing by itself: the owner takes fixed-size slots from `current` (slot i at current + i * slot
// size), counts them in `used` and calls newBlock as soon as a block is full, so a block with a free slot is
// always current. Blocks are 6144 bytes from malloc, never moved and never freed one by one, so slot pointers
// stay valid until the owner's destructor calls freeAll. One pool belongs to one factory on one thread; no lock.
// An allocation that fails raises std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace GRAPH {

class BlockPool {
public:
    static constexpr size_t kBlockBytes = 6144;

    std::vector<char*> blocks;   // every block ever allocated, oldest first
    uint64_t used = 0;           // slots already handed out from the current block
    char* current = nullptr;     // the block slots are taken from

    BlockPool() = default;
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // Allocates a block, appends it to blocks, makes it current and resets used.
    void newBlock();
    // Frees every block in order; leaves the fields as they are (the owner drops the pool right after).
    void freeAll();
};

}  // namespace GRAPH
