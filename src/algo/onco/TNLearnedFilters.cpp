// The tumor/normal filters that learn between passes (strand_bias, haplotype) and the read orientation filter.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "algo/onco/BrentOptimizer.h"
#include "algo/onco/TNFilters.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/MathUtil.h"
#include "base/StringUtil.h"
#include "readdata/variant/VCFHeader.h"

namespace {

// The base 10 logarithm of e. Multiplying a natural logarithm by it gives a base 10 one, and
// dividing goes back: ln 100 is about 4.605, times 0.4343 gives 2.
constexpr double kLog10OfE = 0.4342944819032518;

}  // namespace

// ---- strand_bias ---------------------------------------------------------------------------------------------------

StrandBiasTNFilter::StrandBiasTNFilter(const std::map<std::string, std::string>&, const TNFilterContext& context,
                                       const std::string& name)
    : AlleleTNFilter(name), tumorSample(context.tumorSample)
{
    // Set before the list below, whose last entry is built from both.
    artifactAlpha = initialAlpha;
    artifactBeta = initialBeta;
    // The order matters, because the entries are picked by index. Entry 0 is flat and serves the
    // case without an artifact. Entries 1 to 3 describe the strand the artifact is not on, for no
    // length change, a short indel and a longer one. Entry 4 describes the artifact's own strand,
    // and finishLearning replaces it.
    distributions = {BetaBinomialDistribution(1, 1), BetaBinomialDistribution(1, 1000),
                     BetaBinomialDistribution(1, 5000), BetaBinomialDistribution(1, 50000),
                     BetaBinomialDistribution(artifactAlpha, artifactBeta)};
}

std::vector<StrandBiasTNFilter::VarRecord> StrandBiasTNFilter::computeRecords(const VariantGetter& getter) const
{
    std::vector<VarRecord> records;
    computeRecords(getter, records);
    return records;
}

// Works out, for each ALT, how probable it is that its reads are an artifact of the forward or of
// the reverse strand. It first sums the depths and checks the table, and only then fills the
// records. So records ends up either empty, meaning no opinion, or with exactly one entry per ALT.
void StrandBiasTNFilter::computeRecords(const VariantGetter& getter, std::vector<VarRecord>& records) const
{
    records.clear();
    const std::string_view text = getter.infoEntry("AS_SB_TABLE").text();
    if (text.empty())
        return;
    thread_local std::vector<std::vector<int>> groups;
    parseIntGroups(text, groups);
    if (groups.size() < 2)
        return;
    const std::vector<Allele>& alts = getter.alts();
    // The table must hold two counts for the REF and for every evaluated allele; otherwise no opinion.
    if (groups[0].size() < 2)
        return;
    // The depths of a strand take in the REF and all evaluated ALTs. Groups (20, 30) and (5, 0)
    // give a forward depth of 25 and a reverse depth of 30.
    int64_t forwardDepth = groups[0][0], reverseDepth = groups[0][1];
    bool evaluated = false;
    for (size_t k = 0; k < alts.size(); ++k) {
        if (VariantGetter::isSymbolic(alts[k]))
            continue;
        // This covers the reads of groups[k + 1] in the second loop as well, which does not check
        // again.
        if (k + 1 >= groups.size() || groups[k + 1].size() < 2)
            return;
        evaluated = true;
        forwardDepth += groups[k + 1][0];
        reverseDepth += groups[k + 1][1];
    }
    if (!evaluated)
        return;
    // Sized to the ALTs at once, so that an allele skipped below keeps a default record and the
    // others stay at their own index.
    records.assign(alts.size(), VarRecord());
    // The artifact prior is split evenly between the two strands. Halves and remainder add up to
    // 1: a prior of 0.02 gives 0.01, 0.01 and 0.98.
    const double logPrior = std::log10(artifactPrior / 2), logNoPrior = std::log10(1 - artifactPrior);
    for (size_t k = 0; k < alts.size(); ++k) {
        if (VariantGetter::isSymbolic(alts[k]))
            continue;
        VarRecord& r = records[k];
        r.position = (uint64_t)getter.pos();
        r.forwardDepth = (int32_t)forwardDepth;
        r.reverseDepth = (int32_t)reverseDepth;
        r.altForward = groups[k + 1][0];
        r.altReverse = groups[k + 1][1];
        const int alt = r.altForward + r.altReverse;
        // The absolute difference, so deletions and insertions of equal size are treated alike.
        const long d = std::labs((long)alts[k].length - (long)getter.ref().length);
        // Negative counts cannot be weighed: no opinion for this allele.
        if (alt == 0 || d > longestArtifactIndel || r.altForward < 0 || r.altReverse < 0 ||
            r.altForward > r.forwardDepth || r.altReverse > r.reverseDepth)
            continue;
        // Picks the entry by length change: 1 for equal lengths, 2 below longIndelLength, 3 from
        // there on.
        const BetaBinomialDistribution& e =
            distributions[d == 0 ? 1 : (d < longIndelLength ? 2 : 3)];
        const int fd = r.forwardDepth, rd = r.reverseDepth;
        // Three explanations in log10. First, a forward artifact: the forward ALT count follows
        // the artifact distribution, the reverse one e. Second, the same with the strands swapped.
        // Third, no artifact: the coefficients give the chance of this split between strands for
        // the given total, and the flat distribution weighs the total. For depths 2 and 2 with one
        // ALT read each, the split has the chance 2 * 2 / 6 = 2/3.
        double scores[3] = {kLog10OfE * (tabledLogProbability(distributions[4], fd, r.altForward) +
                                          tabledLogProbability(e, rd, r.altReverse)) +
                                 logPrior,
                             kLog10OfE * (tabledLogProbability(distributions[4], rd, r.altReverse) +
                                          tabledLogProbability(e, fd, r.altForward)) +
                                 logPrior,
                             log10BinomialCoefficient(fd, r.altForward) + log10BinomialCoefficient(rd, r.altReverse) -
                                 log10BinomialCoefficient(fd + rd, alt) +
                                 kLog10OfE * tabledLogProbability(distributions[0], fd + rd, alt) + logNoPrior};
        // All three scores are normalized together, so the two kept probabilities are relative to
        // the explanation without an artifact as well.
        normalizeFromLog10(scores, scores + 3, false, false);
        r.forwardArtifactProb = scores[0];
        r.reverseArtifactProb = scores[1];
    }
}

namespace {

// The records predictInto last worked out on this thread and the record they belong to: a learning engine calls
// learn on the record it has just predicted, which then takes them instead of working them out again.
struct StrandRecords {
    const StrandBiasTNFilter* filter = nullptr;
    const VariantGetter* getter = nullptr;
    // Identifies the record's text by address and length; the text itself belongs to the getter's
    // side and is not copied here.
    const char* table = nullptr;  // the record's AS_SB_TABLE text and position
    size_t tableLength = 0;
    int64_t position = -1;
    std::vector<StrandBiasTNFilter::VarRecord> records;

    // The getter's address alone does not settle it, since one getter object can come to hold
    // another record; hence the position and the table text are compared too.
    bool matches(const StrandBiasTNFilter* f, const VariantGetter& g) const
    {
        if (filter != f || getter != &g || position != (int64_t)g.pos())
            return false;
        const std::string_view text = g.infoEntry("AS_SB_TABLE").text();
        return text.data() == table && text.size() == tableLength;
    }
    // Only labels the cache. The caller must have filled records for the same filter and getter,
    // or matches would vouch for the wrong ones.
    void keep(const StrandBiasTNFilter* f, const VariantGetter& g)
    {
        const std::string_view text = g.infoEntry("AS_SB_TABLE").text();
        filter = f;
        getter = &g;
        table = text.data();
        tableLength = text.size();
        position = (int64_t)g.pos();
    }
};

// All strand_bias filters on a thread share this one slot, which is why the filter's address is
// part of what matches compares.
thread_local StrandRecords lastStrandRecords;

}  // namespace

// Works the records out straight into the thread's cache, where learn can pick them up. The two
// artifact explanations exclude each other, so their probabilities add: 0.6 and 0.1 give 0.7.
void StrandBiasTNFilter::predictInto(const VariantGetter& getter, const std::vector<unsigned char>&, Locus,
                                     std::vector<double>& out) const
{
    out.clear();
    StrandRecords& last = lastStrandRecords;
    computeRecords(getter, last.records);
    last.keep(this, getter);
    for (const VarRecord& r : last.records)
        out.push_back(r.forwardArtifactProb + r.reverseArtifactProb);
}

// Flattens each record into seven doubles that predictPrepared reads back in the same order; a
// change to one needs the same change to the other. The probabilities are those of the current
// prior and distributions, and predictPrepared does not work them out anew. A local buffer is
// used, so the cached records stay as they are.
void StrandBiasTNFilter::prepareInto(const VariantGetter& getter, std::vector<double>& parts) const
{
    thread_local std::vector<VarRecord> records;
    computeRecords(getter, records);
    parts.clear();
    // Positions and counts are integers well inside a double's exact range.
    for (const VarRecord& r : records)
        parts.insert(parts.end(), {(double)r.position, (double)r.forwardDepth, (double)r.reverseDepth,
                                   (double)r.altForward, (double)r.altReverse, r.forwardArtifactProb,
                                   r.reverseArtifactProb});
}

// Rebuilds the records from prepareInto's output without touching the table text. count must be a
// multiple of seven: 14 values make two records.
void StrandBiasTNFilter::predictPrepared(const VariantGetter& getter, const double* parts, size_t count,
                                         std::vector<double>& out) const
{
    out.clear();
    StrandRecords& last = lastStrandRecords;
    // Old entries are not cleared, which does no harm because all seven fields are overwritten
    // below.
    last.records.resize(count / 7);
    for (VarRecord& r : last.records) {
        r.position = (uint64_t)parts[0];
        r.forwardDepth = (int32_t)parts[1];
        r.reverseDepth = (int32_t)parts[2];
        r.altForward = (int32_t)parts[3];
        r.altReverse = (int32_t)parts[4];
        r.forwardArtifactProb = parts[5];
        r.reverseArtifactProb = parts[6];
        parts += 7;
        out.push_back(r.forwardArtifactProb + r.reverseArtifactProb);
    }
    // Labels the cache as predictInto does, so that a following learn takes these records.
    last.keep(this, getter);
}

// Only collects: the records are appended under their contig, and neither the prior nor the
// distributions change before finishLearning.
void StrandBiasTNFilter::learn(const VariantGetter& getter, const std::vector<double>&,
                               const std::vector<std::vector<double>>&, const std::map<TNFilter*, std::vector<double>>&)
{
    StrandRecords& last = lastStrandRecords;
    if (!last.matches(this, getter))
        computeRecords(getter, last.records);
    // Each cached result is used once. A later learn on the same record computes again and cannot
    // pick up probabilities from before finishLearning changed the parameters.
    last.filter = nullptr;
    if (last.records.empty())
        return;
    std::vector<VarRecord>& list = recordsByContig[getter.contig()];
    list.insert(list.end(), last.records.begin(), last.records.end());
}

// Copies the other filter's records and leaves it as it was. Pieces taken earlier are folded in
// first, so that the records stay in the order in which the merges were called.
void StrandBiasTNFilter::merge(const TNFilter& other)
{
    foldTaken();
    const auto& o = static_cast<const StrandBiasTNFilter&>(other);
    for (const auto& [contig, records] : o.recordsByContig) {
        std::vector<VarRecord>& list = recordsByContig[contig];
        list.insert(list.end(), records.begin(), records.end());
    }
}

// The cheap counterpart of merge: it takes over the whole map by moving it and puts off the
// copying to foldTaken. The other filter is left without records.
void StrandBiasTNFilter::mergeTaken(TNFilter& other)
{
    auto& o = static_cast<StrandBiasTNFilter&>(other);
    if (!o.recordsByContig.empty())
        takenRecords.push_back(std::move(o.recordsByContig));
    // A moved-from map is valid but its content is unspecified; clearing it makes it empty for
    // certain.
    o.recordsByContig.clear();
}

namespace {

// A strand artifact candidate as the artifact fit weighs it: its counts and probabilities, and the natural log of
// each strand's binomial coefficient, which no distribution changes.
struct StrandArtifactCandidate {
    int32_t forwardDepth, altForward, reverseDepth, altReverse;
    double forwardProb, reverseProb;
    // Natural logarithms, filled only while the counts fit the tables; otherwise they stay 0 and
    // are not used.
    double forwardCoefficient, reverseCoefficient;
};

constexpr int kStrandTableReach = 1 << 14;  // counts below this have their lgamma terms tabled

// One distribution's lgamma terms by count (k + alpha, n - k + beta, n + alpha + beta), NaN until worked out: the
// terms BetaBinomialDistribution::logProbability adds up, the same bits.
class StrandArtifactTerms {
public:
    // Empties all three tables, because their terms depend on the distribution's alpha and beta.
    // The distribution is kept by address, so it must outlive the calls that follow.
    void reset(const BetaBinomialDistribution& d, size_t size)
    {
        dist = &d;
        a.assign(size, std::numeric_limits<double>::quiet_NaN());
        b.assign(size, std::numeric_limits<double>::quiet_NaN());
        ab.assign(size, std::numeric_limits<double>::quiet_NaN());
    }
    // d.logProbability(n, k) for a count of the tables' reach (0 <= k <= n < size) whose coefficient term is
    // log10BinomialCoefficient(n, k) / log10(e).
    double logProbability(int n, int k, double coefficient)
    {
        // Each term is computed on first use and then shared by all candidates with the same
        // count. For n = 30 and k = 5 the places are a[5], b[25] and ab[30].
        double& x = a[(size_t)k];
        if (std::isnan(x))
            x = lnGamma(k + dist->alpha);
        double& y = b[(size_t)(n - k)];
        if (std::isnan(y))
            y = lnGamma(n - k + dist->beta);
        double& z = ab[(size_t)n];
        if (std::isnan(z))
            z = lnGamma(n + dist->alpha + dist->beta);
        // The order of the additions is part of the result: floating-point sums depend on it, and
        // another order could change the last bits.
        return x + y - z + coefficient - dist->lnBeta;
    }

private:
    const BetaBinomialDistribution* dist = nullptr;
    std::vector<double> a, b, ab;
};

}  // namespace

// Sums the log-likelihood of both strands over the candidates, each weighted with the probability
// that the artifact is on that strand. It adds up the same terms as the tabled objective in
// finishLearning and is used there when a count is out of the tables' reach.
double StrandBiasTNFilter::artifactLogLikelihood(const std::vector<const VarRecord*>& candidates, double mean,
                                                 double alpha) const
{
    // Beta follows from the mean, which equals alpha / (alpha + beta). For a mean of 0.25 and
    // alpha 2, beta is (4 - 1) * 2 = 6, and 2 / 8 is 0.25 again.
    const BetaBinomialDistribution bb(alpha, (1 / mean - 1) * alpha);
    double sum = 0;
    for (const VarRecord* r : candidates)
        sum += r->forwardArtifactProb * tabledLogProbability(bb, r->forwardDepth, r->altForward) +
               r->reverseArtifactProb * tabledLogProbability(bb, r->reverseDepth, r->altReverse);
    return sum;
}

// Brings the maps put aside by mergeTaken into recordsByContig, in the order they were taken. It
// must run before anything reads or extends the learned records; with nothing taken it returns at
// once.
void StrandBiasTNFilter::foldTaken()
{
    if (takenRecords.empty())
        return;
    std::map<std::string, size_t> sizes;
    for (const auto& taken : takenRecords)
        for (const auto& [contig, records] : taken)
            sizes[contig] += records.size();
    // Reserves the full size per contig first, so that a list is not moved again and again while
    // the pieces are appended.
    for (const auto& [contig, size] : sizes) {
        std::vector<VarRecord>& list = recordsByContig[contig];
        list.reserve(list.size() + size);
    }
    for (const auto& taken : takenRecords)
        for (const auto& [contig, records] : taken) {
            std::vector<VarRecord>& list = recordsByContig[contig];
            list.insert(list.end(), records.begin(), records.end());
        }
    takenRecords.clear();
}

// Refits the model from all records learned in the pass: first the artifact prior, then the mean
// of the artifact distribution, then its alpha by search, with beta following from the two. Later
// predictions use the new values.
void StrandBiasTNFilter::finishLearning()
{
    foldTaken();
    // Points into the lists of recordsByContig. A list is sorted before its addresses are taken,
    // and the lists must not change until the fit is done.
    std::vector<const VarRecord*> candidates;
    double nonArtifactSum = 0, artifactSum = 0, artifactAlt = 0, artifactDepth = 0;
    const auto byPosition = [](const VarRecord& a, const VarRecord& b) { return a.position < b.position; };
    for (auto& [contig, records] : recordsByContig) {
        // The pieces come in order: the records mostly are in position order already.
        if (!std::is_sorted(records.begin(), records.end(), byPosition))
            std::stable_sort(records.begin(), records.end(), byPosition);
        for (const VarRecord& r : records) {
            const double p = r.forwardArtifactProb + r.reverseArtifactProb;
            // Each record counts here with its non-artifact share, candidates included, while the
            // artifact sums below come from the candidates alone.
            nonArtifactSum += 1 - p;
            if (p > minArtifactProbability)
                candidates.push_back(&r);
        }
    }
    for (const VarRecord* r : candidates) {
        artifactSum += r->forwardArtifactProb + r->reverseArtifactProb;
        // Each strand's counts are weighted with that strand's artifact probability: 8 forward ALT
        // reads at 0.75 contribute 6.
        artifactAlt += r->altForward * r->forwardArtifactProb + r->altReverse * r->reverseArtifactProb;
        artifactDepth += r->forwardDepth * r->forwardArtifactProb + r->reverseDepth * r->reverseArtifactProb;
    }
    // The pseudo counts act as records seen beforehand. Without candidates artifactSum is 0, and
    // the artifact pseudo count alone forms the numerator.
    artifactPrior = (artifactSum + artifactPseudoCount) /
                    (artifactPseudoCount + nonArtifactSum + artifactSum + nonArtifactPseudoCount);
    // The weighted share of ALT reads, with initialAlpha and initialBeta acting as earlier ALT and
    // other reads. Without candidates it is the mean of the initial distribution.
    const double mean = (artifactAlt + initialAlpha) / (artifactDepth + initialAlpha + initialBeta);

    // The candidates' likelihood under each alpha the search tries, as artifactLogLikelihood sums it: the
    // coefficient terms are worked out once, the lgamma terms once per distribution and count.
    std::vector<StrandArtifactCandidate> weighed;
    weighed.reserve(candidates.size());
    int largest = 0;
    bool tabled = true;  // every count lies within the tables' reach
    for (const VarRecord* r : candidates) {
        StrandArtifactCandidate c{r->forwardDepth, r->altForward, r->reverseDepth, r->altReverse,
                                  r->forwardArtifactProb, r->reverseArtifactProb, 0, 0};
        // Checks both strands, since one count outside the tables sends the whole fit to
        // artifactLogLikelihood; the coefficients of later candidates are then no longer worked
        // out.
        for (const auto& [n, k] : {std::pair{c.forwardDepth, c.altForward}, std::pair{c.reverseDepth, c.altReverse}})
            if (k < 0 || k > n || n >= kStrandTableReach)
                tabled = false;
        if (tabled) {
            c.forwardCoefficient = log10BinomialCoefficient(c.forwardDepth, c.altForward) / kLog10OfE;
            c.reverseCoefficient = log10BinomialCoefficient(c.reverseDepth, c.altReverse) / kLog10OfE;
            // Tracking the depths is enough: k and n - k never exceed n, so one size fits all
            // three tables.
            largest = std::max({largest, c.forwardDepth, c.reverseDepth});
        }
        weighed.push_back(c);
    }
    StrandArtifactTerms terms;
    auto objective = [&](double alpha) {
        if (!tabled)
            return artifactLogLikelihood(candidates, mean, alpha);
        const BetaBinomialDistribution bb(alpha, (1 / mean - 1) * alpha);
        // One more than the largest depth, because the depth itself is used as an index. The reset
        // is needed for each alpha tried, as the terms of the last one no longer hold.
        terms.reset(bb, (size_t)largest + 1);
        double sum = 0;
        for (const StrandArtifactCandidate& c : weighed)
            sum += c.forwardProb * terms.logProbability(c.forwardDepth, c.altForward, c.forwardCoefficient) +
                   c.reverseProb * terms.logProbability(c.reverseDepth, c.altReverse, c.reverseCoefficient);
        return sum;
    };
    const BrentOptimizer brent(100, 0.01, 0.01);
    // With the mean held fixed, alpha is the only unknown, and a search in one dimension is
    // enough. It starts from initialAlpha, not from the previous pass's result.
    artifactAlpha = brent.optimize(objective, false, 0.01, 100, initialAlpha).first;
    // Uses the same relation as the objective, so the stored pair keeps the mean the search
    // assumed.
    artifactBeta = (1 / mean - 1) * artifactAlpha;
    distributions[4] = BetaBinomialDistribution(artifactAlpha, artifactBeta);
    // Comes last because candidates points into these lists. The next pass then starts without the
    // records of this one.
    recordsByContig.clear();
}

void StrandBiasTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"Evidence for alt allele comes from one read direction only\"");
}

// ---- haplotype -----------------------------------------------------------------------------------------------------

FilteredHaplotypeTNFilter::FilteredHaplotypeTNFilter(const std::map<std::string, std::string>& options,
                                                     const TNFilterContext& context, const std::string& name)
    : SiteTNFilter(name), tumorSample(context.tumorSample)
{
    maxHaplotypeDistance = filterIntOption(options, "max_haplotype_distance", 100, 0);
}

// Builds the text that records on one haplotype share, or an empty string if the tumor sample has
// no phasing. On chr1, PGT 0|1 and PID 100_A_T give chr1, a tab and 0|1100_A_T. learn and
// predictInto both use it, so their keys agree.
std::string FilteredHaplotypeTNFilter::haplotypeKey(const VariantGetter& getter) const
{
    // The first of each key's values.
    auto first = [](const VariantGetter::Span& s) {
        const std::string_view t = s.text();
        // Without a comma find returns npos, and substr then takes the whole text.
        return t.substr(0, t.find(','));
    };
    const VariantGetter::Span pgt = getter.formatEntry(tumorSample, "PGT");
    const VariantGetter::Span pid = getter.formatEntry(tumorSample, "PID");
    // The null checks come first, so that first is applied only to entries that are present.
    if (!pgt.value || !pid.value || first(pgt) == "." || first(pid) == ".")
        return std::string();
    // The contig belongs to the key: equal phasing texts on two contigs are different haplotypes.
    std::string key = getter.contig();
    key += '\t';
    key += first(pgt);
    key += first(pid);
    return key;
}

// Stores, under the haplotype and position, the highest probability that the other filters gave
// this record. Unphased records are left out.
void FilteredHaplotypeTNFilter::learn(const VariantGetter& getter, const std::vector<double>&,
                                      const std::vector<std::vector<double>>&,
                                      const std::map<TNFilter*, std::vector<double>>& outputs)
{
    const std::string key = haplotypeKey(getter);
    if (key.empty())
        return;
    double m = 0;
    for (const auto& [filter, probs] : outputs) {
        // The filter's own output is skipped, or its earlier verdicts would feed back into what it
        // learns. Filters whose category() is 2 and those without an opinion do not count either.
        if (filter->category() == 2 || filter->name() == filterName || probs.empty())
            continue;
        for (double p : probs)
            if (p > m)
                m = p;
    }
    // A maximum of 0 is stored too; predictInto ignores it, since it needs a probability above 0.
    learnedHaplotypes[key].emplace((uint32_t)getter.pos(), m);
}

void FilteredHaplotypeTNFilter::merge(const TNFilter& other)
{
    foldTaken();
    const auto& o = static_cast<const FilteredHaplotypeTNFilter&>(other);
    for (const auto& [key, entries] : o.learnedHaplotypes) {
        auto& mine = learnedHaplotypes[key];
        // The end is only a hint: it makes insertion quick when positions arrive in ascending
        // order, while the container still puts each entry in its sorted place.
        for (const auto& e : entries)
            mine.insert(mine.end(), e);
    }
}

// Takes the other filter's table over without copying entries. They count only after foldTaken,
// which both merge and finishLearning call first.
void FilteredHaplotypeTNFilter::mergeTaken(TNFilter& other)
{
    auto& o = static_cast<FilteredHaplotypeTNFilter&>(other);
    if (!o.learnedHaplotypes.empty())
        takenHaplotypes.push_back(std::move(o.learnedHaplotypes));
    o.learnedHaplotypes.clear();
}

void FilteredHaplotypeTNFilter::foldTaken()
{
    for (Table& taken : takenHaplotypes) {
        // The first piece is taken over whole when nothing has been learned here yet; only the
        // later ones are inserted entry by entry.
        if (learnedHaplotypes.empty()) {
            learnedHaplotypes = std::move(taken);
            continue;
        }
        for (const auto& [key, entries] : taken) {
            auto& mine = learnedHaplotypes[key];
            for (const auto& e : entries)
                mine.insert(mine.end(), e);
        }
    }
    takenHaplotypes.clear();
}

// Publishes what was learned as a new constant table. predictInto reads only haplotypeTable, so
// entries still being collected do not affect predictions. Holders of the previous pointer keep
// the previous table.
void FilteredHaplotypeTNFilter::finishLearning()
{
    foldTaken();
    haplotypeTable = std::make_shared<const Table>(std::move(learnedHaplotypes));
    learnedHaplotypes.clear();
}

// Looks up the record's haplotype and gives each ALT the highest probability stored within
// maxHaplotypeDistance. An entry at the record's own position has distance 0 and is included.
void FilteredHaplotypeTNFilter::predictInto(const VariantGetter& getter, const std::vector<unsigned char>&, Locus,
                                            std::vector<double>& out) const
{
    out.clear();
    const std::string key = haplotypeKey(getter);
    if (key.empty())
        return;
    auto it = haplotypeTable->find(key);
    if (it == haplotypeTable->end())
        return;
    const uint32_t pos = (uint32_t)getter.pos();
    double best = -1;
    for (const auto& [position, probability] : it->second) {
        // The unsigned difference may wrap, and the cast turns it into a signed distance: 100 -
        // 150 becomes -50. The absolute value is taken in 64 bits, since the smallest 32-bit
        // number has no positive counterpart.
        const int32_t diff = (int32_t)(position - pos);
        if (std::abs((int64_t)diff) <= maxHaplotypeDistance && probability > best)
            best = probability;
    }
    // Covers two cases: nothing in reach, where best is still -1, and only neighbours with
    // probability 0. Both give no opinion.
    if (!(best > 0))
        return;
    return out.assign(getter.alts().size(), best);
}

void FilteredHaplotypeTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"Variant near filtered variant on same haplotype.\"");
}

// ---- orientation ---------------------------------------------------------------------------------------------------

ReadOrientationTNFilter::ReadOrientationTNFilter(const std::map<std::string, std::string>& options,
                                                 const TNFilterContext& context, const std::string& name)
    : SiteTNFilter(name), tumorSample(context.tumorSample)
{
    const std::string path = filterTextOption(options, "orientation_priors");
    // Without the option model stays null, and that switches off both the prediction and the ROQ
    // annotation.
    if (options.count("orientation_priors")) {
        auto m = std::make_shared<OrientationBiasModel>();
        m->initStateDistributions();
        m->loadPriorTable(path.c_str(), tumorSample.c_str());
        // Assigned only after the priors are loaded; from here on the filter just reads the model.
        model = m;
    }
}

// Takes the ALT with the highest TLOD, asks the model for each of its bases how probable an
// orientation artifact is, and gives the highest answer to all ALTs. ref holds the reference bases
// from refStart on and supplies the base on either side.
void ReadOrientationTNFilter::predictInto(const VariantGetter& getter,
                                          const std::vector<unsigned char>& ref, Locus refStart,
                                          std::vector<double>& out) const
{
    out.clear();
    if (!model)
        return;
    const std::vector<Allele>& alts = getter.alts();
    const Allele& refAllele = getter.ref();
    if (alts.empty())
        return;
    // Only substitutions of equal length are handled, so base j of the ALT always lies over
    // reference position pos + j. One other allele leaves the whole record without an opinion.
    for (const Allele& a : alts)
        if (VariantGetter::isSymbolic(a) || a.length != refAllele.length)
            return;
    // A single ALT with the same bases as the REF changes nothing, so there is no substitution to
    // judge.
    if (alts.size() == 1 && std::string(alts[0].bases, alts[0].length) ==
                                std::string(refAllele.bases, refAllele.length))
        return;
    thread_local std::vector<double> tlod;
    infoAsDoubles(getter, "TLOD", tlod);
    if (tlod.empty())
        return;
    thread_local std::vector<int> f1r2;
    formatAsInts(getter, tumorSample, "F1R2", f1r2);
    thread_local std::vector<int> f2r1;
    formatAsInts(getter, tumorSample, "F2R1", f2r1);
    if (f1r2.empty() || f2r1.empty())
        return;
    // TLOD starts at the first ALT, while F1R2 and F2R1 start at the REF. For b = 1 the allele is
    // alts[1] and its counts are at index 2, hence the b + 2 in the check below.
    const size_t b = indexOfMax(tlod);
    if (b >= alts.size() || f1r2.size() < b + 2 || f2r1.size() < b + 2)
        return;
    const int altCount = f1r2[b + 1] + f2r1[b + 1];
    // The depth holds the REF and the chosen ALT only; reads of other ALTs are left out. F1R2 10,
    // 4 and F2R1 12, 1 give an altCount of 5, a depth of 27 and an altF1R2 of 4.
    const int depth = f1r2[0] + f2r1[0] + altCount;
    const int altF1R2 = f1r2[b + 1];
    if (f1r2[0] < 0 || f2r1[0] < 0 || f1r2[b + 1] < 0 || f2r1[b + 1] < 0)
        return;
    double result = 0;
    const Allele& alt = alts[b];
    const int64_t refEnd = (int64_t)refStart + (int64_t)ref.size();
    for (uint32_t j = 0; j < (uint32_t)alt.length; ++j) {
        const int64_t p = (int64_t)getter.pos() + j;
        // A base needs a neighbour on both sides within ref. With refStart 100 and five bases
        // refEnd is 105, so positions 101 to 103 qualify; the others are skipped.
        if (!((int64_t)refStart < p && p < refEnd - 1))
            continue;
        // Index of the base before p, so that the three letters are centred on p. With refStart
        // 100, position 101 gives 0.
        const size_t at = (size_t)(p - (int64_t)refStart - 1);
        const std::string ctx{(char)std::toupper(ref[at]), (char)std::toupper(ref[at + 1]),
                              (char)std::toupper(ref[at + 2])};
        // An unknown base rules out this context only, and the other bases of the allele are still
        // judged.
        if (ctx.find('N') != std::string::npos)
            continue;
        // A context without a prior ends the whole record without an opinion, even if earlier
        // bases already gave a result.
        if (!model->priors.count(ctx))
            return;
        const char a = alt.bases[j];
        const std::vector<double> post = model->statePosteriors(ctx, a, altCount, altF1R2, depth, true);
        const int s1 = model->f1r2State(a), s2 = model->f2r1State(a);
        // Tested before post is indexed, as kNoState is not a state with a posterior.
        if (s1 != OrientationBiasModel::kNoState && s2 != OrientationBiasModel::kNoState) {
            const double v = std::max(post[s1], post[s2]);
            // The highest value over all bases is kept: one base that looks like an artifact is
            // enough to mark the allele.
            if (v > result)
                result = v;
        }
    }
    // If each base was skipped, result is still 0 and out is filled with zeros, unlike the returns
    // above, which leave it empty.
    return out.assign(alts.size(), result);
}

// Adds the Phred-scaled result as ROQ, but only with a model loaded. annotateLine writes the same
// number for records handled as text lines, so the two must change together.
void ReadOrientationTNFilter::annotate(VariantContext& record, const std::vector<double>& prob, double) const
{
    if (!model)
        return;
    record.setInfo("ROQ", "%d", tnPhredQuality(prob));
}

void ReadOrientationTNFilter::annotateLine(const VariantGetter&, TNLineInfo& added, const std::vector<double>& prob,
                                           double) const
{
    if (model)
        added.addInt("ROQ", tnPhredQuality(prob));
}

void ReadOrientationTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"Orientation bias detected by the orientation bias mixture model\"");
    // ROQ is declared whether or not a model is loaded, so the header does not depend on the
    // option.
    header.addInfo("ROQ", "1", "Float",
                   "\"Phred-scaled qualities that alt allele are not due to read orientation artifact\"");
}
