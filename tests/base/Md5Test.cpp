/*
 * Checks MD5 digests against known values, against OpenSSL for each length from 0 to 300, and
 * against the one-call digest when the input arrives in pieces. Digests are compared as lowercase
 * hex text, so a mismatch prints readably. The one-call form is checked on its own first and then
 * serves as the reference for the incremental object.
 */
#include "base/Md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>

namespace {

std::string hex(const uint8_t d[16]) {
    // 32 digits and a terminator. Each snprintf writes two digits and a NUL that the next one
    // overwrites; the last NUL lands in s[32].
    char s[33];
    for (int i = 0; i < 16; ++i) snprintf(s + 2 * i, 3, "%02x", d[i]);
    return s;
}

std::string md5Hex(const std::string& text) {
    uint8_t d[16];
    md5Digest(text.data(), text.size(), d);
    return hex(d);
}

}  // namespace

TEST(Md5, KnownDigests) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(md5Hex(text), want) << '"' << text << '"';
}

TEST(Md5, EveryTailLengthMatchesOpenSSL) {
    // Lengths around the block and padding edges (55, 56, 63, 64, 119, 120 ...), on bases and on high bytes.
    std::string text;
    // Every seventh byte is 0xC3 to 0xC7, for example 0xC5 at i = 7, and is negative where char is
    // signed.
    for (int i = 0; i < 300; ++i) text += char(i % 7 == 0 ? 0xC3 + i % 5 : "ACGTN"[(i * 31) % 5]);
    for (size_t n = 0; n <= text.size(); ++n) {
        uint8_t want[16];
        unsigned int len = 16;
        EVP_Digest(text.data(), n, want, &len, EVP_md5(), nullptr);
        EXPECT_EQ(md5Hex(text.substr(0, n)), hex(want)) << "length " << n;
    }
}

TEST(Md5, PiecesGiveTheDigestOfTheWhole) {
    // Two and three pieces cut at every place, so that pieces end and start inside, at and across the 64-byte
    // blocks; and the object starts over after final().
    std::string text;
    for (int i = 0; i < 200; ++i) text += char("ACGTN\n#\xF0"[(i * 13) % 8]);
    uint8_t whole[16];
    md5Digest(text.data(), text.size(), whole);
    Md5 md5;
    // One object serves all cuts with no reset between them, so state left behind by final() would
    // spoil the next digest. The first and last cuts also pass an empty piece.
    for (size_t a = 0; a <= text.size(); ++a) {
        md5.update(text.data(), a);
        md5.update(text.data() + a, text.size() - a);
        uint8_t d[16];
        md5.final(d);
        ASSERT_EQ(hex(d), hex(whole)) << "cut at " << a;
    }
    for (size_t a = 0; a <= text.size(); a += 7) {
        for (size_t b = a; b <= text.size(); b += 5) {
            md5.update(text.data(), a);
            md5.update(text.data() + a, b - a);
            md5.update(text.data() + b, text.size() - b);
            uint8_t d[16];
            md5.final(d);
            ASSERT_EQ(hex(d), hex(whole)) << "cut at " << a << " and " << b;
        }
    }
}
