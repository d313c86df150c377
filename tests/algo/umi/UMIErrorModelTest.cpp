// UMI error models: the table lookup by family size and read, model files written and read back, and the files
// the factory refuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "algo/umi/UMIErrorModel.h"
#include "base/Exception.h"
#include "support/TestSupport.h"

namespace {

using namespace UMI_MODEL;

// The expected answers fit a column of index - 2, held within the row's ends, with a null entry
// replaced by the nearest earlier one. In row 1, size 3 meets the null in column 1 and steps back
// to m2, size 7 is held at column 2 and gives m4, and size 1 is held at column 0. Row 0 is empty
// and row 2 has nothing before its null, so both of those lookups give null.
TEST(ErrorModelGroup, LookupByReadAndFamilySize) {
    SimpleBaseErrorModelWithLookupTable m2, m4, only;
    const ModelTable t = {{}, {&m2, nullptr, &m4}, {nullptr, &m2}};
    struct Case {
        int index, readflag;
        const ErrorModel* want;
    } cases[] = {{3, 1, &m2}, {7, 1, &m4}, {1, 1, &m2}, {4, 1, &m4}, {2, 0, nullptr}, {2, 2, nullptr}, {9, 2, &m2}};
    for (const Case& c : cases)
        EXPECT_EQ(ErrorModelGroup::getErrorModel(t, c.index, c.readflag), c.want) << c.index << " " << c.readflag;
    // A table of one row serves every read flag, and its single entry serves any family size, here
    // 50.
    const ModelTable one = {{&only}};
    for (int readflag : {0, 1, 2}) EXPECT_EQ(ErrorModelGroup::getErrorModel(one, 50, readflag), &only);
    EXPECT_EQ(ErrorModelGroup::getErrorModel({}, 5, 1), nullptr);
    // With three rows the read flag picks the row, so 3 is out of range and raises an error
    // instead of returning null.
    EXPECT_NE(testsupport::errorOf([&] { ErrorModelGroup::getErrorModel(t, 3, 3); }).find("readflag >= 0"),
              std::string::npos);
    // Two rows fit neither the shared form of one row nor the form with a row per read flag.
    const ModelTable two = {{&only}, {&only}};
    EXPECT_NE(testsupport::errorOf([&] { ErrorModelGroup::getErrorModel(two, 3, 1); }).find("modelTable.size() == 3"),
              std::string::npos);
}

class ModelFileTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    ErrorModelParam param;
    // Returns the error message, or an empty string when the bytes load. The caller owns the model
    // that createFromFile returns, hence the delete after a successful load.
    std::string loadError(const std::string& bytes) {
        const std::string path = dir.file("m.bin");
        testsupport::writeFile(path, bytes);
        return testsupport::errorOf([&] { delete UMIErrorModel::createFromFile(param, path.c_str()); });
    }
};

// Copies the value's bytes as they lie in memory, so the expected files follow the host's byte
// order.
std::string int32(int32_t v) { return std::string((const char*)&v, 4); }
std::string dbl(double v) { return std::string((const char*)&v, 8); }

TEST_F(ModelFileTest, PlainModelsRoundTrip) {
    UMIBaseErrorModel base(param);
    const std::string empty = dir.file("empty.bin");
    ASSERT_TRUE(base.save(empty.c_str()));
    // The name length counts the closing NUL: 17 letters + 1 = 18. It is appended by hand because
    // a std::string built from a literal drops it. The last zero is the row count, after two int32
    // settings, which makes 34 bytes in all.
    EXPECT_EQ(testsupport::readFile(empty), int32(18) + std::string("UMIBaseErrorModel") + '\0' + int32(0) +
                                                int32(0) + int32(0));
    std::unique_ptr<UMIErrorModel> back(UMIErrorModel::createFromFile(param, empty.c_str()));
    EXPECT_TRUE(back->empty());

    const double e = 2e-3;
    base.setModelParams(&e, 1);
    const std::string one = dir.file("one.bin");
    ASSERT_TRUE(base.save(one.c_str()));
    back.reset(UMIErrorModel::createFromFile(param, one.c_str()));
    ASSERT_FALSE(back->empty());
    EXPECT_EQ(back->name, "UMIBaseErrorModel");
    const auto* m = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(back->getErrorModel(5, 2));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->errorRate, 2e-3);

    // A three-row indel table with a gap, weights and settings.
    UMIIndelErrorModel indel(param);
    indel.stateWeights.assign(22, 0.5);
    const double rates[4] = {1e-4, 0.2, 3e-4, 0.3};
    std::unique_ptr<ErrorModel> a(indel.newErrorModel(rates, 4));
    // Both filled rows point at the one model that a owns, so a has to stay alive until the save
    // is done.
    indel.mainGroup.modelTable = {{}, {a.get(), nullptr}, {a.get()}};
    indel.firstFamilySize = 2;
    indel.familySizeLimit = 4;
    const std::string three = dir.file("three.bin");
    ASSERT_TRUE(indel.save(three.c_str()));
    back.reset(UMIErrorModel::createFromFile(param, three.c_str()));
    EXPECT_EQ(back->familySizeLimit, 4);
    ASSERT_EQ(back->mainGroup.modelTable.size(), 3u);
    // A gap is stored as an entry of its own; dropping it would shift later entries to other
    // family sizes.
    EXPECT_EQ(back->mainGroup.modelTable[1][1], nullptr);
    const auto* im = dynamic_cast<const IndelErrorModel*>(back->getErrorModel(3, 1));
    ASSERT_TRUE(im);
    EXPECT_EQ(im->L, 10);
    EXPECT_EQ(im->weights.size(), 22u);
    // The second half of the four rates fills down, so down[1] is rates[3].
    EXPECT_EQ(im->down[1], 0.3);
    const std::string again = dir.file("again.bin");
    ASSERT_TRUE(back->save(again.c_str()));
    // Equal bytes after a second save also cover what is not compared above, such as
    // firstFamilySize.
    EXPECT_EQ(testsupport::readFile(again), testsupport::readFile(three));
}

TEST_F(ModelFileTest, BadFilesAreRefused) {
    const std::string name = std::string("UMIBaseErrorModel") + '\0';
    // After the two settings come one row, one entry, a 1 marking that entry as present, and its
    // rate: 50 bytes.
    const std::string good = int32(18) + name + int32(0) + int32(0) + int32(1) + int32(1) + int32(1) + dbl(1e-3);
    // The intact bytes must load first, or the refusals below would prove nothing about the change
    // each case makes.
    EXPECT_EQ(loadError(good), "");
    const std::string failed = "Failed to load model file";
    // Tables have to hold one row or three, and a lone row may not have two entries, though a row
    // of a three-row table may. The cut file keeps 5 of the rate's 8 bytes.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"cut inside the table", good.substr(0, good.size() - 3)},
        {"name length 29", int32(29) + name + std::string(11, '\0')},
        {"name length 0", int32(0) + name},
        {"no NUL", int32(17) + name},
        {"unknown kind", int32(4) + std::string("abc") + '\0' + int32(0) + int32(0) + int32(0)},
        {"four rows", int32(18) + name + int32(0) + int32(0) + int32(4)},
        {"two rows", int32(18) + name + int32(0) + int32(0) + int32(2) + int32(0) + int32(0)},
        {"one row of two entries",
         int32(18) + name + int32(0) + int32(0) + int32(1) + int32(2) + int32(1) + dbl(1e-3) + int32(1) + dbl(1e-3)},
        {"indel weights of the wrong count",
         int32(19) + std::string("UMIIndelErrorModel") + '\0' + int32(0) + int32(0) + int32(1) + int32(1) + int32(1) +
             int32(1) + dbl(1e-3) + dbl(0.1) + dbl(1e-3) + dbl(0.1) + int32(3) + dbl(1) + dbl(1) + dbl(1)},
    };
    for (const Case& c : cases) EXPECT_NE(loadError(c.bytes).find(failed), std::string::npos) << c.what;
    // This bypasses loadError, which would create the file before loading it.
    EXPECT_NE(testsupport::errorOf([&] {
                  delete UMIErrorModel::createFromFile(param, dir.file("missing.bin").c_str());
              }).find("Cannot open file"),
              std::string::npos);
}

TEST_F(ModelFileTest, BigDataBaseFiles) {
    UMIBaseErrorModelByBigData model(param);
    const std::string path = dir.file("big.bin");
    // Unlike the plain model, which saves an empty table, a model without factors returns false
    // and leaves no file behind.
    EXPECT_FALSE(model.save(path.c_str())) << "never fitted";
    EXPECT_FALSE(std::filesystem::exists(path));
    const double mu[2] = {1e-3, 2e-4};
    // innerModel takes ownership. Were the cast to fail it would stay null, and the save below
    // would return false.
    model.innerModel.reset(dynamic_cast<PCRAsBranchTreeBaseErrorModel*>(model.newErrorModel(mu, 2)));
    ASSERT_TRUE(model.save(path.c_str()));
    const std::string name = std::string("UMIBaseErrorModelByBigData") + '\0';
    const std::string bytes = testsupport::readFile(path);
    EXPECT_EQ(bytes, int32(27) + name + int32(2) + dbl(1e-3) + dbl(2e-4));
    // 4 for the name length + 27 for the name + 4 for the factor count + 2 * 8 for the factors =
    // 51.
    EXPECT_EQ(bytes.size(), 51u);
    EXPECT_EQ(loadError(bytes + "extra"), "") << "bytes after the factors are ignored";
    std::unique_ptr<UMIErrorModel> back(UMIErrorModel::createFromFile(param, path.c_str()));
    const auto* inner = dynamic_cast<const PCRAsBranchTreeBaseErrorModel*>(back->getErrorModel(7, 1));
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->mu, std::vector<double>({1e-3, 2e-4}));
    // In turn: no factors, the second of two factors missing, a name length beyond the bytes
    // present, and no factor count.
    for (const std::string& bad : {int32(27) + name + int32(0), int32(27) + name + int32(2) + dbl(1e-3),
                                   int32(65) + name, int32(27) + name})
        EXPECT_NE(loadError(bad).find("Failed to load model file"), std::string::npos);
}

TEST_F(ModelFileTest, BigDataIndelFiles) {
    UMIIndelErrorModelByBigData model(param);
    const double mu[4] = {2e-3, 0.1, 4e-3, 0.1};
    model.innerModel.reset(dynamic_cast<PCRAsBranchTreeIndelErrorModel*>(model.newErrorModel(mu, 4)));
    const std::string path = dir.file("indel.bin");
    ASSERT_TRUE(model.save(path.c_str()));
    const std::string name = std::string("UMIIndelErrorModelByBigData") + '\0';
    // The indel file puts L ahead of the factor count, which the base file does not have.
    EXPECT_EQ(testsupport::readFile(path), int32(28) + name + int32(10) + int32(4) + dbl(2e-3) + dbl(0.1) +
                                               dbl(4e-3) + dbl(0.1));
    std::unique_ptr<UMIErrorModel> back(UMIErrorModel::createFromFile(param, path.c_str()));
    const auto* inner = dynamic_cast<const PCRAsBranchTreeIndelErrorModel*>(back->getErrorModel(3, 0));
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->L, 10);
    // Four factors make two pairs, so K is 2; the single factor tried below cannot fill one pair.
    EXPECT_EQ(inner->K, 2);
    EXPECT_NE(loadError(int32(28) + name + int32(10) + int32(1) + dbl(0.1)).find("Failed to load model file"),
              std::string::npos)
        << "fewer than two factors";
}

TEST(RepAwareErrorModel, PositionsPickTheirModel) {
    ErrorModelParam param;
    UMIBaseErrorModel plain(param);
    const double e = 1e-3;
    plain.setModelParams(&e, 1);
    std::unique_ptr<RepAwareErrorModel> c(plain.getRepAwareErrorModel(5, 1));
    EXPECT_TRUE(c->rep_em.empty());
    // The range is half-open: 10 to 19 have a model, 20 does not.
    c->initContext(10, 20, nullptr);
    const ErrorModel* m = plain.getErrorModel(5, 1);
    EXPECT_EQ(c->lookupSingle(2, 30, 10), m->lookupSingle(2, 30));
    EXPECT_EQ(c->lookupSingle(2, 30, 9), nullptr) << "before the range";
    EXPECT_EQ(c->lookupSingle(2, 30, 20), nullptr) << "past the range";
    double like[4] = {1, 1, 1, 1};
    // A position outside the range leaves the likelihoods untouched. They start at 1, so the call
    // at 15 must leave exactly the table's value.
    c->applySingle({{2, 30}}, 25, like);
    EXPECT_EQ(like[0], 1.0);
    c->applySingle({{2, 30}}, 15, like);
    EXPECT_EQ(like[0], m->lookupSingle(2, 30)[0]);

    UMIBaseErrorModelByBigData big(param);
    std::unique_ptr<RepAwareErrorModel> none(big.getRepAwareErrorModel(3, 0));
    // The caller still gets a wrapper to own; only its baseModel is null.
    EXPECT_EQ(none->baseModel, nullptr) << "neither trained nor loaded";
    const double mu[2] = {1e-3, 2e-4};
    big.innerModel.reset(dynamic_cast<PCRAsBranchTreeBaseErrorModel*>(big.newErrorModel(mu, 2)));
    std::unique_ptr<RepAwareErrorModel> a(big.getRepAwareErrorModel(2, 1)), b(big.getRepAwareErrorModel(9, 0));
    // Both wrappers point at the same inner model without owning it, so big has to outlive them.
    EXPECT_EQ(a->baseModel, big.innerModel.get());
    EXPECT_EQ(b->baseModel, big.innerModel.get());

    // Category models: a repeat position or its neighbours take the model of the category's range.
    SimpleBaseErrorModelWithLookupTable base, dinucleotide;
    RepAwareErrorModel r;
    r.baseModel = &base;
    r.rep_em[{5, 21}] = &dinucleotide;
    r.maskLo = 1;
    r.maskHi = 85;
    const std::vector<uint8_t> mask = {0, 0, 6, 0, 0, 2};
    r.initContext(100, 106, &mask);
    // mask[0] belongs to position 100. Code 6 at 102 lies in the range 5 to 21, so 101 to 103 take
    // its model. Code 2 at 105 counts as a repeat (1 to 85) but has no model, so 104 and 105 get
    // null and not the base model.
    const ErrorModel* want[] = {&base, &dinucleotide, &dinucleotide, &dinucleotide, nullptr, nullptr};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r.modelAt(100 + i), want[i]) << i << ": code 2 has no category model";
    int category;
    // Position 104 has code 0 itself; the category comes from its neighbour 105.
    EXPECT_TRUE(r.isRepeat(104, &category));
    EXPECT_EQ(category, 2);
    // Six mask codes are given for a range of five positions.
    EXPECT_NE(testsupport::errorOf([&] { RepAwareErrorModel().initContext(0, 5, &mask); }).find("rep_mask"),
              std::string::npos);
}

}  // namespace
