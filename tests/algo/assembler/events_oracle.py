#!/usr/bin/python3
"""Events of haplotypes carrying known variants, checked with bcftools.

Builds a random reference rich in homopolymers and tandem repeats, places SNPs, MNPs, insertions and deletions
(many inside the repeats, at least 20 bases apart) in windows of it, runs `sw_probe events` on each window's
haplotype (calculateCigar + getEvents) and compares, after `bcftools norm -f ref.fa -a -m-` of both sides, our
events with the truth. Also checks that `bcftools norm --check-ref e` finds no REF mismatch in ours and realigns
none of them (they are already left-aligned).

    events_oracle.py --probe build/tools/sw_probe [--windows 400] [--seed 1] [--keep DIR]
Exit status 0 when at least 99% of the truth events match.
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

BASES = "ACGT"


def make_reference(rng, length):
    seq = []
    while len(seq) < length:
        r = rng.random()
        if r < 0.15:
            seq.extend(rng.choice(BASES) * rng.randint(4, 10))             # homopolymer
        elif r < 0.3:
            unit = "".join(rng.choice(BASES) for _ in range(rng.randint(2, 4)))
            seq.extend(unit * rng.randint(3, 5))                          # tandem repeat
        else:
            seq.extend(rng.choice(BASES) for _ in range(rng.randint(10, 30)))
    return "".join(seq[:length])


def repeat_unit_at(ref, pos):
    """The unit of a homopolymer or short tandem repeat starting at pos, or None."""
    for p in (1, 2, 3, 4):
        unit = ref[pos:pos + p]
        if len(unit) == p and ref[pos + p:pos + 2 * p] == unit and ref[pos + 2 * p:pos + 3 * p] == unit:
            return unit
    return None


def make_variant(rng, ref, pos):
    """A variant at pos (0-based): (pos, REF, ALT) in VCF style with an anchor base for indels."""
    kind = rng.random()
    unit = repeat_unit_at(ref, pos + 1)
    if kind < 0.3:
        alt = rng.choice([b for b in BASES if b != ref[pos]])
        return pos, ref[pos], alt
    if kind < 0.4:
        n = 2
        r = ref[pos:pos + n]
        alt = "".join(rng.choice([b for b in BASES if b != c]) for c in r)
        return pos, r, alt
    if kind < 0.7:
        ins = unit * rng.randint(1, 2) if unit and rng.random() < 0.7 else \
            "".join(rng.choice(BASES) for _ in range(rng.randint(1, 6)))
        return pos, ref[pos], ref[pos] + ins
    n = len(unit) * rng.randint(1, 2) if unit and rng.random() < 0.7 else rng.randint(1, 6)
    return pos, ref[pos:pos + n + 1], ref[pos]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def norm(bcftools, ref, vcf, out):
    run([bcftools, "norm", "-f", ref, "-a", "-m-", "-o", out, vcf])
    keys = set()
    with open(out) as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.split("\t")
            keys.add((c[0], int(c[1]), c[3], c[4]))
    return keys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--windows", type=int, default=400)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep")
    a = ap.parse_args()
    bcftools, samtools = shutil.which("bcftools"), shutil.which("samtools")
    if not bcftools or not samtools:
        print("SKIP: bcftools or samtools missing")
        return 0
    rng = random.Random(a.seed)
    work = a.keep or tempfile.mkdtemp(prefix="events-oracle-")
    os.makedirs(work, exist_ok=True)
    win, gap = 300, 100
    ref = make_reference(rng, a.windows * (win + gap) + gap)
    fa = os.path.join(work, "ref.fa")
    with open(fa, "w") as f:
        f.write(">chrT\n")
        for i in range(0, len(ref), 60):
            f.write(ref[i:i + 60] + "\n")
    run([samtools, "faidx", fa])

    truth, lines = [], []
    for w in range(a.windows):
        start = gap + w * (win + gap)
        variants, pos = [], start + 25
        while pos < start + win - 40:
            v = make_variant(rng, ref, pos)
            variants.append(v)
            pos = v[0] + len(v[1]) + rng.randint(20, 45)
        hap, at = [], start
        for p, r, alt in variants:
            hap.append(ref[at:p])
            hap.append(alt)
            at = p + len(r)
        hap.append(ref[at:start + win])
        truth.extend(variants)
        lines.append("chrT:%d-%d %s\n" % (start + 1, start + win, "".join(hap)))

    header = "##fileformat=VCFv4.2\n##contig=<ID=chrT,length=%d>\n" % len(ref) + \
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
    truth_vcf = os.path.join(work, "truth.vcf")
    with open(truth_vcf, "w") as f:
        f.write(header)
        for p, r, alt in truth:
            f.write("chrT\t%d\t.\t%s\t%s\t.\t.\t.\n" % (p + 1, r, alt))
    ours_vcf = os.path.join(work, "ours.vcf")
    with open(ours_vcf, "w") as f:
        subprocess.run([a.probe, "events", "-r", fa], input="".join(lines), stdout=f, check=True, text=True)

    # REF bases and left alignment of our events as they stand.
    chk = run([bcftools, "norm", "--check-ref", "e", "-f", fa, "-o", os.devnull, ours_vcf])
    m = re.search(r"total/split/realigned/skipped:\s*(\d+)/(\d+)/(\d+)/(\d+)", chk.stderr)
    realigned = int(m.group(3)) if m else -1

    t = norm(bcftools, fa, truth_vcf, os.path.join(work, "truth.norm.vcf"))
    o = norm(bcftools, fa, ours_vcf, os.path.join(work, "ours.norm.vcf"))
    matched = len(t & o)
    frac = matched / len(t) if t else 0
    print("truth events %d (after norm), ours %d, matched %d (%.2f%%), extra %d, realigned by bcftools %d"
          % (len(t), len(o), matched, 100 * frac, len(o - t), realigned))
    for k in sorted(t - o)[:30]:
        print("missed", k)
    for k in sorted(o - t)[:10]:
        print("extra", k)
    if not a.keep:
        shutil.rmtree(work)
    return 0 if frac >= 0.99 and realigned == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
