// QualCal and the QualCalFilter run end to end through the driver binary on scripts/make-recal-bam data: the
// table's independence of threads, chunk size and shards (partial files merged), the planted rates, the
// construction messages, partial-file and table failures, plot mode, and quality rewriting with -q, keep_oq and
// use_oq checked with samtools.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using testsupport::readFile;
using testsupport::runCommand;

std::string driverPath() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }

// One simulated data set, made once per build tree and shared by every test process (ctest runs each test in a
// process of its own): made in a scratch folder and renamed into place, so that concurrent tests never see half
// of it.
struct Data {
    std::string prefix, ref, bam, vcf;
    bool ok = false;
};
Data* data = nullptr;

class QualCalRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::haveTool("samtools") || !testsupport::haveTool("bgzip") || !testsupport::haveTool("tabix"))
            return;
        data = new Data;
        const std::string dir = std::string(TESSARIN_BINARY_DIR) + "/tests/qcal-data-3";
        data->prefix = dir + "/sim";
        data->ref = data->prefix + ".fa";
        data->bam = data->prefix + ".bam";
        data->vcf = data->prefix + ".vcf.gz";
        if (std::ifstream(data->prefix + ".done").good()) {
            data->ok = true;
            return;
        }
        std::string tmpl = dir + ".XXXXXX";
        if (!mkdtemp(tmpl.data())) return;
        const std::string cmd = std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-recal-bam " + tmpl +
                                "/sim --pairs 1500 --contig-length 60000 --snps 60 --seed 5 >/dev/null 2>&1 && touch " +
                                tmpl + "/sim.done";
        if (runCommand(cmd) == 0 && rename(tmpl.c_str(), dir.c_str()) != 0) runCommand("rm -rf " + tmpl);
        data->ok = std::ifstream(data->prefix + ".done").good();
    }
    static void TearDownTestSuite() {
        delete data;
        data = nullptr;
    }
    void SetUp() override {
        if (!data) GTEST_SKIP() << "samtools, bgzip or tabix is not installed";
        ASSERT_TRUE(data->ok) << "make-recal-bam failed";
    }

    int driver(const std::string& args) {
        const std::string cmd = driverPath() + " " + args + " 2>" + dir.file("log") + " >/dev/null";
        int status = runCommand(cmd);
        log = readFile(dir.file("log"));
        return status;
    }
    void runOk(const std::string& args) { ASSERT_EQ(driver(args), 0) << args << "\n" << log; }
    std::string inputs() const { return "-r " + data->ref + " -i " + data->bam; }
    // A table (with a cycle limit that keeps the count arrays small for these 100-base reads).
    std::string calibrate(const std::string& out, const std::string& driverOptions = "-t 2",
                          const std::string& algoOptions = "", const std::string& input = "") {
        const std::string in = input.empty() ? inputs() : "-r " + data->ref + " -i " + input;
        runOk(in + " " + driverOptions + " --algo QualCal --cycle_val_max 150 " + algoOptions + " -k " + data->vcf +
              " " + out);
        return readFile(out);
    }

    testsupport::TempDir dir;
    std::string log;
};

std::vector<std::vector<std::string>> tableRows(const std::string& table, const std::string& name) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(table);
    std::string line;
    bool inside = false;
    int skip = 0;
    while (std::getline(in, line)) {
        if (line == "#:TESSARIN_QCAL_TABLE:" + name + ":") {
            inside = true;
            skip = 1;
            continue;
        }
        if (!inside) continue;
        if (skip-- > 0) continue;
        if (line.empty()) break;
        std::vector<std::string> f;
        std::istringstream s(line);
        for (std::string x; std::getline(s, x, '\t');) f.push_back(x);
        rows.push_back(f);
    }
    return rows;
}

TEST_F(QualCalRun, TableDoesNotDependOnThreadsChunksOrShards) {
    const std::string whole = calibrate(dir.file("t4.table"), "-t 4");
    ASSERT_FALSE(whole.empty());
    EXPECT_TRUE(calibrate(dir.file("t1.table"), "-t 1") == whole);
    EXPECT_TRUE(calibrate(dir.file("c7.table"), "-t 3", "--chunk_size 7") == whole);

    // three shards, one cutting chr1 in the middle of reads, merged from their partial count files
    const std::vector<std::string> shards = {"chr1:1-31234", "chr1:31235-60000", "chr2:1-30000"};
    std::string parts;
    for (size_t i = 0; i < shards.size(); ++i) {
        const std::string part = dir.file("part" + std::to_string(i));
        runOk(inputs() + " -t 2 --shard " + shards[i] + " --algo QualCal --cycle_val_max 150 -k " + data->vcf + " " +
              part);
        parts += " " + part;
    }
    runOk("--algo QualCal --merge " + dir.file("merged.table") + parts);
    EXPECT_TRUE(readFile(dir.file("merged.table")) == whole) << "the merged table differs";

    // a cut partial file is refused by name, and no table is written
    const std::string cut = dir.file("cut");
    testsupport::writeFile(cut, readFile(dir.file("part1")).substr(0, 5000));
    EXPECT_EQ(driver("--algo QualCal --merge " + dir.file("bad.table") + " " + dir.file("part0") + " " + cut), 1);
    EXPECT_NE(log.find("partial file " + cut), std::string::npos) << log;
    EXPECT_FALSE(std::ifstream(dir.file("bad.table")).good());
    // so is a file of another kind (a text table), even as the first file
    EXPECT_EQ(driver("--algo QualCal --merge " + dir.file("bad.table") + " " + dir.file("t1.table")), 1);
    EXPECT_NE(log.find("partial file"), std::string::npos) << log;
    // and one written with another cycle limit
    runOk(inputs() + " --shard chr2:1-30000 --algo QualCal --cycle_val_max 120 " + dir.file("cyc"));
    EXPECT_EQ(driver("--algo QualCal --merge " + dir.file("bad.table") + " " + dir.file("part0") + " " +
                     dir.file("cyc")),
              1);
    EXPECT_NE(log.find("maximum_cycle_value"), std::string::npos) << log;
}

TEST_F(QualCalRun, TableLayoutAndReadGroups) {
    const std::string table = calibrate(dir.file("t.table"));
    EXPECT_EQ(table.rfind("#:TESSARIN_QCAL_TABLE.V1:5\n#:TESSARIN_QCAL_TABLE:2:17;\n#:", 0), 0u);
    EXPECT_EQ(table.substr(table.size() - 2), "\n\n");
    EXPECT_NE(log.find("QualCal: No platform information for read group rgC, ignored"), std::string::npos);
    std::map<std::string, int> perGroup;
    for (const auto& row : tableRows(table, "RecalTable0")) ++perGroup[row[0]];
    // rgA and rgB share a PU: one slot written under both names; rgC has no platform; rgD (PACBIO) and rgE count
    EXPECT_EQ(perGroup.count("rgC"), 0u);
    EXPECT_EQ(perGroup["rgA"], 3);
    EXPECT_EQ(perGroup["rgB"], 3);
    EXPECT_EQ(perGroup["rgD"], 3);
    EXPECT_EQ(perGroup["rgE"], 3);
    // indel qualities: reads with BI/BD count under 24/25, reads without under 45
    bool sawDefault = false;
    for (const auto& row : tableRows(table, "RecalTable1"))
        if (row[2] == "I" && row[1] == "45") sawDefault = true;
    EXPECT_TRUE(sawDefault);
    // the head-1 row counts include the alias rows
    std::istringstream in(table);
    std::string line, prev;
    while (std::getline(in, line)) {
        if (line == "#:TESSARIN_QCAL_TABLE:RecalTable1:") break;
        prev = line;
    }
    EXPECT_EQ(prev, "#:TESSARIN_QCAL_TABLE:6:" + std::to_string(tableRows(table, "RecalTable1").size()));
}

TEST_F(QualCalRun, KnownSitesKeepSnpsOutOfTheErrors) {
    const std::string with = calibrate(dir.file("k.table"));
    runOk(inputs() + " -t 2 --algo QualCal --cycle_val_max 150 " + dir.file("nok.table"));
    EXPECT_NE(log.find("Missing VCF file of known polymorphic sites"), std::string::npos);
    auto errorsAt25 = [](const std::string& t) {
        double sum = 0;
        for (const auto& row : tableRows(t, "RecalTable1"))
            if (row[2] == "M" && row[1] == "25") sum += atof(row[5].c_str());
        return sum;
    };
    EXPECT_GT(errorsAt25(readFile(dir.file("nok.table"))), errorsAt25(with) + 5);
}

// Every row's observations, and the empirical quality of the rows with enough of them, against counts taken straight
// from the BAM and the reference by a python oracle (scripts/check-recal-table).
TEST_F(QualCalRun, TableMatchesAnIndependentCount) {
    if (!testsupport::haveTool("python3")) GTEST_SKIP() << "python3 is not installed";
    const std::string table = dir.file("t.table");
    calibrate(table);
    std::string out;
    EXPECT_EQ(runCommand(std::string(TESSARIN_SOURCE_DIR) + "/scripts/check-recal-table --min-obs 5000 " +
                             data->prefix + " " + table + " 2>&1",
                         &out),
              0)
        << out;
}

TEST_F(QualCalRun, RecalibratedQualitiesAndOriginalQualitiesRoundTrip) {
    const std::string table = dir.file("t.table");
    calibrate(table);
    const std::string out = dir.file("out.bam");
    runOk(inputs() + " -t 2 -q " + table + " --algo ReadWriter " + out);
    ASSERT_EQ(runCommand("samtools quickcheck " + out), 0);
    std::string text;
    ASSERT_EQ(runCommand("samtools view " + out, &text), 0);
    // every recalibrated read has BI and BD; reads of the group without platform are left as they were
    std::string before;
    ASSERT_EQ(runCommand("samtools view " + data->bam + " | grep 'RG:Z:rgC' | cut -f 1,2,11", &before), 0);
    std::string afterC;
    ASSERT_EQ(runCommand("samtools view " + out + " | grep 'RG:Z:rgC' | cut -f 1,2,11", &afterC), 0);
    EXPECT_FALSE(before.empty());
    EXPECT_TRUE(before == afterC) << "reads of a group without platform were changed";
    std::string untagged;
    EXPECT_EQ(runCommand("samtools view " + out + " | grep -v 'RG:Z:rgC' | grep -vc 'BI:Z:.*BD:Z:'", &untagged), 1)
        << untagged << " recalibrated reads lack BI or BD";

    // a second pass on the recalibrated reads: the mismatch qualities they now report are their empirical ones
    const std::string after = calibrate(dir.file("after.table"), "-t 2", "", out);
    int rows = 0;
    for (const auto& row : tableRows(after, "RecalTable1")) {
        if (row[2] != "M" || atol(row[4].c_str()) < 10000) continue;
        ++rows;
        EXPECT_LE(std::fabs(atof(row[3].c_str()) - atof(row[1].c_str())), 1.0) << row[0] << " Q" << row[1];
    }
    EXPECT_GE(rows, 8);

    // keep_oq, then use_oq: the input qualities come back byte for byte
    const std::string kept = dir.file("kept.bam"), back = dir.file("back.bam");
    runOk(inputs() + " --read_filter QualCalFilter,table=" + table + ",keep_oq=true --algo ReadWriter " + kept);
    runOk("-r " + data->ref + " -i " + kept + " --read_filter QualCalFilter,use_oq=true --algo ReadWriter " + back);
    std::string a, b;
    ASSERT_EQ(runCommand("samtools view " + data->bam + " | cut -f 1,2,11", &a), 0);
    ASSERT_EQ(runCommand("samtools view " + back + " | cut -f 1,2,11", &b), 0);
    EXPECT_TRUE(a == b) << "qualities differ after keep_oq and use_oq";
    std::string count;
    EXPECT_EQ(runCommand("samtools view " + back + " | grep -c 'OQ:Z:'", &count), 1) << "OQ left: " << count;
}

TEST_F(QualCalRun, FilterOptionErrors) {
    const std::string table = dir.file("t.table");
    calibrate(table);
    struct Case {
        std::string filter, message;
    } cases[] = {
        {"QualCalFilter,table=" + table + ",use_oq=true", "QualCalFilter: table and use_oq cannot be used together"},
        {"QualCalFilter,use_oq=false", "QualCalFilter: missing param table"},
        {"QualCalFilter,table=" + table + ",levels=10/-5", "QualCalFilter: Negative level -5"},
        {"QualCalFilter,table=" + table + ",levels=10/94", "QualCalFilter: Invalid level 94"},
        {"QualCalFilter,remove_oq=true", "QualCalFilter: remove_oq should be used with use_oq=true"},
        {"QualCalFilter,table=" + table + ",prior=2x", "QualCalFilter: Unknown prior val 2x"},
        {"QualCalFilter,table=" + table + ",min_qual=99999999999", "QualCalFilter: Unknown min_qual val"},
        {"QualCalFilter,table=" + table + ",colour=red", "QualCalFilter: Unknown param colour"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver(inputs() + " --read_filter " + c.filter + " --algo ReadWriter " + dir.file("o.bam")), 1)
            << c.filter;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.filter << "\n" << log;
    }
    EXPECT_EQ(driver(inputs() + " -q " + table + " -q " + table + " --algo ReadWriter " + dir.file("o.bam")), 1);
    EXPECT_NE(log.find("Error: read group rgA is in more than one QualCal tables"), std::string::npos) << log;
    EXPECT_NE(log.find("Conflicting QualCal tables"), std::string::npos) << log;
}

TEST_F(QualCalRun, IndelQualityLengthMismatchEndsTheRun) {
    const std::string table = dir.file("t.table");
    calibrate(table);
    // one read whose BI is one character short
    const std::string sam = dir.file("bad.sam"), bad = dir.file("bad.bam");
    ASSERT_EQ(runCommand("(samtools view -H " + data->bam + "; samtools view " + data->bam +
                         " | grep 'BI:Z' | head -1 | sed 's/BI:Z:9/BI:Z:/') > " + sam + " && samtools view -b -o " +
                         bad + " " + sam + " && samtools index " + bad),
              0);
    EXPECT_NE(driver("-r " + data->ref + " -i " + bad + " -q " + table + " --algo ReadWriter " + dir.file("o.bam")),
              0);
    EXPECT_NE(log.find("has BI length not consistent with seq length"), std::string::npos) << log;
    EXPECT_NE(driver("-r " + data->ref + " -i " + bad + " --algo QualCal " + dir.file("x.table")), 0);
    EXPECT_NE(log.find("has BI length not consistent with seq length"), std::string::npos) << log;
}

TEST_F(QualCalRun, ConstructionMessages) {
    const std::string out = dir.file("o.table");
    struct Case {
        std::string args, message;
    } cases[] = {
        {inputs() + " --algo QualCal", "QualCal: missing output file"},
        {inputs() + " --algo QualCal a b", "QualCal: extra argument after output"},
        {inputs() + " --algo QualCal --bogus " + out, "QualCal: unknown option"},
        {"--algo QualCal --merge --plot " + out, "QualCal: --merge and --plot options are mutally exclusive"},
        {"--algo QualCal --merge " + out, "QualCal: no partial files for merge"},
        {"--algo QualCal --plot " + out, "QualCal: no input for plot"},
        {"--algo QualCal " + out, "QualCal: --merge or --plot option is expected, or missing input reference and bam files"},
        {inputs() + " --algo QualCal --merge " + out + " x", "QualCal: --merge must not have input reference or bam files"},
        {inputs() + " --algo QualCal --plot --after x " + out, "QualCal: --plot must not have input reference or bam files"},
        {"-i " + data->bam + " --algo QualCal " + out, "QualCal: Missing reference"},
        {"-r " + data->ref + " --algo QualCal " + out, "QualCal: Missing bam input"},
        {inputs() + " --algo QualCal --cycle_val_max x " + out, "cycle_val_max"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver(c.args), 1) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
    }
}

TEST_F(QualCalRun, PlotWritesLabelledRowsAndKeepsOutputOnFailure) {
    const std::string table = dir.file("t.table"), plot = dir.file("plot.csv");
    calibrate(table);
    runOk("--algo QualCal --plot --after " + table + " " + plot);
    const std::string csv = readFile(plot);
    EXPECT_EQ(csv.substr(0, csv.find('\n')),
              "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
              "AverageReportedQuality,Accuracy,Recalibration");
    EXPECT_EQ(csv.find(",Before\n"), std::string::npos);
    EXPECT_NE(csv.find(",QualityScore,Base Insertion,"), std::string::npos);
    EXPECT_NE(csv.find("rgA,25,QualityScore,Base Substitution,"), std::string::npos);
    runOk("--algo QualCal --plot --before " + table + " --after " + table + " " + plot);
    const std::string both = readFile(plot);
    EXPECT_LT(both.rfind(",Before\n"), both.find(",After\n"));

    // a table that cannot be loaded leaves the existing plot as it was
    testsupport::writeFile(dir.file("cut.table"), readFile(table).substr(0, 2000));
    EXPECT_NE(driver("--algo QualCal --plot --before " + table + " --after " + dir.file("cut.table") + " " + plot), 0);
    EXPECT_NE(log.find("Error: QualCal failed to load table file"), std::string::npos) << log;
    EXPECT_EQ(readFile(plot), both);
}

}  // namespace
