// The panel-of-normals HDF5 file: table blocks under fixed groups, written whole under a temporary name and
// renamed over the target, and loaded with one error text per missing dataset.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/PonHdf5Api.h"
#include "base/Exception.h"
#include "base/Module.h"
#include "base/OutputFiles.h"

namespace cnv {

namespace {

// A failed HDF5 call: the library's detail message.
class H5Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The HDF5 module, opened at the first panel read or written.
const PonHdf5Api& hdf5() {
    // A throw inside the initialiser leaves the static unset, so a failed open is tried again at
    // the next call. The pointer is set once and then shared by every PonFile.
    static const PonHdf5Api* api = [] {
        std::string error;
        const void* table = module::open("libtessarin_hdf5.so", "tessarin_hdf5_api", kPonHdf5ApiVersion, &error);
        if (!table) throw RuntimeError(error);
        return static_cast<const PonHdf5Api*>(table);
    }();
    return *api;
}

// Turns a failed status into H5Failure, the type that save() and the loading constructor catch
// apart from other exceptions to add the system's error text.
void checkH5(int status) {
    if (status != 0) throw H5Failure(hdf5().lastError());
}

// An open dataset, closed with its scope.
struct H5Dataset {
    // Stays null until a dataset is opened, so the destructor closes nothing after a failed open.
    void* handle = nullptr;
    ~H5Dataset() {
        if (handle) hdf5().closeDataset(handle);
    }
};

// Holds one open file. The write methods skip empty input and datasets that exist already. The
// read methods return false for a dataset they cannot open, which lets the caller pick the error
// text. Other library failures throw H5Failure, except in readArray, which reports them as false
// too.
class PonFile {
public:
    // Covers the paths that leave by an exception. The status is dropped here because a destructor
    // must not throw, so code that needs to know about a failed close calls close() first.
    ~PonFile() {
        if (file) hdf5().closeFile(file);
    }

    // A file that cannot be opened throws InvalidArgument.
    void open(const std::string& p, bool write) {
        const PonHdf5Api& h = hdf5();
        path = p;
        // Cleared after hdf5() has run, so that a value left behind by loading the module is not
        // taken for the reason this open failed.
        errno = 0;
        if (h.openFile(p.c_str(), write ? 1 : 0, &file) != 0) {
            // Keeps the destructor from closing a handle that was never opened.
            file = nullptr;
            if (errno) throw InvalidArgument(formatError("%s: Failed to open file %s: %s\n", "CNV", p.c_str(), strerror(errno)));
            throw InvalidArgument(h.lastError());
        }
    }
    void close() {
        void* f = file;
        // Cleared before the close is checked: if checkH5 throws, the destructor must not close
        // the same handle a second time.
        file = nullptr;
        if (f) checkH5(hdf5().closeFile(f));
    }

    // Stored as a one-element array of rank 1, which is why the loader reads the version with
    // readArray and takes v[0].
    void writeScalar(const char* group, const char* dataset, double value) { writeArray(group, dataset, &value, 1, true); }

    // Without `always`, a null or empty array leaves no dataset behind. On loading, that is an
    // error for the factors and variances but is accepted for the singular values.
    void writeArray(const char* group, const char* dataset, const double* values, size_t count, bool always = false) {
        if (!always && (!values || count == 0)) return;
        const std::string name = prepare(group, dataset);
        if (name.empty()) return;
        const uint64_t dims[1] = {count};
        checkH5(hdf5().writeDoubles(file, name.c_str(), 1, dims, values));
    }

    // With `transposed`, the column-major values are written under swapped extents, which is the
    // transposed matrix in the row order HDF5 uses. A matrix of 3 targets x 2 samples becomes a
    // dataset with extents {2, 3}, one row per sample.
    void writeMatrix(const char* group, const char* dataset, const Matrix* m, bool transposed) {
        if (!m) return;
        const std::string name = prepare(group, dataset);
        if (name.empty()) return;
        std::unique_ptr<double[]> data(transposed ? m->toColumnMajorArray() : m->toRowMajorArray());
        const uint64_t dims[2] = {(uint64_t)(transposed ? m->nCols : m->nRows), (uint64_t)(transposed ? m->nRows : m->nCols)};
        checkH5(hdf5().writeDoubles(file, name.c_str(), 2, dims, data.get()));
    }

    // For rank 2, `first` is the first extent and the second is derived from the string count, so
    // the count must be a multiple of `first`. The strings go out in the order given.
    void writeStrings(const char* group, const char* dataset, const std::vector<std::string>& strings,
                      int rank = 1, uint64_t first = 0) {
        if (strings.empty()) return;
        const std::string name = prepare(group, dataset);
        if (name.empty()) return;
        // Borrowed pointers into `strings`, which must stay unchanged until the write returns.
        std::vector<const char*> pointers;
        for (const std::string& s : strings) pointers.push_back(s.c_str());
        const uint64_t dims[2] = {rank == 1 ? strings.size() : first, rank == 1 ? 1 : strings.size() / first};
        checkH5(hdf5().writeStrings(file, name.c_str(), rank, dims, pointers.data()));
    }

    // Each target gives three consecutive strings: contig, start, end. Two targets make six
    // strings under extents {3, 2}, yet the flat order stays target by target, and the loader
    // relies on that order when it reads entries 3i to 3i + 2.
    void writeTargets(const char* group, const char* dataset, const std::vector<const IntervalList::Target*>& targets) {
        if (targets.empty()) return;
        std::vector<std::string> strings;
        for (const IntervalList::Target* t : targets) {
            strings.push_back(t->contig);
            // Starts are 0-based in memory and 1-based in the file, while ends are written
            // unchanged: start 99, end 200 is stored as "100" and "200". The loader subtracts the
            // 1 again.
            strings.push_back(std::to_string(t->start + 1));
            strings.push_back(std::to_string(t->end));
        }
        writeScalarOnce();
        writeStrings(group, dataset, strings, 2, 3);
    }

    // The names must be written from the same list as the matching writeTargets call, since the
    // loader pairs name i with triple i.
    void writeTargetNames(const char* group, const char* dataset, const std::vector<const IntervalList::Target*>& targets) {
        std::vector<std::string> names;
        for (const IntervalList::Target* t : targets) names.push_back(t->name);
        writeStrings(group, dataset, names);
    }

    bool exists(const std::string& name) const { return hdf5().exists(file, name.c_str()) > 0; }

    // Unlike the other readers this one prints nothing and never throws on a library failure,
    // which suits the optional singular values. When the read itself fails, `out` has already been
    // resized to zeros, so use it only after a true result.
    bool readArray(const std::string& name, std::vector<double>& out) {
        const PonHdf5Api& h = hdf5();
        H5Dataset set;
        int rank = 0;
        uint64_t dims[2] = {0, 0}, points = 0;
        if (h.openDataset(file, name.c_str(), &set.handle) != 0 || h.shape(set.handle, &rank, dims, &points) != 0)
            return false;
        out.assign((size_t)dims[0], 0.0);
        return h.readDoubles(set.handle, out.data(), (int64_t)dims[0]) == 0;
    }

    // A dataset that is absent or not of rank 2 gives false and leaves `out` as it was; a failure
    // while reading the shape or the values throws.
    bool readMatrix(const std::string& name, std::unique_ptr<RowMajorMatrix>& out) {
        H5Dataset set;
        if (!openSet(name, set)) return false;
        int rank = 0;
        uint64_t dims[2] = {0, 0}, points = 0;
        checkH5(hdf5().shape(set.handle, &rank, dims, &points));
        if (rank != 2) return false;
        out = std::make_unique<RowMajorMatrix>((int)dims[0], (int)dims[1]);
        checkH5(hdf5().readDoubles(set.handle, out->data, -1));
        return true;
    }

    bool readStrings(const std::string& name, std::vector<std::string>& out) {
        H5Dataset set;
        if (!openSet(name, set)) return false;
        out.clear();
        // Captures nothing, so it converts to the plain function pointer the C interface takes;
        // the output vector travels through `context`. An unset string becomes "" rather than
        // being skipped, which keeps later entries at their index.
        auto take = [](void* context, const char* value) {
            static_cast<std::vector<std::string>*>(context)->push_back(value ? value : "");
        };
        checkH5(hdf5().readStrings(set.handle, take, &out));
        return true;
    }

    std::string path;
    void* file = nullptr;

private:
    // The dataset's full name when it is to be written (its group made), "" when it exists already.
    std::string prepare(const char* group, const char* dataset) {
        // Several datasets share a group, such as "/values" and "/index" under "/target_factors",
        // so the group is made by whichever is written first. Both parts of the name start with a
        // slash and are simply joined.
        if (!exists(group)) checkH5(hdf5().createGroup(file, group));
        const std::string name = std::string(group) + dataset;
        return exists(name) ? std::string() : name;
    }

    // Runs for each non-empty target list, but the dataset is written the first time only: later
    // calls find it in the file and writeArray returns early.
    void writeScalarOnce() {
        double three = 3.0;
        writeArray("/num_target_cols", "/values", &three, 1);
    }

    // The message on stderr names the dataset; the caller's own exception then gives the general
    // reason.
    bool openSet(const std::string& name, H5Dataset& set) {
        if (hdf5().openDataset(file, name.c_str(), &set.handle) == 0) return true;
        set.handle = nullptr;
        fprintf(stderr, "Dataset at %s is not found.\n", name.c_str());
        return false;
    }
};

// A null matrix gives an empty list, for which writeStrings writes nothing. The loop stops at the
// shorter of the column count and the name list.
std::vector<std::string> sampleNameList(const TargetWeightMatrix* m) {
    std::vector<std::string> out;
    if (m)
        for (int j = 0; j < m->nCols && (size_t)j < m->sampleNames.size(); ++j) out.push_back(m->sampleNames[(size_t)j]);
    return out;
}

}  // namespace

void PanelOfNormals::save(const char* path) const {
    // Written under a temporary name in the target's directory and renamed only once complete, so that a failed
    // save leaves no panel, and an old panel at the path stays as it was.
    std::string target = OutputFiles::writePath(path);
    if (target.empty()) throw RuntimeError(formatError("%s: Failed to open file %s: %s\n", "CNV", path, strerror(errno)));
    std::string temporary;
    // If writePath returns the path unchanged, this function makes its own temporary file.
    // Otherwise `target` is a path managed by OutputFiles and no rename is done here.
    if (target == path) {
        std::string pattern = std::string(path) + ".XXXXXX";
        // Replaces the X's in `pattern` and creates the file, so the name is unique. Being in the
        // same directory as the target keeps the later rename within one file system. The
        // descriptor is not needed, as HDF5 opens the file by name and truncates it.
        const int fd = mkstemp(pattern.data());
        if (fd < 0) throw RuntimeError(formatError("%s: Failed to open file %s: %s\n", "CNV", path, strerror(errno)));
        ::close(fd);
        // From here on a non-empty `temporary` also tells discard() and the final step which of
        // the two schemes is in use.
        temporary = target = pattern;
    }
    auto discard = [&] {
        if (!temporary.empty())
            unlink(temporary.c_str());
        else
            OutputFiles::removeOutput(path);
    };
    // Declared outside the try block, so after a failure the handle is closed only once the
    // handler has removed the name. POSIX allows unlinking a file that is still open.
    PonFile f;
    errno = 0;
    try {
        f.open(target, true);
        f.writeScalar("/version", "/values", version);
        f.writeTargets("/targets", "/block0_values", fntControlMatrix ? fntControlMatrix->targets : std::vector<const Target*>());
        f.writeTargets("/raw_targets", "/block0_values", rawTargets);
        f.writeTargets("/log_normals_targets", "/block0_values", logNormals ? logNormals->targets : std::vector<const Target*>());
        f.writeArray("/target_factors", "/values", targetFactors.data(), targetFactors.size());
        f.writeArray("/target_variances", "/block0_values", targetVariances.data(), targetVariances.size());
        // The two count matrices are stored as samples x targets, the layout matrixOf checks for
        // and turns back. The reduced panel is also stored transposed, while both pseudo-inverses
        // keep their own orientation.
        f.writeMatrix("/fnt_control_matrix", "/block0_values", fntControlMatrix, true);
        f.writeMatrix("/log_normals", "/block0_values", logNormals, true);
        f.writeMatrix("/log_normals_pinv", "/block0_values", logNormalsPinv.get(), false);
        f.writeMatrix("/reduced_pon", "/block0_values", reducedPon.get(), true);
        f.writeMatrix("/reduced_pon_pinv", "/block0_values", reducedPonPinv.get(), false);
        // The index datasets carry the names for the target lists above: "/target_factors/index"
        // belongs to "/targets", and "/reduced_pon/axis1" to "/log_normals_targets".
        if (fntControlMatrix) f.writeTargetNames("/target_factors", "/index", fntControlMatrix->targets);
        f.writeTargetNames("/raw_targets", "/index", rawTargets);
        if (logNormals) f.writeTargetNames("/reduced_pon", "/axis1", logNormals->targets);
        f.writeStrings("/fnt_control_matrix", "/axis0", sampleNameList(fntControlMatrix));
        f.writeStrings("/log_normals", "/block0_items", sampleNameList(logNormals));
        // Skipped when the count is -1 or 0; the loader then sets the count to -1. The vector must
        // hold at least numSingularValues entries.
        if (numSingularValues > 0)
            f.writeArray("/log_normals_singular_values", "/block0_values", logNormalsSingularValues.data(),
                         (size_t)numSingularValues);
        // Closed explicitly within the try block so that an error raised on closing discards the
        // file instead of letting it be renamed over the panel.
        f.close();
    } catch (const H5Failure& e) {
        // Saved first because the file removal in discard() can change errno.
        const int err = errno;
        discard();
        if (err) throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", "CNV", path, strerror(err)));
        throw RuntimeError(e.what());
    } catch (...) {
        // Exceptions that already carry their final text, such as InvalidArgument from open(),
        // pass on unchanged once the partial file is gone.
        discard();
        throw;
    }
    // Reached only after a successful close. On POSIX the rename replaces an existing panel in one
    // step, so a reader sees either the old file or the complete new one.
    if (!temporary.empty() && rename(temporary.c_str(), path) != 0) {
        const int err = errno;
        unlink(temporary.c_str());
        throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", "CNV", path, strerror(err)));
    }
}

PanelOfNormals::PanelOfNormals(const char* path) {
    PonFile f;
    errno = 0;
    // Throws RuntimeError rather than H5Failure, so these texts go through the catch-all handler
    // and reach the caller without a system error added.
    auto need = [](bool ok, const char* text) {
        if (!ok) throw RuntimeError(text);
    };
    try {
        f.open(path, false);
        // Set before the first matrix is allocated, because both handlers below free the matrices
        // only when it is true.
        ownsMatrices = true;
        std::vector<double> v;
        need(f.readArray("/version/values", v) && !v.empty(),
             "Failed to load version (/version/values) from Panel of Normals input file.\n");
        version = v[0];
        std::vector<std::string> factorNames, rawNames, panelNames, targetStrings, rawStrings, panelStrings,
            sampleNames, panelSampleNames;
        // One row per required string list. A list added here makes the dataset mandatory, so
        // save() has to write it as well.
        const struct {
            const char* dataset;
            std::vector<std::string>* out;
            const char* error;
        } lists[] = {
            {"/target_factors/index", &factorNames, "Failed to load target names from Panel of Normals input file.\n"},
            {"/raw_targets/index", &rawNames, "Failed to load raw target names from Panel of Normals input file.\n"},
            {"/reduced_pon/axis1", &panelNames, "Failed to load panel target names from Panel of Normals input file.\n"},
            {"/targets/block0_values", &targetStrings, "Failed to load target list from Panel of Normals input file.\n"},
            {"/raw_targets/block0_values", &rawStrings,
             "Failed to load raw target list from Panel of Normals input file.\n"},
            {"/log_normals_targets/block0_values", &panelStrings,
             "Failed to load panel target list from Panel of Normals input file.\n"},
            {"/fnt_control_matrix/axis0", &sampleNames, "Failed to load sample names from Panel of Normals input file.\n"},
            {"/log_normals/block0_items", &panelSampleNames,
             "Failed to load panel sample names from Panel of Normals input file.\n"},
        };
        for (const auto& list : lists) need(f.readStrings(list.dataset, *list.out), list.error);
        need(f.readArray("/target_factors/values", targetFactors),
             "Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n");
        need(f.readArray("/target_variances/block0_values", targetVariances),
             "Failed to load target variances from Panel of Normals input file.\n");

        auto targetsOf = [&](const std::vector<std::string>& strings, const std::vector<std::string>& names,
                             const char* dataset) {
            // Checked before any indexing, since the loop reads strings[3 * i + 2] for every name.
            if (strings.size() != 3 * names.size())
                throw RuntimeError(std::string("Panel of Normals input file: ") + dataset +
                                   " does not match its target names.\n");
            std::vector<const Target*> list;
            for (size_t i = 0; i < names.size(); ++i) {
                Target t;
                t.contig = internContigName(strings[3 * i]);
                t.start = (uint32_t)strtoul(strings[3 * i + 1].c_str(), nullptr, 10) - 1;
                t.end = (uint32_t)strtoul(strings[3 * i + 2].c_str(), nullptr, 10);
                t.name = names[i];
                // A deque keeps its elements in place when it grows at the end. The returned lists
                // and the matrices hold pointers to these records, and a vector would leave them
                // dangling when it reallocated.
                ownedTargets_.push_back(std::move(t));
                list.push_back(&ownedTargets_.back());
            }
            return list;
        };
        auto matrixOf = [&](const char* dataset, const std::vector<const Target*>& targets,
                            const std::vector<std::string>& samples) {
            std::unique_ptr<RowMajorMatrix> m;
            need(f.readMatrix(dataset, m), "Failed to load target normalized count from Panel of Normals input file.\n");
            // stored transposed: samples x targets
            if ((size_t)m->nRows != samples.size() || (size_t)m->nCols != targets.size())
                throw RuntimeError(std::string("Panel of Normals input file: ") + dataset +
                                   " does not match its target and sample lists.\n");
            // Back to targets x samples: a dataset with extents {2, 3} gives a matrix of 3 rows
            // and 2 columns.
            std::unique_ptr<RowMajorMatrix> t(m->transpose());
            auto* w = new TargetWeightMatrix(*t);
            // sampleNames holds bare pointers into the strings of this store, so the store has to
            // live, and its strings stay in place, for as long as the matrix is used.
            w->store = std::make_shared<TargetWeightMatrix::Store>();
            for (const std::string& s : samples) {
                w->store->names.push_back(s);
                w->sampleNames.push_back(w->store->names.back().c_str());
            }
            w->targets = targets;
            return w;
        };
        // Each targetsOf call creates its own records. A target that occurs in two lists therefore
        // has two addresses, so compare targets across lists by content and not by pointer.
        const std::vector<const Target*> fntTargets = targetsOf(targetStrings, factorNames, "/targets/block0_values");
        fntControlMatrix = matrixOf("/fnt_control_matrix/block0_values", fntTargets, sampleNames);
        const std::vector<const Target*> panelTargets =
            targetsOf(panelStrings, panelNames, "/log_normals_targets/block0_values");
        logNormals = matrixOf("/log_normals/block0_values", panelTargets, panelSampleNames);
        rawTargets = targetsOf(rawStrings, rawNames, "/raw_targets/block0_values");

        std::unique_ptr<RowMajorMatrix> m;
        need(f.readMatrix("/log_normals_pinv/block0_values", m),
             "Failed to load target count inverse matrix from Panel of Normals input file.\n");
        logNormalsPinv = std::make_unique<ColumnMajorMatrix>(m.get());
        need(f.readMatrix("/reduced_pon/block0_values", m),
             "Failed to load reduced target count matrix from Panel of Normals input file.\n");
        // r x T in C order is the T x r matrix in column-major order
        reducedPon = std::make_unique<ColumnMajorMatrix>(m->nCols, m->nRows, m->toRowMajorArray());
        need(f.readMatrix("/reduced_pon_pinv/block0_values", m),
             "Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n");
        reducedPonPinv = std::make_unique<ColumnMajorMatrix>(m.get());
        // The pseudo-inverse is samples x targets, so its rows count the panel's samples and its
        // columns the targets. It is the reference for the size checks that follow.
        numSamples = logNormalsPinv->nRows;
        numTargets = logNormalsPinv->nCols;
        numEigenSamples = reducedPonPinv->nRows;
        // The factors are compared with the "/targets" list and not with numTargets, because they
        // belong to the targets of fntControlMatrix, and that list may differ in length from the
        // panel's own.
        if (reducedPon->nRows != numTargets || reducedPon->nCols != numEigenSamples ||
            reducedPonPinv->nCols != numTargets || logNormals->nRows != numTargets ||
            targetVariances.size() != (size_t)numTargets || targetFactors.size() != fntTargets.size())
            throw RuntimeError("Panel of Normals input file: /reduced_pon, /reduced_pon_pinv, /log_normals_pinv, "
                               "/target_variances and the target lists disagree in size.\n");
        // The one optional dataset: its absence is recorded as -1 and loading goes on.
        if (f.readArray("/log_normals_singular_values/block0_values", logNormalsSingularValues))
            numSingularValues = (int)logNormalsSingularValues.size();
        else
            numSingularValues = -1;
        f.close();
    } catch (const H5Failure& e) {
        const int err = errno;
        // A constructor that throws does not get its destructor run, so the two raw matrix
        // pointers must be freed here. The smart pointers, vectors and target records are
        // destroyed as members.
        if (ownsMatrices) {
            delete fntControlMatrix;
            delete logNormals;
            fntControlMatrix = logNormals = nullptr;
        }
        if (err) throw RuntimeError(formatError("%s: Failed to load file %s: %s\n", "CNV", path, strerror(err)));
        throw RuntimeError(e.what());
    } catch (...) {
        if (ownsMatrices) {
            delete fntControlMatrix;
            delete logNormals;
            fntControlMatrix = logNormals = nullptr;
        }
        throw;
    }
}

}  // namespace cnv
