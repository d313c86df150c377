/*
 * Builds small aligned records over a random reference, passes them through the palindrome or the
 * homopolymer clipping transform, and checks whether the read comes back replaced and what the
 * replacement holds. The fixture supplies reference and header; record makes the input, run
 * applies the filter and settles who owns the result, and the tests compare CIGAR, bases,
 * qualities and aux strings with slices of the input. The palindrome tests call init with the
 * reference before apply, while the homopolymer tests apply without it. Option errors are compared
 * as exact text.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/Exception.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/filters/ReadClipTransforms.h"
#include "readdata/filters/ReadFilterTestUtil.h"
#include "support/TestSupport.h"

namespace {

using filtertest::failure;
using filtertest::make;

// Reverses first, then complements each letter through its base code: ACGG becomes GGCA and then
// CCGT. The cast keeps the table index from going negative where char is signed.
std::string revcomp(const std::string& s) {
    std::string out(s.rbegin(), s.rend());
    for (char& c : out) c = bamComplementLetters[bamBaseCodes[(unsigned char)c]];
    return out;
}

// A reference with chr1 (5000 random bases, written in lower case to check the upper-casing) and a header
// that also names chr2, which the reference lacks.
class ClipTransforms : public testing::Test {
protected:
    void SetUp() override {
        // The fixed seed gives the same 5000 bases on each run, so a failure can be repeated.
        std::mt19937 rng(11);
        chr1.resize(5000);
        for (char& c : chr1) c = "ACGT"[rng() % 4];
        std::string lower = chr1;
        for (char& c : lower) c = (char)tolower(c);
        std::string fa = ">chr1\n";
        // Sixty bases a line, so the last of the 84 lines holds 20; reference windows may straddle
        // a line break.
        for (size_t i = 0; i < lower.size(); i += 60) fa += lower.substr(i, 60) + "\n";
        testsupport::writeFile(dir.file("ref.fa"), fa);
        ref.reset(FAHandle::open(dir.file("ref.fa")));
        header = bamtest::makeHeader();
    }

    // A read with distinct qualities (base i has 2 + i % 40), BI/BD strings and two more aux fields.
    bamtest::RecordPtr record(uint16_t flag, int32_t pos, const char* cigar, const std::string& seq, int32_t mpos,
                              int32_t isize, int32_t tid = 0) {
        // A negative mpos also sets the mate's contig to -1, which makes the mate unplaced;
        // otherwise the mate shares the read's contig.
        auto r = bamtest::makeRecord("frag1", flag, tid, pos, cigar, seq.c_str(), 30, 60, mpos < 0 ? -1 : tid, mpos, isize);
        uint8_t* q = bam_get_qual(r.get());
        std::string bi, bd;
        for (size_t i = 0; i < seq.size(); ++i) {
            // The three patterns repeat at different lengths (40, 60 and 50), so a slice taken at
            // a slightly wrong offset, or BI mixed up with BD, shows as a mismatch.
            q[i] = (uint8_t)(2 + i % 40);
            bi += (char)('!' + i % 60);
            bd += (char)('#' + i % 50);
        }
        const char rg[] = "grp1";
        int32_t nm = 7;
        // RG and NM stand before and between the per-base strings, so cutting BI and BD has to
        // move other fields along intact. The Z lengths count the terminating NUL: sizeof rg is 5
        // for four letters.
        bam_aux_push(r.get(), "RG", 'Z', sizeof rg, rg);
        bam_aux_push(r.get(), "BI", 'Z', (int)bi.size() + 1, bi.c_str());
        bam_aux_push(r.get(), "NM", 'i', 4, &nm);
        bam_aux_push(r.get(), "BD", 'Z', (int)bd.size() + 1, bd.c_str());
        return r;
    }

    // The read after the transform; the result replaces the input or is the input.
    std::unique_ptr<Read> run(ReadFilter& f, const bam1_t* rec, int extra = 0, bool* replaced = nullptr) {
        // The input stays owned here, because apply takes a plain pointer and hands back either
        // that pointer or a new read.
        auto in = std::make_unique<BAMRead>(rec, header.get(), extra);
        Read* out = f.apply(in.get());
        EXPECT_TRUE(out);
        if (replaced) *replaced = out != in.get();
        // Returning the input moves ownership out. In the other case the input is destroyed on
        // return and the caller owns the new read, so a replacement must not point into the old
        // one.
        if (out == in.get()) return in;
        return std::unique_ptr<Read>(out);
    }

    void expectValid(const bam1_t* b) { filtertest::expectValidRecord(b, header.get(), dir.path()); }

    // Declared before ref and so destroyed after it: the handle goes away while the directory with
    // its FASTA file still exists.
    testsupport::TempDir dir;
    std::string chr1;
    std::unique_ptr<FAHandle> ref;
    bamtest::HeaderPtr header;
};

// A null string becomes "(none)", since comparing or building a std::string from null is
// undefined; a lost tag then shows up as a text mismatch.
std::string aux(const bam1_t* b, const char* tag) {
    const char* s = bam_aux_string(bam_aux_find(b, tag));
    return s ? s : "(none)";
}

TEST_F(ClipTransforms, PalindromeForwardStrand) {
    auto f = make("ClipPalindromeReadTransform");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->init(nullptr, ref.get(), nullptr));
    // 5S95M at 1000, isize 300: the window is [1290, 1300); the first ten bases read backwards must
    // complement it.
    std::string seq = revcomp(chr1.substr(1290, 10)) + chr1.substr(1005, 90);
    for (int matches : {10, 9, 8}) {
        std::string s = seq;
        // Spoils bases 0 and 2 as needed, both inside the ten compared. The swap always changes
        // the letter: A becomes C, anything else becomes A.
        for (int i = 0; i < 10 - matches; ++i) s[2 * i] = s[2 * i] == 'A' ? 'C' : 'A';
        auto rec = record(99, 1000, "5S95M", s, 1200, 300);
        bool replaced = false;
        auto out = run(*f, rec.get(), 0, &replaced);
        // With default options nine matches of ten (0.9) are enough and eight (0.8) are not.
        EXPECT_EQ(replaced, matches >= 9) << matches;
        if (!replaced) {
            // An untouched read must also leave the record at its old size.
            EXPECT_EQ(static_cast<BAMRead*>(out.get())->bam.data_len, rec->data_len);
            continue;
        }
        const bam1_t* b = &static_cast<BAMRead*>(out.get())->bam;
        // The five soft-clipped bases leave the sequence and stay in the CIGAR as a hard clip, so
        // the read shrinks from 100 bases to 95.
        EXPECT_EQ(out->cigarString(), "5H95M");
        EXPECT_EQ(out->len, 95);
        EXPECT_EQ(std::string(out->getBases(), 95), s.substr(5));
        // The first quality left is that of old base 5, because base i was given 2 + i.
        EXPECT_EQ(out->quals[0], 2 + 5);
        EXPECT_EQ(aux(b, "BI"), aux(rec.get(), "BI").substr(5));
        EXPECT_EQ(aux(b, "BD"), aux(rec.get(), "BD").substr(5));
        EXPECT_EQ(aux(b, "RG"), "grp1");
        EXPECT_EQ(bam_aux_int(bam_aux_find(b, "NM")), 7);
        // Soft-clipped bases lie before pos, so removing them moves neither pos nor the end, 1000
        // + 95 = 1095, nor the mate fields.
        EXPECT_EQ(b->core.pos, 1000);
        EXPECT_EQ(b->core.mpos, 1200);
        EXPECT_EQ(b->core.isize, 300);
        EXPECT_EQ(b->core.flag, 99);
        EXPECT_EQ(out->end, 1095u);
        expectValid(b);
    }
}

TEST_F(ClipTransforms, PalindromeReverseStrandAndSpareRoom) {
    auto f = make("ClipPalindromeReadTransform,min_palindrome_size=3,min_match_fraction=1");
    ASSERT_TRUE(f && f->init(nullptr, ref.get(), nullptr));
    // The read goes through the clone, so this also shows that options and reference reach it
    // without a separate init.
    std::unique_ptr<ReadFilter> clone(f->clone(ref.get()));
    // 95M4I at 1205 reverse, mate at 1000, isize -300: g = 7, window [1000, 1007) against the last seven bases.
    std::string seq = chr1.substr(1205, 92) + revcomp(chr1.substr(1000, 7));
    // The sequence has 92 + 7 = 99 bases, matching 95M4I. The last three M bases belong to the
    // palindrome too, yet just the four inserted ones are cut.
    auto rec = record(147, 1205, "95M4I", seq, 1000, -300);
    bool replaced = false;
    auto out = run(*clone, rec.get(), 64, &replaced);
    ASSERT_TRUE(replaced);
    const auto* br = static_cast<BAMRead*>(out.get());
    EXPECT_EQ(out->cigarString(), "95M4H");
    EXPECT_EQ(std::string(out->getBases(), 95), seq.substr(0, 95));
    EXPECT_EQ(aux(&br->bam, "BI"), aux(rec.get(), "BI").substr(0, 95));
    EXPECT_EQ(aux(&br->bam, "BD"), aux(rec.get(), "BD").substr(0, 95));
    // The new read keeps the old one's spare room.
    EXPECT_GE(br->bam.m_data - br->bam.data_len - out->len, 64);
    expectValid(&br->bam);
}

TEST_F(ClipTransforms, PalindromeNonCandidates) {
    auto f = make("ClipPalindromeReadTransform,min_match_fraction=0");  // any candidate would be clipped
    ASSERT_TRUE(f && f->init(nullptr, ref.get(), nullptr));
    std::string seq = chr1.substr(1000, 100);
    // Each rejected row differs from the candidate in what its text names; clipped tells whether a
    // new read is expected.
    struct Case {
        const char* what;
        uint16_t flag;
        int32_t pos;
        const char* cigar;
        int32_t mpos, isize, tid;
        bool clipped;
    } cases[] = {
        {"candidate", 99, 1000, "5S95M", 1200, 300, 0, true},
        {"first op M", 99, 1000, "95M5S", 1200, 300, 0, false},
        {"not proper", 97, 1000, "5S95M", 1200, 300, 0, false},
        {"not paired", 98, 1000, "5S95M", 1200, 300, 0, false},
        {"mate same strand", 67, 1000, "5S95M", 1200, 300, 0, false},
        {"mate unmapped", 107, 1000, "5S95M", 1200, 300, 0, false},
        {"isize 0", 99, 1000, "5S95M", 1200, 0, 0, false},
        {"forward past mate end", 99, 1000, "5S95M", 600, 300, 0, false},
        {"window before pos", 99, 1000, "5S95M", 1000, 5, 0, false},
        {"window before contig", 99, 2, "5S95M", 0, 5, 0, false},
        {"reverse, mate after end", 83, 1000, "95M5S", 1200, -300, 0, false},
        {"contig not in reference", 99, 1000, "5S95M", 1200, 300, 1, false},
        {"window past contig end", 99, 4900, "5S95M", 4950, 200, 0, false},
    };
    // The ten-base window ends at pos + isize for a forward read. With pos 1000 and isize 5 it
    // would start at 995, before the read; with pos 2 it would start at -3; with pos 4900 and
    // isize 200 it would end at 5100 on a contig of 5000.
    for (const auto& c : cases) {
        auto rec = record(c.flag, c.pos, c.cigar, seq, c.mpos, c.isize, c.tid);
        bool replaced = false;
        auto out = run(*f, rec.get(), 0, &replaced);
        EXPECT_EQ(replaced, c.clipped) << c.what;
    }
    // Reads without their own record pass.
    auto rec = record(99, 1000, "5S95M", seq, 1200, 300);
    BAMRead br(rec.get(), header.get(), 0);
    // Copying into the base class drops the BAM record, leaving a read the transform cannot
    // rebuild; it must come back as the same pointer.
    Read plain(br);
    EXPECT_EQ(f->apply(&plain), &plain);
    EXPECT_EQ(f->apply(nullptr), nullptr);
}

TEST_F(ClipTransforms, PalindromeOptionsAndReference) {
    EXPECT_EQ(failure("ClipPalindromeReadTransform,min_palindrome_size=1"),
              "ClipPalindromeReadTransform: min_palindrome_size val 1 is out of range [2, 2147483647]\n");
    // Parsing goes on after a bad option, so one call reports all three problems.
    EXPECT_EQ(failure("ClipPalindromeReadTransform,min_match_fraction=1.5,min_palindrome_size=x,size=2"),
              "ClipPalindromeReadTransform: min_match_fraction val 1.5 is out of range [0, 1]\n"
              "ClipPalindromeReadTransform: Invalid min_palindrome_size value x\n"
              "ClipPalindromeReadTransform: Unknown option size\n");
    EXPECT_EQ(failure("ClipPalindromeReadTransform,min_match_fraction=abc"),
              "ClipPalindromeReadTransform: Invalid min_match_fraction value abc\n");
    // A number too large for an int is reported as out of range with its original text, not
    // wrapped or called invalid.
    EXPECT_EQ(failure("ClipPalindromeReadTransform,min_palindrome_size=99999999999"),
              "ClipPalindromeReadTransform: min_palindrome_size val 99999999999 is out of range [2, 2147483647]\n");
    // Integer options accept hexadecimal, so 0x10 is 16.
    auto f = make("ClipPalindromeReadTransform,min_palindrome_size=0x10,min_match_fraction=0.5");
    ASSERT_TRUE(f);
    auto* p = static_cast<ClipPalindromeReadTransform*>(f.get());
    EXPECT_EQ(p->min_palindrome_size, 16);
    EXPECT_EQ(p->min_match_fraction, 0.5);

    testing::internal::CaptureStderr();
    // A missing reference makes init return false with a message, whereas clone has no such result
    // to give and throws.
    EXPECT_FALSE(f->init(nullptr, nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ClipPalindromeReadTransform: requires reference\n");
    EXPECT_THROW(f->clone(nullptr), RuntimeError);

    EXPECT_EQ(filtertest::usageText("ClipPalindromeReadTransform"),
              "ClipPalindromeReadTransform option:\n\n  --read_filter "
              "ClipPalindromeReadTransform,min_palindrome_size=INT,min_match_fraction=FLOAT\n\n");
}

// Bases around a homopolymer: filler that never repeats a letter twice in a row.
std::string filler(size_t n, const char* cycle = "CGT") {
    // The default cycle holds no A, so a run of A placed after it has exactly the intended length.
    // A cycle must not begin and end with the same letter, or the wrap would make a pair.
    std::string s;
    for (size_t i = 0; i < n; ++i) s += cycle[i % strlen(cycle)];
    return s;
}

TEST_F(ClipTransforms, HomopolymerForwardStrand) {
    auto f = make("Clip3EndSoftclipNearHomopolymerReadTransform");
    ASSERT_TRUE(f);
    // 90M10S: aligned bases ...CGT + eleven A + C next to the clip; window 15, run 11 at distance 1.
    std::string seq = filler(78) + std::string(11, 'A') + "C" + filler(10, "GT");
    // The lengths add up to 78 + 11 + 1 + 10 = 100. The run covers bases 78 to 88 and the window
    // 75 to 89, so the whole run is seen.
    auto rec = record(0, 500, "90M10S", seq, -1, 0);
    bool replaced = false;
    auto out = run(*f, rec.get(), 0, &replaced);
    ASSERT_TRUE(replaced);
    const auto* br = static_cast<BAMRead*>(out.get());
    // Unlike the palindrome transform, this one leaves no hard clip behind: 90M10S becomes 90M.
    EXPECT_EQ(out->cigarString(), "90M");
    EXPECT_EQ(std::string(out->getBases(), 90), seq.substr(0, 90));
    EXPECT_EQ(aux(&br->bam, "BI"), aux(rec.get(), "BI").substr(0, 90));
    EXPECT_EQ(aux(&br->bam, "RG"), "grp1");
    EXPECT_EQ(br->bam.core.pos, 500);
    expectValid(&br->bam);

    // The run six bases from the clip: only nine of it fall in the window of 15.
    seq = filler(73) + std::string(11, 'A') + "CGCGCG" + filler(10, "GT");
    rec = record(0, 500, "90M10S", seq, -1, 0);
    // The run now covers bases 73 to 83, and the window starting at 75 cuts off its first two.
    run(*f, rec.get(), 0, &replaced);
    EXPECT_FALSE(replaced);
    // With max_dist_to_hp=6 the window is 16: ten bases of the run at distance 6 qualify.
    auto g = make("Clip3EndSoftclipNearHomopolymerReadTransform,max_dist_to_hp=6");
    // One more base of window starts it at 74, which brings the visible run to ten; the same
    // record is now clipped.
    out = run(*g, rec.get(), 0, &replaced);
    EXPECT_TRUE(replaced);
    EXPECT_EQ(out->cigarString(), "90M");
}

TEST_F(ClipTransforms, HomopolymerReverseStrandKeepsHardClip) {
    auto f = make("Clip3EndSoftclipNearHomopolymerReadTransform");
    // Reverse strand, 5H10S80M: the 3' clip is the leading 10S; ten T two bases into the aligned part.
    std::string seq = filler(10, "AG") + "CA" + std::string(10, 'T') + filler(68);
    // Hard-clipped bases are not stored, so the sequence has 10 + 80 = 90 bases. The filler after
    // the T run starts with C and keeps the run at ten.
    auto rec = record(16, 700, "5H10S80M", seq, -1, 0);
    bool replaced = false;
    auto out = run(*f, rec.get(), 0, &replaced);
    ASSERT_TRUE(replaced);
    const auto* br = static_cast<BAMRead*>(out.get());
    // The existing 5H must survive and does not grow by the ten bases removed.
    EXPECT_EQ(out->cigarString(), "5H80M");
    EXPECT_EQ(std::string(out->getBases(), 80), seq.substr(10));
    EXPECT_EQ(out->quals[0], 2 + 10);
    EXPECT_EQ(aux(&br->bam, "BD"), aux(rec.get(), "BD").substr(10));
    EXPECT_EQ(br->bam.core.pos, 700);
    expectValid(&br->bam);

    // Unchanged: forward strand without a trailing clip, reverse strand without a leading one, unmapped.
    for (auto [flag, cigar] : {std::pair<uint16_t, const char*>{0, "10S80M"}, {16, "80M10S"}, {4, "10S80M"}}) {
        // The same 90 bases fit both CIGARs, so only flag and clip position change between the
        // rounds.
        rec = record(flag, 700, cigar, seq, -1, 0);
        run(*f, rec.get(), 0, &replaced);
        EXPECT_FALSE(replaced) << flag << " " << cigar;
    }
}

TEST_F(ClipTransforms, HomopolymerTiesAndDebugLine) {
    auto f = make("Clip3EndSoftclipNearHomopolymerReadTransform,min_hp_len=4,max_dist_to_hp=6,debug=1");
    ASSERT_TRUE(f);
    // Window of 10 next to the clip, read from the clip inward: C, AAAA, G, TTTT. Of the two runs of four the
    // one nearer the clip decides: distance 1.
    std::string seq = filler(17) + "TTTTGAAAAC" + "GG";
    // The aligned part is 17 + 10 = 27 bases, and the window of 4 + 6 = 10 holds exactly the
    // letters TTTTGAAAAC.
    auto rec = record(0, 100, "27M2S", seq, -1, 0);
    testing::internal::CaptureStderr();
    bool replaced = false;
    auto out = run(*f, rec.get(), 0, &replaced);
    // The debug line prints the window in stored order, although the distance counts from the clip
    // inward: the single C gives dist 1.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "frag1\t0\t27M2S\tTTTTGAAAAC\trep -A rl 4 dist 1\n");
    EXPECT_TRUE(replaced);
    EXPECT_EQ(out->cigarString(), "27M");

    // No line when the run is shorter than min_hp_len.
    rec = record(0, 100, "27M2S", filler(27) + "GG", -1, 0);
    testing::internal::CaptureStderr();
    run(*f, rec.get(), 0, &replaced);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(replaced);
}

TEST_F(ClipTransforms, HomopolymerOptions) {
    const char* n = "Clip3EndSoftclipNearHomopolymerReadTransform";
    EXPECT_EQ(failure(std::string(n) + ",min_hp_len=3"),
              std::string(n) + ": min_hp_len val 3 is out of range [4, 2147483647]\n");
    // Messages follow the sorted option names, not the order written: debug comes first although
    // max_dist_to_hp was given first.
    EXPECT_EQ(failure(std::string(n) + ",max_dist_to_hp=0,debug=-1,min_hp=5"),
              std::string(n) + ": debug val -1 is out of range [0, 2147483647]\n" + n +
                  ": max_dist_to_hp val 0 is out of range [1, 2147483647]\n" + n + ": Unknown option min_hp\n");
    EXPECT_EQ(failure(std::string(n) + ",min_hp_len=ten"), std::string(n) + ": Invalid min_hp_len value ten\n");
    auto f = make(std::string(n) + ",min_hp_len=12,max_dist_to_hp=0x3");
    ASSERT_TRUE(f);
    // The clone is made before init and without a reference, and still carries the parsed values.
    std::unique_ptr<ReadFilter> c(f->clone(nullptr));
    auto* h = static_cast<Clip3EndSoftclipNearHomopolymerReadTransform*>(c.get());
    EXPECT_EQ(h->min_hp_len, 12);
    EXPECT_EQ(h->max_dist_to_hp, 3);
    EXPECT_TRUE(f->init(nullptr, nullptr, nullptr));
}

}  // namespace
