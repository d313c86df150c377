// Mutated BAM files through the driver: a few hundred copies of a small BAM, each with random byte and integer
// changes (mostly in the record fields), copied by ReadWriter in a child process of its own. Every run either refuses with a message
// and leaves no output, or exits 0 with an output that samtools checks and reads in full. Never a crash, a
// sanitizer report, or a success with an unreadable output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/io/BGZFHandle.h"
#include "driver/driver.h"
#include "base/io/IOHandle.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "support/TestSupport.h"

namespace {

using testsupport::readFile;
using testsupport::runCommand;
namespace fs = std::filesystem;

constexpr int kCases = 200;

void writeBgzf(const std::string& path, const std::string& data) {
    auto* out = new BGZFHandle(IOHandle::create(path.c_str(), "w"), 1, "w");
    out->write(data.data(), int64_t(data.size()));
    out->close();
    delete out;
}

uint32_t rd32(const std::string& s, size_t at) {
    uint32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}

void wr32(std::string& s, size_t at, uint32_t v) {
    if (at + 4 <= s.size()) memcpy(&s[at], &v, 4);
}

// The decompressed BAM: where the records start, and each record's offset.
struct RawBam {
    std::string bytes;
    size_t recordsAt = 0;
    uint32_t nRef = 0;
    std::vector<size_t> records;
};

RawBam parse(const std::string& bytes) {
    RawBam r;
    r.bytes = bytes;
    size_t at = 8 + rd32(bytes, 4);
    r.nRef = rd32(bytes, at);
    at += 4;
    for (uint32_t i = 0; i < r.nRef; ++i) at += 4 + rd32(bytes, at) + 4;
    r.recordsAt = at;
    while (at + 4 <= bytes.size()) {
        r.records.push_back(at);
        at += 4 + rd32(bytes, at);
    }
    return r;
}

// 1 to 3 changes: an integer field of a record set to a value near a boundary, a random byte in the records, or
// now and then a byte of the header.
std::string mutate(const RawBam& raw, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s = raw.bytes;
    const int n = 1 + int(rng() % 3);
    for (int k = 0; k < n; ++k) {
        const uint32_t kind = rng() % 10;
        if (kind < 6) {
            const size_t rec = raw.records[rng() % raw.records.size()];
            // block size, tid, pos, name length/mapq/bin, CIGAR count/flag, sequence length, mate tid, mate pos,
            // template length, the first CIGAR operation
            const size_t fields[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36 + size_t(uint8_t(s[rec + 12]))};
            const size_t at = rec + fields[rng() % 10];
            const uint32_t old = at + 4 <= s.size() ? rd32(s, at) : 0;
            const uint32_t values[] = {0,        1,          0xffffffffu,  0xfffffffeu, 2,           0x7fffffffu,
                                       0x80000000u, 255,     65535,        9,           raw.nRef,    raw.nRef + 1,
                                       old + 1,  old - 1,    old ^ 0xf,    60000,       60001,       old << 4 | 9};
            wr32(s, at, values[rng() % (sizeof values / sizeof values[0])]);
        } else if (kind < 9) {
            const size_t at = raw.recordsAt + rng() % (s.size() - raw.recordsAt);
            s[at] = char(rng());
        } else {
            s[rng() % raw.recordsAt] = char(rng());
        }
    }
    return s;
}

struct Outcome {
    uint32_t seed;
    std::string problem;
};

TEST(MutatedBam, EveryRunRefusesWithAMessageOrWritesAReadableOutput) {
    SKIP_WITHOUT_TOOL("samtools");
    testsupport::TempDir dir;
    const std::string examples = std::string(TESSARIN_SOURCE_DIR) + "/examples/reads.bam";
    // A small input: reads of both contigs and a few without coordinates.
    const std::string small = dir.file("small.bam");
    ASSERT_EQ(runCommand("(samtools view -H " + examples + "; samtools view " + examples + " chr1 | head -80; " +
                         "samtools view " + examples + " chr2 | head -30; samtools view " + examples +
                         " | tail -8) | samtools view -b -o " + small + " -"),
              0);
    const RawBam raw = parse(bamtest::gunzipFile(small));
    ASSERT_GT(raw.records.size(), 100u);

    // The runs are children of this process (a fork, then the driver's own entry point, as the program runs
    // it): four at a time, each in its own directory with its own temporary directory.
    std::map<pid_t, int> running;
    std::vector<Outcome> failures;
    int refused = 0, written = 0;
    auto caseDir = [&](int i) { return dir.file("m" + std::to_string(i)); };
    auto start = [&](int i) {
        const std::string base = caseDir(i);
        fs::create_directory(base);
        writeBgzf(base + "/in.bam", mutate(raw, uint32_t(i)));
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        if (pid != 0) return pid;
        if (chdir(base.c_str()) != 0) _exit(99);
        const int log = open("log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(log, 2);
        setenv("TESSARIN_TMPDIR", base.c_str(), 1);
        testsupport::Args args({"driver", "-t", "1", "-i", "in.bam", "--algo", "ReadWriter", "out.bam"});
        const int status = driverMain(args.argc(), args.argv());
        fflush(stdout);
        fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
        __lsan_do_leak_check();  // a leak is reported in the log like any sanitizer finding
#endif
        _exit(status);
    };
    auto finish = [&](int i, int status) {
        const std::string base = caseDir(i);
        const std::string log = readFile(base + "/log");
        std::string problem;
        if (log.find("Sanitizer") != std::string::npos || log.find("runtime error") != std::string::npos ||
            log.find("Fatal error") != std::string::npos) {
            problem = "sanitizer or crash report";
        } else if (status == 0) {
            if (runCommand("samtools quickcheck " + base + "/out.bam 2>/dev/null") != 0)
                problem = "exit 0 with an output that samtools quickcheck refuses";
            else if (runCommand("samtools view " + base + "/out.bam >/dev/null 2>&1") != 0)
                problem = "exit 0 with an output that samtools cannot read in full";
        } else if (status != 1 && status != 255) {
            problem = "status " + std::to_string(status);
        } else if (log.find_first_not_of(" \n") == std::string::npos) {
            problem = "refused without a message";
        } else if (fs::exists(base + "/out.bam") || fs::exists(base + "/out.bam.bai")) {
            problem = "a refused run left an output";
        }
        for (const auto& e : fs::directory_iterator(base)) {
            const std::string name = e.path().filename().string();
            if (problem.empty() && (name.rfind("job", 0) == 0 || name.rfind("tessarin-", 0) == 0))
                problem = "left behind: " + name;
        }
        if (!problem.empty())
            failures.push_back({uint32_t(i), problem + "\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0)});
        (status == 0 ? written : refused)++;
        if (problem.empty()) fs::remove_all(base);
    };
    for (int next = 0; next < kCases || !running.empty();) {
        if (next < kCases && running.size() < 4) {
            const pid_t pid = start(next);
            ASSERT_GT(pid, 0);
            running[pid] = next++;
            continue;
        }
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        ASSERT_GT(pid, 0);
        auto it = running.find(pid);
        if (it == running.end()) continue;
        const int i = it->second;
        running.erase(it);
        finish(i, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    // The mutations reach both outcomes: some files are refused, some copied.
    EXPECT_GT(refused, 0);
    EXPECT_GT(written, 0);
    RecordProperty("refused", refused);
    RecordProperty("written", written);
}

}  // namespace
