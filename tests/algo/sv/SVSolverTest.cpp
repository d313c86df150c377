#include "algo/sv/SVSolver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/thread_coop.h"
#include "readdata/variant/VCFIndexer.h"
#include "support/TestSupport.h"

using testsupport::TempDir;

namespace {

// A solver built in help mode (no run needed) whose fields the tests set.
struct Solver {
    AlgoContext help = AlgoContext::help();
    testsupport::Args args{{"SVSolver"}};
    SVSolver s{help, args.argc(), args.argv()};
};

SVSolver::Breakend breakend(const std::string& chrom, uint32_t pos, const std::string& alt, const std::string& seq,
                            const std::string& cigar = "") {
    SVSolver::Breakend b;
    b.chrom = chrom;
    b.pos = pos;
    b.end = pos + 1;
    b.alt = alt;
    b.orient = alt[0] == '.' ? 0 : 1;
    const std::string ins = alt.substr(1, alt.size() - 2);
    b.hap = b.orient == 0 ? ins + seq : SVSolver::reverseComplement(seq + ins);
    b.cigar = cigar;
    b.support = 5;
    return b;
}

std::string solverBases(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// The candidates of the indexed search over the whole map, unsorted: solve() on a copy of the map builds the index;
// then one call over the map with it.
void solveIndexed(SVSolver& s, std::vector<SVSolver::Adjacency>& out) {
    auto saved = s.adjacencies;
    s.adjacencies.clear();
    s.solve();
    for (auto& [b, adj] : s.breakends) adj = nullptr;
    s.adjacencies = saved;
    s.solveChunk(out, s.breakends.begin(), s.breakends.end());
    s.seedIndex.reset();
}

}  // namespace

TEST(SVSolverModel, ComplementIsIupacAndUpperCase) {
    const char* from = "=ACMGRSVTWYHKDBNacgtmkn";
    const char* to = "=TGKCYSBAWRDMHVNTGCAKMN";
    for (size_t i = 0; from[i]; ++i) EXPECT_EQ(SVSolver::complementBase(from[i]), to[i]) << from[i];
    for (char c : std::string("U.*-x")) EXPECT_EQ(SVSolver::complementBase(c), 'N') << c;
    EXPECT_EQ(SVSolver::reverseComplement("aCGTt"), "AACGT");
}

TEST(SVSolverModel, TandemRepeatTable) {
    Solver t;
    std::string ac;
    for (int i = 0; i < 10; ++i) ac += "AC";
    const struct {
        std::string s;
        bool repeat;
    } cases[] = {
        {ac + "GGTTCA", true},                          // unit 2, ten copies over 20 bases
        {std::string(19, 'A') + "TCCGATGCATCG", false},  // 19 copies of A cover 19 bases only
        {"ACGTTACGTTACGTTACGT", true},                   // unit 5, the fourth copy partial: 4 x 5 = 20
        {"ACGTTACGTTACGTTACGA", false},                  // the partial copy differs
        {"AA", false},                                   // shorter than the copies asked
        {std::string(40, 'T'), true},
    };
    for (const auto& c : cases) EXPECT_EQ(t.s.isTandemRepeat(c.s.data(), c.s.size()), c.repeat) << c.s;
    t.s.max_repeat_unit = 0;
    EXPECT_FALSE(t.s.isTandemRepeat(ac.data(), ac.size()));
}

TEST(SVSolverModel, RefShiftTable) {
    const struct {
        const char* cigar;
        int orient;
        int n;
        int shift;
    } cases[] = {
        {"10S5M3D5M", 0, 5, 8},  // the deletion right after the first 5 bases counts
        {"10S5M3D5M", 0, 3, 3},
        {"10S5M3D5M", 0, 20, 13},
        {"50M10S", 1, 4, -4},
        {"10S5M2I5M", 0, 6, 5},  // the insertion eats haplotype bases without moving on the reference
        {"60M", 0, 5, 0},        // one operation: nothing beside the junction part
        {"", 1, 5, 0},
        {"10S5M3D5M", 0, 0, 0},
        {"10S5M3D5M", 0, -3, 0},
    };
    for (const auto& c : cases) {
        SVSolver::Breakend b;
        b.cigar = c.cigar;
        b.orient = c.orient;
        EXPECT_EQ(b.refShift(c.n), c.shift) << c.cigar << " " << c.orient << " " << c.n;
    }
}

TEST(SVSolverModel, BreakendOrder) {
    SVSolver::Breakend a = breakend("chr1", 5, "G.", ""), b = a;
    b.chrom = "chr10";
    EXPECT_TRUE(a < b);  // a prefix first
    b = a;
    b.allele = 1;
    EXPECT_TRUE(a < b);
    b.pos = 4;
    EXPECT_TRUE(b < a);
    b = a;
    b.end = 4;
    EXPECT_TRUE(b < a);
}

TEST(SVSolverMateAlt, Examples) {
    Solver t;
    // ovl 3, no insertions: own orient 1 with base G, mate orient 0 at 0-based 999 of chr2 with shift 3
    SVSolver::Breakend own = breakend("chr1", 99, "G.", "AAAAG");
    SVSolver::Breakend mate = breakend("chr2", 999, ".T", "TCCCC");
    SVSolver::Adjacency a;
    a.ovl = 3;
    a.b1 = &own;
    a.b2 = &mate;
    a.shift[0] = -3;
    a.shift[1] = 3;
    EXPECT_EQ(t.s.mateAlt(a, own), "G[chr2:1003[");
    EXPECT_EQ(t.s.mateAlt(a, mate), "]chr1:97]T");
    // ovl -4, ins_own 1, ins_mate 5: three bases from the mate's insertion, then the own inserted base and own base
    SVSolver::Breakend o2 = breakend("chr3", 10, ".CT", "TGGGG");  // hap "CTGGGG"
    SVSolver::Breakend m2 = breakend("chr4", 20, "AGGTCA.", "CCCCA");  // hap revcomp("CCCCAGGTCA")
    SVSolver::Adjacency b;
    b.ovl = -4;
    b.b1 = &m2;
    b.b2 = &o2;
    // mate hap = TGACCTGGGG; from ins_mate - 3 = 2 for 3: "ACC", reverse complement "GGT"; then own hap[0..2) "CT"
    EXPECT_EQ(t.s.mateAlt(b, o2), "]chr4:21]GGTCT");
    // a negative ovl within the own insertion: the last -ovl inserted bases and the own base
    SVSolver::Breakend o3 = breakend("chr3", 10, ".ACGTT", "TGGGG");  // hap ACGTTGGGG
    b.b2 = &o3;
    b.ovl = -2;
    EXPECT_EQ(t.s.mateAlt(b, o3), "]chr4:21]GTT");
}

TEST(SVSolverSolve, TranslocationPairsAndReferenceRestoreIsNoCandidate) {
    Solver t;
    const std::string c1 = solverBases(400, 1), c2 = solverBases(400, 2);
    // chr1:200 joined to chr2:300, 25 bases of the other side in each ALT
    const std::string alt1 = c1.substr(200, 1) + c2.substr(300, 25) + ".";
    const std::string alt2 = "." + c1.substr(176, 25) + c2.substr(300, 1);
    t.s.breakends.emplace(breakend("chr1", 200, alt1, c1.substr(141, 60)), nullptr);
    t.s.breakends.emplace(breakend("chr2", 300, alt2, c2.substr(300, 60)), nullptr);
    // the reference itself across chr1:100|101: only restores it
    const std::string alt3 = c1.substr(100, 1) + c1.substr(101, 25) + ".";
    const std::string alt4 = "." + c1.substr(76, 25) + c1.substr(101, 1);
    t.s.breakends.emplace(breakend("chr1", 100, alt3, c1.substr(41, 60)), nullptr);
    t.s.breakends.emplace(breakend("chr1", 101, alt4, c1.substr(101, 60)), nullptr);
    t.s.solve();
    ASSERT_EQ(t.s.adjacencies.size(), 1u);
    const SVSolver::Adjacency& a = t.s.adjacencies[0];
    EXPECT_EQ(a.match, 50);
    EXPECT_EQ(a.ovl, 0);
    EXPECT_EQ(a.b1->chrom, "chr1");
    EXPECT_EQ(a.b2->chrom, "chr2");
    EXPECT_EQ(t.s.mateAlt(a, *a.b1), c1.substr(200, 1) + "[chr2:301[");
    EXPECT_EQ(t.s.mateAlt(a, *a.b2), "]chr1:201]" + c2.substr(300, 1));
    for (const auto& [b, adj] : t.s.breakends) EXPECT_EQ(adj != nullptr, b.pos == 200 || b.pos == 300) << b.pos;
}

TEST(SVSolverSolve, BestFirstAndATakenMateFallsBack) {
    Solver t;
    const std::string c1 = solverBases(600, 3), c2 = solverBases(600, 4);
    // A (chr1:200, R) continues into B (chr2:300, L) over 50 bases and into C (chr2:400, L) over 40; E (chr3:100,
    // R) is a copy of A with a shorter reference side, so it pairs with B (50) and with C (40). A takes B (the
    // first of the 50s by b1), then C, whose candidate with A comes first, falls back to E.
    const std::string other = c2.substr(300, 25);
    const std::string altA = c1.substr(200, 1) + other + ".";
    t.s.breakends.emplace(breakend("chr1", 200, altA, c1.substr(166, 35)), nullptr);
    t.s.breakends.emplace(breakend("chr2", 300, "." + c1.substr(176, 25) + c2.substr(300, 1), c2.substr(300, 60)),
                          nullptr);
    t.s.breakends.emplace(breakend("chr2", 400, "." + c1.substr(186, 15) + other.substr(0, 1), other + c2.substr(400, 40)),
                          nullptr);
    t.s.breakends.emplace(breakend("chr3", 100, altA, c1.substr(176, 25)), nullptr);
    t.s.solve();
    ASSERT_EQ(t.s.adjacencies.size(), 4u);
    const int matches[] = {50, 50, 40, 40};
    const uint32_t b1[] = {200, 300, 200, 400}, b2[] = {300, 100, 400, 100};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(t.s.adjacencies[i].match, matches[i]) << i;
        EXPECT_EQ(t.s.adjacencies[i].b1->pos, b1[i]) << i;
        EXPECT_EQ(t.s.adjacencies[i].b2->pos, b2[i]) << i;
    }
    for (const auto& [b, adj] : t.s.breakends)
        EXPECT_EQ(adj, &t.s.adjacencies[b.pos == 200 || b.pos == 300 ? 0 : 3]) << b.chrom << ":" << b.pos;
}

TEST(SVSolverSolve, ChunksOnThePoolGiveTheSingleCallsCandidates) {
    // 250 breakends: 125 junction pairs; three tasks of 100, 100 and 50 against one call on the calling thread
    auto fill = [](SVSolver& s) {
        const std::string ref = solverBases(40000, 7);
        for (int k = 0; k < 125; ++k) {
            const uint32_t p = 100 + 150 * (uint32_t)k, q = 20000 + 150 * (uint32_t)k;
            s.breakends.emplace(breakend("chr1", p, ref.substr(p, 1) + ref.substr(q, 25) + ".", ref.substr(p - 59, 60)),
                                nullptr);
            s.breakends.emplace(breakend("chr1", q, "." + ref.substr(p - 24, 25) + ref.substr(q, 1), ref.substr(q, 60)),
                                nullptr);
        }
    };
    Solver serial;
    fill(serial.s);
    serial.s.solve();
    thread_coop pool;
    pool.start(3);
    AlgoContext ctx = AlgoContext::help();
    ctx.coop = &pool;
    Solver parallel;
    parallel.s.ctx = &ctx;
    fill(parallel.s);
    ASSERT_EQ(parallel.s.breakends.size(), 250u);
    parallel.s.solve();
    ASSERT_EQ(serial.s.adjacencies.size(), parallel.s.adjacencies.size());
    EXPECT_EQ(serial.s.adjacencies.size(), 125u);
    for (size_t i = 0; i < serial.s.adjacencies.size(); ++i) {
        const auto &a = serial.s.adjacencies[i], &b = parallel.s.adjacencies[i];
        EXPECT_EQ(a.match, b.match);
        EXPECT_EQ(a.ovl, b.ovl);
        EXPECT_EQ(a.b1->pos, b.b1->pos);
        EXPECT_EQ(a.b2->pos, b.b2->pos);
    }
    pool.stop();
    // the seed index finds what a scan of every later window finds, in the same order
    std::vector<SVSolver::Adjacency> scan;
    serial.s.seedIndex.reset();
    serial.s.solveChunk(scan, serial.s.breakends.begin(), serial.s.breakends.end());
    std::vector<SVSolver::Adjacency> indexed;
    solveIndexed(serial.s, indexed);
    ASSERT_EQ(scan.size(), indexed.size());
    for (size_t i = 0; i < scan.size(); ++i) {
        EXPECT_EQ(scan[i].b1, indexed[i].b1);
        EXPECT_EQ(scan[i].b2, indexed[i].b2);
        EXPECT_EQ(scan[i].ovl, indexed[i].ovl);
    }
}

TEST(SVSolverSolve, SeedIndexEqualsTheScanOnRepeats) {
    // short repeats, lower case, N, insertions longer than max_insertion and overlaps: many seed hits per window
    Solver t;
    std::mt19937 rng(9);
    const char* alphabet = "ACGTACGTNa";
    const std::string unit = "ACGT";  // its own reverse complement
    for (int k = 0; k < 120; ++k) {
        std::string seq, ins;
        for (int i = 0; i < 50; ++i) seq += rng() % 6 ? unit[(size_t)(i % 4)] : alphabet[rng() % 10];
        for (int i = 0; i < (int)(rng() % 45); ++i) ins += rng() % 8 ? unit[(size_t)(i % 4)] : alphabet[rng() % 10];
        const std::string alt = k % 2 ? "A" + ins + "." : "." + ins + "A";
        auto b = breakend("chr" + std::to_string(k % 3), 1000 * (uint32_t)(k / 3), alt, seq, "10M5D40M");
        t.s.breakends.emplace(b, nullptr);
    }
    t.s.min_match = 12;
    std::vector<SVSolver::Adjacency> scan, indexed;
    t.s.solveChunk(scan, t.s.breakends.begin(), t.s.breakends.end());
    solveIndexed(t.s, indexed);
    EXPECT_GT(scan.size(), 20u);
    ASSERT_EQ(scan.size(), indexed.size());
    for (size_t i = 0; i < scan.size(); ++i) {
        EXPECT_EQ(scan[i].b1, indexed[i].b1) << i;
        EXPECT_EQ(scan[i].b2, indexed[i].b2) << i;
        EXPECT_EQ(scan[i].ovl, indexed[i].ovl) << i;
        EXPECT_EQ(scan[i].match, indexed[i].match) << i;
    }
}

TEST(SVSolverLoad, BreakendsFromRecords) {
    TempDir dir;
    Solver t;
    const std::string seq100 = solverBases(80, 11) + solverBases(20, 12);
    const std::string seqA = "gcc" + solverBases(40, 13);
    std::string text =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=5000>\n"
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"d\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
    text += "chr1\t100\t.\tG\tG.\t.\t.\tBNDHAP=" + seq100 + "|80M20S\tAD\t10,3\n";
    text += "chr1\t200\t.\tG\t.TTAG\t.\t.\tX;BNDHAP=" + seqA + "|20S23M\tAD\t10,3\n";
    text += "chr1\t300\t.\tG\tA,G.\t.\t.\tBNDHAP=" + solverBases(30, 14) + "," + seqA + "\tAD\t10,0,4\n";
    text += "chr1\t400\t.\tG\tG.\t.\t.\tBNDHAP=" + seqA + "|43M\tAD\t10,2\n";  // support 1: dropped
    text += "chr1\t500\t.\tG\tG.\t.\t.\tBNDHAP=" + std::string(10, 'A') + std::string(30, 'C') + "\tAD\t1,9\n";
    text += "chr1\t600\t.\tG\tG.\t.\t.\tBNDHAP=" + solverBases(10, 15) + "\tAD\t1,9\n";  // too short
    text += "chr1\t700\t.\tG\tG.\t.\t.\tBNDHAP=" + seqA + "\tAD\t1,x9\n";  // malformed AD counts 0
    text += "chr1\t800\t.\tG\tG.\t.\t.\tBNDHAP=" + seqA + "\tAD\t1,9\n";
    text += "chr1\t800\t.\tG\tG.\t.\t.\tBNDHAP=" + seqA + "|1M\tAD\t1,9\n";  // same key: the first stays
    text += "chr1\t900\t.\tG\t.\t.\t.\tBNDHAP=" + seqA + "\tAD\t1\n";
    // The missing value: no haplotype string, only the inserted bases.
    const std::string inserted = solverBases(45, 16);
    text += "chr1\t1000\t.\tG\t." + inserted + "G\t.\t.\tBNDHAP=.\tAD\t1,9\n";
    const std::string path = dir.file("in.vcf");
    testsupport::writeFile(path, text);
    VCFIndexer("test").indexVcf(path.c_str(), nullptr);
    t.s.input = path;
    t.s.load();
    std::map<uint32_t, const SVSolver::Breakend*> byPos;
    for (const auto& [b, adj] : t.s.breakends) {
        EXPECT_EQ(adj, nullptr);
        byPos[b.pos] = &b;
    }
    ASSERT_EQ(byPos.size(), 5u) << "kept: 99, 199, 299, 799, 999";
    const SVSolver::Breakend& g = *byPos.at(99);
    EXPECT_EQ(g.orient, 1);
    EXPECT_EQ(g.hap, SVSolver::reverseComplement(seq100));
    EXPECT_EQ(g.cigar, "80M20S");
    EXPECT_EQ(g.support, 2);
    const SVSolver::Breakend& d = *byPos.at(199);
    EXPECT_EQ(d.orient, 0);
    EXPECT_EQ(d.hap, "TTA" + seqA);  // the SEQ keeps its lower case
    EXPECT_EQ(d.hap.substr(0, 6), "TTAgcc");
    const SVSolver::Breakend& two = *byPos.at(299);
    EXPECT_EQ(two.allele, 1);
    EXPECT_EQ(two.hap, SVSolver::reverseComplement(seqA));
    EXPECT_EQ(two.support, 3);
    EXPECT_EQ(byPos.at(799)->cigar, "");
    EXPECT_EQ(byPos.at(999)->hap, inserted);
    EXPECT_EQ(byPos.at(999)->cigar, "");
}

// ---- driver runs ------------------------------------------------------------------------------------------------

namespace {

class SVSolverRun : public ::testing::Test {
protected:
    TempDir dir;
    std::string c1 = solverBases(3000, 21), c2 = solverBases(3000, 22);
    std::string log;

    void SetUp() override {
        testsupport::writeFile(dir.file("ref.fa"), ">chr1\n" + c1 + "\n>chr2\n" + c2 + "\n");
    }
    int driver(const std::string& args) {
        const std::string cmd = "cd " + dir.path() + " && " + std::string(TESSARIN_BINARY_DIR) + "/driver " + args +
                                " 2>" + dir.file("log");
        const int rc = testsupport::runCommand(cmd);
        log = testsupport::readFile(dir.file("log"));
        return rc;
    }
    // A translocation chr1:1001 -> chr2:2001 as two single breakends, a record with a plain and a breakend item,
    // and a record without breakends.
    std::string input() {
        const std::string alt1 = c1.substr(1000, 1) + c2.substr(2000, 25) + ".";
        const std::string alt2 = "." + c1.substr(976, 25) + c2.substr(2000, 1);
        std::string text =
            "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=3000>\n"
            "##INFO=<ID=BNDHAP,Number=.,Type=String,Description=\"Breakend haplotype\">\n"
            "##INFO=<ID=P,Number=0,Type=Flag,Description=\"p\">\n"
            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
            "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"d\">\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
        text += "chr1\t500\t.\t" + c1.substr(499, 1) + "\tT\t50\tPASS\t.\tGT:AD\t0/1:5,5\n";
        text += "chr1\t1001\tb1\t" + c1.substr(1000, 1) + "\t" + alt1 + "\t30\tPASS\tP;BNDHAP=" + c1.substr(941, 60) +
                "|60M\tGT:AD\t0/1:10,6\n";
        const std::string other = c2.substr(2000, 1) == "A" ? "C" : "A";
        text += "chr2\t2001\tb2\t" + c2.substr(2000, 1) + "\t" + other + "," + alt2 + "\t30\tPASS\tBNDHAP=" +
                solverBases(40, 5) + "," + c2.substr(2000, 60) + "|60M\tGT:AD\t0/1:10,0,6\n";
        const std::string path = dir.file("in.vcf");
        testsupport::writeFile(path, text);
        VCFIndexer("test").indexVcf(path.c_str(), nullptr);
        return path;
    }
};

}  // namespace

TEST_F(SVSolverRun, PairsTheTranslocationAndKeepsTheRest) {
    input();
    ASSERT_EQ(driver("-r ref.fa --algo SVSolver -v in.vcf out.vcf"), 0) << log;
    const std::string out = testsupport::readFile(dir.file("out.vcf"));
    EXPECT_NE(out.find("##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for "
                       "imprecise variants\">"),
              std::string::npos);
    EXPECT_NE(out.find("##INFO=<ID=BNDOVL,Number=A,Type=Integer,Description=\"Overlapped bases between breakend "
                       "mates\">"),
              std::string::npos);
    EXPECT_NE(out.find("chr1\t500\t.\t" + c1.substr(499, 1) + "\tT\t50\tPASS\t.\tGT:AD\t0/1:5,5\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\tb1\t" + c1.substr(1000, 1) + "\t" + c1.substr(1000, 1) + "[chr2:2001[\t30\tPASS\tP;BNDHAP=" +
                       c1.substr(941, 60) + "|60M;BNDOVL=50\tGT:AD\t0/1:10,6\n"),
              std::string::npos)
        << out;
    // the plain first item stays, BNDOVL has 0 for it; no CIPOS with ovl 0
    const std::string other = c2.substr(2000, 1) == "A" ? "C" : "A";
    EXPECT_NE(out.find("\tb2\t" + c2.substr(2000, 1) + "\t" + other + ",]chr1:1001]" + c2.substr(2000, 1) + "\t"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("|60M;BNDOVL=0,50\tGT:AD"), std::string::npos) << out;
    EXPECT_EQ(out.find("CIPOS="), std::string::npos);
    if (testsupport::haveTool("bcftools"))
        EXPECT_EQ(testsupport::runCommand("bcftools view " + dir.file("out.vcf") + " >/dev/null 2>&1"), 0);
    // the same bytes on one thread and with a pool, and with dump_matches the one candidate on stderr
    ASSERT_EQ(driver("-r ref.fa -t 1 --algo SVSolver -v in.vcf out1.vcf.gz"), 0) << log;
    ASSERT_EQ(driver("-r ref.fa -t 8 --algo SVSolver --vcf in.vcf --dump_matches out8.vcf.gz"), 0) << log;
    EXPECT_NE(log.find("50\t0\tchr1:1001:R\t5\tchr2:2001:L\t5\n"), std::string::npos) << log;
    std::string a, b;
    testsupport::runCommand("zcat " + dir.file("out1.vcf.gz") + " | grep -v '^##tessarin\\|^##driver'", &a);
    testsupport::runCommand("zcat " + dir.file("out8.vcf.gz") + " | grep -v '^##tessarin\\|^##driver'", &b);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    EXPECT_TRUE(std::filesystem::exists(dir.file("out1.vcf.gz.tbi")));
}

TEST_F(SVSolverRun, NoBreakendsMeansRecordsUnchanged) {
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                       "chr1\t10\t.\tA\tC\t.\t.\t.\nchr1\t20\t.\tA\t.\t.\t.\tX=1\nchr1\t1500\t.\tA\t.A\t.\t.\t.\n";
    testsupport::writeFile(dir.file("in.vcf"), text);
    VCFIndexer("test").indexVcf(dir.file("in.vcf").c_str(), nullptr);
    ASSERT_EQ(driver("-r ref.fa --algo SVSolver -v in.vcf --dump_matches out.vcf"), 0) << log;
    const std::string out = testsupport::readFile(dir.file("out.vcf"));
    EXPECT_NE(out.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t10\t.\tA\tC\t.\t.\t.\nchr1\t20\t.\tA\t.\t.\t."
                       "\tX=1\nchr1\t1500\t.\tA\t.A\t.\t.\t.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(log.find(":R\t"), std::string::npos) << log;
    EXPECT_EQ(log.find(":L\t"), std::string::npos) << log;
}

TEST_F(SVSolverRun, HelpAndErrors) {
    ASSERT_EQ(driver("--help algo SVSolver"), 0) << log;
    EXPECT_NE(log.find("Usage for SVSolver:\n  driver -r reference.fasta [driver_options] \\\n         --algo SVSolver "
                       "[algo_options] output.vcf[.gz]\n\nOptions for SVSolver:\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Input VCF file"), std::string::npos);
    EXPECT_EQ(log.find("min_support"), std::string::npos) << log;
    input();
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"-r ref.fa --algo SVSolver -v in.vcf --bogus 1 out.vcf", "SVSolver: unknown option"},
        {"-r ref.fa --algo SVSolver -v in.vcf", "SVSolver: missing output file"},
        {"-r ref.fa --algo SVSolver -v in.vcf ''", "SVSolver: missing output file"},
        {"-r ref.fa --algo SVSolver -v in.vcf --min_match 2x out.vcf", "SVSolver: Invalid value for min_match: 2x"},
        {"-r ref.fa --algo SVSolver -v in.vcf --max_overlap 9999999999 out.vcf",
         "SVSolver: Invalid value for max_overlap: 9999999999"},
        {"--algo SVSolver -v in.vcf out.vcf", "SVSolver: Missing reference"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(driver(c.args), 1) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.vcf"))) << c.args;
    }
    // a missing input fails in close and leaves no output
    EXPECT_NE(driver("-r ref.fa --algo SVSolver -v nothere.vcf out.vcf"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.vcf")));
    // negative numbers are accepted: a negative min_match keeps no breakend
    ASSERT_EQ(driver("-r ref.fa --algo SVSolver -v in.vcf --min_match -5 out.vcf"), 0) << log;
    EXPECT_EQ(testsupport::readFile(dir.file("out.vcf")).find("BNDOVL="), std::string::npos);
}

TEST(SVSolverSolve, FoldBackIsItsOwnMateAndAnEmptySeedTriesEveryPosition) {
    Solver t;
    const std::string p = solverBases(20, 31);
    const std::string seq = p + SVSolver::reverseComplement(p);  // its own reverse complement
    t.s.breakends.emplace(breakend("chr1", 500, "G.", seq), nullptr);
    t.s.solve();
    ASSERT_EQ(t.s.adjacencies.size(), 1u);
    const SVSolver::Adjacency& a = t.s.adjacencies[0];
    EXPECT_EQ(a.b1, a.b2);
    EXPECT_EQ(a.match, 40);
    EXPECT_EQ(t.s.breakends.begin()->second, &a);
    EXPECT_EQ(t.s.mateAlt(a, *a.b1), SVSolver::reverseComplement(a.b1->hap.substr(0, 1)) + "]chr1:501]");

    // min_match 0: the seed is empty, every window position is tried; the translocation pair still sorts first
    Solver z;
    const std::string c1 = solverBases(400, 1), c2 = solverBases(400, 2);
    z.s.breakends.emplace(breakend("chr1", 200, c1.substr(200, 1) + c2.substr(300, 25) + ".", c1.substr(141, 60)),
                          nullptr);
    z.s.breakends.emplace(breakend("chr2", 300, "." + c1.substr(176, 25) + c2.substr(300, 1), c2.substr(300, 60)),
                          nullptr);
    z.s.min_match = 0;
    z.s.solve();
    ASSERT_FALSE(z.s.adjacencies.empty());
    EXPECT_EQ(z.s.adjacencies[0].match, 50);
    EXPECT_EQ(z.s.adjacencies[0].b1->chrom, "chr1");
    EXPECT_EQ(z.s.adjacencies[0].b2->chrom, "chr2");
}
