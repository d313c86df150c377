// Realigner run through the driver on simulated misaligned reads (scripts/make-realign-data): the reads moved to
// their true alignments (scripts/check-realign), every record written once and sorted for any thread count,
// consensus search, piece size and shard cut, mate fields that samtools fixmate leaves alone, NM as samtools
// calmd computes it, IONTORRENT input left as it is, interval_list, and the option errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

std::string driverPath() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }
std::string script(const std::string& name) { return std::string(TESSARIN_SOURCE_DIR) + "/scripts/" + name; }

// Each test gets a new fixture object with its own temporary directory and data. SetUp simulates
// the reads, runOk or driver runs the realigner on them, and check compares a result with the
// simulated truth.
class RealignerRun : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so no data is made and the test body does not run; a
        // machine without the tools reports a skip, not a failure.
        for (const char* tool : {"samtools", "bgzip", "tabix"})
            if (!testsupport::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        prefix = dir.file("d");
        const std::string cmd = "/usr/bin/python3 " + script("make-realign-data") + " " + prefix +
                                " --contigs chr1:60000,chr2:30000 --depth 30 --seed 4 >/dev/null 2>&1";
        ASSERT_EQ(runCommand(cmd), 0) << cmd;
        ref = prefix + ".fa";
        in = prefix + ".bam";
    }
    // Returns the exit status for the caller to judge, since OptionErrors expects failures. The
    // log file is overwritten by each run, so log holds the messages of the last run alone.
    int driver(const std::string& args) {
        const std::string cmd = driverPath() + " " + args + " 2>" + dir.file("log") + " >/dev/null";
        const int status = runCommand(cmd);
        log = testsupport::readFile(dir.file("log"));
        return status;
    }
    // ASSERT_EQ in a helper leaves the helper, not the test: after a failed run the caller still
    // goes on to its next checks.
    void runOk(const std::string& args) { ASSERT_EQ(driver(args), 0) << args << "\n" << log; }
    // In a pipeline the shell reports the status of the last command, so an error in an earlier
    // stage shows in the returned text, not in the status.
    std::string sh(const std::string& cmd) {
        std::string out;
        EXPECT_EQ(runCommand(cmd, &out), 0) << cmd;
        return out;
    }
    void check(const std::string& out, const std::string& extra = "") {
        std::string text;
        const int status =
            runCommand("/usr/bin/python3 " + script("check-realign") + " --prefix " + prefix + " --out " + out + " " +
                           extra,
                       &text);
        EXPECT_EQ(status, 0) << text;
    }
    std::string records(const std::string& bam) { return sh("samtools view " + bam); }
    // Records with their aux fields in a fixed order.
    std::string normalised(const std::string& bam) {
        // The first 11 SAM columns are fixed and stay in place; the tags follow from the 12th on
        // and are sorted as text, so that files differing just in tag order compare equal.
        return sh("samtools view " + bam +
                  " | /usr/bin/python3 -c 'import sys\nfor l in sys.stdin:\n f=l.rstrip(\"\\n\").split(\"\\t\")\n"
                  " print(\"\\t\".join(f[:11]+sorted(f[11:])))'");
    }

    testsupport::TempDir dir;
    std::string prefix, ref, in, log;
};

TEST_F(RealignerRun, MisalignedReadsMovedAndEveryRecordWrittenOnce) {
    const std::string out = dir.file("out.bam");
    runOk("-t 1 -r " + ref + " -i " + in + " --algo Realigner " + out);
    EXPECT_EQ(runCommand("samtools quickcheck " + out), 0);
    check(out);
    const std::string known = dir.file("known.bam");
    runOk("-t 4 -r " + ref + " -i " + in + " --algo Realigner -k " + prefix + ".known.vcf.gz " + known);
    check(known, "--known");

    // Same records for any thread count and either consensus search; piece sizes and shards keep every record.
    const std::string expected = records(out);
    // expected comes from the one-thread run without -k or --chunk_size. samtools view leaves out
    // the header, so the comparison covers the records and their order.
    for (const std::string& args : {std::string("-t 8 -r ") + ref + " -i " + in + " --algo Realigner --chunk_size 1",
                                    std::string("-t 3 -r ") + ref + " -i " + in + " --algo Realigner --chunk_size 1000000"}) {
        const std::string again = dir.file("again.bam");
        runOk(args + " " + again);
        EXPECT_EQ(records(again), expected) << args;
    }
    for (const std::string& tp : {"37001", "10000/700"}) {
        const std::string again = dir.file("again.bam");
        runOk("-t 4 --traverse_param " + std::string(tp) + " -r " + ref + " -i " + in + " --algo Realigner " + again);
        // samtools index refuses a file that is not sorted by coordinate, so its status is the
        // test of sort order here.
        EXPECT_EQ(runCommand("samtools index " + again), 0) << tp;
        check(again);
    }
    std::string parts;
    // The shards are 1-based, inclusive and adjoining: chr1 is cut after 21000, chr2 after 5000,
    // and the second run spans both contigs. NO_COOR takes the reads without a position. The list
    // is in genome order because samtools cat joins files without sorting them.
    const std::vector<std::string> shards = {"--shard chr1:1-21000", "--shard chr1:21001-60000 --shard chr2:1-5000",
                                             "--shard chr2:5001-30000 --shard NO_COOR"};
    for (size_t i = 0; i < shards.size(); ++i) {
        const std::string part = dir.file("part" + std::to_string(i) + ".bam");
        runOk("-t 2 " + shards[i] + " -r " + ref + " -i " + in + " --algo Realigner " + part);
        parts += " " + part;
    }
    const std::string cat = dir.file("cat.bam");
    sh("samtools cat -o " + cat + parts);
    EXPECT_EQ(runCommand("samtools index " + cat), 0);
    check(cat);

    // Mate fields as samtools fixmate computes them; NM as samtools calmd does.
    sh("samtools sort -n -o " + dir.file("ns.bam") + " " + out + " && samtools fixmate " + dir.file("ns.bam") + " " +
       dir.file("fm.bam"));
    // fixmate needs mates next to each other, hence the sort by name. Columns 1 to 9 include flag,
    // position, CIGAR, mate position and template length; equality means fixmate found nothing to
    // change there.
    EXPECT_EQ(sh("samtools view " + dir.file("ns.bam") + " | cut -f 1-9"),
              sh("samtools view " + dir.file("fm.bam") + " | cut -f 1-9"));
    check(out, "--calmd " + ref);
}

TEST_F(RealignerRun, NoMateFixingIonTorrentAndIntervals) {
    const std::string out = dir.file("out.bam");
    runOk("-r " + ref + " -i " + in + " --algo Realigner --max_isize_for_matefix 0 " + out);
    EXPECT_EQ(runCommand("samtools index " + out), 0);
    check(out);

    // Every read group on IONTORRENT: nothing is realigned.
    const std::string ion = dir.file("ion.bam");
    sh("samtools view -H " + in + " | sed 's/PL:ILLUMINA/PL:IONTORRENT/' > " + dir.file("h.sam") +
       " && samtools reheader " + dir.file("h.sam") + " " + in + " > " + ion + " && samtools index " + ion);
    runOk("-r " + ref + " -i " + ion + " --algo Realigner " + out);
    EXPECT_EQ(normalised(out), normalised(ion));

    // interval_list: reads outside it keep their alignments.
    testsupport::writeFile(dir.file("t.bed"), "chr1\t20000\t40000\n");
    runOk("-r " + ref + " -i " + in + " --algo Realigner --interval_list " + dir.file("t.bed") + " " + out);
    // The BED interval is 0-based and half-open, positions 20001 to 40000 in SAM terms; the filter
    // allows about 1000 bases more on either side for reads near an edge. OC marks a record whose
    // CIGAR was changed.
    const std::string moved = sh("samtools view " + out + " | grep OC:Z | awk '$3 != \"chr1\" || $4 < 19000 || $4 > 41000' | wc -l");
    EXPECT_EQ(moved, "0\n");
    // Keeps the check above from passing on a run that realigned nothing.
    EXPECT_NE(sh("samtools view " + out + " | grep -c OC:Z"), "0\n");
}

TEST_F(RealignerRun, OptionErrors) {
    const std::string out = dir.file("bad.bam");
    const std::string algo = " --algo Realigner ";
    // Known sites of another assembly: chr1 of another length.
    testsupport::writeFile(dir.file("other.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=5000>\n"
                                                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t2\t.\tA\tC\t.\t.\t.\n");
    // bgzip replaces other.vcf with other.vcf.gz, which tabix then indexes. The site at position 2
    // fits either chr1; the contig length, 5000 against 60000, is what differs.
    sh("bgzip -f " + dir.file("other.vcf") + " && tabix -p vcf " + dir.file("other.vcf.gz"));
    struct Case {
        std::string args, message;
    };
    const std::vector<Case> cases = {
        {"-i " + in + algo + out, "Realigner: Missing reference"},
        {"-r " + ref + algo + out, "Realigner: Missing bam input"},
        {"-r " + ref + " -i " + in + algo + out + " extra.bam", "Realigner: extra argument after output"},
        {"-r " + ref + " -i " + in + algo, "Realigner: missing output file"},
        {"-r " + ref + " -i " + in + algo + "--chunk_size 1x " + out, "Realigner: invalid chunk_size 1x"},
        {"-r " + ref + " -i " + in + algo + "--max_isize_for_matefix -1 " + out,
         "Realigner: invalid max_isize_for_matefix -1"},
        {"-r " + ref + " -i " + in + algo + "--bogus 1 " + out, "Realigner: unknown option"},
        {"-r " + ref + " -i " + in + algo + "-k " + dir.file("other.vcf.gz") + " " + out,
         "Realigner: Contigs in vcf " + dir.file("other.vcf.gz") + " are not compatible with reference"},
        {"-r " + ref + " -i " + in + " --interval chr1:1-1000" + algo + out, "Realigner: interval is not supported"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver(c.args), 1) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        // The cases share one output path, so a case that left a file behind would make the later
        // ones fail here as well.
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
    }
}

}  // namespace
