/*
 * Loads a shared library on demand and hands out the function table it exports for a requested
 * interface version. The outcome of each request, table or error text, is kept in a process-wide
 * map under one mutex, so a repeated request gets the first answer without touching the disk.
 */
#include "base/Module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <vector>

namespace {

#ifndef TESSARIN_MODULE_BUILD_DIR
#define TESSARIN_MODULE_BUILD_DIR ""
#endif

std::string programDirectory() {
    char buf[PATH_MAX];
    // readlink adds no terminating null, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string path(buf, (size_t)n);
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

struct Opened {
    const void* table = nullptr;
    std::string error;
};

std::mutex gMutex;
std::map<std::string, Opened> gOpened;

Opened load(const char* fileName, const char* apiSymbol, int version) {
    Opened r;
    std::vector<std::string> places;
    const std::string dir = programDirectory();
    if (!dir.empty()) places.push_back(dir + "/" + fileName);
    const std::string built = TESSARIN_MODULE_BUILD_DIR;
    if (!built.empty() && built != dir) places.push_back(built + "/" + fileName);
    void* lib = nullptr;
    std::string reason;
    for (const std::string& p : places) {
        if (access(p.c_str(), F_OK) != 0) continue;
        // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, not at a later
        // call; RTLD_LOCAL keeps the module's symbols from resolving those of libraries loaded
        // afterwards.
        if ((lib = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
        const char* why = dlerror();
        reason = why ? why : "cannot be opened";
        break;  // the first module found is the one to use: a broken one is reported, not passed over
    }
    if (!lib) {
        if (reason.empty()) {
            reason = "not found in";
            for (size_t i = 0; i < places.size(); ++i) {
                const size_t slash = places[i].rfind('/');
                reason += (i ? ", " : " ") + places[i].substr(0, slash);
            }
        }
        r.error = std::string("Failed to load module ") + fileName + ": " + reason;
        return r;
    }
    using Api = const void* (*)(int);
    auto api = reinterpret_cast<Api>(dlsym(lib, apiSymbol));
    if (!api) {
        r.error = std::string("Failed to load module ") + fileName + ": it lacks " + apiSymbol;
        return r;
    }
    // The library handle is never closed, which keeps the returned table valid.
    r.table = api(version);
    if (!r.table)
        r.error = std::string("Failed to load module ") + fileName + ": it does not provide interface version " +
                  std::to_string(version) + " (a module of another build?)";
    return r;
}

}  // namespace

namespace module {

const void* open(const char* fileName, const char* apiSymbol, int version, std::string* error) {
    std::lock_guard<std::mutex> lock(gMutex);
    const std::string key = std::string(fileName) + "\t" + apiSymbol + "\t" + std::to_string(version);
    auto it = gOpened.find(key);
    // Loading happens with the mutex held, so threads asking at once wait for a single load.
    // Failures are stored too: a module that was absent at the first request is not looked for
    // again under the same key.
    if (it == gOpened.end()) it = gOpened.emplace(key, load(fileName, apiSymbol, version)).first;
    if (error) *error = it->second.error;
    return it->second.table;
}

bool mapped(const char* part) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.rfind('/');
        // Searching from the last slash ignores directory names: "hdf5" does not match
        // /opt/hdf5/libz.so. Mappings without a path have no slash and are skipped.
        if (slash != std::string::npos && line.find(part, slash) != std::string::npos) return true;
    }
    return false;
}

}  // namespace module
