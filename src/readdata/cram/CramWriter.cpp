/*
 * Cuts a stream of BAM records into CRAM containers, and joins chunk outputs into one file.
 * Records gather in the descriptor's current container until write or close calls flush, which
 * encodes it on the calling thread or passes it to a pool task; both ways end in writeContainer.
 * Pool tasks park encoded blocks in a ring and write them by block number, so file order is
 * submission order. A writer without a header keeps its containers and index entries, and close
 * hands them over as CramData for ParallelCramWriter::merge. setThreadCoop takes effect after
 * open, and close drains the tasks before it closes the output.
 */
#include "readdata/cram/CramWriter.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/Timer.h"
#include "base/io/IOHandle.h"
#include "base/io/POSIXIOHandle.h"
#include "base/thread_coop.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramFd.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_io.h"

namespace {

// Takes key out of the map; true (with its value) when it was there.
bool takeOption(std::map<std::string, std::string>& options, const char* key, std::string& value) {
    auto it = options.find(key);
    if (it == options.end()) return false;
    value = it->second;
    options.erase(it);
    return true;
}

// Opens the CRAM output of path ("-": standard output) with the reference and options; with a header installs
// it and, when writeHeader is set, writes it.
CRAMImpl* openCramOutput(const std::string& path, FAHandle* ref, const std::map<std::string, std::string>& options,
                         bam_header_t* header, int writeHeader) {
    // Held in a unique_ptr so that a throw from open, setOptions or the header write also deletes
    // the half-made output; release passes ownership to the caller.
    std::unique_ptr<CRAMImpl> out;
    if (path == "-") {
        out.reset(new CRAMImpl(new POSIXIOHandle(1, true, false), path.c_str()));
    } else {
        out.reset(new CRAMImpl(path.c_str()));
    }
    out->open("w");
    out->setReference(ref);
    out->setOptions(options);
    if (header) {
        out->setHeader(header);
        if (writeHeader && out->writeHeader() < 0)
            throw RuntimeError(formatError("Failed to write to %s: %s\n", path.c_str(), out->errorText()));
        out->setHeader(nullptr);
    }
    return out.release();
}

// The index name handed to the index builder: the explicit one, empty for standard output, else none.
const char* indexName(const std::string& path, bool has, const std::string& explicitName) {
    if (has && !explicitName.empty()) return explicitName.c_str();
    if (path == "-" || !OutputFiles::wantsIndex(path)) return "";
    return nullptr;
}

// Reads a leading number and ignores what follows it: "500x" gives 500. Text without one, such as
// "x" or an empty string, gives the fallback.
int64_t decimal(const std::string& v, int64_t fallback) {
    char* end = nullptr;
    const long long x = strtoll(v.c_str(), &end, 10);
    return end == v.c_str() ? fallback : int64_t(x);
}

}  // namespace

CramData::CramData() = default;

// Frees the containers still held, including those in a writer's collected_ when it is destroyed
// before close. Whoever moves the pointers to another CramData must leave this vector empty, or
// they are freed twice.
CramData::~CramData() {
    for (CramContainer* c : containers) cram_free_container(c);
}

// ---------------------------------------------------------------------------------------------------------------
// Parallel state

struct CramWriter::thread_coop_data {
    thread_coop* pool = nullptr;
    CramWriter* writer = nullptr;
    int size = 0;
    // Sized once in the constructor and not resized: inflight, freeBlocks, ring and the running
    // tasks hold pointers to these blocks.
    std::vector<Block> blocks;
    std::deque<Block*> inflight;
    std::deque<Block*> freeBlocks;
    // Encoded blocks waiting for their turn, in slot bidx % size. There are size blocks, and one
    // is reused after its container is written, so unwritten numbers don't collide: with size 4,
    // blocks 6 to 9 use slots 2, 3, 0 and 1.
    std::vector<std::atomic<Block*>> ring;
    std::atomic<int64_t> widx{0};

    thread_coop_data(thread_coop* p, CramWriter* w, int n, CramRef* root)
        : pool(p), writer(w), size(n), blocks(size_t(n)), ring(size_t(n)) {
        for (Block& b : blocks) {
            b.ref = root ? root->clone() : nullptr;
            freeBlocks.push_back(&b);
        }
        for (auto& slot : ring) slot.store(nullptr);
    }
    // The tasks must have ended by now, since they use the blocks. A container still attached was
    // not written; write() detaches the others.
    ~thread_coop_data() {
        for (Block& b : blocks) {
            if (b.container) cram_free_container(b.container);
            if (b.ref) destroy_ref(b.ref);
        }
    }

    void submit(Block* b) {
        b->future = pool->submit([this, b] { encode(b); });
        inflight.push_back(b);
    }

    // Body of a pool task. A failed encode leaves its slot empty, so widx stops at that block and
    // later ones stay unwritten. Otherwise the task stores its block, then writes as long as the
    // due block is there, which can include blocks of other tasks: if 5 and 6 wait while 4 is
    // encoded, the task of 4 can write all three.
    void encode(Block* b) {
        static TimerStats* const timer = getTimer("cram::encode_container");
        {
            ScopedTimer timed(timer);
            b->status = cram_encode_container(b->fd, b->container);
        }
        if (b->status < 0) return;
        ring[size_t(b->bidx % size)].store(b);
        while (write()) {
        }
    }

    // Writes the block due next when it is waiting in its slot; false when there is nothing to write.
    bool write() {
        const int64_t bidx = widx.load();
        const size_t slot = size_t(bidx % size);
        Block* b = ring[slot].exchange(nullptr);
        if (!b) return false;
        // widx may have moved on since it was read, and the slot may hold a block of a later
        // round: with size 4, a thread that read 5 can take block 9 out of slot 1. It is put back
        // for its own turn.
        if (b->bidx != bidx) {
            assert(b->bidx > bidx && "b->bidx > bidx");
            ring[slot].store(b);
            return false;
        }
        if (b->status < 0) return false;
        CramContainer* c = b->container;
        // Detached first because writeContainer takes over the container on success and on
        // failure; if it stayed attached, the destructor would free it again.
        b->container = nullptr;
        if (writer->writeContainer(b->fd, c) < 0) {
            b->status = -2;
            return false;
        }
        // Advanced after the write, since this step lets another thread start on the next
        // container.
        const int64_t oidx = widx.fetch_add(1);
        assert(oidx == bidx && "oidx == bidx");
        (void)oidx;
        return true;
    }

    bool written(const Block* b) const { return widx.load() > b->bidx; }

    // The oldest block, once its container is encoded and written (or failed).
    Block* waitOldest() {
        Block* b = inflight.front();
        inflight.pop_front();
        thread_coop::run(pool, 0);
        // Waits for the task and rethrows what it threw. The end of the task doesn't mean the
        // container is in the file, as an earlier block may have been missing; the loop below
        // waits until widx passes this block or its status turns negative.
        b->future.get();
        if (b->status < 0 || written(b)) return b;
        write();
        while (b->status >= 0 && !written(b)) {
            thread_coop::run(pool, 0);
            if (b->status >= 0 && !written(b)) std::this_thread::yield();
        }
        return b;
    }
};

// ---------------------------------------------------------------------------------------------------------------
// CramWriter

CramWriter::CramWriter(const std::string& path, FAHandle* ref, const std::map<std::string, std::string>& options)
    : ReadWriter(path, options), ref_(ref) {
    std::string v;
    // This option and output_index_file are removed so that they don't reach setOptions of the
    // output; multi_ref_per_slice is read here but left in place.
    if (takeOption(this->options, "bases_per_container", v)) baseLimit_ = decimal(v, baseLimit_);
    hasIndexPath_ = takeOption(this->options, "output_index_file", indexPath_);
    auto it = this->options.find("multi_ref_per_slice");
    if (it != this->options.end()) multiRef_ = int(decimal(it->second.empty() ? "1" : it->second, 0));
}

CramWriter::~CramWriter() {
    // Callers close first; a writer destroyed open waits for its encodes and leaves the output unfinished.
    if (par_) {
        // The tasks use par_, the descriptor and this writer, so they have to end before any of
        // these is destroyed.
        for (Block* b : par_->inflight) {
            try {
                if (b->future.valid()) b->future.wait();
            } catch (...) {
            }
        }
        par_.reset();
    }
    discard();
}

void CramWriter::dropRefCopy() {
    // The descriptor lets go of the handle before it is destroyed, so that it isn't left with a
    // dangling pointer.
    if (out_ && out_->descriptor()) cramfd_set_ref_handle(out_->descriptor(), nullptr);
    if (refCopy_) destroy_ref(refCopy_);
    refCopy_ = nullptr;
}

void CramWriter::discard() {
    if (out_) {
        CramFd* fd = out_->descriptor();
        if (fd) {
            CramContainer* c = cramfd_current_container(fd);
            cramfd_clear_container(fd);
            cram_free_container(c);
            fd->abandoned = true;   // no end-of-file container: the output is incomplete
        }
        delete out_;
        out_ = nullptr;
    }
    dropRefCopy();
    index_.reset();
}

void CramWriter::open(const char* p, bam_header_t* header, int writeHeaderFlag, int index) {
    if (out_) close();
    ReadWriter::open(p, header, writeHeaderFlag, index);
    delete data;
    data = nullptr;
    errCode = 0;
    errText.clear();
    header_ = header;
    writeHeader = writeHeaderFlag;
    indexFlag = index;
    openedPath = p ? p : path;
    // The output first: bad options are refused before an index file is created.
    out_ = openCramOutput(openedPath, ref_, options, header, writeHeader);
    if (ref_) {
        // Writers of several engines encode at once: each reads the reference through a handle of its own.
        dropRefCopy();
        refCopy_ = getRefHandle(ref_)->clone();
        cramfd_set_ref_handle(out_->descriptor(), refCopy_);
    }
    if (writeHeader && indexFlag)
        index_.reset(new CramIndexHelper(openedPath, header ? header->n_targets : 0,
                                         indexName(openedPath, hasIndexPath_, indexPath_)));
    nextBlock_ = 0;
    // Records have a reference of -1 (unmapped) or higher, so the first one counts as a reference
    // change; flush returns 0 when there is no container yet.
    lastRef_ = -2;
    adopted_ = 0;
    bases_ = 0;
}

int CramWriter::write(const bam1_t* b) {
    if (!out_) return setError(EBADF, "file not open");
    if (b->core.tid != lastRef_) {
        if (!multiRef_ && flush() < 0) return -1;
        lastRef_ = b->core.tid;
    }
    const int r = out_->write(b);
    bases_ += b->core.l_qseq;
    if (r < 0) return setError(out_->error(), out_->errorText());
    CramFd* fd = out_->descriptor();
    // Tested after the record is in, so a container can pass the limit with its last read: at
    // 10485760 bases, reads of 150 end it after 69906 reads, with 10485900 bases, unless it is
    // full earlier.
    if (bases_ >= baseLimit_ || cram_container_full(cramfd_current_container(fd))) return flush();
    return r;
}

int CramWriter::flush() {
    static TimerStats* const timer = getTimer("CramWriter::flush");
    ScopedTimer timed(timer);
    CramFd* fd = out_->descriptor();
    CramContainer* c = cramfd_current_container(fd);
    if (!c) return 0;
    cramfd_clear_container(fd);
    cram_close_container(fd, c);
    // adopted_ is 0 until a container encoded below has its metrics kept, so the first container
    // of an output is encoded on this thread even with a pool.
    if (par_ && par_->size > 0 && adopted_ > 0) {
        Block* b;
        if (!par_->freeBlocks.empty()) {
            b = par_->freeBlocks.back();
            par_->freeBlocks.pop_back();
        } else {
            b = par_->waitOldest();
        }
        // The failed block keeps its status and goes to the end from which the next flush takes
        // it, so later flushes fail too. An error already set by writeContainer is not
        // overwritten.
        if (b->status < 0) {
            par_->freeBlocks.push_back(b);
            cram_free_container(c);
            if (!errCode) setError(512, "Failed to encode container");
            return b->status;
        }
        b->fd = fd;
        b->container = c;
        b->status = 0;
        // Numbered on the writing thread, in the order of flushes, which fixes the container's
        // place in the file before its task starts.
        b->bidx = nextBlock_++;
        cram_copy_metrics_to_container(fd, c);
        cram_set_container_ref(c, b->ref);
        par_->submit(b);
        bases_ = 0;
        return 0;
    }
    int r;
    {
        static TimerStats* const encodeTimer = getTimer("cram::encode_container");
        ScopedTimer encodeTimed(encodeTimer);
        r = cram_encode_container(fd, c);
    }
    if (r < 0) {
        cram_free_container(c);
        return setError(512, "Failed to encode container");
    }
    // Once adopted, the descriptor's compression choices stay as they are, as on the parallel path, so that the
    // file does not depend on whether a pool encodes it.
    if (adopted_ == 0 && cram_keep_container_metrics(fd, c, bases_ >= baseLimit_) == 0) ++adopted_;
    r = writeContainer(fd, c);
    bases_ = 0;
    return r;
}

// Takes over c: frees it after a failure or after a write to a complete file, and keeps it in
// collected_ for a chunk. It can run in a pool task, but write() lets in one thread at a time, in
// file order, so collected_ and index_ have no lock.
int CramWriter::writeContainer(CramFd* fd, CramContainer* c) {
    if (indexFlag) out_->collectIndexEntries(c, collected_.entries);
    // Cleared so that a value found after a failure comes from this write; if it is still 0, the
    // error code is 256.
    errno = 0;
    const int r = cram_write_encoded(fd, c, writeHeader != 0);
    if (r < 0) {
        if (errno) setError(errno, strerror(errno));
        else setError(256, "Failed to flush container");
        cram_free_container(c);
        return -1;
    }
    if (writeHeader) {
        cram_free_container(c);
        if (index_) {
            for (const IndexEntry& e : collected_.entries) index_->add(e);
            collected_.entries.clear();
        }
    } else {
        collected_.containers.push_back(c);
    }
    return 0;
}

void CramWriter::setThreadCoop(thread_coop* pool) {
    if (par_) {
        std::unique_ptr<thread_coop_data> p(std::move(par_));
        bool failed = false;
        for (Block* b : p->inflight) {
            thread_coop::run(p->pool, 0);
            b->future.get();
            if (b->status < 0) failed = true;
            // After a failure widx can't pass the failed block, so waiting for a later block to be
            // written would not end. Later blocks are waited for just until their tasks finish.
            if (!failed && !p->written(b)) {
                p->write();
                while (b->status >= 0 && !p->written(b)) {
                    thread_coop::run(p->pool, 0);
                    if (b->status >= 0 && !p->written(b)) std::this_thread::yield();
                }
                if (b->status < 0) failed = true;
            }
        }
        p->inflight.clear();
        if (failed) {
            if (!errCode) setError(512, "Failed to encode container");
            throw RuntimeError(formatError("Failed to write to %s: %s\n", openedPath.c_str(), errText.c_str()));
        }
    }
    // A null pool ends here after the drain, which is how close waits for the tasks. A pool given
    // before open is not kept.
    if (!pool || !out_) return;
    const int n = std::min(pool->thread_count(), 32);
    if (n <= 0) return;   // a pool without workers: containers stay on the writing thread
    CramFd* fd = out_->descriptor();
    (void)fd;
    par_.reset(new thread_coop_data(pool, this, n, ref_ ? getRefHandle(ref_) : nullptr));
}

int CramWriter::close() {
    if (out_) {
        // The last container may go out as a pool task, so the drain comes next. fr is looked at
        // after it, so that no task still uses the output when discard deletes it.
        const int fr = flush();
        try {
            setThreadCoop(nullptr);
        } catch (const std::exception&) {
            discard();
            return -1;
        }
        if (writeHeader && index_) {
            for (const IndexEntry& e : collected_.entries) index_->add(e);
            collected_.entries.clear();
        }
        if (fr < 0) {
            discard();
            return fr;
        }
        if (out_->close() < 0) {
            setError(out_->error(), out_->errorText());
            delete out_;
            out_ = nullptr;
            dropRefCopy();
            index_.reset();
            return -1;
        }
        delete out_;
        out_ = nullptr;
        dropRefCopy();
    }
    if (index_) {
        try {
            index_->finish();
        } catch (const std::exception& e) {
            index_.reset();
            return setError(EIO, e.what());
        }
        index_.reset();
    }
    if (!writeHeader) {
        auto* d = new CramData();
        d->entries = std::move(collected_.entries);
        d->containers = std::move(collected_.containers);
        collected_.entries.clear();
        collected_.containers.clear();
        delete data;
        data = d;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// ParallelCramWriter

ParallelCramWriter::ParallelCramWriter(const std::string& path, FAHandle* ref,
                                       const std::map<std::string, std::string>& options)
    : ParallelReadWriter(path, options), ref_(ref) {
    std::string v;
    // Removed and not used: merge takes the containers in the size the chunk writers gave them.
    takeOption(this->options, "bases_per_container", v);
    hasIndexPath_ = takeOption(this->options, "output_index_file", indexPath_);
}

ParallelCramWriter::~ParallelCramWriter() {
    try {
        close();
    } catch (const Exception&) {
    } catch (const std::exception&) {
    }
}

void ParallelCramWriter::open(bam_header_t* header) {
    if (!ref_) throw InvalidArgument(errorFormat("CramWriter: cram output requires reference"));
    out_ = openCramOutput(path, ref_, options, header, 1);
    index_.reset(new CramIndexHelper(path, header ? header->n_targets : 0, indexName(path, hasIndexPath_, indexPath_)));
}

void ParallelCramWriter::merge(Result* result) {
    std::unique_ptr<Result> owned(result);
    const char* chunk = result->path.c_str();
    errno = 0;
    std::unique_ptr<IOHandle> src(IOHandle::create(chunk, "r"));
    if (!src) throw InvalidArgument(formatError("Failed to open file %s, %s\n", chunk, strerror(errno ? errno : ENOENT)));
    if (auto* d = dynamic_cast<CramData*>(result->data)) {
        size_t cursor = 0;
        for (CramContainer* c : d->containers) {
            // Place of this container in the chunk file, read from the entry at cursor, or -1 when
            // there is none left, as in a chunk written without index entries. cursor carries over
            // between containers, so entries and containers have to be in the same order.
            const int64_t offset = cursor < d->entries.size() ? d->entries[cursor].containerOffset : -1;
            errno = 0;
            if (out_->writeContainerAt(c, offset, src.get(), d->entries, cursor) < 0)
                throw InvalidArgument(formatError("Failed to merge tmp file %s, %s\n", chunk,
                                                  strerror(errno ? errno : EIO)));
        }
        if (index_)
            for (const IndexEntry& e : d->entries) index_->add(e);
    }
    src->close();
    src.reset();
    removeChunk(result->path);
}

void ParallelCramWriter::close() {
    // index_ and out_ are each emptied before the step that can throw, so a second close doesn't
    // repeat a failed step. If finish throws, out_ is still set, and the close in the destructor
    // closes the output.
    if (index_) {
        std::unique_ptr<CramIndexHelper> index(std::move(index_));
        index->finish();
    }
    if (out_) {
        std::unique_ptr<CRAMImpl> out(out_);
        out_ = nullptr;
        if (out->close() < 0)
            throw RuntimeError(formatError("Failed to write to %s: %s\n", path.c_str(), out->errorText()));
    }
}
