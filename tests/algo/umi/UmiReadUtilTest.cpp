// Read and record helpers of the UMI families: mate fields of a consensus pair, soft-clip polishing against
// the reference, tag digits, CIGAR text, name order and overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "algo/umi/UmiReadUtil.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"

namespace {

using bamtest::makeRecord;

std::string cigarOf(const bamtest::RecordPtr& b) { return getCigarString(b.get()); }

TEST(SetMateInfo, PlacesTheUnmappedMateAndSyncsFieldsAndTags) {
    auto r1 = makeRecord("p", 0x41, 3, 1000, "5S20M3I", std::string(28, 'A').c_str(), 30, 40, -1, -1, 77);
    auto r2 = makeRecord("p", 0x85, -1, -1, "", "ACGT", 20, 0, -1, -1, 0);
    bam_aux_push(r1.get(), "MC", 'Z', 3, "4M");
    bam_aux_push(r1.get(), "MQ", 'C', 1, "\x09");
    bam_aux_push(r1.get(), "R2", 'Z', 5, "TTTT");
    bam_aux_push(r2.get(), "Q2", 'Z', 3, "II");
    bam1_t* both[] = {r1.get(), r2.get()};
    setMateInfo(both, 2);
    EXPECT_EQ(r2->core.tid, 3);
    EXPECT_EQ(r2->core.pos, 1000);
    EXPECT_EQ(r1->core.mtid, 3);
    EXPECT_EQ(r1->core.mpos, 1000);
    EXPECT_EQ(r2->core.mtid, 3);
    EXPECT_EQ(r2->core.mpos, 1000);
    EXPECT_TRUE(r1->core.flag & 0x8);
    EXPECT_FALSE(r2->core.flag & 0x8);
    EXPECT_EQ(r1->core.isize, 0);
    EXPECT_EQ(r2->core.isize, 0);
    EXPECT_STREQ(bam_aux_string(bam_aux_find(r1.get(), "MC")), "");
    EXPECT_EQ(bam_aux_int(bam_aux_find(r1.get(), "MQ")), 0);
    EXPECT_STREQ(bam_aux_string(bam_aux_find(r1.get(), "R2")), "ACGT") << "same length: in place";
    const std::string q2(28, '?');
    EXPECT_EQ(bam_aux_string(bam_aux_find(r2.get(), "Q2")), q2) << "other length: appended";
    EXPECT_FALSE(bam_aux_find(r2.get(), "MC")) << "a tag the record lacks is not added";

    auto u1 = makeRecord("u", 0x4D, 2, 50, "", "AC");
    auto u2 = makeRecord("u", 0x8D, 1, 70, "", "AC");
    bam1_t* unmapped[] = {u1.get(), u2.get()};
    setMateInfo(unmapped, 2);
    EXPECT_EQ(u1->core.tid, 2) << "both unmapped: nothing moves";
    EXPECT_EQ(u1->core.mtid, 1);
    EXPECT_EQ(u1->core.mpos, 70);
    EXPECT_EQ(u2->core.mpos, 50);

    auto s1 = makeRecord("s", 0x141, 0, 10, "4M", "ACGT", 30, 60, 0, 99, 5);
    auto s2 = makeRecord("s", 0x81, 0, 40, "4M", "ACGT", 30, 60, 0, 99, 5);
    bam1_t* secondary[] = {s1.get(), s2.get()};
    setMateInfo(secondary, 2);
    EXPECT_EQ(s1->core.mpos, 99) << "no primary read 1: nothing changes";
    EXPECT_EQ(s2->core.mpos, 99);
}

// One walk finds what bam_aux_find finds for each tag (the first field of a tag, null when absent); damaged fields
// or an aux length that does not fill the record give false.
TEST(FindAuxFields, FirstFieldOfEachTagOrNothingOnDamage) {
    auto b = makeRecord("f", 0x41, 0, 10, "4M", "ACGT");
    const char* const none[] = {"MI", "XZ"};
    uint8_t* found[4];
    ASSERT_TRUE(findAuxFields(b.get(), none, 2, found)) << "no fields";
    EXPECT_FALSE(found[0] || found[1]);
    bam_aux_push(b.get(), "BI", 'Z', 5, "@@@@");
    bam_aux_push(b.get(), "NM", 'C', 1, "\x02");
    bam_aux_push(b.get(), "MD", 'Z', 2, "4");
    bam_aux_push(b.get(), "NM", 'C', 1, "\x07");
    const char* const tags[] = {"NM", "MD", "MI", "NM"};
    ASSERT_TRUE(findAuxFields(b.get(), tags, 4, found));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(found[i], bam_aux_find(b.get(), tags[i])) << tags[i] << " " << i;
    EXPECT_EQ(bam_aux_int(found[0]), 2) << "the first NM";
    EXPECT_FALSE(found[2]);
    bamtest::RecordPtr shortAux(bam_copy(bam_init(), b.get()));
    shortAux->l_aux -= 1;
    EXPECT_FALSE(findAuxFields(shortAux.get(), tags, 4, found)) << "aux length off by one";
    bamtest::RecordPtr damaged(bam_copy(bam_init(), b.get()));
    bam_get_aux(damaged.get())[8 + 4 + 2] = 'Q';  // MD's type: unknown
    EXPECT_FALSE(findAuxFields(damaged.get(), tags, 4, found));
    const char* const before[] = {"BI", "NM"};
    EXPECT_TRUE(findAuxFields(damaged.get(), before, 2, found)) << "found before the damage, as bam_aux_find does";
    EXPECT_EQ(found[0], bam_aux_find(damaged.get(), "BI"));
    EXPECT_EQ(found[1], bam_aux_find(damaged.get(), "NM"));
}

TEST(PolishSoftClips, Cases) {
    // Reference window [100, 140): position 100 + i holds ref[i].
    const std::string ref = "ACGTACGTACGTTTGCAAGTCCAGTACGATCGATCGGCTA";
    struct Case {
        const char* name;
        int pos;
        const char* cigar;
        std::string seq;
        int limit;
        bool changed;
        const char* cigarAfter;
        int posAfter;
    } cases[] = {
        // Clip of 3 equal to the reference, first aligned base matching: aligned back.
        {"lead-equal", 110, "3S7M", ref.substr(7, 10), 1, true, "10M", 107},
        // Clip of 5, first two aligned bases mismatching: the clip grows by 2.
        {"lead-mismatch", 110, "5S6M", ref.substr(5, 5) + "CA" + ref.substr(12, 4), 1, true, "7S4M", 112},
        // Trailing clip of 2 after a matching base, its first base differing: limit 5 aligns it whole.
        {"trail-short", 110, "6M2S", ref.substr(10, 6) + "GG", 5, true, "8M", 110},
        {"trail-limit1", 110, "6M2S", ref.substr(10, 6) + "GG", 1, false, "6M2S", 110},
        // A clip that would reach before the window stays.
        {"window-start", 101, "3S5M", "TTT" + ref.substr(1, 5), 5, false, "3S5M", 101},
        // A short clip next to an insertion stays.
        {"next-to-insertion", 110, "2S1I5M", "AA" + std::string("C") + ref.substr(10, 5), 5, false, "2S1I5M", 110},
    };
    for (const Case& c : cases) {
        auto b = makeRecord("r", 0, 0, c.pos, c.cigar, c.seq.c_str());
        const bool changed = polishSoftClips(b.get(), ref.c_str(), 100, 140, c.limit);
        EXPECT_EQ(changed, c.changed) << c.name;
        EXPECT_EQ(cigarOf(b), c.cigarAfter) << c.name;
        EXPECT_EQ(b->core.pos, c.posAfter) << c.name;
        EXPECT_EQ(b->end, changed ? bam_end_pos(b.get()) : b->end) << c.name;
        if (changed) EXPECT_EQ(b->core.bin, bam_reg2bin(b->core.pos, bam_end_pos(b.get()))) << c.name;
        EXPECT_EQ(bam_get_qual(b.get())[0], 30) << c.name << ": the data after the CIGAR moved with it";
    }
}

TEST(UmiReadUtil, DigitsCigarTextOrderAndOverlap) {
    bamtest::HeaderPtr h = bamtest::makeHeader();
    auto rec = makeRecord("n", 0, 0, 10, "5S20M3I", std::string(28, 'A').c_str());
    EXPECT_EQ(cigarOf(rec), "5S20M3I");
    auto plain = makeRecord("n", 0, 0, 10, "", "A");
    EXPECT_EQ(cigarOf(plain), "");
    bam_aux_push(rec.get(), "RX", 'Z', 7, "ACGT-1");
    BAMRead tagged(rec.get(), h.get(), 0), untagged(plain.get(), h.get(), 0);
    EXPECT_EQ(getTagDigit(&tagged, "RX"), 1);
    EXPECT_EQ(getTagDigit(&untagged, "RX"), -1);
    EXPECT_EQ(getFivePrimePos(&tagged, 1), 5);
    EXPECT_EQ(getFivePrimePos(&tagged, 0), 10);

    auto a1 = makeRecord("a", 0x41, 0, 1, "1M", "A"), a2 = makeRecord("a", 0x81, 0, 1, "1M", "A");
    auto b1 = makeRecord("b", 0x41, 0, 1, "1M", "A");
    EXPECT_TRUE(bamNameLess(a1.get(), a2.get()));
    EXPECT_FALSE(bamNameLess(a2.get(), a1.get()));
    EXPECT_TRUE(bamNameLess(a2.get(), b1.get()));

    auto f = makeRecord("o", 0, 0, 100, "50M", std::string(50, 'A').c_str());
    auto r = makeRecord("o", 0x10, 0, 140, "50M", std::string(50, 'A').c_str());
    auto far = makeRecord("o", 0x10, 0, 150, "50M", std::string(50, 'A').c_str());
    auto same = makeRecord("o", 0, 0, 120, "50M", std::string(50, 'A').c_str());
    BAMRead F(f.get(), h.get(), 0), R(r.get(), h.get(), 0), Far(far.get(), h.get(), 0), S(same.get(), h.get(), 0);
    EXPECT_TRUE(readsOverlap(&F, &R, true));
    EXPECT_FALSE(readsOverlap(&F, &Far, false));
    EXPECT_TRUE(readsOverlap(&F, &S, false));
    EXPECT_FALSE(readsOverlap(&F, &S, true)) << "same strand";
}

// A recycled output record comes back with its old contents; filled from a smaller record with tags put after
// it, it holds exactly what a new record would.
TEST(OutputRecords, RecycledRecordEqualsNewOne) {
    auto big = makeRecord("a-long-read-name", 0x63, 1, 500, "10S90M", std::string(100, 'G').c_str(), 30, 60, 1, 700, 300);
    bam_aux_push(big.get(), "RX", 'Z', 9, "ACGTACGT");
    bam_aux_push(big.get(), "XX", 'Z', 40, std::string(39, 'x').c_str());
    auto small = makeRecord("b", 0x93, 1, 20, "4M", "ACGT", 20, 3, 1, 10, -14);
    bam_aux_push(small.get(), "RX", 'Z', 3, "TT");

    bam1_t* b = takeOutputRecord();
    bam_copy(b, big.get());
    recycleOutputRecord(b);
    bam1_t* again = takeOutputRecord();
    ASSERT_EQ(again, b) << "the spare of this thread is given out again";
    bam_copy(again, small.get());
    bam_aux_push(again, "MI", 'Z', 4, "abc");
    bamtest::RecordPtr fresh(bam_init());
    bam_copy(fresh.get(), small.get());
    bam_aux_push(fresh.get(), "MI", 'Z', 4, "abc");
    EXPECT_EQ(bam_record_diff(again, fresh.get(), 2), 0);
    ASSERT_EQ(again->data_len, fresh->data_len);
    EXPECT_EQ(memcmp(again->data, fresh->data, (size_t)fresh->data_len), 0);
    EXPECT_EQ(again->l_aux, fresh->l_aux);
    bam_destroy(again);
}

// Records written on one thread are made again on another: a thread without spares of its own takes those
// shared last, and one more take gives a new record. Records past the shared bound are destroyed at once.
TEST(OutputRecords, SharedRecordsAreTakenOnOtherThreads) {
    auto proto = makeRecord("shared", 0x63, 1, 500, "100M", std::string(100, 'C').c_str(), 30, 60, 1, 700, 300);
    // Whatever earlier runs left shared is taken first (a new record has no data block).
    std::thread([] {
        std::vector<bam1_t*> taken;
        for (bam1_t* b = takeOutputRecord();; b = takeOutputRecord()) {
            taken.push_back(b);
            if (b->m_data == 0) break;
        }
        for (bam1_t* b : taken) bam_destroy(b);
    }).join();
    std::vector<bam1_t*> mine;
    std::thread([&] {
        for (int i = 0; i < 3; ++i) mine.push_back(bam_clone(proto.get()));
        bam1_t* given[] = {mine[0], nullptr, mine[1], mine[2]};
        shareOutputRecords(given, 4);
    }).join();
    std::vector<bam1_t*> again;
    bam1_t* extra = nullptr;
    std::thread([&] {
        for (int i = 0; i < 3; ++i) again.push_back(takeOutputRecord());
        extra = takeOutputRecord();
    }).join();
    std::sort(mine.begin(), mine.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, mine);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->m_data, 0) << "a new record once the shared ones are used";
    for (bam1_t* b : again) bam_destroy(b);
    bam_destroy(extra);
    std::thread([&] {
        std::vector<bam1_t*> many;
        for (int i = 0; i < 4000; ++i) many.push_back(bam_clone(proto.get()));
        shareOutputRecords(many.data(), many.size());
    }).join();
}

// Records placed in a store read as the records they copy, may grow and be copied into like any record, and
// their blocks go back once the store has moved on and every record in them was let go, to be used again.
TEST(OutputRecords, StoredRecordsFreeTheirBlocksOnceLetGo) {
    auto proto = makeRecord("stored-read", 0x63, 1, 500, "10S90M", std::string(100, 'T').c_str(), 30, 60, 1, 700, 300);
    bam_aux_push(proto.get(), "RX", 'Z', 9, "ACGTACGT");
    OutputRecordBlocks blocks;
    std::vector<bam1_t*> placed;
    {
        OutputRecordStore store(&blocks);
        bam1_t* b = store.place(proto.get());
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->owned, BAM_OWNED_STRUCT | BAM_OWNED_DATA);
        EXPECT_EQ(bam_record_diff(b, proto.get(), 2), 0);
        ASSERT_EQ(b->data_len, proto->data_len);
        EXPECT_EQ(memcmp(b->data, proto->data, (size_t)proto->data_len), 0);
        placed.push_back(b);
        // Enough for a few blocks: the first ones are full once the store moves on.
        while (blocks.made() < 4) placed.push_back(store.place(proto.get()));
        for (bam1_t* r : placed) ASSERT_NE(r, nullptr);
        // One record grows out of its block, another is copied into: both as with any record.
        bam1_t* grown = placed[1];
        bam_aux_push(grown, "XX", 'Z', 400, std::string(399, 'x').c_str());
        EXPECT_EQ(grown->owned, BAM_OWNED_STRUCT);
        EXPECT_STREQ(bam_aux_string(bam_aux_find(grown, "RX")), "ACGTACGT");
        EXPECT_EQ((int)strlen(bam_aux_string(bam_aux_find(grown, "XX"))), 399);
        auto small = makeRecord("s", 0x93, 1, 20, "4M", "ACGT", 20, 3, 1, 10, -14);
        bam1_t* into = placed[2];
        ASSERT_TRUE(bam_copy(into, small.get()));
        EXPECT_EQ(into->owned, BAM_OWNED_STRUCT | BAM_OWNED_DATA);
        EXPECT_EQ(bam_record_diff(into, small.get(), 2), 0);
        // A record that fits no block stays out.
        auto huge = makeRecord("h", 0x4, -1, -1, "", std::string(OutputRecordBlocks::kBlockSize, 'A').c_str(), 20, 0,
                               -1, -1, 0);
        EXPECT_EQ(store.place(huge.get()), nullptr);
        // Every record but the first let go, each the way the writing does: the full blocks but the first go back.
        bam1_t* first = placed[0];
        recycleOutputRecord(placed[1]);
        shareOutputRecords(&placed[2], 1);
        for (size_t i = 3; i < placed.size(); ++i) dropOutputRecord(placed[i]);
        EXPECT_EQ(blocks.idle(), blocks.made() - 2) << "the first block (a record held) and the one being filled";
        store.seal();
        EXPECT_EQ(blocks.idle(), blocks.made() - 1);
        dropOutputRecord(first);
        EXPECT_EQ(blocks.idle(), blocks.made());
    }
    // The blocks are used again, and records let go are never handed out as spares.
    const size_t made = blocks.made();
    OutputRecordStore again(&blocks);
    bam1_t* b = again.place(proto.get());
    EXPECT_EQ(blocks.made(), made);
    EXPECT_EQ(blocks.idle(), made - 1);
    bam_destroy(b);  // keeps its block (to the end of the blocks), frees nothing of its own
    for (int i = 0; i < 3; ++i) {
        bam1_t* t = takeOutputRecord();
        EXPECT_EQ(t->owned, 0);
        bam_destroy(t);
    }
}

}  // namespace

namespace {

using bamtest::RecordPtr;

// The two ends of a family called apart each test the same pairs from their side: both find the mate or neither
// does, and what each finds is the other end's own alignment.
TEST(HalfFamilyMate, BothEndsAgree) {
    struct Pair {
        int aPos;
        const char* aCigar;
        int bTid;
        int bPos;
        const char* bCigar;
        bool aFirst = true;
    };
    const Pair plain{100, "10M", 0, 5000, "10M"};
    struct Case {
        const char* name;
        std::vector<Pair> pairs;
        bool known;
    } cases[] = {
        {"one alignment each", {plain, plain, plain}, true},
        {"single pair, indel, two contigs", {{100, "4M1D6M", 1, 300, "3M2I5M"}}, true},
        {"a start differs", {plain, {101, "10M", 0, 5000, "10M"}}, false},
        {"a mate start differs", {plain, {100, "10M", 0, 5003, "10M"}}, false},
        {"clipped and spliced alike", {{100, "2S3M100N5M", 0, 5000, "8M2S"}, {100, "2S3M100N5M", 0, 5000, "8M2S"}},
         true},
        {"a read clipped", {plain, {102, "2S8M", 0, 5000, "10M"}}, false},
        {"a mate clipped", {plain, {100, "10M", 0, 5000, "8M2S"}}, false},
        {"a read spliced", {plain, {100, "5M100N5M", 0, 5000, "10M"}}, false},
        {"read order mixed", {plain, {100, "10M", 0, 5000, "10M", false}}, false},
    };
    const char* seq = "ACGTACGTAC";
    bamtest::HeaderPtr h = bamtest::makeHeader();
    for (const Case& c : cases) {
        std::vector<RecordPtr> raw[2];
        std::vector<std::unique_ptr<BAMRead>> reads[2];
        std::vector<BAMRead*> end[2];
        for (const Pair& p : c.pairs)
            for (int e = 0; e < 2; ++e) {
                const bool first = e == 0 ? p.aFirst : !p.aFirst;
                // A's reads forward, B's reverse.
                const uint16_t flag = (uint16_t)(0x1 | (e ? 0x10 : 0x20) | (first ? 0x40 : 0x80));
                raw[e].push_back(makeRecord("t", flag, e ? p.bTid : 0, e ? p.bPos : p.aPos, e ? p.bCigar : p.aCigar,
                                            seq, 30, 60, e ? 0 : p.bTid, e ? p.aPos : p.bPos));
                bam_aux_push(raw[e].back().get(), "MC", 'Z', (int)strlen(e ? p.aCigar : p.bCigar) + 1,
                                       e ? p.aCigar : p.bCigar);
                reads[e].push_back(std::make_unique<BAMRead>(raw[e].back().get(), h.get(), 0));
                end[e].push_back(reads[e].back().get());
            }
        HalfFamilyMate mate[2];
        const bool known[2] = {halfFamilyMate(end[0], mate[0]), halfFamilyMate(end[1], mate[1])};
        EXPECT_EQ(known[0], c.known) << c.name;
        EXPECT_EQ(known[1], c.known) << c.name;
        if (!c.known) continue;
        for (int e = 0; e < 2; ++e) {
            const BAMRead& other = *end[1 - e].front();
            EXPECT_EQ(mate[e].tid, other.tid) << c.name;
            EXPECT_EQ(mate[e].pos, (int64_t)other.pos) << c.name;
            EXPECT_EQ(mate[e].end, (int64_t)other.end) << c.name;
            EXPECT_EQ(mate[e].reverse, (other.flag & 0x10) != 0) << c.name;
            EXPECT_EQ(mate[e].cigar, other.cigarString()) << c.name;
        }
        // The records both ends write point at each other.
        RecordPtr a(bam_copy(bam_init(), raw[0].front().get())), b(bam_copy(bam_init(), raw[1].front().get()));
        for (bam1_t* r : {a.get(), b.get()}) {
            r->core.flag &= (uint16_t)~0x20;
            r->core.mpos = -1;
        }
        setHalfFamilyMate(a.get(), mate[0]);
        setHalfFamilyMate(b.get(), mate[1]);
        bam1_t* both[] = {a.get(), b.get()};
        RecordPtr a2(bam_copy(bam_init(), a.get())), b2(bam_copy(bam_init(), b.get()));
        bam1_t* synced[] = {a2.get(), b2.get()};
        setMateInfo(synced, 2);
        for (int e = 0; e < 2; ++e) {
            EXPECT_EQ(both[e]->core.flag, synced[e]->core.flag) << c.name;
            EXPECT_EQ(both[e]->core.mtid, synced[e]->core.mtid) << c.name;
            EXPECT_EQ(both[e]->core.mpos, synced[e]->core.mpos) << c.name;
            EXPECT_EQ(both[e]->core.isize, synced[e]->core.isize) << c.name;
            EXPECT_STREQ(bam_aux_string(bam_aux_find(both[e], "MC")), bam_aux_string(bam_aux_find(synced[e], "MC")))
                << c.name;
        }
    }
    // Without MC the mates' alignments are not known.
    RecordPtr r = makeRecord("t", 0x61, 0, 100, "10M", seq, 30, 60, 0, 5000);
    BAMRead read(r.get(), h.get(), 0);
    std::vector<BAMRead*> one{&read};
    HalfFamilyMate m;
    EXPECT_FALSE(halfFamilyMate(one, m));
}

}  // namespace
