// Kernel change-point segmentation of a sequence of points: a kernel measures how alike two points are, a
// low-rank approximation of the kernel matrix (a 100-point subsample, drawn by a Java-compatible generator
// seeded 1216) turns the points into feature rows, a sliding window scores every position as a change point,
// 1-D persistence picks the strongest local minima as candidates, and backward elimination with a penalty on
// the number of change points keeps the final ones.
//
// A derived class supplies kernel() and drives segmentPoints() per sequence. Not thread-safe (one object per
// thread). Errors: RuntimeError "Could not perfrom on reduced Kernel matrix." when the decomposition fails.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "algo/onco/Lapack.h"
#include "algo/onco/Persistence1D.h"
#include "base/Exception.h"
#include "base/JavaUtil.h"

template <typename T> class KernelSegmentation {
public:
    struct Segment {
        int start;
        int end;
        double cost;
    };

    virtual double kernel(const T& a, const T& b) const { return 0.0; }

    // Segments `pts` into `segments` (point index ranges).
    void segmentPoints(const std::vector<T>& pts)
    {
        points = pts;
        random = JavaUtil::Random(seed);
        pointCount = static_cast<int>(points.size());
        subsampleSize = std::min(subsampleTarget, pointCount);
        features.clear();
        featureNorms.clear();
        candidates.clear();
        segments.clear();
        if (pointCount < 2 * windowSize) {
            segments.push_back({0, pointCount, 0.0});
            return;
        }
        reduceKernel();
        findCandidates();
        pruneChangepoints();
    }

    void reduceKernel()
    {
        const int n = pointCount, m = subsampleSize;
        std::vector<int> sub(m);
        if (m < n)
            for (int i = 0; i < m; ++i)
                sub[i] = random.nextInt(n);
        else
            for (int i = 0; i < m; ++i)
                sub[i] = i;
        // Column-major for LAPACK; the kernel is symmetric, so A[i][j] lands where it belongs either way.
        std::vector<double> A(size_t(m) * m);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < m; ++j)
                A[size_t(j) * m + i] = kernel(points[sub[i]], points[sub[j]]);
        std::vector<double> s(m), U(size_t(m) * m), VT(size_t(m) * m);
        const char job = 'S';
        int lwork = -1, info = 0;
        double query = 0;
        dgesvd_(&job, &job, &m, &m, A.data(), &m, s.data(), U.data(), &m, VT.data(), &m, &query, &lwork, &info);
        if (info != 0)
            throw RuntimeError("Could not perfrom on reduced Kernel matrix.");
        lwork = static_cast<int>(query);
        std::vector<double> work(std::max(1, lwork));
        dgesvd_(&job, &job, &m, &m, A.data(), &m, s.data(), U.data(), &m, VT.data(), &m, work.data(), &lwork, &info);
        if (info != 0)
            throw RuntimeError("Could not perfrom on reduced Kernel matrix.");
        // W[i][j] = U[i][j] / sqrt(s[j] + 1e-10), U column-major.
        std::vector<double> W(size_t(m) * m);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < m; ++j)
                W[size_t(i) * m + j] = U[size_t(j) * m + i] / std::sqrt(s[j] + 1e-10);
        features.assign(n, std::vector<double>(m, 0.0));
        featureNorms.assign(n, 0.0);
        std::vector<double> C(m);
        for (int p = 0; p < n; ++p) {
            for (int j = 0; j < m; ++j)
                C[j] = kernel(points[p], points[sub[j]]);
            std::vector<double>& row = features[p];
            for (int i = 0; i < m; ++i) {
                double sum = 0;
                for (int k = 0; k < m; ++k)
                    sum += C[k] * W[size_t(k) * m + i];
                row[i] = sum;
            }
            double norm = 0;
            for (int i = 0; i < m; ++i)
                norm += row[i] * row[i];
            featureNorms[p] = norm;
        }
    }

    // Cost of the points [start, end) (indices taken modulo pointCount).
    double cost(int start, int end) const
    {
        const int m = subsampleSize;
        std::vector<double> r(features[start % pointCount]);
        double sd = featureNorms[start % pointCount], cross = 0;
        for (int i = start + 1; i < end; ++i) {
            const std::vector<double>& x = features[i % pointCount];
            double dot = 0;
            for (int k = 0; k < m; ++k)
                dot += x[k] * r[k];
            cross += 2 * dot;
            for (int k = 0; k < m; ++k)
                r[k] += x[k];
            sd += featureNorms[i % pointCount];
        }
        return sd - (cross + sd) / (end - start);
    }

    void findCandidates()
    {
        const int n = pointCount, w = windowSize;
        std::vector<double> L = slidingCosts(w), LT = slidingCosts(2 * w);
        std::vector<float> score(n);
        auto mod = [n](int i) { return ((i % n) + n) % n; };
        for (int k = 0; k < n; ++k)
            score[k] = static_cast<float>(L[mod(k + 1)]) + static_cast<float>(L[mod(k - w + 1)]) -
                       static_cast<float>(LT[mod(k - w + 1)]);
        p1d::Persistence1D persistence;
        persistence.RunPersistence(score);
        const int g = persistence.GetGlobalMinimumIndex();
        candidates.clear();
        if (g != 0 && g != n - 1)
            candidates.push_back(g);
        const auto& pairs = persistence.GetPairedExtrema();
        for (auto it = pairs.rbegin(); it != pairs.rend() && int(candidates.size()) < maxChangepoints; ++it) {
            const int c = it->MinIndex;
            if (c != 0 && c != n - 1 && c != g)
                candidates.push_back(c);
        }
        std::sort(candidates.begin(), candidates.end());
        segments.clear();
        int from = 0;
        for (int c : candidates) {
            segments.push_back({from, c + 1, cost(from, c + 1)});
            from = c + 1;
        }
        segments.push_back({from, n, cost(from, n)});
    }

    void pruneChangepoints()
    {
        const int C = static_cast<int>(candidates.size());
        const int n = pointCount;
        std::vector<double> gain(C + 1, 0.0);
        std::vector<int> removed(C, 0);
        std::vector<Segment> work = segments;
        std::vector<int> cuts = candidates;
        // levels[k]: the segments while k change points remain.
        std::vector<std::vector<Segment>> levels(C + 1);
        levels[C] = work;
        for (int k = C - 1; k >= 0; --k) {
            double best = 1e10;
            size_t at = 0;
            for (size_t f = 0; f + 1 < work.size(); ++f) {
                const double d = cost(work[f].start, work[f + 1].end) - work[f].cost - work[f + 1].cost;
                if (d < best) {
                    best = d;
                    at = f;
                }
            }
            removed[k] = cuts[at];
            gain[k] = best + gain[k + 1];
            cuts.erase(cuts.begin() + at);
            work[at] = {work[at].start, work[at + 1].end, best + work[at].cost + work[at + 1].cost};
            work.erase(work.begin() + at + 1);
            levels[k] = work;
        }
        int kStar = 0;
        double bestTotal = 0;
        for (int k = 0; k <= C; ++k) {
            const double total = gain[k] + linearPenalty * k + logLinearPenalty * k * std::log(n / (k + 1e-10));
            if (k == 0 || total < bestTotal) {
                bestTotal = total;
                kStar = k;
            }
        }
        candidates.assign(removed.begin(), removed.begin() + kStar);
        std::sort(candidates.begin(), candidates.end());
        segments = levels[kStar];
    }

    std::vector<T> points;
    std::vector<std::vector<double>> features;
    std::vector<double> featureNorms;
    JavaUtil::Random random{1216};
    int seed = 1216;
    int pointCount = 0;
    int subsampleTarget = 100;
    int subsampleSize = 0;
    int windowSize = 50;
    int maxChangepoints = 10;
    double linearPenalty = 1.0;
    double logLinearPenalty = 1.0;
    std::vector<int> candidates;
    std::vector<Segment> segments;

private:
    // Cost of the `size` points that start at t, for t = 0..n-1, by sliding a window that starts at n-1.
    std::vector<double> slidingCosts(int size) const
    {
        const int n = pointCount, m = subsampleSize;
        std::vector<double> out(n);
        std::vector<double> sum(m, 0.0);
        double sd = 0;
        auto idx = [n](long i) { return int(((i % n) + n) % n); };
        for (int i = 0; i < size; ++i) {
            const int p = idx(n - 1 + i);
            for (int k = 0; k < m; ++k)
                sum[k] += features[p][k];
            sd += featureNorms[p];
        }
        for (int t = 0; t < n; ++t) {
            const int drop = idx(t - 1), add = idx(t - 1 + size);
            for (int k = 0; k < m; ++k)
                sum[k] += features[add][k] - features[drop][k];
            sd += featureNorms[add] - featureNorms[drop];
            double sx = 0;
            for (int k = 0; k < m; ++k)
                sx += sum[k] * sum[k];
            out[t] = sd - sx / size;
        }
        return out;
    }
};
