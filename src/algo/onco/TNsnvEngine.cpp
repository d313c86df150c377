// TNsnv::Engine: the per-piece lifecycle with its temporary files, and the three stages of a step: base counts
// with mate-overlap resolution and the WIG values, the initial tumor LOD, and the per-read observations of the
// surviving positions.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "algo/onco/OncoCommon.h"
#include "algo/onco/TNsnv.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

using namespace onco;
using tnsnv::LocusPileup;
using tnsnv::ReadObservation;

namespace {

bool hasIndel(const Read* r) {
    for (int i = 0; i < r->n_cigar; ++i) {
        const uint32_t op = cigar_op(r->cigar[i]);
        if (op == BAM_CINS || op == BAM_CDEL) return true;
    }
    return false;
}

// Which mate's base a pair contributes at a position: 0 none, 1 the first read, 2 its mate.
int resolveMates(uint8_t aBase, uint8_t aQual, bool aDel, uint8_t bBase, uint8_t bQual, bool bDel, uint8_t ref,
                 bool resolve) {
    // A code above 3 means that the mate shows no usable base here: it does not cover the
    // position, or its base is not A, C, G or T.
    const bool aShows = aBase < 4, bShows = bBase < 4;
    if (aShows && bShows) {
        // Agreeing mates count once, with the better quality, and a tie goes to the first read:
        // qualities 30 and 37 give 2, 30 and 30 give 1.
        if (aBase == bBase) return bQual > aQual ? 2 : 1;
        if (!resolve) return 0;
        // With resolve set, the mate that differs from the reference wins. With reference A, bases
        // A and C give the C whichever mate holds it; if neither is the reference, as with C and
        // G, the second mate is taken.
        return bBase == ref ? 1 : 2;
    }
    if (bShows) {
        if (!aDel) return 2;
        return resolve && bBase != ref ? 2 : 0;
    }
    if (aShows) return bDel ? 0 : 1;
    return 0;
}

}  // namespace

// ---- construction and lifecycle ---------------------------------------------------------------------------------

TNsnv::Engine::Engine(const AlgoContext& c, TNsnv& a) : Algo::Engine(c, a), owner(&a) {
    // Slots match owner->outputs. Slot 1 belongs to vcfWriter and gets no stream, slots 2 to 6 are
    // the WIG tracks, and an empty name means that the output is off.
    tempFiles.assign(7, std::string());
    tempStreams.assign(7, nullptr);
    // The engine makes its own cache and writer objects from the owner's and deletes them in the
    // destructor, so the setContig, load and open calls are made on these and not on the owner's.
    if (a.dbsnpCache) dbsnpCache = new VCFCache(*a.dbsnpCache);
    for (VCFCache* v : a.cosmicCaches) cosmicCaches.push_back(new VCFCache(*v));
    for (VCFCache* v : a.ponCaches) ponCaches.push_back(new VCFCache(*v));
    if (a.vcfWriter) vcfWriter = a.vcfWriter->clone();
    scratch = bam_init();
}

TNsnv::Engine::~Engine() {
    delete dbsnpCache;
    for (VCFCache* v : cosmicCaches) delete v;
    for (VCFCache* v : ponCaches) delete v;
    delete vcfWriter;
    // done() empties a slot before closing it, so only the streams of a piece that was given up
    // early are still set here.
    for (FILE*& f : tempStreams)
        if (f) fclose(f);
    bam_destroy(scratch);
}

void TNsnv::Engine::init() {
    Algo::Engine::init();
    // exec uses the shortened end as the fetch limit for the shard's last step, so a shard that
    // runs past the contig asks for no reads beyond it.
    if (ctx->contig && end > ctx->contig->length) end = ctx->contig->length;
    contigName = ctx->shard.contig ? ctx->shard.contig : "";
    if (dbsnpCache) dbsnpCache->setContig(contigName);
    for (VCFCache* v : cosmicCaches) v->setContig(contigName);
    for (VCFCache* v : ponCaches) v->setContig(contigName);
    for (int s = 0; s < 7; ++s) {
        tempFiles[s].clear();
        const std::string& out = owner->outputs[s];
        if (out.empty()) continue;
        // Output to stdout also goes through a temporary file; the process id makes the base name
        // differ between running processes.
        const std::string base = out == "-" ? "stdout" + std::to_string((long)getpid()) : out;
        tempFiles[s] = tempfile(base, 0);
        // A name in slot 1 requires that the owner had a vcfWriter to clone.
        if (s == 1) {
            vcfWriter->open(tempFiles[s]);
            vcfWriter->beginContig(contigName);
        } else {
            tempStreams[s] = fopen(tempFiles[s].c_str(), "w");
            if (!tempStreams[s]) {
                perror(tempFiles[s].c_str());
                throw RuntimeError(owner->name + ": failed to open temp file");
            }
        }
    }
    // The WIG state starts empty for each piece, so the first value written sets firstPos, and
    // done() hands the state over with the file names.
    wig = tnsnv::WigTrackState();
    wig.firstContig = wig.lastContig = contigName;
}

// Ends the piece and returns a Result that the caller owns. The Result is filled before endContig,
// which is given it. If closing a stream fails, the throw frees the Result through the unique_ptr.
Algo::Result* TNsnv::Engine::done() {
    std::unique_ptr<Result> r(new Result());
    r->tempFiles = tempFiles;
    r->wig = wig;
    if (vcfWriter) {
        vcfWriter->endContig(*r);
        vcfWriter->close();
    }
    for (int s = 0; s < 7; ++s) {
        FILE* f = tempStreams[s];
        if (!f) continue;
        // Emptied before fclose, so that after a throw the destructor does not close the same
        // stream again.
        tempStreams[s] = nullptr;
        // ferror must be read before fclose, after which the stream is gone. It reports an earlier
        // failed write that a successful close could hide.
        const bool bad = ferror(f) != 0;
        if ((fclose(f) != 0) | bad) {
            perror(tempFiles[s].c_str());
            throw RuntimeError(owner->name + ": failed to close tmp file");
        }
    }
    return r.release();
}

// ---- helpers ----------------------------------------------------------------------------------------------------

bool TNsnv::Engine::isTumor(const Read* r) const { return r->rg && r->rg->sampleIndex == owner->tumorSampleIndex; }

char TNsnv::Engine::refAt(uint32_t p) const {
    // The lower bound is tested first because p - refStart is unsigned and would wrap.
    if (p < refStart || p - refStart >= refBases.size()) return 'N';
    return refBases[p - refStart];
}

// Tells in constant time whether a read covers a surviving position: count[i] is the number of
// survivors before offset i. With stepStart 1000 and a read over 990 to 1003, count[3] is compared
// with count[0]. Stage 3 uses the same test with stage2Count.
bool TNsnv::Engine::stage1Hit(const Read* r, const std::vector<uint32_t>& count) const {
    const uint32_t lo = std::max(r->pos, stepStart);
    // A read with an empty span is treated as covering one position.
    const uint32_t hi = std::min(std::max(r->end, r->pos + 1), stepEnd);
    if (lo >= hi) return false;
    return count[hi - stepStart] != count[lo - stepStart];
}

// The positions span the whole alignment, not just the step, so callers must test the range before
// they index loci or a track.
void TNsnv::Engine::collectDeletionPositions(const Read* r, std::vector<uint32_t>& out) const {
    out.clear();
    ReadBlock blk;
    r->initBlocks(blk, 0, UINT32_MAX, BLOCK_DEL);
    clipShortFragment(*r, blk);
    while (r->nextBlock(blk))
        for (uint32_t p = blk.rstart; p < blk.rend; ++p) out.push_back(p);
}

// Judges the read as a whole for stage 3. The verdict only withholds OBS_CLEAN from the read's
// observations; the read is still recorded.
bool TNsnv::Engine::isNoisyRead(const Read* r) {
    const bam1_t* b = r->asBam(scratch);
    if (bam_aux_char(bam_aux_find(b, "XT")) == 'M') return true;
    // Leaves before the loop below could index bases and qualities that the record does not have.
    if (r->len == 0) return true;
    uint64_t total = 0, soft = 0;
    for (int i = 0; i < r->n_cigar; ++i) {
        const uint32_t l = cigar_oplen(r->cigar[i]);
        // Every CIGAR operation adds to the total, so 30S70M and 30S60M10D both give a
        // soft-clipped share of 0.30.
        total += l;
        if (cigar_op(r->cigar[i]) == BAM_CSOFT_CLIP) soft += l;
    }
    if (total > 0 && (float)soft / (float)total >= owner->max_read_clip_frac) return true;
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    int64_t sum = 0;
    ReadBlock blk;
    // The scan is bound to the loaded reference window, so mismatches further out do not add to
    // the sum.
    r->initBlocks(blk, refStart, refStart + (uint32_t)refBases.size(), BLOCK_MATCH);
    while (r->nextBlock(blk))
        for (uint32_t p = blk.rstart; p < blk.rend; ++p) {
            const int q = blk.qstart + (int)(p - blk.rstart);
            if (bases[q] != refBases[p - refStart]) sum += quals[q];
        }
    return sum > owner->maxMismatchQualSum;
}

// ---- the step ---------------------------------------------------------------------------------------------------

void TNsnv::Engine::exec(Locus first, Locus second) {
    static TimerStats* tExec = getTimer("Engine_exec");
    static TimerStats* tFetch = getTimer("fetch");
    static TimerStats* tRef = getTimer("fetch_ref");
    static TimerStats* tDb = getTimer("fetch_db");
    static TimerStats* tVcf = getTimer("fetch_vcf");
    static TimerStats* tOverlaps = getTimer("find_overlaps");
    static TimerStats* tStage1 = getTimer("stage1");
    static TimerStats* tStage2 = getTimer("stage2");
    static TimerStats* tStage3 = getTimer("stage3");
    ScopedTimer timer(tExec);
    TNsnv& a = *owner;
    // loci, locusStatus and the mate tracks are indexed by position minus stepStart, so these two
    // bounds must not change until the step is over.
    stepStart = first;
    stepEnd = second;
    fetchStart = first;
    fetchEnd = second == ctx->shard.end ? end : second;
    // Advanced before the early returns, so an empty step or one without reads still moves the
    // engine on.
    start = second;
    if (first >= second) return;
    std::list<Read*> reads;
    {
        ScopedTimer t(tFetch);
        if (ctx->reads) ctx->reads->getReads(fetchStart, fetchEnd, a.read_flag_mask, reads);
    }
    if (reads.empty() && !a.out_all_locus) return;
    {
        ScopedTimer t(tRef);
        // The padding stops at 0 instead of wrapping: step start 1000 gives 650 and 100 gives 0.
        // It lets isNoisyRead compare reads that hang over the edges of the step.
        refStart = std::max<uint32_t>(stepStart, 350) - 350;
        // The N filling stays in place when there is no reference, and then every position gets
        // status 1 below.
        refBases.assign(stepEnd + 350 - refStart, 'N');
        if (ctx->reference) ctx->reference->fetch(contigName, refStart, stepEnd + 350, refBases.data());
    }
    {
        ScopedTimer t(tDb);
        dbsnpEvents.clear();
        cosmicEvents.clear();
        ponEvents.clear();
        if (dbsnpCache) {
            dbsnpCache->load(stepStart, stepEnd);
            dbsnpCache->getEvents(stepStart, stepEnd, dbsnpEvents);
        }
        for (VCFCache* v : cosmicCaches) {
            v->load(stepStart, stepEnd);
            v->getEvents(stepStart, stepEnd, cosmicEvents);
        }
        for (VCFCache* v : ponCaches) {
            v->load(stepStart, stepEnd);
            v->getEvents(stepStart, stepEnd, ponEvents);
        }
    }
    const uint32_t n = stepEnd - stepStart;
    loci.resize(n);
    // Clearing by bytes resets counts, LODs, flags and pointers at once. It requires LocusPileup
    // to stay free of members that need a constructor.
    memset((void*)loci.data(), 0, n * sizeof(LocusPileup));
    // Status 0 keeps a position in play. Other values say why it was dropped: 1 no usable
    // reference base, 2 no allele with enough tumor fraction, 4 no allele with enough initial LOD.
    locusStatus.assign(n, 0);
    // One entry more than loci, so that count[n] is the total. Since both arrays start at zero,
    // the stage 3 test below fails by itself when stage 2 was skipped.
    stage1Count.assign(n + 1, 0);
    stage2Count.assign(n + 1, 0);
    stage1Positions.clear();
    stage2Positions.clear();
    const tnsnv::DebugRegions& dbg = TNsnv::debugRegions();
    bool stepDebug = false;
    if (dbg.level != 0) {
        for (const RegionSpec& reg : dbg.regions) {
            const bool any = strcmp(reg.contig, "*") == 0 || strcmp(reg.contig, contigName) == 0;
            if (!any || reg.start >= stepEnd || stepStart >= reg.end) continue;
            stepDebug = true;
            for (uint32_t p = std::max(reg.start, stepStart); p < std::min(reg.end, stepEnd); ++p) {
                LocusPileup& l = loci[p - stepStart];
                if (l.debugLevel) continue;
                l.debugLevel = dbg.level;
                fprintf(stderr, "debugLevel=%d at %s:%lu\n", dbg.level, contigName, (unsigned long)p);
            }
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        loci[i].position = stepStart + i;
        if (kBaseIndex[(uint8_t)refAt(stepStart + i)] > 3) locusStatus[i] = 1;
    }
    {
        ScopedTimer t(tVcf);
        auto mark = [&](const std::vector<const VCFCache::Event*>& events, uint8_t flag, const char* what) {
            for (const VCFCache::Event* ev : events) {
                // Only the start of an event is tested, so one that begins before the step marks
                // nothing, even if it reaches into it. When two events of a kind share a start,
                // the later one in the list supplies dbsnpId or ponEvent.
                if (ev->pos < (int32_t)stepStart || ev->pos >= (int32_t)stepEnd) continue;
                LocusPileup& l = loci[(uint32_t)ev->pos - stepStart];
                l.flags |= flag;
                if (flag == tnsnv::LOCUS_DBSNP) l.dbsnpId = ev->column(VCFCache::Event::ID);
                if (flag == tnsnv::LOCUS_PON) l.ponEvent = ev;
                if (l.debugLevel & 1) fprintf(stderr, "%s event %s:%d-%d\n", what, ev->chrom(), ev->pos, ev->end);
            }
        };
        mark(dbsnpEvents, tnsnv::LOCUS_DBSNP, "dbsnp");
        mark(cosmicEvents, tnsnv::LOCUS_COSMIC, "cosmic");
        mark(ponEvents, tnsnv::LOCUS_PON, "pon");
    }
    // Code 4, quality 0 and no deletion are the blank state that trackMate expects and clearMates
    // restores.
    for (MateTrack* t : {&trackA, &trackB}) {
        t->base.assign(n, 4);
        t->qual.assign(n, 0);
        t->del.assign(n, 0);
    }
    std::list<Read*> singles, pairs;
    {
        ScopedTimer t(tOverlaps);
        // Mates are looked for within one input: a tumor and a normal read may share a name.
        std::map<int, std::list<Read*>> byInput;
        for (Read* r : reads) byInput[r->input].push_back(r);
        for (auto& [input, list] : byInput) {
            std::list<Read*> found;
            // Afterwards list holds the unpaired reads and found holds mates next to each other,
            // an order the pair loops rely on as they step two at a time. byInput has copies of
            // the pointers, so reads stays whole for stage 3.
            extractOverlappingMates(list, found);
            singles.splice(singles.end(), list);
            pairs.splice(pairs.end(), found);
        }
    }
    if ((dbg.level & 4) && stepDebug) {
        auto dump = [&](const char* what, const std::list<Read*>& list) {
            fprintf(stderr, "%s reads in %s:%d-%d %lu\n", what, contigName, (int)stepStart, (int)stepEnd,
                    (unsigned long)list.size());
            int k = 0;
            for (const Read* r : list) {
                fprintf(stderr, "%d\t", k++);
                dumpReadSam(stderr, r, contigName);
            }
        };
        dump("single", singles);
        dump("overlaps", pairs);
    }
    {
        ScopedTimer t(tStage1);
        countSingleReads(singles);
        countMatePairs(pairs);
        // Must follow both counting calls, because it turns the finished counts into depths,
        // fractions and statuses.
        finishCoverage();
    }
    if (stage1Count[n] != stage1Count[0]) {
        ScopedTimer t(tStage2);
        addSingleReadLods(singles);
        addMatePairLods(pairs);
        selectByInitLod();
    }
    if (stage2Count[n] != stage2Count[0]) {
        ScopedTimer t(tStage3);
        // stage2Count[i] also serves as the list number of a surviving offset i. If offsets 4 and
        // 9 survive, they use lists 0 and 1, and m is 2.
        const uint32_t m = stage2Count[n];
        tumorObservations.resize(m);
        normalObservations.resize(m);
        for (uint32_t k = 0; k < m; ++k) {
            tumorObservations[k].reserve(1000);
            normalObservations[k].reserve(1000);
        }
        collectObservations(reads);
        evaluateCandidates();
        auto reset = [](std::vector<ReadObservation>& v) {
            // Lists are kept for the next step to save allocations, but one that grew past 1000
            // entries is replaced, so that a single deep position does not hold its memory for the
            // rest of the piece.
            if (v.capacity() <= 1000) {
                v.clear();
            } else {
                std::vector<ReadObservation>().swap(v);
                v.reserve(1000);
            }
        };
        for (uint32_t k = 0; k < m; ++k) {
            reset(tumorObservations[k]);
            reset(normalObservations[k]);
        }
    }
}

// ---- stage 1 ----------------------------------------------------------------------------------------------------

void TNsnv::Engine::countBase(const Read* r, bool tumor, uint32_t p, uint8_t base, uint8_t q) {
    if (base > 3 || r->mapq == 0) return;
    LocusPileup& l = loci[p - stepStart];
    if (tumor) {
        l.tumorBaseCount[base] += passesMinBaseQual[q];
        l.tumorQ20Depth += isQ20[q];
    } else {
        // For normal reads only the depth is kept here; which base they show is recorded in stage
        // 3.
        l.normalDepth += passesMinBaseQual[q];
        l.normalQ20Depth += isQ20[q];
    }
}

void TNsnv::Engine::countSingleReads(const std::list<Read*>& reads) {
    std::vector<uint32_t> dels;
    for (const Read* r : reads) {
        if (hasIndel(r)) {
            // A deletion marks the position as having reads, so it gets WIG values even if no base
            // is counted there.
            collectDeletionPositions(r, dels);
            for (uint32_t p : dels)
                if (p >= stepStart && p < stepEnd) loci[p - stepStart].flags |= tnsnv::LOCUS_READ;
        }
        const bool tumor = isTumor(r);
        const char* bases = r->getBases();
        const uint8_t* quals = r->getQuals();
        ReadBlock blk;
        r->initBlocks(blk, stepStart, stepEnd, BLOCK_MATCH);
        clipShortFragment(*r, blk);
        while (r->nextBlock(blk))
            for (uint32_t p = blk.rstart; p < blk.rend; ++p) {
                const int q = blk.qstart + (int)(p - blk.rstart);
                // Set before the base is looked at: a position covered only by reads of mapping
                // quality 0 still gets WIG lines, with depth 0.
                loci[p - stepStart].flags |= tnsnv::LOCUS_READ;
                if (q < r->len) countBase(r, tumor, p, kBaseIndex[(uint8_t)bases[q]], quals[q]);
            }
    }
}

// Records a mate's bases, qualities and deletions over the step (only at stage-1 positions when asked).
// The tracks are blank over the step when this is called; clearMates blanks them again after the pair.
void TNsnv::Engine::trackMate(const Read* r, MateTrack& t, bool onlyStage1) {
    std::vector<uint32_t>& dels = deletionScratch;
    collectDeletionPositions(r, dels);
    for (uint32_t p : dels)
        if (p >= stepStart && p < stepEnd) {
            t.del[p - stepStart] = 1;
            // Stage 2 leaves the flags alone, because the WIG values that depend on them were
            // written in stage 1.
            if (!onlyStage1) loci[p - stepStart].flags |= tnsnv::LOCUS_READ;
        }
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    ReadBlock blk;
    r->initBlocks(blk, stepStart, stepEnd, BLOCK_MATCH);
    clipShortFragment(*r, blk);
    while (r->nextBlock(blk))
        for (uint32_t p = blk.rstart; p < blk.rend; ++p) {
            const uint32_t i = p - stepStart;
            if (!onlyStage1) loci[i].flags |= tnsnv::LOCUS_READ;
            else if (locusStatus[i] != 0) continue;
            const int q = blk.qstart + (int)(p - blk.rstart);
            if (q >= r->len) continue;  // a record without bases (SEQ "*") shows none
            t.base[i] = kBaseIndex[(uint8_t)bases[q]];
            t.qual[i] = quals[q];
        }
}

// Blanks the span of the pair instead of the whole step, so the cost follows the pair's length.
// The span must cover all that trackMate wrote, or the next pair would read leftover bases.
void TNsnv::Engine::clearMates(uint32_t lo, uint32_t hi) {
    for (MateTrack* t : {&trackA, &trackB}) {
        std::fill(t->base.begin() + (lo - stepStart), t->base.begin() + (hi - stepStart), 4);
        std::fill(t->qual.begin() + (lo - stepStart), t->qual.begin() + (hi - stepStart), 0);
        std::fill(t->del.begin() + (lo - stepStart), t->del.begin() + (hi - stepStart), 0);
    }
}

void TNsnv::Engine::countMatePairs(const std::list<Read*>& pairs) {
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        const Read* A = *it;
        if (++it == pairs.end()) break;
        const Read* B = *it;
        const bool tumor = isTumor(A);
        // A normal pair, or any pair under detect_pon, settles a disagreement for the base that is
        // not the reference. With reference A and mates A and C, a normal pair counts its C, while
        // a tumor pair without detect_pon counts nothing.
        const bool resolve = !tumor || owner->detect_pon;
        trackMate(A, trackA, false);
        trackMate(B, trackB, false);
        const uint32_t lo = std::max(stepStart, std::min(A->pos, B->pos));
        const uint32_t hi = std::min(stepEnd, std::max(A->end, B->end));
        for (uint32_t p = lo; p < hi; ++p) {
            const uint32_t i = p - stepStart;
            // refAt is needed because refBase is not filled until finishCoverage.
            const uint8_t ref = kBaseIndex[(uint8_t)refAt(p)];
            const int take = resolveMates(trackA.base[i], trackA.qual[i], trackA.del[i], trackB.base[i],
                                          trackB.qual[i], trackB.del[i], ref, resolve);
            // The mate is chosen before countBase looks at mapping quality, so a chosen mate with
            // mapping quality 0 adds nothing and the other one does not step in.
            if (take == 1) countBase(A, tumor, p, trackA.base[i], trackA.qual[i]);
            if (take == 2) countBase(B, tumor, p, trackB.base[i], trackB.qual[i]);
        }
        // If the pair misses the step, hi is not above lo, and the unsigned offsets in clearMates
        // could wrap.
        if (lo < hi) clearMates(lo, hi);
    }
}

void TNsnv::Engine::finishCoverage() {
    const TNsnv& a = *owner;
    const uint32_t n = stepEnd - stepStart;
    const bool haveNormal = !a.normal_sample.empty();
    for (uint32_t i = 0; i < n; ++i) {
        // Skipped positions get no WIG values. The test also ensures that the reference code r
        // below is 0 to 3 and can index the counts.
        if (locusStatus[i] != 0) continue;
        LocusPileup& l = loci[i];
        l.tumorDepth = l.tumorBaseCount[0] + l.tumorBaseCount[1] + l.tumorBaseCount[2] + l.tumorBaseCount[3];
        // A dbSNP site needs normal depth 19 instead of 8, unless COSMIC lists it too. With a
        // normal sample, tumor depth 14 and normal depth 10 are enough at an ordinary site but not
        // at such a dbSNP site.
        const bool germline = (l.flags & tnsnv::LOCUS_DBSNP) && !(l.flags & tnsnv::LOCUS_COSMIC);
        const bool tumorCovered = (int32_t)l.tumorDepth >= 14;
        const bool normalCovered = (int32_t)l.normalDepth >= (germline ? 19 : 8);
        const bool covered = tumorCovered && (!haveNormal || normalCovered);
        if (covered)
            l.flags |= tnsnv::LOCUS_COVERED;
        else
            l.flags &= (uint8_t)~tnsnv::LOCUS_COVERED;
        if (l.debugLevel > 0)
            fprintf(stderr,
                    "tumor_final_depth=%lu normal_final_depth=%lu isTumorCovered=%c isNormalCovered=%c isGermline=%c "
                    "noNormal=%c covered=%c\n",
                    (unsigned long)l.tumorDepth, (unsigned long)l.normalDepth, tumorCovered ? 't' : 'f',
                    normalCovered ? 't' : 'f', germline ? 't' : 'f', haveNormal ? 'f' : 't', covered ? 't' : 'f');
        // The covered flag must be settled before this call, which prints it.
        if (l.flags & tnsnv::LOCUS_READ) writeWigValues(l);
        l.refBase = refAt(l.position);
        const uint8_t r = kBaseIndex[(uint8_t)l.refBase];
        bool any = false;
        // altStatus 0 keeps an allele in play; 1 marks the reference itself, 2 too small a
        // fraction and, from stage 2, 4 too low a LOD.
        for (int b = 0; b < 4; ++b) {
            if (b == r) {
                l.altStatus[b] = 1;
                continue;
            }
            const double den = (double)(l.tumorBaseCount[b] + l.tumorBaseCount[r]);
            // The allele is set against the reference alone: 18 reference bases, 2 of this base
            // and 5 of another give 2 / 20 = 0.1. With neither base present the result is 0.0
            // instead of a division by zero.
            l.tumorAlleleFrac[b] = den < 1 ? 0.0 : (double)l.tumorBaseCount[b] / den;
            if (l.tumorAlleleFrac[b] >= (double)a.min_tumor_allele_frac || a.out_all_locus)
                any = true;
            else
                l.altStatus[b] = 2;
        }
        if (!any)
            locusStatus[i] = 2;
        else
            stage1Positions.push_back(l.position);
    }
    // The step end closes the list, so it holds one entry more than there are survivors.
    stage1Positions.push_back(stepEnd);
    for (uint32_t i = 0; i < n; ++i) stage1Count[i + 1] = stage1Count[i] + (locusStatus[i] == 0 ? 1 : 0);
}

void TNsnv::Engine::writeWigValues(LocusPileup& l) {
    const TNsnv& a = *owner;
    const int32_t pos = (int32_t)l.position;
    if (wig.empty) {
        wig.empty = false;
        wig.firstPos = pos;
    } else if (pos != wig.nextPos || a.verbose_wiggle_file) {
        // A gap starts a new block in all open tracks, with a 1-based start: after position 99
        // nextPos is 100, so position 105 prints start=106. The first value of a piece prints no
        // header, even in verbose mode; its place is kept in wig.firstPos.
        for (int s = 2; s < 7; ++s)
            if (tempStreams[s]) fprintf(tempStreams[s], "fixedStep chrom=%s start=%d step=1\n", contigName, pos + 1);
    }
    if (tempStreams[2]) fputs(l.flags & tnsnv::LOCUS_COVERED ? "1\n" : "0\n", tempStreams[2]);
    if (tempStreams[3]) fputs(l.tumorQ20Depth >= 20 && l.normalQ20Depth >= 20 ? "1\n" : "0\n", tempStreams[3]);
    if (tempStreams[4]) {
        double power = a.tumorPower.get((int)l.tumorDepth);
        if (!a.normal_sample.empty()) {
            const bool germline = (l.flags & tnsnv::LOCUS_DBSNP) && !(l.flags & tnsnv::LOCUS_COSMIC);
            // The tumor and normal values are multiplied; without a normal sample the tumor value
            // stands alone.
            power *= (germline ? a.dbsnpNormalPower : a.normalPower).get((int)l.normalDepth);
        }
        fprintf(tempStreams[4], "%.6f\n", power);
    }
    if (tempStreams[5]) fprintf(tempStreams[5], "%lu\n", (unsigned long)l.tumorDepth);
    if (tempStreams[6]) fprintf(tempStreams[6], "%lu\n", (unsigned long)l.normalDepth);
    wig.nextPos = pos + 1;
}

// ---- stage 2 ----------------------------------------------------------------------------------------------------

void TNsnv::Engine::addLodTerm(uint32_t p, uint8_t b, uint8_t q) {
    LocusPileup& l = loci[p - stepStart];
    const uint8_t r = kBaseIndex[(uint8_t)l.refBase];
    const double e = errorProbByQual[q];
    for (int a = 0; a < 4; ++a) {
        if (l.altStatus[a] != 0) continue;
        const double f = l.tumorAlleleFrac[a];
        double term;
        // An error is spread evenly over the three other bases. With f = 0.1 and e = 0.01, the
        // allele's own base gives log10(0.099 + 0.003) = -0.99 and a reference base gives
        // log10(0.0003 + 0.891) = -0.05.
        if (b == r)
            term = log10(f * e / 3 + (1 - f) * (1 - e));
        else if (b == a)
            term = log10(f * (1 - e) + (1 - f) * e / 3);
        else
            term = otherBaseLogLikByQual[q];
        l.initTumorLod[a] += term - nullLogLikTable[r][a][b][q];
    }
}

void TNsnv::Engine::addSingleReadLods(const std::list<Read*>& reads) {
    const int minQ = owner->min_base_qual;
    for (const Read* r : reads) {
        if (!isTumor(r) || !stage1Hit(r, stage1Count)) continue;
        if (r->mapq == 0) continue;
        const char* bases = r->getBases();
        const uint8_t* quals = r->getQuals();
        ReadBlock blk;
        r->initBlocks(blk, stepStart, stepEnd, BLOCK_MATCH);
        clipShortFragment(*r, blk);
        while (r->nextBlock(blk))
            for (uint32_t p = blk.rstart; p < blk.rend; ++p) {
                if (locusStatus[p - stepStart] != 0) continue;
                const int q = blk.qstart + (int)(p - blk.rstart);
                if (q >= r->len) continue;
                const uint8_t b = kBaseIndex[(uint8_t)bases[q]];
                if (b > 3 || quals[q] < minQ) continue;
                addLodTerm(p, b, quals[q]);
            }
    }
}

void TNsnv::Engine::addMatePairLods(const std::list<Read*>& pairs) {
    const int minQ = owner->min_base_qual;
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        const Read* A = *it;
        if (++it == pairs.end()) break;
        const Read* B = *it;
        if (!isTumor(A)) continue;
        const bool hitA = stage1Hit(A, stage1Count), hitB = stage1Hit(B, stage1Count);
        if (!hitA && !hitB) continue;
        // A mate that touches no surviving position leaves its track blank. That loses nothing,
        // since the loop below looks only at surviving positions.
        if (hitA) trackMate(A, trackA, true);
        if (hitB) trackMate(B, trackB, true);
        const uint32_t lo = std::max(stepStart, std::min(A->pos, B->pos));
        const uint32_t hi = std::min(stepEnd, std::max(A->end, B->end));
        for (uint32_t p = lo; p < hi; ++p) {
            const uint32_t i = p - stepStart;
            if (locusStatus[i] != 0) continue;
            const uint8_t ref = kBaseIndex[(uint8_t)loci[i].refBase];
            // detect_pon is also what stage 1 passes for tumor pairs, so both stages pick the same
            // mate at a position.
            const int take = resolveMates(trackA.base[i], trackA.qual[i], trackA.del[i], trackB.base[i],
                                          trackB.qual[i], trackB.del[i], ref, owner->detect_pon);
            if (take == 0) continue;
            const Read* m = take == 1 ? A : B;
            const MateTrack& t = take == 1 ? trackA : trackB;
            if (m->mapq == 0 || t.qual[i] < minQ) continue;
            addLodTerm(p, t.base[i], t.qual[i]);
        }
        if (lo < hi) clearMates(lo, hi);
    }
}

void TNsnv::Engine::selectByInitLod() {
    const TNsnv& a = *owner;
    const uint32_t n = stepEnd - stepStart;
    for (uint32_t i = 0; i < n; ++i) {
        if (locusStatus[i] != 0) continue;
        LocusPileup& l = loci[i];
        bool any = false;
        for (int b = 0; b < 4; ++b) {
            if (l.altStatus[b] != 0) continue;
            // One allele at or above the limit keeps the whole position; with out_all_locus no
            // allele is dropped here.
            if (l.initTumorLod[b] < (double)a.min_init_tumor_lod && !a.out_all_locus)
                l.altStatus[b] = 4;
            else
                any = true;
        }
        if (!any)
            locusStatus[i] = 4;
        else
            stage2Positions.push_back(l.position);
    }
    stage2Positions.push_back(stepEnd);
    // The totals are rebuilt over the smaller set and drive both the read test and the list
    // numbers in stage 3.
    for (uint32_t i = 0; i < n; ++i) stage2Count[i + 1] = stage2Count[i] + (locusStatus[i] == 0 ? 1 : 0);
}

// ---- stage 3 ----------------------------------------------------------------------------------------------------

void TNsnv::Engine::collectObservations(const std::list<Read*>& reads) {
    const int minQ = owner->min_base_qual;
    std::vector<uint8_t> marks;
    // Mates are taken one by one and their overlap is not settled here, so a pair can leave two
    // observations at one position.
    for (const Read* r : reads) {
        if (!stage1Hit(r, stage2Count)) continue;
        const bool noisy = isNoisyRead(r);
        const bool tumor = isTumor(r);
        // One mark per read base: 0 for no indel nearby, 1 for an insertion, 2 for a deletion.
        marks.assign((size_t)std::max(r->len, 0), 0);
        if (tumor && hasIndel(r)) {
            int o = 0;
            for (int c = 0; c < r->n_cigar; ++c) {
                const uint32_t op = cigar_op(r->cigar[c]), len = cigar_oplen(r->cigar[c]);
                if (op == BAM_CINS || op == BAM_CDEL) {
                    const uint8_t m = op == BAM_CINS ? 1 : 2;
                    // The window reaches 5 bases to either side of read offset o, cut to the read.
                    // In 50M2D50M the deletion is met at o = 50 and bases 45 to 55 are marked 2.
                    // Where windows overlap, the earlier indel keeps its mark.
                    for (int k = std::max(0, o - 5); k < std::min(r->len, o + 6); ++k)
                        if (!marks[(size_t)k]) marks[(size_t)k] = m;
                }
                // Only operations that use up read bases move o; a deletion leaves it in place.
                if (op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP || op == BAM_CEQUAL || op == BAM_CDIFF)
                    o += (int)len;
            }
        }
        // Noisy reads and reads of mapping quality 0 are not dropped; they only lack a flag, so
        // code that uses the lists must test the flags it needs.
        const uint32_t common = (tumor ? tnsnv::OBS_TUMOR : 0u) | ((r->flag & 0x10) ? tnsnv::OBS_REVERSE : tnsnv::OBS_FORWARD) |
                                (r->mapq != 0 ? tnsnv::OBS_MAPQ : 0u) | (noisy ? 0u : tnsnv::OBS_CLEAN);
        const char* bases = r->getBases();
        const uint8_t* quals = r->getQuals();
        ReadBlock blk;
        r->initBlocks(blk, stepStart, stepEnd, BLOCK_MATCH | BLOCK_DEL);
        clipShortFragment(*r, blk);
        while (r->nextBlock(blk))
            for (uint32_t p = blk.rstart; p < blk.rend; ++p) {
                const uint32_t i = p - stepStart;
                if (locusStatus[i] != 0) continue;
                std::vector<ReadObservation>& list = (tumor ? tumorObservations : normalObservations)[stage2Count[i]];
                if (blk.kind == BLOCK_MATCH) {
                    const int q = blk.qstart + (int)(p - blk.rstart);
                    // This also guards marks, which is empty for a record without bases.
                    if (q >= r->len) continue;
                    const uint8_t b = kBaseIndex[(uint8_t)bases[q]];
                    if (b > 3) continue;
                    uint32_t flags = common | tnsnv::OBS_BASE | (quals[q] >= minQ ? tnsnv::OBS_QUAL : 0u);
                    if (tumor && marks[(size_t)q] == 2) flags |= tnsnv::OBS_NEAR_DEL;
                    if (tumor && marks[(size_t)q] == 1) flags |= tnsnv::OBS_NEAR_INS;
                    list.push_back(ReadObservation{flags, errorProbByQual[quals[q]], r, b, quals[q]});
                } else {
                    // A deleted position is recorded without OBS_BASE and OBS_QUAL. Base 0, error
                    // 1e-6 and quality 60 are fixed fillers, so base 0 must not be read as a
                    // called base.
                    list.push_back(ReadObservation{common, 1e-6, r, 0, 60});
                }
            }
    }
}
