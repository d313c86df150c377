// Local assembly of Haplotyper region tasks on hand-made reads: the assembler choice by mode and depth, a SNP
// found and trimmed by each assembler (the multi-k mode falling back when it cannot run), a region without
// variation, given alleles (haplotypes, CIGARs, events, the window limit), the histograms, and the trace text of
// read-sequence entries.
#include "algo/assembler/HaplotypeLess.h"
#include "algo/assembler/ReadSequenceList.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/HaplotyperAssemble.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "support/TestSupport.h"

#include <memory>
#include <random>
#include <set>

using namespace bamtest;

namespace {

// The same seed gives the same bases on every platform: the output of mt19937 is fixed by the
// standard, and the plain remainder avoids library-specific distributions.
std::string randomBases(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

TEST(HaplotyperAssemble, AssemblerChoice) {
    struct Case {
        int mode, depth;
        bool kmer, fg, fgWhenSingle;
    };
    // The depth at which modes 1 and 4 switch to the feature graph alone. Modes 0, 5 and 7 give
    // the same choice on both sides of it.
    const int r = 10000;
    const std::vector<Case> cases = {
        {0, 50, true, false, false},     {0, 20000, true, false, false},
        {1, 9999, true, false, false},   {1, 10000, false, true, false},   // the switch depth itself: feature graph
        {2, 50, false, true, false},     {3, 50, true, true, false},
        {4, 50, true, false, true},      {4, 10000, false, true, false},
        {5, 50, false, false, false},    {7, 20000, false, false, false},
    };
    for (const Case& c : cases) {
        const auto got = hapasm::chooseAssemblers(c.mode, c.depth, r);
        EXPECT_EQ(got.kmer, c.kmer) << c.mode << " " << c.depth;
        EXPECT_EQ(got.featureGraph, c.fg) << c.mode << " " << c.depth;
        EXPECT_EQ(got.featureGraphWhenSingle, c.fgWhenSingle) << c.mode << " " << c.depth;
    }
}

// A 600-base reference, region [250, 350) padded by 100; reads of 100 bases every 5 bases over the window,
// every other one carrying the alternative of a SNP at 300 when asked.
struct TaskFixture {
    // The padded window is [150, 450), so reads start at 150, 155 and so on up to 350: 41 starts
    // with two copies each, 82 reads.
    static constexpr uint32_t kStart = 250, kEnd = 350, kPad = 100;
    HeaderPtr header = makeHeader();
    std::string ref = randomBases(600, 5);
    // The fixture owns the reads, parameters and counters, while a task holds only pointers to
    // them, so it must outlive every task it makes.
    std::vector<std::unique_ptr<BAMRead>> reads;
    Haplotyper::Param param;
    Haplotyper::AssemblyMetrics stats;
    char alt = 0;

    explicit TaskFixture(bool snp) {
        alt = ref[300] == 'A' ? 'G' : 'A';
        int i = 0;
        for (uint32_t pos = kStart - kPad; pos + 100 <= kEnd + kPad; pos += 5, ++i) {
            for (int copy = 0; copy < 2; ++copy) {
                std::string seq = ref.substr(pos, 100);
                // The range test keeps the index inside the read. Starts 205 to 300 cover the SNP,
                // so 20 of the 40 reads over it carry the alternative base.
                if (snp && copy == 1 && pos <= 300 && 300 < pos + 100) seq[300 - pos] = alt;
                const std::string name = "r" + std::to_string(i) + "_" + std::to_string(copy);
                // The second copy is on the reverse strand, so each start is covered from both
                // strands. Names are unique, which leaves no two reads as mates.
                RecordPtr b = makeRecord(name.c_str(), copy ? 0x10 : 0, 0, (int32_t)pos, "100M", seq.c_str());
                reads.push_back(std::make_unique<BAMRead>(b.get(), header.get(), 0));
            }
        }
    }

    std::unique_ptr<Haplotyper::AssemblyTask> task(uint32_t start = kStart, uint32_t end = kEnd) {
        auto t = std::make_unique<Haplotyper::AssemblyTask>();
        t->region = {"chr1", start, end};
        // The arithmetic is unsigned and ref has 600 bases, so start must be at least 100 and end
        // at most 500.
        t->padded = {"chr1", start - kPad, end + kPad};
        t->ref.assign(ref.begin() + (start - kPad), ref.begin() + (end + kPad));
        for (auto& r : reads) t->reads.push_back(r.get());
        // Clips are cut to the padded window, not to the region, and must exist before overlapping
        // mates can be linked.
        makeReadClips(t->padded.start, t->padded.end, (uint8_t)param.min_base_qual, t->reads, t->clips,
                      (int)param.clip_flags);
        linkOverlappingMates(t->clips, 20, 0, 255);
        t->activity.assign(t->ref.size(), 0.0);
        t->minDepth = 40;
        t->param = &param;
        t->stats = &stats;
        return t;
    }

    // The set hides order and duplicates, so the number of haplotypes and their sorting are
    // checked separately.
    std::set<std::string> haplotypeTexts(const Haplotyper::AssemblyTask& t) const {
        std::set<std::string> out;
        for (const Haplotype* h : t.haplotypes) out.insert(std::string(h->bases, h->length));
        return out;
    }
    // The reference of the trimmed padded interval, and the same with the SNP.
    std::set<std::string> expectedSnpHaplotypes(const Haplotyper::AssemblyTask& t) const {
        // Built from the interval the task itself chose, so the comparison holds however far the
        // trimming went, as long as position 300 lies inside.
        std::string r = ref.substr(t.trimmedPadded.start, t.trimmedPadded.end - t.trimmedPadded.start);
        std::string a = r;
        a[300 - t.trimmedPadded.start] = alt;
        return {r, a};
    }
};

TEST(HaplotyperAssemble, FindsAndTrimsASnpWithEachAssembler) {
    // The result has to be the same whichever assembler the mode selects, including a mode with
    // the 8 bit set.
    for (int mode : {0, 1, 2, 3, 4, 8 | 1}) {
        TaskFixture f(true);
        f.param.assemble_mode = mode;
        auto t = f.task();
        hapasm::assembleRegion(t.get());
        EXPECT_EQ(t->state, 1);
        ASSERT_EQ(t->haplotypes.size(), 2u) << "mode " << mode;
        EXPECT_EQ(f.haplotypeTexts(*t), f.expectedSnpHaplotypes(*t)) << "mode " << mode;
        // length ascending, then bases
        for (size_t i = 1; i < t->haplotypes.size(); ++i) {
            const Haplotype *a = t->haplotypes[i - 1], *b = t->haplotypes[i];
            EXPECT_TRUE(a->length < b->length ||
                        (a->length == b->length && std::string(a->bases, a->length) < std::string(b->bases, b->length)));
        }
        // the SNP margin of 20 inside the region, then widened by the region extension within the window
        EXPECT_STREQ(t->trimmed.contig, "chr1");
        // The SNP covers [300, 301); a margin of 20 on each side gives [280, 321).
        EXPECT_EQ(t->trimmed.start, 280u) << "mode " << mode;
        EXPECT_EQ(t->trimmed.end, 321u) << "mode " << mode;
        EXPECT_LE(t->trimmedPadded.start, t->trimmed.start);
        EXPECT_GE(t->trimmedPadded.end, t->trimmed.end);
        EXPECT_GE(t->trimmedPadded.start, t->padded.start);
        EXPECT_LE(t->trimmedPadded.end, t->padded.end);
    }
}

TEST(HaplotyperAssemble, NoVariationNoAssemblerOrEmptyRegion) {
    {
        TaskFixture f(false);
        auto t = f.task();
        // Preset to values no real result would have, so the zeros below prove that a region
        // without variation has its interval overwritten.
        t->trimmed = {"x", 7, 9};
        hapasm::assembleRegion(t.get());
        EXPECT_TRUE(t->haplotypes.empty());
        EXPECT_STREQ(t->trimmed.contig, "chr1");
        EXPECT_EQ(t->trimmed.start, 0u);
        EXPECT_EQ(t->trimmed.end, 0u);
        EXPECT_EQ(t->trimmedPadded.start, 0u);
        EXPECT_EQ(t->trimmedPadded.end, 0u);
    }
    for (int mode : {5, 7, 8 | 6}) {   // no assembler runs
        TaskFixture f(true);
        f.param.assemble_mode = mode;
        auto t = f.task();
        hapasm::assembleRegion(t.get());
        EXPECT_TRUE(t->haplotypes.empty()) << mode;
        EXPECT_EQ(t->trimmed.end, 0u) << mode;
    }
    {
        TaskFixture f(true);
        // An empty region with a padded window that is not empty. The task is marked done, but the
        // preset interval stays as it was, unlike in the case without variation.
        auto t = f.task(300, 300);
        t->trimmed = {"x", 7, 9};
        hapasm::assembleRegion(t.get());
        EXPECT_EQ(t->state, 1);
        EXPECT_TRUE(t->haplotypes.empty());
        EXPECT_STREQ(t->trimmed.contig, "x");
        EXPECT_EQ(t->trimmed.start, 7u);
    }
}

TEST(HaplotyperAssemble, GivenAllelesBecomeHaplotypesAndEvents) {
    // The alleles below point into this text and into ins, sub and del, so all of them have to
    // live as long as g.
    const std::string window = randomBases(40, 9);
    Haplotype ref;
    ref.bases = window.data();
    ref.length = window.size();
    ref.isRef = true;
    ref.loc = {1000, 1040, "chr1"};
    const Interval padded{"chr1", 1000, 1040};
    Haplotyper::VarMap given;
    const std::string ins = window.substr(10, 1) + "TTT", sub = "G", del = window.substr(30, 4);
    // Keyed by reference position, and both alleles begin with the base at that position, so the
    // inserted TTT follows base 1010.
    given[1010].push_back({-1, Allele(window.data() + 10, 1), Allele(ins.data(), 4, 1u << 31)});
    given[1020].push_back({-1, Allele(window.data() + 20, 1), Allele(sub.data(), 1)});
    // Four reference bases are replaced by the first of them, which removes the three bases at
    // 1031 to 1033.
    given[1030].push_back({-1, Allele(del.data(), 4), Allele(del.data(), 1, 1u << 31)});
    given[1035].push_back({-1, Allele(window.data() + 35, 2), Allele()});          // no alternative bases
    // Would end at 1038 + 3 = 1041, beyond the window end of 1040, and gives neither a haplotype
    // nor an event.
    given[1038].push_back({-1, Allele(window.data() + 38, 3), Allele(sub.data(), 1)});  // ends past the window
    hapasm::GivenAlleles g;
    g.build(given, ref, padded);
    ASSERT_EQ(g.haplotypes.size(), 3u);
    // One more than the haplotypes: the allele without alternative bases yields an event but no
    // haplotype of its own.
    ASSERT_EQ(g.events.size(), 4u);
    struct Want {
        std::string bases, cigar;
        // The event type is 0 for the substitution, 1 for the insertion and 2 for the deletion.
        // The end is the start plus the reference allele's length, 1030 + 4 = 1034, and the length
        // is that of the alternative allele, 4 for the insertion.
        int type, start, end, length;
    };
    const std::vector<Want> want = {
        {window.substr(0, 11) + "TTT" + window.substr(11), "11M3I29M", 1, 1010, 1011, 4},
        {window.substr(0, 20) + "G" + window.substr(21), "40M", 0, 1020, 1021, 1},
        {window.substr(0, 31) + window.substr(34), "31M3D6M", 2, 1030, 1034, 1},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        const Haplotype& h = *g.haplotypes[i];
        EXPECT_EQ(std::string(h.bases, h.length), want[i].bases) << i;
        // Each CIGAR consumes the 40 reference bases of the window: 11 + 29 around the insertion,
        // 31 + 3 + 6 across the deletion.
        EXPECT_EQ(h.cigar.toString(), want[i].cigar) << i;
        // The location stays that of the whole window even where the haplotype has 43 or 37 bases.
        EXPECT_EQ(h.loc.start, 1000);
        EXPECT_EQ(h.loc.end, 1040);
        EXPECT_FALSE(h.isRef);
        const Event& e = g.events[i];
        EXPECT_EQ(e.type, want[i].type) << i;
        EXPECT_EQ(e.loc.start, want[i].start) << i;
        EXPECT_EQ(e.loc.end, want[i].end) << i;
        EXPECT_EQ(e.length, want[i].length) << i;
        EXPECT_EQ(e.haplotype, &h);
        EXPECT_EQ(e.offset, 0);
    }
    EXPECT_EQ(g.forced.size(), 3u);
    // the allele without alternative bases: a deletion on the reference haplotype
    EXPECT_EQ(g.events[3].type, 2);
    // Two reference bases from 1035 give the end 1037. The event hangs on the reference haplotype,
    // and its length is 0 because there is no alternative base.
    EXPECT_EQ(g.events[3].loc.start, 1035);
    EXPECT_EQ(g.events[3].loc.end, 1037);
    EXPECT_EQ(g.events[3].haplotype, &ref);
    EXPECT_EQ(g.events[3].length, 0);
}

TEST(HaplotyperAssemble, GivenAlleleIsAssembledWithoutReadSupport) {
    TaskFixture f(false);
    f.param.assemble_mode = 2;   // given alleles run only the k-mer assembly, whatever the mode
    auto t = f.task();
    const std::string alt = f.ref.substr(320, 1) + "CC";
    // Stored in the task first, so that the allele's pointer refers to text that lives as long as
    // the task.
    t->givenText.push_back(alt);
    // The task's reference begins at the padded start, 150, so position 320 is index 170.
    t->givenEvents[320].push_back({-1, Allele(t->ref.data() + (320 - t->padded.start), 1),
                                   Allele(t->givenText.back().data(), 3, 1u << 31)});
    hapasm::assembleRegion(t.get());
    ASSERT_FALSE(t->haplotypes.empty());
    bool found = false;
    for (const Haplotype* h : t->haplotypes) {
        const std::string s(h->bases, h->length);
        // Looks for the insertion with its flanks, 21 bases from 300 and 10 from 321, because the
        // trimmed ends of the haplotype are not known beforehand.
        found = found || s.find(f.ref.substr(300, 21) + "CC" + f.ref.substr(321, 10)) != std::string::npos;
    }
    EXPECT_TRUE(found);
    EXPECT_LE(t->trimmed.start, 320u);
    EXPECT_GT(t->trimmed.end, 320u);
}

TEST(HaplotyperAssemble, AssemblyHistograms) {
    TaskFixture f(true);
    f.param.output_assemble_metric = true;
    auto t = f.task();
    // The histogram is indexed by haplotype count, so one region with two haplotypes adds 1 to bin
    // 2; the sum below shows that no other bin was touched.
    hapasm::assembleRegion(t.get());
    // the k-mer assembler's result set: the reference and the SNP haplotype; every read occurs in one of them
    EXPECT_EQ(f.stats.hist_org_hcnt[2], 1u);
    uint64_t total = 0;
    for (uint64_t v : f.stats.hist_org_hcnt) total += v;
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(f.stats.hist_unmatched_read_ratio[0], 1u);
    // without the option nothing is counted
    TaskFixture g(true);
    auto u = g.task();
    hapasm::assembleRegion(u.get());
    EXPECT_EQ(g.stats.hist_org_hcnt[2], 0u);
}

TEST(HaplotyperAssemble, DebugLociTrace) {
    TaskFixture f(true);
    auto t = f.task();
    // the assembler's trace also writes its graphs into the working directory
    testsupport::TempDir dir;
    // Saved so that the process can leave the temporary directory again before that directory goes
    // out of scope.
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // This setting outlives the call and would affect later tasks, so it is cleared with empty
    // text once the output is captured.
    Haplotyper::parseDebugLocations("chr1:300-310#7");
    testing::internal::CaptureStderr();
    hapasm::assembleRegion(t.get());
    const std::string err = testing::internal::GetCapturedStderr();
    Haplotyper::parseDebugLocations("");
    std::filesystem::current_path(cwd);
    // The trace prints 1-based closed intervals: [250, 350) becomes 251-350 and the trimmed [280,
    // 321) becomes 281-321. The spelling has to match the printed text letter for letter.
    for (const std::string& line :
         {std::string("@chr1:251-350 chr1:151-450\n"), std::string("R0\tr0_0\t151\t"),
          std::string("extened active region chr1:151-450\nrefHaplotype : "), std::string("read clips matching haps:\n"),
          std::string("ref:0-300:(0,300):1:"), std::string("Total 0 unmatched reads\n"),
          std::string("haplotype after assembleReads:2\n0 : "), std::string("after trim :\n"),
          "#chr1:281-321 R" + std::to_string(t->clips.size()) + " H2\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n---\n" << err.substr(0, 2000);
    // a region the debug loci do not name prints nothing
    auto u = f.task();
    // Neither entry applies: one names another contig and the other ends before the region. The
    // assembly must still find both haplotypes.
    Haplotyper::parseDebugLocations("chr2:1-100000,chr1:1-100#7");
    testing::internal::CaptureStderr();
    hapasm::assembleRegion(u.get());
    const std::string quiet = testing::internal::GetCapturedStderr();
    Haplotyper::parseDebugLocations("");
    EXPECT_EQ(quiet.find("extened"), std::string::npos);
    EXPECT_EQ(u->haplotypes.size(), 2u);
}

TEST(HaplotyperAssemble, ReadSequenceDebugText) {
    const char* bases = "ACGTACGTAC";
    // Offsets 2 to 6 are half-open and select GTAC from the bases. The last field is the reference
    // mark, printed as - or r.
    GRAPH::ReadSequence s{"sample", "read7", bases, 2, 6, 0, 10, 3, false};
    EXPECT_EQ(formatClipDebug(s), "read7:2-6:(0,10):3:GTAC:-");
    s.isRef = true;
    s.start = 0;
    s.stop = 0;
    EXPECT_EQ(formatClipDebug(s), "read7:0-0:(0,10):3::r");
    // An entry without a name formats as empty text.
    s.name = nullptr;
    EXPECT_EQ(formatClipDebug(s), "");
}

}  // namespace
