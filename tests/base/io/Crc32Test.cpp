/*
 * Compares the CRC-32 functions with zlib's crc32 on seeded random data, so a failure repeats with
 * the same bytes. The one-shot functions run from a zero and a non-zero starting CRC, and
 * Crc32Buffer is fed the same data in random pieces. The last test starts this executable again
 * with an environment setting, because the implementation is chosen once per process.
 */
#include "base/io/Crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

uint32_t zlibCrc(uint32_t crc, const uint8_t* p, size_t n) { return static_cast<uint32_t>(crc32(crc, p, n)); }

}  // namespace

TEST(Crc32, KnownValue) {
    const char* text = "123456789";
    // 0xCBF43926 is the published CRC-32 check value for these nine digits. A length of 0 must
    // hand back the starting CRC unchanged.
    EXPECT_EQ(crc32Update(0, text, 9), 0xCBF43926u);
    EXPECT_EQ(crc32Update(0, text, 0), 0u);
}

TEST(Crc32, ImplementationsMatchZlib) {
    // Lengths around the 16- and 64-byte folding steps, at every alignment, from 0 and continuing a CRC.
    std::vector<uint8_t> data = randomBytes(70000, 1);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (size_t n : {383u, 384u, 385u, 511u, 512u, 513u, 1023u, 1024u, 1025u, 4096u, 65535u, 65536u, 69000u})
        lengths.push_back(n);
    for (size_t offset = 0; offset < 16; ++offset)
        for (size_t n : lengths) {
            // Keeps the read inside data if a longer length is added; the furthest reach now is 15
            // + 69000 = 69015 of 70000 bytes.
            if (offset + n > data.size()) continue;
            const uint8_t* p = data.data() + offset;
            uint32_t expected = zlibCrc(0, p, n);
            ASSERT_EQ(crc32Zlib(0, p, n), expected) << offset << " " << n;
            ASSERT_EQ(crc32Update(0, p, n), expected) << offset << " " << n;
            ASSERT_EQ(crc32Update(0x12345678u, p, n), zlibCrc(0x12345678u, p, n));
            // the block CRC: 256-bit lanes from 256 bytes where the processor has them
            ASSERT_EQ(crc32Block(0, p, n), expected) << offset << " " << n;
            ASSERT_EQ(crc32Block(0xcafef00du, p, n), zlibCrc(0xcafef00du, p, n)) << offset << " " << n;
            if (crc32ClmulSupported()) {
                ASSERT_EQ(crc32Clmul(0, p, n), expected) << offset << " " << n;
                ASSERT_EQ(crc32Clmul(0xdeadbeefu, p, n), zlibCrc(0xdeadbeefu, p, n)) << offset << " " << n;
            }
        }
    // The skips come after the loop, so the comparisons this processor can run have already been
    // made and can still fail the test.
    if (!crc32ClmulSupported()) GTEST_SKIP() << "PCLMULQDQ/SSE4.1 not available: carry-less multiply not checked";
    if (!crc32VectorSupported()) GTEST_SKIP() << "VPCLMULQDQ/AVX2 not available: the 256-bit block CRC not checked";
}

TEST(Crc32, BufferEqualsOneCall) {
    std::vector<uint8_t> data = randomBytes(10000, 2);
    std::mt19937 rng(3);
    for (int round = 0; round < 50; ++round) {
        Crc32Buffer buf;
        size_t pos = 0;
        while (pos < data.size()) {
            // Odd rounds use pieces of 0 to 199 bytes, even rounds 0 to 2999. Empty updates
            // therefore occur and must change nothing.
            size_t n = std::min<size_t>(data.size() - pos, rng() % (round % 2 ? 200 : 3000));
            buf.update(data.data() + pos, n);
            pos += n;
        }
        uint32_t out = 0;
        EXPECT_EQ(buf.final(&out), zlibCrc(0, data.data(), data.size()));
        EXPECT_EQ(out, buf.crc);
        EXPECT_EQ(buf.fill, 0u);
    }
    Crc32Buffer empty;
    // Finishing an empty buffer leaves it usable: the update that follows still starts from CRC 0.
    EXPECT_EQ(empty.final(), 0u);
    empty.update("123456789", 9);
    EXPECT_EQ(empty.final(nullptr), 0xCBF43926u);
    empty.init();
    EXPECT_EQ(empty.crc, 0u);
    EXPECT_EQ(empty.fill, 0u);
}

TEST(Crc32, IntelSelectionByEnvironment) {
    // The choice is made once per process, so it is checked in a child process.
    if (!crc32ClmulSupported()) GTEST_SKIP() << "PCLMULQDQ/SSE4.1 not available";
    // The link is resolved here because inside the shell /proc/self/exe would name the shell. The
    // filter leaves this test out, so the child does not start another child.
    std::string cmd = "crc32_impl=intel " + std::filesystem::read_symlink("/proc/self/exe").string() +
                      " --gtest_filter=Crc32.ImplementationsMatchZlib:Crc32.BufferEqualsOneCall "
                      ">/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
}
