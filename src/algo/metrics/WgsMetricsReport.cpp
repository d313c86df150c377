// The whole-genome summary: depth statistics, exclusion and threshold fractions, the heterozygous-SNP
// sensitivity, and the output of WgsMetricsAlgo.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "algo/metrics/WgsMetricsAlgo.h"
#include "base/Exception.h"

namespace {

// The value at 1-based rank r of a multiset given as (value, count) pairs in ascending value order.
template <class Pairs>
double valueAtRank(const Pairs& pairs, int64_t r) {
    // cum counts the values up to and including this pair, so the first pair with cum >= r holds
    // rank r. With pairs (0,2), (1,1), (2,1), rank 2 gives 0 and rank 3 gives 1. The pairs must
    // ascend by value, or the rank means nothing.
    int64_t cum = 0;
    for (const auto& [value, count] : pairs) {
        cum += count;
        if (cum >= r) return static_cast<double>(value);
    }
    return pairs.empty() ? 0.0 : static_cast<double>(pairs.back().first);
}

template <class Pairs>
double medianOf(const Pairs& pairs) {
    int64_t n = 0;
    for (const auto& p : pairs) n += p.second;
    if (n == 0) return 0;
    // Averages the two middle ranks, which are the same one for an odd n: n = 5 takes rank 3
    // twice, n = 4 takes ranks 2 and 3.
    return (valueAtRank(pairs, (n + 1) / 2) + valueAtRank(pairs, n / 2 + 1)) / 2.0;
}

}  // namespace

double histogramMedian(const std::vector<int64_t>& counts) {
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (size_t d = 0; d < counts.size(); ++d)
        if (counts[d]) pairs.emplace_back(static_cast<int64_t>(d), counts[d]);
    return medianOf(pairs);
}

// Depths below and above the median can share a deviation and then form two pairs; medianOf()
// copes, because it only adds up counts. For counts {2, 1, 1} the median is 0.5, the deviations
// are 0.5 (three times) and 1.5, and the result is 0.5.
double histogramMad(const std::vector<int64_t>& counts, double median) {
    std::vector<std::pair<double, int64_t>> pairs;
    for (size_t d = 0; d < counts.size(); ++d)
        if (counts[d]) pairs.emplace_back(std::fabs(static_cast<double>(d) - median), counts[d]);
    std::sort(pairs.begin(), pairs.end());
    return medianOf(pairs);
}

// Each attempt draws a position and then an acceptance level, and a weight w passes with
// probability w. Both are drawn before the test, so an attempt uses four generator steps whether
// or not it succeeds; changing that shifts every later draw.
int32_t sampleIndex(const std::vector<double>& weights, Lcg48& state) {
    const double n = static_cast<double>(weights.size());
    for (int attempt = 0; attempt < 600; ++attempt) {
        const auto j = static_cast<size_t>(state.uniform() * n);
        const double b = state.uniform();
        if (j < weights.size() && weights[j] > b) return static_cast<int32_t>(j);
    }
    return 0;
}

double theoreticalHetSensitivity(const std::vector<double>& q, const std::vector<double>& u, int32_t sampleSize,
                                 double threshold) {
    double m = 0;
    for (double v : q) m = std::max(m, v);
    std::vector<double> w(q.size());
    for (size_t i = 0; i < q.size(); ++i) w[i] = q[i] / m;
    const size_t D = std::min<size_t>(u.size(), 1001);
    Lcg48 state;
    std::vector<std::vector<int32_t>> sums(D);
    if (!u.empty() && sampleSize > 0) {
        for (auto& list : sums) list.reserve(static_cast<size_t>(sampleSize));
        for (int32_t round = 0; round < sampleSize; ++round) {
            int32_t sum = 0;
            for (size_t i = 0; i < D; ++i) {
                // The sum is stored before the next draw, so sums[i] holds totals of exactly i
                // qualities and sums[0] only zeros. One chain of draws per round serves all
                // depths.
                sums[i].push_back(sum);
                sum += sampleIndex(w, state);
            }
        }
    }
    if (u.empty()) return 0;
    std::vector<double> t(D);
    // Quality sum needed at depth k: each of the k reads costs log10(2), plus the threshold, in
    // Phred units. With threshold 3, depth 10 needs 60.1, so two bases of quality 30 fall short
    // and three are enough.
    for (size_t k = 0; k < D; ++k) t[k] = (static_cast<double>(k) * 0.3010299956639812 + threshold) * 10;
    std::vector<std::vector<double>> P(D, std::vector<double>(D, 0.0));
    for (size_t i = 0; i < D; ++i) {
        std::vector<int32_t>& list = sums[i];
        if (list.empty()) continue;
        std::sort(list.begin(), list.end());
        size_t at = 0;   // first sum that reaches the threshold
        for (size_t k = 0; k < D; ++k) {
            while (at < list.size() && static_cast<double>(list[at]) < t[k]) ++at;
            P[i][k] = static_cast<double>(list.size() - at) / static_cast<double>(sampleSize);
        }
    }
    std::vector<std::vector<double>> binom(D);
    for (size_t i = 0; i < D; ++i) {
        std::vector<double>& row = binom[i];
        row.assign(i + 1, 0.0);
        row[0] = std::pow(0.5, static_cast<double>(i));
        // Chance of k alternate bases among i at one half each, from the row above: C(i,k)/2^i =
        // C(i-1,k-1)/2^(i-1) * i/(2k). For i = 2, k = 1 this is 0.5 * 1 = 0.5.
        for (size_t k = 1; k < i; ++k)
            row[k] = binom[i - 1][k - 1] * ((0.5 * static_cast<double>(i)) / static_cast<double>(k));
        row[i] = row[0];
    }
    double H = 0;
    // P takes the number of summed bases first and the depth second: P[k][i] is the chance that k
    // alternate bases reach the threshold of depth i.
    for (size_t i = 0; i < D; ++i)
        for (size_t k = 0; k <= i; ++k) H += (binom[i][k] * u[i]) * P[k][i];
    return H;
}

void WgsMetricsAlgo::Stats::summarize(const Param& param) {
    const std::vector<int64_t>& h = depthHist;
    int64_t N = 0;
    double S = 0;
    for (size_t d = 0; d < h.size(); ++d) {
        N += h[d];
        S += static_cast<double>(static_cast<int64_t>(d) * h[d]);
    }
    // Fractions of all bases: the high-quality bases plus every excluded one.
    auto fractions = [&](bool guardZero) {
        double E = 0;
        for (double e : excluded) E += e;
        const double B = static_cast<double>(static_cast<int64_t>(S)) + E;
        if (guardZero && B == 0) return;
        excludedTotal = E / B;
        for (double& e : excluded) e /= B;
    };
    // Without territory the mean, spread and threshold fields keep their zeros, and B may be 0,
    // hence the guard.
    if (territory == 0) {
        fractions(true);
        return;
    }
    mean = N ? S / static_cast<double>(N) : 0;
    const double n = static_cast<double>(N);
    double V = 0;
    for (size_t d = 0; d < h.size(); ++d) {
        const double x = static_cast<double>(d) - mean;
        V += static_cast<double>(h[d]) * x * x;
    }
    sd = n > 1 ? std::sqrt(V / (n - 1)) : 0;
    median = histogramMedian(h);
    mad = histogramMad(h, median);
    fractions(false);
    for (double& a : atLeast) a /= static_cast<double>(territory);
    int64_t qTotal = 0, uTotal = 0;
    for (int64_t v : baseQualHist) qTotal += v;
    for (int64_t v : unfilteredDepthHist) uTotal += v;
    if (qTotal != 0 && uTotal != 0) {
        std::vector<double> q(baseQualHist.size()), u(unfilteredDepthHist.size());
        for (size_t i = 0; i < q.size(); ++i) q[i] = static_cast<double>(baseQualHist[i]) / static_cast<double>(qTotal);
        for (size_t i = 0; i < u.size(); ++i)
            u[i] = static_cast<double>(unfilteredDepthHist[i]) / static_cast<double>(uTotal);
        hetSnpSensitivity = theoreticalHetSensitivity(q, u, param.sampleSize, 3.0);
        // Phred scale: a sensitivity of 0.99 gives 20, 0.999 gives 30.
        hetSnpQ = std::round(std::log10(1 - hetSnpSensitivity) * -10);
    }
}

// summarize() divides the totals in place, so a second call would divide them again; call report()
// once, after the last merge().
std::string WgsMetricsAlgo::report() {
    totals.summarize(param);
    std::string out =
        "GENOME_TERRITORY\tMEAN_COVERAGE\tSD_COVERAGE\tMEDIAN_COVERAGE\tMAD_COVERAGE\tPCT_EXC_MAPQ\tPCT_EXC_DUPE\t"
        "PCT_EXC_UNPAIRED\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_CAPPED\tPCT_EXC_TOTAL\tPCT_1X\tPCT_5X\tPCT_10X\t"
        "PCT_15X\tPCT_20X\tPCT_25X\tPCT_30X\tPCT_40X\tPCT_50X\tPCT_60X\tPCT_70X\tPCT_80X\tPCT_90X\tPCT_100X\t"
        "HET_SNP_SENSITIVITY\tHET_SNP_Q\t\n";
    char buf[64];
    snprintf(buf, sizeof buf, "%lld", static_cast<long long>(totals.territory));
    out += buf;
    // The order must follow the title row: after the territory come four statistics, six
    // exclusions and their total, fourteen thresholds and two sensitivity fields, 28 columns in
    // all.
    std::vector<double> values = {totals.mean, totals.sd, totals.median, totals.mad};
    values.insert(values.end(), std::begin(totals.excluded), std::end(totals.excluded));
    values.push_back(totals.excludedTotal);
    values.insert(values.end(), std::begin(totals.atLeast), std::end(totals.atLeast));
    values.push_back(totals.hetSnpSensitivity);
    values.push_back(totals.hetSnpQ);
    for (double v : values) {
        snprintf(buf, sizeof buf, "\t%.5g", v);
        out += buf;
    }
    out += "\t\n\n";
    out += param.baseQualHistogram ? "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t\n"
                                   : "coverage\thigh_quality_coverage_count\t\n";
    for (size_t i = 0; i < totals.depthHist.size(); ++i) {
        snprintf(buf, sizeof buf, "%zu\t%lld", i, static_cast<long long>(totals.depthHist[i]));
        out += buf;
        if (param.baseQualHistogram) {
            const long long bq = i < totals.baseQualHist.size() ? static_cast<long long>(totals.baseQualHist[i]) : 0;
            snprintf(buf, sizeof buf, "\t%lld", bq);
            out += buf;
        }
        out += '\n';
    }
    return out;
}

void WgsMetricsAlgo::close() {
    if (!output) return;
    const std::string text = report();
    fwrite(text.data(), 1, text.size(), output);
    FILE* f = output;
    // Clearing output first makes a later close() return at once, even when this one throws.
    output = nullptr;
    // The error flag has to be read before fclose() ends the stream. The errno of an earlier
    // failed write may be gone by then, so EIO is reported for it.
    const bool bad = ferror(f) != 0;
    const int rc = fclose(f);
    const int err = bad ? EIO : errno;
    if (bad)
        throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", name.c_str(), outputPath.c_str(), strerror(err)));
    if (rc != 0)
        throw RuntimeError(formatError("%s: Failed to close file %s: %s\n", name.c_str(), outputPath.c_str(), strerror(err)));
}
