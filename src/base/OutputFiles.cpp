#include "base/OutputFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace OutputFiles {
namespace {

// Staged files live in fixed slots whose strings stay allocated until the next run reuses the slot, so that the
// signal-time clean-up only reads memory that is never freed under it.
constexpr int kSlots = 4096;
enum SlotState { kFree = 0, kStaged = 1, kDone = 2 };
struct Slot {
    std::atomic<int> state{kFree};
    char* temp = nullptr;    // the staged file
    char* target = nullptr;  // what it replaces at commit
    int opens = 0;           // how often writePath handed it out
};
Slot g_slots[kSlots];
std::atomic<int> g_used{0};

struct Input {
    dev_t dev;
    ino_t ino;
    std::string path;
};

std::mutex g_mutex;  // guards everything below but the atomics and the signal-time copies
std::atomic<bool> g_staging{false};
std::atomic<bool> g_aborting{false};
std::string g_tempPrefix;  // the run's temporary directory and a '/'
std::vector<Input> g_inputs;
mode_t g_umask = 022;

// The temporary directory for the signal-time clean-up: 0 none, 1 made by the run (removed with its content),
// 2 there before (removed only when empty).
char g_tempDir[PATH_MAX];
char g_tempDirGone[PATH_MAX + 8];  // the name it is moved to while its content is removed
std::atomic<int> g_tempDirState{0};

// The threads that close the files that commit replaced (never destroyed: a process that ends without endRun
// must not find them joinable).
std::vector<std::thread>& replacedClosers() {
    static auto* threads = new std::vector<std::thread>();
    return *threads;
}

// A regular file about to be replaced, held open so that the rename over it does not also free its blocks: the
// last close of a file with no name left does, on a thread of its own (-1 for anything else).
int holdReplaced(const char* target) {
    struct stat st;
    if (lstat(target, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return open(target, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Closes the held files beside the caller's work (at once when no thread can be had). g_mutex held.
void closeReplaced(std::vector<int>& held) {
    if (held.empty()) return;
    try {
        replacedClosers().emplace_back([fds = held] {
            for (int fd : fds) close(fd);
        });
    } catch (const std::system_error&) {
        for (int fd : held) close(fd);
    }
    held.clear();
}

void joinReplacedClosers() {
    for (std::thread& t : replacedClosers()) t.join();
    replacedClosers().clear();
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return !prefix.empty() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

const Input* findInput(dev_t dev, ino_t ino) {
    for (const Input& in : g_inputs)
        if (in.dev == dev && in.ino == ino) return &in;
    return nullptr;
}

void addInputLocked(const struct stat& st, const std::string& path) {
    if (!findInput(st.st_dev, st.st_ino)) g_inputs.push_back({st.st_dev, st.st_ino, path});
}

// ---- async-signal-safe pieces: syscalls only, no allocation, no locks ----

struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Removes everything inside the directory open as fd (not the directory itself).
void emptyDirectory(int fd, int depth) {
    alignas(8) char buf[2048];
    for (int pass = 0; pass < 64; ++pass) {
        if (lseek(fd, 0, SEEK_SET) < 0) return;
        bool removed = false;
        for (;;) {
            long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
            if (n <= 0) break;
            for (long off = 0; off < n;) {
                auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
                off += d->d_reclen;
                const char* name = d->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                if (unlinkat(fd, name, 0) == 0) {
                    removed = true;
                    continue;
                }
                if ((errno == EISDIR || errno == EPERM) && depth < 4) {
                    int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (sub >= 0) {
                        emptyDirectory(sub, depth + 1);
                        close(sub);
                    }
                    if (unlinkat(fd, name, AT_REMOVEDIR) == 0) {
                        removed = true;
                        continue;
                    }
                }
            }
        }
        // Entries removed while the listing was read may have hidden others: list again until nothing is left
        // or nothing more can be removed.
        if (!removed) return;
    }
}

void removeTempDirNow() {
    const int state = g_tempDirState.exchange(0);
    if (state == 0) return;
    if (state == 2) {
        rmdir(g_tempDir);
        return;
    }
    // Moved aside first: threads still at work (an interrupted run) can no longer create files in it by name,
    // so that what is listed is all there is.
    const char* dir = rename(g_tempDir, g_tempDirGone) == 0 ? g_tempDirGone : g_tempDir;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        emptyDirectory(fd, 0);
        close(fd);
    }
    rmdir(dir);
}

void discardStaged() {
    const int used = g_used.load(std::memory_order_acquire);
    for (int i = 0; i < used && i < kSlots; ++i) {
        int expected = kStaged;
        if (g_slots[i].state.compare_exchange_strong(expected, kDone)) unlink(g_slots[i].temp);
    }
}

// SIGXFSZ: a file size limit reached mid-write ends the process unless the caller ignores it (then the write
// fails and the run reports it).
const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};

void signalCleanup(int sig) {
    emergencyCleanup();
    // The handler was reset to the default action on entry; deliver the signal again so that the process ends
    // as the signal dictates.
    raise(sig);
}

void exitCleanup() { emergencyCleanup(); }

}  // namespace

void emergencyCleanup() {
    g_aborting.store(true);
    discardStaged();
    removeTempDirNow();
}

void installCleanupHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        atexit(exitCleanup);
        at_quick_exit(exitCleanup);
        for (int sig : kCleanupSignals) {
            struct sigaction old;
            // A signal the caller chose to ignore (a job started with nohup, or in the background) stays ignored.
            if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = signalCleanup;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESETHAND | SA_NODEFER;
            sigaction(sig, &sa, nullptr);
        }
    });
}

void beginRun(const std::string& tempDir) {
    std::lock_guard<std::mutex> lock(g_mutex);
    joinReplacedClosers();
    const int used = g_used.exchange(0);
    for (int i = 0; i < used && i < kSlots; ++i) {
        Slot& s = g_slots[i];
        if (s.state.load() == kStaged) unlink(s.temp);
        s.state.store(kFree);
        free(s.temp);
        free(s.target);
        s.temp = s.target = nullptr;
    }
    g_inputs.clear();
    g_tempPrefix = tempDir.empty() ? std::string() : tempDir + "/";
    // The mode a plain open would give a new file; read once here, before the run's threads exist.
    g_umask = umask(0);
    umask(g_umask);
    g_aborting.store(false);
    g_staging.store(true);
}

void endRun() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_staging.store(false);
        discardStaged();
        g_inputs.clear();
        g_tempPrefix.clear();
        joinReplacedClosers();
    }
    removeTempDirNow();
}

bool staging() { return g_staging.load(); }

bool aborting() { return g_aborting.load(); }

void setTempDir(const std::string& path, bool created) {
    if (path.size() >= sizeof g_tempDir) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    memcpy(g_tempDir, path.c_str(), path.size() + 1);
    memcpy(g_tempDirGone, path.c_str(), path.size());
    memcpy(g_tempDirGone + path.size(), ".gone", 6);
    g_tempDirState.store(created ? 1 : 2);
}

void removeTempDir() { removeTempDirNow(); }

bool removeEmptyTempDir() {
    // The state is cleared only once the directory is gone: an exit clean-up meanwhile removes it as ever (and
    // finds nothing left if this removal came first).
    if (g_tempDirState.load() == 0) return true;
    if (rmdir(g_tempDir) != 0) return false;
    g_tempDirState.store(0);
    return true;
}

void addInput(const std::string& path) {
    struct stat st;
    if (path.empty() || path == "-" || stat(path.c_str(), &st) != 0) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    addInputLocked(st, path);
}

void noteRead(int fd, const char* path) {
    if (!g_staging.load(std::memory_order_relaxed) || !path) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_staging.load() || startsWith(path, g_tempPrefix)) return;
    addInputLocked(st, path);
}

std::string inputOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::string();
    std::lock_guard<std::mutex> lock(g_mutex);
    const Input* in = findInput(st.st_dev, st.st_ino);
    return in ? in->path : std::string();
}

// The file a path names: through a symbolic link, the file it points to (so that the link stays).
static std::string linkTarget(const std::string& path) {
    struct stat lst;
    if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            std::string target = real;
            free(real);
            return target;
        }
    }
    return path;
}

std::string writePath(const std::string& path) {
    if (!g_staging.load() || path.empty() || path == "-") return path;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_staging.load() || startsWith(path, g_tempPrefix)) return path;
    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return path;  // a device, a pipe: written in place
    if (exists) {
        if (const Input* in = findInput(st.st_dev, st.st_ino)) {
            fprintf(stderr, "Output file %s is the input file %s\n", path.c_str(), in->path.c_str());
            errno = EEXIST;
            return std::string();
        }
    }
    // Through a symbolic link the file it points to is replaced, and the link stays.
    const std::string target = linkTarget(path);
    const int used = g_used.load();
    for (int i = 0; i < used; ++i) {
        Slot& s = g_slots[i];
        if (s.state.load() == kStaged && target == s.target) {  // the writer opens it again
            ++s.opens;
            return s.temp;
        }
    }
    if (used >= kSlots || g_aborting.load()) {
        errno = used >= kSlots ? EMFILE : ECANCELED;
        return std::string();
    }
    std::string temp = directoryOf(target) + "/tessarin-XXXXXX.tmp";
    int fd = mkstemps(temp.data(), 4);
    if (fd < 0) return std::string();
    // mkstemps makes the file private; the output gets the mode of the file it replaces, or of a plain new file.
    fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~g_umask));
    close(fd);
    Slot& s = g_slots[used];
    s.temp = strdup(temp.c_str());
    s.target = strdup(target.c_str());
    s.opens = 1;
    s.state.store(kStaged, std::memory_order_release);
    g_used.store(used + 1, std::memory_order_release);
    return temp;
}

std::string currentPath(const std::string& path) {
    if (!g_staging.load()) return path;
    const std::string target = linkTarget(path);
    std::lock_guard<std::mutex> lock(g_mutex);
    const int used = g_used.load();
    for (int i = 0; i < used; ++i)
        if (g_slots[i].state.load() == kStaged && target == g_slots[i].target) return g_slots[i].temp;
    return path;
}

std::map<std::string, int> stagedOpens() {
    std::map<std::string, int> opens;
    std::lock_guard<std::mutex> lock(g_mutex);
    const int used = g_used.load();
    for (int i = 0; i < used; ++i)
        if (g_slots[i].state.load() == kStaged && g_slots[i].target) opens[g_slots[i].target] += g_slots[i].opens;
    return opens;
}

FILE* openOutput(const std::string& path, const char* mode) {
    const std::string target = writePath(path);
    if (target.empty()) return nullptr;
    return fopen(target.c_str(), mode);
}

bool wantsIndex(const std::string& path) {
    if (path.empty() || path == "-") return false;
    struct stat st;
    return stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

void removeOutput(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const int used = g_used.load();
        for (int i = 0; i < used; ++i) {
            Slot& s = g_slots[i];
            if (path != s.target && path != s.temp) continue;
            int expected = kStaged;
            if (s.state.compare_exchange_strong(expected, kDone)) unlink(s.temp);
            return;
        }
    }
    // While staging, a target that was never staged is the user's earlier output: it stays.
    if (g_staging.load()) return;
    // Only a regular file is ever removed: never a device such as /dev/null.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
}

int commit(std::string* error) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const int used = g_used.load();
    // A target that is an input (one read after its output was opened) stops the whole commit before any rename.
    for (int i = 0; i < used; ++i) {
        Slot& s = g_slots[i];
        if (s.state.load() != kStaged) continue;
        struct stat st;
        if (stat(s.target, &st) != 0) continue;
        if (const Input* in = findInput(st.st_dev, st.st_ino)) {
            if (error) *error = std::string("Output file ") + s.target + " is the input file " + in->path + "\n";
            discardStaged();
            return 1;
        }
    }
    // A replaced output is freed when the last of its files closes, after the renames and beside the run's end.
    std::vector<int> held;
    for (int i = 0; i < used; ++i) {
        Slot& s = g_slots[i];
        if (s.state.load() != kStaged) continue;
        const int fd = holdReplaced(s.target);
        if (fd >= 0) held.push_back(fd);
        if (rename(s.temp, s.target) != 0) {
            int err = errno;
            if (error)
                *error = std::string("Failed to write to ") + s.target + ": " + strerror(err) + " (renaming " +
                         s.temp + ")\n";
            discardStaged();
            closeReplaced(held);
            return 2;
        }
        s.state.store(kDone);
    }
    closeReplaced(held);
    return 0;
}

std::string identity(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
    std::string dir = directoryOf(path);
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char* real = realpath(dir.c_str(), nullptr);
    std::string out = std::string(real ? real : dir.c_str()) + "/" + name;
    free(real);
    return out;
}

}  // namespace OutputFiles
