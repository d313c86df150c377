/*
 * Draws from a one-dimensional log density by slice sampling and condenses the draws into a mode,
 * an interval and deciles. sliceSample takes its random height from sampleExponential, and
 * estimateSliceWidth derives a step width from the curvature of the density. summarizePosterior
 * finds the mode as the peak of a kernel density and the interval as the shortest window over the
 * sorted draws. Two summaries can then be compared and merged. The order of the random calls is
 * part of the result: changing it changes every later draw for a given seed.
 */
#include "algo/cnv/Posterior.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algo/cnv/Matrix.h"
#include "algo/onco/BrentOptimizer.h"
#include "base/Exception.h"

namespace cnv {

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// q[k - 1] = sum over i = 1..k of (ln 2)^i / i!, until an entry reaches 1 (16 entries) or 19 exist.
const std::vector<double>& exponentialTable() {
    static std::vector<double> q;
    if (q.empty()) {
        const double ln2 = std::log(2.0);
        double term = 1, sum = 0;
        for (int i = 1; i <= 19; ++i) {
            term *= ln2 / i;
            sum += term;
            q.push_back(sum);
            if (sum >= 1) break;
        }
    }
    return q;
}

}  // namespace

// Each doubling of u below 0.5 adds ln 2, which is q[0]. With u = 0.2, two doublings give 0.8 and
// a = 1.386; u then becomes 0.6, which is below 0.693, so the result is mean x 1.986. Otherwise
// the smallest of several uniform draws, scaled by ln 2, supplies the remainder.
double sampleExponential(double mean, JavaUtil::Random& random) {
    const std::vector<double>& q = exponentialTable();
    double a = 0;
    double u = random.nextDouble();
    while (u < 0.5) {
        a += q[0];
        u *= 2;
    }
    u = 2 * u - 1;
    if (u <= q[0]) return mean * (a + u);
    double umin = random.nextDouble();
    for (size_t i = 1;; ++i) {
        umin = std::min(umin, random.nextDouble());
        if (u <= q[i] || i + 1 >= q.size()) break;
    }
    return mean * (a + umin * q[0]);
}

double sliceSample(JavaUtil::Random& random, const LogDensity& logDensity, double lower, double upper, double current,
                   double width) {
    const double lo = lower + 1e-10, hi = upper - 1e-10;
    const double x0 = std::min(hi, std::max(lo, current));
    // Subtracting an exponential draw from the log density equals picking a uniform height under
    // the density, without leaving log space.
    const double y = logDensity(x0) - sampleExponential(1.0, random);
    double L = x0 - random.nextDouble() * width;
    double R = L + width;
    auto atLeft = [&](double x) { return x > lower ? logDensity(x) : kMinusInf; };
    auto atRight = [&](double x) { return x < upper ? logDensity(x) : kMinusInf; };
    double fL = atLeft(L), fR = atRight(R);
    // Each step doubles the interval towards a random side and re-evaluates just the end that
    // moved. It stops when both ends lie outside the slice, or after 16 doublings.
    for (int k = 0; k < 16 && (fL > y || fR > y); ++k) {
        if (random.nextBoolean()) {
            L -= R - L;
            fL = atLeft(L);
        } else {
            R += R - L;
            fR = atRight(R);
        }
    }
    double E = L + random.nextDouble() * (R - L);
    for (int rejected = 0; rejected < 100; ++rejected) {
        const double fE = lower < E && E < upper ? logDensity(E) : kMinusInf;
        if (fE > y) break;
        // A rejected point becomes the new end on its own side of x0, so the interval shrinks but
        // keeps x0 inside.
        if (E < x0) L = E;
        else R = E;
        E = L + random.nextDouble() * (R - L);
    }
    return std::min(hi, std::max(lo, E));
}

double estimateSliceWidth(const LogDensity& logDensity, double x) {
    const double h = std::min(std::fabs(x) / 2, 1e-6);
    const double fPlus = logDensity(x + h);
    const double f0 = logDensity(x);
    const double fMinus = logDensity(x - h);
    const double d2 = (fPlus - 2 * f0 + fMinus) / (h * h);
    // For a Gaussian the second derivative of the log density is -1/sd², so this returns its sd. A
    // flat, convex or NaN curvature falls through to a tenth of |x|.
    if (d2 < 0) return std::sqrt(-1 / d2);
    return std::fabs(x) / 10;
}

double kernelDensity(double x, const std::vector<double>& samples, double bandwidth) {
    const double norm = std::log(bandwidth) + 0.9189385332046727;
    double sum = 0;
    for (double s : samples) {
        const double z = (x - s) / bandwidth;
        sum += std::exp(-0.5 * z * z - norm);
    }
    return sum / (double)samples.size();
}

double computeDeciles(PosteriorSummary& summary, const std::vector<double>& samples) {
    if (samples.empty()) throw InvalidArgument("Cannot get percentile for zero-length dataset.");
    std::vector<double> sorted(samples);
    std::sort(sorted.begin(), sorted.end());
    for (int k = 1; k <= 9; ++k)
        summary.deciles[k - 1] = percentile(sorted.data(), (int)sorted.size(), true, 10.0 * k);
    return summary.deciles[8];
}

PosteriorSummary summarizePosterior(const std::vector<double>& samples, double alpha) {
    if (samples.empty()) throw InvalidArgument("Cannot get posterior for zero-length dataset.");
    if (!(alpha > 0 && alpha < 1)) throw InvalidArgument("Alpha should be within 0 and 1.");
    const size_t n = samples.size();
    double sum = 0;
    for (double s : samples) sum += s;
    const double mean = sum / (double)n;
    double s1 = 0, s2 = 0;
    for (double s : samples) {
        s1 += s - mean;
        s2 += (s - mean) * (s - mean);
    }
    // The s1 term corrects for rounding in the mean; in exact arithmetic it is zero.
    const double sd = std::sqrt((s2 - s1 * s1 / (double)n) / (double)(n - 1));
    const auto [mn, mx] = std::minmax_element(samples.begin(), samples.end());
    PosteriorSummary out;
    double mode;
    // Without spread the bandwidth would be almost zero and kernelDensity would divide by it, so
    // the mean serves as the mode.
    if (std::fabs(sd) < 1e-10) {
        mode = mean;
    } else if (std::isnan(mean)) {
        out.mode = out.lower = out.upper = mean;
        computeDeciles(out, samples);
        return out;
    } else {
        const double h = 1.06 * sd * std::pow((double)n, -0.2);
        const BrentOptimizer brent(100, 0.01, 0.01 * (*mx - *mn));
        mode = brent.optimize([&](double x) { return kernelDensity(x, samples, h); }, false, *mn, *mx, mean).first;
    }
    if (std::isnan(mode)) {
        out.mode = out.lower = out.upper = mode;
        computeDeciles(out, samples);
        return out;
    }
    out.mode = mode;
    std::vector<double> s(samples);
    std::sort(s.begin(), s.end());
    // Each window covers k + 1 sorted samples: with alpha 0.5 and n = 10, k is 5 and the windows
    // start at 0 to 4. On equal widths the lowest one wins.
    const size_t k = (size_t)std::floor((1 - alpha) * (double)n);
    out.lower = s[0];
    out.upper = s[n - 1];
    double best = s[n - 1] - s[0];
    for (size_t r = 0; r + k < n; ++r) {
        if (s[r + k] - s[r] < best) {
            best = s[r + k] - s[r];
            out.lower = s[r];
            out.upper = s[r + k];
        }
    }
    computeDeciles(out, samples);
    return out;
}

bool summariesSimilar(const PosteriorSummary& a, const PosteriorSummary& b, double threshold) {
    // A NaN mode counts as similar, and combineSummaries then keeps the other summary.
    if (std::isnan(a.mode) || std::isnan(b.mode)) return true;
    const double delta = std::fabs(a.mode - b.mode);
    return (a.upper - a.lower) * threshold > delta || (b.upper - b.lower) * threshold > delta;
}

PosteriorSummary combineSummaries(const PosteriorSummary& a, const PosteriorSummary& b) {
    if (std::isnan(a.mode) && !std::isnan(b.mode)) return b;
    if (std::isnan(b.mode)) return a;
    // Half the interval width is used as a standard deviation for inverse-variance weighting.
    // Modes 1 and 2 with half widths 0.1 and 0.2 give v = 0.008, a mode of 1.2 and an interval of
    // about 1.11 to 1.29.
    const double va = std::pow((a.upper - a.lower) / 2, 2);
    const double vb = std::pow((b.upper - b.lower) / 2, 2);
    const double v = 1 / (1 / va + 1 / vb);
    PosteriorSummary out;
    out.mode = (a.mode / va + b.mode / vb) * v;
    out.lower = out.mode - std::sqrt(v);
    out.upper = out.mode + std::sqrt(v);
    return out;
}

}  // namespace cnv
