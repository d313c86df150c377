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
//
// UMI model training keeps millions of reads alive at once and walks them over and over from every thread: with
// glibc's heap on transparent huge pages it spends less time in address-translation misses and page faults. glibc puts
// its heap there only when told so by its tunable at process start (the system's mode is often "madvise", which
// leaves ordinary memory on small pages), so a training run starts itself over once, at the top of main, with the
// tunable added (restartWithHugePageHeap). Other runs keep small pages: the same setting costs them resident
// memory they are measured by.
#pragma once

// Sets the heap thresholds; called once, at program start, while the program is one thread.
void applyMallocSettings();

// Gives the free pages of every thread's heap back to the system (nothing under the address sanitizer, whose
// allocator is not glibc's). A call made while another thread is releasing returns at once and leaves its
// pages to that thread, which goes over the heaps again before it returns. Once heap frees are left to the exit
// (below), it gives nothing back.
void releaseFreeHeapPages();

// From now on, code that only gives memory back (freeing what nothing uses any more, giving pages back) may stop
// early and leave the rest to the process's exit. For a program whose work is over, every output complete and
// committed and the status known, and that ends once it has closed what is still open: a run's caches may hold
// millions of blocks, and freeing them one by one would keep the exit waiting. For good, in the whole process;
// nothing under a sanitizer, whose leak checks count on everything being freed.
void leaveHeapFreesToExit();
// Whether frees are left to the exit (never under a sanitizer). Cheap: a loop of frees may ask every so often.
bool heapFreesLeftToExit();

class HeapBlocksScope {
public:
    HeapBlocksScope();
    ~HeapBlocksScope();
    HeapBlocksScope(const HeapBlocksScope&) = delete;
    HeapBlocksScope& operator=(const HeapBlocksScope&) = delete;

private:
    bool active;
};

// Whether a command line trains the UMI error models: an "--algo LocusCollector" group holding "--consensus".
// Exact words only (an abbreviated option, or "--consensus" in another algo's group, does not count).
bool trainsConsensusModels(int argc, const char* const* argv);

// For a command line that trains the UMI error models, executes the program again with the same arguments, file
// descriptors and environment plus glibc's huge-page heap tunable (added to any GLIBC_TUNABLES the user set), so
// that its heap is on huge pages from the first allocation; returns, having changed nothing, when the line trains
// nothing, when the tunable is set already (a user's choice is kept), when this process is such a restart, when it
// was started as the loader's argument, under a sanitizer (whose allocator is not glibc's), or when the execution
// fails. Call it first thing in main, while the program is one thread and has read nothing: the new image starts
// from the same standard input.
void restartWithHugePageHeap(int argc, char** argv);
