// Dense matrices, statistics, the target weight matrix and the read-count table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "algo/cnv/Matrix.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/Exception.h"
#include "support/TestSupport.h"

using namespace cnv;

using testsupport::TempDir;

namespace {

// Checks the numeric base of the copy-number code on inputs small enough to work out by hand:
// statistics, dense matrices in both storage orders, the target weight matrix and its text table.
// Expected values are exact wherever the arithmetic allows it. The editing test is a chain in
// which each step works on the matrix the previous one left, so a new step in the middle changes
// what later lines should expect.
std::string slurp(const std::string& path) { return testsupport::readFile(path); }
void spit(const std::string& path, const std::string& text) { testsupport::writeFile(path, text); }

// Values are taken in storage order: row by row for a RowMajorMatrix, column by column for a
// ColumnMajorMatrix. The array comes from new[], and the tests hand it to a matrix constructor
// without keeping a pointer.
double* arr(std::initializer_list<double> v) {
    double* a = new double[v.size()];
    std::copy(v.begin(), v.end(), a);
    return a;
}

}  // namespace

TEST(CnvStats, PercentileMedianAndSd) {
    // The wanted values fit a one-based rank of p x (n + 1) / 100 with linear interpolation. For p
    // = 25 and n = 4 the rank is 1.25, which lies a quarter of the way from 1 to 2. Ranks below 1
    // or above n give the smallest or largest value, as do percentiles outside 0 to 100.
    struct Case {
        double p, want;
    } cases[] = {{50, 2.5}, {10, 1}, {90, 4}, {0, 1}, {100, 4}, {25, 1.25}, {-3, 1}, {130, 4}};
    for (const Case& c : cases) {
        double v[] = {4, 2, 1, 3};
        EXPECT_DOUBLE_EQ(percentile(v, 4, false, c.p), c.want) << c.p;
        EXPECT_EQ(v[0], 4);  // copy left the input alone
    }
    double odd[] = {3, 1, 2}, even[] = {4, 1, 3, 2};
    EXPECT_EQ(median(odd, 3, false), 2);
    EXPECT_EQ(odd[0], 3);
    EXPECT_EQ(median(even, 4, true), 2.5);
    EXPECT_EQ(even[0], 1);  // in place sorts
    // The mean is 5 and the squared deviations add up to 32; the divisor is n - 1 = 7. One value
    // leaves a divisor of 0, and the result is NaN, whereas an empty input to median or percentile
    // throws.
    const double sd[] = {2, 4, 4, 4, 5, 5, 7, 9};
    EXPECT_DOUBLE_EQ(sampleStdDev(sd, 8), std::sqrt(32.0 / 7));
    EXPECT_TRUE(std::isnan(sampleStdDev(sd, 1)));
    EXPECT_THROW(median(sd, 0), RuntimeError);
    EXPECT_THROW(percentile(odd, 0, true, 50), RuntimeError);
}

TEST(CnvMatrix, OperationsAcrossLayouts) {
    RowMajorMatrix a(2, 3, arr({1, 2, 3, 4, 5, 6}));
    ColumnMajorMatrix b(3, 2, arr({1, 0, 2, 1, 1, 0}));  // columns (1,0,2) and (1,1,0)
    RowMajorMatrix r(2, 2);
    // r(0,0) = 1x1 + 2x0 + 3x2 = 7, and r(1,0) = 4x1 + 5x0 + 6x2 = 16.
    a.multiply(&b, &r);
    EXPECT_EQ(r.get(0, 0), 7);
    EXPECT_EQ(r.get(0, 1), 3);
    EXPECT_EQ(r.get(1, 0), 16);
    EXPECT_EQ(r.get(1, 1), 9);
    EXPECT_THROW(a.multiply(&a, &r), RuntimeError);
    EXPECT_THROW(a.get(2, 0), RuntimeError);

    // r may be y itself
    ColumnMajorMatrix y(2, 3, arr({1, 1, 1, 1, 1, 1}));
    // y becomes a - y, so its last cell is 6 - 1 = 5; the add below then makes it 6 + 5 = 11.
    a.subtract(&y, &y);
    EXPECT_EQ(y.get(1, 2), 5);
    EXPECT_EQ(y.get(0, 0), 0);
    a.add(&y, &y);
    EXPECT_EQ(y.get(1, 2), 11);
    // Both matrices have six elements, so it is the shape that is compared, not the size.
    EXPECT_THROW(a.add(&b, &y), RuntimeError);

    std::unique_ptr<RowMajorMatrix> t(a.transpose());
    EXPECT_EQ(t->nRows, 3);
    EXPECT_EQ(t->get(2, 1), 6);
    std::unique_ptr<double[]> cm(b.toRowMajorArray());
    // In row order b reads 1, 1, 0, 1, 2, 0.
    EXPECT_EQ(cm[4], 2);  // b(2,0)
    ColumnMajorMatrix c(&a);
    // Copying the buffer as it lies would put 2 here; the conversion has to go cell by cell.
    EXPECT_EQ(c.get(1, 0), 4);
    double** rows = c.toRowArrays();
    EXPECT_EQ(rows[1][2], 6);
    // Needs the row count, since a double** doesn't carry it.
    freeRowArrays(rows, 2);

    std::unique_ptr<double[]> var(a.rowVariances(false)), sd(a.rowVariances(true));
    // Row (1, 2, 3) gives 2 / (3 - 1) = 1, the sample variance; dividing by n would give 2/3.
    EXPECT_DOUBLE_EQ(var[0], 1);
    EXPECT_DOUBLE_EQ(sd[1], 1);
    EXPECT_EQ(columnMeans(&a), (std::vector<double>{2.5, 3.5, 4.5}));
}

TEST(CnvMatrix, WriteText) {
    TempDir dir;
    RowMajorMatrix a(2, 3, arr({1, 2.5, 3, 4, 5, 1e-7}));
    writeMatrix(&a, dir.file("m.txt"));
    EXPECT_EQ(slurp(dir.file("m.txt")), "1\t2.5\t3\n4\t5\t1e-07\n");
    // An empty row name drops its tab as well, so the second line starts with the number.
    a.writeText(dir.file("n.txt"), "head", {"r1", ""});
    EXPECT_EQ(slurp(dir.file("n.txt")), "head\nr1\t1\t2.5\t3\n4\t5\t1e-07\n");
    try {
        writeMatrix(&a, dir.file("no/such/m.txt"));
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("CNV: Failed to open file "), std::string::npos) << e.what();
    }
}

TEST(CnvTargetWeightMatrix, EditingAndMedians) {
    // The matrix stores pointers to these targets, so they must outlive it.
    IntervalList::Target t[3];
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        t[i].contig = "chr1";
        t[i].start = (uint32_t)(100 * i);
        t[i].end = (uint32_t)(100 * i + 50);
        t[i].name = names[i];
    }
    TargetWeightMatrix m(3, 2);
    // A new matrix counts its medians as valid; set() clears the flag, and the getter works them
    // out again.
    EXPECT_TRUE(m.rowMediansValid && m.colMediansValid);
    m.targets = {&t[0], &t[1], &t[2]};
    m.sampleNames = {"S1", "S2"};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) m.set(i, j, i * 10 + j);
    EXPECT_FALSE(m.rowMediansValid);
    EXPECT_EQ(m.getRowMedians(), (std::vector<double>{0.5, 10.5, 20.5}));
    EXPECT_EQ(m.getColMedians(), (std::vector<double>{10, 11}));

    std::unique_ptr<TargetWeightMatrix> c(m.clone());
    EXPECT_TRUE(c->rowMediansValid);
    c->set(0, 0, 100);
    EXPECT_EQ(m.get(0, 0), 0);  // deep copy

    // By-name match in any order; ordered match needs the same order.
    EXPECT_TRUE(m.matchesTargets({&t[2], &t[0], &t[1]}, false));
    EXPECT_FALSE(m.matchesTargets({&t[2], &t[0], &t[1]}, true));
    EXPECT_TRUE(m.matchesTargets({&t[0], &t[1], &t[2]}, true));
    EXPECT_FALSE(m.matchesTargets({&t[0], &t[1]}, false));
    // Same name, but the end is 51 past the start instead of 50: a match by name still compares
    // the coordinates.
    IntervalList::Target moved = t[1];
    moved.end += 1;
    EXPECT_FALSE(m.matchesTargets({&t[0], &moved, &t[2]}, false));

    // alignRows: an absent name gets zeros, rows follow the list.
    IntervalList::Target x = t[0];
    x.name = "x";
    m.alignRows({&t[2], &x, &t[0]});
    ASSERT_EQ(m.nRows, 3);
    EXPECT_EQ(m.get(0, 1), 21);
    EXPECT_EQ(m.get(1, 0), 0);
    EXPECT_EQ(m.get(1, 1), 0);
    EXPECT_EQ(m.get(2, 1), 1);
    EXPECT_EQ(m.targets[1]->name, "x");

    m.removeColumn("nope");
    EXPECT_EQ(m.nCols, 2);
    m.removeColumn("S1");
    EXPECT_EQ(m.nCols, 1);
    EXPECT_STREQ(m.sampleNames[0], "S2");
    EXPECT_EQ(m.get(0, 0), 21);

    // Both indices refer to the matrix before the removal, which leaves the middle row.
    m.removeRows({0, 2});
    ASSERT_EQ(m.nRows, 1);
    EXPECT_EQ(m.targets[0]->name, "x");
    std::unique_ptr<TargetWeightMatrix> other(c->clone());
    // Highest index first: removing row 1 first would turn row 2 into row 1.
    other->removeRow(2);
    other->removeRow(1);
    // Columns are joined by row position: m's row is named x and the other's a, and no error
    // results. S2 is then present twice.
    m.appendColumns(other.get());
    EXPECT_EQ(m.nCols, 3);
    EXPECT_EQ(m.get(0, 1), 100);
    EXPECT_EQ(m.get(0, 2), 1);
    EXPECT_FALSE(m.rowMediansValid);
}

TEST(CnvTargetWeightMatrix, TableRoundTripAndReaderRules) {
    TempDir dir;
    const std::string path = dir.file("cov.tsv");
    spit(path,
         "##fileFormat  = tsv\n#comment\ncontig\tstart\tstop\tname\tS1\tS2\n"
         "chr1\t0100\t0x10\tshort\t5\n"                // 5 fields: skipped
         "chr1\t10\t20\tt1\t1\t2\n"
         "chr2\t30\t40\tt2\t3.5\t4\textra\n");
    // With false the starts are kept as read. The field past the header's six columns is ignored,
    // and the output further down has neither it nor the comment line.
    std::unique_ptr<TargetWeightMatrix> m(TargetWeightMatrix::readTable(path, false));
    ASSERT_EQ(m->nRows, 2);
    ASSERT_EQ(m->nCols, 2);
    EXPECT_EQ(m->targets[1]->name, "t2");
    EXPECT_EQ(m->get(1, 0), 3.5);
    m->writeTable(dir.file("out.tsv"));
    EXPECT_EQ(slurp(dir.file("out.tsv")),
              "##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname\tS1\tS2\n"
              "chr1\t10\t20\tt1\t1\t2\nchr2\t30\t40\tt2\t3.5\t4\n");

    spit(path, "contig\tstart\tstop\tname\tS1\nchr1\t0100\t0x10\tt\t1\n");
    // With true the starts count as one-based and lose one, while the ends stay. Numbers follow C
    // prefixes, so 0x10 is 16.
    m.reset(TargetWeightMatrix::readTable(path, true));
    EXPECT_EQ(m->targets[0]->start, 63u);  // octal 0100 = 64, minus one
    EXPECT_EQ(m->targets[0]->end, 16u);

    // In order: a header without data rows, data ahead of the header, and a header without a
    // sample column.
    struct Bad {
        const char* text;
        const char* error;
    } bad[] = {
        {"#only\ncontig\tstart\tstop\tname\tS1\n", "Incorrect input target weights file."},
        {"chr1\t1\t2\tt\t1\ncontig\tstart\tstop\tname\tS1\n", "Ill-constructed input data file."},
        {"contig\tstart\tstop\tname\n", "Incomplete header in the input file."},
    };
    for (const Bad& b : bad) {
        spit(path, b.text);
        try {
            delete TargetWeightMatrix::readTable(path, false);
            ADD_FAILURE() << b.text;
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), b.error);
        }
    }
    // An unreadable file reads as an empty one.
    EXPECT_THROW(TargetWeightMatrix::readTable(dir.file("missing"), false), RuntimeError);

    // Zero samples: the line keeps its tab after the name.
    IntervalList::Target t;
    t.contig = "chr1";
    t.start = 5;
    t.end = 9;
    t.name = "z";
    TargetWeightMatrix z(1, 0);
    z.targets = {&t};
    z.writeTable(dir.file("z.tsv"));
    // rfind picks out the last line, past the header lines.
    EXPECT_EQ(slurp(dir.file("z.tsv")).substr(slurp(dir.file("z.tsv")).rfind("chr1")), "chr1\t5\t9\tz\t\n");
}
