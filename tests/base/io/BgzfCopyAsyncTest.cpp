// BGZF asynchronous compression on the task pool, block splicing with copyFrom, and the factory wrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/io/BGZFHandle.h"
#include "base/io/BgzfBlock.h"
#include "base/io/BgzfTestSupport.h"
#include "base/io/IOHandle.h"
#include "base/io/POSIXIOHandle.h"
#include "base/thread_coop.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;

namespace {

std::vector<std::string> sampleLines(size_t bytes, unsigned seed) {
    const std::string text = sampleText(bytes, seed);
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

struct CallbackLog {
    std::map<int64_t, int64_t> realBlockOfSeq;  // block sequence number -> compressed offset
    int calls = 0;
};

void recordBlock(void* user, int64_t provisional, int64_t real) {
    auto* log = static_cast<CallbackLog*>(user);
    ++log->calls;
    EXPECT_EQ(provisional & 0xffff, real & 0xffff);
    auto [it, fresh] = log->realBlockOfSeq.emplace(provisional >> 16, real >> 16);
    if (!fresh) {
        EXPECT_EQ(it->second, real >> 16);
    }
}

// Writes the lines (flushing every 997th) and returns the file; offsets[i] gets writeOffset() before line i.
std::string writeLines(const std::vector<std::string>& lines, thread_coop* pool, CallbackLog* log,
                       std::vector<int64_t>* offsets, int level = 6, int maxBlocks = 0) {
    auto mem = std::make_shared<std::string>();
    BGZFHandle h(new MemHandle(mem), level, "w");
    if (pool) {
        EXPECT_EQ(h.enableAsync(pool, recordBlock, log, maxBlocks), 1);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (offsets) offsets->push_back(h.writeOffset());
        EXPECT_EQ(h.write(lines[i].data(), int64_t(lines[i].size())), int64_t(lines[i].size()));
        if (i % 997 == 996) {
            EXPECT_EQ(h.flush(), 0);
        }
        if (i == lines.size() / 2 && log) {
            // A sync: the position is real and the partly filled block is reported.
            const int64_t provisional = h.writeOffset();
            const int64_t real = h.tell();
            if (pool) {
                EXPECT_EQ(log->realBlockOfSeq.at(provisional >> 16), real >> 16);
            }
            EXPECT_EQ(provisional & 0xffff, real & 0xffff);
        }
    }
    EXPECT_EQ(h.close(), 0);
    return *mem;
}

std::string readLineAt(BGZFHandle& h, int64_t voff) {
    EXPECT_EQ(h.seek(voff, 0), voff);
    std::vector<char> buf(4096);
    int64_t n = h.read_until(buf.data(), int64_t(buf.size()), '\n');
    return n > 0 ? std::string(buf.data(), size_t(n)) : std::string();
}

// Output offset of a source offset through a copy's map: the nearest key at or below it gives the delta.
int64_t translate(const BlockMap& map, int64_t x) {
    auto it = map.upper_bound(x);
    EXPECT_NE(it, map.begin());
    --it;
    return x + (it->second - it->first);
}

}  // namespace

// Blocks compressed by many threads at once, at mixed levels, are the bytes one thread makes of them.
TEST(BgzfBlockCodec, ConcurrentCompressionAtMixedLevels) {
    std::string data;
    for (int i = 0; i < 60000; ++i) data += (char)("ACGT"[(i * 7 + i / 13) % 4]);
    const int levels[] = {0, 1, 6, 9, 12, -1};
    std::vector<std::vector<unsigned char>> expected;
    for (int level : levels) {
        std::vector<unsigned char> out(kBgzfMaxBlockSize);
        const int n = bgzfCompressBlock(data.data(), data.size(), level, out.data());
        ASSERT_GT(n, 0);
        out.resize((size_t)n);
        expected.push_back(out);
    }
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::vector<unsigned char> out(kBgzfMaxBlockSize);
            for (int round = 0; round < 12; ++round) {
                const size_t k = (size_t)(t + round) % 6;
                const int n = bgzfCompressBlock(data.data(), data.size(), levels[k], out.data());
                if (n != (int)expected[k].size() || memcmp(out.data(), expected[k].data(), (size_t)n) != 0)
                    ++mismatches[(size_t)t];
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

// In place, a block is the bytes compressing into another buffer gives, whatever the data: the stored-block
// fallback of data that does not shrink included, and with threads taking turns at the pool's compressors (and
// their buffers) for both kinds of call.
TEST(BgzfBlockCodec, InPlaceCompressionMakesTheSameBlock) {
    std::string random;
    unsigned x = 12345;
    for (int i = 0; i < kBgzfMaxBlockData; ++i) random += (char)((x = x * 1103515245u + 12345u) >> 23);
    std::string bases;
    for (int i = 0; i < kBgzfMaxBlockData; ++i) bases += (char)("ACGT"[(i * 7 + i / 13) % 4]);
    const struct {
        const char* name;
        std::string data;
        int level;
    } cases[] = {
        {"empty", "", -1},
        {"one byte", "A", 6},
        {"bases, full block", bases, -1},
        {"bases, level 1", bases.substr(0, 30000), 1},
        {"bases, level 12", bases, 12},
        {"random, full block: does not shrink", random, -1},
        {"random, level 0", random.substr(0, 1000), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> out(kBgzfMaxBlockSize);
        const int n = bgzfCompressBlock(c.data.data(), c.data.size(), c.level, out.data());
        ASSERT_GT(n, 0);
        out.resize((size_t)n);
        std::vector<int> mismatches(4, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                std::vector<unsigned char> block(kBgzfMaxBlockSize), other(kBgzfMaxBlockSize);
                for (int round = 0; round < 6; ++round) {
                    memcpy(block.data(), c.data.data(), c.data.size());
                    const int m = bgzfCompressBlockInPlace(block.data(), c.data.size(), c.level);
                    if (m != n || memcmp(block.data(), out.data(), (size_t)n) != 0) ++mismatches[(size_t)t];
                    if (bgzfCompressBlock(c.data.data(), c.data.size(), c.level, other.data()) != n) ++mismatches[(size_t)t];
                }
            });
        for (std::thread& th : threads) th.join();
        EXPECT_EQ(mismatches, std::vector<int>(4, 0));
    }
    std::vector<unsigned char> tooLong(kBgzfMaxBlockSize);
    EXPECT_EQ(bgzfCompressBlockInPlace(tooLong.data(), kBgzfMaxBlockData + 1, -1), -1);
}

TEST(BgzfAsync, SameBytesAsSynchronousAndOffsetsTranslate) {
    const auto lines = sampleLines(2500000, 11);
    std::vector<int64_t> syncOffsets;
    const std::string expected = writeLines(lines, nullptr, nullptr, &syncOffsets);
    // (threads, blocks in flight): the writer waits for the oldest block at the bound, 1 meaning 2.
    for (auto [threads, maxBlocks] : {std::pair{1, 0}, {2, 0}, {4, 0}, {8, 0}, {4, 1}, {8, 3}}) {
        SCOPED_TRACE(threads);
        SCOPED_TRACE(maxBlocks);
        thread_coop pool;
        pool.start(threads);
        CallbackLog log;
        std::vector<int64_t> provisional;
        const std::string got = writeLines(lines, &pool, &log, &provisional, 6, maxBlocks);
        pool.stop();
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        // Every provisional offset maps to the real one the synchronous writer gave.
        ASSERT_EQ(provisional.size(), syncOffsets.size());
        for (size_t i = 0; i < provisional.size(); ++i) {
            auto it = log.realBlockOfSeq.find(provisional[i] >> 16);
            ASSERT_NE(it, log.realBlockOfSeq.end()) << i;
            ASSERT_EQ(it->second << 16 | (provisional[i] & 0xffff), syncOffsets[i]) << i;
        }
    }
    // The real offsets find their lines.
    BGZFHandle r(new MemHandle(expected), -1, "r");
    for (size_t i = 0; i < lines.size(); i += 101) EXPECT_EQ(readLineAt(r, syncOffsets[i]), lines[i]);
}

TEST(BgzfAsync, LargeWritesKeepOrderWhenThePoolFallsBehind) {
    const std::string data = sampleText(4000000, 13);
    auto compressWith = [&](thread_coop* pool, int maxBlocks) {
        auto mem = std::make_shared<std::string>();
        BGZFHandle h(new MemHandle(mem), 6, "w");
        if (pool) {
            EXPECT_EQ(h.enableAsync(pool, nullptr, nullptr, maxBlocks), 1);
        }
        EXPECT_EQ(h.write(data.data(), int64_t(data.size())), int64_t(data.size()));
        EXPECT_EQ(h.close(), 0);
        return *mem;
    };
    const std::string expected = compressWith(nullptr, 0);
    thread_coop pool;
    pool.start(1);
    EXPECT_TRUE(compressWith(&pool, 0) == expected);
    // A writer that is itself a pool task (on a pool of one thread) must run the blocks it waits for, with the
    // blocks in flight bounded or not.
    for (int maxBlocks : {0, 2}) {
        std::string fromTask;
        thread_coop::submit(&pool, [&] { fromTask = compressWith(&pool, maxBlocks); }).get();
        EXPECT_TRUE(fromTask == expected) << maxBlocks;
    }
    pool.stop();
}

// Blocks in flight beyond the tasks that compress them: each task takes block after block, and the writer
// compresses those no task has taken yet when it must wait; the bytes stay those of the synchronous writer.
TEST(BgzfAsync, FewerTasksThanBlocksInFlight) {
    const std::string data = sampleText(3000000, 17);
    auto compressWith = [&](thread_coop* pool, int maxBlocks, int maxTasks) {
        auto mem = std::make_shared<std::string>();
        BGZFHandle h(new MemHandle(mem), 6, "w");
        if (pool) {
            EXPECT_EQ(h.enableAsync(pool, nullptr, nullptr, maxBlocks, maxTasks), 1);
        }
        // Record-sized writes, as a BAM writer makes them, with a sync now and then.
        for (size_t pos = 0; pos < data.size(); pos += 333) {
            const size_t n = std::min<size_t>(333, data.size() - pos);
            EXPECT_EQ(h.write(data.data() + pos, int64_t(n)), int64_t(n));
            if (pos % 999000 == 0) h.tell();
        }
        EXPECT_EQ(h.close(), 0);
        return *mem;
    };
    const std::string expected = compressWith(nullptr, 0, 0);
    thread_coop pool;
    pool.start(4);
    const struct {
        int maxBlocks, maxTasks;
    } cases[] = {{16, 1}, {16, 4}, {8, 3}, {3, 8}, {0, 2}, {2, 1}};
    for (const auto& c : cases) {
        EXPECT_TRUE(compressWith(&pool, c.maxBlocks, c.maxTasks) == expected) << c.maxBlocks << " " << c.maxTasks;
        // From a pool task too: the writer then also waits inside the pool.
        std::string fromTask;
        thread_coop::submit(&pool, [&] { fromTask = compressWith(&pool, c.maxBlocks, c.maxTasks); }).get();
        EXPECT_TRUE(fromTask == expected) << c.maxBlocks << " " << c.maxTasks;
    }
    pool.stop();
}

// Handles that share a task budget, written at once from two pool tasks: never more tasks than the budget for
// both (none at all with a budget of 0: each writer compresses its own blocks), the same bytes, and every task
// given back once the handles are closed.
TEST(BgzfAsync, HandlesSharingATaskBudget) {
    const std::string data = sampleText(2000000, 19);
    auto compressWith = [&](thread_coop* pool, const std::shared_ptr<BgzfTaskBudget>& budget) {
        auto mem = std::make_shared<std::string>();
        BGZFHandle h(new MemHandle(mem), 6, "w");
        if (pool) {
            EXPECT_EQ(h.enableAsync(pool, nullptr, nullptr, 8, 3), 1);
            h.shareTasks(budget);
        }
        for (size_t pos = 0; pos < data.size(); pos += 333) {
            const size_t n = std::min<size_t>(333, data.size() - pos);
            EXPECT_EQ(h.write(data.data() + pos, int64_t(n)), int64_t(n));
            if (budget) EXPECT_LE(budget->running.load(), budget->limit);
        }
        EXPECT_EQ(h.close(), 0);
        return *mem;
    };
    const std::string expected = compressWith(nullptr, nullptr);
    for (int limit : {0, 1, 4}) {
        auto budget = std::make_shared<BgzfTaskBudget>(limit);
        std::string a, b;
        thread_coop pool;
        pool.start(6);
        auto first = thread_coop::submit(&pool, [&] { a = compressWith(&pool, budget); });
        auto second = thread_coop::submit(&pool, [&] { b = compressWith(&pool, budget); });
        first.get();
        second.get();
        // Tasks still ending (their queue found empty) give back before the pool's threads leave.
        pool.stop();
        EXPECT_TRUE(a == expected) << limit;
        EXPECT_TRUE(b == expected) << limit;
        EXPECT_EQ(budget->running.load(), 0) << limit;
    }
}

// A compressing task that only starts once the handle is gone (every pool thread was busy, so the writer
// compressed every block itself) finds nothing left to do and touches none of the handle's blocks.
TEST(BgzfAsync, TaskStartingAfterTheHandleIsGone) {
    const std::string data = sampleText(1000000, 19);
    thread_coop pool;
    pool.start(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::future<void> busy = thread_coop::submit(&pool, [released] { released.wait(); });
    std::string got;
    {
        auto mem = std::make_shared<std::string>();
        BGZFHandle h(new MemHandle(mem), 6, "w");
        ASSERT_EQ(h.enableAsync(&pool, nullptr, nullptr, 4, 1), 1);
        EXPECT_EQ(h.write(data.data(), int64_t(data.size())), int64_t(data.size()));
        EXPECT_EQ(h.close(), 0);
        got = *mem;
    }
    release.set_value();
    busy.get();
    pool.stop();
    auto mem = std::make_shared<std::string>();
    {
        BGZFHandle h(new MemHandle(mem), 6, "w");
        EXPECT_EQ(h.write(data.data(), int64_t(data.size())), int64_t(data.size()));
        EXPECT_EQ(h.close(), 0);
    }
    EXPECT_TRUE(got == *mem);
}

TEST(BgzfAsync, RefusedWhereItCannotWork) {
    thread_coop empty;
    BGZFHandle w(new MemHandle(), -1, "w");
    EXPECT_EQ(w.enableAsync(nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(w.enableAsync(&empty, nullptr, nullptr, 0), 0);  // no thread would ever run the blocks
    thread_coop pool;
    pool.start(1);
    BGZFHandle r(new MemHandle(std::string(reinterpret_cast<const char*>(kBgzfEofBlock), kBgzfEofSize)), -1, "r");
    EXPECT_EQ(r.enableAsync(&pool, nullptr, nullptr, 0), 0);
    pool.stop();
}

TEST(BgzfAsync, WriteFailureWaitsForPendingBlocks) {
    const std::string data = sampleText(3000000, 8);
    thread_coop pool;
    pool.start(4);
    for (int64_t budget : {0, 200000}) {
        auto* mem = new MemHandle();
        mem->setWriteBudget(budget);
        BGZFHandle h(mem, 1, "w");
        ASSERT_EQ(h.enableAsync(&pool, nullptr, nullptr, 0), 1);
        for (size_t pos = 0; pos < data.size(); pos += 100000)
            if (h.write(data.data() + pos, 100000) < 0) break;
        EXPECT_LT(h.close(), 0);
        EXPECT_STREQ(h.strerror(), ::strerror(ENOSPC));
    }
    pool.stop();
}

TEST(BgzfCopy, SplicesBlocksAndMapsOffsets) {
    const auto lines = sampleLines(1500000, 21);
    std::vector<int64_t> starts;
    // Flushes every 997 lines give block boundaries that fall on line starts.
    const std::string source = writeLines(lines, nullptr, nullptr, &starts);
    {
        BGZFHandle probe(new MemHandle(source), -1, "r");
        ASSERT_EQ(readLineAt(probe, starts[5000]), lines[5000]);
    }
    std::vector<size_t> flushed;  // lines that begin a block
    for (size_t i = 997; i < lines.size(); i += 997) flushed.push_back(i);
    int64_t endOfData;
    {
        BGZFHandle r(new MemHandle(source), -1, "r");
        int64_t rc;
        std::vector<char> buf(1 << 16);
        while ((rc = r.read(buf.data(), int64_t(buf.size()))) > 0) {
        }
        endOfData = r.tell();
    }
    const size_t n = lines.size();
    struct Case {
        const char* name;
        size_t first, last;  // lines [first, last)
        size_t prefix;       // bytes written to the output before the copy
        int64_t begin = -1, end = -1;
    } cases[] = {
        {"inside one block", 10, 20, 100},
        {"many blocks", 15, n - 40, 5000},
        {"from a block start into an empty output", flushed[2], n - 3, 0},
        {"to a block boundary", 123, flushed[5], 77},
        {"from a block start into a filled output", flushed[1], flushed[3] + 5, 65000},
        {"everything", 0, n, 0, 0, endOfData},
        {"everything after text", 0, n, 64000, 0, endOfData},
    };
    thread_coop pool;
    pool.start(3);
    // Mode 2 copies with provisional offsets in the map, made real by the callback's report of each block.
    for (const Case& c : cases)
    for (int mode : {0, 1, 2}) {
        const bool async = mode > 0;
        SCOPED_TRACE(std::string(c.name) + (mode == 1 ? " async" : mode == 2 ? " provisional" : ""));
        const int64_t begin = c.begin >= 0 ? c.begin : starts[c.first];
        const int64_t end = c.end >= 0 ? c.end : starts[c.last];
        std::string expected = sampleText(c.prefix, 99);
        for (size_t i = c.first; i < c.last; ++i) expected += lines[i];
        const std::string suffix = "after the copy\n";
        expected += suffix;

        auto out = std::make_shared<std::string>();
        BlockMap map;
        int64_t endTranslated;
        CallbackLog log;
        {
            BGZFHandle w(new MemHandle(out), 6, "w");
            if (async) ASSERT_EQ(w.enableAsync(&pool, mode == 2 ? recordBlock : nullptr, &log, 0), 1);
            const std::string pre = sampleText(c.prefix, 99);
            w.write(pre.data(), int64_t(pre.size()));
            BGZFHandle src(new MemHandle(source), -1, "r");
            if (mode == 2) {
                ASSERT_EQ(w.copyFromProvisional(&src, begin, end, &map), 0);
                int64_t last = 0;
                for (const auto& kv : map) {
                    EXPECT_GE(kv.second, last);
                    last = kv.second;
                }
                EXPECT_LE(last, w.writeOffset());
            } else {
                ASSERT_EQ(w.copyFrom(&src, begin, end, &map), 0);
            }
            endTranslated = w.tell();
            w.write(suffix.data(), int64_t(suffix.size()));
            ASSERT_EQ(w.close(), 0);
        }
        if (mode == 2)
            for (auto& kv : map) kv.second = (log.realBlockOfSeq.at(kv.second >> 16) << 16) | (kv.second & 0xffff);
        int64_t rc;
        {
            BGZFHandle r(new MemHandle(*out), -1, "r");
            std::string got;
            std::vector<char> buf(1 << 16);
            while ((rc = r.read(buf.data(), int64_t(buf.size()))) > 0) got.append(buf.data(), size_t(rc));
            ASSERT_EQ(rc, 0);
            ASSERT_TRUE(got == expected) << got.size() << " vs " << expected.size();
        }
        ASSERT_FALSE(map.empty());
        EXPECT_LE(map.begin()->first, begin);
        EXPECT_EQ(translate(map, end), endTranslated);
        BGZFHandle r(new MemHandle(*out), -1, "r");
        for (size_t i = c.first; i < c.last; i += (c.last - c.first) / 50 + 1)
            ASSERT_EQ(readLineAt(r, translate(map, starts[i])), lines[i]) << i;
        EXPECT_EQ(readLineAt(r, endTranslated), suffix);
    }
    pool.stop();
}

TEST(BgzfCopy, WholeBlocksAreCopiedUnchanged) {
    const auto lines = sampleLines(600000, 5);
    std::vector<int64_t> starts;
    const std::string source = writeLines(lines, nullptr, nullptr, &starts);
    // Copy with a different level: recompressed parts would differ, whole blocks must not.
    auto out = std::make_shared<std::string>();
    BGZFHandle w(new MemHandle(out), 1, "w");
    BGZFHandle src(new MemHandle(source), -1, "r");
    BlockMap map;
    ASSERT_EQ(w.copyFrom(&src, starts[3], starts[lines.size() - 3], &map), 0);
    ASSERT_EQ(w.close(), 0);
    ASSERT_GT(lines.size(), 997u * 2 + 10);
    const int64_t c2 = starts[997] >> 16, c3 = starts[997 * 2] >> 16;
    const std::string middle = source.substr(size_t(c2), size_t(c3 - c2));
    EXPECT_NE(out->find(middle), std::string::npos);
}

// Pieces written whole into files of their own, as a merge takes them: each ends at its last block's end.
TEST(BgzfCopy, KeptRangeEndBlocksAreCopiedUnchanged) {
    struct Piece {
        std::string text, file;
        int64_t end;                  // the writer's position after the text: its last block's end
        std::string lastBlock;        // that block as written
        std::vector<int64_t> starts;  // line starts
        std::vector<std::string> lines;
    };
    auto makePiece = [](size_t bytes, unsigned seed) {
        Piece p;
        auto mem = std::make_shared<std::string>();
        BGZFHandle w(new MemHandle(mem), 6, "w");
        p.lines = sampleLines(bytes, seed);
        for (const std::string& line : p.lines) {
            p.starts.push_back(w.writeOffset());
            w.write(line.data(), int64_t(line.size()));
            p.text += line;
        }
        p.end = w.tell();
        EXPECT_EQ(w.close(), 0);
        p.file = *mem;
        const size_t last = size_t(p.end >> 16);
        p.lastBlock = p.file.substr(last, p.file.size() - kBgzfEofSize - last);
        return p;
    };
    const Piece pieces[] = {makePiece(400000, 31), makePiece(150000, 32), makePiece(30000, 33)};
    ASSERT_GT(pieces[0].end & 0xffff, 0);
    ASSERT_EQ(pieces[2].end >> 16, 0);  // one block
    thread_coop pool;
    pool.start(2);
    struct Case {
        const char* name;
        bool keep;
        bool flushFirst;  // the output is at a block boundary when the copies begin
        bool cutLast;     // the last piece's range stops a line before its end
    } cases[] = {
        {"recompressed", false, true, false},
        {"kept", true, true, false},
        {"kept after pending text", true, false, false},
        {"kept, range inside its last block", true, true, true},
    };
    // Mode 2 copies with provisional offsets in the map, made real by the callback's report of each block.
    for (const Case& c : cases)
    for (int mode : {0, 1, 2}) {
        const bool async = mode > 0;
        SCOPED_TRACE(std::string(c.name) + (mode == 1 ? " async" : mode == 2 ? " provisional" : ""));
        auto out = std::make_shared<std::string>();
        const std::string pre = "header\n", suffix = "after the copies\n";
        std::string expected = pre;
        std::vector<BlockMap> maps(std::size(pieces));
        std::vector<int64_t> ends, cutEnds;  // per piece: the output's position after it, its range's end
        {
            BGZFHandle w(new MemHandle(out), 6, "w");
            if (async) ASSERT_EQ(w.enableAsync(&pool, nullptr, nullptr, 0), 1);
            if (c.keep) w.keepRangeEndBlocks();
            w.write(pre.data(), int64_t(pre.size()));
            if (c.flushFirst) ASSERT_EQ(w.flush(), 0);
            for (size_t k = 0; k < std::size(pieces); ++k) {
                const Piece& p = pieces[k];
                const bool cut = c.cutLast && k + 1 == std::size(pieces);
                const int64_t end = cut ? p.starts.back() : p.end;
                expected += cut ? p.text.substr(0, p.text.rfind('\n', p.text.size() - 2) + 1) : p.text;
                BGZFHandle src(new MemHandle(p.file), -1, "r");
                ASSERT_EQ(w.copyFrom(&src, 0, end, &maps[k]), 0);
                ends.push_back(w.tell());
                cutEnds.push_back(end);
            }
            w.write(suffix.data(), int64_t(suffix.size()));
            ASSERT_EQ(w.close(), 0);
        }
        expected += suffix;
        BGZFHandle r(new MemHandle(*out), -1, "r");
        std::string got;
        std::vector<char> buf(1 << 16);
        int64_t rc;
        while ((rc = r.read(buf.data(), int64_t(buf.size()))) > 0) got.append(buf.data(), size_t(rc));
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(got == expected) << got.size() << " vs " << expected.size();
        for (size_t k = 0; k < std::size(pieces); ++k) {
            const Piece& p = pieces[k];
            for (size_t i = 0; i + 1 < p.starts.size(); i += p.starts.size() / 20 + 1)
                ASSERT_EQ(readLineAt(r, translate(maps[k], p.starts[i])), p.lines[i]) << k << " " << i;
            // A piece of several blocks that ends at its last block's end keeps that block, so that the next
            // one starts on a block boundary.
            const bool whole = c.keep && (p.end >> 16) > 0 && !(c.cutLast && k + 1 == std::size(pieces));
            EXPECT_EQ(out->find(p.lastBlock) != std::string::npos, whole) << k;
            if (whole) EXPECT_EQ(ends[k] & 0xffff, 0) << k;
            // The range's end, translated, is where what follows it starts (a block's end or the next's start).
            const std::string next = k + 1 < std::size(pieces) ? pieces[k + 1].lines[0] : suffix;
            EXPECT_EQ(readLineAt(r, translate(maps[k], cutEnds[k])), next) << k;
            EXPECT_EQ(readLineAt(r, ends[k]), next) << k;
        }
    }
    pool.stop();
}

// A piece opened through a merging writer: when the writer recompresses the ranges' last blocks, the block that
// closes the piece is stored (never compressed only to be inflated again), and the merged bytes are the same.
TEST(BgzfCopy, PieceLastBlockIsStoredUnlessTheWriterKeepsIt) {
    TempDir dir;
    const auto lines = sampleLines(150000, 41);  // two whole blocks and a partial one
    std::string text;
    for (const std::string& line : lines) text += line;
    // The deflate type of the block at c: 0 stored, 1 or 2 compressed.
    auto blockType = [](const std::string& file, size_t c) { return (file[c + 18] >> 1) & 3; };
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept end blocks" : "recompressed end blocks");
        std::string merged[2];
        for (int viaParent = 0; viaParent < 2; ++viaParent) {
            const std::string piecePath = dir.file("piece" + std::to_string(viaParent) + (keep ? "k" : ""));
            const std::string outPath = dir.file("out" + std::to_string(viaParent) + (keep ? "k" : ""));
            BGZFHandle out(POSIXIOHandle::openFile(outPath.c_str(), "w"), 6, "w");
            if (keep) out.keepRangeEndBlocks();
            int64_t end;
            {
                IOHandle* opened = viaParent ? out.open(piecePath.c_str(), "w")
                                             : new BGZFHandle(POSIXIOHandle::openFile(piecePath.c_str(), "w"), 6, "w");
                std::unique_ptr<IOHandle> piece(opened);
                ASSERT_TRUE(piece);
                ASSERT_EQ(piece->write(text.data(), int64_t(text.size())), int64_t(text.size()));
                end = piece->tell();
                ASSERT_EQ(piece->close(), 0);
            }
            const std::string pieceFile = readFile(piecePath);
            const size_t last = size_t(end >> 16);
            ASSERT_GT(last, 0u);
            ASSERT_GT(end & 0xffff, 0);
            EXPECT_NE(blockType(pieceFile, 0), 0);
            EXPECT_EQ(blockType(pieceFile, last) == 0, viaParent && !keep);
            BGZFHandle src(POSIXIOHandle::openFile(piecePath.c_str(), "r"), -1, "r");
            BlockMap map;
            ASSERT_EQ(out.copyFrom(&src, 0, end, &map), 0);
            ASSERT_EQ(out.close(), 0);
            merged[viaParent] = readFile(outPath);
            BGZFHandle r(new MemHandle(merged[viaParent]), -1, "r");
            std::string got;
            std::vector<char> buf(1 << 16);
            int64_t rc;
            while ((rc = r.read(buf.data(), int64_t(buf.size()))) > 0) got.append(buf.data(), size_t(rc));
            ASSERT_TRUE(got == text);
        }
        EXPECT_TRUE(merged[0] == merged[1]) << "the merged bytes depend on how the piece was opened";
    }
}

TEST(BgzfCopy, Errors) {
    const auto lines = sampleLines(800000, 6);
    std::vector<int64_t> starts;
    const std::string source = writeLines(lines, nullptr, nullptr, &starts);
    ASSERT_GT(lines.size(), 997u * 2 + 10);
    BlockMap map;
    {
        BGZFHandle w(new MemHandle(), -1, "w");
        MemHandle plain(source);
        EXPECT_EQ(w.copyFrom(&plain, 0, 100, &map), -1);
        EXPECT_EQ(errno, EINVAL);
        BGZFHandle src(new MemHandle(source), -1, "r");
        EXPECT_EQ(w.copyFrom(&src, starts[10], starts[5], &map), -1);
        BGZFHandle otherWriter(new MemHandle(), -1, "w");
        EXPECT_EQ(w.copyFrom(&otherWriter, 0, 10, &map), -1);
        // A refused copy leaves the output usable.
        EXPECT_EQ(w.write("ok\n", 3), 3);
        EXPECT_EQ(w.close(), 0);
    }
    {
        // A damaged block among the ones copied whole is a read error.
        std::string damaged = source;
        const int64_t c2 = starts[997 * 2] >> 16;
        damaged[size_t(c2)] = 'X';
        BGZFHandle w(new MemHandle(), -1, "w");
        BGZFHandle src(new MemHandle(damaged), -1, "r");
        EXPECT_EQ(w.copyFrom(&src, starts[3], starts[lines.size() - 3], &map), -2);
    }
    {
        auto* mem = new MemHandle();
        mem->setWriteBudget(1000);
        BGZFHandle w(mem, -1, "w");
        BGZFHandle src(new MemHandle(source), -1, "r");
        EXPECT_EQ(w.copyFrom(&src, starts[3], starts[lines.size() - 3], &map), -3);
        EXPECT_LT(w.close(), 0);
    }
}

TEST(BgzfFactory, OpenMaybeBgzfAndOpen) {
    SKIP_WITHOUT_TOOL("bgzip");
    TempDir dir;
    const std::string data = sampleText(200000, 12);
    const std::string gz = dir.file("a.txt.gz");
    {
        std::unique_ptr<IOHandle> w(openMaybeBgzf(gz.c_str(), "w"));
        ASSERT_TRUE(w);
        ASSERT_NE(dynamic_cast<BGZFHandle*>(w.get()), nullptr);
        ASSERT_EQ(w->write(data.data(), int64_t(data.size())), int64_t(data.size()));
        // A sibling file of the same kind.
        std::unique_ptr<IOHandle> sib(w->open(dir.file("b.gz").c_str(), "w"));
        ASSERT_TRUE(sib);
        ASSERT_NE(dynamic_cast<BGZFHandle*>(sib.get()), nullptr);
        sib->write("sibling\n", 8);
        EXPECT_EQ(sib->close(), 0);
        EXPECT_EQ(w->close(), 0);
    }
    std::string plain;
    ASSERT_EQ(runCommand("bgzip -dc " + gz, &plain), 0);
    EXPECT_EQ(plain, data);
    ASSERT_EQ(runCommand("bgzip -dc " + dir.file("b.gz"), &plain), 0);
    EXPECT_EQ(plain, "sibling\n");
    {
        std::unique_ptr<IOHandle> r(openMaybeBgzf(gz.c_str(), "r"));
        ASSERT_TRUE(r);
        std::string got(data.size() + 10, '\0');
        EXPECT_EQ(r->read(got.data(), int64_t(got.size())), int64_t(data.size()));
    }
    {
        // Without a mode: a write handle makes a writer even when nothing is written, a read handle a reader.
        { BGZFHandle untouched(IOHandle::create(dir.file("empty.gz").c_str(), "w")); }
        EXPECT_EQ(readFile(dir.file("empty.gz")),
                  std::string(reinterpret_cast<const char*>(kBgzfEofBlock), kBgzfEofSize));
        BGZFHandle r(IOHandle::create(gz.c_str(), "r"));
        std::string got(data.size(), '\0');
        EXPECT_EQ(r.read(got.data(), int64_t(got.size())), int64_t(data.size()));
        EXPECT_EQ(got, data);
    }
    testsupport::writeFile(dir.file("plain.txt"), "text\n");
    std::unique_ptr<IOHandle> p(openMaybeBgzf(dir.file("plain.txt").c_str(), "r"));
    ASSERT_TRUE(p);
    EXPECT_EQ(dynamic_cast<BGZFHandle*>(p.get()), nullptr);
    errno = 0;
    EXPECT_EQ(openMaybeBgzf(dir.file("missing.gz").c_str(), "r"), nullptr);
    EXPECT_NE(errno, 0);
}

TEST(BgzfFactory, FullDisk) {
    std::unique_ptr<IOHandle> w(openMaybeBgzf("/dev/full", "w"));
    if (!w) GTEST_SKIP() << "/dev/full cannot be opened";
    BGZFHandle h(w.release(), -1, "w");
    const std::string data = sampleText(300000, 1);
    h.write(data.data(), int64_t(data.size()));
    EXPECT_LT(h.close(), 0);
    EXPECT_EQ(h.error(), ENOSPC);
}
