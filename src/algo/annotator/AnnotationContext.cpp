/*
 * Turns a filled context into the record's fixed columns, its per-sample fields and the ID of a
 * matching known record. writeGenotypes works in two loops. The first picks each sample's genotype
 * from its likelihoods and fills genotypes and the GQ statistics; the second reads genotypes back
 * to write AD and DP, passing over samples left empty. Dropped ALTs keep their index in the
 * context's lists but are left out of what is written, so allele numbers in the record can differ
 * from those in the context. The depth counts use clipToFragment and then readOffsetAt to find a
 * read's base at the site.
 */
#include "algo/annotator/AnnotationContext.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/variant/VariantContext.h"

int readSampleNumber(const Read* read) { return read->rg ? read->rg->sampleIndex : -1; }

// Both bounds only move inwards, so a caller that wants the whole read passes 0 and UINT32_MAX.
// The window may come out empty; readOffsetAt then answers false.
void clipToFragment(const Read* read, Locus& start, Locus& end) {
    if (start < read->pos) start = read->pos;
    if (end > read->end) end = read->end;
    int t = read->isize;
    // Insert sizes of 0 or above 100 skip the fragment step; by now the window is already limited
    // to the alignment.
    if (t == 0 || t > 100) return;
    if (!(read->flag & 0x1) || (read->flag & 0x4) || (read->flag & 0x8)) return;
    bool reverse = read->flag & 0x10, mateReverse = read->flag & 0x20;
    if (reverse == mateReverse) return;
    if (!reverse) {
        // Example: a forward read from 1000 to 1100 with its mate at 980 and insert size 60
        // passes, as 980 + 60 >= 1000, and its end drops to 1060. The sum is signed 64-bit so that
        // a negative insert size cannot wrap.
        if ((int64_t)read->mpos + t >= (int64_t)read->pos) {
            Locus e = read->pos + (Locus)std::abs(t);
            if (end > e) end = e;
        }
    } else if ((int64_t)read->mpos + 1 < (int64_t)read->end) {
        if (start < read->mpos) start = read->mpos;
    }
}

bool readOffsetAt(const Read* read, Locus pos, Locus wstart, Locus wend, int& offset) {
    if (pos < wstart || pos >= wend) return false;
    ReadBlock blk;
    read->initBlocks(blk, pos, pos + 1, BLOCK_MATCH);
    while (read->nextBlock(blk)) {
        if (blk.rstart <= pos && pos < blk.rend) {
            // Example: a block with rstart 100 and qstart 5 puts position 103 at read offset 8. On
            // a false return offset is left unset.
            offset = blk.qstart + (int)(pos - blk.rstart);
            return true;
        }
    }
    return false;
}

void AnnotationContext::writeSite(VariantContext& record) const {
    record.contig = contig;
    record.pos = (int32_t)pos;
    record.end = (int32_t)(pos + ref->length);
    record.ref = *ref;
    // This must leave out the same alleles as gtText and the PL and AD loops, or the numbers in GT
    // would point at the wrong ALT.
    for (const Allele& a : *alts)
        if (a.length > 0) record.alts.push_back(a);
    record.qual = qual;
    if (alleleTypes & 8) record.setInfo("SVTYPE", "%s", "BND");
}

namespace {

// Converts log10 to phred: -3.0 gives 30, -0.04 gives 0. Values outside int are clamped first
// because casting them would be undefined; -INFINITY therefore becomes INT_MAX, which the genotype
// loop never takes as a best call.
int phredOf(double l) {
    double v = std::round(-10.0 * l);
    if (!(v < (double)INT_MAX)) return INT_MAX;  // also NaN... treated as unusable
    if (v <= (double)INT_MIN) return INT_MIN;
    return (int)v;
}

bool isACGT(char b) { return b == 'A' || b == 'C' || b == 'G' || b == 'T'; }

}  // namespace

void AnnotationContext::writeGenotypes(VariantContext& record) {
    static const std::string kGT("GT"), kPL("PL"), kGQ("GQ"), kAD("AD"), kDP("DP");
    const size_t ns = samples->size();
    const int na = numAlleles();
    // The lists keep their room from site to site.
    genotypes.resize(ns);
    // An empty list means no-call to the second loop, so calls left from the previous site must be
    // cleared.
    for (std::vector<int>& g : genotypes) g.clear();
    int64_t gqCount = 0;
    double gqSum = 0, gqSumSq = 0;
    std::vector<int>& bestCounts = intWork[0];
    std::vector<int>& pls = intWork[1];

    // k numbers only the kept alleles. With the first of two ALTs dropped, counts {1, 0, 1} give
    // "0/1", not "0/2".
    auto gtText = [&](const std::vector<int>& c) {
        std::string gt;
        int k = 0;
        for (int j = 0; j < na; ++j) {
            if (dropped(j)) continue;
            for (int x = 0; x < c[j]; ++x) {
                if (!gt.empty()) gt += '/';
                gt += std::to_string(k);
            }
            ++k;
        }
        return gt;
    };
    // Ploidy 2 gives "./."; a ploidy of 0 still gives one ".".
    auto noCall = [&](VariantContext::KeyValues& keys, int ploidy) {
        std::string gt;
        for (int i = 0; i < std::max(ploidy, 1); ++i) gt += i ? "/." : ".";
        keys[kGT].push_back(std::move(gt));
    };

    for (size_t s = 0; s < ns; ++s) {
        const std::string& name = (*samples)[s];
        const GenotypeLikelihoods& gl = (*likelihoods)[s];
        // Every sample gets its GT here: its keys are found once.
        VariantContext::KeyValues& keys = record.sampleValues(name);
        if (gl.log10Likelihoods.empty()) {
            noCall(keys, gl.ploidy);
            continue;
        }
        GenotypeIndex& gi = genotypeWork;
        gi.counts.assign((size_t)na, 0);
        gi.first(gl.ploidy);
        // Held by reference: gi.next() moves to the next genotype and the loop reads its allele
        // copies here.
        const std::vector<int32_t>& counts = gi.counts;
        int best = INT_MAX, second = INT_MAX;
        bool haveBest = false;
        int64_t n = 0, sum = 0;
        bool skipped = false;
        pls.clear();
        size_t g = 0;
        do {
            bool skip = false;
            for (int j = 1; j < na; ++j)
                if (counts[j] > 0 && dropped(j)) skip = true;
            if (skip) {
                skipped = true;
            } else {
                // Genotypes beyond the end of the likelihood list count as impossible.
                double l = g < gl.log10Likelihoods.size() ? gl.log10Likelihoods[g] : -INFINITY;
                int pl = phredOf(l);
                pls.push_back(pl);
                ++n;
                sum += pl;
                if (pl != INT_MAX) {
                    // An equal PL does not replace the best, so the earliest genotype wins a tie,
                    // but it does become second: PLs 0, 0, 30 give a GQ of 0.
                    if (!haveBest || pl < best) {
                        second = best;
                        best = pl;
                        bestCounts.assign(counts.begin(), counts.end());
                        haveBest = true;
                    } else if (pl < second) {
                        second = pl;
                    }
                }
            }
            // g counts skipped genotypes too, because the likelihood list still has entries for
            // those with dropped alleles.
            ++g;
        } while (gi.next());
        if (!haveBest) {
            best = INT_MAX;
            bestCounts.assign(na, 0);
            bestCounts[0] = gl.ploidy;
        }
        // Once genotypes are skipped, the best one left need not have PL 0, so the sum is taken
        // relative to it. Left with 30 and 50, it is 80 - 2 * 30 = 20 and the sample is called;
        // with 30 and 30 it is 0, which means nothing tells the genotypes apart.
        if (skipped) sum -= n * (int64_t)best;
        bool info = sum != 0;
        if (!info) {
            // Without ALT types an uninformative sample is still written as all REF, and filling
            // genotypes[s] lets the second loop give it a DP.
            if (alleleTypes == 0) {
                std::vector<int>& first = genotypes[s];
                first.assign((size_t)na, 0);
                first[0] = gl.ploidy;
                keys[kGT].push_back(gtText(first));
            } else {
                noCall(keys, gl.ploidy);
            }
            continue;
        }
        // n counts only the kept genotypes. The PLs are written relative to the best, so 30 and 50
        // become 0 and 20.
        if (alleleTypes != 0 && (n < 101 || (gl.ploidy == 2 && (pileup || reads))) && !pls.empty()) {
            VariantContext::Values& values = keys[kPL];
            for (int pl : pls) VariantContext::appendNumber(values, (long long)(int)((int64_t)pl - best));
        }
        genotypes[s] = bestCounts;
        keys[kGT].push_back(gtText(bestCounts));
        if (alleleTypes != 0) {
            // The cap of 99 applies only to the written value; the mean and deviation use the
            // uncapped difference.
            int64_t gq = (int64_t)second - best;
            VariantContext::appendNumber(keys[kGQ], (long long)(int)std::min<int64_t>(gq, 99));
            ++gqCount;
            gqSum += (double)gq;
            gqSumSq += (double)gq * (double)gq;
        }
    }
    // NAN stands for too few calls: none for the mean, fewer than two for the sample deviation.
    // GQs 10 and 30 give mean 20 and sqrt((1000 - 40 * 20) / 1) = 14.1.
    gqMean = gqCount ? gqSum / (double)gqCount : NAN;
    gqStdDev = gqCount > 1 ? std::sqrt((gqSumSq - gqSum * gqMean) / (double)(gqCount - 1)) : NAN;

    // Second loop: allele depths and depth of the called samples.
    std::vector<int>& ad = intWork[2];
    ad.assign((size_t)na, 0);
    int table[256];
    // Without realigned reads, alleles are told apart by their first base; -1 marks a base that
    // belongs to no kept allele.
    if (pileup && !reads) {
        for (int& t : table) t = -1;
        for (int i = 0; i < na; ++i)
            if (!dropped(i) && allele(i).length > 0) table[(unsigned char)allele(i).bases[0]] = i;
    }
    // A read supports an allele only when it beats the runner-up by more than 0.2 in log10: -1.0
    // against -3.0 counts, -1.0 against -1.1 does not. best is meaningful only when this returns
    // true.
    auto informative = [&](const double* row, int& best) {
        if (std::isnan(row[0])) return false;
        double margin;
        best = bestAllele(row, na, [&](int i) { return !dropped(i); }, margin);
        return best >= 0 && margin > 0.2;
    };
    for (size_t s = 0; s < ns; ++s) {
        if (genotypes[s].empty()) continue;
        const std::string& name = (*samples)[s];
        int ploidy = (*likelihoods)[s].ploidy;
        int sampleId = (*sampleIds)[s];
        std::fill(ad.begin(), ad.end(), 0);
        int dp = 0;
        if (reads) {
            for (size_t k = 0; k < reads->size(); ++k) {
                const Read* r = (*reads)[k].read;
                if (readSampleNumber(r) != sampleId) continue;
                int b;
                bool inf = readLikelihoods && informative(readRow(k), b);
                if (inf) ++ad[b];
                // DP depends on the input: informative reads only when there is no pileup, every
                // read of the sample for diploids, and otherwise reads showing A, C, G or T at the
                // site within their fragment.
                if (!pileup) {
                    if (inf) ++dp;
                } else if (ploidy == 2) {
                    ++dp;
                } else {
                    Locus ws = 0, we = UINT32_MAX;
                    clipToFragment(r, ws, we);
                    int off;
                    if (readOffsetAt(r, pos, ws, we, off) && isACGT(r->getBases()[off])) ++dp;
                }
            }
        } else if (pileup) {
            for (const Read* r : *pileup) {
                // Stopping here relies on the pileup being ordered by start position.
                if (r->pos > pos) break;
                if (r->end <= pos || readSampleNumber(r) != sampleId) continue;
                Locus ws = 0, we = UINT32_MAX;
                clipToFragment(r, ws, we);
                int off;
                if (!readOffsetAt(r, pos, ws, we, off)) continue;
                char b = r->getBases()[off];
                int a = table[(unsigned char)b];
                if (a >= 0) ++ad[a];
                if (isACGT(b)) ++dp;
            }
        } else {
            // (PGT is looked up only for the genotypes it may change.)
            if (ploidy == 2 && genotypes[s][0] == 0 && !record.getFormat(name, "PGT").empty()) {
                // With neither reads nor pileup there are no depths to count. Only a phased
                // genotype text that no longer fits a homozygous ALT call is replaced, and AD and
                // DP are left alone.
                bool hom = false;
                for (int j = 1; j < na; ++j)
                    if (!dropped(j) && genotypes[s][j] == 2) hom = true;
                if (hom) {
                    record.format[name].erase("PGT");
                    record.setFormat(name, "PGT", "%s", "1|1");
                }
            }
            continue;
        }
        VariantContext::KeyValues& keys = record.sampleValues(name);
        if (alleleTypes != 0) {
            VariantContext::Values& values = keys[kAD];
            for (int j = 0; j < na; ++j)
                if (!dropped(j)) VariantContext::appendNumber(values, (long long)ad[j]);
        }
        VariantContext::appendNumber(keys[kDP], (long long)dp);
    }
}

namespace {

// Known ALT a against site ALT b with their REFs: the same event with different amounts of context.
bool sameEvent(const char* kRef, size_t kRefLen, const char* a, size_t la, const char* sRef, size_t sRefLen,
               const char* b, size_t lb) {
    // Example: known AT>A and site ATT>AT are the same deletion. The length differences agree (1 -
    // 2 = 2 - 3), the shared "A" matches, and the extra "T" of the site ALT equals the REF tail
    // after the known REF. The length check also keeps the tail comparisons inside the REF.
    if ((int64_t)la - (int64_t)lb != (int64_t)kRefLen - (int64_t)sRefLen) return false;
    size_t m = std::min(la, lb);
    if (memcmp(a, b, m) != 0) return false;
    if (lb > la) return memcmp(b + la, sRef + kRefLen, lb - la) == 0;
    if (la > lb) return memcmp(a + lb, kRef + sRefLen, la - lb) == 0;
    return true;
}

}  // namespace

void AnnotationContext::writeIdTexts(VariantContext& record, const std::vector<const char*>& ids,
                                     const std::vector<Locus>& positions, const std::vector<const char*>& refTexts,
                                     const std::vector<const char*>& altTexts) const {
    int bestMatches = 0, bestExtra = 0;
    const char* bestId = nullptr;
    for (size_t r = 0; r < ids.size(); ++r) {
        // Needs positions in ascending order; only records starting exactly at the site can match.
        if (positions[r] > pos) break;
        if (positions[r] != pos) continue;
        const char* kRef = refTexts[r];
        size_t kRefLen = strlen(kRef);
        int matches = 0, known = 0;
        const char* p = altTexts[r];
        while (true) {
            const char* comma = strchr(p, ',');
            size_t len = comma ? (size_t)(comma - p) : strlen(p);
            const char* a = p;
            // A symbolic ALT such as <DEL> is compared by its one-character code, as the site's
            // alleles are.
            if (len > 2 && a[0] == '<' && a[len - 1] == '>') {
                const char* code = lookupSymbolicAllele(a, (int)len);
                a = code;
                len = 1;
            }
            ++known;
            for (const Allele& b : *alts) {
                if (b.length == 0) continue;
                if (b.length <= (int)0) continue;
                if (sameEvent(kRef, kRefLen, a, len, ref->bases, (size_t)ref->length, b.bases, (size_t)b.length))
                    ++matches;
            }
            if (!comma) break;
            p = comma + 1;
        }
        if (matches == 0) continue;
        int extra = known - matches;
        // More matching ALTs win, then fewer unmatched ones, then the earlier record. For a site
        // with ALT T, a known "T" beats a known "T,G" even when listed after it.
        if (matches > bestMatches || (matches == bestMatches && extra < bestExtra)) {
            bestMatches = matches;
            bestExtra = extra;
            bestId = ids[r];
        }
    }
    if (bestId) {
        record.id = bestId;
        record.setInfoFlag("DB", true);
    }
}
