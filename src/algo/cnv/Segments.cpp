/*
 * Prepares a sample's log2 values and splits them recursively into segments of differing level.
 * Preparation can drop targets, pull in outliers and measure the noise, and it leaves the contig
 * runs that segmentation walks through; it therefore has to come before segment(). Each run starts
 * as one Segment, which is shrunk, replaced or kept as splits are accepted. The undo steps then
 * work on the finished list of one contig and merge neighbours again. Ranges are half-open indexes
 * into the owner's values, while a Segment's own copy is indexed from its start and may be
 * centred.
 */
#include "algo/cnv/Segments.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <set>

#include <boost/math/distributions/normal.hpp>

#include "algo/cnv/MTRandom.h"
#include "algo/cnv/Matrix.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/Exception.h"

// ---------------------------------------------------------------------------------------------------------------
// Segment

Segment::Segment(Segments* owner) : SegmentParams(*owner), owner(owner) {}

Segment::Segment(const Segment& of, int a, int b)
    : SegmentParams(of), contig(of.contig), owner(of.owner), start(a), end(b), count(b - a) {
    // If the owner has no values up to b, the copy stays empty and signalAt reports it by
    // throwing.
    if ((size_t)b <= owner->values.size()) values.assign(owner->values.begin() + a, owner->values.begin() + b);
}

Segment::Segment(Segments* owner, const std::string& contig, int a, int b, const double* from)
    : SegmentParams(*owner), contig(contig), owner(owner), start(a), end(b), count(b - a) {
    // from must point at the value for position a, not at the start of the whole array.
    if (from)
        values.assign(from, from + (b - a));
    else if ((size_t)b <= owner->values.size())
        values.assign(owner->values.begin() + a, owner->values.begin() + b);
}

void Segment::setRange(int a, int b) {
    // Shrinking from the right only truncates, so a copy that was centred stays centred. In the
    // other case the owner's uncentred values are copied, and segmentRange centres again before it
    // looks for an arc.
    if (a == start && b <= end && !values.empty()) {
        values.resize((size_t)(b - a));
    } else {
        values.assign(owner->values.begin() + a, owner->values.begin() + b);
    }
    start = a;
    end = b;
    count = b - a;
}

// i is a position in the owner, not in the copy: for the range [5, 8), i = 6 reads values[1].
double Segment::signalAt(int i) const {
    if (values.empty()) throw InvalidArgument("No valid signal is available.");
    if (i < start || i >= end) throw InvalidArgument("Subsegment signal index should be between start and end points.");
    return values[(size_t)(i - start)];
}

// ---------------------------------------------------------------------------------------------------------------
// Segments

Segments::Segments() = default;

// The values must hold at least one entry per target. Only the pointer to the source is kept
// besides the copy, so the source array has to outlive later calls to callSegments.
Segments::Segments(const std::vector<const Target*>& targets, const double* values)
    : probeCount((int)targets.size()), targets(targets), sourceValues(values) {
    if (values) this->values.assign(values, values + probeCount);
}

Segments::~Segments() {
    for (Segment* s : segments) delete s;
}

// Call this before prepare(), which uses trim, nperm, alpha and eta, and before segments are
// built, since a Segment copies the parameters at construction and does not see later changes.
void Segments::setParameters(int minWidth, int nperm, int kmax, int nmin, const std::string& undoSplits,
                             double alpha, double eta, double trim, double undoPrune, double undoSD) {
    this->minWidth = minWidth;
    this->nperm = nperm;
    this->kmax = kmax;
    this->nmin = nmin;
    this->undoSplits = undoSplits;
    this->alpha = alpha;
    this->eta = eta;
    this->trim = trim;
    this->undoPruneParam = undoPrune;
    this->undoSDParam = (int)undoSD;
}

void Segments::prepare(bool smooth, bool log2) {
    // Comes first because it can remove probes; the run lengths counted below must match the
    // values that remain.
    if (log2) toLog2();
    runs.clear();
    std::set<std::string> seen;
    for (const Target* t : targets) {
        if (runs.empty() || runs.back().first != t->contig) {
            // Results are later collected under the contig name, so a name may own just one run.
            // Targets on chr1, chr1, chr2 give runs (chr1, 2) and (chr2, 1); a further chr1 target
            // throws.
            if (!seen.insert(t->contig).second)
                throw RuntimeError(std::string("CNV: targets of contig ") + t->contig + " are not consecutive");
            runs.emplace_back(t->contig, 0);
        }
        ++runs.back().second;
    }
    if (targets.empty()) runs.emplace_back("", 0);
    if (probeCount == 0) return;
    // Smoothing needs the runs, and the trimmed SD is taken after it so that it describes the
    // values that get segmented.
    if (smooth) smoothOutliers();
    trimmedSDValue = trimmedSD(trim);
    ensureStoppingBoundary();
}

void Segments::toLog2() {
    bool allPositive = true;
    for (int i = 0; i < probeCount; ++i) allPositive = allPositive && values[(size_t)i] > 0;
    if (allPositive) {
        for (int i = 0; i < probeCount; ++i) values[(size_t)i] = std::log2(values[(size_t)i]);
        return;
    }
    // Values that are not positive, NaN included, have no usable log2, so they are dropped
    // together with their targets. The write index w never passes i, which makes compacting in
    // place work: 4, 0, 2 becomes 2, 1 with the first and third target.
    size_t w = 0;
    for (int i = 0; i < probeCount; ++i) {
        if (!(values[(size_t)i] > 0)) continue;
        values[w] = std::log2(values[(size_t)i]);
        if ((size_t)i < targets.size()) targets[w] = targets[(size_t)i];
        ++w;
    }
    values.resize(w);
    if (targets.size() > w) targets.resize(w);
    probeCount = (int)w;
}

// Estimates the noise from differences between neighbouring values, so a level shift affects a
// single difference rather than the whole estimate. The largest differences are trimmed away and
// the loss is made up by a factor for the normal distribution. t has to lie strictly between 0 and
// 0.5; a negative t selects the object's trim.
double Segments::trimmedSD(double t) const {
    if (t < 0) t = trim;
    const double a = boost::math::quantile(boost::math::normal(), 1 - t);
    double S = 0;
    // Midpoint sum over 10000 slices for the variance of a standard normal cut off at -a and a.
    // With t = 0.025, a is about 1.96 and S about 0.76, so the trimmed variance is scaled up by
    // about 1.32.
    for (int i = 0; i < 10000; ++i) {
        const double x = -a + (2 * i + 1) * a / 10000;
        S += std::exp(-x * x / 2) / 2.5066282746310002 * x * x / (1 - 2 * t) * (2 * a / 10000);
    }
    const double factor = 1 / S;
    if (probeCount < 2) return 0;
    std::vector<double> d((size_t)probeCount - 1);
    for (int i = 0; i + 1 < probeCount; ++i) d[(size_t)i] = std::fabs(values[(size_t)i + 1] - values[(size_t)i]);
    std::sort(d.begin(), d.end());
    // For 101 probes and t = 0.025 there are 100 differences, of which the 95 smallest are kept.
    const long keep = std::lround((probeCount - 1) * (1 - 2 * t));
    if (keep <= 0) return 0;
    double V = 0;
    // A difference of two independent values has twice the variance of one, hence the factor 0.5.
    for (long i = 0; i < keep && i < (long)d.size(); ++i) V += d[(size_t)i] * d[(size_t)i] * 0.5 / keep;
    return std::sqrt(V * factor);
}

// Moves a value that lies more than oSD from every neighbour in its window, all on one side, to
// within sSD of the window median. With the default scales and s = 0.1, a value of 2.0 among
// neighbours around a median of 0 becomes 0.2. If s is 0, nothing moves.
void Segments::smoothOutliers() {
    const double s = trimmedSD(0.025);
    const double oSD = outlierSDScale * s, sSD = smoothSDScale * s;
    const int k = smoothRegion;
    // Results go to a separate vector so that each decision uses the unsmoothed neighbours,
    // whatever the order of the loop.
    std::vector<double> out(values);
    std::vector<double> window;
    int lo = 0;
    for (const auto& run : runs) {
        const int hi = lo + run.second;
        for (int i = lo; i < hi; ++i) {
            // The window is clipped to the run, so values of another contig do not count as
            // neighbours.
            const int a = std::max(lo, i - k), b = std::min(hi - 1, i + k);
            double up = 100 * oSD, down = 100 * oSD;
            bool close = false;
            for (int j = a; j <= b; ++j) {
                if (j == i) continue;
                const double d = values[(size_t)i] - values[(size_t)j];
                if (std::fabs(d) <= oSD) {
                    close = true;
                    break;
                }
                // up is the smallest excess over a neighbour and down the smallest shortfall. up
                // stays positive only if the value is above all neighbours, down only if it is
                // below them all.
                up = std::min(up, d);
                down = std::min(down, -d);
            }
            if (close || (up <= 0 && down <= 0)) continue;
            window.assign(values.begin() + a, values.begin() + b + 1);
            const double m = cnv::median(window.data(), (int)window.size(), true);
            if (up > 0) out[(size_t)i] = m + sSD;
            if (down > 0) out[(size_t)i] = m - sSD;
        }
        lo = hi;
    }
    values.swap(out);
}

void Segments::segment() {
    std::vector<size_t> order(runs.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return runs[a].first < runs[b].first; });
    std::vector<int> offset(runs.size(), 0);
    // Offsets follow target-list order, since they index values, even though the contigs are
    // processed in name order.
    for (size_t r = 1; r < runs.size(); ++r) offset[r] = offset[r - 1] + runs[r - 1].second;
    segmentationRandom.reseed(-1);
    std::map<std::string, std::vector<Segment*>> byContig;
    for (size_t r : order) {
        const std::string& contig = runs[r].first;
        if (runs[r].second == 0) continue;
        if (cnvDebugLevel) fprintf(stderr, "Perform segmentation on contig %s.\n", contig.c_str());
        auto* s = new Segment(this, contig, offset[r], offset[r] + runs[r].second);
        std::vector<Segment*> list = segmentRange(s);
        if (undoSplits == "prune")
            undoPrune(list);
        else if (undoSplits == "sdundo")
            undoSD(list);
        if (cnvDebugLevel) fprintf(stderr, "Contig %s: number of segments: %lu.\n", contig.c_str(), list.size());
        auto [it, added] = byContig.emplace(contig, list);
        if (!added)
            for (Segment* x : list) delete x;
    }
    // Going through runs again puts the lists back into target-list order, and the segments pass
    // into the ownership of this object.
    for (const auto& run : runs) {
        auto it = byContig.find(run.first);
        if (it == byContig.end()) continue;
        segments.insert(segments.end(), it->second.begin(), it->second.end());
        byContig.erase(it);
    }
    for (Segment* s : segments) {
        double total = 0;
        for (int i = s->start; i < s->end; ++i) total += values[(size_t)i];
        // The values are log2, so this is the geometric mean on the linear scale: log2 values 1
        // and 3 average 2 and give 4.
        s->mean = std::pow(2.0, total / s->count);
    }
    if (cnvDebugLevel) fprintf(stderr, "Total number of segments: %lu.\n", segments.size());
}

// Takes over s and returns the final pieces from left to right; s itself is reused as one of them.
// Right-hand parts are segmented before left-hand ones, which fixes the order in which the shared
// generator is drawn from, so reordering these calls can change results.
std::vector<Segment*> Segments::segmentRange(Segment* s) {
    if (cnvDebugLevel)
        fprintf(stderr, "Performing segmentation on segment from %d to %d (%d probes).\n", s->start, s->end,
                s->count);
    // Too short to give two pieces of minWidth probes: with minWidth 2, fewer than 4 probes are
    // left whole.
    if (s->count < 2 * minWidth) return {s};
    s->center();
    Segment* A = s->maxArc();
    if (!isSignificant(*s, *A)) {
        delete A;
        return {s};
    }
    const int L = s->start, I = s->end, K = A->start, J = A->end;
    auto join = [](std::vector<Segment*> a, const std::vector<Segment*>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The arc reaches the right end, so there is just one inner boundary, K, and no need to test
    // the two edges separately.
    if (J == I) {
        s->setRange(L, K);
        std::vector<Segment*> right = segmentRange(A);
        std::vector<Segment*> left = segmentRange(s);
        return join(left, right);
    }
    // A significant arc has two edges, and each is tested on its own: p1 compares [L, K) with [K,
    // J), p2 compares [K, J) with [J, I). Both read the copy held by s, so they must run before s
    // is given a smaller range.
    const double p1 = s->permutationPValue(K - L, J - K, s->values.data());
    const double p2 = A->permutationPValue(J - K, I - J, s->values.data() + (K - L));
    if (p2 <= alpha) {
        auto* R = new Segment(this, s->contig, J, I);
        if (cnvDebugLevel) fprintf(stderr, "Identified new segment: %d -> %d.\n", J, I);
        std::vector<Segment*> right = segmentRange(R);
        if (p1 <= alpha) {
            if (cnvDebugLevel) {
                fprintf(stderr, "Identified new segment: %d -> %d.\n", L, K);
                fprintf(stderr, "Identified new segment: %d -> %d.\n", K, J);
            }
            s->setRange(L, K);
            std::vector<Segment*> middle = segmentRange(A);
            std::vector<Segment*> left = segmentRange(s);
            return join(join(left, middle), right);
        }
        if (cnvDebugLevel) fprintf(stderr, "Identified new segment: %d -> %d.\n", L, J);
        // Only the right edge holds, so the arc joins the part to its left and s shrinks to [L,
        // J); A is no longer needed.
        s->setRange(L, J);
        delete A;
        std::vector<Segment*> left = segmentRange(s);
        return join(left, right);
    }
    // Neither edge holds by itself, so the range stays whole although the arc passed the first
    // test.
    if (p1 > alpha) {
        delete A;
        return {s};
    }
    if (cnvDebugLevel) {
        fprintf(stderr, "Identified new segment: %d -> %d.\n", K, I);
        fprintf(stderr, "Identified new segment: %d -> %d.\n", L, K);
    }
    // Only the left edge holds, so the arc is extended over the part to its right.
    A->setRange(K, I);
    s->setRange(L, K);
    std::vector<Segment*> right = segmentRange(A);
    std::vector<Segment*> left = segmentRange(s);
    return join(left, right);
}

// The larger this sum, the smaller the squared error left around the segment means. Merging
// segments of unequal means lowers it: sums 4 and 0 over 2 probes each give 8 apart but 16 / 4 = 4
// together. It reads the sums that undoPrune sets, and k + w must be a valid index.
double pruneFitSum(const std::vector<Segment*>& list, int k, int w) {
    double total = 0;
    for (int i = 0; i < k; ++i) total += list[(size_t)i]->sum * list[(size_t)i]->sum / list[(size_t)i]->count;
    double groupSum = 0;
    int groupCount = 0;
    for (int i = k; i <= k + w; ++i) {
        groupSum += list[(size_t)i]->sum;
        groupCount += list[(size_t)i]->count;
    }
    total += groupSum * groupSum / groupCount;
    for (size_t i = (size_t)(k + w + 1); i < list.size(); ++i) total += list[i]->sum * list[i]->sum / list[i]->count;
    return total;
}

void Segments::undoPrune(std::vector<Segment*>& list) {
    const int S = (int)list.size();
    if (S <= 1) return;
    double Q = 0;
    // Uses the owner's values, because the copies in the segments may be centred around different
    // means.
    for (int i = list.front()->start; i < list.back()->end; ++i) Q += values[(size_t)i] * values[(size_t)i];
    double fit = 0;
    for (Segment* s : list) {
        s->sum = 0;
        for (int i = s->start; i < s->end; ++i) s->sum += values[(size_t)i];
        fit += s->sum * s->sum / s->count;
    }
    // Total squares minus the fitted part is the squared error within the segments, the baseline
    // for judging merges.
    const double R0 = Q - fit;
    int bestK = -1, bestW = -1;
    for (int w = 1; w <= S - 1; ++w) {
        double best = (1 + 2 * undoPruneParam) * R0;
        for (int k = 0; k <= S - 1 - w; ++k) {
            const double R = Q - pruneFitSum(list, k, w);
            if (R < best) {
                best = R;
                bestK = k;
                bestW = w;
            }
        }
        if (best / R0 > 1 + undoPruneParam) {
            if (bestK >= 0) {
                Segment* first = list[(size_t)bestK];
                first->setRange(first->start, list[(size_t)(bestK + bestW)]->end);
                first->sum = 0;
                for (int i = first->start; i < first->end; ++i) first->sum += values[(size_t)i];
                for (int i = bestK + 1; i <= bestK + bestW; ++i) delete list[(size_t)i];
                list.erase(list.begin() + bestK + 1, list.begin() + bestK + bestW + 1);
                if (cnvDebugLevel) fprintf(stderr, "Skip segments %d - %d.\n", bestK + 1, bestK + bestW);
            }
            return;
        }
    }
}

// Repeatedly merges the adjacent pair with the closest medians until the gap reaches undoSDParam
// times the trimmed SD. With an SD of 0.1 and a factor of 3, medians 0, 0.25 and 0.9 lose the
// first boundary, as 0.25 is under 0.3. Needs the trimmed SD from prepare().
void Segments::undoSD(std::vector<Segment*>& list) {
    if (list.size() <= 1) return;
    auto medianOf = [&](Segment* s) { s->median = cnv::median(values.data() + s->start, s->count); };
    for (Segment* s : list) medianOf(s);
    while (list.size() > 1) {
        size_t e = 0;
        double smallest = std::fabs(list[0]->median - list[1]->median);
        for (size_t i = 1; i + 1 < list.size(); ++i) {
            const double d = std::fabs(list[i]->median - list[i + 1]->median);
            if (d < smallest) {
                smallest = d;
                e = i;
            }
        }
        if (!(smallest < trimmedSDValue * undoSDParam)) return;
        list[e]->setRange(list[e]->start, list[e + 1]->end);
        // The median must be taken anew, since the merged range changes the gaps to both
        // neighbours in the next round.
        medianOf(list[e]);
        delete list[e + 1];
        list.erase(list.begin() + (long)e + 1);
    }
}
