/*
 * Runs a cache of filtered reads against a small BAM file and compares what it returns with the
 * reads of the walker's own ReadCache. The fixture writes the file, clones a prototype ReadCache
 * for the walker and advances the clone over the contig. Tests add filters to a prototype
 * AlgoReadCache on the main context, then clone it on the walker context and fetch from the clone;
 * assertions enforce that order. A scripted filter, found by its registered name, passes, copies
 * or drops reads by the last digit of their name and logs its work in file-wide state.
 */
#include "algo/AlgoReadCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadCacheTestUtil.h"
#include "readdata/reads/ReadFilter.h"
#include "support/TestSupport.h"

namespace {

// What the test filters did, by read name.
std::map<std::string, int>& applied() {
    static std::map<std::string, int> m;
    return m;
}
// Number of CountedRead objects now alive. SetUp does not reset it, so a test that makes copies
// has to end with them freed.
std::atomic<int> liveCopies{0};
const ReadFileHeader* initHeader = nullptr;

struct CountedRead : BAMRead {
    explicit CountedRead(const BAMRead& r) : BAMRead(&r.bam, r.header, 0) {
        input = r.input;
        ++liveCopies;
    }
    ~CountedRead() override { --liveCopies; }
};

// Options: "drop=<last digits>" drops reads whose name ends in one of them; "copy=<digits>" replaces them by a
// copy; "refuse" makes init fail.
struct ScriptedFilter : ReadFilter {
    explicit ScriptedFilter(const char* name) : ReadFilter(name) {}
    static void usage(const char*) {}
    bool parseOptions(const char* options) override {
        std::string o = options ? options : "";
        // rfind with position 0 is a prefix test. "drop=29" leaves "29", which apply reads as a
        // set of single characters, not as a number. Null or empty options leave both sets empty,
        // and the filter passes each read.
        if (o.rfind("drop=", 0) == 0) drop = o.substr(5);
        else if (o.rfind("copy=", 0) == 0) copy = o.substr(5);
        else if (o == "refuse") refuse = true;
        else if (!o.empty()) return false;
        return true;
    }
    bool init(const ReadFileHeader* header, FAHandle*, thread_coop*) override {
        initHeader = header;
        return !refuse;
    }
    Read* apply(Read* r) override {
        std::string n = r->name;
        // The key joins filter name, digits and read name, as in "Owner:AlgoCacheScripted/12
        // twinA0", so two scripted filters in one chain are counted apart.
        ++applied()[name + "/" + drop + copy + " " + n];
        if (drop.find(n.back()) != std::string::npos) return nullptr;
        // The caller owns the copy, and liveCopies shows whether it is freed. The cast relies on
        // reads that come from a BAM input.
        if (copy.find(n.back()) != std::string::npos) return new CountedRead(*static_cast<BAMRead*>(r));
        return r;
    }
    ReadFilter* clone(FAHandle*) const override { return new ScriptedFilter(*this); }
    std::string drop, copy;
    bool refuse = false;
};
TemplateReadFilterBuilder<ScriptedFilter> scriptedBuilder("AlgoCacheScripted", "__TEST__");

std::vector<std::string> names(const std::list<Read*>& reads) {
    std::vector<std::string> out;
    for (const Read* r : reads) out.push_back(r->name);
    return out;
}

class AlgoReadCacheTest : public testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
        rctest::Input in;
        in.contigs = {{"chr1", 20000}};
        in.rgLines = {"@RG\tID:g\tSM:s"};
        rctest::addRandomRecs(in, "chr1", 20000, 300, "r", "g", 7);
        // Only the name tells these two apart, so a cache that looked reads up by position would
        // mix them up. Their final 0 keeps them out of the drop and copy sets used below.
        for (const char* twin : {"twinA0", "twinB0"}) {   // same start and end
            rctest::Rec r;
            r.name = twin;
            r.contig = "chr1";
            r.pos = 700;
            r.rg = "g";
            in.recs.push_back(r);
        }
        rctest::sortRecs(in);
        inputs = {in};
        path = tmp.file("in.bam");
        ASSERT_TRUE(rctest::writeBam(path, in));
        handle.reset(openBamHandle(path.c_str(), nullptr, 1));
        prototypeReads = std::make_unique<ReadCache>(std::vector<BAMHandle*>{handle.get()});
        mainCtx.reads = prototypeReads.get();
        walkerReads.reset(prototypeReads->clone(nullptr));
        walkerCtx.reads = walkerReads.get();
        walkerReads->setContig("chr1");
        walkerReads->advance(0, 20000);
        // The log outlives a test; counts left from an earlier one would break the once-per-read
        // check.
        applied().clear();
    }

    // Members are destroyed from the bottom up: the read caches go before the handle they read
    // from, and the temporary directory goes last.
    testsupport::TempDir tmp;
    std::vector<rctest::Input> inputs;
    std::string path;
    std::unique_ptr<BAMHandle> handle;
    std::unique_ptr<ReadCache> prototypeReads, walkerReads;
    AlgoContext mainCtx, walkerCtx;
    std::string owner = "Owner";
};

TEST_F(AlgoReadCacheTest, WithoutFiltersTheWalkersReadsPassUntouched) {
    AlgoReadCache proto(owner, mainCtx, 0x400);
    std::unique_ptr<AlgoReadCache> c(proto.clone(walkerCtx));
    std::list<Read*> direct, viaAlgo;
    walkerReads->getReads(1000, 3000, 0x400, direct);
    EXPECT_EQ(c->fetch(1000, 3000, viaAlgo), int(direct.size()));
    // Lists of pointers compare by address, so this demands the walker's own Read objects, not
    // equal copies.
    EXPECT_EQ(viaAlgo, direct);
    EXPECT_EQ(names(viaAlgo), rctest::expectedNames(inputs, "chr1", 1000, 3000, 0x400));
    EXPECT_EQ(c->size(), 0u);
}

TEST_F(AlgoReadCacheTest, EachReadIsFilteredOnceAndTransformedCopiesLiveUntilTheEngineMovesOn) {
    AlgoReadCache proto(owner, mainCtx, 0);
    ASSERT_TRUE(proto.add("AlgoCacheScripted", "copy=12"));   // copies the reads ending in 1 or 2
    ASSERT_TRUE(proto.add("AlgoCacheScripted", "drop=29"));   // drops those ending in 2 or 9: copies included
    EXPECT_EQ(initHeader, prototypeReads->getHeader());
    std::unique_ptr<AlgoReadCache> c(proto.clone(walkerCtx));

    std::map<std::string, const Read*> seen;
    // The windows overlap and their starts rise: a read covering 950 falls into all three, and
    // must be filtered in the first and reused in the others.
    for (auto [s, e] : {std::pair<Locus, Locus>{0, 1000}, {500, 1500}, {900, 4000}}) {
        std::list<Read*> got;
        int n = c->fetch(s, e, got);
        EXPECT_EQ(n, int(got.size()));
        std::vector<std::string> expected;
        for (const std::string& name : rctest::expectedNames(inputs, "chr1", s, e))
            if (name.back() != '2' && name.back() != '9') expected.push_back(name);
        EXPECT_EQ(names(got), expected);
        for (const Read* r : got) {
            std::string name = r->name;
            auto [it, fresh] = seen.emplace(name, r);
            EXPECT_EQ(it->second, r) << name << ": a read keeps its filtered copy across windows";
        }
    }
    // Every read went through each filter once at most, dropped ones included.
    for (auto& [key, times] : applied()) EXPECT_EQ(times, 1) << key;
    EXPECT_TRUE(applied().count("Owner:AlgoCacheScripted/12 twinA0"));
    EXPECT_TRUE(applied().count("Owner:AlgoCacheScripted/29 twinB0"));
    EXPECT_TRUE(seen.count("twinA0") && seen.count("twinB0"));
    // The copies of reads ending in 2 were dropped by the second filter and are gone; those ending in 1 live.
    int copiesKept = 0;
    for (auto& [name, r] : seen) copiesKept += name.back() == '1';
    EXPECT_EQ(liveCopies.load(), copiesKept);
    EXPECT_GT(copiesKept, 0);

    // advance forgets what ends at or before the locus, stopping at the first read that starts at or after it.
    size_t before = c->size();
    c->advance(2000);
    size_t kept = 0;
    std::list<Read*> all;
    walkerReads->getReads(0, 4000, 0, all);
    for (const Read* r : all) {
        // At 2000, a read spanning 1990-2000 is forgotten and one spanning 1990-2001 stays. The
        // walker's list also holds reads the filters dropped, so their entries must count in
        // size() too.
        if (r->pos >= 2000 || r->end > 2000) ++kept;
    }
    EXPECT_EQ(c->size(), kept);
    EXPECT_LT(c->size(), before);
    c->advance(UINT32_MAX);
    EXPECT_EQ(c->size(), 0u);
    EXPECT_EQ(liveCopies.load(), 0);
}

TEST_F(AlgoReadCacheTest, AdvanceStopsAtTheFirstReadStartingAtTheLocus) {
    // A read covering no reference base (CIGAR 10S) ends where it starts: at its own start it is kept.
    AlgoReadCache proto(owner, mainCtx, 0);
    // Null options pass each read unchanged, but a filter must be present: without one the cache
    // holds no entries and size() would stay 0.
    ASSERT_TRUE(proto.add("AlgoCacheScripted", nullptr));
    std::unique_ptr<AlgoReadCache> c(proto.clone(walkerCtx));
    std::list<Read*> got;
    c->fetch(0, 20000, got);
    const Read* zero = nullptr;
    for (const Read* r : got)
        if (r->end == r->pos) zero = r;
    ASSERT_NE(zero, nullptr);
    const Locus at = zero->pos;
    c->advance(at);
    size_t expected = 0;
    // The comparison adds 0 or 1. With the empty read at 500-500, end > 500 fails and pos >= 500
    // keeps it.
    for (const Read* r : got) expected += r->pos >= at || r->end > at;
    EXPECT_EQ(c->size(), expected);
}

TEST_F(AlgoReadCacheTest, AddRefusesUnknownNamesBadOptionsAndFailedInit) {
    AlgoReadCache proto(owner, mainCtx, 0);
    testing::internal::CaptureStderr();
    // Three ways to fail: the name lookup, the option parser, the filter's init. Each must leave
    // the chain as it was.
    EXPECT_FALSE(proto.add("NoSuchFilter", nullptr));
    EXPECT_FALSE(proto.add("MapQualFilter", "bogus=1"));
    EXPECT_FALSE(proto.add("AlgoCacheScripted", "refuse"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unknown ReadFilter NoSuchFilter\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Owner:MapQualFilter: "), std::string::npos) << err;
    EXPECT_EQ(proto.filterCount(), 0u);
    EXPECT_TRUE(proto.add("MapQualFilter", "min_map_qual=20"));
    std::unique_ptr<AlgoReadCache> c(proto.clone(walkerCtx));
    std::list<Read*> got;
    c->fetch(0, 20000, got);
    for (const Read* r : got) EXPECT_GE(r->mapq, 20) << r->name;
    EXPECT_FALSE(got.empty());
}

TEST_F(AlgoReadCacheTest, PrototypeAndClonesAreNotInterchangeable) {
    // In this style the child process starts the test program again and runs this test from its
    // beginning, SetUp included, up to the statement that must die.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AlgoReadCache proto(owner, mainCtx, 0);
    std::unique_ptr<AlgoReadCache> c(proto.clone(walkerCtx));
    std::list<Read*> got;
    EXPECT_DEATH(proto.fetch(0, 10, got), "is_clone");
    EXPECT_DEATH(proto.advance(10), "is_clone");
    EXPECT_DEATH(c->add("MapQualFilter", nullptr), "!is_clone");
    EXPECT_DEATH(delete c->clone(walkerCtx), "!is_clone");
}

}  // namespace
