// LongReadSV calling pieces on small fixtures: base helpers, consensus grouping and voting, clip alignment and
// clustering, calls from consensus haplotypes, candidate clusters and shards, and the VCF records.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/sv/LongReadSVCaller.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::TempDir;

namespace {

// The generator is seeded explicitly and std::mt19937 yields a fixed sequence, so a seed gives the
// same text on each run. Equal seeds with different lengths share a prefix. That is why pieces
// meant to be unrelated, such as an inserted stretch and its reference, must use different seeds.
std::string randomBases(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// A forward read over its own bases (no CIGAR: no clips).
struct TestRead {
    // Owns the text that read.bases points into, so a TestRead has to outlive every clip or read
    // list that refers to its read.
    std::string bases;
    Read read;
    explicit TestRead(std::string b, const char* name = "r") : bases(std::move(b)) {
        read.name = name;
        // This points into the member string of this very object. A default copy would still point
        // at the source's buffer, and a move can break it too for short strings kept inside the
        // string object, so build TestRead in place and leave it there.
        read.bases = bases.data();
        read.len = (int)bases.size();
    }
};

// The clip borrows the read and covers the half-open range [soff, eoff): 0 and 400 take all of a
// 400-base read. The CIGAR, reversed and spanning keep their defaults, and tests that need them
// set them afterwards.
AlignedClip clipOf(Read* r, int soff, int eoff) {
    AlignedClip c;
    c.rc.read = r;
    c.rc.soff = soff;
    c.rc.eoff = eoff;
    return c;
}

// Packs operations the BAM way, with the length above the low four bits and the index of the
// letter in Cigar::kLetters inside them. Letters must occur in kLetters, since strchr returns null
// for others and the subtraction would then mean nothing. A letter without digits gets length 0.
std::vector<uint32_t> cigarOf(const std::string& text) {
    std::vector<uint32_t> out;
    int n = 0;
    for (char ch : text) {
        if (isdigit((unsigned char)ch)) {
            n = n * 10 + (ch - '0');
            continue;
        }
        out.push_back((uint32_t)n << 4 | (uint32_t)(strchr(Cigar::kLetters, ch) - Cigar::kLetters));
        // Without this reset the digits of the next operation would be appended to the old length,
        // and "10M5I" would give an insertion of 105.
        n = 0;
    }
    return out;
}

}  // namespace

TEST(LongReadSVCallerBases, ReverseComplementAndExtraction) {
    std::string out;
    // Lower case comes back as upper case, and D and R become N instead of their own ambiguity
    // complements: reversed, the input is R D N t g c a, giving N N N A C G T.
    reverseComplement("acgtNDR", 7, out);
    EXPECT_EQ(out, "NNNACGT");
    TestRead r("ACGTTGCA");
    // Length 0 is a success that must also empty the output string, which still holds the previous
    // result here.
    EXPECT_TRUE(extractReadBases(&r.read, 3, 0, true, false, out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(extractReadBases(&r.read, 2, 3, true, false, out));
    EXPECT_EQ(out, "GTT");
    // With the first flag false the bases end at the offset instead of starting there: offset 2
    // and length 2 take positions 0 and 1.
    EXPECT_TRUE(extractReadBases(&r.read, 2, 2, false, false, out));
    EXPECT_EQ(out, "AC");
    EXPECT_TRUE(extractReadBases(&r.read, 2, 2, true, true, out));  // before the offset, reverse-complemented
    EXPECT_EQ(out, "GT");
    // Offset 6 plus 3 bases needs 9 of the read's 8, so the request fails as a whole rather than
    // returning the two bases that exist.
    EXPECT_FALSE(extractReadBases(&r.read, 6, 3, true, false, out));
    EXPECT_FALSE(extractReadBases(&r.read, 1, -1, true, false, out));
    // Positions 1 to 3 of ACGTTGCA are CGT. With reversed set, getSeq returns the reverse
    // complement ACG.
    AlignedClip c = clipOf(&r.read, 1, 4);
    c.reversed = true;
    auto s = c.getSeq();
    EXPECT_EQ(std::string(s.first, (size_t)s.second), "ACG");
    // The start is now past the end offset 4. An inverted range yields a null pointer, so users of
    // getSeq must test it before building a string.
    c.rc.soff = 5;
    EXPECT_EQ(c.getSeq().first, nullptr);
}

TEST(LongReadSVCallerConsensus, LinkedIndelsAndLeadingIndelShift) {
    struct Case {
        const char* cigar;
        // Inclusive lower bound for both neighbouring indels: 5I5D is linked at 5 and no longer at
        // 6. The operations must touch, so 10M between them breaks the link even at 1, while two
        // deletions in a row count as a pair.
        int min;
        bool linked;
    } cases[] = {{"10M5I5D10M", 5, true}, {"10M5I5D10M", 6, false}, {"10M5I10M5D", 1, false},
                 {"5D", 1, false},        {"3D7D", 3, true}};
    for (const Case& c : cases) EXPECT_EQ(hasLinkedIndel(cigarOf(c.cigar), c.min), c.linked) << c.cigar;
    // One matched base moves in front of a leading indel, so 5D20M becomes 1M5D19M. Nothing moves
    // if the second operation is no match (5D3I40M). In 4I1M10M the single base is used up, and
    // the emptied match must vanish instead of staying as 0M.
    struct Shift {
        const char* in;
        const char* out;
    } shifts[] = {{"5D20M10I30M", "1M5D19M10I30M"}, {"5D3I40M", "5D3I40M"}, {"4I1M10M", "1M4I10M"},
                  {"20M", "20M"}};
    for (const Shift& s : shifts) {
        Cigar c;
        for (uint32_t op : cigarOf(s.in)) c.push_back(op);
        shiftLeadingIndel(c);
        EXPECT_EQ(c.toString(), s.out) << s.in;
    }
}

TEST(LongReadSVCallerConsensus, GroupingBySizeTakesTheMedianClipAsSeed) {
    TestRead r(randomBases(1300, 1));
    LongReadSV::Param p;
    // The pairs bracket the grouping limit: around a size difference of 1000, clips 40 apart share
    // a group and clips 60 apart do not. Negative sizes are clips shorter than the window, here
    // 500 and 480 bases long.
    struct Case {
        std::vector<int> sizes;  // clip length minus the window of 1000
        std::vector<size_t> groupSizes;
    } cases[] = {{{100, 104, 200}, {2, 1}}, {{1000, 1040}, {2}}, {{1000, 1060}, {1, 1}}, {{-500, -520}, {2}},
                 {{7}, {1}}};
    for (const Case& c : cases) {
        std::vector<AlignedClip> clips;
        for (int s : c.sizes) clips.push_back(clipOf(&r.read, 0, 1000 + s));
        // Sizes above 300 need longer reads.
        TestRead longRead(randomBases(2200, 2));
        for (AlignedClip& a : clips)
            if (a.rc.eoff > r.read.len) a.rc.read = &longRead.read;
        std::vector<ConsensusCluster> groups;
        clusterConsensusByDist(1000, clips, groups, p, false);
        ASSERT_EQ(groups.size(), c.groupSizes.size()) << c.sizes[0];
        for (size_t g = 0; g < groups.size(); ++g) {
            EXPECT_EQ(groups[g].second.size(), c.groupSizes[g]) << c.sizes[0] << " group " << g;
            EXPECT_FALSE(groups[g].first.empty());
        }
    }
    // The clips are deliberately out of size order, with 1104 first. Seeding from the first clip
    // seen would give 1104 in the check below, so the group has to be ordered by size before the
    // median is taken.
    std::vector<AlignedClip> clips = {clipOf(&r.read, 0, 1104), clipOf(&r.read, 0, 1100), clipOf(&r.read, 0, 1200)};
    std::vector<ConsensusCluster> groups;
    clusterConsensusByDist(1000, clips, groups, p, false);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].first.size(), 1100u);  // the lower median of 100 and 104
    EXPECT_EQ(groups[1].first.size(), 1200u);
}

TEST(LongReadSVCallerConsensus, MajorityVote) {
    TestRead same("ACGT"), ins("ACXGT"), del("ACT");
    std::vector<AlignedClip> clips(3, clipOf(&same.read, 0, 4));
    // updateConsensus reads each clip's CIGAR as its alignment to the consensus. These tests fill
    // it by hand, so the vote is checked independently of the aligner.
    for (AlignedClip& c : clips) c.cigar = cigarOf("4M");
    std::string cons = "ACGT";
    // The return value tells whether the text changed; a unanimous vote for the present bases
    // reports false.
    EXPECT_FALSE(updateConsensus(cons, clips, false));
    EXPECT_EQ(cons, "ACGT");
    AlignedClip i = clipOf(&ins.read, 0, 5);
    // Two matches, the inserted X, two matches: the CIGAR uses 5 clip bases and 4 consensus bases,
    // which are exactly the two lengths.
    i.cigar = cigarOf("2M1I2M");
    std::vector<AlignedClip> one = {i};
    EXPECT_TRUE(updateConsensus(cons, one, false));
    EXPECT_EQ(cons, "ACXGT");
    // A deletion vote and a base vote tie: the deletion wins.
    cons = "ACGT";
    AlignedClip d = clipOf(&del.read, 0, 3);
    d.cigar = cigarOf("2M1D1M");
    AlignedClip s = clipOf(&same.read, 0, 4);
    s.cigar = cigarOf("4M");
    // One vote keeps G and one deletes it. The old consensus must not vote itself, or G would win
    // by two to one.
    std::vector<AlignedClip> tie = {s, d};
    EXPECT_TRUE(updateConsensus(cons, tie, false));
    EXPECT_EQ(cons, "ACT");
}

TEST(LongReadSVCallerConsensus, ClipAlignmentAndGreedyClusters) {
    const std::string base = randomBases(400, 3);
    TestRead a(base, "a"), b(base, "b"), c(base, "c");
    AlignedClip clip = clipOf(&a.read, 0, 400);
    // A full-length identical clip sets the baseline: 400 matches, no other event, and a consensus
    // range of 0 to 400 with the end exclusive.
    alignToConsensus(base, clip, false, true);
    EXPECT_EQ(clip.nMatch, 400);
    EXPECT_EQ(clip.nMismatch + clip.nGap + clip.nExt + clip.maxGap, 0);
    EXPECT_EQ(clip.consStart, 0);
    EXPECT_EQ(clip.consEnd, 400);
    // Half of the consensus: a long trailing deletion with indel overhangs, only the clip itself otherwise.
    AlignedClip half = clipOf(&a.read, 0, 200);
    alignToConsensus(base, half, false, true);
    EXPECT_GT(half.maxGap, 10);
    // The same clip is aligned again on purpose. The counters must be replaced rather than
    // accumulated, or the large maxGap of the first alignment would survive into the checks below.
    alignToConsensus(base, half, false, false);
    EXPECT_EQ(half.nMatch, 200);
    EXPECT_EQ(half.maxGap, 0);
    LongReadSV::Param p;
    std::vector<AlignedClip> clips = {clipOf(&a.read, 0, 400), clipOf(&b.read, 0, 400), clipOf(&c.read, 0, 400)};
    std::vector<ConsensusCluster> clusters;
    clusterConsensus(clips, clusters, p, false);
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].second.size(), 3u);
    // All 400 original bases still match around the 20 extra ones in the middle. A clustering rule
    // that looked at matches alone would merge the two reads, so the gap has to keep them apart.
    TestRead withIns(base.substr(0, 200) + randomBases(20, 4) + base.substr(200), "i");
    clips = {clipOf(&a.read, 0, 400), clipOf(&withIns.read, 0, 420)};
    clusters.clear();
    clusterConsensus(clips, clusters, p, false);
    ASSERT_EQ(clusters.size(), 2u);
    EXPECT_EQ(clusters[0].second.size(), 1u);
    EXPECT_EQ(clusters[1].second.size(), 1u);
}

// Provides a caller wired to one contig without running the whole program. SvCaller gets raw
// pointers to param and contigs, so both are declared before it and destroyed after it. Tests may
// change them in place, and the caller sees the new values through the pointers.
class LongReadSVCallerEngine : public ::testing::Test {
protected:
    void SetUp() override {
        contigs.resize(1);
        contigs[0].name = "chr1";
        contigs[0].length = 100000;
        caller.param = &param;
        caller.contigs = &contigs;
    }
    LongReadSV::Param param;
    std::vector<Contig> contigs;
    SvCaller caller;
};

TEST_F(LongReadSVCallerEngine, CallsFromConsensusHaplotypes) {
    const std::string ref = randomBases(1000, 5);
    // The reference window goes in as raw bytes and must match the interval given to the call:
    // 1000 bases for 5000 to 6000.
    const std::vector<unsigned char> refBytes(ref.begin(), ref.end());
    TestRead r(ref);
    SvCaller::Engine engine(&caller);
    std::list<Read*> reads = {&r.read};
    std::vector<AlignedClip> unsupported;
    // Makes n identical clips. Their bases play no part in the expected results; only their number
    // and the spanning flag are used to predict allele depths.
    auto clips = [&](int n) { return std::vector<AlignedClip>((size_t)n, clipOf(&r.read, 0, 10)); };
    {
        // The reference itself: nothing.
        std::deque<SVCalledCandidate> out;
        engine.callFromConsensus(0, 5000, 6000, refBytes, reads, {{ref, clips(4)}}, unsupported, true, false, false,
                                 out);
        EXPECT_TRUE(out.empty());
    }
    {
        // A 100-base deletion carried by 3 clips, 4 clips on the reference.
        const std::string del = ref.substr(0, 400) + ref.substr(500);
        std::deque<SVCalledCandidate> out;
        engine.callFromConsensus(0, 5000, 6000, refBytes, reads, {{del, clips(3)}, {ref, clips(4)}}, unsupported, true,
                                 false, false, out);
        ASSERT_EQ(out.size(), 1u);
        const SVCalledCandidate& c = out[0];
        // The span includes one base before the event. With bases 5400 to 5499 deleted, the
        // breakends are 5399 and 5500, which differ by 101, and the one-base consensus is that
        // kept base.
        EXPECT_EQ(c.bnds[1].pos - c.bnds[0].pos, 101u);
        // The start is checked as a range because a deletion can slide left or right when the
        // bases at its two edges happen to agree, without changing the resulting haplotype.
        EXPECT_GE(c.bnds[0].pos, 5000u + 395);
        EXPECT_LE(c.bnds[0].pos, 5000u + 400);
        ASSERT_EQ(c.consensuses.size(), 1u);
        EXPECT_EQ(c.consensuses[0].size(), 1u);
        // Entry 0 is the reference allele, followed by one entry for each alternative consensus.
        EXPECT_EQ(c.alleleDepths, (std::vector<int32_t>{4, 3}));
        EXPECT_EQ(c.haplotypeCount, 2);
        EXPECT_EQ(c.phaseId, "chr1_5000_6000");
        EXPECT_TRUE(c.kind);
    }
    {
        // Two haplotypes with the same insertion: one allele on both; the weighted count halves.
        const std::string ins = ref.substr(0, 600) + randomBases(80, 6) + ref.substr(600);
        std::string ins2 = ins;
        // A single changed base far from the insertion makes the haplotype texts differ while the
        // structural event stays the same. The two must still merge into one allele.
        ins2[100] = ins2[100] == 'A' ? 'C' : 'A';
        std::vector<AlignedClip> a = clips(2), b = clips(3);
        a[0].spanning = true;
        std::deque<SVCalledCandidate> out;
        engine.callFromConsensus(0, 5000, 6000, refBytes, reads, {{ins, a}, {ins2, b}}, unsupported, true, false,
                                 false, out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].consensuses.size(), 1u);
        EXPECT_EQ(out[0].consensuses[0].size(), 81u);
        EXPECT_EQ(out[0].alleleDepths, (std::vector<int32_t>{0, 5}));
        // Haplotypes are numbered from 1 in the order they were passed in. Entry 0 of the outer
        // vector belongs to the reference, so entry 1 is the insertion.
        EXPECT_EQ(out[0].alleleHaplotypes[1], (std::vector<int32_t>{1, 2}));
        out.clear();
        engine.callFromConsensus(0, 5000, 6000, refBytes, reads, {{ins, a}, {ins2, b}}, unsupported, true, false,
                                 true, out);
        ASSERT_EQ(out.size(), 1u);
        // A spanning clip counts twice in the weighted mode: 2 clips plus 1 for the spanning one
        // plus 3 gives 6, halved to 3.
        EXPECT_EQ(out[0].alleleDepths[1], (2 + 1 + 3) / 2);
    }
    {
        // Below min_sv_size: no record.
        const std::string del = ref.substr(0, 400) + ref.substr(430);
        std::deque<SVCalledCandidate> out;
        engine.callFromConsensus(0, 5000, 6000, refBytes, reads, {{del, clips(3)}}, unsupported, true, false, false,
                                 out);
        EXPECT_TRUE(out.empty());
    }
}

// Events of one haplotype that the alignment breaks apart are one call; gaps of a haplotype that does not match
// the reference around them (an inverted stretch) are no calls.
TEST_F(LongReadSVCallerEngine, SplitEventsJoinAndUnmatchedFlanksDrop) {
    const std::string ref = randomBases(2000, 11);
    const std::vector<unsigned char> refBytes(ref.begin(), ref.end());
    TestRead r(ref);
    SvCaller::Engine engine(&caller);
    std::list<Read*> reads = {&r.read};
    std::vector<AlignedClip> unsupported;
    const std::vector<AlignedClip> clips(3, clipOf(&r.read, 0, 10));
    auto call = [&](const std::string& hap) {
        std::deque<SVCalledCandidate> out;
        engine.callFromConsensus(0, 5000, 7000, refBytes, reads, {{hap, clips}}, unsupported, true, false, false,
                                 out);
        return out;
    };
    // Signed size of a call: consensus length minus reference span, so insertions are positive and
    // deletions negative. For a 100-base deletion that is 1 - 101 = -100; the shared leading base
    // cancels out.
    auto size = [](const SVCalledCandidate& c) {
        return (int)c.consensuses[0].size() - (int)(c.bnds[1].pos - c.bnds[0].pos);
    };
    const std::string x = randomBases(300, 12), y = randomBases(200, 13);
    struct Case {
        const char* what;
        std::string hap;
        std::vector<int> sizes;   // the calls' size differences, in position order
    };
    // Short matches between two events are bridged and their sizes added: 300 + 200 = 500 for the
    // insertions, and 200 + 100 bases lost for the deletion. With 300 matching bases between them
    // the events stay separate, also when an insertion is followed by a deletion.
    const std::vector<Case> cases = {
        {"insertion split by 15 matching bases", ref.substr(0, 800) + x + ref.substr(800, 15) + y + ref.substr(815),
         {500}},
        {"two insertions 300 bases apart", ref.substr(0, 800) + x + ref.substr(800, 300) + y + ref.substr(1100),
         {300, 200}},
        {"deletion split by 20 matching bases", ref.substr(0, 700) + ref.substr(900, 20) + ref.substr(1020), {-300}},
        {"a deletion 300 bases after an insertion", ref.substr(0, 700) + x + ref.substr(700, 300) + ref.substr(1200),
         {300, -200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::deque<SVCalledCandidate> out = call(c.hap);
        std::vector<int> sizes;
        // The sizes are compared without sorting, so the order of the returned calls is part of
        // the check.
        for (const SVCalledCandidate& o : out) sizes.push_back(size(o));
        EXPECT_EQ(sizes, c.sizes);
    }
    {
        // 800 bases inverted (400 of them lost): the alignment can only gap through unrelated sequence.
        std::string inv;
        reverseComplement(ref.data() + 700, 800, inv);
        // The haplotype is 700 + 400 + 500 = 1600 bases against a window of 2000. Any end-to-end
        // alignment therefore needs a net gap of 400 bases, large enough to be reported if the
        // flanks were not examined.
        EXPECT_TRUE(call(ref.substr(0, 700) + inv.substr(400) + ref.substr(1500)).empty());
    }
}

TEST_F(LongReadSVCallerEngine, OneSidedClipsByKmers) {
    const std::string bases = randomBases(600, 8);
    TestRead r(bases, "d");
    SvCaller::Engine engine(&caller);
    std::map<std::string, ReadSvClip> clips;
    // References into a std::map stay valid, so p can still edit this entry after the loop. The
    // same map is used for each case, which relies on matching to leave the entry usable.
    ReadSvClip& p = clips["d"];
    p.bnds[0].id = 0;
    p.bnds[0].read = &r.read;
    // Only bnds[0] is filled in. Leaving bnds[1] at its defaults is what makes this clip one-sided
    // and eligible for k-mer matching.
    p.bnds[0].off = p.bnds[0].fullOff = 100;
    const std::string cons = bases.substr(100, 300);
    struct Case {
        std::vector<std::string> haps;
        int assignedTo;  // -1: none
    } cases[] = {
        {{cons}, 0},
        {{randomBases(300, 9), cons}, 1},
        {{cons, cons}, -1},                         // two perfect scores: no clear winner
        {{randomBases(300, 10)}, -1},               // nothing shared
        {{bases.substr(100, 14)}, -1},              // shorter than k
    };
    for (const Case& c : cases) {
        std::vector<ConsensusCluster> haps;
        // Each haplotype starts without clips, so its clip count after the call shows directly
        // whether the read was assigned to it.
        for (const std::string& h : c.haps) haps.push_back({h, {}});
        engine.matchDanglingReadsByKmer(clips, haps);
        for (size_t i = 0; i < haps.size(); ++i) {
            EXPECT_EQ(haps[i].second.size(), (int)i == c.assignedTo ? 1u : 0u) << c.haps.size() << " " << i;
            if (!haps[i].second.empty()) {
                EXPECT_EQ(haps[i].second[0].rc.soff, 100);
                // The assigned range starts at the clip offset 100 and runs for the length of the
                // haplotype: a 300-base consensus ends at 400, although the read continues to 600.
                EXPECT_EQ(haps[i].second[0].rc.eoff, 100 + (int)c.haps[i].size());
                EXPECT_FALSE(haps[i].second[0].spanning);
            }
        }
    }
    // Both ends set: ignored.
    p.bnds[1] = p.bnds[0];
    // This haplotype took the read in the first case above, so an empty result here can only come
    // from the second end being set.
    std::vector<ConsensusCluster> haps = {{cons, {}}};
    engine.matchDanglingReadsByKmer(clips, haps);
    EXPECT_TRUE(haps[0].second.empty());
}

TEST_F(LongReadSVCallerEngine, ClustersAndShards) {
    param.ignore_bnd = true;
    std::vector<SVCalledCandidate> cands;
    auto del = [&](int tid, uint32_t s, uint32_t e) {
        SVCalledCandidate c;
        c.kind = true;
        c.bnds[0] = {tid, s, true};
        c.bnds[1] = {tid, e, false};
        // Minimum and maximum are equal, giving each breakend an exact position, so the expected
        // gaps can be worked out directly from the start and end passed in.
        c.bnd_pos_min[0] = c.bnd_pos_max[0] = s;
        c.bnd_pos_min[1] = c.bnd_pos_max[1] = e;
        return c;
    };
    auto bnd = [&](uint32_t s) {
        // Placing the second breakend on another contig is what turns the candidate into a
        // breakend here; the rest is borrowed from a ten-base deletion.
        SVCalledCandidate c = del(0, s, s + 10);
        c.bnds[1].tid = 1;
        return c;
    };
    // Returns the sizes only, with the outer vector for shards and the inner for their clusters.
    // The caller reads the candidates through a pointer, so the list is moved into cands, which
    // lives for the whole test, before clustering starts.
    auto run = [&](std::vector<SVCalledCandidate> list) {
        cands = std::move(list);
        caller.candidates = &cands;
        std::deque<SvShard_t> shards;
        caller.clusterCandidates(shards);
        std::vector<std::vector<size_t>> sizes;
        for (const SvShard_t& s : shards) {
            sizes.emplace_back();
            for (const SvCluster_t& c : s) sizes.back().push_back(c.size());
        }
        return sizes;
    };
    using V = std::vector<std::vector<size_t>>;
    // Extents 400 apart join, 500 apart do not (one shard either way).
    EXPECT_EQ(run({del(0, 1000, 1100), del(0, 1500, 1600)}), (V{{2}}));
    EXPECT_EQ(run({del(0, 1000, 1100), del(0, 1600, 1700)}), (V{{1, 1}}));
    // A breakend between two overlapping deletions: dropped with ignore_bnd, else a cluster of its own.
    EXPECT_EQ(run({del(0, 1000, 1100), bnd(1050), del(0, 1080, 1200)}), (V{{2}}));
    param.ignore_bnd = false;
    // The breakend gets its own cluster without closing the running one: both deletions still join
    // across it. Its cluster is listed first because the deletions' cluster is finished later.
    EXPECT_EQ(run({del(0, 1000, 1100), bnd(1050), del(0, 1080, 1200)}), (V{{1, 2}}));
    // A deletion of gap 50000 closes the running cluster and stands alone.
    EXPECT_EQ(run({del(0, 1000, 1100), del(0, 1200, 51200), del(0, 1300, 1400)}), (V{{1, 1, 1}}));
    // Shards of 100000: clusters at 0 and 100000 share one, 100001 opens the next; a new contig always does.
    EXPECT_EQ(run({del(0, 0, 100), del(0, 100000, 100100), del(0, 100001 + 1000, 101200), del(1, 0, 100)}),
              (V{{1, 1}, {1}, {1}}));
    // 1001 small deletions are split; 1000 within 10000 bases are not.
    std::vector<SVCalledCandidate> many;
    // Starts are 5 apart, from 1000 to 6000, and the last deletion ends at 6060. The whole group
    // spans about 5000 bases, so it is the count of 1001 and not the width that forces the split.
    for (int i = 0; i < 1001; ++i) many.push_back(del(0, 1000 + (uint32_t)i * 5, 1000 + (uint32_t)i * 5 + 60));
    V split = run(many);
    ASSERT_EQ(split.size(), 1u);
    // Only the fact of splitting is fixed; the number and sizes of the resulting clusters are left
    // open.
    EXPECT_GT(split[0].size(), 1u);
    many.pop_back();
    EXPECT_EQ(run(many), (V{{1000}}));
}

class LongReadSVCallerRecords : public LongReadSVCallerEngine {
protected:
    void SetUp() override {
        // The base setup has to run first, because it creates the contig entry whose length is
        // changed below.
        LongReadSVCallerEngine::SetUp();
        ref = randomBases(20000, 7);
        // The stream is a temporary, closed at the end of the statement, so the sequence is fully
        // on disk before FAHandle opens it.
        std::ofstream(dir.file("ref.fa")) << ">chr1\n" << ref << "\n";
        // The index is written by hand and must agree with the FASTA: 20000 bases, starting at
        // byte 6 after ">chr1" and its newline, on one line of 20000 bases or 20001 bytes.
        // Changing the contig name or the length means changing this line too.
        std::ofstream(dir.file("ref.fa.fai")) << "chr1\t20000\t6\t20000\t20001\n";
        contigs[0].length = 20000;
        fa = std::make_unique<FAHandle>(dir.file("ref.fa"));
        caller.reference = fa.get();
    }
    // The data lines written for the records, in order.
    std::vector<std::string> write(const std::vector<SVCalledCandidate>& recs) {
        VCFWriter w("SvCaller");
        w.open(dir.file("out.vcf"));
        VCFHeader h;
        h.setContigs(contigs, nullptr);
        w.writeHeader(h);
        // Tests call this helper several times with a new writer each time. Without the reset, the
        // contig remembered from the last file would look as if it were already open in this one.
        caller.currentContig = -1;
        for (const SVCalledCandidate& r : recs) caller.saveRecord(w, r);
        // If saveRecord opened no contig, the value is still -1 and there is nothing to end. That
        // is the path for lists whose records are all dropped.
        if (caller.currentContig >= 0) {
            VCFWriter::Result res;
            w.endContig(res);
            // The contig index returned in the result is released here, as the tests look only at
            // the text lines.
            delete res.ci;
            res.ci = nullptr;
        }
        // Closing comes before reading, so that buffered output has reached the file.
        w.close();
        std::vector<std::string> out;
        std::istringstream in(readFile(dir.file("out.vcf")));
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#') out.push_back(line);
        return out;
    }
    // Positions are 0-based and half-open: 999 and 1499 replace 500 reference bases by the
    // consensus. The depths need one entry more than the consensuses, since the reference comes
    // first. Phase fields stay at their defaults, which leaves PID and PGT out of the record.
    static SVCalledCandidate rec(uint32_t p0, uint32_t p1, std::vector<std::string> cons, std::vector<int32_t> ad) {
        SVCalledCandidate c;
        c.kind = true;
        c.bnds[0] = {0, p0, true};
        c.bnds[1] = {0, p1, false};
        c.consensuses = std::move(cons);
        c.alleleDepths = std::move(ad);
        return c;
    }
    // Declared before fa, so the directory object outlives the handle that reads from it.
    TempDir dir;
    std::string ref;
    std::unique_ptr<FAHandle> fa;
};

TEST_F(LongReadSVCallerRecords, TypesThresholdsGenotypesAndPhase) {
    // A deletion: POS 1000, 500 reference bases, SVLEN -480, END 1499.
    auto lines = write({rec(999, 1499, {std::string(20, 'A')}, {2, 8})});
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::string> cols;
    std::istringstream s(lines[0]);
    for (std::string c; std::getline(s, c, '\t');) cols.push_back(c);
    // Eight fixed VCF columns, then FORMAT and a single sample.
    ASSERT_EQ(cols.size(), 10u);
    EXPECT_EQ(cols[1], "1000");
    EXPECT_EQ(cols[3], ref.substr(999, 500));
    // AF is the alternative share of all depths, 8 / (2 + 8) = 0.800. SVLEN is 20 - 500 = -480.
    EXPECT_EQ(cols[7], "SVTYPE=DEL;SVLEN=-480;AF=0.800;END=1499");
    EXPECT_EQ(cols[8], "GT:AD");
    EXPECT_EQ(cols[9], "0/1:2,8");
    // Insertion at equal breakends with strands differing: breakend form keeping SVTYPE=INS.
    lines = write({rec(5000, 5000, {std::string(300, 'C')}, {0, 6})});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\t" + ref.substr(4999, 1) + "\t" + ref.substr(4999, 1) + std::string(300, 'C') +
                            "[chr1:5000[\t"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("SVTYPE=INS;SVLEN=299;"), std::string::npos);
    // Type by consensus lengths.
    int size = 0;
    EXPECT_EQ(caller.recordType(rec(0, 15000, {std::string(100, 'A'), std::string(20000, 'A')}, {1, 1, 1}), size), 6);
    // The two alleles differ from the 15000-base span by 14900 and 5000 bases; the larger absolute
    // difference is returned through size.
    EXPECT_EQ(size, 14900);
    EXPECT_EQ(caller.recordType(rec(0, 150000, {std::string(100, 'A')}, {1, 1}), size), SIG_BND);
    // All depths 0: dropped; a breakend at position 0 with a '+' first strand: no base before it, dropped.
    EXPECT_TRUE(write({rec(999, 1499, {"A"}, {0, 0})}).empty());
    EXPECT_TRUE(write({rec(0, 0, {std::string(60, 'G')}, {0, 5})}).empty());
    // Too small.
    EXPECT_TRUE(write({rec(999, 1029, {"A"}, {0, 5})}).empty());
    // Phase: three haplotypes, [[1],[2]] gives 0|1 and [[2],[1]] 1|0.
    SVCalledCandidate p = rec(999, 1499, {"A"}, {5, 5});
    p.haplotypeCount = 3;
    p.phaseId = "chr1_1_2";
    p.alleleHaplotypes = {{1}, {2}};
    lines = write({p});
    ASSERT_EQ(lines.size(), 1u);
    // Only PGT carries the phase; GT remains the unphased 0/1. The reference allele is on
    // haplotype 1 and the alternative on haplotype 2, hence 0|1.
    EXPECT_NE(lines[0].find("\tGT:AD:PID:PGT\t0/1:5,5:chr1_1_2:0|1"), std::string::npos) << lines[0];
    // Depths and GT are the same as before, so exchanging the haplotypes can show up only in PGT.
    p.alleleHaplotypes = {{2}, {1}};
    lines = write({p});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(":chr1_1_2:1|0"), std::string::npos) << lines[0];
}
