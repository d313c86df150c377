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

#include "algo/onco/TNFilter.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "base/MathUtil.h"
#include "base/OutputFiles.h"
#include "base/thread_coop.h"
#include "readdata/genome/Contig.h"

namespace {

constexpr double kLog10E = 0.4342944819032518;
constexpr double kLn3 = 1.0986122886681098;

double lnNorm(double a, double b)
{
    return lnGamma(a + b) - lnGamma(a) - lnGamma(b);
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
    for (const double* p = begin; p != end; ++p) {
        const double x = *p - maxValue;
        // From a sum of 1 on, a term below 10^-16 is less than half a unit in the sum's last place: adding it
        // leaves the sum as it is, so its power is not worked out.
        if (sum >= 1 && x < -16)
            continue;
        sum += exp10OrOne(x);
    }
    // log10(1) is 0: a sum of the largest term alone takes no call.
    return maxValue + (sum == 1 ? 0.0 : std::log10(sum));
}

// normalizeFromLog10(begin, end, false, false): the same operations in the same order. Returns the log10 of the
// sum of the powers (sumLog10 of the values as they were).
double normalizeLog10(double* begin, double* end)
{
    if (begin == end)
        return -std::numeric_limits<double>::infinity();
    const double s = sumLog10(begin, end);
    for (double* p = begin; p != end; ++p)
        *p = exp10OrOne(*p - s);
    return s;
}

// posteriorErrorProbability with log10(1 - e^logPrior), which depends on the prior alone, given: the error
// term of the normalised pair, the other term not worked out.
double posteriorLog10(double logLikelihood, double logPrior, double log10NotPrior)
{
    const double v[2] = {(logLikelihood + logPrior) * kLog10E, log10NotPrior};
    return v[1] - sumLog10(v, v + 2);
}

double posteriorFromLog10(double logLikelihood, double logPrior, double log10NotPrior)
{
    return exp10OrOne(posteriorLog10(logLikelihood, logPrior, log10NotPrior));
}

// 1 - posteriorFromLog10(...). Its power 10^x is at most 2^-54 for x below -16.5, and 1 less such a value is 1:
// the power is then not worked out.
double notPosteriorFromLog10(double logLikelihood, double logPrior, double log10NotPrior)
{
    const double x = posteriorLog10(logLikelihood, logPrior, log10NotPrior);
    return x < -16.5 ? 1.0 : 1 - exp10OrOne(x);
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
            folded.unused = true;
        }
    }
}

void SomaticClustering::merge(const SomaticClustering& other)
{
    foldIndex(other);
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
        double v = choose + lnGamma(k + cl.alpha) + lnGamma(n - k + cl.beta) -
                   lnGamma(n + cl.alpha + cl.beta) + cl.logNorm + cl.logWeight;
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
        const double la = lnGamma(a), lb = lnGamma(b);
        out[c] = (cl.currentLogNorm() - (lnGamma(a + b) - la - lb)) - flat;
        if (gammaAlt) {
            gammaAlt[c] = la;
            gammaRef[c] = lb;
        }
    }
}

double SomaticClustering::pairPosterior(const DataIndex& index, size_t p, const double* gammaAlt,
                                        const double* gammaRef, double* out) const
{
    // clusterLogLikelihoods(k, n, true, true): the same operations in the same order.
    const auto [k, n] = index.pairs[p];
    const double choose = index.logChooses[p];
    for (size_t c = 0; c < clusters.size(); ++c) {
        const Cluster& cl = clusters[c];
        const double la = gammaAlt ? gammaAlt[c] : lnGamma(k + cl.alpha);
        const double lb = gammaRef ? gammaRef[c] : lnGamma(n - k + cl.beta);
        out[c] = (choose + la + lb - lnGamma(n + cl.alpha + cl.beta) + cl.logNorm + cl.logWeight) * kLog10E;
    }
    return normalizeLog10(out, out + clusters.size());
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
    // Each contig's positions in ranges of about kRangePositions, cut at positions spread evenly between its first
    // and its last: the ranges are walked side by side on the pool (the walk waits for memory at every node), each
    // into a list of its own, and the lists joined in order.
    constexpr size_t kRangePositions = 2048;
    typedef std::map<unsigned long, std::vector<Datum>>::const_iterator Position;
    struct Range {
        Position begin, end;
        std::vector<const Datum*> data;
    };
    std::vector<Range> ranges;
    for (const std::string& name : contigNames) {
        auto contig = data.find(name);
        if (contig == data.end() || contig->second.empty())
            continue;
        const std::map<unsigned long, std::vector<Datum>>& positions = contig->second;
        const size_t parts = std::max<size_t>(1, positions.size() / kRangePositions);
        const unsigned long first = positions.begin()->first, span = positions.rbegin()->first - first;
        Position from = positions.begin();
        for (size_t s = 1; s <= parts; ++s) {
            const Position to = s == parts ? positions.end() : positions.lower_bound(first + span / parts * s);
            ranges.push_back({from, to, {}});
            from = to;
        }
    }
    forChunks(pool, ranges.size(), 1, [&ranges](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r)
            for (Position it = ranges[r].begin; it != ranges[r].end; ++it)
                for (const Datum& d : it->second)
                    ranges[r].data.push_back(&d);
    });
    size_t count = 0;
    for (const Range& r : ranges)
        count += r.data.size();
    std::vector<const Datum*> all;
    all.reserve(count);
    for (const Range& r : ranges)
        all.insert(all.end(), r.data.begin(), r.data.end());
    return all;
}

// Numbers the pairs and the lengths of an index's data in order of first appearance. Most data's counts and
// length differences are small: their pairs are found in a triangle by (alt count, depth) and their lengths in a
// table, the others in maps.
struct SomaticClustering::IndexLookup {
    static constexpr int kTriangleDepth = 512, kShortLength = 64;
    static constexpr uint32_t kUnseen = ~uint32_t(0);
    std::vector<uint32_t> triangle;
    std::unordered_map<uint64_t, uint32_t> pairIndex;
    uint32_t shortLengths[2 * kShortLength + 1];
    std::unordered_map<int, uint32_t> lengthIndex;

    IndexLookup() : triangle(size_t(kTriangleDepth) * (kTriangleDepth + 1) / 2, kUnseen)
    {
        std::fill(std::begin(shortLengths), std::end(shortLengths), kUnseen);
    }

    // The pair and the length of data [from, count) of out, whose counts and length differences are in; the
    // pairs' terms of their counts alone are worked out in chunks on the pool from the first new pair on.
    void index(DataIndex& out, const int* lengthDiffs, size_t from, thread_coop* pool)
    {
        const size_t count = out.size(), firstNew = out.pairs.size();
        for (size_t i = from; i < count; ++i) {
            const int k = out.altCounts[i], n = out.depths[i];
            const uint32_t next = static_cast<uint32_t>(out.pairs.size());
            uint32_t pair;
            if (0 <= k && k <= n && n < kTriangleDepth) {
                uint32_t& slot = triangle[size_t(n) * (n + 1) / 2 + size_t(k)];
                if (slot == kUnseen)
                    slot = next;
                pair = slot;
            } else {
                pair = pairIndex.emplace((uint64_t(uint32_t(k)) << 32) | uint32_t(n), next).first->second;
            }
            if (pair == next)
                out.pairs.emplace_back(k, n);
            out.of.push_back(pair);
            const int L = lengthDiffs[i - from];
            const uint32_t nextLength = static_cast<uint32_t>(out.lengths.size());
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
                out.lengths.push_back(L);
            out.lengthOf.push_back(length);
        }
        out.flatTerms.resize(out.pairs.size());
        out.logChooses.resize(out.pairs.size());
        forChunks(pool, out.pairs.size() - firstNew, 256, [&out, firstNew](size_t begin, size_t end) {
            for (size_t p = firstNew + begin; p < firstNew + end; ++p) {
                const auto [k, n] = out.pairs[p];
                out.flatTerms[p] = flatTermOf(k, n);
                out.logChooses[p] = lnChoose(n, k);
            }
        });
    }
};

std::shared_ptr<const SomaticClustering::DataIndex> SomaticClustering::dataIndex() const
{
    if (fitIndex)
        return fitIndex;
    auto out = std::make_shared<DataIndex>();
    const std::vector<const Datum*> all = dataInOrder();
    const size_t count = all.size();
    // Each datum's values into arrays, in chunks on the pool (every datum is read once, from memory, here); the
    // pairs, the lengths and the artifacts' sum then follow from the arrays in data order.
    out->altCounts.resize(count);
    out->depths.resize(count);
    out->logOdds.resize(count);
    out->keeps.resize(count);
    std::vector<int> lengthDiffs(count);
    std::vector<double> artifactProbabilities(count);
    forChunks(pool, count, 2048, [&all, &out, &lengthDiffs, &artifactProbabilities](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const Datum& d = *all[i];
            out->altCounts[i] = d.altCount;
            out->depths[i] = d.depth;
            out->logOdds[i] = d.tumorLogOdds;
            out->keeps[i] = (1 - d.artifactProbability) * (1 - d.nonSomaticProbability);
            lengthDiffs[i] = d.lengthDiff;
            artifactProbabilities[i] = d.artifactProbability;
        }
    });
    out->of.reserve(count);
    out->pairs.reserve(std::min<size_t>(count, 1 << 14));
    out->lengthOf.reserve(count);
    IndexLookup().index(*out, lengthDiffs.data(), 0, pool);
    double artifacts = artifactCount;
    for (double p : artifactProbabilities)
        artifacts += p;
    out->artifactSum = artifacts;
    return out;
}

struct SomaticClustering::FoldedIndex {
    std::shared_ptr<DataIndex> index = std::make_shared<DataIndex>();
    IndexLookup lookup;
    std::vector<double> artifactProbabilities;  // per datum
    std::vector<std::string> contigs;  // in the order their data came, each once
    unsigned long last = 0;            // the last datum's position
    bool inOrder = true;  // each contig's data came in one run, positions ascending
    std::vector<int> lengthDiffs;  // room for a piece's
};

SomaticClustering::FoldedIndexRoom::FoldedIndexRoom() = default;

SomaticClustering::FoldedIndexRoom::FoldedIndexRoom(const FoldedIndexRoom& other)
    : index(other.index ? std::make_unique<FoldedIndex>(*other.index) : nullptr), unused(other.unused)
{
    // The copy has an index of its own.
    if (index)
        index->index = std::make_shared<DataIndex>(*index->index);
}

SomaticClustering::FoldedIndexRoom& SomaticClustering::FoldedIndexRoom::operator=(const FoldedIndexRoom& other)
{
    if (this != &other) {
        FoldedIndexRoom copy(other);
        index = std::move(copy.index);
        unused = copy.unused;
    }
    return *this;
}

SomaticClustering::FoldedIndexRoom::~FoldedIndexRoom() = default;

void SomaticClustering::foldIndex(const SomaticClustering& other)
{
    if (other.data.empty() || folded.unused)
        return;
    if (!folded.index)
        folded.index = std::make_unique<FoldedIndex>();
    FoldedIndex& f = *folded.index;
    if (!f.inOrder)
        return;
    DataIndex& out = *f.index;
    const size_t from = out.size();
    f.lengthDiffs.clear();
    for (const auto& [contig, positions] : other.data) {
        if (positions.empty())
            continue;
        // A contig met again is found out by takeFoldedIndex (its contigs are then out of order).
        if (f.contigs.empty() || f.contigs.back() != contig) {
            f.contigs.push_back(contig);
        } else if (positions.begin()->first < f.last) {
            f.inOrder = false;
            return;
        }
        f.last = positions.rbegin()->first;
        for (const auto& [position, list] : positions)
            for (const Datum& d : list) {
                out.altCounts.push_back(d.altCount);
                out.depths.push_back(d.depth);
                out.logOdds.push_back(d.tumorLogOdds);
                out.keeps.push_back((1 - d.artifactProbability) * (1 - d.nonSomaticProbability));
                f.lengthDiffs.push_back(d.lengthDiff);
                f.artifactProbabilities.push_back(d.artifactProbability);
            }
    }
    f.lookup.index(out, f.lengthDiffs.data(), from, nullptr);
}

std::shared_ptr<const SomaticClustering::DataIndex> SomaticClustering::takeFoldedIndex()
{
    if (!folded.index || !folded.index->inOrder || folded.unused)
        return nullptr;
    FoldedIndex& f = *folded.index;
    // The contigs came in the data order: each is in contigNames, after the one before it.
    std::unordered_map<std::string, size_t> rank;
    for (size_t c = 0; c < contigNames.size(); ++c)
        if (!rank.emplace(contigNames[c], c).second)
            return nullptr;
    size_t next = 0;
    for (const std::string& contig : f.contigs) {
        const auto it = rank.find(contig);
        if (it == rank.end() || it->second < next)
            return nullptr;
        next = it->second + 1;
    }
    double artifacts = artifactCount;
    for (double p : f.artifactProbabilities)
        artifacts += p;
    f.index->artifactSum = artifacts;
    std::shared_ptr<const DataIndex> out = std::move(f.index);
    folded.index.reset();
    return out;
}

// weightsOf's state: the priors of each length, the terms of each pair and the weights, worked out in two sweeps
// (the pairs', then the data's) that may each run in chunks on any threads.
// The terms and weights go to the room given (a fit gives the same room to every sweep: it keeps its size).
struct SomaticClustering::WeightsSweep {
    WeightsSweep(SomaticClustering& model, const DataIndex& index, std::vector<double>* posteriors,
                 std::vector<std::vector<double>>* shares, std::vector<double>& countTerms,
                 std::vector<double>& weights, std::vector<double>* logSums = nullptr);
    void pairTerms(size_t begin, size_t end);
    void datumWeights(size_t begin, size_t end);

    const SomaticClustering& model;
    const DataIndex& counts;
    std::vector<double>* posteriors;
    std::vector<std::vector<double>>* shares;
    std::vector<double>* logSums;  // with posteriors, per pair the log10 sum the posteriors are normalised by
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
                                              std::vector<double>& countTerms_, std::vector<double>& weights,
                                              std::vector<double>* logSums_)
    : model(m), counts(index), posteriors(posteriors_), shares(shares_), logSums(posteriors_ ? logSums_ : nullptr),
      K(m.clusters.size()), countTerms(countTerms_), w(weights)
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
    if (logSums)
        logSums->resize(counts.pairs.size());
    // The binomial clusters' terms worked out beside the last shape walks are read as they are.
    ahead.assign(K, nullptr);
    for (size_t c = 0; c < K && c < m.termsAhead.size(); ++c)
        if (m.termsAhead[c].holdsFor(counts, m.clusters[c])) {
            ahead[c] = &m.termsAhead[c];
            anyAhead = true;
        }
    w.resize(index.size());
    if (shares)
        for (std::vector<double>& r : *shares)
            r.resize(index.size());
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
            if (posteriors) {
                const double s = model.pairPosterior(counts, p, gammas.data(), gammas.data() + K, &(*posteriors)[p * K]);
                if (logSums)
                    (*logSums)[p] = s;
            }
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
            const double la = lnGamma(a), lb = lnGamma(b);
            terms[c] = (cl.currentLogNorm() - (lnGamma(a + b) - la - lb)) - counts.flatTerms[p];
            if (out)
                out[c] = (counts.logChooses[p] + la + lb - lnGamma(n + cl.alpha + cl.beta) + cl.logNorm +
                          cl.logWeight) *
                         kLog10E;
        }
        if (out) {
            const double s = normalizeLog10(out, out + K);
            if (logSums)
                (*logSums)[p] = s;
        }
    }
}

void SomaticClustering::WeightsSweep::datumWeights(size_t begin, size_t end)
{
    const std::vector<Cluster>& clusters = model.clusters;
    std::vector<double> t(K);
    for (size_t i = begin; i < end; ++i) {
        const double* v = &countTerms[counts.of[i] * K];
        const double logOdds = counts.logOdds[i];
        for (size_t c = 0; c < K; ++c)
            t[c] = (v[c] + logOdds + clusters[c].logWeight) * kLog10E;
        const double L = sumLog10(t.data(), t.data() + K) / kLog10E;
        const uint32_t length = counts.lengthOf[i];
        // weightOf's product, its first factor read from the index.
        w[i] = counts.keeps[i] * notPosteriorFromLog10(L, priors[length], notPriors[length]);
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
        sweep.counts.size(), 1024, [&sweep](size_t begin, size_t end) { sweep.datumWeights(begin, end); });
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
        const double la = lnGamma(a), lb = lnGamma(b);
        t.countTerms[p] = (currentNorm - (lnGamma(a + b) - la - lb)) - of.flatTerms[p];
        t.posteriorTerms[p] =
            (of.logChooses[p] + la + lb - lnGamma(n + cl.alpha + cl.beta) + cl.logNorm + cl.logWeight) * kLog10E;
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
    // The data do not change while the model is fitted: their order and count pairs are made once (as the data
    // were merged, when they came in order).
    fitIndex = takeFoldedIndex();
    if (!fitIndex)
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
    folded = FoldedIndexRoom();
    thread_coop::submit(pool, [spent]() mutable { spent.reset(); });
    pool = nullptr;
}

std::vector<uint32_t> SomaticClustering::fractionOrder(const DataIndex& index, std::vector<double>* sorted)
{
    // A datum's fraction is its pair's: the pairs are sorted by fraction and ranked (equal fractions, such as 1 of
    // 2 and 2 of 4, share a rank), then the data are counted out by rank in data order, which keeps equal
    // fractions in data order as a stable sort does.
    const size_t pairCount = index.pairs.size(), count = index.of.size();
    std::vector<double> pairFractions(pairCount);
    for (size_t p = 0; p < pairCount; ++p) {
        const auto [k, n] = index.pairs[p];
        pairFractions[p] = n > 0 ? double(k) / n : 0.0;
    }
    std::vector<uint32_t> byFraction(pairCount);
    for (size_t p = 0; p < pairCount; ++p)
        byFraction[p] = static_cast<uint32_t>(p);
    std::sort(byFraction.begin(), byFraction.end(),
              [&pairFractions](uint32_t a, uint32_t b) { return pairFractions[a] < pairFractions[b]; });
    std::vector<uint32_t> rank(pairCount);
    std::vector<double> rankFractions;
    for (size_t j = 0; j < pairCount; ++j) {
        const double f = pairFractions[byFraction[j]];
        if (rankFractions.empty() || f != rankFractions.back())
            rankFractions.push_back(f);
        rank[byFraction[j]] = static_cast<uint32_t>(rankFractions.size() - 1);
    }
    std::vector<size_t> next(rankFractions.size() + 1, 0);
    for (size_t i = 0; i < count; ++i)
        ++next[rank[index.of[i]] + 1];
    for (size_t r = 1; r < next.size(); ++r)
        next[r] += next[r - 1];
    std::vector<uint32_t> order(count);
    for (size_t i = 0; i < count; ++i)
        order[next[rank[index.of[i]]]++] = static_cast<uint32_t>(i);
    if (sorted) {
        sorted->resize(count);
        for (size_t j = 0; j < count; ++j)
            (*sorted)[j] = rankFractions[rank[index.of[order[j]]]];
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
    // The weights by fraction, equal fractions in data order; the fit sorts its data and their fractions once.
    std::vector<uint32_t> ownOrder;
    std::vector<double> ownFractions;
    const bool fitOrder = fitIndex && fitFractionOrder.size() == index.size() &&
                          fitSortedFractions.size() == index.size();
    if (!fitOrder)
        ownOrder = fractionOrder(index, &ownFractions);
    const std::vector<uint32_t>& order = fitOrder ? fitFractionOrder : ownOrder;
    const std::vector<double>& fractions = fitOrder ? fitSortedFractions : ownFractions;
    const size_t count = index.size();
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

std::vector<double> SomaticClustering::quantileMasses(const DataIndex& counts, const std::vector<double>& w0,
                                                      const std::vector<double>& posteriors,
                                                      const std::vector<double>& Q, std::vector<double>& lastQ,
                                                      std::vector<double>& lastBinomial,
                                                      std::vector<double>& spare) const
{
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
    // Every value of this round's table is written below: it takes the spare room as it stands (a round of as
    // many quantiles as the one before takes it without filling it).
    std::vector<double> background(pairCount), binomial;
    binomial.swap(spare);
    binomial.resize(pairCount * QS);
    auto pairTerms = [&](size_t begin, size_t end) {
        for (size_t p = begin; p < end; ++p) {
            const auto [k, n] = counts.pairs[p];
            background[p] = posteriors[p * K];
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
            for (size_t i = 0; i < counts.size(); ++i) {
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
    spare.swap(binomial);
    return B;
}

double SomaticClustering::fitScore(const DataIndex& counts, const std::vector<double>& w0,
                                  const std::vector<double>& logSums, double total) const
{
    // logLikelihood of each pair: the log10 sum of its cluster terms (the one its posteriors were normalised by).
    std::vector<double> likelihood(counts.pairs.size());
    for (size_t p = 0; p < likelihood.size(); ++p)
        likelihood[p] = logSums[p] / kLog10E;
    double score = 0;
    for (size_t i = 0; i < counts.size(); ++i)
        score += w0[i] * likelihood[counts.of[i]];
    score -= 2.0 * clusters.size() * std::log(total);
    return score;
}

void SomaticClustering::initialFit()
{
    const std::shared_ptr<const DataIndex> index = dataIndex();
    const DataIndex& counts = *index;
    // The data's order by fraction, which the quantiles read, is sorted on the pool beside the initial weights.
    std::vector<std::future<void>> sorting;
    if (fitIndex)
        sorting.push_back(thread_coop::submit(
            pool, [this, &counts]() { fitFractionOrder = fractionOrder(counts, &fitSortedFractions); }));
    // Each round reads the model's weights of the data and its posteriors of the pairs (the first round those of
    // the initial weights w0); after the round's refinements one sweep of the pairs gives the refined model's
    // posteriors and their log sums, which give the round's score, and once the round is kept the data's weights.
    std::vector<double> w0, weights, posteriors, logSums, terms;
    {
        WeightsSweep sweep(*this, counts, &posteriors, nullptr, terms, w0, &logSums);
        runSweep(sweep);
    }
    thread_coop::wait_all(pool, sorting);
    double total = 0;
    for (double w : w0)
        total += w;
    double best = -1e10;
    std::vector<double> lastQ, lastBinomial;  // the last round's quantiles and binomial probabilities
    std::vector<double> spareBinomial;        // the room of the round before it
    const std::vector<double>* current = &w0;  // the weights of the model as the round begins
    for (int round = 0; round < peakRounds; ++round) {
        const std::vector<double> Q = quantilesOf(counts, *current, quantileCount);
        if (Q.empty())
            break;  // every datum weighs 0: background only
        std::vector<double> saved;
        for (const Cluster& c : clusters)
            saved.push_back(c.logWeight);
        const std::vector<double> B = quantileMasses(counts, w0, posteriors, Q, lastQ, lastBinomial, spareBinomial);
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
        WeightsSweep sweep(*this, counts, &posteriors, nullptr, terms, weights, &logSums);
        forChunks(pool, counts.pairs.size(), 256, [&sweep](size_t begin, size_t end) { sweep.pairTerms(begin, end); });
        const double score = fitScore(counts, w0, logSums, total);
        if (best > score) {
            clusters.pop_back();
            for (size_t c = 0; c < clusters.size(); ++c)
                clusters[c].logWeight = saved[c];
            break;
        }
        best = score;
        if (round + 1 < peakRounds)
            forChunks(pool, counts.size(), 1024,
                      [&sweep](size_t begin, size_t end) { sweep.datumWeights(begin, end); });
        current = &weights;
    }
    fitted = true;
}

void SomaticClustering::refine(bool updatePriors)
{
    // The sweep's room is kept from refinement to refinement: it keeps its size (one more list per cluster).
    sweepRoom.shares.resize(clusters.size());
    const std::shared_ptr<const DataIndex> index = dataIndex();
    const DataIndex& pairs = *index;
    std::vector<size_t> shaped;  // the beta-binomial clusters
    for (size_t c = 0; c < clusters.size(); ++c)
        if (clusters[c].kind == 0)
            shaped.push_back(c);
    // The weights, the posteriors (which read the same clusters and share their gamma terms) and each datum's
    // share of each cluster, in one sweep over the pairs and one over the data; the sums add the shares up in data
    // order.
    std::vector<double> lengthCounts(pairs.lengths.size(), 0.0);
    if (pool && pool->thread_count() > 1 && shaped.size() == 2)
        learnBesideWeights(pairs, shaped[0], shaped[1], lengthCounts);
    else
        learnAfterWeights(pairs, lengthCounts);
    if (updatePriors)
        updateLogPriors(pairs, lengthCounts);
}

void SomaticClustering::addShares(const DataIndex& pairs, const std::vector<double>& weights,
                                  std::vector<double>& lengthCounts)
{
    const std::vector<std::vector<double>>& R = sweepRoom.shares;
    const size_t K = clusters.size();
    std::vector<double> S(K, 1.0);
    for (size_t i = 0; i < pairs.size(); ++i) {
        lengthCounts[pairs.lengthOf[i]] += weights[i];
        for (size_t c = 0; c < K; ++c)
            S[c] += R[c][i];
    }
    double T = 0;
    for (double s : S)
        T += s;
    for (size_t c = 0; c < K; ++c)
        clusters[c].logWeight = std::log(S[c] / T);
}

void SomaticClustering::learnBesideWeights(const DataIndex& pairs, size_t first, size_t second,
                                           std::vector<double>& lengthCounts)
{
    // The two shapes' chains start as soon as the pairs' terms are in: the data's weights are worked out in chunks
    // beside them, which the walks' first passes follow (the walk and the chunks handed out at once). Beside the
    // walks too, one task adds the shares up once every chunk has ended, learns the binomial means (one sum each)
    // and goes on to the binomial clusters' terms of the next weights sweep while the walks last (only fit's own
    // index has a lasting address). The pool's threads may all be reading pieces meanwhile.
    static TimerStats* shapeTimer = getTimer("learn_fit_shapes");
    std::vector<std::vector<double>>& R = sweepRoom.shares;
    const int* ks = pairs.altCounts.data();
    const int* ns = pairs.depths.data();
    const size_t count = pairs.size();
    // The sweep reads the terms worked out beside the last walks (their room made first, as the sweep keeps their
    // addresses); the task beside these walks works out the next ones once every pair's terms are in.
    if (fitIndex)
        termsAhead.resize(clusters.size());
    WeightsSweep sweep(*this, pairs, &sweepRoom.posteriors, &R, sweepRoom.countTerms, sweepRoom.weights);
    // The pairs' terms are worked out in the feed too, each range ahead of the first chunk whose data meet them:
    // the walks start once the first chunk's pairs and data are done, not every pair's. The fit's split is made
    // once (its index does not change).
    FeedSplit ownSplit;
    if (fitIndex.get() != &pairs)
        ownSplit = feedSplitOf(pairs);
    else if (sweepRoom.split.ends.empty())
        sweepRoom.split = feedSplitOf(pairs);
    const FeedSplit& split = fitIndex.get() == &pairs ? sweepRoom.split : ownSplit;
    ChunkFeed feed(
        split.ends, [&sweep](size_t begin, size_t end) { sweep.datumWeights(begin, end); }, split.leadEnds,
        [&sweep, &split](size_t j) { sweep.pairTerms(split.pairCuts[j], split.pairCuts[j + 1]); });
    ScopedTimer shapes(shapeTimer);
    std::vector<std::future<void>> besides;
    std::atomic<bool> walked{false};
    besides.push_back(thread_coop::submit(pool, [this, ks, ns, count, &R, &walked, &pairs, &feed, &sweep,
                                                 &lengthCounts]() {
        feed.waitAll();
        if (feed.firstFailure())
            return;
        addShares(pairs, sweep.w, lengthCounts);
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
        Cluster::learnBetaBinomialsShared(pool, ks, ns, count, &clusters[first], R[first], &clusters[second],
                                          R[second], &feed);
    } catch (...) {
        walked.store(true);
        feed.waitAll();
        thread_coop::wait_each(pool, besides);  // the task reads the sweep and the feed, on this stack
        // A failed chunk fails the weights, which come before the walks.
        if (const std::exception_ptr failure = feed.firstFailure())
            std::rethrow_exception(failure);
        throw;
    }
    walked.store(true, std::memory_order_relaxed);
    thread_coop::wait_all(pool, besides);
}

SomaticClustering::FeedSplit SomaticClustering::feedSplitOf(const DataIndex& index)
{
    // Chunks of 512 data (the first of 256: the walks wait for it), each chunk's new pairs in ranges of up to
    // 128 (most pairs are met early on, so the first chunks are led by several ranges that threads take up side
    // by side).
    constexpr size_t kFirstChunk = 256, kChunk = 512, kLeadPairs = 128;
    FeedSplit split;
    const size_t count = index.of.size(), pairCount = index.pairs.size();
    split.pairCuts.push_back(0);
    size_t seen = 0;  // the pairs the data before the chunk's end meet
    for (size_t begin = 0; begin < count || split.ends.empty();) {
        const size_t end = std::min(count, begin + (begin ? kChunk : kFirstChunk));
        for (size_t i = begin; i < end; ++i)
            seen = std::max<size_t>(seen, size_t(index.of[i]) + 1);
        if (end == count)
            seen = pairCount;  // every pair is worked out, as a sweep of all the pairs does
        while (split.pairCuts.back() < seen)
            split.pairCuts.push_back(std::min(seen, split.pairCuts.back() + kLeadPairs));
        split.ends.push_back(end);
        split.leadEnds.push_back(split.pairCuts.size() - 1);
        begin = end;
    }
    return split;
}

void SomaticClustering::learnAfterWeights(const DataIndex& pairs, std::vector<double>& lengthCounts)
{
    static TimerStats* shapeTimer = getTimer("learn_fit_shapes");
    std::vector<std::vector<double>>& R = sweepRoom.shares;
    const int* ks = pairs.altCounts.data();
    const int* ns = pairs.depths.data();
    const size_t count = pairs.size();
    WeightsSweep sweep(*this, pairs, &sweepRoom.posteriors, &R, sweepRoom.countTerms, sweepRoom.weights);
    runSweep(sweep);
    addShares(pairs, sweep.w, lengthCounts);
    // Each cluster learns from its own responsibilities alone: the clusters learn side by side, on the pool's
    // threads, or on one thread with the beta-binomial shapes stepping in pairs.
    ScopedTimer shapes(shapeTimer);
    if (pool && pool->thread_count() > 1) {
        forChunks(pool, clusters.size(), 1, [&](size_t begin, size_t end) {
            for (size_t c = begin; c < end; ++c)
                clusters[c].learn(ks, ns, count, R[c]);
        });
        return;
    }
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

void SomaticClustering::updateLogPriors(const DataIndex& pairs, const std::vector<double>& lengthCounts)
{
    const double A = pairs.artifactSum;
    std::map<int, double> counts;
    for (int L = -maxIndelLength; L <= maxIndelLength; ++L)
        counts[L] = 0;
    for (size_t j = 0; j < pairs.lengths.size(); ++j)
        counts[pairs.lengths[j]] += lengthCounts[j];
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
