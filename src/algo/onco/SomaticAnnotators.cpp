// The somatic callers' own annotators (DP, AD, F1R2/F2R1, MBQ/MFRL/MMQ/MPOS, SB/AS_SB_TABLE, ADFQ) and the
// annotation step of a site: every read of the region is classified once (informative or not, its best allele,
// the site's offset in the read), and all annotators work from that classification. The annotators win their
// keys only in runs of TNhaplotyper2 and Somavane2.
#include <algorithm>
#include <cmath>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/onco/TNhaplotyper2.h"
#include "base/Exception.h"
#include "base/MathUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VariantContext.h"

namespace tnhap2 {

// The classification of one site's reads, shared by the annotators below. bestAlleles and
// siteOffsets run parallel to the base class's reads; alleleCounts has one entry per allele,
// reference first. The pointers refer to locals of annotateSomaticSite, so they must not be kept
// after annotate returns.
class SomaticAnnotationContext : public AnnotationContext {
public:
    int normalIndex = -1;
    int tumorIndex = -1;
    // Index of the best allele per read, 0 for the reference, -1 for a read that is not
    // informative.
    const std::vector<int>* bestAlleles = nullptr;
    // Hides the base class member of the same name, which is a different table and has to be set
    // with a qualified name.
    const std::vector<int>* alleleCounts = nullptr;
    // Offset of the site in each read; negated when the site falls in a deletion of the read,
    // -9999 when the read is uninformative or has no alignment there.
    const std::vector<int>* siteOffsets = nullptr;
};

// Median of ints (0 when empty; the rounded-up mean of the two middle values for an even count); lists of
// more than 1000 values below 500000 are counted instead of sorted.
int integerMedian(std::vector<int>& v) {
    if (v.empty()) return 0;
    const size_t n = v.size();
    const int mx = *std::max_element(v.begin(), v.end());
    auto nth = [&](size_t k) -> int {
        // The minimum is checked because values serve as histogram indices. The histogram has mx +
        // 1 slots, so the bound on mx also bounds its memory.
        if (n > 1000 && mx < 500000 && *std::min_element(v.begin(), v.end()) >= 0) {
            std::vector<uint32_t> hist((size_t)mx + 1, 0);
            for (int x : v) ++hist[(size_t)x];
            size_t seen = 0;
            for (size_t x = 0; x < hist.size(); ++x) {
                seen += hist[x];
                if (seen > k) return (int)x;
            }
            return mx;
        }
        // Reorders the caller's list. The second call for an even count still works, since it asks
        // for a rank and not for a position in the old order.
        std::nth_element(v.begin(), v.begin() + (ptrdiff_t)k, v.end());
        return v[k];
    };
    if (n % 2 == 1) return nth(n / 2);
    const int lo = nth(n / 2 - 1), hi = nth(n / 2);
    // Adding 1 before halving rounds up: 10 and 13 give 24 / 2 = 12.
    return (lo + hi + 1) / 2;
}

// ---- strand artifact model ------------------------------------------------------------------------------------

GaussLegendre& GaussLegendre::self() {
    // One table per thread, so rules can be filled in on demand without a lock.
    thread_local std::unique_ptr<GaussLegendre> table(new GaussLegendre());
    return *table;
}

// Fills the n-point Gauss-Legendre rule on [-1, 1]. The nodes are the roots of the Legendre
// polynomial of degree n, found by Newton's method from a cosine estimate; symmetry means just
// half of them are searched. n must be at least 1, as the rule is stored at n - 1.
void GaussLegendre::compute(size_t n) {
    if (!(n <= rules.size())) throw RuntimeError("n <= abscissa_weights.size()");
    std::vector<double>& x = rules[n - 1].first;
    std::vector<double>& w = rules[n - 1].second;
    x.assign(n, 0.0);
    w.assign(n, 0.0);
    const double eps = 2.220446049250313e-16;
    for (size_t i = 0; i < (n + 1) / 2; ++i) {
        double z = std::cos(M_PI * ((double)i + 0.75) / ((double)n + 0.5)), z1, d;
        for (;;) {
            double p0 = 1, p1 = z;
            // Three-term recurrence: afterwards p1 holds the polynomial of degree n at z and p0
            // the one of degree n - 1, which together give the derivative d. For n = 1 the loop is
            // skipped and the starting values already fit.
            for (size_t j = 2; j <= n; ++j) {
                const double pj = ((2.0 * j - 1) * z * p1 - (j - 1.0) * p0) / (double)j;
                p0 = p1;
                p1 = pj;
            }
            d = (double)n * (z * p1 - p0) / (z * z - 1);
            z1 = z - p1 / d;
            // Written as a negated comparison so that a NaN step also ends the loop.
            const bool done = !(std::fabs(z1 - z) > eps);
            z = z1;
            if (done) break;
        }
        // The estimates start near +1, so mirroring this way leaves the nodes in ascending order.
        // For odd n the last pass writes the middle node twice in the same slot. For n = 1 the
        // node is 0 and its weight 2, the length of the interval.
        x[i] = -z1;
        x[n - 1 - i] = z1;
        w[i] = w[n - 1 - i] = 2 / ((1 - z1 * z1) * d * d);
    }
}

const std::vector<double>& GaussLegendre::abscissa(size_t n) {
    GaussLegendre& t = self();
    if (!(n <= t.rules.size())) throw RuntimeError("n <= self->abscissa_weights.size()");
    // A rule that has been computed holds exactly n nodes, so the size tells whether it is there.
    // It is not computed again, and references handed out earlier keep their contents.
    if (t.rules[n - 1].first.size() != n) t.compute(n);
    return t.rules[n - 1].first;
}

const std::vector<double>& GaussLegendre::weight(size_t n) {
    // Called for its side effect: it checks n and fills the rule whose weights are returned next.
    abscissa(n);
    return self().rules[n - 1].second;
}

// Compares three explanations of the alt reads: an artifact on forward reads, one on reverse
// reads, or none, in that order in post and mapAf. Each likelihood is a product of two binomials
// integrated over the allele fraction f and, for artifacts, over the artifact rate e. Returns
// false and leaves post unset when the total is not positive; mapAf is filled either way.
bool strandArtifactPosterior(int nFwd, int nRev, int altFwd, int altRev, double post[3], double mapAf[3]) {
    const int N = nFwd + nRev;
    // An n-point rule is exact up to degree 2n - 1. The integrand has degree up to N in f, and up
    // to N + 5 in e because of the prior. N = 10 gives 6 nodes for f (degree 11) and 8 for e
    // (degree 15). The cap of 100 bounds the work at high depth, where the sums become
    // approximate.
    const size_t nF = (size_t)std::min(N / 2 + 1, 100), nE = (size_t)std::min((N + 5) / 2 + 1, 100);
    const std::vector<double>& xf = GaussLegendre::abscissa(nF);
    const std::vector<double> wf = GaussLegendre::weight(nF);
    const std::vector<double> xe = GaussLegendre::abscissa(nE);
    const std::vector<double> we = GaussLegendre::weight(nE);
    std::vector<double> f(nF), u(nF), e(nE), v(nE), prior(nE);
    for (size_t i = 0; i < nF; ++i) {
        // Moves the nodes from [-1, 1] to [0, 1]; the weights are halved because the interval is
        // half as long.
        f[i] = xf[i] * 0.5 + 0.5;
        u[i] = wf[i] / 2;
    }
    // Base-10 logarithm of Beta(1, 6) = 1/6, which normalises the prior density 6 * (1 - e)^5.
    // That prior favours small artifact rates.
    const double logBeta = (lnGamma(1.0) + lnGamma(6.0) - lnGamma(7.0)) * 0.4342944819032518;
    for (size_t j = 0; j < nE; ++j) {
        e[j] = xe[j] * 0.5 + 0.5;
        v[j] = we[j] / 2;
        prior[j] = 5 * std::log10(1 - e[j]) - logBeta;
    }
    auto B = [](int k, int n, double p) { return log10BinomialProbability(n, k, std::log10(p)); };
    // Chance of an alt read on the affected strand: a true alt, or a reference read turned alt by
    // the artifact. f = 0.2 and e = 0.5 give 0.2 + 0.5 * 0.8 = 0.6.
    auto g = [](double ff, double ee) { return ff + ee * (1 - ff); };
    double none = 0, fwd = 0, rev = 0;
    for (size_t i = 0; i < nF; ++i) {
        const double bf = B(altFwd, nFwd, f[i]), br = B(altRev, nRev, f[i]);
        none += u[i] * std::pow(10.0, bf + br);
        for (size_t j = 0; j < nE; ++j) {
            const double ge = g(f[i], e[j]);
            fwd += u[i] * v[j] * std::pow(10.0, B(altFwd, nFwd, ge) + br + prior[j]);
            rev += u[i] * v[j] * std::pow(10.0, bf + B(altRev, nRev, ge) + prior[j]);
        }
    }
    // Prior weights: 0.025 for an artifact on each strand and 0.95 for none. A NaN total also
    // fails the S > 0 test, so post is then left alone.
    const double pf = 0.025 * fwd, pr = 0.025 * rev, pn = 0.95 * none, S = pf + pr + pn;
    const bool defined = S > 0;
    if (defined) {
        post[0] = pf / S;
        post[1] = pr / S;
        post[2] = pn / S;
    }
    double bestF = 0, bestR = 0;
    int kF = 0, kR = 0;
    // Scans f in steps of 0.001 for the most likely allele fraction under each artifact state,
    // with e still integrated out. Constant factors such as the state's prior weight are left out
    // because they do not move the maximum.
    for (int k = 0; k <= 1000; ++k) {
        const double fk = k / 1000.0;
        double gf = 0, gr = 0;
        const double bf = B(altFwd, nFwd, fk), br = B(altRev, nRev, fk);
        for (size_t j = 0; j < nE; ++j) {
            const double ge = g(fk, e[j]);
            gf += v[j] * std::pow(10.0, B(altFwd, nFwd, ge) + br + prior[j]);
            gr += v[j] * std::pow(10.0, bf + B(altRev, nRev, ge) + prior[j]);
        }
        // The first maximum wins; a NaN at the start is never replaced.
        if (k == 0 || gf > bestF) {
            kF = k;
            bestF = gf;
        }
        if (k == 0 || gr > bestR) {
            kR = k;
            bestR = gr;
        }
    }
    mapAf[0] = kF / 1000.0;
    mapAf[1] = kR / 1000.0;
    // Without an artifact both strands share one fraction and the maximum is simply alt reads over
    // all reads, so no scan is needed; 0 when there are no reads.
    mapAf[2] = N > 0 ? (double)(altFwd + altRev) / N : 0.0;
    return defined;
}

namespace {

// Casting to a reference throws std::bad_cast for a context of another kind. Some annotators call
// this for that check alone, before doing any work.
const SomaticAnnotationContext& somatic(AnnotationContext& c) { return dynamic_cast<SomaticAnnotationContext&>(c); }

// Whether allele a gets an output value. Allele 0 is the reference; alternate a sits at alts[a -
// 1], and one of zero length is left out. Counting still uses full allele indices, so the filter
// belongs at output.
bool kept(const AnnotationContext& c, int a) { return a == 0 || (*c.alts)[(size_t)a - 1].length != 0; }

// Writes two depths that need not agree. The INFO value counts each read that has likelihoods, the
// per-sample value just the informative ones: of 10 such reads with 3 too close to call, INFO gets
// 10 and the samples together at most 7.
class CoverageAnnotator : public Annotator {
public:
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        if (!context.reads) return;
        const int n = context.numAlleles();
        int dp = 0;
        for (size_t i = 0; i < context.reads->size(); ++i)
            if (!std::isnan(context.readLikelihoods[i * (size_t)n])) ++dp;
        setInfo(rec, "DP", "%d", dp);
        const SomaticAnnotationContext& sc = somatic(context);
        for (size_t c = 0; c < context.samples->size(); ++c) {
            const int s = (*context.sampleIds)[c];
            int d = 0;
            for (size_t i = 0; i < context.reads->size(); ++i)
                if ((*sc.bestAlleles)[i] != -1 && readSampleNumber((*context.reads)[i].read) == s) ++d;
            setFormat(rec, (*context.samples)[c], "DP", "%d", d);
        }
    }
};

// Per output column, the informative reads of its sample by best allele (counted by f over each read).
template <class F>
void perSample(const AnnotationContext& context, F f) {
    const SomaticAnnotationContext& sc = dynamic_cast<const SomaticAnnotationContext&>(context);
    for (size_t c = 0; c < context.samples->size(); ++c) {
        const int s = (*context.sampleIds)[c];
        // f receives the column and a function that walks that column's reads. Each walk rescans
        // the whole read list, so callers gather all they need in a single walk.
        f(c, [&](auto visit) {
            for (size_t i = 0; i < context.reads->size(); ++i) {
                const int b = (*sc.bestAlleles)[i];
                if (b < 0 || readSampleNumber((*context.reads)[i].read) != s) continue;
                visit(i, b);
            }
        });
    }
}

// Counts informative reads per allele and sample. The counts are written in allele order with
// dropped alternates skipped, so positions in AD follow the kept alleles.
class AlleleDepthAnnotator : public Annotator {
public:
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        if (!context.reads) return;
        somatic(context);
        const int n = context.numAlleles();
        perSample(context, [&](size_t c, auto each) {
            std::vector<int> counts((size_t)n, 0);
            each([&](size_t, int b) { ++counts[(size_t)b]; });
            for (int a = 0; a < n; ++a)
                if (kept(context, a)) rec.setFormat((*context.samples)[c], "AD", "%d", counts[(size_t)a]);
        });
    }
};

class OxoGReadCountsAnnotator : public Annotator {
public:
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        if (!context.reads) return;
        const SomaticAnnotationContext& sc = somatic(context);
        const int n = context.numAlleles();
        perSample(context, [&](size_t c, auto each) {
            std::vector<int> f1r2((size_t)n, 0), f2r1((size_t)n, 0);
            each([&](size_t i, int b) {
                const int off = (*sc.siteOffsets)[i];
                // No base covers the site, because of a deletion or a missing alignment, so there
                // is no quality to test. Together with the cut at 20 below, this lets F1R2 + F2R1
                // fall short of AD.
                if (off < 0) return;
                const ReadClip& clip = (*context.reads)[i];
                if (Read::clipGetQual(clip, off) < 20) return;
                const uint16_t fl = clip.read->flag;
                const bool rev = (fl & 0x10) != 0, first = (fl & 0x40) != 0;
                // SAM flag 0x10 marks a reverse read and 0x40 the first of its pair. First and
                // forward (flag 99) or second and reverse (flag 147) both count as F1R2; flags 83
                // and 163 count as F2R1.
                if (rev != first)
                    ++f1r2[(size_t)b];
                else
                    ++f2r1[(size_t)b];
            });
            for (int a = 0; a < n; ++a) {
                if (!kept(context, a)) continue;
                setFormat(rec, (*context.samples)[c], "F1R2", "%d", f1r2[(size_t)a]);
                setFormat(rec, (*context.samples)[c], "F2R1", "%d", f2r1[(size_t)a]);
            }
        });
    }
};

// Collects fragment lengths, mapping qualities, base qualities and distances from the read end per
// best allele, then writes their medians. The lists can differ in length, since a read without a
// base at the site still gives its length and mapping quality.
class MedianMetricsAnnotator : public Annotator {
public:
    // Reported for an allele without values. MFRL and MBQ have no such default and fall back to
    // the 0 of integerMedian.
    int emptyMmq = 60;
    int emptyMpos = 50;

    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        if (!context.reads) return;
        const SomaticAnnotationContext& sc = somatic(context);
        const size_t n = (size_t)context.numAlleles();
        std::vector<std::vector<int>> frag(n), mq(n), bq(n), pos(n);
        for (size_t a = 0; a < n; ++a) {
            const int c = (*sc.alleleCounts)[a];
            frag[a].reserve((size_t)c);
            mq[a].reserve((size_t)c);
            bq[a].reserve((size_t)c);
            if (a > 0) pos[a].reserve((size_t)c);
        }
        for (size_t i = 0; i < context.reads->size(); ++i) {
            const int b = (*sc.bestAlleles)[i];
            if (b < 0) continue;
            const ReadClip& clip = (*context.reads)[i];
            const Read* r = clip.read;
            // The template length is signed by the mate's direction; only its size matters here.
            frag[(size_t)b].push_back(std::abs(r->isize));
            mq[(size_t)b].push_back(r->mapq);
            const int p = (*sc.siteOffsets)[i];
            if (p >= 0) bq[(size_t)b].push_back(Read::clipGetQual(clip, p));
            // A read with a deletion at the site has a negative offset: it gives no base quality
            // but still a position, hence the absolute value below.
            if (p != -9999 && b > 0) {
                const int q = std::abs(p);
                int h0 = 0, h1 = 0;
                r->getHardClips(h0, h1);
                // Distance to the nearer end of the read as sequenced, so hard-clipped bases are
                // added back. With 100 bases kept, offset 10 and 5 bases clipped in front, the
                // result is min(15, 89) = 15.
                pos[(size_t)b].push_back(std::min(q + h0, (r->len - 1 - q) + h1));
            }
        }
        for (size_t a = 0; a < n; ++a) {
            if (!kept(context, (int)a)) continue;
            setInfo(rec, "MFRL", "%d", integerMedian(frag[a]));
            setInfo(rec, "MBQ", "%d", integerMedian(bq[a]));
            setInfo(rec, "MMQ", "%d", mq[a].empty() ? emptyMmq : integerMedian(mq[a]));
            if (a > 0) setInfo(rec, "MPOS", "%d", pos[a].empty() ? emptyMpos : integerMedian(pos[a]));
        }
    }
};

class StrandBiasAnnotator : public Annotator {
public:
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        if (!context.reads) return;
        somatic(context);
        const int n = context.numAlleles();
        // Two slots per allele: 2 * a for forward reads, 2 * a + 1 for reverse. The table sums
        // over samples, while counts below starts afresh for each one.
        std::vector<int> table(2 * (size_t)n, 0);
        perSample(context, [&](size_t c, auto each) {
            std::vector<int> counts(2 * (size_t)n, 0);
            each([&](size_t i, int b) { ++counts[2 * (size_t)b + (((*context.reads)[i].read->flag & 0x10) ? 1 : 0)]; });
            int altF = 0, altR = 0;
            for (int a = 1; a < n; ++a)
                if (kept(context, a)) {
                    altF += counts[2 * (size_t)a];
                    altR += counts[2 * (size_t)a + 1];
                }
            // Order of the four values: reference forward, reference reverse, alternate forward,
            // alternate reverse, with all kept alternates pooled.
            if (hasFormat("SB")) {
                const std::string& s = (*context.samples)[c];
                rec.setFormatInt(s, "SB", counts[0]);
                rec.setFormatInt(s, "SB", counts[1]);
                rec.setFormatInt(s, "SB", altF);
                rec.setFormatInt(s, "SB", altR);
            }
            // A sample joins the site-wide table only with more than two reads on kept alleles.
            // One with a single reference and a single alternate read still gets its SB values but
            // adds nothing to AS_SB_TABLE.
            if (counts[0] + counts[1] + altF + altR > 2)
                for (int a = 0; a < n; ++a)
                    if (kept(context, a)) {
                        table[2 * (size_t)a] += counts[2 * (size_t)a];
                        table[2 * (size_t)a + 1] += counts[2 * (size_t)a + 1];
                    }
        });
        std::string text;
        for (int a = 0; a < n; ++a) {
            if (!kept(context, a)) continue;
            // The separator goes between alleles only, giving text such as 12,9|3,4 for a
            // reference and one alternate.
            if (!text.empty()) text += '|';
            text += std::to_string(table[2 * (size_t)a]) + "," + std::to_string(table[2 * (size_t)a + 1]);
        }
        setInfo(rec, "AS_SB_TABLE", "%s", text.c_str());
    }
};

// Runs the strand artifact model on the tumor's reads for one alternate allele. It ranks the
// alleles from the raw likelihoods itself instead of using bestAlleles, and writes nothing when
// the tumor is not among the output samples.
class StrandArtifactAnnotator : public Annotator {
public:
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        if (!context.reads) return;
        const SomaticAnnotationContext& sc = somatic(context);
        int column = -1;
        for (size_t c = 0; c < context.sampleIds->size(); ++c)
            if ((*context.sampleIds)[c] == sc.tumorIndex) column = (int)c;
        if (column < 0) return;
        const std::vector<Allele>& alts = *context.alts;
        const int n = context.numAlleles();
        // The target: the kept allele of the largest TLOD (the first of equal maxima).
        size_t rank = 0;
        // TLOD has to be in the record before this annotator runs; without it the first kept
        // alternate is the target. The same happens when no value exceeds -1, the starting point
        // of the search.
        auto t = rec.info.find("TLOD");
        if (t != rec.info.end()) {
            double best = -1;
            for (size_t i = 0; i < t->second.size(); ++i) {
                const double v = strtod(t->second[i].c_str(), nullptr);
                if (v > best) {
                    best = v;
                    rank = i;
                }
            }
        }
        // TLOD holds values for kept alternates only, so the rank is turned back into an allele
        // index by skipping dropped ones. With alternates G, dropped, T and TLOD 5, 9, rank 1
        // becomes allele 3.
        int target = -1;
        for (size_t a = 0, k = 0; a < alts.size(); ++a)
            if (alts[a].length != 0 && k++ == rank) target = (int)a + 1;
        if (target < 0) target = 1;
        int nFwd = 0, nRev = 0, altFwd = 0, altRev = 0;
        for (size_t i = 0; i < context.reads->size(); ++i) {
            const Read* r = (*context.reads)[i].read;
            const double* row = context.readRow(i);
            if (readSampleNumber(r) != sc.tumorIndex || std::isnan(row[0]) || r->mapq == 0 || r->mapq == 255) continue;
            // Finds the two best kept alleles in one pass. An allele has to lead by more than 1e-4
            // to displace an earlier one, so near ties go to the lower index, the reference first.
            int best = 0, second = -1;
            for (int a = 1; a < n; ++a) {
                if (alts[(size_t)a - 1].length == 0) continue;
                if (row[a] > row[best] + 1e-4) {
                    second = best;
                    best = a;
                } else if (second < 0 || row[a] > row[second] + 1e-4) {
                    second = a;
                }
            }
            // Skips a read when there is no second allele to compare with or when the lead is 0.2
            // or less.
            if (second < 0 || !(row[best] - row[second] > 0.2)) continue;
            if (r->flag & 0x10) {
                ++nRev;
                // Reads for other alternates raise the strand total but not the alt count, so the
                // model treats them like reference reads.
                altRev += best == target;
            } else {
                ++nFwd;
                altFwd += best == target;
            }
        }
        double post[3], mapAf[3];
        const std::string& name = (*context.samples)[(size_t)column];
        if (strandArtifactPosterior(nFwd, nRev, altFwd, altRev, post, mapAf))
            for (double x : post) setFormat(rec, name, "SA_POST_PROB", "%.3f", x);
        for (double x : mapAf) setFormat(rec, name, "SA_MAP_AF", "%.3f", x);
    }
};

// Somavane2: a Fisher score of the tumor's and the normal's allele depths.
class TumorNormalIndependenceAnnotator : public Annotator {
public:
    // Probability of one 2x2 table with fixed margins (hypergeometric), summed as log factorials
    // so that large counts do not overflow. For 3, 0, 0, 3 it is 0.05.
    static double hyper(int a, int b, int c, int d) {
        const double n = a + b + c + d;
        return std::exp(lnGamma(a + b + 1.0) + lnGamma(c + d + 1.0) + lnGamma(a + c + 1.0) +
                        lnGamma(b + d + 1.0) - lnGamma(n + 1) - lnGamma(a + 1.0) - lnGamma(b + 1.0) -
                        lnGamma(c + 1.0) - lnGamma(d + 1.0));
    }
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        if (!context.reads) return;
        const SomaticAnnotationContext& sc = somatic(context);
        // Without a normal there is nothing to compare against, and ADFQ is left out.
        if (sc.normalIndex == -1) return;
        const int n = context.numAlleles();
        std::vector<int> tumor((size_t)n, 0), other((size_t)n, 0);
        for (size_t i = 0; i < context.reads->size(); ++i) {
            const int b = (*sc.bestAlleles)[i];
            if (b < 0) continue;
            // Reads of any sample but the tumor are pooled on the other side.
            ++(readSampleNumber((*context.reads)[i].read) == sc.tumorIndex ? tumor : other)[(size_t)b];
        }
        for (int k = 1; k < n; ++k) {
            if (!kept(context, k)) continue;
            // Each alternate is tested against the reference alone; reads for further alternates
            // stay out of the table.
            const int a0 = tumor[(size_t)k], b0 = other[(size_t)k], c0 = tumor[0], d0 = other[0];
            // An empty row or column allows just one table, so p is 1 and the score 0; both loops
            // below then end at once.
            const bool emptyMargin = a0 + b0 == 0 || c0 + d0 == 0 || a0 + c0 == 0 || b0 + d0 == 0;
            const double p0 = emptyMargin ? 1.0 : hyper(a0, b0, c0, d0);
            // The small slack lets tables as probable as the observed one count despite rounding.
            const double t = p0 * (1 + 1e-10);
            double s1 = 0, s2 = 0;
            bool more1 = false, more2 = false;
            // Steps through the tables with fewer tumor alt reads; the next loop takes those with
            // more. Shifting all four cells together keeps the margins fixed.
            for (int a = a0 - 1, b = b0 + 1, c = c0 + 1, d = d0 - 1; a >= 0 && d >= 0; --a, ++b, ++c, --d) {
                const double p = hyper(a, b, c, d);
                if (p <= t) s1 += p; else more1 = true;
            }
            for (int a = a0 + 1, b = b0 - 1, c = c0 - 1, d = d0 + 1; b >= 0 && c >= 0; ++a, --b, --c, ++d) {
                const double p = hyper(a, b, c, d);
                if (p <= t) s2 += p; else more2 = true;
            }
            // Only the tail on the observed side counts: a more probable table on one side means
            // the observed one lies towards the other. For 3, 0, 0, 3 the left side holds 0.45
            // twice, so the empty right tail is used, p stays 0.05 and ADFQ is about 13.01.
            const double tail = more1 ? s2 : more2 ? s1 : std::min(s1, s2);
            const double p = std::min(1.0, p0 + tail);
            rec.setInfo("ADFQ", "%f", -10 * std::log10(p));
        }
    }
};

// In these tables the leading 1 stands for keys written with setInfo and 2 for those written with
// setFormat, which is why DP appears twice. The row of zero and nulls ends the list.
const AnnotatorKey kCoverageKeys[] = {
    {1, "DP", "1", "Integer", "\"Approximate read depth; some reads may have been filtered\""},
    {2, "DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotatorKey kAlleleDepthKeys[] = {
    {2, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotatorKey kStrandArtifactKeys[] = {
    {2, "SA_POST_PROB", "3", "Float", "\"posterior probabilities of the presence of strand artifact\""},
    {2, "SA_MAP_AF", "3", "Float", "\"MAP estimates of allele fraction given z\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotatorKey kOxoGKeys[] = {
    {2, "F1R2", "R", "Integer", "\"Count of reads in F1R2 pair orientation supporting each allele\""},
    {2, "F2R1", "R", "Integer", "\"Count of reads in F2R1 pair orientation supporting each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
// MPOS is declared per alternate (A), the others per allele (R), matching the loop in annotate
// that skips MPOS for the reference. The two have to change together.
const AnnotatorKey kMedianKeys[] = {
    {1, "MBQ", "R", "Integer", "\"median base quality\""},
    {1, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {1, "MFRL", "R", "Integer", "\"median fragment length\""},
    {1, "MMQ", "R", "Integer", "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotatorKey kStrandBiasKeys[] = {
    {1, "AS_SB_TABLE", "1", "String",
     "\"Allele-specific forward/reverse read counts for strand bias tests. Includes the reference and alleles separated by |.\""},
    {2, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias.\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotatorKey kIndependenceKeys[] = {
    {1, "ADFQ", "A", "Float", "\"Allele depth fisher test phred score\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

// Priority 10 for TNhaplotyper2 and Somavane2, 0 for every other algo, including a caller built on TNhaplotyper2
// with annotators of its own.
template <class X>
class SomaticAnnotatorBuilder : public TemplateAnnotatorBuilder<X> {
public:
    using TemplateAnnotatorBuilder<X>::TemplateAnnotatorBuilder;
    int priority(const Algo* algo) const override {
        const TNhaplotyper2* a = dynamic_cast<const TNhaplotyper2*>(algo);
        return a && !a->ownAnnotators ? 10 : 0;
    }
};
SomaticAnnotatorBuilder<CoverageAnnotator> coverageBuilder(kCoverageKeys);
SomaticAnnotatorBuilder<AlleleDepthAnnotator> alleleDepthBuilder(kAlleleDepthKeys);
SomaticAnnotatorBuilder<StrandArtifactAnnotator> strandArtifactBuilder(kStrandArtifactKeys);
SomaticAnnotatorBuilder<OxoGReadCountsAnnotator> oxogBuilder(kOxoGKeys);
SomaticAnnotatorBuilder<MedianMetricsAnnotator> medianBuilder(kMedianKeys);
SomaticAnnotatorBuilder<StrandBiasAnnotator> strandBiasBuilder(kStrandBiasKeys);
// Somavane2 selects its keys while its TNhaplotyper2 part is built, so the claim goes by the algo's setting.
class SomavaneOnlyBuilder : public TemplateAnnotatorBuilder<TumorNormalIndependenceAnnotator> {
public:
    using TemplateAnnotatorBuilder<TumorNormalIndependenceAnnotator>::TemplateAnnotatorBuilder;
    int priority(const Algo* algo) const override {
        const TNhaplotyper2* a = dynamic_cast<const TNhaplotyper2*>(algo);
        return a && a->somavane && !a->ownAnnotators ? 10 : 0;
    }
};
SomavaneOnlyBuilder independenceBuilder(kIndependenceKeys);

}  // namespace
}  // namespace tnhap2

// Classifies each read against the site's alleles, hands the result to the annotators through one
// shared context, and lets them write into record. readAlleleLik must already hold one row per
// clip, with the reference first and then siteAlts.
void TNhaplotyper2::Engine::annotateSomaticSite(Locus pos, const Allele& ref, const std::list<Read*>& reads,
                                                const std::vector<ReadClip>& clips, VariantContext& record) {
    const size_t n = siteAlts.size();
    std::vector<int> best(clips.size(), -1), offsets(clips.size(), -9999), counts(n + 1, 0);
    for (size_t i = 0; i < clips.size(); ++i) {
        const double* row = readAlleleLik.data() + i * (n + 1);
        const Read* r = clips[i].read;
        // No likelihoods, mapping quality 0, or 255, which SAM defines as unavailable: such reads
        // stay at best allele -1.
        if (std::isnan(row[0]) || r->mapq == 0 || r->mapq == 255) continue;
        double margin = 0;
        const int b = tnhap2::pickBestAllele(siteAlts, row, margin);
        if (b < 0 || !(margin > 0.2)) continue;
        best[i] = b;
        ++counts[(size_t)b];
        int first = 0, last = 0;
        // The read is already counted for its allele and stays so; just its offset remains -9999.
        if (!r->getAlignment(pos, pos + 1, first, last)) continue;
        int off = first;
        ReadBlock blk;
        r->initBlocks(blk, r->pos, r->end, BLOCK_MATCH | BLOCK_INS | BLOCK_DEL | BLOCK_SOFTCLIP);
        while (r->nextBlock(blk))
            if (blk.rstart <= pos && pos < blk.rend) {
                // The negative sign tells annotators that there is no base at the site while
                // keeping the position for MPOS.
                if (blk.kind == BLOCK_DEL) off = -first;
                break;
            }
        offsets[i] = off;
    }
    tnhap2::SomaticAnnotationContext c;
    c.contig = ctx->shard.contig;
    c.pos = pos;
    c.ref = &ref;
    c.alts = &siteAlts;
    c.qual = 0;
    std::vector<GenotypeLikelihoods> gls(2);
    c.likelihoods = &gls;
    c.pileup = &reads;
    c.reads = &clips;
    c.readLikelihoods = readAlleleLik.data();
    // The qualified name reaches the base class member; the plain alleleCounts set below is the
    // derived one, with informative reads per allele.
    c.AnnotationContext::alleleCounts = &alleleCounts;
    c.refStart = refStart;
    c.refEnd = refEnd;
    c.refBases = &refBases;
    c.samples = samples;
    c.sampleIds = sampleIds;
    c.sampleIndex = sampleIndex;
    c.alleleTypes = ref.variantTypeMask(siteAlts);
    c.header = header;
    c.normalIndex = normalIndex;
    c.tumorIndex = tumorIndex;
    c.bestAlleles = &best;
    c.alleleCounts = &counts;
    c.siteOffsets = &offsets;
    // Annotators run in list order on the same record. The vectors behind the context are locals
    // of this function, so they last just long enough for these calls.
    for (Annotator* a : *annotators) a->annotate(record, c);
}
