// Posterior sampling and summaries shared by the copy-ratio and allele-fraction modellers: a bounded slice sampler
// (doubling, then shrinkage), the Ahrens-Dieter exponential variate it draws its slice level with, a slice width
// from the curvature of a log density, and the summary of a sample vector (kernel-density mode, highest-density
// interval, deciles) with the similarity test and combination used when neighbouring segments are merged.
//
// Every draw comes from the generator passed in, in a fixed order, so a seeded generator gives the same samples.
// Threading: main thread only (the exponential table is process-wide and built on first use).
// Errors: summarizePosterior and computeDeciles throw InvalidArgument on empty input or a bad alpha.
#pragma once

#include <functional>
#include <vector>

#include "base/JavaUtil.h"

namespace cnv {

using LogDensity = std::function<double(double)>;

struct PosteriorSummary {
    double mode = 0;
    double lower = 0;
    double upper = 0;
    double deciles[9] = {};
};

// One update of a variable restricted to the open interval (lower, upper).
double sliceSample(JavaUtil::Random& random, const LogDensity& logDensity, double lower, double upper, double current,
                   double width);
double sampleExponential(double mean, JavaUtil::Random& random);
double estimateSliceWidth(const LogDensity& logDensity, double x);
double kernelDensity(double x, const std::vector<double>& samples, double bandwidth);
PosteriorSummary summarizePosterior(const std::vector<double>& samples, double alpha);
// Fills the 10th..90th percentiles; returns the 90th.
double computeDeciles(PosteriorSummary& summary, const std::vector<double>& samples);
bool summariesSimilar(const PosteriorSummary& a, const PosteriorSummary& b, double threshold);
PosteriorSummary combineSummaries(const PosteriorSummary& a, const PosteriorSummary& b);

}  // namespace cnv
