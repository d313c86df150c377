#include "base/MallocSettings.h"

#include <malloc.h>

#include <atomic>
#include <mutex>

namespace {

constexpr int kMapThreshold = 4 << 20;
// glibc's largest mapping threshold on 64-bit systems, the most its own raising reaches.
constexpr int kScopeMapThreshold = 32 << 20;

std::atomic<bool> gApplied{false};
// Releases asked for and not yet covered by a pass of the thread that is releasing (0: none under way).
std::atomic<int> gReleaseRequests{0};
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
    // One thread releases at a time, for all who ask meanwhile: a caller that finds a release under way leaves
    // its own to that thread, which goes over every heap once more after its pass, so that what the caller freed
    // before asking is given back all the same. The walkers end together, and each going over every heap (every
    // thread's arena, each under its lock) had them queue on the same locks.
    if (gReleaseRequests.fetch_add(1) > 0) return;
    for (;;) {
        int asked = gReleaseRequests.load();
        malloc_trim(0);
        if (gReleaseRequests.compare_exchange_strong(asked, 0)) break;
    }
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
