/*
 * Checks how a read is cut into usable segments and stored in a ReadSequenceList, how the list
 * turns segment lengths into a cumulative share of bases, and how ReadNameTable pairs two reads by
 * the text of their name. Stored sequences point into the caller's bases instead of holding their
 * own, so the buffers must outlive every look at the list. Segment bounds and windows are offsets
 * from that stored base pointer, which is why adding part of a read shifts them.
 */
#include "algo/assembler/ReadNameTable.h"
#include "algo/assembler/ReadSequenceList.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace GRAPH;

namespace {

struct TestRead {
    ReadGroup rg;
    Read read;
    std::string bases;
    // The read points at this object's own rg and bases, so a copy or move would leave it pointing
    // into the old object. The length comes from the member because b has already been moved from.
    explicit TestRead(std::string b, const char* sample = "S1") : bases(std::move(b)) {
        rg.sample = sample;
        read.name = "r1";
        read.rg = &rg;
        read.bases = bases.c_str();
        read.len = (int)bases.size();
    }
};

std::vector<std::pair<int, int>> segments(const ReadSequenceList& l) {
    std::vector<std::pair<int, int>> out;
    for (const ReadSequence& s : l.sequences) out.emplace_back(s.start, s.stop);
    return out;
}

}  // namespace

TEST(ReadSequenceList, SegmentsSplitAtNAndLowQuality) {
    using Segs = std::vector<std::pair<int, int>>;
    struct {
        const char* bases;
        const char* quals;   // one digit per base
        int minLen;
        Segs want;
    } cases[] = {
        {"ACGTACGT", "99999999", 1, {{0, 8}}},
        {"ACGTNACGT", "999999999", 4, {{0, 4}, {5, 9}}},
        {"ACGTNACGT", "999999999", 5, {}},                 // both runs too short: no segment, no counter
        {"ACGTACGTA", "999929999", 3, {{0, 4}, {5, 9}}},   // quality below the minimum splits like an N
        {"NNNN", "9999", 0, {}},                           // nothing usable: nothing added, even with 0
        {"ACNNGT", "999999", 1, {{0, 2}, {4, 6}}},
        {"ACGTT", "19999", 1, {{1, 5}}},
    };
    for (auto& c : cases) {
        TestRead r(c.bases);
        std::string q;
        // Turns the digit characters into raw quality values, '9' into 9, to compare with the
        // minimum of 3 given to the list.
        for (const char* p = c.quals; *p; p++) q.push_back(char(*p - '0'));
        ReadSequenceList l(c.minLen, 3);
        l.addReadSegments(r.read, r.read.bases, q.data(), (int)r.bases.size(), -2, 7);
        EXPECT_EQ(segments(l), c.want) << c.bases;
        // Recomputed from the stored segments, so the list's running counters must also stay at
        // zero when every run is dropped.
        int64_t total = 0;
        int longest = 0;
        for (const ReadSequence& s : l.sequences) {
            total += s.stop - s.start;
            longest = std::max(longest, s.stop - s.start);
            EXPECT_EQ(s.bases, r.read.bases);
            EXPECT_STREQ(s.sample, "S1");
            EXPECT_EQ(s.sample, r.rg.sample);  // the read group's pointer itself: samples group by identity
            EXPECT_STREQ(s.name, "r1");
            // The window is stored as given: it is not clipped to the segment, even when it starts
            // before the first base.
            EXPECT_EQ(s.windowStart, -2);
            EXPECT_EQ(s.windowStop, 7);
            EXPECT_EQ(s.count, 1);
            EXPECT_FALSE(s.isRef);
        }
        EXPECT_EQ(l.totalSegmentBases, total);
        EXPECT_EQ(l.longestSegment, longest);
        EXPECT_EQ(l.segmentCount, (int)c.want.size());
    }
}

TEST(ReadSequenceList, AddReadOffsetsTheWindowAndQualities) {
    TestRead r("TTACGTNAC");
    const char q[] = {0, 0, 9, 9, 9, 9, 9, 9, 9};
    ReadSequenceList l(2, 5);
    // Bases, qualities and window all shift by the start offset 2: the window 3 to 8 becomes 1 to
    // 6, and the two zero qualities fall outside the range. The N at read index 6 becomes offset 4
    // and splits the rest into 4 and 2 bases, the latter just meeting the minimum length.
    l.addRead(r.read, 2, 9, q, 3, 8);
    ASSERT_EQ(segments(l), (std::vector<std::pair<int, int>>{{0, 4}, {5, 7}}));
    EXPECT_EQ(l.sequences[0].bases, r.read.bases + 2);
    EXPECT_EQ(l.sequences[0].windowStart, 1);
    EXPECT_EQ(l.sequences[0].windowStop, 6);

    // Negative quality bytes compare as signed values.
    TestRead neg("ACGT");
    // As a signed byte 0xF0 is -16, below the minimum of 0, so the first base is cut; read as 240
    // it would be kept.
    const char nq[] = {(char)0xF0, 9, 9, 9};
    ReadSequenceList l2(1, 0);
    l2.addReadSegments(neg.read, neg.read.bases, nq, 4, 0, 4);
    EXPECT_EQ(segments(l2), (std::vector<std::pair<int, int>>{{1, 4}}));

    // A read without a read group gets a shared empty sample text instead of a null pointer.
    TestRead orphan("ACGT");
    orphan.read.rg = nullptr;
    l2.addReadSegments(orphan.read, orphan.read.bases, "\x09\x09\x09\x09", 4, 0, 4);
    EXPECT_EQ(l2.sequences.back().sample, kNoSample);
}

TEST(ReadSequenceList, LengthFraction) {
    static const char ref[] = "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT";
    ReadSequenceList empty(1, 0);
    EXPECT_EQ(empty.lengthFraction(5), 0.0);

    ReadSequenceList onlyRef(1, 0);
    onlyRef.addSequence("ref", kUnnamedSample, ref, 0, 40, 1, true, 0, 40);
    // With only reference sequences the fraction is 1 for every length, 0 included, and no table
    // is built.
    for (size_t n : {0, 1, 39, 40, 1000}) EXPECT_EQ(onlyRef.lengthFraction(n), 1.0) << n;
    EXPECT_TRUE(onlyRef.lengthCdf.empty());

    ReadSequenceList l(1, 0);
    l.addSequence("ref", kUnnamedSample, ref, 0, 40, 1, true, 0, 40);
    l.addSequence("a", "S", ref, 5, 15, 1, false, 0, 40);
    l.addSequence("b", "S", ref, 0, 30, 1, false, 0, 40);
    struct {
        size_t n;
        // Shares are weighted by bases, not by segments: lengths 10 and 30 total 40, so length 10
        // gives 10/40 = 0.25. The 40 reference bases are left out.
        double want;
    } cases[] = {{0, 0}, {9, 0}, {10, 0.25}, {29, 0.25}, {30, 1}, {1000, 1}};
    for (auto& c : cases) EXPECT_DOUBLE_EQ(l.lengthFraction(c.n), c.want) << c.n;
    // Built once: later sequences do not change it.
    l.addSequence("c", "S", ref, 0, 40, 1, false, 0, 40);
    EXPECT_DOUBLE_EQ(l.lengthFraction(10), 0.25);
    // One entry for each length from 0 to 30; lengths past the end give 1.
    EXPECT_EQ(l.lengthCdf.size(), 31u);
}

TEST(ReadNameTable, HashAndMatePairing) {
    // h = h * 131 + c over signed bytes, unsigned 64-bit wrap.
    EXPECT_EQ(readNameHash(""), 0u);
    EXPECT_EQ(readNameHash("read1"), 33801725951u);
    // The byte 0xe9 counts as -23: -23 * 131 + 120 = -2893, which wraps to 2^64 - 2893.
    EXPECT_EQ(readNameHash("\xe9x"), 18446744073709548723u);
    EXPECT_EQ(readNameHash("ABCDEFGHIJKLMNOPQR"), 5476405003416668781u);

    std::string a = "pair", b = "pair", c = "pair";
    ReadNameTable t;
    auto [e1, new1] = t.insert(a.c_str(), 0);
    EXPECT_TRUE(new1);
    auto [e2, new2] = t.insert(b.c_str(), 7);  // equal text, another pointer
    EXPECT_FALSE(new2);
    EXPECT_EQ(e2, e1);
    // A repeated name leaves the first value in place, so the second read finds its mate's 0 and
    // its own 7 is not stored.
    EXPECT_EQ(e2->second, 0u);
    t.erase(e2);
    EXPECT_TRUE(t.insert(c.c_str(), 9).second);  // a third read starts a new pair
}
