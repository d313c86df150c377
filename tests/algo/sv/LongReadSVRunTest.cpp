// LongReadSV through the driver on a small simulated long-read BAM: the stage files, the all-stages run against
// the stages run apart, the candidates of the planted variants, coverage against a recount, invariance over
// threads and piece sizes, the candidate tables, and the option and input errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/sv/LongReadSVModel.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// One alignment as written to the SAM, kept so that the coverage test can recount it. The interval
// is 0-based and half-open, and end counts the reference bases the CIGAR covers: deletions add to
// it, insertions and clips do not.
struct LrsvRecord {
    int contig;
    uint32_t pos, end;
    int flag, mapq;
};

class LongReadSVRun : public ::testing::Test {
protected:
    // When a tool is missing this returns with dir_ still null. That null is the signal SetUp
    // reads to skip each test, so nothing may set dir_ before the tools are checked.
    static void SetUpTestSuite() {
        if (!testsupport::haveTool("samtools") || !testsupport::haveTool("bgzip") || !testsupport::haveTool("tabix"))
            return;
        // One directory serves all tests of the fixture, so files written by one test stay visible
        // to the next. Tests keep apart by using their own tags for file names.
        dir_ = new TempDir();
        build();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!dir_) GTEST_SKIP() << "samtools, bgzip or tabix is not installed";
    }

    // Dereferences dir_, so it may be called only once the directory exists: inside build() or in
    // a test that SetUp let through.
    static std::string file(const std::string& name) { return dir_->file(name); }

    // Writes the reference, the reads and a model once for the suite. The seed is fixed and values
    // come from rng() % n, not from a library distribution, so the data are the same on each run.
    // Adding or moving a draw shifts every read that comes after it.
    static void build() {
        std::mt19937 rng(5);
        auto random = [&](size_t n) {
            std::string s(n, 'A');
            for (char& c : s) c = "ACGT"[rng() % 4];
            return s;
        };
        // A braced list is evaluated left to right, so chr1 takes the first 80000 draws and chr2
        // the next 40000.
        refs_ = {random(80000), random(40000)};
        const char* names[2] = {"chr1", "chr2"};
        // The temporary stream closes at the end of the statement, so the FASTA is complete on
        // disk before faidx reads it.
        std::ofstream(file("ref.fa")) << ">chr1\n" << refs_[0] << "\n>chr2\n" << refs_[1] << "\n";
        runCommand("samtools faidx " + file("ref.fa"));
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:80000\n@SQ\tSN:chr2\tLN:40000\n@RG\tID:g\tSM:s\n";
        int n = 0;
        // Appends one SAM line and the matching entry in records_. SAM positions are 1-based,
        // hence pos + 1. The sequence is given in reference orientation, as SAM stores it, so flag
        // 0x10 needs no reverse complement. The caller passes refLen, which must agree with the M
        // and D lengths of the CIGAR.
        auto emit = [&](int contig, uint32_t pos, int flag, int mapq, const std::string& cigar, const std::string& seq,
                        uint32_t refLen) {
            sam << "r" << n++ << '\t' << flag << '\t' << names[contig] << '\t' << pos + 1 << '\t' << mapq << '\t'
                << cigar << "\t*\t0\t0\t" << seq << "\t*\tRG:Z:g\n";
            records_.push_back({contig, pos, pos + refLen, flag, mapq});
        };
        // Plain reads, a few of low quality, secondary or duplicate.
        for (int k = 0; k < 130; ++k) {
            // Every third read goes to chr2, which is half as long as chr1, so the two contigs get
            // similar depth.
            const int contig = k % 3 == 2 ? 1 : 0;
            const uint32_t len = 2000 + rng() % 4000;
            const uint32_t pos = rng() % (uint32_t)(refs_[contig].size() - len);
            // The conditions overlap on purpose of the recount: read 0 is at once secondary,
            // duplicate and of quality 10, while read 17 is only secondary and read 19 only a
            // duplicate. Each filter is thus met alone as well as together.
            const int flag = (rng() % 2 ? 0x10 : 0) | (k % 17 == 0 ? 0x100 : 0) | (k % 19 == 0 ? 0x400 : 0);
            const int mapq = k % 13 == 0 ? 10 : 60;
            emit(contig, pos, flag, mapq, std::to_string(len) + "M", refs_[contig].substr(pos, len), len);
        }
        // Deletions chr1:20000-21500 and chr2:10000-10300, an insertion of 800 bases at chr1:40000.
        struct Del {
            int contig;
            uint32_t s, e;
        } dels[] = {{0, 20000, 21500}, {1, 10000, 10300}};
        // Nine reads per deletion, each with flanks of 800 to 2799 bases. The read holds only the
        // flanks, a + b bases, while its reference span also includes the deleted stretch: for
        // chr2 that is a + 300 + b.
        for (const Del& d : dels)
            for (int k = 0; k < 9; ++k) {
                const uint32_t a = 800 + rng() % 2000, b = 800 + rng() % 2000;
                const uint32_t pos = d.s - a;
                emit(d.contig, pos, k % 2 ? 0x10 : 0, 60,
                     std::to_string(a) + "M" + std::to_string(d.e - d.s) + "D" + std::to_string(b) + "M",
                     refs_[d.contig].substr(pos, a) + refs_[d.contig].substr(d.e, b), a + (d.e - d.s) + b);
            }
        // Drawn once and shared by the nine reads, so they agree on the inserted bases and differ
        // only in their flanks and strand.
        const std::string inserted = random(800);
        for (int k = 0; k < 9; ++k) {
            const uint32_t a = 800 + rng() % 2000, b = 800 + rng() % 2000;
            const uint32_t pos = 40000 - a;
            // The reference span is a + b, since the 800 inserted bases use up read sequence but
            // no reference.
            emit(0, pos, k % 2 ? 0x10 : 0, 60, std::to_string(a) + "M800I" + std::to_string(b) + "M",
                 refs_[0].substr(pos, a) + inserted + refs_[0].substr(40000, b), a + b);
        }
        // Split reads over a 3000-base deletion at chr1:60000-63000: primary and supplementary records.
        for (int k = 0; k < 6; ++k) {
            // The deletion shows in no CIGAR here. The primary record aligns the left flank and
            // soft-clips the right one, so it carries the whole read; the supplementary one
            // hard-clips the left flank and so must carry only seq.substr(a). No SA tag is
            // written, which leaves the shared name as the link between the two.
            const uint32_t a = 1000 + rng() % 1000, b = 1000 + rng() % 1000;
            const std::string seq = refs_[0].substr(60000 - a, a) + refs_[0].substr(63000, b);
            emit(0, 60000 - a, 0, 60, std::to_string(a) + "M" + std::to_string(b) + "S", seq, a);
            --n;  // the supplementary record keeps the read's name
            emit(0, 63000, 0x800, 60, std::to_string(a) + "H" + std::to_string(b) + "M", seq.substr(a), b);
        }
        writeFile(file("reads.sam"), sam.str());
        // The reads were emitted in no coordinate order, and samtools index needs a sorted BAM, so
        // sorting has to come first.
        runCommand("samtools sort -o " + file("reads.bam") + " " + file("reads.sam") + " 2>/dev/null && samtools index " +
                   file("reads.bam"));
        // Only the id and version are set; the remaining fields keep their defaults. This bundle
        // is what the calling runs pass as --model.
        CandidateModel model;
        model.model_id = "dummy";
        model.model_version = 20220801;
        model.saveModel(file("model.bundle"));
    }

    // Runs the driver from inside the test directory, so arguments can use bare file names. An
    // empty reads or ref string leaves that input off the command line. Standard error goes to log
    // and standard output to the file stdout, both overwritten by each call, so a check on log
    // sees the latest run only.
    int driver(const std::string& args, const std::string& reads = "-i reads.bam", const std::string& ref = "-r ref.fa") {
        const std::string cmd = "cd " + dir_->path() + " && " + std::string(TESSARIN_BINARY_DIR) + "/driver " + ref +
                                " " + reads + " " + args + " 2>log >stdout";
        const int status = runCommand(cmd);
        log = readFile(file("log"));
        return status;
    }
    // Stage 0 then stage 1 into files named after tag.
    void stages(const std::string& tag, const std::string& driverArgs) {
        // The ASSERT macros need a function returning void, and a failure here leaves this helper,
        // not the test that called it. An output name is passed although the results go to the
        // signature file, because the driver rejects a command line without one.
        ASSERT_EQ(driver(driverArgs + " --algo LongReadSV --stage 0 --signature " + tag + ".sig out.vcf"), 0) << log;
        // The empty reads argument is part of the check: stage 1 must work from the signature
        // files and the reference with no BAM given.
        ASSERT_EQ(driver(driverArgs + " --algo LongReadSV --stage 1 --signature " + tag + ".sig --candidate " + tag +
                             ".cand out.vcf",
                         ""),
                  0)
            << log;
    }

    static TempDir* dir_;
    static std::vector<std::string> refs_;
    // Filled by build() in emission order, including the reads that the coverage filter drops.
    static std::vector<LrsvRecord> records_;
    std::string log;
};

TempDir* LongReadSVRun::dir_ = nullptr;
std::vector<std::string> LongReadSVRun::refs_;
std::vector<LrsvRecord> LongReadSVRun::records_;

// Splits each line of a file at tabs. No line is skipped, so a header or comment line would come
// back as a row. An empty last column is lost, because getline yields nothing after a final tab.
std::vector<std::vector<std::string>> lrsvLines(const std::string& path) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cols;
        std::istringstream s(line);
        for (std::string c; std::getline(s, c, '\t');) cols.push_back(c);
        out.push_back(cols);
    }
    return out;
}

// The data lines of a VCF (bgzipped or plain), split at tabs.
std::vector<std::vector<std::string>> vcfRecords(const std::string& path) {
    std::string text;
    runCommand("bgzip -dc " + path, &text);
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cols;
        std::istringstream s(line);
        for (std::string c; std::getline(s, c, '\t');) cols.push_back(c);
        out.push_back(cols);
    }
    return out;
}

// The VCF text without its command line header, which differs between runs that name other files
// or options. The other header lines stay, so a comparison covers the header, the records and
// their order.
std::string vcfBody(const std::string& path) {
    std::string text, out;
    runCommand("bgzip -dc " + path, &text);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("##TessarinCommandLine", 0) != 0) out += line + "\n";
    return out;
}

TEST_F(LongReadSVRun, StagesApartEqualTheAllStagesRunAndFindThePlantedVariants) {
    stages("a", "");
    ASSERT_EQ(driver("--algo LongReadSV --model model.bundle --stage 2 --candidate a.cand a.vcf.gz", "-i reads.bam"), 0)
        << log;
    // With --debug 1 the all-stages run leaves its signature and candidate files behind, which is
    // what allows the byte comparison with the separately written ones below.
    ASSERT_EQ(driver("--algo LongReadSV --model model.bundle --debug 1 --signature b.sig --candidate b.cand b.vcf.gz"), 0)
        << log;
    for (const char* suffix : {".sig", ".sig.align", ".sig.cov", ".cand"})
        EXPECT_EQ(readFile(file(std::string("a") + suffix)), readFile(file(std::string("b") + suffix))) << suffix;
    // Stage 2 after stages 0 and 1 writes the VCF of the all-stages run (debug adds only CID/RID).
    ASSERT_EQ(driver("--algo LongReadSV --model model.bundle --signature c.sig --candidate c.cand c.vcf.gz"), 0);
    // Without --debug the signature, candidate and .call files must be gone after the run, though
    // names were given for them; the .apply file stays. The .call files of the two other runs are
    // kept.
    EXPECT_FALSE(std::filesystem::exists(file("c.sig")));
    EXPECT_FALSE(std::filesystem::exists(file("c.cand")));
    EXPECT_FALSE(std::filesystem::exists(file("c.cand.call")));
    EXPECT_TRUE(std::filesystem::exists(file("c.cand.apply")));
    EXPECT_TRUE(std::filesystem::exists(file("a.cand.call")));
    EXPECT_TRUE(std::filesystem::exists(file("b.cand.call")));
    EXPECT_EQ(vcfBody(file("a.vcf.gz")), vcfBody(file("c.vcf.gz")));
    EXPECT_NE(log.find("Total "), std::string::npos);

    // Here pos is the 0-based first deleted base, and the same number is the 1-based VCF position
    // of the base before it. A deletion of [20000, 21500) has its anchor base at 0-based 19999, so
    // POS is 20000 and no conversion is needed when calls are compared.
    struct Planted {
        const char* contig;
        uint32_t pos;
        int len;  // negative: deletion
    } planted[] = {{"chr1", 20000, -1500}, {"chr2", 10000, -300}, {"chr1", 40000, 800}, {"chr1", 60000, -3000}};
    const auto cands = lrsvLines(file("a.cand"));
    ASSERT_FALSE(cands.empty());
    for (const Planted& p : planted) {
        bool found = false;
        for (const auto& c : cands) {
            ASSERT_EQ(c.size(), 17u);
            // Only candidates with both ends on the planted contig, type S and strands + then -
            // can stand for a plain deletion or insertion.
            if (c[0] != p.contig || c[3] != p.contig || c[7] != "S" || c[2] != "+" || c[5] != "-") continue;
            const long p0 = std::stol(c[1]), p1 = std::stol(c[4]), len = std::stol(c[6]);
            // Either arm yields len - gap, the signed size. Ends at 20000 and 21500 with len 0
            // give -1500, a deletion; two ends at 40000 with len 800 give 800, an insertion.
            const long gap = p1 - p0, size = gap < len ? len - gap : -(gap - len);
            if ((size > 0) != (p.len > 0) || std::labs(p0 - (long)p.pos) > 500) continue;
            // Candidates are rough, so 30 percent is allowed: the 300-base deletion matches sizes
            // from about 210 to 390. The calls further down have to match exactly.
            if (std::labs(std::labs(size) - std::abs(p.len)) <= 0.3 * std::abs(p.len)) found = true;
        }
        EXPECT_TRUE(found) << p.contig << ":" << p.pos << " " << p.len;
    }
    EXPECT_NE(log.find("Candidates "), std::string::npos);

    // Calls: every planted variant once, sequence-resolved, with an alternate allele in the genotype (the plain
    // reads over it carry the reference).
    const auto calls = vcfRecords(file("c.vcf.gz"));
    for (const Planted& p : planted) {
        int hits = 0;
        for (const auto& v : calls) {
            ASSERT_GE(v.size(), 10u);
            if (v[0] != p.contig || std::labs(std::stol(v[1]) - (long)p.pos) > 50) continue;
            // The size comes from the allele strings, not from INFO. REF of 1501 bases and ALT of
            // 1 give -1500. A symbolic allele such as <DEL> would give a small positive number and
            // never match, so this also demands resolved sequences.
            const long svlen = (long)v[4].size() - (long)v[3].size();
            if (svlen != p.len) continue;
            EXPECT_NE(v[7].find(p.len > 0 ? "SVTYPE=INS" : "SVTYPE=DEL"), std::string::npos) << v[7];
            // Index 2 is the second allele of the genotype, so both 0/1 and 1/1 pass.
            EXPECT_EQ(v[9][2], '1') << v[9];
            ++hits;
        }
        // Exactly one hit, so a variant reported twice fails as much as a missed one.
        EXPECT_EQ(hits, 1) << p.contig << ":" << p.pos << " " << p.len;
    }
    // bcftools is optional: without it these checks are left out and the test still passes.
    if (testsupport::haveTool("bcftools")) {
        EXPECT_EQ(runCommand("bcftools view " + file("c.vcf.gz") + " >/dev/null 2>&1"), 0);
        // With -c e, bcftools stops with an error when a REF allele differs from the reference,
        // which checks every REF in the file.
        EXPECT_EQ(runCommand("bcftools norm -c e -f " + file("ref.fa") + " " + file("c.vcf.gz") + " >/dev/null 2>&1"), 0);
        std::string region;
        // A region query needs an index, and the test builds none, so this also shows that the
        // driver wrote a usable one beside the VCF.
        runCommand("bcftools view -H -r chr1:19000-22000 " + file("c.vcf.gz"), &region);
        EXPECT_NE(region.find("\t20000\t"), std::string::npos) << region;
    }
}

TEST_F(LongReadSVRun, FilesDoNotDependOnThreadsOrPiecesAndCoverageMatchesARecount) {
    // The single-threaded run is the baseline for all the others.
    stages("t1", "-t 1");
    // The values 1000000 and 100000 exceed both contigs, while 37001 and 10007 are shorter than
    // either and no multiple of the 100-base coverage bin. The latter two matter most, as
    // multiples of them fall inside bins, where a read could be counted twice or lost.
    struct Run {
        const char* tag;
        const char* args;
    } runs[] = {{"t4", "-t 4"}, {"p1", "-t 3 --traverse_param 1000000"}, {"p2", "-t 4 --traverse_param 100000"},
                {"p3", "-t 4 --traverse_param 37001"}, {"p4", "-t 2 --traverse_param 10007/1013"}};
    for (const Run& r : runs) {
        stages(r.tag, r.args);
        for (const char* suffix : {".sig", ".sig.align", ".sig.cov", ".cand"})
            EXPECT_EQ(readFile(file(std::string("t1") + suffix)), readFile(file(std::string(r.tag) + suffix)))
                << r.tag << suffix;
    }
    // The calls and the haplotype BAM do not depend on the threads or the pieces either.
    const char* callRuns[][2] = {{"v1", "-t 1"}, {"v4", "-t 4 --traverse_param 37001"}, {"v3", "-t 3 --traverse_param 1000000"}};
    // v1 has to stay first: its files are the baseline the later rounds read, and in its own round
    // it is compared with itself.
    for (const auto& r : callRuns) {
        ASSERT_EQ(driver(std::string(r[1]) + " --algo LongReadSV --model model.bundle --bam_output " + r[0] + ".bam " +
                         r[0] + ".vcf.gz"),
                  0)
            << log;
        EXPECT_EQ(vcfBody(file("v1.vcf.gz")), vcfBody(file(std::string(r[0]) + ".vcf.gz"))) << r[1];
        std::string a, b;
        EXPECT_EQ(runCommand("samtools quickcheck " + file(std::string(r[0]) + ".bam")), 0);
        // Without -h only alignment records are printed, so differences in the BAM header do not
        // count.
        runCommand("samtools view " + file("v1.bam"), &a);
        runCommand("samtools view " + file(std::string(r[0]) + ".bam"), &b);
        EXPECT_EQ(a, b) << r[1];
        // Guards against two outputs that agree merely because no read was given a haplotype tag.
        EXPECT_NE(a.find("ZH:Z:A"), std::string::npos);
    }

    // Bins: reads of mapping quality >= 20 whose flags miss 0x704, counted once per 100-base bin they overlap.
    std::vector<std::vector<uint64_t>> want = {std::vector<uint64_t>(802, 0), std::vector<uint64_t>(402, 0)};
    uint64_t reads = 0;
    for (const LrsvRecord& r : records_) {
        // The mask 0x704 joins unmapped (0x4), secondary (0x100), failed quality check (0x200) and
        // duplicate (0x400). Supplementary (0x800) is not in it, so both records of a split read
        // count.
        if (r.mapq < 20 || (r.flag & 0x704)) continue;
        // A record at [250, 410) adds to bins 2, 3 and 4; ending at 400 it would stop at bin 3,
        // since end is exclusive. Bins inside a deletion carried in the CIGAR are counted as well.
        for (uint32_t b = r.pos / 100; b * 100 < r.end; ++b) ++want[(size_t)r.contig][b];
        ++reads;
    }
    // Any of the tags would do, since the loop above found their coverage files equal to that of
    // t1.
    const std::string cov = readFile(file("p4.sig.cov"));
    // Reads four bytes as a little-endian number, highest byte first into v. The cast to unsigned
    // char keeps bytes of 0x80 and above from being sign-extended.
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | (unsigned char)cov[at + (size_t)i];
        return v;
    };
    // The header takes 12 bytes, of which the record count at 4 and the contig count at 8 are
    // checked. Each contig then has a 4-byte bin count followed by 8 bytes per bin.
    ASSERT_GE(cov.size(), 12u);
    EXPECT_EQ(u32(4), reads);
    EXPECT_EQ(u32(8), 2u);
    size_t at = 12;
    for (size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(u32(at), want[c].size());
        at += 4;
        for (size_t b = 0; b < want[c].size(); ++b, at += 8) {
            uint64_t v = 0;
            for (int i = 7; i >= 0; --i) v = v << 8 | (unsigned char)cov[at + (size_t)i];
            ASSERT_EQ(v, want[c][b]) << "contig " << c << " bin " << b;
        }
    }
    // No bytes may follow the last bin. The size works out as 12 + 2 * 4 + (802 + 402) * 8 = 9652.
    EXPECT_EQ(at, cov.size());
}

TEST_F(LongReadSVRun, CandidateTablesAndTraining) {
    stages("tab", "");
    // chrZ is not in the reference. The run must warn about it and still succeed with the other
    // two lines.
    writeFile(file("truth.bed"), "chr1\t0\t80000\nchr2\t0\t40000\nchrZ\t0\t10\n");
    writeFile(file("truth.vcf"),
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=80000>\n##contig=<ID=chr2,length=40000>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts\n"
              "chr1\t20000\t.\t" + refs_[0].substr(19999, 1501) + "\t" + refs_[0].substr(19999, 1) +
              "\t.\tPASS\t.\tGT\t0/1\n"
              "chr1\t40000\t.\t" + refs_[0].substr(39999, 1) + "\t" + refs_[0].substr(39999, 1) + std::string(800, 'A') +
              "\t.\tPASS\t.\tGT\t1|1\n");
    // The -f flags let both commands overwrite a truth.vcf.gz and index left by another test in
    // the shared directory.
    ASSERT_EQ(runCommand("cd " + dir_->path() + " && bgzip -f truth.vcf && tabix -f -p vcf truth.vcf.gz"), 0);
    ASSERT_EQ(driver("--algo LongReadSV --stage 99 --candidate tab.cand --truth_bed truth.bed --truth_vcf truth.vcf.gz "
                     "out.vcf",
                     ""),
              0)
        << log;
    EXPECT_NE(log.find("Unknown contig chrZ in bed file truth.bed"), std::string::npos);
    const std::string all = readFile(file("tab.cand_all.csv"));
    const std::string header = std::string(kCandidateTableHeader) + "\n";
    // rfind with position 0 looks only at the start of the text, so this is a prefix test.
    ASSERT_EQ(all.rfind(header, 0), 0u);
    size_t rows = 0, split = 0;
    for (const char* s : {"_train.csv", "_valid.csv", "_test.csv"}) {
        const std::string t = readFile(file(std::string("tab.cand") + s));
        ASSERT_EQ(t.rfind(header, 0), 0u) << s;
        // One newline per table belongs to its header, hence the - 1. Only the row totals are
        // compared, not which rows went into which part.
        split += (size_t)std::count(t.begin(), t.end(), '\n') - 1;
    }
    rows = (size_t)std::count(all.begin(), all.end(), '\n') - 1;
    EXPECT_EQ(rows, split);
    EXPECT_NE(all.find("\n7,chr1:"), std::string::npos) << all;

    // train_param without a stage runs the training stage; an empty training list gives a booster-less model.
    writeFile(file("train.json"), "{\"model_id\":\"t\",\"train_data\":\"\",\"valid_data\":\"\"}");
    ASSERT_EQ(driver("--algo LongReadSV --train_param train.json trained.bundle", ""), 0) << log;
    EXPECT_EQ(readFile(file("stdout")), "No training data, dump dummy model to trained.bundle\n");
    std::string h, json;
    EXPECT_TRUE(readModelFile(file("trained.bundle"), h, json));
}

// With clips grouped by size (the bundle's group_mode 2), reference reads whose small insertions spread their
// lengths into groups of their own still support the reference: a heterozygous deletion stays 0/1.
TEST(LongReadSVRunGroups, ReferenceReadsOfSpreadLengthsSupportTheReference) {
    // This test stands outside the fixture and has its own directory, so it must check for the
    // tools itself.
    if (!testsupport::haveTool("samtools") || !testsupport::haveTool("bgzip") || !testsupport::haveTool("tabix"))
        GTEST_SKIP() << "samtools, bgzip or tabix is not installed";
    TempDir dir;
    std::mt19937 rng(9);
    std::string ref(20000, 'A');
    for (char& c : ref) c = "ACGT"[rng() % 4];
    std::ofstream(dir.file("ref.fa")) << ">chr1\n" << ref << "\n";
    runCommand("samtools faidx " + dir.file("ref.fa"));
    std::ostringstream sam;
    sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:20000\n@RG\tID:g\tSM:s\n";
    int n = 0;
    auto emit = [&](uint32_t pos, const std::string& cigar, const std::string& seq) {
        const int flag = n % 2 ? 0x10 : 0;
        sam << "r" << n++ << '\t' << flag << "\tchr1\t" << pos + 1 << "\t60\t" << cigar << "\t*\t0\t0\t" << seq
            << "\t*\tRG:Z:g\n";
    };
    // Eight reads with the deletion [10000, 10500).
    for (int k = 0; k < 8; ++k) {
        const uint32_t a = 1500 + rng() % 1000, b = 1500 + rng() % 1000;
        emit(10000 - a, std::to_string(a) + "M500D" + std::to_string(b) + "M",
             ref.substr(10000 - a, a) + ref.substr(10500, b));
    }
    // Eight reference reads, read k with 3k insertions of 4 bases every 25 bases from 9960 on.
    for (int k = 0; k < 8; ++k) {
        // Read k gains 12k bases, from none for read 0 to 84 for read 7, whose last insertion is
        // at 10460, still before the deletion's end at 10500. For k = 1 the CIGAR is (a - 40)M 4I
        // 25M 4I 25M 4I (490 + b)M. No insertion comes near the length of the deletion.
        const uint32_t a = 1500 + rng() % 1000, b = 1500 + rng() % 1000;
        uint32_t at = 10000 - a;
        const uint32_t end = 10500 + b;
        std::string cigar, seq;
        for (int j = 0; j < 3 * k; ++j) {
            const uint32_t next = 9960 + 25 * (uint32_t)j;
            cigar += std::to_string(next - at) + "M4I";
            seq += ref.substr(at, next - at) + "ACGT";
            at = next;
        }
        // Closes the CIGAR with the stretch up to the read's end. For read 0 the loop did not run,
        // so this is its whole alignment.
        cigar += std::to_string(end - at) + "M";
        seq += ref.substr(at, end - at);
        emit(10000 - a, cigar, seq);
    }
    writeFile(dir.file("reads.sam"), sam.str());
    runCommand("samtools sort -o " + dir.file("reads.bam") + " " + dir.file("reads.sam") +
               " 2>/dev/null && samtools index " + dir.file("reads.bam"));
    CandidateModel model;
    model.model_id = "dummy";
    model.model_version = 20220801;
    model.other_options["group_mode"] = "2";
    model.saveModel(dir.file("model.bundle"));
    const std::string cmd = "cd " + dir.path() + " && " + std::string(TESSARIN_BINARY_DIR) +
                            "/driver -r ref.fa -i reads.bam --algo LongReadSV --model model.bundle out.vcf.gz 2>log";
    ASSERT_EQ(runCommand(cmd), 0) << readFile(dir.file("log"));
    int hits = 0;
    for (const auto& v : vcfRecords(dir.file("out.vcf.gz"))) {
        ASSERT_GE(v.size(), 10u);
        if ((long)v[4].size() - (long)v[3].size() != -500) continue;
        ++hits;
        EXPECT_EQ(v[9].substr(0, 4), "0/1:") << v[9];
        // stoi stops at the first character that is no digit, so this takes the leading number of
        // the second sample field. It must reach 6, with eight reference reads laid over the site.
        EXPECT_GE(std::stoi(v[9].substr(4)), 6) << v[9];
    }
    EXPECT_EQ(hits, 1);
}

TEST_F(LongReadSVRun, OptionAndInputErrors) {
    // Rows that leave out reads and ref get the valid inputs. A row testing a missing input has to
    // pass an empty string explicitly.
    struct Case {
        std::string args;
        std::string message;
        std::string reads = "-i reads.bam";
        std::string ref = "-r ref.fa";
    } cases[] = {
        {"--bogus 1 out.vcf", "LongReadSV: unknown option"},
        {"--stage 0 --signature s --min_map_qual 256 out.vcf", "LongReadSV: invalid min_map_qual 256"},
        {"--stage 0 --signature s --min_map_qual -1 out.vcf", "LongReadSV: invalid min_map_qual -1"},
        {"--stage 0 --signature s --min_sv_size -1 out.vcf", "LongReadSV: invalid min_sv_size -1"},
        {"--stage 0 --signature s --max_sv_size -5 out.vcf", "LongReadSV: invalid max_sv_size -5"},
        {"--stage 0 --signature s --min_dp -2 out.vcf", "LongReadSV: invalid min_dp -2"},
        {"--stage 0 --signature s --min_af 1.01 out.vcf", "LongReadSV: invalid min_af 1.01"},
        {"--stage 0 --signature s", "LongReadSV: missing output file"},
        {"--train_param t.json --stage 2 out.vcf", "LongReadSV: invaid stage with --train_param"},
        {"--stage 5 out.vcf", "LongReadSV: invaid stage"},
        {"--stage 0 out.vcf", "LongReadSV: missing signature file"},
        {"--stage 1 --signature s out.vcf", "LongReadSV: missing candidate file"},
        {"--stage 2 --candidate c out.vcf", "LongReadSV: missing model file"},
        {"out.vcf", "LongReadSV: missing model file"},
        {"--stage 99 --candidate c out.vcf", "LongReadSV: missing truth_bed file"},
        {"--stage 99 --candidate c --truth_bed b out.vcf", "LongReadSV: missing truth_vcf file"},
        {"--stage 98 out.vcf", "LongReadSV: missing train config file"},
        {"--stage 0 --signature s out.vcf", "Error: LongReadSV: Missing bam input", ""},
        {"--stage 0 --signature s out.vcf", "Error: LongReadSV: Missing reference", "-i reads.bam", ""},
        {"--stage 0 --signature s out.vcf", "Error: LongReadSV: Missing reference and bam input", "", ""},
        {"--stage 1 --signature s --candidate c out.vcf", "Error: LongReadSV: Missing reference", "", ""},
        {"--stage 0 --signature s --min_map_qual x out.vcf", "LongReadSV: Invalid min_map_qual value x."},
        {"--stage 2 --candidate nosuch.cand --model model.bundle out.vcf", "LongReadSV: Failed to open candidate file"},
        {"--model model.bundle --bnd_vcf nosuch.vcf.gz out.vcf",
         "LongReadSV: Failed to open vcf file nosuch.vcf.gz"},
    };
    // Earlier tests name out.vcf in this same directory, and the loop takes its presence as proof
    // that a failed run wrote output.
    std::filesystem::remove(file("out.vcf"));
    for (const Case& c : cases) {
        EXPECT_EQ(driver("--algo LongReadSV " + c.args, c.reads, c.ref), 1) << c.args << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(file("out.vcf"))) << c.args;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        // A rejected command must not leave a signature file either.
        EXPECT_FALSE(std::filesystem::exists(file("s"))) << c.args;
        EXPECT_FALSE(std::filesystem::exists(file("out.vcf"))) << c.args;
    }
    // The largest accepted values, next to the rejected 256 and 1.01 in the table above.
    EXPECT_EQ(driver("--algo LongReadSV --stage 0 --signature s --min_map_qual 255 --min_af 1 x.vcf"), 0) << log;
    std::filesystem::remove(file("s"));
    std::filesystem::remove(file("s.align"));
    std::filesystem::remove(file("s.cov"));

    stages("e", "");
    // A coverage file that ends early.
    const std::string cov = readFile(file("e.sig.cov"));
    writeFile(file("cut.sig"), readFile(file("e.sig")));
    // Five bytes fewer cuts into the last 8-byte bin. The header and the bin counts stay intact,
    // so the shortage shows only when the final value is read.
    writeFile(file("cut.sig.cov"), cov.substr(0, cov.size() - 5));
    EXPECT_EQ(driver("--algo LongReadSV --stage 1 --signature cut.sig --candidate cut.cand out.vcf", ""), 1);
    EXPECT_NE(log.find("LongReadSV: coverage file cut.sig.cov ends early"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(file("cut.cand")));
    // A signature line naming a contig the reference lacks.
    writeFile(file("odd.sig"), readFile(file("e.sig")) + "chr9\t1\t+\tchr9\t5\t-\t0\tS\tq\n");
    // The coverage is a full valid copy, which leaves the added chr9 line as the only thing wrong.
    writeFile(file("odd.sig.cov"), cov);
    EXPECT_EQ(driver("--algo LongReadSV --stage 1 --signature odd.sig --candidate odd.cand out.vcf", ""), 1);
    EXPECT_NE(log.find("names a contig the reference lacks"), std::string::npos) << log;
    // Malformed candidate lines stop the table stage.
    writeFile(file("truth.bed"), "chr1\t0\t1000\n");
    writeFile(file("truth.vcf"), "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts\n");
    ASSERT_EQ(runCommand("cd " + dir_->path() + " && bgzip -f truth.vcf && tabix -f -p vcf truth.vcf.gz"), 0);
    // The first text is a valid file with a line of 3 columns added, the second a single line with
    // all 17 columns whose second contig, chrQ, is unknown. One tests the column count, the other
    // the contig lookup.
    for (const std::string& bad : std::vector<std::string>{readFile(file("e.cand")) + "chr1\t5\t+\n",
                                   "chr1\t1\t+\tchrQ\t5\t-\t0\tS\t1\t1,1\t5,5\t0\t0,0\t0,0\t0,0,0\t0\t.\n"}) {
        writeFile(file("bad.cand"), bad);
        EXPECT_EQ(driver("--algo LongReadSV --stage 99 --candidate bad.cand --truth_bed truth.bed --truth_vcf "
                         "truth.vcf.gz out.vcf",
                         ""),
                  1)
            << log;
        EXPECT_NE(log.find("LongReadSV: candidate file bad.cand line "), std::string::npos) << log;
        // The table must not appear even though the first text has good lines before the bad one.
        EXPECT_FALSE(std::filesystem::exists(file("bad.cand_all.csv")));
    }
    // A model whose model text cannot be loaded.
    ASSERT_TRUE(writeModelFile(file("broken.bundle"), "##Created on 2026-01-01 by Tessarin Inc\n",
                               "{\"LGBM\":\"{\\\"learner\\\"\",\"model_id\":\"x\",\"model_version\":1,\"features\":\"\"}"));
    // The bundle is a well-formed JSON object, but the string under LGBM is a JSON text cut off
    // after its first key. The failure must therefore come from loading the model text, not from
    // reading the bundle.
    EXPECT_EQ(driver("--algo LongReadSV --model broken.bundle out.vcf"), 1);
    EXPECT_NE(log.find("is invalid, its model text cannot be loaded"), std::string::npos) << log;
}

TEST_F(LongReadSVRun, HelpListsTheUsage) {
    EXPECT_EQ(driver("--help --algo LongReadSV", ""), 0);
    // The usage goes to standard error and must be the first thing there.
    EXPECT_EQ(log.rfind("Usage for LongReadSV:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n", 0), 0u)
        << log;
    EXPECT_NE(log.find("Minimum sv size (default: 40)"), std::string::npos);
    // The driver does parse max_sv_size, as the error table shows, but the help must not list it.
    EXPECT_EQ(log.find("max_sv_size"), std::string::npos);
}

}  // namespace
