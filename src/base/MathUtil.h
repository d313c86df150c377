// Shared math tables and log10-space arithmetic used by the genotyping, pair-HMM and annotation code.
//
// Tables:
// - log10(i) and the running sums log10(i!) (double and float, 201 entries at start, entry 0 is -inf and 0).
//   They grow (never shrink) through growLog10Tables / growLog10TablesF / setLog10CacheSize. Readers take no
//   lock: a grown table is published through an atomic pointer and the tables it replaces are kept alive until
//   the process exits, so a reader that still holds an older table stays valid. Grow them before worker
//   threads start when the size is known (the genotyping base does); growing later is safe but costs a copy.
// - qualToErrorProbTable / phredErrorTable: 10^(-q/10) for q = 0..127; matchToMatchProbTable: the pair-HMM
//   match-to-match probabilities. Each is built on first use (a function-local static), so other units' static
//   initialisers may use them, and is read-only afterwards. The tables behind approxSumLog10 are filled entry by
//   entry as entries are first read.
//
// The float tables are computed in single-precision arithmetic throughout. Nothing here throws or allocates
// per call; every function may be called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// ---- log10 tables -------------------------------------------------------------------------------------------

// Grow the double (resp. float) tables of log10(i) and log10(i!) to at least n entries; a no-op when they are
// already that long.
void growLog10Tables(int n);
void growLog10TablesF(int n);
// Grows both tables to at least n entries.
void setLog10CacheSize(int n);

// A published table: `size` entries in each array. Valid for the life of the process.
template <typename T>
struct Log10Cache {
    int size;
    const T* log10;           // log10(i), entry 0 is -inf
    const T* log10Factorial;  // log10(i!), entry 0 is 0
    const Log10Cache* previous;
};
const Log10Cache<double>& log10Cache();
const Log10Cache<float>& log10CacheF();

// ln Gamma(x), the same bits as std::lgamma, safe from any thread: std::lgamma also writes the process-wide
// signgam, a data race between threads that take it at once.
inline double lnGamma(double x) {
    int sign = 0;
    return lgamma_r(x, &sign);
}

// log10(n): from the table, computed beyond it; -inf for 0, NaN for n < 0.
double log10Int(int n);
float log10IntF(int n);
// log10(n!): from the table, lgamma(n + 1) * log10(e) beyond it; NaN for n < 0.
double log10Factorial(int n);
float log10FactorialF(int n);

// log10 C(n, k) = log10Factorial(n) - log10Factorial(k) - log10Factorial(n - k); NaN when k < 0 or k > n.
double log10BinomialCoefficient(int n, int k);

// log10 of the probability of k successes in n trials with success probability 10^lp:
// log10BinomialCoefficient(n, k) + k * lp + (n - k) * log10(1 - 10^lp), the last logarithm taken as 0 when
// 0 < lp <= 1e-18. NaN when lp > 1e-18 or k is outside [0, n]. Evaluated in plain floating point, so a
// 0 * log10(0) term (k = 0 with lp = -inf, or k = n with lp = 0) makes the result NaN.
double log10BinomialProbability(int n, int k, double lp);

// ---- log10-space sums --------------------------------------------------------------------------------------

// log10 of the sum of 10^v over [begin, end), computed as max + log10(sum of 10^(v - max)); the maximum itself
// when it is infinite; -inf for an empty range.
double log10SumLog10(const double* begin, const double* end);
inline double log10SumLog10(const std::vector<double>& values) {
    return log10SumLog10(values.data(), values.data() + values.size());
}

// log10(10^a + 10^b) by table: with hi the larger and lo the smaller argument, hi when lo is -inf or
// hi - lo >= 8, else hi + T[round((hi - lo) * 10000)] with T[k] = log10(1 + 10^(-k/10000)), k = 0..80000,
// rounded half away from zero. NaN when an argument is NaN.
// Inline: the genotyping recursions call it twice per sample and count.
inline double approxSumLog10(double a, double b);
float approxSumLog10F(float a, float b);
// Gives the double table of approxSumLog10 its own zeroed pages now (about 640 KB), entries still uncomputed.
// Left alone, an entry's page is first read as the system's shared zero page and copied at the first entry stored
// in it, and with many threads that copy interrupts every processor the program runs on. Callers that will read
// much of the table from many threads call this before they start; nothing else changes.
void populateApproxSumLog10Table();

// Normalises log10 values in place. With ignoreSum every value becomes v - max. Otherwise, with
// s = log10SumLog10(range), every value becomes v - s when takeLog is set, else the probability 10^(v - s) (the
// values then sum to 1). An empty range is left unchanged.
void normalizeFromLog10(double* begin, double* end, bool takeLog, bool ignoreSum);

// ---- constant tables ---------------------------------------------------------------------------------------

// A read-only table built on first use. `Get` returns the (never freed) array.
template <typename T, int N, const T* (*Get)()>
struct StaticTable {
    const T& operator[](int i) const { return Get()[i]; }
    const T* data() const { return Get(); }
    const T* begin() const { return Get(); }
    const T* end() const { return Get() + N; }
    static constexpr int size() { return N; }
};

const double* qualToErrorProbData();
const float* qualToErrorProbDataF();
const double* matchToMatchProbData();
const float* matchToMatchProbDataF();

constexpr int kQualToErrorProbSize = 128;
// Triangle of rows max = 0..254, each holding min = 0..max, at index min + max * (max + 1) / 2.
constexpr int kMatchToMatchMaxQual = 254;
constexpr int kMatchToMatchProbSize = (kMatchToMatchMaxQual + 1) * (kMatchToMatchMaxQual + 2) / 2;  // 32,640
constexpr int kApproxSumLog10TableSize = 80001;

namespace mathutil_detail {
// The double table of approxSumLog10: each entry's bits plus one, 0 while the entry is not computed yet (see
// MathUtil.cpp).
extern std::atomic<uint64_t> sumLog10Bits[kApproxSumLog10TableSize];
// Computes and stores entry k, and returns it.
double computeSumLog10Entry(int k);
}  // namespace mathutil_detail

inline double approxSumLog10(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) [[unlikely]]
        return std::numeric_limits<double>::quiet_NaN();
    const double hi = std::max(a, b), lo = std::min(a, b);
    if (lo == -std::numeric_limits<double>::infinity()) return hi;
    const double diff = hi - lo;
    if (!(diff < 8.0)) return hi;  // also +inf - +inf
    // diff * 10000 rounded half away from zero, as lround does: it is not negative, below 80,000, and the
    // fraction left by its truncation is exact.
    const double x = diff * 10000.0;
    long k = (long)x;
    k += x - (double)k >= 0.5;
    const uint64_t bits = mathutil_detail::sumLog10Bits[k].load(std::memory_order_relaxed);
    return hi + (bits ? std::bit_cast<double>(bits - 1) : mathutil_detail::computeSumLog10Entry((int)k));
}

// e(q) = 10^(-q/10) for q = 0..127 (the float table computed in float arithmetic).
inline constexpr StaticTable<double, kQualToErrorProbSize, &qualToErrorProbData> qualToErrorProbTable{};
inline constexpr StaticTable<float, kQualToErrorProbSize, &qualToErrorProbDataF> qualToErrorProbTableF{};
// The same values as qualToErrorProbTable, under the name the recalibration and filtering code use.
inline constexpr StaticTable<double, kQualToErrorProbSize, &qualToErrorProbData> phredErrorTable{};

// Entry (min, max) = 1 - d, with d = 10^(-min/10) * (1 + 10^((min - max)/10)) when max - min <= 80 and
// d = 10^(-min/10) otherwise, computed as 10^(log10(e) * log1p(-d)); exactly 0 when d >= 1.
inline constexpr StaticTable<double, kMatchToMatchProbSize, &matchToMatchProbData> matchToMatchProbTable{};
inline constexpr StaticTable<float, kMatchToMatchProbSize, &matchToMatchProbDataF> matchToMatchProbTableF{};

inline int matchToMatchIndex(int minQual, int maxQual) { return minQual + maxQual * (maxQual + 1) / 2; }
