// Pair-HMM engine throughput: cells per second on one core, cold (every haplotype on a freshly loaded read, so
// nothing is reused), for 150-base reads against 400-base haplotypes; and two limits of the same core measured
// by micro-loops: the 8-float-lane multiply+add throughput (a cell costs about 12 such lane operations) and the
// latency of a dependent multiply-then-add chain (the carried state allows one cell per chain step).
//
//   phmm_bench [--reads N] [--haps K] [--read-len L] [--hap-len M] ENGINE...
// Prints one line per engine: "ENGINE cells_per_s", then "lane_limit cells_per_s" and
// "chain_limit cells_per_s".
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/PairHMMEngines.h"

namespace {

// The thread's processor time: on a shared machine the figures then count only the time this core spent on
// the loop, not the time other processes held it.
double now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

struct Input {
    std::vector<std::string> reads, haps;
    std::vector<std::vector<uint8_t>> quals;
};

Input makeInput(int numReads, int numHaps, int readLen, int hapLen) {
    std::mt19937 rng(5);
    auto bases = [&](int n) {
        std::string s(n, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        return s;
    };
    Input in;
    for (int h = 0; h < numHaps; ++h) in.haps.push_back(bases(hapLen));
    for (int r = 0; r < numReads; ++r) {
        const std::string& h = in.haps[r % numHaps];
        std::string s = h.substr(rng() % (hapLen - readLen + 1), readLen);
        for (int k = 0; k < 3; ++k) s[rng() % readLen] = "ACGT"[rng() % 4];
        in.reads.push_back(s);
        std::vector<uint8_t> q(readLen);
        for (auto& x : q) x = (uint8_t)(20 + rng() % 21);
        in.quals.push_back(q);
    }
    return in;
}

double runEngine(const char* name, const Input& in, double& sink) {
    std::unique_ptr<PairHMM::Engine> e(PairHMM::Engine::create(name));
    if (!e) {
        fprintf(stderr, "unknown engine %s\n", name);
        exit(1);
    }
    int n = (int)in.reads[0].size(), m = (int)in.haps[0].size();
    e->reserve(n, m, 0);
    double cells = 0;
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
        double t0 = now();
        cells = 0;
        for (size_t r = 0; r < in.reads.size(); ++r)
            for (const std::string& h : in.haps) {
                for (int j = 0; j < n; ++j) e->setTransition(n, j, in.quals[r][j], 45, 45, 10);
                sink += e->computeLikelihood(n, in.reads[r].data(), m, h.data(), false);
                cells += (double)n * m;
            }
        double rate = cells / (now() - t0);
        if (rate > best) best = rate;
    }
    return best;
}

typedef float F8 __attribute__((vector_size(32)));

// Independent 8-lane multiply+add chains, enough of them to cover the latency of a multiply and an add, kept in
// registers: lane operations per second.
__attribute__((target("avx"), noinline)) double laneOpsPerSecond() {
    const long iters = 20000000;
    F8 b = F8{} + 0.999999f, c = F8{} + 1e-7f;
    F8 a0 = F8{} + 0.f, a1 = F8{} + 1.f, a2 = F8{} + 2.f, a3 = F8{} + 3.f, a4 = F8{} + 4.f, a5 = F8{} + 5.f,
       a6 = F8{} + 6.f, a7 = F8{} + 7.f, a8 = F8{} + 8.f, a9 = F8{} + 9.f, a10 = F8{} + 10.f, a11 = F8{} + 11.f;
    double t0 = now();
    for (long i = 0; i < iters; ++i) {
        a0 = a0 * b + c, a1 = a1 * b + c, a2 = a2 * b + c, a3 = a3 * b + c, a4 = a4 * b + c, a5 = a5 * b + c;
        a6 = a6 * b + c, a7 = a7 * b + c, a8 = a8 * b + c, a9 = a9 * b + c, a10 = a10 * b + c, a11 = a11 * b + c;
        __asm__ volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5), "+x"(a6), "+x"(a7),
                         "+x"(a8), "+x"(a9), "+x"(a10), "+x"(a11));
    }
    double t = now() - t0;
    volatile float sink = a0[0] + a1[1] + a2[2] + a3[3] + a4[4] + a5[5] + a6[6] + a7[7] + a8[0] + a9[1] + a10[2] +
                          a11[3];
    (void)sink;
    return (double)iters * 12 * 8 * 2 / t;  // 12 vectors x 8 lanes x (mul + add)
}

// One dependent multiply-then-add chain: steps per second.
__attribute__((noinline)) double chainStepsPerSecond() {
    const long iters = 100000000;
    float x = 1.0f, b = 0.999999f, c = 1e-7f;
    double t0 = now();
    for (long i = 0; i < iters; ++i) {
        x = x * b + c;
        __asm__ volatile("" : "+x"(x));
    }
    double t = now() - t0;
    volatile float sink = x;
    (void)sink;
    return (double)iters / t;
}

}  // namespace

int main(int argc, char** argv) {
    int numReads = 100, numHaps = 4, readLen = 150, hapLen = 400;
    std::vector<const char*> engines;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--reads" && i + 1 < argc) numReads = atoi(argv[++i]);
        else if (a == "--haps" && i + 1 < argc) numHaps = atoi(argv[++i]);
        else if (a == "--read-len" && i + 1 < argc) readLen = atoi(argv[++i]);
        else if (a == "--hap-len" && i + 1 < argc) hapLen = atoi(argv[++i]);
        else engines.push_back(argv[i]);
    }
    if (engines.empty()) engines = {"fhr", "fhravx", "frh", "frhavx"};
    Input in = makeInput(numReads, numHaps, readLen, hapLen);
    double sink = 0;
    for (const char* name : engines) {
        if ((strstr(name, "avx") && !pairHMMHasAVX()) || (strstr(name, "sse") && !pairHMMHasSSE41())) {
            printf("%s\tskipped (instructions not supported)\n", name);
            continue;
        }
        printf("%s\t%.4g\n", name, runEngine(name, in, sink));
        fflush(stdout);
    }
    if (pairHMMHasAVX()) printf("lane_limit\t%.4g\n", laneOpsPerSecond() / 12.0);
    printf("chain_limit\t%.4g\n", chainStepsPerSecond());
    if (sink == 12345.0) printf("\n");
    return 0;
}
