"""Recomputations of the coverage tables from outside tools' output, for scripts/compare-coverage.

summary_tables() rebuilds the per-partition summary tables of CoverageMetrics (default bins, the sample
partition) from per-sample depths printed by `samtools depth -a`; pair_recount() counts depth with each mate
overlap counted once, from the first mate, straight from the BAM with pysam.
"""
import collections

EPS = 1e-12
HIGH = 500
E = 501  # unit bins 0..500


def bin_of(d):
    return 0 if d < 0 else (d if d < HIGH else E - 1)


def hist(depths):
    h = [0] * E
    for d in depths:
        h[bin_of(d)] += 1
    return h


def reach(h, t):
    s = 0
    for b, c in enumerate(h):
        s += c
        if not s < t:
            return b
    return len(h) - 1


def quant(h, q):
    if h is None:
        return "1"
    n = sum(h)
    t = q * n
    idx = reach(h, t) + 1 if t > 0 else 1
    return ">%d" % HIGH if idx >= E else "%d" % idx


def pct(h, t):
    if h is None or sum(h) == 0:
        return EPS
    b = bin_of(t)
    return 100.0 * sum(h[b:]) / sum(h) + EPS


def suffix(h):
    out = list(h)
    for i in range(len(out) - 2, -1, -1):
        out[i] += out[i + 1]
    return out


def interval_median(h):
    n = sum(h)
    return reach(h, 0.5 * n) if 0.5 * n > 0 else 0


def sample_cells(total, mean, h, thresholds):
    s = "\t%d\t%.2f\t%s\t%s\t%s" % (total, mean, quant(h, .25), quant(h, .5), quant(h, .75))
    for t in thresholds:
        s += "\t%.1f" % pct(h, t)
    return s


def summary_tables(loci, samples, targets, genes, thresholds=(15,)):
    """loci: list of (contig, pos0, [depth per sample]) for every counted locus in run order; samples: names in
    key order; targets: [(contig, start, end)] in work order; genes: [(name, [(contig, start, end, [exons])])] in
    table order. Returns {suffix: text}."""
    out = {}
    S = len(samples)
    per = [[d[i] for _, _, d in loci] for i in range(S)]
    hs = [hist(x) for x in per]
    n = len(loci)
    total = sum(sum(d) for _, _, d in loci)
    t = "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3" + "".join(
        "\t%%_bases_above_%d" % x for x in thresholds) + "\n"
    for i, name in enumerate(samples):
        tot = sum(per[i])
        t += name + sample_cells(tot, tot / n + EPS if tot else 0.0, hs[i], thresholds)[0:] + "\n"
    t += "Total\t%d\t%.2f\tN/A\tN/A\tN/A\n" % (total, total / n + EPS)
    out["summary"] = t
    t = "Source_of_reads" + "".join("\tfrom_%d_to_%d)" % (i - 1, i) for i in range(1, E)) + "\tfrom_%d_to_inf\n" % (E - 1)
    for i, name in enumerate(samples):
        t += "sample_" + name + "".join("\t%d" % c for c in hs[i]) + "\n"
    out["statistics"] = t
    ranks = [[0] * E for _ in range(S)]
    for _, _, d in loci:
        for k, v in enumerate(sorted(d, reverse=True)):
            ranks[k][bin_of(v)] += 1
    head = "".join("\tgte_%d" % i for i in range(E)) + "\n"
    out["cumulative_coverage_counts"] = head + "".join(
        "NSamples_%d" % (k + 1) + "".join("\t%d" % v for v in suffix(ranks[k])) + "\n" for k in range(S))
    t = head
    for i, name in enumerate(samples):
        s = suffix(hs[i])
        t += name + "".join("\t%.2f" % (v / s[0]) for v in s) + "\n"
    out["cumulative_coverage_proportions"] = t
    # targets
    by_target = collections.OrderedDict((tg, []) for tg in targets)
    for c, p, d in loci:
        for tg in targets:
            if tg[0] == c and tg[1] <= p < tg[2]:
                by_target[tg].append(d)
                break
    cols = "".join("\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median\t%s_granular_Q3" % ((s,) * 5) +
                   "".join("\t%s_%%_above_%d" % (s, x) for x in thresholds) for s in samples)
    t = "Target\ttotal_coverage\taverage_coverage" + cols + "\n"
    istat = [[0] * E for _ in range(S)]
    gene_acc = collections.OrderedDict([("UNKNOWN", [])] + [(g, []) for g, _ in genes])
    for tg, ds in by_target.items():
        if ds:
            tot = sum(sum(d) for d in ds)
            t += "%s:%d-%d\t%d\t%.2f" % (tg[0], tg[1] + 1, tg[2], tot, tot / len(ds) + EPS)
            meds = []
            for i in range(S):
                x = [d[i] for d in ds]
                h = hist(x)
                st = sum(x)
                t += sample_cells(st, st / len(ds) + EPS if st else 0.0, h, thresholds)
                meds.append(interval_median(h))
            t += "\n"
            for j, m in enumerate(sorted(meds, reverse=True)):
                istat[j][bin_of(m)] += 1
        hit = [g for g, trs in genes if any(c == tg[0] and s < tg[2] and e > tg[1] and
                                            any(a < tg[2] and b > tg[1] for a, b in ex) for c, s, e, ex in trs)]
        for g in (hit or ["UNKNOWN"]):
            gene_acc[g].extend(ds)
    out["interval_summary"] = t
    out["interval_statistics"] = "".join("\tdepth>=%d" % i for i in range(E)) + "\n" + "".join(
        "At_least_%d_samples" % (k + 1) + "".join("\t%d" % v for v in suffix(istat[k])) + "\n" for k in range(S))
    if genes:
        t = "Gene\ttotal_coverage\taverage_coverage" + cols + "\n"
        for g, ds in gene_acc.items():
            tot = sum(sum(d) for d in ds)
            t += "%s\t%d\t%.2f" % (g, tot, tot / len(ds) + EPS if tot else 0.0)
            for i in range(S):
                x = [d[i] for d in ds]
                st = sum(x)
                t += sample_cells(st, st / len(x) + EPS if st else EPS, hist(x) if x else None, thresholds)
            t += "\n"
        out["gene_summary"] = t
    return out


def pair_recount(bam_path, regions):
    """Depth per (contig, pos0) over the regions with default filters, each overlap of two mates counted once
    from the first mate (the one earlier in coordinate order)."""
    import pysam
    depth = collections.Counter()
    bam = pysam.AlignmentFile(bam_path)
    for contig, start, end in regions:
        seen = {}
        for r in bam.fetch(contig, start, end):
            if r.flag & 0x704 or "N" in (r.cigarstring or ""):
                continue
            first = None
            if (r.flag & 1) and not (r.flag & 8) and r.next_reference_id == r.reference_id:
                first = seen.get(r.query_name)
            blocks = set(p for q, p in r.get_aligned_pairs(matches_only=True))
            if first is not None:
                own = blocks - first
            else:
                own = blocks
                seen[r.query_name] = blocks
            for p in own:
                if start <= p < end:
                    depth[(contig, p)] += 1
    return depth
