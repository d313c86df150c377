// Duplicate marking core over a whole coordinate-sorted BAM: every contig is one markDup window, and the mates
// that lie on other contigs are found among the reads themselves (the role the score file plays in a driver
// run). Prints the reads marked per second; --dump writes the duplicate set of primary reads (one line per read:
// name, then 1, 2 or 0 for read 1, read 2 or a read that is not paired, sorted), --metrics the duplicate
// metrics file. The result does not depend on -t (the pool only runs markDup's sorts).
//   dupcore_bench IN.bam [-t THREADS] [--dump FILE] [--metrics FILE] [--optical PIXELS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/DupMetrics.h"
#include "base/thread_coop.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

constexpr uint32_t kReadMask = 0x20B04;  // invalid, QC-fail, secondary, supplementary, unmapped

// The mate records of paired reads, keyed by name and by which read of the pair they are.
class MatesFromReads : public MateInfoBase {
public:
    void add(const Read* r, int ordinal) {
        MateInfo m;
        m.pos5 = unclippedEnd5(r, 1);
        m.score = (int)readScore(r);
        m.flags = (int)r->extFlag();
        m.ordinal = ordinal;
        m.cigar.assign(r->cigar, r->cigar + r->n_cigar);
        map_[key(r->name, (r->flag & 0x40) != 0)] = std::move(m);
    }
    MateInfo* lookup(const Read* read) override {
        auto it = map_.find(key(read->name, !(read->flag & 0x40)));
        return it == map_.end() ? nullptr : &it->second;
    }

private:
    static std::string key(const char* name, bool first) { return std::string(name) + (first ? "\x01" : "\x02"); }
    std::unordered_map<std::string, MateInfo> map_;
};

void usage() {
    fprintf(stderr, "usage: dupcore_bench IN.bam [-t THREADS] [--dump FILE] [--metrics FILE] [--optical PIXELS]\n");
    exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const char* in = nullptr;
    const char* dumpPath = nullptr;
    const char* metricsPath = nullptr;
    int threads = 1;
    int optical = 100;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "-t" || a == "--dump" || a == "--metrics" || a == "--optical") && i + 1 >= argc) usage();
        if (a == "-t")
            threads = atoi(argv[++i]);
        else if (a == "--dump")
            dumpPath = argv[++i];
        else if (a == "--metrics")
            metricsPath = argv[++i];
        else if (a == "--optical")
            optical = atoi(argv[++i]);
        else if (!in && a[0] != '-')
            in = argv[i];
        else
            usage();
    }
    if (!in || threads < 1) usage();

    std::unique_ptr<BAMHandle> handle(openBamHandle(in, nullptr, 0));
    ReadFileHeader header({in}, {handle->header});
    std::vector<int> libraryOf;
    std::vector<std::string> libraryNames;
    std::map<std::string, int> nameToLibrary;
    buildLibraryTable(&header, libraryOf, libraryNames, nameToLibrary);

    // Reads by contig; the unplaced ones apart.
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<std::list<Read*>> windows(header.contigs.size());
    std::vector<Read*> unplaced;
    bam1_t* b = nullptr;
    int rc;
    while ((rc = handle->bam_read1(b)) > 0) {
        const char* rgId = nullptr;
        if (const uint8_t* p = bam_aux_find(b, "RG"); p && *p == 'Z') rgId = bam_aux_string(p);
        owned.emplace_back(new BAMRead(b, handle->header, 0, BAMRead::kTakeData));
        BAMRead* r = owned.back().get();
        if (const ReadGroup* g = header.findReadGroup(0, rgId)) r->setReadGroup(g);
        if (r->tid < 0 || (size_t)r->tid >= windows.size())
            unplaced.push_back(r);
        else
            windows[(size_t)r->tid].push_back(r);
    }
    if (b) bam_destroy(b);
    if (rc < 0) {
        fprintf(stderr, "dupcore_bench: failed to read %s: %s\n", in, handle->errorText());
        return 1;
    }
    MatesFromReads mates;
    for (const auto& w : windows) {
        int ordinal = 0;
        for (const Read* r : w) {
            ++ordinal;
            if ((r->flag & 1) && !(r->extFlag() & kReadMask)) mates.add(r, ordinal);
        }
    }
    const double loadTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    thread_coop pool;
    pool.start(threads);
    DedupOptions opt;
    std::vector<LibraryStats> stats(libraryNames.size());
    std::vector<Histogram> histograms(libraryNames.size());
    std::set<Read*> dups;
    std::vector<std::pair<std::string, int>> dumped;
    size_t marked = 0, duplicates = 0;
    double markTime = 0;
    for (const auto& w : windows) {
        if (w.empty()) continue;
        dups.clear();
        t0 = std::chrono::steady_clock::now();
        markDup(opt, &pool, &mates, 0, 0, 0x7fffffff, w, kReadMask, dups, libraryOf, stats, optical, histograms,
                nullptr);
        markTime += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        marked += w.size();
        duplicates += dups.size();
        if (dumpPath)
            for (const Read* r : dups)
                if (!(r->flag & 0x900))
                    dumped.emplace_back(r->name, (r->flag & 1) ? ((r->flag & 0x40) ? 1 : (r->flag & 0x80) ? 2 : 0) : 0);
    }
    pool.stop();
    for (const Read* r : unplaced) {
        const int lib = libraryOfRead(r, libraryOf);
        if (lib >= 0 && (size_t)lib < stats.size()) stats[(size_t)lib][(r->flag & 0x200) ? kQcfail : kUnmapped] += 1;
    }

    printf("reads: %zu placed, %zu unplaced; loading %.3f s\n", marked, unplaced.size(), loadTime);
    printf("markDup: %.3f s on %d thread(s), %.0f reads/s; %zu duplicates\n", markTime, threads,
           markTime > 0 ? (double)marked / markTime : 0.0, duplicates);
    if (dumpPath) {
        std::sort(dumped.begin(), dumped.end());
        FILE* f = fopen(dumpPath, "w");
        if (!f) {
            perror(dumpPath);
            return 1;
        }
        for (const auto& d : dumped) fprintf(f, "%s\t%d\n", d.first.c_str(), d.second);
        if (fclose(f) != 0) {
            perror(dumpPath);
            return 1;
        }
    }
    if (metricsPath) writeDupMetrics(metricsPath, "dupcore_bench", false, libraryNames, stats);
    return 0;
}
