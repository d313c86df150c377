/*
 * Runs the walker's reads through a chain of filters and keeps the outcomes in an ordered map, so
 * overlapping windows get the same pointer back without filtering again. A prototype gathers the
 * filters; its clones start with an empty map, which fetch fills and advance trims from the front.
 * Copies made by filters are deleted there or in the destructor, so a fetched pointer must not be
 * used after that.
 */
#include "algo/AlgoReadCache.h"

#include <cassert>
#include <cstdint>

#include "algo/algo.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/reads/ReadFilter.h"

// Position leads the order because advance stops at the first late start. The address separates
// different reads with the same span; it is compared as an integer since < on unrelated pointers
// has no specified result.
bool AlgoReadCache::Key::operator<(const Key& o) const {
    if (pos != o.pos) return pos < o.pos;
    if (end != o.end) return end < o.end;
    return reinterpret_cast<uintptr_t>(read) < reinterpret_cast<uintptr_t>(o.read);
}

// Only addresses are kept, so ctx too must outlive the object.
AlgoReadCache::AlgoReadCache(const std::string& ownerName, const AlgoContext& ctx, int32_t mask)
    : owner_name(&ownerName), ctx(&ctx), mask(mask) {}

AlgoReadCache::~AlgoReadCache() {
    for (auto& [key, filtered] : cache)
        if (filtered && filtered != key.read) delete filtered;
    for (ReadFilter* f : filters) delete f;
}

bool AlgoReadCache::add(const char* name, const char* options) {
    assert(!is_clone);
    const std::string label = *owner_name + ":" + (name ? name : "");
    ReadFilter* f = createReadFilter(name ? name : "", label.c_str(), options);
    if (!f) return false;
    if (!f->init(ctx->reads ? ctx->reads->getHeader() : nullptr, ctx->reference, ctx->coop)) {
        delete f;
        return false;
    }
    filters.push_back(f);
    return true;
}

AlgoReadCache* AlgoReadCache::clone(const AlgoContext& walkerCtx) const {
    assert(!is_clone);
    auto* c = new AlgoReadCache(*owner_name, walkerCtx, mask);
    c->is_clone = true;
    for (const ReadFilter* f : filters) c->filters.push_back(f->clone(walkerCtx.reference));
    return c;
}

int AlgoReadCache::fetch(Locus first, Locus second, std::list<Read*>& out) {
    assert(is_clone);
    if (!ctx->reads) return 0;
    const int n = ctx->reads->getReads(first, second, mask, out);
    if (n < 1 || filters.empty()) return n;
    for (auto it = out.begin(); it != out.end();) {
        Read* source = *it;
        const Key key{source->pos, source->end, source};
        auto found = cache.find(key);
        Read* filtered;
        if (found != cache.end()) {
            filtered = found->second;
        } else {
            filtered = source;
            for (ReadFilter* f : filters) {
                Read* next = f->apply(filtered);
                // A copy made by an earlier transform that this filter replaced or dropped is not needed any more.
                if (next != filtered && filtered != source) delete filtered;
                filtered = next;
                if (!filtered) break;
            }
            // Null is stored as well, so a dropped read is not filtered again.
            cache.emplace(key, filtered);
        }
        if (!filtered) {
            it = out.erase(it);
        } else {
            *it = filtered;
            ++it;
        }
    }
    return int(out.size());
}

void AlgoReadCache::advance(Locus locus) {
    assert(is_clone);
    // With locus 100, a read over 40-90 is forgotten, one over 50-120 is kept and passed by, and
    // one starting at 100 ends the walk.
    for (auto it = cache.begin(); it != cache.end();) {
        if (it->first.pos >= locus) break;
        if (it->first.end > locus) {
            ++it;
            continue;
        }
        if (it->second && it->second != it->first.read) delete it->second;
        it = cache.erase(it);
    }
}
