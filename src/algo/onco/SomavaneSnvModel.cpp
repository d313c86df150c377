// The somatic likelihood model of Somavane's small-variant part: the normal's best diploid genotype, the tumor
// allele fractions and genotype likelihood sums (TLOD, NLOD, NLODF), and the high-confidence read counts.
#include <cmath>
#include <cstdio>

#include "algo/onco/SomavaneSnv.h"
#include "base/MathUtil.h"

namespace somavane_snv {

namespace {
// Subtracting this from a log10 likelihood halves it, which is the weight of one of the two
// alleles in a diploid genotype.
const double kLog10Two = std::log10(2.0);

// All bits of mask must be set in status, so a mask of 0 accepts any status.
bool hasMask(int status, int mask) { return (status & mask) == mask; }

// A read's debug line and its likelihoods (when the locus carries its clips).
void traceRead(const LocusLikelihoods& L, const char* prefix, size_t r) {
    // A missing or too short clip list prints nothing, so callers can trace a read without
    // checking first.
    if (!L.clips || r >= L.clips->size()) return;
    printClipLine(stderr, prefix, -1, (*L.clips)[r], L.sample[r] == L.normalIndex);
    const double* l = L.row(r);
    for (int a = 0; a < L.alleles; ++a) fprintf(stderr, "\t%f", l[a]);
    fputc('\n', stderr);
}
}  // namespace

// n is the number of ALT alleles. The likelihood sums have one slot more than the counts: slot 0
// is the case without the ALT and ALT k sits at k, while counts and fractions keep ALT k at k - 1.
void TNInfo::reset(int n) {
    besti = bestj = -1;
    informativeCount = 0;
    allelicFractions.assign((size_t)n, 0.0);
    refCounts.assign((size_t)n, 0);
    altCounts.assign((size_t)n, 0);
    tumorGLs.assign((size_t)n + 1, 0.0);
    normalGLs.assign((size_t)n + 1, 0.0);
    normalGLFs.assign((size_t)n + 1, 0.0);
}

// One pass that hands the old best down to second when a value beats it by more than tol, so near
// ties stay with the lower index. For {-1.0, -5.0, -0.5} second is first 1, then allele 2 takes
// over and allele 0 becomes second, giving {2, 0}. The row needs at least one value; with exactly
// one, second stays -1.
std::pair<int, int> bestTwoAlleles(const double* row, int length, double tol) {
    int best = 0, second = -1;
    double g = row[0];
    for (int k = 1; k < length; ++k) {
        const double x = row[k];
        if (x > g + tol) {
            second = best;
            best = k;
            g = x;
        } else if (second < 0 || x > row[second] + tol) {
            second = k;
        }
    }
    return {best, second};
}

// The order of steps matters: the normal's genotype sets each tumor read's baseline b, the
// baselines decide the allele counts, the counts give the fractions, and the fractions weight the
// likelihood sums.
void calcTNInfo(const LocusLikelihoods& L, int mask, TNInfo& info, bool triallelic, int debug,
                const ModelParam& param) {
    const int M = L.alleles, n = M - 1;
    info.reset(n);
    std::vector<double> G((size_t)M * (size_t)M, 0.0);
    const size_t R = L.reads();
    for (size_t r = 0; r < R; ++r) {
        if (!hasMask(L.status[r], mask) || (L.status[r] & CLIP_PAIR_MERGED) || L.sample[r] == L.tumorIndex) continue;
        const double* l = L.row(r);
        // A genotype j/k gives a read the mean of its two allele likelihoods, and reads add up in
        // log space. Only cells with j <= k are filled, so the search below visits the same half.
        for (int j = 0; j < M; ++j)
            for (int k = j; k < M; ++k) G[(size_t)j * M + k] += approxSumLog10(l[j] - kLog10Two, l[k] - kLog10Two);
    }
    // Starting at 0/0 with a strict comparison means that ties, and a locus without usable normal
    // reads (all sums 0), give the homozygous reference.
    int bi = 0, bj = 0;
    double bestL = G[0];
    for (int j = 0; j < M; ++j)
        for (int k = j; k < M; ++k)
            if (G[(size_t)j * M + k] > bestL) {
                bestL = G[(size_t)j * M + k];
                bi = j;
                bj = k;
            }
    info.besti = bi;
    info.bestj = bj;
    if (debug & 0x100) fprintf(stderr, "besti=%d bestj=%d bestL=%f\n", bi, bj, bestL);
    std::vector<double> b(R);
    for (size_t r = 0; r < R; ++r) {
        const double* l = L.row(r);
        // The baseline is the reference likelihood unless the normal has another genotype and this
        // is a tumor read that passes the mask; then it is the read's likelihood under the
        // normal's genotype, so germline alleles do not count as tumor evidence.
        b[r] = l[0];
        if ((bi != 0 || bj != 0) && L.sample[r] == L.tumorIndex && hasMask(L.status[r], mask))
            b[r] = bi == bj ? l[bi] : approxSumLog10(l[bi] - kLog10Two, l[bj] - kLog10Two);
    }
    for (size_t r = 0; r < R; ++r) {
        if (L.sample[r] != L.tumorIndex || !hasMask(L.status[r], mask)) continue;
        const double* l = L.row(r);
        if (triallelic) {
            const auto [best, second] = bestTwoAlleles(l, M, 1e-6);
            // A read informs only when its best allele leads by more than 0.2 in log10. It still
            // adds to the depth when that allele is the reference or does not beat the baseline.
            if (second >= 0 && l[best] - l[second] > 0.2) {
                ++info.informativeCount;
                if (best > 0 && l[best] > b[r]) ++info.altCounts[(size_t)best - 1];
            }
        } else {
            // Each ALT is compared with the baseline on its own, so one read can count against one
            // ALT and for another. Differences under 0.1 are left out as undecided.
            for (int k = 1; k < M; ++k) {
                if (std::fabs(b[r] - l[k]) < 0.1) continue;
                if (b[r] > l[k])
                    ++info.refCounts[(size_t)k - 1];
                else
                    ++info.altCounts[(size_t)k - 1];
            }
        }
    }
    if (n <= 0) return;
    // informativeCount is 0 outside triallelic mode, which selects the second formula: 3 alt and 9
    // ref reads give 3 / 12 = 0.25. Without any counted read the fraction keeps the 0 from reset.
    for (int k = 1; k < M; ++k) {
        const size_t a = (size_t)k - 1;
        if (info.informativeCount > 0)
            info.allelicFractions[a] = (double)info.altCounts[a] / info.informativeCount;
        else if (info.altCounts[a] + info.refCounts[a] > 0)
            info.allelicFractions[a] = (double)info.altCounts[a] / (info.altCounts[a] + info.refCounts[a]);
    }
    for (size_t r = 0; r < R; ++r) {
        if (!hasMask(L.status[r], mask) || (L.status[r] & CLIP_PAIR_MERGED)) continue;
        const double* l = L.row(r);
        if (L.sample[r] == L.tumorIndex) {
            info.tumorGLs[0] += b[r];
            for (int k = 1; k < M; ++k) {
                // The tumor read is modelled as a mix of ALT with weight w and baseline with
                // weight 1 - w. The lower limit, when positive, keeps a fraction of 0 from
                // reaching log10(0).
                const double w = std::max(info.allelicFractions[(size_t)k - 1], param.min_tumor_gl_af);
                info.tumorGLs[(size_t)k] += approxSumLog10(std::log10(w) + l[k], std::log10(1 - w) + b[r]);
            }
            continue;
        }
        const double base = l[0];
        // Reads with mapping quality 0 are left out of normalGLs but still enter normalGLFs.
        const bool mapped = L.mapq[r] > 0;
        if (mapped) info.normalGLs[0] += base;
        info.normalGLFs[0] += base;
        for (int k = 1; k < M; ++k) {
            // Here the ALT is tested as a heterozygous germline allele, with half the weight on
            // each side.
            if (mapped) info.normalGLs[(size_t)k] += approxSumLog10(l[k], base) - kLog10Two;
            // normalGLFs asks instead whether the normal carries the ALT at the tumor's own
            // fraction, so it needs the fractions computed above.
            const double v = std::max(info.allelicFractions[(size_t)k - 1], param.min_normal_glf_af);
            info.normalGLFs[(size_t)k] += approxSumLog10(std::log10(v) + l[k], std::log10(1 - v) + base);
        }
    }
    if (debug & 0x100) {
        auto line = [](const char* title, const std::vector<double>& v) {
            fprintf(stderr, "%s", title);
            for (double x : v) fprintf(stderr, "\t%.6f", x);
            fprintf(stderr, "\n");
        };
        line("Calculated allelic fraction :", info.allelicFractions);
        line("Calculated tumorGLs :", info.tumorGLs);
        line("Calculated normalGLs :", info.normalGLs);
        line("Calculated normalGLFs :", info.normalGLFs);
    }
}

// Fills c for one ALT, with altIndex counted from 0. Tumor: c[0] alt, c[1] ref, c[6] depth, all
// high confidence. Normal: c[2] alt, c[3] ref, c[7] depth for informative reads, and c[4], c[5],
// c[8] the same at high confidence.
void calcAltRefCnt(const LocusLikelihoods& L, int mask, int altIndex, std::vector<int>& c, int debug,
                   bool triallelic, const ModelParam& param) {
    c.assign(9, 0);
    const int M = L.alleles, a = altIndex + 1;
    const size_t R = L.reads();
    double sum = 0;
    int count = 0;
    // The first pass averages how strongly the tumor reads that favour this ALT do so; the cutoff
    // for high confidence follows from that mean.
    for (size_t r = 0; r < R; ++r) {
        if (L.sample[r] != L.tumorIndex) continue;
        const double* l = L.row(r);
        if (triallelic) {
            const auto [best, second] = bestTwoAlleles(l, M, 1e-6);
            if (second >= 0 && best == a && l[best] - l[second] > 0.2) {
                sum += l[best] - l[second];
                ++count;
            }
        } else {
            const double d = l[a] - l[0];
            if (d >= 0.1) {
                sum += d;
                ++count;
            }
        }
    }
    const double mean = count ? sum / count : 0.0;
    // With a mean lead of 2.0 and a factor of 0.3 the cutoff is 0.6. Without supporting reads the
    // mean is 0 and the cutoff is 0.1.
    const double sig = std::max(mean * param.hc_lod_factor, 0.1);
    if (debug & 0x100) fprintf(stderr, "call_alt_idx = %d sig_thresh = %f\n", altIndex, sig);
    for (size_t r = 0; r < R; ++r) {
        if (L.sample[r] != L.tumorIndex) continue;
        const double* l = L.row(r);
        if (triallelic) {
            const auto [best, second] = bestTwoAlleles(l, M, 1e-6);
            if (second < 0 || !(l[best] - l[second] >= sig)) continue;  // a read without values counts nowhere
            ++c[6];
            if (best == 0) ++c[1];
            if (best == a) {
                ++c[0];
                if (debug & 0x100) traceRead(L, "tumorAlt ", r);
            }
        } else {
            if (!(std::fabs(l[a] - l[0]) >= sig)) continue;
            ++c[6];
            // sig is at least 0.1, so the two likelihoods differ here and the read belongs clearly
            // to one side.
            ++c[l[a] > l[0] ? 0 : 1];
            if ((debug & 0x100) && l[a] > l[0]) traceRead(L, "tumorAlt ", r);
        }
    }
    if (debug & 0x100) fprintf(stderr, "high confidence tumor alt cnt = %d, depth = %d\n", c[0], c[6]);
    // Without a normal sample its six slots keep their zeros.
    if (L.normalIndex < 0) return;
    for (size_t r = 0; r < R; ++r) {
        if (L.sample[r] == L.tumorIndex || !hasMask(L.status[r], mask)) continue;
        const double* l = L.row(r);
        if (triallelic) {
            const auto [best, second] = bestTwoAlleles(l, M, 1e-6);
            if (second < 0) continue;
            const double u = l[best] - l[second];
            if (!(u > 0.2)) continue;
            ++c[7];
            // sig can be lower than 0.2, but this is reached only past the 0.2 test, so the
            // high-confidence counts never exceed the informative ones.
            const bool hc = u >= sig;
            if (best == 0) {
                ++c[3];
                if (hc) ++c[8], ++c[5];
            } else if (best == a) {
                ++c[2];
                if (debug & 0x100) traceRead(L, "normalAlt ", r);
                if (hc) ++c[8], ++c[4];
            } else if (hc) {
                // A read that favours another ALT adds to the depths only, not to the alt or ref
                // counts.
                ++c[8];
            }
        } else {
            const double ref = l[0], x = l[a];
            if (!(std::fabs(ref - x) >= 0.1)) continue;
            ++c[7];
            ++c[ref > x ? 3 : 2];
            if ((debug & 0x100) && !(ref > x)) traceRead(L, "normalAlt ", r);
            if (std::fabs(x - ref) >= sig) {
                ++c[8];
                ++c[ref < x ? 4 : 5];
            }
        }
    }
    if (debug & 0x100) fprintf(stderr, "high confidence normal alt cnt = %d, depth = %d\n", c[4], c[4] + c[5]);
}

}  // namespace somavane_snv
