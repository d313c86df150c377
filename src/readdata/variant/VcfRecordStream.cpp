/*
 * Turns sorted VCF ranges into ordered records, in layers. VcfHandle holds a file's stream and
 * contig numbering, and its FetchState reads the lines in batches and exposes one current record
 * at a time. AggregateVcfRecordStream merges several such states through a heap and gives out
 * records that own their text. AsyncAggregateVcfRecordStream runs a source in a producer thread
 * and passes records on in a fixed set of buffers that circulate between a free and a full queue.
 * Each layer relies on its inputs being sorted by operator<.
 */
#include "readdata/variant/VcfRecordStream.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/Exception.h"
#include "base/io/IOHandle.h"
#include "base/Logger.h"

namespace {

Logger logger("VcfRecordStream");

[[noreturn]] void corrupted(const VcfHandle* h) {
    throw RuntimeError(formatError("%s: %s is corrupted", h->name.c_str(), h->path.c_str()));
}

// Finds the INFO key END in [info, stop); true with its value when present.
bool findEnd(const char* info, const char* stop, int64_t& value) {
    // p stands at the start of an entry in each round, so a key that merely ends in END does not
    // match: "CIEND=0,5;END=200" gives 200.
    const char* p = info;
    while (p < stop) {
        const char* entryEnd = static_cast<const char*>(memchr(p, ';', stop - p));
        if (!entryEnd) entryEnd = stop;
        if (entryEnd - p > 4 && memcmp(p, "END=", 4) == 0) {
            char* after = nullptr;
            long long v = strtoll(p + 4, &after, 10);
            // A value without digits, as in "END=.", counts as no END, and the caller keeps the
            // length of REF.
            if (after != p + 4) {
                value = v;
                return true;
            }
            return false;
        }
        p = entryEnd + 1;
    }
    return false;
}

}  // namespace

bool operator<(const VcfLineRecord& a, const VcfLineRecord& b) {
    if (a.contig != b.contig) return a.contig < b.contig;
    if (a.position != b.position) return a.position < b.position;
    // The text settles ties, so records at the same position come out in the same order however
    // the lines were spread over chunks and streams.
    return strcmp(a.text, b.text) < 0;
}

// Only for records made by the streams, whose text is a heap block of its own. Records of
// FetchState or VcfLineRecordHelper point into shared blocks and must not come here.
void freeVcfLineRecord(VcfLineRecord* record) {
    if (!record) return;
    free(record->text);
    delete record;
}

int32_t parseVcfMaxLen(const char* text) {
    const int32_t fallback = 1048576;
    if (!text) return fallback;
    char* after = nullptr;
    // strtoll leaves errno alone on success, so an old ERANGE would otherwise be taken for an
    // overflow below.
    errno = 0;
    long long n = strtoll(text, &after, 10);
    if (after == text || n <= 0) return fallback;
    long long unit = 1;
    if (*after) {
        // Only the first character after the number is looked at: "64k" and "64kb" both give
        // 65536, while "10x" gives the fallback.
        switch (*after) {
            case 'k': case 'K': unit = 1024; break;
            case 'm': case 'M': unit = 1048576; break;
            case 'g': case 'G': unit = 1073741824; break;
            default: return fallback;
        }
    }
    // A signed 32-bit count cannot hold 2 GiB; such values are clamped to 1 GiB, which is still far beyond any line.
    const long long cap = 1073741824;
    // Dividing the cap avoids an overflow of n * unit. For "2g", cap / unit is 1 and 2 exceeds it,
    // so the result is the cap; "1g" yields exactly the cap.
    if (errno == ERANGE || n > cap / unit) return static_cast<int32_t>(cap);
    return static_cast<int32_t>(n * unit);
}

int32_t vcfMaxLen() {
    // Fixed at the first call. The buffers are sized by this value and later lines are checked
    // against it, so it must not change during a run.
    static const int32_t value = parseVcfMaxLen(getenv("VCF_MAX_LEN"));
    return value;
}

// Returns the number of reference bases covered, or -1 when the line has fewer than four tabs. At
// POS 100, REF "ACG" gives 3, and END=150 raises that to 51.
int32_t vcfLineSpan(const char* line, int64_t length, int32_t position) {
    const char* stop = line + length;
    const char* tabs[8];
    int found = 0;
    const char* p = line;
    while (found < 8) {
        const char* t = static_cast<const char*>(memchr(p, '\t', stop - p));
        if (!t) break;
        tabs[found++] = t;
        p = t + 1;
    }
    if (found < 4) return -1;
    int64_t span = tabs[3] - tabs[2] - 1;
    if (found >= 7) {
        const char* info = tabs[6] + 1;
        // Without an eighth tab INFO is the last column and runs to the end of the line, so the
        // line ending is cut off next.
        const char* infoEnd = found >= 8 ? tabs[7] : stop;
        while (infoEnd > info && (infoEnd[-1] == '\n' || infoEnd[-1] == '\r')) --infoEnd;
        int64_t end = 0;
        // The writers and the indexer cover [POS - 1, END) when END is given; an END before POS is not a span.
        if (findEnd(info, infoEnd, end) && end >= position) span = end - position + 1;
    }
    if (span > INT32_MAX) span = INT32_MAX;
    return static_cast<int32_t>(span);
}

// ---------------------------------------------------------------------------------------------------------------
// VcfHandle

VcfHandle::VcfHandle(const std::string& name, const std::vector<Contig>* contigs, const char* path)
    : name(name), contigs(contigs), path(path) {
    // If two contigs share a name, the later index wins. The contig vector itself is kept by
    // address and must outlive the handle and its clones.
    for (size_t i = 0; i < contigs->size(); ++i) contigIndex[(*contigs)[i].name] = static_cast<int>(i);
    stream = openMaybeBgzf(path, "r");
    if (!stream) {
        throw RuntimeError(formatError("%s: Cannot not open file %s, %s", name.c_str(), path, strerror(errno)));
    }
}

VcfHandle::~VcfHandle() {
    if (skippedLines > 0) {
        logger.warn("%s: %lld lines of %s on contigs not in the reference were skipped", name.c_str(),
                    static_cast<long long>(skippedLines), path.c_str());
    }
    if (skippedHeaderLines > 0) {
        logger.warn("%s: %lld header lines of %s longer than VCF_MAX_LEN were skipped", name.c_str(),
                    static_cast<long long>(skippedHeaderLines), path.c_str());
    }
    delete stream;
}

VcfHandle* VcfHandle::clone() {
    // Duplicated before the new handle is allocated, so the throw below has nothing to release.
    // The range is not copied: the caller sets start and end and seeks.
    IOHandle* dup = stream->dup();
    if (!dup) {
        throw RuntimeError(formatError("%s: Cannot not open file %s, %s", name.c_str(), path.c_str(), strerror(errno)));
    }
    VcfHandle* h = new VcfHandle();
    h->name = name;
    h->contigs = contigs;
    h->contigIndex = contigIndex;
    h->stream = dup;
    h->path = path;
    return h;
}

int VcfHandle::contigOf(std::string_view contigName) const {
    auto it = contigIndex.find(contigName);
    return it == contigIndex.end() ? -1 : it->second;
}

// ---------------------------------------------------------------------------------------------------------------
// VcfHandle::FetchState

VcfHandle::FetchState::~FetchState() {
    free(lineBuffer_);
    free(textBlock_);
}

// Called at the end of a range to give back both buffers at once, as a merge may hold many
// finished chunks. The null current tells the merge that this state is done, and the null handle
// makes later fill() and advance() calls return false. The handle is not owned and stays alive.
void VcfHandle::FetchState::release() {
    free(lineBuffer_);
    free(textBlock_);
    lineBuffer_ = nullptr;
    textBlock_ = nullptr;
    pending_ = nullptr;
    pendingLength_ = 0;
    lineBufferSize_ = 0;
    records_.clear();
    records_.shrink_to_fit();
    used_ = 0;
    next_ = 0;
    handle = nullptr;
    current = nullptr;
}

// Returns the line's length with its newline, 0 at the end or a negative value on error. A
// returned length is at most max - 1, so the line and its zero byte fit an empty text block of max
// bytes; fill() depends on this.
int64_t VcfHandle::FetchState::readLine() {
    const int64_t max = vcfMaxLen();
    IOHandle* s = handle->stream;
    for (;;) {
        // One byte more than a line may have tells a line that is too long from one that just fits.
        int64_t n = s->read_until(lineBuffer_, max, '\n');
        if (n <= 0) return n;
        if (lineBuffer_[n - 1] != '\n') {
            if (n >= max - 1) {
                // An overlong data line cannot be kept whole, so it ends the run; only header
                // lines are dropped.
                if (lineBuffer_[0] != '#') corrupted(handle);
                // A header line is skipped whatever its length; only its remainder must not pass for data.
                int64_t m;
                do {
                    // Reads behind the first byte, so the '#' stays in place. The m bytes then end
                    // at index m, which is why the loop tests lineBuffer_[m].
                    m = s->read_until(lineBuffer_ + 1, max - 1, '\n');
                } while (m > 0 && lineBuffer_[m] != '\n');
                ++handle->skippedHeaderLines;
                if (m < 0) return m;
                continue;
            }
            // The last line of a file without its newline: give it one, so it cannot run into the next record.
            lineBuffer_[n++] = '\n';
        } else if (n >= max) {
            if (lineBuffer_[0] != '#') corrupted(handle);
            ++handle->skippedHeaderLines;
            continue;
        }
        return n;
    }
}

// Appends the line to the text block and records it. The caller has checked that lengthWithZero
// bytes still fit.
void VcfHandle::FetchState::parseLine(char* line, int32_t lengthWithZero) {
    char* copy = textBlock_ + used_;
    memcpy(copy, line, lengthWithZero);
    const int32_t length = lengthWithZero - 1;
    const char* tab = static_cast<const char*>(memchr(copy, '\t', length));
    if (!tab) corrupted(handle);
    int contig = handle->contigOf(std::string_view(copy, tab - copy));
    if (contig < 0) {
        ++handle->skippedLines;
        // used_ has not moved, so the next line overwrites this copy.
        return;
    }
    VcfLineRecord r;
    r.contig = contig;
    r.position = static_cast<int32_t>(strtol(tab + 1, nullptr, 10));
    // Counts the newline but not the zero byte, so the text can be written out as it is.
    r.length = length;
    r.text = copy;
    r.span = vcfLineSpan(copy, length, r.position);
    if (r.span < 0) corrupted(handle);
    used_ += lengthWithZero;
    records_.push_back(r);
}

// Loads the next batch, up to VCF_MAX_LEN bytes of text, and moves to its first record. The
// previous batch is overwritten, so whoever needs a record longer must copy its text first.
bool VcfHandle::FetchState::fill() {
    if (!handle) return false;
    const int32_t max = vcfMaxLen();
    used_ = 0;
    next_ = 0;
    records_.clear();
    if (!textBlock_) {
        textBlock_ = static_cast<char*>(malloc(max));
        if (!textBlock_) throw std::bad_alloc();
    }
    // The held-back line still lies in lineBuffer_ and must be parsed before readLine() reuses
    // that buffer.
    if (pending_) {
        parseLine(pending_, pendingLength_);
        pending_ = nullptr;
        pendingLength_ = 0;
    }
    if (!lineBuffer_) {
        lineBufferSize_ = max;
        // The two extra bytes leave room for an added newline and the zero byte.
        lineBuffer_ = static_cast<char*>(malloc(static_cast<size_t>(max) + 2));
        if (!lineBuffer_) throw std::bad_alloc();
    }
    IOHandle* s = handle->stream;
    for (;;) {
        // Tested at the start of a line: one starting before end is read in full, one starting at
        // end belongs to the next chunk.
        if (handle->end > 0 && s->tell() >= handle->end) break;
        int64_t n = readLine();
        if (n <= 0) break;
        if (lineBuffer_[0] == '#') continue;
        lineBuffer_[n] = '\0';
        int32_t len = static_cast<int32_t>(n + 1);
        // With max 1048576 and 1048000 bytes used, a line of 600 would need 1048600, so it waits
        // for the next batch.
        if (static_cast<int64_t>(used_) + len > max) {
            pending_ = lineBuffer_;
            pendingLength_ = len;
            break;
        }
        parseLine(lineBuffer_, len);
    }
    // readLine() stops the loop both at the end and on an error; only this test tells them apart.
    if (s->error()) throw RuntimeError(formatError("%s: %s", handle->name.c_str(), s->strerror()));
    // used_ grows only with a stored record and a first line always fits, so an empty batch means
    // the range is exhausted.
    if (records_.empty()) return false;
    return advance();
}

bool VcfHandle::FetchState::advance() {
    if (!handle) return false;
    if (next_ < static_cast<int32_t>(records_.size())) {
        // Points into records_ and is valid until the next fill() or release().
        current = &records_[next_++];
        return true;
    }
    return fill();
}

void VcfHandle::FetchState::next() {
    if (!advance()) release();
}

// ---------------------------------------------------------------------------------------------------------------
// VcfRecordStream::FetchState

VcfRecordStream::FetchState::~FetchState() {
    freeVcfLineRecord(current);
}

void VcfRecordStream::FetchState::clear() {
    freeVcfLineRecord(current);
    current = nullptr;
    stream = nullptr;
}

bool VcfRecordStream::FetchState::fetch() {
    if (!stream) return false;
    // Passes the old record back in, so the stream can reuse it instead of allocating a new one.
    return stream->next(current) != 0;
}

void VcfRecordStream::FetchState::next() {
    if (!fetch()) clear();
}

// priority_queue keeps its largest element on top, so the comparison is reversed to bring out the
// smallest record. A cursor without a record sinks below those that have one, and two such cursors
// compare as equal.
bool vcf_record_stream_iterator_cmp::operator()(const VcfRecordStream::iterator a,
                                                const VcfRecordStream::iterator b) const {
    if (!b->current) return false;
    if (!a->current) return true;
    return *b->current < *a->current;
}

// ---------------------------------------------------------------------------------------------------------------
// AggregateVcfRecordStream

void AggregateVcfRecordStream::add(std::shared_ptr<VcfHandle::FetchState> state) {
    // Loads the first record, since the heap needs a key to place the state. An empty range never
    // enters the heap.
    if (state->fill()) {
        queue->push(VcfHandle::iterator(std::move(state)));
    } else {
        state->release();
    }
}

int AggregateVcfRecordStream::next(VcfLineRecord*& record) {
    if (queue->empty()) return 0;
    std::shared_ptr<VcfHandle::FetchState> top = queue->top().state;
    const VcfLineRecord& src = *top->current;
    // Copied because top->next() may refill the block that src.text points into. Doing it before
    // record is touched leaves the caller's record intact if memory runs out.
    char* text = strdup(src.text);
    if (!text) throw std::bad_alloc();
    if (!record) {
        record = new VcfLineRecord();
    } else {
        free(record->text);
    }
    *record = src;
    // The assignment above also copied the pointer into the shared block; it must be replaced,
    // since the record's text will be freed.
    record->text = text;
    queue->pop();
    top->next();
    if (top->current) queue->push(VcfHandle::iterator(std::move(top)));
    return 1;
}

// ---------------------------------------------------------------------------------------------------------------
// AsyncAggregateVcfRecordStream

AsyncAggregateVcfRecordStream::RecordBuffer::~RecordBuffer() {
    // Slots past count may still hold texts handed back by the consumer in an earlier round.
    for (VcfLineRecord& r : records) free(r.text);
}

// A null buffer closes the queue without waiting for room; buffers already queued can still be
// popped. When false is returned, the buffer still belongs to the caller.
bool AsyncAggregateVcfRecordStream::BufferQueue::push(RecordBuffer* buffer) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!buffer) {
        closed_ = true;
        data_.notify_all();
        return true;
    }
    if (closed_) return false;
    room_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(buffer);
    data_.notify_one();
    return true;
}

AsyncAggregateVcfRecordStream::RecordBuffer* AsyncAggregateVcfRecordStream::BufferQueue::pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    data_.wait(lock, [&] { return !items_.empty() || closed_; });
    // Null comes only once the queue is both closed and drained, so closing loses no buffer.
    if (items_.empty()) return nullptr;
    RecordBuffer* b = items_.front();
    items_.pop_front();
    room_.notify_one();
    return b;
}

bool AsyncAggregateVcfRecordStream::BufferQueue::closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

void AsyncAggregateVcfRecordStream::setSource(VcfRecordStream* source, bool owning) {
    source_ = source;
    owning_ = owning;
}

void AsyncAggregateVcfRecordStream::start() {
    current_ = nullptr;
    // No further buffers are made later, which bounds how far the producer can run ahead of the
    // consumer.
    for (int i = 0; i < kBuffers; ++i) free_.push(new RecordBuffer());
    started_ = true;
    pool_.addThread([this](int) { produce(); });
}

void AsyncAggregateVcfRecordStream::produce() {
    // Runs as the private pool's start function, which must not throw: every failure travels to the consumer.
    RecordBuffer* buffer = nullptr;
    try {
        for (;;) {
            // Waits here while the consumer holds or has yet to drain all buffers; null means the
            // stream is being destroyed.
            buffer = free_.pop();
            if (!buffer) break;
            buffer->count = 0;
            buffer->bytes = 0;
            buffer->next = 0;
            bool ended = false;
            // The size is tested before a record is added, so the last one may carry the buffer
            // past byteLimit.
            while (buffer->bytes < buffer->byteLimit && buffer->count < buffer->capacity) {
                // Relaxed order is enough: the flag only shortens the work, and the buffers
                // themselves are handed over under the queues' mutexes.
                if (stop_.load(std::memory_order_relaxed)) {
                    ended = true;
                    break;
                }
                // The slot is never null, so the source reuses the record in it and frees the text
                // left from an earlier round.
                VcfLineRecord* slot = &buffer->records[buffer->count];
                if (source_->next(slot) <= 0) {
                    ended = true;
                    break;
                }
                buffer->bytes += slot->length + 24;
                ++buffer->count;
            }
            RecordBuffer* filled = buffer;
            // Cleared before the push, so the handler below cannot push or delete the same buffer
            // again.
            buffer = nullptr;
            if (!full_.push(filled)) delete filled;
            if (ended) break;
        }
    } catch (...) {
        // Stored before full_ is closed, and the consumer reads it only after pop() returned null.
        // Records fetched before the failure are therefore delivered first.
        error_ = std::current_exception();
        if (buffer && !full_.push(buffer)) delete buffer;
    }
    full_.push(nullptr);
}

int AsyncAggregateVcfRecordStream::next(VcfLineRecord*& record) {
    for (;;) {
        // Loops rather than tests once, because the producer's last buffer may hold no records.
        if (current_ && current_->next < current_->count) break;
        if (current_) {
            if (!free_.push(current_)) delete current_;
            current_ = nullptr;
        }
        current_ = full_.pop();
        if (!current_) {
            // current_ stays null and full_ stays closed, so each further call throws the same
            // error again, or returns 0 after a normal end.
            if (error_) std::rethrow_exception(error_);
            return 0;
        }
        current_->next = 0;
    }
    if (!record) record = new VcfLineRecord();
    // Swapping moves the text without a copy and leaves the consumer's old text in the slot for
    // the producer to free.
    std::swap(*record, current_->records[current_->next]);
    ++current_->next;
    return 1;
}

AsyncAggregateVcfRecordStream::~AsyncAggregateVcfRecordStream() {
    // Closing the free queue first lets a producer that waits for a buffer (an undrained stream) end at once.
    stop_.store(true, std::memory_order_relaxed);
    free_.push(nullptr);
    std::this_thread::yield();
    // The producer must have ended before the buffers and the source it uses are deleted below.
    if (started_) pool_.stop();
    while (RecordBuffer* b = free_.pop()) delete b;
    // Lets the drain below end even if start() was never called and no producer closed the queue.
    full_.push(nullptr);
    while (RecordBuffer* b = full_.pop()) delete b;
    // The buffer being consumed is in neither queue, so the two drains do not reach it.
    delete current_;
    if (owning_) delete source_;
}
