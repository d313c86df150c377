// The long-read repeat pieces: the repeat scan, context codes and texts, read measurement, histograms, the
// repeat-error model (estimation, text, loading with gap filling and smoothing, lookup), RepeatModel's site rule
// and GermvaneHP's fallback and genotype likelihoods.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "algo/vcall/hifihp/HiFiHPCaller.h"
#include "algo/vcall/hifihp/HiFiHPModeler.h"
#include "algo/vcall/hifihp/RepeatUtils.h"
#include "base/io/MemoryIOHandle.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"

using namespace RepeatUtils;

namespace {

struct Init {
    Init() { initTables(); }
} init;

// The repeats of one step over a whole window that starts at 0.
std::vector<RepeatEntry> scan(const std::string& ref, Locus start, Locus end, int U, int m, int F) {
    return findRepeats(ref.data(), 0, (Locus)ref.size(), start, end, U, m, F);
}

TEST(RepeatScan, UnitsCountsAnchorsAndFlanks) {
    // Six A: unit A, six copies, at the anchor before the first A (shorter units win over AA x 3).
    std::string ref = "CGTCG" "AAAAAA" "CGTCGT";
    auto e = scan(ref, 0, 12, 2, 4, 0);
    ASSERT_EQ(e.size(), 12u);
    EXPECT_EQ(e[4].unit, "A");
    EXPECT_EQ(e[4].count, 6);
    for (size_t k = 0; k < e.size(); ++k)
        if (k != 4) EXPECT_TRUE(e[k].unit.empty()) << k;
    // AC three times is no repeat with m = 4; four times is.
    EXPECT_TRUE(scan("GT" "ACACAC" "GTTG", 0, 10, 2, 4, 0)[1].unit.empty());
    e = scan("GT" "ACACACAC" "GTTG", 0, 12, 2, 4, 0);
    EXPECT_EQ(e[1].unit, "AC");
    EXPECT_EQ(e[1].count, 4);
    // A repeat starting at the step start belongs to the previous step (which scans up to its end inclusive).
    e = scan(ref, 5, 12, 2, 4, 0);
    for (const RepeatEntry& x : e) EXPECT_TRUE(x.unit.empty());
    e = scan(ref, 0, 5, 2, 4, 0);
    EXPECT_EQ(e[4].unit, "A");
    // At position 0 of the contig there is no anchor.
    for (const RepeatEntry& x : scan("AAAAAAC" "GTCGTC", 0, 13, 2, 4, 0)) EXPECT_TRUE(x.unit.empty());
    // F = 2: the repeat needs two flank bases inside the window on both sides.
    EXPECT_EQ(scan("CGTCG" "AAAAAA" "CG", 0, 12, 2, 4, 2)[4].unit, "A");
    EXPECT_TRUE(scan("CGTCG" "AAAAAA" "C", 0, 12, 2, 4, 2)[4].unit.empty());
    EXPECT_TRUE(scan("G" "AAAAAA" "CGTG", 0, 10, 2, 4, 2)[0].unit.empty());
}

TEST(RepeatScan, CodesAndContextTexts) {
    // Unit A with C G before and T C after: c g A t c.
    const std::string ref = "TTCG" "AAAAA" "TCGG";
    Code code = 0;
    ASSERT_TRUE(makeCode(ref.data(), 0, (Locus)ref.size(), 4, 1, 5, 2, code));
    EXPECT_EQ(contextText(code), "cgAtc");
    EXPECT_EQ(copyCount(code), 5);
    EXPECT_EQ(unitLength(code), 1);
    EXPECT_EQ(flankLength(code), 2);
    EXPECT_EQ(contextText(parentCode(code)), "gAt");
    EXPECT_EQ(contextText(parentCode(parentCode(code))), "A");
    EXPECT_EQ(unitKey(parentCode(parentCode(code))), unitKey(code));
    Code direct = 0;
    ASSERT_TRUE(makeCode(ref.data(), 0, (Locus)ref.size(), 4, 1, 5, 1, direct));
    EXPECT_EQ(parentCode(code), direct);
    const std::string ac = "GTCAACACACACGGTA";
    ASSERT_TRUE(makeCode(ac.data(), 0, (Locus)ac.size(), 4, 2, 4, 0, code));
    EXPECT_EQ(contextText(code), "AC");
    ASSERT_TRUE(makeCode(ac.data(), 0, (Locus)ac.size(), 4, 2, 4, 3, code));
    EXPECT_EQ(contextText(code), "tcaACggt");
    // An N in a flank: no code.
    const std::string withN = "TTNG" "AAAAA" "TCGG";
    EXPECT_FALSE(makeCode(withN.data(), 0, (Locus)withN.size(), 4, 1, 5, 2, code));
    EXPECT_TRUE(makeCode(withN.data(), 0, (Locus)withN.size(), 4, 1, 5, 1, code));
}

struct Reads {
    bamtest::HeaderPtr header = bamtest::makeHeader();
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::list<Read*> list;
    Read* add(int pos, const char* cigar, const std::string& seq) {
        bamtest::RecordPtr b = bamtest::makeRecord("r", 0, 0, pos, cigar, seq.c_str());
        reads.push_back(std::make_unique<BAMRead>(b.get(), header.get(), 0));
        list.push_back(reads.back().get());
        return reads.back().get();
    }
};

// An AC repeat of four copies at 10 (anchor 9) in a window starting at 0.
TEST(RepeatMeasure, InsertionsDeletionsAndSpan) {
    const std::string ref = "GTTGCGTTGC" "ACACACAC" "GTTGCGTTGC";
    const Locus i = 10;
    const std::vector<int> quiet(ref.size(), 0);
    auto measure = [&](Read* r, const std::vector<int>& profile, int& length) {
        return measureRead(r, i, "AC", 4, ref.data(), 0, profile, 20, length);
    };
    Reads rs;
    int length = 0;
    // The reference length exactly.
    EXPECT_EQ(measure(rs.add(2, "22M", ref.substr(2, 22)), quiet, length), kAccepted);
    EXPECT_EQ(length, 8);
    // Inserted A then C at the repeat start: one copy more; C then A: rejected.
    std::string seq = ref.substr(2, 8) + "AC" + ref.substr(10, 14);
    EXPECT_EQ(measure(rs.add(2, "8M2I14M", seq), quiet, length), kAccepted);
    EXPECT_EQ(length, 10);
    seq = ref.substr(2, 8) + "CA" + ref.substr(10, 14);
    EXPECT_EQ(measure(rs.add(2, "8M2I14M", seq), quiet, length), kRejected);
    // One-base deletion at the first repeat base: D = -1; inside the repeat accepted without other events, and
    // rejected where the profile holds two events; a two-base deletion inside the repeat is rejected.
    seq = ref.substr(2, 8) + ref.substr(11, 13);
    EXPECT_EQ(measure(rs.add(2, "8M1D13M", seq), quiet, length), kAccepted);
    EXPECT_EQ(length, 7);
    seq = ref.substr(2, 11) + ref.substr(14, 10);
    Read* inside = rs.add(2, "11M1D10M", seq);
    EXPECT_EQ(measure(inside, quiet, length), kAccepted);
    std::vector<int> busy(ref.size(), 0);
    busy[13] = 2;
    EXPECT_EQ(measure(inside, busy, length), kRejected);
    seq = ref.substr(2, 11) + ref.substr(15, 9);
    EXPECT_EQ(measure(rs.add(2, "11M2D9M", seq), quiet, length), kRejected);
    // A read ending exactly at the repeat end, or starting at the first repeat base, is not counted.
    EXPECT_EQ(measure(rs.add(2, "16M", ref.substr(2, 16)), quiet, length), kIneligible);
    EXPECT_EQ(measure(rs.add(10, "12M", ref.substr(10, 12)), quiet, length), kIneligible);
    // The profile: a mismatch, an insertion and deletions.
    std::vector<int> profile;
    eventProfile(rs.list, ref.data(), 0, (Locus)ref.size(), 20, profile);
    EXPECT_EQ(profile[10], 3);  // two insertions at 10, the deletion at 10
    EXPECT_EQ(profile[13], 2);  // the deletions at 13 and 13-14
    EXPECT_EQ(profile[14], 1);
}

TEST(RepeatStat, AddAndDetail) {
    const std::string ref = "TTCG" "AAAAA" "TCGG";
    Code code = 0;
    ASSERT_TRUE(makeCode(ref.data(), 0, (Locus)ref.size(), 4, 1, 5, 0, code));
    Stat s;
    s.add(code, std::map<int, int>{{4, 2}, {5, 10}, {14, 1}, {15, 7}});  // 15 = 3 x 5 is dropped
    ASSERT_EQ(s.histograms[code].size(), 15u);
    EXPECT_EQ(s.histograms[code][14], 1u);
    std::vector<uint32_t> more(15, 0);
    more[5] = 3;
    s.add(code, more);
    EXPECT_EQ(s.histograms[code][5], 13u);
    std::vector<uint32_t> wrong(9, 0);
    EXPECT_THROW(s.add(code, wrong), std::exception);
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    s.writeDetail(f);
    fclose(f);
    EXPECT_EQ(std::string(text), "A\t5\t4:2,5:13,14:1\n");
    free(text);
}

Code unitCode(char base, int count) {
    return (Code)count | ((Code)baseCodes[(unsigned char)base] << 12);
}

TEST(RepeatModel, EstimateWriteLoadLookup) {
    // {c-1: 30, c: 100, c+1: 40}: three entries; {c-1: 80, c: 100}: the left step fails the decay, no table.
    const Code a6 = unitCode('A', 6), c6 = unitCode('C', 6), g6 = unitCode('G', 6);
    Stat s;
    std::vector<uint32_t> h(18, 0);
    h[5] = 30;
    h[6] = 100;
    h[7] = 40;
    s.add(a6, h);
    std::vector<uint32_t> h2(18, 0);
    h2[5] = 80;
    h2[6] = 100;
    h2[7] = 20;
    s.add(c6, h2);
    std::vector<uint32_t> h3(18, 0);
    h3[5] = 9;  // below 10: the walk stops
    h3[6] = 100;
    h3[7] = 40;
    s.add(g6, h3);
    Model m;
    m.estimate(s, 100, 1.5);
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(m.tables.size(), 1u);
    const std::vector<double>& t = m.tables.at(a6);
    ASSERT_EQ(t.size(), 18u);
    EXPECT_DOUBLE_EQ(t[5], -10 * std::log10(30.0 / 170));
    EXPECT_DOUBLE_EQ(t[6], -10 * std::log10(100.0 / 170));
    EXPECT_DOUBLE_EQ(t[7], -10 * std::log10(40.0 / 170));
    EXPECT_EQ(t[4], -1.0);
    EXPECT_EQ(t[8], -1.0);
    // Text and back: log10 values, smoothed into every entry.
    Model loaded;
    const std::string line = "A\t6\t10\t10\t5:" + std::to_string(t[5]) + ",6:" + std::to_string(t[6]) + ",7:" +
                             std::to_string(t[7]) + "\n";
    MemoryIOHandle in(line);
    ASSERT_TRUE(loaded.load(&in));
    const std::vector<double>& l = loaded.tables.at(a6);
    EXPECT_NEAR(l[6], -0.1 * t[6], 1e-6);
    // Left: linear extrapolation from T[5] with slope T[5] - T[6]; right likewise from T[7].
    EXPECT_NEAR(l[4], l[5] + (l[5] - l[6]), 1e-12);
    EXPECT_NEAR(l[0], l[5] + 5 * (l[5] - l[6]), 1e-9);
    EXPECT_NEAR(l[17], l[7] + 10 * (l[7] - l[6]), 1e-9);
    ModelEntry entry;
    ASSERT_TRUE(loaded.lookup(a6, 6, entry));
    EXPECT_EQ(entry.offset, 0);
    EXPECT_EQ(entry.last, 17);
    EXPECT_DOUBLE_EQ(entry.value(100), l[17]);
    // Without flank contexts a count outside the unit range is not found.
    EXPECT_FALSE(loaded.lookup(a6, 7, entry));
    EXPECT_FALSE(loaded.lookup(c6, 6, entry));
}

TEST(RepeatModel, LoadLinesGapsAndBackOff) {
    Model m;
    // Entries 7 and 8 stored as log10 values; an index past the table is ignored; a third component is allowed.
    ASSERT_TRUE(m.parseLine("A\t7\t10\t10\t7:0.5,8:3.0:12,30:1.0\n"));
    const Code a7 = unitCode('A', 7);
    ASSERT_EQ(m.tables.at(a7).size(), 21u);
    EXPECT_DOUBLE_EQ(m.tables.at(a7)[7], -0.05);
    EXPECT_DOUBLE_EQ(m.tables.at(a7)[8], -0.3);
    EXPECT_EQ(m.tables.at(a7)[6], 2.0);
    // Unused lines: no tab after the numbers, a count above 1023 or of 0, a unit of 5 bases, a non-base letter.
    for (const char* bad : {"A\t7\t10\t10\n", "A\t1024\t10\t10\t1:1\n", "A\t0\t10\t10\t1:1\n",
                            "ACGTA\t4\t10\t10\t4:1\n", "aNa\t4\t10\t10\t4:1\n"})
        EXPECT_FALSE(m.parseLine(bad)) << bad;
    // Flank-free A at 5 and 8 with a flank context in the model: 6 and 7 are made by shifting.
    Model g;
    const std::string text = "A\t5\t10\t10\t4:3.0,5:0.2,6:4.0\nA\t8\t10\t10\t7:3.0,8:0.2,9:4.0\n"
                             "cAg\t8\t10\t10\t7:2.0,8:0.1,9:5.0\n";
    MemoryIOHandle in(text);
    ASSERT_TRUE(g.load(&in));
    EXPECT_EQ(g.maxFlank, 1);
    ASSERT_TRUE(g.tables.count(unitCode('A', 6)));
    ASSERT_TRUE(g.tables.count(unitCode('A', 7)));
    EXPECT_DOUBLE_EQ(g.tables.at(unitCode('A', 6))[6], g.tables.at(unitCode('A', 5))[5]);
    EXPECT_DOUBLE_EQ(g.tables.at(unitCode('A', 7))[7], g.tables.at(unitCode('A', 5))[5]);
    // Lookup: above the range the bound's table with a negative offset; the flank context answers its own code,
    // another context of the same unit falls back to the flank-free table.
    const std::string ref = "TC" "AAAAAAAA" "GT";
    Code cag = 0, tat = 0;
    ASSERT_TRUE(makeCode(ref.data(), 0, 12, 2, 1, 8, 1, cag));
    ModelEntry e;
    ASSERT_TRUE(g.lookup(cag, 8, e));
    EXPECT_DOUBLE_EQ(e.value(8), -0.01);
    ASSERT_TRUE(g.lookup(cag, 12, e));
    EXPECT_EQ(e.offset, -4);
    EXPECT_DOUBLE_EQ(e.value(12), -0.01);
    const std::string ref2 = "GT" "AAAAAAAA" "TC";
    ASSERT_TRUE(makeCode(ref2.data(), 0, 12, 2, 1, 8, 1, tat));
    ASSERT_TRUE(g.lookup(tat, 8, e));
    EXPECT_DOUBLE_EQ(e.value(8), -0.02);
    ASSERT_TRUE(g.lookup(tat, 3, e));
    EXPECT_EQ(e.offset, 2);
    // Without flank contexts the same counts outside 5-8 are not found and no gaps are filled.
    Model plain;
    const std::string flankFree = "A\t5\t10\t10\t4:3.0,5:0.2,6:4.0\nA\t8\t10\t10\t7:3.0,8:0.2,9:4.0\n";
    MemoryIOHandle in2(flankFree);
    ASSERT_TRUE(plain.load(&in2));
    EXPECT_FALSE(plain.tables.count(unitCode('A', 6)));
    EXPECT_FALSE(plain.lookup(unitCode('A', 9), 9, e));
    EXPECT_FALSE(plain.lookup(unitCode('A', 6), 6, e));
}

TEST(RepeatModelAlgo, SiteRule) {
    struct Case {
        std::map<int, int> counts;
        int accepted, rejected;
        bool phased, used;
    };
    const int c = 8;
    for (const Case& k : {Case{{{c, 50}, {c + 1, 20}}, 70, 0, false, true},
                          Case{{{c, 50}, {c + 2, 20}}, 70, 0, false, false},
                          Case{{{c - 1, 50}, {c, 40}}, 90, 0, false, false},
                          Case{{{c, 30}, {c + 1, 30}}, 60, 0, false, false},  // 30 x 1.5 > 30
                          Case{{{c, 30}, {c - 1, 30}}, 60, 0, false, false},  // the smaller count ranks first
                          Case{{{c, 20}}, 20, 3, false, false},
                          Case{{{c, 20}}, 20, 3, true, true},
                          Case{{{c, 20}}, 20, 11, true, false},
                          Case{{{c + 1, 20}}, 20, 0, false, false},
                          Case{{}, 0, 0, false, false}}) {
        EXPECT_EQ(HiFiHPModeler::siteUsable(k.counts, k.accepted, k.rejected, c, k.phased, 1.5), k.used)
            << k.accepted << " " << k.rejected << " " << k.counts.size();
    }
}

TEST(GermvaneHPLikelihoods, FallbackAndGenotypes) {
    const double p = std::exp(-0.1) * 0.1 * 0.1 / 2;
    EXPECT_NEAR(HiFiHPCaller::fallbackLikelihood(12, 10, 0.01, 0.001),
                (0.999 * std::log(p) + 0.001 * std::log(1 - p)) / std::log(10.0), 1e-12);
    EXPECT_TRUE(std::isinf(HiFiHPCaller::fallbackLikelihood(10, 10, 1e-300, 0.001)));
    // Ploidy 2 over three alleles: six values in VCF order; one read per allele, all sure.
    const double lo = -5;
    const std::vector<double> matrix = {0, lo, lo, lo, 0, lo};
    std::vector<double> gl;
    HiFiHPCaller::genotypeLikelihoods(matrix.data(), 2, 3, {1, 1}, 2, 0, gl);
    ASSERT_EQ(gl.size(), 6u);
    EXPECT_DOUBLE_EQ(gl[1], 0);  // 0/1 explains both reads
    EXPECT_LT(gl[0], gl[1]);
    EXPECT_LT(gl[5], gl[3]);
    for (double v : gl) EXPECT_NEAR(v * 10, std::round(v * 10), 1e-9);
    // beta favours the homozygous genotypes before quantising; an unused row counts for nothing.
    std::vector<double> none;
    HiFiHPCaller::genotypeLikelihoods(matrix.data(), 2, 3, {0, 0}, 2, 0.5, none);
    EXPECT_EQ(none, (std::vector<double>{0, -0.5, 0, -0.5, -0.5, 0}));
}

}  // namespace
