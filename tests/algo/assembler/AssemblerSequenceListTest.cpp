// Sequence lists of the assemblers: reference and forced alleles, soft-clip bounds of read segments, splitting at
// N and poor bases, "Z" pads in one pre-sized buffer, and the multi-k assembler's masking of mismatches.
#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadSequenceList.h"
#include "readdata/reads/BamRecordTestUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using bamtest::HeaderPtr;
using bamtest::makeHeader;
using bamtest::makeRecord;
using bamtest::RecordPtr;

namespace {

struct TestAssembler : MultiKmerAssembler {
    void runLocalAssembly(GRAPH::ReadSequenceList&, const Haplotype&, AssemblyResultSet&) override {}
};

struct Hap : Haplotype {
    std::string text;
    Hap(const std::string& s, int start) : text(s) {
        bases = text.data();
        length = text.size();
        loc = {start, start + (int)s.size(), "chr1"};
    }
};

struct Fixture {
    HeaderPtr header = makeHeader();
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<ReadClip> clips;

    // A read and its whole clip (soft clips placed beside the alignment); quals: one value per base.
    ReadClip& add(const char* name, int32_t pos, const char* cigar, const std::string& seq,
                  const std::vector<uint8_t>& quals = {}) {
        RecordPtr b = makeRecord(name, 0, 0, pos, cigar, seq.c_str(), 30);
        if (!quals.empty()) memcpy(bam_get_qual(b.get()), quals.data(), quals.size());
        reads.push_back(std::make_unique<BAMRead>(b.get(), header.get(), 0));
        Read* r = reads.back().get();
        int lead, trail;
        r->getSoftClips(lead, trail);
        ReadClip c;
        c.read = r;
        c.soff = 0;
        c.eoff = r->len;
        c.sloc = r->pos - lead;
        c.eloc = r->end + trail;
        clips.push_back(c);
        return clips.back();
    }
};

std::string text(const GRAPH::ReadSequence& s) { return std::string(s.bases + s.start, s.stop - s.start); }

}  // namespace

TEST(AssemblerSequenceList, UnpaddedSegments) {
    Hap ref("ACGTACGTACGTACGTACGTACGTACGTAC", 100), allele("ACGTACGTTCGTACGT", 100);
    Fixture f;
    f.clips.reserve(8);
    f.add("soft", 103, "3S10M2S", "GGGTACGTACGTAAA");
    f.add("withN", 100, "12M", "ACGTANGTACGT");
    std::vector<uint8_t> q(12, 30);
    q[8] = 5;
    f.add("lowq", 100, "12M", "ACGTACGTACGT", q);
    TestAssembler a;
    a.minBaseQuality = 10;
    std::unique_ptr<GRAPH::ReadSequenceList> list(a.getReadSequenceList(f.clips, ref, {&allele}, nullptr, 4));
    ASSERT_EQ(list->sequences.size(), 6u);
    const auto& s = list->sequences;
    EXPECT_STREQ(s[0].name, "ref");
    EXPECT_TRUE(s[0].isRef);
    EXPECT_EQ(s[0].count, 1);
    EXPECT_EQ(s[0].bases, ref.bases);   // no copy without pads
    EXPECT_STREQ(s[1].name, "activeAllele");
    EXPECT_EQ(s[1].count, 1000);
    EXPECT_EQ(s[1].sample, s[0].sample);
    // the soft clip bounds are the aligned stretch: 3 bases in, 2 before the end
    EXPECT_EQ(text(s[2]), "GGGTACGTACGTAAA");
    EXPECT_EQ(s[2].windowStart, 3);
    EXPECT_EQ(s[2].windowStop, 13);
    // N splits (the 5-base run before it is kept, min length 4), a poor base too (8-base run, 3 after: dropped)
    EXPECT_EQ(text(s[3]), "ACGTA");
    EXPECT_EQ(text(s[4]), "GTACGT");
    EXPECT_EQ(text(s[5]), "ACGTACGT");
    EXPECT_EQ(s[5].windowStart, 0);
    EXPECT_EQ(s[5].windowStop, 12);
    EXPECT_EQ(list->segmentCount, 4);
}

TEST(AssemblerSequenceList, PaddedCopiesShareOneBuffer) {
    Hap ref("ACGTACGTACGTACGTACGT", 100), allele("ACGTTCGT", 104);
    Fixture f;
    f.clips.reserve(4);
    ReadClip& c = f.add("plain", 100, "10M", "ACGTACGTAC");
    c.lpad = 2;
    c.rpad = 1;
    f.add("soft", 103, "2S8M", "GGGTACGTAC");
    TestAssembler a;
    a.anchorPad = 3;
    a.minBaseQuality = 10;
    std::unique_ptr<GRAPH::ReadSequenceList> list(a.getReadSequenceList(f.clips, ref, {&allele}, nullptr, 4));
    ASSERT_EQ(list->sequences.size(), 4u);
    const auto& s = list->sequences;
    EXPECT_EQ(text(s[0]), "ZZZACGTACGTACGTACGTACGTZZZ");
    EXPECT_EQ(text(s[1]), "ZZZACGTTCGTZZZ");
    EXPECT_EQ(s[1].count, 1000);
    // pads have quality 127, so they stay in the segment; no soft clip: bounds are the padded sequence
    EXPECT_EQ(text(s[2]), "ZZACGTACGTACZ");
    EXPECT_EQ(s[2].windowStart, 0);
    EXPECT_EQ(s[2].windowStop, 13);
    EXPECT_EQ(text(s[3]), "GGGTACGTAC");
    EXPECT_EQ(s[3].windowStart, 2);
    EXPECT_EQ(s[3].windowStop, 10);
    EXPECT_EQ(a.seqBuffer.size(), 26u + 14u + 13u + 10u);
    for (const auto& seq : s) {
        EXPECT_GE(seq.bases, a.seqBuffer.data());
        EXPECT_LE(seq.bases + seq.stop, a.seqBuffer.data() + a.seqBuffer.size());
    }
}

TEST(AssemblerSequenceList, MultiKMasksMismatchesWhereActive) {
    Hap ref("ACGTACGTACGTACGTACGT", 100);
    Fixture f;
    f.clips.reserve(2);
    f.add("mm", 100, "16M", "ACGTACGAACGTACGT");   // mismatch at reference position 107
    std::vector<double> activity(20, 0.0);
    struct Case {
        bool mask;
        double at107;
        size_t segments;
    };
    for (const Case& c : {Case{true, 95.0, 2}, Case{true, 10.0, 1}, Case{false, 95.0, 1}}) {
        TestAssembler a;
        a.maskThreshold = 90.0;
        a.maskMismatches = c.mask;
        activity[7] = c.at107;
        std::unique_ptr<GRAPH::ReadSequenceList> list(
            a.getReadSequenceList(f.clips, ref, {}, nullptr, 4, activity));
        EXPECT_EQ(list->sequences.size(), 1 + c.segments) << c.mask << " " << c.at107;
        if (c.segments == 2) {
            EXPECT_EQ(text(list->sequences[1]), "ACGTACG");
            EXPECT_EQ(text(list->sequences[2]), "ACGTACGT");
        }
    }
}
