/*
 * Threads the reference and reads, cut into k-mers, through one graph whose edges collect read
 * support. prepareSequences must come first: it caches each sequence's k-mer indexes by sample,
 * and both the builds and the evidence collectors walk those caches. buildGraph counts repeated
 * k-mers before threading, while threadSequences treats every k-mer as unique. Threading relies on
 * two tables indexed by k-mer: repeatCounts decides whether a k-mer may own a unique vertex, and
 * uniqueVertices holds that vertex so later sequences join it.
 */
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

#include "base/Timer.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>

namespace GRAPH {

namespace {
// The timer is looked up on the first call only; the static pointer serves later calls, as in the
// three functions below.
TimerStats* prepareTimer() {
    static TimerStats* t = getTimer("\"assemble_kg_build_prepare\"");
    return t;
}
TimerStats* calcsizeTimer() {
    static TimerStats* t = getTimer("\"assemble_kg_build_calcsize\"");
    return t;
}
TimerStats* clearTimer() {
    static TimerStats* t = getTimer("\"assemble_kg_build_clear\"");
    return t;
}
TimerStats* threadingTimer() {
    static TimerStats* t = getTimer("\"assemble_kg_build_threading\"");
    return t;
}
}  // namespace

void printKmerGraph(const SeqKmerGraph& graph, std::ostream& out) {
    // No edge is drawn as pruned here: a prune factor of 0 marks none.
    SeqKmerGraph::printGraph(graph, out, 0, true);
}

ReadSequenceKmerGraphBuilder::ReadSequenceKmerGraphBuilder(KMerFactory& factory, const ReadSequenceList& list,
                                                           int kmerSizeArg, bool allowRepeatedRefKmersArg,
                                                           bool startAtExistingVertexOnlyArg, char, int
                                                           numPruningSamplesArg, bool)
    : kmerSize(kmerSizeArg),
      numPruningSamples(numPruningSamplesArg),
      kmerFactory(factory),
      sequenceList(list),
      allowRepeatedRefKmers(allowRepeatedRefKmersArg),
      startAtExistingVertexOnly(startAtExistingVertexOnlyArg) {
    // At k = 1 the backward count starts at base k - 2 = -1 and returns at once, so 1 is the
    // smallest size the walks handle.
    if (kmerSize < 1) contractViolation("kmerSize >= 1");
}

ReadSequenceKmerGraphBuilder::~ReadSequenceKmerGraphBuilder() { releaseSequences(); }

// The groups own their caches through raw pointers, so deleting and clearing belong together;
// afterwards the collectors find nothing until prepareSequences runs again.
void ReadSequenceKmerGraphBuilder::releaseSequences() {
    ScopedTimer timer(clearTimer());
    for (SampleGroup& g : pendingBySample)
        for (ReadSequenceWithKmerCache* s : g.sequences) delete s;
    pendingBySample.clear();
}

void ReadSequenceKmerGraphBuilder::prepareSequences() {
    // A repeated call starts over instead of adding every sequence a second time, which would
    // double the edge counts.
    for (SampleGroup& g : pendingBySample)
        for (ReadSequenceWithKmerCache* s : g.sequences) delete s;
    pendingBySample.clear();
    // Samples are told apart by pointer, so two texts that happen to be equal stay two groups.
    std::map<const char*, size_t> groupOf;
    for (const ReadSequence& q : sequenceList.sequences) {
        // A sequence shorter than k holds no k-mer. At k = 25, a stretch from 10 to 34 has 24
        // bases and is dropped, while one ending at 35 gives a single k-mer.
        if (q.stop - q.start < kmerSize) continue;
        // Groups keep the order in which their samples first appear in the list, so a reference at
        // its head is also threaded first.
        auto [it, isNew] = groupOf.try_emplace(q.sample, pendingBySample.size());
        if (isNew) pendingBySample.push_back(SampleGroup{q.sample, {}});
        pendingBySample[it->second].sequences.push_back(new ReadSequenceWithKmerCache(q, kmerSize, kmerFactory));
    }
}

// Must follow prepareSequences, because the cached k-mer indexes address these tables. Zero counts
// mean "not repeated", which is what threadSequences relies on when it skips the counting.
void ReadSequenceKmerGraphBuilder::resetPerKmerTables() {
    repeatCounts.assign((size_t)kmerFactory.size(), 0);
    uniqueVertices.assign((size_t)kmerFactory.size(), SeqKmerGraph::null_vertex());
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::startBuild(IdFactory& ids) {
    repeatCounts.clear();
    uniqueVertices.clear();
    // Without this reset, a second build on the same builder would fail the single-reference check
    // in handleReadSequence.
    refSourceIdx = -1;
    alreadyBuilt = false;
    dumpCounter = 0;
    return std::make_unique<SeqKmerGraph>(kmerSize, numPruningSamples, ids);
}

// Fills repeatCounts with the number of sequences that repeat each k-mer within themselves; a
// k-mer shared by two sequences but met once in each stays at 0. Returns false when there are no
// sequences.
bool ReadSequenceKmerGraphBuilder::countRepeatedKmers() {
    bool refRepeats = false, first = true;
    std::vector<int64_t>& seenIn = scratchIds;
    seenIn.assign(repeatCounts.size(), 0);
    int64_t stamp = 0;
    for (const SampleGroup& g : pendingBySample)
        for (const ReadSequenceWithKmerCache* s : g.sequences) {
            if (s->sequence->stop - kmerSize + 1 >= 2) {
                // One count per sequence for every index it holds twice or more. The same result as sorting the
                // indexes and counting the runs, in one pass: seenIn marks the indexes met in this sequence,
                // and the second meeting counts.
                ++stamp;
                for (int64_t x : s->kmerIds) {
                    // Marks of earlier sequences are at most 2 * stamp - 2, so seenIn needs no
                    // clearing in between. With stamp 3 and indexes 4, 9, 4, 4, the mark of 4
                    // becomes 5, then 6 with one count, and the last meeting is skipped.
                    int64_t& mark = seenIn[(size_t)x];
                    if (mark == 2 * stamp) continue;   // already counted for this sequence
                    if (mark == 2 * stamp - 1) {
                        repeatCounts[(size_t)x]++;
                        mark = 2 * stamp;
                    } else {
                        mark = 2 * stamp - 1;
                    }
                }
            }
            if (first) {
                // The reference comes first: the flag says whether it repeats a k-mer.
                refRepeats = std::any_of(repeatCounts.begin(), repeatCounts.end(), [](int c) { return c != 0; });
                first = false;
            }
        }
    return refRepeats;
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildGraph(IdFactory& ids, int debugFlags) {
    std::unique_ptr<SeqKmerGraph> graph = startBuild(ids);
    {
        ScopedTimer timer(prepareTimer());
        resetPerKmerTables();
    }
    bool refRepeats;
    {
        ScopedTimer timer(calcsizeTimer());
        refRepeats = countRepeatedKmers();
    }
    if (!allowRepeatedRefKmers && refRepeats) {
        // The caches go with the rejected build, so a caller that gets null must run
        // prepareSequences before trying again.
        releaseSequences();
        return nullptr;
    }
    {
        ScopedTimer timer(threadingTimer());
        threadGroups(*graph, debugFlags);
    }
    finishBuild(*graph);
    return graph;
}

// Gives each k-mer exactly one vertex, since no repeat is counted and merging is always allowed. A
// tandem repeat therefore becomes a cycle: at k = 3, ACACA yields ACA -> CAC -> ACA. A repeated
// reference k-mer does not reject the graph here. The two flags set first stay set on the builder.
std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::threadSequences(IdFactory& ids, int debugFlags) {
    countBackwards = false;
    mergeAnyUniqueVertex = true;
    std::unique_ptr<SeqKmerGraph> graph = startBuild(ids);
    {
        ScopedTimer timer(threadingTimer());
        resetPerKmerTables();
        threadGroups(*graph, debugFlags);
    }
    finishBuild(*graph);
    return graph;
}

void ReadSequenceKmerGraphBuilder::threadGroups(SeqKmerGraph& graph, int debugFlags) {
    for (const SampleGroup& g : pendingBySample) {
        for (const ReadSequenceWithKmerCache* s : g.sequences) {
            handleReadSequence(graph, *s);
            if (debugFlags & 0x20) dump(graph, g, *s->sequence);
        }
        // Each sample's counts are kept apart, so pruning sees per-sample support.
        for (auto [it, end] = boost::edges(graph); it != end; ++it) graph.edgeData(*it).endSample();
    }
}

// printGraph appends this mark to the label, so a vertex that stands for its k-mer alone shows as
// "T+", for example.
void ReadSequenceKmerGraphBuilder::finishBuild(SeqKmerGraph& graph) {
    alreadyBuilt = true;
    for (Vertex v : uniqueVertices)
        if (v != SeqKmerGraph::null_vertex()) graph.vertexData(v).info = '+';
}

void ReadSequenceKmerGraphBuilder::dump(const SeqKmerGraph& graph, const SampleGroup& group,
                                        const ReadSequence& q) {
    char name[1024];
    // The name only heads the output on stderr and no file is opened; the counter keeps the names
    // of successive steps apart.
    snprintf(name, sizeof name, "threading_%d.%d.%s.%s_%d_%d.dot", kmerSize, dumpCounter++, group.sample, q.name,
             q.start, q.stop);
    std::cerr << name << '\n';
    printKmerGraph(graph, std::cerr);
}

ReadSequenceKmerGraphBuilder::Vertex ReadSequenceKmerGraphBuilder::newVertex(SeqKmerGraph& graph,
                                                                             int64_t kmerIndex) {
    MultiSampleKmerVertex record;
    record.kmer = kmerFactory.key(kmerIndex);
    record.kmerIndex = (int)kmerIndex;
    record.id = graph.idFactory.nextId();
    Vertex v = graph.addVertexRecord(record);
    size_t x = (size_t)kmerIndex;
    // Only the first vertex of a k-mer without counted repeats is registered. A repeated k-mer
    // stays unregistered, so later sequences cannot merge into one of its copies and tie distant
    // places together.
    if (x < repeatCounts.size() && repeatCounts[x] == 0 && uniqueVertices[x] == SeqKmerGraph::null_vertex())
        uniqueVertices[x] = v;
    return v;
}

// Credits the edges leading into a sequence's start vertex, whose bases the start k-mer also
// covers. For ACGT (k = 4) p starts at 2: the predecessor must end in G, the one before in C, then
// A, which makes three edges at most.
void ReadSequenceKmerGraphBuilder::addEdgeCountsBack(SeqKmerGraph& graph, Vertex v, const char* kmer, int p,
                                                     int count) {
    // Walks back at most k - 1 edges: each step the predecessor's last base must match the sequence's base.
    if (p < 0) return;
    // Unless counting through branches is on, the walk stops at a vertex with several in-edges.
    const bool single = graph.inDegree(v) == 1;
    for (auto [it, end] = boost::in_edges(v, graph); it != end; ++it) {
        Vertex u = graph.source(*it);
        const KMerKey* key = graph.vertexData(u).kmer;
        if (key->bases[key->length - 1] == kmer[p] && (countThroughBranches || single)) {
            graph.edgeData(*it).addCounts(count);
            addEdgeCountsBack(graph, u, kmer, p - 1, count);
        }
    }
}

void ReadSequenceKmerGraphBuilder::handleReadSequence(SeqKmerGraph& graph, const ReadSequenceWithKmerCache& s) {
    const ReadSequence& q = *s.sequence;
    const std::vector<int64_t>& id = s.kmerIds;
    // Position of the final k-mer, inclusive: with stop = 100 and k = 25 it is 75.
    const int last = q.stop - kmerSize;
    const int count = q.count;
    const Vertex null = SeqKmerGraph::null_vertex();

    int start = -1;
    if (q.isRef) {
        start = 0;
    } else {
        // The final k-mer is not tried as a start, since a path from it would add no edge. A read
        // of exactly k bases is thus never threaded.
        for (int i = q.start; i < last; i++) {
            size_t x = (size_t)id[(size_t)i];
            // Starting at a repeated k-mer would leave the read's place in the graph ambiguous, so
            // leading k-mers are passed over until one qualifies; a read without one adds nothing.
            if (startAtExistingVertexOnly ? uniqueVertices[x] != null : repeatCounts[x] == 0) {
                start = i;
                break;
            }
        }
        if (start < 0) return;
    }

    size_t x0 = (size_t)id[(size_t)start];
    Vertex v;
    if (startAtExistingVertexOnly && !q.isRef)
        v = uniqueVertices[x0];
    else
        v = uniqueVertices[x0] != null ? uniqueVertices[x0] : newVertex(graph, id[(size_t)start]);
    const Vertex startVertex = v;
    if (countBackwards) addEdgeCountsBack(graph, v, graph.vertexData(v).kmer->bases, kmerSize - 2, count);

    for (int p = start + 1; p <= last; p++) {
        const int64_t x = id[(size_t)p];
        bool followed = false;
        // An existing edge to the same k-mer is followed before any merge, so sequences that agree
        // share one path and add up their support, even through repeated k-mers.
        for (auto [it, end] = boost::out_edges(v, graph); it != end; ++it) {
            Vertex w = graph.target(*it);
            if (graph.vertexData(w).kmerIndex == x) {
                graph.edgeData(*it).addCounts(count);
                v = w;
                followed = true;
                break;
            }
        }
        if (followed) continue;
        // The k-mer is not next to v yet: merge into its unique vertex where allowed, else make a new one.
        Vertex merge = null;
        if (mergeAnyUniqueVertex) {
            // Null for a k-mer not yet registered, which leads to a new vertex below.
            merge = uniqueVertices[(size_t)x];
        } else if (x != refSourceIdx) {
            // Past the reference, its first k-mer is excluded: a read reaching it by a new edge
            // gets a separate vertex, so that edge does not enter the reference source. A
            // reference that meets a registered k-mer here breaks the rule that its k-mers are
            // unique.
            merge = uniqueVertices[(size_t)x];
            if (q.isRef && merge != null) contractViolation("uniqueMergeVertex == null_vertex()");
        }
        Vertex w = merge != null ? merge : newVertex(graph, x);
        graph.addEdgeRecord(v, w, graph.createEdge(q.isRef, count));
        if (q.isRef) {
            graph.vertexData(v).isRef = true;
            graph.vertexData(w).isRef = true;
        }
        v = w;
    }

    if (q.isRef) {
        // One reference per build: a second would overwrite the source and sink that anchor the
        // graph.
        if (refSourceIdx != -1) contractViolation("refSourceIdx == -1");
        refSourceIdx = (int)id[(size_t)q.start];
        graph.refSourceVertex = startVertex;
        graph.refSinkVertex = v;
        graph.refSourceKmerIndex = (int)id[0];
        graph.refSinkKmerIndex = (int)id[(size_t)last];
    }
}

// Appends each position whose k-mer maps to a node to that node's entry; a negative or
// out-of-range mapping means no node. The occurrences point at the ReadSequence itself, which must
// outlive infos.
void ReadSequenceKmerGraphBuilder::collectThreadingInfo(const ReadSequenceWithKmerCache& s, int k,
                                                        const std::vector<int>& nodeOfKmer,
                                                        std::deque<KmerThreadingInfo>& infos) {
    const ReadSequence& q = *s.sequence;
    for (int i = q.start; i <= q.stop - k; i++) {
        int64_t x = s.kmerIds[(size_t)i];
        if (x < 0 || (size_t)x >= nodeOfKmer.size() || nodeOfKmer[(size_t)x] < 0) continue;
        infos[(size_t)nodeOfKmer[(size_t)x]].occurrences.push_back({&q, i});
    }
}

void ReadSequenceKmerGraphBuilder::collectThreadingInfo(const std::vector<int>& nodeOfKmer,
                                                        std::deque<KmerThreadingInfo>& infos,
                                                        int readOffset) const {
    for (const SampleGroup& g : pendingBySample)
        for (const ReadSequenceWithKmerCache* s : g.sequences) {
            const ReadSequence& q = *s->sequence;
            // A non-zero offset keeps read evidence apart from the reference's. With node 3 and
            // readOffset 10, a reference hit goes to infos[3] and a read hit to infos[13], so
            // infos must reach that far.
            int offset = q.isRef ? 0 : readOffset;
            for (int i = q.start; i <= q.stop - kmerSize; i++) {
                int64_t x = s->kmerIds[(size_t)i];
                if (x < 0 || (size_t)x >= nodeOfKmer.size() || nodeOfKmer[(size_t)x] < 0) continue;
                infos[(size_t)(nodeOfKmer[(size_t)x] + offset)].occurrences.push_back({&q, i});
            }
        }
}

// Gathers, in a single record, the read positions whose k-mer is not in excluded. The reference is
// skipped, and existing occurrences in out are kept.
void ReadSequenceKmerGraphBuilder::getInvEvidence(std::set<int> excluded, KmerThreadingInfo& out) const {
    out.kmerSize = kmerSize;
    for (const SampleGroup& g : pendingBySample)
        for (const ReadSequenceWithKmerCache* s : g.sequences) {
            const ReadSequence& q = *s->sequence;
            if (q.isRef) continue;
            for (int i = q.start; i <= q.stop - kmerSize; i++)
                if (!excluded.count((int)s->kmerIds[(size_t)i])) out.occurrences.push_back({&q, i});
        }
}

}  // namespace GRAPH
