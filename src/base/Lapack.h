// The few LAPACK routines the toolkit calls (the system's liblapack, Fortran calling convention).
//
// LAPACK works on column-major storage: a row-major buffer is seen transposed, which for the symmetric matrices
// handed to the Cholesky routines is the same matrix, its "L" triangle being the row-major upper triangle.
// Arguments are passed by pointer; the caller owns every buffer. The routines keep no state and may be called
// from any thread.
//
// The program is not linked with the library: these names are defined in Lapack.cpp, which opens liblapack.so.3
// at the first call of any of them (once, under a lock) and forwards to its routines. A run that never factors a
// matrix never maps the library, nor OpenBLAS behind it (whose threads start when it is loaded). When the
// library cannot be opened, or lacks a routine, every call throws RuntimeError with the loader's reason.
#pragma once

#include <string>

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info);
}

namespace lapack {

// Opens the library now (the routines do it at their first call); false with the reason when it cannot be used.
bool load(std::string* error = nullptr);
// Whether the library has been opened by this process.
bool loaded();

}  // namespace lapack
