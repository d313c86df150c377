// Sequence-graph assembler: the k-mer size retries, the cleanup of hand-made sequence graphs, and whole
// assemblies of small regions (a SNP and a deletion found with the right CIGARs, the reference alone when there
// is nothing to assemble).
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/ReadSequenceList.h"
#include "algo/assembler/SeqGraphPaths.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using GRAPH::SeqStringGraph;

// Checks the assembler at three depths: the graphs built per k-mer size, the cleanup of hand-made
// sequence graphs, and whole assemblies of seeded random regions. A Hap stands in for the
// reference, Reads cuts overlapping reads out of haplotype strings, and Assembly passes both
// through getReadSequenceList and then runLocalAssembly. The haplotype, read and clip records hold
// raw pointers into storage owned by these helpers, so a helper has to stay in place and outlive
// the calls that use it.
struct Hap : Haplotype {
    std::string text;
    explicit Hap(const std::string& s, int start = 1000) : text(s) {
        // Points into this object's own copy of the string, so the caller's string may go away but
        // the Hap itself must be used where it was built.
        bases = text.data();
        length = text.size();
        // The end is start plus length: 150 bases at 1000 give 1000 to 1150, and an empty string
        // gives an empty span.
        loc = {start, start + (int)s.size(), "chr1"};
        isRef = true;
        cigar.append((uint32_t)s.size(), Cigar::M);
    }
};

// Each base takes one raw draw from g, so the result depends on the seed and on all earlier draws;
// adding a call ahead of others changes every later sequence. The plain modulo keeps sequences
// equal across standard libraries, which a std distribution would not promise.
std::string randomBases(std::mt19937& g, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += "ACGT"[g() % 4];
    return s;
}

// Error-free reads tiling the given haplotypes (placed as if aligned at the region start without indels).
struct Reads {
    // Held by unique_ptr so that the addresses stored in clips survive growth of this vector.
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<std::string> bases, names;
    // One quality array shared by all reads, which limits a read to 1000 bases.
    std::vector<uint8_t> quals = std::vector<uint8_t>(1000, 30);
    std::vector<ReadClip> clips;

    // Shifts the copies against each other so that they do not start at the same places. With step
    // 7 and 3 copies the first starts are 0, 3 and 6; for 150 bases and length 60 each copy gives
    // 13 reads, the last one starting at 90 and ending on the final base. A haplotype shorter than
    // len gives no reads.
    void tile(const std::string& hap, uint32_t start, int len, int step, int copies) {
        for (int c = 0; c < copies; c++)
            for (int p = c * 3 % step; p + len <= (int)hap.size(); p += step) add(hap.substr(p, len), start + p);
    }
    void add(const std::string& s, uint32_t pos) {
        // The reads keep c_str() pointers into these vectors, and a reallocation would move short
        // strings along with their characters. Reserving before the first push prevents that for
        // up to 4096 reads; later calls change nothing.
        bases.reserve(4096);
        names.reserve(4096);
        bases.push_back(s);
        names.push_back("r" + std::to_string(names.size()));
        auto r = std::make_unique<Read>();
        r->name = names.back().c_str();
        r->bases = bases.back().c_str();
        r->quals = quals.data();
        r->len = (int)s.size();
        r->pos = pos;
        r->end = pos + (uint32_t)s.size();
        ReadClip c;
        c.read = r.get();
        c.eoff = r->len;
        c.sloc = r->pos;
        c.eloc = r->end;
        // The clip already holds the raw pointer when r is moved below; the move passes on
        // ownership and leaves the Read where it is.
        clips.push_back(c);
        reads.push_back(std::move(r));
    }
};

// The assembler is given the address of ks, so the sizes live beside it in the same object and an
// Assembly is not to be copied or moved after construction.
struct Assembly {
    std::vector<int32_t> ks;
    HCLocalAssembler a;
    AssemblyResultSet out;
    explicit Assembly(std::vector<int32_t> k) : ks(std::move(k)) { a.kmerSizes = &ks; }
    void assemble(const Hap& ref, const Reads& r) {
        // Needs at least one k-mer size, since the result of min_element is dereferenced.
        int minK = *std::min_element(ks.begin(), ks.end());
        // The list lives only until this method returns, while out is read afterwards by the
        // tests.
        std::unique_ptr<GRAPH::ReadSequenceList> list(a.getReadSequenceList(r.clips, ref, {}, nullptr, minK));
        a.runLocalAssembly(*list, ref, out);
    }
    std::vector<std::string> alternatives() const {
        std::vector<std::string> v;
        for (const Haplotype* h : out.haplotypes)
            if (!h->isRef) v.push_back(std::string(h->bases, h->length) + " " + h->cigar.toString());
        return v;
    }
};

}  // namespace

// Runs createGraphs on a reference without reads, so only the repeats in the reference decide
// which sizes are accepted. A repeat of 60 bases contains the same k-mer twice for every k up to
// 60, and 65 is the first retry that reaches past it. A repeat of 100 still collides at 85, where
// the last try accepts it.
TEST(HCLocalAssembler, KmerSizesAndRetries) {
    std::mt19937 g(11);
    struct Case {
        const char* what;
        std::string ref;
        std::vector<int32_t> ks;
        // Refused sizes leave no entry, so a reference that needs retries yields one result
        // although two sizes were asked for.
        size_t results;
        int k;   // of the first result; 0 for a FAILED one without graph
    };
    std::string x = randomBases(g, 30), y = randomBases(g, 30), z = randomBases(g, 30);
    std::string r60 = randomBases(g, 60), r100 = randomBases(g, 100);
    const std::vector<Case> cases = {
        {"both sizes assemble", randomBases(g, 120), {10, 25}, 2, 10},
        {"k beyond the reference: a FAILED result, no retries", randomBases(g, 40), {50}, 1, 0},
        {"repeat of 60: 35, 45 and 55 refused, 65 taken", x + r60 + y + r60 + z, {10, 25}, 1, 65},
        {"repeat of 100: the sixth try (85) allows repeated k-mers", x + r100 + y + r100 + z, {10, 25}, 1, 85},
    };
    for (const Case& c : cases) {
        Hap ref(c.ref);
        Assembly run(c.ks);
        std::unique_ptr<GRAPH::ReadSequenceList> list(run.a.getReadSequenceList({}, ref, {}, nullptr, 10));
        std::vector<std::unique_ptr<AssemblyResult>> results;
        run.a.createGraphs(*list, ref, results);
        // Must stop the test on a mismatch, because results[0] is read next.
        ASSERT_EQ(results.size(), c.results) << c.what;
        if (c.k == 0) {
            EXPECT_EQ(results[0]->status, AssemblyResult::FAILED) << c.what;
            EXPECT_EQ(results[0]->graph, nullptr) << c.what;
        } else {
            EXPECT_EQ(results[0]->status, AssemblyResult::ASSEMBLED) << c.what;
            EXPECT_EQ(results[0]->graph->kmerSize, c.k) << c.what;
        }
    }
}

// The reference path is a, b, c. Of the six edges, y>x, x>a and c>z lie outside its ends and go,
// leaving a>b, b>c and b>w. Only edges are removed: all seven vertices are still there, the
// cut-off ones included.
TEST(HCLocalAssembler, RemoveNonRefEdgesBeyondRefEnds) {
    GRAPH::IdFactory ids;
    SeqStringGraph g(10, ids);
    auto a = g.addVertex("AAAA"), b = g.addVertex("CCCC"), c = g.addVertex("GGGG");
    auto x = g.addVertex("TTTA"), y = g.addVertex("TTTC"), w = g.addVertex("TTTG"), z = g.addVertex("TTTT");
    g.addEdge(a, b, 3, true);
    g.addEdge(b, c, 3, true);
    g.addEdge(y, x, 1, false);
    g.addEdge(x, a, 1, false);   // into the source, and the branch behind it
    g.addEdge(c, z, 1, false);   // out of the sink
    g.addEdge(b, w, 1, false);   // inside: stays
    HCLocalAssembler::removeNonRefEdgesBeyondRefEnds(g);
    EXPECT_EQ(g.edgeCount(), 3u);
    EXPECT_EQ(g.vertexCount(), 7u);
    GRAPH::SeqStringGraph::Edge e;
    EXPECT_TRUE(g.findEdge(b, w, e));
    EXPECT_FALSE(g.findEdge(x, a, e));
    EXPECT_FALSE(g.findEdge(y, x, e));
    EXPECT_FALSE(g.findEdge(c, z, e));
}

TEST(HCLocalAssembler, CleanupSingleVertexAndIslands) {
    HCLocalAssembler asmb;
    GRAPH::IdFactory ids;
    SeqStringGraph g(10, ids);
    auto i1 = g.addVertex("TTTTT"), i2 = g.addVertex("CCCCC");   // not connected to the reference
    // Heavier than the reference edge (5 against 2), so the island has to be dropped for lacking a
    // connection, not for low support.
    g.addEdge(i1, i2, 5, false);
    g.addVertex("AAAAA");                                        // orphan
    auto a = g.addVertex("ACGTACGTAC"), b = g.addVertex("GGTTCCAA");
    g.addEdge(a, b, 2, true);
    EXPECT_EQ(asmb.cleanupSeqGraph(g), AssemblyResult::ASSEMBLED);
    // the reference chain is zipped into one vertex, which gets an empty sink joined by a reference edge
    ASSERT_EQ(g.vertexCount(), 2u);
    ASSERT_EQ(g.edgeCount(), 1u);
    // Dereferencing the first edge relies on the edge count asserted just above.
    auto e = *boost::edges(g).first;
    EXPECT_TRUE(g.edgeData(e).isRef);
    EXPECT_EQ(g.vertexData(g.source(e)).sequence, "ACGTACGTACGGTTCCAA");
    EXPECT_EQ(g.vertexData(g.target(e)).sequence, "");

    // Without vertices there is no reference source or sink, which is reported as a status of its
    // own.
    SeqStringGraph empty(10, ids);
    EXPECT_EQ(asmb.cleanupSeqGraph(empty), AssemblyResult::NO_REF_ENDS);
}

// Whole regions: the variants of tiling reads come back as haplotypes with their CIGARs; regions without
// anything to assemble give the reference alone.
TEST(HCLocalAssembler, AssemblesSmallRegions) {
    std::mt19937 g(5);
    const std::string ref = randomBases(g, 150);
    std::string snp = ref, del = ref;
    // Picks a base that is sure to differ: A, or C where the reference already has A.
    snp[70] = snp[70] == 'A' ? 'C' : 'A';
    // Removes offsets 60 to 65, leaving 144 bases; 60M6D84M covers 60 + 6 + 84 = 150 reference
    // bases. The placement holds for this seed, as other neighbouring bases could allow an
    // equivalent deletion at a shifted position.
    del.erase(60, 6);
    struct Case {
        const char* what;
        std::vector<std::string> haps;
        std::vector<std::string> expected;   // alternatives as "bases cigar", in any order
    };
    const std::vector<Case> cases = {
        {"one SNP", {ref, snp}, {snp + " 150M"}},
        {"one deletion", {del}, {del + " 60M6D84M"}},
        {"no reads", {}, {}},
    };
    for (const Case& c : cases) {
        Hap h(ref);
        Reads r;
        for (const std::string& s : c.haps) r.tile(s, 1000, 60, 7, 3);
        Assembly run({10, 25});
        run.assemble(h, r);
        ASSERT_NE(run.out.refHaplotype, nullptr) << c.what;
        std::vector<std::string> alts = run.alternatives(), expected = c.expected;
        // Both sides are sorted, so the order in which haplotypes are found does not matter.
        std::sort(alts.begin(), alts.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(alts, expected) << c.what;
    }
}

TEST(HCLocalAssembler, DegenerateRegionsGiveTheReference) {
    std::mt19937 g(9);
    struct Case {
        const char* what;
        std::string ref;
        bool reads;
    };
    const std::vector<Case> cases = {
        {"all N", std::string(200, 'N'), true},
        {"empty reference", "", false},
        {"40,000 bases", randomBases(g, 40000), true},
    };
    for (const Case& c : cases) {
        Hap h(c.ref);
        Reads r;
        // Reads cover at most the first 400 bases: 16 reads for the long reference, 6 for the 200
        // N.
        if (c.reads) r.tile(c.ref.substr(0, std::min<size_t>(c.ref.size(), 400)), 1000, 100, 20, 1);
        Assembly run({10, 25});
        run.assemble(h, r);
        ASSERT_NE(run.out.refHaplotype, nullptr) << c.what;
        EXPECT_EQ(run.out.refHaplotype->length, c.ref.size()) << c.what;
        EXPECT_TRUE(run.alternatives().empty()) << c.what;
    }
}

// The graph dumps are valid Graphviz; on the final graphs networkx agrees with our cycle test and path count.
TEST(HCLocalAssembler, GraphDumpsParse) {
    if (!testsupport::haveTool("dot")) GTEST_SKIP() << "graphviz is not installed";
    if (testsupport::runCommand("/usr/bin/python3 -c 'import networkx' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-networkx is not installed";
    std::mt19937 g(21);
    const std::string ref = randomBases(g, 160);
    std::string a = ref, b = ref;
    a[50] = a[50] == 'A' ? 'C' : 'A';
    b[110] = b[110] == 'G' ? 'T' : 'G';
    // Erased after the change at 110, so both offsets count on the reference; in the finished
    // string the changed base sits at 107.
    b.erase(80, 3);
    Hap h(ref);
    Reads r;
    for (const std::string& s : {ref, a, b}) r.tile(s, 1000, 70, 9, 3);

    testsupport::TempDir dir;
    std::string cwd = std::filesystem::current_path();
    // The dumps land in the working directory, so the process moves into the temporary one for
    // createGraphs and back before the first assertion, which could otherwise leave the test with
    // the directory changed.
    std::filesystem::current_path(dir.path());
    std::vector<int32_t> ks = {10, 25};
    HCLocalAssembler asmb;
    asmb.kmerSizes = &ks;
    asmb.dumpGraphs = true;
    std::unique_ptr<GRAPH::ReadSequenceList> list(asmb.getReadSequenceList(r.clips, h, {}, nullptr, 10));
    std::vector<std::unique_ptr<AssemblyResult>> results;
    asmb.createGraphs(*list, h, results);
    std::filesystem::current_path(cwd);

    size_t dots = 0;
    std::string files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        dots++;
        files += " '" + e.path().string() + "'";
    }
    EXPECT_EQ(dots, 2u * 13u);   // every step of both k-mer sizes
    EXPECT_EQ(testsupport::runCommand("dot -Tsvg" + files + " >/dev/null"), 0);
    ASSERT_EQ(results.size(), 2u);
    for (auto& res : results) {
        ASSERT_EQ(res->status, AssemblyResult::ASSEMBLED);
        SeqStringGraph& graph = *res->graph;
        std::vector<HaplotypeInfo> paths;
        findBestSeqGraphPaths(graph, 1000, paths, false);
        std::string out;
        std::string file = dir.file("sequenceGraph." + std::to_string(graph.kmerSize) + ".5.final.dot");
        ASSERT_EQ(testsupport::runCommand("/usr/bin/python3 " + std::string(TESSARIN_SOURCE_DIR) +
                                              "/tests/algo/assembler/seqgraph_dump_check.py '" + file + "'",
                                          &out),
                  0);
        // The script prints the cycle flag, a space and the path count, for example "0 3" for an
        // acyclic graph with three paths.
        EXPECT_EQ(out, std::string(SeqStringGraph::hasCycle(graph) ? "1" : "0") + " " +
                           std::to_string(paths.size()) + "\n")
            << graph.kmerSize;
        // The reference and the two altered haplotypes make three; paths that combine their
        // variants may add more.
        EXPECT_GE(paths.size(), 3u);
    }
}
