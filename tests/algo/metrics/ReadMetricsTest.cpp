// The per-read metrics on hand-made reads: the counting rules of each table, the category rows, and the worked
// examples of the insert-size, quality-yield and alignment-summary statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/AlignmentStat.h"
#include "algo/metrics/BaseDistributionByCycle.h"
#include "algo/metrics/InsertSizeMetricAlgo.h"
#include "algo/metrics/MeanQualityByCycle.h"
#include "algo/metrics/QualDistribution.h"
#include "algo/metrics/QualityYield.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"

namespace {

using bamtest::HeaderPtr;

// Reads built from SAM-like fields over the test header (chr1, chr2), with optional aux bytes.
class Reads {
public:
    Reads() : header(bamtest::makeHeader()) {}

    struct Spec {
        const char* cigar = "10M";
        const char* seq = "ACGTACGTAC";
        uint16_t flag = 0;
        int32_t pos = 100;
        uint8_t mapq = 60;
        int q = 30;                       // every quality; -1: stored without qualities
        int32_t mtid = -1, mpos = -1, isize = 0;
        int32_t tid = 0;
        std::string aux;                  // raw aux bytes
        std::vector<uint8_t> quals;       // overrides q when not empty
    };

    const BAMRead* make(const Spec& s) {
        auto ops = bamtest::parseCigar(s.cigar);
        const int l = (int)strlen(s.seq);
        std::vector<uint8_t> quals = s.quals.empty() ? std::vector<uint8_t>((size_t)l, (uint8_t)(s.q < 0 ? 0xff : s.q))
                                                     : s.quals;
        const int32_t end = s.pos + (int32_t)cigar_rlen(ops.data(), (int)ops.size());
        bamtest::RecordPtr b(bam_init());
        if (bam_build(b.get(), "r", 1, s.flag, s.tid, s.pos, end, s.mapq, (int)ops.size(), ops.data(), s.mtid, s.mpos,
                      s.isize, l, s.seq, quals.data(), (int)s.aux.size(), (const uint8_t*)s.aux.data()) < 0)
            throw std::bad_alloc();
        reads.emplace_back(new BAMRead(b.get(), header.get(), 0));
        return reads.back().get();
    }

    HeaderPtr header;
    std::vector<std::unique_ptr<BAMRead>> reads;
};

std::string auxInt(const char* tag, int8_t v) { return std::string(tag, 2) + 'c' + (char)v; }
std::string auxString(const char* tag, const char* v) { return std::string(tag, 2) + 'Z' + v + '\0'; }

std::vector<std::string> rows(const ReadMetrics& m, size_t table = 0) {
    std::vector<std::vector<std::string>> lines;
    m.getTextOutputs(lines);
    return lines.at(table);
}

// Reference of chr1 as the metrics see it: A everywhere except the bases the test puts in.
std::string reference(size_t n = 1000) { return std::string(n, 'A'); }

// ---------------------------------------------------------------------------------------------------------------
// Which reads the framework delivers

TEST(ReadMetricsFramework, ReadsWithoutReadGroupCountReadsPastTheirContigDoNot) {
    Reads reads;
    Reads::Spec s;
    BAMRead* plain = const_cast<BAMRead*>(reads.make(s));
    EXPECT_TRUE(ReadMetricsAlgo::takeRead(plain, ReadMetricsAlgo::kReadMask));
    plain->setReadGroup(nullptr);  // no read group: marked invalid, still counted
    ASSERT_TRUE(plain->status & READ_INVALID);
    EXPECT_TRUE(ReadMetricsAlgo::takeRead(plain, ReadMetricsAlgo::kReadMask));
    s.tid = 1;
    s.pos = 4995;  // chr2 has 5000 bases: the read ends past it
    BAMRead* past = const_cast<BAMRead*>(reads.make(s));
    EXPECT_FALSE(ReadMetricsAlgo::takeRead(past, ReadMetricsAlgo::kReadMask));
    past->setReadGroup(nullptr);
    EXPECT_FALSE(ReadMetricsAlgo::takeRead(past, ReadMetricsAlgo::kReadMask));
    s.flag = 0x400 | 0x100 | 0x200 | 0x800;  // duplicates, secondary, QC-failed and supplementary reads reach the metrics
    s.pos = 100;
    EXPECT_TRUE(ReadMetricsAlgo::takeRead(reads.make(s), ReadMetricsAlgo::kReadMask));
}

// ---------------------------------------------------------------------------------------------------------------
// AlignmentStat

class AlignmentSummary : public ::testing::Test {
protected:
    AlignmentSummary() : builder(AlignmentStat::defaultAdapters(), 100000) {}
    AlignmentSummaryMetric& metric() {
        if (!m) m.reset(static_cast<AlignmentSummaryMetric*>(builder.create()));
        return *m;
    }
    void count(const Reads::Spec& s, const std::string& ref = reference()) {
        metric().handleRead(reads.make(s), ref, 0);
    }
    AlignmentSummaryMetricBuilder builder;
    std::unique_ptr<AlignmentSummaryMetric> m;
    Reads reads;
};

TEST_F(AlignmentSummary, DefaultAdaptersGive244KmersAndMatchWithAtMostOneDifference) {
    EXPECT_EQ(builder.kmers.size(), 244u);
    const std::string kmer = "AGATCGGAAGAGCTCG";  // start of the sixth adapter
    struct Case { std::string seq; int adapters; };
    std::string one = kmer + "TT", two = kmer + "TT";
    one[3] = 'A';
    two[3] = 'A', two[9] = 'C';
    const Case cases[] = {{kmer + "TT", 1}, {one, 1}, {two, 0}, {kmer.substr(0, 15), 0}};
    for (const Case& c : cases) {
        m.reset();
        Reads::Spec s;
        s.flag = 0x4;
        s.seq = c.seq.c_str();
        s.cigar = "";
        count(s);
        metric().finalize();
        EXPECT_EQ(metric().adapterReads, c.adapters) << c.seq;
        EXPECT_EQ(metric().PF_READS, 1);
        EXPECT_EQ(metric().PF_READS_ALIGNED, 0);
    }
    // An empty adapter list turns detection off.
    AlignmentSummaryMetricBuilder none({}, 100000);
    EXPECT_TRUE(none.kmers.empty());
}

TEST_F(AlignmentSummary, ReadKindsCountWhereTheyBelong) {
    Reads::Spec s;
    s.flag = 0x100;
    count(s);  // secondary: nothing
    s.flag = 0x800;
    count(s);  // supplementary: nothing
    EXPECT_EQ(metric().TOTAL_READS, 0);
    s.flag = 0x200;
    s.seq = "ACGTNCGTAC";
    count(s);  // QC failure: total, length and no-call cycles only
    EXPECT_EQ(metric().TOTAL_READS, 1);
    EXPECT_EQ(metric().PF_READS, 0);
    EXPECT_EQ(metric().totalReadLength, 10);
    EXPECT_EQ(metric().noCallsByCycle.at(5), 1);
    s.flag = 0x4;
    s.aux = auxInt("XN", 1);
    count(s);  // unmapped PF read with XN 1
    EXPECT_EQ(metric().PF_NOISE_READS, 1);
    EXPECT_EQ(metric().PF_READS_ALIGNED, 0);
    EXPECT_EQ(metric().PF_ALIGNED_BASES, 0);
}

TEST_F(AlignmentSummary, ForwardCToTIsAConversionAndReverseCToTAMismatch) {
    std::string ref = reference();
    ref[102] = 'C';
    Reads::Spec s;
    s.seq = "AATAAAAAAA";  // T over the C at 102
    count(s, ref);
    EXPECT_EQ(metric().PF_ALIGNED_BASES, 10);
    EXPECT_EQ(metric().PF_HQ_ALIGNED_Q20_BASES, 10);
    EXPECT_EQ(metric().mismatchCount, 0);
    EXPECT_EQ(metric().mismatchRateBases, 9);
    EXPECT_EQ(metric().hqErrorRateBases, 9);
    s.flag = 0x10;
    count(s, ref);
    EXPECT_EQ(metric().mismatchCount, 1);
    EXPECT_EQ(metric().mismatchRateBases, 19);
    EXPECT_EQ(metric().noCallsByCycle.at(8), 1);  // reverse read: offset 2 is cycle 10 - 2
    metric().finalize();
    EXPECT_DOUBLE_EQ(metric().PF_MISMATCH_RATE, 1.0 / 19);
    EXPECT_DOUBLE_EQ(metric().PF_HQ_MEDIAN_MISMATCHES, 0.5);
    EXPECT_DOUBLE_EQ(metric().PF_HQ_ERROR_RATE, 1.0 / 19);
}

TEST_F(AlignmentSummary, BasesCountTheSameInsideAndOutsideRunsOfEight) {
    // 30 bases: three runs of eight and a tail of six, with no-calls, a lower-case reference base, a conversion
    // and mismatches in runs and tail, and qualities around 20 (255 and 130 included).
    std::string ref = reference();
    ref[117] = 'N';
    ref[120] = 'a';
    ref[122] = 'C';
    std::string seq(30, 'A');
    seq[11] = 'N';
    seq[17] = 'N';
    seq[22] = 'T';
    seq[25] = 'G';
    seq[29] = 'T';
    const uint8_t pattern[8] = {19, 20, 255, 130, 0, 40, 2, 37};
    Reads::Spec s;
    s.cigar = "30M";
    s.seq = seq.c_str();
    for (int i = 0; i < 30; ++i) s.quals.push_back(pattern[i % 8]);
    struct Case { uint16_t flag; long mismatches, rateBases; std::map<int, long> noCalls; };
    const Case cases[] = {
        {0, 3, 29, {{12, 1}, {18, 1}, {26, 1}, {30, 1}}},               // the T over C is a conversion
        {0x10, 4, 30, {{19, 1}, {13, 1}, {8, 1}, {5, 1}, {1, 1}}},      // reverse: a mismatch
    };
    for (const Case& c : cases) {
        m.reset();
        s.flag = c.flag;
        count(s, ref);
        EXPECT_EQ(metric().PF_ALIGNED_BASES, 30);
        EXPECT_EQ(metric().PF_HQ_ALIGNED_Q20_BASES, 19);
        EXPECT_EQ(metric().mismatchCount, c.mismatches) << c.flag;
        EXPECT_EQ(metric().mismatchRateBases, c.rateBases) << c.flag;
        std::map<int, long> noCalls;
        for (size_t k = 0; k < metric().noCallsByCycle.size(); ++k)
            if (metric().noCallsByCycle[k]) noCalls[(int)k] = metric().noCallsByCycle[k];
        EXPECT_EQ(noCalls, c.noCalls) << c.flag;
        ASSERT_EQ(metric().mismatchHistogram.size(), (size_t)c.mismatches + 1);
        EXPECT_EQ(metric().mismatchHistogram.back(), 1);
    }
}

TEST_F(AlignmentSummary, ChimeraRules) {
    struct Case { const char* what; uint16_t flag; int32_t mtid, mpos, isize; std::string aux; uint8_t mapq; int cand, chim; };
    const Case cases[] = {
        {"proper FR pair", 0x1 | 0x20, 0, 300, 100000, "", 60, 1, 0},
        {"insert too large", 0x1 | 0x20, 0, 300, 100001, "", 60, 1, 1},
        {"mate on another contig", 0x1 | 0x20, 1, 300, 0, "", 60, 1, 1},
        {"same strand", 0x1, 0, 300, 250, "", 60, 1, 1},
        {"forward read with negative insert", 0x1 | 0x20, 0, 50, -60, "", 60, 1, 1},
        {"low MQ tag", 0x1 | 0x20, 1, 300, 0, auxInt("MQ", 10), 60, 0, 0},
        {"SA tag, mate unmapped", 0x1 | 0x8, -1, -1, 0, auxString("SA", "chr2,1,+,10M,60,0;"), 60, 1, 1},
        {"unpaired low mapq", 0x0, -1, -1, 0, auxString("SA", "x"), 10, 0, 0},
    };
    for (const Case& c : cases) {
        m.reset();
        Reads::Spec s;
        s.flag = c.flag;
        s.mtid = c.mtid;
        s.mpos = c.mpos;
        s.isize = c.isize;
        s.aux = c.aux;
        s.mapq = c.mapq;
        count(s);
        EXPECT_EQ(metric().chimeraCandidates, c.cand) << c.what;
        EXPECT_EQ(metric().chimericReads, c.chim) << c.what;
    }
}

TEST_F(AlignmentSummary, BadCyclesCountACycleAtExactlyEightyPercent) {
    for (int nReadsWithN : {4, 3}) {
        m.reset();
        for (int i = 0; i < 5; ++i) {
            Reads::Spec s;
            s.flag = 0x200;
            s.seq = i < nReadsWithN ? "NCGTACGTAC" : "ACGTACGTAC";
            count(s);
        }
        metric().finalize();
        EXPECT_EQ(metric().BAD_CYCLES, nReadsWithN == 4 ? 1 : 0);
        // Every read QC-failed: the PF rates stay 0.
        EXPECT_EQ(metric().PCT_PF_READS_ALIGNED, 0);
        EXPECT_EQ(metric().PCT_ADAPTER, 0);
    }
}

// The category rows: which are written, in which order, and PAIR as the sum of its two halves.
TEST(MultiCategory, RowsFollowTheCategoriesThatCounted) {
    MultiCategroyAlignmentSummaryMetricBuilder builder(AlignmentStat::defaultAdapters(), 100000);
    struct Case { std::vector<uint16_t> flags; std::vector<std::string> labels; };
    const Case cases[] = {
        {{}, {"UNPAIRED"}},
        {{0x0}, {"UNPAIRED"}},
        {{0x41, 0x81}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"}},
        {{0x41, 0x81, 0x0}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR", "UNPAIRED"}},
        {{0x81}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"}},  // PAIR counted although FIRST_OF_PAIR did not
        {{0x1}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"}},   // neither 0x40 nor 0x80: second of pair
        {{0x100}, {"UNPAIRED"}},
    };
    for (const Case& c : cases) {
        Reads reads;
        std::unique_ptr<ReadMetrics> m(builder.create());
        for (uint16_t f : c.flags) {
            Reads::Spec s;
            s.flag = f | ((f & 1) ? 0x8 : 0);
            m->handleRead(reads.make(s), reference(), 0);
        }
        m->finalize();
        std::vector<std::string> titles;
        m->getTitles(titles);
        ASSERT_EQ(titles.size(), 1u);
        EXPECT_EQ(titles[0].rfind("CATEGORY\tTOTAL_READS\t", 0), 0u);
        std::vector<std::string> got;
        for (const std::string& r : rows(*m)) got.push_back(r.substr(0, r.find('\t')));
        EXPECT_EQ(got, c.labels) << c.flags.size() << " reads";
    }
    // PAIR holds the sums of FIRST_OF_PAIR and SECOND_OF_PAIR.
    Reads reads;
    std::unique_ptr<ReadMetrics> m(builder.create());
    for (uint16_t f : {0x41, 0x81, 0x81}) {
        Reads::Spec s;
        s.flag = f | 0x8;
        m->handleRead(reads.make(s), reference(), 0);
    }
    m->finalize();
    const auto r = rows(*m);
    EXPECT_EQ(r[0].substr(0, 20), "FIRST_OF_PAIR\t1\t1\t1.");
    EXPECT_EQ(r[1].substr(0, 21), "SECOND_OF_PAIR\t2\t2\t1.");
    EXPECT_EQ(r[2].substr(0, 11), "PAIR\t3\t3\t1.");
    EXPECT_EQ(m->readCount(), 3);
}

// ---------------------------------------------------------------------------------------------------------------
// Cycle and quality tables

TEST(MeanQualityByCycle, CyclesEndsReverseReadsAndMissingQualities) {
    MeanQualityByCycleMetricBuilder builder({false, true, false});
    std::unique_ptr<ReadMetrics> m(builder.create());
    Reads reads;
    Reads::Spec s;
    s.seq = "ACGT";
    s.quals = {10, 20, 30, 40};
    m->handleRead(reads.make(s), reference(), 0);
    s.flag = 0x10;
    m->handleRead(reads.make(s), reference(), 0);  // reverse: its last quality lands on cycle 1
    s.flag = 0x200;
    m->handleRead(reads.make(s), reference(), 0);  // QC failure: not counted
    s.flag = 0x81 | 0x8;
    s.seq = "ACGTAC";
    s.cigar = "6M";
    s.quals = {20, 20, 255, 20, 20, 20};
    m->handleRead(reads.make(s), reference(), 0);  // second end, longer, one base without quality
    EXPECT_EQ(m->readCount(), 3);
    const std::vector<std::string> expected = {
        "1\t25.000000", "2\t25.000000", "3\t25.000000", "4\t25.000000", "5\t-nan", "6\t-nan",
        "7\t20.000000", "8\t20.000000", "9\t-nan", "10\t20.000000", "11\t20.000000", "12\t20.000000"};
    EXPECT_EQ(rows(*m), expected);
    // The original-quality instance counts reads and writes nothing.
    MeanQualityByCycleMetricBuilder oq({false, true, true});
    std::unique_ptr<ReadMetrics> o(oq.create());
    o->handleRead(reads.reads[0].get(), reference(), 0);
    std::vector<std::string> titles;
    o->getTitles(titles);
    EXPECT_EQ(titles, std::vector<std::string>{""});
    EXPECT_TRUE(rows(*o).empty());
}

TEST(QualDistribution, NoCallsAndMissingQualitiesAddNothing) {
    QualityDistributionMetricBuilder builder({false, true, false});
    std::unique_ptr<ReadMetrics> m(builder.create());
    Reads reads;
    Reads::Spec s;
    s.seq = "ACGTNACGTN";
    s.q = 30;
    m->handleRead(reads.make(s), reference(), 0);
    s.seq = "ACGTA";
    s.cigar = "5M";
    s.quals = {2, 255, 200, 2, 2};
    m->handleRead(reads.make(s), reference(), 0);
    EXPECT_EQ(m->readCount(), 2);
    EXPECT_EQ(rows(*m), (std::vector<std::string>{"2\t3", "30\t8"}));  // 200 is counted but not printed
}

TEST(BaseDistributionByCycle, StoredLettersAtReversedCyclesAndOptions) {
    BaseDistributionFlags flags;
    BaseDistributionByCycleMetricsBuilder builder(flags);
    std::unique_ptr<ReadMetrics> m(builder.create());
    Reads reads;
    Reads::Spec s;
    s.seq = "ACGTN";
    s.cigar = "5M";
    m->handleRead(reads.make(s), reference(), 0);
    std::vector<std::string> expected = {
        "1\t1\t100.000000\t0.000000\t0.000000\t0.000000\t0.000000", "1\t2\t0.000000\t100.000000\t0.000000\t0.000000\t0.000000",
        "1\t3\t0.000000\t0.000000\t100.000000\t0.000000\t0.000000", "1\t4\t0.000000\t0.000000\t0.000000\t100.000000\t0.000000",
        "1\t5\t0.000000\t0.000000\t0.000000\t0.000000\t100.000000"};
    EXPECT_EQ(rows(*m), expected);
    m->reset();
    s.flag = 0x10;
    s.seq = "aCGtR";
    m->handleRead(reads.make(s), reference(), 0);
    std::reverse(expected.begin(), expected.end());
    for (size_t c = 0; c < expected.size(); ++c) expected[c][2] = char('1' + c);
    EXPECT_EQ(rows(*m), expected);

    // QC-failed and unmapped reads count unless an option leaves them out; secondary reads never do.
    struct Case { bool aligned, pf; uint16_t flag; long counted; };
    const Case cases[] = {{false, false, 0x200, 1}, {false, true, 0x200, 0}, {false, false, 0x4, 1},
                          {true, false, 0x4, 0},    {false, false, 0x100, 0}, {false, false, 0x400, 1}};
    for (const Case& c : cases) {
        BaseDistributionByCycleMetricsBuilder b({c.aligned, c.pf});
        std::unique_ptr<ReadMetrics> one(b.create());
        s.flag = c.flag;
        one->handleRead(reads.make(s), reference(), 0);
        EXPECT_EQ(one->readCount(), c.counted) << c.flag;
    }
}

TEST(QualityYield, YieldExamples) {
    QualityYieldMetricsBuilder builder({false, false});
    Reads reads;
    auto read = [&](const char* seq, std::vector<uint8_t> quals, uint16_t flag = 0) {
        Reads::Spec s;
        s.seq = seq;
        s.cigar = "";
        s.flag = flag | 0x4;
        s.quals = std::move(quals);
        return reads.make(s);
    };
    std::unique_ptr<QualityYieldMetrics> m(static_cast<QualityYieldMetrics*>(builder.create()));
    m->handleRead(read("ACGT", {19, 20, 29, 30}), reference(), 0);
    EXPECT_EQ(m->q20Bases, 3);
    EXPECT_EQ(m->q30Bases, 1);
    EXPECT_EQ(m->q20EquivalentYield, 98);
    m->handleRead(read("ACGT", {255, 255, 255, 255}, 0x200), reference(), 0);  // QC failure, no qualities
    m->handleRead(read("ACGT", {30, 30, 30, 30}, 0x100), reference(), 0);      // secondary: left out
    m->finalize();
    EXPECT_EQ(rows(*m), std::vector<std::string>{"2\t1\t4\t8\t4\t3\t3\t1\t1\t4\t4"});

    // Read length truncates; the yield is divided once, after merging.
    std::unique_ptr<ReadMetrics> a(builder.create()), b(builder.create());
    a->handleRead(read(std::string(100, 'A').c_str(), std::vector<uint8_t>(100, 0)), reference(), 0);
    a->handleRead(read(std::string(100, 'A').c_str(), std::vector<uint8_t>(100, 0)), reference(), 0);
    std::vector<uint8_t> q(101, 0);
    q[0] = 19;
    a->handleRead(read(std::string(101, 'A').c_str(), q), reference(), 0);
    q[0] = 21;
    b->handleRead(read(std::string(101, 'A').c_str(), q), reference(), 0);
    a->merge(*b);
    a->finalize();
    EXPECT_EQ(rows(*a)[0], "4\t4\t100\t402\t402\t1\t1\t0\t0\t2\t2");
    // Secondary and supplementary reads count with the options.
    QualityYieldMetricsBuilder all({true, true});
    std::unique_ptr<ReadMetrics> c(all.create());
    c->handleRead(read("A", {1}, 0x100), reference(), 0);
    c->handleRead(read("A", {1}, 0x800), reference(), 0);
    EXPECT_EQ(c->readCount(), 2);
}

// The cycle and quality tables count several bases per step and hold counts in packed words that they fold
// in now and then: random reads (every length from 1 on, both strands and ends, no-calls, qualities of 255 and
// above 127), enough of them to pass every fold, and a merge of a part-filled metric, must give the rows of a
// plain recount.
TEST(QualityTables, PackedCountsEqualAPlainRecount) {
    uint32_t state = 12345;
    auto next = [&state](uint32_t n) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % n;
    };
    Reads reads;
    std::vector<const BAMRead*> all;
    const char letters[] = "ACGTNacgtn.R";
    const int kReads = 76000, kWhole = 72000;
    for (int r = 0; r < kReads; ++r) {
        // Mostly short reads (the base table folds by reads), some long ones for the sixteen-base steps. The
        // first 70000 are first-end reads with an A and a quality below 255 at both ends, so that cycle 1 gets
        // more bases than any packed count holds.
        const int len = r % 50 == 0 ? 1 + (int)next(300) : 1 + (int)next(40);
        std::string seq;
        Reads::Spec s;
        for (int i = 0; i < len; ++i) {
            const bool edge = r < 70000 && (i == 0 || i == len - 1);
            seq += edge ? 'A' : letters[next(sizeof letters - 1)];
            const uint32_t k = next(40);
            s.quals.push_back(k == 0 && !edge ? 255 : k == 1 ? 200 : (uint8_t)next(45));
        }
        s.seq = seq.c_str();
        s.cigar = "";
        s.flag = (uint16_t)(0x4 | (next(2) ? 0x10 : 0) | (r >= 70000 && next(2) ? 0x81 : 0) |
                            (next(20) == 0 ? 0x200 : 0));
        all.push_back(reads.make(s));
    }
    // The plain recount.
    std::map<std::pair<int, int>, std::pair<double, long>> mean;       // (end, cycle) -> quality sum, bases
    std::map<std::pair<int, int>, std::array<long, 6>> letterCounts;   // (end, cycle) -> A C G T other, total
    std::map<int, long> qualities;
    long q20 = 0, q30 = 0, yield = 0;
    size_t longest = 0;
    for (const BAMRead* b : all) {
        const Read* r = b;
        const int end = (r->flag & 0x81) == 0x81;
        longest = std::max(longest, (size_t)r->len);
        for (int i = 0; i < r->len; ++i) {
            const int cycle = (r->flag & 0x10) ? r->len - 1 - i : i;
            const uint8_t q = r->quals[i];
            const char c = b->getBases()[i];
            const int k = BaseDistributionByCycleMetrics::baseClass(c);
            auto& lc = letterCounts[{end, cycle}];
            ++lc[k];
            ++lc[5];
            if (q != 255) {
                q20 += q >= 20;
                q30 += q >= 30;
                yield += q;
            }
            if (r->flag & 0x200) continue;
            auto& m = mean[{end, cycle}];
            if (q != 255) m.first += q, ++m.second;
            if (q != 255 && c != 'N' && c != 'n' && c != '.') ++qualities[q];
        }
    }
    std::vector<std::string> mq, qd, bd;
    char buf[256];
    for (int end = 0; end < 2; ++end)
        for (size_t c = 0; c < longest; ++c) {
            const auto& m = mean[{end, (int)c}];
            snprintf(buf, sizeof buf, "%d\t%lf", (int)(end * longest + c + 1), m.first / (double)m.second);
            mq.push_back(buf);
            const auto& lc = letterCounts[{end, (int)c}];
            const double t = (double)lc[5];
            snprintf(buf, sizeof buf, "%d\t%d\t%lf\t%lf\t%lf\t%lf\t%lf", end + 1, (int)(end * longest + c + 1),
                     100.0 * lc[0] / t, 100.0 * lc[1] / t, 100.0 * lc[2] / t, 100.0 * lc[3] / t, 100.0 * lc[4] / t);
            bd.push_back(buf);
        }
    for (const auto& [q, n] : qualities)
        if (q < 128) qd.push_back(std::to_string(q) + "\t" + std::to_string(n));

    MeanQualityByCycleMetricBuilder mqb({false, true, false});
    QualityDistributionMetricBuilder qdb({false, true, false});
    BaseDistributionByCycleMetricsBuilder bdb(BaseDistributionFlags{});
    QualityYieldMetricsBuilder qyb({false, false});
    std::vector<std::unique_ptr<ReadMetrics>> whole, part;
    for (ReadMetricsFactory* f : std::initializer_list<ReadMetricsFactory*>{&mqb, &qdb, &bdb, &qyb}) {
        whole.emplace_back(f->create());
        part.emplace_back(f->create());
    }
    // Most reads in one metric (past the folds), the rest in another merged into it unfolded.
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t k = 0; k < whole.size(); ++k) (i < kWhole ? whole : part)[k]->handleRead(all[i], reference(), 0);
    for (size_t k = 0; k < whole.size(); ++k) {
        whole[k]->merge(*part[k]);
        whole[k]->finalize();
    }
    EXPECT_EQ(rows(*whole[0]), mq);
    EXPECT_EQ(rows(*whole[1]), qd);
    EXPECT_EQ(rows(*whole[2]), bd);
    const auto& qy = static_cast<const QualityYieldMetrics&>(*whole[3]);
    EXPECT_EQ(qy.q20Bases, q20);
    EXPECT_EQ(qy.q30Bases, q30);
    EXPECT_EQ(qy.q20EquivalentYield, yield / 20);
}

// ---------------------------------------------------------------------------------------------------------------
// Insert sizes

TEST(InsertSize, MedianDeviationWidthsAndTrim) {
    struct Case {
        std::vector<int32_t> sizes;
        double median, mad, mean, sd;
        int64_t width10, width99;
        int32_t min, max;
        size_t histogramRows;
    };
    const Case cases[] = {
        {{100, 200}, 150, 50, 150, std::sqrt(5000.0), 101, 101, 100, 200, 2},
        {{100, 100, 1000}, 100, 0, 100, 0, 1, 1801, 100, 1000, 1},  // 1000 lies beyond the trim width
        {{7}, 7, 0, 7, 0, 1, 1, 7, 7, 1},
    };
    for (const Case& c : cases) {
        std::map<int32_t, int64_t> h;
        for (int32_t s : c.sizes) ++h[s];
        const InsertSizeStats s = InsertSizeMetric::computeStats(h, 10, 0);
        EXPECT_EQ(s.median, c.median);
        EXPECT_EQ(s.medianAbsoluteDeviation, c.mad);
        EXPECT_DOUBLE_EQ(s.mean, c.mean);
        EXPECT_DOUBLE_EQ(s.standardDeviation, c.sd);
        EXPECT_EQ(s.width[0], c.width10);
        EXPECT_EQ(s.width[9], c.width99);
        EXPECT_EQ(s.minInsertSize, c.min);
        EXPECT_EQ(s.maxInsertSize, c.max);
        EXPECT_EQ(s.readPairs, (int64_t)c.sizes.size());
        EXPECT_EQ(h.size(), c.histogramRows);
    }
}

TEST(InsertSize, PairsOrientationsAndThreshold) {
    Reads reads;
    auto pair = [&](ReadMetrics& m, uint16_t flag, int32_t pos, int32_t mpos, int32_t isize) {
        Reads::Spec s;
        s.flag = flag;
        s.pos = pos;
        s.mtid = 0;
        s.mpos = mpos;
        s.isize = isize;
        m.handleRead(reads.make(s), reference(), 0);
    };
    InsertSizeMetricBuilder builder(10, 0.05, 0);
    std::unique_ptr<InsertSizeMetric> m(static_cast<InsertSizeMetric*>(builder.create()));
    pair(*m, 0x1 | 0x80 | 0x10, 300, 100, -210);        // FR
    pair(*m, 0x1 | 0x80 | 0x10 | 0x20, 300, 100, -210);  // TANDEM
    pair(*m, 0x1 | 0x80 | 0x10, 300, 310, 20);           // reverse read, mate at or after its end: RF
    pair(*m, 0x1 | 0x80 | 0x20 | 0x200, 100, 300, 210);  // QC-failed FR pair still counts
    // Left out: first of pair, duplicate, secondary, supplementary, unpaired, mate unmapped, template length 0.
    for (uint16_t f : {0x41 | 0x20, 0x401 | 0x20, 0x101 | 0x20, 0x801 | 0x20, 0x20, 0x9 | 0x20}) pair(*m, f, 100, 300, 210);
    pair(*m, 0x81 | 0x20, 100, 300, 0);
    m->finalize();
    EXPECT_EQ(m->readCount(), 4);
    EXPECT_EQ(m->pairs[FR], 2);
    EXPECT_EQ(m->pairs[TANDEM], 1);
    EXPECT_EQ(m->pairs[RF], 1);
    std::vector<std::string> titles;
    m->getTitles(titles);
    EXPECT_EQ(titles[1], "insert_size\tAll_Reads.fr_count\tAll_Reads.tandem_count\tAll_Reads.rf_count");
    EXPECT_EQ(rows(*m, 1), (std::vector<std::string>{"20\t0\t0\t1", "210\t2\t1\t0"}));
    EXPECT_EQ(rows(*m, 0)[0],
              "210.000000\t0.000000\t210\t210\t210.000000\t0.000000\t2\tFR\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1");

    // min_read_ratio 0.5 with 50 FR and 50 RF pairs: the threshold is 50, nothing is written.
    InsertSizeMetricBuilder half(10, 0.5, 0);
    std::unique_ptr<ReadMetrics> h(half.create());
    for (int i = 0; i < 50; ++i) {
        pair(*h, 0x81 | 0x20, 100, 300, 210);
        pair(*h, 0x81 | 0x10, 300, 310, 20);
    }
    h->finalize();
    EXPECT_TRUE(rows(*h, 0).empty());
    EXPECT_TRUE(rows(*h, 1).empty());
    h->getTitles(titles);
    EXPECT_EQ(titles[1], "insert_size");
}

}  // namespace
