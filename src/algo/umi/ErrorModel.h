// Error models of UMI families: how the true state of one molecule position (a base, or an indel length) turns
// into what the reads of a family show there.
//
// A model offers precomputed likelihood vectors over the true states for one observation (lookupSingle) and for
// the two overlapping reads of a pair (lookupPair), element-wise products of them into a caller's vector
// (applySingle, applyPair, apply), and a transition matrix that moves a state vector one copying step
// (applyModelOne, applyModel). SimpleBaseErrorModelWithLookupTable is the base model of one substitution rate;
// IndelErrorModel models indel lengths -L..L+1 (state i is length i - L; longer lengths share the end states).
//
// Ownership: a model owns its tables. Lifecycle: built empty, initialised once by init (or by load, which reads
// the rates of save and calls init), then read-only.
// Threading: after init every operation is const and lock-free; init and load must not overlap any use.
// Errors: save and load return false on a short write or read, or (load) on rates that do not fit a model;
// applyModelOne without a transition matrix raises the internal assertion "trans_matrix && dim".
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace UMI_MODEL {

// like[i] *= v[i] for i < n, two lanes at a time: each product is the scalar one, bit for bit (like and v do not
// overlap, or are the same array).
inline void multiplyLanes(double* like, const double* v, int n) {
    typedef double Lanes __attribute__((vector_size(16)));
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        Lanes x, y;
        memcpy(&x, like + i, sizeof x);
        memcpy(&y, v + i, sizeof y);
        x *= y;
        memcpy(like + i, &x, sizeof x);
    }
    for (; i < n; ++i) like[i] *= v[i];
}

// p[i] = v for i < n, four at a time: the compiler left std::fill of a double to one 8-byte store a loop turn,
// and a family's likelihood and indel rows are filled anew for every family.
inline void fillLanes(double* p, size_t n, double v) {
    typedef double Lanes __attribute__((vector_size(16)));
    const Lanes x = {v, v};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        memcpy(p + i, &x, sizeof x);
        memcpy(p + i + 2, &x, sizeof x);
    }
    for (; i < n; ++i) p[i] = v;
}

// The sign of a signed indel length: -1, 0 or 1.
inline int signOf(int v) { return (v > 0) - (v < 0); }

// Raises RuntimeError "Assertion failed: <condition>" (these checks stay on in every build).
[[noreturn]] void assertionFailed(const char* condition);

// One observation: a base code 0-3 and its quality (base models), or a signed indel length (indel models).
struct Observation {
    int8_t value;
    uint8_t qual;
};
struct PairObservation {
    int8_t value1;
    uint8_t qual1;
    int8_t value2;
    uint8_t qual2;
};

// How a model that folds a position's observations (ErrorModel::foldsObservations) turns the two reads of an
// overlapping pair into the one observation it takes from them. Base models: the shared base with agree's
// quality, else the better read's base with disagree's (tables of q1 * 256 + q2). Indel models (indel set):
// the shared length; a pair that disagrees gives nothing.
struct PairFold {
    const uint8_t* agree = nullptr;
    const uint8_t* disagree = nullptr;
    bool indel = false;
    // False when the pair gives no observation.
    bool single(const PairObservation& p, Observation& o) const {
        if (indel) {
            o = Observation{p.value1, 0};
            return p.value1 == p.value2;
        }
        const size_t at = (size_t)p.qual1 * 256 + p.qual2;
        if (p.value1 == p.value2)
            o = Observation{p.value1, agree[at]};
        else
            o = Observation{p.qual1 >= p.qual2 ? p.value1 : p.value2, disagree[at]};
        return true;
    }
};

// Doubles in a 16-byte aligned block.
struct AlignedFree {
    void operator()(double* p) const { free(p); }
};
using AlignedDoubles = std::unique_ptr<double[], AlignedFree>;
AlignedDoubles allocateDoubles(size_t n);  // zeroed

class ErrorModel {
public:
    int32_t dim = 0;
    AlignedDoubles trans_matrix;  // dim x dim, row-major

    virtual ~ErrorModel();
    virtual const double* lookupSingle(int a, int b) const = 0;
    virtual const double* lookupPair(int a1, int b1, int a2, int b2) const = 0;
    virtual void applySingle(const std::vector<Observation>& observations, double* like) const;
    virtual void applyPair(const std::vector<PairObservation>& observations, double* like) const;
    virtual void apply(const std::vector<Observation>* singles, const std::vector<PairObservation>* pairs,
                       double* like) const;
    virtual bool save(FILE* f) const = 0;
    virtual bool load(FILE* f) = 0;
    // Whether apply gives the same product for any order of a position's observations, with each pair taken as
    // the one observation fold makes of it (filled in then). Such a model may be given a position's
    // observations as a run of one repeated observation (applyRun) or as one list of singles.
    virtual bool foldsObservations(PairFold* fold) const;
    // The product applySingle gives for count copies of o.
    virtual void applyRun(const Observation& o, int count, double* like) const;
    // out[r] = sum over c of trans_matrix[r][c] * in[c].
    virtual void applyModelOne(const double* in, double* out) const;
    // Each whole vector of dim values among the n replaced by applyModelOne of itself.
    virtual void applyModel(double* vectors, int n) const;

protected:
    static void multiplyInto(double* like, const double* v, int n);
};

class BaseErrorModel : public ErrorModel {
public:
    BaseErrorModel() { dim = 4; }
};

class SimpleBaseErrorModelWithLookupTable : public BaseErrorModel {
public:
    double errorRate = 1e-10;
    int32_t width = 4;
    bool pairs = true;

    const double* lookupSingle(int base, int qual) const override;
    // null without pair vectors
    const double* lookupPair(int base1, int qual1, int base2, int qual2) const override;
    bool save(FILE* f) const override;
    bool load(FILE* f) override;
    virtual void init(bool withPairs, double e);
    // The pair vector of rate e for reads (b1, q1) and (b2, q2), as the table holds it.
    static void pairVector(double e, int b1, int q1, int b2, int q2, double* v);

private:
    AlignedDoubles buffer_;  // 256 x 4 single vectors, then 256 x 256 x 4 x 4 pair vectors
};

class IndelErrorModel : public ErrorModel {
public:
    int32_t L = 0;
    double readRates[4] = {0, 0, 0, 0};  // up-open, up-extend, down-open, down-extend of the reads
    double up[2] = {0, 0};               // open and extension towards higher states
    double down[2] = {0, 0};             // towards lower states
    double logRates[4] = {0, 0, 0, 0};
    std::vector<double> weights;         // per-state factors of the single rows; empty when absent

    int stateOf(int value) const { return value + L < 0 ? 0 : value + L >= dim ? dim - 1 : value + L; }
    const double* lookupSingle(int sign, int length) const override;
    const double* lookupPair(int sign1, int length1, int sign2, int length2) const override;
    void applySingle(const std::vector<Observation>& observations, double* like) const override;
    void applyPair(const std::vector<PairObservation>& observations, double* like) const override;
    bool save(FILE* f) const override;
    bool load(FILE* f) override;
    void applyModel(double* vectors, int n) const override;
    virtual void init(const double upRates[2], const double downRates[2], int maxLength, const double* stateWeights);
    const double* lengthProb(int sign, int length) const { return &P_[stateOf(sign * length)]; }
    const double* lengthProbs() const { return P_.get(); }
    const double* logLengthProb(int sign, int length) const { return &logP_[(size_t)stateOf(sign * length)]; }
    const double* logLengthProbs() const { return logP_.data(); }
    virtual void powLengthProbs(int k, double* out) const;
    // Each value set to P[i]^n (the prior of n members agreeing on each state).
    virtual void groupPrior(int n, double* values) const;

    // Largest L a file may give (the pair rows take (2L + 2)^3 doubles).
    static constexpr int kMaxLength = 100;

protected:
    // The distance rule of rates r (a, b, c, d) between states i and j.
    static double distance(const double r[4], int i, int j);

private:
    AlignedDoubles rows_;  // dim single rows, then dim x dim pair rows
    AlignedDoubles P_;
    std::vector<double> logP_;
};

// base^k: a product of base, base^2, base^4, ... for k up to 16, else pow.
double intPower(double base, int k);

}  // namespace UMI_MODEL
