// Grouping of sorted records within a coordinate tolerance: the runs of identical records are collapsed to
// their representatives, representatives within the tolerance are linked, and each connected component (a
// chain of records each close to the next included) becomes one group. Fragment marking and long-read marking
// both label their records through labelRunsByGraph, each with its own key test.
//
// Pure functions over the caller's records; no locks, no errors.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "algo/dedup/DedupImpl.h"

struct RunGraphStats {
    size_t edges = 0;
    int labels = 0;
};

// reps: the number of representatives (vertices 0..reps-1, in record order). link(i, j) for j > i answers -1
// when the scan for i must stop (keys differ, or j lies beyond the tolerance), 1 for an edge, 0 for none.
// Fills label[v] for every vertex: component k of the edge graph gives label k; vertices left out of the graph
// (beyond its largest endpoint) get the next labels in vertex order. Returns the number of labels.
template <class Link>
int labelRunsByGraph(int reps, Link link, std::vector<int>& label, RunGraphStats* stats = nullptr) {
    std::deque<std::pair<int, int>> edges;
    for (int i = 0; i < reps; ++i)
        for (int j = i + 1; j < reps; ++j) {
            const int r = link(i, j);
            if (r < 0) break;
            if (r > 0) edges.emplace_back(i, j);
        }
    std::vector<std::vector<int>> components;
    int next = groupConnectedComponents(edges, components);
    label.assign((size_t)reps, -1);
    for (int k = 0; k < (int)components.size(); ++k)
        for (int v : components[(size_t)k]) label[(size_t)v] = k;
    for (int v = 0; v < reps; ++v)
        if (label[(size_t)v] < 0) label[(size_t)v] = next++;
    if (stats) {
        stats->edges = edges.size();
        stats->labels = next;
    }
    return next;
}
