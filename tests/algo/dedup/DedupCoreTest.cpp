// The read-cluster core: per-read quantities, cluster names and clusters, score lines and the mate table, mate
// fixing, the marking of one window with optical duplicates, and score collection.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "algo/dedup/DedupImpl.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/variant/VcfChunkMerge.h"
#include "support/TestSupport.h"
#include "DedupTestUtil.h"

namespace {

using deduptest::Reads;

TEST(DedupReads, UnclippedFivePrimeAndScore) {
    Reads rs;
    BAMRead* rev = rs.add("r", 0x10, 0, 990, "5M5S");     // end 995
    rev->end = 1000;                                        // as if 10M: the 5' end is 999 + 5 clipped bases
    BAMRead* fwd = rs.add("f", 0, 0, 100, "3S10M");
    EXPECT_EQ(unclippedEnd5(rev, 1), 1004);
    EXPECT_EQ(unclippedEnd5(fwd, 1), 97);
    EXPECT_EQ(unclippedEnd5(fwd, 0), 100);
    EXPECT_EQ(unclippedEnd5(rev, 0), 999);
    BAMRead* q = rs.add("q", 0, 0, 1, "4M");
    uint8_t* quals = bam_get_qual(&q->bam);
    const uint8_t values[4] = {14, 15, 127, 255};
    memcpy(quals, values, 4);
    q->init(&q->bam);
    EXPECT_EQ(readScore(q), 15u + 127u) << "14 and below, 128 and above count nothing";
    // Longer reads are summed sixteen values at a time, the rest one by one: the same bounds hold in both parts.
    const uint8_t edge[] = {0, 14, 15, 16, 93, 126, 127, 128, 129, 200, 254, 255};
    for (int len : {16, 37, 150}) {
        BAMRead* r = rs.add("l", 0, 0, 1, (std::to_string(len) + "M").c_str());
        uint8_t* rq = bam_get_qual(&r->bam);
        uint32_t want = 0;
        for (int i = 0; i < len; ++i) {
            rq[i] = edge[(size_t)(i * 7) % sizeof edge];
            if (rq[i] >= 15 && rq[i] <= 127) want += rq[i];
        }
        r->init(&r->bam);
        EXPECT_EQ(readScore(r), want) << len;
    }
}

TEST(DedupClusters, NamesAreTheZlibCrcLowNibbleFirst) {
    PairInfo p;
    p.library = 1;
    p.pos1 = 1000;
    p.pos2 = 1300;
    p.orient = 2;
    p.umiStrand = 0;
    p.refSkips = {{10, 20}};
    unsigned char bytes[4 + 4 + 4 + 1 + 1 + 8];
    int32_t ints[3] = {1, 1000, 1300};
    memcpy(bytes, ints, 12);
    bytes[12] = 2;
    bytes[13] = 0;
    uint32_t skip[2] = {10, 20};
    memcpy(bytes + 14, skip, 8);
    const uint32_t crc = (uint32_t)crc32(0, bytes, sizeof bytes);
    std::string expected;
    for (int i = 0; i < 8; ++i) expected += "0123456789abcdef"[(crc >> (4 * i)) & 0xf];
    EXPECT_EQ(pairClusterName(p), expected);

    SingleInfo s;
    s.library = 3;
    s.reverse = 1;
    s.pos3 = -2;  // the library is left out
    unsigned char sb[2] = {1, 0};
    const uint32_t scrc = (uint32_t)crc32(0, sb, 2);
    expected.clear();
    for (int i = 0; i < 8; ++i) expected += "0123456789abcdef"[(scrc >> (4 * i)) & 0xf];
    EXPECT_EQ(singleClusterName(s), expected);
}

TEST(DedupClusters, PairRunsSingleRunsAndIncompletePairs) {
    Reads rs;
    std::vector<PairInfo> pairs;
    for (int i = 0; i < 3; ++i) {
        PairInfo p;
        p.pos1 = 100;
        p.pos2 = 400;
        p.orient = 2;
        p.read1 = rs.add("p", 0x63, 0, 100, "50M");
        p.read2 = rs.add("p", 0x93, 0, 351, "50M");
        p.score = i;
        pairs.push_back(p);
    }
    PairedReadClusterArray pc;
    SingleReadClusterArray sc;
    buildReadClusters({}, {}, pc, sc);
    EXPECT_TRUE(pc.empty() && sc.empty());
    buildReadClusters(pairs, {}, pc, sc);
    ASSERT_EQ(pc.size(), 1u);
    EXPECT_EQ(pc[0].pairs.size(), 3u);
    EXPECT_EQ(pc[0].spanStart, 100);
    EXPECT_EQ(pc[0].spanEnd, 401);
    pairs[1].read1 = rs.add("p", 0x63, 0, 500, "50M");  // starts after its mate's end: no span
    pc.clear();
    buildReadClusters(pairs, {}, pc, sc);
    EXPECT_EQ(pc[0].spanStart, INT64_MIN);
    EXPECT_EQ(pc[0].spanEnd, INT64_MAX);

    // Half pairs without a second read, then one without a first read: two single clusters (first reads at
    // pos1, then second reads at pos2), each with the next id; a fragment run follows.
    std::vector<PairInfo> halves(pairs.begin(), pairs.begin() + 3);
    halves[0].read2 = nullptr;
    halves[2].read1 = nullptr;
    SingleInfo f1, f2;
    f1.read = rs.add("f", 0, 0, 700, "10M");
    f1.pos5 = 700;
    f2 = f1;
    f2.pos5 = 800;  // same keys, other position: a second cluster of the same name
    pc.clear();
    sc.clear();
    buildReadClusters(halves, {f1, f2}, pc, sc);
    ASSERT_EQ(sc.size(), 4u);
    EXPECT_TRUE(pc.empty());
    EXPECT_EQ(sc[0].id, 0);
    EXPECT_EQ(sc[0].reads.size(), 2u);
    EXPECT_EQ(sc[0].pos, 100);
    EXPECT_EQ(sc[0].name, pairClusterName(halves[2]));
    EXPECT_EQ(sc[1].id, 1);
    EXPECT_EQ(sc[1].reads.size(), 1u);
    EXPECT_EQ(sc[1].pos, 400);
    EXPECT_EQ(sc[2].name, sc[3].name);
    EXPECT_EQ(sc[3].id, 3);
}

// Runs of a deep window (past the size that goes to the pool) filled by parts on the pool: a run of complete
// pairs with a span, one with a pair whose first read starts after its mate's end (no span), one with half pairs
// of both kinds, and short runs between them and at a part's edge. The clusters equal those of the caller's own
// thread, with the records read in place or through their sorted places.
TEST(DedupClusters, LargeRunsOnThePoolAsOnTheirOwnThread) {
    Reads rs;
    Read* first = rs.add("p", 0x63, 0, 100, "50M");
    Read* second = rs.add("p", 0x93, 0, 351, "50M");
    Read* late = rs.add("p", 0x63, 0, 500, "50M");
    std::vector<PairInfo> sorted;
    auto run = [&](int pos1, size_t n, auto&& change) {
        for (size_t i = 0; i < n; ++i) {
            PairInfo p;
            p.pos1 = pos1;
            p.pos2 = pos1 + 300;
            p.orient = 2;
            p.read1 = first;
            p.read2 = second;
            p.score = (int32_t)(sorted.size() % 97);
            change(i, p);
            sorted.push_back(p);
        }
    };
    auto same = [](size_t, PairInfo&) {};
    run(100, 40000, same);
    run(101, 3, same);
    run(102, 33000, [](size_t i, PairInfo& p) {
        if (i == 20000) p.read1 = nullptr;
        if (i == 30000) p.read2 = nullptr;
    });
    run(103, 16383, same);
    run(104, 34000, [late](size_t i, PairInfo& p) {
        if (i == 33999) p.read1 = late;
    });
    run(105, 1, same);
    std::vector<uint32_t> order(sorted.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = (uint32_t)(order.size() - 1 - i);
    const std::vector<PairInfo> reversed(sorted.rbegin(), sorted.rend());
    thread_coop pool;
    pool.start(3);
    for (bool viaOrder : {false, true}) {
        const std::vector<PairInfo>& records = viaOrder ? reversed : sorted;
        const std::vector<uint32_t>* places = viaOrder ? &order : nullptr;
        PairedReadClusterArray pcAlone, pcPool;
        SingleReadClusterArray scAlone, scPool;
        buildReadClusters(records, {}, pcAlone, scAlone, places);
        buildReadClusters(records, {}, pcPool, scPool, places, &pool);
        ASSERT_EQ(pcAlone.size(), 5u);
        ASSERT_EQ(scAlone.size(), 2u);
        EXPECT_EQ(pcAlone[0].spanStart, 100);
        EXPECT_EQ(pcAlone[3].spanStart, INT64_MIN);
        ASSERT_EQ(pcPool.size(), pcAlone.size());
        ASSERT_EQ(scPool.size(), scAlone.size());
        for (size_t c = 0; c < pcAlone.size(); ++c) {
            EXPECT_EQ(pcPool[c].id, pcAlone[c].id) << c;
            EXPECT_EQ(pcPool[c].name, pcAlone[c].name) << c;
            EXPECT_EQ(pcPool[c].spanStart, pcAlone[c].spanStart) << c;
            EXPECT_EQ(pcPool[c].spanEnd, pcAlone[c].spanEnd) << c;
            EXPECT_TRUE(pcPool[c].pairs == pcAlone[c].pairs) << c;
            EXPECT_TRUE(pcPool[c].scores == pcAlone[c].scores) << c;
        }
        for (size_t c = 0; c < scAlone.size(); ++c) {
            EXPECT_EQ(scPool[c].id, scAlone[c].id) << c;
            EXPECT_EQ(scPool[c].name, scAlone[c].name) << c;
            EXPECT_EQ(scPool[c].pos, scAlone[c].pos) << c;
            EXPECT_TRUE(scPool[c].reads == scAlone[c].reads) << c;
            EXPECT_TRUE(scPool[c].scores == scAlone[c].scores) << c;
        }
    }
    pool.stop();
}

// A deep training window (past the size that goes to the pool): names met once, twice or three times (the third
// waits for a mate again), reads that take no part or are blanked, names that share their first 16 bytes, and pair
// records that tie on every key; pairing and sorting on the pool give the pairs and the order of the window's own
// thread.
TEST(DedupTrainingWindow, DeepWindowPairsAndSortsAsOnItsOwnThread) {
    Reads rs;
    std::mt19937 rng(5);
    std::vector<Read*> reads;
    for (int i = 0; i < 80000; ++i) {
        const std::string name = (i % 3 ? "shared-prefix-of-16+" : "q") + std::to_string(i);
        const int copies = i % 11 == 0 ? 1 : i % 13 == 0 ? 3 : 2;
        for (int c = 0; c < copies; ++c)
            reads.push_back(rs.add(name.c_str(), (uint16_t)(i % 17 == 0 ? 0 : c % 2 ? 0x93 : 0x63), 0,
                                   100 + (int)(rng() % 5), "50M"));
    }
    reads.push_back(rs.add("q1", 0x163, 0, 100, "50M"));  // a secondary read pairs with nothing
    std::shuffle(reads.begin(), reads.end(), rng);
    thread_coop pool;
    pool.start(3);
    std::vector<std::pair<uint32_t, uint32_t>> alone, onPool;
    pairReadsByName(reads, alone, nullptr);
    pairReadsByName(reads, onPool, &pool);
    size_t expected = 0;
    for (int i = 0; i < 80000; ++i) expected += i % 11 != 0 && i % 17 != 0;
    ASSERT_EQ(alone.size(), expected);
    EXPECT_TRUE(onPool == alone);
    for (size_t k = 0; k < alone.size(); ++k) {
        const auto [a, b] = alone[k];
        ASSERT_LT(a, b);
        ASSERT_STREQ(reads[a]->name, reads[b]->name);
        if (k > 0) ASSERT_LT(alone[k - 1].second, b) << "in the order the second mate is met";
    }
    // Blanked reads take no part: the pairs are those of the list without them, at the places of the blanked list,
    // appended to what the list held.
    std::vector<Read*> blanked = reads, compact;
    std::vector<uint32_t> placeOf;
    for (size_t i = 0; i < reads.size(); ++i)
        if (i % 3 == 1) {
            blanked[i] = nullptr;
        } else {
            placeOf.push_back((uint32_t)i);
            compact.push_back(reads[i]);
        }
    std::vector<std::pair<uint32_t, uint32_t>> fromBlanked = {{7, 7}}, fromCompact;
    pairReadsByName(blanked, fromBlanked, &pool);
    pairReadsByName(compact, fromCompact, nullptr);
    ASSERT_EQ(fromBlanked.size(), fromCompact.size() + 1);
    EXPECT_TRUE(fromBlanked[0] == std::make_pair(7u, 7u));
    bool mapped = true;
    for (size_t k = 0; k < fromCompact.size(); ++k)
        mapped &= fromBlanked[k + 1] == std::make_pair(placeOf[fromCompact[k].first], placeOf[fromCompact[k].second]);
    EXPECT_TRUE(mapped);
    for (bool ties : {false, true}) {
        std::vector<PairInfo> infos, copies;
        for (const auto& [a, b] : alone) {
            PairInfo p;
            p.library = (int)(a % 2);
            p.pos1 = reads[a]->pos;
            p.pos2 = reads[b]->pos + 300;
            p.orient = 2;
            p.read1 = reads[a];
            p.read2 = reads[b];
            infos.push_back(p);
            if (ties && infos.size() % 1000 == 0) {
                // Another pair of the same name and places: equal on every key, told apart by its reads only.
                p.read1 = rs.add(reads[a]->name, reads[a]->flag, 0, reads[a]->pos, "50M");
                p.read2 = rs.add(reads[b]->name, reads[b]->flag, 0, reads[b]->pos, "50M");
                copies.push_back(p);
            }
        }
        infos.insert(infos.begin() + (long)infos.size() / 2, copies.begin(), copies.end());
        std::vector<PairInfo> sortedAlone = infos, sortedOnPool = infos;
        sortTrainingPairs(sortedAlone, nullptr);
        sortTrainingPairs(sortedOnPool, &pool);
        PairInfoCmp cmp;
        cmp.byName = 1;
        cmp.umiMode = 1;
        ASSERT_EQ(sortedOnPool.size(), sortedAlone.size());
        bool same = true, ordered = true;
        for (size_t i = 0; i < sortedAlone.size(); ++i) {
            same &= sortedOnPool[i].read1 == sortedAlone[i].read1 && sortedOnPool[i].read2 == sortedAlone[i].read2;
            if (i > 0) ordered &= !cmp(sortedAlone[i], sortedAlone[i - 1]);
        }
        EXPECT_TRUE(same) << (ties ? "with ties" : "without ties");
        EXPECT_TRUE(ordered);
        // Left in place with their sorted places, the records make the clusters of the sorted records.
        std::vector<PairInfo> inPlace = infos, alsoAlone = infos;
        std::vector<uint32_t> order, none = {7};
        sortTrainingPairs(inPlace, &pool, &order);
        sortTrainingPairs(alsoAlone, nullptr, &none);
        EXPECT_TRUE(none.empty());
        ASSERT_EQ(order.size(), infos.size());
        same = true;
        for (size_t i = 0; i < order.size(); ++i)
            same &= inPlace[order[i]].read1 == sortedAlone[i].read1 && alsoAlone[i].read1 == sortedAlone[i].read1;
        EXPECT_TRUE(same);
        PairedReadClusterArray viaOrder, fromSorted;
        SingleReadClusterArray singlesViaOrder, singlesFromSorted;
        buildReadClusters(inPlace, {}, viaOrder, singlesViaOrder, &order);
        buildReadClusters(sortedAlone, {}, fromSorted, singlesFromSorted);
        ASSERT_EQ(viaOrder.size(), fromSorted.size());
        EXPECT_LT(viaOrder.size(), sortedAlone.size()) << "pairs of one place share a cluster";
        for (size_t c = 0; c < viaOrder.size(); ++c) {
            ASSERT_EQ(viaOrder[c].id, fromSorted[c].id);
            ASSERT_TRUE(viaOrder[c].pairs == fromSorted[c].pairs);
            ASSERT_EQ(viaOrder[c].name, fromSorted[c].name);
        }
    }
    pool.stop();
}

// Lists given back come out emptied with their room, as many as the shelf keeps (those given back filled keep
// their elements); the others are freed.
TEST(DedupTrainingWindow, ShelfKeepsEmptiedListsWithTheirRoom) {
    ListShelf<uint32_t> shelf(2);
    EXPECT_EQ(shelf.take().capacity(), 0u);
    std::vector<uint32_t> a(1000, 7), b(10, 7), c(5000, 7), none;
    const uint32_t* room = a.data();
    shelf.give(a);
    shelf.give(none);  // nothing to keep
    shelf.give(b);
    shelf.give(c);  // past the two kept
    EXPECT_TRUE(a.empty() && b.empty() && c.empty());
    EXPECT_EQ(c.capacity(), 0u);
    std::vector<uint32_t> first = shelf.take(), second = shelf.take(), third = shelf.take();
    EXPECT_TRUE(first.empty() && second.empty());
    EXPECT_GE(first.capacity(), 10u);
    EXPECT_EQ(second.capacity(), 1000u);
    EXPECT_EQ(second.data(), room);
    EXPECT_EQ(third.capacity(), 0u);
    second.assign(1000, 9);
    shelf.giveFilled(second);
    EXPECT_TRUE(second.empty());
    const std::vector<uint32_t> filled = shelf.take();
    EXPECT_TRUE(filled == std::vector<uint32_t>(1000, 9));
    EXPECT_EQ(filled.data(), room);
}

// A deep window's records made by runs into a list that holds records of an earlier window (more or fewer than
// this one's pairs): the list ends with the records kept, in order, whether no run, the first run, or runs in the
// middle leave some out (those behind them move up), and whether some run keeps none.
TEST(DedupTrainingWindow, RecordsMadeByRunsIntoAFilledList) {
    thread_coop pool;
    pool.start(3);
    const size_t count = 70001;
    auto kept = [](int rule, size_t i) {
        switch (rule) {
            case 0: return true;
            case 1: return i % 7 != 3;
            case 2: return i < 20000 || i % 5 != 0;
            default: return i < 16384 || i >= 40000;  // the second run keeps none
        }
    };
    for (int rule = 0; rule < 4; ++rule)
        for (const size_t held : {(size_t)0, (size_t)100, count + 5000}) {
            std::vector<PairInfo> records(held);
            for (PairInfo& p : records) p.pos1 = -1;
            placeTrainingRecords(&pool, count, records, [&](size_t first, size_t end, PairInfo* out) {
                size_t made = 0;
                for (size_t i = first; i < end; ++i)
                    if (kept(rule, i)) {
                        PairInfo p;
                        p.pos1 = (int32_t)i;
                        out[made++] = p;
                    }
                return made;
            });
            std::vector<int32_t> expected, got;
            for (size_t i = 0; i < count; ++i)
                if (kept(rule, i)) expected.push_back((int32_t)i);
            for (const PairInfo& p : records) got.push_back(p.pos1);
            EXPECT_TRUE(got == expected) << "rule " << rule << ", " << held << " held";
        }
    pool.stop();
}

TEST(DedupLibraries, TableByFirstAppearance) {
    ReadFileHeader h;
    Reads rs;  // groups: L1, L2, L1
    ReadGroup none;
    none.index = 3;
    h.readGroups = {&rs.groups[0], &rs.groups[1], &rs.groups[2], &none};
    std::vector<int> of;
    std::vector<std::string> names;
    std::map<std::string, int> index;
    buildLibraryTable(&h, of, names, index);
    EXPECT_EQ(of, (std::vector<int>{0, 1, 0, 2}));
    EXPECT_EQ(names, (std::vector<std::string>{"L1", "L2", ""}));
}

// ---- score lines and mate information -------------------------------------------------------------------------

struct Events {
    std::vector<std::string> lines;
    std::vector<VCFCache::Event> events;
    std::vector<const VCFCache::Event*> ptrs;
    explicit Events(std::vector<std::string> l) : lines(std::move(l)), events(lines.size()) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!lines[i].empty() && lines[i].back() == '\n') lines[i].pop_back();
            VCFCache::Event::parse(events[i], &lines[i][0]);
            ptrs.push_back(&events[i]);
        }
    }
};

TEST(DedupMateInfo, ScoreLineRoundTripsThroughTheMateTable) {
    Reads rs;
    BAMRead* r1 = rs.add("r1", 0x43, 0, 5000, "2S98M", 30, 0, 80000);
    std::string line;
    formatScoreLine(line, r1, unclippedEnd5(r1, 1), 1234, 12);
    EXPECT_EQ(line, "chr1\t80001\t*\t*\t*\t*\t*\t4998;1234;67;12;2S98M;r1\n");

    Events ev({line, "chr1\t80001\t*\t*\t*\t*\t*\t10;20;131;3;5Q;r1\n"});
    MateInfoByVcf table;
    table.load(ev.ptrs, nullptr);
    EXPECT_EQ(table.size(), 2u) << "read 1 and read 2 lines of one name are different keys";
    BAMRead* mate = rs.add("r1", 0x83, 0, 80000, "100M", 30, 0, 5000);
    MateInfo* found = table.lookup(mate);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pos5, 4998);
    EXPECT_EQ(found->score, 1234);
    EXPECT_EQ(found->ordinal, 12);
    EXPECT_EQ(found->cigar, (std::vector<uint32_t>{2u << 4 | 4, 98u << 4 | 0}));
    // A read 1 at the same place finds the read-2 line, whose CIGAR letter Q is not one.
    BAMRead* other = rs.add("r1", 0x43, 0, 80000, "100M", 30, 0, 5000);
    ASSERT_TRUE(table.lookup(other));
    EXPECT_EQ(table.lookup(other)->cigar, (std::vector<uint32_t>{0xffffffffu}));

    DedupOptions opt;
    std::pair<MateInfo*, bool> m = lookupMateInfo(opt, &table, mate);
    EXPECT_TRUE(m.second);
    EXPECT_EQ(m.first, found);
    EXPECT_EQ(found->end, 5000 + 98);
    BAMRead* near = rs.add("n", 0x43, 0, 1000, "100M", 30, 0, 1400);
    EXPECT_FALSE(lookupMateInfo(opt, &table, near).second) << "a mate 400 bases away is not looked up";
}

TEST(DedupMateInfo, CorruptAndEmptyLoads) {
    MateInfoByVcf table;
    table.load({}, nullptr);
    EXPECT_EQ(table.size(), 0u);
    Events bad({"chr1\t100\t*\t*\t*\t*\t*\t10;20;30\n"});
    EXPECT_EQ(testsupport::errorOf([&] { table.load(bad.ptrs, nullptr); }),
              "Dedup: score info fie is in incorrect format or corrupted");
    Events noCigarEnd({"chr1\t100\t*\t*\t*\t*\t*\t1;2;3;4;10M\n"});
    EXPECT_THROW(table.load(noCigarEnd.ptrs, nullptr), RuntimeError);
}

TEST(DedupMateInfo, ChunksParsedOnThePoolKeepTheFirstOfEqualKeys) {
    std::vector<std::string> lines;
    for (int i = 0; i < 45000; ++i)
        lines.push_back("chr1\t" + std::to_string(i / 2 + 1) + "\t*\t*\t*\t*\t*\t" + std::to_string(i) +
                        ";1;64;1;10M;n" + std::to_string(i / 2) + "\n");
    lines.push_back("chr1\t1\t*\t*\t*\t*\t*\t-7;1;64;1;10M;n0\n");  // a second line for the first key
    Events ev(lines);
    thread_coop pool;
    pool.start(3);
    MateInfoByVcf table;
    table.load(ev.ptrs, &pool);
    pool.stop();
    EXPECT_EQ(table.size(), 45000u / 2);
    Reads rs;
    BAMRead* r = rs.add("n0", 0x81, 0, 0, "10M", 30, 0, 9000);
    ASSERT_TRUE(table.lookup(r));
    EXPECT_EQ(table.lookup(r)->pos5, 0);
}

TEST(DedupMateInfo, EachLoadReplacesTheLastOne) {
    // A deep stretch, then small ones: each load answers for its own lines only, whatever room the last one left.
    auto line = [](int pos, const std::string& name, int pos5, int flag) {
        return "chr1\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\t" + std::to_string(pos5) + ";1;" +
               std::to_string(flag) + ";1;10M;" + name + "\n";
    };
    std::vector<std::string> deep;
    for (int i = 0; i < 30000; ++i) deep.push_back(line(i + 1, "d" + std::to_string(i), i, 64));
    Events deepEvents(deep);
    Events small({line(101, "s1", 7, 64), line(101, "s1", 8, 128), line(101, "s1", 9, 64)});
    Events empty(std::vector<std::string>{});
    Reads rs;
    BAMRead* deepMate = rs.add("d100", 0x81, 0, 100, "10M", 30, 0, 9000);
    BAMRead* mate2 = rs.add("s1", 0x81, 0, 100, "10M", 30, 0, 9000);
    BAMRead* mate1 = rs.add("s1", 0x41, 0, 100, "10M", 30, 0, 9000);
    MateInfoByVcf table;
    for (int round = 0; round < 2; ++round) {
        table.load(deepEvents.ptrs, nullptr);
        EXPECT_EQ(table.size(), 30000u);
        ASSERT_TRUE(table.lookup(deepMate));
        EXPECT_EQ(table.lookup(deepMate)->pos5, 100);
        EXPECT_FALSE(table.lookup(mate2)) << "d100 and s1 differ in name";
        table.load(small.ptrs, nullptr);
        EXPECT_EQ(table.size(), 2u);
        EXPECT_FALSE(table.lookup(deepMate)) << "a line of the last load";
        ASSERT_TRUE(table.lookup(mate2));
        EXPECT_EQ(table.lookup(mate2)->pos5, 7) << "the first line of equal keys";
        ASSERT_TRUE(table.lookup(mate1));
        EXPECT_EQ(table.lookup(mate1)->pos5, 8);
        table.load(empty.ptrs, nullptr);
        EXPECT_EQ(table.size(), 0u);
        EXPECT_FALSE(table.lookup(mate2));
    }
}

// ---- mate fixing ----------------------------------------------------------------------------------------------

TEST(DedupFixMate, PairsAndMatesFromScoreLines) {
    Reads rs;
    struct Case {
        const char* what;
        bool read2First;
    };
    for (const Case& c : {Case{"read 1 first", false}, Case{"read 2 first", true}}) {
        BAMRead* a = rs.add("p", 0x41, 0, 100, "50M", 30, 0, 300, 0);
        BAMRead* b = rs.add("p", 0x91, 0, 300, "50M", 30, 0, 100, 0);
        MateFixMap fixes;
        if (c.read2First)
            fixMateOfPair(fixes, b, a, 0, 0, 100000);
        else
            fixMateOfPair(fixes, a, b, 0, 0, 100000);
        ASSERT_EQ(fixes.size(), 2u) << c.what;
        EXPECT_EQ(fixes[a].isize, 250) << c.what;
        EXPECT_EQ(fixes[a].flag, 0x61) << c.what;
        EXPECT_EQ(fixes[b].isize, -250) << c.what;
        EXPECT_EQ(fixes[b].flag, 0x91) << c.what;
    }
    BAMRead* a = rs.add("q", 0x61, 0, 100, "50M", 30, 0, 300, 250);
    BAMRead* b = rs.add("q", 0x91, 0, 300, "50M", 30, 0, 100, -250);
    MateFixMap fixes;
    fixMateOfPair(fixes, a, b, 0, 0, 100000);
    EXPECT_TRUE(fixes.empty()) << "a consistent pair";
    a->isize = 0;
    fixMateOfPair(fixes, a, b, 0, 0, 200);
    EXPECT_EQ(fixes.size(), 1u) << "the read outside the counting range gets no entry";
    EXPECT_FALSE(fixes.count(b));

    // The mate's line says it is unmapped: the mate-unmapped bit, template length 0.
    BAMRead* c = rs.add("u", 0x41, 0, 1000, "50M", 30, 0, 90000, 500);
    fixes.clear();
    fixMateFromInfo(fixes, c, 0x85, 90001, 0, 0, 100000);
    ASSERT_TRUE(fixes.count(c));
    EXPECT_EQ(fixes[c].flag, 0x49);
    EXPECT_EQ(fixes[c].isize, 0);

    // fixMate: a mate within pair_start_dist_thr missing from the window is not looked up.
    MateInfoByVcf none;
    BAMRead* lone = rs.add("l", 0x41, 0, 5000, "50M", 30, 0, 5300, 7);
    fixes.clear();
    fixMate(DedupOptions(), &none, 0, 0, 100000, {lone}, 0x900, fixes);
    EXPECT_TRUE(fixes.empty());
}

// ---- marking --------------------------------------------------------------------------------------------------

struct Marking {
    DedupOptions opt;
    MateInfoByVcf mates;
    std::set<Read*> dups;
    std::vector<int> libraryOf = {0, 1, 0};
    std::vector<LibraryStats> stats = std::vector<LibraryStats>(2);
    std::vector<Histogram> hist = std::vector<Histogram>(2);
    void run(const std::list<Read*>& reads, int opticalDist = 100) {
        markDup(opt, nullptr, &mates, 0, 0, 1000000, reads, 0x20B04, dups, libraryOf, stats, opticalDist, hist,
                nullptr);
    }
};

TEST(DedupMarkDup, BestScoreThenStartThenOrdinalSurvives) {
    Reads rs;
    // Equal unclipped 5' ends (clips make the alignment starts differ), scores 500, 700, 700.
    auto pair = [&rs](const char* name, const char* cigar1, int pos1, int q) {
        BAMRead* a = rs.add(name, 0x63, 0, pos1, cigar1, q, 0, 400);
        BAMRead* b = rs.add(name, 0x93, 0, 400, "50M", q, 0, pos1);
        return std::make_pair(a, b);
    };
    auto p500 = pair("x500", "50M", 100, 15);     // score 1500
    auto p700a = pair("x700a", "2S48M", 102, 20);  // 2000
    auto p700b = pair("x700b", "50M", 100, 20);    // 2000
    Marking m;
    m.run({p500.first, p700b.first, p700a.first, p500.second, p700a.second, p700b.second});
    EXPECT_EQ(m.dups, (std::set<Read*>{p500.first, p500.second, p700a.first, p700a.second}))
        << "among equal scores the smaller alignment start survives";
    EXPECT_EQ(m.stats[0][kDuped], 4);
    EXPECT_EQ(m.stats[0][kDupedPaired], 4);
    EXPECT_EQ(m.stats[0][kPaired], 6);
}

TEST(DedupMarkDup, FragmentsBehindPairEndsAndLoneReads) {
    Reads rs;
    BAMRead* a = rs.add("p", 0x63, 0, 100, "50M", 10, 0, 400);
    BAMRead* b = rs.add("p", 0x93, 0, 400, "50M", 10, 0, 100);
    BAMRead* frag = rs.add("f", 0, 0, 100, "50M", 40);
    BAMRead* fragRev = rs.add("g", 0x10, 0, 100, "50M", 40);  // other strand: no match
    // Two paired reads whose mapped mates are far away and have no score line: lone, never duplicates.
    BAMRead* lone1 = rs.add("l1", 0x63, 0, 2000, "50M", 30, 0, 90000);
    BAMRead* lone2 = rs.add("l2", 0x63, 0, 2000, "50M", 30, 0, 95000);
    // A QC-fail secondary read counts once, as qcfail; a read with its mate on chr2 is chimeric.
    BAMRead* qc = rs.add("q", 0x303, 0, 3000, "50M", 30, 1, 10);
    Marking m;
    m.run({a, frag, fragRev, b, lone1, lone2, qc});
    EXPECT_EQ(m.dups, (std::set<Read*>{frag}));
    EXPECT_EQ(m.stats[0][kQcfail], 1);
    EXPECT_EQ(m.stats[0][kSecondarySupplementary], 0);
    EXPECT_EQ(m.stats[0][kChimericPaired], 1);
    EXPECT_EQ(m.stats[0][kReads], 7);
    EXPECT_EQ(m.stats[0][kDupedUnpaired], 1);
}

TEST(DedupMarkDup, OpticalDuplicatesAndLibraries) {
    Reads rs;
    std::list<Read*> reads;
    const char* names[] = {"M1:7:FC1:1:1101:1000:2000", "M1:7:FC1:1:1101:1050:2090", "M1:7:FC1:1:1101:5000:2000",
                           "a:1:2:3"};
    for (int i = 0; i < 4; ++i) {
        reads.push_back(rs.add(names[i], 0x63, 0, 100, "50M", 20 + i, 0, 400));
        reads.push_back(rs.add(names[i], 0x93, 0, 400, "50M", 20 + i, 0, 100));
    }
    // The same pair in the other library is not a duplicate of these.
    reads.push_back(rs.add("o", 0x63, 0, 100, "50M", 30, 0, 400, 0, 1));
    reads.push_back(rs.add("o", 0x93, 0, 400, "50M", 30, 0, 100, 0, 1));
    Marking m;
    m.run(reads);
    EXPECT_EQ(m.dups.size(), 6u);
    EXPECT_EQ(m.stats[0][kOpticalDup], 1);
    EXPECT_EQ(m.stats[1][kDuped], 0);
    EXPECT_EQ(m.hist[0].bins, (std::vector<int>{1}));
    Marking off;
    off.run(reads, -1);
    EXPECT_EQ(off.stats[0][kOpticalDup], 0);
}

TEST(DedupMarkDup, HalfPairsFromScoreLines) {
    Reads rs;
    // Two reads whose mates (read 2, reverse, at 90000 on chr1) are known only from score lines.
    BAMRead* a = rs.add("a", 0x63, 0, 1000, "50M", 30, 0, 90000);
    BAMRead* b = rs.add("b", 0x63, 0, 1000, "50M", 20, 0, 90000);
    Events ev({"chr1\t1001\t*\t*\t*\t*\t*\t90049;100;147;5;50M;a\n", "chr1\t1001\t*\t*\t*\t*\t*\t90049;100;147;6;50M;b\n"});
    Marking m;
    m.mates.load(ev.ptrs, nullptr);
    m.run({a, b});
    EXPECT_EQ(m.dups, (std::set<Read*>{b}));
}

// A fragment the call counts is judged against every fragment of its 5' end, counted or not, and whether the
// facts come gathered beforehand or not.
TEST(DedupMarkDup, CountedFragmentsMeetFragmentsOutsideTheRange) {
    Reads rs;
    BAMRead* before = rs.add("b", 0, 0, 4000, "50M", 40);     // 5' end 4000, not counted (starts before lo)
    BAMRead* counted = rs.add("c", 0, 0, 4005, "5S45M", 20);  // 5' end 4000, counted
    BAMRead* rev = rs.add("r", 0x10, 0, 3900, "101M", 40);    // reverse, 5' end 4000: another group
    BAMRead* alone = rs.add("a", 0, 0, 4500, "50M", 20);      // counted, nothing shares its end
    BAMRead* out1 = rs.add("o1", 0, 0, 3000, "50M", 20);      // a group wholly outside the range
    BAMRead* out2 = rs.add("o2", 0, 0, 3000, "50M", 30);
    const std::list<Read*> reads = {rev, out1, out2, before, counted, alone};
    for (bool gathered : {false, true}) {
        Marking m;
        std::vector<ReadFacts> facts;
        if (gathered) appendReadFacts(markingFactsSetup(m.opt, m.libraryOf), reads.begin(), reads.end(), facts);
        markDup(m.opt, nullptr, &m.mates, 4001, 4001, 6000, reads, 0x20B04, m.dups, m.libraryOf, m.stats, 100, m.hist,
                nullptr, gathered ? &facts : nullptr);
        EXPECT_TRUE(m.dups.count(counted)) << gathered;
        EXPECT_FALSE(m.dups.count(alone)) << gathered;
        EXPECT_FALSE(m.dups.count(before)) << gathered;
        EXPECT_EQ(m.stats[0][kReads], 2) << gathered;
        EXPECT_EQ(m.stats[0][kDuped], 1) << gathered;
        EXPECT_EQ(m.stats[0][kDupedUnpaired], 1) << gathered;
    }
}

TEST(DedupOpticalHistogram, BinsAndMerge) {
    Histogram h;
    h.add(1);
    h.add(3);
    h.add(0.5);
    EXPECT_EQ(h.bins, (std::vector<int>{2, 0, 1}));
    Histogram g;
    g.add(2);
    h += g;
    EXPECT_EQ(h.bins, (std::vector<int>{2, 1, 1}));
    EXPECT_EQ(h.largest, 3);
    Histogram other;
    other.min = 0;
    EXPECT_THROW(h += other, RuntimeError);
}

// ---- score collection -----------------------------------------------------------------------------------------

TEST(DedupCollectScores, LinesForFarMatesWithNeighbours) {
    testsupport::TempDir dir;
    Reads rs;
    DedupOptions opt;
    opt.score_info_reduce = 1;
    std::list<Read*> reads = {
        rs.add("a", 0x63, 0, 100, "50M", 30, 0, 50000),
        rs.add("b", 0x63, 0, 100, "50M", 30, 0, 60000),
        rs.add("c", 0x63, 0, 300, "50M", 30, 0, 70000),   // alone at its position
        rs.add("d", 0x163, 0, 500, "50M", 30, 0, 80000),  // secondary neighbour of e
        rs.add("e", 0x63, 0, 500, "50M", 30, 0, 90000),
        rs.add("f", 0x63, 0, 700, "50M", 30, 1, 10),      // mate on chr2: a line there
        rs.add("g", 0x63, 0, 700, "50M", 30, 1, 20),
        rs.add("h", 0x63, 0, 900, "50M", 30, 0, 1499),    // 599 away
        rs.add("i", 0x63, 0, 900, "50M", 30, 0, 1500),    // 600 away
    };
    VcfLineRecordHelper sorter("LocusCollector", dir.file("s.vcf"), dir.path(), 1 << 30);
    collectScores(nullptr, 0, 1000, reads, 0x20B04, {0}, opt, sorter, 0);
    std::set<std::string> names;
    for (const VcfLineRecord& r : sorter.records) {
        std::string t(r.text, (size_t)r.length);
        names.insert(t.substr(t.rfind(';') + 1, t.size() - t.rfind(';') - 2));
        if (t.compare(0, 4, "chr2") == 0) EXPECT_EQ(r.contig, 1);
    }
    EXPECT_EQ(names, (std::set<std::string>{"a", "b", "e", "f", "g", "i"}));
    sorter.records.clear();
    collectScores(nullptr, 0, 1000, reads, 0x20B04, {0}, opt, sorter, 1);
    EXPECT_EQ(sorter.records.size(), 7u) << "for mate fixing every far mate gets its line";
}

// Fragments by tolerance: chains join, exact copies collapse, pos3 must agree too, and the largest pos5 of a
// label survives whatever the scores.
TEST(DedupFragmentGraph, ToleranceComponents) {
    struct Case {
        std::vector<std::pair<int, int>> fragments;  // (pos5, pos3)
        std::vector<int> scores;
        std::vector<int> dup;                        // per fragment, in input order
        std::vector<int> sameLabel;                  // label index of each fragment, up to renaming
    } cases[] = {
        {{{100, 0}, {103, 0}, {107, 0}}, {90, 80, 10}, {1, 1, 0}, {0, 0, 0}},
        {{{100, 0}, {106, 0}}, {10, 10}, {0, 0}, {0, 1}},
        {{{100, 0}, {100, 0}, {100, 0}, {102, 0}}, {1, 2, 3, 4}, {1, 1, 1, 0}, {0, 0, 0, 0}},
        {{{100, 200}, {100, 206}}, {5, 6}, {0, 0}, {0, 1}},
        {{{100, 200}, {102, 204}, {200, 300}}, {5, 6, 7}, {1, 0, 0}, {0, 0, 1}},
    };
    Reads rs;
    for (const Case& c : cases) {
        std::vector<SingleInfo> records;
        for (size_t i = 0; i < c.fragments.size(); ++i) {
            SingleInfo s;
            s.pos5 = c.fragments[i].first;
            s.pos3 = c.fragments[i].second;
            s.score = c.scores[i];
            s.order = (int)i;
            s.read = rs.add(("f" + std::to_string(i)).c_str(), 0, 0, s.pos5, "10M");
            records.push_back(s);
        }
        std::vector<Read*> input;
        for (const SingleInfo& s : records) input.push_back(s.read);
        groupFragmentsByGraph(records, 0, 0, 5, 0, nullptr);
        std::map<Read*, const SingleInfo*> byRead;
        for (const SingleInfo& s : records) byRead[s.read] = &s;
        std::map<int, int> labelOf;
        for (size_t i = 0; i < input.size(); ++i) {
            const SingleInfo& s = *byRead[input[i]];
            EXPECT_EQ((int)s.dup, c.dup[i]) << "fragment " << i << " at " << c.fragments[i].first;
            auto [it, fresh] = labelOf.emplace(c.sameLabel[i], s.group);
            if (!fresh) EXPECT_EQ(it->second, s.group) << "fragment " << i;
        }
        std::set<int> distinct;
        for (const auto& kv : labelOf) distinct.insert(kv.second);
        EXPECT_EQ(distinct.size(), labelOf.size()) << "different components get different labels";
    }
}

TEST(DedupFragmentGraph, RegroupSingleClusters) {
    Reads rs;
    DedupOptions opt;
    opt.coord_tol = 10;
    SingleReadClusterArray clusters(2);
    clusters[0].name = "one";
    clusters[0].reads = {rs.add("a", 0, 0, 500, "10M")};
    clusters[1].name = "two";
    clusters[1].text = "ACGT";
    clusters[1].reads = {rs.add("b", 0, 0, 100, "10M"), rs.add("c", 0, 0, 150, "10M")};
    SingleReadClusterArray copy = clusters;
    DedupOptions none;
    regroupSingleClusters(none, copy, nullptr);
    EXPECT_EQ(copy.size(), 2u) << "coord_tol 0 changes nothing";
    regroupSingleClusters(opt, clusters, nullptr);
    ASSERT_EQ(clusters.size(), 3u);
    EXPECT_EQ(clusters[0].name, "one");
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(clusters[i].name, "two");
        EXPECT_EQ(clusters[i].text, "ACGT");
        EXPECT_EQ(clusters[i].reads.size(), 1u);
    }
    EXPECT_EQ(clusters[1].id, 0) << "ids restart for each input cluster";
    EXPECT_EQ(clusters[2].id, 1);
}

}  // namespace
