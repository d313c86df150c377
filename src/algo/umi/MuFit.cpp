/*
 * Turns the allele histograms of the training loci into a falling series of mu factors and builds
 * the inner base and indel error models from it. Sites are collected from the locus records, and
 * fitMuFactors tries site thresholds from strict to loose. Each attempt fits up to seven rates by
 * regression and passes them to createMuModel, which smooths and extends them with an exponential.
 * The first attempt it accepts decides the result; if none is accepted, a simple series built from
 * the last attempt takes its place. Environment variables, read once, set the cutoffs and the
 * bounds on the ratio of the first two rates.
 */
#include "algo/umi/MuFit.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "algo/umi/LocusStats.h"
#include "algo/umi/UMIErrorModel.h"
#include "base/Timer.h"

namespace UMI_MODEL {

namespace {

// A variable that is set but does not start with a number gives 0, not the default, because strtod
// and strtol return 0 then.
struct MuSwitches {
    double modelCutoff = 1e-5, cutoff = 1e-20;
    long cycleLow = 5, cycleHigh = 50;
    MuSwitches() {
        if (const char* v = getenv("mu_model_cutoff")) modelCutoff = strtod(v, nullptr);
        if (const char* v = getenv("mu_cutoff")) cutoff = strtod(v, nullptr);
        if (const char* v = getenv("pcr_cycle_lb")) cycleLow = strtol(v, nullptr, 10);
        if (const char* v = getenv("pcr_cycle_ub")) cycleHigh = strtol(v, nullptr, 10);
    }
};
// Read before main, like every start-up switch.
const MuSwitches& muSwitches() {
    // Built on the first call, so another static initializer may call this safely early; later
    // changes to the environment have no effect.
    static const MuSwitches s;
    return s;
}
[[maybe_unused]] const MuSwitches& readAtStartup = muSwitches();

// Both lists run from strict to loose. px changes fastest, so all five shares are tried before the
// family threshold drops.
const int64_t kNx[] = {200, 150, 100, 50};
const double kPx[] = {0.99, 0.98, 0.97, 0.96, 0.95};

// One attempt of the ladder: R[1..7] from the sites passing (nx, px); true when createMuModel succeeded.
bool attempt(const std::vector<MuSite>& sites, bool base, bool bypass, int64_t nx, double px, bool verbose,
             double R[8], std::vector<double>& fitted) {
    // Cleared at each attempt, so after a failed ladder the caller sees the rates of the last
    // attempt alone.
    for (int u = 0; u < 8; ++u) R[u] = 0;
    if (verbose)
        fprintf(stderr, base ? "calc_mu_base: Nx_thresh = %ld, px_thresh = %f\n"
                             : "calc_mu_indel: Nx_thresh = %ld, px_thresh = %f\n",
                (long)nx, px);
    std::vector<const MuSite*> passing;
    // A site needs more than nx families of two, and enough of them in the first cell of their
    // row: with px 0.99 and 300 such families, at least 297.
    for (const MuSite& s : sites)
        if (s.n[0] > nx && (double)s.count[MuSite::row(2)] >= std::nearbyint((double)s.n[0] * px)) passing.push_back(&s);
    bool early = false;
    for (int u = 1; u <= 7 && !early; ++u) {
        struct Slot {
            int k;
            int64_t n, x;
            double q;
        };
        std::vector<Slot> slots;
        // A group of k members has no cell for more than k, so k starts at u; for u = 7 just the
        // sizes 7 and 8 remain.
        for (int k = std::max(2, u); k <= 8; ++k) {
            Slot slot = {k, 0, 0, 0};
            const int cell = MuSite::row(k) + u;
            for (const MuSite* s : passing) {
                slot.n += s->n[k - 2];
                slot.x += s->count[cell];
                slot.q += s->qual[cell];
            }
            // A size needs more than 100000 families summed over the passing sites to give a
            // point.
            if (slot.n <= 100000) continue;
            slots.push_back(slot);
        }
        // Mean error per member from the summed qualities. They are doubled, hence 20 in place of
        // 10: k = 2, x = 1000 and q = 120000 give 60 and so 0.001.
        auto errorOf = [](const Slot& s) { return std::pow(10.0, -s.q / ((double)s.k * (double)s.x) / 20); };
        if (verbose)
            for (const Slot& s : slots) {
                if (base)
                    fprintf(stderr, "u%zu: %d %ld %ld %g %g\n", (size_t)u, s.k, (long)s.n, (long)s.x,
                            (double)s.x / (double)s.n, errorOf(s));
                else
                    fprintf(stderr, "u%zu: %d %ld %ld %g\n", (size_t)u, s.k, (long)s.n, (long)s.x,
                            (double)s.x / (double)s.n);
            }
        // Too little data for u = 1 ends the attempt; for a higher u the rate stays 0 and the loop
        // goes on.
        if (slots.size() < 2) {
            early = u == 1;
            continue;
        }
        struct Point {
            double x, y, e;
        };
        std::vector<Point> accepted;
        for (const Slot& s : slots) {
            // At most three points are used, taken from the smallest family sizes upwards.
            if (accepted.size() == 3) break;
            // x is k for u = 1, while for higher u it starts at 1 with the smallest size. The
            // indel fit has no error term, so e is 0.
            Point p = {(double)(s.k + 1 - u), (double)s.x / (double)s.n, base ? errorOf(s) : 0.0};
            if (base && u == 1) {
                p.y += p.x * (p.x - 1) * p.e * p.e;
                // A point whose rate per member does not exceed the quality error is refused.
                // Leading ones are skipped, but after the first accepted point a refusal ends the
                // list. The bypass pass turns this check off.
                if (!bypass && p.y / p.x <= p.e) {
                    if (accepted.empty()) continue;
                    break;
                }
            }
            accepted.push_back(p);
        }
        if (u == 1 && accepted.size() < 2) {
            early = true;
            continue;
        }
        // The first point is left out of the fit, except when u = 1 has just two. At least two
        // points were accepted by now, so at least one remains and the divisions below are
        // defined.
        const size_t first = u == 1 && accepted.size() == 2 ? 0 : 1;
        double sxy = 0, sxx = 0, e = 0, e2 = 0;
        for (size_t i = first; i < accepted.size(); ++i) {
            sxy += accepted[i].x * accepted[i].y;
            sxx += accepted[i].x * accepted[i].x;
            e += accepted[i].e;
            e2 += accepted[i].e * accepted[i].e;
        }
        const int points = (int)(accepted.size() - first);
        e /= points;
        e2 /= points;
        // Least-squares slope of a line through the origin: points (3, 0.003) and (4, 0.004) give
        // 0.025 / 25 = 0.001.
        const double slope = sxy / sxx;
        double chi2 = 0;
        for (size_t i = first; i < accepted.size(); ++i) {
            const double d = accepted[i].y - slope * accepted[i].x;
            chi2 += d * d;
        }
        if (verbose) {
            if (base)
                fprintf(stderr, "u%zu = %gn + %g, chi2 = %g, e = %g, N = %d\n", (size_t)u, slope, 0.0, chi2, e, points);
            else
                fprintf(stderr, "u%zu = %gn + %g, chi2 = %g, N = %d\n", (size_t)u, slope, 0.0, chi2, points);
        }
        // Takes the mean error out of the base rates for u = 1, and a third of the mean squared
        // error for u = 2. Higher u and indels keep the plain slope.
        R[u] = !base ? slope : u == 1 ? slope - e : u == 2 ? slope - e2 / 3 : slope;
    }
    if (!early) {
        // Raises R[2] to at least 1.5 times R[3]; this has to come before the ratio below, which
        // divides by R[2].
        if (R[3] > 0 && R[2] <= 1.5 * R[3]) R[2] = 1.5 * R[3];
        const double lb = (double)muSwitches().cycleLow, ub = (double)muSwitches().cycleHigh;
        // With the default bounds 5 and 50, a ratio of 60 sets R[1] to 50 * R[2] and a ratio of 3
        // sets it to 5 * R[2]. A ratio of 9 lies between the limits 4 and 49 and scales R[1] by
        // 1.1.
        const double r = R[1] / R[2];
        if (r > ub - 1)
            R[1] = ub * R[2];
        else if (r < lb - 1)
            R[1] = lb * R[2];
        else
            R[1] = R[1] * (1 + 1 / (r + 1));
    }
    // After an early end all rates are still 0, so this call returns false and the ladder moves
    // on.
    return create_mu_model(R, fitted, verbose);
}

}  // namespace

// Fits log(mu) as a straight line in the index and writes measured values followed by modeled
// ones. Reads mu[1] to mu[7]; out is left untouched on failure.
bool createMuModel(const double* mu, std::vector<double>& out, bool verbose, double cm, double cu) {
    // m ends the strictly falling run from mu[1]; values after the first rise or tie are not used
    // in the fit.
    int m = 1;
    while (m < 7 && mu[m + 1] < mu[m]) ++m;
    if (verbose)
        for (int k = 1; k <= m; ++k) fprintf(stderr, "mu %d %g\n", k, mu[k]);
    // Counts the positive values from mu[2] on. The ranges chosen below end at index c + 1 at the
    // latest, so the logarithms are taken of positive numbers.
    int c = 0;
    for (int k = 2; k <= m && c < 6 && mu[k] > 0; ++k) ++c;
    int s, f;
    if (c <= 1) {
        if (verbose) fprintf(stderr, "create_mu_model failed for lack of data\n");
        return false;
    }
    // With few values the fit starts at index 2; from four on it starts at 3 and drops tail values
    // below cm. For c = 6 with mu[7] below cm but mu[6] not, it covers indices 3 to 6.
    if (c <= 3) {
        s = 2;
        f = c;
    } else if (c == 4) {
        s = 3;
        f = 3;
    } else if (c == 5) {
        s = 3;
        f = mu[6] < cm ? 3 : 4;
    } else {
        s = 3;
        f = 5;
        if (mu[7] < cm) f = mu[6] < cm ? 3 : 4;
    }
    double kbar = 0;
    for (int k = s; k < s + f; ++k) kbar += k;
    kbar /= f;
    double sxy = 0, sxx = 0, sy = 0, sk = 0;
    for (int k = s; k < s + f; ++k) {
        const double l = std::log(mu[k]);
        // Centring k alone is enough, since the deviations from kbar sum to zero and the mean of l
        // cancels out.
        sxy += (k - kbar) * l;
        sxx += (k - kbar) * (k - kbar);
        sy += l;
        sk += k;
    }
    const double a = sxy / sxx, b = (sy - a * sk) / f;
    double chi2 = 0;
    for (int k = s; k < s + f; ++k) {
        const double d = std::log(mu[k]) - b - a * k;
        chi2 += d * d;
    }
    const double A = std::exp(b);
    if (verbose) {
        fprintf(stderr, "log(mu_n) = %gn + %g, chi2 = %g, N = %d\n", a, b, chi2, f);
        fprintf(stderr, "mu_n = %gexp(%gn)\n", A, a);
    }
    out.clear();
    // Up to index t a measured value is kept if it is below its predecessor; further on, inside
    // the fitted range, it must also reach cm.
    const int t = s == 2 ? 3 : 4;
    for (int i = 1; i <= 63; ++i) {
        bool measured = false;
        if (i <= t)
            measured = i == 1 || mu[i] < mu[i - 1];
        else if (i < s + f)
            measured = mu[i] >= cm && mu[i] < mu[i - 1];
        if (measured) {
            out.push_back(mu[i]);
            continue;
        }
        const double e = A * std::exp(a * i);
        // The fitted slope is negative, so later modeled values would be smaller still and the
        // series can end here. With A = 1, a = -2 and a cutoff of 1e-20, index 24 is the first
        // below it. The loop bound caps the series at 63 entries.
        if (e < cu) break;
        if (verbose && i <= 7 && mu[i] > 0)
            fprintf(stderr, "mu_%d: %g --> %g, delta %g(%.1f%%)\n", i, mu[i], e, e - mu[i], 100 * (e - mu[i]) / mu[i]);
        out.push_back(e);
    }
    if (verbose) {
        fprintf(stderr, "modeled mu:\n");
        for (size_t i = 0; i < out.size(); ++i) fprintf(stderr, "mu[%zu] = %g\n", i + 1, out[i]);
    }
    return true;
}

// The same fit with the cutoffs taken from the start-up switches.
bool create_mu_model(const double* mu, std::vector<double>& out, bool verbose) {
    return createMuModel(mu, out, verbose, muSwitches().modelCutoff, muSwitches().cutoff);
}

std::vector<double> fitMuFactors(const std::vector<MuSite>& sites, bool base, bool verbose) {
    std::vector<double> fitted;
    double R[8] = {};
    // Bases get a second run through the whole ladder without the quality check. Indels have no
    // such check, so one pass is enough.
    for (int pass = 0; pass < (base ? 2 : 1); ++pass) {
        if (pass == 1 && verbose) fprintf(stderr, "try calc_mu_base by bypassing the bq check\n");
        bool firstOfPass = true;
        for (int64_t nx : kNx)
            for (double px : kPx) {
                if (attempt(sites, base, pass == 1, nx, px, verbose, R, fitted)) {
                    if (verbose && !firstOfPass) fprintf(stderr, "px_thresh = %f Nx_thresh = %d\n", px, (int)nx);
                    return fitted;
                }
                firstOfPass = false;
            }
    }
    // No attempt was accepted: R still holds the rates of the loosest thresholds, and a first rate
    // that is not positive is replaced by a default.
    const double r1 = R[1] > 0 ? R[1] : base ? 2e-4 : 1e-4;
    fitted.clear();
    fitted.push_back(r1);
    // With a positive R[2] five entries derived from it follow r1, six in all. Otherwise six
    // derived from r1 follow, seven in all.
    for (int j = 0; j <= (R[2] > 0 ? 4 : 5); ++j) fitted.push_back((R[2] > 0 ? R[2] : r1) * intPower(0.1, j));
    return fitted;
}

bool calcMuBase(UMIBaseErrorModelByBigData& model, const std::vector<MuSite>& sites) {
    model.fittedMu = fitMuFactors(sites, true, model.param().model_debug != 0);
    // Drops the old inner model before the new one is built, so the two do not exist side by side.
    model.innerModel.reset();
    model.innerModel.reset(dynamic_cast<PCRAsBranchTreeBaseErrorModel*>(
        model.newErrorModel(model.fittedMu.data(), (int)model.fittedMu.size())));
    return true;
}

bool calcMuIndel(UMIIndelErrorModelByBigData& model, const std::vector<MuSite>& sites, const IndelTotals& totals) {
    // Without any indel both shares are 0 and the division is avoided; the factors built from them
    // below are then 0 as well.
    const int64_t nIndel = totals.nDel + totals.nIns;
    const double fD = nIndel ? (double)totals.nDel / (double)nIndel : 0;
    const double fI = nIndel ? (double)totals.nIns / (double)nIndel : 0;
    fprintf(stderr, "total nObs %ld nIndel %ld %f nDel %ld %f nIns %ld %f\n", (long)totals.nObs, (long)nIndel,
            totals.nObs ? (double)nIndel / (double)totals.nObs : 0.0, (long)totals.nDel, fD, (long)totals.nIns, fI);
    model.fittedMu = fitMuFactors(sites, false, model.param().model_debug != 0);
    const double scale = 10.0 / 9.0;
    // The deletion factors come first and then the insertion factors, each group closed by 0.1, so
    // six fitted values give fourteen entries. With 30 deletions, 10 insertions and a fitted
    // 0.001, the deletion factor is 0.75 * 0.001 * 0.9 = 0.000675.
    std::vector<double> factors;
    for (double f : model.fittedMu) factors.push_back(fD * f / scale);
    factors.push_back(0.1);
    for (double f : model.fittedMu) factors.push_back(fI * f / scale);
    factors.push_back(0.1);
    model.innerModel.reset();
    model.innerModel.reset(
        dynamic_cast<PCRAsBranchTreeIndelErrorModel*>(model.newErrorModel(factors.data(), (int)factors.size())));
    return true;
}

std::vector<MuSite> baseSites(const LocusAlleleCount& counts) {
    static TimerStats* const timer = getTimer("LocusAlleleCount::collect");
    ScopedTimer timed(timer);
    std::vector<MuSite> sites;
    for (const auto& kv : counts.intervals)
        for (const AlleleCount& a : kv.second) {
            const BaseAlleleCount& b = a.base;
            // A site without families of two could not pass the nx test in attempt(), so it is
            // left out here.
            if (b.familyCount[1] == 0) continue;
            MuSite s;
            // familyCount is indexed by size minus 1 and n by size minus 2, so families of two
            // move from slot 1 to slot 0.
            for (int k = 2; k <= 8; ++k) s.n[k - 2] = b.familyCount[k - 1];
            // Bounded by both sizes, as hist is empty at positions that were not selected as loci.
            for (size_t c = 0; c < b.hist.size() && c < (size_t)MuSite::kCells; ++c) {
                s.count[c] = b.hist[c].first;
                s.qual[c] = b.hist[c].second;
            }
            sites.push_back(s);
        }
    return sites;
}

std::vector<MuSite> indelSites(const LocusAlleleCount& counts, IndelTotals& totals) {
    static TimerStats* const timer = getTimer("LocusAlleleCount::collect");
    ScopedTimer timed(timer);
    std::vector<MuSite> sites;
    // Whatever the caller had in totals is discarded; the sums cover this collection alone.
    totals = IndelTotals();
    for (const auto& kv : counts.intervals)
        for (const AlleleCount& a : kv.second) {
            const IndelAlleleCount& d = a.indel;
            // Class 2 is the no-indel class of the depth records. Loci whose major class is an
            // indel, and positions not selected at all, add neither to the totals nor to the
            // sites.
            if (d.refIndex != 2) continue;
            totals.nObs += d.depth;
            totals.nDel += d.delCount;
            totals.nIns += d.insCount;
            // This test follows the totals on purpose of order: loci without families of two still
            // count towards the deletion and insertion shares.
            if (d.familyCount[1] == 0) continue;
            MuSite s;
            for (int k = 2; k <= 8; ++k) s.n[k - 2] = d.familyCount[k - 1];
            for (size_t c = 0; c < d.hist.size() && c < (size_t)MuSite::kCells; ++c) s.count[c] = d.hist[c];
            sites.push_back(s);
        }
    return sites;
}

bool calc_mu_base(UMIBaseErrorModelByBigData& model, const LocusAlleleCount& counts) {
    return calcMuBase(model, baseSites(counts));
}

bool calc_mu_indel(UMIIndelErrorModelByBigData& model, const LocusAlleleCount& counts) {
    IndelTotals totals;
    // Must run before the fit, because it also fills the totals that calcMuIndel splits into
    // deletions and insertions.
    std::vector<MuSite> sites = indelSites(counts, totals);
    return calcMuIndel(model, sites, totals);
}

}  // namespace UMI_MODEL
