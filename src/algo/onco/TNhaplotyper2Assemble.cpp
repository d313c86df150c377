// TNhaplotyper2::Engine local assembly: the assembly plan of the mode word, the read-threading step (sequence
// graphs, or the multi-k path graph with mode bit 8), the feature-graph step, and the given alleles written into
// the first assembled haplotypes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadSequenceList.h"
#include "algo/onco/TNhaplotyper2.h"
#include "algo/vcall/HaplotyperAssemble.h"
#include "base/Logger.h"
#include "base/Timer.h"

using namespace tnhap2;

namespace {

// Both loggers are built together on the first call and then live for the whole run, so the
// engines share them and the returned reference stays valid.
Logger& assemblyLogger(bool somavane) {
    static Logger tn("TNhaplotyper2"), sv("Somavane2");
    return somavane ? sv : tn;
}

}  // namespace

// The steps run in a fixed order and all add to the same set: k-mer assembly, then the given
// alleles, then the feature graph. Since the last step may depend on how many haplotypes the set
// holds by then, moving a step changes which assemblers run.
void TNhaplotyper2::Engine::assembleReads(const Interval& padded, const Haplotype& ref,
                                          const std::vector<ReadClip>& clips, AssemblyResultSet& set, int depth,
                                          const VarMap& given, const Interval& active, int median, int meanQual) {
    const int dbg = debugLevelAt(padded);
    FILE* trace = (dbg & 4) ? stderr : nullptr;
    Logger& log = assemblyLogger(owner->somavane);
    // Bit 8 only picks the multi-k variant of the k-mer step, and bit 16 is a downsampling switch
    // that Somavane2 alone strips here. Mode 9, for example, gives plan 1 for either caller, while
    // mode 25 gives plan 1 for Somavane2 and 17 for TNhaplotyper2.
    const int plan = assemble_mode & ~(owner->somavane ? 24 : 8);
    const tnhap2::AssemblyPlan a = tnhap2::assemblyPlan(plan, assemble_mode, depth, resample_depth);
    const bool kmer = a.kmer, fg = a.feature, fgWhenSingle = a.featureWhenSingle;
    if (trace) {
        fprintf(trace, "extened active region %s:%u-%u\n", padded.contig, padded.start + 1, padded.end);
        fprintf(trace, "refHaplotype : ");
        ref.printEvents(trace, ref, true);
        fputc('\n', trace);
        log.info("%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", padded.contig, (int)padded.start,
                 (int)padded.end, (unsigned long)clips.size(), fg || fgWhenSingle ? 't' : 'f', kmer ? 't' : 'f');
    }
    if (kmer) {
        if (assemble_mode & 8)
            assembleMultiKmer(padded, ref, clips, set, active, median, meanQual, dbg);
        else
            assembleSequenceGraph(ref, clips, set, dbg);
        // Injection comes before the haplotype count is tested below, so a given allele that adds
        // a second haplotype also keeps the single-haplotype fallback from running. It is part of
        // the k-mer branch: a plan with the feature graph alone does not inject.
        if (!given.empty() && !owner->somavane) injectGivenAlleles(ref, given, set);
        if (trace)
            log.info("after hc assembler, got %d haplotypes on %s:%d-%d", (int)set.haplotypes.size(), padded.contig,
                     (int)padded.start, (int)padded.end);
    }
    if (fg || (fgWhenSingle && set.haplotypes.size() < 2)) {
        static TimerStats* timer = getTimer("fg_assemble");
        ScopedTimer t(timer);
        // The explicit this-> is needed because the local bool fg hides the Param member of the
        // same name, which holds the feature-graph settings.
        FeatureGraphAssembler assembler(&this->fg);
        assembler.debugFlags = dbg & 4;
        assembler.assemble(&ref, clips, &set);
        if (trace)
            log.info("after fg assembler, got %d haplotypes on %s:%d-%d", (int)set.haplotypes.size(), padded.contig,
                     (int)padded.start, (int)padded.end);
    }
    if (trace) hapasm::traceAssembledHaplotypes(trace, ref, set);
}

void TNhaplotyper2::Engine::assembleSequenceGraph(const Haplotype& ref, const std::vector<ReadClip>& clips,
                                                  AssemblyResultSet& set, int dbg) {
    // The list must not be empty, as the result of min_element is dereferenced unchecked. The
    // reads are prepared with the smallest k, while the assembler gets the whole list through
    // kmerSizes.
    const int k0 = *std::min_element(kmer_sizes.begin(), kmer_sizes.end());
    HCLocalAssembler hc;
    hc.debugFlags = dbg & 4;
    hc.minBaseQuality = asm_min_base_qual;
    hc.pruneFactor = prune_factor;
    hc.kmerSizes = &kmer_sizes;
    hc.anchorPad = 0;
    // A prune_factor of 0 means adaptive pruning, driven by the four prune_* settings below; a
    // positive value turns it off.
    hc.adaptivePrune = prune_factor == 0;
    hc.adaptiveErrorRate = prune_init_err;
    hc.adaptiveKeepThreshold = prune_min_lod;
    hc.adaptiveBranchThreshold = prune_min_seed_lod;
    hc.adaptiveMaxBranches = prune_max_variants;
    std::unique_ptr<GRAPH::ReadSequenceList> list(
        hc.getReadSequenceList(clips, ref, std::vector<const Haplotype*>(), (dbg & 4) ? stderr : nullptr, k0));
    hc.runLocalAssembly(*list, ref, set);
}

// TNhaplotyper2 assembles all clips with a preset pruning factor and returns early. Somavane2 goes
// on to thin the clips and computes its own factor from depth and quality before it assembles.
void TNhaplotyper2::Engine::assembleMultiKmer(const Interval& padded, const Haplotype& ref,
                                              const std::vector<ReadClip>& clips, AssemblyResultSet& set,
                                              const Interval& active, int median, int meanQual, int dbg) {
    (void)padded;
    FILE* trace = (dbg & 4) ? stderr : nullptr;
    const bool sv = owner->somavane;
    MultiKmerAssembler mk;
    mk.debugFlags = dbg & 4;
    mk.minBaseQuality = asm_min_base_qual;
    // This assembler has no adaptive mode switched on here, so 0 is replaced by 2. The value holds
    // for TNhaplotyper2 only; Somavane2 overwrites it further down.
    mk.pruneFactor = prune_factor == 0 ? 2 : prune_factor;
    mk.maxPruneFactor = 15;
    mk.anchorPad = 0;
    mk.minKmerSize = sv ? prune.kmerSize : *std::min_element(kmer_sizes.begin(), kmer_sizes.end());
    mk.maxIndelLen = 100;
    mk.maxHapCnt = 128;
    mk.maxNonPathVertexNum = sv ? 3000 : 500;
    mk.dp = 10;
    mk.maskMismatches = false;
    mk.cigarFlag = false;
    mk.cigarParam = 0;
    mk.iterativeCigar = true;
    mk.fixupFlag = false;
    mk.estimateMode = 0;
    mk.maxInitHapCnt = -1;
    mk.maxKmerSize = -1;
    const int k0 = mk.minKmerSize;
    if (!sv) {
        std::unique_ptr<GRAPH::ReadSequenceList> list(
            mk.getReadSequenceList(clips, ref, std::vector<const Haplotype*>(), trace, k0));
        mk.runLocalAssembly(*list, ref, set);
        return;
    }

    // Somavane2 thins deep regions to the depth at which a true k-mer is still seen about four times over the
    // errors of the region's mean base quality, and derives the pruning factor from the depth that is left.
    int64_t lengthSum = 0;
    for (const ReadClip& c : clips) lengthSum += c.eoff - c.soff;
    // Mean clip length in read bases, rounded down. With no clips it is 0, which avoids the
    // division and also skips the downsampling below.
    const int L = clips.empty() ? 0 : (int)(lengthSum / (int64_t)clips.size());
    // Phred quality to error probability: a mean quality of 20 gives 0.01, and 30 gives 0.001.
    const double e = std::pow(10.0, -(double)(meanQual % 128) / 10.0);
    int keptDepth = median;
    std::vector<ReadClip> kept;
    // Clips no longer than k hold no usable k-mer span, and the divisor L - k0 would be zero or
    // negative.
    if (L > k0) {
        // A read of length L covers a locus with about (L - k0) / L of its k-mers, so this is the
        // read depth whose k-mer depth is 4 / e. With L = 100, k0 = 25 and e = 0.01 it is 400 *
        // 100 / 75, rounded to 533.
        const double target = std::nearbyint((double)L * (4.0 / e) / (double)(L - k0));
        // The comparison is made in double, before the cast to int, because a high quality makes
        // the target very large. Passing it means the cast fits and the integer division below has
        // a divisor of at least 1.
        if (target >= 1 && target < (double)median) {
            static TimerStats* timer = getTimer("assemble_region_downsample");
            ScopedTimer t(timer);
            GenomeLoc activeLoc;
            activeLoc.contigName = active.contig;
            activeLoc.start = (int32_t)active.start;
            activeLoc.end = (int32_t)active.end;
            // The thinning argument is at least 2, since the target is below the median: a median
            // of 2000 and a target of 533 give 3 + 1 = 4. The call receives keptDepth by pointer,
            // and the pruning factor is later computed from it.
            AssemblerBase::downSampleEvenly(clips, kept, ref.loc, median / (int)target + 1, &keptDepth, activeLoc,
                                            (assemble_mode & 16) != 0);
        }
    }
    const std::vector<ReadClip>& use = kept.empty() ? clips : kept;
    // When nothing was kept, the full clips are used, so the depth has to go back to the median
    // whatever the call left in keptDepth.
    if (kept.empty()) keptDepth = median;
    std::unique_ptr<GRAPH::ReadSequenceList> list(
        mk.getReadSequenceList(use, ref, std::vector<const Haplotype*>(), trace, k0));
    const int Lp = list->segmentCount > 0 ? (int)(list->totalSegmentBases / list->segmentCount) : 0;
    // With e * depth errors expected at a locus, this is that mean plus three standard deviations
    // (Poisson), scaled from read depth to k-mer depth. For e = 0.01, depth 400, Lp = 100 and k0 =
    // 25 it is (6 + 4) * 75 / 100 = 7.5, cut to 7. Segments shorter than k make it negative, hence
    // the clamp to 0 on the next line.
    const double factor = Lp > 0 ? (3.0 * std::sqrt(e * keptDepth) + e * keptDepth) * (Lp - k0) / Lp : 0.0;
    mk.pruneFactor = std::max(0, (int)factor);
    mk.setPruneParam(prune, 0, -1);
    if (trace)
        fprintf(trace,
                "Assembler inputs: original reads %u, downsampled reads %u, original median dp %d, downsampled "
                "median dp %d, read_length %d, minKmerSize %d, prune_factor %d\n",
                (unsigned)clips.size(), (unsigned)use.size(), median, keptDepth, Lp, k0, mk.pruneFactor);
    mk.runLocalAssembly(*list, ref, set);
}

// Given alleles not yet carried by a haplotype are written into the first haplotypes of the set.
void TNhaplotyper2::Engine::injectGivenAlleles(const Haplotype& ref, const VarMap& given, AssemblyResultSet& set) {
    std::vector<Event> events;
    // Events of all haplotypes lie in one flat vector; those of haplotype hi are firstEvent[hi] up
    // to firstEvent[hi + 1]. The reference gets an empty range, and the extra entry pushed after
    // the loop closes the last one.
    std::vector<size_t> firstEvent;
    for (const Haplotype* h : set.haplotypes) {
        firstEvent.push_back(events.size());
        if (!h->isRef) h->getEvents(ref, events, max_mnp_distance);
    }
    firstEvent.push_back(events.size());
    // Only the first five haplotypes serve as templates, though the search for an allele already
    // present looks at the events of all of them.
    const size_t K = std::min<size_t>(5, set.haplotypes.size());
    std::vector<std::unique_ptr<Haplotype>> pending;
    std::vector<bool> pendingFromRef;
    // Owns the spliced bases that the pending haplotypes point into. A list keeps its strings in
    // place as it grows; in a vector, reallocation could leave those pointers dangling.
    std::list<std::string> store;
    for (const auto& [p, entries] : given) {
        for (const VarMapEntry& g : entries) {
            // Length 0 marks a dropped alternative, which has nothing to splice.
            if (g.alt.length == 0) continue;
            const int R = g.ref.length, A = g.alt.length;
            bool present = false;
            for (const Event& ev : events) {
                if ((Locus)ev.loc.start != p) continue;
                if (ev.type == Event::DELETION)
                    present = present || ev.loc.end - ev.loc.start == R;
                else if (ev.type == Event::SUBSTITUTION || ev.type == Event::INSERTION)
                    present = present || (ev.length == A && memcmp(ev.haplotype->bases + ev.offset, g.alt.bases, (size_t)A) == 0);
                else
                    present = true;
            }
            if (present) continue;
            for (size_t hi = 0; hi < K; ++hi) {
                const Haplotype* h = set.haplotypes[hi];
                // The allele's whole reference span must lie inside the template, so an allele
                // that crosses its edge is skipped for this haplotype.
                if (!((Locus)h->loc.start <= p && p + (Locus)R <= (Locus)h->loc.end)) continue;
                // Starts as the distance of p from the template's start and is then shifted by the
                // insertions and deletions the loop passes; substitutions leave it alone.
                int64_t n = (int64_t)p - h->loc.start;
                bool ok = true;
                for (size_t ei = firstEvent[hi]; ei < firstEvent[hi + 1]; ++ei) {
                    const Event& ev = events[ei];
                    if ((Locus)ev.loc.start >= p + (Locus)R) break;
                    // An event reaching past p overlaps the allele and rules the template out. One
                    // ending exactly at p is tolerated only if the allele keeps its length: at p =
                    // 100 an event over 95 to 100 lets a 1-to-1 allele through but blocks a 1-to-3
                    // one.
                    if ((Locus)ev.loc.end > p || ((Locus)ev.loc.end == p && R != A)) {
                        ok = false;
                        break;
                    }
                    if (ev.type == Event::INSERTION) n += ev.length;
                    if (ev.type == Event::DELETION) n -= ev.loc.end - ev.loc.start;
                }
                // These bounds must hold before the splice, because the tail length h->length - (n
                // + R) is unsigned and would wrap.
                if (!ok || n < 0 || n + R > (int64_t)h->length) continue;
                std::string bases(h->bases, (size_t)n);
                bases.append(g.alt.bases, (size_t)A);
                bases.append(h->bases + n + R, h->length - (size_t)(n + R));
                Cigar cigar;
                // A replacement of equal length leaves the alignment shape alone, so the
                // template's CIGAR is reused; otherwise one aligned element has to be split around
                // a new indel.
                if (A == R) {
                    cigar = h->cigar;
                } else {
                    // Counts template bases, not reference bases, to match n; deletions therefore
                    // do not advance it.
                    int64_t consumed = 0;
                    bool made = false;
                    for (size_t ci = 0; ci < h->cigar.size() && ok; ++ci) {
                        const uint32_t op = h->cigar.data()[ci];
                        const int64_t len = op >> 4;
                        const int type = (int)(op & 0xf);
                        const bool indel = type == Cigar::I || type == Cigar::D;
                        // Existing indels, elements ending at or before n and everything after the
                        // split are copied unchanged.
                        if (indel || made || consumed + len <= n) {
                            cigar.append((uint32_t)len, type);
                            if (type != Cigar::D) consumed += len;
                            continue;
                        }
                        // The walk has passed n without splitting, so n lies inside an existing
                        // insertion, where the new indel cannot be placed.
                        if (n < consumed) {
                            ok = false;
                            break;
                        }
                        // The indel goes after the allele's first base. For 100M and n = 40, a
                        // 1-to-3 insertion gives 41M 2I 59M, and a 4-to-1 deletion gives 41M 3D
                        // 56M. The bounds checks in both branches keep at least one aligned base
                        // after the indel, so no element of length zero is written.
                        if (R < A) {
                            if (!(n + 1 < consumed + len)) {
                                ok = false;
                                break;
                            }
                            cigar.append((uint32_t)(n - consumed + 1), type);
                            cigar.append((uint32_t)(A - R), Cigar::I);
                            cigar.append((uint32_t)(consumed + len - n - 1), type);
                        } else {
                            if (!(n + (R - A) + 1 < consumed + len)) {
                                ok = false;
                                break;
                            }
                            cigar.append((uint32_t)(n - consumed + 1), type);
                            cigar.append((uint32_t)(R - A), Cigar::D);
                            cigar.append((uint32_t)(consumed + len - n - 1 - (R - A)), type);
                        }
                        consumed += len;
                        made = true;
                    }
                    if (!ok || !made) continue;
                }
                store.push_back(std::move(bases));
                auto nh = std::make_unique<Haplotype>();
                nh->bases = store.back().data();
                nh->length = store.back().size();
                // The reference span stays that of the template even when the number of bases
                // changes; the CIGAR carries the difference.
                nh->loc = h->loc;
                nh->score = 0;
                nh->isRef = false;
                nh->cigar = cigar;
                bool dup = false;
                for (size_t q = 0; q < pending.size(); ++q) {
                    if (pending[q]->length == nh->length && memcmp(pending[q]->bases, nh->bases, nh->length) == 0) {
                        dup = true;
                        // Different templates can yield the same bases. The copy made from the
                        // reference haplotype wins, so its CIGAR holds only the given allele's own
                        // change.
                        if (h->isRef) pending[q] = std::move(nh);
                        break;
                    }
                }
                if (!dup) pending.push_back(std::move(nh));
            }
        }
    }
    // Adding is left to the end so that set.haplotypes keeps matching the indexes in firstEvent
    // while templates are read. The pending haplotypes and their base store must both still be
    // alive here.
    for (const auto& h : pending) set.add(h.get());
}
