/*
 * Checks how IntervalList reads BED, Picard, VCF and plain region files, and how it pads, merges,
 * splits and exports what it has read. Tests write sample text into a temporary directory, load
 * it, and compare the result with values worked out by hand; the first test takes its expected
 * text from bedtools instead. The kKinds table is shared by several tests that pick entries by
 * position, so its order and interval counts are part of their expectations. Expected coordinates
 * are 0-based with an exclusive end, whatever convention the file format uses.
 */
#include "readdata/genome/IntervalList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// One file of each kind with the same intervals written as BED by hand.
struct KindCase {
    const char* fileName;
    const char* text;
    // The same intervals in file order, 0-based and half-open. bedtools gets this text rather than
    // the loader's output, so a conversion error in the loader shows up as a difference.
    const char* asBed;
    int kind;
};

// The texts carry the edge cases. In the VCF, POS 105 with the four-base REF ACGT gives [104,108),
// END=300 overrides the REF length and gives [199,300), and XEND=99 must not be taken for END, so
// chr2 position 11 stays [10,11). In the region list, chr2:8+10 means ten bases from position 8,
// which is [7,17). Other tests use the indexes 0 to 3, so new entries belong at the end.
const KindCase kKinds[] = {
    {"targets.bed",
     "track name=x\n# comment\nbrowser position chr1:1-100\n"
     "chr2\t100\t200\tt1\t0\t+\nchr1\t500\t600\tt2\t0\t-\nchr1\t50\t120\tt3\nchr1\t100\t150\n"
     "chr1\t150\t160\nchr10\t5\t6\nchr1\t1000\t1010\n\n",
     "chr2\t100\t200\nchr1\t500\t600\nchr1\t50\t120\nchr1\t100\t150\nchr1\t150\t160\nchr10\t5\t6\n"
     "chr1\t1000\t1010\n",
     IntervalList::KIND_BED},
    {"targets.interval_list",
     "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:50000\n"
     "chr1\t51\t120\t+\ta\nchr1\t101\t150\t+\tb\nchr2\t101\t200\t-\tc\nchr1\t1001\t1010\t+\td\n",
     "chr1\t50\t120\nchr1\t100\t150\nchr2\t100\t200\nchr1\t1000\t1010\n", IntervalList::KIND_PICARD},
    {"calls.vcf",
     "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n"
     "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
     "chr1\t100\t.\tA\tG\t50\tPASS\tDP=10\nchr1\t105\t.\tACGT\tA\t50\tPASS\t.\n"
     "chr1\t200\t.\tT\t<NON_REF>\t.\t.\tEND=300\nchr2\t10\trs1\tG\tC\t.\t.\tAC=1;END=12\n"
     "chr2\t11\t.\tG\tC\t.\t.\tXEND=99\n",
     "chr1\t99\t100\nchr1\t104\t108\nchr1\t199\t300\nchr2\t9\t12\nchr2\t10\t11\n", IntervalList::KIND_VCF},
    {"regions.list", "chr1:100-200\nchr2:5-10,chr2:8+10\n\nchr3:7\n",
     "chr1\t99\t200\nchr2\t4\t10\nchr2\t7\t17\nchr3\t6\t7\n", IntervalList::KIND_TEXT},
};

// Walks targets() in its own order and leaves out names and strands, so the text can be compared
// byte for byte with three-column bedtools output.
std::string asBed(const IntervalList& list) {
    std::string out;
    for (const auto& [name, targets] : list.targets())
        for (const auto& t : targets) out += name + "\t" + std::to_string(t.start) + "\t" + std::to_string(t.end) + "\n";
    return out;
}

// Loads text from a file of the given name; the list and stderr text.
bool loadText(const TempDir& dir, const std::string& name, const std::string& text, IntervalList& list,
              std::string* err = nullptr) {
    writeFile(dir.file(name), text);
    // GoogleTest allows one stderr capture at a time, so a caller must not have its own capture
    // open around this helper. The captured text is dropped when err is null.
    testing::internal::CaptureStderr();
    bool ok = list.load(dir.file(name).c_str());
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return ok;
}

}  // namespace

// Runs each kind through load, pad and mergeOverlaps and expects what slop, sort and merge make of
// the hand-written BED. With padding 3 the VCF intervals [99,100) and [104,108) grow to [96,103)
// and [101,111) and become [96,111). With padding 400 the chr1 intervals of the BED sample all
// join into [0,1410), which also covers clamping at 0.
TEST(IntervalList, EveryKindLoadsLikeBedtoolsMergeAfterPadding) {
    SKIP_WITHOUT_TOOL("bedtools");
    TempDir dir;
    // slop needs contig lengths. These lie far beyond the largest padded end, so bedtools clamps
    // at 0 but not at a contig end.
    writeFile(dir.file("genome"), "chr1\t1000000000\nchr10\t1000000000\nchr2\t1000000000\nchr3\t1000000000\n");
    for (const KindCase& k : kKinds) {
        writeFile(dir.file("equiv.bed"), k.asBed);
        for (int padding : {0, 3, 25, 400}) {
            // A fresh list for each padding, because pad and mergeOverlaps change the list in
            // place.
            IntervalList list;
            ASSERT_TRUE(loadText(dir, k.fileName, k.text, list)) << k.fileName;
            EXPECT_EQ(list.kind(), k.kind);
            list.pad(padding);
            list.mergeOverlaps();
            std::string want;
            // Byte order puts chr10 between chr1 and chr2, and the contig order of targets() has
            // to agree with that. The sort is also needed because bedtools merge expects input
            // sorted by position.
            std::string cmd = "bedtools slop -i '" + dir.file("equiv.bed") + "' -g '" + dir.file("genome") +
                              "' -b " + std::to_string(padding) +
                              " | LC_ALL=C sort -k1,1 -k2,2n | bedtools merge | cut -f1-3";
            ASSERT_EQ(runCommand(cmd, &want), 0);
            EXPECT_EQ(asBed(list), want) << k.fileName << " padding " << padding;
        }
    }
}

// Loading alone must neither sort nor merge: the first chr1 interval is the one at 500, although
// one at 50 follows it, and the touching pair [100,150) and [150,160) stays separate.
TEST(IntervalList, KeepsFileOrderNamesStrandsAndLengths) {
    TempDir dir;
    IntervalList bed;
    ASSERT_TRUE(loadText(dir, "t.bed", kKinds[0].text, bed));
    // One interval on chr2, five on chr1 and one on chr10; the track, comment, browser and blank
    // lines add nothing.
    EXPECT_EQ(bed.loadedCount(), 7u);
    EXPECT_EQ(bed.size(), 7u);
    const auto* chr1 = bed.get("chr1");
    ASSERT_NE(chr1, nullptr);
    ASSERT_EQ(chr1->size(), 5u);
    EXPECT_EQ((*chr1)[0].start, 500u);  // file order until merged
    EXPECT_EQ((*chr1)[0].name, "t2");
    EXPECT_EQ((*chr1)[0].strand, '-');
    // The t3 line ends after its name column, so the strand falls back to '+'.
    EXPECT_EQ((*chr1)[1].strand, '+');
    EXPECT_EQ((*chr1)[0].contig, Contig("chr1", 0, 5).name);  // canonical name
    EXPECT_EQ(bed.get("chrZ"), nullptr);
    RegionMap map;
    // The export keeps the file order too, so index 1 is again the interval [50,120).
    bed.toMap(map);
    ASSERT_EQ(map["chr1"].size(), 5u);
    EXPECT_EQ(map["chr1"][1].start, 50u);
    EXPECT_EQ(map["chr1"][1].end, 120u);

    IntervalList picard;
    ASSERT_TRUE(loadText(dir, "t.interval_list", kKinds[1].text, picard));
    EXPECT_EQ(picard.get("chr2")->front().name, "c");
    EXPECT_EQ(picard.get("chr2")->front().strand, '-');
    // Comes from the LN field of the @SQ header line, not from the intervals.
    EXPECT_EQ(picard.contigLengths().at("chr2"), 50000u);
}

TEST(IntervalList, BadLinesNameTheLineAndTheKind) {
    struct Case {
        const char* name;
        const char* text;
        // Holds one %s for the path, as does failure. Both are joined into a single format string,
        // so the sample texts must not contain any other percent sign.
        const char* line;  // expected "Invalid line ..." detail after the path
        const char* failure;
    };
    const Case cases[] = {
        {"a.bed", "chr1\t10\t20\nchr1\tx\t30\n", "Invalid line 2 of interval file %s: chr1\tx\t30\n",
         "Failed to load BED file %s\n"},
        {"b.bed", "track x\n#c\nchr1\t1\t2\nchr1\t5\n", "Invalid line 4 of interval file %s: chr1\t5\n",
         "Failed to load BED file %s\n"},
        {"c.bed", "chr1\t1\t2\tn\t0\tup\n", "Invalid line 1 of interval file %s: chr1\t1\t2\tn\t0\tup\n",
         "Failed to load BED file %s\n"},
        {"a.interval_list", "@HD\tVN:1.6\nchr1\t0\t10\t+\tx\n", "Invalid line 2 of interval file %s: chr1\t0\t10\t+\tx\n",
         "Failed to load Picard style interval list %s\n"},
        {"b.interval_list", "@SQ\tSN:chr1\tLN:10\nchr1\t1\t10\t*\tx\n",
         "Invalid line 2 of interval file %s: chr1\t1\t10\t*\tx\n", "Failed to load Picard style interval list %s\n"},
        {"c.interval_list", "@SQ\tSN:chr1\tLN:abc\n", "Invalid line 1 of interval file %s: @SQ\tSN:chr1\tLN:abc\n",
         "Failed to load Picard style interval list %s\n"},
        {"a.vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\nchr1\tabc\t.\tA\tG\n",
         "Invalid line 3 of interval file %s: chr1\tabc\t.\tA\tG\n", "Failed to load VCF file %s as interval list\n"},
        {"b.vcf", "##fileformat=VCFv4.2\nchr1\t5\t.\tA\t<NON_REF>\t.\t.\tEND=x\n",
         "Invalid line 2 of interval file %s: chr1\t5\t.\tA\t<NON_REF>\t.\t.\tEND=x\n",
         "Failed to load VCF file %s as interval list\n"},
        {"a.list", "chr1:1-10\n\nchr1:0-5\n", "Invalid line 3 of interval file %s: chr1:0-5\n",
         "Failed to load intervals from file %s\n"},
        {"b.list", "chr1\t7\n", "Invalid line 1 of interval file %s: chr1\t7\n", "Failed to load intervals from file %s\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        IntervalList list;
        std::string err;
        EXPECT_FALSE(loadText(dir, c.name, c.text, list, &err)) << c.name;
        std::string path = dir.file(c.name);
        char want[1024];
        std::string fmt = std::string(c.line) + c.failure;
        // The path is passed twice, once for each of the two joined messages.
        snprintf(want, sizeof want, fmt.c_str(), path.c_str(), path.c_str());
        EXPECT_EQ(err, want) << c.name;
        EXPECT_TRUE(list.empty()) << c.name;  // nothing of a failed file is kept
        EXPECT_EQ(list.kind(), 0);
    }
    IntervalList list;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(list.load(dir.file("missing.bed").c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open file " + dir.file("missing.bed") + ": No such file or directory\n");
    testing::internal::CaptureStderr();
    // Unlike a failed file load, a failed string list keeps the regions before the bad one, so
    // chr1:5-10 remains and the size is 1.
    EXPECT_FALSE(list.addIntervalStrings("chr1:5-10,chr1:x"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr1:x\n");
    EXPECT_EQ(list.size(), 1u);
}

// Covers the in-place edits where coordinates shrink to nothing, cross over or reach the limits of
// 32 bits.
TEST(IntervalList, PadMergeFixAndSplit) {
    IntervalList list;
    ASSERT_TRUE(list.addIntervalStrings("chr1:11-20,chr1:31-40,chr1:3-4,chr2,chr2:1-1"));
    // chr1:11-20 is [10,20) and becomes [11,19) here, then [5,25) after the next pad. The interval
    // that vanishes must be gone before that second pad, otherwise it would grow back to start at
    // 0 and the merged start would not be 5.
    list.pad(-1);  // narrowing: chr1:3-4 ([2,4)) vanishes, the one-base chr2 interval turns inverted
    list.pad(6);
    list.mergeOverlaps();
    ASSERT_EQ(list.get("chr1")->size(), 1u);
    EXPECT_EQ(list.get("chr1")->at(0).start, 5u);  // [11,19)+6 and [31,39)+6 touch at 25
    EXPECT_EQ(list.get("chr1")->at(0).end, 45u);
    ASSERT_EQ(list.get("chr2")->size(), 1u);  // whole contig clamps at both ends
    EXPECT_EQ(list.get("chr2")->at(0).start, 0u);
    // Narrowing leaves the end at 0xfffffffe, and adding 6 would wrap around to 4 without the
    // clamp.
    EXPECT_EQ(list.get("chr2")->at(0).end, 0xffffffffu);

    TempDir dir;
    IntervalList bed;
    ASSERT_TRUE(loadText(dir, "t.bed", "chr1\t100\t50\tinv\nchr1\t0\t35\tt\nchr1\t200\t219\tshort\nchr1\t300\t301\tone\n", bed));
    // The inverted line loads without error and is collapsed here to its midpoint, (100 + 50) / 2
    // = 75. This runs before splitLong, so splitting sees no interval whose end lies before its
    // start.
    bed.fixInverted();
    bed.splitLong(10);
    const auto& t = *bed.get("chr1");
    // One emptied interval, three pieces of t, then short and one, which are left whole.
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[0].start, 75u);
    EXPECT_EQ(t[0].end, 75u);
    // 35 bases at length 10 give 35 / 10 = 3 pieces, with cuts at 35 * 1 / 3 = 11 and 35 * 2 / 3 =
    // 23. The remainder is spread over the pieces instead of forming a short last one.
    const uint32_t pieces[][2] = {{0, 11}, {11, 23}, {23, 35}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(t[1 + i].start, pieces[i][0]);
        EXPECT_EQ(t[1 + i].end, pieces[i][1]);
        EXPECT_EQ(t[1 + i].name, "t_" + std::to_string(i + 1));
    }
    EXPECT_EQ(t[4].name, "short");  // 19 bases: shorter than twice 10
    bed.mergeOverlaps();            // the emptied inverted interval goes
    EXPECT_EQ(bed.get("chr1")->front().start, 0u);
    // The three touching pieces join again into [0,35), next to [200,219) and [300,301).
    EXPECT_EQ(bed.size(), 3u);
}

// getTargetMap succeeds only while everything in the list came from BED or Picard input; a list
// that has loaded nothing is refused as well.
TEST(IntervalList, TargetMapOnlyForBedAndPicard) {
    TempDir dir;
    std::map<std::string, std::vector<IntervalList::Target>> map;
    IntervalList none;
    EXPECT_FALSE(none.getTargetMap(map));

    IntervalList bed;
    ASSERT_TRUE(loadText(dir, "t.bed", kKinds[0].text, bed));
    // A second load adds to the list. chr1 then holds five BED intervals followed by three Picard
    // ones, and the contigs are chr1, chr2 and chr10.
    ASSERT_TRUE(loadText(dir, "t.interval_list", kKinds[1].text, bed));
    ASSERT_TRUE(bed.getTargetMap(map));
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map["chr1"].size(), 8u);
    EXPECT_EQ(map["chr1"][1].name, "t3");

    IntervalList headersOnly;
    ASSERT_TRUE(loadText(dir, "h.bed", "track x\n#only\n", headersOnly));
    std::map<std::string, std::vector<IntervalList::Target>> empty;
    // A file with headers alone still counts as loaded BED, so the call succeeds with an empty
    // map, unlike the list above that never loaded anything.
    EXPECT_TRUE(headersOnly.getTargetMap(empty));
    EXPECT_TRUE(empty.empty());

    for (int i : {2, 3}) {
        IntervalList other;
        ASSERT_TRUE(loadText(dir, kKinds[i].fileName, kKinds[i].text, other));
        std::map<std::string, std::vector<IntervalList::Target>> m;
        EXPECT_FALSE(other.getTargetMap(m));
        EXPECT_TRUE(m.empty());
    }
    // Adding a single region string is enough to make the formerly accepted list fail.
    ASSERT_TRUE(bed.addIntervalStrings("chr5:1-5"));
    std::map<std::string, std::vector<IntervalList::Target>> mixed;
    EXPECT_FALSE(bed.getTargetMap(mixed));
}

// The result is 1 when each contig length declared in the file agrees with the reference, 0 when a
// declared contig is absent from the reference, and -1 when a length differs. Extra reference
// contigs such as chr3 do no harm.
TEST(IntervalList, MatchContigsAgainstTheReference) {
    TempDir dir;
    IntervalList list;
    ASSERT_TRUE(loadText(dir, "t.interval_list", kKinds[1].text, list));  // chr1 100000, chr2 50000
    std::vector<Contig> ref = {Contig("chr1", 0, 100000), Contig("chr2", 0, 50000), Contig("chr3", 0, 7)};
    EXPECT_EQ(list.matchContigs(ref), 1);
    std::vector<Contig> onlyOne = {Contig("chr1", 0, 100000)};
    EXPECT_EQ(list.matchContigs(onlyOne), 0);
    std::vector<Contig> wrong = {Contig("chr1", 0, 99999), Contig("chr2", 0, 50001)};
    testing::internal::CaptureStderr();
    EXPECT_EQ(list.matchContigs(wrong), -1);
    // Both contigs are reported, so the check must not stop at the first mismatch.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Contig chr1 from the interval list has an unexpected size 100000 != 99999\n"
              "Contig chr2 from the interval list has an unexpected size 50000 != 50001\n");
    IntervalList vcf;
    ASSERT_TRUE(loadText(dir, "c.vcf", kKinds[2].text, vcf));
    EXPECT_EQ(vcf.contigLengths().at("chr1"), 100000u);
    testing::internal::CaptureStderr();
    // The VCF header declares a length for chr1 only, and that one mismatch is enough for -1.
    EXPECT_EQ(vcf.matchContigs(wrong), -1);
    testing::internal::GetCapturedStderr();
}

TEST(IntervalList, CompressedVcf) {
    SKIP_WITHOUT_TOOL("bgzip");
    TempDir dir;
    writeFile(dir.file("c.vcf"), kKinds[2].text);
    // bgzip replaces c.vcf with c.vcf.gz, so only the compressed file is left to load.
    ASSERT_EQ(runCommand("bgzip '" + dir.file("c.vcf") + "'"), 0);
    IntervalList list;
    ASSERT_TRUE(list.load(dir.file("c.vcf.gz").c_str()));
    EXPECT_EQ(list.kind(), IntervalList::KIND_VCF);
    EXPECT_EQ(asBed(list), "chr1\t99\t100\nchr1\t104\t108\nchr1\t199\t300\nchr2\t9\t12\nchr2\t10\t11\n");
}
