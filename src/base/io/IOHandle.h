// IOHandle: the byte stream under every reader and writer.
//
// A handle is opened by IOHandle::create(path, mode) from its path's prefix: a registered URL scheme
// (http://, https://, s3://, oss://, ...), "mmap://" for a memory-mapped local file, else a local file.
// Modes: "r" read, "w" write (create or truncate), "q" query (read-only, non-blocking; only size and mtime).
// Layers (gzip, BGZF) wrap another handle and own it. Deleting a handle closes it when still open.
//
// Errors: operations return negative values and record an error number (error()) and its text (strerror()).
// A handle is used by one thread at a time; dup() gives an independent handle on the same file.
// Every concrete handle closes itself in its own destructor (the base destructor cannot reach the derived close).
// Schemes without a registered opener ("http://", "https://", "s3://", "oss://") fail with EPROTONOSUPPORT.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class thread_coop;

// Source position -> output position for each discontinuity made by copyFrom.
typedef std::map<int64_t, int64_t> BlockMap;

class IOHandle {
public:
    virtual ~IOHandle();

    // Opens a path by its prefix; null on failure with errno set. The caller deletes the handle.
    static IOHandle* create(const char* path, const char* mode);

    // URL schemes ("http://", "s3://", ...) are opened by registered openers; the prefix includes "://".
    // An opener returns null with errno set on failure. Registering a prefix again replaces its opener.
    // Safe to call from static initialisers of any unit.
    typedef IOHandle* (*SchemeOpener)(const char* path, const char* mode);
    static void registerScheme(const char* prefix, SchemeOpener opener);

    // Opens another path with the same kind of stream as this one (a BGZF handle gives a BGZF handle over a
    // new inner handle of its own inner kind). Null on failure with errno set.
    virtual IOHandle* open(const char* path, const char* mode);
    // A new handle on the same data whose position moves independently; null when not possible.
    virtual IOHandle* dup();

    // Bytes read (fewer at the end), 0 at the end, negative on error.
    virtual int64_t read(void* buffer, int64_t n) = 0;
    // Bytes accepted; fewer (or negative) on error, with error() set.
    virtual int64_t write(const void* data, int64_t n) = 0;
    // whence 0: from the start, 1: from the current position. seek(0, 1) takes the position without moving.
    // Positions are byte offsets, or virtual offsets for BGZF. Not seekable: EINVAL and -1.
    virtual int64_t seek(int64_t offset, int whence);
    int64_t tell() { return seek(0, 1); }
    // Position of the next byte written (BGZF: provisional offsets when compressing asynchronously);
    // -1 for a handle that cannot tell it.
    virtual int64_t writeOffset();
    // Passes buffered data on; BGZF ends the current block. 0 on success.
    virtual int flush();
    // Flushes and closes; 0 on success, negative when a write or the close failed. Idempotent.
    virtual int close();
    // Size in bytes taken at open, modification time in whole seconds; negative when unknown.
    virtual int64_t size();
    virtual int64_t mtime();

    virtual int error() const { return err_; }
    virtual const char* strerror() const;

    // Reads up to and including the delimiter, at most max bytes; no NUL is added. Returns the number of
    // bytes stored, 0 at the end, negative on error.
    virtual int64_t read_until(char* buffer, int64_t max, int delimiter);
    // Reads up to and including the delimiter into a malloc'ed buffer grown as needed and NUL-terminated.
    // Returns the length, 0 at the end, negative on error.
    int64_t getline(char** buffer, size_t* capacity, int delimiter = '\n');
    // Writes a NUL-terminated string.
    int64_t puts(const char* text);

    // Appends the source's data between two positions to this stream. 0 on success; -1 bad arguments
    // (EINVAL), -2 read error, -3 write error. BGZF streams splice whole blocks and fill the map.
    virtual int copyFrom(IOHandle* source, int64_t begin, int64_t end, BlockMap* map);

    // Asynchronous block compression (BGZF write streams only): returns 1 when enabled, 0 otherwise.
    // The callback gets (user data, provisional end position, real end position) for each block written.
    // maxBlocks bounds the blocks in flight (0: as many as keep every pool thread busy), maxTasks the pool tasks
    // that compress them (0: one per block).
    typedef void (*AsyncCallback)(void* user, int64_t provisional, int64_t real);
    virtual int enableAsync(thread_coop* pool, AsyncCallback callback, void* user, int maxBlocks, int maxTasks = 0);

    // printf-style writes; return the result of write.
    static int64_t printf(IOHandle* h, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static int64_t vprintf(IOHandle* h, const char* format, va_list ap);

protected:
    IOHandle() = default;
    IOHandle(const IOHandle&) = delete;
    IOHandle& operator=(const IOHandle&) = delete;
    // Records an error number; returns -1 for convenience.
    int setError(int e) {
        err_ = e;
        return -1;
    }
    int err_ = 0;
};

// Size of a file or object opened in query mode; -1 when it cannot be opened.
int64_t getFileSize(const char* path);

// Whether the last n bytes of a stream of the given size (negative: its own size()) are `tail`: 1 when they are,
// 0 when they differ, -1 when they cannot be read (the stream is too short, its position or size is unknown, a
// seek or read fails). The stream is put back where it was; -1 as well when it cannot be.
int streamEndsWith(IOHandle& in, const void* tail, int64_t n, int64_t size = -1);

// Opens a path with IOHandle::create and wraps it in BGZF when the name ends in ".gz". Null with errno set.
IOHandle* openMaybeBgzf(const char* path, const char* mode);
