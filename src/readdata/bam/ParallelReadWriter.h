// ParallelReadWriter: the final output of a sharded run, assembled from per-piece chunk files. Each piece's
// engine writes its records to a chunk (a ReadWriter opened without header, with index data); the merger hands
// the chunks over in piece order, and each is appended block by block (whole compressed blocks are copied, not
// recompressed) while its index entries are shifted to their place in the output.
//
// Ownership: merge takes the Result over and deletes it with its chunk file. Threading: driven by one thread
// (the merger). Errors: open, merge and close throw RuntimeError; a chunk that is missing, too short or does not
// end in the end-of-file block is refused before anything of it is written.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "readdata/reads/BamRecord.h"

class BAMImpl;
class BamIndex;
class BamIndexHelper;
class FAHandle;
class IOHandle;
class WriterDataImpl;

class ParallelReadWriter {
public:
    // One piece's chunk: its file and the data its writer gathered (owned).
    class Result {
    public:
        Result(const std::string& path, WriterDataImpl* data) : path(path), data(data) {}
        virtual ~Result();
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;
        std::string path;
        WriterDataImpl* data;
    };

    ParallelReadWriter(const std::string& path, const std::map<std::string, std::string>& options);
    virtual ~ParallelReadWriter();
    ParallelReadWriter(const ParallelReadWriter&) = delete;
    ParallelReadWriter& operator=(const ParallelReadWriter&) = delete;

    // Creates the output and writes its header (the caller keeps the header).
    virtual void open(bam_header_t* header) = 0;
    // Appends a chunk and its index data, deletes the chunk file and the result.
    virtual void merge(Result* result) = 0;
    // Finishes the output and its index. A second close does nothing.
    virtual void close() = 0;

    std::string path;
    int compressLevel = -1;
    std::map<std::string, std::string> options;
};

class ParallelBamWriter : public ParallelReadWriter {
public:
    ParallelBamWriter(const std::string& path, const std::map<std::string, std::string>& options);
    // Closes when still open; errors are dropped then.
    ~ParallelBamWriter() override;

    void open(bam_header_t* header) override;
    // Throws RuntimeError "Failed to open file %s: %s\n", "Failed to get stat for file %s: %s\n", "Corrupted file
    // %s\n" (a chunk too short to end in the end-of-file block, or not ending in it, or unreadable) and
    // "Failed to write to %s: %s\n".
    void merge(Result* result) override;
    void close() override;

    const std::string& indexPath() const { return indexPath_; }

private:
    std::unique_ptr<BamIndex> indexChunk(IOHandle* source, int64_t end, const char* chunk);

    BAMImpl* out_ = nullptr;
    int nRef_ = 0;
    std::unique_ptr<BamIndex> index_;
    std::unique_ptr<BamIndexHelper> helper_;
    std::string indexPath_;
};

// Removes a merged chunk: a memory file or a file on disk.
void removeChunk(const std::string& path);

// A new chunk-merging writer for the format word: "bam" (any case) gives a ParallelBamWriter, any other word the
// CRAM variant (with ref as its reference).
ParallelReadWriter* newParallelReadWriter(const std::string& path, FAHandle* ref,
                                          const std::map<std::string, std::string>& options, const std::string& format);
