// AlleleCount, GQStat, Inbreeding and MQ0: cohort-level INFO keys from the calls, likelihoods and reads.
#include <cmath>
#include <climits>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotators.h"
#include "algo/annotator/ExactTests.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/variant/VariantContext.h"

// Derives cohort-wide INFO values from the calls, likelihoods and reads of one site. An empty
// genotype vector is a no-call; otherwise entry j holds the number of copies of allele j. The
// methods are independent of each other, but the first and third borrow scratch vectors from the
// context and reset them before use, so nothing may be expected to survive there between
// annotators. ALTs marked as dropped get no value of their own.
void AlleleCountAnnotator::annotate(VariantContext& record, AnnotationContext& ctx) const {
    if (ctx.alts->empty() || ctx.samples->empty()) return;
    const int na = ctx.numAlleles();
    int an = 0;
    std::vector<int>& ac = ctx.intWork[0];
    ac.assign((size_t)na, 0);
    for (size_t s = 0; s < ctx.genotypes.size(); ++s) {
        const auto& g = ctx.genotypes[s];
        if (g.empty()) continue;
        // Only called samples add their ploidy: two diploid calls and one no-call give AN 4.
        // Copies of dropped ALTs stay in this total, so the AFs written are shares of all called
        // copies.
        an += (*ctx.likelihoods)[s].ploidy;
        for (int j = 0; j < na && j < (int)g.size(); ++j) ac[j] += g[j];
    }
    // Without a called copy there is nothing to divide by, and AN is left out too.
    if (an <= 0) return;
    static const std::vector<int32_t> kNoCounts;
    const std::vector<int32_t>& mle = ctx.alleleCounts ? ctx.alleleCounts->mleCounts : kNoCounts;
    for (int j = 1; j < na; ++j) {
        if (ctx.dropped(j)) continue;
        setInfo(record, "AC", "%d", ac[j]);
        setInfo(record, "AF", "%.3g", (double)ac[j] / an);
        // The maximum-likelihood counts have no REF entry, so allele j is found at j - 1.
        if (!mle.empty() && (size_t)(j - 1) < mle.size()) {
            setInfo(record, "MLEAC", "%d", mle[j - 1]);
            // These counts are not bounded by the called copies: 3 against an AN of 2 would give
            // 1.5 and is cut to 1.
            setInfo(record, "MLEAF", "%.3g", std::min(1.0, (double)mle[j - 1] / an));
        }
    }
    setInfo(record, "AN", "%d", an);
}

void GQStatAnnotator::annotate(VariantContext& record, AnnotationContext& ctx) const {
    int ncc = 0;
    for (size_t s = 0; s < ctx.samples->size(); ++s)
        if (s >= ctx.genotypes.size() || ctx.genotypes[s].empty()) ++ncc;
    setInfo(record, "NCC", "%d", ncc);
    if (!std::isnan(ctx.gqMean)) setInfo(record, "GQ_MEAN", "%.2f", ctx.gqMean);
    if (!std::isnan(ctx.gqStdDev)) setInfo(record, "GQ_STDDEV", "%.2f", ctx.gqStdDev);
}

void InbreedingAnnotator::annotate(VariantContext& record, AnnotationContext& ctx) const {
    if (ctx.alleleTypes == 0) return;
    const int na = ctx.numAlleles();
    std::vector<int>& retained = ctx.intWork[0];  // allele indices of REF and the kept ALTs
    retained.clear();
    for (int i = 0; i < na; ++i)
        if (!ctx.dropped(i)) retained.push_back(i);
    const int nr = (int)retained.size();
    std::vector<int>& position = ctx.intWork[1];
    position.assign((size_t)na, -1);
    for (int t = 0; t < nr; ++t) position[retained[t]] = t;

    // Diploid genotype index of allele pair (j, k), j <= k, in the full allele set.
    auto fullIndex = [](int j, int k) { return k * (k + 1) / 2 + j; };

    double hRef = 0, het = 0, hAlt = 0;
    int nHomRef = 0, nHet = 0, nHomAlt = 0;
    std::vector<double>& hetK = ctx.realWork[0];
    std::vector<double>& homK = ctx.realWork[1];
    hetK.assign((size_t)nr, 0);
    homK.assign((size_t)nr, 0);
    int n = 0;
    int totalPloidy = 0;
    std::vector<double>& post = ctx.realWork[2];
    post.assign((size_t)nr * (nr + 1) / 2, 0);
    for (size_t s = 0; s < ctx.genotypes.size(); ++s) {
        const auto& g = ctx.genotypes[s];
        if (g.empty()) continue;
        const GenotypeLikelihoods& gl = (*ctx.likelihoods)[s];
        totalPloidy += gl.ploidy;
        if (gl.ploidy != 2) continue;
        ++n;
        // Posteriors over the retained alleles' genotypes.
        double mx = -INFINITY;
        for (int k = 0; k < nr; ++k)
            for (int j = 0; j <= k; ++j) {
                // Maps a pair of kept alleles back to the full genotype order. With alleles 0 and
                // 2 kept, compact pair (0, 1) reads full index 2 * 3 / 2 + 0 = 3, which is
                // genotype 0/2. The kept indices ascend, so j <= k holds in both numberings.
                size_t fi = (size_t)fullIndex(retained[j], retained[k]);
                double v = fi < gl.log10Likelihoods.size() ? gl.log10Likelihoods[fi] : -INFINITY;
                post[(size_t)fullIndex(j, k)] = v;
                if (v > mx) mx = v;
            }
        double sum = 0;
        // Subtracting the maximum first keeps very small likelihoods from underflowing to zero:
        // -50 and -52 become 1 and 0.01, then about 0.99 and 0.01 after division by the sum.
        for (double& v : post) {
            v = std::pow(10.0, v - mx);
            sum += v;
        }
        for (double& v : post) v /= sum;
        // Expands copy counts into at most two compact allele indices, smaller one first. Copies
        // {1, 0, 1} with alleles 0 and 2 kept give 0 and 1.
        int called[2] = {0, 0}, m = 0;
        for (int t = 0; t < nr && m < 2; ++t)
            for (int c = 0; c < g[retained[t]] && m < 2; ++c) called[m++] = t;
        int a1 = called[0], a2 = m > 1 ? called[1] : called[0];
        // A call with two different ALTs has no REF copy and counts whole as homozygous ALT,
        // without using its posteriors.
        if (a1 > 0 && a1 != a2) {
            hAlt += 1;
            nHomAlt += 1;
        } else {
            // A hom-ref call names no ALT, so the first kept one stands in for it.
            int f = (a2 > 0) ? a2 : 1;
            if (f < nr) {
                double p00 = post[(size_t)fullIndex(0, 0)], p0f = post[(size_t)fullIndex(0, f)],
                       pff = post[(size_t)fullIndex(f, f)];
                hRef += p00;
                het += p0f;
                hAlt += pff;
                // The coefficient uses the fractional sums, the exact test needs whole counts.
                // Each posterior is rounded alone, so 0.4, 0.4 and 0.2 add nothing to the three
                // counts.
                nHomRef += (int)std::round(p00);
                nHet += (int)std::round(p0f);
                nHomAlt += (int)std::round(pff);
            }
        }
        for (int k = 0; k < nr; ++k)
            for (int j = 0; j <= k; ++j) {
                double p = post[(size_t)fullIndex(j, k)];
                if (j == k) {
                    // A homozygote carries two copies of its allele and a heterozygote one of
                    // each, so homK + hetK is the expected copy number of an allele.
                    homK[k] += 2 * p;
                } else {
                    hetK[j] += p;
                    hetK[k] += p;
                }
            }
    }
    if (n >= 10) {
        // p is the REF frequency, and 2np(1-p) the heterozygotes expected at equilibrium. With n =
        // 10 and sums 4, 2 and 4, p is 0.5, 5 are expected and the result is 1 - 2/5 = 0.6.
        double p = (0.5 * het + hRef) / (hRef + het + hAlt);
        setInfo(record, "InbreedingCoeff", "%.4f", 1 - het / (2.0 * n * p * (1 - p)));
        if (hasInfo("AS_InbreedingCoeff")) {
            double total = 0;
            if (nr == 2)
                for (int k = 0; k < nr; ++k) total += homK[k] + hetK[k];
            else
                total = totalPloidy;
            for (int k = 1; k < nr; ++k) {
                double u = (homK[k] + hetK[k]) / total;
                setInfo(record, "AS_InbreedingCoeff", "%.4f", 1 - hetK[k] / (2.0 * n * u * (1 - u)));
            }
        }
    }
    if (n >= 1 && hasInfo("ExcessHet")) {
        int counts[3] = {nHomRef, nHet, nHomAlt};
        double pv = excessHetPValue(counts);
        // A p-value of 0 has no finite Phred value, so INT_MAX takes its place; 0.01 gives 20.
        double v = pv == 0 ? (double)INT_MAX : -10.0 * std::log10(pv);
        setInfo(record, "ExcessHet", "%.4f", v);
    }
}

void MQZeroAnnotator::annotate(VariantContext& record, AnnotationContext& ctx) const {
    int counted = 0, zero = 0;
    if (ctx.alleleTypes <= 1 && ctx.pileup) {
        for (const Read* r : *ctx.pileup) {
            // The early exit relies on the pileup being ordered by start position.
            if (r->pos > ctx.pos) break;
            if (r->end <= ctx.pos) continue;
            Locus ws = r->pos, we = r->end;
            clipToFragment(r, ws, we);
            if (ctx.pos < ws || ctx.pos >= we) continue;
            ++counted;
            if (r->mapq == 0) ++zero;
        }
    } else if (ctx.reads) {
        for (size_t k = 0; k < ctx.reads->size(); ++k) {
            if (ctx.readLikelihoods) {
                double v = ctx.readRow(k)[0];
                // The sign of the NaN carries meaning: a positive NaN in the REF column excludes
                // the read, a negative one leaves it counted.
                if (std::isnan(v) && !std::signbit(v)) continue;
            }
            ++counted;
            if ((*ctx.reads)[k].read->mapq == 0) ++zero;
        }
    } else {
        return;
    }
    // Counted reads without any of quality 0 give MQ0=0, while no counted reads leave the key out.
    if (counted > 0) setInfo(record, "MQ0", "%d", zero);
}
