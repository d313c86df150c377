#include "base/OpenSSL.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/Module.h"

namespace {

std::string hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The TLS library is mapped at the first call and not before, and its routines then work: checked in a fresh
// process (the death-test child runs this test alone), where nothing else of the test program has opened it.
TEST(OpenSSLDeathTest, OpenedAtFirstUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool before = module::mapped("libssl.so") || opensslLoaded();
            const OpenSSLApi& ssl = openssl();
            unsigned char digest[SHA256_DIGEST_LENGTH];
            ssl.SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
            const bool digestOk = hex(digest, sizeof digest) ==
                                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
            const bool after = module::mapped("libssl.so") && opensslLoaded() && &openssl() == &ssl;
            fprintf(stderr, "before %d after %d digest %d\n", before, after, digestOk);
            _exit(!before && after && digestOk ? 0 : 1);
        },
        testing::ExitedWithCode(0), "before 0 after 1 digest 1");
}

}  // namespace
