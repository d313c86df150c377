// TNhaplotyper2::Engine region calling: the candidate events of the haplotypes, the read clips and their
// pair-HMM likelihoods in pool chunks, realignment to the best haplotype, the read error filter, the haplotype
// BAM records, the per-site alleles and read x allele likelihoods, contamination downsampling, and the somatic
// genotyping that writes the records (TLOD, NLOD, NALOD, GT, AF, PON, POPAF, ECNT, phasing).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Phaser.h"
#include "algo/onco/ContaminationDownsample.h"
#include "algo/onco/SomaticLikelihoodModel.h"
#include "algo/onco/TNhaplotyper2.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/HaplotyperSite.h"
#include "algo/vcall/PairHMM.h"
#include "base/Exception.h"
#include "base/MathUtil.h"
#include "base/Timer.h"
#include "readdata/reads/Read.h"

using namespace tnhap2;

namespace {

// A NaN in column 0 takes a whole likelihood row out of use. Readers of the matrices test that one
// column before reading the rest, so the other columns of such a row carry no meaning.
inline bool isNaN(double v) { return std::isnan(v); }

// The realignment target of a likelihood row: the best haplotype (a later one only when 0.0001 better), or,
// when the runner-up lies within 0.2 of it, the haplotype of the highest priority among those within 0.2.
size_t chooseHaplotype(const double* row, size_t n, const std::vector<int>& priority) {
    // Two ideas of "close" are at work: 0.0001 stops rounding noise from moving the best, and 0.2
    // lets priority decide. With row {-5.0, -4.9, -7.0} and priority {1, 0, 0}, the best is 1 and
    // the runner-up 0; -5.0 lies above the floor of -5.1, so haplotype 0 is returned. An equal
    // priority leaves the best in place.
    size_t best = 0;
    int second = -1;
    for (size_t a = 1; a < n; ++a) {
        if (row[a] > row[best] + 0.0001) {
            // The former best becomes the runner-up here, otherwise a close earlier haplotype
            // would be forgotten and the 0.2 test below would compare against a weaker one.
            second = (int)best;
            best = a;
        } else if (second < 0 || row[a] > row[second] + 0.0001) {
            second = (int)a;
        }
    }
    if (second < 0 || !(row[second] > row[best] - 0.2)) return best;
    const double floor = row[best] - 0.2;
    size_t choice = best;
    for (size_t k = 0; k < n; ++k)
        if (k != choice && row[k] >= floor && priority[k] > priority[choice]) choice = k;
    return choice;
}

}  // namespace

// Writes one tab-separated line for a clip. Both offsets count from the start of the read, so
// qualities must be indexed the same way and not from the clip start. The position is printed
// 1-based and the qualities as characters offset by 33. An empty clip still gets the tab of its
// quality column when qualities are passed.
void tnhap2::dumpClip(FILE* out, int index, const Read* read, uint32_t clipStart, int startOffset, int endOffset,
                      const uint8_t* qualities, int normalIndex) {
    fprintf(out, "R%d\t%c\t%s\t%u\t%d\t%d\t", index, readSampleNumber(read) == normalIndex ? 'N' : 'T', read->name,
            clipStart + 1, (int)read->mapq, (int)read->flag);
    if (endOffset > startOffset) {
        fwrite(read->getBases() + startOffset, 1, (size_t)(endOffset - startOffset), out);
        fputc('\t', out);
        if (qualities)
            for (int k = startOffset; k < endOffset; ++k) fputc(qualities[k] + 33, out);
    } else if (qualities) {
        fputc('\t', out);
    }
    fputc('\n', out);
}

namespace {

void printHaplotypes(FILE* out, const std::vector<const Haplotype*>& haps) {
    for (const Haplotype* h : haps) {
        fprintf(out, "%s\t%d\t%lu\t", h->isRef ? "REF" : "HAP", h->loc.start + 1, (unsigned long)h->length);
        // CIGAR elements are packed as in BAM, with the length in the upper 28 bits and the
        // operation in the lower 4: 1600 is 100 << 4 with operation 0 and prints as 100M.
        for (uint32_t op : h->cigar) fprintf(out, "%u%c", op >> 4, "MIDNSHP=XB"[op & 15]);
        fputc('\t', out);
        fwrite(h->bases, 1, h->length, out);
        fputc('\n', out);
    }
}

}  // namespace

// ---- engine helpers -----------------------------------------------------------------------------------------

int tnhap2::pickBestAllele(const std::vector<Allele>& alts, const double* values, double& margin) {
    // values[0] belongs to the reference and values[j] to alts[j - 1]. A NaN there means an
    // unscored row: the result is -1 and margin is left untouched. Alts of length 0 stand for no
    // allele of their own and take part neither as best nor as second. With no second allele left,
    // margin becomes infinite.
    if (std::isnan(values[0])) return -1;
    int best = 0;
    for (size_t j = 1; j <= alts.size(); ++j)
        if (alts[j - 1].length != 0 && values[j] > values[best]) best = (int)j;
    double second = -INFINITY;
    for (size_t j = 0; j <= alts.size(); ++j) {
        if ((int)j == best || (j > 0 && alts[j - 1].length == 0)) continue;
        second = std::max(second, values[j]);
    }
    // An alternate has to beat the reference by more than 0.2. With values {-3.0, -2.9} the
    // alternate leads by just 0.1, so 0 is returned and margin is -0.1; a negative margin
    // therefore marks a reference call made against a slightly better alternate.
    if (best != 0 && values[best] <= values[0] + 0.2) {
        margin = values[0] - values[best];
        return 0;
    }
    margin = values[best] - second;
    return best;
}

// Gives the bytes that collectAlleleLikelihoods writes through its cursor while padding alts. The
// condition mirrors the one there, and L also counts entries with an empty alt, so the sum can
// exceed the need but not fall below it. A one-base substitution at a site with L = 3 counts 1 + 3
// - 1 = 3 bytes. Change both places together.
int tnhap2::countAltBases(const Interval& region, const VarMap& candidates) {
    int total = 0;
    for (auto it = candidates.lower_bound(region.start); it != candidates.end() && it->first < region.end; ++it) {
        int L = 0;
        for (const VarMapEntry& e : it->second) L = std::max(L, e.ref.length);
        for (const VarMapEntry& e : it->second)
            if (e.alt.length != 0 && (e.ref.length < L || e.alt.flags != 0)) total += e.alt.length + L - e.ref.length;
    }
    return total;
}

// Turns the differences of each haplotype from the reference into entries keyed by start position.
// An entry names the haplotype it came from by its index in haps, and alleles receives one item
// per haplotype in the same order. That order also defines the columns of the likelihood matrix,
// so haplotypes must not be skipped or reordered here.
void tnhap2::buildVariants(const Haplotype& ref, const std::vector<const Haplotype*>& haps, int maxMnpDistance,
                           VarMap& out, std::vector<Allele>& alleles) {
    static TimerStats* timer = getTimer("build_variants");
    ScopedTimer scope(timer);
    std::vector<Event> events;
    for (size_t h = 0; h < haps.size(); ++h) {
        const Haplotype& hap = *haps[h];
        events.clear();
        hap.getEvents(ref, events, maxMnpDistance);
        std::vector<uint32_t> insertions;
        for (const Event& e : events)
            if (e.type == Event::INSERTION) insertions.push_back((uint32_t)e.loc.start);
        const Event* prev = nullptr;
        // Marks the later positions covered by an event with a one-base REF and an empty alt, so
        // that the haplotype does not count as reference there. A deletion with REF length 4 and
        // alt length 1 at p marks p+1, p+2 and p+3. A substitution of two or more bases marks from
        // p+1, and an insertion with a one-base REF marks nothing.
        auto spanning = [&](const Event& ev) {
            const uint32_t p = (uint32_t)ev.loc.start;
            // The last entry at p is the one belonging to ev, because haplotypes are handled one
            // after another and this runs before the next event is stored. Calling it later could
            // pick up another entry.
            const VarMapEntry& last = out[p].back();
            const int n = last.ref.length, k = last.alt.length;
            int f;
            if (k < n)
                f = k;
            else if (ev.type == Event::SUBSTITUTION && n >= 2)
                f = 1;
            else
                return;
            for (int q = f; q <= n - 1; ++q) {
                const uint32_t at = p + (uint32_t)q;
                // When the same haplotype has an insertion anchored on the last covered base, that
                // position gets its own entry. A marker as well would list the haplotype behind
                // two alleles of one site.
                if (q == n - 1 && std::find(insertions.begin(), insertions.end(), at) != insertions.end()) continue;
                out[at].push_back(VarMapEntry{(int)h, Allele(ref.bases + (at - (uint32_t)ref.loc.start), 1, 0), Allele()});
            }
        };
        for (const Event& e : events) {
            if (e.type == Event::CLIPPED_END) continue;
            const uint32_t p = (uint32_t)e.loc.start;
            const char* rb = ref.bases + (e.loc.start - ref.loc.start);
            const int rlen = e.loc.end - e.loc.start;
            const char* ab = hap.bases + e.offset;
            if (!HaplotyperSite::upperNucleotides(rb, rlen) || !HaplotyperSite::upperNucleotides(ab, e.length)) continue;
            // Two events of one haplotype at the same start become one entry with the longer
            // lengths, while the base pointers and flags of the first stay. A>T followed by an
            // insertion with a three-base alt gives A>TCC if the haplotype reads TCC: the longer
            // length simply runs on along the haplotype's bases.
            if (prev && prev->loc.start == e.loc.start) {
                VarMapEntry& last = out[p].back();
                last.ref.length = std::max(last.ref.length, rlen);
                last.alt.length = std::max(last.alt.length, e.length);
                prev = &e;
                continue;
            }
            if (prev) spanning(*prev);
            // The high flag bit marks an insertion or deletion whose alt has not been rewritten
            // yet. collectAlleleLikelihoods sees the non-zero flags, copies the alt to the buffer
            // with the first REF base in front, and replaces the flags with the padding count.
            out[p].push_back(VarMapEntry{(int)h, Allele(rb, rlen, 0),
                                         Allele(ab, e.length, e.type != Event::SUBSTITUTION ? 0x80000000u : 0u)});
            prev = &e;
        }
        if (prev) spanning(*prev);
        // Flag 1 identifies the reference haplotype; genotypeRegion searches for it when it sets
        // up the phaser.
        Allele a(hap.bases, (int)hap.length, hap.isRef ? 1u : 0u);
        alleles.push_back(a);
    }
}

// A clip under 10 bases is excluded through column 0 of its row; the others receive the base
// filter bit. status and lik must already have their full size, and there must be at least one
// haplotype, since column 0 is written.
void TNhaplotyper2::Engine::prefilterClips(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                                           std::vector<int>& status, std::vector<double>& lik) {
    const size_t m = alleles.size();
    for (size_t i = 0; i < clips.size(); ++i) {
        if (clips[i].eoff - clips[i].soff < 10)
            lik[i * m] = HaplotyperSite::excludedMarker();
        else
            status[i] |= CLIP_PASS_BASE_FILTER;
    }
}

// Fills lik with one row per clip and one column per haplotype. The order matters: the vectors are
// sized first, then the short clips are marked, then the chunks run, so that the marker is in
// place before the scoring sees the row. region serves the debug text alone.
void TNhaplotyper2::Engine::pairhmm(const Interval& region, const std::vector<Allele>& alleles,
                                    const std::vector<ReadClip>& clips, int dbg, std::vector<int>& status,
                                    std::vector<double>& lik) {
    static TimerStats* timer = getTimer("pairhmm");
    const size_t n = clips.size(), m = alleles.size();
    status.resize(n, 0);
    lik.resize(n * m, 0.0);
    prefilterClips(alleles, clips, status, lik);
    const int32_t hmmDebug = (dbg & 8) ? -1 : 0;
    if (dbg & 8) {
        fprintf(stderr, "c reads after filtering:\n");
        size_t printed = 0;
        for (size_t i = 0; i < n; ++i) {
            if (isNaN(lik[i * m])) {
                // The exclusion marker and the base filter bit must never occur together on a
                // clip; the debug path checks this before skipping the row.
                if (status[i] & CLIP_PASS_BASE_FILTER) throw RuntimeError("!(clipstatus[ir] & CLIP_PASS_BASE_FILTER)");
                continue;
            }
            dumpClip(stderr, (int)printed++, clips[i].read, clips[i].sloc, clips[i].soff, clips[i].eoff,
                     clips[i].read->getQuals(), normalIndex);
        }
        fprintf(stderr, "+%s:%u-%u R%zuxH%zu\n", region.contig, region.start + 1, region.end, printed, m);
    }
    HaplotyperSite::RowRanges ranges;
    // The work is cut by clip rows, so each chunk is handed its own range of the shared matrix,
    // and the clip and haplotype data are passed to the chunks as read-only input.
    HaplotyperSite::likelihoodRanges(n, m, phmm_chunk_size, ranges);
    if ((dbg & 8) && ranges.size() > 1)
        fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", region.contig, region.start, region.end,
                (unsigned long)n, (unsigned long)m, (unsigned long)ranges.size());
    const PairHMM* hmm = pairHmm;
    HaplotyperSite::runRanges(ctx->coop, ranges, [&](uint32_t first, uint32_t end) {
        ScopedTimer scope(timer);
        calcLikelihoodChunk(hmm, clips, alleles, lik.data(), first, end, hmmDebug);
    });
}

// Runs a region from haplotypes to records. Clips are scored against the haplotypes, realigned,
// filtered by their likelihoods and then genotyped. clips, realigned, the rows of lik and status
// share one index per clip throughout, so none of them may be reordered or shortened on the way.
void TNhaplotyper2::Engine::calcRegion(const Interval& active, const Interval& trimmed, const Interval& extended,
                                       const Haplotype& ref, const std::vector<const Haplotype*>& haps,
                                       const std::list<Read*>& reads, const VarMap& given) {
    static TimerStats* tClip = getTimer("clip_region");
    static TimerStats* tRealign = getTimer("realign");
    static TimerStats* tCall = getTimer("call_region");
    VarMap candidates;
    std::vector<Allele> alleles;
    buildVariants(ref, haps, max_mnp_distance, candidates, alleles);
    std::vector<ReadClip> clips, mateClips;
    {
        ScopedTimer t(tClip);
        makeReadClips(extended.start, extended.end, (uint8_t)min_base_qual, reads, clips, clip_flags | 4);
        makeReadClipsLinkMates(clips, reads, mateClips, 20, 255, 20);
    }
    const int level = debugLevelAt(trimmed);
    if (level) regionClipDebug(level, clips, haps);
    std::vector<int> status;
    std::vector<double> lik;
    pairhmm(trimmed, alleles, clips, level, status, lik);
    const size_t n = clips.size(), m = alleles.size();

    std::vector<ReadClip> realigned(clips);
    // realigned begins as a copy of clips, and realignment may replace a read with a new object
    // owned here. A pointer that differs from the original is thus the sign of ownership. The
    // guard frees those reads on an early exit by exception too, and being declared after both
    // vectors it runs before they are destroyed.
    struct Cleanup {
        std::vector<ReadClip>& realigned;
        const std::vector<ReadClip>& original;
        ~Cleanup() {
            for (size_t j = 0; j < realigned.size(); ++j)
                if (realigned[j].read != original[j].read) delete realigned[j].read;
        }
    } cleanup{realigned, clips};
    {
        ScopedTimer t(tRealign);
        // Within 0.2 of the best, the haplotype of the highest priority wins: the reference first, then fewer
        // CIGAR elements.
        std::vector<int> priority(m);
        // A reference haplotype with a single CIGAR element gets 1 + 1 - 1 = 1, another haplotype
        // with one element gets 0, and one with three elements, such as match, insertion, match,
        // gets -2. An empty CIGAR gives 1 for the reference and 0 otherwise.
        for (size_t h = 0; h < m; ++h)
            priority[h] = haps[h]->cigar.empty() ? (int)haps[h]->isRef
                                                 : (int)haps[h]->isRef + 1 - (int)haps[h]->cigar.size();
        HaplotyperSite::realignReadChunk(haps, lik, ref, realigned, 0, (uint32_t)n, level & 0x10,
                                         [&](const double* row, size_t k) { return chooseHaplotype(row, k, priority); });
    }
    for (size_t i = 0; i < n; ++i) {
        const double* row = lik.data() + i * m;
        if (isNaN(row[0])) continue;
        const int L = clips[i].eoff - clips[i].soff;
        // Allows about one error per 50 bases, rounded up and capped, at a cost of 4 log10 units
        // each. For 120 bases, 0.02 * 120 = 2.4 rounds up to 3, so a likelihood of at least -12 on
        // one haplotype is enough, if the cap is not lower. A clip that fits no haplotype stays
        // without the bit.
        const double X = std::min(std::ceil(0.02 * L), max_error_per_read);
        for (size_t a = 0; a < m; ++a)
            if (row[a] >= -4 * X) {
                status[i] |= CLIP_PASS_ERROR_FILTER;
                break;
            }
    }
    // Haplotype BAM: a region's records come from the piece that holds its start.
    if (hapBamWriter && n > 0 && active.start >= ctx->shard.start) {
        // The flush position lies some way before the region, as records pushed below can begin
        // ahead of its start. The subtraction is done in signed 64 bits because positions are
        // unsigned: a start of 60 with padding 100 gives -40, which is raised to 0 instead of
        // wrapping round.
        int64_t limit = (int64_t)active.start - (owner->somavane ? region_extension : 100);
        if (limit < 0) limit = 0;
        hapBamWriter->flushBefore((int)std::min<int64_t>(limit, INT32_MAX));
        const uint32_t A = (uint32_t)ref.loc.start, B = (uint32_t)ref.loc.end;
        // The first read serves as template for the haplotype records, which is why the block
        // requires n > 0.
        const Read& templ = *realigned[0].read;
        for (size_t h = 0; h < haps.size(); ++h) hapBamWriter->push(HapBamWriter::haplotypeRecord(*haps[h], templ, A, B, h));
        for (size_t j = 0; j < n; ++j) {
            const double* row = lik.data() + j * m;
            if (realigned[j].read != clips[j].read) {
                // The cast relies on every replaced read being a RealignedRead. A read that kept
                // its pointer is an ordinary Read, so the other branch wraps it in a temporary
                // before the record is built.
                hapBamWriter->push(HapBamWriter::readRecord(*static_cast<const RealignedRead*>(realigned[j].read), A,
                                                            B, j, row, (int)m));
            } else {
                RealignedRead own(realigned[j], false);
                hapBamWriter->push(HapBamWriter::readRecord(own, A, B, j, row, (int)m));
            }
        }
    }
    if (level) regionModelDebug(level, clips, realigned, haps, status, lik);
    int phaseSets = 0;
    ScopedTimer t(tCall);
    // The realigned clips go in here, not the original ones, so site overlap and annotation see
    // the new coordinates and CIGARs, while the likelihoods still come from scoring the original
    // clips.
    genotypeRegion(trimmed, ref, reads, realigned, alleles, level, lik, candidates, given, status, phaseSets);
}

// The running number k skips clips under 10 bases, the same ones prefilterClips excludes, so the
// numbers agree with the later dump after filtering. A clip with a linked mate takes its qualities
// through clipGetQuals, which uses the buffer sized to the read.
void TNhaplotyper2::Engine::regionClipDebug(int level, const std::vector<ReadClip>& clips,
                                            const std::vector<const Haplotype*>& haps) {
    if (level & 8) {
        fprintf(stderr, "c reads before phmm\n");
        int k = 0;
        std::vector<uint8_t> buffer;
        for (const ReadClip& c : clips) {
            if (c.eoff - c.soff <= 9) continue;
            buffer.resize((size_t)c.read->len);
            const uint8_t* q = c.mate ? Read::clipGetQuals(buffer.data(), c) : c.read->getQuals();
            dumpClip(stderr, k++, c.read, c.sloc, c.soff, c.eoff, q, normalIndex);
        }
        printHaplotypes(stderr, haps);
    }
}

void TNhaplotyper2::Engine::regionModelDebug(int level, const std::vector<ReadClip>& clips,
                                             const std::vector<ReadClip>& realigned,
                                             const std::vector<const Haplotype*>& haps, const std::vector<int>& status,
                                             const std::vector<double>& lik) {
    // The number of haplotypes is recovered from the matrix size; the test on n avoids dividing by
    // zero for a region without clips.
    const size_t n = clips.size(), m = n ? lik.size() / n : 0;
    if (level & 0x10) {
        if (!(level & 8)) printHaplotypes(stderr, haps);
        for (int pass = 0; pass < 2; ++pass)
            for (size_t j = 0; j < n; ++j) {
                if (!(status[j] & CLIP_PASS_ERROR_FILTER) || isTumor(clips[j].read) != (pass == 0)) continue;
                const ReadClip& c = realigned[j];
                fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c\n", (int)j, c.read->name, c.sloc + 1, c.eoff - c.soff,
                        c.read->cigarString().c_str(), readSampleNumber(c.read) == normalIndex ? 'N' : 'T');
                // Likelihoods are kept in log10 and printed as natural logs, so -2 appears as
                // -4.61.
                for (size_t a = 0; a < m; ++a) fprintf(stderr, "\t%.2f", lik[j * m + a] * 2.302585092994046);
                fputc('\n', stderr);
            }
    }
}

// ---- per-site alleles ---------------------------------------------------------------------------------------

bool TNhaplotyper2::Engine::collectAlleleLikelihoods(
    Locus p, const std::vector<ReadClip>& clips, const std::vector<Allele>& alleles, std::vector<VarMapEntry>& events,
    const std::vector<VarMapEntry>& given, char*& cursor, const std::vector<double>& lik,
    const std::vector<const double*>& fragRows, const std::vector<std::pair<int64_t, int64_t>>& fragSpans, int nHaps,
    std::vector<int>& status, std::vector<bool>& hapBits, std::vector<std::vector<int>>& alleleHaps,
    std::vector<std::pair<std::string, int>>& keys, int& refLength) {
    // Builds the alleles of one site and scores the clips against them. The longest REF among
    // entries with a real alt becomes the common REF, and shorter entries are extended to it, so
    // that alts from different events can be compared as plain strings. events is changed in
    // place, so the caller passes a copy.
    int Lr = 0;
    const Allele* common = nullptr;
    for (const VarMapEntry& e : events)
        if (e.alt.length != 0 && e.ref.length > Lr) {
            Lr = e.ref.length;
            common = &e.ref;
        }
    refLength = Lr;
    siteAlts.clear();
    siteRefs.clear();
    siteGivenFlags.clear();
    // Slot 0 holds the haplotypes that carry the reference at this site, and slot k + 1 those
    // behind siteAlts[k]. The columns of the allele matrices follow the same numbering.
    alleleHaps.assign(1, std::vector<int>());
    const char* refAt = (p >= refStart && p < refEnd) ? refBases.data() + (p - refStart) : nullptr;
    for (VarMapEntry& e : events) {
        if (e.alt.length == 0) {
            // A negative hapIndex means the entry has no haplotype behind it, so an empty alt of
            // that kind adds nothing to the site.
            if (e.hapIndex < 0) continue;
            hapBits[(size_t)e.hapIndex] = true;
        } else {
            if (e.hapIndex < 0) {
                if (refAt) e.ref.bases = refAt;
            } else {
                hapBits[(size_t)e.hapIndex] = true;
            }
            // With ACG>A and A>T at one site, the common REF has length 3. The substitution grows
            // by 2 and becomes ACG>TCG, its flags holding 2. The deletion does not grow, but its
            // set flag sends it through here as well, to take its first base from the REF and to
            // clear the flag.
            if (e.ref.length < Lr || e.alt.flags != 0) {
                char* out = cursor;
                const int grow = Lr - e.ref.length;
                out[0] = e.alt.flags != 0 ? e.ref.bases[0] : e.alt.bases[0];
                if (e.alt.length > 1) memcpy(out + 1, e.alt.bases + 1, (size_t)e.alt.length - 1);
                const char* refSrc = common ? common->bases : e.ref.bases;
                for (int q = e.ref.length; q < Lr; ++q) out[e.alt.length + (q - e.ref.length)] = refSrc[q];
                e.ref.length += grow;
                e.alt.length += grow;
                e.alt.flags = (uint32_t)grow;
                e.alt.bases = out;
                cursor += e.alt.length;
            }
        }
        // After padding, equal length and bytes mean the same allele. Entries with an empty alt
        // all match one another, so a site holds at most one such allele.
        int found = -1;
        for (size_t k = 0; k < siteAlts.size(); ++k)
            if (siteAlts[k].length == e.alt.length &&
                (e.alt.length == 0 || memcmp(siteAlts[k].bases, e.alt.bases, (size_t)e.alt.length) == 0)) {
                found = (int)k;
                break;
            }
        if (found < 0) {
            int flag = 0;
            // A given allele is compared unpadded: it must have the same length difference between
            // REF and alt, and both its strings must be prefixes of the padded ones. Given A>T
            // thus matches ACG>TCG.
            for (const VarMapEntry& g : given) {
                if (g.alt.length == 0) continue;
                if (e.ref.length - e.alt.length == g.ref.length - g.alt.length && g.alt.length <= e.alt.length &&
                    memcmp(g.alt.bases, e.alt.bases, (size_t)g.alt.length) == 0 && g.ref.length <= e.ref.length &&
                    memcmp(g.ref.bases, e.ref.bases, (size_t)g.ref.length) == 0)
                    flag = 1;
            }
            Allele a = e.alt;
            a.padLength = e.alt.length != 0 && e.alt.flags <= 0x7fffffffu ? (int)e.alt.flags : 0;
            a.flags = 0;
            siteAlts.push_back(a);
            // These pointers lead into the events vector, so siteRefs holds good only until the
            // caller refills that vector for the next site.
            siteRefs.push_back(&e.ref);
            siteGivenFlags.push_back(flag);
            alleleHaps.push_back(e.hapIndex >= 0 ? std::vector<int>{e.hapIndex} : std::vector<int>());
        } else if (e.hapIndex < 0) {
            siteGivenFlags[(size_t)found] = 1;
        } else {
            alleleHaps[(size_t)found + 1].push_back(e.hapIndex);
        }
    }
    // Haplotypes with no entry at the site support the reference. The bits are cleared in the same
    // pass, because hapBits is reused and must be all false when the next site begins.
    for (int h = 0; h < nHaps; ++h) {
        if (!hapBits[(size_t)h])
            alleleHaps[0].push_back(h);
        else
            hapBits[(size_t)h] = false;
    }
    keys.clear();
    // With no real alt the matrices are not rebuilt and still describe an earlier site. The caller
    // makes the same test on siteAlts and skips the site, and it must do so before reading them.
    // The other false result, at the end, means that no clip reached the site.
    if (siteAlts.empty() || (siteAlts.size() == 1 && siteAlts[0].length == 0)) return false;
    keys.emplace_back(common ? std::string(common->bases, (size_t)Lr) : std::string(), 0);
    for (size_t k = 0; k < siteAlts.size(); ++k)
        keys.emplace_back(std::string(siteAlts[k].bases ? siteAlts[k].bases : "", (size_t)siteAlts[k].length), (int)k + 1);
    // Sorting starts after the REF, which stays first. The number stored with each string still
    // gives the matrix column, so sorting the keys does not disturb the allele order.
    std::sort(keys.begin() + 1, keys.end());
    const size_t A = siteAlts.size() + 1, nClips = clips.size(), m = (size_t)nHaps;
    readAlleleLik.assign(nClips * A, 0.0);
    // An empty fragment matrix is the signal that mates count separately; later code tests for it
    // to choose which matrix to genotype from.
    if (independent_mates)
        fragmentAlleleLik.clear();
    else
        fragmentAlleleLik.assign(nClips * A, 0.0);
    // An allele scores as its best haplotype. With haplotypes 0 and 2 behind the reference and 1
    // behind the alt, {-3, -9, -5} gives {-3, -9}. An allele with no haplotype gets minus
    // infinity, for instance the reference when every haplotype carries an event here.
    auto fill = [&](const double* hrow, double* out) {
        for (size_t a = 0; a < A; ++a) {
            double best = -INFINITY;
            for (int h : alleleHaps[a]) best = std::max(best, hrow[h]);
            out[a] = best;
        }
    };
    const uint32_t pEnd = p + 2 + (uint32_t)Lr;
    bool any = false;
    for (size_t i = 0; i < nClips; ++i) {
        // Keeps the base and error filter results, which hold for the whole region, and drops the
        // bits set for the previous site.
        status[i] &= 3;
        const ReadClip& c = clips[i];
        const double* hrow = lik.data() + i * m;
        double* row = readAlleleLik.data() + i * A;
        // Tests the read's span with its clipped ends included and 2 bases of slack, with terms
        // moved across to avoid unsigned values below zero. For sloc 100 and soff 10 the span
        // starts at 90: with Lr = 1 a site at 88 gives 100 < 101 and overlaps, one at 87 gives 100
        // < 100 and does not.
        const bool overlaps = c.sloc < pEnd + (uint32_t)c.soff &&
                              p < c.eloc + 2 + (uint32_t)c.read->len - (uint32_t)c.eoff;
        if (independent_mates) {
            if (overlaps) status[i] |= CLIP_AT_SITE;
            // 7 is both filter bits plus the site bit, so with independent mates a clip that
            // failed the error filter has no row at this site.
            if (overlaps && !isNaN(hrow[0]) && status[i] == 7) {
                fill(hrow, row);
                any = true;
            } else {
                row[0] = NAN;
            }
            continue;
        }
        if (isNaN(hrow[0]) || !overlaps) {
            row[0] = isNaN(hrow[0]) ? hrow[0] : NAN;
        } else {
            status[i] |= CLIP_AT_SITE;
            fill(hrow, row);
            any = true;
        }
        double* frow = fragmentAlleleLik.data() + i * A;
        // Only the first clip of a fragment has a row pointer, so a pair is scored once and its
        // other clips get NaN. The span already includes the slack of 2 bases.
        if (fragRows[i] && fragSpans[i].first < (int64_t)p + Lr && (int64_t)p < fragSpans[i].second)
            fill(fragRows[i], frow);
        else
            frow[0] = NAN;
    }
    return any;
}

// The alleles of a site with the haplotypes behind each, then every scored clip's row of allele likelihoods
// (natural-log units), tumor clips first.
void TNhaplotyper2::Engine::dumpSiteAlleles(Locus p, const std::vector<ReadClip>& clips,
                                            const std::vector<std::pair<std::string, int>>& keys,
                                            const std::vector<std::vector<int>>& alleleHaps,
                                            const std::vector<int>& status) const {
    fprintf(stderr, "Events at loc %d\n", (int)p + 1);
    fprintf(stderr, "[%s*", keys.empty() ? "" : keys[0].first.c_str());
    for (const Allele& a : siteAlts)
        if (a.length != 0) fprintf(stderr, ", %.*s", a.length, a.bases);
    fputs("]\n", stderr);
    for (size_t a = 0; a < alleleHaps.size(); ++a) {
        if (a > 0 && siteAlts[a - 1].length == 0) continue;
        for (size_t i = 0; i < alleleHaps[a].size(); ++i) fprintf(stderr, i ? " %d" : "%d", alleleHaps[a][i]);
        fputc('\n', stderr);
    }
    fputs("org read likelihoods per allele\n", stderr);
    const std::vector<double>& M = fragmentAlleleLik.empty() ? readAlleleLik : fragmentAlleleLik;
    const size_t A = siteAlts.size() + 1;
    int printed[2] = {0, 0};
    for (int pass = 0; pass < 2; ++pass) {
        // Restarting the count in both passes and advancing it before the other tests gives a clip
        // the same number whichever pass prints it.
        int index = 0;
        for (size_t j = 0; j < clips.size(); ++j) {
            if (!(status[j] & CLIP_PASS_BASE_FILTER)) continue;
            const int k = index++;
            const double* row = M.data() + j * A;
            const ReadClip& c = clips[j];
            if (isNaN(row[0]) || isTumor(c.read) != (pass == 0)) continue;
            fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c\n", k, c.read->name, c.sloc + 1, c.eoff - c.soff,
                    c.read->cigarString().c_str(), readSampleNumber(c.read) == normalIndex ? 'N' : 'T');
            for (size_t a = 0; a < A; ++a) fprintf(stderr, "\t%.2f", row[a] * 2.302585092994046);
            fputc('\n', stderr);
            ++printed[pass];
        }
    }
    fprintf(stderr, "Tumor reads: %d, normal reads: %d\n", printed[0], printed[1]);
}

// Handles the normal clips first, then the tumor clips, each with its own fraction. Without
// contamination, clips holding the three lower bits simply receive the pass bit. It must follow
// collectAlleleLikelihoods, which clears that bit and sets the site bit for the current position.
void TNhaplotyper2::Engine::applyContaminationDownsampling(const std::vector<ReadClip>& clips,
                                                          const std::vector<std::pair<std::string, int>>& keys,
                                                          int dbg, std::vector<int>& status) {
    const size_t nAllele = siteAlts.size() + 1;
    const bool debugOn = (dbg & 0x100) != 0;
    for (int pass = 0; pass < 2; ++pass) {
        const bool tumor = pass == 1;
        const double fraction = tumor ? tumor_contamination_frac : normal_contamination_frac;
        auto inSample = [&](size_t i) { return isTumor(clips[i].read) == tumor; };
        if (fraction > 0) {
            ContaminationDownsample::run(clips, status, 7, inSample, fraction, contamination_downsample_mode,
                                         readAlleleLik, nAllele, keys, debugOn ? stderr : nullptr,
                                         tumor ? owner->tumor_sample.c_str() : owner->normal_sample.c_str());
        } else {
            for (size_t i = 0; i < clips.size(); ++i)
                if ((status[i] & 7) == 7 && inSample(i)) status[i] |= CLIP_PASS_CONTAMINATION;
        }
    }
    if (debugOn) {
        fprintf(stderr, "read filtered by contamination downsample\n");
        for (size_t i = 0; i < clips.size(); ++i) {
            if ((status[i] & 7) != 7 || (status[i] & CLIP_PASS_CONTAMINATION)) continue;
            const Read* r = clips[i].read;
            fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c\n", (int)i, r->name, clips[i].sloc + 1, clips[i].eoff - clips[i].soff,
                    r->cigarString().c_str(), readSampleNumber(r) == normalIndex ? 'N' : 'T');
        }
    }
}

// ---- genotyping ---------------------------------------------------------------------------------------------

namespace {

// (R1, A1) and (R2, A2) are the same pair, possibly extended by the same reference suffix.
bool samePair(const char* r1, int r1n, const char* a1, int a1n, const char* r2, int r2n, const char* a2, int a2n) {
    // With equal REF lengths the pairs must be identical. Otherwise the longer pair must be the
    // shorter one plus the same bases on both sides: A>T equals ACG>TCG, since CG was added to REF
    // and alt alike. The lengths are checked before the bytes so that no comparison reads past the
    // shorter strings.
    if (r1n == r2n) return memcmp(r1, r2, (size_t)r1n) == 0 && a1n == a2n && memcmp(a1, a2, (size_t)a1n) == 0;
    if (r1n > r2n) {
        std::swap(r1, r2), std::swap(r1n, r2n);
        std::swap(a1, a2), std::swap(a1n, a2n);
    }
    // (r1, a1) the shorter REF.
    if (a2n - a1n != r2n - r1n || a1n > a2n) return false;
    if (memcmp(r2, r1, (size_t)r1n) != 0 || memcmp(a2, a1, (size_t)a1n) != 0) return false;
    return memcmp(r2 + r1n, a2 + a1n, (size_t)(r2n - r1n)) == 0;
}

}  // namespace

// Walks the candidate sites in order, scores the alleles, and collects records that are written
// after the last site, because phasing and ECNT need the full set. The rows of hapLik must match
// clips by index and its columns must match hapAlleles.
void TNhaplotyper2::Engine::genotypeRegion(const Interval& region, const Haplotype& ref, const std::list<Read*>& reads,
                                           const std::vector<ReadClip>& clips, const std::vector<Allele>& hapAlleles,
                                           int dbg, const std::vector<double>& hapLik, const VarMap& candidates,
                                           const VarMap& given, std::vector<int>& status, int& phaseSets) {
    (void)ref;
    const size_t nClips = clips.size(), nHaps = hapAlleles.size();
    // Sized once for the whole region, as padded alts in siteAlts and in the finished records
    // point into this buffer. Resizing it inside the loop could move the bytes under them. The
    // extra byte keeps it from being empty.
    altBuffer.resize((size_t)countAltBases(region, candidates) + 1);
    char* cursor = altBuffer.data();
    std::vector<VariantContext> records;
    std::unique_ptr<BuggyPhaser> phaser;
    if (phasing) {
        int refHap = -1;
        for (size_t h = 0; h < nHaps; ++h)
            if (hapAlleles[h].flags != 0) {
                refHap = (int)h;
                break;
            }
        phaser = std::make_unique<BuggyPhaser>((int)nHaps, refHap, &records, true);
        phaser->mode = 2;
    }
    std::vector<bool> tumorClip(nClips);
    for (size_t i = 0; i < nClips; ++i) tumorClip[i] = isTumor(clips[i].read);
    if (dbg & 0x100) {
        int t = 0, nn = 0;
        for (size_t i = 0; i < nClips; ++i)
            if ((status[i] & 3) == 3) ++(tumorClip[i] ? t : nn);
        fprintf(stderr, "Total tumor reads: %d, normal reads: %d\n", t, nn);
    }
    // Fragments: mates grouped by name, the group's rows summed into its first clip's fragment row.
    std::vector<const double*> fragRows(nClips, nullptr);
    std::vector<std::pair<int64_t, int64_t>> fragSpans(nClips, {0, 0});
    std::vector<double> fragBlock;
    if (!independent_mates) {
        std::unordered_map<std::string, std::vector<size_t>> groups;
        // order remembers the first clip of each name, so fragments are processed in clip order
        // and not in the order of the hash map.
        std::vector<size_t> order;
        for (size_t i = 0; i < nClips; ++i) {
            if (isNaN(hapLik[i * nHaps])) continue;
            auto& g = groups[clips[i].read->name];
            if (g.empty()) order.push_back(i);
            g.push_back(i);
        }
        auto own = [&](size_t i, int64_t& s, int64_t& e) {
            s = (int64_t)clips[i].sloc - clips[i].soff;
            e = (int64_t)clips[i].eloc + clips[i].read->len - clips[i].eoff;
        };
        size_t multi = 0;
        // Counting the fragments of several clips first lets the block be allocated in one go.
        // fragRows keeps pointers into it, which growth would invalidate. A fragment of one clip
        // needs no copy and points straight at its row in hapLik.
        for (size_t first : order) multi += groups[clips[first].read->name].size() > 1 ? 1 : 0;
        fragBlock.assign(multi * nHaps, 0.0);
        size_t used = 0;
        for (size_t first : order) {
            const std::vector<size_t>& g = groups[clips[first].read->name];
            int64_t s, e;
            if (g.size() == 1) {
                fragRows[first] = hapLik.data() + first * nHaps;
                own(first, s, e);
                fragSpans[first] = {s - 2, e + 2};
                continue;
            }
            double* row = fragBlock.data() + used;
            used += nHaps;
            std::vector<size_t> primary;
            for (size_t i : g) {
                // Adding log10 values multiplies the likelihoods of the mates, treating them as
                // evidence from one molecule. The flag mask leaves out secondary, duplicate and
                // supplementary alignments when counting primaries, though their rows are still
                // added if they come before the second primary, where the loop stops.
                for (size_t h = 0; h < nHaps; ++h) row[h] += hapLik[i * nHaps + h];
                if (!(clips[i].read->flag & 0xD00)) primary.push_back(i);
                if (primary.size() == 2) break;
            }
            if (primary.size() >= 2) {
                int64_t s1, e1, s2, e2;
                own(primary[0], s1, e1);
                own(primary[1], s2, e2);
                // The span runs from the first start to the last end, including the gap between
                // mates: 100 to 200 and 300 to 400 give 100 to 400. With fewer than two primaries
                // the span of a single read is used.
                s = std::min(s1, s2);
                e = (int64_t)std::max((uint64_t)e1, (uint64_t)e2);
            } else {
                own(primary.empty() ? g[0] : primary[0], s, e);
            }
            fragRows[first] = row;
            fragSpans[first] = {s - 2, e + 2};
        }
    }
    std::vector<bool> hapBits(nHaps, false);
    std::vector<std::vector<int>> alleleHaps;
    std::vector<std::pair<std::string, int>> keys;
    std::vector<VarMapEntry> siteEvents, siteGiven;
    std::vector<double> rows, alphaIn, alpha, tlod, nalod, nlod;
    std::vector<const VCFCache::Event*> found;
    const bool haveNormal = normalIndex >= 0;
    const std::string& tumorName = owner->tumor_sample;
    const std::string normalName = owner->normal_sample.empty() ? "NORMAL" : owner->normal_sample;
    for (auto it = candidates.lower_bound(region.start); it != candidates.end() && it->first < region.end; ++it) {
        const Locus p = it->first;
        // A copy is needed because collectAlleleLikelihoods pads the entries in place, while
        // candidates stays unchanged.
        siteEvents = it->second;
        siteGiven.clear();
        auto g = given.find(p);
        if (g != given.end()) siteGiven = g->second;
        int refLength = 0;
        collectAlleleLikelihoods(p, clips, hapAlleles, siteEvents, siteGiven, cursor, hapLik, fragRows, fragSpans,
                                 (int)nHaps, status, hapBits, alleleHaps, keys, refLength);
        if (!(siteAlts.size() >= 2 || (siteAlts.size() == 1 && siteAlts[0].length != 0))) continue;
        if (dbg & 0x100) dumpSiteAlleles(p, clips, keys, alleleHaps, status);
        applyContaminationDownsampling(clips, keys, dbg, status);
        const std::vector<double>& M = fragmentAlleleLik.empty() ? readAlleleLik : fragmentAlleleLik;
        const size_t nAllele = siteAlts.size() + 1;
        auto collect = [&](bool tumor, std::vector<double>& out) {
            out.clear();
            size_t r = 0;
            for (size_t i = 0; i < nClips; ++i) {
                const double* row = M.data() + i * nAllele;
                if (tumorClip[i] != tumor || isNaN(row[0])) continue;
                out.insert(out.end(), row, row + nAllele);
                ++r;
            }
            return r;
        };
        const size_t nT = collect(true, rows);
        // tumorRows is kept apart because rows is refilled with the normal sample further down,
        // while the allele fractions need the tumor values again.
        std::vector<double> tumorRows = rows;
        SomaticLikelihoodModel::alleleLog10Odds(nT, nAllele, tumorRows, tlod);
        nlod.assign(nAllele - 1, 0.0);
        if (haveNormal) {
            double sum0 = 0;
            std::vector<double> sums(nAllele, 0.0);
            for (size_t i = 0; i < nClips; ++i) {
                const double* row = M.data() + i * nAllele;
                if (tumorClip[i] || isNaN(row[0])) continue;
                sum0 += row[0];
                // Compares a pure reference genotype with an even mix of both alleles; subtracting
                // log10(2) gives each allele weight one half. A normal row with -1 for the
                // reference and -5 for the alt sums to about -1.3, so it adds about 0.3 to NLOD.
                // Ten such rows give about 3.
                for (size_t k = 1; k < nAllele; ++k) sums[k] += approxSumLog10(row[k], row[0]) - 0.3010299956639812;
            }
            for (size_t k = 1; k < nAllele; ++k) nlod[k - 1] = sum0 - sums[k];
        }
        const size_t nN = collect(false, rows);
        std::vector<double> normalRows = rows;
        SomaticLikelihoodModel::alleleLog10Odds(nN, nAllele, normalRows, nalod);
        if (dbg & 0x100) {
            auto line = [&](const char* title, const std::vector<double>& v) {
                fprintf(stderr, "%s", title);
                for (size_t k = 0; k < siteAlts.size(); ++k)
                    if (siteAlts[k].length != 0) fprintf(stderr, "\t%.2f", v[k] * 2.302585092994046);
                fputc('\n', stderr);
            };
            line("Calculated tumor LOD :", tlod);
            line("Calculated normal LOD :", nlod);
            line("Calculated normal artifact LOD :", nalod);
        }
        // This gate works on the site as a whole: one real alt that is given, or that reaches both
        // limits, lets the site through. The choice of single alts follows below and uses the
        // tumor value alone.
        if (haveNormal && (owner->somavane || !owner->param.call_germline_sites)) {
            bool pass = false;
            for (size_t k = 0; k < siteAlts.size(); ++k)
                if (siteAlts[k].length != 0 &&
                    (siteGivenFlags[k] || (nlod[k] >= (double)min_normal_lod && tlod[k] >= min_tumor_lod)))
                    pass = true;
            if (!pass) continue;
        }
        std::vector<size_t> kept;
        for (size_t k = 0; k < siteAlts.size(); ++k) {
            if (siteAlts[k].length != 0 && (siteGivenFlags[k] || tlod[k] >= min_tumor_lod))
                kept.push_back(k);
            else
                siteAlts[k].length = 0;
        }
        if (kept.empty()) continue;
        // Removes padding that the retained alts no longer need, leaving at least one REF base. If
        // ACG>A was rejected and ACG>TCG with padding 2 remains, t is 2 and the record becomes
        // A>T. If the deletion stays, its padding of 0 keeps t at 0.
        int r = refLength, t = r - 1;
        for (size_t k : kept)
            if (!(siteAlts[k].length == 1 && siteAlts[k].bases && siteAlts[k].bases[0] == 14)) t = std::min(t, siteAlts[k].padLength);
        r -= t;
        for (size_t k : kept)
            if (!(siteAlts[k].length == 1 && siteAlts[k].bases && siteAlts[k].bases[0] == 14)) {
                siteAlts[k].length -= t;
                siteAlts[k].padLength = 0;
            }
        // From here on nothing skips the site, so one phaser call follows for each record and both
        // stay in step. A new skip has to go above this line. rec must not be used after the next
        // record is added, since the vector may move.
        records.emplace_back();
        VariantContext& rec = records.back();
        rec.clear();
        rec.contig = ctx->shard.contig;
        rec.pos = (int32_t)p;
        rec.end = (int32_t)(p + (Locus)r);
        rec.ref = Allele(refBases.data() + (p - refStart), r, 1);
        for (size_t k : kept) rec.alts.push_back(siteAlts[k]);
        rec.qual = NAN;
        for (size_t k : kept) rec.setInfo("TLOD", "%.3g", tlod[k]);
        if (haveNormal) {
            for (size_t k : kept) rec.setInfo("NLOD", "%.3g", nlod[k]);
            for (size_t k : kept) rec.setInfo("NALOD", "%.3g", -nalod[k]);
        }
        std::string gt = "0";
        for (size_t j = 0; j < kept.size(); ++j) gt += "/" + std::to_string(j + 1);
        rec.setFormat(tumorName, "GT", "%s", gt.c_str());
        rec.setFormat(normalName, "GT", "%s", "0/0");
        auto fractions = [&](const std::vector<double>& src, size_t nr, const std::string& sample) {
            const size_t K = kept.size() + 1;
            std::vector<double> L(nr * K);
            std::vector<double> lg(K);
            for (size_t i = 0; i < nr; ++i) {
                lg[0] = src[i * nAllele];
                for (size_t j = 0; j < kept.size(); ++j) lg[j + 1] = src[i * nAllele + kept[j] + 1];
                // A row that cannot be converted becomes zeros rather than being dropped, so the
                // matrix keeps its nr rows.
                if (!SomaticLikelihoodModel::linearRow(lg.data(), K, L.data() + i * K))
                    std::fill(L.begin() + (ptrdiff_t)(i * K), L.begin() + (ptrdiff_t)((i + 1) * K), 0.0);
            }
            SomaticLikelihoodModel::getAlleleFractionsPosterior(nr, K, L, std::vector<double>(K, 1.0), alpha);
            double sum = 0;
            for (double a : alpha) sum += a;
            // Index 0 is the reference, so AF is written for alts only: alpha {30, 10} gives 10 /
            // 40 = 0.25.
            if (sum > 0)
                for (size_t j = 0; j < kept.size(); ++j) rec.setFormat(sample, "AF", "%.3g", alpha[j + 1] / sum);
        };
        fractions(tumorRows, nT, tumorName);
        if (haveNormal) fractions(normalRows, nN, normalName);
        found.clear();
        for (VCFCache* c : ponCaches) {
            c->getEvents(p, p + 1, found);
            bool hit = false;
            // The match goes by start position; alleles are not compared. One cache with a hit is
            // enough.
            for (const VCFCache::Event* ev : found) hit = hit || (Locus)ev->pos == p;
            if (hit) {
                rec.setInfoFlag("PON", true);
                break;
            }
        }
        std::vector<double> af(siteAlts.size(), haveNormal ? default_af : default_af_tumor_only);
        if (germlineCache) {
            found.clear();
            germlineCache->getEvents(p, p + 1, found);
            for (const VCFCache::Event* ev : found) {
                const char* rt = ev->column(VCFCache::Event::REF);
                int rl = ev->columnLength(VCFCache::Event::REF);
                if ((Locus)ev->pos > p || (Locus)ev->pos + (Locus)std::max(rl, 1) <= p) continue;
                const char* afText = nullptr;
                int afLen = 0;
                for (VCFFieldIterator fi(ev, -1); fi.valid(); fi.next())
                    if (fi.keyLength == 2 && strncmp(fi.key, "AF", 2) == 0) {
                        afText = fi.value;
                        afLen = fi.valueLength;
                        break;
                    }
                if (!afText || afLen <= 0) continue;
                if (rl > 2 && rt[0] == '<' && rt[rl - 1] == '>') {
                    rt = lookupSymbolicAllele(rt, rl);
                    rl = 1;
                }
                std::vector<std::pair<const char*, int>> altList, afList;
                auto split = [](const char* s, int n, std::vector<std::pair<const char*, int>>& out) {
                    // Running up to and including n makes the number of pieces one more than the
                    // number of commas, so an empty last value still counts when the two lists are
                    // compared.
                    for (int a = 0; a <= n;) {
                        int b = a;
                        while (b < n && s[b] != ',') ++b;
                        out.emplace_back(s + a, b - a);
                        a = b + 1;
                    }
                };
                split(ev->column(VCFCache::Event::ALT), ev->columnLength(VCFCache::Event::ALT), altList);
                split(afText, afLen, afList);
                if (altList.size() != afList.size()) {
                    // In the somavane case surplus AF values are tolerated and the loop below
                    // stops at the shorter list; too few values are an error in both cases.
                    if (!owner->somavane || afList.size() < altList.size())
                        throw RuntimeError(formatError(
                            "%s: for variant at %s@%d in germline vcf %s, the size of AF doesn't match that of ALT\n",
                            owner->name.c_str(), ev->chrom(), (int)ev->pos + 1, owner->germline_vcf.c_str()));
                }
                const char* siteRef = refBases.data() + (p - refStart);
                for (size_t i = 0; i < altList.size() && i < afList.size(); ++i) {
                    const char* at = altList[i].first;
                    int al = altList[i].second;
                    if (al > 2 && at[0] == '<' && at[al - 1] == '>') {
                        at = lookupSymbolicAllele(at, al);
                        al = 1;
                    }
                    if (!rt || !at) continue;
                    // samePair accepts a cache allele written with a longer or shorter REF. If
                    // several cache alleles match, the last one read sets the value. Alts without
                    // a match keep the default, and an AF of 0.001 becomes a POPAF of 3.
                    for (size_t k : kept)
                        if (samePair(siteRef, r, siteAlts[k].bases, siteAlts[k].length, rt, rl, at, al))
                            af[k] = strtod(std::string(afList[i].first, (size_t)afList[i].second).c_str(), nullptr);
                }
            }
        }
        for (size_t k : kept) rec.setInfo("POPAF", "%.3g", -std::log10(af[k]));
        // Clips that are not at the site or were removed by downsampling are blanked for the
        // annotations. This has to come after genotyping, because with independent mates M is this
        // very matrix.
        for (size_t i = 0; i < nClips; ++i) {
            if ((status[i] & (CLIP_AT_SITE | CLIP_PASS_CONTAMINATION)) == (CLIP_AT_SITE | CLIP_PASS_CONTAMINATION))
                status[i] |= CLIP_ANNOTATE;
            if (!(status[i] & CLIP_ANNOTATE)) readAlleleLik[i * nAllele] = HaplotyperSite::excludedMarker();
        }
        annotateSomaticSite(p, rec.ref, reads, clips, rec);
        if (phaser) phaser->add(siteAlts, alleleHaps);
    }
    if (records.empty()) return;
    if (phaser) {
        // Phasing runs once per sample after the last site, as it works on the records gathered
        // for the whole region.
        if (owner->tumor_index != -1) phaser->phase(tumorName.c_str());
        if (owner->normal_index != -1) phaser->phase(normalName.c_str());
        phaseSets += phaser->phasedSpan;
    }
    const Locus S = ctx->shard.start, E = ctx->shard.end;
    for (VariantContext& rec : records) {
        // ECNT counts the records of the whole region, including those dropped just below, so a
        // record carries the same count whichever piece writes it.
        rec.setInfo("ECNT", "%d", (int)records.size());
        // A region near a piece cut may be called by both pieces: each keeps the records inside its own bounds.
        if ((Locus)rec.pos < S || (Locus)rec.pos >= E) continue;
        // The member copy is set before the hooks run and cleared after the last record, so no
        // site data remains in it when the region is done.
        record = rec;
        beforeSite();
        writeRecord(rec);
        afterSite(rec);
    }
    record.clear();
}
