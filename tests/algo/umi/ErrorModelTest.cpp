// UMI error models: the base model's lookup vectors, the indel model's states and rows, propagation, and the
// payloads written by save and read back by load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "algo/umi/BranchTreeModel.h"
#include "algo/umi/ErrorModel.h"
#include "base/Exception.h"
#include "support/TestSupport.h"

namespace {

using namespace UMI_MODEL;

const double* up2() {
    static const double r[2] = {1e-3, 0.2};
    return r;
}
const double* down2() {
    static const double r[2] = {2e-3, 0.3};
    return r;
}

struct MemFile {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    ~MemFile() {
        if (f) fclose(f);
        free(data);
    }
    std::string close() {
        fclose(f);
        f = nullptr;
        return std::string(data, size);
    }
};
FILE* reader(const std::string& bytes) { return fmemopen((void*)bytes.data(), bytes.size(), "rb"); }

TEST(BaseErrorModel, LookupVectorsAtOnePercent) {
    SimpleBaseErrorModelWithLookupTable m;
    m.init(true, 0.01);
    EXPECT_DOUBLE_EQ(m.trans_matrix[0], 0.99);
    EXPECT_DOUBLE_EQ(m.trans_matrix[1], 0.01 / 3);
    const double* v = m.lookupSingle(2, 30);
    EXPECT_NEAR(v[2], 0.99 * 0.999 + 3 * (0.01 / 3) * (0.001 / 3), 1e-12);
    // The true base 0 came to the observed 2 by a copy error or by a sequencing error.
    EXPECT_NEAR(v[0], 0.99 * 0.001 / 3 + 0.01 / 3 * 0.999 + 2 * 0.01 / 3 * 0.001 / 3, 1e-12);
    const double* q0 = m.lookupSingle(1, 0);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(q0[k], (1 - (k == 1 ? 0.99 : 0.01 / 3)) / 3, 1e-12) << k;
    // A pair read of quality 0 adds nothing: the other read's single vector; both 0: all ones.
    const double* p = m.lookupPair(3, 0, 2, 30);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(p[k], v[k], 1e-12) << k;
    const double* p00 = m.lookupPair(0, 0, 3, 0);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(p00[k], 1.0, 1e-12);
    // Two agreeing reads beat one.
    EXPECT_LT(m.lookupPair(2, 30, 2, 30)[0] / m.lookupPair(2, 30, 2, 30)[2], v[0] / v[2]);
    // The pair table holds exactly the vectors pairVector computes one by one.
    for (int q1 : {0, 1, 20, 41, 255})
        for (int q2 : {0, 7, 30, 255})
            for (int b1 = 0; b1 < 4; ++b1)
                for (int b2 = 0; b2 < 4; ++b2) {
                    double want[4];
                    SimpleBaseErrorModelWithLookupTable::pairVector(0.01, b1, q1, b2, q2, want);
                    const double* got = m.lookupPair(b1, q1, b2, q2);
                    for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], want[k]) << q1 << " " << q2 << " " << b1 << b2 << k;
                }

    std::vector<Observation> obs = {{2, 30}, {2, 20}};
    std::vector<PairObservation> pairs = {{1, 30, 1, 30}};
    double like[4] = {1, 1, 1, 1};
    m.apply(&obs, &pairs, like);
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(like[k], v[k] * m.lookupSingle(2, 20)[k] * m.lookupPair(1, 30, 1, 30)[k], 1e-15);

    SimpleBaseErrorModelWithLookupTable single;
    single.init(false, 0.01);
    EXPECT_EQ(single.lookupPair(0, 30, 0, 30), nullptr);
    double ones[4] = {1, 1, 1, 1};
    single.apply(nullptr, &pairs, ones);
    for (double x : ones) EXPECT_EQ(x, 1.0) << "no pair vectors: pair observations are ignored";

    MemFile out;
    ASSERT_TRUE(single.save(out.f));
    const std::string bytes = out.close();
    EXPECT_EQ(bytes.size(), 8u);
    SimpleBaseErrorModelWithLookupTable back;
    FILE* in = reader(bytes);
    ASSERT_TRUE(back.load(in));
    fclose(in);
    EXPECT_EQ(back.errorRate, 0.01);
    EXPECT_TRUE(back.pairs) << "a loaded base model always has pair vectors";
    in = reader(bytes.substr(0, 5));
    EXPECT_FALSE(back.load(in));
    fclose(in);
}

TEST(IndelErrorModel, StatesRowsAndLengthProbabilities) {
    const double up[2] = {1e-3, 0.2}, down[2] = {2e-3, 0.3};
    IndelErrorModel m;
    m.init(up, down, 10, nullptr);
    ASSERT_EQ(m.dim, 22);
    const double p0 = 1 - 1e-3 / 0.8 - 2e-3 / 0.7;
    EXPECT_EQ(m.lookupSingle(-1, 15), m.lookupSingle(-1, 10)) << "-15 and -10 share state 0";
    EXPECT_EQ(m.lookupSingle(1, 15), m.lookupSingle(1, 11)) << "+15 and +11 share state 21";
    EXPECT_EQ(m.lengthProb(1, 3), m.lengthProbs() + 13);
    EXPECT_DOUBLE_EQ(*m.lengthProb(1, 3), 1e-3 * 0.2 * 0.2);
    EXPECT_DOUBLE_EQ(*m.lengthProb(-1, 2), 2e-3 * 0.3);
    EXPECT_DOUBLE_EQ(*m.lengthProb(0, 0), p0);
    EXPECT_DOUBLE_EQ(*m.logLengthProb(1, 3), std::log10(1e-3 * 0.04));
    const double* row = m.lookupSingle(1, 2);  // state 12
    EXPECT_DOUBLE_EQ(row[12], p0);
    EXPECT_DOUBLE_EQ(row[15], 1e-3 * 0.2 * 0.2);
    EXPECT_DOUBLE_EQ(row[10], 2e-3 * 0.3);
    double pw[22];
    m.powLengthProbs(3, pw);
    EXPECT_DOUBLE_EQ(pw[13], std::pow(4e-5, 3));
    // Pair rows: two reads agreeing on a length favour it far more than one read does.
    const double* pair = m.lookupPair(1, 2, 1, 2);
    EXPECT_GT(pair[12] / pair[10], row[12] / row[10]);
    const double* mixed = m.lookupPair(1, 2, 0, 0);
    EXPECT_GT(mixed[10], 0.0);

    // Observations split into sign and magnitude.
    std::vector<Observation> obs = {{-3, 0}, {20, 0}};
    double like[22];
    for (double& x : like) x = 1;
    m.applySingle(obs, like);
    for (int s = 0; s < 22; ++s) EXPECT_DOUBLE_EQ(like[s], m.lookupSingle(-1, 3)[s] * m.lookupSingle(1, 20)[s]);

    // Weights scale the single rows only.
    std::vector<double> w(22, 1.0);
    w[12] = 0.5;
    IndelErrorModel weighted;
    weighted.init(up, down, 10, w.data());
    EXPECT_DOUBLE_EQ(weighted.lookupSingle(1, 2)[12], 0.5 * p0);
    EXPECT_DOUBLE_EQ(weighted.trans_matrix[12 * 22 + 12], p0);
}

TEST(IndelErrorModel, PropagationOfWholeVectors) {
    const double up[2] = {1e-2, 0.1}, down[2] = {1e-2, 0.1};
    IndelErrorModel m;
    m.init(up, down, 1, nullptr);
    ASSERT_EQ(m.dim, 4);
    // Three vectors (the second equal to the first) and two values that make no whole vector.
    std::vector<double> v = {0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 7, 7};
    m.applyModel(v.data(), (int)v.size());
    for (int r = 0; r < 4; ++r) {
        EXPECT_DOUBLE_EQ(v[(size_t)r], m.trans_matrix[(size_t)r * 4 + 1]);
        EXPECT_DOUBLE_EQ(v[4 + (size_t)r], v[(size_t)r]);
        EXPECT_DOUBLE_EQ(v[8 + (size_t)r], m.trans_matrix[(size_t)r * 4]);
    }
    EXPECT_EQ(v[12], 7);
    EXPECT_EQ(v[13], 7);
    IndelErrorModel empty;
    double x[4] = {0, 0, 0, 0}, y[4];
    EXPECT_NE(testsupport::errorOf([&] { empty.applyModelOne(x, y); }).find("trans_matrix && dim"), std::string::npos);
}

TEST(IndelErrorModel, PayloadsRoundTripAndBadOnesAreRefused) {
    const double up[2] = {1e-3, 0.2}, down[2] = {2e-3, 0.3};
    std::vector<double> w(6, 2.0);
    for (bool weighted : {false, true}) {
        IndelErrorModel m;
        m.init(up, down, 2, weighted ? w.data() : nullptr);
        MemFile out;
        ASSERT_TRUE(m.save(out.f));
        const std::string bytes = out.close();
        EXPECT_EQ(bytes.size(), 4u + 32 + 4 + (weighted ? 48 : 0));
        IndelErrorModel back;
        FILE* in = reader(bytes);
        ASSERT_TRUE(back.load(in));
        fclose(in);
        EXPECT_EQ(back.L, 2);
        EXPECT_EQ(back.weights.empty(), !weighted);
        EXPECT_EQ(back.up[1], 0.2);
        EXPECT_EQ(back.down[0], 2e-3);
        MemFile again;
        ASSERT_TRUE(back.save(again.f));
        EXPECT_EQ(again.close(), bytes);
        in = reader(bytes.substr(0, bytes.size() - 1));
        EXPECT_FALSE(IndelErrorModel().load(in)) << "cut off";
        fclose(in);
    }
    // A weight count that is not 2L + 2.
    std::string bad;
    const int32_t L = 2, n = 5;
    bad.append((const char*)&L, 4).append((const char*)up, 16).append((const char*)down, 16).append((const char*)&n, 4);
    bad.append(std::string(40, '\0'));
    FILE* in = reader(bad);
    EXPECT_FALSE(IndelErrorModel().load(in));
    fclose(in);
}

// One branch-tree model for all cases (its tables take a while to build).
class BranchTreeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const double mu[2] = {1e-3, 2e-4};
        model = new PCRAsBranchTreeBaseErrorModel;
        model->setMuFactors(0, mu, 2);
    }
    static void TearDownTestSuite() {
        delete model;
        model = nullptr;
    }
    static std::vector<double> applied(const std::vector<Observation>& obs) {
        std::vector<double> like(4, 1.0);
        model->applySingle(obs, like.data());
        return like;
    }
    static PCRAsBranchTreeBaseErrorModel* model;
};
PCRAsBranchTreeBaseErrorModel* BranchTreeTest::model = nullptr;

TEST_F(BranchTreeTest, SingleObservationsAndPairsUseTheFirstFactorAlone) {
    const double* v = model->muModel->lookupSingle(2, 30);
    EXPECT_EQ(applied({{2, 30}}), std::vector<double>(v, v + 4));
    std::vector<PairObservation> one = {{1, 30, 1, 20}};
    double like[4] = {1, 1, 1, 1};
    model->applyPair(one, like);
    const double* p = model->muModel->lookupPair(1, 30, 1, 20);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(like[k], p[k]);
    EXPECT_EQ(applied({{0, 0}, {3, 1}}), std::vector<double>(4, 1.0)) << "qualities below 2 take no part";
}

TEST_F(BranchTreeTest, UnanimousAndMixedGroups) {
    const double e30 = 1e-3, e20 = 1e-2, m0 = 1e-3;
    auto c = applied({{1, 30}, {1, 20}, {2, 1}});
    EXPECT_NEAR(c[1], (1 - m0) * (1 - m0) * (1 - e30) * (1 - e20), 1e-15);
    EXPECT_EQ(c[0], c[2]);
    EXPECT_EQ(c[0], c[3]);
    // Unanimous: the others share L * mu[1]/3 + W * (1 - m0)^2 + (1 - m0) * 2 * mu[0]/3 * X.
    const double l = (1 - e30) * (1 - e20), w = e30 / 3 * e20 / 3, x = l * (e30 / 3 / (1 - e30) + e20 / 3 / (1 - e20));
    EXPECT_NEAR(c[0], l * 2e-4 / 3 + w * (1 - m0) * (1 - m0) + (1 - m0) * 2 * (1e-3 / 3) * x, 1e-18);

    auto mixed = applied({{0, 30}, {2, 20}});
    EXPECT_NEAR(mixed[0] + mixed[1] + mixed[2] + mixed[3], 1.0, 1e-12);
    EXPECT_GT(mixed[0], mixed[2]);
    EXPECT_GT(mixed[2], mixed[1]);
    EXPECT_EQ(mixed[1], mixed[3]);
    // Equal quality sums: the higher base code is taken as the majority.
    auto tie = applied({{0, 20}, {2, 20}});
    EXPECT_GT(tie[2], tie[0]);
    // Qualities of 100 and above count as 99.
    EXPECT_EQ(applied({{0, 120}, {2, 20}}), applied({{0, 99}, {2, 20}}));
}

// Families past the few qualities a base keeps on the stack take the other path: both give the closed form, and
// neither depends on the order of the observations.
TEST_F(BranchTreeTest, LargeFamiliesAndObservationOrder) {
    const double m0 = 1e-3, mu1 = 2e-4;
    for (int n : {5, 32, 33, 40}) {
        std::vector<Observation> obs;
        for (int i = 0; i < n; ++i) obs.push_back({1, (uint8_t)(10 + (i * 7) % 31)});
        std::vector<double> e;
        for (const Observation& o : obs) e.push_back(std::pow(10.0, -o.qual / 10.0));
        std::sort(e.begin(), e.end());
        double l = 1, w = 1, ratio = 0;
        for (double x : e) {
            l *= 1 - x;
            w *= x / 3;
            ratio += x / 3 / (1 - x);
        }
        const double other = l * mu1 / 3 + w * std::pow(1 - m0, n) + (1 - m0) * 2 * (mu1 / 3) * l * ratio;
        const std::vector<double> c = applied(obs);
        EXPECT_NEAR(c[1] / (std::pow(1 - m0, n) * l), 1.0, 1e-12) << n;
        EXPECT_NEAR(c[0] / other, 1.0, 1e-12) << n;
        std::vector<Observation> reversed(obs.rbegin(), obs.rend());
        EXPECT_EQ(applied(reversed), c) << n;
        // A mixed family of the same size: one base outvoted.
        obs[(size_t)n / 2] = {3, 35};
        obs.push_back({0, 2});
        const std::vector<double> mixed = applied(obs);
        EXPECT_NEAR(mixed[0] + mixed[1] + mixed[2] + mixed[3], 1.0, 1e-12) << n;
        EXPECT_GT(mixed[1], mixed[3]) << n;
        std::rotate(obs.begin(), obs.begin() + 3, obs.end());
        EXPECT_EQ(applied(obs), mixed) << n;
    }
}

TEST_F(BranchTreeTest, PairsBecomeSingleObservations) {
    EXPECT_EQ(model->agreeQual[30 * 256 + 30], 65);
    EXPECT_EQ(model->agreeQual[20 * 256 + 10], 34);
    EXPECT_EQ(model->agreeQual[10 * 256 + 20], 34);
    EXPECT_EQ(model->disagreeQual[30 * 256 + 20], 10);
    EXPECT_EQ(model->disagreeQual[20 * 256 + 30], 10);
    EXPECT_EQ(model->agreeQual[255 * 256 + 255], 255) << "error below 1e-25";
    const Observation tie = model->pairToSingle({1, 40, 2, 40});
    EXPECT_EQ(tie.value, 1) << "equal qualities keep the first read's base";
    EXPECT_EQ(tie.qual, 3);
    EXPECT_EQ(model->pairToSingle({1, 20, 2, 30}).value, 2);
    // Two pairs and one single: the same as the converted singles.
    std::vector<PairObservation> pairs = {{1, 30, 1, 30}, {1, 30, 2, 20}};
    std::vector<Observation> singles = {{1, 25}};
    double like[4] = {1, 1, 1, 1};
    model->apply(&singles, &pairs, like);
    EXPECT_EQ(std::vector<double>(like, like + 4), applied({{1, 25}, {1, 65}, {1, 10}}));
}

// A run of one repeated observation gives the product of the list of its copies, bit for bit: a count of one
// through the lookup vector, qualities below 2 and other values through the list, runs past the stack arrays.
TEST_F(BranchTreeTest, RunsGiveTheProductOfTheirCopies) {
    const Observation kinds[] = {{2, 30}, {0, 37}, {3, 2}, {1, 1}, {1, 0}, {0, 120}, {4, 30}};
    for (const Observation& o : kinds)
        for (int count : {1, 2, 3, 7, 32, 33, 40}) {
            for (int pass = 0; pass < 2; ++pass) {  // the second pass meets the thread's kept factors
                std::vector<double> like(4, 1.0);
                model->applyRun(o, count, like.data());
                EXPECT_EQ(like, applied(std::vector<Observation>((size_t)count, o)))
                    << (int)o.value << "/" << (int)o.qual << " x" << count << " pass " << pass;
            }
        }
    std::vector<double> like(4, 0.5);
    model->applyRun({1, 30}, 0, like.data());
    EXPECT_EQ(like, std::vector<double>(4, 0.5));
    PairFold fold;
    ASSERT_TRUE(model->foldsObservations(&fold));
    for (const PairObservation& p : std::vector<PairObservation>{{1, 30, 1, 20}, {1, 30, 2, 20}, {1, 20, 2, 30}}) {
        Observation o;
        ASSERT_TRUE(fold.single(p, o));
        const Observation want = model->pairToSingle(p);
        EXPECT_EQ(o.value, want.value);
        EXPECT_EQ(o.qual, want.qual);
    }
    EXPECT_FALSE(PCRAsBranchTreeBaseErrorModel().foldsObservations(&fold)) << "no factors yet";
    EXPECT_FALSE(SimpleBaseErrorModelWithLookupTable().foldsObservations(&fold));
}

// Runs at one quality (of one base, or mixed) take factors the thread keeps: they must be those of the model
// asked, also after another model was asked, or a model of other factors took the place of a deleted one.
class BranchTreeMemo : public ::testing::TestWithParam<std::vector<Observation>> {};
INSTANTIATE_TEST_SUITE_P(Runs, BranchTreeMemo,
                         ::testing::Values(std::vector<Observation>(7, Observation{2, 33}),
                                           std::vector<Observation>{{2, 33}, {2, 33}, {1, 33}, {2, 33}, {3, 33}}));
TEST_P(BranchTreeMemo, FactorsFollowTheModel) {
    const std::vector<Observation> run = GetParam();
    auto applyOn = [&](const PCRAsBranchTreeBaseErrorModel& m, bool freshThread) {
        std::vector<double> like(4, 1.0);
        if (freshThread)
            std::thread([&] { m.applySingle(run, like.data()); }).join();
        else
            m.applySingle(run, like.data());
        return like;
    };
    auto make = [](double m0, double m1) {
        const double mu[2] = {m0, m1};
        auto m = std::make_unique<PCRAsBranchTreeBaseErrorModel>();
        m->setMuFactors(0, mu, 2);
        return m;
    };
    auto a = make(1e-3, 2e-4);
    auto b = make(5e-3, 1e-4);
    const std::vector<double> a0 = applyOn(*a, true), b0 = applyOn(*b, true);
    ASSERT_NE(a0, b0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(applyOn(*a, false), a0) << i;
        EXPECT_EQ(applyOn(*b, false), b0) << i;
    }
    b.reset();
    auto c = make(2e-3, 3e-4);
    const std::vector<double> c0 = applyOn(*c, true);
    EXPECT_EQ(applyOn(*c, false), c0);
    EXPECT_EQ(applyOn(*c, false), c0);
    EXPECT_EQ(applyOn(*a, false), a0);
}

TEST(Multinomial, ExactAndFromLogFactorials) {
    EXPECT_EQ(multinomial(4, 2, 1, 1, 0), 12.0);
    EXPECT_EQ(multinomial(20, 5, 5, 5, 5), 11732745024.0);
    EXPECT_NEAR(multinomial(22, 20, 1, 1, 0) / 462.0, 1.0, 1e-12);
}

TEST(BranchTreeIndel, GroupsByLengthAndSize) {
    const double mu[6] = {2e-3, 1e-3, 0.1, 4e-3, 3e-3, 0.1};
    PCRAsBranchTreeIndelErrorModel m;
    m.setMuFactors(10, mu, 6);
    ASSERT_EQ(m.dim, 22);
    ASSERT_EQ(m.K, 3);
    const double total = 2e-3 / 0.9 + 4e-3 / 0.9;
    EXPECT_DOUBLE_EQ(m.totalRate, total);
    auto applied = [&](const std::vector<Observation>& obs) {
        std::vector<double> like(22, 1.0);
        m.applySingle(obs, like.data());
        return like;
    };
    auto row = [&](int k, int d) { return m.rows[(size_t)k - 1][(size_t)(21 + d)]; };
    auto two = applied({{0, 0}, {0, 0}});
    EXPECT_DOUBLE_EQ(two[10], std::pow(1 - total, 2));
    EXPECT_DOUBLE_EQ(two[11], row(2, -1)) << "true length 1 observed as 0";
    EXPECT_DOUBLE_EQ(row(2, -1), 1e-3);
    EXPECT_DOUBLE_EQ(row(2, -3), 1e-3 * 0.1 * 0.1);
    EXPECT_DOUBLE_EQ(row(1, 2), 4e-3 * 0.1);
    auto three = applied({{0, 0}, {-1, 0}, {0, 0}});
    for (int s = 0; s < 22; ++s) EXPECT_DOUBLE_EQ(three[(size_t)s], row(2, 10 - s) * row(1, 9 - s)) << s;
    // A group larger than K uses the last row.
    EXPECT_DOUBLE_EQ(applied(std::vector<Observation>(5, {0, 0}))[10], std::pow(1 - total, 3));
    // Lengths above L: state 2L in the combination, 2L + 1 on the single path.
    auto longer = applied({{15, 0}, {15, 0}});
    EXPECT_DOUBLE_EQ(longer[20], std::pow(1 - total, 2));
    EXPECT_EQ(applied({{15, 0}, {12, 0}}), longer) << "lengths past L are one group";
    EXPECT_EQ(applied({{-1, 0}, {0, 0}, {0, 0}}), three) << "the order of the groups does not matter";
    auto one = applied({{15, 0}});
    for (int s = 0; s < 22; ++s) EXPECT_EQ(one[(size_t)s], m.lookupSingle(1, 11)[s]);
    // Runs: the product of their copies, bit for bit; pairs fold to their shared length, or to nothing.
    for (int v : {0, -1, 3, 10, 11, 15, -127})
        for (int count : {1, 2, 3, 5}) {
            std::vector<double> like(22, 1.0);
            m.applyRun({(int8_t)v, 0}, count, like.data());
            EXPECT_EQ(like, applied(std::vector<Observation>((size_t)count, {(int8_t)v, 0}))) << v << " x" << count;
        }
    PairFold fold;
    ASSERT_TRUE(m.foldsObservations(&fold));
    Observation o;
    EXPECT_TRUE(fold.single({-2, 0, -2, 0}, o));
    EXPECT_EQ(o.value, -2);
    EXPECT_FALSE(fold.single({-2, 0, 0, 0}, o));

    // Disagreeing pairs are dropped; one agreeing pair left takes the single rule.
    std::vector<PairObservation> pairs = {{2, 0, 2, 0}, {1, 0, 0, 0}};
    std::vector<double> like(22, 1.0);
    m.applyPair(pairs, like.data());
    EXPECT_EQ(like, applied({{2, 0}}));
    std::vector<Observation> single = {{2, 0}};
    std::vector<double> all(22, 1.0);
    m.apply(&single, &pairs, all.data());
    EXPECT_EQ(all, applied({{2, 0}, {2, 0}}));
    std::vector<double> none(22, 1.0);
    m.apply(nullptr, nullptr, none.data());
    EXPECT_EQ(none, std::vector<double>(22, 1.0));

    std::vector<double> prior(22, 1.0);
    m.groupPrior(0, prior.data());
    EXPECT_EQ(prior, std::vector<double>(22, 1.0));
    m.groupPrior(2, prior.data());
    EXPECT_DOUBLE_EQ(prior[10], std::pow(1 - total, 2));
    EXPECT_DOUBLE_EQ(prior[12], row(2, -2));
    // The plain model's prior overwrites with P^n.
    IndelErrorModel plain;
    plain.init(up2(), down2(), 10, nullptr);
    std::vector<double> p(22, 7.0);
    plain.groupPrior(3, p.data());
    EXPECT_DOUBLE_EQ(p[13], std::pow(*plain.lengthProb(1, 3), 3));
}

}  // namespace
