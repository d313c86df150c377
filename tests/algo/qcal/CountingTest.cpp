// Counting reads into the records: which bases count, where insertion and deletion events land, known-site
// masking, clipping at the mate's start, the contig end, merging by slot, and the partial count file read back.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/qcal/AlignQualBase.h"
#include "algo/qcal/RecalRecords.h"
#include "algo/qcal/RecalTable.h"
#include "base/Exception.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"
#include "support/TestSupport.h"

namespace {

using namespace qcal;

class Counting : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 rng(11);
        for (int i = 0; i < 400; ++i) ref += "ACGT"[rng() % 4];
        std::string text = "@SQ\tSN:chr1\tLN:400\n";
        header = bam_header_from_text(text.c_str(), text.size());
        group.id = "rg1";
        group.pl = "ILLUMINA";
        group.index = 0;
        algoState.getRGId("rg1", nullptr, "ILLUMINA");
        state = std::make_unique<AlignQualBase>(algoState, AlignQualBase::PerThread{});
    }
    void TearDown() override { bam_header_destroy(header); }

    // A read at pos with the CIGAR text, bases (default: the reference) and one quality for all bases.
    BAMRead* read(uint32_t pos, const std::string& cigarText, std::string bases = "", int qual = 30, int flag = 0,
                  int mpos = -1, int isize = 0) {
        std::vector<uint32_t> cigar;
        uint32_t n = 0, rlen = 0, qlen = 0;
        for (char c : cigarText) {
            if (isdigit((unsigned char)c)) {
                n = n * 10 + (uint32_t)(c - '0');
                continue;
            }
            uint32_t op = (uint32_t)cigarCodes[(unsigned char)c];
            cigar.push_back(n << 4 | op);
            if (cigar_consumes_ref(op)) rlen += n;
            if (cigar_consumes_query(op)) qlen += n;
            n = 0;
        }
        if (bases.empty()) bases = ref.substr(pos, qlen);
        std::vector<uint8_t> q(bases.size(), (uint8_t)qual);
        bam1_t* b = bam_init();
        bam_build(b, "r", 1, (uint16_t)flag, 0, (int32_t)pos, (int32_t)(pos + rlen), 60, (int)cigar.size(),
                  cigar.data(), mpos < 0 ? -1 : 0, mpos, isize, (int)bases.size(), bases.c_str(), q.data(), 0, nullptr);
        auto* r = new BAMRead(b, header, 0);
        bam_destroy(b);
        r->setReadGroup(&group);
        reads.emplace_back(r);
        return r;
    }
    // Counts the reads made so far (known-site intervals are absolute [start, end) pairs).
    int count(std::vector<int32_t> known = {}) {
        std::vector<Read*> list;
        uint32_t lo = 400;
        for (auto& r : reads) {
            list.push_back(r.get());
            lo = std::min(lo, r->pos);
        }
        for (int32_t& k : known) k -= (int32_t)lo;
        CountStep step;
        step.windowStart = lo;
        step.refOffset = lo;
        step.ref = ref.data();
        step.intervals = known.data();
        step.intervalCount = (int)known.size() / 2;
        step.contigLength = (uint32_t)ref.size();
        step.rgSlots = &slots;
        int n = state->countReads(step, list.data(), list.size());
        reads.clear();
        return n;
    }
    const QCalDataUnit& rec(size_t index) const { return state->readGroupTables[0][index]; }
    const QCalDataUnit& total(int event) const { return rec(state->eventOffset(event)); }
    // The cycle record of an event at a quality slot and a cycle (first of pair, forward: base i has cycle i + 1).
    const QCalDataUnit& cycle(int event, int slot, int cycleValue) const {
        return rec(state->cycleIndex(event, slot, cycleValue - state->minCycle));
    }

    std::string ref;
    bam_header_t* header = nullptr;
    ReadGroup group;
    AlignQualBase algoState;
    std::unique_ptr<AlignQualBase> state;
    std::vector<int32_t> slots{0};
    std::vector<std::unique_ptr<BAMRead>> reads;
    testsupport::TempDir dir;
};

TEST_F(Counting, ReadWithoutEventsAddsObservationsOnly) {
    read(50, "60M");
    EXPECT_EQ(count(), 1);
    for (int e = 0; e < 3; ++e) {
        EXPECT_EQ(total(e).observations, 60) << e;
        EXPECT_EQ(total(e).errors, 0) << e;
    }
    EXPECT_EQ(rec(state->qualityIndex(MISMATCH, 30)).observations, 60);
    EXPECT_EQ(rec(state->qualityIndex(INSERTION, kDefaultIndelSlot)).observations, 60);
    EXPECT_EQ(cycle(MISMATCH, 30, 7).observations, 1);
}

TEST_F(Counting, MismatchIsOneWholeError) {
    std::string bases = ref.substr(50, 60);
    bases[30] = bases[30] == 'A' ? 'C' : 'A';
    read(50, "60M", bases, 40);
    count();
    EXPECT_EQ(total(MISMATCH).errors, 1 << 24);
    EXPECT_EQ(cycle(MISMATCH, 40, 31).errors, 1 << 24);
    EXPECT_EQ(total(INSERTION).errors, 0);
}

TEST_F(Counting, IndelEventsLandByStrand) {
    // an insertion at read offsets 10 and 11: on base 9 of a forward read, base 12 of a reverse one
    std::string bases = ref.substr(100, 10) + "TT" + ref.substr(110, 48);
    read(100, "10M2I48M", bases, 40);
    count();
    EXPECT_EQ(total(INSERTION).errors, 1 << 24);
    EXPECT_EQ(cycle(INSERTION, kDefaultIndelSlot, 10).errors, 1 << 24);
    state = std::make_unique<AlignQualBase>(algoState, AlignQualBase::PerThread{});
    read(100, "10M2I48M", bases, 40, 0x10);
    count();
    EXPECT_EQ(total(INSERTION).errors, 1 << 24);
    EXPECT_EQ(cycle(INSERTION, kDefaultIndelSlot, 60 - 12).errors, 1 << 24);  // reverse: base i has cycle len - i

    // a deletion after the first block of a reverse read is on the first base after it
    state = std::make_unique<AlignQualBase>(algoState, AlignQualBase::PerThread{});
    read(200, "20M1D40M", ref.substr(200, 20) + ref.substr(221, 40), 40, 0x10);
    count();
    EXPECT_EQ(total(DELETION).errors, 1 << 24);
    EXPECT_EQ(cycle(DELETION, kDefaultIndelSlot, 60 - 20).errors, 1 << 24);
}

TEST_F(Counting, SkippedBases) {
    std::string bases = ref.substr(50, 60);
    bases[10] = 'N';
    BAMRead* r = read(50, "60M", bases);
    const_cast<uint8_t*>(r->quals)[20] = 5;  // below the counted minimum
    const_cast<uint8_t*>(r->quals)[21] = 6;
    count({80, 81});  // a known SNP at reference 80 = base 30
    EXPECT_EQ(total(MISMATCH).observations, 57);
    EXPECT_EQ(rec(state->qualityIndex(MISMATCH, 5)).observations, 0);
    EXPECT_EQ(rec(state->qualityIndex(MISMATCH, 6)).observations, 1);
    EXPECT_EQ(cycle(MISMATCH, 30, 31).observations, 0);
    EXPECT_EQ(cycle(MISMATCH, 30, 32).observations, 1);
}

TEST_F(Counting, KnownSiteInAnUnsureStretchGivesNoErrorToItsNeighbours) {
    // a mismatch on the last base of a Q40 read: the model cannot tell it from an insertion, so the event is shared
    // with the base before it
    std::string bases = ref.substr(50, 60);
    bases[59] = bases[59] == 'A' ? 'C' : 'A';
    read(50, "60M", bases, 40);
    count();
    EXPECT_EQ(total(MISMATCH).errors, 1 << 24);
    EXPECT_GT(cycle(MISMATCH, 40, 59).errors, 0);
    // at a known site that base is skipped, and so is its event: nothing is counted as an error
    state = std::make_unique<AlignQualBase>(algoState, AlignQualBase::PerThread{});
    read(50, "60M", bases, 40);
    count({109, 110});
    EXPECT_EQ(total(MISMATCH).observations, 59);
    EXPECT_EQ(total(MISMATCH).errors, 0);
    EXPECT_EQ(cycle(MISMATCH, 40, 59).errors, 0);
}

TEST_F(Counting, MateStartClipsAReverseRead) {
    // reverse read at 100..160 whose forward mate starts at 120: bases before 120 do not count, and cycles are
    // those of the shortened read
    read(100, "60M", "", 30, 0x1 | 0x10 | 0x40, 120, -60);
    count();
    EXPECT_EQ(total(MISMATCH).observations, 40);
    EXPECT_EQ(cycle(MISMATCH, 30, 40).observations, 1);
    EXPECT_EQ(cycle(MISMATCH, 30, 41).observations, 0);
}

TEST_F(Counting, ReadsThatCannotBePlaced) {
    std::string bases = ref.substr(338, 60);
    bases[5] = bases[5] == 'A' ? 'C' : 'A';
    read(338, "60M", bases);  // ends 2 bases before the contig end, with an event: the model window passes it
    EXPECT_EQ(count(), 0);
    read(338, "60M");  // no event: counted
    EXPECT_EQ(count(), 1);
    group.pl = nullptr;
    slots[0] = -1;
    read(50, "60M");
    EXPECT_EQ(count(), 0);
}

TEST_F(Counting, ReadLongerThanTheCycleLimit) {
    AlignQualBase small;
    small.setMaxCycle(50);
    small.getRGId("rg1", nullptr, "ILLUMINA");
    state = std::make_unique<AlignQualBase>(small, AlignQualBase::PerThread{});
    read(50, "60M");
    EXPECT_NE(testsupport::errorOf([&] { count(); }).find("Error: cycle 60 exceeding the maximum allowed: 50"),
              std::string::npos);
}

TEST_F(Counting, MergeBySlotEqualsOneState) {
    std::string bases = ref.substr(50, 60);
    bases[30] = bases[30] == 'A' ? 'C' : 'A';
    read(50, "60M", bases);
    read(60, "50M");
    count();
    AlignQualBase one(algoState, AlignQualBase::PerThread{});
    one.merge(*state);
    state = std::make_unique<AlignQualBase>(algoState, AlignQualBase::PerThread{});
    read(50, "60M", bases);
    count();
    AlignQualBase two(algoState, AlignQualBase::PerThread{});
    two.merge(*state);
    state = std::make_unique<AlignQualBase>(algoState, AlignQualBase::PerThread{});
    read(60, "50M");
    count();
    two.merge(*state);
    ASSERT_TRUE(one.readGroupTables[0] && two.readGroupTables[0]);
    for (int32_t i = 0; i < one.cellsPerReadGroup; ++i) {
        ASSERT_EQ(one.readGroupTables[0][i].observations, two.readGroupTables[0][i].observations) << i;
        ASSERT_EQ(one.readGroupTables[0][i].errors, two.readGroupTables[0][i].errors) << i;
    }
    EXPECT_EQ(state->readGroupTables[0], nullptr);
}

TEST_F(Counting, PartialFileReadBackWritesTheSameBytes) {
    // counts with whole and fractional errors (mismatches, an insertion, an unsure read end) in two read groups
    algoState.getRGId("rg2", "unit9", "ILLUMINA");
    algoState.getRGId("rg3", "unit9", "ILLUMINA");
    state = std::make_unique<AlignQualBase>(algoState, AlignQualBase::PerThread{});
    slots = {0, 1};
    std::string bases = ref.substr(50, 60);
    bases[30] = bases[30] == 'A' ? 'C' : 'A';
    bases[59] = bases[59] == 'A' ? 'C' : 'A';
    read(50, "60M", bases, 37);
    read(100, "10M2I48M", ref.substr(100, 10) + "TT" + ref.substr(110, 48), 25, 0x10);
    ReadGroup second;
    second.id = "rg2";
    second.pl = "ILLUMINA";
    second.index = 1;
    read(200, "70M", "", 33)->setReadGroup(&second);
    ASSERT_EQ(count(), 3);
    algoState.merge(*state);

    const std::string part1 = dir.file("p1"), part2 = dir.file("p2"), table1 = dir.file("t1"), table2 = dir.file("t2");
    writeRecalTable(algoState, part1, true);
    writeRecalTable(algoState, table1, false);
    AlignQualBase loaded;
    std::vector<QCalDataUnit*> arrays = readPartialFile(loaded, part1, true);
    loaded.mergeTables(arrays, true);
    writeRecalTable(loaded, part2, true);
    writeRecalTable(loaded, table2, false);
    const std::string t1 = testsupport::readFile(table1);
    EXPECT_NE(t1.find("\nrg3\t"), std::string::npos) << "the alias rows are missing";
    EXPECT_TRUE(testsupport::readFile(part1) == testsupport::readFile(part2)) << "the partial file changed";
    EXPECT_EQ(testsupport::readFile(table2), t1);
}

}  // namespace
