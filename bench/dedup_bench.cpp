// Duplicate-marking core benchmark: parallel_sort of pair records on 1..N pool workers beside std::sort on one
// thread (the speed-up that the piece sorts and the merge split over the workers give), and markDup over
// synthetic windows of read pairs (reads per second on one core).
//   dedup_bench [--records N] [--threads N] [--windows N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/dedup/DedupImpl.h"
#include "base/thread_coop.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The records borrow their Read pointers, so reads must be non-empty and outlive the result. With
// 1000 reads, record 1000 points to read 0 again. The fixed seed gives the same records on every
// run.
std::vector<PairInfo> makePairs(size_t n, std::vector<std::unique_ptr<Read>>& reads) {
    std::mt19937 rng(1);
    std::vector<PairInfo> v(n);
    for (size_t i = 0; i < n; ++i) {
        PairInfo& p = v[i];
        p.library = (int)(rng() % 2);
        p.pos1 = (int)(rng() % 50000000);
        // The second position is 0 to 599 past the first, so pos1 <= pos2 holds for every record.
        p.pos2 = p.pos1 + (int)(rng() % 600);
        p.orient = (uint8_t)(rng() % 4);
        p.score = (int)(rng() % 6000);
        p.order = (int)i;
        p.read1 = reads[i % reads.size()].get();
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    size_t records = 10000000;
    int maxThreads = 8;
    int windows = 2000;
    // Options are taken in name and value pairs. An unknown name is skipped with its value, and a
    // last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--records")) records = strtoul(argv[i + 1], nullptr, 10);
        if (!strcmp(argv[i], "--threads")) maxThreads = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--windows")) windows = atoi(argv[i + 1]);
    }
    std::vector<std::unique_ptr<Read>> reads;
    for (int i = 0; i < 1000; ++i) {
        reads.emplace_back(new Read);
        reads.back()->pos = (uint32_t)i;
        reads.back()->name = "r";
    }
    const std::vector<PairInfo> input = makePairs(records, reads);
    PairInfoCmp cmp;
    std::vector<PairInfo> v = input;
    auto t0 = std::chrono::steady_clock::now();
    std::sort(v.begin(), v.end(), cmp);
    const double serial = seconds(t0);
    printf("parallel_sort of %zu PairInfo\n  std::sort, one thread: %.3f s\n", records, serial);
    // Worker counts double up to the limit: a maximum of 8 gives 1, 2, 4 and 8, and a maximum of 6
    // stops at 4.
    for (int t = 1; t <= maxThreads; t *= 2) {
        thread_coop pool;
        pool.start(t);
        // Restores the unsorted order, since v still holds the previous sort's result. The copy
        // and the pool start come before the clock, so only the sort is measured.
        v = input;
        t0 = std::chrono::steady_clock::now();
        parallel_sort(&pool, v.begin(), v.end(), cmp);
        const double s = seconds(t0);
        pool.stop();
        printf("  %d workers: %.3f s, speed-up %.2f\n", t, s, serial / s);
    }

    // markDup: windows of 500 FR pairs, a third of them duplicates, 150-base reads.
    std::unique_ptr<bam_header_t, void (*)(bam_header_t*)> header(nullptr, bam_header_destroy);
    // Owns the reads to which lists holds plain pointers, so it has to live until the last markDup
    // call.
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<std::list<Read*>> lists((size_t)windows);
    std::mt19937 rng(2);
    // A CIGAR entry keeps the length above the low four bits and the operation in them. Operation
    // 0 is M, so this is 150M.
    std::vector<uint32_t> cig = {150u << 4};
    std::string seq(150, 'A');
    std::vector<uint8_t> qual(150, 30);
    bam1_t* b = bam_init();
    size_t nreads = 0;
    for (int w = 0; w < windows; ++w) {
        std::vector<std::pair<uint32_t, BAMRead*>> win;
        for (int p = 0; p < 500; ++p) {
            // Pairs 333 to 499 repeat the positions of pairs 0 to 166, which makes 167 of the 500
            // pairs copies. In window 2, pairs 0 and 333 both start at 2000 and 2300.
            const uint32_t s1 = (uint32_t)(w * 1000 + (p % 333) * 3), s2 = s1 + 300;
            const std::string name = "p" + std::to_string(w) + "_" + std::to_string(p);
            for (int e = 0; e < 2; ++e) {
                const uint32_t pos = e ? s2 : s1, mpos = e ? s1 : s2;
                // 0x63 is the forward first read and 0x93 the reverse second read of a properly
                // paired template.
                const uint16_t flag = (uint16_t)(e ? 0x93 : 0x63);
                // Only the first base's quality varies, from 0 to 39, so reads at the same
                // position can differ in their quality sum.
                qual[0] = (uint8_t)(rng() % 40);
                bam_build(b, name.c_str(), (int)name.size(), flag, 0, (int)pos, (int)pos + 150, 60, 1, cig.data(), 0,
                          (int)mpos, e ? -450 : 450, 150, seq.c_str(), qual.data(), 0, nullptr);
                owned.emplace_back(new BAMRead(b, nullptr, 0));
                win.emplace_back(pos, owned.back().get());
            }
        }
        // Pairs overlap, so their reads have to be interleaved by start: the second read of pair 0
        // starts at offset 300, as does the first read of pair 100.
        std::sort(win.begin(), win.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (auto& r : win) lists[(size_t)w].push_back(r.second);
        nreads += win.size();
    }
    bam_destroy(b);
    DedupOptions opt;
    MateInfoByVcf mates;
    std::vector<int> libraryOf = {0};
    // Sized to match libraryOf, whose only entry maps to library 0.
    std::vector<LibraryStats> stats(1);
    std::vector<Histogram> hist(1);
    std::set<Read*> dups;
    size_t duplicates = 0;
    t0 = std::chrono::steady_clock::now();
    for (int w = 0; w < windows; ++w) {
        // Adds the previous window's duplicates before the set is cleared. The last window has no
        // following round, so its set is added after the loop.
        duplicates += dups.size();
        dups.clear();
        // The null pool keeps the work on this thread, as the printed per-core rate requires. The
        // range covers the whole window: starts reach offset 1296 and the reads end by 1446, below
        // 2000. The mask 0x904 stands for unmapped, secondary and supplementary, and none of the
        // reads built above carries those flags.
        markDup(opt, nullptr, &mates, 0, w * 1000, w * 1000 + 1000 + 1000, lists[(size_t)w], 0x904, dups, libraryOf,
                stats, 100, hist, nullptr);
    }
    const double md = seconds(t0);
    duplicates += dups.size();
    printf("markDup: %zu reads in %.3f s, %.0f reads/s on one core (%zu duplicates)\n", nreads, md, nreads / md,
           duplicates);
    return 0;
}
