"""GCBias against picard's CollectGcBiasMetrics, with the two known differences taken out.

Our tables differ from picard's in three places only, both by design:
  - windows: every window starting at 1 .. L-100 of a contig of length L is counted; picard does not count the
    last one (starting at L-100), so its bin has one window fewer per contig;
  - reads whose GC window starts past L-100 (a forward read starting in the last 100 bases, a reverse read
    running past the contig end) get no bin here; picard counts them in bin 0.
  - bin 50 adds to both dropouts here; picard adds it to AT_DROPOUT only, so its GC_DROPOUT lacks bin 50's share.
The counts of our detail table are corrected for the first two (from the FASTA and `samtools view` of the input), every
derived column of the detail and summary rows is recomputed from the corrected counts as our finalize does, and
the result is compared with picard's rows within print precision. Bin 0's MEAN_BASE_QUALITY is left out when
reads were moved into it (their mismatches are not recounted here). Our own printed columns are checked against
the same recomputation from our uncorrected counts."""
import math
import subprocess

NC_COLUMNS = ["GC_NC_0_19", "GC_NC_20_39", "GC_NC_40_59", "GC_NC_60_79", "GC_NC_80_100"]


def fasta(path):
    seqs, name = {}, None
    for line in open(path):
        line = line.strip()
        if line.startswith(">"):
            name = line[1:].split()[0]
            seqs[name] = []
        elif name:
            seqs[name].append(line)
    return {k: "".join(v).upper() for k, v in seqs.items()}


def window_bin(w):
    if w.count("N") > 4:
        return -1
    return min(100, (w.count("C") + w.count("G")) * 100 // len(w))


def past_end_reads(bam, lengths):
    """Mapped reads whose GC window starts after the last full window of their contig."""
    n = 0
    out = subprocess.run(["samtools", "view", "-F", "4", bam], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        f = line.split("\t", 10)
        flag, contig, pos = int(f[1]), f[2], int(f[3]) - 1
        if f[9] == "*" or contig not in lengths:
            continue
        if flag & 0x10:
            span, num = 0, ""
            for ch in f[5]:
                if ch.isdigit():
                    num += ch
                    continue
                if ch in "MDN=X":
                    span += int(num)
                num = ""
            p = pos + span - 100
        else:
            p = pos + 1
        if p >= 1 and p > lengths[contig] - 100:
            n += 1
    return n


def derive(windows, starts):
    """Normalized coverage and error-bar width per bin, the two dropouts and the five GC_NC values."""
    sw, sr = sum(windows), sum(starts)
    mean = sr / sw if sw else math.inf
    nc, eb = [], []
    for w, r in zip(windows, starts):
        nc.append(r / w / mean if w > 0 else 0.0)
        eb.append(math.sqrt(r) / w / mean if w > 0 else 0.0)
    at = gc = x50 = 0.0
    for g, (w, r) in enumerate(zip(windows, starts)):
        x = (w / sw - r / sr) * 100
        if x > 0:
            if g == 50:
                x50 = x
            if g >= 50:
                gc += x
            if g <= 50:
                at += x
    ranges = []
    for lo, hi in ((0, 19), (20, 39), (40, 59), (60, 79), (80, 100)):
        w = sum(windows[g] for g in range(lo, hi + 1) if windows[g])
        r = sum(starts[g] for g in range(lo, hi + 1) if windows[g])
        ranges.append(r / (w * mean) if w else 0.0)
    return nc, eb, at, gc, x50, ranges


def check(name, ref_path, bam, detail, summary, p_detail, p_summary, same):
    """detail, summary: our tables (header row first); p_*: picard's. Returns the number of differences."""
    ref = fasta(ref_path)
    lengths = {k: len(v) for k, v in ref.items()}
    h = detail[0]
    rows = sorted((r for r in detail[1:] if r[h.index("ACCUMULATION_LEVEL")] == "All Reads"
                   and r[h.index("READS_USED")] == "ALL"), key=lambda r: int(r[h.index("GC")]))
    if len(rows) != 101:
        print("%s GCBias: %d rows of All Reads" % (name, len(rows)))
        return 1
    col = {c: h.index(c) for c in h}
    windows = [int(r[col["WINDOWS"]]) for r in rows]
    starts = [int(r[col["READ_STARTS"]]) for r in rows]
    diffs = []

    # Our printed columns against the recomputation from our own counts.
    nc, eb, at, gc, _, ranges = derive(windows, starts)
    for g, r in enumerate(rows):
        for c, v in (("NORMALIZED_COVERAGE", nc[g]), ("ERROR_BAR_WIDTH", eb[g])):
            if r[col[c]] != "%f" % v:
                diffs.append("ours bin %d %s: printed %s, recomputed %f" % (g, c, r[col[c]], v))
    sh = summary[0]
    srow = [r for r in summary[1:] if r[sh.index("ACCUMULATION_LEVEL")] == "All Reads"][0]
    for c, v in zip(["AT_DROPOUT", "GC_DROPOUT"] + NC_COLUMNS, [at, gc] + ranges):
        if srow[sh.index(c)] != "%f" % v:
            diffs.append("ours summary %s: printed %s, recomputed %f" % (c, srow[sh.index(c)], v))

    # The corrections, then picard's rows against the recomputation.
    adjusted = list(windows)
    last = 0
    for s in ref.values():
        if len(s) >= 100:
            g = window_bin(s[len(s) - 100:])
            if g >= 0:
                adjusted[g] -= 1
                last += 1
    moved = past_end_reads(bam, lengths)
    starts_adj = list(starts)
    starts_adj[0] += moved
    nc, eb, at, gc, x50, ranges = derive(adjusted, starts_adj)
    ph = p_detail[0]
    prow = {int(r[ph.index("GC")]): r for r in p_detail[1:] if r[ph.index("ACCUMULATION_LEVEL")] == "All Reads"
            and r[ph.index("READS_USED")] == "ALL"}
    checked = 0
    for g in range(101):
        p = prow.get(g)
        if p is None:
            diffs.append("bin %d only in ours" % g)
            continue
        values = [("WINDOWS", str(adjusted[g])), ("READ_STARTS", str(starts_adj[g])),
                  ("NORMALIZED_COVERAGE", "%f" % nc[g]), ("ERROR_BAR_WIDTH", "%f" % eb[g])]
        if not (g == 0 and moved):
            values.append(("MEAN_BASE_QUALITY", rows[g][col["MEAN_BASE_QUALITY"]]))
        for c, v in values:
            checked += 1
            if not same(v, p[ph.index(c)]):
                diffs.append("bin %d %s: ours (corrected) %s picard %s" % (g, c, v, p[ph.index(c)]))
    psh = p_summary[0]
    psrow = [r for r in p_summary[1:] if r[psh.index("ACCUMULATION_LEVEL")] == "All Reads"][0]
    values = [("WINDOW_SIZE", srow[sh.index("WINDOW_SIZE")]), ("TOTAL_CLUSTERS", srow[sh.index("TOTAL_CLUSTERS")]),
              ("ALIGNED_READS", srow[sh.index("ALIGNED_READS")]), ("AT_DROPOUT", "%f" % at),
              ("GC_DROPOUT", "%f" % (gc - x50))] + [(c, "%f" % v) for c, v in zip(NC_COLUMNS, ranges)]
    for c, v in values:
        checked += 1
        if not same(v, psrow[psh.index(c)]):
            diffs.append("summary %s: ours (corrected) %s picard %s" % (c, v, psrow[psh.index(c)]))
    print("%-28s %6d values %s (corrected: %d last windows, %d reads past the contig end, bin 50 %f)" % (
        name + " GCBias", checked, "equal" if not diffs else "%d differ" % len(diffs), last, moved, x50))
    for d in diffs[:10]:
        print("   ", d)
    return len(diffs)
