// The consensus alignment of a UMI family (votes, states, insertions, CIGAR) and the tandem-repeat marks.
#include <gtest/gtest.h>

#include <memory>

#include "algo/umi/ConsensusAlignment.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"

namespace {

using namespace UMI_CONSENSUS;

// The reads are held by pointer, so growing the owning vector moves only the pointers and the raw
// entries in array stay valid as long as this object lives.
struct Reads {
    bamtest::HeaderPtr header = bamtest::makeHeader();
    std::vector<std::unique_ptr<BAMRead>> owned;
    ReadArray array;
    void add(const char* name, uint16_t flag, int pos, const char* cigar, const char* seq, const char* xz = nullptr) {
        auto b = bamtest::makeRecord(name, flag, 0, pos, cigar, seq);
        // The length passed with a Z tag counts the terminating zero, hence the + 1. The tag goes
        // on before the BAMRead is built from the record.
        if (xz) bam_aux_push(b.get(), "XZ", 'Z', (int)strlen(xz) + 1, xz);
        owned.emplace_back(new BAMRead(b.get(), header.get(), 0));
        array.push_back(owned.back().get());
    }
};

std::string cigarText(const std::vector<uint32_t>& cigar) {
    std::string s;
    // A CIGAR word holds the length in its upper 28 bits and the operation in the low 4, so 33 = 2
    // << 4 | 1 prints as 2I.
    for (uint32_t w : cigar) s += std::to_string(w >> 4) + "MIDNSHP=X"[w & 0xf];
    return s;
}

TEST(ConsensusAlignment, VotesWeighInsertionsAndClips) {
    Reads r;
    r.add("a", 0x40, 100, "2M1I2M", "ACGTA", "3");
    r.add("b", 0x80, 100, "2M1D2M", "ACGT");
    std::vector<AlignmentVotes> votes;
    InsertionTable ins;
    // The window is half-open, so 99 to 106 gives seven entries. The second read covers 100 to 104
    // and has clips {1, 2}: one clipped vote falls on 99, two on 105 and 106, and 106 lies
    // outside.
    tallyAlignmentVotes(r.array, {{0, 0}, {1, 2}}, 99, 106, votes, ins);
    ASSERT_EQ(votes.size(), 7u);
    // Columns are aligned, deleted, clipped. At 102 the first read votes 3 for aligned through its
    // XZ tag, while the second has its deletion there and votes 1.
    const uint32_t want[7][3] = {{0, 0, 1}, {4, 0, 0}, {4, 0, 0}, {3, 1, 0}, {4, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(votes[i].aligned, want[i][0]) << i;
        EXPECT_EQ(votes[i].deleted, want[i][1]) << i;
        EXPECT_EQ(votes[i].clipped, want[i][2]) << i;
    }
    ASSERT_EQ(ins.size(), 1u);
    // An insertion is keyed by the reference position that follows it and its length: 2M from 100
    // covers 100 and 101, so the inserted base stands before 102.
    EXPECT_EQ(ins.begin()->first, std::make_pair(102, 1));
    EXPECT_EQ(ins.begin()->second, std::make_pair(3u, 0u)) << "weight 3 of the first-of-template read";
    // A window inside the reads: their blocks and clips are cut at its ends.
    for (const auto& [from, to] : {std::pair<int64_t, int64_t>{101, 104}, {100, 101}, {103, 106}}) {
        InsertionTable inner;
        // votes still holds the counts of the window before, so the call has to resize and reset
        // it for these checks to hold.
        tallyAlignmentVotes(r.array, {{0, 0}, {1, 2}}, from, to, votes, inner);
        ASSERT_EQ(votes.size(), (size_t)(to - from));
        for (int64_t p = from; p < to; ++p) {
            const uint32_t* w = want[p - 99];
            EXPECT_EQ(votes[(size_t)(p - from)].aligned, w[0]) << from << "-" << to << " at " << p;
            EXPECT_EQ(votes[(size_t)(p - from)].deleted, w[1]) << from << "-" << to << " at " << p;
            EXPECT_EQ(votes[(size_t)(p - from)].clipped, w[2]) << from << "-" << to << " at " << p;
        }
    }
}

TEST(ConsensusAlignment, StatesFromVotes) {
    // States use the BAM operation codes: 0 match, 2 deletion, 4 soft clip. Four reads with
    // distinct names need 4/2 = 2 votes at a position, but two mate pairs need only 4/4 = 1.
    struct Case {
        const char* what;
        std::vector<const char*> names;
        std::vector<AlignmentVotes> votes;
        std::vector<uint8_t> states;
        // The window expected after trimming, end exclusive. Every case enters with start 10; if
        // nothing survives, end falls back to start.
        int64_t start, end;
    } cases[] = {
        {"two aligned, one deleted: match", {"a", "b", "c"}, {{3, 0, 0}, {2, 1, 0}, {3, 0, 0}}, {0, 0, 0}, 10, 13},
        {"mates: threshold n/4 keeps a single vote",
         {"a", "a", "b", "b"},
         {{1, 0, 0}, {4, 0, 0}, {4, 0, 0}},
         {0, 0, 0},
         10,
         13},
        {"unpaired: a single vote of four is no state, trimmed at the edge",
         {"a", "b", "c", "d"},
         {{1, 0, 0}, {4, 0, 0}, {1, 0, 0}, {4, 0, 0}},
         {0, 0, 0},
         11,
         14},
        {"every position below the threshold", {"a", "b", "c", "d"}, {{1, 0, 0}, {0, 1, 0}}, {}, 10, 10},
        {"ties: aligned over deleted, the larger over clipped",
         {"a", "b", "c", "d"},
         {{1, 1, 2}, {2, 2, 0}, {4, 0, 0}, {2, 2, 0}},
         {4, 0, 0, 0},
         10,
         14},
        {"flanks of no state and of deletions are trimmed",
         {"a", "b"},
         {{0, 0, 0}, {0, 2, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 0}},
         {0},
         12,
         13},
        {"inner clips turn into deletions or matches",
         {"a", "b", "c"},
         {{0, 0, 3}, {3, 0, 0}, {0, 1, 2}, {1, 0, 2}, {3, 0, 0}, {0, 0, 3}},
         {4, 0, 2, 0, 0, 4},
         10,
         16},
    };
    for (const Case& c : cases) {
        std::vector<Read> reads(c.names.size());
        ReadArray array;
        for (size_t i = 0; i < reads.size(); ++i) {
            reads[i].name = c.names[i];
            array.push_back(&reads[i]);
        }
        InsertionTable ins;
        InsertionSet kept;
        std::vector<uint8_t> states;
        // Both bounds are passed in and changed by the call, so they are set afresh for each case.
        int64_t start = 10, end = 10 + (int64_t)c.votes.size();
        buildConsensusStates(array, c.votes, ins, start, end, states, kept);
        EXPECT_EQ(states, c.states) << c.what;
        EXPECT_EQ(start, c.start) << c.what;
        EXPECT_EQ(end, c.end) << c.what;
    }
}

TEST(ConsensusAlignment, RejectedInsertionHandsItsSupportToAShorterOne) {
    std::vector<Read> reads(4);
    ReadArray array;
    const char* names[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) {
        reads[i].name = names[i];
        array.push_back(&reads[i]);
    }
    std::vector<AlignmentVotes> votes(6, AlignmentVotes{4, 0, 0});
    // Each entry maps {position, length} to two vote counts that are summed for the threshold.
    // (13,3) has 1 vote, fails, and passes it to (13,2), which then has 1 + 1 = 2. Judged before
    // that handover, (13,2) would fail too.
    InsertionTable ins = {{{13, 3}, {1, 0}}, {{13, 2}, {0, 1}}, {{14, 1}, {1, 0}}, {{10, 1}, {4, 0}}};
    InsertionSet kept;
    std::vector<uint8_t> states;
    int64_t start = 10, end = 16;
    buildConsensusStates(array, votes, ins, start, end, states, kept);
    EXPECT_EQ(kept, (InsertionSet{{13, 2}})) << "(13,2) reaches 2 = 4/2; one vote at 14 is too few; 10 is the edge";
    // The handed-over vote is written into the caller's table, not just used for the decision.
    EXPECT_EQ(ins.at({13, 2}), std::make_pair(1u, 1u));
}

TEST(ConsensusAlignment, CigarOfStatesAndInsertions) {
    std::vector<uint32_t> cigar;
    // Equal neighbouring states merge into one operation, but an insertion splits the run: 102 and
    // 103 give 2M, then 1I stands before 104, which starts a new 1M.
    consensusStatesToCigar({4, 4, 0, 0, 0, 2, 0, 0}, {{104, 1}}, 100, 108, cigar, 0);
    EXPECT_EQ(cigarText(cigar), "2S2M1I1M1D2M");
    cigar.clear();
    consensusStatesToCigar({}, {}, 100, 100, cigar, 0);
    EXPECT_TRUE(cigar.empty());
}

TEST(ConsensusAlignment, RepeatCategoriesAndTandemMarks) {
    // A category is the smallest value among the rotations of the unit, read in base 4 with digits
    // A=1, C=2, G=3, T=4. CAG is 39, GCA 57 and AGC 30, so all three give 30, while CGA gives 27
    // through ACG.
    EXPECT_EQ(UMI_RepeatingPatternCategory::getCategory("CAG", 3), UMI_RepeatingPatternCategory::getCategory("AGC", 3));
    EXPECT_EQ(UMI_RepeatingPatternCategory::getCategory("GCA", 3), UMI_RepeatingPatternCategory::getCategory("CAG", 3));
    EXPECT_NE(UMI_RepeatingPatternCategory::getCategory("CAG", 3), UMI_RepeatingPatternCategory::getCategory("CGA", 3));
    EXPECT_EQ(UMI_RepeatingPatternCategory::getCategory("AAA", 3), 21);
    EXPECT_EQ(UMI_RepeatingPatternCategory::getCategory("TTT", 3), 84);
    EXPECT_EQ(UMI_RepeatingPatternCategory::getCategory("CA", 2), 6);
    EXPECT_EQ(UMI_RepeatingPatternCategory::getCategory("TT", 2), 20);
    EXPECT_EQ(UMI_RepeatingPatternCategory::getCategory("G", 1), 3);
    // A base outside ACGT gives 0, the same value that stands for an unmarked base.
    EXPECT_EQ(UMI_RepeatingPatternCategory::getCategory("AN", 2), 0);

    struct Case {
        const char* bases;
        // The minimum length counts bases, and a partial last unit counts too: ACACACA is 7 long
        // with unit 2. A run of a single base is not marked as a repeat of unit 2.
        int minLength, unit, marked;
        std::vector<uint8_t> marks;
    } cases[] = {
        {"ACACACAG", 6, 2, 7, {6, 6, 6, 6, 6, 6, 6, 0}},
        {"AAAAAAAA", 6, 2, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"AAAAAAAA", 5, 1, 8, {1, 1, 1, 1, 1, 1, 1, 1}},
        {"ACACAGGG", 6, 2, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"TCAGCAGCAGT", 7, 3, 9, {0, 30, 30, 30, 30, 30, 30, 30, 30, 30, 0}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> marks(strlen(c.bases), 0);
        EXPECT_EQ(markTandemRepeats(c.bases, (int)marks.size(), marks.data(), c.minLength, c.unit), c.marked)
            << c.bases;
        EXPECT_EQ(marks, c.marks) << c.bases << " unit " << c.unit;
    }
    // Marks once set stay: a later unit marks only what is still free.
    std::vector<uint8_t> marks(8, 0);
    // The last argument is the largest unit tried: the six G carry 3, the category of unit 1,
    // although 2 is passed.
    EXPECT_EQ(markRepeats("GGGGGGAC", 8, marks.data(), 5, 2), 6);
    EXPECT_EQ(marks, (std::vector<uint8_t>{3, 3, 3, 3, 3, 3, 0, 0}));
}

TEST(ConsensusAlignment, ReadRepeatsCarriedOntoTheConsensus) {
    Reads r;
    r.add("a", 0x40, 100, "8M", "TTTTTTGG");
    r.add("c", 0x40, 102, "3M2I3M", "CACACACA");
    std::vector<uint8_t> own;
    EXPECT_EQ(markReadRepeats(r.array, own, 6, 2), 8) << "both reads' marks over the first read's length";
    std::vector<unsigned char> marks;
    // The CIGAR 2S3M2I3M spans 10 consensus bases over 8 reference positions, so marks are indexed
    // by consensus base, not by reference position.
    const int n = mark_reads_common_repeating(r.array, {{0, 0}, {0, 0}}, 100, 108, 10, {4, 4, 0, 0, 0, 0, 0, 0},
                                              {2 << 4 | 4, 3 << 4 | 0, 2 << 4 | 1, 3 << 4 | 0}, marks, 6, 2);
    EXPECT_EQ(n, 10);
    // Bases 2 to 4 lie on 102 to 104, where the reads carry 4 and 6, so 4 is kept. Bases 5 and 6
    // are the insertion, seen only in the second read. Base 7 is 105, again 4 against 6, and the
    // last two have only the second read's 6.
    EXPECT_EQ(marks, (std::vector<unsigned char>{4, 4, 4, 4, 4, 6, 6, 4, 6, 6}))
        << "matches by reference position, insertions by their own offset, the smaller category wins";
}

}  // namespace
