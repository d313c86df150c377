/*
 * Groups reads by their allele codes around a small set of centres. clusterReads drives the work:
 * it seeds a centre with the best-covered read, keeps adding the farthest read as a new one, and
 * alternates updateCenters with assignClusters to refine them. A mismatch needs a known code on
 * both sides, since -1 agrees with everything. assign and dist run parallel to reads and are
 * rebuilt on each assignment. clusterReads needs at least one read, and rows must be of equal
 * length.
 */
#include "algo/phaser/ReadClustering.h"

#include <algorithm>

namespace PHASER {

void updateCenters(const AlleleRows& reads, AlleleRows& centers, const std::vector<int>& assign)
{
    const size_t n = reads.empty() ? 0 : reads[0].size();
    std::vector<int> counts(n * 4);
    for (size_t c = 0; c < centers.size(); ++c) {
        std::fill(counts.begin(), counts.end(), 0);
        for (size_t r = 0; r < reads.size(); ++r) {
            // Reads tied between centres carry -1 and so vote for none.
            if (assign[r] != (int)c)
                continue;
            for (size_t p = 0; p < n; ++p) {
                const int code = reads[r][p];
                if (code >= 0 && code < 4)
                    ++counts[p * 4 + code];
            }
        }
        // An event without votes ends as 0, so an updated centre has no -1 left.
        centers[c].assign(n, 0);
        for (size_t p = 0; p < n; ++p) {
            int best = 0;
            for (int code = 1; code < 4; ++code)
                if (counts[p * 4 + code] > counts[p * 4 + best])
                    best = code;
            centers[c][p] = best;
        }
    }
}

void nearestCenter(const std::vector<int>& read, const AlleleRows& centers, int& assign, int& dist)
{
    for (size_t c = 0; c < centers.size(); ++c) {
        int d = 0;
        for (size_t p = 0; p < read.size() && p < centers[c].size(); ++p)
            if (centers[c][p] != -1 && read[p] != -1 && centers[c][p] != read[p])
                ++d;
        if (c == 0 || d < dist) {
            assign = (int)c;
            dist = d;
        } else if (d == dist) {
            // A tie holds only until a strictly nearer centre turns up: distances 2, 2 and 1 give
            // centre 2 at distance 1.
            assign = -1;
        }
    }
}

void assignClusters(const AlleleRows& reads, const AlleleRows& centers, std::vector<int>& assign,
                    std::vector<int>& dist)
{
    assign.assign(reads.size(), -1);
    dist.assign(reads.size(), 0);
    for (size_t r = 0; r < reads.size(); ++r)
        nearestCenter(reads[r], centers, assign[r], dist[r]);
}

namespace {

bool hasGap(const std::vector<int>& c)
{
    return std::find(c.begin(), c.end(), -1) != c.end();
}

int total(const std::vector<int>& v)
{
    int s = 0;
    for (int x : v)
        s += x;
    return s;
}

}  // namespace

void clusterReads(int maxC, int maxIter, const AlleleRows& reads, AlleleRows& centers, std::vector<int>& assign,
                  std::vector<int>& dist)
{
    centers.clear();
    size_t bestRead = 0;
    long bestCount = -1;
    for (size_t r = 0; r < reads.size(); ++r) {
        const long count = std::count_if(reads[r].begin(), reads[r].end(), [](int x) { return x >= 0; });
        if (count > bestCount) {
            bestCount = count;
            bestRead = r;
        }
    }
    centers.push_back(reads[bestRead]);
    assignClusters(reads, centers, assign, dist);
    // A seed with unknown events is filled in from the reads assigned to it.
    if (hasGap(centers.back())) {
        updateCenters(reads, centers, assign);
        assignClusters(reads, centers, assign, dist);
    }
    while (*std::max_element(dist.begin(), dist.end()) > 0) {
        if ((int)centers.size() >= maxC)
            break;
        const size_t far = std::max_element(dist.begin(), dist.end()) - dist.begin();
        centers.push_back(reads[far]);
        assignClusters(reads, centers, assign, dist);
        if (hasGap(centers.back())) {
            updateCenters(reads, centers, assign);
            assignClusters(reads, centers, assign, dist);
        }
        const int sum = total(dist);
        if (sum > 0)
            for (int it = 0; it < maxIter; ++it) {
                updateCenters(reads, centers, assign);
                assignClusters(reads, centers, assign, dist);
                // Each round is measured against the total from before the loop, not against the
                // previous round.
                const int t = total(dist);
                if (t >= sum || t == 0)
                    break;
            }
        if (*std::max_element(dist.begin(), dist.end()) == 0)
            break;
    }
    std::vector<int> members(centers.size(), 0);
    int assigned = 0;
    for (int a : assign)
        if (a >= 0) {
            ++members[a];
            ++assigned;
        }
    AlleleRows kept;
    // With 25 assigned reads a centre needs three members to stay.
    for (size_t c = 0; c < centers.size(); ++c)
        if ((double)members[c] >= 0.1 * assigned)
            kept.push_back(centers[c]);
    centers.swap(kept);
    // Dropping centres shifts their indexes, so the reads are assigned afresh.
    assignClusters(reads, centers, assign, dist);
}

}  // namespace PHASER
