// The LAPACK routines the tumor/normal models call (Fortran interface of the system's liblapack; no LAPACKE).
// Column-major matrices; every argument by pointer. They are base/Lapack.h's: the library is opened at the first
// call.
#pragma once

#include "base/Lapack.h"
