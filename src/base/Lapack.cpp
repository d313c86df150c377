#include "base/Lapack.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/Exception.h"

namespace {

using Dpotrf = void (*)(const char*, const int*, double*, const int*, int*);
using Dgetrf = void (*)(const int*, const int*, double*, const int*, int*, int*);
using Dgesvd = void (*)(const char*, const char*, const int*, const int*, double*, const int*, double*, double*,
                        const int*, double*, const int*, double*, const int*, int*);

struct LapackApi {
    Dpotrf dpotrf = nullptr;
    Dpotrf dpotri = nullptr;
    Dgetrf dgetrf = nullptr;
    Dgesvd dgesvd = nullptr;
    std::string error;  // empty when every routine was found
};

std::once_flag gOnce;
LapackApi gApi;
std::atomic<bool> gLoaded{false};

// When the system's LAPACK is OpenBLAS, the library starts its thread pool in its constructor, sized from
// OPENBLAS_NUM_THREADS (else one thread per core, spinning a while after each call). The toolkit's matrices are
// small and must factor the same way at any thread count, so the library is opened with one thread of its own:
// the variable is set around dlopen and then restored as it was, and the pool is also set to one thread by call.
void* openLibrary(std::string& error) {
    const char* old = getenv("OPENBLAS_NUM_THREADS");
    const std::string saved = old ? old : "";
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    void* lib = nullptr;
    for (const char* name : {"liblapack.so.3", "liblapack.so"})
        if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
    if (!lib) {
        const char* why = dlerror();
        error = std::string("Failed to load the LAPACK library liblapack.so.3: ") + (why ? why : "not found");
    }
    if (old)
        setenv("OPENBLAS_NUM_THREADS", saved.c_str(), 1);
    else
        unsetenv("OPENBLAS_NUM_THREADS");
    if (lib)
        if (auto set = reinterpret_cast<void (*)(int)>(dlsym(lib, "openblas_set_num_threads"))) set(1);
    return lib;
}

template <class F>
void lookup(void* lib, const char* name, F& f, std::string& error) {
    if (!error.empty()) return;
    f = reinterpret_cast<F>(dlsym(lib, name));
    if (!f) error = std::string("The LAPACK library lacks ") + name;
}

const LapackApi& api() {
    std::call_once(gOnce, [] {
        void* lib = openLibrary(gApi.error);
        if (lib) {
            gLoaded = true;
            lookup(lib, "dpotrf_", gApi.dpotrf, gApi.error);
            lookup(lib, "dpotri_", gApi.dpotri, gApi.error);
            lookup(lib, "dgetrf_", gApi.dgetrf, gApi.error);
            lookup(lib, "dgesvd_", gApi.dgesvd, gApi.error);
        }
    });
    return gApi;
}

const LapackApi& usable() {
    const LapackApi& a = api();
    if (!a.error.empty()) throw RuntimeError(a.error);
    return a;
}

}  // namespace

namespace lapack {

bool load(std::string* error) {
    const LapackApi& a = api();
    if (error) *error = a.error;
    return a.error.empty();
}

bool loaded() {
    return gLoaded.load();
}

}  // namespace lapack

extern "C" {

void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info) {
    usable().dpotrf(uplo, n, a, lda, info);
}

void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info) {
    usable().dpotri(uplo, n, a, lda, info);
}

void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info) {
    usable().dgetrf(m, n, a, lda, ipiv, info);
}

void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info) {
    usable().dgesvd(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, info);
}

}  // extern "C"
