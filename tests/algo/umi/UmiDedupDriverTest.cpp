// Duplicate marking by UMI through the driver on simulated PCR families (scripts/make-umi-bam): families against
// the truth, one kept pair per family with its tags, removal, thread counts and forced pool splits, UB tags and
// cell-barcode counts, coordinate tolerance, and the errors.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

// Runs the driver binary as a shell command on generated BAM files and checks what it writes
// through samtools. The suite setup makes three inputs with their truth tables once, in a
// temporary directory that the tests share. A test normally calls dedup(), which runs
// LocusCollector to write a score file and then Dedup to read it, and parses the result with
// readBam. The score file and the log have fixed names, so a call with empty collector options
// depends on the call before it.
std::string driver() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }
std::string script() { return std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-umi-bam"; }

// One alignment line cut down to what the tests compare. Tags are keyed by their two letters and
// hold the value as text, numbers included.
struct Record {
    std::string name;
    int flag = 0;
    std::map<std::string, std::string> tags;
};

std::vector<Record> readBam(const std::string& bam) {
    std::string out;
    runCommand("samtools view " + bam, &out);
    std::vector<Record> records;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        Record r;
        r.name = f[0];
        r.flag = std::stoi(f[1]);
        // A SAM line has 11 fixed columns, so tags start at index 11. In "XZ:i:3" the first two
        // characters are the key and the value starts at offset 5, after the type.
        for (size_t i = 11; i < f.size(); ++i) r.tags[f[i].substr(0, 2)] = f[i].substr(5);
        records.push_back(std::move(r));
    }
    return records;
}

std::map<std::string, std::string> readTruth(const std::string& path) {
    std::map<std::string, std::string> mol;
    std::istringstream in(testsupport::readFile(path));
    for (std::string line; std::getline(in, line);) {
        // Maps the first column, the read name, to the second, the molecule. On a line with only
        // two columns b is npos, and substr then stops at the end of the line.
        const size_t a = line.find('\t'), b = line.find('\t', a + 1);
        mol[line.substr(0, a)] = line.substr(a + 1, b - a - 1);
    }
    return mol;
}

class UmiDedupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returning here leaves dir null and ok false, so SetUp skips each test before its body
        // can call file(), which dereferences dir.
        if (!testsupport::haveTool("samtools") || !testsupport::haveTool("python3")) return;
        dir = new testsupport::TempDir;
        ok = runCommand(script() + " " + file("in.bam") + " --ref " + file("ref.fa") +
                        " --molecules 400 --contigs 2 --contig-len 30000 --seed 11 --umi-sub 0.05") == 0 &&
             runCommand(script() + " " + file("cb.bam") + " --ref " + file("cbref.fa") +
                        " --molecules 300 --contigs 1 --contig-len 30000 --seed 12 --cell-barcode 6 --cells 5") == 0 &&
             runCommand(script() + " " + file("u24.bam") + " --ref " + file("u24ref.fa") +
                        " --molecules 400 --contigs 1 --contig-len 30000 --seed 13 --umi-len 24 --umi-min-dist 6"
                        " --umi-sub 0.05") == 0;
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        if (!ok) GTEST_SKIP() << "samtools or python3 missing, or the data could not be made";
    }
    // Valid only once the suite setup has created dir.
    static std::string file(const std::string& n) { return dir->file(n); }
    // LocusCollector then Dedup (driver options, then Dedup's) on input (in.bam by default), under the environment
    // assignments env; the standard error stream of the last step goes to err.
    static int dedup(const std::string& lcOptions, const std::string& driverOptions, const std::string& ddOptions,
                     const std::string& out, std::string* err = nullptr, const std::string& input = "in",
                     const std::string& env = "") {
        // The default input "in" pairs with ref.fa; other names carry their own prefix, so "u24"
        // reads u24.bam against u24ref.fa.
        const std::string base = driver() + " -r " + file(input == "in" ? "ref.fa" : input + "ref.fa") + " -i " +
                                 file(input + ".bam") + " ";
        const std::string log = file("stderr.txt");
        // Without options the score file of the previous call is used again.
        int rc = lcOptions.empty() ? 0
                                   : runCommand(env + base + "-t 3 --algo LocusCollector " + lcOptions + " " +
                                                file("score.txt.gz") + " 2>" + log);
        // Dedup runs only after a successful collector step and overwrites its log, so err holds
        // the messages of the last step that ran.
        if (rc == 0)
            rc = runCommand(env + base + driverOptions + " --algo Dedup --score_info " + file("score.txt.gz") + " " +
                            ddOptions + " " + out + " 2>" + log);
        if (err) *err = testsupport::readFile(log);
        return rc;
    }
    static testsupport::TempDir* dir;
    static bool ok;
};

testsupport::TempDir* UmiDedupTest::dir = nullptr;
bool UmiDedupTest::ok = false;

// For each grouping mode: the families equal the molecules, each family keeps exactly one pair (both reads
// without 0x400) carrying MI, XZ (its size) and the corrected RX, and every record is written once. The
// minimizer mode runs on 24-base UMIs; its index finds only candidates that share a minimizer, which with the
// default 15-mers in windows of 5 leaves a substitution in the middle bases of a 24-base UMI uncorrected, so it
// runs with 8-mers in windows of 3.
TEST_F(UmiDedupTest, FamiliesAreTheMolecules) {
    // minExact is the lowest accepted share of read pairs lying in families that match their
    // molecule exactly; 0 selects the opposite check, for grouping without correction.
    struct Mode {
        const char* options;
        double minExact;
        const char* input;
        const char* env;
    } modes[] = {{"--umi_tag RX", 0.995, "in", ""},
                 {"--umi_tag RX --umi_ecc_mode 1", 0.995, "in", ""},
                 {"--umi_tag RX --umi_ecc_dist 0", 0.0, "in", ""},
                 {"--umi_tag RX --umi_ecc_mode 90", 0.99, "u24", "umi_ecc_mm_klen=8 umi_ecc_mm_w=3 "}};
    for (const Mode& m : modes) {
        const auto truth = readTruth(file(std::string(m.input) + ".truth.tsv"));
        std::map<std::string, std::set<std::string>> molecules;
        // Turns the truth around, from name to molecule into molecule to names, so that whole name
        // sets can be compared with the families.
        for (const auto& [name, mol] : truth) molecules[mol].insert(name);
        const std::string out = file("fam.bam");
        ASSERT_EQ(dedup(m.options, "-t 3", "", out, nullptr, m.input, m.env), 0) << m.options;
        ASSERT_EQ(runCommand("samtools quickcheck " + out), 0);
        const auto records = readBam(out);
        // The truth has one line per pair and the BAM two records, so a lost or doubled record
        // changes the total.
        EXPECT_EQ(records.size(), 2 * truth.size()) << m.options;
        std::map<std::string, std::set<std::string>> families;
        std::map<std::string, int> kept;
        std::map<std::string, std::string> familySize;
        for (const Record& r : records) {
            ASSERT_TRUE(r.tags.count("MI")) << r.name;
            families[r.tags.at("MI")].insert(r.name);
            const std::string mi = r.tags.at("MI");
            // MI starts with the family's barcode, followed by '-' and a suffix; the part before
            // the first '-' must equal the RX that was written.
            EXPECT_EQ(mi.substr(0, mi.find('-')), r.tags.at("RX")) << "RX holds the family's barcode";
            // 0x400 is the duplicate flag. Duplicates count towards the family's names above, but
            // XZ is required only on the kept records below.
            if (r.flag & 0x400) continue;
            ++kept[mi];
            ASSERT_TRUE(r.tags.count("XZ")) << r.name;
            familySize[mi] = r.tags.at("XZ");
        }
        size_t exact = 0;
        for (const auto& [mi, names] : families) {
            EXPECT_EQ(kept[mi], 2) << m.options << ": family " << mi;
            EXPECT_EQ(familySize[mi], std::to_string(names.size())) << "XZ counts the family's pairs";
            // Any member's molecule will do for the comparison, because a mixed family can't equal
            // one molecule's name set. A molecule of 4 pairs split into 3 and 1 adds nothing, and
            // a merged family adds nothing either.
            const std::string& mol = truth.at(*names.begin());
            if (molecules.at(mol) == names) exact += names.size();
        }
        // At 0.995, 1000 pairs allow at most 5 outside exact families. Without correction, a
        // misread UMI forms a family of its own, so there must be more families than molecules.
        if (m.minExact > 0) EXPECT_GE((double)exact / truth.size(), m.minExact) << m.options;
        else EXPECT_GT(families.size(), molecules.size()) << "exact grouping leaves the UMI errors apart";
    }
}

TEST_F(UmiDedupTest, RemovalThreadsAndForcedPoolSplitsAgree) {
    ASSERT_EQ(dedup("--umi_tag RX", "-t 1", "", file("t1.bam")), 0);
    // The environment settings force small pool steps, and the traverse size changes how the
    // genome is cut; neither may change a record.
    ASSERT_EQ(dedup("--umi_tag RX", "-t 8 --traverse_param 7000", "", file("t8.bam"), nullptr, "in",
                    "subgroup_coop_grpsize=2 subgroup_coop_stepsize=1 subgroup_by_seg_stepsize=1 "),
              0);
    std::string a, b;
    runCommand("samtools view " + file("t1.bam"), &a);
    runCommand("samtools view " + file("t8.bam"), &b);
    // The view leaves out the header, so this compares the records alone, with their order, flags
    // and tags.
    EXPECT_EQ(a, b);
    ASSERT_EQ(dedup("--umi_tag RX", "", "--rmdup", file("rm.bam")), 0);
    const auto kept = readBam(file("rm.bam"));
    std::set<std::string> families;
    for (const Record& r : kept) {
        EXPECT_FALSE(r.flag & 0x400);
        families.insert(r.tags.at("MI"));
    }
    EXPECT_EQ(kept.size(), 2 * families.size()) << "one pair per family";
}

// Sharded UMI runs write the records of the whole run, and their partial metrics merge into the whole run's.
TEST_F(UmiDedupTest, ShardedRunsMergeToTheWholeMetrics) {
    // This call also writes the score file for the whole input, which the shard runs below reuse
    // through their empty collector options. It has to come first.
    ASSERT_EQ(dedup("--umi_tag RX", "-t 2", "--metrics " + file("whole.txt"), file("whole.bam")), 0);
    // The shards tile both 30000-base contigs without gap or overlap, and the middle one crosses
    // from chr1 to chr2. They must stay in genome order for the concatenation below to match the
    // whole run.
    const char* shards[] = {"chr1:1-12000", "chr1:12001-30000,chr2:1-9000", "chr2:9001-30000,NO_COOR"};
    std::string parts, bams;
    for (int i = 0; i < 3; ++i) {
        const std::string p = file("part" + std::to_string(i) + ".txt"), b = file("sh" + std::to_string(i) + ".bam");
        ASSERT_EQ(dedup("", "-t 2 --shard " + std::string(shards[i]), "--metrics " + p, b), 0) << shards[i];
        parts += " " + p;
        bams += " " + b;
    }
    ASSERT_EQ(runCommand(driver() + " --algo Dedup --merge " + file("merged.txt") + parts + " 2>/dev/null"), 0);
    const std::string whole = testsupport::readFile(file("whole.txt"));
    const std::string merged = testsupport::readFile(file("merged.txt"));
    ASSERT_NE(whole.find("\nLIBRARY"), std::string::npos) << whole;
    // The first line is left out on both sides; everything after it must agree byte for byte.
    EXPECT_EQ(whole.substr(whole.find('\n')), merged.substr(merged.find('\n')));
    std::string cat, all;
    runCommand("samtools cat" + bams + " | samtools view", &cat);
    runCommand("samtools view " + file("whole.bam"), &all);
    EXPECT_EQ(cat, all);
}

TEST_F(UmiDedupTest, UbTagsAndCellBarcodeCounts) {
    const std::string list = file("superlist.txt"), gz = file("superlist.txt.gz");
    // Every cell of the data but one.
    std::string cbs;
    // cut drops the five characters of "CB:Z:", and sort -u gives each barcode once in a fixed
    // order, so cells[0] is well defined as the cell to leave out.
    runCommand("samtools view " + file("cb.bam") + " | grep -o 'CB:Z:[ACGT]*' | cut -c6- | sort -u", &cbs);
    std::istringstream in(cbs);
    std::vector<std::string> cells;
    for (std::string c; std::getline(in, c);) cells.push_back(c);
    ASSERT_GE(cells.size(), 2u);
    std::string text;
    for (size_t i = 1; i < cells.size(); ++i) text += cells[i] + "\n";
    // The list opens with a '#' line that isn't a barcode, which loading has to get past.
    testsupport::writeFile(list, "#cells\n" + text);
    ASSERT_EQ(runCommand("gzip -c " + list + " > " + gz), 0);
    std::string counts[2];
    // Both rounds write the same counts file, so it is read back before the next round replaces
    // it.
    for (int v = 0; v < 2; ++v) {
        const std::string opts = "--cell_barcode_len 6 --umi_len 8 --cell_barcode_counts " + file("counts.txt") +
                                 " --cell_barcode_superlist " + (v ? gz : list);
        ASSERT_EQ(dedup("--umi_tag RX", "", opts, file("cb.out.bam"), nullptr, "cb"), 0);
        counts[v] = testsupport::readFile(file("counts.txt"));
    }
    EXPECT_EQ(counts[0], counts[1]) << "plain and gzip superlists";
    std::map<std::string, long> recount;
    for (const Record& r : readBam(file("cb.out.bam"))) {
        const std::string& rx = r.tags.at("RX");
        // RX holds 6 cell bases followed by 8 UMI bases, matching the two length options, so UB
        // must be the 8 bases from offset 6.
        EXPECT_EQ(r.tags.at("UB"), rx.substr(6, 8));
        // The expected counts are rebuilt from the output: records that aren't duplicates, per
        // cell, without the cell missing from the list. A kept pair adds 2, one for each read.
        if (!(r.flag & 0x400) && rx.substr(0, 6) != cells[0]) ++recount[rx.substr(0, 6)];
    }
    std::map<std::string, long> written;
    std::istringstream c(counts[0]);
    // Each line is a 6-base barcode, one separator and the number, hence offset 7. Comparing the
    // maps also fails on a line for an unlisted cell or for a cell with a zero count.
    for (std::string line; std::getline(c, line);) written[line.substr(0, 6)] = std::stol(line.substr(7));
    EXPECT_EQ(written, recount);
}

TEST_F(UmiDedupTest, Errors) {
    const std::string bad = file("bad.bam");
    // A first tag value with an invalid strand digit, and a 65-base UMI.
    struct Case {
        std::string rx;
        std::string lcOptions;
        std::string message;
    } cases[] = {
        {"ACGT-3", "--umi_tag RX", "Dedup: Invalid RX tag value ACGT-3"},
        {"-1", "--umi_tag RX", "Dedup: Invalid RX tag value -1"},
        {std::string(65, 'A'), "--umi_tag RX", "Cannot support barcode length more than 64bp"},
    };
    for (const Case& c : cases) {
        const std::string sam = file("bad.sam");
        // Two unpaired reads share one position. The second has a plain tag of the same length as
        // the first, so the first value is what each case tests.
        testsupport::writeFile(sam, "@SQ\tSN:chr1\tLN:30000\n@SQ\tSN:chr2\tLN:30000\n@RG\tID:A\tLB:l\tSM:s\n"
                                    "a\t0\tchr1\t100\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:A\tRX:Z:" + c.rx + "\n"
                                    "b\t0\tchr1\t100\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:A\tRX:Z:" +
                                    std::string(c.rx.size(), 'C') + "\n");
        ASSERT_EQ(runCommand("samtools sort -o " + bad + " " + sam + " && samtools index " + bad), 0);
        const std::string base = driver() + " -r " + file("ref.fa") + " -i " + bad + " ";
        // The collector has to accept the bad tag with status 0; the error is expected from Dedup,
        // which reads the score file.
        ASSERT_EQ(runCommand(base + "--algo LocusCollector " + c.lcOptions + " " + file("bad.score.gz") + " 2>/dev/null"), 0);
        std::string err;
        const int rc = runCommand(base + "--algo Dedup --score_info " + file("bad.score.gz") + " " + file("bad.out.bam") +
                                  " 2>" + file("err.txt"));
        err = testsupport::readFile(file("err.txt"));
        EXPECT_EQ(rc, 1) << c.rx;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(file("bad.out.bam"))) << "no output left";
    }
    std::string err;
    // The option check fails in the collector, so Dedup never starts and err holds the collector's
    // message.
    EXPECT_EQ(dedup("--umi_ecc_dist 1", "", "", file("x.bam"), &err), 1);
    EXPECT_NE(err.find("LocusCollector: any --umi_xxx option needs to be accompanied by --umi_tag"), std::string::npos);
    testsupport::writeFile(file("short.txt"), "ACG\n");
    // This good run leaves a valid score file for the two calls below, so their failures come from
    // the superlist. The listed barcode has 3 bases where 6 are asked for.
    ASSERT_EQ(dedup("--umi_tag RX", "", "", file("x.bam"), &err), 0);
    EXPECT_EQ(dedup("", "", "--cell_barcode_len 6 --umi_len 8 --cell_barcode_superlist " + file("short.txt"),
                    file("x.bam"), &err),
              1);
    EXPECT_NE(err.find("Failed to load barcode superlist file"), std::string::npos) << err;
    // No barcode lengths are given here, yet the missing list file must still be reported.
    EXPECT_EQ(dedup("", "", "--cell_barcode_superlist " + file("missing.txt"), file("x.bam"), &err), 1);
    EXPECT_NE(err.find("Failed to open"), std::string::npos) << err;
}

}  // namespace
