// Multi-k assembler, from assembled paths to haplotypes: the read-coverage ranking of candidates on hand-made
// containment tables, the k-mer hashing and soft-clip screening, both CIGAR computations (placement, clip
// handling, rescue, filters, order of placement) and the CIGAR normalisation.
#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/HapCigar.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadSequenceList.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using HCI = AssemblerBase::HapCoverInfo;

// A sequence list over strings the fixture owns.
struct ListFixture {
    std::deque<std::string> store;
    GRAPH::ReadSequenceList list{1, 0};

    // Adds s with used window [start, stop) (whole string by default) and aligned stretch [ws, we).
    void add(const std::string& s, int count = 1, bool isRef = false, int ws = -1, int we = -1) {
        store.push_back(s);
        const int n = (int)s.size();
        list.addSequence("r", GRAPH::kUnnamedSample, store.back().c_str(), 0, n, count, isRef, ws < 0 ? 0 : ws,
                         we < 0 ? n : we);
    }
};

std::vector<HCI> rank(ListFixture& f, const std::vector<std::string>& haps) {
    std::vector<const char*> p;
    for (const auto& h : haps) p.push_back(h.c_str());
    std::vector<HCI> out{{9, 9, 9, 9, 9}};
    AssemblerBase::evaluateHaps(f.list, p, out);
    return out;
}

void expectRanking(const std::vector<HCI>& got, const std::vector<HCI>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].iH, want[i].iH);
        EXPECT_EQ(got[i].supportCnt, want[i].supportCnt);
        EXPECT_EQ(got[i].initUniqCnt, want[i].initUniqCnt);
        EXPECT_EQ(got[i].uniqCnt, want[i].uniqCnt);
        EXPECT_EQ(got[i].cumUniqCnt, want[i].cumUniqCnt);
    }
}

TEST(EvaluateHaps, SharedSequencesCreditTheSurvivorAndForcedAllelesWeigh1000) {
    ListFixture f;
    f.add("AAAA");           // H0, H2
    f.add("CCCC");           // all three
    f.add("GGGG");           // H1, H2
    f.add("TTTT");           // none: contributes nothing
    f.add("ACCCCG");         // H2 only
    f.add("CCGG", 1000);     // a forced allele in H1 and H2
    // H0 (credit 0, support 2) goes first and hands AAAA to H2; then H1 (credit 0) hands CCCC, GGGG and the
    // forced allele to H2.
    expectRanking(rank(f, {"AAAACCCC", "CCCCGGGG", "AAAACCCCGGGG"}),
                  {{2, 1004, 1, 1004, 1004}, {1, 1002, 0, 0, 1004}, {0, 2, 0, 0, 1004}});
}

TEST(EvaluateHaps, TiesGoToSmallerSupportThenLowerIndex) {
    ListFixture f;
    f.add("CCCCG");  // H0 only
    f.add("GGGG");   // H0, H1
    f.add("TTTT");   // H0, H2
    f.add("AAAAG");  // H1 only
    f.add("TAAA");   // H2 only
    // All credits are 1: H1 and H2 (support 2) go before H0 (support 3), H1 first by index.
    expectRanking(rank(f, {"CCCCGGGGTTTT", "AAAAGGGG", "TTTTAAAA"}),
                  {{0, 3, 1, 3, 3}, {2, 2, 1, 1, 4}, {1, 2, 1, 1, 5}});
}

TEST(EvaluateHaps, SingleAndNoCandidates) {
    ListFixture f;
    f.add("ACGTACGT", 1, true);
    f.add("GTAC");
    f.add("TTTT");
    expectRanking(rank(f, {"ACGTACGT"}), {{0, 2, 2, 2, 2}});
    expectRanking(rank(f, {}), {});
}

// Containment on realistic candidates: variants of one window (substitutions and indels shift where a read
// sits from one candidate to the next), reads cut from them, some with an error, some shorter than 8 bases.
// Each candidate's support must be the weight of exactly the reads that occur in it.
TEST(EvaluateHaps, SupportCountsEveryContainedSequence) {
    std::mt19937 rng(7);
    auto base = [&] { return "ACGT"[rng() % 4]; };
    std::string window;
    for (int i = 0; i < 150; i++) window += base();
    std::vector<std::string> haps{window};
    for (int h = 1; h < 12; h++) {
        std::string v = haps[rng() % haps.size()];
        const size_t at = 10 + rng() % 120;
        switch (rng() % 3) {
        case 0: v[at] = v[at] == 'A' ? 'C' : 'A'; break;
        case 1: v.erase(at, 1 + rng() % 6); break;
        default: v.insert(at, std::string(1 + rng() % 6, 'T'));
        }
        haps.push_back(v);
    }
    ListFixture f;
    for (int r = 0; r < 300; r++) {
        const std::string& h = haps[rng() % haps.size()];
        const size_t len = r % 10 == 0 ? 1 + rng() % 7 : 8 + rng() % 60;
        std::string s = h.substr(rng() % (h.size() - len), len);
        if (r % 4 == 0) s[rng() % s.size()] = base();
        f.add(s, 1 + (int)(rng() % 3));
    }
    const std::vector<HCI> got = rank(f, haps);
    ASSERT_EQ(got.size(), haps.size());
    for (const HCI& c : got) {
        int want = 0;
        for (const GRAPH::ReadSequence& s : f.list.sequences)
            if (haps[c.iH].find(std::string(s.bases + s.start, s.stop - s.start)) != std::string::npos)
                want += s.count;
        EXPECT_EQ(c.supportCnt, want) << c.iH;
    }
}

// ---- k-mer hashing and the soft-clip screening ----

unsigned long directHash(const std::string& s) {
    unsigned long h = 0, p = 1;
    for (size_t j = s.size(); j-- > 0;) {
        h += (unsigned long)(long)(signed char)s[j] * p;
        p *= 33;
    }
    return h;
}

std::set<unsigned long> directHashes(const std::string& s, int k) {
    std::set<unsigned long> out;
    for (int i = 0; i + k <= (int)s.size(); i++) out.insert(directHash(s.substr(i, k)));
    return out;
}

TEST(KmerHashes, RollingEqualsDirectSumIncludingHighBytes) {
    const std::string s = std::string("ACGTTGCAZ\xC8\x85NACGTACGTTTTTGGGGGGGGGGGGGGGGGGGGGG") + "ACGT";
    for (int k : {1, 5, 13, 20, (int)s.size()}) {
        std::set<unsigned long> got;
        AssemblerBase::getKmerHashs(s.data(), (int)s.size(), k, got);
        EXPECT_EQ(got, directHashes(s, k)) << "k " << k;
    }
}

TEST(KmerHashes, SoftClipWindows) {
    const int k = 4;
    ListFixture f;
    f.add("ACGTACGTAC", 1, true);                  // no clips
    f.add("TTTTGGCCAAGGAT", 1, false, 3, 14);      // head clip: [0, 3 + k)
    f.add("CATCATGGTTCCAAG", 1, false, 0, 9);      // tail clip: [9 - k, 15)
    f.add("GGGAAACCC", 1, false, 0, 2);            // aligned end within k of the start: the whole window
    f.add("ACGTA", 1, false, 2, 3);                // head [0, 5) and, aligned end short, the whole window
    f.add("TGCA", 1, false, 2, 3);                 // not longer than k: skipped
    std::set<unsigned long> got;
    collectSoftClipKmerHashs(f.list, k, got, 0);
    std::set<unsigned long> want;
    for (const std::string& w : {std::string("TTTTGGC"), std::string("TGGTTCCAAG"), std::string("GGGAAACCC"),
                                 std::string("ACGTA")}) {
        auto h = directHashes(w, k);
        want.insert(h.begin(), h.end());
    }
    EXPECT_EQ(got, want);
}

// ---- CIGARs of assembled haplotypes ----

// A reference without short repeats, from a fixed generator.
std::string makeRef(int n, unsigned seed) {
    std::string s;
    unsigned x = seed;
    while ((int)s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += "ACGT"[(x >> 16) & 3];
    }
    return s;
}

char other(char c) { return c == 'A' ? 'C' : 'A'; }
char diff(char c) { return c == 'G' ? 'T' : 'G'; }

struct RefFixture {
    std::string bases;
    Haplotype ref;
    explicit RefFixture(int n, unsigned seed = 7) : bases(makeRef(n, seed)) {
        ref.bases = bases.data();
        ref.length = bases.size();
        ref.isRef = true;
        ref.loc.contigName = "chr1";
        ref.loc.start = 1000;
        ref.loc.end = 1000 + n;
        ref.cigar.append(n, Cigar::M);
    }
};

HaplotypeInfo rec(const std::string& b, bool isStart = true, bool isEnd = true, bool isRef = false) {
    HaplotypeInfo h;
    h.bases = b;
    h.is_start = isStart;
    h.is_end = isEnd;
    h.is_ref = isRef;
    h.score = 1.5;
    return h;
}

const Haplotype* findHap(const AssemblyResultSet& set, const std::string& bases) {
    for (const Haplotype* h : set.haplotypes)
        if (std::string(h->bases, h->length) == bases) return h;
    return nullptr;
}

std::string snp(std::string s, int at) {
    s[at] = other(s[at]);
    return s;
}

TEST(ComputeCigar, CompleteRecordsAlignedInOneBatch) {
    RefFixture r(100);
    const std::string& R = r.bases;
    const std::string withSnp = snp(R, 40);
    const std::string withDel = R.substr(0, 60) + R.substr(63);
    std::vector<HaplotypeInfo> haps = {rec(R, true, true, true), rec(withSnp), rec(withDel)};
    ListFixture f;
    f.add(R, 1, true);
    AssemblyResultSet out;
    computeCigar(f.list, haps, out, r.ref, 10, false, 0, 2, 0);
    ASSERT_EQ(out.haplotypes.size(), 3u);
    EXPECT_TRUE(out.haplotypes[0]->isRef);
    EXPECT_EQ(out.haplotypes[0]->cigar.toString(), "100M");
    const Haplotype* s = findHap(out, withSnp);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cigar.toString(), "100M");
    EXPECT_EQ(s->loc.start, 1000);
    EXPECT_EQ(s->loc.end, 1100);
    EXPECT_DOUBLE_EQ(s->score, 1.5);
    const Haplotype* d = findHap(out, withDel);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->cigar.getReferenceLength(), 100);
    EXPECT_EQ(d->cigar.getQueryLength(), 97);
}

TEST(ComputeCigar, WindowsBelow30BasesAndReferenceLengthMismatch) {
    for (int n : {29, 30}) {
        RefFixture r(n);
        std::vector<HaplotypeInfo> haps = {rec(r.bases, true, true, true), rec(snp(r.bases, 15))};
        ListFixture f;
        AssemblyResultSet out;
        computeCigar(f.list, haps, out, r.ref, 10, false, 0, 2, 0);
        EXPECT_EQ(out.haplotypes.size(), n == 29 ? 1u : 2u) << n;
    }
    RefFixture r(50);
    std::vector<HaplotypeInfo> haps = {rec(r.bases.substr(1), true, true, true)};
    ListFixture f;
    AssemblyResultSet out;
    testing::internal::CaptureStderr();
    EXPECT_THROW(computeCigar(f.list, haps, out, r.ref, 10, false, 0, 2, 0), RuntimeError);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("refHaplotype.length() 50 != hi.bases.size() 49"),
              std::string::npos);
}

// Six bases that each differ from the reference base they would stand beside at [at - 6, at).
std::string junkBefore(const std::string& R, int at) {
    std::string j;
    for (int i = at - 6; i < at; i++) j += diff(R[i]);
    return j;
}

TEST(ComputeCigar, DanglingRecordsClipsCutKeptOrAnchored) {
    RefFixture r(100);
    const std::string& R = r.bases;
    const std::string middle = snp(R.substr(20, 50), 25);          // ref [20, 70) with a SNP at 45
    const std::string dangling = junkBefore(R, 20) + middle;         // starts inside the window
    const std::string anchored = "GATTACA" + snp(R.substr(0, 50), 10);  // clipped before position 0
    const std::string expectCut = R.substr(0, 20) + middle + R.substr(70);

    {  // Clips cut: completed with the reference on both sides, then batch-aligned.
        std::vector<HaplotypeInfo> haps = {rec(dangling, false, false), rec(anchored, false, false)};
        ListFixture f;
        AssemblyResultSet out;
        testing::internal::CaptureStderr();
        computeCigar(f.list, haps, out, r.ref, 10, false, 0, 2, 4);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("DanglingHap " + dangling + " (t,t)(f,0) align to ref at 20, cigar 6S50M"),
                  std::string::npos)
            << err;
        const Haplotype* h = findHap(out, expectCut);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->cigar.toString(), "100M");
        EXPECT_EQ(haps[0].bases, expectCut);
        ASSERT_TRUE(findHap(out, snp(R, 10)));
    }
    {  // keepSoftClips: the unanchored clip stays in a re-aligned haplotype; the anchored one is still cut.
        std::vector<HaplotypeInfo> haps = {rec(dangling, false, false), rec(anchored, false, false)};
        ListFixture f;
        AssemblyResultSet out;
        computeCigar(f.list, haps, out, r.ref, 10, true, 0, 2, 0);
        const Haplotype* h = findHap(out, dangling + R.substr(70));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->cigar.toString(), "6S80M");
        EXPECT_EQ(h->loc.start, 1020);
        EXPECT_EQ(h->loc.end, 1100);
        EXPECT_TRUE(haps[0].bases.empty());
        EXPECT_TRUE(findHap(out, snp(R, 10)));
        EXPECT_EQ(out.haplotypes.size(), 2u);
    }
}

// Screening: the reads' soft clips confirm a dangling head; an unconfirmed record with enough reads of its
// own is aligned with free ends (its odd head kept as mismatches), one without them locally (its head cut).
TEST(ComputeCigar, ScreeningReadSupportAndRescue) {
    RefFixture r(100);
    const std::string& R = r.bases;
    const int k = 10;
    // Confirmed: a read carries X + ref[30, 60) with X soft-clipped.
    const std::string X = "TTGACCTAGGCA";
    const std::string confirmed = X + R.substr(30);
    // Unconfirmed: Y is ref[18, 30) with five substitutions, the last two beside ref[30].
    std::string Y = R.substr(18, 12);
    for (int i : {4, 6, 8, 10, 11}) Y[i] = diff(Y[i]);
    const std::string unconfirmed = Y + snp(R.substr(30), 30);

    ListFixture f;
    f.add(R, 1, true);
    f.add(X + R.substr(30, 30), 1, false, (int)X.size(), (int)X.size() + 30);
    f.add(Y + R.substr(30, 20));
    f.add(Y + R.substr(30, 21));

    for (int minSupport : {2, 3}) {
        std::vector<HaplotypeInfo> haps = {rec(R, true, true, true), rec(confirmed, false, true),
                                           rec(unconfirmed, false, true)};
        AssemblyResultSet out;
        testing::internal::CaptureStderr();
        computeCigar(f.list, haps, out, r.ref, k, false, 10, minSupport, 4);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("DanglingHap " + confirmed + " (t,f)(f,0)"), std::string::npos) << err;
        EXPECT_NE(err.find("DanglingHap " + unconfirmed + " (f,f)(t,2)"), std::string::npos) << err;
        // Aligned with free ends, Y stays in the haplotype; locally it is clipped, cut and replaced by the
        // reference.
        const std::string withY = R.substr(0, 18) + unconfirmed;
        const std::string cut = R.substr(0, 30) + snp(R.substr(30), 30);
        EXPECT_TRUE(findHap(out, minSupport == 2 ? withY : cut)) << minSupport;
        EXPECT_FALSE(findHap(out, minSupport == 2 ? cut : withY)) << minSupport;
    }
}

TEST(ComputeCigar, ReadWindowInTwoRecordsSupportsNeither) {
    RefFixture r(100);
    const std::string& R = r.bases;
    const std::string A = "CATTCAGGAC" + R.substr(40);
    const std::string B = "CATTCAGGAC" + snp(R.substr(40), 40);
    for (bool inComplete : {false, true}) {
        ListFixture f;
        f.add("CATTCAGGAC" + R.substr(40, 20));  // in A and B
        std::vector<HaplotypeInfo> haps = {rec(A, false, true)};
        if (inComplete)
            haps.push_back(rec(R.substr(0, 30) + "CATTCAGGAC" + R.substr(40)));
        else
            haps.push_back(rec(B, false, true));
        testing::internal::CaptureStderr();
        AssemblyResultSet out;
        computeCigar(f.list, haps, out, r.ref, 10, false, 10, 1, 4);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("DanglingHap " + A + " (f,f)(t,0)"), std::string::npos) << err;
    }
}

// ---- iterative CIGARs and normalisation ----

TEST(NormalizeHapCigar, DifferenceRegions) {
    RefFixture r(60);
    const std::string& R = r.bases;
    struct Case {
        std::string hap;
        std::string cigar;  // the haplotype's CIGAR before
        int start;          // offset in the reference
        std::string want;
        int wantStart;
    };
    std::string three = R;
    for (int i : {20, 21, 22}) three[i] = other(three[i]);
    // Two reference bases [30, 32) replaced by four bases, the first two unlike them.
    const std::string ins = R.substr(0, 30) + other(R[30]) + other(R[31]) + "GT" + R.substr(32);
    std::string lead = R.substr(10);
    lead[0] = other(lead[0]);
    lead[1] = other(lead[1]);
    std::string tail = R.substr(5, 40) + "TT";
    const std::vector<Case> cases = {
        {three, "60M", 0, "60M", 1000},                // equal-length differences are matches
        {ins, "32M2I28M", 0, "32M2I28M", 1000},        // 2 reference against 4 haplotype bases: M 2, I 2
        {R.substr(0, 20) + R.substr(23), "20M3D37M", 0, "20M3D37M", 1000},
        {lead, "50M", 10, "2S48M", 1012},              // leading differences: clip, start moves
        {tail, "40M2I", 5, "40M2S", 1005},             // trailing ones: clip
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        Haplotype h;
        h.bases = c.hap.data();
        h.length = c.hap.size();
        h.loc.contigName = "chr1";
        h.loc.start = 1000 + c.start;
        h.cigar = parseCigar(c.cigar);
        normalizeHapCigar(r.ref, h);
        EXPECT_EQ(h.cigar.toString(), c.want) << i;
        EXPECT_EQ(h.loc.start, c.wantStart) << i;
        EXPECT_EQ(h.loc.end, h.loc.start + h.cigar.getReferenceLength()) << i;
        EXPECT_EQ(h.cigar.getQueryLength(), (int)c.hap.size()) << i;
    }
    Haplotype h;
    h.bases = R.data();
    h.length = R.size();
    h.loc.contigName = "chr1";
    h.loc.start = 1000;
    h.cigar.append(1, Cigar::P);
    testing::internal::CaptureStderr();
    EXPECT_THROW(normalizeHapCigar(r.ref, h), RuntimeError);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid orgCigar op 6 in haplotype"), std::string::npos);
}

TEST(ComputeCigarIterative, PlacementOrderAndComposition) {
    RefFixture r(100);
    const std::string& R = r.bases;
    const std::string h1 = snp(R, 30);                         // complete
    const std::string h2 = snp(h1, 70);                        // complete, closest to h1
    const std::string dangling = snp(R.substr(40, 45), 10);    // dangling: placed last
    const std::string shortOne = R.substr(50, 29);             // spans 29 bases: never placed
    std::vector<HaplotypeInfo> haps = {rec(R, true, true, true), rec(dangling, false, false), rec(h2), rec(h1),
                                       rec(shortOne, false, false)};
    AssemblyResultSet out;
    out.add(&r.ref);
    testing::internal::CaptureStderr();
    computeCigarIterative(haps, out, r.ref, 4);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.haplotypes.size(), 4u) << err;
    // Both complete records come before the dangling one, whatever the scores.
    EXPECT_EQ(std::string(out.haplotypes[3]->bases, out.haplotypes[3]->length).find(dangling) != std::string::npos,
              true);
    for (size_t i = 1; i < out.haplotypes.size(); i++) {
        const Haplotype* h = out.haplotypes[i];
        EXPECT_FALSE(h->isRef);
        EXPECT_EQ(h->cigar.getQueryLength(), (int)h->length) << i;
        EXPECT_EQ(h->loc.end - h->loc.start, h->cigar.getReferenceLength()) << i;
    }
    const Haplotype* p2 = findHap(out, h2);
    ASSERT_TRUE(p2);
    EXPECT_EQ(p2->cigar.toString(), "100M");
    EXPECT_EQ(p2->loc.start, 1000);
    EXPECT_NE(err.find("Add haplotype 3 : "), std::string::npos);
    EXPECT_NE(err.find("too small aligned region 29"), std::string::npos);

    // Only the reference: nothing aligned, nothing added; the precondition wants exactly the reference.
    std::vector<HaplotypeInfo> only = {rec(R, true, true, true)};
    AssemblyResultSet one;
    one.add(&r.ref);
    computeCigarIterative(only, one, r.ref, 0);
    EXPECT_EQ(one.haplotypes.size(), 1u);
    AssemblyResultSet empty;
    EXPECT_THROW(computeCigarIterative(only, empty, r.ref, 0), RuntimeError);
}

}  // namespace

// ---- from an assembled path graph to haplotypes ----

namespace {

// A path graph at k 10 whose source and sink are the reference's first and last k-mers, with the reference
// path first and one path per SNP position.
std::unique_ptr<KmerPathAssembly> snpGraph(const std::string& R, const std::vector<int>& snps) {
    auto a = std::make_unique<KmerPathAssembly>();
    a->status = KmerPathAssembly::ASSEMBLED;
    a->graph = std::make_unique<GRAPH::KmerPathGraph>();
    GRAPH::KmerPathGraph& g = *a->graph;
    g.k = 10;
    for (int i = 0; i < 2; i++) {
        GRAPH::KmerNode& n = g.kmers.emplace_back();
        n.is_ref = 1;
        n.is_ref_start = i == 0;
        n.is_ref_end = i == 1;
    }
    g.ref_source = 0;
    g.ref_sink = 1;
    std::string seq = R;
    g.addPath(0, 1, seq, true);
    for (int p : snps) {
        seq = snp(R, p);
        g.addPath(0, 1, seq, false);
    }
    return a;
}

}  // namespace

TEST(FindHaplotype, SelectionKeepsTheBestSupportedPathsThenCigars) {
    RefFixture r(100);
    const std::string& R = r.bases;
    const std::vector<int> snps = {30, 45, 60, 75};
    ListFixture f;
    f.add(R, 1, true);
    // Reads over each SNP of its own path: 4, 3, 2 and 0 of them.
    const int reads[] = {4, 3, 2, 0};
    for (size_t i = 0; i < snps.size(); i++)
        for (int j = 0; j < reads[i]; j++) f.add(snp(R, snps[i]).substr(snps[i] - 6, 13));
    for (bool iterative : {false, true}) {
        for (int maxHap : {3, 5}) {
            SCOPED_TRACE(std::to_string(iterative) + " " + std::to_string(maxHap));
            MultiKmerAssembler a;
            a.minKmerSize = 10;
            a.maxHapCnt = maxHap;
            a.iterativeCigar = iterative;
            auto result = snpGraph(R, snps);
            AssemblyResultSet out;
            out.add(&r.ref);
            a.findHaplotype(*result, r.ref, out, f.list);
            // maxHap 3: the ranking is SNP 30, 45, 60, the reference, SNP 75.
            const size_t alts = maxHap == 3 ? 3 : 4;
            ASSERT_EQ(out.haplotypes.size(), 1 + alts);
            for (size_t i = 0; i < snps.size(); i++) {
                const Haplotype* h = findHap(out, snp(R, snps[i]));
                EXPECT_EQ(h != nullptr, i < alts) << i;
                if (h) EXPECT_EQ(h->cigar.toString(), "100M");
            }
        }
    }
    MultiKmerAssembler a;
    Haplotype empty;
    empty.isRef = true;
    auto result = snpGraph(R, snps);
    AssemblyResultSet out;
    out.add(&empty);
    testing::internal::CaptureStderr();
    a.findHaplotype(*result, empty, out, f.list);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning in Smith-Waterman: zero ref length"),
              std::string::npos);
    EXPECT_EQ(out.haplotypes.size(), 1u);
}

// ---- the whole driver on a small region ----

namespace {

// A 200-base region read at 30x from the reference and from a haplotype with a SNP and a 3-base deletion, as
// 60-base segments every 10 bases (one in three from the variant haplotype).
struct Region {
    RefFixture r{200, 11};
    std::string alt;
    ListFixture f;
    Region() {
        const std::string& R = r.bases;
        alt = snp(R, 80).substr(0, 120) + R.substr(123);
        f.add(R, 1, true);
        for (int rep = 0; rep < 5; rep++)
            for (int s = 0; s + 60 <= 197; s += 10) {
                const bool fromAlt = (s / 10 + rep) % 3 == 0;
                const std::string& src = fromAlt ? alt : R;
                if (s + 60 <= (int)src.size()) f.add(src.substr(s, 60));
            }
        f.list.segmentCount = (int)f.list.sequences.size() - 1;
        f.list.totalSegmentBases = 60LL * f.list.segmentCount;
        f.list.longestSegment = 60;
    }
};

}  // namespace

TEST(MultiKDriver, AssemblesTheVariantHaplotypeWithEitherCigarComputation) {
    for (int estimate : {0, 1}) {
        for (bool iterative : {false, true}) {
            SCOPED_TRACE(std::to_string(estimate) + " " + std::to_string(iterative));
            Region g;
            MultiKmerAssembler a;
            a.minKmerSize = 10;
            a.estimateMode = estimate;
            a.iterativeCigar = iterative;
            MultiKmerAssembler::PruneParam model;
            MultiKmerAssembler::PruneParam::init(10, 2, model, 30, 0.25, 1e-9, 80.0);
            a.setPruneParam(model, 30, -1);
            AssemblyResultSet out;
            a.runLocalAssembly(g.f.list, g.r.ref, out);
            ASSERT_GE(out.haplotypes.size(), 2u);
            EXPECT_TRUE(out.haplotypes[0]->isRef);
            const Haplotype* h = findHap(out, g.alt);
            ASSERT_TRUE(h);
            EXPECT_EQ(h->loc.start, 1000);
            EXPECT_EQ(h->cigar.getReferenceLength(), 200);
            EXPECT_EQ(h->cigar.getQueryLength(), 197);
            EXPECT_LE(out.haplotypes.size(), 1u + a.maxHapCnt);
        }
    }
}

TEST(MultiKDriver, RetriesLoosenTheMissingRateOnlyUnderAPathLimit) {
    for (int limit : {-1, 1}) {
        Region g;
        MultiKmerAssembler a;
        a.minKmerSize = 10;
        a.pruneFactor = 1;
        MultiKmerAssembler::PruneParam model;
        MultiKmerAssembler::PruneParam::init(10, 1, model, 30, 0.25, 1e-9, 80.0);
        a.setPruneParam(model, 10, limit);
        AssemblyResultSet out;
        testing::internal::CaptureStderr();
        a.debugFlags = 4;
        a.runLocalAssembly(g.f.list, g.r.ref, out);
        const std::string err = testing::internal::GetCapturedStderr();
        size_t attempts = 0;
        for (size_t p = 0; (p = err.find("MultiKmerAssembler::runLocalAssembly_ dp=10", p)) != std::string::npos; p++)
            attempts++;
        // Two paths fail every attempt under a limit of 1: 1e-9 up to 1e-2, then one without a limit at 0.1.
        EXPECT_EQ(attempts, limit < 0 ? 1u : 9u) << limit;
        EXPECT_NEAR(a.pruneParam.log10MissingRate, limit < 0 ? -9.0 : -1.0, 1e-9) << limit;
        EXPECT_NE(err.find("#chr1:1001-1200 regionSize 200 dp 10"), std::string::npos) << err;
        EXPECT_TRUE(findHap(out, g.alt)) << limit;
    }
}

TEST(MultiKDriver, NoReadsGivesTheReferenceOnly) {
    RefFixture r(120, 5);
    ListFixture f;
    f.add(r.bases, 1, true);
    MultiKmerAssembler a;
    a.minKmerSize = 10;
    a.estimateMode = 1;
    AssemblyResultSet out;
    a.runLocalAssembly(f.list, r.ref, out);
    ASSERT_EQ(out.haplotypes.size(), 1u);
    EXPECT_TRUE(out.haplotypes[0]->isRef);
}
