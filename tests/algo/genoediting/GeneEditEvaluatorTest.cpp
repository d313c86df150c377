// GeneEditEvaluator end to end on a small SAM fixture of a treated and a mock sample around two targets: the
// VCF (passing edits, germline variants kept out, PV), the summary, the per-target files, the evidence BAM, a
// single-sample run, debug output, byte-identical outputs across threads and piece sizes, and the errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/demo/EditCounterByAllele.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

std::string driverPath() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }

// Reads with getline, so empty fields in the middle are kept but an empty last field is lost: "a",
// tab, tab, "b" gives three fields, "a" followed by one tab gives one, and an empty string gives
// none. The column counts checked below hold only for rows whose last column has text.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string f; std::getline(in, f, sep);) out.push_back(f);
    return out;
}

// A final newline adds no empty element, so a file's element count is its row count with the
// header included: a header and two targets give 3.
std::vector<std::string> lines(const std::string& s) { return split(s, '\n'); }

// Builds the input of one evaluator run and reads back its results. GoogleTest makes a new object
// for each test, so the directory and the collected SAM text start empty. A test first adds reads,
// then calls writeBam once, then driver as often as it likes; reads added after writeBam don't
// reach the BAM unless it is written again.
class GeneEditFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
        // A fixed start value makes the reference the same in every run, which the tests need
        // because they place edits at fixed positions. The arithmetic is on uint32_t, so it wraps
        // without undefined behaviour.
        uint32_t x = 777;
        ref.resize(6000);
        for (char& c : ref) {
            x = x * 1103515245u + 12345u;
            c = "ACGT"[(x >> 16) & 3];
        }
        std::string fa = ">chr1\n";
        // faidx wants every sequence line but the last to have the same length; 6000 bases give
        // 100 full lines of 60.
        for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
        testsupport::writeFile(dir.file("ref.fa"), fa);
        ASSERT_EQ(runCommand("samtools faidx " + dir.file("ref.fa")), 0);
        // BED intervals are zero-based and half-open. evaluator() passes this path in each run, so
        // a test that wants other targets there can overwrite the file before it calls driver.
        testsupport::writeFile(dir.file("t.bed"), "chr1\t1000\t1100\tt1\t0\t+\nchr1\t2995\t3150\tt2\t0\t+\n");
    }
    // Takes zero-based, half-open contig coordinates, as in the BED: R(1040, 1044) is the four
    // bases 1040 to 1043. An end past the contig is cut by substr; a start past it throws.
    std::string R(int a, int b) const { return ref.substr((size_t)a, (size_t)(b - a)); }
    // Returns a base that differs from c whatever c is: C for an A, A for anything else. A
    // substitution made with it therefore can't turn out equal to the reference.
    static char other(char c) { return c == 'A' ? 'C' : 'A'; }
    std::string with(std::string s, int offset, char c) const {
        s[(size_t)offset] = c;
        return s;
    }
    void add(const std::string& rg, const std::string& name, int flag, int pos, const std::string& cigar,
             const std::string& seq, int mpos = -1, int isize = 0) {
        std::ostringstream o;
        o << name << '\t' << flag << "\tchr1\t" << pos + 1 << "\t60\t" << cigar << '\t' << (mpos >= 0 ? "=" : "*")
          << '\t' << mpos + 1 << '\t' << isize << '\t' << seq << '\t' << std::string(seq.size(), 'I') << "\tRG:Z:"
          << rg;
        sam += o.str() + "\n";
    }
    // Target t1 [1000, 1100): treated 20 reads, 10 with a 3-base deletion after 1040, 2 with a substitution at
    // 1020; mock 20 unedited. Both: a het SNV at 1060 (every other read) and a hom-alt SNV at 1070. Target t2
    // [2995, 3150): treated pairs, 6 of 12 with a 2-base insertion after 3050 (both mates show it), 2 pairs whose
    // forward read is soft-clipped at 3120 by a long deletion; mock 12 plain pairs.
    void addCases() {
        const char het = other(ref[1060]), hom = other(ref[1070]);
        for (int i = 0; i < 20; ++i) {
            for (const char* rg : {"t", "m"}) {
                // The read covers 990 to 1109, so index k of seq is contig position 990 + k: 80 is
                // 1070, 70 is 1060 and 30 is 1020.
                std::string seq = R(990, 1110);
                seq[80] = hom;
                // Odd reads take the het base, 10 of the 20 in each sample. Both germline bases
                // are set before the deletion is cut out below, because the indexes match contig
                // positions only while seq still has all its 120 bases.
                if (i % 2) seq[70] = het;
                const std::string name = std::string(rg) + "r" + std::to_string(i);
                if (rg[0] == 't' && i < 10) {
                    // 51 bases cover 990 to 1040, the deletion drops 1041 to 1043, and 66 bases
                    // cover 1044 to 1109. Cutting indexes 51 to 53 leaves 117 bases, which is 51 +
                    // 66.
                    add(rg, name, 0, 990, "51M3D66M", seq.substr(0, 51) + seq.substr(54));
                } else if (rg[0] == 't' && i < 12) {
                    add(rg, name, 0, 990, "120M", with(seq, 30, other(ref[1020])));
                } else {
                    add(rg, name, 0, 990, "120M", seq);
                }
            }
        }
        for (int i = 0; i < 12; ++i) {
            for (const char* rg : {"t", "m"}) {
                const std::string name = std::string(rg) + "p" + std::to_string(i);
                const bool ins = rg[0] == 't' && i < 6;
                const bool clip = rg[0] == 't' && (i == 6 || i == 7);
                // Both mates carry GT between 3050 and 3051. The forward read has 71 bases up to
                // 3050 and 49 after the insertion, the reverse read 21 and 119, which gives the
                // CIGARs 71M2I49M and 21M2I119M.
                const std::string f = ins ? R(2980, 3051) + "GT" + R(3051, 3100) : R(2980, 3100);
                const std::string r = ins ? R(3030, 3051) + "GT" + R(3051, 3170) : R(3030, 3170);
                if (clip) {
                    // The aligned part ends at 3119 and the five clipped bases are those at 3230
                    // to 3234, as if the 110 bases between were deleted. The mate is a plain 140M
                    // read, so only the forward read holds evidence of the event.
                    add(rg, name, 99, 2980, "140M5S", R(2980, 3120) + R(3230, 3235), 3030, 190);
                } else {
                    add(rg, name, 99, 2980, ins ? "71M2I49M" : "120M", f, 3030, 190);
                }
                // Flags 99 and 147 mark a proper pair, forward first read and reverse second read.
                // The template runs from 2980 to 3170, hence the lengths 190 and -190; both reads
                // stay inside it, so the evidence lies within the fragment.
                add(rg, name, 147, 3030, ins ? "21M2I119M" : "140M", r, 2980, -190);
            }
        }
    }
    void writeBam() {
        // The header also declares a sample named other, to which the tests add no reads. It must
        // not show up as a column in the VCF, which the check of the FORMAT header line would
        // reveal.
        testsupport::writeFile(dir.file("in.sam"), "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:6000\n@RG\tID:t\tSM:treated\n"
                                                   "@RG\tID:m\tSM:mock\n@RG\tID:o\tSM:other\n" + sam);
        // The reads are added target by target and not by position, so they need sorting before
        // the index can be built. The two commands are joined by &&, so a failure of either one
        // makes the status non-zero.
        ASSERT_EQ(runCommand("samtools sort -o " + dir.file("in.bam") + " " + dir.file("in.sam") +
                             " 2>/dev/null && samtools index " + dir.file("in.bam")), 0);
    }
    // Returns the exit status and replaces log with the stderr of this run, so a test has to look
    // at log before it calls driver again. Standard output is thrown away.
    int driver(const std::string& args) {
        const std::string cmd = driverPath() + " -r " + dir.file("ref.fa") + " -i " + dir.file("in.bam") + " " +
                                args + " 2>" + dir.file("log") + " >/dev/null";
        const int status = runCommand(cmd);
        log = testsupport::readFile(dir.file("log"));
        return status;
    }
    // Options in extra go before --algo and belong to the driver; those in opts go after it and
    // belong to the algorithm. The output prefix must stay last, as it is the positional argument.
    std::string evaluator(const std::string& extra, const std::string& prefix, const std::string& opts = "") {
        return extra + " --algo GeneEditEvaluator --treated_sample treated --target_list " + dir.file("t.bed") + " " +
               opts + " " + dir.file(prefix);
    }
    std::string text(const std::string& cmd) {
        std::string out;
        runCommand(cmd, &out);
        return out;
    }
    // The command-line header line differs between runs whose options or output paths differ, so
    // it is dropped; otherwise no two runs could compare equal. With -f, zcat passes uncompressed
    // files through unchanged.
    std::string vcfBody(const std::string& path) {
        std::string out;
        for (const std::string& l : lines(text("zcat -f " + path)))
            if (l.rfind("##TessarinCommandLine", 0) != 0) out += l + "\n";
        return out;
    }
    // Every output of a run with this prefix, as text (VCF without its command line, BAM records).
    std::map<std::string, std::string> outputs(const std::string& prefix) {
        // Keys have the run's prefix cut off, so b_summary.txt and c0_summary.txt both become
        // _summary.txt and maps of different runs can be compared directly. The prefix must be
        // followed by an underscore to match, which keeps one run's files out of another's map.
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            const std::string n = e.path().filename().string();
            if (n.rfind(prefix + "_", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".txt")
                out[n.substr(prefix.size())] = testsupport::readFile(e.path().string());
        }
        out["vcf"] = vcfBody(dir.file(prefix + ".vcf.gz"));
        // A run without --bam_output gets no bam key at all, so a missing BAM differs from one
        // that has no records.
        if (std::filesystem::exists(dir.file(prefix + ".bam")))
            out["bam"] = text("samtools view " + dir.file(prefix + ".bam"));
        return out;
    }
    testsupport::TempDir dir;
    std::string ref, sam, log;
};

struct VcfRec {
    std::string ref, alt, filter, info;
    std::vector<std::string> samples;
};

// Keyed by the one-based POS, without the contig, which is enough for a fixture of one contig. A
// second record at the same POS would replace the first.
std::map<int, VcfRec> records(const std::string& vcf) {
    std::map<int, VcfRec> out;
    for (const std::string& line : lines(vcf)) {
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> c = split(line, '\t');
        VcfRec r{c[3], c[4], c[6], c[7], {}};
        // Column 8 is FORMAT, so the samples start at column 9, in the order of the header:
        // treated first, then mock.
        for (size_t i = 9; i < c.size(); ++i) r.samples.push_back(c[i]);
        out[std::stoi(c[1])] = r;
    }
    return out;
}

TEST_F(GeneEditFixture, TreatedAgainstMock) {
    addCases();
    writeBam();
    const std::string opts = "--mock_sample mock --bam_output " + dir.file("a.bam");
    ASSERT_EQ(driver(evaluator("", "a", opts)), 0) << log;
    const std::string vcf = vcfBody(dir.file("a.vcf.gz"));
    EXPECT_NE(vcf.find("##INFO=<ID=PV,Number=A,Type=Float,Description=\"Fisher P-value for treat/mock samples\">"),
              std::string::npos);
    EXPECT_NE(vcf.find("##ALT=<ID=NON_REF"), std::string::npos);
    EXPECT_EQ(vcf.find("ID=GQ,"), std::string::npos);
    EXPECT_NE(vcf.find("\tFORMAT\ttreated\tmock\n"), std::string::npos);
    auto recs = records(vcf);
    // The deletion (10 of 20 treated, 0 mock): the mock fraction is 0, so no Fisher test and PV 0.000.
    ASSERT_TRUE(recs.count(1041)) << vcf;
    // A deletion is written with the base before it: 1040 is that base and 1041 to 1043 are
    // deleted. Zero-based 1040 is POS 1041.
    EXPECT_EQ(recs[1041].ref, R(1040, 1044));
    EXPECT_EQ(recs[1041].alt, R(1040, 1041));
    EXPECT_EQ(recs[1041].info, "PV=0.000");
    // The field reads genotype, then REF and ALT counts, then depth. Only this start is compared;
    // what follows the last colon is a lone dot for the mock, which has no supporting read.
    EXPECT_EQ(recs[1041].samples[0].substr(0, 13), "./.:10,10:20:");
    EXPECT_EQ(recs[1041].samples[1], "./.:20,0:20:.");
    ASSERT_TRUE(recs.count(1021));
    // Reads 10 and 11 carry the substitution. The ten reads with the deletion match the reference
    // at 1020, so they are among the 18 that count for REF.
    EXPECT_EQ(recs[1021].samples[0].substr(0, 12), "./.:18,2:20:");
    // Neither germline SNV is an edit.
    EXPECT_FALSE(recs.count(1061)) << vcf;
    EXPECT_FALSE(recs.count(1071)) << vcf;
    // Both mates show the insertion; the leading clip of the long deletion has no candidate to explain it.
    ASSERT_TRUE(recs.count(3051)) << vcf;
    EXPECT_EQ(recs[3051].alt, R(3050, 3051) + "GT");
    // The treated sample has 24 reads in 12 pairs here, and the depth is 12, so the counts are per
    // pair and not per read.
    EXPECT_EQ(recs[3051].samples[0].substr(0, 11), "./.:6,6:12:");
    ASSERT_TRUE(recs.count(3120)) << vcf;
    // The last aligned base of the clipped reads is 3119, so the clip's evidence is put at POS
    // 3120. No allele explains the clipped bases, hence the symbolic ALT.
    EXPECT_EQ(recs[3120].alt, "<NON_REF>");
    if (testsupport::haveTool("bcftools"))
        EXPECT_EQ(runCommand("bcftools view " + dir.file("a.vcf.gz") + " >/dev/null 2>&1"), 0);

    // The summary: one row per target with 29 columns; mates count once.
    const std::vector<std::string> rows = lines(testsupport::readFile(dir.file("a_summary.txt")));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(split(rows[0], '\t').size(), 29u);
    EXPECT_EQ(rows[0].substr(0, 31), "region\ttotal_reads_treatment\tto");
    // Row 0 is the header. Column 1 is the treated total and column 2 the mock total; columns 3 to
    // 9 are treated counts and 10 to 15 their percentages, while 16 to 22 and 23 to 28 hold the
    // same for the mock.
    const std::vector<std::string> t1 = split(rows[1], '\t'), t2 = split(rows[2], '\t');
    ASSERT_EQ(t1.size(), 29u);
    ASSERT_EQ(t2.size(), 29u);
    // t1: treated 20 reads, 2 substitutions, 10 deletions; mock 20, nothing.
    EXPECT_EQ(std::vector<std::string>(t1.begin(), t1.begin() + 16),
              (std::vector<std::string>{"t1", "20", "20", "2", "10", "0", "10", "0", "12", "12", "10.00", "50.00",
                                        "0.00", "50.00", "60.00", "60.00"}));
    EXPECT_EQ(std::vector<std::string>(t1.begin() + 16, t1.end()),
              (std::vector<std::string>{"0", "0", "0", "0", "0", "0", "0", "0.00", "0.00", "0.00", "0.00", "0.00",
                                        "0.00"}));
    // t2: 12 pairs each; 6 insertions, 2 NON_REF.
    EXPECT_EQ(std::vector<std::string>(t2.begin(), t2.begin() + 10),
              (std::vector<std::string>{"t2", "12", "12", "0", "0", "6", "6", "2", "6", "8"}));

    // Per-target files: one row per position of [s, e + 1) in the frequency tables.
    const std::vector<std::string> freq = lines(testsupport::readFile(dir.file("a_t1_mutations_frequency_treatment.txt")));
    // The stretch [1000, 1101) has 101 positions, and the header makes 102 lines.
    ASSERT_EQ(freq.size(), 102u);
    EXPECT_EQ(split(freq[1], '\t').size(), 11u);
    EXPECT_EQ(freq[41], "1040\t0\t0\t0\t0\t0\t0.00\t0.00\t0.00\t0.00\t0.00");
    EXPECT_EQ(freq[42], "1041\t0\t0\t10\t10\t10\t0.00\t0.00\t50.00\t50.00\t50.00");
    const std::vector<std::string> nuc = lines(testsupport::readFile(dir.file("a_t1_nucleotide_frequency_control.txt")));
    ASSERT_EQ(nuc.size(), 102u);
    EXPECT_EQ(nuc[0], "POS\tNucleotide\tA\tG\tC\tT\t-\tA%\tG%\tC%\tT%\t-%");
    EXPECT_EQ(split(nuc[61], '\t')[1], std::string(1, ref[1060]));
    const std::vector<std::string> mut = lines(testsupport::readFile(dir.file("a_t1_mutations.txt")));
    // The header, the substitution at 1020 and the deletion; the two germline SNVs have no row.
    ASSERT_EQ(mut.size(), 3u) << testsupport::readFile(dir.file("a_t1_mutations.txt"));
    const std::vector<std::string> del = split(mut[2], '\t');
    EXPECT_EQ(del[0], "chr1");
    // Here the columns are the first and last deleted base, zero-based and inclusive. The VCF
    // shows 1041 as well, but there it is the one-based position of the base before the deletion,
    // so the equal numbers mean different bases.
    EXPECT_EQ(del[1], "1041");
    EXPECT_EQ(del[2], "1043");
    EXPECT_EQ(del[3], R(1041, 1044));
    EXPECT_EQ(del[4], "-");
    EXPECT_EQ(del[6], ".");
    // The indel size is negative for a deletion. As -3 is the only size seen in t1, its share in
    // the ratio file is 100.00.
    EXPECT_EQ(del[13], "-3");
    EXPECT_EQ(testsupport::readFile(dir.file("a_t1_normalized_indel_size_ratio_treatment.txt")),
              "Indel size\tNormalized ratio%\n-3\t100.00\n");
    EXPECT_TRUE(std::filesystem::exists(dir.file("a_t2_non_ref.txt")));
    EXPECT_NE(testsupport::readFile(dir.file("a_t2_non_ref.txt")).find("\t<NON_REF>\t"), std::string::npos);

    // The evidence BAM: every read of each target once per target, labelled.
    EXPECT_EQ(runCommand("samtools quickcheck " + dir.file("a.bam")), 0);
    EXPECT_NE(text("samtools view -H " + dir.file("a.bam")).find("@PG\tID:tessarin-GeneEditEvaluator"),
              std::string::npos);
    int t1Edit = 0, t1Records = 0, total = 0;
    for (const std::string& l : lines(text("samtools view " + dir.file("a.bam")))) {
        if (l.empty()) continue;
        ++total;
        const size_t z = l.find("\tZH:Z:A");
        ASSERT_NE(z, std::string::npos) << l;
        // The tag's start, a tab and "ZH:Z:", is six characters, so z + 6 is the A that opens the
        // label. The next tab ends it.
        const std::string label = split(l.substr(z + 6), '\t')[0];
        const std::vector<std::string> parts = split(label, '_');
        // The label is split at underscores, as in A1000_1101_t1_T_E, so this parsing works only
        // while the target names have no underscore themselves.
        ASSERT_EQ(parts.size(), 5u) << label;
        EXPECT_TRUE(parts[3] == "T" || parts[3] == "C") << label;
        EXPECT_TRUE(parts[4] == "E" || parts[4] == "U" || parts[4] == "C") << label;
        // Checks both directions: a record labelled E must have a ZE tag, and a record with
        // another label must not.
        EXPECT_EQ(parts[4] == "E", l.find("\tZE:Z:") != std::string::npos) << l;
        if (parts[2] == "t1") {
            ++t1Records;
            // The target's start and its end plus one, the same [s, e + 1) stretch as in the
            // frequency tables: [1000, 1100) gives 1000 and 1101.
            EXPECT_EQ(parts[0] + "_" + parts[1], "A1000_1101");
            if (parts[4] == "E") ++t1Edit;
        }
    }
    // 20 treated and 20 mock reads, each one a record of its own.
    EXPECT_EQ(t1Records, 40);
    // Ten reads with the deletion and two with the substitution. Reads that carry only the
    // germline SNVs aren't labelled as edited.
    EXPECT_EQ(t1Edit, 12);
    // t2 adds 24 pairs of two records each: 12 treated and 12 mock pairs make 48.
    EXPECT_EQ(total, 40 + 48);
}

TEST_F(GeneEditFixture, SameOutputsAcrossThreadsAndPieces) {
    addCases();
    writeBam();
    const std::string opts = "--mock_sample mock";
    ASSERT_EQ(driver(evaluator("-t 1", "b", opts + " --bam_output " + dir.file("b.bam"))), 0) << log;
    const auto base = outputs("b");
    // Without a lower bound the comparisons below would also pass if the runs wrote next to
    // nothing.
    ASSERT_GE(base.size(), 12u);
    int k = 0;
    // Pieces cut within 300 bases of both targets, inside them and far from them.
    for (const char* extra : {"-t 8 --traverse_param 1000000", "-t 3 --traverse_param 1050", "-t 4 --traverse_param 3001",
                              "-t 2 --traverse_param 5003", "-t 5 --traverse_param 400"}) {
        const std::string p = "c" + std::to_string(k++);
        ASSERT_EQ(driver(evaluator(extra, p, opts + " --bam_output " + dir.file(p + ".bam"))), 0) << log;
        const auto got = outputs(p);
        // The loop below goes through the names of the base run only, so an additional file of
        // this run would go unnoticed without the size check.
        ASSERT_EQ(got.size(), base.size()) << extra;
        for (const auto& [name, body] : base) {
            ASSERT_TRUE(got.count(name)) << extra << " " << name;
            EXPECT_EQ(got.at(name), body) << extra << " " << name;
        }
    }
}

TEST_F(GeneEditFixture, OverlappingTargetsAcrossPieces) {
    // Targets that overlap and nest: one target's reads fall among those of a target of another piece, so the
    // evidence records of several pieces interleave.
    addCases();
    writeBam();
    // Replaces the target list that SetUp wrote, at the path that evaluator() passes. The t1 reads
    // span 990 to 1109 and so overlap t1, t1b and t1c at once, which makes one read an evidence
    // record of several targets.
    testsupport::writeFile(dir.file("t.bed"), "chr1\t1000\t1100\tt1\t0\t+\nchr1\t1040\t1210\tt1b\t0\t+\n"
                                              "chr1\t1090\t1105\tt1c\t0\t+\nchr1\t2995\t3150\tt2\t0\t+\n"
                                              "chr1\t3010\t3030\tt2b\t0\t+\n");
    const std::string opts = "--mock_sample mock";
    ASSERT_EQ(driver(evaluator("-t 1", "b", opts + " --bam_output " + dir.file("b.bam"))), 0) << log;
    const auto base = outputs("b");
    ASSERT_GE(base.size(), 24u);
    // Two empty BAM texts would compare equal, so the base run has to have records.
    ASSERT_NE(base.at("bam"), "");
    int k = 0;
    for (const char* extra : {"-t 3 --traverse_param 20", "-t 4 --traverse_param 45", "-t 2 --traverse_param 1060",
                              "-t 5 --traverse_param 3012", "-t 8 --traverse_param 333"}) {
        const std::string p = "o" + std::to_string(k++);
        ASSERT_EQ(driver(evaluator(extra, p, opts + " --bam_output " + dir.file(p + ".bam"))), 0) << log;
        // The maps are compared as a whole inside EXPECT_TRUE, so a failure prints the options and
        // not every output in full.
        EXPECT_TRUE(outputs(p) == base) << extra;
        EXPECT_EQ(runCommand("samtools quickcheck " + dir.file(p + ".bam")), 0) << extra;
        // The index answers a query as the records say.
        EXPECT_EQ(text("samtools view -c " + dir.file(p + ".bam") + " chr1:1100-1101"),
                  text("samtools view -c " + dir.file("b.bam") + " chr1:1100-1101")) << extra;
    }
}

TEST_F(GeneEditFixture, SingleSampleAndDebug) {
    addCases();
    writeBam();
    ASSERT_EQ(driver(evaluator("", "s")), 0) << log;
    const std::string vcf = vcfBody(dir.file("s.vcf.gz"));
    EXPECT_NE(vcf.find("\tFORMAT\ttreated\n"), std::string::npos);
    const std::vector<std::string> rows = lines(testsupport::readFile(dir.file("s_summary.txt")));
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::string> t1 = split(rows[1], '\t');
    EXPECT_EQ(t1[2], "0");
    // Columns 16 to 22 are the mock's counts and 23 to 28 its percentages. With no mock reads
    // there is nothing to divide by, and the percentages must still be printed as 0.00.
    for (size_t c = 16; c < 29; ++c) EXPECT_EQ(t1[c], c < 23 ? "0" : "0.00") << c;
    EXPECT_FALSE(std::filesystem::exists(dir.file("s_t1_mutations_frequency_control.txt")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("s_t1_mutations_frequency_treatment.txt")));
    // Without a mock, both germline SNVs pass.
    auto recs = records(vcf);
    EXPECT_TRUE(recs.count(1061));
    EXPECT_TRUE(recs.count(1071));

    // debug 1: filtered candidates too, and a flag column with the class letter.
    ASSERT_EQ(driver(evaluator("", "d", "--mock_sample mock --debug 1")), 0) << log;
    recs = records(vcfBody(dir.file("d.vcf.gz")));
    EXPECT_TRUE(recs.count(1061));
    EXPECT_TRUE(recs.count(1071));
    const std::vector<std::string> mut = lines(testsupport::readFile(dir.file("d_t1_mutations.txt")));
    // The header and four candidates: 1020, the deletion, 1060 and 1070. Row 3 is thus the SNV at
    // 1060, which a run without debug leaves out when there is a mock.
    ASSERT_EQ(mut.size(), 5u);
    EXPECT_EQ(split(mut[0], '\t').back(), "flag");
    EXPECT_EQ(split(mut[3], '\t').back(), "C");

    // omit_target_specfic_metrics: no per-target file, the same summary.
    ASSERT_EQ(driver(evaluator("", "o", "--omit_target_specfic_metrics")), 0) << log;
    EXPECT_FALSE(std::filesystem::exists(dir.file("o_t1_mutations.txt")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("o_t1_mutations_frequency_treatment.txt")));
    // Both runs have the treated sample alone, so their summaries are comparable; a summary from a
    // run with a mock would differ in the mock columns.
    EXPECT_EQ(testsupport::readFile(dir.file("o_summary.txt")), testsupport::readFile(dir.file("s_summary.txt")));
}

TEST_F(GeneEditFixture, TargetsAtEdges) {
    addCases();
    writeBam();
    // Past the contig's end (cut there, with a warning), on a contig the reference lacks (skipped), unsorted.
    testsupport::writeFile(dir.file("edge.bed"), "chr1\t5950\t6100\ttail\t0\t+\nchrX\t10\t20\tgone\t0\t+\n"
                                                 "chr1\t1000\t1100\tt1\t0\t+\n");
    ASSERT_EQ(driver("--algo GeneEditEvaluator --treated_sample treated --target_list " + dir.file("edge.bed") + " " +
                     dir.file("e")), 0) << log;
    EXPECT_NE(log.find("target tail runs past the end of chr1"), std::string::npos) << log;
    EXPECT_NE(log.find("contig chrX of the target list is not in the reference"), std::string::npos) << log;
    const std::vector<std::string> rows = lines(testsupport::readFile(dir.file("e_summary.txt")));
    // The header, t1 and tail. The rows come in contig order although the list names tail first,
    // and the target on chrX has none.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(split(rows[1], '\t')[0], "t1");
    EXPECT_EQ(split(rows[2], '\t')[0], "tail");
    EXPECT_FALSE(std::filesystem::exists(dir.file("e_gone_mutations.txt")));
    // The evaluated stretch is [5950, 6001): one row per position, the one past the contig's end an N.
    const std::vector<std::string> nuc = lines(testsupport::readFile(dir.file("e_tail_nucleotide_frequency_treatment.txt")));
    // Positions 5950 to 6000 are 51 rows, plus the header. The last row is position 6000, one past
    // the last base at 5999.
    ASSERT_EQ(nuc.size(), 52u);
    EXPECT_EQ(nuc[51], "6000\tN\t0\t0\t0\t0\t0\t0.00\t0.00\t0.00\t0.00\t0.00");
    EXPECT_EQ(lines(testsupport::readFile(dir.file("e_tail_mutations_frequency_treatment.txt"))).size(), 52u);

    // A target that starts before the traversed interval but reaches into it is evaluated once, as in a whole
    // run; one outside every interval is not.
    ASSERT_EQ(driver(evaluator("", "w", "--mock_sample mock")), 0) << log;
    // The one-based interval 1051-1200 starts at zero-based 1050, in the middle of t1, and ends
    // long before t2. The expected summary is therefore the header and the t1 row of the whole
    // run, with the counts of all its reads.
    ASSERT_EQ(driver(evaluator("--interval chr1:1051-1200", "i", "--mock_sample mock")), 0) << log;
    const std::vector<std::string> whole = lines(testsupport::readFile(dir.file("w_summary.txt")));
    EXPECT_EQ(lines(testsupport::readFile(dir.file("i_summary.txt"))),
              (std::vector<std::string>{whole[0], whole[1]}));
    EXPECT_EQ(testsupport::readFile(dir.file("i_t1_mutations.txt")), testsupport::readFile(dir.file("w_t1_mutations.txt")));
}

TEST_F(GeneEditFixture, ClipEvidenceAcrossBatchBounds) {
    // A 5-base deletion after 4695 and a read whose 3-base leading clip, right after the deletion, repeats the
    // bases before it: the clip supports the deletion. With 1000-base steps the loci of the first piece are
    // collected up to 4700, between the deletion's anchor and the clip's; the evidence margin keeps it.
    for (int i = 0; i < 12; ++i) add("t", "d" + std::to_string(i), 0, 4650, "46M5D40M", R(4650, 4696) + R(4701, 4741));
    // The clip holds the bases 4693 to 4695, which is what a read across the deletion would show
    // just before 4701. Such a short overhang is clipped rather than aligned over the gap.
    for (int i = 0; i < 3; ++i) add("t", "c" + std::to_string(i), 0, 4701, "3S40M", R(4693, 4696) + R(4701, 4741));
    for (int i = 0; i < 12; ++i) add("m", "m" + std::to_string(i), 0, 4650, "91M", R(4650, 4741));
    writeBam();
    std::string first;
    for (const char* extra : {"--traverse_param 1000000/1000", "--traverse_param 1000000/100", "--traverse_param 4701/7",
                              "-t 3 --traverse_param 2350/333"}) {
        ASSERT_EQ(driver(std::string(extra) + " --algo GeneEditEvaluator --treated_sample treated --mock_sample mock " +
                         dir.file("k")), 0) << log;
        const std::string vcf = vcfBody(dir.file("k.vcf.gz"));
        auto recs = records(vcf);
        ASSERT_TRUE(recs.count(4696)) << extra << "\n" << vcf;
        // 12 reads with the deletion and 3 with the clip make 15. A count of 12 would mean that
        // the clips were lost at a border, and they would then be expected as a record of their
        // own at POS 4701, which the next check rules out.
        EXPECT_EQ(recs[4696].samples[0].substr(0, 11), "./.:0,15:15") << extra;
        EXPECT_FALSE(recs.count(4701)) << extra;
        // The first setting's VCF becomes the yardstick, so its own comparison is trivially true
        // and only the later settings are really tested by it.
        if (first.empty()) first = vcf;
        EXPECT_EQ(vcf, first) << extra;
    }
}

TEST_F(GeneEditFixture, Errors) {
    addCases();
    writeBam();
    testsupport::writeFile(dir.file("dup.bed"), "chr1\t1000\t1100\tx\t0\t+\nchr1\t2000\t2100\tx\t0\t+\n");
    testsupport::writeFile(dir.file("noname.bed"), "chr1\t1000\t1100\n");
    testsupport::writeFile(dir.file("slash.bed"), "chr1\t1000\t1100\t../x\t0\t+\n");
    const std::string g = " --algo GeneEditEvaluator ";
    // Every case here writes to the prefix o, which lets the loop below find leftovers by the
    // first letter alone.
    const std::string o = " " + dir.file("o");
    struct Case {
        std::string args, message;
        int status;
    };
    const Case cases[] = {
        {g + o, "GeneEditEvaluator: missing treated_sample", 1},
        {g + "--treated_sample treated --mock_sample treated" + o,
         "GeneEditEvaluator: conflict treated_sample and mock_sample", 1},
        {g + "--treated_sample nobody" + o, "GeneEditEvaluator: sample name nobody is not in input", 1},
        {g + "--treated_sample treated --mock_sample nobody" + o, "GeneEditEvaluator: sample name nobody is not in input",
         1},
        {g + "--treated_sample treated --min_map_qual 256" + o, "GeneEditEvaluator: invalid min_map_qual 256", 1},
        {g + "--treated_sample treated --min_map_qual -1" + o, "GeneEditEvaluator: invalid min_map_qual -1", 1},
        {g + "--treated_sample treated --min_base_qual x" + o, "GeneEditEvaluator: invalid min_base_qual x", 1},
        {g + "--treated_sample treated --min_af x" + o, "GeneEditEvaluator: Invalid min_af value x", 1},
        {g + "--treated_sample treated" , "GeneEditEvaluator: missing output file", 1},
        {g + "--treated_sample treated" + o + " extra", "GeneEditEvaluator: extra argument after output", 1},
        {g + "--treated_sample treated --bogus 1" + o, "GeneEditEvaluator: invalid option", 1},
        {g + "--treated_sample treated --target_list " + dir.file("dup.bed") + o,
         "GeneEditEvaluator: multi targets with same name x", 255},
        {g + "--treated_sample treated --target_list " + dir.file("noname.bed") + o,
         "GeneEditEvaluator: empty target name at chr1:1001-1100", 255},
        {g + "--treated_sample treated --target_list " + dir.file("slash.bed") + o,
         "GeneEditEvaluator: invalid target name ../x", 255},
        {g + "--treated_sample treated --target_list " + dir.file("missing.bed") + o,
         "GeneEditEvaluator: failed to open target list file", 255},
        {g + "--treated_sample treated --target_list " + dir.file("t.bed") + " " + dir.file("nodir/o"),
         "nodir/o", 255},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver(c.args), c.status) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        // A failed run must leave no output behind. The check looks at each name that starts with
        // o, so no input file of this test may start with that letter.
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_NE(e.path().filename().string().rfind("o", 0), 0u) << c.args << " left " << e.path();
    }
    // 255 is a valid quality; min_cover and active_thresh change nothing.
    ASSERT_EQ(driver(g + "--treated_sample treated --min_map_qual 255" + o), 0) << log;
    ASSERT_EQ(driver(evaluator("", "p", "--mock_sample mock")), 0) << log;
    ASSERT_EQ(driver(evaluator("", "q", "--mock_sample mock --min_cover 7 --active_thresh 0.9")), 0) << log;
    // The two runs differ in prefix, which outputs() cuts from the names, and in the two options,
    // so equal maps show that these have no effect on any output.
    EXPECT_EQ(outputs("p"), outputs("q"));
}

// The evaluator on simulated treated and mock amplicon samples (scripts/make-edit-data) against the simulation.
class GeneEditDataRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
        const std::string script = std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-edit-data";
        // Depth and seed are fixed, and the numbers in the tests below depend on them, such as the
        // lower bounds on planted edits and logged p-values. Changing either argument means
        // checking those again. The tests write their own results to dir and only read from data.
        data = testsupport::generatedFixture("edit-data", "/usr/bin/python3 " + script + " --depth 60 --seed 3",
                                             {script});
        ASSERT_FALSE(data.empty());
    }
    int driver(const std::string& args) {
        const std::string cmd = driverPath() + " -r " + data + "/ref.fa -i " + data + "/treated.bam -i " + data +
                                "/mock.bam " + args + " 2>" + dir.file("log") + " >/dev/null";
        const int status = runCommand(cmd);
        log = testsupport::readFile(dir.file("log"));
        return status;
    }
    std::string run(const std::string& extra, const std::string& prefix, const std::string& opts = "") {
        return extra + " --algo GeneEditEvaluator --treated_sample treated --mock_sample mock --target_list " + data +
               "/targets.bed --bam_output " + dir.file(prefix + ".bam") + " " + opts + " " + dir.file(prefix);
    }
    std::map<std::string, std::string> outputs(const std::string& prefix) {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            const std::string n = e.path().filename().string();
            if (n.rfind(prefix + "_", 0) == 0 && n.substr(n.size() - 4) == ".txt")
                out[n.substr(prefix.size())] = testsupport::readFile(e.path().string());
        }
        std::string text;
        runCommand("zcat " + dir.file(prefix + ".vcf.gz") + " | grep -v '^##TessarinCommandLine'", &text);
        out["vcf"] = text;
        text.clear();
        runCommand("samtools view " + dir.file(prefix + ".bam"), &text);
        out["bam"] = text;
        return out;
    }
    testsupport::TempDir dir;
    std::string data, log;
};

TEST_F(GeneEditDataRun, SummaryAndEditsEqualSimulation) {
    ASSERT_EQ(driver(run("", "e")), 0) << log;
    // Summary counts: "summary NAME SAMPLE c0..c7" against the treated columns 1, 3-9 and the mock columns 2, 16-22.
    std::map<std::string, std::vector<std::string>> rows;
    const std::vector<std::string> summary = lines(testsupport::readFile(dir.file("e_summary.txt")));
    // Starts at 1 to leave out the header, then files each row under its target name so that the
    // order of the rows doesn't matter.
    for (size_t i = 1; i < summary.size(); ++i) {
        std::vector<std::string> c = split(summary[i], '\t');
        ASSERT_EQ(c.size(), 29u) << summary[i];
        rows[c[0]] = c;
    }
    int checked = 0;
    std::vector<std::vector<std::string>> alleles;
    for (const std::string& l : lines(testsupport::readFile(data + "/expected.tsv"))) {
        std::vector<std::string> c = split(l, '\t');
        // Allele lines are kept for the VCF check further down. Their fields are used as contig,
        // position, REF, ALT, sample and read count, at indexes 1 to 6.
        if (c[0] == "allele") alleles.push_back(c);
        if (c[0] != "summary") continue;
        ASSERT_TRUE(rows.count(c[1])) << c[1];
        const std::vector<std::string>& row = rows[c[1]];
        const bool mock = c[2] == "mock";
        // Gathers eight values in the order of the expected line: the sample's total first, then
        // its seven counts, from column 3 on for the treated and from 16 on for the mock.
        std::vector<std::string> got{row[mock ? 2 : 1]};
        for (int k = 0; k < 7; ++k) got.push_back(row[(size_t)(mock ? 16 : 3) + (size_t)k]);
        EXPECT_EQ(got, std::vector<std::string>(c.begin() + 3, c.end())) << l;
        ++checked;
    }
    // Six targets with two samples each. The count catches an expected file without summary lines,
    // for which the loop would check nothing.
    EXPECT_EQ(checked, 12);
    EXPECT_EQ(rows.size(), 6u);
    // Per-target files with their row and column counts: [s, e + 1) has e - s + 1 positions.
    for (const std::string& l : lines(testsupport::readFile(data + "/targets.bed"))) {
        const std::vector<std::string> t = split(l, '\t');
        const size_t n = (size_t)(std::stoi(t[2]) - std::stoi(t[1]) + 1);
        for (const char* sample : {"treatment", "control"}) {
            const auto freq = lines(testsupport::readFile(dir.file("e_" + t[3] + "_mutations_frequency_" + sample + ".txt")));
            const auto nuc = lines(testsupport::readFile(dir.file("e_" + t[3] + "_nucleotide_frequency_" + sample + ".txt")));
            ASSERT_EQ(freq.size(), n + 1) << t[3];
            ASSERT_EQ(nuc.size(), n + 1) << t[3];
            // Runs from 0 to n inclusive, so the header's column count is checked along with the n
            // data rows.
            for (size_t i = 0; i <= n; ++i) {
                EXPECT_EQ(split(freq[i], '\t').size(), 11u) << t[3] << " " << i;
                EXPECT_EQ(split(nuc[i], '\t').size(), 12u) << t[3] << " " << i;
            }
            EXPECT_EQ(split(freq[1], '\t')[0], t[1]);
        }
        for (const char* f : {"_mutations.txt", "_non_ref.txt"})
            for (const std::string& row : lines(testsupport::readFile(dir.file("e_" + t[3] + f))))
                EXPECT_EQ(split(row, '\t').size(), 14u) << row;
    }
    for (const auto& [name, row] : rows) {
        for (const char* f : {"_mutations_frequency_treatment.txt", "_mutations_frequency_control.txt",
                              "_nucleotide_frequency_treatment.txt", "_nucleotide_frequency_control.txt",
                              "_mutations.txt", "_non_ref.txt", "_normalized_indel_size_ratio_treatment.txt"})
            EXPECT_TRUE(std::filesystem::exists(dir.file("e_" + name + f))) << name << f;
    }

    // Every planted edit is a PASS record; neither germline SNV (present in the mock) is.
    std::string vcf;
    runCommand("zcat " + dir.file("e.vcf.gz"), &vcf);
    std::map<std::string, std::vector<std::string>> byPos;
    for (const std::string& l : lines(vcf)) {
        if (l.empty() || l[0] == '#') continue;
        std::vector<std::string> c = split(l, '\t');
        // The contig is part of the key here, because the simulated targets needn't share one
        // contig.
        byPos[c[0] + ":" + c[1]] = c;
    }
    // Tells whether the VCF holds the simulated allele a. Alleles at one locus share a REF long
    // enough for all of them, while the simulation lists each by itself, so every ALT is first cut
    // back to its own shortest form.
    auto shows = [&](const std::vector<std::string>& a) {
        auto f = byPos.find(a[1] + ":" + a[2]);
        if (f == byPos.end()) return false;
        const std::string& REF = f->second[3];
        for (std::string alt : split(f->second[4], ',')) {
            if (alt == "<NON_REF>") {
                // The symbolic allele can't be trimmed, so only the first base of REF is compared;
                // the rest of REF may be there for another allele of the record.
                if (a[4] == alt && REF.compare(0, 1, a[3]) == 0) return true;
                continue;
            }
            std::string ref = REF;
            // Drops shared bases at the end but leaves at least one on each side. With REF ACT,
            // the ALT GCT becomes A>G, and AGGGCT becomes A>AGGG. ref is copied afresh for each
            // ALT because the loop shortens it.
            while (ref.size() > 1 && alt.size() > 1 && ref.back() == alt.back()) {
                ref.pop_back();
                alt.pop_back();
            }
            if (ref == a[3] && alt == a[4]) return true;
        }
        return false;
    };
    std::map<std::string, int> mockCount;
    for (const auto& a : alleles)
        if (a[5] == "mock") mockCount[a[1] + a[2] + a[3] + a[4]] = std::stoi(a[6]);
    int planted = 0;
    for (const auto& a : alleles) {
        if (a[5] != "treated") continue;
        // An allele that the mock never showed isn't in the map, and operator[] then yields 0.
        // More than 6 mock reads count as germline; a few stray ones don't.
        const bool germline = mockCount[a[1] + a[2] + a[3] + a[4]] > 6;
        // Tests both directions at once: an edit has to be in the VCF and a germline allele must
        // be absent from it.
        EXPECT_EQ(shows(a), !germline) << a[1] << ":" << a[2] << " " << a[3] << ">" << a[4];
        planted += !germline;
    }
    EXPECT_GT(planted, 40);
    if (testsupport::haveTool("bcftools"))
        EXPECT_EQ(runCommand("bcftools view " + dir.file("e.vcf.gz") + " >/dev/null 2>&1"), 0);
    if (testsupport::haveTool("vcf-validator")) {
        std::string complaints;
        EXPECT_EQ(runCommand("vcf-validator " + dir.file("e.vcf.gz") + " 2>&1", &complaints), 0);
        EXPECT_EQ(complaints, "");
    }
    EXPECT_EQ(runCommand("samtools quickcheck " + dir.file("e.bam")), 0);
}

TEST_F(GeneEditDataRun, PValuesEqualScipy) {
    if (runCommand("/usr/bin/python3 -c 'import scipy' 2>/dev/null") != 0) GTEST_SKIP() << "python3-scipy is not installed";
    // The debug level makes the run log its candidates and write the filtered ones to the VCF too,
    // and the two halves of this test need both.
    ASSERT_EQ(driver(run("", "f", "--debug 2")), 0);
    // "%d %s depth %d,%d alt_cnt %d,%d pv %f" lines of the tested candidates, as "a b c d p" tables.
    std::string tables;
    int n = 0;
    for (const std::string& l : lines(log)) {
        const size_t d = l.find(" depth "), a = l.find(" alt_cnt "), p = l.find(" pv ");
        if (d == std::string::npos || a == std::string::npos || p == std::string::npos) continue;
        int d0, d1, a0, a1;
        double pv;
        if (sscanf(l.c_str() + d, " depth %d,%d alt_cnt %d,%d pv %lf", &d0, &d1, &a0, &a1, &pv) != 5) continue;
        // A mock count of 0 is given a p-value without a Fisher test, so there is nothing to
        // compare with the oracle. Candidates with a mock depth under 10 are left out as well.
        if (a1 == 0 || d1 < 10) continue;
        // Turns depths into a two-by-two table with the ALT counts first and the remaining reads
        // second: depth 20,20 with alt_cnt 10,2 gives "10 2 10 18", followed by the logged
        // p-value.
        tables += std::to_string(a0) + " " + std::to_string(a1) + " " + std::to_string(d0 - a0) + " " +
                  std::to_string(d1 - a1) + " " + std::to_string(pv) + "\n";
        ++n;
    }
    EXPECT_GT(n, 20);
    // The VCF (with debug, every candidate) carries each logged p-value printed "%.3f" at its locus.
    std::string vcf;
    runCommand("zcat " + dir.file("f.vcf.gz"), &vcf);
    std::map<std::string, std::string> pvAt;
    for (const std::string& l : lines(vcf)) {
        if (l.empty() || l[0] == '#') continue;
        const std::vector<std::string> c = split(l, '\t');
        // Cuts "PV=" and puts commas around the list, so each value can be searched for as a whole
        // between two commas. Values are appended because the key is the position without the
        // contig, and records of several contigs may share it.
        pvAt[c[1]] += "," + c[7].substr(3) + ",";
    }
    int logged = 0;
    for (const std::string& l : lines(log)) {
        int locus, d0, d1, a0, a1;
        double pv;
        char var[256];
        // The width 255 leaves room for the terminating zero in var. The logged locus is
        // zero-based, so one is added to it for the lookup by POS.
        if (sscanf(l.c_str(), "%d %255s depth %d,%d alt_cnt %d,%d pv %lf", &locus, var, &d0, &d1, &a0, &a1, &pv) != 7)
            continue;
        // Loci outside every active region (filtered candidates away from the targets) have no record.
        auto at = pvAt.find(std::to_string(locus + 1));
        if (at == pvAt.end()) continue;
        // The log's six decimals leave the last of three open only within half a unit of the sixth.
        char lo[32], hi[32];
        // A logged 0.012500 may stand for 0.0124996, printed as 0.012, or for 0.0125004, printed
        // as 0.013, so either text is accepted. For a logged 0 the lower one prints as -0.000 and
        // the match comes from the upper one.
        snprintf(lo, sizeof lo, ",%.3f,", pv - 5e-7);
        snprintf(hi, sizeof hi, ",%.3f,", pv + 5e-7);
        EXPECT_TRUE(at->second.find(lo) != std::string::npos || at->second.find(hi) != std::string::npos) << l;
        ++logged;
    }
    // Lines without a VCF record are skipped above, so this bound makes sure that enough of them
    // were really compared. It counts candidates with no mock reads too, unlike the bound on n.
    EXPECT_GT(logged, 100);
    testsupport::writeFile(dir.file("tables.txt"), tables);
    std::string out;
    EXPECT_EQ(runCommand("/usr/bin/python3 " + std::string(TESSARIN_SOURCE_DIR) +
                         "/tests/algo/genoediting/fisher_oracle.py " + dir.file("tables.txt") + " 2>&1", &out), 0)
        << out;
}

TEST_F(GeneEditDataRun, SameBytesAcrossThreadsAndPieces) {
    ASSERT_EQ(driver(run("-t 1", "g")), 0) << log;
    const auto base = outputs("g");
    int k = 0;
    for (const char* extra : {"-t 8 --traverse_param 1000000", "-t 8 --traverse_param 100000", "-t 8 --traverse_param 5003",
                              "-t 4 --traverse_param 701",
                              // Over 256 pieces: their evidence files are merged in rounds.
                              "-t 4 --traverse_param 20"}) {
        const std::string p = "h" + std::to_string(k++);
        ASSERT_EQ(driver(run(extra, p)), 0) << log;
        // Equal maps mean the same file names as well as the same contents, for the text files,
        // the VCF without its command line, and the BAM records in their order.
        EXPECT_TRUE(outputs(p) == base) << extra;
    }
}

}  // namespace
