/*
 * Drives a Sharder with made-up results, standing in for both the walkers and the merger. Items go
 * in at construction, next(thread, piece) hands out pieces, file() gives back a piece with its
 * results, takeReady() returns the pieces whose turn has come, and release() returns their memory.
 * Most tests call next() for several walker numbers from one thread, so the hand-out order is
 * fixed and can be compared piece by piece. Real threads appear where file() may have to wait and
 * in the concurrency test. Results are raw pointers that the test deletes once takeReady() has
 * returned them.
 */
#include "driver/Sharder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/DriverOptions.h"
#include "readdata/genome/Contig.h"

namespace {

// Reports whatever size the test gives it, so memory limits can be reached with exact numbers and
// without allocating that much.
struct FakeResult : Algo::Result {
    explicit FakeResult(size_t m) : mem(m) {}
    size_t memoryEstimate() const override { return mem; }
    size_t mem;
};

// Builds an input item. Its index is left unset because the Sharder numbers the pieces it cuts,
// while group keeps the item's position in the input.
Shard item(const char* contig, uint32_t start, uint32_t end, int group) {
    Shard s;
    // The name is compared by content, and the NO_COOR marker itself is stored instead of an
    // interned copy of its text.
    s.contig = strcmp(contig, "NO_COOR") == 0 ? NO_COOR : internContigName(contig);
    s.start = start;
    s.end = end;
    s.group = group;
    return s;
}

// Fields not set here keep the defaults of Sharder::Settings; tests override only what they are
// about.
Sharder::Settings settings(int threads, uint32_t pieceLength = 1000000) {
    Sharder::Settings s;
    s.thread_count = threads;
    s.piece_length = pieceLength;
    return s;
}

// One string per piece, such as chr1:0-1000000#1, lets a whole hand-out order be compared, and
// printed on failure, as a list.
std::string text(const Shard& s) {
    return std::string(s.contig) + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) + "#" +
           std::to_string(s.index);
}

// The caller owns the new result. The default of 1024 bytes is the amount the tests pass to
// release() for each merged piece.
std::vector<Algo::Result*> oneResult(size_t mem = 1024) { return {new FakeResult(mem)}; }

// Deletes the results of one takeReady() call. The clear leaves no dangling pointers behind when
// the same vector is used for the next call.
void freeResults(std::vector<std::vector<Algo::Result*>>& results) {
    for (auto& v : results)
        for (Algo::Result* r : v) delete r;
    results.clear();
}

// Quiet progress for the duration of a test.
struct QuietProgress {
    // The destructor puts the level back even when a failed ASSERT returns from the test early, so
    // later tests are not affected.
    QuietProgress() : saved(progressLevel()) { setProgressLevel(0); }
    ~QuietProgress() { setProgressLevel(saved); }
    int saved;
};

TEST(SharderPieces, CutsItemsNumbersUnmappedFirstAndMergesThemLast) {
    QuietProgress quiet;
    // Covers an item that needs three pieces (2500001 bases at 1000000 each, the last one 500001
    // long), an empty item, a short one and the unmapped one.
    std::vector<Shard> items = {item("chr1", 0, 2500001, 0), item("chr2", 10, 10, 1), item("chr3", 0, 5, 2),
                                item("NO_COOR", 0, 0, 3)};
    Sharder sharder(items, settings(1));
    // 2500001 + 0 + 5 + 0: empty and unmapped items add no bases, yet each still yields a piece
    // below.
    EXPECT_EQ(sharder.totalBases(), 2500006u);

    std::vector<Shard> handed;
    Shard s;
    while (sharder.next(0, s)) handed.push_back(s);
    std::vector<std::string> got;
    for (const Shard& h : handed) got.push_back(text(h));
    EXPECT_EQ(got, (std::vector<std::string>{"NO_COOR:0-0#0", "chr1:0-1000000#1", "chr1:1000000-2000000#2",
                                             "chr1:2000000-2500001#3", "chr2:10-10#4", "chr3:0-5#5"}));

    // Filed in hand-out order; merged with the unmapped piece last.
    for (const Shard& h : handed) sharder.file(h, oneResult(), 0, 0);
    std::vector<Shard> pieces;
    std::vector<std::vector<Algo::Result*>> results;
    std::vector<std::string> merged;
    // takeReady() may return the pieces in one batch or several, so they are collected until it
    // returns false; only the overall order is checked.
    while (sharder.takeReady(pieces, results)) {
        for (const Shard& p : pieces) merged.push_back(text(p));
        freeResults(results);
    }
    EXPECT_EQ(merged, (std::vector<std::string>{"chr1:0-1000000#1", "chr1:1000000-2000000#2",
                                                "chr1:2000000-2500001#3", "chr2:10-10#4", "chr3:0-5#5",
                                                "NO_COOR:0-0#0"}));
}

// Once no more than a piece per walker is left (over all items), pieces take the tail length; a tail length
// above the piece length is the piece length.
TEST(SharderPieces, TailPiecesOnceAPiecePerWalkerIsLeft) {
    QuietProgress quiet;
    std::vector<Shard> items = {item("chr1", 0, 100, 0), item("chr2", 0, 45, 1)};
    // Returns the pieces one walker receives when it asks for everything; the thread count still
    // matters, as it sets where the tail begins.
    auto cut = [&](int threads, uint32_t tail) {
        Sharder::Settings s = settings(threads, 20);
        s.tail_piece_length = tail;
        Sharder sharder(items, s);
        std::vector<std::string> got;
        Shard piece;
        while (sharder.next(0, piece)) got.push_back(text(piece));
        return got;
    };
    // Two walkers at 20 bases make a threshold of 40. Before chr2:0-20 there are 45 bases left, so
    // it is a full piece; after it 25 are left and the pieces shrink to 5.
    EXPECT_EQ(cut(2, 5), (std::vector<std::string>{"chr1:0-20#0", "chr1:20-40#1", "chr1:40-60#2", "chr1:60-80#3",
                                                   "chr1:80-100#4", "chr2:0-20#5", "chr2:20-25#6", "chr2:25-30#7",
                                                   "chr2:30-35#8", "chr2:35-40#9", "chr2:40-45#10"}));
    // The threshold is now 4 * 20 = 80. At chr1:60 there are 85 bases left, at chr1:80 only 65, so
    // the tail starts inside chr1; its end cuts 95-100 short because a piece never spans two
    // items.
    EXPECT_EQ(cut(4, 15), (std::vector<std::string>{"chr1:0-20#0", "chr1:20-40#1", "chr1:40-60#2", "chr1:60-80#3",
                                                    "chr1:80-95#4", "chr1:95-100#5", "chr2:0-15#6", "chr2:15-30#7",
                                                    "chr2:30-45#8"}));
    // A tail length of 0 turns the tail off: five pieces for chr1 and three for chr2 (0-20, 20-40,
    // 40-45).
    const std::vector<std::string> plain = cut(2, 0);
    EXPECT_EQ(plain.size(), 8u);
    EXPECT_EQ(cut(2, 50), plain);
}

// With no items both calls must return false at once; a wait here would hang, as nothing will ever
// be filed.
TEST(SharderPieces, NoItemsEndsAtOnce) {
    Sharder sharder({}, settings(4));
    Shard s;
    EXPECT_FALSE(sharder.next(0, s));
    std::vector<Shard> pieces;
    std::vector<std::vector<Algo::Result*>> results;
    EXPECT_FALSE(sharder.takeReady(pieces, results));
}

TEST(SharderPieces, OutOfOrderPiecesWaitForTheCursor) {
    QuietProgress quiet;
    // Six pieces of one base each. The cursor is the index of the next piece to merge and starts
    // at 0.
    Sharder sharder({item("chr1", 0, 6, 0)}, settings(1, 1));
    std::vector<Shard> handed(6);
    for (Shard& h : handed) ASSERT_TRUE(sharder.next(0, h));
    // 5, 3, 4 first: nothing is ready until piece 0 arrives, then 0 alone; 1 and 2 release 3, 4 and 5.
    for (int i : {5, 3, 4, 0}) sharder.file(handed[i], oneResult(), 0, 0);
    std::vector<Shard> pieces;
    std::vector<std::vector<Algo::Result*>> results;
    ASSERT_TRUE(sharder.takeReady(pieces, results));
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].index, 0);
    freeResults(results);
    // Piece 2 alone would not move the cursor; piece 1 closes the gap, so one call then returns 1
    // to 5 together.
    for (int i : {2, 1}) sharder.file(handed[i], oneResult(), 0, 0);
    ASSERT_TRUE(sharder.takeReady(pieces, results));
    std::vector<int> order;
    for (const Shard& p : pieces) order.push_back(p.index);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
    freeResults(results);
    // All six pieces are merged, so the merger is told to stop instead of waiting.
    EXPECT_FALSE(sharder.takeReady(pieces, results));
}

TEST(SharderGroups, TraverseGroupFillsQueueAndKeepsThePendingPiece) {
    Sharder::Settings s = settings(2);
    s.traverse_group_ref_len = 10000000;
    s.traverse_group_ref_gap = 1;
    // chr1 becomes pieces 0 to 14 and chr2 pieces 15 to 17. A group of 10000000 bases is ten
    // pieces, so thread 0's first group is 0 to 9.
    Sharder sharder({item("chr1", 0, 15000000, 0), item("chr2", 0, 3000000, 1)}, s);
    Shard p;
    ASSERT_TRUE(sharder.next(0, p));
    EXPECT_EQ(p.index, 0);
    ASSERT_TRUE(sharder.next(1, p));  // thread 1's group: pieces 10 to 14; piece 15 (chr2) waits
    EXPECT_EQ(p.index, 10);
    for (int i = 1; i < 10; ++i) {
        ASSERT_TRUE(sharder.next(0, p));
        EXPECT_EQ(p.index, i);
    }
    // Thread 0's next group starts with the pending chr2 piece.
    ASSERT_TRUE(sharder.next(0, p));
    EXPECT_EQ(p.index, 15);
    EXPECT_STREQ(p.contig, "chr2");
    for (int i = 11; i < 15; ++i) {
        ASSERT_TRUE(sharder.next(1, p));
        EXPECT_EQ(p.index, i);
    }
    // Piece 16 joined the group that the pending piece 15 started, so thread 0 takes it from its
    // own queue.
    ASSERT_TRUE(sharder.next(0, p));
    EXPECT_EQ(p.index, 16);
}

TEST(SharderGroups, DefaultGroupsHoldOnePieceAndUnmappedPiecesStayAlone) {
    Sharder::Settings s = settings(2, 10);
    s.traverse_group_ref_len = 1000;
    // The two unmapped items are numbered first, as pieces 0 and 1, which leaves 2 and 3 for chr1.
    // The group length of 1000 would hold all of them if unmapped pieces could share a group.
    Sharder sharder({item("chr1", 0, 20, 0), item("NO_COOR", 0, 0, 1), item("NO_COOR", 0, 0, 2)}, s);
    Shard p;
    ASSERT_TRUE(sharder.next(0, p));
    EXPECT_EQ(p.index, 0);
    ASSERT_TRUE(sharder.next(1, p));  // a NO_COOR group of its own
    EXPECT_EQ(p.index, 1);
    ASSERT_TRUE(sharder.next(0, p));  // thread 0's group is the chr1 pieces 2 and 3
    EXPECT_EQ(p.index, 2);
    ASSERT_TRUE(sharder.next(1, p));  // nothing left to hand out: thread 1 steals piece 3
    EXPECT_EQ(p.index, 3);
    EXPECT_FALSE(sharder.next(0, p));
}

// Groups by share take at most half a walker's share of the bases left, and the tail pieces go out one at a time;
// without it, a group as long as the contig takes every piece.
TEST(SharderGroups, GroupsByShareShrinkAsTheWorkRunsOut) {
    QuietProgress quiet;
    // Thread 1 asks only once, so the second piece of its group stays queued until thread 0 has
    // nothing else left and steals it.
    auto handOut = [](bool byShare) {
        Sharder::Settings s = settings(2, 10);
        s.tail_piece_length = 5;
        // With both limits at the maximum, neither length nor gap ends a group, so any shorter
        // group comes from groups_by_share.
        s.traverse_group_ref_len = s.traverse_group_ref_gap = INT32_MAX;
        s.groups_by_share = byShare;
        Sharder sharder({item("chr1", 0, 100, 0)}, s);
        std::vector<std::string> got;
        Shard p;
        if (sharder.next(0, p)) got.push_back(text(p));
        if (sharder.next(1, p)) got.push_back(text(p));
        while (sharder.next(0, p)) got.push_back(text(p));
        return got;
    };
    // Thread 0 takes 0-20 (90 bases left: a span of 22), thread 1 20-40 (a span of 17), thread 0 40-60, then
    // single pieces: 60-70 (30 left, a span of 7), 70-80 (20 left: the tail), the tail pieces; 30-40 is stolen.
    EXPECT_EQ(handOut(true), (std::vector<std::string>{"chr1:0-10#0", "chr1:20-30#2", "chr1:10-20#1", "chr1:40-50#4",
                                                       "chr1:50-60#5", "chr1:60-70#6", "chr1:70-80#7", "chr1:80-85#8",
                                                       "chr1:85-90#9", "chr1:90-95#10", "chr1:95-100#11",
                                                       "chr1:30-40#3"}));
    const std::vector<std::string> whole = handOut(false);
    // Eight pieces of 10 reach chr1:80, where 20 bases are left, one piece for each of the two
    // walkers; the rest goes out as four pieces of 5.
    ASSERT_EQ(whole.size(), 12u);
    EXPECT_EQ(whole[1], "chr1:95-100#11");  // stolen from the end of thread 0's group of every piece
}

// Queues after set-up: thread 0 holds chr1 pieces 1..9, thread 1 holds chr2 pieces 11..13; thread 2 steals.
struct StealCase {
    // The policy that picks the queue to steal from, then the one that picks the piece within that
    // queue.
    int inter, intra;
    int expected;  // -1: computed from nrand48
};

TEST(SharderSteal, PoliciesChooseVictimAndPiece) {
    for (StealCase c : {StealCase{ShardScheduler::kLeast, ShardScheduler::kFirst, 11},
                        StealCase{ShardScheduler::kLeast, ShardScheduler::kLast, 13},
                        StealCase{ShardScheduler::kMost, ShardScheduler::kFirst, 1},
                        StealCase{ShardScheduler::kMost, ShardScheduler::kLast, 9},
                        StealCase{ShardScheduler::kMost, ShardScheduler::kRandomPiece, -1},
                        StealCase{ShardScheduler::kRandomQueue, ShardScheduler::kFirst, -1}}) {
        Sharder::Settings s = settings(3);
        s.traverse_group_ref_len = 10000000;
        s.inter_policy = c.inter;
        s.intra_policy = c.intra;
        // Pieces 0 to 9 are chr1 and 10 to 13 chr2, all handed out or queued after one call each
        // by threads 0 and 1. Thread 2 therefore has to steal: the least full queue gives 11 or
        // 13, the fullest 1 or 9.
        Sharder sharder({item("chr1", 0, 10000000, 0), item("chr2", 0, 4000000, 1)}, s);
        Shard p;
        ASSERT_TRUE(sharder.next(0, p));
        ASSERT_TRUE(sharder.next(1, p));
        ASSERT_EQ(p.index, 10);
        ASSERT_TRUE(sharder.next(2, p));
        int expected = c.expected;
        if (expected < 0) {
            // Repeats the first random draw from the state the scheduler is expected to start
            // with. A fresh Sharder per case keeps it the first draw; a different seed or an extra
            // draw there would change the expected piece.
            unsigned short state[3] = {0x1eef, 0, 0};
            if (c.inter == ShardScheduler::kRandomQueue) {
                int victim = static_cast<int>(nrand48(state) % 2);  // queues 0 and 1 are not empty
                expected = victim == 0 ? 1 : 11;
            } else {
                // A remainder of 0 to 8 is a position in the queue, and adding 1 gives the piece,
                // as that queue starts at piece 1.
                expected = 1 + static_cast<int>(nrand48(state) % 9);  // "most": thread 0's nine pieces
            }
        }
        EXPECT_EQ(p.index, expected) << "inter " << c.inter << " intra " << c.intra;
    }
}

TEST(SharderSteal, LoneActiveWalkerIsServedTheLowestPiece) {
    QuietProgress quiet;
    Sharder::Settings s = settings(2);
    s.traverse_group_ref_len = 3000000;
    // Stealing would take piece 5 under this policy, so receiving piece 4 below shows that the
    // rule for a lone walker was applied instead.
    s.intra_policy = ShardScheduler::kLast;
    // No room at all: a walker that files ahead of the cursor has to wait as long as another
    // walker is active.
    s.scheduler_capacity = 0;
    Sharder sharder({item("chr1", 0, 6000000, 0)}, s);
    Shard p, piece3;
    std::vector<Shard> walker1;
    ASSERT_TRUE(sharder.next(1, p));  // walker 1: pieces 0..2
    walker1.push_back(p);
    ASSERT_TRUE(sharder.next(0, piece3));  // walker 0: pieces 3..5
    ASSERT_EQ(piece3.index, 3);
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(sharder.next(1, p));
        walker1.push_back(p);
    }
    // Walker 0 files ahead of the cursor with no room and waits; walker 1 is then the only active one.
    std::thread walker0([&] { sharder.file(piece3, oneResult(), 0, 0); });
    while (sharder.filedCount() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(sharder.next(1, p));
    EXPECT_EQ(p.index, 4);  // the lowest queued piece, not the last one that stealing would take
    walker1.push_back(p);
    // Walker 1 files 0, 1, 2 and 4 without being held back despite the zero capacity. Were it to
    // wait as well, nobody could move the cursor and the test would hang.
    for (const Shard& w : walker1) sharder.file(w, oneResult(), 0, 0);
    std::vector<Shard> pieces;
    std::vector<std::vector<Algo::Result*>> results;
    ASSERT_TRUE(sharder.takeReady(pieces, results));
    // Pieces 0, 1, 2 and 4 from walker 1 and piece 3, which walker 0 filed before it began to
    // wait.
    EXPECT_EQ(pieces.size(), 5u);
    for (size_t i = 0; i < pieces.size(); ++i) sharder.release(1024);
    freeResults(results);
    // Walker 0 can return only now that the cursor has passed its piece, so joining before
    // takeReady() would deadlock.
    walker0.join();
    ASSERT_TRUE(sharder.next(0, p));
    EXPECT_EQ(p.index, 5);
    sharder.file(p, oneResult(), 0, 0);
    while (sharder.takeReady(pieces, results)) freeResults(results);
}

TEST(SharderBackPressure, WalkerAheadWaitsUntilTheMergerCatchesUp) {
    QuietProgress quiet;
    // Runs once for each limit, with the other left at its default. Two results of 1024 bytes fill
    // either one: two pieces or 2048 bytes.
    for (bool byMemory : {false, true}) {
        Sharder::Settings s = settings(3, 1);
        if (byMemory) s.scheduler_memory_capacity = 2048;
        else s.scheduler_capacity = 2;
        Sharder sharder({item("chr1", 0, 10, 0)}, s);
        Shard held;
        ASSERT_TRUE(sharder.next(0, held));  // walker A keeps piece 0 (the cursor)
        Shard p;
        for (int i = 1; i <= 2; ++i) {
            ASSERT_TRUE(sharder.next(1, p));
            sharder.file(p, oneResult(), 0, 0);  // room for two pieces (or 2048 bytes)
        }
        ASSERT_TRUE(sharder.next(1, p));
        ASSERT_EQ(p.index, 3);
        std::atomic<bool> returned{false};
        std::thread walkerB([&] {
            sharder.file(p, oneResult(), 0, 0);
            returned = true;
        });
        // B is over the capacity, ahead of the cursor, and another walker is active: it must wait.
        for (int spin = 0; spin < 50 && sharder.filedCount() < 3; ++spin)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Time for walker B to return if it were not held back; without the pause the check could
        // pass merely because B had not got that far.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(returned.load()) << (byMemory ? "memory" : "count");
        // The piece of the waiting walker is already counted: waiting comes after filing, not
        // before.
        EXPECT_EQ(sharder.memoryInUse(), 3 * 1024);

        // A files the cursor piece; the merger takes 0..3 and hands their memory back; B resumes.
        sharder.file(held, oneResult(), 0, 0);
        std::vector<Shard> pieces;
        std::vector<std::vector<Algo::Result*>> results;
        ASSERT_TRUE(sharder.takeReady(pieces, results));
        EXPECT_EQ(pieces.size(), 4u);
        // Four releases for pieces 0 to 3, the waiting walker's included, bring the 4096 bytes in
        // use back to 0.
        for (size_t i = 0; i < pieces.size(); ++i) sharder.release(1024);
        freeResults(results);
        walkerB.join();
        EXPECT_TRUE(returned.load());
        EXPECT_EQ(sharder.memoryInUse(), 0);
        while (sharder.next(0, p)) sharder.file(p, oneResult(), 0, 0);
        while (sharder.takeReady(pieces, results)) freeResults(results);
    }
}

TEST(SharderProgress, PrintsALineAtEveryFivePercent) {
    int saved = progressLevel();
    setProgressLevel(1);
    // One base per piece makes each piece one percent. The unmapped piece goes out first but adds
    // no bases, so the first line still appears at chr1:5.
    Sharder sharder({item("chr1", 0, 100, 0), item("NO_COOR", 0, 0, 1)}, settings(1, 1));
    testing::internal::CaptureStderr();
    Shard p;
    while (sharder.next(0, p)) sharder.file(p, {}, 0, 0);
    // The capture ends and the level is restored before the checks, so a failure cannot leave
    // either in place for later tests.
    std::string err = testing::internal::GetCapturedStderr();
    setProgressLevel(saved);
    size_t lines = 0;
    for (size_t pos = err.find("progress "); pos != std::string::npos; pos = err.find("progress ", pos + 1)) ++lines;
    EXPECT_EQ(lines, 20u);
    // rfind with position 0 matches only at the very start, so this also shows that nothing was
    // printed before the 5% line.
    EXPECT_EQ(err.rfind("progress 5% @chr1:5, elapsed ", 0), 0u) << err.substr(0, 200);
    EXPECT_NE(err.find("progress 100% @chr1:100, "), std::string::npos);
    std::vector<Shard> pieces;
    std::vector<std::vector<Algo::Result*>> results;
    while (sharder.takeReady(pieces, results)) freeResults(results);
}

// Walkers with random delays and every steal policy; the merger must see every piece once, strictly in order.
TEST(SharderConcurrency, EveryPieceMergedOnceInOrder) {
    QuietProgress quiet;
    std::vector<Shard> items = {item("chr1", 0, 2000000, 0), item("chr2", 0, 1000, 1),
                                item("chr3", 0, 300000, 2),  item("chr3", 400000, 900000, 3),
                                item("chr3", 900500, 900500, 4), item("NO_COOR", 0, 0, 5)};
    // One run of the scheduler. groupLen is in bases; capacity counts pieces and memory counts
    // bytes.
    struct Config {
        int inter, intra, groupLen, capacity;
        int64_t memory;
    };
    // The nine pairs of steal policies run with limits too large to matter; group lengths of 1 and
    // 600000 bases alternate, so queues are sometimes short and sometimes hold many pieces to
    // steal.
    std::vector<Config> configs;
    for (int inter = 0; inter < 3; ++inter)
        for (int intra = 0; intra < 3; ++intra) configs.push_back({inter, intra, (inter + intra) % 2 ? 1 : 600000, 1000000, int64_t(6) << 30});
    configs.push_back({2, 1, 1, 1, int64_t(6) << 30});   // tiny count capacity
    // 1500 bytes hold one result of 1024 but not two, so walkers ahead of the cursor are held back
    // again and again.
    configs.push_back({0, 2, 500000, 0, 1500});          // tiny memory capacity
    for (const Config& c : configs) {
        Sharder::Settings s = settings(6, 50000);
        s.inter_policy = c.inter;
        s.intra_policy = c.intra;
        s.traverse_group_ref_len = c.groupLen;
        s.scheduler_capacity = c.capacity;
        s.scheduler_memory_capacity = c.memory;
        Sharder sharder(items, s);

        // Written only by the merger thread and read after it is joined, so it needs no lock. The
        // group comes first in the key because the unmapped piece has index 0 but must sort last.
        std::vector<std::pair<int, int>> mergedKeys;
        std::thread merger([&] {
            std::vector<Shard> pieces;
            std::vector<std::vector<Algo::Result*>> results;
            // Fixed seeds repeat the same delays, though not the same interleaving of threads.
            std::minstd_rand rng(7);
            while (sharder.takeReady(pieces, results)) {
                for (size_t i = 0; i < pieces.size(); ++i) {
                    mergedKeys.emplace_back(pieces[i].group, pieces[i].index);
                    int64_t mem = 0;
                    for (Algo::Result* r : results[i]) {
                        mem += static_cast<int64_t>(r->memoryEstimate());
                        delete r;
                    }
                    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
                    // Memory goes back piece by piece, after the delay, so that walkers wait and
                    // resume in the middle of a batch. Without it the run with the small memory
                    // limit could not go on.
                    sharder.release(mem);
                }
            }
        });
        std::vector<std::thread> walkers;
        std::atomic<int> handedOut{0};
        std::atomic<int> lastToLeave{0};
        for (int t = 0; t < 6; ++t) {
            walkers.emplace_back([&, t] {
                std::minstd_rand rng(static_cast<unsigned>(t) + 1);
                Shard p;
                while (sharder.next(t, p)) {
                    ++handedOut;
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
                    sharder.file(p, oneResult(1024), 0, 0);
                }
                // Called once by each walker, after next() has told it that there is no more work.
                if (sharder.leave()) ++lastToLeave;
            });
        }
        for (std::thread& w : walkers) w.join();
        // The merger ends by itself: takeReady() returns false once the last piece has been
        // merged.
        merger.join();
        EXPECT_EQ(lastToLeave.load(), 1);  // one walker, the last, is told so

        // 40 + 1 + 6 + 10 + 1 + 1 pieces.
        ASSERT_EQ(handedOut.load(), 59);
        ASSERT_EQ(mergedKeys.size(), 59u) << "inter " << c.inter << " intra " << c.intra;
        // Strictly rising keys rule out duplicates as well as disorder; together with the count of
        // 59 this means each piece was merged exactly once.
        for (size_t i = 1; i < mergedKeys.size(); ++i)
            ASSERT_LT(mergedKeys[i - 1], mergedKeys[i]) << "inter " << c.inter << " intra " << c.intra;
        EXPECT_EQ(mergedKeys.back().first, 5);  // unmapped reads last
        EXPECT_EQ(mergedKeys.back().second, 0);
        EXPECT_EQ(sharder.filedCount(), 0u);
    }
}

// A piece length that would cut a contig into more pieces (temporary files) than the limit is raised, with a
// warning; any other is kept.
TEST(PieceLengthLimit, RaisedOnlyPastTheLimit) {
    // The piece length asked for, the length of the longest contig and the piece length that must
    // result.
    struct Case {
        uint32_t asked;
        uint64_t longest;
        uint32_t used;
    } cases[] = {
        {1000000, 248956422, 1000000}, {1, 100000, 1}, {1, 100001, 2}, {1, 1000000, 10}, {0, 5, 1}, {7, 0, 7},
    };
    // The limit is 100000 pieces: 100000 bases at length 1 just fit, 100001 need length 2, and
    // 1000000 need 10. An empty contig leaves the length as asked.
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(limitPieceLength(c.asked, c.longest), c.used) << c.asked << " " << c.longest;
        const std::string err = testing::internal::GetCapturedStderr();
        // A length of 0 becomes 1 without a warning, so the result is compared with at least 1 to
        // decide whether a warning is due.
        EXPECT_EQ(err.find("Warning: a piece length of") != std::string::npos, c.used != std::max<uint32_t>(c.asked, 1))
            << err;
    }
}

}  // namespace

