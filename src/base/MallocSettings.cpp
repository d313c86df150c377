#include "base/MallocSettings.h"

#include <malloc.h>

#include <atomic>
#include <mutex>

namespace {

constexpr int kMapThreshold = 4 << 20;
// glibc's largest mapping threshold on 64-bit systems, the most its own raising reaches.
constexpr int kScopeMapThreshold = 32 << 20;

std::atomic<bool> gApplied{false};
std::mutex gScopeMutex;
int gOpenScopes = 0;

}  // namespace

void applyMallocSettings() {
    // Reads are allocated and freed by the million, in every walker: freed memory stays in the heap for the next
    // ones instead of going back to the system (and being fetched again) after each piece.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, kMapThreshold);
    gApplied = true;
}

void releaseFreeHeapPages() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    malloc_trim(0);
#endif
}

HeapBlocksScope::HeapBlocksScope() : active(gApplied) {
    if (!active) return;
    std::lock_guard<std::mutex> lock(gScopeMutex);
    if (gOpenScopes++ == 0) mallopt(M_MMAP_THRESHOLD, kScopeMapThreshold);
}

HeapBlocksScope::~HeapBlocksScope() {
    if (!active) return;
    std::lock_guard<std::mutex> lock(gScopeMutex);
    if (--gOpenScopes == 0) mallopt(M_MMAP_THRESHOLD, kMapThreshold);
}
