// Block compression of CRAM outputs: each block is compressed by one method of its series' method set, chosen by
// trials that compress a block with every method of the set and remember the smallest (two trial blocks in 51,
// the first block deciding at once); methods that keep losing by 20% or more drop out of later trials. A block
// above 128 KiB is tried on a 128 KiB sample of it, and only the winner compresses all of it; run-length gzip
// is left out of a trial when a lower bound of its output is already above the best other method's.
// What was learnt is kept per content id in CramMetrics records, one set per container, so that containers
// compress on different threads without locks.
#pragma once

#include <cstdint>

struct CramBlock;
struct CramFd;

// Method-set bits: 1 << method, with the compressor's own rANS order 1 (10) and gzip run-length (11).
enum CramMethodBit : int {
    CRAM_GZIP = 1 << 1, CRAM_BZIP2 = 1 << 2, CRAM_LZMA = 1 << 3, CRAM_RANS0 = 1 << 4, CRAM_RANS1 = 1 << 10,
    CRAM_GZIP_RLE = 1 << 11
};

struct CramMetrics {
    int trial = 1;             // trial blocks left in the current cycle
    int next_trial = 50;       // blocks until the next cycle
    // Aggregate sizes, failure counts and extra ratios in the trial order: gzip run-length, gzip, rANS order 0,
    // rANS order 1, bzip2, lzma.
    int32_t sz[6] = {};
    int method = 0;            // chosen method (1 gzip, 2 bzip2, 3 lzma, 4 rANS order 0, 10 rANS order 1)
    int strat = 0;             // zlib strategy of a chosen gzip (1 Z_FILTERED, 3 Z_RLE)
    int fails[6] = {};
    double extra[6] = {};
    int revised_method = 0;    // the method set after drops (0: not yet set)
};

CramMetrics* cram_new_metrics();

// Compresses a raw block in place with a method of the set at level (metrics: what the series learnt, or null for
// plain gzip), prints the trace line with fd's verbose option and finishes the block's header and CRC32.
// A block already compressed is left alone. 0, or -1 with fd's lib-error flag set.
int cram_compress_block(CramFd* fd, CramBlock* b, CramMetrics* metrics, int method, int level);
