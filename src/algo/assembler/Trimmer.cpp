/*
 * Narrows an active region to the part where events lie and cuts the haplotypes to match. Both
 * entry points, trim and trimToEventSpan, join the caller's events with those read from the
 * haplotypes, derive a core region and a padded one, and get the haplotype region from the padded
 * one through extendOverIndels. trim applies one common padding to the whole span, while
 * trimToEventSpan pads each event on its own. Both finish in trimHaplotypes, which cuts each
 * overlapping CIGAR with trimCigar and appends newly allocated, deduplicated haplotypes to out.
 * Coordinates are half-open.
 */
#include "algo/assembler/Trimmer.h"

#include "algo/assembler/AssemblyResultSet.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

namespace {

// Touching is not overlapping: an event ending at 10 does not overlap a region that starts at 10.
bool overlaps(const Event& e, const GenomeLoc& region) { return e.loc.start < region.end && e.loc.end > region.start; }

// The caller's events followed by every haplotype's events against the reference.
std::vector<Event> collectEvents(const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                                 const std::vector<Event>& events) {
    std::vector<Event> all(events);
    for (const Haplotype* h : haplotypes) h->getEvents(ref, all, 0);
    return all;
}

void printRegions(FILE* debug, const GenomeLoc& active, const GenomeLoc& extended, const GenomeLoc& hapRegion) {
    fprintf(debug, "after trim :\n");
    fprintf(debug, "active region %s\n", active.toString().c_str());
    fprintf(debug, "extended active region %s\n", extended.toString().c_str());
    fprintf(debug, "haplotype region %s\n", hapRegion.toString().c_str());
}

}  // namespace

void Trimmer::computeRegions(const GenomeLoc& activeRegion, int regionPadding, const Haplotype& ref,
                             const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& allEvents,
                             GenomeLoc& trimmed, GenomeLoc& extended, GenomeLoc& hapRegion) const {
    const int64_t S = activeRegion.start, E = activeRegion.end;
    const int64_t RS = ref.loc.start, RE = ref.loc.end;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    bool nonSub = false;
    for (const Event& e : allEvents) {
        if (!overlaps(e, activeRegion)) continue;
        lo = std::min<int64_t>(lo, e.loc.start);
        hi = std::max<int64_t>(hi, e.loc.end);
        nonSub |= e.type != Event::SUBSTITUTION;
    }
    // No event overlaps the active region, so the whole region stands in for the event span.
    if (lo == INT64_MAX) lo = S, hi = E;
    lo = std::max(lo, RS);
    hi = std::min(hi, RE);

    // A single overlapping event that is not a substitution switches both sides of the span to
    // indelPadding.
    const int64_t pad = nonSub ? indelPadding : snpPadding;
    const int64_t padLo = pad > lo ? 0 : lo - pad;
    const int64_t extLo = maxExtension > S ? 0 : S - maxExtension;
    const int64_t extHi = E + maxExtension;
    // The padded start is held back by the extension limit and the reference start, but the outer
    // min keeps the events inside. With S 1000, maxExtension 25 and pad 20, lo 1010 gives 990; lo
    // 960 gives a limit of 975, yet L stays 960. R mirrors this.
    const int64_t L = std::min(lo, std::max({extLo, RS, padLo}));
    const int64_t R = std::max(hi, std::min({extHi, RE, hi + pad}));

    const int64_t a = bareEventSpan ? lo : L, b = bareEventSpan ? hi : R;
    trimmed.contigName = activeRegion.contigName;
    // The core region is clipped to the active region, whereas L and R may reach beyond it.
    trimmed.start = (int32_t)std::max(a, S);
    trimmed.end = (int32_t)std::min(b, E);

    // The larger overhang is used on both sides, up to regionPadding. For trimmed 1000-1200 with L
    // 990 and R 1225 the overhangs are 10 and 25, so extended becomes 975-1225 if regionPadding
    // and the reference allow it.
    int64_t x = std::max(R - trimmed.end, trimmed.start - L);
    x = std::min<int64_t>(std::max<int64_t>(x, 0), regionPadding);
    int64_t xs = x > trimmed.start ? 0 : trimmed.start - x;
    int64_t xe = trimmed.end + x;
    extended.contigName = activeRegion.contigName;
    extended.start = (int32_t)std::min(std::max(xs, RS), RE);
    extended.end = (int32_t)std::max(std::min(xe, RE), RS);

    hapRegion = extended.extendOverIndels(expandAroundIndels, widenByDeletions, ref, haplotypes, allEvents);
}

void Trimmer::trim(const GenomeLoc& activeRegion, int regionPadding, const Haplotype& ref,
                   const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& events, GenomeLoc& trimmed,
                   GenomeLoc& extended, std::vector<Haplotype*>& out, FILE* debug) const {
    const std::vector<Event> all = collectEvents(ref, haplotypes, events);
    GenomeLoc hapRegion;
    hapRegion.contigName = activeRegion.contigName;
    // Without events, trimmed and extended keep the caller's values and hapRegion keeps its
    // default bounds.
    if (!all.empty()) computeRegions(activeRegion, regionPadding, ref, haplotypes, all, trimmed, extended, hapRegion);
    // out may already hold haplotypes, so the debug condition counts just those added by this
    // call.
    const size_t before = out.size();
    trimHaplotypes(hapRegion, haplotypes, out);
    if (debug && out.size() - before >= 2) {
        printRegions(debug, trimmed, extended, hapRegion);
        printHaplotypes(debug, ref, out);
    }
}

// Returns the padding for one non-substitution event. When both alleles, continued into the
// reference to their right, hold at least one whole repeat unit, the longer repeat run plus
// repeatExtraPadding is used; otherwise indelPadding. Reference A, alternative ATT and following
// bases TTTTG give unit T, counts 4 and 6, and so 6 plus the extra.
int32_t Trimmer::repeatPadding(const Event& e, const Haplotype& ref) const {
    const int64_t RS = ref.loc.start, refLen = (int64_t)ref.length;
    // The reference allele, kept inside the reference haplotype's bases.
    const int64_t from = std::clamp<int64_t>(e.loc.start - RS, 0, refLen);
    const int64_t to = std::clamp<int64_t>(e.loc.end - RS, from, refLen);
    const char* refAllele = ref.bases + from;
    const int64_t refAlleleLen = to - from;
    // An event without a haplotype has an empty alternative allele, so the repeat unit can then
    // come only from the reference allele.
    const char* altAllele = e.haplotype ? e.haplotype->bases + e.offset : "";
    const int64_t altAlleleLen = e.haplotype ? e.length : 0;
    const int64_t rightRoom = RS + refLen - e.loc.end;
    const char* flank = ref.bases + to;

    const bool altLonger = altAlleleLen >= refAlleleLen;
    const char* longer = altLonger ? altAllele : refAllele;
    const int64_t longerLen = altLonger ? altAlleleLen : refAlleleLen;
    if (longerLen < 2) return indelPadding;  // no repeat unit after the anchor
    const char* U = longer + 1;
    const int64_t m = longerLen - 1;

    // Finds the shortest unit whose repetition gives U, trying only divisors of m; if none fits, U
    // itself is the unit. ATATAT has m 6, fails at 1 and succeeds at 2.
    int64_t p = m;
    for (int64_t q = 1; q <= m / 2; q++) {
        if (m % q) continue;
        bool periodic = true;
        for (int64_t t = 0; t + q < m && periodic; t++) periodic = U[t] == U[t + q];
        if (periodic) {
            p = q;
            break;
        }
    }
    // Counts bases, not units, and starts after the allele's first base, which serves as the
    // anchor.
    auto countRepeat = [&](const char* allele, int64_t len) {
        int64_t c = 0;
        while (c + 1 < len && allele[c + 1] == U[c % p]) c++;
        return c;
    };
    int64_t refCount = countRepeat(refAllele, refAlleleLen);
    int64_t altCount = countRepeat(altAllele, altAlleleLen);
    const int64_t flankLen = std::min<int64_t>(rightRoom, refLen - to);
    // Continues in the phase where the allele stopped: with unit CAG and c 4, the first following
    // base is compared with A.
    auto match = [&](int64_t c) {
        int64_t t = 0;
        while (t < flankLen && flank[t] == U[(c % p + t) % p]) t++;
        return t;
    };
    // The run may continue into the following reference bases only if it reached the end of its
    // allele; a mismatch inside the allele ends it there.
    const bool refCovers = refCount == std::max<int64_t>(refAlleleLen - 1, 0);
    const bool altCovers = altCount == std::max<int64_t>(altAlleleLen - 1, 0);
    if (refCovers && altCovers) {
        if (rightRoom > 0) {
            const int64_t mr = match(refCount), ma = match(altCount);
            refCount += mr;
            altCount += ma;
        } else {
            refCount += rightRoom;
            altCount += rightRoom;
        }
    } else if (refCovers) {
        refCount += rightRoom > 0 ? match(refCount) : rightRoom;
    } else if (altCovers) {
        altCount += rightRoom > 0 ? match(altCount) : rightRoom;
    }
    // Integer division drops a partial unit: 7 bases with p 3 count as 6.
    const int64_t refUnits = refCount / p * p, altUnits = altCount / p * p;
    if (refUnits != 0 && altUnits != 0) return (int32_t)(std::max(refUnits, altUnits) + repeatExtraPadding);
    return indelPadding;
}

void Trimmer::trimToEventSpan(const GenomeLoc& activeRegion, const Haplotype& ref,
                              const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& events,
                              GenomeLoc& eventSpan, GenomeLoc& extended, std::vector<Haplotype*>& out,
                              FILE* debug) const {
    const std::vector<Event> all = collectEvents(ref, haplotypes, events);
    // Returns before touching eventSpan, extended or out, unlike trim, which still runs the
    // haplotype cut.
    if (all.empty()) return;
    const int64_t S = activeRegion.start, E = activeRegion.end;
    const int64_t RS = ref.loc.start, RE = ref.loc.end;
    const int64_t limitLo = std::max<int64_t>(maxExtension > S ? 0 : S - maxExtension, RS);
    const int64_t limitHi = std::min<int64_t>(E + maxExtension, RE);

    bool any = false;
    int64_t spanLo = S, spanHi = E, padLo = S, padHi = E;
    for (const Event& e : all) {
        if (!overlaps(e, activeRegion)) continue;
        // Each event brings its own padding, so a wide one does not widen the others. A
        // substitution at 100-101 padded by 20 and an insertion at 150-151 padded by 40 give
        // 80-191.
        const int64_t padding = e.type == Event::SUBSTITUTION ? snpPadding : repeatPadding(e, ref);
        // The first overlapping event replaces the active-region defaults; if there is none, those
        // defaults remain as both span and padded span.
        if (!any) {
            any = true;
            spanLo = e.loc.start, spanHi = e.loc.end;
            padLo = e.loc.start - padding, padHi = e.loc.end + padding;
        } else {
            spanLo = std::min<int64_t>(spanLo, e.loc.start);
            spanHi = std::max<int64_t>(spanHi, e.loc.end);
            padLo = std::min<int64_t>(padLo, e.loc.start - padding);
            padHi = std::max<int64_t>(padHi, e.loc.end + padding);
        }
    }
    eventSpan.contigName = activeRegion.contigName;
    eventSpan.start = (int32_t)std::max(spanLo, S);
    eventSpan.end = (int32_t)std::min(spanHi, E);
    extended.contigName = activeRegion.contigName;
    extended.start = (int32_t)std::max(padLo, limitLo);
    extended.end = (int32_t)std::min(padHi, limitHi);
    const GenomeLoc hapRegion =
        extended.extendOverIndels(expandAroundIndels, widenByDeletions, ref, haplotypes, all);
    const size_t before = out.size();
    trimHaplotypes(hapRegion, haplotypes, out);
    if (debug && out.size() - before >= 2) {
        printRegions(debug, eventSpan, extended, hapRegion);
        printHaplotypes(debug, ref, out);
    }
}

// Cuts a CIGAR to the reference offsets [a, b), counted from the haplotype's start, and reports
// the matching query range [alnStart, alnEnd). For 10M2D10M with a 5 and b 15 the result is 5M2D3M
// with query range 5 to 13.
void Trimmer::trimCigar(const Cigar& cigar, int a, int b, Cigar& out, int& alnStart, int& alnEnd) {
    alnStart = alnEnd = -1;
    int refPos = 0, queryPos = 0;
    const size_t n = cigar.size();
    for (size_t i = 0; i < n; i++) {
        const uint32_t code = Cigar::opCode(cigar[i]);
        const int len = (int)Cigar::opLength(cigar[i]);
        // At refPos == b only a soft clip may still be taken, so an insertion exactly at the right
        // edge is left out.
        if (!(refPos < b || (refPos == b && code == Cigar::S))) break;
        switch (code) {
        case Cigar::M:
        case Cigar::EQ:
        case Cigar::X:
        case Cigar::D: {
            const bool isDel = code == Cigar::D;
            // An operation ending at or before a adds nothing to out but must still advance both
            // positions below.
            if (refPos + len > a) {
                const int cutL = std::max(a - refPos, 0), cutR = std::max(refPos + len - b, 0);
                const int keep = len - cutL - cutR;
                if (keep > 0) out.append(keep, code);
                // The sign test keeps the 0 set by a leading clip. A deletion consumes no query
                // bases, so its cut does not shift the query offset.
                if (alnStart < 0 && refPos + cutL == a) alnStart = isDel ? queryPos : queryPos + cutL;
                if (refPos + len - cutR == b) alnEnd = isDel ? queryPos : queryPos + len - cutR;
            }
            refPos += len;
            if (!isDel) queryPos += len;
            break;
        }
        case Cigar::I:
            // An insertion exactly at a is kept as the first operation although alnStart is then
            // set behind its bases; trimHaplotypes drops such a result.
            if (refPos >= a) out.push_back(cigar[i]);
            queryPos += len;
            break;
        case Cigar::S:
            // A leading clip survives only when the cut starts at the haplotype's first reference
            // base. Otherwise its bases are skipped, but they still count in queryPos.
            if (i == 0) {
                if (a == 0) {
                    out.push_back(cigar[i]);
                    alnStart = 0;
                }
                queryPos += len;
            } else {
                out.push_back(cigar[i]);
                alnEnd = queryPos + len;
                i = n;  // a trailing clip ends the walk
            }
            break;
        default:
            assemblerCheck(false, "0");
        }
    }
    // Both edges must have been met, so [a, b) has to lie within the reference span of the CIGAR.
    assemblerCheck(alnStart >= 0 && alnEnd >= 0, "alnStart >= 0 && alnEnd >= 0");
}

void Trimmer::trimHaplotypes(const GenomeLoc& hapRegion, const std::vector<Haplotype*>& haplotypes,
                             std::vector<Haplotype*>& out) {
    // Haplotypes that become equivalent under HaplotypeOrder after cutting collapse to the first
    // one seen. The set also fixes the order in which they reach out.
    std::set<const Haplotype*, HaplotypeOrder> kept;
    std::vector<Haplotype*> owned;  // in case a check fails half-way
    try {
        for (const Haplotype* h : haplotypes) {
            const int32_t s = std::max(hapRegion.start, h->loc.start), e = std::min(hapRegion.end, h->loc.end);
            // A haplotype with no base inside the region is skipped, which also keeps an empty
            // range away from trimCigar.
            if (s >= e) continue;
            Cigar cut;
            int alnStart, alnEnd;
            trimCigar(h->cigar, s - h->loc.start, e - h->loc.start, cut, alnStart, alnEnd);
            const uint32_t first = Cigar::opCode(cut[0]), last = Cigar::opCode(cut.back());
            // An insertion or deletion at an edge has no aligned base beside it to anchor it, so
            // the haplotype is dropped; a soft clip at the edge is allowed.
            if (first == Cigar::I || first == Cigar::D || last == Cigar::I || last == Cigar::D) continue;
            const size_t len = (size_t)(alnEnd - alnStart);
            char* bases = static_cast<char*>(malloc(len + 1));
            if (!bases) throw std::bad_alloc();
            memcpy(bases, h->bases + alnStart, len);
            bases[len] = 0;
            Haplotype* t = new Haplotype;
            t->bases = bases;
            t->ownsBases = true;
            t->length = len;
            t->loc = {s, e, hapRegion.contigName};
            t->isRef = h->isRef;
            t->score = h->score;
            t->cigar = std::move(cut);
            if (kept.insert(t).second)
                owned.push_back(t);
            else
                delete t;
        }
    } catch (...) {
        // The set holds plain pointers and frees nothing, so the copies made so far are deleted
        // here before the exception goes on.
        for (Haplotype* t : owned) delete t;
        throw;
    }
    // From here the caller holds the new haplotypes; nothing in this class deletes them later.
    for (const Haplotype* t : kept) out.push_back(const_cast<Haplotype*>(t));
}

// Reference haplotypes are printed first under their own label and again in the numbered list,
// whose numbers are the positions in out, including entries from before this call.
void Trimmer::printHaplotypes(FILE* debug, const Haplotype& ref, const std::vector<Haplotype*>& out) {
    for (const Haplotype* h : out) {
        if (!h->isRef) continue;
        fprintf(debug, "refHaplotype : ");
        h->printEvents(debug, ref, false);
        fputc('\n', debug);
    }
    for (size_t i = 0; i < out.size(); i++) {
        fprintf(debug, "%d : ", (int)i);
        out[i]->printEvents(debug, ref, false);
        fputc('\n', debug);
    }
}
