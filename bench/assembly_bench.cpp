// Read-threading builder throughput: read bases threaded per second (prepare + buildGraph of one region's
// sequence list at k = 25) beside a floor loop that only rolls the k-mer hash and probes a hash table over the
// same k-mers. Prints "builder_bases_per_s", "floor_bases_per_s" and their ratio; bench/run-assembly reads them.
//   assembly_bench [regions] [reps]
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/ReadSequenceList.h"
#include "readdata/reads/Read.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// One region: a 400-base reference, a haplotype with a SNP and a deletion, and 2x60 reads of 150 bases with
// 0.5% substitution errors.
struct Region {
    std::string ref;
    std::vector<std::string> reads;
    std::vector<std::unique_ptr<Read>> records;
    std::string quals = std::string(200, (char)30);
    std::unique_ptr<GRAPH::ReadSequenceList> list;

    explicit Region(std::mt19937& g) {
        for (int i = 0; i < 400; i++) ref += "ACGT"[g() % 4];
        std::string alt = ref;
        alt[150] = alt[150] == 'A' ? 'C' : 'A';
        alt.erase(250, 4);
        reads.reserve(120);
        for (int i = 0; i < 120; i++) {
            const std::string& h = i % 2 ? alt : ref;
            std::string r = h.substr(g() % (h.size() - 150), 150);
            for (char& c : r)
                if (g() % 200 == 0) c = "ACGT"[g() % 4];
            reads.push_back(r);
        }
        list = std::make_unique<GRAPH::ReadSequenceList>(25, (char)10);
        list->addSequence("ref", GRAPH::kUnnamedSample, ref.data(), 0, (int)ref.size(), 1, true, 0, (int)ref.size());
        for (const std::string& r : reads) {
            auto rec = std::make_unique<Read>();
            rec->name = "read";
            rec->bases = r.data();
            rec->len = (int)r.size();
            list->addReadSegments(*rec, r.data(), quals.data(), (int)r.size(), 0, (int)r.size());
            records.push_back(std::move(rec));
        }
    }
};

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
    int regions = argc > 1 ? atoi(argv[1]) : 200;
    int reps = argc > 2 ? atoi(argv[2]) : 3;
    const int k = 25;
    std::mt19937 g(1);
    std::vector<std::unique_ptr<Region>> rs;
    int64_t bases = 0;
    for (int i = 0; i < regions; i++) {
        rs.push_back(std::make_unique<Region>(g));
        for (const auto& s : rs.back()->list->sequences) bases += s.stop - s.start;
    }

    double best = 1e30, bestFloor = 1e30;
    size_t vertices = 0, hits = 0;
    for (int rep = 0; rep < reps; rep++) {
        auto t0 = std::chrono::steady_clock::now();
        for (auto& r : rs) {
            GRAPH::KMerFactory factory(k);
            GRAPH::ReadSequenceKmerGraphBuilder builder(factory, *r->list, k, false, false, 10, 1);
            builder.prepareSequences();
            GRAPH::IdFactory ids;
            auto graph = builder.buildGraph(ids, 0);
            if (graph) vertices += graph->vertexCount();
        }
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, seconds(t0, t1));

        // Floor: the same k-mers, hashed by rolling and looked up in one table per region.
        auto t2 = std::chrono::steady_clock::now();
        for (auto& r : rs) {
            std::unordered_map<int64_t, int32_t> table;
            table.reserve(1024);
            int64_t lead = GRAPH::kmerLeadPower(k);
            for (const auto& s : r->list->sequences) {
                if (s.stop - s.start < k) continue;
                int64_t h = GRAPH::kmerHash(s.bases + s.start, k);
                for (int p = s.start;; p++) {
                    auto [it, fresh] = table.emplace(h, (int32_t)table.size());
                    hits += !fresh;
                    if (p + k >= s.stop) break;
                    h = GRAPH::kmerRoll(h, lead, s.bases[p], s.bases[p + k]);
                }
            }
        }
        auto t3 = std::chrono::steady_clock::now();
        bestFloor = std::min(bestFloor, seconds(t2, t3));
    }
    printf("regions %d bases %lld (vertices %zu, hits %zu)\n", regions, (long long)bases, vertices, hits);
    printf("builder_bases_per_s %.0f\n", bases / best);
    printf("floor_bases_per_s %.0f\n", bases / bestFloor);
    printf("ratio %.3f\n", bestFloor / best);
    return 0;
}
