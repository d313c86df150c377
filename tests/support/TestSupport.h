// Helpers shared by the unit tests: scratch directories, the optional ../shared corpus, outside tools.
#pragma once

#include <gtest/gtest.h>

#include "base/Exception.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// A FILE stream that writes into memory, for code that prints to a stream: text() gives what was written so far.
struct MemoryFile {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    MemoryFile() = default;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() {
        if (f) fclose(f);
        free(data);
    }
    std::string text() {
        fflush(f);
        return std::string(data, size);
    }
};

namespace detail {
// A death test's child ends without running destructors, so its scratch directories (made by its fixture, which
// the "threadsafe" style builds again in the child) go under one folder of the parent test process's, removed when
// that process ends.
inline std::filesystem::path childScratchRoot(pid_t parent) {
    return std::filesystem::temp_directory_path() / ("tessarin-test-children-" + std::to_string(parent));
}
struct ChildScratchCleanup {
    ~ChildScratchCleanup() {
        std::error_code ec;
        std::filesystem::remove_all(childScratchRoot(getpid()), ec);
    }
};
inline ChildScratchCleanup childScratchCleanup;
}  // namespace detail

// A fresh scratch directory removed at the end of the test.
class TempDir {
public:
    TempDir() {
        std::filesystem::path root = std::filesystem::temp_directory_path();
        // The style's own test (InDeathTestChild) is not enough: a fixture is built before the test body sets
        // the "threadsafe" style, and its child is known then only by the flag that started it.
        if (testing::internal::InDeathTestChild() || !GTEST_FLAG_GET(internal_run_death_test).empty()) {
            root = detail::childScratchRoot(getppid());
            std::error_code ec;
            std::filesystem::create_directories(root, ec);
        }
        std::string tmpl = (root / "tessarin-test-XXXXXX").string();
        char* p = mkdtemp(tmpl.data());
        if (!p) throw std::runtime_error("mkdtemp failed");
        path_ = p;
    }
    ~TempDir() {
        // A file that goes away meanwhile (a helper process ending) stops a pass with an error: a few passes.
        std::error_code ec;
        for (int pass = 0; pass < 3 && std::filesystem::exists(path_, ec); ++pass) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

// The ../shared folder beside the repository, or "" when absent.
inline std::string sharedDir() {
    const char* env = getenv("TESSARIN_SHARED");
    std::string dir = env ? env : std::string(TESSARIN_SOURCE_DIR) + "/../shared";
    return std::filesystem::is_directory(dir) ? dir : std::string();
}

// True when a command is on the PATH.
inline bool haveTool(const std::string& name) {
    std::string cmd = "command -v " + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Runs a shell command and returns its exit status; its standard output goes to *out when given.
inline int runCommand(const std::string& cmd, std::string* out = nullptr) {
    if (!out) {
        int rc = system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[65536];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int rc = pclose(p);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// An argv whose strings stay alive and writable (getopt_long permutes the pointer array).
struct Args {
    explicit Args(std::vector<std::string> words) : store(std::move(words)) {
        for (auto& s : store) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(store.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> store;
    std::vector<char*> ptrs;
};

// The message of the Exception that f throws, or "" when it throws none.
inline std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// A data folder made once per build tree by `command OUTDIR` (a generator script), keyed by the content of
// keyFiles (the generator and what it imports), shared by every test process: one process generates it under
// a lock file into a scratch folder renamed into place. "" on failure.
inline std::string generatedFixture(const std::string& name, const std::string& command,
                                    const std::vector<std::string>& keyFiles) {
    uint64_t h = 14695981039346656037ull;
    for (const std::string& f : keyFiles) {
        const std::string text = readFile(f);
        if (text.empty()) return "";
        for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    }
    char key[17];
    snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(h));
    const std::string dir = std::string(TESSARIN_BINARY_DIR) + "/tests/" + name + "-" + key;
    if (std::filesystem::is_directory(dir)) return dir;
    const int lock = open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) close(lock);
        return "";
    }
    std::string tmpl = dir + ".XXXXXX";
    if (!std::filesystem::is_directory(dir) && mkdtemp(tmpl.data())) {
        const bool made = runCommand(command + " " + tmpl + " >/dev/null 2>&1") == 0;
        if (!made || rename(tmpl.c_str(), dir.c_str()) != 0) {
            std::error_code ec;
            std::filesystem::remove_all(tmpl, ec);
        }
    }
    close(lock);
    return std::filesystem::is_directory(dir) ? dir : "";
}

}  // namespace testsupport

#define SKIP_WITHOUT_SHARED(var)                                                    \
    std::string var = testsupport::sharedDir();                                     \
    if (var.empty()) GTEST_SKIP() << "../shared is absent: conformance corpus skipped"

#define SKIP_WITHOUT_TOOL(name) \
    if (!testsupport::haveTool(name)) GTEST_SKIP() << name << " is not installed"
