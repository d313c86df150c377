// Reference confidence of inactive stretches: the mismatch-quality suffix sums, the indel-informativeness test
// (against a direct window computation), and the accumulation of likelihood rows, depths and indel counts from
// hand-made reads (quality floor, clip length, deletions, insertions, soft clips, mates, the 40-read cap).
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/HaplotyperRefConf.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "support/TestSupport.h"

#include <cmath>
#include <memory>
#include <random>

using namespace bamtest;

namespace {

std::string randomBases(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// The indel-informative test written out per position: the mismatch-quality sum of the rest of the read at each
// shift, without suffix sums.
std::vector<int> directFlags(const std::string& read, const std::vector<uint8_t>& q, int rs, int re,
                             const std::string& ref, int ro, int rl, int maxIndel, int n) {
    auto sum = [&](int j, int readShift, int refShift) {
        int a = rs + readShift + j, b = ro + refShift + j, s = 0;
        for (; a < re && b < rl; ++a, ++b)
            if (read[(size_t)a] != ref[(size_t)b]) s += q[(size_t)a];
        return s;
    };
    const int limit = std::min(re - rs, rl - ro) - maxIndel;
    std::vector<int> out((size_t)n, -1);
    for (int j = 0; j < n && j < limit; ++j) {
        const int b = sum(j, 0, 0);
        bool keep = true;
        for (int s = 1; s <= maxIndel; ++s) keep = keep && b < sum(j, s, 0) && b < sum(j, 0, s);
        if (keep) out[(size_t)j] = b;
    }
    return out;
}

TEST(HaplotyperRefConf, MismatchQualSuffixSums) {
    const std::string ref = "ACGTACGTAC";
    const std::string read = "TACGAACGTTT";
    std::vector<uint8_t> q = {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<int> v(12, 77);
    // read from offset 1 against the whole reference: overlap 10, mismatches at relative 3 (q4), 8 (q9), 9 (q10)
    Haplotyper::Engine::mismatchQualSuffixSums(read.data(), q.data(), 1, 11, ref.data(), 0, 10, 12, v.data());
    EXPECT_EQ(v, (std::vector<int>{23, 23, 23, 23, 19, 19, 19, 19, 19, 10, 0, 0}));
    // the reference bounds the overlap (4 bases): only the mismatch at 3 remains; past n nothing is written
    std::fill(v.begin(), v.end(), 77);
    Haplotyper::Engine::mismatchQualSuffixSums(read.data(), q.data(), 1, 11, ref.data(), 6, 10, 6, v.data());
    // read "ACGA" against "GTAC": every base differs
    EXPECT_EQ(v, (std::vector<int>{1 + 2 + 3 + 4, 2 + 3 + 4, 3 + 4, 4, 0, 0, 77, 77, 77, 77, 77, 77}));
}

TEST(HaplotyperRefConf, IndelInformativeMatchesDirectTest) {
    // A homopolymer hides any indel: nothing is informative.
    {
        const std::string a(40, 'A');
        std::vector<uint8_t> q(40, 30);
        std::vector<int> flags;
        Haplotyper::Engine::markIndelInformative(a.data(), q.data(), 0, 40, a.data(), 0, 40, 10, 40, flags);
        ASSERT_EQ(flags.size(), 80u);
        for (int j = 0; j < 40; ++j) EXPECT_EQ(flags[(size_t)j], -1) << j;
    }
    // Random reads with errors against random references, at several offsets and bounds.
    std::mt19937 rng(7);
    for (int t = 0; t < 300; ++t) {
        const std::string ref = randomBases(60, (unsigned)t);
        std::string read = ref.substr(5, 50);
        for (int e = 0; e < 3; ++e) read[rng() % read.size()] = "ACGT"[rng() % 4];
        std::vector<uint8_t> q(read.size());
        for (auto& x : q) x = (uint8_t)(rng() % 41);
        const int rs = (int)(rng() % 10), re = 40 + (int)(rng() % 11);
        const int ro = 5 + rs, rl = 30 + (int)(rng() % 31);
        const int n = 1 + (int)(rng() % 45), maxIndel = 1 + (int)(rng() % 10);
        std::vector<int> flags;
        Haplotyper::Engine::markIndelInformative(read.data(), q.data(), rs, re, ref.data(), ro, rl, maxIndel, n, flags);
        const auto want = directFlags(read, q, rs, re, ref, ro, rl, maxIndel, n);
        for (int j = 0; j < n; ++j) EXPECT_EQ(flags[(size_t)j], want[(size_t)j]) << "trial " << t << " pos " << j;
    }
}

// ---- accumulation ------------------------------------------------------------------------------------------

constexpr int kPloidy = 2;

// The base-likelihood rows for a diploid: row q entry k = log10(((P - k)(1 - e) + k e / 3) / P).
struct Rows {
    std::vector<std::vector<double>> byQual;
    std::vector<const double*> ptrs;
    std::vector<double> indel;
    refconf::LikelihoodRows view;
    Rows() {
        auto row = [](double e, double div) {
            std::vector<double> r(kPloidy + 1);
            for (int k = 0; k <= kPloidy; ++k)
                r[(size_t)k] = std::log10(((kPloidy - k) * (1 - e) + k * e / div) / kPloidy);
            return r;
        };
        for (int q = 0; q < 256; ++q) byQual.push_back(row(std::pow(10.0, -q / 10.0), 3.0));
        for (auto& r : byQual) ptrs.push_back(r.data());
        indel = row(std::pow(10.0, -4.5), 1.0);
        view.byQual = ptrs.data();
        view.indel = indel.data();
        view.ploidy = kPloidy;
    }
};

int columnOf(const void*, const Read* r) { return strncmp(r->name, "other", 5) == 0 ? -1 : 0; }

struct Fixture {
    static constexpr uint32_t kRefLen = 300;
    HeaderPtr header = makeHeader();
    std::string ref = randomBases(kRefLen, 11);
    Rows rows;
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<double> gl;
    std::vector<int> depth, extent;

    Read* add(const char* name, uint16_t flag, int32_t pos, const char* cigar, const std::string& seq, int q = 30,
              uint8_t mapq = 60, int32_t mtid = -1, int32_t mpos = -1, int32_t isize = 0) {
        RecordPtr b = makeRecord(name, flag, 0, pos, cigar, seq.c_str(), q, mapq, mtid, mpos, isize);
        reads.push_back(std::make_unique<BAMRead>(b.get(), header.get(), 0));
        return reads.back().get();
    }
    void setQual(Read* r, int offset, uint8_t q) { const_cast<uint8_t*>(r->getQuals())[offset] = q; }

    // Clips over [ws, we) (soft clips kept), mates linked with the caps 20/0/255, then accumulated over
    // [from, to) from base 0 up to refEnd.
    void run(uint32_t from, uint32_t to, uint32_t refEnd = kRefLen, uint32_t ws = 0, uint32_t we = kRefLen) {
        std::list<Read*> list;
        for (auto& r : reads) list.push_back(r.get());
        std::vector<ReadClip> clips;
        makeReadClips(ws, we, 0, list, clips, 0);
        linkOverlappingMates(clips, 20, 0, 255);
        gl.assign((size_t)kRefLen * (kPloidy + 1), 0.0);
        depth.assign(kRefLen, 0);
        extent.assign(kRefLen, 0);
        refconf::ClipSelection sel;
        sel.column = columnOf;
        sel.minMapQual = 20;
        sel.readSkipMask = 0x10000;
        refconf::SiteTarget target{gl.data(), gl.size(), kPloidy + 1, depth.data(), extent.data()};
        refconf::RefConfScratch scratch;
        refconf::accumulateClips(from, to, 0, refEnd, ref.data(), clips, 6, 10, rows.view, sel, target, scratch);
    }
    const double* row(uint32_t p) const { return gl.data() + (size_t)p * (kPloidy + 1); }
    std::vector<double> expect(std::initializer_list<std::pair<int, bool>> bases) const {
        std::vector<double> r(kPloidy + 1, 0.0);
        for (auto [q, mismatch] : bases)
            for (int k = 0; k <= kPloidy; ++k) r[(size_t)k] += rows.byQual[(size_t)q][(size_t)(mismatch ? kPloidy - k : k)];
        // no genotype is left more likely than hom-ref
        for (int k = 1; k <= kPloidy; ++k) r[(size_t)k] = std::min(r[0], r[(size_t)k]);
        return r;
    }
};

void expectRow(const Fixture& f, uint32_t p, const std::vector<double>& want, const char* what) {
    for (int k = 0; k <= kPloidy; ++k) EXPECT_NEAR(f.row(p)[k], want[(size_t)k], 1e-12) << what << " pos " << p << " k " << k;
}

TEST(HaplotyperRefConf, NoReadsLeavesZeroRows) {
    Fixture f;
    f.run(50, 150);
    for (uint32_t p = 50; p < 150; ++p) {
        EXPECT_EQ(f.depth[p], 0);
        for (int k = 0; k <= kPloidy; ++k) EXPECT_EQ(f.row(p)[k], 0.0);
    }
}

TEST(HaplotyperRefConf, SelectionOfClips) {
    struct Case {
        const char* what;
        const char* name;
        uint16_t flag;
        int len;
        uint8_t mapq;
        int32_t mtid;
        int depth;   // at position 105
    };
    const std::vector<Case> cases = {
        {"a 10-base clip counts", "r", 0, 10, 60, -1, 1},
        {"a 9-base clip is ignored", "r", 0, 9, 60, -1, 0},
        {"mapping quality below the floor", "r", 0, 40, 19, -1, 0},
        {"mapping quality at the floor", "r", 0, 40, 20, -1, 1},
        {"mate on another contig", "r", 0x1, 40, 60, 1, 0},
        {"sample not called", "other", 0, 40, 60, -1, 0},
    };
    for (const auto& c : cases) {
        Fixture f;
        char cigar[16];
        snprintf(cigar, sizeof cigar, "%dM", c.len);
        f.add(c.name, c.flag, 100, cigar, f.ref.substr(100, (size_t)c.len), 30, c.mapq, c.mtid, c.mtid < 0 ? -1 : 500);
        f.run(50, 150);
        EXPECT_EQ(f.depth[105], c.depth) << c.what;
    }
}

TEST(HaplotyperRefConf, BaseQualitiesAndMismatches) {
    Fixture f;
    std::string seq = f.ref.substr(100, 60);
    seq[10] = seq[10] == 'A' ? 'C' : 'A';   // mismatch at 110
    Read* r = f.add("r", 0, 100, "60M", seq);
    f.setQual(r, 5, 6);    // 105: below the floor
    f.setQual(r, 6, 7);    // 106: counts
    f.run(50, 200);
    EXPECT_EQ(f.depth[105], 0);
    EXPECT_EQ(f.depth[106], 1);
    EXPECT_EQ(f.depth[110], 1);
    // the quality-6 base is still tested for indel informativeness
    EXPECT_EQ(f.extent[105], 1);
    // rows before the indel cap: a single read is less sure than one indel-informative read, so every row keeps
    // the single-base model (its gap is below the indel model's)
    expectRow(f, 106, f.expect({{7, false}}), "quality 7");
    expectRow(f, 110, f.expect({{30, true}}), "mismatch");
    for (int k = 0; k <= kPloidy; ++k) EXPECT_EQ(f.row(105)[k], 0.0);
    // the last 10 bases of the clip are never indel-informative
    EXPECT_EQ(f.extent[149], 1);
    for (uint32_t p = 150; p < 160; ++p) EXPECT_EQ(f.extent[p], 0) << p;
    // nor are the 10 positions before the end of the reference the test may compare with
    f.run(50, 200, 140);
    EXPECT_EQ(f.extent[120], 1);
    for (uint32_t p = 130; p < 160; ++p) EXPECT_EQ(f.extent[p], 0) << p;
    EXPECT_EQ(f.depth[135], 1);
}

TEST(HaplotyperRefConf, IndelNeighboursCountAsMismatches) {
    Fixture f;
    // 20M5D20M from 100: deletion over 120..124
    f.add("d", 0, 100, "20M5D20M", f.ref.substr(100, 20) + f.ref.substr(125, 20));
    f.run(50, 200);
    for (uint32_t p = 120; p < 125; ++p) {
        EXPECT_EQ(f.depth[p], 1) << p;
        EXPECT_EQ(f.extent[p], 0) << p;
        expectRow(f, p, f.expect({{30, true}}), "deleted");
    }
    expectRow(f, 119, f.expect({{30, true}}), "last base before the deletion");
    expectRow(f, 125, f.expect({{30, true}}), "first base after the deletion");
    EXPECT_EQ(f.extent[119], 0);   // the last base before an indel is never indel-informative
    // Just before the deletion the ungapped rest of the read fits the reference worse than the 5-base shift:
    // no read is indel-informative there, so the indel model leaves no confidence at all.
    EXPECT_EQ(f.depth[118], 1);
    EXPECT_EQ(f.extent[118], 0);
    expectRow(f, 118, {0.0, 0.0, 0.0}, "matching base, not indel-informative");

    Fixture g;
    // 20M2I20M from 100: two inserted bases between 119 and 120
    g.add("i", 0, 100, "20M2I20M", g.ref.substr(100, 20) + "GG" + g.ref.substr(120, 20));
    g.run(50, 200);
    expectRow(g, 119, g.expect({{30, true}}), "before the insertion");
    expectRow(g, 120, g.expect({{30, true}}), "after the insertion");
    expectRow(g, 121, g.expect({{30, false}}), "matching base");
    EXPECT_EQ(g.extent[119], 0);
    EXPECT_EQ(g.depth[119], 1);
}

TEST(HaplotyperRefConf, SoftClippedBasesArePlacedBesideTheAlignment) {
    Fixture f;
    // 5S35M at 100: the clipped bases sit on 95..99, where they match the reference
    f.add("s", 0, 100, "5S35M", f.ref.substr(95, 40));
    f.run(50, 200);
    for (uint32_t p = 95; p < 100; ++p) {
        EXPECT_EQ(f.depth[p], 1) << p;
        expectRow(f, p, f.expect({{30, false}}), "soft clip");
    }
    EXPECT_EQ(f.depth[94], 0);
    // a window wholly inside the soft clip
    f.run(96, 99);
    EXPECT_EQ(f.depth[96], 1);
    EXPECT_EQ(f.depth[98], 1);
    EXPECT_EQ(f.depth[100], 0);
    expectRow(f, 97, f.expect({{30, false}}), "clip-only window");
}

TEST(HaplotyperRefConf, IndelModelSaturatesAtFortyReads) {
    struct Case {
        int reads;
        bool indelModel;   // whether the row is replaced by the indel row x min(reads, 40)
    };
    // The single-base gap of n reads of quality 30 is n x 0.30089, the indel model's m x 0.30102: below 40 reads
    // the single-base row is the less confident one, beyond 40 the capped indel row is.
    for (const Case c : {Case{30, false}, Case{40, false}, Case{41, true}, Case{60, true}}) {
        Fixture f;
        for (int i = 0; i < c.reads; ++i) f.add("r", 0, 100, "60M", f.ref.substr(100, 60));
        f.run(50, 200);
        EXPECT_EQ(f.extent[120], c.reads);
        std::vector<double> want;
        if (c.indelModel) {
            for (int k = 0; k <= kPloidy; ++k) want.push_back(f.rows.indel[(size_t)k] * 40);
        } else {
            want = f.expect({});
            for (int i = 0; i < c.reads; ++i)
                for (int k = 0; k <= kPloidy; ++k) want[(size_t)k] += f.rows.byQual[30][(size_t)k];
        }
        for (int k = 0; k <= kPloidy; ++k) EXPECT_NEAR(f.row(120)[k], want[(size_t)k], 1e-9) << c.reads << " k " << k;
    }
}

TEST(HaplotyperRefConf, OverlappingMatesAreCapped) {
    Fixture f;
    std::string a = f.ref.substr(100, 40), b = f.ref.substr(120, 40);
    b[10] = b[10] == 'A' ? 'C' : 'A';   // the mates disagree at 130
    f.add("p", 0x1 | 0x2 | 0x20 | 0x40, 100, "40M", a, 30, 60, 0, 120, 60);
    f.add("p", 0x1 | 0x2 | 0x10 | 0x80, 120, "40M", b, 30, 60, 0, 100, -60);
    f.run(50, 200);
    EXPECT_EQ(f.depth[130], 0);   // quality 0 on both mates
    EXPECT_EQ(f.depth[125], 2);
    expectRow(f, 125, f.expect({{20, false}, {20, false}}), "agreeing mates");
    EXPECT_EQ(f.depth[110], 1);
    expectRow(f, 110, f.expect({{30, false}}), "outside the overlap");
}

TEST(HaplotyperRefConf, PrintClipsDebug) {
    Fixture f;
    Read* r = f.add("read1", 0, 100, "12M", f.ref.substr(100, 12), 30);
    f.setQual(r, 0, 10);
    std::list<Read*> list{r};
    std::vector<ReadClip> clips;
    makeReadClips(0, 300, 0, list, clips, 0);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    Haplotyper::Engine::printClipsDebug(out, clips);
    fclose(out);
    EXPECT_EQ(std::string(text), "R0\tread1\t101\t" + f.ref.substr(100, 12) + "\t+" + std::string(11, '?') + "\n");
    free(text);
}

}  // namespace
