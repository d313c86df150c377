// The mu-factor fit of the branch-tree models: the log-linear smoothing, the attempts over the site records with
// their corrections, and the fallback list.
#include <gtest/gtest.h>

#include <cmath>

#include "algo/umi/MuFit.h"
#include "algo/umi/UMIErrorModel.h"

namespace {

using namespace UMI_MODEL;

// The output is indexed from zero, so out[i - 1] holds the factor for i. Factors 1 to 6 pass
// through as measured, while out[6] is a model value, 3.87e-6, in place of the measured 4e-6.
TEST(CreateMuModel, SmoothsAndExtendsTheMeasuredFactors) {
    const double mu[8] = {0, 1e-3, 5e-4, 2e-4, 8e-5, 3e-5, 1e-5, 4e-6};
    std::vector<double> out;
    ASSERT_TRUE(createMuModel(mu, out, false, 1e-5, 1e-20));
    ASSERT_EQ(out.size(), 40u) << "ends before the first model value below 1e-20";
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(out[(size_t)i - 1], mu[i]) << "measured and decreasing in the fit range";
    EXPECT_NEAR(out[6] / 3.872983346207416e-06, 1, 1e-12) << "fitted over k = 3..6";
    // The log-linear fit multiplies by about 0.369 per step, so the value for 40 is still above
    // 1e-20 and the next, near 7.4e-21, ends the list.
    EXPECT_NEAR(out[39] / 2.0051730361311996e-20, 1, 1e-9);

    ASSERT_TRUE(createMuModel(mu, out, false, 1e-5, 1.0));
    EXPECT_EQ(out.size(), 6u) << "mu_cutoff 1 ends the list at the first model value";

    const double stops[8] = {0, 1e-3, 5e-4, 6e-4, 1e-4, 5e-5, 1e-5, 1e-6};
    // The sentinel shows that a failed fit leaves the caller's vector untouched.
    out = {42};
    EXPECT_FALSE(createMuModel(stops, out, false, 1e-5, 1e-20)) << "the run stops decreasing at mu[3]";
    EXPECT_EQ(out, std::vector<double>{42});
}

// Sites whose share of k-member groups with u members off the major allele is slopes[u] (k + 1 - u) exactly.
std::vector<MuSite> linearSites(const double slopes[8]) {
    MuSite s;
    for (int k = 2; k <= 8; ++k) {
        s.n[k - 2] = 1000000;
        s.count[MuSite::row(k)] = 1000000;
        // With the slopes used here each product is a whole number, down to 1e6 * 1e-6 * 1 = 1, so
        // rounding adds no error to the fit. slopes[0] is never read.
        for (int u = 1; u <= 7 && u <= k; ++u) s.count[MuSite::row(k) + u] = std::llround(1e6 * slopes[u] * (k + 1 - u));
    }
    return {s};
}

// Each case gives the raw slopes and the first two after correction. With r = R[1] / R[2], the
// first case scales R[1] by 1 + 1 / (r + 1), or 7/6 at r = 5. The second takes r after R[2] is
// raised. In the third, r is 100 and R[1] is cut to 50 R[2], from 1e-2 to 5e-3.
TEST(MuFit, SlopesWithTheirCorrections) {
    struct Case {
        const char* what;
        double slopes[8];
        double r1, r2;
    } cases[] = {
        {"r = 5 lies inside the cycle bounds", {0, 1e-3, 2e-4, 8e-5, 3e-5, 1e-5, 3e-6, 1e-6}, 1e-3 * (1 + 1.0 / 6), 2e-4},
        {"R[2] raised to 1.5 R[3]", {0, 1e-3, 1e-4, 1e-4, 3e-5, 1e-5, 3e-6, 1e-6}, 1e-3 * (1 + 1 / (1e-3 / 1.5e-4 + 1)),
         1.5e-4},
        {"r above ub - 1", {0, 1e-2, 1e-4, 5e-5, 3e-5, 1e-5, 3e-6, 1e-6}, 50 * 1e-4, 1e-4},
    };
    for (const Case& c : cases) {
        double r[8];
        std::copy(c.slopes, c.slopes + 8, r);
        r[1] = c.r1;
        r[2] = c.r2;
        std::vector<double> want;
        // Smoothing the corrected slopes directly leaves the corrections as the one thing
        // compared.
        ASSERT_TRUE(create_mu_model(r, want, false)) << c.what;
        const std::vector<double> got = fitMuFactors(linearSites(c.slopes), false, false);
        ASSERT_EQ(got.size(), want.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i] / want[i], 1, 1e-9) << c.what << " " << i;
    }
}

TEST(MuFit, FallbackWithoutDataAndInstalledModels) {
    const std::vector<double> base = fitMuFactors({}, true, false);
    const std::vector<double> want = {2e-4, 2e-4, 2e-5, 2e-6, 2e-7, 2e-8, 2e-9};
    ASSERT_EQ(base.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(base[i] / want[i], 1, 1e-12) << i;
    EXPECT_EQ(fitMuFactors({}, false, false)[0], 1e-4);

    ErrorModelParam param;
    UMIIndelErrorModelByBigData indel(param);
    const double slopes[8] = {0, 1e-3, 2e-4, 8e-5, 3e-5, 1e-5, 3e-6, 1e-6};
    ASSERT_TRUE(calcMuIndel(indel, linearSites(slopes), IndelTotals{1000, 30, 10}));
    ASSERT_TRUE(indel.innerModel);
    const size_t m = indel.fittedMu.size();
    const std::vector<double>& f = indel.innerModel->mu;
    ASSERT_EQ(f.size(), 2 * m + 2);
    EXPECT_EQ(f[m], 0.1);
    EXPECT_EQ(f[2 * m + 1], 0.1);
    // The totals 30 and 10 split the first factor 3 to 1 between two lists, each closed by 0.1.
    // Dividing by 10/9, the sum of 1 + 0.1 + 0.01 and so on, keeps the whole series at that share.
    EXPECT_DOUBLE_EQ(f[0], 0.75 * indel.fittedMu[0] / (10.0 / 9.0));
    EXPECT_DOUBLE_EQ(f[m + 1], 0.25 * indel.fittedMu[0] / (10.0 / 9.0));
    EXPECT_EQ(indel.innerModel->dim, 22);
}

}  // namespace
