// Assembler base: pad removal, the multi-k assembler's settings, and read downsampling (cap, mates,
// determinism, even spread), with the coverage downsampling checked against the standard library's shuffle.
#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadSequenceList.h"
#include "base/Exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The empty override lets the tests create the assembler and call its helpers and settings without
// running an assembly.
struct ConcreteMultiK : MultiKmerAssembler {
    void runLocalAssembly(GRAPH::ReadSequenceList&, const Haplotype&, AssemblyResultSet&) override {}
};

// Reads and their clips over [start, start + len); names repeat when given.
struct ClipSet {
    // The clips hold raw pointers to the reads, so each read has its own allocation and stays in
    // place when this vector grows.
    std::vector<std::unique_ptr<Read>> reads;
    // Read names point into these strings. A deque does not move its elements on push_back; a
    // vector would, and the pointers to short strings stored inside the objects would dangle.
    std::deque<std::string> names;
    std::vector<ReadClip> clips;

    void add(const std::string& name, uint32_t start, uint32_t len) {
        names.push_back(name);
        auto r = std::make_unique<Read>();
        r->name = names.back().c_str();
        r->pos = start;
        r->end = start + len;
        r->len = (int)len;
        ReadClip c;
        c.read = r.get();
        // The clip covers the whole read with no soft clips; both the read offsets and the
        // reference positions are half-open.
        c.soff = 0;
        c.eoff = (int)len;
        c.sloc = start;
        c.eloc = start + len;
        clips.push_back(c);
        reads.push_back(std::move(r));
    }
};

std::vector<int> keptIndexes(const std::vector<bool>& flags) {
    std::vector<int> v;
    for (size_t i = 0; i < flags.size(); i++)
        if (flags[i]) v.push_back((int)i);
    return v;
}

// The coverage downsampling written with the standard library's generator, distribution and shuffle.
std::vector<bool> downSampleOracle(const std::vector<ReadClip>& clips, int lo, int hi, int maxCov) {
    size_t n = clips.size();
    std::vector<bool> keep(n, false);
    int len = hi - lo;
    // cov is the coverage of the input and stays fixed after the first loop; kept is the coverage
    // of the clips chosen so far.
    std::vector<int> cov(len, 0), kept(len, 0);
    std::vector<std::vector<int>> at(len);
    for (size_t i = 0; i < n; i++)
        for (int x = std::max<int>(clips[i].sloc, lo); x < std::min<int>(clips[i].eloc, hi); x++) {
            cov[x - lo]++;
            at[x - lo].push_back((int)i);
        }
    // The seed and the sequence of draws decide the result. An extra, skipped or reordered shuffle
    // below would change the later choices and break the exact comparison.
    std::minstd_rand gen(1);
    std::vector<std::pair<int, int>> order;
    for (int x = 0; x < len; x++) order.push_back({x, cov[x]});
    std::shuffle(order.begin(), order.end(), gen);
    // Positions with the least coverage choose first, since they have the fewest clips to pick
    // from. The stable sort keeps the shuffled order among positions of equal coverage.
    std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.second < b.second; });
    for (auto [x, c] : order) {
        int t = std::min(maxCov, c);
        // A position already filled by clips chosen elsewhere is skipped before its shuffle, so it
        // uses no random numbers.
        if (at[x].empty() || kept[x] >= t) continue;
        std::shuffle(at[x].begin(), at[x].end(), gen);
        for (int i : at[x]) {
            if (kept[x] >= t) break;
            // A clip chosen at an earlier position is already counted in kept and must not be
            // counted twice.
            if (keep[i]) continue;
            keep[i] = true;
            // The clip counts at all its positions within the region, so a neighbour can end up
            // above the cap.
            for (int y = std::max<int>(clips[i].sloc, lo); y < std::min<int>(clips[i].eloc, hi); y++) kept[y - lo]++;
        }
    }
    return keep;
}

}  // namespace

TEST(AssemblerBase, HandleAnchorStripsPads) {
    struct Case {
        int pad;
        std::string in, out;
        bool start, end;
    };
    // The length of the Z run need not match anchorPad: with a pad of 2, one Z or three are
    // stripped as well, and either sets the flag for its end. With a pad of 0 even real Z runs
    // stay.
    const std::vector<Case> cases = {
        {0, "ZZACGTZ", "ZZACGTZ", false, false},  // pads off: unchanged
        {2, "ZZACGTZZ", "ACGT", true, true},
        {2, "ZACGT", "ACGT", true, false},
        {2, "ACGTZZZ", "ACGT", false, true},
        {2, "ACGT", "ACGT", false, false},
    };
    Haplotype ref;
    for (const Case& c : cases) {
        ConcreteMultiK a;
        a.anchorPad = c.pad;
        std::vector<HaplotypeInfo> haps(1);
        haps[0].bases = c.in;
        // Both flags start false, so a true value afterwards can only come from handleAnchor.
        haps[0].is_start = haps[0].is_end = false;
        a.handleAnchor(ref, haps);
        EXPECT_EQ(haps[0].bases, c.out) << c.in;
        EXPECT_EQ(haps[0].is_start, c.start) << c.in;
        EXPECT_EQ(haps[0].is_end, c.end) << c.in;
    }
    // A path claiming to start at the window start without a pad breaks the pad rule.
    ConcreteMultiK a;
    a.anchorPad = 1;
    std::vector<HaplotypeInfo> bad(1);
    bad[0].bases = "ACGT";
    bad[0].is_start = true;
    EXPECT_THROW(a.handleAnchor(ref, bad), RuntimeError);
}

TEST(MultiKmerAssembler, SettingsAndDisabledTrace) {
    ConcreteMultiK a;
    EXPECT_EQ(a.maxHapCnt, 16);
    EXPECT_EQ(a.maxNonPathVertexNum, 500);
    EXPECT_EQ(a.maskThreshold, 100000.0);
    EXPECT_EQ(a.pruneFactor, 2);
    MultiKmerAssembler::PruneParam p;
    EXPECT_EQ(p.depth, 200);
    EXPECT_EQ(p.kmerSize, 25);
    p.af = 0.05;
    // The second argument lands in dp and the third in maxInitHapCnt, while the parameter set is
    // stored with its changed af.
    a.setPruneParam(p, 37, 64);
    EXPECT_EQ(a.dp, 37);
    EXPECT_EQ(a.maxInitHapCnt, 64);
    EXPECT_EQ(a.pruneParam.af, 0.05);
    Haplotype ref;
    AssemblyResultSet out;
    // The message is checked as well as the type, hence the explicit try block; FAIL covers a call
    // that returns normally.
    try {
        GRAPH::ReadSequenceList list(1, 0);
        a.runLocalAssemblyByTrace(list, ref, out);
        FAIL() << "no exception";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "MultiKmerAssembler::runLocalAssemblyByTrace not valid now!");
    }
}

TEST(DownSample2, KeepsAllWithinCoverage) {
    ClipSet s;
    for (int i = 0; i < 5; i++) s.add("r" + std::to_string(i), 100, 50);
    std::vector<bool> flags;
    AssemblerBase::downSample2(s.clips, flags, {100, 200, "c"}, 5, false);
    EXPECT_EQ(keptIndexes(flags).size(), 5u);
    // flags still holds the five values of the previous call, so this also checks that old results
    // do not leak into new ones.
    AssemblerBase::downSample2(s.clips, flags, {100, 200, "c"}, 4, false);   // peak coverage 5 > 4
    EXPECT_EQ(keptIndexes(flags).size(), 4u);
    // No position above the cap although there are more clips than the cap: all kept.
    ClipSet t;
    // The clips lie end to end, [100,120), [120,140) and so on, so the coverage is 1 throughout
    // although six clips exceed the cap of 2.
    for (int i = 0; i < 6; i++) t.add("r" + std::to_string(i), 100 + 20 * i, 20);
    AssemblerBase::downSample2(t.clips, flags, {100, 300, "c"}, 2, false);
    EXPECT_EQ(keptIndexes(flags).size(), 6u);
}

TEST(DownSample2, MatchesStandardShuffleAndRepeats) {
    ClipSet s;
    std::minstd_rand g(7);
    // Starts run from 1000 to 1249 and lengths from 40 to 119, so a clip can end as late as 1368,
    // past the region's end at 1300. With 300 such clips the typical coverage is far above the cap
    // of 20.
    for (int i = 0; i < 300; i++) s.add("r" + std::to_string(i), 1000 + g() % 250, 40 + g() % 80);
    std::vector<bool> a, b;
    AssemblerBase::downSample2(s.clips, a, {1000, 1300, "c"}, 20, false);
    AssemblerBase::downSample2(s.clips, b, {1000, 1300, "c"}, 20, false);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, downSampleOracle(s.clips, 1000, 1300, 20));
    // every position keeps at least min(cap, coverage)
    for (int x = 1000; x < 1300; x++) {
        int c = 0, k = 0;
        for (size_t i = 0; i < s.clips.size(); i++)
            if (s.clips[i].sloc <= (uint32_t)x && (uint32_t)x < s.clips[i].eloc) c++, k += a[i];
        // This is a lower bound, not an equality: a clip kept for a thin position also covers its
        // neighbours and can lift them above 20.
        EXPECT_GE(k, std::min(20, c)) << x;
    }
}

TEST(DownSample2, KeepsMatesTogether) {
    ClipSet s;
    std::minstd_rand g(3);
    for (int i = 0; i < 80; i++) {
        uint32_t p = 500 + g() % 100;
        s.add("pair" + std::to_string(i), p, 60);
        // The mate has the same name and starts 20 to 79 bases later, so some pairs overlap and
        // others leave a gap.
        s.add("pair" + std::to_string(i), p + 20 + g() % 60, 60);
    }
    std::vector<bool> flags;
    AssemblerBase::downSample2(s.clips, flags, {500, 700, "c"}, 15, true);
    size_t kept = 0;
    // Mates were added one after the other, so indexes i and i + 1 form a pair and kept counts
    // pairs.
    for (size_t i = 0; i < s.clips.size(); i += 2) {
        EXPECT_EQ(flags[i], flags[i + 1]) << s.names[i];
        kept += flags[i];
    }
    EXPECT_GT(kept, 0u);
    // Without this bound the test would also pass if nothing had been dropped.
    EXPECT_LT(kept, 80u);
    std::vector<ReadClip> out;
    AssemblerBase::downSample(s.clips, out, {500, 700, "c"}, 15, true);
    // downSample returns the clips instead of flags; with the same arguments it must give two
    // clips for each kept pair.
    EXPECT_EQ(out.size(), 2 * kept);
}

TEST(DownSampleEvenly, WaterLevelAndMedian) {
    ClipSet s;
    s.add("a", 0, 100);
    for (int i = 0; i < 10; i++) s.add("b" + std::to_string(i), 1, 100);
    for (int i = 0; i < 10; i++) s.add("c" + std::to_string(i), 2, 100);
    std::vector<ReadClip> out, again;
    // A coverage cannot be -1, so this value shows whether the call wrote a median.
    int median = -1;
    // 21 clips / 3 = 7: the single clip at 0 leaves 6 for the two other starts, 3 each.
    AssemblerBase::downSampleEvenly(s.clips, out, {0, 3, "c"}, 3, &median, {0, 3, "c"}, false);
    ASSERT_EQ(out.size(), 7u);
    int at[3] = {0, 0, 0};
    for (const ReadClip& c : out) at[c.read->pos]++;
    EXPECT_EQ(at[0], 1);
    EXPECT_EQ(at[1], 3);
    EXPECT_EQ(at[2], 3);
    // The median is taken over the kept clips: position 1 has 1 + 3 and position 2 has 1 + 3 + 3.
    // The full input would give 1, 11, 21 and a median of 11.
    EXPECT_EQ(median, 4);   // coverages 1, 4, 7
    AssemblerBase::downSampleEvenly(s.clips, again, {0, 3, "c"}, 3, &median, {0, 3, "c"}, false);
    ASSERT_EQ(again.size(), out.size());
    // Comparing pointers checks that the same reads come back in the same order, not merely
    // equally many per start.
    for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(out[i].read, again[i].read);
}

TEST(DownSampleEvenly, EdgeCases) {
    ClipSet s;
    // Each clip has its own start, 100 to 139, and i / 2 gives neighbouring clips the same name,
    // which makes them mates.
    for (int i = 0; i < 40; i++) s.add("p" + std::to_string(i / 2), 100 + i, 30);   // 20 names, two clips each
    std::vector<ReadClip> out;
    int median = -1;
    // factor 1 keeps everything and leaves the median alone
    AssemblerBase::downSampleEvenly(s.clips, out, {100, 200, "c"}, 1, &median, {100, 200, "c"}, false);
    EXPECT_EQ(out.size(), 40u);
    EXPECT_EQ(median, -1);
    // mates kept together, in input order
    AssemblerBase::downSampleEvenly(s.clips, out, {100, 200, "c"}, 3, &median, {100, 200, "c"}, true);
    // A third of 40 clips is 13, an odd number, so choosing clips one by one could split a pair;
    // the test fixes the pairing, not the exact count.
    EXPECT_EQ(out.size() % 2, 0u);
    for (size_t i = 0; i + 1 < out.size(); i += 2) EXPECT_STREQ(out[i].read->name, out[i + 1].read->name);
    // a region ending before the first read keeps nothing; one ending at it is a single bucket
    AssemblerBase::downSampleEvenly(s.clips, out, {0, 50, "c"}, 2, &median, {0, 50, "c"}, false);
    EXPECT_TRUE(out.empty());
    // The whole input falls into one bucket and 40 / 2 = 20 clips stay. The median pointer may be
    // null, and the median region may be empty.
    AssemblerBase::downSampleEvenly(s.clips, out, {0, 100, "c"}, 2, nullptr, {0, 0, "c"}, false);
    EXPECT_EQ(out.size(), 20u);
    // no clips
    std::vector<ReadClip> none;
    // out still holds the 20 clips of the call before, so the check below also shows that it is
    // cleared for empty input.
    AssemblerBase::downSampleEvenly(none, out, {0, 100, "c"}, 2, &median, {0, 100, "c"}, false);
    EXPECT_TRUE(out.empty());
}
