// The panel-of-normals HDF5 file: table blocks under fixed groups, written whole under a temporary name and
// renamed over the target, and loaded with one error text per missing dataset.
#include <H5Cpp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/cnv/PanelOfNormals.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"

namespace cnv {

namespace {

class PonFile {
public:
    // flags: H5F_ACC_TRUNC to write, H5F_ACC_RDONLY to read. A file that cannot be opened throws InvalidArgument.
    void open(const std::string& p, unsigned flags) {
        H5::Exception::dontPrint();
        path = p;
        errno = 0;
        try {
            file = std::make_unique<H5::H5File>(p, flags);
        } catch (const H5::FileIException& e) {
            if (errno) throw InvalidArgument(formatError("%s: Failed to open file %s: %s\n", "CNV", p.c_str(), strerror(errno)));
            throw InvalidArgument(e.getDetailMsg());
        }
    }
    void close() {
        if (file) file->close();
        file.reset();
    }

    void writeScalar(const char* group, const char* dataset, double value) { writeArray(group, dataset, &value, 1, true); }

    void writeArray(const char* group, const char* dataset, const double* values, size_t count, bool always = false) {
        if (!always && (!values || count == 0)) return;
        const std::string name = prepare(group, dataset);
        if (name.empty()) return;
        hsize_t dims[1] = {count};
        H5::DataSpace space(1, dims);
        H5::DataSet set = file->createDataSet(name, H5::PredType::NATIVE_DOUBLE, space);
        set.write(values, H5::PredType::NATIVE_DOUBLE);
    }

    void writeMatrix(const char* group, const char* dataset, const Matrix* m, bool transposed) {
        if (!m) return;
        const std::string name = prepare(group, dataset);
        if (name.empty()) return;
        std::unique_ptr<double[]> data(transposed ? m->toColumnMajorArray() : m->toRowMajorArray());
        hsize_t dims[2] = {(hsize_t)(transposed ? m->nCols : m->nRows), (hsize_t)(transposed ? m->nRows : m->nCols)};
        H5::DataSpace space(2, dims);
        H5::DataSet set = file->createDataSet(name, H5::PredType::NATIVE_DOUBLE, space);
        set.write(data.get(), H5::PredType::NATIVE_DOUBLE);
    }

    void writeStrings(const char* group, const char* dataset, const std::vector<std::string>& strings,
                      int rank = 1, hsize_t first = 0) {
        if (strings.empty()) return;
        const std::string name = prepare(group, dataset);
        if (name.empty()) return;
        std::vector<const char*> pointers;
        for (const std::string& s : strings) pointers.push_back(s.c_str());
        H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
        hsize_t dims[2] = {rank == 1 ? strings.size() : first, rank == 1 ? 1 : strings.size() / first};
        H5::DataSpace space(rank, dims);
        H5::DataSet set = file->createDataSet(name, type, space);
        set.write(pointers.data(), type);
    }

    void writeTargets(const char* group, const char* dataset, const std::vector<const IntervalList::Target*>& targets) {
        if (targets.empty()) return;
        std::vector<std::string> strings;
        for (const IntervalList::Target* t : targets) {
            strings.push_back(t->contig);
            strings.push_back(std::to_string(t->start + 1));
            strings.push_back(std::to_string(t->end));
        }
        writeScalarOnce();
        writeStrings(group, dataset, strings, 2, 3);
    }

    void writeTargetNames(const char* group, const char* dataset, const std::vector<const IntervalList::Target*>& targets) {
        std::vector<std::string> names;
        for (const IntervalList::Target* t : targets) names.push_back(t->name);
        writeStrings(group, dataset, names);
    }

    bool exists(const std::string& name) const {
        return H5Lexists(file->getId(), name.c_str(), H5P_DEFAULT) > 0;
    }

    bool readArray(const std::string& name, std::vector<double>& out) {
        try {
            H5::DataSet set = file->openDataSet(name);
            H5::DataSpace space = set.getSpace();
            hsize_t dims[2] = {0, 0};
            space.getSimpleExtentDims(dims);
            out.assign((size_t)dims[0], 0.0);
            hsize_t mdims[1] = {dims[0]};
            H5::DataSpace memory(1, mdims);
            set.read(out.data(), H5::PredType::NATIVE_DOUBLE, memory, space);
            return true;
        } catch (const H5::Exception&) {
            return false;
        }
    }

    bool readMatrix(const std::string& name, std::unique_ptr<RowMajorMatrix>& out) {
        H5::DataSet set;
        if (!openSet(name, set)) return false;
        H5::DataSpace space = set.getSpace();
        if (space.getSimpleExtentNdims() != 2) return false;
        hsize_t dims[2] = {0, 0};
        space.getSimpleExtentDims(dims);
        out = std::make_unique<RowMajorMatrix>((int)dims[0], (int)dims[1]);
        set.read(out->data, H5::PredType::NATIVE_DOUBLE);
        return true;
    }

    bool readStrings(const std::string& name, std::vector<std::string>& out) {
        H5::DataSet set;
        if (!openSet(name, set)) return false;
        H5::DataSpace space = set.getSpace();
        const hssize_t n = space.getSimpleExtentNpoints();
        std::vector<char*> pointers((size_t)n, nullptr);
        H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
        set.read(pointers.data(), type);
        out.clear();
        for (char* p : pointers) out.push_back(p ? p : "");
        H5Dvlen_reclaim(type.getId(), space.getId(), H5P_DEFAULT, pointers.data());
        return true;
    }

    std::string path;
    std::unique_ptr<H5::H5File> file;

private:
    // The dataset's full name when it is to be written (its group made), "" when it exists already.
    std::string prepare(const char* group, const char* dataset) {
        if (!exists(group)) file->createGroup(group);
        const std::string name = std::string(group) + dataset;
        return exists(name) ? std::string() : name;
    }

    void writeScalarOnce() {
        double three = 3.0;
        writeArray("/num_target_cols", "/values", &three, 1);
    }

    bool openSet(const std::string& name, H5::DataSet& set) {
        try {
            set = file->openDataSet(name);
            return true;
        } catch (const H5::Exception&) {
            fprintf(stderr, "Dataset at %s is not found.\n", name.c_str());
            return false;
        }
    }
};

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
    if (target == path) {
        std::string pattern = std::string(path) + ".XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0) throw RuntimeError(formatError("%s: Failed to open file %s: %s\n", "CNV", path, strerror(errno)));
        ::close(fd);
        temporary = target = pattern;
    }
    auto discard = [&] {
        if (!temporary.empty())
            unlink(temporary.c_str());
        else
            OutputFiles::removeOutput(path);
    };
    PonFile f;
    errno = 0;
    try {
        f.open(target, H5F_ACC_TRUNC);
        f.writeScalar("/version", "/values", version);
        f.writeTargets("/targets", "/block0_values", fntControlMatrix ? fntControlMatrix->targets : std::vector<const Target*>());
        f.writeTargets("/raw_targets", "/block0_values", rawTargets);
        f.writeTargets("/log_normals_targets", "/block0_values", logNormals ? logNormals->targets : std::vector<const Target*>());
        f.writeArray("/target_factors", "/values", targetFactors.data(), targetFactors.size());
        f.writeArray("/target_variances", "/block0_values", targetVariances.data(), targetVariances.size());
        f.writeMatrix("/fnt_control_matrix", "/block0_values", fntControlMatrix, true);
        f.writeMatrix("/log_normals", "/block0_values", logNormals, true);
        f.writeMatrix("/log_normals_pinv", "/block0_values", logNormalsPinv.get(), false);
        f.writeMatrix("/reduced_pon", "/block0_values", reducedPon.get(), true);
        f.writeMatrix("/reduced_pon_pinv", "/block0_values", reducedPonPinv.get(), false);
        if (fntControlMatrix) f.writeTargetNames("/target_factors", "/index", fntControlMatrix->targets);
        f.writeTargetNames("/raw_targets", "/index", rawTargets);
        if (logNormals) f.writeTargetNames("/reduced_pon", "/axis1", logNormals->targets);
        f.writeStrings("/fnt_control_matrix", "/axis0", sampleNameList(fntControlMatrix));
        f.writeStrings("/log_normals", "/block0_items", sampleNameList(logNormals));
        if (numSingularValues > 0)
            f.writeArray("/log_normals_singular_values", "/block0_values", logNormalsSingularValues.data(),
                         (size_t)numSingularValues);
        f.close();
    } catch (const H5::Exception& e) {
        const int err = errno;
        discard();
        if (err) throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", "CNV", path, strerror(err)));
        throw RuntimeError(e.getDetailMsg());
    } catch (...) {
        discard();
        throw;
    }
    if (!temporary.empty() && rename(temporary.c_str(), path) != 0) {
        const int err = errno;
        unlink(temporary.c_str());
        throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", "CNV", path, strerror(err)));
    }
}

PanelOfNormals::PanelOfNormals(const char* path) {
    PonFile f;
    errno = 0;
    auto need = [](bool ok, const char* text) {
        if (!ok) throw RuntimeError(text);
    };
    try {
        f.open(path, H5F_ACC_RDONLY);
        ownsMatrices = true;
        std::vector<double> v;
        need(f.readArray("/version/values", v) && !v.empty(),
             "Failed to load version (/version/values) from Panel of Normals input file.\n");
        version = v[0];
        std::vector<std::string> factorNames, rawNames, panelNames, targetStrings, rawStrings, panelStrings,
            sampleNames, panelSampleNames;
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
            std::unique_ptr<RowMajorMatrix> t(m->transpose());
            auto* w = new TargetWeightMatrix(*t);
            w->store = std::make_shared<TargetWeightMatrix::Store>();
            for (const std::string& s : samples) {
                w->store->names.push_back(s);
                w->sampleNames.push_back(w->store->names.back().c_str());
            }
            w->targets = targets;
            return w;
        };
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
        numSamples = logNormalsPinv->nRows;
        numTargets = logNormalsPinv->nCols;
        numEigenSamples = reducedPonPinv->nRows;
        if (reducedPon->nRows != numTargets || reducedPon->nCols != numEigenSamples ||
            reducedPonPinv->nCols != numTargets || logNormals->nRows != numTargets ||
            targetVariances.size() != (size_t)numTargets || targetFactors.size() != fntTargets.size())
            throw RuntimeError("Panel of Normals input file: /reduced_pon, /reduced_pon_pinv, /log_normals_pinv, "
                               "/target_variances and the target lists disagree in size.\n");
        if (f.readArray("/log_normals_singular_values/block0_values", logNormalsSingularValues))
            numSingularValues = (int)logNormalsSingularValues.size();
        else
            numSingularValues = -1;
        f.close();
    } catch (const H5::Exception& e) {
        const int err = errno;
        if (ownsMatrices) {
            delete fntControlMatrix;
            delete logNormals;
            fntControlMatrix = logNormals = nullptr;
        }
        if (err) throw RuntimeError(formatError("%s: Failed to load file %s: %s\n", "CNV", path, strerror(err)));
        throw RuntimeError(e.getDetailMsg());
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
