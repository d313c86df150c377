// SeqKmerGraphDanglingChainMerger: re-joins dangling branches of a freshly built k-mer graph to the reference
// path next to them.
//
// A dangling tail leaves the reference and ends in a vertex without out-edges; a dangling head starts at a
// vertex without in-edges and runs into the reference. Each branch is aligned against the adjoining reference
// path by Smith-Waterman (leading gaps penalised, the reference end free; match 25, mismatch -50, gap open -110,
// gap extend -6); when the alignment shows that the branch's end agrees with the reference, one edge (not
// reference, multiplicity 1) joins the branch to the reference path, so the branch lies between reference
// vertices. A head whose last mismatch lies beyond its vertices is first extended with reference bases: the
// new k-mers are registered in the factory (their text in a factory-owned extension string) and the vertex
// that started the head is left without edges for the later cleaning.
//
// Every refusal returns 0 and leaves the graph unchanged. The merger works on one graph on one thread, through
// that thread's Smith-Waterman engine; graph and factory are the caller's.
#pragma once

#include "algo/assembler/Cigar.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/SeqGraph.h"

#include <string>
#include <vector>

namespace GRAPH {

class SeqKmerGraphDanglingChainMerger {
public:
    using Vertex = SeqKmerGraph::Vertex;

    struct DanglingChainMergeHelper {
        std::vector<Vertex> danglingPath;    // tail: branching vertex down to the end; head: joining vertex up
        std::vector<Vertex> referencePath;   // the reference from the same first vertex, same direction
        std::string danglingBases;
        std::string referenceBases;
        Cigar cigar;                         // danglingBases (alternative) against referenceBases
    };

    // maxMismatches below 1: a head's allowed mismatches follow from its matching span.
    SeqKmerGraphDanglingChainMerger(int maxMismatches, KMerFactory& factory, SeqKmerGraph& graph)
        : maxMismatches(maxMismatches), kmerFactory(factory), graph(graph) {}

    void recoverDanglingTails(int pruneFactor, int minDanglingBranchLength);
    int recoverDanglingTail(Vertex v, int pruneFactor, int minDanglingBranchLength);
    int mergeDanglingTail(DanglingChainMergeHelper h);
    void recoverDanglingHeads(int pruneFactor, int minDanglingBranchLength);
    int recoverDanglingHead(Vertex v, int pruneFactor, int minDanglingBranchLength);
    int mergeDanglingHead(DanglingChainMergeHelper& h);

    int maxMismatches;
    KMerFactory& kmerFactory;
    SeqKmerGraph& graph;

private:
    bool weak(SeqKmerGraph::Edge e, int pruneFactor) const;
    std::string pathBases(const std::vector<Vertex>& path, bool expandSource) const;
    void align(DanglingChainMergeHelper& h) const;
    // Adds s -> t unless s already leads to t; returns the edge from s to t.
    SeqKmerGraph::Edge insertEdge(Vertex s, Vertex t);
    bool extendDanglingHead(DanglingChainMergeHelper& h, int n);
};

}  // namespace GRAPH
