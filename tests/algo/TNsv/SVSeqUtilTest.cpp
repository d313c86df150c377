// String-level sequence utilities, the SV core records' small rules, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "algo/TNsv/PackedSeq.h"
#include "algo/TNsv/SVCoreRecords.h"
#include "algo/TNsv/SVSeqUtil.h"

TEST(SVSeqUtil, ComplementsAndReports) {
    char* r = ReverseComplement("ACGTN", 5);
    EXPECT_STREQ(r, "NACGT");
    delete[] r;
    testing::internal::CaptureStderr();
    r = ReverseComplement("ACGx", 4);
    EXPECT_STREQ(r, "xCGT");
    delete[] r;
    EXPECT_EQ(ComplementBase('a'), 'N');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized base x\nunrecognized base a\n");
    r = ReverseComplement("", 0);
    EXPECT_STREQ(r, "");
    delete[] r;
    EXPECT_EQ(ReverseComplementString("AACG"), "CGTT");
}

TEST(SVSeqUtil, UnpackJunctionBases) {
    WordPool pool;
    PointMtStruct h;
    PackSeq(h, "ACGTACGT", "TTGCA", pool);
    std::string a = "x", b = "y";
    UnpackJunctionBases(0, h.bases, 0, 2, 10, false, false, a, b, 0);
    EXPECT_EQ(a + b, "");
    UnpackJunctionBases(3, h.bases, 0, 10, 10, false, false, a, b, 0);  // matchLen + matchStart <= clip
    EXPECT_EQ(a + b, "");
    UnpackJunctionBases(3, h.bases, 0, 2, 10, false, true, a, b, 0);
    EXPECT_EQ(a, "GTA");
    EXPECT_EQ(b, "TAC");
    UnpackJunctionBases(9, h.bases, 1, 2, 3, true, false, a, b, 0);  // n = min(9, 3 + 1 - 2), from index 2
    EXPECT_EQ(a, "AC");
    EXPECT_EQ(b, "GT");
}

TEST(SVSeqUtil, FindClipOverlapCases) {
    struct Case {
        std::string s1, s2;
        int a, b;
        int result;
        std::string before1, after1, before2, after2;
    } cases[] = {
        // clip points on each other (u = a - b = 0)
        {"AAAACCCC", "AAAACCCC", 4, 4, 0, "AAAA", "CCCC", "AAAA", "CCCC"},
        // s2 starts 2 bases into s1 and reaches further
        {"GTAAAACC", "AAAACCTT", 6, 4, 0, "GTAAAA", "CCTT", "GTAAAA", "CCTT"},
        // the clip points disagree by one: a + i - b is tried before a - b - i
        {"ACGTTGCA", "CGTTGCAA", 4, 4, 0, "ACGT", "TGCAA", "ACGTT", "GCAA"},
        // no shift in the window agrees
        {"AAAAAAAA", "CCCCCCCC", 4, 4, 1, "", "", "", ""},
    };
    for (const Case& c : cases) {
        std::string b1, a1, b2, a2;
        EXPECT_EQ(FindClipOverlap(c.s1, c.s2, b1, a1, b2, a2, c.a, c.b, 'L', 'R'), c.result) << c.s1 << " " << c.s2;
        EXPECT_EQ(b1, c.before1) << c.s1;
        EXPECT_EQ(a1, c.after1) << c.s1;
        EXPECT_EQ(b2, c.before2) << c.s1;
        EXPECT_EQ(a2, c.after2) << c.s1;
    }
    // the shift a - b wins over every other agreeing shift
    int u = 99;
    ASSERT_TRUE(FindClipShift("AAAAAAAA", "AAAAAAAA", 4, 3, u));
    EXPECT_EQ(u, 1);
    JunctionSeq x{"ACGTTGCA", 4}, y{"CGTTGCAA", 4}, z{"GGGGGGGG", 4};
    EXPECT_TRUE(JunctionSequencesOverlap(x, y));
    EXPECT_FALSE(JunctionSequencesOverlap(x, z));
}

TEST(SVSeqUtil, OverlapLengthCompareAndJoin) {
    struct Case {
        std::string s, t;
        int count, want;
    } overlaps[] = {
        {"AACCGGTT", "GGTTAA", 8, 4},  // t placed at 4 agrees over GGTT
        {"AACCGGTT", "CCCC", 8, -1},
        // i from -2: AC against CG differs; i = -1: ACG against ACG agrees, k = 1 - (-1)
        {"ACGT", "TACG", 1, 2},
    };
    for (const Case& c : overlaps) EXPECT_EQ(FindOverlapLength(c.s, c.t, c.count), c.want) << c.s << " " << c.t;

    unsigned s1;
    int s2, len;
    EXPECT_EQ(CompareAtOffset("AACCGG", "CCGG", 2, s1, s2, len, 3), 0);
    EXPECT_EQ(s1, 2u);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(CompareAtOffset("AACCGG", "CCGA", 2, s1, s2, len, 3), 1);
    EXPECT_EQ(CompareAtOffset("AACCGG", "TAAC", -1, s1, s2, len, 2), 0);
    EXPECT_EQ(s2, 1);
    EXPECT_EQ(CompareAtOffset("AACCGG", "G", 5, s1, s2, len, 2), 1);  // too short

    std::string o1 = "keep", o2 = "keep";
    unsigned j1 = 7, j2 = 7;
    // empty clipped sequences: the partners alone
    EXPECT_EQ(JoinClipSequences("", "", "ACGTT", "GGCAT", 0, 0, 2, 3, o1, o2, j1, j2, false), 1);
    EXPECT_EQ(o1, "ACGTT");
    EXPECT_EQ(j1, 2u);
    EXPECT_EQ(o2, "ATGCC");
    EXPECT_EQ(j2, 2u);
    EXPECT_EQ(JoinClipSequences("", "", "ACGTT", "GGCAT", 0, 0, 2, 3, o1, o2, j1, j2, true), 1);
    EXPECT_EQ(o1, "AACGT");
    EXPECT_EQ(j1, 3u);
    EXPECT_EQ(o2, "GGCAT");
    EXPECT_EQ(j2, 3u);
    // empty partners: the clipped sequences alone
    EXPECT_EQ(JoinClipSequences("AACCG", "TTGCA", "", "", 2, 3, 0, 0, o1, o2, j1, j2, false), 1);
    EXPECT_EQ(o1, "CGGTT");
    EXPECT_EQ(j1, 3u);
    EXPECT_EQ(o2, "TTGCA");
    EXPECT_EQ(j2, 3u);
    // both present: s1 = AACCGT (clip 2), rc(s1) = ACGGTT; t1 = GGTTCA overlaps it by k1
    EXPECT_EQ(JoinClipSequences("AACCGT", "", "GGTTCA", "", 2, 0, 0, 0, o1, o2, j1, j2, false), 1);
    // k1 = 2: rc(s1) from 2 (GGTT) agrees with t1; out1 = t1[0, 2) + rc(AA)
    EXPECT_EQ(o1, "GGTT");
    EXPECT_EQ(j1, 2u);
    // an overlap search that fails leaves the outputs untouched
    o1 = "keep";
    EXPECT_EQ(JoinClipSequences("AACCGT", "", "CCCCCC", "", 2, 0, 0, 0, o1, o2, j1, j2, false), 0);
    EXPECT_EQ(o1, "keep");
}

TEST(SVSeqUtil, JunctionSequencesAndSplitLine) {
    WordPool pool;
    PointMtStruct l, r;
    l.side = 'L';
    r.side = 'R';
    PackSeq(l, "AAC", "GGT", pool);
    PackSeq(r, "AAC", "GGT", pool);
    JunctionSeq f, b;
    BuildJunctionSequences(l, f, b);
    EXPECT_EQ(f.seq, "AACGGT");
    EXPECT_EQ(f.junction, 3u);
    EXPECT_EQ(b.seq, "ACCGTT");
    EXPECT_EQ(b.junction, 3u);
    BuildJunctionSequences(r, f, b);
    EXPECT_EQ(f.seq, "GGTAAC");
    EXPECT_EQ(f.junction, 3u);

    char line[] = "a\tbb\t\tc";
    std::vector<char*> fields = SplitLine(line, '\t');
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_STREQ(fields[1], "bb");
    EXPECT_STREQ(fields[2], "");
    char empty[] = "";
    EXPECT_EQ(SplitLine(empty, ',').size(), 1u);
}

TEST(SVCoreRecords, AvailabilityRampsAndNewRecords) {
    std::vector<PMUGroup> groups(2);
    PointMtStruct a, b, c;
    a.group = b.group = 1;
    ConsumeHit(a, groups);
    EXPECT_FALSE(IsHitActive(b, groups));
    EXPECT_TRUE(IsHitActive(c, groups));
    ConsumeHit(c, groups);
    EXPECT_FALSE(IsHitActive(c, groups));
    EXPECT_EQ(groups[0].active, 1);
    EXPECT_EQ(HitMeanMapq(c), 0.0);  // no reads: 0, not a division by zero

    const QualScore q = QualScore::standard();
    struct Ramp {
        int ramp;
        double x, want;
    } ramps[] = {{0, 6, 0}, {0, 20, 11.0 / 34 * 14}, {0, 40, 11}, {0, 1000, 11}, {3, 1, -15}, {3, 5, -30},
                 {5, -2147483647.0, 0}, {5, -300, 5}, {6, -700, 6}, {8, 0, 0}, {9, 35, 5}};
    for (const Ramp& r : ramps) EXPECT_DOUBLE_EQ(q.ramps[r.ramp].apply(r.x), r.want) << r.ramp << " " << r.x;

    BNDIndex n;
    EXPECT_TRUE(n.insBases1.empty() && n.insBases2.empty());
    EXPECT_EQ(n.end1, nullptr);
    EXPECT_EQ(n.pos1 + n.pos2 + n.contig1 + n.contig2 + (uint32_t)n.matchOffset, 0u);
    EXPECT_EQ(n.rpCount1 + n.rpCount2 + n.rpCount3 + n.rpCount4, 0u);
}
