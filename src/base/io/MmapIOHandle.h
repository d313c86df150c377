// MmapIOHandle: a read-only, seekable IOHandle over a memory-mapped local file ("mmap://path").
//
// The mapping is shared by the handle and its dups and released with the last of them. Modes "r" and "q";
// writing is refused (EINVAL at open). Null with errno set when the file cannot be opened or mapped.
// One thread per handle; dups may be used by other threads.
// Reads copy the bytes out, so every 64 KiB read a handle lets go of the mapped pages it went through (in
// whole 2 MiB blocks): a reader walking a whole file, in large reads or small ones (a reference read contig
// by contig, or piece by piece), does not keep the file resident in the process. Those pages come back from
// the page cache when touched again. A file of at most 2 MiB stays mapped.
#pragma once

#include "base/io/MemoryIOHandle.h"

#include <memory>

class MmapIOHandle : public MemoryIOHandle {
public:
    ~MmapIOHandle() override;

    // Maps a local path (without the "mmap://" prefix).
    static MmapIOHandle* openFile(const char* path, const char* mode);

    IOHandle* open(const char* path, const char* mode) override;
    IOHandle* dup() override;
    int64_t read(void* buffer, int64_t n) override;
    int close() override;
    int64_t mtime() override { return mtime_; }

private:
    struct Mapping;
    MmapIOHandle(std::shared_ptr<Mapping> mapping, int64_t mtime);

    std::shared_ptr<Mapping> mapping_;
    int64_t mtime_;
    // What read has copied since the mapped pages were last let go: bytes and span.
    size_t pending_ = 0, spanLo_ = 0, spanHi_ = 0;
};
