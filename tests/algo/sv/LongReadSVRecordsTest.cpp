// The long-read SV records: edge type and order, text forms and their parsers, the candidate merge, the CIGAR
// parser's pieces and the main-read filter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "algo/sv/LongReadSV.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"
#include "support/TestSupport.h"

namespace {

SvEdge lrsvEdge(int32_t t0, uint32_t p0, bool s0, int32_t t1, uint32_t p1, bool s1, int32_t len, bool kind) {
    SvEdge e;
    e.bnds[0] = {t0, p0, s0};
    e.bnds[1] = {t1, p1, s1};
    e.len = len;
    e.kind = kind;
    return e;
}

// Contigs and ids must agree, chr1 as 0 and chr2 as 1, since lines are printed through one and
// parsed through the other.
std::vector<Contig> lrsvContigs() { return {Contig("chr1", 0, 100000), Contig("chr2", 0, 50000)}; }
std::map<std::string, int> lrsvIds() { return {{"chr1", 0}, {"chr2", 1}}; }

// An indel's size is len against the reference span of 500: 800 - 500 = 300 inserted, 500 - 100 =
// 400 deleted. A net 28900 is over the limit of 20000 passed in, and like equal strands or two
// contigs it makes a breakend with the limit as its size.
TEST(LongReadSVEdge, TypesAndSizes) {
    struct Case {
        SvEdge e;
        int type, size;
    } cases[] = {
        {lrsvEdge(0, 1000, true, 0, 1500, false, 800, true), SV_INS, 300},
        {lrsvEdge(0, 1000, true, 0, 1500, false, 100, true), SV_DEL, 400},
        {lrsvEdge(0, 1000, true, 0, 30000, false, 100, true), SIG_BND, 20000},
        {lrsvEdge(0, 1000, true, 0, 1500, true, 100, true), SIG_BND, 20000},
        {lrsvEdge(0, 1000, true, 1, 1500, false, 100, true), SIG_BND, 20000},
        {lrsvEdge(0, 1000, false, 0, 3000, true, 2000, false), SIG_SEG, -7},
    };
    for (const Case& c : cases) {
        // -7 shows whether size was written; a segment leaves it alone.
        int size = -7;
        EXPECT_EQ(c.e.getSvType(size, 20000), c.type);
        EXPECT_EQ(size, c.size);
    }
}

// Sorting needs a strict order, so no edge may be less than itself. At equal positions kind false
// comes before true and '+' before '-'.
TEST(LongReadSVEdge, StrictOrderAndNormalForm) {
    const SvEdge r = lrsvEdge(0, 10, true, 0, 20, false, 5, false);
    const SvEdge s = lrsvEdge(0, 10, true, 0, 20, false, 5, true);
    EXPECT_TRUE(r < s);
    EXPECT_FALSE(s < r);
    EXPECT_FALSE(s < s);
    const SvEdge plus = lrsvEdge(0, 10, true, 0, 20, false, 5, true);
    const SvEdge minus = lrsvEdge(0, 10, false, 0, 20, false, 5, true);
    EXPECT_TRUE(plus < minus);
    // Positions are unsigned: 2^31 sorts after every smaller position.
    const SvEdge low = lrsvEdge(0, 5, true, 0, 20, false, 5, true);
    const SvEdge high = lrsvEdge(0, 0x80000000u, true, 0, 20, false, 5, true);
    EXPECT_TRUE(low < high);
    SvEdgeSignature a, b;
    // Assigning through the base copies just the edge, so the names alone decide; a prefix sorts
    // first.
    static_cast<SvEdge&>(a) = s;
    static_cast<SvEdge&>(b) = s;
    a.name = "read1";
    b.name = "read10";
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);

    // Normal form puts the lower contig first, even with the higher position, and swaps whole
    // ends; at equal contig and position '+' goes first, as in the order above.
    SvEdge n = lrsvEdge(1, 50, true, 0, 900, false, 3, true);
    n.normalize();
    EXPECT_EQ(n.bnds[0].tid, 0);
    EXPECT_EQ(n.bnds[0].pos, 900u);
    EXPECT_EQ(n.len, 3);
    SvEdge m = lrsvEdge(0, 50, false, 0, 50, true, 3, true);
    m.normalize();
    EXPECT_TRUE(m.bnds[0].strand);
}

// Pieces number one more than the tabs, so an empty text gives one empty piece. The pointers lead
// into the text itself, which is changed and has to outlive them.
TEST(LongReadSVText, TokenizeKeepsEmptyPieces) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {{"a\tb", {"a", "b"}}, {"a\t", {"a", ""}}, {"", {""}}, {"a\t\tb", {"a", "", "b"}}};
    for (const Case& c : cases) {
        std::string text = c.text;
        std::vector<std::string> got;
        for (char* p : tokenizeInPlace(text.data(), '\t')) got.emplace_back(p);
        EXPECT_EQ(got, c.pieces) << c.text;
    }
}

// 1 means parsed, 0 malformed, -1 an unknown contig. '+' and 'S' must match exactly: "+x" reads as
// '-' and "s" as kind false. A tenth column is ignored, but a missing name or final newline is
// refused. A carriage return stays in the name.
TEST(LongReadSVText, SignatureLines) {
    const auto ids = lrsvIds();
    struct Case {
        const char* line;
        int result;
        bool strand0, kind;
        const char* name;
    } cases[] = {
        {"chr1\t100\t+\tchr1\t200\t-\t5\tS\tread1\n", 1, true, true, "read1"},
        {"chr1\t100\t+x\tchr1\t200\t-\t5\tS\tread1\n", 1, false, true, "read1"},
        {"chr1\t100\t+\tchr1\t200\t-\t5\ts\tread1\n", 1, true, false, "read1"},
        {"chr1\t100\t+\tchr1\t200\t-\t5\tS\tread1\textra\n", 1, true, true, "read1"},
        {"chr1\t100\t+\tchr1\t200\t-\t5\tS\tread1\r\n", 1, true, true, "read1\r"},
        {"chr1\t100\t+\tchr1\t200\t-\t5\tS\n", 0, false, false, ""},
        {"chr1\t100\t+\tchr1\t200\t-\t5\tS\tread1", 0, false, false, ""},
        {"chrX\t100\t+\tchr1\t200\t-\t5\tS\tread1\n", -1, false, false, ""},
    };
    for (const Case& c : cases) {
        std::string line = c.line;
        SvEdgeSignature s;
        const int r = SvEdgeSignature::parse(ids, line.data(), (int)line.size(), s, 3);
        EXPECT_EQ(r, c.result) << c.line;
        if (r != 1) continue;
        EXPECT_EQ(s.bnds[0].pos, 100u);
        EXPECT_EQ(s.bnds[1].pos, 200u);
        EXPECT_FALSE(s.bnds[1].strand);
        EXPECT_EQ(s.len, 5);
        EXPECT_EQ(s.bnds[0].strand, c.strand0) << c.line;
        EXPECT_EQ(s.kind, c.kind) << c.line;
        EXPECT_EQ(s.name, c.name);
    }
}

// Ranges, depths and var values differ from one another, so a swapped column shows in the printed
// line.
SVCandidate lrsvCandidate() {
    SVCandidate c;
    static_cast<SvEdge&>(c) = lrsvEdge(0, 1000, true, 0, 3000, false, 0, true);
    c.cnt = 3;
    c.bnd_pos_min[0] = 990;
    c.bnd_pos_max[0] = 1010;
    c.bnd_pos_min[1] = 2990;
    c.bnd_pos_max[1] = 3020;
    c.bnd_dp_near[0] = 11;
    c.bnd_dp_far[0] = 12;
    c.bnd_dp_near[1] = 13;
    c.bnd_dp_far[1] = 14;
    c.mid_dp = 5;
    c.var[0] = 1.5;
    c.var[1] = 0.25;
    c.var[2] = 1.0 / 3;
    c.filter = 4;
    return c;
}

std::string lrsvLine(const SVCandidate& c) {
    testsupport::MemoryFile m;
    c.print(m.f, lrsvContigs());
    return m.text();
}

TEST(LongReadSVText, CandidateLineAndItsParser) {
    SVCandidate c = lrsvCandidate();
    // A candidate without reads prints a dot in the last column. print adds no newline, yet the
    // parser demands one, so the tests append it.
    EXPECT_EQ(lrsvLine(c), "chr1\t1000\t+\tchr1\t3000\t-\t0\tS\t3\t990,1010\t2990,3020\t5\t11,12\t13,14\t"
                           "1.500000,0.250000,0.333333\t4\t.");
    c.reads["r2"] = {1, 2, 3, 4};
    c.reads["r1"] = {5, 6, 7, 8};
    const std::string line = lrsvLine(c);
    EXPECT_NE(line.find("\t4\tr1:5:6:7:8,r2:1:2:3:4"), std::string::npos) << line;

    std::string text = line + "\n";
    SVCandidate back;
    bool unknown = false;
    ASSERT_TRUE(SVCandidate::parse(lrsvIds(), text.data(), (int)text.size(), back, 0, &unknown));
    EXPECT_FALSE(unknown);
    EXPECT_EQ(lrsvLine(back), line);
    // Six decimals are written, so 1/3 returns as 0.333333: the text survives a round trip, the
    // exact value does not.
    EXPECT_DOUBLE_EQ(back.var[2], 0.333333);
    ASSERT_EQ(back.reads.size(), 2u);
    EXPECT_EQ(back.reads["r1"].svlen, 8);

    // Malformed lines: each is refused.
    const std::string good = lrsvLine(lrsvCandidate());
    // Columns count from 0: 9 is the first position range, 13 the second pair of depths, 14 the
    // three var values, 16 the reads. Splitting works in place, so it is done on a copy of the
    // good line.
    auto replaceColumn = [&](int k, const std::string& value) {
        std::vector<std::string> cols;
        std::string g = good;
        for (char* p : tokenizeInPlace(g.data(), '\t')) cols.emplace_back(p);
        cols[(size_t)k] = value;
        std::string out;
        for (size_t i = 0; i < cols.size(); ++i) out += (i ? "\t" : "") + cols[i];
        return out + "\n";
    };
    for (std::string bad : {replaceColumn(16, ""), replaceColumn(16, "r1:1:2:3"), replaceColumn(9, "990"),
                            replaceColumn(13, "1,2,3"), replaceColumn(14, "1,2"), std::string("\n"), good}) {
        SVCandidate out;
        EXPECT_FALSE(SVCandidate::parse(lrsvIds(), bad.data(), (int)bad.size(), out, 0)) << bad;
    }
    // Here an unknown contig still parses and sets the flag, unlike a signature line, which
    // returns -1.
    std::string foreign = replaceColumn(3, "chrZ");
    SVCandidate out;
    EXPECT_TRUE(SVCandidate::parse(lrsvIds(), foreign.data(), (int)foreign.size(), out, 0, &unknown));
    EXPECT_TRUE(unknown);
}

// Positions and length are weighted by cnt, 3 to 1: (3 x 1000 + 1400) / 4 = 1100 and (3 x 0 + 40)
// / 4 = 10. Ranges widen to cover both, depths are not summed, and a read known to both keeps the
// entry of the candidate merged into.
TEST(LongReadSVCandidate, WeightedMerge) {
    SVCandidate a = lrsvCandidate();
    a.reads["shared"] = {1, 1, 1, 1};
    SVCandidate b = lrsvCandidate();
    b.cnt = 1;
    b.bnds[0].pos = 1400;
    b.bnds[1].pos = 3400;
    b.len = 40;
    b.bnd_pos_min[0] = 900;
    b.bnd_pos_max[1] = 3500;
    b.reads["shared"] = {9, 9, 9, 9};
    b.reads["other"] = {2, 2, 2, 2};
    a.merge(b);
    EXPECT_EQ(a.cnt, 4);
    EXPECT_EQ(a.bnds[0].pos, 1100u);
    EXPECT_EQ(a.bnds[1].pos, 3100u);
    EXPECT_EQ(a.len, 10);
    EXPECT_EQ(a.bnd_pos_min[0], 900u);
    EXPECT_EQ(a.bnd_pos_max[1], 3500u);
    EXPECT_EQ(a.reads["shared"].pos0, 1u);
    EXPECT_EQ(a.reads.size(), 2u);
    EXPECT_EQ(a.bnd_dp_near[0], 11);
    EXPECT_EQ(a.filter, 4);
    SVCandidate copy = a;
    copy.reads.clear();
    EXPECT_EQ(a.reads.size(), 2u);
    // A read counts as shared if name and values match; "shared" is in both but with other values,
    // so just "other" is returned.
    EXPECT_EQ(sharedSupportingReads(a, b).size(), 1u);
    EXPECT_EQ(sharedSupportingReads(a, b)[0].first, "other");
}

// A read over its own CIGAR array.
struct LrsvRead {
    Read read;
    std::vector<uint32_t> cigar;
    LrsvRead(const char* text, uint32_t pos, bool reverse) {
        for (const char* p = text; *p;) {
            char* end = nullptr;
            const unsigned long n = strtoul(p, &end, 10);
            const char* ops = "MIDNSHP=XB";
            // Packed as in BAM: the length above the low four bits, the operator's index in ops
            // below, so 5S is 5 x 16 + 4 = 84.
            cigar.push_back((uint32_t)n << 4 | (uint32_t)(strchr(ops, *end) - ops));
            p = end + 1;
        }
        read.name = "q1";
        read.pos = pos;
        read.flag = reverse ? 0x10 : 0;
        // Taken after the loop, since push_back may move the array. The pointer leads into this
        // object's own vector, so a copied LrsvRead would still point at the source.
        read.cigar = cigar.data();
        read.n_cigar = (int)cigar.size();
    }
};

// A piece lists contig, reference from and to, read from and to. The limit of 40 splits at 40D but
// not at 39D. Clips count towards the read length: 500 + 2000 + 1500 + 200 = 4200. On the reverse
// strand read offsets count from the other end and the reference runs downwards, so 2500 to 4000
// becomes 4200 - 4000 = 200 to 1700, and the pieces swap order.
TEST(LongReadSVSegments, CigarPieces) {
    struct Case {
        const char* cigar;
        uint32_t pos;
        bool reverse;
        int readLength;
        std::vector<ReadAlignSegment> pieces;
    } cases[] = {
        {"100M", 50, false, 100, {{2, 50, 150, 0, 100}}},
        {"5S10M", 100, true, 15, {{2, 110, 100, 0, 10}}},
        {"100M39D100M", 0, false, 200, {{2, 0, 239, 0, 200}}},
        {"100M40D100M", 0, false, 200, {{2, 0, 100, 0, 100}, {2, 140, 240, 100, 200}}},
        {"100M50I100M", 0, false, 250, {{2, 0, 100, 0, 100}, {2, 100, 200, 150, 250}}},
        {"5I100M", 0, false, 105, {{2, 0, 100, 5, 105}}},
        {"500H2000M3000D1500M200S", 1000, false, 4200, {{2, 1000, 3000, 500, 2500}, {2, 6000, 7500, 2500, 4000}}},
        {"500H2000M3000D1500M200S", 1000, true, 4200, {{2, 7500, 6000, 200, 1700}, {2, 3000, 1000, 1700, 3700}}},
    };
    for (const Case& c : cases) {
        LrsvRead r(c.cigar, c.pos, c.reverse);
        ReadSegments out;
        ASSERT_TRUE(LongReadSV::Engine::parseAlignment(r.read, out, 2, 40, "LongReadSV")) << c.cigar;
        EXPECT_EQ(out.readLength, c.readLength) << c.cigar;
        EXPECT_EQ(out.name, "q1");
        ASSERT_EQ(out.segments.size(), c.pieces.size()) << c.cigar;
        for (size_t k = 0; k < c.pieces.size(); ++k) EXPECT_TRUE(out.segments[k] == c.pieces[k]) << c.cigar << " " << k;
    }
    LrsvRead rev("5S10M", 100, true);
    ReadSegments out;
    ASSERT_TRUE(LongReadSV::Engine::parseAlignment(rev.read, out, 0, 40, "LongReadSV"));
    EXPECT_TRUE(out.segments[0].isRefNeg());

    // An N is reported on stderr and refused with false, while an operator code outside the table,
    // as in the next case, throws.
    LrsvRead spliced("100M200N100M", 0, false);
    ReadSegments none;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(LongReadSV::Engine::parseAlignment(spliced.read, none, 0, 40, "LongReadSV"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Read q1 Unhandled CIGAR operator N op 3\nSAM parsing warning: Unhandled CIGAR operator \n");

    LrsvRead bad("100M", 0, false);
    bad.cigar[0] = 100u << 4 | 11u;
    EXPECT_EQ(testsupport::errorOf([&] {
                  ReadSegments s;
                  LongReadSV::Engine::parseAlignment(bad.read, s, 0, 40, "LongReadSV");
              }),
              "LongReadSV: Error: SAM parsing error: Unrecognized CIGAR operator, at read \"q1\"\n");
    Read empty;
    ReadSegments e;
    EXPECT_FALSE(LongReadSV::Engine::parseAlignment(empty, e, 0, 40, "LongReadSV"));
}

// Name decides first, then the contig of the first piece: b starts later in the read, 600 against
// 0, but lies on contig 0 and comes first; named rr it falls behind r.
TEST(LongReadSVSegments, RecordOrder) {
    ReadSegments a, b;
    a.name = "r";
    b.name = "r";
    a.segments.push_back({1, 500, 900, 0, 400});
    b.segments.push_back({0, 9000, 9500, 600, 1100});
    EXPECT_TRUE(b < a);  // the first piece's contig decides before its read offset
    b.name = "q";
    EXPECT_TRUE(b < a);
    b.name = "rr";
    EXPECT_TRUE(a < b);
}

// apply returns the read itself to pass it and null to drop it. The match is by name, so primary
// passes though it is a different object from target; flag 0x800 marks a supplementary alignment.
TEST(LongReadSVFilter, MainReadFilterPassesThePrimaryOnly) {
    Read target, primary, supplementary, other;
    target.name = primary.name = supplementary.name = "q7";
    other.name = "q8";
    supplementary.flag = 0x800;
    MainReadFilter filter(&target);
    EXPECT_EQ(filter.apply(&primary), &primary);
    EXPECT_EQ(filter.apply(&supplementary), nullptr);
    EXPECT_EQ(filter.apply(&other), nullptr);
    // The clone must carry the target along, or it could not recognise q7.
    std::unique_ptr<ReadFilter> clone(filter.clone(nullptr));
    EXPECT_EQ(clone->name, "MainReadFilter");
    EXPECT_EQ(clone->apply(&primary), &primary);
}

}  // namespace

namespace {

// Damaged lines (bytes replaced, cut, tabs and commas moved) never crash the line parsers.
TEST(LongReadSVText, DamagedLinesAreRefusedOrReadSafely) {
    SVCandidate c = lrsvCandidate();
    c.reads["r1"] = {5, 6, 7, 8};
    const std::string candidate = lrsvLine(c) + "\n";
    const std::string signature = "chr1\t100\t+\tchr2\t200\t-\t5\tS\tread1\n";
    std::string row = "7,chr1:1-2,1,500,12,20,6.000000,0.000000,0.000000,0.000000,0.000000,0.125000,0\n";
    std::mt19937 rng(11);
    const char alphabet[] = "\t,:\n.-+0123456789chrSR";
    testing::internal::CaptureStderr();
    // Rounds alternate between the three line forms, 1000 each, with one to four edits per line.
    // Results are ignored, since an edit can leave a line valid; what counts is that each call
    // returns.
    for (int k = 0; k < 3000; ++k) {
        const std::string& base = k % 3 == 0 ? candidate : k % 3 == 1 ? signature : row;
        std::string line = base;
        const int edits = 1 + (int)(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % line.size();
            switch (rng() % 3) {
            case 0: line[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
            case 1: line.erase(at, 1 + rng() % 5); break;
            default: line.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
            }
            // Keeps the next edit from taking a remainder by a length of zero.
            if (line.empty()) line = "\n";
        }
        std::vector<char> text(line.begin(), line.end());
        // The terminator lies behind the counted length: the first two parsers get that length as
        // well, the third just the text.
        text.push_back('\0');
        if (k % 3 == 0) {
            SVCandidate out;
            bool unknown = false;
            SVCandidate::parse(lrsvIds(), text.data(), (int)line.size(), out, k, &unknown);
        } else if (k % 3 == 1) {
            SvEdgeSignature out;
            SvEdgeSignature::parse(lrsvIds(), text.data(), (int)line.size(), out, k);
        } else {
            CandidateModel::CandidateData out;
            // The row parser is given text without its newline, so the newline is overwritten
            // first.
            if (!text.empty() && line.back() == '\n') text[line.size() - 1] = '\0';
            out.parse(text.data());
        }
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace
