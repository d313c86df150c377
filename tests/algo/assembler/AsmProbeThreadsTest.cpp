// asm_probe over many windows: the tasks of -t N read their windows' records through their own handles, and the
// output must still be the one of -t 1, byte for byte, in BED order.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

std::string asmProbe() { return std::string(TESSARIN_BINARY_DIR) + "/tools/asm_probe"; }

// Two contigs of random bases; reads tile both every 7 bases, every other read carrying a SNP every 97 bases, so
// that most windows assemble a second haplotype. Windows of the BED: forward on chr1, one going back, chr2, a
// window on a contig without reads, and an empty one.
struct ProbeData {
    testsupport::TempDir dir;
    std::vector<std::string> names;

    ProbeData() {
        std::mt19937 rng(17);
        const char* acgt = "ACGT";
        const std::vector<std::pair<std::string, int>> contigs = {{"chr1", 8000}, {"chr2", 3000}, {"empty", 500}};
        std::vector<std::string> seqs;
        std::ofstream fa(dir.file("ref.fa"));
        for (const auto& [name, len] : contigs) {
            std::string s;
            for (int i = 0; i < len; ++i) s += acgt[rng() % 4];
            fa << ">" << name << "\n" << s << "\n";
            seqs.push_back(s);
        }
        fa.close();
        std::ofstream sam(dir.file("in.sam"));
        sam << "@HD\tVN:1.6\tSO:coordinate\n";
        for (const auto& [name, len] : contigs) sam << "@SQ\tSN:" << name << "\tLN:" << len << "\n";
        const int readLen = 100;
        int n = 0;
        for (size_t c = 0; c < 2; ++c)
            for (int pos = 0; pos + readLen <= (int)seqs[c].size(); pos += 7, ++n) {
                std::string bases = seqs[c].substr(pos, readLen);
                if (n % 2)
                    for (int i = 0; i < readLen; ++i)
                        if ((pos + i) % 97 == 50) bases[i] = bases[i] == 'A' ? 'C' : 'A';
                sam << "r" << n << "\t0\t" << contigs[c].first << "\t" << pos + 1 << "\t60\t" << readLen << "M\t*\t0\t0\t"
                    << bases << "\t" << std::string(readLen, 'I') << "\n";
            }
        sam.close();
        std::ofstream bed(dir.file("w.bed"));
        auto window = [&](const std::string& contig, int start, int end) {
            const std::string name = "w" + std::to_string(names.size());
            bed << contig << "\t" << start << "\t" << end << "\t" << name << "\n";
            names.push_back(name);
        };
        for (int s = 100; s + 150 < 7900; s += 230) window("chr1", s, s + 150);
        window("chr1", 400, 700);   // back on the same contig: a new sweep
        for (int s = 50; s + 120 < 2950; s += 300) window("chr2", s, s + 120);
        window("empty", 100, 300);
        window("chr1", 5000, 5000);
        for (int s = 7000; s + 200 < 7950; s += 111) window("chr1", s, s + 200);   // overlapping neighbours
        bed.close();
    }

    std::string run(int threads, const std::string& assembler) const {
        const std::string out = dir.file(assembler + std::to_string(threads));
        std::string log;
        const int rc = testsupport::runCommand(asmProbe() + " -r " + dir.file("ref.fa") + " -i " + dir.file("in.bam") +
                                                   " --regions " + dir.file("w.bed") + " --assembler " + assembler +
                                                   " -t " + std::to_string(threads) + " --out " + out + " 2>&1",
                                               &log);
        EXPECT_EQ(rc, 0) << log;
        return out;
    }
};

TEST(AsmProbeThreads, ManyWindowsGiveTheOneThreadOutputInBedOrder) {
    if (!std::filesystem::exists(asmProbe())) GTEST_SKIP() << "asm_probe is not built";
    if (testsupport::runCommand("samtools --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "samtools is missing";
    ProbeData d;
    ASSERT_EQ(testsupport::runCommand("samtools view -b -o " + d.dir.file("in.bam") + " " + d.dir.file("in.sam") +
                                      " && samtools index " + d.dir.file("in.bam") + " && samtools faidx " +
                                      d.dir.file("ref.fa")),
              0);
    for (const std::string assembler : {"seqgraph", "feature", "multik"}) {
        SCOPED_TRACE(assembler);
        const std::string one = d.run(1, assembler);
        const std::string tsv = testsupport::readFile(one + ".tsv");
        const std::string vcf = testsupport::readFile(one + ".vcf");
        for (int threads : {3, 8}) {
            const std::string many = d.run(threads, assembler);
            EXPECT_EQ(testsupport::readFile(many + ".tsv"), tsv) << threads;
            EXPECT_EQ(testsupport::readFile(many + ".vcf"), vcf) << threads;
        }
        // Every window has its reference haplotype, in BED order; the SNP windows found their second one.
        std::vector<std::string> seen;
        size_t alt = 0;
        for (size_t p = tsv.find('\n') + 1; p < tsv.size(); p = tsv.find('\n', p) + 1) {
            const std::string name = tsv.substr(p, tsv.find('\t', p) - p);
            if (seen.empty() || seen.back() != name) seen.push_back(name);
            const size_t isRef = tsv.find('\t', tsv.find('\t', p) + 1) + 1;
            if (tsv[isRef] == '0') ++alt;
        }
        EXPECT_EQ(seen, d.names);
        EXPECT_GT(alt, d.names.size() / 2);
    }
}

// Windows far apart on one long contig: a task jumps through the index over the stretches of the file between
// them, and each window must still get exactly the records that a probe run on that window alone gives it.
TEST(AsmProbeThreads, WindowsFarApartGetTheRecordsOfTheirOwnFetch) {
    if (!std::filesystem::exists(asmProbe())) GTEST_SKIP() << "asm_probe is not built";
    if (testsupport::runCommand("samtools --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "samtools is missing";
    testsupport::TempDir dir;
    std::mt19937 rng(5);
    const int len = 120000, readLen = 100;
    std::string seq;
    for (int i = 0; i < len; ++i) seq += "ACGT"[rng() % 4];
    std::ofstream(dir.file("ref.fa")) << ">long\n" << seq << "\n";
    {
        std::ofstream sam(dir.file("in.sam"));
        sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:long\tLN:" << len << "\n";
        int n = 0;
        for (int pos = 0; pos + readLen <= len; pos += 7, ++n) {
            std::string bases = seq.substr(pos, readLen);
            if (n % 2)
                for (int i = 0; i < readLen; ++i)
                    if ((pos + i) % 89 == 40) bases[i] = bases[i] == 'A' ? 'G' : 'A';
            sam << "r" << n << "\t0\tlong\t" << pos + 1 << "\t60\t" << readLen << "M\t*\t0\t0\t" << bases << "\t"
                << std::string(readLen, 'I') << "\n";
        }
    }
    ASSERT_EQ(testsupport::runCommand("samtools view -b -o " + dir.file("in.bam") + " " + dir.file("in.sam") +
                                      " && samtools index " + dir.file("in.bam") + " && samtools faidx " +
                                      dir.file("ref.fa")),
              0);
    // Gaps of several 16 kb index windows, neighbours inside one, a window at a 16 kb boundary, the contig's
    // last bases, and one going back.
    const std::vector<std::pair<int, int>> windows = {{200, 400},       {40100, 40300},   {40350, 40550},
                                                      {65530, 65740},   {98000, 98200},   {98250, 98450},
                                                      {119700, 119990}, {16380, 16600},   {81920, 82100}};
    std::string all;
    std::string expected;
    for (size_t i = 0; i < windows.size(); ++i) {
        const std::string line = "long\t" + std::to_string(windows[i].first) + "\t" +
                                 std::to_string(windows[i].second) + "\tw" + std::to_string(i) + "\n";
        all += line;
        std::ofstream(dir.file("one.bed")) << line;
        ASSERT_EQ(testsupport::runCommand(asmProbe() + " -r " + dir.file("ref.fa") + " -i " + dir.file("in.bam") +
                                          " --regions " + dir.file("one.bed") +
                                          " --assembler seqgraph --out " + dir.file("one")),
                  0);
        const std::string tsv = testsupport::readFile(dir.file("one.tsv"));
        expected += tsv.substr(tsv.find('\n') + 1);
    }
    std::ofstream(dir.file("all.bed")) << all;
    for (int threads : {1, 2, 5}) {
        const std::string out = dir.file("all" + std::to_string(threads));
        std::string log;
        ASSERT_EQ(testsupport::runCommand("BAMCACHE_DUMPSTAT=1 " + asmProbe() + " -r " + dir.file("ref.fa") + " -i " +
                                              dir.file("in.bam") + " --regions " + dir.file("all.bed") +
                                              " --assembler seqgraph -t " + std::to_string(threads) + " --out " +
                                              out + " 2>&1",
                                          &log),
                  0);
        const std::string tsv = testsupport::readFile(out + ".tsv");
        EXPECT_EQ(tsv.substr(tsv.find('\n') + 1), expected) << threads;
        if (threads == 1) {
            // One sweep that jumped over the gaps: about half of the file's records were read, where reading
            // on through the gaps (and again from the start for the window going back) reads them all and more.
            long long fills, seeks, fseeks, records;
            const size_t at = log.find("stat: total ");
            ASSERT_NE(at, std::string::npos) << log;
            ASSERT_EQ(sscanf(log.c_str() + at, "stat: total %lld/%lld/%lld fills/seeks/fseeks %lld", &fills, &seeks,
                             &fseeks, &records),
                      4)
                << log;
            const long long inFile = (len - readLen) / 7 + 1;
            EXPECT_LT(records, inFile * 6 / 10) << log;
        }
    }
    // Some windows assembled the SNP haplotype beside the reference.
    EXPECT_GT(std::count(expected.begin(), expected.end(), '\n'), (long)windows.size());
}

}  // namespace
