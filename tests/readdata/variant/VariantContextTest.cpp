/*
 * Pins down the exact VCF text of a VariantContext, and the key lists and allele codes behind it.
 * Most tests fill a cleared record through the INFO and FORMAT setters, write it through line()
 * for a chosen list of samples and compare the whole line. Where a standard facility can give the
 * answer it does so: std::map for the order and contents of KeyValues, snprintf for numbers.
 * Records made empty are cleared before they are filled, so the tests rest on nothing a record
 * holds before clear().
 */
#include "readdata/variant/VariantContext.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/io/MemoryIOHandle.h"

namespace {

// The sample list decides which sample columns are written and in what order, whatever samples the
// record holds. A write error fails the test but still returns the text written so far.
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
    // Setting a key again appends to its list, so the two calls give AD=7,7 rather than replacing
    // the first 7.
    vc.setFormatInt("S1", "AD", 7);
    vc.setFormatInt("S1", "DP", 14);
    // pos is 0-based, so 999 is written as 1000. INFO keys are sorted, which puts DB before DP
    // although it was set later. S2 has no values at all, so its column is a lone ./. without
    // places for AD and DP.
    EXPECT_EQ(line(vc, {"S1", "S2"}),
              "chr1\t1000\t.\tA\tG,<NON_REF>\t52.30\t.\tDB;DP=14\tGT:AD:DP\t0/1:7,7:14\t./.\n");
    // Writing changes nothing.
    EXPECT_EQ(line(vc, {"S1", "S2"}), line(vc, {"S1", "S2"}));
}

TEST(VariantContext, ClearedRecordAndColumnRules) {
    VariantContext vc;
    vc.clear();
    vc.ref = Allele("", 0);
    // Without samples the line ends after INFO, with no FORMAT column. An empty contig is written
    // as a dot, but an empty REF stays an empty field.
    EXPECT_EQ(line(vc, {}), ".\t1\t.\t\t.\t.\t.\t.\n");

    // REF is upper-cased and masked to ACGTN; ALT bytes go out unchanged.
    vc.ref = Allele("acgtnR", 6);
    vc.alts = {Allele("acgtnR", 6)};
    vc.qual = 5;
    vc.filters = {"q10", "LowQual"};
    vc.id = "rs1";
    // The R becomes N in REF only. Filters come out in byte order, upper case first, so LowQual
    // precedes q10 although it was named second.
    EXPECT_EQ(line(vc, {}), ".\t1\trs1\tACGTNN\tacgtnR\t5.00\tLowQual;q10\t.\n");
    vc.qual = 1234.5;
    // A symbolic allele is a code of length 1, not its text; the writer has to expand it to
    // <*:DEL> or <NON_REF>.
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
    // Setting the flag drops the value 1 given just before, so the line has DB and not DB=1.
    vc.setInfoFlag("DB", true);
    // 0.125 lies exactly between two texts of two decimals and rounds to the even one, 0.12. END
    // is too large for 32 bits and needs setInfoLong.
    EXPECT_EQ(line(vc, {}), "c\t1\t.\tA\t.\t.\t.\tAC=1,2;AF=0.12;AN=4;DB;DP=3;END=100000000000\n");
    // A false flag removes the key together with its values, even if it was never a flag.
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
    // As soon as one sample has a GT, that key leads FORMAT ahead of the sorted rest, and samples
    // without one show ./. there. S1 has a value, so it fills every place, trailing dots included;
    // S4 has none and stops after ./. alone.
    EXPECT_EQ(line(vc, {"S2", "S1", "S4"}),
              "c\t1\t.\tA\t.\t.\t.\t.\tGT:AD:DP:MQ\t0/1:1,2:.:.\t./.:.:5:.\t./.\n");
    EXPECT_EQ(vc.getFormat("S2", "AD"), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(vc.getFormat("S2", "XX").empty());
    // The addresses are compared: an unknown sample gets the shared empty list itself, not a new
    // one.
    EXPECT_EQ(&vc.getFormat("nobody", "AD"), &emptyValueList());

    VariantContext none;
    none.clear();
    none.ref = Allele("A", 1);
    // Asking for a sample forces a FORMAT column even on a record without any values, and GT then
    // stands in as its only key.
    EXPECT_EQ(line(none, {"S1"}), ".\t1\t.\tA\t.\t.\t.\t.\tGT\t./.\n");
}

TEST(VariantContext, SamplesWithDifferentKeysShareOneFormatColumn) {
    VariantContext vc;
    vc.clear();
    vc.contig = "c";
    vc.ref = Allele("A", 1);
    vc.setFormat("S1", "GT", "%s", "0/1");
    vc.setFormatInt("S1", "DP", 4);
    vc.setFormatInt("S2", "AD", 1);
    vc.setFormatInt("S2", "PL", 0);
    vc.setFormatInt("S3", "DP", 2);
    vc.setFormat("S3", "ZZ", "%s", "z");
    vc.setFormat("S3", "GT", "%s", "1/1");
    vc.setFormatInt("S4", "AA", -7);
    // FORMAT is the union of the keys of the four samples, and each value has to land under its
    // own key. S4 holds only AA, so it reads ./. for GT, -7 for AA and a dot for the other four.
    EXPECT_EQ(line(vc, {"S4", "S3", "S2", "S1"}),
              "c\t1\t.\tA\t.\t.\t.\t.\tGT:AA:AD:DP:PL:ZZ\t./.:-7:.:.:.:.\t1/1:.:.:2:.:z\t./.:.:1:.:0:.\t"
              "0/1:.:.:4:.:.\n");

    // More keys than fit the writer's first room, in one sample and spread over several.
    VariantContext wide;
    wide.clear();
    wide.ref = Allele("A", 1);
    std::string keys, values, spread;
    // Two-digit names make the sorted order the numeric one. S1 gets all 70 keys, S2 the odd ones
    // and S3 the even ones. S3 is not written, so S2 shows a dot at each even key: .:-1:.:-3 and
    // so on.
    for (int k = 0; k < 70; ++k) {
        char key[8];
        snprintf(key, sizeof key, "K%02d", k);
        wide.setFormatInt("S1", key, k);
        wide.setFormatInt(k % 2 ? "S2" : "S3", key, -k);
        keys += (k ? ":" : "") + std::string(key);
        values += (k ? ":" : "") + std::to_string(k);
        spread += (k ? ":" : "") + (k % 2 ? std::to_string(-k) : std::string("."));
    }
    EXPECT_EQ(line(wide, {"S1", "S2"}), ".\t1\t.\tA\t.\t.\t.\t.\t" + keys + "\t" + values + "\t" + spread + "\n");
}

TEST(VariantContext, RefilledRecordWritesAsAFreshOne) {
    // The same contents put into a record that held others before, and into a new one.
    auto fill = [](VariantContext& vc, int round) {
        vc.contig = "c";
        vc.ref = Allele("A", 1);
        for (int s = 0; s < 3 + round; ++s) {
            // The set of samples changes from round to round. In round 3 the six steps give S3,
            // S0, S2, S4, S1 and S3 again, so lists are both started and extended.
            const std::string name = "S" + std::to_string((s * 7 + round) % 5);
            vc.setFormatInt(name, round % 2 ? "DP" : "AD", s);
            vc.setFormatInt(name, "AD", -s);
            if (s != round) vc.setFormat(name, "GT", "%s", "0/1");
            vc.setInfoInt(round % 2 ? "DP" : "AC", s);
        }
        // Round 0 removes the AC values just set, rounds 1 and 3 remove a key that is not there,
        // and round 2 turns a list of values into a bare flag.
        vc.setInfoFlag("AC", round == 2);
        vc.setInfoFlag("DB", round != 1);
    };
    const std::vector<std::string> names = {"S0", "S1", "S2", "S3", "S4", "S5"};
    VariantContext reused;
    reused.clear();
    for (int round = 0; round < 4; ++round) {
        fill(reused, round);
        VariantContext fresh, copied(reused);
        fresh.clear();
        fill(fresh, round);
        EXPECT_EQ(line(reused, names), line(fresh, names)) << round;
        EXPECT_EQ(line(copied, names), line(fresh, names)) << round;
        EXPECT_EQ(reused.info, fresh.info) << round;
        EXPECT_EQ(reused.format, fresh.format) << round;
        reused.clear();
        EXPECT_TRUE(reused.info.empty() && reused.format.empty());
        // clear() puts contig and pos back but leaves ref as it was: the A here is the one fill()
        // set.
        EXPECT_EQ(line(reused, {"S1"}), ".\t1\t.\tA\t.\t.\t.\t.\tGT\t./.\n");
    }
}

TEST(VariantContext, KeyValuesKeepTheOrderAndListsOfAMap) {
    // Random puts, erases, look-ups, clears and copies beside a std::map: the same keys in the same order with
    // the same lists, keys that share prefixes or bytes above 127 included, and a list's address kept while
    // other keys come and go.
    const std::vector<std::string> keys = {"", "A", "AC", "AF", "AN", "AS_FS", "AS_SB_TABLE", "B", "DP", "MQ",
                                           "MQ0", "MQRankSum", "a", "\xff", "\xff\x01", "Z9", "DPZ"};
    // The fixed seed and plain remainders, with no library distribution, give the same steps in
    // every run, so the step printed on a failure can be reached again.
    std::mt19937 rng(7);
    using Map = std::map<std::string, VariantContext::Values>;
    auto same = [](const VariantContext::KeyValues& list, const Map& map) {
        // The sizes are compared first so that m cannot run past the end of the map during the
        // walk.
        if (list.size() != map.size() || list.empty() != map.empty()) return false;
        auto m = map.begin();
        for (const auto& [key, values] : list) {
            if (key != m->first || values != m->second) return false;
            ++m;
        }
        return true;
    };
    VariantContext::KeyValues list, spareRich;
    Map map;
    for (int step = 0; step < 4000; ++step) {
        const std::string& key = keys[rng() % keys.size()];
        // Three draws in eight put a value and one erases. A clear needs a second draw of one in
        // 50, so it comes about once in 400 steps and the list can fill up in between.
        switch (rng() % 8) {
        case 0:
        case 1:
        case 2:
            list[key].push_back(std::to_string(step));
            map[key].push_back(std::to_string(step));
            break;
        case 3:
            ASSERT_EQ(list.erase(key), map.erase(key));
            break;
        case 4: {
            auto it = list.find(key);
            ASSERT_EQ(it == list.end(), !map.count(key));
            ASSERT_EQ(list.count(key), map.count(key));
            if (it != list.end()) {
                // The list stays where it is while another key is put and taken away.
                VariantContext::Values* at = &it->second;
                const std::string& other = keys[rng() % keys.size()];
                // Only a key absent from the map is put and erased, so the list still matches the
                // map afterwards.
                if (other != key && !map.count(other)) {
                    list[other];
                    list.erase(other);
                }
                ASSERT_EQ(&list.find(key)->second, at);
                ASSERT_EQ(*at, map[key]);
                // Only the address of the values is expected to survive the put and erase, so the
                // iterator is looked up again before it is used.
                it = list.find(key);
                it = list.erase(it);
                map.erase(key);
                // erase returns the entry after the erased one, so it must be end() exactly when
                // the map has no greater key.
                ASSERT_EQ(it == list.end(), map.upper_bound(key) == map.end());
            }
            break;
        }
        case 5:
            if (rng() % 50 == 0) {
                list.clear();
                map.clear();
            }
            break;
        case 6: {
            VariantContext::KeyValues copied(list);
            ASSERT_TRUE(same(copied, map));
            ASSERT_TRUE(copied == list);
            // Assigned into a list with more keys and kept room than it has.
            if (spareRich.size() < map.size()) spareRich = list;
            spareRich = copied;
            ASSERT_TRUE(same(spareRich, map));
            break;
        }
        default: {
            // A list that was moved from must be empty, which is tested because the standard does
            // not promise it for types in general. Moving the contents back keeps the list in step
            // with the map.
            VariantContext::KeyValues moved(std::move(list));
            ASSERT_TRUE(list.empty());
            list = std::move(moved);
            break;
        }
        }
        ASSERT_TRUE(same(list, map)) << step;
    }
    // Kept room holds no values: a key put again starts empty.
    list.clear();
    EXPECT_TRUE(list["AC"].empty());
    EXPECT_TRUE(list.at("AC").empty());
    // Unlike operator[], at() does not create a missing key. AC is found above only because
    // operator[] had just put it in.
    EXPECT_THROW(list.at("AF"), std::out_of_range);
}

TEST(VariantContext, NumbersAndTextsAsPrintfWritesThem) {
    VariantContext vc;
    vc.clear();
    const char* none = nullptr;
    vc.setInfo("A", "%d", INT_MIN);
    vc.setInfo("A", "%d", 0);
    vc.setInfo("S", "%s", "");
    vc.setInfo("S", "%s", none);
    vc.setInfoLong("L", LONG_MIN);
    vc.setInfoSize("Z", SIZE_MAX);
    VariantContext::appendNumber(vc.infoValues("N"), -1LL);
    // This is the largest 64-bit unsigned value; handled as signed it would come out as -1, like
    // the entry before it.
    VariantContext::appendNumber(vc.infoValues("N"), 18446744073709551615ULL);
    char expected[256];
    // The same null pointer goes to %s here and in setInfo, so the C library decides the expected
    // text. The keys follow in sorted order, and the leading A= is added below.
    snprintf(expected, sizeof expected, "%d,%d;L=%ld;N=%d,%llu;S=%s,%s;Z=%zu", INT_MIN, 0, LONG_MIN, -1,
             18446744073709551615ULL, "", none, SIZE_MAX);
    EXPECT_EQ(line(vc, {}), std::string(".\t1\t.\t\t.\t.\t.\tA=") + expected + "\n");

    // Fixed-point values, with halves that round to even and values too long for a short text.
    const double values[] = {0.0, -0.0, 0.125, 0.375, 2.675, 1.005, -0.005, 12345.6789, 1e300, -1e-300,
                             5e-324, INFINITY, -INFINITY, NAN, -NAN, 0.5, 1.5, 99999999.995};
    for (const char* fmt : {"%.0f", "%.2f", "%.3f", "%.9f"})
        for (double v : values) {
            // The longest text is 1e300 under %.9f: 301 digits, the point and nine decimals make
            // 311 characters. Among the short ones 0.375 is a true half and gives 0.38, while
            // 2.675 is stored slightly below its half and gives 2.67.
            char want[512];
            snprintf(want, sizeof want, fmt, v);
            VariantContext one;
            one.clear();
            one.setInfo("F", fmt, v);
            EXPECT_EQ(one.info["F"][0], want) << fmt << " " << want;
        }

    // QUAL is written "%4.2f" in full, however long; POS at the top of its range.
    for (double q : {0.0, 0.004, 9.999, -1.5, (double)INFINITY, (double)-INFINITY, 123456.785, 1e300}) {
        char want[512];
        snprintf(want, sizeof want, "c\t2147483647\t.\tA\t.\t%4.2f\t.\t.\n", q);
        VariantContext one;
        one.clear();
        one.contig = "c";
        // The written POS is one more, 2147483647, the largest signed 32-bit value.
        one.pos = 2147483646;
        one.ref = Allele("A", 1);
        one.qual = q;
        EXPECT_EQ(line(one, {}), want) << q;
    }
}

TEST(VariantContext, LongValuesAreStoredWhole) {
    // The lengths lie just below, at and just above 64 bytes, and around 1 MiB, where a buffer of
    // fixed size would cut the text or miss its terminator. The brackets of the FORMAT value add
    // two, so 63 becomes 65 there.
    for (size_t len : {63u, 64u, 65u, 1000u, 1048575u, 1048576u, 3000000u}) {
        VariantContext vc;
        vc.clear();
        std::string v(len, 'x');
        // A different last character shows a value that lost its end.
        v.back() = 'y';
        vc.setInfo("K", "%s", v.c_str());
        vc.setFormat("S", "F", "<%s>", v.c_str());
        ASSERT_EQ(vc.info["K"][0], v) << len;
        ASSERT_EQ(vc.getFormat("S", "F")[0], "<" + v + ">") << len;
    }
}

TEST(VariantContext, SymbolicAlleles) {
    // The result points to a code, and a code of 0 means no match. The given length must fit
    // exactly: 8 or 10 bytes do not match the nine of <NON_REF>.
    EXPECT_EQ(*lookupSymbolicAllele("<NON_REF>", 9), kNonRefAlleleCode);
    EXPECT_EQ(*lookupSymbolicAllele("<NON_REF>", 8), 0);
    EXPECT_EQ(*lookupSymbolicAllele("<NON_REF>>", 10), 0);
    EXPECT_EQ(*lookupSymbolicAllele("<*:DEL>", 7), kDeletionAlleleCode);
    EXPECT_EQ(*lookupSymbolicAllele("<DEL>", 5), 0);
    // This compares pointers: the look-up returns the very storage that NON_REF_ALLELE uses, not a
    // copy of the code.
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
