#!/usr/bin/python3
"""Recomputes TNfilter's per-filter probabilities with scipy and compares them with its --debug_prob table.

A table of hand-made records (strand-only alt reads, alt reads in the normal, STR unit changes, germline-like
POPAF/AF, contamination, clustered events, phased neighbours, multi-allelic and indel records) is filtered with
--debug_prob 1. The first learning pass runs on the initial models, so every filter's value there follows from
the record alone: strand bias (beta-binomial), normal artifact (binomial tail), slippage (regularised incomplete
beta), germline, contamination and weak evidence (the initial somatic clusters and priors). The second pass's
haplotype values are the largest first-pass values of the phased neighbours. The threshold in the statistics file
is recomputed from the last pass's probabilities.

    tnfilter_oracle.py DRIVER WORKDIR      (exit 0: agree, 1: differ, 77: scipy or bgzip/tabix missing)
"""
import math
import os
import random
import shutil
import subprocess
import sys

try:
    from scipy.special import betainc, gammaln
    from scipy.stats import betabinom, binom
except ImportError:
    sys.exit(77)
if not shutil.which("bgzip") or not shutil.which("tabix"):
    sys.exit(77)

C = 0.4342944819032518  # log10 e
LN_S = -2.302585092994046
PRIORS = {0: -13.815510557964275 - 1.0986122886681098}
CLUSTERS = [(1.0, 1.0, math.log(1.01)), (10.0, 1.0, math.log(0.01))]
CONTAMINATION = 0.05


def ln_prior(length):
    return PRIORS[0] if length == 0 else -16.11809565095832


def som_ln(k, n):
    return math.log(sum(math.exp(w) * betabinom.pmf(k, n, a, b) for a, b, w in CLUSTERS))


def pep(L, prior):
    pi = math.exp(prior)
    v = [(L + prior) * C, math.log10(1 - pi)]
    m = max(v)
    e = [10 ** (x - m) for x in v]
    return e[1] / sum(e)


def ln_beta(a, b):
    return gammaln(a) + gammaln(b) - gammaln(a + b)


def error_probability(tlod_ln, k, n, length):
    t = []
    for a, b, w in CLUSTERS:
        t.append(ln_beta(k + a, n - k + b) - ln_beta(a, b) - (ln_beta(k + 1, n - k + 1) - ln_beta(1, 1)) + tlod_ln + w)
    m = max(t)
    return pep(m + math.log(sum(math.exp(x - m) for x in t)), ln_prior(length))


def log10c(n, k):
    return (gammaln(n + 1) - gammaln(k + 1) - gammaln(n - k + 1)) * C


def strand_bias(groups, alts, ref):
    if len(groups) < 2:
        return []
    fd = groups[0][0] + sum(groups[i + 1][0] for i in range(len(alts)))
    rd = groups[0][1] + sum(groups[i + 1][1] for i in range(len(alts)))
    out = []
    for i, alt in enumerate(alts):
        af, ar = groups[i + 1]
        d = abs(len(alt) - len(ref))
        if af + ar == 0 or d > 4:
            out.append(0.0)
            continue
        eb = 1000 if d == 0 else (5000 if d < 3 else 50000)
        pi = 0.001
        fwd = C * (betabinom.logpmf(af, fd, 1, 20) + betabinom.logpmf(ar, rd, 1, eb)) + math.log10(pi / 2)
        rev = C * (betabinom.logpmf(ar, rd, 1, 20) + betabinom.logpmf(af, fd, 1, eb)) + math.log10(pi / 2)
        no = (log10c(fd, af) + log10c(rd, ar) - log10c(fd + rd, af + ar) + C * betabinom.logpmf(af + ar, fd + rd, 1, 1)
              + math.log10(1 - pi))
        m = max(fwd, rev, no)
        e = [10 ** (x - m) for x in (fwd, rev, no)]
        out.append((e[0] + e[1]) / sum(e))
    return out


def germline(r):
    tlod, popaf, tad, taf = r["TLOD"], r.get("POPAF"), r["tad"], r["taf"]
    i = tlod.index(max(tlod))
    if popaf is None:
        return []
    f = 10 ** -popaf[i]
    if f < 1e-10:
        return []
    n = len(r["alts"])
    if f > 0.9999999999:
        return [1.0] * n
    nlod = r["NLOD"][i] / C if "NLOD" in r else 0
    depth, alt = sum(tad), tad[i + 1]
    het_ln = math.log(0.5 * binom.pmf(alt, depth, 0.5) + 0.5 * binom.pmf(alt, depth, 0.5))
    prior = ln_prior(len(r["alts"][i]) - len(r["ref"]))
    q = math.log(1 - math.exp(prior))
    hom_term = -math.inf if taf[i] < 0.9 else 0
    het = C * (math.log(2) + math.log(f) + math.log(1 - f) + het_ln - som_ln(alt, depth) - nlod + q)
    hom = C * (hom_term + 2 * math.log(f) - nlod + q)
    g = math.log10(10 ** het + 10 ** hom)
    s = C * (2 * math.log(1 - f) + prior)
    m = max(g, s)
    return [10 ** (g - m) / (10 ** (g - m) + 10 ** (s - m))] * n


def normal_artifact(r):
    tlod, nalod, tad, nad = r["TLOD"], r.get("NALOD"), r["tad"], r["nad"]
    if nalod is None:
        return []
    i = tlod.index(max(tlod))
    n = len(r["alts"])
    ta, na, td, nd = tad[i + 1], nad[i + 1], sum(tad), sum(nad)
    if 0.1 * (ta / td) > na / nd:
        return [0.0] * n
    pe = pep(nalod[i] / C, LN_S)
    q = r["MBQ"][0] if "MBQ" in r else 30
    p = 1.0 if na == 0 else binom.sf(na - 1, nd, 10 ** (-q / 10))
    return [1.0 if p < 0.001 else pe] * n


def slippage(r):
    if "RPA" not in r or "RU" not in r:
        return []
    rpa, ru, tad = r["RPA"], r["RU"], r["tad"]
    n = len(r["alts"])
    if len(rpa) == 1 or 8 > len(ru) * rpa[0] or abs(rpa[0] - rpa[1]) != 1:
        return [0.0] * n
    depth = sum(tad)
    I = betainc(tad[1] + 1, tad[0] + 1, 0.1)
    if I == 0:
        return [0.0] * n
    return [pep(som_ln(depth - tad[0], depth) - math.log(I), ln_prior(len(r["alts"][0]) - len(r["ref"])))] * n


def contamination(r):
    n = len(r["alts"])
    popaf = r.get("POPAF", [math.inf] * n)
    tad = r["tad"]
    depth = sum(tad)
    out = []
    for j in range(n):
        k = tad[j + 1]
        af = 10 ** -popaf[j]
        het, hom = binom.pmf(k, depth, CONTAMINATION / 2), binom.pmf(k, depth, CONTAMINATION)
        cont = binom.logpmf(k, depth, CONTAMINATION * af) if af > 0 else -math.inf
        mix = 2 * af * (1 - af) * het + af * af * hom
        u = math.log(mix) if mix > 0 else -math.inf
        best = max(u, cont)
        out.append(0.0 if best == -math.inf else pep(som_ln(k, depth) - best, ln_prior(len(r["alts"][j]) - len(r["ref"]))))
    return out


def weak_evidence(r):
    tad = r["tad"]
    depth = sum(tad)
    return [error_probability(t / C, tad[i + 1], depth, len(r["alts"][i]) - len(r["ref"]))
            for i, t in enumerate(r["TLOD"])]


def hard(r):
    n = len(r["alts"])
    out = {}
    mbq = r["MBQ"]
    out["base_qual"] = [1.0 if v < 20 else 0.0 for v in mbq[1:]]
    out["map_qual"] = [1.0 if (r["MMQ"][0] if len(a) - len(r["ref"]) >= 5 else r["MMQ"][i + 1]) < 30 else 0.0
                       for i, a in enumerate(r["alts"])]
    out["fragment"] = [1.0 if abs(r["MFRL"][1] - r["MFRL"][0]) > 10000 else 0.0] * n
    out["position"] = [1.0 if -1 < v < 1 else 0.0 for v in r["MPOS"]]
    out["multiallelic"] = [1.0 if sum(t > 2.171472409516259 for t in r["TLOD"]) > 1 else 0.0] * n
    out["clustered_events"] = [1.0 if r["ECNT"] > 2 else 0.0] * n
    out["low_allele_frac"] = [0.0] * n
    out["panel_of_normals"] = [1.0] * n if r.get("PON") else []
    return out


def make_records(seq):
    rng = random.Random(5)
    records = []
    pos = 2000
    shapes = ["snv", "strand", "normal", "str", "germline", "hom", "contam", "cluster", "multi", "indel", "pon",
              "lowq"]
    phase_id = 0
    for idx in range(40):
        shape = shapes[idx % len(shapes)]
        ref = seq[pos - 1]
        alt = "ACGT"[(("ACGT".index(ref)) + 1 + idx % 3) % 4]
        alts = [alt]
        r = {"pos": pos, "ref": ref}
        depth = 60 + rng.randint(0, 60)
        k = rng.randint(4, 25)
        ad = [depth - k, k]
        if shape == "multi":
            alts = [alt, "ACGT"[(("ACGT".index(ref)) + 2) % 4] if alt != "ACGT"[(("ACGT".index(ref)) + 2) % 4]
                    else "ACGT"[(("ACGT".index(ref)) + 3) % 4]]
            ad = [depth - k - 3, k, 3]
        if shape == "indel":
            ref = seq[pos - 1:pos + 2]
            alts = [ref[0]]
        if shape == "str":
            alts = [ref + ref]
        r["ref"], r["alts"] = ref, alts
        n = len(alts)
        fwd = [ad[0] // 2] + [a // 2 for a in ad[1:]]
        if shape == "strand":
            fwd = [ad[0] // 2] + list(ad[1:])
        rev = [a - f for a, f in zip(ad, fwd)]
        nalt = 4 if shape == "normal" else (1 if idx % 5 == 0 else 0)
        nad = [40 - nalt] + [nalt] + [0] * (n - 1)
        r["tad"], r["nad"] = ad, nad
        r["taf"] = [a / sum(ad) for a in ad[1:]]
        if shape == "germline":
            r["taf"] = [0.5]
        if shape == "hom":
            ad = r["tad"] = [2, 60]
            fwd, rev = [1, 30], [1, 30]
            r["taf"] = [0.95]
        r["TLOD"] = [round(a * 1.3 + 0.5, 2) for a in r["tad"][1:]]
        r["NALOD"] = [round(1.5 - nalt, 2)] * n
        if idx % 4 != 1:
            r["NLOD"] = [round(2.0 + idx % 3, 2)] * n
        r["POPAF"] = [{"germline": 1.2, "hom": 0.4, "contam": 0.3}.get(shape, 6.0)] * n
        r["MBQ"] = [30] + [12 if shape == "lowq" else 30] * n
        r["MMQ"] = [60] + [60] * n
        r["MFRL"] = [300] + [320] * n
        r["MPOS"] = [0 if shape == "lowq" else 20] * n
        r["ECNT"] = 3 if shape == "cluster" else 1
        if shape == "pon":
            r["PON"] = True
        if shape == "str":
            r["RPA"], r["RU"] = [10, 11], ref
        r["sb"] = [[fwd[0], rev[0]]] + [[fwd[i + 1], rev[i + 1]] for i in range(n)]
        if idx % 6 in (2, 3):
            if idx % 6 == 2:
                phase_id += 1
            r["phase"] = "0|1:%d_P" % phase_id
        records.append(r)
        pos += 60 if idx % 6 == 2 else 1500
    return records


def vcf_line(r):
    info = ["AS_SB_TABLE=" + "|".join("%d,%d" % tuple(g) for g in r["sb"])]
    for key in ("ECNT", "MBQ", "MFRL", "MMQ", "MPOS", "NALOD", "NLOD", "POPAF", "RPA", "TLOD"):
        if key in r:
            v = r[key]
            info.append("%s=%s" % (key, ",".join(str(x) for x in v) if isinstance(v, list) else str(v)))
    if "RU" in r:
        info.append("RU=" + r["RU"])
    if r.get("PON"):
        info.append("PON")
    fmt = "GT:AD:AF"
    t = "0/1:%s:%s" % (",".join(map(str, r["tad"])), ",".join("%.4f" % x for x in r["taf"]))
    nn = "0/0:%s:%s" % (",".join(map(str, r["nad"])), ",".join("0" for _ in r["alts"]))
    if "phase" in r:
        fmt += ":PGT:PID"
        t += ":" + r["phase"]
        nn += ":.:."
    return "c1\t%d\t.\t%s\t%s\t.\t.\t%s\t%s\t%s\t%s\n" % (r["pos"], r["ref"], ",".join(r["alts"]), ";".join(info), fmt,
                                                      t, nn)


def main():
    driver, work = sys.argv[1], sys.argv[2]
    rng = random.Random(1)
    seq = "".join(rng.choice("ACGT") for _ in range(70000))
    with open(os.path.join(work, "ref.fa"), "w") as f:
        f.write(">c1\n%s\n" % seq)
    with open(os.path.join(work, "ref.fa.fai"), "w") as f:
        f.write("c1\t%d\t4\t%d\t%d\n" % (len(seq), len(seq), len(seq) + 1))
    records = make_records(seq)
    head = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=%d>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n"
    vcf = os.path.join(work, "o.vcf")
    with open(vcf, "w") as f:
        f.write(head % len(seq))
        for r in records:
            f.write(vcf_line(r))
    subprocess.run("bgzip -f %s && tabix -f -p vcf %s.gz" % (vcf, vcf), shell=True, check=True)
    with open(vcf + ".gz.stats", "w") as f:
        f.write("statistic\tvalue\ncallable\t1000000\n")
    with open(os.path.join(work, "cont.table"), "w") as f:
        f.write("sample\tcontamination\terror\nT\t%g\t0.01\n" % CONTAMINATION)
    out = subprocess.run("%s -t 2 -r %s/ref.fa --algo TNfilter -v %s.gz --tumor_sample T --normal_sample N "
                         "--contamination %s/cont.table --debug_prob 1 --threshold_strategy %s %s/out.vcf.gz"
                         % (driver, work, vcf, work, sys.argv[3] if len(sys.argv) > 3 else "f_score", work),
                         shell=True, check=True, stdout=subprocess.PIPE, text=True).stdout
    lines = out.splitlines()
    names = lines[0].split(",")[2:-2]
    passes = {}
    for line in lines:
        if line.startswith("Contig"):
            continue
        f = line.split(",")
        key = int(f[1])
        passes.setdefault(key, []).append([float(x) for x in f[2:]])
    bad = 0

    def check(what, got, want):
        nonlocal bad
        if abs(got - want) > 1e-9:
            bad += 1
            print("MISMATCH %s: got %.12g want %.12g" % (what, got, want))

    first_pass = {}
    for r in records:
        n = len(r["alts"])
        rows = passes[r["pos"] - 1]
        if len(rows) != 3 * n:
            bad += 1
            print("MISMATCH %d: %d lines" % (r["pos"], len(rows)))
            continue
        want = hard(r)
        want["strand_bias"] = strand_bias(r["sb"], r["alts"], r["ref"])
        want["germline"] = germline(r)
        want["normal_artifact"] = normal_artifact(r)
        want["slippage"] = slippage(r)
        want["contamination"] = contamination(r)
        want["weak_evidence"] = weak_evidence(r)
        first_pass[r["pos"]] = want
        for i in range(n):
            row = rows[i]
            for j, name in enumerate(names):
                if name in want:
                    v = want[name][i] if want[name] else 0.0
                    check("%d %s allele %d" % (r["pos"], name, i), row[j], v)
            art = max([want[x][i] for x in want if x not in ("germline", "contamination", "weak_evidence")
                       and want[x]] + [0.0])
            non = max([want[x][i] for x in ("germline", "contamination") if want[x]] + [0.0])
            check("%d NonSomatic" % r["pos"], row[-2], non)
            check("%d Artifact" % r["pos"], row[-1], art)
    # Second pass: a phased record's haplotype value is the largest first-pass value of its phased neighbours
    # (within 100 bases, weak evidence and the haplotype filter itself left out).
    h = names.index("haplotype")
    for r in records:
        if "phase" not in r:
            continue
        best = 0.0
        for o in records:
            if o.get("phase") == r["phase"] and abs(o["pos"] - r["pos"]) <= 100:
                w = first_pass[o["pos"]]
                best = max([best] + [v for x in w if x != "weak_evidence" for v in w[x]])
        row = passes[r["pos"] - 1][len(r["alts"])]
        check("%d haplotype" % r["pos"], row[h], best)
    # The threshold from the last pass's combined probabilities.
    probs = []
    wi = names.index("weak_evidence")
    for r in records:
        for row in passes[r["pos"] - 1][2 * len(r["alts"]):]:
            probs.append(1 - (1 - row[-1]) * (1 - row[-2]) * (1 - row[wi]))
    probs.sort()
    strategy = sys.argv[3] if len(sys.argv) > 3 else "f_score"
    if strategy == "f_score":
        tp = fp = 0.0
        fn = sum(1 - p for p in probs)
        best, at = 0.0, -1
        for k, p in enumerate(probs):
            tp += 1 - p
            fn -= 1 - p
            fp += p
            f = 2 * tp / (2 * tp + fn + fp)
            if f >= best:
                best, at = f, k
        thr = 0 if at < 0 else (1.0 if at == len(probs) - 1 else probs[at])
    else:
        thr, s = 1.0, 0.0
        for k, p in enumerate(probs):
            s += p
            if s / (k + 1) > 0.05:
                thr = 0 if k == 0 else probs[k - 1]
                break
    stats = open(os.path.join(work, "out.vcf.gz.stats")).read()
    line = "#<METADATA>threshold=%.3f" % thr
    if line not in stats:
        bad += 1
        print("MISMATCH threshold: want %s in\n%s" % (line, stats))
    print("%d records, %d mismatches" % (len(records), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
