/*
 * Checks the message texts that formatError and errorFormat build and the exceptions that carry
 * such texts. Both functions return a plain pointer, and the tests keep it across further calls,
 * nested or on another thread, to see that the text stays intact. The last two tests cover
 * replacing a format and the sorted list of known formats.
 */
#include "base/Exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

TEST(Exception, WhatReturnsMessageUnchanged) {
    try {
        throw InvalidArgument("Haplotyper: bad option");
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Haplotyper: bad option");
    }
    RuntimeError r(std::string("x"));
    EXPECT_STREQ(r.what(), "x");
}

TEST(Exception, FormatErrorPrefixesAndFormats) {
    EXPECT_STREQ(formatError("Failed to open file %s: %s\n", "a.bam", "No such file"),
                 "Error: Failed to open file a.bam: No such file\n");
    EXPECT_STREQ(errorFormat("Failed to close file %s: %s\n"), "Error: Failed to close file %s: %s\n");
}

TEST(Exception, NestedCallsDoNotClobber) {
    // errorFormat's result used as formatError's argument, and formatError's result as another's argument.
    const char* inner = formatError("inner %d", 7);
    const char* outer = formatError("outer [%s]", inner);
    EXPECT_STREQ(outer, "Error: outer [Error: inner 7]");
    const char* f = errorFormat("%s");
    // The text in f goes in as data, so its own %s comes out unexpanded, behind a second prefix.
    EXPECT_STREQ(formatError("%s", f), "Error: Error: %s");
}

TEST(Exception, LongMessagesAreCutNotOverrun) {
    std::string big(10000, 'x');
    const char* r = formatError("%s", big.c_str());
    // The byte left over holds the terminating null, so a cut message is still a valid string.
    EXPECT_EQ(strlen(r), kErrorBufferSize - 1);
    std::string bigfmt(6000, 'y');
    const char* f = errorFormatImpl(bigfmt.c_str());
    EXPECT_EQ(strlen(f), kErrorBufferSize - 1);
}

TEST(Exception, BuffersArePerThread) {
    const char* mine = formatError("main %d", 1);
    std::thread t([] {
        for (int i = 0; i < 100; ++i) formatError("other %d", i);
    });
    t.join();
    EXPECT_STREQ(mine, "Error: main 1");
}

TEST(Exception, ReplacementTableIsUsed) {
    setErrorFormatReplacement("custom %d", "Custom: %d!");
    // The replacement stands for the whole message, so no "Error: " is put before it.
    EXPECT_STREQ(formatError("custom %d", 5), "Custom: 5!");
    setErrorFormatReplacement("custom %d", nullptr);
    EXPECT_STREQ(formatError("custom %d", 5), "Error: custom 5");
}

TEST(Exception, CatalogueHoldsFormatsUsedAnywhere) {
    const auto& f = ErrorFormatTable::instance().formats();
    EXPECT_NE(std::find(f.begin(), f.end(), "Failed to open file %s: %s\n"), f.end());
    EXPECT_NE(std::find(f.begin(), f.end(), "outer [%s]"), f.end());
    EXPECT_TRUE(std::is_sorted(f.begin(), f.end()));
}
