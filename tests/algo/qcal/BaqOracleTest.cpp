// The alignment model of base alignment quality against htslib's probaln_glocal (Debian libhts-dev), on random
// query/window pairs with substitutions, indels, N bases, qualities 2..93 and windows longer than the query. A
// small C program is compiled against htslib at test time; the test skips when that is not possible.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/qcal/AlignQualBase.h"
#include "support/TestSupport.h"

namespace {

const char kOracle[] = R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <htslib/hts.h>
static int code(char c) { switch (c) { case 'A': return 0; case 'C': return 1; case 'G': return 2; case 'T': return 3; } return 4; }
int main(void) {
    int n; if (scanf("%d", &n) != 1) return 1;
    static char ref[100000], query[100000]; static uint8_t r[100000], q[100000], qual[100000], out[100000]; static int state[100000];
    for (int c = 0; c < n; ++c) {
        int lr, lq, bw; if (scanf("%d %d %d %s %s", &lr, &lq, &bw, ref, query) != 5) return 1;
        for (int i = 0; i < lr; ++i) r[i] = code(ref[i]);
        for (int i = 0; i < lq; ++i) { int v; if (scanf("%d", &v) != 1) return 1; qual[i] = v < 4 ? 4 : v; q[i] = code(query[i]); }
        probaln_par_t par = {1e-4f, 0.1f, bw};
        probaln_glocal(r, lr, q, lq, qual, &par, state, out);
        for (int i = 0; i < lq; ++i) printf("%d %d ", state[i], out[i]);
        printf("\n");
    }
    return 0;
}
)";

TEST(BaqOracle, StatesAndQualitiesMatchHtslib) {
    testsupport::TempDir dir;
    const std::string src = dir.file("oracle.c"), exe = dir.file("oracle");
    testsupport::writeFile(src, kOracle);
    if (testsupport::runCommand("cc -O1 -o " + exe + " " + src + " -lhts >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "htslib (libhts-dev) is not available: the alignment-model oracle is skipped";

    std::mt19937 rng(7);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const char* bases = "ACGT";
    struct Case {
        std::string ref, query;
        std::vector<uint8_t> quals;
    };
    std::vector<Case> cases;
    const int kCases = 10000;
    for (int c = 0; c < kCases; ++c) {
        Case k;
        int lq = pick(2, 60);
        std::string read;
        for (int i = 0; i < lq; ++i) read += bases[pick(0, 3)];
        // the window: the read's bases with substitutions, indels and N, plus flanks
        std::string genome;
        for (int i = 0; i < lq; ++i) {
            int roll = pick(0, 99);
            if (roll < 4) genome += bases[pick(0, 3)];
            else if (roll < 6) continue;                       // the read has an inserted base
            else if (roll < 8) genome += read[(size_t)i], genome += bases[pick(0, 3)];  // a deleted base
            else if (roll < 9) genome += 'N';
            else genome += read[(size_t)i];
        }
        if (pick(0, 9) == 0 && lq > 3) read[(size_t)pick(0, lq - 1)] = 'N';
        std::string left, right;
        int fl = pick(0, 3), fr = pick(0, c % 5 == 0 ? 25 : 3);
        for (int i = 0; i < fl; ++i) left += bases[pick(0, 3)];
        for (int i = 0; i < fr; ++i) right += bases[pick(0, 3)];
        k.ref = left + genome + right;
        if (k.ref.empty()) k.ref = "A";
        k.query = read;
        for (int i = 0; i < lq; ++i) k.quals.push_back((uint8_t)pick(2, 93));
        cases.push_back(std::move(k));
    }

    std::ostringstream in;
    in << cases.size() << "\n";
    for (const Case& k : cases) {
        in << k.ref.size() << " " << k.query.size() << " 7 " << k.ref << " " << k.query << "\n";
        for (uint8_t q : k.quals) in << (int)q << " ";
        in << "\n";
    }
    testsupport::writeFile(dir.file("in.txt"), in.str());
    std::string out;
    ASSERT_EQ(testsupport::runCommand(exe + " < " + dir.file("in.txt"), &out), 0);

    qcal::AlignQualBase state;
    std::istringstream lines(out);
    int mismatches = 0;
    std::string firstDiff;
    for (size_t c = 0; c < cases.size(); ++c) {
        const Case& k = cases[c];
        const int lq = (int)k.query.size();
        std::vector<int32_t> st((size_t)lq);
        std::vector<uint8_t> q((size_t)lq);
        state.baqHmm(k.ref.data(), (int)k.ref.size(), k.query.data(), lq, k.quals.data(), st.data(), q.data());
        for (int i = 0; i < lq; ++i) {
            int os, oq;
            ASSERT_TRUE(lines >> os >> oq) << "oracle output ends early at case " << c;
            // The floor of 4 is this system's own (htslib keeps lower values). A posterior of exactly 1 gives an
            // infinite quality, which is 99 here; htslib's integer conversion of it comes out as 0.
            if (oq == 0 && q[(size_t)i] == 99) oq = 99;
            oq = std::max(oq, 4);
            if (os != st[(size_t)i] || oq != q[(size_t)i]) {
                if (firstDiff.empty())
                    firstDiff = "case " + std::to_string(c) + " base " + std::to_string(i) + " ref " + k.ref +
                                " query " + k.query + ": htslib " + std::to_string(os) + "/" + std::to_string(oq) +
                                ", ours " + std::to_string(st[(size_t)i]) + "/" + std::to_string(q[(size_t)i]);
                ++mismatches;
            }
        }
    }
    EXPECT_EQ(mismatches, 0) << firstDiff;
}

}  // namespace
