/*
 * Joins dead-end branches of a k-mer graph back to the reference path. For a tail or a head, the
 * recover method walks from the loose end to the reference or branching vertex, collects the
 * matching stretch of reference, spells both paths as bases and aligns them. The merge method then
 * turns the alignment into path indexes and adds one edge. Both paths begin at the same vertex;
 * tail paths run downstream, head paths upstream, so head strings read backwards.
 */
#include "algo/assembler/SeqKmerGraphDanglingChainMerger.h"

#include "algo/assembler/SWPairwiseAlignment.h"

#include <algorithm>
#include <unordered_set>

namespace GRAPH {

namespace {

// At most three cigar elements are accepted, and the last must be a match because the tail rejoins
// the reference there; heads need the match at the front instead.
bool mergeableTail(const Cigar& c) {
    return c.size() >= 1 && c.size() <= 3 && Cigar::opCode(c.back()) == Cigar::M;
}
bool mergeableHead(const Cigar& c) {
    return c.size() >= 1 && c.size() <= 3 && Cigar::opCode(c[0]) == Cigar::M;
}

}  // namespace

bool SeqKmerGraphDanglingChainMerger::weak(SeqKmerGraph::Edge e, int pruneFactor) const {
    return graph.edgeData(e).pruningMultiplicity() < pruneFactor;
}

// Each vertex adds the last base of its k-mer. With expandSource, a vertex without in-edges adds
// its whole k-mer reversed, which suits upstream paths: CGT followed by the source ACG gives T
// then GCA, the reverse of ACGT.
std::string SeqKmerGraphDanglingChainMerger::pathBases(const std::vector<Vertex>& path, bool expandSource) const {
    std::string s;
    for (Vertex v : path) {
        const KMerKey* k = graph.vertexData(v).kmer;
        if (expandSource && graph.inDegree(v) == 0)
            for (size_t i = k->length; i-- > 0;) s.push_back(k->bases[i]);
        else
            s.push_back(k->bases[k->length - 1]);
    }
    return s;
}

void SeqKmerGraphDanglingChainMerger::align(DanglingChainMergeHelper& h) const {
    static const SMITHWATERMAN::Parameters params(25, -50, -110, -6);
    h.cigar.clear();
    if (h.danglingBases.empty() || h.referenceBases.empty()) return;
    SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::GAP_LEADING);
    SMITHWATERMAN::SWPairwiseAlignmentResult result(&h.cigar);
    sw.align(result, h.referenceBases.data(), (int)h.referenceBases.size(), h.danglingBases.data(),
             (int)h.danglingBases.size(), params);
    // A deletion at the end covers reference bases beyond the dangling path. Dropping it turns
    // 5M2D into 5M, so the reference length ends at the last aligned base and the final element
    // can be a match.
    if (!h.cigar.empty() && Cigar::opCode(h.cigar.back()) == Cigar::D) {
        Cigar trimmed;
        for (size_t i = 0; i + 1 < h.cigar.size(); i++) trimmed.push_back(h.cigar[i]);
        h.cigar = trimmed;
    }
}

SeqKmerGraph::Edge SeqKmerGraphDanglingChainMerger::insertEdge(Vertex s, Vertex t) {
    SeqKmerGraph::Edge e;
    if (graph.findEdge(s, t, e)) return e;   // counts and flag of the existing edge stay as they are
    MultiSampleEdge record = graph.createEdge(false, 1);
    // Read before the record is moved into the graph.
    bool isRef = record.isRef;
    e = graph.addEdgeRecord(s, t, std::move(record));
    if (isRef) {
        graph.vertexData(s).isRef = true;
        graph.vertexData(t).isRef = true;
    }
    return e;
}

// Iterating over the live vertex list works because a tail merge adds at most an edge, never a
// vertex.
void SeqKmerGraphDanglingChainMerger::recoverDanglingTails(int pruneFactor, int minDanglingBranchLength) {
    for (auto [it, end] = boost::vertices(graph); it != end; ++it)
        if (graph.outDegree(*it) == 0 && !graph.isRefSink(*it))
            recoverDanglingTail(*it, pruneFactor, minDanglingBranchLength);
}

int SeqKmerGraphDanglingChainMerger::recoverDanglingTail(Vertex v, int pruneFactor, int minDanglingBranchLength) {
    if (graph.outDegree(v) != 0) contractViolation("graph.out_degree(vertex) == 0");
    DanglingChainMergeHelper h;
    // Up to the branching vertex; a weak edge restarts the path below it.
    std::vector<Vertex>& path = h.danglingPath;
    Vertex u = v;
    // The walk cannot circle: it starts at a vertex without out-edges and passes only through
    // vertices with fewer than two.
    while (graph.inDegree(u) == 1 && graph.outDegree(u) < 2) {
        SeqKmerGraph::Edge in = *boost::in_edges(u, graph).first;
        if (weak(in, pruneFactor))
            path.clear();
        else
            path.push_back(u);
        u = graph.source(in);
    }
    path.push_back(u);
    if (graph.outDegree(u) < 2) return 0;
    std::reverse(path.begin(), path.end());
    // The minimum of 1 ensures that path[1] exists, which the reference walk below uses to
    // recognise the dangling branch.
    if (graph.isRefSource(path[0]) || path.size() <= (size_t)std::max(minDanglingBranchLength, 1)) return 0;

    // The reference downwards from the branching vertex; a vertex seen twice ends it.
    std::unordered_set<Vertex> seen;
    Vertex cur = path[0];
    while (cur != SeqKmerGraph::null_vertex() && seen.insert(cur).second) {
        h.referencePath.push_back(cur);
        Vertex next = SeqKmerGraph::null_vertex();
        // A reference edge wins. Otherwise the walk goes on only if exactly one edge leads
        // somewhere other than path[1]; with several candidates the reference stretch ends here.
        int others = 0;
        Vertex other = SeqKmerGraph::null_vertex();
        for (auto [it, end] = boost::out_edges(cur, graph); it != end; ++it) {
            if (graph.edgeData(*it).isRef) {
                next = graph.target(*it);
                break;
            }
            if (graph.target(*it) != path[1]) {
                others++;
                other = graph.target(*it);
            }
        }
        if (next == SeqKmerGraph::null_vertex() && others == 1) next = other;
        cur = next;
    }
    h.danglingBases = pathBases(h.danglingPath, false);
    h.referenceBases = pathBases(h.referencePath, false);
    align(h);
    return mergeableTail(h.cigar) ? mergeDanglingTail(h) : 0;
}

// Links the last dangling vertex before the matching end to the reference vertex where that match
// begins. For reference ACAGG, dangling ACTGG and cigar 5M, two bases match, so refIndex is 3 and
// altIndex is 2: the T vertex gets an edge to the first G of the final GG.
int SeqKmerGraphDanglingChainMerger::mergeDanglingTail(DanglingChainMergeHelper h) {
    const Cigar& c = h.cigar;
    if (c.empty() || Cigar::opCode(c.back()) != Cigar::M)
        contractViolation("Cigar::getOp(lastElement) == CigarOperator::M");
    const int R = c.getReferenceLength();
    const int lastRef = R - 1;
    if (lastRef < 0) return 0;
    const int L = (int)h.danglingBases.size();
    int matching = 0;
    while (matching < L && lastRef - matching >= 0 && lastRef - matching < (int)h.referenceBases.size() &&
           h.danglingBases[(size_t)(L - 1 - matching)] == h.referenceBases[(size_t)(lastRef - matching)])
        matching++;
    matching = std::min(matching, (int)Cigar::opLength(c.back()));
    if (matching == 0) return 0;
    int refIndex = lastRef - matching + 1;
    // The whole dangling path matched after a leading deletion, so its first vertex already stands
    // for the first matched base and the join moves one further. With 3D4M and 4 matches, refIndex
    // goes from 3 to 4 and altIndex is 0.
    if (Cigar::opCode(c[0]) == Cigar::D && (int)Cigar::opLength(c[0]) + matching == R) refIndex++;
    // Index 0 is the branching vertex itself, and an edge back to it would close a cycle.
    if (refIndex == 0) return 0;
    // A leading deletion can push the join one past the reference path's end: nothing to join to there.
    if (refIndex >= (int)h.referencePath.size()) return 0;
    const int altIndex = std::max(c.getQueryLength() - matching - 1, 0);
    if (altIndex >= (int)h.danglingPath.size()) return 0;
    insertEdge(h.danglingPath[(size_t)altIndex], h.referencePath[(size_t)refIndex]);
    return 1;
}

void SeqKmerGraphDanglingChainMerger::recoverDanglingHeads(int pruneFactor, int minDanglingBranchLength) {
    // Head extension adds vertices, so the heads are collected before any merge.
    std::vector<Vertex> heads;
    for (auto [it, end] = boost::vertices(graph); it != end; ++it)
        if (graph.inDegree(*it) == 0 && !graph.isRefSource(*it)) heads.push_back(*it);
    for (Vertex v : heads) recoverDanglingHead(v, pruneFactor, minDanglingBranchLength);
}

// Walks down to the first reference vertex, then reverses the path so that this vertex is path[0].
// A weak edge discards everything above it.
int SeqKmerGraphDanglingChainMerger::recoverDanglingHead(Vertex v, int pruneFactor, int minDanglingBranchLength) {
    DanglingChainMergeHelper h;
    std::vector<Vertex>& path = h.danglingPath;
    Vertex u = v;
    size_t steps = 0, limit = graph.vertexCount();
    while (!graph.vertexData(u).isRef && graph.outDegree(u) == 1) {
        if (++steps > limit) return 0;   // a loop that never reaches the reference
        SeqKmerGraph::Edge out = *boost::out_edges(u, graph).first;
        if (weak(out, pruneFactor))
            path.clear();
        else
            path.push_back(u);
        u = graph.target(out);
    }
    path.push_back(u);
    std::reverse(path.begin(), path.end());
    if (!graph.vertexData(u).isRef) return 0;
    if (graph.isRefSink(path[0]) || path.size() <= (size_t)minDanglingBranchLength) return 0;

    std::unordered_set<Vertex> seen;
    Vertex cur = path[0];
    while (cur != SeqKmerGraph::null_vertex() && seen.insert(cur).second) {
        h.referencePath.push_back(cur);
        Vertex next = SeqKmerGraph::null_vertex();
        for (auto [it, end] = boost::in_edges(cur, graph); it != end; ++it)
            if (graph.edgeData(*it).isRef) {
                next = graph.source(*it);
                break;
            }
        cur = next;
    }
    h.danglingBases = pathBases(h.danglingPath, true);
    h.referenceBases = pathBases(h.referencePath, true);
    align(h);
    return mergeableHead(h.cigar) ? mergeDanglingHead(h) : 0;
}

// Finds the mismatch farthest upstream within the leading match and links the reference vertex
// just above it to the dangling vertex at that position. If the last mismatch is at index 2, the
// edge runs from referencePath[3] to danglingPath[2].
int SeqKmerGraphDanglingChainMerger::mergeDanglingHead(DanglingChainMergeHelper& h) {
    const Cigar& c = h.cigar;
    if (c.empty() || Cigar::opCode(c[0]) != Cigar::M)
        contractViolation("Cigar::getOp(firstElement) == CigarOperator::M");
    const int F = (int)Cigar::opLength(c[0]);
    if (F == 0) return 0;
    // Without a configured limit, one mismatch is allowed per full k-mer length of match, and at
    // least one: 60 matched bases with k = 25 allow 2.
    const int allowed = maxMismatches >= 1 ? maxMismatches : std::max(1, F / graph.kmerSize);
    int mismatches = 0, idx = -1;
    const int span = std::min({F, (int)h.referenceBases.size(), (int)h.danglingBases.size()});
    for (int j = 0; j < span; j++)
        if (h.referenceBases[(size_t)j] != h.danglingBases[(size_t)j]) {
            if (++mismatches > allowed) return 0;
            idx = j;
        }
    // Rejects a head without mismatches (-1), a mismatch at the shared first vertex, and one with
    // no reference vertex above it.
    if (idx <= 0 || idx >= (int)h.referencePath.size() - 1) return 0;
    // An index beyond the path arises only when the path ends in a source, whose whole k-mer was
    // spelled out. With 3 path vertices and index 5, n is 4; the source is dropped and four
    // vertices are added, so index 5 exists.
    if (idx >= (int)h.danglingPath.size() && !extendDanglingHead(h, idx - (int)h.danglingPath.size() + 2)) return 0;
    insertEdge(h.referencePath[(size_t)idx + 1], h.danglingPath[(size_t)idx]);
    return 1;
}

// Replaces the path's last vertex by n new ones spelled from the first n bases of the reference
// k-mer followed by the old k-mer. The length check precedes any change, so false leaves graph and
// path untouched.
bool SeqKmerGraphDanglingChainMerger::extendDanglingHead(DanglingChainMergeHelper& h, int n) {
    const int last = (int)h.danglingPath.size() - 1;
    if (last + n >= (int)h.referencePath.size()) return false;
    Vertex s = h.danglingPath.back();
    h.danglingPath.pop_back();
    const int k = graph.kmerSize;
    const KMerKey* refKey = graph.vertexData(h.referencePath[(size_t)(last + n)]).kmer;
    const KMerKey* sKey = graph.vertexData(s).kmer;
    std::string e(refKey->bases, (size_t)n);
    e.append(sKey->bases, sKey->length);
    const std::string& ext = kmerFactory.addExtensionString(std::move(e));

    SeqKmerGraph::Edge first = *boost::out_edges(s, graph).first;
    Vertex w = graph.target(first);
    const int multiplicity = graph.edgeData(first).multiplicity;
    boost::remove_edge(first, graph);
    // Offset n repeats the k-mer of s and lower offsets move upstream one base at a time, each new
    // vertex leading to the one before it. Offset 0 is left out because it would start with the
    // reference k-mer's first base, and that vertex already exists.
    for (int i = n; i >= 1; i--) {
        const char* p = ext.data() + i;
        int64_t x = kmerFactory.lookupOrInsert(p, kmerHash(p, (size_t)k));
        MultiSampleKmerVertex record;
        record.kmer = kmerFactory.key(x);
        record.kmerIndex = (int)x;
        record.id = graph.idFactory.nextId();
        Vertex nv = graph.addVertexRecord(record);
        SeqKmerGraph::Edge ne = insertEdge(nv, w);
        // insertEdge sets a count of 1, so the count of the removed edge is written over it along
        // the whole extension.
        graph.edgeData(ne).multiplicity = multiplicity;
        h.danglingPath.push_back(nv);
        w = nv;
    }
    return true;
}

}  // namespace GRAPH
