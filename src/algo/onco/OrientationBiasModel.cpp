#include "algo/onco/OrientationBiasModel.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "base/Exception.h"
#include "base/Logger.h"
#include "base/MathUtil.h"
#include "base/OutputFiles.h"
#include "base/io/IOHandle.h"
#include "base/ParallelFor.h"

namespace {

Logger logger("OrientationBiasModel");

constexpr double kLog10E = 0.4342944819032518;
constexpr double kImpossible = -1000000.0;
const char kBases[4] = {'A', 'C', 'G', 'T'};

struct ContextTables {
    std::vector<std::string> all, canonical, allAlt, canonicalAlt;
    std::map<std::string, std::string> canonicalOf;

    static void altKeys(const std::vector<std::string>& contexts, std::vector<std::string>& out)
    {
        for (const std::string& c : contexts)
            for (char a : kBases) {
                if (a == c[1])
                    continue;
                out.push_back(c + "_" + a + "_F1R2");
                out.push_back(c + "_" + a + "_F2R1");
            }
    }

    ContextTables()
    {
        for (char x : kBases)
            for (char y : kBases)
                for (char z : kBases)
                    all.push_back(std::string{x, y, z});
        for (const std::string& c : all) {
            std::string rc = OrientationContexts::reverseComplement(c);
            canonicalOf[c] = std::min(c, rc);
            if (c < rc)
                canonical.push_back(c);
        }
        altKeys(all, allAlt);
        altKeys(canonical, canonicalAlt);
    }
};

const ContextTables& tables()
{
    static const ContextTables t;
    return t;
}

// Build the tables before main, so that worker threads only read them.
const ContextTables& kTablesAtStartUp = tables();

int baseCode(char c)
{
    return OrientationContexts::orientationBaseCode[static_cast<unsigned char>(c)];
}

} // namespace

// ---- contexts ---------------------------------------------------------------------------------------------------

namespace OrientationContexts {

constexpr std::array<int8_t, 256> makeBaseCodes()
{
    std::array<int8_t, 256> codes{};
    for (int8_t& c : codes)
        c = -1;
    const char* letters = "ACGTND";
    for (int8_t i = 0; i < 6; ++i) {
        codes[static_cast<unsigned char>(letters[i])] = i;
        codes[static_cast<unsigned char>(letters[i] - 'A' + 'a')] = i;
    }
    return codes;
}

constinit const std::array<int8_t, 256> orientationBaseCode = makeBaseCodes();


const std::vector<std::string>& allContexts() { return tables().all; }
const std::vector<std::string>& canonicalContexts() { return tables().canonical; }
const std::map<std::string, std::string>& canonicalContextOf() { return tables().canonicalOf; }
const std::vector<std::string>& allAltKeys() { return tables().allAlt; }
const std::vector<std::string>& canonicalAltKeys() { return tables().canonicalAlt; }

char complementBase(char b)
{
    switch (b) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'a': return 't';
    case 't': return 'a';
    case 'c': return 'g';
    case 'g': return 'c';
    default: return 'N';
    }
}

std::string reverseComplement(const std::string& s)
{
    std::string out(s.rbegin(), s.rend());
    for (char& c : out)
        c = complementBase(c);
    return out;
}

bool isCanonical(const std::string& context)
{
    auto it = canonicalContextOf().find(context);
    return it != canonicalContextOf().end() && it->second == context;
}

} // namespace OrientationContexts

// ---- evidence containers ------------------------------------------------------------------------------------

DepthBins::DepthBins(int maxDepth)
{
    if (maxDepth < 1)
        throw RuntimeError("DepthBins: the maximum depth must be at least 1");
    maxDepthPlusOne = maxDepth + 1;
    binCount = maxDepth;
    const double step = std::max(1.0, double(maxDepth) / maxDepth);
    lowerBounds.resize(binCount);
    for (int i = 0; i < binCount; ++i)
        lowerBounds[i] = 1 + static_cast<int32_t>(std::rint(i * step));
    depthToBin.assign(maxDepth + 1, -1);
    int b = -1;
    for (int d = 1; d <= maxDepth; ++d) {
        while (b + 1 < binCount && lowerBounds[b + 1] <= d)
            ++b;
        depthToBin[d] = static_cast<int16_t>(b);
    }
}

int DepthBins::bin(int depth) const
{
    if (depth < 1)
        return 0;
    if (depth <= binCount)
        return depthToBin[depth];
    return binCount - 1;
}

void DepthHistogram::add(int depth, int n)
{
    int b = bins->bin(depth);
    if (static_cast<size_t>(b) >= counts.size())
        counts.resize(b + 1, 0);
    counts[b] += n;
    total += n;
}

DepthHistogramSet::DepthHistogramSet(const std::vector<std::string>& keys_, const DepthBins* bins_)
    : keys(keys_), bins(bins_)
{
    for (const std::string& k : keys) {
        DepthHistogram& h = histograms[k];
        h.bins = bins;
        h.counts.assign(bins->binCount, 0);
    }
}

void DepthHistogramSet::foldInto(const std::string& into, const std::string& partner)
{
    auto it = histograms.find(partner);
    if (it == histograms.end())
        return;
    auto [target, created] = histograms.try_emplace(into);
    if (created)
        target->second.bins = bins;
    std::vector<int32_t>& dst = target->second.counts;
    const std::vector<int32_t>& src = it->second.counts;
    if (dst.size() < src.size())
        dst.resize(src.size(), 0);
    for (size_t i = 0; i < src.size(); ++i)
        dst[i] += src[i];
    target->second.total += it->second.total;
    histograms.erase(it);
}

// ---- model ----------------------------------------------------------------------------------------------------

BetaBinomialDistribution::BetaBinomialDistribution(double alpha_, double beta_)
    : alpha(alpha_), beta(beta_), lnBeta(lnGamma(alpha_) + lnGamma(beta_) - lnGamma(alpha_ + beta_))
{
}

double BetaBinomialDistribution::logProbability(int n, int k) const
{
    if (k < 0 || k > n)
        return std::nan("");
    return lnGamma(k + alpha) + lnGamma(n - k + beta) - lnGamma(n + alpha + beta) +
           log10BinomialCoefficient(n, k) / kLog10E - lnBeta;
}

double tabledLogProbability(const BetaBinomialDistribution& d, int n, int k)
{
    constexpr int kReach = 1 << 14;  // counts below this are tabled
    constexpr size_t kDistributions = 8;
    if (k < 0 || k > n || n >= kReach || std::isnan(d.alpha) || std::isnan(d.beta) || std::isnan(d.lnBeta))
        return d.logProbability(n, k);
    // Per distribution: lgamma(x + alpha), lgamma(x + beta) and lgamma(x + alpha + beta) by count x, NaN until
    // worked out (none of them is NaN for a distribution whose numbers are not).
    struct Terms {
        double alpha = 0, beta = 0, lnBeta = 0;
        std::vector<double> a, b, ab;
    };
    thread_local std::vector<Terms> tables;
    thread_local size_t nextSlot = 0;
    Terms* t = nullptr;
    for (Terms& e : tables)
        if (e.alpha == d.alpha && e.beta == d.beta && e.lnBeta == d.lnBeta) {
            t = &e;
            break;
        }
    if (!t) {
        if (tables.size() < kDistributions) {
            tables.emplace_back();
            t = &tables.back();
        } else {
            t = &tables[nextSlot++ % kDistributions];
        }
        t->alpha = d.alpha;
        t->beta = d.beta;
        t->lnBeta = d.lnBeta;
        t->a.clear();
        t->b.clear();
        t->ab.clear();
    }
    if ((size_t)n >= t->ab.size()) {
        const size_t size = std::max<size_t>((size_t)n + 1, std::min<size_t>(2 * t->ab.size(), kReach));
        t->a.resize(size, std::nan(""));
        t->b.resize(size, std::nan(""));
        t->ab.resize(size, std::nan(""));
    }
    double& a = t->a[(size_t)k];
    if (std::isnan(a))
        a = lnGamma(k + d.alpha);
    double& b = t->b[(size_t)(n - k)];
    if (std::isnan(b))
        b = lnGamma(n - k + d.beta);
    double& ab = t->ab[(size_t)n];
    if (std::isnan(ab))
        ab = lnGamma(n + d.alpha + d.beta);
    // As logProbability adds them up.
    return a + b - ab + log10BinomialCoefficient(n, k) / kLog10E - d.lnBeta;
}

int OrientationBiasModel::f1r2State(char alt) const
{
    switch (alt) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return kNoState;
    }
}

int OrientationBiasModel::f2r1State(char alt) const
{
    int s = f1r2State(alt);
    return s == kNoState ? kNoState : s + 4;
}

void OrientationBiasModel::initStateDistributions()
{
    for (int s = 0; s < 4; ++s) {
        altGivenDepth.emplace_back(artifactAfAlpha, artifactAfBeta);
        f1r2GivenAlt.emplace_back(artifactF1R2Alpha, artifactF1R2Beta);
    }
    for (int s = 4; s < 8; ++s) {
        altGivenDepth.emplace_back(artifactAfAlpha, artifactAfBeta);
        f1r2GivenAlt.emplace_back(artifactF1R2Beta, artifactF1R2Alpha);
    }
    altGivenDepth.emplace_back(homRefAfAlpha, homRefAfBeta);
    altGivenDepth.emplace_back(germlineHetAfPseudocount, germlineHetAfPseudocount);
    altGivenDepth.emplace_back(somaticHetAfAlpha, somaticHetAfBeta);
    altGivenDepth.emplace_back(homRefAfBeta, homRefAfAlpha);
    for (int s = 8; s < 12; ++s)
        f1r2GivenAlt.emplace_back(balancedF1R2Pseudocount, balancedF1R2Pseudocount);
}

void OrientationBiasModel::logStateValues(const std::vector<double>& logPrior, int refCode, char alt, int altCount,
                                          int altF1R2, int depth, double* values) const
{
    for (int s = 0; s < kStates; ++s)
        values[s] = kImpossible;
    auto score = [&](int s) {
        return logPrior[s] + altGivenDepth[s].logProbability(depth, altCount) +
               f1r2GivenAlt[s].logProbability(altCount, altF1R2);
    };
    const int a = baseCode(alt);
    if (a >= 0 && a <= 3 && a != refCode) {
        values[a] = score(a);
        values[a + 4] = score(a + 4);
    }
    for (int s = 8; s < 12; ++s)
        values[s] = score(s);
    for (int s = 0; s < kStates; ++s)
        values[s] *= kLog10E;
}

std::vector<double> OrientationBiasModel::statePosteriors(const std::string& context, char alt, int altCount,
                                                          int altF1R2, int depth, bool excludeHomRef) const
{
    auto it = logPriors.find(context);
    if (it == logPriors.end() || context.size() != 3)
        throw RuntimeError("Un-recognized reference encountered.");
    std::vector<double> values(kStates);
    logStateValues(it->second, baseCode(context[1]), alt, altCount, altF1R2, depth, values.data());
    if (excludeHomRef)
        values[kHomRef] = -INFINITY;
    normalizeFromLog10(values.data(), values.data() + kStates, false, false);
    return values;
}

void OrientationBiasModel::prepareLearning()
{
    contexts = OrientationContexts::canonicalContexts();
    for (const std::string& c : contexts) {
        const int r = baseCode(c[1]);
        std::vector<double> p(kStates, 0.1), lp(kStates, std::log(0.1));
        p[r] = p[r + 4] = 0;
        lp[r] = lp[r + 4] = kImpossible;
        pseudocounts[c] = p;
        priors[c] = p;
        logPriors[c] = lp;
    }
    initStateDistributions();
    for (const std::string& c : contexts) {
        altExampleCounts[c] = 0;
        refExampleCounts[c] = 0;
        exampleCounts[c] = 0;
    }
}

void OrientationBiasModel::learn(const DepthHistogramSet& refHistograms, const DepthHistogramSet& altHistograms,
                                 const std::map<std::string, std::vector<OrientationSite>>& altTable,
                                 thread_coop* coop)
{
    for (const auto& [k, h] : refHistograms.histograms)
        refExampleCounts[k] = h.total;
    for (const auto& [k, h] : altHistograms.histograms)
        altExampleCounts[k.substr(0, 3)] += h.total;
    for (const auto& [c, rows] : altTable)
        altExampleCounts[c] += static_cast<int32_t>(rows.size());
    for (const std::string& c : contexts)
        exampleCounts[c] = refExampleCounts[c] + altExampleCounts[c];

    // The evidence of a context: its distinct posteriors' likelihood terms, which stay fixed while the priors are
    // learnt, and the weighted sums that use them. Reference and alternative histogram bins give one term each;
    // alt-table rows with the same (alt, alt count, F1R2 count, depth) share one.
    struct Terms {
        double depthTerm[kStates];
        double f1r2Term[kStates];
        bool scored[kStates];
    };
    struct Evidence {
        std::vector<Terms> terms;
        std::vector<std::pair<double, int32_t>> refItems, altItems;  // (weight, term) in histogram order
        std::vector<int32_t> rowTerms;                               // per alt-table row, in row order
    };
    struct RowKey {
        int32_t altCount, altF1R2, depth;
        char alt;
        bool operator==(const RowKey& o) const
        {
            return altCount == o.altCount && altF1R2 == o.altF1R2 && depth == o.depth && alt == o.alt;
        }
    };
    struct RowKeyHash {
        size_t operator()(const RowKey& k) const
        {
            uint64_t h = uint64_t(uint32_t(k.altCount)) * 0x9E3779B97F4A7C15ull;
            h ^= (uint64_t(uint32_t(k.altF1R2)) + 0x7F4A7C15ull + (h << 6) + (h >> 2));
            h ^= (uint64_t(uint32_t(k.depth)) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2));
            h ^= uint64_t(uint8_t(k.alt)) + (h << 6) + (h >> 2);
            return static_cast<size_t>(h);
        }
    };
    // The terms of logStateValues' scores: score(s) = logPrior[s] + depthTerm[s] + f1r2Term[s].
    auto stateTerms = [&](int refCode, char alt, int altCount, int altF1R2, int depth) {
        Terms t{};
        auto set = [&](int s) {
            t.depthTerm[s] = altGivenDepth[s].logProbability(depth, altCount);
            t.f1r2Term[s] = f1r2GivenAlt[s].logProbability(altCount, altF1R2);
            t.scored[s] = true;
        };
        const int a = baseCode(alt);
        if (a >= 0 && a <= 3 && a != refCode) {
            set(a);
            set(a + 4);
        }
        for (int s = 8; s < 12; ++s)
            set(s);
        return t;
    };
    auto prepare = [&](const std::string& c) {
        Evidence ev;
        const int r = baseCode(c[1]);
        auto ref = refHistograms.histograms.find(c);
        if (ref != refHistograms.histograms.end()) {
            const std::vector<int32_t>& counts = ref->second.counts;
            for (size_t b = 0; b < counts.size(); ++b)
                if (counts[b] != 0) {
                    ev.refItems.emplace_back(counts[b], static_cast<int32_t>(ev.terms.size()));
                    ev.terms.push_back(stateTerms(r, c[1], 0, 0, refHistograms.bins->lowerBounds[b]));
                }
        }
        for (auto it = altHistograms.histograms.lower_bound(c);
             it != altHistograms.histograms.end() && it->first.compare(0, 3, c) == 0; ++it) {
            const std::string& key = it->first;
            if (key.size() < 5 || key[4] == c[1])
                continue;
            const int f1r2 = key.size() >= 4 && key.compare(key.size() - 4, 4, "F1R2") == 0 ? 1 : 0;
            const std::vector<int32_t>& counts = it->second.counts;
            for (size_t b = 0; b < counts.size(); ++b)
                if (counts[b] != 0) {
                    ev.altItems.emplace_back(counts[b], static_cast<int32_t>(ev.terms.size()));
                    ev.terms.push_back(stateTerms(r, key[4], 1, f1r2, altHistograms.bins->lowerBounds[b]));
                }
        }
        auto rows = altTable.find(c);
        if (rows != altTable.end()) {
            std::unordered_map<RowKey, int32_t, RowKeyHash> seen;
            ev.rowTerms.reserve(rows->second.size());
            for (const OrientationSite& site : rows->second) {
                auto [it, fresh] = seen.try_emplace(RowKey{site.altCount, site.altF1R2, site.depth, site.alt},
                                                    static_cast<int32_t>(ev.terms.size()));
                if (fresh)
                    ev.terms.push_back(stateTerms(r, site.alt, site.altCount, site.altF1R2, site.depth));
                ev.rowTerms.push_back(it->second);
            }
        }
        return ev;
    };
    // The E-step against the priors of the previous iteration: every posterior as logStateValues and
    // normalizeFromLog10 make it (in chunks of all contexts' terms, as tasks), then each context's sums, added in
    // histogram and row order (one task per context).
    auto posterior = [&](const Terms& t, const std::vector<double>& logPrior, double* values) {
        for (int s = 0; s < kStates; ++s)
            values[s] = t.scored[s] ? logPrior[s] + t.depthTerm[s] + t.f1r2Term[s] : kImpossible;
        for (int s = 0; s < kStates; ++s)
            values[s] *= kLog10E;
        normalizeFromLog10(values, values + kStates, false, false);
    };
    auto contextEvidence = [&](const Evidence& ev, const double* posteriors) {
        auto add = [&](double weight, const double* v, double* into) {
            for (int s = 0; s < kStates; ++s)
                into[s] += weight * v[s];
        };
        double R[kStates] = {}, A[kStates] = {}, T[kStates] = {};
        for (const auto& [weight, term] : ev.refItems)
            add(weight, posteriors + size_t(term) * kStates, R);
        for (const auto& [weight, term] : ev.altItems)
            add(weight, posteriors + size_t(term) * kStates, A);
        for (int32_t term : ev.rowTerms)
            add(1.0, posteriors + size_t(term) * kStates, T);
        std::vector<double> e(kStates);
        for (int s = 0; s < kStates; ++s)
            e[s] = R[s] + A[s] + T[s];
        return e;
    };

    std::map<std::string, Evidence> prepared;
    for (const std::string& c : contexts)
        prepared[c];
    forEachIndex(coop, contexts.size(), [&](size_t i) { prepared.at(contexts[i]) = prepare(contexts[i]); });
    std::vector<double> posteriors;
    for (int iteration = 0; iteration < maxIterations && !contexts.empty(); ++iteration) {
        std::vector<const Evidence*> active(contexts.size());
        std::vector<const std::vector<double>*> priorsOf(contexts.size());
        std::vector<size_t> offset(contexts.size() + 1, 0);
        for (size_t i = 0; i < contexts.size(); ++i) {
            auto lp = logPriors.find(contexts[i]);
            if (lp == logPriors.end())
                throw RuntimeError("Un-recognized reference encountered.");
            priorsOf[i] = &lp->second;
            active[i] = &prepared.at(contexts[i]);
            offset[i + 1] = offset[i] + active[i]->terms.size();
        }
        const size_t termCount = offset.back();
        posteriors.resize(termCount * kStates);
        constexpr size_t kChunk = 512;
        forEachIndex(coop, (termCount + kChunk - 1) / kChunk, [&](size_t chunk) {
            const size_t lo = chunk * kChunk, hi = std::min(termCount, lo + kChunk);
            size_t i = size_t(std::upper_bound(offset.begin(), offset.end(), lo) - offset.begin()) - 1;
            for (size_t g = lo; g < hi; ++g) {
                while (g >= offset[i + 1])
                    ++i;
                posterior(active[i]->terms[g - offset[i]], *priorsOf[i], posteriors.data() + g * kStates);
            }
        });
        std::vector<std::vector<double>> evidence(contexts.size());
        forEachIndex(coop, contexts.size(), [&](size_t i) {
            evidence[i] = contextEvidence(*active[i], posteriors.data() + offset[i] * kStates);
        });
        // M-step.
        std::vector<std::string> remaining;
        for (size_t i = 0; i < contexts.size(); ++i) {
            const std::string& c = contexts[i];
            const std::vector<double>& pseudo = pseudocounts[c];
            double sum[kStates], total = 0;
            for (int s = 0; s < kStates; ++s) {
                sum[s] = evidence[i][s] + pseudo[s];
                total += sum[s];
            }
            std::vector<double>& prior = priors[c];
            std::vector<double>& logPrior = logPriors[c];
            prior.resize(kStates, 0);
            logPrior.resize(kStates, 0);
            double distance = 0;
            for (int s = 0; s < kStates; ++s) {
                const double p = sum[s] / total;
                distance += (p - prior[s]) * (p - prior[s]);
                prior[s] = p;
                logPrior[s] = std::log(p);
            }
            if (std::sqrt(distance) > convergenceThreshold)
                remaining.push_back(c);
        }
        contexts.swap(remaining);
    }
    for (const std::string& c : contexts)
        logger.warn("ERROR: Reference context %s failed to converge in %d iterations.", c.c_str(), maxIterations);
}

void OrientationBiasModel::writePriorTable(const char* path, const std::string& sample, const char* algoName) const
{
    FILE* f = OutputFiles::openOutput(path, "w");
    if (!f)
        throw InvalidArgument(std::string(algoName) + ": cannot open file " + path + ", " + strerror(errno));
    static const int kSwap[8] = {7, 6, 5, 4, 3, 2, 1, 0};  // f1r2_b <- f2r1_complement(b) and back
    fprintf(f, "#<METADATA>SAMPLE=%s\n", sample.c_str());
    fputs("context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\thom_ref\tgermline_het\t"
          "somatic_het\thom_var\tnum_examples\tnum_alt_examples\n",
          f);
    const std::vector<double> none(kStates, 0.0);
    auto count = [](const std::map<std::string, int32_t>& m, const std::string& c) {
        auto it = m.find(c);
        return it == m.end() ? 0 : it->second;
    };
    for (const std::string& c : OrientationContexts::allContexts()) {
        const std::string& canonical = OrientationContexts::canonicalContextOf().at(c);
        auto it = priors.find(canonical);
        const std::vector<double>& p = it == priors.end() ? none : it->second;
        fprintf(f, "%s\t%s", c.c_str(), OrientationContexts::reverseComplement(c).c_str());
        for (int s = 0; s < kStates; ++s)
            fprintf(f, "\t%g", p[c == canonical || s >= 8 ? s : kSwap[s]]);
        fprintf(f, "\t%d\t%d\n", count(exampleCounts, canonical), count(altExampleCounts, canonical));
    }
    const bool bad = ferror(f) != 0;
    int err = bad ? EIO : 0;
    if (fclose(f) != 0 && !bad)
        err = errno;
    if (bad || err != 0) {
        OutputFiles::removeOutput(path);
        throw RuntimeError(formatError("Failed to close file %s: %s\n", path, strerror(err)));
    }
}

void OrientationBiasModel::loadPriorTable(const char* path, const char* tumorSample)
{
    priors.clear();
    logPriors.clear();
    std::unique_ptr<IOHandle> in(IOHandle::create(path, "r"));
    if (!in)
        throw InvalidArgument(std::string("Cannot open orientation bias prior table file ") + path + ", " +
                              strerror(errno));
    char* buffer = nullptr;
    size_t capacity = 0;
    struct Free {
        char** p;
        ~Free() { free(*p); }
    } freeBuffer{&buffer};
    bool metadata = false;
    int64_t n;
    while ((n = in->getline(&buffer, &capacity)) > 0) {
        std::string line(buffer, n);
        if (line[0] == '#') {
            metadata = true;
            size_t at = line.find("SAMPLE=");
            if (at != std::string::npos) {
                std::string name = line.substr(at + 7);
                if (!name.empty() && name.back() == '\n')
                    name.pop_back();
                if (name != tumorSample)
                    throw InvalidArgument(std::string("Sample name in orientation bias prior table file ") + path +
                                          " does not match tumor sample name. ");
            }
            continue;
        }
        if (line.find("context") != std::string::npos)
            continue;
        size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        const std::string context = line.substr(0, tab);
        std::vector<double> values;
        size_t fieldStart = line.find('\t', tab + 1);  // past the ignored reverse complement
        while (fieldStart != std::string::npos && values.size() < kStates) {
            size_t next = line.find('\t', fieldStart + 1);
            std::string field = next == std::string::npos ? line.substr(fieldStart + 1)
                                                          : line.substr(fieldStart + 1, next - fieldStart - 1);
            values.push_back(std::stod(field));
            fieldStart = next;
        }
        if (values.size() < kStates)
            throw InvalidArgument(std::string("Incomplete line in orientation bias prior table file ") + path);
        std::vector<double> logs(kStates);
        for (int s = 0; s < kStates; ++s)
            logs[s] = std::log(values[s]);
        priors[context] = values;
        logPriors[context] = logs;
    }
    if (!metadata)
        throw RuntimeError(std::string("Empty orientation bias prior table file ") + path);
    if (in->close() != 0)
        throw RuntimeError(formatError("Failed to close file %s: %s\n", path, in->strerror()));
}
