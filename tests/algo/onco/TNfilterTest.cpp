// The tumor/normal filters, their shared routines, the threshold selector and the filtering statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/onco/BrentOptimizer.h"
#include "algo/onco/SomaticClustering.h"
#include "algo/onco/TNFilter.h"
#include "algo/onco/TNFilterStats.h"
#include "algo/onco/TNFilters.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/genome/Contig.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VariantContext.h"
#include "algo/onco/OncoDriverRun.h"
#include "support/TestSupport.h"

namespace {

// One record parsed from its tab-separated text (CHROM..last sample); samples T (tumor) and N (normal).
struct Rec {
    // The lines in the tests are written with spaces for legibility; here each space becomes the
    // tab that separates VCF columns. A column of such a line can therefore never hold a space
    // itself: a test that needs one, such as the value " 7", has to build its line with tabs and
    // parse it without Rec.
    explicit Rec(const std::string& line) : text(line)
    {
        for (char& c : text)
            if (c == ' ')
                c = '\t';
        // The parse reads the member text, not the argument, so the parsed buffer lives as long as
        // the record. EXPECT is used because a constructor cannot return early through ASSERT: a
        // line that does not parse is reported, and construction goes on.
        EXPECT_EQ(VCFCache::Event::parse(event, text.data()), 0);
        // The names follow the order of the sample columns: the first column after FORMAT is T,
        // the second N. A test line must keep that order, or the filters would read the normal's
        // counts as the tumor's.
        header.samples = {"T", "N"};
        getter.reset(new VariantGetter(event, header, ctx));
    }
    std::string text;
    VCFCache::Event event;
    VCFHeader header;
    VariantContext ctx;
    // Declared last, so it is destroyed first, while the event, header and context it was built
    // from still exist.
    std::unique_ptr<VariantGetter> getter;
};

using Options = std::map<std::string, std::string>;

// Builds filters that share one clustering model. The context holds a pointer to the member
// clustering, so a Filters object must stay where it is and outlive the filters it made; the tests
// declare it first, and C++ destroys locals in reverse order. A change to clustering in a test
// reaches the filters already made from it, which the tests of the model filters depend on.
struct Filters {
    Filters() : clustering(1e6) { context = {"T", "N", &clustering}; }
    std::unique_ptr<TNFilter> make(const std::string& name, const Options& options = {})
    {
        // An unknown name makes at() throw std::out_of_range. create returns a raw pointer that
        // the caller owns, which is why it goes straight into a unique_ptr.
        return std::unique_ptr<TNFilter>(tnFilterRegistry().at(name)->create(options, context, name));
    }
    SomaticClustering clustering;
    TNFilterContext context;
};

// The filter's values; written over a buffer that still holds another record's values, they must be the same.
std::vector<double> predict(const TNFilter& f, const std::string& line)
{
    Rec r(line);
    // The buffer starts with three values, more than most records have ALTs. A filter that
    // appends, or that returns early on a record it has no opinion on without emptying the buffer,
    // leaves some of them behind and differs from the fresh result below.
    std::vector<double> reused = {0.25, 0.5, 0.75};
    f.predictInto(*r.getter, {}, 0, reused);
    std::vector<double> fresh = f.predict(*r.getter, {}, 0);
    // The comparison is exact, bit for bit up to the sign of zero, with no tolerance. The mismatch
    // is reported but does not stop the caller, and an exception from either call passes through
    // to the test, which some tests wait for.
    EXPECT_EQ(reused, fresh) << f.name() << ": " << line;
    return fresh;
}

// Turns an exception into its text, so that a test can look for a part of the message. When
// nothing is thrown the result is empty, and a search for a message then fails as it should.
// Exceptions not derived from std::exception are not caught.
std::string errorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// ---- registry and option checks ---------------------------------------------------------------------------

TEST(TNFilterRegistry, NamesCategoriesAndDefaults)
{
    Filters fx;
    // The list is compared by index with the registry's own iteration order, so the names stand in
    // byte order. A new filter has to be entered at its sorted place together with its category
    // number.
    const std::vector<std::pair<std::string, unsigned>> expected = {
        {"base_qual", 0}, {"clustered_events", 0}, {"contamination", 1}, {"duplicate", 0}, {"fragment", 0},
        {"germline", 1}, {"haplotype", 0}, {"low_allele_frac", 0}, {"map_qual", 0}, {"multiallelic", 0},
        {"n_ratio", 0}, {"normal_artifact", 0}, {"orientation", 0}, {"panel_of_normals", 0}, {"position", 0},
        {"slippage", 0}, {"strand_bias", 0}, {"strict_strand", 0}, {"weak_evidence", 2}};
    // ASSERT rather than EXPECT: the loop below indexes expected by a running counter, and a
    // registry with more entries would read past its end.
    ASSERT_EQ(tnFilterRegistry().size(), expected.size());
    size_t i = 0;
    for (const auto& [name, builder] : tnFilterRegistry()) {
        EXPECT_EQ(name, expected[i].first);
        auto f = fx.make(name);
        EXPECT_EQ(f->name(), name);
        EXPECT_EQ(f->category(), expected[i].second) << name;
        // clone, like create, hands back an object the caller owns.
        std::unique_ptr<TNFilter> copy(f->clone());
        ASSERT_TRUE(copy) << name;
        EXPECT_EQ(copy->name(), name);
        ++i;
    }
    EXPECT_STREQ(tnFilterRegistry().at("strand_bias")->title, "Model-based strad bias artifact Filter");
    // The n_ratio default (2) lies outside its own range and keeps the filter off.
    auto nratio = fx.make("n_ratio");
    EXPECT_EQ(static_cast<NRatioTNFilter&>(*nratio).max_n_ratio, 2);
}

TEST(TNFilterRegistry, OptionValuesAndRangeMessages)
{
    Filters fx;
    // 255 is the upper end of the range [0, 255] and is accepted, so the range is closed; 255.5 in
    // the table below is refused.
    auto bq = fx.make("base_qual", {{"min_median_base_qual", "255"}});
    EXPECT_EQ(static_cast<BaseQualityTNFilter&>(*bq).min_median_base_qual, 255);
    // An integer option takes the leading digits and ignores what follows, as std::stoi does:
    // "12abc" is 12, while "abc", with no digit to start from, is an error in the table below.
    auto ce = fx.make("clustered_events", {{"max_event_count", "12abc"}});
    EXPECT_EQ(static_cast<ClusteredEventsTNFilter&>(*ce).max_event_count, 12);
    struct Case {
        std::string filter, option, value, message;
    };
    // Two kinds of failure have different texts. A value that is no int at all, "abc" or
    // 3000000000 (above the largest 32-bit int, 2147483647), gives "Invalid ... value" with a line
    // break at the end. A number that was read but lies outside the limits gives a text that names
    // the limits.
    const std::vector<Case> cases = {
        {"base_qual", "min_median_base_qual", "255.5",
         "TNfilter: min_median_base_qual 255.5 is out of range [0, 255]."},
        {"clustered_events", "max_event_count", "0", "TNfilter: max_event_count 0 is not an int >= 1."},
        {"clustered_events", "max_event_count", "abc", "TNfilter: Invalid max_event_count value abc.\n"},
        {"clustered_events", "max_event_count", "3000000000",
         "TNfilter: Invalid max_event_count value 3000000000.\n"},
        {"haplotype", "max_haplotype_distance", "-1", "TNfilter: max_haplotype_distance -1 is not an int >= 0."},
        {"slippage", "slippage_rate", "1.5", "TNfilter: slippage_rate 1.5 is out of range [0, 1]."},
        {"slippage", "min_slippage_length", "-1", "TNfilter: min_slippage_length -1 is not an int >= 0."},
        {"normal_artifact", "normal_p_value", "2", "TNfilter: normal_p_value 2 is out of range [0, 1]."},
    };
    for (const Case& c : cases) {
        // The message is searched for, not compared as a whole, so text that the exception class
        // puts around it does not matter.
        const std::string msg = errorOf([&] { fx.make(c.filter, {{c.option, c.value}}); });
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.option << " " << c.value << ": " << msg;
    }
    // The lower limit itself is allowed: 0 passes where -1 in the table fails.
    EXPECT_NO_THROW(fx.make("haplotype", {{"max_haplotype_distance", "0"}}));
    // A lower limit of minus the largest double counts as no lower limit, so the message names the
    // upper one alone: "not a double <= 1" instead of a range. The next check does the same for
    // ints, where the mark is -INT_MAX.
    EXPECT_NE(errorOf([] { checkDoubleRange(-1.7976931348623157e308, 1, 2, "x"); }).find("x 2 is not a double <= 1"),
              std::string::npos);
    EXPECT_NE(errorOf([] { checkIntRange(-INT_MAX, 3, 4, "y"); }).find("y 4 is not an int <= 3"), std::string::npos);
}

TEST(TNFilterRoutines, LineInfoKeepsKeyOrderAndJoinsValues)
{
    // The entries the write adds to a line: in byte order of their keys, a key added again joins its values, and
    // a line after clear holds only its own.
    TNLineInfo added;
    auto text = [&]() {
        std::string out;
        for (size_t i = 0; i < added.size(); ++i)
            out += added[i].key + "=" + added[i].values + ";";
        return out;
    };
    added.addInt("STRQ", 93);
    added.addInt("GERMQ", -4);
    added.add("AS_FilterStatus", "SITE|weak_evidence,germline");
    added.addInt("ROQ", 0);
    added.add("aa", "");
    added.addInt("GERMQ", 7);
    // Byte order puts upper case before lower case, so "aa" comes last although it would lead an
    // alphabetical list. GERMQ shows joined values in the order they were added, -4 then 7, and an
    // empty value still writes its key and "=".
    EXPECT_EQ(text(), "AS_FilterStatus=SITE|weak_evidence,germline;GERMQ=-4,7;ROQ=0;STRQ=93;aa=;");
    added.clear();
    EXPECT_EQ(added.size(), 0u);
    // The same two keys as before, now added in the opposite order: neither the old values nor the
    // old keys may show up again after clear.
    added.addInt("ROQ", 12);
    added.add("AS_FilterStatus", "SITE");
    EXPECT_EQ(text(), "AS_FilterStatus=SITE;ROQ=12;");
}

TEST(TNFilterRoutines, StatusesGroupsAndQualities)
{
    // A probability has to exceed the threshold to fail an allele: 0.5 against 0.5 keeps the mark
    // SITE, 0.6 gets the filter's name.
    EXPECT_EQ(alleleStatusByThreshold({0.5, 0.6}, 0.5, "f"), (std::vector<std::string>{"SITE", "f"}));
    // The site fails only when each of its ALTs does. Here 0.4 passes, so the map stays empty; two
    // lines below, an empty probability list gives no status either, although "all fail" would
    // hold trivially for it.
    EXPECT_TRUE(siteStatusIfAllAltsFail({0.9, 0.4}, 0.5, "f").empty());
    // With both ALTs above the threshold the stored value is a fixed 1.0, not one of the
    // probabilities. The first-probability rule below differs in this too: it stores the
    // probability itself, 0.7.
    EXPECT_EQ(siteStatusIfAllAltsFail({0.9, 0.6}, 0.5, "f"), (std::map<std::string, double>{{"f", 1.0}}));
    EXPECT_TRUE(siteStatusIfAllAltsFail({}, 0.5, "f").empty());
    // This rule looks at the first probability alone: 0.1 passes, so the 0.99 behind it changes
    // nothing.
    EXPECT_TRUE(siteStatusByFirstProb({0.1, 0.99}, 0.5, "f").empty());
    EXPECT_EQ(siteStatusByFirstProb({0.7, 0.1}, 0.5, "f"), (std::map<std::string, double>{{"f", 0.7}}));

    // Every filter's status rule gives what its status calls give (the write works the statuses out by rule).
    Filters fx;
    // The lists separate the rules from one another. {0.9, 0.4} and {0.4, 0.9} differ under the
    // first-probability rule but not under the all-ALTs rule, {0.5} sits exactly on the middle
    // threshold, {0, 1} tests the extremes, and the empty list is a filter without an opinion.
    const std::vector<std::vector<double>> probs = {{}, {0.5}, {0.2}, {0.9, 0.4}, {0.4, 0.9}, {0.9, 0.6}, {0, 1}};
    for (const auto& [name, builder] : tnFilterRegistry()) {
        auto f = fx.make(name);
        for (const std::vector<double>& p : probs) {
            for (double thr : {1e-10, 0.5, 0.9999999999}) {
                // Left empty, these two are the expected result of a filter whose rule is None.
                std::vector<std::string> alleles;
                std::map<std::string, double> site;
                switch (f->statusRule()) {
                case TNFilter::StatusRule::ByThreshold:
                    alleles = alleleStatusByThreshold(p, thr, name);
                    site = siteStatusIfAllAltsFail(p, thr, name);
                    break;
                case TNFilter::StatusRule::ByFirstProb: site = siteStatusByFirstProb(p, thr, name); break;
                case TNFilter::StatusRule::None: break;
                // continue leaves the switch and goes on with the next threshold, so a filter with
                // a rule of its own is not compared with the shared routines.
                case TNFilter::StatusRule::Other: continue;
                }
                EXPECT_EQ(f->alleleStatus(p, thr), alleles) << name;
                EXPECT_EQ(f->siteStatus(p, thr), site) << name;
            }
        }
    }

    typedef std::vector<std::vector<int>> G;
    // Brackets are dropped wherever they stand, even inside a number ("1[2],3" reads as 12 and 3).
    // Empty entries and groups without numbers vanish, so "|" gives no group at all. Text after
    // the digits is ignored ("6x" is 6). In "1,2|3," the last group ends in a comma and yields
    // nothing.
    const std::vector<std::pair<std::string, G>> groups = {
        {"[10,2|3,0]", {{10, 2}, {3, 0}}}, {"10,2|3,0", {{10, 2}, {3, 0}}}, {"|", {}}, {"1,,2|", {{1, 2}}},
        {"1,2|3,", {{1, 2}}}, {"", {}}, {"|4,5", {{4, 5}}}, {"-3,+4| 5,6x", {{-3, 4}, {5, 6}}},
        {"1[2],3", {{12, 3}}}, {"007,-0|999999999,-999999999", {{7, 0}, {999999999, -999999999}}}};
    // One buffer read into again and again ends as a fresh one would, whatever it held.
    G reused = {{9, 9, 9}, {8}, {7, 7}, {6}};
    // The buffer starts with more and longer groups than several of the wanted results, and the
    // list goes back and forth between long and empty results, so a leftover group or number would
    // show in the comparison.
    for (const auto& [text, want] : groups) {
        EXPECT_EQ(parseIntGroups(text), want) << text;
        parseIntGroups(text, reused);
        EXPECT_EQ(reused, want) << text;
    }
    // The errors are those of std::stoi: no digits, or a lone sign, is invalid_argument;
    // 99999999999 does not fit an int and is out_of_range.
    EXPECT_THROW(parseIntGroups("1,x"), std::invalid_argument);
    EXPECT_THROW(parseIntGroups("1,-|2,3"), std::invalid_argument);
    EXPECT_THROW(parseIntGroups("1,99999999999"), std::out_of_range);

    // Value texts convert as std::stod / std::stol would, prefixes, signs, spaces and errors included.
    VariantContext rec;
    // Each text exercises one habit of std::stod: leading space, explicit plus, trailing letters,
    // hexadecimal, missing digits on one side of the point, exponent, infinity and NaN.
    const std::vector<std::string> doubles = {"1.5", "-0.25", "+2", " 7", "3abc", "0x10", "-0", ".5", "2.",
                                              "1E3", "-inf", "nan", "6.00"};
    rec.info["D"] = doubles;
    const std::vector<double> gotD = infoAsDoubles(rec, "D", {});
    ASSERT_EQ(gotD.size(), doubles.size());
    for (size_t i = 0; i < doubles.size(); ++i) {
        const double want = std::stod(doubles[i]);
        // NaN is unequal to itself, so it needs its own test. The sign is checked separately on
        // the next line because -0 == 0 would accept a lost minus.
        EXPECT_TRUE(gotD[i] == want || (std::isnan(want) && std::isnan(gotD[i]))) << doubles[i];
        EXPECT_EQ(std::signbit(gotD[i]), std::signbit(want)) << doubles[i];
    }
    // Plain decimals of every length round as strtod rounds them (short ones take a quicker way).
    std::mt19937 rng(17);
    // Cases at the edge of what a double can hold. 9007199254740993 is 2^53 + 1, which has no
    // double of its own and rounds to the even neighbour 9007199254740992; the texts of 15 and 16
    // digits lie on either side of the length up to which decimal integers are exact.
    std::vector<std::string> decimals = {"0.1", "-0.000", "123456789012345", "1234567890123456", "0.3",
                                         "9007199254740993", "0.0000000000000000000001", "1.00000000000000000000001",
                                         "46.20", "-1.5e3", "00000000000000000001.5"};
    // Up to 12 digits before the point and 13 after it, about one in four negative. The fixed seed
    // makes the list the same on each run, since the standard fixes the output of mt19937.
    for (int i = 0; i < 3000; ++i) {
        std::string t = rng() % 4 ? "" : "-";
        const int whole = 1 + (int)(rng() % 12), fraction = (int)(rng() % 14);
        for (int d = 0; d < whole; ++d)
            t += (char)('0' + rng() % 10);
        // Without fraction digits the point is left out too, so plain integers are among the
        // texts.
        if (fraction)
            t += '.';
        for (int d = 0; d < fraction; ++d)
            t += (char)('0' + rng() % 10);
        decimals.push_back(t);
    }
    rec.info["R"] = decimals;
    const std::vector<double> gotR = infoAsDoubles(rec, "R", {});
    ASSERT_EQ(gotR.size(), decimals.size());
    for (size_t i = 0; i < decimals.size(); ++i) {
        const double want = strtod(decimals[i].c_str(), nullptr);
        // Comparing the bytes catches an error in the last bit as well as a lost sign in "-0.000".
        // The test stops at the first bad text instead of printing up to three thousand.
        ASSERT_EQ(std::memcmp(&gotR[i], &want, sizeof want), 0) << decimals[i];
    }
    const std::vector<std::string> ints = {"12", "-3", "+4", "5x", " 6", "007", "-0"};
    rec.info["I"] = ints;
    const std::vector<int> gotI = infoAsInts(rec, "I");
    ASSERT_EQ(gotI.size(), ints.size());
    for (size_t i = 0; i < ints.size(); ++i)
        EXPECT_EQ(gotI[i], (int)std::stol(ints[i])) << ints[i];
    // None of the three holds a digit, so both the double and the int reader have nothing to
    // convert.
    for (const char* bad : {"x", "-", "."}) {
        rec.info["B"] = {bad};
        EXPECT_THROW(infoAsDoubles(rec, "B", {}), std::invalid_argument) << bad;
        EXPECT_THROW(infoAsInts(rec, "B"), std::invalid_argument) << bad;
    }
    // One value is too large for a double, the other is below the smallest normal one. std::stod
    // throws out_of_range for both where strtod reports ERANGE, so the readers have to refuse
    // 1e-320 rather than return the tiny number.
    for (const char* bad : {"1e999", "1e-320"}) {
        rec.info["B"] = {bad};
        EXPECT_THROW(infoAsDoubles(rec, "B", {}), std::out_of_range) << bad;
    }
    // Twenty nines exceed a 64-bit long, so the value cannot even be read before it is narrowed to
    // int.
    rec.info["B"] = {"99999999999999999999"};
    EXPECT_THROW(infoAsInts(rec, "B"), std::out_of_range);

    // The quality is -10 log10(p), held between 1 and 93. 1e-10 would be 100 and is cut to 93;
    // probability 0 and an empty list give 93 as well; 1.0 would be 0 and is raised to 1; 0.5
    // gives 3.01, rounded to 3; 0.01 gives 20.
    EXPECT_EQ(tnPhredQuality({}), 93);
    EXPECT_EQ(tnPhredQuality({0.0}), 93);
    EXPECT_EQ(tnPhredQuality({1e-10}), 93);
    EXPECT_EQ(tnPhredQuality({1.0}), 1);
    EXPECT_EQ(tnPhredQuality({0.5}), 3);
    EXPECT_EQ(tnPhredQuality({0.01}), 20);
}

// The readers over a record's line (what the filters use) give what the readers over the filled context give,
// errors included, for a lazy and an eager getter.
TEST(TNFilterRoutines, LineReadersMatchContextReaders)
{
    // Good values, values with junk, empty ones ("" and ",") and unreadable or overflowing ones.
    // Lists such as "12,5x,007" also check that values are split at the commas before they are
    // converted.
    const std::vector<std::string> texts = {"1.5,-0.25", "+2", " 7", "3abc", "0x10,-0", ".5,2.", "1E3", "-inf",
                                            "nan", "", ",", "x", "-", ".", "1e999", "1e-320",
                                            "99999999999999999999", "12,5x,007", "3000000000,-4"};
    // Makes a read comparable as text: the values, or the kind of error. As text, NaN equals NaN,
    // and the added "-" keeps -0 apart from 0. to_string rounds to six decimals, so exact
    // conversion is not what this test proves. An exception of a third kind is not caught and
    // fails the test.
    auto outcome = [](auto read) -> std::string {
        try {
            std::string out;
            for (double v : read())
                out += std::to_string(v) + (std::signbit(v) ? "-," : ",");
            return out;
        } catch (const std::invalid_argument&) {
            return "invalid";
        } catch (const std::out_of_range&) {
            return "range";
        }
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE("[" + t + "]");
        // The line is put together with real tabs and parsed here, not through Rec, because the
        // text " 7" holds a space that Rec would turn into a column break. The text serves both as
        // INFO D and as the tumor's AD; the normal's column stops after GT, so its AD is absent.
        std::string line = "c\t1\t.\tA\tC\t.\t.\tF;D=" + t + "\tGT:AD\t0/1:" + t + "\t0/0";
        VCFCache::Event event;
        ASSERT_EQ(VCFCache::Event::parse(event, line.data()), 0);
        VCFHeader header;
        header.samples = {"T", "N"};
        VariantContext eagerCtx, lazyCtx;
        VariantGetter::Fields fields;
        // eagerCtx is the reference for the comparisons below, so this getter has to be built
        // first: its construction is what fills the context. The lazy one gets an additional
        // Fields object instead.
        const VariantGetter eager(event, header, eagerCtx);
        const VariantGetter lazy(event, header, lazyCtx, fields);
        // 42 occurs in none of the texts, so a result of 42 can only be the fallback.
        const std::vector<double> fb = {42};
        for (const VariantGetter* g : {&eager, &lazy}) {
            // D carries the text, F stands in the line as a flag without a value, and Z is not in
            // the line.
            for (const char* key : {"D", "F", "Z"}) {
                const std::string want = outcome([&] { return infoAsDoubles(eagerCtx, key, fb); });
                EXPECT_EQ(outcome([&] { return infoAsDoubles(*g, key, fb); }), want) << key;
                // The ints are widened to double so that outcome can print both kinds of list. An
                // int converts to double without loss.
                const std::string wantInt = outcome([&] {
                    const std::vector<int> v = infoAsInts(eagerCtx, key);
                    return std::vector<double>(v.begin(), v.end());
                });
                EXPECT_EQ(outcome([&] {
                    const std::vector<int> v = infoAsInts(*g, key);
                    return std::vector<double>(v.begin(), v.end());
                }), wantInt) << key;
            }
            // X is a sample the header does not name.
            for (const char* sample : {"T", "N", "X"}) {
                EXPECT_EQ(outcome([&] { return formatAsDoubles(*g, sample, "AD", fb); }),
                          outcome([&] { return formatAsDoubles(eagerCtx, sample, "AD", fb); }))
                    << sample;
                // Generic, so that the same call runs once on the getter and once on the context;
                // the fallback 7 is the same in both.
                auto ints = [&](auto& record) {
                    const std::vector<int> v = formatAsInts(record, sample, "AD", {7});
                    return std::vector<double>(v.begin(), v.end());
                };
                EXPECT_EQ(outcome([&] { return ints(*g); }), outcome([&] { return ints(eagerCtx); })) << sample;
                // The model's data read AD as std::stol reads each value, and fails where it fails.
                std::vector<long> longs = {9};
                // longs holds a 9 from before. The reader takes no fallback and writes over its
                // argument, so the 9 must be gone afterwards, even when the sample has no AD.
                EXPECT_EQ(outcome([&] {
                    formatAsLongs(*g, sample, "AD", longs);
                    return std::vector<double>(longs.begin(), longs.end());
                }), outcome([&] {
                    std::vector<double> v;
                    for (const std::string& text : eagerCtx.getFormat(sample, "AD"))
                        v.push_back((double)std::stol(text));
                    return v;
                })) << sample;
            }
            // ... and TLOD as std::stod does.
            std::vector<double> doubles = {9};
            // The form with an output buffer has no fallback: for an absent key the expected list
            // is empty, and the old 9 must not survive.
            EXPECT_EQ(outcome([&] {
                infoAsDoubles(*g, "D", doubles);
                return doubles;
            }), outcome([&] {
                std::vector<double> v;
                if (auto it = eagerCtx.info.find("D"); it != eagerCtx.info.end())
                    for (const std::string& text : it->second)
                        v.push_back(std::stod(text));
                return v;
            }));
        }
    }
}

// ---- hard filters ------------------------------------------------------------------------------------------

TEST(TNHardFilters, TableOfRecords)
{
    Filters fx;
    // Begins with a space, so that it can be put straight behind the INFO column. It carries one
    // ALT count and frequency; the cases whose filter reads the sample columns spell out their
    // own.
    const std::string fmt = " GT:AD:AF 0/1:20,10:0.02 0/0:4,0:0";
    struct Case {
        std::string filter;
        Options options;
        std::string line;
        // One value for each ALT, 1 for an artifact and 0 for none. An empty list means the filter
        // has no opinion, which is not the same as zeros.
        std::vector<double> want;
    };
    // Several pairs sit on either side of a limit. Median base quality 20 still passes and 15
    // fails. With mapping quality 20 an insertion of 5 bases gets 0 and one of 4 gets 1. Fragment
    // medians 300 and 10300 differ by exactly 10000 and pass, 10400 fails. Two event counts pass,
    // three fail. MBQ, MMQ and MFRL start with the reference value, MPOS does not, so MPOS=0,-1,5
    // covers three ALTs.
    const std::vector<Case> cases = {
        {"base_qual", {}, "c 10 . A C,G . . MBQ=30,15,25" + fmt, {1, 0}},
        {"base_qual", {}, "c 10 . A C . . MBQ=30" + fmt, {}},
        {"base_qual", {}, "c 10 . A C . . DP=3" + fmt, {}},
        {"base_qual", {}, "c 10 . A C . . MBQ=30,20" + fmt, {0}},
        {"map_qual", {}, "c 10 . A ACCCCC . . MMQ=60,20" + fmt, {0}},
        {"map_qual", {}, "c 10 . A ACCCC . . MMQ=60,20" + fmt, {1}},
        {"map_qual", {}, "c 10 . ACCCCCCC A . . MMQ=60,20" + fmt, {1}},
        {"map_qual", {}, "c 10 . A C,<*> . . MMQ=60,20,20" + fmt, {1, 0}},
        {"fragment", {}, "c 10 . A C,G . . MFRL=300,10400,5" + fmt, {1, 1}},
        {"fragment", {}, "c 10 . A C . . MFRL=300,10300" + fmt, {0}},
        {"position", {}, "c 10 . A C,G,T . . MPOS=0,-1,5" + fmt, {1, 0, 0}},
        {"low_allele_frac", {{"min_tumor_af", "0.05"}}, "c 10 . A C,G . . . GT:AF 0/1:0.02,0.3 0/0:0,0", {1, 0}},
        {"low_allele_frac", {{"min_tumor_af", "0.05"}}, "c 10 . A C . . . GT 0/1 0/0", {}},
        {"multiallelic", {}, "c 10 . A C,G . . TLOD=10.5,3.1" + fmt, {1, 1}},
        {"multiallelic", {}, "c 10 . A C,G . . TLOD=10.5,2.0" + fmt, {0, 0}},
        {"clustered_events", {}, "c 10 . A C,G . . ECNT=3" + fmt, {1, 1}},
        {"clustered_events", {}, "c 10 . A C,G . . ECNT=2" + fmt, {0, 0}},
        {"n_ratio", {}, "c 10 . A C . . NCount=6" + fmt, {}},
        {"strict_strand", {{"min_alt_reads_per_strand", "1"}}, "c 10 . A C . . AS_SB_TABLE=10,12|3,0" + fmt, {1}},
        {"strict_strand", {{"min_alt_reads_per_strand", "5"}}, "c 10 . A C . . AS_SB_TABLE=10,12|3,2" + fmt, {0}},
        {"strict_strand", {}, "c 10 . A C . . AS_SB_TABLE=10,12|3,0" + fmt, {}},
        {"strict_strand", {{"min_alt_reads_per_strand", "1"}}, "c 10 . A C,<*> . . AS_SB_TABLE=10,12|3,1|0,0" + fmt,
         {0, 0}},
        {"strict_strand", {{"min_alt_reads_per_strand", "1"}}, "c 10 . A C,G . . AS_SB_TABLE=10,12|3,1" + fmt, {}},
        {"duplicate", {{"unique_alt_reads", "3"}}, "c 10 . A C,G . . AS_UNIQ_ALT_READ_COUNT=2,5" + fmt, {1, 0}},
        {"panel_of_normals", {}, "c 10 . A C,G . . PON" + fmt, {1, 1}},
        {"panel_of_normals", {}, "c 10 . A C,G . . DP=4" + fmt, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(predict(*fx.make(c.filter, c.options), c.line), c.want) << c.filter << ": " << c.line;

    // n_ratio on: 6 / 10 >= 0.5; with a normal whose AD starts with 4 the ratio is 6 / 6.
    TNFilterContext tumorOnly{"T", "", &fx.clustering};
    std::unique_ptr<TNFilter> nr(
        tnFilterRegistry().at("n_ratio")->create({{"max_n_ratio", "0.5"}}, tumorOnly, "n_ratio"));
    EXPECT_EQ(predict(*nr, "c 10 . A C . . NCount=6 GT:AD 0/1:20,10 0/0:4,0"), std::vector<double>{1});
    auto withNormal = fx.make("n_ratio", {{"max_n_ratio", "0.9"}});
    EXPECT_EQ(predict(*withNormal, "c 10 . A C . . NCount=6 GT:AD 0/1:20,10 0/0:4,0"), std::vector<double>{1});
    // 5 / 6 is about 0.83 and stays below 0.9, where 6 / 6 in the line above exceeds it.
    EXPECT_EQ(predict(*withNormal, "c 10 . A C . . NCount=5 GT:AD 0/1:20,10 0/0:4,0"), std::vector<double>{0});
    // A value that is no number is not treated as missing: the conversion error leaves the filter.
    EXPECT_THROW(predict(*fx.make("base_qual"), "c 10 . A C . . MBQ=30,x" + fmt), std::invalid_argument);
}

// ---- strand bias and haplotype ------------------------------------------------------------------------------

TEST(TNStrandBias, ProbabilitiesOfTheInitialModel)
{
    Filters fx;
    auto sb = fx.make("strand_bias");
    auto& f = static_cast<StrandBiasTNFilter&>(*sb);
    // The table lists forward and reverse reads, first for the reference and then for each ALT.
    // Here the reference is balanced at 20 and 20, while the 10 ALT reads are all forward, which
    // is evidence for an artifact on the forward strand alone.
    Rec one("c 10 . A C . . AS_SB_TABLE=20,20|10,0 GT 0/1 0/0");
    auto r = f.computeRecords(*one.getter);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NEAR(r[0].forwardArtifactProb, 0.0124, 0.0005);
    EXPECT_LT(r[0].reverseArtifactProb, 1e-6);
    // The same format in brackets, which must read alike. With 5 ALT reads on each strand neither
    // direction is favoured, so both probabilities are tiny and equal.
    Rec balanced("c 10 . A C . . AS_SB_TABLE=[20,20|5,5] GT 0/1 0/0");
    r = f.computeRecords(*balanced.getter);
    EXPECT_NEAR(r[0].forwardArtifactProb, 1.1e-11, 0.1e-11);
    EXPECT_NEAR(r[0].reverseArtifactProb, 1.1e-11, 0.1e-11);
    // This is the first table with each count doubled. The proportions are the same, yet the value
    // rises from about 0.012 to 0.71, because more reads make a chance imbalance less likely.
    EXPECT_NEAR(predict(f, "c 10 . A C . . AS_SB_TABLE=40,40|20,0 GT 0/1 0/0")[0], 0.71, 0.01);
    // Long indels are never strand artifacts; a symbolic allele gets 0 and stays out of the depths.
    EXPECT_EQ(predict(f, "c 10 . A ACCCCC . . AS_SB_TABLE=40,40|20,0 GT 0/1 0/0"), std::vector<double>{0});
    Rec sym("c 10 . A C,<*> . . AS_SB_TABLE=40,40|20,0|7,7 GT 0/1 0/0");
    r = f.computeRecords(*sym.getter);
    ASSERT_EQ(r.size(), 2u);
    // 40 reference reads and 20 from ALT C make 60. Had the 7 forward reads of the symbolic allele
    // been counted, this would be 67.
    EXPECT_EQ(r[0].forwardDepth, 60);
    EXPECT_EQ(r[1].forwardDepth, 0);
    // With a symbolic allele as its sole ALT the site gets no value at all, whereas beside a real
    // ALT the symbolic one keeps its slot with a 0. The line below has counts for the reference
    // but none for the ALT and gives no opinion either.
    EXPECT_TRUE(predict(f, "c 10 . A <*> . . AS_SB_TABLE=40,40|20,0 GT 0/1 0/0").empty());
    EXPECT_TRUE(predict(f, "c 10 . A C . . AS_SB_TABLE=40,40 GT 0/1 0/0").empty());
}

TEST(TNStrandBias, LearnTakesTheRecordsOfItsOwnRecord)
{
    // A learning engine predicts a record and then learns from it: learn keeps the records predict worked out
    // for that record, and works out its own for any other record.
    Filters fx;
    auto sb = fx.make("strand_bias");
    auto& f = static_cast<StrandBiasTNFilter&>(*sb);
    Rec first("c 10 . A C . . AS_SB_TABLE=20,20|10,0 GT 0/1 0/0");
    Rec second("c 30 . A C,G . . AS_SB_TABLE=30,10|0,8|2,2 GT 0/1 0/0");
    std::vector<double> out;
    // The order of these five calls is the point. The first learn follows a predict of the same
    // record. The next predict leaves records of first behind, and the learn after it is given
    // second, which must not pick them up. The last learn has no predict before it.
    f.predictInto(*first.getter, {}, 0, out);
    f.learn(*first.getter, {}, {}, {});
    f.predictInto(*first.getter, {}, 0, out);
    f.learn(*second.getter, {}, {}, {});
    f.learn(*second.getter, {}, {}, {});
    const std::vector<StrandBiasTNFilter::VarRecord>& list = f.recordsByContig["c"];
    // One record for the ALT of first, then two for the ALTs of second, learned twice: 1 + 2 + 2 =
    // 5.
    ASSERT_EQ(list.size(), 5u);
    const auto a = f.computeRecords(*first.getter), b = f.computeRecords(*second.getter);
    // Pointers into a and b, which stay unchanged until the end of the test. The position tells
    // first (10) from second (30), the ALT count tells the two ALTs of second apart.
    const StrandBiasTNFilter::VarRecord* want[5] = {&a[0], &b[0], &b[1], &b[0], &b[1]};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(list[i].position, want[i]->position) << i;
        EXPECT_EQ(list[i].altForward, want[i]->altForward) << i;
        EXPECT_EQ(list[i].forwardArtifactProb, want[i]->forwardArtifactProb) << i;
    }
}

TEST(TNStrandBias, PreparedRecordsGiveWhatPredictGives)
{
    // The record part worked out on one filter and the model part on a clone after the same fit give predict's
    // values, and learn then keeps predict's records; a table prepare cannot read fails as predict does.
    Filters fx;
    auto sb = fx.make("strand_bias");
    auto& f = static_cast<StrandBiasTNFilter&>(*sb);
    Rec strong("c 30 . A C . . AS_SB_TABLE=40,40|40,0 GT 0/1 0/0");
    // Twenty one-sided records move the fitted model away from its initial values. With the
    // initial model, a clone that failed to carry the fit over would go unnoticed.
    for (int i = 0; i < 20; ++i)
        f.learn(*strong.getter, {}, {}, {});
    f.finishLearning();
    std::unique_ptr<TNFilter> copy(f.clone());
    auto& clone = static_cast<StrandBiasTNFilter&>(*copy);
    const char* const lines[] = {
        "c 10 . A C . . AS_SB_TABLE=20,20|10,0 GT 0/1 0/0",          // one strand
        "c 20 . A C,G . . AS_SB_TABLE=30,10|0,8|2,2 GT 0/1 0/0",     // two ALTs
        "c 40 . A C,<*> . . AS_SB_TABLE=40,40|20,0|7,7 GT 0/1 0/0",  // a symbolic ALT
        "c 50 . A ACCCCC . . AS_SB_TABLE=40,40|20,0 GT 0/1 0/0",     // a long indel
        "c 60 . A C . . AS_SB_TABLE=40,40 GT 0/1 0/0",               // no ALT counts
        "c 70 . A C . . DP=4 GT 0/1 0/0",                            // no table
    };
    // Both buffers start with junk that prepareInto and predictPrepared have to replace, also for
    // the last two lines, where there is nothing to rate.
    std::vector<double> parts = {1, 2, 3}, out = {4};
    for (const char* line : lines) {
        Rec r(line);
        // The two halves run on different objects: f turns the line into plain numbers, the clone
        // turns those numbers into values with its own copy of the model. Nothing else passes
        // between them but the array and its length.
        f.prepareInto(*r.getter, parts);
        clone.predictPrepared(*r.getter, parts.data(), parts.size(), out);
        EXPECT_EQ(out, predict(f, line)) << line;
        // learn comes directly after predictPrepared for the same record, so the records it keeps
        // have to be the ones just worked out from the prepared numbers.
        clone.learn(*r.getter, {}, {}, {});
    }
    const std::vector<StrandBiasTNFilter::VarRecord>& kept = clone.recordsByContig["c"];
    std::vector<StrandBiasTNFilter::VarRecord> want;
    for (const char* line : lines) {
        // The temporary Rec lives to the end of this full expression, so the getter is valid while
        // computeRecords runs. The result is held by value and does not depend on the Rec
        // afterwards.
        const auto records = f.computeRecords(*Rec(line).getter);
        want.insert(want.end(), records.begin(), records.end());
    }
    ASSERT_EQ(kept.size(), want.size());
    // One record for the first line, two for each of the two-ALT lines (the symbolic ALT counts),
    // one for the long indel, and none for the two lines without ALT counts: 1 + 2 + 2 + 1 = 6.
    ASSERT_EQ(want.size(), 6u);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(kept[i].position, want[i].position) << i;
        EXPECT_EQ(kept[i].forwardDepth, want[i].forwardDepth) << i;
        EXPECT_EQ(kept[i].reverseDepth, want[i].reverseDepth) << i;
        EXPECT_EQ(kept[i].altForward, want[i].altForward) << i;
        EXPECT_EQ(kept[i].altReverse, want[i].altReverse) << i;
        EXPECT_EQ(kept[i].forwardArtifactProb, want[i].forwardArtifactProb) << i;
        EXPECT_EQ(kept[i].reverseArtifactProb, want[i].reverseArtifactProb) << i;
    }
    Rec bad("c 80 . A C . . AS_SB_TABLE=20,x|10,0 GT 0/1 0/0");
    const std::string message = errorOf([&] { f.predict(*bad.getter, {}, 0); });
    // Without this check the comparison below would also hold if neither call threw, since errorOf
    // returns an empty text then.
    EXPECT_NE(message, "");
    EXPECT_EQ(errorOf([&] { f.prepareInto(*bad.getter, parts); }), message);
}

TEST(TNStrandBias, FitFromMergedClones)
{
    Filters fx;
    auto master = fx.make("strand_bias");
    auto& f = static_cast<StrandBiasTNFilter&>(*master);
    std::unique_ptr<TNFilter> a(f.clone()), b(f.clone());
    // Records whose probabilities all stay below 0.1: no candidate, prior 1/(nonArtifactSum + 1001).
    Rec r1("c 10 . A C . . AS_SB_TABLE=20,20|5,5 GT 0/1 0/0");
    Rec r2("c 20 . A C . . AS_SB_TABLE=20,20|0,0 GT 0/1 0/0");
    // The clones learn separately, as parallel pieces would, and the master has seen no record
    // itself. What it fits below comes entirely from the two merges.
    a->learn(*r1.getter, {}, {}, {});
    b->learn(*r2.getter, {}, {}, {});
    f.merge(*a);
    f.merge(*b);
    ASSERT_EQ(f.recordsByContig["c"].size(), 2u);
    f.finishLearning();
    // The fit uses the records up, so a filter can go through another learning round without
    // counting the earlier one again.
    EXPECT_TRUE(f.recordsByContig.empty());
    // Two records contribute one minus their artifact probability each, together 2 less 2.2e-11,
    // so the prior is about 1 / 1003, or 0.000997.
    EXPECT_NEAR(f.artifactPrior, 1.0 / (2 - 2.2e-11 + 1001), 1e-12);
    // Without a candidate the shape keeps its starting ratio: beta at 20 times alpha, which is a
    // mean of 1 / 21, about 0.048.
    EXPECT_NEAR(f.artifactBeta / f.artifactAlpha, 20.0, 1e-9);

    // A strong candidate raises the prior and moves the mean towards its allele fraction.
    Rec strong("c 30 . A C . . AS_SB_TABLE=40,40|40,0 GT 0/1 0/0");
    // Forward depth is 40 + 40 = 80 with 40 ALT reads, an allele fraction of 0.5. Fifty such
    // records pull the mean from 0.048 past 0.3. The same filter is used on purpose: it learns
    // again after a finished fit.
    for (int i = 0; i < 50; ++i)
        f.learn(*strong.getter, {}, {}, {});
    f.finishLearning();
    EXPECT_GT(f.artifactPrior, 0.01);
    EXPECT_GT(f.artifactAlpha / (f.artifactAlpha + f.artifactBeta), 0.3);
}

TEST(TNLearnedFilters, TakenClonesFoldAsMergedOnes)
{
    // Clones folded in by mergeTaken (what they gathered kept aside until the finish) leave the master as merge
    // does: the same records in the same order per contig and key, also with a merge in between.
    Filters fx;
    // Used as a key in the outputs, as the filter whose value the haplotype filter learns from. It
    // does not learn itself.
    auto sb = fx.make("strand_bias");
    // Appended to the lines below. The phase set and phased genotype are the same throughout, so
    // for the haplotype filter the contig is what tells the groups apart.
    const std::string phased = " GT:PGT:PID 0|1:0|1:10_A_C 0/0:.:.";
    // Contig d occurs in the first and the last piece and position 40 of c in two pieces, so order
    // within a contig can go wrong. The second piece is empty and must be harmless in both ways of
    // merging.
    const std::vector<std::vector<std::string>> pieces = {
        {"c 10 . A C . . AS_SB_TABLE=20,20|5,0", "c 40 . A C . . AS_SB_TABLE=9,9|0,6",
         "d 5 . A C . . AS_SB_TABLE=3,3|3,3"},
        {},
        {"c 40 . A C . . AS_SB_TABLE=30,2|8,0", "c 90 . A C,G . . AS_SB_TABLE=12,12|6,0|0,4"},
        {"d 7 . A C . . AS_SB_TABLE=5,5|5,0", "e 1 . A C . . AS_SB_TABLE=2,2|2,2"},
    };
    for (const std::string kind : {"strand_bias", "haplotype"}) {
        // The clones are made before any is folded in, as a stage's seeds are.
        auto merged = fx.make(kind), taken = fx.make(kind);
        std::vector<std::unique_ptr<TNFilter>> as, bs;
        for (size_t k = 0; k < pieces.size(); ++k) {
            as.emplace_back(merged->clone());
            bs.emplace_back(taken->clone());
        }
        for (size_t k = 0; k < pieces.size(); ++k) {
            TNFilter* a = as[k].get();
            TNFilter* b = bs[k].get();
            for (const std::string& text : pieces[k]) {
                Rec r(text + phased);
                // The value depends on the piece, 0.1 for the first up to 0.4 for the last, so a
                // swapped order of the pieces shows up in what the haplotype filter learned.
                const std::map<TNFilter*, std::vector<double>> outputs{{sb.get(), {0.1 * (double)(k + 1)}}};
                a->learn(*r.getter, {}, {}, outputs);
                b->learn(*r.getter, {}, {}, outputs);
            }
            merged->merge(*a);
            // The third piece goes through merge while the first two are still set aside.
            // Appending it at once would put its records before theirs, so merge has to fold in
            // what is waiting first.
            if (k == 2)
                taken->merge(*b);
            else
                taken->mergeTaken(*b);
        }
        if (kind == "strand_bias") {
            auto& m = static_cast<StrandBiasTNFilter&>(*merged);
            auto& t = static_cast<StrandBiasTNFilter&>(*taken);
            // finishLearning would empty the records, so the test folds by hand to be able to look
            // at them.
            t.foldTaken();
            ASSERT_EQ(t.recordsByContig.size(), m.recordsByContig.size());
            for (const auto& [contig, records] : m.recordsByContig) {
                const auto& other = t.recordsByContig[contig];
                ASSERT_EQ(other.size(), records.size()) << contig;
                for (size_t i = 0; i < records.size(); ++i)
                    EXPECT_TRUE(other[i].position == records[i].position &&
                                other[i].altForward == records[i].altForward &&
                                other[i].forwardArtifactProb == records[i].forwardArtifactProb)
                        << contig << " " << i;
            }
            m.finishLearning();
            t.finishLearning();
            // Exact equality on doubles: the fit sums floating-point numbers, and the same records
            // in another order could already differ in the last bit.
            EXPECT_EQ(t.artifactPrior, m.artifactPrior);
            EXPECT_EQ(t.artifactAlpha, m.artifactAlpha);
        } else {
            auto& m = static_cast<FilteredHaplotypeTNFilter&>(*merged);
            auto& t = static_cast<FilteredHaplotypeTNFilter&>(*taken);
            t.foldTaken();
            EXPECT_EQ(t.learnedHaplotypes, m.learnedHaplotypes);
            // Contigs c, d and e with one phase set each. It also makes sure that the comparison
            // above is not between two empty maps.
            ASSERT_EQ(m.learnedHaplotypes.size(), 3u);
        }
    }
}

TEST(TNStrandBias, ArtifactFitWeighsCandidatesAsTheLikelihoodSumsThem)
{
    // The fit's search reads the candidates' likelihood from per-count tables: it ends where a search over
    // artifactLogLikelihood ends, to the bit, also for counts past the tables' reach and records that came out
    // of position order.
    struct Case {
        const char* what;
        std::vector<std::string> lines;
    };
    // The counts in "deep" reach 15000 + 8000 forward reads, far above the other cases, and
    // "unordered" gives position 40 before 10 and 20. "shallow" has a second contig and a record
    // with two ALTs.
    const Case cases[] = {
        {"shallow", {"c 10 . A C . . AS_SB_TABLE=20,20|10,0 GT 0/1 0/0", "c 20 . A C . . AS_SB_TABLE=40,40|40,0 GT 0/1 0/0",
                     "c 30 . A C,G . . AS_SB_TABLE=30,10|0,8|2,2 GT 0/1 0/0",
                     "c 40 . A C . . AS_SB_TABLE=90,60|0,33 GT 0/1 0/0", "d 5 . A C . . AS_SB_TABLE=7,3|6,0 GT 0/1 0/0"}},
        {"deep", {"c 10 . A C . . AS_SB_TABLE=40,40|40,0 GT 0/1 0/0",
                  "c 20 . A C . . AS_SB_TABLE=15000,15000|3000,0 GT 0/1 0/0",
                  "c 30 . A C . . AS_SB_TABLE=15000,15000|8000,0 GT 0/1 0/0",
                  "c 40 . A C . . AS_SB_TABLE=15000,15000|1000,0 GT 0/1 0/0"}},
        {"unordered", {"c 40 . A C . . AS_SB_TABLE=90,60|0,33 GT 0/1 0/0",
                       "c 10 . A C . . AS_SB_TABLE=20,20|10,0 GT 0/1 0/0", "c 20 . A C . . AS_SB_TABLE=40,40|40,0 GT 0/1 0/0"}},
    };
    for (const Case& c : cases) {
        Filters fx;
        auto sb = fx.make("strand_bias");
        auto& f = static_cast<StrandBiasTNFilter&>(*sb);
        // Each line is learned three times, so there are several records at one position and their
        // order among themselves matters as well.
        for (int round = 0; round < 3; ++round)
            for (const std::string& line : c.lines)
                f.learn(*Rec(line).getter, {}, {}, {});
        // The search as the fit states it, over the records in position order.
        std::map<std::string, std::vector<StrandBiasTNFilter::VarRecord>> records = f.recordsByContig;
        std::vector<const StrandBiasTNFilter::VarRecord*> candidates;
        double alt = 0, depth = 0;
        for (auto& [contig, list] : records) {
            // The sort comes before the pointers are taken: it moves records about, and a pointer
            // taken earlier would show a different record afterwards. It is stable, so records at
            // one position stay in the order they were learned.
            std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.position < b.position; });
            for (const auto& r : list)
                if (r.forwardArtifactProb + r.reverseArtifactProb > f.minArtifactProbability)
                    candidates.push_back(&r);
        }
        for (const auto* r : candidates) {
            // Each strand's counts are weighted by the probability that this strand is the
            // artifact. A record with 10 forward ALT reads and a forward probability of 0.0124
            // adds 0.124 reads, not 10.
            alt += r->altForward * r->forwardArtifactProb + r->altReverse * r->reverseArtifactProb;
            depth += r->forwardDepth * r->forwardArtifactProb + r->reverseDepth * r->reverseArtifactProb;
        }
        ASSERT_FALSE(candidates.empty()) << c.what;
        // The initial shape acts as reads seen beforehand: without candidates the mean would be
        // initialAlpha / (initialAlpha + initialBeta), and a few weighted reads move it only a
        // little.
        const double mean = (alt + f.initialAlpha) / (depth + f.initialAlpha + f.initialBeta);
        // The mean is held fixed and the search runs over alpha alone, between 0.01 and 100 from
        // the initial value. The settings must be those of the filter: another tolerance ends at a
        // slightly different alpha, and the comparison below is exact.
        const double want =
            BrentOptimizer(100, 0.01, 0.01)
                .optimize([&](double a) { return f.artifactLogLikelihood(candidates, mean, a); }, false, 0.01, 100,
                          f.initialAlpha)
                .first;
        f.finishLearning();
        EXPECT_EQ(f.artifactAlpha, want) << c.what;
        // Beta follows from mean = alpha / (alpha + beta). A mean of 0.25, for example, gives beta
        // = 3 alpha.
        EXPECT_EQ(f.artifactBeta, (1 / mean - 1) * want) << c.what;
    }
}

TEST(TNHaplotype, NeighboursOnThePhasedHaplotype)
{
    Filters fx;
    auto hap = fx.make("haplotype");
    auto sb = fx.make("strand_bias");
    auto weak = fx.make("weak_evidence");
    const std::string phased = " GT:PGT:PID 0|1:0|1:10_A_C 0/0:.:.";
    // The positions set the distances: near lies 50 bases from first, far lies 100 from near and
    // 150 from first. otherContig has the position and phase of first, but on contig d.
    Rec first("c 10 . A C . . DP=1" + phased);
    Rec near("c 60 . A C . . DP=1" + phased);
    Rec far("c 160 . A C,G . . DP=1" + phased);
    Rec otherContig("d 10 . A C . . DP=1" + phased);
    std::unique_ptr<TNFilter> clone(hap->clone());
    // Of the three values given for this record only the strand bias 0.8 is learned. The larger
    // ones, 0.99 from the weak-evidence filter and 1.0 from the haplotype filter itself, must not
    // count, as the 0.8 expected below shows.
    clone->learn(*first.getter, {}, {}, {{sb.get(), {0.8}}, {weak.get(), {0.99}}, {hap.get(), {1.0}}});
    clone->learn(*near.getter, {}, {}, {{sb.get(), {0.3}}});
    hap->merge(*clone);
    EXPECT_TRUE(predict(*hap, std::string("c 60 . A C . . DP=1") + phased).empty());  // before the pass ends
    hap->finishLearning();
    // The record takes the highest value within reach, 0.8 from its neighbour, above its own 0.3.
    EXPECT_EQ(hap->predict(*near.getter, {}, 0), std::vector<double>{0.8});
    // near is within reach at 100 bases, first at 150 is not, otherwise this would be 0.8. Both
    // ALTs get the same value.
    EXPECT_EQ(hap->predict(*far.getter, {}, 0), (std::vector<double>{0.3, 0.3}));
    EXPECT_TRUE(hap->predict(*otherContig.getter, {}, 0).empty());
    // A neighbour judged only by the weak-evidence filter lifts nobody.
    auto hap2 = fx.make("haplotype", {{"max_haplotype_distance", "0"}});
    hap2->learn(*first.getter, {}, {}, {{weak.get(), {0.99}}});
    hap2->learn(*near.getter, {}, {}, {{sb.get(), {0.5}}});
    hap2->finishLearning();
    EXPECT_TRUE(hap2->predict(*first.getter, {}, 0).empty());
    // With distance 0 a record still sees its own position, so its own 0.5 comes back. first, 50
    // bases away, has nothing.
    EXPECT_EQ(hap2->predict(*near.getter, {}, 0), std::vector<double>{0.5});
}

// ---- model filters --------------------------------------------------------------------------------------------

TEST(TNModelFilters, GermlineWeakEvidenceSlippage)
{
    Filters fx;
    auto germ = fx.make("germline");
    const std::string ad = " GT:AD:AF 0/1:30,30:0.5 0/0:40,0:0";
    // Germline needs both TLOD and POPAF; this line lacks the first, the next one the second.
    EXPECT_TRUE(predict(*germ, "c 10 . A C . . POPAF=2" + ad).empty());
    EXPECT_TRUE(predict(*germ, "c 10 . A C . . TLOD=9" + ad).empty());
    // POPAF is the negative log10 of the population frequency, so 0 stands for a frequency of 1.
    // That ALT settles the value for both, although the second has a frequency of 1e-9.
    EXPECT_EQ(predict(*germ, "c 10 . A C,G . . TLOD=9,3;POPAF=0,9" + ad), (std::vector<double>{1, 1}));
    EXPECT_TRUE(predict(*germ, "c 10 . A C . . TLOD=9;POPAF=11" + ad).empty());
    const double withoutNlod = predict(*germ, "c 10 . A C . . TLOD=9;POPAF=1" + ad)[0];
    // NLOD is a log10 odds as well: 2 means the normal's reads are 100 times more likely without
    // the variant, and the germline odds fall by that factor.
    const double withNlod = predict(*germ, "c 10 . A C . . TLOD=9;POPAF=1;NLOD=2" + ad)[0];
    EXPECT_GT(withoutNlod, 0.5);
    EXPECT_LT(withNlod, withoutNlod);
    // The odds shrink a hundredfold with NLOD 2.
    EXPECT_NEAR(withNlod / (1 - withNlod), withoutNlod / (1 - withoutNlod) / 100, 1e-6 * withoutNlod);
    Rec noAf("c 10 . A C . . TLOD=9;POPAF=1 GT:AD 0/1:30,30 0/0:4,0");
    // Without AF in the tumor column there is no opinion.
    EXPECT_TRUE(germ->predict(*noAf.getter, {}, 0).empty());
    // annotate gets an empty probability list and still writes the entry, with 93, the quality
    // tnPhredQuality gives an empty list.
    germ->annotate(noAf.ctx, {}, 0.1);
    EXPECT_EQ(noAf.ctx.info["GERMQ"], std::vector<std::string>{"93"});

    auto weak = fx.make("weak_evidence");
    Rec w("c 10 . A C . . TLOD=6.0 GT:AD 0/1:30,5 0/0:4,0");
    SomaticClustering::Datum d;
    // TLOD is in log10 units and the model works with natural logarithms. Dividing by log10(e),
    // 0.434, turns 6.0 into about 13.8. The depth of 35 is the tumor's 30 reference plus 5 ALT
    // reads.
    d.tumorLogOdds = 6.0 / 0.4342944819032518;
    d.altCount = 5;
    d.depth = 35;
    EXPECT_DOUBLE_EQ(weak->predict(*w.getter, {}, 0)[0], fx.clustering.errorProbabilityNoInsert(d));
    // Two ALTs but one TLOD value: the filter gives no opinion rather than rating the first ALT
    // alone.
    EXPECT_TRUE(predict(*weak, "c 10 . A C,G . . TLOD=6.0 GT:AD 0/1:30,5,1 0/0:4,0").empty());
    EXPECT_EQ(predict(*weak, "c 10 . A C,G . . TLOD=6.0,2 GT:AD 0/1:30,5,1 0/0:4,0,0").size(), 2u);
    // The shared model never stores a prior during prediction; a clone may, and hands it back in merge.
    const size_t known = fx.clustering.logPriors.size();
    predict(*weak, "c 10 . AAAAAAAAAAAAAAAAAAAAAAAAA A . . TLOD=6.0 GT:AD 0/1:30,5 0/0:4,0");
    EXPECT_EQ(fx.clustering.logPriors.size(), known);
    std::unique_ptr<TNFilter> clone(weak->clone());
    predict(*clone, "c 10 . AAAAAAAAAAAAAAAAAAAAAAAAA A . . TLOD=6.0 GT:AD 0/1:30,5 0/0:4,0");
    // The clone stored exactly one new prior although predict runs the filter twice, and merge
    // passes it on to the shared model.
    weak->merge(*clone);
    EXPECT_EQ(fx.clustering.logPriors.size(), known + 1);

    auto slip = fx.make("slippage");
    const std::string tad = " GT:AD 0/1:40,4 0/0:4,0";
    EXPECT_TRUE(predict(*slip, "c 10 . A AA . . RU=A" + tad).empty());
    EXPECT_TRUE(predict(*slip, "c 10 . A AA . . RPA=10,11" + tad).empty());
    // Seven repeats of one base are too short a run to count. The next line shows no change in
    // repeat number, the one after it a change by two units, and the fourth has no ALT count; each
    // gives 0 and not an empty list, since RPA and RU are there.
    EXPECT_EQ(predict(*slip, "c 10 . A AA . . RPA=7,8;RU=A" + tad), std::vector<double>{0});
    EXPECT_EQ(predict(*slip, "c 10 . A AA . . RPA=5,5;RU=A" + tad), std::vector<double>{0});
    EXPECT_EQ(predict(*slip, "c 10 . A AATAT . . RPA=4,2;RU=AT" + tad), std::vector<double>{0});
    EXPECT_EQ(predict(*slip, "c 10 . A AA . . RPA=10,11;RU=A GT:AD 0/1:40 0/0:4"), std::vector<double>{0});
    // Ten repeats growing by one unit, with 4 of 44 reads, is what slippage looks like. The same
    // record with a slippage rate of 0 gives 0 below.
    const double scored = predict(*slip, "c 10 . A AA . . RPA=10,11;RU=A" + tad)[0];
    EXPECT_GT(scored, 0.5);
    auto slip0 = fx.make("slippage", {{"slippage_rate", "0"}});
    EXPECT_EQ(predict(*slip0, "c 10 . A AA . . RPA=10,11;RU=A" + tad), std::vector<double>{0});
    Rec rpaOnly("c 10 . A AA . . RPA=10,11" + tad);
    // RPA alone is enough for the STRQ entry, although predict gives no opinion without RU.
    slip->annotate(rpaOnly.ctx, {}, 0.1);
    EXPECT_EQ(rpaOnly.ctx.info["STRQ"], std::vector<std::string>{"93"});
}

TEST(TNModelFilters, CountTablesFollowTheModel)
{
    // The filters' per-thread tables of count-only values answer as the model does, also after the model's
    // clusters change and when two models with different clusters are read in turn.
    SomaticClustering a(1e6), b(1e6);
    // The additional cluster makes b answer differently from a for the same counts.
    b.clusters.push_back(SomaticClustering::Cluster::binomial(0.2, std::log(0.3)));
    ClusteringRef ra(&a), rb(&b);
    SomaticClustering::Datum d;
    d.tumorLogOdds = 4.0;
    d.altCount = 6;
    d.depth = 40;
    // Each round checks first and changes model a at its end, so the second and third rounds read
    // counts that are already in the tables, under a model that has changed since.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Small pairs are kept by pair, large ones by key: both answer alike.
        for (auto [k, n] : {std::pair{0, 40}, {6, 40}, {40, 40}, {255, 255}, {6, 300}, {0, 256}, {300, 300}}) {
            // a and b are asked for the same pair one after the other. A table that went by the
            // counts alone, without noticing which model it was filled from, would return a's
            // number for b.
            EXPECT_EQ(ra.logLikelihood(k, n), a.logLikelihood(k, n)) << k << " " << n;
            EXPECT_EQ(rb.logLikelihood(k, n), b.logLikelihood(k, n)) << k << " " << n;
        }
        for (auto [k, n] : {std::pair{6, 40}, {250, 255}, {6, 300}})
            for (int length : {0, -3, 25}) {
                d.lengthDiff = length;
                d.altCount = k;
                d.depth = n;
                EXPECT_EQ(ra.errorProbability(d.tumorLogOdds, k, n, length), a.errorProbabilityNoInsert(d)) << length;
                EXPECT_EQ(rb.errorProbability(d.tumorLogOdds, k, n, length), b.errorProbabilityNoInsert(d)) << length;
            }
        // A changed shape, and a shape changed without its stored normaliser.
        if (round == 0) {
            a.clusters[0] = SomaticClustering::Cluster::betaBinomial(2.5, 7, a.clusters[0].logWeight);
        } else {
            // The fields are written directly here, without building a new cluster, so the tables
            // cannot count on being told of a change.
            a.clusters[1].alpha += 1;
            a.clusters[0].logWeight -= 0.5;
        }
    }
    // Length 25 was asked for above in each round. The lookups must not have stored a prior for it
    // in the model.
    EXPECT_EQ(a.logPriors.count(25), 0u);
}

TEST(TNModelFilters, NormalArtifactAndContamination)
{
    Filters fx;
    auto normal = fx.make("normal_artifact");
    // Without NALOD there is no opinion, whatever the normal's reads say.
    EXPECT_TRUE(predict(*normal, "c 10 . A C . . TLOD=9 GT:AD 0/1:10,30 0/1:20,10").empty());
    EXPECT_EQ(predict(*normal, "c 10 . A C,G . . TLOD=9,1;NALOD=1,1 GT:AD 0/1:0,40,0 0/0:30,1,0"),
              (std::vector<double>{0, 0}));
    // The ALT has 10 of 30 reads in the normal, at the same base quality as the reference, against
    // 30 of 40 in the tumor: present in the normal too strongly for chance, so the value is 1.
    EXPECT_EQ(predict(*normal, "c 10 . A C . . TLOD=9;NALOD=1;MBQ=30,30 GT:AD 0/1:10,30 0/1:20,10"),
              std::vector<double>{1});
    // NALOD 1 in log10 units is 2.303 in natural ones. With no ALT reads in the normal, the value
    // is this posterior and nothing else.
    const double pe = posteriorErrorProbability(1 / 0.4342944819032518, fx.clustering.logSomaticFraction);
    EXPECT_DOUBLE_EQ(predict(*normal, "c 10 . A C . . TLOD=9;NALOD=1 GT:AD 0/1:20,0 0/0:20,0")[0], pe);
    TNFilterContext tumorOnly{"T", "", &fx.clustering};
    std::unique_ptr<TNFilter> noNormal(
        tnFilterRegistry().at("normal_artifact")->create({}, tumorOnly, "normal_artifact"));
    // The context names no normal sample, so the N column in the line is not looked at.
    EXPECT_TRUE(predict(*noNormal, "c 10 . A C . . TLOD=9;NALOD=1 GT:AD 0/1:10,30 0/1:20,10").empty());

    testsupport::TempDir dir;
    // The table holds two rows for T and one for N, which is separated by a space instead of a
    // tab. The first row for T counts: 0.05, not 0.5.
    testsupport::writeFile(dir.file("cont.table"),
                           "sample\tcontamination\terror\nT\t0.05\t0.01\nT\t0.5\t0.01\nN 0.2\n");
    auto cont = fx.make("contamination", {{"contamination", dir.file("cont.table")}});
    EXPECT_DOUBLE_EQ(static_cast<ContaminationTNFilter&>(*cont).contamination, 0.05);
    // POPAF is there but AD is not, and the answer is 0, not an empty list.
    EXPECT_EQ(predict(*cont, "c 10 . A C . . POPAF=0.3 GT 0/1 0/0"), std::vector<double>{0});
    // POPAF 0.30103 is a frequency of 0.5, POPAF 6 one in a million. Both ALTs have 3 reads, so
    // the frequency is what separates the two values.
    const std::vector<double> p = predict(*cont, "c 10 . A C,G . . POPAF=0.30103,6 GT:AD 0/1:95,3,3 0/0:4,0,0");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_GT(p[0], p[1]);  // a common allele is explained by contamination more easily
    // No population frequency: both contaminant likelihoods vanish, no opinion (0).
    EXPECT_EQ(predict(*cont, "c 10 . A C . . DP=3 GT:AD 0/1:95,3 0/0:4,0"), std::vector<double>{0});
    // Without a contamination table the filter gives no opinion at all, where it gave 0 or a
    // probability above.
    EXPECT_TRUE(predict(*fx.make("contamination"), "c 10 . A C . . POPAF=0.3 GT:AD 0/1:95,3 0/0:4,0").empty());

    testsupport::writeFile(dir.file("empty.table"), "");
    EXPECT_NE(errorOf([&] { fx.make("contamination", {{"contamination", dir.file("empty.table")}}); })
                  .find("ContaminationTNFilter: Empty input contamination file"),
              std::string::npos);
    testsupport::writeFile(dir.file("seg.table"), "#<METADATA>SAMPLE=OTHER\ncontig\tstart\tend\tminor_allele_fraction\n");
    EXPECT_NE(errorOf([&] { fx.make("germline", {{"tumor_segments", dir.file("seg.table")}}); })
                  .find("does not match tumor sample name"),
              std::string::npos);
    // A table must name its sample in the metadata line. Without that line a data row is not
    // accepted, and the file is reported as empty.
    testsupport::writeFile(dir.file("seg2.table"), "c\t1\t100\t0.3\n");
    EXPECT_NE(errorOf([&] { fx.make("germline", {{"tumor_segments", dir.file("seg2.table")}}); })
                  .find("GermlineTNFilter: Empty segmentation table file"),
              std::string::npos);
    testsupport::writeFile(dir.file("seg3.table"), "#<METADATA>SAMPLE=T\nc\t1\t100\n");
    EXPECT_NE(errorOf([&] { fx.make("germline", {{"tumor_segments", dir.file("seg3.table")}}); })
                  .find("Incomplete line in segmentation table file"),
              std::string::npos);
    testsupport::writeFile(dir.file("seg4.table"),
                           "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\nc\t1\t100\t0.3\n");
    auto germ = fx.make("germline", {{"tumor_segments", dir.file("seg4.table")}});
    auto plain = fx.make("germline");
    // The segment covers positions 1 to 100 of c. At 10 its allele fraction of 0.3 changes the
    // germline value; at 200, outside it, the value must equal that of a filter without segments.
    const std::string line = "c 10 . A C . . TLOD=9;POPAF=1 GT:AD:AF 0/1:30,12:0.3 0/0:4,0:0";
    EXPECT_NE(predict(*germ, line)[0], predict(*plain, line)[0]);
    EXPECT_EQ(predict(*germ, "c 200 . A C . . TLOD=9;POPAF=1 GT:AD:AF 0/1:30,12:0.3 0/0:4,0:0")[0],
              predict(*plain, "c 200 . A C . . TLOD=9;POPAF=1 GT:AD:AF 0/1:30,12:0.3 0/0:4,0:0")[0]);
}

TEST(TNModelFilters, ValuesRatedBeforeTheFitDoNotReadTheModel)
{
    // The learning passes rate records with the filters that claim predictsBeforeFit while the model is being
    // refitted: their values must not move when the model does, and each filter that reads the model must say
    // so. The strand bias filter hands its records from predict to learn on one thread, so it waits as well.
    Filters fx;
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("cont.table"), "sample\tcontamination\terror\nT\t0.05\t0.01\n");
    // These filters are off or silent with their defaults. Unless they are switched on, their
    // values could not move and the test would prove nothing for them.
    const std::map<std::string, Options> options = {{"contamination", {{"contamination", dir.file("cont.table")}}},
                                                    {"low_allele_frac", {{"min_tumor_af", "0.05"}}},
                                                    {"strict_strand", {{"min_alt_reads_per_strand", "1"}}},
                                                    {"duplicate", {{"unique_alt_reads", "3"}}}};
    // Between them the lines give the model filters something to read: a plain substitution with
    // normal reads, an insertion in a repeat for slippage, a site with two ALTs of different
    // length, and a record with few fields.
    const std::vector<std::string> lines = {
        "c 10 . A C . . TLOD=6.5;NALOD=1;NLOD=2;POPAF=1;ECNT=1;MBQ=30,30;MMQ=60,60;MFRL=300,300;MPOS=20;"
        "AS_SB_TABLE=20,22|5,4 GT:AD:AF:F1R2:F2R1 0/1:42,9:0.18:20,5:22,4 0/1:30,2:0.06:15,1:15,1",
        "c 20 . A AA . . TLOD=4;NALOD=2;POPAF=0.5;RPA=10,11;RU=A;MBQ=30,30;AS_SB_TABLE=20,22|7,0 "
        "GT:AD:AF 0/1:42,7:0.14 0/0:30,0:0",
        "c 30 . AT A,ATT . . TLOD=9,3;NALOD=1,1;POPAF=3,0.2;AS_SB_TABLE=20,22|5,4|1,1 "
        "GT:AD:AF 0/1:40,12,2:0.22,0.04 0/0:30,0,0:0,0",
        "c 40 . A G . . TLOD=3.1;NALOD=0.5;POPAF=0.1 GT:AD:AF 0/1:50,4:0.07 0/0:30,1:0.03"};
    std::vector<std::unique_ptr<TNFilter>> filters;
    // Both are indexed by filter and then by line, and are filled entirely before the model is
    // changed.
    std::vector<std::vector<std::vector<double>>> before, prepared;
    for (const auto& [name, builder] : tnFilterRegistry()) {
        auto it = options.find(name);
        filters.push_back(fx.make(name, it == options.end() ? Options() : it->second));
        before.emplace_back();
        prepared.emplace_back();
        for (const std::string& line : lines) {
            before.back().push_back(predict(*filters.back(), line));
            Rec r(line);
            prepared.back().emplace_back();
            filters.back()->prepareInto(*r.getter, prepared.back().back());
        }
    }
    // Several parts of the model change, since the filters read different ones: a cluster's shape,
    // the number of clusters, the priors by indel length and the somatic fraction. A filter that
    // reads just one of them must still be found out.
    fx.clustering.clusters[0] = SomaticClustering::Cluster::betaBinomial(3, 9, fx.clustering.clusters[0].logWeight);
    fx.clustering.clusters.push_back(SomaticClustering::Cluster::binomial(0.15, std::log(0.2)));
    for (auto& [length, prior] : fx.clustering.logPriors)
        prior += 2;
    fx.clustering.logSomaticFraction -= 1.5;
    // The filters expected to read the model. A new one that does has to be listed here and must
    // report false from predictsBeforeFit.
    const std::set<std::string> model = {"contamination", "germline", "normal_artifact", "slippage", "weak_evidence"};
    for (size_t i = 0; i < filters.size(); ++i) {
        const TNFilter& f = *filters[i];
        SCOPED_TRACE(f.name());
        bool moved = false;
        // One line whose value moves is enough. predict constructs the record anew, so nothing is
        // carried over from the first time.
        for (size_t r = 0; r < lines.size(); ++r)
            moved = moved || predict(f, lines[r]) != before[i][r];
        EXPECT_EQ(moved, model.count(f.name()) == 1);
        EXPECT_EQ(f.predictsBeforeFit(), !moved && f.name() != "strand_bias");
        // A filter that splits its predict: the numbers prepared before the model moved, read with the model as
        // it is now, give what predict gives now. Only strand_bias prepares from what it fits itself.
        EXPECT_EQ(f.splitsPredict(), model.count(f.name()) == 1 || f.name() == "strand_bias");
        EXPECT_EQ(f.preparesAfterFinish(), f.name() == "strand_bias");
        if (!f.splitsPredict())
            continue;
        for (size_t r = 0; r < lines.size(); ++r) {
            Rec rec(lines[r]);
            std::vector<double> now = {0.5};
            // The prepared numbers date from before the change, the model is today's. If
            // prepareInto had already worked anything from the model into them, the result would
            // differ from a fresh predict.
            f.predictPrepared(*rec.getter, prepared[i][r].data(), prepared[i][r].size(), now);
            EXPECT_EQ(now, predict(f, lines[r])) << lines[r];
        }
    }
}

// ---- threshold and statistics ----------------------------------------------------------------------------------

TEST(TNThreshold, SortOnAPoolGivesTheSameList)
{
    // Many repeats, list lengths that do not split evenly, and lists holding -0 or NaN (sorted as one list).
    thread_coop pool;
    pool.start(3);
    std::mt19937 rng(3);
    for (size_t size : {size_t(70000), size_t(200003)})
        for (int special = 0; special < 3; ++special) {
            std::vector<double> values(size);
            // At most 5000 different values for 70000 or more entries, so each occurs many times
            // and runs of equal values cross the borders between the parts.
            for (double& v : values)
                v = (double)(rng() % 5000) / 4999;
            if (special == 1)
                values[size / 3] = -0.0;
            if (special == 2)
                values[size / 2] = std::nan("");
            std::vector<double> expected = values, got = values;
            std::sort(expected.begin(), expected.end());
            ThresholdSelector::sortProbabilities(got, &pool);
            ASSERT_EQ(got.size(), expected.size());
            // Compared by bytes because == would call -0 and 0 equal and NaN unequal to itself.
            EXPECT_EQ(memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0) << size << " " << special;
        }
    pool.stop();
}

TEST(TNThreshold, StrategiesAndStatistics)
{
    // Read 1 - p as the chance that a call is real. The three add up to 2.07 expected real calls.
    // Keeping the first two finds 1.97 of them with 0.03 false ones, an F score of about 0.97.
    // Keeping the third as well adds 0.9 false calls and drops it to about 0.82, so the threshold
    // is 0.02.
    EXPECT_EQ(ThresholdSelector::fScoreThreshold({0.01, 0.02, 0.9}, 1), 0.02);
    // When keeping the whole list is best the threshold is 1.0, not the largest probability. An
    // empty list gives 0.
    EXPECT_EQ(ThresholdSelector::fScoreThreshold({0.01, 0.02, 0.03}, 1), 1.0);
    EXPECT_EQ(ThresholdSelector::fScoreThreshold({}, 1), 0);
    // The limit of 0.05 applies to the mean of the kept probabilities: 0.015 for the first two,
    // 0.11 with the third. In the next line even the first value exceeds it, so the threshold is
    // 0; after that the whole list fits and it is 1.0.
    EXPECT_EQ(ThresholdSelector::precisionThreshold({0.01, 0.02, 0.3}, 0.05), 0.02);
    EXPECT_EQ(ThresholdSelector::precisionThreshold({0.2, 0.3}, 0.05), 0);
    EXPECT_EQ(ThresholdSelector::precisionThreshold({0.01, 0.02}, 0.05), 1.0);

    std::vector<Contig> contigs = {Contig("c1", 0, 100), Contig("c2", 0, 100)};
    // With strategy 0 the given threshold 0.1 stays, whatever is recorded.
    ThresholdSelector constant(0, 1, 0.05, 0.1);
    constant.record("c1", 5, 0.9);
    constant.chooseThreshold(contigs);
    EXPECT_EQ(constant.threshold, 0.1);
    // Strategy 1 would choose a threshold, but there is nothing to choose from, so the starting
    // value 0.2 stays.
    ThresholdSelector empty(1, 1, 0.05, 0.2);
    empty.chooseThreshold(contigs);
    EXPECT_EQ(empty.threshold, 0.2);
    ThresholdSelector master(1, 1, 0.05, 0.1), piece(1, 1, 0.05, 0.1);
    piece.record("c2", 3, 0.9);
    piece.record("c1", 7, 0.02);
    master.record("c1", 7, 0.01);
    master.merge(piece, contigs);
    EXPECT_EQ(master.probabilities["c1"].size(), 2u);
    // Both records lie at position 7. The master's own 0.01 comes before the merged 0.02.
    EXPECT_EQ(master.probabilities["c1"].begin()->second, 0.01);
    master.chooseThreshold(contigs);
    // The values 0.01, 0.02 and 0.9 are those of the F score example above, so the result is the
    // same 0.02.
    EXPECT_EQ(master.threshold, 0.02);

    // Pieces merged out of position order are read by position, equal positions in arrival order.
    ThresholdSelector late(1, 1, 0.05, 0.1), early(1, 1, 0.05, 0.1), whole(1, 1, 0.05, 0.1);
    late.record("c1", 50, 0.3);
    early.record("c1", 10, 0.01);
    early.record("c1", 50, 0.02);
    whole.merge(late, contigs);
    whole.merge(early, contigs);
    whole.chooseThreshold(contigs);
    // late was merged first, so its 0.3 precedes early's 0.02 at position 50, although the sort
    // moves both behind position 10. The order is by position, not by probability.
    EXPECT_EQ(whole.probabilities["c1"], (std::vector<std::pair<Locus, double>>{{10, 0.01}, {50, 0.3}, {50, 0.02}}));
    EXPECT_EQ(whole.threshold, 1.0);

    FilteringStats stats;
    Filters fx;
    auto bq = fx.make("base_qual");
    auto tiny = fx.make("position");
    // At threshold 0.1 the first allele (0.05) passes and adds 0.05 expected false positives. The
    // second (0.5) is filtered and adds 1 - 0.5 = 0.5 expected false negatives. The filter's own
    // pair holds the same two sums, false positives first.
    stats.record({0.05, 0.5}, {{bq.get(), {0.05, 0.5}}, {tiny.get(), {0, 0}}}, 0.1);
    EXPECT_EQ(stats.passed, 1);
    EXPECT_DOUBLE_EQ(stats.falsePositives, 0.05);
    EXPECT_DOUBLE_EQ(stats.falseNegatives, 0.5);
    EXPECT_DOUBLE_EQ(stats.perFilter["base_qual"][0], 0.05);
    EXPECT_DOUBLE_EQ(stats.perFilter["base_qual"][1], 0.5);
    // Kept by slot (a missing filter's slot is null), the same sums; no entry for a filter that never counted.
    FilteringStats bySlot;
    std::vector<double> bqValues = {0.05, 0.5}, tinyValues = {0, 0};
    const std::vector<std::string> names = {"base_qual", "", "position"};
    bySlot.record({0.05, 0.5}, {&bqValues, nullptr, &tinyValues}, names, 0.1);
    bySlot.record({0.3}, {&bqValues, nullptr, &tinyValues}, names, 0.1);
    // The slots are sums by index; this call adds them to perFilter under their names. Before it,
    // the comparison with stats below would find nothing there.
    bySlot.addSlotSums();
    stats.record({0.3}, {{bq.get(), {0.05, 0.5}}, {tiny.get(), {0, 0}}}, 0.1);
    EXPECT_EQ(bySlot.perFilter, stats.perFilter);
    EXPECT_EQ(bySlot.perFilter.count("position"), 1u);
    EXPECT_EQ(bySlot.falseNegatives, stats.falseNegatives);
    EXPECT_EQ(bySlot.passed, stats.passed);
    // The numbers work out by hand: FDR 20 / 900 = 0.022 and sensitivity 880 / (880 + 35) = 0.962.
    // In the base_qual row 3.5 / 900 rounds to 0.00 and 12.25 / 915 to 0.01.
    FilteringStats total;
    total.passed = 900;
    total.truePositives = 880;
    total.falsePositives = 20;
    total.falseNegatives = 35;
    total.perFilter["base_qual"] = {3.5, 12.25};
    total.perFilter["position"] = {0, 0};  // sums below 1e-10: no row
    testsupport::TempDir dir;
    FILE* out = fopen(dir.file("s").c_str(), "w");
    total.write(out, 0.213);
    // The file has to be closed before it is read back, or buffered output could be missing from
    // it.
    fclose(out);
    EXPECT_EQ(testsupport::readFile(dir.file("s")),
              "#<METADATA>threshold=0.213\n#<METADATA>fdr=0.022\n#<METADATA>sensitivity=0.962\n"
              "filter\tFP\tFDR\tFN\tFNR\nbase_qual\t3.50\t0.00\t12.25\t0.01\n");
}

TEST(TNThreshold, CallerStatistics)
{
    testsupport::TempDir dir;
    // The header line and the line without a tab yield no entry, and of two lines with one key the
    // first counts: 100, not 200.
    testsupport::writeFile(dir.file("a.stats"), "statistic\tvalue\ncallable\t100\ncallable\t200\nnotab\n");
    auto stats = readCallerStats("TNfilter", dir.file("a.stats"));
    EXPECT_EQ(stats["callable"], "100");
    EXPECT_EQ(stats.size(), 1u);
    EXPECT_NE(errorOf([&] { readCallerStats("TNfilter", dir.file("none")); }).find("TNfilter: cannot open file "),
              std::string::npos);
}

// ---- driver runs ------------------------------------------------------------------------------------------------

class TNfilterRun : public OncoDriverRun {
protected:
    TNfilterRun() : OncoDriverRun({"bgzip", "tabix", "bcftools"}) {}

    void SetUp() override
    {
        OncoDriverRun::SetUp();
        // A skip inside the base SetUp returns from that function alone. Without this check the
        // set-up would go on and write its files for a test that will not run.
        if (IsSkipped())
            return;
        std::mt19937 rng(7);
        const char* bases = "ACGT";
        std::string fa, fai;
        // c1 is long enough to be cut into several pieces by the traversal, c2 is short. Both
        // sequences go on one line each.
        for (auto [name, length] : {std::pair<std::string, int>{"c1", 2500000}, {"c2", 4000}}) {
            std::string seq;
            for (int i = 0; i < length; ++i)
                seq += bases[rng() % 4];
            // An index line holds the name, length, offset of the first base, bases per line and
            // bytes per line. The offset is the text written so far plus ">", the name and a line
            // break, hence name.size() + 2: 4 for c1. It has to be worked out before fa grows
            // below.
            fai += name + "\t" + std::to_string(length) + "\t" + std::to_string(fa.size() + name.size() + 2) + "\t" +
                   std::to_string(length) + "\t" + std::to_string(length + 1) + "\n";
            fa += ">" + name + "\n" + seq + "\n";
            // Kept in contig order, so index 0 is c1 and 1 is c2; randomRecord takes its REF base
            // from here and so agrees with the reference file.
            sequences.push_back(seq);
        }
        testsupport::writeFile(dir.file("ref.fa"), fa);
        testsupport::writeFile(dir.file("ref.fa.fai"), fai);
        testsupport::writeFile(dir.file("in.vcf.gz.stats"), "statistic\tvalue\ncallable\t2500000\n");
    }

    // A caller-like record at pos (1-based) on contig k with random evidence; some are artifacts.
    std::string randomRecord(std::mt19937& rng, int k, int pos)
    {
        const std::string& seq = sequences[k];
        const char ref = seq[pos - 1];
        // When the random base equals the reference, a fixed other one replaces it, so ALT always
        // differs from REF.
        char alt = "ACGT"[rng() % 4];
        if (alt == ref)
            alt = ref == 'A' ? 'C' : 'A';
        // Depth is 40 to 99 and the ALT count 2 to 31, so at least 9 reference reads remain.
        const int depth = 40 + rng() % 60;
        const int altCount = 2 + rng() % 30;
        const bool strandArtifact = rng() % 5 == 0;
        // One record in five has its ALT reads all on the forward strand. Otherwise they are
        // halved, an odd one going to the reverse strand: 5 reads give 2 and 3.
        const int altF = strandArtifact ? altCount : altCount / 2, altR = altCount - altF;
        const int refF = (depth - altCount) / 2, refR = depth - altCount - refF;
        const int normalAlt = rng() % 6 == 0 ? 3 : 0;
        char info[512];
        // Other tests search these texts for pieces such as ";TLOD=", "MBQ=30," and "AS_SB_TABLE="
        // and replace them, so a change to the order or spelling of the fields has to be made
        // there as well.
        snprintf(info, sizeof info,
                 "AS_SB_TABLE=%d,%d|%d,%d;DP=%d;ECNT=%d;MBQ=30,%d;MFRL=300,310;MMQ=60,%d;MPOS=%d;NALOD=%.2f;"
                 "NLOD=%.2f;POPAF=%.2f;TLOD=%.2f",
                 refF, refR, altF, altR, depth, 1 + (int)(rng() % 4), rng() % 8 == 0 ? 12 : 30,
                 rng() % 10 == 0 ? 20 : 60, (int)(rng() % 30), normalAlt ? -1.5 : 1.8, 3.5,
                 rng() % 7 == 0 ? 1.0 : 6.0, altCount * 1.3);
        char sample[256];
        // The normal has 40 reads. With 3 ALT reads its column is 0/0:37,3:0.075:20,3:20,0. The
        // tumor's F1R2 and F2R1 pairs reuse the forward and reverse counts.
        snprintf(sample, sizeof sample, "0/1:%d,%d:%.3f:%d,%d:%d,%d\t0/0:%d,%d:%.3f:20,%d:20,0", depth - altCount,
                 altCount, (double)altCount / depth, refF, altF, refR, altR, 40 - normalAlt, normalAlt,
                 normalAlt / 40.0, normalAlt);
        return std::string(k == 0 ? "c1" : "c2") + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt +
               "\t.\t.\t" + info + "\tGT:AD:AF:F1R2:F2R1\t" + sample + "\n";
    }

    void writeVcf(const std::string& name, const std::vector<std::string>& records)
    {
        std::string text =
            "##fileformat=VCFv4.2\n##contig=<ID=c1,length=2500000>\n##contig=<ID=c2,length=4000>\n"
            "##FILTER=<ID=LowQual,Description=\"Low quality\">\n";
        for (const char* key : {"DP", "ECNT"})
            text += std::string("##INFO=<ID=") + key + ",Number=1,Type=Integer,Description=\"x\">\n";
        for (const char* key : {"MBQ", "MFRL", "MMQ"})
            text += std::string("##INFO=<ID=") + key + ",Number=R,Type=Integer,Description=\"x\">\n";
        text += "##INFO=<ID=MPOS,Number=A,Type=Integer,Description=\"x\">\n"
                "##INFO=<ID=AS_UNIQ_ALT_READ_COUNT,Number=A,Type=Integer,Description=\"x\">\n"
                "##INFO=<ID=AS_SB_TABLE,Number=1,Type=String,Description=\"x\">\n"
                "##INFO=<ID=PON,Number=0,Type=Flag,Description=\"x\">\n";
        for (const char* key : {"NALOD", "NLOD", "POPAF", "TLOD"})
            text += std::string("##INFO=<ID=") + key + ",Number=A,Type=Float,Description=\"x\">\n";
        text += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"x\">\n"
                "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"x\">\n"
                "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"x\">\n"
                "##FORMAT=<ID=F1R2,Number=R,Type=Integer,Description=\"x\">\n"
                "##FORMAT=<ID=F2R1,Number=R,Type=Integer,Description=\"x\">\n"
                "##FORMAT=<ID=PGT,Number=1,Type=String,Description=\"x\">\n"
                "##FORMAT=<ID=PID,Number=1,Type=String,Description=\"x\">\n"
                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n";
        for (const std::string& r : records)
            text += r;
        // Cuts ".gz" off the name, so the name has to end in it. bgzip then replaces the plain
        // file by the compressed one under the full name.
        const std::string plain = dir.file(name.substr(0, name.size() - 3));
        testsupport::writeFile(plain, text);
        // The index tabix builds requires the records to be grouped by contig and sorted by
        // position, so a caller has to hand them over in that order. A failure here is recorded,
        // but returns from this helper and not from the test.
        ASSERT_EQ(testsupport::runCommand("bgzip -f " + plain + " && tabix -f -p vcf " + dir.file(name)), 0);
    }

    // extra: driver options; algoExtra: further TNfilter options.
    std::string run(const std::string& in, const std::string& out, const std::string& extra,
                    const std::string& algoExtra = "")
    {
        const int status = driver("-r " + dir.file("ref.fa") + " " + extra + " --algo TNfilter " + algoExtra +
                                  " -v " + dir.file(in) + " --tumor_sample T --normal_sample N --input_stats " +
                                  dir.file("in.vcf.gz.stats") + " " + dir.file(out));
        // An empty text is success. Otherwise it holds the status and the log, so a failed
        // ASSERT_EQ against "" prints the reason, and a test that expects an error can search the
        // text.
        return status == 0 ? std::string() : "status " + std::to_string(status) + ": " + log;
    }

    // The decompressed output without the command-line line.
    std::string body(const std::string& file)
    {
        std::string text;
        // The command line is written to the header and names the output file and the thread
        // options, so it differs between runs that should otherwise be equal.
        testsupport::runCommand("zcat " + dir.file(file) + " | grep -v '^##TessarinCommandLine'", &text);
        return text;
    }

    std::vector<std::string> sequences;
};

TEST_F(TNfilterRun, SameOutputWhateverThreadsAndPieces)
{
    std::mt19937 rng(3);
    std::vector<std::string> records;
    // Gaps of 2000 to 21999 bases spread the records over c1, so different piece sizes cut the
    // list at different places.
    for (int pos = 1000; pos < 2400000; pos += 2000 + rng() % 20000)
        records.push_back(randomRecord(rng, 0, pos));
    for (int pos = 100; pos < 3900; pos += 300)
        records.push_back(randomRecord(rng, 1, pos));
    writeVcf("in.vcf.gz", records);
    ASSERT_EQ(run("in.vcf.gz", "t1.vcf.gz", "-t 1"), "");
    ASSERT_EQ(run("in.vcf.gz", "t3.vcf.gz", "-t 3"), "");
    ASSERT_EQ(run("in.vcf.gz", "p.vcf.gz", "-t 2 --traverse_param 300000"), "");
    const std::string one = body("t1.vcf.gz");
    EXPECT_EQ(one, body("t3.vcf.gz"));
    EXPECT_EQ(one, body("p.vcf.gz"));
    EXPECT_EQ(testsupport::readFile(dir.file("t1.vcf.gz.stats")), testsupport::readFile(dir.file("t3.vcf.gz.stats")));
    EXPECT_EQ(testsupport::readFile(dir.file("t1.vcf.gz.stats")), testsupport::readFile(dir.file("p.vcf.gz.stats")));

    // Every record once, in input order, with its columns and AD kept; the output reads back.
    std::string in, out, passed, err;
    // Asks for the columns the filters have no business changing, from input and output alike.
    const std::string query = " -f '%CHROM %POS %REF %ALT [%AD ]\\n' ";
    ASSERT_EQ(testsupport::runCommand("bcftools query" + query + dir.file("in.vcf.gz"), &in), 0);
    ASSERT_EQ(testsupport::runCommand("bcftools query" + query + dir.file("t1.vcf.gz"), &out), 0);
    EXPECT_EQ(in, out);
    std::string expected;
    // Asks the output's own index for regions, c2 before c1, and expects the input's lines. This
    // fails if the index written with the output does not fit its blocks.
    testsupport::runCommand("tabix " + dir.file("in.vcf.gz") + " c2:1-1000 c1:500000-900000 | cut -f 1-5", &expected);
    EXPECT_EQ(testsupport::runCommand("tabix " + dir.file("t1.vcf.gz") + " c2:1-1000 c1:500000-900000 | cut -f 1-5",
                                      &passed),
              0);
    EXPECT_EQ(passed, expected);
    // Guards the comparison above: two empty answers would be equal as well.
    EXPECT_GT(expected.size(), 100u);
    std::string filters;
    testsupport::runCommand("bcftools query -f '%FILTER %INFO/AS_FilterStatus %INFO/GERMQ\\n' " +
                                dir.file("t1.vcf.gz") + " | sort | uniq -c | sort -rn",
                            &filters);
    // uniq puts a count before each line, so the leading space belongs to the text searched for.
    EXPECT_NE(filters.find(" PASS SITE "), std::string::npos) << filters;
    EXPECT_NE(filters.find("strand_bias"), std::string::npos) << filters;
    EXPECT_NE(filters.find("normal_artifact"), std::string::npos) << filters;
    const std::string stats = testsupport::readFile(dir.file("t1.vcf.gz.stats"));
    EXPECT_NE(stats.find("#<METADATA>threshold="), std::string::npos);
    EXPECT_NE(stats.find("\nfilter\tFP\tFDR\tFN\tFNR\n"), std::string::npos);
    EXPECT_NE(one.find("##FILTER=<ID=PASS,Description=\"Site contains at least one allele that passes filters\">"),
              std::string::npos);
    EXPECT_NE(one.find("##INFO=<ID=GERMQ,Number=1,Type=Integer"), std::string::npos);
    if (testsupport::haveTool("vcf-validator"))
        EXPECT_EQ(testsupport::runCommand("vcf-validator " + dir.file("t1.vcf.gz") + " 2>&1", &err), 0) << err;
}

TEST_F(TNfilterRun, ArtifactsCountOncePerPassWhateverThePieces)
{
    // The same records learned in 4 pieces (the whole contigs) or in 25 (one interval per 100 kb of c1, the gaps
    // between them empty): each pass's piece copies count only their own artifacts, so the model (its metadata,
    // the threshold) and the output do not depend on the pieces.
    std::mt19937 rng(11);
    std::vector<std::string> records;
    std::string bed;
    for (int k = 0; k < 24; ++k) {
        bed += "c1\t" + std::to_string(k * 100000 + 500) + "\t" + std::to_string(k * 100000 + 99500) + "\n";
        // The records keep to 1000 to 98999 within each 100 kb, inside the interval's 500 to
        // 99500, so the intervals leave no record out and both runs see the same ones.
        for (int pos = k * 100000 + 1000; pos < k * 100000 + 99000; pos += 1500 + rng() % 9000) {
            std::string r = randomRecord(rng, 0, pos);
            // Every third one a base-quality artifact; the others' normal evidence is weighed by the somatic
            // fraction (alt reads in the normal at a low base quality, NALOD across the decision).
            const size_t q = r.find("MBQ=30,");
            // Replaces from "MBQ=30," up to the next semicolon, so it does not matter whether the
            // record had 12 or 30 there.
            r.replace(q, r.find(';', q) - q, rng() % 3 == 0 ? "MBQ=10,10" : "MBQ=10,30");
            const size_t at = r.find("NALOD=") + 6;
            // NALOD runs from -0.5 to 2.49 in steps of 0.01.
            r.replace(at, r.find(';', at) - at, std::to_string(int(rng() % 300) / 100.0 - 0.5));
            const size_t normal = r.rfind("\t0/0:");
            // The replacement reaches to the end of the record, line break included, so the new
            // text has to bring its own.
            r.replace(normal, std::string::npos, "\t0/0:37,3:0.075:20,3:20,0\n");
            records.push_back(r);
        }
    }
    bed += "c2\t0\t4000\n";
    for (int pos = 100; pos < 3900; pos += 300)
        records.push_back(randomRecord(rng, 1, pos));
    writeVcf("in.vcf.gz", records);
    testsupport::writeFile(dir.file("pieces.bed"), bed);
    ASSERT_EQ(run("in.vcf.gz", "a.vcf.gz", "-t 2"), "");
    ASSERT_EQ(run("in.vcf.gz", "b.vcf.gz", "-t 2 --interval " + dir.file("pieces.bed")), "");
    const std::string stats = testsupport::readFile(dir.file("a.vcf.gz.stats"));
    EXPECT_NE(stats.find("#<METADATA>"), std::string::npos);
    EXPECT_EQ(stats, testsupport::readFile(dir.file("b.vcf.gz.stats")));
    std::string a, b;
    // The whole header is dropped here: the two command lines differ. The metadata is compared
    // through the stats files above.
    testsupport::runCommand("zcat " + dir.file("a.vcf.gz") + " | grep -v '^##'", &a);
    testsupport::runCommand("zcat " + dir.file("b.vcf.gz") + " | grep -v '^##'", &b);
    EXPECT_EQ(a, b);
    // Without any base-quality artifact in the output the test would not have counted what it is
    // about.
    EXPECT_NE(a.find("base_qual"), std::string::npos);
}

TEST_F(TNfilterRun, FilterAndAlleleStatus)
{
    // Only base_qual and duplicate judge: each record shows one rule of the FILTER decision.
    const std::string fmt = "\tGT:AD\t0/1:20,10,10\t0/0:20,0,0\n";
    writeVcf("s.vcf.gz", {
                             "c2\t100\t.\tA\tC,G\t.\tLowQual\tMBQ=30,10,25" + fmt,                  // base_qual|SITE
                             "c2\t200\t.\tA\tC,G\t.\t.\tMBQ=30,10,10" + fmt,                        // all fail
                             "c2\t300\t.\tA\tC,G\t.\t.\tMBQ=30,10,30;AS_UNIQ_ALT_READ_COUNT=5,0" + fmt,  // own reasons
                             "c2\t400\t.\tA\tC,<*>\t.\t.\tMBQ=30,10,30" + fmt,                      // symbolic
                             "c2\t500\t.\tA\t.\t.\t.\tDP=3\tGT:AD\t0/0:20\t0/0:20\n",               // no ALT
                             "c2\t600\t.\tA\tC,G\t.\t.\tDP=3" + fmt,                                // nobody rates
                         });
    // Every filter copes with these shapes (no ALT, symbolic ALT, nothing to read).
    ASSERT_EQ(run("s.vcf.gz", "all.vcf.gz", "-t 2"), "");
    // Every filter is disabled first and then two are enabled again, so the later option has to
    // win over the earlier. With unique_alt_reads 1 an ALT with 0 unique reads fails as a
    // duplicate.
    const int status = driver("-r " + dir.file("ref.fa") +
                              " --algo TNfilter --disable_filter base_qual,clustered_events,contamination,duplicate"
                              " --disable_filter fragment,germline,haplotype,low_allele_frac,map_qual,multiallelic"
                              " --disable_filter n_ratio,normal_artifact,orientation,panel_of_normals,position"
                              " --disable_filter slippage,strand_bias,strict_strand,weak_evidence"
                              " --enable_filter base_qual,duplicate --unique_alt_reads 1 --threshold_strategy constant"
                              " --tumor_sample T --input_stats " +
                              dir.file("in.vcf.gz.stats") + " " + dir.file("o.vcf.gz") + " " + dir.file("s.vcf.gz"));
    ASSERT_EQ(status, 0) << log;
    std::string out;
    testsupport::runCommand("bcftools query -f '%POS %FILTER %INFO/AS_FilterStatus\\n' " + dir.file("o.vcf.gz"), &out);
    // One passing ALT makes the site PASS, and the LowQual from the input is gone. At 200 one
    // filter fails both ALTs and is named. At 300 both ALTs fail, but no single filter fails them
    // both, so the site is FAIL without a name. A site without ALT has nothing that could pass,
    // and one that nobody rates passes.
    EXPECT_EQ(out, "100 PASS base_qual|SITE\n"
                   "200 base_qual base_qual|base_qual\n"
                   "300 FAIL base_qual|duplicate\n"
                   "400 PASS base_qual|SITE\n"
                   "500 FAIL .\n"
                   "600 PASS SITE|SITE\n");
}

TEST_F(TNfilterRun, RecordsSharingAPositionKeepTheirOwnStatus)
{
    // Lines of one length at one position, judged apart by base_qual alone; the write pass must give each its
    // own values, whatever the threads and the write pieces.
    const std::string fmt = "\tGT:AD\t0/1:20,10\t0/0:20,0\n";
    // At 700 the second of three lines passes and its neighbours fail, so a mix-up between lines
    // changes the output. 1701 lies 1000 bases behind 701, to have such a group in another piece
    // when the traversal goes in steps of 1000.
    writeVcf("same.vcf.gz", {
                                "c2\t700\t.\tA\tC\t.\t.\tMBQ=30,10" + fmt,
                                "c2\t700\t.\tA\tG\t.\t.\tMBQ=30,30" + fmt,
                                "c2\t700\t.\tA\tT\t.\t.\tMBQ=30,11" + fmt,
                                "c2\t701\t.\tC\tA\t.\t.\tMBQ=30,30" + fmt,
                                "c2\t1701\t.\tC\tA\t.\t.\tMBQ=30,10" + fmt,
                                "c2\t1701\t.\tC\tG\t.\t.\tMBQ=30,40" + fmt,
                            });
    // Only base_qual is left out of the list, so it alone decides.
    const std::string only = " --disable_filter clustered_events,contamination,duplicate,fragment,germline,haplotype"
                             " --disable_filter low_allele_frac,map_qual,multiallelic,n_ratio,normal_artifact"
                             " --disable_filter orientation,panel_of_normals,position,slippage,strand_bias"
                             " --disable_filter strict_strand,weak_evidence --threshold_strategy constant";
    for (const char* extra : {"-t 1", "-t 3", "-t 2 --traverse_param 1000"}) {
        const int status = driver("-r " + dir.file("ref.fa") + " " + extra + " --algo TNfilter" + only +
                                  " --tumor_sample T --input_stats " + dir.file("in.vcf.gz.stats") + " " +
                                  dir.file("o.vcf.gz") + " " + dir.file("same.vcf.gz"));
        ASSERT_EQ(status, 0) << log;
        std::string out;
        testsupport::runCommand("bcftools query -f '%POS %ALT %FILTER\\n' " + dir.file("o.vcf.gz"), &out);
        EXPECT_EQ(out, "700 C base_qual\n"
                       "700 G PASS\n"
                       "700 T base_qual\n"
                       "701 A PASS\n"
                       "1701 A base_qual\n"
                       "1701 G PASS\n")
            << extra;
    }
}

TEST_F(TNfilterRun, LinesWrittenFromFixedTextsAreTheRecordsOwn)
{
    // With more than one thread the write pass fills FILTER and the added INFO entries into texts formatted
    // beforehand; one thread writes each record whole. Lines whose INFO entries sort around the added ones, have
    // them already (the record then adds to their values), are flags, ".", values with '=', or whose sample
    // columns cannot be written as they stand.
    std::mt19937 rng(9);
    std::vector<std::string> records;
    // Pairs of a text in the random record and its replacement. Each record below gets one, in
    // turn.
    const std::vector<std::pair<std::string, std::string>> edits = {
        {";TLOD=", ";GERMQ=5;TLOD="},             // germline adds to an entry the line has
        {";DP=", ";PON;DP="},                     // a flag
        {"AS_SB_TABLE=", "AS_FilterStatus=x;AS_SB_TABLE="},  // the status the write pass adds
        {";TLOD=", ";GERMA=1;GERMQZ=2;TLOD="},    // keys on both sides of GERMQ
        {";TLOD=", ";aa=1;XK=a=b;XE=;TLOD="},     // lower case, '=' in a value, an empty value
        {";POPAF=", ";RPA=3,4;RU=A;STRQ=7;POPAF="},  // slippage adds to STRQ
        {";POPAF=", ";RPA=3,4;RU=A;STRP=1;POPAF="},  // slippage adds STRQ beside STRP
        {":0.", ":."},                            // a "." sample value: the columns are rewritten
    };
    // Steps of 150 give 26 records for 8 edits, so each edit is used at least three times.
    for (int pos = 100, k = 0; pos < 3900; pos += 150, ++k) {
        std::string r = randomRecord(rng, 1, pos);
        const auto& [from, to] = edits[k % edits.size()];
        const size_t at = r.find(from);
        // Stops the test if randomRecord no longer writes the text, instead of quietly testing an
        // unedited record.
        ASSERT_NE(at, std::string::npos) << from;
        r.replace(at, from.size(), to);
        records.push_back(r);
    }
    const std::string& seq = sequences[1];
    // seq counts from 0 and VCF from 1, so the base of position 3950 is seq[3949]. These two
    // records have an empty INFO column, and the second has no ALT either.
    records.push_back(std::string("c2\t3950\t.\t") + seq[3949] + "\tC\t.\t.\t.\tGT:AD\t0/1:20,10\t0/0:20,0\n");
    records.push_back(std::string("c2\t3960\t.\t") + seq[3959] + "\t.\t.\t.\t.\tGT:AD\t0/0:20\t0/0:20\n");
    // Enough records in one piece to be formatted in several runs.
    for (int pos = 1000; pos < 2400000; pos += pos < 450000 ? 500 + rng() % 300 : 20000 + rng() % 20000)
        records.push_back(randomRecord(rng, 0, pos));
    // The records of c2 were added before those of c1, and the index needs them sorted. The key is
    // the contig's two characters and the position as a number; as text, 1000 would come before
    // 200.
    std::sort(records.begin(), records.end(), [](const std::string& a, const std::string& b) {
        return std::make_pair(a.substr(0, 2), std::stoi(a.substr(3))) <
               std::make_pair(b.substr(0, 2), std::stoi(b.substr(3)));
    });
    writeVcf("fixed.vcf.gz", records);
    ASSERT_EQ(run("fixed.vcf.gz", "f1.vcf.gz", "-t 1"), "");
    ASSERT_EQ(run("fixed.vcf.gz", "f3.vcf.gz", "-t 3"), "");
    ASSERT_EQ(run("fixed.vcf.gz", "fp.vcf.gz", "-t 2 --traverse_param 1000"), "");
    // Write pieces whose steps are in part the learning's (their records are taken as the learning kept them)
    // and in part not (read from the input again).
    ASSERT_EQ(run("fixed.vcf.gz", "fm.vcf.gz", "-t 3 --traverse_param 1500"), "");
    const std::string one = body("f1.vcf.gz");
    EXPECT_EQ(one, body("f3.vcf.gz"));
    EXPECT_EQ(one, body("fp.vcf.gz"));
    EXPECT_EQ(one, body("fm.vcf.gz"));
    // A trailing comma shows that a new value was joined to the old one. ";XE=;XK=a=b;aa=1" went
    // in as aa, XK, XE: the entries come out in byte order of their keys, lower case last.
    for (const char* text : {";GERMQ=5,", "AS_FilterStatus=x,", ";STRQ=7,", ";PON;", ";XE=;XK=a=b;aa=1\t",
                             ";STRP=1;STRQ=", "\t.\tFAIL\t.\tGT:AD\t0/0:20\t0/0:20\n"})
        EXPECT_NE(one.find(text), std::string::npos) << text;
}

TEST_F(TNfilterRun, OrientationReadsTheReferenceContext)
{
    // Only the orientation filter reads the reference (the others run without it): its ROQ follows the prior row
    // of each record's reference context, whatever the threads.
    const std::string& seq = sequences[1];
    std::vector<std::string> records;
    for (int pos = 200; pos < 3800; pos += 400) {
        const char ref = seq[pos - 1], alt = ref == 'A' ? 'C' : 'A';
        records.push_back("c2\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt +
                          "\t.\t.\tTLOD=20;POPAF=6\tGT:AD:AF:F1R2:F2R1\t0/1:30,10:0.25:15,10:15,0\t"
                          "0/0:20,0:0:10,0:10,0\n");
    }
    writeVcf("o.vcf.gz", records);
    // Three bases around position 200: substr counts from 0, so it starts at 198 and has the
    // record's own base in the middle.
    const std::string artifact = seq.substr(200 - 2, 3);
    std::string table = "#<METADATA>SAMPLE=T\ncontext\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\t"
                        "f2r1_g\tf2r1_t\thom_ref\tgermline_het\tsomatic_het\thom_var\tnum_examples\t"
                        "num_alt_examples\n";
    // Holds the complement of each base at the place the base has in "ACGT".
    const std::string complement = "TGCA";
    for (int c = 0; c < 64; ++c) {
        std::string context, reverse;
        // Reads c as three digits in base 4, highest first. 27 gives 1, 2, 3, which is CGT; its
        // reverse complement, built below, is ACG.
        for (int k = 16; k; k /= 4)
            context += "ACGT"[c / k % 4];
        for (auto b = context.rbegin(); b != context.rend(); ++b)
            reverse += complement[std::string("ACGT").find(*b)];
        // The context and its reverse complement are the same site seen from the two strands, so
        // both rows of the table get the high artifact prior.
        const bool prone = context == artifact || reverse == artifact;
        const char* f = prone ? "0.1" : "0.000001";
        table += context + "\t" + reverse;
        for (int s = 0; s < 8; ++s)
            table += std::string("\t") + f;
        table += prone ? "\t0.15\t0.02\t0.02\t0.01\t100\t10\n" : "\t0.95\t0.02\t0.02\t0.01\t100\t10\n";
    }
    testsupport::writeFile(dir.file("priors.tsv"), table);
    const std::string options = "--orientation_priors " + dir.file("priors.tsv");
    ASSERT_EQ(run("o.vcf.gz", "o1.vcf.gz", "-t 1", options), "");
    ASSERT_EQ(run("o.vcf.gz", "o3.vcf.gz", "-t 3 --traverse_param 1000", options), "");
    EXPECT_EQ(body("o1.vcf.gz"), body("o3.vcf.gz"));
    std::string roq;
    testsupport::runCommand("bcftools query -f '%POS %INFO/ROQ\\n' " + dir.file("o1.vcf.gz"), &roq);
    std::istringstream lines(roq);
    int pos = 0, quality = 0;
    std::vector<int> prone, plain;
    // A ROQ that is no number ends the loop early; the size checks below then notice the missing
    // records.
    while (lines >> pos >> quality) {
        const std::string context = seq.substr(pos - 2, 3);
        std::string reverse;
        for (auto b = context.rbegin(); b != context.rend(); ++b)
            reverse += complement[std::string("ACGT").find(*b)];
        (context == artifact || reverse == artifact ? prone : plain).push_back(quality);
    }
    // The first record is prone by construction, as the prone context was taken from its position.
    // The number of plain ones depends on the sequence, which the fixed seed keeps the same.
    ASSERT_GE(prone.size(), 1u) << roq;
    ASSERT_GE(plain.size(), 3u) << roq;
    // Each prone record is rated worse than any plain one.
    EXPECT_LT(*std::max_element(prone.begin(), prone.end()), *std::min_element(plain.begin(), plain.end())) << roq;
    // Below the cap of 93, so the plain values come from a computed probability and not from an
    // empty or vanishing one.
    EXPECT_LT(*std::max_element(plain.begin(), plain.end()), 93) << roq;

    // A reference whose file ends before c2's bases (its index unchanged): the filter that reads the reference
    // stops the run with nothing written, instead of leaving c2's records out; without it every record is written.
    const std::string fa = testsupport::readFile(dir.file("ref.fa"));
    // The file ends with c2's 4000 bases and a line break. Cutting 3000 characters leaves 1001
    // bases, so records from position 1400 on have no reference.
    testsupport::writeFile(dir.file("cut.fa"), fa.substr(0, fa.size() - 3000));
    std::filesystem::copy_file(dir.file("ref.fa.fai"), dir.file("cut.fa.fai"));
    const std::string cut = "-r " + dir.file("cut.fa") + " --algo TNfilter -v " + dir.file("o.vcf.gz") +
                            " --tumor_sample T --normal_sample N --input_stats " + dir.file("in.vcf.gz.stats") + " ";
    for (const char* threads : {"-t 1 ", "-t 3 --traverse_param 1000 "}) {
        EXPECT_NE(driver(threads + cut + options + " " + dir.file("cut1.vcf.gz")), 0) << threads << log;
        EXPECT_NE(log.find("Truncated contig c2 in FASTA file"), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(dir.file("cut1.vcf.gz"))) << threads;
        // The same cut reference without orientation priors: nothing needs the missing bases, and
        // the count below must be that of the input.
        ASSERT_EQ(driver(threads + cut + dir.file("cut2.vcf.gz")), 0) << threads << log;
        std::string count;
        testsupport::runCommand("zcat " + dir.file("cut2.vcf.gz") + " | grep -vc '^#'", &count);
        EXPECT_EQ(std::stoul(count), records.size()) << threads;
    }
}

TEST_F(TNfilterRun, FirstBadRecordInInputOrderEndsTheRun)
{
    // Records whose values do not read as numbers, in several pieces: whatever the threads (and so whether the
    // model filters rate their records before or after the fit), the run fails on the first of them in input
    // order, with its message, and leaves nothing behind.
    std::mt19937 rng(5);
    // The index in this list is the record's place in the input, and that is what decides which
    // error comes first.
    std::vector<std::string> good;
    for (int pos = 1000; pos < 2400000; pos += 5000 + rng() % 20000)
        good.push_back(randomRecord(rng, 0, pos));
    for (int pos = 100; pos < 3900; pos += 300)
        good.push_back(randomRecord(rng, 1, pos));
    // record index -> the text replaced in it, and by what
    struct Bad {
        size_t at;
        std::string from, to;
    };
    // In the cases with two bad records the earlier one has to win, even when the filter that
    // trips over it rates its records later than the other's. Swapped pairs, such as TLOD before
    // AD and AD before TLOD, check that it is the order of records that counts and not that of
    // filters.
    const std::vector<std::vector<Bad>> cases = {
        {{good.size() - 3, ";TLOD=", ";TLOD=x"}},                                  // TLOD, read by model filters
        {{good.size() / 2, "\t0/1:", "\t0/1:z"}, {good.size() - 2, ";TLOD=", ";TLOD=x"}},  // tumor AD first
        {{good.size() / 3, ";TLOD=", ";TLOD=x"}, {good.size() / 2, "\t0/1:", "\t0/1:z"}},  // TLOD first
        {{good.size() / 4, ";MBQ=30,", ";MBQ=q,"}, {good.size() / 2, ";TLOD=", ";TLOD=x"}},  // a hard filter first
        {{good.size() / 2, ";NALOD=", ";NALOD=y"}},                                // normal artifact alone
        {{good.size() - 1, ";POPAF=", ";POPAF=p"}},                                // germline, contamination
        {{good.size() / 2, "AS_SB_TABLE=", "AS_SB_TABLE=s"}},                      // strand bias alone
        {{good.size() / 3, "AS_SB_TABLE=", "AS_SB_TABLE=s"}, {good.size() / 2, ";TLOD=", ";TLOD=x"}},  // strands first
        {{good.size() / 3, ";TLOD=", ";TLOD=x"}, {good.size() / 2, "AS_SB_TABLE=", "AS_SB_TABLE=s"}},  // TLOD first
    };
    // Without a table the contamination filter has no opinion and might never read the values it
    // should stumble over.
    testsupport::writeFile(dir.file("cont.table"), "sample\tcontamination\terror\nT\t0.03\t0.001\n");
    std::set<std::string> messages;
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        std::vector<std::string> records = good;
        // Works on a copy of the good records, so one case's errors do not carry over to the next.
        for (const Bad& b : cases[c]) {
            const size_t at = records[b.at].find(b.from);
            ASSERT_NE(at, std::string::npos);
            records[b.at].replace(at, b.from.size(), b.to);
        }
        writeVcf("bad.vcf.gz", records);
        std::string first;
        for (const char* extra : {"-t 1", "-t 3", "-t 8", "-t 4 --traverse_param 300000"}) {
            const std::string status =
                run("bad.vcf.gz", "e.vcf.gz", extra, "--contamination " + dir.file("cont.table"));
            ASSERT_NE(status, "") << extra;
            // The message: the log's lines that name the error, without the run's timings or its command line
            // (whose paths may hold the words looked for).
            std::string message;
            std::istringstream lines(status);
            // The conversion functions name themselves in their errors (stod, stol), hence the
            // search for "sto" beside "rror".
            for (std::string line; std::getline(lines, line);)
                if (line.find("cmdline: ") == std::string::npos &&
                    (line.find("sto") != std::string::npos || line.find("rror") != std::string::npos))
                    message += line + "\n";
            ASSERT_NE(message, "") << status;
            // The run on one thread sets the message that the other runs have to repeat.
            if (first.empty())
                first = message;
            EXPECT_EQ(message, first) << extra;
            EXPECT_FALSE(std::filesystem::exists(dir.file("e.vcf.gz"))) << extra;
            EXPECT_FALSE(std::filesystem::exists(dir.file("e.vcf.gz.stats"))) << extra;
        }
        messages.insert(first);
    }
    // Different bad values must lead to different messages. A run that always ended with one
    // general text would pass the comparisons above.
    EXPECT_GT(messages.size(), 1u);
}

TEST_F(TNfilterRun, ErrorsLeaveNothingBehind)
{
    // A single valid record is enough, since each case has to fail whatever the input holds. The
    // generator sits behind a pointer because randomRecord takes it by reference, which a
    // temporary cannot bind to.
    writeVcf("in.vcf.gz", {randomRecord(*std::make_unique<std::mt19937>(1), 1, 100)});
    const std::string ref = "-r " + dir.file("ref.fa") + " --algo TNfilter ";
    const std::string in = " -v " + dir.file("in.vcf.gz");
    const std::string out = " " + dir.file("e.vcf.gz");
    // A stats file with its header but without the callable line.
    testsupport::writeFile(dir.file("nocall.stats"), "statistic\tvalue\n");
    struct Case {
        std::string args, message;
    };
    // A case may lack several things at once, and its message shows which is checked first: an
    // unknown option or a bad value is reported although --input_stats is not given.
    const std::vector<Case> cases = {
        {ref + "--bogus 1 --tumor_sample T" + in + out, "TNfilter: unknown option"},
        {ref + "--threshold_strategy best --tumor_sample T" + in + out, "unknown threshold strategy"},
        {ref + "--f_score_beta -1 --tumor_sample T" + in + out, "fscore_beta has to be non-negative."},
        {ref + "--threshold 1.5 --tumor_sample T" + in + out, "threshold value 1.5 is out of range"},
        {ref + "--max_fp_rate x --tumor_sample T" + in + out, "Invalid max_fp_rate value x."},
        {ref + "--disable_filter foo --tumor_sample T" + in + out, "TNfilter: unknown filter foo"},
        {ref + "--disable_filter germline, --tumor_sample T" + in + out, "TNfilter: unknown filter \n"},
        {ref + "--tumor_sample T" + in, "TNfilter: missing output file"},
        {ref + "--tumor_sample T" + in + out + " " + dir.file("in.vcf.gz"), "extra argument after output"},
        {"--algo TNfilter --tumor_sample T" + in + out, "Missing reference"},
        {ref + in + out, "TNfilter: Missing tumor sample name"},
        {ref + "--tumor_sample T" + out, "TNfilter: Missing input VCF"},
        {ref + "--tumor_sample X" + in + out, "Tumor sample X does not exist in the input vcf"},
        {ref + "--tumor_sample T --normal_sample Y" + in + out, "Normal sample Y does not exist"},
        {ref + "--tumor_sample T --input_stats " + dir.file("none") + in + out, "TNfilter: cannot open file "},
        {ref + "--tumor_sample T --input_stats " + dir.file("nocall.stats") + in + out,
         "TNfilter: Callable statistic is not found in stats file "},
        {ref + "--tumor_sample T --max_event_count 0 --input_stats " + dir.file("in.vcf.gz.stats") + in + out,
         "max_event_count 0 is not an int >= 1."},
        {ref + "--tumor_sample T --orientation_priors " + dir.file("none") + " --input_stats " +
             dir.file("in.vcf.gz.stats") + in + out,
         "orientation bias prior table"},
    };
    for (const Case& c : cases) {
        // Exactly 1, not merely non-zero: a process killed by a signal would not count as an
        // orderly error.
        EXPECT_EQ(driver(c.args), 1) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        // Neither the output nor its stats file may exist, so no run can leave a partial result
        // that looks complete.
        EXPECT_FALSE(std::filesystem::exists(dir.file("e.vcf.gz"))) << c.args;
        EXPECT_FALSE(std::filesystem::exists(dir.file("e.vcf.gz.stats"))) << c.args;
    }
}

// The per-filter probabilities of the debug table and the threshold, recomputed with scipy.
TEST(TNfilterOracle, DebugTableMatchesScipy)
{
    testsupport::TempDir dir;
    for (const char* strategy : {"f_score", "precision"}) {
        std::string out;
        const int status = testsupport::runCommand(
            "/usr/bin/python3 " + std::string(TESSARIN_SOURCE_DIR) + "/tests/algo/onco/tnfilter_oracle.py " +
                std::string(TESSARIN_BINARY_DIR) + "/driver " + dir.path() + " " + strategy + " 2>/dev/null",
            &out);
        // The script returns 77 when a tool it needs is missing. That is a skip and not a failure,
        // and it ends the test for the second strategy too.
        if (status == 77)
            GTEST_SKIP() << "python3-scipy, bgzip or tabix is missing";
        EXPECT_EQ(status, 0) << out;
        // The number of records is part of the text looked for, so a script that compared nothing
        // and found no mismatch does not pass.
        EXPECT_NE(out.find("40 records, 0 mismatches"), std::string::npos) << out;
    }
}

}  // namespace
