// The C interface of the HDF5 module (libtessarin_hdf5.so, built from hdf5/PonHdf5Module.cpp): the few HDF5
// operations the panel-of-normals file needs, so that only runs that read or write a panel map the HDF5 library.
//
// Every call returns 0 on success and -1 on failure, the reason (the library's detail message) then given by
// lastError() for the calling thread; errno is left as the library set it. Handles belong to the caller, who
// closes each one once; nothing here is shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct PonHdf5Api {
    const char* (*lastError)();
    // write != 0: created (truncated); otherwise opened read-only.
    int (*openFile)(const char* path, int write, void** file);
    int (*closeFile)(void* file);
    // 1 when the link exists, 0 otherwise (also when a group on its path is missing).
    int (*exists)(void* file, const char* name);
    int (*createGroup)(void* file, const char* name);
    // A dataset of native doubles, or of variable-length C strings, of rank 1 or 2.
    int (*writeDoubles)(void* file, const char* name, int rank, const uint64_t* dims, const double* values);
    int (*writeStrings)(void* file, const char* name, int rank, const uint64_t* dims, const char* const* values);
    int (*openDataset)(void* file, const char* name, void** dataset);
    int (*closeDataset)(void* dataset);
    // The rank and the first two extents, and the number of points.
    int (*shape)(void* dataset, int* rank, uint64_t* dims, uint64_t* points);
    // The whole dataset as doubles (memoryCount < 0), or into a one-dimensional memory space of memoryCount.
    int (*readDoubles)(void* dataset, double* out, int64_t memoryCount);
    // Each string in order (null for an unset one), handed to `take`; the library's copies are released.
    int (*readStrings)(void* dataset, void (*take)(void* context, const char* value), void* context);
};

// Returns the table for interface version 1.
const PonHdf5Api* tessarin_hdf5_api(int version);
}

constexpr int kPonHdf5ApiVersion = 1;
