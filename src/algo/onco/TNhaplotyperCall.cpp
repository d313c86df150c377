// TNhaplotyper::Engine somatic genotyping: per event position the allele likelihoods from the haplotype
// likelihoods, the voting reads (contamination downsampling, mate-overlap removal), the tumor allele fraction,
// TLOD / NLOD, the one called ALT, the record with its annotations and site filters; per region the event
// counts and distances and the region filters.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

#include "algo/annotator/Annotator.h"
#include "algo/annotator/Phaser.h"
#include "algo/onco/ContaminationDownsample.h"
#include "algo/onco/TNhaplotyper.h"
#include "algo/vcall/HaplotyperSite.h"
#include "base/Exception.h"
#include "base/MathUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFCache.h"

using namespace tnhap;

namespace {

// Holds what a call needs after its position is left. One entry is appended together with each
// VariantContext, so infos[i] belongs to records[i]. Site filters collect here first because the
// region filters need the final event count; the set is copied into the record at the end.
struct CallInfo {
    double tumorFraction = 0;
    int normalAltDepth = 0;
    double normalFraction = 0;
    int normalAltQualSum = 0;
    int repeatUnitLength = 0;
    std::string repeatUnit;
    int refRepeatCount = 0;
    int altRepeatCount = 0;
    // -1 means no measurement. The clustered-position test asks for values of at least 0, so an
    // annotator that leaves these untouched cannot trigger that filter.
    double medianLeft = -1, medianRight = -1, madLeft = -1, madRight = -1;
    std::set<std::string> filters;
};

// Debug print of one read: index, name, 1-based start, clipped length, CIGAR and sample letter,
// then one value per allele on a second line. A null row leaves out the second line, for callers
// that have no scores to show.
void clipLine(FILE* out, const char* prefix, size_t i, const ReadClip& c, int normalIndex, const double* row,
              size_t nAllele) {
    fprintf(out, "%sR%d %s\t%u\t%d\t%s\t%c\n", prefix, (int)i, c.read->name, c.sloc + 1, c.eoff - c.soff,
            c.read->cigarString().c_str(), readSampleNumber(c.read) == normalIndex ? 'N' : 'T');
    if (row) {
        for (size_t a = 0; a < nAllele; ++a) fprintf(out, "\t%f", row[a]);
        fputc('\n', out);
    }
}

// Whether a symbolic or plain allele text equals bases.
bool sameAlleleText(const char* text, int len, const char* bases, int n) {
    // A bracketed name is translated to its code and can match just a one-base allele equal to the
    // first character of that code; an unknown name matches nothing. Other text must agree in
    // length and bytes, and comparing the length first keeps memcmp inside both buffers.
    if (len > 2 && text[0] == '<' && text[len - 1] == '>') {
        const char* code = lookupSymbolicAllele(text, len);
        return code && n == 1 && code[0] == bases[0];
    }
    return len == n && memcmp(text, bases, (size_t)n) == 0;
}

}  // namespace

// ---- small rules --------------------------------------------------------------------------------------------

int tnhap::bestAllele(const double* row, int n, double tol, int& second) {
    // One pass keeps the best and the runner-up. A later allele must win by more than tol, so near
    // ties stay with the lower index and the reference at 0 is favoured. For {-5, -3, -4} with tol
    // 0, allele 1 displaces 0, then allele 2 displaces 0 as runner-up: the result is 1 with second
    // = 2. A single allele leaves second at -1.
    int best = 0;
    second = -1;
    for (int a = 1; a < n; ++a) {
        if (row[a] > row[best] + tol) {
            second = best;
            best = a;
        } else if (second < 0 || row[a] > row[second] + tol) {
            second = a;
        }
    }
    return best;
}

int tnhap::informativeAllele(const double* row, int n) {
    int second;
    const int best = bestAllele(row, n, 1e-6, second);
    // A read votes when its best allele leads by more than 0.2 in log10, a factor of about 1.6:
    // {-1.0, -4.0} gives 0, {-1.0, -1.1} gives -1. The negated comparison also turns a NaN
    // difference into -1, as when both values are minus infinity.
    if (second < 0 || !(row[best] - row[second] > 0.2)) return -1;
    return best;
}

// Gives the reads left over by the better of two explanations: one allele holding its largest
// count, or two balanced alleles holding twice the second count. Counts {10, 6, 1} with total 17
// give 17 - max(10, 12) = 5; {12, 2} with total 14 give 2. The vector is taken by value because it
// is sorted here; an empty one returns total.
int tnhap::alleleImbalanceScore(std::vector<int> counts, int total) {
    std::sort(counts.begin(), counts.end());
    const int n = (int)counts.size();
    const int largest = n > 0 ? counts[(size_t)n - 1] : 0, second = n > 1 ? counts[(size_t)n - 2] : 0;
    return total - std::max(largest, 2 * second);
}

// Lets one read of an overlapping pair vote at pos, or neither. On entry mateIndex holds the pair
// links, or what an earlier call left there. During the loop it doubles as a record of which
// earlier mate has been seen, and the links are rebuilt before returning, so the same vector can
// serve the next position.
void tnhap::removeOverlap(uint32_t pos, const std::vector<ReadClip>& clips, const std::vector<double>& lik,
                          size_t nAllele, int tumorIndex, std::vector<int>& mateIndex, std::vector<int>& status) {
    const size_t n = clips.size();
    // Keeps just the link from the later read back to the earlier one. This also drops the self
    // links that the previous call left on unpaired reads.
    for (size_t i = 0; i < n; ++i)
        if (mateIndex[i] >= (int)i) mateIndex[i] = -1;
    auto covers = [&](size_t i) { return clips[i].sloc <= pos && pos < clips[i].eloc; };
    for (size_t i = 0; i < n; ++i) {
        if (!(status[i] & CLIP_PASS_DOWNSAMPLE)) continue;
        const double* ri = lik.data() + i * nAllele;
        // NaN in the first cell marks a row that was not scored. A read that passed downsampling
        // must have a scored row, since the comparisons below would be meaningless without one.
        if (std::isnan(ri[0])) throw RuntimeError("!isnan(*t)");
        status[i] |= CLIP_ALLELE_PASS_OVERLAP;
        const int m = mateIndex[i];
        // No backward link means the read is unpaired or is the earlier of its pair. Pointing it
        // at itself tells a later mate that this read is voting.
        if (m < 0) {
            mateIndex[i] = (int)i;
            continue;
        }
        const int d = mateIndex[(size_t)m];
        // The earlier mate was skipped because it did not pass downsampling, so there is nothing
        // to compare and the current read keeps its vote.
        if (d < 0) {
            mateIndex[(size_t)m] = (int)i;
            continue;
        }
        // Both aligned parts must cover the event start, with half-open ends. Otherwise the two
        // mates are treated as separate evidence and both keep their vote.
        if (!(covers(i) && covers((size_t)d))) continue;
        const double* rd = lik.data() + (size_t)d * nAllele;
        int& si = status[i];
        int& sd = status[(size_t)d];
        // With a single column there is no best allele to compare, so the lower score loses; on a
        // tie the earlier read gives up its vote.
        if (nAllele == 1) {
            if (ri[0] < rd[0])
                si &= ~CLIP_ALLELE_PASS_OVERLAP;
            else
                sd &= ~CLIP_ALLELE_PASS_OVERLAP;
            continue;
        }
        int s2;
        // The runner-up is not needed, so both calls share s2. Mates that agree on the allele are
        // one observation of the same fragment: the better score stays, and a tie drops the
        // earlier read.
        const int bi = bestAllele(ri, (int)nAllele, 2e-6, s2), bd = bestAllele(rd, (int)nAllele, 2e-6, s2);
        if (bi == bd) {
            if (ri[bi] < rd[bd])
                si &= ~CLIP_ALLELE_PASS_OVERLAP;
            else
                sd &= ~CLIP_ALLELE_PASS_OVERLAP;
        } else if (readSampleNumber(clips[i].read) == tumorIndex) {
            // Tumor mates that disagree cancel each other, so a base error in one of them cannot
            // add support for a variant.
            si &= ~CLIP_ALLELE_PASS_OVERLAP;
            sd &= ~CLIP_ALLELE_PASS_OVERLAP;
        } else if (bd != 0) {
            // For a normal pair in disagreement the non-reference read is kept, which preserves
            // evidence against a somatic call. If the earlier mate is best on 0 and the later on
            // 1, the earlier one is dropped. If both favour different ALTs, the earlier one stays.
            si &= ~CLIP_ALLELE_PASS_OVERLAP;
        } else {
            sd &= ~CLIP_ALLELE_PASS_OVERLAP;
        }
    }
    // Rebuilds the links in both directions. For a pair (2, 7) slot 7 still holds 2, so slot 2
    // becomes 7 again. An unpaired voting read keeps its own index, which callers must not take
    // for a later mate.
    for (size_t i = 0; i < n; ++i)
        if (mateIndex[i] >= 0) mateIndex[(size_t)mateIndex[i]] = (int)i;
}

// ---- per position -------------------------------------------------------------------------------------------

bool TNhaplotyper::Engine::computeAlleleLikelihoods(Locus p, const std::vector<ReadClip>& clips, size_t nHaps,
                                                    const std::vector<double>& lik, std::vector<VarMapEntry>& events,
                                                    unsigned dbg, std::vector<int>& st, char*& cursor, int& L,
                                                    const char*& siteRef) {
    L = 0;
    siteRef = nullptr;
    // The longest REF at the position becomes the common REF on which the ALTs are expressed; the
    // first of equal length is taken.
    for (const VarMapEntry& e : events)
        if (e.ref.length > L) {
            L = e.ref.length;
            siteRef = e.ref.bases;
        }
    siteAlts.clear();
    siteRecords.clear();
    // Slot 0 lists the haplotypes that carry the reference here, and slot k + 1 those of
    // siteAlts[k]. The likelihood columns use the same numbering.
    alleleHaps.assign(1, std::vector<int>());
    const char* window = (p >= refStart && p < refEnd) ? refBases.data() + (p - refStart) : nullptr;
    for (VarMapEntry& e : events) {
        if (e.alt.length <= 0) continue;
        // An entry without a haplotype borrows its REF bases from the region reference. The others
        // mark their haplotype, so that the sweep further down does not also count it as
        // reference.
        if (e.hapIndex < 0) {
            if (window) e.ref.bases = window;
        } else {
            hapBits[(size_t)e.hapIndex] = true;
        }
        int ext = 0;
        // Rewrites the ALT in place so that it spans the common REF. With a common REF of ACG, a
        // substitution A to T becomes TCG. Nonzero flags mark events other than substitutions,
        // whose first base is taken from the REF. The test must match the one that sizes the
        // scratch buffer in genotypeRegion, or the cursor would run past its end.
        if (e.ref.length < L || e.alt.flags != 0) {
            char* out = cursor;
            out[0] = e.alt.flags != 0 ? e.ref.bases[0] : e.alt.bases[0];
            if (e.alt.length > 1) memcpy(out + 1, e.alt.bases + 1, (size_t)e.alt.length - 1);
            for (int q = e.ref.length; q < L; ++q) out[e.alt.length + (q - e.ref.length)] = e.ref.bases[q];
            ext = L - e.ref.length;
            e.alt.length += ext;
            // The flag has done its work and is replaced by the number of padding bases, which is
            // 0 when just the first base was rewritten.
            e.alt.flags = (uint32_t)ext;
            e.alt.bases = out;
            cursor += e.alt.length;
        }
        // Different events can become the same text after padding. They are merged into one allele
        // with the haplotypes of both, and the entry seen first stays the source for the output
        // record.
        int found = -1;
        for (size_t k = 0; k < siteAlts.size(); ++k)
            if (siteAlts[k].length == e.alt.length && memcmp(siteAlts[k].bases, e.alt.bases, (size_t)e.alt.length) == 0) {
                found = (int)k;
                break;
            }
        if (found >= 0) {
            if (e.hapIndex >= 0) alleleHaps[(size_t)found + 1].push_back(e.hapIndex);
            continue;
        }
        Allele a(e.alt.bases, e.alt.length, 0);
        // The padding length travels with the allele so that genotypeRegion can cut it off again
        // when it writes the record.
        a.padLength = ext;
        siteAlts.push_back(a);
        siteRecords.push_back(&e);
        alleleHaps.push_back(e.hapIndex >= 0 ? std::vector<int>{e.hapIndex} : std::vector<int>());
    }
    // Haplotypes with no event here support the reference. The same sweep clears the bits that
    // were set, so hapBits is all false for the next position; it therefore has to run before the
    // early return.
    for (size_t h = 0; h < nHaps; ++h) {
        if (!hapBits[h])
            alleleHaps[0].push_back((int)h);
        else
            hapBits[h] = false;
    }
    if (siteAlts.empty() || !siteRef) return false;
    alleleNames.clear();
    alleleNames.emplace_back(std::string(siteRef, (size_t)L), 0);
    for (size_t k = 0; k < siteAlts.size(); ++k)
        alleleNames.emplace_back(std::string(siteAlts[k].bases, (size_t)siteAlts[k].length), (int)k + 1);
    // Sorts the ALTs by name and leaves the reference in front. Each name carries its column
    // number, so the new order still leads back to the likelihood columns.
    std::sort(alleleNames.begin() + 1, alleleNames.end());
    if (dbg & 0x100) {
        fprintf(stderr, "Events at loc %d\n", (int)p + 1);
        fprintf(stderr, "[%.*s*", L, siteRef);
        for (const Allele& a : siteAlts) fprintf(stderr, ", %.*s", a.length, a.bases);
        fputs("]\n", stderr);
        for (const std::vector<int>& list : alleleHaps) {
            for (size_t i = 0; i < list.size(); ++i) fprintf(stderr, i ? " %d" : "%d", list[i]);
            fputc('\n', stderr);
        }
    }
    const size_t A = siteAlts.size() + 1, n = clips.size();
    alleleLik.assign(n * A, 0.0);
    for (size_t i = 0; i < n; ++i) {
        // Keeps the two lowest bits, which were set once for the whole region, and drops what the
        // previous position added.
        st[i] &= 3;
        const ReadClip& c = clips[i];
        // Tests the read with its clipped ends unfolded and two bases of slack on each side. A
        // clip starting at 105 with 5 bases cut in front reaches an event at 100 with a one-base
        // REF, because 105 < 100 + 1 + 5 + 2. The 64-bit arithmetic keeps unsigned positions from
        // wrapping.
        if ((int64_t)c.sloc < (int64_t)p + L + c.soff + 2 &&
            (int64_t)p < (int64_t)c.eloc + c.read->len - c.eoff + 2)
            st[i] |= CLIP_OVERLAPS_EVENT;
        const double* hrow = lik.data() + i * nHaps;
        double* row = alleleLik.data() + i * A;
        // A read must have both region bits and the overlap bit. Otherwise just the first cell
        // becomes NaN while the rest of the row stays 0, so readers of the row must check the
        // status or cell 0 first.
        if ((st[i] & 7) != 7 || std::isnan(hrow[0])) {
            row[0] = std::isnan(hrow[0]) ? hrow[0] : std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        for (size_t a = 0; a < A; ++a) {
            // An allele scores as well as its best haplotype. Haplotype scores {-2, -7, -3} with
            // lists {0} and {1, 2} give the row {-2, -3}. An allele without haplotypes stays at
            // minus infinity.
            double best = -INFINITY;
            for (int h : alleleHaps[a]) best = std::max(best, hrow[h]);
            row[a] = best;
        }
    }
    if (dbg & 0x100) {
        fputs("org read likelihoods per allele\n", stderr);
        for (int pass = 0; pass < 2; ++pass)
            for (size_t i = 0; i < n; ++i)
                if ((st[i] & 7) == 7 && isTumor(clips[i].read) == (pass == 0))
                    clipLine(stderr, "", i, clips[i], normalIndex, alleleLik.data() + i * A, A);
    }
    return true;
}

void TNhaplotyper::Engine::downsampleForContamination(const std::vector<ReadClip>& clips, unsigned dbg,
                                                      std::vector<int>& st) {
    const size_t nAllele = siteAlts.size() + 1;
    // Normal and tumor are thinned separately, each with its own contamination fraction. With a
    // fraction of zero every eligible read of that sample gets the pass bit directly, because
    // removeOverlap ignores reads without it.
    for (int pass = 0; pass < 2; ++pass) {
        const bool tumor = pass == 1;
        const double fraction = tumor ? tumor_contamination_frac : normal_contamination_frac;
        auto inSample = [&](size_t i) { return isTumor(clips[i].read) == tumor; };
        if (fraction > 0) {
            ContaminationDownsample::run(clips, st, 7, inSample, fraction, contamination_downsample_mode, alleleLik,
                                         nAllele, alleleNames, (dbg & 0x100) ? stderr : nullptr,
                                         tumor ? owner->tumorSample.c_str() : owner->normalSample.c_str(), 1e-6);
        } else {
            for (size_t i = 0; i < clips.size(); ++i)
                if ((st[i] & 7) == 7 && inSample(i)) st[i] |= CLIP_PASS_DOWNSAMPLE;
        }
    }
    if (dbg & 0x100) {
        fputs("read filtered by contamination downsample\n", stderr);
        for (size_t i = 0; i < clips.size(); ++i)
            if ((st[i] & 7) == 7 && !(st[i] & CLIP_PASS_DOWNSAMPLE)) clipLine(stderr, "", i, clips[i], normalIndex, nullptr, 0);
    }
}

// A site counts as at risk when dbSNP has an event starting exactly at p and no COSMIC cache does.
// genotypeRegion then asks for the dbSNP-specific normal LOD. Events that merely span p are
// ignored.
bool TNhaplotyper::Engine::isGermlineAtRisk(Locus p, unsigned dbg) {
    std::vector<const VCFCache::Event*> found;
    auto startsAt = [&](VCFCache* c) {
        found.clear();
        c->getEvents(p, p + 1, found);
        for (const VCFCache::Event* e : found)
            if ((Locus)e->pos == p) return true;
        return false;
    };
    const bool db = dbsnpCache && startsAt(dbsnpCache);
    bool cosmic = false;
    for (VCFCache* c : cosmicCaches) cosmic = cosmic || startsAt(c);
    const bool risk = db && !cosmic;
    if (dbg & 0x100) fprintf(stderr, "dbsnp %c cosmic %c germlineAtRisk %c\n", db ? 't' : 'f', cosmic ? 't' : 'f', risk ? 't' : 'f');
    return risk;
}

void TNhaplotyper::Engine::annotateDbsnp(Locus p, VariantContext& rec, const char* siteRef, int L, const Allele& alt) {
    std::vector<const VCFCache::Event*> found;
    dbsnpCache->getEvents(p, p + 1, found);
    for (const VCFCache::Event* e : found) {
        // Stopping at the first later start relies on the events coming in position order.
        if ((Locus)e->pos > p) break;
        if ((Locus)e->pos < p) continue;
        // REF and ALT are compared in their padded form, over the full common REF of the site, and
        // not as they were trimmed for the record.
        if (!sameAlleleText(e->column(VCFCache::Event::REF), e->columnLength(VCFCache::Event::REF), siteRef, L)) continue;
        const char* alts = e->column(VCFCache::Event::ALT);
        const int n = e->columnLength(VCFCache::Event::ALT);
        // Walks the comma-separated ALT list; T,G is tried as T and then as G. The first match
        // sets the ID and the DB flag and ends the search.
        for (int a = 0; a <= n;) {
            int b = a;
            while (b < n && alts[b] != ',') ++b;
            if (sameAlleleText(alts + a, b - a, alt.bases, alt.length)) {
                rec.id.assign(e->column(VCFCache::Event::ID), (size_t)e->columnLength(VCFCache::Event::ID));
                rec.setInfoFlag("DB", true);
                return;
            }
            a = b + 1;
        }
    }
}

// ---- the region ---------------------------------------------------------------------------------------------

void TNhaplotyper::Engine::genotypeRegion(const Interval& span, const Haplotype& ref, const std::list<Read*>& reads,
                                          std::vector<ReadClip>& clips, const std::vector<Allele>& haps,
                                          const AreaInfo& tumorInfo, const AreaInfo& normalInfo, unsigned dbg,
                                          std::vector<int>& mateIndex, const std::vector<double>& lik, VarMap& events,
                                          std::vector<int>& clipstatus, int& phasedCount) {
    (void)ref;
    (void)tumorInfo;
    (void)normalInfo;
    const size_t nClips = clips.size(), nHaps = haps.size();
    // Takes the events whose start lies in the half-open span; the map order makes the records
    // come out by position.
    const auto first = events.lower_bound(span.start);
    // Sums the bytes the padding will write, so the scratch buffer gets its full size once.
    // Alleles keep raw pointers into it, and growing it later would leave them dangling. A
    // one-base ALT with a one-base REF under a three-base common REF needs 1 + 3 - 1 = 3 bytes.
    size_t need = 0;
    for (auto it = first; it != events.end() && it->first < span.end; ++it) {
        int L = 0;
        for (const VarMapEntry& e : it->second) L = std::max(L, e.ref.length);
        for (const VarMapEntry& e : it->second)
            if (e.alt.length > 0 && (e.ref.length < L || e.alt.flags != 0)) need += (size_t)(e.alt.length + L - e.ref.length);
    }
    altScratch.resize(need + 1);
    char* cursor = altScratch.data();
    std::vector<VariantContext> records;
    std::vector<CallInfo> infos;
    records.reserve(16);
    std::unique_ptr<BuggyPhaser> phaser;
    if (phasing) {
        // calcRegion sets nonzero flags on the reference haplotype; -1 tells the phaser that there
        // is none.
        int refHap = -1;
        for (size_t h = 0; h < nHaps; ++h)
            if (haps[h].flags != 0) {
                refHap = (int)h;
                break;
            }
        phaser = std::make_unique<BuggyPhaser>((int)nHaps, refHap, &records, false);
    }
    hapBits.assign(nHaps, false);
    const bool haveNormal = normalIndex >= 0;
    const std::string& tumorName = owner->tumorSample;
    const std::string& normalName = owner->normalSample;
    std::vector<const VCFCache::Event*> found;

    for (auto it = first; it != events.end() && it->first < span.end; ++it) {
        const Locus p = it->first;
        int L = 0;
        const char* siteRef = nullptr;
        if (!computeAlleleLikelihoods(p, clips, nHaps, lik, it->second, dbg, clipstatus, cursor, L, siteRef)) continue;
        const size_t A = siteAlts.size() + 1;
        downsampleForContamination(clips, dbg, clipstatus);
        // The three steps depend on each other through the status bits: scoring resets them and
        // marks overlap, downsampling looks at the marked reads, and mate removal looks at those
        // that passed downsampling.
        removeOverlap(p, clips, alleleLik, A, tumorIndex, mateIndex, clipstatus);
        if (dbg & 0x100) {
            fputs("tumor read filtered by overlapping reads\n", stderr);
            for (int pass = 0; pass < 2; ++pass) {
                if (pass) fputs("normal read filtered by overlapping reads\n", stderr);
                for (size_t i = 0; i < nClips; ++i)
                    if ((clipstatus[i] & CLIP_PASS_DOWNSAMPLE) && !(clipstatus[i] & CLIP_ALLELE_PASS_OVERLAP) &&
                        isTumor(clips[i].read) == (pass == 0))
                        clipLine(stderr, "", i, clips[i], normalIndex, nullptr, 0);
            }
        }
        auto counts = [&](size_t i) { return (clipstatus[i] & CLIP_ALLELE_PASS_OVERLAP) != 0; };
        auto row = [&](size_t i) { return alleleLik.data() + i * A; };

        // Tumor allele fractions from the informative tumor reads.
        std::vector<int> tc(A, 0);
        for (size_t i = 0; i < nClips; ++i) {
            if (!counts(i) || !isTumor(clips[i].read) || clips[i].read->mapq == 0) continue;
            const int b = informativeAllele(row(i), (int)A);
            if (b >= 0) ++tc[(size_t)b];
        }
        std::vector<double> f(A, 0.0), T(A, 0.0), N(A, 0.0), tlod(A, 0.0), nlod(A, 0.0);
        // Each fraction compares one ALT with the reference alone. Counts {30, 10, 5} give 10/40 =
        // 0.25 and 5/35 = 0.143.
        for (size_t k = 1; k < A; ++k) f[k] = tc[0] + tc[k] > 0 ? (double)tc[k] / (tc[0] + tc[k]) : 0.0;
        // Log10 likelihood of a read drawn from a mixture with ALT share fk. The end points return
        // early because log10(0) would be minus infinity. With fk = 0.25, lk = -1 and l0 = -4 the
        // result is about -1.6, which is 2.4 better than reference alone.
        auto mix = [](double fk, double lk, double l0) {
            if (fk <= 0) return l0;
            if (fk >= 1) return lk;
            return approxSumLog10(std::log10(fk) + lk, std::log10(1 - fk) + l0);
        };
        for (size_t i = 0; i < nClips; ++i) {
            if (!counts(i)) continue;
            const double* l = row(i);
            if (isTumor(clips[i].read)) {
                T[0] += l[0];
                for (size_t k = 1; k < A; ++k) T[k] += mix(f[k], l[k], l[0]);
            } else {
                const int m = mateIndex[i];
                // When the mate comes later in the list and passed the base filter, its mapping
                // quality decides for this read. The index test also rejects the self link of an
                // unpaired read.
                const Read* q = (m > (int)i && (clipstatus[(size_t)m] & CLIP_PASS_BASE_FILTER)) ? clips[(size_t)m].read
                                                                                               : clips[i].read;
                if (q->mapq == 0) continue;
                N[0] += l[0];
                // The normal is tested against an even mixture of both alleles; the constant is
                // log10(2). A read with {-1, -5} scores about -1.3 under the mixture and -1 under
                // the reference, so it adds about 0.3 to NLOD.
                for (size_t k = 1; k < A; ++k) N[k] += approxSumLog10(l[k], l[0]) - 0.3010299956639812;
            }
        }
        // The two scores point in opposite directions: TLOD grows with tumor support for the ALT,
        // NLOD grows as the normal looks more like plain reference.
        for (size_t k = 1; k < A; ++k) {
            tlod[k] = T[k] - T[0];
            nlod[k] = N[0] - N[k];
        }
        if (dbg & 0x100) {
            fputs("Calculated allelic fraction :", stderr);
            for (size_t k = 1; k < A; ++k) fprintf(stderr, "\t%.6f", f[k]);
            fputs("\nCalculated tumorGLs :", stderr);
            for (double v : T) fprintf(stderr, "\t%.6f", v);
            fputs("\nCalculated normalGLs :", stderr);
            for (double v : N) fprintf(stderr, "\t%.6f", v);
            fputc('\n', stderr);
        }
        double threshold = -std::numeric_limits<double>::max();
        if (haveNormal) {
            threshold = isGermlineAtRisk(p, dbg) ? (double)min_dbsnp_normal_lod : min_normal_lod;
            if (dbg & 0x100) fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", threshold);
        }
        int numPass = 0, k = -1;
        for (size_t a = 1; a < A; ++a) {
            // The negated comparisons make a NaN score fail. Every passing ALT is counted for the
            // triallelic filter, but just the one with the highest TLOD is called, the lower index
            // winning a tie.
            if (!(tlod[a] >= (double)min_init_tumor_lod) || (haveNormal && !(nlod[a] >= min_init_normal_lod))) continue;
            ++numPass;
            if (k < 0 || tlod[a] > tlod[(size_t)k]) k = (int)a;
        }
        if (dbg & 0x100) fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, k);
        if (numPass == 0) continue;

        const size_t K = (size_t)k;
        const VarMapEntry& ev = *siteRecords[K - 1];
        const Allele& alt = siteAlts[K - 1];
        const int ext = alt.padLength;
        records.emplace_back();
        infos.emplace_back();
        VariantContext& rec = records.back();
        CallInfo& info = infos.back();
        rec.clear();
        rec.contig = ctx->shard.contig;
        rec.pos = (int32_t)p;
        rec.end = (int32_t)(p + (Locus)ev.ref.length);
        rec.qual = NAN;
        if (ext == 0) {
            rec.ref = Allele(ev.ref.bases, ev.ref.length, 1);
            rec.alts.push_back(Allele(alt.bases, alt.length, 0));
        } else {
            // Cuts the padding off both alleles. With a common REF of three bases and a padding of
            // two, ACG to TCG is written as A to T.
            rec.ref = Allele(refBases.data() + (p - refStart), L - ext, 1);
            rec.alts.push_back(Allele(alt.bases, alt.length - ext, 0));
        }
        if (haveNormal && threshold > nlod[K]) info.filters.insert("germline_risk");
        if (numPass != 1) info.filters.insert("triallelic_site");
        rec.setInfoInt("HCNT", (int)alleleHaps[K].size());
        if (haveNormal) rec.setInfoDouble("NLOD", nlod[K]);
        rec.setInfoDouble("TLOD", tlod[K]);

        // Scores each strand by itself, and just when a single ALT passed. Depth and fraction
        // leave out tumor reads with mapping quality 0, while the LOD sum takes every voting tumor
        // read.
        if (filter_strand_bias() && numPass == 1) {
            int depth[2] = {0, 0}, refCnt[2] = {0, 0}, altCnt[2] = {0, 0};
            for (size_t i = 0; i < nClips; ++i) {
                if (!counts(i) || !isTumor(clips[i].read) || clips[i].read->mapq == 0) continue;
                const int s = (clips[i].read->flag & 0x10) ? 1 : 0;
                ++depth[s];
                const int b = informativeAllele(row(i), (int)A);
                if (b == 0) ++refCnt[s];
                else if (b > 0) ++altCnt[s];
            }
            double af[2], lod[2] = {0, 0}, power[2];
            for (int s = 0; s < 2; ++s) af[s] = refCnt[s] + altCnt[s] > 0 ? (double)altCnt[s] / (refCnt[s] + altCnt[s]) : 0.0;
            for (size_t i = 0; i < nClips; ++i) {
                if (!counts(i) || !isTumor(clips[i].read)) continue;
                const int s = (clips[i].read->flag & 0x10) ? 1 : 0;
                lod[s] += mix(af[s], row(i)[K], row(i)[0]) - row(i)[0];
            }
            if (dbg) {
                fprintf(stderr, "tumorLOD_FWD depth=%d\nref_cnt=%d alt_cnt=%d af=%f\n", depth[0], refCnt[0], altCnt[0], af[0]);
                fprintf(stderr, "tumorLOD_REV depth=%d\nref_cnt=%d alt_cnt=%d af=%f\n", depth[1], refCnt[1], altCnt[1], af[1]);
            }
            for (int s = 0; s < 2; ++s) power[s] = owner->powerTable.power(depth[s], f[K]);
            if (dbg) fprintf(stderr, "AF=%.6f tumorSBpower_fwd=%.6f tumorSBpower_rev=%.6f\n", f[K], power[0], power[1]);
            rec.setInfoDouble("TLOD_FWD", lod[0]);
            rec.setInfoDouble("TLOD_REV", lod[1]);
            rec.setInfo("TUMOR_SB_POWER_FWD", "%.3f", power[0]);
            rec.setInfo("TUMOR_SB_POWER_REV", "%.3f", power[1]);
            // A strand is suspicious when its depth gave enough power to see the allele at the
            // overall fraction and its own LOD is still low. A strand with little depth has little
            // power and raises no filter.
            if ((power[0] > (double)min_strand_bias_power && lod[0] < (double)min_strand_bias_lod) ||
                (power[1] > (double)min_strand_bias_power && lod[1] < (double)min_strand_bias_lod))
                info.filters.insert("strand_artifact");
        }

        // Reads that annotate the call.
        for (size_t i = 0; i < nClips; ++i) {
            const int s = clipstatus[i];
            const Read* r = clips[i].read;
            // Annotation takes a wider set than voting: reads dropped by downsampling or as an
            // overlapping mate may still take part. A read with bit 1 but without bit 2 is
            // refused, and the alignment itself must touch the REF span, without the slack used
            // for scoring.
            if ((s & CLIP_OVERLAPS_EVENT) && !((s & 1) && !(s & 2)) && r->pos < p + (Locus)L && p < r->end)
                clipstatus[i] |= CLIP_ANNOTATE;
        }
        if (dbg & 0x100) {
            switchOnAnnotatorDebug();
            fputs("annotation read likelihoods per allele\n", stderr);
            for (int pass = 0; pass < 2; ++pass)
                for (size_t i = 0; i < nClips; ++i)
                    if ((clipstatus[i] & CLIP_ANNOTATE) && isTumor(clips[i].read) == (pass == 0))
                        clipLine(stderr, "ANN ", i, clips[i], normalIndex, row(i), A);
        }

        rec.setFormat(tumorName, "GT", "%s", "0/1");
        rec.setFormat(tumorName, "AF", "%0.3f", f[K]);
        info.tumorFraction = f[K];
        if (haveNormal) {
            // Counts informative normal reads for the reference and the called ALT; reads for
            // another ALT enter neither number. Without such reads the AF field is left out and
            // the stored fraction stays 0.
            int nref = 0, nalt = 0;
            for (size_t i = 0; i < nClips; ++i) {
                if (!counts(i) || isTumor(clips[i].read)) continue;
                const int b = informativeAllele(row(i), (int)A);
                if (b == 0) ++nref;
                if (b == k) {
                    ++nalt;
                    if (dbg & 0x100) clipLine(stderr, "normalAlt ", i, clips[i], normalIndex, row(i), A);
                }
            }
            rec.setFormat(normalName, "GT", "%s", "0/0");
            if (nref + nalt > 0) {
                info.normalFraction = (double)nalt / (nref + nalt);
                rec.setFormat(normalName, "AF", "%0.3f", info.normalFraction);
            }
            if (dbg & 0x100) fprintf(stderr, "normalRefCnt=%d normalAltCnt=%d normalF=%f\n", nref, nalt, info.normalFraction);
        }

        // Annotators.
        for (size_t i = 0; i < nClips; ++i)
            if (!(clipstatus[i] & CLIP_ANNOTATE)) row(i)[0] = HaplotyperSite::excludedMarker();
        // Blanks the ALTs that are not called but keeps their slots, so the column numbers still
        // fit the likelihoods and altIndex. Together with the marker just written into excluded
        // rows this changes the site data, so the read counting above has to be finished by now.
        for (size_t a = 0; a + 1 < A; ++a)
            if (a + 1 != K) siteAlts[a].length = 0;
        {
            AnnotationContextTNnovo c;
            c.contig = ctx->shard.contig;
            c.pos = p;
            c.ref = &ev.ref;
            c.alts = &siteAlts;
            c.qual = NAN;
            c.pileup = &reads;
            c.reads = &clips;
            c.readLikelihoods = alleleLik.data();
            c.refStart = refStart;
            c.refEnd = refEnd;
            c.refBases = &refBases;
            c.samples = samples;
            c.sampleIds = sampleIds;
            c.sampleIndex = sampleIndex;
            c.alleleTypes = ev.ref.variantTypeMask(siteAlts);
            c.header = header;
            c.normalIndex = normalIndex;
            c.tumorIndex = tumorIndex;
            c.siteRef = Allele(siteRef, L, 1);
            c.clipStatus = &clipstatus;
            c.statusMask = CLIP_ANNOTATE;
            c.altIndex = k;
            c.tumorSample = tumorName;
            c.normalSample = haveNormal ? normalName : std::string();
            // The annotators share one context: they write to the record and also leave results in
            // c, which are copied out below for the site filters.
            for (Annotator* an : *annotators) an->annotate(rec, c);
            info.normalAltQualSum = c.normalAltQualSum;
            info.normalAltDepth = c.normalAltDepth;
            info.medianLeft = c.medianLeft;
            info.medianRight = c.medianRight;
            info.madLeft = c.madLeft;
            info.madRight = c.madRight;
            info.repeatUnitLength = c.repeatUnitLength;
            info.repeatUnit = c.repeatUnit;
            info.refRepeatCount = c.refRepeatCount;
            info.altRepeatCount = c.altRepeatCount;
        }
        // An ALT can pass the initial LOD and still miss this one; it is then written with a
        // filter instead of being dropped.
        if ((double)min_tumor_lod > tlod[K]) info.filters.insert("t_lod_fstar");
        if (filter_t_alt_frac > f[K]) info.filters.insert("low_t_alt_frac");
        if (!detect_pon) {
            for (VCFCache* c : ponCaches) {
                found.clear();
                c->getEvents(p, p + 1, found);
                bool hit = false;
                for (const VCFCache::Event* e : found) hit = hit || (Locus)e->pos == p;
                if (hit) {
                    info.filters.insert("panel_of_normals");
                    break;
                }
            }
            // Either the count or the fraction of normal ALT reads must be too high, and the sum
            // of their qualities as well, so a few weak bases are not enough.
            if ((info.normalAltDepth > max_normal_alt_cnt || info.normalFraction > max_normal_alt_frac) &&
                info.normalAltQualSum > max_normal_alt_qsum)
                info.filters.insert("alt_allele_in_normal");
            // Fires on the loss of exactly one repeat unit of two or more bases: with unit CA, 8
            // copies in the REF and 7 in the ALT.
            if (filter_str_contraction() && info.repeatUnitLength > 1 && info.refRepeatCount - info.altRepeatCount == 1)
                info.filters.insert("str_contraction");
            if (filter_clustered_read_position()) {
                auto near = [&](double med, double mad) {
                    return med >= 0 && med <= min_pir_median && mad >= 0 && mad <= min_pir_mad;
                };
                if (near(info.medianLeft, info.madLeft) || near(info.medianRight, info.madRight))
                    info.filters.insert("clustered_read_position");
            }
        }
        if (dbsnpCache) annotateDbsnp(p, rec, siteRef, L, alt);
        // Runs once for each record appended above, which keeps the phaser's list in step with the
        // records it was given by address.
        if (phaser) phaser->add(siteAlts, alleleHaps);
    }

    const size_t n = records.size();
    if (n == 0) return;
    if (phaser) {
        if (tumorIndex >= 0) phaser->phase(tumorName.c_str());
        if (normalIndex >= 0) phaser->phase(normalName.c_str());
        phasedCount += phaser->phasedSpan;
    }
    // Distances are measured from the first record. Positions 100, 104 and 130 give 4 and 30. More
    // than 2 for the largest marks the region as clustered, so calls on directly neighbouring
    // bases are spared.
    int minEd = 0, maxEd = 0;
    for (size_t i = 1; i < n; ++i) {
        const int d = records[i].pos - records[0].pos;
        minEd = i == 1 ? d : std::min(minEd, d);
        maxEd = i == 1 ? d : std::max(maxEd, d);
    }
    const bool clustered = n > 1 && maxEd > 2;
    const Locus S = ctx->shard.start, E = ctx->shard.end;
    for (size_t i = 0; i < n; ++i) {
        VariantContext& rec = records[i];
        CallInfo& info = infos[i];
        rec.setInfoInt("ECNT", (int)n);
        if (n == 1) {
            rec.setInfoText("MIN_ED", ".");
            rec.setInfoText("MAX_ED", ".");
        } else {
            rec.setInfoInt("MIN_ED", minEd);
            rec.setInfoInt("MAX_ED", maxEd);
        }
        if (!detect_pon) {
            // Applies to regions with at least two calls, and not to a call already filtered for
            // its normal ALT reads. Any ALT read in the normal selects the first filter; a clean
            // normal needs three or more calls for the second.
            if (!info.filters.count("alt_allele_in_normal") && n > 1) {
                if (info.normalAltDepth > 0)
                    info.filters.insert("multi_event_alt_allele_in_normal");
                else if (n >= 3)
                    info.filters.insert("homologous_mapping_event");
            }
            if (clustered) info.filters.insert("clustered_events");
        }
        rec.filters = info.filters;
        if (rec.filters.empty()) rec.filters.insert("PASS");
        // A region near a piece cut may be called by both pieces: each writes the records inside its own bounds.
        if ((Locus)rec.pos < S || (Locus)rec.pos >= E) continue;
        // The member copy is set before the site hooks run around the write. Records outside the
        // piece are skipped here but have already counted in ECNT and the distances, so both
        // pieces work from the same totals.
        record = rec;
        beforeSite();
        writeRecord(rec);
        afterSite(rec);
    }
    record.clear();
}
