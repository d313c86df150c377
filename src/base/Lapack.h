// The few LAPACK routines the toolkit calls (the system's liblapack, Fortran calling convention).
//
// LAPACK works on column-major storage: a row-major buffer is seen transposed, which for the symmetric matrices
// handed to the Cholesky routines is the same matrix, its "L" triangle being the row-major upper triangle.
// Arguments are passed by pointer; the caller owns every buffer. The routines keep no state and may be called
// from any thread (the OpenBLAS build is limited to one thread of its own at start-up, see Switches.cpp).
#pragma once

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info);
}
