#include "base/ProcessInfo.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define TESSARIN_X86 1
#endif

namespace {

struct CpuId {
    bool valid = false;
    char vendor[13] = {};
    unsigned signature = 0;                    // leaf 1 EAX: family, model, stepping
    unsigned ecx1 = 0, edx1 = 0;               // leaf 1 feature words
    unsigned ebx7 = 0, ecx7 = 0, edx7 = 0;     // leaf 7 sub-leaf 0 feature words
    bool ymmEnabled = false;                   // the OS saves the SSE and AVX register state
};

#ifdef TESSARIN_X86
__attribute__((target("xsave"))) unsigned long long readXcr0() {
    return __builtin_ia32_xgetbv(0);
}
#endif

CpuId identify() {
    CpuId id;
#ifdef TESSARIN_X86
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return id;
    unsigned maxLeaf = eax;
    memcpy(id.vendor, &ebx, 4);
    memcpy(id.vendor + 4, &edx, 4);
    memcpy(id.vendor + 8, &ecx, 4);
    id.valid = true;
    if (maxLeaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        id.signature = eax;
        id.ecx1 = ecx;
        id.edx1 = edx;
    }
    if (maxLeaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        id.ebx7 = ebx;
        id.ecx7 = ecx;
        id.edx7 = edx;
    }
    const unsigned kOsxsave = 1u << 27;
    if (id.ecx1 & kOsxsave) id.ymmEnabled = (readXcr0() & 6) == 6;
#endif
    return id;
}

const CpuId& cpu() {
    static const CpuId id = identify();
    return id;
}

}  // namespace

long getPeakMemory() {
    rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    return ru.ru_maxrss * 1024L;
}

long getCurrentMemory() {
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    int n = fscanf(f, "%lu %lu", &size, &resident);
    fclose(f);
    long page = sysconf(_SC_PAGESIZE);
    if (n != 2 || page <= 0) return 0;
    return static_cast<long>(resident) * page;
}

namespace {

// A mapping of the memory map: its range, its file and whether it is private and read-only.
struct Span {
    uintptr_t start = 0, end = 0;
    std::string file;
    bool readOnly = false;
    long rss = 0;    // KiB resident
    // Pages of its own (written since it was mapped): resident private copies and pages swapped out, in KiB;
    // -1 while not known.
    long anon = -1, swap = 0;
    bool own() const { return anon != 0 || swap != 0; }
};

// Parses a mapping line of /proc/self/maps or /proc/self/smaps ("start-end perms offset dev inode path").
bool parseMapping(char* line, Span& s, std::set<std::string>& code) {
    const char c = line[0];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    unsigned long start, end;
    char perms[5];
    int path = 0;
    if (sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &path) != 3) return false;
    char* name = line + path;
    name[strcspn(name, "\n")] = 0;
    s = Span();
    s.start = uintptr_t(start);
    s.end = uintptr_t(end);
    if (path > 0 && name[0] == '/') s.file = name;
    s.readOnly = perms[1] != 'w' && perms[3] == 'p';
    if (!s.file.empty() && perms[2] == 'x') code.insert(s.file);
    return true;
}

bool candidate(const Span& s, const std::set<std::string>& code) {
    return s.readOnly && !s.file.empty() && code.count(s.file);
}

// The memory map with the resident and private pages of the candidate mappings from the page map, which the
// kernel reads for those mappings alone: false when it cannot be read.
bool scanPageMap(std::vector<Span>& spans, std::set<std::string>& code) {
    FILE* f = fopen("/proc/self/maps", "r");
    if (!f) return false;
    char line[PATH_MAX + 256];
    while (fgets(line, sizeof line, f)) {
        Span s;
        if (parseMapping(line, s, code)) spans.push_back(std::move(s));
    }
    fclose(f);
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const long page = sysconf(_SC_PAGESIZE);
    // Per page: bit 63 present, bit 62 swapped out, bit 61 a page of the file (clear for a private copy).
    constexpr uint64_t kPresent = 1ull << 63, kSwapped = 1ull << 62, kFilePage = 1ull << 61;
    std::vector<uint64_t> entries(4096);
    bool ok = page > 0;
    for (Span& s : spans) {
        if (!ok || !candidate(s, code)) continue;
        const uint64_t first = s.start / (uint64_t)page, last = s.end / (uint64_t)page;
        s.anon = 0;
        for (uint64_t p = first; p < last && !s.own();) {
            const size_t n = (size_t)std::min<uint64_t>(entries.size(), last - p);
            const ssize_t got = pread(fd, entries.data(), n * sizeof(uint64_t), (off_t)(p * sizeof(uint64_t)));
            if (got != (ssize_t)(n * sizeof(uint64_t))) {
                ok = false;
                break;
            }
            for (size_t k = 0; k < n; ++k) {
                const uint64_t e = entries[k];
                if (e & kSwapped) {
                    s.swap += page / 1024;
                } else if (e & kPresent) {
                    s.rss += page / 1024;
                    if (!(e & kFilePage)) s.anon += page / 1024;
                }
            }
            p += n;
        }
    }
    close(fd);
    return ok;
}

// The same from /proc/self/smaps, which the kernel builds by walking the pages of every mapping.
bool scanSmaps(std::vector<Span>& spans, std::set<std::string>& code) {
    FILE* f = fopen("/proc/self/smaps", "r");
    if (!f) return false;
    char line[PATH_MAX + 256];
    // A mapping's line starts with its address in lower-case hexadecimal, each of its fields with a capital; only
    // those lines go through sscanf (the file has some twenty lines per mapping).
    auto field = [](const char* text, const char* key, size_t keyLength, long& out) {
        if (strncmp(text, key, keyLength) != 0) return false;
        char* end = nullptr;
        const long v = strtol(text + keyLength, &end, 10);
        if (end == text + keyLength) return false;
        out = v;
        return true;
    };
    while (fgets(line, sizeof line, f)) {
        Span s;
        if (parseMapping(line, s, code)) {
            spans.push_back(std::move(s));
            continue;
        }
        if (spans.empty()) continue;
        long kb;
        if (field(line, "Rss:", 4, kb)) spans.back().rss = kb;
        else if (field(line, "Anonymous:", 10, kb)) spans.back().anon = kb;
        else if (field(line, "Swap:", 5, kb)) spans.back().swap = kb;
    }
    fclose(f);
    return true;
}

}  // namespace

long releaseStartupPages() {
    std::vector<Span> spans;
    std::set<std::string> code;  // files mapped with code: the program and its shared libraries
    if (!scanPageMap(spans, code)) {
        spans.clear();
        code.clear();
        if (!scanSmaps(spans, code)) return 0;
    }
    long released = 0;
    for (const Span& s : spans) {
        // A page of its own (written since it was mapped: relocated data) would be lost: its contents are not
        // the file's.
        if (!candidate(s, code) || s.own() || s.rss == 0) continue;
        if (madvise(reinterpret_cast<void*>(s.start), s.end - s.start, MADV_DONTNEED) == 0) released += s.rss * 1024;
    }
    return released;
}

double getWallTime() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec * 1e-6;
}

const char* getSystemInfo() {
    static const std::string* text = [] {
        std::string s;
        char line[256];
        utsname u;
        if (uname(&u) == 0) {
            snprintf(line, sizeof line, "os version: %s %s\n", u.sysname, u.release);
            s += line;
        }
        const CpuId& id = cpu();
        if (id.valid) {
            snprintf(line, sizeof line, "cpu vendor: %s\n", id.vendor);
            s += line;
            snprintf(line, sizeof line, "cpu signature: 0x%08x\n", id.signature);
            s += line;
            snprintf(line, sizeof line, "cpu features: %08x %08x %08x %08x %08x\n", id.edx1, id.ecx1, id.ebx7,
                     id.ecx7, id.edx7);
            s += line;
        }
        return s.empty() ? nullptr : new std::string(s);
    }();
    return text ? text->c_str() : nullptr;
}

bool cpuHasSSE41() {
    return cpu().ecx1 & (1u << 19);
}

bool cpuHasPCLMUL() {
    return cpu().ecx1 & (1u << 1);
}

bool cpuHasAVX() {
    return cpu().ymmEnabled && (cpu().ecx1 & (1u << 28));
}

bool cpuHasAVX2() {
    return cpuHasAVX() && (cpu().ebx7 & (1u << 5));
}
