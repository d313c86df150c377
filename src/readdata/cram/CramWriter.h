// The CRAM writers. CramWriter writes records into one CRAM output: a complete file (header, containers, index
// at close) or a chunk of a sharded run (no header; each container's blocks go to the chunk file while the
// container's headers and index entries stay in memory and are handed over at close as CramData).
// ParallelCramWriter builds the final file from the chunks, in shard order, with record counters continued and
// index entries moved to the containers' places in the output.
//
// Containers end at a reference change (unless multi_ref_per_slice), at bases_per_container bases (10485760 by
// default), when full, and at close. With a pool (setThreadCoop), once the descriptor has learnt its block
// compression choices from a container encoded on the writing thread, containers are encoded as pool tasks
// (at most min(workers, 32) at a time) and written strictly in submission order by whichever thread finishes
// the one due next.
//
// Errors: open throws RuntimeError / InvalidArgument with the formatter's texts; write and close return negative
// values with the error code and text set (512 "Failed to encode container"; errno, or 256 "Failed to flush
// container", after a failed container write). ParallelCramWriter throws InvalidArgument "CramWriter: cram output
// requires reference", "Failed to open file %s, %s\n" and "Failed to merge tmp file %s, %s\n".
// Threading: a writer is driven by one thread; pool tasks write containers one at a time, in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/ParallelReadWriter.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/cram/CramIndexHelper.h"

class CRAMImpl;
class CramRef;
class FAHandle;
class thread_coop;
struct CramContainer;
struct CramFd;

// What a chunk writer hands over: the index entries of its containers (offsets in the chunk) and the containers
// themselves, their data blocks already in the chunk file.
class CramData : public WriterDataImpl {
public:
    CramData();
    ~CramData() override;
    std::deque<IndexEntry> entries;
    std::vector<CramContainer*> containers;
};

class CramWriter : public ReadWriter {
public:
    CramWriter(const std::string& path, FAHandle* ref, const std::map<std::string, std::string>& options);
    ~CramWriter() override;

    void open(const char* path, bam_header_t* header, int writeHeader, int index) override;
    int close() override;
    int write(const bam1_t* b) override;
    void setThreadCoop(thread_coop* pool) override;

    struct Block {
        std::future<void> future;
        CramFd* fd = nullptr;
        CramContainer* container = nullptr;
        int status = 0;
        int64_t bidx = 0;
        CramRef* ref = nullptr;   // this block's own reference handle
    };
    struct thread_coop_data;

private:
    int flush();
    int writeContainer(CramFd* fd, CramContainer* c);
    void discard();
    void dropRefCopy();

    CRAMImpl* out_ = nullptr;
    FAHandle* ref_ = nullptr;
    CramRef* refCopy_ = nullptr;   // this writer's own reference handle (a clone of the FASTA's cache)
    std::unique_ptr<CramIndexHelper> index_;
    bam_header_t* header_ = nullptr;
    std::unique_ptr<thread_coop_data> par_;
    CramData collected_;
    int64_t baseLimit_ = 10485760;
    int64_t bases_ = 0;
    int32_t lastRef_ = -2;
    int adopted_ = 0;
    int multiRef_ = 0;
    int64_t nextBlock_ = 0;
    std::string indexPath_;
    bool hasIndexPath_ = false;
};

class ParallelCramWriter : public ParallelReadWriter {
public:
    ParallelCramWriter(const std::string& path, FAHandle* ref, const std::map<std::string, std::string>& options);
    ~ParallelCramWriter() override;

    void open(bam_header_t* header) override;
    void merge(Result* result) override;
    void close() override;

private:
    FAHandle* ref_ = nullptr;
    CRAMImpl* out_ = nullptr;
    std::unique_ptr<CramIndexHelper> index_;
    std::string indexPath_;
    bool hasIndexPath_ = false;
};
