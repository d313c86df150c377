// Sharder: cuts the traversal's work items into numbered pieces, hands them to the walkers through per-thread
// queues with work stealing, holds the finished pieces' results until the merger can take them strictly in
// genome order, holds walkers back while too many results wait, and prints progress.
//
// Pieces are at most piece_length bases (tail_piece_length at the end) and numbered in hand-out order. Trailing
// NO_COOR items (unmapped reads) are handed out first and merged last; everything else merges by work item, then
// by piece number.
// A walker asks for pieces with next(thread) and hands each finished piece back with file(); the merger loops on
// takeReady() and calls release() after merging each piece. The Sharder owns the filed results until takeReady
// passes them on; results still held at destruction are not released (the run has failed by then).
//
// Threading: one mutex guards all state; it is held inside next, file, release and takeReady only, never while
// algo code runs. file() may block the calling walker until there is room; takeReady() blocks the merger until
// pieces are ready or the traversal is over.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "algo/algo.h"

// The scheduling half: per-thread queues, traverse groups and stealing. Subclasses say which piece comes next.
class ShardScheduler {
public:
    enum InterPolicy { kLeast = 0, kMost = 1, kRandomQueue = 2 };
    enum IntraPolicy { kFirst = 0, kLast = 1, kRandomPiece = 2 };

    ShardScheduler(int threadCount, int32_t groupRefLen, int32_t groupRefGap, int interPolicy, int intraPolicy);
    virtual ~ShardScheduler();
    ShardScheduler(const ShardScheduler&) = delete;
    ShardScheduler& operator=(const ShardScheduler&) = delete;

    // A piece for thread t (its own queue, a new traverse group, else a stolen piece); false when none is left
    // anywhere. A negative t serves the queue whose first piece has the lowest number.
    virtual bool next(int t, Shard& out);

protected:
    // The next piece in hand-out order; false when all are handed out. Called with the mutex held.
    virtual bool nextPiece(Shard& out) = 0;
    // next() with the mutex already held.
    bool nextLocked(int t, Shard& out);
    // Fills thread t's queue with the next traverse group; true when it put a piece in. Mutex held.
    bool refill(int t, std::vector<Shard>& queue);
    // The reference span of the traverse group being filled (mutex held).
    virtual int64_t groupSpan() const { return groupRefLen_; }

    std::mutex mutex_;
    std::vector<std::vector<Shard>> queues_;
    unsigned short random_[3] = {0x1eef, 0, 0};
    int threadCount_;
    int32_t groupRefLen_;
    int32_t groupRefGap_;
    int interPolicy_;
    int intraPolicy_;
    Shard pending_;  // a piece that did not fit the last traverse group; present when its contig is set
};

class Sharder : public ShardScheduler {
public:
    struct Settings {
        int thread_count = 1;
        uint32_t piece_length = 1000000;
        // The length of the last pieces, those handed out once no more than a piece per walker is left (0: the
        // piece length), so that the walkers run out of work closer together.
        uint32_t tail_piece_length = 0;
        int32_t traverse_group_ref_len = 1;
        int32_t traverse_group_ref_gap = 1;
        // Traverse groups take at most half a walker's share of the bases not handed out yet (at least a piece),
        // and the tail pieces go out one at a time: the groups shrink as the work runs out, so that the walkers
        // still end together and the last pieces reach the merger close to their order.
        bool groups_by_share = false;
        int inter_policy = kRandomQueue;
        int intra_policy = kLast;
        int32_t scheduler_capacity = 1000000;
        int64_t scheduler_memory_capacity = int64_t(6) << 30;
    };

    Sharder(const std::vector<Shard>& items, const Settings& settings);
    ~Sharder() override;

    // While fewer than two walkers are active, serves the lowest-numbered piece first (t becomes -1), so the
    // walker left running makes what the merger waits for.
    bool next(int t, Shard& out) override;

    // Filing (walker side): hands over the piece's results (one per algo, null allowed) and its thread times;
    // may wait for room. The results are the Sharder's until takeReady passes them on.
    void file(const Shard& piece, std::vector<Algo::Result*>&& results, uint64_t userMicros, uint64_t sysMicros);
    // Release (merger side): the merged results' memory estimates are returned; wakes held walkers at 80 %.
    void release(int64_t memory);
    // The pieces that are ready, in merge order, with their results; false at the end of the traversal.
    bool takeReady(std::vector<Shard>& pieces, std::vector<std::vector<Algo::Result*>>& results);

    // A walker that got no more pieces leaves; true for the last of the thread_count walkers to leave.
    bool leave();

    double startTime() const { return startTime_; }
    uint64_t totalBases() const { return totalBases_; }

    // Snapshots for tests and diagnostics (they take the mutex).
    size_t filedCount();
    int64_t memoryInUse();

protected:
    bool nextPiece(Shard& out) override;
    int64_t groupSpan() const override;

private:
    using Key = std::pair<int32_t, int32_t>;  // group, index
    struct Filed {
        Shard piece;
        std::vector<Algo::Result*> results;
    };
    void advanceCursor();
    void enterGroup(int32_t group);
    bool beforeCursor(const Key& key) const;

    std::vector<Shard> items_;
    uint32_t pieceLength_;
    uint32_t tailLength_;
    uint64_t tailBases_;  // the bases left when the tail pieces begin
    uint64_t basesHandedOut_ = 0;
    bool groupsByShare_;
    uint32_t countCapacity_;
    uint32_t countLowMark_;
    uint64_t totalBases_ = 0;
    uint64_t basesDone_ = 0;
    int64_t memoryInUse_ = 0;
    int64_t memoryCapacity_;
    int64_t memoryLowMark_;
    int32_t currentItem_ = -1;
    int32_t unmappedBoundary_ = 0;
    int32_t itemLimit_ = 0;
    int32_t currentGroup_ = -1;
    int32_t pieceCounter_ = 0;
    uint32_t nextStart_ = 0;
    int32_t cursorGroup_ = -1;
    int32_t cursorPiece_ = -1;
    std::vector<std::pair<int32_t, int32_t>> groupRanges_;  // first piece, end piece (-1 while open)
    std::vector<char> groupHasItems_;
    std::map<Key, Filed> results_;
    std::condition_variable ready_;
    std::condition_variable room_;
    int32_t activeWalkers_;
    int32_t walkersLeft_;  // walkers that have not left
    uint64_t userMicros_ = 0;
    uint64_t sysMicros_ = 0;
    double startTime_;
};

// Every piece costs a temporary file per algo and a place in the merge queue: a piece length that would cut the
// longest work item (longest bases) into more than kMaxPiecesPerItem pieces is raised to the smallest one that
// does not, with a warning on the standard error stream. Returns the piece length to use.
constexpr uint64_t kMaxPiecesPerItem = 100000;
uint32_t limitPieceLength(uint32_t asked, uint64_t longest);
