/*
 * Turns the clipped reads of one active region into trimmed candidate haplotypes. assembleRegion
 * wraps the padded reference bases in a reference haplotype, picks assemblers by mode and depth,
 * passes them one shared AssemblyResultSet, and stores the Trimmer's output in the task. Given
 * alleles force the k-mer path and enter it as ready-made haplotypes. When the multi-k assembler
 * is unavailable or throws, its set is thrown away and the sequence-graph assembler starts on a
 * new one. Tasks can run on several pool threads at once, so the failure counter is atomic, the
 * histograms change under metricsMutex, and a region with debug flags holds debugMutex until it
 * returns.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/HaplotypeLess.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadSequenceList.h"
#include "algo/assembler/Trimmer.h"
#include "algo/vcall/HaplotyperAssemble.h"
#include "algo/vcall/Haplotyper.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/Timer.h"

namespace {

Logger logger("Haplotyper");

// The multi-k assembler, when this build has its assembly run (the class stays abstract until then).
template <class MK = MultiKmerAssembler>
std::unique_ptr<MultiKmerAssembler> newMultiKmerAssembler() {
    // The test depends on the template parameter, so for an abstract class the make_unique branch
    // is discarded and not instantiated. In a plain function both branches would have to compile,
    // and creating an abstract class would be an error.
    if constexpr (std::is_abstract_v<MK>)
        return nullptr;
    else
        return std::make_unique<MK>();
}

// Counts over the whole process, not per region or engine, and serves only to limit the warnings.
std::atomic<int> multiKmerFailures{0};

// The anchor length of the assembly: anchor_length (at least 0) when anchor_thresh is on, else 0.
int anchorLength(const Haplotyper::Param& prm) { return prm.anchor_thresh > 0 ? std::max(prm.anchor_length, 0) : 0; }

// Regions shallower than prune_min_depth are pruned with factor 1.
int pruneFactorOf(const Haplotyper::Param& prm, int minDepth) {
    // The comparison is strict: a depth equal to the threshold keeps prune_factor, and with the
    // default threshold of 0 no depth of 0 or more switches to 1.
    return minDepth < prm.prune_min_depth ? 1 : prm.prune_factor;
}

// The longest insertion or deletion over the haplotypes' CIGARs.
uint32_t longestIndel(const AssemblyResultSet& set) {
    // Measures single CIGAR operations, so neighbouring indels are not added up. The result is 0
    // for an empty set or one without indels.
    uint32_t longest = 0;
    for (const Haplotype* h : set.haplotypes)
        for (uint32_t op : h->cigar)
            if (Cigar::opCode(op) == Cigar::I || Cigar::opCode(op) == Cigar::D)
                longest = std::max(longest, Cigar::opLength(op));
    return longest;
}

void reportMultiKmerFailure(const Interval& padded, const char* why) {
    // fetch_add returns the count before the increment, so racing threads each get a different n:
    // 0 to 4 print the details, exactly one call sees 5 and prints the closing notice, and later
    // ones stay silent.
    const int n = multiKmerFailures.fetch_add(1);
    if (n < 5)
        logger.warn("multi-k assembly of %s:%u-%u failed (%s); using the sequence-graph assembler", padded.contig,
                    padded.start + 1, padded.end, why);
    else if (n == 5)
        logger.warn("further multi-k assembly failures are not reported");
}

// Entries of the list whose used bases occur in no haplotype of the set.
int countUnmatched(const GRAPH::ReadSequenceList& list, const AssemblyResultSet& set) {
    int unmatched = 0;
    for (const GRAPH::ReadSequence& s : list.sequences) {
        // The clamp matters because a negative length cast to size_t would become huge. An empty
        // sequence is found at offset 0 of the first haplotype and so counts as matched. The
        // search is for an exact substring: one differing base makes a read unmatched.
        const std::string_view bases(s.bases + s.start, (size_t)std::max(0, s.stop - s.start));
        bool found = false;
        for (const Haplotype* h : set.haplotypes)
            if (std::string_view(h->bases, h->length).find(bases) != std::string_view::npos) {
                found = true;
                break;
            }
        if (!found) ++unmatched;
    }
    return unmatched;
}

// Uses the same substring test as countUnmatched but does not stop at the first hit: it prints an
// (index, offset) pair for each haplotype containing the sequence, with the first offset only. The
// index is the position in the set's own order.
void traceMatchingReads(FILE* trace, const GRAPH::ReadSequenceList& list, const AssemblyResultSet& set) {
    fprintf(trace, "read clips matching haps:\n");
    int unmatched = 0;
    for (const GRAPH::ReadSequence& s : list.sequences) {
        const std::string_view bases(s.bases + s.start, (size_t)std::max(0, s.stop - s.start));
        fputs(formatClipDebug(s).c_str(), trace);
        bool found = false;
        for (size_t j = 0; j < set.haplotypes.size(); ++j) {
            const Haplotype* h = set.haplotypes[j];
            const size_t at = std::string_view(h->bases, h->length).find(bases);
            if (at == std::string_view::npos) continue;
            fprintf(trace, " (%zu,%ld)", j, (long)at);
            found = true;
        }
        fputc('\n', trace);
        if (!found) ++unmatched;
    }
    fprintf(trace, "Total %d unmatched reads\n", unmatched);
}

// The trace's read-cover table of the assembled haplotypes: per haplotype, last removed first, the weights of the
// sequences it explains in the ranking (p_cover, p_distinct) and overall (o_distinct, o_cover). Compiled in
// once the assembler library has the ranking (evaluateHaps); without it the table is left out of the trace.
template <class A = AssemblerBase>
void traceHaplotypeCover(FILE* trace, const GRAPH::ReadSequenceList& list, const AssemblyResultSet& set,
                         const Haplotype& ref) {
    if constexpr (requires { typename A::HapCoverInfo; }) {
        std::vector<std::string> texts;
        // The reserve is required, not a speed-up: haps keeps c_str() pointers into these strings,
        // and a reallocation would move short strings, whose characters can live inside the string
        // object, and leave those pointers dangling.
        texts.reserve(set.haplotypes.size());
        std::vector<const char*> haps;
        for (const Haplotype* h : set.haplotypes) {
            // The copy supplies a terminating NUL, since a haplotype's bases are delimited by
            // length.
            texts.emplace_back(h->bases, h->length);
            haps.push_back(texts.back().c_str());
        }
        std::vector<typename A::HapCoverInfo> cover;
        {
            static TimerStats* timer = getTimer("assemble_evaluateHaps");
            ScopedTimer t(timer);
            A::evaluateHaps(list, haps, cover);
        }
        fprintf(trace, "p_cover\tp_distinct\to_distinct\to_cover\n");
        for (const auto& c : cover) {
            fprintf(trace, "%d\t%d\t%d\t%d\t", (int)c.cumUniqCnt, (int)c.uniqCnt, (int)c.initUniqCnt,
                    (int)c.supportCnt);
            // iH can index the set directly because haps was filled in the set's order; skipping a
            // haplotype in the loop above would break this.
            set.haplotypes[(size_t)c.iH]->printEvents(trace, ref, true);
            fputc('\n', trace);
        }
    }
}

// The assembly histograms and the trace after a k-mer assembly.
void afterKmerAssembly(Haplotyper::AssemblyTask* task, const GRAPH::ReadSequenceList& list,
                       const AssemblyResultSet& set, const Haplotype& ref, FILE* trace) {
    const Interval& padded = task->padded;
    if (task->param->output_assemble_metric && task->stats) {
        // The substring search runs before the lock is taken, so other pool threads wait only for
        // the two bin updates.
        const int unmatched = countUnmatched(list, set);
        const size_t entries = list.sequences.size();
        std::lock_guard<std::mutex> lock(Haplotyper::metricsMutex);
        // Bin 128 collects every count of 128 or more, which keeps the index inside the 129 bins.
        task->stats->hist_org_hcnt[std::min<size_t>(set.haplotypes.size(), 128)] += 1;
        // unmatched never exceeds entries, so the percentage stays within the 101 bins; 3
        // unmatched of 8 gives 300 / 8 = bin 37. An empty list is skipped to avoid dividing by
        // zero.
        if (entries > 0) task->stats->hist_unmatched_read_ratio[(size_t)unmatched * 100 / entries] += 1;
    }
    if (!trace) return;
    logger.info("after local assembler, got %d haplotypes on %s:%d-%d", (int)set.haplotypes.size(), padded.contig,
                (int)padded.start, (int)padded.end);
    traceMatchingReads(trace, list, set);
    traceHaplotypeCover(trace, list, set, ref);
}

// The k-mer assembly by the multi-k assembler into set; false (set possibly partly filled) when it is not
// available or fails, so that the caller falls back to the sequence-graph assembler.
bool assembleMultiKmer(Haplotyper::AssemblyTask* task, const Haplotype& ref,
                                           const std::vector<const Haplotype*>& forced, int k0, int dbg, FILE* trace,
                                           AssemblyResultSet& set) {
    const Haplotyper::Param& prm = *task->param;
    std::unique_ptr<MultiKmerAssembler> mk = newMultiKmerAssembler();
    if (!mk) {
        reportMultiKmerFailure(task->padded, "not available in this build");
        return false;
    }
    // The Germvane twin sets the multi-k assembler from its own options (anchor length a, see assembleRegion).
    const bool twin = prm.germvane;
    const int anchor = anchorLength(prm);
    mk->minKmerSize = k0;
    mk->maxHapCnt = twin ? prm.mk_max_hapcnt : 16;
    mk->maxNonPathVertexNum = twin ? 100000 : 500;
    mk->anchorPad = anchor;
    mk->cigarParam = twin ? prm.check_softclip_len : 0;
    mk->maskMismatches = twin ? prm.clean_nocall_base : true;
    mk->maskThreshold = twin ? (prm.clean_nocall_base ? 90.0 : 0.0) : 100000.0;
    // The same option feeds different fields in the two modes. clean_nocall_base controls the
    // masking for the twin but cigarFlag otherwise; coalign_hap controls cigarFlag for the twin
    // but estimateMode otherwise.
    mk->cigarFlag = twin ? prm.coalign_hap : prm.clean_nocall_base;
    mk->estimateMode = twin ? prm.mk_estimate_param : prm.coalign_hap ? 1 : 0;
    // The expected depth is capped by the region's own: with expect_dcov_MK 1000 and a minDepth of
    // 35, the prune parameters are set for 35.
    mk->setPruneParam(prm.prune, std::min(prm.expect_dcov_MK, task->minDepth), twin ? prm.mk_max_init_hapcnt : -1);
    mk->iterativeCigar = (task->flags & 8) != 0;
    mk->minBaseQuality = prm.min_base_qual_asm;
    std::vector<ReadClip> kept;
    AssemblerBase::downSample(task->clips, kept, ref.loc, prm.expect_dcov_MK, twin && (prm.assemble_mode & 16) != 0);
    if (twin && trace)
        fprintf(trace, "Total reads %d, targetCov %d, after downsample %d\n", (int)task->reads.size(),
                prm.expect_dcov_MK, (int)kept.size());
    // With a non-zero anchor the base class's list builder is called by its qualified name on all
    // the task's clips, without the activity values. Otherwise the multi-k builder gets the
    // downsampled clips and the activity.
    std::unique_ptr<GRAPH::ReadSequenceList> list(
        anchor != 0 ? mk->AssemblerBase::getReadSequenceList(task->clips, ref, forced, trace, k0)
                    : mk->getReadSequenceList(kept, ref, forced, trace, k0, task->activity));
    mk->pruneFactor = pruneFactorOf(prm, task->minDepth);
    mk->debugFlags = dbg;
    // Only the assembly run falls back on an exception; one thrown while the list is built above
    // leaves this function and fails the task.
    try {
        mk->runLocalAssembly(*list, ref, set);
    } catch (const std::exception& e) {
        reportMultiKmerFailure(task->padded, e.what());
        return false;
    }
    // Reached only on success, so a region that falls back is counted once in the histograms, by
    // the sequence-graph run.
    afterKmerAssembly(task, *list, set, ref, trace);
    return true;
}

}  // namespace

namespace hapasm {

// Expects the mode with its modifier bits already removed. In modes 1 and 4 the depth test is
// strict: with resampleDepth 10000, depth 9999 takes the k-mer assembler and depth 10000 the
// feature graph. Mode 4 also lets the feature graph follow a k-mer run that found at most one
// haplotype. Any other mode returns the default choice.
AssemblerChoice chooseAssemblers(int mode, int depth, int resampleDepth) {
AssemblerChoice c;
switch (mode) {
case 0: c.kmer = true; break;
case 1: c.kmer = depth < resampleDepth; c.featureGraph = !c.kmer; break;
case 2: c.featureGraph = true; break;
case 3: c.kmer = c.featureGraph = true; break;
case 4:
    c.kmer = depth < resampleDepth;
    c.featureGraph = !c.kmer;
    c.featureGraphWhenSingle = c.kmer;
    break;
default: break;
}
return c;
}

// Builds, for each given allele inside the window, an event for the trimmer and a full-window
// haplotype with the allele spliced into the reference for the k-mer assembler. Expects ref to
// span exactly padded. The events and forced list hold raw pointers into this object and to ref,
// so both must outlive their use.
void GivenAlleles::build(const Haplotyper::VarMap& given, const Haplotype& ref, const Interval& padded) {
    // The buffer gets its final size before any haplotype points into it, because a later resize
    // could move the bases. The sum is an upper bound: a haplotype is ref.length minus the
    // replaced bases plus the alternate ones, and entries skipped below are counted too.
    size_t total = 0;
    for (const auto& [pos, entries] : given)
        for (const auto& e : entries)
            if (e.alt.length > 0) total += ref.length + (size_t)e.alt.length;
    buffer.resize(total);
    size_t used = 0;
    for (const auto& [pos, entries] : given) {
        for (const auto& e : entries) {
            const int refLen = e.ref.length, altLen = e.alt.length;
            // Alleles reaching outside the window are skipped, otherwise the unsigned lead or tail
            // would wrap and the copies overrun. The 64-bit sum keeps the end from wrapping as
            // well.
            if ((uint64_t)pos + (uint64_t)std::max(refLen, 0) > padded.end || pos < padded.start) continue;
            Event ev;
            ev.loc.start = (int32_t)pos;
            ev.loc.end = (int32_t)(pos + (uint32_t)refLen);
            ev.loc.contigName = padded.contig;
            ev.offset = 0;
            ev.length = altLen;
            // Without alternate bases there is no sequence to splice, so the entry becomes an
            // event on the reference haplotype and adds nothing to forced.
            if (altLen <= 0) {
                ev.type = Event::DELETION;
                ev.haplotype = &ref;
                ev.length = 0;
                events.push_back(ev);
                continue;
            }
            // For a window of 1000 to 1500, position 1200, one reference base and three alternate
            // bases, lead is 200 and tail 299, giving 502 bases.
            const size_t lead = pos - padded.start;
            const size_t tail = padded.end - (pos + (uint32_t)refLen);
            char* b = buffer.data() + used;
            memcpy(b, ref.bases, lead);
            memcpy(b + lead, e.alt.bases, (size_t)altLen);
            memcpy(b + lead + altLen, ref.bases + lead + refLen, tail);
            auto h = std::make_unique<Haplotype>();
            h->bases = b;
            h->length = lead + (size_t)altLen + tail;
            used += h->length;
            h->loc = ref.loc;
            h->score = 0;
            // The length difference is placed after the shared length, without comparing bases.
            // The insertion above becomes 201M 2I 299M. Replacing four bases by one at the same
            // position gives 201M 3D 296M, which still covers 500 reference bases.
            if (altLen > refLen) {
                h->cigar.append((uint32_t)(lead + refLen), Cigar::M);
                h->cigar.append((uint32_t)(altLen - refLen), Cigar::I);
                h->cigar.append((uint32_t)tail, Cigar::M);
                ev.type = Event::INSERTION;
            } else if (altLen < refLen) {
                h->cigar.append((uint32_t)(lead + altLen), Cigar::M);
                h->cigar.append((uint32_t)(refLen - altLen), Cigar::D);
                h->cigar.append((uint32_t)tail, Cigar::M);
                ev.type = Event::DELETION;
            } else {
                h->cigar.append((uint32_t)h->length, Cigar::M);
                ev.type = Event::SUBSTITUTION;
            }
            // The raw pointers taken here stay valid after the move below, which transfers
            // ownership but leaves the Haplotype at its address.
            ev.haplotype = h.get();
            events.push_back(ev);
            forced.push_back(h.get());
            haplotypes.push_back(std::move(h));
        }
    }
}

void assembleRegion(Haplotyper::AssemblyTask* task) {
    // Set before the empty-region return, so a gVCF gap task also counts as assembled, with no
    // haplotypes.
    task->state = 1;
    const Interval& region = task->region;
    const Interval& padded = task->padded;
    if (region.start >= region.end) return;
    const Haplotyper::Param& prm = *task->param;

    // Declared outside the if so that it stays locked until the function returns.
    // afterKmerAssembly takes metricsMutex while this may be held, so code that takes both must
    // lock debugMutex first or risk a deadlock.
    std::unique_lock<std::mutex> debugLock;
    const int dbg = Haplotyper::debugFlagsFor(padded.contig, padded.start, padded.end);
    FILE* trace = nullptr;
    if (dbg >= 1) {
        debugLock = std::unique_lock<std::mutex>(Haplotyper::debugMutex);
        // Intervals are 0-based and half-open but print as 1-based and inclusive, so only the
        // start gets 1 added: 99 to 200 prints as 100-200.
        fprintf(stderr, "@%s:%u-%u ", region.contig, region.start + 1, region.end);
        fprintf(stderr, "%s:%u-%u\n", padded.contig, padded.start + 1, padded.end);
        if (dbg & 2) Haplotyper::Engine::printClipsDebug(stderr, task->clips);
        if (dbg & 4) trace = stderr;
    }

    Haplotype ref;
    ref.bases = task->ref.data();
    ref.length = padded.end - padded.start;
    ref.loc.start = (int32_t)padded.start;
    ref.loc.end = (int32_t)padded.end;
    ref.loc.contigName = padded.contig;
    ref.isRef = true;
    // The bases belong to the task's vector, so this haplotype must not free them.
    ref.ownsBases = false;
    ref.score = 0;
    ref.cigar.append((uint32_t)ref.length, Cigar::M);
    if (trace) {
        fprintf(trace, "extened active region %s:%u-%u\n", padded.contig, padded.start + 1, padded.end);
        fprintf(trace, "refHaplotype : ");
        ref.printEvents(trace, ref, true);
        fputc('\n', trace);
    }

    // Given alleles select the k-mer path whatever the mode or depth, because only the k-mer list
    // builders take the forced haplotypes. Otherwise the modifier bits are cleared before the mode
    // is looked up: bit 8 only asks for the multi-k assembler, so mode 9 is looked up as 1. The
    // twin also clears bit 16, its downsampling switch.
    const bool haveGiven = !task->givenEvents.empty();
    AssemblerChoice choice;
    if (haveGiven)
        choice.kmer = true;
    else
        choice = chooseAssemblers(prm.assemble_mode & (prm.germvane ? ~24 : ~8), task->minDepth, prm.resample_depth);
    if (trace)
        logger.info("%s:%d-%d, %zu reads, doFeatureAssemble=%c doHCAssemble=%c", padded.contig, (int)padded.start,
                    (int)padded.end, task->clips.size(), choice.featureGraph ? 't' : 'f', choice.kmer ? 't' : 'f');

    // Lives at function scope because both the assembly and the trimming below use pointers into
    // it.
    GivenAlleles given;
    if (haveGiven) given.build(task->givenEvents, ref, padded);

    auto set = std::make_unique<AssemblyResultSet>();
    if (choice.kmer) {
        static TimerStats* timer = getTimer("assemble_region");
        ScopedTimer t(timer);
        // kmer_sizes must not be empty, as the result of min_element is dereferenced unchecked.
        // The defaults 10 and 25 give 10.
        const int k0 = *std::min_element(prm.kmer_sizes.begin(), prm.kmer_sizes.end());
        bool done = false;
        if (prm.assemble_mode & 8) done = assembleMultiKmer(task, ref, given.forced, k0, dbg, trace, *set);
        if (!done) {
            // A failed multi-k run may have left some haplotypes behind; a new set keeps them out
            // of the fallback's result.
            if (prm.assemble_mode & 8) set = std::make_unique<AssemblyResultSet>();
            HCLocalAssembler hc;
            hc.kmerSizes = &prm.kmer_sizes;
            hc.minBaseQuality = prm.min_base_qual_asm;
            hc.anchorPad = anchorLength(prm);
            std::unique_ptr<GRAPH::ReadSequenceList> list(
                hc.getReadSequenceList(task->clips, ref, given.forced, trace, k0));
            hc.pruneFactor = pruneFactorOf(prm, task->minDepth);
            hc.debugFlags = dbg;
            hc.runLocalAssembly(*list, ref, *set);
            afterKmerAssembly(task, *list, *set, ref, trace);
        }
        // This only warns; the long-indel haplotypes stay in the set.
        if (prm.germvane && dbg != 0) {
            const uint32_t longest = longestIndel(*set);
            if (longest > 100)
                fprintf(stderr, "WARN : detect long indel len = %u at %s:%d-%d\n", longest, padded.contig,
                        (int)padded.start + 1, (int)padded.end);
        }
    }

    // Must come after the k-mer block, since the second condition looks at how many haplotypes
    // that run left.
    if (choice.featureGraph || (choice.featureGraphWhenSingle && set->haplotypes.size() <= 1)) {
        static TimerStats* timer = getTimer("fg_assemble");
        ScopedTimer t(timer);
        FeatureGraphAssembler fg(&prm.fg);
        fg.debugFlags = dbg;
        fg.assemble(&ref, task->clips, set.get());
        if (trace)
            logger.info("after fg assembler, got %d haplotypes on %s:%d-%d", (int)set->haplotypes.size(),
                        padded.contig, (int)padded.start, (int)padded.end);
    }

    if (trace) traceAssembledHaplotypes(trace, ref, *set);

    {
        static TimerStats* timer = getTimer("trim_region");
        ScopedTimer t(timer);
        Trimmer trimmer;
        trimmer.indelPadding = 150;
        trimmer.snpPadding = 20;
        // Given alleles raise the extension limit from 25 to 300.
        trimmer.maxExtension = haveGiven ? 300 : 25;
        trimmer.bareEventSpan = task->gvcf;
        // For the twin an anchor turns off both widening switches below. Without the twin the
        // anchor has no say: expandAroundIndels follows bit 8 and widenByDeletions stays off.
        const bool anchored = anchorLength(prm) != 0;
        trimmer.expandAroundIndels = (prm.assemble_mode & 8) != 0 && !(prm.germvane && anchored);
        trimmer.widenByDeletions = prm.germvane && !anchored;
        GenomeLoc active, trimmed, extended;
        active.start = (int32_t)region.start;
        active.end = (int32_t)region.end;
        active.contigName = region.contig;
        trimmed.contigName = extended.contigName = region.contig;
        std::vector<Haplotype*> out;
        // Without an assembler run there is no reference haplotype and so nothing to trim.
        if (set->refHaplotype)
            trimmer.trim(active, prm.region_extension, *set->refHaplotype, set->haplotypes, given.events, trimmed,
                         extended, out, trace);
        // The task's destructor is responsible for these haplotypes from here on.
        task->haplotypes = std::move(out);
        task->trimmed = {region.contig, (Locus)trimmed.start, (Locus)trimmed.end};
        task->trimmedPadded = {region.contig, (Locus)extended.start, (Locus)extended.end};
    }

    if (dbg >= 1 && !task->haplotypes.empty())
        fprintf(stderr, "#%s:%u-%u R%zu H%zu\n", region.contig, task->trimmed.start + 1, task->trimmed.end,
                task->clips.size(), task->haplotypes.size());
}

}  // namespace hapasm

void hapasm::traceAssembledHaplotypes(FILE* trace, const Haplotype& ref, const AssemblyResultSet& set) {
    // Sorts a copy of the pointers, so tracing does not change the order the trimmer sees. The
    // numbers printed are therefore sorted ranks, not the indexes shown by traceMatchingReads.
    std::vector<Haplotype*> sorted = set.haplotypes;
    std::stable_sort(sorted.begin(), sorted.end(), HaplotypeLess);
    fprintf(trace, "haplotype after assembleReads:%zu\n", sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
        fprintf(trace, "%d : ", (int)i);
        sorted[i]->printEvents(trace, ref, true);
        fputc('\n', trace);
    }
}

// Passes on only the task and reads no engine member, which lets it run on a pool thread while the
// walker thread uses the engine.
void Haplotyper::Engine::assembleTask(AssemblyTask* task) { hapasm::assembleRegion(task); }
