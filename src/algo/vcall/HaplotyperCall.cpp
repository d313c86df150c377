// Site calling of the Haplotyper's region calculation: for every candidate position inside the trimmed region,
// the site's alleles from the haplotype events (padded to the longest reference span), the read-by-allele
// likelihoods, the alternative-allele limit, per-sample genotype likelihoods, the allele-count decision and the
// annotated record; in gVCF mode the region's reference confidence and the reference blocks between records;
// with phasing, a phaser over the region's records, which are held back until it is done.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "algo/annotator/Phaser.h"
#include "algo/assembler/Cigar.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/HaplotyperSite.h"
#include "base/Timer.h"

using namespace HaplotyperSite;

namespace {

constexpr uint32_t kIndelFlag = 0x80000000u;

bool isNonRef(const Allele& a) { return a.length == 1 && a.bases == NON_REF_ALLELE.bases; }

// The longest reference span of a site's entries; with given alleles, of the given entries only.
int siteMaxRef(const std::vector<Haplotyper::VarMapEntry>& entries, bool givenOnly) {
    int maxRef = 0;
    for (const Haplotyper::VarMapEntry& e : entries)
        if (!givenOnly || e.hapIndex < 0) maxRef = std::max(maxRef, e.ref.length);
    return maxRef;
}

bool isBreakendText(const Allele& a) {
    return a.length > 1 && a.bases && (a.bases[0] == '.' || a.bases[a.length - 1] == '.');
}

bool hasBreakend(const std::vector<Allele>& alts) {
    for (const Allele& a : alts)
        if (isBreakendText(a)) return true;
    return false;
}

// BNDHAP of a breakend allele: the haplotype's bases without the clipped part, "|", its CIGAR.
std::string breakendHaplotypeText(const Haplotype& h, const Allele& a) {
    const size_t from = a.bases[0] == '.' ? (size_t)a.length - 2 : 0;
    const size_t n = h.length + 2 > (size_t)a.length ? h.length + 2 - (size_t)a.length : 0;
    std::string text(h.bases + std::min(from, h.length), std::min(n, h.length - std::min(from, h.length)));
    text += '|';
    for (size_t i = 0; i < h.cigar.size(); ++i) {
        const uint32_t op = h.cigar.data()[i];
        text += std::to_string(Cigar::opLength(op));
        text += Cigar::letter(op);
    }
    return text;
}

}  // namespace

void Haplotyper::Engine::callSites(const Interval& region, const Interval& trimmed, const Interval& trimmedPadded,
                                   const std::vector<const Haplotype*>& haplotypes, int refIndex,
                                   const std::vector<double>& likelihoods, const std::vector<ReadClip>& regionClips,
                                   const std::vector<ReadClip>& realigned, std::vector<ReadClip>& clips,
                                   const std::list<Read*>& reads, VarMap& map) {
    static TimerStats* callTimer = getTimer("call_region");
    ScopedTimer scope(callTimer);
    const bool gvcf = emitMode == 3;
    const bool givenOpen = given != nullptr;
    const size_t nHaps = haplotypes.size(), rows = realigned.size();
    const auto first = map.lower_bound(trimmed.start), last = map.lower_bound(trimmed.end);

    // One buffer for the padded alleles of the whole region, so that no allele moves once written.
    size_t need = 0;
    for (auto it = first; it != last; ++it) {
        const int maxRef = siteMaxRef(it->second, givenOpen);
        for (const VarMapEntry& e : it->second) {
            if (e.hapIndex >= 0 && givenOpen && e.ref.length > maxRef) continue;
            if (isBreakendEntry(e.alt.flags))
                need += (size_t)e.alt.length + 1;
            else if (needsPadding(e.ref, e.alt, (e.alt.flags & kIndelFlag) != 0, maxRef))
                need += (size_t)(e.alt.length + maxRef - e.ref.length);
        }
    }
    byteBuffer.resize(std::max<size_t>(need, 1));
    char* bufferAt = byteBuffer.data();

    std::unique_ptr<BuggyPhaser> phaser;
    if (phasing) {
        holdRecords = true;
        phaser.reset(new BuggyPhaser((int)nHaps, refIndex, &heldRecords, false));
        phaser->mode = 2;
    }

    // Per clip: the output sample column of its read and the haplotype it was realigned to.
    std::vector<int> rowSample(rows), rowHaplotype(rows, -1);
    for (size_t c = 0; c < rows; ++c) {
        rowSample[c] = sampleColumn(realigned[c].read);
        if (realigned[c].read != regionClips[c].read)
            rowHaplotype[c] = static_cast<const RealignedRead*>(realigned[c].read)->haplotypeIndex;
    }

    std::vector<size_t> keep;
    for (auto it = first; it != last; ++it) {
        const uint32_t p = it->first;
        std::vector<VarMapEntry>& entries = it->second;
        const int maxRef = siteMaxRef(entries, givenOpen);
        const char* refAtP = refBases.data() + (p - refStart);
        Allele ref(refAtP, maxRef, 0);
        siteAlts.clear();
        alleleHaps.resize(1);
        alleleHaps[0].clear();
        usedHaps.assign(nHaps, false);
        bool snpOnly = true;

        for (VarMapEntry& e : entries) {
            if (e.alt.length == 0) continue;
            const bool fromGiven = e.hapIndex < 0;
            if (fromGiven) {
                e.ref.bases = refAtP;
            } else {
                usedHaps[(size_t)e.hapIndex] = true;
                if (givenOpen && e.ref.length > maxRef) continue;
            }
            const bool indel = (e.alt.flags & kIndelFlag) != 0;
            if (isBreakendEntry(e.alt.flags)) {
                // Written as its single-breakend text, without reference bases after it.
                breakendText(e.ref, e.alt, e.alt.flags & 3u, bufferAt);
                const int pad = maxRef - e.ref.length;
                e.alt = Allele(bufferAt, e.alt.length + 1, (uint32_t)pad);
                e.alt.padLength = pad;
                bufferAt += e.alt.length;
            } else if (needsPadding(e.ref, e.alt, indel, maxRef)) {
                padAllele(e.ref, e.alt, indel, maxRef, bufferAt);
                bufferAt += e.alt.length;
            } else {
                e.alt.flags = 0;
                e.alt.padLength = 0;
            }
            size_t k = 0;
            while (k < siteAlts.size() &&
                   !(siteAlts[k].length == e.alt.length && memcmp(siteAlts[k].bases, e.alt.bases, (size_t)e.alt.length) == 0))
                ++k;
            if (k == siteAlts.size()) {
                if (givenOpen && !fromGiven) continue;
                siteAlts.push_back(e.alt);
                alleleHaps.emplace_back();
                if (!fromGiven) alleleHaps.back().push_back(e.hapIndex);
            } else if (!fromGiven) {
                alleleHaps[k + 1].push_back(e.hapIndex);
            }
            if (e.alt.length != 1 || e.ref.length != 1) snpOnly = false;
        }
        for (size_t h = 0; h < nHaps; ++h)
            if (!usedHaps[h]) alleleHaps[0].push_back((int)h);
        if (gvcf) siteAlts.push_back(NON_REF_ALLELE);

        size_t nAlleles = siteAlts.size() + 1;
        readAlleleLikelihoods(realigned, likelihoods.data(), nHaps, p, maxRef, alleleHaps, nAlleles, gvcf, alleleMatrix,
                              alleleSums);
        if (max_alt_alleles > 0 && siteAlts.size() > (size_t)max_alt_alleles) {
            limitAlternates((size_t)max_alt_alleles, alleleSums, keep);
            // <NON_REF> has no haplotype list; give it an empty one so that the lists close up with the alleles.
            alleleHaps.resize(siteAlts.size() + 1);
            for (size_t i = 0; i < keep.size(); ++i) {
                siteAlts[i] = siteAlts[keep[i]];
                std::swap(alleleHaps[i + 1], alleleHaps[keep[i] + 1]);
            }
            siteAlts.resize(keep.size());
            alleleHaps.resize(keep.size() + 1);
            keepColumns(alleleMatrix, rows, nAlleles, keep);
            nAlleles = keep.size() + 1;
        }

        for (size_t s = 0; s < sampleLikelihoods.size(); ++s) {
            sampleLikelihoods[s].sample = (int)s;
            sampleLikelihoods[s].ploidy = ploidy;
            genotypeLikelihoods(alleleMatrix.data(), rows, nAlleles, rowSample.data(), (int)s, ploidy,
                                sampleLikelihoods[s].log10Likelihoods);
        }

        if (siteAlts.empty()) {
            if (emitMode == 2) {
                Allele one(refAtP, 1, 0);
                annotate(p, one, siteAlts, sampleLikelihoods, nullptr, std::numeric_limits<double>::quiet_NaN(),
                         &realigned, alleleMatrix.data(), &rowHaplotype);
                gvcfCursor = p + 1;
            }
            continue;
        }

        double qual = 0;
        const int r = computeAlleleCounts(ref, siteAlts, sampleLikelihoods, qual, snpOnly);
        if (r == 0 && !givenOpen) continue;
        if (gvcf) {
            if (gvcfCursor == region.start) regionSiteConfidence(region, trimmed, trimmedPadded, regionClips, clips, reads);
            if (gvcfCursor < p) emitReferenceBlocks(gvcfCursor, p, region.start);
        }
        // Reads that reach the site only within the 2-base margin take no part in its annotations.
        for (size_t c = 0; c < rows; ++c) {
            const ReadClip& clip = realigned[c];
            const int64_t readStart = (int64_t)clip.sloc - clip.soff;
            const int64_t readEnd = (int64_t)clip.eloc - clip.eoff + clip.read->len;
            if (readStart >= (int64_t)p + maxRef || (int64_t)p >= readEnd)
                alleleMatrix[c * nAlleles] = unmatchedMarker();
        }
        const int t = commonPadding(siteAlts, r > 0, maxRef);
        ref.length = maxRef - t;
        const bool breakends = germvane && hasBreakend(siteAlts);
        for (size_t k = 0; k < siteAlts.size(); ++k) {
            Allele& a = siteAlts[k];
            if (a.length == 0) continue;
            if (isNonRef(a)) {
                // <NON_REF> is an ALT of the record as well: BNDHAP keeps one value per ALT.
                if (breakends) record.setInfo("BNDHAP", "%s", ".");
                continue;
            }
            if (breakends) {
                if (isBreakendText(a)) {
                    double score = 0;
                    const int h = pickAlleleHaplotype(k + 1, nAlleles, rows, alleleHaps, likelihoods.data(), nHaps,
                                                      alleleMatrix.data(), score);
                    record.setInfo("BNDHAP", "%s", h < 0 ? "." : breakendHaplotypeText(*haplotypes[(size_t)h], a).c_str());
                    a.flags = 0;
                    a.padLength = 0;
                    continue;
                }
                // No haplotype to report for this allele: the value is missing.
                record.setInfo("BNDHAP", "%s", ".");
            }
            a.length -= t;
            a.flags = 0;
            a.padLength = 0;
        }
        const size_t held = heldRecords.size();
        annotate(p, ref, siteAlts, sampleLikelihoods, nullptr, qual, &realigned, alleleMatrix.data(), &rowHaplotype);
        // A record outside the piece is not written and must not pass its INFO on to the next.
        if (breakends) record.clear();
        gvcfCursor = p + (Locus)ref.length;
        // The phaser refers to a site by its place among the held records; a site outside the piece is not
        // written (the neighbouring piece reports it) and must not be linked to another site's record.
        if (phaser && heldRecords.size() > held) phaser->add(siteAlts, alleleHaps);
    }
    if (phaser) phaser->phase(samples->empty() ? "" : (*samples)[0].c_str());
}
