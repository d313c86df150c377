// BGZF throughput: compresses or decompresses a file through BGZFHandle, optionally with a thread_coop pool.
//   bgzf_bench generate <megabytes> <path>       synthetic SAM-like text
//   bgzf_bench compress <threads> <level> <in> <out.gz>
//   bgzf_bench decompress <in.gz> <out>
// Prints the wall time in seconds on standard output. bench/run-bgzf drives it against bgzip.
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/io/BGZFHandle.h"
#include "base/io/IOHandle.h"
#include "base/thread_coop.h"

namespace {

double now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
}

// Being noreturn, it lets callers go on without an else branch. It leaves through exit, so
// destructors of the callers' locals do not run.
[[noreturn]] void die(const std::string& what) {
    fprintf(stderr, "bgzf_bench: %s\n", what.c_str());
    exit(1);
}

// Never returns null: a failed open ends the program with the errno text, so callers use the
// handle unchecked.
IOHandle* openOrDie(const char* path, const char* mode) {
    IOHandle* h = IOHandle::create(path, mode);
    if (!h) die(std::string("cannot open ") + path + ": " + strerror(errno));
    return h;
}

int generate(long megabytes, const char* path) {
    FILE* out = fopen(path, "wb");
    if (!out) die(std::string("cannot create ") + path);
    // The fixed seed makes repeated runs of one build write the same text. It must not be zero,
    // because xorshift would then yield only zeros.
    uint64_t s = 0x9e3779b97f4a7c15ULL;
    auto rnd = [&s] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    static const char bases[] = "ACGT";
    const size_t target = size_t(megabytes) << 20;
    size_t written = 0;
    std::string line;
    long pos = 10000;
    int chr = 1;
    // The size is tested before each line, so the last line is written whole and the file can end
    // slightly above the target.
    for (long n = 0; written < target; ++n) {
        line.clear();
        // Positions grow by 0 to 199 a line, which keeps them in order within a chromosome. Past
        // the limit they restart on the next one, and after chr22 the modulo leads back to chr1.
        pos += long(rnd() % 200);
        if (pos > 240000000) {
            pos = 10000;
            chr = chr % 22 + 1;
        }
        char head[200];
        snprintf(head, sizeof head, "HX%ld:4:%ld:%ld\t%d\tchr%d\t%ld\t60\t100M\t=\t%ld\t%d\t", n / 7, long(rnd() % 1200),
                 long(rnd() % 30000), int(rnd() % 4 ? 99 : 147), chr, pos, pos + long(rnd() % 400), 300);
        line += head;
        for (int i = 0; i < 100; ++i) line += bases[rnd() & 3];
        line += '\t';
        // Qualities: runs of similar values, as real runs give.
        int q = 30;
        for (int i = 0; i < 100; ++i) {
            const uint64_t r = rnd();
            // One draw in five picks a new quality from 10 to 40, and the others repeat the last
            // one. Written with the '!' offset, the characters run from '+' to 'I'.
            if (r % 5 == 0) q = 10 + int(r % 31);
            line += char('!' + q);
        }
        line += "\tRG:Z:grp1\tNM:i:" + std::to_string(rnd() % 3) + "\n";
        fwrite(line.data(), 1, line.size(), out);
        written += line.size();
    }
    // fclose flushes what stdio still holds, so a write that fails at this late point also turns
    // into exit status 1.
    return fclose(out) == 0 ? 0 : 1;
}

int compress(int threads, int level, const char* in, const char* outPath) {
    std::unique_ptr<IOHandle> src(openOrDie(in, "r"));
    // Declared before out so that it is destroyed after it: the handle never outlives the pool it
    // was given.
    std::unique_ptr<thread_coop> pool;
    const double t0 = now();
    BGZFHandle out(openOrDie(outPath, "w"), level, "w");
    if (threads > 1) {
        pool = std::make_unique<thread_coop>();
        pool->start(threads);
        // A refusal is fatal, since a run that went on without the pool would be reported under
        // the wrong thread count.
        if (out.enableAsync(pool.get(), nullptr, nullptr, 0) != 1) die("asynchronous compression refused");
    }
    std::vector<char> buf(1 << 20);
    int64_t n;
    while ((n = src->read(buf.data(), int64_t(buf.size()))) > 0)
        if (out.write(buf.data(), n) != n) die(std::string("write failed: ") + out.strerror());
    // The loop ends on 0 at end of input and on a negative value for an error, so the two are told
    // apart here.
    if (n < 0) die("read failed");
    // Closing belongs to the measured time and is checked before printing, so a failed run leaves
    // no number on standard output. The pool is stopped only after the handle is closed.
    if (out.close() != 0) die(std::string("close failed: ") + out.strerror());
    printf("%.3f\n", now() - t0);
    if (pool) pool->stop();
    return 0;
}

// Runs without a pool. The clock starts before both files are opened, while compress opens its
// source first and then starts timing.
int decompress(const char* in, const char* outPath) {
    const double t0 = now();
    BGZFHandle src(openOrDie(in, "r"), -1, "r");
    std::unique_ptr<IOHandle> out(openOrDie(outPath, "w"));
    std::vector<char> buf(1 << 20);
    int64_t n;
    while ((n = src.read(buf.data(), int64_t(buf.size()))) > 0)
        if (out->write(buf.data(), n) != n) die("write failed");
    if (n < 0) die(std::string("read failed: ") + src.strerror());
    if (out->close() != 0) die("close failed");
    printf("%.3f\n", now() - t0);
    return 0;
}

}  // namespace

// Each command needs its exact argument count. Anything else prints the usage and returns 2, which
// sets a wrong call apart from the status 1 of a failed run.
int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "generate" && argc == 4) return generate(atol(argv[2]), argv[3]);
    if (cmd == "compress" && argc == 6) return compress(atoi(argv[2]), atoi(argv[3]), argv[4], argv[5]);
    if (cmd == "decompress" && argc == 4) return decompress(argv[2], argv[3]);
    fprintf(stderr,
            "usage: bgzf_bench generate <megabytes> <path>\n"
            "       bgzf_bench compress <threads> <level> <in> <out.gz>\n"
            "       bgzf_bench decompress <in.gz> <out>\n");
    return 2;
}
