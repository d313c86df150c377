/*
 * Realigns the overlapping read pairs of a group to one common reference built from the group's
 * own reads. Pairs are first described by sets of alignment events, from which the most central
 * ones are found and one representative is chosen. If the group shows an indel or a clip inside
 * the fragment, the two reads of the representative are joined over their overlap, and the join
 * becomes the reference. Each mate is then aligned to it and rebuilt as a new read, after which
 * the pair list and the key are replaced together. Exits before that point leave both as they
 * were.
 */
#include "algo/umi/ReadPairRealign.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/umi/PaddedAligner.h"
#include "algo/umi/SoftClipProjection.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiReadUtil.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

// Called once for each mate of a pair on the same set, so the clip sums and flags add up over
// both. An operation is packed as its reference position plus its length times 2^32: 5 inserted
// bases at 1000 give 5 * 4294967296 + 1000 = 21474837480. Insertions and soft clips stay positive,
// the rest turn negative, which keeps the two kinds apart at equal position and length.
void collectAlignmentEvents(const Read* r, ReadEventSet& set) {
    int64_t p = r->pos;
    for (int i = 0; i < r->n_cigar; ++i) {
        const uint32_t op = cigar_op(r->cigar[i]), len = cigar_oplen(r->cigar[i]);
        if (op == BAM_CHARD_CLIP) continue;
        int64_t code = p + (int64_t)len * ((int64_t)1 << 32);
        if (op != BAM_CINS && op != BAM_CSOFT_CLIP) code = -code;
        set.codes.insert(code);
        if (cigar_consumes_ref(op)) p += len;
    }
    int lead = 0, trail = 0;
    r->getSoftClips(lead, trail);
    // Only clips at the outer ends of the fragment set these flags: the start of a forward read or
    // the end of a reverse one.
    if (!(r->flag & 0x10) && lead > 0) set.outwardLead = 1;
    if ((r->flag & 0x10) && trail > 0) set.outwardTrail = 1;
    set.leadSum += lead;
    set.trailSum += trail;
}

// Returns 1 when there is nothing to compare, selecting every record if none has events, and 0
// when the records with the lowest key were selected. Ties are all kept, in input order, for the
// caller to settle.
int selectMedoidReads(std::vector<ReadEventSet>& records, std::vector<int>& selected) {
    selected.clear();
    if (records.empty()) return 1;
    bool allEmpty = true;
    for (const ReadEventSet& r : records) allEmpty = allEmpty && r.codes.empty();
    if (allEmpty) {
        for (size_t i = 0; i < records.size(); ++i) selected.push_back((int)i);
        return 1;
    }
    // The comparison is quadratic, so only the first 200 records take part and can be selected.
    const size_t n = std::min<size_t>(records.size(), 200);
    std::vector<int64_t> key(n);
    for (size_t i = 0; i < n; ++i) {
        int64_t sum = 0;
        for (size_t j = 0; j < n; ++j) {
            if (i == j) continue;
            size_t common = 0;
            const auto& a = records[i].codes;
            const auto& b = records[j].codes;
            // A merge walk that counts shared codes and relies on both sets iterating in ascending
            // order. The distance is the number of codes found in just one set: sizes 3 and 4 with
            // 2 in common give 3 + 4 - 4 = 3.
            for (auto x = a.begin(), y = b.begin(); x != a.end() && y != b.end();) {
                if (*x < *y) ++x;
                else if (*y < *x) ++y;
                else {
                    ++common;
                    ++x;
                    ++y;
                }
            }
            sum += (int64_t)(a.size() + b.size() - 2 * common);
        }
        records[i].distanceSum = (int)sum;
        const ReadEventSet& r = records[i];
        // The fields are packed so that one comparison ranks by outward clips, then distance, then
        // clipped bases, then number of codes. This order holds while the clip sum and the code
        // count stay below 4096 and the distance below 2^24; a larger value carries into the field
        // above it.
        key[i] = ((int64_t)(r.outwardLead + r.outwardTrail) << 48) + (sum << 24) +
                 ((int64_t)(r.leadSum + r.trailSum) << 12) + (int64_t)r.codes.size();
    }
    const int64_t best = *std::min_element(key.begin(), key.end());
    for (size_t i = 0; i < n; ++i)
        if (key[i] == best) selected.push_back((int)i);
    return 0;
}

namespace {

using Pair = std::pair<BAMRead*, BAMRead*>;

// Built on first use and kept for the whole run, which matters because the Parameters hold just
// the pointer. This table is the mild one, used to join two reads.
const int32_t* table1() {
    static const struct T {
        int32_t v[36];
        T() { makeSubstitutionMatrix(1, -2, 1, v); }
    } t;
    return t.v;
}
// Mismatches weigh more here than in table1; this table is used to place whole reads on the common
// reference.
const int32_t* table2() {
    static const struct T {
        int32_t v[36];
        T() { makeSubstitutionMatrix(2, -8, 2, v); }
    } t;
    return t.v;
}

// A quality of 0xff marks a missing value in BAM and counts as 0, as does a read without
// qualities.
int readQualSum(const Read* r) {
    int s = 0;
    const uint8_t* q = r->getQuals();
    for (int i = 0; q && i < r->len; ++i) s += q[i] == 0xff ? 0 : q[i];
    return s;
}

int longest(const Read* r, uint32_t want) {
    int m = 0;
    for (int i = 0; i < r->n_cigar; ++i)
        if (cigar_op(r->cigar[i]) == want) m = std::max(m, (int)cigar_oplen(r->cigar[i]));
    return m;
}

// Offsets count read bases from the start of the read, soft clips included.
struct Segments {
    int qStart = 0, qEnd = 0, I = 0, D = 0;
};

// Read bases before the overlap's start (qStart) and end (qEnd), and the bases inserted and deleted inside it.
Segments walkOverlap(const Read* r, bool forward, int64_t ustart, int64_t ovStart, int64_t ovEnd, int64_t fwdStart,
                     int64_t revEnd) {
    // Positions run in unclipped coordinates: p starts at the unclipped start and soft clips
    // advance it too. For a forward read 50M at 100 and an overlap from 120 to 150, qStart becomes
    // 20 and qEnd 50; for its mate 50M at 120 they are 0 and 30.
    Segments s;
    int64_t p = ustart;
    for (int i = 0; i < r->n_cigar; ++i) {
        const uint32_t op = cigar_op(r->cigar[i]);
        const int len = (int)cigar_oplen(r->cigar[i]);
        if (op == BAM_CHARD_CLIP) continue;
        // Tells whether the operation touches the fragment between the forward read's start and
        // the reverse read's end. A clip on the inner side of a read that does so is counted as
        // inserted bases, since it may hide an indel.
        const bool inside = p + len > fwdStart && p < revEnd;
        if (op == BAM_CSOFT_CLIP) {
            if (p == ustart) {
                if (!forward && inside) {
                    s.I += len;
                } else {
                    s.qStart += len;
                }
                s.qEnd += len;
            } else if (forward && inside) {
                s.I += len;
                s.qEnd += len;
            }
            p += len;
            continue;
        }
        const bool query = cigar_consumes_query(op);
        if (cigar_consumes_ref(op)) {
            const int64_t e = p + len;
            if (e <= ovStart) {
                if (query) s.qStart += len;
                p = e;
            } else {
                if (p >= ovEnd) break;
                if (p < ovStart && query) s.qStart += (int)(ovStart - p);
                // A deletion counts with its full length even if it only partly lies in the
                // overlap, and it adds no read bases to either offset.
                if (op == BAM_CDEL) {
                    s.D += len;
                    if (e >= ovEnd) break;
                    p = e;
                    continue;
                }
                p = e;
            }
        } else if (op == BAM_CINS && p < ovStart) {
            // Inserted bases before the overlap are read bases before it.
            s.qStart += len;
        }
        if (p >= ovEnd) {
            // Takes back the bases by which the operation runs past the overlap's end: 50M from
            // 120 with the end at 150 adds 50 - 20 = 30.
            if (query) s.qEnd += len - (int)(p - ovEnd);
            break;
        }
        if (op == BAM_CINS && p >= ovStart) s.I += len;
        if (query) s.qEnd += len;
    }
    return s;
}

// The best tandem-repeat span at the end of seg (toLeft) or at its start; unit receives the winning unit.
int repeatSpan(const char* seg, int n, bool toLeft, int budget, int minSpan, std::string& unit) {
    // For unit lengths 1 to 4, whole blocks are compared with the unit at the anchored end until
    // the mismatch total would pass the budget. From the left, ACACACAGG with budget 0 and minSpan
    // 4 gives three AC blocks, and the extension below adds one more A, so the span is 7. A result
    // of 0 leaves unit untouched.
    int best = 0;
    for (int j = 1; j <= 4; ++j) {
        if (n < j) continue;
        const char* u = toLeft ? seg + n - j : seg;
        int blocks = 0, sum = 0;
        for (;;) {
            const int at = toLeft ? n - j * (blocks + 1) : j * blocks;
            if (at < 0 || at + j > n) break;
            int mm = 0;
            for (int k = 0; k < j; ++k) mm += seg[at + k] != u[k];
            if (sum + mm > budget) break;
            sum += mm;
            ++blocks;
        }
        int span = j * blocks;
        // Extends by part of a unit, comparing bases that lie the block span apart. A span one
        // short of the minimum is let in, as a single extra base can complete it.
        if (span + 1 >= minSpan) {
            const int k0 = span;
            for (int i = 0;; ++i) {
                if (toLeft) {
                    const int last = n - 1;
                    if (last - i - k0 < 0 || seg[last - i] != seg[last - i - k0]) break;
                } else {
                    if (i + k0 >= n || seg[i] != seg[i + k0]) break;
                }
                ++span;
            }
        }
        // The span must exceed one unit, since a lone block matches itself. The strict comparison
        // keeps the shorter unit on a tie, so ACACACA is reported as AC and not as ACAC.
        if (span >= std::max(minSpan, j + 1) && span > best) {
            best = span;
            unit.assign(u, (size_t)j);
        }
    }
    return best;
}

// Two reads can enter the same repeat at different phases, so AC and CA must count as the same
// unit. Units of different length never match.
bool isRotation(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return false;
    const size_t j = a.size();
    for (size_t s = 0; s < j; ++s) {
        bool ok = true;
        for (size_t i = 0; i < j && ok; ++i) ok = b[(i + s) % j] == a[i];
        if (ok) return true;
    }
    return false;
}

// One point for each base of distance; zero and negative distances cost nothing.
int penaltyAt(int d) { return d > 0 ? -d : 0; }


// Makes a new record with another CIGAR and position; name, flags, mate fields, bases, qualities
// and tag bytes are passed on from the old read. The caller owns the result. Returns null if the
// read is not a BAMRead.
BAMRead* rebuilt(const Read* self, const std::vector<uint32_t>& cigar, int64_t pos) {
    const BAMRead* b = dynamic_cast<const BAMRead*>(self);
    if (!b) return nullptr;
    const bam1_t* raw = &b->bam;
    const uint8_t* aux = bam_get_aux(raw);
    const int auxLen = (int)(raw->data_len - (aux - raw->data));
    bam1_t out{};
    bam_build(&out, self->name, self->name ? (int)strlen(self->name) : 0, self->flag, self->tid, (int32_t)pos,
              (int32_t)(pos + cigar_rlen(cigar.data(), (int)cigar.size())), self->mapq, (int)cigar.size(),
              cigar.data(), self->mtid, (int32_t)self->mpos, self->isize, self->len, self->getBases(),
              self->getQuals(), auxLen, aux);
    BAMRead* r = new BAMRead(&out, self->header, 0);
    r->rg = self->rg;
    r->input = self->input;
    // The temporary record's buffer is released only after the BAMRead has been constructed from
    // it.
    free(out.data);
    return r;
}

}  // namespace

// Returns the number of pairs that overlapped on entry, also when no realignment was needed, or 0
// if none overlapped or no common reference could be made. A non-zero result therefore does not
// say that pairs changed. New reads are appended to created, and the input reads are not freed
// here.
int realignReadPairs(const UMIParam& param, std::pair<int64_t, int64_t>& key, std::vector<Pair>& pairs,
                     std::vector<Read*>& created) {
    const bool debug = param.debug > 2;
    int nOverlap = 0;
    for (const Pair& p : pairs)
        if (readsOverlap(p.first, p.second, true)) ++nOverlap;
    if (nOverlap == 0) return 0;

    // The representative pair.
    std::vector<ReadEventSet> sets;
    // Maps an index in sets back to its index in pairs, because pairs without an overlap are left
    // out.
    std::vector<size_t> which;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (!readsOverlap(pairs[i].first, pairs[i].second, true)) continue;
        sets.emplace_back();
        collectAlignmentEvents(pairs[i].first, sets.back());
        collectAlignmentEvents(pairs[i].second, sets.back());
        which.push_back(i);
    }
    std::vector<int> selected;
    const bool allEmpty = selectMedoidReads(sets, selected) == 1 && nOverlap == (int)pairs.size();
    if (allEmpty) return nOverlap;
    int64_t bestOverlap = 0;
    int64_t bestQual = INT32_MIN;
    // Serves as fallback if no candidate below is accepted; which is not empty because nOverlap is
    // above 0.
    size_t choice = which.front();
    bool chosen = false;
    for (int k : selected) {
        const Pair& p = pairs[which[(size_t)k]];
        const int64_t overlap = (int64_t)std::min(p.first->end, p.second->end) - std::max(p.first->pos, p.second->pos);
        const int64_t q = readQualSum(p.first) + readQualSum(p.second);
        // A candidate must reach the largest overlap seen so far and then also beat the best
        // quality sum to be chosen.
        if (overlap >= bestOverlap) {
            bestOverlap = overlap;
            if (q > bestQual) {
                choice = which[(size_t)k];
                bestQual = q;
                chosen = true;
            }
        }
    }
    (void)chosen;
    const Read* readA = pairs[choice].first;
    const Read* readB = pairs[choice].second;
    const char* xr = nullptr;
    if (const BAMRead* b = dynamic_cast<const BAMRead*>(readA)) xr = bam_aux_string(bam_aux_find(&b->bam, "XR"));
    auto picture = [&](const std::vector<Pair>& list, int64_t from) {
        // Starts the ruler at the leftmost unclipped base so that clipped bases fit in the picture
        // as well. The forward read of a pair is printed first.
        int64_t ruler = from;
        for (const Pair& p : list)
            for (const Read* r : {(const Read*)p.first, (const Read*)p.second}) {
                int lead = 0, trail = 0;
                r->getSoftClips(lead, trail);
                ruler = std::min(ruler, (int64_t)r->pos - lead);
            }
        for (const Pair& p : list) {
            const bool swap = !(p.second->flag & 0x10) && (p.first->flag & 0x10);
            printReadAlignment(stderr, ruler, swap ? *p.second : *p.first);
            printReadAlignment(stderr, ruler, swap ? *p.first : *p.second);
        }
        return ruler;
    };

    // Trigger scan.
    int maxIns = 0, maxDel = 0;
    bool any = false;
    for (const Pair& p : pairs) {
        for (const Read* r : {(const Read*)p.first, (const Read*)p.second}) {
            maxIns = std::max(maxIns, longest(r, BAM_CINS));
            maxDel = std::max(maxDel, longest(r, BAM_CDEL));
            // One indel is enough to trigger the work, so the scan ends here and the two lengths
            // come from the first read that has one.
            if (maxIns || maxDel) {
                any = true;
                break;
            }
        }
        if (any) break;
    }
    if (!any) {
        for (const Pair& p : pairs) {
            const Read* fwd = (p.first->flag & 0x10) ? p.second : p.first;
            const Read* rev = fwd == p.first ? p.second : p.first;
            const int64_t fwdStart = fwd->pos, revEnd = rev->end;
            for (const Read* r : {(const Read*)p.first, (const Read*)p.second}) {
                int lead = 0, trail = 0;
                r->getSoftClips(lead, trail);
                const int64_t start = r->pos, end = r->end;
                // Without indels, only clips pointing into the fragment count. With a forward read
                // from 100 to 150 and a mate from 120 to 170, 5 clipped bases before 120 trigger,
                // while 5 before 100 do not, because 100 is not above fwdStart.
                if ((lead > 0 && start - lead < revEnd && start > fwdStart) ||
                    (trail > 0 && end + trail > fwdStart && end < revEnd))
                    any = true;
            }
        }
        if (!any) return nOverlap;
    }
    // Gaps longer than 7 bases get the cheaper extension, so that a long indel can stay one gap
    // when the reads are placed.
    const int ext = std::max(maxIns, maxDel) > 7 ? -1 : -2;

    // Segments of the representative pair.
    if (debug) {
        if (xr) fprintf(stderr, "XR %s raw data\n", xr);
        picture(pairs, key.first);
    }
    if (!readsOverlap(readA, readB, true)) return 0;
    // From here on rep1 is the forward read if the two strands differ; the left and right handling
    // below depends on it.
    const Read* rep1 = (readA->flag & 0x10) && !(readB->flag & 0x10) ? readB : readA;
    const Read* rep2 = rep1 == readA ? readB : readA;
    int lead1, trail1, lead2, trail2;
    rep1->getSoftClips(lead1, trail1);
    rep2->getSoftClips(lead2, trail2);
    const int64_t fwdStart = rep1->pos, fwdEnd = rep1->end, revStart = rep2->pos, revEnd = rep2->end;
    const int64_t ustart1 = fwdStart - lead1, uend1 = fwdEnd + trail1, ustart2 = revStart - lead2,
                  uend2 = revEnd + trail2;
    const int64_t ovStart = std::max(ustart1, ustart2), ovEnd = std::min(uend1, uend2);
    // L spans aligned ends only, whereas ovStart and ovEnd include soft clips, so the two overlaps
    // can differ in size.
    const int64_t L = fwdEnd - revStart;
    const Segments s1 = walkOverlap(rep1, true, ustart1, ovStart, ovEnd, fwdStart, revEnd);
    const Segments s2 = walkOverlap(rep2, false, ustart2, ovStart, ovEnd, fwdStart, revEnd);
    const char* b1 = rep1->getBases();
    const char* b2 = rep2->getBases();
    const int len1 = rep1->len, len2 = rep2->len;
    // The margins add context outside the overlap: margin1 to the left in read 1, margin2 to the
    // right in read 2. They are at least 20 bases and grow with the indels seen, so that a shifted
    // overlap still fits.
    int margin1 = std::max(20, s1.D + s2.I), margin2 = std::max(20, s1.I + s2.D);
    int seg1Start, seg1Len, tail1, tail2, seg2Len;
    // Two 100-base reads at 100 and 140 overlap by 60, with qStart 40 and qEnd 100 in read 1, and
    // 0 and 60 in read 2. Margins of 20 give seg1Start 20, seg1Len 80, tail1 0, tail2 20 and
    // seg2Len 80.
    auto cut = [&]() {
        seg1Start = std::max(0, s1.qStart - margin1);
        seg1Len = s1.qEnd - seg1Start;
        tail1 = len1 - s1.qEnd;
        tail2 = std::max(0, len2 - s2.qEnd - margin2);
        seg2Len = len2 - s2.qStart - tail2;
    };
    cut();
    if (seg1Len <= 0 || seg2Len <= 0 || s2.qStart < 0 || s2.qStart >= len2) return 0;
    if (debug) {
        auto piece = [](const char* b, int from, int to) {
            return to > from ? std::string(b + from, (size_t)(to - from)) : std::string();
        };
        fprintf(stderr, "r: %s\n", piece(b1, s1.qStart, std::min(s1.qEnd, len1)).c_str());
        fprintf(stderr, "q: %s\n", piece(b2, s2.qStart, std::min(s2.qEnd, len2)).c_str());
        fprintf(stderr, "r2: %s\n", piece(b1, seg1Start, seg1Start + seg1Len).c_str());
        fprintf(stderr, "q2: %s\n", piece(b2, s2.qStart, s2.qStart + seg2Len).c_str());
    }
    {
        // One mismatch is allowed for each started ten bases of overlap: L = 35 gives a budget of
        // 4 and a minimum span of 8.
        const int budget = (int)std::ceil(L / 10.0), minSpan = budget + 4;
        std::string u1, u2;
        const int span1 = repeatSpan(b1 + seg1Start, seg1Len, true, budget, minSpan, u1);
        const int span2 = repeatSpan(b2 + s2.qStart, seg2Len, false, budget, minSpan, u2);
        if (debug) {
            fprintf(stderr, "r: \"%s\" %d %d\n", u1.c_str(), (int)u1.size(), span1);
            fprintf(stderr, "q: \"%s\" %d %d\n", u2.c_str(), (int)u2.size(), span2);
        }
        // When the same repeat fills the overlap in both reads, the join could slide by whole
        // units and still match. The margins are then cut to the indels seen, which may be 0, and
        // that leads to the padding below.
        if (span1 > 0 && span2 > 0 && std::min(span1, span2) >= L && isRotation(u1, u2)) {
            margin1 = s1.D + s2.I;
            margin2 = s1.I + s2.D;
            cut();
            if (seg1Len <= 0 || seg2Len <= 0) return 0;
        }
    }
    const char* seg1 = b1 + seg1Start;
    const char* seg2 = b2 + s2.qStart;

    // The common reference.
    SMITHWATERMAN::Parameters P1(0, 0, -6, -1), P2(0, 0, -12, ext);
    P1.w_matrix = table1();
    P2.w_matrix = table2();
    P1.setAlphabet("ACGTZ");
    P2.setAlphabet("ACGTZ");
    // With no table set, the default scores apply to all alignments below, so the totals of the
    // two passes are comparable although P1 and P2 differ.
    const AlignmentScorer scorer;
    int pad = 0;
    PaddedAligner::Side padSide = PaddedAligner::kLeft;
    // A zero margin2 means both segments stop at the overlap's end, so they are pinned on the
    // right; otherwise a zero margin1 means both begin at its start. Lengths 30 and 34 with
    // margins 4 and 0 give a pad of 4 + 4 + 10 = 18 on the right.
    if (margin1 == 0 || margin2 == 0) {
        pad = std::abs(seg2Len - seg1Len) + std::max(margin1, margin2) + 10;
        padSide = margin2 == 0 ? PaddedAligner::kRight : PaddedAligner::kLeft;
    }
    std::string common;
    int bestClipped = 1, bestScore = INT32_MIN;
    bool kept = false;
    // Both strategies are tried, and the better common reference wins at the end of the loop.
    for (int pass = 0; pass < 2; ++pass) {
        const auto strategy = pass == 0 ? SMITHWATERMAN::CLIP_OVERHANGS : SMITHWATERMAN::LOCAL;
        PaddedAligner join(strategy, &P1);
        if (join.align(seg1, seg1Len, seg2, seg2Len, pad, padSide) != 0) continue;
        AlignmentScore sc;
        const int sJoin = scoreAlignment(scorer, seg1, seg2, join.offset, join.cigar, sc);
        // Joins of five bases or fewer count only if they cover the whole expected overlap.
        if (!(join.refLength > 5 || join.refLength >= L)) continue;
        if (debug)
            fprintf(stderr,
                    "swa[%d] %s: common_ref %d-%d-%d %d-%d-%d %s wrt1 %d score %d rlen %d qlen %d match %d mismatch %d "
                    "ratio %d",
                    pass, rep1->name ? rep1->name : "", seg1Start, seg1Len, tail1, s2.qStart, seg2Len, tail2,
                    cigarText(join.cigar).c_str(), join.offset, sJoin, seg1Len, seg2Len, sc.matches, sc.mismatches,
                    sc.matches + sc.mismatches > 0 ? sc.matches * 100 / (sc.matches + sc.mismatches) : 0);
        // A pass that fails after its line ends the line.
        auto failed = [&] {
            if (debug) fputc('\n', stderr);
        };
        // o is where the join ends in read 1, and t the bases of segment 2 beyond it. For the
        // 100-base reads above, a join of 60M20S at offset 20 gives o = 20 + 60 + 20 = 100 and
        // refLen = 100 + 20 + 20 = 140, the full fragment.
        int o = join.offset + join.refLength + seg1Start;
        const int t = cigar_op(join.cigar.back()) == BAM_CSOFT_CLIP ? (int)cigar_oplen(join.cigar.back()) : 0;
        const int refLen = o + t + tail2;
        int back = 0;
        // Bases that read 1 had soft-clipped at its end should come from read 2. With len1 100,
        // trail1 5 and o 98, the switch moves back 3 bases to 95; refLen stays the same because
        // read 2 supplies 3 more.
        if (o > len1 - trail1) {
            const int excess = o - (len1 - trail1), avail = seg2Len - t;
            if (avail >= excess) {
                o = len1 - trail1;
                back = excess;
            } else {
                o -= avail;
                back = avail;
            }
        }
        // Index in segment 2 of the first base taken from read 2. In the example it is 80 - 20 - 0
        // = 60, so bases 60 to 99 of read 2 follow the 100 bases of read 1.
        const int from = seg2Len - t - back;
        if (from < 0 || o < 0 || o > len1) {
            failed();
            continue;
        }
        // The copy from read 2 must lie inside the read; a pass that would reach beyond it is
        // dropped.
        const int64_t at = (int64_t)s2.qStart + from;
        if (at < 0 || at + (refLen - o) > len2 || refLen - o < 0) {
            failed();
            continue;
        }
        std::string ref(b1, (size_t)o);
        ref.append(b2 + at, (size_t)(refLen - o));
        // A clip on a read's inner side calls for local alignment. An outer end without a clip is
        // pinned to the end of the reference by the Z sentinel, which a pad of 1000 selects.
        PaddedAligner a1(trail1 ? SMITHWATERMAN::LOCAL : SMITHWATERMAN::CLIP_OVERHANGS, &P2);
        PaddedAligner a2(lead2 ? SMITHWATERMAN::LOCAL : SMITHWATERMAN::CLIP_OVERHANGS, &P2);
        if (a1.align(ref.data(), refLen, b1, len1, lead1 ? 0 : 1000, PaddedAligner::kLeft) != 0 ||
            a2.align(ref.data(), refLen, b2, len2, trail2 ? 0 : 1000, PaddedAligner::kRight) != 0) {
            failed();
            continue;
        }
        int score = sJoin + scoreAlignment(scorer, ref.data(), b1, a1.offset, a1.cigar, sc) +
                    scoreAlignment(scorer, ref.data(), b2, a2.offset, a2.cigar, sc);
        bool clipped = false;
        // Read 1 should start where the reference starts. Without a clip, an offset of 3 costs 3
        // points; with one, the offset is compared with lead1, so offset 5 and 5 clipped bases
        // cost nothing. The right end of read 2 is treated the same way.
        int d = a1.offset;
        if (cigar_op(a1.cigar.front()) == BAM_CSOFT_CLIP) {
            d = std::abs(a1.offset - lead1);
            clipped = true;
        }
        score += penaltyAt(d);
        d = refLen - a2.offset - a2.refLength;
        if (cigar_op(a2.cigar.back()) == BAM_CSOFT_CLIP) {
            d = std::abs(d - trail2);
            clipped = true;
        }
        score += penaltyAt(d);
        if (cigar_op(a1.cigar.back()) == BAM_CSOFT_CLIP || cigar_op(a2.cigar.front()) == BAM_CSOFT_CLIP)
            clipped = true;
        if ((int64_t)refLen != key.second - key.first) score -= 2;
        if (debug)
            fprintf(stderr, " comm_rlen %d %s %s pair_score %d %c\n", refLen, cigarText(a1.cigar).c_str(),
                    cigarText(a2.cigar).c_str(), score, clipped ? 'S' : '-');
        const int c = clipped ? 1 : 0;
        // An unclipped result beats a clipped one whatever the scores; otherwise the higher score
        // wins and a tie keeps the first pass. The start values of 1 and INT32_MIN let the first
        // finished pass in.
        if (c < bestClipped || (score > bestScore && c == bestClipped)) {
            common = ref;
            bestClipped = c;
            bestScore = score;
            kept = true;
        }
    }
    if (!kept) return 0;
    // Index 0 of the common reference is placed at rep1's position; the new reads get their
    // positions from the same origin.
    const std::pair<int64_t, int64_t> newKey((int64_t)rep1->pos, (int64_t)rep1->pos + (int64_t)common.size());

    // Every read against the common reference.
    const int outer = lead1 + trail2;
    PaddedAligner u(SMITHWATERMAN::CLIP_OVERHANGS, &P2), v(SMITHWATERMAN::LOCAL, &P2);
    std::vector<Pair> out;
    for (const Pair& p0 : pairs) {
        Pair p = p0;
        // Puts the forward read first in a copy of the pair, since m decides which end is padded.
        if (!(p.second->flag & 0x10) && (p.first->flag & 0x10)) std::swap(p.first, p.second);
        bool both = true;
        for (int m = 0; m < 2; ++m) {
            BAMRead*& mate = m == 0 ? p.first : p.second;
            int lead = 0, trail = 0;
            mate->getSoftClips(lead, trail);
            // The pad goes on the outer end but is sized by the clip on the inner end plus 10. If
            // neither the representative nor this mate is clipped on the outside, the Z sentinel
            // is used instead.
            int padLen = m == 0 ? trail + 10 : lead + 10;
            const PaddedAligner::Side side = m == 0 ? PaddedAligner::kLeft : PaddedAligner::kRight;
            if (outer == 0 && (m == 0 ? lead : trail) == 0) padLen = 1000;
            PaddedAligner& al = (outer > 0 || lead || trail) ? v : u;
            int rc = al.align(common.data(), (int)common.size(), mate->getBases(), mate->len, padLen, side);
            PaddedAligner* used = &al;
            // A failed anchored alignment gets a second try, local and without a pad.
            if (rc != 0) {
                rc = v.align(common.data(), (int)common.size(), mate->getBases(), mate->len, 0, side);
                used = &v;
            }
            // A BAM record needs a CIGAR that accounts for every base, so an alignment of another
            // query length is refused.
            if (rc != 0 || (int)cigar_qlen(used->cigar.data(), (int)used->cigar.size()) != mate->len) {
                both = false;
                continue;
            }
            BAMRead* r = rebuilt(mate, used->cigar, (int64_t)rep1->pos + used->offset);
            if (!r) {
                both = false;
                continue;
            }
            // Recorded before the other mate is known to succeed, so created can also hold reads
            // of a pair that is dropped.
            created.push_back(r);
            mate = r;
        }
        // A pair is kept only if both mates were realigned, so that no pair mixes old and new
        // coordinates.
        if (both)
            out.push_back(p);
        else if (param.debug > 1)
            fprintf(stderr, "skipped read_pairs: %s\n", p.first->name ? p.first->name : "");
    }
    // The list may now be shorter than before, even empty; it changes together with the key
    // because the new positions refer to the new interval.
    pairs.swap(out);
    key = newKey;
    if (param.debug > 1 && xr) {
        fprintf(stderr, "XR %s realigned data rlen %d %ld %ld\n", xr, (int)common.size(), (long)key.first,
                (long)key.second);
        for (const Pair& p : pairs)
            fprintf(stderr, "new read_pairs: %s\t%d\t%s\t%d\t%s\n", p.first->name, (int)p.first->pos,
                    p.first->cigarString().c_str(), (int)p.second->pos, p.second->cigarString().c_str());
        int64_t ruler = key.first;
        for (const Pair& p : pairs)
            for (const Read* r : {(const Read*)p.first, (const Read*)p.second}) {
                int lead = 0, trail = 0;
                r->getSoftClips(lead, trail);
                ruler = std::min(ruler, (int64_t)r->pos - lead);
            }
        const std::string spaces((size_t)std::max<int64_t>(0, key.first - ruler), ' ');
        fprintf(stderr, "%sREF\n%s%s\n", spaces.c_str(), spaces.c_str(), common.c_str());
        picture(pairs, key.first);
    }
    // This is the count taken on entry, not the number of pairs left in the list.
    return nOverlap;
}
