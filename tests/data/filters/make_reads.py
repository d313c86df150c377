#!/usr/bin/python3
"""Writes reads.sam and reads.bam (samtools view -b), the fixture of the read-filter tests: a spread of flags,
mapping qualities, lengths, soft clips and tags, plus a few records named for the status bit they raise
(spliced, past_end, bad_cigar, ...). Run from this folder; the outputs are committed."""
import random
import subprocess

random.seed(7)
L1, L2 = 10000, 5000
out = ["@HD\tVN:1.6\tSO:unsorted", "@SQ\tSN:chr1\tLN:%d" % L1, "@SQ\tSN:chr2\tLN:%d" % L2,
       "@RG\tID:grp1\tSM:s1", "@RG\tID:grp10\tSM:s1"]


def seq(n):
    return "".join(random.choice("ACGT") for _ in range(n))


def rec(name, flag, rname, pos, mapq, cigar, n, tags, rnext="*", pnext=0, tlen=0):
    s = seq(n) if n else "*"
    q = "".join(chr(33 + random.randint(2, 40)) for _ in range(n)) if n else "*"
    out.append("\t".join([name, str(flag), rname, str(pos), str(mapq), cigar, rnext, str(pnext), str(tlen), s, q]
                         + tags))


cigars = [("%dM" % n, n) for n in (20, 50, 100, 150)] + [
    ("40S30M30S", 100), ("41S29M30S", 100), ("71S29M", 100), ("29M71S", 100), ("10S90M", 100), ("90M10S", 100),
    ("5H10S80M", 90), ("20M2I18M", 40), ("3S20M", 23), ("12M", 12), ("30M3D30M", 60)]
mapqs = [0, 1, 5, 19, 20, 30, 59, 60, 254, 255]
for i in range(60):
    paired = random.random() < 0.7
    flag = 0
    tags = []
    if paired:
        flag |= 1
        flag |= random.choice([0x40, 0x80])
        if random.random() < 0.6:
            flag |= 2
        if random.random() < 0.1:
            flag |= 8
        if random.random() < 0.5:
            flag |= 0x20
    if random.random() < 0.5:
        flag |= 0x10
    for bit, p in ((0x100, 0.1), (0x200, 0.1), (0x400, 0.2), (0x800, 0.1)):
        if random.random() < p:
            flag |= bit
    unmapped = random.random() < 0.1
    rg = random.choice(["grp1", "grp10", None])
    if rg:
        tags.append("RG:Z:" + rg)
    if random.random() < 0.6:
        tags.append("NM:i:%d" % random.choice([0, 0, 1, 3]))
    if random.random() < 0.4:
        tags.append("XS:i:%d" % random.randint(-5, 60))
    if random.random() < 0.2:
        tags.append("XF:f:%s" % random.choice(["1.5", "2.25"]))
    if random.random() < 0.2:
        tags.append("XA:A:" + random.choice("xy"))
    if random.random() < 0.1:
        tags.append("ZB:B:c,1,2")
    name = "r%03d" % i
    rnext, pnext, tlen = "*", 0, 0
    if paired and not flag & 8:
        rnext, pnext = "=", random.randint(1, 9000)
        tlen = random.choice([-1, 1]) * random.randint(100, 500)
    if unmapped:
        flag |= 4
        flag &= ~(0x2 | 0x100 | 0x800)
        rec(name, flag, "*", 0, 0, "*", random.choice([30, 100]), tags, rnext if rnext != "=" else "chr1", pnext, 0)
    else:
        cigar, n = random.choice(cigars)
        rec(name, flag, random.choice(["chr1", "chr2"]), random.randint(1, 4000), random.choice(mapqs), cigar, n,
            tags, rnext, pnext, tlen)

# Records that raise status bits.
rec("spliced", 0, "chr1", 100, 60, "30M1000N20M", 50, ["RG:Z:grp1"])
rec("past_end", 0, "chr2", 4990, 60, "50M", 50, ["RG:Z:grp1"])
rec("bad_cigar", 0, "chr1", 200, 60, "2D48M", 48, ["RG:Z:grp1"])
rec("bad_mate", 1, "chr1", 300, 60, "50M", 50, ["RG:Z:grp1"], "chr2", 100, 0)
rec("mapq255", 0, "chr1", 400, 255, "50M", 50, ["RG:Z:grp10"])

open("reads.sam", "w").write("\n".join(out) + "\n")
subprocess.run(["samtools", "view", "-b", "--no-PG", "-o", "reads.bam", "reads.sam"], check=True)
