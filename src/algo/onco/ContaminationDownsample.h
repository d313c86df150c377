// Contamination downsampling of the somatic callers: at one site, per sample, as many informative reads as the
// sample's contamination fraction of them are chosen so that the remaining allele counts look most like a
// clean site (one allele, or two balanced ones); every participating read that survives gets a status bit.
// Nothing is deleted.
//
// Threading: plain functions of their arguments. Errors: a likelihood matrix that does not match the status
// vector is an assertion.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "readdata/reads/ReadClip.h"

namespace ContaminationDownsample {

constexpr int kSurvivedBit = 8;

// The imbalance score of per-allele read counts (at least two): with L the largest and S the second largest,
// total - L when 2S <= L, else total - 2S.
int score(std::vector<int> counts, int total);

// Downsamples the clips of one sample (inSample) whose status holds every bit of mask, using the read x allele
// log10 likelihoods lik (nAllele columns, one row per status entry). mode 0 drops the first reads of each
// allele, any other mode draws them from a per-allele generator. debug (may be null) receives the trace;
// sample names it. tolerance: how much a later allele must lead to become a read's best (or second) allele.
void run(const std::vector<ReadClip>& clips, std::vector<int>& status, int mask,
         const std::function<bool(size_t)>& inSample, double fraction, int mode, const std::vector<double>& lik,
         size_t nAllele, const std::vector<std::pair<std::string, int>>& keys, FILE* debug, const char* sample,
         double tolerance = 1e-4);

}  // namespace ContaminationDownsample
