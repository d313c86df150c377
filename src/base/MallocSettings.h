// MallocSettings: the program's heap settings, and a scope in which large blocks come from the heap.
//
// The driver fixes glibc's thresholds once at start (applyMallocSettings): freed memory stays in the heap for
// the next allocations instead of going back to the system, and blocks of 4 MB and more get mappings of their
// own, returned as soon as they are freed. Fixing any threshold also ends glibc's own raising of the mapping
// threshold (which otherwise serves a block size once freed from the heap from then on), so code that frees and
// allocates the same large buffers over and over (a boosting library does, every round) would have each of them
// mapped, zero-filled page by page and unmapped again. Such code runs inside a HeapBlocksScope: while one is
// open, blocks up to 32 MB come from the heap, where a freed block is used again.
//
// Threading: scopes may nest and overlap on any threads; the threshold is the process's and goes back to 4 MB
// when the last open scope closes. In a program that never applied the settings, a scope does nothing.
#pragma once

// Sets the heap thresholds; called once, at program start, while the program is one thread.
void applyMallocSettings();

// Gives the free pages of every thread's heap back to the system (nothing under the address sanitizer, whose
// allocator is not glibc's). A call made while another thread is releasing returns at once and leaves its
// pages to that thread, which goes over the heaps again before it returns.
void releaseFreeHeapPages();

class HeapBlocksScope {
public:
    HeapBlocksScope();
    ~HeapBlocksScope();
    HeapBlocksScope(const HeapBlocksScope&) = delete;
    HeapBlocksScope& operator=(const HeapBlocksScope&) = delete;

private:
    bool active;
};
