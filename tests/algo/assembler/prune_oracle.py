#!/usr/bin/python3
"""Binomial and Poisson oracles for the pruning-model tests, from scipy.stats.

Reads one query per line on stdin and prints one answer per line:
  tail N C P   -> log10 P(X < C) for X ~ Binomial(N, P)
  pois LAM M   -> the smallest i with P(Y <= i) >= M for Y ~ Poisson(LAM)
"""
import math
import sys

from scipy.stats import binom, poisson

for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    if f[0] == "tail":
        n, c, p = int(f[1]), int(f[2]), float(f[3])
        print("%.10f" % (binom.logcdf(c - 1, n, p) / math.log(10)))
    elif f[0] == "pois":
        lam, m = float(f[1]), float(f[2])
        print("%d" % int(poisson.ppf(m, lam)))
    else:
        sys.exit("unknown query: " + line)
