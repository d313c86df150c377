// Region calculation of the Haplotyper engine: the candidate events of the assembled haplotypes, the read clips
// of the likelihood window, the read x haplotype pair-HMM in pool tasks, realignment of the reads to their best
// haplotype, the assembly histograms, the haplotype BAM records and the debug dumps; then site calling
// (HaplotyperCall.cpp) and the region's gVCF reference blocks.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/HaplotyperSite.h"
#include "algo/vcall/PairHMM.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/genome/Contig.h"

using namespace HaplotyperSite;

namespace {

// The pair-HMM's view of a haplotype: its bases, or the code byte of a symbolic haplotype.
Allele haplotypeAllele(const Haplotype& h, bool reference) {
    // A stored length of 0 falls back to the terminated string's length. A name in angle brackets
    // is then swapped for its code, with length 1, so the pair-HMM does not see the name's letters
    // as bases.
    int len = (int)h.length;
    if (len == 0 && h.bases) len = (int)strlen(h.bases);
    Allele a(h.bases, len, reference ? 1u : 0u);
    if (len >= 3 && h.bases[0] == '<' && h.bases[len - 1] == '>') {
        a.bases = lookupSymbolicAllele(h.bases, len);
        a.length = 1;
    }
    return a;
}

void printCigar(FILE* out, const uint32_t* ops, int n) {
    // The length sits above the low four bits and the operation in them, so the value 1600 prints
    // as 100M.
    for (int i = 0; i < n; ++i) fprintf(out, "%u%c", ops[i] >> 4, Cigar::letter(ops[i]));
}

}  // namespace

// Forwards to the free function of the same name; ref is dereferenced and must not be null.
void Haplotyper::Engine::realignReadChunk(const std::vector<const Haplotype*>& haplotypes,
                                          const std::vector<double>& likelihoods, const Haplotype* ref,
                                          std::vector<ReadClip>& clips, uint32_t first, uint32_t end, int debugFlags) {
    HaplotyperSite::realignReadChunk(haplotypes, likelihoods, *ref, clips, first, end, debugFlags);
}

// Widens [start, end) by ext on both sides within the contig, or narrows it when ext is negative.
// Bounds that cross collapse to an empty interval at outStart: 100 to 120 with -15 gives 115 and
// 105, so both become 115. Without a contig only the lower limit of 0 applies in practice.
void Haplotyper::Engine::extendClamped(Locus start, Locus end, int ext, Locus& outStart, Locus& outEnd) const {
    const int64_t len = ctx->contig ? (int64_t)ctx->contig->length : INT64_MAX;
    outStart = (Locus)std::clamp<int64_t>((int64_t)start - ext, 0, len);
    outEnd = (Locus)std::clamp<int64_t>((int64_t)end + ext, 0, len);
    if (outEnd < outStart) outEnd = outStart;
}

// The site arrays start at position base while refBases starts at refStart, so the pointers need
// different offsets to meet at from. The arrays must already be filled for [from, to) with that
// same base.
void Haplotyper::Engine::emitReferenceBlocks(Locus from, Locus to, Locus base) {
    if (from >= to) return;
    addReferenceSites(from, to, refBases.data() + (from - refStart), siteDepths + (from - base),
                      likelihoodRow(0, from - base), ploidy);
}

// Resets the site arrays and fills them for the whole region in one pass, with row 0 at
// region.start. Anything accumulated before is lost, so this replaces regionSiteConfidence and
// does not add to it.
void Haplotyper::Engine::wholeRegionConfidence(const Interval& region, const std::vector<ReadClip>& clips) {
    static TimerStats* timer = getTimer("calc_inactive");
    ScopedTimer scope(timer);
    Locus lo, refEnd;
    extendClamped(region.start, region.end, region_extension, lo, refEnd);
    resetSiteArrays(region.end - region.start);
    // The max keeps the reference window over the whole region even when a negative extension
    // pulls refEnd inside it.
    accumulateRefConfidence(region.start, region.end, region.start, std::max(refEnd, region.end), clips, 6, 10);
}

// Fills the region's site arrays in three stretches: before, inside and after the trimmed part.
// All three pass region.start as base, so their rows join up in one array that is reset only once.
// A region of 1000 to 1300 trimmed to 1100 to 1200, with extension 100, uses clip windows of 900
// to 1200 and 1100 to 1400 for the outer stretches.
void Haplotyper::Engine::regionSiteConfidence(const Interval& region, const Interval& trimmed,
                                              const Interval& trimmedPadded,
                                              const std::vector<ReadClip>& regionClips, std::vector<ReadClip>& clips,
                                              const std::list<Read*>& reads) {
    static TimerStats* timer = getTimer("calc_inactive");
    ScopedTimer scope(timer);
    resetSiteArrays(region.end - region.start);
    Locus a, b;
    // Before the trimmed part: clips of a window around it.
    extendClamped(region.start, trimmed.start, region_extension, a, b);
    makeReadClips(a, b, (uint8_t)min_base_qual, reads, clips, (int)clip_flags);
    linkOverlappingMates(clips, 20, 0, 255);
    // Has to run before clips is used again for the stretch after the trimmed part.
    if (region.start < trimmed.start) accumulateRefConfidence(region.start, trimmed.start, region.start, b, clips, 6, 10);
    // The trimmed part: the region's own clips (the realigned copies' originals).
    if (trimmed.start < trimmed.end)
        accumulateRefConfidence(trimmed.start, trimmed.end, region.start, trimmedPadded.end, regionClips, 6, 10);
    // After it.
    extendClamped(trimmed.end, region.end, region_extension, a, b);
    makeReadClips(a, b, (uint8_t)min_base_qual, reads, clips, (int)clip_flags);
    linkOverlappingMates(clips, 20, 0, 255);
    if (trimmed.end < region.end) accumulateRefConfidence(trimmed.end, region.end, region.start, b, clips, 6, 10);
}

void Haplotyper::Engine::writeHaplotypeBam(const Interval& region, const std::vector<const Haplotype*>& haplotypes,
                                           const Haplotype& refHap, const std::vector<ReadClip>& clips,
                                           const std::vector<ReadClip>& realigned,
                                           const std::vector<double>& likelihoods) {
    // A region that straddles a piece boundary is calculated by both pieces; its records come from the piece
    // that holds its start.
    if (region.start < ctx->shard.start) return;
    // Computed in 64 bits because the difference can be negative. It is raised to 0 only for a
    // positive extension, and capped at INT32_MAX before the cast to int.
    int64_t limit = (int64_t)region.start - region_extension;
    if (region_extension >= 1 && limit < 0) limit = 0;
    bamWriter->flushBefore((int)std::min<int64_t>(limit, INT32_MAX));
    const uint32_t s = (uint32_t)refHap.loc.start, e = (uint32_t)refHap.loc.end;
    const Read& templ = *realigned[0].read;
    for (size_t h = 0; h < haplotypes.size(); ++h)
        bamWriter->push(HapBamWriter::haplotypeRecord(*haplotypes[h], templ, s, e, h));
    const size_t nHaps = haplotypes.size();
    for (size_t j = 0; j < realigned.size(); ++j) {
        const double* row = likelihoods.data() + j * nHaps;
        // A read pointer that differs from the original clip's means realignment created a
        // RealignedRead, which makes the cast valid. Otherwise a temporary one is built from the
        // clip, so both cases go through readRecord.
        if (realigned[j].read != clips[j].read) {
            bamWriter->push(HapBamWriter::readRecord(*static_cast<const RealignedRead*>(realigned[j].read), s, e, j,
                                                     row, (int)nHaps));
        } else {
            RealignedRead own(realigned[j], true);
            bamWriter->push(HapBamWriter::readRecord(own, s, e, j, row, (int)nHaps));
        }
    }
}

void Haplotyper::Engine::calcRegion(const Interval& region, const Interval& trimmed, const Interval& trimmedPadded,
                                    const std::vector<const Haplotype*>& haplotypes, std::vector<ReadClip>& clips,
                                    const std::list<Read*>& reads, VarMap& map) {
    static TimerStats* buildTimer = getTimer("build_variants");
    static TimerStats* clipTimer = getTimer("clip_region");
    static TimerStats* hmmTimer = getTimer("pairhmm");
    const bool gvcf = emitMode == 3;
    const bool givenOpen = given != nullptr;
    // Marks how far the region's reference blocks have been written. If it is still here after
    // callSites, the end of this function fills the site arrays itself.
    gvcfCursor = region.start;

    // Candidate events of every haplotype against the reference haplotype.
    const Haplotype* refHap = nullptr;
    int refIndex = -1;
    std::vector<Allele> hapAlleles;
    {
        ScopedTimer scope(buildTimer);
        // The first haplotype marked as reference is used; its index is passed on to callSites.
        for (size_t h = 0; h < haplotypes.size() && !refHap; ++h)
            if (haplotypes[h]->isRef) {
                refHap = haplotypes[h];
                refIndex = (int)h;
            }
        if (!refHap) throw RuntimeError("ref != 0");
        std::vector<Event> events;
        hapAlleles.reserve(haplotypes.size());
        for (size_t h = 0; h < haplotypes.size(); ++h) {
            const Haplotype& hap = *haplotypes[h];
            events.clear();
            hap.getEvents(*refHap, events, 0);
            // Starts at -1 for each haplotype, a value no position can equal, so events of
            // different haplotypes are never merged with each other.
            int64_t lastStart = -1;
            for (const Event& e : events) {
                if (!eventTypeCalled(e.type, variantTypes)) continue;
                const uint32_t pos = (uint32_t)e.loc.start;
                // With given alleles, the positions already in the map decide which events are
                // kept; no new position is opened.
                if (givenOpen && map.find(pos) == map.end()) continue;
                const char* rb = refHap->bases + (e.loc.start - refHap->loc.start);
                const int rlen = e.loc.end - e.loc.start;
                const char* ab = hap.bases + e.offset;
                if (!upperNucleotides(rb, rlen) || !upperNucleotides(ab, e.length)) continue;
                if (e.type == Event::CLIPPED_END) {
                    // A breakend: an entry of its own, never merged; the clipped bases lie at the haplotype's
                    // start (offset 0) or end.
                    VarMapEntry entry;
                    entry.hapIndex = (int)h;
                    entry.ref = Allele(rb, rlen, 0);
                    entry.alt = Allele(ab, e.length, kBreakendFlag | (e.offset == 0 ? 2u : 3u));
                    map[pos].push_back(entry);
                    // Prevents a following event at the same position from being merged into the
                    // breakend entry.
                    lastStart = -1;
                    continue;
                }
                // Several events of one haplotype at the same start become one entry that spans
                // the longest of them. Reference and alternate lengths of 1 and 1 followed by 1
                // and 3 give 1 and 3. back() is this haplotype's own entry, because lastStart is
                // set only right after its push.
                if (lastStart == (int64_t)pos) {
                    VarMapEntry& last = map[pos].back();
                    last.ref.length = std::max(last.ref.length, rlen);
                    last.alt.length = std::max(last.alt.length, e.length);
                    continue;
                }
                VarMapEntry entry;
                entry.hapIndex = (int)h;
                entry.ref = Allele(rb, rlen, 0);
                entry.alt = Allele(ab, e.length, e.type != Event::SUBSTITUTION ? 0x80000000u : 0u);
                map[pos].push_back(entry);
                lastStart = pos;
            }
            // Added for every haplotype, even one without events, so hapAlleles[h] always matches
            // haplotypes[h].
            hapAlleles.push_back(haplotypeAllele(hap, &hap == refHap));
        }
    }

    // Read clips of the likelihood window.
    std::vector<ReadClip> regionClips;
    {
        ScopedTimer scope(clipTimer);
        makeReadClips(trimmedPadded.start, trimmedPadded.end, (uint8_t)min_base_qual, reads, regionClips,
                      (int)clip_flags);
        if (trim_str_errors >= 2) clipStrErrors(regionClips, 5, min_base_qual, refBases, refStart, refEnd, &map);
        linkOverlappingMates(regionClips, 20, 0, 255);
        // Half of trim_large_insert, rounded up, is passed on: 5 becomes 3.
        if (trim_large_insert >= 1)
            trimLargeIndels(regionClips, trimmedPadded.start, trimmedPadded.end, (trim_large_insert + 1) / 2);
        if (anchor_thresh >= 1 && anchor_length >= 1) {
            ReadClip::setEdgePads(trimmedPadded.start, trimmedPadded.end, regionClips, anchor_thresh, anchor_length);
            // Haplotypes reaching the window's edges are extended for reads with edge pads.
            for (size_t h = 0; h < haplotypes.size(); ++h) {
                if ((Locus)haplotypes[h]->loc.start <= trimmedPadded.start) hapAlleles[h].flags |= 2;
                if ((Locus)haplotypes[h]->loc.end >= trimmedPadded.end) hapAlleles[h].flags |= 4;
            }
        }
    }
    const size_t n = regionClips.size(), m = haplotypes.size();
    // One row per clip and one column per haplotype, so clip i against haplotype h is at i * m +
    // h. Later steps rely on this layout and on row i belonging to regionClips[i].
    std::vector<double> likelihoods(n * m, 0.0);
    const uint32_t flagMask = read_flag_mask & 0xFFFFFF;
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        const ReadClip& c = regionClips[i];
        // Unusable clips keep their row, so indices still line up, and are marked in its first
        // column only. The minimum of ten read bases matches the one accumulateClips applies.
        if (c.eoff - c.soff < 10 || c.read->mapq < min_map_qual || (c.read->extFlag() & flagMask) != 0)
            likelihoods[i * m] = excludedMarker();
        else
            ++kept;
    }
    // The twin calls the given alleles even when no clip takes part.
    if (kept == 0 && !(germvane && givenOpen)) {
        // Without usable clips no site is called, but a gVCF still needs its reference blocks, so
        // the whole region is written as such before returning.
        if (gvcf) {
            wholeRegionConfidence(region, clips);
            emitReferenceBlocks(region.start, region.end, region.start);
        }
        return;
    }

    const int dbg = debugLocations.empty() ? 0 : debugFlagsFor(trimmed.contig, trimmed.start, trimmed.end);
    if (dbg & 8)
        fprintf(stderr, "+%s:%u-%u R%zuxH%zu\n", trimmed.contig, trimmed.start, trimmed.end, n, m);
    const int32_t hmmDebug = (dbg & 8) ? -1 : 0;

    // Read x haplotype likelihoods, in runs of whole rows on the pool.
    thread_coop* pool = ctx->coop;
    RowRanges ranges;
    likelihoodRanges(n, m, phmm_chunk_size, ranges);
    if ((dbg & 8) && phmm_chunk_size >= 1 && (uint64_t)phmm_chunk_size < (uint64_t)n * m)
        fprintf(stderr, "CHUNK %s:%u-%u R%zuxH%zu split into %zu chunks\n", trimmed.contig, trimmed.start,
                trimmed.end, n, m, ranges.size());
    const PairHMM* pairHmm = hmm;
    // The tasks write straight into the shared matrix, each into its own rows first to end, so
    // they take no lock.
    runRanges(pool, ranges, [&](uint32_t first, uint32_t end) {
        ScopedTimer scope(hmmTimer);
        calcLikelihoodChunk(pairHmm, regionClips, hapAlleles, likelihoods.data(), first, end, hmmDebug);
    });

    // Realignment of every clip to its best haplotype.
    std::vector<ReadClip> realigned(regionClips);
    std::vector<const Haplotype*> hapPtrs(haplotypes);
    // Realigned reads are owned here until the region is done, also when a step below throws.
    struct Cleanup {
        std::vector<ReadClip>& realigned;
        const std::vector<ReadClip>& original;
        ~Cleanup() {
            for (size_t j = 0; j < realigned.size(); ++j)
                if (realigned[j].read != original[j].read) delete realigned[j].read;
        }
    } cleanup{realigned, regionClips};
    RowRanges runs;
    // Without a pool all n clips are asked for as one run; with one, the run size is 200.
    realignRanges(n, pool ? 200 : n, runs);
    runRanges(pool, runs, [&](uint32_t first, uint32_t end) {
        HaplotyperSite::realignReadChunk(hapPtrs, likelihoods, *refHap, realigned, first, end, dbg & 0xFF);
    });

    if (output_assemble_metric) {
        size_t total = 0, unmatched = 0;
        for (size_t i = 0; i < n; ++i) {
            const double v = likelihoods[i * m];
            // Excluded clips hold a NaN and drop out of the total, while unmatched clips are
            // counted in both numbers.
            if (!std::isnan(v) || isUnmatched(v)) ++total;
            if (isUnmatched(v)) ++unmatched;
        }
        std::lock_guard<std::mutex> lock(metricsMutex);
        // Integer division gives a bucket from 0 to 100: 3 unmatched clips out of 40 fall into
        // bucket 7. The lock is needed because the histograms are shared, and a region without
        // counted clips adds nothing here.
        if (total > 0) stats.hist_poor_read_ratio[unmatched * 100 / total] += 1;
        // Regions with 128 or more haplotypes share the last bucket.
        stats.hist_hcnt[std::min<size_t>(m, 128)] += 1;
    }

    if (bamWriter) writeHaplotypeBam(region, haplotypes, *refHap, regionClips, realigned, likelihoods);

    if (dbg & 16) {
        for (size_t h = 0; h < m; ++h) {
            const Haplotype& hap = *haplotypes[h];
            fprintf(stderr, "%s\t%d\t%zu\t", &hap == refHap ? "REF" : "HAP", hap.loc.start + 1, hap.length);
            printCigar(stderr, hap.cigar.data(), (int)hap.cigar.size());
            fprintf(stderr, "\t%.*s\n", (int)hap.length, hap.bases);
        }
        for (size_t j = 0; j < n; ++j) {
            const double* row = likelihoods.data() + j * m;
            // Clips without usable likelihoods have a NaN in the first column and are left out of
            // the dump.
            if (std::isnan(row[0])) continue;
            const ReadClip& c = realigned[j];
            fprintf(stderr, "%s\t%u\t%d\t", c.read->name, c.sloc + 1, c.eoff - c.soff);
            printCigar(stderr, c.read->cigar, c.read->n_cigar);
            for (size_t h = 0; h < m; ++h) fprintf(stderr, "\t%f", row[h]);
            fputc('\n', stderr);
        }
    }

    // Gets both clip lists, so the realigned reads must still be alive here; the cleanup object
    // frees them only when the function ends.
    callSites(region, trimmed, trimmedPadded, haplotypes, refIndex, likelihoods, regionClips, realigned, clips, reads,
              map);

    // Records held back so far are written in their stored order, ahead of the closing reference
    // blocks below.
    if (holdRecords) {
        holdRecords = false;
        for (const VariantContext& rec : heldRecords) writeRecord(rec);
        heldRecords.clear();
    }
    if (gvcf) {
        // A cursor that has moved means the site arrays are already filled with region.start as
        // base, so only the rest up to region.end is written. A cursor at or beyond region.end
        // leaves nothing to write.
        if (gvcfCursor == region.start) wholeRegionConfidence(region, clips);
        if (gvcfCursor < region.end) emitReferenceBlocks(gvcfCursor, region.end, region.start);
    }
}
