// forEachIndex: runs fn(0) .. fn(n - 1) as tasks of a thread_coop pool, or in line.
//
// With a pool of more than one thread every index is one task, queued at the caller's level; the caller runs
// queued tasks while it waits for them (thread_coop::run), then waits for each in index order, so an exception of
// a task reaches the caller. Without a pool, with one thread or with fewer than two indexes, the calls run in
// order on the caller. Each call must write only its own results: the order of the calls is not fixed.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <vector>

#include "base/thread_coop.h"

inline void forEachIndex(thread_coop* pool, size_t n, const std::function<void(size_t)>& fn)
{
    if (!pool || pool->thread_count() <= 1 || n < 2) {
        for (size_t i = 0; i < n; ++i)
            fn(i);
        return;
    }
    std::vector<std::future<void>> futures;
    futures.reserve(n);
    for (size_t i = 0; i < n; ++i)
        futures.push_back(pool->submit([&fn, i] { fn(i); }));
    pool->run(0);
    for (std::future<void>& f : futures)
        f.get();
}
