// What the coverage summary tables print from one binned depth histogram: the granular quartiles, the share
// of loci at or above a depth, the suffix sums and the interval median. Every value comes from the bins, never
// from per-locus data. kEpsilon is added to printed means and percentages so that a value exactly halfway
// between two printable values prints with the higher last digit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/CoverageAccumulator.h"

namespace coverage_summary {

constexpr double kEpsilon = 1e-12;

// "1" without binning; else the upper edge of the bin that holds quantile q, or ">high" past the last bin.
std::string quantileText(const DepthHistogram& h, double q);
// 100 * (loci in the bin of t and above) / observations + kEpsilon; kEpsilon when nothing was observed.
double percentAbove(const DepthHistogram& h, int threshold);
// Each entry replaced by itself plus every entry after it.
std::vector<int64_t> suffixSums(const std::vector<int64_t>& counts);
// The lower edge of the bin that holds the median.
double intervalMedian(const DepthHistogram& h);

}  // namespace coverage_summary
