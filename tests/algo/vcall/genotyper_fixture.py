#!/usr/bin/env python3
"""Writes a small calling fixture without an aligner: a random reference of two contigs, planted SNPs,
insertions and deletions with a genotype per sample, and per sample a sorted, indexed BAM of read pairs cut
from the sample's two haplotypes with the CIGARs that the cut implies (inserted read bases at a read end become
soft clips). Fragment lengths run from 120 to 400, so that many mates overlap. Base errors are rare and get low
qualities, so that every planted variant is plainly visible.

    genotyper_fixture.py OUTDIR [--samples 3] [--depth 20] [--seed 7] [--read-len 100]

Writes OUTDIR/ref.fa (+ .fai), OUTDIR/truth.tsv (contig, 1-based POS, REF, ALT, one GT per sample) and
OUTDIR/S<k>.bam (+ .bai).
"""
import argparse
import os
import random
import subprocess

COMP = str.maketrans("ACGT", "TGCA")
CONTIGS = [("chr1", 14000), ("chr2", 6000)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--samples", type=int, default=3)
    ap.add_argument("--depth", type=float, default=20)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--read-len", type=int, default=100)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    os.makedirs(a.outdir, exist_ok=True)
    refs = {name: "".join(rng.choice("ACGT") for _ in range(n)) for name, n in CONTIGS}
    with open(os.path.join(a.outdir, "ref.fa"), "w") as f:
        for name, _ in CONTIGS:
            f.write(">%s\n" % name)
            s = refs[name]
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    subprocess.run(["samtools", "faidx", os.path.join(a.outdir, "ref.fa")], check=True)

    # Planted variants: (pos0, ref, alt) with per-sample genotypes (alt copies 0-2), at least 150 bases apart
    # and away from the contig ends.
    variants = {}
    for name, n in CONTIGS:
        vs = []
        pos = 300
        while pos < n - 300:
            s = refs[name]
            kind = rng.random()
            if kind < 0.6:
                alt = rng.choice([b for b in "ACGT" if b != s[pos]])
                v = (pos, s[pos], alt)
            elif kind < 0.8:
                ins = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 6)))
                v = (pos, s[pos], s[pos] + ins)
            else:
                k = rng.randint(1, 6)
                v = (pos, s[pos:pos + k + 1], s[pos])
            gts = [rng.choice([0, 1, 1, 2]) for _ in range(a.samples)]
            if not any(gts):
                gts[0] = 1
            vs.append((v, gts))
            pos += rng.randint(150, 400)
        variants[name] = vs
    with open(os.path.join(a.outdir, "truth.tsv"), "w") as f:
        for name, _ in CONTIGS:
            for (p, r, alt), gts in variants[name]:
                f.write("\t".join([name, str(p + 1), r, alt] + [["0/0", "0/1", "1/1"][g] for g in gts]) + "\n")

    for smp in range(a.samples):
        lines = ["@HD\tVN:1.6\tSO:unsorted"]
        for name, n in CONTIGS:
            lines.append("@SQ\tSN:%s\tLN:%d" % (name, n))
        lines.append("@RG\tID:rg%d\tSM:S%d\tPL:ILLUMINA" % (smp, smp))
        count = 0
        for name, n in CONTIGS:
            s = refs[name]
            haps = []
            for h in range(2):
                seq, idx = [], []
                i = 0
                todo = {v[0]: (v, gts) for v, gts in variants[name]}
                while i < n:
                    if i in todo:
                        (p, r, alt), gts = todo[i]
                        carried = gts[smp] == 2 or (gts[smp] == 1 and h == 0)
                        if carried:
                            seq.append(alt[0])
                            idx.append(i)
                            for b in alt[1:]:
                                seq.append(b)
                                idx.append(-1)
                            i += len(r)
                            continue
                    seq.append(s[i])
                    idx.append(i)
                    i += 1
                haps.append(("".join(seq), idx))
            read = a.read_len
            pairs = int(a.depth * n / (2 * read))
            for _ in range(pairs):
                seq, idx = haps[rng.randrange(2)]
                frag = rng.randint(max(120, read), 400)
                start = rng.randint(0, len(seq) - frag)
                r1 = cut(seq, idx, start, read, rng)
                r2 = cut(seq, idx, start + frag - read, read, rng)
                if r1 is None or r2 is None:
                    continue
                count += 1
                qname = "p%d_%d" % (smp, count)
                tlen = r2[0] + ref_span(r2[1]) - r1[0]
                lines.append(sam(qname, 99, name, r1, r2[0], tlen))
                lines.append(sam(qname, 147, name, r2, r1[0], -tlen, reverse=True))
        sam_path = os.path.join(a.outdir, "S%d.sam" % smp)
        with open(sam_path, "w") as f:
            f.write("\n".join(lines) + "\n")
        bam = os.path.join(a.outdir, "S%d.bam" % smp)
        subprocess.run(["samtools", "sort", "-o", bam, sam_path], check=True, stderr=subprocess.DEVNULL)
        subprocess.run(["samtools", "index", bam], check=True)
        os.remove(sam_path)


def cut(seq, idx, start, length, rng):
    bases = list(seq[start:start + length])
    ids = idx[start:start + length]
    if len(bases) < length or ids[0] < 0 and all(x < 0 for x in ids):
        return None
    quals = []
    for i in range(length):
        if rng.random() < 0.003:
            bases[i] = rng.choice([b for b in "ACGT" if b != bases[i]])
            quals.append(12)
        else:
            quals.append(rng.choice([30, 33, 35, 37]))
    ops = []
    first = next(i for i, x in enumerate(ids) if x >= 0)
    last = max(i for i, x in enumerate(ids) if x >= 0)
    if first:
        ops.append([first, "S"])
    prev = None
    for i in range(first, last + 1):
        x = ids[i]
        if x < 0:
            add(ops, "I", 1)
            continue
        if prev is not None and x > prev + 1:
            add(ops, "D", x - prev - 1)
        add(ops, "M", 1)
        prev = x
    if last < length - 1:
        ops.append([length - 1 - last, "S"])
    return ids[first], ops, "".join(bases), quals


def add(ops, op, n):
    if ops and ops[-1][1] == op:
        ops[-1][0] += n
    else:
        ops.append([n, op])


def ref_span(ops):
    return sum(n for n, op in ops if op in "MD")


def sam(qname, flag, contig, read, mpos, tlen, reverse=False):
    pos, ops, bases, quals = read
    return "\t".join([qname, str(flag), contig, str(pos + 1), "60", "".join("%d%s" % (n, op) for n, op in ops), "=",
                      str(mpos + 1), str(tlen), bases, "".join(chr(q + 33) for q in quals), "RG:Z:" + qname.split("_")[0].replace("p", "rg")])


if __name__ == "__main__":
    main()
