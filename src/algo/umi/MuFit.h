// Fits the mu factors of the PCR branch-tree models (one per number of family members sharing an error) from the
// allele counts of the training loci, and installs the new branch-tree model in a big-data model set.
//
// For every member count u, the share of k-member groups at clean loci in which exactly u members miss the
// locus' major allele is fitted over several group sizes as a line through the origin in k + 1 - u; the slopes
// (less a sequencing-error term for u = 1 and 2) are smoothed by a log-linear model and extended to large
// families (createMuModel). Loci are tried under a ladder of depth and purity thresholds; with too little data a
// fixed fallback list is installed, so a fit always installs a model.
//
// Start-up switches (read once, before main): mu_model_cutoff (1e-5) and mu_cutoff (1e-20), decimal numbers;
// pcr_cycle_lb (5) and pcr_cycle_ub (50), integers. Progress lines go to the standard error stream.
// Threading: runs on the thread that trains the models. No errors.
#pragma once

#include <cstdint>
#include <vector>

namespace UMI_MODEL {

class UMIBaseErrorModelByBigData;
class UMIIndelErrorModelByBigData;
class LocusAlleleCount;

// The group-size histogram of one training position: for group sizes k = 2..8, the group count n[k - 2] and the
// cells row(k) + d (d = 0..k members off the major allele; row(k) = (k - 2)(k + 3) / 2 + 1) with their counts
// and (base fits) quality weights.
struct MuSite {
    static constexpr int kCells = 43;
    static int row(int k) { return (k - 2) * (k + 3) / 2 + 1; }
    int64_t n[7] = {};
    int64_t count[kCells] = {};
    double qual[kCells] = {};
};

// Indel totals of the training positions (for the deletion and insertion shares of the indel model).
struct IndelTotals {
    int64_t nObs = 0, nDel = 0, nIns = 0;
};

// Smooths mu[1..7] into out (cleared; up to 63 factors); false, out untouched, with too little data.
bool createMuModel(const double* mu, std::vector<double>& out, bool verbose, double modelCutoff, double cutoff);
// The same with the start-up cut-offs.
bool create_mu_model(const double* mu, std::vector<double>& out, bool verbose);

// The fitted factor list from the sites (base: quality weights used; indel: counts only).
std::vector<double> fitMuFactors(const std::vector<MuSite>& sites, bool base, bool verbose);

// Fit and install: a new inner model from the sites (the indel fit splits its factors by the deletion and
// insertion shares of totals). Always true.
bool calcMuBase(UMIBaseErrorModelByBigData& model, const std::vector<MuSite>& sites);
bool calcMuIndel(UMIIndelErrorModelByBigData& model, const std::vector<MuSite>& sites, const IndelTotals& totals);

// The site records of every allele-count record (base part; or, for indels, the records whose major indel class
// is no indel, with their totals), then the fits above. Records without families are left out: they cannot pass
// any site test.
std::vector<MuSite> baseSites(const LocusAlleleCount& counts);
std::vector<MuSite> indelSites(const LocusAlleleCount& counts, IndelTotals& totals);
bool calc_mu_base(UMIBaseErrorModelByBigData& model, const LocusAlleleCount& counts);
bool calc_mu_indel(UMIIndelErrorModelByBigData& model, const LocusAlleleCount& counts);

}  // namespace UMI_MODEL
