/*
 * Checks UltimaReadFilter, which turns the per-base tp array and the optional t0 string of a read
 * into BI and BD strings and new base qualities, or with use_oq=true puts the qualities held in OQ
 * back. Records are built in memory, given their tags by pushZ and pushTp, and mostly passed
 * through run, which wraps a record in a BAMRead with the spare room the filter asks for and
 * applies the filter. Results are compared with values worked out by hand. BI, BD and OQ hold
 * quality + 33 as characters, while base qualities are raw numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "base/Exception.h"
#include "readdata/filters/ReadFilterTestUtil.h"
#include "readdata/filters/UltimaReadFilter.h"

namespace {

using filtertest::failure;
using filtertest::make;

// The length handed over counts the terminating NUL, which is part of a Z field in BAM. A failed
// assertion here leaves just this helper, and the calling test runs on.
void pushZ(bam1_t* b, const char* tag, const std::string& s) {
    ASSERT_EQ(bam_aux_push(b, tag, 'Z', (int)s.size() + 1, s.c_str()), 0);
}

// Lays out a B array by hand: one byte for the element type, a 4-byte count, then the elements.
// The count is of elements, not bytes, so four values take 9 bytes as 'c' and 21 as 'i'.
void pushTp(bam1_t* b, const std::vector<int8_t>& v, char type = 'c') {
    std::string d(1, type);
    uint32_t n = (uint32_t)v.size();
    d.append((const char*)&n, 4);
    for (int8_t x : v) {
        if (type == 'c') d += (char)x;
        else {
            // Widening keeps the sign, so -1 becomes four 0xFF bytes.
            int32_t w = x;
            d.append((const char*)&w, 4);
        }
    }
    ASSERT_EQ(bam_aux_push(b, "tp", 'B', (int)d.size(), d.data()), 0);
}

// Gives "(none)" when there is no string to read, so that a missing tag can be told from an empty
// one.
std::string field(const bam1_t* b, const char* tag) {
    const char* s = bam_aux_string(bam_aux_find(b, tag));
    return s ? s : "(none)";
}

std::vector<int> quals(const Read& r) { return std::vector<int>(r.quals, r.quals + r.len); }

// Holds the header that the reads point to; as a fixture member it outlives the reads made inside
// a test.
class Ultima : public testing::Test {
protected:
    // A read of the given bases, every quality 30 unless listed.
    bamtest::RecordPtr record(const std::string& seq, std::vector<std::pair<int, int>> q = {}) {
        auto r = bamtest::makeRecord("u1", 0, 0, 100, (std::to_string(seq.size()) + "M").c_str(), seq.c_str(), 30);
        // Positions are 0-based, so {1, 20} gives the second base quality 20.
        for (auto [i, v] : q) bam_get_qual(r.get())[i] = (uint8_t)v;
        return r;
    }
    // Applies the filter to a read built with the room the filter asks for (or none).
    std::unique_ptr<BAMRead> run(ReadFilter& f, const bam1_t* rec, bool reserve = true) {
        // The room has to be known before the read is built, so it is asked for on the bare
        // record. With reserve off the filter must enlarge the buffer itself.
        size_t extra = reserve ? f.extraBytes(nullptr, rec, 0) : 0;
        auto read = std::make_unique<BAMRead>(rec, header.get(), (int)extra);
        // Getting the same pointer back means the read was kept and changed in place; each test
        // that goes through run checks this too.
        EXPECT_EQ(f.apply(read.get()), read.get());
        return read;
    }
    bamtest::HeaderPtr header = bamtest::makeHeader();
    testsupport::TempDir dir;
};

// One negative tp sets BI for the whole run of equal bases, not just for the base that carries it.
// The other bases keep the flat 'I' (40 + 33 = 73), and BD stays flat because no tp is positive.
TEST_F(Ultima, NegativeTpSetsInsertionQualityOfTheRun) {
    auto f = make("UltimaReadFilter");
    ASSERT_TRUE(f);
    auto rec = record("AAAACGGT", {{1, 20}});
    pushTp(rec.get(), {0, -1, 0, 0, 0, 0, 0, 0});
    auto r = run(*f, rec.get());
    // AAAA: k = 4, G = 6, the second base (quality 20) carries the first negative tp: 20 + 33 + 6 = 59.
    EXPECT_EQ(field(&r->bam, "BI"), ";;;;IIII");
    EXPECT_EQ(field(&r->bam, "BD"), "IIIIIIII");
    EXPECT_EQ(quals(*r), (std::vector<int>{26, 26, 26, 26, 40, 40, 40, 40}));  // min(BI, BD) - 33
    EXPECT_EQ(field(&r->bam, "OQ"), "(none)");
    EXPECT_EQ(std::string(r->getBases(), 8), "AAAACGGT");
    EXPECT_EQ(std::string(r->getBI()), ";;;;IIII");  // cached positions were reset
    filtertest::expectValidRecord(&r->bam, header.get(), dir.path());
}

// A positive tp lowers BD for its run, combined with t0, while BI of the same run stays flat.
TEST_F(Ultima, PositiveTpAndT0SetDeletionQuality) {
    auto f = make("UltimaReadFilter");
    auto rec = record("CCCGA", {{0, 25}});
    // A negative tp in the second half of a run is not looked at; int32 elements are read as signed bytes.
    pushTp(rec.get(), {1, 0, -1, -1, 0}, 'i');
    pushZ(rec.get(), "t0", "##(#%");
    auto r = run(*f, rec.get());
    // CCC: k = 3, G = 5; first positive tp at quality 25 with t0 of the run's last base '(' (7).
    int u = std::max(3, (int)std::lround(-10 * std::log10(std::pow(10, -2.5) + std::pow(10, -0.7))));
    std::string bd = std::string(3, (char)(u + 33 + 5)) + "#%";  // G and A: no positive tp, t0 + G (G = 0)
    std::string bi = "III?I";                                      // G: tp -1 at quality 30 -> 63
    EXPECT_EQ(field(&r->bam, "BI"), bi);
    EXPECT_EQ(field(&r->bam, "BD"), bd);
    std::vector<int> want;
    // BD for CCC is 7 + 33 + 5 = 45, so the expected qualities are 12, 12, 12, then 2 for G (BD
    // '#') and 4 for A (BD '%').
    for (int i = 0; i < 5; ++i) want.push_back(std::min(bi[i], bd[i]) - 33);
    EXPECT_EQ(quals(*r), want);
}

// Each tp value is 0 in the table, so the flat values show through. Without flat_base_qual the
// quality follows the lower of the two flat tags (0 and 5 give 0); a nonzero flat_base_qual
// replaces that, and 0 leaves the read's own 30.
TEST_F(Ultima, FlatQualitiesAndTheirClamp) {
    struct Case {
        const char* options;
        std::string bi;
        std::vector<int> quals;
    } cases[] = {
        {"flat_base_qual=0", "IIII", {30, 30, 30, 30}},
        {"flat_base_qual=17", "IIII", {17, 17, 17, 17}},
        // A base quality of 255 would mean "no qualities": at most 93 is written.
        {"flat_base_qual=255", "IIII", {93, 93, 93, 93}},
        // 255 + 33 would wrap to a blank: tag characters stay within '!'..'~'.
        {"flat_ins_qual=255,flat_base_qual=0", "~~~~", {30, 30, 30, 30}},
        {"flat_ins_qual=0,flat_del_qual=0x5", "!!!!", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        auto f = make(std::string("UltimaReadFilter,") + c.options);
        ASSERT_TRUE(f) << c.options;
        auto rec = record("ACGT");
        pushTp(rec.get(), {0, 0, 0, 0});
        auto r = run(*f, rec.get());
        EXPECT_EQ(field(&r->bam, "BI"), c.bi) << c.options;
        EXPECT_EQ(quals(*r), c.quals) << c.options;
        filtertest::expectValidRecord(&r->bam, header.get(), dir.path());
    }
    // High base qualities cannot push a run's BI past '~' (nor to 255).
    auto f = make("UltimaReadFilter");
    // The sum is 90 + 33 + 6 = 129, past '~' (126), so the tag is held at 126.
    auto rec = record("GGGG", {{0, 90}});
    pushTp(rec.get(), {-1, 0, 0, 0});
    auto r = run(*f, rec.get());
    EXPECT_EQ(field(&r->bam, "BI"), "~~~~");
    filtertest::expectValidRecord(&r->bam, header.get(), dir.path());
}

// OQ must hold the qualities from before the filter wrote its own: 30 gives '?' and 12 gives '-'.
// The result is 40 throughout, the flat value, whatever the read had.
TEST_F(Ultima, KeepOqAndExistingFields) {
    auto f = make("UltimaReadFilter,keep_oq=TRUE");
    auto rec = record("ACGT", {{2, 12}});
    pushZ(rec.get(), "BI", "0000");  // existing BI and BD are overwritten with the flat values first
    pushTp(rec.get(), {0, 0, 0, 0});
    pushZ(rec.get(), "BD", "1111");
    auto r = run(*f, rec.get());
    EXPECT_EQ(field(&r->bam, "OQ"), "?" "?-?");
    EXPECT_EQ(field(&r->bam, "BI"), "IIII");
    EXPECT_EQ(field(&r->bam, "BD"), "IIII");
    EXPECT_EQ(quals(*r), (std::vector<int>{40, 40, 40, 40}));
    // An existing OQ is kept as it is.
    rec = record("ACGT");
    pushTp(rec.get(), {0, 0, 0, 0});
    pushZ(rec.get(), "OQ", "5555");
    r = run(*f, rec.get());
    EXPECT_EQ(field(&r->bam, "OQ"), "5555");
}

// Without tp there is nothing to compute from, so even keep_oq adds no OQ and the record must stay
// the same byte for byte.
TEST_F(Ultima, ReadsWithoutTpPassUnchanged) {
    auto f = make("UltimaReadFilter,keep_oq=true");
    auto rec = record("ACGT");
    pushZ(rec.get(), "t0", "!!!");  // not even checked without tp
    auto r = run(*f, rec.get());
    EXPECT_EQ(r->bam.data_len, rec->data_len);
    EXPECT_EQ(memcmp(r->bam.data, rec->data, (size_t)rec->data_len), 0);
    // A plain Read has no BAM record to take tags from; it passes through, as does a null pointer.
    Read plain(*r);
    EXPECT_EQ(f->apply(&plain), &plain);
    EXPECT_EQ(f->apply(nullptr), nullptr);
}

// Lengths are checked before the first write. A check made after BI had been added, say, would
// leave a half-changed record behind the exception, which the byte comparison would catch. The BD
// case carries a BI of the right length so that the BD check is reached.
TEST_F(Ultima, InconsistentLengthsRaiseBeforeAnyChange) {
    struct Case {
        const char* what;
        std::function<void(bam1_t*)> add;
        const char* message;
    } cases[] = {
        {"tp", [](bam1_t* b) { pushTp(b, {0, 0, 0}); },
         "Error: tp tag length is different from the read length for read u1.\n"},
        {"tp not an array", [](bam1_t* b) { pushZ(b, "tp", "0000"); },
         "Error: tp tag length is different from the read length for read u1.\n"},
        {"t0", [](bam1_t* b) { pushTp(b, {0, 0, 0, 0}); pushZ(b, "t0", "!!!"); },
         "Error: t0 tag length is different from the read length for read u1.\n"},
        {"BI", [](bam1_t* b) { pushTp(b, {0, 0, 0, 0}); pushZ(b, "BI", "!!!!!"); },
         "Error: Read u1 has BI length not consistent with seq length\n"},
        {"BD", [](bam1_t* b) { pushZ(b, "BD", ""); pushTp(b, {0, 0, 0, 0}); pushZ(b, "BI", "!!!!"); },
         "Error: Read u1 has BD length not consistent with seq length\n"},
        {"OQ", [](bam1_t* b) { pushTp(b, {-1, 0, 0, 0}); pushZ(b, "OQ", "!!"); },
         "Error: Read u1 has OQ length not consistent with seq length\n"},
    };
    auto f = make("UltimaReadFilter,keep_oq=true");
    for (const auto& c : cases) {
        auto rec = record("ACGT");
        c.add(rec.get());
        // Built here and not through run, since the read must still exist after the exception to
        // be compared.
        BAMRead r(rec.get(), header.get(), 0);
        try {
            f->apply(&r);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
        EXPECT_EQ(r.bam.data_len, rec->data_len) << c.what;
        EXPECT_EQ(memcmp(r.bam.data, rec->data, (size_t)rec->data_len), 0) << c.what;
    }
    // Without keep_oq a bad OQ is not looked at.
    auto g = make("UltimaReadFilter");
    auto rec = record("ACGT");
    pushTp(rec.get(), {0, 0, 0, 0});
    pushZ(rec.get(), "OQ", "!!");
    EXPECT_NO_THROW(run(*g, rec.get()));
}

// With use_oq=true the filter goes the other way: OQ characters minus 33 become the qualities
// ("+5?I" gives 10, 20, 30, 40), and OQ, BI and BD are removed unless the options say otherwise.
TEST_F(Ultima, RestoreMode) {
    auto base = [&] {
        auto rec = record("ACGT");
        pushZ(rec.get(), "BI", "1111");
        pushZ(rec.get(), "OQ", "+5?I");
        // tp stands between the fields to be removed, so taking out its neighbours must leave it
        // whole.
        pushTp(rec.get(), {0, 0, 0, 0});
        pushZ(rec.get(), "BD", "2222");
        return rec;
    };
    auto f = make("UltimaReadFilter,use_oq=true");
    auto rec = base();
    // Restoring adds no field, so no room is needed.
    EXPECT_EQ(f->extraBytes(nullptr, rec.get(), 0), 0u);
    auto r = run(*f, rec.get());
    EXPECT_EQ(quals(*r), (std::vector<int>{10, 20, 30, 40}));
    EXPECT_EQ(field(&r->bam, "OQ"), "(none)");
    EXPECT_EQ(field(&r->bam, "BI"), "(none)");
    EXPECT_EQ(r->getBI(), nullptr);
    EXPECT_EQ(r->getBD(), nullptr);
    EXPECT_TRUE(bam_aux_find(&r->bam, "tp"));
    filtertest::expectValidRecord(&r->bam, header.get(), dir.path());

    f = make("UltimaReadFilter,use_oq=true,remove_oq=false");
    r = run(*f, base().get());
    EXPECT_EQ(field(&r->bam, "OQ"), "+5?I");
    EXPECT_EQ(field(&r->bam, "BD"), "(none)");
    // The companion option comes before use_oq here and still counts, so the order of the options
    // does not matter; FALSE in capitals is accepted.
    f = make("UltimaReadFilter,remove_bi_bd=FALSE,use_oq=true");
    r = run(*f, base().get());
    EXPECT_EQ(field(&r->bam, "OQ"), "(none)");
    EXPECT_EQ(field(&r->bam, "BI"), "1111");
    EXPECT_EQ(quals(*r), (std::vector<int>{10, 20, 30, 40}));

    // A read without OQ keeps its qualities; a bad OQ raises.
    f = make("UltimaReadFilter,use_oq=true");
    rec = record("ACGT");
    r = run(*f, rec.get());
    EXPECT_EQ(quals(*r), (std::vector<int>{30, 30, 30, 30}));
    rec = record("ACGT");
    // Three characters for four bases.
    pushZ(rec.get(), "OQ", "+5?");
    BAMRead bad(rec.get(), header.get(), 0);
    EXPECT_THROW(f->apply(&bad), RuntimeError);
}

TEST_F(Ultima, ReservedRoomAvoidsMovingTheRecord) {
    auto f = make("UltimaReadFilter,keep_oq=true");
    auto rec = record("ACGTTT");
    pushTp(rec.get(), {0, 0, 0, 1, 0, 0});
    size_t extra = f->extraBytes(nullptr, rec.get(), 100);
    // Three new fields (BI, BD, OQ) of 10 bytes each: two for the tag, one for the type, six
    // characters and a NUL. The 100 passed above does not enter into the result.
    EXPECT_EQ(extra, 3u * 10);
    auto r = std::make_unique<BAMRead>(rec.get(), header.get(), (int)extra);
    // Asks for the bases once before the filter runs, so that the same call afterwards shows they
    // are still right once the record data has grown.
    r->getBases();
    const uint8_t* data = r->bam.data;
    int32_t m = r->bam.m_data;
    f->apply(r.get());
    EXPECT_EQ(r->bam.data, data);
    EXPECT_EQ(r->bam.m_data, m);
    // Once the fields have used up their 30 bytes, exactly one byte per base is left behind the
    // record data.
    EXPECT_EQ(r->bam.data_len + r->len, m);
    EXPECT_EQ(std::string(r->getBases(), 6), "ACGTTT");

    // Without the room the buffer grows to exactly what is needed and the read follows it.
    auto s = run(*f, rec.get(), false);
    EXPECT_EQ(s->bam.m_data, s->bam.data_len + s->len);
    EXPECT_EQ(std::string(s->getBases(), 6), "ACGTTT");
    EXPECT_EQ(std::string(s->name), "u1");
    EXPECT_EQ(quals(*s), quals(*r));
    EXPECT_EQ(field(&s->bam, "BD"), field(&r->bam, "BD"));

    // Fields already there need no room.
    auto t = record("ACGT");
    pushZ(t.get(), "BI", "!!!!");
    // BD and OQ are still missing: 2 fields of 2 + 1 + 4 + 1 = 8 bytes.
    EXPECT_EQ(f->extraBytes(nullptr, t.get(), 0), 16u);
    pushZ(t.get(), "OQ", "!!!!");
    pushZ(t.get(), "BD", "!!!!");
    EXPECT_EQ(f->extraBytes(nullptr, t.get(), 0), 0u);
}

// The messages must match in full, order included, and the order is not that of the option string:
// remove_oq is given first in the last case and reported last. A number too long for 64 bits must
// be refused as out of range, not wrapped.
TEST_F(Ultima, Options) {
    const std::string n = "UltimaReadFilter: ";
    struct Case {
        const char* options;
        std::string messages;
    } cases[] = {
        {"remove_bi_bd=true", n + "remove_bi_bd should be used with use_oq=true\n"},
        {"use_oq=false,remove_oq=false", n + "remove_oq should be used with use_oq=true\n"},
        {"keep_oq=yes", n + "Unknown keep_oq val yes\n"},
        {"flat_base_qual=256", n + "flat_base_qual val 256 is out of range [0, 255]\n"},
        {"flat_ins_qual=-1", n + "flat_ins_qual val -1 is out of range [0, 255]\n"},
        {"flat_del_qual=q", n + "Invalid flat_del_qual value q\n"},
        {"flat=1", n + "Unknown option flat\n"},
        // every key is handled, the two use_oq companions last
        {"remove_oq=maybe,zz=1,flat_base_qual=999999999999999999999,keep_oq=1",
         n + "flat_base_qual val 999999999999999999999 is out of range [0, 255]\n" + n + "Unknown keep_oq val 1\n" + n +
             "Unknown option zz\n" + n + "remove_oq should be used with use_oq=true\n" + n +
             "Unknown remove_oq val maybe\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(std::string("UltimaReadFilter,") + c.options), c.messages) << c.options;

    auto f = make("UltimaReadFilter,use_oq=true,remove_oq=false,flat_base_qual=0x10,keep_oq=true");
    ASSERT_TRUE(f);
    std::unique_ptr<ReadFilter> c(f->clone(nullptr));
    auto* u = static_cast<UltimaReadFilter*>(c.get());
    // REMOVE_BI_BD was not asked for: use_oq=true brings it along, and would bring the removal of
    // OQ too had remove_oq=false not switched it off.
    EXPECT_EQ(u->flags, UltimaReadFilter::KEEP_OQ | UltimaReadFilter::USE_OQ | UltimaReadFilter::REMOVE_BI_BD);
    EXPECT_EQ(u->flat_base_qual, 16);
    EXPECT_EQ(u->name, "UltimaReadFilter");
    // A repeated key takes its last value, and the removal flags that come with use_oq go with it.
    f = make("UltimaReadFilter,use_oq=true,use_oq=false");
    EXPECT_EQ(static_cast<UltimaReadFilter*>(f.get())->flags, 0u);

    EXPECT_EQ(filtertest::usageText("UltimaReadFilter"),
              "UltimaReadFilter option:\n\n  --read_filter UltimaReadFilter,flat_base_qual=INT,keep_oq=true/false\n"
              "\n  --read_filter UltimaReadFilter,use_oq=true\n");
    EXPECT_FALSE(readFilterRegistry().find("UltimaReadFilter")->isListed());
}

}  // namespace
