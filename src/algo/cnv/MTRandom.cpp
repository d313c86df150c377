/*
 * Hands out uniform doubles from a block of 624 words: fill seeds the block, nextUniform tempers
 * one word per call, and once position reaches 624 regenerate twists the block in place and
 * rewinds position to 0.
 */
#include "algo/cnv/MTRandom.h"

MTRandom segmentationRandom(25);

MTRandom::MTRandom(int seed) : seed(seed) { fill(); }

void MTRandom::reseed(int s) {
    if (s != -1) seed = s;
    fill();
}

void MTRandom::fill() {
    uint32_t x = (uint32_t)seed;
    // Skips 51 steps, so state[0] holds the 52nd; another count would change every later draw.
    for (int k = 1; k <= 51; ++k) x = 69069u * x + 1u;
    for (int j = 0; j < 624; ++j) {
        x = 69069u * x + 1u;
        state[j] = x;
    }
}

void MTRandom::regenerate() {
    constexpr int N = 624, M = 397;
    constexpr uint32_t upper = 0x80000000u, lower = 0x7fffffffu;
    int k = 0;
    for (; k < N - M; ++k) {
        const uint32_t y = (state[k] & upper) | (state[k + 1] & lower);
        state[k] = state[k + M] ^ (y >> 1) ^ mag01[y & 1];
    }
    for (; k < N - 1; ++k) {
        const uint32_t y = (state[k] & upper) | (state[k + 1] & lower);
        state[k] = state[k + (M - N)] ^ (y >> 1) ^ mag01[y & 1];
    }
    const uint32_t y = (state[N - 1] & upper) | (state[0] & lower);
    state[N - 1] = state[M - 1] ^ (y >> 1) ^ mag01[y & 1];
    position = 0;
}

double MTRandom::nextUniform() {
    if (position >= 624) regenerate();
    uint32_t y = state[position++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    const double x = (double)y * 0x1p-32;
    // Word 0 becomes 2^-33, half the smallest other result, so callers can take a logarithm.
    if (x <= 0) return 1.1641532185403984e-10;
    if (x >= 1) return 0.9999999998835847;
    return x;
}
