#!/usr/bin/python3
"""Checks the Smith-Waterman engines against Biopython's PairwiseAligner, and against each other.

  sw_oracle.py --probe build/.../sw_probe [--pairs N] [--seed S] [--engines a,b,...] [--long K]
  sw_oracle.py --probe build/.../sw_probe --batches N [--seed S]

For every parameter set and strategy, the optimal score of every engine must equal Biopython's (GAP_BOTH_ENDS:
global with end gaps penalised; GAP_LEADING: global with the trailing reference free; CLIP/MATCH_OVERHANGS:
global with every end gap free; LOCAL: local). Every CIGAR must be valid (M+I+S covers the alternative, M+D
covers refEnd - offset, no two adjacent equal operations) and all engines must give the same result, except
the (n, 0) end cell that only some engines consider. Exits 1 on the first kind of failure, printing cases.

With --batches, sorted haplotype batches of padded windows go through the probe's batch mode (the prepared
reference) on the AR engines, once stitched and once with stitch=0 (full alignment): a stitched score never
exceeds Biopython's, every CIGAR is valid, and at least 99% of the stitched results equal the full ones.
"""
import argparse
import random
import re
import subprocess
import sys

from Bio import Align

PARAMS = [(200, -150, -260, -11), (25, -50, -110, -6), (1, -4, -6, -1), (2, -3, -5, -2)]
STRATEGIES = ["CLIP_OVERHANGS", "GAP_BOTH_ENDS", "GAP_LEADING", "MATCH_OVERHANGS", "LOCAL"]
ENGINES = ["orig", "base-ra", "base-ar", "sse2-ra", "sse2-ar", "sse4-ra", "sse4-ar"]
SHORT = [1, 7, 8, 9, 16, 17, 100]


def mutate(rng, s, rate):
    out = []
    for c in s:
        r = rng.random()
        if r < rate / 3:
            out.append(rng.choice("ACGT"))
        elif r < 2 * rate / 3:
            pass
        elif r < rate:
            out.append(c)
            out.append("".join(rng.choice("ACGT") for _ in range(rng.randint(1, 4))))
        else:
            out.append(c)
    return "".join(out) or rng.choice("ACGT")


def make_seq(rng, n, kind):
    if kind == "repeat":
        unit = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 4)))
        return (unit * (n // len(unit) + 1))[:n]
    alphabet = "ACGTN" if kind == "n" else "ACGT"
    return "".join(rng.choice(alphabet) for _ in range(n))


def make_pairs(rng, count, long_count):
    pairs = []
    kinds = ["random", "n", "repeat"]
    for k in range(count):
        n = 600 if k < long_count else rng.choice(SHORT)
        kind = kinds[k % 3]
        ref = make_seq(rng, n, kind)
        style = rng.randrange(5)
        if style == 0:  # unrelated
            alt = make_seq(rng, rng.choice(SHORT) if n < 600 else rng.choice([300, 500, 600]), kind)
        elif style == 1:  # longer than the reference, the reference inside
            alt = make_seq(rng, rng.randint(1, 9), kind) + ref + make_seq(rng, rng.randint(0, 9), kind)
        elif style == 2:  # a piece of the reference
            a = rng.randrange(n)
            alt = ref[a:a + rng.randint(1, n - a)]
        else:  # mutated copy
            alt = mutate(rng, ref, rng.choice([0.02, 0.1, 0.3]))
        pairs.append((ref, alt))
    # adversarial ties: identical, single letters, homopolymers against each other
    pairs += [("A", "A"), ("A", "C"), ("N", "N"), ("AAAAAAAA", "AAAA"), ("AAAA", "AAAAAAAA"),
              ("ACACACAC", "CACACACA"), ("ACGT", "TGCA"), ("AAAAAAAAA", "TTTTTTTTT")]
    return pairs


def aligner(params, strategy):
    a = Align.PairwiseAligner()
    a.match_score, a.mismatch_score, a.open_gap_score, a.extend_gap_score = params
    if strategy == "LOCAL":
        a.mode = "local"
        return a
    a.mode = "global"
    if strategy == "GAP_LEADING":
        a.query_right_open_gap_score = 0
        a.query_right_extend_gap_score = 0
    elif strategy in ("CLIP_OVERHANGS", "MATCH_OVERHANGS"):
        a.end_gap_score = 0
    return a


def run_probe(probe, engine, combos, pairs):
    """One probe run per engine over every (parameters, strategy) combination; rows in combination order."""
    text = "".join(f"@ {s} {','.join(map(str, p))}\n" + "".join(f"{r} {a}\n" for r, a in pairs)
                   for p, s in combos)
    p = subprocess.run([probe, "align"], input=text, capture_output=True, text=True, env={"swimpl": engine})
    if p.returncode != 0:
        sys.exit(f"probe failed ({engine}): {p.stderr}")
    rows = []
    for line in p.stdout.splitlines():
        f = line.split("\t")
        rows.append((int(f[0]), int(f[1]), int(f[2]), int(f[3]), f[4] if len(f) > 4 else ""))
    return rows


def cigar_problem(row, ref, alt, strategy):
    score, offset, ref_end, alt_end, cigar = row
    ops = [(int(n), c) for n, c in re.findall(r"(\d+)([MIDS])", cigar)]
    if "".join(f"{n}{c}" for n, c in ops) != cigar:
        return "unparsable CIGAR"
    for (_, a), (_, b) in zip(ops, ops[1:]):
        if a == b:
            return "adjacent equal operations"
    if any(n == 0 for n, _ in ops):
        return "zero-length operation"
    query = sum(n for n, c in ops if c in "MIS")
    if query != len(alt):
        return f"M+I+S = {query}, alt length {len(alt)}"
    refspan = sum(n for n, c in ops if c in "MD")
    want = ref_end - offset
    if strategy == "MATCH_OVERHANGS":
        want += len(alt) - alt_end
    if refspan != want:
        return f"M+D = {refspan}, want {want}"
    return None


def corner(row, n):
    return row[2] == n and row[3] == 0


PAD = "NNNNNNNNNN"


def make_batch(rng):
    """A padded window and the sorted haplotypes made by every combination of a few edits, with split hints."""
    core = make_seq(rng, rng.randint(20, 150), rng.choice(["random", "random", "repeat"]))
    edits = sorted(((rng.randrange(len(core)), rng.randrange(3), make_seq(rng, rng.randint(1, 4), "random"))
                    for _ in range(rng.randint(1, 4))), reverse=True)
    haps = set()
    for mask in range(1 << len(edits)):
        h = core
        for e, (pos, kind, text) in enumerate(edits):  # right to left, so earlier positions stay put
            if not mask >> e & 1:
                continue
            if kind == 0:
                h = h[:pos] + ("T" if h[pos] == "A" else "A") + h[pos + 1:]
            elif kind == 1:
                h = h[:pos] + text + h[pos:]
            else:
                h = h[:pos] + h[pos + len(text):] if len(h) > pos + len(text) else h
        haps.add(PAD + h + PAD)
    haps = sorted(haps)
    hints = []
    for k, h in enumerate(haps):
        if k + 1 == len(haps):
            hints.append(-1)
            continue
        nxt, c = haps[k + 1], 0
        while c < min(len(h), len(nxt)) and h[-1 - c] == nxt[-1 - c]:
            c += 1
        hints.append(len(h) - c)
    return PAD + core + PAD, haps, hints


def check_batches(probe, count, rng):
    batches = [make_batch(rng) for _ in range(count)]
    combos = [(PARAMS[b % len(PARAMS)], ["CLIP_OVERHANGS", "MATCH_OVERHANGS"][b % 2]) for b in range(count)]
    text = "".join(f"@ {s} {','.join(map(str, p))}\n> {w}\n" + "".join(f"{h} {t}\n" for h, t in zip(haps, hints))
                   for (p, s), (w, haps, hints) in zip(combos, batches))
    failures = same = total = 0
    for engine in ["base-ar", "sse2-ar", "sse4-ar"]:
        rows = {}
        for stitch in ("1", "0"):
            p = subprocess.run([probe, "batch"], input=text, capture_output=True, text=True,
                               env={"swimpl": engine, "stitch": stitch})
            if p.returncode != 0:
                sys.exit(f"probe failed ({engine}, stitch={stitch}): {p.stderr}")
            rows[stitch] = [(int(f[0]), int(f[1]), int(f[2]), int(f[3]), f[4])
                            for f in (line.split("\t") for line in p.stdout.splitlines())]
        k = 0
        for (params, strategy), (window, haps, _) in zip(combos, batches):
            a = aligner(params, strategy)
            for h in haps:
                got, full = rows["1"][k], rows["0"][k]
                k += 1
                total += 1
                same += got == full
                best = int(a.score(window, h))
                problem = cigar_problem(got, window, h, strategy)
                if got[0] > best:
                    problem = f"score {got[0]} above Biopython's {best}"
                if problem:
                    failures += 1
                    if failures <= 20:
                        print(f"{engine} {strategy} {params} ref={window} alt={h}: {got} -- {problem}")
    print(f"{total} stitched alignments in {count} batches, {same} equal to the full alignment, {failures} failures")
    return 1 if failures or same < total * 0.99 else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--pairs", type=int, default=2000)
    ap.add_argument("--long", type=int, default=20)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--engines", default=",".join(ENGINES))
    ap.add_argument("--batches", type=int, default=0)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    if args.batches:
        return check_batches(args.probe, args.batches, rng)
    pairs = make_pairs(rng, args.pairs, args.long)
    engines = args.engines.split(",")
    failures = 0
    checked = 0
    combos = [(p, s) for p in PARAMS for s in STRATEGIES]
    results = {e: run_probe(args.probe, e, combos, pairs) for e in engines}
    for c, (params, strategy) in enumerate(combos):
        a = aligner(params, strategy)
        expected = [int(a.score(r, q)) for r, q in pairs]
        base = c * len(pairs)
        for k, (r, q) in enumerate(pairs):
            first = results[engines[0]][base + k]
            for e in engines:
                row = results[e][base + k]
                checked += 1
                problem = None
                if row[0] != expected[k]:
                    problem = f"score {row[0]}, Biopython {expected[k]}"
                else:
                    problem = cigar_problem(row, r, q, strategy)
                if problem is None and row != first and not (corner(row, len(r)) or corner(first, len(r))):
                    problem = f"differs from {engines[0]}: {first}"
                if problem:
                    failures += 1
                    if failures <= 20:
                        print(f"{e} {strategy} {params} ref={r} alt={q}: {row} -- {problem}")
    print(f"{checked} alignments checked over {len(pairs)} pairs, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
