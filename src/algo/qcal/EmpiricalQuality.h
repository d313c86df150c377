// The numerical core of recalibration: the Bayesian estimate of an empirical quality from observation and error
// counts around a prior quality, and the quantization maps (the histogram-driven map written to the Quantized
// table, the identity map and the static levels).
//
// The probability tables are built before main and read-only afterwards; every function here is pure apart
// from writing its output arguments, and may run on any number of threads at once. None of them fails.
#pragma once

#include <cstdint>
#include <vector>

namespace qcal {

// log10(0.9 * exp(-2 i^2)) for i = 0..40; -DBL_MAX where that is not finite.
const std::vector<double>& qualPriorTable();
// -i/10 and log10(1 - 10^(-i/10)) for i = 0..60 (one bin per quality).
const std::vector<double>& log10ErrorTable();
const std::vector<double>& log10CorrectTable();
void makeQualPriorTable(std::vector<double>& out, int n);
void makeLog10ErrorTable(std::vector<double>& out, int n, double resolution);
void makeLog10CorrectTable(std::vector<double>& out, int n, double resolution);

// The most probable quality bin (0..60, capped at maximumQuality) for the observations and the real error
// count, with two pseudo-observations and one pseudo-error, under a prior centred on priorQuality.
double estimateEmpiricalQuality(int64_t observations, int maximumQuality, double priorQuality, double errors);

// A quality map: quantized score and histogram count per quality.
struct QuantizationMap {
    std::vector<uint8_t> quantizedScore;
    std::vector<uint64_t> count;
    int32_t n() const { return (int32_t)quantizedScore.size(); }
};

// Merges neighbouring quality intervals of the histogram, cheapest first, until `levels` remain, and returns the
// quantized score of every quality (histogram.size() entries).
std::vector<uint8_t> buildQuantizationMap(const std::vector<uint64_t>& histogram, int levels, int maximumQuality,
                                          int minCountedQuality);
// n entries, score q for quality q, counts zero.
void resetQuantizationIdentity(QuantizationMap& map, int n);
// Rewrites every score of the map through the static levels (sorted first); no levels: no change.
void applyStaticQuantization(QuantizationMap& map, std::vector<int> levels, bool roundingDown);

}  // namespace qcal
