#!/usr/bin/env python3
"""Compares SequenceArtifactMetricsAlgo tables with picard's.

    compare_artifact_metrics.py OURS_PREFIX PICARD_PREFIX [--oxog PICARD_OXOG_FILE]

The five tables of CollectSequencingArtifactMetrics (PREFIX + suffix) are compared row by row, keyed by their
text columns: counts and Q-scores exactly, rates to six decimals. With --oxog the .oxog_metrics table is compared
with CollectOxoGMetrics on the counts only (the two tools count differently; the differences are listed).
Prints one line per table; exits 1 when a table of CollectSequencingArtifactMetrics differs.
"""
import argparse
import sys

TABLES = (
    ("pre_adapter_detail_metrics", 5),
    ("pre_adapter_summary_metrics", 4),
    ("bait_bias_detail_metrics", 5),
    ("bait_bias_summary_metrics", 4),
    ("error_summary_metrics", 3),
)


def read_table(path):
    """Header and rows of a metrics file: lines starting with '#' and blank lines are skipped."""
    header, rows = None, []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                if header is not None and rows and not line:
                    break
                continue
            fields = line.split("\t")
            if header is None:
                header = fields
            else:
                rows.append(fields)
    return header or [], rows


def equal(column, a, b):
    if a == b:
        return True
    try:
        x, y = float(a), float(b)
    except ValueError:
        return False
    if column.endswith("RATE"):
        return abs(round(x, 6) - round(y, 6)) < 5e-7 + 1e-12
    return x == y


def sum_error_rows(header, rows):
    """Our error summary holds six lines per library; picard's one set for all libraries: the lines of equal
    substitution are added up and the rate recomputed."""
    ri, ai, si = header.index("REF_COUNT"), header.index("ALT_COUNT"), header.index("SUBSTITUTION_RATE")
    out = {}
    for r in rows:
        key = tuple(r[:3])
        if key in out:
            out[key][ri] = str(int(out[key][ri]) + int(r[ri]))
            out[key][ai] = str(int(out[key][ai]) + int(r[ai]))
        else:
            out[key] = list(r)
    for r in out.values():
        n = int(r[ri]) + int(r[ai])
        r[si] = "%.6f" % (int(r[ai]) / n if n else 0.0)
    return list(out.values())


def compare(ours_path, theirs_path, nkey, columns=None):
    oh, orows = read_table(ours_path)
    th, trows = read_table(theirs_path)
    if ours_path.endswith(".error_summary_metrics"):
        orows = sum_error_rows(oh, orows)
    shared = [c for c in oh if c in th and (columns is None or c in columns)]
    okeyed = {tuple(r[:nkey]): dict(zip(oh, r)) for r in orows}
    tkeyed = {tuple(r[:nkey]): dict(zip(th, r)) for r in trows}
    problems = []
    if oh[:nkey] != th[:nkey]:
        problems.append("key columns differ: %s / %s" % (oh[:nkey], th[:nkey]))
    for key in sorted(set(okeyed) | set(tkeyed)):
        if key not in okeyed:
            problems.append("missing row %s" % (key,))
            continue
        if key not in tkeyed:
            problems.append("extra row %s" % (key,))
            continue
        for c in shared:
            if not equal(c, okeyed[key][c], tkeyed[key][c]):
                problems.append("%s %s: ours %s, picard %s" % (key, c, okeyed[key][c], tkeyed[key][c]))
    return len(orows), len(trows), len(shared), problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ours")
    ap.add_argument("picard")
    ap.add_argument("--oxog")
    ap.add_argument("--label", default="")
    args = ap.parse_args()
    failed = False
    for suffix, nkey in TABLES:
        n, m, cols, problems = compare(args.ours + "." + suffix, args.picard + "." + suffix, nkey)
        status = "equal" if not problems and n == m else "DIFFERENT"
        failed |= status != "equal"
        print("%s%-28s %6d rows (picard %6d), %2d columns: %s" % (args.label, suffix, n, m, cols, status))
        for p in problems[:10]:
            print("    " + p)
    if args.oxog:
        counts = ["TOTAL_BASES", "REF_NONOXO_BASES", "REF_OXO_BASES", "REF_TOTAL_BASES", "ALT_NONOXO_BASES",
                  "ALT_OXO_BASES", "C_REF_REF_BASES", "G_REF_REF_BASES", "C_REF_ALT_BASES", "G_REF_ALT_BASES"]
        n, m, cols, problems = compare(args.ours + ".oxog_metrics", args.oxog, 3, counts)
        status = "equal counts" if not problems and n == m else "%d differences (reported, not a failure)" % len(problems)
        print("%s%-28s %6d rows (picard %6d), %2d count columns: %s" % (args.label, "oxog_metrics vs CollectOxoG", n, m, cols, status))
        for p in problems[:12]:
            print("    " + p)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
