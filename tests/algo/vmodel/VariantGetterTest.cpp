#include "algo/vmodel/VariantGetter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/variant/VCFHeader.h"

namespace {

typedef std::vector<std::string> Strings;

// One record line parsed in place as the cache parses it; the buffer outlives the getter's alleles.
struct Record {
    std::vector<char> text;
    VCFCache::Event event;
    VCFHeader header;
    VariantContext ctx;

    explicit Record(const std::string& line, const Strings& samples = {"N", "T"}) : text(line.begin(), line.end()) {
        text.push_back(0);
        EXPECT_EQ(VCFCache::Event::parse(event, text.data()), 0) << line;
        header.samples = samples;
    }
    VariantGetter get() { return VariantGetter(event, header, ctx); }
};

std::string bases(const Allele& a) { return std::string(a.bases, (size_t)a.length); }

TEST(VariantGetter, SitesColumnsOfAMinimalSymbolicRecord) {
    Record r("chr1\t100\t.\tA\t<DEL>\t.\t.\t.");
    VariantGetter g = r.get();
    EXPECT_EQ(&g.context(), &r.ctx);
    EXPECT_EQ(g.contig(), "chr1");
    EXPECT_EQ(g.pos(), 99u);
    EXPECT_EQ(g.end(), 100u);
    EXPECT_EQ(g.id(), "");
    EXPECT_EQ(bases(g.ref()), "A");
    EXPECT_EQ(g.ref().flags, 0u);
    EXPECT_FALSE(VariantGetter::isSymbolic(g.ref()));
    ASSERT_EQ(g.alts().size(), 1u);
    EXPECT_TRUE(VariantGetter::isSymbolic(g.alts()[0]));
    EXPECT_TRUE(std::isnan(g.qual()));
    EXPECT_TRUE(g.filters().empty());
    EXPECT_TRUE(r.ctx.info.empty());
    EXPECT_TRUE(r.ctx.format.empty());
}

TEST(VariantGetter, AllelesPointIntoTheLineAndKnownSymbolsKeepTheirCode) {
    Record r("chr2\t5\trs7;rs8\tACGT\tC,T,<NON_REF>,<*:DEL>\t12.5x\tq10;s50\tEND=20");
    VariantGetter g = r.get();
    EXPECT_EQ(g.id(), "rs7;rs8");
    EXPECT_EQ(g.ref().bases, r.event.column(VCFCache::Event::REF));
    EXPECT_EQ(g.ref().length, 4);
    ASSERT_EQ(g.alts().size(), 4u);
    EXPECT_EQ(bases(g.alts()[0]), "C");
    EXPECT_EQ(bases(g.alts()[1]), "T");
    EXPECT_EQ(g.alts()[1].bases, r.event.column(VCFCache::Event::ALT) + 2);
    EXPECT_EQ(alleleToString(g.alts()[2]), "<NON_REF>");
    EXPECT_EQ(alleleToString(g.alts()[3]), "<*:DEL>");
    EXPECT_TRUE(VariantGetter::isSymbolic(g.alts()[2]));
    EXPECT_FALSE(VariantGetter::isSymbolic(g.alts()[1]));
    EXPECT_EQ(g.qual(), 12.5);
    EXPECT_EQ(g.filters(), (std::set<std::string>{"q10", "s50"}));
    // The cache's span: INFO END wins over the REF length.
    EXPECT_EQ(g.pos(), 4u);
    EXPECT_EQ(g.end(), 20u);
    EXPECT_EQ(g.info("END"), Strings{"20"});
}

TEST(VariantGetter, ColumnTextRules) {
    struct Case {
        const char* line;
        int refLength;
        size_t alts;
        double qual;
        std::set<std::string> filters;
    };
    const Case cases[] = {
        {"c\t1\t.\tA\t.\tabc\tPASS", 1, 0, 0, {"PASS"}},               // QUAL without a number reads 0
        {"c\t1\t.\tAC\tA\t1e2\t;x;", 2, 1, 100, {"", "x"}},             // empty FILTER pieces are kept
        {"c\t1\t.\tA\t..\t.\t..", 1, 1, NAN, {".."}},                  // only "." exactly is missing
        {"c\t1\t.\t<NON_REF>\tA\t-3.5\t.", 1, 1, -3.5, {}},            // the REF is replaced too
        {"c\t1\t.\t\tA\t.\t.", 0, 1, NAN, {}},                          // an empty REF column
    };
    for (const Case& c : cases) {
        Record r(c.line);
        VariantGetter g = r.get();
        SCOPED_TRACE(c.line);
        EXPECT_EQ(g.ref().length, c.refLength);
        EXPECT_EQ(g.alts().size(), c.alts);
        if (std::isnan(c.qual))
            EXPECT_TRUE(std::isnan(g.qual()));
        else
            EXPECT_EQ(g.qual(), c.qual);
        EXPECT_EQ(g.filters(), c.filters);
        EXPECT_EQ(g.ref().flags, 0u);
    }
    // Lines that end early: the lengths come from the text, nothing is read past the line, and a column the
    // line lacks is missing.
    struct Short {
        const char* line;
        int refLength;
        size_t alts;
    };
    for (const Short& c : {Short{"c\t1\t.\tTTG\tT", 3, 1}, Short{"c\t1\t.\tTTG", 3, 0}, Short{"c\t1\t.", 0, 0}}) {
        Record r(c.line);
        VariantGetter g = r.get();
        SCOPED_TRACE(c.line);
        EXPECT_EQ(g.ref().length, c.refLength);
        EXPECT_EQ(g.alts().size(), c.alts);
        EXPECT_TRUE(std::isnan(g.qual()));
        EXPECT_TRUE(g.filters().empty());
        EXPECT_TRUE(g.context().info.empty());
    }
}

TEST(VariantGetter, InfoEntries) {
    Record r("chr1\t1\t.\tA\tC\t.\t.\tDB;DP=10;AF=0.1,0.2;E=;DP=11,;.;V=a,,b");
    VariantGetter g = r.get();
    EXPECT_TRUE(g.hasInfo("DB"));
    EXPECT_TRUE(g.info("DB").empty());
    EXPECT_EQ(g.info("DP"), (Strings{"11", ""}));  // a later entry replaces the earlier one
    EXPECT_EQ(g.info("AF"), (Strings{"0.1", "0.2"}));
    EXPECT_EQ(g.info("E"), Strings{""});
    EXPECT_EQ(g.info("V"), (Strings{"a", "", "b"}));
    EXPECT_FALSE(g.hasInfo("."));
    EXPECT_FALSE(g.hasInfo("XX"));
    EXPECT_TRUE(g.info("XX").empty());
    EXPECT_EQ(r.ctx.info.size(), 5u);

    Record dot("chr1\t1\t.\tA\tC\t.\t.\t.");
    EXPECT_TRUE(dot.get().context().info.empty());
}

TEST(VariantGetter, FormatValuesBySampleName) {
    struct Case {
        const char* sample;
        VariantContext::KeyValues expect;
    };
    const Case cases[] = {
        {"./.:.:7", {{"GT", {"./."}}, {"DP", {"7"}}}},
        {".", {{"GT", {"."}}, {"AD", {""}}, {"DP", {""}}}},
        {"0/1", {{"GT", {"0/1"}}, {"AD", {""}}, {"DP", {""}}}},
        {".:3,4:", {{"GT", {"."}}, {"AD", {"3", "4"}}, {"DP", {""}}}},
        {"1|0:,5:9:extra", {{"GT", {"1|0"}}, {"AD", {"", "5"}}, {"DP", {"9"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sample);
        Record r(std::string("chr1\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/0:9,0:9\t") + c.sample);
        VariantGetter g = r.get();
        EXPECT_EQ(r.ctx.format.at("T"), c.expect);
        EXPECT_EQ(g.format("N", "AD"), (Strings{"9", "0"}));
        for (const auto& [key, values] : c.expect) EXPECT_EQ(g.format("T", key), values);
        EXPECT_TRUE(g.format("X", "GT").empty());
        EXPECT_TRUE(g.format("T", "GQ").empty());
    }

    // A header sample without a column gets nothing; a column without a header sample is not read.
    Record few("chr1\t1\t.\tA\tC\t.\t.\t.\tGT:DP\t0/1:5", {"N", "T"});
    few.get();
    EXPECT_EQ(few.ctx.format.size(), 1u);
    EXPECT_EQ(few.ctx.getFormat("N", "DP"), Strings{"5"});
    Record more("chr1\t1\t.\tA\tC\t.\t.\t.\tGT\t0/1\t1/1\t0/0", {"T"});
    more.get();
    EXPECT_EQ(more.ctx.format.size(), 1u);
    EXPECT_EQ(more.ctx.getFormat("T", "GT"), Strings{"0/1"});
    Record none("chr1\t1\t.\tA\tC\t.\t.\t.", {"N"});
    none.get();
    EXPECT_TRUE(none.ctx.format.empty());
}

TEST(VariantGetter, ReusedContextIsClearedForEachRecord) {
    VariantContext ctx;
    VCFHeader header;
    header.samples = {"S"};
    std::string a = "chr1\t10\trs1\tA\tC,G\t50\tLowQual\tDP=3;DB\tGT:AD\t0/1:1,2";
    std::string b = "chr3\t20\t.\tT\t.\t.\t.\t.\tGT\t.";
    VCFCache::Event ea, eb;
    ASSERT_EQ(VCFCache::Event::parse(ea, a.data()), 0);
    ASSERT_EQ(VCFCache::Event::parse(eb, b.data()), 0);
    VariantGetter(ea, header, ctx);
    VariantGetter g(eb, header, ctx);
    EXPECT_EQ(g.contig(), "chr3");
    EXPECT_EQ(g.id(), "");
    EXPECT_TRUE(g.alts().empty());
    EXPECT_TRUE(std::isnan(g.qual()));
    EXPECT_TRUE(g.filters().empty());
    EXPECT_TRUE(ctx.info.empty());
    EXPECT_EQ(ctx.format.at("S").size(), 1u);
    EXPECT_EQ(g.format("S", "GT"), Strings{"."});
}

}  // namespace

namespace {

// The values a lazy getter's entry gives, split as the context splits them (none: absent, {} a flag).
bool entryValues(const VariantGetter::Span& s, Strings& out) {
    out.clear();
    if (!s.found()) return false;
    if (!s.value) return true;
    const std::string text(s.text());
    for (size_t from = 0;;) {
        const size_t c = text.find(',', from);
        out.push_back(text.substr(from, c == std::string::npos ? c : c - from));
        if (c == std::string::npos) return true;
        from = c + 1;
    }
}

TEST(VariantGetter, LazyGetterAnswersAsTheFilledContext) {
    const char* lines[] = {
        "chr1\t1\t.\tA\tC\t.\t.\tDB;DP=10;AF=0.1,0.2;E=;DP=11,;.;V=a,,b;;F;F=1\tGT:AD:DP\t0/0:9,0:9\t./.:.:7",
        "chr1\t2\trs1\tAC\tA,<NON_REF>\t3\tq10\tDP=3\tGT:AD:GT:PGT\t0|1:1,2:1/1:.\t.",
        "chr1\t3\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1\t1|0:,5:9:extra",
        "chr1\t4\t.\tA\tC\t.\t.\tX=1",
        "chr1\t5\t.\tA\tC",
        // Entries without a key, a leading, doubled and trailing ';', a value holding '=', an empty column.
        "chr1\t6\t.\tA\tC\t.\t.\t;X=1;;=5;DP=b=c;AF=;\tGT\t0/1",
        "chr1\t7\t.\tA\tC\t.\t.\tF;\tGT\t0/1",
        "chr1\t8\t.\tA\tC\t.\t.\t\tGT\t0/1",
        // FORMAT keys that are empty or come past a sample's values, a sample column that is empty.
        "chr1\t10\t.\tA\tC\t.\t.\tDP=1\t:GT::AD:DP\t:0/1::3,4\t.:.:.:.:.:.:9",
        "chr1\t11\t.\tA\tC\t.\t.\tDP=1\tGT:AD:DP\t\t0/1:\t1/1:2,2:4",
        "chr1\t9\t.\tA\tC\t.\t.\tA1=1;A2=2;A3=3;A4=4;A5=5;A6=6;A7=7;A8=8;A9=9;B1;B2;B3;B4;B5;B6;B7;B8;DP=4;X",
    };
    const char* keys[] = {"DB", "DP", "AF", "E", "V", "F", "X", ".", "", "GT", "AD", "PGT", "ZZ"};
    const Strings samples = {"N", "T", "Q"};
    // One context and one Fields for every record, as an engine holds them.
    VariantContext lazyCtx;
    VariantGetter::Fields fields;
    std::vector<const char*> order(std::begin(lines), std::end(lines));
    order.insert(order.end(), std::rbegin(lines), std::rend(lines));
    for (const char* line : order) {
        SCOPED_TRACE(line);
        Record eager(line, {"N", "T"});
        VariantGetter e = eager.get();
        std::vector<char> text(line, line + strlen(line) + 1);
        VCFCache::Event event;
        ASSERT_EQ(VCFCache::Event::parse(event, text.data()), 0);
        VariantGetter g(event, eager.header, lazyCtx, fields);
        EXPECT_TRUE(lazyCtx.info.empty());
        EXPECT_TRUE(lazyCtx.format.empty());
        EXPECT_EQ(g.alts().size(), e.alts().size());
        EXPECT_EQ(g.filters(), e.filters());
        Strings split;
        for (const char* key : keys) {
            SCOPED_TRACE(key);
            EXPECT_EQ(g.hasInfo(key), e.hasInfo(key));
            EXPECT_EQ(g.info(key), e.info(key));
            EXPECT_EQ(entryValues(g.infoEntry(key), split), e.hasInfo(key));
            EXPECT_EQ(entryValues(e.infoEntry(key), split), e.hasInfo(key));
            if (e.hasInfo(key)) EXPECT_EQ(split, e.info(key));
            for (const std::string& sample : samples) {
                const auto& values = eager.ctx.format.count(sample) ? eager.ctx.format.at(sample)
                                                                    : VariantContext::KeyValues();
                const bool present = values.count(key) != 0;
                EXPECT_EQ(g.format(sample, key), e.format(sample, key));
                EXPECT_EQ(entryValues(g.formatEntry(sample, key), split), present) << sample;
                if (present) EXPECT_EQ(split, values.at(key)) << sample;
                EXPECT_EQ(entryValues(e.formatEntry(sample, key), split), present) << sample;
            }
        }
        // Lists handed out earlier stay valid while later ones are made.
        const Strings& dp = g.info("DP");
        const Strings copy = dp;
        for (const char* key : keys) g.format("T", key);
        EXPECT_EQ(dp, copy);
        // Filling the rest gives the eager context, also when the context held another record's keys and keys
        // a caller added to it.
        EXPECT_EQ(&g.context(), &lazyCtx);
        EXPECT_EQ(lazyCtx.info, eager.ctx.info);
        EXPECT_EQ(lazyCtx.format, eager.ctx.format);
        lazyCtx.setInfo("ADDED", "%d", 1);
        lazyCtx.setFormat("S9", "XY", "%d", 2);
    }
}

TEST(VariantGetter, SampleColumnsAsTheyStandOnlyWhenWrittenTheSame) {
    // Each line with whether its FORMAT and sample columns are copied; when they are, the sites and INFO as the
    // context writes them followed by the copy equal the whole record written from the filled context.
    const struct {
        const char* line;
        bool copied;
    } cases[] = {
        {"chr1\t1\t.\tA\tC\t.\t.\tDP=3\tGT:AD:AF:DP\t0/0:9,0:0.0:9\t0/1:5,4:0.44:9", true},
        {"chr1\t1\t.\tA\tC\t.\t.\tDP=3\tGT:AD:PGT:PID\t0/0:9,0:.:.\t0|1:5,4:0|1:7_A_C", true},  // "." kept elsewhere
        {"chr1\t1\t.\tA\tC\t.\t.\tDP=3\tGT:AD\t.:9,0\t./.:5,4", true},        // GT's "." is kept
        {"chr1\t1\t.\tA\tC\t.\t.\tDP=3\tGT:AD\t0/0:,,\t0/1:", true},          // empty values are kept
        {"chr1\t1\t.\tA\tC\t.\t.\tDP=3\tAD:GT\t9,0:0/0\t5,4:0/1", false},      // GT not first
        {"chr1\t1\t.\tA\tC\t.\t.\tDP=3\tGT:DP:AD\t0/0:9:9,0\t0/1:9:5,4", false},  // keys out of byte order
        {"chr1\t1\t.\tA\tC\t.\t.\tDP=3\tGT:AD:AD\t0/0:1:2\t0/1:3:4", false},   // a key twice
        {"chr1\t1\t.\tA\tC\t.\t.\tDP=3\tGT:AD:PGT\t0/0:9,0:.\t0/1:5,4:.", false},  // PGT dropped everywhere
        {"chr1\t1\t.\tA\tC\t.\t.\tDP=3\tAD:DP\t.:.\t5,4:9", false},            // a sample with nothing kept
        {"chr1\t1\t.\tA\tC\t.\t.\tDP=3\tGT:AD:DP\t0/0:9,0\t0/1:5,4:9", false},  // a trailing value missing
        {"chr1\t1\t.\tA\tC\t.\t.\tDP=3\tGT:AD\t0/0:9,0:7\t0/1:5,4", false},     // a value too many
        {"chr1\t1\t.\tA\tC\t.\t.\tDP=3\tGT:AD\t0/0:9,0", false},               // a sample column missing
        {"chr1\t1\t.\tA\tC\t.\t.\tDP=3\tGT:AD\t0/0:9,0\t0/1:5,4\t1/1:0,9", false},  // a column too many
        {"chr1\t1\t.\tA\tC\t.\t.\tDP=3\tGT::AD\t0/0:1:2\t0/1:3:4", false},     // an empty key
        {"chr1\t1\t.\tA\tC\t.\t.\tDP=3", false},                               // no FORMAT
    };
    VariantContext ctx;
    VariantGetter::Fields fields;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Record full(c.line);
        VariantGetter e = full.get();
        std::string want;
        full.ctx.setInfo("ADDED", "%d", 7);
        full.ctx.toText(want, full.header.samples);
        std::vector<char> text(c.line, c.line + strlen(c.line) + 1);
        VCFCache::Event event;
        ASSERT_EQ(VCFCache::Event::parse(event, text.data()), 0);
        VariantGetter g(event, full.header, ctx, fields);
        g.infoContext();
        EXPECT_TRUE(ctx.format.empty());
        ctx.setInfo("ADDED", "%d", 7);
        std::string got;
        ctx.toText(got, {});
        got.pop_back();
        const std::string before = got;
        ASSERT_EQ(g.appendSamplesText(got), c.copied);
        if (c.copied) {
            EXPECT_EQ(got + "\n", want);
        } else {
            EXPECT_EQ(got, before);
            g.context();
            got.clear();
            ctx.toText(got, full.header.samples);
            EXPECT_EQ(got, want);
        }
    }
    // Two columns of one name are merged in the context: never copied.
    Record twice("chr1\t1\t.\tA\tC\t.\t.\tDP=3\tGT:AD\t0/0:9,0\t0/1:5,4", {"T", "T"});
    VariantGetter t = twice.get();
    std::string line;
    EXPECT_FALSE(t.appendSamplesText(line));
    EXPECT_TRUE(line.empty());
}

}  // namespace
