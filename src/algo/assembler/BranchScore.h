// Digamma and the branch evidence score of the k-mer graph pruning.
//
// Pure functions, safe from any thread: ln Gamma is taken with lgamma_r, which leaves the process-wide signgam
// alone (plain lgamma writes it, a data race between assembly tasks).
#pragma once

namespace GRAPH {

// psi(x), the derivative of ln Gamma, for x > 0 (a RuntimeError "x > 0." otherwise).
double digamma(double x);

// log10 odds that a branch carrying b observations beside a = the other branches' observations is real rather
// than the product of errors at rate x (0 < x < 1 for a finite value). 0 for a = b = 0; -log10(a + 1) for b = 0.
double branchEvidenceScore(int a, int b, double x);

}  // namespace GRAPH
