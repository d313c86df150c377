// The index builder of CRAM outputs and the conversion of a .crai into a .bai.
//
// CramIndexHelper takes one IndexEntry per slice (or per reference run of a slice) in file order and writes them
// to the .crai (gzip text) and, as CRAM virtual offsets (container offset * 65536 + slice number), to a .bai,
// as CRAM_INDEX_OUTPUT_FORMAT ("BOTH" by default, "CRAI", "BAI", "NONE", any case) or an explicit index name
// asks. Entries are written in batches of 1024. An entry out of the .bai's range gives up the .bai for the
// file (with a message); the .crai goes on. Used by one thread at a time.
// Errors: InvalidArgument "Unknown env %s val %s\n", "Invalid cram index file name %s\n"; RuntimeError
// "Failed to open file %s, %s\n", "Failed to write to file %s, %s\n".
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "readdata/bam/BamIndex.h"

class IOHandle;
struct z_stream_s;

// One .crai line before it is written: start is 0-based.
struct IndexEntry {
    int refid = 0;
    int start = 0;
    int span = 0;
    int64_t containerOffset = 0;
    int sliceOffset = 0;
    int sliceSize = 0;
};

class CramIndexHelper : public BamIndexBaseHelper {
public:
    // path: the CRAM output; nRef: references of its header; index: an explicit index name (null: the
    // environment decides; empty: no index).
    CramIndexHelper(const std::string& path, int nRef, const char* index = nullptr);
    ~CramIndexHelper() override;
    CramIndexHelper(const CramIndexHelper&) = delete;
    CramIndexHelper& operator=(const CramIndexHelper&) = delete;

    void add(const IndexEntry& e);
    void flush();
    // Flushes, closes the .crai and writes the .bai. The arguments are unused.
    int finish(int64_t endOffset = 0, int unused = 0) override;
    int merge_one(const BamIndexBase& part, const BlockMap* map) override;
    int merge(const std::vector<const BamIndexBase*>& parts, const std::vector<const BlockMap*>& maps) override;

    const std::string& craiName() const { return crai_; }
    const std::string& baiName() const { return bai_; }

private:
    void giveUpBai();
    void deflateOut(const char* text, size_t n, int mode);

    std::deque<IndexEntry> pending_;
    std::string path_, crai_, bai_;
    int nRef_ = 0;
    std::unique_ptr<IOHandle> craiIo_;
    std::unique_ptr<z_stream_s> zs_;
    std::unique_ptr<BamIndex> index_;
    std::unique_ptr<BamIndexHelper> builder_;
    int64_t lastOffset_ = 0;
    int64_t prevContainer_ = 0;
    int prevSlice_ = 0;
    int sliceNo_ = 0;
};

// Writes bai from the lines of crai (gzip or plain text) for a file of nRef references. RuntimeError
// "Failed to open file %s, %s\n" / "Failed to read file %s, %s\n"; an entry beyond the .bai's range writes none.
void convertCraiToBai(const std::string& crai, const std::string& bai, int nRef);
