#include "algo/umi/BranchTreeModel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "base/MathUtil.h"

namespace UMI_MODEL {

namespace {

const uint64_t* factorials() {
    static const struct Table {
        uint64_t f[21];
        Table() {
            f[0] = 1;
            for (int i = 1; i <= 20; ++i) f[i] = f[i - 1] * (uint64_t)i;
        }
    } table;
    return table.f;
}

struct Configuration {
    int g[4];
    double w;
};

// Per-thread lists of the combination, kept between calls.
struct Scratch {
    std::vector<uint8_t> quals[4];
    std::vector<Observation> converted;
};
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// The terms of an error probability e = 10^(-q / 10) (q below 100) that the combination multiplies and adds,
// computed as the combination would compute them from e.
struct QualTerms {
    double keep[100];   // 1 - e
    double err[100];    // e / 3
    double ratio[100];  // (e / 3) / (1 - e)
    QualTerms() {
        for (int q = 0; q < 100; ++q) {
            const double e = std::pow(10.0, -q / 10.0);
            keep[q] = 1 - e;
            err[q] = e / 3;
            ratio[q] = (e / 3) / (1 - e);
        }
    }
};
const QualTerms& qualTerms() {
    static const QualTerms terms;
    return terms;
}

// The multinomials of a configuration's target base: (g + k - 1)! / g! for g members and k bases present, tabled
// where the exact factorial path of multinomial gives them (g + k - 1 <= 20).
struct TargetMultinomials {
    double v[21][5];
    TargetMultinomials() {
        for (int g = 0; g <= 20; ++g)
            for (int k = 1; k <= 4; ++k)
                v[g][k] = g + k - 1 <= 20 ? multinomial(g + k - 1, g, k > 1, k > 2, k > 3) : 0;
    }
};
const TargetMultinomials& targetMultinomials() {
    static const TargetMultinomials table;
    return table;
}

// The factors of positions where every read shows one base at one quality, per thread: a slot holds one
// (model, quality, count) key; models are told apart by a serial number that every setting of factors renews.
// Plain data, so that the thread's tables start zeroed (serial 0 matches no model). The tables are made at a
// thread's first use: as thread-local arrays (24 kB) they were zeroed for every thread the program starts.
struct UnanimousFactors {
    uint64_t serial;
    int qual, count;
    double agree, other;
};
constexpr unsigned kUnanimousSlots = 256;
UnanimousFactors& unanimousSlot(int qual, int count) {
    thread_local std::unique_ptr<UnanimousFactors[]> slots;
    if (!slots) [[unlikely]]
        slots.reset(new UnanimousFactors[kUnanimousSlots]());
    return slots[((unsigned)qual * 37u + (unsigned)count) & (kUnanimousSlots - 1)];
}
// Lists up to this long are combined from arrays on the stack, and their unanimous factors kept per thread.
constexpr int kSmall = 32;
struct MixedFactors {
    uint64_t serial;
    int qual;
    int c[4];
    double r[4];
};
constexpr unsigned kMixedSlots = 256;
MixedFactors* mixedFactors() {
    thread_local std::unique_ptr<MixedFactors[]> slots;
    if (!slots) [[unlikely]]
        slots.reset(new MixedFactors[kMixedSlots]());
    return slots.get();
}
std::atomic<uint64_t> lastSerial{0};

uint8_t qualOfError(const double* r) {
    const double e = 1 - r[0] / (r[0] + r[1] + r[2] + r[3]);
    if (!(e >= 1e-25)) return 255;
    return (uint8_t)std::nearbyint(-10 * std::log10(e));
}

}  // namespace

double multinomial(int t, int a, int b, int c, int d) {
    if (t <= 20) {
        const uint64_t* f = factorials();
        return (double)(f[t] / (f[a] * f[b] * f[c] * f[d]));
    }
    double l = log10Factorial(t);
    for (int x : {a, b, c, d})
        if (x) l -= log10Factorial(x);
    return std::pow(10.0, l);
}

double PCRAsBranchTreeBaseErrorModel::factor(int64_t c) const {
    const int64_t n = (int64_t)mu.size();
    if (c <= 0) return 0;
    return (c < n ? mu[(size_t)(c - 1)] : mu[(size_t)(n - 1)]) / 3;
}

double PCRAsBranchTreeBaseErrorModel::keepPower(int k) const {
    return k >= 0 && k < (int)keepPowers.size() ? keepPowers[(size_t)k] : intPower(1 - mu[0], k);
}

void PCRAsBranchTreeBaseErrorModel::init(bool paired, double rate) {
    muModel.reset(new SimpleBaseErrorModelWithLookupTable);
    muModel->init(paired, rate);
    // The quality tables need only a few pair vectors of rate 0: computed directly, not tabled.
    zeroRateModel.reset(new SimpleBaseErrorModelWithLookupTable);
    zeroRateModel->init(false, 0);
}

void PCRAsBranchTreeBaseErrorModel::setMuFactors(int /*qualArg*/, const double* factors, int n) {
    mu.assign(factors, factors + n);
    serial = ++lastSerial;
    keepPowers.resize(17);
    for (int k = 0; k <= 16; ++k) keepPowers[(size_t)k] = intPower(1 - mu[0], k);
    phredError.resize(100);
    for (int q = 0; q < 100; ++q) phredError[(size_t)q] = std::pow(10.0, -q / 10.0);
    muModel.reset();
    zeroRateModel.reset();
    init(true, mu[0]);
    // Propagation uses the copy step of the first factor.
    trans_matrix = allocateDoubles(16);
    std::copy(muModel->trans_matrix.get(), muModel->trans_matrix.get() + 16, trans_matrix.get());
    agreeQual.assign(256 * 256, 0);
    disagreeQual.assign(256 * 256, 0);
    // Both tables are symmetric: the two reads' terms add the same either way round, and the disagreeing pair is
    // taken with the better read first.
    double r[4];
    for (int q1 = 0; q1 < 256; ++q1)
        for (int q2 = 0; q2 <= q1; ++q2) {
            SimpleBaseErrorModelWithLookupTable::pairVector(0, 0, q1, 0, q2, r);
            agreeQual[(size_t)q1 * 256 + q2] = agreeQual[(size_t)q2 * 256 + q1] = qualOfError(r);
            SimpleBaseErrorModelWithLookupTable::pairVector(0, 0, q1, 1, q2, r);
            disagreeQual[(size_t)q1 * 256 + q2] = disagreeQual[(size_t)q2 * 256 + q1] = qualOfError(r);
        }
}

Observation PCRAsBranchTreeBaseErrorModel::pairToSingle(const PairObservation& p) const {
    const size_t at = (size_t)p.qual1 * 256 + p.qual2;
    if (p.value1 == p.value2) return Observation{p.value1, agreeQual[at]};
    return Observation{p.qual1 >= p.qual2 ? p.value1 : p.value2, disagreeQual[at]};
}

void PCRAsBranchTreeBaseErrorModel::applySingle(const std::vector<Observation>& observations, double* like) const {
    if (observations.size() < 2) {
        for (const Observation& o : observations)
            if (o.value >= 0 && o.value < 4) multiplyInto(like, lookupSingle(o.value, o.qual), 4);
        return;
    }
    combine(observations, like);
}

void PCRAsBranchTreeBaseErrorModel::applyPair(const std::vector<PairObservation>& pairs, double* like) const {
    if (pairs.size() < 2) {
        for (const PairObservation& p : pairs)
            if (p.value1 >= 0 && p.value1 < 4 && p.value2 >= 0 && p.value2 < 4)
                multiplyInto(like, lookupPair(p.value1, p.qual1, p.value2, p.qual2), 4);
        return;
    }
    std::vector<Observation>& converted = scratch().converted;
    converted.clear();
    for (const PairObservation& p : pairs) converted.push_back(pairToSingle(p));
    applySingle(converted, like);
}

void PCRAsBranchTreeBaseErrorModel::apply(const std::vector<Observation>* singles,
                                          const std::vector<PairObservation>* pairs, double* like) const {
    if (singles && !pairs) {
        applySingle(*singles, like);
        return;
    }
    std::vector<Observation>& all = scratch().converted;
    all.clear();
    if (singles) all.insert(all.end(), singles->begin(), singles->end());
    if (pairs)
        for (const PairObservation& p : *pairs) all.push_back(pairToSingle(p));
    applySingle(all, like);
}

void PCRAsBranchTreeBaseErrorModel::combine(const std::vector<Observation>& observations, double* like) const {
    // The qualities of each base in ascending order (the products below take them in that order): a family's
    // few in arrays on the stack, sorted by insertion; many in the thread's lists.
    uint8_t small[4][kSmall];
    const uint8_t* quals[4] = {small[0], small[1], small[2], small[3]};
    int c[4] = {0, 0, 0, 0}, n = 0;
    bool many = false;
    // Most positions show one base in every read: a first pass copies the qualities while they agree, with the
    // count in a register; the general pass below starts over only where a second base shows.
    // Reads of one run mostly share a quality too: such a list is sorted as it comes, and its two factors
    // depend only on the model, the quality and the count, so the thread keeps the last ones it computed.
    int agreed = -1, k = 0;
    bool mixed = false, ascending = true, oneQual = true;
    uint8_t last = 0;
    for (const Observation& o : observations) {
        if (o.qual < 2 || (unsigned)o.value >= 4) continue;
        if (agreed < 0) {
            agreed = o.value;
            last = o.qual;
        }
        if (o.value != agreed || k == kSmall) {
            mixed = true;
            break;
        }
        ascending &= o.qual >= last;
        oneQual &= o.qual == last;
        last = o.qual;
        small[agreed][k++] = o.qual;
    }
    UnanimousFactors* memo = nullptr;
    if (!mixed && agreed >= 0 && oneQual && serial != 0) {
        memo = &unanimousSlot(last, k);
        if (memo->serial == serial && memo->qual == last && memo->count == k) {
            for (int t = 0; t < 4; ++t) like[t] *= t == agreed ? memo->agree : memo->other;
            return;
        }
    }
    if (!mixed) {
        if (agreed >= 0) c[agreed] = k;
    } else {
        ascending = false;
        for (const Observation& o : observations) {
            if (o.qual < 2 || o.value < 0 || o.value >= 4) continue;
            if (c[o.value] == kSmall) {
                many = true;
                break;
            }
            oneQual &= o.qual == last;
            small[o.value][c[o.value]++] = o.qual;
        }
    }
    // Mixed runs at one quality: their four factors depend on the model, the quality and the four counts.
    MixedFactors* mixedMemo = nullptr;
    if (mixed && !many && oneQual && serial != 0) {
        const unsigned counts = (unsigned)(c[0] | c[1] << 6 | c[2] << 12 | c[3] << 18);
        const unsigned key = (unsigned)last * 0x9E3779B1u ^ counts * 0x85EBCA77u;
        mixedMemo = &mixedFactors()[(key >> 8) & (kMixedSlots - 1)];
        if (mixedMemo->serial == serial && mixedMemo->qual == last && mixedMemo->c[0] == c[0] &&
            mixedMemo->c[1] == c[1] && mixedMemo->c[2] == c[2] && mixedMemo->c[3] == c[3]) {
            for (int t = 0; t < 4; ++t) like[t] *= mixedMemo->r[t];
            return;
        }
    }
    if (many) {
        Scratch& s = scratch();
        for (auto& q : s.quals) q.clear();
        for (const Observation& o : observations)
            if (o.qual >= 2 && o.value >= 0 && o.value < 4) s.quals[o.value].push_back(o.qual);
        for (int b = 0; b < 4; ++b) {
            std::sort(s.quals[b].begin(), s.quals[b].end());
            c[b] = (int)s.quals[b].size();
            quals[b] = s.quals[b].data();
        }
    } else if (!ascending) {
        for (int b = 0; b < 4; ++b) {
            uint8_t* q = small[b];
            for (int i = 1; i < c[b]; ++i) {
                const uint8_t v = q[i];
                int j = i;
                for (; j > 0 && q[j - 1] > v; --j) q[j] = q[j - 1];
                q[j] = v;
            }
        }
    }
    for (int b = 0; b < 4; ++b) n += c[b];
    const QualTerms& terms = qualTerms();
    int unanimous = -1;
    for (int b = 0; b < 4 && unanimous < 0; ++b)
        if (c[b] == n) unanimous = b;
    if (unanimous >= 0) {
        double agree, other;
        unanimousFactors(quals[unanimous], 0, n, agree, other);
        for (int t = 0; t < 4; ++t) like[t] *= t == unanimous ? agree : other;
        if (memo) *memo = UnanimousFactors{serial, last, k, agree, other};
        return;
    }
    // Per base: product of (1 - e), product of e / 3, sum of e / 3, sum of qualities.
    double keep[4], err[4], errSum[4];
    long qualSum[4];
    for (int b = 0; b < 4; ++b) {
        keep[b] = 1;
        err[b] = 1;
        errSum[b] = 0;
        qualSum[b] = 0;
        for (int i = 0; i < c[b]; ++i) {
            const int q = quals[b][i];
            const int e = std::min(q, 99);
            keep[b] *= terms.keep[e];
            err[b] *= terms.err[e];
            errSum[b] += terms.err[e];
            qualSum[b] += q;
        }
    }
    int best = 0;
    for (int b = 1; b < 4; ++b)
        if (qualSum[b] >= qualSum[best]) best = b;
    // At most 1 + 4 + 3 configurations: on the stack.
    Configuration configs[9];
    int nConfigs = 0;
    configs[nConfigs++] = {{c[0], c[1], c[2], c[3]}, keep[0] * keep[1] * keep[2] * keep[3]};
    const double spread = multinomial(n, c[0], c[1], c[2], c[3]);
    for (int j = 0; j < 4; ++j) {
        if (!c[j]) continue;
        Configuration g = {{0, 0, 0, 0}, spread * keep[j]};
        g.g[j] = n;
        for (int t = 0; t < 4; ++t)
            if (t != j) g.w *= err[t];
        configs[nConfigs++] = g;
    }
    for (int i = 0; i < 4; ++i) {
        if (i == best || !c[i]) continue;
        Configuration g = {{c[0], c[1], c[2], c[3]}, 0};
        ++g.g[best];
        --g.g[i];
        g.w = g.g[best] * errSum[i];
        for (int t = 0; t < 4; ++t)
            if (t != i) g.w *= keep[t];
        configs[nConfigs++] = g;
    }
    double acc[4] = {0, 0, 0, 0};
    const TargetMultinomials& ways0 = targetMultinomials();
    for (int gi = 0; gi < nConfigs; ++gi) {
        const Configuration& g = configs[gi];
        int k = 0;
        for (int t = 0; t < 4; ++t) k += g.g[t] > 0;
        // The two terms of each base present, as the target and as another base.
        double asTarget[4], asOther[4];
        for (int t = 0; t < 4; ++t) {
            if (g.g[t] <= 0) continue;
            const int m = g.g[t];
            double ways;
            if (m + k - 1 <= 20) {
                ways = ways0.v[m][k];
            } else {
                int parts[4];
                for (int u = 0; u < 4; ++u) parts[u] = u == t ? m : g.g[u] > 0 ? 1 : 0;
                ways = multinomial(m + k - 1, parts[0], parts[1], parts[2], parts[3]);
            }
            asTarget[t] = keepPower(m) * ways;
            asOther[t] = factor(m);
        }
        for (int target = 0; target < 4; ++target) {
            double lik = 1;
            for (int t = 0; t < 4; ++t) {
                if (g.g[t] <= 0) continue;
                lik *= t == target ? asTarget[t] : asOther[t];
            }
            acc[target] += g.w * lik;
        }
    }
    const double total = acc[0] + acc[1] + acc[2] + acc[3];
    double r[4];
    for (int t = 0; t < 4; ++t) r[t] = acc[t] / total;
    for (int t = 0; t < 4; ++t) like[t] *= r[t];
    if (mixedMemo) *mixedMemo = MixedFactors{serial, last, {c[0], c[1], c[2], c[3]}, {r[0], r[1], r[2], r[3]}};
}

void PCRAsBranchTreeBaseErrorModel::unanimousFactors(const uint8_t* quals, int qual, int n, double& agree,
                                                     double& other) const {
    const QualTerms& terms = qualTerms();
    double l = 1, w = 1, ratio = 0;
    for (int i = 0; i < n; ++i) {
        const int q = std::min<int>(quals ? quals[i] : qual, 99);
        l *= terms.keep[q];
        w *= terms.err[q];
        ratio += terms.ratio[q];
    }
    const double x = l * ratio;
    const double p = keepPower(n), a = factor(n), b2 = 2 * factor(n - 1);
    agree = p * l;
    other = l * a + w * p + (1 - mu[0]) * b2 * x;
}

bool PCRAsBranchTreeBaseErrorModel::foldsObservations(PairFold* fold) const {
    if (serial == 0 || agreeQual.empty()) return false;
    fold->agree = agreeQual.data();
    fold->disagree = disagreeQual.data();
    fold->indel = false;
    return true;
}

void PCRAsBranchTreeBaseErrorModel::applyRun(const Observation& o, int count, double* like) const {
    if (count <= 0) return;
    if (count == 1) {
        if (o.value >= 0 && o.value < 4) multiplyInto(like, lookupSingle(o.value, o.qual), 4);
        return;
    }
    // Observations that the combination leaves out: through the list.
    if (o.qual < 2 || (unsigned)o.value >= 4) {
        BaseErrorModel::applyRun(o, count, like);
        return;
    }
    UnanimousFactors* memo = count <= kSmall ? &unanimousSlot(o.qual, count) : nullptr;
    double agree, other;
    if (memo && memo->serial == serial && memo->qual == o.qual && memo->count == count) {
        agree = memo->agree;
        other = memo->other;
    } else {
        unanimousFactors(nullptr, o.qual, count, agree, other);
        if (memo) *memo = UnanimousFactors{serial, o.qual, count, agree, other};
    }
    for (int t = 0; t < 4; ++t) like[t] *= t == o.value ? agree : other;
}

bool PCRAsBranchTreeBaseErrorModel::save(FILE* f) const {
    const int32_t n = (int32_t)mu.size();
    return fwrite(&n, 4, 1, f) == 1 && fwrite(mu.data(), 8, mu.size(), f) == mu.size();
}

bool PCRAsBranchTreeBaseErrorModel::load(FILE* f) {
    int32_t n;
    if (fread(&n, 4, 1, f) != 1 || n < 1 || n > 1 << 20) return false;
    std::vector<double> factors((size_t)n);
    if (fread(factors.data(), 8, (size_t)n, f) != (size_t)n) return false;
    setMuFactors(0, factors.data(), n);
    return true;
}

// ---- PCRAsBranchTreeIndelErrorModel ------------------------------------------------------------------------

void PCRAsBranchTreeIndelErrorModel::setMuFactors(int maxLength, const double* factors, int n) {
    if (!(n >= 2 && maxLength >= 0 && maxLength <= kMaxLength))
        assertionFailed("n >= 2 && L >= 0 && L <= kMaxLength");
    mu.assign(factors, factors + n);
    const int h = n / 2;
    const double upRates[2] = {mu[0], mu[(size_t)h - 1]}, downRates[2] = {mu[(size_t)h], mu[(size_t)n - 1]};
    init(upRates, downRates, maxLength, nullptr);
    K = h;
    totalRate = mu[0] / (1 - mu[(size_t)n - 1]) + mu[(size_t)h] / (1 - mu[(size_t)h - 1]);
    const double* shorter = mu.data();
    const double* longer = mu.data() + h;
    rows.assign((size_t)K, std::vector<double>((size_t)(2 * dim - 1)));
    for (int k = 1; k <= K; ++k) {
        std::vector<double>& row = rows[(size_t)k - 1];
        const int at = std::min(k, K) - 1;
        for (int d = -(dim - 1); d <= dim - 1; ++d) {
            double v;
            if (d < 0)
                v = shorter[at] * std::pow(mu[(size_t)n - 1], -d - 1);
            else if (d == 0)
                v = std::pow(1 - totalRate, k);
            else
                v = longer[at] * std::pow(mu[(size_t)h - 1], d - 1);
            row[(size_t)(dim - 1 + d)] = v;
        }
    }
    flipped.assign(rows.size(), {});
    for (size_t k = 0; k < rows.size(); ++k) flipped[k].assign(rows[k].rbegin(), rows[k].rend());
}

void PCRAsBranchTreeIndelErrorModel::applySingle(const std::vector<Observation>& observations, double* like) const {
    if (observations.size() < 2) {
        IndelErrorModel::applySingle(observations, like);
        return;
    }
    auto slot = [this](const Observation& o) {
        const int u = o.value + L;
        return u < 0 ? 0 : u > 2 * L ? 2 * L : u;
    };
    // Most positions show one length in every read: one row, without the count table.
    const int first = slot(observations.front());
    size_t same = 1;
    while (same < observations.size() && slot(observations[same]) == first) ++same;
    if (same == observations.size()) {
        multiplyInto(like, flipped[(size_t)(std::min((int)same, K) - 1)].data() + (dim - 1 - first), dim);
        return;
    }
    int counts[2 * kMaxLength + 2] = {};
    for (const Observation& o : observations) ++counts[slot(o)];
    for (int u = 0; u <= 2 * L; ++u) {
        if (!counts[u]) continue;
        multiplyInto(like, flipped[(size_t)(std::min(counts[u], K) - 1)].data() + (dim - 1 - u), dim);
    }
}

bool PCRAsBranchTreeIndelErrorModel::foldsObservations(PairFold* fold) const {
    if (rows.empty()) return false;
    fold->agree = fold->disagree = nullptr;
    fold->indel = true;
    return true;
}

void PCRAsBranchTreeIndelErrorModel::applyRun(const Observation& o, int count, double* like) const {
    if (count <= 0) return;
    if (count == 1) {
        multiplyInto(like, lookupSingle(signOf(o.value), std::abs(o.value)), dim);
        return;
    }
    const int u = std::clamp(o.value + L, 0, 2 * L);
    multiplyInto(like, flipped[(size_t)(std::min(count, K) - 1)].data() + (dim - 1 - u), dim);
}

namespace {
void appendAgreeing(const std::vector<PairObservation>& pairs, std::vector<Observation>& out) {
    for (const PairObservation& p : pairs)
        if (p.value1 == p.value2) out.push_back(Observation{p.value1, 0});
}
}  // namespace

void PCRAsBranchTreeIndelErrorModel::applyPair(const std::vector<PairObservation>& pairs, double* like) const {
    if (pairs.size() < 2) {
        IndelErrorModel::applyPair(pairs, like);
        return;
    }
    std::vector<Observation>& agreeing = scratch().converted;
    agreeing.clear();
    appendAgreeing(pairs, agreeing);
    applySingle(agreeing, like);
}

void PCRAsBranchTreeIndelErrorModel::apply(const std::vector<Observation>* singles,
                                           const std::vector<PairObservation>* pairs, double* like) const {
    if (!singles && !pairs) return;
    // Called at every position of a family: the lists are used in place, or joined in the thread's list.
    if (!pairs) {
        applySingle(*singles, like);
        return;
    }
    std::vector<Observation>& all = scratch().converted;
    all.clear();
    if (singles) all.insert(all.end(), singles->begin(), singles->end());
    appendAgreeing(*pairs, all);
    applySingle(all, like);
}

void PCRAsBranchTreeIndelErrorModel::groupPrior(int n, double* values) const {
    if (dim <= 0 || n <= 0) return;
    multiplyInto(values, flipped[(size_t)(std::min(n, K) - 1)].data() + (dim - 1 - L), dim);
}

bool PCRAsBranchTreeIndelErrorModel::save(FILE* f) const {
    const int32_t n = (int32_t)mu.size();
    return fwrite(&L, 4, 1, f) == 1 && fwrite(&n, 4, 1, f) == 1 && fwrite(mu.data(), 8, mu.size(), f) == mu.size();
}

bool PCRAsBranchTreeIndelErrorModel::load(FILE* f) {
    int32_t length, n;
    if (fread(&length, 4, 1, f) != 1 || fread(&n, 4, 1, f) != 1) return false;
    if (n < 2 || n > 1 << 20 || length < 0 || length > kMaxLength) return false;
    std::vector<double> factors((size_t)n);
    if (fread(factors.data(), 8, (size_t)n, f) != (size_t)n) return false;
    setMuFactors(length, factors.data(), n);
    return true;
}

}  // namespace UMI_MODEL
