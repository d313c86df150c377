#!/usr/bin/env python3
"""Recomputes ExcessHet and InbreedingCoeff of every site of a VCF from its GT and PL fields, and compares AN, AC
and AF with the values bcftools +fill-tags wrote (a TSV of CHROM POS REF ALT AN AC AF).

    check_vcall_annotations.py CALLS.vcf.gz FILLED.tsv

The caller computes both annotations from unrounded likelihoods, the VCF holds them rounded to integer PL. A
value that differs from the recomputation from the written PL is accepted when recomputations from PL values
moved by up to half a unit (random and corner draws) reach it: the rounding alone then explains it. Any other
difference is reported and makes the exit status 1.
"""
import gzip
import math
import random
import sys
from fractions import Fraction

INT_MAX = 2 ** 31 - 1


def het_prob_table(n, rare):
    """Exact Hardy-Weinberg probabilities of each heterozygote count k given n diploid samples carrying `rare`
    copies of the rarer allele: n! / (x! k! y!) * 2^k * rare! common! / (2n)!, as exact fractions."""
    common = 2 * n - rare
    table = {}
    for k in range(rare % 2, rare + 1, 2):
        x = (rare - k) // 2
        y = (common - k) // 2
        num = math.factorial(n) * 2 ** k * math.factorial(rare) * math.factorial(common)
        den = math.factorial(x) * math.factorial(k) * math.factorial(y) * math.factorial(2 * n)
        table[k] = Fraction(num, den)
    return table


def excess_het_phred(hom_a, het, hom_b):
    x, y = min(hom_a, hom_b), max(hom_a, hom_b)
    n = x + het + y
    rare = 2 * x + het
    if rare < 2:
        p = 0.5
    else:
        table = het_prob_table(n, rare)
        total = sum(table.values())
        p = (Fraction(1, 2) * table[het] + sum(v for k, v in table.items() if k > het)) / total
        p = float(p)
    return float(INT_MAX) if p == 0 else -10 * math.log10(p)


def gindex(j, k):
    return k * (k + 1) // 2 + j


def site_values(samples, nalleles):
    """samples: list of (called allele list, PL list). Returns (InbreedingCoeff or None, ExcessHet or None)."""
    h_ref = het = h_alt = 0.0
    c_ref = c_het = c_alt = 0
    n = 0
    for alleles, pl in samples:
        if len(alleles) != 2:
            continue
        n += 1
        ng = nalleles * (nalleles + 1) // 2
        lk = [-v / 10.0 for v in pl[:ng]]
        mx = max(lk)
        post = [10 ** (v - mx) for v in lk]
        s = sum(post)
        post = [v / s for v in post]
        a1, a2 = sorted(alleles)
        if a1 > 0 and a1 != a2:
            h_alt += 1
            c_alt += 1
            continue
        f = a2 if a2 > 0 else 1
        p00, p0f, pff = post[gindex(0, 0)], post[gindex(0, f)], post[gindex(f, f)]
        h_ref += p00
        het += p0f
        h_alt += pff
        rnd = lambda v: int(math.floor(v + 0.5))
        c_ref += rnd(p00)
        c_het += rnd(p0f)
        c_alt += rnd(pff)
    ic = None
    if n >= 10:
        p = (0.5 * het + h_ref) / (h_ref + het + h_alt)
        d = 2.0 * n * p * (1 - p)
        ic = (1 - het / d) if d != 0 else (float("nan") if het == 0 else -math.copysign(math.inf, het))
    eh = excess_het_phred(c_ref, c_het, c_alt) if n >= 1 else None
    return ic, eh


def fmt(v):
    return None if v is None else "%.4f" % v


def perturbed(samples, rng, corner):
    out = []
    for alleles, pl in samples:
        # One of the zero entries is the true maximum likelihood; the others were below half a unit.
        zeros = [i for i, v in enumerate(pl) if v == 0]
        keep = rng.choice(zeros) if zeros else -1
        q = []
        for i, v in enumerate(pl):
            if i == keep:
                q.append(0.0)
            elif v == 0:
                q.append(0.5 if corner else rng.uniform(0, 0.5))
            elif corner:
                q.append(v + rng.choice((-0.5, 0.5)))
            else:
                q.append(v + rng.uniform(-0.5, 0.5))
        out.append((alleles, q))
    return out


def explained(samples, nalleles, which, written, rng):
    """True when some recomputation from PL moved by up to half a unit gives the written value, or values on both
    sides of it."""
    target = float(written)
    lo = hi = None
    for i in range(400):
        v = site_values(perturbed(samples, rng, i % 2 == 0), nalleles)[which]
        if v is None or math.isnan(v):
            continue
        if fmt(v) == written:
            return True
        lo = v if lo is None else min(lo, v)
        hi = v if hi is None else max(hi, v)
    return lo is not None and lo <= target <= hi


def parse_info(text):
    info = {}
    for item in text.split(";"):
        k, _, v = item.partition("=")
        info[k] = v
    return info


def main():
    vcf, filled = sys.argv[1], sys.argv[2]
    rng = random.Random(1)
    fill = {}
    with open(filled) as f:
        for line in f:
            c = line.rstrip("\n").split("\t")
            fill[(c[0], c[1], c[2], c[3])] = c[4:]
    stats = {"sites": 0, "ExcessHet": 0, "InbreedingCoeff": 0, "exact": {"ExcessHet": 0, "InbreedingCoeff": 0},
             "rounding": {"ExcessHet": 0, "InbreedingCoeff": 0}, "wrong": 0, "missing": 0, "acan": 0}
    maxdiff = {"ExcessHet": 0.0, "InbreedingCoeff": 0.0}
    opener = gzip.open if vcf.endswith(".gz") else open
    with opener(vcf, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            alts = [a for a in c[4].split(",") if a != "."]
            if not alts:
                continue
            stats["sites"] += 1
            nalleles = 1 + len(alts)
            info = parse_info(c[7])
            fmt_keys = c[8].split(":")
            samples = []
            an = 0
            ac = [0] * len(alts)
            for col in c[9:]:
                v = dict(zip(fmt_keys, col.split(":")))
                gt = v.get("GT", ".")
                alleles = [a for a in gt.replace("|", "/").split("/")]
                if any(a == "." for a in alleles):
                    continue
                alleles = [int(a) for a in alleles]
                an += len(alleles)
                for a in alleles:
                    if a > 0:
                        ac[a - 1] += 1
                pl = [int(x) for x in v["PL"].split(",")] if v.get("PL", ".") != "." else None
                samples.append((alleles, pl))
            where = "%s:%s %s>%s" % (c[0], c[1], c[3], c[4])
            # AN, AC, AF beside bcftools +fill-tags
            bt = fill.get((c[0], c[1], c[3], c[4]))
            if bt is None:
                print("%s: not in the bcftools output" % where)
                stats["wrong"] += 1
            else:
                ban, bac, baf = bt
                if info.get("AN") != ban or info.get("AC") != bac:
                    print("%s: AN/AC %s/%s, bcftools %s/%s" % (where, info.get("AN"), info.get("AC"), ban, bac))
                    stats["wrong"] += 1
                else:
                    ours_af = [float(x) for x in info.get("AF", "").split(",")]
                    theirs = [float(x) for x in baf.split(",")]
                    if len(ours_af) != len(theirs) or any(float("%.3g" % t) != o for o, t in zip(ours_af, theirs)):
                        print("%s: AF %s, bcftools %s" % (where, info.get("AF"), baf))
                        stats["wrong"] += 1
                    else:
                        stats["acan"] += 1
            if any(pl is None for _, pl in samples):
                continue
            ic, eh = site_values(samples, nalleles)
            for which, key, val in ((0, "InbreedingCoeff", ic), (1, "ExcessHet", eh)):
                written = info.get(key)
                want = fmt(val)
                if (written is None) != (want is None):
                    print("%s: %s written %s, recomputed %s" % (where, key, written, want))
                    stats["missing"] += 1
                    continue
                if written is None:
                    continue
                stats[key] += 1
                if written == want or (written.lstrip("-") == "nan" and want == "nan"):
                    stats["exact"][key] += 1
                    continue
                try:
                    maxdiff[key] = max(maxdiff[key], abs(float(written) - float(want)))
                except ValueError:
                    pass
                if explained(samples, nalleles, which, written, rng):
                    stats["rounding"][key] += 1
                else:
                    print("%s: %s written %s, recomputed %s" % (where, key, written, want))
                    stats["wrong"] += 1
    print("sites %d; AN/AC/AF equal to bcftools +fill-tags at %d" % (stats["sites"], stats["acan"]))
    for key in ("ExcessHet", "InbreedingCoeff"):
        print("%s: %d written, %d equal to the recomputation, %d within PL rounding (largest difference %.4f)"
              % (key, stats[key], stats["exact"][key], stats["rounding"][key], maxdiff[key]))
    print("presence disagreements %d, value disagreements %d" % (stats["missing"], stats["wrong"]))
    return 1 if stats["wrong"] or stats["missing"] else 0


if __name__ == "__main__":
    sys.exit(main())
