/*
 * Slides a run of per-position numbers along the genome: element i of a deque belongs to position
 * start + i, so start must move by exactly what is cut from the front. Resetting fixes start, the
 * setters overwrite or extend the back, and advancing trims the front. The queries clip the
 * requested range to what is held and return 0 when nothing remains.
 */
#include "algo/vcall/DepthWindow.h"

#include <algorithm>
#include <cstddef>

namespace {

template <class Q>
void fitTo(Q& q, int64_t n) {
    // A `to` before start gives a negative length, which would become a huge size once cast.
    if (n < 0) n = 0;
    // Growth fills with zeros, so positions skipped between two stores read as 0.
    q.resize((size_t)n);
}

}  // namespace

void DepthWindow::reset(uint32_t position, int windowSize) {
    size = windowSize;
    uint32_t h = (uint32_t)(windowSize / 2);
    start = position < h ? 0 : position - h;
    depths.clear();
    extras.clear();
}

void DepthWindow::advance(uint32_t p) {
    uint32_t h = (uint32_t)(size / 2);
    // Near position 0 the subtraction below would wrap around.
    if (p < h) return;
    uint32_t q = p - h;
    if (start >= q) return;
    if ((uint64_t)start + depths.size() < q) {
        depths.clear();
        extras.clear();
    } else {
        size_t drop = q - start;
        // Each deque is clamped to its own size, since the two can differ in length.
        depths.erase(depths.begin(), depths.begin() + (std::ptrdiff_t)std::min(drop, depths.size()));
        extras.erase(extras.begin(), extras.begin() + (std::ptrdiff_t)std::min(drop, extras.size()));
    }
    start = q;
}

void DepthWindow::setDepth(uint32_t from, uint32_t to, const int* values) {
    fitTo(depths, (int64_t)to - start);
    for (uint32_t p = from; p < to; ++p) depths[p - start] = values[p - from];
}

void DepthWindow::setExtra(uint32_t from, uint32_t to, const int* values) {
    fitTo(extras, (int64_t)to - start);
    for (uint32_t p = from; p < to; ++p) extras[p - start] = values[p - from];
}

int DepthWindow::minWindowDepth(uint32_t from, uint32_t to) const {
    const int64_t n = (int64_t)depths.size();
    if (n <= size) return 0;
    const int64_t h = size / 2;
    int64_t first = std::max<int64_t>(from, (int64_t)start + h);
    int64_t last = to;
    // Keeps the last window inside the data: with size 5, start 100 and 10 values, the last centre
    // is 107, covering 105 to 109.
    if (last - h + size > (int64_t)start + n) last = (int64_t)start + h + n - size;
    if (first >= last) return 0;
    auto idx = [&](int64_t p) { return (size_t)(p - (int64_t)start); };
    int64_t sum = 0;
    for (int64_t p = first - h; p < first - h + size; ++p) sum += depths[idx(p)];
    int64_t m = sum;
    // Moves the window one position at a time, adding the entering depth and subtracting the
    // leaving one, so the cost does not grow with the window size.
    for (int64_t c = first + 1; c <= last; ++c) {
        sum += depths[idx(c - h + size - 1)];
        sum -= depths[idx(c - h - 1)];
        m = std::min(m, sum);
    }
    return (int)((size - 1 + m) / size);
}

uint64_t DepthWindow::meanExtra(uint32_t from, uint32_t to) const {
    if (extras.empty()) return 0;
    uint64_t b = std::max(from, start);
    uint64_t e = std::min<uint64_t>(to, (uint64_t)start + extras.size());
    uint64_t se = 0, sd = 0;
    for (uint64_t p = b; p < e; ++p) {
        se += (uint64_t)extras[p - start];
        // Positions without a stored depth still add to the numerator.
        if (p - start < depths.size()) sd += (uint64_t)depths[p - start];
    }
    if (b >= e || sd == 0) return 0;
    return se / sd;
}

int DepthWindow::orderStat(uint32_t from, uint32_t to) const {
    uint64_t b = std::max(from, start);
    uint64_t e = std::min<uint64_t>(to, (uint64_t)start + depths.size());
    if (b >= e) return 0;
    std::vector<int> v(depths.begin() + (std::ptrdiff_t)(b - start), depths.begin() + (std::ptrdiff_t)(e - start));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void PosDeque::set(int from, int to, const double* v) {
    fitTo(values, (int64_t)to - start);
    for (int p = from; p < to; ++p) values[(size_t)(p - start)] = -v[p - from];
}

void PosDeque::getRange(int from, int to, std::vector<double>& out) const {
    out.clear();
    if (from >= to) return;
    // Positions not held stay 0.0; the others come back negated, as stored.
    out.assign((size_t)(to - from), 0.0);
    int64_t b = std::max(from, start);
    int64_t e = std::min<int64_t>(to, (int64_t)start + (int64_t)values.size());
    for (int64_t p = b; p < e; ++p) out[(size_t)(p - from)] = values[(size_t)(p - start)];
}

void PosDeque::discardBefore(int p) {
    if (start >= p) return;
    if ((int64_t)start + (int64_t)values.size() < p)
        values.clear();
    else
        values.erase(values.begin(), values.begin() + (p - start));
    start = p;
}
