/*
 * Implements the non-template parts of the two assembly graphs: the per-sample count heap on k-mer
 * edges, the Graphviz names and labels, and the turning of a k-mer graph into a string graph.
 * Counts flow from init through addCounts to endSample, which must run once per sample for the
 * pruning multiplicity to follow the samples. The conversion builds its result through the same
 * addEdge that later edits use, so parallel edges merge there too.
 */
#include "algo/assembler/SeqGraph.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

namespace GRAPH {

void contractViolation(const char* condition) {
    fprintf(stderr, "contract violated: %s\n", condition);
    // abort need not flush open streams, so the message is pushed out first.
    fflush(stderr);
    abort();
}

std::string SimpleEdge::dotLabel() const { return std::to_string(multiplicity); }

void MultiSampleEdge::init(bool isRefArg, size_t multiplicityArg, size_t singleSampleCapacityArg) {
    if (singleSampleCapacityArg == 0) contractViolation("singleSampleCapacity > 0");
    isRef = isRefArg;
    multiplicity = (int)multiplicityArg;
    singleSampleCapacity = singleSampleCapacityArg;
    sampleMultiplicities.clear();
    sampleMultiplicities.push_back(multiplicityArg);
    // The starting count also belongs to the sample in progress. With capacity 2, init with 1,
    // addCounts(2) and endSample give the heap {1, 3}; a next sample of 5 makes {1, 3, 5}, which
    // drops 1 and leaves a pruning multiplicity of 3.
    sampleMultiplicity = multiplicityArg;
}

void MultiSampleEdge::addCounts(int n) {
    multiplicity += n;
    sampleMultiplicity += (size_t)n;
}

void MultiSampleEdge::endSample() {
    sampleMultiplicities.push_back(sampleMultiplicity);
    // std::greater turns the standard max-heap into a min-heap; the pop below must use the same
    // comparator or the wrong count is dropped.
    std::push_heap(sampleMultiplicities.begin(), sampleMultiplicities.end(), std::greater<size_t>());
    sampleMultiplicity = 0;
    if (sampleMultiplicities.size() == singleSampleCapacity + 1) {
        std::pop_heap(sampleMultiplicities.begin(), sampleMultiplicities.end(), std::greater<size_t>());
        sampleMultiplicities.pop_back();
    }
}

int MultiSampleEdge::pruningMultiplicity() const {
    return sampleMultiplicities.empty() ? 0 : (int)sampleMultiplicities.front();
}

std::string MultiSampleEdge::dotLabel() const {
    return SimpleEdge::dotLabel() + "/" + std::to_string(pruningMultiplicity());
}

std::string vertexName(const SeqStringVertex& v) { return "SV_" + std::to_string(v.id) + "_" + v.sequence; }

std::string vertexLabelBases(const MultiSampleKmerVertex& v) {
    return v.kmer ? std::string(v.kmer->bases, v.kmer->length) : std::string();
}

std::string vertexName(const MultiSampleKmerVertex& v) {
    return "MV_" + std::to_string(v.id) + "_" + vertexLabelBases(v);
}

SeqKmerGraph::SeqKmerGraph(int kmerSize, int singleSampleCapacityArg, IdFactory& factory)
    : SeqBaseGraph(kmerSize, factory), singleSampleCapacity(singleSampleCapacityArg) {}

MultiSampleEdge SeqKmerGraph::createEdge(bool isRef, int multiplicity) {
    MultiSampleEdge e;
    e.init(isRef, (size_t)multiplicity, (size_t)singleSampleCapacity);
    return e;
}

std::unique_ptr<SeqStringGraph> SeqKmerGraph::convertToSeqStringGraph(SeqKmerGraph& graph, IdFactory& factory) {
    auto result = std::make_unique<SeqStringGraph>(graph.kmerSize, factory);
    std::map<Vertex, SeqStringGraph::Vertex> image;
    for (auto [it, end] = boost::vertices(graph); it != end; ++it) {
        const MultiSampleKmerVertex& kv = graph.vertexData(*it);
        SeqStringVertex sv;
        std::string kmer = vertexLabelBases(kv);
        // Successive k-mers overlap in all but one base, so a path spells its bases once: ACG ->
        // CGT becomes "ACG" then "T", read as ACGT. The empty check keeps size() - 1 from
        // wrapping, which would make substr throw.
        sv.sequence = graph.inDegree(*it) == 0 || kmer.empty() ? kmer : kmer.substr(kmer.size() - 1);
        sv.info = kv.info;
        sv.id = factory.nextId();
        // Handles of the two graphs are unrelated, so the edge loop needs this map; all vertices
        // must be in it before any edge is copied.
        image.emplace(*it, result->addVertexRecord(std::move(sv)));
    }
    for (auto [it, end] = boost::edges(graph); it != end; ++it) {
        const MultiSampleEdge& e = graph.edgeData(*it);
        result->addEdge(image.at(graph.source(*it)), image.at(graph.target(*it)), e.multiplicity, e.isRef);
    }
    return result;
}

SeqStringGraph::Vertex SeqStringGraph::addVertex(std::string sequence) {
    SeqStringVertex v;
    v.sequence = std::move(sequence);
    v.id = idFactory.nextId();
    return addVertexRecord(std::move(v));
}

// isRef stays false even for a reference record; addEdge sets it once a new reference edge is
// attached.
SeqStringGraph::Vertex SeqStringGraph::copyVertex(const SeqStringVertex& record) {
    SeqStringVertex v;
    v.sequence = record.sequence;
    v.info = record.info;
    v.id = record.id;
    return addVertexRecord(std::move(v));
}

SeqStringGraph::Edge SeqStringGraph::addEdge(Vertex u, Vertex w, int multiplicity, bool isRef) {
    Edge e;
    if (findEdge(u, w, e)) {
        SimpleEdge& rec = edgeData(e);
        // Adding a reference edge of 2 onto a plain edge of 3 leaves one reference edge of 5.
        rec.multiplicity += multiplicity;
        if (isRef) rec.isRef = true;
        return e;
    }
    e = addEdgeRecord(u, w, SimpleEdge(multiplicity, isRef));
    if (isRef) {
        vertexData(u).isRef = true;
        vertexData(w).isRef = true;
    }
    return e;
}

}  // namespace GRAPH
