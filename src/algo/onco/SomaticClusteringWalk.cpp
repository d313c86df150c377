// The clusters' shape learning: the beta-binomial gradient walks (the digamma series of a step, the steps prepared
// once per datum, the walks of two clusters side by side or on the pool) and the binomial mean. Kept apart from
// the rest of the fit so that the step loops are compiled on their own.
#include "algo/onco/SomaticClustering.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <boost/math/special_functions/digamma.hpp>

#include "base/CpuFeatures.h"
#include "base/FastLog.h"
#include "base/thread_coop.h"

namespace {

constexpr double kStepLn2 = 0x1.62e42fefa39efp-1;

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
    // X goes x + 1, x + 2 = X2, then X2 + 1, X2 + 2, ...: each one addition from X2 (the loop's end predicted, the
    // last X needs no chain of additions). Every argument is at least 0.5, so from X2 >= 2.5 on adding 1 crosses
    // at most two powers of two, and rounding at each of them (to a grid twice as coarse) gives the number that
    // rounding once gives.
    const double X1 = x + 1;
    if (!(X1 < kStepClimbEnd))
        return {X1, 1 / x, true};
    double p = X1 + x, q = x * X1;
    const double X2 = X1 + 1;
    double X = X2, step = 1;
    while (X < kStepClimbEnd) {
        p = p * X + q;
        q = q * X;
        X = X2 + step;
        step += 1;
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

// fastlog::reduce's e of x: the power of two of x's distance to the grid's start.
__attribute__((always_inline)) inline double stepExponent(double x)
{
    uint64_t ix;
    std::memcpy(&ix, &x, sizeof ix);
    return static_cast<double>(static_cast<int64_t>(ix - fastlog::gridStart) >> 52);
}

// The same rows by the top eight bits of a positive normal number's significand: the row fastlog::reduce finds
// for the number depends on those bits alone (the grid's start has no bits below them), found by a shift and a
// mask.
struct StepLogBytes {
    double invC[256], logC[256];
    constexpr StepLogBytes() : invC(), logC()
    {
        for (unsigned m = 0; m < 256; ++m) {
            const unsigned row = (((m - unsigned(fastlog::gridStart >> 44)) & 0xff) + 1) >> 1;
            invC[m] = kStepLogRows.invC[row];
            logC[m] = kStepLogRows.logC[row];
        }
    }
};
constexpr StepLogBytes kStepLogBytes;

// ln of both lanes of a step's quotients (positive normal numbers: every X is at least 8 and below 1e15 + n).
// fastlog's reduction and table, (z - c) / c in one product and its series to the fifth power, the parts summed
// without carried low words: within 1e-15 max(1, |ln x|) of the logarithm, on a shorter chain than fastlog::log.
// z and c are worked out on the lanes as integers, beside the table's rows, which the processor loads meanwhile.
__attribute__((always_inline)) inline Lanes stepLog(Lanes x)
{
    typedef uint64_t Bits __attribute__((vector_size(16)));
    const Bits grid = Bits{fastlog::gridStart, fastlog::gridStart};
    const Bits low = ((Bits)x - grid) & ((uint64_t(1) << 52) - 1);
    const Lanes z = (Lanes)(low + grid);
    const Lanes c = (Lanes)(((low + (uint64_t(1) << 44)) & ~((uint64_t(1) << 45) - 1)) + grid);
    uint64_t i0, i1;
    const double x0 = x[0], x1 = x[1];
    std::memcpy(&i0, &x0, sizeof i0);
    std::memcpy(&i1, &x1, sizeof i1);
    const unsigned m0 = (i0 >> 44) & 0xff, m1 = (i1 >> 44) & 0xff;
    const Lanes r = (z - c) * Lanes{kStepLogBytes.invC[m0], kStepLogBytes.invC[m1]};
    const Lanes rr = r * r;
    const Lanes series = rr * ((-0.5 + r * (1.0 / 3)) + rr * (-0.25 + r * 0.2));
    const Lanes e = Lanes{stepExponent(x0), stepExponent(x1)};
    return (e * kStepLn2 + Lanes{kStepLogBytes.logC[m0], kStepLogBytes.logC[m1]}) + (r + series);
}

// digammaParts of x and y: {X, rest} of each.
inline void digammaPartsOfPair(double x, double y, DigammaParts& dx, DigammaParts& dy)
{
    const Climb cx = climb(x), cy = climb(y);
    const Lanes rest = seriesRest(Lanes{cx.X, cy.X});
    dx = {cx.X, cx.climbed ? rest[0] - cx.fraction : rest[0]};
    dy = {cy.X, cy.climbed ? rest[1] - cy.fraction : rest[1]};
}

// The series of a step's six arguments on eight lanes (two of them padding), which AVX-512 takes as one vector and
// narrower instruction sets as several. Each lane does the scalar operations.
typedef double Oct __attribute__((vector_size(64)));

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
    // series: the processor takes up the chain's operations first. The six arguments' series as one.
    const Climb ca = climb(alpha), cb = climb(beta), cka = climb(d.k + alpha), ckb = climb(d.rest + beta);
    const Climb cnab = climb(d.n + alpha + beta), cab = climb(alpha + beta);
    const Lanes quotient = Lanes{cka.X * cab.X, ckb.X * cab.X} / Lanes{ca.X * cnab.X, cb.X * cnab.X};
    const Lanes logs = stepLog(quotient);
    Oct series;
    stepSeries<Oct>(Oct{ca.X, cb.X, cka.X, ckb.X, cnab.X, cab.X, kStepClimbEnd, kStepClimbEnd}, series);
    auto restOf = [](const Climb& c, double series) { return c.climbed ? series - c.fraction : series; };
    const double aRest = restOf(ca, series[0]), bRest = restOf(cb, series[1]), kaRest = restOf(cka, series[2]);
    const double kbRest = restOf(ckb, series[3]), nabRest = restOf(cnab, series[4]), abRest = restOf(cab, series[5]);
    const double dAlpha = logs[0] + (kaRest - aRest - nabRest + abRest);
    const double dBeta = logs[1] + (kbRest - bRest - nabRest + abRest);
    // The floors as std::max(1.0, a) and std::max(0.5, b) have them, by tests the processor predicts (a floor
    // seldom applies): the next step starts without waiting for a comparison.
    double a = alpha + d.rate * dAlpha, b = beta + d.rate * dBeta;
    if (__builtin_expect(!(1.0 < a), 0)) {
        __asm__ volatile("");  // kept a branch: not a maximum on the chain
        a = 1.0;
    }
    if (__builtin_expect(!(0.5 < b), 0)) {
        __asm__ volatile("");
        b = 0.5;
    }
    alpha = a;
    beta = b;
}

// One pass of a walk, and one of two walks datum by datum (their steps do not depend on each other, so the
// processor overlaps them), on the shapes in place. A failing step leaves the shapes where it stopped. Built three
// times: for the baseline instruction set, for AVX and for AVX-512 (the same operations, with fewer instructions
// and, on AVX-512, the series in one vector and the constants in registers), chosen at run time.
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

#define WIDEST_STEPS "avx512f,avx512vl,avx512dq"

__attribute__((target(WIDEST_STEPS))) void avx512Pass(double& alpha, double& beta, const WalkData& w,
                                                      size_t count)
{
    passBody(alpha, beta, w, count);
}

__attribute__((target(WIDEST_STEPS))) void avx512PairPass(double& alpha, double& beta, const WalkData& w,
                                                          double& alpha2, double& beta2, const WalkData& w2,
                                                          size_t count)
{
    pairPassBody(alpha, beta, w, alpha2, beta2, w2, count);
}

#undef WIDEST_STEPS

enum StepWidth { kBaseSteps, kAvxSteps, kAvx512Steps };

// The widest instruction set of the steps the processor has, up to the one given.
int widestSteps(int upTo = kAvx512Steps)
{
    if (upTo >= kAvx512Steps && cpuHasAvx512fVlDq())
        return kAvx512Steps;
    return upTo >= kAvxSteps && cpuHasAvx() ? kAvxSteps : kBaseSteps;
}

std::atomic<int> stepsOn{widestSteps()};

void runPass(double& alpha, double& beta, const WalkData& w, size_t count)
{
    switch (stepsOn.load(std::memory_order_relaxed)) {
    case kAvx512Steps:
        avx512Pass(alpha, beta, w, count);
        break;
    case kAvxSteps:
        avxPass(alpha, beta, w, count);
        break;
    default:
        basePass(alpha, beta, w, count);
    }
}

void runPairPass(double& alpha, double& beta, const WalkData& w, double& alpha2, double& beta2,
                 const WalkData& w2, size_t count)
{
    switch (stepsOn.load(std::memory_order_relaxed)) {
    case kAvx512Steps:
        avx512PairPass(alpha, beta, w, alpha2, beta2, w2, count);
        break;
    case kAvxSteps:
        avxPairPass(alpha, beta, w, alpha2, beta2, w2, count);
        break;
    default:
        basePairPass(alpha, beta, w, alpha2, beta2, w2, count);
    }
}

} // namespace

bool SomaticClustering::Cluster::wideSteps(bool on)
{
    return stepSet(on ? kAvx512Steps : kBaseSteps) != kBaseSteps;
}

int SomaticClustering::Cluster::stepSet(int set)
{
    return stepsOn.exchange(widestSteps(set));
}

namespace {

// A wait for another thread's job of a feed, which ends within a fraction of a millisecond: spun on the
// processor (a yield may hand the processor over for much longer), then yielded after a while.
inline void relax(unsigned& spins)
{
#if defined(__x86_64__) || defined(__i386__)
    if (++spins < 8192) {
        __builtin_ia32_pause();
        return;
    }
#endif
    std::this_thread::yield();
}

} // namespace

SomaticClustering::ChunkFeed::ChunkFeed(size_t count_, size_t chunks_, std::function<void(size_t, size_t)> body_)
    : count(count_), chunks(std::max<size_t>(1, chunks_)), body(std::move(body_)),
      ended(new std::atomic<bool>[chunks]), failures(chunks)
{
    for (size_t c = 0; c < chunks; ++c)
        ended[c].store(false, std::memory_order_relaxed);
}

SomaticClustering::ChunkFeed::ChunkFeed(std::vector<size_t> ends_, std::function<void(size_t, size_t)> body_,
                                        std::vector<size_t> leadEnds_, std::function<void(size_t)> lead_)
    : count(ends_.empty() ? 0 : ends_.back()), chunks(std::max<size_t>(1, ends_.size())), body(std::move(body_)),
      ends(std::move(ends_)), leadEnds(std::move(leadEnds_)), lead(std::move(lead_)),
      ended(new std::atomic<bool>[chunks]), failures(chunks)
{
    if (ends.empty())
        ends.push_back(0);
    leadEnds.resize(chunks, leadEnds.empty() ? 0 : leadEnds.back());
    const size_t leads = leadEnds.back();
    leadEnded.reset(new std::atomic<bool>[std::max<size_t>(1, leads)]);
    leadFailures.resize(leads);
    for (size_t c = 0; c < chunks; ++c)
        ended[c].store(false, std::memory_order_relaxed);
    for (size_t j = 0; j < leads; ++j)
        leadEnded[j].store(false, std::memory_order_relaxed);
}

void SomaticClustering::ChunkFeed::runChunk(size_t c)
{
    // Every lead job before this chunk has been taken up (they come first): those still running end soon.
    const size_t to = leadEnds.empty() ? 0 : leadEnds[c], from = c && to ? leadEnds[c - 1] : 0;
    unsigned spins = 0;
    for (size_t j = 0; j < to; ++j)
        while (!leadEnded[j].load(std::memory_order_acquire))
            relax(spins);
    for (size_t j = from; j < to && !failures[c]; ++j)
        failures[c] = leadFailures[j];
    if (!failures[c]) {
        try {
            body(begin(c), begin(c + 1));
        } catch (...) {
            failures[c] = std::current_exception();
        }
    }
    ended[c].store(true, std::memory_order_release);
}

bool SomaticClustering::ChunkFeed::takeOne()
{
    const size_t job = next.fetch_add(1);
    if (leadEnds.empty()) {
        if (job >= chunks)
            return false;
        runChunk(job);
        return true;
    }
    if (job >= chunks + leadEnds.back())
        return false;
    // The chunk whose job this is or whose leads it is among: the first c with job <= jobOf(c).
    size_t lo = 0, hi = chunks - 1;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (jobOf(mid) < job)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (job == jobOf(lo)) {
        runChunk(lo);
        return true;
    }
    const size_t j = job - lo;
    try {
        lead(j);
    } catch (...) {
        leadFailures[j] = std::current_exception();
    }
    leadEnded[j].store(true, std::memory_order_release);
    return true;
}

void SomaticClustering::ChunkFeed::waitFor(size_t c)
{
    // Only the jobs up to chunk c's are taken up here: a later one would hold the reader past the chunk's end.
    const size_t job = jobOf(c);
    unsigned spins = 0;
    while (!ended[c].load(std::memory_order_acquire))
        if (next.load(std::memory_order_relaxed) > job || !takeOne())
            relax(spins);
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
        runPass(alpha, beta, w, n);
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
        runPairPass(x.alpha, x.beta, w, y.alpha, y.beta, w2, x.count);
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
            // The second walk's passes are read only while the caller holds it: a pool thread may be stepping it.
            if (x.passesLeft < passes && !poolWaits.load() && take(kStepping)) {
                const bool paired = y.passesLeft > 0;
                if (paired)
                    ShapeWalk::pairPass(x, y);
                holder.store(kOffered);
                if (!paired)
                    x.pass();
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

