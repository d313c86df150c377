#!/usr/bin/python3
"""Checks an EditCounterByAllele VCF against make-edit-data's expected.tsv: every expected allele has a record
whose AD for each sample equals the expected fragment count, and every ALT's ReadHash lists as many distinct
hashes as its AD. Prints the first problems and exits 1 on any."""
import gzip
import sys


def main():
    vcf, expected = sys.argv[1], sys.argv[2]
    opener = gzip.open if vcf.endswith('.gz') else open
    recs = {}
    samples = []
    bad = []
    with opener(vcf, 'rt') as f:
        for line in f:
            if line.startswith('##'):
                continue
            cols = line.rstrip('\n').split('\t')
            if line.startswith('#'):
                samples = cols[9:]
                continue
            keys = cols[8].split(':')
            per = {}
            for s, v in zip(samples, cols[9:]):
                d = dict(zip(keys, v.split(':')))
                ad = [int(x) for x in d['AD'].split(',')]
                hashes = d['ReadHash'].split(',')
                alts = cols[4].split(',')
                if len(ad) != len(alts) + 1 or len(hashes) != len(alts):
                    bad.append('bad FORMAT arity at %s:%s' % (cols[0], cols[1]))
                for k, h in enumerate(hashes):
                    n = len(set(x for x in h.split('|') if x and x != '.'))
                    if n != ad[k + 1]:
                        bad.append('ReadHash count %d != AD %d at %s:%s %s' % (n, ad[k + 1], cols[0], cols[1], s))
                per[s] = ad
            key = (cols[0], int(cols[1]))
            if key in recs:
                bad.append('duplicate record %s:%d' % key)
            recs[key] = (cols[3], cols[4].split(','), per)
    checked = 0
    with open(expected) as f:
        for line in f:
            c = line.rstrip('\n').split('\t')
            if c[0] != 'allele':
                continue
            contig, pos, ref, alt, sample, count = c[1], int(c[2]), c[3], c[4], c[5], int(c[6])
            r = recs.get((contig, pos))
            if not r:
                if count:
                    bad.append('no record for %s:%d %s>%s' % (contig, pos, ref, alt))
                continue
            rref, ralts, per = r
            # ALTs are written against the record's REF: extend the expected allele to it.
            if rref != ref:
                if not rref.startswith(ref) or alt == '<NON_REF>':
                    bad.append('REF %s differs from %s at %s:%d' % (rref, ref, contig, pos))
                    continue
                alt = alt + rref[len(ref):]
            if alt not in ralts:
                if count:
                    bad.append('ALT %s missing at %s:%d' % (alt, contig, pos))
                continue
            got = per[sample][ralts.index(alt) + 1]
            checked += 1
            if got != count:
                bad.append('AD %s %s:%d %s>%s: %d, expected %d' % (sample, contig, pos, ref, alt, got, count))
    for b in bad[:20]:
        print(b)
    print('%d allele counts checked, %d problems' % (checked, len(bad)))
    return 1 if bad or not checked else 0


if __name__ == '__main__':
    sys.exit(main())
