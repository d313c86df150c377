/*
 * Exercises VCFHeader by feeding it header text through an in-memory handle, or by building it
 * call by call, and comparing both the parsed fields and the exact bytes written back. Two helpers
 * carry this: readText() parses a string and hands back the unread tail, and written() serialises
 * the header to a string. State carries over between steps inside a test, since one header object
 * is read, written, edited and searched in turn, so reordering statements changes the expected
 * values. The last test passes a built header to the external bcftools program.
 */
#include "readdata/variant/VCFHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/io/MemoryIOHandle.h"
#include "support/TestSupport.h"

namespace {

// Takes a non-const reference because write() reorders entries inside the header. The check is
// EXPECT_TRUE, as the ASSERT_ macros of GoogleTest can't be used in a function that returns a
// value.
std::string written(VCFHeader& h) {
    MallocIOHandle out;
    EXPECT_TRUE(h.write(&out));
    return out.str();
}

// Reads a header from text; *rest gets what follows it.
bool readText(VCFHeader& h, const std::string& text, std::string* rest = nullptr) {
    MemoryIOHandle in(text);
    bool ok = h.read(&in);
    // tell() marks where the reader stopped, so the tail shows exactly how much input was
    // consumed, on failed reads too.
    if (rest) *rest = text.substr((size_t)in.tell());
    return ok;
}

// Holds the eight fixed columns without a line end, so that each test can append FORMAT, sample
// names or just a newline.
const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";

TEST(VCFHeader, ReadsAndWritesBack) {
    // The input mixes line endings, repeated IDs, an ID that isn't the first attribute, an entry
    // with no ID, trailing tabs and a single-# comment. The line after the 5000-character one
    // shows that parsing picks up at the right place afterwards.
    const std::string text = std::string("##fileformat=VCFv4.1\r\n") +
                             "##INFO=<ID=x,a=1,b=2>\n"
                             "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, total\">\n"
                             "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Second\">\n"
                             "##FILTER=<ID=q10,Description=\"low\">\n"
                             "##FILTER=<ID=LowQual,Description=\"lower\">\n"
                             "##contig=<length=100,ID=chr1>\n"
                             "##ALT=<Description=\"no id\">\n"
                             "##source=me\r\n"
                             "##plain line without equals\t\t\n"
                             "# a comment\n"
                             "##" + std::string(5000, 'z') + "\n"
                             "##after=long\n" +
                             kColumns + "\tFORMAT\tS1\tS 2\r\n"
                             "chr1\t1\t.\tA\t.\t.\t.\t.\tGT\t0/0\t0/0\n";
    VCFHeader h;
    std::string rest;
    ASSERT_TRUE(readText(h, text, &rest));
    EXPECT_EQ(rest.substr(0, 5), "chr1\t");
    // Names are split at tabs only, so "S 2" keeps its space, while the trailing \r is dropped.
    EXPECT_EQ(h.samples, (std::vector<std::string>{"S1", "S 2"}));
    // A meta line longer than the read buffer is kept whole.
    EXPECT_EQ(h.lines,
              (std::vector<std::string>{"source=me", "plain line without equals", std::string(5000, 'z'), "after=long"}));
    ASSERT_EQ(h.sections["INFO"].size(), 3u);
    EXPECT_EQ(h.sections["contig"][0].id, "chr1");

    // A quoted description keeps its commas.
    const char *number, *type, *desc;
    // With two DP entries present, the lookup gives the first one.
    ASSERT_TRUE(h.getInfoDef("DP", &number, &type, &desc));
    EXPECT_STREQ(number, "1");
    EXPECT_STREQ(type, "Integer");
    EXPECT_STREQ(desc, "\"Depth, total\"");
    EXPECT_FALSE(h.getFormatDef("DP", &number, &type, &desc));
    // A failed lookup clears the output pointers; number still pointed at "1" from the call
    // before.
    EXPECT_EQ(number, nullptr);

    // The output is normalised: the version becomes 4.2, ID moves to the front, and sections come
    // in byte order, so "contig" follows the uppercase names. INFO is sorted by ID with the two
    // DPs keeping their relative order, whereas FILTER keeps input order, with q10 ahead of
    // LowQual.
    EXPECT_EQ(written(h),
              "##fileformat=VCFv4.2\n"
              "##ALT=<ID=,Description=\"no id\">\n"
              "##FILTER=<ID=q10,Description=\"low\">\n"
              "##FILTER=<ID=LowQual,Description=\"lower\">\n"
              "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, total\">\n"
              "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Second\">\n"
              "##INFO=<ID=x,a=1,b=2>\n"
              "##contig=<ID=chr1,length=100>\n"
              "##source=me\n"
              "##plain line without equals\n"
              "##" + std::string(5000, 'z') + "\n"
              "##after=long\n" +
                  std::string(kColumns) + "\tFORMAT\tS1\tS 2\n");

    // addInfo replaces the first DP only; removeInfo removes both.
    h.addInfo("DP", "1", "Integer", "\"new\"");
    // Index 0 is the first DP only because the write above sorted INFO; in the input, x came
    // first.
    EXPECT_EQ(h.sections["INFO"][0].attributes.back(), "Description=\"new\"");
    EXPECT_EQ(h.sections["INFO"][1].attributes.back(), "Description=\"Second\"");
    h.removeInfo("DP");
    h.removeInfo("x");
    // Removing the last entry drops the section itself. count() is used because indexing with []
    // would create the section again.
    EXPECT_EQ(h.sections.count("INFO"), 0u);
    h.removeItem("nothing", nullptr);
}

TEST(VCFHeader, ReadResults) {
    // One header is reused for all the reads below, so these checks also show that a read replaces
    // earlier content: "a=1" from the first read doesn't turn up again in later results.
    VCFHeader h;
    // Sites-only files are valid: no samples, handle at the first data line.
    std::string rest;
    EXPECT_TRUE(readText(h, std::string("##fileformat=VCFv4.2\n##a=1\n") + kColumns + "\nc\t1\t.\tA\t.\t.\t.\t.\n",
                         &rest));
    EXPECT_TRUE(h.samples.empty());
    EXPECT_EQ(rest, "c\t1\t.\tA\t.\t.\t.\t.\n");
    // A FORMAT column with no names after it is valid and means zero samples.
    EXPECT_TRUE(readText(h, std::string("##fileformat=VCFv4.2\n") + kColumns + "\tFORMAT\n"));
    EXPECT_TRUE(h.samples.empty());
    // No fileformat line: read completely, but false.
    EXPECT_FALSE(readText(h, std::string("##a=1\n") + kColumns + "\tFORMAT\tS\n"));
    EXPECT_EQ(h.samples, std::vector<std::string>{"S"});
    EXPECT_EQ(h.lines, std::vector<std::string>{"a=1"});
    // No column header before the data: false, positioned at the data line, meta lines kept.
    EXPECT_FALSE(readText(h, "##fileformat=VCFv4.2\n##b=2\nc\t1\t.\tA\t.\t.\t.\t.\n", &rest));
    EXPECT_EQ(rest, "c\t1\t.\tA\t.\t.\t.\t.\n");
    EXPECT_EQ(h.lines, std::vector<std::string>{"b=2"});
    // Empty input, a header cut short.
    EXPECT_FALSE(readText(h, ""));
    EXPECT_FALSE(readText(h, "##fileformat=VCFv4.2\n##x=1\n"));
    // Sample names of any length.
    std::string longName(10000, 's');
    EXPECT_TRUE(readText(h, std::string("##fileformat=VCFv4.2\n") + kColumns + "\tFORMAT\ta\t" + longName + "\tb\n"));
    EXPECT_EQ(h.samples, (std::vector<std::string>{"a", longName, "b"}));
}

TEST(VCFHeader, BuildingAndLookups) {
    VCFHeader h;
    h.addInfo("DP", "1", "Integer", "\"d\"");
    h.addInfo("AF", "A", "Float", "\"f\"");
    h.addInfo("AC", "A", "Integer", "\"c\"");
    // Attributes are passed as key, value pairs ended by a null pointer.
    h.addItem("FILTER", "z", "Description", "\"last\"", (const char*)nullptr);
    // A key with no value before the terminator is left out, so "Dangling" doesn't appear in the
    // written text.
    h.addItem("FILTER", "a", "Description", "\"first\"", "Dangling", (const char*)nullptr);
    h.addStandardFormat("PL");
    h.addStandardFormat("GT");
    // An ID with no standard definition adds nothing; only GT and PL are written.
    h.addStandardFormat("XX");
    h.addKeyValue("ab", "1");
    h.addKeyValue("abc", "2");
    h.addKeyValue("ab", "3");
    h.addSample("S1");
    std::vector<Contig> contigs{Contig("chrA", 0, 1000), Contig("chrB", 0, 20)};
    h.setContigs(contigs, "GRCh38");
    const std::string text = written(h);
    EXPECT_EQ(text,
              "##fileformat=VCFv4.2\n"
              "##FILTER=<ID=z,Description=\"last\">\n"
              "##FILTER=<ID=a,Description=\"first\">\n"
              "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
              "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"The phred-scaled genotype likelihoods rounded to "
              "the closest integer\">\n"
              "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"c\">\n"
              "##INFO=<ID=AF,Number=A,Type=Float,Description=\"f\">\n"
              "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n"
              "##contig=<ID=chrA,length=1000,assembly=GRCh38>\n"
              "##contig=<ID=chrB,length=20,assembly=GRCh38>\n"
              "##ab=1\n##abc=2\n##ab=3\n" +
                  std::string(kColumns) + "\tFORMAT\tS1\n");
    // Written order is kept in the header.
    EXPECT_EQ(h.sections["INFO"][0].id, "AC");

    // The cursor is the index at which the search starts, and a hit moves it just past the match.
    // Over ab=1, abc=2, ab=3 it finds entries 0 and 2, then nothing. "abc" is skipped because the
    // whole key must match.
    size_t cursor = 0;
    EXPECT_STREQ(h.findKeyValue("ab", cursor), "1");
    EXPECT_STREQ(h.findKeyValue("ab", cursor), "3");
    EXPECT_EQ(h.findKeyValue("ab", cursor), nullptr);
    cursor = 0;
    // A null key matches any line and returns it whole, not just the value.
    EXPECT_STREQ(h.findKeyValue(nullptr, cursor), "ab=1");
    EXPECT_EQ(cursor, 1u);
    cursor = 0;
    EXPECT_EQ(h.findItem("FILTER", "a", cursor)->attributes[0], "Description=\"first\"");
    EXPECT_EQ(cursor, 2u);
    // The cursor is already 2, past both filters, so even a null ID, which matches anything, finds
    // nothing.
    EXPECT_EQ(h.findItem("FILTER", nullptr, cursor), nullptr);
    cursor = 0;
    EXPECT_EQ(h.findItem("nothing", nullptr, cursor), nullptr);
    h.removeKeyValue("ab");
    EXPECT_EQ(h.lines, std::vector<std::string>{"abc=2"});

    // setContigs refills and trims; getContigsByAssembly inherits assemblies.
    h.setContigs({Contig("chrC", 0, 5)}, nullptr);
    EXPECT_EQ(h.sections["contig"].size(), 1u);
    // The reused entry loses its old length and assembly, and a null assembly writes no such
    // attribute.
    EXPECT_EQ(h.sections["contig"][0].attributes, std::vector<std::string>{"length=5"});
    VCFHeader g;
    ASSERT_TRUE(readText(g, std::string("##fileformat=VCFv4.2\n"
                                        "##contig=<ID=u1>\n"
                                        "##contig=<ID=h1,length=10,assembly=hg>\n"
                                        "##contig=<ID=h2,length=20>\n"
                                        "##contig=<ID=b1,assembly=b37,length=30>\n") +
                               kColumns + "\n"));
    auto groups = g.getContigsByAssembly();
    ASSERT_EQ(groups.size(), 3u);
    ASSERT_EQ(groups[""].size(), 1u);
    EXPECT_STREQ(groups[""][0].name, "u1");
    // A contig without a length gets the largest uint32_t value, not 0. u1 lands under the empty
    // key because no assembly was named before it.
    EXPECT_EQ(groups[""][0].length, (uint32_t)-1);
    ASSERT_EQ(groups["hg"].size(), 2u);
    // h2 names no assembly and takes "hg" from h1, the entry before it.
    EXPECT_STREQ(groups["hg"][1].name, "h2");
    EXPECT_EQ(groups["hg"][1].length, 20u);
    EXPECT_EQ(groups["b37"][0].length, 30u);
}

TEST(VCFHeader, MergeAndUniquify) {
    VCFHeader a, b;
    a.addSample("S1");
    a.addKeyValue("k", "1");
    a.setContigs({Contig("c1", 0, 10)}, nullptr);
    a.addInfo("DP", "1", "Integer", "\"mine\"");
    b.addSample("S1");
    b.addSample("S2");
    b.addKeyValue("k", "1");
    b.addKeyValue("k", "2");
    b.setContigs({Contig("c1", 0, 10)}, nullptr);
    b.addInfo("DP", "1", "Integer", "\"theirs\"");
    b.addInfo("AC", "A", "Integer", "\"ac\"");
    std::vector<int> map;
    ASSERT_TRUE(a.merge(b, map));
    // map[i] is the index in a of b's sample i. Samples are appended even when the name exists, so
    // b's S1 becomes index 1 beside a's own S1 at 0.
    EXPECT_EQ(map, (std::vector<int>{1, 2}));
    EXPECT_EQ(a.samples, (std::vector<std::string>{"S1", "S1", "S2"}));
    // Only identical lines are merged: k=1 isn't repeated, but k=2 is added although the key is
    // the same.
    EXPECT_EQ(a.lines, (std::vector<std::string>{"k=1", "k=2"}));
    ASSERT_EQ(a.sections["INFO"].size(), 2u);
    // On an ID clash the receiving header's definition wins.
    EXPECT_EQ(a.sections["INFO"][0].attributes[2], "Description=\"mine\"");
    EXPECT_TRUE(a.uniquifySamples());
    // Renaming keeps positions, so the indices in map stay valid.
    EXPECT_EQ(a.samples, (std::vector<std::string>{"S1", "S1:1", "S2"}));

    VCFHeader c;
    c.setContigs({Contig("c2", 0, 10)}, nullptr);
    // Headers with differing contig lists, here c1 against c2, can't be merged.
    EXPECT_FALSE(a.merge(c, map));

    // The first holder of a name keeps it, and later ones get the lowest free suffix. In A, A:1,
    // A, A:2 the third sample finds :1 and :2 taken and becomes A:3. The return value tells
    // whether a name was repeated.
    struct Case {
        std::vector<std::string> in, out;
        bool repeated;
    } cases[] = {
        {{}, {}, false},
        {{"A", "B"}, {"A", "B"}, false},
        {{"A", "A", "A"}, {"A", "A:1", "A:2"}, true},
        {{"A", "A", "A:1"}, {"A", "A:2", "A:1"}, true},  // a new name never repeats a later sample's name
        {{"A", "A:1", "A", "A:2"}, {"A", "A:1", "A:3", "A:2"}, true},
        {{"A:1", "A", "A"}, {"A:1", "A", "A:2"}, true},
        {{"A:1", "A", "A", "A"}, {"A:1", "A", "A:2", "A:3"}, true},
    };
    for (const Case& k : cases) {
        VCFHeader h;
        h.samples = k.in;
        EXPECT_EQ(h.uniquifySamples(), k.repeated);
        EXPECT_EQ(h.samples, k.out);
    }
}

// The header as written must be accepted by bcftools.
TEST(VCFHeader, WrittenHeaderPassesBcftools) {
    SKIP_WITHOUT_TOOL("bcftools");
    testsupport::TempDir dir;
    VCFHeader h;
    h.addInfo("DP", "1", "Integer", "\"Depth\"");
    // Declares each FORMAT key that the record below uses, since bcftools warns about undeclared
    // ones.
    for (const char* f : {"GT", "AD", "DP", "GQ", "PL"}) h.addStandardFormat(f);
    h.setContigs({Contig("chr1", 0, 1000)}, nullptr);
    h.addKeyValue("source", "test");
    h.addSample("S1");
    std::string text = written(h) + "chr1\t10\t.\tA\tG\t30.00\tPASS\tDP=4\tGT:AD:DP:GQ:PL\t0/1:2,2:4:30:30,0,40\n";
    testsupport::writeFile(dir.file("h.vcf"), text);
    std::string out;
    // -H leaves out the header, and 2>&1 puts error output into the same string, so even a warning
    // about the header breaks the comparison below.
    ASSERT_EQ(testsupport::runCommand("bcftools view -H " + dir.file("h.vcf") + " 2>&1", &out), 0);
    // bcftools prints the quality 30.00 as 30; the rest of the record comes back unchanged.
    EXPECT_EQ(out, "chr1\t10\t.\tA\tG\t30\tPASS\tDP=4\tGT:AD:DP:GQ:PL\t0/1:2,2:4:30:30,0,40\n");
}

}  // namespace
