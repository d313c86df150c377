// Iterative CIGARs of assembled haplotypes: each record is placed against the haplotype placed before it and
// carried back to the reference by CIGAR composition; normalizeHapCigar then rebuilds the CIGAR from the bases.
#include "algo/assembler/HapCigar.h"

#include "algo/assembler/HapCigarCommon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Window-spanning records always win over dangling ones.
constexpr int64_t kDanglingPenalty = 1000000;

// What one record carries from round to round. target, best and score are replaced together,
// because best.start and the CIGAR are offsets into that target and mean nothing against another
// haplotype.
struct Waiting {
    const Haplotype* target = nullptr;  // what the stored alignment was made against; null: none yet
    hapcigar::Alignment best;
    int64_t score = 0;                  // the stored alignment's score, less the dangling penalty
    bool done = false;
};

// Heap haplotype owning a copy of bases.
std::unique_ptr<Haplotype> makeHaplotype(const std::string& bases) {
    auto h = std::make_unique<Haplotype>();
    // The buffer comes from malloc because ~Haplotype releases owned bases with free. The extra
    // byte holds a terminating zero that length does not count.
    char* b = static_cast<char*>(malloc(bases.size() + 1));
    if (!b) throw std::bad_alloc();
    memcpy(b, bases.data(), bases.size());
    b[bases.size()] = 0;
    h->bases = b;
    h->length = bases.size();
    h->ownsBases = true;
    return h;
}

void appendAll(Cigar& out, const Cigar& c) {
    for (uint32_t op : c) out.append(Cigar::opLength(op), Cigar::opCode(op));
}

}  // namespace

// Works greedily in rounds. Each round aligns the waiting records to the current target only and
// keeps the better of that and the stored alignment, so earlier targets need not be tried again.
// The best record is then built, added and made the next target. A round either ends the loop or
// marks one record done, so the loop terminates.
void computeCigarIterative(const std::vector<HaplotypeInfo>& haps, AssemblyResultSet& out,
                           const Haplotype& refHaplotype, int debugFlags) {
    using namespace SMITHWATERMAN;
    assemblerCheck(out.haplotypes.size() == 1, "assemblyResultSet.getHaplotypeCount() == 1");
    const bool verbose = debugFlags & 4;
    // The test that decides on CIGAR composition compares pointers with this one, so the first
    // target has to be this object and not the refHaplotype argument.
    const Haplotype* refInSet = out.refHaplotype ? out.refHaplotype : out.haplotypes[0];
    const Parameters& dangling = hapcigar::danglingScoring();

    std::vector<Waiting> state(haps.size());
    // The reference is already in the set, so its record never takes part in a round.
    for (size_t i = 0; i < haps.size(); i++) state[i].done = haps[i].is_ref;
    // Owns the built haplotypes until the call returns. The stored targets point at these heap
    // objects, which stay in place when the vector grows.
    std::vector<std::unique_ptr<Haplotype>> placed;
    const Haplotype* target = refInSet;

    while (true) {
        if (verbose) {
            fprintf(stderr, "Align to hap :");
            target->printEvents(stderr, refHaplotype, true);
            fprintf(stderr, "\n");
        }
        int candidate = -1;
        for (size_t i = 0; i < haps.size(); i++) {
            Waiting& w = state[i];
            if (w.done) continue;
            const HaplotypeInfo& hi = haps[i];
            const bool isDangling = !(hi.is_start && hi.is_end);
            hapcigar::Alignment a =
                isDangling ? hapcigar::align(LOCAL, dangling, target->bases, (int)target->length, hi.bases.data(),
                                             (int)hi.bases.size())
                           : hapcigar::align(GAP_LEADING, kDefaultParameters, target->bases, (int)target->length,
                                             hi.bases.data(), (int)hi.bases.size());
            if (verbose)
                fprintf(stderr, "%s %lu %s align at %d, cigar %s, matching score (%d)\n",
                        isDangling ? "Dangling Hap" : "Hap", (unsigned long)i, hi.bases.c_str(), a.start,
                        a.cigar.toString().c_str(), a.score);
            if (a.start < 0 || a.score < 0) {
                if (verbose)
                    fprintf(stderr, "Hap_%lu %s failed to aligned due to negtive start (%d) or bad matching score(%d)\n",
                            (unsigned long)i, hi.bases.c_str(), a.start, a.score);
                continue;
            }
            const int span = hapcigar::referenceSpan(a.cigar);
            // Span counts reference bases, not record bases: 20M5I9M spans 29 and is rejected,
            // 20M5I10M spans 30 and is accepted.
            if (span < 30) {
                if (verbose)
                    fprintf(stderr, "Hap_%lu %s failed to align ue to cigar %s has too small aligned region %d\n",
                            (unsigned long)i, hi.bases.c_str(), a.cigar.toString().c_str(), span);
                continue;
            }
            // A dangling score of 250 is stored as -999750, which loses to a window-spanning
            // record with score 0; negative raw scores were rejected above.
            const int64_t score = a.score - (isDangling ? kDanglingPenalty : 0);
            // The strict comparison keeps the earlier target on equal scores.
            if (!w.target || w.score < score) {
                w.target = target;
                w.score = score;
                w.best = std::move(a);
            }
            // Compares stored scores, which may come from an earlier target. On a tie the lower
            // record index stays the candidate.
            if (candidate < 0 || state[candidate].score < w.score) candidate = (int)i;
        }
        // Reached when every record is done or has no acceptable alignment to the current target;
        // the records still waiting are not added.
        if (candidate < 0) break;

        Waiting& w = state[candidate];
        // Set before the record is built, so one that fails the realignment below is dropped
        // instead of being picked again.
        w.done = true;
        const HaplotypeInfo& hi = haps[candidate];
        const Haplotype& T = *w.target;
        const int tLen = (int)T.length;
        const int st = w.best.start;
        const int span = hapcigar::referenceSpan(w.best.cigar);
        std::string bases;
        Cigar c;
        int startInT = 0;
        double score;
        if (hi.is_start && hi.is_end) {
            const int stop = st + span;
            // Target bases fill both sides of the aligned range, so the CIGAR starts at the
            // target's first base and startInT stays 0. With a target of 300 bases, st 10 and span
            // 280, the CIGAR is 10M, the alignment, then 10M.
            bases.assign(T.bases, st);
            bases += hi.bases;
            bases.append(T.bases + stop, tLen - stop);
            c.append(st, Cigar::M);
            appendAll(c, w.best.cigar);
            c.append(tLen - stop, Cigar::M);
            // Haplotype scores are kept in thousandths: an alignment score of 250 becomes 0.25.
            score = w.best.score * 0.001;
        } else {
            const Cigar& sc = w.best.cigar;
            const int len = (int)hi.bases.size();
            const int l = Cigar::opCode(sc[0]) == Cigar::S ? (int)Cigar::opLength(sc[0]) : 0;
            // The size test keeps a lone S operation from being counted as both the leading and
            // the trailing clip.
            const int r = sc.size() > 1 && Cigar::opCode(sc.back()) == Cigar::S ? (int)Cigar::opLength(sc.back()) : 0;
            // The local alignment only fixes the range. Its unclipped middle is aligned again with
            // the default scoring, the one window-spanning records use: for 5S90M4S, 90 record
            // bases against target bases st to st + 90.
            hapcigar::Alignment b = hapcigar::align(GAP_LEADING, kDefaultParameters, T.bases + st, span,
                                                    hi.bases.data() + l, len - l - r);
            const int newSpan = hapcigar::referenceSpan(b.cigar);
            // The code below joins target bases exactly at st and st + span, so the second
            // alignment has to cover that same range. Otherwise the record is dropped and the
            // target stays as it was.
            if (b.start != 0 || newSpan != span) {
                if (verbose)
                    fprintf(stderr,
                            "DanglingHap %d %s failed to realign to hap %s:%d-%d %s expected range(%d,%d), got range "
                            "(%d,%d)\n",
                            candidate, hi.bases.c_str(), T.loc.contigName ? T.loc.contigName : "", T.loc.start,
                            T.loc.end, T.cigar.toString().c_str(), st, st + span, st + b.start,
                            st + b.start + newSpan);
                continue;
            }
            if (verbose)
                fprintf(stderr, "DanglingHap %d %s realign to hap %s:%d-%d %s at range (%d, %d) and got %s, sc_s=%d sc_e=%d\n",
                        candidate, hi.bases.c_str(), T.loc.contigName ? T.loc.contigName : "", T.loc.start, T.loc.end,
                        T.cigar.toString().c_str(), st, st + span, b.cigar.toString().c_str(), l, r);
            // A clipped end stays as S and gets no target bases beyond it, so the haplotype begins
            // at the clip and its first aligned base is target offset st. An unclipped end is
            // extended with target bases to the target's edge. The two ends are decided
            // independently.
            if (l > 0) {
                c.append(l, Cigar::S);
                startInT = st;
            } else {
                bases.assign(T.bases, st);
                c.append(st, Cigar::M);
            }
            bases += hi.bases;
            appendAll(c, b.cigar);
            if (r > 0) {
                c.append(r, Cigar::S);
            } else {
                bases.append(T.bases + st + span, tLen - st - span);
                c.append(tLen - st - span, Cigar::M);
            }
            score = b.score * 0.001;
        }

        std::unique_ptr<Haplotype> h = makeHaplotype(bases);
        h->loc.contigName = refHaplotype.loc.contigName;
        h->isRef = false;
        h->score = score;
        // An alignment to the reference already is the final CIGAR. One to a placed haplotype is
        // in that haplotype's coordinates and has to be projected through its CIGAR, with the
        // returned offset counted from its start.
        if (&T == refInSet) {
            h->loc.start = refHaplotype.loc.start + startInT;
            h->cigar = c;
        } else {
            Cigar composed;
            const int offset = c.projectToReference(T.cigar, composed, startInT);
            h->loc.start = T.loc.start + offset;
            h->cigar = composed;
        }
        h->loc.end = h->loc.start + hapcigar::referenceSpan(h->cigar);
        // Has to run before the add, since the set takes a copy, and before h becomes a target,
        // since later compositions read its CIGAR and start.
        normalizeHapCigar(refHaplotype, *h);
        out.add(h.get());
        target = h.get();
        if (verbose) {
            fprintf(stderr, "Add haplotype %d : ", candidate);
            h->printEvents(stderr, refHaplotype, true);
            fprintf(stderr, "\n");
        }
        placed.push_back(std::move(h));
    }
}

// Makes one pass with h and r as offsets into the haplotype and the reference. Either a run of
// equal bases or a difference region is open, never both. Both starts must be in the same
// coordinates, as r begins at their difference.
void normalizeHapCigar(const Haplotype& ref, Haplotype& hap) {
    const int refLen = (int)ref.length;
    Cigar out;
    int h = 0;
    int r = hap.loc.start - ref.loc.start;
    int run = 0;
    int diffRef = -1, diffHap = -1;  // where the open difference region began (-1: none)
    int newStart = hap.loc.start;
    auto flushRun = [&]() {
        if (run > 0) {
            assemblerCheck(diffRef == -1, "ref_diff_off == -1");
            out.append(run, Cigar::M);
        }
        run = 0;
    };
    // Does nothing when a region is already open, so neighbouring mismatches, insertions and
    // deletions fuse into one region until the next equal base.
    auto open = [&]() {
        if (diffRef != -1) return;
        flushRun();
        diffRef = r;
        diffHap = h;
    };
    // Called on the first equal base after a region, with r and h still on that base. a and b are
    // the region's lengths in the reference and the haplotype.
    auto close = [&]() {
        const int a = r - diffRef, b = h - diffHap;
        // The region began at the first haplotype base, so there is no aligned base before it.
        // Three leading mismatches become 3S and the start moves right by 3.
        if (diffHap == 0) {
            newStart = ref.loc.start + r;
            out.append(b, Cigar::S);
        } else if (a == b) {
            out.append(a, Cigar::M);
        } else if (b < a) {
            // With a = 5 and b = 2 this gives 2M3D; the opposite case, a = 1 and b = 4, gives
            // 1M3I.
            out.append(b, Cigar::M);
            out.append(a - b, Cigar::D);
        } else {
            out.append(a, Cigar::M);
            out.append(b - a, Cigar::I);
        }
        diffRef = diffHap = -1;
        // Counts the equal base that closed the region.
        run = 1;
    };
    for (uint32_t op : hap.cigar) {
        const uint32_t code = Cigar::opCode(op);
        const int len = (int)Cigar::opLength(op);
        switch (code) {
        case Cigar::M:
        case Cigar::EQ:
        case Cigar::X:
            for (int j = 0; j < len; j++, h++, r++) {
                // Bases beyond either sequence never compare equal.
                const bool equal = h < (int)hap.length && r >= 0 && r < refLen && hap.bases[h] == ref.bases[r];
                if (equal) {
                    if (diffRef != -1)
                        close();
                    else
                        run++;
                } else {
                    open();
                }
            }
            // Nothing after the loop writes run, so an equal run at the end of the CIGAR would be
            // lost without this.
            flushRun();
            break;
        case Cigar::I:
        // Clipped bases are not compared with the reference; they join the region like an
        // insertion.
        case Cigar::S:
            open();
            h += len;
            break;
        case Cigar::D:
            open();
            r += len;
            break;
        default:
            fprintf(stderr, "invalid orgCigar op %d in haplotype\n", (int)code);
            assemblerCheck(false, "false");
        }
    }
    // A region still open has no equal base after it, so its haplotype bases become the trailing
    // clip. Its reference bases are left out, which is why the end is recomputed from the new
    // CIGAR.
    if (diffRef != -1) out.append(h - diffHap, Cigar::S);
    hap.cigar = out;
    hap.loc.start = newStart;
    hap.loc.end = newStart + hapcigar::referenceSpan(out);
}
