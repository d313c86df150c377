// Exact tests shared by the annotators and the somatic callers: the Fisher exact test of a 2x2 table, the
// symmetric odds ratio of a 2x2 table, and the exact test of excess heterozygosity.
//
// A 2x2 table is four ints a, b, c, d (rows (a, b) and (c, d)); the strand-bias annotator fills it as REF
// forward, REF reverse, ALT forward, ALT reverse. Pure functions; any thread; nothing throws.
#pragma once

// The p-value in (0, 1] of the table. A table of more than 2 * cap reads is first scaled down to about cap
// reads (cells truncated). The table is used as scratch.
double fisherExactTest(int cap, int table[4], bool oneSided);
// ln(R * refRatio / altRatio) with pseudo-counts of 1 (R = AD/BC + BC/AD).
double symmetricOddsRatio(const int table[4]);
// The one-sided p-value of as many or more heterozygotes than observed under Hardy-Weinberg proportions.
// counts: hom of one allele, het, hom of the other; the homs may be exchanged (the smaller first).
double excessHetPValue(int counts[3]);
