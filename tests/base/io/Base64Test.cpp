/*
 * Checks base64Encode and base64Decode against fixed pairs, round trips of pseudo-random bytes and
 * the openssl command's output. The encoder's last argument picks the form: true gives one
 * unbroken line, false breaks lines and ends with a newline. The decoder must take both.
 */
#include "base/io/Base64.h"

#include <gtest/gtest.h>

#include <random>

#include "support/TestSupport.h"

TEST(Base64, KnownValues) {
    struct Case {
        const char* bytes;
        const char* text;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const Case& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes, strlen(c.bytes), true), c.text);
        EXPECT_EQ(base64Decode(c.text), c.bytes);
        if (*c.bytes) {
            EXPECT_EQ(base64Encode(c.bytes, strlen(c.bytes), false), std::string(c.text) + "\n");
        }
    }
}

TEST(Base64, LineBreaksAndRoundTrip) {
    std::mt19937 rng(5);
    // 48 bytes fill one 64-character line exactly; 47 also give 64, with padding, and 49 give 68,
    // so 4 spill onto a second line.
    for (size_t n : {1u, 47u, 48u, 49u, 96u, 1000u, 100000u}) {
        std::string bytes(n, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng());
        std::string flat = base64Encode(bytes.data(), n, true);
        EXPECT_EQ(flat.find('\n'), std::string::npos);
        EXPECT_EQ(flat.size(), (n + 2) / 3 * 4);
        std::string wrapped = base64Encode(bytes.data(), n, false);
        // A line break after every 64 characters and at the end.
        size_t pos = 0;
        while (pos < wrapped.size()) {
            size_t nl = wrapped.find('\n', pos);
            // Has to end the test: npos + 1 wraps to 0, and the loop would start over forever.
            ASSERT_NE(nl, std::string::npos);
            if (nl + 1 < wrapped.size()) {
                EXPECT_EQ(nl - pos, 64u);
            }
            pos = nl + 1;
        }
        EXPECT_EQ(base64Decode(flat), bytes) << n;
        EXPECT_EQ(base64Decode(wrapped), bytes) << n;
    }
}

TEST(Base64, MatchesOpensslCli) {
    SKIP_WITHOUT_TOOL("openssl");
    testsupport::TempDir dir;
    std::string bytes;
    // As 7 is odd, the low 8 bits take every byte value within the first 256 steps.
    for (int i = 0; i < 500; ++i) bytes += static_cast<char>(i * 7);
    testsupport::writeFile(dir.file("in"), bytes);
    std::string out;
    ASSERT_EQ(testsupport::runCommand("openssl base64 -in " + dir.file("in"), &out), 0);
    EXPECT_EQ(base64Encode(bytes.data(), bytes.size(), false), out);
}

// The valid group Zm9v is not returned as foo: bad text after it empties the whole result.
TEST(Base64, InvalidText) { EXPECT_EQ(base64Decode("Zm9v!!!"), ""); }
