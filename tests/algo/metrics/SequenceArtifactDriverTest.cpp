// SequenceArtifactMetricsAlgo through the driver: which reads and bases count (read filters, base quality, N and
// IUPAC letters, reference N, contig edges, known sites), the PRO/CON sides of the read ends and strands,
// libraries and the sample alias from the header; the same tables for any thread count and piece size, whether
// each walker keeps its own count tables or all add into the algo's (and the memory warning of each); option
// and input errors end with status 1 and leave earlier outputs as they were. The tables themselves were compared
// with picard (scripts/compare-artifact-metrics).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/metrics/SequenceArtifactMetricsAlgo.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

std::string driverPath() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }

const char* const kSuffixes[] = {".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics",
                                 ".bait_bias_detail_metrics",   ".bait_bias_summary_metrics",
                                 ".error_summary_metrics",      ".oxog_metrics"};

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
    return out;
}

// A metrics file without its first (command-line) line.
std::string body(const std::string& path) {
    const std::string text = testsupport::readFile(path);
    const size_t nl = text.find('\n');
    return nl == std::string::npos ? std::string() : text.substr(nl + 1);
}

struct LibraryCounts {
    int64_t bases = 0;            // counted bases: reference observations add 6 cells, alternatives 2
    int64_t acPro = 0, acCon = 0;  // PRO_REF and CON_REF of the A>C cells
};

// Per library, from a pre-adapter detail table.
std::map<std::string, LibraryCounts> countsOf(const std::string& path, std::vector<std::string>* order = nullptr,
                                              std::string* alias = nullptr) {
    std::map<std::string, int64_t> ref, alt;
    std::map<std::string, LibraryCounts> out;
    std::stringstream in(body(path));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        const std::vector<std::string> f = split(line);
        if (f.size() != 11) continue;
        if (order && (order->empty() || order->back() != f[1])) order->push_back(f[1]);
        if (alias) *alias = f[0];
        ref[f[1]] += std::stoll(f[5]) + std::stoll(f[7]);
        alt[f[1]] += std::stoll(f[6]) + std::stoll(f[8]);
        if (f[2] == "A" && f[3] == "C") {
            out[f[1]].acPro += std::stoll(f[5]);
            out[f[1]].acCon += std::stoll(f[7]);
        }
    }
    for (auto& [lib, c] : out) c.bases = ref[lib] / 6 + alt[lib] / 2;
    return out;
}

class ArtifactRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveTool("samtools") || !testsupport::haveTool("bgzip") || !testsupport::haveTool("tabix"))
            GTEST_SKIP() << "samtools, bgzip or tabix is not installed";
    }

    // env: variable assignments put before the command, or empty.
    int driver(const std::string& args, const std::string& env = "") {
        const std::string cmd = (env.empty() ? "" : "env " + env + " ") + driverPath() + " " + args + " 2>" +
                                dir.file("log") + " >/dev/null";
        const int status = runCommand(cmd);
        log = testsupport::readFile(dir.file("log"));
        return status;
    }

    // A 300-base reference with an N at 150 and a BAM of hand-made reads, one library per case.
    void makeFixture() {
        uint32_t state = 12345;
        ref.clear();
        for (int i = 0; i < 300; ++i) {
            state = state * 1103515245u + 12345u;
            ref += "ACGT"[(state >> 16) & 3];
        }
        ref[150] = 'N';
        refPath = dir.file("ref.fa");
        std::string fa = ">chr1\n";
        for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
        testsupport::writeFile(refPath, fa);
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:300\n";
        const char* groups[][3] = {
            {"good", "sample1", "good"},   {"goodB", "sample1", "good"}, {"unpaired", "sample1", "unpaired"},
            {"short", "sample1", "short"}, {"long", "sample1", "long"},  {"bound", "sample1", "bound"},
            {"dup", "sample1", "dup"},     {"qcfail", "sample1", "qcfail"}, {"mapq29", "sample1", "mapq29"},
            {"secondary", "sample1", "secondary"}, {"supplementary", "sample1", "supplementary"},
            {"nq", "sample1", "nq"},       {"iupac", "sample1", "iupac"}, {"edge", "sample1", "edge"},
            {"end", "sample1", "end"},     {"refN", "sample1", "refN"},  {"known", "sample1", "known"},
            {"mm", "sample1", "mm"},       {"f1", "sample2", "f1"},      {"r1", "sample2", "r1"},
            {"r2", nullptr, "r2"},         {"nolb", "sample1", nullptr},
        };
        for (const auto& g : groups) {
            sam += std::string("@RG\tID:") + g[0];
            if (g[1]) sam += std::string("\tSM:") + g[1];
            if (g[2]) sam += std::string("\tLB:") + g[2];
            sam += "\n";
        }
        int n = 0;
        auto read = [&](const char* rg, int flag, int pos, int mapq, int tlen, std::string seq = "",
                        std::string qual = "") {
            if (seq.empty()) seq = ref.substr(static_cast<size_t>(pos), 20);
            if (qual.empty()) qual.assign(seq.size(), 'I');
            const bool paired = flag & 1;
            sam += "q" + std::to_string(n++) + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos + 1) +
                   "\t" + std::to_string(mapq) + "\t" + std::to_string(seq.size()) + "M\t" + (paired ? "=" : "*") +
                   "\t" + (paired ? std::to_string(pos + 1) : "0") + "\t" + std::to_string(tlen) + "\t" + seq +
                   "\t" + qual + (rg ? std::string("\tRG:Z:") + rg : std::string()) + "\n";
        };
        read("good", 99, 10, 60, 100);
        read("goodB", 99, 10, 60, 100);
        read(nullptr, 99, 10, 60, 100);  // no read group: left out
        read("unpaired", 0, 30, 60, 0);
        read("short", 99, 50, 60, 59);
        read("long", 99, 70, 60, 601);
        read("bound", 99, 70, 60, -600);
        read("dup", 99 | 0x400, 90, 60, 100);
        read("qcfail", 99 | 0x200, 90, 60, 100);
        read("mapq29", 99, 90, 29, 100);
        read("secondary", 99 | 0x100, 90, 60, 100);
        read("supplementary", 99 | 0x800, 90, 60, 100);
        std::string nq = ref.substr(200, 20), nqQual(20, 'I');
        nq[3] = 'N';
        nqQual[7] = '+';  // quality 10
        read("nq", 99, 200, 60, 100, nq, nqQual);
        std::string iupac = ref.substr(220, 20);
        iupac[5] = 'R';
        read("iupac", 99, 220, 60, 100, iupac);
        read("edge", 99, 0, 60, 100);
        read("end", 99, 280, 60, 100);
        read("refN", 99, 140, 60, 100);
        read("known", 99, 240, 60, 100);
        std::string mm = ref.substr(100, 20);
        mm[4] = mm[4] == 'A' ? 'C' : 'A';
        mismatch = {ref.substr(103, 1) + ref[104] + ref.substr(105, 1), mm[4]};
        read("mm", 99, 100, 60, 100, mm);
        read("f1", 99, 160, 60, 100);
        read("r1", 83, 160, 60, -100);
        read("r2", 147, 160, 60, -100);
        read("nolb", 99, 10, 60, 100);
        testsupport::writeFile(dir.file("in.sam"), sam);
        bam = dir.file("in.bam");
        ASSERT_EQ(runCommand("samtools sort -o " + bam + " " + dir.file("in.sam") + " 2>/dev/null && samtools index " +
                             bam + " && samtools faidx " + refPath),
                  0);
        // Known sites: a deletion whose REF spans 245..247 and an insertion at 255 (0-based).
        const std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=300>\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                "chr1\t246\t.\t" + ref.substr(245, 3) + "\t" + ref.substr(245, 1) + "\t.\t.\t.\n"
                                "chr1\t256\t.\t" + ref.substr(255, 1) + "\t" + ref.substr(255, 1) + "T\t.\t.\t.\n";
        known = dir.file("known.vcf");
        testsupport::writeFile(known, vcf);
        ASSERT_EQ(runCommand("bgzip -f " + known + " && tabix -p vcf " + known + ".gz"), 0);
        known += ".gz";
    }

    // Counted A and T positions of [pos, pos + 20) (context size 1: neighbours must be A, C, G or T too).
    std::pair<int64_t, int64_t> atOf(int pos) const {
        int64_t a = 0, t = 0;
        auto ok = [&](int p) { return p >= 0 && p < 300 && ref[static_cast<size_t>(p)] != 'N'; };
        for (int p = pos; p < pos + 20; ++p) {
            if (!ok(p - 1) || !ok(p) || !ok(p + 1)) continue;
            a += ref[static_cast<size_t>(p)] == 'A';
            t += ref[static_cast<size_t>(p)] == 'T';
        }
        return {a, t};
    }

    testsupport::TempDir dir;
    std::string ref, refPath, bam, known, log;
    std::pair<std::string, char> mismatch;  // context and read letter of the "mm" read's mismatch
};

TEST_F(ArtifactRun, ReadsAndBasesThatCount) {
    makeFixture();
    const std::string plain = dir.file("plain"), all = dir.file("all");
    ASSERT_EQ(driver("-t 1 -r " + refPath + " -i " + bam + " --algo SequenceArtifactMetricsAlgo --dbsnp " + known +
                     " " + plain),
              0)
        << log;
    EXPECT_NE(log.find("reads without a read group are not counted"), std::string::npos) << log;
    ASSERT_EQ(driver("-t 2 -r " + refPath + " -i " + bam +
                     " --algo SequenceArtifactMetricsAlgo --include_unpaired true --include_duplicates true"
                     " --include_non_pf_reads true --tandem_reads true --dbsnp " + known + " " + all),
              0)
        << log;
    std::vector<std::string> order;
    std::string alias;
    const auto p = countsOf(plain + ".pre_adapter_detail_metrics", &order, &alias);
    const auto a = countsOf(all + ".pre_adapter_detail_metrics");
    // Libraries in the header's read-group order, two groups of one LB sharing one; the alias lists the samples.
    const std::vector<std::string> libs = {"good", "unpaired", "short", "long", "bound", "dup", "qcfail", "mapq29",
                                           "secondary", "supplementary", "nq", "iupac", "edge", "end", "refN",
                                           "known", "mm", "f1", "r1", "r2", "UnknownLibrary"};
    EXPECT_EQ(order, libs);
    EXPECT_EQ(alias, "sample1,sample2,UnknownSample");
    const struct {
        const char* lib;
        int64_t plain, all;
    } cases[] = {
        {"good", 40, 40},          {"unpaired", 0, 20},  {"short", 0, 20},      {"long", 0, 20},
        {"bound", 20, 20},         {"dup", 0, 20},       {"qcfail", 0, 20},     {"mapq29", 0, 0},
        {"secondary", 0, 0},       {"supplementary", 20, 20},
        {"nq", 18, 18},            // an N and a base of quality 10
        {"iupac", 19, 19},         // an R
        {"edge", 19, 19},          // contig position 0 has no left neighbour
        {"end", 19, 19},           // nor the last position a right one
        {"refN", 17, 17},          // the N and its two neighbours
        {"known", 16, 16},         // the deletion's three REF positions and the insertion's one
        {"mm", 20, 20},            {"UnknownLibrary", 20, 20},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p.at(c.lib).bases, c.plain) << c.lib;
        EXPECT_EQ(a.at(c.lib).bases, c.all) << c.lib;
    }
    // Sides: a forward first end and a reverse second end read A on PRO and T on CON for A>C; a reverse first end
    // the other way round; with tandem reads the strand alone decides.
    const auto [nA, nT] = atOf(160);
    ASSERT_GT(nA + nT, 0);
    EXPECT_EQ(p.at("f1").acPro, nA);
    EXPECT_EQ(p.at("f1").acCon, nT);
    EXPECT_EQ(p.at("r1").acPro, nT);
    EXPECT_EQ(p.at("r1").acCon, nA);
    EXPECT_EQ(p.at("r2").acPro, nA);
    EXPECT_EQ(p.at("r2").acCon, nT);
    EXPECT_EQ(a.at("f1").acPro, nA);
    EXPECT_EQ(a.at("r2").acPro, nT);
    EXPECT_EQ(a.at("r2").acCon, nA);
    // The mismatch lands on its forward cell as a PRO alternative.
    bool found = false;
    std::stringstream in(body(plain + ".pre_adapter_detail_metrics"));
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> f = split(line);
        if (f.size() == 11 && f[1] == "mm" && f[3] == std::string(1, mismatch.second) && f[4] == mismatch.first) {
            EXPECT_EQ(f[6], "1") << line;
            EXPECT_EQ(f[8], "0") << line;
            found = true;
        }
    }
    EXPECT_TRUE(found);
    // Six tables, each with the command line and its header; 192 detail lines per library at context size 1.
    for (const char* suffix : kSuffixes) {
        const std::string text = testsupport::readFile(plain + suffix);
        EXPECT_EQ(text.rfind("#TessarinCommandLine: ", 0), 0u) << suffix;
    }
    auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    EXPECT_EQ(lines(body(plain + ".pre_adapter_detail_metrics")), 1 + 192 * 21);
    EXPECT_EQ(lines(body(plain + ".bait_bias_summary_metrics")), 1 + 12 * 21);
    EXPECT_EQ(lines(body(plain + ".error_summary_metrics")), 1 + 6 * 21);
    EXPECT_EQ(lines(body(plain + ".oxog_metrics")), 1 + 16 * 21);
}

TEST_F(ArtifactRun, SameTablesForAnyThreadCountAndPieceSize) {
    if (!testsupport::haveTool("bcftools")) GTEST_SKIP() << "bcftools is not installed";
    refPath = dir.file("ref.fa");
    bam = dir.file("in.bam");
    const std::string cmd = std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-test-bam " + bam +
                            " --contigs chr1:60000,chr2:30000 --threads 2 --seed 9 --reads 4000 --unmapped 20 --ref " +
                            refPath + " >/dev/null 2>&1";
    ASSERT_EQ(runCommand(cmd), 0) << cmd;
    known = dir.file("known.vcf.gz");
    ASSERT_EQ(runCommand("bcftools mpileup -f " + refPath + " " + bam + " 2>/dev/null | bcftools call -mv -Oz -o " +
                         known + " 2>/dev/null && tabix -p vcf " + known),
              0);
    const std::string base = "-r " + refPath + " -i " + bam + " --algo SequenceArtifactMetricsAlgo --context_size 2"
                             " --dbsnp " + known + " ";
    ASSERT_EQ(driver("-t 1 " + base + dir.file("t1")), 0) << log;
    for (const char* params : {"-t 2 --traverse_param 1000/1000", "-t 8 --traverse_param 7000/300"}) {
        ASSERT_EQ(driver(std::string(params) + " " + base + dir.file("tn")), 0) << log;
        for (const char* suffix : kSuffixes)
            EXPECT_EQ(body(dir.file("tn") + suffix), body(dir.file("t1") + suffix)) << params << suffix;
    }
    const auto counts = countsOf(dir.file("t1.pre_adapter_detail_metrics"));
    ASSERT_FALSE(counts.empty());
    for (const auto& [lib, c] : counts) EXPECT_GT(c.bases, 0) << lib;
}

// The engines add into the algo's tables once one copy of the tables would pass a threshold (1 GiB; lowered here
// through the variable meant for tests): the six tables must equal those of per-walker tables for any thread
// count and piece size, with many libraries met in one step and with two, and the warning of context_size 4
// names the memory of the mode that runs.
TEST_F(ArtifactRun, SharedTablesGiveTheSameTables) {
    const std::string shared = "SequenceArtifact_shared_table_bytes=0";
    const std::string algo = " --algo SequenceArtifactMetricsAlgo ";
    auto expectSame = [&](const std::string& a, const std::string& b, const std::string& what) {
        for (const char* suffix : kSuffixes) EXPECT_EQ(body(b + suffix), body(a + suffix)) << what << suffix;
    };
    // The hand-made reads: 21 libraries, read filters, N, known sites.
    makeFixture();
    const std::string fixture = "-r " + refPath + " -i " + bam + algo + "--dbsnp " + known + " ";
    ASSERT_EQ(driver("-t 1 " + fixture + dir.file("own")), 0) << log;
    for (const char* params : {"-t 1", "-t 3 --traverse_param 100/30"}) {
        ASSERT_EQ(driver(std::string(params) + " " + fixture + dir.file("shared"), shared), 0) << log;
        expectSame(dir.file("own"), dir.file("shared"), params);
    }

    // A simulated BAM of two libraries at context sizes 2 and 4.
    bam = dir.file("sim.bam");
    refPath = dir.file("sim.fa");
    const std::string make = std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-test-bam " + bam +
                             " --contigs chr1:40000,chr2:20000 --threads 2 --seed 4 --reads 3000 --unmapped 20 --ref " +
                             refPath + " >/dev/null 2>&1";
    ASSERT_EQ(runCommand(make), 0) << make;
    const std::string sim = "-r " + refPath + " -i " + bam + algo;
    ASSERT_EQ(driver("-t 1 " + sim + "--context_size 2 " + dir.file("own2")), 0) << log;
    for (const char* params : {"-t 1", "-t 4 --traverse_param 5000/200", "-t 8 --traverse_param 900/1000"}) {
        ASSERT_EQ(driver(std::string(params) + " " + sim + "--context_size 2 " + dir.file("shared2"), shared), 0)
            << log;
        expectSame(dir.file("own2"), dir.file("shared2"), params);
    }
    ASSERT_FALSE(countsOf(dir.file("own2.pre_adapter_detail_metrics")).empty());

    // One copy at context_size 4: 2 libraries x 12 x 4^8 cells. At the threshold the walkers keep their own
    // tables; one byte below it they share the algo's.
    const size_t copy = 2 * 12 * (size_t{1} << 16) * sizeof(ContextCounts);
    const std::string mb = std::to_string(copy >> 20) + " MB";
    const std::string limit = "SequenceArtifact_shared_table_bytes=";
    ASSERT_EQ(driver("-t 2 " + sim + "--context_size 4 " + dir.file("own4"), limit + std::to_string(copy)), 0) << log;
    EXPECT_NE(log.find("SequenceArtifactMetricsAlgo: context_size 4 keeps " + mb +
                       " of counts in the algo and in each walker"),
              std::string::npos)
        << log;
    ASSERT_EQ(driver("-t 2 " + sim + "--context_size 4 " + dir.file("shared4"), limit + std::to_string(copy - 1)), 0)
        << log;
    EXPECT_NE(log.find("SequenceArtifactMetricsAlgo: context_size 4 keeps " + mb +
                       " of counts in the algo, shared by the walkers"),
              std::string::npos)
        << log;
    expectSame(dir.file("own4"), dir.file("shared4"), "context_size 4");
}

TEST_F(ArtifactRun, BadArgumentsEndWithStatusOneAndTouchNoFile) {
    makeFixture();
    const std::string out = dir.file("out");
    const std::string badVcf = dir.file("other.vcf");
    testsupport::writeFile(badVcf, "##fileformat=VCFv4.2\n##contig=<ID=chrX,length=5>\n"
                                   "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrX\t1\t.\tA\tC\t.\t.\t.\n");
    ASSERT_EQ(runCommand("bgzip -f " + badVcf + " && tabix -p vcf " + badVcf + ".gz"), 0);
    const std::string algo = "SequenceArtifactMetricsAlgo";
    const struct {
        std::string args, message;
    } cases[] = {
        {"", algo + ": missing output file"},
        {out + " extra", algo + ": extra argument after output"},
        {"--context_size 6 " + out, algo + ": context_size above 5 is not supported"},
        {"--context_size -1 " + out, algo + ": context_size should be a positive number"},
        {"--min_base_qual abc " + out, "Error: " + algo + ": Invalid min_base_qual value abc."},
        {"--max_insert_size 6x " + out, "Error: " + algo + ": Invalid max_insert_size value 6x."},
        {"--tandem_reads yes " + out, algo + ": set true or false for argument tandem_reads"},
        {"--include_unpaired True " + out, algo + ": set true or false for argument include_unpaired"},
        {"--bogus 1 " + out, algo + ": invalid option ?"},
        {"--dbsnp " + dir.file("none.vcf.gz") + " " + out, "Failed to open vcf file " + dir.file("none.vcf.gz")},
        {"--dbsnp " + badVcf + ".gz " + out, algo + ": Contigs in vcf " + badVcf + ".gz are not compatible with reference"},
        {dir.file("no/such/dir/out"), "cannot open file " + dir.file("no/such/dir/out") + ", No such file or directory"},
    };
    for (const auto& c : cases) {
        for (const char* suffix : kSuffixes) testsupport::writeFile(out + suffix, "keep me\n");
        EXPECT_EQ(driver("-r " + refPath + " -i " + bam + " --algo " + algo + " " + c.args), 1) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        for (const char* suffix : kSuffixes) EXPECT_EQ(testsupport::readFile(out + suffix), "keep me\n") << c.args;
    }
    const std::string fresh = dir.file("fresh");
    EXPECT_EQ(driver("-i " + bam + " --algo " + algo + " " + fresh), 1);
    EXPECT_NE(log.find("Error: " + algo + ": Missing reference"), std::string::npos) << log;
    EXPECT_EQ(driver("-r " + refPath + " --algo " + algo + " " + fresh), 1);
    EXPECT_NE(log.find("Error: " + algo + ": Missing bam input"), std::string::npos) << log;
    for (const char* suffix : kSuffixes) EXPECT_FALSE(std::ifstream(fresh + suffix).good()) << suffix;
}

TEST(SequenceArtifactHelp, PrintsUsageAndParsesNothing) {
    AlgoContext help = AlgoContext::help();
    std::vector<std::string> args = {"SequenceArtifactMetricsAlgo", "--nonsense", "x", "y"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    testing::internal::CaptureStderr();
    SequenceArtifactMetricsAlgo algo(help, static_cast<int>(argv.size()), argv.data());
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(algo.modes, 1u | 1u << 31);
    EXPECT_EQ(text.rfind("Usage for SequenceArtifactMetricsAlgo:\n  driver -i input.bam -r reference.fasta "
                         "[driver_options] \\\n         --algo SequenceArtifactMetricsAlgo  artifact_metrics\n\n"
                         "Options for SequenceArtifactMetricsAlgo:\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("context_size"), std::string::npos);
    EXPECT_TRUE(algo.outputPath.empty());
}

}  // namespace
