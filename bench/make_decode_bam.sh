#!/usr/bin/env bash
# Writes a coordinate-sorted BAM of N (default 1,000,000) 150-base paired reads with assorted CIGARs and tags,
# for bench_decode. Usage: bench/make_decode_bam.sh out.bam [N]
set -euo pipefail
out=${1:?usage: make_decode_bam.sh out.bam [N]}
n=${2:-1000000}
awk -v n="$n" 'BEGIN {
    srand(7);
    print "@HD\tVN:1.6\tSO:coordinate"; print "@SQ\tSN:chr1\tLN:248956422"; print "@RG\tID:g1\tSM:s1\tPL:ILLUMINA";
    split("A C G T", b, " ");
    for (k = 0; k < 64; k++) {
        s = ""; q = "";
        for (j = 0; j < 150; j++) { s = s b[int(rand() * 4) + 1]; q = q sprintf("%c", 35 + int(rand() * 6) * 1); }
        seqs[k] = s; quals[k] = q;
    }
    split("150M 10S140M 70M2I78M 50M5D100M 140M10S 30M1000N120M", cig, " ");
    pos = 10000;
    for (i = 0; i < n; i++) {
        pos += int(rand() * 150);
        c = cig[i % 6 + 1];
        flag = (i % 2) ? 163 : 99;
        printf "r%d\t%d\tchr1\t%d\t60\t%s\t=\t%d\t%d\t%s\t%s\tRG:Z:g1\tNM:i:%d\tAS:i:%d\tMD:Z:150\n",
            int(i / 2), flag, pos, c, pos + 200, (i % 2) ? -350 : 350, seqs[i % 64], quals[i % 64], i % 5, 140 + i % 10;
    }
}' | samtools view -b -o "$out" -
