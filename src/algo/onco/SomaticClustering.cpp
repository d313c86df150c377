#include "algo/onco/SomaticClustering.h"
#include "base/Timer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <unordered_map>

#include <boost/math/special_functions/digamma.hpp>

#include "algo/onco/TNFilter.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "base/FastLog.h"
#include "base/MathUtil.h"
#include "base/OutputFiles.h"
#include "base/thread_coop.h"
#include "readdata/genome/Contig.h"

namespace {

constexpr double kLog10E = 0.4342944819032518;
constexpr double kLn3 = 1.0986122886681098;
constexpr double kStepLn2 = 0x1.62e42fefa39efp-1;

double lnNorm(double a, double b)
{
    return std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b);
}

double lnChoose(int n, int k)
{
    return log10BinomialCoefficient(n, k) / kLog10E;
}

bool isSymbolic(const std::string& allele)
{
    return allele.size() == 1 && static_cast<unsigned char>(allele[0]) < 32;
}

// Runs f(begin, end) over [0, count) in chunks, then g(begin, end) over [0, count2) (at once on the caller without
// a pool or with one thread). On the pool the caller and as many of its threads as come free take chunk after
// chunk, and a chunk of the second range starts once every chunk of the first has ended: one hand-out of work for
// both sweeps, which a woken thread joins as soon as it runs. Each index is done by one chunk; callers write
// per-index results and sum them in order afterwards, so the results do not depend on the thread count. The first
// failure in chunk order is raised once every chunk has ended.
template <typename F, typename G>
void forChunksThen(thread_coop* pool, size_t count, size_t smallest, F&& f, size_t count2, size_t smallest2, G&& g)
{
    const size_t threads = pool ? static_cast<size_t>(std::max(1, pool->thread_count())) : 1;
    auto chunksOf = [threads](size_t n, size_t least) {
        return n < 2 * least ? size_t(n > 0) : std::min(n / least, threads * 4);
    };
    const size_t first = chunksOf(count, smallest), total = first + chunksOf(count2, smallest2);
    if (threads <= 1 || total < 2) {
        f(size_t(0), count);
        g(size_t(0), count2);
        return;
    }
    std::atomic<size_t> next{0}, firstDone{0};
    std::vector<std::exception_ptr> failures(total);
    auto work = [&]() {
        for (size_t c; (c = next.fetch_add(1)) < total;) {
            try {
                if (c < first) {
                    f(count * c / first, count * (c + 1) / first);
                } else {
                    // The first sweep's chunks are all taken: wait for those still running.
                    while (firstDone.load(std::memory_order_acquire) < first)
                        std::this_thread::yield();
                    const size_t k = c - first, chunks = total - first;
                    g(count2 * k / chunks, count2 * (k + 1) / chunks);
                }
            } catch (...) {
                failures[c] = std::current_exception();
            }
            if (c < first)
                firstDone.fetch_add(1, std::memory_order_release);
        }
    };
    std::vector<std::function<void()>> workers(std::min(threads, total), work);
    thread_coop::run_batch(pool, workers);
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

// forChunksThen with f alone.
template <typename F> void forChunks(thread_coop* pool, size_t count, size_t smallest, F&& f)
{
    forChunksThen(pool, count, smallest, f, 0, 1, [](size_t, size_t) {});
}

} // namespace

namespace {

// 10^x; x = 0 (the largest term of a sum taken relative to it) gives 1 without the call, as pow does.
inline double exp10OrOne(double x)
{
    return x == 0 ? 1.0 : std::pow(10.0, x);
}

// log10SumLog10 of [begin, end): the same operations in the same order.
double sumLog10(const double* begin, const double* end)
{
    if (begin == end)
        return -std::numeric_limits<double>::infinity();
    const double maxValue = *std::max_element(begin, end);
    if (std::isinf(maxValue))
        return maxValue;
    double sum = 0;
    for (const double* p = begin; p != end; ++p)
        sum += exp10OrOne(*p - maxValue);
    return maxValue + std::log10(sum);
}

// normalizeFromLog10(begin, end, false, false): the same operations in the same order.
void normalizeLog10(double* begin, double* end)
{
    if (begin == end)
        return;
    const double s = sumLog10(begin, end);
    for (double* p = begin; p != end; ++p)
        *p = exp10OrOne(*p - s);
}

// posteriorErrorProbability with log10(1 - e^logPrior), which depends on the prior alone, given: the error
// term of the normalised pair, the other term not worked out.
double posteriorFromLog10(double logLikelihood, double logPrior, double log10NotPrior)
{
    const double v[2] = {(logLikelihood + logPrior) * kLog10E, log10NotPrior};
    return exp10OrOne(v[1] - sumLog10(v, v + 2));
}

double log10NotPrior(double logPrior)
{
    return std::log10(1 - std::exp(logPrior));
}

} // namespace

double posteriorErrorProbability(double logLikelihood, double logPrior)
{
    return posteriorFromLog10(logLikelihood, logPrior, log10NotPrior(logPrior));
}

namespace {

// psi(x) = ln X + rest for x >= 0.5: X is x climbed by whole steps to X >= 10 (psi(x) = psi(x + 1) - 1/x, the
// steps summed as one fraction), rest the asymptotic series of psi(X) - ln X to X^-14 (the next term is below
// 5e-17 there) less the climb. A gradient step takes the logarithms of its four terms as one.
struct DigammaParts {
    double X;
    double rest;
};

inline double seriesRest(double X)
{
    const double z = 1 / (X * X);
    const double z2 = z * z;
    return -(0.5 / X + z * (((1.0 / 12 - z * (1.0 / 120)) + z2 * (1.0 / 252 - z * (1.0 / 240))) +
                            (z2 * z2) * ((1.0 / 132 - z * (691.0 / 32760)) + z2 * (1.0 / 12))));
}

inline DigammaParts digammaParts(double x)
{
    if (x >= 10)
        return {x, seriesRest(x)};
    // 1/x + 1/(x+1) + ... as p/q.
    double p = 1, q = x, X = x + 1;
    while (X < 10) {
        p = p * X + q;
        q = q * X;
        X += 1;
    }
    return {X, seriesRest(X) - p / q};
}

// The gradient steps' digammas, on a shorter chain than digammaParts: the climb ends at X >= 8 (the series' next
// term is below 2e-15 there), the series takes one division (1/X, whose square is z), and the logarithm of a step's
// quotient is stepLog. The six arguments go in three pairs, or a four and a pair: the climb of each argument on its
// own, then the series of the lanes as one operation (each lane does the scalar operations of stepSeries, so the
// bits are the same on every instruction set). The step's gradient is within about 1e-14 of the exact one.
typedef double Lanes __attribute__((vector_size(16)));

constexpr double kStepClimbEnd = 8;

struct Climb {
    double X;
    double fraction;  // the climb's 1/x + ... + 1/(X - 1), 0 when x >= kStepClimbEnd
    bool climbed;
};

__attribute__((always_inline)) inline Climb climb(double x)
{
    if (x >= kStepClimbEnd)
        return {x, 0.0, false};
    // p = 1, q = x, then p = p X + q and q = q X while X < 8: the first product of p is X itself.
    double X = x + 1;
    if (!(X < kStepClimbEnd))
        return {X, 1 / x, true};
    double p = X + x, q = x * X;
    X += 1;
    while (X < kStepClimbEnd) {
        p = p * X + q;
        q = q * X;
        X += 1;
    }
    return {X, p / q, true};
}

// psi(X) - ln X by the asymptotic series to X^-14, from y = 1/X; on doubles or on vectors of them (by reference:
// a four-lane value passed by value changes the calling convention with the instruction set).
template <typename V> __attribute__((always_inline)) inline void stepSeries(const V& X, V& out)
{
    const V y = 1 / X;
    const V z = y * y;
    const V z2 = z * z;
    out = -(0.5 * y + z * (((1.0 / 12 - z * (1.0 / 120)) + z2 * (1.0 / 252 - z * (1.0 / 240))) +
                            (z2 * z2) * ((1.0 / 132 - z * (691.0 / 32760)) + z2 * (1.0 / 12))));
}

inline Lanes seriesRest(Lanes X)
{
    Lanes out;
    stepSeries<Lanes>(X, out);
    return out;
}

// fastlog's table as the steps read it: per row 1/c as one double (its two parts summed) and the high part of ln c.
struct StepLogRows {
    double invC[129], logC[129];
    constexpr StepLogRows() : invC(), logC()
    {
        for (int i = 0; i < 129; ++i) {
            invC[i] = fastlog::logTable[i].invCShort + fastlog::logTable[i].invCRest;
            logC[i] = fastlog::logTable[i].logCHi;
        }
    }
};
constexpr StepLogRows kStepLogRows;

// fastlog::reduce of x: z, c and e, and the row's index, in fewer dependent integer operations (the row follows
// from the low 52 bits of x's distance to the grid's start).
struct StepReduced {
    double z, c, e;
    uint64_t row;
};

__attribute__((always_inline)) inline StepReduced stepReduce(double x)
{
    uint64_t ix;
    std::memcpy(&ix, &x, sizeof ix);
    const uint64_t t = ix - fastlog::gridStart;
    const uint64_t low = t & ((uint64_t(1) << 52) - 1);
    const uint64_t row = (low + (uint64_t(1) << 44)) >> 45;
    const uint64_t zBits = low + fastlog::gridStart, cBits = (row << 45) + fastlog::gridStart;
    StepReduced out;
    std::memcpy(&out.z, &zBits, sizeof zBits);
    std::memcpy(&out.c, &cBits, sizeof cBits);
    out.e = static_cast<double>(static_cast<int64_t>(t) >> 52);
    out.row = row;
    return out;
}

// ln of both lanes of a step's quotients (positive normal numbers: every X is at least 8 and below 1e15 + n).
// fastlog's reduction and table, (z - c) / c in one product and its series to the fifth power, the parts summed
// without carried low words: within 1e-15 max(1, |ln x|) of the logarithm, on a shorter chain than fastlog::log.
__attribute__((always_inline)) inline Lanes stepLog(Lanes x)
{
    const StepReduced d0 = stepReduce(x[0]), d1 = stepReduce(x[1]);
    const Lanes invC = Lanes{kStepLogRows.invC[d0.row], kStepLogRows.invC[d1.row]};
    const Lanes r = (Lanes{d0.z, d1.z} - Lanes{d0.c, d1.c}) * invC;
    const Lanes rr = r * r;
    const Lanes series = rr * ((-0.5 + r * (1.0 / 3)) + rr * (-0.25 + r * 0.2));
    return (Lanes{d0.e, d1.e} * kStepLn2 + Lanes{kStepLogRows.logC[d0.row], kStepLogRows.logC[d1.row]}) +
           (r + series);
}

// digammaParts of x and y: {X, rest} of each.
inline void digammaPartsOfPair(double x, double y, DigammaParts& dx, DigammaParts& dy)
{
    const Climb cx = climb(x), cy = climb(y);
    const Lanes rest = seriesRest(Lanes{cx.X, cy.X});
    dx = {cx.X, cx.climbed ? rest[0] - cx.fraction : rest[0]};
    dy = {cy.X, cy.climbed ? rest[1] - cy.fraction : rest[1]};
}

// The same series on four lanes (by reference: a four-lane value passed by value changes the calling convention
// with the instruction set). Each lane does the scalar operations.
typedef double Quad __attribute__((vector_size(32)));

__attribute__((always_inline)) inline void seriesRest(const Quad& X, Quad& out)
{
    stepSeries<Quad>(X, out);
}

} // namespace

// Within a few units in the last place of boost's long-double value, at a fraction of its cost. Smaller,
// non-finite or huge arguments go to boost, which reports poles and overflow.
double SomaticClustering::digamma(double x)
{
    if (!(x >= 0.5) || !(x < 1e15))
        return boost::math::digamma(x);
    const DigammaParts d = digammaParts(x);
    return d.rest + std::log(d.X);
}

// ---- clusters -------------------------------------------------------------------------------------------------

SomaticClustering::Cluster SomaticClustering::Cluster::betaBinomial(double alpha, double beta, double logWeight)
{
    Cluster c;
    c.alpha = alpha;
    c.beta = beta;
    c.logWeight = logWeight;
    c.kind = 0;
    c.updateLogNorm();
    return c;
}

SomaticClustering::Cluster SomaticClustering::Cluster::binomial(double mean, double logWeight)
{
    Cluster c;
    c.logWeight = logWeight;
    c.kind = 1;
    c.setMean(mean);
    return c;
}

void SomaticClustering::Cluster::setMean(double m)
{
    if (m > 0.99)
        m = 0.99;
    const double k = (1 - m) / (m * relativeSd * relativeSd) - 1;
    alpha = m * k;
    beta = k - alpha;
    mean = m;
    updateLogNorm();
}

void SomaticClustering::Cluster::updateLogNorm()
{
    logNorm = lnNorm(alpha, beta);
    logNormAlpha = alpha;
    logNormBeta = beta;
}

double SomaticClustering::Cluster::currentLogNorm() const
{
    return alpha == logNormAlpha && beta == logNormBeta ? logNorm : lnNorm(alpha, beta);
}

void SomaticClustering::Cluster::learn(const std::vector<std::string>& contigNames, const DataMap& data,
                                       const std::vector<double>& responsibilities)
{
    if (kind == 0)
        learnBetaBinomial(contigNames, data, responsibilities);
    else if (kind == 1)
        learnBinomial(contigNames, data, responsibilities);
}

namespace {

template <typename F> void visitData(const std::vector<std::string>& contigNames,
                                     const SomaticClustering::DataMap& data, F&& f)
{
    for (const std::string& name : contigNames) {
        auto contig = data.find(name);
        if (contig == data.end())
            continue;
        for (const auto& [position, list] : contig->second)
            for (const SomaticClustering::Datum& d : list)
                f(d);
    }
}

} // namespace

namespace {

// One gradient step of a beta-binomial shape on a datum of k alt reads of n with responsibility r.
inline void betaBinomialStep(double& alpha, double& beta, double learningRate, int k, int n, double r)
{
    if (k < 0 || n < k || !(alpha < 1e15 && beta < 1e15)) {
        // Counts no read set gives, or a shape grown out of range: the digamma terms one by one, with the
        // library's errors.
        const double common = -SomaticClustering::digamma(n + alpha + beta) + SomaticClustering::digamma(alpha + beta);
        const double dAlpha = SomaticClustering::digamma(k + alpha) - SomaticClustering::digamma(alpha) + common;
        const double dBeta = SomaticClustering::digamma(n - k + beta) - SomaticClustering::digamma(beta) + common;
        alpha = std::max(1.0, alpha + learningRate * r * dAlpha);
        beta = std::max(0.5, beta + learningRate * r * dBeta);
        return;
    }
    if (r == 0) {
        // Every digamma term is finite here, so the step is 0 and only the floors apply.
        alpha = std::max(1.0, alpha);
        beta = std::max(0.5, beta);
        return;
    }
    // No test for a step too small to move the shapes: the step is a chain, each one reading the shapes the last
    // one wrote, and a test on the shapes lengthens every link of it by more than the few steps it passes over
    // save (a datum whose step rounds away leaves the shapes as they are either way).
    // psi(k + alpha) - psi(alpha) - psi(n + alpha + beta) + psi(alpha + beta), and the same for beta, by the
    // steps' digammas; every argument is at least 0.5 (alpha >= 1, beta >= 0.5).
    // The shapes' own climbs first: their lengths change little from step to step, while those of k + alpha and
    // n - k + beta change with every datum, and a wrongly guessed end of those does not hold up the others.
    DigammaParts ka, kb, a, b, nab, ab;
    digammaPartsOfPair(alpha, beta, a, b);
    digammaPartsOfPair(n + alpha + beta, alpha + beta, nab, ab);
    digammaPartsOfPair(k + alpha, n - k + beta, ka, kb);
    // Both quotients of the logarithms' arguments in one two-lane division, their logarithms in one two-lane
    // operation.
    const Lanes quotient = Lanes{ka.X * ab.X, kb.X * ab.X} / Lanes{a.X * nab.X, b.X * nab.X};
    const Lanes logs = stepLog(quotient);
    const double dAlpha = logs[0] + (ka.rest - a.rest - nab.rest + ab.rest);
    const double dBeta = logs[1] + (kb.rest - b.rest - nab.rest + ab.rest);
    alpha = std::max(1.0, alpha + learningRate * r * dAlpha);
    beta = std::max(0.5, beta + learningRate * r * dBeta);
}

// A datum's part of the gradient step, worked out once for all passes: the counts as the step converts them and
// the learning rate times the responsibility (the step's first product, the same double). Counts no read set
// gives and a responsibility of 0 take the plain step, marked by a negative k.
struct StepDatum {
    double k, n, rest;  // k, n and n - k
    double rate;
};

void stepData(const int* ks, const int* ns, size_t begin, size_t end, double learningRate,
              const std::vector<double>& rs, std::vector<StepDatum>& out)
{
    const size_t known = std::min(end, rs.size());
    for (size_t i = begin; i < end; ++i) {
        const int k = ks[i], n = ns[i];
        const double r = i < known ? rs[i] : 0.0;
        const bool plain = k < 0 || n < k || r == 0;
        out[i] = {plain ? -1.0 : double(k), double(n), plain ? 0.0 : double(n - k), learningRate * r};
    }
}

// Whether a datum takes the plain step: counts no read set gives, a responsibility of 0, or shapes out of range.
__attribute__((always_inline)) inline bool takesPlainStep(const StepDatum& d, double alpha, double beta)
{
    return d.k < 0 || !(alpha < 1e15 && beta < 1e15);
}

// betaBinomialStep on the prepared values of a datum that does not take the plain step: the same operations in the
// same order, and no call (the shapes stay in registers).
__attribute__((always_inline)) inline void preparedStep(double& alpha, double& beta, const StepDatum& d)
{
    // The climbs, then the quotients and their logarithms, which carry the chain from step to step, ahead of the
    // series: the processor takes up the chain's operations first. The four arguments that climb most often in
    // one series, the sums of both shapes (which seldom climb) in another.
    const Climb ca = climb(alpha), cb = climb(beta), cka = climb(d.k + alpha), ckb = climb(d.rest + beta);
    const Climb cnab = climb(d.n + alpha + beta), cab = climb(alpha + beta);
    const Lanes quotient = Lanes{cka.X * cab.X, ckb.X * cab.X} / Lanes{ca.X * cnab.X, cb.X * cnab.X};
    const Lanes logs = stepLog(quotient);
    Quad four;
    seriesRest(Quad{ca.X, cb.X, cka.X, ckb.X}, four);
    const Lanes two = seriesRest(Lanes{cnab.X, cab.X});
    auto restOf = [](const Climb& c, double series) { return c.climbed ? series - c.fraction : series; };
    const double aRest = restOf(ca, four[0]), bRest = restOf(cb, four[1]), kaRest = restOf(cka, four[2]);
    const double kbRest = restOf(ckb, four[3]), nabRest = restOf(cnab, two[0]), abRest = restOf(cab, two[1]);
    const double dAlpha = logs[0] + (kaRest - aRest - nabRest + abRest);
    const double dBeta = logs[1] + (kbRest - bRest - nabRest + abRest);
    alpha = std::max(1.0, alpha + d.rate * dAlpha);
    beta = std::max(0.5, beta + d.rate * dBeta);
}

// One pass of a walk, and one of two walks datum by datum (their steps do not depend on each other, so the
// processor overlaps them), on the shapes in place. A failing step leaves the shapes where it stopped. Built twice:
// for the baseline instruction set and for AVX (the same operations, with fewer instructions), chosen at run time.
struct WalkData {
    const StepDatum* steps;
    double rate;
    const int* ks;
    const int* ns;
    const double* rs;
    size_t rsCount;
};

// Datum i of a walk by the step it takes, out of line (away from the loops of prepared steps, which it leaves
// small); a failing plain step leaves the shapes as they were.
__attribute__((noinline)) void anyStep(double& alpha, double& beta, const WalkData& w, size_t i)
{
    if (takesPlainStep(w.steps[i], alpha, beta))
        betaBinomialStep(alpha, beta, w.rate, w.ks[i], w.ns[i], i < w.rsCount ? w.rs[i] : 0.0);
    else
        preparedStep(alpha, beta, w.steps[i]);
}

// The walks run from datum to datum in a loop without calls while every datum takes the prepared step; a datum
// that takes the plain step is stepped outside it, and the loop goes on after it.
__attribute__((always_inline)) inline void passBody(double& alpha, double& beta, const WalkData& w, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        double a = alpha, b = beta;
        for (; i < count && !takesPlainStep(w.steps[i], a, b); ++i)
            preparedStep(a, b, w.steps[i]);
        alpha = a;
        beta = b;
        if (i < count)
            anyStep(alpha, beta, w, i);
    }
}

__attribute__((always_inline)) inline void pairPassBody(double& alpha, double& beta, const WalkData& w,
                                                        double& alpha2, double& beta2, const WalkData& w2,
                                                        size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        double a = alpha, b = beta, a2 = alpha2, b2 = beta2;
        for (; i < count && !takesPlainStep(w.steps[i], a, b) && !takesPlainStep(w2.steps[i], a2, b2); ++i) {
            preparedStep(a, b, w.steps[i]);
            preparedStep(a2, b2, w2.steps[i]);
        }
        alpha = a, beta = b, alpha2 = a2, beta2 = b2;
        if (i < count) {
            anyStep(alpha, beta, w, i);
            anyStep(alpha2, beta2, w2, i);
        }
    }
}

void basePass(double& alpha, double& beta, const WalkData& w, size_t count)
{
    passBody(alpha, beta, w, count);
}

void basePairPass(double& alpha, double& beta, const WalkData& w, double& alpha2, double& beta2,
                  const WalkData& w2, size_t count)
{
    pairPassBody(alpha, beta, w, alpha2, beta2, w2, count);
}

__attribute__((target("avx"))) void avxPass(double& alpha, double& beta, const WalkData& w, size_t count)
{
    passBody(alpha, beta, w, count);
}

__attribute__((target("avx"))) void avxPairPass(double& alpha, double& beta, const WalkData& w, double& alpha2,
                                                double& beta2, const WalkData& w2, size_t count)
{
    pairPassBody(alpha, beta, w, alpha2, beta2, w2, count);
}

// The processor's features are read here first: this runs among the static initialisers.
bool hasAvx()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}

std::atomic<bool> stepsOnAvx{hasAvx()};

} // namespace

bool SomaticClustering::Cluster::wideSteps(bool on)
{
    return stepsOnAvx.exchange(on && hasAvx());
}

void SomaticClustering::Cluster::learnBetaBinomial(const std::vector<std::string>& contigNames, const DataMap& data,
                                                   const std::vector<double>& responsibilities)
{
    learnBetaBinomials(contigNames, data, this, responsibilities, nullptr, {});
}

void SomaticClustering::Cluster::learnBetaBinomials(const std::vector<std::string>& contigNames, const DataMap& data,
                                                    Cluster* first, const std::vector<double>& firstResponsibilities,
                                                    Cluster* second,
                                                    const std::vector<double>& secondResponsibilities)
{
    std::vector<int> ks, ns;
    visitData(contigNames, data, [&](const Datum& d) {
        ks.push_back(d.altCount);
        ns.push_back(d.depth);
    });
    learnBetaBinomials(ks.data(), ns.data(), ks.size(), first, firstResponsibilities, second,
                       secondResponsibilities);
}

SomaticClustering::ChunkFeed::ChunkFeed(size_t count_, size_t chunks_, std::function<void(size_t, size_t)> body_)
    : count(count_), chunks(std::max<size_t>(1, chunks_)), body(std::move(body_)),
      ended(new std::atomic<bool>[chunks]), failures(chunks)
{
    for (size_t c = 0; c < chunks; ++c)
        ended[c].store(false, std::memory_order_relaxed);
}

bool SomaticClustering::ChunkFeed::takeOne()
{
    const size_t c = next.fetch_add(1);
    if (c >= chunks)
        return false;
    try {
        body(begin(c), begin(c + 1));
    } catch (...) {
        failures[c] = std::current_exception();
    }
    ended[c].store(true, std::memory_order_release);
    return true;
}

void SomaticClustering::ChunkFeed::waitFor(size_t c)
{
    while (!ended[c].load(std::memory_order_acquire))
        if (!takeOne())
            std::this_thread::yield();
}

void SomaticClustering::ChunkFeed::waitAll()
{
    for (size_t c = 0; c < chunks; ++c)
        waitFor(c);
}

std::exception_ptr SomaticClustering::ChunkFeed::firstFailure() const
{
    for (const std::exception_ptr& failure : failures)
        if (failure)
            return failure;
    return nullptr;
}

namespace {

// One beta-binomial shape's gradient steps over the data: the prepared data, the shapes (in registers while a pass
// runs) and the passes still to take. A failing step leaves the shapes where it stopped, as steps that wrote the
// cluster in place would. With a feed, the responsibilities are still being worked out in its chunks when the walk
// starts: the first pass steps through each chunk once it has ended.
struct ShapeWalk {
    ShapeWalk(SomaticClustering::Cluster* c, const int* ks_, const int* ns_, size_t count_,
              const std::vector<double>& rs_, std::vector<StepDatum>& steps_, SomaticClustering::ChunkFeed* feed_)
        : cluster(c), ks(ks_), ns(ns_), count(count_), rs(rs_), steps(steps_), feed(feed_), alpha(c->alpha),
          beta(c->beta), rate(c->learningRate), passesLeft(c->passes)
    {
    }

    // The prepared data, made before the first pass by whichever thread takes it.
    void prepare()
    {
        if (prepared == count)
            return;
        if (feed) {
            feed->waitAll();
            if (const std::exception_ptr failure = feed->firstFailure())
                std::rethrow_exception(failure);
        }
        steps.resize(count);
        stepData(ks, ns, prepared, count, rate, rs, steps);
        prepared = count;
    }

    void store() const
    {
        cluster->alpha = alpha;
        cluster->beta = beta;
    }

    // The walk's data from datum begin on.
    WalkData data(size_t begin = 0) const
    {
        const size_t known = std::min(begin, rs.size());
        return {steps.data() + begin, rate, ks + begin, ns + begin, rs.data() + known, rs.size() - known};
    }

    void run(const WalkData& w, size_t n)
    {
        if (stepsOnAvx.load(std::memory_order_relaxed))
            avxPass(alpha, beta, w, n);
        else
            basePass(alpha, beta, w, n);
    }

    // One pass alone.
    void pass()
    {
        if (feed && prepared < count) {
            // Chunk by chunk as the feed's chunks end, each prepared first.
            steps.resize(count);
            for (size_t c = 0; c < feed->chunks; ++c) {
                feed->waitFor(c);
                if (feed->failures[c])
                    std::rethrow_exception(feed->failures[c]);
                const size_t begin = feed->begin(c), end = feed->begin(c + 1);
                stepData(ks, ns, begin, end, rate, rs, steps);
                prepared = end;
                run(data(begin), end - begin);
            }
        } else {
            prepare();
            run(data(), count);
        }
        --passesLeft;
    }

    // One pass of each of two walks over the same data, datum by datum.
    static void pairPass(ShapeWalk& x, ShapeWalk& y)
    {
        x.prepare();
        y.prepare();
        const WalkData w = x.data(), w2 = y.data();
        if (stepsOnAvx.load(std::memory_order_relaxed))
            avxPairPass(x.alpha, x.beta, w, y.alpha, y.beta, w2, x.count);
        else
            basePairPass(x.alpha, x.beta, w, y.alpha, y.beta, w2, x.count);
        --x.passesLeft;
        --y.passesLeft;
    }

    // Every pass left, paired with the other walk's while both have some.
    static void finish(ShapeWalk& x, ShapeWalk* y)
    {
        while (x.passesLeft > 0 && y && y->passesLeft > 0)
            pairPass(x, *y);
        while (x.passesLeft > 0)
            x.pass();
        while (y && y->passesLeft > 0)
            y->pass();
    }

    SomaticClustering::Cluster* cluster;
    const int* ks;
    const int* ns;
    size_t count;
    const std::vector<double>& rs;
    std::vector<StepDatum>& steps;
    SomaticClustering::ChunkFeed* feed;
    double alpha, beta, rate;
    uint64_t passesLeft;
    size_t prepared = 0;  // the data prepared, from the first on
};

} // namespace

void SomaticClustering::Cluster::learnBetaBinomials(const int* ks, const int* ns, size_t count, Cluster* first,
                                                    const std::vector<double>& firstResponsibilities,
                                                    Cluster* second,
                                                    const std::vector<double>& secondResponsibilities)
{
    // Per thread: the next call reuses the storage.
    thread_local std::vector<StepDatum> steps, steps2;
    ShapeWalk x(first, ks, ns, count, firstResponsibilities, steps, nullptr);
    std::unique_ptr<ShapeWalk> y;
    if (second)
        y = std::make_unique<ShapeWalk>(second, ks, ns, count, secondResponsibilities, steps2, nullptr);
    try {
        ShapeWalk::finish(x, y.get());
    } catch (...) {
        x.store();
        if (y)
            y->store();
        throw;
    }
    x.store();
    first->updateLogNorm();
    if (y) {
        y->store();
        second->updateLogNorm();
    }
}

void SomaticClustering::Cluster::learnBetaBinomialsShared(thread_coop* pool, const int* ks, const int* ns,
                                                          size_t count, Cluster* first,
                                                          const std::vector<double>& firstResponsibilities,
                                                          Cluster* second,
                                                          const std::vector<double>& secondResponsibilities,
                                                          ChunkFeed* feed)
{
    thread_local std::vector<StepDatum> steps, steps2;
    ShapeWalk x(first, ks, ns, count, firstResponsibilities, steps, feed);
    ShapeWalk y(second, ks, ns, count, secondResponsibilities, steps2, feed);
    // The second walk is offered to the pool between its passes. The caller walks the first; from its second
    // pass on, while no thread of the pool has taken the second, the caller steps it beside the first, one pass
    // at a time, and hands it back between passes, so that a thread that comes free takes over the rest. Either
    // way each walk's passes run in order, one at a time.
    enum { kOffered, kStepping, kCaller, kPool };  // who holds the second walk
    std::atomic<int> holder{kOffered};
    std::atomic<bool> poolWaits{false};  // a thread of the pool waits for the caller's pass to end
    std::vector<std::future<void>> futures;
    std::function<void()> walkSecond = [&y, &holder, &poolWaits]() {
        poolWaits.store(true);
        for (;;) {
            int offered = kOffered;
            if (holder.compare_exchange_strong(offered, kPool))
                break;
            if (offered == kCaller)
                return;
            std::this_thread::yield();  // the caller is in the middle of a pass of it
        }
        try {
            ShapeWalk::finish(y, nullptr);
        } catch (...) {
            y.store();
            throw;
        }
        y.store();
    };
    if (feed) {
        // Queued ahead: the second walk first, then the tasks that take up the feed's chunks.
        futures.push_back(thread_coop::submit_ahead(pool, std::move(walkSecond)));
        const int takers = std::max(1, pool ? pool->thread_count() - 1 : 1);
        for (int t = 0; t < takers; ++t)
            futures.push_back(thread_coop::submit_ahead(pool, [feed]() {
                while (feed->takeOne()) {
                }
            }));
    } else {
        futures.push_back(thread_coop::submit(pool, std::move(walkSecond)));
    }
    auto take = [&holder](int as) {
        int offered = kOffered;
        return holder.compare_exchange_strong(offered, as);
    };
    try {
        const uint64_t passes = x.passesLeft;
        while (x.passesLeft > 0) {
            if (x.passesLeft < passes && y.passesLeft > 0 && !poolWaits.load() && take(kStepping)) {
                ShapeWalk::pairPass(x, y);
                holder.store(kOffered);
            } else {
                x.pass();
            }
        }
        if (take(kCaller))
            ShapeWalk::finish(y, nullptr);
    } catch (...) {
        x.store();
        // A pass of the second walk in progress here stops it here; an offered one stays with the caller.
        if (holder.load() == kStepping)
            holder.store(kCaller);
        else
            take(kCaller);
        if (holder.load() == kCaller)
            y.store();
        // The pool's task reads the walk on this stack: it ends first.
        thread_coop::wait_each(pool, futures);
        throw;
    }
    x.store();
    if (holder.load() == kCaller)
        y.store();
    thread_coop::wait_all(pool, futures);
    first->updateLogNorm();
    second->updateLogNorm();
}

void SomaticClustering::Cluster::learnBinomial(const std::vector<std::string>& contigNames, const DataMap& data,
                                               const std::vector<double>& responsibilities)
{
    if (contigNames.empty()) {
        setMean(std::min(1.0, 1 - relativeSd));
        return;
    }
    std::vector<int> ks, ns;
    visitData(contigNames, data, [&](const Datum& d) {
        ks.push_back(d.altCount);
        ns.push_back(d.depth);
    });
    learnBinomial(ks.data(), ns.data(), ks.size(), responsibilities);
}

void SomaticClustering::Cluster::learnBinomial(const int* ks, const int* ns, size_t count,
                                               const std::vector<double>& responsibilities)
{
    double alt = 1e-4, depth = 1e-4;
    for (size_t i = 0; i < count; ++i) {
        const double r = i < responsibilities.size() ? responsibilities[i] : 0.0;
        alt += r * ks[i];
        depth += r * ns[i];
    }
    setMean(std::min(alt / depth, 1 - relativeSd));
}

void SomaticClustering::Cluster::learn(const int* ks, const int* ns, size_t count,
                                       const std::vector<double>& responsibilities)
{
    if (kind == 0)
        learnBetaBinomials(ks, ns, count, this, responsibilities, nullptr, {});
    else if (kind == 1)
        learnBinomial(ks, ns, count, responsibilities);
}

// ---- model ----------------------------------------------------------------------------------------------------

SomaticClustering::SomaticClustering(double callable) : callableSites(callable)
{
    init(-2.302585092994046, -13.815510557964275, -16.11809565095832);
}

SomaticClustering::SomaticClustering(double logSomaticFraction_, double snvLogPrior, double indelLogPrior,
                                     double callable)
    : callableSites(callable)
{
    init(logSomaticFraction_, snvLogPrior, indelLogPrior);
}

void SomaticClustering::init(double lnS, double lnP0, double lnPi)
{
    logPriors[0] = lnP0;
    for (int i = -maxIndelLength; i <= maxIndelLength; ++i)
        if (i != 0)
            logPriors[i] = lnPi;
    logSomaticFraction = lnS;
    clusters.clear();
    clusters.push_back(Cluster::betaBinomial(1, 1, std::log(1 + highAfWeight)));
    clusters.push_back(Cluster::betaBinomial(highAfAlpha, highAfBeta, std::log(highAfWeight)));
}

template <typename F> void SomaticClustering::forEachDatum(F&& f) const
{
    visitData(contigNames, data, f);
}

void SomaticClustering::accumulate(const VariantGetter& v, const std::string& sample,
                                   const std::vector<double>& artifact_probs,
                                   const std::vector<double>& non_somatic_probs)
{
    // Per-thread buffers: one record after another keeps their storage.
    thread_local std::vector<long> ad;
    thread_local std::vector<double> tlods;
    thread_local std::vector<std::string> alts;
    // Read where they stand in the line, as std::stol and std::stod read them.
    formatAsLongs(v, sample, "AD", ad);
    infoAsDoubles(v, "TLOD", tlods);
    alts.resize(v.alts().size());
    for (size_t i = 0; i < alts.size(); ++i) {
        const Allele& a = v.alts()[i];
        if (a.bases)
            alts[i].assign(a.bases, a.length);
        else
            alts[i].clear();
    }
    accumulateValues(v.contig(), static_cast<unsigned long>(v.pos()), static_cast<int>(v.ref().length), alts, ad,
                     tlods, artifact_probs, non_somatic_probs);
}

void SomaticClustering::accumulateValues(const std::string& contig, unsigned long position, int refLength,
                                         const std::vector<std::string>& alts, const std::vector<long>& ad,
                                         const std::vector<double>& tlods, const std::vector<double>& artifact_probs,
                                         const std::vector<double>& non_somatic_probs)
{
    if (ad.empty() || tlods.empty())
        return;
    if (ad.size() != tlods.size() + 1 || tlods.size() != alts.size())
        throw InvalidArgument("Invalid VCF format with inconsistent number of fields at " + contig + ":" +
                              std::to_string(position));
    if (!(artifact_probs.size() == tlods.size() && non_somatic_probs.size() == tlods.size()))
        throw RuntimeError("artifact_probs.size() == tlods.size() && non_somatic_probs.size() == tlods.size()");
    long depth = ad[0];
    for (size_t i = 0; i < alts.size(); ++i)
        if (!isSymbolic(alts[i]))
            depth += ad[i + 1];
    for (size_t i = 0; i < alts.size(); ++i) {
        if (isSymbolic(alts[i]))
            continue;
        if (artifact_probs[i] > probabilityCut) {
            ++artifactCount;
        } else if (non_somatic_probs[i] <= probabilityCut) {
            Datum d;
            d.tumorLogOdds = tlods[i] / kLog10E;
            d.altCount = static_cast<int>(ad[i + 1]);
            d.depth = static_cast<int>(depth);
            d.artifactProbability = artifact_probs[i];
            d.lengthDiff = static_cast<int>(alts[i].size()) - refLength;
            d.nonSomaticProbability = 1 - (1 - artifact_probs[i]) * (1 - non_somatic_probs[i]);
            data[contig][position].push_back(d);
        }
    }
}

void SomaticClustering::merge(const SomaticClustering& other)
{
    for (const auto& [contig, positions] : other.data) {
        // Pieces are merged in position order: each position goes after the last one (the hint holds).
        std::map<unsigned long, std::vector<Datum>>& mine = data[contig];
        for (const auto& [position, list] : positions) {
            std::vector<Datum>& at = mine.try_emplace(mine.end(), position)->second;
            at.insert(at.end(), list.begin(), list.end());
        }
    }
    mergePriors(other);
    artifactCount += other.artifactCount;
}

void SomaticClustering::mergePriors(const SomaticClustering& other)
{
    for (const auto& [length, prior] : other.logPriors)
        logPriors[length] = prior;
}

std::vector<double> SomaticClustering::clusterLogLikelihoods(int k, int n, bool normalise, bool log10Scale) const
{
    std::vector<double> out(clusters.size());
    const double choose = lnChoose(n, k);
    for (size_t c = 0; c < clusters.size(); ++c) {
        const Cluster& cl = clusters[c];
        double v = choose + std::lgamma(k + cl.alpha) + std::lgamma(n - k + cl.beta) -
                   std::lgamma(n + cl.alpha + cl.beta) + cl.logNorm + cl.logWeight;
        if (normalise || log10Scale)
            v *= kLog10E;
        out[c] = v;
    }
    if (normalise)
        normalizeLog10(out.data(), out.data() + out.size());
    return out;
}

std::vector<double> SomaticClustering::clusterPosteriors(int altCount, int depth) const
{
    return clusterLogLikelihoods(altCount, depth, true, true);
}

double SomaticClustering::logLikelihood(int altCount, int depth) const
{
    const std::vector<double> terms = clusterLogLikelihoods(altCount, depth, false, true);
    return sumLog10(terms.data(), terms.data() + terms.size()) / kLog10E;
}

double SomaticClustering::logVariantPriorNoInsert(int lengthDiff) const
{
    auto it = logPriors.find(lengthDiff);
    double p;
    if (it != logPriors.end()) {
        p = it->second;
    } else {
        p = 1.0;
        for (const auto& [length, prior] : logPriors)
            p = std::min(p, prior);
    }
    return lengthDiff == 0 ? p - kLn3 : p;
}

double SomaticClustering::logVariantPrior(int lengthDiff)
{
    if (!logPriors.count(lengthDiff)) {
        double p = 1.0;
        for (const auto& [length, prior] : logPriors)
            p = std::min(p, prior);
        logPriors[lengthDiff] = p;
    }
    return logVariantPriorNoInsert(lengthDiff);
}

namespace {

double flatTermOf(int k, int n)
{
    static const double flatNorm = lnNorm(1, 1);
    return flatNorm - lnNorm(k + 1, n - k + 1);
}

} // namespace

void SomaticClustering::countTermsOf(int k, int n, double* out) const
{
    countTermsWithFlat(k, n, flatTermOf(k, n), out, nullptr, nullptr);
}

void SomaticClustering::countTermsWithFlat(int k, int n, double flat, double* out, double* gammaAlt,
                                           double* gammaRef) const
{
    for (size_t c = 0; c < clusters.size(); ++c) {
        const Cluster& cl = clusters[c];
        // lnNorm(k + alpha, n - k + beta), its terms kept.
        const double a = k + cl.alpha, b = n - k + cl.beta;
        const double la = std::lgamma(a), lb = std::lgamma(b);
        out[c] = (cl.currentLogNorm() - (std::lgamma(a + b) - la - lb)) - flat;
        if (gammaAlt) {
            gammaAlt[c] = la;
            gammaRef[c] = lb;
        }
    }
}

void SomaticClustering::pairPosterior(const DataIndex& index, size_t p, const double* gammaAlt,
                                      const double* gammaRef, double* out) const
{
    // clusterLogLikelihoods(k, n, true, true): the same operations in the same order.
    const auto [k, n] = index.pairs[p];
    const double choose = index.logChooses[p];
    for (size_t c = 0; c < clusters.size(); ++c) {
        const Cluster& cl = clusters[c];
        const double la = gammaAlt ? gammaAlt[c] : std::lgamma(k + cl.alpha);
        const double lb = gammaRef ? gammaRef[c] : std::lgamma(n - k + cl.beta);
        out[c] = (choose + la + lb - std::lgamma(n + cl.alpha + cl.beta) + cl.logNorm + cl.logWeight) * kLog10E;
    }
    normalizeLog10(out, out + clusters.size());
}

double SomaticClustering::errorProbabilityFromCountTerms(const double* terms, double tumorLogOdds,
                                                         double prior) const
{
    // The few clusters' terms on the stack; a larger model takes a vector.
    const size_t K = clusters.size();
    double small[16];
    std::vector<double> large(K > 16 ? K : 0);
    double* t = K > 16 ? large.data() : small;
    for (size_t c = 0; c < K; ++c)
        t[c] = (terms[c] + tumorLogOdds + clusters[c].logWeight) * kLog10E;
    const double L = sumLog10(t, t + K) / kLog10E;
    return posteriorErrorProbability(L, prior);
}

double SomaticClustering::errorProbabilityWithPrior(const Datum& d, double prior) const
{
    const int k = d.altCount, n = d.depth;
    std::vector<double> t(clusters.size());
    countTermsOf(k, n, t.data());
    for (size_t c = 0; c < clusters.size(); ++c)
        t[c] = (t[c] + d.tumorLogOdds + clusters[c].logWeight) * kLog10E;
    const double L = sumLog10(t.data(), t.data() + t.size()) / kLog10E;
    return posteriorErrorProbability(L, prior);
}

double SomaticClustering::errorProbability(const Datum& d)
{
    return errorProbabilityWithPrior(d, logVariantPrior(d.lengthDiff));
}

double SomaticClustering::errorProbabilityNoInsert(const Datum& d) const
{
    return errorProbabilityWithPrior(d, logVariantPriorNoInsert(d.lengthDiff));
}

double SomaticClustering::weightOf(const Datum& d)
{
    return (1 - d.artifactProbability) * (1 - d.nonSomaticProbability) * (1 - errorProbability(d));
}

std::vector<const SomaticClustering::Datum*> SomaticClustering::dataInOrder() const
{
    std::vector<const Datum*> all;
    forEachDatum([&](const Datum& d) { all.push_back(&d); });
    return all;
}

std::shared_ptr<const SomaticClustering::DataIndex> SomaticClustering::dataIndex() const
{
    if (fitIndex)
        return fitIndex;
    auto out = std::make_shared<DataIndex>();
    out->all = dataInOrder();
    const size_t count = out->all.size();
    out->of.reserve(count);
    out->pairs.reserve(std::min<size_t>(count, 1 << 14));
    out->altCounts.reserve(count);
    out->depths.reserve(count);
    out->lengthOf.reserve(count);
    // Most data's counts and length differences are small: their pairs are found in a triangle by (alt count,
    // depth) and their lengths in a table, the others in maps.
    constexpr int kTriangleDepth = 512, kShortLength = 64;
    constexpr uint32_t kUnseen = ~uint32_t(0);
    std::vector<uint32_t> triangle(size_t(kTriangleDepth) * (kTriangleDepth + 1) / 2, kUnseen);
    std::unordered_map<uint64_t, uint32_t> index;
    uint32_t shortLengths[2 * kShortLength + 1];
    std::fill(std::begin(shortLengths), std::end(shortLengths), kUnseen);
    std::unordered_map<int, uint32_t> lengthIndex;
    for (const Datum* d : out->all) {
        const int k = d->altCount, n = d->depth;
        const uint32_t next = static_cast<uint32_t>(out->pairs.size());
        uint32_t pair;
        if (0 <= k && k <= n && n < kTriangleDepth) {
            uint32_t& slot = triangle[size_t(n) * (n + 1) / 2 + size_t(k)];
            if (slot == kUnseen)
                slot = next;
            pair = slot;
        } else {
            pair = index.emplace((uint64_t(uint32_t(k)) << 32) | uint32_t(n), next).first->second;
        }
        if (pair == next)
            out->pairs.emplace_back(k, n);
        out->of.push_back(pair);
        out->altCounts.push_back(d->altCount);
        out->depths.push_back(d->depth);
        const int L = d->lengthDiff;
        const uint32_t nextLength = static_cast<uint32_t>(out->lengths.size());
        uint32_t length;
        if (-kShortLength <= L && L <= kShortLength) {
            uint32_t& slot = shortLengths[L + kShortLength];
            if (slot == kUnseen)
                slot = nextLength;
            length = slot;
        } else {
            length = lengthIndex.emplace(L, nextLength).first->second;
        }
        if (length == nextLength)
            out->lengths.push_back(L);
        out->lengthOf.push_back(length);
    }
    double artifacts = artifactCount;
    for (const Datum* d : out->all)
        artifacts += d->artifactProbability;
    out->artifactSum = artifacts;
    out->flatTerms.resize(out->pairs.size());
    out->logChooses.resize(out->pairs.size());
    forChunks(pool, out->pairs.size(), 256, [&out](size_t begin, size_t end) {
        for (size_t p = begin; p < end; ++p) {
            const auto [k, n] = out->pairs[p];
            out->flatTerms[p] = flatTermOf(k, n);
            out->logChooses[p] = lnChoose(n, k);
        }
    });
    return out;
}

// weightsOf's state: the priors of each length, the terms of each pair and the weights, worked out in two sweeps
// (the pairs', then the data's) that may each run in chunks on any threads.
// The terms and weights go to the room given (a fit gives the same room to every sweep: it keeps its size).
struct SomaticClustering::WeightsSweep {
    WeightsSweep(SomaticClustering& model, const DataIndex& index, std::vector<double>* posteriors,
                 std::vector<std::vector<double>>* shares, std::vector<double>& countTerms,
                 std::vector<double>& weights);
    void pairTerms(size_t begin, size_t end);
    void datumWeights(size_t begin, size_t end);

    const SomaticClustering& model;
    const DataIndex& counts;
    std::vector<double>* posteriors;
    std::vector<std::vector<double>>* shares;
    size_t K;
    std::vector<double> priors, notPriors;
    std::vector<double>& countTerms;
    std::vector<const PairTermsAhead*> ahead;
    bool anyAhead = false;
    std::vector<double>& w;
};

SomaticClustering::WeightsSweep::WeightsSweep(SomaticClustering& m, const DataIndex& index,
                                              std::vector<double>* posteriors_,
                                              std::vector<std::vector<double>>* shares_,
                                              std::vector<double>& countTerms_, std::vector<double>& weights)
    : model(m), counts(index), posteriors(posteriors_), shares(shares_), K(m.clusters.size()),
      countTerms(countTerms_), w(weights)
{
    // The missing priors are stored first, in data order, as weightOf would store them (a length seen before
    // stores nothing); the weights then only read the model, the prior of each length once.
    priors.resize(index.lengths.size());
    notPriors.resize(index.lengths.size());
    for (size_t j = 0; j < index.lengths.size(); ++j)
        m.logVariantPrior(index.lengths[j]);
    for (size_t j = 0; j < index.lengths.size(); ++j) {
        priors[j] = m.logVariantPriorNoInsert(index.lengths[j]);
        notPriors[j] = log10NotPrior(priors[j]);
    }
    // errorProbability's terms that depend on the counts alone, once per distinct (alt count, depth): the same
    // operations in the same order as errorProbabilityWithPrior, so each weight has the same bits.
    // The posteriors of a pair read the same gamma terms: worked out in the same sweep, from the terms kept.
    countTerms.resize(counts.pairs.size() * K);
    if (posteriors)
        posteriors->resize(counts.pairs.size() * K);
    // The binomial clusters' terms worked out beside the last shape walks are read as they are.
    ahead.assign(K, nullptr);
    for (size_t c = 0; c < K && c < m.termsAhead.size(); ++c)
        if (m.termsAhead[c].holdsFor(counts, m.clusters[c])) {
            ahead[c] = &m.termsAhead[c];
            anyAhead = true;
        }
    w.resize(index.all.size());
    if (shares)
        for (std::vector<double>& r : *shares)
            r.resize(index.all.size());
}

void SomaticClustering::WeightsSweep::pairTerms(size_t begin, size_t end)
{
    const std::vector<Cluster>& clusters = model.clusters;
    std::vector<double> gammas(posteriors ? 2 * K : 0);
    for (size_t p = begin; p < end; ++p) {
        if (!anyAhead) {
            model.countTermsWithFlat(counts.pairs[p].first, counts.pairs[p].second, counts.flatTerms[p],
                                     &countTerms[p * K], posteriors ? gammas.data() : nullptr,
                                     posteriors ? gammas.data() + K : nullptr);
            if (posteriors)
                model.pairPosterior(counts, p, gammas.data(), gammas.data() + K, &(*posteriors)[p * K]);
            continue;
        }
        const auto [k, n] = counts.pairs[p];
        double* terms = &countTerms[p * K];
        double* out = posteriors ? &(*posteriors)[p * K] : nullptr;
        for (size_t c = 0; c < K; ++c) {
            if (ahead[c]) {
                terms[c] = ahead[c]->countTerms[p];
                if (out)
                    out[c] = ahead[c]->posteriorTerms[p];
                continue;
            }
            // countTermsWithFlat's and pairPosterior's operations, in the same order.
            const Cluster& cl = clusters[c];
            const double a = k + cl.alpha, b = n - k + cl.beta;
            const double la = std::lgamma(a), lb = std::lgamma(b);
            terms[c] = (cl.currentLogNorm() - (std::lgamma(a + b) - la - lb)) - counts.flatTerms[p];
            if (out)
                out[c] = (counts.logChooses[p] + la + lb - std::lgamma(n + cl.alpha + cl.beta) + cl.logNorm +
                          cl.logWeight) *
                         kLog10E;
        }
        if (out)
            normalizeLog10(out, out + K);
    }
}

void SomaticClustering::WeightsSweep::datumWeights(size_t begin, size_t end)
{
    const std::vector<Cluster>& clusters = model.clusters;
    std::vector<double> t(K);
    for (size_t i = begin; i < end; ++i) {
        const Datum& d = *counts.all[i];
        const double* v = &countTerms[counts.of[i] * K];
        for (size_t c = 0; c < K; ++c)
            t[c] = (v[c] + d.tumorLogOdds + clusters[c].logWeight) * kLog10E;
        const double L = sumLog10(t.data(), t.data() + K) / kLog10E;
        const uint32_t length = counts.lengthOf[i];
        const double e = posteriorFromLog10(L, priors[length], notPriors[length]);
        w[i] = (1 - d.artifactProbability) * (1 - d.nonSomaticProbability) * (1 - e);
        if (shares) {
            const double* r = &(*posteriors)[counts.of[i] * K];
            for (size_t c = 0; c < K; ++c)
                (*shares)[c][i] = w[i] * r[c];
        }
    }
}

std::vector<double> SomaticClustering::weightsOf(const DataIndex& index, std::vector<double>* posteriors,
                                                 std::vector<std::vector<double>>* shares)
{
    std::vector<double> countTerms, w;
    WeightsSweep sweep(*this, index, posteriors, shares, countTerms, w);
    runSweep(sweep);
    return w;
}

void SomaticClustering::runSweep(WeightsSweep& sweep)
{
    forChunksThen(
        pool, sweep.counts.pairs.size(), 256, [&sweep](size_t begin, size_t end) { sweep.pairTerms(begin, end); },
        sweep.counts.all.size(), 1024, [&sweep](size_t begin, size_t end) { sweep.datumWeights(begin, end); });
}

bool SomaticClustering::PairTermsAhead::holdsFor(const DataIndex& of, const Cluster& c) const
{
    return index == &of && alpha == c.alpha && beta == c.beta && logNorm == c.logNorm &&
           logNormAlpha == c.logNormAlpha && logNormBeta == c.logNormBeta && logWeight == c.logWeight;
}

void SomaticClustering::computeTermsAhead(const DataIndex& of, size_t c)
{
    const Cluster& cl = clusters[c];
    PairTermsAhead& t = termsAhead[c];
    t.index = nullptr;
    const size_t count = of.pairs.size();
    t.countTerms.resize(count);
    t.posteriorTerms.resize(count);
    const double currentNorm = cl.currentLogNorm();
    for (size_t p = 0; p < count; ++p) {
        // countTermsWithFlat's and pairPosterior's operations, in the same order.
        const auto [k, n] = of.pairs[p];
        const double a = k + cl.alpha, b = n - k + cl.beta;
        const double la = std::lgamma(a), lb = std::lgamma(b);
        t.countTerms[p] = (currentNorm - (std::lgamma(a + b) - la - lb)) - of.flatTerms[p];
        t.posteriorTerms[p] =
            (of.logChooses[p] + la + lb - std::lgamma(n + cl.alpha + cl.beta) + cl.logNorm + cl.logWeight) * kLog10E;
    }
    t.alpha = cl.alpha;
    t.beta = cl.beta;
    t.logNorm = cl.logNorm;
    t.logNormAlpha = cl.logNormAlpha;
    t.logNormBeta = cl.logNormBeta;
    t.logWeight = cl.logWeight;
    t.index = &of;
}

// ---- fitting --------------------------------------------------------------------------------------------------

void SomaticClustering::fit(const std::vector<Contig>& contigs, thread_coop* threads)
{
    pool = threads;
    contigNames.clear();
    for (const Contig& c : contigs)
        contigNames.push_back(c.name ? c.name : "");
    if (data.empty())
        return;
    // The data do not change while the model is fitted: their order and count pairs are made once.
    fitIndex = dataIndex();
    struct DropIndex {
        std::shared_ptr<const DataIndex>& index;
        std::vector<uint32_t>& order;
        std::vector<double>& fractions;
        std::vector<PairTermsAhead>& ahead;
        SweepRoom& room;
        ~DropIndex() {
            index.reset();
            order.clear();
            fractions.clear();
            ahead.clear();
            room = SweepRoom();
        }
    } dropIndex{fitIndex, fitFractionOrder, fitSortedFractions, termsAhead, sweepRoom};
    if (!fitted)
        initialFit();
    for (int i = 0; i < emIterations; ++i)
        refine(true);
    fitIndex.reset();
    fitFractionOrder.clear();
    fitSortedFractions.clear();
    termsAhead.clear();
    sweepRoom = SweepRoom();
    // The data's storage is given back on the pool: the fitted model is ready before that ends.
    auto spent = std::make_shared<DataMap>();
    spent->swap(data);
    thread_coop::submit(pool, [spent]() mutable { spent.reset(); });
    pool = nullptr;
}

double SomaticClustering::fractionOf(const Datum& d)
{
    // A datum without reads has no fraction; it sorts with 0 rather than as NaN, which breaks the order.
    return d.depth > 0 ? double(d.altCount) / d.depth : 0.0;
}

std::vector<uint32_t> SomaticClustering::fractionOrder(const DataIndex& index, std::vector<double>* sorted)
{
    std::vector<double> fractions(index.all.size());
    for (size_t i = 0; i < index.all.size(); ++i)
        fractions[i] = fractionOf(*index.all[i]);
    std::vector<uint32_t> order(index.all.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&fractions](uint32_t a, uint32_t b) { return fractions[a] < fractions[b]; });
    if (sorted) {
        sorted->resize(order.size());
        for (size_t j = 0; j < order.size(); ++j)
            (*sorted)[j] = fractions[order[j]];
    }
    return order;
}

std::vector<double> SomaticClustering::alleleFractionQuantiles(int q) const
{
    SomaticClustering* self = const_cast<SomaticClustering*>(this);  // errorProbability may store a prior
    const std::shared_ptr<const DataIndex> index = dataIndex();
    if (!fitIndex)
        return quantilesOf(*index, self->weightsOf(*index), q);
    // In a fit, in the room of its sweeps.
    WeightsSweep sweep(*self, *index, nullptr, nullptr, self->sweepRoom.countTerms, self->sweepRoom.weights);
    self->runSweep(sweep);
    return quantilesOf(*index, sweep.w, q);
}

std::vector<double> SomaticClustering::quantilesOf(const DataIndex& index, const std::vector<double>& w, int q) const
{
    const std::vector<const Datum*>& all = index.all;
    // The weights by fraction, equal fractions in data order; the fit sorts its data and their fractions once.
    std::vector<uint32_t> ownOrder;
    std::vector<double> ownFractions;
    const bool fitOrder = fitIndex && fitFractionOrder.size() == all.size() && fitSortedFractions.size() == all.size();
    if (!fitOrder)
        ownOrder = fractionOrder(index, &ownFractions);
    const std::vector<uint32_t>& order = fitOrder ? fitFractionOrder : ownOrder;
    const std::vector<double>& fractions = fitOrder ? fitSortedFractions : ownFractions;
    const size_t count = all.size();
    std::vector<double> sortedWeights(count);
    double total = 0;
    for (size_t j = 0; j < count; ++j) {
        sortedWeights[j] = w[order[j]];
        total += sortedWeights[j];
    }
    const double step = total / q;
    double threshold = step, cumulative = 0;
    std::vector<double> out;
    for (size_t j = 0; j < count; ++j) {
        cumulative += sortedWeights[j];
        if (cumulative > threshold) {
            const double af = fractions[j];
            if (out.empty() || std::fabs(af - out.back()) > 1e-10)
                out.push_back(af);
            while (cumulative > threshold)
                threshold += step;
        }
    }
    if (count > 0) {
        const double largest = fractions.back();
        if (out.empty() || std::fabs(largest - out.back()) > 1e-10)
            out.push_back(largest);
    }
    if (!out.empty() && out.back() >= 1)
        out.back() = 0.9999999999;
    return out;
}

std::vector<std::pair<double, double>> SomaticClustering::identify_peaks(const std::vector<double>& x,
                                                                         const std::vector<double>& y) const
{
    if (x.size() != y.size())
        throw RuntimeError("af_quantiles.size() == background_quantiles.size()");
    std::vector<std::pair<double, double>> peaks;
    const size_t m = x.size();
    if (m < 2)
        return peaks;
    double area = 0, height = 0, peak = 0;
    for (size_t i = 0; i < m; ++i) {
        if (i == 0) {
            area += x[0] * y[0] / 2;
            if (y[0] > height) {
                height = y[0];
                peak = x[0];
            }
            continue;
        }
        area += (x[i] - x[i - 1]) * (y[i] + y[i - 1]) / 2;
        if (y[i] > height) {
            peak = x[i];
            height = y[i];
        }
        bool end = i == m - 1;
        if (!end && y[i] <= y[i - 1])
            end = y[i + 1] > y[i] || (y[i] < y[i - 1] && y[i + 1] == y[i]);
        if (end) {
            peaks.emplace_back(peak, area);
            area = 0;
            peak = x[i];
            height = y[i];
        }
    }
    return peaks;
}

void SomaticClustering::initialFit()
{
    const std::shared_ptr<const DataIndex> index = dataIndex();
    const std::vector<const Datum*>& all = index->all;
    const DataIndex& counts = *index;
    // The data's order by fraction, which the quantiles read, is sorted on the pool beside the initial weights.
    std::vector<std::future<void>> sorting;
    if (fitIndex)
        sorting.push_back(thread_coop::submit(
            pool, [this, &counts]() { fitFractionOrder = fractionOrder(counts, &fitSortedFractions); }));
    const std::vector<double> w0 = weightsOf(counts);
    thread_coop::wait_all(pool, sorting);
    double total = 0;
    for (double w : w0)
        total += w;
    double best = -1e10;
    std::vector<double> lastQ, lastBinomial;  // the last round's quantiles and binomial probabilities
    for (int round = 0; round < peakRounds; ++round) {
        // The first round's weights are those just worked out (the model has not changed since).
        const std::vector<double> Q = round == 0 ? quantilesOf(counts, w0, quantileCount)
                                                 : alleleFractionQuantiles(quantileCount);
        if (Q.empty())
            break;  // every datum weighs 0: background only
        std::vector<double> saved;
        for (const Cluster& c : clusters)
            saved.push_back(c.logWeight);
        std::vector<double> B(Q.size(), 0.0);
        // The binomial log10 probability at each quantile, split as log10BinomialProbability does its sum: the
        // log10 of the fraction and of its complement per quantile once, the coefficient once per datum.
        std::vector<double> logQ(Q.size()), logRest(Q.size());
        for (size_t j = 0; j < Q.size(); ++j) {
            logQ[j] = std::log10(Q[j]);
            logRest[j] = logQ[j] > 0 ? 0.0 : std::log10(1.0 - std::pow(10.0, logQ[j]));
        }
        // Per pair: the background posterior, and the binomial probability at each quantile (it depends on the
        // counts alone; a quantile the last round had too takes its column as it stands). Then each quantile's sum
        // of weight x background posterior x (n + 1) x probability runs over the data in order, a few quantiles
        // side by side, whichever thread adds them up: both sweeps in one hand-out.
        const size_t K = clusters.size(), pairCount = counts.pairs.size(), QS = Q.size();
        std::vector<long> lastColumn(QS, -1);
        for (size_t j = 0; j < QS; ++j)
            for (size_t l = 0; l < lastQ.size(); ++l)
                if (lastQ[l] == Q[j]) {
                    lastColumn[j] = static_cast<long>(l);
                    break;
                }
        const size_t lastQS = lastQ.size();
        std::vector<double> background(pairCount), binomial(pairCount * QS);
        auto pairTerms = [&](size_t begin, size_t end) {
            std::vector<double> posterior(K);
            for (size_t p = begin; p < end; ++p) {
                const auto [k, n] = counts.pairs[p];
                pairPosterior(counts, p, nullptr, nullptr, posterior.data());
                background[p] = posterior[0];
                const double coefficient = log10BinomialCoefficient(n, k);
                double* row = &binomial[p * QS];
                const double* lastRow = lastBinomial.data() + p * lastQS;
                for (size_t j = 0; j < QS; ++j) {
                    if (lastColumn[j] >= 0) {
                        row[j] = lastRow[lastColumn[j]];
                        continue;
                    }
                    const double lp = logQ[j];
                    const double log10P = lp > 1e-18 ? std::numeric_limits<double>::quiet_NaN()
                                                     : coefficient + k * lp + (n - k) * logRest[j];
                    row[j] = std::pow(10.0, log10P);
                }
            }
        };
        constexpr size_t kSideBySide = 4;
        auto quantileSums = [&](size_t begin, size_t end) {
            for (size_t j0 = begin; j0 < end; j0 += kSideBySide) {
                const size_t width = std::min(kSideBySide, end - j0);
                double sums[kSideBySide] = {0, 0, 0, 0};
                for (size_t i = 0; i < all.size(); ++i) {
                    const uint32_t p = counts.of[i];
                    const double factor = w0[i] * background[p] * (counts.depths[i] + 1);
                    const double* b = &binomial[p * QS + j0];
                    for (size_t j = 0; j < width; ++j)
                        sums[j] += factor * b[j];
                }
                for (size_t j = 0; j < width; ++j)
                    B[j0 + j] = sums[j];
            }
        };
        forChunksThen(pool, pairCount, 64, pairTerms, QS, kSideBySide, quantileSums);
        lastQ = Q;
        lastBinomial.swap(binomial);
        const std::vector<std::pair<double, double>> peaks = identify_peaks(Q, B);
        if (peaks.empty())
            break;
        std::pair<double, double> P(0, 0);
        double areas = 0;
        for (const auto& p : peaks) {
            if (p.second > P.second)
                P = p;
            areas += p.second;
        }
        const size_t cut = std::min<size_t>(static_cast<size_t>(std::floor(quantileCount * minPeakQuantile)),
                                            Q.size() - 1);
        if (Q[cut] > P.first)
            break;
        const double w = std::min(P.second / areas, maxPeakWeight);
        clusters.push_back(Cluster::binomial(P.first, std::log(w) + clusters[0].logWeight));
        clusters[0].logWeight += std::log(1 + w);
        for (int it = 0; it < emIterations; ++it)
            refine(false);
        std::vector<double> likelihood(counts.pairs.size());
        forChunks(pool, counts.pairs.size(), 256, [&](size_t begin, size_t end) {
            for (size_t p = begin; p < end; ++p)
                likelihood[p] = logLikelihood(counts.pairs[p].first, counts.pairs[p].second);
        });
        double score = 0;
        for (size_t i = 0; i < all.size(); ++i)
            score += w0[i] * likelihood[counts.of[i]];
        score -= 2.0 * clusters.size() * std::log(total);
        if (best > score) {
            clusters.pop_back();
            for (size_t c = 0; c < clusters.size(); ++c)
                clusters[c].logWeight = saved[c];
            break;
        }
        best = score;
    }
    fitted = true;
}

void SomaticClustering::refine(bool updatePriors)
{
    std::vector<double> S(clusters.size(), 1.0);
    // The sweep's room is kept from refinement to refinement: it keeps its size (one more list per cluster).
    std::vector<std::vector<double>>& R = sweepRoom.shares;
    R.resize(clusters.size());
    double A = artifactCount;
    const std::shared_ptr<const DataIndex> index = dataIndex();
    const std::vector<const Datum*>& all = index->all;
    // The weights, the posteriors (which read the same clusters and share their gamma terms) and each datum's
    // share of each cluster, in one sweep over the pairs and one over the data; the sums below add the shares up
    // in data order.
    const DataIndex& pairs = *index;
    std::vector<double>& posteriors = sweepRoom.posteriors;
    const size_t K = clusters.size();
    std::vector<size_t> shaped;  // the beta-binomial clusters
    for (size_t c = 0; c < clusters.size(); ++c)
        if (clusters[c].kind == 0)
            shaped.push_back(c);
    const int* ks = pairs.altCounts.data();
    const int* ns = pairs.depths.data();
    const size_t count = all.size();
    // Each length's weighted count and each cluster's share, added up in data order; then the clusters' weights.
    std::vector<double> lengthCounts(pairs.lengths.size(), 0.0);
    auto addUp = [&](const std::vector<double>& weights) {
        for (size_t i = 0; i < all.size(); ++i) {
            lengthCounts[pairs.lengthOf[i]] += weights[i];
            for (size_t c = 0; c < K; ++c)
                S[c] += R[c][i];
        }
        double T = 0;
        for (double s : S)
            T += s;
        for (size_t c = 0; c < clusters.size(); ++c)
            clusters[c].logWeight = std::log(S[c] / T);
    };
    static TimerStats* shapeTimer = getTimer("learn_fit_shapes");
    if (pool && pool->thread_count() > 1 && shaped.size() == 2) {
        // The two shapes' chains start as soon as the pairs' terms are in: the data's weights are worked out in
        // chunks beside them, which the walks' first passes follow (the walk and the chunks handed out at once).
        // Beside the walks too, one task adds the shares up once every chunk has ended, learns the binomial means
        // (one sum each) and goes on to the binomial clusters' terms of the next weights sweep while the walks last
        // (only fit's own index has a lasting address). The pool's threads may all be reading pieces meanwhile.
        WeightsSweep sweep(*this, pairs, &posteriors, &R, sweepRoom.countTerms, sweepRoom.weights);
        forChunks(pool, pairs.pairs.size(), 256, [&sweep](size_t begin, size_t end) { sweep.pairTerms(begin, end); });
        const size_t threads = static_cast<size_t>(pool->thread_count());
        ChunkFeed feed(count, count < 2048 ? 1 : std::min(count / 1024, threads * 4),
                       [&sweep](size_t begin, size_t end) { sweep.datumWeights(begin, end); });
        ScopedTimer shapes(shapeTimer);
        std::vector<std::future<void>> besides;
        std::atomic<bool> walked{false};
        if (fitIndex)
            termsAhead.resize(clusters.size());
        besides.push_back(thread_coop::submit(pool, [this, ks, ns, count, &R, &walked, &pairs, &feed, &sweep,
                                                     &addUp]() {
            feed.waitAll();
            if (feed.firstFailure())
                return;
            addUp(sweep.w);
            for (size_t c = 0; c < clusters.size(); ++c)
                if (clusters[c].kind != 0)
                    clusters[c].learn(ks, ns, count, R[c]);
            if (fitIndex.get() != &pairs)
                return;
            for (size_t c = 0; c < clusters.size() && !walked.load(std::memory_order_relaxed); ++c)
                if (clusters[c].kind != 0)
                    computeTermsAhead(pairs, c);
        }));
        try {
            Cluster::learnBetaBinomialsShared(pool, ks, ns, count, &clusters[shaped[0]], R[shaped[0]],
                                              &clusters[shaped[1]], R[shaped[1]], &feed);
        } catch (...) {
            walked.store(true);
            feed.waitAll();
            thread_coop::wait_each(pool, besides);  // the task reads R, on this stack
            // A failed chunk fails the weights, which come before the walks.
            if (const std::exception_ptr failure = feed.firstFailure())
                std::rethrow_exception(failure);
            throw;
        }
        walked.store(true, std::memory_order_relaxed);
        thread_coop::wait_all(pool, besides);
    } else {
        WeightsSweep sweep(*this, pairs, &posteriors, &R, sweepRoom.countTerms, sweepRoom.weights);
        runSweep(sweep);
        addUp(sweep.w);
        // Each cluster learns from its own responsibilities alone: the clusters learn side by side, on the pool's
        // threads, or on one thread with the beta-binomial shapes stepping in pairs.
        ScopedTimer shapes(shapeTimer);
        if (pool && pool->thread_count() > 1) {
            forChunks(pool, clusters.size(), 1, [&](size_t begin, size_t end) {
                for (size_t c = begin; c < end; ++c)
                    clusters[c].learn(ks, ns, count, R[c]);
            });
        } else {
            size_t waiting = clusters.size();  // a beta-binomial cluster waiting for a partner
            for (size_t c = 0; c < clusters.size(); ++c) {
                if (clusters[c].kind != 0) {
                    clusters[c].learn(ks, ns, count, R[c]);
                } else if (waiting == clusters.size()) {
                    waiting = c;
                } else {
                    Cluster::learnBetaBinomials(ks, ns, count, &clusters[waiting], R[waiting], &clusters[c], R[c]);
                    waiting = clusters.size();
                }
            }
            if (waiting != clusters.size())
                clusters[waiting].learn(ks, ns, count, R[waiting]);
        }
    }
    A = pairs.artifactSum;
    std::map<int, double> counts;
    for (int L = -maxIndelLength; L <= maxIndelLength; ++L)
        counts[L] = 0;
    for (size_t j = 0; j < pairs.lengths.size(); ++j)
        counts[pairs.lengths[j]] += lengthCounts[j];
    if (updatePriors) {
        double N = 0;
        for (const auto& [L, n] : counts)
            N += n;
        logSomaticFraction = std::log((1 + N) / (N + A + 2));
        if (callableSites != 0)
            for (int L = -maxIndelLength; L <= maxIndelLength; ++L) {
                const double floor = L == 0 ? 1e-8 : 1e-9;
                // Capped at ln 1: more weighted calls than callable sites would give a prior above 1.
                logPriors[L] = std::min(0.0, std::log(std::max(floor, counts[L] / callableSites)));
            }
    }
}

void SomaticClustering::writeMetadata(FILE* file)
{
    for (int L = -maxIndelLength; L <= maxIndelLength; ++L) {
        const double p = logPriors[L];
        if (L < 0)
            fprintf(file, "#<METADATA>Ln prior of deletion of length %d=%.10g\n", L, p);
        else if (L == 0)
            fprintf(file, "#<METADATA>Ln prior of SNV=%.10g\n", p);
        else
            fprintf(file, "#<METADATA>Ln prior of insertion of length %d=%.10g\n", L, p);
    }
    for (size_t c = 0; c < clusters.size(); ++c) {
        const Cluster& cl = clusters[c];
        const double weight = std::exp(cl.logWeight);
        if (c == 0)
            fprintf(file, "#<METADATA>Background beta-binomial cluster=weight = %.4f, alpha = %.2f, beta = %.2f\n",
                    weight, cl.alpha, cl.beta);
        else if (c == 1)
            fprintf(file, "#<METADATA>High-AF beta-binomial cluster=weight = %.4f, alpha = %.2f, beta = %.2f\n",
                    weight, cl.alpha, cl.beta);
        else
            fprintf(file, "#<METADATA>Binomial cluster=weight = %.4f, mean = %.3f\n", weight, cl.mean);
    }
}

void SomaticClustering::writeData(const std::string& path) const
{
    FILE* f = OutputFiles::openOutput(path, "w");
    if (!f)
        throw RuntimeError(formatError("Failed to open file %s: %s\n", path.c_str(), strerror(errno)));
    fputs("contig,pos,tlod,artifact_prob,non_somatic_prob\n", f);
    for (const std::string& name : contigNames) {
        auto contig = data.find(name);
        if (contig == data.end())
            continue;
        for (const auto& [position, list] : contig->second)
            for (const Datum& d : list)
                fprintf(f, "%s,%u,%.10g,%g,%.10g\n", name.c_str(), static_cast<unsigned>(position), d.tumorLogOdds,
                        d.artifactProbability, d.nonSomaticProbability);
    }
    const bool bad = ferror(f) != 0;
    if (fclose(f) != 0 || bad) {
        OutputFiles::removeOutput(path);
        throw RuntimeError(formatError("Failed to close file %s: %s\n", path.c_str(), strerror(bad ? EIO : errno)));
    }
}
