// Options, messages and edge cases of the mapping-quality, length, clipping and tag filters; their selections
// are checked against samtools in ReadFilterSamtoolsTest.
#include <gtest/gtest.h>

#include "readdata/filters/ReadFilterTestUtil.h"
#include "readdata/filters/ReadFilters.h"

namespace {

using filtertest::failure;
using filtertest::make;

// Each string here must yield no filter, and the whole captured text is compared, so an extra,
// missing or reordered message fails too. Several values sit one step past a limit: 256 against
// 255, and 4294967296 against 4294967295, the largest 32-bit unsigned value.
TEST(ReadFilters, RangeOptionMessages) {
    struct Case {
        const char* text;
        std::string messages;
    } cases[] = {
        {"MapQualFilter,min_map_qual=256", "MapQualFilter: min_map_qual val 256 is out of range [0, 255]\n"},
        {"MapQualFilter,min_map_qual=30,max_map_qual=20",
         "MapQualFilter: min_map_qual 30 is larger than max_map_qual 20\n"},
        {"MapQualFilter,min_map_qual=abc", "MapQualFilter: Invalid min_map_qual value abc\n"},
        {"MapQualFilter,min_map_qual", "MapQualFilter: Invalid min_map_qual value \n"},
        {"MapQualFilter,mapq=3", "MapQualFilter: Unknown option mapq\n"},
        // Every bad key is reported, in ascending key order; no order check after an error.
        {"MapQualFilter,zeta=1,min_map_qual=x,max_map_qual=300,alpha=2",
         "MapQualFilter: Unknown option alpha\nMapQualFilter: max_map_qual val 300 is out of range [0, 255]\n"
         "MapQualFilter: Invalid min_map_qual value x\nMapQualFilter: Unknown option zeta\n"},
        {"ReadLengthFilter,min_read_len=4294967296",
         "ReadLengthFilter: min_read_len val 4294967296 is out of range [0, 4294967295]\n"},
        {"ReadLengthFilter,max_read_len=9,min_read_len=10",
         "ReadLengthFilter: min_read_len 10 is larger than max_read_len 9\n"},
        {"OverclippingFilter,min_align_len=-1", "OverclippingFilter: min_align_len need be non-negative\n"},
        {"OverclippingFilter,count_both_ends=yes", "OverclippingFilter: Unknown count_both_ends val yes\n"},
        {"OverclippingFilter,min_align=3", "OverclippingFilter: Unknown option min_align\n"},
        {"ReadTagFilter", "ReadTagFilter: tag missing\n"},
        {"ReadTagFilter,", "ReadTagFilter: invalid tag \n"},
        {"ReadTagFilter,-RG:Z", "ReadTagFilter: invalid tag RG:Z\n"},
        {"ReadTagFilter,RGZ:x", "ReadTagFilter: invalid tag RGZ:x\n"},
        {"ReadTagFilter,--RG:Z:a", "ReadTagFilter: invalid tag -RG:Z:a\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.messages) << c.text;
}

TEST(ReadFilters, OptionValues) {
    // Three number forms meet in one string: 030 is octal 24, and 0x14 is 20 and replaces the
    // earlier 5. The order check then sees 20 against 24 and passes.
    auto f = make("MapQualFilter,max_map_qual=030,min_map_qual=5,min_map_qual=0x14");
    ASSERT_TRUE(f);
    auto* m = static_cast<MapQualFilter*>(f.get());
    EXPECT_EQ(m->min_map_qual, 20u);  // the last of a repeated key
    EXPECT_EQ(m->max_map_qual, 24u);  // octal
    // A trailing comma with nothing after it is accepted and leaves the full range 0 to 255.
    // ReadTagFilter differs: there the same empty text is an invalid tag.
    f = make("MapQualFilter,");
    ASSERT_TRUE(f);
    m = static_cast<MapQualFilter*>(f.get());
    EXPECT_EQ(m->min_map_qual, 0u);
    EXPECT_EQ(m->max_map_qual, 255u);

    // The boolean is accepted with a capital F, while the message table above shows that yes is
    // refused.
    f = make("OverclippingFilter,min_align_len=40,count_both_ends=False");
    ASSERT_TRUE(f);
    auto* o = static_cast<OverclippingFilter*>(f.get());
    EXPECT_EQ(o->min_align_len, 40);
    EXPECT_FALSE(o->count_both_ends);
    // A value that is not a number, or out of range, is refused: read as 0 it would turn the filter off.
    for (const char* bad : {"x", "", "5=6", "12abc", "99999999999"})
        EXPECT_NE(failure(std::string("OverclippingFilter,min_align_len=") + bad).find("min_align_len"),
                  std::string::npos)
            << bad;

    // The leading minus is taken off and kept as the exclude flag, so spec holds only the text to
    // compare. Just one is taken, which is why --RG:Z:a is reported as -RG:Z:a.
    f = make("ReadTagFilter,-NM:i:0");
    ASSERT_TRUE(f);
    auto* t = static_cast<ReadTagFilter*>(f.get());
    EXPECT_EQ(t->spec, "NM:i:0");
    EXPECT_TRUE(t->exclude);
}

// A read is dropped when fewer than 30 bases are aligned and enough ends are soft-clipped: both
// ends when count_both_ends is true, one end when it is false. 40S30M30S has exactly 30 aligned
// bases and stays; 41S29M30S goes under both settings; 71S29M goes only when one clipped end
// suffices. Outer hard clips do not hide the soft clips inside them.
TEST(ReadFilters, OverclippingCigars) {
    auto h = bamtest::makeHeader();
    struct Case {
        const char* cigar;
        bool keptBoth, keptEither;  // count_both_ends true / false, min_align_len 30
    } cases[] = {
        {"40S30M30S", true, true},  {"41S29M30S", false, false}, {"71S29M", true, false}, {"29M71S", true, false},
        {"100M", true, true},       {"5H41S29M30S2H", false, false}, {"2S1H68S29M1S", false, false},
        {"10S2I8M10S", false, false},  // insertions count as aligned bases of the query
    };
    // No options are given here, so the keptBoth column also pins the defaults: a minimum of 30
    // and both ends counted.
    auto both = make("OverclippingFilter");
    auto either = make("OverclippingFilter,count_both_ends=false");
    ASSERT_TRUE(both && either);
    for (const auto& c : cases) {
        auto ops = bamtest::parseCigar(c.cigar);
        // The sequence gets the query length of the CIGAR, so the two agree in the record.
        // 5H41S29M30S2H needs 41 + 29 + 30 = 100 bases, since hard clips use none.
        std::string seq(cigar_qlen(ops.data(), (int)ops.size()), 'A');
        auto rec = bamtest::makeRecord("r", 0, 0, 100, c.cigar, seq.c_str());
        BAMRead read(rec.get(), h.get(), 0);
        EXPECT_EQ(both->apply(&read) != nullptr, c.keptBoth) << c.cigar;
        EXPECT_EQ(either->apply(&read) != nullptr, c.keptEither) << c.cigar;
    }
}

TEST(ReadFilters, TagFilterNeedsItsOwnRecord) {
    auto h = bamtest::makeHeader();
    auto rec = bamtest::makeRecord("r", 0, 0, 100, "10M", "ACGTACGTAC");
    // sizeof counts the closing NUL as well, giving 5 bytes, because a Z tag is stored in BAM with
    // its terminator.
    const char grp[] = "grp1";
    ASSERT_EQ(bam_aux_push(rec.get(), "RG", 'Z', sizeof grp, grp), 0);
    BAMRead bam(rec.get(), h.get(), 0);
    Read plain(bam);  // the same fields, but no record of its own
    auto in = make("ReadTagFilter,RG:Z:grp1");
    auto out = make("ReadTagFilter,-RG:Z:grp1");
    ASSERT_TRUE(in && out);
    EXPECT_EQ(in->apply(&bam), &bam);
    // With no record to search, the tag counts as absent: the including filter drops the read and
    // the excluding one keeps it.
    EXPECT_EQ(in->apply(&plain), nullptr);
    EXPECT_EQ(out->apply(&bam), nullptr);
    EXPECT_EQ(out->apply(&plain), &plain);
    EXPECT_EQ(in->apply(nullptr), nullptr);
    // A longer specification than the printed field never matches, however the buffer is cut.
    auto longer = make("ReadTagFilter,RG:Z:grp1x");
    EXPECT_EQ(longer->apply(&bam), nullptr);
    // A shorter specification must fail as well, so the match covers the whole field and is not a
    // prefix test.
    auto prefix = make("ReadTagFilter,RG:Z:grp");
    EXPECT_EQ(prefix->apply(&bam), nullptr);
}

TEST(ReadFilters, UsageTexts) {
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {
        {"MapQualFilter", "MapQualFilter option:\n\n  --read_filter MapQualFilter,min_map_qual=INT,max_map_qual=INT\n\n"},
        {"ReadLengthFilter",
         "ReadLengthFilter option:\n\n  --read_filter ReadLengthFilter,min_read_len=INT,max_read_len=INT\n\n"},
        {"OverclippingFilter", "OverclippingFilter option:\n\n  --read_filter "
                               "OverclippingFilter,min_align_len=INT,count_both_ends=true/false\n\n"},
        {"ReadTagFilter", "ReadTagFilter option:\n\n  --read_filter ReadTagFilter,[-]TAG:TYPE:VALUE\n\n"},
    };
    for (const auto& c : cases) {
        ReadFilterBuilder* b = readFilterRegistry().find(c.name);
        // This check has to come before the capture starts. ASSERT_TRUE leaves the test when it
        // fails, and a capture left open would make the next CaptureStderr abort.
        ASSERT_TRUE(b) << c.name;
        EXPECT_EQ(b->isListed(), std::string(c.name) == "OverclippingFilter") << c.name;
        testing::internal::CaptureStderr();
        b->usage(c.name);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
    }
}

}  // namespace
