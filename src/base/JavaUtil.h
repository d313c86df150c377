// JavaUtil::Random: the 48-bit linear congruential generator whose draws the recalibration, contamination and
// copy-number models are defined by. A run with a given seed reproduces the same integers, doubles, booleans and
// normal deviates bit for bit, in the same order of calls, as the Java platform's java.util.Random.
//
// A small value type: copying it copies the state. Not thread-safe; every thread of work keeps its own.
#pragma once

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace JavaUtil {

// The natural logarithm as the Java platform's StrictMath.log computes it (the fdlibm algorithm), which
// nextGaussian needs to give the platform's deviates bit for bit: the C library's log differs from it in the last
// place for a few per cent of arguments. Written for the positive normal arguments nextGaussian passes; zero,
// negative, subnormal, infinite and NaN arguments follow fdlibm as well.
inline double strictLog(double x) {
    auto bits = [](uint64_t b) {
        double d;
        memcpy(&d, &b, sizeof d);
        return d;
    };
    const double ln2Hi = bits(0x3fe62e42fee00000ULL), ln2Lo = bits(0x3dea39ef35793c76ULL);
    const double lg1 = bits(0x3FE5555555555593ULL), lg2 = bits(0x3FD999999997FA04ULL), lg3 = bits(0x3FD2492494229359ULL),
                 lg4 = bits(0x3FCC71C51D8E78AFULL), lg5 = bits(0x3FC7466496CB03DEULL), lg6 = bits(0x3FC39A09D078C69FULL),
                 lg7 = bits(0x3FC2F112DF3E5244ULL);
    uint64_t u;
    memcpy(&u, &x, sizeof u);
    int32_t hx = (int32_t)(u >> 32);
    const uint32_t lx = (uint32_t)u;
    int k = 0;
    if (hx < 0x00100000) {
        if (((hx & 0x7fffffff) | (int32_t)lx) == 0) return -HUGE_VAL;
        if (hx < 0) return (x - x) / 0.0;
        k -= 54;
        x *= 18014398509481984.0;  // 2^54: subnormal, scale up
        memcpy(&u, &x, sizeof u);
        hx = (int32_t)(u >> 32);
    }
    if (hx >= 0x7ff00000) return x + x;
    k += (hx >> 20) - 1023;
    hx &= 0x000fffff;
    const int32_t i = (hx + 0x95f64) & 0x100000;
    u = ((uint64_t)(uint32_t)(hx | (i ^ 0x3ff00000)) << 32) | (u & 0xffffffffULL);  // x or x/2 normalised
    memcpy(&x, &u, sizeof x);
    k += i >> 20;
    const double f = x - 1.0;
    const double dk = (double)k;
    if ((0x000fffff & (2 + hx)) < 3) {  // |f| < 2^-20
        if (f == 0) return k == 0 ? 0.0 : dk * ln2Hi + dk * ln2Lo;
        const double r = f * f * (0.5 - 0.33333333333333333 * f);
        return k == 0 ? f - r : dk * ln2Hi - ((r - dk * ln2Lo) - f);
    }
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double t1 = w * (lg2 + w * (lg4 + w * lg6));
    const double t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
    const double r = t2 + t1;
    if (((hx - 0x6147a) | (0x6b851 - hx)) > 0) {
        const double hfsq = 0.5 * f * f;
        return k == 0 ? f - (hfsq - s * (hfsq + r)) : dk * ln2Hi - ((hfsq - (s * (hfsq + r) + dk * ln2Lo)) - f);
    }
    return k == 0 ? f - s * (f - r) : dk * ln2Hi - ((s * (f - r) - dk * ln2Lo) - f);
}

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
        double f = std::sqrt(-2 * strictLog(s) / s);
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
