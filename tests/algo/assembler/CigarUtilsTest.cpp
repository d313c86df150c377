#include "algo/assembler/CigarUtils.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string leftAlign(const std::string& cigar, const std::string& ref, const std::string& read, bool exact) {
    Cigar c = parseCigar(cigar), out;
    CigarUtils::leftAlignCigarSequentially(c, ref.data(), ref.size(), read.data(), read.size(), 0, 0, out, exact);
    return out.toString();
}

std::string trimmed(const std::string& cigar, int start, int end) {
    Cigar c = parseCigar(cigar);
    trimCigar(c, start, end);
    return c.toString();
}

TEST(CigarUtils, ParseTrimAndProject) {
    EXPECT_EQ(parseCigar("10M2D5M").size(), 3u);
    EXPECT_EQ(parseCigar("10M10M").toString(), "20M");
    for (const char* bad : {"0M", "M", "5Q", "5", "5M3", "-1M"}) EXPECT_TRUE(parseCigar(bad).empty()) << bad;
    EXPECT_TRUE(parseCigar("").empty());

    EXPECT_EQ(trimmed("10M2D10M", 0, 10), "10M2D");
    EXPECT_EQ(trimmed("10M2D10M", 10, 20), "2D10M");
    EXPECT_EQ(trimmed("5S10M", 3, 8), "2S3M");
    EXPECT_EQ(trimmed("3M2I3M", 2, 6), "1M2I1M");
    EXPECT_THROW(trimmed("2H5M", 0, 5), RuntimeError);

    struct {
        const char *read, *hap;
        int offset;
        const char* want;
        int wantOffset;
    } cases[] = {
        {"5M", "4M2D6M", 3, "1M2D4M", 3},
        {"5M", "4M2D6M", 4, "5M", 6},
        {"4M", "2M3I4M", 0, "2M2I", 0},      // the read's bases inside the haplotype's insertion
        {"2M1D2M", "10M", 1, "2M1D2M", 1},
        {"1D4M", "10M", 2, "4M", 3},         // a leading deletion moves the start
        {"2S3M", "10M", 0, "2S3M", 0},
        {"6M", "4M", 0, "6M", 0},            // haplotype ops run out: the rest as it stands, merged
        {"3M", "4M", 7, "3M", 7},            // offset beyond the haplotype's query
    };
    for (const auto& c : cases) {
        Cigar out;
        const int off = parseCigar(c.read).projectToReference(parseCigar(c.hap), out, c.offset);
        EXPECT_EQ(out.toString(), c.want) << c.read << " " << c.hap;
        EXPECT_EQ(off, c.wantOffset) << c.read << " " << c.hap;
    }
}

TEST(CigarUtils, LeftAlignment) {
    EXPECT_EQ(leftAlign("3M1I1M", "CTTA", "CTTTA", false), "1M1I3M");
    EXPECT_EQ(leftAlign("3M1I1M", "CAAA", "CTTTA", false), "1M1I3M");
    EXPECT_EQ(leftAlign("3M1I1M", "CAAA", "CTTTA", true), "3M1I1M");
    EXPECT_EQ(leftAlign("3M1D2M", "CAAAGT", "CAAGT", false), "1M1D4M");
    EXPECT_EQ(leftAlign("2M2D1M", "AAAAA", "AAA", false), "2D3M");  // all the way to the start
    EXPECT_EQ(leftAlign("2S1M1D2M", "AAAA", "GGAAA", false), "2S1M1D2M") << "after a clip";
    EXPECT_EQ(leftAlign("2M1I1D2M", "AAAAA", "AAAAA", false), "1I2M1D2M") << "an indel after an indel stays";
}

TEST(CigarUtils, CalculateCigar) {
    const std::string ref = "ACGTTGCAAGGCTTAACCGATCGATTTGACC";
    Cigar c;
    ASSERT_TRUE(CigarUtils::calculateCigar(ref.data(), ref.size(), "", 0, c));
    EXPECT_EQ(c.toString(), std::to_string(ref.size()) + "D");
    ASSERT_TRUE(CigarUtils::calculateCigar(ref.data(), ref.size(), ref.data(), ref.size(), c));
    EXPECT_EQ(c.toString(), std::to_string(ref.size()) + "M");
    // A homopolymer deletion comes out left-aligned; an insertion and a SNP keep the rest matched.
    std::string del = ref;
    del.erase(26, 1);  // one T of TTT
    ASSERT_TRUE(CigarUtils::calculateCigar(ref.data(), ref.size(), del.data(), del.size(), c));
    EXPECT_EQ(c.toString(), "24M1D6M");
    std::string ins = ref;
    ins.insert(15, "GGG");
    ASSERT_TRUE(CigarUtils::calculateCigar(ref.data(), ref.size(), ins.data(), ins.size(), c));
    EXPECT_EQ(c.getReferenceLength(), (int)ref.size());
    EXPECT_EQ(c.getQueryLength(), (int)ins.size());
    // A shorter haplotype that ends early is padded out with a deletion to the window's end.
    const std::string head = ref.substr(0, 20);
    ASSERT_TRUE(CigarUtils::calculateCigar(ref.data(), ref.size(), head.data(), head.size(), c));
    EXPECT_EQ(c.getReferenceLength(), (int)ref.size());
}

// From 16 entries on the batch runs on the prepared reference; its CIGARs equal the single computations
// wherever both succeed with the same alignment (the single path may pick another co-optimal placement, so
// reference and query spans are what must always agree).
TEST(CigarUtils, BatchMatchesSingleComputation) {
    std::mt19937 rng(3);
    std::string ref;
    for (int i = 0; i < 120; i++) ref += "ACGT"[rng() % 4];
    std::vector<std::string> haps;
    for (int mask = 0; mask < 20; mask++) {
        std::string h = ref;
        if (mask & 1) h[100] = h[100] == 'A' ? 'C' : 'A';
        if (mask & 2) h.insert(70, "TTA");
        if (mask & 4) h.erase(40, 4);
        if (mask & 8) h[10] = h[10] == 'G' ? 'T' : 'G';
        if (mask & 16) h = h.substr(0, 90);
        haps.push_back(h);
    }
    haps.push_back("");
    std::vector<std::pair<const char*, size_t>> seqs;
    for (auto& h : haps) seqs.emplace_back(h.data(), h.size());
    const std::vector<Cigar> batch = CigarUtils::calculateCigars(ref.data(), ref.size(), seqs);
    ASSERT_EQ(batch.size(), haps.size());
    for (size_t k = 0; k < haps.size(); k++) {
        Cigar single;
        ASSERT_TRUE(CigarUtils::calculateCigar(ref.data(), ref.size(), haps[k].data(), haps[k].size(), single));
        ASSERT_FALSE(batch[k].empty()) << k;
        EXPECT_EQ(batch[k].getReferenceLength(), (int)ref.size()) << k;
        EXPECT_EQ(batch[k].getQueryLength(), (int)haps[k].size()) << k;
        if (k == 0) EXPECT_EQ(batch[k].toString(), "120M");
    }
    // Below 16 entries each one is computed on its own.
    seqs.resize(3);
    const std::vector<Cigar> few = CigarUtils::calculateCigars(ref.data(), ref.size(), seqs);
    for (size_t k = 0; k < 3; k++) {
        Cigar single;
        CigarUtils::calculateCigar(ref.data(), ref.size(), seqs[k].first, seqs[k].second, single);
        EXPECT_EQ(few[k], single);
    }
}

// Random CIGARs (M, I, D, with clips at the ends) over sequences of two letters, so that indels have room to
// move: trimming keeps exactly the window's query bases, projection keeps the read's, and left alignment keeps
// both lengths.
TEST(CigarUtils, RandomCigarsKeepTheirLengths) {
    std::mt19937 rng(11);
    auto randomCigar = [&](bool clips) {
        Cigar c;
        if (clips && rng() % 3 == 0) c.append(1 + rng() % 4, Cigar::S);
        const int ops = 1 + (int)(rng() % 6);
        for (int k = 0; k < ops; k++) {
            c.append(1 + rng() % 8, Cigar::M);
            if (k + 1 < ops) c.append(1 + rng() % 4, rng() % 2 ? Cigar::I : Cigar::D);
        }
        if (clips && rng() % 3 == 0) c.append(1 + rng() % 4, Cigar::S);
        return c;
    };
    auto randomBases = [&](int n) {
        std::string s;
        for (int i = 0; i < n; i++) s += "AC"[rng() % 2];
        return s;
    };
    for (int iter = 0; iter < 10000; iter++) {
        const Cigar c = randomCigar(true);
        const int qlen = c.getQueryLength();
        const int a = (int)(rng() % qlen), b = a + 1 + (int)(rng() % (qlen - a));
        Cigar t = c;
        trimCigar(t, a, b);
        ASSERT_EQ(t.getQueryLength(), b - a) << c.toString() << " " << a << "-" << b << " -> " << t.toString();

        const Cigar noClips = randomCigar(false);
        const std::string ref = randomBases(noClips.getReferenceLength());
        const std::string read = randomBases(noClips.getQueryLength());
        Cigar left;
        CigarUtils::leftAlignCigarSequentially(noClips, ref.data(), ref.size(), read.data(), read.size(), 0, 0, left,
                                               iter % 2);
        ASSERT_EQ(left.getReferenceLength(), noClips.getReferenceLength()) << noClips.toString() << " " << left.toString();
        ASSERT_EQ(left.getQueryLength(), noClips.getQueryLength()) << noClips.toString() << " " << left.toString();

        // A read inside the haplotype's query.
        const Cigar hap = randomCigar(false);
        const int hq = hap.getQueryLength();
        const int offset = (int)(rng() % hq);
        Cigar readCigar;
        readCigar.append(1 + rng() % (hq - offset), Cigar::M);
        Cigar projected;
        readCigar.projectToReference(hap, projected, offset);
        ASSERT_EQ(projected.getQueryLength(), readCigar.getQueryLength())
            << hap.toString() << " @" << offset << " " << readCigar.toString() << " -> " << projected.toString();
    }
}

}  // namespace

TEST(CigarUtils, ClipToQuery) {
    struct Case {
        const char* cigar;
        int qs, qe;
        const char* want;
        int offset;
    } cases[] = {
        {"10M5I10M", 5, 17, "5M5I2M", 5},
        {"3S10M", 0, 3, "3S", 0},
        {"10M5I10M", 5, 12, "5M2I", 5},
        {"5M3D5M", 7, 10, "3M", 10},   // a deletion before the window moves the reference offset
        {"5M3D5M", 2, 8, "3M3D3M", 2},  // one inside it is kept whole
        {"", 0, 5, "", 0},
    };
    for (const Case& c : cases) {
        Cigar cigar = parseCigar(c.cigar);
        EXPECT_EQ(cigar.clipToQuery(c.qs, c.qe), c.offset) << c.cigar << " " << c.qs;
        EXPECT_EQ(cigar.toString(), c.want) << c.cigar << " " << c.qs;
    }
}
