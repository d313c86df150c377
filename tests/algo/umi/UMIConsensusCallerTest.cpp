// The UMI consensus caller: copy, shared-alignment and state paths, base and indel qualities, pairs of mates,
// and the consensus across skipped reference sections.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <tuple>

#include "algo/umi/PaddedAligner.h"
#include "algo/umi/ReadPairRealign.h"
#include "algo/umi/SoftClipProjection.h"
#include "algo/umi/UMIConsensusCaller.h"
#include "algo/umi/UMIErrorModel.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiReadUtil.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"

namespace {

const std::pair<int64_t, int64_t> kOpen(INT64_MIN, INT64_MAX);

struct Group {
    bamtest::HeaderPtr header = bamtest::makeHeader();
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<Read*> reads;
    BAMRead* add(const char* name, uint16_t flag, int pos, const char* cigar, const char* seq, int q = 30,
                 const std::vector<uint8_t>* quals = nullptr) {
        auto b = bamtest::makeRecord(name, flag, flag & 4 ? -1 : 0, flag & 4 ? -1 : pos, cigar, seq, q);
        if (quals) memcpy(bam_get_qual(b.get()), quals->data(), quals->size());
        bam_aux_push(b.get(), "RG", 'Z', 3, "g1");
        owned.emplace_back(new BAMRead(b.get(), header.get(), 0));
        reads.push_back(owned.back().get());
        return owned.back().get();
    }
};

struct Records {
    std::deque<bam1_t*> out;
    ~Records() {
        for (bam1_t* b : out) bam_destroy(b);
    }
    const bam1_t* operator[](size_t i) const { return out[i]; }
};

std::string seqOf(const bam1_t* b) {
    std::string s((size_t)b->core.l_qseq, 0);
    bam_seq_decode(b->core.l_qseq, bam_get_seq(b), &s[0], 0);
    return s;
}
std::vector<int> qualsOf(const bam1_t* b) {
    const uint8_t* q = bam_get_qual(b);
    return std::vector<int>(q, q + b->core.l_qseq);
}
std::string tagOf(const bam1_t* b, const char* tag) {
    const char* s = bam_aux_string(bam_aux_find(b, tag));
    return s ? s : "";
}

// Caller over a one-model base set of rate e (and optionally an indel set).
struct Caller {
    UMIParam param;
    std::unique_ptr<UMI_MODEL::UMIBaseErrorModel> base;
    std::unique_ptr<UMI_MODEL::UMIIndelErrorModel> indel;
    std::unique_ptr<UMIConsensusCaller> caller;
    ConsensusStat stat;
    explicit Caller(double e, bool withIndel = false, int preUmi = 255) {
        param.min_base_qual = 10;
        param.pre_umi_error_rate = preUmi;
        param.prepareRates();
        base.reset(new UMI_MODEL::UMIBaseErrorModel(param.model));
        base->setModelParams(&e, 1);
        // As loaded from a score file: with pair vectors.
        const_cast<UMI_MODEL::SimpleBaseErrorModelWithLookupTable*>(
            dynamic_cast<const UMI_MODEL::SimpleBaseErrorModelWithLookupTable*>(base->getErrorModel(1, 0)))
            ->init(true, e);
        if (withIndel) {
            param.model.indel_err_cutoff = 3;
            indel.reset(new UMI_MODEL::UMIIndelErrorModel(param.model));
            const double rates[4] = {1e-4, 0.1, 2e-4, 0.1};
            indel->setModelParams(rates, 4);
        }
        caller.reset(new UMIConsensusCaller(&param, base.get(), indel.get()));
    }
    ConsensusCounters counts() { return ConsensusCounters::single(stat); }
};

TEST(UMIConsensusCaller, SingleReadIsCopiedThroughTheQualityTable) {
    // Rate 0.01: a single observation of quality q has error e + eps - 4 e eps / 3.
    Caller c(0.01, true);
    Group g;
    const std::vector<uint8_t> raw = {30, 20, 33, 40, 5};
    g.add("r1", 0x1 | 0x40, 100, "5M", "ACNTG", 30, &raw);
    Records r;
    ConsensusLikelihoods like;
    EXPECT_EQ(c.caller->callConsensus("UMI-x", kOpen, g.reads, nullptr, r.out, c.counts(), &like), 1);
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_STREQ(bam_get_qname(r[0]), "UMI-x");
    EXPECT_EQ(r[0]->core.pos, 100);
    EXPECT_EQ(r[0]->core.flag, 0x41);
    EXPECT_EQ(seqOf(r[0]), "ACNTG");
    EXPECT_EQ(qualsOf(r[0]), (std::vector<int>{20, 17, 33, 20, 5})) << "N keeps its raw quality";
    EXPECT_EQ(tagOf(r[0], "RG"), "g1");
    const std::string bi = tagOf(r[0], "BI"), bd = tagOf(r[0], "BD");
    ASSERT_EQ(bi.size(), 5u);
    ASSERT_EQ(bd.size(), 5u);
    EXPECT_EQ(bi, std::string(5, bi[0]));
    EXPECT_EQ(bd, std::string(5, bd[0]));
    EXPECT_EQ(bi[0], 33 + 40) << "insertion prior 1e-4";
    EXPECT_EQ(c.stat.nobs + c.stat.nsub + c.stat.nins + c.stat.ndel, 0) << "copies count nothing";
    ASSERT_EQ(like.base.size(), 20u);
    EXPECT_GT(like.base[0], like.base[1]);
    EXPECT_EQ(like.indel.size(), 5u * 8u);
}

TEST(UMIConsensusCaller, UnmappedGroupCopiesItsRepresentative) {
    Caller c(0.01, true);
    Group g;
    g.add("a", 0x1 | 0x4 | 0x80, 0, "*", "AAAA", 25);
    g.add("b", 0x1 | 0x4 | 0x40, 0, "*", "CCCC", 35);
    Records r;
    c.caller->callConsensus("n", kOpen, g.reads, nullptr, r.out, c.counts(), nullptr);
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_EQ(seqOf(r[0]), "CCCC") << "the first read of the pair's first mates";
    EXPECT_EQ(qualsOf(r[0]), std::vector<int>(4, 35));
    EXPECT_EQ(bam_aux_find(r[0], "BI"), nullptr);
    EXPECT_EQ(bam_aux_find(r[0], "BD"), nullptr);
}

TEST(UMIConsensusCaller, BaseCalls) {
    Caller c(0.01);
    struct Case {
        double l[4];
        int32_t n[4];
        char base;
        int qual;
    } cases[] = {
        {{1, 1, 1, 1}, {0, 0, 0, 0}, 'N', 0},              // nothing observed
        {{0.5, 0.5, 0.5, 0.5}, {1, 1, 0, 0}, 'A', 1},      // ties go to A; error 0.75
        {{0.05, 0.9, 0.05, 0}, {0, 3, 1, 0}, 'C', 10},     // error 0.1
        {{0, 0, 0, 0}, {2, 0, 0, 0}, 'N', 0},              // no likelihood left
        {{1e-40, 0, 1, 0}, {0, 0, 3, 0}, 'G', 93},         // capped
    };
    std::vector<double> like;
    std::vector<int32_t> counts;
    for (const Case& k : cases) {
        like.insert(like.end(), k.l, k.l + 4);
        counts.insert(counts.end(), k.n, k.n + 4);
    }
    std::vector<char> bases;
    std::vector<uint8_t> quals;
    c.caller->callBases(like.data(), counts.data(), 5, 0.5, bases, quals, c.counts());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(bases[(size_t)i], cases[i].base) << i;
        EXPECT_EQ(quals[(size_t)i], cases[i].qual) << i;
    }
    EXPECT_EQ(bases[5], 0);
    // Observations: 11 counted at the observed positions, half of them (5.5 rounds to 6, half to even).
    EXPECT_EQ(c.stat.nobs, 6);
    EXPECT_EQ(c.stat.nsub, 2);
    // Positions that repeat an earlier one's likelihoods, or follow another of the same leading base, are called
    // as on their own.
    const int order[] = {2, 2, 4, 2, 1, 3, 1, 4, 4, 0, 2};
    std::vector<double> mixed;
    std::vector<int32_t> mixedCounts;
    for (int k : order) {
        mixed.insert(mixed.end(), cases[k].l, cases[k].l + 4);
        mixedCounts.insert(mixedCounts.end(), cases[k].n, cases[k].n + 4);
    }
    mixed[4 * 3 + 1] = 0.5;  // leads with C as case 2 does, at a lower quality (error 1 / 6)
    c.caller->callBases(mixed.data(), mixedCounts.data(), 11, 0.5, bases, quals, c.counts());
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(bases[(size_t)i], i == 3 ? 'C' : cases[order[i]].base) << i;
        EXPECT_EQ(quals[(size_t)i], i == 3 ? 8 : cases[order[i]].qual) << i;
    }
    // A finite pre-UMI rate caps and floors the error.
    Caller capped(0.01, false, 30);
    EXPECT_EQ(capped.caller->base_qual_cap, 30);
    const double sure[4] = {1, 0, 0, 0};
    const int32_t one[4] = {1, 0, 0, 0};
    capped.caller->callBases(sure, one, 1, 0, bases, quals, capped.counts());
    EXPECT_EQ(quals[0], 30);
    Caller huge(0.01, false, 200);
    EXPECT_EQ(huge.caller->base_qual_cap, 93);
}

TEST(UMIConsensusCaller, IndelQualities) {
    Caller c(0.01, true);
    const auto* model = c.caller->groupIndelModel(2, 0);
    ASSERT_TRUE(model);
    const int D = model->dim, k = model->L;  // 8 states, no-indel state 3
    ASSERT_EQ(D, 8);
    std::vector<char> bi, bd;
    // Without rows: the priors, once for every position.
    c.caller->callIndelQuals(*model, nullptr, nullptr, 3, bi, bd, c.counts());
    EXPECT_EQ(std::string(bi.data()), std::string(3, (char)(33 + 40)));
    EXPECT_EQ(std::string(bd.data()), std::string(3, (char)(33 + 37)));  // 2e-4
    // Rows: a clear 1-base insertion, a 2-base insertion (extension term), a row without any insertion
    // likelihood (the cap, not the floor), a copy of the row before, and twice the second row again.
    std::vector<double> rows((size_t)6 * D, 0.0);
    std::vector<int32_t> cnt((size_t)6 * D, 0);
    auto row = [&](int i) { return &rows[(size_t)i * D]; };
    row(0)[k] = 0.5, row(0)[k + 1] = 0.5;
    cnt[(size_t)0 * D + k + 1] = 2;
    row(1)[k] = 0.9, row(1)[k + 2] = 0.1, row(1)[k - 1] = 1e-3;
    cnt[(size_t)1 * D + k] = 3;
    cnt[(size_t)1 * D + k - 2] = 1;
    row(2)[k] = 1.0;
    cnt[(size_t)2 * D + k] = 4;
    std::copy(row(2), row(2) + D, row(3));
    cnt[(size_t)3 * D + k] = 4;
    for (int i : {4, 5}) {
        std::copy(row(1), row(1) + D, row(i));
        std::copy(&cnt[(size_t)D], &cnt[(size_t)2 * D], &cnt[(size_t)i * D]);
    }
    c.caller->callIndelQuals(*model, rows.data(), cnt.data(), 6, bi, bd, c.counts());
    EXPECT_EQ(bi[0], 33 + 3);  // -10 log10(0.5) = 3.01
    // 2-base insertion of 0.1 / 1.001: x = log10(0.0999) - log10(0.1) -> 0.004 > 0 gives 0, floored to 1.
    EXPECT_EQ(bi[1], 33 + 1);
    EXPECT_EQ(bd[1], 33 + 30);  // 1e-3 / 1.001
    EXPECT_EQ(bi[2], 33 + 93) << "no insertion likelihood at all: the cap";
    EXPECT_EQ(bi[3], bi[2]);
    EXPECT_EQ(bd[3], bd[2]);
    for (int i : {4, 5}) {
        EXPECT_EQ(bi[(size_t)i], bi[1]) << i;
        EXPECT_EQ(bd[(size_t)i], bd[1]) << i;
    }
    EXPECT_EQ(c.stat.nins, 2);
    EXPECT_EQ(c.stat.ndel, 3) << "each row's deletions, repeated rows too";
    // Marks of the rows that repeat the one before give the same texts and counts; an equal row left unmarked
    // (position 5) is called again, to the same values.
    const std::vector<char> plainBi = bi, plainBd = bd;
    const uint8_t repeats[6] = {0, 0, 0, 1, 0, 0};
    c.caller->callIndelQuals(*model, rows.data(), cnt.data(), 6, bi, bd, c.counts(), repeats);
    EXPECT_EQ(bi, plainBi);
    EXPECT_EQ(bd, plainBd);
    EXPECT_EQ(c.stat.nins, 4);
    EXPECT_EQ(c.stat.ndel, 6);
    // A set insertion phred adds its error probability.
    c.param.ins_error_qual = 20;
    c.param.prepareRates();
    c.caller->callIndelQuals(*model, rows.data(), cnt.data(), 4, bi, bd, c.counts());
    EXPECT_EQ(bi[2], 33 + 20) << "the cap stays from construction, the rate is read per call";
}

TEST(UMIConsensusCaller, PathsByAlignment) {
    Caller c(1e-4);
    {
        // One 5' position and CIGAR: called column by column on the shared alignment.
        Group g;
        g.add("a", 0x41, 200, "6M", "ACGTAC", 30);
        g.add("b", 0x41, 200, "6M", "ACGAAC", 30);
        g.add("c", 0x41, 200, "6M", "ACGTAC", 30);
        Records r;
        c.caller->callConsensus("s", kOpen, g.reads, nullptr, r.out, c.counts(), nullptr);
        ASSERT_EQ(r.out.size(), 1u);
        EXPECT_EQ(seqOf(r[0]), "ACGTAC");
        EXPECT_EQ(getCigarString(r[0]), "6M");
        EXPECT_EQ(c.stat.nsub, 1);
        EXPECT_EQ(c.stat.nobs, 12) << "18 observations x 2/3";
    }
    {
        // Different 5' positions: the state path spans both reads.
        Group g;
        g.add("a", 0x41, 200, "6M", "ACGTAC", 30);
        g.add("b", 0x41, 202, "6M", "GTACGG", 30);
        Records r;
        c.caller->callConsensus("s", kOpen, g.reads, nullptr, r.out, c.counts(), nullptr);
        ASSERT_EQ(r.out.size(), 1u);
        EXPECT_EQ(r[0]->core.pos, 200);
        EXPECT_EQ(seqOf(r[0]), "ACGTACGG");
        EXPECT_EQ(getCigarString(r[0]), "8M");
    }
    {
        // Leading soft clips: the record starts after the clip of the consensus CIGAR.
        Group g;
        g.add("a", 0x41, 300, "5S6M", "TTTTTACGTAC", 30);
        g.add("b", 0x41, 300, "5S4M1I1M", "TTTTTACGTAC", 30);
        g.add("c", 0x41, 300, "5S6M", "TTTTTACGTAC", 30);
        Records r;
        c.caller->callConsensus("s", kOpen, g.reads, nullptr, r.out, c.counts(), nullptr);
        ASSERT_EQ(r.out.size(), 1u);
        EXPECT_EQ(getCigarString(r[0]), "5S6M");
        EXPECT_EQ(r[0]->core.pos, 300);
        EXPECT_EQ(seqOf(r[0]), "TTTTTACGTAC");
    }
}

// Under a trained (branch-tree) model a shared alignment is called column by column: each column's call and
// likelihoods are those of a family holding that column alone, whether its reads differ in a base, only in a
// quality (also in its lowest or highest bit alone), in an N or a low quality, inside the 8-column words or in the
// last few columns.
TEST(UMIConsensusCaller, SharedAlignmentColumnsStandAlone) {
    UMIParam param;
    param.min_base_qual = 10;
    param.prepareRates();
    UMI_MODEL::UMIBaseErrorModelByBigData model(param.model);
    model.innerModel.reset(new UMI_MODEL::PCRAsBranchTreeBaseErrorModel);
    const double mu[2] = {1e-3, 2e-4};
    model.innerModel->setMuFactors(0, mu, 2);
    UMIConsensusCaller caller(&param, &model, nullptr);
    const int L = 28;
    // Columns 0-7 differ in a base (3), 8-15 in a quality alone (9, 12, 14), 16-23 in an N (18) and a low quality (20);
    // of the last four, 25 in a quality and 27 in every base.
    const char* seqs[4] = {"ACGTACGTACGTACGTACGTACGTACGA", "ACGAACGTACGTACGTACGTACGTACGC",
                           "ACGTACGTACGTACGTACNTACGTACGG", "ACGTACGTACGTACGTACGTACGTACGT"};
    std::vector<std::vector<uint8_t>> quals(4, std::vector<uint8_t>((size_t)L, 30));
    quals[2][9] = 20;
    quals[0][20] = 5;  // below the minimum
    quals[1][25] = 25;
    quals[3][12] = 30 + 128;
    quals[1][14] = 31;
    const char* names[4] = {"a", "b", "c", "d"};
    Group whole;
    for (int j = 0; j < 4; ++j) whole.add(names[j], 0x41, 200, "28M", seqs[j], 30, &quals[(size_t)j]);
    Records r;
    ConsensusStat stat;
    ConsensusLikelihoods like;
    ASSERT_EQ(caller.callConsensus("s", kOpen, whole.reads, nullptr, r.out, ConsensusCounters::single(stat), &like),
              1);
    ASSERT_EQ(like.base.size(), (size_t)L * 4);
    const std::string seq = seqOf(r[0]);
    const std::vector<int> q = qualsOf(r[0]);
    int64_t subs = 0;
    for (int i = 0; i < L; ++i) {
        Group column;
        for (int j = 0; j < 4; ++j) {
            const char base[2] = {seqs[j][i], 0};
            const std::vector<uint8_t> one = {quals[(size_t)j][(size_t)i]};
            column.add(names[j], 0x41, 200 + i, "1M", base, 30, &one);
        }
        Records c;
        ConsensusStat s;
        ConsensusLikelihoods l;
        ASSERT_EQ(caller.callConsensus("s", kOpen, column.reads, nullptr, c.out, ConsensusCounters::single(s), &l), 1);
        EXPECT_EQ(seqOf(c[0])[0], seq[(size_t)i]) << i;
        EXPECT_EQ(qualsOf(c[0])[0], q[(size_t)i]) << i;
        EXPECT_EQ(l.base, std::vector<double>(like.base.begin() + 4 * i, like.base.begin() + 4 * i + 4)) << i;
        subs += s.nsub;
    }
    EXPECT_EQ(subs, stat.nsub);
    EXPECT_EQ(stat.nsub, 4);
}

// BI and BD of a consensus record follow the representative's fields, once each, of the record's length; texts
// the representative already carries are replaced where they stand.
TEST(UMIConsensusCaller, RecordFieldsWithBiBd) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> repTags;  // after RG
        std::string order;                                           // the record's tags, in order
    };
    const Case cases[] = {
        {"none carried", {{"XA", "x"}}, "RG XA BI BD"},
        {"BI carried", {{"BI", "@@@@@@"}, {"XA", "x"}}, "RG BI XA BD"},
        {"both carried", {{"BD", "@@@@@@"}, {"XA", "x"}, {"BI", "@@@@@@"}}, "RG BD XA BI"},
    };
    for (const Case& k : cases) {
        for (bool shared : {true, false}) {
            Caller c(1e-4, true);
            Group g;
            auto b = bamtest::makeRecord("a", 0x41, 0, 200, "6M", "ACGTAC", 30);
            bam_aux_push(b.get(), "RG", 'Z', 3, "g1");
            for (const auto& t : k.repTags) bam_aux_push(b.get(), t.first, 'Z', (int)strlen(t.second) + 1, t.second);
            g.owned.emplace_back(new BAMRead(b.get(), g.header.get(), 0));
            g.reads.push_back(g.owned.back().get());
            g.add("b", 0x41, shared ? 200 : 201, shared ? "6M" : "5M", shared ? "ACGTAC" : "CGTAC", 30);
            Records r;
            c.caller->callConsensus("s", kOpen, g.reads, nullptr, r.out, c.counts(), nullptr);
            ASSERT_EQ(r.out.size(), 1u) << k.what;
            std::string order;
            const uint8_t* p = bam_get_aux(r[0]);
            const uint8_t* const end = r[0]->data + r[0]->data_len;
            while (p < end) {
                const long n = bam_aux_field_size(p, end);
                ASSERT_GT(n, 0) << k.what;
                order += (order.empty() ? "" : " ") + std::string((const char*)p, 2);
                p += n;
            }
            EXPECT_EQ(order, k.order) << k.what << shared;
            EXPECT_EQ(r[0]->l_aux, (int)(end - bam_get_aux(r[0]))) << k.what;
            EXPECT_EQ(tagOf(r[0], "BI").size(), 6u) << k.what;
            EXPECT_EQ(tagOf(r[0], "BD").size(), 6u) << k.what;
            EXPECT_EQ(tagOf(r[0], "XA"), "x") << k.what;
        }
    }
}

TEST(UMIConsensusCaller, PairsMergedOrApart) {
    Caller c(1e-4);
    Group g;
    std::vector<std::pair<Read*, Read*>> pairs;
    for (const char* name : {"p1", "p2", "p3"}) {
        BAMRead* a = g.add(name, 0x1 | 0x2 | 0x20 | 0x40, 100, "8M", "ACGTACGT");
        BAMRead* b = g.add(name, 0x1 | 0x2 | 0x10 | 0x80, 104, "8M", "ACGTTTTT");
        pairs.emplace_back(a, b);
    }
    std::vector<ConsensusLikelihoods> like(3);
    {
        Records r;
        EXPECT_EQ(c.caller->consensusPairOverlap("m", kOpen, pairs, 1, r.out, c.counts(), &like), 1);
        EXPECT_EQ(like.size(), 1u);
        EXPECT_EQ(seqOf(r[0]), "ACGTACGTTTTT");
        EXPECT_EQ(r[0]->core.pos, 100);
        EXPECT_EQ(like[0].base.size(), 12u * 4u);
    }
    {
        like.resize(3);
        Records r;
        EXPECT_EQ(c.caller->consensusPairOverlap("m", kOpen, pairs, 0, r.out, c.counts(), &like), 2);
        EXPECT_EQ(like.size(), 2u);
        EXPECT_EQ(seqOf(r[0]), "ACGTACGT");
        EXPECT_EQ(seqOf(r[1]), "ACGTTTTT");
        EXPECT_EQ(r[1]->core.pos, 104);
        EXPECT_EQ(r[1]->core.flag & 0x90, 0x90);
    }
}

// Without a base model every group takes the caller's own model of post_umi_error_rate, whose pair vectors are
// made at its first use: the merged overlap must come out as under a loaded model of that rate.
TEST(UMIConsensusCaller, OwnModelCallsOverlapsAsALoadedOne) {
    Caller loaded(1e-4);
    UMIParam param = loaded.param;
    param.post_umi_error_rate = 40;
    param.prepareRates();
    UMIConsensusCaller own(&param, nullptr, nullptr);
    Group g;
    std::vector<std::pair<Read*, Read*>> pairs;
    const std::vector<uint8_t> q1 = {30, 20, 33, 40, 5, 30, 30, 12}, q2 = {25, 40, 7, 30, 30, 30, 30, 30};
    for (const char* name : {"p1", "p2"}) {
        BAMRead* a = g.add(name, 0x1 | 0x2 | 0x20 | 0x40, 100, "8M", "ACGTACGT", 30, &q1);
        BAMRead* b = g.add(name, 0x1 | 0x2 | 0x10 | 0x80, 104, "8M", "ACTTTTTT", 30, &q2);
        pairs.emplace_back(a, b);
    }
    for (int round = 0; round < 2; ++round) {
        Records want, got;
        std::vector<ConsensusLikelihoods> a(2), b(2);
        ConsensusStat s1, s2;
        ASSERT_EQ(loaded.caller->consensusPairOverlap("m", kOpen, pairs, 1, want.out, ConsensusCounters::single(s1),
                                                      &a),
                  1);
        ASSERT_EQ(own.consensusPairOverlap("m", kOpen, pairs, 1, got.out, ConsensusCounters::single(s2), &b), 1);
        EXPECT_EQ(seqOf(got[0]), seqOf(want[0]));
        const uint8_t* wq = bam_get_qual(want[0]);
        const uint8_t* gq = bam_get_qual(got[0]);
        EXPECT_EQ(std::vector<uint8_t>(gq, gq + got[0]->core.l_qseq), std::vector<uint8_t>(wq, wq + want[0]->core.l_qseq));
    }
}

TEST(UMIConsensusCaller, SectionsAtReferenceSkips) {
    Caller c(1e-4);
    ConsensusStat stat;
    const std::string left(50, 'A'), right(50, 'C');
    {
        Group g;
        g.add("r", 0x0, 100, "50M100N50M", (left + right).c_str());
        Records r;
        ASSERT_TRUE(consensus_with_Nsections(c.caller.get(), "n", kOpen, g.reads, r.out, stat));
        ASSERT_EQ(r.out.size(), 1u);
        EXPECT_EQ(getCigarString(r[0]), "50M100N50M");
        EXPECT_EQ(r[0]->core.pos, 100);
        EXPECT_EQ(seqOf(r[0]), left + right);
        EXPECT_EQ(r[0]->core.l_qseq, 100);
    }
    {
        // A read without a skip joins the section it lies in; a read inside the skip reaches none.
        Group g;
        g.add("r1", 0x0, 100, "50M100N50M", (left + right).c_str());
        g.add("r2", 0x0, 260, "40M", std::string(40, 'C').c_str());
        g.add("r3", 0x0, 170, "20M", std::string(20, 'G').c_str());
        Records r;
        ASSERT_TRUE(consensus_with_Nsections(c.caller.get(), "n", kOpen, g.reads, r.out, stat));
        EXPECT_EQ(getCigarString(r[0]), "50M100N50M");
        EXPECT_EQ(seqOf(r[0]).find('G'), std::string::npos);
    }
    {
        Group g;
        g.add("r", 0x0, 100, "100M", std::string(100, 'A').c_str());
        Records r;
        EXPECT_FALSE(consensus_with_Nsections(c.caller.get(), "n", kOpen, g.reads, r.out, stat));
        EXPECT_TRUE(r.out.empty());
    }
    {
        // Skips that do not line up leave the group to the regular consensus.
        Group g;
        g.add("r1", 0x0, 100, "50M100N50M", (left + right).c_str());
        g.add("r2", 0x0, 100, "60M80N50M", (left + std::string(10, 'A') + right).c_str());
        Records r;
        EXPECT_FALSE(consensus_with_Nsections(c.caller.get(), "n", kOpen, g.reads, r.out, stat));
        EXPECT_TRUE(r.out.empty());
    }
    {
        // Mates interleaved: a mate without a block in a section still gets a placeholder there.
        Group g;
        g.add("m", 0x1 | 0x40, 100, "50M100N20M", (left + std::string(20, 'C')).c_str());
        g.add("m", 0x1 | 0x90, 260, "40M", std::string(40, 'C').c_str());
        Records r;
        ASSERT_TRUE(consensus_with_Nsections(c.caller.get(), "n", kOpen, g.reads, r.out, stat));
        EXPECT_EQ(getCigarString(r[0]), "50M100N50M");
        EXPECT_EQ(r[0]->core.flag & 0x40, 0x40);
    }
}

TEST(UMIConsensusCaller, MatesAgreeOnIndels) {
    struct Case {
        const char *cigarF, *cigarR;
        int posR;
        bool agree;
    } cases[] = {
        {"10M", "10M", 200, true},                // no overlap
        {"5M3D5M", "3M3D7M", 102, true},          // same deletion at 105
        {"5M3D5M", "11M", 102, false},            // deletion in one mate only
        {"5M2I5M", "3M3I5M", 102, false},         // 2 against 3 inserted bases
        {"5M2I5M", "3M2I5M", 102, true},
        {"5M2I5M", "2S8M", 105, false},           // insertion at the overlap start: R starts there clipped
        {"5M2I5M", "10M", 105, true},             // ... without R's clip it does not count
    };
    for (const Case& k : cases) {
        Group g;
        auto seqLen = [](const char* cigar) {
            auto ops = bamtest::parseCigar(cigar);
            return std::string(cigar_qlen(ops.data(), (int)ops.size()), 'A');
        };
        BAMRead* f = g.add("p", 0x1 | 0x40, 100, k.cigarF, seqLen(k.cigarF).c_str());
        BAMRead* r = g.add("p", 0x1 | 0x90, k.posR, k.cigarR, seqLen(k.cigarR).c_str());
        EXPECT_EQ(matesAgreeOnIndels(f, r), k.agree) << k.cigarF << " " << k.cigarR;
        EXPECT_EQ(matesAgreeOnIndels(r, f), k.agree) << "either order";
    }
}

TEST(UMIConsensusCaller, RealignToReference) {
    UmiContext u(nullptr);
    // Reference: 60 bases, then 3 bases the read lacks, then 40 more.
    std::string ref;
    uint32_t x = 12345;
    for (int i = 0; i < 103; ++i) {
        x = x * 1103515245u + 12345u;
        ref += "ACGT"[(x >> 16) & 3];
    }
    u.refStart = 1000;
    u.refEnd = 1000 + (uint32_t)ref.size();
    u.refBases.assign(ref.begin(), ref.end());
    const std::string read = ref.substr(0, 60) + ref.substr(63);
    auto b = bamtest::makeRecord("c", 0, 0, 1000, "100M", read.c_str());
    u.realignToReference(b.get(), 990, 1110);
    EXPECT_EQ(b->core.pos, 1000);
    const std::string cigar = getCigarString(b.get());
    ASSERT_EQ(cigar.size(), 8u) << cigar;
    EXPECT_EQ(cigar.substr(2, 2), "M3") << cigar;
    EXPECT_EQ(std::stoi(cigar) + std::stoi(cigar.substr(5)), 100) << cigar;
    EXPECT_EQ(b->end, 1103u);
    EXPECT_EQ(seqOf(b.get()), read) << "the bases stay";
}

TEST(UMIConsensusCaller, SoftClipProjection) {
    int lead, trail, li = -1, ti = -1;
    auto ops = bamtest::parseCigar("5H10S80M3S2H");
    EXPECT_TRUE(getSoftClipLens(ops.data(), (int)ops.size(), lead, trail, &li, &ti));
    EXPECT_EQ(std::make_tuple(lead, trail, li, ti), std::make_tuple(10, 3, 1, 3));
    EXPECT_FALSE(getSoftClipLens(nullptr, 0, lead, trail, nullptr, nullptr));
    EXPECT_EQ(alignedLength(ops.data(), (int)ops.size()), 80);

    // The molecule lacks reference bases 190-191. Read 2 shows the deletion; read 1 runs over it as mismatches
    // up to its end: the deletion is carried into read 1.
    std::string ref;
    for (int i = 0; i < 400; ++i) ref += "ACGT"[(i * 7 + i / 3 + i / 11) % 4];
    const std::string molecule = ref.substr(100, 90) + ref.substr(192, 100);
    Group g;
    BAMRead* r1 = g.add("p", 0x1 | 0x20 | 0x40, 100, "100M", molecule.substr(0, 100).c_str());
    BAMRead* r2 = g.add("p", 0x1 | 0x10 | 0x80, 150, "40M2D60M", molecule.substr(50, 100).c_str());
    std::vector<std::pair<BAMRead*, BAMRead*>> pairs = {{r2, r1}};
    std::vector<Read*> created;
    UMIParam param;
    std::pair<int64_t, int64_t> key(100, 252);
    EXPECT_EQ(projectSoftClips(param, key, pairs, created), 1);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(pairs[0].second, r2) << "the forward mate first";
    EXPECT_EQ(pairs[0].first->cigarString(), "90M2D10M");
    EXPECT_EQ(pairs[0].first->pos, 100u);
    EXPECT_EQ(key, (std::pair<int64_t, int64_t>(100, 252))) << "no family-wide event";
    for (Read* r : created) delete r;
    created.clear();

    // A mate that already holds another indel at the place blocks the projection.
    Group h;
    BAMRead* s1 = h.add("q", 0x1 | 0x20 | 0x40, 100, "90M1I9M", molecule.substr(0, 100).c_str());
    BAMRead* s2 = h.add("q", 0x1 | 0x10 | 0x80, 150, "40M2D60M", molecule.substr(50, 100).c_str());
    pairs = {{s1, s2}};
    EXPECT_EQ(projectSoftClips(param, key, pairs, created), 0);
    EXPECT_TRUE(created.empty());
}

// Duplex families: strands split by the UMI tag's last digit, members of digit 2 placed by their read flag,
// names and group-size texts, and the duplex histogram keys.
TEST(UMIConsensusCaller, DuplexFamilies) {
    UmiContext u(nullptr);
    u.param.umi_tag = "RX";
    const double e = 1e-4;
    u.baseModel = new UMI_MODEL::UMIBaseErrorModel(u.param.model);
    u.baseModel->setModelParams(&e, 1);
    u.duplexBaseModel = new UMI_MODEL::UMIBaseErrorModel(u.param.model);
    u.duplexBaseModel->setModelParams(&e, 1);
    u.initConsensusCallers();
    ASSERT_TRUE(u.consensusCaller && u.duplexCaller);
    EXPECT_EQ(u.param.duplex, 1);
    EXPECT_EQ(u.param.pre_umi_error_rate, 40) << "the duplex model's rate";

    Group g;
    auto pair = [&](const char* name, const char* rx, bool firstIsRead1) {
        const uint16_t f1 = firstIsRead1 ? 0x41 : 0x81, f2 = firstIsRead1 ? 0x91 : 0x51;
        BAMRead* a = g.add(name, f1, 100, "10M", "ACGTACGTAC");
        BAMRead* b = g.add(name, f2, 300, "10M", "TTGCATTGCA");
        for (BAMRead* r : {a, b}) {
            bam_aux_push(&r->bam, "RX", 'Z', (int)strlen(rx) + 1, rx);
            r->init(&r->bam);
        }
        return std::make_pair(a, b);
    };
    struct Case {
        std::vector<std::pair<const char*, bool>> members;  // RX, first read is read 1
        const char* suffix;
        const char* sizes;
        int result;
        std::map<int32_t, int64_t> hist;
    } cases[] = {
        {{{"AC-0", true}, {"AC-0", true}, {"AC-0", true}, {"AC-1", false}, {"AC-1", false}}, "", "3,2", 2, {{2, 1}}},
        {{{"AC-0", true}, {"AC-0", true}}, "-D0", "2,0", 0, {{0, 1}}},
        {{{"AC-1", true}}, "-D1", "0,1", 1, {{1, 1}}},
        {{{"AC-0", true}, {"AC-2", true}}, "-D2-D0", "2,0", 0, {{3, 1}, {31, 1}}},
        {{{"AC-0", true}, {"AC-2", false}}, "-D2", "1,1", 2, {{3, 1}, {32, 1}}},
    };
    int k = 0;
    for (const Case& c : cases) {
        PairedReadCluster family;
        family.spanStart = 100;
        family.spanEnd = 310;
        for (const auto& [rx, first] : c.members)
            family.pairs.push_back(pair(("p" + std::to_string(k++)).c_str(), rx, first));
        ConsensusStat stat;
        Records r;
        EXPECT_EQ(u.duplexConsensusPair(family, "n", r.out, stat, 0), c.result) << c.sizes;
        ASSERT_EQ(r.out.size(), 2u) << "one record per mate: they do not overlap";
        for (const bam1_t* b : r.out) {
            EXPECT_EQ(std::string(bam_get_qname(b)), std::string("n") + c.suffix);
            EXPECT_EQ(tagOf(b, "XZ"), c.sizes);
        }
        EXPECT_EQ(seqOf(r[0]), "ACGTACGTAC");
        EXPECT_EQ(stat.duplexHist, c.hist) << c.sizes;
        EXPECT_EQ(stat.duplexNobs > 0, c.result == 2) << "duplex counters only for duplex records";
    }
}

TEST(UMIConsensusCaller, PaddedAlignmentAndScores) {
    int32_t table[36];
    makeSubstitutionMatrix(2, -8, 2, table);
    EXPECT_EQ(table[0 * 6 + 0], 2);
    EXPECT_EQ(table[0 * 6 + 1], -8);
    EXPECT_EQ(table[4 * 6 + 4], 10000) << "Z against Z";
    EXPECT_EQ(table[4 * 6 + 5], -10000);
    EXPECT_EQ(table[5 * 6 + 0], 0) << "N against a base";
    EXPECT_EQ(table[5 * 6 + 5], 2);

    SMITHWATERMAN::Parameters p(0, 0, -12, -2);
    p.w_matrix = table;
    p.setAlphabet("ACGTZ");
    std::string ref;
    uint32_t x = 777;
    for (int i = 0; i < 40; ++i) {
        x = x * 1103515245u + 12345u;
        ref += "ACGT"[(x >> 16) & 3];
    }
    PaddedAligner local(SMITHWATERMAN::LOCAL, &p);
    EXPECT_EQ(local.align(ref.data(), 0, ref.data(), 5, 1, PaddedAligner::kRight), -1);
    EXPECT_EQ(local.align(ref.data(), 5, ref.data(), 0, 1, PaddedAligner::kRight), -1);
    // A Z sentinel (pad above 999) at the right end anchors the alignment there.
    const std::string query = ref.substr(15, 25);
    ASSERT_EQ(local.align(ref.data(), 40, query.data(), 25, 10000, PaddedAligner::kRight), 0);
    EXPECT_EQ(local.offset, 15);
    EXPECT_EQ(local.cigar, std::vector<uint32_t>{25u << 4 | BAM_CMATCH});
    EXPECT_EQ(local.refLength, 25);
    // N pads on the left: the pad's match block is stripped.
    ASSERT_EQ(local.align(ref.data(), 25, ref.data(), 25, 10, PaddedAligner::kLeft), 0);
    EXPECT_EQ(local.cigar, std::vector<uint32_t>{25u << 4 | BAM_CMATCH});

    AlignmentScorer scorer;  // 1, -2, -6, -1
    AlignmentScore score;
    const std::string q = ref.substr(0, 4) + (ref[4] == 'A' ? "C" : "A") + ref.substr(5, 1) + ref.substr(8, 4);
    EXPECT_EQ(scoreAlignment(scorer, ref.data(), q.data(), 0, bamtest::parseCigar("6M2D4M"), score), 3 - 7 + 4);
    EXPECT_EQ(score.matches, 9);
    EXPECT_EQ(score.mismatches, 1);
    const std::string clipped = "NN" + ref.substr(3, 4) + "N";
    EXPECT_EQ(scoreAlignment(scorer, ref.data(), clipped.data(), 3, bamtest::parseCigar("2S4M1S"), score), 4);
    EXPECT_EQ(score.leadingClip, 2);
    EXPECT_EQ(score.trailingClip, 1);
}

// Mates that place one deletion in a homopolymer apart (left- and right-aligned) are realigned against the
// common reference of the pair: both then read as plain matches on the representative's coordinates.
TEST(UMIConsensusCaller, ReadPairRealignment) {
    std::string ref;
    uint32_t x = 4242;
    for (int i = 0; i < 300; ++i) {
        x = x * 1103515245u + 12345u;
        ref += "CGT"[(x >> 16) % 3];
    }
    ref.replace(150, 6, "AAAAAA");
    const std::string molecule = ref.substr(100, 50) + ref.substr(151, 120);
    Group g;
    BAMRead* a = g.add("p", 0x1 | 0x20 | 0x40, 100, "50M1D50M", molecule.substr(0, 100).c_str());
    BAMRead* b = g.add("p", 0x1 | 0x10 | 0x80, 120, "35M1D65M", molecule.substr(20, 100).c_str());
    EXPECT_FALSE(matesAgreeOnIndels(a, b));
    std::vector<std::pair<BAMRead*, BAMRead*>> pairs = {{a, b}};
    std::vector<Read*> created;
    UMIParam param;
    param.debug = 3;  // the debug pictures run too
    bam_aux_push(&a->bam, "XR", 'Z', 5, "ACGT");
    a->init(&a->bam);
    std::pair<int64_t, int64_t> key(100, 221);
    testing::internal::CaptureStderr();
    EXPECT_EQ(realignReadPairs(param, key, pairs, created), 1);
    const std::string dump = testing::internal::GetCapturedStderr();
    // The detailed lines: segments, joining passes (each line completed by its result), the realigned pairs.
    for (const char* line : {"XR ACGT raw data\n", "\nr: ", "\nq: ", "\nr2: ", "\nq2: ", "\nswa[0] p: common_ref ",
                             "\nswa[1] p: common_ref ", " comm_rlen 120 ", "XR ACGT realigned data rlen 120 100 220\n",
                             "new read_pairs: p\t100\t100M\t120\t100M\n"})
        EXPECT_NE(dump.find(line), std::string::npos) << line << " in\n" << dump;
    for (size_t at = dump.find("swa["); at != std::string::npos; at = dump.find("swa[", at + 1))
        EXPECT_NE(dump.find(" pair_score ", at), std::string::npos) << "a pass line without its result";
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(created.size(), 2u);
    EXPECT_EQ(pairs[0].first->cigarString(), "100M");
    EXPECT_EQ(pairs[0].second->cigarString(), "100M");
    EXPECT_EQ(pairs[0].first->pos, 100u);
    EXPECT_EQ(pairs[0].second->pos, 120u);
    EXPECT_EQ(key, (std::pair<int64_t, int64_t>(100, 220)));
    for (Read* r : created) delete r;

    // Pairs without any indel or inward clip are left alone.
    Group h;
    BAMRead* c = h.add("q", 0x1 | 0x20 | 0x40, 100, "100M", ref.substr(100, 100).c_str());
    BAMRead* d = h.add("q", 0x1 | 0x10 | 0x80, 150, "100M", ref.substr(150, 100).c_str());
    pairs = {{c, d}};
    created.clear();
    param.debug = 0;
    EXPECT_EQ(realignReadPairs(param, key, pairs, created), 1);
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(pairs[0].first, c);
}

}  // namespace

// The tabled phred values of consensus bases are those of the logarithm: at and next to every rounding edge,
// across the range, outside it, and under several caps.
TEST(ConsensusPhred, TableGivesTheLogarithmsValues) {
    std::vector<double> errors = {0.0, -1e-3, 1.0, 1.5, 0x1p-40, std::nextafter(0x1p-40, 0.0), 1e-30,
                                  std::nan(""), INFINITY};
    for (int k = 0; k <= 140; ++k) {
        double e = std::pow(10.0, -(k - 0.5) / 10.0);
        for (int step = 0; step < 4; ++step) e = std::nextafter(e, 0.0);
        for (int step = 0; step < 9; ++step, e = std::nextafter(e, 1.0)) errors.push_back(e);
        const double edge = std::pow(10.0, -(k - 0.5) / 10.0);
        for (double r : {1e-7, 1e-6, 2e-6, 1e-5, 1e-3}) {
            errors.push_back(edge * (1 + r));
            errors.push_back(edge * (1 - r));
        }
    }
    for (int i = 0; i < 200000; ++i) errors.push_back(std::pow(10.0, -14.0 * i / 200000.0));
    for (int b = -41; b <= 1; ++b) errors.push_back(std::ldexp(1.0, b));
    for (int cap : {0, 1, 40, 60, 93}) {
        int wrong = 0;
        for (double e : errors)
            if (consensusPhredTabled(e, cap) != consensusPhred(e, cap) && ++wrong < 5)
                ADD_FAILURE() << "error " << e << " cap " << cap;
        EXPECT_EQ(wrong, 0) << cap;
    }
}

