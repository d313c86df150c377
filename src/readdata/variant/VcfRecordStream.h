// Sorted VCF record streams: the reading side of the VCF chunk merge and the VCF sorter.
//
// VcfHandle is one open VCF-shaped text file (plain, or BGZF when the name ends in ".gz") with the contig list
// that numbers the contigs; its FetchState reads the data lines of one byte range ("chunk") in blocks and
// parses each into a VcfLineRecord. AggregateVcfRecordStream merges fetch states into one sequence in record
// order, in the calling thread. AsyncAggregateVcfRecordStream runs a stream on a producer thread of its own and
// hands the records over in recycled buffers, so that several merges run in parallel under one final merge.
//
// Record order: contig index, then position, then the line's text (strcmp). Only the first columns of a line
// are interpreted (contig, position, REF, and the INFO key END for the record's span); the line itself is
// carried unchanged.
//
// Ownership: a handle owns its byte stream; the contig list is shared and must outlive every handle. Records
// handed out by next() own their malloc'ed text; the caller frees it (freeVcfLineRecord) or passes the record
// back to next(), which reuses it.
// Threading: a handle, its fetch states and an aggregate stream belong to one thread at a time. An
// asynchronous stream's source is touched only by its producer thread once started; its consumer calls next().
// Errors: RuntimeError ("%s: %s is corrupted", "%s: Cannot not open file %s, %s", "%s: %s"). An error on the
// producer thread of an asynchronous stream is raised again by the consumer's next() once the records read
// before it are taken. Lines on contigs missing from the contig list are skipped and counted; the count is
// logged as a warning when the handle is destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_coop.h"
#include "readdata/genome/Contig.h"

class IOHandle;

// One VCF data line. `text` is zero-terminated after the newline; `length` counts the newline, not the zero.
struct VcfLineRecord {
    int32_t contig = 0;
    int32_t position = 0;  // 1-based POS as written
    int32_t length = 0;
    int32_t span = 1;      // reference bases covered from POS: END - POS + 1 when INFO has END, else REF's length
    char* text = nullptr;
};

// Record order: contig, position, then the whole text.
bool operator<(const VcfLineRecord& a, const VcfLineRecord& b);
// Frees the record's text and the record (both may be null).
void freeVcfLineRecord(VcfLineRecord* record);

// The line-length limit VCF_MAX_LEN from its environment text (null when unset): a positive leading number,
// optionally followed by K, M or G (either case); anything else gives 1,048,576. Values that do not fit a
// signed 32-bit count are clamped to 1 GiB.
int32_t parseVcfMaxLen(const char* text);
// The process's VCF_MAX_LEN, read once.
int32_t vcfMaxLen();

// The span of a data line (REF's length, or END - POS + 1 when the INFO column holds END and that is longer).
// Returns -1 when the line has fewer than four tabs.
int32_t vcfLineSpan(const char* line, int64_t length, int32_t position);

class VcfHandle {
public:
    class FetchState;
    class iterator;

    // Opens path with openMaybeBgzf; throws RuntimeError "%s: Cannot not open file %s, %s".
    VcfHandle(const std::string& name, const std::vector<Contig>* contigs, const char* path);
    virtual ~VcfHandle();
    VcfHandle(const VcfHandle&) = delete;
    VcfHandle& operator=(const VcfHandle&) = delete;

    // A handle on the same file with a byte stream of its own (start 0, end -1). The caller deletes it.
    VcfHandle* clone();

    // Index of a contig name, -1 when it is not listed.
    int contigOf(std::string_view contigName) const;

    std::string name;
    const std::vector<Contig>* contigs;
    std::map<std::string, int, std::less<>> contigIndex;
    IOHandle* stream = nullptr;
    std::string path;
    uint64_t start = 0;  // stream position where reading starts
    int64_t end = -1;    // stream position where reading stops; 0 or below: the end of the file
    int64_t skippedLines = 0;        // data lines on contigs missing from the contig list
    int64_t skippedHeaderLines = 0;  // header lines longer than VCF_MAX_LEN (skipped whole, like every header line)

private:
    VcfHandle() = default;
};

// Reading state of one chunk; released (no memory kept) once the chunk is exhausted.
class VcfHandle::FetchState {
public:
    explicit FetchState(VcfHandle* handle) : handle(handle) {}
    ~FetchState();
    FetchState(const FetchState&) = delete;
    FetchState& operator=(const FetchState&) = delete;

    // Reads the next block of records; true when it stands on the first of at least one record.
    bool fill();
    // Stands on the next record (filling when the block is used up); false at the end or without a handle.
    bool advance();
    // advance(), and release() at the end.
    void next();
    void release();

    VcfHandle* handle;
    VcfLineRecord* current = nullptr;

private:
    void parseLine(char* line, int32_t lengthWithZero);
    // Reads one whole line into the line buffer; returns its length, 0 at the end. Long lines are reported.
    int64_t readLine();

    char* lineBuffer_ = nullptr;
    char* pending_ = nullptr;
    int32_t pendingLength_ = 0;
    int64_t lineBufferSize_ = 0;
    char* textBlock_ = nullptr;
    std::deque<VcfLineRecord> records_;
    int32_t used_ = 0;
    int32_t next_ = 0;
};

// Holds a fetch state; ordered reversed so that a std::priority_queue (max-heap) has the smallest record on top.
class VcfHandle::iterator {
public:
    explicit iterator(std::shared_ptr<FetchState> state) : state(std::move(state)) {}
    bool operator<(const iterator& o) const { return *o.state->current < *state->current; }
    std::shared_ptr<FetchState> state;
};

class VcfRecordStream {
public:
    class FetchState;
    typedef FetchState* iterator;

    virtual ~VcfRecordStream() = default;
    // Fills *record (allocating it when null; its old text is freed) and returns 1, or returns 0 at the end.
    virtual int next(VcfLineRecord*& record) = 0;
};

// A cursor on a stream; owns its current record.
class VcfRecordStream::FetchState {
public:
    explicit FetchState(VcfRecordStream* stream) : stream(stream) {}
    virtual ~FetchState();
    virtual void clear();
    virtual bool fetch();
    virtual void next();

    VcfRecordStream* stream;
    VcfLineRecord* current = nullptr;
};

// Orders cursors reversed by their current records; a cursor without a record counts as the latest.
struct vcf_record_stream_iterator_cmp {
    bool operator()(const VcfRecordStream::iterator a, const VcfRecordStream::iterator b) const;
};

class AggregateVcfRecordStream : public VcfRecordStream {
public:
    typedef std::priority_queue<VcfHandle::iterator, std::vector<VcfHandle::iterator>, std::less<VcfHandle::iterator>>
        Queue;
    AggregateVcfRecordStream() : queue(std::make_shared<Queue>()) {}
    ~AggregateVcfRecordStream() override = default;

    // Fills the state once and queues it when it stands on a record (else releases it).
    void add(std::shared_ptr<VcfHandle::FetchState> state);
    int next(VcfLineRecord*& record) override;

    std::shared_ptr<Queue> queue;
};

class AsyncAggregateVcfRecordStream : public VcfRecordStream {
public:
    static constexpr int32_t kBufferRecords = 5120;
    static constexpr int64_t kBufferBytes = 20971520;
    static constexpr int kBuffers = 3;

    struct RecordBuffer {
        RecordBuffer() : records(kBufferRecords) {}
        virtual ~RecordBuffer();
        int32_t capacity = kBufferRecords;
        int32_t count = 0;
        int32_t next = 0;
        int64_t byteLimit = kBufferBytes;
        int64_t bytes = 0;
        std::vector<VcfLineRecord> records;
    };

    // A closable blocking queue of buffer pointers; pushing null closes it.
    class BufferQueue {
    public:
        bool push(RecordBuffer* buffer);
        RecordBuffer* pop();
        bool closed();
    private:
        std::deque<RecordBuffer*> items_;
        std::mutex mutex_;
        std::condition_variable room_, data_;
        size_t capacity_ = 2147483647;
        bool closed_ = false;
    };

    AsyncAggregateVcfRecordStream() = default;
    // May be called before the stream is read to its end: the producer is told to stop and is joined.
    ~AsyncAggregateVcfRecordStream() override;

    // Sets the source (deleted with this stream when owning) and starts the producer.
    void setSource(VcfRecordStream* source, bool owning);
    void start();
    int next(VcfLineRecord*& record) override;

private:
    void produce();

    thread_coop pool_;
    RecordBuffer* current_ = nullptr;
    BufferQueue full_;
    BufferQueue free_;
    VcfRecordStream* source_ = nullptr;
    bool owning_ = false;
    bool started_ = false;
    std::atomic<bool> stop_{false};
    std::exception_ptr error_;  // written by the producer before it closes the full queue
};
