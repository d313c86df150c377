/*
 * Formats a reference interval and widens it so that its ends do not cut through insertions or
 * deletions. The extension first marks positions around indel events, then moves the ends of the
 * object itself over the marks, and last works on a copy that can also be widened by deleted
 * bases. The caller therefore gets two intervals from one call: the changed object and the
 * returned region.
 */
#include "algo/assembler/GenomeLoc.h"

#include "algo/assembler/Cigar.h"
#include "algo/assembler/Haplotype.h"

#include <algorithm>

#include <cstdio>

std::string GenomeLoc::toString() const {
    assemblerCheck(contigName != nullptr, "contigName");
    char buf[1024];
    snprintf(buf, sizeof buf, "%s:%d-%d", contigName, start + 1, end);
    return buf;
}

GenomeLoc GenomeLoc::extendOverIndels(bool expandAroundIndels, bool widenByDeletions, const Haplotype& ref,
                                      const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& events) {
    if (!expandAroundIndels && !widenByDeletions) return *this;
    const int32_t RS = ref.loc.start, RE = ref.loc.end;
    // One mark per position RS..RE (inclusive); positions outside count as unmarked.
    std::vector<uint8_t> marks(RE >= RS ? (size_t)(RE - RS) + 1 : 0, 0);
    auto marked = [&](int32_t pos) { return pos >= RS && pos <= RE && marks[pos - RS]; };
    auto moveEnds = [&](GenomeLoc& g) {
        if (!expandAroundIndels) return;
        while (g.start > RS && marked(g.start)) g.start--;
        while (g.end < RE && (marked(g.end) || marked(g.end - 1))) g.end++;
    };
    if (expandAroundIndels) {
        for (const Event& e : events) {
            if (e.type == Event::SUBSTITUTION) continue;
            // The marks reach one base past both sides of the event: a deletion at [10,13) marks 9
            // to 13, so a start of 12 moves to 8 and an end of 11 moves to 15.
            const int32_t from = std::max(e.loc.start - 1, RS), to = std::min(e.loc.end + 1, RE) - 1;
            for (int32_t p = from; p <= to; p++) marks[p - RS] = 1;
        }
        moveEnds(*this);
    }
    GenomeLoc region = *this;
    if (widenByDeletions) {
        int64_t widest = 0;
        std::vector<Event> hapEvents;
        for (const Haplotype* h : haplotypes) {
            hapEvents.clear();
            h->getEvents(ref, hapEvents, 0);
            int64_t sum = 0;
            for (const Event& e : hapEvents)
                if (e.type == Event::DELETION)
                    sum += std::min(e.loc.end, region.end) - std::max(e.loc.start, region.start);
            widest = std::max(widest, sum);
        }
        region.start = (int32_t)std::max<int64_t>(region.start - widest, RS);
        region.end = (int32_t)std::min<int64_t>(region.end + widest, RE);
        // Widening may drop an end onto a marked position, so the ends move once more, on the copy
        // alone.
        moveEnds(region);
    }
    return region;
}
