// Deterministic noise for the copy-number tests (LCG + Box-Muller): the same values on every platform.
#pragma once

#include <cmath>
#include <cstdint>

struct CnvTestNoise {
    uint64_t s;
    explicit CnvTestNoise(uint64_t seed) : s(seed) {}
    double uniform() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return ((double)(s >> 11) + 0.5) / 9007199254740992.0;
    }
    double normal() { return std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); }
};
