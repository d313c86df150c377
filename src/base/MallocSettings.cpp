#include "base/MallocSettings.h"

#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kMapThreshold = 4 << 20;
// glibc's largest mapping threshold on 64-bit systems, the most its own raising reaches.
constexpr int kScopeMapThreshold = 32 << 20;

// Set in the environment of a restarted image, so that nothing can make the restart happen twice (glibc, for one,
// may leave out of the environment a tunable it does not take).
constexpr char kRestartMarker[] = "TESSARIN_HUGE_PAGE_HEAP";
constexpr char kTunables[] = "GLIBC_TUNABLES";
constexpr char kHugePageTunable[] = "glibc.malloc.hugetlb";

std::atomic<bool> gApplied{false};
// Releases asked for and not yet covered by a pass of the thread that is releasing (0: none under way).
std::atomic<int> gReleaseRequests{0};
std::atomic<bool> gFreesLeftToExit{false};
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
    if (heapFreesLeftToExit() || gReleaseRequests.fetch_add(1) > 0) return;
    for (;;) {
        int asked = gReleaseRequests.load();
        if (heapFreesLeftToExit()) {
            gReleaseRequests = 0;
            break;
        }
        malloc_trim(0);
        if (gReleaseRequests.compare_exchange_strong(asked, 0)) break;
    }
#endif
}

void leaveHeapFreesToExit() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    gFreesLeftToExit.store(true, std::memory_order_relaxed);
#endif
}

bool heapFreesLeftToExit() { return gFreesLeftToExit.load(std::memory_order_relaxed); }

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

bool trainsConsensusModels(int argc, const char* const* argv) {
    bool collector = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--algo") == 0)
            collector = i + 1 < argc && strcmp(argv[i + 1], "LocusCollector") == 0;
        else if (collector && strcmp(argv[i], "--consensus") == 0)
            return true;
    }
    return false;
}

void restartWithHugePageHeap(int argc, char** argv) {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (!trainsConsensusModels(argc, argv) || getenv(kRestartMarker)) return;
    // Started by the kernel through its loader, /proc/self/exe is this program; run as the loader's argument
    // ("ld.so driver ..."), it would be the loader, which would take the arguments for a program to load.
    if (getauxval(AT_BASE) == 0) return;
    const char* tunables = getenv(kTunables);
    if (tunables && strstr(tunables, kHugePageTunable)) return;
    std::string setting = std::string(kTunables) + "=";
    if (tunables && *tunables) setting += std::string(tunables) + ":";
    setting += std::string(kHugePageTunable) + "=1";
    std::string marker = std::string(kRestartMarker) + "=1";
    // The new image gets its own environment: this process's stays as it was, should the execution fail.
    std::vector<char*> env;
    const size_t nameLength = strlen(kTunables);
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, kTunables, nameLength) != 0 || (*e)[nameLength] != '=') env.push_back(*e);
    env.push_back(setting.data());
    env.push_back(marker.data());
    env.push_back(nullptr);
    execve("/proc/self/exe", argv, env.data());
#else
    (void)argc;
    (void)argv;
#endif
}
