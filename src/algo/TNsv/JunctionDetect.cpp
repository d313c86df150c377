// Split-read junction detection: clip extraction, consensus, read comparison and the final filter.
#include "algo/TNsv/JunctionDetect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>

#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

namespace {

// Finds junctions in one traversal window from the soft clips of tumor reads. Clips are adjusted
// to the reference and gathered by position, each position and side yields at most one consensus,
// the collected reads are compared with it, and a final filter turns the survivors into records.
// Side 1 has the clip to the right of the anchor, side 0 to the left, and pos is the reference
// position just right of the junction in both cases. Clip and anchor point into the reads' decoded
// bases, so the reads must stay alive until the filter copies the strings.
bool isMatchOp(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// The reference window [travStart - 10, travEnd + 10); 'N' outside it and outside the contig.
struct RefWindow {
    // Signed, because a window near the contig's start begins below 0: travStart 4 gives -6.
    int64_t start = 0;
    std::vector<char> bases;
    char at(int64_t p) const {
        const int64_t i = p - start;
        return i >= 0 && i < (int64_t)bases.size() ? bases[(size_t)i] : 'N';
    }
};

// Junction adjustment against the reference, at most 10 bases.
void adjustJunction(SoftClipStruct& c, const RefWindow& ref) {
    // Equals the margin of RefWindow: a right clip at travEnd looks at travEnd to travEnd + 9, the
    // last positions the window holds.
    const int kMax = 10;
    if (c.side == 1) {
        if (c.anchorLen == 0 || c.anchor[c.anchorLen - 1] == ref.at((int64_t)c.pos - 1)) {
            // Clip bases that continue the reference go to the anchor. With pos 100, clip ACG and
            // reference A, T from 100 on, one base moves: pos becomes 101 and the clip CG. The
            // anchor pointer stays, as the anchor ends where the clip starts in the read.
            for (int k = 0; k < kMax && c.clipLen > 0 && c.clip[0] == ref.at(c.pos); ++k) {
                ++c.pos;
                ++c.clip;
                --c.clipLen;
                ++c.anchorLen;
            }
        } else {
            // The anchor's last base disagrees with the reference, so bases go the other way, into
            // the clip, until one agrees or a limit is reached.
            for (int k = 0; k < kMax && c.anchorLen > 0 && c.pos > 0 &&
                            c.anchor[c.anchorLen - 1] != ref.at((int64_t)c.pos - 1);
                 ++k) {
                --c.pos;
                --c.anchorLen;
                --c.clip;
                ++c.clipLen;
            }
        }
    } else {
        // Mirror image for side 0: the anchor starts at pos, so giving up a base raises pos and
        // moves the anchor pointer, while the clip keeps its start and grows at its end.
        if (c.anchorLen > 0 && c.anchor[0] != ref.at(c.pos)) {
            for (int k = 0; k < kMax && c.anchorLen > 0 && c.anchor[0] != ref.at(c.pos); ++k) {
                ++c.pos;
                ++c.anchor;
                --c.anchorLen;
                ++c.clipLen;
            }
        } else if (c.clipLen > 0 && c.clip[c.clipLen - 1] == ref.at((int64_t)c.pos - 1)) {
            for (int k = 0; k < kMax && c.clipLen > 0 && c.pos > 0 && c.clip[c.clipLen - 1] == ref.at((int64_t)c.pos - 1);
                 ++k) {
                --c.pos;
                --c.clipLen;
                --c.anchor;
                ++c.anchorLen;
            }
        }
    }
}

// Cuts at the first 'N' and applies the retention rule; false for an unusable clip.
bool finishClip(SoftClipStruct& c) {
    // Only the part that runs rightward from the junction is cut here, keeping the bases next to
    // the junction. The part that runs leftward was already trimmed at its nearest 'N' when the
    // clip was extracted.
    if (c.side == 1) {
        const void* n = memchr(c.clip, 'N', c.clipLen);
        if (n) c.clipLen = (uint32_t)((const char*)n - c.clip);
    } else {
        const void* n = memchr(c.anchor, 'N', c.anchorLen);
        if (n) c.anchorLen = (uint32_t)((const char*)n - c.anchor);
    }
    // The clip must be shorter than one and a half anchors: an anchor of 40 allows a clip of 59
    // (118 < 120) but not of 60.
    return c.clipLen > 0 && c.anchorLen > 0 && 2 * (uint64_t)c.clipLen < 3 * (uint64_t)c.anchorLen;
}

struct ReadClips {
    std::vector<SoftClipStruct> kept;
    // Counts the clipped ends of the read, including those outside the traversal window.
    int endBlocks = 0;
    bool unusable = false;
};

// The clip records of one considered tumor read.
void extractClips(const Read* r, const JunctionStep& step, const RefWindow& ref, ReadClips& out) {
    const int32_t n = r->n_cigar;
    int firstM = -1, lastM = -1;
    for (int i = 0; i < n; ++i)
        if (isMatchOp(cigar_op(r->cigar[i]))) {
            if (firstM < 0) firstM = i;
            lastM = i;
        }
    if (firstM < 0) return;
    // The fragment window of a properly oriented pair.
    uint32_t wstart = r->pos, wend = r->end;
    // SAM flag bits: 0x1 paired, 0xc read or mate unmapped, 0x10 and 0x20 the strands of read and
    // mate, which must differ.
    const bool paired = (r->flag & 0x1) && !(r->flag & 0xc) && ((r->flag >> 4) & 1) != ((r->flag >> 5) & 1);
    if (paired && r->isize != 0) {
        // A reverse read's fragment starts at its mate: a read over 100 to 200 with mpos 130 gets
        // wstart 130, and a left clip at 100 is then refused. For a forward read the insert size
        // bounds the right end in the same way: pos 100 and isize 80 give wend 180, which refuses
        // a right clip at 200.
        if ((r->flag & 0x10) && r->mpos + 1 < r->end) wstart = std::max(wstart, r->mpos);
        if (!(r->flag & 0x10) && (int64_t)r->mpos + r->isize >= (int64_t)r->pos)
            wend = (uint32_t)std::min<int64_t>(wend, (int64_t)r->pos + std::abs((int64_t)r->isize));
    }
    const char* bases = r->getBases();
    const uint32_t len = (uint32_t)r->len;
    // Soft clips between aligned blocks: no junction.
    {
        int64_t ref = r->pos;
        for (int i = 0; i < n; ++i) {
            const uint32_t op = cigar_op(r->cigar[i]);
            if (op == BAM_CSOFT_CLIP && i > firstM && i < lastM && ref >= wstart && ref <= wend)
                fprintf(stderr, "Read %s has soft clips in the middle!", r->name);
            if (cigar_consumes_ref(op)) ref += cigar_oplen(r->cigar[i]);
        }
    }
    // Right end: the query bases after the last aligned block (soft clip, with an insertion next to it).
    uint32_t rightLen = 0, leftLen = 0;
    bool rightClip = false, leftClip = false;
    for (int i = lastM + 1; i < n; ++i) {
        const uint32_t op = cigar_op(r->cigar[i]);
        if (op == BAM_CSOFT_CLIP) rightClip = true;
        // Insertions add to the length but do not make an end clipped by themselves: 50M2I30S
        // gives 32 bases, 50M2I alone gives no clip.
        if (cigar_consumes_query(op)) rightLen += cigar_oplen(r->cigar[i]);
    }
    for (int i = 0; i < firstM; ++i) {
        const uint32_t op = cigar_op(r->cigar[i]);
        if (op == BAM_CSOFT_CLIP) leftClip = true;
        if (cigar_consumes_query(op)) leftLen += cigar_oplen(r->cigar[i]);
    }
    rightClip = rightClip && rightLen > 0 && rightLen <= len && r->end <= wend;
    leftClip = leftClip && leftLen > 0 && leftLen <= len && r->pos >= wstart;
    if (rightClip) {
        ++out.endBlocks;
        if (r->end >= step.travStart && r->end <= step.travEnd) {
            SoftClipStruct c;
            c.side = 1;
            c.pos = r->end;
            c.clip = bases + (len - rightLen);
            c.clipLen = rightLen;
            uint32_t a = 0;
            // Walks back from the junction to the nearest 'N' and starts the anchor after it: for
            // ACNGT before the junction, a is 3 and the anchor is GT.
            for (uint32_t i = len - rightLen; i > 0; --i)
                if (bases[i - 1] == 'N') {
                    a = i;
                    break;
                }
            c.anchor = bases + a;
            c.anchorLen = len - rightLen - a;
            c.mapqSum = r->mapq;
            // Must come before finishClip, whose length ratio depends on where the junction ends
            // up.
            adjustJunction(c, ref);
            if (finishClip(c)) out.kept.push_back(c);
            else out.unusable = true;
        }
    }
    if (leftClip) {
        ++out.endBlocks;
        if (r->pos >= step.travStart && r->pos < step.travEnd) {
            SoftClipStruct c;
            c.side = 0;
            c.pos = r->pos;
            uint32_t s = 0;
            // Here the clip is the part left of the junction, so it is the one that starts after
            // the nearest 'N'.
            for (uint32_t i = leftLen; i > 0; --i)
                if (bases[i - 1] == 'N') {
                    s = i;
                    break;
                }
            c.clip = bases + s;
            c.clipLen = leftLen - s;
            c.anchor = bases + leftLen;
            c.anchorLen = len - leftLen;
            c.mapqSum = r->mapq;
            adjustJunction(c, ref);
            if (finishClip(c)) out.kept.push_back(c);
            else out.unusable = true;
        }
    }
    // In syn_mode a read clipped at both ends gives no clip, even if one end lies outside the
    // window. Otherwise a read with a clipped end but no kept clip is marked unusable, and
    // detectJunctions leaves it out of the comparison.
    if (step.param->syn_mode && out.endBlocks > 1) out.kept.clear();
    if (!step.param->syn_mode && out.endBlocks > 0 && out.kept.empty()) out.unusable = true;
}

struct ClipSides {
    std::vector<SoftClipStruct> side[2];
};
using ClipMap = std::map<uint32_t, ClipSides>;

// Clip equality on the junction side and anchor equality next to the junction.
bool clipsAgree(const SoftClipStruct& a, const SoftClipStruct& b, int32_t synMode) {
    // Only the shorter clip's length is compared, outward from the junction. For side 0 that means
    // aligning the clips at their ends, so TTACG and ACG agree.
    const uint32_t c = std::min(a.clipLen, b.clipLen);
    if (a.side == 0) {
        if (memcmp(a.clip + a.clipLen - c, b.clip + b.clipLen - c, c) != 0) return false;
    } else if (memcmp(a.clip, b.clip, c) != 0) {
        return false;
    }
    uint32_t n = std::min(a.anchorLen, b.anchorLen);
    // Outside syn_mode, 25 anchor bases next to the junction are enough.
    if (!synMode) n = std::min<uint32_t>(n, 25);
    if (a.side == 0) return memcmp(a.anchor, b.anchor, n) == 0;
    return memcmp(a.anchor + a.anchorLen - n, b.anchor + b.anchorLen - n, n) == 0;
}

// The consensus junction of one key and side, if any.
bool consensus(std::vector<SoftClipStruct>& recs, uint32_t side, const TNsv::OncoSVAlgoParam& param,
               SoftClipStruct& best) {
    if (recs.empty()) return false;
    uint32_t common = recs[0].pos;
    // Moving right for side 0 and left for side 1 takes bases from the anchor, which the read has
    // aligned, so the extreme in that direction is the common position.
    for (const SoftClipStruct& c : recs) common = side == 0 ? std::max(common, c.pos) : std::min(common, c.pos);
    for (SoftClipStruct& c : recs) {
        const uint32_t d = side == 0 ? common - c.pos : c.pos - common;
        if (d == 0) continue;
        if (d <= c.anchorLen) {
            if (side == 0) c.anchor += d;
            else c.clip -= d;
            c.anchorLen -= d;
            c.clipLen += d;
            c.status = 0;
        } else {
            // The shift exceeds the anchor, so the record can neither start a candidate nor
            // support one.
            c.status = 2;
        }
    }
    // The support must be exceeded, not just met: a setting of 2 needs 3 records.
    if ((int64_t)recs.size() <= (int64_t)param.init_min_read_support) return false;
    // With the longest clip first, a candidate is only compared with clips no longer than its own.
    // The stable sort keeps read order among equal lengths.
    std::stable_sort(recs.begin(), recs.end(),
                     [](const SoftClipStruct& a, const SoftClipStruct& b) { return a.clipLen > b.clipLen; });
    if ((int64_t)recs[0].clipLen < (int64_t)param.min_mut_len) return false;
    bool found = false;
    for (size_t i = 0; i < recs.size(); ++i) {
        if ((int64_t)recs[i].clipLen < (int64_t)param.min_mut_len) break;
        // A record absorbed by an earlier candidate does not start its own, but it can still
        // support a later one, since the inner loop skips status 2 only.
        if (recs[i].status != 0) continue;
        SoftClipStruct cand = recs[i];
        cand.support = 1;
        cand.mapqSum = recs[i].mapqSum;
        cand.initSupportClipLen = 0;
        uint32_t rank = 0;
        for (size_t k = i + 1; k < recs.size(); ++k) {
            SoftClipStruct& o = recs[k];
            if (o.status == 2 || !clipsAgree(cand, o, param.syn_mode)) continue;
            ++cand.support;
            cand.mapqSum += o.mapqSum;
            // The candidate takes the longest anchor among its supporters; its clip is already the
            // longest because of the sort.
            if (o.anchorLen > cand.anchorLen) {
                cand.anchor = o.anchor;
                cand.anchorLen = o.anchorLen;
            }
            o.status = 1;
            // Keeps the clip length of supporter number init_min_read_support. With a setting of 2
            // and clips of 40, 35 and 30, the value is 30. compareJunction uses it as a limit in
            // syn_mode.
            if ((int64_t)++rank == (int64_t)param.init_min_read_support) cand.initSupportClipLen = o.clipLen;
        }
        // On equal support the earlier candidate stays, which is the one with the longer or equal
        // clip.
        if ((int64_t)cand.support > (int64_t)param.init_min_read_support && (!found || cand.support > best.support)) {
            best = cand;
            found = true;
        }
    }
    if (found) {
        best.intrusionTable.clear();
        best.intrusion = 0;
        best.status = 0;
    }
    return found;
}

struct Block {
    uint32_t rstart, rend;
    // Read offset of the block's first base; rend is exclusive.
    int q;
};

// The read offset of the junction in the read, or -1.
int locate(const std::vector<Block>& blocks, const Read* r, const SoftClipStruct& j) {
    // Side 0 needs the base at pos aligned, side 1 the base before it. For a block 100 to 150 at
    // read offset 20, pos 110 gives 30 on both sides, but pos 150 gives 70 on side 1 and -1 on
    // side 0. A junction inside a deletion also gives -1.
    if (j.side == 0) {
        if (!(r->pos <= j.pos && j.pos < r->end)) return -1;
        for (const Block& b : blocks)
            if (b.rstart <= j.pos && j.pos < b.rend) return b.q + (int)(j.pos - b.rstart);
    } else {
        if (!(r->pos < j.pos && j.pos <= r->end)) return -1;
        for (const Block& b : blocks)
            if (b.rstart <= j.pos - 1 && j.pos - 1 < b.rend) return b.q + (int)(j.pos - 1 - b.rstart) + 1;
    }
    return -1;
}

// Base-by-base comparison of the clip away from the junction: m (all equal), k (partial) or 0.
uint32_t compareClip(const char* bases, int len, int q, const SoftClipStruct& j, bool& full) {
    full = false;
    uint32_t m, k = 0;
    if (j.side == 0) {
        // The read may end before the clip does: with 8 bases beyond the junction and a clip of
        // 20, 8 equal bases are already a full match.
        m = std::min<uint32_t>((uint32_t)q, j.clipLen);
        while (k < m && bases[q - 1 - (int)k] == j.clip[j.clipLen - 1 - k]) ++k;
    } else {
        m = std::min<uint32_t>((uint32_t)(len - q), j.clipLen);
        while (k < m && bases[q + (int)k] == j.clip[k]) ++k;
    }
    full = k == m && m > 0;
    return k;
}

}  // namespace

// Sorts each read near the junction into full match, partial match or no evidence, and leaves the
// verdict in j.status: 1 when the comparison ran through, 2 when a normal read ruled the junction
// out in syn_mode. It writes to j alone, which lets tasks for different junctions share the read
// lists.
void compareJunction(const std::vector<const Read*>& reads, const std::vector<char>& readIsTumor, SoftClipStruct& j,
                     uint32_t lo, uint32_t hi, int32_t minMutLen, int32_t synMode) {
    j.status = 1;
    if (lo >= hi) return;
    // The sequence that spans the junction, for the normal reads' substring search.
    const uint32_t mm = std::min<uint32_t>(j.clipLen, (uint32_t)std::max(minMutLen, 0));
    const uint32_t aa = std::min(mm, j.anchorLen);
    std::string span;
    if (j.side == 0) span.assign(j.clip + j.clipLen - mm, mm).append(j.anchor, aa);
    else span.assign(j.anchor + j.anchorLen - aa, aa).append(j.clip, mm);
    std::vector<Block> blocks;
    for (size_t i = 0; i < reads.size(); ++i) {
        const Read* r = reads[i];
        // The sum is widened so that end + 1 cannot wrap.
        if (!((uint64_t)r->end + 1 > lo && r->pos <= hi)) continue;
        blocks.clear();
        int64_t ref = r->pos;
        int q = 0;
        for (int c = 0; c < r->n_cigar; ++c) {
            const uint32_t op = cigar_op(r->cigar[c]), l = cigar_oplen(r->cigar[c]);
            if (isMatchOp(op)) {
                blocks.push_back({(uint32_t)ref, (uint32_t)(ref + l), q});
                ref += l;
                q += (int)l;
            } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
                // Deletions and skips advance the reference only, insertions and soft clips the
                // read only; mixing them up would shift q for all later blocks.
                ref += l;
            } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
                q += (int)l;
            } else if (op != BAM_CHARD_CLIP && op != BAM_CPAD) {
                fprintf(stderr, "Unrecognized cigar operator: %d\n", (int)op);
            }
        }
        if (blocks.empty()) continue;
        const int qpos = locate(blocks, r, j);
        // At offset 0 or at the read's end one side of the junction has no bases to compare.
        if (!(qpos > 0 && qpos < r->len)) continue;
        const char* bases = r->getBases();
        const int len = r->len;
        if (readIsTumor[i]) {
            if (j.side == 0) {
                // A tumor read that disagrees with the anchor, as far as it reaches, counts
                // neither for nor against the junction.
                const uint32_t n = std::min<uint32_t>((uint32_t)(len - qpos), j.anchorLen);
                if (memcmp(bases + qpos, j.anchor, n) != 0) continue;
            } else {
                const uint32_t n = std::min<uint32_t>((uint32_t)qpos, j.anchorLen);
                if (memcmp(bases + qpos - n, j.anchor + j.anchorLen - n, n) != 0) continue;
            }
            bool full;
            const uint32_t k = compareClip(bases, len, qpos, j, full);
            if (full) {
                ++j.support;
                j.mapqSum += r->mapq;
            } else if (k >= 1) {
                // The read follows the clip for k bases and then departs from it, so it is
                // recorded as an intrusion of length k. A mismatch at the first base leaves no
                // entry.
                ++j.intrusionTable[k];
            }
            continue;
        }
        uint32_t c = 0;
        // The substring search finds the junction in a normal read wherever the aligner placed the
        // bases, and then counts mm matching bases.
        if (!span.empty() && memmem(bases, (size_t)len, span.data(), span.size())) {
            c = mm;
        } else {
            bool full;
            c = compareClip(bases, len, qpos, j, full);
        }
        if (c == 0) continue;
        if (synMode) {
            int64_t u;
            uint32_t t;
            if (j.side == 0) {
                // u is the number of read bases outside the outermost block on the clip's side,
                // and t is the reference position where that block ends. For 30S70M on side 0, u
                // is 30 and t the read's start.
                u = blocks.front().q;
                t = blocks.front().rstart;
            } else {
                const Block& b = blocks.back();
                u = (int64_t)len - (b.q + (int64_t)(b.rend - b.rstart));
                t = b.rend;
            }
            // One normal read is enough to reject: it matches enough clip bases, or it has an
            // unaligned tail longer than minMutLen that starts exactly at the junction.
            if ((int64_t)c >= minMutLen || (j.initSupportClipLen > 0 && c >= j.initSupportClipLen) ||
                ((int64_t)minMutLen < u && j.pos == t)) {
                // The filter drops status 2, and the zero support keeps the junction out of the
                // sum for its key, so the remaining reads need no look.
                j.status = 2;
                j.support = 0;
                return;
            }
        }
        ++j.intrusionTable[c];
    }
}

// Runs extraction, consensus, comparison and filter in this order. Records come out by clip map
// key, side 0 before side 1, whether or not the comparison ran on the pool.
std::vector<JunctionRecord> detectJunctions(const JunctionStep& step) {
    static TimerStats* const extractTimer = getTimer("TranCount1");
    static TimerStats* const consensusTimer = getTimer("TranCount");
    static TimerStats* const compareTimer = getTimer("HAPCMP");
    static TimerStats* const filterTimer = getTimer("VARFINALFILTERING");
    const TNsv::OncoSVAlgoParam& param = *step.param;
    std::vector<JunctionRecord> out;

    RefWindow ref;
    ref.start = (int64_t)step.travStart - 10;
    // Ten extra positions on each side of the window, for the junction adjustment.
    ref.bases.assign(step.travEnd - step.travStart + 20, 'N');
    if (step.reference) {
        // One fetch of the window: the handle clips it to the contig, so the positions past the end stay 'N'
        // as with base-by-base fetches.
        const int64_t from = std::max<int64_t>(ref.start, 0);
        const int64_t to = ref.start + (int64_t)ref.bases.size();
        if (from < to) {
            const size_t skip = (size_t)(from - ref.start);
            const int n = step.reference->fetch(step.contig, (uint32_t)from, (uint32_t)to, ref.bases.data() + skip);
            // A failed fetch resets the whole window, so partly written bases are not used.
            if (n < 0) std::fill(ref.bases.begin(), ref.bases.end(), 'N');
        }
    }

    ClipMap clips;
    std::vector<const Read*> compare;
    std::vector<char> compareTumor;
    {
        ScopedTimer t(extractTimer);
        const int32_t gap = param.max_locus_gap;
        for (const Read* r : *step.reads) {
            // Normal reads are collected wherever they lie; compareJunction picks those near its
            // junction.
            if (!step.algo->isTumor(r)) {
                compare.push_back(r);
                compareTumor.push_back(0);
                continue;
            }
            if (!(r->end > step.travStart && r->pos < step.travEnd)) continue;
            // In SAM, 255 means that no mapping quality is available. Such a tumor read gives no
            // clips and is not compared either.
            if (!param.syn_mode && r->mapq == 255) continue;
            ReadClips rc;
            extractClips(r, step, ref, rc);
            for (SoftClipStruct& c : rc.kept) {
                auto it = clips.end();
                // The second test keeps c.pos - gap from wrapping below 0; in both cases only an
                // exact key is accepted.
                if (gap <= 0 || c.pos < (uint32_t)gap) {
                    it = clips.find(c.pos);
                } else {
                    // Takes the lowest key within the gap, not the nearest: with gap 5, a clip at
                    // 103 joins key 100 even if 104 exists.
                    it = clips.lower_bound(c.pos - (uint32_t)gap);
                    if (it != clips.end() && (uint64_t)it->first > (uint64_t)c.pos + (uint32_t)gap) it = clips.end();
                }
                if (it == clips.end()) it = clips.emplace(c.pos, ClipSides{}).first;
                it->second.side[c.side].push_back(std::move(c));
            }
            if (!(param.syn_mode == 0 && rc.unusable)) {
                compare.push_back(r);
                compareTumor.push_back(1);
            }
        }
    }
    if (clips.empty()) return out;

    struct Extent {
        // Starting values for the minimum and maximum; a side without clips keeps lo above hi.
        uint32_t lo[2] = {0x7fffffff, 0x7fffffff};
        uint32_t hi[2] = {0, 0};
    };
    std::map<uint32_t, Extent> extents;
    std::map<uint32_t, std::vector<SoftClipStruct>> cons;
    size_t total = 0;
    {
        ScopedTimer t(consensusTimer);
        for (auto& [key, sides] : clips) {
            Extent& e = extents[key];
            for (uint32_t side = 0; side < 2; ++side) {
                // The extents are taken before consensus moves bases between clip and anchor in
                // these records.
                for (const SoftClipStruct& c : sides.side[side]) {
                    uint32_t lo, hi;
                    if (side == 0) {
                        // Stops at 0 instead of wrapping. A side 0 clip at 1000 with 30 clip and
                        // 70 anchor bases spans 970 to 1070.
                        lo = c.pos > c.clipLen ? c.pos - c.clipLen : 0;
                        hi = c.pos + c.anchorLen;
                    } else {
                        lo = c.pos > c.anchorLen ? c.pos - c.anchorLen : 0;
                        hi = c.pos + c.clipLen;
                    }
                    e.lo[side] = std::min(e.lo[side], lo);
                    e.hi[side] = std::max(e.hi[side], hi);
                }
                SoftClipStruct best;
                if (consensus(sides.side[side], side, param, best)) {
                    cons[key].push_back(std::move(best));
                    ++total;
                }
            }
        }
    }

    {
        ScopedTimer t(compareTimer);
        std::vector<SoftClipStruct*> all;
        std::vector<std::pair<uint32_t, uint32_t>> bounds;
        for (auto& [key, js] : cons)
            for (SoftClipStruct& j : js) {
                // Points into the vectors of cons, which must not change until the comparisons are
                // done.
                all.push_back(&j);
                const Extent& e = extents[key];
                bounds.emplace_back(e.lo[j.side], e.hi[j.side]);
            }
        if (total > 100 && step.pool) {
            // The tasks share the reads: their bases are decoded here first, not by whichever task meets them.
            for (const Read* r : compare) r->getBases();
            std::vector<std::future<void>> futures;
            futures.reserve(all.size());
            for (size_t i = 0; i < all.size(); ++i) {
                SoftClipStruct* j = all[i];
                const auto b = bounds[i];
                futures.push_back(thread_coop::submit(step.pool, [&compare, &compareTumor, j, b, &param] {
                    compareJunction(compare, compareTumor, *j, b.first, b.second, param.min_mut_len, param.syn_mode);
                }));
            }
            std::exception_ptr first;
            // Each future is awaited, even after a failure, because the tasks hold references to
            // local lists. The waiting thread calls into the pool meanwhile, and the first
            // exception is rethrown once all tasks have ended.
            for (std::future<void>& f : futures) {
                while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) thread_coop::run(step.pool, 0);
                try {
                    f.get();
                } catch (...) {
                    if (!first) first = std::current_exception();
                }
            }
            if (first) std::rethrow_exception(first);
        } else {
            for (size_t i = 0; i < all.size(); ++i)
                compareJunction(compare, compareTumor, *all[i], bounds[i].first, bounds[i].second, param.min_mut_len,
                                param.syn_mode);
        }
    }

    ScopedTimer t(filterTimer);
    const uint32_t threshold = param.SVIntrusionThres_set ? (uint32_t)param.SVIntrusionThres : 1;
    for (auto& [key, js] : cons) {
        if (param.syn_mode) {
            // In syn_mode the two sides of a key are judged by their joint support; too little
            // drops both.
            uint64_t sum = 0;
            for (const SoftClipStruct& j : js) sum += j.support;
            if ((int64_t)sum <= (int64_t)param.min_read_support) continue;
        }
        for (SoftClipStruct& j : js) {
            uint64_t sum = 0;
            // Sums reads from the longest match down and takes the length at which the sum is
            // large enough. With 1 read at 12, 3 reads at 5, threshold 2 and support 10, the sum
            // is 1 at 12 and 4 at 5, so the intrusion is 5. If no entry gets there it stays 0.
            for (auto it = j.intrusionTable.rbegin(); it != j.intrusionTable.rend(); ++it) {
                sum += it->second;
                if (sum >= threshold || (double)sum >= 0.8 * j.support) {
                    j.intrusion = it->first;
                    break;
                }
            }
            const int64_t mml = param.min_mut_len;
            // At least mml clip bases must remain beyond the intrusion: with mml 20 and intrusion
            // 8, a clip of 27 is dropped and one of 28 passes this test.
            if (j.status != 1 || (int64_t)j.intrusion >= mml || j.intrusion >= 0.8 * j.clipLen ||
                mml + (int64_t)j.intrusion > (int64_t)j.clipLen || j.intrusion > j.pos)
                continue;
            if (step.reference && j.anchorLen >= 2) {
                // At least one anchor base stays, however long the run of 'N' in the reference is.
                const uint32_t limit = j.anchorLen - 1;
                for (uint32_t moved = 0; moved < limit; ++moved) {
                    char b = 0;
                    // The anchor base next to the junction: the first one for side 0, the last one
                    // for side 1. At pos 0 the subtraction wraps, but the next line leaves the
                    // loop before p is used.
                    const uint32_t p = j.side == 0 ? j.pos : j.pos - 1;
                    if (j.side == 1 && j.pos == 0) break;
                    if (step.reference->fetch(step.contig, p, p + 1, &b) <= 0 || b != 'N') break;
                    if (j.side == 0) {
                        ++j.pos;
                        ++j.anchor;
                    } else {
                        --j.pos;
                        --j.clip;
                    }
                    // Each step hands one base from anchor to clip, so their total length is
                    // unchanged.
                    --j.anchorLen;
                    ++j.clipLen;
                }
            }
            JunctionRecord rec;
            rec.pos = j.pos;
            rec.end = j.pos + 1;
            rec.type = j.side == 0 ? 'L' : 'R';
            // Copies the bases, so the finished record no longer depends on the reads.
            rec.ref.assign(j.anchor, j.anchorLen);
            rec.alt.assign(j.clip, j.clipLen);
            rec.rct = j.support;
            rec.tmapq = j.mapqSum;
            const std::vector<uint64_t>& depth = *step.depth;
            if (!depth.empty()) {
                size_t i = j.pos < step.fetchStart ? 0 : j.pos - step.fetchStart;
                // Positions outside the depth array take its nearest end: with fetchStart 500 and
                // 100 entries, pos 650 reads entry 99.
                if (i >= depth.size()) i = depth.size() - 1;
                rec.rd = (uint32_t)depth[i];
            }
            out.push_back(std::move(rec));
        }
    }
    return out;
}
