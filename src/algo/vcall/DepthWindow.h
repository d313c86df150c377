// DepthWindow and PosDeque: per-position numbers of the stretch a haplotype caller has just scanned, as
// double-ended queues indexed by genome position (grown at the back, trimmed at the front).
//
// DepthWindow keeps the depth (and optionally a second count) per position and answers the questions asked
// of a candidate region: the mean depth of its emptiest sliding window, its median depth, the ratio of the
// second count to the depth. PosDeque keeps one double per position, stored negated.
// One of each per engine; nothing is shared. Nothing throws.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

class DepthWindow {
public:
    void reset(uint32_t position, int windowSize);
    void advance(uint32_t position);
    // Stores the values of [from, to) (from >= start); anything stored at or after `to` is dropped.
    void setDepth(uint32_t from, uint32_t to, const int* values);
    void setExtra(uint32_t from, uint32_t to, const int* values);
    // The mean depth, rounded up, of the emptiest window of `size` positions centred in [from, to].
    int minWindowDepth(uint32_t from, uint32_t to) const;
    uint64_t meanExtra(uint32_t from, uint32_t to) const;
    // The median depth over [from, to) (the upper middle value for an even count).
    int orderStat(uint32_t from, uint32_t to) const;

    std::deque<int> depths;
    std::deque<int> extras;
    uint32_t start = 0;
    int size = 0;
};

class PosDeque {
public:
    void reset(int position) {
        start = position;
        values.clear();
    }
    // Stores the negated values of [from, to); anything stored at or after `to` is dropped.
    void set(int from, int to, const double* v);
    void getRange(int from, int to, std::vector<double>& out) const;
    void discardBefore(int position);

    std::deque<double> values;
    int start = 0;
};
