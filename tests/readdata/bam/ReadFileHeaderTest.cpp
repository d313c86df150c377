/*
 * Checks how BAM headers are parsed from text and from binary, encoded back, merged across inputs
 * and turned into an output header. Most tests build SAM header text, turn it into a bam_header_t
 * with fromText, and either compare its encoding or pass several texts through merge to get a
 * ReadFileHeader. From there the merged fields, the lookups and the text made by buildOutputHeader
 * from a BamHeaderSpec are compared with literal expectations. Tests that use samtools or the
 * shared SAM files start with a skip macro. Messages on stderr are part of what is checked, so
 * captures have to be opened and read in pairs.
 */
#include "readdata/bam/ReadFileHeader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/io/MemoryIOHandle.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Lets unique_ptr release a header through bam_header_destroy, also when a failed ASSERT returns
// early or a later call throws.
struct HeaderDeleter {
    void operator()(bam_header_t* h) const { bam_header_destroy(h); }
};
using HeaderPtr = std::unique_ptr<bam_header_t, HeaderDeleter>;

// The length is passed along with the pointer, so NUL bytes inside the text reach the parser; the
// padding test depends on that.
HeaderPtr fromText(const std::string& text) { return HeaderPtr(bam_header_from_text(text.data(), text.size())); }

// Takes l_text bytes instead of stopping at the first NUL, so a wrong stored length or stray
// padding makes a comparison fail.
std::string headerText(const bam_header_t* h) { return std::string(h->text, h->l_text); }

// The three lengths differ, so a contig paired with the wrong length shows up. The text ends in a
// newline, which lets tests append further header lines directly.
const char kSq[] = "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:2000\n@SQ\tSN:chr3\tLN:3000\n";

// Merges header texts given as inputs "in0.bam", "in1.bam"...
ReadFileHeader merge(const std::vector<std::string>& texts, const std::vector<ReadGroupModifier*>& mods = {}) {
    // Owns the parsed headers until the constructor has run. They are destroyed when merge
    // returns, so whatever the tests read from the result must not point into them.
    std::vector<HeaderPtr> owned;
    std::vector<const bam_header_t*> hs;
    std::vector<std::string> paths;
    for (size_t i = 0; i < texts.size(); ++i) {
        owned.push_back(fromText(texts[i]));
        // The raw pointer stays valid while owned grows, because moving a unique_ptr does not move
        // the header it points to.
        hs.push_back(owned.back().get());
        // No file of this name is created here; the path serves as the label that tests look for
        // in messages, such as in1.bam for the second text.
        paths.push_back("in" + std::to_string(i) + ".bam");
    }
    return ReadFileHeader(paths, hs, mods);
}

TEST(BamHeaderEncoding, MatchesSamtoolsBothWays) {
    SKIP_WITHOUT_TOOL("samtools");
    TempDir dir;
    std::string text = std::string("@HD\tVN:1.6\tSO:coordinate\n") + kSq +
                       "@RG\tID:g1\tSM:s1\tPL:ILLUMINA\n@PG\tID:bwa\tPN:bwa\tCL:bwa mem ref.fa\n@CO\tfree text\n";
    writeFile(dir.file("in.sam"), text + "r1\t0\tchr2\t5\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g1\n");
    // Without --no-PG samtools would add a @PG line of its own, and the text comparison below
    // would fail.
    ASSERT_EQ(0, runCommand("samtools view --no-PG -b -o " + dir.file("in.bam") + " " + dir.file("in.sam")));
    std::string raw;
    // BGZF is a series of gzip members, so plain gzip yields the raw BAM stream that the reader
    // and the encoder work on.
    ASSERT_EQ(0, runCommand("gzip -dc < " + dir.file("in.bam"), &raw));

    MemoryIOHandle in(raw);
    HeaderPtr h(bam_header_read(&in, "in.bam"));
    ASSERT_EQ(3, h->n_targets);
    EXPECT_STREQ("chr3", h->target_name[2]);
    EXPECT_EQ(2000u, h->target_len[1]);
    EXPECT_EQ(text, headerText(h.get()));
    // Our encoding is byte-identical to the stream samtools wrote, and the first record follows it.
    std::string enc = bam_header_encode(h.get());
    EXPECT_EQ(raw.substr(0, enc.size()), enc);
    // The reader must stop exactly at the end of the header, since the first alignment record
    // starts at the next byte.
    EXPECT_EQ(in.tell(), int64_t(enc.size()));

    // A header from text, written by us, reads back through samtools.
    HeaderPtr t = fromText(text);
    ASSERT_EQ(3, t->n_targets);
    // This header never had a binary contig list; equal bytes show that the list built from the
    // @SQ lines matches the one samtools wrote.
    EXPECT_EQ(enc, bam_header_encode(t.get()));
    writeFile(dir.file("ours.raw"), bam_header_encode(t.get()));
    // The encoder gives uncompressed bytes, so bgzip has to wrap them in BGZF blocks to make a
    // regular BAM file.
    ASSERT_EQ(0, runCommand("bgzip -c " + dir.file("ours.raw") + " > " + dir.file("ours.bam")));
    std::string back;
    ASSERT_EQ(0, runCommand("samtools view --no-PG -H " + dir.file("ours.bam"), &back));
    EXPECT_EQ(text, back);

    HeaderPtr d(bam_header_dup(t.get()));
    EXPECT_EQ(enc, bam_header_encode(d.get()));
}

TEST(BamHeaderEncoding, DamagedBinaryHeadersAreErrors) {
    HeaderPtr t = fromText(std::string("@HD\tVN:1.6\n") + kSq);
    std::string good = bam_header_encode(t.get());
    std::vector<std::string> cases;
    // The cuts fall in different fields: nothing at all, inside the 4-byte magic, inside the text
    // length at bytes 4 to 7, inside the text, and one byte short of the last contig length.
    for (size_t cut : {size_t(0), size_t(3), size_t(6), size_t(20), good.size() - 1}) cases.push_back(good.substr(0, cut));
    std::string magic = good;
    magic[2] = 'X';
    cases.push_back(magic);
    std::string noNul = good;   // the first name's NUL replaced
    // Skips magic and text length (8), the text, the contig count (4), the name length (4) and the
    // four letters of chr1. With 71 bytes of text that is index 91, the NUL that ends the name.
    noNul[8 + t->l_text + 4 + 4 + 4] = 'x';
    cases.push_back(noNul);
    std::string hugeText = good;
    uint32_t big = 0x90000000u;
    // Overwrites the text length, which follows the magic. The value is above the signed 32-bit
    // maximum, so it is negative when read as int32_t and over 2 GiB when read as unsigned.
    memcpy(&hugeText[4], &big, 4);
    cases.push_back(hugeText);
    for (const std::string& c : cases) {
        MemoryIOHandle in(c);
        try {
            HeaderPtr h(bam_header_read(&in, "bad.bam"));
            ADD_FAILURE() << "accepted " << c.size() << " bytes";
        } catch (const RuntimeError& e) {
            // The message must carry the name given to bam_header_read, so that a user with
            // several inputs can tell which one is damaged.
            EXPECT_NE(std::string::npos, std::string(e.what()).find("Failed to read the BAM header of bad.bam"))
                << e.what();
        }
    }
}

TEST(BamHeaderEncoding, InvalidContigLinesInText) {
    // In order: no length, no name, a length that is not a number, a negative one, zero, 2^32 (one
    // more than uint32_t can hold), and a tag without its colon.
    for (const char* bad : {"@SQ\tSN:a\n", "@SQ\tLN:5\n", "@SQ\tSN:a\tLN:x5\n", "@SQ\tSN:a\tLN:-5\n",
                            "@SQ\tSN:a\tLN:0\n", "@SQ\tSN:a\tLN:4294967296\n", "@SQ\tSNa\tLN:5\n"}) {
        std::string s = bad;
        EXPECT_THROW(fromText(s), RuntimeError) << bad;
    }
    // Windows line ends and NUL padding are tolerated.
    const char padded[] = "@SQ\tSN:a\tLN:5\r\n@SQ\tSN:b\tLN:7\n\0\0";
    // sizeof also counts the literal's own terminator, so three NULs follow the last line.
    // Building the string from the pointer alone would stop at the first of them and test no
    // padding.
    HeaderPtr h = fromText(std::string(padded, sizeof padded));
    ASSERT_EQ(2, h->n_targets);
    EXPECT_STREQ("a", h->target_name[0]);
    EXPECT_EQ(7u, h->target_len[1]);
}

// The header lines of the SAM conformance files: every valid header parses with one contig per @SQ line; the
// invalid contig lines that would break contig lookups are refused.
TEST(BamHeaderEncoding, ConformanceCorpusHeaders) {
    SKIP_WITHOUT_SHARED(shared);
    std::string dir = shared + "/testdata/hts-specs/sam/";
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "passed")) {
        std::string name = entry.path().filename().string();
        if (name.compare(0, 4, "hdr.") != 0) continue;
        std::string text, line;
        int sq = 0;
        std::istringstream in(readFile(entry.path().string()));
        while (std::getline(in, line))
            if (!line.empty() && line[0] == '@') {
                // getline drops the newline, so it is put back; a last line that had none gets one
                // too. Alignment lines are left out because the parser is given header text.
                text += line + "\n";
                // The comparison adds 1 or 0. The tab is part of the prefix, so a longer tag
                // beginning with @SQ is not counted.
                sq += line.compare(0, 4, "@SQ\t") == 0;
            }
        HeaderPtr h;
        ASSERT_NO_THROW(h = fromText(text)) << name;
        EXPECT_EQ(sq, h->n_targets) << name;
        ++checked;
    }
    // Guards against a pass without work: if the folder were empty or the name filter matched
    // nothing, the loop would check nothing and still succeed.
    EXPECT_GT(checked, 30);
    for (const char* name : {"hdr.SQ1.sam", "hdr.SQ5.sam", "hdr.SQ7.sam", "hdr.SQ8.sam", "hdr.SQ14.sam"}) {
        std::string text, line;
        std::istringstream in(readFile(dir + "failed/" + name));
        while (std::getline(in, line))
            if (!line.empty() && line[0] == '@') text += line + "\n";
        EXPECT_THROW(fromText(text), RuntimeError) << name;
    }
}

TEST(ReadFileHeaderMerge, ReadGroupsSamplesAndOutputHeader) {
    // Both inputs hold an identical g1, while g2 and g3 occur in one input each. Both also have a
    // program bwa, but with different command lines, so the two must stay separate in the output.
    std::string a = std::string("@HD\tVN:1.6\tSO:coordinate\n") + kSq +
                    "@RG\tID:g1\tSM:s1\tPL:ILLUMINA\tLB:lib1\n@RG\tID:g2\tSM:s2\tPU:u2\tCN:c\n"
                    "@PG\tID:bwa\tPN:bwa\tCL:bwa mem\n@PG\tID:sort\tPN:samtools\tPP:bwa\n";
    std::string b = std::string(kSq) +
                    "@RG\tID:g1\tSM:s1\tPL:ILLUMINA\tLB:lib1\n@RG\tID:g3\tSM:s1\n"
                    "@PG\tID:bwa\tPN:bwa\tCL:bwa mem -M\n@PG\tID:dup\tPN:md\tPP:bwa\n";
    ReadFileHeader h = merge({a, b});

    ASSERT_EQ(3u, h.readGroups.size());
    const ReadGroup* g1 = h.readGroups[0];
    const ReadGroup* g2 = h.readGroups[1];
    const ReadGroup* g3 = h.readGroups[2];
    EXPECT_STREQ("g1", g1->id);
    EXPECT_STREQ("ILLUMINA", g1->pl);
    EXPECT_STREQ("lib1", g1->lb);
    // A tag missing from the @RG line is a null pointer, not an empty string, so callers have to
    // test for it before use.
    EXPECT_EQ(nullptr, g1->pu);
    EXPECT_STREQ("u2", g2->pu);
    EXPECT_STREQ("c", g2->cn);
    EXPECT_EQ(nullptr, g3->pl);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(i, h.readGroups[size_t(i)]->index);
    // Samples in order of first appearance; groups of one sample share the text.
    ASSERT_EQ(2u, h.samples.size());
    EXPECT_STREQ("s1", h.samples[0]);
    EXPECT_STREQ("s2", h.samples[1]);
    // EXPECT_EQ on character pointers compares addresses, so this demands one shared string and
    // not merely equal text; EXPECT_STREQ would be weaker.
    EXPECT_EQ(g1->sample, g3->sample);
    EXPECT_EQ(h.samples[0], g1->sample);
    EXPECT_EQ(0, g3->sampleIndex);
    EXPECT_EQ(1, g2->sampleIndex);

    // Read-group lookups per input: the shared ID resolves to one record, an unknown ID or no tag to none.
    EXPECT_EQ(g1, h.findReadGroup(0, "g1"));
    EXPECT_EQ(g1, h.findReadGroup(1, "g1"));
    // The lookup is limited to the groups of the given input: g2 exists in the merged header but
    // not in input 1.
    EXPECT_EQ(nullptr, h.findReadGroup(1, "g2"));
    EXPECT_EQ(g3, h.findReadGroup(1, "g3"));
    EXPECT_EQ(nullptr, h.findReadGroup(0, nullptr));
    // Two inputs were merged, so input 2 is out of range and must give null.
    EXPECT_EQ(nullptr, h.findReadGroup(2, "g1"));
    EXPECT_EQ(g2, h.findReadGroup("g2"));

    EXPECT_EQ(1, h.contigIndex("chr2"));
    EXPECT_EQ(-1, h.contigIndex("chrX"));
    EXPECT_STREQ("chr3", h.contigName(2));
    // Index 3 is one past the last contig; it and -1, the value contigIndex gives for an unknown
    // name, both yield null.
    EXPECT_EQ(nullptr, h.contigName(3));
    EXPECT_EQ(nullptr, h.contigName(-1));

    // Copies share the records, which outlive the original.
    const ReadGroup* kept;
    ReadFileHeader copy;
    {
        ReadFileHeader tmp = h;
        kept = tmp.readGroups[2];
        // tmp ends at the closing brace, so copy must hold its own share of the read-group records
        // for the check after the block.
        copy = tmp;
    }
    EXPECT_EQ(g3, kept);
    EXPECT_STREQ("g3", copy.readGroups[2]->id);

    BamHeaderSpec spec(&h);
    // The tab inside the command line would split the CL field, so the expected text has a space
    // there. With an empty last argument the PN tag takes the ID.
    ReadFileHeader::addProgram(spec, "tessarin-Dedup", "driver -i in.bam --algo Dedup\tout.bam", "");
    // The ID is already taken by the call above, so this program becomes tessarin-Dedup_1 and
    // names the earlier one as its PP.
    ReadFileHeader::addProgram(spec, "tessarin-Dedup", "second", "tessarin");
    bam_header_t* out = buildOutputHeader(spec);
    std::string v = kTessarinPackageVersion;
    // The @HD line is written anew with VN:1.5 although the first input says 1.6. The second bwa
    // becomes bwa_1 and the PP of dup follows it; the first added program continues from dup, the
    // last line of the merged chain.
    EXPECT_EQ(std::string("@HD\tVN:1.5\tSO:coordinate\n") + kSq +
                  "@RG\tID:g1\tSM:s1\tPL:ILLUMINA\tLB:lib1\n@RG\tID:g2\tSM:s2\tPU:u2\tCN:c\n@RG\tID:g3\tSM:s1\n"
                  "@PG\tID:bwa\tPN:bwa\tCL:bwa mem\n@PG\tID:sort\tPN:samtools\tPP:bwa\n"
                  "@PG\tID:bwa_1\tPN:bwa\tCL:bwa mem -M\n@PG\tID:dup\tPN:md\tPP:bwa_1\n"
                  "@PG\tID:tessarin-Dedup\tPN:tessarin-Dedup\tVN:" + v +
                  "\tCL:driver -i in.bam --algo Dedup out.bam\tPP:dup\n"
                  "@PG\tID:tessarin-Dedup_1\tPN:tessarin\tVN:" + v + "\tCL:second\tPP:tessarin-Dedup\n",
              headerText(out));
    ASSERT_EQ(3, out->n_targets);
    EXPECT_STREQ("chr2", out->target_name[1]);
    EXPECT_EQ(3000u, out->target_len[2]);
    // This frees what the header holds but not the struct, so free has to come after it. Other
    // tests leave both to HeaderPtr.
    bam_header_free(out);
    free(out);
}

TEST(ReadFileHeaderMerge, SpecThatOnlyNamesItsSource) {
    ReadFileHeader h = merge({std::string("@SQ\tSN:x\tLN:10\n@RG\tID:r\tSM:s\n@PG\tID:p\tPN:p\n")});
    BamHeaderSpec bare;
    // A plain pointer to h, which therefore has to stay alive for both buildOutputHeader calls on
    // this spec.
    bare.source = &h;
    HeaderPtr out(buildOutputHeader(bare));
    EXPECT_EQ("@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:x\tLN:10\n@RG\tID:r\tSM:s\n@PG\tID:p\tPN:p\n",
              headerText(out.get()));
    // Its program chain continues from the source's; a replaced read-group list wins over the source's.
    bare.addProgram("p", "cl", "");
    bare.rgLines = {"@RG\tID:new\tSM:t"};
    out.reset(buildOutputHeader(bare));
    EXPECT_EQ(std::string("@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:x\tLN:10\n@RG\tID:new\tSM:t\n@PG\tID:p\tPN:p\n"
                          "@PG\tID:p_1\tPN:p_1\tVN:") + kTessarinPackageVersion + "\tCL:cl\tPP:p\n",
              headerText(out.get()));
    // Nothing at all: just the @HD line.
    BamHeaderSpec empty;
    out.reset(buildOutputHeader(empty));
    EXPECT_EQ("@HD\tVN:1.5\tSO:coordinate\n", headerText(out.get()));
    EXPECT_EQ(0, out->n_targets);
}

TEST(ReadFileHeaderMerge, ProgramLinesKeepUniqueIds) {
    ReadFileHeader h = merge({"@RG\tID:x\n@PG\tID:a\tPN:one\n@PG\tID:a\tPN:two\n@PG\tID:b\tPP:a\n",
                              "@RG\tID:x\n@PG\tID:a\tPN:one\n@PG\tID:a_1\tPN:three\n@PG\tID:b\tPP:a_1\n"});
    // In input 0 the second a becomes a_1, and PP:a keeps meaning the first a. In input 1 the line
    // a with PN:one is identical to one already present and is not repeated; its a_1 clashes and
    // becomes a_1_1, and its b becomes b_1 with PP changed to a_1_1.
    EXPECT_EQ((std::vector<std::string>{"@PG\tID:a\tPN:one", "@PG\tID:a_1\tPN:two", "@PG\tID:b\tPP:a",
                                        "@PG\tID:a_1_1\tPN:three", "@PG\tID:b_1\tPP:a_1_1"}),
              h.pgLines);
}

TEST(ReadFileHeaderMerge, ContigUnionKeepsEachInputsOrder) {
    ReadFileHeader h = merge({"@SQ\tSN:a\tLN:1\n@SQ\tSN:c\tLN:3\n@RG\tID:x\n",
                              "@SQ\tSN:a\tLN:1\n@SQ\tSN:b\tLN:2\n@SQ\tSN:c\tLN:3\n@SQ\tSN:d\tLN:4\n@RG\tID:x\n"});
    ASSERT_EQ(4u, h.contigs.size());
    std::string names;
    for (const Contig& c : h.contigs) names += c.name;
    EXPECT_EQ("abcd", names);
    // b has to go between a and c, so contig 1 of the first input is merged contig 2. Using an
    // input's own contig number in the merged list would name b instead of c.
    EXPECT_EQ((std::vector<int>{0, 2}), h.inputs[0].tidMap);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), h.inputs[1].tidMap);
    EXPECT_EQ(2, h.contigMap.at("c"));
    // Compares addresses: the group x occurs in both inputs and points to the contig list of the
    // first one.
    EXPECT_EQ(h.inputs[0].contigs.get(), h.readGroups[0]->contigs);
}

// Inputs that share no contig follow no order of their own: [chr2] came before [chr1] when the chr1 input was
// given first, and a run that walks the reference wrote its reads out of header order. Put in the reference's
// order, each input's reads map onto the same contigs.
TEST(ReadFileHeaderMerge, DisjointInputsTakeTheReferenceOrder) {
    const std::vector<Contig> ref = {{"chr1", 0, 1000}, {"chr2", 0, 2000}, {"chr3", 0, 3000}};
    for (const bool chr1First : {true, false}) {
        const std::string one = "@SQ\tSN:chr1\tLN:1000\n@RG\tID:a\n";
        const std::string rest = "@SQ\tSN:chr2\tLN:2000\n@SQ\tSN:chr3\tLN:3000\n@RG\tID:a\n";
        ReadFileHeader h = chr1First ? merge({one, rest}) : merge({rest, one});
        // Each input on its own follows the reference, so the check passes for either input order,
        // even before the merged list is reordered.
        ASSERT_EQ(0, ReadFileHeader::checkContigOrder(h, ref, 0));
        h.orderContigsAs(ref);
        std::string names;
        for (const Contig& c : h.contigs) names += std::string(c.name) + " ";
        EXPECT_EQ("chr1 chr2 chr3 ", names) << chr1First;
        // Reordering must also rewrite every tidMap: the chr1 input maps to {0} and the other to
        // {1, 2}, whichever was given first.
        for (const ReadFileHeader::Input& in : h.inputs)
            for (size_t t = 0; t < in.contigs->size(); ++t)
                EXPECT_STREQ((*in.contigs)[t].name, h.contigs[size_t(in.tidMap[t])].name);
        EXPECT_EQ(1, h.contigMap.at("chr2"));
        EXPECT_FALSE(h.orderContigsAs(ref));  // in order already: nothing changes
    }
}

TEST(ReadFileHeaderMerge, InputsThatCannotBeMerged) {
    // An input without read group is named on stderr, then the merge fails.
    testing::internal::CaptureStderr();
    try {
        merge({std::string(kSq) + "@RG\tID:a\tSM:s\n", kSq});
        ADD_FAILURE() << "merged an input without read group";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Invalid input BAM files"));
    }
    // Reading the captured text also ends the capture. That must happen before the next
    // CaptureStderr, since googletest allows one stderr capture at a time.
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("in1.bam has no read group"));

    // One ID for two samples or libraries would put reads of one under the other; other tags may differ.
    for (const char* second : {"@RG\tID:a\tSM:s2\tLB:l\n", "@RG\tID:a\tSM:s1\n", "@RG\tID:a\tSM:s1\tLB:l\tPU:x\n"}) {
        try {
            // The second text lacks LB, which counts as a difference. The third keeps SM and LB
            // and adds PU, so a PU that one input lacks is refused as well.
            merge({"@RG\tID:a\tSM:s1\tLB:l\n", second});
            ADD_FAILURE() << "merged conflicting read groups " << second;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find("Read group a has different "))
                << e.what();
            EXPECT_NE(std::string::npos, std::string(e.what()).find(" tags in in0.bam and in1.bam")) << e.what();
        }
    }
    testing::internal::CaptureStderr();
    // A differing DS is not fatal: it is reported on stderr, one group remains, and the value of
    // the first input is kept.
    ReadFileHeader h = merge({"@RG\tID:a\tSM:s1\tLB:l\tDS:one\n", "@RG\tID:a\tSM:s1\tLB:l\tDS:two\n"});
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Read group a differs"));
    ASSERT_EQ(1u, h.readGroups.size());
    EXPECT_STREQ("one", h.readGroups[0]->tag("DS"));
}

TEST(ReadFileHeaderMerge, ContigOrderAgainstTheReference) {
    std::vector<Contig> ref = {{"chr1", 0, 1000}, {"chr2", 0, 2000}, {"chr3", 0, 3000}};
    struct Case {
        const char* sq;
        // With 0 an input may skip reference contigs as long as the order holds; with 1 the skip
        // itself is an error, as the two chr1, chr3 rows show.
        int strict;
        int expected;
        const char* detail;
    } cases[] = {
        {kSq, 1, 0, ""},
        {"@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr3\tLN:3000\n", 0, 0, ""},
        {"@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr3\tLN:3000\n", 1, -1, "bam contig 1: chr3 is reference contig 2"},
        {"@SQ\tSN:chr2\tLN:2000\n@SQ\tSN:chr1\tLN:1000\n", 0, -1, "bam contig 1: chr1 is reference contig 0"},
        {"@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chrM\tLN:16\n", 0, -1, "bam contig 1: chrM is not in the reference"},
        {"@SQ\tSN:chr1\tLN:1001\n", 0, -1, "bam contig 0: chr1 has length 1001, the reference contig 1000"},
    };
    for (const Case& c : cases) {
        // The first input matches the reference, so any complaint has to name in1.bam. Merging
        // inputs with opposite contig orders succeeds; checkContigOrder is what rejects them.
        ReadFileHeader h = merge({std::string(kSq) + "@RG\tID:a\n", std::string(c.sq) + "@RG\tID:a\n"});
        // Capturing starts after the merge, so messages from merging cannot disturb the checks on
        // the start of the text or on empty output.
        testing::internal::CaptureStderr();
        int rc = ReadFileHeader::checkContigOrder(h, ref, c.strict);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.expected, rc) << c.sq;
        if (c.expected < 0) {
            // A length that differs says so in the first line.
            const bool length = std::string(c.detail).find("has length") != std::string::npos;
            // For a length mismatch the message must stand at offset 0; in the other failing cases
            // find must return npos, meaning it does not appear at all.
            EXPECT_EQ(length ? 0u : std::string::npos,
                      err.find("Contig chr1 has length 1001 in bam file in1.bam but 1000 in the reference\n"))
                << err;
            EXPECT_NE(std::string::npos,
                      err.find("Contigs in bam file in1.bam are not in the same order as the reference contigs\n"))
                << err;
            if (!length)
                EXPECT_EQ(0u, err.find("Contigs in bam file in1.bam are not in the same order as the reference"))
                    << err;
            EXPECT_NE(std::string::npos, err.find(c.detail)) << err;
        } else {
            EXPECT_EQ("", err);
        }
    }
}

TEST(ReadGroupModifierTest, OptionTexts) {
    struct Case {
        // A doubled backslash here is a backslash and a letter t, as typed in a shell; it must
        // become a real tab in line. The second row has real tabs, and an = inside DS that must
        // not be taken for the separator after an old ID.
        const char* value;
        // A malformed value and a missing or empty ID have separate messages. Both quote the
        // option as it was given, with its backslashes unchanged.
        const char* error;     // null: accepted
        // Empty when the option names no old group, which is the form that applies to all groups
        // of the input.
        const char* oldId;
        const char* line;
    } cases[] = {
        {"g1=@RG\\tID:n1\\tSM:s", nullptr, "g1", "@RG\tID:n1\tSM:s"},
        {"@RG\tID:n2\tSM:s\tDS:a=b", nullptr, "", "@RG\tID:n2\tSM:s\tDS:a=b"},
        {"", "Error: replace_rg: Empty option", nullptr, nullptr},
        {"g1", "Error: replace_rg: Invalid option \"g1\"", nullptr, nullptr},
        {"=@RG\\tID:x", "Error: replace_rg: Invalid option \"=@RG\\tID:x\"", nullptr, nullptr},
        {"g1=@PG\\tID:x", "Error: replace_rg: Invalid option \"g1=@PG\\tID:x\"", nullptr, nullptr},
        {"g1=@RG\\tIDx", "Error: replace_rg: Invalid option \"g1=@RG\\tIDx\"", nullptr, nullptr},
        {"g1=@RG\\tSM:s", "Error: no ID for readgroup g1=@RG\\tSM:s", nullptr, nullptr},
        {"@RG\\tID:", "Error: no ID for readgroup @RG\\tID:", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        if (c.error) {
            try {
                ReadGroupModifier m(c.value, 0);
                ADD_FAILURE() << "accepted " << c.value;
            } catch (const InvalidArgument& e) {
                EXPECT_STREQ(c.error, e.what());
            }
            // Refused rows have null oldId and line, so they must not reach the comparisons below.
            continue;
        }
        ReadGroupModifier m(c.value, 3);
        EXPECT_EQ(3, m.input);
        EXPECT_EQ(c.oldId, m.oldId);
        EXPECT_EQ(c.line, m.line);
    }
}

TEST(ReadGroupModifierTest, RewritesTheGroupsOfItsInput) {
    std::string a = std::string(kSq) + "@RG\tID:g1\tSM:s1\n@RG\tID:g2\tSM:s1\n";
    std::string b = std::string(kSq) + "@RG\tID:g1\tSM:s9\n";   // would clash with input 0 without the rewrite
    // Replaces g1 of input 1. Its sample s9 conflicts with s1 of the g1 in input 0, which would
    // otherwise stop the merge.
    ReadGroupModifier one("g1=@RG\\tID:b1\\tSM:s9\\tPL:X", 1);
    ReadGroupModifier all("@RG\\tID:c\\tSM:s3", 2);
    // The third text has no read group at all, which is normally an error; the modifier for input
    // 2 supplies one.
    ReadFileHeader h = merge({a, b, kSq}, {&one, &all});
    ASSERT_EQ(4u, h.readGroups.size());
    EXPECT_EQ((std::vector<std::string>{"@RG\tID:g1\tSM:s1", "@RG\tID:g2\tSM:s1", "@RG\tID:b1\tSM:s9\tPL:X",
                                        "@RG\tID:c\tSM:s3"}),
              h.rgLines);
    const ReadGroup* b1 = h.findReadGroup("b1");
    EXPECT_EQ(b1, h.findReadGroup(1, "g1"));   // the reads of input 1 keep their old tag
    // Records in input 1 still carry g1, so the new ID is not a key for that input; it is found
    // through the lookup without an input.
    EXPECT_EQ(nullptr, h.findReadGroup(1, "b1"));
    EXPECT_EQ(h.readGroups[0], h.findReadGroup(0, "g1"));
    // The all-groups form also covers reads of input 2 with any or no tag.
    EXPECT_EQ(h.readGroups[3], h.findReadGroup(2, nullptr));
    EXPECT_EQ(h.readGroups[3], h.findReadGroup(2, "zz"));
    // The samples are s1, s9 and s3; both groups of input 0 belong to s1.
    EXPECT_EQ(3u, h.samples.size());
}

}  // namespace
