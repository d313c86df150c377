/*
 * Stores a table of doubles, one row per target and one column per sample, as a separately
 * allocated array per row. Sample names and targets are bare pointers, usually into a
 * reference-counted store that clones share and appended matrices lend. Row and column medians are
 * cached behind validity flags: an edit clears the flags of the medians it disturbs, and
 * calcMedians recomputes just those. readTable builds a matrix from a tab-separated file, and
 * writeTable prints one in the same layout.
 */
#include "algo/cnv/TargetWeightMatrix.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/StringUtil.h"
#include "base/io/IOHandle.h"

// Nonzero makes matchesTargets print the reason for most mismatches to stderr.
int cnvDebugLevel = 0;

namespace cnv {

// Both medians are marked valid at once because the median of an all-zero row or column is 0.
// calcMedians leaves these zeros in place until a flag is cleared.
TargetWeightMatrix::TargetWeightMatrix(int nRows, int nCols)
    : Matrix(nRows, nCols), rowMedians((size_t)nRows, 0.0), colMedians((size_t)nCols, 0.0),
      rowMediansValid(true), colMediansValid(true) {
    rows.reserve((size_t)nRows);
    for (int i = 0; i < nRows; ++i) rows.push_back(new double[(size_t)nCols]());
}

// Takes over the row arrays, which the destructor releases with delete[]; each must come from new
// double[] with at least nCols elements and have no other owner.
TargetWeightMatrix::TargetWeightMatrix(int nRows, int nCols, std::vector<double*> rowArrays)
    : Matrix(nRows, nCols), rows(std::move(rowArrays)), rowMedians((size_t)nRows, 0.0),
      colMedians((size_t)nCols, 0.0) {}

// Copies the values, so the source matrix stays independent. Row i starts at i * nCols in the flat
// data: with 4 columns, row 2 begins at element 8.
TargetWeightMatrix::TargetWeightMatrix(const RowMajorMatrix& m)
    : Matrix(m.nRows, m.nCols), rowMedians((size_t)m.nRows, 0.0), colMedians((size_t)m.nCols, 0.0) {
    rows.reserve((size_t)nRows);
    for (int i = 0; i < nRows; ++i) {
        double* row = new double[(size_t)nCols];
        std::copy_n(m.data + (size_t)i * (size_t)nCols, (size_t)nCols, row);
        rows.push_back(row);
    }
    calcMedians("all");
}

// Frees the rows only; names and targets belong to the store, which goes away with its last
// holder.
TargetWeightMatrix::~TargetWeightMatrix() {
    for (double* row : rows) delete[] row;
}

// A deep copy: the caller must delete[] each row and then the outer array.
double** TargetWeightMatrix::toRowArrays() const {
    double** out = new double*[(size_t)nRows];
    for (int i = 0; i < nRows; ++i) out[i] = getRow(i);
    return out;
}

// Element (i, j) lands at i * nCols + j. The casts keep the product out of int range limits, and
// the caller must delete[] the result.
double* TargetWeightMatrix::toRowMajorArray() const {
    double* out = new double[(size_t)nRows * (size_t)nCols];
    for (int i = 0; i < nRows; ++i) std::copy_n(rows[(size_t)i], (size_t)nCols, out + (size_t)i * (size_t)nCols);
    return out;
}

// Element (i, j) lands at i + j * nRows: in a 3 by 2 matrix, (1, 1) goes to index 4. The caller
// must delete[] the result.
double* TargetWeightMatrix::toColumnMajorArray() const {
    double* out = new double[(size_t)nRows * (size_t)nCols];
    for (int j = 0; j < nCols; ++j)
        for (int i = 0; i < nRows; ++i) out[(size_t)i + (size_t)j * (size_t)nRows] = rows[(size_t)i][j];
    return out;
}

// Row values are copied, but names and targets are copied as pointers. Sharing the store keeps
// them valid after the original is deleted. Medians are carried over only if valid; otherwise the
// clone computes its own on demand.
TargetWeightMatrix* TargetWeightMatrix::clone() const {
    std::vector<double*> copies;
    copies.reserve(rows.size());
    for (int i = 0; i < nRows; ++i) copies.push_back(getRow(i));
    auto* m = new TargetWeightMatrix(nRows, nCols, std::move(copies));
    if (rowMediansValid) {
        m->rowMedians = rowMedians;
        m->rowMediansValid = true;
    }
    if (colMediansValid) {
        m->colMedians = colMedians;
        m->colMediansValid = true;
    }
    m->sampleNames = sampleNames;
    m->targets = targets;
    m->store = store;
    return m;
}

// A row median depends on its own row alone, so the remaining ones stay valid after the erase,
// while every column loses a value. The size test allows for a matrix without targets.
void TargetWeightMatrix::removeRow(int i) {
    delete[] rows[(size_t)i];
    rows.erase(rows.begin() + i);
    rowMedians.erase(rowMedians.begin() + i);
    if ((size_t)i < targets.size()) targets.erase(targets.begin() + i);
    --nRows;
    colMediansValid = false;
}

// Indices must be ascending and free of duplicates, because one cursor moves through them
// alongside the rows. For five rows and {1, 3}, rows 0, 2 and 4 are kept. With {3, 1} the cursor
// would wait at 3, remove that row and never find 1.
void TargetWeightMatrix::removeRows(const std::vector<int>& indices) {
    if (indices.empty()) return;
    size_t next = 0, w = 0;
    const bool hasTargets = targets.size() == rows.size();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (next < indices.size() && (size_t)indices[next] == i) {
            delete[] rows[i];
            ++next;
            continue;
        }
        // Compacts in place: w never runs ahead of i, so no unread entry is overwritten. Each kept
        // row moves together with its median and target.
        rows[w] = rows[i];
        rowMedians[w] = rowMedians[i];
        if (hasTargets) targets[w] = targets[i];
        ++w;
    }
    rows.resize(w);
    rowMedians.resize(w);
    if (hasTargets) targets.resize(w);
    nRows = (int)w;
    colMediansValid = false;
}

// Shifts the later values of each row one place left: with 4 columns and j = 1, columns 2 and 3
// move to 1 and 2. The arrays are not reallocated, so nCols, not the allocation, gives the usable
// width.
void TargetWeightMatrix::removeColumn(int j) {
    for (double* row : rows) std::copy(row + j + 1, row + nCols, row + j);
    colMedians.erase(colMedians.begin() + j);
    if ((size_t)j < sampleNames.size()) sampleNames.erase(sampleNames.begin() + j);
    --nCols;
    rowMediansValid = false;
}

// Removes the first column with this name and returns at once, since the list being scanned has
// just changed. An unknown name leaves the matrix as it is.
void TargetWeightMatrix::removeColumn(const char* name) {
    for (size_t j = 0; j < sampleNames.size(); ++j)
        if (strcmp(sampleNames[j], name) == 0) {
            removeColumn((int)j);
            return;
        }
}

// Rows are paired by index without comparing targets, so other must have at least nRows rows in
// the same target order; alignRows can bring it there.
void TargetWeightMatrix::appendColumns(const TargetWeightMatrix* other) {
    sampleNames.insert(sampleNames.end(), other->sampleNames.begin(), other->sampleNames.end());
    const int total = nCols + other->nCols;
    for (int i = 0; i < nRows; ++i) {
        double* row = new double[(size_t)total];
        std::copy_n(rows[(size_t)i], (size_t)nCols, row);
        std::copy_n(other->rows[(size_t)i], (size_t)other->nCols, row + nCols);
        delete[] rows[(size_t)i];
        rows[(size_t)i] = row;
    }
    // Updated only after the loop, which needs the old width to place the appended values.
    nCols = total;
    colMedians.resize((size_t)nCols, 0.0);
    rowMediansValid = colMediansValid = false;
    if (other->store && other->store != store) {
        // The appended names may live in the other matrix's store: keep it alive with ours.
        if (!store) store = std::make_shared<Store>();
        store->borrowed.push_back(other->store);
    }
}

// Rearranges rows to follow list, matching by target name. Rows A, B, C with list C, D, A become
// C's row, a zero row for D and A's row, and B is freed. If the matrix holds a name twice, the
// first row is used.
void TargetWeightMatrix::alignRows(const std::vector<const Target*>& list) {
    std::map<std::string, int> byName;
    for (size_t i = 0; i < targets.size() && i < rows.size(); ++i) byName.emplace(targets[i]->name, (int)i);
    std::vector<double*> aligned;
    aligned.reserve(list.size());
    std::vector<bool> taken(rows.size(), false);
    for (const Target* t : list) {
        auto it = byName.find(t->name);
        if (it != byName.end()) {
            aligned.push_back(rows[(size_t)it->second]);
            taken[(size_t)it->second] = true;
            // A row can be handed out once only; a second use would put the same array in rows
            // twice and free it twice. A name repeated in list therefore gets a zero row the
            // second time.
            byName.erase(it);
        } else {
            aligned.push_back(new double[(size_t)nCols]());
        }
    }
    for (size_t i = 0; i < rows.size(); ++i)
        if (!taken[i]) delete[] rows[i];
    rows = std::move(aligned);
    // The pointers are adopted as given and nothing is added to the store, so the caller's targets
    // must outlive this matrix or already live in its store.
    targets = list;
    nRows = (int)rows.size();
    rowMedians.assign((size_t)nRows, 0.0);
    rowMediansValid = colMediansValid = false;
}

// Returns a new array of nRows values that the caller must delete[].
double* TargetWeightMatrix::getColumn(int j) const {
    double* out = new double[(size_t)nRows];
    for (int i = 0; i < nRows; ++i) out[i] = rows[(size_t)i][j];
    return out;
}

// Returns a copy and not the stored row; clone and toRowArrays depend on this to own what they
// hold.
double* TargetWeightMatrix::getRow(int i) const {
    double* out = new double[(size_t)nCols];
    std::copy_n(rows[(size_t)i], (size_t)nCols, out);
    return out;
}

// Accepts "row", "column" or "all"; any other text does nothing. Medians still marked valid are
// skipped, so repeated calls cost little.
void TargetWeightMatrix::calcMedians(const char* which) {
    const bool all = strcmp(which, "all") == 0;
    if ((all || strcmp(which, "row") == 0) && !rowMediansValid) {
        rowMedians.resize((size_t)nRows);
        for (int i = 0; i < nRows; ++i) rowMedians[(size_t)i] = median(rows[(size_t)i], nCols);
        rowMediansValid = true;
    }
    if ((all || strcmp(which, "column") == 0) && !colMediansValid) {
        colMedians.resize((size_t)nCols);
        // A column is spread over the row arrays, so it is gathered into one buffer first. The
        // buffer is refilled for each column, so it does not matter in what order median leaves
        // it.
        std::vector<double> scratch((size_t)nRows);
        for (int j = 0; j < nCols; ++j) {
            for (int i = 0; i < nRows; ++i) scratch[(size_t)i] = rows[(size_t)i][j];
            colMedians[(size_t)j] = median(scratch.data(), nRows, true);
        }
        colMediansValid = true;
    }
}

// Computes on demand, hence not const, and returns a copy that later edits do not change.
std::vector<double> TargetWeightMatrix::getRowMedians() {
    calcMedians("row");
    return rowMedians;
}

std::vector<double> TargetWeightMatrix::getColMedians() {
    calcMedians("column");
    return colMedians;
}

// Ordered comparison needs the same contig, range and name at each index; unordered looks each
// target up by name and compares contig and range. Both need list, nRows and targets to agree in
// size, so a matrix with rows but no targets does not match.
bool TargetWeightMatrix::matchesTargets(const std::vector<const Target*>& list, bool ordered) const {
    if (list.size() != (size_t)nRows || list.size() != targets.size()) {
        if (cnvDebugLevel) fprintf(stderr, "Number of rows do not match: %zu vs. %zu.\n", list.size(), (size_t)nRows);
        return false;
    }
    if (ordered) {
        for (size_t i = 0; i < list.size(); ++i) {
            const Target* a = list[i];
            const Target* b = targets[i];
            if (strcmp(a->contig, b->contig) != 0 || a->start != b->start || a->end != b->end || a->name != b->name) {
                if (cnvDebugLevel)
                    fprintf(stderr, "mismatch row: %s:%u-%u vs. %s:%u-%u", a->contig, a->start, a->end, b->contig,
                            b->start, b->end);
                return false;
            }
        }
        return true;
    }
    std::map<std::string, int> byName;
    for (size_t i = 0; i < targets.size(); ++i) byName.emplace(targets[i]->name, (int)i);
    for (const Target* a : list) {
        auto it = byName.find(a->name);
        if (it == byName.end()) return false;
        const Target* b = targets[(size_t)it->second];
        if (strcmp(a->contig, b->contig) != 0 || a->start != b->start || a->end != b->end) return false;
    }
    return true;
}

// Needs a target for each row. Starts are written as stored, so reading the file back calls for
// oneBasedStart false. %g keeps six significant digits: 1234567 is written as 1.23457e+06.
void TargetWeightMatrix::writeTable(const std::string& path) const {
    FILE* f = openTextOutput(path);
    fputs("##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname", f);
    for (const char* s : sampleNames) fprintf(f, "\t%s", s);
    fputc('\n', f);
    for (int i = 0; i < nRows; ++i) {
        const Target* t = targets[(size_t)i];
        fprintf(f, "%s\t%d\t%d\t%s\t", t->contig, (int)t->start, (int)t->end, t->name.c_str());
        for (int j = 0; j < nCols; ++j) fprintf(f, j ? "\t%g" : "%g", rows[(size_t)i][j]);
        fputc('\n', f);
    }
    closeTextOutput(f, path);
}

// Trims white space at both ends, then splits at tabs. Inner empty fields survive, so "a", tab,
// tab, "b" gives three fields, but trailing tabs are trimmed away with the line end. A blank line
// gives one empty field, so fields[0] can be read without a check.
void splitTableLine(const std::string& line, std::vector<std::string>& fields) {
    size_t b = 0, e = line.size();
    while (b < e && isspace((unsigned char)line[b])) ++b;
    while (e > b && isspace((unsigned char)line[e - 1])) --e;
    fields.clear();
    for (;;) {
        const size_t t = line.find('\t', b);
        if (t == std::string::npos || t >= e) {
            fields.push_back(line.substr(b, e - b));
            return;
        }
        fields.push_back(line.substr(b, t - b));
        b = t + 1;
    }
}

TargetWeightMatrix* TargetWeightMatrix::readTable(const std::string& path, bool oneBasedStart) {
    // Pointers to names and targets are taken while the store is still growing, so its containers
    // must keep element addresses stable on push_back.
    auto store = std::make_shared<Store>();
    std::vector<const char*> names;
    std::vector<const Target*> targets;
    std::vector<std::unique_ptr<double[]>> rows;
    std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
    char* buffer = nullptr;
    size_t capacity = 0;
    std::string line;
    std::vector<std::string> fields;
    // Holds the address of the buffer pointer, since getline may replace the buffer, and frees the
    // final one on return and on each throw below.
    struct FreeBuffer {
        char** p;
        ~FreeBuffer() { free(*p); }
    } freeBuffer{&buffer};
    // A null handle skips the loop, so it ends in the same error as a file without usable rows.
    while (in) {
        const int64_t n = in->getline(&buffer, &capacity);
        if (n <= 0) break;
        if (buffer[0] == '#') continue;
        line.assign(buffer, (size_t)n);
        splitTableLine(line, fields);
        if (fields[0] == "contig") {
            if (fields.size() <= 4) throw RuntimeError("Incomplete header in the input file.");
            for (size_t k = 4; k < fields.size(); ++k) {
                store->names.push_back(fields[k]);
                names.push_back(store->names.back().c_str());
            }
            continue;
        }
        // Data before the header cannot be assigned to samples. This includes a blank line, which
        // is an error before the header but is skipped after it.
        if (names.empty()) throw RuntimeError("Ill-constructed input data file.");
        // A row needs four leading fields plus one per sample: with 2 samples, 5 fields are too
        // few and the line is skipped, while fields beyond the sixth are ignored.
        if (fields.size() <= names.size() + 3) continue;
        Target t;
        // fields is reused for the next line, so the contig pointer must not refer to it.
        t.contig = internContigName(fields[0]);
        t.start = (uint32_t)strtoul(fields[1].c_str(), nullptr, 0);
        if (oneBasedStart) t.start -= 1;
        t.end = (uint32_t)strtoul(fields[2].c_str(), nullptr, 0);
        t.name = fields[3];
        store->targets.push_back(std::move(t));
        targets.push_back(&store->targets.back());
        std::unique_ptr<double[]> row(new double[names.size()]);
        for (size_t k = 0; k < names.size(); ++k) row[k] = strtod(fields[4 + k].c_str(), nullptr);
        rows.push_back(std::move(row));
    }
    if (rows.empty()) throw RuntimeError("Incorrect input target weights file.");
    // Until here unique_ptr frees the rows if something throws. Reserving first means push_back
    // cannot fail between a row's release and its storage in raw.
    std::vector<double*> raw;
    raw.reserve(rows.size());
    for (auto& r : rows) raw.push_back(r.release());
    const int n = (int)raw.size();
    auto* m = new TargetWeightMatrix(n, (int)names.size(), std::move(raw));
    m->sampleNames = std::move(names);
    m->targets = std::move(targets);
    // Moving the shared pointer leaves the Store where it is, so the name and target pointers
    // collected above stay valid.
    m->store = std::move(store);
    return m;
}

}  // namespace cnv
