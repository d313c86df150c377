// The annotator registry and selection rule, the genotype columns of the annotation context, and the
// annotators on hand-made sites.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/annotator/ExactTests.h"

#include "algo/algo.h"
#include "algo/annotator/Annotators.h"
#include "algo/annotator/RawData.h"
#include "readdata/variant/VCFHeader.h"
#include "algo/annotator/AnnotatorTestSupport.h"

using namespace annotest;

namespace {

// Stands in as an algo for builder selection, where just its type matters; its merge does nothing
// and its engine is null.
class AlgoA : public Algo {
public:
    AlgoA() : Algo(AlgoContext::help(), "A") {}
    void merge(const Shard&, Result*) override {}
    Engine* createEngine(const AlgoContext&) override { return nullptr; }
};
// Derives from AlgoA, so a B is also an A but not the reverse; this lets the tests show that a
// builder for B is not offered to a plain A.
class AlgoB : public AlgoA {};
AlgoB* asB(AlgoA* a) { return static_cast<AlgoB*>(a); }

// The null row ends the table. DP is also a key of a generic builder, which creates the clash the
// selection rule must settle, while ODD belongs to this builder alone.
const AnnotatorKey kSpecialKeys[] = {{1, "DP", "1", "Integer", "\"special\""}, {7, "ODD", "1", "Integer", "\"x\""},
                                     {0, nullptr, nullptr, nullptr, nullptr}};
class SpecialAnnotator : public Annotator {
public:
    void annotate(VariantContext&, AnnotationContext&) const override {}
};
// Constructing this object at namespace scope is what makes it selectable: no test registers it by
// hand. It stays present for the whole test program, and the other tests get the generic builders
// because they pass a null algo.
AlgoSpecificAnnotatorBuilder<SpecialAnnotator, AlgoB> specialBuilder(kSpecialKeys);

TEST(AnnotatorRegistry, AlgoSpecificBuilderWinsOnlyForItsAlgo) {
    AlgoA a;
    AlgoB b;
    AnnotatorBuilder* generic = selectAnnotatorBuilder(true, "DP", &a);
    ASSERT_NE(generic, nullptr);
    // The generic builder is found for A although the special one also offers DP.
    EXPECT_NE(generic, &specialBuilder);
    EXPECT_EQ(selectAnnotatorBuilder(true, "DP", &b), &specialBuilder);
    EXPECT_EQ(selectAnnotatorBuilder(true, "DP", nullptr), generic);
    // A kind other than 1 registers as FORMAT; invisible to algos other than B.
    EXPECT_EQ(selectAnnotatorBuilder(false, "ODD", &b), &specialBuilder);
    EXPECT_EQ(selectAnnotatorBuilder(false, "ODD", &a), nullptr);
    EXPECT_EQ(selectAnnotatorBuilder(true, "NOPE", &a), nullptr);
    (void)asB;
}

TEST(AnnotatorRegistry, HeaderLinesOnlyForSelectedKeys) {
    AnnotatorBuilder* b = selectAnnotatorBuilder(true, "AC", nullptr);
    std::unique_ptr<Annotator> a(b->create(false));
    // The selection must be in place before addHeaderLines, which reads it. AC and AN come from
    // the same builder, but just AC is chosen.
    a->infoKeys = {"AC"};
    VCFHeader h;
    h.addInfo("AN", "1", "Integer", "\"old\"");
    h.addInfo("XX", "1", "Integer", "\"other\"");
    a->addHeaderLines(h);
    const char *num, *type, *desc;
    EXPECT_TRUE(h.getInfoDef("AC", &num, &type, &desc));
    // The old AN line is removed because this annotator owns the key and it was not selected; XX
    // belongs to nobody here and is left alone.
    EXPECT_FALSE(h.getInfoDef("AN", &num, &type, &desc));
    EXPECT_TRUE(h.getInfoDef("XX", &num, &type, &desc));
    VariantContext rec;
    // Repeated calls append values to a key instead of replacing them, giving "1,2". A key outside
    // infoKeys is ignored without an error.
    a->setInfo(rec, "AC", "%d", 1);
    a->setInfo(rec, "AC", "%d", 2);
    a->setInfo(rec, "AN", "%d", 3);
    EXPECT_EQ(info(rec, "AC"), "1,2");
    EXPECT_EQ(info(rec, "AN"), "<absent>");
    // Raw-data choices of the builders.
    std::unique_ptr<Annotator::RawData> raw(selectAnnotatorBuilder(true, "AS_SB_TABLE", nullptr)->newRawData("AS_SB_TABLE"));
    EXPECT_NE(dynamic_cast<ASSumRawData<int>*>(raw.get()), nullptr);
    // A null result means the key has no raw data to combine. newRawData hands over ownership,
    // hence the unique_ptr.
    raw.reset(selectAnnotatorBuilder(true, "QD", nullptr)->newRawData("QD"));
    EXPECT_EQ(raw, nullptr);
    raw.reset(selectAnnotatorBuilder(false, "PGT", nullptr)->newRawData("PGT"));
    EXPECT_NE(dynamic_cast<MedianRawData*>(raw.get()), nullptr);
}

// Builds an annotator ready for use. The key picks the builder and nothing more: a field is
// requested by listing it in infoKeys or formatKeys.
std::unique_ptr<Annotator> make(const char* key, bool info, bool gvcf, Annotator::KeySet infoKeys,
                                Annotator::KeySet formatKeys = {}) {
    std::unique_ptr<Annotator> a(selectAnnotatorBuilder(info, key, nullptr)->create(gvcf));
    a->infoKeys = infoKeys;
    a->formatKeys = formatKeys;
    VCFHeader h;
    // The header is thrown away; the call is made because it also rewrites the key sets, for
    // example swapping FS for AS_SB_TABLE when gvcf is set.
    a->addHeaderLines(h);
    return a;
}

TEST(WriteGenotypes, NoCallDroppedAltsHaploidAndPLLimit) {
    {
        Site s("A", {"C"});
        // Three equal likelihoods favour no genotype, so the sample becomes a no-call: no PL or
        // GQ, an empty genotype in the context, and no GQ to average.
        s.setGL(0, 2, {0, 0, 0});
        VariantContext rec;
        s.ctx.writeSite(rec);
        s.ctx.writeGenotypes(rec);
        EXPECT_EQ(fmt(rec, "S0", "GT"), "./.");
        EXPECT_EQ(fmt(rec, "S0", "PL"), "<absent>");
        EXPECT_EQ(fmt(rec, "S0", "GQ"), "<absent>");
        EXPECT_TRUE(s.ctx.genotypes[0].empty());
        EXPECT_TRUE(std::isnan(s.ctx.gqMean));
    }
    {
        // REF A, ALTs C, (dropped), T: genotypes with the dropped allele are skipped, T is written as 2.
        Site s("A", {"C", "G", "T"});
        s.drop(1);
        // order: 00 01 11 02 12 22 03 13 23 33
        s.setGL(0, 2, {-5, -6, -7, -8, -8, -8, 0, -4, -9, -3});
        VariantContext rec;
        s.ctx.writeSite(rec);
        s.ctx.writeGenotypes(rec);
        // The dropped G disappears from the ALT column, and the zero-based position 100 is printed
        // as 101.
        EXPECT_EQ(text(rec, {}).substr(0, 17), "chr1\t101\t.\tA\tC,T\t");
        EXPECT_EQ(fmt(rec, "S0", "GT"), "0/2");
        // The kept entries are 00, 01, 11, 03, 13 and 33, with -5, -6, -7, 0, -4 and -3. Times -10
        // against the best, they give 50,60,70,0,40,30, and the smallest value above the best, 30,
        // is the GQ.
        EXPECT_EQ(fmt(rec, "S0", "PL"), "50,60,70,0,40,30");
        EXPECT_EQ(fmt(rec, "S0", "GQ"), "30");
    }
    {
        Site s("A", {"C"});
        // Ploidy 1 has one likelihood per allele. The gap of 2.9 between them becomes PL 29 and
        // also GQ 29.
        s.setGL(0, 1, {-0.1, -3.0});
        VariantContext rec;
        s.ctx.writeGenotypes(rec);
        EXPECT_EQ(fmt(rec, "S0", "GT"), "0");
        EXPECT_EQ(fmt(rec, "S0", "PL"), "0,29");
        EXPECT_EQ(fmt(rec, "S0", "GQ"), "29");
        EXPECT_EQ(s.ctx.gqMean, 29);
        // A single called sample has a mean but no standard deviation.
        EXPECT_TRUE(std::isnan(s.ctx.gqStdDev));
    }
    // The PL size limit lies between these two counts: 13 alleles give 13 * 14 / 2 = 91 diploid
    // genotypes and PL is written, 14 give 105 and it is left out.
    for (int alleles : {13, 14}) {
        std::vector<std::string> alts;
        // Each ALT is C followed by a different number of A, so no two are equal.
        for (int i = 1; i < alleles; ++i) alts.push_back(std::string(1, 'C') + std::string((size_t)i, 'A'));
        Site s("C", alts);
        int ng = alleles * (alleles + 1) / 2;
        std::vector<double> l((size_t)ng, -5);
        // Entry 1 is genotype 0/1; a clear best keeps the sample from being a no-call, which would
        // lose its PL for another reason.
        l[1] = 0;
        s.setGL(0, 2, l);
        VariantContext rec;
        s.ctx.writeGenotypes(rec);
        EXPECT_EQ(fmt(rec, "S0", "PL") != "<absent>", alleles == 13) << alleles;
        // With a pileup set, PL is written for both counts. The list is empty, so it is the
        // presence of the pointer that matters, not the reads.
        std::list<Read*> none;
        s.ctx.pileup = &none;
        VariantContext rec2;
        s.ctx.writeGenotypes(rec2);
        EXPECT_NE(fmt(rec2, "S0", "PL"), "<absent>");
    }
}

TEST(WriteGenotypes, AlleleDepthsFromReadLikelihoods) {
    ReadStore store;
    Site s("A", {"C"});
    s.setGL(0, 2, {-5, 0, -5});
    for (int i = 0; i < 3; ++i) store.add(90, std::string(20, 'A'));
    // One row per read and one column per allele, in the order of the clips: four reads by two
    // alleles. Every read has the same bases, so the depths can come from these rows alone.
    std::vector<double> rows = {0, -1, -1, 0, 0, -0.2, -0.5, 0};  // REF, ALT, too close, ALT
    store.add(90, std::string(20, 'A'));
    s.ctx.reads = &store.clips;
    s.ctx.readLikelihoods = rows.data();
    VariantContext rec;
    s.ctx.writeGenotypes(rec);
    // The third read, with a margin of 0.2, counts for neither allele, and DP is the sum of the
    // counted reads, not the four present.
    EXPECT_EQ(fmt(rec, "S0", "AD"), "1,2");
    EXPECT_EQ(fmt(rec, "S0", "DP"), "3");
}

TEST(AlleleCountAnnotator, CountsAndFrequencies) {
    Site s("A", {"C"}, 3);
    s.setGL(0, 2, {-5, 0, -5});
    s.setGL(1, 2, {-5, -5, 0});
    s.setGL(2, 2, {0, 0, 0});  // no-call
    s.counts.mleCounts = {5};
    VariantContext rec;
    // Runs before the annotators because it fills the calls and GQ statistics in the context that
    // they work from.
    s.ctx.writeGenotypes(rec);
    auto a = make("AN", true, false, {"AN", "AC", "AF", "MLEAC", "MLEAF"});
    a->annotate(rec, s.ctx);
    // The calls 0/1 and 1/1 give four called alleles, three of them ALT, so AF is 3/4; the no-call
    // adds nothing to AN.
    EXPECT_EQ(info(rec, "AN"), "4");
    EXPECT_EQ(info(rec, "AC"), "3");
    EXPECT_EQ(info(rec, "AF"), "0.75");
    EXPECT_EQ(info(rec, "MLEAC"), "5");
    // 5 / 4 would be 1.25, so the frequency is capped at 1 while MLEAC keeps the 5.
    EXPECT_EQ(info(rec, "MLEAF"), "1");
    auto g = make("NCC", true, false, {"NCC", "GQ_MEAN", "GQ_STDDEV"});
    g->annotate(rec, s.ctx);
    EXPECT_EQ(info(rec, "NCC"), "1");
    // The mean is over the two called samples, both with GQ 50; counting the no-call as 0 would
    // lower it.
    EXPECT_EQ(info(rec, "GQ_MEAN"), "50.00");
}

TEST(InbreedingAnnotator, TenSamplesGiveBothNineOnlyExcessHet) {
    // The two sizes sit on either side of the minimum sample count for InbreedingCoeff; ExcessHet
    // is written for both.
    for (int n : {9, 10}) {
        Site s("A", {"C"}, n);
        // Every third sample is heterozygous and the rest are homozygous REF, so both kinds occur
        // at either size.
        for (int i = 0; i < n; ++i) s.setGL(i, 2, i % 3 == 0 ? std::vector<double>{-5, 0, -5} : std::vector<double>{0, -5, -9});
        VariantContext rec;
        s.ctx.writeGenotypes(rec);
        auto a = make("ExcessHet", true, false, {"InbreedingCoeff", "ExcessHet"});
        a->annotate(rec, s.ctx);
        EXPECT_NE(info(rec, "ExcessHet"), "<absent>");
        EXPECT_EQ(info(rec, "InbreedingCoeff") != "<absent>", n == 10);
    }
}

TEST(SequenceAnnotators, GCContent) {
    Site s("A", {"C"});
    // Four of the eight known bases are G or C, counting lower case too. N is left out of the
    // total; with it the result would be 40.00.
    s.setWindow(95, "ACGTNNacgt");
    auto a = make("GC", true, false, {"GC"});
    VariantContext rec;
    a->annotate(rec, s.ctx);
    EXPECT_EQ(info(rec, "GC"), "50.00");
}

TEST(SequenceAnnotators, TandemRepeats) {
    // Copies are counted from pos + 1. Inserting AG before AGAGAG goes from 3 to 4, deleting it
    // from AGAG goes from 2 to 1, and inserting AA beside a single A uses the shortest unit, A,
    // for 1 to 3. A substitution among the ALTs, or an insertion with no copy in the reference,
    // yields no repeat fields.
    struct Case {
        const char* ref;
        std::vector<std::string> alts;
        const char* after;  // reference from pos + 1
        const char* ru;
        const char* rpa;
    } cases[] = {
        {"C", {"CAG"}, "AGAGAGT", "AG", "3,4"},
        {"CAG", {"C"}, "AGAGT", "AG", "2,1"},
        {"CA", {"CAAA"}, "ATT", "A", "1,3"},
        {"C", {"G", "CAG"}, "AGAGAGT", "<absent>", "<absent>"},
        {"C", {"CAT"}, "GG", "<absent>", "<absent>"},
    };
    for (const Case& c : cases) {
        Site s(c.ref, c.alts);
        // The window starts at the site itself, so its first base is the anchor base that REF and
        // ALT share in an indel.
        s.setWindow(100, std::string(c.ref, 1) + c.after);
        auto a = make("RU", true, false, {"RU", "RPA", "STR"});
        VariantContext rec;
        a->annotate(rec, s.ctx);
        EXPECT_EQ(info(rec, "RU"), c.ru) << c.ref;
        EXPECT_EQ(info(rec, "RPA"), c.rpa) << c.ref;
        EXPECT_EQ(rec.info.count("STR") != 0, std::string(c.ru) != "<absent>");
    }
}

TEST(SequenceAnnotators, EntropyOverHaplotypes) {
    ReadStore store;
    Site s("A", {"C"});
    std::vector<int> haps;
    for (int i = 0; i < 10; ++i) {
        store.add(90, std::string(20, 'A'));
        // The haplotypes alternate, giving five reads each to 0 and 1.
        haps.push_back(i % 2);
    }
    // Ten reads by two alleles, all zero, so no read favours an allele and the haplotype list is
    // what varies.
    std::vector<double> rows(20, 0.0);
    s.ctx.reads = &store.clips;
    s.ctx.readLikelihoods = rows.data();
    s.ctx.readHaplotypes = &haps;
    auto a = make("Entropy", true, false, {"Entropy"});
    VariantContext rec;
    a->annotate(rec, s.ctx);
    EXPECT_EQ(info(rec, "Entropy"), "0.24");
}

TEST(StrandBiasAnnotator, ReadLikelihoodTablesAndHeaderSwaps) {
    ReadStore store;
    Site s("A", {"C", "G"});
    std::vector<double> rows;
    // Adds the read and its likelihood row together, since the two are matched by position alone.
    // Flag 0x10 marks the reverse strand.
    auto addRead = [&](bool reverse, std::vector<double> row) {
        store.add(90, std::string(20, 'A'), 30, 60, 0, reverse ? 0x10 : 0);
        rows.insert(rows.end(), row.begin(), row.end());
    };
    for (int i = 0; i < 12; ++i) addRead(false, {0, -2, -2});
    for (int i = 0; i < 10; ++i) addRead(true, {0, -2, -2});
    for (int i = 0; i < 3; ++i) addRead(false, {-2, 0, -2});
    for (int i = 0; i < 4; ++i) addRead(true, {-2, 0, -2});
    addRead(false, {-0.2, 0, -2});  // margin exactly 0.2: nowhere
    s.setGL(0, 2, {-5, 0, -5, -5, -5, -5});
    s.ctx.reads = &store.clips;
    // Taken after the last row is added: growing the vector could move its storage and leave this
    // pointer dangling.
    s.ctx.readLikelihoods = rows.data();
    VariantContext rec;
    s.ctx.writeGenotypes(rec);
    auto gv = make("FS", true, true, {"FS", "SOR", "AS_FS"});
    // In gVCF mode the final scores are replaced by the counts they are computed from, so the
    // requested FS is absent from the record below.
    EXPECT_EQ(gv->infoKeys, (Annotator::KeySet{"AS_SB_TABLE"}));
    EXPECT_EQ(gv->formatKeys, (Annotator::KeySet{"SB"}));
    gv->annotate(rec, s.ctx);
    // One forward,reverse pair per allele, REF first. The last read, on the edge at 0.2, would
    // have made the second pair 4,4.
    EXPECT_EQ(info(rec, "AS_SB_TABLE"), "12,10|3,4|0,0");
    EXPECT_EQ(fmt(rec, "S0", "SB"), "12,10,3,4");
    EXPECT_EQ(info(rec, "FS"), "<absent>");
    auto v = make("SB", false, false, {"AS_FS", "AS_SOR"}, {"SB", "SAC"});
    // With gvcf off, asking for the SB column brings in FS and SOR as well.
    EXPECT_EQ(v->infoKeys, (Annotator::KeySet{"AS_FS", "AS_SOR", "FS", "SOR"}));
    VariantContext rec2;
    // This record never went through writeGenotypes; the context still holds the calls from the
    // first one.
    v->annotate(rec2, s.ctx);
    int t[4] = {12, 10, 3, 4};
    char buf[32];
    // The p-value is turned into -10 * log10(p). The maximum with 0.0 also turns a negative zero,
    // which p = 1 would give, into a plain "0.000".
    snprintf(buf, sizeof buf, "%.3f", std::max(0.0, -10 * std::log10(fisherExactTest(200, t, false))));
    EXPECT_EQ(info(rec2, "FS"), buf);
    // The second ALT has no reads, so the first ALT's own table equals the table for the whole
    // site and its score is the same.
    EXPECT_EQ(info(rec2, "AS_FS").substr(0, strlen(buf)), buf);
    const std::string asSor = info(rec2, "AS_SOR");
    // One comma means two values, one per ALT, even though the second ALT has no reads.
    EXPECT_EQ(std::count(asSor.begin(), asSor.end(), ','), 1);
    EXPECT_EQ(fmt(rec2, "S0", "SAC"), "12,10,3,4,0,0");
}

TEST(StrandBiasAnnotator, PileupAllZeroTableStillWritten) {
    ReadStore store;
    Site s("A", {"C"});
    // These reads cover the site, but with mapping quality 0 they do not enter the strand table.
    for (int i = 0; i < 3; ++i) store.add(90, std::string(20, 'A'), 30, 0);
    s.ctx.pileup = &store.pileup;
    auto a = make("FS", true, false, {"FS", "SOR"});
    VariantContext rec;
    a->annotate(rec, s.ctx);
    EXPECT_EQ(info(rec, "FS"), "0.000");
    // 0.693 is ln 2, the value for a table without any strand imbalance; an empty table is written
    // and not treated as missing.
    EXPECT_EQ(info(rec, "SOR"), "0.693");
}

TEST(CoverageAnnotator, PileupDepthMappingQualityAndQD) {
    ReadStore store;
    Site s("A", {"C"});
    store.add(90, std::string(20, 'A'), 30, 60);
    store.add(90, std::string(20, 'C'), 30, 255);
    store.add(95, std::string(20, 'C'), 30, 40);
    store.add(50, std::string(20, 'A'), 30, 40);  // ends before the site
    // The read at 50 was added last, so the list is put back into order of start position.
    store.pileup.sort([](Read* a, Read* b) { return a->pos < b->pos; });
    s.setGL(0, 2, {-5, 0, -5});
    s.ctx.pileup = &store.pileup;
    VariantContext rec;
    s.ctx.writeGenotypes(rec);
    // There are no likelihood rows here, so the alleles come from the bases over position 100: one
    // A and two C. The read at 50 ends at 70 and is not counted.
    EXPECT_EQ(fmt(rec, "S0", "AD"), "1,2");
    auto a = make("DP", true, false, {"DP", "MQ", "QD"});
    a->annotate(rec, s.ctx);
    EXPECT_EQ(info(rec, "DP"), "3");
    char mq[16];
    // Root mean square over 60 and 40. The read with mapping quality 255, which in BAM means
    // unavailable, counts for DP and AD but not for MQ.
    snprintf(mq, sizeof mq, "%.2f", std::sqrt((3600.0 + 1600.0) / 2));
    EXPECT_EQ(info(rec, "MQ"), mq);
    EXPECT_EQ(info(rec, "QD"), "16.67");  // 50 / (1 + 2)
    auto g = make("DP", true, true, {"DP", "MQ"});
    // gVCF mode swaps MQ for RAW_MQ, a form that can still be combined across samples, and adds
    // MIN_DP to the FORMAT keys.
    EXPECT_EQ(g->infoKeys, (Annotator::KeySet{"DP", "RAW_MQ"}));
    EXPECT_EQ(g->formatKeys, (Annotator::KeySet{"MIN_DP"}));
    auto q = make("DP", true, false, {"DP"}, {"MIN_DP"});
    // With gvcf off and MIN_DP requested, the INFO keys gain QD instead.
    EXPECT_EQ(q->infoKeys, (Annotator::KeySet{"DP", "QD"}));
}

TEST(ReadAnnotators, MedianFragmentLengthAndIgnoredMapq) {
    ReadStore store;
    Site s("A", {"C"});
    std::vector<double> rows;
    for (int frag : {300, 310, 350, 400}) {
        // add takes no fragment length, so it is set through the returned pointer.
        store.add(90, std::string(20, 'A'))->isize = frag;
        rows.insert(rows.end(), {0, -3});
    }
    store.add(90, std::string(20, 'C'), 30, 255)->isize = 999;
    rows.insert(rows.end(), {-3, 0});
    s.ctx.reads = &store.clips;
    s.ctx.readLikelihoods = rows.data();
    auto a = make("MFRL", false, false, {}, {"MFRL", "MBQ", "MMQ", "MPOS"});
    VariantContext rec;
    a->annotate(rec, s.ctx);
    // The REF median of an even count is the mean of the middle two, (310 + 350) / 2 = 330. The
    // single ALT read has mapping quality 255 and is skipped, so its 999 does not appear and ALT
    // gets 0.
    EXPECT_EQ(fmt(rec, "S0", "MFRL"), "330,0");
    // MBQ and MMQ hold a value for ALT alone, unlike MFRL, which starts with REF; with no usable
    // ALT read the value is 0.
    EXPECT_EQ(fmt(rec, "S0", "MBQ"), "0");
    EXPECT_EQ(fmt(rec, "S0", "MMQ"), "0");
}

TEST(ReadAnnotators, RankSumsFromReadsAndRawHistograms) {
    ReadStore store;
    Site s("A", {"C"});
    std::vector<double> rows;
    for (int i = 0; i < 4; ++i) {
        // REF reads get mapping qualities 20 to 23 and ALT reads 50 to 52, two groups that do not
        // overlap.
        store.add(90, std::string(20, 'A'), 30, 20 + i);
        rows.insert(rows.end(), {0, -3});
    }
    for (int i = 0; i < 3; ++i) {
        store.add(90, std::string(20, 'C'), 30, 50 + i);
        rows.insert(rows.end(), {-3, 0});
    }
    s.ctx.reads = &store.clips;
    s.ctx.readLikelihoods = rows.data();
    auto v = make("MQRankSum", true, false, {"MQRankSum", "ReadPosRankSum", "AS_RAW_MQRankSum"});
    // The raw key was requested, but with gvcf off it is exchanged for the final score.
    EXPECT_TRUE(v->hasInfo("AS_MQRankSum"));
    VariantContext rec;
    v->annotate(rec, s.ctx);
    int mode = -1;
    char z[32];
    // ALT values are the first argument and REF the second; swapping them would flip the sign of
    // the score.
    snprintf(z, sizeof z, "%.3f", computeRankSum(&mode, {50, 51, 52}, {20, 21, 22, 23}));
    EXPECT_EQ(info(rec, "MQRankSum"), z);
    // With one ALT, the score per allele rests on the same two groups as the score for the site.
    EXPECT_EQ(info(rec, "AS_MQRankSum"), z);
    EXPECT_EQ(info(rec, "ReadPosRankSum"), "0.000") << "every read has the same position value";
    auto g = make("AS_MQRankSum", true, true, {"AS_MQRankSum"});
    VariantContext rec2;
    g->annotate(rec2, s.ctx);
    // Value,count pairs in rising order, with REF before the bar and ALT after it. Each quality
    // occurs once, so each count is 1.
    EXPECT_EQ(info(rec2, "AS_RAW_MQRankSum"), "20,1,21,1,22,1,23,1|50,1,51,1,52,1");
}

// Points a kept context at a site's values, as a caller keeping one context for many sites does.
void pointAt(AnnotationContext& kept, const AnnotationContext& site) {
    // Copies the inputs of a site and leaves out what the context works out itself, such as
    // genotypes and gqMean; copying those would hide leftovers from an earlier site. A new input
    // field has to be added here too, or the kept context goes on using the previous site's value.
    // Pointers are copied, not data, so the site must outlive their use.
    kept.contig = site.contig;
    kept.pos = site.pos;
    kept.ref = site.ref;
    kept.alts = site.alts;
    kept.qual = site.qual;
    kept.likelihoods = site.likelihoods;
    kept.pileup = site.pileup;
    kept.reads = site.reads;
    kept.readLikelihoods = site.readLikelihoods;
    kept.readHaplotypes = site.readHaplotypes;
    kept.alleleCounts = site.alleleCounts;
    kept.refStart = site.refStart;
    kept.refEnd = site.refEnd;
    kept.refBases = site.refBases;
    kept.samples = site.samples;
    kept.sampleIds = site.sampleIds;
    kept.sampleIndex = site.sampleIndex;
    kept.alleleTypes = site.alleleTypes;
    kept.header = site.header;
}

// Joint-genotyping sites (values from the inputs' INFO and FORMAT, no reads) of different sizes, one after the
// other through one context: each record is the one a fresh context writes, whatever the sites before it left in
// the context's lists.
TEST(AnnotationContext, KeptForManySitesWritesWhatAFreshOneWrites) {
    // Sizes go up and down between sites, so a list that is not reset would keep entries from a
    // larger one. The sample counts also fall on both sides of the ten that InbreedingCoeff needs.
    struct Case {
        std::vector<std::string> alts;
        int samples;
        bool dropLast;
    } cases[] = {{{"C", "G"}, 12, false}, {{"C"}, 1, false}, {{"C", "T", "G"}, 3, true},
                 {{"C"}, 11, false},      {{"C", "G"}, 12, true}, {{"C"}, 2, false}};
    // The annotators are shared by all sites and by both contexts, so they must not carry anything
    // over from one call to the next either.
    std::vector<std::unique_ptr<Annotator>> annotators;
    annotators.push_back(make("AN", true, false, {"AN", "AC", "AF", "MLEAC", "MLEAF"}));
    annotators.push_back(make("NCC", true, false, {"NCC", "GQ_MEAN", "GQ_STDDEV"}));
    annotators.push_back(make("ExcessHet", true, false, {"InbreedingCoeff", "ExcessHet"}));
    annotators.push_back(make("DP", true, false, {"DP", "QD", "MQ"}));
    annotators.push_back(make("MQRankSum", true, false, {"MQRankSum", "AS_MQRankSum", "AS_ReadPosRankSum"}));
    annotators.push_back(make("FS", true, false, {"FS", "SOR"}));
    // Lives outside the loop, while each Site brings a fresh context.
    AnnotationContext kept;
    int round = 0;
    for (const Case& c : cases) {
        Site s("A", c.alts, c.samples);
        // Counts a dropped ALT as well, because the likelihoods still have entries for it.
        const int na = 1 + (int)c.alts.size();
        if (c.dropLast) s.drop(c.alts.size() - 1);
        for (int i = 0; i < c.samples; ++i) {
            std::vector<double> gl(GenotypeIndex::genotypeCount(2, na), -6.0);
            // The best genotype shifts with sample and round, so that successive sites differ. If
            // the next line hits the same entry it wins: in round 1, sample 0 of the two-allele
            // site gets -1.5 at entry 1 and -6 elsewhere, which is still a clear call.
            gl[(size_t)((i * 7 + round) % (int)gl.size())] = 0;
            gl[(size_t)((i * 3 + 1) % (int)gl.size())] = -1.5 - i % 4;
            if (i % 5 == 4) gl.assign(gl.size(), 0);  // no call
            // The second sample of a two-allele site is haploid, so ploidies are mixed within one
            // site.
            s.setGL(i, i == 1 && na == 2 ? 1 : 2, i == 1 && na == 2 ? std::vector<double>{-4, 0} : gl);
        }
        s.counts.mleCounts.assign(c.alts.size(), 1 + round);
        s.counts.log10AbsentByAllele.assign(c.alts.size(), -3.0 - round);
        s.counts.log10PosteriorZero = -4.5;
        // Raised before the comparisons, so a failure message numbers the sites from 1.
        ++round;
        // Supplies what the annotators would otherwise take from reads. Both records get the same
        // input, so a difference in the output can come just from the context.
        auto fill = [&](VariantContext& rec) {
            rec.setInfoInt("DP", 20 * c.samples);
            // A sum of squared mapping qualities: 60 * 60 for each of 20 reads per sample, in line
            // with the DP set above.
            rec.setInfo("RAW_MQ", "%.2f", 3600.0 * 20 * c.samples);
            std::string raw = "60,3,50,1";
            // One histogram per allele, REF first: two ALTs give "60,3,50,1|40,2|41,2".
            for (size_t a = 0; a < c.alts.size(); ++a) raw += "|" + std::to_string(40 + a) + ",2";
            rec.setInfo("AS_RAW_MQRankSum", "%s", raw.c_str());
            rec.setInfo("AS_RAW_ReadPosRankSum", "%s", raw.c_str());
            for (int i = 0; i < c.samples; ++i) {
                const std::string& name = s.samples[(size_t)i];
                // Called once per allele to build the list; sample 0 with two ALTs gets 10,1,2.
                for (int a = 0; a < na; ++a) rec.setFormatInt(name, "AD", a == 0 ? 10 + i : (i + a) % 4);
                rec.setFormatInt(name, "DP", 12 + i);
                rec.setFormat(name, "SB", "%d,%d,%d,%d", 5 + i, 4, 1 + i % 3, 2);
            }
        };
        VariantContext fresh, reused;
        fill(fresh);
        fill(reused);
        s.ctx.writeGenotypes(fresh);
        for (const auto& a : annotators) a->annotate(fresh, s.ctx);
        // Done right before use, when `kept` still holds its own results from the previous site;
        // the next call has to replace them.
        pointAt(kept, s.ctx);
        kept.writeGenotypes(reused);
        for (const auto& a : annotators) a->annotate(reused, kept);
        EXPECT_EQ(text(reused, s.samples), text(fresh, s.samples)) << round;
        // Catches leftovers that do not reach the text, such as genotypes of extra samples from a
        // larger site.
        EXPECT_EQ(kept.genotypes, s.ctx.genotypes) << round;
    }
}

}  // namespace

// Values recomputed by the python check (scripts/check_vcall_annotations.py) from the same likelihoods: a 12-sample
// three-allele site with an uncertain hom-REF call, a 0/2 and a 1/2 call, and the same site with its second ALT
// dropped, where the posteriors and the calls use only REF and the first ALT.
TEST(InbreedingAnnotator, ValuesOnAThreeAlleleSite) {
    // One row per sample, in the order 00, 01, 11, 02, 12, 22. Without the second ALT just the
    // first three count: the 0/2 sample, left with -4, -5, -9, becomes 0/0, and the 1/2 sample,
    // left with -9, -4, -4.5, becomes 0/1.
    const std::vector<std::vector<double>> gls = {
        {0, -3, -8, -3, -8, -8},    {0, -3, -8, -3, -8, -8},   {0, -3, -8, -3, -8, -8},   {0, -3, -8, -3, -8, -8},
        {0, -3, -8, -3, -8, -8},    {0, -0.4, -6, -5, -6, -6}, {-4, 0, -4, -5, -5, -9},   {-4, 0, -4, -5, -5, -9},
        {-1, 0, -4, -5, -5, -9},    {-9, -3, 0, -9, -5, -9},   {-4, -5, -9, 0, -5, -4},   {-9, -4, -4.5, -4, 0, -4},
    };
    struct Case {
        bool dropG;
        const char* inbreeding;
        const char* excessHet;
    } cases[] = {{false, "0.2222", "0.9394"}, {true, "0.1479", "1.7087"}};
    for (const Case& c : cases) {
        Site s("A", {"C", "G"}, (int)gls.size());
        for (size_t i = 0; i < gls.size(); ++i) s.setGL((int)i, 2, gls[i]);
        // Must come before writeGenotypes, which makes the calls from the alleles that remain.
        if (c.dropG) s.drop(1);
        VariantContext rec;
        s.ctx.writeGenotypes(rec);
        auto a = make("ExcessHet", true, false, {"InbreedingCoeff", "ExcessHet"});
        a->annotate(rec, s.ctx);
        // Compared as text, so the four decimals are checked along with the value.
        EXPECT_EQ(info(rec, "InbreedingCoeff"), c.inbreeding) << c.dropG;
        EXPECT_EQ(info(rec, "ExcessHet"), c.excessHet) << c.dropG;
    }
}
