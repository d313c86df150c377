// SomaticLikelihoodModel: digamma and the two-allele evidence against scipy (digamma, quadrature of the exact
// Beta-mixture evidence), the fixed point's corner cases, and the rows that underflow; the strand-artifact
// model's Gauss-Legendre rules against scipy and its posterior figures.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/SomaticLikelihoodModel.h"
#include "algo/onco/TNhaplotyper2.h"
#include "support/TestSupport.h"

namespace {

using M = SomaticLikelihoodModel;

std::vector<double> scipy(const std::string& code) {
    std::string out;
    if (testsupport::runCommand("/usr/bin/python3 -c '" + code + "' 2>/dev/null", &out) != 0) return {};
    std::istringstream in(out);
    std::vector<double> v;
    for (double x; in >> x;) v.push_back(x);
    return v;
}

TEST(SomaticLikelihoodModel, DigammaAgainstScipy) {
    const std::vector<double> xs = {1e-5, 2e-5, 0.001, 0.5, 1, 2.5, 10, 48.5, 49, 120, 1e6};
    std::string list;
    for (double x : xs) list += (list.empty() ? "" : ",") + std::to_string(x);
    const std::vector<double> want = scipy("from scipy.special import digamma\nfor x in [" + list +
                                           "]: print(repr(float(digamma(x))))");
    if (want.empty()) GTEST_SKIP() << "python3-scipy is not installed";
    ASSERT_EQ(want.size(), xs.size());
    for (size_t i = 0; i < xs.size(); ++i)
        EXPECT_NEAR(M::digamma(std::stod(std::to_string(xs[i]))), want[i], 1e-9 * std::max(1.0, std::fabs(want[i])))
            << xs[i];
    // The small-argument branch is the two-term expansion itself.
    EXPECT_EQ(M::digamma(1e-5), -0.5772156649015329 - 1 / 1e-5);
}

// The evidence is a variational lower bound of the exact marginal likelihood of the reads under a uniform
// prior on the allele fraction; with reads that pin the fraction down, the bound is tight.
TEST(SomaticLikelihoodModel, TwoAlleleEvidenceAgainstQuadrature) {
    std::vector<double> lg;
    std::ostringstream rows;
    for (int r = 0; r < 30; ++r) {
        const bool alt = r % 3 == 0;
        const double a = alt ? -3.0 - 0.1 * (r % 5) : -0.02, b = alt ? -0.03 : -2.5 - 0.1 * (r % 4);
        lg.push_back(a);
        lg.push_back(b);
        rows << "(" << a << "," << b << "),";
    }
    const std::vector<double> want = scipy(
        "from scipy.integrate import quad\nimport math\nR=[" + rows.str() +
        "]\nf=lambda x: math.prod(x*10**a+(1-x)*10**b for a,b in R)\nv,_=quad(f,0,1,epsabs=0,epsrel=1e-12,limit=200)\n"
        "print(repr(math.log10(v)))");
    if (want.empty()) GTEST_SKIP() << "python3-scipy is not installed";
    std::vector<double> L;
    for (double x : lg) L.push_back(std::pow(10.0, x));
    const double ev = M::log10Evidence(30, 2, lg, L, {1.0, 1.0});
    EXPECT_LE(ev, want[0] + 1e-9);
    EXPECT_NEAR(ev, want[0], 0.05);
}

TEST(SomaticLikelihoodModel, FixedPointAndOdds) {
    // No reads: the posterior is the prior after one step, and the evidence is 0.
    std::vector<double> alpha;
    M::getAlleleFractionsPosterior(0, 3, {}, {1, 1, 1}, alpha);
    EXPECT_EQ(alpha, (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(M::log10Evidence(0, 2, {}, {}, {1, 1}), 0.0);
    // A read equally likely under both alleles splits by the effective fractions: here evenly.
    M::getAlleleFractionsPosterior(1, 2, {0.5, 0.5}, {1, 1}, alpha);
    EXPECT_NEAR(alpha[0], 1.5, 1e-12);
    EXPECT_NEAR(alpha[1], 1.5, 1e-12);

    std::vector<double> out{7};
    M::alleleLog10Odds(4, 1, {-1, -1, -1, -1}, out);
    EXPECT_TRUE(out.empty());
    std::vector<double> altReads, refReads;
    for (int r = 0; r < 10; ++r) {
        altReads.insert(altReads.end(), {-8.0, -0.01});
        refReads.insert(refReads.end(), {-0.01, -8.0});
    }
    M::alleleLog10Odds(10, 2, altReads, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_GT(out[0], 50);
    M::alleleLog10Odds(10, 2, refReads, out);
    EXPECT_LT(out[0], 0.1);
}

// Rows beyond the double range: a row that underflows everywhere counts by its relative values, a row without
// a finite value is left out, and nothing hangs.
TEST(SomaticLikelihoodModel, UnderflowRows) {
    std::vector<double> base, shifted;
    for (int r = 0; r < 6; ++r) {
        const double a = r < 2 ? -0.01 : -5.0, b = r < 2 ? -5.0 : -0.01;
        base.insert(base.end(), {a, b});
        shifted.insert(shifted.end(), {a - 400, b - 400});
    }
    std::vector<double> o1, o2;
    M::alleleLog10Odds(6, 2, base, o1);
    M::alleleLog10Odds(6, 2, shifted, o2);
    ASSERT_EQ(o2.size(), 1u);
    EXPECT_TRUE(std::isfinite(o2[0]));
    EXPECT_NEAR(o2[0], o1[0], 1e-6);
    std::vector<double> withDead = base;
    withDead.insert(withDead.end(), {-INFINITY, -INFINITY});
    M::alleleLog10Odds(7, 2, withDead, o2);
    EXPECT_NEAR(o2[0], o1[0], 1e-9);
    std::vector<double> lin(2);
    const double allDead[2] = {-INFINITY, NAN};
    EXPECT_FALSE(M::linearRow(allDead, 2, lin.data()));
}


// Gauss-Legendre nodes and weights of several orders against scipy, and the strand-artifact posteriors of the
// model's reference figures.
TEST(StrandArtifactModel, QuadratureAgainstScipy) {
    const std::vector<double> want = scipy(
        "from scipy.special import roots_legendre\nfor n in (1, 2, 5, 36, 100):\n  x, w = roots_legendre(n)\n"
        "  print(*(repr(float(v)) for v in x), *(repr(float(v)) for v in w))");
    if (want.empty()) GTEST_SKIP() << "python3-scipy is not installed";
    size_t at = 0;
    for (size_t n : {1, 2, 5, 36, 100}) {
        const std::vector<double>& x = tnhap2::GaussLegendre::abscissa(n);
        const std::vector<double>& w = tnhap2::GaussLegendre::weight(n);
        ASSERT_EQ(x.size(), n);
        for (size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], want[at + i], 1e-13) << n << " " << i;
        for (size_t i = 0; i < n; ++i) EXPECT_NEAR(w[i], want[at + n + i], 1e-13) << n << " " << i;
        at += 2 * n;
    }
    EXPECT_THROW(tnhap2::GaussLegendre::abscissa(101), RuntimeError);
}

TEST(StrandArtifactModel, PosteriorFigures) {
    struct Case {
        int nFwd, nRev, altFwd, altRev;
        double post[3];
        double af2;
    };
    for (const Case& c : {Case{10, 10, 5, 5, {0.024, 0.024, 0.953}, 0.5}, Case{10, 10, 8, 0, {0.436, 0.006, 0.559}, 0.4}}) {
        double post[3], af[3];
        ASSERT_TRUE(tnhap2::strandArtifactPosterior(c.nFwd, c.nRev, c.altFwd, c.altRev, post, af));
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(post[i], c.post[i], 0.0015) << c.altFwd << " " << i;
        EXPECT_NEAR(post[0] + post[1] + post[2], 1.0, 1e-12);
        EXPECT_DOUBLE_EQ(af[2], c.af2);
    }
    // No reverse alternative read: the forward-artifact estimate stays at the grid start.
    double post[3], af[3];
    tnhap2::strandArtifactPosterior(10, 10, 8, 0, post, af);
    EXPECT_EQ(af[0], 0.0);
    tnhap2::strandArtifactPosterior(0, 0, 0, 0, post, af);
    EXPECT_EQ(af[2], 0.0);
    tnhap2::strandArtifactPosterior(9, 3, 3, 0, post, af);
    EXPECT_DOUBLE_EQ(af[2], 0.25);
}

}  // namespace
