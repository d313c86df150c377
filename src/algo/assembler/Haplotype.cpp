/*
 * Turns a haplotype's CIGAR into a list of differences from the reference and formats haplotypes
 * as text. Both public event getters run the same CIGAR walk and differ only in whether
 * differences involving non-nucleotide characters are dropped. Each event gives its location in
 * reference coordinates and its bases as an offset and length into the haplotype, to which it
 * keeps a pointer, so the haplotype must outlive its events. Debug printing runs the checked walk
 * with merging off.
 */
#include "algo/assembler/Haplotype.h"

#include <cmath>
#include <cstdlib>

namespace {

bool isNucleotide(char c) { return assemblyBaseCode(c) <= 3; }

bool allNucleotides(const char* p, int n) {
    for (int i = 0; i < n; i++)
        if (!isNucleotide(p[i])) return false;
    return true;
}

}  // namespace

Haplotype::~Haplotype() {
    // Pairs with malloc; bases that are not owned are left to their owner.
    if (ownsBases) free(const_cast<char*>(bases));
}

template <bool kBaseCheck>
void Haplotype::collectEvents(const Haplotype& ref, std::vector<Event>& events, int mergeDistance) const {
    const int32_t R = ref.loc.start;
    const char* refBases = ref.bases;
    // An index into ref.bases; adding R turns it back into a genome position. The haplotype must
    // not start before the reference, or the index is negative.
    int refPos = loc.start - R;
    int hapPos = 0;
    auto emit = [&](int type, int locStart, int locEnd, int offset, int length) {
        Event e;
        e.type = type;
        e.loc.start = locStart;
        e.loc.end = locEnd;
        e.loc.contigName = ref.loc.contigName;
        e.haplotype = this;
        e.offset = offset;
        e.length = length;
        events.push_back(e);
    };
    const int nOps = (int)cigar.size();
    for (int iC = 0; iC < nOps; iC++) {
        const uint32_t code = Cigar::opCode(cigar[iC]);
        const int n = (int)Cigar::opLength(cigar[iC]);
        switch (code) {
        case Cigar::M:
        case Cigar::EQ:
        case Cigar::X: {
            int first = -1, last = 0;
            for (int k = 0; k < n; k++) {
                const char h = bases[hapPos + k], r = refBases[refPos + k];
                bool mismatch = h != r;
                // A mismatch against a non-nucleotide counts as a match, also for the merge
                // distance.
                if (kBaseCheck) mismatch = mismatch && isNucleotide(h) && isNucleotide(r);
                if (mergeDistance < 1) {
                    if (mismatch) emit(Event::SUBSTITUTION, R + refPos + k, R + refPos + k + 1, hapPos + k, 1);
                    continue;
                }
                bool emitRun = false;
                if (mismatch) {
                    if (first < 0) first = k;
                    last = k;
                    emitRun = k == n - 1;
                } else if (first >= 0) {
                    // Mismatches up to mergeDistance apart share one event. With distance 3,
                    // mismatches at 10 and 13 merge into one of length 4, while 10 and 14 stay
                    // apart because the match at 13 closes the first. The end of the operation
                    // also closes it, so no event crosses operations.
                    emitRun = k - last == mergeDistance || k == n - 1;
                }
                if (emitRun && first >= 0) {
                    emit(Event::SUBSTITUTION, R + refPos + first, R + refPos + last + 1, hapPos + first,
                         last - first + 1);
                    first = -1;
                }
            }
            refPos += n;
            hapPos += n;
            break;
        }
        case Cigar::I:
            // An insertion is anchored on the base before it, so one at either end of the CIGAR
            // gives no event. With R 1000 and 10M3I5M from offset 0, the location is 1009 to 1010,
            // the offset 9 and the length 4.
            if (iC != 0 && iC != nOps - 1 && refPos > 0 &&
                (!kBaseCheck || (isNucleotide(refBases[refPos - 1]) && allNucleotides(bases + hapPos, n))))
                emit(Event::INSERTION, R + refPos - 1, R + refPos, hapPos - 1, n + 1);
            hapPos += n;
            break;
        case Cigar::D:
            // The location covers the anchor and the deleted bases, but the haplotype part is the
            // anchor alone: 10M2D5M gives 1009 to 1012 with length 1.
            if (refPos > 0 && (!kBaseCheck || allNucleotides(refBases + refPos - 1, n + 1)))
                emit(Event::DELETION, R + refPos - 1, R + refPos + n, hapPos - 1, 1);
            refPos += n;
            break;
        case Cigar::S: {
            assemblerCheck(iC == 0 || iC == nOps - 1, "iC == 0 || iC == cigar.size() - 1");
            // A leading clip is anchored on the first aligned base after it, a trailing one on the
            // last aligned base before it. Either way the length is the clip plus the anchor.
            const int d = iC == 0 ? 0 : 1;
            assemblerCheck(refPos - d >= 0, "refPos + delta >= 0");
            if (!kBaseCheck || (isNucleotide(refBases[refPos - d]) && allNucleotides(bases + hapPos, n)))
                emit(Event::CLIPPED_END, R + refPos - d, R + refPos - d + 1, hapPos - d, n + 1);
            hapPos += n;
            break;
        }
        default:
            // Other operations yield no event but still have to advance the positions for those
            // that follow.
            if (Cigar::consumesReference(code)) refPos += n;
            if (Cigar::consumesQuery(code)) hapPos += n;
            break;
        }
    }
}

void Haplotype::getEvents(const Haplotype& ref, std::vector<Event>& events, int mergeDistance) const {
    collectEvents<true>(ref, events, mergeDistance);
}

void Haplotype::getEventsWithoutBaseCheck(const Haplotype& ref, std::vector<Event>& events,
                                          int mergeDistance) const {
    collectEvents<false>(ref, events, mergeDistance);
}

// The tail is cut at 1023 characters on purpose: debug lines stay bounded.
#pragma GCC diagnostic ignored "-Wformat-truncation"

std::string Haplotype::toString(bool withScore) const {
    std::string s = "bases=";
    s.append(bases, length);
    char locText[1024];
    snprintf(locText, sizeof locText, "%s", loc.toString().c_str());
    char tail[1024];
    // Rounding returns the whole score: 0.25 prints as 250. Without withScore the field is 0.
    snprintf(tail, sizeof tail, ",len=%zu,GenomeLoc=%s,isRef=%c,score=%d*.001,cigar=%s", length, locText,
             isRef ? 't' : 'f', withScore ? (int)std::lround(1000 * score) : 0, cigar.toString().c_str());
    s += tail;
    return s;
}

void Haplotype::printEvents(FILE* out, const Haplotype& ref, bool withScore) const {
    std::vector<Event> events;
    getEvents(ref, events, 0);
    fprintf(out, "%s,events=EventMap{", toString(withScore).c_str());
    for (const Event& e : events)
        fprintf(out, "%s/%.*s,", e.loc.toString().c_str(), e.length, bases + e.offset);
    fputc('}', out);
}
