/*
 * Likelihood factors are computed once into lookup tables, and observations are then applied by
 * multiplying the matching vector, one factor per true state, into the caller's likelihoods. The
 * general apply operations go through the virtual lookups, so a derived model need only supply its
 * tables. init (directly or through load) must come before any lookup or applyModel, as it
 * allocates the tables and the transition matrix. The base model has four states, the indel model
 * 2 L + 2 signed lengths.
 */
#include "algo/umi/ErrorModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "base/Exception.h"
#include "base/Timer.h"

namespace UMI_MODEL {

// Does not return, so callers may rely on the condition after the call.
void assertionFailed(const char* condition) { throw RuntimeError(formatError("Assertion failed: %s\n", condition)); }

AlignedDoubles allocateDoubles(size_t n) {
    // aligned_alloc wants a size that is a multiple of the alignment: 3 doubles (24 bytes) take
    // 32. A request for none still gets 16 bytes, so the result is never null.
    const size_t bytes = ((n ? n : 1) * sizeof(double) + 15) / 16 * 16;
    double* p = (double*)aligned_alloc(16, bytes);
    if (!p) throw std::bad_alloc();
    memset(p, 0, bytes);
    return AlignedDoubles(p);
}

double intPower(double base, int k) {
    // Beyond 16 or below 0 the library takes over. Within the range the power is built by repeated
    // squaring: k = 13 multiplies base^1, base^4 and base^8, and k = 0 gives 1.
    if (k < 0 || k > 16) return std::pow(base, k);
    double r = 1.0, x = base;
    for (; k; k >>= 1, x *= x)
        if (k & 1) r *= x;
    return r;
}

// ---- ErrorModel ---------------------------------------------------------------------------------------------

ErrorModel::~ErrorModel() = default;

void ErrorModel::multiplyInto(double* like, const double* v, int n) { multiplyLanes(like, v, n); }

void ErrorModel::applySingle(const std::vector<Observation>& observations, double* like) const {
    // A null vector means that the model has no factors for the observation, which then leaves the
    // likelihoods as they are.
    for (const Observation& o : observations)
        if (const double* v = lookupSingle(o.value, o.qual)) multiplyInto(like, v, dim);
}

void ErrorModel::applyPair(const std::vector<PairObservation>& observations, double* like) const {
    for (const PairObservation& o : observations)
        if (const double* v = lookupPair(o.value1, o.qual1, o.value2, o.qual2)) multiplyInto(like, v, dim);
}

void ErrorModel::apply(const std::vector<Observation>* singles, const std::vector<PairObservation>* pairs,
                       double* like) const {
    // Either list may be null. The calls are virtual, so a model's own way of combining
    // observations is used here too.
    if (singles) applySingle(*singles, like);
    if (pairs) applyPair(*pairs, like);
}

bool ErrorModel::foldsObservations(PairFold*) const { return false; }

void ErrorModel::applyRun(const Observation& o, int count, double* like) const {
    static thread_local std::vector<Observation> copies;
    // A negative count acts as 0. The copies go through applySingle as one list, so a model that
    // weighs a family as a whole sees the full run; the list keeps its room on the thread.
    copies.assign((size_t)std::max(count, 0), o);
    applySingle(copies, like);
}

// Multiplies the transition matrix by in: entry r sums over the states c that r can turn into. in
// and out must not overlap, since in is read again for each row.
void ErrorModel::applyModelOne(const double* in, double* out) const {
    if (!(trans_matrix && dim)) assertionFailed("trans_matrix && dim");
    for (int r = 0; r < dim; ++r) {
        const double* row = trans_matrix.get() + (size_t)r * dim;
        double s = 0;
        for (int c = 0; c < dim; ++c) s += row[c] * in[c];
        out[r] = s;
    }
}

void ErrorModel::applyModel(double* vectors, int n) const {
    if (!(trans_matrix && dim)) assertionFailed("trans_matrix && dim");
    std::vector<double> tmp((size_t)dim);
    // Works in place through tmp, one vector of dim entries at a time. An incomplete vector at the
    // end stays unchanged: with n = 10 and dim = 4 the last two values are left alone.
    for (int i = 0; i + dim <= n; i += dim) {
        applyModelOne(vectors + i, tmp.data());
        memcpy(vectors + i, tmp.data(), sizeof(double) * (size_t)dim);
    }
}

// ---- SimpleBaseErrorModelWithLookupTable ----------------------------------------------------------------------

namespace {
// log10 of the sequencing terms per quality: the base read right (1 - p) and one given wrong base (p / 3).
struct QualityLogs {
    double match[256], mismatch[256];
    QualityLogs() {
        for (int q = 0; q < 256; ++q) {
            // At quality 0 this is log10(0), minus infinity, which the later powers turn into an
            // exact factor of 0.
            match[q] = std::log10(1 - std::pow(10.0, -q / 10.0));
            mismatch[q] = -q / 10.0 - std::log10(3.0);
        }
    }
};
const QualityLogs& qualityLogs() {
    // Built at the first use and shared by all models, as the terms depend on the quality alone.
    static const QualityLogs logs;
    return logs;
}
}  // namespace

const double* SimpleBaseErrorModelWithLookupTable::lookupSingle(int base, int qual) const {
    // Four factors per base, four bases per quality: quality 30 and base 2 start at (30 * 4 + 2) *
    // 4 = 488. Nothing is checked, so base must be 0 to 3 and qual 0 to 255.
    return buffer_.get() + ((size_t)qual * 4 + (size_t)base) * 4;
}

const double* SimpleBaseErrorModelWithLookupTable::lookupPair(int base1, int qual1, int base2, int qual2) const {
    // Without pair vectors the buffer ends after the single ones; null makes ErrorModel::applyPair
    // pass over the pair.
    if (!pairs) return nullptr;
    const size_t index = (((size_t)qual1 * 256 + (size_t)qual2) * 4 + (size_t)base1) * 4 + (size_t)base2;
    // The pair vectors follow the 4096 doubles of the single ones. init writes them in this same
    // layout, so the two must change together.
    return buffer_.get() + 256 * 4 * 4 + index * 4;
}

void SimpleBaseErrorModelWithLookupTable::init(bool withPairs, double e) {
    static TimerStats* timer = getTimer("LookupTable::init");
    ScopedTimer timed(timer);
    errorRate = e;
    pairs = withPairs;
    width = 4;
    trans_matrix = allocateDoubles(16);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) trans_matrix[i * 4 + j] = i == j ? 1 - e : e / 3;
    // log10 of the copy step C(k, l) and of the sequencing terms per quality.
    const double logSame = std::log10(1 - e), logOther = std::log10(e / 3);
    const double* logMatch = qualityLogs().match;
    const double* logMismatch = qualityLogs().mismatch;
    // The pair part holds 4,194,304 doubles, or 32 MiB, so it is allocated only on request.
    buffer_ = allocateDoubles(256 * 4 * 4 + (withPairs ? (size_t)256 * 256 * 16 * 4 : 0));
    double* v = buffer_.get();
    for (int q = 0; q < 256; ++q)
        for (int b = 0; b < 4; ++b, v += 4)
            for (int k = 0; k < 4; ++k) {
                // Sums over the base l that the copy step made of the true base k, and which was
                // then read as b. For e = 0.01, quality 20 and k = b this is 0.99 * 0.99 + 3 *
                // (0.01 / 3)^2, about 0.98013.
                double s = 0;
                for (int l = 0; l < 4; ++l)
                    s += std::pow(10.0, (l == k ? logSame : logOther) + (l == b ? logMatch[q] : logMismatch[q]));
                v[k] = s;
            }
    if (!withPairs) return;
    // pairVector of every (b1, b2) of one quality pair, from the 8 powers that the pair's vectors share: a term
    // depends only on whether the true base is b1 and whether it is b2, and every sum adds the same values in
    // the same order as pairVector does. A term's two logarithms add the same either way round, so the vectors
    // of (q2, q1) are those of (q1, q2) with the two bases swapped: each quality pair is computed once.
    double* const pairTable = v;
    // A block has 64 doubles: 16 base pairs with 4 factors each. v has moved to the end of the
    // single vectors by now.
    auto block = [pairTable](int q1, int q2) { return pairTable + ((size_t)q1 * 256 + (size_t)q2) * 64; };
    for (int q1 = 0; q1 < 256; ++q1)
        for (int q2 = 0; q2 <= q1; ++q2) {
            double same[2][2], other[2][2];
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j) {
                    // i and j tell whether the copied base is the one shown by the first and by
                    // the second read. Quality 0 adds a logarithm of 0, as in pairVector.
                    const double t1 = q1 == 0 ? 0.0 : i ? logMatch[q1] : logMismatch[q1];
                    const double t2 = q2 == 0 ? 0.0 : j ? logMatch[q2] : logMismatch[q2];
                    const double r = t1 + t2;
                    same[i][j] = std::pow(10.0, logSame + r);
                    other[i][j] = std::pow(10.0, logOther + r);
                }
            double* const out = block(q1, q2);
            // For q1 == q2 both pointers name one block; the mirrored write then stores an equal
            // value, since the terms are symmetric.
            double* const mirror = block(q2, q1);
            for (int b1 = 0; b1 < 4; ++b1)
                for (int b2 = 0; b2 < 4; ++b2)
                    for (int k = 0; k < 4; ++k) {
                        double sum = 0;
                        for (int l = 0; l < 4; ++l) sum += l == k ? same[l == b1][l == b2] : other[l == b1][l == b2];
                        out[(b1 * 4 + b2) * 4 + k] = sum;
                        mirror[(b2 * 4 + b1) * 4 + k] = sum;
                    }
        }
}

// Computes a single pair vector straight from its arguments, without any table; v needs room for 4
// values.
void SimpleBaseErrorModelWithLookupTable::pairVector(double e, int b1, int q1, int b2, int q2, double* v) {
    const double logSame = std::log10(1 - e), logOther = std::log10(e / 3);
    // A read of quality 0 contributes the factor 1 whatever its base.
    const QualityLogs& logs = qualityLogs();
    auto term = [&logs](int l, int b, int q) { return q == 0 ? 0.0 : l == b ? logs.match[q] : logs.mismatch[q]; };
    // Each product once: the copy step kept the base (same) or changed it (other).
    double same[4], other[4];
    for (int l = 0; l < 4; ++l) {
        // Both reads come from the same copied base l, so an error of the copy step is shared by
        // them. This is why a pair is not the product of two single vectors.
        const double r = term(l, b1, q1) + term(l, b2, q2);
        same[l] = std::pow(10.0, logSame + r);
        other[l] = std::pow(10.0, logOther + r);
    }
    for (int k = 0; k < 4; ++k) {
        double sum = 0;
        for (int l = 0; l < 4; ++l) sum += l == k ? same[l] : other[l];
        v[k] = sum;
    }
}

// The rate is enough, as load rebuilds the tables from it.
bool SimpleBaseErrorModelWithLookupTable::save(FILE* f) const { return fwrite(&errorRate, 8, 1, f) == 1; }

bool SimpleBaseErrorModelWithLookupTable::load(FILE* f) {
    double e;
    if (fread(&e, 8, 1, f) != 1) return false;
    // Pair vectors are built whatever the saved model had. A short read returns before this, with
    // the model unchanged.
    init(true, e);
    return true;
}

// ---- IndelErrorModel ----------------------------------------------------------------------------------------

double IndelErrorModel::distance(const double r[4], int i, int j) {
    // r holds the opening and extension rates upwards, then downwards. The diagonal is what the
    // two geometric series leave over, r[0] / (1 - r[1]) being the sum of all upward steps, so
    // both extension rates must be below 1. With r[0] = 0.01 and r[1] = 0.1, three steps up have
    // 0.01 * 0.1^2 = 0.0001.
    if (i == j) return 1 - r[0] / (1 - r[1]) - r[2] / (1 - r[3]);
    if (j > i) return r[0] * intPower(r[1], j - i - 1);
    return r[2] * intPower(r[3], i - j - 1);
}

void IndelErrorModel::init(const double upRates[2], const double downRates[2], int maxLength,
                           const double* stateWeights) {
    L = maxLength;
    up[0] = upRates[0];
    up[1] = upRates[1];
    down[0] = downRates[0];
    down[1] = downRates[1];
    dim = 2 * L + 2;
    const size_t d = (size_t)dim;
    // One buffer holds dim rows for single observations, then dim * dim rows for pairs. For L =
    // 10, dim is 22 and the size 484 + 10648 doubles.
    rows_ = allocateDoubles(d * d + d * d * d);
    P_ = allocateDoubles(d);
    logP_.assign(d, 0.0);
    const double rates[4] = {up[0], up[1], down[0], down[1]};
    for (int i = 0; i < dim; ++i) {
        // The chance of each state when starting from state L; powLengthProbs and groupPrior raise
        // these values to powers.
        P_[i] = distance(rates, L, i);
        logP_[(size_t)i] = std::log10(P_[i]);
    }
    for (int k = 0; k < 4; ++k) logRates[k] = std::log10(rates[k]);
    // stateWeights must have dim entries and must not point into weights, which is emptied first.
    weights.clear();
    if (stateWeights) weights.assign(stateWeights, stateWeights + d);
    trans_matrix = allocateDoubles(d * d);
    for (int i = 0; i < dim; ++i)
        for (int j = 0; j < dim; ++j) {
            const double f = distance(rates, i, j);
            trans_matrix[(size_t)i * d + j] = f;
            // The weights go into the single rows, while trans_matrix keeps the plain factors. The
            // matrix must be complete before the pair rows below, which are computed through
            // applyModelOne.
            rows_[(size_t)i * d + j] = stateWeights ? f * stateWeights[j] : f;
        }
    const double readLevel = std::pow(10.0, -4.5);
    readRates[0] = readLevel;
    readRates[1] = 0.1;
    readRates[2] = readLevel;
    readRates[3] = 0.1;
    std::vector<double> w(d);
    for (int o1 = 0; o1 < dim; ++o1)
        for (int o2 = 0; o2 < dim; ++o2) {
            // Both reads are taken to come from one length m, each departing from it at the read
            // rates; applyModelOne then sums over m for every true state.
            for (int m = 0; m < dim; ++m) w[(size_t)m] = distance(readRates, o1, m) * distance(readRates, o2, m);
            applyModelOne(w.data(), rows_.get() + d * d + ((size_t)o1 * d + (size_t)o2) * d);
        }
}

const double* IndelErrorModel::lookupSingle(int sign, int length) const {
    // Sign and length are joined again into a signed length, whose state selects the row. The
    // result is never null, so applySingle below does without a check.
    return rows_.get() + (size_t)stateOf(sign * length) * (size_t)dim;
}

const double* IndelErrorModel::lookupPair(int sign1, int length1, int sign2, int length2) const {
    const size_t d = (size_t)dim;
    return rows_.get() + d * d + ((size_t)stateOf(sign1 * length1) * d + (size_t)stateOf(sign2 * length2)) * d;
}


void IndelErrorModel::applySingle(const std::vector<Observation>& observations, double* like) const {
    for (const Observation& o : observations)
        multiplyInto(like, lookupSingle(signOf(o.value), std::abs(o.value)), dim);
}

void IndelErrorModel::applyPair(const std::vector<PairObservation>& observations, double* like) const {
    for (const PairObservation& o : observations)
        multiplyInto(like,
                     lookupPair(signOf(o.value1), std::abs(o.value1), signOf(o.value2), std::abs(o.value2)), dim);
}

void IndelErrorModel::applyModel(double* vectors, int n) const {
    if (!(trans_matrix && dim)) assertionFailed("trans_matrix && dim");
    const size_t d = (size_t)dim;
    std::vector<double> previous(d), result(d), current(d);
    bool havePrevious = false;
    for (int i = 0; i + dim <= n; i += dim) {
        double* v = vectors + i;
        memcpy(current.data(), v, sizeof(double) * d);
        // Equal neighbouring vectors reuse the last result, which saves a matrix product. The
        // comparison is by bytes, so values that are equal but stored differently merely cost a
        // new computation.
        if (!havePrevious || memcmp(current.data(), previous.data(), sizeof(double) * d) != 0)
            applyModelOne(current.data(), result.data());
        memcpy(v, result.data(), sizeof(double) * d);
        // previous must hold the input, not the result, because the next input is compared with
        // it.
        previous.swap(current);
        havePrevious = true;
    }
}

void IndelErrorModel::powLengthProbs(int k, double* out) const {
    // Uses std::pow for every k, whereas groupPrior takes intPower; for small exponents the two
    // may differ in the last bits.
    for (int i = 0; i < dim; ++i) out[i] = std::pow(P_[i], k);
}

void IndelErrorModel::groupPrior(int n, double* values) const {
    for (int i = 0; i < dim; ++i) values[i] = intPower(P_[i], n);
}

bool IndelErrorModel::save(FILE* f) const {
    // A count of 0 records that the model has no weights.
    const int32_t n = weights.empty() ? 0 : dim;
    return fwrite(&L, 4, 1, f) == 1 && fwrite(up, 8, 2, f) == 2 && fwrite(down, 8, 2, f) == 2 &&
           fwrite(&n, 4, 1, f) == 1 && (n == 0 || fwrite(weights.data(), 8, (size_t)n, f) == (size_t)n);
}

bool IndelErrorModel::load(FILE* f) {
    int32_t length, n;
    double a[2], c[2];
    if (fread(&length, 4, 1, f) != 1 || fread(a, 8, 2, f) != 2 || fread(c, 8, 2, f) != 2 || fread(&n, 4, 1, f) != 1)
        return false;
    // The limit comes before 2 * length + 2 is computed and before init sizes its tables, which
    // grow with the cube of dim.
    if (length < 0 || length > kMaxLength) return false;
    std::vector<double> w;
    if (n > 0) {
        // init reads exactly dim weights, so any other count would make it read past w. A count of
        // 0 or less means none.
        if (n != 2 * length + 2) return false;
        w.resize((size_t)n);
        if (fread(w.data(), 8, (size_t)n, f) != (size_t)n) return false;
    }
    // Everything was read into locals, so a failure up to here leaves the model as it was.
    init(a, c, length, w.empty() ? nullptr : w.data());
    return true;
}

}  // namespace UMI_MODEL
