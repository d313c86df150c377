// JavaUtil::Random: the 48-bit linear congruential generator whose draws the recalibration, contamination and
// copy-number models are defined by. A run with a given seed reproduces the same integers, doubles, booleans and
// normal deviates bit for bit, in the same order of calls, as the Java platform's java.util.Random.
//
// A small value type: copying it copies the state. Not thread-safe; every thread of work keeps its own.
#pragma once

#include <cassert>
#include <cmath>
#include <cstdint>

namespace JavaUtil {

class Random {
  public:
    static constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
    static constexpr uint64_t kIncrement = 0xBULL;
    static constexpr uint64_t kMask = (1ULL << 48) - 1;

    explicit Random(int64_t s = 0) { setSeed(s); }

    void setSeed(int64_t s) {
        seed = (static_cast<uint64_t>(s) ^ kMultiplier) & kMask;
        hasSpareGaussian = false;
    }

    // One step of the state; the top `bits` (1..32) of the new state, read as a signed 32-bit value.
    int32_t next(int bits) {
        seed = (seed * kMultiplier + kIncrement) & kMask;
        return static_cast<int32_t>(static_cast<uint32_t>(seed >> (48 - bits)));
    }

    int64_t nextLong() {
        int64_t hi = next(32);
        int64_t lo = next(32);
        return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) + static_cast<uint64_t>(lo));
    }

    double nextDouble() {
        int64_t a = next(26);
        int64_t b = next(27);
        return static_cast<double>((a << 27) + b) * 0x1.0p-53;
    }

    bool nextBoolean() { return next(1) != 0; }

    double nextGaussian() {
        if (hasSpareGaussian) {
            hasSpareGaussian = false;
            return spareGaussian;
        }
        double p, q, s;
        do {
            p = 2 * nextDouble() - 1;
            q = 2 * nextDouble() - 1;
            s = p * p + q * q;
        } while (s >= 1 || s == 0);
        double f = std::sqrt(-2 * std::log(s) / s);
        spareGaussian = q * f;
        hasSpareGaussian = true;
        return p * f;
    }

    // A value in [0, bound); bound must not be negative. 0 for bound 0 (the state still advances once).
    int32_t nextInt(int32_t bound) {
        assert(bound >= 0);
        if ((bound & -bound) == bound) return static_cast<int32_t>((static_cast<int64_t>(bound) * next(31)) >> 31);
        int32_t r, v;
        do {
            r = next(31);
            v = r % bound;
        } while (static_cast<int32_t>(static_cast<uint32_t>(r) - static_cast<uint32_t>(v) +
                                      static_cast<uint32_t>(bound - 1)) < 0);
        return v;
    }

    uint64_t seed = 0;
    bool hasSpareGaussian = false;
    double spareGaussian = 0;
};

}  // namespace JavaUtil
