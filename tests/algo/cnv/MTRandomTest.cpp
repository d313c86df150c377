// The segmentation generator against numpy's MT19937 (state set to the 624 words of the 69069 seeding).
#include <gtest/gtest.h>

#include "algo/cnv/MTRandom.h"

TEST(CnvMTRandom, MatchesMT19937AndKeepsPositionOnReseed) {
    MTRandom g(25);
    EXPECT_EQ(g.state[0], 3683848901u);  // x52 of 69069 x + 1 from 25
    g.reseed(-1);                         // no change before the first draw
    const double want[] = {0.4161184262484312, 0.6947636536788195, 0.1488006366416812};
    for (double w : want) EXPECT_DOUBLE_EQ(g.nextUniform(), w);
    for (int i = 3; i < 700; ++i) g.nextUniform();
    EXPECT_DOUBLE_EQ(g.nextUniform(), 0.7789535694755614);  // draw 701: across a regeneration

    // Reseed after 100 draws: the refilled, untwisted word 100 comes next.
    MTRandom h(25);
    for (int i = 0; i < 100; ++i) h.nextUniform();
    h.reseed(-1);
    EXPECT_EQ(h.position, 100u);
    EXPECT_DOUBLE_EQ(h.nextUniform(), 0.5356739035341889);

    // A new seed is stored and used by later -1 reseeds.
    MTRandom k(25);
    k.reseed(7);
    k.reseed(-1);
    EXPECT_EQ(k.seed, 7);
    k.position = 0;
    EXPECT_DOUBLE_EQ(k.nextUniform(), 0.28476663515903056);

    // A tempered 0 never gives 0.
    MTRandom z(1);
    z.position = 0;
    z.state[0] = 0;
    EXPECT_EQ(z.nextUniform(), 1.1641532185403984e-10);
    EXPECT_DOUBLE_EQ(segmentationRandom.seed, 25);
}
