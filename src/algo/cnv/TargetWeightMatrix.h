// cnv::TargetWeightMatrix: coverage of many samples over a list of capture targets, one row per target and one
// column per sample, with cached row and column medians, and the read-count table text format.
//
// The rows are owned by the matrix (one array of nCols values each). The target records and the sample-name
// texts are borrowed: a matrix built by readTable keeps the ones it made in a store that it shares with its
// clones, so they live as long as any matrix that points at them. Every operation that changes values or rows
// clears the flag of each median list that may have changed; only calcMedians (and the accessors through it)
// and the zero constructor set them.
// Errors: the table writer throws RuntimeError on open and close failures, the reader its three format errors.
// Threading: none; the CNV algo's merger thread and close step use it one at a time.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/Matrix.h"
#include "readdata/genome/IntervalList.h"

// The copy-number debug level (the CNV algo's debug option): non-zero adds diagnostic lines and files.
extern int cnvDebugLevel;

namespace cnv {

class PanelOfNormals;

// A table line without its leading and trailing white space, cut at every tab (empty fields kept).
void splitTableLine(const std::string& line, std::vector<std::string>& fields);

class TargetWeightMatrix : public Matrix {
public:
    using Target = IntervalList::Target;

    // Every value 0; medians 0 and valid.
    TargetWeightMatrix(int nRows, int nCols);
    // Takes over the row arrays (new[] arrays of nCols values); medians stale.
    TargetWeightMatrix(int nRows, int nCols, std::vector<double*> rows);
    // Copies the rows and computes every median; no targets or sample names.
    explicit TargetWeightMatrix(const RowMajorMatrix& m);
    ~TargetWeightMatrix() override;

    double get(int i, int j) const override { return rows[(size_t)i][j]; }
    void set(int i, int j, double x) override {
        rows[(size_t)i][j] = x;
        rowMediansValid = colMediansValid = false;
    }
    double** toRowArrays() const override;
    double* toRowMajorArray() const override;
    double* toColumnMajorArray() const override;

    // Copies the rows (and the valid medians); shares the targets and sample names.
    TargetWeightMatrix* clone() const;

    void removeRow(int i);
    // indices ascending, without repeats, in range.
    void removeRows(const std::vector<int>& indices);
    void removeColumn(int j);
    // The first column of that sample name; nothing when there is none.
    void removeColumn(const char* name);
    // Appends the other matrix's columns (same targets in the same order, not checked).
    void appendColumns(const TargetWeightMatrix* other);
    // Reorders the rows to the list by target name; a name without a row gets a row of zeros.
    void alignRows(const std::vector<const Target*>& list);

    double* getColumn(int j) const;
    double* getRow(int i) const;
    // which: "all", "row" or "column"; anything else does nothing.
    void calcMedians(const char* which);
    std::vector<double> getRowMedians();
    std::vector<double> getColMedians();

    // Same targets as the list: in the same order (ordered), or each list name found with the same contig, start
    // and end.
    bool matchesTargets(const std::vector<const Target*>& list, bool ordered) const;

    // The prepared log2 matrix decomposed into a panel of normals (numEigenSamples <= 0: automatic rank).
    PanelOfNormals* svd(int numEigenSamples) const;
    // The final filters of panel creation, imputation, truncation, log2 ratios and centring, in place.
    void filterAndNormalize(double maxZeroSamplePercentile, double maxZeroTargetPercentile,
                            double outlierMedianSamplePercentile, double truncatePercentile);

    // The read-count table: a two-line comment header, the column line, one line per target with its 0-based
    // start. Opening and closing failures throw RuntimeError.
    void writeTable(const std::string& path) const;
    // Reads a table written by writeTable (oneBasedStart: the file holds start + 1). Starts and ends are read
    // with C base detection. Throws RuntimeError "Incomplete header in the input file.", "Ill-constructed input
    // data file." or "Incorrect input target weights file.".
    static TargetWeightMatrix* readTable(const std::string& path, bool oneBasedStart);

    std::vector<const char*> sampleNames;
    std::vector<const Target*> targets;
    std::vector<double*> rows;
    std::vector<double> rowMedians;
    std::vector<double> colMedians;
    bool rowMediansValid = false;
    bool colMediansValid = false;

    // Target records and sample names made by readTable, shared with clones.
    struct Store {
        std::deque<Target> targets;
        std::deque<std::string> names;
        std::vector<std::shared_ptr<Store>> borrowed;   // stores of appended matrices
    };
    std::shared_ptr<Store> store;
};

}  // namespace cnv
