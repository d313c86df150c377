/*
 * Checks the machinery around read filters: turning text such as "Name,key=value" into a filter,
 * parsing and range-checking numbers, printing help, and running several filters over one read. A
 * probe filter registered under its own name stores what it receives, so the parsing tests can
 * look at it directly. Messages go to stderr and are captured and compared as exact text. The last
 * test builds filters from text, clones them and runs the chain over the fixture records, deleting
 * reads as they are replaced or dropped.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/HelpTopics.h"
#include "base/StringUtil.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/filters/ReadFilterTestUtil.h"

namespace {

// Records what the framework handed to it; fails on the option "bad".
class ProbeFilter : public ReadFilter {
public:
    explicit ProbeFilter(const char* name) : ReadFilter(name) {}
    Read* apply(Read* read) override { return read; }
    // Null means the filter string had no comma, while an empty string means nothing followed it;
    // gotNull keeps the two apart. Returning false makes the creation fail, and the caller gets a
    // null filter.
    bool parseOptions(const char* options) override {
        gotNull = options == nullptr;
        if (options) text = options;
        splitToMap(options, ",", "=", keys);
        return keys.count("bad") == 0;
    }
    // The copy takes the name and all recorded fields along; the reference argument is not needed.
    ReadFilter* clone(FAHandle*) const override { return new ProbeFilter(*this); }
    static void usage(const char* name) { fprintf(stderr, "%s option:\n\n  probe usage\n", name); }

    bool gotNull = false;
    std::string text;
    std::map<std::string, std::string> keys;
};

// A global object, so the probe is registered before any test runs and can then be created by
// name.
TemplateReadFilterBuilder<ProbeFilter> probeBuilder("_ProbeFilter", "_test");

// The cast is unchecked, so pass only text that names the probe or no filter at all; null stays
// null. The capture ends before returning, so a caller may start another.
std::unique_ptr<ProbeFilter> makeProbe(const char* text, std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    ReadFilter* f = readFilterFromString(text);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return std::unique_ptr<ProbeFilter>(static_cast<ProbeFilter*>(f));
}

TEST(ReadFilterFramework, FilterStringSplitsAtFirstComma) {
    auto f = makeProbe("_ProbeFilter");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->gotNull);
    EXPECT_EQ(f->name, "_ProbeFilter");

    f = makeProbe("_ProbeFilter,");
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->gotNull);
    EXPECT_EQ(f->text, "");
    EXPECT_TRUE(f->keys.empty());

    // Later commas belong to the options; a repeated key keeps its last value.
    f = makeProbe("_ProbeFilter,b=1,a=x=y,b=2,c");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->text, "b=1,a=x=y,b=2,c");
    // Keys split at their first "=", so a keeps "x=y", and c without one gets an empty value.
    std::map<std::string, std::string> want{{"a", "x=y"}, {"b", "2"}, {"c", ""}};
    EXPECT_EQ(f->keys, want);

    std::string err;
    f = makeProbe("_ProbeFilter,bad=1", &err);
    EXPECT_FALSE(f);
}

TEST(ReadFilterFramework, UnknownNamesPrintTheWholeName) {
    std::string err;
    auto f = makeProbe("NoSuchFilter,min_map_qual=3", &err);
    EXPECT_FALSE(f);
    EXPECT_EQ(err, "Unknown ReadFilter NoSuchFilter\n");
    f = makeProbe("", &err);
    EXPECT_FALSE(f);
    EXPECT_EQ(err, "Unknown ReadFilter \n");
    // Names are case-sensitive.
    f = makeProbe("_probefilter", &err);
    EXPECT_FALSE(f);
    EXPECT_EQ(err, "Unknown ReadFilter _probefilter\n");
}

TEST(ReadFilterFramework, AlgoInstanceNames) {
    // The first name selects the registered filter and the second becomes the name of the
    // instance, which a clone must keep.
    std::unique_ptr<ReadFilter> f(createReadFilter("_ProbeFilter", "Dedup:_ProbeFilter", "a=1"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->name, "Dedup:_ProbeFilter");
    std::unique_ptr<ReadFilter> c(f->clone(nullptr));
    EXPECT_EQ(c->name, "Dedup:_ProbeFilter");
}

TEST(ReadFilterFramework, BaseDefaults) {
    ProbeFilter f("x");
    EXPECT_TRUE(f.init(nullptr, nullptr, nullptr));
    // The result is what this filter adds, not a new total: given 17 bytes so far, the base class
    // answers 0.
    EXPECT_EQ(f.extraBytes(nullptr, nullptr, 17), 0u);
    EXPECT_FALSE(readFilterRegistry().find("_ProbeFilter")->isListed());
}

TEST(ReadFilterFramework, ParseUIntInRange) {
    // Results 0 and 34 store a value, and 34 clamps it to a bound: 300 in [0, 255] gives 255 and 5
    // in [10, 20] gives 10. Result 22 leaves the target untouched at 777. A leading 0 means octal,
    // trailing letters are ignored, and -1 counts as too large, so it yields the upper bound.
    struct Case {
        const char* text;
        unsigned lo, hi;
        int rc;
        unsigned out;  // expected stored value; 777 = untouched
    } cases[] = {
        {"0x10", 0, 255, 0, 16},     {"300", 0, 255, 34, 255},      {"abc", 0, 255, 22, 777},
        {"12abc", 0, 255, 0, 12},    {"010", 0, 255, 0, 8},         {"", 0, 255, 22, 777},
        {"5", 10, 20, 34, 10},       {"20", 10, 20, 0, 20},         {"  7", 0, 9, 0, 7},
        {"4294967295", 0, 4294967295u, 0, 4294967295u},             {"4294967296", 0, 4294967295u, 34, 4294967295u},
        {"99999999999999999999999", 0, 100, 34, 100},               {"-1", 0, 255, 34, 255},
        {"0x", 0, 255, 0, 0},
    };
    for (const auto& c : cases) {
        unsigned out = 777;
        EXPECT_EQ(parseUIntInRange(c.text, &c.lo, &c.hi, &out), c.rc) << c.text;
        EXPECT_EQ(out, c.out) << c.text;
    }
    EXPECT_EQ(outOfRangeText(0, 4294967295u), "out of range [0, 4294967295]");
    EXPECT_EQ(outOfRangeText(2, 7), "out of range [2, 7]");
}

TEST(ReadFilterFramework, ParseUIntOptionMessages) {
    unsigned v = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parseUIntOption("F", "k", "zz", 0, 9, &v));
    EXPECT_FALSE(parseUIntOption("F", "k", "10", 0, 9, &v));
    // The clamped value is stored even though the call returned false, so callers must look at the
    // result, not at v.
    EXPECT_EQ(v, 9u);
    EXPECT_TRUE(parseUIntOption("F", "k", "3", 0, 9, &v));
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "F: Invalid k value zz\nF: k val 10 is out of range [0, 9]\n");
}

// The first word is the topic itself and filter names follow. The const_cast only satisfies the
// argv-style signature.
std::string helpText(std::vector<const char*> words) {
    std::vector<char*> argv;
    for (const char* w : words) argv.push_back(const_cast<char*>(w));
    testing::internal::CaptureStderr();
    printReadFilterList((int)argv.size(), argv.data());
    return testing::internal::GetCapturedStderr();
}

TEST(ReadFilterFramework, HelpTopic) {
    ASSERT_EQ(findHelpTopic("read_filter"), &printReadFilterList);
    std::string expected = "\nAvailable read filters:\n";
    // The expected list comes from the registry, so a new listed filter needs no change here; the
    // fixed names below keep an empty or unfiltered registry from passing.
    for (const auto& e : readFilterRegistry())
        if (e.second->isListed()) expected += "  " + e.first + "\n";
    expected += "\nFor specific read filter help information, type\n  driver --help read_filter read_filter_name\n";
    std::string list = helpText({"read_filter"});
    EXPECT_EQ(list, expected);
    EXPECT_NE(list.find("  OverclippingFilter\n"), std::string::npos);
    EXPECT_EQ(list.find("MapQualFilter"), std::string::npos);
    EXPECT_EQ(list.find("_ProbeFilter"), std::string::npos);

    // Being unlisted does not hide a filter's own help, and an unknown name is skipped without a
    // message.
    EXPECT_EQ(helpText({"read_filter", "_ProbeFilter", "NoSuchFilter"}), "_ProbeFilter option:\n\n  probe usage\n");
    EXPECT_EQ(helpText({"read_filter", "NoSuchFilter"}), "");
}

}  // namespace

namespace {

// The read cache's contract, played over the fixture with per-walker clones: extra bytes summed in order, the
// read built with that room, filters applied in order, a replacement adopted (the old read deleted), a drop
// ending the chain. Runs under the sanitizers, so ownership mistakes show as leaks or use after free.
TEST(ReadFilterFramework, ChainAsTheReadCacheRunsIt) {
    std::vector<std::unique_ptr<ReadFilter>> made;
    for (const char* text : {"AlgoFlagFilterModifier,drop=UNMAP+SECONDARY", "UltimaReadFilter,keep_oq=true",
                             "Clip3EndSoftclipNearHomopolymerReadTransform,min_hp_len=4,max_dist_to_hp=10",
                             "MapQualFilter,min_map_qual=1"}) {
        made.emplace_back(readFilterFromString(text));
        ASSERT_TRUE(made.back()) << text;
        // Only the originals are initialised; the clones made afterwards must be ready for use as
        // they are.
        ASSERT_TRUE(made.back()->init(nullptr, nullptr, nullptr));
    }
    std::vector<std::unique_ptr<ReadFilter>> clones;
    for (const auto& f : made) clones.emplace_back(f->clone(nullptr));

    const auto& fx = filtertest::fixture();
    int kept = 0, replaced = 0;
    for (const auto& rec : fx.file.records) {
        size_t extra = 0;
        // Each filter sees the total so far and returns its own share, so the sum has to be
        // complete before the read is built with that much room.
        for (const auto& f : clones) extra += f->extraBytes(nullptr, rec.get(), extra);
        Read* read = new BAMRead(rec.get(), fx.file.header.get(), (int)extra);
        // An arbitrary mark. A replacement does not have to carry it, so the loop below copies it
        // over, and the check after the chain expects 3.
        read->input = 3;
        for (const auto& f : clones) {
            Read* out = f->apply(read);
            if (out != read) {
                if (out) {
                    out->input = read->input;
                    ++replaced;
                }
                // The old read goes in both cases, replaced or dropped, but only after input has
                // been copied from it. Each filter leaves this deletion to the loop.
                delete read;
                read = out;
                if (!read) break;
            }
        }
        // A dropped read was already deleted in the loop, so there is nothing left to free.
        if (!read) continue;
        ++kept;
        const auto* br = dynamic_cast<const BAMRead*>(read);
        ASSERT_TRUE(br);
        EXPECT_EQ(read->input, 3);
        // Clipping has to shorten CIGAR and bases together, or these two lengths drift apart.
        EXPECT_EQ(cigar_qlen(read->cigar, read->n_cigar), (uint32_t)read->len) << read->name;
        EXPECT_NO_THROW(bam_validate(&br->bam));
        EXPECT_GE(read->mapq, 1);
        // 0x104 is 0x4 + 0x100, the unmapped and secondary bits that the first filter drops; the
        // mapq check above mirrors the last filter.
        EXPECT_FALSE(read->flag & 0x104);
        delete read;
    }
    EXPECT_GT(kept, 10);
    EXPECT_GT(replaced, 0);  // some fixture reads end in a soft clip next to a run of four
}

}  // namespace
