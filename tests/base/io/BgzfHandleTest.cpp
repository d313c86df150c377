// BGZF reading and writing against bgzip/htsfile, virtual-offset seeks, and damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/io/BGZFHandle.h"
#include "base/io/BgzfBlock.h"
#include "base/io/IOHandle.h"
#include "base/io/BgzfTestSupport.h"
#include "base/thread_coop.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Compresses data through our writer; flushes after each listed byte count.
std::string compress(const std::string& data, int level = -1, const std::vector<size_t>& flushAt = {}) {
    auto mem = std::make_shared<std::string>();
    BGZFHandle h(new MemHandle(mem), level, "w");
    size_t pos = 0;
    for (size_t cut : flushAt) {
        EXPECT_EQ(h.write(data.data() + pos, int64_t(cut - pos)), int64_t(cut - pos));
        EXPECT_EQ(h.flush(), 0);
        pos = cut;
    }
    EXPECT_EQ(h.write(data.data() + pos, int64_t(data.size() - pos)), int64_t(data.size() - pos));
    EXPECT_EQ(h.close(), 0);
    return *mem;
}

// Reads a whole stream through our reader; *rc gets the last read's result (negative on error).
std::string readAll(BGZFHandle& h, int64_t* rc, int64_t chunk = 7777) {
    std::string out;
    std::vector<char> buf(static_cast<size_t>(chunk));
    int64_t r;
    while ((r = h.read(buf.data(), chunk)) > 0) out.append(buf.data(), size_t(r));
    *rc = r;
    return out;
}

std::string decompress(const std::string& bgzf, int64_t* rc, bool shortReads = false) {
    auto* mem = new MemHandle(bgzf);
    mem->setShortReads(shortReads);
    BGZFHandle h(mem, -1, "r");
    return readAll(h, rc);
}

// Offsets (compressed, uncompressed) of the block starts of a file, from bgzip's .gzi (which omits block 0).
std::vector<std::pair<uint64_t, uint64_t>> readGzi(const std::string& path) {
    std::string raw = readFile(path);
    std::vector<std::pair<uint64_t, uint64_t>> out{{0, 0}};
    uint64_t n;
    memcpy(&n, raw.data(), 8);
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t c, u;
        memcpy(&c, raw.data() + 8 + 16 * i, 8);
        memcpy(&u, raw.data() + 16 + 16 * i, 8);
        out.emplace_back(c, u);
    }
    return out;
}

// Start offsets of the blocks of a BGZF file with the standard 18-byte header.
std::vector<size_t> blockStarts(const std::string& bgzf) {
    std::vector<size_t> out;
    for (size_t pos = 0; pos + 18 <= bgzf.size();) {
        out.push_back(pos);
        pos += size_t(uint8_t(bgzf[pos + 16]) | uint8_t(bgzf[pos + 17]) << 8) + 1;
    }
    return out;
}

}  // namespace

TEST(BgzfHandle, OutputPassesBgzipAndHtsfile) {
    SKIP_WITHOUT_TOOL("bgzip");
    SKIP_WITHOUT_TOOL("htsfile");
    TempDir dir;
    const std::string text = sampleText(300000);
    struct Case {
        size_t size;
        int level;
        std::vector<size_t> flushes;
    } cases[] = {{0, -1, {}},      {1, -1, {}},           {65280, -1, {}},           {65281, 6, {}},
                 {300000, 0, {}},  {300000, 1, {5, 70000}}, {300000, 9, {65280, 65280}}, {300000, 12, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " level " + std::to_string(c.level));
        const std::string data = text.substr(0, c.size);
        const std::string z = compress(data, c.level, c.flushes);
        ASSERT_GE(z.size(), size_t(kBgzfEofSize));
        EXPECT_EQ(z.substr(z.size() - kBgzfEofSize), std::string(reinterpret_cast<const char*>(kBgzfEofBlock), kBgzfEofSize));
        const std::string path = dir.file("out.gz");
        writeFile(path, z);
        EXPECT_EQ(runCommand("bgzip -t " + path + " 2>&1"), 0);
        std::string type;
        runCommand("htsfile " + path, &type);
        EXPECT_NE(type.find("BGZF-compressed"), std::string::npos) << type;
        std::string plain;
        EXPECT_EQ(runCommand("bgzip -dc " + path, &plain), 0);
        EXPECT_EQ(plain, data);
        int64_t rc;
        EXPECT_EQ(decompress(z, &rc), data);
        EXPECT_EQ(rc, 0);
        BGZFHandle whole(new MemHandle(z), -1, "r");
        EXPECT_EQ(readAll(whole, &rc, 1 << 20), data);
        EXPECT_EQ(rc, 0);
        // No block holds more than the writer's limit; each flush ended a block.
        size_t blocks = blockStarts(z).size();
        EXPECT_GE(blocks, 1 + (c.size + kBgzfMaxBlockData - 1) / kBgzfMaxBlockData);
    }
}

TEST(BgzfHandle, WriterPositionsAreVirtualOffsets) {
    auto mem = std::make_shared<std::string>();
    BGZFHandle h(new MemHandle(mem), -1, "w");
    EXPECT_EQ(h.tell(), 0);
    h.write("hello", 5);
    EXPECT_EQ(h.tell(), 5);
    EXPECT_EQ(h.writeOffset(), 5);
    ASSERT_EQ(h.flush(), 0);
    const int64_t afterFlush = h.tell();
    EXPECT_EQ(afterFlush & 0xffff, 0);
    EXPECT_EQ(afterFlush >> 16, int64_t(mem->size()));
    const std::string big = sampleText(70000);
    h.write(big.data(), int64_t(big.size()));
    // One full block went out; the rest waits in the next one.
    EXPECT_EQ(h.tell() & 0xffff, int64_t(big.size() - kBgzfMaxBlockData));
    EXPECT_EQ(h.seek(10, 0), -1);
    EXPECT_STREQ(h.strerror(), "usage error");
    EXPECT_EQ(h.read(nullptr, 1), -1);
    EXPECT_EQ(h.close(), 0);
    EXPECT_EQ(h.close(), 0);
    EXPECT_EQ(h.write("x", 1), -1);
    int64_t rc;
    EXPECT_EQ(decompress(*mem, &rc), "hello" + big);

    // Over a failed open: operations fail, nothing crashes.
    BGZFHandle none(nullptr);
    EXPECT_LT(none.read(&rc, 1), 0);
    EXPECT_LT(none.write("x", 1), 0);
    EXPECT_EQ(none.open("/dev/null", "r"), nullptr);
    EXPECT_LT(none.close(), 0);
}

TEST(BgzfHandle, ReadsBgzipFilesAndSeeksByIndex) {
    SKIP_WITHOUT_TOOL("bgzip");
    TempDir dir;
    const std::string data = sampleText(3000000, 7);
    const std::string path = dir.file("in.txt");
    writeFile(path, data);
    ASSERT_EQ(runCommand("bgzip -i -l 6 -@2 -f " + path), 0);
    const std::string z = readFile(path + ".gz");
    int64_t rc;
    EXPECT_EQ(decompress(z, &rc, true), data);
    EXPECT_EQ(rc, 0);

    const auto gzi = readGzi(path + ".gz.gzi");
    ASSERT_GT(gzi.size(), 10u);
    BGZFHandle h(new MemHandle(z), -1, "r");
    // Reading exactly one block leaves the position at the next block's start.
    std::vector<char> buf(70000);
    ASSERT_EQ(h.read(buf.data(), int64_t(gzi[1].second)), int64_t(gzi[1].second));
    EXPECT_EQ(h.tell(), int64_t(gzi[1].first << 16));

    std::mt19937 rng(3);
    std::vector<size_t> probes = {0, gzi[5].second, gzi[5].second - 1, data.size() - 1, data.size()};
    for (int i = 0; i < 200; ++i) probes.push_back(rng() % data.size());
    for (size_t p : probes) {
        auto it = std::upper_bound(gzi.begin(), gzi.end(), uint64_t(p),
                                   [](uint64_t v, const auto& e) { return v < e.second; });
        --it;
        const int64_t voff = int64_t(it->first << 16 | (p - it->second));
        ASSERT_EQ(h.seek(voff, 0), voff) << p;
        // (At the very end the position moves on to the next block.)
        if (p < data.size()) EXPECT_EQ(h.tell(), voff);
        const int64_t n = h.read(buf.data(), 1000);
        ASSERT_EQ(n, int64_t(std::min<size_t>(1000, data.size() - p)));
        EXPECT_EQ(std::string(buf.data(), size_t(n)), data.substr(p, size_t(n))) << p;
    }
    // An offset past a block's data is refused; the stream stays usable.
    EXPECT_EQ(h.seek(int64_t(gzi[1].first << 16 | 0xfff0), 0), -1);
    EXPECT_STREQ(h.strerror(), "usage error");
    ASSERT_EQ(h.seek(0, 0), 0);
    EXPECT_EQ(h.read(buf.data(), 10), 10);

    // dup reads from the same position independently.
    std::unique_ptr<IOHandle> d(h.dup());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->tell(), 10);
    EXPECT_EQ(d->read(buf.data(), 5), 5);
    EXPECT_EQ(std::string(buf.data(), 5), data.substr(10, 5));
    EXPECT_EQ(h.tell(), 10);
}

TEST(BgzfHandle, ReadUntilSplitsLinesAcrossBlocks) {
    const std::string data = sampleText(400000, 9) + "last line without end";
    const std::string z = compress(data, 1, {1000, 1001, 70000});
    BGZFHandle h(new MemHandle(z), -1, "r");
    std::vector<char> buf(300);
    std::string joined;
    size_t pos = 0;
    int64_t n;
    while ((n = h.read_until(buf.data(), 200, '\n')) > 0) {
        const std::string got(buf.data(), size_t(n));
        // Each call ends at the delimiter, at the 200-byte limit, or at the end of data.
        const size_t nl = data.find('\n', pos);
        const size_t expect = std::min<size_t>({200, (nl == std::string::npos ? data.size() : nl + 1) - pos});
        ASSERT_EQ(got, data.substr(pos, expect));
        pos += size_t(n);
        joined += got;
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(joined, data);
}

// Records put straight into the block buffer (reserve/commit) give the bytes write() gives: a record that does
// not fit is refused there and goes through write(), which spreads it over two blocks. Reading them back with
// peek/skip, as a record parser does, gives every record whole or in pieces cut at block ends.
TEST(BgzfHandle, ReserveCommitAndPeekSkip) {
    const std::string text = sampleText(300000, 4);
    std::vector<std::string> records;
    for (size_t pos = 0, k = 0; pos < text.size(); ++k) {
        const size_t n = std::min(text.size() - pos, size_t(1 + (k * 7919) % 3000));
        records.push_back(text.substr(pos, n));
        pos += n;
    }
    auto direct = std::make_shared<std::string>();
    {
        BGZFHandle h(new MemHandle(direct), 6, "w");
        size_t refused = 0;
        for (const std::string& r : records) {
            if (unsigned char* room = h.reserve(int64_t(r.size()))) {
                memcpy(room, r.data(), r.size());
                ASSERT_EQ(h.commit(int64_t(r.size())), 0);
            } else {
                ++refused;
                ASSERT_EQ(h.write(r.data(), int64_t(r.size())), int64_t(r.size()));
            }
        }
        EXPECT_GT(refused, 0u);
        EXPECT_EQ(h.close(), 0);
    }
    EXPECT_EQ(*direct, compress(text, 6));

    BGZFHandle r(new MemHandle(*direct), -1, "r");
    std::string back;
    const unsigned char* p = nullptr;
    int64_t n;
    while ((n = r.peek(&p)) > 0) {
        const int64_t take = std::min<int64_t>(n, 1000);
        back.append(reinterpret_cast<const char*>(p), size_t(take));
        r.skip(take);
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(back, text);
    // A reader that wants to write does not get room.
    EXPECT_EQ(r.reserve(1), nullptr);
}

TEST(BgzfHandle, DamagedInputIsAnError) {
    const std::string data = sampleText(200000, 5);
    const std::string z = compress(data, 6);
    const auto starts = blockStarts(z);
    ASSERT_GE(starts.size(), 4u);
    const size_t b1 = starts[1], b2 = starts[2];
    auto flip = [&](size_t at) {
        std::string s = z;
        s[at] = char(s[at] ^ 0x55);
        return s;
    };
    std::string gzipData;
    if (testsupport::haveTool("gzip")) {
        TempDir dir;
        writeFile(dir.file("p"), data);
        runCommand("gzip -c " + dir.file("p"), &gzipData);
    }
    struct Case {
        const char* name;
        std::string input;
        const char* error;
    } cases[] = {
        {"cut inside a block", z.substr(0, b2 - 100), "truncated file"},
        {"cut inside a header", z.substr(0, b2 + 5), "truncated file"},
        {"cut inside the extra field", z.substr(0, b1 + 14), "truncated file"},
        {"bad magic", flip(b1), "corrupted or invalid header"},
        {"no BC subfield", flip(b1 + 12), "corrupted or invalid header"},
        {"deflate data", flip(b1 + 40), "zlib error"},
        {"CRC", flip(b2 - 8), "zlib error"},
        {"ISIZE", flip(b2 - 3), "zlib error"},
        {"garbage", "this is not a compressed file at all, just text\n", "corrupted or invalid header"},
        {"plain gzip", gzipData, "corrupted or invalid header"},
    };
    for (const Case& c : cases)
    for (int64_t chunk : {7777, 200000}) {  // through the block buffer, and straight into the caller's
        if (c.input.empty()) continue;
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(chunk));
        BGZFHandle h(new MemHandle(c.input), -1, "r");
        int64_t rc;
        std::string got = readAll(h, &rc, chunk);
        EXPECT_LT(rc, 0);
        EXPECT_NE(h.error(), 0);
        EXPECT_STREQ(h.strerror(), c.error);
        EXPECT_LT(got.size(), data.size());
        EXPECT_EQ(got, data.substr(0, got.size()));
        // The failure sticks until a seek.
        EXPECT_LT(h.read(&rc, 1), 0);
    }
    // Without the end-of-file block every byte is still delivered (only a warning is given).
    int64_t rc;
    EXPECT_EQ(decompress(z.substr(0, z.size() - kBgzfEofSize), &rc), data);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(decompress("", &rc), "");
    EXPECT_EQ(rc, 0);
}

TEST(BgzfHandle, AcceptsBlocksWithOtherExtraSubfields) {
    SKIP_WITHOUT_TOOL("bgzip");
    const std::string data = sampleText(100000, 2);
    const std::string z = compress(data);
    // Rebuild each block with an extra "XY" subfield of two bytes before "BC".
    std::string widened;
    const auto starts = blockStarts(z);
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t s = starts[i], e = i + 1 < starts.size() ? starts[i + 1] : z.size();
        std::string block = z.substr(s, e - s);
        block[10] = 12;  // XLEN
        block.insert(12, std::string("XY\x02\x00zz", 6));
        const size_t bsize = block.size() - 1;
        block[22] = char(bsize & 0xff);
        block[23] = char(bsize >> 8);
        widened += block;
    }
    TempDir dir;
    writeFile(dir.file("w.gz"), widened);
    std::string plain;
    ASSERT_EQ(runCommand("bgzip -dc " + dir.file("w.gz"), &plain), 0);  // still valid BGZF for htslib
    ASSERT_EQ(plain, data);
    int64_t rc;
    EXPECT_EQ(decompress(widened, &rc), data);
    EXPECT_EQ(rc, 0);
}

TEST(BgzfHandle, WriteFailuresReachClose) {
    const std::string data = sampleText(500000, 4);
    for (int64_t budget : {0, 10, 100000}) {
        SCOPED_TRACE(budget);
        auto* mem = new MemHandle();
        mem->setWriteBudget(budget);
        BGZFHandle h(mem, -1, "w");
        int64_t rc = h.write(data.data(), int64_t(data.size()));
        if (rc == int64_t(data.size())) {
            EXPECT_LT(h.flush(), 0);
        }
        EXPECT_LT(h.close(), 0);
        EXPECT_EQ(h.error(), ENOSPC);
        EXPECT_STREQ(h.strerror(), ::strerror(ENOSPC));
        EXPECT_LT(h.write("x", 1), 0);
    }
}

// A reader that keeps its recent blocks gives exactly what a fresh reader gives for any mix of seeks back and
// forth, sequential reads over more blocks than it keeps, and block copies out of it; seeks back to a kept block
// inflate nothing.
TEST(BgzfHandle, KeptBlocksServeSeeksBackLikeFreshReads) {
    const std::string data = sampleText(3000000, 11);
    const std::string z = compress(data);
    const std::vector<size_t> starts = blockStarts(z);
    ASSERT_GT(starts.size(), 40u);
    constexpr size_t kBlockData = 65280;   // the writer's full block
    auto voff = [&](size_t p) { return int64_t(starts[p / kBlockData]) << 16 | int64_t(p % kBlockData); };

    BGZFHandle kept(new MemHandle(z), -1, "r");
    kept.keepRecentBlocks();
    std::vector<char> buf(200000);
    // Two nearby regions visited in turn: after the first round every block comes from memory.
    for (int round = 0; round < 3; ++round) {
        for (size_t p : {size_t(10), 5 * kBlockData + 17, 3 * kBlockData, 5 * kBlockData + 17, size_t(70000)}) {
            ASSERT_EQ(kept.seek(voff(p), 0), voff(p));
            ASSERT_EQ(kept.read(buf.data(), 3000), 3000);
            EXPECT_EQ(std::string(buf.data(), 3000), data.substr(p, 3000)) << p;
        }
        if (round == 0) ASSERT_EQ(kept.blockCount(), 4);
    }
    EXPECT_EQ(kept.blockCount(), 4);

    std::mt19937 rng(9);
    for (int i = 0; i < 400; ++i) {
        size_t p = rng() % data.size();
        if (i % 7 == 0) p -= p % kBlockData;                            // a block start: loaded lazily
        const size_t n = i % 11 == 0 ? 20 * kBlockData + 5 : rng() % 100000;   // past what is kept
        ASSERT_EQ(kept.seek(voff(p), 0), voff(p)) << p;
        const int64_t got = kept.read(buf.size() >= n ? buf.data() : (buf.resize(n), buf.data()), int64_t(n));
        ASSERT_EQ(got, int64_t(std::min(n, data.size() - p))) << p;
        ASSERT_EQ(std::string(buf.data(), size_t(got)), data.substr(p, size_t(got))) << p;
        if (i % 13 == 0) {
            // Whole blocks copied out of the reader right after it served a block from memory.
            const size_t b = rng() % (starts.size() - 8);
            auto out = std::make_shared<std::string>();
            BGZFHandle w(new MemHandle(out), -1, "w");
            const int64_t from = voff(b * kBlockData + 100), to = voff((b + 6) * kBlockData + 50);
            ASSERT_EQ(w.copyFrom(&kept, from, to, nullptr), 0);
            ASSERT_EQ(w.close(), 0);
            int64_t rc;
            EXPECT_EQ(decompress(*out, &rc), data.substr(b * kBlockData + 100, 6 * kBlockData - 50));
            // and reading on after the copy still finds the right bytes
            ASSERT_EQ(kept.seek(voff(p), 0), voff(p));
            ASSERT_EQ(kept.read(buf.data(), 10), 10);
            EXPECT_EQ(std::string(buf.data(), 10), data.substr(p, 10));
        }
    }
    // Read to the end from a kept block: the whole rest of the stream, then the end.
    ASSERT_EQ(kept.seek(voff(3 * kBlockData + 1), 0), voff(3 * kBlockData + 1));
    int64_t rc;
    EXPECT_EQ(readAll(kept, &rc), data.substr(3 * kBlockData + 1));
    EXPECT_EQ(rc, 0);
}

// A reader that only goes forward keeps few blocks; its first seek back to a block it let go reads the right bytes,
// and from then on it keeps its recent blocks as before: nearby regions visited again inflate nothing.
TEST(BgzfHandle, ForwardReaderKeepsBlocksOnceItSeeksBack) {
    const std::string data = sampleText(2000000, 5);
    const std::string z = compress(data);
    const std::vector<size_t> starts = blockStarts(z);
    ASSERT_GT(starts.size(), 24u);
    constexpr size_t kBlockData = 65280;
    auto voff = [&](size_t p) { return int64_t(starts[p / kBlockData]) << 16 | int64_t(p % kBlockData); };
    BGZFHandle kept(new MemHandle(z), -1, "r");
    kept.keepRecentBlocks();
    std::vector<char> buf(5000);
    auto readAt = [&](size_t p) {
        ASSERT_EQ(kept.seek(voff(p), 0), voff(p)) << p;
        ASSERT_EQ(kept.read(buf.data(), 5000), 5000) << p;
        EXPECT_EQ(std::string(buf.data(), 5000), data.substr(p, 5000)) << p;
    };
    // Forward only, block starts (loaded lazily) and inner offsets, some regions in the block already current.
    for (size_t b = 1; b < 20; b += 3) {
        readAt(b * kBlockData);
        readAt(b * kBlockData + 30000);
        readAt((b + 1) * kBlockData + 7);
    }
    const int64_t forward = kept.blockCount();
    readAt(1 * kBlockData + 100);   // let go long ago: inflated again
    EXPECT_EQ(kept.blockCount(), forward + 1);
    for (int round = 0; round < 2; ++round) {
        const int64_t before = kept.blockCount();
        for (size_t b : {size_t(4), size_t(13), size_t(1), size_t(8), size_t(19)}) readAt(b * kBlockData + 11);
        if (round == 1) EXPECT_EQ(kept.blockCount(), before);
    }
}

// A reader told to keep no blocks inflates every block it goes back to, even when asked to keep recent ones
// afterwards (as a region fetch does at each seek), and still reads the right bytes.
TEST(BgzfHandle, KeepNoBlocksInflatesEverySeekBack) {
    const std::string data = sampleText(600000, 3);
    const std::string z = compress(data);
    const std::vector<size_t> starts = blockStarts(z);
    constexpr size_t kBlockData = 65280;
    auto voff = [&](size_t p) { return int64_t(starts[p / kBlockData]) << 16 | int64_t(p % kBlockData); };
    BGZFHandle h(new MemHandle(z), -1, "r");
    h.keepRecentBlocks();
    std::vector<char> buf(3000);
    auto readAt = [&](size_t p) {
        ASSERT_EQ(h.seek(voff(p), 0), voff(p)) << p;
        ASSERT_EQ(h.read(buf.data(), 3000), 3000) << p;
        EXPECT_EQ(std::string(buf.data(), 3000), data.substr(p, 3000)) << p;
    };
    readAt(10);
    readAt(3 * kBlockData + 5);
    h.keepNoBlocks();
    h.keepRecentBlocks();
    const int64_t before = h.blockCount();
    for (int round = 0; round < 2; ++round) {
        readAt(20);
        readAt(3 * kBlockData + 9);
    }
    EXPECT_EQ(h.blockCount(), before + 4);
}

// Blocks inflated ahead on a pool give what plain reading gives: the bytes, the positions after each read, and
// a damaged block's error only once reading reaches it (the bytes before it are all delivered).
TEST(BgzfHandle, ReadingAheadMatchesPlainReading) {
    const std::string data = sampleText(1500000, 3);
    const std::string z = compress(data);
    const std::vector<size_t> starts = blockStarts(z);
    ASSERT_GT(starts.size(), 20u);
    thread_coop pool;
    pool.start(2);

    auto flip = [&](size_t at) {
        std::string s = z;
        s[at] = char(s[at] ^ 0x55);
        return s;
    };
    const size_t b5 = starts[5], b6 = starts[6];
    struct Case {
        const char* name;
        std::string input;
    } cases[] = {
        {"whole", z},
        {"no end-of-file block", z.substr(0, z.size() - kBgzfEofSize)},
        {"cut inside a block", z.substr(0, b6 - 100)},
        {"cut inside a header", z.substr(0, b6 + 5)},
        {"bad magic", flip(b5)},
        {"deflate data", flip(b5 + 40)},
        {"CRC", flip(b6 - 8)},
    };
    for (const Case& c : cases)
        for (int depth : {1, 4})
            for (int64_t chunk : {7777, 200000}) {
                SCOPED_TRACE(std::string(c.name) + " depth " + std::to_string(depth) + " chunk " + std::to_string(chunk));
                BGZFHandle plain(new MemHandle(c.input), -1, "r");
                BGZFHandle ahead(new MemHandle(c.input), -1, "r");
                ASSERT_EQ(ahead.enableReadAhead(&pool, depth), 1);
                int64_t rcPlain, rcAhead;
                const std::string want = readAll(plain, &rcPlain, chunk);
                EXPECT_EQ(readAll(ahead, &rcAhead, chunk), want);
                EXPECT_EQ(rcAhead < 0, rcPlain < 0);
                EXPECT_STREQ(ahead.strerror(), plain.strerror());
                EXPECT_EQ(ahead.tell(), plain.tell());
            }

    // Seeks forward, back and to block starts, lines across blocks, and reading ahead turned off and on again.
    constexpr size_t kBlockData = 65280;
    auto voff = [&](size_t p) { return int64_t(starts[p / kBlockData]) << 16 | int64_t(p % kBlockData); };
    BGZFHandle plain(new MemHandle(z), -1, "r");
    BGZFHandle ahead(new MemHandle(z), -1, "r");
    ASSERT_EQ(ahead.enableReadAhead(&pool, 3), 1);
    std::mt19937 rng(4);
    std::vector<char> a(300000), b(300000);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        if (i % 5 != 0) {
            size_t p = rng() % data.size();
            if (i % 3 == 0) p -= p % kBlockData;
            ASSERT_EQ(ahead.seek(voff(p), 0), plain.seek(voff(p), 0));
        }
        if (i == 100) ahead.enableReadAhead(nullptr, 0);
        if (i == 150) ASSERT_EQ(ahead.enableReadAhead(&pool, 2), 1);
        int64_t n, m;
        if (i % 2) {
            const int64_t len = int64_t(rng() % 250000);
            n = plain.read(a.data(), len);
            m = ahead.read(b.data(), len);
        } else {
            n = plain.read_until(a.data(), 300000, '\n');
            m = ahead.read_until(b.data(), 300000, '\n');
        }
        ASSERT_EQ(m, n);
        ASSERT_GE(n, 0);
        ASSERT_EQ(std::string(b.data(), size_t(m)), std::string(a.data(), size_t(n)));
        ASSERT_EQ(ahead.tell(), plain.tell());
    }
    // Whole blocks copied out of a reader that reads ahead, and reading on after the copy.
    auto out = std::make_shared<std::string>();
    BGZFHandle w(new MemHandle(out), -1, "w");
    ASSERT_EQ(w.copyFrom(&ahead, voff(2 * kBlockData + 10), voff(9 * kBlockData + 3), nullptr), 0);
    ASSERT_EQ(w.close(), 0);
    int64_t rc;
    EXPECT_EQ(decompress(*out, &rc), data.substr(2 * kBlockData + 10, 7 * kBlockData - 7));
    ASSERT_EQ(ahead.seek(voff(4 * kBlockData + 1), 0), voff(4 * kBlockData + 1));
    EXPECT_EQ(readAll(ahead, &rc), data.substr(4 * kBlockData + 1));
    EXPECT_EQ(rc, 0);
}

// What a scanner leaves on a block read ahead is found beside that block alone, wherever reading goes: reads
// and seeks in every size, blocks inflated by the reader itself (no notes), reading ahead turned off and on.
struct CopyNotes : BGZFHandle::BlockNotes {
    std::string bytes;
};
void copyScanner(unsigned char* data, int length, std::unique_ptr<BGZFHandle::BlockNotes>& notes) {
    if (!notes) notes.reset(new CopyNotes());
    static_cast<CopyNotes&>(*notes).bytes.assign(reinterpret_cast<const char*>(data), size_t(length));
}

TEST(BgzfHandle, ScannerNotesStandForTheCurrentBlock) {
    const std::string data = sampleText(1500000, 5);
    const std::string z = compress(data);
    const std::vector<size_t> starts = blockStarts(z);
    thread_coop pool;
    pool.start(2);
    BGZFHandle h(new MemHandle(z), -1, "r");
    ASSERT_EQ(h.enableReadAhead(&pool, 3, copyScanner), 1);
    EXPECT_EQ(h.blockNotes(), nullptr);
    std::mt19937 rng(8);
    size_t noted = 0, steps = 0;
    for (int i = 0; i < 3000; ++i) {
        SCOPED_TRACE(i);
        if (i % 97 == 0) {
            // (not into the last data block, shorter than the others, nor the end-of-file block)
            const size_t b = rng() % (starts.size() - 2);
            ASSERT_GE(h.seek(int64_t(starts[b]) << 16 | int64_t(rng() % 60000), 0), 0);
        }
        if (i == 1000) h.enableReadAhead(nullptr, 0);
        if (i == 1500) ASSERT_EQ(h.enableReadAhead(&pool, 2, copyScanner), 1);
        const unsigned char* at = nullptr;
        const int64_t avail = h.peek(&at);
        ASSERT_GE(avail, 0);
        if (avail == 0) {
            ASSERT_EQ(h.seek(0, 0), 0);
            continue;
        }
        ++steps;
        const auto* notes = static_cast<const CopyNotes*>(h.blockNotes());
        if (i >= 1000 && i < 1500) EXPECT_EQ(notes, nullptr);
        if (notes) {
            ++noted;
            const size_t off = size_t(h.tell() & 0xffff);
            ASSERT_EQ(notes->bytes.size(), off + size_t(avail));
            ASSERT_EQ(notes->bytes.compare(off, size_t(avail), reinterpret_cast<const char*>(at), size_t(avail)), 0);
        }
        const int64_t step = std::min<int64_t>(avail, 1 + int64_t(rng() % 30000));
        h.skip(step);
        // Past the block's end, before the next one is loaded, the notes are no longer there.
        if (step == avail) EXPECT_EQ(h.blockNotes(), nullptr);
    }
    // Most blocks come from the pool's tasks, scanned.
    EXPECT_GT(noted, steps / 3);
}

// A reader without reading ahead has the blocks it inflates scanned, but not one it seeks into the middle of: the
// scan covers the block from its start, which that reader does not read. The block after it, or one sought at
// its start, is scanned again; the bytes read are the file's either way.
TEST(BgzfHandle, OwnBlocksAreScannedUnlessEnteredInside) {
    const std::string data = sampleText(600000, 3);
    const std::string z = compress(data);
    const std::vector<size_t> starts = blockStarts(z);
    ASSERT_GE(starts.size(), 6u);
    BGZFHandle h(new MemHandle(z), -1, "r");
    h.scanOwnBlocks(copyScanner);
    const size_t blockData = 65280;  // the data bytes of every full block
    auto check = [&](size_t at, bool scanned) {
        const unsigned char* p = nullptr;
        const int64_t avail = h.peek(&p);
        ASSERT_GT(avail, 0);
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(p), size_t(avail)), data.substr(at, size_t(avail)));
        const auto* notes = static_cast<const CopyNotes*>(h.blockNotes());
        if (!scanned) {
            EXPECT_EQ(notes, nullptr);
            return;
        }
        ASSERT_NE(notes, nullptr);
        EXPECT_EQ(notes->bytes, data.substr(at / blockData * blockData, blockData));
    };
    check(0, true);
    ASSERT_GE(h.seek(int64_t(starts[2]) << 16 | 100, 0), 0);
    check(2 * blockData + 100, false);
    h.skip(int64_t(blockData - 100));
    check(3 * blockData, true);
    ASSERT_GE(h.seek(int64_t(starts[1]) << 16, 0), 0);
    check(blockData, true);
    ASSERT_GE(h.seek(int64_t(starts[4]) << 16 | 7, 0), 0);
    check(4 * blockData + 7, false);
    int64_t rc;
    ASSERT_GE(h.seek(int64_t(starts[4]) << 16 | 7, 0), 0);
    EXPECT_EQ(readAll(h, &rc), data.substr(4 * blockData + 7));
    EXPECT_EQ(rc, 0);
}

// A reader that would wait for a block still queued or being inflated has its function run by the task that
// inflates it instead, once, after the scan; a block inflated already takes none. What is read stays the same.
TEST(BgzfHandle, WhenInflatedRunsOnceTheBlockIsInflated) {
    const std::string data = sampleText(600000, 7);
    const std::string z = compress(data);
    thread_coop pool;
    pool.start(1);
    BGZFHandle h(new MemHandle(z), -1, "r");
    const BGZFHandle::BlockNotes* notes = nullptr;
    EXPECT_EQ(h.aheadBlock(0, &notes), -1);
    ASSERT_EQ(h.enableReadAhead(&pool, 3, copyScanner), 1);
    // The pool's one thread is held: the reader inflates the first block itself, the next three stay queued.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    thread_coop::post(&pool, [opened] { opened.wait(); });
    const unsigned char* at = nullptr;
    ASSERT_GT(h.peek(&at), 0);
    EXPECT_EQ(h.aheadBlock(0, &notes), 0);
    EXPECT_EQ(h.aheadBlock(3, &notes), -1);
    std::atomic<int> runs{0};
    std::promise<std::thread::id> ranOn;
    ASSERT_TRUE(h.whenInflated(0, [&] {
        if (runs.fetch_add(1) == 0) ranOn.set_value(std::this_thread::get_id());
    }));
    gate.set_value();
    std::future<std::thread::id> ran = ranOn.get_future();
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(ran.get(), std::this_thread::get_id());
    EXPECT_EQ(h.aheadBlock(0, &notes), 1);
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(static_cast<const CopyNotes*>(notes)->bytes, data.substr(65280, 65280));
    EXPECT_FALSE(h.whenInflated(0, [&] { runs.fetch_add(1); }));
    int64_t rc;
    EXPECT_EQ(readAll(h, &rc), data);
    EXPECT_EQ(rc, 0);
    pool.stop();
    EXPECT_EQ(runs.load(), 1);
}

// A scanner that leaves bytes of its block changed: a reader sees them put back whenever it reads them (lines,
// chunks, after seeks, from the kept blocks and through copyFrom), peek shows them changed, and a reader that takes
// the buffer at the changed bytes keeps them while the handle goes on with the block's true bytes after them; a
// seek back into the part given away reads the block again.
struct ChangeNotes : BGZFHandle::BlockNotes {
    std::string was;
    void restore(unsigned char* data) override {
        memcpy(data + changedBegin, was.data(), was.size());
        changedBegin = changedEnd = 0;
    }
};
void changeScanner(unsigned char* data, int length, std::unique_ptr<BGZFHandle::BlockNotes>& notes) {
    if (!notes) notes.reset(new ChangeNotes());
    auto& n = static_cast<ChangeNotes&>(*notes);
    // A different range in each block (after its first line, as a line parser would).
    const char* nl = static_cast<const char*>(memchr(data, '\n', size_t(length)));
    n.changedBegin = n.changedEnd = 0;
    n.was.clear();
    if (!nl || length < 20000) return;
    n.changedBegin = uint32_t(nl + 1 - reinterpret_cast<const char*>(data));
    n.changedEnd = n.changedBegin + 1000 + uint32_t(data[n.changedBegin + 5]) * 37;
    n.was.assign(reinterpret_cast<const char*>(data) + n.changedBegin, n.changedEnd - n.changedBegin);
    for (uint32_t i = n.changedBegin; i < n.changedEnd; ++i) data[i] = (unsigned char)(data[i] ^ 0x20);
}

TEST(BgzfHandle, BytesAScannerChangedArePutBackOrTakenAsTheyAre) {
    const std::string data = sampleText(2000000, 6);
    const std::string z = compress(data);
    const std::vector<size_t> starts = blockStarts(z);
    constexpr size_t kBlockData = 65280;
    auto voff = [&](size_t p) { return int64_t(starts[p / kBlockData]) << 16 | int64_t(p % kBlockData); };
    auto plainAt = [&](int64_t v) {
        const size_t b = size_t(std::lower_bound(starts.begin(), starts.end(), size_t(v >> 16)) - starts.begin());
        return b * kBlockData + size_t(v & 0xffff);
    };
    thread_coop pool;
    pool.start(2);
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keeping blocks" : "no kept blocks");
        BGZFHandle h(new MemHandle(z), -1, "r");
        if (keep) h.keepRecentBlocks();
        ASSERT_EQ(h.enableReadAhead(&pool, 3, changeScanner), 1);
        std::mt19937 rng(keep ? 3 : 9);
        std::vector<char> buf(200000);
        BlockBuffer spare(kBgzfMaxBlockSize);
        size_t taken = 0, restoredSeen = 0;
        for (int i = 0; i < 4000; ++i) {
            SCOPED_TRACE(i);
            if (i % 151 == 0) ASSERT_GE(h.seek(voff(rng() % (data.size() - 1)), 0), 0);
            const size_t at = plainAt(h.tell());
            if (at >= data.size()) {
                ASSERT_EQ(h.seek(0, 0), 0);
                continue;
            }
            const unsigned char* p = nullptr;
            const int64_t avail = h.peek(&p);
            ASSERT_GT(avail, 0);
            const size_t pos = size_t(h.tell() & 0xffff);
            const auto* notes = static_cast<const ChangeNotes*>(h.blockNotes());
            if (notes && notes->changedEnd > notes->changedBegin && pos == notes->changedBegin && rng() % 2) {
                const uint32_t end = notes->changedEnd;
                const std::string was = notes->was;
                // Changed as the scanner left them.
                ASSERT_NE(std::string(reinterpret_cast<const char*>(p), was.size()), was);
                h.swapBlockBuffer(spare, int(end));
                const size_t blockStart = at - pos;
                std::string kept(reinterpret_cast<const char*>(spare.data()) + pos, end - pos);
                for (char& c : kept) c = char(c ^ 0x20);
                ASSERT_EQ(kept, data.substr(at, end - pos));
                const size_t blockLen = std::min(kBlockData, data.size() - blockStart);
                ASSERT_EQ(std::string(reinterpret_cast<const char*>(spare.data()) + end, blockLen - end),
                          data.substr(blockStart + end, blockLen - end));
                ASSERT_EQ(plainAt(h.tell()), blockStart + end);
                ++taken;
                if (rng() % 3 == 0) {
                    // Back into the part given away.
                    const size_t back = blockStart + rng() % end;
                    ASSERT_EQ(h.seek(voff(back), 0), voff(back));
                }
                continue;
            }
            if (notes && notes->changedEnd > notes->changedBegin && pos < notes->changedEnd) ++restoredSeen;
            const size_t now = plainAt(h.tell());
            int64_t n;
            switch (rng() % 3) {
            case 0:
                n = h.read_until(buf.data(), int64_t(buf.size()), '\n');
                break;
            case 1:
                n = h.read(buf.data(), 1 + int64_t(rng() % 150000));
                break;
            default: {
                const int64_t step = std::min<int64_t>(avail, 1 + int64_t(rng() % 3000));
                h.skip(step);
                continue;
            }
            }
            ASSERT_GE(n, 0);
            ASSERT_EQ(std::string(buf.data(), size_t(n)), data.substr(now, size_t(n)));
        }
        // (How many blocks a task scanned depends on the machine's load.)
        EXPECT_GT(taken, 0u);
        EXPECT_GT(restoredSeen, 0u);
        // Copied out whole, changed bytes put back.
        auto out = std::make_shared<std::string>();
        BGZFHandle w(new MemHandle(out), -1, "w");
        ASSERT_EQ(w.copyFrom(&h, voff(10), voff(12 * kBlockData + 3), nullptr), 0);
        ASSERT_EQ(w.close(), 0);
        int64_t rc;
        EXPECT_EQ(decompress(*out, &rc), data.substr(10, 12 * kBlockData - 7));
    }
}

// While every thread of the reading-ahead pool is busy, blocks go to an idle thread of the spare pool given with
// it (scanned there: their notes are found), and what is read stays the same.
TEST(BgzfHandle, ReadingAheadUsesTheSparePoolWhileThePoolIsBusy) {
    const std::string data = sampleText(1500000, 7);
    const std::string z = compress(data);
    thread_coop pool, spare;
    pool.start(1);
    spare.start(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::future<void> busy = pool.submit([released] { released.wait(); });
    while (pool.idle_count() != 0) std::this_thread::yield();
    BGZFHandle h(new MemHandle(z), -1, "r");
    ASSERT_EQ(h.enableReadAhead(&pool, 4, copyScanner, &spare), 1);
    std::string got;
    size_t noted = 0;
    for (;;) {
        const unsigned char* at = nullptr;
        const int64_t avail = h.peek(&at);
        ASSERT_GE(avail, 0);
        if (avail == 0) break;
        if (h.blockNotes()) ++noted;
        got.append(reinterpret_cast<const char*>(at), size_t(avail));
        h.skip(avail);
    }
    EXPECT_EQ(got, data);
    EXPECT_GT(noted, 0u);
    release.set_value();
    busy.get();
}

// Blocks read ahead behind a busy pool wait there: the reader takes up the one it reaches first itself, the
// pool's tasks inflate and scan the others once it is free (skipping those taken up or let go of by a seek), and
// reading stays the same wherever the reader goes meanwhile.
TEST(BgzfHandle, BlocksQueuedBehindABusyPoolAreTakenUpOrScannedThere) {
    const std::string data = sampleText(1500000, 9);
    const std::string z = compress(data);
    const std::vector<size_t> starts = blockStarts(z);
    ASSERT_GT(starts.size(), 16u);
    constexpr size_t kBlockData = 65280;
    thread_coop pool;
    pool.start(1);
    auto hold = [&](std::promise<void>& release) {
        std::shared_future<void> released = release.get_future().share();
        std::future<void> busy = pool.submit([released] { released.wait(); });
        while (pool.idle_count() != 0) std::this_thread::yield();
        return busy;
    };
    auto readBlockAt = [&](BGZFHandle& h, size_t b, bool* noted) {
        const unsigned char* at = nullptr;
        EXPECT_EQ(h.seek(int64_t(starts[b]) << 16, 0), int64_t(starts[b]) << 16);
        const int64_t avail = h.peek(&at);
        EXPECT_GT(avail, 0);
        if (avail <= 0) return std::string();
        if (noted) *noted = h.blockNotes() != nullptr;
        return std::string(reinterpret_cast<const char*>(at), size_t(avail));
    };
    // The first block is taken up by the reader (the pool is busy), the next four wait for the pool.
    {
        std::promise<void> release;
        std::future<void> busy = hold(release);
        BGZFHandle h(new MemHandle(z), -1, "r");
        ASSERT_EQ(h.enableReadAhead(&pool, 4, copyScanner), 1);
        bool noted = true;
        EXPECT_EQ(readBlockAt(h, 0, &noted), data.substr(0, kBlockData));
        EXPECT_FALSE(noted);
        release.set_value();
        busy.get();
        while (pool.idle_count() != 1) std::this_thread::yield();
        for (size_t b = 1; b <= 4; ++b) {
            SCOPED_TRACE(b);
            EXPECT_EQ(readBlockAt(h, b, &noted), data.substr(b * kBlockData, kBlockData));
            EXPECT_TRUE(noted) << "inflated by the reader, not by the task";
        }
    }
    // Queued blocks let go of by seeks forward and back, and queued blocks taken up by the reader while their
    // tasks wait: every read is as plain reading's.
    {
        std::promise<void> release;
        std::future<void> busy = hold(release);
        BGZFHandle plain(new MemHandle(z), -1, "r");
        BGZFHandle h(new MemHandle(z), -1, "r");
        ASSERT_EQ(h.enableReadAhead(&pool, 4, copyScanner), 1);
        std::string got, want;
        for (size_t b : {0, 1, 2, 9, 10, 3, 4, 5, 6, 7}) {
            got += readBlockAt(h, b, nullptr);
            want += readBlockAt(plain, b, nullptr);
        }
        release.set_value();
        busy.get();
        for (size_t b : {8, 9, 10, 11, 12, 2, 3}) {
            got += readBlockAt(h, b, nullptr);
            want += readBlockAt(plain, b, nullptr);
        }
        EXPECT_EQ(got, want);
        int64_t rc;
        ASSERT_EQ(h.seek(int64_t(starts[5]) << 16, 0), int64_t(starts[5]) << 16);
        EXPECT_EQ(readAll(h, &rc), data.substr(5 * kBlockData));
        EXPECT_EQ(rc, 0);
    }
}

// A copy made with the current block reads it as the original would, without inflating it again; from anywhere
// else it reads as a plain copy does.
TEST(BgzfHandle, CopiesWithTheBlockReadItWithoutInflating) {
    const std::string data = sampleText(300000, 5);
    const std::string z = compress(data);
    const std::vector<size_t> starts = blockStarts(z);
    constexpr size_t kBlockData = 65280;
    auto voff = [&](size_t p) { return int64_t(starts[p / kBlockData]) << 16 | int64_t(p % kBlockData); };
    std::vector<char> buf(70000);
    auto readsAt = [&](IOHandle& h, size_t p, size_t n) {
        ASSERT_EQ(h.seek(voff(p), 0), voff(p)) << p;
        ASSERT_EQ(h.read(buf.data(), int64_t(n)), int64_t(n)) << p;
        EXPECT_EQ(std::string(buf.data(), n), data.substr(p, n)) << p;
    };

    BGZFHandle h(new MemHandle(z), -1, "r");
    ASSERT_EQ(h.read(buf.data(), 10), 10);
    std::unique_ptr<BGZFHandle> d(h.dupWithBlock());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->tell(), 10);
    ASSERT_EQ(d->read(buf.data(), 1000), 1000);
    EXPECT_EQ(std::string(buf.data(), 1000), data.substr(10, 1000));
    readsAt(*d, 5000, 3000);
    EXPECT_EQ(d->blockCount(), 0);
    // On into the next block, and back.
    readsAt(*d, kBlockData - 100, 300);
    EXPECT_EQ(d->blockCount(), 1);
    readsAt(*d, 2 * kBlockData + 7, 100);
    EXPECT_EQ(d->blockCount(), 2);

    // Read to the end of its block, the original stands at the next one and still holds the block read.
    BGZFHandle e(new MemHandle(z), -1, "r");
    ASSERT_EQ(e.read(buf.data(), int64_t(kBlockData)), int64_t(kBlockData));
    std::unique_ptr<BGZFHandle> f(e.dupWithBlock());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->tell(), voff(kBlockData));
    readsAt(*f, 40, 200);
    EXPECT_EQ(f->blockCount(), 0);
    std::unique_ptr<BGZFHandle> f2(e.dupWithBlock());
    ASSERT_EQ(f2->read(buf.data(), 50), 50);
    EXPECT_EQ(std::string(buf.data(), 50), data.substr(kBlockData, 50));
    EXPECT_EQ(f2->blockCount(), 1);

    // Sought to a block it has not read yet, the original holds nothing to give.
    ASSERT_EQ(e.seek(voff(3 * kBlockData), 0), voff(3 * kBlockData));
    std::unique_ptr<BGZFHandle> g(e.dupWithBlock());
    ASSERT_TRUE(g);
    readsAt(*g, 3 * kBlockData + 1, 100);
    EXPECT_EQ(g->blockCount(), 1);
}
