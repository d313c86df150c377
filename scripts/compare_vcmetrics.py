"""The data and the checks of scripts/compare-vcmetrics.

  compare_vcmetrics.py prepare GENOTYPER_VCF TRUTH_VCF REF_FA   writes calls.vcf.gz and dbsnp.vcf.gz (+ .tbi)
  compare_vcmetrics.py check CALLS DBSNP PREFIX                 checks PREFIX.variant_calling_*_metrics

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


if __name__ == "__main__":
    if sys.argv[1] == "prepare":
        prepare(*sys.argv[2:5])
    else:
        sys.exit(0 if check(*sys.argv[2:5]) else 1)
