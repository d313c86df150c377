// ReadSequenceKmerGraphBuilder: threads the sequences of one active region (reference, given alleles, read
// segments, from a ReadSequenceList) k-mer by k-mer into a SeqKmerGraph.
//
// A builder works at one k-mer size with a KMerFactory of the same size and lives on its assembler's stack, for
// one prepareSequences and then builds. Two uses:
//   - read-threading assembly: buildGraph, which returns null when the reference repeats a k-mer (unless
//     allowed), so the caller tries the next k; repeated k-mers are never merged into one vertex;
//   - path-graph conversion: threadSequences, which merges every occurrence of a k-mer into its first vertex,
//     then collectThreadingInfo / getInvEvidence to map the sequences' k-mer occurrences.
// The builder owns the k-mer caches it makes (released by releaseSequences, a refused build, or its
// destructor); the list, its bases and the factory are the caller's and must outlive it. Every graph it
// returns belongs to the caller; its vertices point to the factory's keys, so the factory must outlive the
// graph. Not synchronised: builder, factory, IdFactory and graph belong to one assembly task. The named
// timers "assemble_kg_build_prepare", "..._calcsize", "..._threading" and "..._clear" (their names include the
// quote characters) are the only shared state.
#pragma once

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceList.h"
#include "algo/assembler/SeqGraph.h"

#include <deque>
#include <memory>
#include <ostream>
#include <set>
#include <vector>

namespace GRAPH {

// The k-mer occurrences that map onto one node of a path graph.
struct KmerThreadingInfo {
    struct Occurrence {
        const ReadSequence* sequence;
        int position;     // position of the k-mer's first base in the sequence's bases
    };
    int kmerSize = 0;
    std::vector<Occurrence> occurrences;
};

// Graphviz text of a k-mer graph: edges in edge-list order labelled "multiplicity/pruning multiplicity" (a
// reference edge repeated in red), vertices labelled with their last base, or the whole k-mer without in-edges,
// plus their info character.
void printKmerGraph(const SeqKmerGraph& graph, std::ostream& out);

class ReadSequenceKmerGraphBuilder {
public:
    using Vertex = SeqKmerGraph::Vertex;
    using Edge = SeqKmerGraph::Edge;

    struct SampleGroup {
        const char* sample;
        std::vector<ReadSequenceWithKmerCache*> sequences;   // owned
    };

    // The char (the caller's minimum base quality, applied when the list was filled) and the last bool set
    // nothing here. The read-threading assembler passes its own settings; the path-graph conversion passes
    // allowRepeatedRefKmers true, startAtExistingVertexOnly false and numPruningSamples 1.
    ReadSequenceKmerGraphBuilder(KMerFactory& factory, const ReadSequenceList& list, int kmerSize,
                                 bool allowRepeatedRefKmers, bool startAtExistingVertexOnly, char minBaseQuality,
                                 int numPruningSamples, bool unused = false);
    ~ReadSequenceKmerGraphBuilder();
    ReadSequenceKmerGraphBuilder(const ReadSequenceKmerGraphBuilder&) = delete;
    ReadSequenceKmerGraphBuilder& operator=(const ReadSequenceKmerGraphBuilder&) = delete;

    // Makes a k-mer cache for every list sequence with at least kmerSize used bases, grouped by sample pointer
    // in order of first appearance. Registers all their k-mers in the factory.
    void prepareSequences();
    // The repeat-aware build; null (and the pending sequences released) when the reference repeats a k-mer and
    // that is not allowed. Bit 0x20 of debugFlags dumps the graph to the standard error stream after every
    // threaded sequence.
    std::unique_ptr<SeqKmerGraph> buildGraph(IdFactory& ids, int debugFlags);
    // The merging build: every k-mer gets at most one vertex. Never null.
    std::unique_ptr<SeqKmerGraph> threadSequences(IdFactory& ids, int debugFlags);
    // Threads one sequence into the graph.
    void handleReadSequence(SeqKmerGraph& graph, const ReadSequenceWithKmerCache& s);
    // For each pending sequence and each used k-mer position i: node n = nodeOfKmer[index at i] (negative or
    // beyond the table: none); the occurrence goes to infos[n] for the reference and infos[n + readOffset]
    // for the others. infos must be long enough.
    void collectThreadingInfo(const std::vector<int>& nodeOfKmer, std::deque<KmerThreadingInfo>& infos,
                              int readOffset) const;
    // The same for one sequence, always into infos[n].
    static void collectThreadingInfo(const ReadSequenceWithKmerCache& s, int kmerSize,
                                     const std::vector<int>& nodeOfKmer, std::deque<KmerThreadingInfo>& infos);
    // Every used k-mer occurrence of the non-reference sequences whose index is not excluded.
    void getInvEvidence(std::set<int> excluded, KmerThreadingInfo& out) const;
    // Deletes the pending k-mer caches.
    void releaseSequences();

    int kmerSize;
    int numPruningSamples;
    KMerFactory& kmerFactory;
    bool alreadyBuilt = false;
    int dumpCounter = 0;
    const ReadSequenceList& sequenceList;
    std::vector<int> repeatCounts;
    std::vector<Vertex> uniqueVertices;
    std::vector<int64_t> scratchIds;
    bool countBackwards = true;
    bool countThroughBranches = false;
    int refSourceIdx = -1;
    bool allowRepeatedRefKmers;
    bool startAtExistingVertexOnly;
    bool mergeAnyUniqueVertex = false;
    std::vector<SampleGroup> pendingBySample;

private:
    std::unique_ptr<SeqKmerGraph> startBuild(IdFactory& ids);
    void resetPerKmerTables();
    bool countRepeatedKmers();
    void threadGroups(SeqKmerGraph& graph, int debugFlags);
    void finishBuild(SeqKmerGraph& graph);
    Vertex newVertex(SeqKmerGraph& graph, int64_t kmerIndex);
    void addEdgeCountsBack(SeqKmerGraph& graph, Vertex v, const char* kmer, int p, int count);
    void dump(const SeqKmerGraph& graph, const SampleGroup& group, const ReadSequence& q);
};

}  // namespace GRAPH
