/*
 * The first openssl() call runs load() once, which opens both libraries with dlopen and fills gApi
 * by name through dlsym. gError carries the outcome: the first failure is stored there, turns the
 * remaining lookups into no-ops and is thrown by openssl().
 */
#include "base/OpenSSL.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base/Exception.h"

namespace {
namespace sslload {  // apart from the other loaders' names when sources are built together

#ifdef OPENSSL_SHLIB_VERSION
// The number is turned into text and joined to the literals: "crypto" with version 3 gives
// "libcrypto.so.3".
#define TESSARIN_OPENSSL_SONAME(lib) "lib" lib ".so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION)
#else
#define TESSARIN_OPENSSL_SONAME(lib) "lib" lib ".so." SHLIB_VERSION_NUMBER
#endif

std::once_flag gOnce;
OpenSSLApi gApi;
std::string gError;  // empty once every routine was found
std::atomic<bool> gLoaded{false};

void* openLibrary(const char* name) {
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!lib && gError.empty()) {
        const char* why = dlerror();
        gError = std::string("Failed to load the OpenSSL library ") + name + ": " + (why ? why : "not found");
    }
    return lib;
}

template <class F>
void lookup(void* lib, const char* library, const char* name, F& f) {
    if (!gError.empty()) return;
    f = reinterpret_cast<F>(dlsym(lib, name));
    if (!f) gError = std::string("The OpenSSL library ") + library + " lacks " + name;
}

void load() {
    const char* cryptoName = TESSARIN_OPENSSL_SONAME("crypto");
    const char* sslName = TESSARIN_OPENSSL_SONAME("ssl");
    // The handles are never closed, so the pointers in gApi stay valid until the process ends.
    void* crypto = openLibrary(cryptoName);
    void* ssl = crypto ? openLibrary(sslName) : nullptr;
    if (!ssl) return;
#define TESSARIN_OPENSSL_LOOKUP_CRYPTO(name) lookup(crypto, cryptoName, #name, gApi.name);
#define TESSARIN_OPENSSL_LOOKUP_SSL(name) lookup(ssl, sslName, #name, gApi.name);
    TESSARIN_OPENSSL_CRYPTO(TESSARIN_OPENSSL_LOOKUP_CRYPTO)
    TESSARIN_OPENSSL_SSL(TESSARIN_OPENSSL_LOOKUP_SSL)
#undef TESSARIN_OPENSSL_LOOKUP_CRYPTO
#undef TESSARIN_OPENSSL_LOOKUP_SSL
    if (gError.empty()) gLoaded = true;
}

}  // namespace sslload
}  // namespace

const OpenSSLApi& openssl() {
    // Once call_once returns, load() has finished and nothing writes gError or gApi again, so both
    // are read without a lock.
    std::call_once(sslload::gOnce, sslload::load);
    if (!sslload::gError.empty()) throw RuntimeError(sslload::gError);
    return sslload::gApi;
}

bool opensslLoaded() {
    // Atomic because another thread may be inside load(); asking does not trigger loading.
    return sslload::gLoaded.load();
}
