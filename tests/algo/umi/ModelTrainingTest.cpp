// Error-model training data: family datums, base and indel observations, deep loci of a window, duplex models,
// and the models' trip through the score-file header.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <list>
#include <memory>

#include "algo/dedup/DedupImpl.h"
#include "algo/umi/BranchTreeModel.h"
#include "algo/umi/LocusAlleleFiling.h"
#include "algo/umi/LocusStats.h"
#include "algo/umi/MuFit.h"
#include "algo/umi/ObservationCollectors.h"
#include "algo/umi/TrainingDatum.h"
#include "algo/umi/UMIErrorModel.h"
#include "algo/umi/UmiContext.h"
#include "base/io/Base64.h"
#include "base/thread_coop.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFHeader.h"
#include "support/TestSupport.h"

namespace {

using namespace UMI_MODEL;

struct Family {
    bamtest::HeaderPtr header = bamtest::makeHeader();
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<Read*> reads;
    BAMRead* add(const char* name, uint16_t flag, int pos, const char* cigar, const char* seq, int q = 30) {
        auto b = bamtest::makeRecord(name, flag, 0, pos, cigar, seq, q);
        owned.emplace_back(new BAMRead(b.get(), header.get(), 0));
        reads.push_back(owned.back().get());
        return owned.back().get();
    }
};

// A counting target over [from, to) of contig 0 with major base A and no-indel major class.
LocusAlleleCount target(uint32_t from, uint32_t to) {
    LocusAlleleCount c({{0, from, to}});
    for (AlleleCount& a : c.intervals.begin()->second) {
        a.base.refIndex = 0;
        a.base.hist.assign(kAlleleHistCells, {0, 0});
        a.indel.refIndex = 2;
        a.indel.hist.assign(kAlleleHistCells, 0);
    }
    return c;
}

ErrorModelParam settings;

TEST(ModelTraining, DatumConsensusAndReadflag) {
    Family f;
    f.add("a", 0x41, 100, "2S10M", "GGAAAAAAAAAA");
    f.add("b", 0x41, 100, "10M", "AAAAAAAAAA");
    UMIErrorModel::DatumWithReads d(&settings, f.reads);
    EXPECT_EQ(d.readflag(), 1);
    d.prepare();
    EXPECT_EQ(d.consLen, 12) << "the clipped bases of one read in two make a soft-clipped consensus end";
    EXPECT_EQ(d.start, 98);
    const auto cigar = d.cigar;
    d.prepare();
    EXPECT_EQ(d.cigar, cigar);
    EXPECT_TRUE(d.repeatMask.empty()) << "max_rep_unit_len 0";
    Family g;
    g.add("c", 0x0, 100, "10M", "AAAAAAAAAA");
    EXPECT_EQ(UMIErrorModel::DatumWithReads(&settings, g.reads).readflag(), 0);
    EXPECT_EQ(softClipLengths(bamtest::parseCigar("3H2S5M4S1H").data(), 5), std::make_pair(2, 4));
}

// A datum taken over by another family (the collection keeps its datums for the next ones) prepares as a fresh
// datum of that family does, with nothing left of the longer family it held, whose window, insertion, clips and
// repeats were prepared just before (on the thread's scratch lists as well).
TEST(ModelTraining, DatumResetOntoAnotherFamilyPreparesAsAFreshOne) {
    ErrorModelParam repeats = settings;
    repeats.max_rep_unit_len = 3;
    repeats.rep_len_thresh = 4;
    Family f;
    f.add("a", 0x41, 100, "2S6M2I14M", "GGACGTACTTACACACACACACAC");
    f.add("b", 0x41, 100, "6M2I14M", "ACGTACTTACACACACACACAC");
    f.add("c", 0x41, 104, "2M2I14M", "ACTTACACACACACACAC");
    Family g;
    g.add("x", 0x81, 200, "10M", "AAAAAACGTC");
    g.add("y", 0x81, 201, "9M1S", "AAAAACGTCG");
    UMIErrorModel::DatumWithReads d(&repeats, f.reads);
    d.prepare();
    EXPECT_FALSE(d.insertions.empty());
    UMIErrorModel::DatumWithReads fresh(&repeats, g.reads);
    fresh.prepare();
    UMIErrorModel::DatumWithReads(&repeats, f.reads).prepare();
    d.reset(&repeats, g.reads);
    d.prepare();
    EXPECT_EQ(d.readflag(), 2);
    EXPECT_EQ(d.reads, fresh.reads);
    EXPECT_EQ(std::make_pair(d.start, d.end), std::make_pair(fresh.start, fresh.end));
    EXPECT_EQ(d.clips, fresh.clips);
    EXPECT_EQ(d.states, fresh.states);
    EXPECT_EQ(d.cigar, fresh.cigar);
    EXPECT_EQ(d.insertions, fresh.insertions);
    EXPECT_EQ(d.consLen, fresh.consLen);
    EXPECT_EQ(d.repeatMask, fresh.repeatMask);
    EXPECT_NE(std::count(fresh.repeatMask.begin(), fresh.repeatMask.end(), 0), (long)fresh.repeatMask.size())
        << "the homopolymer is marked";
}

// Collects a family's observations (counting mode, soft clips skipped) into a target over [100, 120).
LocusAlleleCount countFamily(Family& f, bool indel, int minQual = 20) {
    UMIErrorModel::DatumWithReads d(&settings, f.reads);
    d.prepare();
    LocusAlleleCount t = target(100, 120);
    RepAwareErrorModel ctx;
    ctx.dim = indel ? 22 : 4;
    ctx.initContext(0, d.consLen, nullptr);
    if (indel)
        collectIndelObservations(ctx, f.reads, nullptr, d.clips, d.start, d.end, d.consLen, d.states, d.cigar,
                                 nullptr, nullptr, &t, true);
    else
        collectBaseObservations(ctx, minQual, f.reads, nullptr, d.clips, d.start, d.end, d.consLen, d.states, d.cigar,
                                nullptr, nullptr, &t, true);
    return t;
}

TEST(ModelTraining, BaseObservationsCounted) {
    {
        // Two independent reads (different names): a group of 2 at every position; quality 10 is no observation.
        Family f;
        f.add("a", 0, 100, "10M", "AAAAAAAAAA");
        f.add("b", 0, 100, "10M", "AAAAAAAAAA", 10);
        LocusAlleleCount t = countFamily(f, false);
        EXPECT_EQ(t.find(0, 105)->base.depth, 1);
        EXPECT_EQ(t.find(0, 105)->base.familyCount[1], 0);
    }
    {
        // Overlapping mates of one name: one paired observation per position, whatever the qualities.
        Family f;
        f.add("p", 0x41, 100, "10M", "AAAAAAAAAA", 5);
        f.add("p", 0x81, 100, "10M", "AAAAAAAAAA", 5);
        LocusAlleleCount t = countFamily(f, false);
        EXPECT_EQ(t.find(0, 100)->base.depth, 1);
        EXPECT_EQ(t.find(0, 100)->base.qualSum, (int)std::nearbyint(2 * (5 + 5 + 4.77)));
        setenv("calc_overlap", "0", 1);
        LocusAlleleCount u = countFamily(f, false, 1);
        unsetenv("calc_overlap");
        EXPECT_EQ(u.find(0, 100)->base.familyCount[1], 1) << "two independent reads";
    }
    {
        // Three reads of one name: only the first pair is recorded.
        Family f;
        for (int i = 0; i < 3; ++i) f.add("p", 0x41, 100, "10M", "AAAAAAAAAA");
        EXPECT_EQ(countFamily(f, false).find(0, 100)->base.depth, 1);
    }
    {
        // An N gives no observation; a read insertion of another length than the consensus one gives none.
        Family f;
        f.add("a", 0, 100, "5M2I5M", "AAAAACCAAAAA");
        f.add("b", 0, 100, "5M2I5M", "AAAAACCAAAAA");
        f.add("c", 0, 100, "5M1I5M", "AAAANTAAAAA");
        LocusAlleleCount t = countFamily(f, false);
        EXPECT_EQ(t.find(0, 104)->base.depth, 2);
        EXPECT_EQ(t.find(0, 103)->base.depth, 3);
    }
}

TEST(ModelTraining, IndelObservations) {
    {
        // Counting mode without a model row: a 3-base insertion is +1, a 2-base deletion -1.
        Family f;
        f.add("a", 0, 100, "5M3I5M", "AAAAACCCAAAAA");
        f.add("b", 0, 100, "10M", "AAAAAAAAAA");
        f.add("c", 0, 100, "4M2D4M", "AAAAAAAA");
        f.add("d", 0, 100, "10M", "AAAAAAAAAA");
        LocusAlleleCount t = countFamily(f, true);
        const IndelAlleleCount& at105 = t.find(0, 105)->indel;
        EXPECT_EQ(at105.insCount, 1);
        const IndelAlleleCount& at104 = t.find(0, 104)->indel;
        EXPECT_EQ(at104.delCount, 1);
        EXPECT_EQ(at104.depth, 4);
    }
    // Model mode: the observation values relative to the consensus, seen through the debug slots.
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> reads;  // cigar, bases
        int position;  // consensus position checked
        int value;
    };
    IndelErrorModel plain;
    const double up[2] = {1e-3, 0.1}, down[2] = {1e-3, 0.1};
    plain.init(up, down, 10, nullptr);
    const Case cases[] = {
        {"insertion longer than the consensus one",
         {{"5M2I5M", "AAAAACCAAAAA"}, {"5M2I5M", "AAAAACCAAAAA"}, {"5M3I5M", "AAAAACCCAAAAA"}},
         7, 1},
        {"deletion equal to the consensus one", {{"4M2D4M", "AAAAAAAA"}, {"4M2D4M", "AAAAAAAA"}}, 4, 0},
    };
    for (const Case& k : cases) {
        Family f;
        for (const auto& r : k.reads) f.add("r", 0, 100, r.first, r.second);
        UMIErrorModel::DatumWithReads d(&settings, f.reads);
        d.prepare();
        RepAwareErrorModel ctx;
        ctx.baseModel = &plain;
        ctx.initContext(0, d.consLen, nullptr);
        std::vector<double> out((size_t)(d.consLen + 1) * 22, 1.0);
        std::vector<int32_t> counts(out.size(), 0);
        collectIndelObservations(ctx, {f.reads.back()}, nullptr, {d.clips.back()}, d.start, d.end, d.consLen, d.states,
                                 d.cigar, out.data(), counts.data(), nullptr, true);
        EXPECT_EQ(counts[(size_t)(k.position + 1) * 22 + (size_t)(k.value + 10)], 1) << k.what;
    }
}

// Reverse-strand family whose reads end 2 bases past the window: +2 at the last consensus position, unless
// skip_coord_end is set or soft clips are skipped.
TEST(ModelTraining, CoordinateEndRule) {
    IndelErrorModel plain;
    const double up[2] = {1e-3, 0.1}, down[2] = {1e-3, 0.1};
    plain.init(up, down, 10, nullptr);
    RepAwareErrorModel ctx;
    ctx.baseModel = &plain;
    ctx.initContext(0, 8, nullptr);
    Family f;
    f.add("r", 0x10, 100, "10M", "AAAAAAAAAA");
    const std::vector<uint8_t> states(8, 0);
    const std::vector<uint32_t> cigar = {8u << 4};
    auto valueAtLast = [&](bool skipSoftClips) {
        std::vector<double> out(9 * 22, 1.0);
        std::vector<int32_t> counts(out.size(), 0);
        collectIndelObservations(ctx, f.reads, nullptr, {{0, 0}}, 100, 108, 8, states, cigar, out.data(),
                                 counts.data(), nullptr, skipSoftClips);
        for (int v = -10; v <= 11; ++v)
            if (counts[8 * 22 + (size_t)(v + 10)]) return v;
        return -99;
    };
    EXPECT_EQ(valueAtLast(false), 2);
    EXPECT_EQ(valueAtLast(true), 0);
    setenv("skip_coord_end", "1", 1);
    EXPECT_EQ(valueAtLast(false), 0);
    unsetenv("skip_coord_end");
}

TEST(ModelTraining, GroupObservationsApply) {
    ReadGroupObservations g;
    g.reset(0, 3);
    RepAwareErrorModel ctx;
    SimpleBaseErrorModelWithLookupTable m;
    m.init(false, 0.01);
    ctx.baseModel = &m;
    ctx.initContext(1, 3, nullptr);
    std::vector<double> like(12, 1.0);
    g.apply(ctx, like.data(), nullptr);
    EXPECT_EQ(like, std::vector<double>(12, 1.0));
    g.addObservation(0, 1, 30);
    g.addObservation(1, 1, 30);
    g.apply(ctx, like.data(), nullptr);
    EXPECT_EQ(like[1], 1.0) << "position 0 lies outside the window";
    EXPECT_LT(like[4], 0.01);
    // Pairs only: filed, then the duplex step sees n empty lists.
    ReadGroupObservations p;
    p.reset(0, 2);
    p.positions = {100, 101};
    p.addPair(0, 0, 30, 0, 30);
    LocusAlleleCount t = target(100, 102);
    t.duplex.strandSplit = 1;
    RepAwareErrorModel base;
    p.apply(base, nullptr, &t);
    EXPECT_EQ(t.find(0, 100)->base.depth, 1);
    EXPECT_EQ(t.duplex.vbqBase.size(), 2u);

    // The two strands of a duplex family, each with three agreeing members at 101 (in the container), 102 (past
    // its end: another window's) and a position of no reference: compared at 101 only, so that a family seen by
    // two windows is compared once at each position.
    LocusAlleleCount d = target(100, 102);
    d.duplex.strandSplit = 1;
    for (int strand = 0; strand < 2; ++strand) {
        ReadGroupObservations s;
        s.reset(0, 3);
        s.positions = {101, 102, UINT32_MAX};
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k) s.addObservation(c, strand == 1 && c == 1 ? 2 : 1, 30);
        s.apply(base, nullptr, &d);
    }
    EXPECT_EQ(d.duplex.counters[DuplexCount::BASE_NOBS], 1);
    EXPECT_EQ(d.duplex.counters[DuplexCount::BASE_NSUB], 0) << "the strands differ at 102 only";
    EXPECT_EQ(d.duplex.grpCnt()[0], 2);
    EXPECT_TRUE(d.duplex.vbqBase.empty());
}

// Runs (a position's agreeing observations kept as one with its count, pairs folded) give the likelihoods of the
// lists, bit for bit, for both branch-tree models; an object used in run mode serves a later list group clean.
TEST(ModelTraining, GroupObservationRunsGiveTheListsLikelihoods) {
    const double baseMu[2] = {1e-3, 2e-4}, indelMu[6] = {2e-3, 1e-3, 0.1, 4e-3, 3e-3, 0.1};
    PCRAsBranchTreeBaseErrorModel base;
    base.setMuFactors(0, baseMu, 2);
    PCRAsBranchTreeIndelErrorModel indel;
    indel.setMuFactors(10, indelMu, 6);
    struct Add {
        int pos;
        bool pair;
        int v1, q1, v2, q2;
    };
    const std::vector<Add> baseAdds = {
        {0, false, 1, 30, 0, 0}, {0, false, 1, 30, 0, 0},                            // outside the window
        {1, false, 1, 30, 0, 0}, {1, false, 1, 30, 0, 0}, {1, false, 1, 30, 0, 0},  // one run
        {2, false, 1, 30, 0, 0}, {2, false, 1, 30, 0, 0}, {2, false, 2, 30, 0, 0}, {2, false, 1, 20, 0, 0},
        {3, true, 1, 30, 1, 30}, {3, false, 1, 30, 0, 0}, {3, true, 1, 30, 2, 20},  // pairs and a single
        {4, false, 3, 1, 0, 0},  {4, false, 3, 1, 0, 0},  {4, false, 3, 1, 0, 0},   // below quality 2
        {5, true, 2, 25, 0, 35}};
    const std::vector<Add> indelAdds = {
        {1, false, 0, 0, 0, 0}, {1, false, 0, 0, 0, 0}, {1, false, 0, 0, 0, 0},
        {2, false, 0, 0, 0, 0}, {2, false, 0, 0, 0, 0}, {2, false, -1, 0, 0, 0},
        {3, true, 0, 0, 0, 0},  {3, true, -2, 0, 0, 0}, {3, false, 0, 0, 0, 0},
        {4, false, 15, 0, 0, 0}, {5, true, 1, 0, 0, 0}};  // a pair that disagrees gives nothing
    auto fill = [](ReadGroupObservations& g, const std::vector<Add>& adds) {
        for (const Add& a : adds) {
            if (a.pair)
                g.addPair(a.pos, a.v1, a.q1, a.v2, a.q2);
            else
                g.addObservation(a.pos, a.v1, a.q1);
        }
    };
    for (int kind = 0; kind < 2; ++kind) {
        const ErrorModel& m = kind == 0 ? (const ErrorModel&)base : (const ErrorModel&)indel;
        const std::vector<Add>& adds = kind == 0 ? baseAdds : indelAdds;
        RepAwareErrorModel ctx;
        ctx.baseModel = &m;
        ctx.dim = m.dim;
        ctx.initContext(1, 6, nullptr);
        const size_t cells = (size_t)6 * (size_t)m.dim;
        ReadGroupObservations lists, runs;
        lists.reset(0, 6);
        fill(lists, adds);
        std::vector<double> want(cells, 1.0), got(cells, 1.0), again(cells, 1.0);
        lists.apply(ctx, want.data(), nullptr);
        runs.reset(0, 6, &ctx);
        ASSERT_TRUE(runs.runMode) << kind;
        fill(runs, adds);
        runs.apply(ctx, got.data(), nullptr);
        EXPECT_EQ(got, want) << kind;
        runs.reset(0, 6);
        EXPECT_FALSE(runs.runMode);
        fill(runs, adds);
        runs.apply(ctx, again.data(), nullptr);
        EXPECT_EQ(again, want) << kind << ": lists after runs";
    }
    // Models that do not fold, and repeat models, keep the lists.
    SimpleBaseErrorModelWithLookupTable plain;
    plain.init(true, 0.01);
    RepAwareErrorModel ctx;
    ctx.baseModel = &plain;
    ctx.initContext(0, 2, nullptr);
    ReadGroupObservations g;
    g.reset(0, 2, &ctx);
    EXPECT_FALSE(g.runMode);
    ctx.baseModel = &base;
    ctx.rep_em[{1, 2}] = &base;
    g.reset(0, 2, &ctx);
    EXPECT_FALSE(g.runMode);
}

// Observations added k at a time leave the runs and the lists as k single adds do: the same likelihoods bit for
// bit, and lists of the same length.
TEST(ModelTraining, RepeatedObservationsAddedAtOnce) {
    const double baseMu[2] = {1e-3, 2e-4}, indelMu[6] = {2e-3, 1e-3, 0.1, 4e-3, 3e-3, 0.1};
    PCRAsBranchTreeBaseErrorModel base;
    base.setMuFactors(0, baseMu, 2);
    PCRAsBranchTreeIndelErrorModel indel;
    indel.setMuFactors(10, indelMu, 6);
    struct Add {
        int pos, k;
        bool pair;
        int v1, q1, v2, q2;
    };
    // A run started k at a time, one grown by k, one listed by a later k, and one listed before it.
    const std::vector<Add> adds = {{0, 3, false, 1, 30, 0, 0}, {1, 1, false, 1, 30, 0, 0}, {1, 4, false, 1, 30, 0, 0},
                                   {2, 2, false, 1, 30, 0, 0}, {2, 3, false, 2, 20, 0, 0}, {3, 1, true, 1, 30, 2, 20},
                                   {3, 1, false, 0, 30, 0, 0}, {3, 5, true, 1, 30, 1, 30}, {4, 2, true, 0, 0, 1, 0}};
    for (int kind = 0; kind < 2; ++kind) {
        const ErrorModel& m = kind == 0 ? (const ErrorModel&)base : (const ErrorModel&)indel;
        RepAwareErrorModel ctx;
        ctx.baseModel = &m;
        ctx.dim = m.dim;
        ctx.initContext(0, 5, nullptr);
        for (bool runs : {true, false}) {
            ReadGroupObservations one, many;
            one.reset(0, 5, runs ? &ctx : nullptr);
            many.reset(0, 5, runs ? &ctx : nullptr);
            ASSERT_EQ(one.runMode, runs);
            for (const Add& a : adds) {
                for (int j = 0; j < a.k; ++j)
                    if (a.pair)
                        one.addPair(a.pos, a.v1, a.q1, a.v2, a.q2);
                    else
                        one.addObservation(a.pos, a.v1, a.q1);
                if (a.pair)
                    many.addPairs(a.pos, a.v1, a.q1, a.v2, a.q2, a.k);
                else
                    many.addObservations(a.pos, a.v1, a.q1, a.k);
            }
            const size_t cells = (size_t)5 * (size_t)m.dim;
            std::vector<double> want(cells, 1.0), got(cells, 1.0);
            one.apply(ctx, want.data(), nullptr);
            many.apply(ctx, got.data(), nullptr);
            EXPECT_EQ(got, want) << kind << runs;
            for (int i = 0; i < 5; ++i) {
                if (runs) EXPECT_EQ(many.runs[(size_t)i].count, one.runs[(size_t)i].count) << kind << i;
                if (one.haveSingles) EXPECT_EQ(many.singles[(size_t)i].size(), one.singles[(size_t)i].size()) << i;
                if (one.havePairs) EXPECT_EQ(many.pairs[(size_t)i].size(), one.pairs[(size_t)i].size()) << i;
            }
        }
    }
}

// Reads (or overlapping mate pairs) of one alignment in a row give the indel rows and counts that the same reads
// give apart: the order of a family's reads changes nothing under the branch-tree model, which counts lengths.
// Positions marked as repeats hold the row and counts of the one before, and marking changes no row. Rows the
// collector sets itself (from any start) are those of rows started from ones, but at the marked positions.
TEST(ModelTraining, IndelObservationsOfRepeatedAlignments) {
    const double indelMu[6] = {2e-3, 1e-3, 0.1, 4e-3, 3e-3, 0.1};
    PCRAsBranchTreeIndelErrorModel indel;
    indel.setMuFactors(10, indelMu, 6);
    const int D = indel.dim;
    struct Read_ {
        const char* name;
        uint16_t flag;
        int pos;
        const char* cigar;
        const char* seq;
    };
    const Read_ a1{"a", 0x41, 100, "12M", "AAAAAAAAAAAA"}, a2{"a", 0x81, 104, "12M", "AAAAAAAAAAAA"},
        b1{"b", 0x41, 100, "2S10M", "AAAAAAAAAAAA"}, b2{"b", 0x81, 104, "5M2D7M", "AAAAAAAAAAAA"},
        c1{"c", 0x41, 101, "4M1I6M", "AAAAAAAAAAA"};
    struct Case {
        const char* what;
        std::vector<std::vector<Read_>> grouped, apart;
    };
    const Case cases[] = {
        {"single reads", {{a1}, {a1}, {a1}, {b1}, {b1}, {c1}}, {{a1}, {b1}, {a1}, {c1}, {a1}, {b1}}},
        {"mate pairs",
         {{a1, a2}, {a1, a2}, {a1, a2}, {b1, b2}, {b1, b2}},
         {{b1, b2}, {a1, a2}, {b1, b2}, {a1, a2}, {a1, a2}}},
        {"pairs that share one mate",
         {{a1, a2}, {a1, a2}, {a1, b2}, {a1, b2}},
         {{a1, b2}, {a1, a2}, {a1, b2}, {a1, a2}}},
    };
    for (const Case& k : cases) {
        auto run = [&](const std::vector<std::vector<Read_>>& units, std::vector<int32_t>& counts,
                       std::vector<uint8_t>* repeats = nullptr, bool setsRows = false) {
            Family f;
            int serial = 0;
            for (const auto& unit : units) {
                const std::string name = std::string(unit[0].name) + std::to_string(serial++);
                // Mates share their pair's name; single reads each have their own.
                for (const Read_& r : unit)
                    f.add(unit.size() == 2 ? name.c_str() : (name + r.cigar).c_str(), r.flag, r.pos, r.cigar, r.seq);
            }
            UMIErrorModel::DatumWithReads d(&settings, f.reads);
            d.prepare();
            RepAwareErrorModel ctx;
            ctx.baseModel = &indel;
            ctx.dim = D;
            ctx.initContext(0, d.consLen, nullptr);
            std::vector<double> out((size_t)(d.consLen + 1) * (size_t)D, setsRows ? -3.0 : 1.0);
            counts.assign(out.size(), 0);
            if (repeats) repeats->assign((size_t)d.consLen, 7);
            collectIndelObservations(ctx, f.reads, nullptr, d.clips, d.start, d.end, d.consLen, d.states, d.cigar,
                                     out.data(), counts.data(), nullptr, false, repeats ? repeats->data() : nullptr,
                                     setsRows);
            return out;
        };
        std::vector<int32_t> groupedCounts, apartCounts, markedCounts;
        const std::vector<double> grouped = run(k.grouped, groupedCounts), apart = run(k.apart, apartCounts);
        EXPECT_EQ(grouped, apart) << k.what;
        EXPECT_EQ(groupedCounts, apartCounts) << k.what;
        std::vector<uint8_t> repeats;
        const std::vector<double> marked = run(k.apart, markedCounts, &repeats);
        EXPECT_EQ(marked, apart) << k.what;
        EXPECT_EQ(markedCounts, apartCounts) << k.what;
        ASSERT_FALSE(repeats.empty()) << k.what;
        EXPECT_EQ(repeats[0], 0) << k.what;
        size_t nMarked = 0, nUnmarkedEqual = 0;
        for (size_t c = 1; c < repeats.size(); ++c) {
            ASSERT_LE(repeats[c], 1) << k.what << " " << c;
            const auto row = marked.begin() + (ptrdiff_t)((c + 1) * (size_t)D);
            const auto crow = markedCounts.begin() + (ptrdiff_t)((c + 1) * (size_t)D);
            const bool same = std::equal(row, row + D, row - D) && std::equal(crow, crow + D, crow - D);
            if (repeats[c]) {
                ++nMarked;
                EXPECT_TRUE(same) << k.what << " position " << c;
            } else if (same) {
                ++nUnmarkedEqual;
            }
        }
        EXPECT_GE(nMarked, repeats.size() / 3) << k.what;
        EXPECT_LT(nUnmarkedEqual, 4u) << k.what;
        std::vector<int32_t> setCounts;
        EXPECT_EQ(run(k.apart, setCounts, nullptr, true), apart) << k.what;
        EXPECT_EQ(setCounts, apartCounts) << k.what;
        std::vector<uint8_t> setRepeats;
        const std::vector<double> set = run(k.apart, setCounts, &setRepeats, true);
        EXPECT_EQ(setRepeats, repeats) << k.what;
        EXPECT_EQ(setCounts, apartCounts) << k.what;
        for (size_t c = 0; c < setRepeats.size(); ++c) {
            const auto row = set.begin() + (ptrdiff_t)((c + 1) * (size_t)D);
            const auto want = apart.begin() + (ptrdiff_t)((c + 1) * (size_t)D);
            if (!setRepeats[c]) EXPECT_TRUE(std::equal(row, row + D, want)) << k.what << " position " << c;
        }
        int64_t total = 0;
        for (int32_t v : groupedCounts) total += v;
        EXPECT_GT(total, 0) << k.what;
    }
}

// n reads of len M (at most 10) from pos with qualities q1 (first half) and q2.
void deepReads(Family& f, int n, int pos, int q1, int q2, int len = 10) {
    const std::string cigar = std::to_string(len) + "M", seq = std::string("ACGTACGTAC").substr(0, (size_t)len);
    for (int i = 0; i < n; ++i) {
        BAMRead* r = f.add("d", 0, pos, cigar.c_str(), seq.c_str());
        uint8_t* q = bam_get_qual(&r->bam);
        for (int k = 0; k < len; ++k) q[k] = (uint8_t)(k < len / 2 ? q1 : q2);
    }
}

struct Header {
    ReadFileHeader h;
    Header() {
        h.contigs = {Contig("chr1", 0, 100000), Contig("chr2", 0, 5000)};
        h.contigMap = {{"chr1", 0}, {"chr2", 1}};
    }
};

TEST(ModelTraining, DeepLociAndQualityCutoff) {
    Header header;
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> blocks;  // (start, length): each 600 deep reads
        int q1, q2, modelMin;
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        int minQual;
    };
    const Case cases[] = {
        {"one run, 90% quantile", {{100, 10}}, 40, 30, 0, {{100, 110}}, 30},
        {"all quality 20", {{100, 10}}, 20, 20, 0, {{100, 110}}, 25},
        {"set minimum", {{100, 10}}, 40, 30, 5, {{100, 110}}, 5},
        {"clipped to the window", {{95, 10}}, 40, 40, 0, {{100, 105}}, 40},
        {"two runs with a gap", {{100, 10}, {111, 10}}, 40, 40, 0, {{100, 110}, {111, 121}}, 40},
        {"run of 9 is dropped", {{100, 10}, {150, 9}}, 40, 40, 0, {{100, 110}}, 40},
        {"length judged before clipping", {{100, 10}, {191, 10}}, 40, 40, 0, {{100, 110}, {191, 200}}, 40},
    };
    for (const Case& k : cases) {
        UmiContext u(&header.h);
        u.modelMinBaseQual = k.modelMin;
        Family f;
        for (const auto& b : k.blocks) deepReads(f, 600, b.first, k.q1, k.q2, b.second);
        std::unique_ptr<LocusAlleleCount> c(u.collectLocusDepth(100, 200, f.reads, nullptr));
        ASSERT_TRUE(c) << k.what;
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        for (const auto& kv : c->intervals) runs.push_back({kv.first.start, kv.first.end});
        EXPECT_EQ(runs, k.runs) << k.what;
        EXPECT_EQ(u.param.model.err_model_train_min_base_qual, k.minQual) << k.what;
        const int first = k.blocks[0].first;
        EXPECT_EQ(c->find(0, 101)->base.refIndex, kBaseCode[(uint8_t)"ACGTACGTAC"[101 - first]]) << k.what;
        EXPECT_EQ(c->find(0, 101)->base.hist.size(), 43u);
        EXPECT_EQ(c->find(0, 101)->indel.refIndex, -1) << "indel model off";
    }
    UmiContext u(&header.h);
    Family few;
    deepReads(few, 599, 100, 40, 40);
    const int before = u.param.model.err_model_train_min_base_qual;
    EXPECT_EQ(u.collectLocusDepth(100, 200, few.reads, nullptr), nullptr);
    EXPECT_EQ(u.param.model.err_model_train_min_base_qual, before);
}

TEST(ModelTraining, DeepLociSameOnAnyPool) {
    // Over 20000 reads: the depth is counted by pool tasks; deep runs, major bases and the quality cutoff must
    // be those of one thread.
    Header header;
    Family f;
    deepReads(f, 14000, 100, 40, 30);
    deepReads(f, 9000, 130, 20, 35);
    for (int i = 0; i < 16000; ++i) {
        BAMRead* r = f.add("g", 0, 103, "10M", "GGGGTTTTGG");
        uint8_t* q = bam_get_qual(&r->bam);
        for (int k = 0; k < 10; ++k) q[k] = (uint8_t)(10 + (i + k) % 31);
    }
    auto collect = [&](thread_coop* pool, int& minQual) {
        UmiContext u(&header.h);
        std::unique_ptr<LocusAlleleCount> c(u.collectLocusDepth(100, 200, f.reads, pool));
        minQual = u.param.model.err_model_train_min_base_qual;
        std::string text;
        if (!c) return text;
        for (const auto& kv : c->intervals) {
            text += std::to_string(kv.first.start) + "-" + std::to_string(kv.first.end) + ":";
            for (const AlleleCount& a : kv.second) text += std::to_string(a.base.refIndex);
            text += " ";
        }
        return text;
    };
    int inlineQual = 0;
    const std::string inline1 = collect(nullptr, inlineQual);
    EXPECT_EQ(inline1, "100-113:0122222333322 130-140:0123012301 ");
    for (int threads : {1, 3}) {
        thread_coop pool;
        pool.start(threads);
        int q = 0;
        EXPECT_EQ(collect(&pool, q), inline1) << threads << " threads";
        EXPECT_EQ(q, inlineQual) << threads << " threads";
        pool.stop();
    }
}

TEST(ModelTraining, DuplexModels) {
    UMIParam p;
    p.model.err_model_mode = 3;
    int64_t c[21] = {};
    UMIBaseErrorModel* b = nullptr;
    UMIIndelErrorModel* d = nullptr;
    p.buildDuplexModels(c, &b, &d, nullptr, nullptr);
    EXPECT_FALSE(b || d) << "no observations";
    c[0] = 1000;
    c[1] = 10;
    p.buildDuplexModels(c, &b, &d, nullptr, nullptr);
    ASSERT_TRUE(b);
    EXPECT_FALSE(d) << "no indel observations";
    auto* simple = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(b->getErrorModel(7, 1));
    ASSERT_TRUE(simple);
    EXPECT_DOUBLE_EQ(simple->errorRate, 0.005);
    delete b;
    // Correction by the family-size table (its last element for sizes past its end) down to the floor.
    c[2] = 100;
    c[5 + 3] = 1000;  // families of 5
    const std::vector<double> table = {0, 0, 0.001, 0.002, 0.004};
    p.buildDuplexModels(c, &b, &d, &table, &table);
    simple = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(b->getErrorModel(2, 0));
    EXPECT_DOUBLE_EQ(simple->errorRate, 1e-9);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->getErrorModel(2, 0)->dim, 22);
    delete b;
    delete d;
    p.model.err_model_mode = 1;
    p.buildDuplexModels(c, &b, &d, nullptr, nullptr);
    EXPECT_TRUE(b && !d);
    delete b;
}

int filesIn(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

TEST(ModelTraining, HeaderItemsRoundTrip) {
    testsupport::TempDir dir;
    Header header;
    UmiContext u(&header.h);
    u.tempDir = dir.path();
    u.param.model.err_model_mode = 3;
    u.alleleCounts = new LocusAlleleCount(target(100, 101));
    VCFHeader h;
    u.trainModels(h);
    // Without training data the fits install their fallback models: items 1 and 2.
    size_t cursor = 0;
    ASSERT_TRUE(h.findKeyValue("consensus_mod_1", cursor));
    cursor = 0;
    ASSERT_TRUE(h.findKeyValue("consensus_mod_2", cursor));
    cursor = 0;
    EXPECT_FALSE(h.findKeyValue("consensus_mod_3", cursor));
    EXPECT_TRUE(headerHasConsensusModel(h));
    EXPECT_EQ(filesIn(u.tempDir), 0) << "temporary files removed";

    UmiContext loader(&header.h);
    loader.tempDir = u.tempDir;
    loader.loadModelsFromHeader(h);
    ASSERT_TRUE(loader.baseModel && loader.indelModel);
    EXPECT_EQ(loader.baseModel->name, "UMIBaseErrorModelByBigData");
    EXPECT_EQ(filesIn(u.tempDir), 0);

    // Damaged items fail in the loader; an indel model as item 1 gives no base model.
    cursor = 0;
    const std::string good = h.findKeyValue("consensus_mod_1", cursor);
    const std::string bytes = base64Decode(good);
    struct Bad {
        const char* what;
        std::string value;
    };
    const Bad bad[] = {{"bad base64", "@@@@"}, {"cut off", base64Encode(bytes.data(), bytes.size() - 3, true)}};
    for (const Bad& k : bad) {
        VCFHeader b;
        b.addKeyValue("consensus_mod_1", k.value.c_str());
        UmiContext l(&header.h);
        l.tempDir = u.tempDir;
        EXPECT_NE(testsupport::errorOf([&] { l.loadModelsFromHeader(b); }).find("Failed to load model file"),
                  std::string::npos)
            << k.what;
    }
    EXPECT_EQ(filesIn(u.tempDir), 0);
    cursor = 0;
    VCFHeader swapped;
    swapped.addKeyValue("consensus_mod_1", h.findKeyValue("consensus_mod_2", cursor));
    UmiContext l(&header.h);
    l.tempDir = u.tempDir;
    l.loadModelsFromHeader(swapped);
    EXPECT_FALSE(l.baseModel);
    VCFHeader onlyIndel;
    cursor = 0;
    onlyIndel.addKeyValue("consensus_mod_2", h.findKeyValue("consensus_mod_2", cursor));
    EXPECT_FALSE(headerHasConsensusModel(onlyIndel));

    // Indel mode 2 alone: no base model, so item 2 is not eligible and nothing is written.
    UmiContext m(&header.h);
    m.tempDir = u.tempDir;
    m.param.model.err_model_mode = 2;
    m.alleleCounts = new LocusAlleleCount(target(100, 101));
    VCFHeader none;
    m.trainModels(none);
    cursor = 0;
    EXPECT_FALSE(none.findKeyValue("consensus_mod_2", cursor));
}

std::string dumpText(const LocusAlleleCount& c) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    c.dump(f);
    fprintf(f, "duplex");
    for (int64_t v : c.duplex.counters) fprintf(f, " %ld", (long)v);
    fclose(f);
    std::string s(text, size);
    free(text);
    return s;
}

TEST(ModelTraining, WindowLeavesOutFarMatesOnly) {
    // A deep window of near mates in three clusters and of reads without mates, with reads whose mates lie far
    // off among them: with a least base quality set those are left out before pairing, so the counts are the
    // same as for the window without them.
    Header header;
    Family f;
    std::vector<Read*> far;
    for (int i = 0; i < 900; ++i) {
        std::string seq = "ACGTACGTACGTACGTACGT";
        if (i % 6 == 0) seq[(size_t)(i % 20)] = 'T';
        const std::string name = "n" + std::to_string(i);
        const int shift = i % 3;
        f.add(name.c_str(), 0x61, 100 + shift, "20M", seq.c_str(), 30 + i % 10);
        if (i % 9 == 4) {
            BAMRead* r = f.add(("f" + name).c_str(), 0x61, 100, "20M", seq.c_str(), 30);
            r->isize = 1000;
            far.push_back(r);
        }
        if (i % 5 == 0) f.add(("u" + name).c_str(), 0x0, 101, "20M", seq.c_str(), 25);
        f.add(name.c_str(), 0x91, 104 + shift, "20M", seq.c_str() + 0, 30);
    }
    auto collect = [&](const std::vector<Read*>& reads) {
        UmiContext u(&header.h);
        u.modelMinBaseQual = 20;
        LocusAlleleCount counts;
        u.alleleCounts = &counts;
        std::list<Read*> list(reads.begin(), reads.end());
        list.sort([](const Read* a, const Read* b) { return a->pos < b->pos; });
        UmiTrainingReads picked;
        pickUmiTrainingReads(0, 1000, list, 0, DedupOptions(), nullptr, picked);
        collectUmiTrainingData(nullptr, picked, {}, DedupOptions(), u);
        u.alleleCounts = nullptr;
        return dumpText(counts);
    };
    std::vector<Read*> without;
    for (Read* r : f.reads)
        if (std::find(far.begin(), far.end(), r) == far.end()) without.push_back(r);
    const std::string all = collect(f.reads);
    EXPECT_NE(all.find("N8"), std::string::npos);
    EXPECT_EQ(all, collect(without));
}

TEST(ModelTraining, PickFromFactsMatchesPickFromReads) {
    // The pick takes the reference skips and insert sizes from the facts when they are given: the same reads,
    // 5' ends and traits as when it reads them from the reads, at the insert-size bound, with skips anywhere in
    // the CIGAR, for masked, unpaired and reverse reads.
    struct Case {
        uint16_t flag;
        int pos;
        const char* cigar;
        int isize;
    };
    const Case cases[] = {
        {0x61, 100, "20M", 599},        {0x61, 100, "20M", 600},      {0x91, 104, "20M", -599},
        {0x91, 104, "20M", -600},       {0x61, 101, "10M5N10M", 300}, {0x61, 102, "3S17M", 0},
        {0x91, 103, "2S8M4N10M3S", -300}, {0x0, 105, "20M", 0},        {0x10, 106, "18M2N2M", 0},
        {0x461, 107, "20M", 300},       {0x61, 108, "20M2N", 300},
    };
    Family f;
    const std::string seq = "ACGTACGTACGTACGTACGTACG";
    for (const Case& c : cases) {
        int bases = 0;
        for (const char* p = c.cigar; *p;) {
            char* next = nullptr;
            const long n = strtol(p, &next, 10);
            if (*next == 'M' || *next == 'S') bases += (int)n;
            p = next + 1;
        }
        BAMRead* r = f.add(("r" + std::to_string(c.pos)).c_str(), c.flag, c.pos, c.cigar,
                           seq.substr(0, (size_t)bases).c_str());
        r->isize = c.isize;
    }
    std::list<Read*> list(f.reads.begin(), f.reads.end());
    const DedupOptions opt;
    std::vector<ReadFacts> facts;
    appendReadFacts(scoreFactsSetup(opt), list.begin(), list.end(), facts);
    UmiTrainingReads fromReads, fromFacts;
    pickUmiTrainingReads(0, 1000, list, 0x400, opt, nullptr, fromReads);
    pickUmiTrainingReads(0, 1000, list, 0x400, opt, &facts, fromFacts);
    EXPECT_EQ(fromReads.work.size(), 6u);
    EXPECT_EQ(fromFacts.work, fromReads.work);
    EXPECT_EQ(fromFacts.pos5, fromReads.pos5);
    EXPECT_EQ(fromFacts.traits, fromReads.traits);
}

TEST(ModelTraining, DeepWindowPickOnThePoolMatchesItsOwnThread) {
    // A deep window's facts (past the size that goes to the pool) picked, and appended to a held window's pick from
    // a start on, by runs on the pool: the same reads, 5' ends and traits, in the same order, as on the window's own
    // thread, with masked reads, reference skips, unpaired reads and mates near and far among them.
    Family f;
    const std::string seq = "ACGTACGTACGTACGTACGT";
    const char* cigars[] = {"20M", "2S18M", "10M5N10M", "18M2S"};
    for (int i = 0; i < 70000; ++i) {
        const uint16_t flag = i % 7 == 0 ? 0x10 : i % 11 == 0 ? 0x461 : i % 2 ? 0x91 : 0x61;
        BAMRead* r = f.add(("r" + std::to_string(i)).c_str(), flag, 100 + i / 8, cigars[i % 4], seq.c_str());
        r->isize = i % 5 == 0 ? 1000 : 300;
    }
    std::list<Read*> list(f.reads.begin(), f.reads.end());
    const DedupOptions opt;
    std::vector<ReadFacts> facts;
    appendReadFacts(scoreFactsSetup(opt), list.begin(), list.end(), facts);
    thread_coop pool;
    pool.start(3);
    auto same = [](const UmiTrainingReads& a, const UmiTrainingReads& b) {
        return a.work == b.work && a.pos5 == b.pos5 && a.traits == b.traits;
    };
    UmiTrainingReads alone, onPool;
    pickUmiTrainingReads(0, 10000, list, 0x400, opt, &facts, alone);
    pickUmiTrainingReads(0, 10000, list, 0x400, opt, &facts, onPool, &pool);
    EXPECT_GT(alone.work.size(), 40000u);
    EXPECT_TRUE(same(onPool, alone));
    // The held window's pick stays in front; the reads before the start are passed over.
    UmiTrainingReads heldAlone = alone, heldOnPool = alone;
    appendUmiTrainingReads(list, 100 + 30000 / 8, 0x400, opt, &facts, heldAlone);
    appendUmiTrainingReads(list, 100 + 30000 / 8, 0x400, opt, &facts, heldOnPool, &pool);
    EXPECT_GT(heldAlone.work.size(), alone.work.size() + 20000);
    EXPECT_TRUE(same(heldOnPool, heldAlone));
    pool.stop();
}

TEST(ModelTraining, ModelDataSameOnAnyPool) {
    // 30 single-read families of 100 reads (3000 reads: pool tasks) with scattered disagreeing bases; the counts
    // must not depend on how the families are cut into tasks.
    Header header;
    Family f;
    SingleReadClusterArray singles;
    for (int j = 0; j < 30; ++j) {
        SingleReadCluster c;
        for (int i = 0; i < 100; ++i) {
            std::string seq = "ACGTACGTACGTACGTACGT";
            if ((i + j) % 5 == 0) seq[(size_t)((i * 7 + j) % 20)] = 'T';
            const std::string name = "f" + std::to_string(j) + "." + std::to_string(i);
            c.reads.push_back(f.add(name.c_str(), 0, 100, "20M", seq.c_str(), 20 + (i % 20)));
        }
        singles.push_back(c);
    }
    SingleReadClusterArray small(singles.begin(), singles.begin() + 1);
    auto collect = [&](const SingleReadClusterArray& clusters, thread_coop* pool) {
        UmiContext u(&header.h);
        u.param.model.err_model_train_min_base_qual = 25;
        LocusAlleleCount counts = target(100, 120);
        u.alleleCounts = &counts;
        u.collectModelData(PairedReadClusterArray(), clusters, pool);
        u.alleleCounts = nullptr;
        return dumpText(counts);
    };
    const std::string inline1 = collect(singles, nullptr);
    EXPECT_NE(inline1.find("N8"), std::string::npos);
    for (int threads : {1, 3}) {
        thread_coop pool;
        pool.start(threads);
        EXPECT_EQ(collect(singles, &pool), inline1) << threads << " threads";
        EXPECT_EQ(collect(small, &pool), collect(small, nullptr));
        pool.stop();
    }
    // Paired families make a datum of each mate list that holds two reads or more with its first read mapped:
    // the first family has one usable list, another none, so the tasks' cuts fall inside families too; the
    // datums are more than one run of those made at once.
    PairedReadClusterArray pairs;
    for (int j = 0; j < 40; ++j) {
        PairedReadCluster c;
        for (int i = 0; i < 60; ++i) {
            std::string seq = "ACGTACGTACGTACGTACGT";
            if ((i + 2 * j) % 7 == 0) seq[(size_t)((i * 3 + j) % 20)] = 'G';
            const std::string name = "p" + std::to_string(j) + "." + std::to_string(i);
            const uint16_t unmapped = j == 5 && i == 0 ? 0x4 : 0;
            BAMRead* one = f.add(name.c_str(), 0x41 | unmapped, 100, "20M", seq.c_str(), 20 + (i % 20));
            BAMRead* two = j == 0 && i > 0 ? nullptr : f.add(name.c_str(), 0x91, 101, "19M", seq.c_str() + 1, 30);
            c.pairs.emplace_back(j == 7 && i == 3 ? nullptr : one, two);
        }
        pairs.push_back(c);
    }
    auto collectPairs = [&](thread_coop* pool) {
        UmiContext u(&header.h);
        u.param.model.err_model_train_min_base_qual = 25;
        LocusAlleleCount counts = target(100, 120);
        u.alleleCounts = &counts;
        u.collectModelData(pairs, SingleReadClusterArray(), pool);
        u.alleleCounts = nullptr;
        return dumpText(counts);
    };
    const std::string pairsInline = collectPairs(nullptr);
    EXPECT_NE(pairsInline, dumpText(target(100, 120)));
    for (int threads : {1, 3, 8}) {
        thread_coop pool;
        pool.start(threads);
        EXPECT_EQ(collectPairs(&pool), pairsInline) << threads << " threads";
        pool.stop();
    }
    // The big-data kinds collect one prepared family; the plain kinds add nothing.
    UMIErrorModel::DatumWithReads d(&settings, std::vector<Read*>(singles[0].reads.begin(), singles[0].reads.end()));
    d.prepare();
    ErrorModelParam p;
    p.err_model_train_min_base_qual = 25;
    UMIBaseErrorModelByBigData big(p);
    UMIBaseErrorModel plain(p);
    std::unique_ptr<RepAwareErrorModel> ctx(big.makeContextModel(nullptr, &d));
    LocusAlleleCount a = target(100, 120), b = target(100, 120);
    big.accumulateLocus(ctx.get(), &d, &a);
    plain.accumulateLocus(ctx.get(), &d, &b);
    EXPECT_EQ(a.find(0, 100)->base.familyCount[7], 1);
    EXPECT_EQ(dumpText(b), dumpText(target(100, 120)));
}

// Training files a family's base observations only at the columns that have a record; the counts must be those of
// the general path (taken here by asking for per-column counts as well), for families cut by the interval edge,
// with deletions, insertions, N and low-quality bases, soft clips, and more than 8 or 256 members.
TEST(ModelTraining, TrainingColumnsMatchGeneralPath) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> reads;  // (CIGAR, bases); position 100, or 96 with "4S"
        int copies;
        bool lowQualities = true;  // every seventh read below the least quality
    };
    const std::vector<Case> cases = {
        {"deletion in most reads", {{"6M2D6M", "ACGTACACGTAC"}, {"6M2D6M", "ACGTACACGTAC"}, {"14M", "ACGTACGGACGTAC"}}, 3},
        {"insertion and N", {{"5M2I5M", "AAAAACCAAAAA"}, {"5M2I5M", "AAAAACCAANAA"}, {"5M1I5M", "AAAANTAAAAA"}}, 4},
        {"soft clips", {{"4S10M", "GGGGACGTACGTAC"}, {"10M2S", "ACGTACGTACTT"}, {"10M", "ACGTTCGTAC"}}, 3},
        {"a read deletion the consensus lacks", {{"3M1D3M", "ACGTAC"}, {"7M", "ACGGTAC"}, {"7M", "ACGGTAC"}}, 2},
        {"300 members", {{"10M", "ACGTACGTAC"}, {"10M", "ACGAACGTAC"}}, 150},
        // At most 8 members: each column's members are counted without a list.
        {"deletion in most of six", {{"6M2D6M", "ACGTACACGTAC"}, {"6M2D6M", "ACGTACACGTAC"}, {"14M", "ACGTACGGACGTAC"}}, 2},
        {"eight with N and low qualities",
         {{"5M2I5M", "AAAAACCAAAAA"}, {"5M2I5M", "AAAAACCAANAA"}, {"5M1I5M", "AAAANTAAAAA"}, {"12M", "AAGAACAAATAA"}},
         2},
        {"two members", {{"10M", "ACGTACGTAC"}, {"10M", "ACGAACGTAC"}}, 1},
        // Past 8 members, the columns that every read fills, and those some read leaves empty.
        {"twelve, every column full", {{"10M", "ACGTACGTAC"}, {"10M", "ACGAACGTAC"}, {"10M", "ACGTACGTTC"}}, 4, false},
        {"eleven, one read shorter", {{"10M", "ACGTACGTAC"}, {"10M", "ACGAACGTAC"}, {"8M", "ACGTACGT"}, {"10M", "TCGTACGTAC"},
                                      {"10M", "ACGTACGAAC"}, {"10M", "ACGTACGTAC"}, {"10M", "ACGTTCGTAC"}, {"10M", "ACGTACGTAC"},
                                      {"10M", "ACCTACGTAC"}, {"10M", "ACGTACGTAC"}, {"10M", "ACGTACGTAG"}}, 1, false},
        {"256 members", {{"10M", "ACGTACGTAC"}, {"10M", "ACGAACGTAC"}}, 128, false},
        // Reads past 16 aligned bases, with N and other bases at scattered offsets.
        {"six long reads",
         {{"40M", "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT"}, {"40M", "ACGNACGTACGTACGTAAGTACGTACGTACGTACNTACGT"},
          {"18M2D21M", "ACGTACGTACGTACGTACTACGTACGTACGTACGTACGT"}},
         2},
        {"twelve long reads, one shorter",
         {{"40M", "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT"}, {"40M", "ACGNACGTACGTACGTAAGTACGTACGTACGTACNTACGT"},
          {"33M", "TCGTACGTACGTACGTACGTACGTACGTACGTA"}},
         4},
    };
    for (const Case& c : cases) {
        Family f;
        int n = 0;
        for (int k = 0; k < c.copies; ++k)
            for (const auto& [cigar, seq] : c.reads) {
                const std::string name = "m" + std::to_string(n);
                const int pos = strncmp(cigar, "4S", 2) == 0 ? 104 : 100;
                f.add(name.c_str(), 0, pos, cigar, seq, c.lowQualities && n % 7 == 3 ? 12 : 20 + n % 15);
                ++n;
            }
        UMIErrorModel::DatumWithReads d(&settings, f.reads);
        d.prepare();
        RepAwareErrorModel ctx;
        ctx.dim = 4;
        ctx.initContext(0, d.consLen, nullptr);
        for (const auto& [from, to] : {std::pair<uint32_t, uint32_t>{100, 120}, {103, 108}, {106, 300}}) {
            LocusAlleleCount general = target(from, to), training = target(from, to);
            std::vector<int32_t> counts(4 * (size_t)d.consLen, 0);
            collectBaseObservations(ctx, 15, f.reads, nullptr, d.clips, d.start, d.end, d.consLen, d.states, d.cigar,
                                    nullptr, counts.data(), &general, true);
            collectBaseObservations(ctx, 15, f.reads, nullptr, d.clips, d.start, d.end, d.consLen, d.states, d.cigar,
                                    nullptr, nullptr, &training, true);
            EXPECT_EQ(dumpText(training), dumpText(general)) << c.what << " over " << from << "-" << to;
            EXPECT_NE(dumpText(training), dumpText(target(from, to))) << c.what;
        }
    }
}

// Model mode under a branch-tree model: each position's likelihoods are its own starting values times its run's
// factors, also where the runs of one base and count repeat over positions that start from different values.
TEST(ModelTraining, RunsMultiplyEachPositionsOwnLikelihoods) {
    Family f;
    for (const char* name : {"a", "b", "c"}) f.add(name, 0, 100, "10M", "AAAAAACAAA", 30);
    PCRAsBranchTreeBaseErrorModel m;
    const double mu[2] = {1e-3, 2e-4};
    m.setMuFactors(0, mu, 2);
    UMIErrorModel::DatumWithReads d(&settings, f.reads);
    d.prepare();
    ASSERT_EQ(d.consLen, 10);
    RepAwareErrorModel ctx;
    ctx.baseModel = &m;
    ctx.dim = 4;
    ctx.initContext(0, d.consLen, nullptr);
    // Positions 0-3 start apart, 4 and 5 as 0 does, 7-9 as 3 does (6 shows C).
    const double starts[4] = {1.0, 0.5, 0.25, 0.5};
    std::vector<double> like(40), want(40);
    for (int c = 0; c < 10; ++c) {
        const int s = c < 4 ? c : c < 6 ? 0 : 3;
        for (int t = 0; t < 4; ++t) like[(size_t)(4 * c + t)] = t == 1 ? starts[s] : 1.0 - 0.1 * s;
    }
    want = like;
    for (int c = 0; c < 10; ++c) m.applyRun({(int8_t)(c == 6 ? 1 : 0), 30}, 3, &want[(size_t)(4 * c)]);
    collectBaseObservations(ctx, 10, f.reads, nullptr, d.clips, d.start, d.end, d.consLen, d.states, d.cigar,
                            like.data(), nullptr, nullptr, false);
    EXPECT_EQ(like, want);
}

TEST(ModelTraining, ReadGroupColumns) {
    // Reads that share one alignment: offset i is position i; the first read's CIGAR places the offsets (soft
    // clips and insertions off the reference).
    Family f;
    f.add("a", 0, 100, "2S3M1I4M", "AAAAAAAAAA", 30);
    f.add("b", 0, 100, "2S3M1I6M", "AAAAAAAAAAAA", 30);  // longer reads give their first 10 bases
    f.add("c", 0, 100, "2S3M1I4M", "AAAACAAAAA", 10);
    SimpleBaseErrorModelWithLookupTable m;
    m.init(false, 0.01);
    RepAwareErrorModel ctx;
    ctx.baseModel = &m;
    ctx.dim = 4;
    ctx.initContext(0, 10, nullptr);
    std::vector<double> like(40, 1.0);
    std::vector<int32_t> counts(40, 0);
    columnBaseLikelihoods(ctx, 20, f.reads, like.data(), counts.data());
    EXPECT_EQ(counts[0], 2) << "quality 10 is below the minimum";
    EXPECT_EQ(counts[4 * 4 + 1], 0);
    const double* row = m.lookupSingle(0, 30);
    for (int s = 0; s < 4; ++s) EXPECT_DOUBLE_EQ(like[(size_t)(4 * 5 + s)], row[s] * row[s]) << s;
    LocusAlleleCount t = target(96, 110);
    accumReadGroupAlleles(ctx, 1, f.reads, nullptr, nullptr, &t);
    struct Want {
        uint32_t pos;
        int depth;
    };
    // Offsets 2-4 at 100-102, offset 5 inserted, offsets 6-9 at 103-106; the clipped offsets are not filed.
    // Depth 3 at 102: the quality-10 C counts with minimum quality 1.
    const Want wants[] = {{98, 0}, {99, 0}, {100, 3}, {102, 3}, {103, 3}, {106, 3}, {107, 0}};
    for (const Want& w : wants) EXPECT_EQ(t.find(0, w.pos)->base.depth, w.depth) << w.pos;
    EXPECT_EQ(t.find(0, 100)->base.familyCount[2], 1);
}

TEST(ModelTraining, DepthLociForSelectedSites) {
    Family f;
    for (int i = 0; i < 3; ++i) f.add("r", 0, 100, "2M1D2M", i < 2 ? "CCGG" : "AAGG");
    LocusDepthCount depth({{0, 100, 105}, {0, 200, 202}}, 3);
    for (const Read* r : f.reads) depth.accum(r);
    LocusAlleleCount t;
    depth.addLoci({true, false, true, false, true, true}, t);
    ASSERT_EQ(t.intervals.size(), 2u);
    struct Want {
        uint32_t pos;
        int base, indel;
        size_t cells;
    };
    const Want wants[] = {{100, 1, 2, 43}, {101, -1, -1, 0}, {102, 0, 1, 43}, {104, 2, 2, 43}, {200, 0, 0, 43},
                          {201, -1, -1, 0}};
    for (const Want& w : wants) {
        const AlleleCount* a = t.find(0, w.pos);
        ASSERT_TRUE(a) << w.pos;
        EXPECT_EQ(a->base.refIndex, w.base) << w.pos;
        EXPECT_EQ(a->indel.refIndex, w.indel) << w.pos;
        EXPECT_EQ(a->base.hist.size(), w.cells) << w.pos;
        EXPECT_EQ(a->indel.hist.size(), w.cells) << w.pos;
    }
}

}  // namespace
