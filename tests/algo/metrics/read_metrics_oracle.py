#!/usr/bin/env python3
"""Recounts the six per-read metrics tables from `samtools view` text and the reference FASTA, independently of
the C++ code, and writes each expected file without its first (command-line) line.

    read_metrics_oracle.py REF.fa IN.bam OUTDIR

Writes OUTDIR/{as,mq,qd,bd,qy,is}.txt. Reads that end beyond their contig are left out, as the metrics do."""
import math
import subprocess
import sys
from collections import defaultdict

ADAPTERS = ["AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
            "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
            "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
            "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG"]
COMP = {"A": "T", "C": "G", "G": "C", "T": "A"}


def nan_or(v_num, v_den, scale=1.0):
    if v_den == 0:
        return "-nan"
    return "%f" % (scale * v_num / v_den)


def read_fasta(path):
    seqs, name, parts = {}, None, []
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith(">"):
            if name is not None:
                seqs[name] = "".join(parts).upper()
            name, parts = line[1:].split()[0], []
        else:
            parts.append(line)
    if name is not None:
        seqs[name] = "".join(parts).upper()
    return seqs


def parse_cigar(c):
    ops, n = [], ""
    if c == "*":
        return ops
    for ch in c:
        if ch.isdigit():
            n += ch
        else:
            ops.append((int(n), ch))
            n = ""
    return ops


class Rec:
    def __init__(self, line):
        f = line.rstrip("\n").split("\t")
        self.name, self.flag, self.rname = f[0], int(f[1]), f[2]
        self.pos = int(f[3]) - 1
        self.mapq = int(f[4])
        self.cigar = parse_cigar(f[5])
        self.rnext, self.pnext, self.tlen = f[6], int(f[7]) - 1, int(f[8])
        self.seq = "" if f[9] == "*" else f[9]
        self.qual = [255] * len(self.seq) if f[10] == "*" else [ord(c) - 33 for c in f[10]]
        self.tags = {}
        for t in f[11:]:
            k, ty, v = t.split(":", 2)
            self.tags[k] = int(v) if ty == "i" else v
        rlen = sum(n for n, op in self.cigar if op in "MDN=X")
        self.end = self.pos + (rlen if self.cigar else 1)
        self.mtid_same = self.rnext == "=" or (self.rnext == self.rname and self.rname != "*")


def kmers():
    out = set()
    for a in ADAPTERS:
        for s in range(0, len(a) - 15):
            w = a[s:s + 16]
            if w.count("N") > 1:
                continue
            out.add(w)
            out.add("".join(COMP.get(c, "N") for c in reversed(w)))
    return sorted(out)


class AlnSummary:
    FIELDS = ["TOTAL_READS", "PF_READS", "PF_NOISE_READS", "PF_READS_ALIGNED", "PF_ALIGNED_BASES",
              "PF_HQ_ALIGNED_READS", "PF_HQ_ALIGNED_BASES", "PF_HQ_ALIGNED_Q20_BASES", "READS_ALIGNED_IN_PAIRS",
              "adapter", "forward", "cand", "chim", "totlen", "indel", "mm", "mmbases", "hqbases"]

    def __init__(self):
        self.c = defaultdict(int)
        self.nocalls = defaultdict(int)
        self.hist = defaultdict(int)

    def row(self):
        c = self.c
        t = c["TOTAL_READS"]
        d = defaultdict(float)
        if t:
            d["pctpf"] = c["PF_READS"] / t
            d["adapter"] = c["adapter"] / c["PF_READS"] if c["PF_READS"] else 0
            d["meanlen"] = c["totlen"] / t
            d["bad"] = sum(1 for v in self.nocalls.values() if v / t >= 0.8)
            if c["PF_READS"]:
                d["pctaligned"] = c["PF_READS_ALIGNED"] / c["PF_READS"]
            if c["PF_READS_ALIGNED"]:
                d["pairs"] = c["READS_ALIGNED_IN_PAIRS"] / c["PF_READS_ALIGNED"]
                d["strand"] = c["forward"] / c["PF_READS_ALIGNED"]
            if c["cand"]:
                d["chim"] = c["chim"] / c["cand"]
            if c["mmbases"]:
                d["mmrate"] = c["mm"] / c["mmbases"]
            if self.hist:
                n = sum(self.hist.values())
                keys = sorted(self.hist)
                if n == 1:
                    d["median"] = float(keys[0])
                else:
                    run, low, high = 0, None, None
                    for k in keys:
                        run += self.hist[k]
                        if low is None and run >= (n + 1) // 2:
                            low = k
                        if run >= n // 2 + 1:
                            high = k
                            break
                    d["median"] = (low + high) / 2
            if c["hqbases"]:
                d["err"] = float(sum(k * v for k, v in self.hist.items())) / c["hqbases"]
            if c["PF_ALIGNED_BASES"]:
                d["indel"] = c["indel"] / c["PF_ALIGNED_BASES"]
        vals = [c["TOTAL_READS"], c["PF_READS"], d["pctpf"], c["PF_NOISE_READS"], c["PF_READS_ALIGNED"],
                d["pctaligned"], c["PF_ALIGNED_BASES"], c["PF_HQ_ALIGNED_READS"], c["PF_HQ_ALIGNED_BASES"],
                c["PF_HQ_ALIGNED_Q20_BASES"], d["median"], d["mmrate"], d["err"], d["indel"], d["meanlen"],
                c["READS_ALIGNED_IN_PAIRS"], d["pairs"], int(d["bad"]), d["strand"], d["chim"], d["adapter"]]
        return "\t".join(("%f" % v) if isinstance(v, float) else str(v) for v in vals)


def count_alignment(m, r, ref, km):
    c = m.c
    if r.flag & 0x900:
        return
    L = len(r.seq)
    fwd = not r.flag & 0x10
    cyc = (lambda i: i + 1) if fwd else (lambda i: L - i)
    c["TOTAL_READS"] += 1
    c["totlen"] += L

    def nocalls():
        for i, b in enumerate(r.seq):
            if b in ".nN":
                m.nocalls[cyc(i)] += 1
    if r.flag & 0x200:
        nocalls()
        return
    c["PF_READS"] += 1
    if r.tags.get("XN") == 1:
        c["PF_NOISE_READS"] += 1
    if r.flag & 0x4:
        if L > 15:
            for k in km:
                if sum(1 for a, b in zip(r.seq, k) if a != b) <= 1:
                    c["adapter"] += 1
                    break
        nocalls()
        return
    c["PF_READS_ALIGNED"] += 1
    if fwd:
        c["forward"] += 1
    sa = "SA" in r.tags
    if r.flag & 1 and not r.flag & 8:
        c["READS_ALIGNED_IN_PAIRS"] += 1
        mq = r.tags.get("MQ")
        if not (mq is not None and (r.mapq < 20 or mq < 20)):
            c["cand"] += 1
            chim = abs(r.tlen) > 100000 or not r.mtid_same or bool(r.flag & 0x10) == bool(r.flag & 0x20) or sa
            if not chim:
                if fwd:
                    chim = ((r.pos + r.tlen) & 0xffffffff) <= r.pos
                else:
                    chim = r.end <= (r.pnext & 0xffffffff)
            if chim:
                c["chim"] += 1
    elif r.mapq >= 20:
        c["cand"] += 1
        if sa:
            c["chim"] += 1
    hq = r.mapq >= 20
    if hq:
        c["PF_HQ_ALIGNED_READS"] += 1
    mcount = 0
    p, q = r.pos, 0
    for n, op in r.cigar:
        if op in "M=X":
            for k in range(n):
                b, rb, qq = r.seq[q + k], ref[p + k], r.qual[q + k]
                c["PF_ALIGNED_BASES"] += 1
                if hq:
                    c["PF_HQ_ALIGNED_BASES"] += 1
                    if qq >= 20:
                        c["PF_HQ_ALIGNED_Q20_BASES"] += 1
                if b.upper() == rb:
                    c["mmbases"] += 1
                    if hq:
                        c["hqbases"] += 1
                    if b in ".nN":
                        m.nocalls[cyc(q + k)] += 1
                elif fwd and rb == "C" and b.upper() == "T":
                    pass
                else:
                    c["mm"] += 1
                    c["mmbases"] += 1
                    if hq:
                        c["hqbases"] += 1
                        mcount += 1
                    m.nocalls[cyc(q + k)] += 1
            p += n
            q += n
        elif op in "DN":
            p += n
        elif op in "IS":
            q += n
    m.hist[mcount] += 1
    c["indel"] += sum(1 for n, op in r.cigar if op in "ID")


def main():
    ref_path, bam, out = sys.argv[1:4]
    refs = read_fasta(ref_path)
    lens = {k: len(v) for k, v in refs.items()}
    text = subprocess.run(["samtools", "view", bam], check=True, capture_output=True, text=True).stdout
    recs = []
    for line in text.splitlines():
        r = Rec(line)
        if not r.flag & 4 and (r.rname not in lens or r.end > lens[r.rname]):
            continue
        if not r.seq:
            continue
        recs.append(r)
    km = kmers()

    # AlignmentStat
    cats = [AlnSummary() for _ in range(4)]
    for r in recs:
        if r.flag & 1:
            count_alignment(cats[1 if r.flag & 0x40 else 2], r, refs.get(r.rname, ""), km)
            count_alignment(cats[3], r, refs.get(r.rname, ""), km)
        else:
            count_alignment(cats[0], r, refs.get(r.rname, ""), km)
    title = ("CATEGORY\tTOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\tPCT_PF_READS_ALIGNED\t"
             "PF_ALIGNED_BASES\tPF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\t"
             "PF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\tPF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\t"
             "READS_ALIGNED_IN_PAIRS\tPCT_READS_ALIGNED_IN_PAIRS\tBAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\t"
             "PCT_ADAPTER")
    lines = [title]
    paired = cats[3].c["TOTAL_READS"] > 0
    if paired:
        for i, lab in ((1, "FIRST_OF_PAIR"), (2, "SECOND_OF_PAIR"), (3, "PAIR")):
            lines.append(lab + "\t" + cats[i].row())
    if cats[0].c["TOTAL_READS"] >= 1 or not paired:
        lines.append("UNPAIRED\t" + cats[0].row())
    open(out + "/as.txt", "w").write("\n".join(lines) + "\n\n")

    pf = [r for r in recs if not r.flag & 0x200 and not r.flag & 0x900]
    # MeanQualityByCycle
    n = max([len(r.seq) for r in pf] + [0])
    sums = [[0.0] * n, [0.0] * n]
    cnts = [[0] * n, [0] * n]
    for r in pf:
        e = 1 if r.flag & 0x81 == 0x81 else 0
        L = len(r.seq)
        for i, q in enumerate(r.qual):
            if q == 255:
                continue
            c = L - 1 - i if r.flag & 0x10 else i
            sums[e][c] += q
            cnts[e][c] += 1
    lines = ["CYCLE\tMEAN_QUALITY"]
    for e in (0, 1):
        if e == 1 and not any(cnts[1]):
            break
        for c in range(n):
            lines.append("%d\t%s" % (e * n + c + 1, nan_or(sums[e][c], cnts[e][c])))
    open(out + "/mq.txt", "w").write("\n".join(lines) + "\n\n\n\n")

    # QualDistribution
    hist = defaultdict(int)
    for r in pf:
        for b, q in zip(r.seq, r.qual):
            if b not in "Nn." and q != 255:
                hist[q] += 1
    lines = ["QUALITY\tCOUNT_OF_Q"] + ["%d\t%d" % (q, hist[q]) for q in sorted(hist) if q < 128]
    open(out + "/qd.txt", "w").write("\n".join(lines) + "\n\n\n\n")

    # BaseDistributionByCycle (defaults: QC-failed and unmapped reads count)
    counted = [r for r in recs if not r.flag & 0x900]
    n = max([len(r.seq) for r in counted] + [0])
    bc = [[[0] * 5 for _ in range(n)] for _ in range(2)]
    tot = [[0] * n, [0] * n]
    for r in counted:
        e = 1 if r.flag & 0x81 == 0x81 else 0
        L = len(r.seq)
        for i, b in enumerate(r.seq):
            c = L - 1 - i if r.flag & 0x10 else i
            bc[e][c]["ACGT".find(b.upper()) if b.upper() in "ACGT" else 4] += 1
            tot[e][c] += 1
    lines = ["READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N"]
    for e in (0, 1):
        if e == 1 and not any(tot[1]):
            break
        for c in range(n):
            lines.append("%d\t%d\t" % (e + 1, e * n + c + 1) +
                         "\t".join(nan_or(100.0 * bc[e][c][k], tot[e][c]) for k in range(5)))
    open(out + "/bd.txt", "w").write("\n".join(lines) + "\n\n")

    # QualityYield (defaults: no secondary, no supplementary)
    v = defaultdict(int)
    for r in counted:
        L = len(r.seq)
        pfr = not r.flag & 0x200
        v["tr"] += 1
        v["tb"] += L
        if pfr:
            v["pr"] += 1
            v["pb"] += L
        for q in r.qual:
            if q == 255:
                continue
            for pre, on in (("", True), ("pf", pfr)):
                if on:
                    v[pre + "sum"] += q
                    v[pre + "q20"] += q >= 20
                    v[pre + "q30"] += q >= 30
    rl = v["tb"] // v["tr"] if v["tr"] else 0
    lines = ["TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\t"
             "PF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD",
             "\t".join(str(x) for x in (v["tr"], v["pr"], rl, v["tb"], v["pb"], v["q20"], v["pfq20"], v["q30"],
                                        v["pfq30"], v["sum"] // 20, v["pfsum"] // 20))]
    open(out + "/qy.txt", "w").write("\n".join(lines) + "\n\n")

    # InsertSizeMetricAlgo (deviation 10, min_read_ratio 0.05)
    hists = [defaultdict(int) for _ in range(3)]
    for r in recs:
        f = r.flag
        if not f & 1 or f & (0x4 | 0x8 | 0x40 | 0x100 | 0x400 | 0x800) or r.tlen == 0:
            continue
        if bool(f & 0x10) == bool(f & 0x20):
            o = 1
        elif f & 0x10:
            o = 0 if (r.pnext & 0xffffffff) < r.end else 2
        else:
            o = 0 if ((r.pos + r.tlen) & 0xffffffff) > r.pos else 2
        hists[o][abs(r.tlen)] += 1
    total = sum(sum(h.values()) for h in hists)
    thr = int(total * 0.05)
    rows, incl = [], []
    names = ["FR", "TANDEM", "RF"]
    for o in range(3):
        h = hists[o]
        npairs = sum(h.values())
        if npairs <= thr:
            continue
        incl.append(o)
        keys = sorted(h)

        def middle(hh, nn):
            ks = sorted(hh)
            run, low, high = 0, None, None
            for k in ks:
                run += hh[k]
                if low is None and run >= (nn + 1) // 2:
                    low = k
                if run >= nn // 2 + 1:
                    high = k
                    break
            return low, high
        if npairs == 1:
            med = float(keys[0])
        else:
            lo, hi = middle(h, npairs)
            med = (lo + hi) * 0.5
        dev = defaultdict(int)
        for k in keys:
            dev[abs(k - med)] += h[k]
        if npairs == 1:
            mad = list(dev)[0]
        else:
            lo, hi = middle(dev, npairs)
            mad = (lo + hi) * 0.5
        widths = [0] * 10
        fr = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
        i = j = int(med)
        w, cov = 1, 0
        mn, mx = keys[0], keys[-1]
        while i >= mn or j <= mx:
            cov += h.get(i, 0)
            if j != i:
                cov += h.get(j, 0)
            f = cov / npairs
            for k in range(9):
                if widths[k] == 0 and f >= fr[k]:
                    widths[k] = w
            if f >= 0.99 and widths[9] == 0:
                widths[9] = w
                break
            i, j, w = i - 1, j + 1, w + 2
        trim = int(mad * 10 + med)
        for k in [k for k in keys if k > trim]:
            del h[k]
        s = sum(k * c for k, c in sorted(h.items()))
        cnt = sum(h.values())
        mean = sd = 0.0
        if cnt:
            mean = float(s) / cnt
            if cnt > 1:
                sq = 0.0
                for k, c in sorted(h.items()):
                    sq += c * (k - mean) * (k - mean)
                sd = math.sqrt(sq / (cnt - 1))
        rows.append("%f\t%f\t%d\t%d\t%f\t%f\t%d\t%s\t" % (med, mad, mn, mx, mean, sd, npairs, names[o]) +
                    "\t".join(str(x) for x in widths))
    lines = ["MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\t"
             "STANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
             "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\t"
             "WIDTH_OF_70_PERCENT\tWIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT"] + rows + [""]
    cols = {0: "\tAll_Reads.fr_count", 1: "\tAll_Reads.tandem_count", 2: "\tAll_Reads.rf_count"}
    lines.append("insert_size" + "".join(cols[o] for o in incl))
    sizes = sorted(set(k for o in incl for k in hists[o]))
    for k in sizes:
        lines.append(str(k) + "".join("\t%d" % hists[o].get(k, 0) for o in incl))
    open(out + "/is.txt", "w").write("\n".join(lines) + "\n\n")


if __name__ == "__main__":
    main()
