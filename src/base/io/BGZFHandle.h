// BGZFHandle: the BGZF layer (blocked gzip, as used by BAM, tabix and bgzip) over another byte stream.
//
// Reading: blocks are read and inflated one at a time; every block's header, CRC32 and size are checked, and
// a damaged or cut-off block is an error, never a short read. Positions (seek/tell) are virtual offsets:
// compressed offset of the block << 16 | offset within the uncompressed block. A file whose last block is not
// the empty end-of-file block gives a warning when read to its end.
// Writing: data is cut into blocks of at most 65280 bytes; flush ends the current block; close writes the
// end-of-file block. With enableAsync, full blocks are compressed as tasks on a thread_coop pool and written in
// order by the thread that writes to the handle; the output is byte-identical to synchronous compression.
//
// With enableReadAhead, the reader reads the compressed blocks after the current one and has them inflated as
// pool tasks; a block not inflated yet when it is reached is inflated by the reader itself. A block read ahead
// that fails is reported only when reading reaches it, as without reading ahead. A scanner given with it runs
// on each block in the task that inflated it and leaves notes on the block's bytes (where its lines are, what
// they hold), which the reader finds beside the block once it is current: a reader that would otherwise parse
// every block on its own thread shares that work with the pool.
//
// Ownership: the handle owns its inner handle and deletes it. One thread uses a handle at a time (the pool's
// threads only compress or inflate private copies of blocks).
// Errors: operations return negative values; strerror() gives "truncated file", "corrupted or invalid header",
// "zlib error", "usage error", or the inner handle's text when the inner handle failed.
// Setting the environment variable BGZF_DUMPSTAT to a non-zero number prints block statistics at close.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "base/io/IOHandle.h"

// Pool tasks shared by the asynchronous writes of several handles (BGZFHandle::shareTasks): at most limit of
// them run at once for all those handles. Thread-safe.
struct BgzfTaskBudget {
    explicit BgzfTaskBudget(int limit) : limit(limit) {}
    const int limit;
    std::atomic<int> running{0};
    bool take() {
        int n = running.load(std::memory_order_relaxed);
        while (n < limit)
            if (running.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
        return false;
    }
    void give() { running.fetch_sub(1, std::memory_order_acq_rel); }
};

// Allocator that leaves new elements uninitialised. Block buffers are always filled before they are read, and
// zeroing two 64 KiB buffers for every handle is a real cost where short pieces make many short-lived handles.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using BlockBuffer = std::vector<unsigned char, UninitAllocator<unsigned char>>;

class BGZFHandle : public IOHandle {
public:
    // What a scanner leaves on a block read ahead: its own type, kept with the block's buffers and reused.
    // A scanner may leave bytes [changedBegin, changedEnd) of its block changed (none when the range is empty),
    // for a reader that takes them as they are (swapBlockBuffer); restore(data) puts them back as they were and
    // empties the range. The handle calls it before anything reads them in another way (read, read_until, a
    // copy into a caller's buffer or the kept blocks); peek shows them as they stand.
    struct BlockNotes {
        virtual ~BlockNotes() = default;
        virtual void restore(unsigned char*) { changedBegin = changedEnd = 0; }
        uint32_t changedBegin = 0, changedEnd = 0;
    };
    // Runs on a pool thread with the inflated bytes of one block; (re)fills *notes, creating it when null. It
    // must depend on those bytes alone (the notes stand for every later copy of the same block), and may change
    // them while it runs if it leaves them as it found them, but for the range its notes say it changed.
    using BlockScanner = void (*)(unsigned char* data, int length, std::unique_ptr<BlockNotes>& notes);

    // Takes ownership of inner. Level: -1 the default compression, 0 stored blocks, 1 (fastest) to 12
    // (smallest); ignored when reading. Mode "r" or "w" (the first letter counts). Without a mode, an inner
    // handle with a write offset makes a writer; otherwise the first operation decides (read or write).
    BGZFHandle(IOHandle* inner, int level = -1, const char* mode = nullptr);
    ~BGZFHandle() override;

    // A BGZF handle of the same level over inner->open(path, mode); null with errno set on failure. A handle
    // opened for writing is a piece that this one's copyFrom merges: unless this one keeps range end blocks, the
    // piece's last block is always inflated there, so it is stored uncompressed when the piece closes.
    IOHandle* open(const char* path, const char* mode) override;
    // Read mode only: a handle on inner->dup() at this handle's position.
    IOHandle* dup() override;
    // As dup, and the copy starts with this handle's inflated current block at hand (its bytes copied), so that
    // reading it there inflates nothing: for copies that read the same blocks again (a cache's clones reading
    // from where the header ended). Several threads may make copies of one handle at once while none reads it.
    BGZFHandle* dupWithBlock();

    int64_t read(void* buffer, int64_t n) override;
    int64_t write(const void* data, int64_t n) override;
    // Write mode, for encoders that write straight into the block being filled: room for n bytes there, or null
    // when they do not fit (write() then spreads them over blocks as usual). commit(n) then adds the n bytes
    // put there: 0, or negative when ending a full block failed.
    unsigned char* reserve(int64_t n);
    int commit(int64_t n);
    int64_t read_until(char* buffer, int64_t max, int delimiter) override;
    // Read mode, for parsers that take records straight out of the inflated block: loads the next block when
    // the current one is used up and points *data at the bytes left in it. Returns their count, 0 at the end
    // of the data, negative on error. The bytes stay valid until the next call that reads or seeks; skip(n)
    // (n at most the count returned) then moves past them.
    int64_t peek(const unsigned char** data);
    void skip(int64_t n);
    // Read mode, for a reader that keeps bytes of the current block where they lie (those its scanner left
    // changed included): swaps the block's buffer with `buffer` (kBgzfMaxBlockSize bytes), which is given the
    // block's bytes from `to` on first, and moves the position to `to`. The bytes before `to` are no longer
    // held: a seek back to them reads the block again. `to` lies between the position and the block's end, at
    // or after the end of the changed bytes, whose range in the notes is then emptied.
    void swapBlockBuffer(BlockBuffer& buffer, int to);
    // Virtual offsets. Reading: whence 0 seeks (the offset within the block may equal the block's length);
    // a relative seek other than by 0 is a usage error. Writing: only seek(0, 1), which waits for pending
    // blocks and returns the real virtual offset of the next byte.
    int64_t seek(int64_t offset, int whence) override;
    // Provisional offset (block sequence number << 16 | offset in block) with asynchronous compression, the
    // real virtual offset otherwise.
    int64_t writeOffset() override;
    int flush() override;
    int close() override;
    int64_t size() override;
    int64_t mtime() override;
    const char* strerror() const override;

    // Appends [begin, end) of another BGZF stream (virtual offsets) to this write stream: the partial blocks at
    // the two ends are recompressed, the whole blocks between them are copied unchanged. Each point where the
    // source-to-output offset difference changes is recorded in the map as (source offset -> output offset);
    // an output offset is then source offset + (value - key) of the nearest key at or below it.
    // 0 on success; -1 (EINVAL) when the source is not a BGZF read stream, this is not a write stream or the
    // range is invalid; -2 on a read error, -3 on a write error.
    int copyFrom(IOHandle* source, int64_t begin, int64_t end, BlockMap* map) override;
    // As copyFrom, for a writer that compresses on a pool (enableAsync) and translates the offsets of the map as
    // its callback reports the blocks written: the map holds provisional output offsets (seq << 16 | u, as
    // writeOffset gives them), and the copy waits for pending blocks only where it copies whole blocks, so that
    // the blocks it fills are compressed on the pool meanwhile. Without a pool, copyFrom itself.
    int copyFromProvisional(IOHandle* source, int64_t begin, int64_t end, BlockMap* map);
    // From now on copyFrom copies the last block of a range unchanged too when the range ends at that block's end
    // and no block is being filled when the copy reaches it, instead of recompressing its part: each copied piece
    // then keeps its own (often short) last block, and the next one starts on a block boundary. For writers whose
    // pieces are long beside a block, so that merging them recompresses nothing.
    void keepRangeEndBlocks() { keepEndBlocks_ = true; }

    // Switches a write stream to compressing full blocks as pool tasks; returns 1, or 0 for a read stream, a
    // null pool or a pool without threads (blocks are then compressed on the writing thread). The callback
    // (may be null) gets, for each block written, (user, seq << 16 | length, coffset << 16 | length) where seq
    // is the block's sequence number, length its uncompressed size and coffset where it starts in the file,
    // so that provisional offsets (seq << 16 | u) translate to real ones (coffset << 16 | u). At a sync
    // (seek/tell) it also gets the same pair for the partly filled current block. At most maxBlocks blocks (at
    // least 2; 0: 8 per pool thread) are in flight: the writer then helps compress the oldest, and each keeps
    // a 64 KiB buffer for as long as the handle lives. At most maxTasks pool tasks (0: one per block in flight)
    // compress them, each block after block, so that blocks may wait in flight without taking a compressor
    // (some 0.7 MB each) until one is free.
    int enableAsync(thread_coop* pool, AsyncCallback callback, void* user, int maxBlocks, int maxTasks = 0) override;
    // After enableAsync, before blocks are written: the tasks compressing this handle's blocks count against
    // budget too, which the handles that share it hold to all together (a block that no task can take waits
    // for the writer, as past maxTasks).
    void shareTasks(std::shared_ptr<BgzfTaskBudget> budget);
    // Reading ahead (read streams): the blocks after the one being read are inflated as tasks on the pool, at
    // most `blocks` of them (up to 64); a null pool or 0 blocks turns it off. Returns 1 when enabled, 0
    // otherwise. What is read, its errors and the positions stay the same. The pool must outlive the reading,
    // or the call that turns reading ahead off. With a scanner, each block inflated by a task is scanned there.
    // A block is posted to spare instead (when given: another pool, which must outlive the reading as well)
    // while every thread of pool is busy and one of spare waits.
    int enableReadAhead(thread_coop* pool, int blocks, BlockScanner scanner = nullptr, thread_coop* spare = nullptr);
    // Reading ahead, for a reader that would rather not wait for a block being inflated: the i-th block read
    // ahead after the current one (the next one first). -1: none is held there (reading would read or wait for
    // it in the ordinary way); 0: queued or being inflated; 1: inflated, with *notes the scanner's notes on it
    // (null when it was not scanned). Valid until the next call that reads or seeks.
    int aheadBlock(size_t i, const BlockNotes** notes) const;
    // Has fn run by whoever inflates the i-th block read ahead (a pool task, on its thread), right after it is
    // inflated and scanned, in place of the reader waiting for it; false, and fn dropped, when the block is
    // inflated already or none is held there. The reader must leave the handle alone until fn runs. fn must
    // not throw.
    bool whenInflated(size_t i, std::function<void()> fn);
    // For a reader on a thread of its own, which reads no block ahead: each block the handle inflates itself
    // (not one read ahead) is scanned as well, on the reading thread right after inflating, its notes found as
    // those of a block read ahead (null: no more). A reader that takes what the scanner made then parses each
    // block in one pass over it instead of line by line.
    void scanOwnBlocks(BlockScanner scanner) { ownScanner_ = mode_ == Mode::Write ? nullptr : scanner; }
    // The scanner's notes on the current block, when it was read ahead and scanned and the reading position is
    // inside it (null otherwise, e.g. at a block's end, before the next block is loaded). Valid until the next
    // call that reads or seeks.
    const BlockNotes* blockNotes() const {
        return notesAddr_ >= 0 && notesAddr_ == blockAddr_ && blockPos_ < blockLen_ ? curNotes_.get() : nullptr;
    }
    // The same notes for a reader that takes over what the scanner made (it must leave them true to the bytes
    // for the copies it did not take).
    BlockNotes* blockNotes() { return const_cast<BlockNotes*>(std::as_const(*this).blockNotes()); }

    bool writing() const { return mode_ == Mode::Write; }
    // Reading: keeps the last blocks inflated (up to 16, 1 MiB) so that seeks back to them need no inflating.
    // For readers that query many nearby regions; off by default.
    void keepRecentBlocks() { cacheOn_ = !noCache_; }
    // Reading: keeps no block but the current one from now on, whatever keepRecentBlocks asks later (for
    // readers that hold many streams open and few of whose seeks come back); frees the blocks kept so far.
    void keepNoBlocks();
    // Blocks inflated (reading) or compressed (writing) so far.
    int64_t blockCount() const { return statBlocks_; }

private:
    enum class Mode { Unknown, Read, Write };
    enum class Fault { None, Truncated, Header, Zlib, Usage, Inner };
    struct Job;
    struct CompressQueue;
    struct AheadBlock;

    BGZFHandle* copy(bool withBlock);
    bool ensureMode(Mode m);
    int fail(Fault f);
    int innerFail();
    int usage();
    // Reading
    int readBlock(unsigned char* dest = nullptr);
    // Records the block of `size` compressed bytes at addr, inflated to len bytes, as the one read last (and as
    // the one in ubuf_ when current).
    void noteBlock(int64_t addr, int size, int len, bool current);
    int loadAt(int64_t coffset);
    int readRaw(unsigned char* buf, int n);
    int loadRawBlock(unsigned char* buf, int* size);
    // As loadRawBlock, but a failure only sets *fault and leaves the handle's state alone.
    int readRawBlock(unsigned char* buf, int* size, Fault* fault);
    void consumed(int n);
    // Writing
    int endBlock();
    int writeCompressed(const unsigned char* block, int size, int64_t seq, int isize);
    int drain(bool all);
    void waitJob(Job& job);
    int64_t syncOffset();
    int writeMapped(const unsigned char* data, int n, int64_t srcPos, BlockMap* map);

    IOHandle* inner_;
    Mode mode_;
    bool closed_ = false;
    int closeResult_ = 0;
    bool broken_ = false;  // a read or write failed: the stream state is lost until a seek (reading)
    int level_;
    Fault fault_ = Fault::None;

    // Current block. Reading: the inflated block at blockAddr_ (nextAddr_ is the block after it), read up to
    // blockPos_. Writing: the block being filled (blockLen_ bytes), to be written at blockAddr_.
    BlockBuffer ubuf_;
    BlockBuffer cbuf_;  // writing only: sized on first use (see compressedBuffer)
    void compressedBuffer();
    int blockLen_ = 0;
    int blockPos_ = 0;
    int64_t blockAddr_ = 0;
    int64_t nextAddr_ = 0;
    int lastIsize_ = -1;       // size of the last block read, -1 when unknown
    bool eofChecked_ = false;  // the missing end-of-file warning is given once
    // Reading with seeks: the last blocks inflated stay at hand, so that region queries that come back to a block
    // (many short regions, long reads whose index chunks point far back) do not inflate it again. The block in
    // ubuf_ is held as the current one (curAddr_ < 0: none) and moves into the cache when another one is loaded;
    // buffers are swapped, never copied. A reader that only goes forward keeps a couple; the first seek back to a
    // block inflated before and since let go raises it to the full count.
    struct CachedBlock {
        int64_t addr = -1;  // compressed offset; -1: empty slot
        int64_t next = 0;   // offset of the block after it
        int len = 0;        // inflated size
        uint64_t used = 0;  // last use, for least-recently-used replacement
        BlockBuffer buf;
    };
    static constexpr size_t kCachedBlocks = 16;
    static constexpr size_t kForwardCachedBlocks = 2;
    std::vector<CachedBlock> cache_;
    bool cacheOn_ = false;
    bool noCache_ = false;
    size_t cacheCap_ = kForwardCachedBlocks;
    int64_t furthestAddr_ = -1;  // the furthest block of data inflated into ubuf_ (not an empty end block)
    uint64_t useClock_ = 0;
    int64_t curAddr_ = -1, curNext_ = 0;
    int curLen_ = 0;
    bool innerBehind_ = false;  // the inner handle is not at nextAddr_ (the last block came from the cache)
    bool takeCached(int64_t addr);
    void stashCurrent();
    void missedCached(int64_t addr);

    // Reading ahead: the blocks read from the inner handle after the current one, in file order, each inflated
    // by a pool task or by the reader, whichever comes first (shared with the task, which may still be queued
    // when the reader has taken or dropped the block). The inner handle stands at aheadEnd_ (-1: at nextAddr_,
    // or behind it with innerBehind_); aheadStop_: it gave no further block there (end of data or a failure,
    // met again by reading that block in the ordinary way).
    thread_coop* aheadPool_ = nullptr;
    thread_coop* aheadSparePool_ = nullptr;
    size_t aheadDepth_ = 0;
    std::deque<std::shared_ptr<AheadBlock>> ahead_;
    std::vector<std::shared_ptr<AheadBlock>> aheadSpare_;
    int64_t aheadEnd_ = -1;
    bool aheadStop_ = false;
    BlockScanner scanner_ = nullptr;
    BlockScanner ownScanner_ = nullptr;  // scanOwnBlocks
    // The notes of the block at notesAddr_ (-1: none), which ubuf_ holds whenever blockAddr_ is that block.
    std::unique_ptr<BlockNotes> curNotes_;
    int64_t notesAddr_ = -1;
    // ubuf_ holds bytes curNotes_ says its scanner changed (put back by trueBytes); ubuf_ holds the current
    // block's bytes from validFrom_ on only (swapBlockBuffer).
    bool changed_ = false;
    int validFrom_ = 0;
    void trueBytes();
    void dropChanged();
    // 1 block taken, 0 end of data, -1 error, 2 not held: read it in the ordinary way.
    int takeAhead(unsigned char* dest);
    void topUpAhead();
    void dropAhead();
    // A block no longer read ahead: a task not yet started on it skips it; it is kept for reuse while few are.
    void letGo(std::shared_ptr<AheadBlock>&& b);
    // Whether the block at addr is the next one read ahead or a later one (those before it are let go).
    bool aheadHolds(int64_t addr);

    // Writing
    int64_t blockSeq_ = 0;  // sequence number of the block being filled
    bool keepEndBlocks_ = false;  // keepRangeEndBlocks
    bool provisionalMap_ = false;  // copyFromProvisional under way
    // The output offset copyFrom records in its map for the next byte written.
    int64_t mapOffset() const { return ((provisionalMap_ ? blockSeq_ : blockAddr_) << 16) | blockLen_; }
    // A piece opened for a writer that recompresses the last block of every range it copies: the block closing
    // the piece is stored, not compressed, since only its inflated bytes are ever used.
    bool storeLastBlock_ = false;
    thread_coop* pool_ = nullptr;
    AsyncCallback callback_ = nullptr;
    void* user_ = nullptr;
    std::deque<std::unique_ptr<Job>> pending_;
    std::vector<std::unique_ptr<Job>> spare_;
    size_t maxPending_ = 0;
    int maxTasks_ = 0;
    std::shared_ptr<CompressQueue> queue_;

    // Statistics for BGZF_DUMPSTAT
    int64_t statBlocks_ = 0;
    int64_t statCompressed_ = 0;
    int64_t statUncompressed_ = 0;
    int64_t statCopied_ = 0;
};
