/*
 * Estimates qualities from counts and reduces a quality scale to fewer levels. The estimate scores
 * each quality bin by a binomial likelihood plus a prior, both in log10 and read from tables that
 * are built once and shared. The quantization functions don't use those tables: one derives a map
 * from a histogram, the others fill or rewrite a QuantizationMap in place.
 */
#include "algo/qcal/EmpiricalQuality.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/MathUtil.h"

namespace qcal {

namespace {

constexpr int kEmpiricalBins = 60;
constexpr int kMaxPriorDistance = 40;
constexpr int64_t kMaxObservations = 2147483646;

struct Tables {
    std::vector<double> prior, error, correct;
    Tables() {
        makeQualPriorTable(prior, kMaxPriorDistance);
        makeLog10ErrorTable(error, kEmpiricalBins, 1.0);
        makeLog10CorrectTable(correct, kEmpiricalBins, 1.0);
    }
};
const Tables& tables() {
    static const Tables t;
    return t;
}
// Built before main, so that worker threads only ever read them.
const bool kTablesBuilt = (tables(), true);

}  // namespace

void makeQualPriorTable(std::vector<double>& out, int n) {
    out.resize((size_t)n + 1);
    for (int i = 0; i <= n; ++i) {
        // The exponential underflows to zero from i = 20 on, so those entries become -DBL_MAX and
        // act as a ban on bins that far from the prior.
        double v = log10(0.9 * exp(-2.0 * (double)i * (double)i));
        out[(size_t)i] = std::isfinite(v) ? v : -DBL_MAX;
    }
}

void makeLog10ErrorTable(std::vector<double>& out, int n, double resolution) {
    const long r = std::lround(resolution);
    // There are r entries per quality step: resolution 1.0 makes the index the quality itself,
    // while at 2.0 index 3 stands for quality 1.5.
    out.resize((size_t)(n + 1) * (size_t)r);
    for (size_t i = 0; i < out.size(); ++i) out[i] = -((double)i / resolution) / 10.0;
}

void makeLog10CorrectTable(std::vector<double>& out, int n, double resolution) {
    const long r = std::lround(resolution);
    out.resize((size_t)(n + 1) * (size_t)r);
    // Entry 0 is log10(0), minus infinity, and is stored as such; estimateEmpiricalQuality handles
    // it.
    for (size_t i = 0; i < out.size(); ++i) out[i] = log10(1.0 - pow(10.0, -((double)i / resolution) / 10.0));
}

const std::vector<double>& qualPriorTable() { return tables().prior; }
const std::vector<double>& log10ErrorTable() { return tables().error; }
const std::vector<double>& log10CorrectTable() { return tables().correct; }

double estimateEmpiricalQuality(int64_t observations, int maximumQuality, double priorQuality, double errors) {
    const Tables& t = tables();
    // The pseudo-counts keep an empty cell usable: without data n = 2 and k = 1, and a prior of 30
    // gives back 30 if the cap allows it.
    int64_t n = observations + 2;
    int64_t k = (int64_t)floor(errors + 0.5) + 1;
    // Both counts are passed on as int. k is scaled by the same factor as n, which keeps the error
    // rate, and has to be scaled before n is overwritten.
    if (n > kMaxObservations) {
        k = (int64_t)floor((double)k * ((double)kMaxObservations / (double)n) + 0.5);
        n = kMaxObservations;
    }
    const double c = log10BinomialCoefficient((int)n, (int)k);
    double best = -DBL_MAX;
    int bestBin = 0;
    for (int b = 0; b <= kEmpiricalBins; ++b) {
        double likelihood = (double)(n - k) * t.correct[(size_t)b] + (double)k * t.error[(size_t)b] + c;
        // Bin 0 ends up here because its correct entry is infinite. It therefore never beats the
        // starting value of best, and 0 comes out of the search only when no other bin does
        // either.
        if (!std::isfinite(likelihood)) likelihood = -DBL_MAX;
        // Truncation gives both neighbours of a fractional prior distance 0: for 29.6 these are
        // bins 29 and 30.
        double diff = std::fabs(std::trunc((double)b - priorQuality));
        int d = diff > kMaxPriorDistance ? kMaxPriorDistance : (int)diff;
        double posterior = likelihood + t.prior[(size_t)d];
        if (posterior > best) {
            best = posterior;
            bestBin = b;
        }
    }
    return (double)std::min(maximumQuality, bestBin);
}

std::vector<uint8_t> buildQuantizationMap(const std::vector<uint64_t>& histogram, int levels, int maximumQuality,
                                          int minCountedQuality) {
    struct Interval {
        int start, end;  // [start, end)
        int64_t observations, errors;
        double log10Error;
    };
    const int N = (int)histogram.size();
    std::vector<Interval> leaves((size_t)N);
    for (int q = 0; q < N; ++q) {
        int64_t obs = (int64_t)histogram[(size_t)q];
        double p = pow(10.0, -q / 10.0);
        // The error count is cut to a whole number, so 1500 observations at quality 30 count 1
        // error, while the leaf's log10Error stays exact.
        leaves[(size_t)q] = {q, q + 1, obs, (int64_t)((double)obs * p), log10(p)};
    }
    std::vector<Interval> cur = leaves;
    auto merged = [](const Interval& l, const Interval& r) {
        Interval m{l.start, r.end, l.observations + r.observations, l.errors + r.errors, 0.0};
        // With 1050 observations at 20, 1500 at 30 and none between, the errors are 10 and 1, and
        // 12 / 2551 later becomes score 23.
        if (m.observations != 0) m.log10Error = log10(((double)m.errors + 1.0) / ((double)m.observations + 1.0));
        return m;
    };
    while ((int)cur.size() > levels && cur.size() > 1) {
        size_t bestPair = 0;
        double bestPenalty = 0;
        for (size_t i = 0; i + 1 < cur.size(); ++i) {
            Interval m = merged(cur[i], cur[i + 1]);
            // The cost is measured against the original leaves, so it includes the loss from
            // earlier merges. Intervals without observations cost nothing, and on a tie the lowest
            // pair goes first.
            double penalty = 0;
            if (m.observations != 0)
                for (int j = std::max(minCountedQuality + 1, m.start); j < m.end; ++j)
                    penalty += std::fabs(leaves[(size_t)j].log10Error - m.log10Error) *
                               (double)leaves[(size_t)j].observations;
            if (i == 0 || penalty < bestPenalty) {
                bestPenalty = penalty;
                bestPair = i;
            }
        }
        cur[bestPair] = merged(cur[bestPair], cur[bestPair + 1]);
        cur.erase(cur.begin() + (long)bestPair + 1);
    }
    std::vector<uint8_t> out((size_t)N);
    for (const Interval& iv : cur) {
        int score;
        // A quality that was never merged keeps its own value, even 0 or one above maximumQuality.
        if (iv.end == iv.start + 1) {
            score = iv.start;
        } else if (iv.observations != 0) {
            score = (int)std::round(-10.0 * iv.log10Error);
            score = std::min(score, maximumQuality);
            if (score <= 0) score = 1;
        } else {
            score = std::max(maximumQuality, 1);
        }
        for (int q = iv.start; q < iv.end; ++q) out[(size_t)q] = (uint8_t)score;
    }
    return out;
}

void resetQuantizationIdentity(QuantizationMap& map, int n) {
    map.quantizedScore.resize((size_t)std::max(n, 0));
    map.count.assign((size_t)std::max(n, 0), 0);
    for (int q = 0; q < n; ++q) map.quantizedScore[(size_t)q] = (uint8_t)q;
}

void applyStaticQuantization(QuantizationMap& map, std::vector<int> levels, bool roundingDown) {
    if (levels.empty()) return;
    std::sort(levels.begin(), levels.end());
    if (levels.size() == 1) {
        for (uint8_t& s : map.quantizedScore)
            if (s > 5) s = (uint8_t)levels[0];
        return;
    }
    uint8_t T[254];
    for (int v = 0; v < 254; ++v) T[v] = (uint8_t)v;
    int lower = 6;
    double pLower = 1.0 - pow(10.0, -0.6);
    // Distance is measured in the probability of a correct base, not in quality. Between levels 10
    // and 20, 12 (0.9369) goes to 10, but 13 (0.9499) is already nearer to 0.99 than to 0.9 and
    // goes to 20.
    for (int L : levels) {
        double pL = 1.0 - pow(10.0, -L / 10.0);
        for (int v = lower; v < L && v < 254; ++v) {
            if (roundingDown) {
                T[v] = (uint8_t)lower;
            } else {
                double pv = 1.0 - pow(10.0, -v / 10.0);
                T[v] = (uint8_t)(pv - pLower > pL - pv ? L : lower);
            }
        }
        lower = L;
        pLower = pL;
    }
    const int last = levels.back();
    for (int v = last; v < 254; ++v) T[v] = (uint8_t)last;
    // Scores 254 and 255 have no entry in T and stay unchanged when there are several levels.
    for (uint8_t& s : map.quantizedScore)
        if (s < 254) s = T[s];
}

}  // namespace qcal
