// Random small assemblies: a reference of 200-400 bases, 1-4 haplotypes with SNPs, insertions and deletions
// of up to 20 bases, error-free tiling reads. The set of source-to-sink sequences of the k-mer graph (brute
// force) must survive the conversion, simplification and the best-path search unchanged and contain every
// haplotype; Graphviz must parse every printed graph and networkx must agree on cycles and path counts.
#include "algo/assembler/SeqGraphPaths.h"
#include "algo/assembler/SeqGraphSimplify.h"

#include "GraphFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace GRAPH;
using graphtest::KmerGraphFixture;

namespace {

// Limits distinct sequences, not paths. A set that reaches it may be cut short, so the test
// asserts a smaller size first.
constexpr size_t kPathCap = 20000;

// Every source-to-sink path of an acyclic graph, spelled by `spell` (depth first, capped).
template <class G, class F>
std::set<std::string> allPaths(G& g, F spell) {
    // One string holds the spelling of the current path and the stack holds the path itself. Paths
    // that spell the same sequence become one entry in the set. Without a source or sink the set
    // is empty.
    std::set<std::string> out;
    auto source = g.get_ref_source(), sink = g.get_ref_sink();
    if (source == g.null_vertex() || sink == g.null_vertex()) return out;
    struct Frame {
        typename G::Vertex v;
        size_t next;
        // Length of text with this vertex spelled; going back to this frame cuts text to it.
        size_t length;
    };
    std::string text = spell(g, source, true);
    std::vector<Frame> stack{{source, 0, text.size()}};
    while (!stack.empty() && out.size() < kPathCap) {
        Frame& f = stack.back();
        // next is 0 on the first visit alone, so a sink with out-edges is recorded once per
        // arrival and the walk still goes on through it.
        if (f.next == 0 && f.v == sink) out.insert(text);
        if (f.next < g.outDegree(f.v)) {
            // next moves on before push_back, which can reallocate the stack and leave f dangling.
            auto w = g.target(*std::next(boost::out_edges(f.v, g).first, f.next++));
            text += spell(g, w, false);
            stack.push_back({w, 0, text.size()});
        } else {
            stack.pop_back();
            if (!stack.empty()) text.resize(stack.back().length);
        }
    }
    return out;
}

// Neighbouring k-mers overlap by k-1 bases, so the first gives all its bases and later ones just
// their last: 176 k-mers of 25 bases spell 25 + 175 = 200 bases.
std::string spellKmer(SeqKmerGraph& g, SeqKmerGraph::Vertex v, bool first) {
    std::string kmer = vertexLabelBases(g.vertexData(v));
    return first ? kmer : kmer.substr(kmer.size() - 1);
}

std::string spellSeq(SeqStringGraph& g, SeqStringGraph::Vertex v, bool) { return g.vertexData(v).sequence; }

// Number of source-to-sink paths of an acyclic graph.
double pathCount(SeqStringGraph& g) {
    // A vertex enters the memo after its successors are counted, so a cycle would recurse without
    // end. Paths are counted, not distinct sequences, and a dead end other than the sink counts 0.
    std::map<SeqStringGraph::Vertex, double> memo;
    auto sink = g.get_ref_sink();
    std::function<double(SeqStringGraph::Vertex)> count = [&](SeqStringGraph::Vertex v) -> double {
        auto it = memo.find(v);
        if (it != memo.end()) return it->second;
        double n = v == sink ? 1 : 0;
        if (v != sink)
            for (auto [e, end] = boost::out_edges(v, g); e != end; ++e) n += count(g.target(*e));
        return memo[v] = n;
    };
    return count(g.get_ref_source());
}

struct RandomCase {
    std::string ref;
    std::vector<std::string> haplotypes;
};

RandomCase makeCase(std::mt19937& rng, int k) {
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto randomBases = [&](int n) {
        std::string s;
        for (int i = 0; i < n; i++) s += "ACGT"[uniform(0, 3)];
        return s;
    };
    RandomCase c;
    c.ref = randomBases(uniform(200, 400));
    int haps = uniform(1, 4);
    for (int h = 0; h < haps; h++) {
        std::string hap = c.ref;
        // Variants right to left, away from the ends so every haplotype keeps the reference's first and last
        // k-mers.
        int pos = (int)hap.size() - k - 25;
        // For k = 25 and 200 bases, pos starts at 150 and the first variant falls in 50 to 149.
        // Going leftwards, an edit does not shift the positions still to be drawn.
        for (int v = uniform(1, 3); v > 0 && pos > k + 25; v--) {
            pos = uniform(k + 25, pos - 1);
            int kind = uniform(0, 2);
            if (kind == 0) {
                // A shift of 1 to 3 cannot give the same base back: T (3) shifted by 1 is 4 % 4 =
                // 0, which is A.
                hap[pos] = "ACGT"[(std::string("ACGT").find(hap[pos]) + uniform(1, 3)) % 4];
            } else if (kind == 1) {
                hap.insert(pos, randomBases(uniform(1, 20)));
            } else {
                hap.erase(pos, uniform(1, 20));
            }
            // The next variant lies at least 22 bases to the left, so a deletion of up to 20 bases
            // there ends before this one.
            pos -= 21;
        }
        c.haplotypes.push_back(hap);
    }
    return c;
}

// Reads of 60 bases every 7 bases, plus the last 60, of every haplotype.
void threadReads(KmerGraphFixture& f, const std::string& hap) {
    // Steps of 7 can leave up to 6 bases at the end uncovered, hence the extra last read.
    // Haplotypes keep at least 200 - 3 * 20 = 140 bases, so the subtraction below does not wrap.
    for (size_t i = 0; i + 60 <= hap.size(); i += 7) f.thread(hap.substr(i, 60), false);
    f.thread(hap.substr(hap.size() - 60), false);
}

struct DotFile {
    std::string path;
    std::string source;
    std::string sink;
    bool cycle;
    double paths;
};

DotFile writeDot(SeqStringGraph& g, const std::string& path, bool cycle) {
    // The stream closes on return, so the file is complete before another program reads it. The
    // paths are counted here because the caller may go on to simplify the graph in place.
    std::ofstream out(path);
    SeqStringGraph::printGraph(g, out, 2, true);
    return {path, vertexName(g.vertexData(g.get_ref_source())), vertexName(g.vertexData(g.get_ref_sink())), cycle,
            cycle ? -1 : pathCount(g)};
}

TEST(SeqGraphProperty, ConversionAndSimplificationKeepTheHaplotypes) {
    testsupport::TempDir dir;
    std::vector<DotFile> dots;
    std::mt19937 rng(20261217);
    const int k = 25;
    int checked = 0;
    for (int round = 0; round < 30; round++) {
        RandomCase c = makeCase(rng, k);
        KmerGraphFixture f(k);
        f.thread(c.ref, true);
        for (const std::string& h : c.haplotypes) threadReads(f, h);
        if (SeqKmerGraph::hasCycle(f.g)) continue;  // a repeated 25-mer in random bases: not this test's subject
        checked++;
        // Separate variants can recombine, so this set may hold more than the haplotypes: two
        // independent SNP bubbles already give four paths.
        std::set<std::string> expected = allPaths(f.g, spellKmer);
        ASSERT_LT(expected.size(), kPathCap);
        EXPECT_TRUE(expected.count(c.ref)) << round;
        for (const std::string& h : c.haplotypes) EXPECT_TRUE(expected.count(h)) << round << " " << h;

        auto s = SeqKmerGraph::convertToSeqStringGraph(f.g, f.ids);
        EXPECT_EQ(allPaths(*s, spellSeq), expected) << round;
        if (round < 3) dots.push_back(writeDot(*s, dir.file("conv" + std::to_string(round) + ".dot"), false));

        ASSERT_TRUE(SeqStringGraph::simplifyGraph(false, *s, "x.", 2147483647)) << round;
        EXPECT_EQ(allPaths(*s, spellSeq), expected) << round;
        std::string once = graphtest::describe(*s);
        SeqStringGraph::simplifyGraph(false, *s, "x.", 2147483647);
        EXPECT_EQ(graphtest::describe(*s), once) << round;
        if (round < 6) dots.push_back(writeDot(*s, dir.file("simp" + std::to_string(round) + ".dot"), false));

        std::vector<HaplotypeInfo> best;
        // The limit of 1048576 is far above kPathCap, so it does not cut the search short. Equal
        // sizes together with equal sets show that no sequence comes out twice.
        findBestSeqGraphPaths(*s, 1 << 20, best, false);
        std::set<std::string> found;
        for (size_t i = 0; i < best.size(); i++) {
            found.insert(best[i].bases);
            if (i > 0) EXPECT_LE(best[i].score, best[i - 1].score + 1e-12);
            EXPECT_EQ(best[i].is_ref, best[i].bases == c.ref) << round;
        }
        EXPECT_EQ(best.size(), expected.size()) << round;
        EXPECT_EQ(found, expected) << round;
    }
    // At most 5 of the 30 rounds may be skipped, or the test could pass having checked little.
    EXPECT_GE(checked, 25);

    // A repeat makes a cycle: the k-mer graph's cycle test and networkx must agree on the converted graph.
    KmerGraphFixture loop(5);
    // ACGTA occurs at offsets 6 and 10, so the walk comes back to the same 5-mer after four steps.
    loop.thread("GATTACACGTACGTACGTTTGCA", true);
    bool cycle = SeqKmerGraph::hasCycle(loop.g);
    EXPECT_TRUE(cycle);
    auto s = SeqKmerGraph::convertToSeqStringGraph(loop.g, loop.ids);
    dots.push_back(writeDot(*s, dir.file("loop.dot"), cycle));

    // GTEST_SKIP leaves the test here, so the checks that need outside programs come after those
    // made in memory.
    if (!testsupport::haveTool("dot")) GTEST_SKIP() << "graphviz (dot) is not installed";
    for (const DotFile& d : dots) {
        std::string out;
        EXPECT_EQ(testsupport::runCommand("dot -Tsvg " + d.path + " -o /dev/null 2>&1", &out), 0) << out;
    }
    if (testsupport::runCommand("/usr/bin/python3 -c 'import networkx' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-networkx is not installed";
    std::string cmd = "/usr/bin/python3 " + std::string(TESSARIN_SOURCE_DIR) + "/tests/algo/assembler/graph_oracle.py";
    std::string expected;
    for (const DotFile& d : dots) {
        cmd += " " + d.path + " " + d.source + " " + d.sink;
        std::ostringstream line;
        // Path, 1 for acyclic or 0 for cyclic, then the path count (-1 with a cycle). The cast
        // prints the count in full, where a double would show 1234567 as 1.23457e+06.
        line << d.path << ' ' << (d.cycle ? 0 : 1) << ' ' << (long long)d.paths << '\n';
        expected += line.str();
    }
    std::string out;
    ASSERT_EQ(testsupport::runCommand(cmd + " 2>&1", &out), 0) << out;
    EXPECT_EQ(out, expected);
}

}  // namespace
