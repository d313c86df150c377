/*
 * Keeps a shrinking bracket [a, b] around the best point x, with w and v as earlier good points,
 * and in each step evaluates one new point u, found by a parabola through the three or by a
 * golden-section step. The comparisons run on fx, fw and fv, whose sign is turned for maximising,
 * while Point holds the values as the function gave them. The loop ends when the bracket is small
 * enough around x or maxIterations steps are done.
 */
#include "algo/onco/BrentOptimizer.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/Exception.h"

namespace {

// Distance of a non-negative double from +0.0 in units in the last place (its bit pattern).
int64_t ulpsFromZero(double x)
{
    int64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits & INT64_MAX;
}

struct Point {
    double x;
    double value;
};

// The better of a and b (a on equal values).
const Point& better(const Point& a, const Point& b, bool minimize)
{
    if (minimize)
        return b.value < a.value ? b : a;
    return b.value > a.value ? b : a;
}

} // namespace

bool BrentOptimizer::nearEqual(double x, double y)
{
    if (std::signbit(x) == std::signbit(y)) {
        int64_t a = ulpsFromZero(x), b = ulpsFromZero(y);
        return (a > b ? a - b : b - a) <= 1;
    }
    // Different signs: the two distances from their own zero add up.
    int64_t a = ulpsFromZero(x), b = ulpsFromZero(y);
    // Tests a + b <= 1 without adding two numbers that may each be near INT64_MAX.
    return a <= 1 && b <= 1 - a;
}

std::pair<double, double> BrentOptimizer::optimize(const std::function<double(double)>& f, bool minimize,
                                                   double lo, double hi, double start) const
{
    if (!f)
        throw std::bad_function_call();
    if (maxIterations < 1)
        throw RuntimeError("BrentOptimizer: maxIterations must be at least 1");
    const double sgn = minimize ? 1.0 : -1.0;
    double a = lo, b = hi;
    if (!(hi > lo))
        std::swap(a, b);

    double x = start;
    double value = f(x);
    double fx = sgn * value;
    double v = x, w = x, fv = fx, fw = fx;
    double d = 0, e = 0;
    Point current{x, value}, previous{0, 0}, best = current;
    bool havePrevious = false;
    int steps = 0;

    for (;;) {
        const double m = (a + b) * 0.5;
        const double tol1 = relativeThreshold * std::fabs(x) + absoluteThreshold;
        const double tol2 = 2 * tol1;
        // True when both ends of the bracket lie within tol2 of x. With the default thresholds and
        // x = 1, tol1 is 0.02 and tol2 is 0.04, so [0.97, 1.03] stops the search.
        if (std::fabs(x - m) <= tol2 - (b - a) * 0.5)
            break;

        bool golden = true;
        // e starts at 0, so the first step is a golden one.
        if (std::fabs(e) > tol1) {
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2 * (q - r);
            if (q > 0)
                p = -p;
            else
                q = -q;
            r = e;
            e = d;
            // The parabola's step p / q is taken only if it lands inside (a, b) and is shorter
            // than half of the earlier e, now in r; otherwise the golden step follows.
            if (p > q * (a - x) && p < q * (b - x) && std::fabs(p) < std::fabs(0.5 * q * r)) {
                d = p / q;
                double u = x + d;
                if (u - a < tol2 || b - u < tol2)
                    d = x <= m ? tol1 : -tol1;
                golden = false;
            }
        }
        if (golden) {
            e = x < m ? b - x : a - x;
            d = kGolden * e;
        }

        double u;
        // A step shorter than tol1 is widened to it, so f is not asked again at nearly the same
        // point.
        if (std::fabs(d) < tol1)
            u = d >= 0 ? x + tol1 : x - tol1;
        else
            u = x + d;

        const double fuValue = f(u);
        const double fu = sgn * fuValue;
        previous = current;
        havePrevious = true;
        current = Point{u, fuValue};
        best = better(best, better(previous, current, minimize), minimize);

        if (fu <= fx) {
            if (u < x)
                b = x;
            else
                a = x;
            v = w;
            fv = fw;
            w = x;
            fw = fx;
            x = u;
            fx = fu;
        } else {
            if (u < x)
                a = u;
            else
                b = u;
            if (fu <= fw || nearEqual(w, x)) {
                v = w;
                fv = fw;
                w = u;
                fw = fu;
            } else if (fu <= fv || nearEqual(v, x) || nearEqual(v, w)) {
                v = u;
                fv = fu;
            }
        }
        if (++steps == maxIterations)
            break;
    }
    const Point& chosen = havePrevious ? better(best, better(previous, current, minimize), minimize) : best;
    return {chosen.x, chosen.value};
}
