// TNhaplotyper2::Engine: the per-piece lifecycle, the per-locus tumor/normal pileup with its active-locus test
// and callable count, the region driver (regions popped from the activity profile, cut to the work list,
// fetched, filtered, clipped), the given alleles of a region and the local assembly.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "algo/AlgoReadCache.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/ReadSequenceList.h"
#include "algo/assembler/Trimmer.h"
#include "algo/onco/SomaticLikelihoodModel.h"
#include "algo/onco/TNhaplotyper2.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/HaplotyperSite.h"
#include "base/Exception.h"
#include "base/MathUtil.h"
#include "base/Timer.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

using namespace tnhap2;

namespace {

// Maps a base of either case to 0..3 and everything else, N included, to 4. The pileup keeps six
// slots per locus, and slot 5, for indels and soft clips, is never returned here;
// lociCalcSingleRead1 sets it itself.
inline int baseCodeOf(char b) {
    switch (b) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    default: return 4;
    }
}

// Equal pointers settle the test without reading the strings, and this also makes two nulls equal.
// One null against a name gives false, so strcmp is not reached with a null.
inline bool sameContig(const char* a, const char* b) { return a == b || (a && b && strcmp(a, b) == 0); }

}  // namespace

// ---- construction and lifecycle -----------------------------------------------------------------------------

TNhaplotyper2::Engine::Engine(const AlgoContext& c, TNhaplotyper2& a)
    : VariantCallAlgo::Engine(c, a),
      TNhaplotyper2::Param(a.param),
      owner(&a),
      pairHmm(a.pairHmm),
      activity(50, 17.0, 1e-5),
      tumorIndex(a.tumor_index),
      normalIndex(a.normal_index),
      hapBamPath(a.bam_output) {
    // The engine works on its own clone or copy of the read cache, the BAM writer and the VCF
    // caches, and its destructor deletes them. What is reached through owner, such as the debug
    // switch, stays shared with the algorithm object.
    if (a.readCache) readCache = a.readCache->clone(c);
    if (a.hapBam) hapBamWriter = new HapBamWriter(*a.hapBam);
    if (a.germlineCache) germlineCache = new VCFCache(*a.germlineCache);
    for (VCFCache* p : a.ponCaches) ponCaches.push_back(new VCFCache(*p));
    altBuffer.reserve(1024);
}

TNhaplotyper2::Engine::~Engine() {
    delete readCache;
    delete germlineCache;
    for (VCFCache* p : ponCaches) delete p;
    // After a normal run done() has closed the writer. This close is for an engine dropped
    // earlier, and its exceptions are swallowed because one leaving a destructor would end the
    // process.
    if (hapBamWriter) {
        try {
            if (hapBamWriter->writer) hapBamWriter->close();
        } catch (...) {
        }
        delete hapBamWriter;
    }
}

bool TNhaplotyper2::Engine::isTumor(const Read* r) const { return readSampleNumber(r) == tumorIndex; }

int TNhaplotyper2::Engine::debugLevelAt(const Interval& q) const {
    return owner->debug->levelAt(q.contig, q.start, q.end);
}

// Sets the window [start, end) that the per-locus pass will cover: the shard plus padding on both
// sides, plus room at the far end for a region that runs past the shard. With somavane off, a
// shard of 1000..2000 and a pad of 100 give 900..2700, less if the contig ends earlier.
void TNhaplotyper2::Engine::init() {
    VariantCallAlgo::Engine::init();
    const Locus S = ctx->shard.start, E = ctx->shard.end;
    // The profile starts at the source item's start where there is one, not at the shard's. done()
    // flushes to the end of the same item, so the two must be changed together.
    activity.reset(ctx->shard.source ? ctx->shard.source->start : S);
    const int ext = owner->somavane ? region_extension : 100;
    const Locus pad = (Locus)std::max(ext, activity.propagationWidth());
    // Locus is unsigned, so the subtraction is guarded: a shard starting at 40 with a pad of 100
    // gives 0 and not a huge position. The end is summed in 64 bits for the same reason.
    start = S < pad ? 0 : S - pad;
    const uint64_t extra = owner->somavane ? 2 * (uint64_t)std::max(max_region_size, 0) : 600;
    uint64_t wend = (uint64_t)E + pad + extra;
    if (ctx->contig && wend > ctx->contig->length) wend = ctx->contig->length;
    end = (Locus)std::min<uint64_t>(wend, UINT32_MAX);
    // Start equal to end marks that no region has been worked yet. processRegion tests for this
    // before it lets a region past the shard's end through.
    lastRegionStart = lastRegionEnd = S;
    depthWindow.reset(start, resample_read_len);
    if (germlineCache) germlineCache->setContig(ctx->shard.contig);
    for (VCFCache* p : ponCaches) p->setContig(ctx->shard.contig);
    hapBamTemp.clear();
    if (hapBamWriter) {
        hapBamTemp = Algo::Engine::tempfile(hapBamPath, 0);
        hapBamWriter->open(hapBamTemp.c_str());
    }
    callable = 0;
}

// Runs the per-locus pass a fixed lag behind the range asked for, then works the regions that are
// ready. Calls must come in ascending order without gaps. With a lag of 100, exec(1000, 1500)
// covers 900..1400 and exec(1500, 2000) goes on from 1400.
void TNhaplotyper2::Engine::exec(Locus a, Locus b) {
    if (readCache) readCache->advance(start);
    const int lag = owner->somavane ? region_extension : 100;
    auto behind = [lag](Locus x) -> Locus {
        const int64_t v = (int64_t)x - lag;
        if (v < 0) return 0;
        return (Locus)std::min<int64_t>(v, UINT32_MAX);
    };
    const Locus lo = behind(a), hi = behind(b);
    // The first call of the shard also takes the loci between the window's start and the lagged
    // range, and the last call takes the rest up to end. Without these two the padding would be
    // missing from the activity and depth tracks.
    if (a == ctx->shard.start && start < lo) execLoci(start, lo);
    execLoci(lo, hi);
    if (b == ctx->shard.end && hi < end) execLoci(hi, end);
    processRegions();
}

// Order matters here: the flush releases the regions still pending in the profile, processRegions
// works them, and the BAM writer is closed after that, since those regions may still need it.
Algo::Result* TNhaplotyper2::Engine::done() {
    Locus itemEnd = ctx->shard.source ? ctx->shard.source->end : ctx->shard.end;
    if (ctx->contig && itemEnd > ctx->contig->length) itemEnd = ctx->contig->length;
    activity.flush(itemEnd);
    processRegions();
    if (hapBamWriter && hapBamWriter->writer) hapBamWriter->close();
    if (readCache) readCache->advance(UINT32_MAX);
    // The result is held by a unique_ptr until it is complete, so an exception from the base
    // class's done() does not leak it. The caller takes ownership at release().
    std::unique_ptr<Result> r(new Result());
    r->vcf = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done());
    r->hapBamTemp = hapBamTemp;
    r->callable = callable;
    return r.release();
}

// ---- per-locus pass -----------------------------------------------------------------------------------------

void TNhaplotyper2::Engine::execLoci(Locus s, Locus e) {
    static TimerStats* tRef = getTimer("fetch_ref");
    static TimerStats* tFetch = getTimer("fetch");
    static TimerStats* tCalc = getTimer("calc");
    static TimerStats* tTracker = getTimer("tracker");
    if (s >= e) return;
    Locus n;
    {
        ScopedTimer t(tRef);
        refBases.resize(e - s);
        // The reference may give fewer bases than asked for, and the pass then shrinks to n loci.
        // With none at all it returns before anything is added to the trackers. refBases, refStart
        // and refEnd are shared with fetchRegion, which overwrites them for a region.
        const int got = ctx->reference->fetch(ctx->shard.contig, s, e, refBases.data());
        if (got < 1) return;
        n = (Locus)got;
        refBases.resize(n);
        refStart = s;
        refEnd = s + n;
    }
    const Locus e2 = s + n;
    std::list<Read*> reads;
    {
        ScopedTimer t(tFetch);
        if (readCache) readCache->fetch(s, e2, reads);
    }
    for (VCFCache* p : ponCaches) p->load(start, e2);
    if (germlineCache) germlineCache->load(start, e2);
    // All per-locus arrays are reset to length n and indexed by position minus s. A zero in
    // locusStatus means active, so without reads the block below must be skipped; passActivity
    // then keeps its 0.0.
    tumorPileup.assign(n, LocusPileup());
    normalPileup.assign(n, LocusPileup());
    locusStatus.assign(n, 0);
    passActivity.assign(n, 0.0);
    passExtension.assign(n, 0);
    passDepth.assign(n, 0);
    if (owner->somavane) passExtra.assign(n, 0);
    if (!reads.empty()) {
        ScopedTimer t(tCalc);
        lociCalcSingleRead1(s, e2, reads);
        markActiveLoci(s);
        const RegionSpec* item = ctx->shard.source;
        const Locus is = item ? item->start : ctx->shard.start, ie = item ? item->end : ctx->shard.end;
        for (Locus i = 0; i < n; ++i) {
            const Locus p = s + i;
            // Activity is set just for loci inside the source item, or inside the shard if there
            // is no item. Loci of the padding still deliver their depth, which the window queries
            // of a region need.
            if (p >= is && p < ie) passActivity[i] = locusStatus[i] == 0 ? 1.0 : 0.0;
            passDepth[i] = tumorPileup[i].depth + normalPileup[i].depth;
            if (owner->somavane) passExtra[i] = tumorPileup[i].qualitySum + normalPileup[i].qualitySum;
        }
    }
    if (given) {
        // Loading goes back to start and not just to s, because givenAlleles later asks this cache
        // for the events of regions that can begin before the present pass.
        given->load(start, e2);
        std::vector<const VCFCache::Event*> events;
        given->getEvents(s, e2, events);
        for (const VCFCache::Event* ev : events) {
            const char* rb;
            int rl;
            HaplotyperSite::alleleBases(ev->column(VCFCache::Event::REF), ev->columnLength(VCFCache::Event::REF), rb, rl);
            const Locus a = (Locus)ev->pos, b = a + (Locus)std::max(rl, 1);
            // An event may begin before the pass and reach into it. One at 98 with five reference
            // bases covers 98..102, so a pass from 100 marks loci 100, 101 and 102. An empty
            // reference allele counts as one locus.
            if (b <= s || a >= e2) continue;
            // Unless given_include_all is set, an event with a FILTER column is used just when
            // that column is exactly "." or "PASS". An event without the column passes.
            // givenAlleles repeats this test and must stay in step with it, or regions would open
            // for alleles that are then ignored.
            if (!given_include_all && ev->hasColumn(VCFCache::Event::FILTER)) {
                const char* f = ev->column(VCFCache::Event::FILTER);
                const int fl = ev->columnLength(VCFCache::Event::FILTER);
                if (!(fl == 1 && f[0] == '.') && !(fl == 4 && strncmp(f, "PASS", 4) == 0)) continue;
            }
            for (Locus p = std::max(a, s); p < std::min(b, e2); ++p) {
                passActivity[p - s] = 1.0;
                passExtension[p - s] = 0;
            }
        }
    }
    {
        ScopedTimer t(tTracker);
        // The trackers are fed even when no read was found, with zeros where nothing was marked,
        // so that consecutive passes leave no gap in them.
        activity.add(s, e2, passActivity.data(), passExtension.data());
        depthWindow.setDepth(s, e2, passDepth.data());
        if (owner->somavane) depthWindow.setExtra(s, e2, passExtra.data());
    }
    // A pass without reads adds nothing to callable, even where a given allele has set the
    // activity.
    if (reads.empty()) return;
    const Locus S = ctx->shard.start, E = ctx->shard.end;
    for (Locus i = 0; i < n; ++i) {
        const Locus p = s + i;
        // Padding loci are left out of the count, as they lie outside the shard. A locus counts if
        // it is active or if tumor and normal depth together reach callable_depth.
        if (p >= S && p < E && (passActivity[i] != 0.0 || passDepth[i] >= callable_depth)) ++callable;
    }
}

// Fills the tumor and normal pileups in two stages. The walk over the reads adds depth and
// collects evidence against the reference; the summary then picks the strongest alternative code
// per locus. Tumor evidence is kept item by item, because its likelihood terms depend on that code
// and on the final counts, known after the last read.
void TNhaplotyper2::Engine::lociCalcSingleRead1(Locus s, Locus e, const std::list<Read*>& reads) {
    const Locus n = e - s;
    tumorEvidence.clear();
    // Twelve numbers per locus: slots 0..5 hold the quality sums of the six codes and slots 6..11
    // their counts.
    normalSums.assign((size_t)n * 12, 0);
    const bool sv = owner->somavane;
    for (const Read* r : reads) {
        const bool tumor = isTumor(r);
        std::vector<LocusPileup>& pile = tumor ? tumorPileup : normalPileup;
        // Evidence outside the pass is dropped here, so callers may pass the index of a
        // neighbouring locus unchecked. The quality is stored in one byte for the tumor, hence the
        // caps of 127 and 255 at the calls.
        auto evidence = [&](int64_t i, int code, int q) {
            if (i < 0 || i >= (int64_t)n) return;
            if (tumor) {
                tumorEvidence.push_back(Evidence{(uint32_t)i, (uint8_t)code, (uint8_t)q});
            } else {
                normalSums[(size_t)i * 12 + (size_t)code] += q;
                normalSums[(size_t)i * 12 + 6 + (size_t)code] += 1;
            }
        };
        // The read's window, cut to the fragment for short facing pairs.
        Locus ws = r->pos, we = r->end;
        const uint16_t fl = r->flag;
        // Applies to a pair with both mates mapped on opposite strands. A forward read covering
        // 100..200 with an insert size of 60 is cut at 160, since bases past the fragment's end do
        // not come from the fragment. A reverse read loses the bases before its mate's start in
        // the same way.
        if (r->isize != 0 && r->isize < 101 && (fl & 0x1) && !(fl & 0x4) && !(fl & 0x8) &&
            ((fl >> 4) & 1) != ((fl >> 5) & 1)) {
            if (fl & 0x10) {
                if ((int64_t)r->mpos + 1 < (int64_t)r->end && r->mpos > ws) ws = r->mpos;
            } else if ((int64_t)r->pos <= (int64_t)r->mpos + r->isize) {
                const int64_t cut = (int64_t)r->pos + std::llabs((int64_t)r->isize);
                if (cut < (int64_t)we) we = (Locus)cut;
            }
        }
        if (ws >= we) continue;
        const char* rb = r->getBases();
        const uint8_t* rq = r->getQuals();
        const bool mateOverlapPossible = (fl & 0x1) && !(fl & 0x8);
        ReadBlock blk;
        r->initBlocks(blk, ws, we, BLOCK_MATCH | BLOCK_INS | BLOCK_DEL);
        while (r->nextBlock(blk)) {
            if (blk.kind == BLOCK_MATCH || blk.kind == BLOCK_DEL) {
                if (blk.rend <= s) continue;
            }
            // The test is > and not >=: an indel that starts exactly at e is anchored on the base
            // before it, e - 1, which is the last locus of this pass.
            if (blk.rstart > e) break;
            const int64_t i = (int64_t)blk.rstart - (int64_t)s;
            if (blk.kind == BLOCK_DEL) {
                const int L = (int)(blk.rend - blk.rstart);
                // A longer deletion counts as stronger evidence: 30 for one base, 50 for three,
                // and 127 from eleven bases on.
                const int qi = std::min(127, 10 * L + 20);
                // The matched base before the deletion gets the evidence too, provided that the
                // window did not cut the deletion's start. With i equal to 0 that base belongs to
                // the pass before this one.
                if (i > 0 && blk.prevKind == BLOCK_MATCH && blk.cutStart == 0) evidence(i - 1, 5, qi);
                for (Locus p = blk.rstart; p < blk.rend && p < e; ++p) {
                    if (p < s) continue;
                    const size_t k = p - s;
                    // Deleted loci count towards depth as well, so that the share of alternative
                    // reads stays a share of the reads spanning the locus.
                    ++pile[k].depth;
                    if (sv) pile[k].qualitySum += qi;
                    evidence((int64_t)k, 5, qi);
                }
                continue;
            }
            // An insertion covers no reference locus, so it adds no depth. Its evidence goes to
            // the matched base before it, whose depth the match block has already counted.
            if (blk.kind == BLOCK_INS) {
                const int L = blk.qend - blk.qstart;
                if (i > 0 && blk.prevKind == BLOCK_MATCH) evidence(i - 1, 5, std::min(127, 10 * L + 20));
                continue;
            }
            if (blk.kind != BLOCK_MATCH) throw RuntimeError("a.type == Read::SNP");
            const int len = blk.qend - blk.qstart;
            for (int j = 0; j < len; ++j) {
                const Locus p = blk.rstart + (Locus)j;
                if (p >= e) break;
                if (p < s) continue;
                const size_t k = p - s;
                const int qi = blk.qstart + j;
                const int q = rq[qi];
                ++pile[k].depth;
                if (sv) pile[k].qualitySum += q;
                // A block's edge counts as a true edge only if the window did not cut it there;
                // otherwise the neighbouring operation does not really touch this base.
                const bool last = j == len - 1 && blk.cutEnd == 0;
                const bool first = j == 0 && blk.cutStart == 0;
                // The indel block that follows puts its own evidence on this locus. Comparing the
                // base as well would let one read count twice here.
                if (last && (blk.nextKind == BLOCK_INS || blk.nextKind == BLOCK_DEL)) continue;
                // An aligned base next to a soft clip counts as code 5 when both it and the
                // adjoining clipped base have quality 7 or more. At a block's end a weaker pair
                // falls through to the plain base comparison; at its start a weak aligned base is
                // skipped.
                if (last && blk.nextKind == BLOCK_SOFTCLIP && q >= 7 && qi + 1 < r->len && rq[qi + 1] >= 7) {
                    evidence((int64_t)k, 5, 30);
                    continue;
                }
                if (first && blk.prevKind == BLOCK_SOFTCLIP) {
                    if (q < 7) continue;
                    if (qi > 0 && rq[qi - 1] >= 7) {
                        evidence((int64_t)k, 5, 30);
                        continue;
                    }
                }
                const char ref = refBases[k];
                // Clearing bit 0x20 compares letters without regard to case, so a lower-case
                // reference does not look like a mismatch.
                if (q >= 7 && (rb[qi] & ~0x20) != (ref & ~0x20)) {
                    const int code = baseCodeOf(rb[qi]);
                    int qm;
                    // Where the mate may cover the same locus, quality is capped so that two reads
                    // of one fragment do not count as two full witnesses: a base of 37 gives 25
                    // there and 42 elsewhere. The mate's span is estimated from its start and this
                    // read's own length.
                    if (code == 4)
                        qm = sv ? q : std::min(q, 20);
                    else if (mateOverlapPossible && p >= r->mpos && p < r->mpos + (Locus)r->len)
                        qm = std::min(q, 20) + 5;
                    else
                        qm = q + 5;
                    evidence((int64_t)k, code, std::min(qm, 255));
                }
            }
        }
    }
    // Summaries: the tumor's alternative code and its Beta terms, then its evidence of that code.
    std::vector<int> sums((size_t)n * 6, 0), counts((size_t)n * 6, 0);
    for (const Evidence& ev : tumorEvidence) {
        sums[(size_t)ev.locus * 6 + ev.code] += ev.qual;
        counts[(size_t)ev.locus * 6 + ev.code] += 1;
    }
    std::vector<double> fs(n, 0.0);
    std::vector<char> scored(n, 0);
    for (Locus i = 0; i < n; ++i) {
        LocusPileup& t = tumorPileup[i];
        int best = 0;
        // The code with the largest quality sum wins, not the one with the most reads. On a tie
        // the lower code stays, and without evidence the result is code 0 with a count of 0.
        for (int c = 1; c < 6; ++c)
            if (sums[(size_t)i * 6 + c] > sums[(size_t)i * 6 + best]) best = c;
        t.altAllele = best;
        t.altCount = counts[(size_t)i * 6 + best];
        if (t.altCount != 0 && t.depth != 0) {
            // Terms of a Beta distribution over the allele fraction with one added to each count.
            // Three alternative reads of ten give alpha 4 and beta 8, so fs becomes exp(0.7595),
            // about 2.14. The floor of 1 keeps beta valid should the count exceed the depth.
            const double alpha = t.altCount + 1;
            const double beta = std::max(1, t.depth - t.altCount + 1);
            fs[i] = std::exp(SomaticLikelihoodModel::digamma(beta) - SomaticLikelihoodModel::digamma(alpha));
            t.logBeta = lnGamma(alpha) + lnGamma(beta) - lnGamma(alpha + beta);
            scored[i] = 1;
        }
        // Without tumor evidence the normal's summary stays zero. Otherwise the normal picks its
        // own strongest code, and markActiveLoci later checks whether it agrees with the tumor's.
        if (t.altCount == 0 && sums[(size_t)i * 6 + best] == 0) continue;
        LocusPileup& nm = normalPileup[i];
        const int* ns = &normalSums[(size_t)i * 12];
        int nb = 0;
        for (int c = 1; c < 6; ++c)
            if (ns[c] > ns[nb]) nb = c;
        nm.altAllele = nb;
        nm.altQualSum = ns[nb];
        nm.altCount = ns[6 + nb];
    }
    for (const Evidence& ev : tumorEvidence) {
        LocusPileup& t = tumorPileup[ev.locus];
        if (!scored[ev.locus] || ev.code != t.altAllele) continue;
        // Turns the Phred value into an error probability, 30 into 0.001. Evidence stored above
        // has a quality of at least 7, so eps stays below 1 and the logarithms below stay finite.
        const double eps = std::exp(-ev.qual * 2.302585092994046 * 0.1);
        const double f = fs[ev.locus];
        // The weight with which this item belongs to the alternative allele. With eps 0.001 and f
        // 2.14 it is about 0.998; a low quality or a rare allele pulls it down.
        const double r = (1 - eps) / (1 - (1 - f) * eps);
        const double m = r * (1 - r);
        // A rational approximation of the entropy of r in natural units, which spares two
        // logarithms per item. At r = 0.5, m is 0.25 and the term 0.6875, against an exact ln 2 of
        // 0.6931.
        t.entropySum += (33 * m + 11) * m / (20 * m + 2);
        t.logOddsSum += (std::log1p(-eps) - std::log(eps)) * r;
        t.altQualSum += ev.qual;
    }
}

// Decides activity per locus by leaving the status at 0 or setting the bit of the first test that
// fails. The cheap depth and likelihood tests come before the cache lookups, and a rejected locus
// skips the rest, so at most one reason is recorded.
void TNhaplotyper2::Engine::markActiveLoci(Locus s) {
    const bool dbg = (owner->debug->level & 1) != 0;
    const Locus n = (Locus)tumorPileup.size();
    std::vector<const VCFCache::Event*> events;
    for (Locus i = 0; i < n; ++i) {
        const Locus p = s + i;
        const LocusPileup& t = tumorPileup[i];
        int& st = locusStatus[i];
        if (t.depth == 0) {
            st |= LOCUS_NO_TUMOR_READ;
            continue;
        }
        const double lod = quickTumorLod(t);
        // The LOD is multiplied by ln 10 for printing, so the debug output is in natural
        // logarithms while the comparison below uses the unscaled values.
        if (dbg)
            fprintf(stderr, "At locus %d tumorAltCount=%d tumorRefCount=%d tumorQualSum=%d tumorLOD=%.6f\n", p + 1,
                    t.altCount, t.depth - t.altCount, t.altQualSum, lod * 2.302585092994046);
        if (lod < (double)min_init_tumor_lod) {
            st |= LOCUS_LOW_TUMOR_LOD;
            if (dbg)
                fprintf(stderr, "Locus %d is not active due to tumorLod(%.6f) < %.6f\n", p + 1, lod * 2.302585092994046,
                        (double)min_init_tumor_lod * 2.302585092994046);
            continue;
        }
        // A normal sample takes precedence: the germline cache is consulted just when there is
        // none.
        if (owner->somavane || !owner->param.call_germline_sites) {
            if (normalIndex >= 0) {
                const LocusPileup& nm = normalPileup[i];
                if (dbg) fprintf(stderr, "At locus %d normalAltCount=%d normalQualSum=%d\n", p + 1, nm.altCount, nm.altQualSum);
                // All three conditions must hold. At a normal depth of 20, the same code as in the
                // tumor must be seen at least 7 times, with a quality sum above 100.
                if (nm.altAllele == t.altAllele && nm.altCount > 0.3 * nm.depth && nm.altQualSum > 100) {
                    st |= LOCUS_NORMAL_ARTIFACT;
                    if (dbg)
                        fprintf(stderr, "Locus %d is not active due to normalAltCount(%d) > %.6f && normalQualSum %d > %d\n",
                                p + 1, nm.altCount, 0.3 * nm.depth, nm.altQualSum, 100);
                    continue;
                }
            } else if (germlineCache) {
                events.clear();
                germlineCache->getEvents(p, p + 1, events);
                bool hit = false;
                for (const VCFCache::Event* ev : events) {
                    const Locus a = (Locus)ev->pos;
                    // Keeps events whose reference span covers p. One without a REF length is
                    // taken to cover a single locus.
                    if (a > p || a + (Locus)std::max(1, ev->columnLength(VCFCache::Event::REF)) <= p) continue;
                    double af = 0;
                    for (VCFFieldIterator it(ev, -1); it.valid(); it.next())
                        if (it.keyLength == 2 && strncmp(it.key, "AF", 2) == 0) {
                            af = it.value ? strtod(it.value, nullptr) : 0;
                            break;
                        }
                    if (af > max_germline_af) {
                        st |= LOCUS_GERMLINE_AF;
                        if (dbg)
                            fprintf(stderr, "Locus %d is not active due to germline af %.6f > %.6f \n", p + 1, af,
                                    max_germline_af);
                        hit = true;
                        break;
                    }
                }
                if (hit) continue;
            }
        }
        if (!call_pon_sites && !ponCaches.empty()) {
            bool hit = false;
            for (VCFCache* c : ponCaches) {
                events.clear();
                c->getEvents(p, p + 1, events);
                if (!events.empty()) hit = true;
            }
            if (hit) {
                st |= LOCUS_PON;
                if (dbg) fprintf(stderr, "Locus %d is not active due to pon\n", p + 1);
                continue;
            }
        }
        if (dbg) fprintf(stderr, "Locus %d is active\n", p + 1);
    }
}

// ---- regions ------------------------------------------------------------------------------------------------

void tnhap2::dumpReads(FILE* out, const std::list<Read*>& reads, int normalIndex) {
    int i = 0;
    for (const Read* r : reads) {
        // Positions are stored from 0 and printed from 1, and qualities are written as characters
        // offset by 33, as in SAM text.
        fprintf(out, "R%d\t%c\t%s\t%u\t%d\t", i++, readSampleNumber(r) == normalIndex ? 'N' : 'T', r->name, r->pos + 1,
                (int)r->mapq);
        const char* b = r->getBases();
        const uint8_t* q = r->getQuals();
        fwrite(b, 1, (size_t)r->len, out);
        fputc('\t', out);
        for (int k = 0; k < r->len; ++k) fputc(q[k] + 33, out);
        fprintf(out, "\t%s\n", r->cigarString().c_str());
    }
}

// Thins reads whose mate lies on another contig or more than 999999 bases away. Reads of one
// sample and pair order with the same unclipped start form a group, split by mate contig. A contig
// holding more than half of the group keeps its first read; the other reads of the group leave the
// list. The Read objects themselves are not freed.
void tnhap2::filterDiscordantPairs(std::list<Read*>& reads) {
    struct Key {
        int sample;
        int64_t start;
        bool operator<(const Key& o) const { return sample != o.sample ? sample < o.sample : start < o.start; }
    };
    std::map<Key, int> counts;
    std::map<Key, std::map<std::string, std::vector<std::list<Read*>::iterator>>> byMate;
    for (auto it = reads.begin(); it != reads.end(); ++it) {
        const Read* r = *it;
        if (!(r->flag & 0x1) || (r->flag & 0x8)) continue;
        const char* mate = r->mateContigName();
        if (!mate) continue;
        const bool otherContig = r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid;
        if (!otherContig && std::llabs((int64_t)r->isize) <= 999999) continue;
        const int64_t u = (int64_t)r->unclippedStart();
        // The sign separates first from second reads of a pair. One is added because a start of 0
        // would otherwise give the same key for both.
        const Key k{readSampleNumber(r), (r->flag & 0x40) ? u + 1 : -(u + 1)};
        ++counts[k];
        byMate[k][mate].push_back(it);
    }
    for (auto& [k, mates] : byMate) {
        const int n = counts[k];
        for (auto& [name, list] : mates) {
            const size_t m = list.size();
            // With five reads, three to one contig and two to another, n / 2 is 2, so the first
            // keeps one read and the second none. A lone read survives, as 1 > 0, and an even
            // split keeps nothing.
            const size_t keep = (int)m > n / 2 ? 1 : 0;
            // Iterators of a std::list stay valid when other elements are erased, which is what
            // allows them to be stored first and used here.
            for (size_t i = keep; i < m; ++i) reads.erase(list[i]);
        }
    }
}

// Takes the finished regions off the activity profile, cuts them into pieces that fit the work
// list and the size limit, and hands the pieces to processRegion in ascending order.
void TNhaplotyper2::Engine::processRegions() {
    static TimerStats* tRegion = getTimer("region");
    ScopedTimer scope(tRegion);
    const int maxSize = owner->somavane ? max_region_size : 300;
    uint32_t rs = 0, re = 0;
    std::vector<Interval> pieces;
    while (activity.popRegion(rs, re, 50, maxSize)) {
        pieces.clear();
        const int k = ctx->shard.group;
        // With a work list, the shard's group is the index of its own item. If that index is out
        // of range, or the item is on another contig or ends before the region, no piece is made
        // and the region is dropped.
        if (ctx->work_list && k >= 0 && (size_t)k < ctx->work_list->size()) {
            const std::vector<RegionSpec>& wl = *ctx->work_list;
            const RegionSpec& own = wl[(size_t)k];
            if (sameContig(own.contig, ctx->shard.contig) && own.end > rs) {
                int j = k;
                while (j - 1 >= 0 && sameContig(wl[(size_t)j - 1].contig, ctx->shard.contig) && wl[(size_t)j - 1].end > rs) --j;
                // Looks back over earlier items that still reach the region, but not beyond the
                // shard's own, relying on the list being in order. With items 100..200 and
                // 250..400, a region 180..300 gives the pieces 180..200 and 250..300.
                for (int i = j; i <= k; ++i) {
                    const RegionSpec& item = wl[(size_t)i];
                    const Locus a = std::max(rs, item.start), b = std::min(re, item.end);
                    for (Locus l = a; l < b;) {
                        // The step is at least 1, so a size limit of 0 cannot loop forever, and
                        // the 64-bit sum cannot wrap near the top of the range.
                        const Locus h = (Locus)std::min<uint64_t>((uint64_t)l + (uint64_t)std::max(maxSize, 1), b);
                        pieces.push_back(Interval{ctx->shard.contig, l, h});
                        l = h;
                    }
                }
            }
        } else if (!ctx->work_list) {
            for (Locus l = rs; l < re;) {
                const Locus h = (Locus)std::min<uint64_t>((uint64_t)l + (uint64_t)std::max(maxSize, 1), re);
                pieces.push_back(Interval{ctx->shard.contig, l, h});
                l = h;
            }
        }
        for (const Interval& p : pieces) processRegion(p);
    }
    // processRegion pads a region by this many bases, so start must stay that far behind: a region
    // end of 5000 with an extension of 100 leaves it at 4900. The next exec() advances the read
    // cache to it.
    const int x = owner->somavane ? region_extension : 100;
    // The reads before the pending region are no longer needed (never moved back: 0 means "not yet known").
    const Locus w = (Locus)std::clamp<int64_t>((int64_t)re - x, 0, UINT32_MAX);
    if (w > start) start = w;
}

// Loads the reference and the reads of a padded window. It returns false if there is no reference
// base; otherwise refEnd tells how far the bases really reach, and the caller must use that as the
// window's end. Without a read cache it succeeds with no reads.
bool TNhaplotyper2::Engine::fetchRegion(const Interval& window, std::list<Read*>& reads) {
    static TimerStats* tRef = getTimer("fetch_ref");
    static TimerStats* tRegion = getTimer("fetch_region");
    int got;
    {
        ScopedTimer t(tRef);
        refBases.resize(window.end > window.start ? window.end - window.start : 0);
        got = window.end > window.start ? ctx->reference->fetch(ctx->shard.contig, window.start, window.end, refBases.data()) : 0;
        if (got < 1) return false;
        refBases.resize((size_t)got);
        refStart = window.start;
        refEnd = window.start + (Locus)got;
    }
    ScopedTimer t(tRegion);
    if (readCache) readCache->fetch(refStart, refEnd, reads);
    return true;
}

// Turns the given events of a piece into trimmed, left-aligned allele pairs keyed by position. The
// bases are kept in text, a std::list whose strings do not move as it grows, so pointers into them
// hold while text lives. fetchRegion must have run first, since the left shift reads refBases.
void TNhaplotyper2::Engine::givenAlleles(const Interval& piece, Locus paddedEnd, VarMap& out,
                                         std::list<std::string>& text) {
    std::vector<const VCFCache::Event*> events;
    given->getEvents(piece.start, piece.end, events);
    for (const VCFCache::Event* ev : events) {
        Locus pos = (Locus)ev->pos;
        // An event belongs to the piece that holds its start, so one that spans two pieces is not
        // entered twice.
        if (pos < piece.start || pos >= piece.end) continue;
        if (!given_include_all && ev->hasColumn(VCFCache::Event::FILTER)) {
            const char* f = ev->column(VCFCache::Event::FILTER);
            const int fl = ev->columnLength(VCFCache::Event::FILTER);
            if (!(fl == 1 && f[0] == '.') && !(fl == 4 && strncmp(f, "PASS", 4) == 0)) continue;
        }
        const char* refText;
        int refLen;
        HaplotyperSite::alleleBases(ev->column(VCFCache::Event::REF), ev->columnLength(VCFCache::Event::REF), refText, refLen);
        if (refLen <= 0 || !refText) continue;
        std::vector<std::pair<const char*, int>> alts;
        if (ev->hasColumn(VCFCache::Event::ALT))
            HaplotyperSite::givenAlternatives(ev->column(VCFCache::Event::ALT), ev->columnLength(VCFCache::Event::ALT),
                                              alts);
        // Without an alternative, a single reference base paired with an empty allele is entered
        // at the position.
        if (alts.empty()) {
            if ((uint64_t)pos + 1 > paddedEnd) continue;
            text.emplace_back(refText, 1);
            out[pos].push_back(VarMapEntry{-1, Allele(text.back().data(), 1), Allele()});
            continue;
        }
        int rl = refLen, shortest = refLen;
        for (auto& a : alts) shortest = std::min(shortest, a.second);
        // Shared suffix, then shared prefix, leaving at least one base.
        int cut = 0;
        // The suffix goes first, so that an indel keeps its anchor base on the left. REF ACGT with
        // ALT ACTT loses the final T, then the leading AC, and becomes G to T two positions
        // further on. A base is removed just when all alternatives share it with the reference.
        for (;; ++cut) {
            if (cut >= shortest - 1) break;
            bool same = true;
            for (auto& a : alts) same = same && a.first[a.second - 1 - cut] == refText[rl - 1 - cut];
            if (!same) break;
        }
        rl -= cut;
        for (auto& a : alts) a.second -= cut;
        shortest -= cut;
        int shift = 0;
        for (;; ++shift) {
            if (shift >= shortest - 1) break;
            bool same = true;
            for (auto& a : alts) same = same && a.first[shift] == refText[shift];
            if (!same) break;
        }
        pos += (Locus)shift;
        rl -= shift;
        if ((uint64_t)pos + (uint64_t)rl > paddedEnd) continue;
        text.emplace_back(refText + shift, (size_t)rl);
        Allele refA(text.back().data(), rl);
        std::vector<Allele> altAlleles;
        for (auto& a : alts) {
            text.emplace_back(a.first + shift, (size_t)(a.second - shift));
            altAlleles.emplace_back(text.back().data(), a.second - shift);
        }
        if (refA.variantTypeMask(altAlleles) == 0) continue;
        for (Allele alt : altAlleles) {
            Allele r = refA;
            // The joint trim stops at the shortest allele, so a single pair can still share a
            // tail. REF CAT with the alternatives C and CAAT is not trimmed jointly, but CAT to
            // CAAT alone reduces to C to CA. A pair whose tails differ is left out.
            if (r.length > 1 && alt.length > 1 && r.length != alt.length) {
                const int k = std::min(r.length, alt.length) - 1;
                if (memcmp(r.bases + r.length - k, alt.bases + alt.length - k, (size_t)k) != 0) continue;
                r.length -= k;
                alt.length -= k;
            }
            // An indel is moved to its leftmost place, where the haplotypes' events of it start.
            Locus at = pos;
            if (r.length != alt.length && (r.length == 1 || alt.length == 1) && r.bases[0] == alt.bases[0]) {
                std::string rs(r.bases, (size_t)r.length), as(alt.bases, (size_t)alt.length);
                // Each step drops the shared last base and puts the preceding reference base in
                // front. Over GCACA starting at 10, ACA to A at 12 becomes CAC to C at 11 and then
                // GCA to G at 10, where the last bases differ. The shift also stops at refStart.
                while (at > refStart && at - 1 - refStart < refBases.size() && rs.back() == as.back()) {
                    const char c = refBases[at - 1 - refStart];
                    rs.pop_back();
                    as.pop_back();
                    rs.insert(rs.begin(), c);
                    as.insert(as.begin(), c);
                    --at;
                }
                if (at != pos) {
                    text.push_back(rs);
                    r = Allele(text.back().data(), (int)rs.size());
                    text.push_back(as);
                    alt = Allele(text.back().data(), (int)as.size());
                }
            }
            out[at].push_back(VarMapEntry{-1, r, alt});
        }
    }
}

// Works one piece from its reads to the calls: fetch the padded window, filter and clip the reads,
// assemble haplotypes, trim them to the events and pass them to calcRegion. It returns early if
// the piece is not this shard's, has no reference or yields fewer than two haplotypes.
void TNhaplotyper2::Engine::processRegion(const Interval& active) {
    static TimerStats* tClip = getTimer("clip_region");
    static TimerStats* tAssemble = getTimer("assemble_region");
    static TimerStats* tTrim = getTimer("trim_region");
    static TimerStats* tCalc = getTimer("calc_region");
    const Locus S = ctx->shard.start, E = ctx->shard.end;
    const Locus s = active.start, e = active.end;
    if (e <= S) return;
    // A region past the shard's end is worked just if it touches the last one and that one began
    // inside the shard. For a shard ending at 2000, after 1800..2000 the region 2000..2100 is
    // taken, but 2100..2200 is not.
    if (s >= E && !(s <= lastRegionEnd && lastRegionStart < E && lastRegionStart < lastRegionEnd)) return;
    lastRegionStart = s;
    lastRegionEnd = e;
    DebugSwitch& dbgSwitch = *owner->debug;
    if (dbgSwitch.level & 1) fprintf(stderr, "%s\t%d\t%d\tsize=%d\t1.00000\n", active.contig, s, e, e - s);
    const Locus contigEnd = ctx->contig ? ctx->contig->length : UINT32_MAX;
    Interval padded{active.contig, 0, 0};
    const int x = owner->somavane ? region_extension : 100;
    if (x > 0) {
        padded.start = s < (Locus)x ? 0 : s - (Locus)x;
        padded.end = (Locus)std::min<uint64_t>((uint64_t)e + (uint64_t)x, contigEnd);
    } else if (x == 0) {
        padded.start = std::min(s, contigEnd);
        padded.end = std::min(e, contigEnd);
    } else {
        padded.start = (Locus)std::min<uint64_t>((uint64_t)s + (uint64_t)(-(int64_t)x), contigEnd);
        // Adding a negative x cast to the unsigned type wraps round to a subtraction. If the
        // shrunken window is empty, fetchRegion returns false and the region ends there.
        padded.end = e < (Locus)(-x) ? 0 : e + (Locus)x;
    }
    std::list<Read*> reads;
    if (!fetchRegion(padded, reads)) return;
    // The window must match the bases really fetched, because the reference haplotype below takes
    // its span and its CIGAR length from it.
    padded.end = refEnd;
    filterDiscordantPairs(reads);
    std::vector<ReadClip> clips, mateClips;
    {
        ScopedTimer t(tClip);
        makeReadClips(padded.start, padded.end, (uint8_t)min_base_qual, reads, clips, clip_flags | 4);
        // Only Somavane2 links mates at this step, so that the debug switch never changes the calls.
        if (owner->somavane)
            makeReadClipsLinkMates(clips, reads, mateClips, 20, (assemble_mode & 8) ? 0 : 255, 20);
    }
    VarMap givenMap;
    std::list<std::string> givenText;
    if (given) givenAlleles(active, padded.end, givenMap, givenText);

    const int level = debugLevelAt(padded);
    // The lock is taken only when debugging applies to this window, and is then held to the end of
    // the function, so the output of regions worked in parallel does not mix.
    std::unique_lock<std::mutex> lock;
    if (level > 0) {
        lock = std::unique_lock<std::mutex>(dbgSwitch.mutex);
        fprintf(stderr, "@%s:%u-%u ", active.contig, s + 1, e);
        fprintf(stderr, "%s:%u-%u\n", padded.contig, padded.start + 1, padded.end);
        if (level & 2) {
            fprintf(stderr, "c org reads for active region\n");
            dumpReads(stderr, reads, normalIndex);
        }
    }
    const int minDepth = depthWindow.minWindowDepth(s, e);
    const int median = owner->somavane ? depthWindow.orderStat(s, e) : 0;
    const int meanQual = owner->somavane ? (int)depthWindow.meanExtra(s, e) : 0;
    // The depth queries above must come before this call, which moves the window on to e. It is
    // one reason why regions have to arrive in ascending order.
    depthWindow.advance(e);

    Haplotype ref;
    ref.bases = refBases.data();
    ref.length = refBases.size();
    ref.loc.start = (int32_t)padded.start;
    ref.loc.end = (int32_t)padded.end;
    ref.loc.contigName = ctx->shard.contig;
    ref.isRef = true;
    ref.ownsBases = false;
    ref.score = 0;
    // The reference haplotype is one match over the whole padded window. It does not own its
    // bases, which belong to the engine's buffer and then to the local copy below.
    ref.cigar.append((uint32_t)(padded.end - padded.start), Cigar::M);
    // The reference bases of the region stay put while the region is worked (refBases is refilled per region).
    std::vector<char> regionRef(refBases);
    ref.bases = regionRef.data();
    AssemblyResultSet set;
    {
        ScopedTimer t(tAssemble);
        assembleReads(padded, ref, clips, set, minDepth, givenMap, active, median, meanQual);
    }
    if (level & 0x20) {
        fprintf(stderr, "c reads before trim\n");
        dumpReads(stderr, reads, normalIndex);
    }
    std::vector<Haplotype*> trimmed;
    Interval trimmedRegion = active, extended = active;
    // If the assembly set no reference haplotype, trimmed stays empty and the function ends at the
    // size test below.
    if (set.refHaplotype) {
        ScopedTimer t(tTrim);
        Trimmer trimmer;
        const TrimmerSettings& ts = owner->trimmer_settings;
        trimmer.indelPadding = ts.indelPadding;
        trimmer.snpPadding = ts.snpPadding;
        trimmer.repeatExtraPadding = ts.repeatPadding;
        trimmer.maxExtension = ts.maxExtension;
        trimmer.bareEventSpan = ts.bareEventSpan;
        trimmer.expandAroundIndels = ts.expandAroundIndels;
        trimmer.widenByDeletions = ts.widenByDeletions;
        GenomeLoc a, tr, ex;
        a.start = (int32_t)s;
        a.end = (int32_t)e;
        a.contigName = active.contig;
        tr = ex = a;
        trimmer.trimToEventSpan(a, *set.refHaplotype, set.haplotypes, std::vector<Event>(), tr, ex, trimmed,
                                (level & 0x20) ? stderr : nullptr);
        trimmedRegion = Interval{active.contig, (Locus)tr.start, (Locus)tr.end};
        extended = Interval{active.contig, (Locus)ex.start, (Locus)ex.end};
    }
    // Frees the trimmed haplotypes on any way out from here on, including an exception from
    // calcRegion. The vector haps below borrows the same pointers, so they must not be used after
    // this function returns.
    struct Owned {
        std::vector<Haplotype*>& v;
        ~Owned() {
            for (Haplotype* h : v) delete h;
        }
    } owned{trimmed};
    // With a single haplotype there is no alternative to weigh against the reference, so nothing
    // can be called.
    if (trimmed.size() < 2) return;
    if (level > 0) fprintf(stderr, "#%s:%u-%u\n", active.contig, trimmedRegion.start + 1, trimmedRegion.end);
    std::vector<const Haplotype*> haps(trimmed.begin(), trimmed.end());
    ScopedTimer t(tCalc);
    // calcRegion reads the reference of the padded window.
    refBases = regionRef;
    // These go together with refBases: position p is found at index p - refStart, so restoring the
    // bases without the bounds would shift every lookup.
    refStart = padded.start;
    refEnd = padded.start + (Locus)regionRef.size();
    calcRegion(active, trimmedRegion, extended, ref, haps, reads, givenMap);
}
