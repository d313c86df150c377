#include "readdata/variant/VariantContext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/io/MemoryIOHandle.h"

namespace {

std::string line(const VariantContext& vc, const std::vector<std::string>& samples) {
    MallocIOHandle out;
    vc.write(&out, samples);
    EXPECT_EQ(out.error(), 0);
    return out.str();
}

TEST(VariantContext, WritesTheDocumentedExampleRecord) {
    VariantContext vc;
    vc.clear();
    vc.contig = "chr1";
    vc.pos = 999;
    vc.ref = Allele("A", 1);
    vc.alts = {Allele("G", 1), NON_REF_ALLELE};
    vc.qual = 52.3;
    vc.setInfoInt("DP", 14);
    vc.setInfoFlag("DB", true);
    vc.setFormat("S1", "GT", "%s", "0/1");
    vc.setFormatInt("S1", "AD", 7);
    vc.setFormatInt("S1", "AD", 7);
    vc.setFormatInt("S1", "DP", 14);
    EXPECT_EQ(line(vc, {"S1", "S2"}),
              "chr1\t1000\t.\tA\tG,<NON_REF>\t52.30\t.\tDB;DP=14\tGT:AD:DP\t0/1:7,7:14\t./.\n");
    // Writing changes nothing.
    EXPECT_EQ(line(vc, {"S1", "S2"}), line(vc, {"S1", "S2"}));
}

TEST(VariantContext, ClearedRecordAndColumnRules) {
    VariantContext vc;
    vc.clear();
    vc.ref = Allele("", 0);
    EXPECT_EQ(line(vc, {}), ".\t1\t.\t\t.\t.\t.\t.\n");

    // REF is upper-cased and masked to ACGTN; ALT bytes go out unchanged.
    vc.ref = Allele("acgtnR", 6);
    vc.alts = {Allele("acgtnR", 6)};
    vc.qual = 5;
    vc.filters = {"q10", "LowQual"};
    vc.id = "rs1";
    EXPECT_EQ(line(vc, {}), ".\t1\trs1\tACGTNN\tacgtnR\t5.00\tLowQual;q10\t.\n");
    vc.qual = 1234.5;
    vc.alts = {Allele(symbolicAlleleCode(kDeletionAlleleCode), 1), NON_REF_ALLELE, SPANNING_DELETION_ALLELE};
    EXPECT_EQ(line(vc, {}), ".\t1\trs1\tACGTNN\t<*:DEL>,<NON_REF>,*\t1234.50\tLowQual;q10\t.\n");
}

TEST(VariantContext, InfoSettersAppendAndSortKeys) {
    VariantContext vc;
    vc.clear();
    vc.contig = "c";
    vc.ref = Allele("A", 1);
    vc.setInfoInt("DP", 3);
    vc.setInfoInt("AC", 1);
    vc.setInfoInt("AC", 2);
    vc.setInfoLong("END", 100000000000L);
    vc.setInfoDouble("AF", 0.125);
    vc.setInfoSize("AN", (size_t)4);
    vc.setInfoInt("DB", 1);
    vc.setInfoFlag("DB", true);
    EXPECT_EQ(line(vc, {}), "c\t1\t.\tA\t.\t.\t.\tAC=1,2;AF=0.12;AN=4;DB;DP=3;END=100000000000\n");
    vc.setInfoFlag("DP", false);
    vc.setInfoFlag("AC", false);
    vc.setInfoText("X", "100%s");  // text from a file is never a format
    EXPECT_EQ(line(vc, {}), "c\t1\t.\tA\t.\t.\t.\tAF=0.12;AN=4;DB;END=100000000000;X=100%s\n");
}

TEST(VariantContext, FormatColumnsFollowTheSampleList) {
    VariantContext vc;
    vc.clear();
    vc.contig = "c";
    vc.ref = Allele("A", 1);
    vc.setFormatInt("S1", "DP", 5);
    vc.setFormatInt("S2", "AD", 1);
    vc.setFormatInt("S2", "AD", 2);
    vc.setFormatInt("S3", "MQ", 60);  // not written as a column, but its key joins FORMAT
    // No GT anywhere: a missing first key is "." like any other (not "./.").
    EXPECT_EQ(line(vc, {"S2", "S1", "S4"}), "c\t1\t.\tA\t.\t.\t.\t.\tAD:DP:MQ\t1,2:.:.\t.:5:.\t.\n");
    vc.setFormat("S2", "GT", "%s", "0/1");
    EXPECT_EQ(line(vc, {"S2", "S1", "S4"}),
              "c\t1\t.\tA\t.\t.\t.\t.\tGT:AD:DP:MQ\t0/1:1,2:.:.\t./.:.:5:.\t./.\n");
    EXPECT_EQ(vc.getFormat("S2", "AD"), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(vc.getFormat("S2", "XX").empty());
    EXPECT_EQ(&vc.getFormat("nobody", "AD"), &emptyValueList());

    VariantContext none;
    none.clear();
    none.ref = Allele("A", 1);
    EXPECT_EQ(line(none, {"S1"}), ".\t1\t.\tA\t.\t.\t.\t.\tGT\t./.\n");
}

TEST(VariantContext, LongValuesAreStoredWhole) {
    for (size_t len : {63u, 64u, 65u, 1000u, 1048575u, 1048576u, 3000000u}) {
        VariantContext vc;
        vc.clear();
        std::string v(len, 'x');
        v.back() = 'y';
        vc.setInfo("K", "%s", v.c_str());
        vc.setFormat("S", "F", "<%s>", v.c_str());
        ASSERT_EQ(vc.info["K"][0], v) << len;
        ASSERT_EQ(vc.getFormat("S", "F")[0], "<" + v + ">") << len;
    }
}

TEST(VariantContext, SymbolicAlleles) {
    EXPECT_EQ(*lookupSymbolicAllele("<NON_REF>", 9), kNonRefAlleleCode);
    EXPECT_EQ(*lookupSymbolicAllele("<NON_REF>", 8), 0);
    EXPECT_EQ(*lookupSymbolicAllele("<NON_REF>>", 10), 0);
    EXPECT_EQ(*lookupSymbolicAllele("<*:DEL>", 7), kDeletionAlleleCode);
    EXPECT_EQ(*lookupSymbolicAllele("<DEL>", 5), 0);
    EXPECT_EQ(lookupSymbolicAllele("<NON_REF>", 9), NON_REF_ALLELE.bases);
    EXPECT_EQ(EMPTY_ALLELE.length, 0);
    EXPECT_EQ(alleleToString(NON_REF_ALLELE), "<NON_REF>");
    EXPECT_EQ(alleleToString(SPANNING_DELETION_ALLELE), "*");
    EXPECT_EQ(alleleToString(EMPTY_ALLELE), "");

    // Alleles read from text: the two known symbols become codes, everything else keeps its text.
    const char* texts[] = {"<NON_REF>", "<*:DEL>", "<DEL>", "<DUP:TANDEM>", "<INS>", "<INV>", "<CNV>",
                           "G]17:198982]", "]13:123456]T", "C[2:321682[", ".A", "<*>", "ACGT", "*", "<>"};
    VariantContext vc;
    vc.clear();
    vc.contig = "2";
    vc.ref = Allele("A", 1);
    std::string expected;
    for (const char* t : texts) {
        Allele a = makeAllele(t, (int)strlen(t));
        vc.alts.push_back(a);
        EXPECT_EQ(alleleToString(a), t);
        expected += expected.empty() ? "" : ",";
        expected += t;
    }
    EXPECT_TRUE(isSymbolicAllele(vc.alts[0]));
    EXPECT_TRUE(isSymbolicAllele(vc.alts[1]));
    EXPECT_FALSE(isSymbolicAllele(vc.alts[2]));
    EXPECT_EQ(line(vc, {}), "2\t1\t.\tA\t" + expected + "\t.\t.\t.\n");
}

}  // namespace
