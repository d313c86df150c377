// Somavane's small-variant part: the somatic likelihood model on hand-built likelihood rows, the FILTER rules,
// and tumor/normal runs through the driver (calls against the truth, header, thread counts, the sharded
// workflow, the haplotype BAM and the set-up errors).
#include "algo/onco/SomavaneSnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/annotator/AnnotatorTestSupport.h"
#include "algo/onco/ContaminationDownsample.h"
#include "base/thread_coop.h"
#include "readdata/reads/Read.h"
#include "support/TestSupport.h"

using namespace somavane_snv;
using testsupport::runCommand;

namespace {

constexpr int kMask = CLIP_ALLELE_PASS_OVERLAP;

// Reads of one sample with the same row, status and mapping quality.
void add(LocusLikelihoods& L, int sample, std::vector<double> row, int count, int status = kMask, int mapq = 60) {
    L.alleles = (int)row.size();
    for (int i = 0; i < count; ++i) {
        L.lik.insert(L.lik.end(), row.begin(), row.end());
        L.sample.push_back(sample);
        L.mapq.push_back(mapq);
        L.status.push_back(status);
    }
}

LocusLikelihoods locus(int normalIndex = 1) {
    LocusLikelihoods L;
    L.tumorIndex = 0;
    L.normalIndex = normalIndex;
    return L;
}

}  // namespace

TEST(SomavaneSnvModel, BestTwoAllelesTies) {
    struct Case {
        std::vector<double> row;
        double tol;
        int best, second;
    } cases[] = {
        {{-1, -0.5, -2}, 1e-6, 1, 0},
        {{-1, -1 + 5e-7, -3}, 1e-6, 0, 1},      // within the tolerance: the lower index stays best
        {{-1, -3, -3 + 1.5e-6}, 1e-6, 0, 2},    // a later runner-up replaces only when better by more than tol
        {{-1, -3, -3 + 1.5e-6}, 2e-6, 0, 1},
        {{0}, 1e-6, 0, -1},
    };
    for (const Case& c : cases) {
        const auto [b, s] = bestTwoAlleles(c.row.data(), (int)c.row.size(), c.tol);
        EXPECT_EQ(b, c.best) << c.row.size() << " " << c.tol;
        EXPECT_EQ(s, c.second) << c.row.size() << " " << c.tol;
    }
}

TEST(SomavaneSnvModel, TumorAgainstAHomozygousReferenceNormal) {
    LocusLikelihoods L = locus();
    add(L, 0, {-3, 0}, 3);
    add(L, 0, {0, -3}, 3);
    add(L, 0, {0, -0.05}, 2);                     // neither ref nor alt: below the 0.1 evidence level
    add(L, 0, {-3, 0}, 1, kMask | CLIP_PAIR_MERGED);  // counted, but not in the likelihood sums
    add(L, 1, {0, -3}, 12);
    add(L, 1, {-3, 0}, 1, kMask, 0);              // mapping quality 0: in the genotype and in normalGLFs only
    add(L, 1, {-3, 0}, 1, 0);                     // without the mask: ignored
    TNInfo info;
    calcTNInfo(L, kMask, info, false, 0);
    EXPECT_EQ(info.besti, 0);
    EXPECT_EQ(info.bestj, 0);
    ASSERT_EQ(info.altCounts.size(), 1u);
    EXPECT_EQ(info.altCounts[0], 4);
    EXPECT_EQ(info.refCounts[0], 3);
    EXPECT_NEAR(info.allelicFractions[0], 4.0 / 7, 1e-12);
    const double f = 4.0 / 7;
    const double alt = std::log10(f + (1 - f) * 1e-3), ref = std::log10(f * 1e-3 + (1 - f)),
                 flat = std::log10(f * std::pow(10, -0.05) + (1 - f));
    EXPECT_NEAR(info.tumorGLs[0], -9, 1e-9);
    EXPECT_NEAR(info.tlod(1), 3 * alt + 3 * ref + 2 * flat + 9, 2e-3);
    // normal: 12 reference reads at mapping quality 60 in both sums, the MQ0 read in normalGLFs only
    EXPECT_NEAR(info.normalGLs[0], 0, 1e-9);
    EXPECT_NEAR(info.nlod(1), -12 * (std::log10(1.001) - std::log10(2.0)), 2e-3);
    EXPECT_NEAR(info.normalGLFs[0], -3, 1e-9);
    const double v = std::max(f, 0.2);
    EXPECT_NEAR(info.nlodf(1), -3 - (12 * std::log10(v * 1e-3 + (1 - v)) + std::log10(v + (1 - v) * 1e-3)), 2e-3);
}

TEST(SomavaneSnvModel, NoNormalEvidenceAndAHeterozygousNormal) {
    // No normal read with the mask: genotype (0, 0), NLOD and NLODF 0.
    LocusLikelihoods L = locus();
    add(L, 0, {-3, 0}, 2);
    add(L, 0, {0, -3}, 2);
    add(L, 1, {-3, 0}, 3, 0);
    TNInfo info;
    calcTNInfo(L, kMask, info, false, 0);
    EXPECT_EQ(info.besti, 0);
    EXPECT_EQ(info.bestj, 0);
    EXPECT_EQ(info.nlod(1), 0);
    EXPECT_EQ(info.nlodf(1), 0);

    // A normal heterozygous for allele 1: the tumor background is the mean of both, so each alt read adds at
    // most log10 2 to TLOD.
    LocusLikelihoods H = locus();
    add(H, 0, {-3, 0}, 5);
    add(H, 1, {-3, 0}, 2);
    add(H, 1, {0, -3}, 2);
    calcTNInfo(H, kMask, info, false, 0);
    EXPECT_EQ(info.besti, 0);
    EXPECT_EQ(info.bestj, 1);
    EXPECT_EQ(info.altCounts[0], 5);
    EXPECT_GT(info.tlod(1), 0);
    EXPECT_LE(info.tlod(1), 5 * std::log10(2.0) + 1e-3);
    EXPECT_LT(info.nlod(1), 0);  // the normal looks heterozygous

    // Fraction 1 makes the background term log10(0): the sum is the other term.
    LocusLikelihoods A = locus(-1);
    add(A, 0, {-2, 0}, 3);
    calcTNInfo(A, kMask, info, false, 0);
    EXPECT_DOUBLE_EQ(info.allelicFractions[0], 1.0);
    EXPECT_NEAR(info.tlod(1), 6, 1e-9);
}

TEST(SomavaneSnvModel, TriallelicCounting) {
    LocusLikelihoods L = locus(-1);
    add(L, 0, {-3, 0, -3}, 2);
    add(L, 0, {-3, -3, 0}, 1);
    add(L, 0, {0, -3, -3}, 1);
    add(L, 0, {-1, -0.8, -3}, 1);  // best by exactly 0.2: not informative
    TNInfo info;
    calcTNInfo(L, kMask, info, true, 0);
    EXPECT_EQ(info.informativeCount, 4);
    EXPECT_EQ(info.altCounts, (std::vector<int>{2, 1}));
    EXPECT_NEAR(info.allelicFractions[0], 0.5, 1e-12);
    EXPECT_NEAR(info.allelicFractions[1], 0.25, 1e-12);
}

TEST(SomavaneSnvModel, HighConfidenceCounts) {
    LocusLikelihoods L = locus();
    add(L, 0, {-3, 0}, 3);
    add(L, 0, {0, -3}, 3);
    add(L, 0, {-1, 0}, 2);                // d = 1 < sig_thresh = mean(3,3,3,1,1) x 0.5 = 1.1
    add(L, 1, {-3, 0}, 1);
    add(L, 1, {0, -3}, 2);
    add(L, 1, {0, -0.5}, 1);              // informative, not high-confidence
    add(L, 1, {0, -0.05}, 1);             // neither
    add(L, 1, {-3, 0}, 1, 0);             // without the mask
    std::vector<int> c;
    calcAltRefCnt(L, kMask, 0, c, 0, false);
    EXPECT_EQ(c, (std::vector<int>{3, 3, 1, 3, 1, 2, 6, 4, 3}));
    // no tumor evidence: sig_thresh 0.1
    LocusLikelihoods Z = locus(-1);
    add(Z, 0, {0, -0.15}, 2);
    add(Z, 0, {0, -0.05}, 1);
    calcAltRefCnt(Z, kMask, 0, c, 0, false);
    EXPECT_EQ(c, (std::vector<int>{0, 2, 0, 0, 0, 0, 2, 0, 0}));
}

// Reads without values at the locus (NaN rows: they do not reach it) count in no tumor or normal class.
TEST(SomavaneSnvModel, ReadsWithoutValuesCountNowhere) {
    for (bool triallelic : {false, true}) {
        LocusLikelihoods L = locus();
        add(L, 0, {-3, 0, -4}, 2);
        add(L, 0, {NAN, NAN, NAN}, 3, 0);
        add(L, 1, {NAN, NAN, NAN}, 2, 0);
        std::vector<int> c;
        calcAltRefCnt(L, kMask, 0, c, 0, triallelic);
        EXPECT_EQ(c, (std::vector<int>{2, 0, 0, 0, 0, 0, 2, 0, 0})) << triallelic;
    }
}

// The seeded removal sequence with signed 32-bit wrap-around: 70000 reference and 69000 alternative reads at
// fraction 0.01 take 1390 reference reads, whose seed 70000 x 32719 + 1390 overflows. The reads removed are the
// ones the sequence computed in 64-bit arithmetic with explicit wrapping picks.
TEST(SomavaneSnvModel, ContaminationSequenceWrapsAround) {
    const size_t refReads = 70000, altReads = 69000, n = refReads + altReads;
    std::vector<ReadClip> clips(n);
    std::vector<double> lik;
    lik.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        const bool alt = i % 2 == 1 && i / 2 < altReads;
        lik.push_back(alt ? -3 : 0);
        lik.push_back(alt ? 0 : -3);
    }
    std::vector<int> status(n, 7);
    const std::vector<std::pair<std::string, int>> keys = {{"A", 0}, {"C", 1}};
    ContaminationDownsample::run(clips, status, 7, [](size_t) { return true; }, 0.01, 1, lik, 2, keys, nullptr, "T",
                                 1e-6);
    auto wrap = [](int64_t x) {
        x &= 0xffffffffLL;
        return x >= 0x80000000LL ? x - 0x100000000LL : x;
    };
    int64_t toRemove = 1390, remaining = (int64_t)refReads, seed = wrap((int64_t)refReads * 32719 + 1390);
    ASSERT_LT(seed, 0);
    size_t removed = 0, mismatched = 0, negativeDraws = 0;
    for (size_t i = 0; i < n; ++i) {
        const bool alt = lik[2 * i + 1] > lik[2 * i];
        bool stays = true;
        if (!alt) {
            const int64_t r = remaining--;
            if (toRemove > 0) {
                seed = (wrap(wrap(seed + 1) * 32719 + 3) % 32749) % r;
                negativeDraws += seed < 0;
                if (seed < toRemove) {
                    stays = false;
                    --toRemove;
                }
            }
        }
        removed += !stays;
        mismatched += stays != ((status[i] & 8) != 0);
    }
    EXPECT_EQ(removed, 1390u);
    EXPECT_GT(negativeDraws, 0u);
    EXPECT_EQ(mismatched, 0u);
}

// QUAL from the margins; event distances; the synthetic groups.
TEST(SomavaneSnvRegion, QualDistancesAndGroups) {
    const double pt = std::pow(10.0, -3.7);
    EXPECT_NEAR(callQual(3.7, false, 0), -10 * std::log10(pt / (1 + pt)), 1e-9);
    const double pn = std::pow(10.0, -1.5);
    EXPECT_NEAR(callQual(3.7, true, 1.5), -10 * std::log10((pt + pn) / (pt + 1 + pn)), 1e-9);
    EXPECT_DOUBLE_EQ(callQual(400, false, 0), 4000);  // p underflows to 0
    EXPECT_NEAR(callQual(-400, true, 2), 0, 1e-12);   // 10^400 overflows: certainly not a call
    struct Case {
        std::vector<int> pos, minEd;
        int maxEd;
    } cases[] = {
        {{10, 15, 40}, {5, 5, 25}, 30},
        {{7, 7}, {0, 0}, 0},
        {{5, 9, 11, 30}, {4, 2, 2, 19}, 25},
        {{3}, {0}, 0},
    };
    for (const Case& c : cases) {
        std::vector<int> minEd;
        int maxEd = -1;
        eventDistances(c.pos, minEd, maxEd);
        EXPECT_EQ(minEd, c.minEd) << c.pos.size();
        EXPECT_EQ(maxEd, c.maxEd) << c.pos.size();
    }
    EXPECT_EQ(synGroup("chrX", 1, 1), 2);
    EXPECT_EQ(synGroup("x", 2, 1), 3);
    EXPECT_EQ(synGroup("X1", 1, 1), 0);
    EXPECT_EQ(synGroup("chr1", 1, 3), 1);
}

// The synthetic post-pass decision and the mode-4 rules, first match wins.
TEST(SomavaneSnvRegion, SyntheticRules) {
    SynValues strong;
    strong.tlod = strong.tlodLowmq = 20;
    strong.tumorAf = strong.tumorAfLowmq = 0.3;
    strong.nlodf = strong.nlodfLowmq = 5;
    struct Decision {
        const char* what;
        SynValues v;
        bool normal, given;
        int mode, want;
    };
    SynValues weak = strong, inNormal = strong;
    weak.tlod = weak.tlodLowmq = 3;
    inNormal.normalAlthc = 3;
    const Decision decisions[] = {
        {"strong, mode 2", strong, true, false, 2, 1},
        {"strong, mode 3", strong, true, false, 3, 2},
        {"strong, tumor only", strong, false, false, 4, 1},
        {"weak", weak, true, false, 3, 0},
        {"weak given", weak, true, true, 3, 2},
        {"normal evidence", inNormal, true, false, 4, 0},
        {"normal evidence given, mode 2", inNormal, true, true, 2, 1},
        {"normal evidence given, mode 4", inNormal, true, true, 4, 2},
    };
    for (const Decision& d : decisions) EXPECT_EQ(synDecision(d.v, d.normal, d.given, d.mode), d.want) << d.what;

    const double* T = gSynThresholds[0];
    struct Rule {
        const char* what;
        SynValues v;
        const char* want;
    };
    SynValues ok = strong;
    ok.ecnt = 1;
    Rule rules[] = {{"passing", ok, nullptr}, {"low tlod", ok, "t_lod_fstar"}, {"nlodf", ok, "germline_risk"},
                    {"pv", ok, "germline_risk"}, {"normal alt", ok, "alt_allele_in_normal"},
                    {"clustered", ok, "clustered_events"}, {"clustered at one position", ok, nullptr},
                    {"homologous", ok, "homologous_mapping_event"}};
    rules[1].v.tlodLowmq = 16.7;
    rules[2].v.nlodfLowmq = 0.4;
    rules[3].v.pv = 0.01;
    rules[4].v.normalAltQualSum = 30;
    rules[4].v.normalAlthcLowmq = 2;
    rules[4].v.normalAfdpLowmq = 100;
    rules[5].v.ecnt = 2;
    rules[5].v.minEd = 5;
    rules[6].v.ecnt = 2;
    rules[6].v.minEd = 0;
    rules[7].v.ecnt = 3;
    rules[7].v.minEd = 20;
    for (const Rule& r : rules) {
        const char* got = synMode4Filter(r.v, true, T);
        EXPECT_STREQ(got ? got : "", r.want ? r.want : "") << r.what;
    }
    // without a normal the normal rules do not apply
    EXPECT_EQ(synMode4Filter(rules[2].v, false, T), nullptr);
}

TEST(SomavaneSnvRegion, HaplotypeSelection) {
    struct Case {
        const char* what;
        size_t haps;
        std::vector<double> lik;
        int minSupport;
        std::vector<int> want;
    } cases[] = {
        // every read fits haplotypes 0 and 1 equally: nothing unique; the greedy pass takes 0, then 1 has none left
        {"ties", 3, {0, 0, -5, 0, 0, -5, 0, 0, -5}, 2, {1, 0, 0}},
        // two reads for 2 alone, one for 1 alone, one shared by 0 and 1: 2 by its unique reads, then 1 by its
        // support of two; 0 keeps no read of its own
        {"unique, then greedy", 3, {-5, -5, 0, -5, -5, 0, -5, 0, -6, 0, 0, -6}, 2, {0, 1, 1}},
        {"too little support", 3, {-5, -5, 0, -5, -5, 0, -5, 0, -6, 0, 0, -6}, 3, {0, 0, 0}},
        // a read without values supports nothing
        {"excluded read", 2, {NAN, 0, 0, -1}, 1, {1, 0}},
    };
    for (const Case& c : cases) {
        std::vector<int> flags(c.haps, 0);
        selectHaplotypes(c.lik.size() / c.haps, c.haps, c.lik, flags, c.minSupport);
        EXPECT_EQ(flags, c.want) << c.what;
    }
}

namespace {

// A region's records at the given positions (REF C, ALT T) and a phaser over them.
struct PhaseRegion {
    std::vector<VariantContext> records;
    std::vector<int> selection;
    TNPhaser phaser;
    PhaseRegion(std::vector<int> sel) : selection(std::move(sel)), phaser(selection.size(), &records, &selection) {}
    // One call at pos whose allele the haplotypes hs carry (germline: with the germline_risk filter).
    void call(int pos, std::vector<int> hs, bool germline = false, int alleles = 1) {
        records.emplace_back();
        VariantContext& r = records.back();
        r.clear();
        r.pos = pos;
        r.ref = Allele("C", 1, 1);
        r.alts.push_back(Allele("T", 1));
        std::vector<Allele> a((size_t)alleles, Allele("T", 1));
        std::vector<std::vector<int>> lists(1 + (size_t)alleles, hs);
        phaser.add(a, lists, germline);
    }
    std::string pid(size_t i, const char* s = "T") const {
        const auto& v = records[i].getFormat(s, "PID");
        return v.empty() ? "" : v[0] + (v.size() > 1 ? "+" : "");
    }
    std::string pgt(size_t i, const char* s = "T") const {
        const auto& v = records[i].getFormat(s, "PGT");
        return v.empty() ? "" : v[0] + (v.size() > 1 ? "+" : "");
    }
};

}  // namespace

TEST(SomavaneSnvPhaser, GroupsAndGenotypes) {
    {  // same haplotypes: one set, both 0|1; the normal gets the same values and the span counts twice
        PhaseRegion r({1, 1, 1, 1});
        r.call(99, {1, 2});
        r.call(119, {1, 2});
        r.phaser.phase("T");
        r.phaser.phase("N");
        EXPECT_EQ(r.pid(0), "100_C_T");
        EXPECT_EQ(r.pid(1), "100_C_T");
        EXPECT_EQ(r.pgt(0) + r.pgt(1), "0|10|1");
        EXPECT_EQ(r.pid(1, "N"), "100_C_T");
        EXPECT_EQ(r.phaser.phasedSpan, 40);
    }
    {  // complementary haplotypes with the reference unselected
        PhaseRegion r({0, 1, 1, 1});
        r.call(10, {1, 2});
        r.call(30, {3});
        r.phaser.phase("T");
        EXPECT_EQ(r.pgt(0) + r.pgt(1), "0|11|0");
        EXPECT_EQ(r.pid(1), "11_C_T");
    }
    {  // a single call, a germline call with two alleles, and a call every selected haplotype agrees on
        PhaseRegion r({1, 1, 1});
        r.call(10, {1});
        r.call(20, {1}, true, 2);
        r.call(30, {0, 1, 2});
        r.phaser.phase("T");
        EXPECT_EQ(r.pid(0) + r.pid(1) + r.pid(2), "");
        EXPECT_EQ(r.phaser.phasedSpan, 0);
    }
    {  // a germline group takes in the equal group of other calls; its first call names the set
        PhaseRegion r({1, 1, 1});
        r.call(100, {2});
        r.call(200, {2}, true);
        r.phaser.phase("T");
        EXPECT_EQ(r.pid(0), "201_C_T");
        EXPECT_EQ(r.pid(1), "201_C_T");
        EXPECT_EQ(r.phaser.phasedSpan, -100);  // from the list order, not the positions
    }
    {  // a group of other calls that contains two germline groups joins both; its record keeps the first set
        PhaseRegion r({1, 1, 1, 1, 1});
        r.call(10, {2}, true);
        r.call(20, {3}, true);
        r.call(50, {2, 3});
        r.phaser.phase("T");
        EXPECT_EQ(r.pid(0), "11_C_T");
        EXPECT_EQ(r.pid(1), "21_C_T");
        EXPECT_EQ(r.pid(2), "21_C_T");  // one value: the group of haplotype 3 sorts first
        EXPECT_EQ(r.pgt(2), "0|1");
        EXPECT_EQ(r.phaser.phasedSpan, 30 + 40);
    }
}

// The caller's own annotators as the algo builds them, every key of their tables selected.
struct CallAnnotatorSet {
    std::vector<std::unique_ptr<Annotator>> owned;
    std::vector<Annotator*> list;
    CallAnnotatorSet() {
        std::set<AnnotatorBuilder*> seen;
        for (const char* key : {"MEDIAN_LEFT_OFFSET", "RPA"})
            seen.insert(callAnnotatorBuilder(true, key));
        for (const char* key : {"ALT_F1R2", "BaseQRankSumPS", "QSS", "AD"}) seen.insert(callAnnotatorBuilder(false, key));
        EXPECT_EQ(callAnnotatorBuilder(false, "RPA"), nullptr);
        EXPECT_EQ(callAnnotatorBuilder(true, "AD"), nullptr);
        for (AnnotatorBuilder* b : seen) {
            EXPECT_NE(b, nullptr);
            if (!b) continue;
            EXPECT_EQ(b->priority(nullptr), 0);
            Annotator* x = b->create(false);
            for (const AnnotatorKey* k = x->keys; k->id; ++k) (k->kind == 1 ? x->infoKeys : x->formatKeys).insert(k->id);
            owned.emplace_back(x);
            list.push_back(x);
        }
    }
};

// One call annotated: the reads of a tumor (sample 0) and a normal (sample 1) column at position 100, REF A.
struct AnnotatedCall {
    annotest::ReadStore store;
    std::vector<double> lik;
    std::vector<int> status;
    std::vector<std::string> samples = {"T", "N"};
    std::vector<int> sampleIds = {0, 1}, sampleIndex = {0, 1};
    std::vector<char> window = std::vector<char>(200, 'G');
    AlleleCountResult counts;
    std::string refText = "A";
    std::vector<std::string> altTexts = {"T", "C"};
    std::vector<Allele> alts;
    std::vector<tnhap2::VarMapEntry> entries;
    VariantContext rec;
    CallAnnotation out;

    Read* add(const char* name, int sample, uint16_t flag, int mapq, int st, std::vector<double> row, int qual = 30) {
        Read* r = store.add(90, std::string(20, 'A'), qual, mapq, sample, flag);
        r->name = name;
        lik.insert(lik.end(), row.begin(), row.end());
        status.push_back(st);
        return r;
    }
    void run(const std::vector<Annotator*>& annotators, int target = 0, int normalIndex = 1) {
        for (const std::string& t : altTexts) alts.emplace_back(t.c_str(), (int)t.size());
        entries.resize(alts.size());
        std::vector<const tnhap2::VarMapEntry*> events;
        for (size_t i = 0; i < alts.size(); ++i) {
            entries[i].ref = Allele(refText.c_str(), (int)refText.size());
            entries[i].alt = alts[i];
            events.push_back(&entries[i]);
        }
        if (normalIndex < 0) {
            samples.resize(1);
            sampleIds.resize(1);
        }
        rec.contig = "chr1";
        rec.pos = 100;
        rec.end = 100 + (int)refText.size();
        rec.ref = Allele(refText.c_str(), (int)refText.size(), 1);
        rec.alts.push_back(alts[(size_t)target]);
        CallAnnotators engine;
        engine.annotators = &annotators;
        engine.contig = "chr1";
        engine.refStart = 0;
        engine.refEnd = (Locus)window.size();
        engine.refBases = &window;
        engine.samples = &samples;
        engine.sampleIds = &sampleIds;
        engine.sampleIndex = &sampleIndex;
        engine.alleleCounts = &counts;
        engine.tumorIndex = 0;
        engine.normalIndex = normalIndex;
        annotateCall(engine, 100, rec.ref, store.pileup, store.clips, lik, alts, status, target, entries[0].ref,
                     events, rec, out);
    }
    std::string format(const std::string& sample, const std::string& key) {
        std::string text;
        for (const std::string& v : rec.getFormat(sample, key)) text += (text.empty() ? "" : ",") + v;
        return text;
    }
};

// The read-count annotators: the reads marked for annotation only, the mapping-quality rule outside the normal's
// column, the 0.2 margin, the best-allele rule at triallelic records, the orientation counts, the tokens, and the
// values handed back; the unmarked rows and the other ALTs are changed in place.
TEST(SomavaneSnvAnnotations, ReadCounts) {
    EXPECT_EQ(readNameHash("abc"), "yjZGA");
    EXPECT_EQ(readNameHash(""), "AAAAA");
    EXPECT_EQ(foxog("G", "T", 3, 1), "0.750");
    EXPECT_EQ(foxog("C", "T", 3, 1), "0.250");
    EXPECT_EQ(foxog("CA", "C", 3, 1), ".");
    EXPECT_EQ(foxog("A", "T", 0, 0), ".");

    CallAnnotatorSet annotators;
    ASSERT_EQ(annotators.list.size(), 6u);
    const int A = CLIP_ANNOTATE;
    auto build = [&](AnnotatedCall& c, int sample) {
        c.add("alt1", sample, 0x1 | 0x40, 60, A, {-3, 0, -5});                    // F1R2 alt (first, forward)
        c.add("alt2", sample, 0x1 | 0x40 | 0x10, 60, A, {-3, 0, -5});             // F2R1 alt
        c.add("ref1", sample, 0x1 | 0x80, 60, A, {0, -3, -5}, 20);                // F2R1 reference (second, forward)
        c.add("mq0", sample, 0x1 | 0x40, 0, A, {-3, 0, -5});                      // AD only, outside the normal
        c.add("unmarked", sample, 0x1 | 0x40, 60, A & 0, {-3, 0, -5});            // not marked for annotation
        c.add("edge", sample, 0x1, 60, A, {-0.2, 0, -5});                         // margin exactly 0.2: neither
        c.add("other", sample, 0x1 | 0x40, 60, A, {-3, -1, 0});                   // best is the other ALT
        c.add("merged", sample, 0x1 | 0x40, 60, A | CLIP_PAIR_MERGED, {-3, 0, -5});
    };
    AnnotatedCall t;
    build(t, 0);
    t.add("normalAlt", 1, 0x1 | 0x40, 0, A, {-3, 0, -5}, 25);
    t.run(annotators.list);
    EXPECT_EQ(t.format("T", "ALT_F1R2"), "2");  // alt1 and merged
    EXPECT_EQ(t.format("T", "ALT_F2R1"), "1");
    EXPECT_EQ(t.format("T", "REF_F1R2"), "0");
    EXPECT_EQ(t.format("T", "REF_F2R1"), "1");
    EXPECT_EQ(t.format("T", "FOXOG"), "0.333");
    EXPECT_EQ(t.format("T", "QSS"), "20,90");
    EXPECT_EQ(t.format("T", "AD"), "1,5");  // alt1, alt2, mq0, other (two-column rule), merged
    EXPECT_EQ(t.format("T", "ReadHash"), "6|" + readNameHash("alt1") + "|" + readNameHash("alt2") + "|" +
                                             readNameHash("mq0") + "|" + readNameHash("other"));
    // the normal's column counts its mapping quality 0 read everywhere, and hands its values back
    EXPECT_EQ(t.format("N", "ALT_F1R2"), "1");
    EXPECT_EQ(t.format("N", "QSS"), "0,25");
    EXPECT_EQ(t.format("N", "AD"), "0,1");
    EXPECT_EQ(t.out.normalAltQualSum, 25);
    EXPECT_EQ(t.out.normalAltCount, 1);
    // tumor reads of any ALT give the offsets (alt1, alt2, other, merged: the site is base 10 of each)
    EXPECT_EQ(t.rec.info["MEDIAN_LEFT_OFFSET"][0], "10.00");
    EXPECT_EQ(t.out.positions[0], 10.0);
    EXPECT_EQ(t.out.positions[1], 9.0);
    EXPECT_EQ(t.format("T", "ReadPosEndDistPS"), "9.000");
    EXPECT_EQ(t.format("T", "NBQPS"), "30.000");
    EXPECT_EQ(t.format("N", "NBQPS"), "25.000");  // any mapping quality counts in the normal's column
    EXPECT_EQ(t.rec.info.count("RU"), 0u);
    EXPECT_TRUE(std::isnan(t.lik[4 * 3]) && std::signbit(t.lik[4 * 3]));
    EXPECT_EQ(t.lik[3 * 3], -3);
    EXPECT_EQ(t.alts[0].length, 1);
    EXPECT_EQ(t.alts[1].length, 0);

    // a triallelic record: AD by the best allele ("other" leaves); no normal: the normal values stay 0
    AnnotatedCall tri;
    build(tri, 0);
    tri.rec.filters.insert("triallelic_site");
    tri.run(annotators.list, 0, -1);
    EXPECT_EQ(tri.format("T", "AD"), "1,4");
    EXPECT_EQ(tri.rec.getFormat("N", "AD").size(), 0u);
    EXPECT_EQ(tri.out.normalAltQualSum, 0);
    EXPECT_EQ(tri.out.normalAltCount, 0);

    // no tumor read favours an ALT: the position values are -1 and not written; an indel has no FOXOG
    AnnotatedCall none;
    none.refText = "AC";
    none.altTexts = {"A"};
    none.add("ref", 0, 0x1, 60, A, {0, -3});
    none.run(annotators.list);
    EXPECT_EQ(none.out.positions[0], -1.0);
    EXPECT_EQ(none.out.positions[3], -1.0);
    EXPECT_EQ(none.rec.info.count("MEDIAN_LEFT_OFFSET"), 0u);
    EXPECT_EQ(none.format("T", "FOXOG"), ".");
    EXPECT_EQ(none.format("T", "REF_F2R1"), "1");

    // any other context is refused
    VariantContext rec;
    AnnotationContext plain;
    for (Annotator* a : annotators.list) EXPECT_THROW(a->annotate(rec, plain), std::bad_cast);
}

// The tandem-repeat annotator: the call's event against the locus's longest REF and the reference after the
// site; its unit and counts go back to the genotyping.
TEST(SomavaneSnvAnnotations, TandemRepeatThroughTheCall) {
    CallAnnotatorSet annotators;
    AnnotatedCall c;
    c.refText = "AACAC";
    c.altTexts = {"A"};
    const std::string after = "ACACACACG";
    std::copy(after.begin(), after.end(), c.window.begin() + 101);
    c.run(annotators.list);
    EXPECT_EQ(c.rec.info["RU"][0], "AC");
    EXPECT_EQ(c.rec.info["RPA"], (std::vector<std::string>{"4", "2"}));
    EXPECT_EQ(c.rec.info.count("STR"), 1u);
    EXPECT_EQ(c.out.repeatUnit, "AC");
    EXPECT_EQ(c.out.repeatUnitLength, 2);
    EXPECT_EQ(c.out.repeatCounts[0], 4);
    EXPECT_EQ(c.out.repeatCounts[1], 2);
}

TEST(SomavaneSnvAnnotations, TandemRepeats) {
    struct Case {
        const char* what;
        std::string ref, alt, after, unit;
        int refCount, altCount;
    } cases[] = {
        {"deletion of two units from four", "AACAC", "A", "ACACACACG", "AC", 4, 2},
        {"insertion of one unit into three", "A", "AAC", "ACACACG", "AC", 3, 4},
        {"substitution", "A", "G", "AAAA", "", 0, 0},
        {"insertion not followed by its unit", "A", "AAC", "GGG", "", 0, 0},
        {"deleted tail not one unit from the start", "AC", "ATTC", "CTTC", "", 0, 0},
        {"homopolymer contraction", "AT", "A", "TTTTG", "T", 4, 3},
    };
    for (const Case& c : cases) {
        std::string unit;
        int r = 0, a = 0;
        const bool found = tandemRepeat(c.ref, c.alt, c.after, unit, r, a);
        EXPECT_EQ(found, !c.unit.empty()) << c.what;
        EXPECT_EQ(unit, c.unit) << c.what;
        EXPECT_EQ(r, c.refCount) << c.what;
        EXPECT_EQ(a, c.altCount) << c.what;
    }
}

// Overlapping mates at a locus count once (the default class mode without pair merging).
TEST(SomavaneSnvRegion, OverlapRemoval) {
    const int U = CLIP_PASS_DOWNSAMPLE, K = CLIP_ALLELE_PASS_OVERLAP;
    struct Case {
        const char* what;
        std::vector<double> lik;  // two reads x two alleles
        bool tumor, secondSpans;
        int want0, want1;
    } cases[] = {
        {"tumor pair disagrees", {0, -3, -3, 0}, true, true, 0, 0},
        {"normal pair disagrees", {0, -3, -3, 0}, false, true, 0, K},
        {"normal pair disagrees, alt first", {-3, 0, 0, -3}, false, true, K, 0},
        {"agree, the larger stays", {-3, -1, -3, 0}, true, true, 0, K},
        {"agree and equal: the later stays", {-3, 0, -3, 0}, true, true, 0, K},
        {"second read off the locus", {0, -3, -3, 0}, true, false, K, K},
    };
    for (const Case& c : cases) {
        std::vector<int> status = {U, U}, mates = {1, 0};
        removeOverlap(2, c.lik, {c.tumor, c.tumor}, {1, c.secondSpans}, mates, status);
        EXPECT_EQ(status[0] & K, c.want0) << c.what;
        EXPECT_EQ(status[1] & K, c.want1) << c.what;
        EXPECT_EQ(mates, (std::vector<int>{1, 0})) << c.what;
    }
    // a read without a mate points at itself; a mate that is not usable keeps the pointer and its class
    std::vector<int> status = {U, 0, U}, mates = {-1, 2, 1};
    removeOverlap(2, {0, -1, NAN, NAN, 0, -1}, {1, 1, 1}, {1, 1, 1}, mates, status);
    EXPECT_EQ(mates, (std::vector<int>{0, 2, 1}));
    EXPECT_EQ(status, (std::vector<int>{U | K, 0, U | K}));
    // a usable read without values breaks the likelihood step's promise
    std::vector<int> bad = {U}, none = {-1};
    EXPECT_THROW(removeOverlap(2, {NAN, NAN}, {1}, {1}, none, bad), std::exception);
}

TEST(SomavaneSnvFilters, RulesTable) {
    CallValues base;
    base.tlod = 20;
    base.nlod = 5;
    base.tumorAf = 0.3;
    base.haveNormal = true;
    struct Case {
        const char* name;
        void (*change)(CallValues&, FilterParam&);
        std::set<std::string> want;
    } cases[] = {
        {"pass", [](CallValues&, FilterParam&) {}, {}},
        {"tlod at threshold", [](CallValues& v, FilterParam&) { v.tlod = 6.3; }, {}},
        {"tlod just below", [](CallValues& v, FilterParam&) { v.tlod = 6.29; }, {"t_lod_fstar"}},
        {"germline", [](CallValues& v, FilterParam&) { v.nlod = 2.1; }, {"germline_risk"}},
        {"tumor only: no germline test", [](CallValues& v, FilterParam&) { v.nlod = 0; v.haveNormal = false; }, {}},
        {"low fraction", [](CallValues& v, FilterParam&) { v.tumorAf = 0.02; }, {"low_t_alt_frac"}},
        {"triallelic", [](CallValues& v, FilterParam&) { v.passingAlleles = 2; }, {"triallelic_site"}},
        {"pon", [](CallValues& v, FilterParam&) { v.inPon = true; }, {"panel_of_normals"}},
        {"pon with detect_pon", [](CallValues& v, FilterParam& p) { v.inPon = true; p.detect_pon = true; }, {}},
        {"alt in normal", [](CallValues& v, FilterParam&) { v.normalAltCount = 1; v.normalAltQualSum = 21; },
         {"alt_allele_in_normal"}},
        {"alt in normal, low quality sum", [](CallValues& v, FilterParam&) { v.normalAltCount = 3; v.normalAltQualSum = 20; }, {}},
        {"normal fraction", [](CallValues& v, FilterParam& p) { p.max_normal_alt_cnt = 5; v.normalAltCount = 1; v.normalAf = 0.03; v.normalAltQualSum = 40; },
         {"alt_allele_in_normal"}},
        {"str off", [](CallValues& v, FilterParam&) { v.strContraction = true; }, {}},
        {"str on", [](CallValues& v, FilterParam& p) { v.strContraction = true; p.filter_str_contraction = true; },
         {"str_contraction"}},
        {"several", [](CallValues& v, FilterParam&) { v.tlod = 1; v.tumorAf = 0.01; }, {"t_lod_fstar", "low_t_alt_frac"}},
    };
    for (const Case& c : cases) {
        CallValues v = base;
        FilterParam p;
        c.change(v, p);
        std::set<std::string> got;
        callFilters(v, p, got);
        EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_TRUE(isStrContraction("AC", {"5", "4"}));
    EXPECT_FALSE(isStrContraction("A", {"5", "4"}));
    EXPECT_FALSE(isStrContraction("AC", {"5", "3"}));
    EXPECT_FALSE(isStrContraction("AC", {"4", "5"}));
    EXPECT_FALSE(isStrContraction("AC", {"4"}));
    EXPECT_STREQ(kFilterLines[4][1], "\"More than three events were observed in the tumor\"");
}

// Somavane's settings as the local-assembly caller's words: the named model, the output last, and the log-odds
// thresholds only when they are not Somavane's defaults.
TEST(SomavaneSnvCaller, ArgumentsFromTheSettings) {
    TNhaplotyperNovoParam p;
    TNhaplotyperNovoInputs in;
    in.tumor_sample = "T";
    in.pon = {"a.vcf.gz", "b.vcf.gz"};
    CallerArguments a("Somavane", p, in, "x.vcf.gz");
    auto value = [&](const char* key) -> std::string {
        for (size_t i = 0; i + 1 < a.words.size(); ++i)
            if (a.words[i] == std::string("--") + key) return a.words[i + 1];
        return "<none>";
    };
    EXPECT_EQ(a.words.front(), "Somavane");
    EXPECT_EQ(a.words.back(), "x.vcf.gz");
    EXPECT_EQ(a.argv.size(), a.words.size() + 1);
    EXPECT_EQ(a.argv.back(), nullptr);
    EXPECT_EQ(value("tumor_sample"), "T");
    EXPECT_EQ(value("normal_sample"), "<none>");
    EXPECT_EQ(value("pcr_indel_model"), "CONSERVATIVE");
    EXPECT_EQ(value("min_base_qual"), "15");
    EXPECT_EQ(value("kmer_sizes"), "10,25");
    EXPECT_EQ(value("pon"), "a.vcf.gz");
    EXPECT_EQ(value("min_tumor_lod"), "<none>");
    EXPECT_EQ(value("given"), "<none>");
    p.pcr_indel_model = 0;
    p.min_tumor_lod = 8.5f;
    p.kmer_sizes = {31};
    in.given = "g.vcf.gz";
    a.build("Somavane", p, in, "y.vcf.gz");
    EXPECT_EQ(value("pcr_indel_model"), "NONE");
    EXPECT_EQ(value("min_tumor_lod"), "8.5");
    EXPECT_EQ(value("kmer_sizes"), "31");
    EXPECT_EQ(value("given"), "g.vcf.gz");
    p.pcr_indel_model_file = "model.txt";
    a.build("Somavane", p, in, "y.vcf.gz");
    EXPECT_EQ(value("pcr_indel_model"), "model.txt");
}

// ---- pair-HMM tasks ----------------------------------------------------------------------------------------

// Split only when the matrix has more pairs than the chunk size and a pool exists; ceil(chunk / H) reads a task.
TEST(SomavaneSnvPairHmm, ChunkPlan) {
    using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        size_t reads, haps;
        int chunk;
        bool pool, split;
        Ranges ranges;
    } cases[] = {
        {10, 4, 10, true, true, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {1000, 4, 1000, true, true, {{0, 250}, {250, 500}, {500, 750}, {750, 1000}}},
        {10, 4, 40, true, false, {{0, 10}}},   // R x H equal to the chunk size
        {10, 4, 39, true, true, {{0, 10}}},    // one task of all reads
        {10, 4, 10, false, false, {{0, 10}}},  // no pool
        {10, 4, 0, true, false, {{0, 10}}},
        {10, 4, -3, true, false, {{0, 10}}},
        {10, 0, 1, true, false, {{0, 10}}},    // no haplotype: nothing to split
        {0, 4, 1, true, false, {{0, 0}}},
        {70000, 40000, 1000, true, false, {{0, 70000}}},  // the pair count overflows 32 bits: negative
    };
    for (const Case& c : cases) {
        const PairHmmPlan plan = pairHmmPlan(c.reads, c.haps, c.chunk, c.pool);
        EXPECT_EQ(plan.split, c.split) << c.reads << "x" << c.haps << " chunk " << c.chunk;
        EXPECT_EQ(plan.ranges, c.ranges) << c.reads << "x" << c.haps << " chunk " << c.chunk;
    }
}

// The likelihood pre-filter: length for every clip, mapping quality and mate contig for the tumor's, length 30
// alone in the synthetic mode.
TEST(SomavaneSnvPairHmm, PrefilterRule) {
    TNhaplotyperNovoParam p;
    TNhaplotyperNovoParam syn = p;
    syn.syn_mode = 4;
    struct Case {
        const TNhaplotyperNovoParam& param;
        bool normal;
        int bases, mapq;
        uint8_t status;
        bool keep;
    } cases[] = {
        {p, false, 10, 20, 0, true},           {p, false, 9, 60, 0, false},
        {p, false, 50, 19, 0, false},          {p, false, 50, 60, READ_BADMATE, false},
        {p, true, 10, 0, READ_BADMATE, true},  {p, true, 9, 60, 0, false},
        {syn, false, 30, 0, READ_BADMATE, true}, {syn, true, 29, 60, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keepsClip(c.param, c.normal, c.bases, c.mapq, c.status), c.keep)
            << c.normal << " " << c.bases << " " << c.mapq << " " << (int)c.status;
}

// Every task runs to its end before the first failing one (in range order) is reported.
TEST(SomavaneSnvPairHmm, TasksFinishBeforeTheFirstFailure) {
    thread_coop pool;
    pool.start(3);
    const std::vector<std::pair<uint32_t, uint32_t>> ranges{{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 9}};
    std::vector<std::atomic<int>> rows(9);
    std::string message;
    try {
        runPairHmmTasks(pool, ranges, [&](uint32_t first, uint32_t last) {
            if (first == 6) throw std::runtime_error("late");
            if (first == 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                throw std::runtime_error("first");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(first == 8 ? 60 : 5));
            for (uint32_t r = first; r < last; ++r) rows[r] = 1;
        });
    } catch (const std::exception& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "first");
    for (uint32_t r : {0u, 1u, 4u, 5u, 8u}) EXPECT_EQ(rows[r].load(), 1) << r;
    std::atomic<int> calls{0};
    runPairHmmTasks(pool, ranges, [&](uint32_t, uint32_t) { ++calls; });
    pool.stop();
    EXPECT_EQ(calls.load(), 5);
}

// ---- through the driver ------------------------------------------------------------------------------------

class SomavaneSnvRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::haveTool("bcftools") || !testsupport::haveTool("samtools") || !testsupport::haveTool("tabix"))
            return;
        tools = true;
        const std::string src = std::string(TESSARIN_SOURCE_DIR) + "/tests/algo/";
        data = testsupport::generatedFixture("somatic-data", "/usr/bin/python3 " + src + "onco/somatic_fixture.py",
                                             {src + "onco/somatic_fixture.py", src + "vcall/genotyper_fixture.py"});
    }
    void SetUp() override {
        if (!tools) GTEST_SKIP() << "bcftools, samtools and tabix are needed";
        ASSERT_FALSE(data.empty()) << "fixture generation failed";
        ref = file("ref.fa");
    }
    static std::string file(const std::string& name) { return data + "/" + name; }
    int driver(const std::string& args) {
        const int status = runCommand("cd " + dir.path() + " && " + std::string(TESSARIN_BINARY_DIR) + "/driver " +
                                      args + " 2>" + dir.file("log") + " >/dev/null");
        log = testsupport::readFile(dir.file("log"));
        return status;
    }
    std::string inputs() const { return "-r " + ref + " -i " + file("tumor.bam") + " -i " + file("normal.bam"); }
    std::string call(const std::string& driverArgs, const std::string& algoArgs, const std::string& out) {
        EXPECT_EQ(driver(driverArgs + " " + inputs() + " --algo Somavane --tumor_sample TUMOR --normal_sample NORMAL " +
                         algoArgs + " " + out),
                  0)
            << log;
        return dir.file(out);
    }
    // The run with no caller option at two threads, made once for the suite: tests that only read its header
    // share it (each run is seconds under the sanitizers).
    std::string plainRun() {
        if (plainVcf.empty() || !std::filesystem::exists(plainVcf)) {
            if (!shared) shared = new testsupport::TempDir;
            plainVcf = shared->file("plain.vcf.gz");
            EXPECT_EQ(driver("-t 2 " + inputs() + " --algo Somavane --tumor_sample TUMOR --normal_sample NORMAL " +
                             plainVcf),
                      0)
                << log;
        }
        return plainVcf;
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
        plainVcf.clear();
    }
    std::string sh(const std::string& cmd) {
        std::string out;
        EXPECT_EQ(runCommand(cmd, &out), 0) << cmd << "\n" << out;
        return out;
    }
    std::string body(const std::string& vcf) { return sh("zcat " + vcf + " | grep -v '^#' || true"); }
    std::string truth(const std::string& table) {
        const std::string path = dir.file(table + ".vcf");
        sh("(printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=12000>\\n##contig=<ID=chr2,length=6000>\\n"
           "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n'; awk -v OFS='\\t' '{print $1,$2,\".\",$3,$4,\".\",\".\",\".\"}' " +
           file(table) + ") > " + path);
        return normalised(path, false);
    }
    std::string normalised(const std::string& vcf, bool pass = true) {
        return sh(std::string(pass ? "bcftools view -f PASS " + vcf + " | bcftools norm -f " + ref + " -m -any - "
                                   : "bcftools norm -f " + ref + " -m -any " + vcf) +
                  " 2>/dev/null | bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n' | sort");
    }
    static std::set<std::string> lineSet(const std::string& s) {
        std::set<std::string> out;
        std::istringstream in(s);
        for (std::string l; std::getline(in, l);) out.insert(l);
        return out;
    }
    static size_t common(const std::string& a, const std::string& b) {
        const std::set<std::string> x = lineSet(a), y = lineSet(b);
        size_t n = 0;
        for (const std::string& l : x) n += y.count(l);
        return n;
    }
    static size_t lines(const std::string& s) { return (size_t)std::count(s.begin(), s.end(), '\n'); }

    static inline bool tools = false;
    static inline std::string data;
    static inline testsupport::TempDir* shared = nullptr;
    static inline std::string plainVcf;
    testsupport::TempDir dir;
    std::string ref, log;
};

// The plain tumor/normal run: PASS calls are the somatic truth and no germline site; the header carries the
// FILTER lines and the tumor column first; the SV part's header lines are merged in; any thread count writes
// the same records.
TEST_F(SomavaneSnvRun, CallsTheSomaticEventsAlike) {
    const std::string one = call("-t 1", "--area_info area1.txt", "one.vcf.gz");
    EXPECT_EQ(sh("bcftools view " + one + " 2>&1 >/dev/null"), "");
    EXPECT_EQ(sh("bcftools norm -c e -f " + ref + " " + one + " -o /dev/null 2>&1 | grep -v '^Lines' || true"), "");
    const std::string want = truth("somatic.tsv"), germline = truth("germline.tsv"), got = normalised(one);
    ASSERT_GT(lines(want), 25u);
    EXPECT_GE(common(want, got), lines(want) * 9 / 10) << got;
    EXPECT_LE(lines(got), common(want, got) + 1) << got;
    EXPECT_EQ(common(germline, got), 0u) << got;
    const std::string header = sh("zcat " + one + " | grep '^#'");
    EXPECT_NE(header.find("\tFORMAT\tTUMOR\tNORMAL\n"), std::string::npos) << header;
    for (const char* f : {"PASS", "alt_allele_in_normal", "germline_risk", "t_lod_fstar", "low_t_alt_frac"})
        EXPECT_NE(header.find(std::string("##FILTER=<ID=") + f + ","), std::string::npos) << f;
    EXPECT_NE(header.find("##ALT=<ID=BND"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.file("one.vcf.gz_pre.vcf.gz")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("one.vcf.gz.stats")));
    // the tumor's genotype and allele fraction in the first column
    const std::string fields = sh("bcftools view -H -f PASS " + one + " | head -1 | cut -f10,11");
    EXPECT_EQ(fields.substr(0, 4), "0/1:") << fields;
    EXPECT_NE(fields.find("\t0/0:"), std::string::npos) << fields;
    // the caller's own values: each record one allele, the model's keys, QUAL from the margins
    for (const char* key : {"INFO=<ID=NLODF,", "INFO=<ID=PV2,", "INFO=<ID=MIN_ED,", "FORMAT=<ID=ALTHC,",
                            "FORMAT=<ID=DPHC,", "FORMAT=<ID=AFDP,", "INFO=<ID=FS,", "INFO=<ID=SOR,"})
        EXPECT_NE(header.find(key), std::string::npos) << key;
    // the strand-bias values on every record
    EXPECT_EQ(sh("bcftools query -f '%INFO/FS\t%INFO/SOR\n' " + one + " | awk '$1 == \".\" || $2 == \".\"'"), "");
    const std::string values = sh("bcftools query -f '%ALT\t%QUAL\t%INFO/TLOD\t%INFO/NLODF\t%INFO/PV\t%INFO/PV2\t"
                                  "%INFO/ECNT\t%INFO/MIN_ED\t%INFO/HCNT[\t%ALTHC\t%DPHC\t%AFDP]\n' -i 'FILTER=\"PASS\"' " + one);
    std::istringstream rows(values);
    size_t n = 0;
    for (std::string line; std::getline(rows, line); ++n) {
        std::vector<std::string> f;
        std::istringstream cols(line);
        for (std::string x; std::getline(cols, x, '\t');) f.push_back(x);
        ASSERT_EQ(f.size(), 15u) << line;
        EXPECT_EQ(f[0].find(','), std::string::npos) << line;
        EXPECT_GE(atof(f[2].c_str()), 6.3) << line;
        EXPECT_GT(atof(f[1].c_str()), 0) << line;
        EXPECT_GE(atof(f[3].c_str()), 0.5) << line;
        EXPECT_NE(f[4], ".") << line;
        EXPECT_NE(f[5], ".") << line;
        EXPECT_EQ(f[7] == ".", f[6] == "1") << line;
        EXPECT_GE(atoi(f[8].c_str()), 1) << line;
        EXPECT_GE(atoi(f[9].c_str()), 1) << line;                 // tumor high-confidence alt reads
        EXPECT_GE(atoi(f[10].c_str()), atoi(f[9].c_str())) << line;
        EXPECT_LE(atoi(f[12].c_str()), 1) << line;                // at most one in the normal
    }
    EXPECT_GT(n, 25u);
    EXPECT_EQ(body(call("-t 4", "--area_info area4.txt", "four.vcf.gz")), body(one));
    // the region table: its header, one line per region with consistent counts, the same at any thread count
    const std::string area = testsupport::readFile(dir.file("area1.txt"));
    EXPECT_EQ(area, testsupport::readFile(dir.file("area4.txt")));
    EXPECT_EQ(area.substr(0, area.find('\n') + 1),
              "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
              "poor_read_ratio\tentropy\thap_cnt\tphase_span\n");
    std::istringstream table(area.substr(area.find('\n') + 1));
    size_t regions = 0;
    for (std::string line; std::getline(table, line); ++regions) {
        std::istringstream f(line);
        std::string chr;
        int start = 0, end = 0, tot = 0, diploid = 0, poor = 0, haps = 0, span = 0;
        double dr = 0, pr = 0, entropy = -1;
        f >> chr >> start >> end >> tot >> diploid >> poor >> dr >> pr >> entropy >> haps >> span;
        ASSERT_TRUE(f) << line;
        EXPECT_LT(start, end + 1) << line;
        EXPECT_GT(tot, 0) << line;
        EXPECT_LE(diploid + poor, tot) << line;
        EXPECT_NEAR(dr, (double)diploid / tot, 1e-6) << line;
        EXPECT_GE(entropy, 0) << line;
        EXPECT_GE(haps, 1) << line;
    }
    EXPECT_GT(regions, 10u);
    EXPECT_EQ(body(call("-t 4 --traverse_param 3001", "", "small.vcf.gz")), body(one));
}

// The synthetic mode: the low-mapping-quality values and their header lines, the post-pass p-values, and the
// thresholds that the snv:/indel: keys replace.
TEST_F(SomavaneSnvRun, SyntheticMode) {
    const std::string syn = call("-t 2", "--syn_mode", "syn.vcf.gz");
    EXPECT_EQ(sh("bcftools view " + syn + " 2>&1 >/dev/null"), "");
    const std::string header = sh("zcat " + syn + " | grep '^##'");
    for (const char* key : {"TLODLOWMQ", "NLODLOWMQ", "NLODFLOWMQ", "PVLOWMQ", "PVLOWMQ2"})
        EXPECT_NE(header.find(std::string("##INFO=<ID=") + key + ","), std::string::npos) << key;
    const std::string rows = sh("bcftools query -f '%FILTER\t%INFO/PV\t%INFO/PVLOWMQ\t%INFO/TLODLOWMQ[\t%AFLOWMQ]\n' "
                                "-i 'INFO/TLOD>-1e9' " + syn);
    ASSERT_GT(lines(rows), 10u) << rows;
    std::istringstream in(rows);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream cols(line);
        for (std::string x; std::getline(cols, x, '\t');) f.push_back(x);
        ASSERT_EQ(f.size(), 6u) << line;
        // every record that survives the post-pass passed its p-value test
        EXPECT_LE(atof(f[1].c_str()), 0.2) << line;
        EXPECT_NE(f[2], ".") << line;
        EXPECT_NE(f[4], ".") << line;
    }
    EXPECT_EQ(common(truth("germline.tsv"), normalised(syn)), 0u);
    EXPECT_GT(common(truth("somatic.tsv"), normalised(syn)), 0u);
    const std::string strict = call("-t 2", "--syn_mode --snv:syn_min_tlod_lowmq 1000 --indel:syn_min_tlod_lowmq 1000",
                                    "strict.vcf.gz");
    EXPECT_EQ(sh("bcftools view -H -f PASS -i 'INFO/TLOD>-1e9' " + strict), "");
    EXPECT_EQ(lines(sh("bcftools view -H -f t_lod_fstar " + strict)), lines(rows));
}

// Shard runs, the three joins and the solver give the records of the single run; the haplotype BAM is written.
TEST_F(SomavaneSnvRun, ShardedWorkflowAndHaplotypeBam) {
    const std::string one = call("-t 2", "--bam_output hap.bam", "one.vcf.gz");
    EXPECT_EQ(runCommand("samtools quickcheck " + dir.file("hap.bam")), 0) << log;
    EXPECT_NE(sh("samtools view -H " + dir.file("hap.bam") + " | grep '^@PG' || true").find("ID:tessarin-Somavane"),
              std::string::npos);
    const std::string tags = sh("samtools view " + dir.file("hap.bam") + " | cut -f12- | tr '\\t' '\\n' | cut -c1-2 | sort -u");
    EXPECT_NE(tags.find("ZH\n"), std::string::npos) << tags;
    EXPECT_NE(tags.find("ZR\n"), std::string::npos) << tags;
    const char* shards[2] = {"chr1:1-6000", "chr1:6001-12000 --shard chr2"};
    for (int k = 0; k < 2; ++k) {
        const std::string n = std::to_string(k);
        call(std::string("-t 2 --shard ") + shards[k], "--sv_data_tmp_output d" + n + ".vcf.gz --sv_mate_tmp_output m" + n + ".vcf.gz", "p" + n + ".vcf.gz");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("p0.vcf.gz.stats")));
    ASSERT_EQ(driver("--algo Somavane --merge_sv_data d.vcf.gz d0.vcf.gz d1.vcf.gz"), 0) << log;
    ASSERT_EQ(driver("--algo Somavane --merge_sv_mate m.vcf.gz m0.vcf.gz m1.vcf.gz"), 0) << log;
    ASSERT_EQ(driver("--algo Somavane --merge p.vcf.gz p0.vcf.gz p1.vcf.gz"), 0) << log;
    const std::string final = call("", "--sv_solver --pre_output p.vcf.gz --sv_data_tmp_output d.vcf.gz "
                                       "--sv_mate_tmp_output m.vcf.gz", "final.vcf.gz");
    const std::string a = body(one), b = body(final);
    EXPECT_EQ(sh("bcftools query -f '%CHROM:%POS\\n' " + final + " | uniq -d"), "");
    EXPECT_GE(common(a, b) + 1, lines(a)) << b;
    EXPECT_LE(lines(b), lines(a) + 1);
}

// dbSNP sites get their ID and DB and the stronger normal threshold, unless COSMIC also has them; given alleles
// turn the SV detector off and are called.
TEST_F(SomavaneSnvRun, KnownSitesAndGivenAlleles) {
    const std::string known = dir.file("known.vcf.gz");
    sh("(printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=12000>\\n##contig=<ID=chr2,length=6000>\\n"
       "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n'; awk -v OFS='\\t' '{print $1,$2,\"rs\"NR,$3,$4,\".\",\".\",\".\"}' " +
       file("somatic.tsv") + ") | bgzip -c > " + known + " && tabix -f " + known);
    const std::string db = call("-t 2", "--dbsnp " + known + " --min_dbsnp_normal_lod 50", "db.vcf.gz");
    const std::string rows = sh("bcftools query -f '%ID\\t%DB\\t%FILTER\\n' " + db);
    size_t dbCount = 0, risk = 0;
    std::istringstream in(rows);
    for (std::string id, flag, filter; in >> id >> flag >> filter;) {
        if (flag != "1") continue;
        ++dbCount;
        EXPECT_EQ(id.rfind("rs", 0), 0u) << id;
        risk += filter.find("germline_risk") != std::string::npos;
    }
    EXPECT_GE(dbCount, lines(truth("somatic.tsv")) * 8 / 10) << rows;
    EXPECT_EQ(risk, dbCount) << rows;
    const std::string both = call("-t 2", "--dbsnp " + known + " --cosmic " + known + " --min_dbsnp_normal_lod 50 " +
                                  "--annotation ReadHash,MEDIAN_LEFT_OFFSET,MAD_LEFT_OFFSET", "both.vcf.gz");
    EXPECT_EQ(sh("bcftools query -f '%FILTER\\n' " + both + " | grep -c germline_risk || true"), "0\n");
    // the annotations asked for: a token per hashed alt read after the count of hashed reads; read positions
    EXPECT_EQ(sh("bcftools view " + both + " 2>&1 >/dev/null"), "");
    const std::string hashes = sh("bcftools query -f '%INFO/MEDIAN_LEFT_OFFSET\\t%INFO/MAD_LEFT_OFFSET[\\t%AD\\t%ReadHash]\\n' -i 'INFO/TLOD>-1e9' " + both);
    std::istringstream hin(hashes);
    size_t checked = 0;
    for (std::string median, mad, tad, th, nad, nh; hin >> median >> mad >> tad >> th >> nad >> nh; ++checked) {
        EXPECT_NE(median, ".") << median;
        // the lower-quality mate of a merged pair is not hashed
        const int alt = atoi(tad.substr(tad.find(',') + 1).c_str());
        const int tokens = (int)std::count(th.begin(), th.end(), '|');
        EXPECT_LE(tokens, alt) << th;
        EXPECT_GE(tokens, alt / 2) << th;
        if (tokens > 0) EXPECT_EQ(th.size() - th.find('|'), (size_t)tokens * 6) << th;
    }
    EXPECT_GT(checked, 20u);
    // only the position values asked for are declared and written
    EXPECT_EQ(sh("zcat " + both + " | grep -c 'RIGHT_OFFSET' || true"), "0\n");

    const std::string given = call("-t 2", "--given " + known, "given.vcf.gz");
    const std::string header = sh("zcat " + given + " | grep '^##'");
    EXPECT_EQ(header.find("##ALT=<ID=BND"), std::string::npos);
    EXPECT_GE(common(truth("somatic.tsv"), normalised(given, false)), lines(truth("somatic.tsv")) * 95 / 100);
}

// The annotation set: the caller's own keys only, whatever the user's list removes; the user's list adds the
// keys it names; phasing off drops the phasing keys even when the list names them.
TEST_F(SomavaneSnvRun, AnnotationSelection) {
    auto keys = [&](const std::string& vcf) {
        return sh("zcat " + vcf + " | grep -o '^##\\(INFO\\|FORMAT\\)=<ID=[^,]*' | sed 's/=<ID=/ /' | sort | tr '\\n' ' '");
    };
    const std::string plain = plainRun();
    const std::string base = keys(plain);
    EXPECT_EQ(base,
              "##FORMAT AD ##FORMAT AF ##FORMAT AFDP ##FORMAT AFDPLOWMQ ##FORMAT AFLOWMQ ##FORMAT ALTHC "
              "##FORMAT ALTHCLOWMQ ##FORMAT ALT_F1R2 ##FORMAT ALT_F2R1 ##FORMAT BaseQRankSumPS "
              "##FORMAT ClippingRankSumPS ##FORMAT DPHC ##FORMAT DPHCLOWMQ ##FORMAT FOXOG ##FORMAT GQ ##FORMAT GT "
              "##FORMAT MQRankSumPS ##FORMAT NBQPS ##FORMAT PGT ##FORMAT PID ##FORMAT PL ##FORMAT QSS "
              "##FORMAT REF_F1R2 ##FORMAT REF_F2R1 ##FORMAT ReadPosEndDistPS ##FORMAT ReadPosRankSumPS "
              "##INFO CIEND ##INFO CIPOS ##INFO DB ##INFO DPR ##INFO ECNT ##INFO END ##INFO FS ##INFO HCNT "
              "##INFO IMPRECISE ##INFO MATEID ##INFO MAX_ED ##INFO MIN_ED ##INFO NLOD ##INFO NLODF ##INFO PON "
              "##INFO PV ##INFO PV2 ##INFO RPA ##INFO RU ##INFO SOMATIC ##INFO SOR ##INFO STR ##INFO SVLEN "
              "##INFO SVTYPE ##INFO TLOD ##INFO VAF ");
    // every key a record carries is declared
    const std::string used = sh("bcftools view -H " + plain +
                                " | awk '{n = split($8, a, \";\"); for (i = 1; i <= n; i++) {sub(/=.*/, \"\", a[i]); "
                                "print \"##INFO \" a[i]} n = split($9, f, \":\"); for (i = 1; i <= n; i++) "
                                "print \"##FORMAT \" f[i]}' | sort -u");
    std::istringstream in(used);
    for (std::string line; std::getline(in, line);) EXPECT_NE(base.find(line + " "), std::string::npos) << line;
    EXPECT_EQ(sh("zcat " + plain + " | grep -m1 '^##INFO=<ID=PON,'"),
              "##INFO=<ID=PON,Number=1,Type=Integer,Description=\"Count from Panel of Normals\">\n");
    // "none" and "!QSS" cannot remove the caller's keys; DP and a position value are added
    const std::string more = call("-t 2", "--annotation none,!QSS --annotation DP,MEDIAN_RIGHT_OFFSET", "more.vcf.gz");
    EXPECT_EQ(keys(more), base.substr(0, base.find("##INFO DPR ")) + "##INFO DP " + base.substr(base.find("##INFO DPR "),
              base.find("##INFO MIN_ED ") - base.find("##INFO DPR ")) + "##INFO MEDIAN_RIGHT_OFFSET " +
              base.substr(base.find("##INFO MIN_ED ")));
    EXPECT_EQ(sh("bcftools query -f '%INFO/DP\t%INFO/MEDIAN_RIGHT_OFFSET\n' " + more + " | grep -c '^[0-9]' || true"),
              std::to_string(lines(body(more))) + "\n");
    // with the extra keys dropped the records are the plain run's
    EXPECT_EQ(sh("bcftools annotate -x INFO/DP,INFO/MEDIAN_RIGHT_OFFSET " + more + " | bcftools view -H -"),
              sh("bcftools view -H " + plain));
    const std::string unphased = keys(call("-t 2", "--phasing 0 --annotation PID,PGT", "unphased.vcf.gz"));
    EXPECT_EQ(unphased.find("PID"), std::string::npos) << unphased;
    EXPECT_EQ(unphased.find("PGT"), std::string::npos) << unphased;
}

// The region pair-HMM split into tasks and the debug traces of a debug locus leave the records as they are; the
// traces name the region's matrix, its chunks and each locus's model steps.
TEST_F(SomavaneSnvRun, ChunkedPairHmmAndDebugTraces) {
    const std::string plain = body(call("-t 2", "--phmm_chunk_size 100000", "plain.vcf.gz"));
    ASSERT_GT(lines(plain), 25u);
    EXPECT_EQ(body(call("-t 3", "--phmm_chunk_size 40", "chunked.vcf.gz")), plain);
    EXPECT_EQ(body(call("-t 1", "--phmm_chunk_size 1", "single.vcf.gz")), plain);
    const std::string cmd = "cd " + dir.path() + " && dbgloc='chr2:480-500#%d' " + TESSARIN_BINARY_DIR + "/driver -t 2 " +
                            inputs() + " --algo Somavane --tumor_sample TUMOR --normal_sample NORMAL %s dbg.vcf.gz 2>" +
                            dir.file("log") + " >/dev/null";
    auto traced = [&](int level, const char* args) {
        char text[4096];
        snprintf(text, sizeof text, cmd.c_str(), level, args);
        EXPECT_EQ(runCommand(text), 0);
        log = testsupport::readFile(dir.file("log"));
        EXPECT_EQ(body(dir.file("dbg.vcf.gz")), plain);
    };
    auto has = [&](const std::string& line) { return log.find(line) != std::string::npos; };
    traced(0x108, "--phmm_chunk_size 40");
    for (const char* line : {"\n+chr2:486-487 R169xH2\n", "\nCHUNK chr2:486-487 R169xH2 split into 9 chunks\n",
                             "\nEvents at loc 487\n[C*, A]\n1\n0\n", "\ncombine read pair likelihoods per allele\n",
                             "\norg read likelihoods per allele\n", "\nCalculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n",
                             "\nbesti=0 bestj=0 ", "\nNORMAL_LOD_THRESHOLD 2.200000\n",
                             "\ndbsnp f cosmic f germlineAtRisk f\n", "\nnumPass 1 call_alt_idx 0\n",
                             "\nrecover filtered reads\n", "\ncalcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n",
                             "\ntumorAlt pT_", "\nhigh confidence tumor alt cnt = ", "\nQSS alt : pT_",
                             "\nAD alt for TUMOR : R"})
        EXPECT_TRUE(has(line)) << line;
    // a read's line follows the table's title (a progress line of a slow run may come between them)
    EXPECT_NE(log.find("\nR", log.find("\norg read likelihoods per allele\n")), std::string::npos);
    EXPECT_FALSE(has("reads after filtering:"));
    // the annotators' switches stay on past the debug locus
    EXPECT_NE(log.rfind("QSS alt : "), log.find("QSS alt : ")) << log.size();
    traced(0x18, "--phmm_chunk_size 100000");
    EXPECT_TRUE(has("\n+chr2:486-487 R169xH2\n"));
    EXPECT_FALSE(has("CHUNK"));
    EXPECT_FALSE(has("Events at loc"));
    EXPECT_TRUE(has("reads after filtering:\nR"));
    EXPECT_TRUE(has("\tN\tpN_"));
    // the region's own lines: every clip with its read's qualities after the trimmed region's line (0x20); the
    // haplotypes, then the well-modelled tumor reads before the others, each with its log10 likelihoods (0x10)
    traced(0x30, "");
    EXPECT_FALSE(has("c reads before phmm"));
    const size_t region = log.find("\n#chr2:487-487\n");
    ASSERT_NE(region, std::string::npos);
    EXPECT_TRUE(std::regex_search(log.substr(region + 15, 200),
                                  std::regex("^R0\t[NT]\tp[NT]_[0-9]+\t[0-9]+\t60\t[0-9]+\t([ACGT]+)\t[!-~]+\n")));
    const size_t haps = log.find("\nREF\t467\t41\t41M\tTGATAAAGATCAGAGGGCAGCGAGGCAAGCCCGTGATCATG\n");
    ASSERT_NE(haps, std::string::npos);
    EXPECT_TRUE(has("\nHAP\t467\t41\t41M\tTGATAAAGATCAGAGGGCAGAGAGGCAAGCCCGTGATCATG\n"));
    std::string order;
    const std::regex read("\nR[0-9]+ p([NT])_[0-9]+\t[0-9]+\t[0-9]+\t[0-9MIDS]+\t([NT])\n\t-?[0-9]+\\.[0-9]{6}\t-?[0-9]+\\.[0-9]{6}(?=\n)");
    const std::string block = log.substr(haps);
    for (std::sregex_iterator it(block.begin(), block.end(), read), end; it != end; ++it) {
        EXPECT_EQ((*it)[1], (*it)[2]);
        if (order.empty() || order.back() != (*it)[2].str()[0]) order += (*it)[2].str();
    }
    EXPECT_EQ(order, "TN");
}

// The small-variant detector off: no small-variant calls, but the output's header and sample columns are the
// caller's (tumor first), as with the detector on.
TEST_F(SomavaneSnvRun, DetectorOffKeepsTheCallersHeader) {
    const std::string off = call("-t 2", "--disable_detector snv_indel", "off.vcf.gz");
    EXPECT_EQ(body(off), "");
    auto header = [&](const std::string& vcf) {
        return sh("zcat " + vcf + " | grep '^#' | grep -v '^##\\(TessarinCommandLine\\|fileDate\\|source\\)'");
    };
    const std::string on = plainRun();
    EXPECT_EQ(header(off), header(on));
    EXPECT_NE(header(off).find("\tFORMAT\tTUMOR\tNORMAL\n"), std::string::npos);
    EXPECT_EQ(sh("bcftools view -h " + off + " 2>&1 >/dev/null"), "");
}

// Set-up errors exit with status 1 and leave no output.
TEST_F(SomavaneSnvRun, ErrorsLeaveNoOutput) {
    const std::string in = inputs() + " --algo Somavane ";
    struct Case {
        std::string args, message;
    } cases[] = {
        {"--tumor_sample OTHER --normal_sample NORMAL",
         "Somavane: tumor sample SM tag \"OTHER\" is not present in the bam file"},
        {"--tumor_sample TUMOR --normal_sample N2", "Somavane: normal sample SM tag \"N2\" is not present"},
        {"--tumor_sample TUMOR --normal_sample NORMAL --kmer_sizes 10,x", "Somavane: "},
        {"--tumor_sample TUMOR --normal_sample NORMAL --pcr_indel_model bogus", "Somavane: "},
        {"--tumor_sample TUMOR --normal_sample NORMAL --phmm_param a=1x", "Somavane: "},
        {"--tumor_sample TUMOR --normal_sample NORMAL --annotation QSS,NOPE", "Somavane: unknown annotation NOPE\n"},
        // with the small-variant detector off its part still checks the names
        {"--tumor_sample OTHER --normal_sample NORMAL --disable_detector snv_indel",
         "Somavane: tumor sample SM tag \"OTHER\" is not present in the bam file"},
        {"--tumor_sample TUMOR --normal_sample N2 --disable_detector snv_indel",
         "Somavane: normal sample SM tag \"N2\" is not present"},
        {"--normal_sample NORMAL --disable_detector snv_indel", "Somavane: tumor sample SM tag \"\" is not present"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver(in + c.args + " out.vcf.gz"), 1) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.vcf.gz"))) << c.args;
    }
    // an area table that cannot be created is a run-time failure
    EXPECT_NE(driver(in + "--tumor_sample TUMOR --normal_sample NORMAL --area_info no/such/dir/a.txt out.vcf.gz"), 0);
    EXPECT_NE(log.find("Somavane: failed to create area info file."), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.vcf.gz")));
}
