#include "base/ProcessInfo.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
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

long releaseStartupPages() {
    FILE* f = fopen("/proc/self/smaps", "r");
    if (!f) return 0;
    struct Span {
        uintptr_t start = 0, end = 0;
        std::string file;
        bool readOnly = false;
        long rss = 0, anon = -1;
    };
    std::vector<Span> spans;
    std::set<std::string> code;   // files mapped with code: the program and its shared libraries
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
        unsigned long start, end;
        char perms[5];
        int path = 0;
        const char c = line[0];
        const bool mapping = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (mapping && sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &path) == 3) {
            char* name = line + path;
            name[strcspn(name, "\n")] = 0;
            Span s;
            s.start = uintptr_t(start);
            s.end = uintptr_t(end);
            if (path > 0 && name[0] == '/') s.file = name;
            s.readOnly = perms[1] != 'w' && perms[3] == 'p';
            if (!s.file.empty() && perms[2] == 'x') code.insert(s.file);
            spans.push_back(std::move(s));
            continue;
        }
        if (spans.empty()) continue;
        long kb;
        if (field(line, "Rss:", 4, kb)) spans.back().rss = kb;
        else if (field(line, "Anonymous:", 10, kb)) spans.back().anon = kb;
    }
    fclose(f);
    long released = 0;
    for (const Span& s : spans) {
        // A page of its own (written since it was mapped: relocated data) would be lost: its contents are not
        // the file's.
        if (!s.readOnly || s.anon != 0 || s.rss == 0 || !code.count(s.file)) continue;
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
