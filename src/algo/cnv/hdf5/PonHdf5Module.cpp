// The HDF5 module: PonHdf5Api over the library's C++ interface.
#include <H5Cpp.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/PonHdf5Api.h"

namespace {

// Holds the text of the latest failure on this thread. The pointer from lastError is good until
// the next failure here rewrites the string, and a success does not clear it.
thread_local std::string tError;

int failed(const H5::Exception& e) {
    tError = e.getDetailMsg();
    return -1;
}

// Runs f and turns an exception into -1 plus the text for lastError, so that it does not cross the
// C function table. H5::Exception does not derive from std::exception, hence two handlers.
template <class F>
int guarded(F&& f) {
    try {
        f();
        return 0;
    } catch (const H5::Exception& e) {
        return failed(e);
    } catch (const std::exception& e) {
        tError = e.what();
        return -1;
    }
}

H5::H5File& fileOf(void* f) { return *static_cast<H5::H5File*>(f); }
H5::DataSet& setOf(void* d) { return *static_cast<H5::DataSet*>(d); }

const char* lastError() { return tError.c_str(); }

int openFile(const char* path, int write, void** out) {
    *out = nullptr;
    H5::Exception::dontPrint();
    return guarded([&] { *out = new H5::H5File(path, write ? H5F_ACC_TRUNC : H5F_ACC_RDONLY); });
}

int closeFile(void* f) {
    // Taking ownership outside guarded frees the file object even when close fails, so the handle
    // is dead after this call whatever code comes back.
    std::unique_ptr<H5::H5File> file(static_cast<H5::H5File*>(f));
    return guarded([&] { file->close(); });
}

// H5Lexists gives a negative value on error, which counts as absent here.
int exists(void* f, const char* name) { return H5Lexists(fileOf(f).getId(), name, H5P_DEFAULT) > 0 ? 1 : 0; }

int createGroup(void* f, const char* name) {
    return guarded([&] { fileOf(f).createGroup(name); });
}

int writeDoubles(void* f, const char* name, int rank, const uint64_t* dims, const double* values) {
    return guarded([&] {
        // Rank is 1 or 2. For rank 1 dims[1] is not read, and HDF5 ignores the second extent.
        hsize_t d[2] = {dims[0], rank > 1 ? dims[1] : 0};
        H5::DataSpace space(rank, d);
        H5::DataSet set = fileOf(f).createDataSet(name, H5::PredType::NATIVE_DOUBLE, space);
        set.write(values, H5::PredType::NATIVE_DOUBLE);
    });
}

int writeStrings(void* f, const char* name, int rank, const uint64_t* dims, const char* const* values) {
    return guarded([&] {
        H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
        hsize_t d[2] = {dims[0], rank > 1 ? dims[1] : 0};
        H5::DataSpace space(rank, d);
        H5::DataSet set = fileOf(f).createDataSet(name, type, space);
        set.write(values, type);
    });
}

int openDataset(void* f, const char* name, void** out) {
    *out = nullptr;
    return guarded([&] { *out = new H5::DataSet(fileOf(f).openDataSet(name)); });
}

int closeDataset(void* d) {
    delete static_cast<H5::DataSet*>(d);
    return 0;
}

// dims receives two extents at most, while points counts the elements of the whole set: 3 by 4
// gives 12.
int shape(void* d, int* rank, uint64_t* dims, uint64_t* points) {
    return guarded([&] {
        H5::DataSpace space = setOf(d).getSpace();
        *rank = space.getSimpleExtentNdims();
        // getSimpleExtentDims writes one value per dimension, so the buffer must hold the largest
        // rank HDF5 allows.
        hsize_t all[H5S_MAX_RANK] = {0};
        space.getSimpleExtentDims(all);
        dims[0] = all[0];
        dims[1] = *rank > 1 ? all[1] : 0;
        *points = (uint64_t)space.getSimpleExtentNpoints();
    });
}

int readDoubles(void* d, double* out, int64_t memoryCount) {
    return guarded([&] {
        // A negative count reads the set in its own shape. Otherwise out is described as a flat
        // array, and its count must equal the points in the file: 12 for a 3 by 4 set.
        if (memoryCount < 0) {
            setOf(d).read(out, H5::PredType::NATIVE_DOUBLE);
        } else {
            hsize_t m[1] = {(hsize_t)memoryCount};
            H5::DataSpace memory(1, m);
            H5::DataSpace space = setOf(d).getSpace();
            setOf(d).read(out, H5::PredType::NATIVE_DOUBLE, memory, space);
        }
    });
}

int readStrings(void* d, void (*take)(void*, const char*), void* context) {
    return guarded([&] {
        H5::DataSet& set = setOf(d);
        H5::DataSpace space = set.getSpace();
        const hssize_t n = space.getSimpleExtentNpoints();
        std::vector<char*> pointers((size_t)n, nullptr);
        H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
        set.read(pointers.data(), type);
        // HDF5 allocated these strings and the reclaim below frees them, so take has to copy what
        // it wants to keep.
        for (char* p : pointers) take(context, p);
        H5Dvlen_reclaim(type.getId(), space.getId(), H5P_DEFAULT, pointers.data());
    });
}

// The entries are matched to the fields of PonHdf5Api by position, so both orders must change
// together.
const PonHdf5Api kApi = {lastError,    openFile,     closeFile,     exists, createGroup, writeDoubles, writeStrings,
                         openDataset,  closeDataset, shape,         readDoubles, readStrings};

}  // namespace

// A caller built for another table layout gets null instead of a table it would misread. The table
// is static and must not be freed.
extern "C" __attribute__((visibility("default"))) const PonHdf5Api* tessarin_hdf5_api(int version) {
    return version == kPonHdf5ApiVersion ? &kApi : nullptr;
}
