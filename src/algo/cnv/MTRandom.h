// MTRandom: the random source of the segmentation's permutation tests: MT19937 with a 69069 linear-congruential
// seeding of its own, each tempered 32-bit output turned into a double strictly inside (0, 1).
//
// reseed refills the state words from the seed but keeps the read position, so a second segmentation in one
// process continues from where the first stopped (the refilled words are handed out untwisted up to word 623).
// Threading: not synchronised; only the copy-number close step (one thread) draws from segmentationRandom.
#pragma once

#include <cstdint>

class MTRandom {
public:
    explicit MTRandom(int seed);
    virtual ~MTRandom() = default;

    // -1 keeps the stored seed; any other value becomes the seed. The position is left as it is.
    void reseed(int s);
    double nextUniform();

    uint32_t mag01[2] = {0, 0x9908b0dfu};
    uint32_t state[624];
    uint32_t position = 624;
    int seed;

private:
    void fill();
    void regenerate();
};

// The process-wide generator of the segmentation (seed 25).
extern MTRandom segmentationRandom;
