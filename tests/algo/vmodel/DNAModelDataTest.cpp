/*
 * These tests build single VCF record lines, turn them into DNAModelData records and check the
 * model features that come out. Most go through line(), which writes the text, and parse(), which
 * reads it by the eager and the lazy getter and requires the same result from both. The records
 * then pass to the later steps under test: neighbour windows, category encoding, column selection
 * and swapping the two ALT alleles. In most numeric fields -999 means missing, and it takes part
 * in differences, means and ratios as an ordinary number, so many expected values are written with
 * it.
 */
#include "algo/vmodel/DNAModelData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "readdata/variant/VCFHeader.h"

namespace {

typedef DNAModelData::Record Rec;

// Both parses of one record give the same fields (the row bit for bit).
void expectSameRecord(const Rec& a, const Rec& b, const std::string& line) {
    double x[DNAModelData::kFeatureCount], y[DNAModelData::kFeatureCount];
    DNAModelData::fullRow(a, x);
    DNAModelData::fullRow(b, y);
    // Comparing bytes lets two NaNs with the same bits match, which a comparison of doubles would
    // refuse, and it tells 0 from -0.
    for (int i = 0; i < DNAModelData::kFeatureCount; ++i)
        EXPECT_EQ(memcmp(&x[i], &y[i], sizeof x[i]), 0) << line << " column " << i << ": " << x[i] << " " << y[i];
    EXPECT_EQ(std::tie(a.type, a.ploidy, a.altCount, a.alt1, a.alt2, a.pos, a.gvcf, a.db, a.mq0, a.gc),
              std::tie(b.type, b.ploidy, b.altCount, b.alt1, b.alt2, b.pos, b.gvcf, b.db, b.mq0, b.gc))
        << line;
    EXPECT_EQ(std::tie(a.ac, a.mleaf, a.ref, a.alt, a.ru), std::tie(b.ac, b.mleaf, b.ref, b.alt, b.ru)) << line;
    EXPECT_EQ(std::tie(a.rpa1, a.rpa2, a.ad1, a.pl4), std::tie(b.rpa1, b.rpa2, b.ad1, b.pl4)) << line;
}

// One record line "CHROM POS ID REF ALT QUAL FILTER INFO FORMAT S..." parsed as the cache parses it, through the
// getter that fills the whole context (training) and through the lazy one that reads the line (scoring): both
// must give the same record, or fail with the same conversion (the eager one's exception is passed on).
Rec parse(const std::string& line, const std::vector<std::string>& samples = {"S"}) {
    std::vector<char> text(line.begin(), line.end());
    // The parser gets a writable, zero-terminated copy of the line. The copy is declared before
    // the event, so it outlives it.
    text.push_back(0);
    VCFCache::Event event;
    EXPECT_EQ(VCFCache::Event::parse(event, text.data()), 0) << line;
    VCFHeader header;
    header.samples = samples;
    Rec lazy;
    // "none" stands for a parse that did not throw. If only the lazy parse fails, the check after
    // the eager parse sees its message; if only the eager one fails, the comparison in its catch
    // block sees "none".
    std::string lazyError = "none";
    try {
        VariantContext ctx;
        VariantGetter::Fields fields;
        // The extra Fields argument selects the lazy reading; the getter built below without it
        // fills the context. Each parse has its own context and record, so nothing from the first
        // can hide a difference in the second.
        VariantGetter g(event, header, ctx, fields);
        DNAModelData::parseRecord(g, header, lazy);
    } catch (const std::exception& e) {
        lazyError = e.what();
    }
    VariantContext ctx;
    VariantGetter g(event, header, ctx);
    Rec r;
    try {
        DNAModelData::parseRecord(g, header, r);
    } catch (const std::exception& e) {
        EXPECT_EQ(lazyError, e.what()) << line;
        // Rethrowing keeps the exception's type, which the tests of malformed numbers check.
        throw;
    }
    EXPECT_EQ(lazyError, "none") << line;
    expectSameRecord(r, lazy, line);
    return r;
}

// CHROM, POS, ID, QUAL and FILTER are fixed, so tests can rely on QUAL 50 and on POS 101, which
// the record holds zero-based as 100.
std::string line(const std::string& alts, const std::string& info, const std::string& format,
                 const std::string& sample, const std::string& ref = "A") {
    return "chr1\t101\t.\t" + ref + "\t" + alts + "\t50\t.\t" + info + "\t" + format + "\t" + sample;
}

TEST(DNAModelData, AlleleChoiceAndTexts) {
    struct Case {
        std::string alts, info, gt, ref;
        int type, alt1, alt2, altCount, ploidy;
        std::string alt, ac;
    };
    // Alleles are numbered with REF as 0, and an alt slot with no called allele holds the number
    // of alleles. For C,G,<NON_REF> with 0/2 there are four alleles, so alt1 is 2 and alt2 is 4;
    // with ./. on C,<NON_REF> both are 3. altCount counts distinct called ALTs, so 0|1|1 gives 1.
    // An AC in INFO is kept whole, as in "1,1,0"; without one it is counted from GT only where
    // <NON_REF> is present, so 1/1 gives "2".
    const Case cases[] = {
        {"C", "AC=1", "0/1", "A", 0, 1, 2, 1, 2, "C", "1"},
        {"C,G,T", "AC=1,1,0", "1/2", "A", 0, 1, 2, 2, 2, "C,G", "1,1,0"},
        {"C,<NON_REF>", ".", "0/1", "A", 0, 1, 3, 1, 2, "C", "1"},
        {"C,<NON_REF>", ".", "1/1", "A", 0, 1, 3, 1, 2, "C", "2"},
        {"C,G,<NON_REF>", ".", "1/2", "A", 0, 1, 2, 2, 2, "C,G", "1,1"},
        {"C,G,<NON_REF>", ".", "0/2", "A", 0, 2, 4, 1, 2, "G", "1"},
        {"<NON_REF>", ".", "0/1", "A", -1, 0, 0, 0, 2, "", ""},
        {"C,<NON_REF>", ".", "0/0", "A", -1, 0, 0, 0, 2, "", ""},
        {"C,<NON_REF>", ".", "./.", "A", 0, 3, 3, 0, 2, "", ""},
        {"A", ".", "0/1", "AT", 1, 1, 2, 1, 2, "A", ""},
        {"<*:DEL>", ".", "0/1", "A", 1, 1, 2, 1, 2, "<*:DEL>", ""},
        {"<DUP>", ".", "0/1", "A", 1, 1, 2, 1, 2, "<?>", ""},
        {".", ".", "0/1", "A", -1, 0, 0, 0, 2, "", ""},
        {"C", ".", "0|1|1", "A", 0, 1, 2, 1, 3, "C", ""},
        // A GT number outside the alleles counts nothing.
        {"C,<NON_REF>", ".", "0/5", "A", 0, 3, 3, 0, 2, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alts + " " + c.gt);
        Rec r = parse(line(c.alts, c.info, "GT", c.gt, c.ref));
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.ploidy, c.ploidy);
        EXPECT_EQ(r.altCount, c.altCount);
        EXPECT_EQ(r.alt, c.alt);
        EXPECT_EQ(r.ref, c.ref);
        // Type -1 marks a record with no usable variant, such as 0/0 or a lone <NON_REF>. Its
        // allele slots and AC are not compared.
        if (c.type == -1) continue;
        EXPECT_EQ(r.alt1, c.alt1);
        EXPECT_EQ(r.alt2, c.alt2);
        EXPECT_EQ(r.ac, c.ac);
    }
}

TEST(DNAModelData, ValuesAtTheChosenAllelesAndDerivedRatios) {
    Rec r = parse(line("C", "AC=1;DP=20;MQ=60;RPA=3,4;MLEAF=0.5;RU=A", "GT:AD:PL:GQ:DP", "0/1:12,8:0,30,300:35:19"));
    EXPECT_EQ(r.pos, 100u);
    EXPECT_EQ(r.ad0, 12);
    EXPECT_EQ(r.ad1, 8);
    // With no second ALT, AD and RPA for that slot are 0, while the PLs that would need it are
    // -999.
    EXPECT_EQ(r.ad2, 0);
    EXPECT_EQ(r.pl0, 0);
    EXPECT_EQ(r.pl1, 30);
    EXPECT_EQ(r.pl2, 300);
    for (int32_t v : {r.pl3, r.pl4, r.pl5}) EXPECT_EQ(v, -999);
    EXPECT_EQ(r.plDiff, 30);
    // PL 0 is 0 here, and the ratio comes out infinite rather than as -999, so readers of the row
    // must accept infinities.
    EXPECT_TRUE(std::isinf(r.pl1R));
    EXPECT_EQ(r.rpa0, 3);
    EXPECT_EQ(r.rpa1D, 1);
    EXPECT_EQ(r.rpa2, 0);
    EXPECT_EQ(r.mleaf, "[0.5]");
    EXPECT_EQ(r.ru, "A");
    EXPECT_DOUBLE_EQ(r.dpDiffRatio, 100.0 / 21);
    EXPECT_DOUBLE_EQ(r.adDiffDp, (8.0 - 12) / 20);
    // Both sides of this ratio are raised by 1, giving (35 + 1) / (20 + 1). The depth is INFO's
    // 20, not the sample's 19. The MQ ratio below has the same form: (60 + 1) / (-999 + 1).
    EXPECT_DOUBLE_EQ(r.gqByDp, 36.0 / 21);
    EXPECT_DOUBLE_EQ(r.mqByNbq, 61.0 / -998);  // NBQ missing takes part as -999
    EXPECT_EQ(r.udpDiff, -999 - 20);
    // QUAL and DP are both present, but without a <NON_REF> allele QD is not computed from them.
    EXPECT_EQ(r.qd, -999);
    EXPECT_FALSE(r.db);

    // MLEAF categories.
    EXPECT_EQ(parse(line("C,G", "MLEAF=0.5,0.5", "GT", "1/2")).mleaf, "[0.5, 0.5]");
    // The category text is rebuilt from the number, so 1.00 becomes 1.0. With no MLEAF at all the
    // text is the two-value one, even for a single ALT.
    EXPECT_EQ(parse(line("C", "MLEAF=1.00", "GT", "1/1")).mleaf, "[1.0]");
    EXPECT_EQ(parse(line("C", ".", "GT", "1/1")).mleaf, "[0.5, 0.5]");
}

// Lines whose INFO or FORMAT the context reads in its own way: repeated keys (the last counts), flags, "."
// values (left out but GT's), empty values, missing values, samples sharing a name (later columns win),
// symbolic and odd alleles. parse() checks that the line reading gives what the context gives.
TEST(DNAModelData, ReadingTheLineGivesWhatTheContextGives) {
    const std::vector<std::string> one = {"S"}, shared = {"S", "T", "S"};
    const struct {
        std::string line;
        const std::vector<std::string>& samples;
    } cases[] = {
        {"c\t5\t.\tA\tC,G\t50\t.\tDP=3;MQ=20;DP=9;DB;MLEAF=0.5,1.0;RPA=3,4,5;AC=1,1;;.\tGT:AD:PL\t1/2:1,2,3:9,8,7,6,5,4",
         one},
        {"c\t5\t.\tA\tC\t50\t.\tDP;MQ=7;MQ=8;RU=AC;RU\tGT:GQ:AD:GQ\t0/1:5:.:9", one},
        {"c\t5\t.\tA\tC\t.\t.\t.\tGT:DP:AD\t.:.:3,4", one},
        {"c\t5\t.\tA\tC\t1e2\t.\tFS=1.5,2\tAD:GT\t3,4", one},
        {"c\t5\t.\tA\tC\t50\t.\tDP=4\tGT:AD:DP\t0/1:2,2:7\t1/1:0,9:9\t0/0:5,0", shared},
        {"c\t5\t.\tA\tC\t50\t.\tDP=4\tGT:AD\t0/1:2,2\t1/1:0,9", shared},
        {"c\t5\t.\tA\tC\t50\t.\tDP=4\tGT:AD:DP\t0/1:2,2:7\t1/1\t.:.:8", shared},
        {"c\t5\t.\tACG\t<DEL>,<*:DEL>,*\t50\t.\tRPA=1,2,3,4\tGT:AD\t1/3:1,2,3,4", one},
        {"c\t5\t.\t<X>\tC\t50\t.\t.\tGT\t0/1", one},
        {"c\t5\t.\tA\tC,<NON_REF>\t50\t.\tRAW_MQ=100;DP=4\tGT:SB:DP:PL\t0/1:1,2,3,4:4:9,8,7,6,5,4", one},
        {"c\t5\t.\tA\tC\t50\t.\tDP=\tGT\t0/1", one},
        {"c\t5\t.\tA\tC\t50\t.\tDP=3\tGT:AD\t0/1", one},
        {"c\t5\t.\tA\t.\t50\t.\tDP=3\tGT\t0/0", one},
        {"c\t5\t.\tA\tC\t50\t.\tDP=3", one},
    };
    // No values are expected here; a case passes when both readings agree, including on failure.
    for (const auto& c : cases) {
        try {
            // std::invalid_argument and std::out_of_range both derive from std::logic_error, so
            // the handler covers either kind of failed conversion.
            parse(c.line, c.samples);
        } catch (const std::logic_error&) {
            // a conversion failure: parse() has compared both messages
        }
    }
}

TEST(DNAModelData, GvcfRecomputation) {
    Rec r = parse(line("C,<NON_REF>", "DP=10;RAW_MQ=36000", "GT:SB:DP", "0/1:0,0,0,0:5"));
    // The two depths serve different values: MQ is sqrt(36000 / 10) with INFO's DP, while QD is 50
    // / 5 with the sample's DP.
    EXPECT_DOUBLE_EQ(r.mq, 60);
    EXPECT_DOUBLE_EQ(r.qd, 10);
    // Zero counts still give a strand odds ratio: with 1 added to each cell the ratio and its
    // inverse sum to 2, hence log 2. FS has no such fallback and stays missing.
    EXPECT_NEAR(r.sor, std::log(2.0), 1e-12);
    EXPECT_EQ(r.fs, -999);  // the counts sum to 0
    r = parse(line("C,<NON_REF>", ".", "GT:SB", "0/1:10,10,10,10"));
    EXPECT_EQ(r.fs, 0);
    // A skewed table: Fisher's test gives a large phred; scaling keeps tables above 400 comparable.
    const double skewed = parse(line("C,<NON_REF>", ".", "GT:SB", "0/1:20,0,0,20")).fs;
    // The opposite table 0,20,20,0 is exactly as unlikely, so the two-sided p-value is twice the
    // probability of this one.
    EXPECT_NEAR(skewed, -10 * std::log10(2 * fisherTableProbability(20, 0, 0, 20)), 1e-9);
    // The 4000 counts are scaled down to 200 in total, a factor of 20, so 2000 becomes 100 before
    // the test is run.
    const double big = parse(line("C,<NON_REF>", ".", "GT:SB", "0/1:2000,0,0,2000")).fs;
    EXPECT_NEAR(big, -10 * std::log10(2 * fisherTableProbability(100, 0, 0, 100)), 1e-6);
    // A negative SB count stops the step; an FS already present keeps both.
    EXPECT_EQ(parse(line("C,<NON_REF>", ".", "GT:SB", "0/1:1,-2,1,1")).sor, -999);
    EXPECT_EQ(parse(line("C,<NON_REF>", "FS=3", "GT:SB", "0/1:1,2,1,1")).sor, -999);
}

TEST(DNAModelData, NonNumbersFailWithTheConversionsName) {
    try {
        parse(line("C", "DP=x", "GT", "0/1"));
        FAIL();
    } catch (const std::invalid_argument& e) {
        // This is the message libstdc++ gives for a failed std::stol; another standard library may
        // word it differently.
        EXPECT_STREQ(e.what(), "stol");
    }
    EXPECT_THROW(parse(line("C", "FS=x", "GT", "0/1")), std::invalid_argument);
    // Twenty nines exceed the range of a 64-bit integer, so the digits are valid but the
    // conversion overflows.
    EXPECT_THROW(parse(line("C", "DP=99999999999999999999", "GT", "0/1")), std::out_of_range);
}

// Makes a record directly, without parsing, with just the fields the neighbour step is checked on.
// adDiffDp has more than six decimals so that truncation (0.123456) can be told from rounding
// (0.123457).
Rec at(uint32_t pos, double mq = 60, double qual = 50, int gq = 30) {
    Rec r;
    r.pos = pos;
    r.mq = mq;
    r.qual = qual;
    r.gq = gq;
    r.nbq = 30;
    r.readPosEndDist = 5;
    r.adDiffDp = 0.1234567891;
    return r;
}

TEST(DNAModelData, NeighbourFeatures) {
    std::vector<Rec> one = {at(500, 60, 40)};
    DNAModelData::addNeighborFeatures(one);
    EXPECT_EQ(one[0].posDistMean, -999);
    EXPECT_EQ(one[0].mqDiffMean, -999);
    // A missing difference is still divided by the record's own value, so the ratio is -999 / 60
    // and not -999.
    EXPECT_DOUBLE_EQ(one[0].mqPrevDiffR, -999.0 / 60);
    EXPECT_DOUBLE_EQ(one[0].qualAfterDiffR, -999.0 / 40);
    // The counts leave out the record itself, whereas the window means below include it, so a lone
    // record has 0 neighbours but real means.
    EXPECT_EQ(one[0].nb20 + one[0].nb100 + one[0].nb200 + one[0].nb1000, 0);
    EXPECT_DOUBLE_EQ(one[0].nbAdDiffDpMean[0], 0.123456);  // truncated to millionths
    EXPECT_DOUBLE_EQ(one[0].nbGqMean[2], 30);

    // 1,000 apart are neighbours, 1,001 are not; equal positions share every window; a -999 MQ is missing.
    std::vector<Rec> b = {at(20, 50), at(50, -999), at(50, 55), at(1050, 58), at(2051, 60)};
    DNAModelData::addNeighborFeatures(b);
    // The previous record is 30 bases away and the next is at the same position, so the mean is
    // (30 + 0) / 2.
    EXPECT_EQ(b[1].posDistMean, 15);
    EXPECT_EQ(b[2].posDistMean, (0 + 1000) / 2.0);
    EXPECT_DOUBLE_EQ(b[2].mqPrevDiffR, -999.0 / 55);  // its previous neighbour's MQ is missing
    EXPECT_DOUBLE_EQ(b[2].mqDiffMean, (-999 + (55 - 58)) / 2.0);
    // The next record is 1,001 bases away and counts as missing, yet its -999 is averaged with the
    // real distance, giving 0.5.
    EXPECT_EQ(b[3].posDistMean, (1000 - 999) / 2.0);
    EXPECT_EQ(b[4].posDistMean, -999);
    EXPECT_EQ(b[1].nb20, 1);
    EXPECT_EQ(b[2].nb100, 2);  // the record 30 bases before at position 20
    EXPECT_EQ(b[0].nb20, 0);
    // Both records at 50 lie on the window's edge and count; the one at 2051 is just outside.
    EXPECT_EQ(b[3].nb1000, 2);  // [50, 2050]
    // The missing MQ is averaged in as -999. Entry 0 takes in the record 30 bases away, so it
    // belongs to a wider window than nb20.
    EXPECT_DOUBLE_EQ(b[2].nbMqMean[0], (50 - 999 + 55) / 3.0);
    EXPECT_DOUBLE_EQ(b[4].nbMqMean[2], 60);
}

TEST(DNAModelData, Encoders) {
    DNAModelData d;
    EXPECT_EQ(d.featureNames.size(), 82u);
    EXPECT_EQ(DNAModelData::defaultSnpFeatures().size(), 71u);
    EXPECT_EQ(DNAModelData::defaultIndelFeatures().size(), 74u);
    // The 16 texts are the 4 single bases and the 12 ordered pairs of different bases. In sorted
    // order A, its three pairs, C and "C,A" come first, which puts "C,G" at 6 below.
    EXPECT_EQ(d.snpEncoders().alt.categories().size(), 16u);
    // Each of the 4 REF bases goes with 3 single ALTs and 6 ordered pairs of ALTs, so 4 * 9 = 36.
    EXPECT_EQ(d.snpEncoders().third.categories().size(), 36u);
    EXPECT_EQ(d.indelEncoders().ref.categories().size(), 65u);
    ASSERT_EQ(d.indelEncoders().third.categories().size(), 89u);
    EXPECT_EQ(d.indelEncoders().third.categories()[12], "A");
    EXPECT_EQ(d.indelEncoders().third.categories()[87], "TTG");

    Rec snp;
    snp.type = 0, snp.ref = "A", snp.alt = "C,G", snp.ac = "1,1", snp.mleaf = "[0.5, 0.5]";
    d.encodeRecord(snp);
    EXPECT_EQ(snp.refAlt, "A_C,G");
    EXPECT_EQ(snp.refAltCode, 1);
    EXPECT_EQ(snp.acMleaf, "1,1_[0.5, 0.5]");
    EXPECT_EQ(snp.acMleafCode, 0);
    EXPECT_EQ(snp.altCode, 6);
    snp.ref = "N";
    d.encodeRecord(snp);
    // An unknown base gets the code after the four known ones, 0 to 3, instead of an error.
    EXPECT_EQ(snp.refCode, 4);

    struct Case {
        std::string ru, ref, alt;
        int ruCode, refCode, altCode;
    };
    const std::vector<std::string>& ru = d.indelEncoders().third.categories();
    // A text that is not a category gives the list's size, not a valid index.
    auto ruAt = [&](const std::string& s) { return (int)(std::find(ru.begin(), ru.end(), s) - ru.begin()); };
    const Case cases[] = {
        {"CAG", "AT", "A", ruAt("CAG"), 12, 0},
        {"ACGTAC", "ATTT", "A,T", ruAt("6"), 64, 65},
        {"A", "AT", "A,AT", ruAt("A"), 12, 64},
        {std::string(15, 'A'), "AT", "A", 88, 12, 0},
        {"", "AT", "A", 0, 12, 0},
    };
    // A unit of six bases is coded by its length, under the category "6", and one of 15 bases gets
    // 88, the last code of the 89.
    for (const Case& c : cases) {
        Rec r;
        r.type = 1, r.ru = c.ru, r.ref = c.ref, r.alt = c.alt, r.ac = "3";
        d.encodeRecord(r);
        EXPECT_EQ(r.ruCode, c.ruCode) << c.ru;
        EXPECT_EQ(r.refCode, c.refCode) << c.ref;
        EXPECT_EQ(r.altCode, c.altCode) << c.alt;
        EXPECT_EQ(r.acCode, 3);
        // Encoding must leave the REF text as it was, even where the code stands for a group of
        // alleles.
        EXPECT_EQ(r.ref, c.ref);
    }
    Rec none;
    none.type = 1, none.ref = "AT";
    d.encodeRecord(none);
    // Without a repeat unit these values are 0.25, not the usual -999.
    EXPECT_EQ(none.ruAR, 0.25);
    EXPECT_EQ(none.ruTR, 0.25);
}

TEST(DNAModelData, ConfigureAndModelInput) {
    DNAModelData d;
    d.configure(20220301, {}, {"QUAL", "MQ0", "GC", "REF_ALT_inter"}, DNAModelData::defaultIndelFeatures());
    EXPECT_EQ(d.mirrorMode, 2);
    ASSERT_EQ(d.snpColumns.size(), 4u);
    // Columns keep the order in which the features were asked for, while index points into the
    // full 82-column row.
    EXPECT_EQ(d.snpColumns[3].index, 71);
    EXPECT_TRUE(d.snpColumns[3].categorical);
    EXPECT_EQ(*d.snpColumns[1].name, "MQ0");
    Rec r = parse(line("C,G", "MQ0=4;GC=0.25", "GT:PL", "1/2:10,20,30,40,50,60"));
    r.dbPresent = 1;
    // Encoding has to come before modelInput(), because the REF_ALT_inter column is a category
    // code: "A_C,G" gives the final 1 in the vector.
    d.encodeRecord(r);
    std::vector<double> in;
    d.modelInput(r, in);
    EXPECT_EQ(in, (std::vector<double>{50, 4, 0.25, 1}));
    double row[82];
    DNAModelData::fullRow(r, row);
    EXPECT_EQ(row[81], 1);
    EXPECT_EQ(row[20], 40);  // PL_3: genotype 0/alt2

    // The default mirror mode changes from 0 to 2 between these two neighbouring numbers. A
    // "mirror" option overrides it, and one that is not a number gives 0, not the default. Each
    // call sets the mode afresh, so the 1 does not carry over.
    d.configure(20220111, {}, {}, {});
    EXPECT_EQ(d.mirrorMode, 0);
    d.configure(20220112, {}, {}, {});
    EXPECT_EQ(d.mirrorMode, 2);
    d.configure(1, {{"mirror", "1"}}, {}, {});
    EXPECT_EQ(d.mirrorMode, 1);
    d.configure(20220301, {{"mirror", "x"}}, {}, {});
    EXPECT_EQ(d.mirrorMode, 0);
    EXPECT_THROW(d.configure(20220301, {}, {"QUAL", "NOPE"}, {}), InvalidArgument);
}

TEST(DNAModelData, Mirroring) {
    DNAModelData d;
    d.configure(20220301, {}, {}, {});
    Rec r = parse(line("C,G", ".", "GT:PL:AD", "1/2:0,10,20,30,40,50:5,6,7"));
    const Rec before = r;
    // PLs are in VCF order 0/0, 0/1, 1/1, 0/2, 1/2, 2/2. Swapping the ALTs exchanges 0/1 with 0/2
    // (10 and 30) and 1/1 with 2/2 (20 and 50), while 0/0 and 1/2 stay. Derived values must be
    // recomputed: plDiff is 30 although pl3 is now 10.
    ASSERT_TRUE(d.mirrorRecord(r));
    EXPECT_EQ(r.alt1, 2);
    EXPECT_EQ(r.alt2, 1);
    EXPECT_EQ(r.alt, "G,C");
    EXPECT_EQ(r.pl1, 30);
    EXPECT_EQ(r.pl2, 50);
    EXPECT_EQ(r.pl3, 10);
    EXPECT_EQ(r.pl4, 40);
    EXPECT_EQ(r.pl5, 20);
    EXPECT_EQ(r.pl01Diff, 30);
    EXPECT_EQ(r.pl02Diff, 50);
    EXPECT_EQ(r.plDiff, 30);
    EXPECT_EQ(r.ad1, 7);
    EXPECT_EQ(r.ad12Diff, 1);
    // A second swap must restore the first record in every column, derived ones included. NaNs are
    // let through in the loop because they never compare equal.
    ASSERT_TRUE(d.mirrorRecord(r));
    double a[82], b[82];
    DNAModelData::fullRow(before, a);
    DNAModelData::fullRow(r, b);
    for (int i = 0; i < 82; ++i)
        if (!(std::isnan(a[i]) && std::isnan(b[i]))) {
            EXPECT_EQ(a[i], b[i]) << d.featureNames[i];
        }
    EXPECT_EQ(r.alt, before.alt);

    // A haploid call has one PL per allele, so the swap simply exchanges 10 and 20.
    Rec haploid = parse(line("C,G", ".", "GT:PL", "1:0,10,20"));
    ASSERT_TRUE(d.mirrorRecord(haploid));
    EXPECT_EQ(haploid.pl1, 20);
    EXPECT_EQ(haploid.pl2, 10);
    Rec single = parse(line("C", ".", "GT", "0/1"));
    EXPECT_FALSE(d.mirrorRecord(single));
    Rec triploid = parse(line("C,G", ".", "GT", "0/1/2"));
    EXPECT_FALSE(d.mirrorRecord(triploid));

    // Mode 1 mirrors only indels that have a repeat unit, while mode 2 above also took a SNP. Mode
    // 0 refuses even the indel that was just accepted.
    d.configure(20220301, {{"mirror", "1"}}, {}, {});
    Rec snp = parse(line("C,G", ".", "GT", "1/2"));
    EXPECT_FALSE(d.mirrorRecord(snp));
    Rec indel = parse(line("AT,ATT", "RU=T", "GT", "1/2"));
    EXPECT_TRUE(d.mirrorRecord(indel));
    Rec noRu = parse(line("AT,ATT", ".", "GT", "1/2"));
    EXPECT_FALSE(d.mirrorRecord(noRu));
    d.configure(20220301, {{"mirror", "0"}}, {}, {});
    EXPECT_FALSE(d.mirrorRecord(indel));
}

}  // namespace
