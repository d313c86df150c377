/*
 * Checks how flag texts become bit masks and how the filters built on those masks choose reads.
 * Option strings go through make() or failure(), which capture stderr, and kept() then runs the
 * resulting filter over the fixture reads, which are loaded once and shared by the tests. The
 * later tests call parseReadFlagMask directly, which combines a default mask, a drop/pass text and
 * a set of fixed bits. Those tests also depend on the process environment, so a test that sets the
 * print variable has to unset it again. The help texts are compared byte for byte with one common
 * flag table.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/HelpTopics.h"
#include "base/Exception.h"
#include "readdata/filters/ReadFilterTestUtil.h"
#include "readdata/filters/ReadFlagMask.h"

namespace {

using filtertest::failure;
using filtertest::make;

// Pieces between plus signs are combined by OR, and names ignore case. Supplementary+010 gives
// 0x800 | 8 = 0x808, because a leading zero means octal. The largest accepted number is
// 2147483647; one more is refused.
TEST(ReadFlagMask, FlagListTokens) {
    struct Case {
        const char* text;
        int rc;
        uint32_t value;
    } cases[] = {
        {"", 0, 0},
        {"dup+secondary", 0, 0x500},
        {"DUP+0x100", 0, 0x500},
        {"Supplementary+010", 0, 0x808},
        {"0x20000", 0, 0x20000},
        {"2147483647", 0, 0x7fffffff},
        {"2147483648", -1, 0},
        {"DUPS", -1, 0},
        {"12abc", 0, 12},      // a number when digits lead: the rest is ignored
        {"DUP++UNMAP", -1, 0},  // an empty inner token is neither number nor name
        {"UNMAP+", 0, 4},       // an empty last piece is dropped
    };
    for (const auto& c : cases) {
        // The start value 99 is expected by no row, so a successful call that left v unwritten
        // would show, even for the empty text, whose result is 0. After a failure the value is not
        // looked at.
        uint32_t v = 99;
        EXPECT_EQ(parseFlagList(c.text, &v), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(ReadFlagMask, ReadFlagFilterGrammar) {
    auto f = make("ReadFlagFilter");  // no options: mask 0, no value, every read dropped
    ASSERT_TRUE(f);
    EXPECT_TRUE(filtertest::kept(*f).empty());

    // A read passes if its flag ANDed with the mask is in the value set. With mask 2 the result
    // can only be 0 or 2, and both are listed, so the whole fixture is kept.
    f = make("ReadFlagFilter,0x2:0x2,0");
    ASSERT_TRUE(f);
    auto* rf = static_cast<ReadFlagFilter*>(f.get());
    EXPECT_EQ(rf->mask, 2u);
    EXPECT_EQ(rf->values, (std::set<uint32_t>{0, 2}));
    EXPECT_EQ(filtertest::kept(*f).size(), filtertest::fixture().reads.size());

    // The value 6 is 2 + 4, and bit 4 lies outside mask 2, so no read could ever give it. The
    // message prints the number in decimal although it was written in hex.
    EXPECT_EQ(failure("ReadFlagFilter,0x2:0x6"), "ReadFlagFilter: Invalid value 6, having bits not included mask\n");
    const char* shape = ". Should be \"mask:v1[,v2,v3]\"\n";
    // These break the shape in different ways: a missing value, a third piece, a name or value
    // that is not a flag, and a mask above the 2147483647 that parseFlagList still accepts. The
    // message repeats the option text unchanged.
    for (const char* bad : {"0x2", "0x2:", "0x2:1:2", "DUPS:0", "0x2:zz", "4294967295:0"})
        EXPECT_EQ(failure(std::string("ReadFlagFilter,") + bad),
                  std::string("ReadFlagFilter: Invalid value ") + bad + shape)
            << bad;
    // An empty option text is not two pieces either.
    EXPECT_EQ(failure("WellformedReadFilter,"), std::string("WellformedReadFilter: Invalid value ") + shape);
}

// Status bits lie above the twelve BAM flag bits, from 0x10000 upward, and the presets select on
// them. kept() returns names in file order, so the expected lists depend on the order of the reads
// in the fixture.
TEST(ReadFlagMask, PresetsOnStatusBits) {
    auto names = [](const char* text) {
        auto f = make(text);
        EXPECT_TRUE(f) << text;
        return f ? filtertest::kept(*f) : std::vector<std::string>{};
    };
    // The fixture's reads that raise status bits are named for them; past_end is invalid, spliced has an N.
    EXPECT_EQ(names("MalformedReadFilter"), (std::vector<std::string>{"spliced", "past_end"}));
    EXPECT_EQ(names("BadCigarReadFilter"), (std::vector<std::string>{"bad_cigar"}));
    // The well-formed and good-CIGAR presets are checked by count against the lists above: they
    // drop as many reads as their opposites keep, two and one.
    size_t all = filtertest::fixture().reads.size();
    EXPECT_EQ(names("WellformedReadFilter").size(), all - 2);
    EXPECT_EQ(names("GoodCigarReadFilter").size(), all - 1);
    // Status bits as numbers in the grammar.
    EXPECT_EQ(names("ReadFlagFilter,0x10000:0x10000").back(), "bad_mate");
    EXPECT_EQ(names("ReadFlagFilter,0x40000:0x40000").back(), "mapq255");
    // New options replace the preset mask and add to the preset values: 0x4:0 keeps the mapped reads.
    auto f = make("MalformedReadFilter,0x4:0");
    ASSERT_TRUE(f);
    auto* rf = static_cast<ReadFlagFilter*>(f.get());
    // With mask 4 the masked flag can only be 0 or 4, so the inherited values 0x20000, 0x200000
    // and 0x220000 can no longer match. The added 0 alone decides.
    EXPECT_EQ(rf->mask, 4u);
    EXPECT_EQ(rf->values, (std::set<uint32_t>{0, 0x20000, 0x200000, 0x220000}));
    for (const auto& r : filtertest::fixture().reads) EXPECT_EQ(f->apply(r.get()) != nullptr, !(r->flag & 4));
    // A clone of a preset keeps the preset.
    std::unique_ptr<ReadFilter> c(make("MalformedReadFilter")->clone(nullptr));
    // The filter that was cloned was a temporary and is already destroyed here, so the clone must
    // work without its source.
    EXPECT_EQ(filtertest::kept(*c), (std::vector<std::string>{"spliced", "past_end"}));
}

// An item without a value and one with an empty value give the same kind of message, as pass and
// drop= show. A bad flag does not end the parse: X+Y is reported once for X and once for Y.
TEST(ReadFlagMask, ModifierGrammarErrors) {
    const char* n = "AlgoFlagFilterModifier: ";
    struct Case {
        const char* options;
        std::string messages;
    } cases[] = {
        {"pass=all+DUP", std::string(n) + "\"all\" cannot be combined with other flags with \"+\"\n"},
        {"drop=", std::string(n) + "Empty drop\n"},
        {"keep=DUP", std::string(n) + "Unknown option keep\n"},
        {"drop=DUPS", std::string(n) + "Unknown bam flag value DUPS\n"},
        {"drop=0x80000000", std::string(n) + "Unknown bam flag value 0x80000000\n"},
        // every bad item is reported, in written order
        {"keep=1,drop=X+Y,pass", std::string(n) + "Unknown option keep\n" + n + "Unknown bam flag value X\n" + n +
                                     "Unknown bam flag value Y\n" + n + "Empty pass\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(std::string("AlgoFlagFilterModifier,") + c.options), c.messages) << c.options;
}

// Items apply from left to right. While dropMode is true the mask holds the flags to drop: drop
// adds bits and pass removes them, so DUP, then DUP+UNMAP, then pass=dup goes 0x400, 0x404, 0x4.
// After drop=all the mode turns and the mask holds the flags to pass: PAIRED+PROPER_PAIR gives 3,
// and a later drop=PAIRED leaves 2.
TEST(ReadFlagMask, ModifierCombination) {
    struct Case {
        const char* options;
        bool dropMode;
        uint32_t mask;
    } cases[] = {
        {"", true, 0},
        {"drop=DUP", true, 0x400},
        {"drop=DUP,drop=DUP+UNMAP,pass=dup", true, 0x4},
        {"pass=all", true, 0},
        {"drop=all", false, 0},
        {"drop=all,pass=PAIRED+PROPER_PAIR", false, 3},
        {"drop=all,pass=PAIRED+PROPER_PAIR,drop=PAIRED", false, 2},
        {"drop=0x20004", true, 4},  // status bits do not survive the 12-bit cut
        {"pass=PAIRED+PROPER_PAIR+UNMAP+MUNMAP+REVERSE+MREVERSE+READ1+READ2+SECONDARY+QCFAIL+DUP+SUPPLEMENTARY,"
         "drop=DUP",
         true, 0x400},  // naming all twelve flags is "all"
    };
    for (const auto& c : cases) {
        auto f = make(std::string("AlgoFlagFilterModifier,") + c.options);
        ASSERT_TRUE(f) << c.options;
        auto* m = static_cast<AlgoFlagFilterModifier*>(f.get());
        EXPECT_EQ(m->dropMode, c.dropMode) << c.options;
        EXPECT_EQ(m->mask, c.mask) << c.options;
        std::unique_ptr<ReadFilter> cl(f->clone(nullptr));
        // The clone is compared by the reads it keeps and not by its fields, so both modes are
        // exercised on real flags.
        EXPECT_EQ(filtertest::kept(*cl), filtertest::kept(*f)) << c.options;
    }
}

// Runs the parser under capture and requires silence, so each value checked through it also proves
// that a valid text prints nothing.
int flagMask(int def, const char* value, int fixed) {
    testing::internal::CaptureStderr();
    int r = parseReadFlagMask(def, value, fixed);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "") << (value ? value : "(null)");
    return r;
}

TEST(ReadFlagMask, ParseReadFlagMask) {
    // If the variable were set in the environment of the test run, each mask would be printed and
    // the silence check in flagMask would fail.
    unsetenv("PRINT_READ_FLAG_MASK");
    EXPECT_EQ(flagMask(0x704, nullptr, 0), 0x704);
    EXPECT_EQ(flagMask(0x704, "", 0), 0x704);
    EXPECT_EQ(flagMask(0x704, "drop=DUP", 0), 0x704);
    // The default 0x704 is DUP, QCFAIL, SECONDARY and UNMAP. Passing DUP takes out 0x400 and
    // leaves 0x304.
    EXPECT_EQ(flagMask(0x704, "pass=DUP", 0), 0x304);
    // The result is a mask of flags to drop, so a pass list is turned round within twelve bits:
    // 0xfff without 3 is 0xffc.
    EXPECT_EQ(flagMask(0x704, "drop=all,pass=PAIRED+PROPER_PAIR", 0), 0xffc);
    EXPECT_EQ(flagMask(0x704, "pass=all", 0), 0);
    EXPECT_EQ(flagMask(0x704, "drop=0x4+0x8", 0), 0x70c);
    // Fixed bits keep the default: pass=UNMAP still drops unmapped reads.
    EXPECT_EQ(flagMask(0x704, "pass=UNMAP", 0x4), 0x704);
    // Fixed bits work in the other direction too: the default 0x700 lacks 0x4, so dropping UNMAP
    // cannot add it.
    EXPECT_EQ(flagMask(0x700, "drop=UNMAP", 0x4), 0x700);
    EXPECT_EQ(flagMask(0x704, "pass=all", 0x4), 0x4);

    testing::internal::CaptureStderr();
    try {
        parseReadFlagMask(0x704, "drop=DUPS", 0);
        ADD_FAILURE() << "no exception";
    } catch (const InvalidArgument& e) {
        // A bad text is reported twice: the exception quotes the whole value, while stderr names
        // the flag that was not understood.
        EXPECT_STREQ(e.what(), "Error: read_flag_mask: Invalid value \"drop=DUPS\"\n");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read_flag_mask: Unknown bam flag value DUPS\n");
}

TEST(ReadFlagMask, PrintedWhenTheEnvironmentAsks) {
    // Looked up at every evaluation, so setting it now takes effect now.
    setenv("PRINT_READ_FLAG_MASK", "", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parseReadFlagMask(0x704, "drop=DUP", 0), 0x704);
    EXPECT_EQ(parseReadFlagMask(0x704, "pass=all", 0), 0);
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("PRINT_READ_FLAG_MASK");
    // Twelve places run from 0x800 on the left to 0x1 on the right, with a dash for a clear bit.
    // For 0x704 the letters stand at 0x400, 0x200, 0x100 and 0x4. The variable was set to an empty
    // string, so being present is enough.
    EXPECT_EQ(err, "read_flag_mask: -dqs-----u--\nread_flag_mask: ------------\n");
    testing::internal::CaptureStderr();
    parseReadFlagMask(0x704, "drop=DUP", 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Names are right-aligned in twelve columns after two spaces. SUPPLEMENTARY has thirteen letters,
// so its line runs one column wider; tidying the spacing here would break the comparisons.
const char* kTable =
    "          abbr\tflag\tdescr\n"
    "  --------------------------------------------------------------------\n"
    "        PAIRED\t0x1\tpaired-end (or multiple-segment) sequencing technology\n"
    "   PROPER_PAIR\t0x2\teach segment properly aligned according to the aligner\n"
    "         UNMAP\t0x4\tsegment unmapped\n"
    "        MUNMAP\t0x8\tnext segment in the template unmapped\n"
    "       REVERSE\t0x10\tSEQ is reverse complemented\n"
    "      MREVERSE\t0x20\tSEQ of the next segment in the template is reversed\n"
    "         READ1\t0x40\tthe first segment in the template\n"
    "         READ2\t0x80\tthe last segment in the template\n"
    "     SECONDARY\t0x100\tsecondary alignment\n"
    "        QCFAIL\t0x200\tnot passing quality controls\n"
    "           DUP\t0x400\tPCR or optical duplicate\n"
    "  SUPPLEMENTARY\t0x800\tsupplementary alignment\n"
    "\n";

TEST(ReadFlagMask, HelpTexts) {
    HelpTopicPrinter topic = findHelpTopic("read_flag_bits");
    ASSERT_TRUE(topic);
    char word[] = "read_flag_bits";
    char* argv[] = {word};
    testing::internal::CaptureStderr();
    topic(1, argv);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kTable);

    EXPECT_EQ(filtertest::usageText("AlgoFlagFilterModifier"),
              std::string("AlgoFlagFilterModifier option:\n\n  --read_filter AlgoFlagFilterModifier,drop=xxx,pass=yyy\n\n"
                          "  AlgoFlagFilterModifier option supports any combinations of drop and pass,\n"
                          "  separated by ',', while drop/pass value could be 'all' or \n"
                          "  combination of bam flags separated by '+'.\n"
                          "  bam flag can be abbreviation (case-insensitive) or bits as: \n\n") +
                  kTable);

    // The usage text puts in the name it is called with, also in its examples, so a preset prints
    // its own name where another filter of this family prints its own.
    EXPECT_EQ(filtertest::usageText("GoodCigarReadFilter"),
              std::string("GoodCigarReadFilter option:\n"
                          "  GoodCigarReadFilter option supports one flag mask against one or multiple values\n"
                          "  that reads will pass through if (mask & flag) is one of the listed values.\n"
                          "  Multiple GoodCigarReadFilter will be applied one by one in order.\n"
                          "  Exmaples:\n"
                          "  1. Proper paired reads only\n"
                          "\t--GoodCigarReadFilter 0x2:0x2\n"
                          "  2. No unmapped or mate unmapped\n"
                          "\t--GoodCigarReadFilter 12:0\n"
                          "\n  BAM flag description:\n") +
                  kTable);
    for (const char* name : {"ReadFlagFilter", "MalformedReadFilter", "WellformedReadFilter", "BadCigarReadFilter",
                             "GoodCigarReadFilter", "AlgoFlagFilterModifier"}) {
        ASSERT_TRUE(readFilterRegistry().find(name)) << name;
        EXPECT_FALSE(readFilterRegistry().find(name)->isListed()) << name;
    }
}

}  // namespace
