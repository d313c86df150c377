// Covariate codes, the read-group registry, the empirical-quality estimate and the quantization maps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/qcal/AlignQualBase.h"
#include "algo/qcal/Covariates.h"
#include "algo/qcal/EmpiricalQuality.h"
#include "base/Exception.h"
#include "support/TestSupport.h"

namespace {

using namespace qcal;

// Derives the key for "no context" as 1 << (2 * k), one above the largest k-base code: for k = 2
// real codes run 0 to 15 and 16 means none. The usable range, cut at quality 2, has to be found
// first because the key computation takes it as input.
std::vector<int32_t> contexts(const std::string& bases, const std::vector<uint8_t>& quals, int k, bool reverse) {
    int first = 0, length = 0;
    usableRange(quals.data(), (int)bases.size(), 2, first, length);
    std::vector<int32_t> out(bases.size());
    computeContextKeys(bases.data(), (int)bases.size(), k, reverse, first, length, 1 << (2 * k), out.data());
    return out;
}

TEST(Covariates, ContextCodes) {
    const std::vector<uint8_t> q30(4, 30);
    // With A, C, G, T as 0 to 3, a code is the previous base plus 4 times the current one: AC
    // gives 0 + 4 * 1 = 4, CG gives 1 + 4 * 2 = 9, GT gives 2 + 4 * 3 = 14. The first base has no
    // predecessor, so it gets 16.
    EXPECT_EQ(contexts("ACGT", q30, 2, false), (std::vector<int32_t>{16, 4, 9, 14}));
    // ACGT is its own reverse complement, so the reverse strand yields the same codes in mirrored
    // order, and the last stored base is the one without a context.
    EXPECT_EQ(contexts("ACGT", q30, 2, true), (std::vector<int32_t>{14, 9, 4, 16}));
    // an N hides the windows that contain it
    std::vector<int32_t> n = contexts("ACGTANGTACGT", std::vector<uint8_t>(12, 30), 3, false);
    // Bases 0 and 1 lack two predecessors; 5, 6 and 7 have the N at index 5 in their three-base
    // window. Base 8 is the first whose window, 6 to 8, is clear of it.
    for (int i : {0, 1, 5, 6, 7}) EXPECT_EQ(n[(size_t)i], 64) << i;
    EXPECT_NE(n[8], 64);
    // low-quality tails are outside the usable range; a low base inside it stays usable
    std::vector<int32_t> t = contexts("ACGTACGTAC", {2, 2, 30, 30, 2, 30, 30, 30, 30, 2}, 2, false);
    EXPECT_EQ(t[0], 16);
    EXPECT_EQ(t[1], 16);
    EXPECT_EQ(t[2], 16);  // its window reaches into the tail
    // The window covers base 4, which has quality 2 but lies between good bases, so it still
    // yields a code.
    EXPECT_NE(t[5], 16);
    EXPECT_EQ(t[9], 16);
    // No quality exceeds 2, so the two tails meet and no base is left with a context.
    for (int32_t c : contexts("ACGT", {2, 1, 0, 2}, 2, false)) EXPECT_EQ(c, 16);
}

TEST(Covariates, CycleCodes) {
    std::vector<int32_t> table = makeCycleTable(500, -500, 500);
    std::vector<int32_t> mm(600), id(600);
    const std::string bases(600, 'A');
    CycleKeys k = computeCycleKeys(bases.data(), 5, 0, false, false, -500, 500, 1001, 500, table.data(), mm.data(),
                                   id.data());
    for (int i = 0; i < 5; ++i) {
        // A key is the cycle minus the minimum cycle: base 0 has cycle 1, and 1 + 500 = 501.
        EXPECT_EQ(k.mismatch[i], 501 + i);
        EXPECT_EQ(k.indel[i], 1001);
    }
    // With both flags set, cycles are negative and rise towards -1: base 0 of 10 has cycle -10, so
    // its key is -10 + 500 = 490.
    k = computeCycleKeys(bases.data(), 10, 0, true, true, -500, 500, 1001, 500, table.data(), mm.data(), id.data());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(k.mismatch[i], 490 + i);
    // Indel keys are withheld (1001) from the four bases at either end, which leaves only bases 4
    // and 5 here and none in the five-base read above.
    EXPECT_EQ(std::vector<int32_t>(k.indel, k.indel + 10),
              (std::vector<int32_t>{1001, 1001, 1001, 1001, 494, 495, 1001, 1001, 1001, 1001}));

    std::string error = testsupport::errorOf([&] {
        computeCycleKeys(bases.data(), 501, 0, false, false, -500, 500, 1001, 500, table.data(), mm.data(), id.data());
    });
    EXPECT_EQ(error,
              "Error: cycle 501 exceeding the maximum allowed: 500, please use the --cycle_val_max argument to "
              "increase the maximum allowed value, which will increase the memory consumption");
    std::vector<int32_t> wide = makeCycleTable(600, -600, 600);
    EXPECT_NO_THROW(computeCycleKeys(bases.data(), 501, 0, false, false, -600, 600, 1201, 600, wide.data(),
                                     mm.data(), id.data()));
    EXPECT_EQ(testsupport::errorOf([&] {
                  computeCycleKeys(bases.data(), 5, 4, false, false, -500, 500, 1001, 500, table.data(), mm.data(),
                                   id.data());
              }),
              "Error: the specified platform index 4 is not supported");

    // flow cycles: one cycle per T, A, C, G flow
    auto flow = [&](const std::string& b) {
        CycleKeys f = computeCycleKeys(b.data(), (int)b.size(), 5, false, false, -500, 500, 1001, 500, table.data(),
                                       mm.data(), id.data());
        std::vector<int> cycles;
        for (size_t i = 0; i < b.size(); ++i) cycles.push_back(f.mismatch[i] - 500);
        return cycles;
    };
    // Equal neighbours share a flow, and T, A, C, G in that order fit in one cycle. The final A
    // comes after G in the order, so it opens cycle 2.
    EXPECT_EQ(flow("TTACGGA"), (std::vector<int>{1, 1, 1, 1, 1, 1, 2}));
    EXPECT_EQ(flow("ANC"), (std::vector<int>{1, 2, 2}));
}

TEST(Covariates, PlatformsAndReadGroupRegistry) {
    EXPECT_EQ(platformCode("illumina"), 0);
    EXPECT_EQ(platformCode("Illumina HiSeq"), 0);
    EXPECT_EQ(platformCode("MGI-DNBSEQ"), 3);
    EXPECT_EQ(platformCode("LS454"), 5);
    EXPECT_EQ(platformCode("ion_torrent"), -1);
    EXPECT_EQ(platformCode("SOLiD 5500"), 1);

    AlignQualBase state;
    testing::internal::CaptureStderr();
    state.getRGId("a", "unit1", "ILLUMINA");
    state.getRGId("b", "unit1", "illumina");
    state.getRGId("p1", nullptr, "PACBIO");
    state.getRGId("p2", nullptr, "PACBIO");
    state.getRGId("s", "unit9", "SOLID");
    state.getRGId("n", nullptr, "NANOPORE");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: Unsupported platform: SOLID, no recalibration will be performed. \n"),
              std::string::npos);
    EXPECT_NE(err.find("Warning: Unsupported platform: NANOPORE"), std::string::npos);
    const AlignQualBase& c = state;
    EXPECT_EQ(c.getRGId("a", "unit1", "ILLUMINA"), 0);
    // This works because the key comes from the unit, not the read-group name, so "a" and "b"
    // share slot 0.
    EXPECT_EQ(c.getRGId("b", "unit1", nullptr), 0);  // found by its PU without a platform
    EXPECT_EQ(c.getRGId("p1", nullptr, "PACBIO"), 1);
    EXPECT_EQ(c.getRGId("p2", nullptr, "PACBIO"), 2);
    EXPECT_EQ(state.readGroupAliases.at("PUunit1"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(state.readGroupAliases.count("p1"), 0u);
    // The platform name is recognised by platformCode, yet the registry stores -1 for it; the
    // group still takes a slot, so the next one gets index 4.
    EXPECT_EQ(state.readGroupEntries[3].platform, -1);
    EXPECT_EQ(state.readGroupEntries[4].key, "RGn");
    // default geometry
    EXPECT_EQ(state.eventBlockSize[0], 95881);
    EXPECT_EQ(state.eventBlockSize[1], 100393);
    // One block of 95881 plus two of 100393. The two sizes differ by 4512 = 94 * (64 - 16), which
    // matches three-base against two-base contexts over 94 qualities.
    EXPECT_EQ(state.cellsPerReadGroup, 296667);
}

TEST(EmpiricalQuality, Estimates) {
    EXPECT_EQ(estimateEmpiricalQuality(0, 93, 30, 0), 30);
    EXPECT_EQ(estimateEmpiricalQuality(1000, 93, 20, 10), 20);
    // 50 errors in 1000 is about Q13 by itself; the reported quality of 20 pulls the estimate up
    // to 18. With no observations, the reported quality is returned as it is.
    EXPECT_EQ(estimateEmpiricalQuality(1000, 93, 20, 50), 18);
    EXPECT_EQ(estimateEmpiricalQuality(1000, 93, 20, 100), 16);
    EXPECT_LE(estimateEmpiricalQuality(100000000, 93, 93, 0), 60);
    // observations beyond the 32-bit range are scaled with their errors
    EXPECT_EQ(estimateEmpiricalQuality(40000000000LL, 93, 20, 400000000.0), 20);
    EXPECT_EQ(qualPriorTable()[0], -0.045757490560675115);
}

TEST(EmpiricalQuality, QuantizationMaps) {
    std::vector<uint64_t> h(94, 0);
    h[10] = h[20] = h[30] = 1000;
    std::vector<uint8_t> map = buildQuantizationMap(h, 16, 93, 6);
    EXPECT_EQ(map[10], 10);
    EXPECT_EQ(map[20], 20);
    EXPECT_EQ(map[30], 30);
    for (int q = 85; q <= 93; ++q) EXPECT_EQ(map[(size_t)q], q);
    EXPECT_EQ(map[50], 93);
    // As many levels as qualities means nothing has to be merged, so the map is the identity.
    std::vector<uint8_t> all = buildQuantizationMap(h, 94, 93, 6);
    for (int q = 0; q < 94; ++q) EXPECT_EQ(all[(size_t)q], q);

    struct Case {
        std::vector<int> levels;
        bool down;
        std::vector<std::pair<int, int>> expect;  // quality -> score
    } cases[] = {
        {{30, 10, 20}, false, {{5, 5}, {6, 6}, {7, 6}, {8, 10}, {12, 10}, {13, 20}, {22, 20}, {23, 30}, {60, 30}}},
        {{30, 10, 20}, true, {{5, 5}, {9, 6}, {10, 10}, {19, 10}, {20, 20}, {29, 20}, {30, 30}, {93, 30}}},
        {{20}, false, {{5, 5}, {6, 20}, {93, 20}}},
    };
    // Rounding picks the level nearest in error probability, not in quality: Q13 is about 0.050,
    // which is 0.040 from Q20 (0.01) but 0.0499 from Q10 (0.1), so it goes to 20. Rounding down
    // takes the highest level not above the quality, so 19 becomes 10. Levels may be given
    // unsorted; with several, 6 also acts as a level, while a single level takes everything from 6
    // up. Quality 5 keeps its value in each case.
    for (const Case& c : cases) {
        QuantizationMap m;
        resetQuantizationIdentity(m, 94);
        applyStaticQuantization(m, c.levels, c.down);
        for (auto [q, s] : c.expect) EXPECT_EQ(m.quantizedScore[(size_t)q], s) << q << (c.down ? " down" : "");
    }
}

}  // namespace
