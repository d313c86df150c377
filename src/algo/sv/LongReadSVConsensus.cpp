// LongReadSV calling: clip alignment to a consensus, consensus clusters and their refinement, one-sided clips by
// alignment, and the calls of a region from its consensus haplotypes (with the haplotype BAM records).
#include <algorithm>
#include <cstring>
#include <memory>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/SWPairwiseAlignment.h"
#include "algo/sv/LongReadSVCaller.h"
#include "algo/vcall/HapBamWriter.h"
#include "base/ProcessInfo.h"
#include "base/Timer.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

using SMITHWATERMAN::GAP_BOTH_ENDS;
using SMITHWATERMAN::CLIP_OVERHANGS;
using SMITHWATERMAN::Parameters;
using SMITHWATERMAN::SWEngine;
using SMITHWATERMAN::SWPairwiseAlignment;
using SMITHWATERMAN::SWPairwiseAlignmentResult;

namespace {

using lrsv::peakMiB;

// The three scoring sets are function-local statics: each is built once, on first use, and handed
// out by reference, so threads can share them without copying. Scores made under different sets
// are not on one scale. callFromConsensus compares scores only between alignments that all use
// haplotypeScoring.
const Parameters& clipScoring() {
    static const Parameters p(1, -4, -6, -1);
    return p;
}
const Parameters& haplotypeScoring() {
    static const Parameters p(4, -3, -50, -1);
    return p;
}
const Parameters& realignScoring() {
    static const Parameters p(200, -150, -260, -11);
    return p;
}

// Pairs of at least this many cells (the full matrix) take the low-memory path of alignExact.
constexpr int64_t kLowMemoryCells = 1 << 18;

// The length test has to come first: with a suffix longer than s, s + a - b would point before the
// string.
bool endsWith(const char* s, const char* suffix) {
    const size_t a = strlen(s), b = strlen(suffix);
    return a >= b && strcmp(s + a - b, suffix) == 0;
}

// The calling's own engine on each thread, of the class of the thread's shared engine: an engine keeps the
// working storage of the largest pair it has aligned, and releaseAlignmentStorage drops it after every cluster so
// that no pool thread carries one region's storage into the next.
thread_local std::unique_ptr<SWEngine> tCallEngine;

// Clones the engine of sw on the thread's first call and again after releaseAlignmentStorage. In
// between, the existing clone is returned without looking at sw. The pointer stays owned by the
// thread-local, so callers must not delete it or keep it across a release.
SWEngine* callEngine(const SWPairwiseAlignment& sw) {
    if (!tCallEngine) tCallEngine.reset(sw.engine->clone());
    return tCallEngine.get();
}

// Aligns alt (m letters) against ref (n letters) into res with the alignment of sw's engine class. Clips and
// haplotypes run to kilobases, and an engine keeps a trace byte per cell of the largest pair it has aligned. A
// pair of a quarter of a million cells or more goes to the low-memory fill of the AR engines (the default family
// members; as fast as their own fill on such pairs) or, for another engine class, to an engine of that class
// made for this call and deleted after it.
void alignExact(SWPairwiseAlignment& sw, SWPairwiseAlignmentResult& res, const char* ref, int n, const char* alt,
                int m, const Parameters& p) {
    // The product is taken in 64 bits because two lengths that each fit an int can overflow it
    // when multiplied. A pair of 512 by 512 letters is 262144 cells and takes this branch; 511 by
    // 512 is 261632 and goes to the thread's own engine.
    if ((int64_t)n * m >= kLowMemoryCells && n > 0 && m > 0) {
        if (endsWith(sw.engine->name(), "-ar")) {
            SMITHWATERMAN::alignPairLowMemory(res, ref, n, alt, m, p, sw.strategy);
            return;
        }
        // The clone is local to the call, so the trace storage this large pair needs is freed on
        // return and does not stay with the thread.
        std::unique_ptr<SWEngine> own(sw.engine->clone());
        own->alignPair(res, ref, n, alt, m, p, sw.strategy);
        return;
    }
    callEngine(sw)->alignPair(res, ref, n, alt, m, p, sw.strategy);
}

// The timer is looked up once and the pointer kept, which spares the lookup by name for each
// aligned batch.
TimerStats* alignTimer() {
    static TimerStats* const t = getTimer("alignToConsensus");
    return t;
}

using lrsv::isReverse;

// Accepts upper-case A, C, G and T only, so N and lower-case letters fail. An empty range passes.
bool plainBases(const char* s, int n) {
    for (int i = 0; i < n; ++i)
        if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T') return false;
    return true;
}

// Gives the length of the longest single insertion or deletion, not their sum: 10M5I20M30D4M gives
// 30. Clips do not count, and a cigar without indels gives 0.
int maxIndel(const Cigar& c) {
    int m = 0;
    for (uint32_t op : c)
        if (Cigar::opCode(op) == Cigar::I || Cigar::opCode(op) == Cigar::D) m = std::max(m, (int)Cigar::opLength(op));
    return m;
}

}  // namespace

// Affects the calling thread only; engines held by other threads stay until those threads call it
// themselves.
void lrsv::releaseAlignmentStorage() { tCallEngine.reset(); }

// Aligns the clip's bases to the consensus and records the cigar, the consensus span and the match
// and gap counts that clipAccepted judges. indelOverhang picks the strategy for overhanging ends:
// gaps at both ends when true, clipping when false. If the clip or the consensus is empty, the
// counts are zero but cigar and span keep their earlier values.
void alignToConsensus(const std::string& consensus, AlignedClip& clip, bool verbose, bool indelOverhang) {
    SWPairwiseAlignment sw(indelOverhang ? GAP_BOTH_ENDS : CLIP_OVERHANGS);
    clip.nMatch = clip.nMismatch = clip.nGap = clip.nExt = clip.maxGap = 0;
    auto sq = clip.getSeq();
    if (!sq.first || sq.second <= 0 || consensus.empty()) return;
    // Reused across calls on the thread so that its storage is not allocated anew for each clip.
    // It must be cleared first, because the result object writes into it; the clip then takes its
    // own copy.
    thread_local Cigar cigar;
    cigar.clear();
    SWPairwiseAlignmentResult res(&cigar);
    alignExact(sw, res, consensus.data(), (int)consensus.size(), sq.first, sq.second, clipScoring());
    clip.cigar.assign(cigar.begin(), cigar.end());
    clip.consStart = clip.consEnd = res.alignmentOffset;
    int q = 0;
    // Walks consensus and clip together. With offset 10 and cigar 5M2I3M, consEnd goes 10, 15, 15,
    // 18 and q goes 0, 5, 7, 10, leaving nGap 1, nExt 2 and maxGap 2.
    for (uint32_t op : clip.cigar) {
        const int n = (int)Cigar::opLength(op);
        const uint32_t code = Cigar::opCode(op);
        if (code == Cigar::M) {
            for (int k = 0; k < n; ++k) {
                const int cp = clip.consEnd + k, qp = q + k;
                // The bounds are tested before the letters are read; a column beyond either
                // sequence counts as a mismatch.
                if (cp < (int)consensus.size() && qp < sq.second && consensus[(size_t)cp] == sq.first[qp]) ++clip.nMatch;
                else ++clip.nMismatch;
            }
            clip.consEnd += n;
            q += n;
            continue;
        }
        // Everything that is not M lands here, soft clips included. A long clipped overhang
        // therefore raises maxGap just as an insertion does and can make clipAccepted refuse the
        // clip.
        ++clip.nGap;
        clip.nExt += n;
        clip.maxGap = std::max(clip.maxGap, n);
        if (code == Cigar::I || code == Cigar::S) q += n;
        else if (code == Cigar::D) clip.consEnd += n;
        else assemblerCheck(false, "unexpected operation in a clip alignment");
    }
    if (verbose)
        fprintf(stderr, "Clip %s align to anchor at %d-%d, cigar %s, nMatch=%d nMismatch=%d nGap=%d nExt=%d maxGap=%d\n",
                clip.rc.read ? clip.rc.read->name : "", clip.consStart, clip.consEnd, cigar.toString().c_str(),
                clip.nMatch, clip.nMismatch, clip.nGap, clip.nExt, clip.maxGap);
}

// One round only: each clip is aligned to the present consensus with gaps at the ends, then the
// consensus is updated from those alignments. The clips are not aligned again afterwards.
// refineClusterConsensus is the repeated form.
void alignClusterToConsensus(const LongReadSV::Param& param, ConsensusCluster& cluster) {
    const bool verbose = param.debug > 1;
    {
        // The inner scope ends the timing before updateConsensus, so the timer covers alignment
        // alone.
        ScopedTimer t(alignTimer());
        for (AlignedClip& c : cluster.second) alignToConsensus(cluster.first, c, verbose, true);
    }
    updateConsensus(cluster.first, cluster.second, verbose);
}

// Matches must reach the required share of both L and the clip's own length, so the longer of the
// two decides. With a similarity of 0.8, L = 1000 and a clip of 900 bases, nMatch must be at least
// 800. The gap limit applies to the longest single gap, not to the total. The counts must come
// from a preceding alignToConsensus.
bool clipAccepted(const LongReadSV::Param& param, const AlignedClip& clip, int L) {
    const double sim = param.consensus_similarity;
    return clip.maxGap <= param.max_clip_gap && (double)L * sim <= (double)clip.nMatch &&
           (double)(clip.rc.eoff - clip.rc.soff) * sim <= (double)clip.nMatch;
}

// Greedy clustering: the first remaining clip becomes the consensus, all remaining clips are
// aligned to it, the accepted ones join its cluster and the others go on to the next pass. The
// result depends on the order of the clips. On return clips is empty, and each consensus is still
// the plain sequence of its seed, not yet updated from the other members.
void clusterConsensus(std::vector<AlignedClip>& clips, std::vector<ConsensusCluster>& clusters,
                      const LongReadSV::Param& param, bool verbose) {
    while (!clips.empty()) {
        clusters.emplace_back();
        ConsensusCluster& cl = clusters.back();
        auto seed = clips.front().getSeq();
        assemblerCheck(seed.first != nullptr, "seq.first");
        // The bases are copied into the cluster's string, so the consensus no longer depends on
        // the seed clip, which is moved below.
        cl.first.assign(seed.first, (size_t)seed.second);
        if (verbose) fprintf(stderr, "Align to consensus %d %s\n", (int)clusters.size() - 1, cl.first.c_str());
        {
            ScopedTimer t(alignTimer());
            // The rejected clips are aligned afresh in the next pass, which overwrites these
            // results; the accepted ones keep their alignment to this seed.
            for (AlignedClip& c : clips) alignToConsensus(cl.first, c, verbose, true);
        }
        std::vector<AlignedClip> rest;
        int matched = 0;
        for (size_t i = 0; i < clips.size(); ++i) {
            // The seed always joins its own cluster, so every pass makes progress.
            const bool ok = i == 0 || clipAccepted(param, clips[i], (int)cl.first.size());
            if (verbose) fputc(ok ? '*' : '.', stderr);
            if (ok) {
                cl.second.push_back(std::move(clips[i]));
                ++matched;
            } else {
                rest.push_back(std::move(clips[i]));
            }
        }
        if (verbose) fprintf(stderr, "\nMatched %d unMatched %d\n", matched, (int)rest.size());
        // The swap leaves the refused clips, in their old order, for the next pass and discards
        // the moved-from entries.
        clips.swap(rest);
    }
}

// Alternates alignment and consensus update until updateConsensus returns false, for five rounds
// at most. Each round must align again because the previous update may have changed the sequence
// that the stored offsets and cigars refer to. Overhanging ends are clipped here, whereas
// clusterConsensus and alignClusterToConsensus place gaps there.
void refineClusterConsensus(const LongReadSV::Param& param, ConsensusCluster& cluster, int index) {
    const bool verbose = param.debug > 1;
    if (verbose) fprintf(stderr, "align/update consensus for cluster %d mem=%d\n", index, peakMiB());
    for (int it = 0; it < 5; ++it) {
        if (verbose) fprintf(stderr, "align/update consensus iter %d mem=%d\n", it, peakMiB());
        {
            ScopedTimer t(alignTimer());
            for (AlignedClip& c : cluster.second) alignToConsensus(cluster.first, c, verbose, false);
        }
        if (!updateConsensus(cluster.first, cluster.second, verbose)) break;
    }
}

// Assigns reads that have a break end on one side only. For each consensus it cuts a window of
// that consensus's length from the read, starting at the break, and aligns the two. A read joins a
// cluster only when exactly one consensus accepts it; with none or several, a window goes to
// unsupported instead.
void SvCaller::Engine::matchDanglingReadsByAlignment(const std::map<std::string, ReadSvClip>& clips,
                                                     std::vector<ConsensusCluster>& clusters,
                                                     std::vector<AlignedClip>& unsupported) {
    if (clusters.empty()) return;
    const bool verbose = param.debug > 1;
    int maxHapLen = 0;
    // The longest consensus sets how many bases beyond the break the largest window can ask for.
    for (const ConsensusCluster& c : clusters) maxHapLen = std::max(maxHapLen, (int)c.first.size());
    for (const auto& [name, P] : clips) {
        const bool left = P.bnds[0].read && !P.bnds[1].read;
        const bool right = !P.bnds[0].read && P.bnds[1].read;
        if (!left && !right) continue;
        const ReadSvClip::End& end = P.bnds[left ? 0 : 1];
        Read* R = end.read;
        int hh = 0, ht = 0;
        R->getHardClips(hh, ht);
        // Bases missing through hard clipping matter only on the side the window extends to, and
        // only if the record is too short there. For a left end with len 5000, offset 4200 and a
        // longest consensus of 1500, 800 bases remain, so the main record is fetched. If that
        // fails, the read is dropped altogether.
        if ((left && ht > 0) || (right && hh > 0)) {
            const bool need = left ? R->len - end.off < maxHapLen : end.off < maxHapLen;
            if (need) {
                R = fetchMainRead(R);
                if (!R) {
                    if (verbose) fprintf(stderr, "failed \n");
                    continue;
                }
                // The replacement record has its own hard clips, and the offset conversion below
                // needs those, not the ones of the old record.
                R->getHardClips(hh, ht);
            }
        }
        const int len = R->len;
        // fullOff counts over the full read, hard clips included, in the forward direction. It is
        // flipped for a reverse record and then shifted by the leading hard clip. With len 900, hh
        // 100, ht 0 and fullOff 250, a forward record gives 150; a reverse one gives 999 - 250 =
        // 749, less 100, so 649.
        int O = end.fullOff;
        if (isReverse(R)) O = (len - 1 + ht + hh) - O;
        O -= hh;
        // True only if the main record was fetched and lies on the other strand than the record of
        // the break end; the window then extends the opposite way and the clip is marked reversed.
        const bool rev = isReverse(end.read) != isReverse(R);
        std::set<int> accepting;
        std::vector<AlignedClip> built(clusters.size());
        for (size_t i = 0; i < clusters.size(); ++i) {
            const int hl = (int)clusters[i].first.size();
            int s, e;
            if (left) {
                // The anchor base O belongs to the window of a left end and not to that of a right
                // end, whichever way it runs. With O = 300 and hl = 100, the left windows are 300
                // to 400 or, reversed, 201 to 301; the right ones are 200 to 300 or, reversed, 301
                // to 401, ends exclusive.
                if (!rev) s = O, e = std::min(len, O + hl);
                else s = std::max(0, O + 1 - hl), e = O + 1;
            } else {
                if (!rev) s = std::max(0, O - hl), e = O;
                else s = O + 1, e = std::min(len, O + 1 + hl);
            }
            AlignedClip& c = built[i];
            c.rc.read = R;
            c.reversed = rev;
            // An anchor outside the record gives no clip for this consensus.
            if (s < 0 || e > len || s > e) {
                // A start above the end marks the entry as unusable; the test before
                // unsupported.push_back relies on this.
                c.rc.soff = 1;
                c.rc.eoff = 0;
                continue;
            }
            c.rc.soff = s;
            c.rc.eoff = e;
            alignToConsensus(clusters[i].first, c, verbose, false);
            // L is the part of the consensus that the alignment covers, not its whole length as in
            // clusterConsensus. A read that ends early can thus be accepted: a 400-base window
            // covering 400 bases of a 1500-base consensus is judged on 400.
            int L = 0;
            for (uint32_t op : c.cigar)
                if (Cigar::consumesReference(Cigar::opCode(op))) L += (int)Cigar::opLength(op);
            if (!c.cigar.empty() && clipAccepted(param, c, L)) accepting.insert((int)i);
        }
        if (verbose) {
            fputs("Test left/right-only clips ", stderr);
            P.print(stderr);
            fprintf(stderr, " matched %d clusters : ", (int)accepting.size());
            for (int i : accepting) fprintf(stderr, " %d", i);
            fputc('\n', stderr);
        }
        // Acceptance by several clusters is ambiguous and counts for none of them. What goes to
        // unsupported is the window cut for the first cluster, provided it was inside the record.
        if (accepting.size() == 1) clusters[(size_t)*accepting.begin()].second.push_back(built[(size_t)*accepting.begin()]);
        else if (built[0].rc.soff <= built[0].rc.eoff) unsupported.push_back(built[0]);
    }
}

// Gives a leading indel an anchor base by moving one aligned base in front of it: 50I200M becomes
// 1M50I199M. The lengths on both sequences stay the same. The moved column is called M without
// comparing its letters. A cigar that does not start with an indel followed by M is left alone.
void shiftLeadingIndel(Cigar& cigar) {
    if (cigar.size() < 2) return;
    const uint32_t c0 = Cigar::opCode(cigar[0]);
    if (c0 != Cigar::I && c0 != Cigar::D) return;
    if (Cigar::opCode(cigar[1]) != Cigar::M) return;
    Cigar out;
    out.append(1, Cigar::M);
    out.append(Cigar::opLength(cigar[0]), c0);
    out.append(Cigar::opLength(cigar[1]) - 1, Cigar::M);
    for (size_t i = 2; i < cigar.size(); ++i) out.append(Cigar::opLength(cigar[i]), Cigar::opCode(cigar[i]));
    cigar = out;
}

namespace {

// One haplotype's event at a reference position. ref and alt point into the region's reference and
// the haplotype's bases and own nothing, so both must outlive the event. The first letter on each
// side is the anchor base.
struct LocusEvent {
    int hap = 0;
    const char* ref = nullptr;
    int refLen = 0;
    const char* alt = nullptr;
    int altLen = 0;
};

// Insertions (or deletions) of structural-variant size that one haplotype shows at most this many reference
// bases apart are one event: a long insertion's consensus errors, or a repeat at its edge, can make the
// alignment break it in two with a few matching bases between the parts.
constexpr int kSplitEventGap = 100;
// An event is taken only when the haplotype matches the reference on each side of it: over kEventFlank
// reference bases, at least kMinFlankIdentity of the aligned columns (sides with fewer than kMinFlankColumns
// aligned columns are not judged). A haplotype that is not the reference with indels, such as an inversion or
// a consensus of unrelated reads, aligns there no better than random sequence does (35-46% of the columns
// match under the haplotype scoring), and its gaps are no events; the consensuses of real events, even of
// CLR reads, keep above 58%.
constexpr int kEventFlank = 100;
constexpr int kMinFlankColumns = 50;
constexpr double kMinFlankIdentity = 0.52;

// One insertion or deletion of a haplotype: reference offsets [start, end) from the anchor base on, and the
// haplotype bases [offset, offset + length) that replace them.
struct HapEvent {
    int start = 0, end = 0, offset = 0, length = 0;
    // Positive for an insertion, negative for a deletion. With the anchor base counted on both
    // sides, a 300-base insertion has length 301 over 1 reference base and gives 300; an 80-base
    // deletion has length 1 over 81 and gives -80.
    int diff() const { return length - (end - start); }
};

// Running counts of a haplotype's aligned and matching columns by reference offset (entry r counts the columns
// before offset r), for the identity of its flanks.
struct AlignedColumns {
    std::vector<int32_t> aligned, matched;

    // First flags each aligned column at entry r + 1, then sums the flags into running counts, so
    // the count over [a, b) is a single subtraction. Deleted reference bases keep a zero flag and
    // insertions have no entry, so gaps lower the number of columns but not the identity.
    void build(const Haplotype& h, const char* ref, int refLen) {
        aligned.assign((size_t)refLen + 1, 0);
        matched.assign((size_t)refLen + 1, 0);
        int r = 0, q = 0;
        for (uint32_t op : h.cigar) {
            const uint32_t code = Cigar::opCode(op);
            const int n = (int)Cigar::opLength(op);
            if (code == Cigar::M || code == Cigar::EQ || code == Cigar::X) {
                for (int k = 0; k < n && r < refLen && q < (int)h.length; ++k, ++r, ++q) {
                    aligned[(size_t)r + 1] = 1;
                    matched[(size_t)r + 1] = h.bases[q] == ref[r];
                }
                continue;
            }
            if (Cigar::consumesReference(code)) r += n;
            if (Cigar::consumesQuery(code)) q += n;
        }
        for (int i = 1; i <= refLen; ++i) {
            aligned[(size_t)i] += aligned[(size_t)i - 1];
            matched[(size_t)i] += matched[(size_t)i - 1];
        }
    }
    // Identity of the aligned columns over [a, b), clamped to the window; -1 when too few to judge.
    double identity(int a, int b) const {
        const int n = (int)aligned.size() - 1;
        a = std::clamp(a, 0, n);
        b = std::clamp(b, 0, n);
        const int cols = aligned[(size_t)b] - aligned[(size_t)a];
        // Besides marking a side as not judged, this keeps the division below from having a zero
        // divisor.
        if (cols < kMinFlankColumns) return -1;
        return (double)(matched[(size_t)b] - matched[(size_t)a]) / cols;
    }
};

// Joins the structural-variant-size events of one kind that lie at most kSplitEventGap reference bases apart,
// together with the events between them, into one event spanning them all.
void mergeSplitEvents(std::vector<HapEvent>& evs, int minSize, const char* ref, const char* hap, bool baseCheck) {
    // Relies on the events coming in order of position. Two insertions with start 1000, end 1001,
    // offset 1000, length 201 and start 1040, end 1041, offset 1240, length 151 merge into start
    // 1000, end 1041, length 391. Its diff is 391 - 41 = 350, the sum of 200 and 150.
    std::vector<HapEvent> out;
    int last = -1;   // index in out of the last event of structural-variant size
    for (const HapEvent& e : evs) {
        const bool large = std::abs(e.diff()) >= minSize;
        if (large && last >= 0) {
            HapEvent& l = out[(size_t)last];
            // An insertion never merges with a deletion, as the two would cancel in the joined
            // event.
            const bool sameKind = (l.diff() > 0) == (e.diff() > 0);
            HapEvent m = l;
            m.end = e.end;
            m.length = e.offset + e.length - l.offset;
            // The distance is taken from the end of the event as merged so far, so a chain of
            // parts can span far more than kSplitEventGap in total. With the base check on, the
            // bases between the parts must be plain too, since they become part of the alleles.
            if (sameKind && e.start - l.end <= kSplitEventGap && m.end > m.start && m.length > 0 &&
                (!baseCheck || (plainBases(ref + m.start, m.end - m.start) && plainBases(hap + m.offset, m.length)))) {
                l = m;
                // Cuts off the small events stored after the last large one; they now lie inside
                // the merged span and would otherwise be reported twice.
                out.resize((size_t)last + 1);
                continue;
            }
        }
        out.push_back(e);
        if (large) last = (int)out.size() - 1;
    }
    evs.swap(out);
}

}  // namespace

// Turns the consensuses of a region into haplotypes, aligns them to the reference, gathers their
// indels by position and appends one candidate to out for each position with an event of at least
// min_sv_size. haps and hapClips run in parallel, with the reference as entry 0, and the allele
// depths are counted from the clips of the haplotypes that carry each allele.
void SvCaller::Engine::callFromConsensus(int tid, Locus start, Locus end, const std::vector<unsigned char>& ref,
                                         const std::list<Read*>& reads, const std::vector<ConsensusCluster>& clusters,
                                         std::vector<AlignedClip>& unsupported, bool joint, bool noBaseCheck,
                                         bool weighted, std::deque<SVCalledCandidate>& out) {
    const bool verbose = param.debug > 1;
    const std::string contig = (*caller->contigs)[(size_t)tid].name;
    // owned holds the objects and haps points to them; the pointers stay valid while the vector
    // grows. The haplotypes refer to the bases in ref and clusters and to the name in contig,
    // which must live as long.
    std::vector<std::unique_ptr<Haplotype>> owned;
    std::vector<Haplotype*> haps;
    std::vector<std::vector<AlignedClip>> hapClips(1);
    auto makeHap = [&](const char* bases, size_t n, bool isRef) {
        owned.push_back(std::make_unique<Haplotype>());
        Haplotype* h = owned.back().get();
        h->bases = bases;
        h->length = n;
        h->loc.start = (int32_t)start;
        h->loc.end = (int32_t)end;
        h->loc.contigName = contig.c_str();
        h->isRef = isRef;
        haps.push_back(h);
        return h;
    };
    Haplotype* refHap = makeHap((const char*)ref.data(), ref.size(), true);
    refHap->cigar.append((uint32_t)ref.size(), Cigar::M);
    for (const ConsensusCluster& c : clusters) {
        // A consensus identical to the reference makes no haplotype of its own; its clips count as
        // support for haplotype 0.
        if (c.first.size() == ref.size() && memcmp(c.first.data(), ref.data(), ref.size()) == 0) {
            hapClips[0] = c.second;
            continue;
        }
        // Skips the consensus and its clips together, which keeps haps and hapClips at the same
        // indices.
        if (c.first.empty()) continue;
        makeHap(c.first.data(), c.first.size(), false);
        hapClips.push_back(c.second);
    }
    const int n = (int)haps.size() - 1;
    if (ref.empty()) return;
    SWPairwiseAlignment sw(GAP_BOTH_ENDS);
    Cigar cig;
    auto alignTo = [&](const Haplotype& q, const char* target, int tlen, Cigar& outCigar, int& offset) {
        outCigar.clear();
        SWPairwiseAlignmentResult res(&outCigar);
        alignExact(sw, res, target, tlen, q.bases, (int)q.length, haplotypeScoring());
        offset = res.alignmentOffset;
        return res.score;
    };
    // Alignment is done for one or two consensus haplotypes. With more, their cigars stay empty
    // and the event loop passes over them.
    if (n == 1 || n == 2) {
        int scores[3] = {0, 0, 0}, maxInd[3] = {0, 0, 0};
        for (int i = 1; i <= n; ++i) {
            int off = 0;
            scores[i] = alignTo(*haps[(size_t)i], refHap->bases, (int)refHap->length, haps[(size_t)i]->cigar, off);
            maxInd[i] = maxIndel(haps[(size_t)i]->cigar);
            if (verbose)
                fprintf(stderr, "hap %d align to ref at %d, cigar %s, matching score (%d), maxindel %d \n", i, off,
                        haps[(size_t)i]->cigar.toString().c_str(), scores[i], maxInd[i]);
        }
        if (n == 2 && joint) {
            // S is the haplotype with the smaller longest indel, 2 on a tie, and B is the other
            // one.
            const int S = maxInd[1] < maxInd[2] ? 1 : 2, B = 3 - S;
            int off = 0;
            const int sc = alignTo(*haps[(size_t)S], haps[(size_t)B]->bases, (int)haps[(size_t)B]->length, cig, off);
            if (verbose)
                fprintf(stderr, "hap %d align to hap%d at %d, cigar %s, matching score (%d) \n", S, B, off,
                        cig.toString().c_str(), sc);
            // If S fits B better than it fits the reference, its alignment to B is carried over to
            // the reference through B's own cigar. Indels the two share then fall at the same
            // position and can form one allele, where separate alignments might place them
            // differently.
            if (sc > scores[S]) {
                Cigar combined;
                const int newStart = cig.projectToReference(haps[(size_t)B]->cigar, combined, off);
                if (verbose)
                    fprintf(stderr, "comine hap%dtohap%d(%s) on hap%d cigar(%s) and get final hap%d cigar %s\n", S, B,
                            cig.toString().c_str(), B, haps[(size_t)B]->cigar.toString().c_str(), S,
                            combined.toString().c_str());
                // The projected cigar replaces the direct one only if it starts at offset 0 and
                // spans the whole reference and the whole haplotype; otherwise the later walks
                // over the cigar would run out of step with the sequences.
                if (newStart == 0 && !hasLinkedIndel(combined, param.min_sv_size) &&
                    combined.getReferenceLength() == (int)ref.size() &&
                    combined.getQueryLength() == (int)haps[(size_t)S]->length)
                    haps[(size_t)S]->cigar = combined;
                else if (verbose)
                    fprintf(stderr, "newStart!=0 or hasLinkedIndel in combined cigar, skip\n");
            }
        }
    }
    // Has to follow the choice of the final cigars and precede both the BAM records and the event
    // extraction, which read them.
    for (size_t i = 1; i < haps.size(); ++i) shiftLeadingIndel(haps[i]->cigar);
    if (verbose)
        for (size_t i = 0; i < haps.size(); ++i) {
            fprintf(stderr, "H%d : ", (int)i);
            if (!haps[i]->cigar.empty()) haps[i]->printEvents(stderr, *refHap, false);
            fputc('\n', stderr);
        }
    // The test for reads is needed because writeHapBam takes the first read as the template for
    // its haplotype records.
    if (caller->hapWriter && param.group_mode == 0 && !reads.empty())
        writeHapBam(start, end, contig, reads, haps, hapClips, unsupported);
    // Events by position.
    std::map<uint32_t, std::vector<LocusEvent>> events;
    std::vector<Event> evs;
    std::vector<HapEvent> hapEvents;
    AlignedColumns columns;
    const char* refBases = (const char*)ref.data();
    for (size_t i = 0; i < haps.size(); ++i) {
        if (haps[i]->cigar.empty()) continue;
        evs.clear();
        if (noBaseCheck) haps[i]->getEventsWithoutBaseCheck(*refHap, evs, 0);
        else haps[i]->getEvents(*refHap, evs, 0);
        hapEvents.clear();
        for (const Event& e : evs) {
            if (e.type != Event::INSERTION && e.type != Event::DELETION) continue;
            HapEvent he;
            // Event locations are genomic; from here on they are offsets into the region's
            // reference.
            he.start = e.loc.start - (int32_t)start;
            he.end = e.loc.end - (int32_t)start;
            he.offset = e.offset;
            he.length = e.length;
            if (!noBaseCheck && (!plainBases(refBases + he.start, he.end - he.start) ||
                                 !plainBases(haps[i]->bases + he.offset, he.length)))
                continue;
            hapEvents.push_back(he);
        }
        if (hapEvents.empty()) continue;
        // Merging comes before the flank test so that the flanks are measured outside the whole
        // joined event and not between its parts.
        mergeSplitEvents(hapEvents, param.min_sv_size, refBases, haps[i]->bases, !noBaseCheck);
        columns.build(*haps[i], refBases, (int)ref.size());
        int64_t lastStart = -1;
        for (const HapEvent& he : hapEvents) {
            // The left flank includes the anchor base and the right one begins just after the
            // replaced bases. An insertion with start 500 and end 501 is judged on [401, 501) and
            // [501, 601).
            const double left = columns.identity(he.start + 1 - kEventFlank, he.start + 1);
            const double right = columns.identity(he.end, he.end + kEventFlank);
            // An identity of -1 means too few columns and lets that side pass.
            if ((left >= 0 && left < kMinFlankIdentity) || (right >= 0 && right < kMinFlankIdentity)) {
                if (verbose && std::abs(he.diff()) >= param.min_sv_size)
                    fprintf(stderr, "H%d event at %d (%d) skipped: flank identity %.2f %.2f\n", (int)i,
                            (int)start + he.start + 1, he.diff(), left, right);
                continue;
            }
            LocusEvent le;
            le.hap = (int)i;
            le.ref = refBases + he.start;
            le.refLen = he.end - he.start;
            le.alt = haps[i]->bases + he.offset;
            le.altLen = he.length;
            const int64_t at = (int64_t)start + he.start;
            auto& list = events[(uint32_t)at];
            // Several events of one haplotype at the same position become one entry with the
            // larger lengths. lastStart is reset for each haplotype, so the last entry in the list
            // is certain to belong to this one, and other haplotypes get entries of their own.
            if (lastStart == at && !list.empty()) {
                list.back().refLen = std::max(list.back().refLen, le.refLen);
                list.back().altLen = std::max(list.back().altLen, le.altLen);
            } else {
                list.push_back(le);
            }
            lastStart = at;
        }
    }
    char nameBuf[1100];
    snprintf(nameBuf, sizeof nameBuf, "%s_%d_%d", contig.c_str(), (int)start, (int)end);
    for (auto& [p, E] : events) {
        int maxRef = 0, maxDiff = 0;
        for (const LocusEvent& e : E) {
            maxRef = std::max(maxRef, e.refLen);
            maxDiff = std::max(maxDiff, std::abs(e.refLen - e.altLen));
        }
        // The largest event decides for the position. A small indel of another haplotype at the
        // same place stays as an allele once one event is large enough.
        if (maxDiff < param.min_sv_size) continue;
        const int off = (int)(p - start);
        if (off < 0 || off + maxRef > (int)ref.size()) continue;
        std::vector<std::string> alts;
        // Entry 0 is the reference allele, and entry k + 1 belongs to alts[k]; the supports keep
        // the same order.
        std::vector<std::vector<int32_t>> alleleHaps(1);
        std::vector<char> marked(haps.size(), 0);
        for (const LocusEvent& e : E) {
            // The append below takes altLen - 1 letters, which would wrap to a huge count for 0. A
            // haplotype with no other event here stays unmarked and counts for the reference.
            if (e.altLen == 0) continue;
            marked[(size_t)e.hap] = 1;
            std::string s(1, (char)ref[(size_t)off]);
            s.append(e.alt + 1, (size_t)(e.altLen - 1));
            // All alleles of a record must replace the same maxRef reference bases, so shorter
            // events are padded with the reference that follows. Beside an 80-base deletion
            // (maxRef 81), a 60-base insertion with refLen 1 becomes 1 + 60 + 80 = 141 letters,
            // while the deletion itself is 1 letter.
            if (e.refLen < maxRef) s.append((const char*)ref.data() + off + e.refLen, (size_t)(maxRef - e.refLen));
            auto it = std::find(alts.begin(), alts.end(), s);
            // Haplotypes that spell the same allele share one entry, so their clips add up to one
            // depth.
            if (it != alts.end()) {
                alleleHaps[(size_t)(it - alts.begin()) + 1].push_back(e.hap);
            } else {
                alts.push_back(std::move(s));
                alleleHaps.push_back({e.hap});
            }
        }
        for (size_t h = 0; h < haps.size(); ++h)
            if (!marked[h]) alleleHaps[0].push_back((int32_t)h);
        std::vector<int32_t> support;
        for (const auto& hl : alleleHaps) {
            int total = 0;
            for (int h : hl)
                for (const AlignedClip& c : hapClips[(size_t)h]) total += weighted ? (c.spanning ? 2 : 1) : 1;
            support.push_back(weighted ? total / 2 : total);
        }
        if (verbose) {
            fprintf(stderr, "Events at loc %d\n[%.*s*", (int)p + 1, maxRef, (const char*)ref.data() + off);
            for (const std::string& a : alts) fprintf(stderr, ", %s", a.c_str());
            fputs("]\n", stderr);
            for (size_t a = 0; a < alleleHaps.size(); ++a) {
                for (size_t j = 0; j < alleleHaps[a].size(); ++j)
                    fprintf(stderr, j == 0 ? "%d" : " %d", alleleHaps[a][j]);
                fprintf(stderr, "\t: %d\n", support[a]);
            }
        }
        SVCalledCandidate rec;
        rec.bnds[0].tid = tid;
        rec.bnds[0].pos = p;
        rec.bnds[0].strand = true;
        rec.bnds[1].tid = tid;
        // The second end lies just past the replaced reference bases, so the two positions differ
        // by maxRef, the anchor base included.
        rec.bnds[1].pos = p + (uint32_t)maxRef;
        rec.bnds[1].strand = false;
        rec.len = 0;
        rec.kind = true;
        // alts, support and alleleHaps are moved out here, so the debug printing has to come
        // before.
        rec.consensuses = std::move(alts);
        rec.alleleDepths = std::move(support);
        rec.phaseId = nameBuf;
        rec.haplotypeCount = (int32_t)haps.size();
        rec.alleleHaplotypes = std::move(alleleHaps);
        rec.caseFlags = 0;
        rec.clusterId = -1;
        rec.candidateIndex = -1;
        out.push_back(std::move(rec));
    }
}

// Collects one record per aligned haplotype and one per clip that can be realigned, then hands
// them to the shared writer in one go. reads must not be empty.
void SvCaller::Engine::writeHapBam(Locus start, Locus end, const std::string& contig, const std::list<Read*>& reads,
                                   std::vector<Haplotype*>& haps, std::vector<std::vector<AlignedClip>>& hapClips,
                                   std::vector<AlignedClip>& unsupported) {
    (void)contig;
    std::vector<bam1_t*> records;
    const Read& templ = *reads.front();
    for (size_t i = 0; i < haps.size(); ++i) {
        if (haps[i]->cigar.empty()) continue;
        records.push_back(HapBamWriter::haplotypeRecord(*haps[i], templ, start, end, i));
    }
    SWPairwiseAlignment sw(GAP_BOTH_ENDS);
    Cigar cig;
    char tag[1024];
    // Places a clip on the reference in two steps: it is aligned to its haplotype, and that cigar
    // is then projected through the haplotype's own alignment. The indels of the haplotype thus
    // show up in the clip's record. Clips without bases, and haplotypes without a cigar, give no
    // record.
    auto clipRecord = [&](AlignedClip& c, const Haplotype& h, int hapIndex) {
        const char* b = c.rc.read ? c.rc.read->getBases() : nullptr;
        const int n = c.rc.eoff - c.rc.soff;
        if (!b || n <= 0 || h.cigar.empty()) return;
        cig.clear();
        SWPairwiseAlignmentResult res(&cig);
        alignExact(sw, res, h.bases, (int)h.length, b + c.rc.soff, n, realignScoring());
        Cigar projected;
        int offset = res.alignmentOffset;
        if (!h.isRef) {
            // The alignment offset is on the haplotype; the projection returns the matching offset
            // on the reference. For the reference haplotype the two are the same and no projection
            // is needed.
            offset = cig.projectToReference(h.cigar, projected, res.alignmentOffset);
        } else {
            projected = cig;
        }
        // A projection that does not account for every base of the clip cannot describe the
        // record's sequence, so the clip is left out.
        if (projected.empty() || projected.getQueryLength() != n) return;
        ReadClip rc = c.rc;
        RealignedRead rr(rc, start + (uint32_t)offset, projected, -1, true);
        bam1_t* rec = bam_init();
        rr.toBam(rec);
        snprintf(tag, sizeof tag, "A%u_%u_H%d", (unsigned)start, (unsigned)end, hapIndex);
        // The length includes the terminating zero, as a Z tag requires.
        bam_aux_push(rec, "ZH", 'Z', (int)strlen(tag) + 1, tag);
        records.push_back(rec);
    };
    // Clips without a cluster are aligned to the reference haplotype and tagged H-1, which tells
    // them apart from the clips of haplotype 0.
    for (AlignedClip& c : unsupported) clipRecord(c, *haps[0], -1);
    for (size_t i = 0; i < haps.size(); ++i)
        for (AlignedClip& c : hapClips[i]) clipRecord(c, *haps[i], (int)i);
    // The lock is taken only after all the alignments, so regions running in parallel wait for
    // each other just for the pushes, and the records of one region are pushed without others in
    // between.
    std::lock_guard<std::mutex> lock(caller->hapLock);
    for (bam1_t* r : records) caller->hapWriter->push(r);
}
