// CRAMImpl: the BAMHandle of CRAM files, so that everything that reads aligned reads through a BAMHandle (the
// read cache, region fetches, index builders) reads CRAM without knowing the format. It holds no CRAM logic of
// its own: each handle operation becomes calls on one CRAM descriptor (CramFd.h). CramIndex is the index of a
// CRAM input (.crai, or a .bai with CRAM offsets) as a BamIndexBase.
//
// CRAM virtual offset: container byte offset * 65536 + slice index within the container. tell() reports the
// slice being decoded while it has records left, else the next one; seek() restarts a slice at its first record.
//
// Ownership: a handle owns its descriptor and an index installed with setIndex; handles made by dup() share
// the index and read reference bases through a clone of the first handle's reference cache handle.
// Threading: one thread per handle; walkers work on dup()s. Errors: opening and option errors throw
// RuntimeError / InvalidArgument with the formatter's texts; record reads return negative values with the
// error code (the descriptor's flag bits) and text set.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/cram/CramIndexHelper.h"

struct CramFd;
struct CramIndexEntry;
struct CramContainer;
class CramRef;

class CRAMImpl : public BAMHandle {
public:
    class FetchState : public BAMHandle::FetchState {
    public:
        explicit FetchState(CRAMImpl* handle) : BAMHandle::FetchState(handle) {}
        int fetch(int tid, int64_t start, int64_t end, int64_t taken = INT64_MIN) override;
        // Always seeks: a slice is restarted at its first record even when tell() already names it.
        int seekChunk(int64_t offset) override;
    };

    explicit CRAMImpl(const char* path);
    CRAMImpl(IOHandle* io, const char* path);
    ~CRAMImpl() override;

    int open(const char* mode) override;
    int close() override;
    void setReference(FAHandle* ref) override;
    bool setOptions(const std::map<std::string, std::string>& options) override;
    BAMHandle* dup() override;
    int setAsync(thread_coop*, IOHandle::AsyncCallback = nullptr, void* = nullptr, int = 0, int = 0) override {
        return 0;
    }
    BAMHandle::FetchState* newFetchState() override { return new FetchState(this); }
    int readHeader() override;
    int writeHeader() override;
    int rewind() override;
    int seekUnmapped() override;
    int bam_read1(bam1_t*& b) override;
    int write(const bam1_t* b) override;
    int64_t tell() override;
    int seek(int64_t offset) override;
    int flush() override;
    void setIndex(BamIndexBase* index) override;
    void setHeader(bam_header_t* header) override;
    int eofMarkerSize() const override { return 38; }
    const char* indexSuffix() const override { return ".crai"; }

    // Builds path + ".crai"; 1. RuntimeError "Failed to build index for cram %s: %s\n" on failure.
    int buildIndex();

    CramFd* descriptor() const { return fd_; }

    // Writers: the index entries of an encoded container about to be written at the current position.
    void collectIndexEntries(CramContainer* c, std::deque<IndexEntry>& out);
    // Writes a container whose blocks lie in src at offset (-1: src's current position) with record counters
    // continued from this output's; the entries from cursor on of that container move to its new place. 0 or -1.
    int writeContainerAt(CramContainer* c, int64_t offset, IOHandle* src, std::deque<IndexEntry>& entries,
                         size_t& cursor);

private:
    int writeError();
    // Warns on stderr when a local file opened for reading does not end with the CRAM end-of-file container.
    void warnWithoutEofContainer();

    CramFd* fd_ = nullptr;
    int atEnd_ = 0;
    unsigned writeMode_ : 2 = 0;
    unsigned clone_ : 1 = 0;
    unsigned ownsHeader_ : 1 = 0;
    CramRef* refHandle_ = nullptr;
};

// The index of a CRAM input: the .crai (preferred unless cram_index_crai_first is 0) or a .bai with CRAM
// offsets. A missing index is built from the file, written beside it when possible, else kept in memory.
class CramIndex : public BamIndexBase {
public:
    // mode: "0" loads (or builds) the index; above 1 rebuilds both files first.
    CramIndex(const std::string& path, FAHandle* ref, const char* mode);
    ~CramIndex() override;
    int save() override;
    int query(int tid, int64_t beg, int64_t end, std::vector<BamChunk>& chunks) const override;

    CramIndexEntry* entries() const { return entries_; }
    int entryCount() const { return count_; }
    BamIndex* bai() const { return bai_; }

private:
    std::string cramPath_;
    int mode_ = 0;
    CramIndexEntry* entries_ = nullptr;
    int count_ = 0;
    BamIndex* bai_ = nullptr;
};

// The help printers of the cram_read_options and cram_write_options topics.
void printCramReadOptions(int argc, char** argv);
void printCramWriteOptions(int argc, char** argv);
void printCramOptionsHelp(bool write);
