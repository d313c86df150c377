#include "base/MathUtil.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>

namespace {

constexpr int kInitialLog10Size = 201;

// One allocation per published table: the header, then the two arrays. Tables are never freed: each new one
// links to the one it replaced, so all of them stay reachable for the life of the process.
template <typename T>
struct OwnedLog10Cache {
    Log10Cache<T> view;
    std::unique_ptr<T[]> log10;
    std::unique_ptr<T[]> log10Factorial;
};

template <typename T>
struct Log10Registry {
    std::atomic<const Log10Cache<T>*> current{nullptr};
    std::mutex mutex;
};

// Constant-initialised: usable from any static initialiser.
constinit Log10Registry<double> gLog10;
constinit Log10Registry<float> gLog10F;

template <typename T>
T logOf(int i) {
    if constexpr (std::is_same_v<T, float>)
        return log10f(static_cast<float>(i));
    else
        return log10(static_cast<double>(i));
}

// Builds a table of n entries continuing the running sums of `base` (or from scratch), under the registry's
// mutex, and publishes it.
template <typename T>
const Log10Cache<T>* publish(Log10Registry<T>& reg, int n) {
    const Log10Cache<T>* base = reg.current.load(std::memory_order_acquire);
    auto* t = new OwnedLog10Cache<T>;
    t->log10.reset(new T[n]);
    t->log10Factorial.reset(new T[n]);
    int from = 0;
    if (base) {
        std::copy(base->log10, base->log10 + base->size, t->log10.get());
        std::copy(base->log10Factorial, base->log10Factorial + base->size, t->log10Factorial.get());
        from = base->size;
    }
    for (int i = from; i < n; ++i) {
        t->log10[i] = logOf<T>(i);
        t->log10Factorial[i] = i == 0 ? T(0) : t->log10Factorial[i - 1] + t->log10[i];
    }
    t->view = {n, t->log10.get(), t->log10Factorial.get(), base};
    reg.current.store(&t->view, std::memory_order_release);
    return &t->view;
}

template <typename T>
const Log10Cache<T>* currentTable(Log10Registry<T>& reg) {
    const Log10Cache<T>* p = reg.current.load(std::memory_order_acquire);
    if (__builtin_expect(p != nullptr, 1)) return p;
    std::lock_guard<std::mutex> lock(reg.mutex);
    p = reg.current.load(std::memory_order_acquire);
    return p ? p : publish(reg, kInitialLog10Size);
}

template <typename T>
void grow(Log10Registry<T>& reg, int n) {
    if (currentTable(reg)->size >= n) return;
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (reg.current.load(std::memory_order_acquire)->size >= n) return;
    publish(reg, n);
}

template <typename T>
T log10FactorialBeyond(int n) {
    int sign;
    if constexpr (std::is_same_v<T, float>)
        return lgammaf_r(static_cast<float>(n) + 1.0f, &sign) * std::numbers::log10e_v<float>;
    else
        return lgamma_r(static_cast<double>(n) + 1.0, &sign) * std::numbers::log10e;
}

}  // namespace

void growLog10Tables(int n) { grow(gLog10, n); }
void growLog10TablesF(int n) { grow(gLog10F, n); }

void setLog10CacheSize(int n) {
    growLog10Tables(n);
    growLog10TablesF(n);
}

const Log10Cache<double>& log10Cache() { return *currentTable(gLog10); }
const Log10Cache<float>& log10CacheF() { return *currentTable(gLog10F); }

double log10Int(int n) {
    if (n < 0) return std::numeric_limits<double>::quiet_NaN();
    const Log10Cache<double>* t = currentTable(gLog10);
    return n < t->size ? t->log10[n] : log10(static_cast<double>(n));
}

float log10IntF(int n) {
    if (n < 0) return std::numeric_limits<float>::quiet_NaN();
    const Log10Cache<float>* t = currentTable(gLog10F);
    return n < t->size ? t->log10[n] : log10f(static_cast<float>(n));
}

double log10Factorial(int n) {
    if (n < 0) return std::numeric_limits<double>::quiet_NaN();
    const Log10Cache<double>* t = currentTable(gLog10);
    return n < t->size ? t->log10Factorial[n] : log10FactorialBeyond<double>(n);
}

float log10FactorialF(int n) {
    if (n < 0) return std::numeric_limits<float>::quiet_NaN();
    const Log10Cache<float>* t = currentTable(gLog10F);
    return n < t->size ? t->log10Factorial[n] : log10FactorialBeyond<float>(n);
}

double log10BinomialCoefficient(int n, int k) {
    if (k < 0 || k > n) return std::numeric_limits<double>::quiet_NaN();
    return log10Factorial(n) - log10Factorial(k) - log10Factorial(n - k);
}

double log10BinomialProbability(int n, int k, double lp) {
    if (lp > 1e-18) return std::numeric_limits<double>::quiet_NaN();
    double rest = lp > 0 ? 0.0 : log10(1.0 - pow(10.0, lp));
    return log10BinomialCoefficient(n, k) + k * lp + (n - k) * rest;
}

double log10SumLog10(const double* begin, const double* end) {
    if (begin == end) return -std::numeric_limits<double>::infinity();
    double maxValue = *std::max_element(begin, end);
    if (std::isinf(maxValue)) return maxValue;
    double sum = 0;
    for (const double* p = begin; p != end; ++p) sum += pow(10.0, *p - maxValue);
    return maxValue + log10(sum);
}

namespace {

// The entries of the approxSumLog10 tables are computed when first read: filling all 80,001 at once (a logarithm
// and a power each, some milliseconds) held up the first caller and every thread waiting behind it, and a short
// run reads only a part of them. An entry is stored as its value's bits plus one, so that the zero of a static array means "not yet
// computed" (a float entry may itself be 0); threads that compute the same entry at once store the same bits.
// (The double table is mathutil_detail::sumLog10Bits below: the header's inline approxSumLog10 reads it.)
constinit std::atomic<uint32_t> gSumLog10BitsF[kApproxSumLog10TableSize] = {};

[[gnu::noinline]] float computeSumLog10EntryF(int k) {
    const float v = log10f(1.0f + powf(10.0f, -static_cast<float>(k) / 10000.0f));
    gSumLog10BitsF[k].store(std::bit_cast<uint32_t>(v) + 1, std::memory_order_relaxed);
    return v;
}

inline float sumLog10EntryF(long k) {
    const uint32_t bits = gSumLog10BitsF[k].load(std::memory_order_relaxed);
    return bits ? std::bit_cast<float>(bits - 1) : computeSumLog10EntryF((int)k);
}

}  // namespace

namespace mathutil_detail {

constinit std::atomic<uint64_t> sumLog10Bits[kApproxSumLog10TableSize] = {};

[[gnu::noinline]] double computeSumLog10Entry(int k) {
    const double v = log10(1.0 + pow(10.0, -k / 10000.0));
    sumLog10Bits[k].store(std::bit_cast<uint64_t>(v) + 1, std::memory_order_relaxed);
    return v;
}

}  // namespace mathutil_detail

void populateApproxSumLog10Table() {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;
#endif
    static std::once_flag once;
    std::call_once(once, [] {
        const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
        const uintptr_t begin = ((uintptr_t)&mathutil_detail::sumLog10Bits[0] + page - 1) & ~(page - 1);
        const uintptr_t end = (uintptr_t)&mathutil_detail::sumLog10Bits[kApproxSumLog10TableSize] & ~(page - 1);
        // A system without the request leaves the pages to their first use.
        if (begin < end) (void)madvise((void*)begin, end - begin, MADV_POPULATE_WRITE);
    });
}

float approxSumLog10F(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
    float hi = std::max(a, b), lo = std::min(a, b);
    if (lo == -std::numeric_limits<float>::infinity()) return hi;
    float diff = hi - lo;
    if (!(diff < 8.0f)) return hi;
    return hi + sumLog10EntryF(std::lround(diff * 10000.0f));
}

void normalizeFromLog10(double* begin, double* end, bool takeLog, bool ignoreSum) {
    if (begin == end) return;
    if (ignoreSum) {
        double maxValue = *std::max_element(begin, end);
        for (double* p = begin; p != end; ++p) *p -= maxValue;
        return;
    }
    double s = log10SumLog10(begin, end);
    for (double* p = begin; p != end; ++p) *p = takeLog ? *p - s : pow(10.0, *p - s);
}

const double* qualToErrorProbData() {
    static const std::array<double, kQualToErrorProbSize> table = [] {
        std::array<double, kQualToErrorProbSize> t{};
        for (int q = 0; q < kQualToErrorProbSize; ++q) t[q] = pow(10.0, -q / 10.0);
        return t;
    }();
    return table.data();
}

const float* qualToErrorProbDataF() {
    static const std::array<float, kQualToErrorProbSize> table = [] {
        std::array<float, kQualToErrorProbSize> t{};
        for (int q = 0; q < kQualToErrorProbSize; ++q) t[q] = powf(10.0f, -static_cast<float>(q) / 10.0f);
        return t;
    }();
    return table.data();
}

namespace {

// 1 - d through log1p, so that d >= 1 (where log1p(-d) is -inf or NaN) gives exactly 0.
template <typename T>
T matchToMatch(int minQual, int maxQual) {
    T d;
    if constexpr (std::is_same_v<T, float>) {
        d = powf(10.0f, -static_cast<float>(minQual) / 10.0f);
        if (maxQual - minQual <= 80) d *= 1.0f + powf(10.0f, static_cast<float>(minQual - maxQual) / 10.0f);
        if (d >= 1.0f) return 0.0f;
        return powf(10.0f, std::numbers::log10e_v<float> * log1pf(-d));
    } else {
        d = pow(10.0, -minQual / 10.0);
        if (maxQual - minQual <= 80) d *= 1.0 + pow(10.0, (minQual - maxQual) / 10.0);
        if (d >= 1.0) return 0.0;
        return pow(10.0, std::numbers::log10e * log1p(-d));
    }
}

template <typename T>
const T* buildMatchToMatch() {
    auto* t = new T[kMatchToMatchProbSize];
    for (int maxQual = 0; maxQual <= kMatchToMatchMaxQual; ++maxQual)
        for (int minQual = 0; minQual <= maxQual; ++minQual)
            t[matchToMatchIndex(minQual, maxQual)] = matchToMatch<T>(minQual, maxQual);
    return t;
}

}  // namespace

const double* matchToMatchProbData() {
    static const double* table = buildMatchToMatch<double>();
    return table;
}

const float* matchToMatchProbDataF() {
    static const float* table = buildMatchToMatch<float>();
    return table;
}
