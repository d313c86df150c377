#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/SeqKmerGraphDanglingChainMerger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace GRAPH;

namespace {

// 40 bases without a repeated 5-mer.
const std::string kRef = "TTTCCTCATGCAATTCAAAACCATGTCCGTAATGTAGGCG";
constexpr int kK = 5;

char other(char c) { return c == 'A' ? 'C' : 'A'; }

// The reference and two copies of a read, built into a k-mer graph of k 5.
struct Assembly {
    std::vector<std::string> bases;
    ReadSequenceList list{1, 0};
    KMerFactory factory{kK};
    IdFactory ids;
    std::unique_ptr<SeqKmerGraph> graph;

    explicit Assembly(const std::string& read) {
        bases = {kRef, read, read};
        list.addSequence("ref", kUnnamedSample, bases[0].c_str(), 0, (int)kRef.size(), 1, true, 0, (int)kRef.size());
        for (int i = 1; i <= 2; i++)
            list.addSequence("r", "S", bases[(size_t)i].c_str(), 0, (int)read.size(), 1, false, 0, (int)read.size());
        ReadSequenceKmerGraphBuilder b(factory, list, kK, false, false, 0, 1);
        b.prepareSequences();
        graph = b.buildGraph(ids, 0);
    }
    std::string text(SeqKmerGraph::Vertex v) const {
        const KMerKey* k = graph->vertexData(v).kmer;
        return std::string(k->bases, k->length);
    }
    bool hasEdge(const std::string& from, const std::string& to) const {
        for (auto [it, end] = boost::edges(*graph); it != end; ++it)
            if (text(graph->source(*it)) == from && text(graph->target(*it)) == to) return true;
        return false;
    }
    SeqKmerGraph::Vertex vertex(const std::string& kmer) const {
        for (auto [it, end] = boost::vertices(*graph); it != end; ++it)
            if (text(*it) == kmer && graph->inDegree(*it) + graph->outDegree(*it) > 0) return *it;
        return SeqKmerGraph::null_vertex();
    }
};

}  // namespace

TEST(DanglingChainMerger, TailWithMismatchThreeFromTheEndIsRejoined) {
    // Read = reference 5..30 with its third-last base changed: a dangling tail of the branching vertex and
    // three k-mers.
    std::string read = kRef.substr(5, 25);
    read[22] = other(read[22]);
    struct {
        int minLength;
        bool joined;
    } cases[] = {{3, true}, {4, false}};
    for (auto& c : cases) {
        Assembly a(read);
        size_t edges = a.graph->edgeCount();
        SeqKmerGraphDanglingChainMerger m(-1, a.factory, *a.graph);
        m.recoverDanglingTails(2, c.minLength);
        // The join runs from the first k-mer after the branch to the reference two steps below the branch.
        EXPECT_EQ(a.hasEdge(read.substr(18, kK), kRef.substr(24, kK)), c.joined) << c.minLength;
        EXPECT_EQ(a.graph->edgeCount(), edges + (c.joined ? 1 : 0));
    }

    // With prune factor 3 the read's edges are weak: the path shrinks to nothing worth aligning.
    Assembly w(read);
    SeqKmerGraphDanglingChainMerger mw(-1, w.factory, *w.graph);
    EXPECT_EQ(mw.recoverDanglingTail(w.vertex(read.substr(20, kK)), 3, 1), 0);
}

TEST(DanglingChainMerger, HeadWithMismatchThreeFromTheStartIsExtendedAndRejoined) {
    // Read = reference 10..35 with its third base changed: a dangling head of three k-mers. Its last mismatch
    // lies in the first k-mer's bases, beyond the path's vertices, so the head is first extended.
    std::string read = kRef.substr(10, 25);
    read[2] = other(read[2]);
    Assembly a(read);
    size_t vertices = a.graph->vertexCount(), strings = a.factory.extensionStrings.size();
    SeqKmerGraphDanglingChainMerger m(-1, a.factory, *a.graph);
    m.recoverDanglingHeads(2, 2);
    EXPECT_TRUE(a.hasEdge(kRef.substr(7, kK), kRef.substr(8, 4) + read[2]));
    EXPECT_TRUE(a.hasEdge(kRef.substr(8, 4) + read[2], kRef.substr(9, 1) + read.substr(0, 4)));
    EXPECT_EQ(a.graph->vertexCount(), vertices + 3);   // the old head start stays, without edges
    EXPECT_EQ(a.factory.extensionStrings.size(), strings + 1);
    EXPECT_EQ(*a.factory.extensionStrings.back(), kRef.substr(7, 3) + read.substr(0, kK));

    // A head that agrees with the reference is not joined.
    Assembly same(kRef.substr(10, 25));
    SeqKmerGraphDanglingChainMerger ms(-1, same.factory, *same.graph);
    size_t edges = same.graph->edgeCount();
    ms.recoverDanglingHeads(2, 2);
    EXPECT_EQ(same.graph->edgeCount(), edges);
}

TEST(DanglingChainMerger, TailJoinIndexes) {
    // Hand-made merge records over ten free vertices: the alignment decides where the join lands.
    KMerFactory factory(kK);
    IdFactory ids;
    SeqKmerGraph g(kK, 1, ids);
    std::vector<SeqKmerGraph::Vertex> v;
    for (int i = 0; i < 10; i++) {
        MultiSampleKmerVertex r;
        r.kmerIndex = (int)factory.lookupOrInsert(kRef.c_str() + i);
        r.kmer = factory.key(r.kmerIndex);
        r.id = ids.nextId();
        v.push_back(g.addVertexRecord(r));
    }
    struct {
        const char *cigar, *dangling, *reference;
        int altIndex, refIndex;   // -1: no join
    } cases[] = {
        {"4M", "AXCG", "AACGTT", 1, 2},     // one mismatch at position 1
        {"2D4M", "GTTA", "ACGTTA", 0, 3},   // leading deletion: one further
        {"2D3M", "CTA", "ACGTA", 0, 3},     // a deletion and a match that does not cover the rest: no bump
        {"5D1M", "A", "CCCCCA", -1, -1},    // would join one past the reference path's end
        {"3M", "ACT", "ACG", -1, -1},       // no trailing agreement
    };
    for (auto& c : cases) {
        SeqKmerGraph::Edge found;
        SeqKmerGraphDanglingChainMerger m(-1, factory, g);
        SeqKmerGraphDanglingChainMerger::DanglingChainMergeHelper h;
        h.danglingBases = c.dangling;
        h.referenceBases = c.reference;
        h.danglingPath.assign(v.begin(), v.begin() + (long)h.danglingBases.size());
        h.referencePath.assign(v.begin() + 4, v.begin() + 4 + (long)h.referenceBases.size());
        for (const char* p = c.cigar; *p;) {
            int n = 0;
            while (*p >= '0' && *p <= '9') n = n * 10 + (*p++ - '0');
            h.cigar.append((uint32_t)n, (uint32_t)std::string(Cigar::kLetters).find(*p++));
        }
        size_t before = g.edgeCount();
        EXPECT_EQ(m.mergeDanglingTail(h), c.altIndex >= 0 ? 1 : 0) << c.cigar;
        if (c.altIndex >= 0) {
            ASSERT_TRUE(g.findEdge(h.danglingPath[(size_t)c.altIndex], h.referencePath[(size_t)c.refIndex], found))
                << c.cigar;
            EXPECT_EQ(g.edgeCount(), before + 1);
            // The join already present: 1 again, and the edge keeps its counts.
            g.edgeData(found).multiplicity = 7;
            EXPECT_EQ(m.mergeDanglingTail(h), 1);
            EXPECT_EQ(g.edgeCount(), before + 1);
            EXPECT_EQ(g.edgeData(found).multiplicity, 7);
            g.clearEdgeColors();
            g.edgeColor(found) = boost::black_color;
            g.removeMarkedEdges();
        } else {
            EXPECT_EQ(g.edgeCount(), before) << c.cigar;
        }
    }
}
