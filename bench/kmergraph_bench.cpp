// K-mer graph builder benchmark: read bases threaded per second on one core by the read-threading builder
// (k-mer caches, repeat counting, threading; a fresh factory and graph per window, as the assembler does)
// against a floor loop that only rolls the hash over the same k-mers and probes the filled dictionary.
//   kmergraph_bench [windows] [reps]
// Also the shares of the builder time spent in k-mer caches, building and freeing the graph (share_*).
// Synthetic windows: a 400-base reference, two haplotypes with SNPs and a small indel, 150-base reads at about
// 60x with 0.5% substitution errors, k 25. Output lines "name value": builder_bases_per_s, floor_bases_per_s.
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/ReadSequenceList.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace GRAPH;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Window {
    std::string ref;
    std::vector<std::string> reads;
};

Window makeWindow(std::mt19937& rng) {
    static const char kBases[] = "ACGT";
    Window w;
    w.ref.resize(400);
    for (char& c : w.ref) c = kBases[rng() % 4];
    std::string h1 = w.ref, h2 = w.ref;
    for (int i = 0; i < 3; i++) h1[50 + rng() % 300] = kBases[rng() % 4];
    h2.erase(150 + rng() % 100, 3);
    for (int i = 0; i < 2; i++) h2[50 + rng() % 300] = kBases[rng() % 4];
    for (int r = 0; r < 160; r++) {
        const std::string& h = r % 2 ? h1 : h2;
        size_t start = rng() % (h.size() - 150);
        std::string read = h.substr(start, 150);
        for (char& c : read)
            if (rng() % 200 == 0) c = kBases[rng() % 4];
        w.reads.push_back(std::move(read));
    }
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    const int windows = argc > 1 ? atoi(argv[1]) : 200;
    const int reps = argc > 2 ? atoi(argv[2]) : 3;
    const int k = 25;
    std::mt19937 rng(42);
    std::vector<Window> ws;
    for (int i = 0; i < windows; i++) ws.push_back(makeWindow(rng));
    static const char* kSample = "S";

    double bestBuild = 1e30, bestFloor = 1e30, prepareTime = 0, threadTime = 0, freeTime = 0;
    int64_t bases = 0, sink = 0;
    for (int rep = 0; rep < reps; rep++) {
        bases = 0;
        double buildTime = 0, floorTime = 0;
        prepareTime = threadTime = freeTime = 0;
        for (const Window& w : ws) {
            ReadSequenceList list(k, 10);
            list.addSequence("ref", kUnnamedSample, w.ref.c_str(), 0, (int)w.ref.size(), 1, true, 0,
                             (int)w.ref.size());
            for (const std::string& r : w.reads)
                list.addSequence("r", kSample, r.c_str(), 0, (int)r.size(), 1, false, 0, (int)r.size());
            for (const std::string& r : w.reads) bases += (int64_t)r.size();

            double t0 = now();
            KMerFactory factory(k);
            IdFactory ids;
            {
                ReadSequenceKmerGraphBuilder b(factory, list, k, false, false, 10, 1);
                b.prepareSequences();
                double ta = now();
                auto g = b.buildGraph(ids, 0);
                double tb = now();
                sink += g ? (int64_t)g->edgeCount() : 0;
                g.reset();
                double tc = now();
                prepareTime += ta - t0;
                threadTime += tb - ta;
                freeTime += tc - tb;
            }
            double t1 = now();
            // Floor: roll the hash over every read k-mer and probe the (now filled) dictionary.
            const int64_t P = factory.leadPower();
            for (const std::string& r : w.reads) {
                const char* s = r.c_str();
                int64_t h = kmerHash(s, (size_t)k);
                for (size_t p = 0; p + (size_t)k <= r.size(); p++) {
                    if (p > 0) h = kmerRoll(h, P, s[p - 1], s[p + (size_t)k - 1]);
                    sink += factory.find(s + p, h);
                }
            }
            double t2 = now();
            buildTime += t1 - t0;
            floorTime += t2 - t1;
        }
        bestBuild = std::min(bestBuild, buildTime);
        bestFloor = std::min(bestFloor, floorTime);
    }
    printf("builder_bases_per_s %.0f\n", (double)bases / bestBuild);
    printf("floor_bases_per_s %.0f\n", (double)bases / bestFloor);
    // Where the builder's time went in the last repetition (k-mer caches; repeat counting and threading;
    // freeing the graph).
    printf("share_prepare %.2f\nshare_build %.2f\nshare_free_graph %.2f\n", prepareTime / (prepareTime + threadTime + freeTime),
           threadTime / (prepareTime + threadTime + freeTime), freeTime / (prepareTime + threadTime + freeTime));
    fprintf(stderr, "checksum %lld\n", (long long)sink);
    return 0;
}
