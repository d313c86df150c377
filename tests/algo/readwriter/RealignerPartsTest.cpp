// The realigner's parts on small records: consensus construction, the left shift, placing reads on a consensus,
// allele classes, the acceptance of a new alignment, NM, the rewritten record's tags, the mate fixer's pairing
// and template lengths, and the target events.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/readwriter/AlignedRead.h"
#include "algo/readwriter/Realigner.h"
#include "algo/readwriter/RealignMateFixer.h"
#include "base/Exception.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

using namespace realign;

// Packs text such as "20M2D" into BAM CIGAR words, length in the upper 28 bits and operation in
// the low 4: 20M becomes 20 << 4 | 0 = 320, 2D becomes 2 << 4 | 2 = 34. Empty text gives an empty
// CIGAR, used below for an unmapped read.
Cigar parse(const std::string& text) {
    Cigar out;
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

using BamPtr = std::unique_ptr<bam1_t, void (*)(bam1_t*)>;

// Positions are 0-based and on contig 0. A negative mpos sets the mate contig to -1, that is, no
// mate. bases must have as many letters as the CIGAR has query bases; each gets quality 30.
BamPtr makeRecord(const char* name, uint16_t flag, int32_t pos, const std::string& cigarText, const std::string& bases,
                  int32_t mpos = -1, int32_t isize = 0, const std::vector<uint8_t>& aux = {}, uint8_t mapq = 60) {
    Cigar cigar = parse(cigarText);
    std::vector<uint8_t> quals(bases.size(), 30);
    BamPtr b(bam_init(), bam_destroy);
    bam_build(b.get(), name, int(strlen(name)), flag, 0, pos, pos + int32_t(cigar_rlen(cigar.data(), int(cigar.size()))),
              mapq, int(cigar.size()), cigar.data(), mpos >= 0 ? 0 : -1, mpos, isize, int(bases.size()), bases.c_str(),
              quals.data(), int(aux.size()), aux.data());
    b->end = bam_end_pos(b.get());
    return b;
}

std::unique_ptr<Read> makeRead(int32_t pos, const std::string& cigar, const std::string& bases,
                               const std::vector<uint8_t>& aux = {}, uint8_t mapq = 60) {
    BamPtr b = makeRecord("r1", 0, pos, cigar, bases, -1, 0, aux, mapq);
    return std::make_unique<BAMRead>(b.get(), nullptr, 0);
}

std::string randomBases(size_t n, unsigned seed) {
    std::string s;
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        // A linear congruential generator, so the same n and seed give the same bases on each run.
        // Bits 16 and 17 pick the base because the lowest bits of such a generator repeat after a
        // few steps.
        x = x * 1103515245u + 12345u;
        s += "ACGT"[(x >> 16) & 3];
    }
    return s;
}

TEST(RealignConsensus, KnownIndelConsensuses) {
    const std::string window = randomBases(100, 1);
    Consensus del;
    // Position 1040 is offset 40 of a window that starts at 1000. A REF of 4 against an ALT of 1
    // keeps the anchor base at 40, removes offsets 41 to 43 and leaves 100 - 44 = 56 bases.
    createConsensus(window, 1000, 1040, 4, window.substr(40, 1), del);
    EXPECT_EQ(cigarText(del.cigar), "41M3D56M");
    EXPECT_EQ(del.bases.size(), 97u);
    EXPECT_EQ(del.bases, window.substr(0, 41) + window.substr(44));
    Consensus ins;
    createConsensus(window, 1000, 1040, 1, window.substr(40, 1) + "CG", ins);
    EXPECT_EQ(cigarText(ins.cigar), "41M2I59M");
    EXPECT_EQ(ins.bases, window.substr(0, 41) + "CG" + window.substr(41));
    // REF ending at the window end gives a final M of 0.
    Consensus end;
    // 96 + 4 reaches offset 100, the window's end. The empty last M is kept, so the CIGAR still
    // has three parts, 97M3D0M.
    createConsensus(window, 1000, 1096, 4, window.substr(96, 1), end);
    EXPECT_EQ(end.cigar.size(), 3u);
    EXPECT_EQ(cigar_oplen(end.cigar[2]), 0u);
    EXPECT_THROW(createConsensus(window, 1000, 1040, 2, "AC", del), RuntimeError);
}

TEST(RealignConsensus, AlleleClasses) {
    struct Case {
        int r;
        std::vector<std::string> alts;
        int type;
    };
    // The class follows from the ALT lengths against REF: 1 and 2 are equal lengths of one base
    // and of more, 3 is a different length, 4 a mix of the two, 5 a symbolic or breakend allele, 0
    // no ALT. {"CA", "CAT"} is 3, not 4, because both differ from a REF of 1.
    for (const Case& c : std::vector<Case>{{1, {"A"}, 1}, {2, {"AC"}, 2}, {1, {"ACG"}, 3}, {3, {"A"}, 3},
                                           {1, {"<DEL>"}, 5}, {1, {"A]2:100]"}, 5}, {1, {".A"}, 5},
                                           {1, {"C", "CA"}, 4}, {1, {}, 0}, {1, {"CA", "CAT"}, 3}})
        EXPECT_EQ(classifyAlleles(c.r, c.alts), c.type) << c.r << " " << (c.alts.empty() ? "" : c.alts[0]);
}

TEST(RealignConsensus, LeftShiftMovesTheIndelToItsLeftmostPlace) {
    // Window: random, with the base at 20 (the deleted one) equal to 17..19 and 16 different.
    std::string ref = randomBases(80, 2);
    ref[16] = 'C';
    ref[17] = ref[18] = ref[19] = ref[20] = 'A';
    // The deleted A at 20 can trade places with the As at 19, 18 and 17 and stops at the C at 16:
    // three steps turn 20M1D30M into 17M1D33M. A deletion is shifted by the reference alone, so no
    // read bases are passed.
    EXPECT_EQ(cigarText(leftShiftIndel(parse("20M1D30M"), ref.c_str(), int(ref.size()), nullptr, 0, 0)),
              "17M1D33M");
    std::string other = ref;
    other[19] = 'G';
    EXPECT_EQ(cigarText(leftShiftIndel(parse("20M1D30M"), other.c_str(), int(other.size()), nullptr, 0, 0)),
              "20M1D30M");
    // Two indels, or a clip before the match: unchanged.
    EXPECT_EQ(cigarText(leftShiftIndel(parse("10M1D10M1I10M"), ref.c_str(), 80, nullptr, 0, 0)), "10M1D10M1I10M");
    EXPECT_EQ(cigarText(leftShiftIndel(parse("3S17M1D30M"), ref.c_str(), 80, nullptr, 0, 0)), "3S17M1D30M");
    // An insertion of an A after the run of As moves to the run's start.
    std::string bases = ref.substr(0, 21) + "A" + ref.substr(21, 28);
    // The inserted A moves over the four As at 17 to 20, so 21M1I28M becomes 17M1I32M and the read
    // length stays 50. Here the read's bases are needed, because the inserted base is not in the
    // reference.
    EXPECT_EQ(cigarText(leftShiftIndel(parse("21M1I28M"), ref.c_str(), 80, bases.c_str(), 0, 0)), "17M1I32M");
}

TEST(RealignConsensus, ConsensusFromReadNeedsOneCleanIndel) {
    const std::string window = randomBases(120, 3);
    // The read starts at offset 10, matches offsets 10 to 39, inserts GT and matches 40 to 59. The
    // consensus bases cover the whole window with GT added, 122 in all, while the CIGAR is the
    // read's own and counts from refOffset.
    auto read = makeRead(1010, "30M2I20M", window.substr(10, 30) + "GT" + window.substr(40, 20));
    AlignedRead ar(read.get(), 0, 0);
    ar.stripClips();
    Consensus c;
    ASSERT_TRUE(consensusFromRead(window, 1000, ar, c));
    EXPECT_EQ(c.refOffset, 10);
    EXPECT_EQ(c.bases, window.substr(0, 40) + "GT" + window.substr(40));
    EXPECT_EQ(cigarText(c.cigar), "30M2I20M");
    auto withN = makeRead(1010, "30M2I20M", window.substr(10, 30) + "GN" + window.substr(40, 20));
    AlignedRead an(withN.get(), 0, 0);
    an.stripClips();
    EXPECT_FALSE(consensusFromRead(window, 1000, an, c));
    auto two = makeRead(1010, "20M1D10M1I10M", randomBases(41, 4));
    AlignedRead at(two.get(), 0, 0);
    at.stripClips();
    EXPECT_FALSE(consensusFromRead(window, 1000, at, c));
}

TEST(RealignConsensus, PlacingReadsOnAConsensus) {
    Consensus del;
    del.refOffset = 0;
    del.cigar = parse("50M3D50M");
    Consensus ins;
    ins.refOffset = 0;
    ins.cigar = parse("50M4I50M");
    struct Case {
        const Consensus* c;
        int offset;
        int startExpected;  // -1: unchanged
        std::string cigar;  // "" : alignment kept (no new CIGAR)
    };
    // offset is where the read's first base falls on the consensus, whose indel sits at 50. From
    // 10, 40 bases lie before it; 20 follow the deletion, but 16 follow the insertion, as 4 of the
    // 60 are inserted bases. From 52, two of the four inserted bases lie before the read, which
    // leaves 2I58M and a start at 1050, the insertion's place on the reference.
    const std::vector<Case> cases = {
        {&del, 10, 1010, "40M3D20M"},
        {&del, 50 - 60, 990, "60M"},  // ends before the indel... offset -10 + 60 = 50 = E
        {&del, 50, -1, ""},           // starts exactly at E next to a deletion
        {&ins, 10, 1010, "40M4I16M"},
        {&ins, 48, 1048, "2M4I54M"},
        {&ins, 52, 1050, "2I58M"},  // starts inside the insertion
        {&ins, 45, 1045, "5M4I51M"},
    };
    for (const Case& c : cases) {
        auto read = makeRead(2000, "60M", randomBases(60, 5));
        AlignedRead ar(read.get(), 0, 0);
        ASSERT_TRUE(placeReadOnConsensus(*c.c, 1000, ar, c.offset)) << c.offset;
        // A read that does not cross the indel is still placed, so the call returns true, but
        // realignedCigar stays empty and the start is not compared.
        if (c.cigar.empty() || c.cigar == "60M") {
            EXPECT_TRUE(ar.realignedCigar.empty()) << c.offset;
        } else {
            EXPECT_EQ(ar.realignedStart, c.startExpected) << c.offset;
            EXPECT_EQ(cigarText(ar.realignedCigar), c.cigar) << c.offset;
        }
    }
    Consensus leadingD;
    leadingD.cigar = parse("3D50M");
    auto read = makeRead(2000, "60M", randomBases(60, 5));
    AlignedRead ar(read.get(), 0, 0);
    EXPECT_FALSE(placeReadOnConsensus(leadingD, 1000, ar, 0));
    // Soft clips come back around the new CIGAR.
    auto clipped = makeRead(2000, "5S60M3S", randomBases(68, 6));
    // 5 and 3 are the read's soft clip lengths. The offset refers to the first unclipped base, so
    // the 60 middle bases are placed as in the first case above and the clips are added outside.
    AlignedRead ac(clipped.get(), 5, 3);
    ASSERT_TRUE(placeReadOnConsensus(del, 1000, ac, 10));
    EXPECT_EQ(cigarText(ac.realignedCigar), "5S40M3D20M3S");
}

TEST(AlignedReadTest, CommitLimitsAndMismatchTags) {
    auto read = makeRead(1000, "50M", randomBases(50, 7));
    struct Case {
        int start;
        std::string cigar;
        bool accepted;
    };
    // The read lies at 1000 and may move by at most 200 either way, limits included: 800 and 1200
    // pass, 799 and 1201 do not. An unchanged CIGAR is refused even with a new start, and so is an
    // empty one. A start of -1 is accepted and not held against the limit.
    for (const Case& c : std::vector<Case>{{1200, "20M2D30M", true}, {800, "20M2D30M", true}, {1201, "20M2D30M", false},
                                           {799, "20M2D30M", false}, {1100, "50M", false}, {-1, "20M2D30M", true},
                                           {1000, "", false}}) {
        AlignedRead ar(read.get(), 0, 0);
        ar.realignedStart = c.start;
        if (!c.cigar.empty()) ar.realignedCigar = parse(c.cigar);
        EXPECT_EQ(ar.commitRealignment(200), c.accepted) << c.start << " " << c.cigar;
    }
    // NM: mismatches, insertions and inner deletions; bases past the window end count nothing.
    const std::string ref = randomBases(200, 8);
    // Offset 10 of the reference is position 1010. The read takes offsets 10 to 29, TT as the
    // insertion, skips offset 30 and takes 31 to 58; its first base is then changed. That gives 1
    // mismatch, 2 inserted bases and 1 deleted base.
    std::string bases = ref.substr(10, 20) + "TT" + ref.substr(31, 28);
    bases[0] = bases[0] == 'A' ? 'C' : 'A';
    auto r2 = makeRead(1010, "50M", bases);
    AlignedRead ar(r2.get(), 0, 0);
    ar.realignedStart = 1010;
    ar.realignedCigar = parse("20M2I1D28M");
    ar.computeMismatchTags(ref.c_str(), 1000);
    EXPECT_EQ(ar.nm, 1 + 2 + 1);
    // The leading 2D uses up two reference bases, so the start goes back to 1008 to keep the first
    // M at 1010.
    ar.realignedCigar = parse("2D20M2I1D28M1D");
    ar.realignedStart = 1008;
    ar.computeMismatchTags(ref.c_str(), 1000);
    EXPECT_EQ(ar.nm, 1 + 2 + 1);  // deletions at either end are left out
    const std::string shortRef = ref.substr(0, 25);
    ar.realignedStart = 1010;
    ar.realignedCigar = parse("50M");
    ar.computeMismatchTags(shortRef.c_str(), 1000);
    EXPECT_EQ(ar.nm, 1);
}

TEST(AlignedReadTest, RewrittenRecordTags) {
    // NM:C:3 and MD:Z:50 present; a move gets OP, a CIGAR change OC; MD goes.
    const std::vector<uint8_t> aux = {'N', 'M', 'C', 3, 'M', 'D', 'Z', '5', '0', 0, 'X', 'Y', 'A', 'q'};
    auto read = makeRead(1000, "50M", randomBases(50, 9), aux, 60);
    // With a move of 0 the position is the same and OP must be missing; with 7 it holds the old
    // position as a 1-based number, 1001 for 1000.
    for (int move : {0, 7}) {
        AlignedRead ar(read.get(), 0, 0);
        ar.realignedStart = 1000 + move;
        ar.realignedCigar = parse("20M2D30M");
        ar.realignedMappingQual = 70;
        ASSERT_TRUE(ar.commitRealignment(200));
        // 300 does not fit the one-byte type C of the old NM, so the tag has to become a 32-bit i;
        // 2 fits and keeps C.
        ar.nm = move ? 300 : 2;
        // toBam(true) hands over a record that the loop destroys itself; with false, below, a
        // second call returns the same pointer and the test does not free it.
        bam1_t* b = ar.toBam(true);
        EXPECT_EQ(b->core.pos, 1000 + move);
        EXPECT_EQ(b->core.qual, 70);
        // The bin depends on the reference span, here 50 read bases plus 2 deleted ones; a stale
        // bin could make indexed lookups miss the record.
        EXPECT_EQ(b->core.bin, bam_reg2bin(1000 + move, 1000 + move + 52));
        EXPECT_EQ(cigarToString(b->core.n_cigar, bam_get_cigar(b)), "20M2D30M");
        EXPECT_STREQ(bam_aux_string(bam_aux_find(b, "OC")), "50M");
        EXPECT_EQ(bam_aux_find(b, "OP") != nullptr, move != 0);
        if (move) EXPECT_EQ(bam_aux_int(bam_aux_find(b, "OP")), 1001);
        EXPECT_EQ(bam_aux_find(b, "MD"), nullptr);
        const uint8_t* nm = bam_aux_find(b, "NM");
        ASSERT_NE(nm, nullptr);
        EXPECT_EQ(*nm, move ? 'i' : 'C');
        EXPECT_EQ(bam_aux_int(nm), move ? 300 : 2);
        EXPECT_EQ(bam_aux_char(bam_aux_find(b, "XY")), 'q');
        bam_validate(b);
        bam_destroy(b);
    }
    // Without NM none is added.
    auto plain = makeRead(1000, "50M", randomBases(50, 9));
    AlignedRead ar(plain.get(), 0, 0);
    ar.realignedCigar = parse("20M2D30M");
    ASSERT_TRUE(ar.commitRealignment(200));
    bam1_t* b = ar.toBam(false);
    EXPECT_EQ(bam_aux_find(b, "NM"), nullptr);
    EXPECT_EQ(ar.toBam(false), b);  // kept and returned again
}

TEST(AlignedReadTest, ClipsPutBack) {
    auto hard = makeRead(1000, "5H50M", randomBases(50, 10));
    AlignedRead ah(hard.get(), 0, 0);
    // Hard clips alone are not put back, so 5H is missing from the result, while the 2H outside
    // soft clips comes back with them below.
    ah.setRealignedCigar(parse("20M2D30M"));
    EXPECT_EQ(cigarText(ah.realignedCigar), "20M2D30M");
    auto both = makeRead(1000, "2H3S45M2S", randomBases(50, 11));
    AlignedRead ab(both.get(), 3, 2);
    ab.setRealignedCigar(parse("20M1I24M"));
    EXPECT_EQ(cigarText(ab.realignedCigar), "2H3S20M1I24M2S");
    ab.stripClips();
    EXPECT_EQ(cigarText(ab.realignedCigar), "45M");
}

// Writes the records the fixer hands out into a list instead of a file.
class CollectingFixer {
public:
    CollectingFixer(int maxIsize) {
        ctx.shard.start = 0;
        ctx.shard.end = 1000000;
        fixer = std::make_unique<RealignMateFixer>(&ctx, nullptr, maxIsize, 200, 150000);
    }
    // Declared before fixer, which is given its address: members are destroyed in reverse order,
    // so ctx outlives the fixer.
    AlgoContext ctx;
    std::unique_ptr<RealignMateFixer> fixer;
};

TEST(RealignMateFixerTest, SyncSetsMateFieldsAndFivePrimeTemplateLengths) {
    CollectingFixer f(3000);
    struct Case {
        uint16_t flagA, flagB;
        int32_t posA, posB;
        std::string cigarA, cigarB;
        int32_t isizeA, aPos, aMpos, bMpos;
    };
    // Template length runs between 5' ends, the start of a forward read and the last base of a
    // reverse one, both counted: a positive distance gets +1, a negative one -1. In the third case
    // 120 - 149 - 1 = -30. The second read gets the opposite sign.
    const std::vector<Case> cases = {
        // forward at 100 (50M), reverse at 300 (40M5D10M: 5' end at 354): 354 - 100 + 1
        {0x63, 0x93, 100, 300, "50M", "40M5D10M", 255, 100, 300, 100},
        // both forward: 300 - 100 + 1
        {0x43, 0x83, 100, 300, "50M", "50M", 201, 100, 300, 100},
        // first read reverse ending after the second's start: 5' of a = 149 > 120
        {0x53, 0xa3, 100, 120, "50M", "50M", -30, 100, 120, 100},
        // a unmapped: placed at b
        {0x47, 0x8b, 250, 300, "", "50M", 0, 300, 300, 300},
    };
    for (const Case& c : cases) {
        std::string basesA(c.cigarA.empty() ? 50 : cigar_qlen(parse(c.cigarA).data(), int(parse(c.cigarA).size())), 'A');
        BamPtr a = makeRecord("p", c.flagA, c.posA, c.cigarA, basesA, c.posB, 0);
        BamPtr b = makeRecord("p", c.flagB, c.posB, c.cigarB, std::string(50, 'C'), c.posA, 0);
        // With false the record stays the property of the BamPtr; FixerRun::add passes true and
        // releases its pointer instead.
        MateFixRecord* ra = MateFixRecord::make(a.get(), false);
        MateFixRecord* rb = MateFixRecord::make(b.get(), false);
        f.fixer->syncMateInfo(ra, rb);
        EXPECT_EQ(ra->isize, c.isizeA) << c.cigarA << " " << c.cigarB;
        EXPECT_EQ(rb->isize, -c.isizeA);
        EXPECT_EQ(ra->pos, c.aPos);
        EXPECT_EQ(ra->mpos, c.aMpos);
        EXPECT_EQ(rb->mpos, c.bMpos);
        EXPECT_EQ(ra->mateCigar, c.cigarB);
        EXPECT_EQ(rb->mateCigar, c.cigarA);
        EXPECT_TRUE(ra->mateBits & MateFixRecord::kMateInfoSet);
        delete ra;
        delete rb;
    }
}

TEST(RealignMateFixerTest, RecordOrder) {
    BamPtr a = makeRecord("b", 0, 100, "10M", "ACGTACGTAC");
    BamPtr b = makeRecord("a", 0x10, 100, "10M", "ACGTACGTAC");
    BamPtr c = makeRecord("a", 0, 100, "10M", "ACGTACGTAC");
    BamPtr d = makeRecord("a", 0, 99, "10M", "ACGTACGTAC");
    std::unique_ptr<MateFixRecord> ra(MateFixRecord::make(a.get(), false)), rb(MateFixRecord::make(b.get(), false)),
        rc(MateFixRecord::make(c.get(), false)), rd(MateFixRecord::make(d.get(), false));
    MateFixRecordLess less;
    EXPECT_TRUE(less(rd.get(), rc.get()));  // position
    // The forward record is named b and the reverse one a, so name order would give the opposite
    // answer; this shows that strand is compared before name.
    EXPECT_TRUE(less(ra.get(), rb.get()));  // forward before reverse
    EXPECT_TRUE(less(rc.get(), ra.get()));  // then name
    EXPECT_FALSE(less(rc.get(), rc.get()));
}

// Keeps (name, position, mate position, template length, MC) of every record written.
class CollectWriter : public ReadWriter {
public:
    CollectWriter() : ReadWriter("collect", {}) {}
    int close() override { return 0; }
    // Stores the record as text at once, as in "p1@100 m300 t250 MC:50M", so nothing depends on b
    // after the call returns. Positions are 0-based, and MC is left out when the tag is missing.
    int write(const bam1_t* b) override {
        const uint8_t* mc = bam_aux_find(b, "MC");
        written.push_back(std::string(bam_get_qname(b)) + "@" + std::to_string(b->core.pos) + " m" +
                          std::to_string(b->core.mpos) + " t" + std::to_string(b->core.isize) +
                          (mc ? std::string(" MC:") + bam_aux_string(mc) : ""));
        return 0;
    }
    void setThreadCoop(thread_coop*) override {}
    std::vector<std::string> written;
};

struct FixerRun {
    FixerRun(int maxIsize, int maxBuffered, uint32_t pieceStart = 0, uint32_t pieceEnd = 1000000) {
        ctx.shard.start = pieceStart;
        ctx.shard.end = pieceEnd;
        fixer = std::make_unique<RealignMateFixer>(&ctx, &writer, maxIsize, 200, maxBuffered);
        fixer->reset(0);
    }
    // A record the fixer owns.
    void add(const char* name, uint16_t flag, int32_t pos, int32_t mpos, int32_t isize, bool mayFlush = true) {
        BamPtr b = makeRecord(name, flag, pos, "50M", std::string(50, 'A'), mpos, isize);
        fixer->addRead(MateFixRecord::make(b.release(), true), mayFlush);
    }
    AlgoContext ctx;
    CollectWriter writer;
    std::unique_ptr<RealignMateFixer> fixer;
};

TEST(RealignMateFixerTest, FullFlushKeepsTheMarginAndNothingIsLost) {
    // A buffer of 5 forces full flushes; unpaired reads 100 bases apart.
    for (int maxIsize : {3000, 0}) {
        FixerRun run(maxIsize, 5);
        for (int i = 0; i < 40; ++i) run.add(("r" + std::to_string(i)).c_str(), 0, i * 100, -1, 0);
        // The flush wrote only records at least 400 bases behind the adding read.
        ASSERT_FALSE(run.writer.written.empty());
        // The last read is added at 39 * 100 = 3900, so lastMateFixLoc may be at most 3500 before
        // flushAll.
        EXPECT_LE(run.fixer->lastMateFixLoc + 400, 3900);
        run.fixer->flushAll();
        ASSERT_EQ(run.writer.written.size(), 40u) << maxIsize;
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(run.writer.written[size_t(i)].substr(0, run.writer.written[size_t(i)].find(' ')),
                      "r" + std::to_string(i) + "@" + std::to_string(i * 100));
        // A record of the piece that arrives behind written ones is an error, not a silent loss.
        BamPtr late = makeRecord("late", 0, 10, "50M", std::string(50, 'A'));
        EXPECT_THROW(run.fixer->addRead(MateFixRecord::make(late.release(), true), true), RuntimeError);
    }
}

TEST(RealignMateFixerTest, MatesPairedAndRecordsOutsideThePieceNotWritten) {
    FixerRun run(3000, 150000, 0, 1000);
    // A pair whose first read moved: both get mate fields from each other; the MC tags follow the CIGARs.
    run.add("p1", 0x63, 100, 400, 350);
    run.add("p1", 0x93, 300, 100, -350);
    // An unmapped read placed at its mate; a read beyond the piece end is kept back from the output.
    run.add("u1", 0x47, 500, 600, 0);
    run.add("u1", 0x8b, 600, 600, 0);
    run.add("out", 0, 1200, -1, 0);
    run.fixer->flushAll();
    // The first p1 came with mate position 400 and length 350; from the real mate at 300, whose
    // last base is 349, the length becomes 349 - 100 + 1 = 250. The unmapped u1 goes from 500 to
    // 600. One u1 has a mapped mate and carries its 50M in MC, the other has an unmapped mate and
    // no MC.
    const std::vector<std::string> expected = {"p1@100 m300 t250 MC:50M", "p1@300 m100 t-250 MC:50M",
                                               "u1@600 m600 t0 MC:50M", "u1@600 m600 t0"};
    EXPECT_EQ(run.writer.written, expected);
}

TEST(RealignerEvents, PointsCloseTogetherMakeATarget) {
    // A single point is no target, two points 9 bases apart make one, and 10 apart, below, is too
    // far. absorb keeps the first start and takes over the later stop.
    Realigner::Event e("chr1", 100, 100, 200, 1);
    EXPECT_FALSE(e.validTarget());
    e.absorb(Realigner::Event("chr1", 109, 109, 210, 1));
    EXPECT_TRUE(e.validTarget());
    EXPECT_EQ(e.start, 100);
    EXPECT_EQ(e.stop, 109);
    Realigner::Event far("chr1", 100, 100, 200, 1);
    far.absorb(Realigner::Event("chr1", 110, 110, 210, 1));
    EXPECT_FALSE(far.validTarget());
    // Events of type 2 may lie much further apart than points: 499 bases still make a target, 500
    // do not. farestPos takes the larger value, 310 over 300.
    Realigner::Event del("chr1", 100, 100, 300, 2);
    del.absorb(Realigner::Event("chr1", 105, 105, 310, 2));
    EXPECT_EQ(del.start, 100);
    EXPECT_EQ(del.stop, 105);
    EXPECT_EQ(del.farestPos, 310);
    Realigner::Event wide("chr1", 100, 100, 300, 2);
    wide.absorb(Realigner::Event("chr1", 600, 600, 700, 2));
    EXPECT_FALSE(wide.validTarget());  // 500 apart
    Realigner::Event edge("chr1", 100, 100, 300, 2);
    edge.absorb(Realigner::Event("chr1", 599, 599, 700, 2));
    EXPECT_TRUE(edge.validTarget());
}

}  // namespace
