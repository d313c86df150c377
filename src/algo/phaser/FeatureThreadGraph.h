// The read-level data of one phasing region and the graph built from it.
//
// A ReadEvtThread is what one read shows at the region's events (base and quality per covered event; 'N' with
// quality 10 inside a deletion or skip). A Feature is a (window locus, centre index) pair; a FeatureThread is the
// features one read supports, in window order. The FeatureThreadGraph has features as vertices and counts, per
// edge, the threads that step from one feature to the next. FeatureThreadGraphSplit prunes weak edges, untangles
// the graph where branches merge into a shared chain and leave it again (x shapes), using the threads that cross
// the whole chain, and then picks two haplotype paths through it by dynamic programming.
//
// Everything belongs to one region call on one walker thread. Vertices are never removed, so indices stay valid.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class Read;

namespace PHASER {

struct ReadEvtThread {
    const Read* read = nullptr;
    const char* name = nullptr;
    uint32_t start = 0, end = 0;
    uint32_t len = 0;
    size_t iEvt_s = 0, iEvt_e = 0;
    std::vector<std::pair<char, uint8_t>> basequals;
};

// Fills the thread of one read over the ascending event positions totLocus.
void getReadEvtThread(const Read& r, const std::vector<unsigned int>& totLocus, ReadEvtThread& t);

// Appends what the read shows at the ascending event positions totLocus[from, to), which lie in the read's span
// [start, end): base and quality inside its aligned blocks, 'N' with quality 10 elsewhere (deletions, skips, and
// past the last aligned block, for a read ending in a deletion). For std::vector<unsigned> and std::deque<uint32_t>.
template <class Loci>
void appendEventBases(const Read& r, const Loci& totLocus, size_t from, size_t to, uint32_t start, uint32_t end,
                      std::vector<std::pair<char, uint8_t>>& out);

struct Feature {
    uint32_t locus = 0;
    int32_t allele = -1;
    bool operator==(const Feature& o) const { return locus == o.locus && allele == o.allele; }
    bool operator!=(const Feature& o) const { return !(*this == o); }
    bool operator<(const Feature& o) const { return locus != o.locus ? locus < o.locus : allele < o.allele; }
};

struct FeatureThread {
    std::vector<Feature> features;
    std::string name;
};

class FeatureThreadGraph {
public:
    using Vertex = size_t;
    struct Edge {
        Vertex source, target;
        int weight;
        bool alive;
    };

    Vertex addNode(const Feature& f);
    // Adds w to the edge u -> v, creating it first when absent; returns the edge's id.
    size_t addEdge(Vertex u, Vertex v, int w);
    void removeEdge(size_t id);
    // Copies the graph into the empty target, keeping the edges of weight >= min_count, or >= min_ratio times
    // the source vertex's out or in total.
    void prune(int min_count, double min_ratio, FeatureThreadGraph& target) const;

    size_t numVertices() const { return v2features.size(); }
    const std::vector<size_t>& outEdges(Vertex v) const { return out_edges[v]; }
    const std::vector<size_t>& inEdges(Vertex v) const { return in_edges[v]; }
    bool hasEdge(Vertex u, Vertex v) const;
    void printDot(FILE* out) const;

    std::vector<Edge> edges;  // insertion order; removed edges stay as dead entries
    std::vector<std::vector<size_t>> out_edges, in_edges;
    std::vector<Feature> v2features;
    std::vector<int> in_weight, out_weight;
};

class FeatureThreadGraphSplit {
public:
    using Vertex = FeatureThreadGraph::Vertex;

    struct LinkCell {
        uint16_t count = 0;
        uint8_t linked = 0;
    };
    struct XShape {
        std::vector<Vertex> vs;
        std::vector<Feature> features;
        int64_t len = 0;
        int32_t stage = 0;
        double priority = 0;
        size_t n_in = 0, n_out = 0;
        std::vector<Vertex> in_vs, out_vs;
        std::vector<std::vector<LinkCell>> in_out_cnt;
    };

    FeatureThreadGraphSplit() = default;
    FeatureThreadGraphSplit(const FeatureThreadGraphSplit&) = delete;
    FeatureThreadGraphSplit& operator=(const FeatureThreadGraphSplit&) = delete;
    ~FeatureThreadGraphSplit() { delete graph; }

    void initFtGraph();
    void indexFeatureThreads();
    // Replaces the graph by its pruned copy.
    void pruneGraph();
    void splitByReadThread();
    // Two haplotype paths (one feature per locus each) and a flag per locus where both take one vertex; false
    // when no phasing passes the balance test.
    bool callDipoldyByDP(std::vector<std::vector<Feature>>& haps, std::vector<unsigned char>& same);

    bool findXShape(Vertex v, XShape& xs) const;
    bool prepareXShape(XShape& xs) const;
    void countLinks(XShape& xs) const;
    void match(Vertex v, const std::vector<Feature>& r, int pos, bool forward,
               std::vector<std::pair<int, std::vector<Vertex>>>& res) const;
    bool fullMatch(Vertex v, const FeatureThread& ft, size_t depth) const;
    bool isLinked(Vertex a, Vertex b) const;
    void printDot(FILE* out) const { graph->printDot(out); }
    void writeDot(const char* suffix) const;

    const std::vector<Feature>* features = nullptr;
    const std::vector<FeatureThread>* threads = nullptr;
    int32_t min_count = 3;
    double min_ratio = 0.15;
    bool debug = false;
    std::string name;
    std::map<Feature, size_t> feature_index;
    std::vector<std::vector<std::pair<size_t, size_t>>> feature_threads;
    FeatureThreadGraph* graph = nullptr;  // owned

private:
    void splitXShape(XShape& xs, std::set<Vertex>& touched);
    int dotCounter = 0;
};

}  // namespace PHASER
