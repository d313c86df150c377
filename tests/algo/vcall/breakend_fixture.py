#!/usr/bin/env python3
"""Writes a breakend fixture without an aligner: a random reference of one contig with ten homozygous 500-base
insertions, and single-end 150-base reads of the inserted haplotype aligned as an aligner would place them: a read
across an insertion point keeps its reference part aligned and the inserted part soft-clipped (reads with fewer
than 20 reference bases are left out).

    breakend_fixture.py OUTDIR [--depth 30] [--seed 11]

Writes OUTDIR/ref.fa (+ .fai), OUTDIR/insertions.tsv (contig, 1-based position of the base before each insertion)
and OUTDIR/reads.bam (+ .bai).
"""
import argparse
import os
import random
import subprocess

LENGTH = 60000
READ = 150


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--depth", type=float, default=30)
    ap.add_argument("--seed", type=int, default=11)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    os.makedirs(a.outdir, exist_ok=True)
    ref = "".join(rng.choice("ACGT") for _ in range(LENGTH))
    with open(os.path.join(a.outdir, "ref.fa"), "w") as f:
        f.write(">chr1\n")
        for i in range(0, LENGTH, 60):
            f.write(ref[i:i + 60] + "\n")
    subprocess.run(["samtools", "faidx", os.path.join(a.outdir, "ref.fa")], check=True)
    points = [3000 + 5500 * k + rng.randint(0, 500) for k in range(10)]  # insertion after ref[p - 1]
    # The haplotype as pieces: (hap start, ref start or -1 for inserted bases, length).
    pieces, hap, at, h = [], [], 0, 0
    for p in points:
        pieces.append((h, at, p - at))
        hap.append(ref[at:p])
        h += p - at
        ins = "".join(rng.choice("ACGT") for _ in range(500))
        pieces.append((h, -1, 500))
        hap.append(ins)
        h += 500
        at = p
    pieces.append((h, at, LENGTH - at))
    hap.append(ref[at:])
    hap = "".join(hap)
    with open(os.path.join(a.outdir, "insertions.tsv"), "w") as f:
        for p in points:
            f.write("chr1\t%d\n" % p)
    records = []
    n = int(a.depth * len(hap) / READ)
    for r in range(n):
        s = rng.randint(0, len(hap) - READ)
        e = s + READ
        ops = []  # (op, length, ref start of an M)
        for (hs, rs, ln) in pieces:
            lo, hi = max(s, hs), min(e, hs + ln)
            if lo >= hi:
                continue
            ops.append(("S" if rs < 0 else "M", hi - lo, rs + (lo - hs) if rs >= 0 else -1))
        # An aligner keeps one aligned block: the longest M; everything else of the read is clipped.
        best = max((o for o in ops if o[0] == "M"), key=lambda o: o[1], default=None)
        if best is None or best[1] < 20:
            continue
        before = sum(o[1] for o in ops[:ops.index(best)])
        after = READ - before - best[1]
        cigar = ("%dS" % before if before else "") + "%dM" % best[1] + ("%dS" % after if after else "")
        flag = 16 if rng.random() < 0.5 else 0
        records.append((best[2], "r%d" % r, flag, cigar, hap[s:e]))
    records.sort()
    sam = os.path.join(a.outdir, "reads.sam")
    with open(sam, "w") as f:
        f.write("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:%d\n@RG\tID:rg\tSM:B0\n" % LENGTH)
        for pos, name, flag, cigar, seq in records:
            f.write("%s\t%d\tchr1\t%d\t60\t%s\t*\t0\t0\t%s\t%s\tRG:Z:rg\n" % (name, flag, pos + 1, cigar, seq,
                                                                            "I" * len(seq)))
    bam = os.path.join(a.outdir, "reads.bam")
    subprocess.run(["samtools", "view", "-b", "-o", bam, sam], check=True)
    subprocess.run(["samtools", "index", bam], check=True)
    os.remove(sam)


if __name__ == "__main__":
    main()
