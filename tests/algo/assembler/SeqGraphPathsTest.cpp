#include "algo/assembler/SeqGraphPaths.h"

#include "GraphFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace GRAPH;
using graphtest::NamedGraph;

namespace {

std::vector<HaplotypeInfo> best(NamedGraph& n, int maxPaths, const char* source = "s", const char* sink = "t") {
    if (source) n.g.refSourceVertex = n.v.at(source);
    if (sink) n.g.refSinkVertex = n.v.at(sink);
    std::vector<HaplotypeInfo> out(3);  // earlier contents are discarded
    findBestSeqGraphPaths(n.g, maxPaths, out, false);
    return out;
}

std::string bases(const std::vector<HaplotypeInfo>& paths) {
    std::string s;
    for (const HaplotypeInfo& h : paths) s += (s.empty() ? "" : ",") + h.bases + (h.is_ref ? "R" : "");
    return s;
}

// s -> a, b, c -> t with the given multiplicities on s's out-edges.
void fan3(NamedGraph& n, int ma, int mb, int mc, bool refA = false) {
    n.add("s", "S");
    n.add("a", "A");
    n.add("b", "B");
    n.add("c", "C");
    n.add("t", "T");
    n.edge("s", "a", ma, refA);
    n.edge("s", "b", mb);
    n.edge("s", "c", mc);
    for (const char* m : {"a", "b", "c"}) n.edge(m, "t", 1, refA && m[0] == 'a');
}

TEST(SeqGraphPaths, SingleVertexAndWeights) {
    NamedGraph one;
    one.add("s", "ACGT");
    auto p = best(one, 128, nullptr, nullptr);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].bases, "ACGT");
    EXPECT_EQ(p[0].score, 0);
    EXPECT_TRUE(p[0].is_ref && p[0].is_start && p[0].is_end);

    // Multiplicities 3 and 1 (and a dead end that is not the sink, which takes no weight).
    NamedGraph w;
    w.add("s", "S");
    w.add("a", "A");
    w.add("b", "B");
    w.add("d", "D");
    w.add("t", "T");
    w.edge("s", "d", 50);
    w.edge("s", "b", 1);
    w.edge("s", "a", 3);
    w.edge("a", "t", 1);
    w.edge("b", "t", 1);
    p = best(w, 128);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(bases(p), "SAT,SBT");
    EXPECT_NEAR(p[0].score, std::log10(0.75), 1e-12);
    EXPECT_NEAR(p[1].score, std::log10(0.25), 1e-12);
    EXPECT_FALSE(p[0].is_ref);

    // maxPaths 1 keeps only the best.
    p = best(w, 1);
    EXPECT_EQ(bases(p), "SAT");

    // Multiplicities 0 weigh 0.5 each, and equal keys come out in heap order: a, then c (moved to the top
    // by the pop), then b.
    NamedGraph zero;
    fan3(zero, 0, 0, 0, true);
    p = best(zero, 128);
    EXPECT_EQ(bases(p), "SATR,SCT,SBT");
    for (const HaplotypeInfo& h : p) EXPECT_NEAR(h.score, std::log10(1.0 / 3), 1e-12);
}

TEST(SeqGraphPaths, SinkRules) {
    // A designated sink with an out-edge is passed through, never ended at: here nothing reaches a dead end
    // that is the sink, so no paths.
    NamedGraph n;
    n.add("s", "S");
    n.add("t", "T");
    n.add("u", "U");
    n.edge("s", "t", 1);
    n.edge("t", "u", 1);
    EXPECT_TRUE(best(n, 8).empty());

    // Source and sink from the reference edges when none is designated.
    NamedGraph r;
    r.add("x", "X");
    r.add("s", "S");
    r.add("t", "T");
    r.add("y", "Y");
    r.edge("s", "t", 2, true);
    r.edge("s", "y", 2);
    r.edge("y", "t", 2);
    r.edge("x", "s", 1);
    auto p = best(r, 8, nullptr, nullptr);
    EXPECT_EQ(bases(p), "STR,SYT");

    // No source at all: empty.
    NamedGraph none;
    none.add("a", "A");
    none.add("b", "B");
    EXPECT_TRUE(best(none, 8, nullptr, nullptr).empty());

    // A cycle below the source contributes no paths through itself and does not hang.
    NamedGraph loop;
    loop.add("s", "S");
    loop.add("a", "A");
    loop.add("t", "T");
    loop.edge("s", "a", 1);
    loop.edge("a", "s", 1);
    loop.edge("a", "t", 1);
    EXPECT_EQ(bases(best(loop, 8)), "SAT");
}

TEST(SeqGraphPaths, ScoresFarBelowZeroStayOrdered) {
    // 80 bubbles with weights 1 and 2: every path scores below -21 (where a 32-bit scaled key would wrap).
    NamedGraph n;
    n.add("s", "S");
    std::string prev = "s";
    for (int i = 0; i < 80; i++) {
        std::string hi = "h" + std::to_string(i), lo = "l" + std::to_string(i), j = "j" + std::to_string(i);
        n.add(hi, "H");
        n.add(lo, "L");
        n.add(j, "J");
        n.edge(prev, lo, 1);
        n.edge(prev, hi, 2);
        n.edge(hi, j, 1);
        n.edge(lo, j, 1);
        prev = j;
    }
    n.add("t", "T");
    n.edge(prev, "t", 1);
    auto p = best(n, 6);
    ASSERT_EQ(p.size(), 6u);
    EXPECT_NEAR(p[0].score, 80 * std::log10(2.0 / 3), 1e-9);
    EXPECT_EQ(p[0].bases.find('L'), std::string::npos);
    for (size_t i = 1; i < p.size(); i++) {
        EXPECT_LE(p[i].score, p[i - 1].score);
        EXPECT_NEAR(p[i].score, 79 * std::log10(2.0 / 3) + std::log10(1.0 / 3), 1e-9);
    }
    // The vertex index word is left renumbered in list order.
    uint64_t i = 0;
    for (auto [it, end] = boost::vertices(n.g); it != end; ++it) EXPECT_EQ(n.g.index1(*it), i++);
}

}  // namespace
