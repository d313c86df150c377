#include "base/JavaUtil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

// Reference draws of java.util.Random for each seed, in this order of calls: nextInt(), nextLong(), nextDouble(),
// nextBoolean(), nextGaussian() twice, nextInt(7), nextInt(2^20), nextInt(1), nextInt(2^31 - 1),
// nextInt(1000000007), nextInt().
TEST(JavaUtilRandom, MatchesTheJavaPlatformGenerator) {
    struct Case {
        int64_t seed;
        int32_t i1;
        int64_t l;
        double d;
        bool b;
        double g1, g2;
        int32_t n7, n20, n1, nmax, nprime, i2;
    } cases[] = {
        {0, -1155484576, -3109364765729502342LL, 0.6063452159973596, false, 1.1309640497243958, 2.1872869364807714,
         1, 265055, 0, 1316484262, 888030077, 99135751},
        {42, -1170105035, 1008396158678580193LL, 0.047939305137387644, true, -1.2314225495957323,
         0.9144954758720792, 3, 473177, 0, 819572292, 592164476, -1329611232},
        {-1, 1155099827, 8108487875070533655LL, 0.5480346480322552, true, -0.3121200444026506, 1.2182966167720402,
         5, 324814, 0, 149520196, 176890342, -1331022795},
        {123456789012345LL, -1421006947, -8896214238084425209LL, 0.6091467422479293, true, 0.6870668273689902,
         0.44095923083121724, 1, 704352, 0, 496414028, 442016220, 958277184},
        // Only the low 48 bits of the seed count.
        {INT64_MIN, -1155484576, -3109364765729502342LL, 0.6063452159973596, false, 1.1309640497243958,
         2.1872869364807714, 1, 265055, 0, 1316484262, 888030077, 99135751},
    };
    for (const Case& c : cases) {
        JavaUtil::Random r(c.seed);
        EXPECT_EQ(r.next(32), c.i1) << c.seed;
        EXPECT_EQ(r.nextLong(), c.l) << c.seed;
        EXPECT_EQ(r.nextDouble(), c.d) << c.seed;
        EXPECT_EQ(r.nextBoolean(), c.b) << c.seed;
        EXPECT_EQ(r.nextGaussian(), c.g1) << c.seed;
        EXPECT_EQ(r.nextGaussian(), c.g2) << c.seed;
        EXPECT_EQ(r.nextInt(7), c.n7) << c.seed;
        EXPECT_EQ(r.nextInt(1 << 20), c.n20) << c.seed;
        EXPECT_EQ(r.nextInt(1), c.n1) << c.seed;
        EXPECT_EQ(r.nextInt(INT_MAX), c.nmax) << c.seed;
        EXPECT_EQ(r.nextInt(1000000007), c.nprime) << c.seed;
        EXPECT_EQ(r.next(32), c.i2) << c.seed;
    }
}

TEST(JavaUtilRandom, StateAndSmallBounds) {
    JavaUtil::Random r(42);
    EXPECT_EQ(r.seed, 0x5DEECE647ULL);  // 42 XOR the multiplier
    JavaUtil::Random a(7), b(7);
    EXPECT_EQ(a.nextInt(0), 0);  // bound 0 gives 0 and still advances the state once
    EXPECT_EQ(a.nextInt(1), 0);
    b.next(31);
    b.next(31);
    EXPECT_EQ(a.seed, b.seed);
    // A copy continues the same sequence; the cached deviate goes with it.
    JavaUtil::Random g(5);
    g.nextGaussian();
    JavaUtil::Random h = g;
    EXPECT_EQ(g.nextGaussian(), h.nextGaussian());
    EXPECT_EQ(g.nextDouble(), h.nextDouble());
}
