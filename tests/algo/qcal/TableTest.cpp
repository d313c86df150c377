// Reading the recalibration table (format errors, skipped rows, table counts) and applying a loaded table to
// reads through ReadQualCal (lookup ranges, minimum quality, read groups and platforms, indel qualities).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "algo/qcal/ReadQualCal.h"
#include "base/Exception.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"
#include "support/TestSupport.h"

namespace {

using namespace qcal;

// The rows are tab-separated pairs, one per line, and tableText adds the blank line that closes
// the table. Two limits matter to the tests: mismatches_context_size 2 makes AC a valid context
// and AAC too long, and maximum_cycle_value 500 makes cycle 501 the first one skipped.
const char kArguments[] =
    "binary_tag_name\tnull\ncovariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n"
    "default_platform\tnull\ndeletions_default_quality\t45\nforce_platform\tnull\nindels_context_size\t3\n"
    "insertions_default_quality\t45\nlow_quality_tail\t2\nmaximum_cycle_value\t500\nmismatches_context_size\t2\n"
    "mismatches_default_quality\t-1\nno_standard_covs\tfalse\nquantizing_levels\t16\nrecalibration_report\tnull\n"
    "run_without_dbsnp\tfalse\nsolid_nocall_strategy\tTHROW_EXCEPTION\nsolid_recal_mode\tSET_Q_ZERO\n";

// Counts newlines, so each row handed to tableText must end in one; an unterminated last row would
// be missing from the row count in the header.
size_t lineCount(const std::string& rows) { return (size_t)std::count(rows.begin(), rows.end(), '\n'); }

// A table file text from the rows of its three recalibration tables.
std::string tableText(const std::string& t0, const std::string& t1, const std::string& t2, int tables = 5,
                      const std::string& arguments = kArguments) {
    // The announced number of tables is separate from the five sections written below, so a test
    // can make the two disagree.
    std::string s = "#:TESSARIN_QCAL_TABLE.V1:" + std::to_string(tables) + "\n";
    // The header gives columns and then rows. The 17 is fixed, so replacement arguments must also
    // have 17 rows.
    s += "#:TESSARIN_QCAL_TABLE:2:17;\n#:TESSARIN_QCAL_TABLE:Arguments:Recalibration argument collection values "
         "used in this run\nArgument\tValue\n" + arguments + "\n";
    s += "#:TESSARIN_QCAL_TABLE:3:94\n#:TESSARIN_QCAL_TABLE:Quantized:Quality quantization map\n"
         "QualityScore\tCount\tQuantizedScore\n";
    // An identity map for scores 0 to 93, which gives the 94 rows its header announces.
    for (int q = 0; q < 94; ++q) s += std::to_string(q) + "\t0\t" + std::to_string(q) + "\n";
    s += "\n";
    // The row count is taken from the text itself, so empty rows give a valid table of 0 rows,
    // closed by its blank line.
    s += "#:TESSARIN_QCAL_TABLE:6:" + std::to_string(lineCount(t0)) + "\n#:TESSARIN_QCAL_TABLE:RecalTable0:\n"
         "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n" + t0 + "\n";
    s += "#:TESSARIN_QCAL_TABLE:6:" + std::to_string(lineCount(t1)) + "\n#:TESSARIN_QCAL_TABLE:RecalTable1:\n"
         "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n" + t1 + "\n";
    s += "#:TESSARIN_QCAL_TABLE:8:" + std::to_string(lineCount(t2)) + "\n#:TESSARIN_QCAL_TABLE:RecalTable2:\n"
         "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\t"
         "Errors\n" + t2 + "\n";
    return s;
}

// 1000 errors in 100000 is Q20 and 10 in 100000 is Q40. There is no D row, which the last test
// relies on to see deletion qualities left alone.
const char kT0[] = "rg1\tM\t20.0000\t30.0000\t100000\t1000.00\nrg1\tI\t40.0000\t40.0000\t100000\t10.00\n";
// Quality 30 is the only mismatch quality, so the lookup range of rg1 becomes [30, 30].
const char kT1[] = "rg1\t30\tM\t20.00\t100000\t1000.00\nrg1\t45\tI\t40.00\t100000\t10.00\n";
// Both rows have a 10% error rate, Q10, well below the Q20 of quality 30 as a whole, so that a
// covariate's effect shows clearly.
const char kT2[] = "rg1\t30\tAC\tContext\tM\t10.00\t10000\t1000.00\nrg1\t30\t5\tCycle\tM\t10.00\t1000\t100.00\n";

class Table : public ::testing::Test {
protected:
    // Loads text as a table; returns the exception text ("" on success) and keeps the standard error text.
    std::string load(const std::string& text, bool loadOnly = false) {
        const std::string path = dir.file("t.table");
        testsupport::writeFile(path, text);
        // A new object for each load keeps maps and cycle bounds of an earlier table out of the
        // next result.
        table = std::make_unique<ReadQualCal>(path, loadOnly);
        testing::internal::CaptureStderr();
        std::string error = testsupport::errorOf([&] { table->init(false); });
        err = testing::internal::GetCapturedStderr();
        return error;
    }
    testsupport::TempDir dir;
    std::unique_ptr<ReadQualCal> table;
    std::string err;
};

// A failed load reports in two places: the exception carries one general text with the path, and
// standard error carries the reason. Both are checked.
TEST_F(Table, FormatErrors) {
    const std::string failed = "Error: QualCal failed to load table file " + dir.file("t.table");
    // Offsets are looked up in this text and applied to fresh copies, which works because
    // tableText gives the same text for the same rows.
    std::string good = tableText(kT0, kT1, kT2);
    // Each case breaks one thing. Dropping the last character removes the blank line that closes
    // the last table. Announcing 3 rows for the 2 of RecalTable0 makes the reader take the closing
    // blank line as a row, hence the empty line quoted in the message. The 25 characters replaced
    // there stop before the newline, which must stay.
    struct Case {
        std::string text, message;
    } cases[] = {
        {good.substr(0, good.size() - 1), "Error: failed to read table file"},
        {tableText(kT0, kT1, kT2).replace(good.find("Arguments:"), 9, "Quantized"),
         "Error: expecting 0-th table Arguments but got Quantized"},
        {tableText(kT0, kT1, kT2).replace(good.find("#:TESSARIN_QCAL_TABLE:6:2\n"), 25, "#:TESSARIN_QCAL_TABLE:6:3"),
         "Error: there should be 6 tokens in this line: \n"},
        {tableText(kT0, kT1, "rg1\t30\tAAC\tContext\tM\t10.00\t10\t1.00\n"),
         "Error: length of context AAC does not meet the requirement in this line: "},
        {tableText(kT0, kT1, "rg1\t30\tAN\tContext\tM\t10.00\t10\t1.00\n"), "Error: invalid context AN"},
        {tableText(kT0, kT1, "rg1\t30\tAC\tColour\tM\t10.00\t10\t1.00\n"), "Error: unknown covariate Colour"},
        {tableText(kT0, "rg9\t30\tM\t20.00\t10\t1.00\n", ""), "Error: read group rg9 has no RecalTable0 row"},
        {tableText(kT0, kT1, kT2, 6), "Error: the table file announces 6 tables"},
        {tableText("rg1\tX\t1\t1\t1\t1\n", "", ""), "Error: invalid operation X"},
        {tableText(kT0, kT1, kT2).replace(good.find(":3:94"), 5, ":3:50"), "fewer than 94"},
        {tableText(kT0, kT1, kT2).replace(good.find(":6:2\n#:TESSARIN_QCAL_TABLE:RecalTable1"), 4, ":6:-1"),
         "Error: negative row count"},
        {tableText(kT0, kT1, kT2).replace(good.find(":2:17;"), 6, ":3:17;"),
         "Error: there should be 2 columns but got 3 in this table: Arguments"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load(c.text), failed) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.message << "\n" << err;
    }
    std::string bad = tableText(kT0, kT1, kT2);
    bad.replace(bad.find("no_standard_covs\tfalse"), 22, "no_standard_covs\tyes");
    EXPECT_EQ(load(bad), failed);
    // An overlong line ends the load with its own exception text instead of the general one.
    EXPECT_EQ(load(std::string(5000, 'x') + "\n"), "Error: Recal table line is too long\n");
    // The unbroken text must load, or the failures above would prove nothing.
    EXPECT_EQ(load(good), "");
}

TEST_F(Table, SkippedRowsAndTableCounts) {
    // Insertion scores are stored 33 higher (45 is at slot 78), so 61 would land on 94, the same
    // value that is refused for the mismatch row.
    std::string text = tableText(kT0, std::string(kT1) + "rg1\t94\tM\t1.00\t1\t0.00\nrg1\t61\tI\t1.00\t1\t0.00\n",
                                 std::string(kT2) + "rg1\t35\t501\tCycle\tM\t10.00\t10\t1.00\n");
    text.replace(text.find("93\t0\t93\n"), 8, "93\t0\t93\n120\t0\t5\n");
    // The extra quantization row has to be announced too, or the reader would meet it where the
    // closing blank line belongs.
    text.replace(text.find(":3:94"), 5, ":3:95");
    // The load succeeds although standard error has a line starting with "Error:": a quantization
    // level that is too high is reported but does not end the load.
    EXPECT_EQ(load(text, true), "");
    EXPECT_NE(err.find("Warning: skip this large score 94 in this line: "), std::string::npos) << err;
    EXPECT_NE(err.find("Warning: skip this large score 61 in this line: "), std::string::npos);
    EXPECT_NE(err.find("Warning: skip this large cycle 501 in this line: "), std::string::npos);
    EXPECT_NE(err.find("Error: the quantization level 120 exceeds the maximum 95 in this line: "), std::string::npos);
    // the skipped cycle row still widened the quality range; the cycle bounds come from the kept rows
    EXPECT_EQ(table->qualityRange.at("rg1")[MISMATCH], (std::pair<uint8_t, uint8_t>{30, 35}));
    // Cycle 5 is the only kept cycle row, so both bounds are 5; counting the skipped row would
    // have made the maximum 501.
    EXPECT_EQ(table->minCycle, 5);
    EXPECT_EQ(table->maxCycle, 5);
    EXPECT_EQ(table->qualityUnits.at("rg1").at(INSERTION).count(78), 1u);

    // Announces three tables and cuts the text just before the RecalTable1 header, leaving
    // Arguments, Quantized and RecalTable0.
    std::string three = tableText(kT0, kT1, kT2, 3);
    EXPECT_EQ(load(three.substr(0, three.find("#:TESSARIN_QCAL_TABLE:6:2\n#:TESSARIN_QCAL_TABLE:RecalTable1")), true),
              "");
    EXPECT_EQ(table->rgTotals.size(), 1u);
    EXPECT_EQ(load("#:TESSARIN_QCAL_TABLE.V1:0\n"), "");
}

TEST_F(Table, LookupAndRecalibration) {
    // rg2 has only a mismatch total: one entry, no indel arrays
    ASSERT_EQ(load(tableText(std::string(kT0) + "rg2\tM\t20.0000\t35.0000\t100000\t1000.00\n", kT1, kT2)), "");
    // The prior has to be set between construction and init, so the object made by load cannot be
    // used; only the file it wrote is.
    table = std::make_unique<ReadQualCal>(dir.file("t.table"), false);
    table->args.prior = 20;
    table->init(true);
    const int32_t r1 = table->getReadGroupIndex("rg1", "Illumina HiSeq");
    const int32_t r2 = table->getReadGroupIndex("rg2", "SOLiD 5500");
    // A group that is not in the table gets -1 even when its platform is a known one.
    EXPECT_EQ(table->getReadGroupIndex("rg3", "ILLUMINA"), -1);
    ASSERT_GE(r1, 0);
    ASSERT_GE(r2, 0);
    table->delayed_init(nullptr);
    // The first bound is above the last, so the range is empty and no quality of rg2 can fall
    // inside it.
    EXPECT_EQ(table->lookupRange[3 * (size_t)r2 + MISMATCH], (std::pair<uint8_t, uint8_t>{255, 0}));
    EXPECT_EQ(table->lookup[3 * (size_t)r2 + INSERTION], nullptr);
    ASSERT_NE(table->lookup[3 * (size_t)r1 + INSERTION], nullptr);

    std::string text = "@SQ\tSN:chr1\tLN:1000\n";
    bam_header_t* h = bam_header_from_text(text.c_str(), text.size());
    const std::string bases = "ACGTACGTACGTACGTACGT";
    std::vector<uint8_t> q(20, 30);
    q[1] = 5;   // below min_qual: unchanged
    q[2] = 10;  // outside [30, 30]: the read-group value
    bam1_t* b = bam_init();
    // A BAM CIGAR word holds the length above the low 4 bits and the operation in them; operation
    // 0 is M, so this is 20M.
    uint32_t cigar = 20u << 4;
    bam_build(b, "r", 1, 0, 0, 100, 120, 60, 1, &cigar, -1, -1, 0, 20, bases.c_str(), q.data(), 0, nullptr);
    BAMRead read(b, h, 0);
    bam_destroy(b);
    std::vector<uint8_t> quals = q;
    // The N filler shows which strings were written: bi must change and bd must not.
    std::string bi(20, 'N'), bd(20, 'N');
    EXPECT_TRUE(table->recalibrateRead(read, quals.data(), bi.data(), bd.data(), {0, r1}));
    EXPECT_EQ(quals[1], 5);
    // Entry 0 of a group's mismatch lookup is the read-group value, used for qualities outside the
    // range.
    const uint8_t rgValue = table->lookup[3 * (size_t)r1][0];
    EXPECT_EQ(quals[2], rgValue);
    // read-group value from prior 20 (not the table's 35 or 30): 1000 errors in 100000 is Q20
    EXPECT_EQ(rgValue, 20);
    // base 5 (context AC, 10% errors) gets the context value, below the quality value of base 7 (context GT)
    EXPECT_LT(quals[5], quals[7] - 5);
    // indel: the lookup value of slot 78 is a Phred+33 character
    EXPECT_EQ(bi[0], (char)(40 + 33));
    EXPECT_EQ(bd, std::string(20, 'N'));  // the table has no deletion rows: unchanged
    // a read group whose platform is not known stays as it is
    std::vector<uint8_t> untouched = q;
    // With index -1 the call returns false and leaves the qualities alone; the indel buffers may
    // be null here.
    EXPECT_FALSE(table->recalibrateRead(read, untouched.data(), nullptr, nullptr, {0, -1}));
    EXPECT_EQ(untouched, q);
    bam_header_destroy(h);
}

}  // namespace
