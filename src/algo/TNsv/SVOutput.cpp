// SV output records.
#include "algo/TNsv/SVOutput.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "algo/TNsv/PackedSeq.h"
#include "base/Exception.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"

// Formats structural-variant calls as tab-separated VCF-style records and prepares data for the
// external aligner. Scored calls pass through QualOf and FilterOf, so QUAL and FILTER rest on the
// same rounding, whereas imprecise calls carry a fixed QUAL of 100 and PASS. Connected breakends
// go from WriteConnectedBnds, which picks them by distance, through WriteScoredBnd, which consumes
// their hits and scores them, to WriteBndPair, which prints two mate lines. Writers advance a
// counter owned by the caller, and writes to the output stream are checked by CheckSvWrite, which
// throws on failure.
const char* const kSvSideR = "R";
const char* const kSvSideL = "L";
const char* const kSvTypeBND = "BND";
const char* const kSvTypeINS = "INS";
const char* const kSvTypeFUS = "FUS";
const char* const kSvTypeDUP = "DUP";
const char* const kSvTypeDEL = "DEL";
const char* const kSvTypeINV = "INV";

namespace {
// Atomic, so runs constructed at the same time on different threads still get different ids. The
// first id is 1, which leaves 0 free.
std::atomic<uint64_t> runIds{0};
}  // namespace

SVRunContext::SVRunContext() : id(++runIds) {}

// The stream's error flag is sticky, so an earlier failed write also raises here even if the
// current one succeeded.
void CheckSvWrite(FILE* out, int rc) {
    if (rc >= 0 && !ferror(out)) return;
    // Saved before the calls below can overwrite errno. A flag left by an older failure may come
    // with errno 0, in which case EIO gives a usable message.
    const int err = errno ? errno : EIO;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(out));
    // readlink adds no terminator, hence the spare byte. If it fails, n is -1 and the message says
    // "(stream)" instead of a path.
    const ssize_t n = readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    throw RuntimeError(formatError("Failed to write to file %s: %s", n > 0 ? path : "(stream)", strerror(err)));
}

// Rounds to the nearest integer for scores of 0 or more: 29.4 gives 29 and 29.5 gives 30.
int QualOf(double score) { return (int)(score + 0.5); }

std::string FilterOf(double score, double threshold) {
    // Both sides are rounded before comparing, so 29.6 passes a threshold of 30 while 29.4 yields
    // "q30". FILTER therefore cannot contradict the printed QUAL.
    const int q = QualOf(score), t = QualOf(threshold);
    if (q >= t) return "PASS";
    char name[256];
    snprintf(name, sizeof name, "q%d", t);
    return name;
}

int WriteInsLine(const SVRunContext& run, FILE* out, const char* contig, int pos, unsigned* counter, char ref,
                 double score, double threshold, int refCount, int altCount) {
    const int rc = fprintf(out, "%s\t%d\tins_%d\t%c\t<%s>\t%d\t%s\tSVTYPE=%s;SOMATIC\tGT:AD\t./.:%d,%d%s\n", contig, pos,
                           (int)(*counter)++, ref, kSvTypeINS, QualOf(score), FilterOf(score, threshold).c_str(),
                           kSvTypeINS, refCount, altCount, run.pairTail());
    CheckSvWrite(out, rc);
    return rc;
}

// Writes the two ends as mates bnd_b and bnd_(b+1), each naming the other. The flags choose
// whether the mate's bracketed position stands before or after the reference base. With both
// false, A at chr1:100 joined to T at chr2:200 gives "A[chr2:200[" and "]chr1:100]T". The counter
// moves by 2 only after both lines succeed.
int WriteBndPair(const SVRunContext& run, FILE* out, bool firstBefore, bool secondAfter, const char* ins1,
                 const char* ins2, const char* contig1, double score, double threshold, const char* contig2,
                 unsigned pos1, int pos2, char ref1, char ref2, int alt1, int depth1, int alt2, int depth2,
                 unsigned* counter) {
    const unsigned b = *counter;
    const int q = QualOf(score);
    const std::string f = FilterOf(score, threshold);
    std::string alt;
    char buf[1024];
    // The bracket shape describes the other end, so it follows secondAfter here and firstBefore in
    // the second line. Mixing them up would make the mates describe different joins.
    const char c1 = secondAfter ? ']' : '[';
    if (firstBefore) snprintf(buf, sizeof buf, "%c%s:%d%c%s%c", c1, contig2, pos2, c1, ins1, ref1);
    else snprintf(buf, sizeof buf, "%c%s%c%s:%d%c", ref1, ins1, c1, contig2, pos2, c1);
    alt = buf;
    // AD holds reference reads, then supporting reads: depth 30 with 12 supporting reads prints
    // 18,12. The floor covers support larger than depth.
    int rc = fprintf(out, "%s\t%d\tbnd_%u\t%c\t%s\t%d\t%s\tSVTYPE=BND;MATEID=bnd_%u;SOMATIC\tGT:AD\t./.:%d,%d%s\n",
                     contig1, (int)pos1, b, ref1, alt.c_str(), q, f.c_str(), b + 1, std::max(depth1 - alt1, 0), alt1,
                     run.pairTail());
    CheckSvWrite(out, rc);
    const char c2 = firstBefore ? '[' : ']';
    if (secondAfter) snprintf(buf, sizeof buf, "%c%s%c%s:%u%c", ref2, ins2, c2, contig1, pos1, c2);
    else snprintf(buf, sizeof buf, "%c%s:%u%c%s%c", c2, contig1, pos1, c2, ins2, ref2);
    alt = buf;
    rc = fprintf(out, "%s\t%d\tbnd_%u\t%c\t%s\t%d\t%s\tSVTYPE=BND;MATEID=bnd_%u;SOMATIC\tGT:AD\t./.:%d,%d%s\n", contig2,
                 pos2, b + 1, ref2, alt.c_str(), q, f.c_str(), b, std::max(depth2 - alt2, 0), alt2, run.pairTail());
    CheckSvWrite(out, rc);
    *counter += 2;
    return rc;
}

// Accepts the positions in either order and treats both as included: 100 and 199 print END=200 and
// SVLEN=100. The counter advances on every normal return, even if no line was printed.
int WriteImpreciseSV(const SVRunContext& run, FILE* out, const char* svType, const char* contig, unsigned p1,
                     unsigned p2, unsigned* counter, char ref, bool reportOther, const char* mateContig) {
    const unsigned start = std::min(p1, p2), end = std::max(p1, p2) + 1;
    int rc = 0;
    if (strcmp(mateContig, "=") == 0 || strcmp(mateContig, contig) == 0) {
        rc = fprintf(out,
                     "%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;END=%d"
                     "\tGT\t./.%s\n",
                     contig, (int)start, ref, svType, 100, -100, 100, svType, (int)(end - start), -100, 100, (int)end,
                     run.impreciseTail());
        CheckSvWrite(out, rc);
    } else if (reportOther) {
        // A call across two contigs goes to standard error with an extra mate column, and only on
        // request, so the output file holds same-contig intervals only.
        rc = fprintf(stderr,
                     "%s\t%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;"
                     "END=%d\tGT\t./.%s\n",
                     contig, mateContig, (int)start, ref, svType, 100, -100, 100, svType, (int)(end - start), -100, 100,
                     (int)end, run.impreciseTail());
    }
    *counter += 1;
    // Stays 0 when the contigs differ and reportOther is false.
    return rc;
}

void WriteImpreciseCandidates(const SVRunContext& run, const std::vector<RealignCandidate>& candidates, FILE* out,
                              const char* svType, unsigned* counter, unsigned minSize, unsigned maxSize,
                              bool reportOther) {
    for (const RealignCandidate& c : candidates) {
        const unsigned lo = std::min(c.firstPos, c.secondPos), hi = std::max(c.firstPos, c.secondPos);
        // Both ends count, which agrees with the SVLEN printed later: 100 to 199 is 100 bases.
        const unsigned size = hi - lo + 1;
        if (minSize <= size && size <= maxSize)
            WriteImpreciseSV(run, out, svType, c.contig.c_str(), lo, hi, counter, c.refBase, reportOther, "=");
    }
}

void WriteDelDupCandidates(const SVRunContext& run, const std::vector<RealignCandidate>& candidates, FILE* out,
                           unsigned* counter, unsigned minSize, unsigned maxSize) {
    for (const RealignCandidate& cand : candidates) {
        int64_t c = cand.firstPos, d = cand.secondPos;
        // Puts the two positions into a common order, because their order relative to each other
        // decides between DEL and DUP below.
        if (cand.orientation != 1) std::swap(c, d);
        // Moves the second position back by the junction offset. With c = 1000, d = 1520 and
        // junction1 = 20, e is 1501 and the size 501.
        const int64_t e = d - cand.junction1 + 1;
        const int64_t size = std::llabs(e - c);
        // The 1 taken off the upper end cancels the 1 that WriteImpreciseSV adds: 1000 and 1501
        // are passed as 1000 and 1500 and print END=1501, SVLEN=501.
        if ((int64_t)minSize <= size && size <= (int64_t)maxSize)
            WriteImpreciseSV(run, out, c < d ? kSvTypeDEL : kSvTypeDUP, cand.contig.c_str(), (unsigned)std::min(c, e),
                             (unsigned)(std::max(c, e) - 1), counter, cand.refBase, true, "=");
    }
}

double ScoreBnd(const BNDIndex& b, unsigned distance, const QualScore& qs, bool fullOffset) {
    const PointMtStruct& e1 = *b.end1;
    const PointMtStruct& e2 = *b.end2;
    const double f[9] = {
        std::min(HitMeanMapq(e1), HitMeanMapq(e2)),
        (double)std::min(e1.anchorLen, e2.anchorLen),
        (double)std::min(b.rpCount1.load(), b.rpCount2.load()),
        0.0,
        0.0,
        -(double)distance,
        b.contig1 == b.contig2 ? -std::fabs((double)b.pos1 - (double)b.pos2) : -2147483647.0,
        (double)std::min(e1.readCount, e2.readCount),
        (double)b.matchOffset,
    };
    double score = 0;
    for (int i = 0; i < 9; ++i) {
        double v = qs.ramps[i].apply(f[i]);
        // The match offset counts at a tenth of its weight unless fullOffset is set.
        if (i == 8 && !fullOffset) v /= 10;
        score += v;
    }
    return score <= 0 ? 0 : score;
}

void WriteScoredBnd(const SVRunContext& run, const BNDIndex& b, FILE* out, unsigned distance,
                    std::vector<PMUGroup>& groups, const QualScore& qs, bool fullOffset, double threshold,
                    FAHandle* ref, const std::vector<const Contig*>& contigs, unsigned* counter) {
    // Both hits are consumed whatever the score turns out to be, so a pair that fails the filter
    // still uses them up.
    ConsumeHit(*b.end1, groups);
    ConsumeHit(*b.end2, groups);
    const double score = ScoreBnd(b, distance, qs, fullOffset);
    const char* name1 = contigs[b.contig1]->name;
    const char* name2 = contigs[b.contig2]->name;
    auto refBase = [&](const char* contig, unsigned pos, const PointMtStruct& end) {
        char base = 0;
        // The reference base is preferred. Without a reference, at position 0 or when the fetch
        // fails, the base comes from the hit's own sequence.
        if (ref && pos > 0 && ref->fetch(contig, pos - 1, pos, &base) > 0) return base;
        return (char)JunctionBase(end);
    };
    const char r1 = refBase(name1, b.pos1, *b.end1), r2 = refBase(name2, b.pos2, *b.end2);
    WriteBndPair(run, out, b.end1->side == 'L', b.end2->side == 'R', b.insBases1.c_str(), b.insBases2.c_str(), name1,
                 score, threshold, name2, b.pos1, (int)b.pos2, r1, r2, (int)b.end1->readCount, b.end1->depth,
                 (int)b.end2->readCount, b.end2->depth, counter);
}

namespace {

// Distance from pos to the nearest counted position in the direction of the side: at or after pos
// for L, at or before it otherwise. With entries at 100 and 250 and pos 200, L gives 50 and R
// gives 100. 2147483647 means none was found.
unsigned endDistance(const ConnectedBNDCounts& counts, const std::string& contig, uint32_t pos, char side) {
    const auto& m = counts[side == 'L' ? 1 : 0];
    auto c = m.find(contig);
    if (c == m.end()) return 2147483647u;
    if (side == 'L') {
        auto it = c->second.lower_bound(pos);
        return it == c->second.end() ? 2147483647u : it->first - pos;
    }
    auto it = c->second.upper_bound(pos);
    // Nothing lies at or before pos. Stepping back from begin() would be undefined.
    if (it == c->second.begin()) return 2147483647u;
    --it;
    return pos - it->first;
}

}  // namespace

void WriteConnectedBnds(const SVRunContext& run, const BndMap& bnds, const ConnectedBNDCounts& counts, FILE* out,
                        unsigned maxDistance, std::vector<PMUGroup>& groups, const QualScore& qs, double threshold,
                        bool fullOffset, FAHandle* ref, const std::vector<const Contig*>& contigs, unsigned* counter) {
    for (const auto& [contig, byPos] : bnds)
        for (const auto& [pos, list] : byPos)
            for (const BNDIndex* b : list) {
                // Checked for each breakend in turn because writing one consumes its hits, so
                // among breakends sharing a hit the first in map order wins.
                if (!IsHitActive(*b->end1, groups) || !IsHitActive(*b->end2, groups) || b->rpCount3 != 0) continue;
                unsigned d = endDistance(counts, contigs[b->contig1]->name, b->pos1, b->end1->side);
                // The second end is consulted only if the first has no counted position near
                // enough; one close end is sufficient.
                if (d >= maxDistance) d = endDistance(counts, contigs[b->contig2]->name, b->pos2, b->end2->side);
                if (d < maxDistance)
                    WriteScoredBnd(run, *b, out, d, groups, qs, fullOffset, threshold, ref, contigs, counter);
            }
}

// Matching ignores case. An unknown name returns 0, which neither adds nor removes a type when the
// list parser combines the bits.
uint32_t ParseSvType(const char* name, int length) {
    std::string s(name, (size_t)std::max(length, 0));
    for (char& c : s) c = (char)toupper((unsigned char)c);
    if (s == "INV") return SV_INV;
    if (s == "DEL") return SV_DEL;
    if (s == "DUP") return SV_DUP;
    if (s == "FUS") return SV_FUS;
    if (s == "ALL") return SV_ALL;
    fprintf(stderr, "Error: unrecognized SV Type: %s\n", s.c_str());
    return 0;
}

// Exclusions apply only together with ALL, in any order: "ALL,-DUP" gives every bit except 4,
// while "DEL,INV" gives 1 | 2 = 3. A null or empty list gives 0.
uint32_t ParseSvTypeList(char* list) {
    uint32_t include = 0, exclude = SV_ALL;
    bool all = false;
    const char* p = list;
    while (p && *p) {
        const char* comma = strchr(p, ',');
        const size_t n = comma ? (size_t)(comma - p) : strlen(p);
        const bool minus = n > 0 && p[0] == '-';
        const uint32_t bits = ParseSvType(p + (minus ? 1 : 0), (int)(n - (minus ? 1 : 0)));
        if (bits == SV_ALL) all = true;
        else if (minus) exclude &= ~bits;
        else include |= bits;
        p = comma ? comma + 1 : nullptr;
    }
    return all ? exclude : include;
}

void DumpCandidateFastq(const std::vector<RealignCandidate>& candidates, FILE* out, const std::string& prefix) {
    char name[1024];
    for (size_t i = 0; i < candidates.size(); ++i) {
        snprintf(name, sizeof name, "%s_%s_%d", prefix.c_str(), candidates[i].contig.c_str(), (int)i);
        // The sequence is repeated as the quality string, since FASTQ needs one of equal length
        // and the letters are valid quality characters. The number ending the name is the
        // candidate's index in the vector.
        CheckSvWrite(out, fprintf(out, "@%s\n%s\n+\n%s\n", name, candidates[i].seq1.c_str(), candidates[i].seq1.c_str()));
    }
}

void DumpCandidatePairFastq(const std::vector<RealignCandidate>& candidates, FILE* out, const std::string& prefix) {
    char name[1024];
    for (size_t i = 0; i < candidates.size(); ++i) {
        snprintf(name, sizeof name, "%s_%s_%d", prefix.c_str(), "L", (int)i);
        CheckSvWrite(out, fprintf(out, "@%s\n%s\n+\n%s\n", name, candidates[i].seq1.c_str(), candidates[i].seq1.c_str()));
        snprintf(name, sizeof name, "%s_%s_%d", prefix.c_str(), "R", (int)i);
        CheckSvWrite(out, fprintf(out, "@%s\n%s\n+\n%s\n", name, candidates[i].seq2.c_str(), candidates[i].seq2.c_str()));
    }
}

namespace {
// Second sample's coverage over the first's, so {20, 10} gives 0.5. Anything but two samples gives
// -1.
float ratioOf(const std::vector<float>& v) { return v.size() == 2 ? v[1] / v[0] : -1.0f; }
}  // namespace

// Keeps the pairing with the lowest sum of coverage ratios. The caller carries best from call to
// call: own 0.5 and mate 0.25 replace a best of 1.0 by 0.75.
void UpdateBestRealignPair(RealignCandidate& candidate,
                           const std::map<std::string, std::vector<RealignMateRecord>>& mates, float& best,
                           const RealignMateRecord& own, unsigned position, unsigned mateIndex,
                           const std::string& contig) {
    const float o = ratioOf(own.cov);
    // The negated form also rejects NaN, which zero coverage in both samples produces.
    if (!(o < candidate.ratio2)) return;
    auto it = mates.find(contig);
    if (it == mates.end() || it->second.size() <= mateIndex) return;
    const RealignMateRecord& mate = it->second[mateIndex];
    const uint32_t m = mate.position;
    // This is the default of RealignMateRecord::position, so the mate has no position yet.
    if (m == 2147483647u) return;
    // The mate must lie after this position for index 0 and before it for any other index; equal
    // positions are refused.
    if (!(mateIndex == 0 ? position < m : m < position)) return;
    const float r = ratioOf(mate.cov);
    if (o + r < best) {
        best = o + r;
        candidate.firstPos = m;
        candidate.orientation = (int)mateIndex;
        candidate.secondPos = position;
        candidate.contig = it->first;
        candidate.cov1 = mate.cov;
        candidate.cov2 = own.cov;
    }
}
