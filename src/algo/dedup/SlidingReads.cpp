#include "algo/dedup/SlidingReads.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "readdata/bam/ReadCache.h"
#include "readdata/reads/Read.h"

void SlidingReads::fetch(ReadCache& cache, Locus from, Locus to, int mask, std::list<Read*>& list) {
    const Locus windowStart = cache.windowStart();
    if (windowStart >= to || from >= cache.windowEnd()) {
        // The cache hands out nothing for a range outside its window.
        list.clear();
        valid_ = false;
        return;
    }
    // The reads held now that start before the previous end were all held, and handed out when they reached
    // past the previous start, at the previous step: the cache had read up to that end and has not been
    // refilled since (its window start did not move back).
    const bool follows = valid_ && cache.contig() == contig_ && mask == mask_ && from >= from_ && to >= to_ &&
                         windowStart >= windowStart_;
    if (follows) {
        // Reads ending at or before the new start, or before the cache window (which the cache may have dropped
        // already), leave; a read of no reference length covers one base.
        // The ends are kept beside the list so that the reads themselves are not visited.
        const uint64_t limit = std::max(from, windowStart);
        size_t k = 0, w = 0;
        for (auto it = list.begin(); it != list.end(); ++k) {
            if (facts_[k].end <= limit) {
                it = list.erase(it);
            } else {
                if (w != k) facts_[w] = facts_[k];
                ++w;
                ++it;
            }
        }
        facts_.resize(w);
    } else {
        list.clear();
        facts_.clear();
    }
    const auto last = list.empty() ? list.end() : std::prev(list.end());
    if (follows)
        cache.getReads(from, to, mask, list, to_);
    else
        cache.getReads(from, to, mask, list);
    // A deep locus brings a million reads at once: their facts get room in one step, not by doubling the room
    // from the last step's size again and again (each time into fresh pages).
    if (list.size() > facts_.capacity()) facts_.reserve(std::max(list.size(), 2 * facts_.capacity()));
    appendReadFacts(setup_, last == list.end() ? list.begin() : std::next(last), list.end(), facts_);
    valid_ = true;
    list_ = &list;
    contig_ = cache.contig();
    from_ = from;
    to_ = to;
    windowStart_ = windowStart;
    mask_ = mask;
}
