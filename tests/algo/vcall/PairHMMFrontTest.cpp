// The PairHMM front: likelihood chunks, per-thread engines and their double twin, padding, debug traces, and
// the region mode of lk_probe (thread and chunk independence, bad settings).
#include "algo/vcall/PairHMM.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <random>

#include "algo/vcall/PairHMMEngines.h"
#include "algo/vcall/ReadModels.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "support/TestSupport.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The base pointers are set to the object's own b and q, so those two must not be resized or
// destroyed while a clip still refers to the read. Changing a quality in place is fine.
class TestRead : public Read {
public:
    std::string b;
    std::vector<uint8_t> q;
    TestRead(const std::string& bases, int qual) : b(bases), q(bases.size(), (uint8_t)qual) {
        // The parameter bases hides the member of the same name, hence this->. The pointer is
        // taken from the copy b because the argument may be a temporary.
        this->bases = b.data();
        quals = q.data();
        len = (int)b.size();
        mapq = 60;
        name = "r";
    }
};

// Builds one region: five haplotypes and reads cut from the first three of them. The clips hold
// raw pointers to the reads, so the reads sit behind unique_ptr and keep their addresses while the
// vector grows.
struct Fixture {
    std::vector<std::string> hapText;
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<Allele> haps;

    // The generator is seeded and its raw output is reduced with %, so a given seed yields the
    // same bases and reads on each run.
    explicit Fixture(int numReads, unsigned seed = 3) {
        std::mt19937 rng(seed);
        std::string ref;
        for (int i = 0; i < 200; ++i) ref += "ACGT"[rng() % 4];
        // The deletion drops the three bases at 90 to 92, which leaves 197 of the 200.
        std::string snp = ref, del = ref.substr(0, 90) + ref.substr(93);
        // An A becomes G and any other base becomes A, so snp always differs from ref at index
        // 100.
        snp[100] = snp[100] == 'A' ? 'G' : 'A';
        // Entries 1 and 3 hold the same text so that a test can demand equal columns. The last one
        // is a 150-base prefix, which gives the set lengths of 200, 200, 197, 200 and 150.
        hapText = {ref, snp, del, snp, ref.substr(0, 150)};
        // hapText must be complete before this loop, since each Allele is given a raw pointer into
        // one of its strings.
        for (size_t h = 0; h < hapText.size(); ++h)
            haps.emplace_back(hapText[h].data(), (int32_t)hapText[h].size(), h == 0 ? 1u : 0u);
        for (int r = 0; r < numReads; ++r) {
            int len = 20 + rng() % 80, off = rng() % (200 - len);
            std::string s = hapText[rng() % 3].substr(off, len);
            if (rng() % 3 == 0) s[rng() % len] = 'T';
            reads.push_back(std::make_unique<TestRead>(s, 20 + rng() % 20));
        }
        // Each clip spans its whole read, from offset 0 to len. Padding is not set here; the
        // padding test adds it to one clip afterwards.
        for (auto& r : reads) {
            ReadClip c;
            c.read = r.get();
            c.soff = 0;
            c.eoff = r->len;
            c.eloc = r->len;
            clips.push_back(c);
        }
    }
};

// The value of one pair computed directly on a fresh engine of the given name.
double direct(const char* engine, const PairHMM& hmm, const ReadClip& clip, const std::string& hap, int maxRead,
              int maxHap) {
    // A new engine for each call keeps state of an earlier pair out of the expected value.
    std::unique_ptr<PairHMM::Engine> e(PairHMM::Engine::create(engine));
    // The engine has to be sized before prepareRead loads the read into it. The limits are passed
    // in by the caller, who takes them over the whole chunk and not just over this pair.
    e->reserve(maxRead, maxHap, hmm.model->adjustLength(maxRead));
    // The returned length n, not the length of the clip, is what computeLikelihood gets.
    // finishRead is not called, so the result has neither the floor nor the filter applied.
    int n = hmm.model->prepareRead(clip, *e, false);
    std::vector<char> buf(maxRead);
    return e->computeLikelihood(n, clip.getBases(buf.data()), (int)hap.size(), hap.data(), false);
}

// Swapping the first letter of this thread's engine name for d gives the double-precision engine
// of the same kind, for example fhr becomes dhr.
std::string twinName() {
    std::string n = PairHMM::threadEngineName();
    n[0] = 'd';
    return n;
}

}  // namespace

TEST(PairHMMFrontTest, ChunkFillsTheMatrix) {
    Fixture f(12);
    PairHMM hmm(0);
    // direct() returns raw engine values, so the per-read finishing must change nothing here: the
    // filter is off, and a floor of best - 1e9 lies below any result.
    ASSERT_TRUE(hmm.setParams({{"filterPoorlyModeledRead", 0}, {"log10MismapRate", -1e9}}));
    size_t K = f.haps.size();
    std::vector<double> out(f.clips.size() * K, 0.0);
    // A NaN in a row's first cell marks the read as one to skip. The 7 beside it would be
    // overwritten if the row were computed after all.
    out[3 * K] = kNaN;
    out[3 * K + 1] = 7;
    calcLikelihoodChunk(&hmm, f.clips, f.haps, out.data(), 0, (uint32_t)f.clips.size(), 0);
    EXPECT_TRUE(std::isnan(out[3 * K]));  // a marked read is left as it is
    EXPECT_EQ(out[3 * K + 1], 7);
    // The longest clip of the chunk sizes the engines that direct() creates.
    int maxRead = 0;
    for (auto& c : f.clips) maxRead = std::max(maxRead, c.eoff - c.soff);
    for (size_t r = 0; r < f.clips.size(); ++r) {
        if (r == 3) continue;
        EXPECT_EQ(out[r * K + 1], out[r * K + 3]);  // identical haplotypes
        // The chunk's value may come from an engine of lower precision than the double twin, so
        // the two are compared within 1e-4 and not for equality.
        for (size_t h = 0; h < K; ++h)
            EXPECT_NEAR(out[r * K + h], direct(twinName().c_str(), hmm, f.clips[r], f.hapText[h], maxRead, 200), 1e-4);
    }
    // No haplotypes: nothing is touched.
    std::vector<double> none = {1.5};
    calcLikelihoodChunk(&hmm, f.clips, {}, none.data(), 0, 1, 0);
    EXPECT_EQ(none[0], 1.5);
}

TEST(PairHMMFrontTest, TwinRedoesResultsBelowTheThreshold) {
    // A read that explains nothing of the haplotype falls far below -64.12 and gets the double engine's value.
    TestRead read(std::string(60, 'C'), 40);
    std::string hap(80, 'A');
    std::vector<ReadClip> clips(1);
    clips[0].read = &read;
    clips[0].eoff = read.len;
    std::vector<Allele> haps = {Allele(hap.data(), (int32_t)hap.size(), 1)};
    PairHMM hmm(0);
    ASSERT_TRUE(hmm.setParams({{"filterPoorlyModeledRead", 0}}));
    double out = 0;
    calcLikelihoodChunk(&hmm, clips, haps, &out, 0, 1, 0);
    EXPECT_LT(out, -64.12);
    // This compares without a tolerance: the value must be the double engine's own, and a
    // single-precision result would differ in its last digits.
    EXPECT_EQ(out, direct(twinName().c_str(), hmm, clips[0], hap, read.len, (int)hap.size()));
    // The chunk ran on the calling thread, so the twin it needed is the one this thread now sees.
    ASSERT_NE(threadTwinEngine(), nullptr);
    // The default filter marks such a read as poorly modelled.
    PairHMM filtered(0);
    // Cleared so that the NaN checked below can come only from the second call.
    out = 0;
    calcLikelihoodChunk(&filtered, clips, haps, &out, 0, 1, 0);
    EXPECT_TRUE(std::isnan(out) && !std::signbit(out));
}

TEST(PairHMMFrontTest, PaddedHaplotypesAndDebugTrace) {
    Fixture f(3);
    PairHMM hmm(0);
    ASSERT_TRUE(hmm.setParams({{"filterPoorlyModeledRead", 0}, {"log10MismapRate", -1e9}}));
    // The two pads differ on purpose. The larger one, 3, is used on both sides of the haplotype,
    // so the expected text has three Z at its end although rpad is 2.
    f.clips[1].lpad = 3;
    f.clips[1].rpad = 2;
    // The bits are OR-ed in, so the first haplotype keeps the 1 it was built with.
    for (Allele& a : f.haps) a.flags |= 6;
    size_t K = f.haps.size();
    std::vector<double> out(f.clips.size() * K, 0.0);
    int r = 1, h = 2;
    testing::internal::CaptureStderr();
    // The last argument picks the pair to trace, counted from 1 because 0 means no trace. With K =
    // 5, read 1 and haplotype 2 are cell 7, so 8 is passed.
    calcLikelihoodChunk(&hmm, f.clips, f.haps, out.data(), 0, 3, (int32_t)(r * K + h + 1));
    std::string trace = testing::internal::GetCapturedStderr();
    std::string padded = "ZZZ" + f.hapText[h] + "ZZZ";  // padMax is 3
    EXPECT_NE(trace.find("HAP\t" + padded + "\n"), std::string::npos) << trace;
    // The chosen pair has a non-reference haplotype, so a REF line would mean that another pair
    // was traced as well.
    EXPECT_EQ(trace.find("REF\t"), std::string::npos);
    EXPECT_NE(trace.find("sum = "), std::string::npos);
    int maxRead = 0;
    for (auto& c : f.clips) {
        int s, e;
        c.paddedRange(s, e);
        maxRead = std::max(maxRead, e - s);
    }
    // The longest haplotype has 200 bases and gets 3 on each side, which makes 206.
    EXPECT_NEAR(out[r * K + h], direct(twinName().c_str(), hmm, f.clips[r], padded, maxRead, 206), 1e-4);
    testing::internal::CaptureStderr();
    // A value of -1 traces every pair of the chunk.
    calcLikelihoodChunk(&hmm, f.clips, f.haps, out.data(), 0, 3, -1);
    trace = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    // The search text AP also matches inside HAP, so this loop counts the HAP lines and the next
    // one the REF lines. Together they must give one line per pair, 3 reads by 5 haplotypes = 15.
    // The ++p moves past the match just found; without it the loop would find the same one
    // forever.
    for (size_t p = 0; (p = trace.find("AP\t", p)) != std::string::npos; ++p) ++lines;
    for (size_t p = 0; (p = trace.find("REF\t", p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, 3 * K);
}

TEST(PairHMMFrontTest, SameMatrixForAnyThreadCountAndChunkSize) {
    Fixture f(40, 9);
    PairHMM hmm(2);
    size_t K = f.haps.size(), R = f.clips.size();
    std::vector<double> want(R * K, 0.0);
    // The reference matrix is computed in one chunk on the calling thread. The default filter
    // stays on, so rows of it may be marked with NaN.
    calcLikelihoodChunk(&hmm, f.clips, f.haps, want.data(), 0, (uint32_t)R, 0);
    for (int threads : {1, 4})
        for (uint32_t chunk : {1u, 7u, 40u}) {
            std::vector<double> out(R * K, 0.0);
            thread_coop pool;
            pool.start(threads);
            std::vector<std::future<void>> done;
            for (uint32_t r = 0; r < R; r += chunk) {
                // The last chunk is cut at R: with 40 reads and chunks of 7 it covers reads 35 to
                // 40, end excluded.
                uint32_t last = std::min<uint32_t>(R, r + chunk);
                // r and last are captured by value because the loop changes them while tasks are
                // still running. The rest is shared by reference: each task writes only its own
                // rows of out, so no lock is needed.
                done.push_back(pool.submit([&, r, last] { calcLikelihoodChunk(&hmm, f.clips, f.haps, out.data(), r, last, 0); }));
            }
            // get() waits for the task and rethrows its exception. All tasks must be done before
            // out is read or goes out of scope.
            for (auto& d : done) d.get();
            pool.stop();
            // NaN is not equal to itself, so two marked cells need the isnan test to count as the
            // same.
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_TRUE(out[i] == want[i] || (std::isnan(out[i]) && std::isnan(want[i])))
                    << threads << " threads, chunk " << chunk << ", cell " << i;
        }
}

TEST(PairHMMFrontTest, NamesAndSettings) {
    EXPECT_EQ(PairHMM::pcrModelIndex("none"), 0);
    EXPECT_EQ(PairHMM::pcrModelIndex("Hostile"), 1);
    EXPECT_EQ(PairHMM::pcrModelIndex("AGGRESSIVE"), 2);
    EXPECT_EQ(PairHMM::pcrModelIndex("conservative"), 3);
    EXPECT_EQ(PairHMM::pcrModelIndex("mild"), -1);
    EXPECT_THROW(PairHMM::checkEngineName("fhrsse4"), InvalidArgument);
    EXPECT_THROW(PairHMM::checkEngineName(""), InvalidArgument);
    for (const char* n : {"frh", "drh", "fhr", "dhr"}) EXPECT_NO_THROW(PairHMM::checkEngineName(n));
    if (!pairHMMHasAVX()) EXPECT_EQ(testsupport::errorOf([] { PairHMM::checkEngineName("dhravx"); }),
                                    "AVX instructions are not supported");
    // The uint8_t casts select the constructor that builds an IndelModel; plain ints, as in tn
    // below, lead to a TumorNormalModel.
    PairHMM indel((uint8_t)45, (uint8_t)10);
    EXPECT_NE(dynamic_cast<IndelModel*>(indel.model), nullptr);
    PairHMM tn(3, 1);
    auto* m = dynamic_cast<TumorNormalModel*>(tn.model);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->tumor.indelQualModel, nullptr);
    EXPECT_NE(m->normal.indelQualModel, m->tumor.indelQualModel);
    EXPECT_THROW(PairHMM("/nonexistent/pcr.txt"), std::runtime_error);
}

TEST(PairHMMFrontTest, ProbeRegionModeAndBadSettings) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
    testsupport::TempDir dir;
    std::string bam = dir.file("t.bam"), fa = dir.file("t.fa");
    ASSERT_EQ(testsupport::runCommand(std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-test-bam " + bam +
                                      " --reads 300 --contigs chr1:4000 --unmapped 0 --threads 1 --ref " + fa +
                                      " >/dev/null 2>&1"),
              0);
    std::ifstream in(fa);
    std::string line, ref;
    // The first line is the FASTA header. The file has a single contig, so all lines after it are
    // sequence.
    std::getline(in, line);
    while (std::getline(in, line)) ref += line;
    // Offset 1000 with length 400 is the zero-based form of chr1:1001-1400, the region passed to
    // the probe.
    std::string win = ref.substr(1000, 400), alt = win;
    alt[200] = alt[200] == 'A' ? 'C' : 'A';
    testsupport::writeFile(dir.file("haps.fa"), ">ref\n" + win + "\n>snp\n" + alt + "\n>del\n" + win.substr(0, 150) +
                                                    win.substr(160) + "\n");
    std::string probe = std::string(TESSARIN_BINARY_DIR) + "/tools/lk_probe region -r " + fa + " -i " + bam +
                        " --region chr1:1001-1400 --haps " + dir.file("haps.fa");
    std::string one, eight, chunky;
    ASSERT_EQ(testsupport::runCommand(probe + " -t 1", &one), 0);
    ASSERT_EQ(testsupport::runCommand(probe + " -t 8 --chunk 3", &eight), 0);
    ASSERT_EQ(testsupport::runCommand(probe + " -t 2 --chunk 1000 --pcr_indel_model none", &chunky), 0);
    // Guards the comparisons below, which would also hold if all three runs printed nothing.
    EXPECT_GT(std::count(one.begin(), one.end(), '\n'), 10);
    EXPECT_EQ(one, eight);
    EXPECT_EQ(one, chunky);

    // Bad settings stop with status 1 and a message before any likelihood is computed.
    testsupport::writeFile(dir.file("pcr.txt"), "A 2 40 40\nA 1 30 30\n");
    // env goes in front of the command, where the shell takes it as a variable for that one run;
    // its trailing space keeps it apart from the program's path.
    struct Bad {
        std::string args, env, message;
    } bad[] = {
        {" --pcr_indel_model " + dir.file("none.txt"), "", "PairHMM failed to load PCR indel model file"},
        {" --pcr_indel_model " + dir.file("pcr.txt"), "", "pcr.txt:2: repeat counts must increase"},
        {" --phmm_param insQualCap=3.5", "", "PairHMM param insQualCap value 3.500000 is not an integer"},
        {" --phmm_param insQualCap", "", "expected key=value"},
        {"", "phmm=fhrx ", "unknown pair-HMM engine 'fhrx'"},
    };
    for (const Bad& b : bad) {
        std::string out;
        int rc = testsupport::runCommand(b.env + probe + b.args + " 2>&1", &out);
        EXPECT_EQ(rc, 1) << b.args << b.env;
        EXPECT_NE(out.find(b.message), std::string::npos) << out;
    }
}
