// Read-cache benchmark (not a test). Walks every contig of the inputs in steps, as a walker does, through one
// clone of a ReadCache over all inputs, then takes the unmapped reads in batches; prints the wall time and the
// number of reads. bench/run-readcache puts the time beside samtools reading the same records.
//   readcache_bench STEP in.bam [in.bam...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <vector>

#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadCache.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: readcache_bench STEP in.bam [in.bam...]\n");
        return 2;
    }
    const Locus step = Locus(atoi(argv[1]));
    double t0 = now();
    std::vector<std::unique_ptr<BAMHandle>> handles;
    std::vector<BAMHandle*> raw;
    for (int i = 2; i < argc; ++i) {
        handles.emplace_back(openBamHandle(argv[i], nullptr, 1));
        raw.push_back(handles.back().get());
    }
    ReadCache prototype(raw);
    std::unique_ptr<ReadCache> cache(prototype.clone(nullptr));
    uint64_t reads = 0, bases = 0;
    std::list<Read*> got;
    for (const Contig& c : cache->getHeader()->contigs) {
        cache->setContig(c.name);
        for (Locus s = 0; s < c.length; s += step) {
            const Locus e = std::min<uint64_t>(uint64_t(s) + step, c.length);
            cache->advance(s, e);
            got.clear();
            cache->getReads(s, e, 0, got);
            for (const Read* r : got)
                if (r->pos >= s || s == 0) {
                    ++reads;
                    bases += r->len;
                }
        }
    }
    cache->setContig(NO_COOR);
    while (cache->fillFromInputs(100000) > 0) {
        got.clear();
        reads += cache->getAll(0, got);
    }
    printf("%.3f s, %lu reads, %lu bases, %lu taken in\n", now() - t0, (unsigned long)reads, (unsigned long)bases,
           (unsigned long)cache->readCount());
    return 0;
}
