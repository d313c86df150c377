#include "base/TempFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"

namespace {

// The most characters of the file's name (before its suffix) that a temporary name keeps.
constexpr size_t kMaxTempStem = 40;

}  // namespace

std::string makeTempFile(const std::string& dir, const std::string& file, int slen) {
    if (dir.empty()) return file;
    size_t slash = file.rfind('/');
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    assert(base.size() > (size_t)slen);
    size_t keep = base.size() - static_cast<size_t>(slen);
    // The name must not grow with the output's: a long (legal) output name would make the temporary one too long
    // for the file system. Its end is kept, where the piece number stands.
    size_t from = keep > kMaxTempStem ? keep - kMaxTempStem : 0;
    std::string path = dir + "/" + base.substr(from, keep - from) + "_XXXXXX" + base.substr(keep);
    int fd = mkstemps(path.data(), slen);
    if (fd < 0) {
        int err = errno;
        throw RuntimeError(formatError("Failed to create temporary file %s: %s", path.c_str(), strerror(err)));
    }
    ::close(fd);
    return path;
}

std::string runTempDir(const std::string& configured) {
    std::string base = configured;
    if (base.empty()) {
        const char* env = getenv("TESSARIN_TMPDIR");
        if (!env || !*env) env = getenv("TMPDIR");
        base = env && *env ? env : "/tmp";
    }
    return base + "/job" + std::to_string(getpid());
}

bool createTempDir(const std::string& path, std::string* error) {
    int err = 0;
    if (mkdir(path.c_str(), 0755) != 0) {
        err = errno;
        struct stat st;
        // An existing directory is fine; an existing file of another kind would only fail later, less clearly.
        if (err == EEXIST) err = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    if (err == 0) return true;
    if (error) *error = "Failed to create temporary directory " + path + ": " + strerror(err) + "\n";
    return false;
}
