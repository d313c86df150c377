// Value counts of one data series of a container being built, and the codec they choose for it.
// Values 0..1023 are counted in a fixed array, every other value in a map made at first use.
// Used by one thread at a time (each container has its own).
#pragma once

#include <cstdint>
#include <map>
#include <memory>

struct CramFd;

struct cram_stats {
    int32_t freqs[1024] = {};
    std::unique_ptr<std::map<int32_t, int32_t>> map;   // values outside 0..1023
    int32_t nsamp = 0;                                 // values added and not taken back
    int32_t nvals = 0;                                 // distinct values, set by cram_stats_encoding
};

cram_stats* cram_stats_new();
void cram_stats_put(cram_stats* st, int32_t val);
// Takes one occurrence of val back; a value never added prints "Failed to remove val %d from cram_stats\n".
void cram_stats_del(cram_stats* st, int32_t val);
// The codec for the series: E_HUFFMAN (fewer than 2 distinct values, or at most 256 values with fewer than
// 200 distinct), E_BETA (at most 256 values, 200 or more distinct) or E_EXTERNAL (more than 256 values).
int cram_stats_encoding(const CramFd* fd, cram_stats* st);
void cram_stats_print(const cram_stats* st);
void cram_stats_destroy(cram_stats* st);
