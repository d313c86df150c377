// Locus statistics of the UMI error-model training: interval lookup, depth counting along CIGARs, merging,
// member sampling, allele filing and its text dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "algo/umi/LocusAlleleFiling.h"
#include "algo/umi/LocusStats.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"
#include "support/TestSupport.h"

namespace {

using namespace UMI_MODEL;

// Builds small locus containers in memory, feeds them reads or hand-written member lists, and
// compares the records found at single positions with expected numbers. A container maps half-open
// (contig, start, end) intervals to one record per position, and find() is the way most results
// are read back. The depth tests take their reads from the Reads fixture, while the filing, duplex
// and merge tests mostly start from site(), which prepares one position. Several tests carry one
// container through consecutive steps, so the order of their calls is part of what they check.
// Refused input is checked by searching the text from errorOf() for the violated condition.
TEST(LocusStats, LookupByInterval) {
    LocusStatWithIterval<DepthCount> c({{0, 100, 110}, {0, 110, 120}, {0, 200, 200}, {1, 50, 60}});
    struct Case {
        int tid;
        uint32_t pos;
        const DepthCount* want;
    };
    // Expected results are addresses inside the container's own vectors, so the comparison proves
    // which record was found, not merely an equal one. Resizing those vectors after this point
    // would invalidate the pointers.
    const DepthCount* a0 = &c.intervals.at({0, 100, 110})[0];
    const DepthCount* b0 = &c.intervals.at({0, 110, 120})[0];
    const Case cases[] = {
        {0, 100, a0},       {0, 109, a0 + 9}, {0, 110, b0},  // adjacent intervals both stay findable
        {0, 119, b0 + 9},   {0, 120, nullptr}, {0, 99, nullptr}, {0, 200, nullptr},  // empty interval
        {1, 55, &c.intervals.at({1, 50, 60})[5]}, {-1, 100, nullptr}, {2, 55, nullptr}, {0, 105, a0 + 5},
    };
    for (const Case& k : cases) EXPECT_EQ(c.find(k.tid, k.pos), k.want) << k.tid << ":" << k.pos;
    // The cache answers a run inside one interval and is dropped by a miss.
    EXPECT_EQ(c.find(0, 101), a0 + 1);
    // Position 101 was answered just before on contig 0, so a cache that compared positions
    // without the contig would wrongly answer here.
    EXPECT_EQ(c.find(-1, 101), nullptr);
    EXPECT_TRUE(c.lastBoundary == c.boundaries.end());
}

// Owns the header and the reads made with it. The header is declared first, so it is destroyed
// after the reads. Pointers returned by add() stay valid while the vector grows, because it moves
// the unique_ptrs and not the reads, but they end with the fixture.
struct Reads {
    bamtest::HeaderPtr header = bamtest::makeHeader();
    std::vector<std::unique_ptr<BAMRead>> owned;
    const Read* add(int tid, int pos, const char* cigar, const char* seq) {
        auto b = bamtest::makeRecord("r", 0, tid, pos, cigar, seq);
        owned.emplace_back(new BAMRead(b.get(), header.get(), 0));
        return owned.back().get();
    }
};

// Each table row places one read at 100 in a fresh container over [50, 700), so counts of
// different rows never mix and every checked position has a record. A class of -1 leaves out the
// indel class check.
TEST(LocusStats, DepthAlongCigar) {
    const std::string s10 = "ACGTACGTAC", s20 = s10 + s10;
    struct Case {
        const char* cigar;
        std::string seq;
        int flags;
        // expected (position, base count sum, no-indel count, indel class, class count)
        std::vector<std::array<int, 5>> checks;
    };
    // Indels are expected at the first reference position after the aligned block. In 10M2I10M the
    // first block covers 100-109, so the insertion lands in class 4 at 110, on top of that base's
    // no-indel count. A deletion starting at 110 goes to class 1 for one base and class 0 for
    // three, with no base or no-indel count there. 500N moves the second block to 100 + 10 + 500 =
    // 610. With flags 1 the indel counts stay zero.
    const Case cases[] = {
        {"5S10M", "TTTTT" + s10, 3, {{100, 1, 1, -1, 0}, {109, 1, 1, -1, 0}, {110, 0, 0, -1, 0}, {99, 0, 0, -1, 0}}},
        {"10M2I10M", s10 + "GG" + s10, 3, {{110, 1, 1, 4, 1}, {119, 1, 1, -1, 0}, {109, 1, 1, 4, 0}}},
        {"10M1D10M", s20, 3, {{110, 0, 0, 1, 1}, {111, 1, 1, -1, 0}, {120, 1, 1, -1, 0}}},
        {"10M3D10M", s20, 3, {{110, 0, 0, 0, 1}, {113, 1, 1, -1, 0}}},
        {"10M500N10M", s20, 3, {{110, 0, 0, -1, 0}, {609, 0, 0, -1, 0}, {610, 1, 1, -1, 0}}},
        {"10M", "ACGNACGTAC", 3, {{103, 0, 0, -1, 0}, {104, 1, 1, -1, 0}}},  // packed records hold no lower case
        {"10M2I10M", s10 + "GG" + s10, 1, {{110, 1, 0, 4, 0}, {105, 1, 0, 2, 0}}},
    };
    for (const Case& k : cases) {
        Reads reads;
        LocusDepthCount depth({{0, 50, 700}}, k.flags);
        depth.visit(reads.add(0, 100, k.cigar, k.seq.c_str()));
        for (const auto& c : k.checks) {
            const DepthCount* d = depth.find(0, (uint32_t)c[0]);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->depth(), c[1]) << k.cigar << " @" << c[0];
            EXPECT_EQ(d->indel[2], c[2]) << k.cigar << " @" << c[0];
            if (c[3] >= 0) EXPECT_EQ(d->indel[c[3]], c[4]) << k.cigar << " @" << c[0];
        }
    }
    // Raw records count the same; a read on no contig counts nothing; reads across a gap count on both sides.
    Reads reads;
    LocusDepthCount depth({{0, 100, 105}, {0, 110, 120}}, 3);
    auto raw = bamtest::makeRecord("x", 0, 0, 100, "20M", s20.c_str());
    depth.visit(raw.get());
    // The record at 104 must still show one A and the one at 110 a depth of one afterwards, which
    // proves that only the raw record was counted.
    depth.visit(reads.add(-1, 100, "20M", s20.c_str()));
    EXPECT_EQ(depth.find(0, 104)->base[0], 1);  // letter 4 is A
    EXPECT_EQ(depth.find(0, 110)->depth(), 1);
    EXPECT_EQ(depth.find(0, 107), nullptr);
    EXPECT_EQ(depth.find(0, 111)->majorBase(), 1);
    // Aligned blocks across adjacent intervals count in both; an N at the seam counts nowhere.
    LocusDepthCount adjacent({{0, 100, 105}, {0, 105, 110}}, 1);
    // The read aligns 98-100, deletes 101 and aligns 102-110. Its seventh letter, the N, falls on
    // 105: letters 3 to 5 cover 102-104 and letter 6 is next. Hence the zeros at index 1 on the
    // left and index 0 on the right.
    adjacent.visit(reads.add(0, 98, "3M1D9M", "AAAAAANAAAAA"));
    const std::vector<DepthCount>& left = adjacent.intervals.at({0, 100, 105});
    const std::vector<DepthCount>& right = adjacent.intervals.at({0, 105, 110});
    for (int i = 0; i < 5; ++i) EXPECT_EQ(left[(size_t)i].depth(), i == 1 ? 0 : 1) << i;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(right[(size_t)i].depth(), i == 0 ? 0 : 1) << i;

    // Records of fewer classes file a letter past them under their last class.
    LocusDepthCount narrow({{0, 100, 120}}, 3);
    // The class limits have to be lowered before the visit. With two classes at 106, G (code 2)
    // goes to base[1] and the no-indel class 2 to indel[1]; with three at 107, T (code 3) goes to
    // base[2]. Position 108 keeps its full size and shows that the limit belongs to each record.
    narrow.find(0, 106)->nBase = 2;
    narrow.find(0, 106)->nIndel = 2;
    narrow.find(0, 107)->nBase = 3;
    narrow.visit(reads.add(0, 100, "20M", s20.c_str()));
    const DepthCount& g = *narrow.find(0, 106);  // G
    EXPECT_EQ(std::vector<int>(g.base, g.base + 4), (std::vector<int>{0, 1, 0, 0}));
    EXPECT_EQ(std::vector<int>(g.indel, g.indel + 5), (std::vector<int>{0, 1, 0, 0, 0}));
    const DepthCount& t = *narrow.find(0, 107);  // T
    EXPECT_EQ(std::vector<int>(t.base, t.base + 4), (std::vector<int>{0, 0, 1, 0}));
    EXPECT_EQ(narrow.find(0, 108)->base[0], 1);
    EXPECT_EQ(narrow.find(0, 108)->indel[2], 1);

    // Merging: same sizes add, an empty destination takes a copy, different sizes stop.
    LocusDepthCount other(depth);
    other += depth;
    EXPECT_EQ(other.find(0, 110)->depth(), 2);
    LocusStatWithIterval<DepthCount> empty;
    empty += depth;
    EXPECT_EQ(empty.find(0, 110)->depth(), 1);
    LocusStatWithIterval<DepthCount> wrong({{0, 100, 104}});
    // The interval spans four positions, so its vector is forced to seven records to make the
    // sizes differ under an equal key.
    wrong.intervals.at({0, 100, 104}).resize(7);
    LocusStatWithIterval<DepthCount> src({{0, 100, 104}});
    EXPECT_NE(testsupport::errorOf([&] { wrong += src; }).find("src.size() == dst.size()"), std::string::npos);
    // Clearing resets the counts but keeps the records and their class limits, so the container
    // can be filled again.
    other.clear();
    EXPECT_EQ(other.find(0, 110)->depth(), 0);
    EXPECT_EQ(other.find(0, 110)->nBase, 4);
}

// The tally of many reads leaves the records as counting them one by one does: reads across the interval's ends,
// on another contig, with every CIGAR operation and N letters, over more reads than a byte count holds; containers
// the tally cannot take are counted read by read.
TEST(LocusStats, DepthTallyCountsAsReadByRead) {
    // The fixed seed and plain remainders give the same reads on every platform; the standard
    // distributions may differ between libraries.
    std::mt19937 g(7);
    Reads reads;
    std::vector<const Read*> list;
    const char* const ops = "MIDNS=XHP";
    for (int i = 0; i < 700; ++i) {
        std::string cigar, seq;
        int queryLen = 0;
        for (int k = 0, n = 1 + (int)(g() % 5); k < n; ++k) {
            const char op = ops[g() % 9];
            const int len = 1 + (int)(g() % 40);
            cigar += std::to_string(len) + op;
            // Only these operations consume read letters, so the sequence length has to be summed
            // over them alone for the record to match its CIGAR.
            if (strchr("MIS=X", op)) queryLen += len;
        }
        for (int k = 0; k < queryLen; ++k) seq += "ACGTACGTN"[g() % 9];
        // A CIGAR made only of D, N, H and P consumes no letters; such a draw is skipped, so the
        // list may hold fewer than 700 random reads.
        if (seq.empty()) continue;
        list.push_back(reads.add(i % 50 == 0 ? 1 : 0, 60 + (int)(g() % 200), cigar.c_str(), seq.c_str()));
    }
    // Deep enough at 140-160 for a byte count to overflow, and a record of fewer letters than its CIGAR aligns.
    for (int i = 0; i < 600; ++i)
        list.push_back(reads.add(0, 120 + i % 20, "5S60M", std::string(65, i % 4 ? 'A' : 'G').c_str()));
    list.push_back(reads.add(0, 150, "40M", "ACGTACGTAC"));
    struct Case {
        std::vector<TidInterval> intervals;
        int flags;
        int narrowAt;  // a record of 3 bases at this position (-1: none)
        bool usable;
    };
    // The tally takes a single interval of full-size records without indel counting, even one
    // position long. Flags 3, a second interval or a narrowed record each make it unusable on
    // their own, and the results must still match.
    const Case cases[] = {
        {{{0, 100, 230}}, 1, -1, true},   {{{0, 0, 400}}, 0, -1, true},   {{{0, 150, 151}}, 1, -1, true},
        {{{0, 100, 230}}, 3, -1, false},  {{{0, 100, 150}, {0, 180, 230}}, 1, -1, false},
        {{{0, 100, 230}}, 1, 120, false},
    };
    for (const Case& k : cases) {
        LocusDepthCount one(k.intervals, k.flags), many(k.intervals, k.flags);
        if (k.narrowAt >= 0)
            one.find(0, (uint32_t)k.narrowAt)->nBase = many.find(0, (uint32_t)k.narrowAt)->nBase = 3;
        for (const Read* r : list) one.accum(r);
        {
            // No flush is called: the comparison relies on all counts being in `many` once this
            // block has ended the tally's life.
            LocusDepthTally tally(many);
            EXPECT_EQ(tally.usable(), k.usable);
            for (const Read* r : list) tally.add(r);
        }
        for (const auto& [key, records] : one.intervals)
            for (size_t i = 0; i < records.size(); ++i) {
                const DepthCount& want = records[i];
                const DepthCount& got = many.intervals.at(key)[i];
                EXPECT_EQ(std::vector<int>(got.base, got.base + 4), std::vector<int>(want.base, want.base + 4))
                    << key.start << "+" << i << " flags " << k.flags;
                EXPECT_EQ(std::vector<int>(got.indel, got.indel + 5), std::vector<int>(want.indel, want.indel + 5))
                    << key.start << "+" << i << " flags " << k.flags;
            }
    }
}

// The expected picks are fixed, order included, so a change to the permutation table or to how it
// is applied shows up here. Groups of up to eight come back whole but reordered; larger ones give
// eight members.
TEST(LocusStats, SamplingTableAndLargeGroups) {
    const std::vector<std::vector<int>> rows = {
        {1, 0}, {1, 2, 0}, {1, 3, 0, 2}, {1, 3, 0, 2, 4},
        {4, 5, 0, 7, 1, 3, 6, 2}, {5, 6, 0, 8, 4, 1, 3, 7}, {15, 5, 0, 13, 10, 9, 12, 8},
        {51, 38, 49, 80, 37, 62, 39, 24}, {169, 212, 49, 105, 37, 142, 39, 24}};
    const int sizes[] = {2, 3, 4, 5, 8, 9, 16, 100, 256};
    for (size_t r = 0; r < rows.size(); ++r) {
        std::vector<bq_t> members;
        // The member's index is split over both fields because an int8_t ends at 127. Member 212
        // is stored as value 12 and quality 2, and read back as 12 + 100 * 2.
        for (int i = 0; i < sizes[r]; ++i) members.push_back({(int8_t)(i % 100), (uint8_t)(i / 100)});
        const std::vector<bq_t>& got = pickRandomMembers(randomPermutations(), members);
        ASSERT_EQ(got.size(), rows[r].size()) << sizes[r];
        for (size_t j = 0; j < got.size(); ++j)
            EXPECT_EQ(got[j].value + 100 * got[j].qual, rows[r][j]) << sizes[r] << " members, pick " << j;
    }
    std::vector<bq_pair_t> big;
    // One member more than the largest group of the table above; the picks must still be eight,
    // here for the pair type.
    for (int i = 0; i < 257; ++i) big.push_back({(int8_t)(i % 100), (uint8_t)(i / 100), 0, 0});
    const std::vector<bq_pair_t>& got = pickRandomMembers(randomPermutations(), big);
    const int want[] = {236, 213, 190, 81, 80, 143, 180, 126};
    ASSERT_EQ(got.size(), 8u);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(got[(size_t)j].value1 + 100 * got[(size_t)j].qual1, want[j]);
    EXPECT_EQ(pickRandomMembers(randomPermutations(), std::vector<bq_t>{{2, 7}}).size(), 1u);
    EXPECT_TRUE(pickRandomMembers(randomPermutations(), std::vector<bq_t>{}).empty());
}

// One training position at 1000 with major base `major` (and major indel class 2).
LocusAlleleCount site(int major) {
    // The interval holds one position, so the first record of the first interval is the whole
    // container. Without the histogram cells assigned below, filing would keep totals only.
    LocusAlleleCount c({{0, 1000, 1001}});
    AlleleCount& a = c.intervals.begin()->second[0];
    a.base.refIndex = major;
    a.base.hist.assign(kAlleleHistCells, {0, 0});
    a.indel.refIndex = 2;
    a.indel.hist.assign(kAlleleHistCells, 0);
    return c;
}

TEST(LocusStats, FilingGroups) {
    const uint32_t pos = 1000;
    struct Case {
        const char* what;
        std::vector<bq_t> members;
        int depth, qualSum, cell, cellWeight;
    };
    // Quality sums are doubled: 2 * (30 + 20) = 100 for two members. A cell is the row start of
    // the group size plus the number of non-major members. Cell 0 takes groups with two or more
    // non-major kinds, and a lone member enters no cell (-1).
    const Case cases[] = {
        {"one member", {{0, 30}}, 1, 60, -1, 0},
        {"two major", {{0, 30}, {0, 20}}, 2, 100, 1, 100},
        {"three bases", {{0, 30}, {1, 30}, {2, 30}}, 3, 180, 0, 180},
        {"four same non-major", {{2, 30}, {2, 30}, {2, 30}, {2, 30}}, 4, 240, familyRow(4) + 4, 240},
        {"two non-major kinds", {{2, 30}, {2, 30}, {3, 30}, {3, 30}}, 4, 240, 0, 240},
        {"code 4 not counted", {{0, 30}, {4, 30}, {0, 30}}, 2, 120, 1, 120},
    };
    for (const Case& k : cases) {
        LocusAlleleCount c = site(0);
        accumSingleAlleles(c, 0, 1, &pos, {k.members}, true, 4);
        const BaseAlleleCount& b = c.find(0, pos)->base;
        EXPECT_EQ(b.depth, k.depth) << k.what;
        EXPECT_EQ(b.qualSum, k.qualSum) << k.what;
        int total = 0;
        for (const auto& h : b.hist) total += h.first;
        // The sum over all cells shows that the group was filed once and nowhere else.
        EXPECT_EQ(total, k.cell < 0 ? 0 : 1) << k.what;
        if (k.cell >= 0) {
            EXPECT_EQ(b.hist[(size_t)k.cell].first, 1) << k.what;
            EXPECT_EQ(b.hist[(size_t)k.cell].second, k.cellWeight) << k.what;
            EXPECT_EQ(b.familyCount[k.depth - 1], 1) << k.what;
        }
    }
    // Mate pairs: 2 x (30 + 20 + 4.77) each, the sum rounded; disagreeing mates are not counted.
    LocusAlleleCount c = site(0);
    // Each agreeing pair gives 2 * 54.77 = 109.54, together 219.08, hence 219. Rounding each pair
    // first would give 220.
    accumPairAlleles(c, 0, 1, &pos, {{{0, 30, 0, 20}, {0, 30, 0, 20}, {0, 30, 1, 30}}}, true, 4);
    EXPECT_EQ(c.find(0, pos)->base.qualSum, 219);
    EXPECT_EQ(c.find(0, pos)->base.depth, 2);
    // Indels: one deletion among five at a no-indel site.
    LocusAlleleCount d = site(0);
    // Cell 0 and the rows for sizes 2, 3 and 4 take 1 + 3 + 4 + 5 = 13 cells, so five members
    // start at 13 and one non-major member gives cell 14.
    accumSingleAlleles(d, 0, 1, &pos, {{{0, 0}, {0, 0}, {0, 0}, {-1, 0}, {0, 0}}}, false, 22);
    EXPECT_EQ(d.find(0, pos)->indel.delCount, 1);
    EXPECT_EQ(d.find(0, pos)->indel.hist[14], 1);
    // Twelve members: eight tallied.
    LocusAlleleCount t = site(0);
    // All members are equal, so the result does not depend on which eight are drawn.
    accumSingleAlleles(t, 0, 1, &pos, {std::vector<bq_t>(12, bq_t{0, 10})}, true, 4);
    EXPECT_EQ(t.find(0, pos)->base.depth, 8);
    EXPECT_EQ(t.find(0, pos)->base.familyCount[7], 1);
    // No major allele: totals only.
    LocusAlleleCount u({{0, 1000, 1001}});
    accumSingleAlleles(u, 0, 1, &pos, {{{0, 30}, {0, 30}}}, true, 4);
    EXPECT_EQ(u.find(0, pos)->base.familyCount[1], 1);
    EXPECT_TRUE(u.find(0, pos)->base.hist.empty());
}

// Calls work in twos: the first strand's lists are stored, and the next call compares against them
// and empties the store. Each step therefore depends on whether the previous one left something
// stored.
TEST(LocusStats, DuplexStrandComparison) {
    LocusAlleleCount c = site(0);
    const std::vector<std::vector<bq_t>> agree = {{{1, 30}, {1, 30}, {1, 30}}};
    c.duplex.accumBQ(agree, 1);
    EXPECT_TRUE(c.duplex.vbqBase.empty()) << "switch off: nothing stored";
    c.duplex.strandSplit = 1;
    c.duplex.accumBQ(agree, 1);
    EXPECT_EQ(c.duplex.vbqBase.size(), 1u);
    c.duplex.accumBQ({{{2, 30}, {2, 30}, {2, 30}}}, 1);
    EXPECT_EQ(c.duplex.counters[DuplexCount::BASE_NOBS], 1);
    EXPECT_EQ(c.duplex.counters[DuplexCount::BASE_NSUB], 1);
    EXPECT_EQ(c.duplex.grpCnt()[0], 2);
    EXPECT_TRUE(c.duplex.vbqBase.empty());
    c.duplex.accumBQ(agree, 1);
    c.duplex.accumBQ({{{2, 30}, {2, 30}, {1, 30}}}, 1);  // scores 30: not compared
    EXPECT_EQ(c.duplex.counters[DuplexCount::BASE_NOBS], 1);
    // A zero flag selects the indel lists. Value 1 on both strands is an insertion they agree on,
    // counted once for the two calls.
    c.duplex.accumBQ({{{1, 0}, {1, 0}, {1, 0}}}, 0);
    c.duplex.accumBQ({{{1, 0}, {1, 0}, {1, 0}}}, 0);
    EXPECT_EQ(c.duplex.counters[DuplexCount::INDEL_NINS], 1);
    // Leaves two positions stored, so that the following call with one position violates the size
    // check.
    c.duplex.accumBQ({{}, {}}, 1);
    EXPECT_NE(testsupport::errorOf([&] { c.duplex.accumBQ({{}}, 1); }).find("vbqBase.size() == vbq.size()"),
              std::string::npos);
    int32_t score = 0;
    // The score of -10 fits 20 + 0 for base 1, less 20 for base 3 and 10 for code 4. Base 3 would
    // reach the same sum, so this also pins that base 1 wins the tie.
    EXPECT_EQ(consensusBase({{3, 20}, {1, 20}, {1, 0}, {4, 10}}, score), 1);
    EXPECT_EQ(score, -10);
}

TEST(LocusStats, MergeAndDump) {
    LocusAlleleCount a = site(0), b = site(0);
    const uint32_t pos = 1000;
    accumSingleAlleles(b, 0, 1, &pos, {{{0, 30}, {0, 30}}}, true, 4);
    b.duplex.counters[0] = 5;
    // The copy is cleared in place of b, whose counts are still needed for the merges below.
    // Clearing must keep the major base and the 43 cells, since later filing needs both.
    LocusAlleleCount copy(b);
    copy.clear();
    EXPECT_EQ(copy.find(0, pos)->base.hist.size(), 43u);
    EXPECT_EQ(copy.find(0, pos)->base.refIndex, 0);
    EXPECT_EQ(copy.duplex.counters[0], 0);
    // Merging the same source twice shows that counts add up and b is left unchanged: 5 + 5 duplex
    // observations and 1 + 1 groups in cell 1.
    a.merge(b);
    a.merge(b);
    EXPECT_EQ(a.duplex.counters[0], 10);
    EXPECT_EQ(a.find(0, pos)->base.hist[1].first, 2);
    LocusAlleleCount shortHist = site(0);
    shortHist.intervals.begin()->second[0].base.hist.resize(3);
    EXPECT_NE(testsupport::errorOf([&] { shortHist.merge(b); }).find("hist.size() == a.hist.size()"),
              std::string::npos);

    LocusAlleleCount two({{0, 9, 11}});
    AlleleCount& r0 = two.intervals.begin()->second[0];
    r0.base.refIndex = 0;
    r0.base.hist.assign(kAlleleHistCells, {0, 0});
    const uint32_t p2[] = {9, 10};
    // The outer list has one entry per position, and an empty entry files nothing. Bases thus
    // reach position 9 only, and the indel call reaches position 10 only.
    accumSingleAlleles(two, 0, 2, p2, {{{0, 20}, {0, 20}}, {}}, true, 4);
    accumSingleAlleles(two, 0, 2, p2, {{}, {{0, 0}}}, false, 22);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    two.dump(out);
    // The stream must be closed before text and size are read, since open_memstream updates them
    // only on a flush or close. The buffer then belongs to the caller, who frees it.
    fclose(out);
    std::string want = "0:10\t depth 2 seq_error 0.010000 N2 1 A2B0 1.000000 0.010000 A1B1 0.000000 1.000000"
                       " A0B2 0.000000 1.000000";
    // Positions print one higher than stored, so 9 appears as 10. Quality 20 gives the error
    // 0.010000. Sizes without a group print dashes in place of the fraction and error.
    for (int N = 3; N <= 8; ++N) {
        want += " N" + std::to_string(N) + " 0";
        for (int j = 0; j <= N; ++j) want += " A" + std::to_string(N - j) + "B" + std::to_string(j) + " - -";
    }
    // The leading dash stands for the missing indel part of the first position; on the next line
    // the dash after the tab stands for the missing base part.
    want += "-\n0:11\t- depth 1 ";
    for (int N = 2; N <= 8; ++N) {
        want += " N" + std::to_string(N) + " 0";
        for (int j = 0; j <= N; ++j) want += " A" + std::to_string(N - j) + "B" + std::to_string(j) + " -";
    }
    want += "\n";
    EXPECT_EQ(std::string(text, size), want);
    free(text);
}

}  // namespace
