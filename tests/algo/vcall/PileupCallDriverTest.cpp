// The variant-calling base end to end through the test-only _PileupCall caller of driver-probe: outputs that
// bcftools and tabix accept, gVCF tiling and bands, the same output for any thread count, piece size and
// --shard/--merge cut, strand-bias and rank-sum values against scipy, and the set-up errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

// Each test gets its own directory, reference and BAM, since GoogleTest creates a new fixture
// object for every TEST_F. call() runs the caller through probe(), while sh() runs the outside
// tools that judge the result.
class PileupCallRun : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies can
        // rely on the tools and on the input files.
        if (!testsupport::haveTool("bcftools") || !testsupport::haveTool("samtools") || !testsupport::haveTool("tabix"))
            GTEST_SKIP() << "bcftools, samtools and tabix are needed";
        ref = dir.file("ref.fa");
        in = dir.file("in.bam");
        // The fixed seed gives every test the same reads, so thresholds such as more than 20
        // variant records stay meaningful.
        const std::string cmd = std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-test-bam " + in +
                                " --contigs chr1:12000,chr2:5000 --reads 2500 --threads 2 --seed 5 --ref " + ref +
                                " >/dev/null 2>&1";
        ASSERT_EQ(runCommand(cmd), 0) << cmd;
    }
    // Standard error goes to a file that is read back into log, and standard output is dropped.
    // Each call replaces log, so a test must check a message before it runs the probe again.
    int probe(const std::string& args) {
        const std::string cmd = std::string(TESSARIN_BINARY_DIR) + "/tests/driver-probe " + args + " 2>" +
                                dir.file("log") + " >/dev/null";
        int status = runCommand(cmd);
        log = testsupport::readFile(dir.file("log"));
        return status;
    }
    // The output path has to come last, after the options of the algorithm. The status is checked
    // with EXPECT because ASSERT can't be used in a function that returns a value; after a failure
    // the path is still returned and later checks fail too.
    std::string call(const std::string& driverArgs, const std::string& algoArgs, const std::string& out) {
        std::string path = dir.file(out);
        EXPECT_EQ(probe(driverArgs + " -r " + ref + " -i " + in + " --algo _PileupCall " + algoArgs + " " + path), 0)
            << log;
        return path;
    }
    // For a pipeline the shell reports the status of the last command only. As grep exits with 1
    // when it selects no line, a pipeline that ends in grep also fails here on empty output.
    std::string sh(const std::string& cmd, int want = 0) {
        std::string out;
        EXPECT_EQ(runCommand(cmd, &out), want) << cmd << "\n" << out;
        return out;
    }
    // The decompressed file without the command-line header lines.
    std::string content(const std::string& path) { return sh("zcat " + path + " | grep -v '^##TessarinCommandLine'"); }

    testsupport::TempDir dir;
    std::string ref, in, log;
};

TEST_F(PileupCallRun, OutputsPassBcftoolsAndTabix) {
    // The order matters: variant must run before gvcf, whose branch reads variant.vcf.gz.
    for (const char* mode : {"variant", "confident", "all", "gvcf"}) {
        std::string out = call("-t 2", std::string("--emit_mode ") + mode, std::string(mode) + ".vcf.gz");
        // 2>&1 comes before >/dev/null, so the captured text is standard error alone. An empty
        // result means that bcftools gave no warning.
        EXPECT_EQ(sh("bcftools view " + out + " 2>&1 >/dev/null"), "") << mode;
        EXPECT_EQ(sh("bcftools stats " + out + " 2>&1 >/dev/null"), "") << mode;
        // With -c e bcftools stops with an error when a REF allele disagrees with the reference,
        // and sh() reports the status.
        sh("bcftools norm -c e -f " + ref + " " + out + " -o /dev/null 2>/dev/null");
        if (std::string(mode) == "variant") {
            EXPECT_GT(std::stoi(sh("zcat " + out + " | grep -vc '^#'")), 20);
            // Our index answers as tabix's own.
            std::string copy = dir.file("copy.vcf.gz");
            // tabix builds its index next to a copy, so the index written by the caller is not
            // replaced and the two can be queried side by side.
            sh("cp " + out + " " + copy + " && tabix -f -p vcf " + copy);
            for (const char* region : {"chr1:1000-5000", "chr2", "chr1:9000-12000"})
                EXPECT_EQ(sh("tabix " + out + " " + region), sh("tabix " + copy + " " + region)) << region;
        }
        if (std::string(mode) == "gvcf") {
            EXPECT_EQ(sh("/usr/bin/python3 " + std::string(TESSARIN_SOURCE_DIR) + "/tests/probe/check-gvcf-tiling " + out),
                      "");
            sh("bcftools convert --gvcf2vcf -f " + ref + " " + out + " -o /dev/null 2>/dev/null");
            // Every site called in variant mode is a variant record of the gVCF, not hidden in a block.
            const std::string called = dir.file("called.txt"), records = dir.file("records.txt");
            // Contig and position are enough to identify a site here. Both lists go through the
            // same sort because comm needs sorted input.
            sh("zcat " + dir.file("variant.vcf.gz") + " | grep -v '^#' | cut -f1,2 | sort >" + called);
            // Records whose only ALT is <NON_REF> are the blocks, and awk drops them. A called
            // site that was hidden in a block is then missing from this list.
            sh("zcat " + out + " | grep -v '^#' | awk '$5 != \"<NON_REF>\"' | cut -f1,2 | sort >" + records);
            // comm -23 prints the lines found only in the first list, that is, called sites
            // without a variant record.
            EXPECT_EQ(sh("comm -23 " + called + " " + records), "");
        }
    }
}

TEST_F(PileupCallRun, SameOutputForThreadsPiecesAndShards) {
    std::string one = call("-t 1", "--emit_mode gvcf", "one.g.vcf.gz");
    // The piece size of 1000 cuts the 12000-base contig many times, so records and bands that meet
    // a piece border must come out as in the single-threaded run.
    std::string many = call("-t 4 --traverse_param 1000", "--emit_mode gvcf", "many.g.vcf.gz");
    EXPECT_EQ(content(one), content(many));
    // The shards meet inside chr1, between 6000 and 6001, and the second one also takes chr2. If a
    // band of the whole run crosses that cut, the merge has to join its two halves again to give
    // equal content.
    std::string s1 = call("-t 2 --shard chr1:1-6000", "--emit_mode gvcf", "s1.g.vcf.gz");
    std::string s2 = call("-t 2 --shard chr1:6001-12000 --shard chr2", "--emit_mode gvcf", "s2.g.vcf.gz");
    std::string merged = dir.file("merged.g.vcf.gz");
    // The merged file is named first and the partial files follow in genome order. A merge needs
    // neither the reference nor the reads.
    ASSERT_EQ(probe("--algo _PileupCall --merge " + merged + " " + s1 + " " + s2), 0) << log;
    EXPECT_EQ(content(one), content(merged));
    // Variant mode is compared separately, with another thread count and a piece size that doesn't
    // divide the contig lengths.
    std::string a = call("-t 1", "--emit_mode variant", "a.vcf.gz");
    std::string b = call("-t 3 --traverse_param 700", "--emit_mode variant", "b.vcf.gz");
    EXPECT_EQ(content(a), content(b));
}

TEST_F(PileupCallRun, StrandBiasAndRankSumsAgainstScipy) {
    if (runCommand("/usr/bin/python3 -c 'import scipy' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3-scipy missing";
    std::string dump = dir.file("dump.txt");
    std::string out = call("-t 2", "--emit_mode variant --dump " + dump, "sb.vcf.gz");
    // Only )PY" ends this literal, so quotes and backslashes reach Python unchanged. The script
    // joins VCF records with dump lines by contig and position. The expected FS is the lower of
    // the values from SB and SBHQ, and a table of two reads or fewer counts as 0. Rank sums are
    // enumerated in full, which is why groups above 9 are passed over: 9 against 9 already means
    // 48620 subsets. For 2 against 2 with ALT on top, 5 of 6 subsets lie below and 1 is equal, so
    // p = 5.5/6 and z is about 1.38.
    const std::string py = R"PY(
import gzip, itertools, math, sys
from scipy.stats import fisher_exact, norm, rankdata
dump = {}
for line in open(sys.argv[2]):
    t = line.rstrip("\n").split("\t")
    dump[(t[0], t[1])] = dict(kv.split("=", 1) for kv in t[2:])
def table(text): return [int(x) for x in text.split(",")]
def fs(t):
    p = fisher_exact([[t[0], t[1]], [t[2], t[3]]])[1]
    return max(0.0, -10 * math.log10(p))
def sor(t):
    a, b, c, d = [x + 1.0 for x in t]
    r = a * d / (b * c) + b * c / (a * d)
    return math.log(r) + math.log(min(a, b) / max(a, b)) - math.log(min(c, d) / max(c, d))
def vals(text): return [int(x) for x in text.split(",")] if text else []
bad = checked = 0
for line in gzip.open(sys.argv[1], "rt"):
    if line.startswith("#"): continue
    t = line.split("\t")
    info = dict(kv.split("=", 1) if "=" in kv else (kv, "") for kv in t[7].split(";"))
    d = dump[(t[0], t[1])]
    sb, hq = table(d["SB"]), table(d["SBHQ"])
    if "FS" in info and sum(sb) <= 400:
        want = min(fs(sb) if sum(sb) > 2 else 0.0, fs(hq) if sum(hq) > 2 else 0.0)
        if abs(float(info["FS"]) - want) > 0.0015: bad += 1; print("FS", t[0], t[1], info["FS"], want)
        if abs(float(info["SOR"]) - sor(sb)) > 0.0015: bad += 1; print("SOR", t[0], t[1], info["SOR"], sor(sb))
        checked += 1
    for key, name in (("BaseQRankSum", "BaseQ"), ("MQRankSum", "MQ"), ("ReadPosRankSum", "ReadPos")):
        alt, ref = vals(d[name + "Alt"]), vals(d[name + "Ref"])
        if key not in info or not alt or not ref: continue
        if len(alt) > 9 or len(ref) > 9: continue
        # The exact null distribution of the ALT rank sum (mid-ranks for ties), mid-p value, as a z-score.
        ranks = rankdata(alt + ref)
        s = sum(ranks[:len(alt)])
        below = equal = total = 0
        for c in itertools.combinations(range(len(ranks)), len(alt)):
            v = sum(ranks[i] for i in c)
            total += 1
            if v < s - 1e-9: below += 1
            elif v <= s + 1e-9: equal += 1
        want = norm.ppf((below + equal / 2) / total)
        if abs(float(info[key]) - want) > 0.0015: bad += 1; print(key, t[0], t[1], info[key], want, alt, ref)
        checked += 1
print("checked", checked)
sys.exit(1 if bad or checked < 5 else 0)
)PY";
    testsupport::writeFile(dir.file("check.py"), py);
    // The script exits with 1 on a mismatch or when fewer than 5 values were compared, so sh()
    // fails as well if the data gave too little to check.
    std::string res = sh("/usr/bin/python3 " + dir.file("check.py") + " " + out + " " + dump);
    EXPECT_NE(res.find("checked"), std::string::npos) << res;
}

TEST_F(PileupCallRun, SetUpErrors) {
    EXPECT_EQ(probe("-r " + ref + " -i " + in + " --algo _PileupCall --annotation DP,NOPE " + dir.file("x.vcf.gz")), 1);
    // The search text spans a line break, so the two messages must follow each other directly in
    // the log.
    EXPECT_NE(log.find("_PileupCall: unknown annotation NOPE\n_PileupCall: unknown annotations"), std::string::npos)
        << log;
    // Two samples in gVCF mode: refused before any output is opened.
    std::string in2 = dir.file("in2.bam");
    // overwrite_all moves every read into the new read group, which makes in2 a file of sample2
    // with the same alignments.
    sh("samtools addreplacerg -m overwrite_all -r '@RG\\tID:other\\tSM:sample2' -o " + in2 + " " + in +
       " && samtools index " + in2);
    std::string g = dir.file("two.g.vcf.gz");
    EXPECT_NE(probe("-r " + ref + " -i " + in + " -i " + in2 + " --algo _PileupCall --emit_mode gvcf " + g), 0);
    EXPECT_NE(log.find("_PileupCall: Only a single sample is allowed in GVCF emit mode"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(g));
    // A partial file that cannot be read: named, and no output left behind.
    std::string part = call("", "--emit_mode gvcf", "part.g.vcf.gz");
    std::string m = dir.file("m.g.vcf.gz");
    EXPECT_EQ(probe("--algo _PileupCall --merge " + m + " " + part + " " + dir.file("missing.g.vcf.gz")), 1);
    EXPECT_NE(log.find("_PileupCall: Failed to read partial file " + dir.file("missing.g.vcf.gz")), std::string::npos)
        << log;
    EXPECT_FALSE(std::filesystem::exists(m));
    // Split groups that do not fit the samples.
    testsupport::writeFile(dir.file("groups.txt"), "g1\tsample1\tnobody\n");
    // The groups file names the group first and then its samples, separated by tabs. One unknown
    // name is enough to make the run fail.
    EXPECT_NE(probe("-r " + ref + " -i " + in + " --algo _PileupCall --split " + dir.file("groups.txt") + " " +
                    dir.file("split.vcf.gz")),
              0);
    EXPECT_NE(log.find("_PileupCall: unknown sample name 'nobody' in split group 'g1'"), std::string::npos) << log;
    EXPECT_NE(log.find("_PileupCall: split group configuration error"), std::string::npos) << log;
}

}  // namespace
