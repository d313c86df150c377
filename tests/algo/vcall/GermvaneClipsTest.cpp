// Germvane's own pieces: the variant-type words, the homopolymer-error clipping and the large-indel trimming of
// read clips (hand-made reads against a random reference), the breakend allele text and the choice of a
// breakend allele's haplotype.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "algo/vcall/Germvane.h"
#include "algo/vcall/HaplotyperSite.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

using namespace bamtest;

namespace {

TEST(GermvaneOptions, VariantTypes) {
    struct Case {
        const char* text;
        bool ok;
        int bits;
        const char* bad;
    };
    for (const Case& c : {Case{"snp,BND", true, 9, ""}, Case{"all", true, 11, ""}, Case{"ALL", true, 11, ""},
                          Case{"indel", true, 2, ""}, Case{"snp,indel,snp", true, 3, ""},
                          Case{"snp,mnp", false, 0, "mnp"}, Case{"snp,", false, 0, ""},
                          Case{"all,snp", false, 0, "all"}}) {
        int bits = -1;
        std::string bad = "?";
        EXPECT_EQ(Germvane::parseVariantTypes(c.text, bits, bad), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(bits, c.bits) << c.text;
        if (!c.ok) EXPECT_EQ(bad, c.bad) << c.text;
    }
}

struct ClipFixture {
    HeaderPtr header = makeHeader();
    std::string ref;
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<ReadClip> clips;

    // A random reference of 300 bases with a run of runLength 'A's at 100 (its neighbours are not 'A').
    explicit ClipFixture(int runLength) {
        std::mt19937 rng(5);
        ref.assign(300, 'C');
        for (char& c : ref) c = "CGT"[rng() % 3];  // no 'A' anywhere: no other run, no run extension
        for (int i = 0; i < runLength; ++i) ref[(size_t)(100 + i)] = 'A';
    }
    // A read of the reference at pos with the given CIGAR; mismatches at the listed reference positions.
    Read* add(const char* name, uint16_t flag, int pos, const char* cigar, int length,
              const std::vector<int>& mismatches = {}, int q = 30) {
        std::string seq = ref.substr((size_t)pos, (size_t)length);
        for (int m : mismatches) seq[(size_t)(m - pos)] = seq[(size_t)(m - pos)] == 'C' ? 'G' : 'C';
        RecordPtr b = makeRecord(name, flag, 0, pos, cigar, seq.c_str(), q);
        reads.push_back(std::make_unique<BAMRead>(b.get(), header.get(), 0));
        return reads.back().get();
    }
    void setQual(Read* r, int offset, uint8_t q) { const_cast<uint8_t*>(r->getQuals())[offset] = q; }
    void makeClips() {
        std::list<Read*> list;
        for (auto& r : reads) list.push_back(r.get());
        clips.clear();
        makeReadClips(0, 300, 0, list, clips, 0);
    }
    void clip(int minErrors, int minQual, const Haplotyper::VarMap* events = nullptr) {
        makeClips();
        Haplotyper::Engine::clipStrErrors(clips, minErrors, minQual, std::vector<char>(ref.begin(), ref.end()), 0, 300,
                                          events);
    }
};

// Forward reads end just before the first of enough high-quality mismatches after the run; reverse reads start at
// the mismatch nearest the run before it; a run of 9 bases, too few mismatches or mismatches at the quality limit
// leave the clip alone; an event between the mismatch and the read's far end keeps it.
TEST(GermvaneClips, HomopolymerErrorClipping) {
    {
        ClipFixture f(10);
        f.add("fwd", 0, 60, "100M", 100, {120, 125, 130});
        f.clip(3, 6);
        ASSERT_EQ(f.clips.size(), 1u);
        EXPECT_EQ(f.clips[0].eloc, 120u);
        EXPECT_EQ(f.clips[0].eoff, 60);
        EXPECT_EQ(f.clips[0].sloc, 60u);
    }
    {
        ClipFixture f(10);
        f.add("fwd", 0, 60, "100M", 100, {120, 125});
        f.clip(3, 6);
        EXPECT_EQ(f.clips[0].eloc, 160u);
        EXPECT_EQ(f.clips[0].eoff, 100);
    }
    {
        ClipFixture f(9);
        f.add("fwd", 0, 60, "100M", 100, {120, 125, 130});
        f.clip(3, 6);
        EXPECT_EQ(f.clips[0].eloc, 160u);
    }
    {
        // The first mismatch has quality 6 = the limit: the other two are too few.
        ClipFixture f(10);
        Read* r = f.add("fwd", 0, 60, "100M", 100, {120, 125, 130});
        f.setQual(r, 60, 6);
        f.clip(3, 6);
        EXPECT_EQ(f.clips[0].eloc, 160u);
        // With quality 7 it counts again.
        f.setQual(r, 60, 7);
        f.clip(3, 6);
        EXPECT_EQ(f.clips[0].eloc, 120u);
    }
    {
        // Reverse read over the run: mismatches at 70, 80, 90 before it; the start moves to 90, and the clips
        // are sorted again by start.
        ClipFixture f(10);
        f.add("rev", 16, 50, "100M", 100, {70, 80, 90});
        f.add("other", 0, 60, "30M", 30);
        f.clip(3, 6);
        ASSERT_EQ(f.clips.size(), 2u);
        EXPECT_STREQ(f.clips[0].read->name, "other");
        EXPECT_EQ(f.clips[1].sloc, 90u);
        EXPECT_EQ(f.clips[1].soff, 40);
        EXPECT_EQ(f.clips[1].eloc, 150u);
        // A forward read with the same mismatches before the run is unchanged (its walk is after the run).
        ClipFixture g(10);
        g.add("fwd", 0, 50, "100M", 100, {70, 80, 90});
        g.clip(3, 6);
        EXPECT_EQ(g.clips[0].sloc, 50u);
        EXPECT_EQ(g.clips[0].eloc, 150u);
    }
    {
        // An event at 75 lies in [start - 1, 90]: the reverse clip stays; one at 95 does not.
        for (uint32_t at : {75u, 95u}) {
            ClipFixture f(10);
            f.add("rev", 16, 50, "100M", 100, {70, 80, 90});
            Haplotyper::VarMap events;
            events[at].push_back(Haplotyper::VarMapEntry{});
            f.clip(3, 6, &events);
            EXPECT_EQ(f.clips[0].sloc, at == 75 ? 50u : 90u) << at;
        }
    }
}

TEST(GermvaneClips, LargeIndelTrimming) {
    {
        // n = 5: a 10-base leading soft clip keeps its last 5 bases; a 5-base one is kept whole (nothing changes).
        ClipFixture f(0);
        f.add("sc10", 0, 110, "10S60M", 70);
        f.add("sc5", 0, 205, "5S60M", 65);
        f.makeClips();
        ASSERT_EQ(f.clips.size(), 2u);
        ASSERT_EQ(f.clips[0].sloc, 100u);
        const ReadClip sc5 = f.clips[1];
        Haplotyper::Engine::trimLargeIndels(f.clips, 0, 300, 5);
        ASSERT_EQ(f.clips.size(), 2u);
        EXPECT_EQ(f.clips[0].soff, 5);
        EXPECT_EQ(f.clips[0].sloc, 105u);
        EXPECT_EQ(f.clips[1].soff, sc5.soff);
        EXPECT_EQ(f.clips[1].sloc, sc5.sloc);
        // A trailing soft clip of 12 keeps 5 bases after the alignment end.
        ClipFixture g(0);
        g.add("tail", 0, 100, "60M12S", 72);
        g.makeClips();
        Haplotyper::Engine::trimLargeIndels(g.clips, 0, 300, 5);
        EXPECT_EQ(g.clips[0].eoff, 65);
        EXPECT_EQ(g.clips[0].eloc, 165u);
    }
    {
        // An 11-base insertion splits the clip (n = 5), a 10-base one does not.
        ClipFixture f(0);
        std::string seq = f.ref.substr(100, 30) + std::string(11, 'A') + f.ref.substr(130, 30);
        RecordPtr b = makeRecord("ins11", 0, 0, 100, "30M11I30M", seq.c_str());
        f.reads.push_back(std::make_unique<BAMRead>(b.get(), f.header.get(), 0));
        f.makeClips();
        ASSERT_EQ(f.clips.size(), 1u);
        Haplotyper::Engine::trimLargeIndels(f.clips, 0, 300, 5);
        ASSERT_EQ(f.clips.size(), 2u);
        EXPECT_EQ(f.clips[0].sloc, 100u);
        EXPECT_EQ(f.clips[0].eoff, 35);
        EXPECT_EQ(f.clips[0].eloc, 135u);
        EXPECT_EQ(f.clips[0].aend, 130u);
        EXPECT_EQ(f.clips[1].soff, 36);
        EXPECT_EQ(f.clips[1].sloc, 125u);
        EXPECT_EQ(f.clips[1].apos, 130u);
        EXPECT_EQ(f.clips[1].eoff, 71);

        ClipFixture g(0);
        seq = g.ref.substr(100, 30) + std::string(10, 'A') + g.ref.substr(130, 30);
        b = makeRecord("ins10", 0, 0, 100, "30M10I30M", seq.c_str());
        g.reads.push_back(std::make_unique<BAMRead>(b.get(), g.header.get(), 0));
        g.makeClips();
        Haplotyper::Engine::trimLargeIndels(g.clips, 0, 300, 5);
        EXPECT_EQ(g.clips.size(), 1u);
    }
    {
        // Overlapping mates, both with long soft clips: linked, so never trimmed.
        ClipFixture f(0);
        std::string s1 = std::string(10, 'A') + f.ref.substr(100, 60);
        RecordPtr a = makeRecord("pair", 0x1 | 0x20 | 0x40, 0, 100, "10S60M", s1.c_str(), 30, 60, 0, 120, 100);
        std::string s2 = f.ref.substr(120, 60) + std::string(10, 'A');
        RecordPtr b = makeRecord("pair", 0x1 | 0x10 | 0x80, 0, 120, "60M10S", s2.c_str(), 30, 60, 0, 100, -100);
        f.reads.push_back(std::make_unique<BAMRead>(a.get(), f.header.get(), 0));
        f.reads.push_back(std::make_unique<BAMRead>(b.get(), f.header.get(), 0));
        f.makeClips();
        linkOverlappingMates(f.clips, 20, 0, 255);
        ASSERT_EQ(f.clips.size(), 2u);
        ASSERT_TRUE(f.clips[0].mate || f.clips[1].mate);
        const std::vector<ReadClip> before = f.clips;
        Haplotyper::Engine::trimLargeIndels(f.clips, 0, 300, 5);
        for (size_t i = 0; i < 2; ++i) {
            if (!before[i].mate) continue;
            EXPECT_EQ(f.clips[i].soff, before[i].soff);
            EXPECT_EQ(f.clips[i].sloc, before[i].sloc);
            EXPECT_EQ(f.clips[i].eoff, before[i].eoff);
        }
    }
}

TEST(GermvaneSite, BreakendTextAndHaplotype) {
    const Allele ref("G", 1);
    char out[8] = {};
    // Clipped bases at the haplotype's start: the event is the clip plus the first aligned base.
    HaplotyperSite::breakendText(ref, Allele("TTAG", 4), 2, out);
    EXPECT_EQ(std::string(out, 5), ".TTAG");
    // At its end: the last aligned base plus the clip.
    HaplotyperSite::breakendText(ref, Allele("GCCA", 4), 3, out);
    EXPECT_EQ(std::string(out, 5), "GCCA.");

    // Three reads x three haplotypes; alleles REF and one ALT carried by haplotypes 1 and 2.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> hapLk = {-1, -2, -3,   // read 0
                                       -9, -1, -5,   // read 1: best for the ALT
                                       -9, -4, -0.5};  // read 2: best for the ALT
    const std::vector<double> alleleLk = {-1, -2,  // read 0 supports REF
                                          -9, -1,  -9, -0.5};
    const std::vector<std::vector<int>> haps = {{0}, {1, 2}};
    double score = 0;
    // Haplotype 1 sums -1 - 4 = -5, haplotype 2 -5 - 0.5 = -5.5.
    EXPECT_EQ(HaplotyperSite::pickAlleleHaplotype(1, 2, 3, haps, hapLk.data(), 3, alleleLk.data(), score), 1);
    EXPECT_DOUBLE_EQ(score, -5);
    // A read whose ALT cell is within 0.2 of REF takes no part, nor one whose REF cell is not a number.
    const std::vector<double> close = {-1, -2, -1.1, -1, nan, -0.5};
    EXPECT_EQ(HaplotyperSite::pickAlleleHaplotype(1, 2, 3, haps, hapLk.data(), 3, close.data(), score), 1);
    EXPECT_DOUBLE_EQ(score, 0);
    const std::vector<std::vector<int>> none = {{0}, {}};
    EXPECT_EQ(HaplotyperSite::pickAlleleHaplotype(1, 2, 3, none, hapLk.data(), 3, alleleLk.data(), score), -1);
    EXPECT_TRUE(std::isinf(score) && score < 0);
}

}  // namespace
