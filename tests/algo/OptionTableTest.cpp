/*
 * Tests OptionTable: the exact layout of its usage text, its parsing over getopt_long, and the
 * checks that turn option text into ints and doubles. Two constant arrays hold the rows for layout
 * and for parsing; tests build a table from them, feed it an argv through next(), and read optarg
 * and optind afterwards. Those are getopt's globals, so the scan position outlasts a table, and
 * one test checks that a new table does not inherit it. Failures of the value parsers arrive as
 * InvalidArgument and are compared word for word.
 */
#include "algo/OptionTable.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "support/TestSupport.h"

namespace {

using testsupport::Args;

std::string usageText(const OptionTable& table, const char* heading, const char* arg) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (heading) table.usage(f, heading, arg);
    else table.usage(f);
    // buf and len are valid only once the stream is flushed, which fclose() does; the buffer then
    // belongs to the caller, hence free().
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

const Option kUsageOptions[] = {
    {"verbose", 0, 'v', "Print more"},
    {"step", 1, 0, "Step size"},
    {"abcdefghijklmno", 1, 'a', "fifteen"},   // "  -a, --" + 15 = 23 characters: one blank
    {"abcdefghijklmnop", 1, 'b', "sixteen"},  // 24 characters: help on the next line
    {"twolines", 1, 0, "first\nsecond"},
    {"trailing", 0, 0, "ends\n"},
    {"hidden", 1, 'H', nullptr},
    {"longonlyoptionnamex", 0, 0, "x"},       // "      --" + 19 = 27 characters
    {nullptr, 0, 0, nullptr},
    {"after_terminator", 0, 'z', "never added"},
};

TEST(OptionTable, UsageLayoutIsExact) {
    OptionTable table(kUsageOptions);
    // Eight: the hidden row counts, the null-name row ends the table and the row behind it is not
    // reached.
    EXPECT_EQ(table.size(), 8u);
    // Help text starts at column 24. A newline in it starts a padded line, so "ends\n" gives a
    // last line of 24 blanks.
    std::string pad24(24, ' ');
    std::string expected =
        "Options for MyAlgo:\n"
        "  -v, --verbose         Print more\n"
        "      --step            Step size\n"
        "  -a, --abcdefghijklmno fifteen\n"
        "  -b, --abcdefghijklmnop\n" + pad24 + "sixteen\n"
        "      --twolines        first\n" + pad24 + "second\n"
        "      --trailing        ends\n" + pad24 + "\n"
        "      --longonlyoptionnamex\n" + pad24 + "x\n";
    EXPECT_EQ(usageText(table, "Options for %s:\n", "MyAlgo"), expected);
    // Without a heading only the entries print.
    EXPECT_EQ(usageText(table, nullptr, nullptr), expected.substr(strlen("Options for MyAlgo:\n")));
}

TEST(OptionTable, EmptyTablePrintsNoHeading) {
    OptionTable table;
    EXPECT_EQ(usageText(table, "\nOptions:\n", nullptr), "");
    // A table whose entries are all hidden still prints its heading.
    OptionTable hidden;
    hidden.addOption({"secret", 0, 0, nullptr});
    EXPECT_EQ(usageText(hidden, "Options for %s:\n", "X"), "Options for X:\n");
}

// The number after the name is getopt's argument kind: 0 none, 1 required, 2 optional. Two rows
// share the letter v, and a row without a letter is reported by its index.
const Option kParseOptions[] = {
    {"verbose", 0, 'v', "Print more"},
    {"step", 1, 0, "Step size"},
    {"level", 2, 'l', "Optional level"},
    {"out", 1, 'o', "Output"},
    {"hidden", 1, 0, nullptr},
    {"again", 0, 'v', "Same letter as verbose"},
    {"wide", 0, 0x100 | 'w', "Letter in the low byte"},
    {nullptr, 0, 0, nullptr},
};

TEST(OptionTable, ParsesKindsAndPermutesOutputsBehind) {
    OptionTable table(kParseOptions);
    // An optional argument counts only when attached: -l3 gives 3, while --level followed by -o
    // gives a null optarg, shown as "-".
    Args a({"Algo", "-v", "out1.vcf", "--step", "5", "--hidden=h", "-l3", "--level", "-o", "x", "out2.vcf",
            "--wide"});
    std::vector<std::string> seen;
    int idx = -1, c;
    while ((c = table.next(a.argc(), a.argv(), &idx)) != -1) {
        std::string arg = optarg ? optarg : "-";
        // idx names the entry when c is 0. The cast in the other branch keeps the low byte, so
        // 0x100 | 'w' = 0x177 would print as w, 0x77.
        if (c == 0) seen.push_back(std::string("long:") + table.entry(idx).name + "=" + arg);
        else seen.push_back(std::string(1, static_cast<char>(c)) + "=" + arg);
    }
    std::vector<std::string> expected = {"v=-", "long:step=5", "long:hidden=h", "l=3", "l=-", "o=x", "w=-"};
    // step and hidden have no letter and add nothing; level adds l::, out adds o:, and the second
    // v is not merged with the first.
    EXPECT_EQ(seen, expected);
    // Short letters: one per entry that carries one, with ':' or '::' for the argument kind.
    EXPECT_EQ(table.shortOptions(), "vl::o:vw");
    ASSERT_EQ(a.argc() - optind, 2);
    EXPECT_STREQ(a.argv()[optind], "out1.vcf");
    EXPECT_STREQ(a.argv()[optind + 1], "out2.vcf");
}

TEST(OptionTable, UnknownOptionAndMissingArgumentReturnQuestionMark) {
    struct Case {
        std::vector<std::string> args;
        const char* diagnostic;  // part of getopt_long's own message
    } cases[] = {
        {{"Algo", "--bogus"}, "unrecognized option"},
        {{"Algo", "-q"}, "invalid option"},
        {{"Algo", "--step"}, "requires an argument"},
        {{"Algo", "-o"}, "requires an argument"},
        {{"Algo", "--verbose=1"}, "doesn't allow an argument"},
    };
    for (auto& tc : cases) {
        OptionTable table(kParseOptions);
        Args a(tc.args);
        int idx = 0;
        // getopt_long writes its diagnostic to stderr itself; next() reports just '?'.
        testing::internal::CaptureStderr();
        int c = table.next(a.argc(), a.argv(), &idx);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c, '?') << tc.args[1];
        EXPECT_NE(err.find(tc.diagnostic), std::string::npos) << err;
    }
}

TEST(OptionTable, EachTableStartsAFreshScan) {
    // The first scan stops inside the cluster "-vl": the next table must not go on with the rest of it.
    {
        OptionTable first(kParseOptions);
        Args a({"Algo", "-vl"});
        int idx = 0;
        EXPECT_EQ(first.next(a.argc(), a.argv(), &idx), 'v');
    }
    OptionTable second(kParseOptions);
    Args b({"Other", "-o", "file", "rest"});
    int idx = 0;
    EXPECT_EQ(second.next(b.argc(), b.argv(), &idx), 'o');
    EXPECT_STREQ(optarg, "file");
    EXPECT_EQ(second.next(b.argc(), b.argv(), &idx), -1);
    EXPECT_STREQ(b.argv()[optind], "rest");

    // Adding an entry after parsing rebuilds the arrays and starts over at argv[1].
    second.addOption({"extra", 0, 'e', "Extra"});
    Args c({"Other", "-e"});
    EXPECT_EQ(second.next(c.argc(), c.argv(), &idx), 'e');
    EXPECT_EQ(second.shortOptions(), "vl::o:vwe");
    // invalidate() discards what was built for getopt, the short-option string included.
    second.invalidate();
    EXPECT_EQ(second.shortOptions(), "");
}

// Other exception types are not caught and fail the calling test. "(no error)" matches none of the
// expected messages, so a value wrongly accepted shows up too.
std::string errorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(OptionTable, IntValuesAreCheckedWithRangeMessages) {
    // The bounds pick the wording: INT_MAX above means no upper limit (">= lo"), INT_MIN below
    // means no lower one ("<= hi"), two real limits give a range. So 2147483648, one above
    // INT_MAX, is reported as not an integer >= 0.
    struct Case {
        const char* text;
        int lo, hi;
        const char* error;  // null: accepted
        int value;
    } cases[] = {
        {"5", 1, INT_MAX, nullptr, 5},
        {" 42", 0, 100, nullptr, 42},
        {"-3", INT_MIN, 0, nullptr, -3},
        {"0", 1, INT_MAX, "Error: A: step value 0 is not an integer >= 1.\n", 0},
        {"-1", 0, INT_MAX, "Error: A: step value -1 is not an integer >= 0.\n", 0},
        {"7", INT_MIN, 3, "Error: A: step value 7 is not an integer <= 3.\n", 0},
        {"4", 0, 3, "Error: A: step value 4 is out of range [0, 3].\n", 0},
        {"2147483648", 0, INT_MAX, "Error: A: step value 2147483648 is not an integer >= 0.\n", 0},
        {"99999999999999999999", 0, INT_MAX, "Error: A: step value 99999999999999999999 is not an integer >= 0.\n", 0},
        {"abc", 0, 3, "Error: A: Invalid step value abc.\n", 0},
        {"12x", 0, 100, "Error: A: Invalid step value 12x.\n", 0},
        {"", 0, 3, "Error: A: Invalid step value .\n", 0},
        {"1.5", 0, 3, "Error: A: Invalid step value 1.5.\n", 0},
    };
    for (const auto& tc : cases) {
        if (!tc.error) {
            EXPECT_EQ(OptionTable::parseInt("A", "step", tc.text, tc.lo, tc.hi), tc.value) << tc.text;
        } else {
            EXPECT_EQ(errorOf([&] { OptionTable::parseInt("A", "step", tc.text, tc.lo, tc.hi); }), tc.error);
        }
    }
    // A null text reads as an empty one in the message.
    EXPECT_EQ(errorOf([] { OptionTable::parseInt("A", "step", nullptr, 0, 3); }), "Error: A: Invalid step value .\n");
}

TEST(OptionTable, DoubleValuesAreCheckedWithRangeMessages) {
    // An infinite bound means no limit on that side, but not that infinity is accepted: 1e999
    // overflows and is refused like "inf". NaN is treated as no number at all.
    const double inf = HUGE_VAL;
    struct Case {
        const char* text;
        double lo, hi;
        const char* error;
        double value;
    } cases[] = {
        {"0.25", 0, 0.5, nullptr, 0.25},
        {"1e-400", 0, 1, nullptr, 0.0},  // an underflow is still a number
        {"3", 0, inf, nullptr, 3.0},
        {"0.7", 0, 0.5, "Error: A: ratio value 0.7 is out of range [0.000000, 0.500000].\n", 0},
        {"-1", 0, inf, "Error: A: ratio value -1 is not a double >= 0.000000.\n", 0},
        {"1e999", 0, inf, "Error: A: ratio value 1e999 is not a double >= 0.000000.\n", 0},
        {"inf", -inf, inf, "Error: A: ratio value inf is not a double >= -inf.\n", 0},
        {"nan", 0, 1, "Error: A: Invalid ratio value nan.\n", 0},
        {"x1", 0, 1, "Error: A: Invalid ratio value x1.\n", 0},
        {"0.5q", 0, 1, "Error: A: Invalid ratio value 0.5q.\n", 0},
    };
    for (const auto& tc : cases) {
        if (!tc.error) {
            // Exact comparison holds here: 0.25, 0 and 3 have exact binary forms.
            EXPECT_EQ(OptionTable::parseDouble("A", "ratio", tc.text, tc.lo, tc.hi), tc.value) << tc.text;
        } else {
            EXPECT_EQ(errorOf([&] { OptionTable::parseDouble("A", "ratio", tc.text, tc.lo, tc.hi); }), tc.error);
        }
    }
}

}  // namespace
