"""The data and the checks of scripts/compare-vcmetrics.

  compare_vcmetrics.py prepare GENOTYPER_VCF TRUTH_VCF REF_FA   writes calls.vcf.gz and dbsnp.vcf.gz (+ .tbi)
  compare_vcmetrics.py check CALLS DBSNP PREFIX                 checks PREFIX.variant_calling_*_metrics
  compare_vcmetrics.py comparison TRUTH                          writes comp.vcf.gz: the truth, 100 records LowQual
  compare_vcmetrics.py layout REPORT...                          checks the layout of VariantEvaluator reports
  compare_vcmetrics.py evaluate EVAL COMP REPORT [exact]         checks a one-comparison-track report

The check recounts every column from `bcftools query` output and compares the totals that bcftools stats gives
directly (SNP, indel and multi-allelic site counts of the passing and of the filtered records, transitions and
transversions, per-sample heterozygous and homozygous-variant genotypes from its PSC and PSI tables).
"""
import gzip
import random
import subprocess
import sys


def sh(cmd):
    return subprocess.run(cmd, shell=True, check=True, capture_output=True, text=True).stdout


def prepare(genotyper, truth, ref_fa):
    rng = random.Random(11)
    lines = sh(f"bcftools view {genotyper}").splitlines(True)
    calls = set()
    with open("calls.vcf", "w") as out:
        for line in lines:
            if line.startswith("#"):
                if line.startswith("#CHROM"):
                    out.write('##FILTER=<ID=LowQual,Description="Low quality">\n')
                out.write(line)
                continue
            f = line.rstrip("\n").split("\t")
            calls.add((f[0], int(f[1])))
            if rng.random() < 0.05:
                f[6] = "LowQual"
            out.write("\t".join(f) + "\n")
    sh("bgzip -f calls.vcf && tabix -f -p vcf calls.vcf.gz")
    seq, name = {}, None
    for line in open(ref_fa):
        if line.startswith(">"):
            name = line[1:].split()[0]
            seq[name] = []
        else:
            seq[name].append(line.strip())
    seq = {k: "".join(v) for k, v in seq.items()}
    head, sites = [], []
    for line in gzip.open(truth, "rt"):
        if line.startswith("##contig"):
            head.append(line)
        elif not line.startswith("#") and rng.random() < 0.5:
            f = line.split("\t")
            sites.append((f[0], int(f[1]), f[3], f[4]))
    contigs = [c for c in seq if len(seq[c]) > 1000]
    extra = 0
    while extra < 300:
        c = rng.choice(contigs)
        p = rng.randint(200, len(seq[c]) - 200)
        b = seq[c][p - 1].upper()
        if (c, p) in calls or b not in "ACGT":
            continue
        r = rng.random()
        if r < 0.6:
            sites.append((c, p, b, rng.choice([x for x in "ACGT" if x != b])))
        elif r < 0.8:
            sites.append((c, p, b, b + "T"))
        else:
            sites.append((c, p, seq[c][p - 1:p + 3].upper(), b))
        extra += 1
    order = {c: i for i, c in enumerate(seq)}
    sites.sort(key=lambda s: (order[s[0]], s[1]))
    with open("dbsnp.vcf", "w") as out:
        out.write("##fileformat=VCFv4.2\n" + "".join(head) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for c, p, r, a in sites:
            out.write(f"{c}\t{p}\t.\t{r}\t{a}\t.\t.\t.\n")
    sh("bgzip -f dbsnp.vcf && tabix -f -p vcf dbsnp.vcf.gz")


def kinds_of(ref, alts, used=None):
    k = 0
    for i, a in enumerate(alts):
        if used is not None and i not in used:
            continue
        if (len(a) == 1 and (a == "." or (len(ref) == 1 and a == ref))) or a == ref:
            continue
        if len(a) > 2 and ((a[0] == "<" and a[-1] == ">") or (a[0] == "." and a[-1] == ".")):
            k |= 8
        elif "[" in a and "]" in a:
            k |= 8
        elif len(a) == len(ref):
            k |= 1 if len(a) == 1 else 4
        else:
            k |= 2
    return k


def gt_class(gt):
    if gt in ("./.", ".|."):
        return 0
    for sep in "/|":
        parts = gt.split(sep)
        if len(parts) >= 2 and parts[0].lstrip("-").isdigit() and parts[1][:1].isdigit():
            a, b = int(parts[0]), int("".join(ch for ch in parts[1] if ch.isdigit()) or "0")
            if a != b:
                return 3
            return 1 if a == 0 else 2
    return 0


FIELDS = ["totalSnps", "numInDbSnp", "filteredSnps", "totalIndels", "filteredIndels", "numInDbSnpIndels",
          "multi", "multiKnown", "complex", "complexKnown", "singletons", "refDepth", "altDepth", "novelDel",
          "novelIns", "novelTi", "novelTv", "dbDel", "dbIns", "dbTi", "dbTv", "het", "homvar"]


def recount(calls, dbsnp):
    known = {}
    spans = {}
    for line in sh(f"bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n' {dbsnp}").splitlines():
        c, p, r, a = line.split("\t")
        k = kinds_of(r, a.split(","))
        known.setdefault((c, int(p)), set()).add(k)
        if k == 2 and len(r) > 1:
            spans.setdefault(c, []).append((int(p), int(p) + len(r)))
    samples = sh(f"bcftools query -l {calls}").split()
    total = dict.fromkeys(FIELDS, 0)
    per = [dict.fromkeys(FIELDS, 0) for _ in samples]
    fmt = "%CHROM\\t%POS\\t%REF\\t%ALT\\t%FILTER[\\t%GT\\t%AD]\\n"
    for line in sh(f"bcftools query -f '{fmt}' {calls}").splitlines():
        f = line.split("\t")
        c, p, ref, alts, filt = f[0], int(f[1]), f[2], f[3].split(","), f[4]
        gts, ads = f[5::2], f[6::2]
        used = set()
        for gt in gts:
            for x in gt.replace("|", "/").split("/"):
                if x.isdigit() and 1 <= int(x) <= len(alts):
                    used.add(int(x) - 1)
        u = kinds_of(ref, alts, used)
        cls = [gt_class(g) for g in gts]
        if u == 0 or not cls or all(x == 1 for x in cls):
            continue
        a = 1 + len(alts)
        ks = known.get((c, p), set())
        snp_known = 1 in ks
        indel_known = 2 in ks or any(s < p < e for s, e in spans.get(c, []))
        carriers = [i for i, x in enumerate(cls) if x in (2, 3)]

        def add(field, n=1):
            total[field] += n
            for i in carriers:
                per[i][field] += n

        if filt in ("PASS", "."):
            for i, x in enumerate(cls):
                if x == 3:
                    per[i]["het"] += 1
                elif x == 2:
                    per[i]["homvar"] += 1
            hets = [i for i, x in enumerate(cls) if x == 3]
            if len(hets) == 1 and 2 not in cls:
                total["singletons"] += 1
                per[hets[0]]["singletons"] += 1
            if a == 2 and u == 1:
                ti = (ref, alts[0]) in (("A", "G"), ("G", "A"), ("C", "T"), ("T", "C"))
                add("totalSnps")
                if snp_known:
                    add("numInDbSnp")
                    add("dbTi" if ti else "dbTv")
                else:
                    add("novelTi" if ti else "novelTv")
                for i, x in enumerate(cls):
                    d = ads[i].split(",")
                    if x == 3 and len(d) >= 2:
                        r0 = int(d[0]) if d[0].isdigit() else 0
                        r1 = int(d[1]) if d[1].isdigit() else 0
                        for t in (total, per[i]):
                            t["refDepth"] += r0
                            t["altDepth"] += r1
            elif u == 2:
                alt = alts[0]
                if a == 2 and ref and alt and ref[0] == alt[0] and (len(ref) == 1 or len(alt) == 1):
                    ins = len(ref) == 1
                    add("totalIndels")
                    if indel_known:
                        add("numInDbSnpIndels")
                        add("dbIns" if ins else "dbDel")
                    else:
                        add("novelIns" if ins else "novelDel")
                else:
                    add("complex")
                    if indel_known:
                        add("complexKnown")
            elif a > 2 and u == 1:
                add("multi")
                if snp_known:
                    add("multiKnown")
        elif u == 1:
            add("filteredSnps")
        elif u == 2:
            add("filteredIndels")
    return samples, total, per


def ratio(n, d):
    return n / d if d > 0 else 0.0


def expected_row(t):
    return {
        "TOTAL_SNPS": t["totalSnps"], "NUM_IN_DB_SNP": t["numInDbSnp"], "NOVEL_SNPS": t["totalSnps"] - t["numInDbSnp"],
        "FILTERED_SNPS": t["filteredSnps"], "PCT_DBSNP": ratio(t["numInDbSnp"], t["totalSnps"]),
        "DBSNP_TITV": ratio(t["dbTi"], t["dbTv"]), "NOVEL_TITV": ratio(t["novelTi"], t["novelTv"]),
        "TOTAL_INDELS": t["totalIndels"], "NOVEL_INDELS": t["totalIndels"] - t["numInDbSnpIndels"],
        "FILTERED_INDELS": t["filteredIndels"], "PCT_DBSNP_INDELS": ratio(t["numInDbSnpIndels"], t["totalIndels"]),
        "NUM_IN_DB_SNP_INDELS": t["numInDbSnpIndels"], "DBSNP_INS_DEL_RATIO": ratio(t["dbIns"], t["dbDel"]),
        "NOVEL_INS_DEL_RATIO": ratio(t["novelIns"], t["novelDel"]), "TOTAL_MULTIALLELIC_SNPS": t["multi"],
        "NUM_IN_DB_SNP_MULTIALLELIC": t["multiKnown"], "TOTAL_COMPLEX_INDELS": t["complex"],
        "NUM_IN_DB_SNP_COMPLEX_INDELS": t["complexKnown"],
        "SNP_REFERENCE_BIAS": ratio(t["refDepth"], t["refDepth"] + t["altDepth"]), "NUM_SINGLETONS": t["singletons"],
    }


def read_table(path):
    lines = open(path).read().split("\n")
    header = lines[1].split("\t")
    return [dict(zip(header, l.split("\t"))) for l in lines[2:] if l]


def same(got, want):
    if isinstance(want, float):
        return abs(float(got) - want) <= 1e-5 * max(1.0, abs(want))  # six significant digits
    return int(got) == want


def stats(stream):
    sn, tstv, psc, psi = {}, None, {}, {}
    for line in sh(stream + " | bcftools stats -s - -").splitlines():
        f = line.split("\t")
        if f[0] == "SN":
            sn[f[2].rstrip(":")] = int(f[3])
        elif f[0] == "TSTV":
            tstv = (int(f[2]), int(f[3]))
        elif f[0] == "PSC":
            psc[f[2]] = (int(f[4]), int(f[5]))  # nNonRefHom, nHets (SNPs)
        elif f[0] == "PSI":
            psi[f[2]] = (int(f[7]), int(f[8]), int(f[9]), int(f[10]))
    return sn, tstv, psc, psi


def check(calls, dbsnp, prefix):
    samples, total, per = recount(calls, dbsnp)
    summary = read_table(prefix + ".variant_calling_summary_metrics")[0]
    detail = {r["SAMPLE_ALIAS"]: r for r in read_table(prefix + ".variant_calling_detail_metrics")}
    bad = []
    for col, want in expected_row(total).items():
        if not same(summary[col], want):
            bad.append(f"summary {col}: {summary[col]}, recount {want}")
    for i, s in enumerate(samples):
        want = expected_row(per[i])
        want["HET_HOMVAR_RATIO"] = ratio(per[i]["het"], per[i]["homvar"])
        for col, w in want.items():
            if not same(detail[s][col], w):
                bad.append(f"{s} {col}: {detail[s][col]}, recount {w}")
    # bcftools stats of the passing records whose genotypes carry an ALT allele (unused ALT alleles trimmed).
    passing = f"bcftools view -f PASS,. -a -c1 {calls}"
    sn, _, psc, psi = stats(passing)
    got = int(summary["TOTAL_SNPS"]) + int(float(summary["TOTAL_MULTIALLELIC_SNPS"]))
    if got != sn["number of SNPs"]:
        bad.append(f"TOTAL_SNPS + TOTAL_MULTIALLELIC_SNPS {got}, bcftools SNPs {sn['number of SNPs']}")
    if int(float(summary["TOTAL_MULTIALLELIC_SNPS"])) != sn["number of multiallelic SNP sites"]:
        bad.append(f"TOTAL_MULTIALLELIC_SNPS, bcftools {sn['number of multiallelic SNP sites']}")
    got = int(summary["TOTAL_INDELS"]) + int(float(summary["TOTAL_COMPLEX_INDELS"]))
    if got != sn["number of indels"]:
        bad.append(f"TOTAL_INDELS + TOTAL_COMPLEX_INDELS {got}, bcftools indels {sn['number of indels']}")
    for s in samples:
        het = psc[s][1] + psi[s][0] + psi[s][1]
        homvar = psc[s][0] + psi[s][2] + psi[s][3]
        if not same(detail[s]["HET_HOMVAR_RATIO"], ratio(het, homvar)):
            bad.append(f"{s} HET_HOMVAR_RATIO {detail[s]['HET_HOMVAR_RATIO']}, bcftools {het}/{homvar}")
    _, tstv, _, _ = stats(passing + " | bcftools view -m2 -M2 -v snps")
    ti = total["dbTi"] + total["novelTi"]
    tv = total["dbTv"] + total["novelTv"]
    if tstv != (ti, tv):
        bad.append(f"transitions/transversions {ti}/{tv}, bcftools {tstv}")
    filtered = f"bcftools view -e 'FILTER=\"PASS\" || FILTER=\".\"' -a -c1 {calls}"
    sn, _, _, _ = stats(filtered)
    if int(summary["FILTERED_SNPS"]) != sn["number of SNPs"] or int(summary["FILTERED_INDELS"]) != sn["number of indels"]:
        bad.append(f"FILTERED_SNPS/INDELS {summary['FILTERED_SNPS']}/{summary['FILTERED_INDELS']}, "
                   f"bcftools {sn['number of SNPs']}/{sn['number of indels']}")
    for b in bad:
        print(f"{prefix}: {b}")
    print(f"{prefix}: {'differences: ' + str(len(bad)) if bad else 'equal'} (SNPs {summary['TOTAL_SNPS']}, "
          f"indels {summary['TOTAL_INDELS']}, known SNPs {summary['NUM_IN_DB_SNP']})")
    return not bad


def comparison(truth):
    rng = random.Random(13)
    lines = sh(f"bcftools view {truth}").splitlines(True)
    body = [i for i, l in enumerate(lines) if not l.startswith("#")]
    marked = set(rng.sample(body, 100))
    with open("comp.vcf", "w") as out:
        for i, line in enumerate(lines):
            if line.startswith("#CHROM"):
                out.write('##FILTER=<ID=LowQual,Description="Low quality">\n')
            if i in marked:
                f = line.split("\t")
                f[6] = "LowQual"
                line = "\t".join(f)
            out.write(line)
    sh("bgzip -f comp.vcf && tabix -f -p vcf comp.vcf.gz")


def read_report(path):
    """The tables of a report, checked against its layout: {name: (header, rows)}; raises on a layout error."""
    lines = open(path).read().split("\n")
    if lines[-1] != "":
        raise ValueError("no line end at the end")
    head = lines[0].split(":")
    if head[:2] != ["#", "GATKReport.v1.1"]:
        raise ValueError("first line " + lines[0])
    count, i, tables = int(head[2]), 1, {}
    while i < len(lines) - 1:
        fmt = lines[i].split(":")
        if fmt[:2] != ["#", "GATKTable"] or not lines[i].endswith(":;"):
            raise ValueError("format line " + lines[i])
        ncols, nrows = int(fmt[2]), int(fmt[3])
        if len(fmt) - 5 != ncols:  # "#", "GATKTable", cols, rows, one format per column, ";"
            raise ValueError(f"format line has {len(fmt) - 5} formats for {ncols} columns")
        header = lines[i + 2].split("\t")
        if not lines[i + 1].startswith("#:GATKTable:" + header[0] + ":") or len(header) != ncols:
            raise ValueError(f"table {header[0]}: title or header")
        rows = [l.split("\t") for l in lines[i + 3:i + 3 + nrows]]
        if any(len(r) != ncols or r[0] != header[0] for r in rows) or lines[i + 3 + nrows] != "":
            raise ValueError(f"table {header[0]}: rows do not match the format line's count")
        tables[header[0]] = (header, rows)
        i += 4 + nrows
    if len(tables) != count:
        raise ValueError(f"{len(tables)} tables, the first line says {count}")
    return tables


def row(tables, name, comp, novelty="all"):
    header, rows = tables[name]
    for r in rows:
        if r[1] == comp and r[4] == novelty:
            return dict(zip(header, r))
    return None


def evaluate(evalset, comp, report, exact):
    tables = read_report(report)
    bad = []

    def expect(what, got, want):
        if str(got) != str(want):
            bad.append(f"{what}: report {got}, expected {want}")

    passing = "comp.pass.vcf.gz"
    sh(f"bcftools view -f PASS,. {comp} -Oz -o {passing} && tabix -f -p vcf {passing}")
    n_eval = int(sh(f"bcftools view -H {evalset} | wc -l"))
    at_comp = int(sh(f"bcftools isec -c both -n=2 -w1 {evalset} {passing} | grep -vc '^#' || true"))
    same = int(sh(f"bcftools isec -c none -n=2 -w1 {evalset} {passing} | grep -vc '^#' || true"))
    co = row(tables, "CompOverlap", "comp")
    expect("CompOverlap nEvalVariants", co["nEvalVariants"], n_eval)
    expect("CompOverlap nVariantsAtComp", co["nVariantsAtComp"], at_comp)
    expect("CompOverlap novelSites", co["novelSites"], n_eval - at_comp)
    if exact:  # biallelic records: alleles match exactly when bcftools finds the same REF and ALT
        expect("CompOverlap nConcordant", co["nConcordant"], same)
    sn, _, psc, psi = stats(f"bcftools view {evalset}")
    cv = row(tables, "CountVariants", "comp")
    expect("CountVariants nMixed", cv["nMixed"], 0)
    expect("CountVariants nSNPs", cv["nSNPs"], sn["number of SNPs"])
    expect("CountVariants nMNPs", cv["nMNPs"], sn["number of MNPs"])
    expect("CountVariants indels", int(cv["nInsertions"]) + int(cv["nDeletions"]) + int(cv["nComplex"]),
           sn["number of indels"])
    expect("CountVariants nHets", cv["nHets"], sum(psc[s][1] + psi[s][0] + psi[s][1] for s in psc))
    expect("CountVariants nHomVar", cv["nHomVar"], sum(psc[s][0] + psi[s][2] + psi[s][3] for s in psc))
    # Insertions, deletions, singletons and the histogram from the records themselves.
    ins = dels = multi_singletons = 0
    hist = {}
    for line in sh(f"bcftools query -f '%REF\\t%ALT[\\t%GT]\\n' {evalset}").splitlines():
        f = line.split("\t")
        ref, alts = f[0], f[1].split(",")
        copies = sum(1 for g in f[2:] for x in g.replace("|", "/").split("/")[:2] if x not in ("0", "."))
        if len(alts) > 1 and all(len(a) == 1 == len(ref) for a in alts) and copies == 1:
            multi_singletons += 1
        if len(alts) == 1 and len(ref) != len(alts[0]) and ref[0] == alts[0][0] and 1 in (len(ref), len(alts[0])):
            d = len(alts[0]) - len(ref)
            ins += d > 0
            dels += d < 0
            if abs(d) <= 10:
                hist[d] = hist.get(d, 0) + 1
    expect("CountVariants nInsertions", cv["nInsertions"], ins)
    expect("CountVariants nDeletions", cv["nDeletions"], dels)
    sis = 0
    for line in sh(f"bcftools view -M2 -v snps,mnps {evalset} | bcftools stats -").splitlines():
        if line.startswith("SiS\t") and line.split("\t")[2] == "1":
            sis = int(line.split("\t")[3])
    expect("CountVariants nSingletons", cv["nSingletons"], sis + multi_singletons)
    total = sum(hist.values())
    _, hrows = tables["IndelLengthHistogram"]
    got = {int(r[5]): r[6] for r in hrows if r[1] == "comp" and r[4] == "all"}
    for length in list(range(-10, 0)) + list(range(1, 11)):
        expect(f"IndelLengthHistogram {length}", got.get(length), "%.2f" % (hist.get(length, 0) / total))
    _, tstv, _, _ = stats(f"bcftools view -m2 -M2 -v snps {evalset}")
    _, comp_tstv, _, _ = stats(f"bcftools view -m2 -M2 -v snps {comp}")
    tt = row(tables, "TiTvVariantEvaluator", "comp")
    expect("TiTv eval", (int(tt["nTi"]), int(tt["nTv"])), tstv)
    # A comparison record is counted with the evaluation record it is attached to, or alone when none took it; one
    # taken but attached to none (a second record at the same position) is not counted, so the totals equal
    # bcftools' only when the comparison set has one record per position.
    positions = sh(f"bcftools query -f '%CHROM:%POS\\n' {comp}").split()
    if len(positions) == len(set(positions)):
        expect("TiTv comp", (int(tt["nTiInComp"]), int(tt["nTvInComp"])), comp_tstv)
    for b in bad:
        print(f"{report}: {b}")
    print(f"{report}: {'differences: ' + str(len(bad)) if bad else 'equal'} (eval {n_eval}, at comp {at_comp}, "
          f"concordant {co['nConcordant']})")
    return not bad


def layout(reports):
    ok = True
    for r in reports:
        try:
            tables = read_report(r)
            print(f"{r}: layout as announced ({len(tables)} tables, "
                  f"{sum(len(rows) for _, rows in tables.values())} rows)")
        except (ValueError, IndexError) as e:
            print(f"{r}: layout error: {e}")
            ok = False
    return ok


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "prepare":
        prepare(*sys.argv[2:5])
    elif what == "comparison":
        comparison(sys.argv[2])
    elif what == "layout":
        sys.exit(0 if layout(sys.argv[2:]) else 1)
    elif what == "evaluate":
        sys.exit(0 if evaluate(sys.argv[2], sys.argv[3], sys.argv[4], len(sys.argv) > 5) else 1)
    else:
        sys.exit(0 if check(*sys.argv[2:5]) else 1)
