// LocusCollector and Dedup through the driver on generated duplicate groups: the score file, thread counts and
// piece sizes, sharded runs with the merge of partial metrics, removal, names output, read-name marking, mate
// fixing against samtools fixmate, and the option errors.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

// Runs the built driver binary as a child process and judges it by exit codes, stderr text and the
// files it leaves, read back mostly through samtools. The fixture makes one BAM, its reference and
// a score file once for the suite, and its tests share that directory, so each writes its results
// under names the others do not use. Scoring comes before marking: LocusCollector writes the score
// file that Dedup then reads through --score_info. The RNA test at the end stands apart from the
// fixture, with its own directory and hand-written reads whose duplicates are known in advance.
std::string driver() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }

class DedupDriverTest : public ::testing::Test {
protected:
    // An early return leaves ok false, which makes SetUp skip every test of the fixture. The
    // directory has to exist before the script runs, since file() and run() both go through dir.
    static void SetUpTestSuite() {
        if (!testsupport::haveTool("samtools") || !testsupport::haveTool("python3")) return;
        dir = new testsupport::TempDir;
        const std::string script = std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-dup-bam";
        // Thresholds in later tests (more than 100 flagged records, more than 500 compared reads)
        // depend on these arguments, so a smaller pair count can fail them.
        if (runCommand(script + " " + dir->file("in.bam") + " --ref " + dir->file("ref.fa") + " --pairs 800 --seed 5") != 0)
            return;
        // Only an exit code of 0 from this scoring run sets ok, so the tests may take score.txt.gz
        // as present.
        ok = run("-t 2 --algo LocusCollector " + dir->file("score.txt.gz")) == 0;
    }
    // When the tools are missing dir is still null here, and deleting a null pointer does nothing.
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    // GoogleTest does not run a test body after a skip in SetUp, which is why the bodies use dir
    // without checking it for null.
    void SetUp() override {
        if (!ok) GTEST_SKIP() << "samtools or python3 missing, or the data could not be made";
    }
    // Runs the driver on the data; the standard error stream goes to err when given.
    static int run(const std::string& args, std::string* err = nullptr) {
        // Each call overwrites the same log, so a caller that needs the text must take it through
        // err before the next run.
        const std::string log = dir->file("stderr.txt");
        // Reference and input come first, so args can hold further driver options such as -t or
        // --shard, followed by --algo and its own arguments.
        const int rc = runCommand(driver() + " -r " + dir->file("ref.fa") + " -i " + dir->file("in.bam") + " " + args +
                                  " 2>" + log);
        if (err) *err = testsupport::readFile(log);
        return rc;
    }
    static std::string file(const std::string& name) { return dir->file(name); }
    // The options go in front of the file name; "-f 0x400", for example, keeps only records that
    // carry the duplicate flag.
    static std::string view(const std::string& bam, const std::string& opts = "") {
        std::string out;
        runCommand("samtools view " + opts + " " + bam, &out);
        return out;
    }
    // The extra text goes last because the output BAM is a positional argument. Driver-wide
    // options such as -t must stand before the returned string, as it opens with --algo.
    static std::string dedup(const std::string& extra) {
        return "--algo Dedup --score_info " + file("score.txt.gz") + " " + extra;
    }
    static testsupport::TempDir* dir;
    static bool ok;
};

testsupport::TempDir* DedupDriverTest::dir = nullptr;
bool DedupDriverTest::ok = false;

// samtools view ends each record with a newline, so on its output this is the number of records.
size_t lines(const std::string& s) { return (size_t)std::count(s.begin(), s.end(), '\n'); }

TEST_F(DedupDriverTest, ScoreFileIsAnIndexedVcf) {
    std::string out;
    ASSERT_EQ(runCommand("bcftools view -h " + file("score.txt.gz"), &out), 0);
    EXPECT_NE(out.find("##TessarinCommandLine.LocusCollector=<ID=LocusCollector,Version=\"tessarin-genomics-202308\","
                       "CommandLine="),
              std::string::npos);
    // tabix -l lists the sequence names held in the index, so this step depends on the index as
    // well as on the compressed file.
    ASSERT_EQ(runCommand("tabix -l " + file("score.txt.gz"), &out), 0);
    EXPECT_NE(out.find("chr1"), std::string::npos);
}

TEST_F(DedupDriverTest, SameOutputForThreadsAndPieces) {
    ASSERT_EQ(run("-t 1 " + dedup("--metrics " + file("m1.txt") + " " + file("o1.bam"))), 0);
    // Three threads and another piece size change how the work is cut up; neither the records nor
    // the metrics may depend on that.
    ASSERT_EQ(run("-t 3 --traverse_param 7000 " + dedup("--metrics " + file("m3.txt") + " " + file("o3.bam"))), 0);
    ASSERT_EQ(runCommand("samtools quickcheck " + file("o1.bam") + " && test -f " + file("o1.bam.bai")), 0);
    // Without -h the view holds records only, so header lines, which may differ between two
    // command lines, stay out of the comparison.
    const std::string a = view(file("o1.bam")), b = view(file("o3.bam"));
    EXPECT_EQ(a, b);
    // Plain marking sets flags and drops nothing, hence the same record count as the input.
    EXPECT_EQ(lines(a), lines(view(file("in.bam"))));
    const size_t dups = lines(view(file("o1.bam"), "-f 0x400"));
    // Guards the equality above: two runs that both marked nothing would also agree.
    EXPECT_GT(dups, 100u);
    std::string m1 = testsupport::readFile(file("m1.txt")), m3 = testsupport::readFile(file("m3.txt"));
    // The first line records the command line, which differs in threads and file names, so the
    // comparison starts at the first newline.
    EXPECT_EQ(m1.substr(m1.find('\n')), m3.substr(m3.find('\n')));

    // --rmdup leaves exactly the duplicates out.
    ASSERT_EQ(run("-t 2 " + dedup("--rmdup " + file("r.bam"))), 0);
    EXPECT_EQ(lines(view(file("r.bam"))), lines(a) - dups);
    EXPECT_EQ(lines(view(file("r.bam"), "-f 0x400")), 0u);
}

TEST_F(DedupDriverTest, ShardedRunsAndTheMergeOfPartialMetrics) {
    ASSERT_EQ(run("-t 2 " + dedup("--metrics " + file("whole.txt") + " " + file("whole.bam"))), 0);
    // The ranges adjoin without overlap (150000, then 150001) and run in coordinate order, ending
    // with NO_COOR. A gap, an overlap or another order would make the joined shards differ from
    // the whole run.
    const char* shards[] = {"chr1:1-150000", "chr1:150001-400000,chr2:1-50000", "chr2:50001-200000,chr3,NO_COOR"};
    std::string parts, bams;
    for (int i = 0; i < 3; ++i) {
        const std::string p = file("part" + std::to_string(i) + ".txt"), b = file("sh" + std::to_string(i) + ".bam");
        ASSERT_EQ(run("-t 2 --shard " + std::string(shards[i]) + " " + dedup("--metrics " + p + " " + b)), 0);
        parts += " " + p;
        bams += " " + b;
    }
    // A sharded run writes its metrics in the partial form, which names libraries on #LIBRARY
    // lines; the merge below adds the counts up by those names.
    EXPECT_NE(testsupport::readFile(file("part0.txt")).find("\n#LIBRARY lib1\n"), std::string::npos);
    // The command is built without run() because --merge refuses a reference or BAM input. The
    // first file after --merge is the output, and the rest are the partial files.
    ASSERT_EQ(runCommand(driver() + " --algo Dedup --merge " + file("merged.txt") + parts + " 2>/dev/null"), 0);
    std::string whole = testsupport::readFile(file("whole.txt")), merged = testsupport::readFile(file("merged.txt"));
    EXPECT_EQ(whole.substr(whole.find('\n')), merged.substr(merged.find('\n')));
    std::string cat;
    // samtools cat joins the files in argument order without sorting, so the text matches only if
    // each shard wrote exactly its own records, in order.
    runCommand("samtools cat" + bams + " | samtools view", &cat);
    EXPECT_EQ(cat, view(file("whole.bam")));
}

TEST_F(DedupDriverTest, NamesOutputAndReadNameMarking) {
    ASSERT_EQ(run("-t 2 " + dedup(file("o.bam"))), 0);
    std::set<std::string> dupNames;
    std::istringstream in(view(file("o.bam"), "-f 0x400"));
    // A set is enough, since both reads of a duplicate pair share one name.
    for (std::string line; std::getline(in, line);) dupNames.insert(line.substr(0, line.find('\t')));

    // No output BAM is given here: the list of names is the result of the run.
    ASSERT_EQ(run("-t 3 " + dedup("--output_dup_read_name " + file("names.txt"))), 0);
    std::istringstream names(testsupport::readFile(file("names.txt")));
    std::set<std::string> listed;
    for (std::string line; std::getline(names, line);) listed.insert(line);
    EXPECT_EQ(listed, dupNames);
    // For the .db name the test asks only for a file that is not empty, and does not read its
    // content.
    ASSERT_EQ(run("-t 2 " + dedup("--output_dup_read_name " + file("names.db"))), 0);
    EXPECT_EQ(runCommand("test -s " + file("names.db")), 0);

    // Marking by the listed names (no score file needed) flags the same reads, and unmapped listed reads too.
    testsupport::writeFile(file("list.txt"), testsupport::readFile(file("names.txt")) + "U1\n");
    ASSERT_EQ(run("-t 2 --algo Dedup --dup_read_name " + file("list.txt") + " " + file("n.bam")), 0);
    std::set<std::string> flagged;
    std::istringstream fin(view(file("n.bam"), "-f 0x400"));
    for (std::string line; std::getline(fin, line);) flagged.insert(line.substr(0, line.find('\t')));
    std::set<std::string> expected = dupNames;
    expected.insert("U1");
    EXPECT_EQ(flagged, expected);
}

TEST_F(DedupDriverTest, FixmateAgreesWithSamtools) {
    // Damage the mate fields of the pairs: mate-reverse bits cleared, template lengths zeroed.
    const std::string broken = file("broken.bam");
    // The awk test finds the mate-reverse bit (32) without bit operators: flag 99 % 64 is 35, so
    // 99 becomes 67, while 147 % 64 is 19 and stays. Field 9 is the template length. The header
    // lines pass through unchanged, and the result is indexed again for the driver.
    ASSERT_EQ(runCommand("samtools view -h " + file("in.bam") +
                         " | awk 'BEGIN{OFS=\"\\t\"} /^@/{print; next} {if ($2 % 64 >= 32) $2 -= 32; $9 = 0; print}'"
                         " | samtools view -b -o " + broken + " - && samtools index " + broken),
              0);
    // run() is tied to in.bam, so the damaged file needs a command of its own.
    auto runOn = [&](const std::string& args) {
        return runCommand(driver() + " -r " + file("ref.fa") + " -i " + broken + " -t 2 " + args + " 2>/dev/null");
    };
    // The fixmate function is named in both passes, here while scoring and again in the Dedup run
    // that reads this score file.
    ASSERT_EQ(runOn("--algo LocusCollector --fun fixmate " + file("fix.txt.gz")), 0);
    ASSERT_EQ(runOn("--algo Dedup --fun fixmate --fixisize --score_info " + file("fix.txt.gz") + " --metrics " +
                    file("fm.txt") + " " + file("fixed.bam")),
              0);
    // samtools fixmate needs the reads of a pair next to each other, hence the sort by name first.
    ASSERT_EQ(runCommand("samtools sort -n -o " + file("byname.bam") + " " + broken + " && samtools fixmate " +
                         file("byname.bam") + " " + file("sfixed.bam")),
              0);
    // Reduces a BAM to the mate fields under test, keyed by read, so that coordinate order in one
    // file and name order in the other do not matter.
    auto fields = [&](const std::string& bam) {
        std::map<std::string, std::string> m;
        // 0x904 leaves out unmapped, secondary and supplementary records, so at most one record
        // remains for each read of a pair.
        std::istringstream in(view(bam, "-F 0x904"));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f;
            std::istringstream ls(line);
            for (std::string w; std::getline(ls, w, '\t');) f.push_back(w);
            const int flag = std::stoi(f[1]);
            // Unpaired reads and reads whose mate is unmapped are not compared.
            if (!(flag & 1) || (flag & 8)) continue;
            // 0xC0 tells first from second read, and 0x28 keeps the mate-reverse and mate-unmapped
            // bits. Flag 99 with template length 300 gives the key name/64 and the value "32 300".
            m[f[0] + "/" + std::to_string(flag & 0xC0)] = std::to_string(flag & 0x28) + " " + f[8];
        }
        return m;
    };
    const auto ours = fields(file("fixed.bam")), theirs = fields(file("sfixed.bam"));
    // Without a lower bound, two empty maps would compare equal and the test would prove nothing.
    EXPECT_GT(ours.size(), 500u);
    EXPECT_EQ(ours, theirs);
    const std::string fm = testsupport::readFile(file("fm.txt"));
    EXPECT_NE(fm.find("READ_PAIRS_EXAMINED"), std::string::npos);
}

TEST_F(DedupDriverTest, OptionAndFileErrors) {
    const std::string s = file("score.txt.gz"), o = file("x.bam");
    struct Case {
        std::string args;
        std::string message;
    };
    // Every case goes through run(), which adds -r and -i in front; that is what brings out the
    // message about --merge having input files.
    const std::vector<Case> cases = {
        {"--algo Dedup " + o, "Dedup: missing score_info file"},
        {"--algo Dedup --score_info " + s + " --rna --step_size 5 " + o, "Dedup: invalid pass1 only options: --rna --step_size"},
        {"--algo Dedup --score_info " + s + " --umi_tag RX --consensus " + o, "Dedup: unknown option consensus"},
        {"--algo Dedup --score_info " + s + " --fun bogus " + o, "Dedup: unknown function bogus"},
        {"--algo Dedup --score_info " + s + " " + o + " " + o, "Dedup: extra argument after output"},
        {"--algo Dedup --score_info " + s, "Dedup: missing output file"},
        {"--algo Dedup --merge --score_info " + s + " " + o, "Dedup: --merge must not have input reference or bam files"},
        {"--interval chr1 --algo Dedup --score_info " + s + " " + o, "Dedup: interval not supported."},
        {"--algo LocusCollector --umi_min_reads 2 " + o, "LocusCollector: any --umi_xxx option needs to be accompanied by --umi_tag"},
        {"--algo LocusCollector --fun dedup " + o, "LocusCollector: unknown function dedup"},
        {"--shard chr1:1-1000 --algo LocusCollector --consensus --umi_tag RX " + o,
         "LocusCollector: consensus mode is not supported in sharded mode yet"},
    };
    for (const Case& c : cases) {
        std::string err;
        // The exit code must be exactly 1, so a run ended by a signal does not pass as a reported
        // error.
        EXPECT_EQ(run(c.args, &err), 1) << c.args;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
    }
    std::string err;
    // One file after --merge is the output name alone, which leaves nothing to merge.
    EXPECT_EQ(runCommand(driver() + " --algo Dedup --merge " + file("only.txt") + " 2>" + file("e.txt")), 1);
    EXPECT_NE(testsupport::readFile(file("e.txt")).find("Dedup: no partial files for merge"), std::string::npos);

    // A corrupt score line stops the run with its message; an existing metrics file is left as it was.
    testsupport::writeFile(file("keep.txt"), "old metrics\n");
    // The real header lines are kept and a single record with the text 1;2;3 in its last column
    // follows, so the run fails on the record and not on the header. bgzip and tabix give the file
    // the compressed, indexed form of a real score file.
    ASSERT_EQ(runCommand("(zcat " + s + " | grep '^#'; printf 'chr1\\t5000\\t*\\t*\\t*\\t*\\t*\\t1;2;3\\n') | bgzip > " +
                         file("bad.txt.gz") + " && tabix -p vcf " + file("bad.txt.gz")),
              0);
    EXPECT_NE(run("--algo Dedup --score_info " + file("bad.txt.gz") + " --metrics " + file("keep.txt") + " " + o, &err), 0);
    EXPECT_NE(err.find("Dedup: score info fie is in incorrect format or corrupted"), std::string::npos) << err;
    EXPECT_EQ(testsupport::readFile(file("keep.txt")), "old metrics\n");
    // The directory does not exist, so the output cannot be created; only a nonzero exit is asked
    // for, not a certain message.
    EXPECT_NE(run(dedup("/nonexistent/dir/out.bam"), &err), 0);
}

}  // namespace

namespace {

// RNA mode with pairs whose mates lie 25 kb apart and a read with a 60 kb intron, which raises the read span of
// the score header so that the far mates are fetched from the large-span cache. Three pairs share both 5' ends;
// p3's second read is spliced. In RNA mode p3 is a group of its own (p2, the weaker of p1 and p2, is the
// duplicate); without it p3, the best, wins over both. Every read is written once, far mates included.
TEST(DedupRnaFarMates, SplicedMateSeparatesTheGroupAndEveryReadIsWrittenOnce) {
    SKIP_WITHOUT_TOOL("samtools");
    testsupport::TempDir dir;
    const int length = 400000;
    std::string ref = ">chr1\n";
    for (int i = 0; i < length; ++i) ref += "ACGT"[(i * 7 + i / 3) % 4];
    testsupport::writeFile(dir.file("ref.fa"), ref + "\n");
    std::ostringstream sam;
    sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:" << length << "\n@RG\tID:A\tSM:s\tLB:l1\n";
    // Bases and qualities are always 50 long, so each CIGAR passed in must consume 50 read bases:
    // 10M500N40M does, as the N part takes none.
    auto read = [&sam](const std::string& name, int flag, int pos, const std::string& cigar, int mpos, int tlen,
                       char q) {
        sam << name << '\t' << flag << "\tchr1\t" << pos << "\t60\t" << cigar << "\t=\t" << mpos << '\t' << tlen << '\t'
            << std::string(50, 'A') << '\t' << std::string(50, q) << "\tRG:Z:A\n";
    };
    // second reads end at 205050 (reverse strand: that is their 5' end), first reads start at 180001
    const struct { const char* name; char q; const char* cigar2; int pos2; } pairs[] = {
        {"p1", 'I', "50M", 205001}, {"p2", '5', "50M", 205001}, {"p3", 'K', "10M500N40M", 204501}};
    for (const auto& p : pairs) {
        read(p.name, 99, 180001, "50M", p.pos2, 25050, p.q);
        read(p.name, 147, p.pos2, p.cigar2, 180001, -25050, p.q);
    }
    // This read covers 25 + 60000 + 25 = 60050 reference bases, the max_read_span expected in the
    // score header below.
    read("big", 99, 300001, "25M60000N25M", 360101, 60150, 'I');
    read("big", 147, 360101, "50M", 300001, -60150, 'I');
    // Background pairs start 3700 bases apart, so no two share a position and none is expected
    // among the duplicates. The last one ends at 367599, inside the contig of 400000.
    for (int i = 0; i < 100; ++i) {
        const int s = 1000 + i * 3700;
        read("bg" + std::to_string(i), 99, s, "50M", s + 250, 300, 'I');
        read("bg" + std::to_string(i), 147, s + 250, "50M", s, -300, 'I');
    }
    testsupport::writeFile(dir.file("in.sam"), sam.str());
    ASSERT_EQ(runCommand("samtools sort -o " + dir.file("in.bam") + " " + dir.file("in.sam") + " 2>/dev/null && samtools index " +
                         dir.file("in.bam") + " && samtools faidx " + dir.file("ref.fa")),
              0);
    const std::string base = driver() + " -r " + dir.file("ref.fa") + " -i " + dir.file("in.bam");
    // Maps the LocusCollector options to the reads Dedup must flag. The duplicate bit adds 1024,
    // so 99 becomes 1123 and 147 becomes 1171.
    const std::map<std::string, std::set<std::string>> expected = {
        {"--rna --step_size 1000", {"p2:1123", "p2:1171"}},
        {"", {"p1:1123", "p1:1171", "p2:1123", "p2:1171"}},
    };
    for (const auto& [pass1, dups] : expected) {
        ASSERT_EQ(runCommand(base + " --algo LocusCollector " + pass1 + " " + dir.file("s.txt.gz") + " 2>/dev/null"), 0);
        if (!pass1.empty()) {
            std::string header;
            ASSERT_EQ(runCommand("gzip -dc " + dir.file("s.txt.gz") + " | grep '^##rna_options'", &header), 0);
            // The comma after the number makes the match cover the whole value, so 600501 would
            // not pass.
            EXPECT_NE(header.find("max_read_span=60050,"), std::string::npos) << header;
        }
        // Both traversals read the same score file and must mark the same reads; the second cuts
        // the contig into smaller pieces, which puts far mates in other pieces.
        for (const char* traverse : {"", "-t 2 --traverse_param 10000"}) {
            ASSERT_EQ(runCommand(base + " " + traverse + " --algo Dedup --score_info " + dir.file("s.txt.gz") +
                                 " --metrics " + dir.file("m.txt") + " " + dir.file("out.bam") + " 2>/dev/null"),
                      0);
            std::string out;
            ASSERT_EQ(runCommand("samtools view " + dir.file("out.bam"), &out), 0);
            std::set<std::string> marked;
            std::istringstream in(out);
            std::string line;
            size_t records = 0;
            while (std::getline(in, line)) {
                ++records;
                const std::string name = line.substr(0, line.find('\t'));
                // The flag follows the name and its tab, and atoi stops at the next tab.
                const int flag = atoi(line.c_str() + name.size() + 1);
                if (flag & 0x400) marked.insert(name + ":" + std::to_string(flag));
            }
            EXPECT_EQ(marked, dups) << "LocusCollector " << pass1 << ", Dedup " << traverse;
            // 6 records of p1 to p3, 2 of big and 200 of the background make 208. A far mate
            // written twice or lost changes the sum.
            EXPECT_EQ(records, 208u) << "LocusCollector " << pass1 << ", Dedup " << traverse;
        }
    }
}

}  // namespace
