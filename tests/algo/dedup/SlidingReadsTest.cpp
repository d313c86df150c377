#include "algo/dedup/SlidingReads.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_coop.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadCacheTestUtil.h"
#include "readdata/reads/Read.h"
#include "support/TestSupport.h"

namespace {

rctest::Rec rec(const std::string& name, uint32_t pos, const std::string& cigar, int flag = 0) {
    rctest::Rec r;
    r.name = name;
    r.contig = "chr1";
    r.pos = pos;
    r.cigar = cigar;
    r.rg = "g";
    r.flag = flag;
    return r;
}

// Walks a contig the way the duplicate-marking engines do (the cache window starting read-behind bases before
// the step, each step fetching [step start - read-behind, step end)) and checks that every step's carried-over
// list equals a whole fetch from the cache, pointer for pointer and in order, and that the facts kept beside the
// list are those of the list's reads, gathered afresh, with and without a pool that takes parts of them. Each
// walk's SlidingReads starts on the list nodes the walks before it left behind when they ended.
TEST(SlidingReads, EveryStepEqualsAWholeFetch) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    testsupport::TempDir tmp;
    std::vector<rctest::Input> inputs(2);
    for (int i = 0; i < 2; ++i) {
        inputs[i].contigs = {{"chr1", 30000}};
        inputs[i].rgLines = {"@RG\tID:g\tSM:s"};
        // dense random reads: clips, reference skips, a clip-only CIGAR of no reference length, 0x400 and 0x10
        rctest::addRandomRecs(inputs[i], "chr1", 30000, 1500, "r" + std::to_string(i) + "_", "g", 11 + i);
    }
    inputs[0].recs.push_back(rec("long", 4000, "30M15000N20M"));
    inputs[0].recs.push_back(rec("placed", 9000, "*", 4));
    std::vector<std::unique_ptr<BAMHandle>> handles;
    std::vector<BAMHandle*> raw;
    for (int i = 0; i < 2; ++i) {
        rctest::sortRecs(inputs[i]);
        const std::string path = tmp.file("in" + std::to_string(i) + ".bam");
        ASSERT_TRUE(rctest::writeBam(path, inputs[i]));
        handles.emplace_back(openBamHandle(path.c_str(), nullptr, 1));
        raw.push_back(handles.back().get());
    }
    ReadCache source(raw);

    struct Case {
        uint32_t step, behind, ahead;
        int mask;
        std::vector<std::pair<uint32_t, uint32_t>> pieces;  // walked one after the other without a reset
    };
    const Case cases[] = {
        {1000, 1200, 600, 0, {{0, 30000}}},
        {1000, 1200, 600, 0x400, {{0, 30000}}},
        {333, 2500, 100, 0x10, {{0, 12000}, {12000, 30000}}},
        // a piece behind the previous one: the range moves back, so that step is fetched whole
        {700, 1200, 600, 0, {{15000, 30000}, {0, 15000}}},
        // steps of over a thousand new reads: gathered in parts on a pool
        {13000, 1200, 600, 0, {{0, 30000}}},
    };
    thread_coop pool;
    pool.start(3);
    DedupOptions opt;
    const std::vector<int> libraryOf = {0};
    const FactsSetup setup = markingFactsSetup(opt, libraryOf);
    for (const Case& c : cases) {
        for (thread_coop* withPool : {(thread_coop*)nullptr, &pool}) {
            std::unique_ptr<ReadCache> cache(source.clone(nullptr));
            ASSERT_NE(cache->setContig("chr1"), nullptr);
            SlidingReads sliding;
            sliding.setFactsSetup(setup);
            sliding.setPool(withPool);
            std::list<Read*> list;
            for (auto [ps, pe] : c.pieces) {
                for (uint32_t s = ps; s < pe; s += c.step) {
                    const uint32_t e = std::min(s + c.step, pe);
                    const uint32_t from = s > c.behind ? s - c.behind : 0;
                    cache->advance(from, e + c.ahead);
                    sliding.fetch(*cache, from, e, c.mask, list);
                    std::list<Read*> whole;
                    cache->getReads(from, e, c.mask, whole);
                    ASSERT_EQ(std::vector<Read*>(list.begin(), list.end()), std::vector<Read*>(whole.begin(), whole.end()))
                        << "step " << s << "-" << e << " mask " << c.mask;
                    std::vector<ReadFacts> fresh;
                    appendReadFacts(setup, whole.begin(), whole.end(), fresh);
                    ASSERT_EQ(sliding.facts().size(), fresh.size());
                    for (size_t i = 0; i < fresh.size(); ++i)
                        ASSERT_TRUE(sliding.facts()[i] == fresh[i]) << "step " << s << "-" << e << " read " << i;
                }
            }
        }
    }
    pool.stop();
}

}  // namespace
