// GVCFtyper: likelihood re-mapping and breakend merging as functions; the joint genotyper end to end through the
// driver on small hand-written gVCFs (site merging, spanning deletions across piece cuts, errors) and on a cohort
// from scripts/make-gvcf-cohort (same bytes in every mode, breakends, model-scored inputs).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "algo/vcall/GVCFtyper.h"
#include "base/thread_coop.h"
#include "readdata/genome/FAHandle.h"
#include "support/TestSupport.h"

using testsupport::runCommand;

TEST(GVCFtyperRemap, LikelihoodsFollowTheAlleleMap) {
    struct Case {
        const char* what;
        std::vector<int> map;
        std::vector<int> pl;
        int ploidy;
        int inputAlleles;
        std::vector<double> want;
    } cases[] = {
        {"reference block at a site with T and *", {0, 1, 1}, {0, 30, 300}, 2, 2, {0, -3, -30, -3, -30, -30}},
        {"input (C, NON_REF) at merged (G, C)", {0, 2, 1}, {0, 10, 20, 30, 40, 50}, 2, 3, {0, -3, -5, -1, -4, -2}},
        {"haploid", {0, 2, 1}, {0, 20, 40}, 1, 3, {0, -4, -2}},
        {"triploid walk", {0, 1, 1}, {0, 10, 20, 30}, 3, 2, {0, -1, -2, -3, -1, -2, -3, -2, -3, -3}},
    };
    for (const Case& c : cases) {
        std::vector<double> out;
        GenotypeIndex merged((int)c.map.size()), input(c.inputAlleles);
        remapLikelihoods(c.map, c.pl, c.ploidy, out, merged, input);
        ASSERT_EQ(out.size(), c.want.size()) << c.what;
        for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.want[i], 1e-9) << c.what << " " << i;
    }
}

TEST(GVCFtyperBreakends, MergeOnlyAgreeingHaplotypesOfOneSide) {
    GVCFtyper::Param param;
    const std::string s25 = "ACGTACGGTCATTGCAGGCTAACGT";
    struct Case {
        const char* what;
        std::string a, aHap, b, bHap;
        bool merged;
        std::string bHapAfter;
    } cases[] = {
        {"right, 25 shared", "ACG.", "TTC" + s25 + "|28M", "ACGTT.", "GGGGA" + s25 + "|30M", true, "A" + s25 + "|26M"},
        {"right, 10 shared", "ACG.", "TTC" + s25.substr(15) + "|13M", "ACGTT.", "GGGGA" + s25.substr(15) + "|15M", false,
         ""},
        {"left, 25 shared", ".CTG", s25 + "G|26M", ".ACCTG", s25 + "TTTTT|5S30M", true, s25 + "|5S24M"},
        {"left against right", ".ACG", s25 + "|25M", "ACGTT.", s25 + "|25M", false, ""},
        {"other breakend bases", "AGG.", "TTC" + s25 + "|28M", "ACGTT.", "GGGGA" + s25 + "|30M", false, ""},
    };
    for (const Case& c : cases) {
        Allele a(c.a.data(), (int)c.a.size(), 7), b(c.b.data(), (int)c.b.size(), 3);
        std::string aHap = c.aHap, bHap = c.bHap;
        EXPECT_EQ(mergeBndHap(a, b, aHap, bHap, param), c.merged) << c.what;
        if (c.merged) {
            EXPECT_EQ(bHap, c.bHapAfter) << c.what;
            EXPECT_EQ(a.bases, b.bases) << c.what;
            EXPECT_EQ(a.flags, 3u) << c.what;
            EXPECT_TRUE(aHap.empty()) << c.what;
        } else {
            EXPECT_EQ(bHap, c.bHap) << c.what;
        }
    }
}

TEST(GVCFtyperStreamPools, ReaderThreadsInflatingAheadFitTheProcessors) {
    // On one processor: a thread per group of inputs, and beyond the groups (fewer than io_threads) one more
    // thread inflates ahead. With processors for them all, io_threads threads.
    struct Case {
        int ioThreads;
        size_t inputs;
        int siteThreads;
        int onOne;
    } cases[] = {{1, 5, 1, 1}, {8, 5, 8, 6}, {8, 1, 8, 2}, {4, 16, 8, 4}, {3, 7, 8, 3}, {6, 6, 8, 6}};
    std::thread pinned([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        for (const Case& c : cases)
            EXPECT_EQ(GVCFtyper::streamReaderThreads(c.ioThreads, c.inputs, c.siteThreads), c.onOne)
                << c.ioThreads << " " << c.inputs;
    });
    pinned.join();
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) >= 16) EXPECT_EQ(GVCFtyper::streamReaderThreads(8, 5, 8), 8);
    for (const Case& c : cases)
        EXPECT_LE(GVCFtyper::streamReaderThreads(c.ioThreads, c.inputs, c.siteThreads), c.ioThreads);
}

// ---- through the driver -------------------------------------------------------------------------------------

namespace {

// chr1: 300 bases of a fixed pattern; chr2: 100.
std::string chr1() {
    std::string s;
    const char* unit = "ACGTTGCAAGCTTAGCCATGGATC";
    while (s.size() < 300) s += unit;
    return s.substr(0, 300);
}

const char* kHeader =
    "##fileformat=VCFv4.2\n"
    "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n"
    "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum DP\">\n"
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred-scaled likelihoods\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Combined depth\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
    "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n"
    "##GVCFBlock20-2147483647=minGQ=20(inclusive),maxGQ=2147483647(exclusive)\n"
    "##contig=<ID=chr1,length=300>\n"
    "##contig=<ID=chr2,length=100>\n";

}  // namespace

class GVCFtyperRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveTool("bgzip") || !testsupport::haveTool("tabix") || !testsupport::haveTool("bcftools"))
            GTEST_SKIP() << "bgzip, tabix and bcftools are needed";
        ref = dir.file("ref.fa");
        std::string fa = ">chr1\n" + chr1() + "\n>chr2\n" + std::string(100, 'A') + "\n";
        testsupport::writeFile(ref, fa);
    }
    // A bgzipped, indexed gVCF of one sample from its records (one line each, "\n"-terminated).
    std::string gvcf(const std::string& name, const std::string& sample, const std::string& records,
                     const std::string& extraHeader = "") {
        const std::string path = dir.file(name + ".g.vcf");
        testsupport::writeFile(path, kHeader + extraHeader + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" +
                                         sample + "\n" + records);
        EXPECT_EQ(runCommand("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz"), 0);
        return path + ".gz";
    }
    int driver(const std::string& args) {
        int status = runCommand(std::string(TESSARIN_BINARY_DIR) + "/driver " + args + " 2>" + dir.file("log") +
                                " >/dev/null");
        log = testsupport::readFile(dir.file("log"));
        return status;
    }
    // The records of a VCF (header lines but the command line kept too, for byte comparisons).
    std::string body(const std::string& path, bool header = false) {
        std::string out;
        runCommand("bgzip -dc " + path + (header ? " | grep -v '^##TessarinCommandLine'" : " | grep -v '^#'"), &out);
        return out;
    }
    // Block of reference positions [from, to] (1-based) with PL 0,q,10q.
    static std::string block(int from, int to, int q, const char* chrom = "chr1") {
        char buf[256];
        snprintf(buf, sizeof buf, "%s\t%d\t.\t%c\t<NON_REF>\t.\t.\tEND=%d\tGT:DP:GQ:MIN_DP:PL\t0/0:20:%d:18:0,%d,%d\n",
                 chrom, from, std::string(chrom) == "chr1" ? chr1()[(size_t)from - 1] : 'A', to, q, q, 10 * q);
        return buf;
    }
    static std::string variant(int pos, const std::string& ref, const std::string& alt, const std::string& gt,
                               const char* pl) {
        return "chr1\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + ",<NON_REF>\t.\t.\tDP=30\tGT:AD:DP:GQ:PL\t" +
               gt + ":15,15,0:30:99:" + pl + "\n";
    }
    // Three samples: A a SNP at 10 and a deletion at 20, B a deletion at 10 and a SNP at 22 inside A's deletion,
    // C one reference block.
    void cohort() {
        const std::string r = chr1();
        const char* pl = "400,0,500,420,520,900";
        a = gvcf("A", "A", block(1, 9, 30) + variant(10, r.substr(9, 1), "T", "0/1", pl) + block(11, 19, 30) +
                              variant(20, r.substr(19, 4), r.substr(19, 1), "0/1", pl) + block(24, 300, 30) +
                              block(1, 100, 30, "chr2"));
        b = gvcf("B", "B", block(1, 9, 30) + variant(10, r.substr(9, 3), r.substr(9, 1), "0/1", pl) +
                              block(13, 21, 30) + variant(22, r.substr(21, 1), "T", "0/1", pl) + block(23, 300, 30) +
                              block(1, 100, 30, "chr2"));
        c = gvcf("C", "C", block(1, 300, 30) + block(1, 100, 30, "chr2"));
    }

    testsupport::TempDir dir;
    std::string ref, log, a, b, c;
};

TEST_F(GVCFtyperRun, MergesSitesWithSpanningDeletionsInEveryMode) {
    cohort();
    const std::string out = dir.file("out.vcf.gz");
    ASSERT_EQ(driver("-r " + ref + " -t 2 --algo GVCFtyper -v " + a + " " + out + " " + b + " " + c), 0) << log;
    const std::string r = chr1();
    const std::string text = body(out);
    // At 10 the deletion's REF is the merged REF: the SNP is lengthened, B's deletion maps to the second ALT.
    EXPECT_NE(text.find("chr1\t10\t.\t" + r.substr(9, 3) + "\tT" + r.substr(10, 2) + "," + r.substr(9, 1) + "\t"),
              std::string::npos)
        << text;
    // At 22, inside A's called deletion: the SNP and "*", which A's deletion allele stands for.
    size_t at22 = text.find("chr1\t22\t.\t" + r.substr(21, 1) + "\tT,*\t");
    ASSERT_NE(at22, std::string::npos) << text;
    std::string line = text.substr(at22, text.find('\n', at22) - at22);
    EXPECT_NE(line.find("\t0/2:"), std::string::npos) << line;
    EXPECT_NE(line.find(";DP="), std::string::npos) << line;
    std::string header = body(out, true);
    for (const char* gone : {"GVCFBlock", "ID=NON_REF", "ID=END,"}) EXPECT_EQ(header.find(gone), std::string::npos);
    EXPECT_EQ(runCommand("bcftools view " + out + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(runCommand("bcftools norm -c e -f " + ref + " " + out + " -o /dev/null 2>/dev/null"), 0);

    // Pieces cut inside the deletions, shards and streaming give the same bytes.
    const std::string all = body(out, true);
    struct Mode {
        const char* args;
    } modes[] = {{"-t 1 --traverse_param 7"}, {"-t 3 --traverse_param 21 --algo GVCFtyper --io_threads 2 --io_winsize 5"},
                 {"-t 2 --algo GVCFtyper --io_threads 1 --io_winsize 11 --io_qdepth 1"},
                 // Steps of 5 bases joined into windows of 33 (io_winsize over twice the threads).
                 {"-t 3 --traverse_param 300/5 --algo GVCFtyper --io_threads 2 --io_winsize 200"},
                 // Windows of 3 bases, read ahead of the windows before them: the deletions move the cuts back.
                 {"-t 2 --traverse_param 300/3 --algo GVCFtyper --io_threads 4 --io_winsize 12"}};
    for (const Mode& m : modes) {
        std::string args = m.args;
        const std::string other = dir.file("o.vcf.gz");
        if (args.find("--algo") == std::string::npos) args += " --algo GVCFtyper";
        ASSERT_EQ(driver("-r " + ref + " " + args + " " + other + " " + a + " " + b + " " + c), 0) << log;
        EXPECT_EQ(body(other, true), all) << m.args;
    }
    // Known sites, read in order while the reads of later windows are queued: the same IDs in both modes.
    const std::string db = dir.file("db.vcf");
    testsupport::writeFile(db, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=300>\n##contig=<ID=chr2,length=100>\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                               "chr1\t10\trs10\t" + r.substr(9, 1) + "\tT\t.\t.\t.\n"
                               "chr1\t22\trs22\t" + r.substr(21, 1) + "\tT\t.\t.\t.\n");
    ASSERT_EQ(runCommand("bgzip -f " + db + " && tabix -f -p vcf " + db + ".gz"), 0);
    const std::string known = dir.file("k.vcf.gz"), knownStreamed = dir.file("ks.vcf.gz");
    ASSERT_EQ(driver("-r " + ref + " -t 2 --algo GVCFtyper -d " + db + ".gz " + known + " " + a + " " + b + " " + c), 0)
        << log;
    EXPECT_NE(body(known).find("\trs22\t"), std::string::npos) << body(known);
    ASSERT_EQ(driver("-r " + ref + " -t 2 --traverse_param 300/3 --algo GVCFtyper --io_threads 4 --io_winsize 12 -d " +
                     db + ".gz " + knownStreamed + " " + a + " " + b + " " + c),
              0)
        << log;
    EXPECT_EQ(body(knownStreamed, true), body(known, true));
    // Shards cut inside A's deletion, in both modes: the second replays the deletion without writing it.
    for (std::string io : {"", "--io_threads 2 --io_winsize 4 "}) {
        std::string parts;
        int k = 0;
        for (const char* shard : {"chr1:1-21", "chr1:22-300", "chr2"}) {
            const std::string p = dir.file("p" + std::to_string(k++) + ".vcf.gz");
            ASSERT_EQ(driver("-r " + ref + " --shard " + shard + " --algo GVCFtyper " + io + p + " " + a + " " + b + " " +
                             c),
                      0)
                << log;
            parts += " " + p;
        }
        const std::string merged = dir.file("m.vcf.gz");
        ASSERT_EQ(driver("--algo GVCFtyper --merge " + merged + parts), 0) << log;
        EXPECT_EQ(body(merged, true), all) << io;
    }
}

TEST_F(GVCFtyperRun, StreamingCopiesRecordsOfEveryLength) {
    // A's SNP and the block of C that covers it carry an INFO entry of 300,000 bytes (longer than the streamer's
    // chunks of record copies), next to short records, at several sites of one window.
    cohort();
    const std::string r = chr1();
    const std::string pad = "XL=" + std::string(300000, 'x') + ";";
    const char* pl = "400,0,500,420,520,900";
    std::string longSnp = variant(10, r.substr(9, 1), "T", "0/1", pl);
    longSnp.replace(longSnp.find("DP=30"), 0, pad);
    std::string longBlock = block(5, 15, 30);
    longBlock.replace(longBlock.find("END="), 0, pad);
    const std::string d = gvcf("D", "D", block(1, 9, 30) + longSnp + block(11, 21, 30) +
                                            variant(22, r.substr(21, 1), "G", "0/1", pl) + block(23, 300, 30));
    const std::string e = gvcf("E", "E", block(1, 4, 30) + longBlock + block(16, 300, 30));
    const std::string inputs = a + " " + b + " " + c + " " + d + " " + e;
    const std::string out = dir.file("out.vcf.gz"), other = dir.file("o.vcf.gz");
    ASSERT_EQ(driver("-r " + ref + " -t 2 --algo GVCFtyper " + out + " " + inputs), 0) << log;
    const std::string all = body(out, true);
    EXPECT_NE(all.find("\nchr1\t10\t"), std::string::npos) << all.substr(0, 2000);
    EXPECT_NE(all.find("\nchr1\t22\t"), std::string::npos) << all.substr(0, 2000);
    for (const char* io : {"--io_threads 1", "--io_threads 2 --io_winsize 40", "--io_threads 3 --io_winsize 8"}) {
        ASSERT_EQ(driver("-r " + ref + " -t 3 --algo GVCFtyper " + io + " " + other + " " + inputs), 0) << log;
        EXPECT_EQ(body(other, true), all) << io;
    }
}

TEST_F(GVCFtyperRun, StreamingWalksIntervalsWithGapsAsSharded) {
    cohort();
    // Intervals: one ends inside A's deletion (at 20) and the next starts after its end, past B's SNP inside it
    // (at 22); gaps wider and narrower than io_minskip; the second contig. Short pieces, so that pieces start
    // after gaps and the deletion is taken up by the window after the cut.
    // Then intervals one base apart: A's deletion (20-23) crosses the end of the first, and the next starts inside
    // it, at B's SNP (22). Each interval is walked on its own, as a walker walks it: the deletion is written at
    // 20, and the next interval finds it only covering its positions (no "*" at 22, and 23 is a site of its own
    // where every position is written).
    const std::string inputs = " " + a + " " + b + " " + c;
    const char* const beds[] = {"chr1\t4\t15\nchr1\t17\t21\nchr1\t25\t30\nchr1\t99\t180\nchr1\t182\t300\nchr2\t9\t50\n",
                                "chr1\t4\t20\nchr1\t21\t30\nchr1\t31\t40\nchr1\t99\t180\n",
                                "chr1\t14\t18\nchr1\t19\t21\nchr1\t22\t24\nchr1\t26\t28\n"};
    for (int k = 0; k < 3; ++k) {
        const std::string bed = dir.file("iv.bed");
        testsupport::writeFile(bed, beds[k]);
        for (const char* emit : {"variant", "all"}) {
            const std::string algo = std::string(" --algo GVCFtyper --emit_mode ") + emit + " ";
            const std::string sharded = dir.file("s.vcf.gz");
            ASSERT_EQ(driver("-r " + ref + " -t 2 --interval " + bed + algo + sharded + inputs), 0) << log;
            const std::string all = body(sharded, true);
            ASSERT_NE(all.find("chr1\t20\t"), std::string::npos) << all;
            if (k == 0) EXPECT_EQ(all.find("chr1\t22\t"), std::string::npos) << all;
            if (k == 1) {
                EXPECT_NE(all.find("chr1\t22\t.\t" + chr1().substr(21, 1) + "\tT\t"), std::string::npos) << all;
                EXPECT_EQ(all.find("chr1\t23\t") == std::string::npos, std::string(emit) == "variant") << all;
            }
            for (const char* io : {"-t 3 --traverse_param 20/4", "-t 2 --traverse_param 60/7", "-t 1"}) {
                for (const char* settings :
                     {"--io_threads 2 --io_winsize 6 --io_qdepth 1", "--io_threads 3 --io_minskip 1",
                      "--io_threads 2 --io_winsize 30 --io_qdepth 2 --io_minskip 100", "--io_threads 1"}) {
                    const std::string other = dir.file("o.vcf.gz");
                    ASSERT_EQ(
                        driver("-r " + ref + " " + io + " --interval " + bed + algo + settings + " " + other + inputs),
                        0)
                        << log;
                    EXPECT_EQ(body(other, true), all) << k << " " << io << " " << settings << " " << emit;
                }
            }
        }
    }
}

TEST_F(GVCFtyperRun, PrunesToMaxAltAllelesAndTrimsSharedBases) {
    const char* pl = "400,0,500,420,520,900";
    const std::string r = chr1();
    ASSERT_EQ(r[49], 'C');
    ASSERT_EQ(r.substr(72, 4), "ACGT");
    std::string files;
    int k = 0;
    // Three SNPs with equal support at 50; two deletions at 73 that share the trailing T.
    for (const char* alt : {"A", "G", "T"}) {
        const std::string name = "P" + std::to_string(k++);
        files += " " + gvcf(name, name, block(1, 49, 30) + variant(50, "C", alt, "0/1", pl) + block(51, 300, 30));
    }
    for (const char* alt : {"AGT", "ACT"}) {
        const std::string name = "T" + std::to_string(k++);
        files += " " + gvcf(name, name, block(1, 72, 30) + variant(73, "ACGT", alt, "0/1", pl) + block(77, 300, 30));
    }
    const std::string out = dir.file("out.vcf.gz");
    ASSERT_EQ(driver("-r " + ref + " --algo GVCFtyper --max_alt_alleles 2 " + out + files), 0) << log;
    std::string text = body(out);
    size_t at50 = text.find("chr1\t50\t.\tC\tA,G\t");
    ASSERT_NE(at50, std::string::npos) << text;
    // The third input's allele was dropped: its sample counts as REF there.
    std::string line = text.substr(at50, text.find('\n', at50) - at50);
    EXPECT_NE(line.find("\t0/0:"), std::string::npos) << line;
    EXPECT_NE(text.find("chr1\t73\t.\tACG\tAG,AC\t"), std::string::npos) << text;
    ASSERT_EQ(driver("-r " + ref + " --algo GVCFtyper --max_alt_alleles 0 " + out + files), 0) << log;
    EXPECT_NE(body(out).find("chr1\t50\t.\tC\tA,G,T\t"), std::string::npos);
}

TEST_F(GVCFtyperRun, ChunkedHeaderLoadEqualsSerial) {
    cohort();
    // A haploid sample and a three-sample file besides the three single-sample ones.
    const std::string h = gvcf("H", "H", "chr1\t1\t.\tA\t<NON_REF>\t.\t.\tEND=300\tGT:DP:GQ:PL\t0:9:20:0,20\n");
    std::unique_ptr<FAHandle> fa(FAHandle::open(ref));
    ASSERT_TRUE(fa);
    auto build = [&](thread_coop* pool) {
        AlgoContext ctx;
        ctx.reference = fa.get();
        ctx.coop = pool;
        testsupport::Args args({"GVCFtyper", dir.file("x.vcf.gz"), a, h, b, c, a, "--uniquify_samples"});
        optind = 1;
        return std::make_unique<GVCFtyper>(ctx, args.argc(), args.argv());
    };
    std::unique_ptr<GVCFtyper> serial = build(nullptr);
    for (int threads : {2, 8}) {
        thread_coop pool;
        pool.start(threads);
        std::unique_ptr<GVCFtyper> chunked = build(&pool);
        EXPECT_EQ(chunked->samples, serial->samples) << threads;
        EXPECT_EQ(chunked->ploidies, serial->ploidies) << threads;
        EXPECT_EQ(chunked->sampleMaps, serial->sampleMaps) << threads;
        EXPECT_EQ(chunked->header.lines, serial->header.lines) << threads;
        EXPECT_EQ(chunked->infoKeys, serial->infoKeys) << threads;
        EXPECT_EQ(chunked->formatKeys, serial->formatKeys) << threads;
        pool.stop();
    }
    EXPECT_EQ(serial->samples, (std::vector<std::string>{"A", "H", "B", "C", "A:1"}));
    EXPECT_EQ(serial->ploidies, (std::vector<int>{2, 1, 2, 2, 2}));
    EXPECT_FALSE(serial->param.model_inputs);
}

TEST_F(GVCFtyperRun, ErrorsLeaveNoOutput) {
    cohort();
    const std::string r = chr1();
    std::string notG = dir.file("n.g.vcf");
    {
        std::string text = kHeader;
        text.erase(text.find("##GVCFBlock0"), text.find("##contig") - text.find("##GVCFBlock0"));
        testsupport::writeFile(notG, text + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tN\n" + block(1, 300, 30));
        ASSERT_EQ(runCommand("bgzip -f " + notG + " && tabix -f -p vcf " + notG + ".gz"), 0);
        notG += ".gz";
    }
    const std::string corrupt = gvcf("X", "X", block(1, 9, 30) + "chr1\t10\t.\t" + r.substr(9, 1) +
                                                   "\tT,<NON_REF>\t.\t.\t.\tGT:DP\t0/1:30:7\n");
    const std::string badPL = gvcf("Y", "Y", variant(10, r.substr(9, 1), "T", "0/1", "0,1,2"));
    // A line without columns after POS, a few windows in: in streaming mode it is met by a read ahead.
    const std::string broken =
        gvcf("Z", "Z", block(1, 50, 30) + block(51, 100, 30) + block(101, 140, 30) + "chr1\t150\n" + block(160, 300, 30));
    const std::string model = gvcf("M", "M", block(1, 300, 30),
                                   "##TessarinModelID=m1\n##FORMAT=<ID=ML,Number=G,Type=Float,Description=\"s\">\n");
    const std::string split = dir.file("split.txt");
    testsupport::writeFile(split, "g1\tA\n");
    const std::string out = dir.file("e.vcf.gz");
    const std::string algo = "-r " + ref + " --algo GVCFtyper ";
    struct Case {
        std::string args;
        int status;
        const char* message;
    } cases[] = {
        {algo + out + " " + notG, 1, "is not a gvcf file"},
        {algo + out + " " + a + " " + a, 1, "GVCFtyper: Duplicate sample names"},
        {algo + out + " " + a + " " + model, 1, "GVCFtyper: Mixed input file types"},
        {algo + out, 1, "GVCFtyper: missing input vcf files"},
        {algo + "--io_threads 2 --split_by_sample " + split + " " + out + " " + a, 1, "are mutually exclusive"},
        {algo + "--max_alt_alleles 2x " + out + " " + a, 1, "GVCFtyper: invalid max_alt_alleles 2x"},
        {algo + "--io_winsize ten " + out + " " + a, 1, "GVCFtyper: invalid io_winsize ten"},
        {"--algo GVCFtyper " + out + " " + a, 1, "GVCFtyper: Missing reference"},
        {"-r " + ref + " --algo GVCFtyper --merge " + out + " " + a, 1, "--merge must not have input reference"},
        {algo + out + " " + corrupt, 255, "FORMAT column corrupted at chr1:10 for sample X"},
        {algo + "--io_threads 1 " + out + " " + badPL, 255, "Inconsistent PL length at chr1:10 for sample Y"},
        {"-r " + ref + " -t 2 --traverse_param 300/10 --algo GVCFtyper --io_threads 2 --io_winsize 20 --io_qdepth 1 " +
             out + " " + broken,
         255, "Corrupted vcf file"},
        // Two readers, the inputs' blocks inflated and their lines parsed ahead of them on the reader pool.
        {"-r " + ref + " -t 2 --traverse_param 300/10 --algo GVCFtyper --io_threads 4 --io_winsize 20 --io_qdepth 2 " +
             out + " " + a + " " + broken,
         255, "Corrupted vcf file"},
        // The windows after the one being read are read on a guess: the broken line is met by one of them.
        {"-r " + ref + " -t 2 --traverse_param 300/5 --algo GVCFtyper --io_threads 4 --io_winsize 40 " + out + " " + a +
             " " + b + " " + broken,
         255, "Corrupted vcf file"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver(c.args), c.status) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
    }
    // Refused once the streamer has started its pools and taken the output over (shards with a gap between
    // them): the run ends with status 1 rather than waiting for ever on a pool that is gone.
    for (const char* threads : {"-t 1", "-t 2"}) {
        const int status = runCommand("timeout 120 " + std::string(TESSARIN_BINARY_DIR) + "/driver -r " + ref + " " +
                                      threads + " --shard chr1:1-20,chr1:30-300 --algo GVCFtyper --io_threads 2 " +
                                      out + " " + a + " 2>" + dir.file("log") + " >/dev/null");
        log = testsupport::readFile(dir.file("log"));
        EXPECT_EQ(status, 1) << threads << "\n" << log;
        EXPECT_NE(log.find("Discontinuity between shard chr1:1-20 and chr1:30-300"), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(out)) << threads;
    }
    ASSERT_EQ(driver("--help algo GVCFtyper"), 0);
    EXPECT_NE(log.find("Usage for GVCFtyper:\n  driver -r reference.fasta [driver_options] \\\n         --algo GVCFtyper "
                       "-v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\nOr,\n"),
              std::string::npos)
        << log;
    // One line per duplicate column, both copies.
    driver(algo + out + " " + a + " " + a);
    size_t n = 0;
    for (size_t p = 0; (p = log.find("sample name A in ", p)) != std::string::npos; ++p) ++n;
    EXPECT_EQ(n, 2u) << log;
    // With uniquify_samples the second copy is renamed.
    ASSERT_EQ(driver(algo + "--uniquify_samples " + out + " " + a + " " + a), 0) << log;
    EXPECT_NE(body(out, true).find("\tA\tA:1\n"), std::string::npos);
}

// Contigs longer than the streamer's reads of the reference ahead: windows that start in one read and end in
// the next, reads that reach the end of a contig, and windows far from the last one (gaps between intervals).
TEST_F(GVCFtyperRun, StreamingTakesReferenceBasesAsSharded) {
    const std::string data = dir.file("long");
    const std::string script = std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-gvcf-cohort ";
    ASSERT_EQ(runCommand("/usr/bin/python3 " + script + data + " --samples 2 --length 600000 >/dev/null 2>&1"), 0);
    std::string inputs;
    runCommand("ls " + data + "/*.g.vcf.gz | tr '\\n' ' '", &inputs);
    const std::string lref = data + "/ref.fa", out = dir.file("s.vcf.gz"), other = dir.file("o.vcf.gz");
    // Every position of the intervals is written with its reference base: intervals 20 kb apart over 200 kb, the
    // end of each contig.
    std::string all = "--interval ";
    for (int p = 100000; p <= 300000; p += 20000)
        all += "chr1:" + std::to_string(p) + "-" + std::to_string(p + 100) + ",";
    all += "chr1:599950-600000,chr2:1-100,chr2:299950-300000 ";
    for (const std::string& region : {std::string(), all}) {
        const std::string emit = region.empty() ? "" : "--emit_mode all ";
        ASSERT_EQ(driver("-r " + lref + " -t 2 " + region + "--algo GVCFtyper " + emit + out + " " + inputs), 0) << log;
        const std::string sharded = body(out, true);
        ASSERT_FALSE(body(out).empty());
        for (const char* io : {"--io_threads 2", "--io_threads 1 --io_winsize 300 --io_qdepth 1"}) {
            ASSERT_EQ(driver("-r " + lref + " -t 3 " + region + "--algo GVCFtyper " + emit + io + " " + other + " " +
                             inputs),
                      0)
                << log;
            EXPECT_EQ(body(other, true), sharded) << io << " " << region;
        }
    }
}

// BNDHAP has one value per ALT, and "." (VCF's missing value) for an ALT without a haplotype string, in what
// GVCFtyper reads and in what it writes: a breakend whose value is "." counts as the reference and is not written,
// and the merged SNP beside a breakend gets "." (an empty last value would fall out of the list's count).
TEST_F(GVCFtyperRun, BreakendHaplotypeListsUseTheMissingValue) {
    const std::string r = chr1();
    const std::string base = r.substr(49, 1), snp = base == "T" ? "C" : "T";
    const std::string hap = "GGGGA" + r.substr(50, 25);
    const std::string extra =
        "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"Aligned part of the breakend haplotype\">\n"
        "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n";
    const std::string site = "chr1\t50\t.\t" + base + "\t";
    const std::string a =
        gvcf("A", "A",
             block(1, 49, 30) + site + base + "GTTCA.," + snp + ",<NON_REF>\t.\t.\tDP=30;BNDHAP=" + hap +
                 "|30M,.,.;SVTYPE=BND\tGT:AD:DP:GQ:PL\t1/2:0,15,15,0:30:99:900,500,900,500,0,900,900,900,900,900\n" +
                 block(51, 300, 30) + block(1, 100, 30, "chr2"),
             extra);
    const std::string b =
        gvcf("B", "B",
             block(1, 49, 30) + site + base + "ACGTT.,<NON_REF>\t.\t.\tDP=30;BNDHAP=.,.;SVTYPE=BND\t" +
                 "GT:AD:DP:GQ:PL\t0/1:15,15,0:30:99:400,0,500,420,520,900\n" + block(51, 300, 30) +
                 block(1, 100, 30, "chr2"),
             extra);
    const std::string out = dir.file("bnd.vcf.gz");
    ASSERT_EQ(driver("-r " + ref + " --algo GVCFtyper " + out + " " + a + " " + b), 0) << log;
    const std::string text = body(out);
    const size_t at = text.find(site);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find("\t" + base + "GTTCA.," + snp + "\t"), std::string::npos) << line;
    EXPECT_NE(line.find("BNDHAP=" + hap + "|30M,.;"), std::string::npos) << line;
    EXPECT_EQ(line.find("ACGTT."), std::string::npos) << line;
    if (testsupport::haveTool("vcf-validator")) {
        std::string complaints;
        EXPECT_EQ(runCommand("vcf-validator " + out + " 2>&1", &complaints), 0);
        EXPECT_EQ(complaints, "");
    }
}

TEST_F(GVCFtyperRun, GeneratedCohort) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is needed";
    const std::string data = dir.file("cohort"), modelData = dir.file("model");
    const std::string script = std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-gvcf-cohort ";
    ASSERT_EQ(runCommand("/usr/bin/python3 " + script + data + " --samples 8 --length 4000 >/dev/null 2>&1"), 0);
    ASSERT_EQ(runCommand("/usr/bin/python3 " + script + modelData +
                         " --samples 4 --length 3000 --model --multi 1 >/dev/null 2>&1"),
              0);
    std::string inputs;
    runCommand("ls " + data + "/*.g.vcf.gz | tr '\\n' ' '", &inputs);
    const std::string cref = data + "/ref.fa";
    const std::string out = dir.file("c.vcf.gz");
    for (const char* emit : {"variant", "all"}) {
        ASSERT_EQ(driver("-r " + cref + " -t 2 --algo GVCFtyper --emit_mode " + emit + " " + out + " " + inputs), 0)
            << log;
        const std::string first = body(out, true);
        std::vector<const char*> modes{"-t 3 --algo GVCFtyper --io_threads 2 --io_winsize 900 --io_qdepth 2"};
        if (std::string(emit) == "variant") modes.push_back("-t 1 --traverse_param 3001 --algo GVCFtyper");
        // Many small pieces: the walkers all wait for their turn while the output is written and compressed.
        if (std::string(emit) == "all") modes.push_back("-t 2 --traverse_param 100 --algo GVCFtyper --io_threads 2");
        // Steps of 10 bases joined into windows of 250 bases.
        modes.push_back("-t 2 --traverse_param 1000/10 --algo GVCFtyper --io_threads 2 --io_winsize 1000");
        // Twelve reader threads for eight inputs of several blocks: a read that reaches a block still being
        // inflated gives its thread up, and is taken up again once the block is inflated.
        modes.push_back("-t 3 --traverse_param 1000/10 --algo GVCFtyper --io_threads 12 --io_winsize 600");
        for (const char* args : modes) {
            const std::string other = dir.file("o.vcf.gz");
            ASSERT_EQ(driver("-r " + cref + " " + args + " --emit_mode " + emit + " " + other + " " + inputs), 0)
                << log;
            EXPECT_EQ(body(other, true), first) << args << " " << emit;
        }
        EXPECT_EQ(runCommand("bcftools view " + out + " >/dev/null 2>&1"), 0);
    }
    // Haploid and multi-sample files are all there; breakends that share 30 bases are merged (every allele
    // with any support is kept).
    ASSERT_EQ(driver("-r " + cref + " --algo GVCFtyper --emit_conf 0.001 --call_conf 0.001 " + out + " " + inputs), 0)
        << log;
    std::string text = body(out, true);
    EXPECT_NE(text.find("\tG0\tG1\tG2\tG3\tG4\tG5\tG6\tG7\n"), std::string::npos);
    std::vector<std::string> bnd;
    for (size_t p = 0; (p = text.find("SVTYPE=BND", p)) != std::string::npos; ++p) {
        size_t s = text.rfind('\n', p) + 1;
        bnd.push_back(text.substr(s, text.find('\n', s) - s));
    }
    ASSERT_EQ(bnd.size(), 2u) << text;
    auto alts = [](const std::string& line) {
        size_t t = 0;
        for (int k = 0; k < 4; ++k) t = line.find('\t', t) + 1;
        return line.substr(t, line.find('\t', t) - t);
    };
    // At the first the short right breakend (base, "GT", '.') went into the long one, whose haplotype was cut.
    const std::string first = alts(bnd[0]);
    EXPECT_EQ((first + ",").find("GT.,"), std::string::npos) << bnd[0];
    EXPECT_NE(first.find("GTTCA."), std::string::npos) << bnd[0];
    EXPECT_NE(bnd[0].find("|31M4S"), std::string::npos) << bnd[0];
    // Model inputs: GT and GQ from the scores, no LowQual, no PL.
    std::string modelInputs;
    runCommand("ls " + modelData + "/*.g.vcf.gz | tr '\\n' ' '", &modelInputs);
    ASSERT_EQ(driver("-r " + modelData + "/ref.fa --algo GVCFtyper " + out + " " + modelInputs), 0) << log;
    text = body(out, true);
    EXPECT_EQ(text.find("LowQual"), std::string::npos);
    EXPECT_EQ(text.find(":PL"), std::string::npos);
    EXPECT_NE(text.find("TessarinModelID"), std::string::npos);
    EXPECT_NE(body(out).find("\t0/1:"), std::string::npos);
}
