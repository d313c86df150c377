// The LAPACK routines the tumor/normal models call (Fortran interface of the system's liblapack; no LAPACKE).
// Column-major matrices; every argument by pointer.
#pragma once

extern "C" {
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info);
}
