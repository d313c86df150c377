// Small helpers for the graph tests: build a sequence graph by name and describe it in one line.
#pragma once

#include "algo/assembler/SeqGraph.h"

#include <map>
#include <sstream>
#include <string>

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

}  // namespace graphtest
