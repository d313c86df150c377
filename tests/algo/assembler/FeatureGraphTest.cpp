// The feature-graph assembler: the haplotype order, the read walk into features, locus filtering, scaffolds,
// soft-clip extension, colouring and spelled haplotypes, and the probe's argument errors.
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HaplotypeLess.h"
#include "algo/assembler/LocusFeatures.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

using namespace bamtest;

namespace {

const Locus kStart = 1000;
const std::string kRef = "ACGTTGCAACGGTACCTAGGATCCAGTCAAGTCCGATGCATCGATTGACCTGAAGCTTAGCA";

// A region's reads over kRef placed at kStart on chr1.
struct Fixture {
    HeaderPtr header = makeHeader();
    // Held by pointer so that the Read addresses given out by add() and makeClips() stay valid
    // while the vector grows.
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<ReadClip> clips;
    std::string ref = kRef;

    // The read's bases follow the CIGAR over the reference: M copies it (then `subs` overrides by read offset),
    // I and S take the next bases of `extra`.
    BAMRead* add(int offset, const char* cigar, const std::string& extra = "",
                 const std::vector<std::pair<int, char>>& subs = {}, const std::vector<std::pair<int, int>>& quals = {},
                 const char* name = nullptr) {
        // Offset 0 with 5M2I5M and extra GG gives ACGTT GG GCAAC, 12 read bases over 10 reference
        // bases. substr shortens silently at a string's end, so ref and extra must cover the whole
        // CIGAR or the sequence falls short of it.
        std::string seq;
        size_t e = 0;
        int r = offset;
        for (uint32_t op : parseCigar(cigar)) {
            // BAM packs an operation as length << 4 | code: 0 is M, 1 I, 2 D, 4 S. Only M and D
            // advance r, so a leading clip does not shift the aligned start.
            const uint32_t len = op >> 4, code = op & 15;
            if (code == 0) seq += ref.substr((size_t)r, len), r += (int)len;
            else if (code == 1 || code == 4) seq += extra.substr(e, len), e += len;
            else if (code == 2) r += (int)len;
        }
        // These are read offsets, not reference offsets: in a read placed at 35, offset 5 changes
        // the base over reference offset 40.
        for (auto [o, b] : subs) seq[(size_t)o] = b;
        const std::string n = name ? name : "r" + std::to_string(reads.size());
        RecordPtr b = makeRecord(n.c_str(), 0, 0, (int32_t)(kStart + offset), cigar, seq.c_str(), 30, 60);
        for (auto [o, q] : quals) bam_get_qual(b.get())[o] = (uint8_t)q;
        reads.push_back(std::make_unique<BAMRead>(b.get(), header.get(), 0));
        return reads.back().get();
    }
    // Whole-read clips, in clip order.
    const std::vector<ReadClip>& makeClips() {
        // The list borrows the reads. This has to run again after add(), as the clips cover only
        // the reads present at the call.
        std::list<Read*> list;
        for (auto& r : reads) list.push_back(r.get());
        makeReadClips(0, UINT32_MAX, 0, list, clips, 0);
        return clips;
    }
    // h.bases points into ref without a copy, so ref must stay unchanged and outlive h. The window
    // [start, end) must lie within the 62 bases from kStart.
    void refHap(Haplotype& h, Locus start, Locus end) const {
        h.bases = ref.data() + (start - kStart);
        h.length = end - start;
        h.isRef = true;
        h.loc = {(int32_t)start, (int32_t)end, "chr1"};
        h.cigar.append((uint32_t)h.length, Cigar::M);
    }
};

// "text:count ..." of one feature set ("-" for the empty text), then "/depth".
std::string describe(const LocusFeatureSet& s) {
    // Features are printed in stored order, each followed by a space, so the tests pin that order
    // too: ten A and two C at depth 14 give "A:10 C:2 /14", and a set without features gives "/0".
    std::string out;
    for (const LocusFeature& f : s.features) out += (f.text.empty() ? "-" : f.text) + ":" + std::to_string(f.count) + " ";
    return out + "/" + std::to_string(s.depth);
}

// Reads only fx.clips, so fx.makeClips() must have run first. The soft-clip output is discarded,
// and the reference pointer is advanced so that index 0 is the base at start.
std::vector<LocusFeatureSet> features(const Fixture& fx, Locus start, Locus end, int minBaseQuality = 15) {
    std::vector<LocusFeatureSet> sets;
    std::vector<LocusSoftClip> clips;
    collectLocusFeatures(start, end, fx.clips, fx.ref.data() + (start - kStart), sets, clips, minBaseQuality, false, 10,
                         20);
    return sets;
}

// The region's result set as "bases cigar score ref" lines, in result order.
std::vector<std::string> assemble(Fixture& fx, const FeatureGraphParams& p, Locus start = kStart,
                                  Locus end = kStart + (Locus)kRef.size()) {
    fx.makeClips();
    Haplotype ref;
    fx.refHap(ref, start, end);
    AssemblyResultSet out;
    FeatureGraphAssembler(&p).assemble(&ref, fx.clips, &out);
    std::vector<std::string> lines;
    // Bases are read by length, as a haplotype may point into a longer string. The cast cuts a
    // score's fraction, so only its whole part is compared.
    for (const Haplotype* h : out.haplotypes)
        lines.push_back(std::string(h->bases, h->length) + " " + h->cigar.toString() + " " +
                        std::to_string((int)h->score) + (h->isRef ? " ref" : ""));
    return lines;
}

std::string withBase(std::string s, size_t at, char b) {
    s[at] = b;
    return s;
}

}  // namespace

TEST(HaplotypeLess, Table) {
    // bases points into the object's own text, so an H must not be copied or moved: the new object
    // would still point at the source's characters.
    struct H : Haplotype {
        std::string text;
        H(const std::string& s, double sc, bool ref = false) : text(s) {
            bases = text.data();
            length = text.size();
            score = sc;
            isRef = ref;
        }
    };
    struct Case {
        const char* what;
        std::string a;
        double sa;
        bool refA;
        std::string b;
        double sb;
        bool refB;
        bool aFirst, bFirst;
    };
    // Keys in order: reference, score, length, bases. Scores are truncated first: cut to six
    // decimals, 0.5000004 equals 0.5 and length decides, while -0.0000009 becomes 0. Rounding
    // would turn it into -0.000001 and put ACA first.
    const std::vector<Case> cases = {
        {"scores that truncate alike fall to length", "AAA", 0.5000004, false, "AC", 0.5, false, false, true},
        {"a tiny negative score equals zero", "AAC", -0.0000009, false, "ACA", 0, false, true, false},
        {"shorter first", "AC", 1, false, "AAA", 1, false, true, false},
        {"then bases in byte order", "AAC", 1, false, "ACA", 1, false, true, false},
        {"higher score first", "AAAA", 2, false, "A", 1, false, true, false},
        {"the reference first whatever its score", "ACGT", 0, true, "A", 9, false, true, false},
        {"5,000 supporting reads before 3,000", "AC", 5000, false, "AC", 3000, false, true, false},
        {"equal haplotypes: neither first", "ACG", 1, false, "ACG", 1, false, false, false},
        {"two references go on to the later keys", "AC", 0, true, "A", 0, true, false, true},
    };
    for (const Case& c : cases) {
        H a(c.a, c.sa, c.refA), b(c.b, c.sb, c.refB);
        // Sorting needs a strict order: both directions may not hold at once, and neither holds
        // for equals or for an item against itself.
        EXPECT_EQ(HaplotypeLess(&a, &b), c.aFirst) << c.what;
        EXPECT_EQ(HaplotypeLess(&b, &a), c.bFirst) << c.what;
        EXPECT_FALSE(HaplotypeLess(&a, &a)) << c.what;
    }
    // Stable: equal haplotypes keep their order, the reference moves to the front.
    H x("ACG", 1), y("ACG", 1), r("TTTT", 0, true), z("A", 3);
    std::vector<Haplotype*> list = {&x, &y, &r, &z};
    std::stable_sort(list.begin(), list.end(), HaplotypeLess);
    EXPECT_EQ(list, (std::vector<Haplotype*>{&r, &z, &x, &y}));
}

TEST(LocusFeatures, ReadWalkTable) {
    struct Read_ {
        int offset;
        const char* cigar;
        std::string extra;
        std::vector<std::pair<int, int>> quals;
    };
    struct Case {
        const char* what;
        std::vector<Read_> reads;
        std::vector<std::pair<int, std::string>> expect;   // position offset -> describe()
    };
    const std::string r = kRef;
    auto one = [&](int o) { return std::string(1, r[(size_t)o]) + ":1 /1"; };
    // In 5M2I5M the insertion is read offsets 5 and 6, so read offset 7 lies over reference offset
    // 5, where the feature is GG plus the reference base G. The quality test is strict: at a
    // minimum of 15, a base of quality 15 adds neither feature nor depth. In 5M3D5M the read
    // resumes at reference offset 8, and each deleted base raises the depth by one under the empty
    // text.
    const std::vector<Case> cases = {
        {"insertion before a position joins its base", {{0, "5M2I5M", "GG", {}}},
         {{4, one(4)}, {5, "GG" + r.substr(5, 1) + ":1 /1"}, {6, one(6)}}},
        {"a base at the minimum quality gives nothing; the insertion after it still counts",
         {{0, "5M2I5M", "GG", {{4, 15}}}}, {{4, "/0"}, {5, "GG" + r.substr(5, 1) + ":1 /1"}}},
        {"the base after an insertion counts without a quality test", {{0, "5M2I5M", "GG", {{7, 2}}}},
         {{5, "GG" + r.substr(5, 1) + ":1 /1"}, {6, one(6)}}},
        {"a 3-base deletion gives the empty feature at each base", {{0, "5M3D5M", "", {}}},
         {{4, one(4)}, {5, "-:1 /1"}, {6, "-:1 /1"}, {7, "-:1 /1"}, {8, one(8)}}},
        {"two reads with one feature count 2 with depth 2", {{0, "12M", "", {}}, {2, "12M", "", {}}},
         {{1, one(1)}, {3, r.substr(3, 1) + ":2 /2"}}},
        {"soft clips add nothing without the extension", {{3, "4S10M", "TTTT", {}}}, {{2, "/0"}, {3, one(3)}}},
    };
    for (const Case& c : cases) {
        Fixture fx;
        for (const Read_& rd : c.reads) fx.add(rd.offset, rd.cigar, rd.extra, {}, rd.quals);
        fx.makeClips();
        auto sets = features(fx, kStart, kStart + 30);
        ASSERT_EQ(sets.size(), 30u) << c.what;
        for (auto& [o, text] : c.expect) {
            EXPECT_EQ(sets[(size_t)o].pos, kStart + (Locus)o) << c.what;
            EXPECT_EQ(describe(sets[(size_t)o]), text) << c.what << " at " << o;
        }
    }
    Fixture fx;
    fx.add(0, "12M");
    fx.makeClips();
    EXPECT_TRUE(features(fx, kStart + 5, kStart + 5).empty()) << "an empty region has no feature sets";
}

TEST(LocusFeatures, FilterTable) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> features;   // refBase is 'A'
        FeatureGraphParams params;
        const char* kind;      // "multi", "single" or "none"
        std::string kept;      // describe() of the kept set
    };
    FeatureGraphParams def;
    FeatureGraphParams depth5 = def;
    depth5.minDepth = 5;
    FeatureGraphParams ratio = def;
    ratio.minIndelRatio = 0.25;
    // Each added read raises the depth by one, and filtering adds one more per kept feature: 12
    // reads with A and C kept give 14. With A 3, deletion 2 and TA 1, the lone TA goes but its
    // depth stays: 6 + 2 = 8. At ratio 0.25, 8 reads require 2 and the deletion passes; 9 require
    // 2.25, so it goes and only the reference base is left.
    const std::vector<Case> cases = {
        {"only the reference base kept: neither", {{"A", 10}}, def, "none", ""},
        {"a one-read SNP is dropped", {{"A", 10}, {"C", 1}}, def, "none", ""},
        {"two SNP reads make a multi locus (depth grows by the kept features)", {{"A", 10}, {"C", 2}}, def, "multi",
         "A:10 C:2 /14"},
        {"one non-reference feature is a single locus", {{"C", 5}}, def, "single", "C:5 /6"},
        {"indels by their own support and ratio", {{"A", 3}, {"", 2}, {"TA", 1}}, def, "multi", "A:3 -:2 /8"},
        {"indel ratio is inclusive of depth x ratio", {{"A", 6}, {"", 2}}, ratio, "multi", "A:6 -:2 /10"},
        {"below depth x ratio", {{"A", 7}, {"", 2}}, ratio, "none", ""},
        {"shallow positions keep nothing", {{"A", 2}, {"C", 2}}, depth5, "none", ""},
    };
    for (const Case& c : cases) {
        LocusFeatureSet s;
        s.pos = 7;
        s.refBase = 'A';
        for (auto& [t, n] : c.features)
            for (int i = 0; i < n; ++i) s.add(t, 1);
        std::vector<LocusFeatureSet> multi, single;
        filterLocusFeatures({s}, multi, single, c.params);
        const std::string kind = !multi.empty() ? "multi" : !single.empty() ? "single" : "none";
        EXPECT_EQ(kind, c.kind) << c.what;
        if (!multi.empty()) EXPECT_EQ(describe(multi[0]), c.kept) << c.what;
        if (!single.empty()) EXPECT_EQ(describe(single[0]), c.kept) << c.what;
    }
}

TEST(LocusFeatures, ScaffoldsPerReadAndSupport) {
    Fixture fx;
    // Loci at offsets 3 and 8: two reads C..G, one read with the reference at both, one touching neither.
    for (int i = 0; i < 2; ++i) fx.add(0, "14M", "", {{3, 'C'}, {8, 'G'}});
    fx.add(0, "14M");
    fx.add(0, "14M");
    fx.add(20, "14M");
    fx.makeClips();
    auto sets = features(fx, kStart, kStart + 40);
    std::vector<LocusFeatureSet> multi, single;
    filterLocusFeatures(sets, multi, single, FeatureGraphParams());
    ASSERT_EQ(multi.size(), 2u);
    // Two clips of one read (split at offset 6) give one scaffold.
    std::vector<ReadClip> split(2);
    // The first clip sees just the locus at offset 3, the second just the one at 8. Counting by
    // clip would give two half-filled scaffolds; merging by read gives one that spans both loci,
    // counted once.
    ASSERT_TRUE(fx.reads[0]->getClip(kStart, kStart + 6, split[0]));
    ASSERT_TRUE(fx.reads[0]->getClip(kStart + 6, kStart + 14, split[1]));
    ScaffoldMap map;
    collectScaffolds(kStart, kStart + 40, split, 15, multi, {}, map, 0, false, 5, 20);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->second, 1);
    EXPECT_EQ(scaffoldKey(map.begin()->first, multi), "0:1003_C+1:1008_G+");

    // The map still holds the alt-alt entry from the call above. The count of 2 expected below,
    // not 3, requires this call to start from an empty map.
    collectScaffolds(kStart, kStart + 40, fx.clips, 15, multi, {}, map, 0, false, 10, 20);
    ASSERT_EQ(map.size(), 2u);   // the read at offset 20 touches no locus
    // A scaffold stores, per locus, the feature's index within that locus's set, or -1 where the
    // read shows none; index turns the text into that number.
    int ref = multi[0].index.at(kRef.substr(3, 1)), alt = multi[0].index.at("C");
    EXPECT_EQ(map.at(FeatureSetScaffold{alt, multi[1].index.at("G")}), 2);
    EXPECT_EQ(map.at(FeatureSetScaffold{ref, multi[1].index.at(kRef.substr(8, 1))}), 2);
    // Alternative at offset 3 but reference at 8, a combination no other read has. With a support
    // minimum of 2 it is left out, and the two earlier scaffolds remain.
    fx.add(0, "14M", "", {{3, 'C'}});   // a scaffold seen once
    fx.makeClips();
    collectScaffolds(kStart, kStart + 40, fx.clips, 15, multi, {}, map, 2, false, 10, 20);
    EXPECT_EQ(map.size(), 2u) << "scaffolds below the support minimum are dropped";
    // The unsigned order: -1 after every index, so scaffolds group by their first locus.
    EXPECT_TRUE(ScaffoldLess()({0, -1}, {-1, 0}));
    EXPECT_TRUE(ScaffoldLess()({1, 5}, {-1, 0}));
}

TEST(SoftClipExtension, GroupingPlacingAndScoreTest) {
    const std::string ref = kRef.substr(0, 30);
    // Places one soft-clip record among 30 positions that are otherwise blank. The sets start with
    // a position and reference base but no features, so whatever they hold afterwards comes from
    // placed clips. The result is returned by value because info is local.
    auto run = [&](const LocusSoftClip& at, size_t index, int32_t thresh, std::vector<LocusFeatureSet>& sets) {
        std::vector<LocusSoftClip> clips(30);
        clips[index] = at;
        sets.assign(30, LocusFeatureSet());
        for (size_t i = 0; i < 30; ++i) {
            sets[i].pos = kStart + (Locus)i;
            sets[i].refBase = ref[i];
        }
        std::vector<LocusSoftClipInfo> info;
        handleSoftClips(kStart, kStart + 30, ref.data(), clips, sets, info, thresh);
        EXPECT_EQ(info.size(), 30u);
        return info[index];
    };
    Read r1, r2, r3;
    std::vector<LocusFeatureSet> sets;
    {
        // Trailing sequences at offset 10 matching the reference there, one a prefix of the other; AG apart.
        LocusSoftClip at;
        const std::string m = ref.substr(10, 4);
        // Here m is GGTA, so the three sequences are GGTA, its prefix GG, and GT, which agrees
        // with the reference in its first base only.
        at.trailing[m] = {&r1};
        at.trailing[m.substr(0, 2)] = {&r2};
        at.trailing[m.substr(0, 1) + (m[1] == 'G' ? "T" : "G")] = {&r3};
        LocusSoftClipInfo info = run(at, 10, 0, sets);
        ASSERT_EQ(info.trailing.size(), 2u);
        EXPECT_EQ(info.trailing[0].sequence, m);
        std::vector<const Read*> both = {&r1, &r2};
        std::sort(both.begin(), both.end());
        EXPECT_EQ(info.trailing[0].reads, both);
        ASSERT_EQ(info.trailing[0].features.size(), 4u);
        // All four positions count 2, even offsets 12 and 13, which r2's two-base clip does not
        // reach: a merged group counts with all its reads.
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(info.trailing[0].features[k].pos, (int)kStart + 10 + k);
            EXPECT_EQ(describe(sets[10 + k]).substr(0, 4), ref.substr(10 + k, 1) + ":2 ") << "counted per read";
        }
        EXPECT_EQ(sets[10].depth, 1) << "a group raises the depth by one";
        EXPECT_TRUE(info.trailing[1].features.empty()) << "one match and one mismatch score below zero";
        EXPECT_EQ(info.trailing[1].reads, std::vector<const Read*>{&r3});
    }
    {
        // A trailing clip that starts with an insertion: the inserted bases follow the preceding base.
        LocusSoftClip at;
        // The clip sits at offset 12, but its first feature lands on 11, as base G followed by GG.
        // The read walk does it the other way round: there, inserted bases are put in front of the
        // base that follows them.
        at.trailing["GG" + ref.substr(12, 12)] = {&r1, &r2, &r3};
        LocusSoftClipInfo info = run(at, 12, 0, sets);
        ASSERT_FALSE(info.trailing[0].features.empty());
        EXPECT_EQ(info.trailing[0].features[0].pos, (int)kStart + 11);
        EXPECT_EQ(info.trailing[0].features[0].text, ref.substr(11, 1) + "GG");
        EXPECT_EQ(describe(sets[11]), ref.substr(11, 1) + "GG:3 /1");
    }
    {
        // A leading group reads outward (reversed); placed on the bases before its position.
        LocusSoftClip at;
        // Bases 4 to 9 are TGCAAC, so the outward sequence is CAACGT; its features still come back
        // in ascending position, offset 4 first.
        std::string out = ref.substr(4, 6);
        std::reverse(out.begin(), out.end());
        at.leading[out] = {&r1};
        LocusSoftClipInfo info = run(at, 10, 0, sets);
        ASSERT_EQ(info.leading[0].features.size(), 6u);
        EXPECT_EQ(info.leading[0].features[0].pos, (int)kStart + 4);
        EXPECT_EQ(info.leading[0].features[5].pos, (int)kStart + 9);
        EXPECT_EQ(describe(sets[4]), ref.substr(4, 1) + ":1 /1");
    }
    {
        // At the region's first base a leading group has no reference: kept with its reads, nothing placed.
        LocusSoftClip at;
        at.leading["ACGTACGTAC"] = {&r1};
        LocusSoftClipInfo info = run(at, 0, 0, sets);
        ASSERT_EQ(info.leading.size(), 1u);
        EXPECT_EQ(info.leading[0].reads.size(), 1u);
        EXPECT_TRUE(info.leading[0].features.empty());
    }
    // The score test is signed: a negative threshold places a matching clip, a per-base threshold above the
    // match score places nothing, and a negative score fails the default threshold.
    struct Case {
        const char* what;
        std::string seq;
        int32_t thresh;
        bool placed;
    };
    std::string mismatching;
    for (char c : ref.substr(20, 6)) mismatching += c == 'A' ? 'C' : 'A';
    // The limit is inclusive: matching bases pass at 25 and fail at 26. At -1 the clip must be
    // placed, which an unsigned comparison would prevent, since -1 would become the largest value.
    const std::vector<Case> cases = {
        {"negative threshold", ref.substr(20, 6), -1, true},
        {"threshold of the match score", ref.substr(20, 6), 25, true},
        {"threshold above the match score", ref.substr(20, 6), 26, false},
        {"negative score, threshold 0", mismatching, 0, false},
    };
    for (const Case& c : cases) {
        LocusSoftClip at;
        at.trailing[c.seq] = {&r1};
        LocusSoftClipInfo info = run(at, 20, c.thresh, sets);
        EXPECT_EQ(!info.trailing[0].features.empty(), c.placed) << c.what;
    }
}

TEST(FeatureGraphAssembler, SpelledHaplotypes) {
    FeatureGraphParams p;
    {
        Fixture fx;   // no reads
        EXPECT_EQ(assemble(fx, p), std::vector<std::string>{kRef + " 62M 0 ref"});
    }
    {
        Fixture fx;   // every read matches the reference
        for (int i = 0; i < 5; ++i) fx.add(i * 8, "20M");
        EXPECT_EQ(assemble(fx, p), std::vector<std::string>{kRef + " 62M 0 ref"});
    }
    {
        // One locus with A (reference) and TA: the haplotype with T inserted, CIGAR as spelled.
        Fixture fx;
        // at is 13, so the second pair of reads is 13M1I7M. Base 12 is itself a T, so the same
        // haplotype could be written with the insertion before it. Realignment is switched off to
        // compare the CIGAR as spelled, then restored because the blocks share p.
        const size_t at = kRef.find('A', 10);
        for (int i = 0; i < 2; ++i) fx.add(0, "20M");
        for (int i = 0; i < 2; ++i) fx.add(0, ("" + std::to_string(at) + "M1I" + std::to_string(20 - at) + "M").c_str(), "T");
        p.realignHaplotypes = false;
        auto got = assemble(fx, p);
        p.realignHaplotypes = true;
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], kRef.substr(0, at) + "T" + kRef.substr(at) + " " + std::to_string(at) + "M1I" +
                              std::to_string(kRef.size() - at) + "M 0");
    }
    {
        // A deletion feature removes its base and spells a D.
        Fixture fx;
        // Both reads carry the deletion, so offset 5 keeps a single, non-reference feature. Even
        // such a locus yields a second haplotype beside the reference.
        for (int i = 0; i < 2; ++i) fx.add(0, "5M1D14M");
        p.realignHaplotypes = false;
        auto got = assemble(fx, p);
        p.realignHaplotypes = true;
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], kRef.substr(0, 5) + kRef.substr(6) + " 5M1D56M 0");
    }
}

TEST(FeatureGraphAssembler, ColoursScoresAndLimit) {
    // Loci at offsets 3 and 8: 3 reads ref-ref, 4 alt-alt, 1 ref-alt (conflicts with both colours).
    auto build = [](Fixture& fx) {
        // A spelled haplotype scores its supporting reads, 4 for alt-alt and 1 for ref-alt, while
        // the reference line stays at 0 despite its three reads. The last read shares one feature
        // with each group, so it fits neither and forms a third haplotype.
        for (int i = 0; i < 3; ++i) fx.add(0, "14M");
        for (int i = 0; i < 4; ++i) fx.add(0, "14M", "", {{3, 'C'}, {8, 'G'}});
        fx.add(0, "14M", "", {{8, 'G'}});
    };
    const std::string alt = withBase(withBase(kRef, 3, 'C'), 8, 'G');
    FeatureGraphParams p;
    Fixture fx;
    build(fx);
    EXPECT_EQ(assemble(fx, p), (std::vector<std::string>{kRef + " 62M 0 ref", alt + " 62M 4",
                                                         withBase(kRef, 8, 'G') + " 62M 1"}));
    // The reference does not use up the limit: 1 leaves it and the best-supported other haplotype.
    p.maxHaplotypes = 1;
    Fixture one;
    build(one);
    EXPECT_EQ(assemble(one, p), (std::vector<std::string>{kRef + " 62M 0 ref", alt + " 62M 4"}));
    p.maxHaplotypes = -1;   // unsigned: every colour
    Fixture all;
    build(all);
    EXPECT_EQ(assemble(all, p).size(), 3u);
}

TEST(FeatureGraphAssembler, ColourWithoutReadsAtALocusTakesItsLastFeature) {
    // Loci 0 and 1 (offsets 3, 8) seen together: ref-ref x5, alt-alt x4, ref-alt x3. Locus 2 (offset 40) seen
    // alone: ref x2 then alt x2. Its two vertices join the two best colours; the third colour never saw
    // locus 2 and takes its last feature (alt).
    Fixture fx;
    // Reads from offset 0 end at 13 and the later ones begin at 34, so no read links locus 2 to
    // the others.
    for (int i = 0; i < 5; ++i) fx.add(0, "14M");
    for (int i = 0; i < 4; ++i) fx.add(0, "14M", "", {{3, 'C'}, {8, 'G'}});
    for (int i = 0; i < 3; ++i) fx.add(0, "14M", "", {{8, 'G'}});
    // Adding the reference reads first makes alt40, here G, the last feature of locus 2.
    for (int i = 0; i < 2; ++i) fx.add(34, "14M");
    const char alt40 = kRef[40] == 'T' ? 'G' : 'T';
    for (int i = 0; i < 2; ++i) fx.add(35, "14M", "", {{5, alt40}});
    FeatureGraphParams p;
    auto got = assemble(fx, p);
    const std::string refAlt = withBase(withBase(kRef, 8, 'G'), 40, alt40);
    bool found = false;
    // The trailing space ties the match to the whole base sequence, while CIGAR and score are left
    // open.
    for (const std::string& g : got) found = found || g.compare(0, refAlt.size() + 1, refAlt + " ") == 0;
    EXPECT_TRUE(found) << ::testing::PrintToString(got);
}

TEST(FeatureGraphAssembler, SoftClipFaultCases) {
    FeatureGraphParams p;
    p.extendSoftClips = true;
    {
        // Leading soft clips at the window's first base: nothing to align them to, no failure.
        Fixture fx;
        // The aligned part starts at offset 10, the window's first base, so the six clipped bases
        // would fall on offsets 4 to 9, outside the window.
        for (int i = 0; i < 3; ++i) fx.add(10, "6S14M", "TTTTTT");
        auto got = assemble(fx, p, kStart + 10, kStart + 40);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], kRef.substr(10, 30) + " 30M 0 ref");
    }
    {
        // A negative threshold places every soft clip: trailing clips that carry a SNP become its evidence.
        Fixture fx;
        // The plain reads stop at offset 9 and the clipped ones are aligned up to 11, so offset 14
        // is seen only through clips, whose third base is changed from C to A. The second
        // haplotype can therefore come only from placed clips.
        for (int i = 0; i < 4; ++i) fx.add(0, "10M");
        for (int i = 0; i < 3; ++i) fx.add(0, "12M8S", withBase(kRef, 14, 'A' == kRef[14] ? 'C' : 'A').substr(12, 8));
        p.softClipScoreThreshold = -5;
        auto got = assemble(fx, p, kStart, kStart + 30);
        ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
        EXPECT_EQ(got[1].substr(0, 30), withBase(kRef, 14, 'A' == kRef[14] ? 'C' : 'A').substr(0, 30));
    }
}

TEST(FeatureGraphProbe, BadArgumentsExitWithStatus1) {
    const std::string probe = std::string(TESSARIN_BINARY_DIR) + "/tools/asm_probe";
    if (!std::filesystem::exists(probe)) GTEST_SKIP() << "asm_probe is not built";
    std::string out;
    // 2>&1 folds stderr into out, so a message is found whichever stream carries it. Status 1
    // means an orderly refusal, unlike 0 or death by a signal.
    EXPECT_EQ(testsupport::runCommand(probe + " 2>&1", &out), 1);
    EXPECT_EQ(testsupport::runCommand(probe + " --assembler nosuch 2>&1", &out), 1);
    EXPECT_NE(out.find("unknown assembler nosuch"), std::string::npos) << out;
    EXPECT_EQ(testsupport::runCommand(probe + " --assembler feature --fg-min-depth x 2>&1", &out), 1);
    EXPECT_NE(out.find("not an integer"), std::string::npos) << out;
    // 300 is a well-formed integer, unlike x, but exceeds the 255 that a BAM quality byte can
    // hold.
    EXPECT_EQ(testsupport::runCommand(probe + " --assembler feature --fg-min-base-qual 300 2>&1", &out), 1);
    EXPECT_EQ(testsupport::runCommand(probe + " --assembler feature --bogus 2>&1", &out), 1);
}
