#include "readdata/bam/ReadCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_coop.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadCacheTestUtil.h"
#include "readdata/reads/ReadFilter.h"
#include "support/TestSupport.h"

using rctest::Input;
using rctest::Rec;

namespace {

std::vector<std::string> names(const std::list<Read*>& reads) {
    std::vector<std::string> out;
    for (const Read* r : reads) out.push_back(r->name);
    return out;
}

Rec rec(const std::string& name, const std::string& contig, uint32_t pos, const std::string& cigar, const std::string& rg,
        int flag = 0) {
    Rec r;
    r.name = name;
    r.contig = contig;
    r.pos = pos;
    r.cigar = cigar;
    r.rg = rg;
    r.flag = flag;
    return r;
}

// Three inputs: a and b over chr1 and chr2, c over chr2 alone (its contig 0 is the merged contig 1).
class ReadCacheTest : public testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
        Input a, b, c;
        a.contigs = b.contigs = {{"chr1", 200000}, {"chr2", 50000}};
        c.contigs = {{"chr2", 50000}};
        a.rgLines = {"@RG\tID:ga\tSM:sa"};
        b.rgLines = {"@RG\tID:gb\tSM:sb"};
        c.rgLines = {"@RG\tID:gc\tSM:sc"};
        rctest::addRandomRecs(a, "chr1", 200000, 400, "a", "ga", 1);
        rctest::addRandomRecs(a, "chr2", 50000, 100, "a2_", "ga", 2);
        rctest::addRandomRecs(b, "chr1", 200000, 300, "b", "gb", 3);
        rctest::addRandomRecs(b, "chr2", 50000, 100, "b2_", "gb", 4);
        rctest::addRandomRecs(c, "chr2", 50000, 50, "c", "gc", 5);
        a.recs.push_back(rec("a_norg", "chr1", 1000, "50M", ""));
        a.recs.push_back(rec("a_unk1", "chr1", 1200, "50M", "zz"));
        a.recs.push_back(rec("a_unk2", "chr1", 1300, "50M", "zz"));
        a.recs.push_back(rec("a_long", "chr1", 5000, "30M100000N20M", "ga"));   // spans most of chr1
        a.recs.push_back(rec("a_pu", "chr1", 3000, "*", "ga", 4));              // unmapped, placed with its mate
        for (int k = 0; k < 5; ++k) a.recs.push_back(rec("a_u" + std::to_string(k), "*", 0, "*", "ga", 4));
        b.recs.push_back(rec("b_unk", "chr1", 1250, "50M", "yy"));
        for (int k = 0; k < 3; ++k) b.recs.push_back(rec("b_u" + std::to_string(k), "*", 0, "*", "gb", 4));
        Rec mate = rec("c_mate", "chr2", 700, "50M", "gc", 1 | 0x20);
        mate.mate = "chr2";
        mate.mpos = 900;
        c.recs.push_back(mate);
        inputs = {a, b, c};
        const char* fileNames[] = {"a.bam", "b.bam", "c.bam"};
        for (size_t i = 0; i < inputs.size(); ++i) {
            rctest::sortRecs(inputs[i]);
            paths.push_back(tmp.file(fileNames[i]));
            ASSERT_TRUE(rctest::writeBam(paths.back(), inputs[i]));
        }
        for (const std::string& p : paths) handles.emplace_back(openBamHandle(p.c_str(), nullptr, 1));
        std::vector<BAMHandle*> raw;
        for (auto& h : handles) raw.push_back(h.get());
        cache = std::make_unique<ReadCache>(raw);
    }

    // Walks pieces of a contig as a walker does (steps of 1000, pad bases of read-behind and read-ahead) and
    // checks every step's reads against the records.
    void walk(ReadCache& c, const std::string& contig, std::vector<std::pair<uint32_t, uint32_t>> pieces, uint32_t pad,
              const std::string& label) {
        ASSERT_NE(c.setContig(contig.c_str()), nullptr);
        const uint32_t len = c.contig()->length;
        for (auto [ps, pe] : pieces) {
            for (uint32_t s = ps; s < pe; s += 1000) {
                uint32_t e = std::min(s + 1000, pe);
                uint32_t ws = s > pad ? s - pad : 0;
                c.advance(ws, std::min(e + pad, len));
                std::list<Read*> got;
                int n = c.getReads(s, e, 0, got);
                EXPECT_EQ(n, int(got.size()));
                ASSERT_EQ(names(got), rctest::expectedNames(inputs, contig, s, e))
                    << label << " " << contig << ":" << s << "-" << e;
            }
        }
    }

    testsupport::TempDir tmp;
    std::vector<Input> inputs;
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<BAMHandle>> handles;
    std::unique_ptr<ReadCache> cache;
};

TEST_F(ReadCacheTest, StepsSeeTheMergedReadsOfEveryInputWhateverTheSeekAndFillSettings) {
    struct Setting {
        long skip, fill;
        uint64_t seeks;   // index jumps for the pieces below
    };
    // Pieces 0, 2 and 5 of chr1 (as a walker gets them when others take the rest), then piece 1: going back
    // starts over. The gaps between the pieces are 30000 bases and more.
    const std::vector<std::pair<uint32_t, uint32_t>> pieces = {
        {0, 30000}, {60000, 90000}, {150000, 180000}, {30000, 60000}};
    for (Setting st : {Setting{1L << 40, 0, 2}, Setting{8192, 0, 4}, Setting{0, 0, 4}, Setting{8192, 5000, 4},
                       Setting{50000, 0, 3}}) {
        cache->setSkipDistance(st.skip);
        cache->setMinFillSize(st.fill);
        std::unique_ptr<ReadCache> c(cache->clone(nullptr));
        std::string label = "skip " + std::to_string(st.skip) + " fill " + std::to_string(st.fill);
        walk(*c, "chr1", pieces, 300, label);
        EXPECT_EQ(c->indexSeeks(), st.seeks) << label;
        walk(*c, "chr2", {{0, 50000}}, 0, label);
    }
}

// Fills decoded in chunks on a pool (of several inputs, whose records are merged first, and of one deep input,
// read straight into the chunks) hold the reads, counts and seeks of fills decoded one record after another.
TEST_F(ReadCacheTest, FillsDecodedInChunksOnAPoolHoldWhatDecodingOneByOneHolds) {
    Input deep;
    deep.contigs = {{"chr1", 20000}};
    deep.rgLines = {"@RG\tID:g\tSM:s"};
    // Thousands of reads at a few positions (a deep locus comes in one fill), a read group the header lacks among
    // them, and scattered reads between.
    for (int k = 0; k < 9000; ++k) {
        const uint32_t pos = k < 6000 ? 5000 + uint32_t(k % 3) * 150 : 7000;
        Rec r = rec("d" + std::to_string(k), "chr1", pos, k % 11 == 0 ? "20M5D30M" : "50M", k == 4500 ? "zz" : "g");
        if (k % 5 == 0) r.tags += "\tBI:Z:" + std::string(r.qlen(), 'B');
        deep.recs.push_back(r);
    }
    rctest::addRandomRecs(deep, "chr1", 20000, 300, "s", "g", 9);
    rctest::sortRecs(deep);
    const std::string deepPath = tmp.file("deep.bam");
    ASSERT_TRUE(rctest::writeBam(deepPath, deep));
    std::unique_ptr<BAMHandle> deepHandle(openBamHandle(deepPath.c_str(), nullptr, 1));
    ReadCache deepCache({deepHandle.get()});

    thread_coop pool;
    pool.start(4);
    struct Walked {
        std::vector<std::string> reads;  // per step: name, input, group and bases of each read
        uint64_t count = 0, seeks = 0;
    };
    auto walk = [&](ReadCache& proto, const std::string& contig, bool chunked) {
        std::unique_ptr<ReadCache> c(proto.clone(nullptr));
        c->setSettleReads(chunked);  // settling at intake changes no read's content
        if (chunked) c->setDecodePool(&pool);
        Walked w;
        // Two pieces, the second after a gap the index jumps, then the first again (the window starts over).
        for (auto [ps, pe] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 8000}, {17000, 20000}, {2000, 6000}}) {
            EXPECT_NE(c->setContig(contig.c_str()), nullptr);
            for (uint32_t s = ps; s < pe; s += 1000) {
                c->advance(s > 300 ? s - 300 : 0, std::min(s + 1300, c->contig()->length));
                std::list<Read*> got;
                c->getReads(s, s + 1000, 0, got);
                std::string step;
                for (Read* r : got)
                    step += std::string(r->name) + "/" + std::to_string(r->input) + "/" +
                            (r->rg ? r->rg->id : "-") + "/" + std::string(r->getBases(), size_t(r->len)) + " ";
                w.reads.push_back(step);
            }
        }
        w.count = c->readCount();
        w.seeks = c->indexSeeks();
        return w;
    };
    for (auto [proto, contig] : {std::pair<ReadCache*, std::string>{cache.get(), "chr1"}, {&deepCache, "chr1"}}) {
        testing::internal::CaptureStderr();
        const Walked plain = walk(*proto, contig, false);
        const std::string plainWarnings = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        const Walked chunked = walk(*proto, contig, true);
        const std::string chunkedWarnings = testing::internal::GetCapturedStderr();
        ASSERT_EQ(chunked.reads.size(), plain.reads.size());
        for (size_t k = 0; k < plain.reads.size(); ++k) ASSERT_EQ(chunked.reads[k], plain.reads[k]) << "step " << k;
        EXPECT_EQ(chunked.count, plain.count);
        EXPECT_EQ(chunked.seeks, plain.seeks);
        // The warning of a run goes to the first cache that meets the read: the plain walk gave them.
        EXPECT_TRUE(chunkedWarnings.empty()) << chunkedWarnings;
        EXPECT_NE(plainWarnings.find(proto == &deepCache ? "read d4500 of" : "read a_unk1 of"), std::string::npos)
            << plainWarnings;
    }
    // A fresh run of the deep input (its own warning state) names the same first read when decoding in chunks.
    ReadCache again({deepHandle.get()});
    testing::internal::CaptureStderr();
    walk(again, "chr1", true);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("Warning: read d4500 of " + deepPath + " has the read group zz"), std::string::npos)
        << warnings;
}

// Fills read ahead on a pool while the steps' reads are handed out hold the reads and counts of fills read at
// each advance: read-aheads taken up or not, stopped at their room (the deep locus leaves room after it) or, on
// the cache's own spares only, where those run out, dropped when the window moves back or the contig changes,
// and followed by a jump past their range.
TEST_F(ReadCacheTest, FillsReadAheadOnAPoolHoldWhatFillsAtEachAdvanceHold) {
    Input deep;
    deep.contigs = {{"chr1", 60000}};
    deep.rgLines = {"@RG\tID:g\tSM:s"};
    for (int k = 0; k < 6000; ++k)
        deep.recs.push_back(rec("d" + std::to_string(k), "chr1", 5000 + uint32_t(k % 4) * 100, "50M", "g"));
    rctest::addRandomRecs(deep, "chr1", 60000, 2000, "s", "g", 11);
    rctest::sortRecs(deep);
    const std::string deepPath = tmp.file("deep-ahead.bam");
    ASSERT_TRUE(rctest::writeBam(deepPath, deep));
    std::unique_ptr<BAMHandle> deepHandle(openBamHandle(deepPath.c_str(), nullptr, 1));
    ReadCache deepCache({deepHandle.get()});

    thread_coop pool;
    pool.start(3);
    enum Ahead { kNone, kShared, kOwn };
    auto walk = [&](ReadCache& proto, Ahead mode) {
        const std::string contig = "chr1";
        std::unique_ptr<ReadCache> c(proto.clone(nullptr));
        c->setSettleReads(true);
        const bool ahead = mode != kNone;
        if (ahead) c->setReadAheadPool(&pool, mode == kOwn);
        std::vector<std::string> steps;
        // Pieces in walker order, then one back (a read-ahead in flight is dropped), one past a gap of more than
        // the skip distance after a read-ahead (the jump passes over its reads), and another contig.
        const std::vector<std::pair<uint32_t, uint32_t>> pieces = {
            {0, 12000}, {20000, 30000}, {14000, 18000}, {45000, 50000}};
        for (size_t p = 0; p < pieces.size(); ++p) {
            const auto [ps, pe] = pieces[p];
            EXPECT_NE(c->setContig(contig.c_str()), nullptr);
            for (uint32_t s = ps; s < pe; s += 1000) {
                const uint32_t len = c->contig()->length;
                c->advance(s > 300 ? s - 300 : 0, std::min(s + 1300, len));
                // Every piece reads ahead past its end: the next piece's first advance settles it.
                if (ahead) c->readAhead(std::min(s + 2300, len));
                if (s % 3000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                std::list<Read*> got;
                c->getReads(s, s + 1000, 0, got);
                std::string step;
                for (Read* r : got)
                    step += std::string(r->name) + "/" + std::string(r->getBases(), size_t(r->len)) + " ";
                steps.push_back(step);
            }
        }
        // The deep input lacks chr2: the cache then serves nothing.
        std::list<Read*> got;
        if (c->setContig("chr2")) {
            c->advance(0, 2000);
            c->getReads(0, 2000, 0, got);
        }
        steps.push_back(std::to_string(got.size()));
        steps.push_back("count " + std::to_string(c->readCount()));
        return steps;
    };
    for (ReadCache* proto : {cache.get(), &deepCache}) {
        const std::vector<std::string> plain = walk(*proto, kNone);
        for (int round = 0; round < 6; ++round) {
            const std::vector<std::string> ahead = walk(*proto, round % 2 ? kOwn : kShared);
            ASSERT_EQ(ahead.size(), plain.size());
            for (size_t k = 0; k < plain.size(); ++k)
                ASSERT_EQ(ahead[k], plain[k]) << "step " << k << " round " << round;
        }
    }
}

TEST_F(ReadCacheTest, LargeGapsAreJumpedThroughTheIndexAndSmallOnesReadThrough) {
    // The driver's cache reads from the given handles, whose counters show how many records were decoded.
    auto recordsRead = [&] {
        int64_t n = 0;
        for (auto& h : handles) n += h->counters.records;
        return n;
    };
    std::map<long, int64_t> read;
    std::map<long, std::vector<std::string>> seen;
    for (long skip : {1L << 40, 8192L}) {
        for (auto& h : handles) h->counters = BAMHandle::Counters();
        cache->setSkipDistance(skip);
        cache->setContig("chr2");   // leave chr1, so that its walk starts afresh
        cache->setContig("chr1");
        for (auto [s, e] : {std::pair<Locus, Locus>{0, 5000}, {120000, 125000}}) {
            cache->advance(s, e);
            std::list<Read*> got;
            cache->getReads(s, e, 0, got);
            for (const std::string& n : names(got)) seen[skip].push_back(n);
        }
        read[skip] = recordsRead();
    }
    EXPECT_EQ(seen[8192], seen[1L << 40]);
    // Reading through 115000 bases decodes about as many records as the jump leaves out (700 over 200000).
    EXPECT_GT(read[1L << 40], read[8192] + 300) << read[1L << 40] << " " << read[8192];
}

TEST_F(ReadCacheTest, ReadsEndingBeforeTheWindowAreDroppedAndNothingIsTakenTwice) {
    std::unique_ptr<ReadCache> c(cache->clone(nullptr));
    c->setSkipDistance(1000);
    c->setContig("chr1");
    c->advance(4000, 6000);
    uint64_t takenBefore = c->readCount();
    // A jump far ahead: a_long, taken in at the first fill, is still held and is not read again.
    c->advance(100000, 101000);
    std::list<Read*> got;
    c->getReads(100000, 101000, 0, got);
    std::vector<std::string> gotNames = names(got);
    EXPECT_EQ(gotNames, rctest::expectedNames(inputs, "chr1", 100000, 101000));
    EXPECT_EQ(std::count(gotNames.begin(), gotNames.end(), std::string("a_long")), 1);
    EXPECT_EQ(c->readCount() - takenBefore,
              rctest::expectedNames(inputs, "chr1", 100000, 101000).size() - 1);   // all but a_long
    EXPECT_EQ(c->windowStart(), 100000u);

    // Outside the window: 0 and the list untouched; inside, the result counts what the list held before.
    std::list<Read*> other(got);
    EXPECT_EQ(c->getReads(101000, 102000, 0, other), 0);
    EXPECT_EQ(other.size(), got.size());
    EXPECT_EQ(c->getReads(99000, 100000, 0, other), 0);
    EXPECT_EQ(c->getReads(100500, 100600, 0, other),
              int(got.size() + rctest::expectedNames(inputs, "chr1", 100500, 100600).size()));
}

// A fetch restricted to reads starting at or after a position gives the plain fetch's reads that do, in the same
// order, whatever the position (before the window, inside, past the end), with the mask still applied.
TEST_F(ReadCacheTest, FetchFromAPositionKeepsTheReadsStartingThere) {
    std::unique_ptr<ReadCache> c(cache->clone(nullptr));
    c->setContig("chr1");
    c->advance(4000, 60000);
    for (Locus from : {0u, 3000u, 4000u, 4001u, 30000u, 59999u, 60000u, 90000u}) {
        for (int mask : {0, 0x400}) {
            SCOPED_TRACE(std::to_string(from) + " " + std::to_string(mask));
            std::list<Read*> all, some;
            c->getReads(4000, 60000, mask, all);
            std::vector<const Read*> expect;
            for (const Read* r : all)
                if (r->pos >= from) expect.push_back(r);
            EXPECT_EQ(c->getReads(4000, 60000, mask, some, from), int(expect.size()));
            EXPECT_EQ(std::vector<const Read*>(some.begin(), some.end()), expect);
        }
    }
    std::list<Read*> none;
    EXPECT_EQ(c->getReads(60000, 61000, 0, none, 0), 0);   // outside the window
}

TEST_F(ReadCacheTest, MaskExcludesByFlagAndStatusBits) {
    std::unique_ptr<ReadCache> c(cache->clone(nullptr));
    c->setContig("chr1");
    c->advance(0, 200000);
    std::list<Read*> dups, zeroMapq, all;
    c->getReads(0, 200000, 0x400, dups);
    EXPECT_EQ(names(dups), rctest::expectedNames(inputs, "chr1", 0, 200000, 0x400));
    c->getReads(0, 200000, READ_ZEROMAPQUAL << 16, zeroMapq);
    c->getReads(0, 200000, 0, all);
    size_t zero = 0;
    for (const Read* r : all) zero += r->mapq == 0;
    EXPECT_GT(zero, 0u);
    EXPECT_EQ(zeroMapq.size(), all.size() - zero);
    for (const Read* r : zeroMapq) EXPECT_NE(r->mapq, 0);
    // The per-input counts are what was handed out of each input.
    std::vector<uint64_t> perInput(c->inputCounts().size(), 0);
    for (const std::list<Read*>* l : {&dups, &zeroMapq, &all})
        for (const Read* r : *l) {
            ASSERT_GE(r->input, 0);
            ASSERT_LT(size_t(r->input), perInput.size());
            ++perInput[size_t(r->input)];
        }
    EXPECT_EQ(c->inputCounts(), perInput);
    EXPECT_GE(perInput.size() - size_t(std::count(perInput.begin(), perInput.end(), 0u)), 2u);
}

TEST_F(ReadCacheTest, UnmappedReadsComeInBatchesAfterThePlacedOnes) {
    std::unique_ptr<ReadCache> c(cache->clone(nullptr));
    const Contig* nc = c->setContig(NO_COOR);
    ASSERT_NE(nc, nullptr);
    EXPECT_STREQ(nc->name, "NO_COOR");
    std::vector<std::vector<std::string>> batches;
    int n;
    while ((n = c->fillFromInputs(3)) > 0) {
        std::list<Read*> got;
        EXPECT_EQ(c->getAll(0, got), n);
        batches.push_back(names(got));
    }
    EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{
                           {"a_u0", "a_u1", "a_u2"}, {"a_u3", "a_u4", "b_u0"}, {"b_u1", "b_u2"}}));
    // Selecting NO_COOR again starts over.
    c->setContig(NO_COOR);
    EXPECT_EQ(c->fillFromInputs(100000), 8);

    // The unmapped read placed beside its mate belongs to its contig.
    c->setContig("chr1");
    c->advance(2990, 3010);
    std::list<Read*> got;
    c->getReads(3000, 3001, 0, got);
    auto it = std::find_if(got.begin(), got.end(), [](Read* r) { return std::string(r->name) == "a_pu"; });
    ASSERT_NE(it, got.end());
    EXPECT_TRUE((*it)->flag & 4);
}

TEST_F(ReadCacheTest, ReadGroupsAreBoundAndUnknownOnesWarnOncePerInput) {
    std::unique_ptr<ReadCache> c(cache->clone(nullptr));
    testing::internal::CaptureStderr();
    c->setContig("chr1");
    c->advance(0, 200000);
    std::list<Read*> got;
    c->getReads(0, 200000, 0, got);
    std::unique_ptr<ReadCache> again(cache->clone(nullptr));   // a second walker reads them again
    again->setContig("chr1");
    again->advance(0, 200000);
    std::string err = testing::internal::GetCapturedStderr();

    const ReadFileHeader* h = c->getHeader();
    std::set<std::string> noGroup;
    for (const Read* r : got) {
        std::string n = r->name;
        if (!r->rg) {
            noGroup.insert(n);
            EXPECT_TRUE(r->status & READ_INVALID) << n;
            continue;
        }
        EXPECT_EQ(r->rg, h->findReadGroup(r->input == 0 ? "ga" : "gb")) << n;
        EXPECT_EQ(std::string(r->rg->sample), r->input == 0 ? "sa" : "sb");
    }
    EXPECT_EQ(noGroup, (std::set<std::string>{"a_norg", "a_unk1", "a_unk2", "b_unk"}));
    // One warning per input for the whole run, whichever cache meets the read first.
    auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = err.find(part); at != std::string::npos; at = err.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Warning: "), 2u) << err;
    EXPECT_EQ(count("Warning: read a_unk1 of " + paths[0] + " has the read group zz"), 1u) << err;
    EXPECT_EQ(count("Warning: read b_unk of " + paths[1] + " has the read group yy"), 1u) << err;
    EXPECT_EQ(c->samples().size(), 3u);
}

TEST_F(ReadCacheTest, ContigIdsOfEveryInputAreTheMergedOnes) {
    std::unique_ptr<ReadCache> c(cache->clone(nullptr));
    const Contig* chr2 = c->setContig("chr2");
    ASSERT_NE(chr2, nullptr);
    EXPECT_STREQ(chr2->name, "chr2");
    EXPECT_EQ(chr2->length, 50000u);
    c->advance(0, 50000);
    std::list<Read*> got;
    c->getReads(0, 50000, 0, got);
    std::set<int> inputsSeen;
    for (const Read* r : got) {
        inputsSeen.insert(r->input);
        EXPECT_EQ(r->tid, 1) << r->name;
        EXPECT_STREQ(r->contigName(), "chr2");
        EXPECT_EQ(r->header, c->bamHeader());
        if (std::string(r->name) == "c_mate") {
            EXPECT_EQ(r->mtid, 1);
            EXPECT_STREQ(r->mateContigName(), "chr2");
        }
        bam1_t* b = bam_init();
        r->toBam(b);
        EXPECT_EQ(b->core.tid, 1);
        bam_destroy(b);
    }
    EXPECT_EQ(inputsSeen, (std::set<int>{0, 1, 2}));
    EXPECT_EQ(c->setContig("chrZ"), nullptr);
    EXPECT_EQ(c->contig(), nullptr);
    std::list<Read*> none;
    c->advance(0, 1000);
    EXPECT_EQ(c->getReads(0, 1000, 0, none), 0);
}

TEST_F(ReadCacheTest, SameContigKeepsTheWindowAndCountsMatchTheIndexes) {
    std::unique_ptr<ReadCache> c(cache->clone(nullptr));
    c->setContig("chr1");
    c->advance(0, 20000);
    uint64_t taken = c->readCount();
    c->setContig("chr1");
    c->advance(0, 20000);
    EXPECT_EQ(c->readCount(), taken);
    c->setContig("chr2");
    c->setContig("chr1");
    c->advance(0, 20000);
    EXPECT_EQ(c->readCount(), 2 * taken);
    // Back on a contig after another one: the next window starts where the old one ended, and the reads that
    // began before it are read again.
    c->setContig("chrZ");
    c->setContig("chr1");
    c->advance(20000, 30000);
    std::list<Read*> got;
    c->getReads(20000, 30000, 0, got);
    EXPECT_EQ(names(got), rctest::expectedNames(inputs, "chr1", 20000, 30000));

    std::string out;
    uint64_t total = 0;
    for (const std::string& p : paths) {
        ASSERT_EQ(testsupport::runCommand("samtools idxstats '" + p + "' | awk '{s+=$3+$4} END {print s}'", &out), 0);
        total += std::stoull(out);
    }
    EXPECT_EQ(cache->sumInputCounters(), total);
}

// A filter that logs its calls, asks for room, and drops or replaces reads by name.
struct LoggingFilter : ReadFilter {
    LoggingFilter(const char* name, std::vector<std::string>* log, size_t room, char dropDigit, char replaceDigit)
        : ReadFilter(name), log(log), room(room), dropDigit(dropDigit), replaceDigit(replaceDigit) {}
    Read* apply(Read* r) override {
        std::string n = r->name;
        log->push_back(name + " " + n);
        if (n.back() == dropDigit) return nullptr;
        if (n.back() == replaceDigit) {
            auto* br = static_cast<BAMRead*>(r);
            Read* copy = new BAMRead(&br->bam, r->header, 0);
            copy->input = -5;
            return copy;
        }
        return r;
    }
    size_t extraBytes(const ReadGroup* rg, const bam1_t* b, size_t sum) const override {
        sums->push_back(sum);
        return room;
    }
    ReadFilter* clone(FAHandle* ref) const override {
        auto* f = new LoggingFilter(name.c_str(), log, room, dropDigit, replaceDigit);
        f->sums = sums;
        ++*clones;
        return f;
    }
    std::vector<std::string>* log;
    std::vector<size_t>* sums = nullptr;
    int* clones = nullptr;
    size_t room;
    char dropDigit, replaceDigit;
};

struct DropByName : RawReadFilter {
    DropByName(std::string n, std::vector<int>* inputs) : name(std::move(n)), inputs(inputs) {}
    bam1_t* apply(bam1_t* b, int input) override {
        inputs->push_back(input);
        return name == bam_get_qname(b) ? nullptr : b;
    }
    RawReadFilter* clone(FAHandle*) const override { return new DropByName(name, inputs); }
    std::string name;
    std::vector<int>* inputs;
};

TEST_F(ReadCacheTest, FiltersRunInOrderOnEveryReadAndTheirVerdictsHold) {
    std::vector<std::string> log;
    std::vector<size_t> sums;
    std::vector<int> rawInputs;
    int clones = 0;
    LoggingFilter first("first", &log, 8, 'x', '7');
    LoggingFilter second("second", &log, 16, '3', 'x');
    first.sums = second.sums = &sums;
    first.clones = second.clones = &clones;
    cache->setReadFilters({&first, &second});
    cache->addRawReadFilter(new DropByName("c5", &rawInputs));
    std::unique_ptr<ReadCache> c(cache->clone(nullptr));
    EXPECT_EQ(clones, 2);

    c->setContig("chr2");
    c->advance(0, 50000);
    std::list<Read*> got;
    c->getReads(0, 50000, 0, got);

    std::vector<std::string> expected, expectedLog;
    for (const std::string& n : rctest::expectedNames(inputs, "chr2", 0, 50000)) {
        if (n == "c5") continue;
        expectedLog.push_back("first " + n);
        expectedLog.push_back("second " + n);
        if (n.back() != '3') expected.push_back(n);
    }
    EXPECT_EQ(log, expectedLog);
    EXPECT_EQ(names(got), expected);
    EXPECT_EQ(c->filteredCount(), expectedLog.size() / 2 - expected.size() + 1);
    EXPECT_EQ(c->readCount(), expectedLog.size() / 2 + 1);
    EXPECT_EQ(std::set<int>(rawInputs.begin(), rawInputs.end()), (std::set<int>{0, 1, 2}));
    // Each filter is told what the filters before it asked for; the read has the room.
    ASSERT_EQ(sums.size(), expectedLog.size());
    for (size_t k = 0; k < sums.size(); k += 2) {
        EXPECT_EQ(sums[k], 0u);
        EXPECT_EQ(sums[k + 1], 8u);
    }
    for (Read* r : got) {
        std::string n = r->name;
        auto* br = static_cast<BAMRead*>(r);
        if (n.back() == '7') {
            EXPECT_GE(r->input, 0) << n;   // the replacement takes over its source's input
        } else {
            EXPECT_GE(br->bam.m_data, br->bam.data_len + r->len + 24) << n;
        }
        EXPECT_EQ(r->input, n[0] == 'a' ? 0 : n[0] == 'b' ? 1 : 2) << n;
    }
    c.reset();
    cache->setReadFilters({});
}

TEST_F(ReadCacheTest, ClonesWorkIndependently) {
    std::unique_ptr<ReadCache> one(cache->clone(nullptr));
    std::unique_ptr<ReadCache> two(cache->clone(nullptr));
    std::unique_ptr<ReadCache> three(two->clone(nullptr));
    one->setContig("chr1");
    two->setContig("chr2");
    three->setContig("chr1");
    for (uint32_t s = 0; s < 50000; s += 5000) {
        for (ReadCache* c : {one.get(), two.get(), three.get()}) {
            if (!c) continue;
            c->advance(s, s + 5000);
            std::list<Read*> got;
            c->getReads(s, s + 5000, 0, got);
            EXPECT_EQ(names(got), rctest::expectedNames(inputs, c->contig()->name, s, s + 5000)) << c->contig()->name;
        }
        if (s == 20000) one.reset();   // the others go on
    }
    EXPECT_EQ(three->readCount(), rctest::expectedNames(inputs, "chr1", 0, 50000).size());
}

// Compaction: the held reads keep the same bases, CIGARs and tags, with or without their qualities; clones take
// the setting over, and a released cache reads its window again from the inputs.
TEST_F(ReadCacheTest, CompactedReadsKeepBasesAndTagsAndReleaseStartsOver) {
    auto snapshot = [](ReadCache& c, bool quals) {
        c.setContig("chr1");
        c.advance(0, 6000);
        std::list<Read*> got;
        c.getReads(0, 6000, 0, got);
        std::vector<std::string> out;
        for (Read* r : got) {
            std::string q = quals && r->getQuals() ? std::to_string(r->getQuals()[0]) : "-";
            out.push_back(std::string(r->name) + " " + r->cigarString() + " " + std::string(r->getBases(), (size_t)r->len) +
                          " " + q + " " + (r->rg ? r->rg->id : "none"));
        }
        return out;
    };
    const std::vector<std::string> full = snapshot(*cache, true);
    ASSERT_FALSE(full.empty());
    for (auto mode : {ReadCache::Compaction::kShrink, ReadCache::Compaction::kDropQualities}) {
        std::unique_ptr<ReadCache> parent(cache->clone(nullptr));
        parent->setCompaction(mode);
        std::unique_ptr<ReadCache> c(parent->clone(nullptr));
        const bool keep = mode == ReadCache::Compaction::kShrink;
        EXPECT_EQ(snapshot(*c, true), keep ? full : snapshot(*cache, false));
        std::list<Read*> got;
        c->getReads(0, 6000, 0, got);
        for (Read* r : got) EXPECT_EQ(static_cast<BAMRead*>(r)->hasDroppedQualities(), !keep) << r->name;
        const uint64_t before = c->readCount();
        c->release();
        EXPECT_EQ(c->windowEnd(), 0u);
        snapshot(*c, true);
        EXPECT_EQ(c->readCount(), 2 * before);
    }
}

}  // namespace

namespace {

// Reads dropped by the window come back as the storage of later reads: each later read must show its own
// record only, whatever the earlier occupant had looked up (bases, BI/BD strings, a missing read group), and a
// read stays the same object with the same content for as long as the window holds it.
TEST(ReadCacheReuseTest, ReadsTakenInAfterOthersWereDroppedShowOnlyTheirOwnRecord) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    testsupport::TempDir tmp;
    Input in;
    in.contigs = {{"chr1", 20000}, {"chr2", 5000}};
    in.rgLines = {"@RG\tID:g\tSM:s"};
    std::map<std::string, Rec> byName;
    const char bases[] = "ACGT";
    for (int k = 0; k < 500; ++k) {
        Rec r = rec("r" + std::to_string(k), k < 450 ? "chr1" : "chr2", uint32_t(k < 450 ? k * 40 : (k - 450) * 90),
                    k % 5 == 0 ? "100M" : "50M", k % 7 == 3 ? "" : "g");
        for (uint32_t i = 0; i < r.qlen(); ++i) r.seq += bases[(uint32_t(k) * 7 + i * (i + uint32_t(k))) % 4];
        if (k % 3 == 0) r.tags += "\tBI:Z:" + std::string(r.qlen(), char('A' + k % 20));
        if (k % 4 == 1) r.tags += "\tBD:Z:" + std::string(r.qlen(), char('a' + k % 20));
        byName[r.name] = r;
        in.recs.push_back(r);
    }
    in.recs.push_back(rec("long", "chr1", 100, "30M15000N20M", "g"));
    byName["long"] = in.recs.back();
    rctest::sortRecs(in);
    const std::string path = tmp.file("reuse.bam");
    ASSERT_TRUE(rctest::writeBam(path, in));
    std::unique_ptr<BAMHandle> h(openBamHandle(path.c_str(), nullptr, 1));
    ReadCache base({h.get()});
    std::unique_ptr<ReadCache> clone(base.clone(nullptr));

    auto tagOf = [](const Rec& r, const char* tag) -> std::string {
        size_t at = r.tags.find(std::string("\t") + tag + ":Z:");
        return at == std::string::npos ? "" : r.tags.substr(at + 6, r.qlen());
    };
    for (ReadCache* c : {&base, clone.get()}) {
        for (int round = 0; round < 2; ++round) {   // the second round reads into storage of the first
            SCOPED_TRACE(round);
            c->setSettleReads(round == 1);  // the same reads, settled as they are taken in
            std::map<std::string, std::pair<const Read*, std::string>> seen;   // object and bases, while held
            for (const char* contig : {"chr1", "chr2"}) {
                ASSERT_NE(c->setContig(contig), nullptr);
                const uint32_t len = c->contig()->length;
                for (uint32_t s = 0; s < len; s += 500) {
                    c->advance(s, s + 500);
                    std::list<Read*> got;
                    c->getReads(s, s + 500, 0, got);
                    ASSERT_EQ(names(got), rctest::expectedNames({in}, contig, s, s + 500)) << contig << ":" << s;
                    for (Read* r : got) {
                        const Rec& e = byName.at(r->name);
                        ASSERT_EQ(std::string(r->getBases(), size_t(r->len)), e.seq.empty() ? std::string(r->len, 'A') : e.seq)
                            << r->name;
                        const char* bi = r->getBI();
                        const char* bd = r->getBD();
                        EXPECT_EQ(bi ? std::string(bi) : "", tagOf(e, "BI")) << r->name;
                        EXPECT_EQ(bd ? std::string(bd) : "", tagOf(e, "BD")) << r->name;
                        EXPECT_EQ(r->rg == nullptr, e.rg.empty()) << r->name;
                        EXPECT_EQ((r->status & READ_INVALID) != 0, e.rg.empty()) << r->name;
                        EXPECT_EQ(r->pos, e.pos) << r->name;
                        uint32_t noted = 0;
                        EXPECT_EQ(r->notedScore(noted), round == 1) << r->name;
                        if (round == 1) EXPECT_EQ(noted, qualityScore(r->getQuals(), r->len)) << r->name;
                        auto [it, fresh] = seen.try_emplace(r->name, r, std::string(r->getBases(), size_t(r->len)));
                        if (!fresh) {   // still held since an earlier step: the same read, unchanged
                            EXPECT_EQ(it->second.first, r) << r->name;
                            EXPECT_EQ(it->second.second, std::string(r->getBases(), size_t(r->len))) << r->name;
                        }
                    }
                    // Reads the window dropped may be reused: forget them.
                    for (auto it = seen.begin(); it != seen.end();) {
                        const Rec& e = byName.at(it->first);
                        if (e.contig != contig || e.effEnd() <= s + 500) it = seen.erase(it);
                        else ++it;
                    }
                }
                seen.clear();
            }
        }
    }
}

// The clones of a cache share the storage of the reads they dropped: a clone reads a deep window into the storage
// of the one another clone dropped before, and clones that walk at once on their threads see their own reads.
TEST(ReadCacheReuseTest, ClonesTakeReadsInOverStorageAnotherDropped) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    testsupport::TempDir tmp;
    Input in;
    in.contigs = {{"chr1", 400000}, {"chr2", 5000}};
    in.rgLines = {"@RG\tID:g\tSM:s"};
    rctest::addRandomRecs(in, "chr1", 400000, 24000, "r", "g", 11);
    rctest::sortRecs(in);
    const std::string path = tmp.file("shared.bam");
    ASSERT_TRUE(rctest::writeBam(path, in));
    std::unique_ptr<BAMHandle> h(openBamHandle(path.c_str(), nullptr, 1));
    ReadCache base({h.get()});
    const std::vector<std::string> all = rctest::expectedNames({in}, "chr1", 0, 400000);

    std::unique_ptr<ReadCache> first(base.clone(nullptr)), second(base.clone(nullptr));
    std::set<const Read*> dropped;
    ASSERT_NE(first->setContig("chr1"), nullptr);
    first->advance(0, 400000);
    std::list<Read*> got;
    first->getReads(0, 400000, 0, got);
    ASSERT_EQ(names(got), all);
    for (const Read* r : got) dropped.insert(r);
    first->setContig("chr2");   // the whole window goes
    ASSERT_NE(second->setContig("chr1"), nullptr);
    second->advance(0, 400000);
    got.clear();
    second->getReads(0, 400000, 0, got);
    EXPECT_EQ(names(got), all);
    size_t reused = 0;
    for (const Read* r : got) reused += dropped.count(r);
    EXPECT_GT(reused, got.size() / 2);
    first.reset();   // the second holds storage the first made

    // Two clones walking at once, in steps and in whole windows, over storage taken from each other.
    auto walk = [&](ReadCache* c, std::vector<std::string>* mismatches) {
        for (int round = 0; round < 3; ++round) {
            c->setContig("chr1");
            const uint32_t step = round == 1 ? 400000 : 50000;
            for (uint32_t s = 0; s < 400000; s += step) {
                c->advance(s, s + step);
                std::list<Read*> reads;
                c->getReads(s, s + step, 0, reads);
                if (names(reads) != rctest::expectedNames({in}, "chr1", s, s + step))
                    mismatches->push_back(std::to_string(round) + ":" + std::to_string(s));
            }
            c->setContig("chr2");
        }
    };
    std::unique_ptr<ReadCache> third(base.clone(nullptr));
    std::vector<std::string> bad2, bad3;
    std::thread other(walk, third.get(), &bad3);
    walk(second.get(), &bad2);
    other.join();
    EXPECT_TRUE(bad2.empty()) << bad2.front();
    EXPECT_TRUE(bad3.empty()) << bad3.front();
}

}  // namespace
