// The record orders (table tests of their keys) and both parallel sorts against the serial result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/DedupRecords.h"
#include "base/thread_coop.h"
#include "readdata/reads/BamRecord.h"
#include "DedupTestUtil.h"

namespace {

using deduptest::Reads;

TEST(DedupOrders, PairRecordKeysAndTieBreaks) {
    Reads rs;
    BAMRead* a = rs.add("a", 0x63, 0, 100, "10M");
    BAMRead* b = rs.add("b", 0x63, 0, 90, "10M");
    BAMRead* m = rs.add("m", 0x93, 0, 500, "10M", 30, 0, 80);
    BAMRead* c = rs.add("c", 0x63, 0, 100, "10M");
    auto pair = [](int score, Read* r1, Read* r2, int order) {
        PairInfo p;
        p.pos1 = 100;
        p.pos2 = 300;
        p.score = score;
        p.read1 = r1;
        p.read2 = r2;
        p.order = order;
        return p;
    };
    PairInfoCmp plain, byName{1, 0}, umi{0, 1};
    struct Case {
        const char* what;
        PairInfo x, y;
        const PairInfoCmp& cmp;
        bool less;
    };
    PairInfo lowLib = pair(9, a, nullptr, 0);
    lowLib.library = -1;
    PairInfo withSkip = pair(0, a, nullptr, 0);
    withSkip.refSkips = {{100, 200}};
    PairInfo longerSkip = pair(0, a, nullptr, 0);
    longerSkip.refSkips = {{100, 200}, {300, 400}};
    PairInfo laterSkip = pair(0, a, nullptr, 0);
    laterSkip.refSkips = {{100, 250}};
    const std::vector<Case> cases = {
        {"library first", lowLib, pair(0, a, nullptr, 0), plain, true},
        {"lower score first", pair(500, a, nullptr, 1), pair(700, a, nullptr, 1), plain, true},
        {"umiMode skips the score", pair(700, a, nullptr, 1), pair(500, b, nullptr, 1), umi, true},
        {"greater start first", pair(7, a, nullptr, 1), pair(7, b, nullptr, 1), plain, true},
        {"read2 gives the mate start", pair(7, nullptr, m, 1), pair(7, b, nullptr, 1), plain, false},
        {"greater ordinal first", pair(7, a, nullptr, 5), pair(7, a, nullptr, 2), plain, true},
        {"greater name first at the end", pair(7, c, nullptr, 1), pair(7, a, nullptr, 1), plain, true},
        {"byName before the start", pair(7, b, nullptr, 1), pair(7, a, nullptr, 1), byName, true},
        {"shorter skip list first", withSkip, longerSkip, plain, true},
        {"skip list by start then end", longerSkip, laterSkip, plain, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.cmp(c.x, c.y), c.less) << c.what;
        if (c.less) EXPECT_FALSE(c.cmp(c.y, c.x)) << c.what;
    }
}

// The pair order reads name keys where both records carry them (the pairs' first reads' names otherwise): the
// same order either way, for names shorter than, as long as and longer than a key, and bytes above 0x7f.
TEST(DedupOrders, PairNameKeysOrderAsNames) {
    const std::vector<std::string> names = {"",          "a",         "ab",         "b",          "abcdefg",
                                            "abcdefgh",  "abcdefgi",  "abcdefghi",  "abcdefghj",  "abcdefghij",
                                            "\xff",      "a\x80",     "abcdefgh\xff", "r1186758",   "r1186759"};
    Reads rs;
    std::vector<BAMRead*> reads;
    for (const std::string& n : names) reads.push_back(rs.add(n.c_str(), 0x63, 0, 100, "10M"));
    const PairInfoCmp byName{1, 1}, plain{0, 1};
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = 0; j < names.size(); ++j) {
            SCOPED_TRACE("'" + names[i] + "' '" + names[j] + "'");
            PairInfo x, y;
            x.read1 = reads[i];
            y.read1 = reads[j];
            const bool nameLess = byName(x, y), plainLess = plain(x, y);
            EXPECT_EQ(nameLess, strcmp(names[i].c_str(), names[j].c_str()) > 0);
            for (int keyed : {1, 2, 3}) {
                PairInfo kx = x, ky = y;
                if (keyed & 1) kx.nameKey = nameOrderKey(names[i].c_str());
                if (keyed & 2) ky.nameKey = nameOrderKey(names[j].c_str());
                EXPECT_EQ(byName(kx, ky), nameLess) << keyed;
                EXPECT_EQ(plain(kx, ky), plainLess) << keyed;
            }
        }
}

// Pairing by name takes two names that both lie whole in their keys as equal exactly when their keys are, and
// never pairs such a name with a longer one.
TEST(DedupOrders, NamesWholeInTheirKeys) {
    const std::vector<std::string> names = {"",         "a",         "abcdefg",     "abcdefgh", "abcdefgi",
                                            "abcdefghi", "abcdefghij", "abcdefgh\xff", "\xff",     "r1186758"};
    for (size_t i = 0; i < names.size(); ++i) {
        const char* x = names[i].c_str();
        EXPECT_EQ(nameFitsKey(x), names[i].size() <= 8) << x;
        for (size_t j = 0; j < names.size(); ++j) {
            const char* y = names[j].c_str();
            if (nameFitsKey(x) && nameFitsKey(y))
                EXPECT_EQ(nameOrderKey(x) == nameOrderKey(y), names[i] == names[j]) << x << " " << y;
            else if (nameFitsKey(x) != nameFitsKey(y))
                EXPECT_NE(names[i], names[j]);
        }
    }
}

TEST(DedupOrders, FragmentRecordKeys) {
    Reads rs;
    BAMRead* a = rs.add("a", 0, 0, 100, "10M");
    BAMRead* b = rs.add("b", 0, 0, 100, "10M");
    auto single = [](Read* r, int score, int order) {
        SingleInfo s;
        s.read = r;
        s.score = score;
        s.order = order;
        s.pos5 = 100;
        return s;
    };
    SingleInfoCmp plain, byName{1, 0};
    SingleInfo noUmi = single(a, 0, 0), aac = single(a, 0, 0), aag = single(a, 0, 0);
    aac.umi = "AAC";
    aag.umi = "AAG";
    EXPECT_TRUE(plain(noUmi, aac));
    EXPECT_TRUE(plain(aag, aac));
    SingleInfo mapped = single(a, 0, 0), rev = single(a, 0, 0);
    mapped.mateMapped = 1;
    rev.reverse = 1;
    EXPECT_TRUE(plain(rev, mapped)) << "mateMapped is the most significant flag byte";
    EXPECT_TRUE(plain(single(a, 5, 0), single(a, 6, 0)));
    EXPECT_TRUE(plain(single(a, 5, 9), single(a, 5, 3))) << "greater ordinal first";
    EXPECT_TRUE(byName(single(b, 5, 0), single(a, 5, 9))) << "greater name first";
    SingleInfo g = single(a, 0, 0);
    g.group = 3;
    EXPECT_TRUE(plain(single(a, 9, 9), g)) << "no group (-1) first";

    std::vector<ScoreRecord> recs = {{a, {10, 0, 1, 2}}, {a, {10, 0, 0, 3}}, {a, {9, 5, 3, 4}}, {a, {10, -1, 1, 1}}};
    std::sort(recs.begin(), recs.end(), dupInfoLess);
    std::vector<int> orders;
    for (const auto& r : recs) orders.push_back(r.second.order);
    EXPECT_EQ(orders, (std::vector<int>{4, 3, 1, 2}));
}

// Score records with a unique order: the sort result is fully determined.
std::vector<ScoreRecord> randomScoreRecords(size_t n) {
    std::mt19937 rng(7);
    std::vector<ScoreRecord> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i].second.pos5 = (int)(rng() % 5000);
        v[i].second.orient = (int)(rng() % 4);
        v[i].second.mateContig = (int)(rng() % 3) - 1;
        v[i].second.order = (int)i;
    }
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

bool sameRecords(const std::vector<ScoreRecord>& a, const std::vector<ScoreRecord>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].second.order != b[i].second.order) return false;
    return true;
}

const size_t kSortSizes[] = {0, 1, 499999, 500001, 3000000};
// Below the threshold the pool plays no part, so those sizes run once; 500,001 records run on every pool; the
// largest sizes on the 8-worker pool (the sanitizer build sorts slowly).
bool runSize(size_t n, int workers) { return n == 500001 || workers == 8; }

TEST(DedupSort, ParallelSortEqualsTheSerialSort) {
    std::vector<std::unique_ptr<thread_coop>> pools;
    for (int workers : {1, 2, 8}) {
        pools.emplace_back(new thread_coop);
        pools.back()->start(workers);
    }
    for (size_t n : kSortSizes) {
        const std::vector<ScoreRecord> input = randomScoreRecords(n);
        std::vector<ScoreRecord> expected = input;
        std::sort(expected.begin(), expected.end(), dupInfoLess);
        for (auto& pool : pools) {
            if (!runSize(n, pool->thread_count())) continue;
            std::vector<ScoreRecord> v = input;
            parallel_sort(pool.get(), v.begin(), v.end(), dupInfoLess);
            EXPECT_TRUE(sameRecords(v, expected)) << n << " records on " << pool->thread_count() << " workers";
        }
    }
    for (auto& pool : pools) pool->stop();
}

TEST(DedupSort, PieceExceptionReachesTheCallerAfterAllPieces) {
    thread_coop pool;
    pool.start(2);
    std::vector<int> v(1200000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (int)(v.size() - i);
    auto throwing = [](int a, int b) {
        if (a == 7 || b == 7) throw std::runtime_error("piece failed");
        return a < b;
    };
    EXPECT_THROW(parallel_sort(&pool, v.begin(), v.end(), throwing), std::runtime_error);
    pool.stop();
    std::sort(v.begin(), v.end());
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], (int)(i + 1)) << "every record is still there once";
}

// Records with many ties under the order, which owns a reference-skip list: of two equal records from
// different pieces the earlier piece's comes first, so the result is the same on every pool, and the lists
// travel with their records.
TEST(DedupSort, TiesBetweenPiecesKeepPieceOrderOnEveryPool) {
    const size_t n = 1200001;  // three pieces, the last of 200,001 records
    std::mt19937 rng(5);
    std::vector<PairInfo> input(n);
    for (size_t i = 0; i < n; ++i) {
        input[i].pos1 = (int)(rng() % 1000);
        input[i].order = (int)i;
        if (i % 7 == 0) input[i].refSkips = {{(uint32_t)i, (uint32_t)i + 1}};
    }
    auto byPos1 = [](const PairInfo& a, const PairInfo& b) { return a.pos1 < b.pos1; };
    // Each piece sorted alone, then the pieces merged with ties in piece order.
    std::vector<PairInfo> expected = input;
    for (size_t at = 0; at < n; at += kSortPiece)
        std::sort(expected.begin() + (ptrdiff_t)at, expected.begin() + (ptrdiff_t)std::min(n, at + kSortPiece), byPos1);
    std::stable_sort(expected.begin(), expected.end(), byPos1);
    for (int workers : {1, 2, 8}) {
        thread_coop pool;
        pool.start(workers);
        std::vector<PairInfo> v = input;
        parallel_sort(&pool, v.begin(), v.end(), byPos1);
        pool.stop();
        size_t wrong = 0;
        for (size_t i = 0; i < n; ++i) {
            const bool skips = v[i].order % 7 == 0;
            if (v[i].order != expected[i].order || v[i].refSkips.size() != (skips ? 1u : 0u) ||
                (skips && v[i].refSkips[0].first != (uint32_t)v[i].order))
                ++wrong;
        }
        EXPECT_EQ(wrong, 0u) << workers << " workers";
    }
}

// A cheap total order of the test records (the kernel is the same whatever the order).
bool byTidPos(const bam1_t* a, const bam1_t* b) {
    if (a->core.tid != b->core.tid) return (uint32_t)a->core.tid < (uint32_t)b->core.tid;
    return a->core.pos < b->core.pos;
}

TEST(DedupSort, ParallelSortRecordsEqualsTheSerialSort) {
    std::vector<std::unique_ptr<thread_coop>> pools;
    for (int workers : {1, 2, 8}) {
        pools.emplace_back(new thread_coop);
        pools.back()->start(workers);
    }
    // 500,000 records make one chunk that still passes the merge; 1,000,001 three chunks, the last of one record.
    for (size_t n : {size_t(0), size_t(1), size_t(499999), size_t(500000), size_t(500001), size_t(1000001)}) {
        std::vector<bam1_t> recs(n);
        std::mt19937 rng(11);
        for (size_t i = 0; i < n; ++i) {
            memset(&recs[i], 0, sizeof recs[i]);
            recs[i].core.tid = (int)(i % 3) - 1;
            recs[i].core.pos = (int32_t)i;
        }
        std::deque<bam1_t*> shuffled;
        for (bam1_t& b : recs) shuffled.push_back(&b);
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        // The order is known: contig 0, then 1, then the records without a contig, each by position.
        std::deque<bam1_t*> expected;
        for (int tid : {0, 1, -1})
            for (bam1_t& b : recs)
                if (b.core.tid == tid) expected.push_back(&b);
        for (auto& pool : pools) {
            if (!runSize(n, pool->thread_count())) continue;
            std::deque<bam1_t*> v = shuffled;
            parallelSortRecords(pool.get(), byTidPos, v.begin(), v.end());
            EXPECT_TRUE(v == expected) << n << " records on " << pool->thread_count() << " workers";
        }
    }
    for (auto& pool : pools) pool->stop();
}

TEST(DedupSort, RecordOrderIsTheFullRecordComparison) {
    Reads rs;
    BAMRead* a = rs.add("a", 0, 0, 100, "10M");
    BAMRead* b = rs.add("a", 0, 0, 100, "10M");
    const char tag[] = "xyz";
    bam_aux_put(&b->bam, "XA", 'Z', 4, tag);
    b->init(&b->bam);
    BAMRead* c = rs.add("c", 0, -1, -1, "10M");
    EXPECT_TRUE(bamRecordLess(&a->bam, &b->bam)) << "less auxiliary data first";
    EXPECT_FALSE(bamRecordLess(&b->bam, &a->bam));
    EXPECT_TRUE(bamRecordLess(&b->bam, &c->bam)) << "records without a contig last";
    EXPECT_TRUE(readRecordLess(a, b));
    std::deque<Read*> reads = {c, b, a};
    sortReadsByRecord(reads);
    EXPECT_EQ(reads, (std::deque<Read*>{a, b, c}));
}

// The record order sorts on contig, position and strand ahead of the records themselves: the result must be the
// plain sort's, with unplaced contigs last, a position of -1 first and ties decided by name, flag and tags.
TEST(DedupSort, RecordOrderSortEqualsThePlainSort) {
    Reads rs;
    std::mt19937 rng(5);
    const char* names[] = {"q1", "q2", "q10"};
    const int32_t tids[] = {1, 0, -1};
    const int32_t poss[] = {-1, 0, 7, 8, 0x7ffffff0};
    std::deque<bam1_t*> records;
    for (int32_t tid : tids)
        for (int32_t pos : poss)
            for (uint16_t flag : {0x41, 0x51, 0x81, 0x491})
                for (const char* name : names) {
                    BAMRead* r = rs.add(name, flag, tid, pos, "5M");
                    records.push_back(&r->bam);
                    if (rng() % 3 == 0) {
                        const char tag[] = "AC";
                        BAMRead* t = rs.add(name, flag, tid, pos, "5M");
                        bam_aux_put(&t->bam, "RX", 'Z', 3, tag);
                        records.push_back(&t->bam);
                    }
                }
    thread_coop pool;
    pool.start(2);
    for (int round = 0; round < 3; ++round) {
        std::shuffle(records.begin(), records.end(), rng);
        std::deque<bam1_t*> expected = records, got = records;
        std::sort(expected.begin(), expected.end(), bamRecordLess);
        parallelSortRecords(&pool, bamRecordLess, got.begin(), got.end());
        EXPECT_TRUE(got == expected) << "round " << round;
        got = records;
        parallelSortRecords(nullptr, bamRecordLess, got.begin(), got.end());
        EXPECT_TRUE(got == expected) << "round " << round << " without a pool";
    }
    pool.stop();
}

// The keyed sort places records by position and strand and compares the first 8 name bytes before the records:
// names that share those bytes, end within them or differ only past them, high bytes, runs of one place longer
// than the short-run sort, and windows too wide or of several contigs for the counting sort.
TEST(DedupSort, KeyedSortEqualsThePlainSort) {
    const char* names[] = {"r1186758", "r1186759", "r11867580", "r1186758a", "r118675", "UMI-AAAA-x1",
                           "UMI-AAAA-x0", "UMI-AAAB", "\xc3r", "", "r"};
    struct Case {
        const char* what;
        std::vector<int32_t> tids, poss;
        int copies;  // records a name, place and flag
    };
    const Case cases[] = {
        {"dense window", {0}, {100, 101, 102, 105}, 1},
        {"long runs of one place", {0}, {7, 8}, 3},
        {"unplaced records", {-1}, {-1}, 1},
        {"several contigs", {1, 0, -1}, {-1, 0, 7}, 1},
        {"wide window", {0}, {0, 0x7ffffff0}, 1},
    };
    for (const Case& c : cases) {
        Reads rs;
        std::mt19937 rng(7);
        std::vector<KeyedRecord> records;
        for (int32_t tid : c.tids)
            for (int32_t pos : c.poss)
                for (uint16_t flag : {0x41, 0x51, 0x491})
                    for (const char* name : names)
                        for (int k = 0; k < c.copies; ++k) {
                            BAMRead* r = rs.add(name, flag, tid, pos, k == 2 ? "4M" : "5M");
                            if (k == 1) {
                                const char tag[] = "AC";
                                bam_aux_put(&r->bam, "RX", 'Z', 3, tag);
                            }
                            records.push_back(keyRecord(&r->bam));
                        }
        std::vector<KeyedRecord> scratch;
        std::vector<uint32_t> counts;
        for (int round = 0; round < 3; ++round) {
            std::shuffle(records.begin(), records.end(), rng);
            std::vector<bam1_t*> expected;
            for (const KeyedRecord& k : records) expected.push_back(k.record);
            std::sort(expected.begin(), expected.end(), bamRecordLess);
            sortKeyedRecords(nullptr, records, scratch, counts);
            std::vector<bam1_t*> got;
            for (const KeyedRecord& k : records) got.push_back(k.record);
            EXPECT_TRUE(got == expected) << c.what << ", round " << round;
        }
    }
}

// Window records sorted in pieces and merged through their places: records that own storage (a name), sizes on
// both sides of each piece count, pools of 1, 2 and 8 workers and none; every result equals std::sort.
TEST(DedupSort, WindowSortEqualsTheSerialSort) {
    typedef std::pair<std::string, int> Rec;  // the int makes the order total
    auto less = [](const Rec& a, const Rec& b) { return a.first != b.first ? a.first < b.first : a.second > b.second; };
    std::vector<std::unique_ptr<thread_coop>> pools;
    for (int workers : {1, 2, 8}) {
        pools.emplace_back(new thread_coop);
        pools.back()->start(workers);
    }
    std::mt19937 rng(5);
    for (size_t n : {0, 1, 1023, 1024, 1537, 2047, 2048, 6001}) {
        std::vector<Rec> input(n);
        for (size_t i = 0; i < n; ++i)
            input[i] = {std::string(1 + rng() % 30, (char)('a' + rng() % 4)), (int)i};
        std::vector<Rec> expected = input;
        std::sort(expected.begin(), expected.end(), less);
        for (size_t p = 0; p <= pools.size(); ++p) {
            thread_coop* pool = p < pools.size() ? pools[p].get() : nullptr;
            std::vector<Rec> v = input;
            sortWindowRecords(pool, v, less);
            EXPECT_TRUE(v == expected) << n << " records, pool " << p;
        }
    }
    for (auto& pool : pools) pool->stop();
}

// Pair records sorted through their keys in the order of std::sort: fields drawn from few values so that every
// step of the order decides some comparisons (reference skips, UMI texts, name keys known or not, names longer than
// a key and names shared by two records; unique ordinals make the order total), under the four orders, for sizes on
// both sides of the keyed sort's limit, on pools of 1, 2 and 8 workers and none.
TEST(DedupSort, PairKeySortEqualsTheSerialSort) {
    Reads rs;
    const std::vector<std::string> names = {"r1186758", "r1186759", "a", "abcdefghi", "abcdefghj", "abcdefgh\xff"};
    std::vector<BAMRead*> reads;
    for (const std::string& n : names) reads.push_back(rs.add(n.c_str(), 0x63, 0, 100 + (int)reads.size(), "10M"));
    const char* umis[] = {"ACGT", "ACGTACGTACGTA", "ACGTACGTACGTC"};
    std::vector<std::unique_ptr<thread_coop>> pools;
    for (int workers : {1, 2, 8}) {
        pools.emplace_back(new thread_coop);
        pools.back()->start(workers);
    }
    std::mt19937 rng(11);
    const PairInfoCmp orders[] = {{1, 1}, {0, 1}, {1, 0}, {0, 0}};
    for (size_t n : {(size_t)0, (size_t)1, (size_t)2, (size_t)3001, kKeyedPairRecords - 1, kKeyedPairRecords}) {
        std::vector<PairInfo> input(n);
        for (size_t i = 0; i < n; ++i) {
            PairInfo& p = input[i];
            p.library = (int)(rng() % 3) - 1;
            p.pos1 = (int)(rng() % 4) - 1;
            p.pos2 = (int)(rng() % 4) - 1;
            p.mateContig = (int)(rng() % 3) - 1;
            p.orient = (uint8_t)(rng() % 4);
            p.umiMapped = (uint8_t)(rng() % 2 ? 3 : 1);
            p.umiStrand = (uint8_t)(rng() % 8 ? 0 : 0x40);
            if (rng() % 8 == 0) p.refSkips = {{100, 200 + (uint32_t)(rng() % 2)}};
            if (rng() % 8 == 0) p.umi = umis[rng() % 3];
            p.score = (int)(rng() % 3);
            p.order = (int)i;
            BAMRead* r = reads[rng() % reads.size()];
            (rng() % 4 ? p.read1 : p.read2) = r;
            if (rng() % 4) p.nameKey = nameOrderKey(r->name);
        }
        std::shuffle(input.begin(), input.end(), rng);
        for (const PairInfoCmp& cmp : orders) {
            std::vector<PairInfo> expected = input;
            std::sort(expected.begin(), expected.end(), cmp);
            std::vector<int32_t> want;
            for (const PairInfo& p : expected) want.push_back(p.order);
            for (size_t q = 0; q <= pools.size(); ++q) {
                thread_coop* pool = q < pools.size() ? pools[q].get() : nullptr;
                std::vector<PairInfo> got = input;
                sortWindowRecords(pool, got, cmp);
                std::vector<int32_t> have;
                for (const PairInfo& p : got) have.push_back(p.order);
                EXPECT_TRUE(have == want) << n << " records, order " << cmp.byName << cmp.umiMode << ", pool " << q;
            }
        }
    }
    for (auto& pool : pools) pool->stop();
}

// Keys decide where the records' leading fields do; ties of the whole order (same name and fields) are many here,
// and come out as std::sort leaves them.
TEST(DedupSort, SingleKeySortEqualsTheSerialSort) {
    Reads rs;
    const std::vector<std::string> names = {"r1186758", "r1186759", "a", "", "abcdefghi", "abcdefghj", "abcdefgh\xff"};
    std::vector<BAMRead*> reads;
    for (const std::string& n : names) reads.push_back(rs.add(n.c_str(), 0x63, 0, 100 + (int)reads.size(), "10M"));
    const char* umis[] = {"ACGT", "ACGTACGTACGTA", "ACGTACGTACGTC"};
    std::mt19937 rng(13);
    const SingleInfoCmp orders[] = {{1, 1}, {0, 1}, {1, 0}, {0, 0}};
    std::vector<SingleSortKey> keys;
    std::vector<uint32_t> scratch;
    for (size_t n : {(size_t)0, (size_t)1, (size_t)2, (size_t)17, (size_t)3001}) {
        std::vector<SingleInfo> input(n);
        for (size_t i = 0; i < n; ++i) {
            SingleInfo& s = input[i];
            s.library = (int)(rng() % 3) - 1;
            s.pos5 = (int)(rng() % 4) - 1;
            s.pos3 = (int)(rng() % 2);
            s.group = rng() % 4 ? -1 : (int)(rng() % 2);
            s.reverse = (uint8_t)(rng() % 2);
            s.mateMapped = (uint8_t)(rng() % 2);
            s.umiMapped = (uint8_t)(rng() % 2);
            s.umiStrand = (uint8_t)(rng() % 8 ? 0 : 0x40);
            if (rng() % 8 == 0) s.refSkips = {{100, 200 + (uint32_t)(rng() % 2)}};
            if (rng() % 8 == 0) s.umi = umis[rng() % 3];
            s.score = (int)(rng() % 3);
            s.order = (int)(rng() % 4);
            s.rep = (int)i;  // the record's identity
            s.read = reads[rng() % reads.size()];
            if (rng() % 4) s.nameKey = nameOrderKey(s.read->name);
        }
        std::shuffle(input.begin(), input.end(), rng);
        for (const SingleInfoCmp& cmp : orders) {
            std::vector<SingleInfo> expected = input, got = input;
            std::sort(expected.begin(), expected.end(), cmp);
            sortSingleRecords(got, cmp, keys, scratch);
            std::vector<int32_t> want, have;
            for (const SingleInfo& s : expected) want.push_back(s.rep);
            for (const SingleInfo& s : got) have.push_back(s.rep);
            EXPECT_TRUE(have == want) << n << " records, order " << cmp.byName << cmp.umiMode;
        }
    }
}

// Windows sliding over reads that leave out of order (each has its own end) and join at the end, with their pair
// records shuffled: the carried order sorts each window as the window sort does, and takes most records in it.
// Windows that do not follow on (another list, a list shifted so that places point at other reads) and windows
// with a tie (a record twice) come out as the window sort leaves them too.
TEST(DedupSort, CarriedPairOrderEqualsTheWindowSort) {
    Reads rs;
    std::mt19937 rng(17);
    const int nReads = 1200;
    std::vector<BAMRead*> reads;
    std::vector<int> lastWindow;  // the last window start a read reaches
    for (int i = 0; i < nReads; ++i) {
        char name[16];
        snprintf(name, sizeof name, "r%05d", (int)(rng() % 100000));
        reads.push_back(rs.add(name, 0x63, 0, 100 + i / 3, "10M"));
        lastWindow.push_back(i + 40 + (int)(rng() % 8 ? rng() % 60 : 400));
    }
    // Mates: read i with read i + 1 + (i % 7) when neither has one yet.
    std::vector<int> mate(nReads, -1);
    for (int i = 0; i < nReads; ++i)
        if (mate[i] < 0 && i + 1 + i % 7 < nReads && mate[i + 1 + i % 7] < 0) {
            mate[i] = i + 1 + i % 7;
            mate[i + 1 + i % 7] = i;
        }
    auto recordsOf = [&](const std::vector<Read*>& list, const std::vector<int>& ids, int base) {
        std::vector<PairInfo> out;
        for (size_t j = 0; j < ids.size(); ++j) {
            const int i = ids[j];
            PairInfo p;
            p.pos1 = 100 + i / 5;
            p.orient = (uint8_t)(i % 3);
            p.order = (int)j - base;
            p.nameKey = nameOrderKey(reads[(size_t)i]->name);
            p.read1 = reads[(size_t)i];
            const int m = mate[(size_t)i];
            const auto at = std::find(list.begin(), list.end(), m >= 0 ? reads[(size_t)m] : nullptr);
            if (m > i && at != list.end()) {
                p.read2 = reads[(size_t)m];
                p.pos2 = 300 + (i * 7919) % 11;
            } else if (m < i && at != list.end()) {
                continue;  // the mate's record
            } else {
                p.single = rng() % 2;
                p.pos2 = (int)(rng() % 3);
            }
            out.push_back(std::move(p));
        }
        std::shuffle(out.begin(), out.end(), rng);
        return out;
    };
    auto factsOf = [](const std::vector<Read*>& list) {
        std::vector<ReadFacts> facts(list.size(), ReadFacts{});
        for (size_t i = 0; i < list.size(); ++i) facts[i].read = list[i];
        return facts;
    };
    auto identities = [](const std::vector<PairInfo>& v) {
        std::vector<std::pair<const Read*, int>> ids;
        for (const PairInfo& p : v) ids.emplace_back(p.read1, p.order);
        return ids;
    };
    const PairInfoCmp cmp{1, 1};
    CarriedPairOrder carried;
    size_t taken = 0, sorted = 0;
    for (int w = 0, lo = 0; lo < nReads; ++w, lo += 30 + (int)(rng() % 30)) {
        std::vector<int> ids;
        for (int i = 0; i < std::min(nReads, lo + 120); ++i)
            if (lastWindow[(size_t)i] >= lo) ids.push_back(i);
        std::vector<Read*> list;
        for (int i : ids) list.push_back(reads[(size_t)i]);
        const int base = (int)(rng() % (ids.size() + 1));
        std::vector<PairInfo> input = recordsOf(list, ids, base);
        const int kind = w % 9;
        if (kind == 4 && !input.empty()) input.push_back(input.front());  // a tie
        std::vector<Read*> given = list;
        if (kind == 7) std::rotate(given.begin(), given.begin() + 1, given.end());  // places point elsewhere
        if (kind == 8) given.assign(reads.begin(), reads.begin() + 50);             // another engine's list
        std::vector<PairInfo> want = input, got = input;
        sortWindowRecords(nullptr, want, cmp);
        const std::vector<ReadFacts> facts = factsOf(given);
        carried.sort(nullptr, got, cmp, facts.data(), facts.size(), base);
        EXPECT_TRUE(identities(got) == identities(want)) << "window " << w;
        if (w > 0 && kind < 4) {
            taken += carried.carried();
            sorted += got.size();
        }
    }
    EXPECT_GT(taken, sorted / 3);
    // Forgotten, the order is not carried.
    carried.clear();
    std::vector<int> ids = {0, 1, 2, 3, 4, 5, 6, 7};
    std::vector<Read*> list;
    for (int i : ids) list.push_back(reads[(size_t)i]);
    std::vector<PairInfo> got = recordsOf(list, ids, 0), want = got;
    const std::vector<ReadFacts> facts = factsOf(list);
    carried.sort(nullptr, got, cmp, facts.data(), facts.size(), 0);
    sortWindowRecords(nullptr, want, cmp);
    EXPECT_TRUE(identities(got) == identities(want));
    EXPECT_EQ(carried.carried(), 0u);
}

TEST(DedupSort, MateRegionsByStartThenEnd) {
    std::deque<MateRegion> r = {{5, 9, 1}, {5, 7, 2}, {3, 100, 3}};
    sortMateRegions(r);
    EXPECT_EQ(r[0].payload, 3u);
    EXPECT_EQ(r[1].payload, 2u);
    EXPECT_EQ(r[2].payload, 1u);
}

}  // namespace
