#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/SeqGraph.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace GRAPH;

namespace {

// A hand-made k-mer graph; vertices are named by their k-mer text.
struct HandGraph {
    KMerFactory factory{3};
    IdFactory ids;
    SeqKmerGraph g{3, 1, ids};
    std::vector<std::string> texts;
    std::map<std::string, SeqKmerGraph::Vertex> v;
    HandGraph() { texts.reserve(64); }

    SeqKmerGraph::Vertex vertex(const std::string& t) {
        texts.push_back(t);
        MultiSampleKmerVertex r;
        r.kmerIndex = (int)factory.lookupOrInsert(texts.back().c_str());
        r.kmer = factory.key(r.kmerIndex);
        r.id = ids.nextId();
        return v[t] = g.addVertexRecord(r);
    }
    void edge(const std::string& a, const std::string& b, int m, bool isRef = false) {
        g.addEdgeRecord(v.at(a), v.at(b), g.createEdge(isRef, m));
    }
    // A path of edges of one multiplicity through existing vertices.
    void path(std::vector<std::string> vs, int m, bool isRef = false) {
        for (size_t i = 0; i + 1 < vs.size(); i++) edge(vs[i], vs[i + 1], m, isRef);
    }
    std::string text(SeqKmerGraph::Vertex x) const {
        const KMerKey* k = g.vertexData(x).kmer;
        return std::string(k->bases, k->length);
    }
    std::string chain(const SeqKmerGraph::Chain& c) const {
        std::string s = text(g.source(c.front()));
        for (auto e : c) s += ">" + text(g.target(e));
        return s;
    }
    std::vector<std::string> chains(const std::vector<SeqKmerGraph::Chain>& cs) const {
        std::vector<std::string> out;
        for (auto& c : cs) out.push_back(chain(c));
        return out;
    }
    std::vector<std::string> vertices() const {
        std::vector<std::string> out;
        for (auto [it, end] = boost::vertices(g); it != end; ++it) out.push_back(text(*it));
        return out;
    }
};

using Strings = std::vector<std::string>;

// Reference AAA CCC GGG TTT ACA TGT (multiplicity 20), a real bubble CCC CAC CTC TTT (15) and an error tail
// GGG GAG GCG (1).
void bubbleAndTail(HandGraph& h) {
    for (auto t : {"AAA", "CCC", "GGG", "TTT", "ACA", "TGT", "CAC", "CTC", "GAG", "GCG"}) h.vertex(t);
    h.path({"AAA", "CCC", "GGG", "TTT", "ACA", "TGT"}, 20, true);
    h.path({"CCC", "CAC", "CTC", "ACA"}, 15);
    h.path({"GGG", "GAG", "GCG"}, 1);
}

}  // namespace

TEST(ChainPruning, CollectChains) {
    HandGraph h;
    bubbleAndTail(h);
    EXPECT_EQ(h.chains(SeqKmerGraph::collectChains(h.g)),
              (Strings{"AAA>CCC", "CCC>GGG", "CCC>CAC>CTC>ACA", "GGG>TTT>ACA", "GGG>GAG>GCG", "ACA>TGT"}));

    // A cycle through the start stops at the start; a cycle no source reaches gives nothing.
    HandGraph c;
    for (auto t : {"AAA", "CCC", "GGG", "TTT", "ACA", "TGT"}) c.vertex(t);
    c.path({"AAA", "CCC", "GGG", "CCC"}, 1);
    c.path({"TTT", "ACA", "TGT", "TTT"}, 1);
    EXPECT_EQ(c.chains(SeqKmerGraph::collectChains(c.g)), (Strings{"AAA>CCC", "CCC>GGG>CCC"}));
}

TEST(ChainPruning, LowWeight) {
    // A reference path is one chain and stays.
    HandGraph r;
    for (auto t : {"AAA", "CCC", "GGG"}) r.vertex(t);
    r.path({"AAA", "CCC", "GGG"}, 1, true);
    EXPECT_EQ(SeqKmerGraph::collectChains(r.g).size(), 1u);
    r.g.pruneLowWeightChains(2);
    EXPECT_EQ(r.g.edgeCount(), 2u);

    // With prune factor 2: a side branch of weight 1 goes with its vertices; one of weight 1, 2, 1 stays whole.
    HandGraph h;
    for (auto t : {"AAA", "CCC", "GGG", "TTT", "CAC", "CTC", "GAG", "GCG"}) h.vertex(t);
    h.path({"AAA", "CCC", "GGG", "TTT"}, 1, true);
    h.path({"CCC", "CAC", "CTC"}, 1);
    h.edge("GGG", "GAG", 1);
    h.edge("GAG", "GCG", 2);
    h.edge("GCG", "TTT", 1);
    h.g.pruneLowWeightChains(2);
    EXPECT_EQ(h.vertices(), (Strings{"AAA", "CCC", "GGG", "TTT", "GAG", "GCG"}));
    EXPECT_EQ(h.g.edgeCount(), 6u);

    // No edges: only isolated vertices other than the reference source go.
    HandGraph e;
    for (auto t : {"AAA", "CCC"}) e.vertex(t);
    e.g.refSourceVertex = e.v["CCC"];
    e.g.pruneLowWeightChains(2);
    EXPECT_EQ(e.vertices(), (Strings{"CCC"}));
}

TEST(ChainPruning, AdaptiveKeepsRealBranchesAndDropsErrors) {
    HandGraph h;
    bubbleAndTail(h);
    h.g.pruneChainsAdaptively(100, 0.001, 1.0, 4.0);
    EXPECT_EQ(h.vertices(), (Strings{"AAA", "CCC", "GGG", "TTT", "ACA", "TGT", "CAC", "CTC"}));
    EXPECT_EQ(h.g.edgeCount(), 8u);

    // No chain accepted: every chain is an error, only the reference chains survive.
    HandGraph n;
    bubbleAndTail(n);
    auto all = n.g.selectErrorChains(SeqKmerGraph::collectChains(n.g), 0.001, -1, 1.0, 4.0);
    EXPECT_EQ(all.size(), 6u);
    n.g.pruneChainsAdaptively(-1, 0.001, 1.0, 4.0);
    EXPECT_EQ(n.vertices(), (Strings{"AAA", "CCC", "GGG", "TTT", "ACA", "TGT"}));

    // A lone chain from a source to a sink scores 0 at both ends: kept only as the heaviest chain.
    HandGraph s;
    for (auto t : {"AAA", "CCC", "GGG", "TTT"}) s.vertex(t);
    s.path({"AAA", "CCC"}, 5);
    s.path({"GGG", "TTT"}, 3);
    EXPECT_EQ(s.chains(s.g.selectErrorChains(SeqKmerGraph::collectChains(s.g), 0.01, 10, 1.0, 4.0)),
              (Strings{"GGG>TTT"}));

    HandGraph empty;
    EXPECT_TRUE(empty.g.selectErrorChains({}, 0.01, 10, 1.0, 4.0).empty());
}

TEST(ChainPruning, EqualScoresTakeTheSmallerKmerFirst) {
    // Reference R0 R1 R2 R3 R4 (20) with bubbles R1 X R2 and R2 Y R3 (10). Both bubbles score alike; with
    // maxVariants 0 only the first taken survives, the one whose chain starts at the smaller k-mer.
    struct {
        const char *r1, *r2;
        Strings errors;
    } cases[] = {
        {"CCC", "GGG", {"GGG>GAG>TTT"}},
        {"GGG", "CCC", {"GGG>CAC>CCC"}},
    };
    for (auto& c : cases) {
        HandGraph h;
        for (auto t : {"AAA", c.r1, c.r2, "TTT", "TTA", "CAC", "GAG"}) h.vertex(t);
        h.path({"AAA", c.r1, c.r2, "TTT", "TTA"}, 20, true);
        h.path({c.r1, "CAC", c.r2}, 10);
        h.path({c.r2, "GAG", "TTT"}, 10);
        auto chains = SeqKmerGraph::collectChains(h.g);
        EXPECT_EQ(h.chains(h.g.selectErrorChains(chains, 0.001, 0, 1.0, 4.0)), c.errors) << c.r1;
        EXPECT_TRUE(h.g.selectErrorChains(chains, 0.001, 1, 1.0, 4.0).empty()) << c.r1;
    }
}
