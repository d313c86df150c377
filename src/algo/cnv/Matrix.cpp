/*
 * Provides matrix arithmetic that works on any storage through get and set, two dense layouts that
 * differ in their index formula, checked text output, and statistics based on sorting. The
 * arithmetic writes into a result the caller has already sized, while the conversions allocate a
 * new array. Text output runs from openTextOutput through the prints to closeTextOutput, where a
 * failed write is finally noticed and the file removed.
 */
#include "algo/cnv/Matrix.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "base/OutputFiles.h"

namespace cnv {

void assertionFailed(const char* condition) { throw RuntimeError(formatError("Assertion failed: %s\n", condition)); }

// A 2 x 3 matrix times a 3 x 4 one needs a 2 x 4 result. r must be a different matrix from both
// operands, because its cells are written while later sums still read them.
void Matrix::multiply(const Matrix* y, Matrix* r) const {
    if (!(nRows == r->nRows && nCols == y->nRows && y->nCols == r->nCols))
        assertionFailed("nRows == r->nRows && nCols == y->nRows && y->nCols == r->nCols");
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < y->nCols; ++j) {
            double sum = 0.0;
            for (int k = 0; k < nCols; ++k) sum += get(i, k) * y->get(k, j);
            r->set(i, j, sum);
        }
}

static void checkSameShape(const Matrix* x, const Matrix* y, const Matrix* r) {
    if (!(x->nRows == y->nRows && y->nRows == r->nRows && x->nCols == y->nCols && y->nCols == r->nCols))
        assertionFailed("nRows == y->nRows && y->nRows == r->nRows && nCols == y->nCols && y->nCols == r->nCols");
}

void Matrix::add(const Matrix* y, Matrix* r) const {
    checkSameShape(this, y, r);
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) {
            const double a = get(i, j), b = y->get(i, j);
            r->set(i, j, a + b);
        }
}

void Matrix::subtract(const Matrix* y, Matrix* r) const {
    checkSameShape(this, y, r);
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) {
            // Both cells are read before the write to the same position, so r may be an operand;
            // tangentNormalize relies on this when it subtracts P into P.
            const double a = get(i, j), b = y->get(i, j);
            r->set(i, j, a - b);
        }
}

// The column-major array of this matrix, read row by row with the dimensions swapped, is already
// the transpose. Rows (1 2 3) and (4 5 6) give 1 4 2 5 3 6, which reads as (1 4), (2 5), (3 6).
// The new matrix takes the array over, and the caller deletes the matrix.
RowMajorMatrix* Matrix::transpose() const { return new RowMajorMatrix(nCols, nRows, toColumnMajorArray()); }

FILE* openTextOutput(const std::string& path) {
    FILE* f = OutputFiles::openOutput(path, "w");
    if (!f) throw RuntimeError(formatError("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), strerror(errno)));
    return f;
}

void closeTextOutput(FILE* f, const std::string& path, const char* name) {
    // The error flag has to be read before fclose, which ends the stream. It catches an earlier
    // failed print even when the close itself succeeds.
    const bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed) {
        // The error number is saved before removeOutput, whose own calls could change it. EIO is
        // the fallback when errno is 0.
        const int err = errno ? errno : EIO;
        OutputFiles::removeOutput(path);
        throw RuntimeError(formatError("%s: Failed to close file %s: %s\n", name, path.c_str(), strerror(err)));
    }
}

void Matrix::writeText(const std::string& path, const std::string& header,
                       const std::vector<std::string>& rowNames) const {
    FILE* f = openTextOutput(path);
    if (!header.empty()) fprintf(f, "%s\n", header.c_str());
    for (int i = 0; i < nRows; ++i) {
        // A non-empty rowNames is indexed by row, so it needs at least nRows entries; an empty
        // name drops the tab as well.
        if (!rowNames.empty() && !rowNames[(size_t)i].empty()) fprintf(f, "%s\t", rowNames[(size_t)i].c_str());
        for (int j = 0; j < nCols; ++j) fprintf(f, j + 1 < nCols ? "%g\t" : "%g", get(i, j));
        fputc('\n', f);
    }
    closeTextOutput(f, path);
}

// nRows must be the row count the arrays were made with, since each row is a separate allocation.
// Null is accepted.
void freeRowArrays(double** arrays, int nRows) {
    if (!arrays) return;
    for (int i = 0; i < nRows; ++i) delete[] arrays[i];
    delete[] arrays;
}

// Widening before the product avoids int overflow: 50000 x 50000 is 2.5 billion cells, more than a
// 32-bit int holds.
static size_t cells(int nRows, int nCols) { return (size_t)nRows * (size_t)nCols; }

// ---------------------------------------------------------------------------------------------------------------

RowMajorMatrix::RowMajorMatrix(int nRows, int nCols, double* data)
    : Matrix(nRows, nCols), data(data ? data : new double[cells(nRows, nCols)]) {}

RowMajorMatrix::~RowMajorMatrix() { delete[] data; }

double RowMajorMatrix::get(int i, int j) const {
    if (!(i < nRows && j < nCols)) assertionFailed("i< nRows && j < nCols");
    return data[(size_t)i * (size_t)nCols + (size_t)j];
}

void RowMajorMatrix::set(int i, int j, double x) {
    if (!(i < nRows && j < nCols)) assertionFailed("i< nRows && j < nCols");
    data[(size_t)i * (size_t)nCols + (size_t)j] = x;
}

double** RowMajorMatrix::toRowArrays() const {
    double** rows = new double*[(size_t)nRows];
    for (int i = 0; i < nRows; ++i) {
        rows[i] = new double[(size_t)nCols];
        std::copy_n(data + (size_t)i * (size_t)nCols, (size_t)nCols, rows[i]);
    }
    return rows;
}

double* RowMajorMatrix::toRowMajorArray() const {
    double* out = new double[cells(nRows, nCols)];
    std::copy_n(data, cells(nRows, nCols), out);
    return out;
}

double* RowMajorMatrix::toColumnMajorArray() const {
    double* out = new double[cells(nRows, nCols)];
    for (int j = 0; j < nCols; ++j)
        for (int i = 0; i < nRows; ++i) out[(size_t)i + (size_t)j * (size_t)nRows] = get(i, j);
    return out;
}

// The row 1 2 3 has mean 2 and squared deviations summing to 2, so both results are 1. A matrix
// with one column gives NaN, from 0 divided by 0. The caller frees the array with delete[].
double* RowMajorMatrix::rowVariances(bool standardDeviation) const {
    double* out = new double[(size_t)nRows];
    for (int i = 0; i < nRows; ++i) {
        const double* row = data + (size_t)i * (size_t)nCols;
        double sum = 0;
        for (int j = 0; j < nCols; ++j) sum += row[j];
        const double mean = sum / nCols;
        double ss = 0;
        for (int j = 0; j < nCols; ++j) ss += (row[j] - mean) * (row[j] - mean);
        const double sd = std::sqrt(ss / (nCols - 1));
        // The variance is the square of the rounded root, so its last bits can differ from ss /
        // (nCols - 1).
        out[i] = standardDeviation ? sd : sd * sd;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------

ColumnMajorMatrix::ColumnMajorMatrix(int nRows, int nCols, double* data)
    : Matrix(nRows, nCols), data(data ? data : new double[cells(nRows, nCols)]) {}

ColumnMajorMatrix::ColumnMajorMatrix(const Matrix* m)
    : Matrix(m->nRows, m->nCols), data(new double[cells(m->nRows, m->nCols)]) {
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) data[(size_t)i + (size_t)j * (size_t)nRows] = m->get(i, j);
}

ColumnMajorMatrix::~ColumnMajorMatrix() { delete[] data; }

double ColumnMajorMatrix::get(int i, int j) const {
    if (!(i < nRows && j < nCols)) assertionFailed("i< nRows && j < nCols");
    return data[(size_t)i + (size_t)j * (size_t)nRows];
}

void ColumnMajorMatrix::set(int i, int j, double x) {
    if (!(i < nRows && j < nCols)) assertionFailed("i< nRows && j < nCols");
    data[(size_t)i + (size_t)j * (size_t)nRows] = x;
}

double** ColumnMajorMatrix::toRowArrays() const {
    double** rows = new double*[(size_t)nRows];
    for (int i = 0; i < nRows; ++i) {
        rows[i] = new double[(size_t)nCols];
        for (int j = 0; j < nCols; ++j) rows[i][j] = get(i, j);
    }
    return rows;
}

double* ColumnMajorMatrix::toRowMajorArray() const {
    double* out = new double[cells(nRows, nCols)];
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) out[(size_t)i * (size_t)nCols + (size_t)j] = get(i, j);
    return out;
}

double* ColumnMajorMatrix::toColumnMajorArray() const {
    double* out = new double[cells(nRows, nCols)];
    std::copy_n(data, cells(nRows, nCols), out);
    return out;
}

// ---------------------------------------------------------------------------------------------------------------

void writeMatrix(const Matrix* m, const std::string& path) { m->writeText(path, "", {}); }
void writeMatrix(const Matrix* m, const std::string& path, const std::string& header) {
    m->writeText(path, header, {});
}

// A matrix without rows gives NaN for every column.
std::vector<double> columnMeans(const Matrix* m) {
    std::vector<double> means((size_t)m->nCols);
    for (int j = 0; j < m->nCols; ++j) {
        double sum = 0;
        for (int i = 0; i < m->nRows; ++i) sum += m->get(i, j);
        means[(size_t)j] = sum / m->nRows;
    }
    return means;
}

// The values to sort: the caller's array in place, else a copy held in scratch. Refuses n = 0.
static double* workingValues(double* values, int n, bool inPlace, std::vector<double>& scratch) {
    if (!(n > 0)) assertionFailed("n > 0");
    if (inPlace) return values;
    scratch.assign(values, values + n);
    // The returned pointer leads into scratch, so scratch must outlive its use and must not be
    // resized meanwhile.
    return scratch.data();
}

// For 10 20 30 40 and p = 30 the position is 1.5, so the result lies halfway between the first two
// values: 15. Positions below 1 give the smallest value and positions from n upwards the largest:
// p = 10 gives position 0.5 and 10, p = 90 gives 4.5 and 40.
double percentile(double* values, int n, bool inPlace, double p) {
    std::vector<double> copy;
    double* v = workingValues(values, n, inPlace, copy);
    long c;
    double d = 0;
    if (p <= 0) {
        c = 0;
    } else if (p >= 100) {
        c = n;
    } else {
        const double pos = p * (n + 1) / 100;
        c = (long)std::floor(pos);
        d = pos - (double)c;
    }
    std::sort(v, v + n);
    if (c < 1) return v[0];
    if (c < n) return v[c - 1] + (v[c] - v[c - 1]) * d;
    return v[n - 1];
}

double median(double* values, int n, bool inPlace) {
    std::vector<double> copy;
    double* v = workingValues(values, n, inPlace, copy);
    std::sort(v, v + n);
    // An odd count has one middle value; an even count averages the two middle ones, so 1 2 3 10
    // gives 2.5.
    if (n % 2 == 1) return v[(n - 1) / 2];
    return (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

// The copy keeps the caller's order intact. findSuspiciousSamples needs that, because it takes
// medians of successive parts of one array.
double median(const double* values, int n) {
    if (!(n > 0)) assertionFailed("n > 0");
    std::vector<double> copy(values, values + n);
    return median(copy.data(), n, true);
}

double sampleStdDev(const double* values, int n) {
    if (!(n > 0)) assertionFailed("n > 0");
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += values[i];
    const double mean = sum / n;
    double ss = 0;
    for (int i = 0; i < n; ++i) ss += (values[i] - mean) * (values[i] - mean);
    return std::sqrt(ss / (n - 1));
}

}  // namespace cnv
