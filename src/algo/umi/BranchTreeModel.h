// PCR branch-tree error models: PCR amplification of one molecule seen as a branching tree, so that an error of
// an early cycle is shared by many members of a family and one of a late cycle by few. The model holds one factor
// per number of members sharing an error (mu[k - 1] for k members) and combines the observations of a family at
// one position into one likelihood per true state, instead of treating the reads as independent.
//
// Ownership: a model owns its inner lookup models. Lifecycle: empty until setMuFactors (or load), then read-only.
// Threading: the apply operations are const and use per-thread scratch lists (no allocation in the steady
// state) and per-thread tables of the factors of runs at one quality, keyed by the model's serial number;
// setMuFactors and load must not overlap them.
// Errors: load returns false (the model unchanged) on a short read or fewer than one factor.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/umi/ErrorModel.h"

namespace UMI_MODEL {

// t! / (a! b! c! d!): exact up to t = 20, from log10 factorials beyond.
double multinomial(int t, int a, int b, int c, int d);

class PCRAsBranchTreeBaseErrorModel : public BaseErrorModel {
public:
    std::unique_ptr<SimpleBaseErrorModelWithLookupTable> muModel;        // rate mu[0], with pair vectors
    std::unique_ptr<SimpleBaseErrorModelWithLookupTable> zeroRateModel;  // rate 0, without pair vectors
    std::vector<uint8_t> agreeQual;     // [q1 * 256 + q2]: both reads show one base
    std::vector<uint8_t> disagreeQual;  // [q1 * 256 + q2]: the reads differ
    std::vector<double> mu;             // set through setMuFactors or load only (the tables below follow it)
    std::vector<double> phredError;     // 100 entries, 10^(-q/10)
    std::vector<double> keepPowers;     // (1 - mu[0])^k for k up to 16, as intPower gives them
    uint64_t serial = 0;                // renewed by setMuFactors: keys the thread's memo of combined factors

    const double* lookupSingle(int base, int qual) const override { return muModel->lookupSingle(base, qual); }
    const double* lookupPair(int base1, int qual1, int base2, int qual2) const override {
        return muModel->lookupPair(base1, qual1, base2, qual2);
    }
    void applySingle(const std::vector<Observation>& observations, double* like) const override;
    void applyPair(const std::vector<PairObservation>& pairs, double* like) const override;
    void apply(const std::vector<Observation>* singles, const std::vector<PairObservation>* pairs,
               double* like) const override;
    bool save(FILE* f) const override;  // n, then the n factors
    bool load(FILE* f) override;
    virtual void init(bool paired, double rate);
    // (Re)builds the model from n >= 1 factors; qualArg has no effect.
    virtual void setMuFactors(int qualArg, const double* factors, int n);

    // The single observation a pair of reads stands for (the base of the better read when they differ).
    Observation pairToSingle(const PairObservation& p) const;
    bool foldsObservations(PairFold* fold) const override;
    void applyRun(const Observation& o, int count, double* like) const override;

private:
    double epsilon(int q) const { return phredError[q > 99 ? 99 : q]; }
    double factor(int64_t c) const;
    double keepPower(int k) const;  // intPower(1 - mu[0], k)
    void combine(const std::vector<Observation>& observations, double* like) const;
    // The factors of the true base and of the others where all n reads show one base: at the qualities quals
    // (ascending), or all at qual when quals is null.
    void unanimousFactors(const uint8_t* quals, int qual, int n, double& agree, double& other) const;
};

// The indel counterpart: the observations of a family at one position are grouped by the length they show, and
// each group applies one row chosen by its size. mu holds the deletion factors (families of 1, 2, ... members,
// ending with the extension 0.1), then as many insertion factors.
class PCRAsBranchTreeIndelErrorModel : public IndelErrorModel {
public:
    std::vector<double> mu;
    double totalRate = 0;
    int32_t K = 10;
    std::vector<std::vector<double>> rows;  // K rows of 2 dim - 1: entry dim - 1 + d for observed - true = d
    // The rows reversed (entry dim - 1 - d), so that the factors of the dim true states of one observed slot lie
    // in ascending order: row k's factors for slot u start at flipped[k - 1][dim - 1 - u].
    std::vector<std::vector<double>> flipped;

    void applySingle(const std::vector<Observation>& observations, double* like) const override;
    void applyPair(const std::vector<PairObservation>& pairs, double* like) const override;
    void apply(const std::vector<Observation>* singles, const std::vector<PairObservation>* pairs,
               double* like) const override;
    bool foldsObservations(PairFold* fold) const override;
    void applyRun(const Observation& o, int count, double* like) const override;
    bool save(FILE* f) const override;  // L, n, then the n factors
    // False (the model unchanged) on a short read or fewer than 2 factors.
    bool load(FILE* f) override;
    void groupPrior(int n, double* values) const override;
    // (Re)builds the model for lengths up to maxLength from n >= 2 factors.
    virtual void setMuFactors(int maxLength, const double* factors, int n);
};

}  // namespace UMI_MODEL
