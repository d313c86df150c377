// One-dimensional optimisation by Brent's method: parabolic interpolation through the three best points, with
// golden-section steps when the parabola is not trusted.
//
// The object is a plain aggregate of its three settings and keeps no state between calls, so one instance (also a
// global one) may serve any number of searches from any number of threads at once; the function is called on the
// calling thread. At most maxIterations + 1 evaluations happen (one at the start point, one per step). Exceptions
// the function throws pass through unchanged; an empty function object throws std::bad_function_call before any
// step. maxIterations below 1 is a precondition failure (RuntimeError).
#pragma once

#include <functional>
#include <utility>

class BrentOptimizer {
public:
    BrentOptimizer() = default;
    BrentOptimizer(int maxIterations_, double relativeThreshold_, double absoluteThreshold_)
        : maxIterations(maxIterations_), relativeThreshold(relativeThreshold_),
          absoluteThreshold(absoluteThreshold_) {}
    virtual ~BrentOptimizer() = default;

    // The best point found on [lo, hi] (the bounds may come in either order) and the function's value there, as
    // the function returned it. minimize false maximises. Among equal values the earliest evaluated point wins.
    std::pair<double, double> optimize(const std::function<double(double)>& f, bool minimize, double lo, double hi,
                                       double start) const;

    // The golden-section factor: 0.381966 in single precision, widened.
    static constexpr double kGolden = 0.3819659948348999;

    // True when x and y lie within one unit in the last place of each other (+0 and -0 included).
    static bool nearEqual(double x, double y);

    int maxIterations = 100;
    double relativeThreshold = 0.01;
    double absoluteThreshold = 0.01;
};
