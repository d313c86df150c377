#!/usr/bin/env python3
"""Writes a small phasing fixture without an aligner: a random reference of two contigs, a phased truth VCF of
one sample (heterozygous SNVs about every 150 bases, a few "1|2" SNVs, homozygous-ALT SNVs and indels, PS 1) and
an unphased input VCF (GT with '/', no PS), plus a record that already carries a PS, one written with '|' and
one whose sample column has more fields than its FORMAT. Reads are 250-base single reads cut from the two
haplotypes (SNVs only, so every CIGAR is 250M), named h1_ or h2_ after their source, at 20x, with base quality 30
and rare errors of quality 8. Writes OUTDIR/ref.fa, truth.vcf.gz, input.vcf.gz (+ .tbi), reads.bam (+ .bai).
"""
import os
import random
import sys

import pysam

BASES = "ACGT"


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(7)
    contigs = [("chr1", 30000), ("chr2", 12000)]
    seqs = {c: "".join(rng.choice(BASES) for _ in range(n)) for c, n in contigs}
    with open(os.path.join(out, "ref.fa"), "w") as f:
        for c, _ in contigs:
            f.write(">%s\n" % c)
            for i in range(0, len(seqs[c]), 60):
                f.write(seqs[c][i:i + 60] + "\n")
    pysam.faidx(os.path.join(out, "ref.fa"))

    records = {}  # contig -> list of (pos0, ref, alts, gt tuple, extra)
    for c, n in contigs:
        lst = []
        pos = 300
        k = 0
        while pos < n - 300:
            ref = seqs[c][pos]
            others = [b for b in BASES if b != ref]
            rng.shuffle(others)
            k += 1
            if k % 17 == 0:
                lst.append((pos, ref, others[:2], (1, 2) if rng.random() < 0.5 else (2, 1), ""))
            elif k % 23 == 0:
                lst.append((pos, ref, others[:1], (1, 1), ""))
            elif k % 29 == 0:
                lst.append((pos, seqs[c][pos:pos + 3], [ref], (0, 1), "indel"))
            else:
                lst.append((pos, ref, others[:1], (0, 1) if rng.random() < 0.5 else (1, 0), ""))
            pos += rng.randint(60, 240)
        records[c] = lst

    def write(path, phased):
        with open(path, "w") as f:
            f.write("##fileformat=VCFv4.2\n")
            for c, n in contigs:
                f.write("##contig=<ID=%s,length=%d>\n" % (c, n))
            f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
            f.write('##FORMAT=<ID=PS,Number=1,Type=Integer,Description="Old phase set">\n')
            f.write('##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">\n')
            f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE\n")
            for c, _ in contigs:
                for i, (p, r, a, gt, _) in enumerate(records[c]):
                    if phased:
                        fmt, sample = "GT:PS", "%d|%d:1" % gt
                    elif c == "chr1" and i == 5:
                        fmt, sample = "GT:PS:DP", "%d/%d:77:20" % gt
                    elif c == "chr1" and i == 9:
                        fmt, sample = "GT:DP", "%d|%d:20" % gt
                    elif c == "chr2" and i == 4:
                        fmt, sample = "GT", "%d/%d:20" % gt
                    else:
                        fmt, sample = "GT:DP", "%d/%d:20" % gt
                    f.write("%s\t%d\t.\t%s\t%s\t50\tPASS\t.\t%s\t%s\n" % (c, p + 1, r, ",".join(a), fmt, sample))
        pysam.tabix_index(path, preset="vcf", force=True)

    write(os.path.join(out, "truth.vcf"), True)
    write(os.path.join(out, "input.vcf"), False)

    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": c, "LN": n} for c, n in contigs],
              "RG": [{"ID": "rg1", "SM": "SAMPLE"}]}
    unsorted = os.path.join(out, "unsorted.bam")
    with pysam.AlignmentFile(unsorted, "wb", header=header) as bam:
        for tid, (c, n) in enumerate(contigs):
            haps = [list(seqs[c]), list(seqs[c])]
            for p, r, a, gt, extra in records[c]:
                if extra:
                    continue
                alleles = [r] + a
                haps[0][p] = alleles[gt[0]]
                haps[1][p] = alleles[gt[1]]
            length = 250
            for k in range(int(20 * n / length)):
                h = rng.randrange(2)
                start = rng.randrange(0, n - length)
                seq = list("".join(haps[h][start:start + length]))
                qual = [30] * length
                for i in range(length):
                    if rng.random() < 0.003:
                        seq[i] = rng.choice([b for b in BASES if b != seq[i]])
                        qual[i] = 8
                rec = pysam.AlignedSegment()
                rec.query_name = "h%d_%s_%d" % (h + 1, c, k)
                rec.query_sequence = "".join(seq)
                rec.flag = 16 if rng.random() < 0.5 else 0
                rec.reference_id = tid
                rec.reference_start = start
                rec.mapping_quality = 60
                rec.cigarstring = "%dM" % length
                rec.query_qualities = pysam.qualitystring_to_array("".join(chr(q + 33) for q in qual))
                rec.set_tag("RG", "rg1")
                bam.write(rec)
    pysam.sort("-o", os.path.join(out, "reads.bam"), unsorted)
    os.remove(unsorted)
    pysam.index(os.path.join(out, "reads.bam"))


if __name__ == "__main__":
    main()
