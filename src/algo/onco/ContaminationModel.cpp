/*
 * Estimates how much of a tumor sample's reads come from another individual, from ref and alt
 * counts at single-base population variants of moderate allele frequency. Engines count reads at
 * the accepted sites of their piece, merge appends the counts in call order, and close does the
 * statistics on the whole set. There the sites are filtered by depth and segmented, and a fit
 * alternates between one allele fraction per segment and one contamination for the sample. The
 * fitted model then serves to call homozygous sites, and the foreign alleles seen there in the
 * tumor give the reported contamination and its error. With a normal sample the genotypes come
 * from the normal, otherwise from the tumor itself.
 */
#include "algo/onco/ContaminationModel.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <string_view>
#include <unordered_map>

#include "algo/OptionTable.h"
#include "algo/onco/OncoCommon.h"
#include "algo/onco/BrentOptimizer.h"
#include "base/Exception.h"
#include "base/MathUtil.h"
#include "base/OutputFiles.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "base/ParallelFor.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

namespace {

const Option kOptions[] = {
    {"min_base_qual", 1, 0, nullptr},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 50)"},
    {"vcf", 1, 'v', "Common population variant VCF file"},
    {"min_af", 1, 0, "Minimum population allele frequency (default: 0.01)"},
    {"max_af", 1, 0, "Maximum population allele frequency (default: 0.2)"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0, "Normal sample name. If not set, tumor-only mode is used"},
    {"min_depth", 1, 0, nullptr},
    {"tumor_pileup", 1, 0, nullptr},
    {"normal_pileup", 1, 0, nullptr},
    {"tumor_segments", 1, 0, "Output minor allele frequency segmentation file"},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// These values are positions in kOptions, and the option switch in the constructor relies on that,
// so both lists must change together and in the same order.
enum { kMinBaseQual, kMinMapQual, kVcf, kMinAf, kMaxAf, kTumorSample, kNormalSample, kMinDepth, kTumorPileup,
       kNormalPileup, kTumorSegments, kReadFlagMask };

constexpr int kFixedMaskBits = 0x7F0204;

// Relies on depth being filled in and nonzero. filterByCoverage sees to both: it sets depth and
// keeps records strictly above a lower bound that is at least min_depth.
double altFraction(const ContaminationPileupRecord& r)
{
    return double(r.alt_count) / double(r.depth);
}

} // namespace

// ---- the estimate ---------------------------------------------------------------------------------------------

ContaminationModel::Contamination::Contamination(const std::vector<PileupRecord>& records) : sites(records)
{
    double other = 0, depth = 0;
    for (const PileupRecord& r : sites) {
        other += r.other_alt_count;
        depth += r.depth;
    }
    // Reads showing neither ref nor alt cover two of the three wrong bases at a homozygous site,
    // so their share is scaled by 3/2 to give the full error rate, and e / 3 is later the chance
    // of one particular wrong base. With 20 such reads in a depth of 30000 the rate is 0.001.
    // Without sites this is 0 / 0, which is why close does not fit an empty model.
    errorRate = 1.5 * other / depth;
}

namespace {

// The genotype priors of a site with population frequency p: hom-ref, the two het orders, hom-alt.
void genotypePriors(double p, double prior[4])
{
    // Log10 of the Hardy-Weinberg shares, with the het share split evenly between the two orders:
    // p = 0.1 gives 0.81, 0.09, 0.09 and 0.01. p must lie strictly between 0 and 1 to keep the
    // logarithms finite, which the frequency test in exec ensures.
    prior[0] = 2 * std::log10(1 - p);
    prior[1] = std::log10(p) + std::log10(1 - p);
    prior[2] = std::log10(p) + std::log10(1 - p);
    prior[3] = 2 * std::log10(p);
}

// The likelihood of a genotype with the given prior and contaminated alt probability q.
inline double genotypeLikelihood(double prior, int n, int k, double q)
{
    // The prior arrives as a log10 value and the result is a plain probability, so that callers
    // can add the genotypes of a site. It is not normalised over genotypes.
    return std::pow(10.0, prior + log10BinomialProbability(n, k, std::log10(q)));
}

// A site's terms that stay fixed while a fit moves one parameter.
struct SiteTerms {
    double prior[4];
    double p;
    int n, k;
    double fixed0, fixed3;  // the hom-ref and hom-alt likelihoods when the contamination stays fixed
};

SiteTerms siteTerms(const ContaminationPileupRecord& site)
{
    SiteTerms t;
    genotypePriors(site.allele_frequency, t.prior);
    t.p = site.allele_frequency;
    t.k = site.alt_count;
    // Reads with a third base are left out of the trials here; they enter the model through
    // errorRate alone.
    t.n = site.ref_count + site.alt_count;
    t.fixed0 = t.fixed3 = 0;
    return t;
}

// Sites whose terms are made of the same values have the same term: the distinct ones (by allele frequency, an
// extra fraction, and the two counts) in first-seen order, and each site's distinct term.
struct SharedTerms {
    std::vector<size_t> first;  // per distinct term: its first site
    std::vector<uint32_t> of;   // per site: its distinct term
};

// The key needs no priors or fixed likelihoods, because these follow from p, n and k while the
// contamination stands still. For three sites where the third repeats the first, first becomes {0,
// 1} and of becomes {0, 1, 0}. Pass the fractions whenever the term depends on a per-site
// fraction, otherwise sites with different terms would be merged.
SharedTerms shareTerms(const std::vector<SiteTerms>& sites, const std::vector<double>* fractions)
{
    struct Key {
        uint64_t p, f;
        int32_t n, k;
        bool operator==(const Key& o) const { return p == o.p && f == o.f && n == o.n && k == o.k; }
    };
    struct KeyHash {
        size_t operator()(const Key& key) const
        {
            uint64_t h = key.p * 0x9E3779B97F4A7C15ull;
            h ^= key.f + 0x7F4A7C15ull + (h << 6) + (h >> 2);
            h ^= (uint64_t(uint32_t(key.n)) << 32 | uint32_t(key.k)) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
            return static_cast<size_t>(h);
        }
    };
    SharedTerms shared;
    shared.of.reserve(sites.size());
    std::unordered_map<Key, uint32_t, KeyHash> seen;
    for (size_t j = 0; j < sites.size(); ++j) {
        Key key{0, 0, sites[j].n, sites[j].k};
        // The doubles are compared by their bit patterns, so equality and hash agree and two sites
        // share a term only when its inputs are bit-identical.
        memcpy(&key.p, &sites[j].p, sizeof key.p);
        if (fractions)
            memcpy(&key.f, &(*fractions)[j], sizeof key.f);
        // The number offered is the size of first before the push below, so a new key's number is
        // the position its first site gets there.
        auto [it, fresh] = seen.try_emplace(key, static_cast<uint32_t>(shared.first.size()));
        if (fresh)
            shared.first.push_back(j);
        shared.of.push_back(it->second);
    }
    return shared;
}

// The sum of every site's term, added in site order. Each distinct term is computed once (in chunks as tasks
// with a pool): the same value as computing and adding term(0) + term(1) + ... in one loop.
double sumShared(thread_coop* coop, const SharedTerms& shared, const std::function<double(size_t)>& term)
{
    constexpr size_t kChunk = 512;
    const size_t n = shared.first.size();
    std::vector<double> values(n);
    auto compute = [&](size_t lo, size_t hi) {
        for (size_t u = lo; u < hi; ++u)
            values[u] = term(shared.first[u]);
    };
    // Fewer than 1024 distinct terms are computed in place. Above that the chunk count rounds up:
    // 1300 terms make 3 chunks, the last covering 1024 to 1299. Tasks write separate slots of
    // values, so they need no lock.
    if (!coop || coop->thread_count() <= 1 || n < 2 * kChunk)
        compute(0, n);
    else
        forEachIndex(coop, (n + kChunk - 1) / kChunk,
                     [&](size_t c) { compute(c * kChunk, std::min(n, c * kChunk + kChunk)); });
    double sum = 0;
    // Adding the value once per site, rather than multiplying it by its number of sites, keeps the
    // rounding of a plain loop, so the fit does not depend on the thread count.
    for (uint32_t u : shared.of)
        sum += values[u];
    return sum;
}

} // namespace

std::array<double, 4> ContaminationModel::Contamination::genotypeLikelihoods(const PileupRecord& site, double c,
                                                                             double f) const
{
    const double p = site.allele_frequency, e = errorRate;
    double prior[4];
    genotypePriors(p, prior);
    // Chance of an alt read from the sample itself under hom-ref, the two het orders and hom-alt.
    // It is then mixed with the contaminant, which shows alt at the population frequency p: with c
    // = 0.05, p = 0.1 and e = 0.003, hom-ref gives 0.95 * 0.001 + 0.005 = 0.00595 and hom-alt
    // gives 0.95 * 0.997 + 0.005 = 0.95215.
    const double a[4] = {e / 3, f, 1 - f, 1 - e};
    const int k = site.alt_count, n = site.ref_count + site.alt_count;
    std::array<double, 4> L;
    for (int g = 0; g < 4; ++g)
        L[g] = genotypeLikelihood(prior[g], n, k, (1 - c) * a[g] + c * p);
    return L;
}

double ContaminationModel::Contamination::segmentLogLikelihood(const std::vector<PileupRecord>& records, double c,
                                                               double f) const
{
    double sum = 0;
    for (const PileupRecord& r : records) {
        const std::array<double, 4> L = genotypeLikelihoods(r, c, f);
        // The genotype of a site is unknown, so its four likelihoods are added before the
        // logarithm is taken.
        sum += std::log(L[0] + L[1] + L[2] + L[3]);
    }
    return sum;
}

// indices picks segments, and the sites of segment i use minorAlleleFractions[i], so both vectors
// must have the same order and length.
double ContaminationModel::Contamination::contaminationLogLikelihood(double c, const std::vector<int>& indices) const
{
    double sum = 0;
    for (int i : indices)
        for (const PileupRecord& r : segmentation.contigSegments[i]) {
            const std::array<double, 4> L = genotypeLikelihoods(r, c, minorAlleleFractions[i]);
            sum += std::log(L[0] + L[1] + L[2] + L[3]);
        }
    return sum;
}

// The two functions below compute segmentLogLikelihood and contaminationLogLikelihood term for term (the same
// operations on the same values, summed in the same order), with what stays fixed during the fit computed once.
double ContaminationModel::Contamination::fitMinorAlleleFraction(const std::vector<PileupRecord>& segment,
                                                                  thread_coop* coop) const
{
    const BrentOptimizer brent(30, 0.01, 0.01);
    const double c = contamination, e = errorRate;
    const double a0 = e / 3, a3 = 1 - e;
    std::vector<SiteTerms> terms;
    terms.reserve(segment.size());
    for (const PileupRecord& r : segment) {
        SiteTerms t = siteTerms(r);
        // The homozygous genotypes do not depend on f, so their likelihoods are computed once per
        // site here and reused at each step of the search.
        t.fixed0 = genotypeLikelihood(t.prior[0], t.n, t.k, (1 - c) * a0 + c * t.p);
        t.fixed3 = genotypeLikelihood(t.prior[3], t.n, t.k, (1 - c) * a3 + c * t.p);
        terms.push_back(t);
    }
    const SharedTerms shared = shareTerms(terms, nullptr);
    auto ll = [&terms, &shared, c, coop](double f) {
        const double a1 = f, a2 = 1 - f;
        return sumShared(coop, shared, [&](size_t j) {
            const SiteTerms& t = terms[j];
            const double L1 = genotypeLikelihood(t.prior[1], t.n, t.k, (1 - c) * a1 + c * t.p);
            const double L2 = genotypeLikelihood(t.prior[2], t.n, t.k, (1 - c) * a2 + c * t.p);
            // The order of this addition matches L[0] to L[3] in segmentLogLikelihood; another
            // order could change the last bits of the result.
            return std::log(t.fixed0 + L1 + L2 + t.fixed3);
        });
    };
    return brent.optimize(ll, false, 0.1, 0.5, 0.4).first;
}

// Finds the single contamination that best explains the segments with the most balanced allele
// fractions, while those fractions stay fixed.
double ContaminationModel::Contamination::fitContamination(thread_coop* coop) const
{
    const size_t segments = minorAlleleFractions.size();
    double t = 0.4;
    for (;;) {
        size_t above = 0;
        for (double f : minorAlleleFractions)
            above += f > t;
        // The threshold falls in steps of 0.04 until more than a quarter of the segments lie above
        // it. Fractions {0.5, 0.3, 0.3, 0.3} need at least two: 0.4, 0.36 and 0.32 pass just one,
        // 0.28 passes all four. A threshold below 0 ends the loop, which also covers an empty
        // segment list.
        if (above > 0.25 * segments)
            break;
        t -= 0.04;
        if (t < 0)
            break;
    }
    std::vector<int> selected;
    for (size_t i = 0; i < segments; ++i)
        if (minorAlleleFractions[i] > t)
            selected.push_back(static_cast<int>(i));
    // The selected sites in order, each with its segment's allele fraction.
    std::vector<SiteTerms> terms;
    std::vector<double> fractions;
    for (int i : selected)
        for (const PileupRecord& r : segmentation.contigSegments[i]) {
            terms.push_back(siteTerms(r));
            fractions.push_back(minorAlleleFractions[i]);
        }
    const double e = errorRate;
    // Here the fraction is part of the key, because sites with equal counts and frequency may lie
    // in segments with different fractions.
    const SharedTerms shared = shareTerms(terms, &fractions);
    auto ll = [&terms, &fractions, &shared, e, coop](double c) {
        return sumShared(coop, shared, [&](size_t j) {
            const SiteTerms& s = terms[j];
            const double f = fractions[j];
            const double a[4] = {e / 3, f, 1 - f, 1 - e};
            double L[4];
            for (int g = 0; g < 4; ++g)
                L[g] = genotypeLikelihood(s.prior[g], s.n, s.k, (1 - c) * a[g] + c * s.p);
            return std::log(L[0] + L[1] + L[2] + L[3]);
        });
    };
    // The value at the first starting point is the baseline, so startingContaminations must not be
    // empty, and a search that ends lower than this cannot win.
    std::pair<double, double> best(startingContaminations[0], ll(startingContaminations[0]));
    const BrentOptimizer brent(20, 1e-4, 1e-4);
    std::vector<std::pair<double, double>> runs(startingContaminations.size());
    // The searches start from different points because the likelihood may have several peaks.
    // Their tasks call sumShared on the same pool, so forEachIndex is used in a nested way here.
    forEachIndex(coop, runs.size(),
                 [&](size_t i) { runs[i] = brent.optimize(ll, false, 0, 0.5, startingContaminations[i]); });
    for (const std::pair<double, double>& run : runs)
        if (best.second <= run.second)
            best = run;
    return best.first;
}

// Must run before homSites or matchSites, which walk the segments and fractions set up here. In
// each pass the fractions come first, and the contamination fit then uses the new ones.
void ContaminationModel::Contamination::fit(thread_coop* coop)
{
    segmentation.segment(sites);
    const auto& segments = segmentation.contigSegments;
    // The first pass replaces these values without reading them; 0.5 remains only when iterations
    // is 0.
    minorAlleleFractions.assign(segments.size(), 0.5);
    std::vector<double> fitted(segments.size());
    for (int pass = 0; pass < iterations; ++pass) {
        // Every segment's fit reads the contamination of the pass before, never another segment's fraction.
        forEachIndex(coop, segments.size(), [&](size_t i) { fitted[i] = fitMinorAlleleFraction(segments[i], coop); });
        minorAlleleFractions = fitted;
        contamination = fitContamination(coop);
    }
}

// Returns, for each segment, the positions within it of the sites whose genotype (0 for hom-ref, 3
// for hom-alt) holds more than half of the total likelihood. The outer vector stays aligned with
// contigSegments, so a segment at or below the threshold leaves an empty list.
std::vector<std::vector<int>> ContaminationModel::Contamination::homSites(int genotype, double threshold,
                                                                          thread_coop* coop) const
{
    std::vector<std::vector<int>> out(segmentation.contigSegments.size());
    forEachIndex(coop, out.size(), [&](size_t i) {
        if (!(minorAlleleFractions[i] > threshold))
            return;
        const std::vector<PileupRecord>& segment = segmentation.contigSegments[i];
        for (size_t j = 0; j < segment.size(); ++j) {
            const std::array<double, 4> L = genotypeLikelihoods(segment[j], contamination, minorAlleleFractions[i]);
            // Likelihoods of 0.001, 0.002, 0.002 and 0.02 give hom-alt a share of 0.02 / 0.025 =
            // 0.8, so the site is taken. The strict bound means a site can qualify for at most one
            // genotype.
            if (L[genotype] / (L[0] + L[1] + L[2] + L[3]) > 0.5)
                out[i].push_back(static_cast<int>(j));
        }
    });
    return out;
}

// Finds a record's position in a site list by contig name and position, so that sites called in
// one sample can be looked up in another. The keys view the contig names without copying them, so
// those names must outlive the index.
class ContaminationModel::Contamination::SiteIndex {
public:
    explicit SiteIndex(const std::vector<PileupRecord>& sites)
    {
        index.reserve(sites.size());
        for (size_t i = 0; i < sites.size(); ++i)
            index.emplace(key(sites[i]), static_cast<int>(i));
    }
    int find(const PileupRecord& r) const
    {
        auto it = index.find(key(r));
        return it == index.end() ? -1 : it->second;
    }

private:
    struct Key {
        std::string_view contig;
        uint32_t position;
        bool operator==(const Key& o) const { return position == o.position && contig == o.contig; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const
        {
            return std::hash<std::string_view>()(k.contig) ^ (size_t(k.position) * 0x9E3779B97F4A7C15ull);
        }
    };
    // A string_view must not be built from a null pointer, so a missing contig name becomes an
    // empty one.
    static Key key(const PileupRecord& r) { return Key{r.contig ? r.contig : "", r.position}; }
    std::unordered_map<Key, int, KeyHash> index;
};

// Builds an index for this one call. contaminationFromHoms uses the other overload, since it
// matches against the same sites in several rounds.
std::vector<int> ContaminationModel::Contamination::matchSites(const std::vector<std::vector<int>>& homs,
                                                               const Contamination& measured) const
{
    return matchSites(homs, SiteIndex(measured.sites));
}

std::vector<int> ContaminationModel::Contamination::matchSites(const std::vector<std::vector<int>>& homs,
                                                               const SiteIndex& index) const
{
    std::vector<int> out;
    for (size_t s = 0; s < homs.size(); ++s)
        for (int j : homs[s]) {
            // j counts within this model's segment, while the result counts within the indexed
            // sites. A site absent there, for example because the coverage filter dropped it in
            // the other sample, is skipped.
            const int i = index.find(segmentation.contigSegments[s][j]);
            if (i >= 0)
                out.push_back(i);
        }
    return out;
}

// Genotypes come from this model and read counts from measured, which in tumor-only mode is the
// same object. If either has no sites, contamination and contaminationError keep the values they
// had. The threshold is lowered until an estimate is precise enough; if none is, the last round's
// values stand.
void ContaminationModel::Contamination::contaminationFromHoms(const Contamination& measured, thread_coop* coop)
{
    if (measured.sites.empty() || sites.empty())
        return;
    const SiteIndex index(measured.sites);
    contaminationError = 1.0;
    double t = 0.4, c = 0;
    for (;;) {
        std::vector<int> S;
        bool countRef = false;
        // Thresholds 0.4 down to 0.28 use hom-alt sites, where ref reads point to contamination.
        // The round at 0.24 uses hom-ref sites instead, where alt reads do.
        if (t > 0.25) {
            S = matchSites(homSites(3, t, coop), index);
            countRef = true;
        } else if (t > 0.2) {
            S = matchSites(homSites(0, t, coop), index);
        } else {
            // At lower thresholds no genotypes are used: sites of measured with a small alt
            // fraction stand in for hom-ref ones.
            std::vector<double> fractions;
            for (const PileupRecord& r : measured.sites)
                if (altFraction(r) < 0.15)
                    fractions.push_back(altFraction(r));
            if (!fractions.empty()) {
                std::sort(fractions.begin(), fractions.end());
                const size_t n = fractions.size();
                // Position of the 90th percentile, capped at the last element: 25 fractions give
                // floor(22.5) = 22, a single one gives 0. The cutoff is never below 0.1, so a
                // percentile of 0.06 still admits sites up to 0.1.
                const size_t m = std::min(static_cast<size_t>(std::floor(0.9 * n)), n - 1);
                const double cutoff = std::max(fractions[m], 0.1);
                for (size_t i = 0; i < measured.sites.size(); ++i) {
                    const double x = altFraction(measured.sites[i]);
                    if (x < 0.15 && x <= cutoff)
                        S.push_back(static_cast<int>(i));
                }
            }
        }
        bool done = false;
        if (S.empty()) {
            c = 0;
            // Without sites the round yields no estimate; the error of 1 marks that, and the loop
            // goes on to the next threshold.
            contaminationError = 1.0;
        } else {
            double depth = 0, counted = 0, expected = 0;
            for (int i : S) {
                const PileupRecord& r = measured.sites[i];
                // f is the population frequency of the allele the sample lacks, so r.depth * f is
                // the number of such reads expected if the whole sample were foreign.
                const double f = countRef ? 1 - r.allele_frequency : r.allele_frequency;
                depth += r.depth;
                counted += countRef ? r.ref_count : r.alt_count;
                expected += r.depth * f;
            }
            // Foreign-looking reads that sequencing errors explain are subtracted first. With
            // depth 10000, f = 0.9 and an error rate of 0.003, expected is 9000 and E is 10, so
            // 460 counted reads give c = 450 / 9000 = 0.05. A negative difference becomes 0.
            const double E = std::round(depth * measured.errorRate / 3);
            c = std::max(counted - E, 0.0) / expected;
            double V = 0;
            for (int i : S) {
                const PileupRecord& r = measured.sites[i];
                const double f = countRef ? 1 - r.allele_frequency : r.allele_frequency;
                // Adds up a variance of the foreign read count. For c = 0.05, depth 100 and f =
                // 0.9 a site adds (0.5 + 0.95) * 4.5 = 6.525; 100 such sites give an error of
                // sqrt(652.5) / 9000, about 0.0028.
                V += (c * r.depth * (1 - f) + (1 - c)) * (c * r.depth * f);
            }
            contaminationError = std::sqrt(V) / expected;
            // Accepts an error below a fifth of the estimate plus 0.001, so c = 0.05 needs less
            // than 0.011. An estimate of 0 has V = 0 and is accepted at once.
            done = contaminationError < 0.2 * c + 0.001;
        }
        if (done)
            break;
        t -= 0.04;
        if (t < 0)
            break;
    }
    // Stored only after the loop: homSites reads contamination in each round and must keep seeing
    // the fitted value, not a partial estimate.
    contamination = c;
}

// ---- the algo -------------------------------------------------------------------------------------------------

ContaminationModel::ContaminationModel(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    if (printUsage("-i input.bam -r reference.fasta",
                   "         --algo %s [algo_options] output_contamination.tsv\n\n", kOptions))
        return;
    OptionTable table(kOptions);
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        // The short option comes back as its letter and has to be mapped to its table position; a
        // long option returns 0 with index already set.
        if (c == 'v')
            index = kVcf;
        else if (c != 0)
            throw InvalidArgument(name + ": unknown option");
        const char* option = kOptions[index].name;
        const char* v = optarg ? optarg : "";
        switch (index) {
        case kMinBaseQual: min_base_qual = onco::intOption(name, option, v, 0, 255); break;
        case kMinMapQual: min_map_qual = onco::intOption(name, option, v, 0, 255); break;
        case kVcf: vcf = v; break;
        case kMinAf: min_af = onco::doubleOption(name, option, v, 0, 1); break;
        case kMaxAf: max_af = onco::doubleOption(name, option, v, 0, 1); break;
        case kTumorSample: tumor_sample = v; break;
        case kNormalSample: normal_sample = v; break;
        case kMinDepth: min_depth = onco::intOption(name, option, v, 0, 2147483647); break;
        case kTumorPileup: tumor_pileup = v; break;
        case kNormalPileup: normal_pileup = v; break;
        case kTumorSegments: tumor_segments = v; break;
        case kReadFlagMask: read_flag_mask = parseReadFlagMask(read_flag_mask, v, kFixedMaskBits); break;
        default: throw InvalidArgument(name + ": unknown option");
        }
    }
    if (optind >= argc)
        throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc)
        throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    if (!ctx.reference)
        throw InvalidArgument(ctx.reads ? formatError("%s: Missing reference", name.c_str())
                                        : formatError("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reads)
        throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    if (tumor_sample.empty())
        throw InvalidArgument(name + ": Missing tumor sample name");
    if (vcf.empty())
        throw InvalidArgument(name + ": Germline population vcf (--vcf or -v) is required.");
    // Equal bounds are refused too, because exec compares strictly on both sides and would accept
    // no site.
    if (min_af >= max_af)
        throw InvalidArgument(
            formatError("%s: max_af %g has to be larger than min_af %g\n", name.c_str(), max_af, min_af));
    auto hasSample = [&](const std::string& sample) {
        if (const ReadFileHeader* header = ctx.reads->getHeader())
            for (const ReadGroup* g : header->readGroups)
                if (g->sm && sample == g->sm)
                    return true;
        return false;
    };
    if (!hasSample(tumor_sample))
        throw InvalidArgument(name + ": Tumor sample name not found: " + tumor_sample + ".");
    if (!normal_sample.empty() && !hasSample(normal_sample))
        throw InvalidArgument(name + ": Normal sample name not found: " + normal_sample + ".");
    auto open = [&](const std::string& path) {
        FILE* f = OutputFiles::openOutput(path, "w");
        if (!f)
            throw InvalidArgument(name + ": cannot open file " + path + ", " + strerror(errno));
        return f;
    };
    if (!tumor_pileup.empty())
        tumor_pileup_file = open(tumor_pileup);
    // The normal pileup is ignored without a normal sample. listFiles repeats this condition, so
    // that it names the files opened here; keep the two in step.
    if (!normal_pileup.empty() && !normal_sample.empty())
        normal_pileup_file = open(normal_pileup);
    if (!tumor_segments.empty())
        segments_file = open(tumor_segments);
    output_file = open(output);
    population = std::make_unique<VCFCache>(vcf);
    population->readHeader(population_header);
    std::vector<Contig> contigs;
    ctx.reference->getContigs(contigs);
    if (!population->checkContigs(contigs, false))
        throw InvalidArgument(name + ": contigs in vcf " + vcf + " are not compatible with the reference");
    const char *number, *type, *description;
    if (!population_header.getInfoDef("AF", &number, &type, &description))
        throw InvalidArgument(name + ": Population VCF file  " + vcf + " does not contain AF INFO field.");
}

// Closes what close did not reach. closeFile clears the pointer it is given, so no file is closed
// twice.
ContaminationModel::~ContaminationModel()
{
    for (FILE* f : {tumor_pileup_file, normal_pileup_file, segments_file, output_file})
        if (f)
            fclose(f);
}

void ContaminationModel::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const
{
    if (output.empty())
        return;
    outputs.push_back(output);
    if (!tumor_pileup.empty())
        outputs.push_back(tumor_pileup);
    if (!normal_pileup.empty() && !normal_sample.empty())
        outputs.push_back(normal_pileup);
    if (!tumor_segments.empty())
        outputs.push_back(tumor_segments);
    inputs.push_back(vcf);
}

void ContaminationModel::merge(const Shard&, Algo::Result* base)
{
    // merge owns the result from here on, and it is freed even when the cast fails or an insert
    // throws.
    std::unique_ptr<Algo::Result> owned(base);
    auto* r = dynamic_cast<Result*>(base);
    if (!r)
        return;
    tumor_records.insert(tumor_records.end(), r->tumor_records.begin(), r->tumor_records.end());
    normal_records.insert(normal_records.end(), r->normal_records.begin(), r->normal_records.end());
}

void ContaminationModel::filterByCoverage(std::vector<PileupRecord>& records) const
{
    filterByCoverage(records, min_depth, max_depth_mean_factor, min_depth_median_factor);
}

// Sets depth on the records and keeps those between two bounds taken from the data. For depths {5,
// 20, 30, 40, 400}, min_depth 10 and factors of 0.5 for the median and 3 for the mean, the 5 stays
// out of the statistics; the median 35 and mean 122.5 give bounds 17.5 and 367.5, so 20, 30 and 40
// remain.
void ContaminationModel::filterByCoverage(std::vector<PileupRecord>& records, int min_depth,
                                          double max_depth_mean_factor, double min_depth_median_factor)
{
    std::vector<int> D;
    for (PileupRecord& r : records) {
        r.depth = r.ref_count + r.alt_count + r.other_alt_count;
        if (r.depth > min_depth)
            D.push_back(r.depth);
    }
    if (D.empty()) {
        records.clear();
        return;
    }
    double sum = 0;
    for (int d : D)
        sum += d;
    const double mean = sum / D.size();
    std::sort(D.begin(), D.end());
    const size_t n = D.size();
    const double median = n % 2 ? D[n / 2] : (double(D[n / 2 - 1]) + D[n / 2]) / 2;
    const double lower = std::max(median * min_depth_median_factor, double(min_depth));
    const double upper = mean * max_depth_mean_factor;
    std::vector<PileupRecord> kept;
    // Both bounds are strict, and kept records hold their original order, on which segmentation
    // and the segment table depend.
    for (const PileupRecord& r : records)
        if (lower < r.depth && r.depth < upper)
            kept.push_back(r);
    records.swap(kept);
}

void ContaminationModel::writePileupTable(FILE* f, const std::vector<PileupRecord>& records, const std::string& sample,
                                          thread_coop* coop)
{
    fprintf(f, "#<METADATA>SAMPLE=%s\n", sample.c_str());
    fputs("contig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n", f);
    // Chunks of rows are formatted as tasks, a batch at a time, and written in order.
    constexpr size_t kChunk = 4096, kBatch = 64;
    const size_t chunks = (records.size() + kChunk - 1) / kChunk;
    std::vector<std::string> texts;
    // Working in batches limits the formatted text in memory to 64 * 4096 = 262144 rows, however
    // many records there are.
    for (size_t first = 0; first < chunks; first += kBatch) {
        texts.assign(std::min(kBatch, chunks - first), std::string());
        forEachIndex(coop, texts.size(), [&](size_t i) {
            const size_t lo = (first + i) * kChunk, hi = std::min(records.size(), lo + kChunk);
            std::string& text = texts[i];
            char line[512];
            for (size_t j = lo; j < hi; ++j) {
                const PileupRecord& r = records[j];
                // Sites no read touched are left out. One with nothing but filtered reads still
                // gets a row, with three zero counts.
                if (r.ref_count + r.alt_count + r.other_alt_count + r.filtered_count == 0)
                    continue;
                const int n = snprintf(line, sizeof line, "%s\t%u\t%d\t%d\t%d\t%.3g\n", r.contig, r.position + 1,
                                       r.ref_count, r.alt_count, r.other_alt_count, r.allele_frequency);
                // snprintf returns the length the full row needs, so a value at or above the
                // buffer size means the row was cut.
                if (n >= 0 && size_t(n) < sizeof line) {
                    text.append(line, size_t(n));
                } else if (n >= 0) {
                    // A contig name longer than the line buffer.
                    std::string wide(size_t(n) + 1, '\0');
                    snprintf(wide.data(), wide.size(), "%s\t%u\t%d\t%d\t%d\t%.3g\n", r.contig, r.position + 1,
                             r.ref_count, r.alt_count, r.other_alt_count, r.allele_frequency);
                    text.append(wide.data(), size_t(n));
                }
            }
        });
        for (const std::string& text : texts)
            fwrite(text.data(), 1, text.size(), f);
    }
}

void ContaminationModel::writeSegmentsTable(FILE* f, const Contamination& model, const std::string& sample)
{
    fprintf(f, "#<METADATA>SAMPLE=%s\n", sample.c_str());
    fputs("contig\tstart\tend\tminor_allele_fraction\n", f);
    const auto& segments = model.segmentation.contigSegments;
    // front and back need non-empty segments. Positions are stored from 0 and written from 1, and
    // the end column is the last site itself, not the position after it.
    for (size_t i = 0; i < segments.size() && i < model.minorAlleleFractions.size(); ++i)
        fprintf(f, "%s\t%u\t%u\t%.10g\n", segments[i].front().contig, segments[i].front().position + 1,
                segments[i].back().position + 1, model.minorAlleleFractions[i]);
}

void ContaminationModel::closeFile(FILE*& f, const std::string& path)
{
    FILE* file = f;
    // The caller's pointer is cleared before anything can throw, so the destructor does not close
    // the file again.
    f = nullptr;
    const bool bad = ferror(file) != 0;
    const int rc = fclose(file);
    if (bad || rc != 0) {
        // fclose also flushes, so a full disk may show up only there, with errno set. For an
        // earlier write failure errno may have changed since, so a general I/O error is reported.
        const int err = bad ? EIO : errno;
        OutputFiles::removeOutput(path);
        throw RuntimeError(formatError("Failed to close file %s: %s\n", path.c_str(), strerror(err)));
    }
}

void ContaminationModel::close()
{
    if (!output_file)
        return;
    if (tumor_pileup_file) {
        // The pileup tables are written before filterByCoverage shrinks the records, so they list
        // sites the model will not use.
        writePileupTable(tumor_pileup_file, tumor_records, tumor_sample, ctx->coop);
        closeFile(tumor_pileup_file, tumor_pileup);
    }
    if (normal_pileup_file) {
        writePileupTable(normal_pileup_file, normal_records, normal_sample, ctx->coop);
        closeFile(normal_pileup_file, normal_pileup);
    }
    filterByCoverage(tumor_records);
    filterByCoverage(normal_records);
    Contamination tumor(tumor_records);
    if (!tumor.sites.empty())
        tumor.fit(ctx->coop);
    double contamination, error;
    if (!normal_sample.empty()) {
        Contamination normal(normal_records);
        if (!normal.sites.empty())
            normal.fit(ctx->coop);
        // The normal supplies the homozygous sites and the tumor the counts, so the result stored
        // in the normal model describes the tumor and is printed under the tumor's name.
        normal.contaminationFromHoms(tumor, ctx->coop);
        contamination = normal.contamination;
        error = normal.contaminationError;
    } else {
        tumor.contaminationFromHoms(tumor, ctx->coop);
        contamination = tumor.contamination;
        error = tumor.contaminationError;
    }
    fputs("sample\tcontamination\terror\n", output_file);
    fprintf(output_file, "%s\t%.10g\t%.10g\n", tumor_sample.c_str(), contamination, error);
    if (segments_file) {
        writeSegmentsTable(segments_file, tumor, tumor_sample);
        closeFile(segments_file, tumor_segments);
    }
    closeFile(output_file, output);
}

// ---- the engine -----------------------------------------------------------------------------------------------

class ContaminationModel::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, ContaminationModel& algo)
        : Algo::Engine(ctx, algo), owner(algo), population(algo.population->clone())
    {
        // The tumor is entry 0 and the normal entry 1; Site::records and the end of exec use the
        // same order.
        samples.push_back(algo.tumor_sample);
        if (!algo.normal_sample.empty())
            samples.push_back(algo.normal_sample);
    }

    void init() override
    {
        Algo::Engine::init();
        population->setContig(ctx->shard.contig);
    }

    void exec(Locus s, Locus e) override;

    Algo::Result* done() override
    {
        // The swaps hand the counts over without copying and leave the engine empty for further
        // work. The caller receives ownership, and merge frees the result.
        auto* r = new Result;
        r->tumor_records.swap(tumor_records);
        r->normal_records.swap(normal_records);
        tumor_records.clear();
        normal_records.clear();
        return r;
    }

private:
    struct Site {
        uint32_t position;
        char ref, alt;
        PileupRecord records[2];
    };
    void pileup(const Read* r, Locus s, Locus e);

    ContaminationModel& owner;
    Locus ref_start = 0, ref_end = 0;
    std::vector<char> ref_bases;
    std::vector<const VCFCache::Event*> events;
    std::unique_ptr<VCFCache> population;
    std::vector<PileupRecord> tumor_records, normal_records;
    std::vector<Site> sites;  // the accepted sites of the step, ascending
    std::vector<std::string> samples;
};

void ContaminationModel::Engine::exec(Locus s, Locus e)
{
    // Set before the early returns, so that it advances even when the step has no events, reads or
    // sites, and before e may be cut back below.
    start = e;
    {
        ScopedTimer t(getTimer("fetch_ref"));
        ref_start = s > 0 ? s - 1 : 0;
        ref_bases.resize(e + 1 - ref_start);
        const int n = ctx->reference->fetch(ctx->shard.contig, ref_start, e + 1, ref_bases.data());
        if (n <= 0)
            return;
        ref_end = ref_start + n;
    }
    // At the end of a contig the fetch may deliver fewer bases than asked for, and the step then
    // ends where the reference does.
    e = std::min(e, ref_end);
    {
        ScopedTimer t(getTimer("fetch_vcf"));
        events.clear();
        population->load(s, e);
        population->getEvents(s, e, events);
    }
    if (events.empty())
        return;
    std::list<Read*> reads;
    {
        ScopedTimer t(getTimer("fetch"));
        ctx->reads->getReads(s, e, owner.read_flag_mask, reads);
    }
    if (reads.empty())
        return;
    ScopedTimer t(getTimer("build_pileup"));
    sites.clear();
    for (size_t i = 0; i < events.size(); ++i) {
        const VCFCache::Event* ev = events[i];
        // Positions with several records are dropped entirely: 100, 205, 205, 300 leaves 100 and
        // 300. Comparing neighbours works because equal positions are adjacent, and doing it
        // before the other tests lets a record that would fail them still rule out its twin.
        if ((i > 0 && events[i - 1]->pos == ev->pos) || (i + 1 < events.size() && events[i + 1]->pos == ev->pos))
            continue;
        // An event that starts outside the step is left to the step holding its start, so a site
        // is not counted twice.
        if (ev->pos < int64_t(s) || ev->pos >= int64_t(e))
            continue;
        // Lengths of 1 restrict the sites to single-base changes with one alternative allele,
        // since a list such as A,G is longer.
        if (!ev->hasColumn(VCFCache::Event::INFO) || ev->columnLength(VCFCache::Event::REF) != 1 ||
            ev->columnLength(VCFCache::Event::ALT) != 1)
            continue;
        const char* af = strstr(ev->column(VCFCache::Event::INFO), "AF=");
        if (!af)
            continue;
        const double p = strtod(af + 3, nullptr);
        // Written as a negation so that a NaN frequency is rejected as well. The strict bounds
        // keep p away from 0 and 1, where genotypePriors would take the logarithm of 0.
        if (!(p > owner.min_af && p < owner.max_af))
            continue;
        Site site;
        site.position = static_cast<uint32_t>(ev->pos);
        site.ref = *ev->column(VCFCache::Event::REF);
        site.alt = *ev->column(VCFCache::Event::ALT);
        for (PileupRecord& r : site.records) {
            r = PileupRecord();
            // The record holds the contig name by pointer, so the name has to live until close has
            // written the tables.
            r.contig = ctx->shard.contig;
            r.position = site.position;
            r.allele_frequency = p;
        }
        sites.push_back(site);
    }
    if (sites.empty())
        return;
    for (const Read* r : reads)
        pileup(r, s, e);
    // Accepted sites are stored even when no read counted there, which keeps the tumor and normal
    // lists parallel. Empty ones are dropped later by the depth filter and the table writer.
    for (const Site& site : sites) {
        tumor_records.push_back(site.records[0]);
        if (samples.size() == 2)
            normal_records.push_back(site.records[1]);
    }
    sites.clear();
}

// Adds one read to the records of its sample at the sites it covers within the step. Reads without
// a read group sample, or from a sample not asked for, are ignored.
void ContaminationModel::Engine::pileup(const Read* r, Locus s, Locus e)
{
    if (!r->rg || !r->rg->sample)
        return;
    int sample = -1;
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i] == r->rg->sample) {
            sample = static_cast<int>(i);
            break;
        }
    if (sample < 0)
        return;
    const Locus lo = std::max<Locus>(r->pos, s), hi = std::min<Locus>(r->end, e);
    // The binary search needs sites in ascending order, which exec provides by taking them from
    // the events in sequence.
    auto first = std::lower_bound(sites.begin(), sites.end(), lo,
                                  [](const Site& a, Locus x) { return a.position < x; });
    if (first == sites.end() || first->position > hi)
        return;
    ReadBlock blk;
    if (lo >= hi)
        return;
    r->initBlocks(blk, lo, hi, BLOCK_MATCH | BLOCK_DEL);
    onco::clipShortFragment(*r, blk);
    const uint8_t* quals = r->getQuals();
    const char* bases = r->getBases();
    // Blocks and sites both run upwards, so one cursor serves the whole read and no site is
    // counted twice for it.
    auto cursor = first;
    while (cursor != sites.end() && r->nextBlock(blk)) {
        if (blk.rend <= blk.rstart)
            continue;
        // Sites in a gap between blocks are passed over without being counted.
        while (cursor != sites.end() && cursor->position < blk.rstart)
            ++cursor;
        for (; cursor != sites.end() && cursor->position < blk.rend; ++cursor) {
            PileupRecord& rec = cursor->records[sample];
            // Tested before the base lookup, since a deletion has no read base at the site. Such
            // reads raise filtered_count but not the depth.
            if (r->mapq < owner.min_map_qual || blk.kind == BLOCK_DEL) {
                ++rec.filtered_count;
                continue;
            }
            // Converts the reference position to a position in the read: a block starting at
            // reference 1000 and read base 20 puts site 1007 at read base 27.
            const int q = blk.qstart + int(cursor->position - blk.rstart);
            if (quals[q] < owner.min_base_qual)
                continue;
            const char b = bases[q];
            // A third base is kept apart because it feeds the error rate; an N counts nowhere,
            // like a base of low quality.
            if (b == cursor->ref)
                ++rec.ref_count;
            else if (b == cursor->alt)
                ++rec.alt_count;
            else if (b != 'N')
                ++rec.other_alt_count;
        }
    }
}

uint32_t ContaminationModel::pieceLengthHint(uint64_t workBases) const
{
    // Aims at 128 pieces within fixed limits: 12.8 million bases give pieces of 100000, less than
    // 6.4 million gives the minimum of 50000, and more than 128 million the maximum of 1000000.
    return static_cast<uint32_t>(std::clamp<uint64_t>(workBases / 128, 50000, 1000000));
}

Algo::Engine* ContaminationModel::createEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

static TemplateAlgoBuilder<ContaminationModel> contaminationModelBuilder("ContaminationModel", "TNhaplotyper");
