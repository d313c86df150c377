/*
 * Runs single simplification steps and the whole simplification on small hand-built graphs and
 * compares the result with an exact text. A builder fills a NamedGraph, a step changes it, and
 * runCases checks the returned flag, the graph text and the id counter. In the text, V lists
 * id:sequence with * for a reference vertex, and E lists from>to:count with R for a reference
 * edge. Ids count up from 0 in the order of the add calls and new vertices take the next ones, so
 * the order of calls in a builder is part of the expected values.
 */
#include "algo/assembler/SeqGraphSimplify.h"

#include "GraphFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace GRAPH;
using graphtest::NamedGraph;

namespace {

// One fixture per case: build, apply one step, compare the whole graph (ids included), the step's result and
// the id counter afterwards (ids drawn for vertices that never enter the graph count too).
struct StepCase {
    const char* name;
    std::function<void(NamedGraph&)> build;
    std::function<bool(NamedGraph&)> step;
    bool changed;
    // Null means the graph must read as it did before the step.
    const char* after;
    int counter;
};

void runCases(const std::vector<StepCase>& cases) {
    for (const StepCase& c : cases) {
        NamedGraph n;
        c.build(n);
        std::string before = n.str();
        bool changed = c.step(n);
        EXPECT_EQ(changed, c.changed) << c.name;
        EXPECT_EQ(n.str(), c.after ? std::string(c.after) : before) << c.name;
        EXPECT_EQ(n.ids.counter, c.counter) << c.name;
    }
}

bool diamonds(NamedGraph& n) { return MergeDiamonds::merge(n.g); }
bool tails(NamedGraph& n) { return MergeTails::merge(n.g); }
// The name is looked up when the step runs, after build has filled n.v. The lambda holds the bare
// pointer, so name has to outlive it, as a string literal does.
std::function<bool(NamedGraph&)> splitAt(const char* name) {
    return [name](NamedGraph& n) { return SplitCommonSuffix::split(n.g, n.v.at(name)); };
}
std::function<bool(NamedGraph&)> mergeAt(const char* name) {
    return [name](NamedGraph& n) { return MergeCommonSuffix::merge(n.g, n.v.at(name)); };
}

// t -> m1, m2 -> b with in-counts 4, 6 and out-counts 5, 7.
std::function<void(NamedGraph&)> diamond(const char* m1, const char* m2) {
    // The counts differ so that the expected text shows where they went. Two equal middles ACG
    // become one vertex with 1 on its in-edge and 4 + 6 + 5 + 7 = 22 on its out-edge.
    return [=](NamedGraph& n) {
        n.add("t", "T");
        n.add("m1", m1);
        n.add("m2", m2);
        n.add("b", "G");
        n.edge("t", "m1", 4);
        n.edge("t", "m2", 6);
        n.edge("m1", "b", 5);
        n.edge("m2", "b", 7);
    };
}

// t -> tails with in-counts 3, 4, ...
std::function<void(NamedGraph&)> fan(std::vector<std::string> seqs) {
    return [=](NamedGraph& n) {
        n.add("t", "T");
        // After a merge these counts sit on the edges from the shared prefix to the remainders, as
        // in 3>5:3 and 3>6:4.
        int count = 3;
        for (size_t i = 0; i < seqs.size(); i++) {
            std::string name = "x" + std::to_string(i);
            n.add(name, seqs[i]);
            n.edge("t", name, count++);
        }
    };
}

TEST(SeqGraphSplit, SharedSequenceSteps) {
    // Where nothing changes, the counter tells how far the step got: 6 for middles A and C means
    // two ids were drawn on top of the four vertices, while 5 with an extra in-edge means none
    // beyond the five added. For tails, 9 shared leading bases are refused and 10 are enough.
    // Tails that still differ end in a common vertex, which has an empty sequence when no suffix
    // is shared.
    runCases({
        // Prefix ACG and suffix T move out; the rebuilt structure is again a diamond (of T and A) without shared
        // bases, which draws two more ids and stays.
        {"diamond", diamond("ACGTT", "ACGAT"), diamonds, true,
         "V 0:T 3:G 6:T 7:A 4:ACG 5:T | E 0>4:1 5>3:1 4>6:4 4>7:6 6>5:5 7>5:7", 10},
        {"diamond of equal middles", diamond("ACG", "ACG"), diamonds, true, "V 0:T 3:G 4:ACG | E 0>4:1 4>3:22", 6},
        {"diamond without shared bases", diamond("A", "C"), diamonds, false, nullptr, 6},
        {"middle with a second in-edge",
         [](NamedGraph& n) {
             diamond("ACGTT", "ACGAT")(n);
             n.add("x", "C");
             n.edge("x", "m1", 1);
         },
         diamonds, false, nullptr, 5},
        {"bottom with an extra in-edge",
         [](NamedGraph& n) {
             diamond("ACGTT", "ACGAT")(n);
             n.add("x", "C");
             n.edge("x", "b", 1);
         },
         diamonds, false, nullptr, 5},
        {"reference diamond keeps its flags",
         [](NamedGraph& n) {
             n.add("t", "T");
             n.add("m1", "ACGT");
             n.add("m2", "ACCT");
             n.add("b", "G");
             // This branch is not reference. Prefix AC, suffix T and middle G take the reference
             // mark, while middle C and its edges stay unmarked.
             n.edge("t", "m1", 4, true);
             n.edge("t", "m2", 6);
             n.edge("m1", "b", 5, true);
             n.edge("m2", "b", 7);
         },
         diamonds, true, "V 0:T* 3:G* 6:G* 7:C 4:AC* 5:T* | E 0>4:1R 5>3:1R 4>6:4R 4>7:6 6>5:5R 7>5:7", 10},
        {"tails sharing 12 bases", fan({"ACGTACGTACGTA", "ACGTACGTACGTC"}), tails, true,
         "V 0:T 5:A 6:C 3:ACGTACGTACGT 4: | E 0>3:1 3>5:3 3>6:4 5>4:0 6>4:0", 7},
        {"tails sharing 9 bases", fan({"ACGTACGTAC", "ACGTACGTAG"}), tails, false, nullptr, 3},
        {"tails sharing 10 bases", fan({"ACGTACGTACA", "ACGTACGTACC"}), tails, true,
         "V 0:T 5:A 6:C 3:ACGTACGTAC 4: | E 0>3:1 3>5:3 3>6:4 5>4:0 6>4:0", 7},
        {"tails sharing a 10-base suffix", fan({"AGGGGGGGGGG", "CGGGGGGGGGG", "GGGGGGGGGGG"}), tails, true,
         "V 0:T 6:A 7:C 8:G 5:GGGGGGGGGG | E 0>6:3 0>7:4 0>8:5 6>5:0 7>5:0 8>5:0", 9},
        {"identical tails", fan({"ACGTACGTAC", "ACGTACGTAC"}), tails, true, "V 0:T 3:ACGTACGTAC | E 0>3:1", 5},
        {"a tail with an out-edge is no fan",
         [](NamedGraph& n) {
             fan({"ACGTACGTACA", "ACGTACGTACC"})(n);
             n.add("y", "A");
             // x0 is no longer a dead end, so the ten shared bases do not help.
             n.edge("x0", "y", 1);
         },
         tails, false, nullptr, 4},
    });
}

// v with predecessors fed by s1 and s2; preds, in-counts 3 and 2, out-counts 4 and 5.
std::function<void(NamedGraph&)> converging(const char* p1, const char* p2, bool p1RefSource = false) {
    return [=](NamedGraph& n) {
        n.add("s1", "S");
        n.add("s2", "S");
        n.add("p1", p1);
        n.add("p2", p2);
        n.add("v", "A");
        // With p1RefSource, p1 has no in-edge and its edge to v is a reference edge, so p1 starts
        // the reference path. s1 is added either way, which keeps the ids the same.
        if (!p1RefSource) n.edge("s1", "p1", 3);
        n.edge("s2", "p2", 2);
        n.edge("p1", "v", 4, p1RefSource);
        n.edge("p2", "v", 5);
    };
}

TEST(SeqGraphSplit, CommonSuffixSplitAndMerge) {
    // The split gives each predecessor its own suffix vertex: ACGT becomes 7:AC before 6:GT, and
    // GGT becomes 9:G before 8:GT. Edges from s1 and s2 and edges into v keep their counts, and
    // the new inner edges get 1. Id 5 is drawn but does not enter the graph. A refusal with
    // counter 6 comes after that draw, one with counter 5 before it.
    runCases({
        {"split", converging("ACGT", "GGT"), splitAt("v"), true,
         "V 0:S 1:S 4:A 6:GT 7:AC 8:GT 9:G | E 7>6:1 6>4:4 0>7:3 9>8:1 8>4:5 1>9:2", 10},
        {"split then merge",
         [](NamedGraph& n) {
             converging("ACGT", "GGT")(n);
             // v itself survives the split, so mergeAt can still look it up; the merge then folds
             // both GT vertices and v into 10:GTA.
             SplitCommonSuffix::split(n.g, n.v["v"]);
         },
         mergeAt("v"), true, "V 0:S 1:S 7:AC 9:G 10:GTA | E 0>7:3 1>9:2 7>10:1 9>10:1", 11},
        {"one in-edge", [](NamedGraph& n) { converging("ACGT", "GGT")(n); n.g.removeVertex(n.v["p2"]); },
         splitAt("v"), false, nullptr, 5},
        {"predecessor with a second out-edge",
         [](NamedGraph& n) {
             converging("ACGT", "GGT")(n);
             n.edge("p2", "s1", 1);
         },
         splitAt("v"), false, nullptr, 5},
        {"predecessor that v leads to",
         [](NamedGraph& n) {
             converging("ACGT", "GGT")(n);
             n.edge("v", "p1", 1);
         },
         splitAt("v"), false, nullptr, 5},
        {"no common suffix", converging("ACGT", "GGA"), splitAt("v"), false, nullptr, 6},
        {"every predecessor is the suffix", converging("GT", "GT"), splitAt("v"), false, nullptr, 6},
        {"reference source equal to the suffix", converging("GT", "AGT", true), splitAt("v"), false, nullptr, 6},
        {"non-reference head equal to the suffix",
         [](NamedGraph& n) {
             converging("GT", "AGT")(n);
             // Without s1, p1 is a head with no reference edge. Unlike the reference source in the
             // case before, it gives way to the suffix vertex 6:GT, and its empty prefix gets no
             // vertex.
             n.g.removeVertex(n.v["s1"]);
         },
         splitAt("v"), true, "V 1:S 4:A 6:GT 7:GT 8:A | E 6>4:4 8>7:1 7>4:5 1>8:2", 9},
    });
}

// p1, p2 (same sequence) fed by s1 and s2 (or both by s), into v -> t.
std::function<void(NamedGraph&)> mergeable(bool oneSource, bool p2Fed = true) {
    return [=](NamedGraph& n) {
        n.add("s1", "S");
        n.add("s2", "S");
        n.add("p1", "ACG");
        n.add("p2", "ACG");
        n.add("v", "T");
        n.add("t", "C");
        n.edge("s1", "p1", 2);
        // With one source, both edges end at the merged vertex and their counts add up to 2 + 4 =
        // 6. An unfed p2 has no in-edge, and the merge refuses.
        if (p2Fed) n.edge(oneSource ? "s1" : "s2", "p2", 4);
        n.edge("p1", "v", 1);
        n.edge("p2", "v", 1);
        n.edge("v", "t", 6);
    };
}

// s forks into the reference vertex r (which leads only to the non-reference x) and y.
void refThenNonRef(NamedGraph& n) {
    // r is marked through the edge from s, and x is not. simplifyChains therefore leaves r and x
    // apart, while the suffix merge at x joins them into CG, which is marked reference and keeps
    // the reference edge.
    n.add("s", "A");
    n.add("r", "C");
    n.add("x", "G");
    n.add("y", "T");
    n.edge("s", "r", 1, true);
    n.edge("s", "y", 1);
    n.edge("r", "x", 1);
}

TEST(SeqGraphSimplify, ChainsAndSuffixMerge) {
    auto zipAll = [](NamedGraph& n) { return SeqStringGraph::simplifyChains(n.g); };
    runCases({
        {"suffix merge", mergeable(false), mergeAt("v"), true, "V 0:S 1:S 5:C 6:ACGT | E 0>6:2 1>6:4 6>5:6", 7},
        {"suffix merge from one source", mergeable(true), mergeAt("v"), true,
         "V 0:S 1:S 5:C 6:ACGT | E 0>6:6 6>5:6", 7},
        {"predecessor without an in-edge", mergeable(false, false), mergeAt("v"), false, nullptr, 6},
        {"path of three",
         [](NamedGraph& n) {
             n.add("a", "A");
             n.add("b", "C");
             n.add("c", "G");
             n.edge("a", "b", 1);
             n.edge("b", "c", 1);
         },
         zipAll, true, "V 3:ACG | E", 4},
        {"fork",
         [](NamedGraph& n) {
             n.add("a", "A");
             n.add("b", "C");
             n.add("c", "G");
             n.edge("a", "b", 1);
             n.edge("a", "c", 1);
         },
         zipAll, false, nullptr, 3},
        {"chain stops where the reference flag changes", refThenNonRef, zipAll, false, nullptr, 4},
        {"suffix merge folds across the flag change", refThenNonRef, mergeAt("x"), true,
         "V 0:A* 3:T 4:CG* | E 0>3:1 0>4:1R", 5},
        {"self-loop",
         [](NamedGraph& n) {
             n.add("a", "A");
             // A vertex that is its own successor is no chain; the call must end and report no
             // change.
             n.edge("a", "a", 1);
         },
         zipAll, false, nullptr, 1},
        {"zip keeps the outer edges",
         [](NamedGraph& n) {
             n.add("s", "S");
             n.add("a", "A");
             n.add("b", "C");
             n.add("t", "T");
             n.add("u", "G");
             n.edge("s", "a", 3, true);
             // This edge lies inside the chain and is dropped. The edge from s keeps its count and
             // reference flag, and both out-edges of b move to 5:AC.
             n.edge("a", "b", 1, true);
             n.edge("b", "t", 5);
             n.edge("b", "u", 2);
         },
         [](NamedGraph& n) {
             return SeqStringGraph::zipChain(n.g, {n.v["a"], n.v["b"]});
         },
         true, "V 0:S* 3:T 4:G 5:AC* | E 5>3:5 5>4:2 0>5:3R", 6},
        {"zip of a loop",
         [](NamedGraph& n) {
             n.add("a", "A");
             n.add("b", "C");
             n.add("c", "G");
             n.edge("a", "b", 1);
             n.edge("b", "c", 2);
             // This edge runs from the chain's last vertex to its first, so it becomes a self-loop
             // on the new vertex with its count of 3.
             n.edge("c", "a", 3);
         },
         [](NamedGraph& n) {
             return SeqStringGraph::zipChain(n.g, {n.v["a"], n.v["b"], n.v["c"]});
         },
         true, "V 3:ACG | E 3>3:3", 4},
    });
}

TEST(SeqGraphSimplify, SimplifyGraphSettles) {
    // A SNP bubble with shared flanks inside each branch: t -> {AACGTT, AACCTT} -> b, then a tail.
    auto build = [](NamedGraph& n) {
        n.add("s", "GATTACA");
        n.add("t", "T");
        n.add("m1", "AACGTT");
        n.add("m2", "AACCTT");
        n.add("b", "G");
        n.add("e", "C");
        n.edge("s", "t", 5, true);
        n.edge("t", "m1", 3, true);
        n.edge("t", "m2", 2);
        n.edge("m1", "b", 3, true);
        n.edge("m2", "b", 2);
        n.edge("b", "e", 5, true);
    };
    NamedGraph n;
    build(n);
    // The first zip makes GATTACAT and GC. The branches then give up their shared AAC and TT,
    // which end up in GATTACATAAC and TTGC.
    EXPECT_TRUE(SeqStringGraph::simplifyGraph(false, n.g, "x.", 2147483647));
    std::string once = n.str();
    // Both GATTACATAACGTTGC and GATTACATAACCTTGC are still spelled, the shared bases held once.
    EXPECT_EQ(once, "V 10:G* 11:C 17:TTGC* 21:GATTACATAAC* | E 10>17:3R 11>17:2 21>10:3R 21>11:2");
    // True does not mean that something changed: this second run returns it for a graph that stays
    // the same.
    EXPECT_TRUE(SeqStringGraph::simplifyGraph(false, n.g, "x.", 2147483647));
    EXPECT_EQ(n.str(), once);

    // Pass limit 0: only the initial chain zip (s, t zip into one vertex).
    NamedGraph z;
    build(z);
    EXPECT_TRUE(SeqStringGraph::simplifyGraph(false, z.g, "x.", 0));
    EXPECT_EQ(z.str(),
              "V 2:AACGTT* 3:AACCTT 6:GATTACAT* 7:GC* | E 6>2:3R 6>3:2 2>7:3R 3>7:2");
    // With debug every step runs and the graph goes to the error stream under each step's name.
    NamedGraph d;
    build(d);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(SeqStringGraph::simplifyGraph(true, d.g, "sequenceGraph.25.1_", 2147483647));
    std::string err = testing::internal::GetCapturedStderr();
    size_t at = 0;
    for (const char* name : {"sequenceGraph.25.1_simplifyGraph.0.1.dot\ndigraph assemblyGraphs {\n",
                             "sequenceGraph.25.1_simplifyGraph.0.2.diamonds.dot\n",
                             "sequenceGraph.25.1_simplifyGraph.0.2.tails.dot\n",
                             "sequenceGraph.25.1_simplifyGraph.0.3.split_suffix.dot\n",
                             "sequenceGraph.25.1_simplifyGraph.0.4.merge_suffix.dot\n",
                             "sequenceGraph.25.1_simplifyGraph.1.1.dot\n"}) {
        // The search starts at the previous match, so the names must come in this order: the steps
        // of pass 0, then the first graph of pass 1.
        size_t found = err.find(name, at);
        ASSERT_NE(found, std::string::npos) << name << "\n" << err;
        at = found;
    }

    // Pass limit 1: one pass, whatever it did.
    NamedGraph one;
    build(one);
    // The return value is checked here, not the resulting graph.
    EXPECT_TRUE(SeqStringGraph::simplifyGraph(false, one.g, "x.", 1));
}

}  // namespace
