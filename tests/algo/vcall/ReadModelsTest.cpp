// Read models and PCR indel models: what a read hands to the engine, how its row is tidied, parameters.
#include "algo/vcall/ReadModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "support/TestSupport.h"

namespace {

// Records what a read model loads.
class RecordingEngine : public PairHMM::Engine {
public:
    struct Pos {
        int bq, iq, dq, gcp;
    };
    std::vector<Pos> pos;
    // Position 0 starts a new read and clears the old one, so an engine can be used for several
    // reads in turn. pos[i] is position i only as long as a model loads its positions in ascending
    // order from 0.
    void setTransition(int, int p, uint8_t bq, uint8_t iq, uint8_t dq, uint8_t gcp) override {
        if (p == 0) pos.clear();
        pos.push_back({bq, iq, dq, gcp});
    }
    // The tests look only at the loaded qualities, so a constant is enough.
    double computeLikelihood(int, const char*, int, const char*, bool) override { return 0; }
};

// A read of its own bases and qualities, with optional BI/BD strings.
class TestRead : public Read {
public:
    std::string b, bi, bd;
    std::vector<uint8_t> q;
    TestRead(const std::string& bases, int qual, int mq) : b(bases), q(bases.size(), (uint8_t)qual) {
        this->bases = b.data();
        quals = q.data();
        len = (int)b.size();
        mapq = (uint8_t)mq;
        name = "r1";
    }
    // An empty string stands for a read without the tag. The pointer is taken at each call, so a
    // test may assign bi and bd after construction, which it must not do with b or q.
    const char* getBI() const override { return bi.empty() ? nullptr : bi.data(); }
    const char* getBD() const override { return bd.empty() ? nullptr : bd.data(); }
};

// The clip covers the whole read and keeps only a pointer to it, so the read must outlive the
// clip.
ReadClip clipOf(TestRead& r) {
    ReadClip c;
    c.read = &r;
    c.soff = 0;
    c.eoff = r.len;
    c.sloc = 100;
    c.eloc = 100 + r.len;
    return c;
}

}  // namespace

TEST(IndelQualModelTest, NamedModelCapTables) {
    // One row per rate, indexed by the number of repeats from 0 to 20. The smaller the rate, the
    // earlier and deeper the cap falls.
    const std::vector<std::vector<int>> expect = {
        {40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
        {40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 36, 35, 34, 33, 32, 30, 28, 26, 23, 20, 17},
        {40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38, 38, 37, 37, 37, 36, 36, 35, 34, 33, 33}};
    for (int rate = 1; rate <= 3; ++rate) {
        OriginalIndelQualModel m;
        m.init(rate);
        EXPECT_EQ(std::vector<int>(m.capTable.begin(), m.capTable.end()), expect[rate - 1]) << rate;
    }
    OriginalIndelQualModel hostile, conservative;
    hostile.init(1.0);
    conservative.init(3.0);
    uint8_t ins = 45, del = 8;
    // Eleven repeats of a one-base unit use entry 11 of the first row, which is 10. The insertion
    // quality drops from 45 to 10, while the deletion quality of 8 is already lower and stays.
    hostile.capGapQuals("A", 1, 11, &ins, &del);
    EXPECT_EQ(ins, 10);
    EXPECT_EQ(del, 8);  // never raised
    ins = del = 45;
    // A count of 25 lies past the end of the table and takes its last entry, 33.
    conservative.capGapQuals("A", 1, 25, &ins, &del);
    EXPECT_EQ(ins, 33);
    EXPECT_EQ(del, 33);
    EXPECT_THROW(hostile.init(0.0), RuntimeError);
}

TEST(IndelQualModelTest, ModelFile) {
    testsupport::TempDir dir;
    std::string path = dir.file("pcr.txt");
    std::string longTail(3000, 'x');
    testsupport::writeFile(path, "A 1 40 40\n\nA 3 30 35 " + longTail + "\nAC 2 35 35\nG 1 20\n CT 2 25 26\n");
    testing::internal::CaptureStderr();
    IndelQualCalTable t(path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Invalid data format at line 2 of PCR indel model file " + path + "\n" +
                       "Invalid data format at line 5 of PCR indel model file " + path + "\n");
    using P = std::vector<std::pair<uint8_t, uint8_t>>;
    // Entry i holds the caps for i + 1 repeats. The file gives A only at 1 and 3, and the gap at 2
    // is filled from the next higher count, so it gets 30 and 35 as well.
    EXPECT_EQ(t.table.at("A"), (P{{40, 40}, {30, 35}, {30, 35}}));
    EXPECT_EQ(t.table.at(" CT"), (P{{25, 26}, {25, 26}}));  // the leading blank belongs to the context
    EXPECT_EQ(t.table.count("G"), 0u);
    uint8_t ins = 50, del = 50;
    // Seven repeats are more than the file lists for A, so its last entry applies.
    t.capGapQuals("A", 1, 7, &ins, &del);
    EXPECT_EQ(ins, 30);
    EXPECT_EQ(del, 35);
    ins = del = 50;
    t.capGapQuals("ACG", 2, 1, &ins, &del);  // unit "AC"
    EXPECT_EQ(ins, 35);
    ins = del = 50;
    // Neither call may change a quality: C is not in the table, and a count of 0 has no entry.
    t.capGapQuals("C", 1, 3, &ins, &del);
    t.capGapQuals("A", 1, 0, &ins, &del);
    EXPECT_EQ(ins, 50);

    try {
        IndelQualCalTable missing(dir.file("none.txt").c_str());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "PairHMM failed to load PCR indel model file " + dir.file("none.txt") + ": No such file or directory");
    }
    testsupport::writeFile(path, "A 2 40 40\nC 1 30 30\nA 2 30 30\n");
    try {
        IndelQualCalTable bad(path.c_str());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), path + ":3: repeat counts must increase");
    }
}

TEST(ReadModelsTest, RepeatAfterPosition) {
    // The unit is sought from position j + 1 on, and copies that end at j are added to the count.
    // In ACACACAC with j = 1, three AC follow and one precedes, which makes 4.
    struct Row {
        const char* bases;
        int j, unit, count;
    } rows[] = {
        {"GACACACT", 0, 2, 3},   // ACACAC then a different base
        {"GACACAC", 0, 2, 3},    // ... or the read's end
        {"ACACACAC", 1, 2, 4},   // a preceding AC ends at j
        {"TTTTT", 1, 1, 5},      // 3 forward, 2 backward (positions 0 and 1)
        {"GATC", 0, 1, 1},       // no unit repeats: one base, once
        {"GA", 0, 1, 1},
    };
    for (const Row& r : rows) {
        int unit, count;
        findRepeatAfter(r.bases, (int)strlen(r.bases), r.j, unit, count);
        EXPECT_EQ(unit, r.unit) << r.bases;
        EXPECT_EQ(count, r.count) << r.bases;
    }
}

TEST(ReadModelsTest, IndelModelGapOpenByHomopolymerOrTags) {
    IndelModel m(45, 10);
    // The table is indexed by run length, and entry 0 repeats entry 1. From entry 4 on it falls by
    // one per base until it stops at 30.
    EXPECT_EQ(std::vector<int>(m.gapOpenTable.begin(), m.gapOpenTable.end()),
              (std::vector<int>{45, 45, 45, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 30}));
    TestRead r("AAAAAC" + std::string(25, 'G'), 30, 60);
    ReadClip c = clipOf(r);
    RecordingEngine e;
    EXPECT_EQ(m.prepareRead(c, e, false), r.len);
    // Each base of the run gets the value for the full run length, so positions 0 and 4 both have
    // entry 5, which is 43.
    EXPECT_EQ(e.pos[0].iq, 43);  // run of 5
    EXPECT_EQ(e.pos[4].dq, 43);
    EXPECT_EQ(e.pos[5].iq, 45);  // run of 1
    EXPECT_EQ(e.pos[6].iq, 30);  // run of 25 uses entry 19
    EXPECT_EQ(e.pos[6].gcp, 10);
    EXPECT_EQ(e.pos[6].bq, 30);
    // Tag characters carry the quality plus 33: '5' is 53 - 33 = 20. When the tags are present
    // they replace the values from the table.
    r.bi = std::string(r.len, '5');  // quality 20
    r.bd = std::string(r.len, '?');  // quality 30
    m.prepareRead(c, e, false);
    EXPECT_EQ(e.pos[0].iq, 20);
    EXPECT_EQ(e.pos[0].dq, 30);
    // Setting indelGOP also rebuilds the table: entry 4 was 45 - 1 = 44 and is now 40 - 1 = 39.
    EXPECT_TRUE(m.setParams({{"indelGOP", 40}, {"indelGCP", 12}}));
    EXPECT_EQ(m.gapOpenTable[4], 39);
    EXPECT_EQ(m.indelGCP, 12);
}

TEST(ReadModelsTest, HaploModelQualities) {
    HaploModel m;
    TestRead r("ACGTACGTAC", 40, 20);
    // 17 and 18 lie on either side of the default baseQualThresh of 18: the lower one is replaced
    // by 6, the one equal to the threshold is kept.
    r.q[1] = 17;
    r.q[2] = 18;
    r.bi = std::string(r.len, 'N');  // 45
    r.bd = std::string(r.len, '#');  // 2: below the floor of 6
    ReadClip c = clipOf(r);
    RecordingEngine e;
    e.reserve(r.len, 10, m.adjustLength(r.len));
    EXPECT_EQ(m.prepareRead(c, e, false), r.len);
    EXPECT_EQ(e.pos[0].bq, 20);  // capped by the mapping quality
    EXPECT_EQ(e.pos[1].bq, 6);   // below baseQualThresh
    EXPECT_EQ(e.pos[2].bq, 18);
    EXPECT_EQ(e.pos[0].iq, 45);
    EXPECT_EQ(e.pos[0].dq, 6);
    EXPECT_EQ(e.pos[0].gcp, 10);
    // With mapQualCap set to 60 the read's own mapping quality of 20 no longer limits the bases,
    // so position 0 goes back to 40. The insertion quality of 45 is now cut to 30.
    EXPECT_TRUE(m.setParams({{"mapQualCap", 60}, {"insQualCap", 30}}));
    m.prepareRead(c, e, false);
    EXPECT_EQ(e.pos[0].bq, 40);
    EXPECT_EQ(e.pos[0].iq, 30);
    // A PCR model caps every position but the last.
    m.indelQualModel = std::make_unique<OriginalIndelQualModel>();
    static_cast<OriginalIndelQualModel&>(*m.indelQualModel).init(1.0);
    TestRead rep("GACACACACACACACACACACACACT", 40, 60);
    rep.bi = rep.bd = std::string(rep.len, 'N');
    ReadClip rc = clipOf(rep);
    // This read is longer than the first one, so the engine is sized again before it is loaded.
    e.reserve(rep.len, 10, m.adjustLength(rep.len));
    m.prepareRead(rc, e, false);
    EXPECT_EQ(e.pos[0].iq, 10);  // AC x 12 follows
    EXPECT_EQ(e.pos[0].dq, 10);
    EXPECT_EQ(e.pos[rep.len - 1].dq, 45);
}

TEST(ReadModelsTest, FinishRead) {
    HaploModel m;
    TestRead r(std::string(100, 'A'), 30, 60);
    ReadClip c = clipOf(r);
    // maxErrors = min(ceil(2.0), 2.0), threshold -8: a best of -9 is poorly modelled (a NaN, sign clear).
    double row[3] = {-9, -20, -9.5};
    // The last argument is the index of the reference entry, and -1 means there is none. The best
    // value is -9 and the floor is -9 - 4.5 = -13.5, which lifts the -20. Only the first cell
    // becomes NaN, and that marks the whole read.
    m.finishRead(c, row, 3, -1);
    EXPECT_TRUE(std::isnan(row[0]));
    EXPECT_FALSE(std::signbit(row[0]));
    EXPECT_EQ(row[1], -13.5);  // raised to best + log10MismapRate
    // Without the reference at index 2 the best is -7, above the threshold of -8, so the read is
    // kept. The floor is -7 - 4.5 = -11.5; had the reference counted, it would be -7.5.
    double ok[3] = {-7, -20, -3};
    m.finishRead(c, ok, 3, 2);  // the reference entry is left out of the best unless symmetrical
    EXPECT_EQ(ok[0], -7);
    EXPECT_EQ(ok[1], -11.5);
    EXPECT_EQ(ok[2], -3);
    m.setParams({{"filterPoorlyModeledRead", 0}});
    // -50 is far below -8 and survives only because the filter is off. As the only value it is its
    // own best, so the floor doesn't touch it.
    double keep[1] = {-50};
    m.finishRead(c, keep, 1, -1);
    EXPECT_EQ(keep[0], -50);
}

TEST(ReadModelsTest, SetParamsMessages) {
    HaploModel m;
    testing::internal::CaptureStderr();
    // A bad value makes the call return false, but the valid key beside it still takes effect, as
    // the check of delQualCap further down shows.
    EXPECT_FALSE(m.setParams({{"insQualCap", 3.5}, {"delQualCap", 20}}));
    EXPECT_FALSE(m.setParams({{"insQualCap", 300}}));
    EXPECT_FALSE(m.setParams({{"log10MismapRate", -INFINITY}}));
    EXPECT_FALSE(m.setParams({{"useSymmetricalCap", 3e9}}));
    // An unknown key is no error: the call succeeds, and the captured text has no line for it.
    EXPECT_TRUE(m.setParams({{"unknownKey", 1}, {"maxErrorsForRead", 3.25}}));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "PairHMM param insQualCap value 3.500000 is not an integer\n"
              "PairHMM param insQualCap value 300.000000 is out of range\n"
              "PairHMM param log10MismapRate value -inf is out of range\n"
              "PairHMM param useSymmetricalCap value 3000000000.000000 is out of range\n");
    EXPECT_EQ(m.insQualCap, 255);
    EXPECT_EQ(m.delQualCap, 20);  // the other keys are still applied
    EXPECT_EQ(m.maxErrorsForRead, 3.25);

    TumorNormalModel tn(1);
    EXPECT_EQ(tn.normal.mapQualCap, 60);
    // A key without a prefix goes to both the tumor and the normal model.
    EXPECT_TRUE(tn.setParams({{"mapQualCap", 0}}));
    EXPECT_EQ(tn.tumor.mapQualCap, 0);
    EXPECT_EQ(tn.normal.mapQualCap, 0);
    testing::internal::CaptureStderr();
    // The tumor value is refused because it is not an integer. The normal value is valid but is
    // not applied either, so normal stays at 18, unlike the keys of a single HaploModel.
    EXPECT_FALSE(tn.setParams({{"tumor:baseQualThresh", 2.5}, {"normal:baseQualThresh", 10}}));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(tn.normal.baseQualThresh, 18);
    // A prefixed key reaches its own side only, so tumor keeps 18.
    EXPECT_TRUE(tn.setParams({{"normal:baseQualThresh", 10}}));
    EXPECT_EQ(tn.normal.baseQualThresh, 10);
    EXPECT_EQ(tn.tumor.baseQualThresh, 18);
}
