#!/usr/bin/python3
"""Reads lines "a b c d p" and checks p against scipy's one-sided fisher_exact on the observed side of the
mode (upper tail when the next table towards a smaller a is more probable, lower tail in the mirror case, the
smaller tail at the mode), to 1e-6. Prints the differences and exits 1 on any."""
import sys

from scipy.stats import fisher_exact, hypergeom


def main():
    bad = 0
    n_checked = 0
    for line in open(sys.argv[1]):
        a, b, c, d, p = line.split()
        a, b, c, d, p = int(a), int(b), int(c), int(d), float(p)
        M, n, N = a + b + c + d, a + c, a + b  # population, treated total, alt total
        dist = hypergeom(M, n, N)
        p0 = dist.pmf(a)
        lim = p0 * (1 + 1e-10)
        greater = fisher_exact([[a, b], [c, d]], alternative='greater')[1]
        less = fisher_exact([[a, b], [c, d]], alternative='less')[1]
        if a > 0 and dist.pmf(a - 1) > lim:
            want = greater
        elif dist.pmf(a + 1) > lim:
            want = less
        else:
            want = min(greater, less)
        want = min(1.0, want)
        n_checked += 1
        if abs(want - p) > 1e-6:
            print('table %d %d %d %d: ours %.9g, scipy %.9g' % (a, b, c, d, p, want))
            bad += 1
    print('%d tables, %d differ' % (n_checked, bad))
    return 1 if bad or not n_checked else 0


if __name__ == '__main__':
    sys.exit(main())
