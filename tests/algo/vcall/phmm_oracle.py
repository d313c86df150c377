#!/usr/bin/python3
"""Float64 reading of the pair-HMM forward recurrences, the reference the engines are tested against.

Input (stdin), one read per line, fields separated by blanks:
    READ  BASEQUALS  INSQUALS  DELQUALS  GCPQUALS  HAP1,HAP2,...
qualities as phred+33 text, one per read base. Output: one line per read, the log10 likelihood of the read
against each haplotype ("%.17g", tab-separated).

The full forward matrix is computed for every read and haplotype (no reuse, no split):
    M(i,j) = pi(j-1,i-1) * (mm(j-1) M(i-1,j-1) + gm(j-1) (X(i-1,j-1) + D(i-1,j-1)))
    X(i,j) = mi(j-1) M(i,j-1) + ii(j-1) X(i,j-1)
    D(i,j) = md(j-1) M(i-1,j) + dd(j-1) D(i-1,j)
with D(i,0) = 1/m, every other boundary 0, and L = sum over i = 1..m of M(i,n) + X(i,n). A read's haplotypes
are evaluated together, cell by cell along the anti-diagonals.
"""
import sys

import numpy as np


def err(q):
    return 10.0 ** (-np.asarray(q, dtype=np.float64) / 10.0)


def transitions(bq, iq, dq, gq):
    lo, hi = np.minimum(iq, dq), np.maximum(iq, dq)
    d = np.where(hi - lo <= 80, err(lo) * (1.0 + 10.0 ** ((lo - hi) / 10.0)), err(lo))
    mm = np.maximum(0.0, 1.0 - d)
    return dict(mm=mm, gm=1.0 - err(gq), mi=err(iq), ii=err(gq), md=err(dq), dd=err(gq),
                pm=1.0 - err(bq), px=err(bq) / 3.0)


def likelihoods(read, t, haps):
    """log10 P(read | hap) for each haplotype; cells evaluated by anti-diagonals, all haplotypes at once."""
    n = len(read)
    H = len(haps)
    lens = np.array([len(h) for h in haps])
    mmax = int(lens.max())
    hap = np.zeros((H, mmax), dtype=np.uint8)
    for k, h in enumerate(haps):
        hap[k, :len(h)] = np.frombuffer(h.encode(), dtype=np.uint8)
    r = np.frombuffer(read.encode(), dtype=np.uint8)
    N = ord('N')
    match = (hap[:, :, None] == r[None, None, :]) | (hap[:, :, None] == N) | (r[None, None, :] == N)
    pr = np.zeros((H, mmax + 1, n + 1))
    pr[:, 1:, 1:] = np.where(match, t['pm'][None, None, :], t['px'][None, None, :])
    scale = 2.0 ** 120
    M = np.zeros((H, mmax + 1, n + 1))
    X = np.zeros((H, mmax + 1, n + 1))
    D = np.zeros((H, mmax + 1, n + 1))
    D[:, :, 0] = (scale / lens)[:, None]
    for d in range(2, mmax + n + 1):
        i = np.arange(max(1, d - n), min(mmax, d - 1) + 1)
        j = d - i
        M[:, i, j] = pr[:, i, j] * (t['mm'][j - 1] * M[:, i - 1, j - 1] +
                                    t['gm'][j - 1] * (X[:, i - 1, j - 1] + D[:, i - 1, j - 1]))
        X[:, i, j] = t['mi'][j - 1] * M[:, i, j - 1] + t['ii'][j - 1] * X[:, i, j - 1]
        D[:, i, j] = t['md'][j - 1] * M[:, i - 1, j] + t['dd'][j - 1] * D[:, i - 1, j]
    out = []
    for k in range(H):
        L = np.sum(M[k, 1:lens[k] + 1, n]) + np.sum(X[k, 1:lens[k] + 1, n])
        with np.errstate(divide='ignore'):
            out.append(np.log10(L) - np.log10(scale))
    return out


def main():
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        read = f[0]
        q = [np.frombuffer(x.encode(), dtype=np.uint8).astype(np.float64) - 33 for x in f[1:5]]
        t = transitions(*q)
        out = likelihoods(read, t, f[5].split(','))
        print('\t'.join('%.17g' % v for v in out))


if __name__ == '__main__':
    main()
