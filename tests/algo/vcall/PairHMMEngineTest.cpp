// The twelve pair-HMM engines against a float64 numpy reading of the recurrences (phmm_oracle.py), against
// each other (vector = scalar bit for bit) and against themselves (reuse = computing from scratch).
#include "algo/vcall/PairHMMEngines.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "base/Exception.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

const char* const kEngines[] = {"frh",    "drh",    "fhr",    "dhr",    "frhsse", "drhsse",
                                "fhrsse", "dhrsse", "frhavx", "drhavx", "fhravx", "dhravx"};

struct Case {
    std::string read, bq, iq, dq, gq;
    std::vector<std::string> haps;
};

std::string randomBases(std::mt19937& rng, int n) {
    static const char acgt[] = "ACGT";
    std::string s(n, 'A');
    for (char& c : s) c = acgt[rng() % 4];
    return s;
}

// A read of length n drawn from hap (when it is long enough) with a few errors, and a series of haplotypes
// around hap: shared prefixes and suffixes, prefixes of each other, repeats, one base, 'N', 'Z' pads.
Case makeCase(std::mt19937& rng, int n) {
    Case c;
    int m = std::clamp(n - 20 + (int)(rng() % 80), 1, 400);
    std::string hap = randomBases(rng, m);
    if (m >= n) {
        int off = rng() % (m - n + 1);
        c.read = hap.substr(off, n);
    } else {
        c.read = randomBases(rng, n);
    }
    for (char& b : c.read) {
        unsigned u = rng() % 100;
        if (u < 3) b = "ACGT"[rng() % 4];
        else if (u == 3) b = 'N';
    }
    auto quals = [&](int lo, int hi) {
        std::string q(n, 'I');
        for (char& x : q) x = (char)(33 + lo + rng() % (hi - lo + 1));
        return q;
    };
    c.bq = quals(2, 45);
    c.iq = quals(10, 50);
    c.dq = quals(10, 50);
    c.gq = rng() % 2 ? std::string(n, (char)(33 + 10)) : quals(3, 40);
    if (rng() % 8 == 0) {  // a read padded like a clip at a window edge, against padded haplotypes
        c.read = "ZZZ" + c.read + "ZZZ";
        for (std::string* q : {&c.bq, &c.iq, &c.dq, &c.gq}) *q = "III" + *q + "III";
        hap = "ZZZ" + hap + "ZZZ";
        m = (int)hap.size();
    }
    std::string mid = hap;
    mid[m / 2] = mid[m / 2] == 'A' ? 'C' : 'A';
    std::string early = hap, late = hap;
    early[0] = 'N';
    late[m - 1] = late[m - 1] == 'G' ? 'T' : 'G';
    c.haps = {hap, hap, mid, hap.substr(0, std::max(1, m / 3)), hap, hap + randomBases(rng, 1 + rng() % 10), "A",
              early, late, randomBases(rng, 1 + rng() % 30) + hap.substr(m / 2), mid};
    for (std::string& h : c.haps)
        if (h.size() > 400) h.resize(400);
    if (rng() % 2) std::shuffle(c.haps.begin(), c.haps.end(), rng);
    return c;
}

std::vector<Case> makeCases() {
    std::mt19937 rng(20240517);
    std::vector<Case> cases;
    // Every lane width W of the vector engines is met with W - 1, W and W + 1.
    for (int n : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 151, 150, 149})
        for (int rep = 0; rep < 3; ++rep) cases.push_back(makeCase(rng, n));
    while (cases.size() < 320) cases.push_back(makeCase(rng, 1 + rng() % 151));
    return cases;
}

std::string probeText(const std::vector<Case>& cases) {
    std::ostringstream s;
    for (const Case& c : cases) {
        s << c.read << ' ' << c.bq << ' ' << c.iq << ' ' << c.dq << ' ' << c.gq << ' ';
        for (size_t h = 0; h < c.haps.size(); ++h) s << (h ? "," : "") << c.haps[h];
        s << '\n';
    }
    return s.str();
}

void loadRead(PairHMM::Engine& e, const Case& c) {
    int n = (int)c.read.size();
    for (int j = 0; j < n; ++j)
        e.setTransition(n, j, (uint8_t)(c.bq[j] - 33), (uint8_t)(c.iq[j] - 33), (uint8_t)(c.dq[j] - 33),
                        (uint8_t)(c.gq[j] - 33));
}

void reserveFor(PairHMM::Engine& e, const Case& c) {
    int maxM = 0;
    for (const auto& h : c.haps) maxM = std::max(maxM, (int)h.size());
    e.reserve((int)c.read.size(), maxM, 0);
}

// The haplotypes of each case in the given order, reusing the matrix between them.
std::vector<std::vector<double>> runSeries(PairHMM::Engine& e, const std::vector<Case>& cases) {
    std::vector<std::vector<double>> out;
    for (const Case& c : cases) {
        reserveFor(e, c);
        loadRead(e, c);
        std::vector<double> row;
        for (const auto& h : c.haps)
            row.push_back(e.computeLikelihood((int)c.read.size(), c.read.data(), (int)h.size(), h.data(), false));
        out.push_back(row);
    }
    return out;
}

// Each engine's series over the shared cases, computed once per test program.
const std::vector<std::vector<double>>& seriesOf(const char* name) {
    static std::map<std::string, std::vector<std::vector<double>>> cache;
    auto it = cache.find(name);
    if (it == cache.end()) {
        std::unique_ptr<PairHMM::Engine> e(PairHMM::Engine::create(name));
        it = cache.emplace(name, runSeries(*e, makeCases())).first;
    }
    return it->second;
}

bool engineAvailable(const std::string& name) {
    if (name.ends_with("avx")) return pairHMMHasAVX();
    if (name.ends_with("sse")) return pairHMMHasSSE41();
    return true;
}

// The oracle's values for the shared cases, computed once.
const std::vector<std::vector<double>>* oracleValues(std::string& skipReason) {
    static std::vector<std::vector<double>> values;
    static std::string reason;
    static bool done = false;
    if (!done) {
        done = true;
        if (runCommand("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) {
            reason = "python3-numpy is not installed";
        } else {
            testsupport::TempDir dir;
            testsupport::writeFile(dir.file("in.txt"), probeText(makeCases()));
            std::string text;
            std::string cmd = "/usr/bin/python3 " TESSARIN_SOURCE_DIR "/tests/algo/vcall/phmm_oracle.py < " +
                              dir.file("in.txt");
            if (runCommand(cmd, &text) != 0) {
                reason = "oracle failed";
            } else {
                std::istringstream in(text);
                std::string line;
                while (std::getline(in, line)) {
                    std::istringstream ls(line);
                    std::vector<double> row;
                    std::string v;
                    while (ls >> v) row.push_back(std::stod(v));
                    values.push_back(row);
                }
            }
        }
    }
    skipReason = reason;
    return reason.empty() ? &values : nullptr;
}

}  // namespace

// One test, so that each engine's series is computed once: the vector engines first (bit for bit against
// their scalar class, always), then all twelve against the oracle (skipped without numpy).
TEST(PairHMMEngineTest, EnginesMatchTheirScalarClassAndTheFloat64Recurrences) {
    for (const char* scalar : {"frh", "drh", "fhr", "dhr"}) {
        const auto& want = seriesOf(scalar);
        for (const char* isa : {"sse", "avx"}) {
            std::string name = std::string(scalar) + isa;
            if (!engineAvailable(name)) {
                std::string msg = std::string(isa) == "avx" ? "AVX instructions are not supported"
                                                            : "SSE4.1 instructions are not supported";
                std::cout << "[ SKIPPED  ] engine " << name << ": the processor lacks its instructions\n";
                EXPECT_EQ(testsupport::errorOf([&] { delete PairHMM::Engine::create(name.c_str()); }), msg);
                continue;
            }
            EXPECT_EQ(seriesOf(name.c_str()), want) << name;
        }
    }

    std::string why;
    const auto* oracle = oracleValues(why);
    if (!oracle) GTEST_SKIP() << why;
    std::vector<Case> cases = makeCases();
    ASSERT_EQ(oracle->size(), cases.size());
    for (const char* name : kEngines) {
        if (!engineAvailable(name)) continue;
        const auto& got = seriesOf(name);
        bool isDouble = name[0] == 'd';
        int bad = 0;
        for (size_t r = 0; r < cases.size() && bad < 5; ++r)
            for (size_t h = 0; h < cases[r].haps.size(); ++h) {
                double o = (*oracle)[r][h], v = got[r][h];
                // Scaled values that fall out of a type's normal range are flushed to zero; the double engines
                // keep about 10^-270 (10^-308 times the scale 2^120), the float ones 10^-64 (the twin's limit).
                bool ok = isDouble ? (o <= -270 || std::fabs(v - o) <= 1e-9 * std::max(1.0, std::fabs(o)))
                                   : (o <= -64 || std::fabs(v - o) <= 1e-4);
                if (!ok && ++bad <= 5)
                    ADD_FAILURE() << name << " case " << r << " hap " << h << ": " << v << " vs " << o << " read "
                                  << cases[r].read << " hap " << cases[r].haps[h];
            }
    }
}

TEST(PairHMMEngineTest, ReuseEqualsComputingFromScratch) {
    std::vector<Case> cases = makeCases();
    cases.resize(120);
    for (const char* name : {"fhr", "drh", "fhravx", "frhavx", "dhrsse"}) {
        if (!engineAvailable(name)) continue;
        std::unique_ptr<PairHMM::Engine> e(PairHMM::Engine::create(name));
        auto series = runSeries(*e, cases);
        for (size_t r = 0; r < cases.size(); ++r) {
            const Case& c = cases[r];
            reserveFor(*e, c);
            for (size_t h = 0; h < c.haps.size(); ++h) {
                loadRead(*e, c);  // a fresh read: nothing reused
                double fresh = e->computeLikelihood((int)c.read.size(), c.read.data(), (int)c.haps[h].size(),
                                                    c.haps[h].data(), false);
                // The split row differs, so other cells (each rounded in T) enter the join: equal up to the
                // rounding of T.
                if (h > 0 && c.haps[h] == c.haps[h - 1]) EXPECT_EQ(series[r][h], series[r][h - 1]);
                if (fresh == series[r][h] || (name[0] == 'f' && fresh < -64)) continue;  // float range lost
                double tol = name[0] == 'd' ? 1e-12 * std::max(1.0, std::fabs(fresh)) : 1e-5;
                EXPECT_NEAR(series[r][h], fresh, tol) << name << " " << r << " " << h;
            }
        }
    }
}

TEST(PairHMMEngineTest, FactoryNamesAndScale) {
    EXPECT_EQ(PairHMM::Engine::create("fhrx"), nullptr);
    EXPECT_EQ(PairHMM::Engine::create("FHR"), nullptr);
    EXPECT_EQ(PairHMM::Engine::create(""), nullptr);
    EXPECT_EQ(EngineBase<double>::kLog10Scale, 36.12359947967774);
    EXPECT_EQ((double)EngineBase<float>::kLog10Scale, 36.123600006103516);
    // A perfect one-base read against a one-base haplotype: log10(priorMatch) exactly, up to the scale.
    std::unique_ptr<PairHMM::Engine> e(PairHMM::Engine::create("dhr"));
    e->reserve(1, 1, 0);
    e->setTransition(1, 0, 30, 45, 45, 10);
    unsigned csr = _mm_getcsr();
    double v = e->computeLikelihood(1, "A", 1, "A", false);
    EXPECT_EQ(_mm_getcsr(), csr);  // flush-to-zero only while the engine runs
    volatile double tiny = 1e-310;
    EXPECT_GT(tiny * 0.5, 0.0);
    double pm = 1 - std::pow(10.0, -3.0), gm = 1 - std::pow(10.0, -1.0);
    EXPECT_NEAR(v, std::log10(pm * gm), 1e-12);
}
