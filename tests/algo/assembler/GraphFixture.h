// Small helpers for the graph tests: build a sequence graph by name and describe it in one line.
#pragma once

#include "algo/assembler/SeqGraph.h"

#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace graphtest {

// "V <id>:<sequence> ... | E <source id>><target id>:<multiplicity>[R] ..." in vertex-list and edge-list
// order; an isRef vertex is written with a trailing '*'.
inline std::string describe(const GRAPH::SeqStringGraph& g) {
    std::ostringstream out;
    out << "V";
    for (auto [it, end] = boost::vertices(g); it != end; ++it) {
        const auto& v = g.vertexData(*it);
        out << ' ' << v.id << ':' << v.sequence << (v.isRef ? "*" : "");
    }
    out << " | E";
    for (auto [it, end] = boost::edges(g); it != end; ++it) {
        const auto& e = g.edgeData(*it);
        out << ' ' << g.vertexData(g.source(*it)).id << '>' << g.vertexData(g.target(*it)).id << ':'
            << e.multiplicity << (e.isRef ? "R" : "");
    }
    return out.str();
}

// A sequence graph whose vertices are named in the test; ids are drawn in creation order from 0.
struct NamedGraph {
    GRAPH::IdFactory ids;
    GRAPH::SeqStringGraph g{3, ids};
    std::map<std::string, GRAPH::SeqStringGraph::Vertex> v;

    GRAPH::SeqStringGraph::Vertex add(const std::string& name, const std::string& sequence) {
        return v[name] = g.addVertex(sequence);
    }
    void edge(const std::string& from, const std::string& to, int multiplicity, bool isRef = false) {
        g.addEdge(v.at(from), v.at(to), multiplicity, isRef);
    }
    std::string str() const { return describe(g); }
};

// A k-mer graph threaded from whole sequences with a map from k-mer text to vertex (first sequence = the
// reference); enough for the conversion tests.
struct KmerGraphFixture {
    GRAPH::IdFactory ids;
    GRAPH::SeqKmerGraph g;
    std::deque<std::string> texts;  // keeps the k-mer bases alive (a deque never moves its elements)
    std::deque<KMerKey> keys;
    std::map<std::string, GRAPH::SeqKmerGraph::Vertex> byKmer;

    explicit KmerGraphFixture(int k) : g(k, 1, ids) {}
    GRAPH::SeqKmerGraph::Vertex vertexOf(const std::string& kmer, bool isRef) {
        auto it = byKmer.find(kmer);
        if (it != byKmer.end()) return it->second;
        texts.push_back(kmer);
        keys.push_back(KMerKey{kmer.size(), texts.back().data(), 0});
        GRAPH::MultiSampleKmerVertex rec;
        rec.kmer = &keys.back();
        rec.id = ids.nextId();
        rec.isRef = isRef;
        return byKmer[kmer] = g.addVertexRecord(rec);
    }
    void thread(const std::string& seq, bool isRef, int count = 1) {
        int k = g.kmerSize;
        GRAPH::SeqKmerGraph::Vertex prev = g.null_vertex();
        for (size_t i = 0; i + k <= seq.size(); i++) {
            GRAPH::SeqKmerGraph::Vertex cur = vertexOf(seq.substr(i, k), isRef);
            if (prev != g.null_vertex()) {
                GRAPH::SeqKmerGraph::Edge e;
                if (g.findEdge(prev, cur, e)) {
                    g.edgeData(e).addCounts(count);
                    if (isRef) g.edgeData(e).isRef = true;
                } else {
                    g.addEdgeRecord(prev, cur, g.createEdge(isRef, count));
                }
                if (isRef) g.vertexData(prev).isRef = g.vertexData(cur).isRef = true;
            }
            prev = cur;
        }
    }
};

}  // namespace graphtest
