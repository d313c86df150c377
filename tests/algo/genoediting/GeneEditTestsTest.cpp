// Candidate tests of the gene-edit evaluator: the filter bits on the cases that decide them (mock allele
// fraction 0 and 1, no mock, a heterozygous mock, the allele-fraction distance), the edit classes, and the
// one-sided Fisher p-value against scipy's fisher_exact over a grid of tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "algo/genoediting/GeneEditTests.h"
#include "support/TestSupport.h"

namespace {

TEST(GeneEditFilter, BitsAndClasses) {
    struct Case {
        int alt[2], depth[2];
        bool mock;
        int filter;
        bool tested;  // the Fisher test ran (pvalue > 0)
    };
    const Case cases[] = {
        // Treated 10 of 20, mock 1 of 20: AF_t 0.5 is not below max(2 x 0.05, 0.051), so no bit 16; p < 0.05.
        {{10, 1}, {20, 20}, true, 0, true},
        // Mock fraction exactly 0: no mock tests, pvalue 0; only the depth and count bits can appear.
        {{3, 0}, {5, 20}, true, GE_LOW_TREAT_DEPTH, false},
        // No mock sample: bits 8 to 64 never appear.
        {{10, 10}, {20, 20}, false, 0, false},
        // A heterozygous germline variant in both samples: bits 8 and 16, and a large p (bit 64).
        {{10, 10}, {20, 20}, true, GE_MOCK_HET_AF | GE_SMALL_AF_DIFF | GE_FISHER_PV, true},
        // Homozygous in both (mock fraction exactly 1): tested like any other, so it is not an edit.
        {{20, 20}, {20, 20}, true, GE_SMALL_AF_DIFF | GE_FISHER_PV, true},
        // Mock depth below min_mock_depth: the mock tests are skipped.
        {{10, 5}, {20, 9}, true, 0, false},
        // A treated fraction no larger than a low mock fraction.
        {{1, 1}, {100, 100}, true, GE_SMALL_AF_DIFF | GE_FISHER_PV, true},
        // Exactly at the bound max(2 x 0.01, 0.011): not below it, so no bit 16.
        {{2, 1}, {100, 100}, true, GE_FISHER_PV, true},
    };
    GeneEditThresholds t;
    for (const Case& c : cases) {
        double pv = -1;
        const int f = geneEditFilter(c.alt, c.depth, c.mock, t, &pv);
        EXPECT_EQ(f, c.filter) << c.alt[0] << "/" << c.depth[0] << " " << c.alt[1] << "/" << c.depth[1];
        EXPECT_EQ(pv > 0, c.tested) << c.alt[0] << "/" << c.depth[0] << " " << c.alt[1] << "/" << c.depth[1];
    }
    // A p-value above max_fisher_pv with no mock alternate read: bit 32, which still passes as an edit.
    GeneEditThresholds strict;
    strict.max_fisher_pv = 1e-300;
    double pv = 0;
    const int alt[2] = {0, 0}, depth[2] = {20, 20};
    EXPECT_EQ(geneEditFilter(alt, depth, true, strict, &pv), 0);  // mock fraction 0: not tested
    const int alt2[2] = {1, 1}, depth2[2] = {20, 20};
    EXPECT_EQ(geneEditFilter(alt2, depth2, true, strict, &pv) & (GE_FISHER_PV | GE_FISHER_NO_MOCK_ALT), GE_FISHER_PV);

    EXPECT_EQ(geneEditClassLetter(0), 'E');
    EXPECT_EQ(geneEditClassLetter(GE_FISHER_NO_MOCK_ALT), 'E');
    EXPECT_EQ(geneEditClassLetter(GE_LOW_AF | GE_FISHER_NO_MOCK_ALT), 'U');
    EXPECT_EQ(geneEditClassLetter(GE_LOW_TREAT_DEPTH | GE_LOW_ALT_CNT), 'U');
    EXPECT_EQ(geneEditClassLetter(GE_LOW_AF | GE_MOCK_HET_AF), 'C');
    EXPECT_EQ(geneEditClassLetter(GE_FISHER_PV), 'C');
}

TEST(GeneEditFisher, EqualsScipyOneSided) {
    testsupport::TempDir dir;
    if (testsupport::runCommand("/usr/bin/python3 -c 'import scipy' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-scipy is not installed";
    const std::string path = dir.file("tables.txt");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const int depths[][2] = {{20, 20}, {30, 12}, {7, 40}, {200, 180}, {1000, 900}};
    for (const auto& d : depths)
        for (int a = 0; a <= d[0]; a += d[0] > 50 ? d[0] / 10 : 1)
            for (int b = 0; b <= d[1]; b += d[1] > 50 ? d[1] / 9 : 3)
                fprintf(f, "%d %d %d %d %.17g\n", a, b, d[0] - a, d[1] - b,
                        geneEditFisherPValue(a, b, d[0] - a, d[1] - b));
    fclose(f);
    std::string out;
    EXPECT_EQ(testsupport::runCommand("/usr/bin/python3 " + std::string(TESSARIN_SOURCE_DIR) +
                                          "/tests/algo/genoediting/fisher_oracle.py " + path + " 2>&1",
                                      &out),
              0)
        << out;
    // The Part's worked case: the upper tail of 10 or more treated alternate reads.
    EXPECT_NEAR(geneEditFisherPValue(10, 1, 10, 19), 0.00167103, 1e-6);
}

}  // namespace
