/*
 * Cuts the work items lazily, one piece per nextPiece() call, and tracks the merge order with a
 * cursor: the (group, index) key of the piece the merger needs next. Walkers alternate next() and
 * file(). Filed results sit in a map sorted by that key, and filing the cursor's piece moves the
 * cursor past the unbroken run already there. takeReady() then removes what lies behind the
 * cursor, and release() gives the memory back and may wake walkers held in file().
 */
#include "driver/Sharder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/ProcessInfo.h"
#include "driver/DriverOptions.h"
#include "readdata/genome/Contig.h"

ShardScheduler::ShardScheduler(int threadCount, int32_t groupRefLen, int32_t groupRefGap, int interPolicy,
                               int intraPolicy)
    : queues_(threadCount > 0 ? threadCount : 1),
      threadCount_(threadCount > 0 ? threadCount : 1),
      groupRefLen_(groupRefLen),
      groupRefGap_(groupRefGap),
      interPolicy_(interPolicy),
      intraPolicy_(intraPolicy) {}

ShardScheduler::~ShardScheduler() = default;

bool ShardScheduler::next(int t, Shard& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    return nextLocked(t, out);
}

bool ShardScheduler::nextLocked(int t, Shard& out) {
    // Comparing front pieces is enough, because refill() appends in rising number and removals
    // keep that order. Fronts 7, 4 and 9 select queue 1. If all queues are empty, t stays 0 and
    // queue 0 is refilled below.
    if (t < 0 || t >= threadCount_) {
        t = 0;
        int32_t lowest = 0;
        bool found = false;
        for (int q = 0; q < threadCount_; ++q) {
            if (queues_[q].empty()) continue;
            if (!found || queues_[q].front().index < lowest) {
                lowest = queues_[q].front().index;
                t = q;
                found = true;
            }
        }
    }
    std::vector<Shard>& own = queues_[t];
    if (!own.empty() || refill(t, own)) {
        out = own.front();
        own.erase(own.begin());
        return true;
    }

    // A failed refill means nothing is pending or left to cut, so the remaining pieces sit in
    // other threads' queues.
    int victim = -1;
    if (interPolicy_ == kLeast) {
        for (int q = 0; q < threadCount_; ++q)
            if (!queues_[q].empty() && (victim < 0 || queues_[q].size() < queues_[victim].size())) victim = q;
    } else if (interPolicy_ == kMost) {
        for (int q = 0; q < threadCount_; ++q)
            if (!queues_[q].empty() && (victim < 0 || queues_[q].size() > queues_[victim].size())) victim = q;
    } else {
        // Empty queues are left out, and with no candidate the modulo by zero is skipped. The
        // nrand48 state belongs to this scheduler and changes under its mutex.
        std::vector<int> candidates;
        for (int q = 0; q < threadCount_; ++q)
            if (!queues_[q].empty()) candidates.push_back(q);
        if (!candidates.empty())
            victim = candidates[static_cast<size_t>(nrand48(random_)) % candidates.size()];
    }
    if (victim < 0) return false;

    std::vector<Shard>& queue = queues_[victim];
    size_t pos = 0;
    if (intraPolicy_ == kFirst) pos = 0;
    else if (intraPolicy_ == kLast) pos = queue.size() - 1;
    else pos = static_cast<size_t>(nrand48(random_)) % queue.size();
    out = queue[pos];
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(pos));
    return true;
}

bool ShardScheduler::refill(int t, std::vector<Shard>& queue) {
    queue.clear();
    Shard first;
    // The held-over piece already has its number, so it opens this group before anything new is
    // cut.
    if (pending_.contig) {
        first = pending_;
        pending_ = Shard();
    } else if (!nextPiece(first)) {
        return false;
    }
    queue.push_back(first);
    const uint32_t groupStart = first.start;
    int64_t span = static_cast<int64_t>(first.end) - static_cast<int64_t>(first.start);
    // groupSpan() is asked again on each turn because cutting a piece changes the bases left. A
    // span of 1 gives one non-empty piece per group; a span of 2,500,000 with adjoining
    // 1,000,000-base pieces takes three. An unmapped piece ends its group.
    while (strcmp(queue.back().contig, NO_COOR) != 0 && span < groupSpan()) {
        Shard piece;
        if (!nextPiece(piece)) break;
        const Shard& prev = queue.back();
        int64_t gap = static_cast<int64_t>(piece.start) - static_cast<int64_t>(prev.end);
        // Contigs are compared by pointer, so pieces of different items join only when they share
        // the pointer, not merely the name. Overlapping pieces give a negative gap.
        if (piece.contig == prev.contig && gap <= groupRefGap_) {
            queue.push_back(piece);
            span = static_cast<int64_t>(piece.end) - static_cast<int64_t>(groupStart);
        } else {
            pending_ = piece;
            break;
        }
    }
    return !queue.empty();
}

// With 4 walkers and 1,000,000-base pieces the tail begins at 4,000,000 bases left. A tail length
// above the piece length is lowered to it. A count capacity of 1,000,000 gives a wake-up mark of
// 800,000.
Sharder::Sharder(const std::vector<Shard>& items, const Settings& s)
    : ShardScheduler(s.thread_count, s.traverse_group_ref_len, s.traverse_group_ref_gap, s.inter_policy,
                     s.intra_policy),
      items_(items),
      pieceLength_(s.piece_length > 0 ? s.piece_length : 1),
      tailLength_(s.tail_piece_length > 0 ? std::min(s.tail_piece_length, pieceLength_) : pieceLength_),
      tailBases_(static_cast<uint64_t>(std::max(s.thread_count, 1)) * pieceLength_),
      groupsByShare_(s.groups_by_share),
      countCapacity_(static_cast<uint32_t>(s.scheduler_capacity > 0 ? s.scheduler_capacity : 0)),
      countLowMark_(static_cast<uint32_t>(countCapacity_ * 0.8)),
      memoryCapacity_(s.scheduler_memory_capacity > 0 ? s.scheduler_memory_capacity : 0),
      memoryLowMark_(static_cast<int64_t>(static_cast<double>(memoryCapacity_) * 0.8)),
      activeWalkers_(threadCount_),
      walkersLeft_(threadCount_),
      startTime_(getWallTime()) {
    // These are the two values takeReady() tests for the end, so without items the merger finishes
    // at once.
    if (items_.empty()) {
        currentItem_ = -1;
        currentGroup_ = -1;
        cursorGroup_ = -1;
        cursorPiece_ = -1;
        return;
    }
    const int32_t n = static_cast<int32_t>(items_.size());
    // k becomes the index of the first trailing NO_COOR item. For two mapped items followed by one
    // NO_COOR item k is 2, and items are cut in the order 2, 0, 1. With only one kind present the
    // list order is kept.
    int32_t k = n;
    while (k > 0 && strcmp(items_[k - 1].contig, NO_COOR) == 0) --k;
    if (k == n || k == 0) {
        currentItem_ = 0;
        unmappedBoundary_ = 0;
        cursorPiece_ = 0;
    } else {
        currentItem_ = k;
        unmappedBoundary_ = k;
        // Mapped pieces have no numbers until the unmapped ones are cut. Until then -1 matches no
        // piece and keeps file() from holding walkers, as the merger could free nothing.
        cursorPiece_ = -1;
    }
    itemLimit_ = n;
    nextStart_ = items_[currentItem_].start;
    currentGroup_ = items_[currentItem_].group;
    cursorGroup_ = items_[0].group;
    pieceCounter_ = 0;
    int32_t groups = 0;
    for (const Shard& item : items_) groups = std::max(groups, item.group + 1);
    // An end of -1 equals no cursor position, so the cursor cannot leave a group that is still
    // being cut.
    groupRanges_.assign(static_cast<size_t>(groups), {0, -1});
    groupHasItems_.assign(static_cast<size_t>(groups), 0);
    for (const Shard& item : items_) {
        groupHasItems_[static_cast<size_t>(item.group)] = 1;
        if (item.start < item.end) totalBases_ += item.end - item.start;
    }
}

Sharder::~Sharder() = default;

// With 80,000,000 bases left and 4 walkers a group may span 10,000,000, if groupRefLen_ allows it.
// Returning 0 in the tail stops refill() after its first piece.
int64_t Sharder::groupSpan() const {
    if (!groupsByShare_) return groupRefLen_;
    const uint64_t left = totalBases_ - std::min(basesHandedOut_, totalBases_);
    if (tailLength_ < pieceLength_ && left <= tailBases_) return 0;
    return std::min<int64_t>(groupRefLen_, int64_t(left / (2 * uint64_t(threadCount_))));
}

bool Sharder::next(int t, Shard& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Walkers inside file() are not counted as active, so this also applies when the others are
    // held for room.
    return nextLocked(activeWalkers_ < 2 ? -1 : t, out);
}

bool Sharder::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    return --walkersLeft_ == 0;
}

// nextPiece() calls this while cutting the old group's last piece, so the exclusive end is known
// before that piece can be filed and the cursor can reach it.
void Sharder::enterGroup(int32_t group) {
    if (group == currentGroup_) return;
    groupRanges_[static_cast<size_t>(currentGroup_)].second = pieceCounter_;
    currentGroup_ = group;
    groupRanges_[static_cast<size_t>(group)].first = pieceCounter_;
}

bool Sharder::nextPiece(Shard& out) {
    if (currentItem_ < 0) return false;
    const Shard& item = items_[static_cast<size_t>(currentItem_)];
    out = item;
    out.start = nextStart_;
    out.index = pieceCounter_++;
    const uint64_t left = totalBases_ - std::min(basesHandedOut_, totalBases_);
    const uint32_t length = left <= tailBases_ ? tailLength_ : pieceLength_;
    // 64-bit, so that pieces near the end of a 4-Gbase contig cannot wrap around.
    uint64_t after = static_cast<uint64_t>(nextStart_) + length;
    // An item from 0 to 2,500,000 cut by 1,000,000 ends at 1,000,000, 2,000,000 and 2,500,000. The
    // strict comparison lets a remainder of exactly one piece finish the item instead of leaving
    // an empty piece.
    if (after < item.end) {
        out.end = static_cast<uint32_t>(after);
        nextStart_ = static_cast<uint32_t>(after);
        basesHandedOut_ += length;
        return true;
    }
    out.end = item.end;
    if (out.start < out.end) basesHandedOut_ += out.end - out.start;
    ++currentItem_;
    if (currentItem_ < itemLimit_) {
        const Shard& nextItem = items_[static_cast<size_t>(currentItem_)];
        nextStart_ = nextItem.start;
        enterGroup(nextItem.group);
    } else if (unmappedBoundary_ > 0) {
        // Second pass: cutting restarts at item 0 and stops where the unmapped items began. If
        // those took pieces 0 to 2, the first mapped group opens at 3 and the cursor gets its
        // first real position there.
        itemLimit_ = unmappedBoundary_;
        currentItem_ = 0;
        unmappedBoundary_ = 0;
        nextStart_ = items_[0].start;
        enterGroup(items_[0].group);
        cursorGroup_ = currentGroup_;
        cursorPiece_ = groupRanges_[static_cast<size_t>(currentGroup_)].first;
    } else {
        currentItem_ = -1;
        groupRanges_[static_cast<size_t>(currentGroup_)].second = pieceCounter_;
        ready_.notify_one();
    }
    return true;
}

void Sharder::advanceCursor() {
    ++cursorPiece_;
    while (cursorGroup_ >= 0 && cursorPiece_ == groupRanges_[static_cast<size_t>(cursorGroup_)].second) {
        // Work-list entries that gave no item (left out by --shard) have no pieces to wait for.
        size_t g = static_cast<size_t>(cursorGroup_) + 1;
        while (g < groupRanges_.size() && !groupHasItems_[g]) ++g;
        if (g >= groupRanges_.size()) {
            cursorGroup_ = -1;
            break;
        }
        cursorGroup_ = static_cast<int32_t>(g);
        // The piece number can step back here: after the mapped groups the cursor enters the first
        // unmapped group at piece 0.
        cursorPiece_ = groupRanges_[g].first;
    }
}

bool Sharder::beforeCursor(const Key& key) const {
    return cursorGroup_ == -1 || key.first < cursorGroup_ || (key.first == cursorGroup_ && key.second < cursorPiece_);
}

void Sharder::file(const Shard& piece, std::vector<Algo::Result*>&& results, uint64_t userMicros,
                   uint64_t sysMicros) {
    std::unique_lock<std::mutex> lock(mutex_);
    // From here until the end of the wait this walker is not active; next() and the wait condition
    // below rely on that count.
    --activeWalkers_;
    for (Algo::Result* r : results)
        if (r) memoryInUse_ += static_cast<int64_t>(r->memoryEstimate());
    userMicros_ += userMicros;
    sysMicros_ += sysMicros;

    if (progressLevel() != 0 && piece.start < piece.end) {
        uint64_t len = piece.end - piece.start;
        if (totalBases_ == 0) {
            basesDone_ += len;
        } else {
            int p0 = static_cast<int>(basesDone_ * 100 / totalBases_);
            basesDone_ += len;
            int p1 = static_cast<int>(basesDone_ * 100 / totalBases_);
            // Prints when a 5 % step is crossed: 4 to 5 prints, 11 to 14 does not. It also ensures
            // p1 is at least 5 for the division; 30 s at 25 % estimates 90 s remaining.
            if (p0 / 5 < p1 / 5) {
                double elapsed = getWallTime() - startTime_;
                fprintf(stderr,
                        "progress %d%% @%s:%d, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, user %.1fs, "
                        "sys %.1fs, output queue size %d\n",
                        p1, piece.contig, static_cast<int>(piece.start + 1), elapsed, elapsed / p1 * (100 - p1),
                        static_cast<int>(getPeakMemory() >> 20), userMicros_ / 1e6, sysMicros_ / 1e6,
                        static_cast<int>(results_.size()));
            }
        }
    }

    Key key{piece.group, piece.index};
    auto it = results_.emplace(key, Filed{piece, std::move(results)}).first;
    if (cursorGroup_ != -1 && key == Key{cursorGroup_, cursorPiece_}) {
        advanceCursor();
        // Pieces filed early are picked up now. With 6, 7 and 9 of the group waiting, filing 5
        // moves the cursor to 8 and stops at 9, so the merger gets 5 to 7.
        for (auto j = std::next(it); j != results_.end() && cursorGroup_ != -1; ++j) {
            if (beforeCursor(j->first)) continue;
            if (j->first == Key{cursorGroup_, cursorPiece_}) advanceCursor();
            else break;
        }
        ready_.notify_one();
    }

    // The last active walker is never held, since the piece the merger needs may not have been
    // made yet. A walker whose piece number the cursor has reached also passes. The wait gives up
    // the mutex, so others can file and merge meanwhile.
    room_.wait(lock, [&] {
        return activeWalkers_ == 0 || piece.index <= cursorPiece_ || cursorPiece_ < 0 ||
               (results_.size() <= countCapacity_ && memoryInUse_ <= memoryCapacity_);
    });
    ++activeWalkers_;
}

void Sharder::release(int64_t memory) {
    std::lock_guard<std::mutex> lock(mutex_);
    memoryInUse_ -= memory;
    // Waking only below both low marks keeps walkers from stopping and starting around the
    // capacity. The argument must match the estimates file() added, or the total drifts.
    if (results_.size() <= countLowMark_ && memoryInUse_ <= memoryLowMark_) room_.notify_all();
}

bool Sharder::takeReady(std::vector<Shard>& pieces, std::vector<std::vector<Algo::Result*>>& results) {
    pieces.clear();
    results.clear();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (!results_.empty() && beforeCursor(results_.begin()->first)) {
            auto front = results_.begin();
            pieces.push_back(front->second.piece);
            results.push_back(std::move(front->second.results));
            results_.erase(front);
        }
        // Ready pieces are delivered before the end is tested, so the final batch is not lost. The
        // end needs both cutting finished and the cursor past the last group.
        if (!pieces.empty()) return true;
        if (currentItem_ == -1 && cursorGroup_ == -1) return false;
        ready_.wait(lock);
    }
}

size_t Sharder::filedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.size();
}

int64_t Sharder::memoryInUse() {
    std::lock_guard<std::mutex> lock(mutex_);
    return memoryInUse_;
}

uint32_t limitPieceLength(uint32_t asked, uint64_t longest) {
    if (asked < 1) asked = 1;
    if (longest / asked <= kMaxPiecesPerItem) return asked;
    // Rounds up: 250,000,001 bases give 2,501, because 2,500 would need one piece more than the
    // limit.
    const uint64_t raised = (longest + kMaxPiecesPerItem - 1) / kMaxPiecesPerItem;
    fprintf(stderr, "Warning: a piece length of %u would cut %lu bases into more than %lu pieces; %lu is used\n",
            asked, (unsigned long)longest, (unsigned long)kMaxPiecesPerItem, (unsigned long)raised);
    return uint32_t(raised);
}
