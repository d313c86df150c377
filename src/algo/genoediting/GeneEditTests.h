// The statistical tests of the gene-edit evaluator for one candidate: the filter bits from the treated and
// mock depths and alternate counts, the one-sided Fisher exact test of treated against mock, and the edit
// class (E, U, C) that the per-target tables use.
//
// Pure functions of their arguments; any thread. Nothing throws.
#pragma once

#include <cstdint>

// Filter bits of a candidate.
enum : int {
    GE_LOW_TREAT_DEPTH = 1,
    GE_LOW_AF = 2,
    GE_LOW_ALT_CNT = 4,
    GE_MOCK_HET_AF = 8,
    GE_SMALL_AF_DIFF = 16,
    GE_FISHER_NO_MOCK_ALT = 32,
    GE_FISHER_PV = 64,
};

// The thresholds of the tests, with the evaluator's defaults.
struct GeneEditThresholds {
    double min_af = 0.0;
    double min_af_diff_abs = 0.001;
    double min_af_diff_ratio = 1.0;
    int min_treat_depth = 10;
    int min_mock_depth = 10;
    int min_alt_cnt = 0;
    double max_fisher_pv = 0.05;
};

// The one-sided p-value of the table (a, b, c, d) = (treated alt, mock alt, treated ref, mock ref): the
// hypergeometric probability of the table plus the tail on the observed side of the distribution's mode, where
// the tail takes the tables no more probable than the observed one (within a relative 1e-10). At most 1.
double geneEditFisherPValue(int a, int b, int c, int d);

// The filter bits of a candidate with alt[slot] supporting reads among depth[slot] (slot 0 treated, 1 mock);
// *pvalue gets the Fisher p-value, or 0 when the mock tests do not run (no mock, mock depth below
// min_mock_depth, or a mock allele fraction of exactly 0). A mock allele fraction of exactly 1 is tested like
// any other, so that a variant homozygous in both samples is not reported as an edit.
int geneEditFilter(const int alt[2], const int depth[2], bool hasMock, const GeneEditThresholds& t, double* pvalue);

// Edit class of a filter bit set: 2 (E) when no bit but 32 is set, 0 (C) when bit 8, 16 or 64 is set, else 1 (U).
int geneEditClass(int filter);
inline char geneEditClassLetter(int filter) { return "CUE"[geneEditClass(filter)]; }
