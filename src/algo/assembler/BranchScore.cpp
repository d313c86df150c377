#include "algo/assembler/BranchScore.h"

#include "algo/assembler/Cigar.h"
#include "base/MathUtil.h"

#include <cmath>

namespace GRAPH {

namespace {
constexpr double kEulerGamma = 0.5772156649015329;
constexpr double kLog10E = 0.4342944819032518;
}  // namespace

double digamma(double x) {
    assemblerCheck(x > 0, "x > 0.");
    if (x <= 1e-5) return -kEulerGamma - 1 / x;
    if (x >= 49) {
        double d = 1 / (x * x);
        return std::log(x) - 0.5 / x - d * (1.0 / 12 - d * (1.0 / 120 - d / 252));
    }
    // Same order of operations as the recursion psi(x) = psi(x + 1) - 1/x: the arguments grow by repeated
    // additions of 1 and the reciprocals come off innermost first.
    double args[64];
    int n = 0;
    double y = x;
    while (y < 49) {
        args[n++] = y;
        y = y + 1;
    }
    double r = digamma(y);
    while (n > 0) r -= 1 / args[--n];
    return r;
}

double branchEvidenceScore(int a, int b, double x) {
    double A = a + 1, B = b + 1;
    double g = std::exp(digamma(A) - digamma(B));
    double y = (1 - x) / (1 - (1 - g) * x);
    double t = y * (1 - y);
    double s = lnGamma(A) + lnGamma(B) - lnGamma(A + B) + b * y * (std::log1p(-x) - std::log(x)) +
               b * t * (11 + 33 * t) / (20 * t + 2);
    return s * kLog10E;
}

}  // namespace GRAPH
