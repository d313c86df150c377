// TNsnv::Engine: the evaluation of the candidate positions of a step (mate overlaps, tumor, contamination and
// normal LODs, strand and read-position tests, the rejection reasons, the best allele) and the call-stats line
// and VCF record of a call.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <map>

#include "algo/onco/TNsnv.h"
#include "readdata/reads/Read.h"

using namespace onco;
using tnsnv::AlleleCallStats;
using tnsnv::LocusCallStats;
using tnsnv::ReadObservation;

namespace {

// The masks nest: 0x88, 0x98, 0xb8 and 0xf8 add one bit at a time, so an observation in a later
// set is also in the earlier ones. The two strand masks carry 0x02 or 0x04 in place of bit 0x08,
// so an observation without 0x08 can still enter the strand tallies, and the forward and reverse
// totals need not add up to the kClean count.
constexpr uint32_t kKept = 0x88, kQuality = 0x98, kFinal = 0xb8, kClean = 0xf8, kCleanFwd = 0xf2, kCleanRev = 0xf4;

// Requires the whole mask, not just one of its bits. A mask of 0 matches any observation, which
// dumpLocus uses to print the unfiltered pileup.
inline bool in(const ReadObservation& o, uint32_t mask) { return (o.flags & mask) == mask; }

// Maps an unordered pair of base codes to its slot in the ten-value likelihood arrays, so (r, a)
// and (a, r) give the same slot. A pair with no match falls back to slot 0, so callers should pass
// codes 0 to 3.
int genotypeOf(int x, int y) {
    for (int g = 0; g < 10; ++g) {
        const int g1 = kBaseIndex[(uint8_t)kGenotypeAlleles[g][0]], g2 = kBaseIndex[(uint8_t)kGenotypeAlleles[g][1]];
        if ((g1 == x && g2 == y) || (g1 == y && g2 == x)) return g;
    }
    return 0;
}

// Picks the three genotypes that matter for one reference/alternate pair; the other seven values
// in gl are ignored.
void extract(const double gl[10], int r, int a, double& homRef, double& het, double& homAlt) {
    homRef = gl[genotypeOf(r, r)];
    het = gl[genotypeOf(r, a)];
    homAlt = gl[genotypeOf(a, a)];
}

// Computes log10(10^x + 10^y) with the larger exponent factored out, so very negative log
// likelihoods do not underflow to zero. Example: x = y = -3 gives -3 + log10(2) = -2.699.
double log10SumPair(double x, double y) {
    const double hi = std::max(x, y), lo = std::min(x, y);
    return hi + log10(1 + pow(10.0, lo - hi));
}

// The likelihood trace of debug level bit 2: one line per added observation, then the ten genotype values.
void traceUpdate(const ReadObservation& x, uint8_t base, int64_t count, const double gl[10]) {
    // Prints the base that was handed to the model, which in the contamination step may be the
    // reference base put in place of x.base.
    fprintf(stderr, "likelihood after update with base %c qual %d mapqual %d cnt %ld\n", kBaseLetters[base & 3], x.qual,
            x.read->mapq, (long)count);
    for (int g = 0; g < 10; ++g) fprintf(stderr, "%.6f ", gl[g]);
    fputc('\n', stderr);
}

}  // namespace

// Orders by quality descending, then base code, then mapping quality descending; full ties keep
// their incoming order. The contamination step of evaluateAllele depends on this, because it keeps
// the first alternate bases it meets, which are then the ones of highest quality.
void tnsnv::sortObservations(std::vector<ReadObservation>& list) {
    std::stable_sort(list.begin(), list.end(), [](const ReadObservation& x, const ReadObservation& y) {
        if (x.qual != y.qual) return x.qual > y.qual;
        if (x.base != y.base) return x.base < y.base;
        return x.read->mapq > y.read->mapq;
    });
}

// Leaves at most one kept observation per read name and input, so a fragment whose mates both
// cover the locus is not counted twice. It works by setting and clearing OBS_KEPT in place; no
// element is removed or moved, which keeps the indexes stored in the map valid during the loop.
// The map keys are views into the read names, so the reads must outlive the call.
void TNsnv::Engine::resolveMateOverlaps(std::vector<ReadObservation>& list, uint8_t r, bool keepNonReference) {
    // Mates share a name within one input; reads of two inputs never pair.
    std::map<std::pair<int, std::string_view>, size_t> kept;
    for (size_t i = 0; i < list.size(); ++i) {
        ReadObservation& o = list[i];
        o.flags |= tnsnv::OBS_KEPT;
        // An observation without a base gets -1, so it disagrees with a mate that shows a base and
        // agrees with a mate that also lacks one.
        const int bi = (o.flags & tnsnv::OBS_BASE) ? o.base : -1;
        const std::pair<int, std::string_view> key(o.read->input, o.read->name ? o.read->name : "");
        auto it = kept.find(key);
        if (it == kept.end()) {
            kept.emplace(key, i);
            continue;
        }
        ReadObservation& j = list[it->second];
        const int bj = (j.flags & tnsnv::OBS_BASE) ? j.base : -1;
        if (bj != bi) {
            // When mates disagree and non-reference evidence has no priority, both are dropped.
            // The name is erased too, so a further observation with that name would start afresh
            // as kept.
            if (!keepNonReference) {
                o.flags &= ~tnsnv::OBS_KEPT;
                j.flags &= ~tnsnv::OBS_KEPT;
                kept.erase(it);
            } else if (bi == r) {
                o.flags &= ~tnsnv::OBS_KEPT;
            } else {
                // The newer observation is not the reference base, so it replaces the stored one
                // even if that one is non-reference as well. A missing base (-1) also counts as
                // non-reference here.
                j.flags &= ~tnsnv::OBS_KEPT;
                it->second = i;
            }
        } else if (j.qual < o.qual) {
            // The mates agree, so the higher quality wins; on equal quality the earlier
            // observation stays.
            j.flags &= ~tnsnv::OBS_KEPT;
            it->second = i;
        } else {
            o.flags &= ~tnsnv::OBS_KEPT;
        }
    }
}

double TNsnv::Engine::computeTumorLod(const std::vector<ReadObservation>& list, uint32_t mask, uint8_t r, uint8_t a,
                                      double f) {
    double lod = 0;
    for (const ReadObservation& o : list) {
        if (!in(o, mask)) continue;
        const double e = errorProbByQual[o.qual];
        double term;
        if (o.base == r)
            term = log10((1 - f) * (1 - e) + f * e / 3);
        else if (o.base == a)
            term = log10((1 - f) * e / 3 + f * (1 - e));
        else
            term = otherBaseLogLikByQual[o.qual];
        lod += term - nullLogLikTable[r][a][o.base][o.qual];
    }
    return lod;
}

// Runs one alternate allele through successively stricter gates and fills its statistics. A failed
// gate sets a non-zero status and returns, which keeps the allele out of the choice of the best
// one; out_all_locus disables these gates. T must already be mate-resolved and sorted, the normal
// and high-quality tallies in s must be filled, and the counters in A must start at zero because
// some are incremented here.
void TNsnv::Engine::evaluateAllele(LocusCallStats& s, int a, uint8_t r, uint32_t p, std::vector<ReadObservation>& T,
                                   int64_t finalCount) {
    const TNsnv& o = *owner;
    AlleleCallStats& A = s.alleles[a];
    const bool all = o.out_all_locus;
    const bool trace = (s.pileup.debugLevel & 2) != 0;
    // 1-3: the fraction and initial LOD over the final set.
    int64_t alt = 0, ref = 0;
    for (const ReadObservation& x : T)
        if (in(x, kFinal)) {
            alt += x.base == a;
            ref += x.base == r;
        }
    if (alt + ref == 0 && !all) {
        A.status = 2;
        return;
    }
    // Bases other than r and a do not enter the fraction: 3 alternate, 27 reference and 2 other
    // bases give 0.1. The zero guard is needed because out_all_locus lets a locus with neither
    // base through.
    const double f = alt + ref ? (double)alt / (double)(alt + ref) : 0.0;
    A.tumorFraction = f;
    if (f < (double)o.min_tumor_allele_frac && !all) {
        A.status |= 2;
        return;
    }
    // This is the initial LOD. It is replaced further down by the diploid LOD on the clean
    // evidence, so an allele that stops before that point keeps this value.
    A.tumorLod = computeTumorLod(T, kFinal, r, (uint8_t)a, f);
    if (A.tumorLod < (double)o.min_init_tumor_lod && !all) {
        A.status |= 4;
        return;
    }
    if (s.tumorHighQualCount[a] == 0 && !all) {
        A.status = 0x10;
        return;
    }
    // 4: contamination.
    {
        const double fstar = o.effectiveContamination;
        VarAlleleDiploidModel* own = nullptr;
        DiploidLikelihoodModel* model = &owner->contaminationCache;
        // The shared cached model is used unless the observed fraction lies below the
        // contamination level; then a temporary model is built for that smaller fraction and
        // deleted after the loop.
        if (A.tumorFraction < fstar) model = own = new VarAlleleDiploidModel(A.tumorFraction);
        // The number of alternate bases that contamination alone could explain. With finalCount =
        // 60 and fstar = 0.02 it is floor(1.2) = 1: the first alternate base stays as it is, and
        // later ones are scored as reference.
        const int64_t keep = (int64_t)floor((double)finalCount * fstar);
        if (trace)
            fprintf(stderr, "c calc contaminant likelihood at locus %d alt %c readsToKeep %d\n", (int)p, kBaseLetters[a],
                    (int)keep);
        double gl[10] = {};
        int64_t seen = 0, added = 0;
        for (const ReadObservation& x : T) {
            if (!in(x, kFinal)) continue;
            uint8_t b = x.base;
            if (b == a) {
                if (seen >= keep) b = r;
                ++seen;
            }
            model->updateLikelihoods(r, b, x.qual, gl);
            if (trace) traceUpdate(x, b, ++added, gl);
        }
        delete own;
        double homRef, het, homAlt;
        extract(gl, r, a, homRef, het, homAlt);
        // A positive value means that contamination explains the kept alternate bases better than
        // pure reference does. The 0x4 test adds it to the tumor LOD threshold.
        A.contaminantLod = het - homRef;
    }
    // 5: the normal.
    A.normalAltCount = s.normalBaseCount[a];
    A.normalRefCount = s.normalBaseCount[r];
    A.normalAltQualSum = s.normalQualSum[a];
    A.normalRefQualSum = s.normalQualSum[r];
    {
        const double obs = A.normalAltCount ? (double)A.normalAltCount / (double)(A.normalAltCount + A.normalRefCount) : 0.0;
        // The reported normal fraction has a floor: a normal without alternate reads shows
        // min_normal_allele_frac, not 0. The value is also used in the 0x20 test and in the VCF
        // record.
        A.normalFraction = std::max((double)o.min_normal_allele_frac, obs);
        double gl[10] = {};
        if (trace) fprintf(stderr, "c calc normal likelihood at locus %d alt %c\n", (int)p, kBaseLetters[a]);
        int64_t added = 0;
        for (const ReadObservation& x : normalObservations[stage2Count[p - stepStart]])
            if (in(x, kQuality)) {
                owner->diploidCache.updateLikelihoods(r, x.base, x.qual, gl);
                if (trace) traceUpdate(x, x.base, ++added, gl);
            }
        int best = 0;
        // Near-ties within 1e-8 go to the later genotype, while the threshold moves only when a
        // value reaches the current maximum, so a run of tiny decreases cannot drift away from it.
        // With no normal reads the ten values are 0 and slot 9 is chosen.
        double m = gl[0], t = m - 1e-8;
        for (int g = 1; g < 10; ++g)
            if (gl[g] >= t) {
                best = g;
                if (gl[g] >= m) {
                    m = gl[g];
                    t = m - 1e-8;
                }
            }
        A.normalBestGenotype = best;
        double homRef, het, homAlt;
        extract(gl, r, a, homRef, het, homAlt);
        // Positive values favour homozygous reference over the combined variant genotypes. The
        // tumor LOD below has the opposite sign. An empty normal gives 0 - log10(2) = -0.301.
        A.normalLod = homRef - log10SumPair(het, homAlt);
        if (trace) {
            fprintf(stderr, "c normal likelihood at locus %d alt %c\n", (int)p, kBaseLetters[a]);
            fprintf(stderr, "refHetHom[]=%.6f,%.6f,%.6f refVsAlt=%.6f\n", homRef, het, homAlt, A.normalLod);
        }
    }
    // 6-7: the clean tumor evidence.
    double gl[10] = {};
    int64_t count[4] = {}, qsum[4] = {}, fwdCount[4] = {}, revCount[4] = {};
    int64_t fwdTotal = 0, revTotal = 0;
    if (trace) fprintf(stderr, "c calc t2 likelihood at locus %d alt %c\n", (int)p, kBaseLetters[a]);
    for (const ReadObservation& x : T) {
        if (in(x, kClean)) {
            owner->diploidCache.updateLikelihoods(r, x.base, x.qual, gl);
            ++A.tumorCleanDepth;
            if (trace) traceUpdate(x, x.base, A.tumorCleanDepth, gl);
            ++count[x.base];
            qsum[x.base] += x.qual;
        }
        if (in(x, kCleanFwd)) {
            ++fwdTotal;
            ++fwdCount[x.base];
        }
        if (in(x, kCleanRev)) {
            ++revTotal;
            ++revCount[x.base];
        }
    }
    {
        double homRef, het, homAlt;
        extract(gl, r, a, homRef, het, homAlt);
        A.tumorLod = log10SumPair(het, homAlt) - homRef;
        if (trace) fprintf(stderr, "c tumorLOD at locus %d alt %c is %.6f\n", (int)p, kBaseLetters[a], A.tumorLod);
    }
    if (A.tumorCleanDepth == 0 && !all) {
        A.status |= 8;
        return;
    }
    A.tumorAltCount = count[a];
    A.tumorRefCount = count[r];
    A.tumorAltQualSum = qsum[a];
    A.tumorRefQualSum = qsum[r];
    // Replaces the fraction over the final set by the one over the clean set. The contamination
    // step has to come earlier because it compares the old value with fstar. Testing the alternate
    // count first also avoids 0/0.
    A.tumorFraction = count[a] ? (double)count[a] / (double)(count[a] + count[r]) : 0.0;
    A.forwardFraction = fwdCount[a] ? (double)fwdCount[a] / (double)(fwdCount[a] + fwdCount[r]) : 0.0;
    A.reverseFraction = revCount[a] ? (double)revCount[a] / (double)(revCount[a] + revCount[r]) : 0.0;
    A.forwardRefCount = fwdCount[r];
    A.reverseRefCount = revCount[r];
    A.forwardAltCount = fwdCount[a];
    A.reverseAltCount = revCount[a];
    // 8-10: LODs, strand powers, read positions.
    A.tumorLodFstar = computeTumorLod(T, kClean, r, (uint8_t)a, A.tumorFraction);
    // Each strand is scored at its own alternate fraction, not at the pooled one.
    A.forwardLod = computeTumorLod(T, kCleanFwd, r, (uint8_t)a, A.forwardFraction);
    A.reverseLod = computeTumorLod(T, kCleanRev, r, (uint8_t)a, A.reverseFraction);
    // The positive-artifact power is computed from the reverse depth and the negative one from the
    // forward depth. The 0x80 test pairs them the same way: positive with reverseLod, negative
    // with forwardLod, so power and LOD refer to the same strand.
    A.powerPositiveArtifact = o.strandBiasPower.power((int)revTotal, A.tumorFraction);
    A.powerNegativeArtifact = o.strandBiasPower.power((int)fwdTotal, A.tumorFraction);
    std::vector<uint64_t> fwdOffsets, revOffsets;
    for (const ReadObservation& x : T) {
        if (!in(x, kClean)) continue;
        if (x.base == r) A.tumorRefMaxMapq = std::max(A.tumorRefMaxMapq, x.read->mapq);
        if (x.base == a) {
            A.tumorAltMaxMapq = std::max(A.tumorAltMaxMapq, x.read->mapq);
            // Distances of the locus from the two ends of the alignment. A read with pos 100 and
            // end 201 seen at p = 110 gives 10 and 90.
            fwdOffsets.push_back((uint64_t)p - (uint64_t)x.read->pos);
            revOffsets.push_back((uint64_t)x.read->end - 1 - (uint64_t)p);
        }
    }
    computeMedianMAD(fwdOffsets, A.forwardOffsetMedian, A.forwardOffsetMad);
    computeMedianMAD(revOffsets, A.reverseOffsetMedian, A.reverseOffsetMad);
    // 11: the rejection tests.
    A.score = A.tumorLodFstar - (double)o.min_tumor_lod;
    const uint8_t flags = s.pileup.flags;
    const bool dbsnp = flags & tnsnv::LOCUS_DBSNP, cosmic = flags & tnsnv::LOCUS_COSMIC;
    const bool haveNormal = !o.normal_sample.empty();
    uint32_t& why = A.failureReasons;
    if (A.tumorLodFstar < (double)o.min_tumor_lod) why |= 0x1;
    // In this mode the remaining tests are skipped, and normalLodMargin keeps its initial zero.
    if (o.detect_pon) return;
    if (s.pileup.deletionReads >= o.max_indel || s.pileup.insertionReads >= o.max_indel) why |= 0x2;
    // The threshold rises by the contaminant LOD when that is positive; a negative one does not
    // lower it. Equality still rejects.
    if (o.effectiveContamination > 0 && A.tumorLodFstar <= (double)o.min_tumor_lod + std::max(A.contaminantLod, 0.0))
        why |= 0x4;
    if (haveNormal && dbsnp && !cosmic && A.normalLod < (double)o.min_dbsnp_normal_lod) why |= 0x8;
    if (haveNormal && A.normalLod < o.min_normal_lod) why |= 0x10;
    // The quality sum must be exceeded in addition to the count or the fraction. Because
    // normalFraction has a floor, a max_normal_alt_frac at or below min_normal_allele_frac makes
    // the fraction half true for any normal.
    if ((A.normalAltCount >= o.max_normal_alt_cnt || A.normalFraction >= o.max_normal_alt_frac) &&
        A.normalAltQualSum > o.max_normal_alt_qsum)
        why |= 0x20;
    // A low median together with a low MAD means that the alternate bases cluster near one read
    // end. One end is enough to reject, and an end without offsets is skipped.
    if ((!fwdOffsets.empty() && A.forwardOffsetMedian <= o.min_pir_median && A.forwardOffsetMad <= o.min_pir_mad) ||
        (!revOffsets.empty() && A.reverseOffsetMedian <= o.min_pir_median && A.reverseOffsetMad <= o.min_pir_mad))
        why |= 0x40;
    // A weak strand LOD counts against the allele only when that strand had enough power to show
    // it.
    if ((A.powerNegativeArtifact >= (double)o.min_strand_bias_power && A.forwardLod < (double)o.min_strand_bias_lod) ||
        (A.powerPositiveArtifact >= (double)o.min_strand_bias_power && A.reverseLod < (double)o.min_strand_bias_lod))
        why |= 0x80;
    // Both counts cover tumor and normal together.
    if (s.totalReads > 0 && (float)s.mapq0Reads / (float)s.totalReads >= o.max_mapq0_frac) why |= 0x100;
    if (A.tumorAltMaxMapq < o.max_alt_mapq) why |= 0x200;
    if ((flags & tnsnv::LOCUS_PON) && !cosmic) why |= 0x400;
    if (haveNormal) A.normalLodMargin = A.normalLod - (dbsnp ? (double)o.min_dbsnp_normal_lod : o.min_normal_lod);
}

// Looks up detection powers by depth, so the tumor and normal depths must be final. setCovered
// also refreshes LOCUS_COVERED, on the copy of the pileup held in s.
void TNsnv::Engine::computePowers(LocusCallStats& s, bool setCovered) {
    const TNsnv& o = *owner;
    LocusPileup& l = s.pileup;
    s.tumorPowerValue = o.tumorPower.get((int)l.tumorDepth);
    s.normalPowerNoSnp = o.normalPower.get((int)l.normalDepth);
    s.normalPowerWithSnp = o.dbsnpNormalPower.get((int)l.normalDepth);
    const bool germline = (l.flags & tnsnv::LOCUS_DBSNP) && !(l.flags & tnsnv::LOCUS_COSMIC);
    s.normalPowerUsed = germline ? s.normalPowerWithSnp : s.normalPowerNoSnp;
    const bool haveNormal = !o.normal_sample.empty();
    s.overallPower = haveNormal ? s.tumorPowerValue * s.normalPowerUsed : s.tumorPowerValue;
    if (!setCovered) return;
    // Example: tumor depth 14 with normal depth 8 is covered, but at a dbSNP site that is not in
    // COSMIC the normal needs 19. Without a normal sample the tumor depth decides.
    const bool covered = l.tumorDepth >= 14 && (!haveNormal || l.normalDepth >= (germline ? 19 : 8));
    if (covered)
        l.flags |= tnsnv::LOCUS_COVERED;
    else
        l.flags &= (uint8_t)~tnsnv::LOCUS_COVERED;
}

// Takes the loci of the step that still have status 0 through a fixed sequence: resolve mates,
// recount, sort the tumor list, evaluate the alleles, choose one and write it. The observation
// lists are changed in place.
void TNsnv::Engine::evaluateCandidates() {
    const TNsnv& o = *owner;
    const uint32_t n = stepEnd - stepStart;
    for (uint32_t i = 0; i < n; ++i) {
        if (locusStatus[i] != 0) continue;
        const uint32_t p = stepStart + i;
        const uint8_t r = kBaseIndex[(uint8_t)refAt(p)];
        if (r > 3) continue;
        std::vector<ReadObservation>& T = tumorObservations[stage2Count[i]];
        std::vector<ReadObservation>& N = normalObservations[stage2Count[i]];
        resolveMateOverlaps(T, r, o.detect_pon);
        // The normal keeps the non-reference mate on disagreement, so evidence for a variant in
        // the normal is not lost. The tumor does so only with detect_pon.
        resolveMateOverlaps(N, r, true);
        LocusCallStats s;
        // The counters below and in evaluateAllele are only incremented, so they rely on this
        // zeroing for each locus.
        memset((void*)&s, 0, sizeof s);
        s.pileup = loci[i];
        LocusPileup& l = s.pileup;
        for (int b = 0; b < 4; ++b) {
            s.alleles[b].status = (uint32_t)l.altStatus[b];
            s.alleles[b].tumorFraction = l.tumorAlleleFrac[b];
            s.alleles[b].tumorLod = l.initTumorLod[b];
            s.alleles[b].altBase = kBaseLetters[b];
        }
        // The depths are recounted because mate resolution has changed which observations belong
        // to the final set.
        l.normalDepth = l.tumorDepth = l.tumorQ20Depth = l.normalQ20Depth = 0;
        l.tumorListSize = (int64_t)T.size();
        l.normalListSize = (int64_t)N.size();
        for (const ReadObservation& x : T) {
            if ((x.flags & 0x208) == 0x208) ++l.insertionReads;
            // Equivalent to: kept, and either without a base or close to a deletion.
            if ((x.flags & tnsnv::OBS_KEPT) && !((x.flags & tnsnv::OBS_BASE) && !(x.flags & tnsnv::OBS_NEAR_DEL)))
                ++l.deletionReads;
        }
        for (int side = 0; side < 2; ++side) {
            const bool tumor = side == 1;
            for (const ReadObservation& x : tumor ? T : N) {
                if (in(x, kKept)) ++(tumor ? l.tumorKeptCount : l.normalKeptCount);
                if (in(x, kQuality)) {
                    ++s.totalReads;
                    ++(tumor ? l.tumorQualityCount : l.normalQualityCount);
                    const bool mq0 = x.read->mapq == 0;
                    if (mq0) {
                        ++s.mapq0Reads;
                        ++(tumor ? l.tumorQualityMapq0 : l.normalQualityMapq0);
                    }
                    if (!tumor) {
                        ++s.normalQualityTotal;
                        ++s.normalBaseCount[x.base];
                        s.normalQualSum[x.base] += x.qual;
                    } else if (!mq0 && x.qual > o.qualCountFloor) {
                        ++s.tumorHighQualTotal;
                        ++s.tumorHighQualCount[x.base];
                        s.tumorHighQualSum[x.base] += x.qual;
                    }
                }
                if (in(x, kFinal)) {
                    ++(tumor ? l.tumorDepth : l.normalDepth);
                    if (x.qual > 19) ++(tumor ? l.tumorQ20Depth : l.normalQ20Depth);
                    if (!(x.flags & tnsnv::OBS_CLEAN)) ++(tumor ? l.tumorFinalNoisy : l.normalFinalNoisy);
                }
            }
        }
        l.tumorFinalCount = l.tumorDepth;
        l.normalFinalCount = l.normalDepth;
        // Must precede evaluateAllele, whose contamination step takes the alternate bases in this
        // order.
        tnsnv::sortObservations(T);
        if (l.debugLevel & 1) dumpLocus(p, T, N);
        int64_t finalCount = 0;
        for (const ReadObservation& x : T) finalCount += in(x, kFinal);
        for (int a = 0; a < 4; ++a) {
            // Clears the fraction and initial-LOD refusals (bits 2 and 4), so these alleles are
            // judged again on the resolved reads. Any other status bit keeps the allele out.
            s.alleles[a].status &= ~6u;
            if (s.alleles[a].status == 0) evaluateAllele(s, a, r, p, T, finalCount);
        }
        int best = -1, passing = 0;
        if (!o.out_all_allele) {
            for (int a = 0; a < 4; ++a) {
                if (s.alleles[a].status != 0) continue;
                if (s.alleles[a].tumorLodFstar >= (double)o.min_tumor_lod) ++passing;
                // Ranking uses the diploid tumorLod, while the passing count uses tumorLodFstar.
                // On equal LODs the later base wins.
                if (best < 0 || s.alleles[a].tumorLod >= s.alleles[best].tumorLod) best = a;
            }
            if (passing > 1)
                for (AlleleCallStats& A : s.alleles) A.failureReasons |= 0x800;
        } else if (tempStreams[0]) {
            // The powers are printed in the line, so they are computed first. In this mode best
            // stays -1, so writeCall is not reached and no VCF record is written.
            computePowers(s, false);
            for (int a = 0; a < 4; ++a)
                if (s.alleles[a].status == 0) writeCallStatsLine(tempStreams[0], p, s, s.alleles[a]);
        }
        if (l.debugLevel & 1)
            for (int a = 0; a < 4; ++a)
                if (s.alleles[a].status == 0) {
                    fprintf(stderr, "candidate score = %.6f\n", s.alleles[a].score);
                    writeCallStatsLine(stderr, p, s, s.alleles[a]);
                }
        if (best >= 0 && (s.alleles[best].failureReasons == 0 || !o.out_only_pass)) {
            computePowers(s, true);
            writeCall(p, s, s.alleles[best]);
        }
    }
}

// ---- output -----------------------------------------------------------------------------------------------------

void TNsnv::Engine::writeCallStatsLine(FILE* out, uint32_t p, const LocusCallStats& s, const AlleleCallStats& A) {
    if (!out) return;
    const TNsnv& o = *owner;
    const LocusPileup& l = s.pileup;
    char context[8];
    // Three reference bases on either side of the locus with x in the middle; positions before the
    // contig start print as a dash. For p = 1 the string begins with two dashes.
    for (int k = -3; k <= 3; ++k) {
        char c;
        if (k == 0)
            c = 'x';
        else if ((int64_t)p + k < 0)
            c = '-';
        else
            c = refAt((uint32_t)((int64_t)p + k));
        context[k + 3] = c;
    }
    context[7] = 0;
    const bool dbsnp = l.flags & tnsnv::LOCUS_DBSNP, cosmic = l.flags & tnsnv::LOCUS_COSMIC;
    const char* site = dbsnp && cosmic ? "DBSNP+COSMIC" : cosmic ? "COSMIC" : dbsnp ? "DBSNP" : "NOVEL";
    typedef unsigned long UL;
    fprintf(out, "%s\t%d\t%s\t%c\t%c\t%s\t%s\t%d\t%s\t", contigName, (int)p + 1, context, l.refBase, A.altBase,
            o.tumor_sample.c_str(), o.normal_sample.empty() ? "none" : o.normal_sample.c_str(), 0, site);
    fprintf(out, "%s\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%lu\t", (l.flags & tnsnv::LOCUS_COVERED) ? "COVERED" : "UNCOVERED",
            s.overallPower, s.tumorPowerValue, s.normalPowerUsed, s.normalPowerNoSnp, s.normalPowerWithSnp,
            (UL)s.totalReads);
    fprintf(out, "%lu\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t", (UL)s.mapq0Reads, A.tumorLod, A.tumorLodFstar,
            A.forwardLod, A.reverseLod, A.tumorFraction, (double)o.contamination_frac, A.contaminantLod);
    fprintf(out, "%lu\t%lu\t%lu\t%lu\t%lu\t%d\t%d\t%d\t%d\t", (UL)l.tumorQ20Depth, (UL)A.tumorRefCount,
            (UL)A.tumorAltCount, (UL)A.tumorRefQualSum, (UL)A.tumorAltQualSum, (int)A.tumorRefMaxMapq,
            (int)A.tumorAltMaxMapq, l.insertionReads, l.deletionReads);
    const char* gt = kGenotypeAlleles[A.normalBestGenotype];
    fprintf(out, "%c%c\t%.6f\t%.6f\t%lu\t%lu\t%lu\t%lu\t%lu\t%.6f\t", gt[0], gt[1], A.normalLod, A.normalFraction,
            (UL)l.normalQ20Depth, (UL)A.normalRefCount, (UL)A.normalAltCount, (UL)A.normalRefQualSum,
            (UL)A.normalAltQualSum, A.powerPositiveArtifact);
    fprintf(out, "%.6f\t(%lu,%lu,%lu,%lu)\t", A.powerNegativeArtifact, (UL)A.forwardRefCount, (UL)A.reverseRefCount,
            (UL)A.forwardAltCount, (UL)A.reverseAltCount);
    // A negative median marks offsets that were not available.
    if (A.forwardOffsetMedian < 0)
        fputs("n/a\tn/a\t", out);
    else
        fprintf(out, "%.6f\t%.6f\t", A.forwardOffsetMedian, A.forwardOffsetMad);
    if (A.reverseOffsetMedian < 0)
        fputs("n/a\tn/a\t", out);
    else
        fprintf(out, "%.6f\t%.6f\t", A.reverseOffsetMedian, A.reverseOffsetMad);
    const int observed =
        (l.flags & tnsnv::LOCUS_PON) && l.ponEvent ? tnsnv::acTotal(l.ponEvent->column(VCFCache::Event::INFO)) : 0;
    fprintf(out, "%d\t", observed);
    bool first = true;
    // Bit b of the reasons selects kReasonNames[b], so that table must follow the bit order used
    // in evaluateAllele. Reasons 0x41 print names 0 and 6.
    for (int b = 0; b < 12; ++b)
        if (A.failureReasons & (1u << b)) {
            if (!first) fputc(',', out);
            fputs(tnsnv::kReasonNames[b], out);
            first = false;
        }
    fprintf(out, "\t%s\n", A.failureReasons ? "REJECT" : "KEEP");
}

// Writes the stats line first, even when there is no VCF writer, then builds the whole record as a
// string and emits it in one go.
void TNsnv::Engine::writeCall(uint32_t p, const LocusCallStats& s, const AlleleCallStats& A) {
    writeCallStatsLine(tempStreams[0], p, s, A);
    if (!vcfWriter) return;
    const TNsnv& o = *owner;
    const LocusPileup& l = s.pileup;
    const bool dbsnp = (l.flags & tnsnv::LOCUS_DBSNP) != 0;
    const bool haveNormal = !o.normal_sample.empty();
    const bool pass = A.failureReasons == 0;
    std::string line;
    char buf[256];
    auto add = [&](const char* fmt, auto... v) {
        // Each formatted piece is limited to 255 characters by buf; the line itself can grow
        // freely.
        snprintf(buf, sizeof buf, fmt, v...);
        line += buf;
    };
    line += contigName;
    add("\t%u\t%s\t%c\t%c\t", p + 1, dbsnp && l.dbsnpId && *l.dbsnpId ? l.dbsnpId : ".", l.refBase, A.altBase);
    if (TNsnv::moreInfoInVcf) {
        // The margins are treated as log10 odds against an error. A score of 2 without a normal
        // gives 0.01 / 1.01 and QUAL 20.04; a normal margin of 2 as well gives 0.02 / 1.02 and
        // QUAL 17.08.
        const double ot = pow(10.0, -A.score);
        double pe;
        if (haveNormal) {
            const double on = pow(10.0, -A.normalLodMargin);
            pe = (ot + on) / (1 + ot + on);
        } else {
            pe = ot / (1 + ot);
        }
        double qual = -10 * log10(pe);
        if (std::fabs(qual) < 0.005) qual = 0;  // no "-0.00" for a certain error
        add("%.2f\t", qual);
    } else {
        line += ".\t";
    }
    if (pass) {
        line += "PASS";
    } else if (!TNsnv::moreInfoInVcf) {
        line += "REJECT";
    } else {
        bool first = true;
        for (int b = 0; b < 12; ++b)
            if (A.failureReasons & (1u << b)) {
                if (!first) line += ';';
                line += tnsnv::kReasonNames[b];
                first = false;
            }
    }
    line += '\t';
    std::string info;
    auto infoAdd = [&](const std::string& item) {
        if (!info.empty()) info += ';';
        info += item;
    };
    if (dbsnp) infoAdd("DB");
    if (pass) {
        infoAdd("VT=SNP");
        infoAdd("SOMATIC");
    }
    if (TNsnv::moreInfoInVcf) {
        snprintf(buf, sizeof buf, "NLOD=%.2f", A.normalLod);
        infoAdd(buf);
        snprintf(buf, sizeof buf, "TLOD=%.2f", A.tumorLodFstar);
        infoAdd(buf);
    }
    line += info.empty() ? "." : info;
    const bool tumorBq = A.tumorAltCount > 0;
    // A normal column always writes a BQ entry, so the key must be present whenever there is a
    // normal. The sample columns below must follow the order of the keys added here.
    const bool bqKey = tumorBq || haveNormal;
    line += "\tGT:AD";
    if (bqKey) line += ":BQ";
    line += ":DP:FA";
    if (TNsnv::moreInfoInVcf) line += ":RLOWBQ:RMAPQ0:RSC";
    if (pass) line += ":SS";
    auto ratio = [](int64_t num, int64_t den) { return den ? (float)num / (float)den : 0.0f; };
    // The tumor column.
    add("\t0/1:%d,%d", (int)A.tumorRefCount, (int)A.tumorAltCount);
    if (bqKey) {
        // Integer division: a quality sum of 95 over 3 reads prints 31.
        if (tumorBq)
            add(":%lu", (unsigned long)(A.tumorAltQualSum / A.tumorAltCount));
        else
            line += ":.";
    }
    // The tumor depth is that of the clean set, while the normal column prints the depth of its
    // final set.
    add(":%lu:%0.3f", (unsigned long)A.tumorCleanDepth, A.tumorFraction);
    if (TNsnv::moreInfoInVcf)
        add(":%0.3f:%0.3f:%0.3f", ratio(l.tumorKeptCount - l.tumorQualityCount, l.tumorKeptCount),
            ratio(l.tumorQualityMapq0, l.tumorQualityCount), ratio(l.tumorFinalNoisy, l.tumorFinalCount));
    if (pass) line += ":2";
    if (haveNormal) {
        // The genotypes 0/1 and 0/0 are fixed text; normalBestGenotype appears in the call-stats
        // line instead.
        add("\t0/0:%d,%d:.", (int)A.normalRefCount, (int)A.normalAltCount);
        add(":%lu:%0.3f", (unsigned long)l.normalDepth, A.normalFraction);
        if (TNsnv::moreInfoInVcf)
            add(":%0.3f:%0.3f:%0.3f", ratio(l.normalKeptCount - l.normalQualityCount, l.normalKeptCount),
                ratio(l.normalQualityMapq0, l.normalQualityCount), ratio(l.normalFinalNoisy, l.normalFinalCount));
        if (pass) line += ":0";
    }
    line += '\n';
    VCFWriter::RecordScope rec(vcfWriter, p, p + 1);
    // The line is passed as an argument, not as the format, so a percent sign in a name or
    // identifier is printed unchanged.
    rec.printf("%s", line.c_str());
}

// Prints the pileup at successive filter stages. T arrives sorted by quality and N in its incoming
// order, but the observation lists are sorted by text when printed.
void TNsnv::Engine::dumpLocus(uint32_t p, const std::vector<ReadObservation>& T,
                              const std::vector<ReadObservation>& N) {
    const int at = (int)p;
    fprintf(stderr, "c tumor ins reads at %d\n", at);
    for (const ReadObservation& x : T)
        if (x.flags & tnsnv::OBS_NEAR_INS) dumpReadSam(stderr, x.read, contigName);
    fprintf(stderr, "c tumor del reads at %d\n", at);
    for (const ReadObservation& x : T)
        if ((x.flags & tnsnv::OBS_NEAR_DEL) || !(x.flags & tnsnv::OBS_BASE)) dumpReadSam(stderr, x.read, contigName);
    const struct {
        const char* heading;
        bool tumor;
        uint32_t mask;
    } lists[] = {
        {"c org tumor pileup at %d\n", true, 0},
        {"c noOverlapPileup tumor pileup at %d\n", true, 8},
        {"c qualityScoreFilteredPileup tumor pileup at %d\n", true, kQuality},
        {"c qualityScoreFilteredPileup normal pileup at %d\n", false, kQuality},
        {"c final tumor pileup at %d\n", true, kFinal},
        {"c final normal pileup at %d\n", false, kFinal},
        {"c finalPileupPositiveStrand tumor pileup at %d\n", true, 0xb2},
        {"c finalPileupNegativeStrand tumor pileup at %d\n", true, 0xb4},
        {"c finalPileupPositiveStrand normal pileup at %d\n", false, 0xb2},
        {"c finalPileupNegativeStrand normal pileup at %d\n", false, 0xb4},
    };
    // The heading serves as the format string, so a new entry needs exactly one %d.
    for (const auto& d : lists) {
        fprintf(stderr, d.heading, at);
        dumpObservations(stderr, d.tumor ? T : N, d.mask);
    }
    for (int a = 0; a < 4; ++a) {
        fprintf(stderr, "c t2 pileup at %d for alt %c\n", at, kBaseLetters[a]);
        std::vector<ReadObservation> alt;
        for (const ReadObservation& x : T)
            if (x.base == a) alt.push_back(x);
        dumpObservations(stderr, alt, kClean);
    }
}

// Writes one tab-separated alignment line in SAM column order, with positions converted from
// 0-based to 1-based.
void TNsnv::Engine::dumpReadSam(FILE* out, const Read* r, const char* contig) {
    fprintf(out, "%s\t%d\t%s\t%d\t", r->name, r->flag, contig, (int)r->pos + 1);
    fprintf(out, "%d\t%s\t", r->mapq, r->cigarString().c_str());
    fprintf(out, "%s\t%d\t%d\t", contig, (int)r->mpos + 1, r->isize);
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    fwrite(bases, 1, (size_t)r->len, out);
    fputc('\t', out);
    // Qualities are shifted by 33 into printable characters, so 30 becomes a question mark.
    for (int i = 0; i < r->len; ++i) fputc(quals[i] + 33, out);
    fputc('\n', out);
}

void TNsnv::Engine::dumpObservations(FILE* out, const std::vector<ReadObservation>& list, uint32_t mask) {
    std::vector<std::string> lines;
    char buf[512];
    for (const ReadObservation& x : list)
        if (in(x, mask)) {
            // Masking the base with 3 keeps the letter index in range even for observations that a
            // mask of 0 lets through.
            snprintf(buf, sizeof buf, "%s %c %d %c\n", x.read->name, kBaseLetters[x.base & 3], x.qual,
                     (x.flags & tnsnv::OBS_REVERSE) ? 'N' : 'P');
            lines.push_back(buf);
        }
    // Sorting the text makes dumps comparable regardless of the order of the pileup.
    std::sort(lines.begin(), lines.end());
    for (const std::string& s : lines) fputs(s.c_str(), out);
    fprintf(out, "Total cnt = %lu\n", (unsigned long)lines.size());
}
