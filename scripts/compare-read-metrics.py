#!/usr/bin/env python3
"""Compares the metrics tables of one input NAME (files NAME.<t>.txt, ours; NAME.p.<t>.txt, picard's; and
NAME.recount.as.txt, the independent recount of the alignment summary) in the current folder. Numbers are
compared within print precision: integers exactly, decimals within half a unit of the last digit either side
printed. Prints one line per table; exits 1 on a difference."""
import math
import sys

import compare_gc_bias

SKIP = {"as": {"PF_MISMATCH_RATE", "PF_HQ_ERROR_RATE", "PF_HQ_MEDIAN_MISMATCHES"}}


def ours(path):
    """Tables of one of our metrics files: lists of rows (lists of fields), header first."""
    lines = open(path).read().split("\n")[1:]
    tables, cur = [], []
    for line in lines:
        if line == "":
            if cur:
                tables.append(cur)
            cur = []
        else:
            cur.append(line.split("\t"))
    return tables


def picard(path):
    """Tables of a picard metrics file: the METRICS CLASS table and the HISTOGRAM table, in file order."""
    tables, cur, inside = [], [], False
    for line in open(path).read().split("\n"):
        if line.startswith("## METRICS CLASS") or line.startswith("## HISTOGRAM"):
            inside, cur = True, []
            continue
        if line.startswith("#"):
            continue
        if line == "":
            if inside and cur:
                tables.append(cur)
            inside, cur = False, []
            continue
        if inside:
            cur.append(line.split("\t"))
    if inside and cur:
        tables.append(cur)
    return tables


def decimals(text):
    return len(text.split(".")[1]) if "." in text else 0


def same(a, b):
    if a == b:
        return True
    try:
        x, y = float(a), float(b)
    except ValueError:
        return a.strip() == b.strip()
    if math.isnan(x) or math.isnan(y):
        return math.isnan(x) and math.isnan(y)
    if "." not in a and "." not in b and "e" not in a.lower() and "e" not in b.lower():
        return x == y
    tol = 0.5 * 10 ** -min(decimals(a), decimals(b)) + 1e-9
    return abs(x - y) <= tol or abs(x - y) <= 1e-5 * max(abs(x), abs(y))


def compare(label, mine, theirs, keys, skip=()):
    """Rows matched by the key columns; every shared column compared. Returns the number of differences."""
    h1, h2 = mine[0], theirs[0]
    shared = [c for c in h1 if c in h2 and c not in skip and c not in keys]
    k1 = {tuple(r[h1.index(k)] for k in keys): r for r in mine[1:]}
    k2 = {tuple(r[h2.index(k)] for k in keys): r for r in theirs[1:]}
    diffs, checked = [], 0
    for key in sorted(set(k1) | set(k2), key=str):
        a, b = k1.get(key), k2.get(key)
        if a is None or b is None:
            # A cycle without data prints -nan here and is absent there.
            row = a or b
            if a is not None and all(v == "-nan" for v in a[len(keys):] if v):
                continue
            diffs.append("%s: row %s only in %s" % (label, key, "ours" if b is None else "picard"))
            continue
        for c in shared:
            checked += 1
            va, vb = a[h1.index(c)], b[h2.index(c)]
            if not same(va, vb):
                diffs.append("%s %s %s: ours %s picard %s" % (label, key, c, va, vb))
    print("%-28s %6d values %s" % (label, checked, "equal" if not diffs else "%d differ" % len(diffs)))
    for d in diffs[:10]:
        print("   ", d)
    return len(diffs)


def main():
    name = sys.argv[1]
    bad = 0

    def tables(kind):
        try:
            return ours("%s.%s.txt" % (name, kind)), picard("%s.p.%s.txt" % (name, kind))
        except FileNotFoundError as e:
            print("%s: missing %s" % (name, e.filename))
            return None, None

    m, p = tables("as")
    if m:
        bad += compare(name + " AlignmentStat", m[0], p[0], ["CATEGORY"], SKIP["as"])
        ours_text = open("%s.as.txt" % name).read().split("\n", 1)[1]
        if ours_text != open("%s.recount.as.txt" % name).read():
            print("%s AlignmentStat differs from the recount" % name)
            bad += 1
        else:
            print("%-28s equal to the recount" % (name + " AlignmentStat"))
    m, p = tables("mq")
    if m:
        bad += compare(name + " MeanQualityByCycle", m[0], p[0], ["CYCLE"])
    m, p = tables("qd")
    if m:
        bad += compare(name + " QualDistribution", m[0], p[0], ["QUALITY"])
    m, p = tables("bd")
    if m:
        bad += compare(name + " BaseDistributionByCycle", m[0], p[0], ["READ_END", "CYCLE"])
    m, p = tables("qy")
    if m:
        bad += compare(name + " QualityYield", m[0], p[0], [])
    m, p = tables("is")
    if m and p:
        bad += compare(name + " InsertSize summary", m[0], p[0], ["PAIR_ORIENTATION"])
        bad += compare(name + " InsertSize histogram", m[1], p[1], ["insert_size"])
    m, p = tables("gc")
    if m and p:
        # The window at the contig end and the reads past it differ by design: compare_gc_bias corrects for both.
        ref = "ref.fa" if name == "sim" else name + ".fa"
        bad += compare_gc_bias.check(name, ref, name + ".bam", m[0], ours("%s.gcs.txt" % name)[0], p[0],
                                     picard("%s.p.gcs.txt" % name)[0], same)
    try:
        m, p = ours("%s.hs.txt" % name), picard("%s.p.hs.txt" % name)
    except FileNotFoundError:
        m = None
    if m:
        bad += compare(name + " HsMetricAlgo", m[0], p[0], [])
        m[1][0] = p[1][0][:3]  # the histogram columns are named apart
        bad += compare(name + " HsMetricAlgo histogram", m[1], [r[:3] for r in p[1]], [p[1][0][0]])
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
