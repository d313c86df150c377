#!/usr/bin/env python3
"""Writes a small tumor/normal fixture without an aligner, with the read cutter of the Genotyper fixture: a
random reference of two contigs; germline SNPs and indels (het or hom) carried by both samples; somatic SNVs
and 1-6 base indels carried by nested subclones of the tumor (allele fractions 0.4, 0.25 and 0.12); a NORMAL
BAM from the germline haplotypes and a TUMOR BAM from the tumor cells.

    somatic_fixture.py OUTDIR [--tumor-depth 80] [--normal-depth 30] [--seed 11]

Writes OUTDIR/ref.fa (+ .fai), tumor.bam, normal.bam (+ .bai), somatic.tsv (contig, 1-based POS, REF, ALT,
allele fraction), germline.tsv (contig, POS, REF, ALT, GT) and germline.vcf.gz (+ .tbi, INFO AF).
"""
import argparse
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vcall"))
from genotyper_fixture import cut, ref_span, sam  # noqa: E402

CONTIGS = [("chr1", 12000), ("chr2", 6000)]
READ = 100
# Nested clones: (fraction of tumor cells, clone level); level k carries the events of levels <= k.
CELLS = [(0.2, -1), (0.3, 0), (0.3, 1), (0.2, 2)]
LEVEL_AF = [0.4, 0.25, 0.1]


def event(rng, s, pos):
    kind = rng.random()
    if kind < 0.6:
        return (pos, s[pos], rng.choice([b for b in "ACGT" if b != s[pos]]))
    if kind < 0.8:
        return (pos, s[pos], s[pos] + "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 6))))
    k = rng.randint(1, 6)
    return (pos, s[pos:pos + k + 1], s[pos])


def haplotype(s, events):
    todo = {v[0]: v for v in events}
    seq, idx = [], []
    i = 0
    while i < len(s):
        if i in todo:
            p, r, alt = todo[i]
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
    return "".join(seq), idx


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--tumor-depth", type=float, default=80)
    ap.add_argument("--normal-depth", type=float, default=30)
    ap.add_argument("--seed", type=int, default=11)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    os.makedirs(a.outdir, exist_ok=True)
    refs = {name: "".join(rng.choice("ACGT") for _ in range(n)) for name, n in CONTIGS}
    with open(os.path.join(a.outdir, "ref.fa"), "w") as f:
        for name, _ in CONTIGS:
            f.write(">%s\n" % name)
            for i in range(0, len(refs[name]), 60):
                f.write(refs[name][i:i + 60] + "\n")
    subprocess.run(["samtools", "faidx", os.path.join(a.outdir, "ref.fa")], check=True)

    germ, soma = {}, {}
    for name, n in CONTIGS:
        s = refs[name]
        germ[name], soma[name] = [], []
        pos = 250
        turn = 0
        while pos < n - 300:
            v = event(rng, s, pos)
            if turn % 2 == 0:
                germ[name].append((v, rng.choice([1, 1, 2])))
            else:
                soma[name].append((v, rng.randrange(3)))
            turn += 1
            pos += rng.randint(180, 320)
    with open(os.path.join(a.outdir, "somatic.tsv"), "w") as f:
        for name, _ in CONTIGS:
            for (p, r, alt), level in soma[name]:
                f.write("%s\t%d\t%s\t%s\t%.2f\n" % (name, p + 1, r, alt, LEVEL_AF[level]))
    with open(os.path.join(a.outdir, "germline.tsv"), "w") as f:
        for name, _ in CONTIGS:
            for (p, r, alt), g in germ[name]:
                f.write("%s\t%d\t%s\t%s\t%s\n" % (name, p + 1, r, alt, "0/1" if g == 1 else "1/1"))
    vcf = os.path.join(a.outdir, "germline.vcf")
    with open(vcf, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, n in CONTIGS:
            f.write("##contig=<ID=%s,length=%d>\n" % (name, n))
        f.write('##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for name, _ in CONTIGS:
            for (p, r, alt), g in germ[name]:
                f.write("%s\t%d\t.\t%s\t%s\t.\t.\tAF=%.2f\n" % (name, p + 1, r, alt, 0.3 if g == 1 else 0.7))
    subprocess.run(["bgzip", "-f", vcf], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", vcf + ".gz"], check=True)

    for sample, tag, depth in (("TUMOR", "T", a.tumor_depth), ("NORMAL", "N", a.normal_depth)):
        lines = ["@HD\tVN:1.6\tSO:unsorted"]
        for name, n in CONTIGS:
            lines.append("@SQ\tSN:%s\tLN:%d" % (name, n))
        lines.append("@RG\tID:rg%s\tSM:%s\tPL:ILLUMINA" % (tag, sample))
        count = 0
        for name, n in CONTIGS:
            s = refs[name]
            g0 = [v for v, _ in germ[name]]
            g1 = [v for v, g in germ[name] if g == 2]
            haps = [haplotype(s, g0), haplotype(s, g1)]
            clones = []
            for frac, level in CELLS:
                carried = [v for v, lv in soma[name] if lv <= level]
                clones.append((frac, haplotype(s, sorted(g0 + carried))))
            pairs = int(depth * n / (2 * READ))
            for _ in range(pairs):
                h = rng.randrange(2)
                if sample == "TUMOR" and h == 0:
                    x, acc = rng.random(), 0.0
                    for frac, hp in clones:
                        acc += frac
                        if x < acc:
                            break
                    seq, idx = hp
                else:
                    seq, idx = haps[h]
                frag = rng.randint(150, 400)
                start = rng.randint(0, len(seq) - frag)
                r1 = cut(seq, idx, start, READ, rng)
                r2 = cut(seq, idx, start + frag - READ, READ, rng)
                if r1 is None or r2 is None:
                    continue
                count += 1
                qname = "p%s_%d" % (tag, count)
                tlen = r2[0] + ref_span(r2[1]) - r1[0]
                if rng.random() < 0.5:
                    lines.append(sam(qname, 99, name, r1, r2[0], tlen))
                    lines.append(sam(qname, 147, name, r2, r1[0], -tlen, reverse=True))
                else:
                    lines.append(sam(qname, 163, name, r1, r2[0], tlen))
                    lines.append(sam(qname, 83, name, r2, r1[0], -tlen, reverse=True))
        sam_path = os.path.join(a.outdir, sample.lower() + ".sam")
        with open(sam_path, "w") as f:
            f.write("\n".join(lines) + "\n")
        bam = os.path.join(a.outdir, sample.lower() + ".bam")
        subprocess.run(["samtools", "sort", "-o", bam, sam_path], check=True, stderr=subprocess.DEVNULL)
        subprocess.run(["samtools", "index", bam], check=True)
        os.remove(sam_path)


if __name__ == "__main__":
    main()
