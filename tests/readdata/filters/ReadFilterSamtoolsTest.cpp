// Keep/drop decisions of the selecting filters against the same selection made by samtools view on the
// committed fixture (tests/data/filters, made by make_reads.py).
#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "readdata/filters/ReadFilterTestUtil.h"

namespace {

using filtertest::fixtureBam;

// Returns one name per selected record in file order, so a name shared by several records appears
// several times. Arguments starting with "|" go after the file name, where the shell takes them as
// a further pipe stage.
std::vector<std::string> samtoolsNames(const std::string& args) {
    std::string out;
    // samtools filter expressions cannot look at array fields; those cases filter the text instead ("|...").
    std::string cmd = args.rfind("|", 0) == 0 ? "samtools view " + fixtureBam() + " " + args + " | cut -f1"
                                              : "samtools view " + args + " " + fixtureBam() + " | cut -f1";
    EXPECT_EQ(testsupport::runCommand(cmd, &out), 0) << cmd;
    return filtertest::lines(out);
}

TEST(ReadFilterSamtools, SelectionsMatch) {
    SKIP_WITHOUT_TOOL("samtools");
    struct Case {
        const char* filter;
        // A few rows are easy to misread. A later ReadFlagFilter value without a mask reuses the
        // one before it: 0x410:0x10,0x400 accepts flags whose 0x410 bits equal 0x10 or 0x400.
        // DUP+secondary is 0x400 + 0x100 = 0x500. With drop=all, a pass list keeps reads having at
        // least one listed bit (0x2 + 0x10 = 0x12). Float tags compare as text with six decimals,
        // so 1.500000 matches and 1.5 keeps nothing.
        const char* samtools;
    } cases[] = {
        {"MapQualFilter", ""},
        {"MapQualFilter,min_map_qual=20", "-q 20"},
        {"MapQualFilter,max_map_qual=59,min_map_qual=0x14", "-e 'mapq>=20 && mapq<=59'"},
        {"MapQualFilter,min_map_qual=255", "-e 'mapq==255'"},
        {"ReadLengthFilter,min_read_len=30,max_read_len=100", "-e 'length(seq)>=30 && length(seq)<=100'"},
        {"ReadLengthFilter,max_read_len=23", "-e 'length(seq)<=23'"},
        {"ReadFlagFilter,0x2:0x2", "-f 2"},
        {"ReadFlagFilter,12:0", "-F 12"},
        {"ReadFlagFilter,0x900:0", "-F 0x900"},
        {"ReadFlagFilter,PAIRED+read1:paired+READ1,PAIRED", "-e '(flag & 0x41) == 0x41 || (flag & 0x41) == 1'"},
        {"ReadFlagFilter,0x410:0x10,0x400", "-e '(flag & 0x410) == 0x10 || (flag & 0x410) == 0x400'"},
        {"AlgoFlagFilterModifier", ""},
        {"AlgoFlagFilterModifier,drop=DUP+secondary", "-F 0x500"},
        {"AlgoFlagFilterModifier,drop=all,pass=PROPER_PAIR+REVERSE", "--rf 0x12"},
        {"AlgoFlagFilterModifier,drop=UNMAP+DUP,pass=DUP", "-F 4"},
        {"AlgoFlagFilterModifier,pass=all,drop=0x400", "-F 0x400"},
        {"AlgoFlagFilterModifier,drop=all", "-e 0"},
        {"OverclippingFilter,count_both_ends=false", "-e '!(length(seq)-sclen < 30 && sclen > 0)'"},
        {"OverclippingFilter,count_both_ends=FALSE,min_align_len=60", "-e '!(length(seq)-sclen < 60 && sclen > 0)'"},
        {"ReadTagFilter,RG:Z:grp1", "-e '[RG]==\"grp1\"'"},
        {"ReadTagFilter,-RG:Z:grp1", "-e '!([RG]==\"grp1\")'"},
        {"ReadTagFilter,+RG:Z:", "-e 'exists([RG])'"},
        {"ReadTagFilter,XS:i:", "-e 'exists([XS])'"},
        {"ReadTagFilter,NM:i:0", "-e '[NM]==0'"},
        {"ReadTagFilter,-NM:i:3", "-e '!([NM]==3)'"},
        {"ReadTagFilter,NM:C:0", "-e 0"},
        {"ReadTagFilter,XF:f:1.500000", "-e '[XF]==1.5'"},
        {"ReadTagFilter,XF:f:1.5", "-e 0"},
        {"ReadTagFilter,XA:A:x", "-e '[XA]==\"x\"'"},
        {"ReadTagFilter,ZB:B:", "| grep -P '\\tZB:B:'"},
    };
    for (const auto& c : cases) {
        // Valid filter text must also print nothing, hence the check that err is empty.
        std::string err;
        auto f = filtertest::make(c.filter, &err);
        ASSERT_TRUE(f) << c.filter << ": " << err;
        EXPECT_EQ(err, "") << c.filter;
        auto ours = filtertest::kept(*f);
        // Compares whole name lists, so count and order must agree as well as the set of names.
        EXPECT_EQ(ours, samtoolsNames(c.samtools)) << c.filter;
        // A clone decides the same.
        std::unique_ptr<ReadFilter> clone(f->clone(nullptr));
        EXPECT_EQ(filtertest::kept(*clone), ours) << c.filter;
    }
}

// The fixture itself spreads over the cases, so that no comparison above passes for lack of reads.
TEST(ReadFilterSamtools, FixtureCoversTheCases) {
    SKIP_WITHOUT_TOOL("samtools");
    // The grp10 reads matter for the RG:Z:grp1 rows: a filter comparing only the start of the
    // value would keep them and differ from samtools. Asking for both -f 2 and -F 2 ensures that
    // neither outcome is empty.
    for (const char* args : {"-f 2", "-F 2", "-f 0x400", "-f 0x100", "-f 4", "-e 'sclen>0'", "-e 'exists([XS])'",
                             "-e '[RG]==\"grp10\"'", "-e 'mapq==255'", "-e 'mapq==0'"})
        EXPECT_GE(samtoolsNames(args).size(), 2u) << args;
}

}  // namespace
