/*
 * Checks how arithmetic over VCF fields is compiled and evaluated. Expression texts are compiled
 * against one small header, then run on a record line by two routes, straight from the parsed
 * event and from a context filled from that event. A table of edge cases compares both results
 * with expected values, and a second table pins the exact messages of refused texts. The remaining
 * tests cover nesting depth, lists of several expressions and irregular records.
 */
#include "algo/vmodel/VariantExpression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "base/io/MemoryIOHandle.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VariantContext.h"

namespace {

// DP and AF are declared under both INFO and FORMAT, so a bare DP and DP<0> must resolve to
// different fields. The columns N and T give sample indexes 0 and 1, which makes <2> the first
// invalid one.
const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Fractions\">\n"
    "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP\">\n"
    "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"Log odds\">\n"
    "##INFO=<ID=NAME,Number=1,Type=String,Description=\"A name\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=2,Type=Integer,Description=\"Depths\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"Fraction\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tN\tT\n";

VCFHeader header() {
    VCFHeader h;
    const std::string text = kHeader;
    MemoryIOHandle in(text);
    EXPECT_TRUE(h.read(&in));
    return h;
}

// Evaluates the expressions on a record line in both forms (the filled one through VariantGetter).
struct Evaluated {
    // Element i of either list belongs to texts[i].
    std::vector<double> raw, filled;
};

Evaluated evaluate(const VCFHeader& h, const std::vector<std::string>& texts, const std::string& line) {
    VariantExpression x(h, texts);
    // Parsing needs a writable, NUL-terminated line, and the buffer has to stay alive for as long
    // as the event is read.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back(0);
    VCFCache::Event e;
    EXPECT_EQ(VCFCache::Event::parse(e, buf.data()), 0);
    Evaluated out;
    // Were results appended to the old content, 99 would stay in front and the callers' size and
    // value checks would fail.
    out.raw = {99};  // cleared first
    out.filled = {99};
    EXPECT_TRUE(x.evaluator().evaluate(e, out.raw));
    VariantContext ctx;
    // Constructing the getter is what fills ctx, so it must come before the evaluation on ctx.
    VariantGetter g(e, h, ctx);
    EXPECT_TRUE(x.evaluator().evaluate(ctx, out.filled));
    return out;
}

const char kRecord[] = "chr1\t100\t.\tA\tC,G\t35.5\tPASS\tDB;DP=20;AF=0.1,0.2;TLOD=7\tGT:AD:DP\t0/0:9,1:10\t0/1:5,15:20";
// INFO lacks DP altogether, while QUAL, DP of N and AD of T are present as ".", so absent and
// missing values can be told apart.
const char kNoDepth[] = "chr1\t100\t.\tA\tC\t.\tPASS\tAF=0.5\tGT:AD:DP\t0/0:9,1:.\t0/1:.:20";

// NaN never equals itself and needs its own test. Other values must match exactly, without a
// tolerance.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(VariantExpression, ValuesOfTheEdgeCases) {
    const VCFHeader h = header();
    const double nan = std::nan("");
    struct Case {
        const char* text;
        const char* record;
        double raw, filled;
    };
    // Without a subscript an array field gives the sum of its values: AD<0> is 9 + 1 = 10.
    // Division by any zero, even 0 / 0 or -0.0, gives 0.5, whereas % by zero gives NaN. AF[5]
    // compiles because the header leaves the length of AF open, and reads NaN here. In TLOD * 2 +
    // DP<1> % 3, % binds tighter than +, so 14 + 2 = 16.
    const Case cases[] = {
        {"1 + 2 * 3", kRecord, 7, 7},
        {"(1 + 2) * 3", kRecord, 9, 9},
        {"8 / 4 / 2", kRecord, 1, 1},
        {"2 - 3 - 4", kRecord, -5, -5},
        {"-2 * 3", kRecord, -6, -6},
        {"1 -2", kRecord, -1, -1},
        {"1 - -2", kRecord, 3, 3},
        {"DP / 0", kRecord, 0.5, 0.5},
        {"0 / 0", kRecord, 0.5, 0.5},
        {"1 / -0.0", kRecord, 0.5, 0.5},
        {"1 / nan", kRecord, nan, nan},
        {"7 % 4", kRecord, 3, 3},
        {"7 % 0", kRecord, nan, nan},
        {"AF", kRecord, 0.1 + 0.2, 0.1 + 0.2},
        {"AF[1]", kRecord, 0.2, 0.2},
        {"AF[5]", kRecord, nan, nan},
        {"AD<1>[1] / DP<1>", kRecord, 0.75, 0.75},
        {"AD<0>", kRecord, 10, 10},
        {"DP + 1", kNoDepth, nan, nan},
        {"QUAL", kRecord, 35.5, 35.5},
        {"QUAL", kNoDepth, 0, nan},
        {"DP<0>", kNoDepth, 0, nan},  // "." converts to 0 raw; the filled context leaves it out
        {"AD<1>[0]", kNoDepth, 0, nan},
        {"-(-DP)", kRecord, 20, 20},
        {"DP   \t\n", kRecord, 20, 20},
        {" +DP", kRecord, 20, 20},
        {".5 + 5. + 1e1 + 2E-1", kRecord, 0.5 + 5.0 + 10 + 0.2, 0.5 + 5.0 + 10 + 0.2},
        {"-inf", kRecord, -HUGE_VAL, -HUGE_VAL},
        {"Infinity - 1", kRecord, HUGE_VAL, HUGE_VAL},
        {"NaN(123) + 1", kRecord, nan, nan},
        {"TLOD * 2 + DP<1> % 3", kRecord, 16, 16},
        {"AD < 1 > [ 0 ]", kRecord, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Evaluated e = evaluate(h, {c.text}, c.record);
        ASSERT_EQ(e.raw.size(), 1u);
        ASSERT_EQ(e.filled.size(), 1u);
        EXPECT_TRUE(same(e.raw[0], c.raw)) << e.raw[0];
        EXPECT_TRUE(same(e.filled[0], c.filled)) << e.filled[0];
    }
}

TEST(VariantExpression, RefusedTexts) {
    const VCFHeader h = header();
    struct Case {
        const char* text;
        std::string message;
    };
    // A subscript is checked against the header only where Number fixes the length, as for AD with
    // 2 values. A sign directly after a leading sign is refused, though 1 - -2 and -(-DP) are
    // accepted.
    const Case cases[] = {
        {"DP<2>", "Invalid sample index 2"},
        {"DP[0]", "Subscript for scalar field DP"},
        {"AD<0>[2]", "Subscript out of bound for array field AD"},
        {"DB", "Non-numeric field DB"},
        {"NAME", "Non-numeric field NAME"},
        {"GT<0>", "Non-numeric field GT"},
        {"XYZ", "Unknown info field XYZ"},
        {"XYZ<0>", "Unknown genotype field XYZ"},
        {"INFO_DP", "Failed to parse expression INFO_DP"},
        {"nanny", "Failed to parse expression nanny"},
        {"- -DP", "Failed to parse expression - -DP"},
        {"DP +", "Failed to parse expression DP +"},
        {"DP DP", "Failed to parse expression DP DP"},
        {"", "Failed to parse expression "},
        {"(DP", "Failed to parse expression (DP"},
        {"AD<x>", "Failed to parse expression AD<x>"},
        {"AD<4294967296>", "Failed to parse expression AD<4294967296>"},
        {"AD<0>[1", "Failed to parse expression AD<0>[1"},
        {"D\xc3\xa9P", "Failed to parse expression D\xc3\xa9P"},
        {"2 ^ 3", "Failed to parse expression 2 ^ 3"},
    };
    for (const Case& c : cases) {
        // Stays in place if nothing is thrown, so a text that is wrongly accepted shows up as a
        // mismatch.
        std::string got = "<no error>";
        try {
            // The valid DP comes first, so the message has to name the failing text and not merely
            // the first one.
            VariantExpression x(h, {"DP", c.text});
        } catch (const RuntimeError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.message) << c.text;
    }
    // The first failing text of a list gives the message.
    try {
        VariantExpression x(h, {"DP", "DP +", "XYZ"});
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Failed to parse expression DP +");
    }
}

TEST(VariantExpression, NestingIsBounded) {
    const VCFHeader h = header();
    // Each "1+2*(" level keeps two values waiting.
    auto nested = [](int levels) {
        std::string t;
        for (int i = 0; i < levels; ++i) t += "1+2*(";
        t += "DP";
        t += std::string((size_t)levels, ')');
        return t;
    };
    // Works outwards from DP = 20: 41, 83 and so on. The steps and their rounding are those of the
    // expression, so exact equality holds even for such large values.
    double want = 20;
    for (int i = 0; i < 200; ++i) want = 1 + 2 * want;
    EXPECT_EQ(evaluate(h, {nested(200)}, kRecord).raw[0], want);
    // Nesting past what the parser follows is refused as too deep, not by running out of stack.
    for (const std::string& deep : {nested(300), std::string(100000, '(') + "1" + std::string(100000, ')'),
                                    [] {
                                        std::string t;
                                        for (int i = 0; i < 50000; ++i) t += "-(";
                                        return t + "1" + std::string(50000, ')');
                                    }()}) {
        std::string got;
        try {
            VariantExpression x(h, {deep});
        } catch (const RuntimeError& err) {
            got = err.what();
        }
        // The fixed words take 29 characters and the thirtieth is the first of the text. "compile"
        // instead of "parse" separates excessive depth from bad syntax.
        EXPECT_EQ(got.substr(0, 30), "Failed to compile expression " + deep.substr(0, 1)) << deep.substr(0, 20);
    }
}

TEST(VariantExpression, SharedSlotsAndListOrder) {
    const VCFHeader h = header();
    const Evaluated e = evaluate(h, {"DP<1> + AF[0]", "AF[0] * 10", "QUAL", "DP", "AD<1>"}, kRecord);
    // In list order: 20 + 0.1, 0.1 * 10, QUAL, the INFO depth, and 5 + 15 for the unsubscripted
    // AD<1>.
    EXPECT_EQ(e.raw, (std::vector<double>{20.1, 1, 35.5, 20, 20}));
    EXPECT_EQ(e.filled, e.raw);
    // An empty list evaluates to no values.
    EXPECT_TRUE(evaluate(h, {}, kRecord).raw.empty());

    // A repeated INFO key: the later entry wins in both forms.
    const Evaluated twice = evaluate(h, {"DP"}, "chr1\t1\t.\tA\tC\t.\t.\tDP=3;DP=4\tGT\t0/1\t0/1");
    EXPECT_EQ(twice.raw[0], 4);
    EXPECT_EQ(twice.filled[0], 4);
    // Empty INFO values and values past the FORMAT keys are ignored; a short sample column leaves NaN.
    const Evaluated odd = evaluate(h, {"DP", "AD<1>", "DP<0>"}, "chr1\t1\t.\tA\tC\t.\t.\tDP=;AF=1\tGT:DP\t0/1:7:9:9\t0/1");
    EXPECT_TRUE(std::isnan(odd.raw[0]));
    // The header declares AD, so the text compiles, but this record's FORMAT has no such key.
    EXPECT_TRUE(std::isnan(odd.raw[1]));
    // DP is the second FORMAT key, so it takes the 7 and both trailing 9s are dropped.
    EXPECT_EQ(odd.raw[2], 7);
}

}  // namespace
