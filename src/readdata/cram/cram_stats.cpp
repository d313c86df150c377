/*
 * Counts how often each value of a series occurs, so that one pass over the finished counts can
 * choose its codec. Values are put in as they arrive and can be taken back; both calls keep nsamp
 * in step with the counts, and cram_stats_encoding aborts when the two disagree.
 */
#include "readdata/cram/cram_stats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "readdata/cram/CramFd.h"
#include "readdata/cram/cram_codecs.h"

namespace {

[[noreturn]] void assertFailed(const char* what, const char* func) {
    fprintf(stderr, "%s: %s: Assertion `%s' failed.\n", __FILE__, func, what);
    abort();
}

}  // namespace

cram_stats* cram_stats_new() { return new (std::nothrow) cram_stats(); }

void cram_stats_put(cram_stats* st, int32_t val) {
    ++st->nsamp;
    // The cast makes negative values huge (-1 becomes 4294967295), so this one test sends them to
    // the map too.
    if (uint32_t(val) < 1024) {
        ++st->freqs[val];
        return;
    }
    if (!st->map) st->map.reset(new std::map<int32_t, int32_t>());
    ++(*st->map)[val];
}

void cram_stats_del(cram_stats* st, int32_t val) {
    --st->nsamp;
    if (uint32_t(val) < 1024) {
        if (--st->freqs[val] < 0) assertFailed("st->freqs[val] >= 0", "cram_stats_del");
        return;
    }
    if (st->map) {
        auto it = st->map->find(val);
        if (it != st->map->end()) {
            // An entry at zero is erased, since every map entry counts as a distinct value when
            // the codec is chosen.
            if (--it->second == 0) st->map->erase(it);
            return;
        }
    }
    fprintf(stderr, "Failed to remove val %d from cram_stats\n", val);
    // Nothing was removed, so the decrement at the top is undone.
    ++st->nsamp;
}

int cram_stats_encoding(const CramFd* fd, cram_stats* st) {
    int64_t ntot = 0;
    int nvals = 0;
    int32_t lo = INT32_MAX, hi = INT32_MIN;
    auto take = [&](int32_t v, int32_t count) {
        ++nvals;
        ntot += count;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    };
    for (int32_t v = 0; v < 1024; ++v)
        if (st->freqs[v]) take(v, st->freqs[v]);
    if (st->map)
        for (const auto& [v, count] : *st->map) take(v, count);
    st->nvals = nvals;
    if (ntot != st->nsamp) assertFailed("ntot == st->nsamp", "cram_stats_encoding");
    // Tested before the sample count: 1000 samples of one value still get E_HUFFMAN, not
    // E_EXTERNAL.
    if (nvals < 2) return E_HUFFMAN;
    if (fd && fd->verbose > 1) fprintf(stderr, "Range = %d..%d, nvals=%d, ntot=%d\n", lo, hi, nvals, int(ntot));
    if (ntot > 256) return E_EXTERNAL;
    return nvals > 199 ? E_BETA : E_HUFFMAN;
}

void cram_stats_print(const cram_stats* st) {
    fprintf(stderr, "cram_stats:\n");
    for (int v = 0; v < 1024; ++v)
        if (st->freqs[v]) fprintf(stderr, "\t%d\t%d\n", v, st->freqs[v]);
    if (st->map)
        for (const auto& [v, count] : *st->map) fprintf(stderr, "\t%d\t%d\n", v, count);
}

void cram_stats_destroy(cram_stats* st) { delete st; }
