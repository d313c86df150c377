/*
 * Pins down the edge cases of the text parsers, splitters and joiners, mostly through tables of
 * input and expected result. The parsers return 0 or an errno value, 22 (EINVAL) for text that is
 * no value and 34 (ERANGE) for one out of range, and give the result through a pointer. The
 * splitters differ in what they do with empty pieces and repeated keys, so one cannot replace
 * another without changing results.
 */
#include "base/StringUtil.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

TEST(StringUtil, ParseBool) {
    struct Case {
        const char* text;
        int rc;
        bool value;
    } cases[] = {{"true", 0, true}, {"TRUE", 0, true},  {"False", 0, false}, {"false", 0, false},
                 {"yes", 22, true}, {"1", 22, true},    {"", 22, true},      {"true ", 22, true}};
    // The rows that fail expect true, the value b starts with, so a parser that stored false on
    // failure would be caught.
    for (const Case& c : cases) {
        bool b = true;
        EXPECT_EQ(parseBool(c.text, &b), c.rc) << c.text;
        EXPECT_EQ(b, c.value) << c.text;
    }
    bool b = false;
    EXPECT_EQ(parseBool(nullptr, &b), 22);
}

TEST(StringUtil, ParseDouble) {
    double v = 7;
    EXPECT_EQ(parseDouble("1.5xyz", &v), 0);
    EXPECT_EQ(v, 1.5);
    EXPECT_EQ(parseDouble("abc", &v), 22);
    EXPECT_EQ(parseDouble("1e999", &v), 34);
    EXPECT_EQ(v, DBL_MAX);
    EXPECT_EQ(parseDouble("-1e999", &v), 34);
    EXPECT_EQ(v, -DBL_MAX);
    // An infinity counts as out of range and is clamped like an overflow, whereas "nan" below is
    // accepted with code 0.
    EXPECT_EQ(parseDouble("-inf", &v), 34);
    EXPECT_EQ(v, -DBL_MAX);
    EXPECT_EQ(parseDouble("1e-400", &v), 34);  // underflow
    EXPECT_EQ(parseDouble("nan", &v), 0);
    EXPECT_TRUE(std::isnan(v));
}

TEST(StringUtil, ParseDoubleRange) {
    const double lo = -1, hi = 2;
    struct Case {
        const char* text;
        int rc;
        double value;  // 99 = left unchanged
    } cases[] = {
        {"0.25", 0, 0.25}, {"2", 0, 2},         {"-1", 0, -1},       {"2.0001", 34, 2},    {"-3", 34, -1},
        {"1e999", 34, 2},  {"-1e999", 34, -1},  {"inf", 34, 2},      {"x", 22, 99},        {"", 22, 99},
        {"nan", 22, 99},   {"-NaN", 22, 99},    {"0.5 tail", 0, 0.5}, {"1e-400", 34, 0},
    };
    // 99 lies outside -1 to 2, so it cannot be mistaken for a clamped result. NaN is refused here,
    // unlike in parseDouble, since it has no order against the bounds. "1e-400" reports 34
    // although the 0 it stores is within them.
    for (const Case& c : cases) {
        double v = 99;
        EXPECT_EQ(parseDoubleRange(c.text, &lo, &hi, &v), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    double byValue = 0;
    EXPECT_EQ(parseDoubleRange("7", 0.0, 5.0, &byValue), 34);
    EXPECT_EQ(byValue, 5.0);
    // An overflow clamps to the bound even when the bound is itself infinite.
    const double inf = INFINITY;
    // The result must be the caller's infinite bound and not DBL_MAX, which parseDouble stores for
    // the same text.
    double v = 0;
    EXPECT_EQ(parseDoubleRange("1e999", &lo, &inf, &v), 34);
    EXPECT_EQ(v, inf);
}

TEST(StringUtil, ParseIntRange) {
    const int lo = -5, hi = 100;
    struct Case {
        const char* text;
        int rc;
        int value;  // 99 = left unchanged
    } cases[] = {
        {"7", 0, 7},          {"0x10", 0, 16},       {"010", 0, 8},        {"-5", 0, -5},       {"100", 0, 100},
        {"101", 34, 100},     {"-6", 34, -5},        {"12abc", 0, 12},     {"x", 22, 99},       {"", 22, 99},
        {"0x", 0, 0},         {"99999999999999999999", 34, 100},         {"-99999999999999999999", 34, -5},
        {"4294967296", 34, 100},
    };
    // The prefix chooses the base: "0x10" is 16 and "010" is 8, while "0x" yields its leading 0.
    // 4294967296 is 2^32, which would turn into 0 if it were cut to 32 bits before the range
    // check; it must clamp to 100.
    for (const Case& c : cases) {
        int v = 99;
        EXPECT_EQ(parseIntRange(c.text, &lo, &hi, &v), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    int full = 0;
    EXPECT_EQ(parseIntRange("2147483647", INT_MIN, INT_MAX, &full), 0);
    EXPECT_EQ(full, INT_MAX);
    // One above INT_MAX: the widest bounds still have to report the overflow and clamp it.
    EXPECT_EQ(parseIntRange("2147483648", INT_MIN, INT_MAX, &full), 34);
    EXPECT_EQ(full, INT_MAX);
}

TEST(StringUtil, SplitString) {
    struct Case {
        const char* text;
        const char* sep;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a;b;c", ";", {"a", "b", "c"}}, {"a;;b;", ";", {"a", "", "b"}}, {"", ";", {}},
        {";", ";", {""}},                {"a||b||", "||", {"a", "b"}},  {"abc", ";", {"abc"}},
    };
    for (const Case& c : cases) {
        // The entry already present must survive, because splitString appends to the vector and
        // does not clear it.
        std::vector<std::string> out{"keep"};
        splitString(c.text, c.sep, out);
        std::vector<std::string> expected{"keep"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expected) << c.text;

        // splitInPlace needs writable text and returns pointers into it, so the copy must outlive
        // ptrs. The pieces must equal those of splitString: a final separator adds no empty piece,
        // but "a;;b;" keeps the one in the middle.
        std::string copy = c.text;
        std::vector<char*> ptrs;
        splitInPlace(copy.data(), c.sep, ptrs);
        std::vector<std::string> got(ptrs.begin(), ptrs.end());
        EXPECT_EQ(got, c.pieces) << c.text;
        for (char* p : ptrs) EXPECT_TRUE(p >= copy.data() && p <= copy.data() + copy.size());
    }
}

TEST(StringUtil, SplitToMapAndPairs) {
    std::map<std::string, std::string> m;
    // The later b replaces the earlier one, "x=y=z" is cut at its first "=", and the empty piece
    // between the two commas adds no entry.
    splitToMap("b=2,a=1,flag,b=3,,x=y=z,", ",", "=", m);
    std::map<std::string, std::string> expected{{"a", "1"}, {"b", "3"}, {"flag", ""}, {"x", "y=z"}};
    EXPECT_EQ(m, expected);

    std::vector<std::pair<std::string, std::string>> pairs;
    // The vector keeps input order and both b entries, which the map above cannot.
    splitPairs("b=2,a=1,flag,b=3,", ",", "=", pairs);
    std::vector<std::pair<std::string, std::string>> expectedPairs{{"b", "2"}, {"a", "1"}, {"flag", ""}, {"b", "3"}};
    EXPECT_EQ(pairs, expectedPairs);
}

TEST(StringUtil, SplitKeepEmptyAndJoin) {
    // Here n separators give n + 1 pieces, so empty text gives one empty piece where splitString
    // gives none.
    EXPECT_EQ(splitKeepEmpty("", ','), std::vector<std::string>{""});
    EXPECT_EQ(splitKeepEmpty("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(splitKeepEmpty(",", ','), (std::vector<std::string>{"", ""}));

    EXPECT_EQ(joinStrings({}, ','), "");
    EXPECT_EQ(joinStrings({"a"}, ','), "a");
    EXPECT_EQ(joinStrings({"a", "", "b"}, ','), "a,,b");
    // Joining therefore does not undo splitKeepEmpty: ",,a,b" splits into these four parts but
    // comes back as "a,b".
    EXPECT_EQ(joinStrings({"", "", "a", "b"}, ','), "a,b");  // no separator after leading empty parts
}

TEST(StringUtil, ParseKeyValueMap) {
    std::map<std::string, std::string> m{{"pre", "old"}};
    // The first value wins here, the reverse of splitToMap: "pre" stays "old" and partNumber stays
    // "1". The empty piece in "&&" is stored under an empty key.
    parseKeyValueMap("uploads&partNumber=1&pre=new&a=b=c&&partNumber=2", m, "&", "=");
    std::map<std::string, std::string> expected{
        {"pre", "old"}, {"uploads", ""}, {"partNumber", "1"}, {"a", "b=c"}, {"", ""}};
    EXPECT_EQ(m, expected);

    std::map<std::string, std::string> empty;
    parseKeyValueMap("", empty, "&", "=");
    EXPECT_EQ(empty, (std::map<std::string, std::string>{{"", ""}}));
}
