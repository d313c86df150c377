#!/usr/bin/env python3
"""Writes a small fixture for the Haplotyper's region calculation: one random contig, one diploid sample whose
two haplotypes carry a cis pair of heterozygous SNPs, a trans pair, a site where one haplotype has a SNP and the
other a 2-base deletion starting at the same base, and a homozygous SNP; reads are error-free pairs cut from the
haplotypes with the CIGARs the cut implies.

    hapregion_fixture.py OUTDIR

Writes OUTDIR/ref.fa (+ .fai) and OUTDIR/S0.bam (+ .bai).
"""
import os
import random
import subprocess
import sys

N = 3000
READ = 100


def main():
    out = sys.argv[1]
    rng = random.Random(11)
    os.makedirs(out, exist_ok=True)
    s = [rng.choice("ACGT") for _ in range(N)]
    # The mixed site: T A C G T at 1499..1503; hap 0 turns the A into T, hap 1 deletes the CG after it.
    s[1499:1504] = list("TACGT")
    s = "".join(s)

    def snp(p):
        return (p, s[p], "C" if s[p] != "C" else "G")

    events = [
        [snp(500), snp(530), snp(1000), (1500, "A", "T"), snp(2000)],
        [snp(1040), (1500, "ACG", "A"), snp(2000)],
    ]
    with open(os.path.join(out, "ref.fa"), "w") as f:
        f.write(">chr1\n")
        for i in range(0, N, 60):
            f.write(s[i:i + 60] + "\n")
    subprocess.run(["samtools", "faidx", os.path.join(out, "ref.fa")], check=True)

    haps = []
    for evs in events:
        todo = {p: (r, a) for p, r, a in evs}
        seq, idx, i = [], [], 0
        while i < N:
            if i in todo:
                r, a = todo[i]
                seq.append(a[0])
                idx.append(i)
                for b in a[1:]:
                    seq.append(b)
                    idx.append(-1)
                i += len(r)
                continue
            seq.append(s[i])
            idx.append(i)
            i += 1
        haps.append(("".join(seq), idx))

    lines = ["@HD\tVN:1.6\tSO:unsorted", "@SQ\tSN:chr1\tLN:%d" % N, "@RG\tID:rg0\tSM:S0\tPL:ILLUMINA"]
    count = 0
    for _ in range(int(40 * N / (2 * READ))):
        seq, idx = haps[rng.randrange(2)]
        frag = rng.randint(150, 300)
        start = rng.randint(0, len(seq) - frag)
        r1 = cut(seq, idx, start)
        r2 = cut(seq, idx, start + frag - READ)
        if r1 is None or r2 is None:
            continue
        count += 1
        name = "p%d" % count
        tlen = r2[0] + sum(n for n, op in r2[1] if op in "MD") - r1[0]
        lines.append(sam(name, 99, r1, r2[0], tlen))
        lines.append(sam(name, 147, r2, r1[0], -tlen))
    sam_path = os.path.join(out, "S0.sam")
    with open(sam_path, "w") as f:
        f.write("\n".join(lines) + "\n")
    bam = os.path.join(out, "S0.bam")
    subprocess.run(["samtools", "sort", "-o", bam, sam_path], check=True, stderr=subprocess.DEVNULL)
    subprocess.run(["samtools", "index", bam], check=True)
    os.remove(sam_path)


def cut(seq, idx, start):
    bases = seq[start:start + READ]
    ids = idx[start:start + READ]
    if len(bases) < READ or ids[0] < 0 or ids[-1] < 0:
        return None
    ops, prev = [], None
    for x in ids:
        if x < 0:
            add(ops, "I", 1)
            continue
        if prev is not None and x > prev + 1:
            add(ops, "D", x - prev - 1)
        add(ops, "M", 1)
        prev = x
    return ids[0], ops, bases


def add(ops, op, n):
    if ops and ops[-1][1] == op:
        ops[-1][0] += n
    else:
        ops.append([n, op])


def sam(name, flag, read, mpos, tlen):
    pos, ops, bases = read
    return "\t".join([name, str(flag), "chr1", str(pos + 1), "60", "".join("%d%s" % (n, op) for n, op in ops), "=",
                      str(mpos + 1), str(tlen), bases, "?" * len(bases), "RG:Z:rg0"])


if __name__ == "__main__":
    main()
