#include "algo/dedup/SlidingReads.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>

#include "base/thread_coop.h"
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
    appendNewFacts(last == list.end() ? list.begin() : std::next(last), list.end());
    valid_ = true;
    list_ = &list;
    contig_ = cache.contig();
    from_ = from;
    to_ = to;
    windowStart_ = windowStart;
    mask_ = mask;
}

void SlidingReads::appendNewFacts(std::list<Read*>::const_iterator first, std::list<Read*>::const_iterator last) {
    const size_t at = facts_.size(), n = (size_t)std::distance(first, last);
    const size_t parts = pool_ && pool_->thread_count() > 1 ? std::min(kMaxFactParts, n / kFactsPerPart) : 0;
    if (parts < 2) {
        appendReadFacts(setup_, first, last, facts_);
        return;
    }
    facts_.resize(at + n);
    std::vector<std::function<void()>> tasks;
    tasks.reserve(parts);
    auto from = first;
    size_t done = 0;
    for (size_t p = 0; p < parts; ++p) {
        const size_t upto = n * (p + 1) / parts;
        auto to = p + 1 == parts ? last : std::next(from, (ptrdiff_t)(upto - done));
        ReadFacts* out = facts_.data() + at + done;
        tasks.emplace_back([this, from, to, out] { fillReadFacts(setup_, from, to, out); });
        from = to;
        done = upto;
    }
    thread_coop::run_batch(pool_, tasks);
}
