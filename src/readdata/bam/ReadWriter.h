// ReadWriter: the output of raw read records, a complete BAM file with its index, or a chunk of a sharded run
// (records only, no header; its index data travels to the ParallelReadWriter that appends the chunk to the final
// output). BamWriter is the BAM implementation; newReadWriter chooses the implementation by format word.
//
// Options (text to text, copied at construction): "bam_compression" (decimal BGZF level, -1 the default) and
// "output_index_file" (the index path in place of path + ".bai").
// Ownership: the writer owns its file and its index data until a chunk's data is taken over (takeData).
// Threading: a writer is used by one thread; with setThreadCoop, BGZF blocks are compressed as tasks on the pool
// and written in order by the writing thread. An indexed BAM writer takes the pool only before its first record.
// Errors: open throws RuntimeError; write and close return negative values and keep an error code and text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/BamRecord.h"

class BAMImpl;
struct BgzfTaskBudget;
class BamIndex;
class BamIndexHelper;
class FAHandle;
class thread_coop;

// Data that a chunk writer hands over with its chunk file.
class WriterDataImpl {
public:
    virtual ~WriterDataImpl();
};

// The index of a BAM chunk, with offsets counted from the chunk file's start.
class BamWriterData : public WriterDataImpl {
public:
    BamWriterData();
    ~BamWriterData() override;
    std::unique_ptr<BamIndex> index;
};

class ReadWriter {
public:
    ReadWriter(const std::string& path, const std::map<std::string, std::string>& options);
    virtual ~ReadWriter();
    ReadWriter(const ReadWriter&) = delete;
    ReadWriter& operator=(const ReadWriter&) = delete;

    // Opens path (null: the constructor's path). writeHeader 0 makes a chunk file: records only. index set
    // gathers index data: written beside a complete file at close, handed over by a chunk. The base only
    // records the index flag.
    virtual void open(const char* path, bam_header_t* header, int writeHeader, int index);
    // Finishes the file (and its index). 0, or negative with the error set.
    virtual int close() = 0;
    // Appends a record. 0 or positive, negative with the error set.
    virtual int write(const bam1_t* b) = 0;
    // Compresses blocks on the pool (null: on the writing thread), at most asyncBlocks of them in flight and
    // asyncTasks tasks compressing them when set before the call (BAM).
    virtual void setThreadCoop(thread_coop* pool) = 0;
    virtual int error() const { return errCode; }
    virtual const char* errorText() const { return errText.c_str(); }

    // The chunk's data after close; the caller owns it (e.g. through a ParallelReadWriter::Result).
    WriterDataImpl* takeData() {
        WriterDataImpl* d = data;
        data = nullptr;
        return d;
    }

    std::string path;          // as constructed, for messages
    std::string openedPath;    // the file actually written
    int writeHeader = 0;
    int indexFlag = 1;
    int compressLevel = -1;
    int asyncBlocks = 0;       // 0: enough blocks in flight for every pool thread
    int asyncTasks = 0;        // pool tasks compressing them; 0: one per block
    std::shared_ptr<BgzfTaskBudget> asyncTaskBudget;  // shared with other writers' tasks, when set (BAM)
    WriterDataImpl* data = nullptr;
    std::map<std::string, std::string> options;
    int errCode = 0;
    std::string errText;

protected:
    int setError(int code, const std::string& text);
};

class BamWriter : public ReadWriter {
public:
    BamWriter(const std::string& path, const std::map<std::string, std::string>& options);
    ~BamWriter() override;

    // Throws RuntimeError "Failed to open %s: %s\n" or "Failed to write to %s: %s\n" (header).
    void open(const char* path, bam_header_t* header, int writeHeader, int index) override;
    int close() override;
    int write(const bam1_t* b) override;
    void setThreadCoop(thread_coop* pool) override;

    // A record encoded ahead of its write (on any thread, by encode): the facts its checks and index entry need.
    struct Encoded {
        int32_t tid, mtid;
        int64_t beg, end;
        uint16_t flag;
        uint32_t size;  // bytes of the encoded record
    };
    // Appends b's encoded bytes to out and describes them in e.
    static void encode(const bam1_t* b, Encoded& e, std::vector<uint8_t>& out);
    // Writes a record that encode made, with the same checks and index entry as write.
    int writeEncoded(const Encoded& e, const uint8_t* bytes);

    // The index path of a complete file.
    const std::string& indexPath() const { return indexPath_; }

private:
    // The checks of a record before it is written: contigs in the header, coordinate order when indexed.
    int admit(int32_t tid, int32_t mtid, int64_t pos, const char* name);
    static void blockWritten(void* user, int64_t provisional, int64_t real);
    int addToIndex(int32_t tid, int64_t beg, int64_t end, uint16_t flag, int64_t offset);
    // Rewrites the index's provisional offsets (block sequence number << 16 | offset in block) as real ones.
    void realIndexOffsets();

    BAMImpl* out_ = nullptr;
    bam_header_t* header_ = nullptr;   // not owned
    std::unique_ptr<BamIndex> index_;
    std::unique_ptr<BamIndexHelper> helper_;
    std::string indexPath_;
    bool async_ = false;
    // With asynchronous compression the index is built on provisional offsets as records are written; the file
    // offset of each block from firstSeq_ on, noted as it is written, makes them real at close.
    int64_t firstSeq_ = 0;
    std::vector<int64_t> blockStarts_;
    int indexStatus_ = 0;
    int32_t lastTid_ = -2;   // order check of indexed output; -2 before the first record
    int64_t lastPos_ = -1;
};

// A new writer for the format word: "bam" (any case) gives a BamWriter, any other word the CRAM writer (with ref
// as its reference).
ReadWriter* newReadWriter(const std::string& path, FAHandle* ref, const std::map<std::string, std::string>& options,
                          const std::string& format);

// CRAM writers come from the CRAM codec, a layer above this one, which registers its factories at start-up.
class ParallelReadWriter;
struct CramWriterFactories {
    ReadWriter* (*newWriter)(const std::string& path, FAHandle* ref,
                             const std::map<std::string, std::string>& options) = nullptr;
    ParallelReadWriter* (*newParallelWriter)(const std::string& path, FAHandle* ref,
                                             const std::map<std::string, std::string>& options) = nullptr;
};
void registerCramWriters(const CramWriterFactories& factories);
const CramWriterFactories& cramWriterFactories();

// Parses the "bam_compression" option: decimal level, -1 when absent.
int compressionLevelOption(const std::map<std::string, std::string>& options);
