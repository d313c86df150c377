#!/usr/bin/env python3
"""Outside checks of TNsnv's outputs with pysam and samtools.

    tnsnv_oracle.py wig TRACK BAM MIN_BASE_QUAL REF_FA tumor|normal [SAMPLE]
        Checks that the WIG track is well formed (a track line, fixedStep runs with 1-based starts, every position
        at most once and in ascending order) and compares its values with `samtools depth -a -s` (overlapping
        mates counted once) of the BAM at the base-quality floor, mapping quality 1 and up. The positions that
        differ (at most SAMPLE of them, drawn at random, when given) are recounted with pysam under the pair rules
        of the caller: the better of two agreeing mates; for the tumor nothing where the mates disagree (two
        bases, or a base against a deletion), for the normal the non-reference side. Prints
        "positions N agree M differing D checked C recounted R" (R of the C checked equal the recount).

    tnsnv_oracle.py recount CALL_STATS TUMOR_BAM NORMAL_BAM REF_FA MIN_BASE_QUAL COUNT SEED
        Recounts the tumor and normal reference and alternate reads of COUNT random call-stats lines from the
        BAMs: overlapping mates count once, tumor mates that disagree not at all, a normal pair that disagrees
        counts its non-reference side; tumor reads need mapping quality above 0 and must pass the noisy-read
        rule (XT:A:M, soft-clip fraction 0.3, mismatch quality sum 100). Prints "loci N exact E within1 W" and
        one line per locus that differs.

    tnsnv_oracle.py power
        Prints the detection powers of the tables' settings with scipy's binomial distribution, one value a line:
        the strand-bias table (error 0.001, null fraction 0, threshold 2, error weight 1) at fractions 0.1, 0.3
        and 1 and the tumor table (error 0.001, null fraction 0.02, threshold 6.3, fraction 0.3) at every depth
        of DEPTHS; the normal power (error 0.001, thresholds 2.2 and 5.5) at every depth.
"""
import random
import subprocess
import sys

import pysam


def recount_depth(aln, contig, pos, minq, tumor, refbase):
    """The depth TNsnv counts at 1-based pos: mapping quality above 0, base quality at the floor, and an
    overlapping pair resolved to one mate or none (a tumor pair that disagrees counts nothing)."""
    reads = {}
    order = []
    for col in aln.pileup(contig, pos - 1, pos, truncate=True, stepper="nofilter", min_base_quality=0,
                          ignore_overlaps=False, ignore_orphans=False, max_depth=100000):
        for pr in col.pileups:
            a = pr.alignment
            if a.flag & 0x704 or pr.is_refskip:
                continue
            if a.query_name not in reads:
                order.append(a.query_name)
            if pr.is_del:
                item = (None, 0, a.mapping_quality, True)
            else:
                b = a.query_sequence[pr.query_position]
                item = (b if b in "ACGT" else None, a.query_qualities[pr.query_position], a.mapping_quality, False)
            reads.setdefault(a.query_name, []).append(item)
    depth = 0
    for name in order:
        v = reads[name]
        if len(v) == 1:
            take = v[0] if v[0][0] else None
        else:
            (ab, aq, amq, adel), (bb, bq, bmq, bdel) = v[0], v[1]
            resolve = not tumor
            take = None
            if ab and bb:
                if ab == bb:
                    take = v[1] if bq > aq else v[0]
                elif resolve:
                    take = v[0] if bb == refbase else v[1]
            elif bb:
                if not adel or (resolve and bb != refbase):
                    take = v[1]
            elif ab:
                if not bdel:
                    take = v[0]
        if take and take[2] > 0 and take[1] >= minq:
            depth += 1
    return depth


def wig(track, bam, minq, fa, tumor=False, sample=0):
    depth = {}
    out = subprocess.run(["samtools", "depth", "-a", "-s", "-q", str(minq), "-Q", "1", bam], check=True,
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        c, p, d = line.split("\t")
        depth[(c, int(p))] = int(d)
    seen = set()
    last = None
    values = []
    with open(track) as f:
        first = f.readline()
        if not first.startswith("track type=wiggle_0"):
            sys.exit("no track line")
        contig, pos = None, None
        for line in f:
            if line.startswith("fixedStep"):
                kv = dict(x.split("=") for x in line.split()[1:])
                if kv["step"] != "1" or int(kv["start"]) < 1:
                    sys.exit("bad fixedStep line " + line)
                contig, pos = kv["chrom"], int(kv["start"])
                continue
            if contig is None:
                sys.exit("value before the first fixedStep line")
            key = (contig, pos)
            if key in seen or (last and last[0] == contig and pos <= last[1]):
                sys.exit("position written twice or out of order: %s:%d" % key)
            seen.add(key)
            last = key
            values.append((contig, pos, int(float(line))))
            pos += 1
    agree = sum(1 for c, p, v in values if depth.get((c, p), 0) == v)
    differ = [x for x in values if depth.get((x[0], x[1]), 0) != x[2]]
    random.seed(5)
    if sample and len(differ) > sample:
        differ = random.sample(differ, sample)
    aln = pysam.AlignmentFile(bam)
    seqs = {}
    ref = pysam.FastaFile(fa)
    recounted = 0
    for c, p, v in differ:
        if c not in seqs:
            seqs[c] = ref.fetch(c).upper()
        recounted += recount_depth(aln, c, p, minq, tumor, seqs[c][p - 1]) == v
    print("positions %d agree %d differing %d checked %d recounted %d" %
          (len(values), agree, len(values) - agree, len(differ), recounted))

def noisy(read, ref):
    if read.has_tag("XT") and read.get_tag("XT") == "M":
        return True
    if read.query_length == 0:
        return True
    total = sum(l for _, l in read.cigartuples)
    soft = sum(l for op, l in read.cigartuples if op == 4)
    if total and soft / total >= 0.3:
        return True
    seq, qual = read.query_sequence, read.query_qualities
    s = 0
    for q, r in read.get_aligned_pairs(matches_only=True):
        if seq[q] != ref[r]:
            s += qual[q]
    return s > 100


def observations(bam, contig, pos, ref, tumor):
    """Per read name, in pileup order: (base or None for a deletion, quality, mapq, noisy)."""
    obs = []
    for col in bam.pileup(contig, pos, pos + 1, truncate=True, stepper="nofilter", min_base_quality=0,
                          ignore_overlaps=False, ignore_orphans=False, max_depth=100000):
        for pr in col.pileups:
            a = pr.alignment
            if a.flag & 0x704 or pr.is_refskip:
                continue
            if pr.is_del:
                obs.append((a.query_name, None, 60, a.mapping_quality, a))
            else:
                b = a.query_sequence[pr.query_position]
                if b in "ACGT":
                    obs.append((a.query_name, b, a.query_qualities[pr.query_position], a.mapping_quality, a))
    return obs


def resolve(obs, refbase, keep_non_ref):
    kept = {}
    order = []
    for o in obs:
        name = o[0]
        if name not in kept:
            kept[name] = o
            order.append(name)
            continue
        j = kept[name]
        if j[1] != o[1]:
            if not keep_non_ref:
                del kept[name]
            elif o[1] == refbase:
                pass
            else:
                kept[name] = o
        elif j[2] < o[2]:
            kept[name] = o
    return [kept[n] for n in order if n in kept]


def recount(stats, tumor_bam, normal_bam, fa, minq, count, seed):
    ref = pysam.FastaFile(fa)
    tb, nb = pysam.AlignmentFile(tumor_bam), pysam.AlignmentFile(normal_bam)
    lines = [l.rstrip("\n").split("\t") for l in open(stats) if not l.startswith(("##", "contig\t"))]
    random.seed(seed)
    pick = random.sample(lines, min(count, len(lines)))
    exact = within = 0
    cache = {}
    for f in pick:
        contig, pos, r, a = f[0], int(f[1]) - 1, f[3], f[4]
        if contig not in cache:
            cache[contig] = ref.fetch(contig).upper()
        seq = cache[contig]
        t = resolve(observations(tb, contig, pos, seq, True), r, False)
        n = resolve(observations(nb, contig, pos, seq, False), r, True)
        tr = sum(1 for o in t if o[1] == r and o[2] >= minq and o[3] > 0 and not noisy(o[4], seq))
        ta = sum(1 for o in t if o[1] == a and o[2] >= minq and o[3] > 0 and not noisy(o[4], seq))
        nr = sum(1 for o in n if o[1] == r and o[2] >= minq)
        na = sum(1 for o in n if o[1] == a and o[2] >= minq)
        got = (int(f[25]), int(f[26]), int(f[37]), int(f[38]))
        want = (tr, ta, nr, na)
        d = max(abs(x - y) for x, y in zip(got, want))
        exact += d == 0
        within += d <= 1
        if d:
            print("differs %s:%d got %s want %s" % (contig, pos + 1, got, want))
    print("loci %d exact %d within1 %d" % (len(pick), exact, within))


DEPTHS = [0, 1, 3, 8, 14, 30, 100, 1023, 1024, 1500]


def min_alt(n, e, f0, thr):
    import math
    prev = 0.0
    for k in range(n + 1):
        f = k / n if n else float("nan")
        def L(phi):
            return (n - k) * math.log10(phi * e + (1 - phi) * (1 - e)) + k * math.log10(phi * (1 - e) + (1 - phi) * e)
        phi0 = f0 if f > f0 else f
        lod = L(f) - L(phi0)
        if lod >= thr:
            return k, 1 - (thr - prev) / (lod - prev)
        prev = lod
    return -1, 0.0


def power():
    import math
    from scipy.stats import binom
    e = float(__import__("numpy").float32(0.001))
    def tail(n, k, w, p):
        if k < 0:
            return 0.0
        v = binom.sf(k - 1, n, p)
        if k > 0:
            v += w * binom.pmf(k - 1, n, p)
        return v
    for n in DEPTHS:
        k, w = min_alt(n, e, 0.0, 2.0)
        for f in (0.1, 0.3, 1.0):
            print("%.12g" % tail(n, k, w, f * (1 - e) + (1 - f) * e))
        af = float(__import__("numpy").float32(0.3))
        k, w = min_alt(n, e, float(__import__("numpy").float32(0.02)), float(__import__("numpy").float32(6.3)))
        print("%.12g" % tail(n, k, w, (1 - af) * e + (1 - e) * af))
        for thr in (float(__import__("numpy").float32(2.2)), float(__import__("numpy").float32(5.5))):
            i, prev, found = 0, 0.0, -1
            for i in range(n + 1):
                lod = i * math.log10(1 - e) + (n - i) * math.log10(e) - n * math.log10(0.5)
                if lod >= thr:
                    found = i
                    break
                prev = lod
            if found < 0:
                print("0")
                continue
            v = binom.cdf(n - found, n, e)
            if found > 0:
                v += (1 - (thr - prev) / (lod - prev)) * binom.pmf(n - found + 1, n, e)
            print("%.12g" % v)


if __name__ == "__main__":
    if sys.argv[1] == "power":
        power()
    elif sys.argv[1] == "wig":
        wig(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6] == "tumor",
            int(sys.argv[7]) if len(sys.argv) > 7 else 0)
    else:
        recount(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]), int(sys.argv[7]),
                int(sys.argv[8]))
