// Genotyper: the likelihood tables, and the caller end to end through the driver on a fixture with planted
// SNPs and indels (genotyper_fixture.py): calls and genotypes against the plant, samples alone and together,
// the same output for any thread count, piece size and --shard cut, bcftools acceptance, given alleles and the
// option errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "algo/vcall/Genotyper.h"
#include "base/thread_coop.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

// ---- tables ---------------------------------------------------------------------------------------------------

TEST(GenotyperTable, GenotypeCountsAndStrides) {
    struct Case {
        int ploidy, genotypes, stride;
    };
    for (const Case c : {Case{1, 4, 4}, Case{2, 10, 10}, Case{3, 20, 20}, Case{4, 35, 36}}) {
        Genotyper::Param p;
        p.ploidy = c.ploidy;
        Genotyper::BaseLikelihoodTable t;
        t.init(p);
        EXPECT_EQ(t.genotypes(), c.genotypes) << c.ploidy;
        EXPECT_EQ(t.stride, c.stride) << c.ploidy;
        EXPECT_EQ((uintptr_t)t.storage % 16, 0u);
        EXPECT_EQ(t.pair(0, 0, 0, 0) == nullptr, c.ploidy != 2);
        for (int k = c.genotypes; k < c.stride; ++k) EXPECT_EQ(t.single(30, 2)[k], 0.0);
        // The homozygous genotype of the observed base is the most likely one: all copies on G is the last
        // genotype with only G, found by its counts.
        GenotypeIndex g(4);
        g.set(2, c.ploidy);
        g.recalc();
        const double* v = t.single(30, 2);
        for (int k = 0; k < c.genotypes; ++k)
            if (k != g.index) EXPECT_LT(v[k], v[g.index]) << c.ploidy << " " << k;
    }
}

TEST(GenotyperTable, DiploidValuesAndMatePairs) {
    Genotyper::Param p;
    Genotyper::BaseLikelihoodTable t;
    t.init(p);
    // Single base C at quality 20 under AA, AC, CC: the template error 1e-4 mixes into the base error.
    const double e = 0.01, m = 1e-4;
    const double uC = (1 - m) * (1 - e) + 3 * (m / 3) * (e / 3);  // true base C
    const double uA = (1 - m) * (e / 3) + (m / 3) * (1 - e) + 2 * (m / 3) * (e / 3);
    const double* v = t.single(20, 1);
    EXPECT_NEAR(v[0], std::log10(2 * uA) - std::log10(2.0), 1e-12);
    EXPECT_NEAR(v[1], std::log10(uA + uC) - std::log10(2.0), 1e-12);
    EXPECT_NEAR(v[2], std::log10(2 * uC) - std::log10(2.0), 1e-12);
    for (int g = 0; g < 10; ++g) {
        // A mate of quality 0 brings nothing: the pair entry is the other mate's single entry.
        EXPECT_NEAR(t.pair(20, 0, 1, 3)[g], v[g], 1e-12) << g;
        EXPECT_NEAR(t.pair(0, 20, 3, 1)[g], v[g], 1e-12) << g;
        EXPECT_EQ(t.pair(0, 0, 2, 3)[g], 0.0) << g;
    }
    // Two agreeing mates are one fragment: weaker evidence for CC over AC than two independent reads.
    const double* pc = t.pair(30, 30, 1, 1);
    const double* s = t.single(30, 1);
    EXPECT_LT(pc[2] - pc[1], 2 * (s[2] - s[1]));
    EXPECT_GT(pc[2] - pc[1], s[2] - s[1] - 1e-9);
}

TEST(GenotyperTable, PoolBuildsTheSameTable) {
    Genotyper::Param p;
    Genotyper::BaseLikelihoodTable serial, shared;
    serial.init(p);
    thread_coop pool;
    pool.start(3);
    shared.init(p, &pool);
    pool.stop();
    const size_t bytes = (size_t)(Genotyper::BaseLikelihoodTable::kSingleEntries +
                                  Genotyper::BaseLikelihoodTable::kPairEntries) * (size_t)serial.stride * sizeof(double);
    EXPECT_EQ(memcmp(serial.storage, shared.storage, bytes), 0);
}

// ---- the caller through the driver ----------------------------------------------------------------------------

// The fixture, made once per build tree for the generator's current content and shared by every test process
// (ctest runs each test in a process of its own). One process generates it while the others wait on a lock file;
// it is written in a scratch folder and renamed into place, so that no process ever sees half of it, even after
// a generator that died midway. "" on failure.
std::string fixtureDir() {
    const std::string script = std::string(TESSARIN_SOURCE_DIR) + "/tests/algo/vcall/genotyper_fixture.py";
    return testsupport::generatedFixture("genotyper-data", "/usr/bin/python3 " + script, {script});
}

class GenotyperRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::haveTool("bcftools") || !testsupport::haveTool("samtools") || !testsupport::haveTool("tabix"))
            return;
        tools = true;
        data = fixtureDir();
    }
    void SetUp() override {
        if (!tools) GTEST_SKIP() << "bcftools, samtools and tabix are needed";
        ASSERT_FALSE(data.empty()) << "fixture generation failed";
        ref = file("ref.fa");
    }
    static std::string file(const std::string& name) { return data + "/" + name; }
    std::string inputs(std::initializer_list<int> s) {
        std::string out;
        for (int k : s) out += " -i " + file("S" + std::to_string(k) + ".bam");
        return out;
    }
    int driver(const std::string& args) {
        const std::string cmd =
            std::string(TESSARIN_BINARY_DIR) + "/driver " + args + " 2>" + dir.file("log") + " >/dev/null";
        int status = runCommand(cmd);
        log = testsupport::readFile(dir.file("log"));
        return status;
    }
    std::string call(const std::string& driverArgs, const std::string& algoArgs, const std::string& out,
                     std::initializer_list<int> s = {0, 1, 2}) {
        std::string path = dir.file(out);
        EXPECT_EQ(driver(driverArgs + " -r " + ref + inputs(s) + " --algo Genotyper " + algoArgs + " " + path), 0)
            << log;
        return path;
    }
    std::string sh(const std::string& cmd, int want = 0) {
        std::string out;
        EXPECT_EQ(runCommand(cmd, &out), want) << cmd << "\n" << out;
        return out;
    }
    std::string content(const std::string& path) { return sh("zcat " + path + " | grep -v '^##TessarinCommandLine'"); }
    // CHROM POS REF ALT and the GT of every sample, one line per record.
    std::string calls(const std::string& path) {
        return sh("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT[\\t%GT]\\n' " + path);
    }
    // bcftools reads the output without complaint, its REF alleles match the reference, and tabix answers
    // region queries on the written index as on its own. Returns the number of records.
    int accepted(const std::string& out) {
        EXPECT_EQ(sh("bcftools view " + out + " 2>&1 >/dev/null"), "") << out;
        sh("bcftools norm -c e -f " + ref + " " + out + " -o /dev/null 2>/dev/null");
        std::string copy = dir.file("copy.vcf.gz");
        sh("cp " + out + " " + copy + " && tabix -f -p vcf " + copy);
        for (const char* region : {"chr1:1000-5000", "chr2", "chr1:9000-14000"})
            EXPECT_EQ(sh("tabix " + out + " " + region), sh("tabix " + copy + " " + region)) << out << region;
        return std::stoi(sh("zcat " + out + " | grep -vc '^#'"));
    }

    static inline bool tools = false;
    static inline std::string data;
    testsupport::TempDir dir;
    std::string ref, log;
};

// One single-threaded run answers the calls, the tags and the acceptance checks, and is the output that every
// thread count, piece size and --shard cut must reproduce byte for byte.
TEST_F(GenotyperRun, FindsPlantedVariantsTheSameForThreadsPiecesAndShards) {
    const std::string args = "--var_type both";
    std::string one = call("-t 1", args, "one.vcf.gz");
    EXPECT_EQ(calls(one), testsupport::readFile(file("truth.tsv")));
    // AN, AC and AF as bcftools recomputes them from the genotypes.
    const std::string tags = " | bcftools query -f '%AN %AC %AF\\n' | awk '{printf \"%s %s %.3f\\n\", $1, $2, $3}'";
    EXPECT_EQ(sh("bcftools view " + one + tags), sh("bcftools +fill-tags " + one + " -- -t AN,AC,AF 2>/dev/null" + tags));
    EXPECT_GT(accepted(one), 60);

    const std::string want = content(one);
    // Many threads on many pieces, and pieces cut into steps that do not divide them.
    for (const char* d : {"-t 8 --traverse_param 1000", "-t 3 --traverse_param 3701/100"})
        EXPECT_EQ(content(call(d, args, "d.vcf.gz")), want) << d;
    // The sequence annotations read the reference around the site, not the step's window: GC and the repeat
    // counts come out the same under any layout too.
    const std::string seq = args + " --annotation GC,RPA,RU,STR";
    const std::string seqWant = content(call("-t 1", seq, "seq.vcf.gz"));
    EXPECT_NE(seqWant.find(";GC="), std::string::npos);
    for (const char* d :
         {"-t 8 --traverse_param 1000", "-t 3 --traverse_param 3701/100", "-t 2 --traverse_param 5000/777"})
        EXPECT_EQ(content(call(d, seq, "seqd.vcf.gz")), seqWant) << d;
    std::string s1 = call("-t 2 --shard chr1:1-7000", args, "s1.vcf.gz");
    std::string s2 = call("-t 2 --shard chr1:7001-14000 --shard chr2", args, "s2.vcf.gz");
    std::string merged = dir.file("merged.vcf.gz");
    ASSERT_EQ(driver("--algo Genotyper --merge " + merged + " " + s1 + " " + s2), 0) << log;
    // A partial file that is missing or holds no VCF header: named, status 1, and no output left behind.
    testsupport::writeFile(dir.file("junk.vcf"), "not a VCF\n");
    for (const std::string& bad : {dir.file("missing.vcf.gz"), dir.file("junk.vcf")}) {
        const std::string out = dir.file("bad-merge.vcf.gz");
        EXPECT_EQ(driver("--algo Genotyper --merge " + out + " " + s1 + " " + bad), 1) << bad;
        EXPECT_NE(log.find("Genotyper: Failed to read partial file " + bad + "\n"), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(out)) << bad;
        EXPECT_FALSE(std::filesystem::exists(out + ".tbi")) << bad;
    }
    EXPECT_EQ(content(merged), want);
}

TEST_F(GenotyperRun, SamplesAloneAndTogether) {
    // Each sample alone has the genotypes of the joint run (which writes the planted calls, as the test above
    // checks) at the sites that both write: indel discovery pools the reads of all samples, so the joint run may
    // find more.
    for (int s = 0; s < 3; ++s) {
        std::string one = call("-t 2", "--var_type both", "one" + std::to_string(s) + ".vcf.gz", {s});
        const std::string a = dir.file("alone.txt"), j = dir.file("joint.txt");
        sh("bcftools query -f '%CHROM:%POS:%REF:%ALT[\\t%GT]\\n' " + one + " | sort >" + a);
        sh("awk -v OFS='\\t' '{print $1\":\"$2\":\"$3\":\"$4, $" + std::to_string(5 + s) + "}' " + file("truth.tsv") +
           " | sort >" + j);
        EXPECT_GT(std::stoi(sh("join " + a + " " + j + " | wc -l")), 30) << s;
        EXPECT_EQ(sh("join " + a + " " + j + " | awk '$2 != $3'"), "") << s;
    }
    // A sample list picks and orders the columns, and the reads of other samples are left out.
    std::string picked = call("-t 2", "--var_type both --sample S2,S0", "picked.vcf.gz");
    EXPECT_EQ(sh("bcftools query -l " + picked), "S2\nS0\n");
    std::string two = call("-t 2", "--var_type both", "two.vcf.gz", {0, 2});
    EXPECT_EQ(calls(picked), sh("bcftools view -s S2,S0 " + two + " | bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT[\\t%GT]\\n'"));
}

TEST_F(GenotyperRun, EmitModesPassBcftoolsAndTabix) {
    // Confident mode, SNPs only by default: confident reference sites are written too, and the variant records
    // are the planted SNPs, no indel.
    std::string confident = call("-t 2", "--emit_mode confident", "confident.vcf.gz");
    EXPECT_GT(accepted(confident), 10000);
    EXPECT_EQ(sh("bcftools view -e 'ALT=\".\"' " + confident + " | bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT[\\t%GT]\\n'"),
              sh("awk 'length($3) == 1 && length($4) == 1' " + file("truth.tsv")));
    // All mode writes every covered position; the fixture covers both contigs but their very ends.
    EXPECT_GT(accepted(call("-t 2", "--var_type both --emit_mode all", "all.vcf.gz")), 19000);
}

TEST_F(GenotyperRun, GivenAlleles) {
    // The planted variants as a VCF, plus a filtered record, a spanning-deletion-only record and a second
    // record at a planted SNP position with other alleles (the first one counts).
    const std::string vcf = dir.file("given.vcf");
    std::string text = "##fileformat=VCFv4.2\n##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
                       "##contig=<ID=chr1,length=14000>\n##contig=<ID=chr2,length=6000>\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::istringstream truth(testsupport::readFile(file("truth.tsv")));
    std::string line;
    bool doubled = false, extras = false;
    while (std::getline(truth, line)) {
        std::istringstream f(line);
        std::string c, pos, r, a;
        f >> c >> pos >> r >> a;
        if (c == "chr2" && !extras) {
            extras = true;
            text += "chr2\t150\t.\tA\tC\t.\tLowQual\t.\nchr2\t200\t.\tA\t*\t.\t.\t.\n";
        }
        text += c + "\t" + pos + "\t.\t" + r + "\t" + a + "\t.\tPASS\t.\n";
        if (!doubled && r.size() == 1 && a.size() == 1) {
            doubled = true;
            text += c + "\t" + pos + "\t.\t" + r + "\t" + (a == "A" || r == "A" ? (a == "C" || r == "C" ? "G" : "C") : "A") +
                    "\t.\tPASS\t.\n";
        }
    }
    testsupport::writeFile(vcf, text);
    sh("bgzip -f " + vcf + " && tabix -p vcf " + vcf + ".gz");

    std::string out = call("-t 2", "--var_type both --emit_mode all --given " + vcf + ".gz", "given-all.vcf.gz");
    // One record per given site, with the given alleles (the reference-only record as it is).
    const std::string got = dir.file("got.txt"), want = dir.file("want.txt");
    sh("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n' " + out + " >" + got);
    sh("(grep chr1 " + file("truth.tsv") + " | cut -f1-4; printf 'chr2\\t200\\t'; samtools faidx " + ref +
       " chr2:200-200 | tail -1 | tr -d '\\n'; printf '\\t.\\n'; grep chr2 " + file("truth.tsv") + " | cut -f1-4) >" + want);
    EXPECT_EQ(testsupport::readFile(got), testsupport::readFile(want));
    // The genotypes at the planted sites are those that discovery finds (the planted ones).
    EXPECT_EQ(sh("bcftools view -e 'ALT=\".\"' " + out + " | bcftools query -f '%CHROM\\t%POS[\\t%GT]\\n'"),
              sh("cut -f1,2,5- " + file("truth.tsv")));
    // In variant mode the reference-only record is not written.
    std::string variant = call("-t 2", "--var_type both --given " + vcf + ".gz", "given-variant.vcf.gz");
    EXPECT_EQ(sh("bcftools query -f '%CHROM\\t%POS\\n' -r chr2:200 " + variant), "");
}

TEST_F(GenotyperRun, OptionErrors) {
    struct Case {
        std::string args, message;
    };
    const std::string partial = dir.file("partial.vcf.gz");
    const std::vector<Case> cases = {
        {"--var_type mnp", "Genotyper: unknown variant type mnp"},
        {"--emit_mode gvcf", "Genotyper: unknown emit mode gvcf"},
        {"--genotype_model exact", "Genotyper: unknown genotype model exact"},
        {"--min_base_qual 256", "Genotyper: invalid min_base_qual 256"},
        {"--min_base_qual -1", "Genotyper: invalid min_base_qual -1"},
        {"--cap_base_qual 2", "Genotyper: invalid cap_base_qual 2"},
        {"--ploidy 0", "Genotyper: invalid ploidy 0"},
        {"--phmm_param indelGOP", "Genotyper: invalid phmm_param format indelGOP"},
        {"--phmm_param indelGOP=", "Genotyper: invalid phmm_param format indelGOP="},
        {"--phmm_param indelGOP=4x", "Genotyper: invalid phmm_param format indelGOP=4x"},
        {"--phmm_param indelGOP=40,,indelGCP=10", "Genotyper: invalid phmm_param format indelGOP=40,,indelGCP=10"},
        {"--phmm_param indelGOP=40.5", "Genotyper: invalid phmm_param settings indelGOP=40.5"},
        {"--phmm_param indelGOP=40 --phmm_param indelGOP=500",
         "Genotyper: invalid phmm_param settings indelGOP=40,indelGOP=500"},
        {"--sample S0,S0", "Genotyper: sample name S0 is already specified\nGenotyper: invalid sample list"},
        {"--sample S9", "Genotyper: sample name S9 is not in input\nGenotyper: invalid sample list"},
        {"--merge", "Genotyper: --merge must not have input reference or bam files"},
    };
    for (const Case& c : cases) {
        const std::string out = dir.file("err.vcf.gz");
        EXPECT_EQ(driver("-r " + ref + inputs({0}) + " --algo Genotyper " + c.args + " " + out), 1) << c.args;
        EXPECT_NE(log.find(c.message + "\n"), std::string::npos) << c.args << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
        EXPECT_FALSE(std::filesystem::exists(out + ".tbi")) << c.args;
    }
    EXPECT_EQ(driver("--algo Genotyper --merge " + dir.file("m.vcf.gz")), 1);
    EXPECT_NE(log.find("Genotyper: no partial files for merge\n"), std::string::npos) << log;
    EXPECT_EQ(driver("-i " + file("S0.bam") + " --algo Genotyper " + dir.file("m.vcf.gz")), 1);
    EXPECT_NE(log.find("Genotyper: Missing reference"), std::string::npos) << log;
    // A given VCF whose contigs differ from the reference.
    const std::string bad = dir.file("bad.vcf");
    testsupport::writeFile(bad, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=999>\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t10\t.\tA\tC\t.\t.\t.\n");
    sh("bgzip -f " + bad + " && tabix -p vcf " + bad + ".gz");
    EXPECT_EQ(driver("-r " + ref + inputs({0}) + " --algo Genotyper --given " + bad + ".gz " + dir.file("g.vcf.gz")), 1);
    EXPECT_NE(log.find("Genotyper: contigs in vcf " + bad + ".gz are not compatible with the reference\n"),
              std::string::npos)
        << log;
    // The usage lists the options that have a usage text.
    EXPECT_EQ(driver("--help algo Genotyper"), 0) << log;
    EXPECT_NE(log.find("Usage for Genotyper:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                       "         --algo Genotyper [algo_options] output.vcf[.gz]\n\nOptions for Genotyper:\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("--ploidy"), std::string::npos);
    EXPECT_EQ(log.find("--phmm_param"), std::string::npos);
}

}  // namespace
