// Cutting spliced reads and clipping overhangs, on single records: the CIGAR arithmetic of the pieces, clip
// folding, the overhang test and its thresholds, each piece/splice pair tested once, and the step histogram.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/readwriter/RNASplitReadsAtJunction.h"
#include "algo/readwriter/SpliceSplit.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

using namespace splicesplit;

std::vector<uint32_t> parseCigar(const std::string& text) {
    std::vector<uint32_t> out;
    uint32_t n = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + uint32_t(c - '0');
        } else {
            out.push_back(n << 4 | uint32_t(cigarCodes[(unsigned char)c]));
            n = 0;
        }
    }
    return out;
}

// A read at pos with that CIGAR; bases are a repeating pattern unless given, qualities count up.
std::unique_ptr<Read> makeRead(int32_t pos, const std::string& cigarText, std::string bases = "") {
    std::vector<uint32_t> cigar = parseCigar(cigarText);
    const int len = int(cigar_qlen(cigar.data(), int(cigar.size())));
    // Default bases: a fixed random text, so that a piece's bases show where in the read they come from.
    std::mt19937 rng(7);
    if (bases.empty())
        for (int i = 0; i < len; ++i) bases += "ACGT"[rng() % 4];
    std::vector<uint8_t> quals(static_cast<size_t>(len), 0);
    for (int i = 0; i < len; ++i) quals[size_t(i)] = uint8_t(i % 60);
    const uint8_t aux[] = {'X', 'S', 'A', '+'};
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam_init(), bam_destroy);
    bam_build(b.get(), "q1", 2, 0x41, 0, pos, pos + int32_t(cigar_rlen(cigar.data(), int(cigar.size()))), 255,
              int(cigar.size()), cigar.data(), 0, 7000, 300, len, bases.c_str(), quals.data(), 4, aux);
    return std::make_unique<BAMRead>(b.get(), nullptr, 0);
}

struct Cut {
    int32_t pos;
    std::string cigar;
    int from, to;  // query bases kept
};

std::vector<Cut> cutAll(const Read& read) {
    std::deque<ReadPiece> pieces;
    splitRead(const_cast<Read*>(&read), pieces, 0, 1 << 30, nullptr);
    std::vector<Cut> out;
    const std::string src(read.getBases(), size_t(read.len));
    for (ReadPiece& p : pieces) {
        const std::string bases(p.read->getBases(), size_t(p.read->len));
        const int from = int(src.find(bases));
        out.push_back({int32_t(p.read->pos), p.read->cigarString(), from, from + p.read->len});
        EXPECT_EQ(p.owned, p.read != &read);
        // Every piece keeps the name, flag word, mate fields, MAPQ and tags.
        EXPECT_STREQ(p.read->name, "q1");
        EXPECT_EQ(p.read->flag, 0x41);
        EXPECT_EQ(p.read->mpos, 7000u);
        EXPECT_EQ(p.read->isize, 300);
        EXPECT_EQ(p.read->mapq, 255);
        auto* br = dynamic_cast<BAMRead*>(p.read);
        EXPECT_TRUE(br);
        if (br) EXPECT_EQ(bam_aux_char(bam_aux_find(&br->bam, "XS")), '+');
        if (p.owned) delete p.read;
    }
    return out;
}

TEST(SpliceSplit, PiecesKeepTheUnclippedEndsInHardClips) {
    struct Case {
        int32_t pos;
        std::string cigar;
        std::vector<Cut> expected;
    };
    const std::vector<Case> cases = {
        {1000, "10S20M100N30M5S", {{1000, "10S20M135H", 0, 30}, {1120, "130H30M5S", 30, 65}}},
        // A deletion next to the skip ends up in the hard clip.
        {500, "20M5D100N30M", {{500, "20M135H", 0, 20}, {625, "125H30M", 20, 50}}},
        {500, "20M100N30M5D", {{500, "20M135H", 0, 20}, {620, "120H30M5D", 20, 50}}},
        // Three skips, four records; an insertion stays inside its piece.
        {0, "5S10M50N10M2I8M20N10M30N10M",
         {{0, "5S10M138H", 0, 15}, {60, "65H10M2I8M70H", 15, 35}, {98, "103H10M40H", 35, 45},
          {138, "143H10M", 45, 55}}},
        // Hard clips of the source stay on the first and the last record.
        {100, "4H10M50N10M6H", {{100, "4H10M60H", 0, 10}, {160, "60H10M6H", 10, 20}}},
        // Without a skip the read itself is the one piece.
        {300, "5S40M3S", {{300, "5S40M3S", 0, 48}}},
    };
    for (const Case& c : cases) {
        auto read = makeRead(c.pos, c.cigar);
        std::vector<Cut> got = cutAll(*read);
        ASSERT_EQ(got.size(), c.expected.size()) << c.cigar;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].pos, c.expected[i].pos) << c.cigar << " piece " << i;
            EXPECT_EQ(got[i].cigar, c.expected[i].cigar) << c.cigar << " piece " << i;
            EXPECT_EQ(got[i].from, c.expected[i].from) << c.cigar << " piece " << i;
            EXPECT_EQ(got[i].to, c.expected[i].to) << c.cigar << " piece " << i;
        }
    }
}

TEST(SpliceSplit, ClipLengthsAndFolding) {
    struct ClipCase {
        std::string cigar;
        int leading, trailing;
    };
    for (const ClipCase& c : std::vector<ClipCase>{{"3H5S10M2S4H", 5, 2}, {"5S", 5, 0}, {"2H3S4H", 3, 0},
                                                    {"10M", 0, 0}, {"2S3S10M", 5, 0}}) {
        std::vector<uint32_t> cig = parseCigar(c.cigar);
        int lead = -1, trail = -1;
        softClipLengths(cig.data(), int(cig.size()), lead, trail);
        EXPECT_EQ(lead, c.leading) << c.cigar;
        EXPECT_EQ(trail, c.trailing) << c.cigar;
    }
    struct FoldCase {
        std::string in, out;
        int32_t shift;
    };
    for (const FoldCase& c : std::vector<FoldCase>{{"10H5D3N20M", "18H20M", 8},
                                                   {"20M2D4N4H", "20M10H", 0},
                                                   {"3H2D10M1D3H", "5H10M4H", 2},
                                                   {"20M5D", "20M5D", 0}}) {
        std::vector<uint32_t> cig = parseCigar(c.in);
        EXPECT_EQ(foldClipGaps(cig), c.shift) << c.in;
        EXPECT_EQ(cigarToString(int(cig.size()), cig.data()), c.out) << c.in;
    }
}

// A reference of 'A's from refStart with the given letters placed at positions.
struct Ref {
    int32_t start;
    std::string bases;
    Ref(int32_t s, int32_t e) : start(s), bases(size_t(e - s), 'A') {}
    void put(int32_t pos, char c) { bases[size_t(pos - start)] = c; }
};

std::string runPiece(SpliceTracker& t, const Read& read, const Splice& s, bool spliceFirst) {
    ReadPiece piece(const_cast<Read*>(&read), false);
    if (spliceFirst) {
        t.addSplice(s);
        t.addPiece(piece);
    } else {
        t.addPiece(piece);
        t.addSplice(s);
    }
    ReadPiece& p = t.pending.back();
    std::string out = std::to_string(p.read->pos) + ":" + p.read->cigarString();
    if (p.owned) delete p.read;
    return out;
}

TEST(SpliceSplit, LeftOverhangClippedWhicheverComesFirst) {
    // 50 bases at 1990 with a splice (1000, 2000): 2 of the first 10 bases disagree.
    Ref ref(900, 2200);
    std::string bases(50, 'A');
    bases[2] = bases[7] = 'C';
    auto read = makeRead(1990, "50M", bases);
    for (bool spliceFirst : {true, false}) {
        SpliceTracker t;
        t.reset(40, 1, ref.bases.data(), ref.start, 2200);
        EXPECT_EQ(runPiece(t, *read, {1000, 2000}, spliceFirst), "2000:10H40M") << spliceFirst;
        EXPECT_EQ(t.spliceCount(), 1u);
        // The same splice again changes nothing.
        t.addSplice({1000, 2000});
        EXPECT_EQ(t.spliceCount(), 1u);
    }
    // Without reference bases nothing is tested.
    SpliceTracker none;
    none.reset(40, 1, nullptr, 0, 0);
    EXPECT_EQ(runPiece(none, *read, {1000, 2000}, true), "1990:50M");
}

TEST(SpliceSplit, OverhangThresholds) {
    struct Case {
        int readLength, overhang, mismatches, maxBases;
        bool clipped;
    };
    const std::vector<Case> cases = {
        {100, 1, 1, 40, true},  {100, 2, 1, 40, true},  {100, 3, 1, 40, false}, {100, 3, 2, 40, true},
        {100, 40, 2, 40, true}, {100, 41, 2, 40, false}, {100, 40, 1, 40, false},
        {51, 25, 13, 40, true}, {51, 26, 13, 40, false}, {100, 10, 5, 40, true},  {100, 9, 1, 40, false},
        {100, 5, 2, 4, false},
    };
    for (const Case& c : cases) {
        // Right overhang: the read ends `overhang` bases past the splice start 5000.
        const int32_t pos = 5000 - (c.readLength - c.overhang);
        Ref ref(pos - 100, 7000);
        std::string bases(size_t(c.readLength), 'A');
        for (int i = 0; i < c.mismatches; ++i) bases[size_t(c.readLength - 1 - i)] = 'G';
        auto read = makeRead(pos, std::to_string(c.readLength) + "M", bases);
        SpliceTracker t;
        t.reset(c.maxBases, 1, ref.bases.data(), ref.start, 7000);
        const std::string got = runPiece(t, *read, {5000, 6000}, false);
        const std::string kept = std::to_string(pos) + ":" + std::to_string(c.readLength - c.overhang) + "M" +
                                 std::to_string(c.overhang) + "H";
        EXPECT_EQ(got, c.clipped ? kept : std::to_string(pos) + ":" + std::to_string(c.readLength) + "M")
            << c.readLength << " " << c.overhang << " " << c.mismatches;
    }
}

TEST(SpliceSplit, TrimKeepsClipsAcrossDeletionsAndSoftClips) {
    // Left overhang of a soft-clipped read: 3S7M at the splice end side is cut together with its clip.
    Ref ref(0, 5000);
    std::string bases(60, 'A');
    bases[0] = bases[1] = bases[5] = 'T';
    auto read = makeRead(1993, "3S57M", bases);  // unclipped start 1990
    SpliceTracker t;
    t.reset(40, 1, ref.bases.data(), 0, 5000);
    EXPECT_EQ(runPiece(t, *read, {1000, 2000}, true), "2000:10H50M");
    // A right trim over a deletion keeps the unclipped end: 30M2D20M ends at 1052, spliced at 1040.
    std::string b2(50, 'A');
    for (int i = 40; i < 50; ++i) b2[size_t(i)] = 'C';
    auto del = makeRead(1000, "30M2D20M", b2);
    SpliceTracker t2;
    t2.reset(40, 1, ref.bases.data(), 0, 5000);
    // overhang n = 1052 - 1040 = 12 reference positions; the last 12 bases are cut, the H keeps the end.
    EXPECT_EQ(runPiece(t2, *del, {1040, 3000}, false), "1000:30M2D8M12H");
}

std::string histogram(const std::map<int32_t, int32_t>& h) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    writeStepHistogram(h, f);
    fclose(f);
    std::string out(buf, size);
    free(buf);
    return out;
}

TEST(StepHistogram, BinWidthsFromTheLargestCount) {
    struct Case {
        int32_t largest;
        size_t lines;
        std::string last;
    };
    for (const Case& c : std::vector<Case>{{1000, 21, "1000 1\n"}, {250, 26, "250 1\n"}, {70, 15, "70 1\n"},
                                           {130, 14, "130 1\n"}, {5, 6, "5 1\n"}, {0, 1, "0 3\n"}}) {
        std::map<int32_t, int32_t> h = {{0, 2}};
        h[c.largest] += 1;
        const std::string text = histogram(h);
        EXPECT_EQ(size_t(std::count(text.begin(), text.end(), '\n')), c.lines) << c.largest;
        EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), c.last) << c.largest << "\n" << text;
    }
    // Counts in one bin add up (width 50 for 1000).
    const std::string text = histogram({{10, 1}, {49, 2}, {50, 4}, {1000, 1}});
    EXPECT_EQ(text.substr(0, 12), "0 3\n50 4\n100");
    EXPECT_EQ(histogram({}), "");
}

}  // namespace
