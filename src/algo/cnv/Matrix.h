// Dense matrices of doubles and the statistics functions of the copy-number code.
//
// cnv::Matrix is the abstract shape (nRows x nCols) with element access and three conversions to plain arrays;
// cnv::RowMajorMatrix and cnv::ColumnMajorMatrix each own one buffer in their own layout, and
// cnv::TargetWeightMatrix (TargetWeightMatrix.h) keeps one array per row. Products, sums and differences work on
// any mix of them through get/set.
//
// Ownership: a matrix owns its buffer and frees it in its destructor; a buffer passed to a constructor is taken
// over (allocated with new[]). The arrays the conversions return belong to the caller (delete[]; the row arrays
// with cnv::freeRowArrays).
// Errors: shape and index violations are internal errors and throw RuntimeError with the assertion text;
// writeText throws RuntimeError on open and close failures. The statistics refuse n = 0 the same way.
// Threading: none; a matrix is used by one thread at a time.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace cnv {

// Throws RuntimeError "Assertion failed: <condition>\n".
[[noreturn]] void assertionFailed(const char* condition);

class Matrix {
public:
    Matrix(int nRows, int nCols) : nRows(nRows), nCols(nCols) {}
    Matrix(const Matrix&) = delete;
    Matrix& operator=(const Matrix&) = delete;
    virtual ~Matrix() = default;

    virtual double get(int i, int j) const = 0;
    virtual void set(int i, int j, double x) = 0;
    // New nRows arrays of nCols doubles, one per row (free with freeRowArrays).
    virtual double** toRowArrays() const = 0;
    // New array of nRows x nCols doubles, row after row.
    virtual double* toRowMajorArray() const = 0;
    // New array of nRows x nCols doubles, column after column.
    virtual double* toColumnMajorArray() const = 0;

    // r := this x y, each sum accumulated over k in ascending order.
    void multiply(const Matrix* y, Matrix* r) const;
    // r := this + y and r := this - y, element by element; r may be y itself.
    void add(const Matrix* y, Matrix* r) const;
    void subtract(const Matrix* y, Matrix* r) const;
    // New nCols x nRows row-major matrix.
    class RowMajorMatrix* transpose() const;

    // Writes the header line (when not empty), then one line per row: the row's name and a tab when the list
    // has a non-empty name for it, then the values with "%g" separated by tabs.
    void writeText(const std::string& path, const std::string& header, const std::vector<std::string>& rowNames) const;

    int nRows;
    int nCols;
};

void freeRowArrays(double** arrays, int nRows);

class RowMajorMatrix : public Matrix {
public:
    // Takes over data (nRows x nCols, row after row); null allocates an uninitialised buffer.
    RowMajorMatrix(int nRows, int nCols, double* data = nullptr);
    ~RowMajorMatrix() override;

    double get(int i, int j) const override;
    void set(int i, int j, double x) override;
    double** toRowArrays() const override;
    double* toRowMajorArray() const override;
    double* toColumnMajorArray() const override;

    // New array of nRows sample standard deviations of the rows, or their squares (the variances).
    double* rowVariances(bool standardDeviation) const;

    double* data;
};

class ColumnMajorMatrix : public Matrix {
public:
    ColumnMajorMatrix(int nRows, int nCols, double* data = nullptr);
    // Same shape as m, every element copied through m's get.
    explicit ColumnMajorMatrix(const Matrix* m);
    ~ColumnMajorMatrix() override;

    double get(int i, int j) const override;
    void set(int i, int j, double x) override;
    double** toRowArrays() const override;
    double* toRowMajorArray() const override;
    double* toColumnMajorArray() const override;

    double* data;
};

// The text files of the copy-number code: opened for writing (staged like every output), closed with the
// check of the write; failures throw RuntimeError "<name>: Failed to open file ..." / "... close file ...".
FILE* openTextOutput(const std::string& path);
void closeTextOutput(FILE* f, const std::string& path, const char* name = "CNV");

void writeMatrix(const Matrix* m, const std::string& path);
void writeMatrix(const Matrix* m, const std::string& path, const std::string& header);

// Mean of every column (sum over the rows through get, divided by nRows).
std::vector<double> columnMeans(const Matrix* m);

// Percentile at position p x (n + 1) / 100 between the sorted values; inPlace sorts the caller's array.
double percentile(double* values, int n, bool inPlace, double p);
double median(double* values, int n, bool inPlace);
// Works on a copy.
double median(const double* values, int n);
// Sum of squared deviations over n - 1, square root (NaN for one value).
double sampleStdDev(const double* values, int n);

}  // namespace cnv
